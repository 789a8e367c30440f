// /dev/vpu_mgr of the emulated board: the VPU manager that every VPU user
// tells the picture area it works on.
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

 private:
  std::mutex mutex_;
  std::vector<VpuMgrTotals> totals_;
};

}  // namespace board::emu
