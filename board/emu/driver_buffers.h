// The buffers a VPU driver has handed to one open of its device: taken from
// the driver's own region ("video" for the encoders, "video_dec" for the
// decoder), mapped through the device with their physical address
// as the offset, and given back when the open ends (the driver frees what a
// closing user leaves behind).
#pragma once

#include <errno.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "board/emu/physmem.h"

namespace board::emu {

class DriverBuffers {
 public:
  explicit DriverBuffers(const char* region) : region_(region) {}
  DriverBuffers(const DriverBuffers&) = delete;
  DriverBuffers& operator=(const DriverBuffers&) = delete;
  ~DriverBuffers() {
    for (auto& [phys, size] : list_) phys_free(phys);
  }

  // A buffer of size bytes (already page-rounded by the caller): its
  // physical address, or 0 when the region has no room.
  uint32_t take(uint32_t size) {
    const uint32_t phys = size != 0 ? phys_alloc(region_, size) : 0;
    if (phys == 0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    list_.push_back({phys, size});
    return phys;
  }

  uint32_t total() {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t n = 0;
    for (auto& b : list_) n += b.second;
    return n;
  }

  // Only the driver's own buffers map through the device: a range that lies
  // inside one of them, else MAP_FAILED with EINVAL.
  void* map(void* addr, size_t len, int prot, int flags, off_t offset) {
    bool inside = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [phys, size] : list_)
        if (offset >= static_cast<off_t>(phys) && len <= size && static_cast<uint64_t>(offset) - phys <= size - len)
          inside = true;
    }
    if (!inside || len == 0 || offset < 0) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    return phys_map(addr, len, prot, flags, static_cast<uint64_t>(offset));
  }

 private:
  const char* region_;
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, uint32_t>> list_;  // physical address, size
};

}  // namespace board::emu
