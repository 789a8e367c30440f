// The clock-control device /dev/clockctrl: gates the JPEG unit's clock.
#include <errno.h>

#include "board/clock.h"
#include "board/emu/display.h"
#include "board/emu/forward_file.h"

namespace board::emu {

namespace bc = board::clock;

std::unique_ptr<File> ClockCtrlDevice::open(const std::string&, int, mode_t) { return forward_open(this); }

int ClockCtrlDevice::ioctl(unsigned long request, void* arg) {
  if (request != bc::kClockJpuOn && request != bc::kClockJpuOff) {
    errno = ENOTTY;
    return -1;
  }
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  // Logging comes before the injected failure, so a request that a test makes fail still shows up
  // in records(). The argument must point to at least four readable bytes, although its value has
  // no effect on the clock.
  log(request, arg, sizeof(int32_t));
  // Returning here leaves jpu_on_ as it was, so a failed request never changes what jpu_clock_on()
  // reports.
  if (injected_failure(request)) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  jpu_on_ = request == bc::kClockJpuOn;
  return 0;
}

bool ClockCtrlDevice::jpu_clock_on() {
  std::lock_guard<std::mutex> lock(mutex_);
  return jpu_on_;
}

ZEL_BOARD_DEVICE(ClockCtrlDevice, "/dev/clockctrl");

}  // namespace board::emu
