// Between board.cpp and the emulation (or its absence on the board).
#pragma once

#include <poll.h>
#include <stddef.h>
#include <sys/types.h>

#include <memory>

struct ifreq;

namespace board::emu {
class File;
}

namespace board::internal {

// Opens an emulated device for path. *matched tells whether a device is
// registered for it; when it is, a null result means the device refused (errno).
std::unique_ptr<board::emu::File> open_emulated(const char* path, int flags, mode_t mode, bool* matched);
bool is_emulated(const char* path);
int run_emulated(const char* const argv[]);
// A socket request that the emulated network driver answers (*handled);
// the others go to the kernel.
int net_ioctl_emulated(int fd, unsigned long request, struct ifreq* ifr, bool* handled);
// A range was unmapped with board_munmap (its register windows are gone).
void unmapped(void* addr, size_t len);
// Whether board_open resolves paths with openat2 (the default where the
// kernel has it) or with its own walk (kernels before 5.6); tests run both.
void use_openat2(bool use);
// A poll whose time-out runs on the board's clock (the test clock when it
// runs); poll_now is the poll itself.
int poll_on_clock(struct pollfd* fds, nfds_t nfds, int timeout_ms, int (*poll_now)(struct pollfd*, nfds_t, int));
// The root folder changed: device state and physical memory start afresh.
void root_changed();

}  // namespace board::internal
