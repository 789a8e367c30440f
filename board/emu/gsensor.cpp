/*
 * Emulates an acceleration sensor that samples on its own thread. The first successful open fixes
 * the start time and starts run_clock, which has advance_locked take each sample as it falls due
 * and queue it in pending_, where read collects it. Reads, polls and the timer request also call
 * advance_locked, so they see samples that are due even when the thread has not run yet. A sample
 * above the threshold sets event_, which poll_events reports and the next read clears. mutex_
 * guards the sensor's state, files_mutex_ the list of open files that are woken when event_
 * changes.
 */
#include "board/emu/gsensor.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>

#include "board/board.h"

namespace board::emu {

namespace {

// Records read past this limit are still handed out; they are just not kept in delivered_.
constexpr size_t kDeliveredLimit = 100000;  // enough for any test run

class GSensorFile : public File {
 public:
  explicit GSensorFile(std::shared_ptr<GSensor> dev) : dev_(std::move(dev)) {}
  // Takes the file off the device's list before it is gone, so that wake_files cannot notify a
  // destroyed object.
  ~GSensorFile() override { dev_->release(this); }
  int ioctl(unsigned long request, void* arg) override {
    int r = dev_->ioctl(request, arg);
    notify();  // a sample read now may raise the event
    return r;
  }
  ssize_t read(void* buf, size_t len) override {
    ssize_t n = dev_->read(buf, len);
    notify();  // the read took the event: pollers wait again
    return n;
  }
  ssize_t write(const void*, size_t) override {
    errno = EINVAL;
    return -1;
  }
  short poll_events() override { return dev_->poll_events(); }

 private:
  std::shared_ptr<GSensor> dev_;
};

}  // namespace

GSensor::GSensor(const std::string&) {
  if (const char* env = getenv("ZEL_GSENSOR_IMPACT_MS"); env && *env) {
    char* end = nullptr;
    long ms = strtol(env, &end, 10);
    // Only a whole decimal number of 0 or more counts: "1500" sets 1500 ms, while "1500ms", "-1"
    // or text without digits leaves no impact set.
    if (end != env && *end == '\0' && ms >= 0) impact_at_ = std::chrono::milliseconds(ms);
  }
}

double GSensor::scale_of(int32_t kind) {
  switch (kind) {
    case kGSensorKindBma150: return 0.0039;
    case kGSensorKindMma7660: return 0.047;
    case kGSensorKindMma8452: return 0.000976;
    case kGSensorKindDmard07: return 0.015625;
    case kGSensorKindUnnamed: return 0.0078;
    // An unknown kind still gets a scale above zero, because take_sample_locked divides by it.
    default: return 0.047;
  }
}

std::unique_ptr<File> GSensor::open(const std::string&, int, mode_t) {
  {
    // This lock ends with the block, before files_mutex_ is taken below: taking files_mutex_ while
    // holding mutex_ would reverse the lock order.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!present_) {
      errno = ENODEV;
      return nullptr;
    }
    // Later opens, even after every file was closed, keep the first start time, so sampling and
    // the impact delay run on.
    if (!started_) {
      started_ = true;
      start_ = Clock::now();
      start_wall_ = wall_now();
      last_due_ = start_;
      last_wall_ = start_wall_;
    }
    ++opens_;
    // The thread stays joinable until the destructor joins it, so a second open does not start
    // another. It waits for mutex_ until this block ends.
    if (!clock_.joinable()) clock_ = std::thread(&GSensor::run_clock, this);
  }
  // The file shares ownership of the device, so the device cannot be destroyed while one of its
  // files is open.
  auto file = std::make_unique<GSensorFile>(std::static_pointer_cast<GSensor>(shared_from_this()));
  std::lock_guard<std::mutex> files(files_mutex_);
  files_.push_back(file.get());
  return file;
}

GSensor::~GSensor() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so run_clock cannot miss it between testing stopping_ and starting to
    // wait.
    stopping_ = true;
  }
  clock_cv_.notify_all();
  // Joined without the mutex, which the thread needs in order to leave its wait.
  if (clock_.joinable()) clock_.join();
}

