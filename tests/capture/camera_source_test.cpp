// The camera source on the emulated cameras, driven as the camera client
// drives it: Loaded -> Idle -> open -> Executing -> streaming -> hold -> Idle
// -> Loaded -> close. Pictures are small and the cameras fast, so each case
// runs in well under a second or two.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "board/emu/camera.h"
#include "board/emu/physmem.h"
#include "board/emu/ttyprintk.h"
#include "omx/omx_vendor.h"
#include "platform/zel_rtc.h"
#include "platform/zel_status_block.h"
#include "recorder/components/omx_camera_source_component.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "tests/omx/omx_test_support.h"
#include "tests/support/board_root.h"

namespace {

using board::emu::Camera;
using namespace std::chrono_literals;

constexpr OMX_U32 kW = 64, kH = 48;
constexpr OMX_U32 kFrameBytes = kW * kH * 3 / 2;
constexpr OMX_ERRORTYPE kOpenFailed = static_cast<OMX_ERRORTYPE>(0x90001017);

struct Frame {
  std::vector<uint8_t> info;  // the whole port buffer
  OMX_U32 filled;
  int64_t stamp_ms;
  int picture_number;  // read from the capture buffer's Y plane
  bool same_bytes;     // the user mapping shows what lies at the physical address

  uint32_t phys() const { return word(0); }
  uint32_t user() const { return word(4); }
  uint8_t index() const { return info[8]; }
  uint8_t samples() const { return info[133]; }
  GSensorSample sample(uint32_t i) const {
    return camera_frame_sample(reinterpret_cast<const CameraFrameInfo*>(info.data()), i);
  }
  GpsRecord gps() const {
    GpsRecord g;
    memcpy(&g, info.data() + 45, sizeof g);
    return g;
  }
  RtcTime rtc() const {
    RtcTime t;
    memcpy(&t, info.data() + 9, sizeof t);
    return t;
  }
  uint32_t word(size_t at) const {
    uint32_t w;
    memcpy(&w, info.data() + at, 4);
    return w;
  }
};

GSensorSample sample_at(int64_t us, double x) {
  GSensorSample s{};
  s.x = x;
  s.tv_sec = static_cast<int32_t>(us / 1000000);
  s.tv_usec = static_cast<int32_t>(us % 1000000);
  return s;
}

GpsRecord gps_at(int64_t us, double latitude) {
  GpsRecord g{};
  g.latitude = latitude;
  g.status = 'A';
  g.sys_sec = static_cast<int32_t>(us / 1000000);
  g.sys_usec = static_cast<int32_t>(us % 1000000);
  return g;
}

int64_t now_us() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec * 1000000LL + tv.tv_usec;
}

