// The emulation's writer: the files the emulated devices keep for whoever
// judges them from outside (a display's dump, the speaker's WAV file and
// their times) are written on a thread of their own. On the board these
// files do not exist, so writing them must never make the program that
// showed a picture or played a period late: the caller stamps the time,
// hands the bytes over and goes on; a slow disk makes the file late, not the
// program.
//
// Jobs run one at a time, in the order they were posted. The queue holds at
// most a bound of bytes and drops nothing: a caller that finds it full
// waits for room, and is told how long it waited, so that the wait can be
// reported where the judge reads.
//
// Header-only: the ALSA plugin (a module without the board layer) uses it too.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace board::emu {

class QueuedWriter {
 public:
  explicit QueuedWriter(size_t max_bytes) : max_bytes_(max_bytes) {}
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;
  // Whatever is queued is written first.
  ~QueuedWriter() {
    if (forked()) {
      (void)thread_.release();  // the parent's thread, not in this process
      return;
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    if (thread_) thread_->join();
  }

  // Queues a job that holds `bytes` bytes until it has run. A job larger
  // than the whole bound is taken once the queue is empty. Returns the time
  // (µs, monotonic) the caller waited for room: 0 when there was room.
  int64_t post(size_t bytes, std::function<void()> job) {
    // A child of fork has no writer thread: it writes in its own time.
    if (forked()) {
      job();
      return 0;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_) {
      owner_ = getpid();
      thread_ = std::make_unique<std::thread>([this] { run(); });
    }
    int64_t waited = 0;
    if (queued_bytes_ > 0 && queued_bytes_ + bytes > max_bytes_) {
      const int64_t from = now_us();
      room_.wait(lock, [&] { return queued_bytes_ == 0 || queued_bytes_ + bytes <= max_bytes_; });
      waited = now_us() - from;
      if (waited == 0) waited = 1;  // it did wait
    }
    queued_bytes_ += bytes;
    jobs_.emplace_back(bytes, std::move(job));
    lock.unlock();
    work_.notify_one();
    return waited;
  }

  // Returns once every job posted before the call has run.
  void drain() {
    if (forked()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t target = posted_ + jobs_.size();
    idle_.wait(lock, [&] { return done_ >= target; });
  }

  static int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }

 private:
  bool forked() const {
    const pid_t owner = owner_.load();
    return owner != 0 && owner != getpid();
  }
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopped, and all written
      auto [bytes, job] = std::move(jobs_.front());
      jobs_.pop_front();
      ++posted_;
      lock.unlock();
      job();
      job = nullptr;  // what it held goes before the room is given back
      lock.lock();
      queued_bytes_ -= bytes;
      ++done_;
      room_.notify_all();
      idle_.notify_all();
    }
  }

  const size_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable work_, room_, idle_;
  std::deque<std::pair<size_t, std::function<void()>>> jobs_;
  size_t queued_bytes_ = 0;
  uint64_t posted_ = 0;  // jobs taken off the queue
  uint64_t done_ = 0;    // jobs that have run
  bool stop_ = false;
  std::atomic<pid_t> owner_{0};  // the process whose thread writes
  std::unique_ptr<std::thread> thread_;
};

// The times files' report of the caller's waits: the lines "<number> <µs>"
// stay as they are, and once a caller has had to wait, the file ends in
// lines beginning with "#" that tell the waits (a reader of the number
// lines stops at the first of them). The report is rewritten behind the
// last number line as the file grows, so it is in the file at every moment,
// not only once the file is closed.
class WaitReport {
 public:
  // A wait of us µs before the item numbered `item` (a frame) was queued.
  void add(uint64_t item, int64_t us) {
    ++count_;
    total_us_ += us;
    if (us > longest_us_) {
      longest_us_ = us;
      longest_item_ = item;
    }
    last_.emplace_back(item, us);
    if (last_.size() > kLastKept) last_.pop_front();
  }
  bool empty() const { return count_ == 0; }
  // The report's lines; "" when the caller never waited.
  std::string text(const char* what) const {
    if (count_ == 0) return "";
    char line[256];
    snprintf(line, sizeof line,
             "# %s: the caller waited for the writer %llu times, %lld us in all, the longest %lld us before %llu\n",
             what, static_cast<unsigned long long>(count_), static_cast<long long>(total_us_),
             static_cast<long long>(longest_us_), static_cast<unsigned long long>(longest_item_));
    std::string out = line;
    for (const auto& [item, us] : last_) {
      snprintf(line, sizeof line, "# waited %lld us before %llu\n", static_cast<long long>(us),
               static_cast<unsigned long long>(item));
      out += line;
    }
    return out;
  }

 private:
  static constexpr size_t kLastKept = 32;
  uint64_t count_ = 0;
  int64_t total_us_ = 0;
  int64_t longest_us_ = 0;
  uint64_t longest_item_ = 0;
  std::deque<std::pair<uint64_t, int64_t>> last_;
};

// A times file as the writer's jobs write it: number lines appended, the
// report of the waits kept behind them.
class TimesFile {
 public:
  // end: where the number lines end in the file, tail: the bytes behind
  // them (a file grown further goes on behind its own last number line).
  explicit TimesFile(int fd, off_t end = 0, size_t tail = 0) : fd_(fd), end_(end), report_bytes_(tail) {}
  TimesFile(const TimesFile&) = delete;
  TimesFile& operator=(const TimesFile&) = delete;
  ~TimesFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Appends number lines; report is the report of the waits so far ("" for
  // none). False when the file could not be written.
  bool append(const std::string& lines, const std::string& report) {
    if (fd_ < 0) return false;
    const std::string all = lines + report;
    if (!write_all(all, end_)) return false;
    end_ += static_cast<off_t>(lines.size());
    // A shorter report than the one before leaves no tail of it behind.
    if (report.size() < report_bytes_ && ::ftruncate(fd_, end_ + static_cast<off_t>(report.size())) != 0) return false;
    report_bytes_ = report.size();
    return true;
  }

 private:
  bool write_all(const std::string& s, off_t at) {
    size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::pwrite(fd_, s.data() + done, s.size() - done, at + static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  int fd_;
  off_t end_;            // behind the last number line
  size_t report_bytes_;  // the report behind it
};

}  // namespace board::emu
