// The emulated NAND flash driver (/dev/ndda): a boot-loader area written
// whole, a hidden area of 4096-byte pages addressed in 512-byte units
// (kernel, ramdisk) and an mtd area of 16384-byte pages that is prepared
// with the payload's length first and then holds exactly that many bytes.
#pragma once

#include <mutex>
#include <string>

#include "board/emu/device.h"
#include "board/emu/flash_area.h"
#include "board/flash.h"

namespace board::emu {

class NandFlash : public Device {
 public:
  explicit NandFlash(const std::string&) {}
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;
  int ioctl(unsigned long request, void* arg);

  // ---- Test hooks ----
  FlashArea& boot() { return boot_; }
  FlashArea& hidden() { return hidden_; }
  FlashArea& mtd() { return mtd_; }
  // The serial number the chip reports (32 bytes, padded with zeros).
  void set_serial(const std::string& serial);
  // Makes the serial number request fail with err (0 clears it).
  void fail_serial(int err);

 private:
  FlashArea boot_{"/.board/ndda.boot.img", board::flash::kNandBootBytes};
  FlashArea hidden_{"/.board/ndda.hidden.img", board::flash::kNandHiddenBytes};
  FlashArea mtd_{"/.board/ndda.mtd.img", board::flash::kNandMtdBytes};
  std::mutex mutex_;
  bool mtd_prepared_ = false;
  uint32_t mtd_length_ = 0;
  std::string serial_ = "ZELNAND0123456789ABCDEF012345678";
  int serial_fault_ = 0;
};

}  // namespace board::emu