class CameraSource : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    ZEL_Camera_Config_Set_Default();
    ZEL_RTC_Open();
    omx_camera_source_set_timing(2000, 10);
  }
  void TearDown() override {
    if (h.h->pComponentPrivate) {
      OMX_STATETYPE s;
      h.h->GetState(h.h, &s);
      if (s == OMX_StateExecuting) Shutdown();
      if (s == OMX_StateIdle) ToLoaded();
    }
    ZEL_Camera_Status_Block = nullptr;
    ZEL_RTC_Close();
  }

  void Build(int index, uint32_t fps) {
    const char* names[] = {CAMERA_SOURCE_NAME_0, CAMERA_SOURCE_NAME_1, CAMERA_SOURCE_NAME_2, CAMERA_SOURCE_NAME_3};
    cam = board::emu::device<Camera>("/dev/video" + std::to_string(index));
    ASSERT_NE(cam, nullptr);
    cam->set_frame_rate(fps);
    ASSERT_EQ(omx_camera_source_component_Constructor(h.h, const_cast<OMX_STRING>(names[index])), OMX_ErrorNone);
    client.Attach(h.h);
    ZEL_FrameSize size{kW, kH};
    ASSERT_EQ(h.h->SetParameter(h.h, OMX_IndexVendorParamFrameSize, &size), OMX_ErrorNone);
  }
  void ToIdle() {
    ASSERT_EQ(h.h->SendCommand(h.h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    for (OMX_U32 port = 0; port < 2; ++port)
      for (int i = 0; i < 4; ++i) {
        OMX_BUFFERHEADERTYPE* b = nullptr;
        ASSERT_EQ(h.h->AllocateBuffer(h.h, &b, port, nullptr, CAMERA_PORT_BUFFER_SIZE), OMX_ErrorNone);
        (port == 0 ? port0 : port1).push_back(b);
      }
    ASSERT_TRUE(client.WaitCmd(h.h, OMX_CommandStateSet, OMX_StateIdle));
  }
  void ToExecuting() {
    ASSERT_EQ(h.h->SendCommand(h.h, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(h.h, OMX_CommandStateSet, OMX_StateExecuting));
  }
  // Built, opened and Executing; streaming starts with Stream().
  void Run(int index, uint32_t fps) {
    Build(index, fps);
    ToIdle();
    ASSERT_EQ(h.h->SetParameter(h.h, OMX_IndexVendorParamCameraOpen, nullptr), OMX_ErrorNone);
    ToExecuting();
  }
  void Stream() {
    OMX_U32 index = 0;
    ASSERT_EQ(h.h->SetConfig(h.h, OMX_IndexVendorConfigStartStreaming, &index), OMX_ErrorNone);
    for (auto* b : port0) ASSERT_EQ(h.h->FillThisBuffer(h.h, b), OMX_ErrorNone);
    for (auto* b : port1) ASSERT_EQ(h.h->FillThisBuffer(h.h, b), OMX_ErrorNone);
  }
  void HandBack(uint32_t capture_index) {
    OMX_U32 i = capture_index;
    ASSERT_EQ(h.h->SetConfig(h.h, OMX_IndexVendorConfigQueueCaptureBuffer, &i), OMX_ErrorNone);
  }
  // Collects n port-0 frames; each capture buffer goes back to the driver
  // (unless told otherwise) and each header is filled again.
  std::vector<Frame> Collect(size_t n, bool hand_back = true) {
    std::vector<Frame> out;
    while (out.size() < n) {
      if (!client.WaitBuffers(1)) {
        ADD_FAILURE() << "no frame after " << out.size();
        break;
      }
      for (OMX_BUFFERHEADERTYPE* b : client.TakeDone()) {
        if (b->nOutputPortIndex == 0) {
          Frame f;
          f.info.assign(b->pBuffer, b->pBuffer + CAMERA_PORT_BUFFER_SIZE);
          f.filled = b->nFilledLen;
          f.stamp_ms = b->nTimeStamp;
          const uint8_t* pixels = camera_frame_pixels(reinterpret_cast<const CameraFrameInfo*>(b->pBuffer));
          f.picture_number = Camera::read_frame_number(pixels, kW, kH);
          const uint8_t* at_phys = board::emu::phys_ptr(f.phys(), f.filled);
          f.same_bytes = at_phys && memcmp(at_phys, pixels, f.filled) == 0;
          if (hand_back)
            HandBack(f.index());
          else
            held.push_back(f.index());
          out.push_back(std::move(f));
        } else {
          port1_words.push_back({b->nFilledLen, 0});
          memcpy(&port1_words.back().second, b->pBuffer, 8);
        }
        b->nFilledLen = 0;
        h.h->FillThisBuffer(h.h, b);
      }
    }
    return out;
  }
  void Hold(OMX_U32 on) {
    uint8_t stop[ZEL_STOP_RECORD_HOLD_OFFSET + 4] = {};
    memcpy(stop + ZEL_STOP_RECORD_HOLD_OFFSET, &on, 4);
    ASSERT_EQ(h.h->SetConfig(h.h, OMX_IndexVendorConfigStop, stop), OMX_ErrorNone);
  }
  // Hands back the capture buffers of frames that arrived since the last
  // look, after letting a delivery in progress finish.
  void DrainHandBack() {
    std::this_thread::sleep_for(30ms);
    for (OMX_BUFFERHEADERTYPE* b : client.TakeDone())
      if (b->nOutputPortIndex == 0 && b->nFilledLen) HandBack(b->pBuffer[8]);
  }
  // hold -> Idle -> Loaded -> close, as the client stops a camera.
  void Shutdown() {
    Hold(1);
    DrainHandBack();
    client.Clear();  // the Idle reached at the start must not answer the wait below
    ASSERT_EQ(h.h->SendCommand(h.h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(h.h, OMX_CommandStateSet, OMX_StateIdle));
    DrainHandBack();
    ToLoaded();
  }
  void ToLoaded() {
    ASSERT_EQ(h.h->SendCommand(h.h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
    for (auto* b : port0) h.h->FreeBuffer(h.h, 0, b);
    for (auto* b : port1) h.h->FreeBuffer(h.h, 1, b);
    port0.clear();
    port1.clear();
    ASSERT_TRUE(client.WaitCmd(h.h, OMX_CommandStateSet, OMX_StateLoaded));
    OMX_U32 index = 0;
    ASSERT_EQ(h.h->SetParameter(h.h, OMX_IndexVendorParamCameraClose, &index), OMX_ErrorNone);
  }
  size_t Events(OMX_U32 event) {
    return client.Count([=](const omxtest::Event& e) { return static_cast<OMX_U32>(e.event) == event; });
  }
  bool WaitEvent(OMX_U32 event, size_t n) {
    return Eventually([&] { return Events(event) >= n; }, 10000ms);
  }
  // Waits (bounded) for a condition that the component's threads bring about.
  template <typename F>
  bool Eventually(F f, std::chrono::milliseconds limit = 3000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  omxtest::Handle h;
  omxtest::Client client;
  std::shared_ptr<Camera> cam;
  std::vector<OMX_BUFFERHEADERTYPE*> port0, port1;
  std::vector<std::pair<OMX_U32, uint64_t>> port1_words;
  std::vector<uint32_t> held;
};

TEST_F(CameraSource, RunsThroughItsStatesWithPacedWallClockFrames) {
  Run(0, 50);
  EXPECT_TRUE(cam->is_open());
  Stream();
  std::vector<Frame> frames = Collect(12);
  ASSERT_GE(frames.size(), 12u);
  const int64_t now_ms = now_us() / 1000;
  const board::emu::PhysRegion* region = board::emu::phys_region("camera");
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    EXPECT_EQ(f.filled, kFrameBytes);
    EXPECT_NEAR(f.stamp_ms, now_ms, 3000) << "capture time on the calendar clock";
    if (i) {
      EXPECT_NEAR(f.stamp_ms - frames[i - 1].stamp_ms, 20, 1) << "50 frames a second";
      EXPECT_EQ(f.picture_number, frames[i - 1].picture_number + 1);
    }
    EXPECT_GE(f.phys(), region->base);
    EXPECT_LT(f.phys(), region->base + region->size);
    EXPECT_NE(f.user(), 0u);
    EXPECT_TRUE(f.same_bytes);
    EXPECT_LT(f.index(), cam->buffer_count());
    EXPECT_EQ(f.samples(), 1) << "no sample yet: the zero last sample";
    EXPECT_EQ(f.sample(0).x, 0.0);
    EXPECT_EQ(f.gps().status, 0);
    EXPECT_GE(f.rtc().tm_year, 2000);
  }
  // Port 1 carries the two addresses of the same frames.
  ASSERT_FALSE(port1_words.empty());
  EXPECT_EQ(port1_words[0].first, kFrameBytes);
  bool matched = false;
  for (const Frame& f : frames)
    matched = matched || (static_cast<uint32_t>(port1_words[0].second) == f.phys() &&
                          static_cast<uint32_t>(port1_words[0].second >> 32) == f.user());
  EXPECT_TRUE(matched);

  // The hold stops the deliveries; every capture buffer is back in the driver.
  Hold(1);
  DrainHandBack();
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(client.TakeDone().empty()) << "no frame while held";
  EXPECT_TRUE(Eventually([&] { return cam->buffers_in_driver() == cam->buffer_count(); }));
  Shutdown();
  EXPECT_FALSE(cam->is_open());
  EXPECT_FALSE(cam->streaming());
  std::vector<std::string> markers = board::emu::device<board::emu::TtyPrintk>("/dev/ttyprintk")->writes();
  for (const char* m : {"@@@@ [CAM_0 OPEN START]\n", "@@@@ [CAM_0 OPEN FINISH]\n", "@@@@ [CAM_0 CONFIG FINISH]\n",
                        "@@@@ [CAM_0 CLOSE START]\n", "@@@@ [CAM_0 CLOSE FINISH]\n"})
    EXPECT_NE(std::find(markers.begin(), markers.end(), m), markers.end()) << m;
}

// A frame's capture buffer stays with the consumers until the client hands
// it back; only handed-back buffers are captured into again.
TEST_F(CameraSource, CaptureBuffersReturnOnlyWhenHandedBack) {
  Run(0, 100);
  Stream();
  const uint32_t count = cam->buffer_count();
  // The configured cameras share the capture buffers.
  ASSERT_EQ(count, CAMERA_MAX_BUFFERS / static_cast<uint32_t>(ZEL_Camera_Config_Get_Camera_Count()));
  std::vector<Frame> frames = Collect(count, false);
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(client.TakeDone().size() <= 4) << "no capture buffer left for more frames";
  EXPECT_EQ(cam->buffers_in_driver(), 0u);
  std::vector<uint32_t> indices = held;
  std::sort(indices.begin(), indices.end());
  EXPECT_EQ(std::unique(indices.begin(), indices.end()), indices.end()) << "each buffer out once";
  for (uint32_t i : held) HandBack(i);
  held.clear();
  EXPECT_GE(Collect(20).size(), 20u);
  Hold(1);
  DrainHandBack();
  EXPECT_TRUE(Eventually([&] { return cam->buffers_in_driver() == count; }));
}

// A capture buffer a consumer still reads is never captured into, not even
// when streaming starts again (as after off and on) while the consumer holds
// it: only its hand-back returns it to the driver.
TEST_F(CameraSource, ABufferAConsumerHoldsIsNotCapturedIntoUntilHandedBack) {
  Run(0, 100);
  Stream();
  std::vector<Frame> first = Collect(1, false);
  ASSERT_GE(first.size(), 1u);
  // A slow machine may have delivered more than one by now: the first is held.
  for (size_t i = 1; i < first.size(); ++i) HandBack(first[i].index());
  held.assign(1, first[0].index());
  const uint8_t kept = first[0].index();
  const auto* pixels = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(first[0].user()));
  ASSERT_EQ(Camera::read_frame_number(pixels, kW, kH), first[0].picture_number);

  OMX_U32 channel = 0;
  ASSERT_EQ(h.h->SetConfig(h.h, OMX_IndexVendorConfigStartStreaming, &channel), OMX_ErrorNone);
  std::vector<Frame> later = Collect(3 * cam->buffer_count());
  for (const Frame& f : later) EXPECT_NE(f.index(), kept) << "picture " << f.picture_number << " in a held buffer";
  EXPECT_EQ(Camera::read_frame_number(pixels, kW, kH), first[0].picture_number) << "the held picture was overwritten";

  HandBack(kept);
  held.clear();
  std::vector<Frame> after = Collect(3 * cam->buffer_count());
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const Frame& f) { return f.index() == kept; }))
      << "the handed-back buffer is captured into again";
  Hold(1);
  DrainHandBack();
  EXPECT_TRUE(Eventually([&] { return cam->buffers_in_driver() == cam->buffer_count(); }));
}

// Pictures the sensor makes while the consumers hold every capture buffer
// are lost in the driver; each one is counted in the status block, as many
// as the frame numbers drawn into the pictures skip.
TEST_F(CameraSource, PicturesLostForWantOfABufferAreCounted) {
  ZelCameraStatusBlock block{};
  ZEL_Camera_Status_Block = &block;
  Run(0, 100);
  Stream();
  std::vector<Frame> frames = Collect(cam->buffer_count(), false);
  EXPECT_TRUE(Eventually([&] { return cam->frames_lost() >= 5; })) << "the sensor went on making pictures";
  for (uint32_t i : held) HandBack(i);
  held.clear();
  for (Frame& f : Collect(20)) frames.push_back(std::move(f));
  Hold(1);
  DrainHandBack();
  int skipped = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    ASSERT_GT(frames[i].picture_number, frames[i - 1].picture_number);
    skipped += frames[i].picture_number - frames[i - 1].picture_number - 1;
  }
  EXPECT_GE(skipped, 5);
  EXPECT_EQ(zel_status_load(&ZelCameraStatusBlock::pictures_lost), skipped);
}

