// The status LEDs of the emulated board, as the kernel's LED class shows
// them: brightness and trigger for each LED, and delay_on/delay_off only
// while the timer trigger is active (the trigger creates them, with the
// kernel's 500 ms default). Writing brightness 0 drops any trigger.
#include <memory>
#include <mutex>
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

// Writers on several threads may drive one LED at once (the sysfs calls
// observers and providers outside its own lock), so the trigger has its own.
struct Led {
  std::mutex mutex;
  std::string trigger = "none";
};

void populate(Sysfs& fs) {
  for (int i = 0; i < kLeds; ++i) {
    const std::string dir = "/sys/class/leds/zel-status-led" + std::to_string(i) + "/";
    auto led = std::make_shared<Led>();
    fs.set(dir + "brightness", "0\n");
    fs.set(dir + "max_brightness", "1\n");
    fs.provide(dir + "trigger", [led] {
      std::lock_guard<std::mutex> lock(led->mutex);
      std::string text;
      for (const char* t : kTriggers) {
        if (!text.empty()) text += ' ';
        text += led->trigger == t ? std::string("[") + t + "]" : std::string(t);
      }
      return text + "\n";
    });
    auto select = [&fs, dir, led](const std::string& name) {
      bool known = false;
      for (const char* t : kTriggers) known = known || name == t;
      if (!known) return;
      std::lock_guard<std::mutex> lock(led->mutex);
      bool was_timer = led->trigger == "timer";
      led->trigger = name;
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
