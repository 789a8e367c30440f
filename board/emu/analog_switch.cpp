/*
 * Routes the board's audio and CVBS signals between the main and auxiliary inputs, each on its
 * own. The request code alone carries the choice, so ioctl ignores its argument. The choice is
 * kept in the device, not in an opened file, under the same mutex_ as the presence and fault
 * state.
 */
#include "board/emu/forward_file.h"
#include "board/emu/peripherals.h"

namespace board::emu {

std::unique_ptr<File> AnalogSwitch::open(const std::string&, int, mode_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!present_locked()) return nullptr;
  return forward_open(this);
}

int AnalogSwitch::ioctl(unsigned long request, void*) {
  using namespace board::bench;
  std::lock_guard<std::mutex> lock(mutex_);
  // An injected fault returns before the switch, so a request made to fail leaves both paths as
  // they were.
  if (fault_locked(request) != 0) return -1;
  switch (request) {
    case kSwitchAudioOn: audio_ = Path::main; return 0;
    case kSwitchAuxAudioOn: audio_ = Path::aux; return 0;
    case kSwitchCvbsOn: cvbs_ = Path::main; return 0;
    case kSwitchAuxCvbsOn: cvbs_ = Path::aux; return 0;
    default: return fail(ENOTTY);
  }
}

AnalogSwitch::Path AnalogSwitch::audio() {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_;
}

AnalogSwitch::Path AnalogSwitch::cvbs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cvbs_;
}

ZEL_BOARD_DEVICE(AnalogSwitch, board::bench::kAnalogSwitchDevice);

}  // namespace board::emu