TEST_F(CameraSource, AttachesSamplesAndGpsRecordsByCaptureTime) {
  Run(0, 5);  // frames 200 ms apart
  // The G-sensor and GPS threads feed the component; only the first record
  // of each is taken directly, later ones wait in the queues.
  const int64_t long_ago = now_us() - 60000000;
  GSensorSample first = sample_at(long_ago, 1.0);
  GpsRecord first_gps = gps_at(long_ago, 1.0);
  ASSERT_EQ(h.h->SetConfig(h.h, OMX_IndexVendorConfigGSensorSample, &first), OMX_ErrorNone);
  ASSERT_EQ(h.h->SetConfig(h.h, OMX_IndexVendorConfigGpsRecord, &first_gps), OMX_ErrorNone);
  Stream();
  Frame f1 = Collect(1)[0];
  ASSERT_EQ(f1.samples(), 1);
  EXPECT_EQ(f1.sample(0).x, 1.0);
  EXPECT_EQ(f1.gps().latitude, 1.0);

  // Around the next frame at F2: samples 20 ms apart, GPS records at
  // F2 - 300 ms and F2 + 100 ms (the second is nearer).
  const int64_t f2 = (f1.stamp_ms + 200) * 1000;
  for (int64_t at : {-30, -10, 10, 30}) {
    GSensorSample s = sample_at(f2 + at * 1000, static_cast<double>(at));
    h.h->SetConfig(h.h, OMX_IndexVendorConfigGSensorSample, &s);
  }
  GpsRecord before = gps_at(f2 - 300000, 2.0), after = gps_at(f2 + 100000, 3.0);
  h.h->SetConfig(h.h, OMX_IndexVendorConfigGpsRecord, &before);
  h.h->SetConfig(h.h, OMX_IndexVendorConfigGpsRecord, &after);
  Frame f2_frame = Collect(1)[0];
  ASSERT_EQ(f2_frame.samples(), 3) << "up to and including the first at or after the capture time";
  EXPECT_EQ(f2_frame.sample(0).x, -30.0);
  EXPECT_EQ(f2_frame.sample(2).x, 10.0);
  EXPECT_EQ(f2_frame.gps().latitude, 3.0);

  // Records at F3 - 100 ms and F3 + 300 ms: the earlier one stays.
  const int64_t f3 = f2 + 200000;
  GpsRecord near = gps_at(f3 - 100000, 4.0), far = gps_at(f3 + 300000, 5.0);
  h.h->SetConfig(h.h, OMX_IndexVendorConfigGpsRecord, &near);
  h.h->SetConfig(h.h, OMX_IndexVendorConfigGpsRecord, &far);
  Frame f3_frame = Collect(1)[0];
  ASSERT_EQ(f3_frame.samples(), 1);
  EXPECT_EQ(f3_frame.sample(0).x, 30.0) << "the rest of the queue";
  EXPECT_EQ(f3_frame.gps().latitude, 4.0);

  Frame f4 = Collect(1)[0];
  ASSERT_EQ(f4.samples(), 1) << "nothing queued since: a repeat of the last sample";
  EXPECT_EQ(f4.sample(0).x, 30.0);
  EXPECT_EQ(f4.gps().latitude, 4.0) << "the later record was used up at the frame before";
}

