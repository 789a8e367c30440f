#include <cstdio>

#include "board/emu/forward_file.h"
#include "board/emu/peripherals.h"

namespace board::emu {

std::unique_ptr<File> FmTransmitter::open(const std::string&, int, mode_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!present_locked()) return nullptr;
  return forward_open(this);
}

int FmTransmitter::ioctl(unsigned long request, void* arg) {
  using namespace board::bench;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fault_locked(request) != 0) return -1;
  if (!arg) return fail(EFAULT);
  const auto* r = static_cast<const FmtRecord*>(arg);
  switch (request) {
    case kFmtDumpRegisters: {
      std::string text;
      char line[32];
      for (int a = 0; a < 256; ++a) {
        if (regs_[a] == 0) continue;
        snprintf(line, sizeof line, "reg[0x%02X] = 0x%02X\n", a, regs_[a]);
        text += line;
      }
      dumps_.push_back(text);
      return 0;
    }
    case kFmtSetFrequency:
      // The transmitter tunes 76 to 108 MHz.
      if (r->frequency_khz < 76000 || r->frequency_khz > 108000) return fail(EINVAL);
      frequency_khz_ = r->frequency_khz;
      return 0;
    case kFmtSetRegister:
      if (r->reg_address > 0xFF || r->reg_value > 0xFF) return fail(EINVAL);
      regs_[r->reg_address] = static_cast<uint8_t>(r->reg_value);
      return 0;
    default:
      return fail(ENOTTY);
  }
}

uint32_t FmTransmitter::frequency_khz() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frequency_khz_;
}

uint8_t FmTransmitter::reg(uint8_t address) {
  std::lock_guard<std::mutex> lock(mutex_);
  return regs_[address];
}

std::vector<std::string> FmTransmitter::dumps() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dumps_;
}

ZEL_BOARD_DEVICE(FmTransmitter, board::bench::kFmtDevice);

}  // namespace board::emu
