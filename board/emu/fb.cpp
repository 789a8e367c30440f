// The LCD controller /dev/fb0: a framebuffer with the standard fb ioctls, its
// memory in the "fb_video" physical region, plus the controller's picture
// layers (shown on the external output it drives) and its resolution query.
#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include "board/emu/display.h"
#include "board/emu/forward_file.h"
#include "board/emu/physmem.h"

namespace board::emu {

namespace bd = board::display;

namespace {

// Each triple is bit offset, length and msb_right. At 16 bits red takes 5 bits from bit 11, so
// full red is 0xF800; any other depth gets the 32-bit layout. It must run again whenever
// bits_per_pixel changes, or var_ would describe the old pixel format.
void set_bitfields(fb_var_screeninfo& v) {
  if (v.bits_per_pixel == 16) {  // RGB565
    v.red = {11, 5, 0};
    v.green = {5, 6, 0};
    v.blue = {0, 5, 0};
    v.transp = {0, 0, 0};
  } else {  // ARGB8888
    v.red = {16, 8, 0};
    v.green = {8, 8, 0};
    v.blue = {0, 8, 0};
    v.transp = {24, 8, 0};
  }
}

// ForwardFile passes on ioctls only, so this adds mmap. That is why open builds an FbFile instead
// of calling forward_open.
class FbFile : public ForwardFile<FbDevice> {
 public:
  using ForwardFile::ForwardFile;
  void* mmap(void* addr, size_t len, int prot, int flags, off_t offset) override {
    return dev_->mmap(addr, len, prot, flags, offset);
  }
};

}  // namespace

FbDevice::FbDevice(const std::string&) : PictureOutput(bd::kOutputLcd, bd::kLcdPictureUpdate, "fb0") {
  // Without the region size_ stays 0, so there is no memory for a mode or a mapping to fit in.
  const PhysRegion* r = phys_region("fb_video");
  base_ = r ? r->base : 0;
  size_ = r ? r->size : 0;
  var_.xres = bd::kFbWidth;
  var_.yres = bd::kFbHeight;
  var_.xres_virtual = bd::kFbWidth;
  // Two screens of virtual height let a program draw one page while the other is shown, and switch
  // by panning yoffset between 0 and yres.
  var_.yres_virtual = bd::kFbHeight * 2;
  var_.bits_per_pixel = bd::kFbDefaultBpp;
  var_.height = 108;  // mm
  var_.width = 65;
  var_.pixclock = 30000;
  var_.vmode = FB_VMODE_NONINTERLACED;
  set_bitfields(var_);
}

std::unique_ptr<File> FbDevice::open(const std::string&, int, mode_t) {
  return std::make_unique<FbFile>(std::static_pointer_cast<FbDevice>(shared_from_this()));
}

// The line length is worked out from the current depth on each call, so a program must ask again
// after changing the mode: going from 16 to 32 bits doubles it.
fb_fix_screeninfo FbDevice::fix() {
  std::lock_guard<std::mutex> lock(mutex_);
  fb_fix_screeninfo f{};
  strncpy(f.id, "zelfb", sizeof f.id);
  f.smem_start = base_;
  f.smem_len = size_;
  f.type = FB_TYPE_PACKED_PIXELS;
  f.visual = FB_VISUAL_TRUECOLOR;
  f.ypanstep = 1;
  f.line_length = var_.xres_virtual * (var_.bits_per_pixel / 8);
  return f;
}

fb_var_screeninfo FbDevice::var() {
  std::lock_guard<std::mutex> lock(mutex_);
  return var_;
}

void FbDevice::set_external_size(int w, int h) {
  std::lock_guard<std::mutex> lock(mutex_);
  ext_w_ = w;
  ext_h_ = h;
}

void FbDevice::screen_size(int* w, int* h) {
  *w = ext_w_;
  *h = ext_h_;
}

int FbDevice::ioctl(unsigned long request, void* arg) {
  // The picture update is handed on before the null check below, so arg may be null there.
  if (request == bd::kLcdPictureUpdate) return picture_update(arg);
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  switch (request) {
    case FBIOGET_VSCREENINFO: {
      log(request, arg, 0);
      if (injected_failure(request)) return -1;
      // var() locks mutex_ itself, as fix() does below, so neither of these two cases may already
      // hold the lock.
      fb_var_screeninfo v = var();
      memcpy(arg, &v, sizeof v);
      return 0;
    }
    case FBIOGET_FSCREENINFO: {
      log(request, arg, 0);
      if (injected_failure(request)) return -1;
      fb_fix_screeninfo f = fix();
      memcpy(arg, &f, sizeof f);
      return 0;
    }
    case FBIOPUT_VSCREENINFO:
    case FBIOPAN_DISPLAY: {
      log(request, arg, sizeof(fb_var_screeninfo));
      if (injected_failure(request)) return -1;
      fb_var_screeninfo v;
      memcpy(&v, arg, sizeof v);
      std::lock_guard<std::mutex> lock(mutex_);
      // Panning takes only yoffset from the caller's record. With yres 800 and yres_virtual 1600,
      // offset 800 shows the second page and 801 is refused, since its last row would lie past the
      // virtual screen.
      if (request == FBIOPAN_DISPLAY) {
        // 64-bit sums: an offset near 2^32 must not wrap into the pages.
        if (v.xoffset != 0 || uint64_t{v.yoffset} + var_.yres > var_.yres_virtual) {
          errno = EINVAL;
          return -1;
        }
        var_.yoffset = v.yoffset;
        return 0;
      }
      // The panel's size is fixed; depth, virtual height and offset may change.
      const uint64_t need = static_cast<uint64_t>(var_.xres) * v.yres_virtual * (v.bits_per_pixel / 8);
      if ((v.bits_per_pixel != 16 && v.bits_per_pixel != 32) || v.xres != var_.xres || v.yres != var_.yres ||
          v.yres_virtual < v.yres || need > size_ || uint64_t{v.yoffset} + v.yres > v.yres_virtual) {
        errno = EINVAL;
        return -1;
      }
      var_.bits_per_pixel = v.bits_per_pixel;
      var_.yres_virtual = v.yres_virtual;
      var_.yoffset = v.yoffset;
      set_bitfields(var_);
      // The whole resulting state is copied back, so the caller sees which of its other fields
      // were not taken over.
      memcpy(arg, &var_, sizeof var_);
      return 0;
    }
    case bd::kFbGetResolution: {
      log(request, arg, 0);
      if (injected_failure(request)) return -1;
      std::lock_guard<std::mutex> lock(mutex_);
      bd::FbResolution r{ext_w_, ext_h_};
      memcpy(arg, &r, sizeof r);
      return 0;
    }
    default: errno = ENOTTY; return -1;
  }
}

// The offset counts from the start of the framebuffer. It is checked against size_ before base_
// turns it into a physical address, because phys_map is given no limit of this device.
void* FbDevice::mmap(void* addr, size_t len, int prot, int flags, off_t offset) {
  if (offset < 0 || len == 0 || static_cast<uint64_t>(offset) + len > size_) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  return phys_map(addr, len, prot, flags, static_cast<uint64_t>(base_) + static_cast<uint64_t>(offset));
}

ZEL_BOARD_DEVICE(FbDevice, "/dev/fb0");

}  // namespace board::emu
