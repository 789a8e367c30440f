// The motion detection component driven as the camera client drives it:
// frames by reference (the second word of each buffer is the mapped luma
// plane), the enable, parameter, re-arm, hold and pause configurations.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "omx/omx_vendor.h"
#include "platform/zel_rtc.h"
#include "platform/zel_status_block.h"
#include "recorder/components/omx_motion_detection_component.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "tests/support/board_root.h"
#include "tests/support/camera_feed.h"
#include "tests/support/camera_sink_driver.h"

namespace {

constexpr int kW = 640, kH = 480;
constexpr int kStillFrames = 60;

// Frames live where the camera's mappings live: in the low 4 GiB, so that
// the 32-bit address word holds them.
class LowFrames {
 public:
  explicit LowFrames(size_t bytes) : bytes_(bytes) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;  // a 64-bit host; on a 32-bit one every address fits
#endif
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    base_ = m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
  }
  ~LowFrames() {
    if (base_) munmap(base_, bytes_);
  }
  uint8_t* data() { return base_; }

 private:
  size_t bytes_;
  uint8_t* base_;
};

// A still scene (a fixed picture with a little sensor noise) in which a
// bright object starts moving at a known frame, sweeping across the picture
// again and again.
class Scene {
 public:
  explicit Scene(int onset) : onset_(onset) {
    std::mt19937 rng(5);
    for (auto& still : still_) {
      still.resize(size_t(kW) * kH);
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
          still[size_t(y) * kW + x] = static_cast<uint8_t>(40 + (x / 40 + y / 40) % 4 * 20 + rng() % 2);
    }
  }
  void render(int frame, uint8_t* luma) {
    memcpy(luma, still_[frame % 3].data(), still_[0].size());
    if (frame < onset_) return;
    const int x0 = 40 + (frame - onset_) * 6 % 360, y0 = 120;
    for (int y = y0; y < y0 + 200; ++y) memset(luma + size_t(y) * kW + x0, 230, 240);
  }

 private:
  int onset_;
  std::vector<uint8_t> still_[3];
};

class MotionComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZEL_Camera_Config_Set_Default();
    ZEL_Camera_Config_Set_Camera_Size(0, kW, kH);
    ZEL_Camera_Config_Set_Camera_Size(1, kW, kH);
    ASSERT_NE(frame_.data(), nullptr);
    driver_.Start(omx_motion_detection_component_Constructor, MOTION_DETECTION_COMPONENT_NAME);
  }
  void TearDown() override {
    driver_.Stop();
    ZEL_Camera_Status_Block = nullptr;
  }

  OMX_ERRORTYPE Config(OMX_INDEXTYPE index, const void* payload) {
    return driver_.h()->SetConfig(driver_.h(), index, const_cast<void*>(payload));
  }
  void Enable(OMX_S32 channel, OMX_S32 on) {
    ZEL_ChannelEnable e{channel, on};
    ASSERT_EQ(Config(OMX_IndexVendorConfigMotionEnable, &e), OMX_ErrorNone);
  }
  // The recorder's defaults for camera 0: pixel 10, block 32, motion 5,
  // every 2nd frame, step 8, blocks of 8 x 8.
  OMX_ERRORTYPE Params(OMX_S32 channel, ZEL_Camera_Motion_Param m = {0, 1, 10, 32, 5, 2, 8, 8, 8}) {
    m.nCamera = channel;
    return Config(OMX_IndexVendorConfigMotionParam, &m);
  }
  void Feed(OMX_U32 port, int frame) {
    scene_.render(frame, frame_.data());
    const uint32_t words[2] = {0x40000000u, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(frame_.data()))};
    driver_.Feed(port, words, sizeof words, kW * kH * 3 / 2);
  }
  size_t Motions() { return driver_.Count(OMX_EventVendorMotionDetected); }
  // Feeds frames from `first` until a motion event or `last`; the frame of
  // the event, or -1.
  int FeedUntilMotion(OMX_U32 port, int first, int last) {
    const size_t before = Motions();
    for (int f = first; f <= last; ++f) {
      Feed(port, f);
      if (Motions() > before) return f;
    }
    return -1;
  }

  LowFrames frame_{size_t(kW) * kH};
  Scene scene_{kStillFrames};
  zeltest::CameraSinkDriver driver_;
};

