// /dev/vpu_mgr of the emulated board: the VPU manager that every VPU user
// tells the picture area it works on, and that tells the decoder how much
// frame-buffer memory is left.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "board/emu/device.h"
#include "board/vpu.h"

namespace board::emu {

class VpuManager : public Device {
 public:
  explicit VpuManager(const std::string&) {}
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;

  // Test hook: every totals record received, in order.
  std::vector<VpuMgrTotals> totals();
  void add_totals(const VpuMgrTotals& t);
  // The frame-buffer memory the manager reports as free (ioctl 40).
  void set_free_memory(uint32_t bytes);
  uint32_t free_memory();

 private:
  std::mutex mutex_;
  std::vector<VpuMgrTotals> totals_;
  uint32_t free_memory_ = kDefaultFreeMemory;
  static constexpr uint32_t kDefaultFreeMemory = 0x6000000;  // 96 MiB of the "video_dec" region
};

}  // namespace board::emu
