// The VPU decoder of the emulated board (/dev/vpu_dec).
//
// One instance at a time. Commands are started by ioctl and finish on the
// device's own engine thread; a finished command makes the device readable
// until its result area is read (ioctl 24). The engine reads the bitstream
// from the physical address of each command and decodes it with libavcodec's
// software decoders (H.264, MPEG-1/2, MPEG-4 Part 2, H.263, MS MPEG-4 v3 and
// Motion JPEG); every picture is written as planar 4:2:0 into a registered
// frame buffer in physical memory, where it stays until the caller clears
// the buffer's display flag. MS MPEG-4 v3 data comes as the VPU expects it:
// a 32-byte "CNMV" sequence header before the first frame and a 12-byte
// frame header (the frame's length) before every frame.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board/emu/device.h"
#include "board/vpu.h"

namespace board::emu {

class VpuDecoder : public Device {
 public:
  explicit VpuDecoder(const std::string&) {}
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;

  // ---- Test hooks: faults, each used once by the next command of its number.
  // The command completes with this driver error code; no work is done.
  void fail_next(uint32_t command, int32_t code);
  // The command is accepted but never completes (the caller times out).
  void drop_next(uint32_t command);
  // The next decode loses its data: the result reports a failed picture with
  // errors, and the engine never sees the data (later pictures that refer to
  // it are damaged until the next intra picture).
  void corrupt_next_decode();

  // ---- Test hooks: what the driver saw.
  bool is_open();
  uint32_t frame_buffer_count();  // registered with the last command 14
  uint32_t pictures_decoded();    // pictures written into frame buffers
  uint32_t bad_flag_clears();     // clears of a buffer that was not being shown
  uint32_t buffers_shown();       // frame buffers now held by the display

  // ---- Between the device and its open file.
  enum class FaultKind { kResult, kDrop, kCorrupt };
  struct Fault {
    uint32_t command;
    FaultKind kind;
    int32_t value;
  };
  std::optional<Fault> take_fault(uint32_t command);
  struct Stats {
    uint32_t frame_buffers = 0;
    uint32_t decoded = 0;
    uint32_t bad_clears = 0;
    uint32_t shown = 0;
  };
  void set_stats(const Stats& s);
  bool claim();
  void release();

 private:
  std::mutex mutex_;
  std::vector<Fault> faults_;
  Stats stats_;
  bool open_ = false;
};

}  // namespace board::emu
