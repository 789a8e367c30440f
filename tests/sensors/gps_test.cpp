// The GPS thread on the emulated receiver: the serial line it sets, the
// records that reach the camera queue, the fix letter, the clock, a lost fix.
#include <gtest/gtest.h>

#include <termios.h>
#include <time.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "board/emu/device.h"
#include "board/emu/gps_receiver.h"
#include "board/emu/rtc.h"
#include "board/test_clock.h"
#include "platform/zel_time.h"
#include "recorder/app/zel_gps.h"
#include "recorder/app/zel_recorder_state.h"
#include "tests/sensors/gps_burst.h"
#include "tests/sensors/sensor_fixture.h"

namespace {

using namespace std::chrono_literals;
using board::emu::GpsReceiver;

std::shared_ptr<GpsReceiver> receiver() { return board::emu::device<GpsReceiver>("/dev/ttyZEL1"); }

time_t utc(int year, int month, int day, int hour, int minute, int second) {
  return GpsReceiver::utc_seconds(year, month, day, hour, minute, second);
}

class GpsThreadTest : public zeltest::SensorThreadTest {
 protected:
  void SetUp() override {
    SensorThreadTest::SetUp();
    ZEL_GPS_Set_Timing({5, 5, 100, 400});
    receiver()->set_period(100ms);
    ZEL_Camera_State_Set_GPS_Attach(1);
  }
  void TearDown() override {
    if (started) {
      ZEL_GPS_Stop_Request();
      ZEL_Camera_Ready_Wait_GPS();
      pthread_join(thread, nullptr);
    }
    ZEL_GPS_Set_Timing({500, 100, 500, 5000});
    ZEL_Camera_State_Set_GPS_Attach(0);
    SensorThreadTest::TearDown();
  }
  void start(bool enable = true) {
    ASSERT_EQ(ZEL_Camera_GPS_Create(&thread, nullptr), 0);
    started = true;
    if (enable) ZEL_GPS_OnOff_Request(1);
  }
  std::vector<int32_t> statuses() {
    std::vector<int32_t> s = ui_words(ZEL_MSG_GPS_STATUS, ZEL_MESSAGE_CLASS_NOTICE);
    notices.insert(notices.end(), s.begin(), s.end());
    return notices;
  }
  pthread_t thread{};
  bool started = false;
  std::vector<int32_t> notices;
};

// The thread on the test clock, which starts before the timer thread and
// the receiver: the receiver's bursts come every period of the clock from
// the port's open, and every time limit and "nothing more by then" below
// is the clock's.
class GpsClockTest : public GpsThreadTest {
 protected:
  void SetUp() override {
    board::test_clock::start();
    GpsThreadTest::SetUp();
    clock_waiters = kWaiters;
  }
  void TearDown() override {
    board::test_clock::stop();  // what is left of the threads' waits runs in the host's time
    GpsThreadTest::TearDown();
  }
  // The timer thread, the receiver and the GPS thread.
  static constexpr int kWaiters = 3;
};

// Each burst comes a receiver period (100 ms here) after the one before, not
// a microsecond earlier. The thread reads what the port holds between idle
// sleeps of 5 ms (its wait for the port may end at the very time a burst
// comes), so a burst's record reaches the camera queue within half a period,
// stamped with the time the thread read it: not before the burst came.
TEST_F(GpsClockTest, EachBurstsRecordComesAtItsBurstsTimeStampedWithIt) {
  namespace tc = board::test_clock;
  constexpr int64_t kHalfPeriodUs = 50000;
  const int64_t t0 = tc::now_us(), t0_wall = ZEL_Get_Time_Usec();
  start();
  ASSERT_TRUE(tc::wait_pending(kWaiters));
  for (size_t k = 1; k <= 5; ++k) {
    SCOPED_TRACE(k);
    const int64_t at = t0 + static_cast<int64_t>(k) * 100000;
    ASSERT_TRUE(tc::run_until(at - 1, kWaiters));
    collect_camera([] { return true; }, 0ms);
    ASSERT_EQ(records.size(), k - 1);
    ASSERT_EQ(receiver()->sent().size(), k - 1);
    ASSERT_TRUE(tc::run_until(at, kWaiters));
    ASSERT_TRUE(collect_camera([&] { return records.size() >= k; }, std::chrono::milliseconds(kHalfPeriodUs / 1000)));
    ASSERT_EQ(records.size(), k);
    const int64_t came = tc::now_us();
    EXPECT_LE(came, at + kHalfPeriodUs);
    const GpsRecord& r = records.back();
    const int64_t stamp = int64_t{r.sys_sec} * 1000000 + r.sys_usec - t0_wall + t0;
    EXPECT_GE(stamp, at);
    EXPECT_LE(stamp, came);
    zeltest::expect_record_as_sent(r, receiver()->sent().back());
  }
}

TEST_F(GpsClockTest, ThePortIsSetRaw9600EightNoParity) {
  start(false);
  struct termios t {};
  ASSERT_TRUE(collect_camera([&] { return receiver()->line_settings(&t) && (t.c_lflag & ICANON) == 0; }, 2s));
  EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(GpsClockTest, RecordsOfValidFixesReachTheCameraQueueAsTheReceiverSentThem) {
  receiver()->set_route({{37.5, 127.25, 12.5, 90, 40.5, 7}, {-33.75, -70.5, 3.0, 180, 510.0, 9}});
  receiver()->set_time(utc(2024, 2, 29, 23, 59, 58));
  start();
  ASSERT_TRUE(collect_camera([&] { return records.size() >= 4; }, 5s));
  EXPECT_EQ(zel_status_load(&ZelCameraStatusBlock::gps_fix), kZelGpsFixValid);
  std::vector<GpsReceiver::Burst> sent = receiver()->sent();
  for (const GpsRecord& r : records) {
    const GpsReceiver::Burst* b = zeltest::burst_of(sent, r);
    ASSERT_NE(b, nullptr) << "a record of no burst";
    zeltest::expect_record_as_sent(r, *b);
    EXPECT_EQ(r.fraction, 0);
    EXPECT_EQ(r.speed2, 0.0);
    EXPECT_EQ(r.unused, 0u);
    EXPECT_GT(r.sys_sec, 0);
  }
  // The route's two points: north-east, then south-west; the date rolls over.
  EXPECT_DOUBLE_EQ(sent[0].latitude_nmea, 3730.0);
  EXPECT_DOUBLE_EQ(sent[1].longitude_nmea, 7030.0);
  EXPECT_EQ(sent[1].ns, 'S');
  EXPECT_EQ(sent[1].ew, 'W');
  EXPECT_EQ(std::tie(sent[0].year, sent[0].month, sent[0].day, sent[0].hour, sent[0].second),
            std::make_tuple(2024, 2, 29, 23, 58));
  EXPECT_EQ(std::tie(sent[2].year, sent[2].month, sent[2].day, sent[2].hour, sent[2].minute, sent[2].second),
            std::make_tuple(2024, 3, 1, 0, 0, 0));
  // A valid fix: the UI hears the status change once (slow: 1, moving: 2).
  std::vector<int32_t> s = statuses();
  ASSERT_FALSE(s.empty());
  EXPECT_NE(s.front(), 0);
}

TEST_F(GpsClockTest, TheFirstValidFixSetsTheRtcNineHoursOnOnce) {
  receiver()->lose_fix();
  receiver()->set_time(utc(2013, 1, 7, 20, 30, 0));
  start();
  auto rtc = board::emu::device<board::emu::Rtc>("/dev/rtc0");
  collect_camera([] { return false; }, 400ms);
  EXPECT_EQ(rtc->set_count(), 0);  // no fix, no clock
  EXPECT_EQ(zel_status_load(&ZelCameraStatusBlock::gps_fix), kZelGpsFixInvalid);
  receiver()->regain_fix();
  ASSERT_TRUE(collect_camera([&] { return records.size() >= 3; }, 5s));
  EXPECT_EQ(rtc->set_count(), 1);
  EXPECT_EQ(ZEL_GPS_Clock_Set(), 1);
  // The first record's GPS time plus nine hours, give or take the bursts since.
  const GpsRecord& first = records.front();
  // The clock now, read as its offset over the host's (no calendar call of
  // the C library races the GPS thread's).
  time_t set_to = ::time(nullptr) + rtc->offset_seconds();
  time_t expected = utc(first.year, first.month, first.day, first.hour, first.minute, first.second) + 9 * 3600;
  EXPECT_GE(set_to, expected);
  EXPECT_LE(set_to, expected + 6);
  EXPECT_EQ(first.year, 2013);
}

TEST_F(GpsClockTest, ALostFixWritesNoRecordsAndTheBlockShowsV) {
  start();
  ASSERT_TRUE(collect_camera([&] { return records.size() >= 2; }, 5s));
  EXPECT_EQ(zel_status_load(&ZelCameraStatusBlock::gps_fix), kZelGpsFixValid);
  receiver()->lose_fix();
  const size_t bursts_before = receiver()->sent().size();
  // Wait until the receiver has sent a few bursts without a fix.
  ASSERT_TRUE(collect_camera([&] { return receiver()->sent().size() >= bursts_before + 4; }, 5s));
  collect_camera([] { return false; }, 200ms);
  std::vector<GpsReceiver::Burst> sent = receiver()->sent();
  for (const GpsRecord& r : records) {
    const GpsReceiver::Burst* b = zeltest::burst_of(sent, r);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->fix) << "a record of a burst without a fix reached the camera";
  }
  EXPECT_EQ(zel_status_load(&ZelCameraStatusBlock::gps_fix), kZelGpsFixInvalid);
  std::vector<int32_t> s = statuses();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s.back(), 0);
  EXPECT_EQ(ZEL_GPS_Get_Status(), 0);

