#include "board/emu/satareg.h"

#include <cstring>

namespace board::emu {

uint32_t SataregBlock::read(uint32_t offset, unsigned width) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (offset >= sizeof regs_ || width > sizeof regs_ - offset) return 0;
  uint32_t v = 0;
  memcpy(&v, regs_ + offset, width);
  return v;
}

void SataregBlock::write(uint32_t offset, uint32_t value, unsigned width) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (offset >= sizeof regs_ || width > sizeof regs_ - offset) return;
  memcpy(regs_ + offset, &value, width);
  writes_.push_back({offset, value, width});
}

void SataregBlock::set(uint32_t offset, uint32_t value, unsigned width) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (offset >= sizeof regs_ || width > sizeof regs_ - offset) return;
  memcpy(regs_ + offset, &value, width);
}

std::vector<SataregBlock::Access> SataregBlock::writes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

ZEL_BOARD_REGISTERS(SataregBlock, board::satareg::kBlockBase[0], board::satareg::kWindowBytes);
ZEL_BOARD_REGISTERS(SataregBlock, board::satareg::kBlockBase[1], board::satareg::kWindowBytes);
ZEL_BOARD_REGISTERS(SataregBlock, board::satareg::kBlockBase[2], board::satareg::kWindowBytes);
ZEL_BOARD_REGISTERS(SataregBlock, board::satareg::kBlockBase[3], board::satareg::kWindowBytes);

}  // namespace board::emu
