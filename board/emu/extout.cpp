// The external-output control device /dev/extout_tiny_proc: which output the
// picture goes to, the TV standard, and the cable's plug state.
#include <errno.h>
#include <string.h>

#include "board/emu/display.h"
#include "board/emu/forward_file.h"

namespace board::emu {

namespace bd = board::display;

// The new file holds shared ownership of this device, so the settings in items_ outlive any single
// open and are common to all of them.
std::unique_ptr<File> ExtoutDevice::open(const std::string&, int, mode_t) { return forward_open(this); }

// The request is checked before the pointer, so an unknown request fails with ENOTTY even when arg
// is null.
int ExtoutDevice::ioctl(unsigned long request, void* arg) {
  if (request != bd::kExtoutQuery && request != bd::kExtoutSet) {
    errno = ENOTTY;
    return -1;
  }
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  // Logging comes before the injected failure and the item checks, so a refused request is passed
  // to log as well.
  log(request, arg, 8);
  if (injected_failure(request)) return -1;
  int32_t rec[2];
  memcpy(rec, arg, sizeof rec);
  const int item = rec[0];
  std::lock_guard<std::mutex> lock(mutex_);
  if (request == bd::kExtoutQuery) {
    if (item != bd::kExtoutItemMode && item != bd::kExtoutItemTvStandard && item != bd::kExtoutItemPlugState &&
        item != bd::kExtoutItemSetting10 && item != bd::kExtoutItemSetting11) {
      errno = EINVAL;
      return -1;
    }
    bd::ExtoutQuery q{item, items_[item]};
    memcpy(arg, &q, sizeof q);
    return 0;
  }
  const int value = rec[1];
  bool ok = false;
  // Each item has its own range, and a refused value leaves the stored one as it was: mode 2 is
  // accepted, while mode 3 fails with EINVAL.
  switch (item) {
    case bd::kExtoutItemMode: ok = value >= 0 && value <= 2; break;
    case bd::kExtoutItemTvStandard: ok = value == 0 || value == 1; break;
    case bd::kExtoutItemSetting10:
    case bd::kExtoutItemSetting11: ok = true; break;
    default: ok = false; break;  // the plug state is the cable's, not settable
  }
  if (!ok) {
    errno = EINVAL;
    return -1;
  }
  items_[item] = value;
  return 0;
}

int ExtoutDevice::mode() {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_[bd::kExtoutItemMode];
}

int ExtoutDevice::tv_standard() {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_[bd::kExtoutItemTvStandard];
}

int ExtoutDevice::item(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An index outside 0 to 11 reads as 0, which a caller cannot tell from a stored 0.
  return n >= 0 && n < 12 ? items_[n] : 0;
}

void ExtoutDevice::set_plugged(bool plugged) { force_item(bd::kExtoutItemPlugState, plugged ? 1 : 0); }

// Stores without the value checks of ioctl, which is how the plug state changes at all. It takes
// mutex_ itself, so the caller must not hold it.
void ExtoutDevice::force_item(int n, int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (n >= 0 && n < 12) items_[n] = value;
}

ZEL_BOARD_DEVICE(ExtoutDevice, "/dev/extout_tiny_proc");

}  // namespace board::emu
