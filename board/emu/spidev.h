// The SPI buses of the emulated board: /dev/spidev0.0 and /dev/spidev1.0
// answer the kernel's spidev interface (linux/spi/spidev.h) with MISO wired
// to MOSI, so every transfer receives what it sent. Each transfer is kept
// with the mode, speed and word size it went out with, so a test can read
// back a panel's initialisation sequence. The bus's port selection is the
// sysfs attribute kSpiPortAttribute (its writes are in the sysfs log).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/emu/bench_device.h"

namespace board::emu {

constexpr const char* kSpiPortAttribute = "/sys/devices/platform/zel-spi.0/zel_port";

class SpiBus : public BenchDevice {
 public:
  struct Transfer {
    uint8_t mode;
    uint32_t speed_hz;
    uint8_t bits_per_word;
    bool cs_change;
    std::vector<uint8_t> bytes;  // as sent
  };

  explicit SpiBus(const std::string&) {}
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;
  int ioctl(unsigned long request, void* arg);

  // ---- Test hooks ----
  std::vector<Transfer> transfers();
  // The words sent (9-bit words: bit 8 set for data, clear for a command).
  std::vector<uint16_t> words();
  // From the nth transfer on (counted from 0), transfers move one byte less.
  void short_transfers_from(int nth);

 private:
  uint8_t mode_ = 0;
  uint32_t speed_hz_ = 500000;
  uint8_t bits_ = 8;
  int short_from_ = -1;
  std::vector<Transfer> transfers_;
};

}  // namespace board::emu