  receiver()->regain_fix();
  const size_t records_before = records.size();
  ASSERT_TRUE(collect_camera([&] { return records.size() >= records_before + 2; }, 5s));
  EXPECT_EQ(zel_status_load(&ZelCameraStatusBlock::gps_fix), kZelGpsFixValid);
  EXPECT_NE(ZEL_GPS_Get_Status(), 0);
}

TEST_F(GpsClockTest, SilenceLosesTheFixAfterTheLossTime) {
  start();
  ASSERT_TRUE(collect_camera([&] { return records.size() >= 1; }, 5s));
  receiver()->set_period(60s);  // the receiver falls silent
  ASSERT_TRUE(collect_camera([&] { return ZEL_GPS_Get_Status() == 0; }, 3s));
  std::vector<int32_t> s = statuses();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), 0);
  // Nor does the controller still read a fix that nothing has told for the
  // loss time (a module taken away while the camera is off, say).
  EXPECT_EQ(zel_status_load(&ZelCameraStatusBlock::gps_fix), kZelGpsFixInvalid);
}

TEST_F(GpsClockTest, GarbledSentencesNeverReachARecord) {
  receiver()->set_route({{10.0, 20.0, 1.0, 0, 5.0, 5}});
  start();
  ASSERT_TRUE(collect_camera([&] { return records.size() >= 1; }, 5s));
  // A sentence with a wrong checksum and another with an hour of 25, each
  // placing the car somewhere else.
  std::string bad = GpsReceiver::sentence("GPRMC,120000,A,5000.0000,N,00100.0000,W,1.0,0.0,010120,,,A");
  bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';
  for (int i = 0; i < 5; ++i) {
    receiver()->inject(bad);
    receiver()->inject(GpsReceiver::sentence("GPRMC,250000,A,5000.0000,N,00100.0000,W,1.0,0.0,010120,,,A"));
    collect_camera([] { return false; }, 60ms);
  }
  const size_t before = records.size();
  ASSERT_TRUE(collect_camera([&] { return records.size() >= before + 2; }, 5s));
  for (const GpsRecord& r : records) {
    EXPECT_DOUBLE_EQ(r.latitude, 1000.0);
    EXPECT_EQ(r.ew, 'E');
  }
}

TEST_F(GpsClockTest, SwitchingGpsOffShowsVAndSendsNothingMore) {
  start();
  ASSERT_TRUE(collect_camera([&] { return records.size() >= 1; }, 5s));
  ui_words(ZEL_MSG_GPS_ONOFF, ZEL_MESSAGE_CLASS_DONE);  // the switch-on's answer
  ZEL_GPS_OnOff_Request(0);
  std::vector<int32_t> done;
  ASSERT_TRUE(collect_camera(
      [&] {
        for (int32_t r : ui_words(ZEL_MSG_GPS_ONOFF, ZEL_MESSAGE_CLASS_DONE, 1)) done.push_back(r);
        return !done.empty();
      },
      2s));
  EXPECT_EQ(done[0], 1);
  EXPECT_EQ(zel_status_load(&ZelCameraStatusBlock::gps_fix), kZelGpsFixInvalid);
  EXPECT_EQ(ZEL_GPS_Get_Status(), 0);
  const size_t before = records.size();
  collect_camera([] { return false; }, 400ms);
  EXPECT_EQ(records.size(), before);
}

}  // namespace
