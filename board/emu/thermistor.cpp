/*
 * Serves a settable ADC value through one ioctl, while a test sets the value and counts the reads.
 * Injected faults and bad requests return before the counter, so reads() counts successful reads
 * alone.
 */
#include <cstring>

#include "board/emu/forward_file.h"
#include "board/emu/peripherals.h"

namespace board::emu {

std::unique_ptr<File> Thermistor::open(const std::string&, int, mode_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!present_locked()) return nullptr;
  return forward_open(this);
}

int Thermistor::ioctl(unsigned long request, void* arg) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fault_locked(request) != 0) return -1;
  if (request != board::bench::kThermistorReadAdc) return fail(ENOTTY);
  if (!arg) return fail(EFAULT);
  memcpy(arg, &adc_, sizeof adc_);
  ++reads_;
  return 0;
}

void Thermistor::set_adc(uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keeps 12 bits: 0x1005 is stored as 0x005.
  adc_ = value & 0xFFF;
}

int Thermistor::reads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

ZEL_BOARD_DEVICE(Thermistor, board::bench::kThermistorDevice);

}  // namespace board::emu
