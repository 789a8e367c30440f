// The status LEDs of the emulated board, as the kernel's LED class shows
// them: brightness and trigger for each LED, and delay_on/delay_off only
// while the timer trigger is active (the trigger creates them, with the
// kernel's 500 ms default). Writing brightness 0 drops any trigger.
#include <memory>
#include <string>

#include "board/emu/sysfs.h"

namespace board::emu {

namespace {

constexpr int kLeds = 4;
const char* const kTriggers[] = {"none", "timer", "heartbeat"};

std::string trim(std::string v) {
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

void populate(Sysfs& fs) {
  for (int i = 0; i < kLeds; ++i) {
    const std::string dir = "/sys/class/leds/zel-status-led" + std::to_string(i) + "/";
    auto trigger = std::make_shared<std::string>("none");
    fs.set(dir + "brightness", "0\n");
    fs.set(dir + "max_brightness", "1\n");
    fs.provide(dir + "trigger", [trigger] {
      std::string text;
      for (const char* t : kTriggers) {
        if (!text.empty()) text += ' ';
        text += *trigger == t ? std::string("[") + t + "]" : std::string(t);
      }
      return text + "\n";
    });
    auto select = [&fs, dir, trigger](const std::string& name) {
      bool known = false;
      for (const char* t : kTriggers) known = known || name == t;
      if (!known) return;
      bool was_timer = *trigger == "timer";
      *trigger = name;
      if (name == "timer" && !was_timer) {
        fs.set(dir + "delay_on", "500\n");
        fs.set(dir + "delay_off", "500\n");
      } else if (name != "timer") {
        fs.remove(dir + "delay_on");
        fs.remove(dir + "delay_off");
      }
    };
    fs.observe(dir + "trigger", [select](const std::string& v) { select(trim(v)); });
    fs.observe(dir + "brightness", [select](const std::string& v) {
      if (trim(v) == "0") select("none");
    });
  }
}

ZEL_BOARD_SYSFS(populate);

}  // namespace

}  // namespace board::emu
