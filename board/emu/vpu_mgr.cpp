/*
 * Keeps a list of the totals records callers send and answers a free-memory request with a stored
 * figure, which the records never change. Each open yields a small file object that forwards to
 * the one shared device, where a single mutex guards both the list and the figure.
 */
#include "board/emu/vpu_mgr.h"

#include <errno.h>

namespace board::emu {

namespace {

class VpuManagerFile : public File {
 public:
  explicit VpuManagerFile(std::shared_ptr<VpuManager> dev) : dev_(std::move(dev)) {}
  int ioctl(unsigned long request, void* arg) override {
    // Unknown requests go to the base class before the argument is looked at, so the EFAULT check
    // covers only these two.
    if (request != VPU_MGR_SET_TOTALS && request != VPU_MGR_FREE_MEMORY) return File::ioctl(request, arg);
    if (!arg) {
      errno = EFAULT;
      return -1;
    }
    if (request == VPU_MGR_FREE_MEMORY) {
      *static_cast<uint32_t*>(arg) = dev_->free_memory();
      return 0;
    }
    dev_->add_totals(*static_cast<const VpuMgrTotals*>(arg));
    return 0;
  }
  short poll_events() override { return POLLOUT; }

 private:
  std::shared_ptr<VpuManager> dev_;
};

}  // namespace

std::unique_ptr<File> VpuManager::open(const std::string&, int, mode_t) {
  return std::make_unique<VpuManagerFile>(std::static_pointer_cast<VpuManager>(shared_from_this()));
}

void VpuManager::add_totals(const VpuMgrTotals& t) {
  std::lock_guard<std::mutex> lock(mutex_);
  totals_.push_back(t);
}

void VpuManager::set_free_memory(uint32_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  free_memory_ = bytes;
}

uint32_t VpuManager::free_memory() {
  std::lock_guard<std::mutex> lock(mutex_);
  return free_memory_;
}

std::vector<VpuMgrTotals> VpuManager::totals() {
  std::lock_guard<std::mutex> lock(mutex_);
  return totals_;
}

ZEL_BOARD_DEVICE(VpuManager, "/dev/vpu_mgr");

}  // namespace board::emu
