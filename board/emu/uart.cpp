#include "board/emu/uart.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include "board/board.h"
#include "board/emu/pty.h"

namespace board::emu {

namespace {

int64_t board_now_us() {
  const struct timespec ts = board_clock_now(CLOCK_MONOTONIC);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

constexpr int64_t us_of(std::chrono::milliseconds ms) {
  return std::chrono::duration_cast<std::chrono::microseconds>(ms).count();
}

class UartFile : public PtyPortFile {
 public:
  UartFile(std::shared_ptr<Uart> dev, int slave) : PtyPortFile(slave), dev_(std::move(dev)) {}
  ~UartFile() override { dev_->release(); }
  ssize_t read(void* buf, size_t len) override {
    dev_->reading();
    const ssize_t n = PtyPortFile::read(buf, len);
    if (n > 0) dev_->delivered(static_cast<size_t>(n));
    return n;
  }

 private:
  std::shared_ptr<Uart> dev_;
};

}  // namespace

Uart::~Uart() { release(); }

std::unique_ptr<File> Uart::open(const std::string&, int flags, mode_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!present_locked()) return nullptr;
  if (open_) {
    errno = EBUSY;
    return nullptr;
  }
  int master = -1, slave = -1;
  if (!open_pty(flags, &master, &slave)) return nullptr;
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(master);
    ::close(slave);
    errno = err;
    return nullptr;
  }
  master_ = master;
  slave_ = slave;
  wake_ = wake;
  open_ = true;
  stop_ = false;
  reading_ = false;
  sent_ = delivered_ = 0;
  thread_ = std::thread([this] { run(); });
  return std::make_unique<UartFile>(std::static_pointer_cast<Uart>(shared_from_this()), slave);
}

void Uart::release() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return;
    open_ = false;
    stop_ = true;
    wake_locked();
    t = std::move(thread_);
  }
  changed_.notify_all();
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lock(mutex_);
  if (master_ >= 0) {
    // What the port wrote last is still in the line: the far end takes it.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    char buf[1024];
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<size_t>(n));
    ::close(master_);
  }
  if (wake_ >= 0) ::close(wake_);
  master_ = -1;
  slave_ = -1;
  wake_ = -1;
}

void Uart::wake_locked() {
  if (wake_ < 0) return;
  const uint64_t one = 1;
  ssize_t ignored = ::write(wake_, &one, sizeof one);
  (void)ignored;
}

void Uart::reading() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reading_) wake_locked();
  reading_ = true;
}

void Uart::delivered(size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  delivered_ += n;
  wake_locked();
}

// The far end: collects what the port writes, and once the port is raw and
// read sends the queued chunks at its pace. Between its steps it waits on the
// line and on its wake-up; a step due at a time (the settle, the pace, the
// read limit) is a poll whose time-out runs on the board's clock. Only the
// port going raw, which nothing announces, is looked for in host-time slices.
void Uart::run() {
  constexpr int kRawSliceMs = 10;
  bool raw = false;
  int64_t next_send = 0;  // board µs
  int64_t last_sent = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (master_ < 0) {  // hung up: nothing more to do but stop
      changed_.wait(lock, [this] { return stop_; });
      break;
    }
    const int64_t now = board_now_us();
    int timeout_ms = -1;  // until the line or a wake-up
    bool on_board_clock = false;
    if (!raw) {
      struct termios t {};
      if (::tcgetattr(slave_, &t) == 0 && !(t.c_lflag & ICANON)) {
        raw = true;
        next_send = now + us_of(kSettle);
        continue;
      }
      timeout_ms = kRawSliceMs;
    } else if (!reading_) {
      // Bytes sent before the program's flush would be lost to it: the far
      // end starts once the program reads.
    } else if (!pending_.empty()) {
      if (now >= next_send) {
        std::string chunk = std::move(pending_.front());
        pending_.pop_front();
        ssize_t n = ::write(master_, chunk.data(), chunk.size());
        if (n > 0) sent_ += static_cast<uint64_t>(n);
        last_sent = now;
        next_send = last_sent + us_of(kPace);
        changed_.notify_all();
        continue;
      }
      timeout_ms = static_cast<int>((next_send - now + 999) / 1000);
      on_board_clock = true;
    } else if (hang_up_) {
      if (delivered_ >= sent_ || now - last_sent >= us_of(kReadLimit)) {
        ::close(master_);
        master_ = -1;
        changed_.notify_all();
        continue;
      }
      timeout_ms = static_cast<int>((last_sent + us_of(kReadLimit) - now + 999) / 1000);
      on_board_clock = true;
    }
    struct pollfd p[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int wake = wake_;
    lock.unlock();
    const int r = on_board_clock ? board_poll(p, 2, timeout_ms) : ::poll(p, 2, timeout_ms);
    if (r > 0 && (p[1].revents & POLLIN)) {
      uint64_t count;
      ssize_t ignored = ::read(wake, &count, sizeof count);
      (void)ignored;
    }
    std::string got;
    if (r > 0 && (p[0].revents & POLLIN)) {
      char buf[1024];
      const ssize_t n = ::read(p[0].fd, buf, sizeof buf);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    } else if (r > 0 && (p[0].revents & (POLLHUP | POLLERR))) {
      // No slave side to hear from (it is being closed): do not spin on it.
      struct pollfd w = {wake, POLLIN, 0};
      ::poll(&w, 1, kRawSliceMs);
    }
    lock.lock();
    if (!got.empty()) {
      output_ += got;
      changed_.notify_all();
    }
  }
}

void Uart::send(std::vector<std::string> chunks) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : chunks) pending_.push_back(std::move(c));
  wake_locked();
}

void Uart::hang_up_after_sending() {
  std::lock_guard<std::mutex> lock(mutex_);
  hang_up_ = true;
  wake_locked();
}

std::string Uart::output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

bool Uart::wait_sent(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return pending_.empty(); });
}

ZEL_BOARD_DEVICE(Uart, Uart::kPath);

}  // namespace board::emu
