// The composite TV output /dev/composite: picture layers on a 720 x 480 or
// 720 x 576 screen, by the TV standard of the external-output device.
#include <errno.h>

#include "board/emu/display.h"
#include "board/emu/forward_file.h"

namespace board::emu {

namespace bd = board::display;

CompositeDevice::CompositeDevice(const std::string&)
    : PictureOutput(bd::kOutputComposite, bd::kCompositePictureUpdate, "composite") {}

std::unique_ptr<File> CompositeDevice::open(const std::string&, int, mode_t) { return forward_open(this); }

int CompositeDevice::ioctl(unsigned long request, void* arg) {
  if (request != bd::kCompositePictureUpdate) {
    errno = ENOTTY;
    return -1;
  }
  return picture_update(arg);
}

void CompositeDevice::screen_size(int* w, int* h) {
  auto extout = device<ExtoutDevice>("/dev/extout_tiny_proc");
  *w = 720;
  *h = extout && extout->tv_standard() == 1 ? 576 : 480;
}

ZEL_BOARD_DEVICE(CompositeDevice, "/dev/composite");

}  // namespace board::emu
