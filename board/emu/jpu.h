// The emulated JPEG unit of the host board.
//
// The unit has no device node: the system maps its register window from
// /dev/mem. A register write to plain shared memory cannot be seen, yet the
// unit's data ports take one table word per write and its status register
// clears the bits written to it; so while a process has the window mapped,
// the emulation keeps that mapping read-only and takes each write as a bus
// cycle (the write faults, is let through for one instruction and then acts
// on the register, as the unit's bus logic would). A watcher thread codes the
// pictures once started, from the planes at the programmed addresses, with
// the tables loaded through the data ports, and stops when the window is no
// longer mapped. Register offsets and bits: board/jpu.h.
//
// The fault handlers are in place only while a window is mapped, and pass
// every other fault and trap on to the handlers that were there before. One
// thread at a time writes the window (the library serialises its calls): a
// write by a second thread while the first one's is being let through lands
// in memory unseen. Trapping the writes needs x86-64; on other hosts the
// window is plain memory and a picture never finishes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/emu/device.h"

namespace board::emu {

// The registry name of the unit, for device<Jpu>(); it opens as no path.
constexpr const char* kJpuDeviceName = "jpu@75300000";

class Jpu : public Device {
 public:
  explicit Jpu(const std::string&);
  ~Jpu() override;
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;

  // ---- Test hooks ----
  // Pictures started from now on never finish (a hung unit); false lets the
  // next ones finish again.
  void set_stalled(bool stalled);
  // Pictures the unit has taken since it was created.
  int pictures();
  // The registers (one word per 4 bytes, offsets 0 to 0x23c) when the last
  // picture was started, and the tables loaded for it.
  std::vector<uint32_t> registers_at_start();
  std::vector<uint32_t> huffman_words();
  std::vector<uint32_t> quant_words(int component);

  // The window was mapped in this process (from the physmem observer).
  void attach();

 private:
  struct Picture;
  void run();
  bool start_picture(Picture& pic);
  void write_out(Picture& pic);

  std::mutex mutex_;
  bool running_ = false;
  bool stop_ = false;
  bool stalled_ = false;
  std::thread thread_;
  int pictures_ = 0;
  std::vector<uint32_t> regs_at_start_;
  std::vector<uint32_t> huff_;
  std::vector<uint32_t> quant_[3];
};

}  // namespace board::emu
