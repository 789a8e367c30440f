// On the board nothing is emulated: every path belongs to the kernel, and
// every register access is one volatile access to the mapped window.
#include "board/board.h"

#include <errno.h>
#include <time.h>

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
int net_ioctl_emulated(int, unsigned long, struct ifreq*, bool* handled) {
  *handled = false;
  return -1;
}
void unmapped(void*, size_t) {}
// Time is real here, so the caller's poll function runs once with its time-out unchanged.
int poll_on_clock(struct pollfd* fds, nfds_t nfds, int timeout_ms, int (*poll_now)(struct pollfd*, nfds_t, int)) {
  return poll_now(fds, nfds, timeout_ms);
}

}  // namespace board::internal

// ---- Time: the kernel's clocks ----

struct timespec board_clock_now(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return ts;
}

// Sleeps to an absolute monotonic deadline, so neither signals nor a change of the wall clock
// alter the length. At 10.7 s, 2500000 us gives 12 s and 1200000000 ns, carried to 13.2 s.
void board_sleep_us(int64_t us) {
  if (us <= 0) {
    const struct timespec none = {0, 0};
    nanosleep(&none, nullptr);
    return;
  }
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(us / 1000000);
  until.tv_nsec += static_cast<long>(us % 1000000) * 1000;
  // Both parts are below one second, so one carry is enough; clock_nanosleep rejects a tv_nsec of
  // 1000000000 or more.
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    until.tv_sec += 1;
  }
  // The error comes back as the return value, not in errno. A retry after a signal reuses the same
  // deadline.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// The deadline is absolute, on the condition variable's own clock, and the caller must hold the
// mutex.
int board_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline) {
  return pthread_cond_timedwait(cond, mutex, deadline);
}

// The offset counts bytes from the start of the window, not words.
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

// ---- Hot-plug events ----
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "board/uevent.h"

int board_uevent_open(uint32_t groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  struct sockaddr_nl addr {};
  addr.nl_family = AF_NETLINK;
  // Port 0 lets the kernel assign a unique port at bind.
  addr.nl_pid = 0;
  addr.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Uses recvmsg to get the sender's address with the data. A missing or foreign address yields
// UINT32_MAX, so it cannot pass for the kernel's port 0; on failure sender_port stays untouched.
ssize_t board_uevent_recv(int fd, void* buf, size_t len, uint32_t* sender_port) {
  struct sockaddr_nl from {};
  struct iovec iov = {buf, len};
  struct msghdr msg {};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n = ::recvmsg(fd, &msg, 0);
  if (n < 0) return -1;
  *sender_port = (msg.msg_namelen >= sizeof from && from.nl_family == AF_NETLINK) ? from.nl_pid : UINT32_MAX;
  return n;
}
