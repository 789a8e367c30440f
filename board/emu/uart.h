// /dev/ttyZEL0 of the emulated board: the bench UART on a real
// pseudo-terminal (the line settings are the kernel's termios). A test plays
// the far end: it queues bytes that the far end sends once the port has been
// switched to raw mode and its program reads it (a program flushes its
// pending input before its first read), and reads back what the port wrote.
// The far end can hang up after its last bytes, once the port has read them:
// a hang-up throws away what the line still holds, as a real one does.
// Its settle time, pace and read limit run on the board's clock (the test
// clock when one runs), so a test may drive them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <string>
#include <thread>

#include "board/emu/bench_device.h"

namespace board::emu {

class Uart : public BenchDevice {
 public:
  static constexpr const char* kPath = "/dev/ttyZEL0";
  // How long after the port goes raw the far end starts, and its pace.
  static constexpr std::chrono::milliseconds kSettle{100};
  static constexpr std::chrono::milliseconds kPace{20};
  // How long the far end waits for the port to read its last bytes before
  // it hangs up all the same.
  static constexpr std::chrono::milliseconds kReadLimit{10000};

  explicit Uart(const std::string&) {}
  ~Uart() override;
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;
  void release();
  // The port's program is reading (entering) or has read n bytes.
  void reading();
  void delivered(size_t n);

  // ---- Test hooks ----
  // Chunks the far end sends, one write each, in order.
  void send(std::vector<std::string> chunks);
  // The far end hangs up once its chunks are sent.
  void hang_up_after_sending();
  // Everything the port wrote so far.
  std::string output();
  // Waits until the far end has sent everything (false after the time).
  bool wait_sent(std::chrono::milliseconds limit);

 private:
  void run();
  // Wakes the far end for a change of state (under mutex_).
  void wake_locked();
  std::condition_variable changed_;
  std::deque<std::string> pending_;
  bool hang_up_ = false;
  bool reading_ = false;    // the program has begun to read the port
  uint64_t sent_ = 0;       // bytes the far end wrote into the line
  uint64_t delivered_ = 0;  // bytes the port's program read from it
  std::string output_;
  bool open_ = false;
  bool stop_ = false;
  int master_ = -1;
  int slave_ = -1;
  int wake_ = -1;  // an eventfd the far end polls beside the line
  std::thread thread_;
};

}  // namespace board::emu
