/*
 * Plays a transport stream capture device: a test feeds bytes into a queue, and a program that has
 * started DMA by ioctl reads them out. Open files share the queue and the started flag of their
 * Tsif, guarded by its mutex. Feeding, reading, breaking the stream and a successful start each
 * end in wake(), which notifies the attached files once the lock is released.
 */
#include <algorithm>
#include <cstring>

#include "board/emu/peripherals.h"

namespace board::emu {

namespace {

class TsifFile : public File {
 public:
  explicit TsifFile(std::shared_ptr<Tsif> dev) : dev_(std::move(dev)) { dev_->attach(this); }
  ~TsifFile() override { dev_->detach(this); }
  int ioctl(unsigned long request, void* arg) override { return dev_->ioctl(request, arg); }
  ssize_t read(void* buf, size_t len) override { return dev_->read(buf, len); }
  short poll_events() override { return dev_->poll_events(); }

 private:
  std::shared_ptr<Tsif> dev_;
};

}  // namespace

std::unique_ptr<File> Tsif::open(const std::string&, int, mode_t) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!present_locked()) return nullptr;
    // A new open stops a capture already running; the program must start DMA again.
    started_ = false;
  }
  return std::make_unique<TsifFile>(std::static_pointer_cast<Tsif>(shared_from_this()));  // attaches itself
}

void Tsif::attach(File* f) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_.push_back(f);
}

void Tsif::detach(File* f) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(files_, f);
  // The last close stops the capture, but queued bytes stay for the next open.
  if (files_.empty()) started_ = false;
}

int Tsif::ioctl(unsigned long request, void* arg) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fault_locked(request) != 0) return -1;
    if (request != board::bench::kTsifDmaStart) return fail(ENOTTY);
    if (!arg) return fail(EFAULT);
    // Stored before the check below, so dma_record() shows a refused record too.
    memcpy(&dma_, arg, sizeof dma_);
    if (dma_.packets_per_interrupt == 0 || dma_.interrupts_per_buffer == 0) return fail(EINVAL);
    started_ = true;
  }
  wake();
  return 0;
}

ssize_t Tsif::read(void* buf, size_t len) {
  ssize_t n = read_some(buf, len);
  wake();
  return n;
}

ssize_t Tsif::read_some(void* buf, size_t len) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) return fail(EIO);
  // Bytes queued before break_stream() are still delivered; the error shows once the queue is
  // empty.
  if (queue_.empty()) return broken_ ? fail(EIO) : fail(EAGAIN);
  // The caller's length is rounded down to whole packets, so room for two and a half yields at
  // most two. The queue's size is not rounded: a shorter piece from feed() goes out as it is.
  size_t n = std::min(queue_.size(), len / board::bench::kTsPacketBytes * board::bench::kTsPacketBytes);
  if (n == 0) return fail(EINVAL);  // smaller than one packet
  auto* out = static_cast<uint8_t*>(buf);
  std::copy_n(queue_.begin(), n, out);
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<ssize_t>(n);
}

short Tsif::poll_events() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) return 0;
  if (!queue_.empty()) return POLLIN;
  return broken_ ? POLLERR : 0;
}

// Pollers are woken outside the lock: a wake asks the files' poll_events().
void Tsif::wake() {
  std::vector<File*> files;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    files = files_;
  }
  for (File* f : files) f->notify();
}

void Tsif::feed_packets(int n) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (int i = 0; i < n; ++i) {
    uint8_t p[board::bench::kTsPacketBytes];
    memset(p, 0xFF, sizeof p);
    p[0] = 0x47;
    p[1] = 0x1F;
    p[2] = 0xFF;
    // The bytes above give PID 0x1FFF, the null packet. The low four bits here count packets and
    // wrap from 15 to 0.
    p[3] = static_cast<uint8_t>(0x10 | (continuity_++ & 0x0F));  // payload only
    queue_.insert(queue_.end(), p, p + sizeof p);
  }
  lock.unlock();
  wake();
}

void Tsif::feed(const std::vector<uint8_t>& bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.insert(queue_.end(), bytes.begin(), bytes.end());
  }
  wake();
}

void Tsif::break_stream() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    broken_ = true;
  }
  wake();
}

bool Tsif::dma_started() {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

board::bench::TsifDmaRecord Tsif::dma_record() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dma_;
}

ZEL_BOARD_DEVICE(Tsif, board::bench::kTsifDevice);

}  // namespace board::emu
