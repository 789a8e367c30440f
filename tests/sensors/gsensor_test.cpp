// The G-sensor: its device layer on the emulated sensor, and the thread's
// thresholds, samples and impact requests as they reach the queues.
#include <gtest/gtest.h>

#include <chrono>

#include "board/emu/device.h"
#include "board/emu/gsensor.h"
#include "board/test_clock.h"
#include "platform/zel_error_codes.h"
#include "platform/zel_time.h"
#include "recorder/app/zel_gsensor.h"
#include "recorder/app/zel_recorder_state.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "tests/sensors/sensor_fixture.h"

namespace {

using namespace std::chrono_literals;
using board::emu::GSensor;

std::shared_ptr<GSensor> sensor() { return board::emu::device<GSensor>("/dev/sensor"); }

class GSensorDeviceTest : public zeltest::BoardRootTest {};

TEST_F(GSensorDeviceTest, TheThresholdIsSentInCountsOfTheSensorsKind) {
  struct Case {
    int32_t kind;
    double threshold;
    int32_t counts;
    int32_t stored_kind;
    double scale;
  } cases[] = {
      {kGSensorKindMma7660, 0.8, 17, 2, 0.047},     {kGSensorKindBma150, 0.8, 205, 1, 0.0039},
      {kGSensorKindMma8452, 0.8, 819, 3, 0.000976}, {kGSensorKindDmard07, 0.8, 51, 4, 0.015625},
      {kGSensorKindUnnamed, 0.8, 102, 8, 0.0078},   {5, 0.8, 17, 0, 0.047},  // unknown kind
  };
  for (const Case& c : cases) {
    board::emu::reset_devices();
    sensor()->set_kind(c.kind);
    ZEL_GSensor_Device dev;
    ASSERT_EQ(ZEL_GSensor_Init(&dev), 1);
    ASSERT_GE(ZEL_GSensor_Open("/dev/sensor", &dev), 0);
    ZEL_GSensor_Get_Type(&dev);
    EXPECT_EQ(dev.kind, c.stored_kind);
    EXPECT_DOUBLE_EQ(dev.scale, c.scale);
    EXPECT_EQ(ZEL_GSensor_Set_Threshold(&dev, c.threshold), 0);
    EXPECT_EQ(dev.threshold_counts, c.counts) << "kind " << c.kind;
    EXPECT_EQ(sensor()->threshold_counts(), c.counts);
    EXPECT_EQ(ZEL_GSensor_Set_Timer(&dev, 20), 0);
    EXPECT_EQ(sensor()->period_ms(), 20);
    EXPECT_EQ(ZEL_GSensor_Close(dev.fd), 1);
    EXPECT_EQ(ZEL_GSensor_Deinit(&dev), 1);
  }
  EXPECT_EQ(ZEL_GSensor_Init(nullptr), 0);
  EXPECT_EQ(ZEL_GSensor_Close(-1), 0);
}

// On the test clock: the sensor samples every period of the clock from its
// open, so what each read takes is known to the sample.
TEST_F(GSensorDeviceTest, ReadsConvertTheDriversRecordsAndPollSeesAnImpact) {
  namespace tc = board::test_clock;
  tc::Scope clock;
  sensor()->set_kind(kGSensorKindBma150);
  ZEL_GSensor_Device dev;
  ZEL_GSensor_Init(&dev);
  const int64_t opened = ZEL_Get_Time_Usec();
  ASSERT_GE(ZEL_GSensor_Open("/dev/sensor", &dev), 0);
  dev.poll_timeout_ms = 0;  // a look at the event, without waiting on the clock
  ZEL_GSensor_Get_Type(&dev);
  ZEL_GSensor_Set_Timer(&dev, 10);
  ZEL_GSensor_Set_Threshold(&dev, 0.8);
  tc::advance_us(120000);
  EXPECT_EQ(ZEL_GSensor_Poll_Event(&dev), 0);  // resting noise stays under the threshold
  int32_t n = ZEL_GSensor_Read(&dev);
  ASSERT_EQ(n, 12) << "one sample each 10 ms";
  std::vector<GSensorRawSample> sent = sensor()->delivered();
  ASSERT_EQ(sent.size(), static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    EXPECT_DOUBLE_EQ(dev.converted[i].x, sent[i].x * 0.0039);
    EXPECT_DOUBLE_EQ(dev.converted[i].z, sent[i].z * 0.0039);
    EXPECT_NEAR(dev.converted[i].z, 1.0, 0.03);
    EXPECT_EQ(dev.converted[i].spare[0], sent[i].spare[0]);
    EXPECT_EQ(dev.converted[i].tv_sec, sent[i].tv_sec);
    EXPECT_EQ(dev.converted[i].tv_usec, sent[i].tv_usec);
    EXPECT_EQ(int64_t{sent[i].tv_sec} * 1000000 + sent[i].tv_usec, opened + (i + 1) * 10000) << i;
  }
  // The sensor keeps its own clock: a second read takes only the samples it
  // made since the first, none twice.
  EXPECT_EQ(ZEL_GSensor_Read(&dev), 0);
  tc::advance_us(25000);
  EXPECT_EQ(ZEL_GSensor_Read(&dev), 2);
  EXPECT_EQ(sensor()->delivered().size(), 14u);

  // The impact is in the sensor's next sample, due at 150 ms; polling does
  // not take it.
  sensor()->set_impact(0ms);
  tc::advance_us(4999);
  EXPECT_EQ(ZEL_GSensor_Poll_Event(&dev), 0);
  tc::advance_us(1);
  EXPECT_EQ(ZEL_GSensor_Poll_Event(&dev), 1);
  EXPECT_EQ(ZEL_GSensor_Poll_Event(&dev), 1);
  EXPECT_EQ(ZEL_GSensor_Read(&dev), 1);
  EXPECT_GT(dev.converted[0].x, 2.0);
  EXPECT_EQ(ZEL_GSensor_Poll_Event(&dev), 0);  // the read took the event
  ZEL_GSensor_Close(dev.fd);
}

TEST_F(GSensorDeviceTest, WithoutTheSensorNothingIsReadOrPolled) {
  sensor()->set_present(false);
  ZEL_GSensor_Device dev;
  ZEL_GSensor_Init(&dev);
  EXPECT_LT(ZEL_GSensor_Open("/dev/sensor", &dev), 0);
  ZEL_GSensor_Get_Type(&dev);
  EXPECT_DOUBLE_EQ(dev.scale, 0.047);
  EXPECT_EQ(ZEL_GSensor_Poll_Event(&dev), 0);
  EXPECT_LT(ZEL_GSensor_Read(&dev), 0);
}

// ---- The thread ----

class GSensorThreadTest : public zeltest::SensorThreadTest {
 protected:
  void SetUp() override {
    SensorThreadTest::SetUp();
    ZEL_GSensor_Set_Timing({5, 600, 20});
    // The UI takes an impact's event only from a running camera with a card.
    ZEL_Camera_State_Set_Camera_State(2);
    ZEL_Camera_State_Set_SD_Status(1);
  }
  void TearDown() override {
    if (started) stop();
    board::test_clock::stop();
    ZEL_GSensor_Set_Timing({20, 3000, 50});
    SensorThreadTest::TearDown();
  }
  void start() {
    ASSERT_EQ(ZEL_Camera_GSensor_Create(&thread, nullptr), 0);
    started = true;
  }
  // The thread takes its stop at its next turn: off the test clock, what is
  // left of its waits runs in the host's time.
  void stop() {
    board::test_clock::stop();
    ZEL_GSensor_Stop_Request();
    ZEL_Camera_Ready_Wait_GSensor();
    pthread_join(thread, nullptr);
    started = false;
  }
  pthread_t thread{};
  bool started = false;
};

// The thread on the test clock, which starts before the timer thread: the
// timer thread checks every 20 ms of the clock, the G-sensor thread looks
// at the sensor every idle period (5 ms here), and every time limit and
// "nothing more by then" below is the clock's.
class GSensorClockTest : public GSensorThreadTest {
 protected:
  void SetUp() override {
    board::test_clock::start();
    GSensorThreadTest::SetUp();
    clock_waiters = kWaiters;
  }
  // The timer thread, the sensor's own clock and the G-sensor thread.
  static constexpr int kWaiters = 3;
};

TEST_F(GSensorClockTest, ThresholdsFromPointOneToFourAreSetOthersRefused) {
  ZEL_Camera_Config_Set_Gsensor_Threshold(0.8);
  sensor()->set_kind(kGSensorKindMma7660);
  start();
  ASSERT_TRUE(collect_camera([] { return sensor()->threshold_counts() == 17; }, 2s));  // the configured 0.8 G
  struct Case {
    double threshold;
    int32_t result;
    int32_t counts;
  } cases[] = {{0.1, 1, 2},
               {4.0, 1, 85},
               {0.09, int32_t(ZEL_CMD_ERROR_GSENSOR_OUTOF_BOUND), 85},
               {4.01, int32_t(ZEL_CMD_ERROR_GSENSOR_OUTOF_BOUND), 85},
               {1.0, 1, 21}};
  for (const Case& c : cases) {
    ZEL_GSensor_Threshold_Request(c.threshold);
    std::vector<int32_t> results;
    ASSERT_TRUE(collect_camera(
        [&] {
          for (int32_t r : ui_words(ZEL_MSG_GSENSOR_THRESHOLD, ZEL_MESSAGE_CLASS_DONE, 2)) results.push_back(r);
          return !results.empty();
        },
        2s));
    EXPECT_EQ(results[0], c.result) << c.threshold;
    EXPECT_EQ(sensor()->threshold_counts(), c.counts) << c.threshold;
  }
}

TEST_F(GSensorClockTest, SamplesReachTheCameraQueueAsTheSensorSentThem) {
  sensor()->set_kind(kGSensorKindMma8452);
  start();
  ASSERT_TRUE(collect_camera([&] { return samples.size() >= 15; }, 3s));
  stop();
  std::vector<GSensorRawSample> sent = sensor()->delivered();
  ASSERT_GE(sent.size(), samples.size());
  size_t j = 0;
  for (const GSensorSample& s : samples) {
    // Each forwarded sample is the first of a batch: one of those sent, in order.
    while (j < sent.size() && (sent[j].tv_sec != s.tv_sec || sent[j].tv_usec != s.tv_usec)) ++j;
    ASSERT_LT(j, sent.size()) << "a sample the sensor never sent";
    EXPECT_DOUBLE_EQ(s.x, sent[j].x * 0.000976);
    EXPECT_DOUBLE_EQ(s.y, sent[j].y * 0.000976);
    EXPECT_DOUBLE_EQ(s.z, sent[j].z * 0.000976);
    EXPECT_EQ(s.spare[0], sent[j].spare[0]);
    EXPECT_EQ(s.spare[1], sent[j].spare[1]);
    ++j;
  }
  EXPECT_TRUE(event_causes.empty());  // resting noise raises no event
}

TEST_F(GSensorClockTest, AnImpactRequestsOneEventPerRearmPeriod) {
  start();
  sensor()->set_impact(100ms);
  ASSERT_TRUE(collect_camera([&] { return !event_causes.empty(); }, 2s));
  EXPECT_EQ(event_causes[0], 1);
  EXPECT_EQ(ZEL_Camera_GSensor_Latched(), 1);
  // A second impact within the re-arm period is ignored...
  sensor()->set_impact(0ms);
  collect_camera([] { return false; }, 250ms);
  EXPECT_EQ(event_causes.size(), 1u);
  EXPECT_GE(sensor()->events_raised(), 2);
  // ...one after it raises the next request.
  ASSERT_TRUE(collect_camera([] { return ZEL_Camera_GSensor_Latched() == 0; }, 2s));
  sensor()->set_impact(0ms);
  ASSERT_TRUE(collect_camera([&] { return event_causes.size() == 2; }, 2s));
  EXPECT_EQ(event_causes[1], 1);
}

TEST_F(GSensorClockTest, ImpactsRaiseNothingWhileTheControllerDisallowsEvents) {
  struct Case {
    int32_t level, parking;
    bool raises;
  } cases[] = {{0, 0, false}, {-1, 0, false}, {0, 1, true}, {3, 0, true}};
  start();
  for (const Case& c : cases) {
    zel_status_store(&ZelCameraStatusBlock::impact_event_level, c.level);
    zel_status_store(&ZelCameraStatusBlock::parking_mode, c.parking);
    ASSERT_TRUE(collect_camera([] { return ZEL_Camera_GSensor_Latched() == 0; }, 2s));
    event_causes.clear();
    int before = sensor()->events_raised();
    sensor()->set_impact(0ms);
    ASSERT_TRUE(collect_camera([&] { return sensor()->events_raised() > before; }, 2s));
    collect_camera([&] { return !event_causes.empty(); }, 200ms);
    EXPECT_EQ(!event_causes.empty(), c.raises) << c.level << " " << c.parking;
  }
}

// Each sample period's sample reaches the camera queue stamped exactly one
// period after the one before; an impact's latch opens at the timer
// thread's first check after the re-arm period.
TEST_F(GSensorClockTest, SamplesComeEveryPeriodAndTheLatchOpensAtTheFirstCheckAfterTheRearmPeriod) {
  namespace tc = board::test_clock;
  const int64_t t0 = tc::now_us(), t0_wall = ZEL_Get_Time_Usec();
  start();
  // A second of the clock and the thread's turn after it.
  ASSERT_TRUE(tc::run_until(t0 + 1000000 + 5000, kWaiters));
  collect_camera([] { return true; }, 0ms);
  ASSERT_EQ(samples.size(), 50u) << "one sample each 20 ms";
  for (size_t k = 0; k < samples.size(); ++k) {
    const int64_t at = int64_t{samples[k].tv_sec} * 1000000 + samples[k].tv_usec;
    EXPECT_EQ(at - t0_wall, static_cast<int64_t>(k + 1) * 20000) << k;
  }
  EXPECT_TRUE(event_causes.empty());

  // The impact is seen at one of the thread's turns: there the event is
  // requested and the re-arm period begins.
  sensor()->set_impact(0ms);
  int64_t seen = -1;
  while (seen < 0 && tc::now_us() < t0 + 2000000) {
    ASSERT_TRUE(tc::run_until(tc::now_us() + 5000, kWaiters));
    collect_camera([] { return true; }, 0ms);
    if (!event_causes.empty()) seen = tc::now_us();
  }
  ASSERT_GE(seen, 0);
  EXPECT_EQ((seen - t0) % 5000, 0) << "at a turn of the thread";
  EXPECT_EQ(ZEL_Camera_GSensor_Latched(), 1);
  const int64_t opens = t0 + (seen - t0 + 600000 + 19999) / 20000 * 20000;
  ASSERT_TRUE(tc::run_until(opens - 1, kWaiters));
  EXPECT_EQ(ZEL_Camera_GSensor_Latched(), 1);
  ASSERT_TRUE(tc::run_until(opens, kWaiters));
  EXPECT_EQ(ZEL_Camera_GSensor_Latched(), 0);
  collect_camera([] { return true; }, 0ms);
  EXPECT_EQ(event_causes.size(), 1u);
}

TEST_F(GSensorThreadTest, StopFreesEveryQueuedMessageAndClosesTheSensor) {
  // Queued before the thread's first turn, so that five messages are still
  // behind the stop when the thread takes it: posted while it runs, they can
  // come after a quick thread has already ended.
  sensor()->set_kind(kGSensorKindMma7660);
  for (int i = 0; i < 5; ++i) ZEL_GSensor_Threshold_Request(1.0);
  ZEL_GSensor_Stop_Request();
  for (int i = 0; i < 5; ++i) ZEL_GSensor_Threshold_Request(2.0);
  ASSERT_EQ(ZEL_Message_Queue_GSensor_Count(), 11);
  start();
  ZEL_Camera_Ready_Wait_GSensor();
  pthread_join(thread, nullptr);
  started = false;
  EXPECT_EQ(ZEL_Message_Queue_GSensor_Count(), 0);
  // The sensor was open and took what came before the stop (1.0 G), and
  // nothing behind it.
  EXPECT_EQ(sensor()->threshold_counts(), 21);
  EXPECT_FALSE(sensor()->is_open());
}

}  // namespace
