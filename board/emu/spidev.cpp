/*
 * Emulates an SPI bus that loops sent bytes back to the receiver and records the transfers for
 * tests. The mode, speed and word size set by ioctl are the defaults a message falls back on, and
 * words() turns the recorded bytes into words.
 */
#include "board/emu/spidev.h"

#include <linux/spi/spidev.h>

#include <cstring>

#include "board/emu/forward_file.h"
#include "board/emu/sysfs.h"

namespace board::emu {

std::unique_ptr<File> SpiBus::open(const std::string&, int, mode_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!present_locked()) return nullptr;
  return forward_open(this);
}

int SpiBus::ioctl(unsigned long request, void* arg) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fault_locked(request) != 0) return -1;
  if (!arg) return fail(EFAULT);
  switch (request) {
    case SPI_IOC_WR_MODE: {
      uint8_t m = *static_cast<uint8_t*>(arg);
      if (m > SPI_MODE_3) return fail(EINVAL);
      mode_ = m;
      return 0;
    }
    case SPI_IOC_RD_MODE: *static_cast<uint8_t*>(arg) = mode_; return 0;
    case SPI_IOC_WR_MAX_SPEED_HZ: {
      uint32_t hz = *static_cast<uint32_t*>(arg);
      if (hz == 0 || hz > 50000000) return fail(EINVAL);
      speed_hz_ = hz;
      return 0;
    }
    case SPI_IOC_RD_MAX_SPEED_HZ: *static_cast<uint32_t*>(arg) = speed_hz_; return 0;
    case SPI_IOC_WR_BITS_PER_WORD: {
      uint8_t b = *static_cast<uint8_t*>(arg);
      // Zero stands for the usual 8 bits and is stored as 8, so reading the setting back gives 8.
      if (b != 0 && (b < 8 || b > 16)) return fail(EINVAL);
      bits_ = b == 0 ? 8 : b;
      return 0;
    }
    case SPI_IOC_RD_BITS_PER_WORD: *static_cast<uint8_t*>(arg) = bits_; return 0;
    default: break;
  }
  if (request != SPI_IOC_MESSAGE(1)) return fail(ENOTTY);
  const auto* t = static_cast<const spi_ioc_transfer*>(arg);
  // A zero field in the transfer takes the bus setting. A transfer may ask for less than the set
  // speed but not more.
  const uint8_t bits = t->bits_per_word ? t->bits_per_word : bits_;
  const uint32_t speed = t->speed_hz ? t->speed_hz : speed_hz_;
  if (bits < 8 || bits > 16 || speed > speed_hz_) return fail(EINVAL);
  // Words wider than 8 bits take two bytes each.
  if (bits > 8 && t->len % 2 != 0) return fail(EINVAL);
  Transfer rec{mode_, speed, bits, t->cs_change != 0, {}};
  const auto* tx = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(t->tx_buf));
  auto* rx = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(t->rx_buf));
  uint32_t len = t->len;
  // Counted from 0 over the recorded transfers: with short_from_ 2, the third and later ones lose
  // a byte, so 4 bytes asked return 3. A negative value turns this off.
  if (short_from_ >= 0 && static_cast<int>(transfers_.size()) >= short_from_ && len > 0) --len;
  if (tx) rec.bytes.assign(tx, tx + len);
  if (rx) {
    if (tx) {
      // The two buffers may be one and the same, which memcpy would not allow.
      memmove(rx, tx, len);
    } else {
      memset(rx, 0, len);
    }
  }
  transfers_.push_back(std::move(rec));
  return static_cast<int>(len);
}

std::vector<SpiBus::Transfer> SpiBus::transfers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return transfers_;
}

std::vector<uint16_t> SpiBus::words() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint16_t> out;
  for (const Transfer& t : transfers_) {
    if (t.bits_per_word <= 8) {
      out.insert(out.end(), t.bytes.begin(), t.bytes.end());
      continue;
    }
    // An odd last byte, as a shortened transfer leaves, is no whole word and is dropped.
    for (size_t i = 0; i + 1 < t.bytes.size(); i += 2) {
      uint16_t w;
      memcpy(&w, &t.bytes[i], 2);  // host order, as spidev takes wide words
      // Bits above the word size are cleared: 9 bits keep the mask 0x1ff.
      out.push_back(static_cast<uint16_t>(w & ((1u << t.bits_per_word) - 1)));
    }
  }
  return out;
}

void SpiBus::short_transfers_from(int nth) {
  std::lock_guard<std::mutex> lock(mutex_);
  short_from_ = nth;
}

ZEL_BOARD_DEVICE(SpiBus, "/dev/spidev0.0");
ZEL_BOARD_DEVICE(SpiBus, "/dev/spidev1.0");
ZEL_BOARD_SYSFS([](Sysfs& sysfs) { sysfs.set(kSpiPortAttribute, "0\n"); });

}  // namespace board::emu
