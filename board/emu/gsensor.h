// /dev/sensor of the emulated board: the acceleration sensor.
//
// It answers the driver's requests of board/gsensor.h. From the first open
// on, the sensor takes one sample every sampling period (50 ms until the
// timer request sets another), paced by the wall clock and stamped with the
// CLOCK_REALTIME time it was due: steady noise around 1 g on Z (the board
// lying flat), plus an impact when one is set. The driver keeps at most
// kQueueLimit samples that no read took (the oldest are lost); a read hands
// out the oldest ones, at most as many 28-byte records as the buffer holds,
// and returns their number (0 when none is waiting).
//
// A sample whose deviation from the resting vector exceeds the threshold on
// any axis raises the event that poll reports as POLLIN; the next read
// clears it. A threshold of 0 (the power-on value) raises no event. The
// sensor samples on its own clock, as the chip does: a program waiting in
// poll is woken by the sample that raises the event, without asking.
//
// Board setting: ZEL_GSENSOR_IMPACT_MS, read when the device is made: an
// impact that many milliseconds after the first open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/emu/device.h"
#include "board/gsensor.h"

namespace board::emu {

class GSensor : public Device {
 public:
  static constexpr size_t kQueueLimit = 256;
  // The impact: kImpactSamples samples of kImpactG on X (and half that on Y).
  static constexpr int kImpactSamples = 3;
  static constexpr double kImpactG = 2.5;
  // Noise amplitude on each axis, in G.
  static constexpr double kNoiseG = 0.02;

  explicit GSensor(const std::string& path);
  ~GSensor() override;
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;

  // ---- Board settings and test hooks ----
  // A board without the sensor: opens fail with ENODEV.
  void set_present(bool present);
  // The kind the driver reports (kGSensorKindMma8452 unless set).
  void set_kind(int32_t kind);
  // An impact in the sample due at that time after the first open (or now,
  // when the device is open already and the time has passed).
  void set_impact(std::chrono::milliseconds after_open);
  // A faulty driver: every read reports this count (the records that fit
  // are still delivered); a negative count reports the truth again.
  void set_reported_count(int count);
  // G per count of a kind, as the sensor resolves it.
  static double scale_of(int32_t kind);

  // ---- What the driver saw and gave ----
  int32_t threshold_counts();
  int32_t period_ms();
  std::vector<int32_t> calibration();
  // Every record a read has handed out, in order.
  std::vector<GSensorRawSample> delivered();
  // Number of events raised (samples above the threshold that raised one).
  int events_raised();
  bool is_open();

  // ---- Between the device and its open files ----
  int ioctl(unsigned long request, void* arg);
  ssize_t read(void* buf, size_t len);
  short poll_events();
  void release(File* file);

 private:
  // The board's clocks (the test clock when one runs): the sensor samples
  // in the time the programs see.
  struct Clock {
    using time_point = std::chrono::steady_clock::time_point;
    static time_point now();
  };
  static std::chrono::system_clock::time_point wall_now();
  void advance_locked(Clock::time_point now);
  GSensorRawSample take_sample_locked();
  double noise_locked();
  // The sensor's clock: takes each sample when it is due and wakes the open
  // files' pollers when the event state changes.
  void run_clock();
  void wake_files();

  std::mutex mutex_;
  bool present_ = true;
  int32_t kind_ = kGSensorKindMma8452;
  int32_t threshold_ = 0;
  int reported_count_ = -1;
  int32_t period_ms_ = 50;
  int32_t offsets_[3] = {0, 0, 0};
  std::optional<std::chrono::milliseconds> impact_at_;
  int impact_left_ = 0;

  int opens_ = 0;
  bool started_ = false;
  Clock::time_point start_{};
  std::chrono::system_clock::time_point start_wall_{};
  Clock::time_point last_due_{};  // time of the last sample taken
  std::chrono::system_clock::time_point last_wall_{};
  int64_t taken_ = 0;
  uint32_t seed_ = 0x2545F491u;
  std::deque<GSensorRawSample> pending_;
  bool event_ = false;
  int events_ = 0;
  std::vector<GSensorRawSample> delivered_;

  std::condition_variable clock_cv_;
  bool stopping_ = false;
  std::thread clock_;
  // Open files, for their pollers; guarded by files_mutex_, which is taken
  // before mutex_ where both are held.
  std::mutex files_mutex_;
  std::vector<File*> files_;
};

}  // namespace board::emu