// The still scene never moves; the moving object is reported within the
// model's reaction time: V climbs one step per looked-at frame, so a cell
// passes the pixel threshold T on the (T + 1)-th, and every 2nd frame is
// looked at.
TEST_F(MotionComponentTest, StillSceneIsQuietAndTheMovingObjectIsReportedOnTime) {
  Enable(0, 1);
  ASSERT_EQ(Params(0), OMX_ErrorNone);
  const int interval = 2, threshold = 10;
  const int fired = FeedUntilMotion(0, 0, kStillFrames + 100);
  ASSERT_GE(fired, kStillFrames) << "motion reported on the still scene";
  EXPECT_LE(fired - kStillFrames, (threshold + 2) * interval);
  std::vector<omxtest::Event> ev = driver_.Events(OMX_EventVendorMotionDetected);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].data1, 0u);
  EXPECT_EQ(ev[0].data2, 2u);  // the configured camera count
  ASSERT_NE(ev[0].data, nullptr);
  EXPECT_GT(driver_.Word(OMX_EventVendorMotionDetected, 0), 5);  // moving blocks above the motion threshold
}

// The emulated camera's still scene, through a real camera source: quiet
// until the object starts to move, then reported within two seconds. The
// model needs (T + 1) looked-at frames before a cell moves (22 frames here),
// and the camera's square (120 pixels, 4 pixels a frame) must have uncovered
// more than the motion threshold's 5 blocks of over 32 moving cells: about
// 43 frames at the recorder's defaults.
TEST_F(MotionComponentTest, TheCameraStillSceneIsQuietUntilTheObjectMoves) {
  constexpr auto kOnset = std::chrono::milliseconds(1000);
  zeltest::CameraFeed feed;
  feed.Start(0, kW, kH, 30, board::emu::Camera::Scene::kStillThenObject, kOnset);
  Enable(0, 1);
  ASSERT_EQ(Params(0), OMX_ErrorNone);
  int64_t first_ms = -1, fired_ms = -1;
  int frames_after_onset = 0, fired_after = -1;
  for (int n = 0; n < 120 && fired_ms < 0; ++n) {
    zeltest::CameraFrame cf;
    ASSERT_TRUE(feed.Next(&cf));
    ASSERT_EQ(cf.port1_user, cf.user);
    if (first_ms < 0) first_ms = cf.stamp_ms;
    // Frame 1 is due one period after streaming starts, and so is the onset.
    const bool moving = cf.stamp_ms - first_ms + 33 >= kOnset.count();
    if (moving) ++frames_after_onset;
    const uint32_t words[2] = {cf.phys, cf.port1_user};
    driver_.Feed(0, words, sizeof words, cf.bytes);
    feed.HandBack(cf.index);
    if (Motions() > 0) {
      fired_ms = cf.stamp_ms;
      fired_after = frames_after_onset;
      ASSERT_TRUE(moving) << "motion on the still scene at " << cf.stamp_ms - first_ms << " ms";
    }
  }
  ASSERT_GT(fired_ms, 0) << "no motion reported";
  EXPECT_GE(fired_after, 2 * 11 - 1);  // no cell can move sooner
  EXPECT_LE(fired_after, 60);
  EXPECT_GT(driver_.Word(OMX_EventVendorMotionDetected, 0), 5);
}

// One event per motion until the client re-arms; hold and release set every
// channel's flag.
TEST_F(MotionComponentTest, AMotionEventIsRaisedOnceUntilReArmed) {
  Enable(0, 1);
  ASSERT_EQ(Params(0), OMX_ErrorNone);
  const int fired = FeedUntilMotion(0, 0, kStillFrames + 100);
  ASSERT_GT(fired, 0);
  for (int f = fired + 1; f < fired + 20; ++f) Feed(0, f);
  EXPECT_EQ(Motions(), 1u);
  OMX_S32 channel = 0;
  ASSERT_EQ(Config(OMX_IndexVendorConfigMotionRearm, &channel), OMX_ErrorNone);
  EXPECT_GT(FeedUntilMotion(0, fired + 20, fired + 40), 0);
  OMX_S32 hold = 1;
  ASSERT_EQ(Config(OMX_IndexVendorConfigMotionHold, &hold), OMX_ErrorNone);
  for (int f = fired + 41; f < fired + 50; ++f) Feed(0, f);
  EXPECT_EQ(Motions(), 2u);
  hold = 0;
  ASSERT_EQ(Config(OMX_IndexVendorConfigMotionRelease, &hold), OMX_ErrorNone);
  EXPECT_GT(FeedUntilMotion(0, fired + 50, fired + 70), 0);
}

