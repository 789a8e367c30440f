/*
 * Emulates an FM transmitter whose carrier and 256 registers live in a mapped state file, so they
 * carry over from one run to the next. The constructor tries to map the file and open tries again
 * if that failed; until it succeeds state_ points to the object's own copy, which the getters can
 * read but ioctl refuses to use. The ioctls and getters share the state under mutex_.
 */
#include <cstdio>

#include "board/board.h"
#include "board/emu/forward_file.h"
#include "board/emu/peripherals.h"
#include "board/emu/state_file.h"

namespace board::emu {

FmTransmitter::FmTransmitter(const std::string&) : state_(&own_) {
  own_.frequency_khz = 88100;
  own_.made = kMade;
  // No other thread can know the object yet, so the lock that attach_locked otherwise needs is not
  // taken.
  attach_locked();
}

bool FmTransmitter::attach_locked() {
  if (shared_) return true;
  uint8_t* bytes = map_state_file("fmt.regs", sizeof(State));
  if (!bytes) return false;
  state_ = reinterpret_cast<State*>(bytes);
  shared_ = true;
  // The marker tells a state file already set up from a new one. Only without it are the defaults
  // written, so settings from an earlier run survive.
  if (state_->made != kMade) {
    state_->frequency_khz = 88100;
    for (uint8_t& r : state_->regs) r = 0;
    state_->made = kMade;
  }
  return true;
}

FmTransmitter::~FmTransmitter() {
  // Only a mapped state is unmapped; otherwise state_ points into this object.
  if (shared_) unmap_state_file(reinterpret_cast<uint8_t*>(state_), sizeof(State));
}

std::unique_ptr<File> FmTransmitter::open(const std::string&, int, mode_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!present_locked()) return nullptr;
  // A chip whose state the board cannot keep would take a setting that the
  // next run never sees: the driver does not open.
  if (!attach_locked()) {
    errno = EIO;
    return nullptr;
  }
  return forward_open(this);
}

int FmTransmitter::ioctl(unsigned long request, void* arg) {
  using namespace board::bench;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fault_locked(request) != 0) return -1;
  if (!arg) return fail(EFAULT);
  if (!shared_) return fail(EIO);
  const auto* r = static_cast<const FmtRecord*>(arg);
  switch (request) {
    case kFmtDumpRegisters: {
      std::string text;
      char line[96];
      snprintf(line, sizeof line, "fmt: carrier %u kHz\n", state_->frequency_khz);
      text += line;
      // Sixteen rows of sixteen registers. A row takes 14 characters of label, 48 of values and a
      // newline, 63 in all, which fits line.
      for (int row = 0; row < 256; row += 16) {
        int n = snprintf(line, sizeof line, "fmt: reg[0x%02X]", row);
        for (int a = row; a < row + 16; ++a) n += snprintf(line + n, sizeof line - n, " %02X", state_->regs[a]);
        snprintf(line + n, sizeof line - n, "\n");
        text += line;
      }
      dumps_.push_back(text);
      fputs(text.c_str(), stderr);
      board_mkdirs("/.board");
      // The log file is optional: if it cannot be opened the request still succeeds, with the text
      // kept in dumps_ and sent to stderr.
      if (FILE* f = board_fopen("/.board/kernel.log", "a")) {
        fputs(text.c_str(), f);
        fclose(f);
      }
      return 0;
    }
    case kFmtSetFrequency:
      // The transmitter tunes 76 to 108 MHz.
      if (r->frequency_khz < 76000 || r->frequency_khz > 108000) return fail(EINVAL);
      state_->frequency_khz = r->frequency_khz;
      return 0;
    case kFmtSetRegister:
      // The record's fields are wider than a byte, so both are checked before the index and the
      // narrowing cast; 0x100 would otherwise index past the last register.
      if (r->reg_address > 0xFF || r->reg_value > 0xFF) return fail(EINVAL);
      state_->regs[r->reg_address] = static_cast<uint8_t>(r->reg_value);
      return 0;
    default: return fail(ENOTTY);
  }
}

uint32_t FmTransmitter::frequency_khz() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->frequency_khz;
}

uint8_t FmTransmitter::reg(uint8_t address) {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->regs[address];
}

std::vector<std::string> FmTransmitter::dumps() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dumps_;
}

ZEL_BOARD_DEVICE(FmTransmitter, board::bench::kFmtDevice);

}  // namespace board::emu
