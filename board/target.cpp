// On the board nothing is emulated: every path belongs to the kernel, and
// every register access is one volatile access to the mapped window.
#include "board/board.h"
#include "board/board_internal.h"
#include "board/emu/device.h"
#include "board/mmio.h"

namespace board::internal {

std::unique_ptr<board::emu::File> open_emulated(const char*, int, mode_t, bool* matched) {
  *matched = false;
  return nullptr;
}
bool is_emulated(const char*) { return false; }
int run_emulated(const char* const[]) { return -1; }
void root_changed() {}
void unmapped(void*, size_t) {}

}  // namespace board::internal

uint32_t board_reg_read32(const volatile void* window, uint32_t offset) {
  return board::mmio::read<uint32_t>(window, offset);
}
void board_reg_write32(volatile void* window, uint32_t offset, uint32_t value) {
  board::mmio::write<uint32_t>(window, offset, value);
}
uint8_t board_reg_read8(const volatile void* window, uint32_t offset) {
  return board::mmio::read<uint8_t>(window, offset);
}
void board_reg_write8(volatile void* window, uint32_t offset, uint8_t value) {
  board::mmio::write<uint8_t>(window, offset, value);
}