void GSensor::release(File* file) {
  {
    std::lock_guard<std::mutex> files(files_mutex_);
    std::erase(files_, file);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (opens_ > 0) --opens_;
}

void GSensor::wake_files() {
  // Held through the whole loop: release waits here, so each file outlives its notify call.
  std::lock_guard<std::mutex> files(files_mutex_);
  for (File* f : files_) f->notify();
}

GSensor::Clock::time_point GSensor::Clock::now() {
  const struct timespec ts = board_clock_now(CLOCK_MONOTONIC);
  // The type is steady_clock's but the value comes from the board's clock, so compare it only with
  // times taken by this function.
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::chrono::system_clock::time_point GSensor::wall_now() {
  const struct timespec ts = board_clock_now(CLOCK_REALTIME);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

void GSensor::run_clock() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool woken = false;  // the event state the pollers were last woken for
  while (!stopping_) {
    const auto due = last_due_ + std::chrono::milliseconds(std::max<int32_t>(period_ms_, 1));
    if (Clock::now() < due) {
      // A new period or the end wakes the wait early; it then looks again.
      const int64_t left =
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(due - Clock::now()).count());
      // The wait takes an absolute CLOCK_REALTIME time, so the time left is added to now with a
      // carry: 1250000 us left at tv_nsec 900000000 gives ns 1150000000, which adds 2 to tv_sec
      // and leaves tv_nsec 150000000.
      struct timespec deadline = board_clock_now(CLOCK_REALTIME);
      const int64_t ns = deadline.tv_nsec + (left % 1000000) * 1000;
      deadline.tv_sec += static_cast<time_t>(left / 1000000 + ns / 1000000000);
      deadline.tv_nsec = static_cast<long>(ns % 1000000000);
      board_cond_timedwait(clock_cv_.native_handle(), lock.mutex()->native_handle(), &deadline);
      continue;
    }
    advance_locked(Clock::now());
    // Compared with what the pollers were last told, not with the state before advance_locked, so
    // an event that a poll or request raised in between is passed on too.
    if (event_ != woken) {
      woken = event_;
      // wake_files takes files_mutex_, which must not be taken while mutex_ is held.
      lock.unlock();
      wake_files();
      lock.lock();
    }
  }
}

// ---- Settings and hooks -----------------------------------------------------------

void GSensor::set_present(bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  present_ = present;
}

void GSensor::set_kind(int32_t kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  kind_ = kind;
}

void GSensor::set_impact(std::chrono::milliseconds after_open) {
  std::lock_guard<std::mutex> lock(mutex_);
  impact_at_ = after_open;
}

int32_t GSensor::threshold_counts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threshold_;
}

int32_t GSensor::period_ms() {
  std::lock_guard<std::mutex> lock(mutex_);
  return period_ms_;
}

std::vector<int32_t> GSensor::calibration() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {offsets_[0], offsets_[1], offsets_[2]};
}

std::vector<GSensorRawSample> GSensor::delivered() {
  std::lock_guard<std::mutex> lock(mutex_);
  return delivered_;
}

int GSensor::events_raised() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

bool GSensor::is_open() {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_ > 0;
}

// ---- The sensor ---------------------------------------------------------------------

// A small deterministic generator, so that runs repeat: -1 .. 1.
double GSensor::noise_locked() {
  // The state must never be 0, since these shifts would then give 0 for ever; from a non-zero seed
  // they cannot reach it.
  seed_ ^= seed_ << 13;
  seed_ ^= seed_ >> 17;
  seed_ ^= seed_ << 5;
  // The remainder runs from 0 to 20000, so 15000 becomes 0.5.
  return (static_cast<double>(seed_ % 20001u) - 10000.0) / 10000.0;
}

GSensorRawSample GSensor::take_sample_locked() {
  const double scale = scale_of(kind_);
  // A braced list is evaluated left to right, so X, Y and Z draw their noise in a fixed order and
  // runs repeat.
  double g[3] = {kNoiseG * noise_locked(), kNoiseG * noise_locked(), 1.0 + kNoiseG * noise_locked()};
  // last_due_ is already this sample's due time. With an impact at 120 ms and a 50 ms period, the
  // sample due at 150 ms starts it and is itself the first of the kImpactSamples.
  if (impact_at_ && last_due_ - start_ >= *impact_at_) {
    impact_at_.reset();
    impact_left_ = kImpactSamples;
  }
  if (impact_left_ > 0) {
    --impact_left_;
    g[0] += kImpactG;
    g[1] += kImpactG / 2;
  }
  const double rest[3] = {0.0, 0.0, 1.0};
  GSensorRawSample s{};
  int32_t* axis[3] = {&s.x, &s.y, &s.z};
  bool above = false;
  // At 0.000976 G per count and without noise, 1 G on Z reads 1025 and an impact of 2.5 G on X
  // reads 2561. The threshold is compared with the deviation before the calibration offsets are
  // added. Noise alone reaches about 20.5 counts at this scale, so a threshold of 21 ignores it.
  for (int i = 0; i < 3; ++i) {
    *axis[i] = static_cast<int32_t>(std::lround(g[i] / scale)) + offsets_[i];
    double deviation = std::fabs(g[i] - rest[i]) / scale;
    if (threshold_ > 0 && deviation > threshold_) above = true;
  }
  s.spare[0] = static_cast<uint32_t>(taken_);  // the driver's sample sequence
  s.spare[1] = static_cast<uint32_t>(kind_);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(last_wall_.time_since_epoch()).count();
  s.tv_sec = static_cast<int32_t>(us / 1000000);
  s.tv_usec = static_cast<int32_t>(us % 1000000);
  // Further samples above the threshold before the next read belong to the same event and are not
  // counted again.
  if (above && !event_) {
    event_ = true;
    ++events_;
  }
  return s;
}

