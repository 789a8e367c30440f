// /proc/cpuinfo of the emulated board: the description of its ARMv7 core,
// whose "Features" line names the NEON vector unit.
#pragma once

#include <mutex>
#include <string>

#include "board/emu/device.h"

namespace board::emu {

class CpuInfo : public Device {
 public:
  explicit CpuInfo(const std::string&);
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;

  // ---- Test hooks ----
  // Replaces the text (a core without NEON, say); "" answers as the board again.
  void set_text(const std::string& text);

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace board::emu