TEST_F(CameraSource, IgnoresSensorDataOutsideExecuting) {
  Build(0, 50);
  ToIdle();
  ASSERT_EQ(h.h->SetParameter(h.h, OMX_IndexVendorParamCameraOpen, nullptr), OMX_ErrorNone);
  GSensorSample idle = sample_at(now_us(), 9.0);
  EXPECT_EQ(h.h->SetConfig(h.h, OMX_IndexVendorConfigGSensorSample, &idle), OMX_ErrorNone);
  ToExecuting();
  GSensorSample first = sample_at(now_us() - 1000000, 1.0);
  h.h->SetConfig(h.h, OMX_IndexVendorConfigGSensorSample, &first);
  Stream();
  Frame f = Collect(1)[0];
  ASSERT_EQ(f.samples(), 1);
  EXPECT_EQ(f.sample(0).x, 1.0) << "the sample sent while Idle was not taken";
}

// More samples than a port buffer holds: the newest 252 ride along.
TEST_F(CameraSource, KeepsTheNewestSamplesThatFitTheBuffer) {
  Run(0, 50);
  const int64_t base = now_us() - 10000000;
  for (int i = 0; i <= 300; ++i) {
    GSensorSample s = sample_at(base + i * 1000, i);
    h.h->SetConfig(h.h, OMX_IndexVendorConfigGSensorSample, &s);
  }
  Stream();
  Frame f = Collect(1)[0];
  ASSERT_EQ(f.samples(), CAMERA_FRAME_MAX_SAMPLES);
  EXPECT_EQ(f.sample(0).x, 300 - 252 + 1);
  EXPECT_EQ(f.sample(251).x, 300);
}