void GSensor::advance_locked(Clock::time_point now) {
  // Before the first open last_due_ is still the clock's epoch, and the loop would take a sample
  // for every period since then.
  if (!started_) return;
  const auto period = std::chrono::milliseconds(std::max<int32_t>(period_ms_, 1));
  // Catches up on all periods passed: with 50 ms and 170 ms gone by, it takes the samples of 50,
  // 100 and 150 ms and leaves the other 20 ms for the next call.
  while (last_due_ + period <= now) {
    last_due_ += period;
    last_wall_ += period;
    pending_.push_back(take_sample_locked());
    ++taken_;
    // taken_ counts dropped samples too, so a reader sees a loss as a gap in spare[0].
    if (pending_.size() > kQueueLimit) pending_.pop_front();
  }
}

int GSensor::ioctl(unsigned long request, void* arg) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested before the request is looked at, so an unknown request with a null argument gives
  // EFAULT, not ENOTTY.
  if (arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  auto* word = static_cast<int32_t*>(arg);
  switch (request) {
    case kGSensorIoctlGetType: *word = kind_; return 0;
    case kGSensorIoctlSetThreshold:
      if (*word < 0) {
        errno = EINVAL;
        return -1;
      }
      threshold_ = *word;
      return 0;
    case kGSensorIoctlSetTimer:
      if (*word <= 0) {
        errno = EINVAL;
        return -1;
      }
      advance_locked(Clock::now());  // samples due so far keep the old period
      period_ms_ = *word;
      // Makes run_clock work out its due time afresh; otherwise a shorter period would wait for
      // the old deadline.
      clock_cv_.notify_all();
      return 0;
    case kGSensorIoctlCalibrate: memcpy(offsets_, arg, sizeof offsets_); return 0;
    // This draws noise, can use up an impact sample and can raise the event, but leaves taken_ and
    // pending_ alone.
    case kGSensorIoctlReadData: {
      // The axes as they stand, outside the sample queue.
      GSensorRawSample now = take_sample_locked();
      int32_t xyz[3] = {now.x, now.y, now.z};
      memcpy(arg, xyz, sizeof xyz);
      return 0;
    }
    default: errno = ENOTTY; return -1;
  }
}

void GSensor::set_reported_count(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  reported_count_ = count;
}

ssize_t GSensor::read(void* buf, size_t len) {
  if (buf == nullptr || len < sizeof(GSensorRawSample)) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A read takes the event that a poll reported; samples that come due in
  // this read raise theirs for the next poll.
  event_ = false;
  advance_locked(Clock::now());
  // Only whole records are handed out: a 100-byte buffer takes three of 28 bytes and its last 16
  // bytes stay untouched.
  size_t n = std::min(len / sizeof(GSensorRawSample), pending_.size());
  auto* out = static_cast<GSensorRawSample*>(buf);
  for (size_t i = 0; i < n; ++i) {
    out[i] = pending_.front();
    pending_.pop_front();
    if (delivered_.size() < kDeliveredLimit) delivered_.push_back(out[i]);
  }
  return static_cast<ssize_t>(reported_count_ >= 0 ? static_cast<size_t>(reported_count_) : n);
}

short GSensor::poll_events() {
  std::lock_guard<std::mutex> lock(mutex_);
  advance_locked(Clock::now());
  return event_ ? POLLIN : 0;
}

ZEL_BOARD_DEVICE(GSensor, "/dev/sensor");

}  // namespace board::emu
