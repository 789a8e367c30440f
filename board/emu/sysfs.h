// The sysfs attribute files of the emulated board (everything under /sys/).
//
// Like the kernel's attributes, every write replaces the whole value (a
// shorter write leaves no tail) and every read answers the current value.
// Emulated devices own their attributes: they create them, answer reads with
// a provider (the SD card's attach state, a camera's presence) and observe
// writes (an LED's trigger). Tests read the per-write log.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "board/emu/device.h"
#include "board/emu/recent.h"

namespace board::emu {

class Sysfs : public Device {
 public:
  explicit Sysfs(const std::string&);
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;

  // Creates (or overwrites) an attribute with a value.
  void set(const std::string& path, const std::string& value);
  // Makes reads of an attribute answer provider() (the attribute is created).
  void provide(const std::string& path, std::function<std::string()> provider);
  // Calls observer(value) after every write of the attribute.
  void observe(const std::string& path, std::function<void(const std::string&)> observer);
  void remove(const std::string& path);

  bool exists(const std::string& path);
  std::string value(const std::string& path);
  // The latest writes of an attribute, in order, as written.
  std::vector<std::string> writes(const std::string& path);

  // Called by the open files.
  std::string read_value(const std::string& path);
  void write_value(const std::string& path, const std::string& value);

 private:
  struct Attr {
    std::string value;
    std::function<std::string()> provider;
    std::function<void(const std::string&)> observer;
    Recent<std::string> writes;
  };
  std::mutex mutex_;
  std::map<std::string, Attr> attrs_;
};

// The one sysfs of the current board root.
std::shared_ptr<Sysfs> sysfs();

// Registers a function that creates a device's attributes whenever a fresh
// sysfs comes up (at first use after each root change), as the kernel's
// drivers create theirs at boot. Use one per emulated device file.
struct SysfsPopulator {
  explicit SysfsPopulator(std::function<void(Sysfs&)> populate);
};
#define ZEL_BOARD_SYSFS(populate) \
  static ::board::emu::SysfsPopulator ZEL_BOARD_CONCAT(zel_board_sysfs_, __LINE__)(populate)

}  // namespace board::emu
