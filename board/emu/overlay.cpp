// The video overlays /dev/overlay and /dev/overlay1: a window in front of the
// panel showing one picture from physical memory.
#include <errno.h>
#include <string.h>

#include "board/emu/display.h"
#include "board/emu/forward_file.h"

namespace board::emu {

namespace bd = board::display;

namespace {

// YV12 stores V before U, so it is read as ordinary 4:2:0 and the caller is told to swap the
// chroma planes. An unknown format returns false and leaves *l unset.
bool overlay_layout(uint32_t fourcc, Layout* l, bool* swap_uv) {
  *swap_uv = false;
  switch (fourcc) {
    case bd::kOverlay422P: *l = Layout::Yuv422p; return true;
    case bd::kOverlayYV12:
      *l = Layout::Yuv420p;
      *swap_uv = true;
      return true;
    case bd::kOverlayRGBP: *l = Layout::Rgb565; return true;
    default: return false;
  }
}

// Only the origin and size are bounded. A picture may still reach past the panel's edge, which the
// dump handles by clipping.
bool valid_geometry(const bd::OverlayGeometry& g) {
  Layout l;
  bool swap;
  return overlay_layout(g.format, &l, &swap) && g.x >= 0 && g.y >= 0 && g.width > 0 && g.height > 0 &&
         g.width <= 4096 && g.height <= 4096;
}

// "/dev/overlay1" gives "overlay1", so the two devices dump under different default names.
std::string dump_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// queued_ is copied from window_, so window_ has to be declared before it. A push that comes
// before any geometry request therefore shows a full-size 4:2:2 picture at the origin.
OverlayDevice::OverlayDevice(const std::string& path)
    : window_{0, 0, bd::kOverlayWidth, bd::kOverlayHeight, bd::kOverlay422P}, queued_(window_) {
  dump_.set_default_name(dump_name(path));
}

std::unique_ptr<File> OverlayDevice::open(const std::string&, int, mode_t) { return forward_open(this); }

int OverlayDevice::ioctl(unsigned long request, void* arg) {
  const bool takes_record = request == bd::kOverlayGetInfo || request == bd::kOverlayQueueGeometry ||
                            request == bd::kOverlaySetPosition || request == bd::kOverlayPush;
  if (!takes_record && request != bd::kOverlayDisable) {
    errno = ENOTTY;
    return -1;
  }
  if (takes_record && !arg) {
    errno = EFAULT;
    return -1;
  }
  // Logged before the injected failure is applied, so a request that a test makes fail is still
  // logged. The size is what arg points to, and is 0 for disable, which has no argument.
  log(request, arg, !takes_record ? 0 : request == bd::kOverlayPush ? sizeof(int32_t) : sizeof(bd::OverlayGeometry));
  if (injected_failure(request)) return -1;

  std::lock_guard<std::mutex> lock(mutex_);
  switch (request) {
    case bd::kOverlayGetInfo: {
      // Position and format follow the window, but the size reported is always the panel's,
      // whatever size was set.
      bd::OverlayGeometry g{window_.x, window_.y, bd::kOverlayWidth, bd::kOverlayHeight, window_.format};
      memcpy(arg, &g, sizeof g);
      return 0;
    }
    case bd::kOverlayQueueGeometry:
    case bd::kOverlaySetPosition: {
      bd::OverlayGeometry g;
      memcpy(&g, arg, sizeof g);
      if (!valid_geometry(g)) {
        errno = EINVAL;
        return -1;
      }
      // Both requests set the geometry for the next push; only the position request also changes
      // the window that is reported back.
      queued_ = g;
      if (request == bd::kOverlaySetPosition) window_ = g;
      return 0;
    }
    case bd::kOverlayPush: {
      int32_t addr;
      memcpy(&addr, arg, sizeof addr);
      Layout l = Layout::Yuv422p;
      bool swap_uv = false;
      overlay_layout(queued_.format, &l, &swap_uv);  // checked when it was queued
      Picture pic;
      // The planes must follow each other without gaps: an 800 x 480 picture in 4:2:2 has its
      // chroma at addr + 384000 and addr + 576000. A failure here leaves the enabled state and the
      // push record unchanged.
      if (!phys_picture_contiguous(l, queued_.width, queued_.height, static_cast<uint32_t>(addr), &pic)) {
        errno = EFAULT;
        return -1;
      }
      // Both chroma planes have the same size and stride, so exchanging the pointers is enough.
      if (swap_uv) std::swap(pic.plane[1], pic.plane[2]);
      enabled_ = true;
      pushes_.add({static_cast<uint32_t>(addr), queued_});
      if (dump_.active()) {
        dump_.begin(bd::kOverlayWidth, bd::kOverlayHeight);
        dump_.draw(pic, queued_.x, queued_.y);
        dump_.end();
      }
      return 0;
    }
    default:  // kOverlayDisable
      // The geometry and the recorded pushes are kept, and the next successful push enables the
      // overlay again.
      enabled_ = false;
      return 0;
  }
}

bool OverlayDevice::enabled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

bd::OverlayGeometry OverlayDevice::window() {
  std::lock_guard<std::mutex> lock(mutex_);
  return window_;
}

std::vector<OverlayDevice::Push> OverlayDevice::pushes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pushes_.items();
}

uint64_t OverlayDevice::push_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pushes_.count();
}

ZEL_BOARD_DEVICE(OverlayDevice, "/dev/overlay");
ZEL_BOARD_DEVICE(OverlayDevice, "/dev/overlay1");

}  // namespace board::emu
