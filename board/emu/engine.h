// The common part of the emulated picture engines (scalers, graphic engine):
// a job is checked and carried out at its ioctl, and its completion is
// reported through poll: POLLIN when done, POLLERR when it failed. Tests
// delay, stall or fail the completion of the next jobs through the hooks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/emu/device.h"
#include "board/emu/picture.h"
#include "board/emu/recent.h"

namespace board::emu {

// True for a scaler / graphic-engine format code of board/scaler.h.
bool engine_format(int32_t code);
// True for a frame size the engines take (1 .. 8192 on each side).
bool engine_frame_size(int32_t width, int32_t height);
// Resolves one side of a job: the frame of a format at the record's plane
// addresses; false when a plane reaches outside physical memory.
bool engine_picture(int32_t code, int width, int height, int32_t y, int32_t u, int32_t v, Picture* out);

class EngineDevice : public Device {
 public:
  enum class Completion { Normal, Stall, Fail };

  explicit EngineDevice(const std::string& path) : path_(path) {}
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;

  // ---- test hooks ----
  // Completes the next jobs only after ms milliseconds (0: at once).
  void set_completion_delay_ms(int ms);
  // The next `count` jobs never complete (a hung engine) or complete with an
  // error; they still do their work.
  void stall_next_jobs(int count = 1);
  void fail_next_jobs(int count = 1);
  // The latest accepted job records, as written by the caller, oldest
  // first, and the count of all accepted jobs.
  std::vector<std::vector<uint8_t>> jobs();
  uint64_t jobs_accepted();
  int jobs_done();
  // The most jobs that were ever running at once on this engine.
  int max_jobs_in_flight();

  // Called by the open files.
  Completion take_completion(int* delay_ms);
  void record(const void* rec, size_t len);
  void job_started();
  void job_finished();
  const std::string& path() const { return path_; }

  // Checks a job record and carries it out; 0, or -1 with errno.
  virtual int run(unsigned long request, void* arg, size_t* record_len) = 0;

 private:
  std::string path_;
  std::mutex mutex_;
  int delay_ms_ = 0;
  int stall_ = 0;
  int fail_ = 0;
  int done_ = 0;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  Recent<std::vector<uint8_t>> jobs_;
};

}  // namespace board::emu
