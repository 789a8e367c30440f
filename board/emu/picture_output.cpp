// Picture layers of an output (the LCD controller's, the composite encoder's):
// each layer shows one planar picture from physical memory at a position.
#include <errno.h>
#include <string.h>

#include "board/emu/display.h"

namespace board::emu {

namespace bd = board::display;

// The output number and request code tell instances apart: picture_update logs under the request
// and refuses updates that name another output.
PictureOutput::PictureOutput(int32_t output, unsigned long request, const std::string& dump_name)
    : output_(output), request_(request) {
  dump_.set_default_name(dump_name);
}

bd::PictureUpdate PictureOutput::layer(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (n < 0 || n >= bd::kPictureLayers) return {};
  return layers_[n];
}

namespace {

// Resolves the planes at the frame's full size and stride and crops afterwards, so the bounds
// check covers the whole frame, not only the part shown. Any format but kPictureYuv420 counts as
// 4:2:2 here; picture_update has let only the two through.
bool layer_picture(const bd::PictureUpdate& r, Picture* out) {
  Layout l = r.format == bd::kPictureYuv420 ? Layout::Yuv420p : Layout::Yuv422p;
  const uint32_t addr[3] = {static_cast<uint32_t>(r.y_addr), static_cast<uint32_t>(r.u_addr),
                            static_cast<uint32_t>(r.v_addr)};
  Picture frame;
  if (!phys_picture(l, r.frame_width, r.frame_height, addr, r.stride, &frame)) return false;
  *out = crop(frame, 0, 0, r.image_width, r.image_height);
  return true;
}

}  // namespace

int PictureOutput::picture_update(void* arg) {
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  log(request_, arg, sizeof(bd::PictureUpdate));
  if (injected_failure(request_)) return -1;
  bd::PictureUpdate r;
  memcpy(&r, arg, sizeof r);
  if (r.output != output_ || r.layer < 0 || r.layer >= bd::kPictureLayers ||
      (r.format != bd::kPictureYuv420 && r.format != bd::kPictureYuv422)) {
    errno = EINVAL;
    return -1;
  }
  // Switching a layer off skips these checks, so it needs no valid sizes or addresses.
  if (r.enable) {
    if (r.frame_width <= 0 || r.frame_height <= 0 || r.frame_width > 4096 || r.frame_height > 4096 ||
        r.image_width <= 0 || r.image_height <= 0 || r.image_width > r.frame_width || r.image_height > r.frame_height ||
        r.stride < r.frame_width || r.stride_height < r.frame_height) {
      errno = EINVAL;
      return -1;
    }
    // The picture is resolved only to prove the addresses good. The layer keeps the request
    // itself, and show_locked resolves it again for each frame.
    Picture p;
    if (!layer_picture(r, &p)) {
      errno = EFAULT;
      return -1;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  layers_[r.layer] = r;
  show_locked();
  return 0;
}

// Call with mutex_ held. Since begin starts from black, every enabled layer is drawn again, in
// index order.
void PictureOutput::show_locked() {
  if (!dump_.active()) return;
  int w = 0, h = 0;
  screen_size(&w, &h);
  dump_.begin(w, h);
  for (const bd::PictureUpdate& r : layers_) {
    Picture p;
    if (r.enable && layer_picture(r, &p)) dump_.draw(p, r.offset_x, r.offset_y);
  }
  dump_.end();
}

}  // namespace board::emu