// With the status block's switch at 0 no frame is looked at; pause drops the
// detectors and resume builds fresh ones, which seed again.
TEST_F(MotionComponentTest, SwitchOffAndPauseStopDetection) {
  Enable(0, 1);
  ASSERT_EQ(Params(0), OMX_ErrorNone);
  ZelCameraStatusBlock block;
  zel_status_block_set_defaults(&block);
  ZEL_Camera_Status_Block = &block;
  block.motion_enable = 0;
  EXPECT_EQ(FeedUntilMotion(0, kStillFrames - 10, kStillFrames + 60), -1);
  zel_status_store(&ZelCameraStatusBlock::motion_enable, 1);
  OMX_S32 pause = 1;
  ASSERT_EQ(Config(OMX_IndexVendorConfigMotionPause, &pause), OMX_ErrorNone);
  EXPECT_EQ(FeedUntilMotion(0, kStillFrames + 61, kStillFrames + 90), -1);
  pause = 0;
  ASSERT_EQ(Config(OMX_IndexVendorConfigMotionPause, &pause), OMX_ErrorNone);
  // The fresh detector seeds on the moving scene and then reports it.
  EXPECT_GT(FeedUntilMotion(0, kStillFrames + 91, kStillFrames + 150), 0);
  // Disabling drops the detector: nothing more is looked at.
  OMX_S32 channel = 0;
  ASSERT_EQ(Config(OMX_IndexVendorConfigMotionRearm, &channel), OMX_ErrorNone);
  Enable(0, 0);
  EXPECT_EQ(FeedUntilMotion(0, kStillFrames + 151, kStillFrames + 180), -1);
}

// Channel 1 has its own detector; frames of a disabled channel are not looked at.
TEST_F(MotionComponentTest, OnlyEnabledChannelsAreWatched) {
  Enable(1, 1);
  ASSERT_EQ(Params(1), OMX_ErrorNone);
  EXPECT_EQ(FeedUntilMotion(0, 0, kStillFrames + 60), -1);
  EXPECT_GT(FeedUntilMotion(1, 0, kStillFrames + 60), 0);
}

// Zero or negative intervals, block sizes and thresholds are refused and
// leave the stored parameters as they were; so are bad channels, a
// disabled channel and a null payload.
TEST_F(MotionComponentTest, BadMotionConfigurationsAreRefused) {
  EXPECT_EQ(Params(0), OMX_ErrorBadParameter);  // not enabled
  Enable(0, 1);
  struct Case {
    const char* what;
    ZEL_Camera_Motion_Param m;
  } cases[] = {
      {"interval 0", {0, 1, 10, 32, 5, 0, 8, 8, 8}},         {"interval -2", {0, 1, 10, 32, 5, -2, 8, 8, 8}},
      {"block width 0", {0, 1, 10, 32, 5, 2, 8, 0, 8}},      {"block height -8", {0, 1, 10, 32, 5, 2, 8, 8, -8}},
      {"pixel threshold 0", {0, 1, 0, 32, 5, 2, 8, 8, 8}},   {"block threshold -1", {0, 1, 10, -1, 5, 2, 8, 8, 8}},
      {"motion threshold 0", {0, 1, 10, 32, 0, 2, 8, 8, 8}}, {"step -8", {0, 1, 10, 32, 5, 2, -8, 8, 8}},
  };
  for (const Case& c : cases) EXPECT_EQ(Params(0, c.m), OMX_ErrorBadParameter) << c.what;
  EXPECT_EQ(Params(2), OMX_ErrorBadParameter);
  EXPECT_EQ(Params(-1), OMX_ErrorBadParameter);
  ZEL_ChannelEnable bad{5, 1};
  EXPECT_EQ(Config(OMX_IndexVendorConfigMotionEnable, &bad), OMX_ErrorBadParameter);
  EXPECT_EQ(Config(OMX_IndexVendorConfigMotionRearm, nullptr), OMX_ErrorBadParameter);
  EXPECT_EQ(Config(OMX_IndexVendorConfigSnapshot, &bad), OMX_ErrorUnsupportedIndex);  // not a motion index
  // The refused values changed nothing: detection runs on the defaults.
  EXPECT_GT(FeedUntilMotion(0, 0, kStillFrames + 60), kStillFrames - 1);
}

