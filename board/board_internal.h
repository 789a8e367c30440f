// Between board.cpp and the emulation (or its absence on the board).
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <memory>

namespace board::emu {
class File;
}

namespace board::internal {

// Opens an emulated device for path. *matched tells whether a device is
// registered for it; when it is, a null result means the device refused (errno).
std::unique_ptr<board::emu::File> open_emulated(const char* path, int flags, mode_t mode, bool* matched);
bool is_emulated(const char* path);
int run_emulated(const char* const argv[]);
// A range was unmapped with board_munmap (its register windows are gone).
void unmapped(void* addr, size_t len);
// The root folder changed: device state and physical memory start afresh.
void root_changed();

}  // namespace board::internal
