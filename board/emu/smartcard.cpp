/*
 * Emulates a smart card reader: insert() and remove() set the state of the slot, and ioctl reports
 * whether a card is there or resets it and hands back its stored answer. One mutex covers both
 * sides.
 */
#include <cstring>

#include "board/emu/forward_file.h"
#include "board/emu/peripherals.h"

namespace board::emu {

std::unique_ptr<File> Smartcard::open(const std::string&, int, mode_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!present_locked()) return nullptr;
  return forward_open(this);
}

int Smartcard::ioctl(unsigned long request, void* arg) {
  using namespace board::bench;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fault_locked(request) != 0) return -1;
  if (!arg) return fail(EFAULT);
  switch (request) {
    case kSmartcardDetectCard: {
      uint32_t present = card_ ? 1 : 0;
      memcpy(arg, &present, sizeof present);
      return 0;
    }
    case kSmartcardReset: {
      auto* r = static_cast<SmartcardResetRecord*>(arg);
      // Null pointers give EFAULT even with the slot empty, and only a reset that reaches a card
      // is counted.
      if (!r->atr || !r->atr_length) return fail(EFAULT);
      if (!card_) return fail(ENXIO);
      ++resets_;
      if (!atr_.empty()) memcpy(r->atr, atr_.data(), atr_.size());
      *r->atr_length = static_cast<uint32_t>(atr_.size());
      return 0;
    }
    default: return fail(ENOTTY);
  }
}

void Smartcard::insert(std::vector<uint8_t> atr) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reset copies the whole answer without asking for the buffer's size, so it is capped here to
  // the length callers must provide.
  if (atr.size() > board::bench::kSmartcardAtrBytes) atr.resize(board::bench::kSmartcardAtrBytes);
  card_ = true;
  atr_ = std::move(atr);
}

void Smartcard::remove() {
  std::lock_guard<std::mutex> lock(mutex_);
  card_ = false;
}

int Smartcard::resets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return resets_;
}

ZEL_BOARD_DEVICE(Smartcard, board::bench::kSmartcardDevice);

}  // namespace board::emu
