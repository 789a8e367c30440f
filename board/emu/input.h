// The emulated board's key input device, /dev/input/event2: reads give the
// kernel's `struct input_event` records (linux/input.h) of the keys that
// tests press, as the evdev driver gives them (the key event, then a
// synchronisation event). Readers answer the evdev identity and capability
// requests (version, id, name, event and key bits) of the board's keypad.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "board/emu/device.h"

namespace board::emu {

constexpr const char* kKeyDevice = "/dev/input/event2";

class KeyInput : public Device {
 public:
  explicit KeyInput(const std::string&) {}
  ~KeyInput() override;
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;

  // ---- Test hooks ----
  // value 1 pressed, 0 released (2 auto-repeat), to every open reader.
  void key(int code, int value);
  void press(int code) { key(code, 1); }
  void release(int code) { key(code, 0); }
  // The keypad goes away: every open reader reads the end of its file.
  void unplug();
  // The keypad is fitted (the default) or not: without it the device node
  // is missing (opens fail with ENOENT) and open readers read the end.
  void set_present(bool present);
  // Number of open readers.
  int readers();

 private:
  std::mutex mutex_;
  std::vector<int> writers_;  // the device's ends of the readers' socket pairs
  bool present_ = true;
};

}  // namespace board::emu
