#include "board/emu/uart.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "board/emu/pty.h"

namespace board::emu {

namespace {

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
  master_ = master;
  slave_ = slave;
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
  master_ = -1;
  slave_ = -1;
}

void Uart::reading() {
  std::lock_guard<std::mutex> lock(mutex_);
  reading_ = true;
}

void Uart::delivered(size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  delivered_ += n;
}

// The far end: collects what the port writes, and once the port is raw and
// read sends the queued chunks at its pace.
void Uart::run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point raw_since{};
  bool raw = false;
  Clock::time_point next_send{};
  Clock::time_point last_sent{};
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    int master = master_;
    lock.unlock();
    if (master >= 0) {
      struct pollfd p {
        master, POLLIN, 0
      };
      if (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
        char buf[1024];
        ssize_t n = ::read(master, buf, sizeof buf);
        lock.lock();
        if (n > 0) output_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
        lock.unlock();
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    lock.lock();
    if (master_ < 0) continue;
    if (!raw) {
      struct termios t {};
      if (::tcgetattr(slave_, &t) == 0 && !(t.c_lflag & ICANON)) {
        raw = true;
        raw_since = Clock::now();
        next_send = raw_since + kSettle;
      }
      continue;
    }
    // Bytes sent before the program's flush would be lost to it.
    if (Clock::now() < next_send || !reading_) continue;
    if (!pending_.empty()) {
      std::string chunk = std::move(pending_.front());
      pending_.pop_front();
      ssize_t n = ::write(master_, chunk.data(), chunk.size());
      if (n > 0) sent_ += static_cast<uint64_t>(n);
      last_sent = Clock::now();
      next_send = last_sent + kPace;
      changed_.notify_all();
    } else if (hang_up_ && (delivered_ >= sent_ || Clock::now() - last_sent > kReadLimit)) {
      ::close(master_);
      master_ = -1;
      changed_.notify_all();
    }
  }
}

void Uart::send(std::vector<std::string> chunks) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : chunks) pending_.push_back(std::move(c));
}

void Uart::hang_up_after_sending() {
  std::lock_guard<std::mutex> lock(mutex_);
  hang_up_ = true;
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