struct Thinning {
  uint32_t rate;
  uint32_t step;
};
class CameraSourceThinning : public CameraSource, public ::testing::WithParamInterface<Thinning> {};

// Below 16 frames a second a channel delivers frames 1, 1 + 30 / rate, ...
// of every 30; the first 30 after the process start are not delivered.
TEST_P(CameraSourceThinning, DeliversEveryNthFrameOfEachThirty) {
  Run(0, 100);
  OMX_U32 rate = GetParam().rate;
  ASSERT_EQ(h.h->SetConfig(h.h, OMX_IndexVendorConfigFrameRate, &rate), OMX_ErrorNone);
  const size_t per_cycle = (30 + GetParam().step - 1) / GetParam().step;
  Stream();
  std::vector<Frame> frames = Collect(2 * per_cycle);
  ASSERT_GE(frames.size(), 2 * per_cycle);
  const int first = frames[0].picture_number;
  EXPECT_GE(first, 30);
  for (size_t i = 0; i < frames.size(); ++i) {
    const int offset = frames[i].picture_number - first;  // dequeued frames since the first delivery
    const int in_cycle = offset % 30;
    EXPECT_EQ(in_cycle % static_cast<int>(GetParam().step), 0) << "frame " << i << " offset " << offset;
    EXPECT_EQ(static_cast<size_t>(offset / 30) * per_cycle + in_cycle / GetParam().step, i);
  }
}
INSTANTIATE_TEST_SUITE_P(Rates, CameraSourceThinning, ::testing::Values(Thinning{15, 2}, Thinning{10, 3}),
                         [](const auto& i) { return "Rate" + std::to_string(i.param.rate); });

