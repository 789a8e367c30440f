/*
 * Keeps register windows in mapped state files, with a private array standing in while a file
 * cannot be mapped. The constructor tries the mapping and usable() tries again, and reads and
 * writes go through regs_ wherever it points. Bus writes are logged for tests, while set() changes
 * a register without a log entry.
 */
#include "board/emu/satareg.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "board/emu/state_file.h"

namespace board::emu {

SataregBlock::SataregBlock(uint32_t base) : base_(base), regs_(own_) { attach_locked(); }

bool SataregBlock::attach_locked() {
  if (shared_) return true;
  char name[40];
  snprintf(name, sizeof name, "satareg-%08x.regs", base_);
  uint8_t* shared = map_state_file(name, kBytes);
  if (!shared) return false;
  regs_ = shared;
  shared_ = true;
  return true;
}

bool SataregBlock::usable() {
  std::lock_guard<std::mutex> lock(mutex_);
  return attach_locked();
}

SataregBlock::~SataregBlock() {
  if (shared_) unmap_state_file(regs_, kBytes);
}

uint32_t SataregBlock::read(uint32_t offset, unsigned width) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The offset is tested first, so the subtraction cannot wrap. In a 2048-byte window, offset 2046
  // with width 4 fails, as only 2 bytes are left, and reads as 0.
  if (offset >= kBytes || width > kBytes - offset) return 0;
  uint32_t v = 0;
  memcpy(&v, regs_ + offset, width);
  return v;
}

void SataregBlock::write(uint32_t offset, uint32_t value, unsigned width) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (offset >= kBytes || width > kBytes - offset) return;
  memcpy(regs_ + offset, &value, width);
  // Only writes inside the window are logged, with the value as passed, not cut to the width.
  writes_.push_back({offset, value, width});
}

void SataregBlock::set(uint32_t offset, uint32_t value, unsigned width) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (offset >= kBytes || width > kBytes - offset) return;
  memcpy(regs_ + offset, &value, width);
}

std::vector<SataregBlock::Access> SataregBlock::writes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

#define ZEL_SATAREG_BLOCK(i)                                                                                          \
  static RegisterRegistration zel_satareg_block_##i(board::satareg::kBlockBase[i], board::satareg::kWindowBytes, [] { \
    return std::make_shared<SataregBlock>(board::satareg::kBlockBase[i]);                                             \
  })
ZEL_SATAREG_BLOCK(0);
ZEL_SATAREG_BLOCK(1);
ZEL_SATAREG_BLOCK(2);
ZEL_SATAREG_BLOCK(3);

}  // namespace board::emu
