#include "board/emu/input.h"
#include "board/emu/sysfs.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace board::emu {

namespace {

// The keys of the board's keypad: power, the menu keys and the event key.
constexpr int kBoardKeys[] = {KEY_POWER, KEY_MENU, KEY_UP, KEY_DOWN, KEY_OK, KEY_F12, KEY_CAMERA};

void set_bit(uint8_t* bits, size_t len, int bit) {
  if (static_cast<size_t>(bit / 8) < len) bits[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

// An open reader: the evdev driver's identity and capability requests.
class KeyFile : public File {
 public:
  explicit KeyFile(int fd) : File(fd) {}
  // What the socket holds, as evdev answers: readable only while a record
  // waits (a pass-through file would otherwise always be readable, and a
  // reader's poll would never wait).
  short poll_events() override {
    struct pollfd p = {fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 ? p.revents : 0;
  }
  int ioctl(unsigned long request, void* arg) override {
    if (!arg) {
      errno = EFAULT;
      return -1;
    }
    const unsigned size = _IOC_SIZE(request);
    if (request == EVIOCGVERSION) {
      *static_cast<int*>(arg) = EV_VERSION;
      return 0;
    }
    if (request == EVIOCGID) {
      struct input_id id {
        BUS_HOST, 0x0001, 0x0001, 0x0100
      };
      memcpy(arg, &id, sizeof id);
      return 0;
    }
    if (_IOC_TYPE(request) != 'E' || _IOC_DIR(request) != _IOC_READ) {
      errno = ENOTTY;
      return -1;
    }
    const unsigned nr = _IOC_NR(request);
    if (nr == _IOC_NR(EVIOCGNAME(0))) {
      static const char kName[] = "zel-keypad";
      size_t n = std::min<size_t>(size, sizeof kName);
      memcpy(arg, kName, n);
      if (n > 0) static_cast<char*>(arg)[n - 1] = '\0';
      return static_cast<int>(n);
    }
    if (nr >= _IOC_NR(EVIOCGBIT(0, 0)) && nr < _IOC_NR(EVIOCGBIT(EV_MAX, 0)) + 1) {
      auto* bits = static_cast<uint8_t*>(arg);
      memset(bits, 0, size);
      const unsigned type = nr - _IOC_NR(EVIOCGBIT(0, 0));
      if (type == 0) {
        set_bit(bits, size, EV_SYN);
        set_bit(bits, size, EV_KEY);
      } else if (type == EV_KEY) {
        for (int k : kBoardKeys) set_bit(bits, size, k);
      }
      return static_cast<int>(size);
    }
    errno = ENOTTY;
    return -1;
  }
};

}  // namespace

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
  std::lock_guard<std::mutex> lock(mutex_);
  if (!present_) {
    errno = ENOENT;
    return nullptr;
  }
  int ends[2];
  int type = SOCK_STREAM | SOCK_CLOEXEC | ((flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
  if (::socketpair(AF_UNIX, type, 0, ends) != 0) return nullptr;
  writers_.push_back(ends[1]);
  return std::make_unique<KeyFile>(ends[0]);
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

namespace board::emu {

int KeyInput::readers() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A reader that closed its end is gone, also before a key is sent to it.
  std::erase_if(writers_, [](int fd) {
    struct pollfd p {
      fd, 0, 0
    };
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLHUP | POLLERR)) == 0) return false;
    ::close(fd);
    return true;
  });
  return static_cast<int>(writers_.size());
}

void KeyInput::unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int fd : writers_) ::close(fd);
  writers_.clear();
}

void KeyInput::set_present(bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  present_ = present;
  if (present) return;
  for (int fd : writers_) ::close(fd);
  writers_.clear();
}

}  // namespace board::emu

namespace board::emu {

// The kernel's suspend attribute: what a write asks for is kept in the
// sysfs log; the host never suspends.
ZEL_BOARD_SYSFS([](Sysfs& sysfs) { sysfs.set("/sys/power/state", "freeze mem\n"); });

}  // namespace board::emu
