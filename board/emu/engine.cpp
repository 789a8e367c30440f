/*
 * Translates format codes and plane addresses into pictures, and runs engine jobs with a
 * completion that pollers can wait for. An ioctl clears away the file's previous job, lets the
 * device's run() do the work at once, and then picks how the completion is shown: immediately,
 * after a delay on a worker thread, as an error, or not at all. Job state belongs to each open
 * file, while the hooks, the job log and the in-flight count are shared by all files of a device
 * under its own mutex.
 */
#include "board/emu/engine.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "board/scaler.h"

namespace board::emu {

namespace bs = board::scaler;

namespace {

// Gives the memory layout for a format code, and whether its planes follow one another from a
// single address. For contiguous formats engine_picture() uses only the y address and ignores u
// and v.
bool engine_layout(int32_t code, Layout* layout, bool* contiguous) {
  *contiguous = false;
  switch (code) {
    case bs::kFormatYuv422: *layout = Layout::Yuv422p; return true;
    case bs::kFormatYuv420: *layout = Layout::Yuv420p; return true;
    case bs::kFormatDecodedYuv420: *layout = Layout::Yuv420p; return true;
    case bs::kFormatYuv422Contiguous:
      *layout = Layout::Yuv422p;
      *contiguous = true;
      return true;
    case bs::kFormatRgb565:
      *layout = Layout::Rgb565;
      *contiguous = true;
      return true;
    default: return false;
  }
}

}  // namespace

bool engine_format(int32_t code) {
  Layout l;
  bool contiguous;
  return engine_layout(code, &l, &contiguous);
}

// The upper bound also keeps width times height at 67,108,864 or less, which fits in 32 bits.
bool engine_frame_size(int32_t width, int32_t height) {
  constexpr int32_t kMaxSide = 8192;
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

bool engine_picture(int32_t code, int width, int height, int32_t y, int32_t u, int32_t v, Picture* out) {
  Layout l;
  bool contiguous;
  if (!engine_layout(code, &l, &contiguous)) return false;
  // Physical addresses are the records' 32-bit words read as unsigned.
  if (contiguous) return phys_picture_contiguous(l, width, height, static_cast<uint32_t>(y), out);
  const uint32_t addr[3] = {static_cast<uint32_t>(y), static_cast<uint32_t>(u), static_cast<uint32_t>(v)};
  return phys_picture(l, width, height, addr, 0, out);
}

namespace {

class JobFile : public File {
 public:
  explicit JobFile(std::shared_ptr<EngineDevice> dev) : dev_(std::move(dev)) {}
  // The worker uses this object's mutex, condition variable and device, so it must be joined
  // before they are destroyed. Settling afterwards takes an unfinished job off the device's count.
  ~JobFile() override {
    finish_worker();
    settle();
  }

  int ioctl(unsigned long request, void* arg) override {
    if (!arg) {
      errno = EFAULT;
      return -1;
    }
    // Joining the worker first means that a delayed completion of the old job cannot mark the new
    // one as done.
    finish_worker();
    settle();  // a stalled job is abandoned by the next one
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = State::Running;
    }
    // Running reports no events, so this quietens pollers that the previous job's completion had
    // made ready.
    notify();
    size_t len = 0;
    if (dev_->run(request, arg, &len) != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Nothing has been counted or recorded yet, so a refused job only needs its state put back.
      // Idle and Running both report no events, hence no second notify().
      state_ = State::Idle;
      return -1;
    }
    dev_->record(arg, len);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      counted_ = true;
    }
    dev_->job_started();
    int delay = 0;
    switch (dev_->take_completion(&delay)) {
      case EngineDevice::Completion::Stall: break;  // the interrupt never comes
      case EngineDevice::Completion::Fail: complete(State::Failed); break;
      case EngineDevice::Completion::Normal:
        // Without a delay the job completes inside the ioctl, so a poll right after it returns is
        // already ready.
        if (delay <= 0) {
          complete(State::Done);
        } else {
          worker_ = std::thread([this, delay] {
            std::unique_lock<std::mutex> lock(mutex_);
            // wait_for() returns false only if the delay ran out with cancel_ still unset. A
            // cancelled worker leaves counted_ alone, and settle() then ends the count.
            if (!cv_.wait_for(lock, std::chrono::milliseconds(delay), [this] { return cancel_; })) {
              state_ = State::Done;
              bool counted = std::exchange(counted_, false);
              // The lock must go before notify(), which calls poll_events(), and that takes the
              // same mutex.
              lock.unlock();
              if (counted) dev_->job_finished();
              notify();
            }
          });
        }
        break;
    }
    return 0;
  }

  short poll_events() override {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (state_) {
      case State::Done: return POLLIN | POLLRDNORM;
      case State::Failed: return POLLERR;
      default: return 0;
    }
  }

 private:
  enum class State { Idle, Running, Done, Failed };

  void complete(State s) {
    bool counted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = s;
      // Swapping the flag to false under the lock lets only one of complete(), settle() and the
      // worker report the job as finished.
      counted = std::exchange(counted_, false);
    }
    if (counted) dev_->job_finished();
    notify();
  }

  // Ends the count of a job that never completed.
  void settle() {
    bool counted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      counted = std::exchange(counted_, false);
    }
    if (counted) dev_->job_finished();
  }

  void finish_worker() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancel_ = true;
    }
    cv_.notify_all();
    worker_.join();
    // The flag is cleared after the join, ready for the next worker; a flag left set would end
    // that worker's wait at once and its job would never complete.
    cancel_ = false;
  }

  std::shared_ptr<EngineDevice> dev_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancel_ = false;
  bool counted_ = false;  // the job is counted as running on the engine
  State state_ = State::Idle;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<File> EngineDevice::open(const std::string&, int, mode_t) {
  // The file shares ownership of the device, so an open file can go on using it after the registry
  // has dropped it.
  return std::make_unique<JobFile>(std::static_pointer_cast<EngineDevice>(shared_from_this()));
}

void EngineDevice::set_completion_delay_ms(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ms_ = ms;
}

void EngineDevice::stall_next_jobs(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  stall_ = count;
}

void EngineDevice::fail_next_jobs(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_ = count;
}

std::vector<std::vector<uint8_t>> EngineDevice::jobs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.items();
}

uint64_t EngineDevice::jobs_accepted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.count();
}

int EngineDevice::jobs_done() {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

EngineDevice::Completion EngineDevice::take_completion(int* delay_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  *delay_ms = delay_ms_;
  ++done_;
  // Stalls are used up before failures: with stall_ 1 and fail_ 1, the first job hangs, the second
  // fails and the third completes normally.
  if (stall_ > 0) {
    --stall_;
    return Completion::Stall;
  }
  if (fail_ > 0) {
    --fail_;
    return Completion::Fail;
  }
  return Completion::Normal;
}

int EngineDevice::max_jobs_in_flight() {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_in_flight_;
}

void EngineDevice::job_started() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The count rises before the comparison, so a second job starting beside a running one takes
  // in_flight_ from 1 to 2 and the maximum to 2.
  max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
}

void EngineDevice::job_finished() {
  std::lock_guard<std::mutex> lock(mutex_);
  --in_flight_;
}

void EngineDevice::record(const void* rec, size_t len) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto* p = static_cast<const uint8_t*>(rec);
  jobs_.add(std::vector<uint8_t>(p, p + len));
}

}  // namespace board::emu
