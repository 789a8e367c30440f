// The emulated serial NOR flash driver (/dev/snor0): a boot-loader area
// written whole at offset 0 and a kernel area written in 65536-byte pages at
// byte offsets.
#pragma once

#include "board/emu/device.h"
#include "board/emu/flash_area.h"
#include "board/flash.h"

namespace board::emu {

class SnorFlash : public Device {
 public:
  explicit SnorFlash(const std::string&) {}
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;
  int ioctl(unsigned long request, void* arg);

  // ---- Test hooks ----
  FlashArea& boot() { return boot_; }
  FlashArea& kernel() { return kernel_; }

 private:
  FlashArea boot_{"/.board/snor0.boot.img", board::flash::kSnorBootBytes};
  FlashArea kernel_{"/.board/snor0.kernel.img", board::flash::kSnorKernelBytes};
};

}  // namespace board::emu
