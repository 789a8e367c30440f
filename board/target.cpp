// On the board nothing is emulated: every path belongs to the kernel.
#include "board/board_internal.h"
#include "board/emu/device.h"

namespace board::internal {

std::unique_ptr<board::emu::File> open_emulated(const char*, int, mode_t, bool* matched) {
  *matched = false;
  return nullptr;
}
bool is_emulated(const char*) { return false; }
int run_emulated(const char* const[]) { return -1; }
void root_changed() {}

}  // namespace board::internal
