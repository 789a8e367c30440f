// The common frame of the bench peripherals' emulations: a device that can be
// absent from the board (opens fail with ENODEV) and whose requests a test
// can make fail with an error, as a driver does.
#pragma once

#include <errno.h>

#include <map>
#include <mutex>
#include <string>

#include "board/emu/device.h"

namespace board::emu {

class BenchDevice : public Device {
 public:
  // ---- Test hooks ----
  void set_present(bool present) {
    std::lock_guard<std::mutex> lock(mutex_);
    present_ = present;
  }
  // Every later use of the request fails with err (0 clears it).
  void fail_request(unsigned long request, int err) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (err == 0) {
      faults_.erase(request);
    } else {
      faults_[request] = err;
    }
  }

 protected:
  // False with errno set when the board has no such device.
  bool present_locked() {
    if (present_) return true;
    errno = ENODEV;
    return false;
  }
  // -1 with errno when the request is made to fail, else 0.
  int fault_locked(unsigned long request) {
    auto f = faults_.find(request);
    if (f == faults_.end()) return 0;
    errno = f->second;
    return -1;
  }
  static int fail(int err) {
    errno = err;
    return -1;
  }

  std::mutex mutex_;

 private:
  bool present_ = true;
  std::map<unsigned long, int> faults_;
};

}  // namespace board::emu
