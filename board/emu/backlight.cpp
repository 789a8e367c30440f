// The LCD backlight's LED class attributes (lit at power-on).
#include "board/display.h"
#include "board/emu/sysfs.h"

namespace board::emu {

ZEL_BOARD_SYSFS([](Sysfs& fs) {
  const std::string brightness = board::display::kBacklightBrightness;
  const std::string dir = brightness.substr(0, brightness.rfind('/'));
  fs.set(brightness, "255\n");
  fs.set(dir + "/max_brightness", "255\n");
});

}  // namespace board::emu