TEST_F(MotionComponentTest, PortParametersAndRole) {
  OMX_COMPONENTTYPE* h = driver_.h();
  OMX_PARAM_COMPONENTROLETYPE role{};
  setHeader(&role, sizeof role);
  ASSERT_EQ(h->GetParameter(h, OMX_IndexParamStandardComponentRole, &role), OMX_ErrorNone);
  EXPECT_STREQ(reinterpret_cast<char*>(role.cRole), "video.motion_detection");
  EXPECT_EQ(h->SetParameter(h, OMX_IndexParamStandardComponentRole, &role), OMX_ErrorIncorrectStateOperation);
  OMX_PORT_PARAM_TYPE ports{};
  setHeader(&ports, sizeof ports);
  ASSERT_EQ(h->GetParameter(h, OMX_IndexParamVideoInit, &ports), OMX_ErrorNone);
  EXPECT_EQ(ports.nPorts, 2u);
  OMX_VIDEO_PARAM_PORTFORMATTYPE fmt{};
  setHeader(&fmt, sizeof fmt);
  ASSERT_EQ(h->GetParameter(h, OMX_IndexParamVideoPortFormat, &fmt), OMX_ErrorNone);
  EXPECT_EQ(fmt.eColorFormat, 20);
  fmt.nPortIndex = 1;
  EXPECT_EQ(h->GetParameter(h, OMX_IndexParamVideoPortFormat, &fmt), OMX_ErrorBadPortIndex);
  OMX_PARAM_PORTDEFINITIONTYPE def{};
  setHeader(&def, sizeof def);
  def.nPortIndex = 0;
  ASSERT_EQ(h->GetParameter(h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  EXPECT_EQ(def.nBufferSize, 10240u);
  EXPECT_EQ(def.format.video.nFrameWidth, static_cast<OMX_U32>(kW));
  EXPECT_EQ(def.format.video.nFrameHeight, static_cast<OMX_U32>(kH));
}

}  // namespace

namespace {

// Port 1 of a real camera source tunnelled to the motion detection, as the
// camera client builds the graph: the camera supplies the buffers, the
// motion detection gives each back to it after looking, and only port 0
// (played by the test) releases the capture buffers.
TEST(MotionTunnel, CameraPortOneFeedsMotionDetectionThroughATunnel) {
  zeltest::ScopedBoardRoot root;
  ASSERT_EQ(ZEL_RTC_Open(), 1);
  ZEL_Camera_Config_Set_Default();
  ZEL_Camera_Config_Set_Camera_Count(1);
  ZEL_Camera_Config_Set_Camera_Size(0, kW, kH);
  auto cam = board::emu::device<board::emu::Camera>("/dev/video0");
  ASSERT_TRUE(cam);
  constexpr auto kOnset = std::chrono::milliseconds(800);
  cam->set_scene(board::emu::Camera::Scene::kStillThenObject, kOnset);

  omxtest::Client client;
  omxtest::Handle src, md;
  ASSERT_EQ(omx_camera_source_component_Constructor(src.h, const_cast<OMX_STRING>(CAMERA_SOURCE_NAME_0)),
            OMX_ErrorNone);
  ASSERT_EQ(omx_motion_detection_component_Constructor(md.h, const_cast<OMX_STRING>(MOTION_DETECTION_COMPONENT_NAME)),
            OMX_ErrorNone);
  client.Attach(src.h);
  client.Attach(md.h);
  ZEL_FrameSize size{kW, kH};
  ASSERT_EQ(src.h->SetParameter(src.h, OMX_IndexVendorParamFrameSize, &size), OMX_ErrorNone);
  ASSERT_EQ(OMX_SetupTunnel(src.h, 1, md.h, 0), OMX_ErrorNone);

  auto go = [&](OMX_STATETYPE target, std::vector<OMX_COMPONENTTYPE*> order, const std::function<void()>& between) {
    client.Clear();
    for (OMX_COMPONENTTYPE* h : order)
      ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, target, nullptr), OMX_ErrorNone);
    if (between) between();
    for (OMX_COMPONENTTYPE* h : order) ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, target)) << target;
  };
  std::vector<OMX_BUFFERHEADERTYPE*> port0;
  go(OMX_StateIdle, {md.h, src.h}, [&] {
    for (int i = 0; i < 4; ++i) {
      OMX_BUFFERHEADERTYPE* b = nullptr;
      ASSERT_EQ(src.h->AllocateBuffer(src.h, &b, 0, nullptr, CAMERA_PORT_BUFFER_SIZE), OMX_ErrorNone);
      port0.push_back(b);
    }
  });
  ASSERT_EQ(src.h->SetParameter(src.h, OMX_IndexVendorParamCameraOpen, nullptr), OMX_ErrorNone);
  go(OMX_StateExecuting, {md.h, src.h}, nullptr);
  ZEL_ChannelEnable on{0, 1};
  ASSERT_EQ(md.h->SetConfig(md.h, OMX_IndexVendorConfigMotionEnable, &on), OMX_ErrorNone);
  ZEL_Camera_Motion_Param params{0, 1, 10, 32, 5, 2, 8, 8, 8};
  ASSERT_EQ(md.h->SetConfig(md.h, OMX_IndexVendorConfigMotionParam, &params), OMX_ErrorNone);
  OMX_U32 cam_index = 0;
  ASSERT_EQ(src.h->SetConfig(src.h, OMX_IndexVendorConfigStartStreaming, &cam_index), OMX_ErrorNone);
  for (OMX_BUFFERHEADERTYPE* b : port0) ASSERT_EQ(src.h->FillThisBuffer(src.h, b), OMX_ErrorNone);

  auto motions = [&] {
    return client.Count([&](const omxtest::Event& e) {
      return e.component == md.h && e.event == OMX_EventVendorMotionDetected;
    });
  };
  int64_t first_ms = -1, fired_ms = -1;
  for (int n = 0; n < 120 && fired_ms < 0;) {
    ASSERT_TRUE(client.WaitBuffers(1));
    for (OMX_BUFFERHEADERTYPE* b : client.TakeDone()) {
      if (b->nFilledLen > 0) {
        ++n;
        if (first_ms < 0) first_ms = b->nTimeStamp;
        // The frame went out on port 1 first; give the motion detection a
        // moment with it before the capture buffer is refilled.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (motions() > 0 && fired_ms < 0) fired_ms = b->nTimeStamp;
        OMX_U32 index = b->pBuffer[8];
        ASSERT_EQ(src.h->SetConfig(src.h, OMX_IndexVendorConfigQueueCaptureBuffer, &index), OMX_ErrorNone);
      }
      b->nFilledLen = 0;
      src.h->FillThisBuffer(src.h, b);
    }
  }
  ASSERT_GT(fired_ms, 0) << "no motion reported";
  EXPECT_GE(fired_ms - first_ms + 33, kOnset.count()) << "motion on the still scene";

  uint8_t stop[ZEL_STOP_RECORD_HOLD_OFFSET + 4] = {};
  const OMX_U32 hold = 1;
  memcpy(stop + ZEL_STOP_RECORD_HOLD_OFFSET, &hold, 4);
  ASSERT_EQ(src.h->SetConfig(src.h, OMX_IndexVendorConfigStop, stop), OMX_ErrorNone);
  go(OMX_StateIdle, {src.h, md.h}, nullptr);
  go(OMX_StateLoaded, {md.h, src.h}, [&] {
    for (OMX_BUFFERHEADERTYPE* b : port0) src.h->FreeBuffer(src.h, 0, b);
  });
  ASSERT_EQ(src.h->SetParameter(src.h, OMX_IndexVendorParamCameraClose, &cam_index), OMX_ErrorNone);
  ZEL_RTC_Close();
}

}  // namespace
