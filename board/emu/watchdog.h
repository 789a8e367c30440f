// /dev/watchdog of the emulated board: the kernel's watchdog interface
// (linux/watchdog.h). Opening starts it; a keep-alive request or any write
// feeds it; a close after the magic 'V' stops it, any other close leaves it
// running. When the time-out passes unfed the board resets: the emulation
// ends the process with kResetExitStatus (the host never reboots), so a test
// runs the watched program in a child process and sees the reset as its exit
// status. Time-outs of 1 to 60 s; 15 s at power-on.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "board/emu/bench_device.h"

namespace board::emu {

class Watchdog : public BenchDevice {
 public:
  static constexpr int kResetExitStatus = 113;

  explicit Watchdog(const std::string&) {}
  ~Watchdog() override;
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;
  int ioctl(unsigned long request, void* arg);
  void feed(bool magic);
  void release();

  // ---- Test hooks ----
  // The length of one watchdog second (tests shorten it).
  void set_second(std::chrono::milliseconds second);
  // A watchdog whose counter never reaches zero (a broken unit).
  void set_broken(bool broken);
  // What a reset does (ends the process unless a test says otherwise).
  void set_reset_action(std::function<void()> action);
  int feeds();
  int timeout_seconds();

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  std::chrono::milliseconds timeout_locked() const { return second_ * timeout_; }

  std::chrono::milliseconds second_{1000};
  int timeout_ = 15;
  bool running_ = false;
  bool magic_ = false;
  bool broken_ = false;
  bool stop_ = false;
  int feeds_ = 0;
  Clock::time_point fed_at_{};
  std::function<void()> reset_action_;
  std::thread thread_;
};

}  // namespace board::emu