TEST_F(CameraSource, StalledCameraEntersErrorModeAndRecovers) {
  Run(0, 50);
  cam->set_dequeue_timeout(20ms);
  Stream();
  Collect(5);
  cam->stall(600ms);
  const int64_t stall_start_ms = now_us() / 1000;
  DrainHandBack();
  ASSERT_TRUE(WaitEvent(OMX_EventVendorCameraError, 1));
  EXPECT_GE(now_us() / 1000 - stall_start_ms, 10 * 20) << "only after ten failed dequeues";
  auto errors = client.Events();
  for (const omxtest::Event& e : errors)
    if (e.event == OMX_EventVendorCameraError) {
      EXPECT_EQ(e.data1, 0u);
    }
  std::vector<Frame> after = Collect(5);
  ASSERT_GE(after.size(), 5u);
  // Frames delivered during the stall would be older than its end.
  EXPECT_GE(after[0].stamp_ms, stall_start_ms + 550);
  EXPECT_GT(Events(OMX_EventVendorCameraError), 3u) << "raised again for every failed dequeue in error mode";
  EXPECT_EQ(Events(OMX_EventVendorCameraRecovered), 0u) << "camera 0 does not report its recovery";
}

TEST_F(CameraSource, CameraOneReportsThirtyGoodFrames) {
  Run(1, 50);
  // A time-out of a few frame periods: eleven in a row (the error) only come
  // from the stall, not from this thread handing buffers back late.
  cam->set_dequeue_timeout(50ms);
  Stream();
  Collect(25);
  EXPECT_EQ(Events(OMX_EventVendorCameraRecovered), 0u);
  Collect(10);
  ASSERT_TRUE(WaitEvent(OMX_EventVendorCameraRecovered, 1));
  EXPECT_EQ(Events(OMX_EventVendorCameraRecovered), 1u) << "once, at the thirtieth";
  // The stall lasts until the error is seen, however late the component's
  // thread runs; then the sensor resumes.
  cam->stall(60s);
  DrainHandBack();
  ASSERT_TRUE(WaitEvent(OMX_EventVendorCameraError, 1));
  cam->stall(0ms);
  // The frame that ends the error mode is not delivered; thirty good ones
  // later the camera is reported back.
  Collect(25);
  EXPECT_EQ(Events(OMX_EventVendorCameraRecovered), 1u);
  Collect(10);
  ASSERT_TRUE(WaitEvent(OMX_EventVendorCameraRecovered, 2));
  for (const omxtest::Event& e : client.Events())
    if (e.event == OMX_EventVendorCameraRecovered || e.event == OMX_EventVendorCameraError) {
      EXPECT_EQ(e.data1, 1u);
    }
}

