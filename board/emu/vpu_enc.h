// The VPU encoders of the emulated board (/dev/vpu_enc, /dev/vpu_enc2).
//
// Each device runs one encoder instance at a time. Commands are started by
// ioctl and finish on the device's own engine thread; a finished command
// makes the device readable until its result is read (ioctl 20), and that
// read also fills the result word of the command's record. The engine
// reads I420 pictures from physical memory and writes real H.264 (Annex B,
// through libx264; one slice per picture, no SEI), MPEG-4 Part 2 or H.263
// into the buffers it is given, with an intra picture where the caller
// forces one and whenever the key-frame interval of the init record has
// passed since the last.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board/emu/device.h"
#include "board/vpu.h"

namespace board::emu {

class VpuEncoder : public Device {
 public:
  explicit VpuEncoder(const std::string& path) : path_(path) {}
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;

  // ---- Test hooks: faults, each used once by the next command of its number.
  // The command completes with this result word (e.g. -1 for a failing init,
  // VPU_RESULT_DELAY_FRAME for a picture held back); no work is done.
  void fail_next(uint32_t command, int32_t result_word);
  // The command is accepted but never completes (the caller times out).
  void drop_next(uint32_t command);
  // The command completes with an error (POLLERR) instead of a result.
  void error_next(uint32_t command);
  // A completion of another command is reported before the command's own.
  void stale_before_next(uint32_t command, uint32_t reported);
  // The nth buffer request from now (1 = the next) finds no memory.
  void fail_buffer_request(int nth);

  // ---- Test hooks: what the driver saw.
  VpuEncInitRecord last_init();
  VpuEncPictureRecord last_picture();
  uint32_t pictures_encoded();
  // Bytes of driver buffers held by the open instance (0 when closed).
  uint32_t buffer_bytes();
  bool is_open();

  // ---- Between the device and its open file.
  enum class FaultKind { kResult, kDrop, kError, kStale };
  struct Fault {
    uint32_t command;
    FaultKind kind;
    int32_t value;
  };
  std::optional<Fault> take_fault(uint32_t command);
  bool take_buffer_fault();
  void note_init(const VpuEncInitRecord& r);
  void note_picture(const VpuEncPictureRecord& r, bool encoded);
  void set_buffer_bytes(uint32_t bytes);
  void set_open(bool open);
  bool claim();

 private:
  std::string path_;
  std::mutex mutex_;
  std::vector<Fault> faults_;
  int buffer_fault_in_ = 0;
  VpuEncInitRecord last_init_{};
  VpuEncPictureRecord last_picture_{};
  uint32_t pictures_ = 0;
  uint32_t buffer_bytes_ = 0;
  bool open_ = false;
};

}  // namespace board::emu
