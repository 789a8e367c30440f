// The baseband clock device /dev/zel-bb-clk: a clock mode and a level.
#include <errno.h>

#include "board/clock.h"
#include "board/emu/display.h"
#include "board/emu/forward_file.h"

namespace board::emu {

namespace bc = board::clock;

std::unique_ptr<File> BbClkDevice::open(const std::string&, int, mode_t) { return forward_open(this); }

int BbClkDevice::ioctl(unsigned long request, void* arg) {
  // The argument is the value itself in a pointer's place, not an address, so it must not be
  // dereferenced.
  const unsigned long value = reinterpret_cast<unsigned long>(arg);
  if (request != bc::kBbClkMode0 && request != bc::kBbClkMode1 && request != bc::kBbClkSetLevel) {
    errno = ENOTTY;
    return -1;
  }
  // Logged before the injected failure and the range check, so requests refused by either are in
  // the log too; unknown requests have already returned.
  log(request, &value, sizeof value);
  if (injected_failure(request)) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (request == bc::kBbClkSetLevel) {
    // The value is unsigned, so a negative level turns into a huge one and is refused here as
    // well, with level_ unchanged.
    if (value >= static_cast<unsigned long>(bc::kBbLevels)) {
      errno = EINVAL;
      return -1;
    }
    level_ = static_cast<int>(value);
    return 0;
  }
  mode_ = request == bc::kBbClkMode0 ? 0 : 1;
  return 0;
}

int BbClkDevice::mode() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_;
}

int BbClkDevice::level() {
  std::lock_guard<std::mutex> lock(mutex_);
  return level_;
}

ZEL_BOARD_DEVICE(BbClkDevice, "/dev/zel-bb-clk");

}  // namespace board::emu