// A change of camera number closes a device while its component runs: the
// buffer thread must neither use the closed descriptor nor hand out frames
// of unmapped buffers.
TEST_F(CameraSource, ClosingWhileExecutingStopsTheFramesSafely) {
  Run(0, 100);
  Stream();
  Collect(5);
  OMX_U32 index = 0;
  ASSERT_EQ(h.h->SetParameter(h.h, OMX_IndexVendorParamCameraClose, &index), OMX_ErrorNone);
  EXPECT_FALSE(cam->is_open());
  DrainHandBack();
  std::this_thread::sleep_for(50ms);
  for (OMX_BUFFERHEADERTYPE* b : client.TakeDone()) EXPECT_EQ(b->nFilledLen, 0u) << "no frame after the close";
}

TEST_F(CameraSource, AbsentCameraFailsToOpen) {
  Build(2, 30);
  cam->set_present(false);
  EXPECT_EQ(h.h->SetParameter(h.h, OMX_IndexVendorParamCameraProbe, nullptr), kOpenFailed);
  ToIdle();
  EXPECT_EQ(h.h->SetParameter(h.h, OMX_IndexVendorParamCameraOpen, nullptr), kOpenFailed);
  cam->set_present(true);
  EXPECT_EQ(h.h->SetParameter(h.h, OMX_IndexVendorParamCameraProbe, nullptr), OMX_ErrorNone);
  EXPECT_FALSE(cam->is_open()) << "a probe closes the device again";
  EXPECT_EQ(h.h->SetParameter(h.h, OMX_IndexVendorParamCameraOpen, nullptr), OMX_ErrorNone);
  EXPECT_TRUE(cam->is_open()) << "src_2 opens /dev/video2";
}

TEST_F(CameraSource, CameraOneStaysClosedWhileTheStatusBlockHasOneChannel) {
  Build(1, 30);
  ToIdle();
  ZelCameraStatusBlock block;
  zel_status_block_set_defaults(&block);
  ZEL_Camera_Status_Block = &block;
  block.rec_channel_count = 1;
  EXPECT_EQ(h.h->SetParameter(h.h, OMX_IndexVendorParamCameraOpen, nullptr), kOpenFailed);
  EXPECT_FALSE(cam->is_open());
  block.rec_channel_count = 2;
  EXPECT_EQ(h.h->SetParameter(h.h, OMX_IndexVendorParamCameraOpen, nullptr), OMX_ErrorNone);
  EXPECT_TRUE(cam->is_open());
}

