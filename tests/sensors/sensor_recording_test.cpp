// The G-sensor and GPS threads on the emulated devices with the camera graph
// recording through the dispatcher: an impact starts an event recording, and
// what the store keeps of the sensors is what the devices sent.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "board/emu/device.h"
#include "board/emu/gps_receiver.h"
#include "board/emu/gsensor.h"
#include "platform/zel_timer.h"
#include "recorder/app/zel_gps.h"
#include "recorder/app/zel_gsensor.h"
#include "recorder/app/zel_recorder_state.h"
#include "tests/camera_client/camera_client_fixture.h"
#include "tests/sensors/gps_burst.h"

namespace camtest {
namespace {

using board::emu::GpsReceiver;
using board::emu::GSensor;

std::shared_ptr<GSensor> sensor() { return board::emu::device<GSensor>("/dev/sensor"); }
std::shared_ptr<GpsReceiver> receiver() { return board::emu::device<GpsReceiver>("/dev/ttyZEL1"); }

template <typename T>
std::vector<T> RecordsOf(const std::vector<Packet>& packets, uint8_t stream, uint8_t media) {
  std::vector<T> out;
  for (const Packet& p : packets)
    if (p.stream == stream && p.media == media && p.data.size() == sizeof(T)) {
      T v;
      memcpy(&v, p.data.data(), sizeof v);
      out.push_back(v);
    }
  return out;
}

class SensorRecordingTest : public CameraClientTest {
 protected:
  void SetUp() override {
    CameraClientTest::SetUp();
    zel_timer_create();
    zel_timer_thread_create(nullptr);
    ZEL_GSensor_Set_Timing({5, 600, 20});
    ZEL_GPS_Set_Timing({5, 5, 100, 400});
    receiver()->set_period(100ms);
    // A set time advances one second per burst, so each burst's time names it.
    receiver()->set_time(GpsReceiver::utc_seconds(2024, 5, 1, 12, 0, 0));
    ZEL_Camera_State_Set_GPS_Attach(1);
    // The UI takes an impact's event only from a running camera with a card.
    ZEL_Camera_State_Set_Camera_State(2);
    ZEL_Camera_State_Set_SD_Status(1);
  }
  void TearDown() override {
    StopSensors();
    CameraClientTest::TearDown();
    zel_timer_thread_stop();
    ZEL_GSensor_Set_Timing({20, 3000, 50});
    ZEL_GPS_Set_Timing({500, 100, 500, 5000});
    ZEL_Camera_State_Set_GPS_Attach(0);
    ZEL_Camera_State_Set_Camera_State(0);
    ZEL_Camera_State_Set_SD_Status(0);
  }
  void StartSensors() {
    ASSERT_EQ(ZEL_Camera_GSensor_Create(&gsensor_thread_, nullptr), 0);
    ASSERT_EQ(ZEL_Camera_GPS_Create(&gps_thread_, nullptr), 0);
    sensors_running_ = true;
    ZEL_GPS_OnOff_Request(1);
  }
  void StopSensors() {
    if (!sensors_running_) return;
    sensors_running_ = false;
    ZEL_GSensor_Stop_Request();
    ZEL_Camera_Ready_Wait_GSensor();
    pthread_join(gsensor_thread_, nullptr);
    ZEL_GPS_Stop_Request();
    ZEL_Camera_Ready_Wait_GPS();
    pthread_join(gps_thread_, nullptr);
  }
  // Storage known, graph running, continuous recording with short events.
  void StartRecording() {
    ASSERT_GE(ZEL_Camera_Storage_Change_Request(1, 1), 0);
    ASSERT_EQ(Done(ZEL_MSG_STORAGE_CHANGE).as<ZEL_Camera_Storage_Payload>().result, 1);
    ASSERT_GE(ZEL_Camera_On_Request(), 0);
    ASSERT_EQ(Done(ZEL_MSG_CAMERA_ON).as<ZEL_Camera_Open_Payload>().result, 1);
    zel_camera_omx_get_client()->pre_event_seconds = 2;
    zel_camera_omx_get_client()->post_event_seconds = 2;
    ASSERT_GE(ZEL_Camera_Record_Request(1), 0);
    ASSERT_EQ(Done(ZEL_MSG_RECORD).as<ZEL_Camera_Record_Payload>().result, 1);
  }
  // Sensors stopped, graph closed, the store opened for reading.
  void Finish() {
    StopSensors();
    ASSERT_GE(ZEL_Camera_Stop_Request(0, 0), 0);
    EXPECT_EQ(Done(ZEL_MSG_STOP).as<ZEL_Camera_Stop_Payload>().result, 1);
    Quit();
    BecomeReader();
  }

  // Waits, in real time up to a generous limit, until the condition holds;
  // false (and a failure naming what was awaited) when it does not.
  static bool Until(const std::function<bool()>& holds, const char* what, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "not within " << limit.count() << " ms: " << what;
        return false;
      }
      usleep(5000);
    }
    return true;
  }
  // The sensor data flows into the recording opened by now: the G-sensor
  // thread has read `samples` more samples, and the GPS thread has parsed
  // `bursts` more bursts (its record holds the time of a burst the receiver
  // sent at least that many bursts after this call).
  bool SensorsFlowFromNow(size_t samples, size_t bursts) {
    const size_t samples_from = sensor()->delivered().size();
    const size_t bursts_from = receiver()->sent().size();
    return Until(
        [&] {
          if (sensor()->delivered().size() < samples_from + samples) return false;
          GpsRecord r{};
          ZEL_GPS_Get_Record(&r);
          const std::vector<GpsReceiver::Burst> sent = receiver()->sent();
          const GpsReceiver::Burst* b = zeltest::burst_of(sent, r);
          return b != nullptr && static_cast<size_t>(b - sent.data()) + 1 >= bursts_from + bursts;
        },
        "the G-sensor and GPS threads feed the recording");
  }

