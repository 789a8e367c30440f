// The bench peripherals of the emulated board (board/bench.h): thermistor
// ADC, analog switch, FM transmitter, smartcard slot and transport-stream
// interface. Each answers its driver's requests, keeps what was asked of it
// for tests, and can be absent or fail a request (BenchDevice).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "board/bench.h"
#include "board/emu/bench_device.h"

namespace board::emu {

// /dev/zel_thermistor: a 12-bit ADC over a 100 kOhm NTC below a 100 kOhm
// pull-up from 1.8 V; 1117 (0.9 V, 25 degrees C) at power-on.
class Thermistor : public BenchDevice {
 public:
  explicit Thermistor(const std::string&) {}
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;
  int ioctl(unsigned long request, void* arg);
  // ---- Test hooks ----
  void set_adc(uint32_t value);
  int reads();

 private:
  uint32_t adc_ = 1117;
  int reads_ = 0;
};

// /dev/analog-switch: which of the main or AUX audio and CVBS paths is on.
class AnalogSwitch : public BenchDevice {
 public:
  enum class Path { none, main, aux };
  explicit AnalogSwitch(const std::string&) {}
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;
  int ioctl(unsigned long request, void* arg);
  // ---- Test hooks ----
  Path audio();
  Path cvbs();

 private:
  Path audio_ = Path::none;
  Path cvbs_ = Path::none;
};

// /dev/fmt: the FM transmitter's carrier and its 8-bit register file. The
// chip keeps them from one program to the next (they live in the state file
// .board/fmt.regs). A register dump is printed by the driver as the kernel
// prints: on the console (standard error) and in .board/kernel.log, the
// carrier and all 256 registers in rows of 16 (kept here as its text too).
class FmTransmitter : public BenchDevice {
 public:
  explicit FmTransmitter(const std::string&);
  ~FmTransmitter() override;
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;
  int ioctl(unsigned long request, void* arg);
  // ---- Test hooks ----
  uint32_t frequency_khz();
  uint8_t reg(uint8_t address);
  std::vector<std::string> dumps();

 private:
  struct State {
    uint32_t made;  // kMade once the state file holds the chip's power-on state
    uint32_t frequency_khz;
    uint8_t regs[256];
  };
  static constexpr uint32_t kMade = 0x464d5431u;
  // Maps the state file when it is not mapped yet (the chip's power-on state
  // in a new one); false when it cannot be made.
  bool attach_locked();
  State* state_;
  State own_{};
  bool shared_ = false;
  std::vector<std::string> dumps_;
};

// /dev/smartcard: the slot's card detect and the card's answer to reset.
class Smartcard : public BenchDevice {
 public:
  explicit Smartcard(const std::string&) {}
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;
  int ioctl(unsigned long request, void* arg);
  // ---- Test hooks ----
  // A card answering with atr (at most 256 bytes; empty: a card that stays silent).
  void insert(std::vector<uint8_t> atr);
  void remove();
  int resets();

 private:
  bool card_ = false;
  std::vector<uint8_t> atr_;
  int resets_ = 0;
};

// /dev/zel-tsif: the transport-stream input. After the DMA start request the
// interface is readable while packets wait; a read hands out whole 188-byte
// packets. A broken stream reports POLLERR once what was received is read.
class Tsif : public BenchDevice {
 public:
  explicit Tsif(const std::string&) {}
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;
  int ioctl(unsigned long request, void* arg);
  ssize_t read(void* buf, size_t len);
  short poll_events();
  void attach(File* f);
  void detach(File* f);
  // ---- Test hooks ----
  // Queues n null packets (PID 0x1FFF, counting continuity counter).
  void feed_packets(int n);
  void feed(const std::vector<uint8_t>& bytes);
  // The input fails (POLLERR) once the queued bytes are read.
  void break_stream();
  bool dma_started();
  board::bench::TsifDmaRecord dma_record();

 private:
  ssize_t read_some(void* buf, size_t len);
  void wake();
  bool started_ = false;
  bool broken_ = false;
  board::bench::TsifDmaRecord dma_{};
  std::deque<uint8_t> queue_;
  uint8_t continuity_ = 0;
  std::vector<File*> files_;
};

}  // namespace board::emu
