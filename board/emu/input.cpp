#include "board/emu/input.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

namespace board::emu {

ZEL_BOARD_DEVICE(KeyInput, kKeyDevice);

KeyInput::~KeyInput() {
  for (int fd : writers_) ::close(fd);
}

std::unique_ptr<File> KeyInput::open(const std::string&, int flags, mode_t) {
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EACCES;
    return nullptr;
  }
  // A stream socket pair rather than a pipe: a write to a reader that has
  // gone must not raise SIGPIPE in the test.
  int ends[2];
  int type = SOCK_STREAM | SOCK_CLOEXEC | ((flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
  if (::socketpair(AF_UNIX, type, 0, ends) != 0) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  writers_.push_back(ends[1]);
  return std::make_unique<File>(ends[0]);
}

void KeyInput::key(int code, int value) {
  struct input_event events[2] = {};
  struct timeval now;
  gettimeofday(&now, nullptr);
  // The kernel's record names its time fields per ABI (a timeval, or two
  // words on a 32-bit one with 64-bit time); these names fit both.
  events[0].input_event_sec = now.tv_sec;
  events[0].input_event_usec = now.tv_usec;
  events[0].type = EV_KEY;
  events[0].code = static_cast<__u16>(code);
  events[0].value = value;
  events[1].input_event_sec = now.tv_sec;
  events[1].input_event_usec = now.tv_usec;
  events[1].type = EV_SYN;
  events[1].code = SYN_REPORT;
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(writers_, [&](int fd) {
    if (::send(fd, events, sizeof events, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EAGAIN) return false;
    ::close(fd);  // the reader closed its end
    return true;
  });
}

}  // namespace board::emu