  pthread_t gsensor_thread_{}, gps_thread_{};
  bool sensors_running_ = false;
};

TEST_F(SensorRecordingTest, AnImpactStartsAnEventWhoseSensorRecordsAreWhatTheDevicesSent) {
  StartSensors();
  StartRecording();
  OpenNotice("/mnt/SD0/INFINITE/REC_");
  // The impact comes once the recorder has a fix and both sensors' data
  // flow, so the event's seconds before it hold both kinds of record.
  ASSERT_TRUE(SensorsFlowFromNow(10, 3));
  ASSERT_TRUE(Until([] { return zel_status_load(&ZelCameraStatusBlock::gps_fix) == kZelGpsFixValid; },
                    "the block shows the fix"));
  sensor()->set_impact(0ms);
  const std::string evt = OpenNotice("/mnt/SD0/EVENT/EVT_");
  ASSERT_FALSE(evt.empty());
  EXPECT_EQ(FileNotice("/mnt/SD0/EVENT/EVT_"), evt);  // closed after its post-event seconds
  EXPECT_GE(sensor()->events_raised(), 1);
  Finish();
  const std::vector<GSensorRawSample> sent = sensor()->delivered();
  const std::vector<GpsReceiver::Burst> bursts = receiver()->sent();

  const std::vector<std::string> evts = Records(0);
  ASSERT_EQ(evts.size(), 1u);
  const std::string stamp = evt.substr(strlen("/mnt/SD0/EVENT/EVT_"), 15);
  EXPECT_NE(evts[0].find(stamp), std::string::npos) << evts[0] << " " << stamp;
  const std::vector<Packet> ev = Play(0, evts[0]);

  // Every stored sample is one the sensor sent, scaled by its kind, with its time.
  const auto samples = RecordsOf<GSensorSample>(ev, qrx::kStreamGSensor, qrx::kMediaGSensor);
  ASSERT_FALSE(samples.empty());
  const double scale = GSensor::scale_of(kGSensorKindMma8452);
  for (const GSensorSample& s : samples) {
    const auto it = std::find_if(sent.begin(), sent.end(), [&](const GSensorRawSample& r) {
      return r.tv_sec == s.tv_sec && r.tv_usec == s.tv_usec;
    });
    ASSERT_NE(it, sent.end()) << "a stored sample the sensor never sent: " << s.tv_sec << "." << s.tv_usec;
    EXPECT_DOUBLE_EQ(s.x, it->x * scale);
    EXPECT_DOUBLE_EQ(s.y, it->y * scale);
    EXPECT_DOUBLE_EQ(s.z, it->z * scale);
    EXPECT_EQ(s.spare[0], it->spare[0]);
    EXPECT_EQ(s.spare[1], it->spare[1]);
  }
  // The impact itself is in the event's record.
  EXPECT_TRUE(std::any_of(samples.begin(), samples.end(), [](const GSensorSample& s) { return s.x > 2.0; }));

  // Every stored GPS record is a burst the receiver sent with a fix, as written.
  const auto gps = RecordsOf<GpsRecord>(ev, qrx::kStreamGps, qrx::kMediaGps);
  ASSERT_FALSE(gps.empty());
  for (const GpsRecord& r : gps) {
    const GpsReceiver::Burst* b = zeltest::burst_of(bursts, r);
    ASSERT_NE(b, nullptr) << "a stored GPS record of no burst";
    zeltest::expect_record_as_sent(r, *b);
  }
}

TEST_F(SensorRecordingTest, ALostFixWritesNoGpsRecordsAndTheBlockShowsV) {
  receiver()->lose_fix();
  StartSensors();
  StartRecording();
  OpenNotice("/mnt/SD0/INFINITE/REC_");
  // Bursts without a fix reached the GPS thread while the file records: a
  // fix would have put their records in it.
  ASSERT_TRUE(SensorsFlowFromNow(10, 5));
  EXPECT_EQ(zel_status_load(&ZelCameraStatusBlock::gps_fix), kZelGpsFixInvalid);
  Finish();
  EXPECT_FALSE(receiver()->sent().empty());
  const std::vector<std::string> recs = Records(1);
  ASSERT_EQ(recs.size(), 1u);
  const std::vector<Packet> rec = Play(1, recs[0]);
  EXPECT_FALSE(RecordsOf<GSensorSample>(rec, qrx::kStreamGSensor, qrx::kMediaGSensor).empty());
  EXPECT_TRUE(RecordsOf<GpsRecord>(rec, qrx::kStreamGps, qrx::kMediaGps).empty());
  EXPECT_EQ(block_.gps_fix, kZelGpsFixInvalid);
}

}  // namespace
}  // namespace camtest