TEST_F(CameraSource, AnswersItsParametersAndConfigurations) {
  Build(0, 30);
  OMX_COMPONENTTYPE* c = h.h;
  ZEL_CameraSourceInfo info{};
  ASSERT_EQ(c->GetParameter(c, OMX_IndexVendorParamSourceInfo, &info), OMX_ErrorNone);
  EXPECT_EQ(info.nFrameRate, 30u);
  EXPECT_EQ(info.nWidth, kW);
  EXPECT_EQ(info.nHeight, kH);
  EXPECT_EQ(info.nColorFormat, 20u);
  OMX_U32 rate = 15;
  ASSERT_EQ(c->SetConfig(c, OMX_IndexVendorConfigFrameRate, &rate), OMX_ErrorNone);
  ZEL_CameraInfo cfg{};
  ASSERT_EQ(c->GetConfig(c, OMX_IndexVendorConfigCameraInfo, &cfg), OMX_ErrorNone);
  EXPECT_EQ(cfg.nFrameRate, 15u);
  EXPECT_EQ(cfg.nWidth, kW);
  EXPECT_EQ(c->GetConfig(c, OMX_IndexVendorConfigCameraInfo, nullptr), OMX_ErrorBadParameter);

  OMX_PARAM_PORTDEFINITIONTYPE def{};
  setHeader(&def, sizeof def);
  def.nPortIndex = 1;
  ASSERT_EQ(c->GetParameter(c, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  EXPECT_EQ(def.nBufferSize, CAMERA_PORT_BUFFER_SIZE);
  EXPECT_EQ(def.format.video.nStride, kW);
  EXPECT_EQ(def.format.video.nSliceHeight, kH);
  EXPECT_EQ(def.eDir, OMX_DirOutput);

  OMX_PARAM_COMPONENTROLETYPE role{};
  setHeader(&role, sizeof role);
  ASSERT_EQ(c->GetParameter(c, OMX_IndexParamStandardComponentRole, &role), OMX_ErrorNone);
  EXPECT_STREQ(reinterpret_cast<char*>(role.cRole), "v4l.camera_source");
  strcpy(reinterpret_cast<char*>(role.cRole), "video_encoder");
  EXPECT_EQ(c->SetParameter(c, OMX_IndexParamStandardComponentRole, &role), OMX_ErrorBadParameter);

  OMX_VIDEO_PARAM_PORTFORMATTYPE format{};
  setHeader(&format, sizeof format);
  format.nPortIndex = 2;
  EXPECT_EQ(c->GetParameter(c, OMX_IndexParamVideoPortFormat, &format), OMX_ErrorBadPortIndex);
  format.nPortIndex = 0;
  ASSERT_EQ(c->GetParameter(c, OMX_IndexParamVideoPortFormat, &format), OMX_ErrorNone);
  EXPECT_EQ(format.eColorFormat, OMX_COLOR_FormatYUV420PackedPlanar);

  OMX_PORT_PARAM_TYPE range{};
  setHeader(&range, sizeof range);
  ASSERT_EQ(c->GetParameter(c, OMX_IndexParamVideoInit, &range), OMX_ErrorNone);
  EXPECT_EQ(range.nPorts, 2u);
  range.nPorts = 3;
  EXPECT_EQ(c->SetParameter(c, OMX_IndexParamVideoInit, &range), OMX_ErrorBadParameter) << "beyond its two ports";

  OMX_PARAM_SENSORMODETYPE mode{};
  setHeader(&mode, sizeof mode);
  ASSERT_EQ(c->GetParameter(c, OMX_IndexParamCommonSensorMode, &mode), OMX_ErrorNone);
  EXPECT_EQ(mode.sFrameSize.nWidth, kW);
  EXPECT_EQ(mode.nFrameRate, 15u);

  OMX_U32 any = 1;
  EXPECT_EQ(c->SetConfig(c, OMX_IndexVendorConfigSnapshot, &any), OMX_ErrorNone);
  EXPECT_EQ(c->SetConfig(c, static_cast<OMX_INDEXTYPE>(0x7f000099), &any), OMX_ErrorNone);
  EXPECT_EQ(c->SetConfig(c, OMX_IndexVendorConfigStop, nullptr), OMX_ErrorBadParameter);
}

}  // namespace
