// A recording made by the real chain (emulated camera, VPU encoder, mux
// sink) plays through the recorded-file demuxer into the video decoder: its
// head file, then the store; every picture the decoder hands out equals
// ffmpeg's decoding of the same H.264 samples.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "board/emu/camera.h"
#include "recorder/components/omx_camera_source_component.h"
#include "tests/mux_sink/mux_sink_fixture.h"
#include "tests/vdec_component/vdec_harness.h"

namespace {

using namespace muxtest;

constexpr int kFrameRate = 10;
constexpr OMX_U32 kKeyInterval = 5;
constexpr int kFrames = 16;
constexpr uint32_t kW = 320, kH = 240;

// The first picture that reaches the sink starts the recording at its time.
struct Tap {
  std::mutex m;
  std::condition_variable cv;
  int delivered = 0;
  OMX_TICKS last = 0;
  Sink* sink = nullptr;
  OMX_ERRORTYPE (*empty_this_buffer)(OMX_HANDLETYPE, OMX_BUFFERHEADERTYPE*) = nullptr;
};
Tap* g_tap = nullptr;

OMX_ERRORTYPE TapEmptyThisBuffer(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* b) {
  Tap& t = *g_tap;
  if (b->nInputPortIndex == 0 && b->nFilledLen > 0 && !(b->nFlags & OMX_BUFFERFLAG_CODECCONFIG)) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(t.m);
      first = t.delivered == 0;
    }
    if (first) t.sink->Record(0x7f00004a, 0, 1, static_cast<uint64_t>(b->nTimeStamp));
    std::lock_guard<std::mutex> lock(t.m);
    ++t.delivered;
    t.last = b->nTimeStamp;
    t.cv.notify_all();
  }
  return t.empty_this_buffer(h, b);
}

class VdecRecording : public MuxSinkTest, public vdectest::Harness {
 protected:
  void SetUp() override {
    MuxSinkTest::SetUp();
    ZEL_Camera_Config_Set_Camera_Count(1);
    Begin();
    width_ = kW;
    height_ = kH;
  }
  void TearDown() override {
    End();
    for (OMX_COMPONENTTYPE* c : {cam, enc}) {
      if (c->pComponentPrivate) c->ComponentDeInit(c);
      free(c);
    }
    g_tap = nullptr;
    MuxSinkTest::TearDown();
  }

  // kFrames pictures into a continuous recording; the path of its head file.
  std::string Record() {
    ZEL_Camera_Config_Set_File_Length(3);
    board::emu::device<board::emu::Camera>("/dev/video0")->set_frame_rate(kFrameRate);
    Sink sink(0);
    Tap tap;
    tap.sink = &sink;
    g_tap = &tap;
    tap.empty_this_buffer = sink.h->EmptyThisBuffer;
    sink.h->EmptyThisBuffer = TapEmptyThisBuffer;
    EXPECT_EQ(omx_camera_source_component_Constructor(cam, const_cast<char*>(CAMERA_SOURCE_NAME_0)), OMX_ErrorNone);
    ZEL_FrameSize size{kW, kH};
    EXPECT_EQ(cam->SetParameter(cam, static_cast<OMX_INDEXTYPE>(0x7f000037), &size), OMX_ErrorNone);
    EXPECT_EQ(omx_videoenc_component_Constructor(enc, const_cast<char*>(VIDEO_ENCODER_NAME_0)), OMX_ErrorNone);
    enc_client.on_event = [&](OMX_U32 e, OMX_U32, OMX_U32 index) {
      if (e == static_cast<OMX_U32>(OMX_EventVendorFrameDone))
        cam->SetConfig(cam, static_cast<OMX_INDEXTYPE>(0x7f000061), &index);
    };
    EXPECT_EQ(cam->SetCallbacks(cam, cam_client.callbacks(), &cam_client), OMX_ErrorNone);
    EXPECT_EQ(enc->SetCallbacks(enc, enc_client.callbacks(), &enc_client), OMX_ErrorNone);
    EXPECT_EQ(cam->SendCommand(cam, OMX_CommandPortDisable, 1, nullptr), OMX_ErrorNone);
    EXPECT_TRUE(cam_client.WaitEvent(OMX_EventCmdComplete, OMX_CommandPortDisable, 1));
    OMX_PARAM_PORTDEFINITIONTYPE def{};
    setHeader(&def, sizeof def);
    def.nPortIndex = 0;
    EXPECT_EQ(enc->GetParameter(enc, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    def.format.video.nFrameWidth = kW;
    def.format.video.nFrameHeight = kH;
    def.format.video.nBitrate = 256 * 1024;
    def.format.video.xFramerate = kFrameRate;
    EXPECT_EQ(enc->SetParameter(enc, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    for (auto [index, value] : {std::pair<OMX_U32, OMX_U32>{0x7f00003b, kKeyInterval}, {0x7f000036, 0},
                                {0x7f000055, 256 * 1024}})
      EXPECT_EQ(enc->SetParameter(enc, static_cast<OMX_INDEXTYPE>(index), &value), OMX_ErrorNone);
    def.nPortIndex = 0;
    EXPECT_EQ(sink.h->SetParameter(sink.h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    sink.Param(0x7f00003a, kFrameRate);
    sink.Param(0x7f000031, 1);
    sink.Config(0x7f000048, static_cast<OMX_U32>(ZEL_Camera_Config_Get_File_Length()));
    EXPECT_EQ(OMX_SetupTunnel(cam, 0, enc, 0), OMX_ErrorNone);
    EXPECT_EQ(OMX_SetupTunnel(enc, 1, sink.h, 0), OMX_ErrorNone);
    sink.SendIdle(false, true);
    for (OMX_COMPONENTTYPE* c : {enc, cam})
      EXPECT_EQ(c->SendCommand(c, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    EXPECT_TRUE(sink.client.WaitCmd(OMX_StateIdle));
    EXPECT_TRUE(enc_client.WaitCmd(OMX_StateIdle));
    EXPECT_TRUE(cam_client.WaitCmd(OMX_StateIdle));
    OMX_U32 camera_index = 0;
    EXPECT_EQ(cam->SetParameter(cam, static_cast<OMX_INDEXTYPE>(0x7f00005e), &camera_index), OMX_ErrorNone);
    for (OMX_COMPONENTTYPE* c : {sink.h, enc, cam})
      EXPECT_EQ(c->SendCommand(c, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
    EXPECT_TRUE(sink.client.WaitCmd(OMX_StateExecuting));
    EXPECT_TRUE(enc_client.WaitCmd(OMX_StateExecuting));
    EXPECT_TRUE(cam_client.WaitCmd(OMX_StateExecuting));
    // Audio beside the pictures moves the last picture out of the mux queue.
    std::atomic<bool> audio_on{true};
    std::thread audio([&] {
      std::vector<uint8_t> pcm(1600);
      while (audio_on.load()) {
        OMX_TICKS last;
        {
          std::lock_guard<std::mutex> lock(tap.m);
          last = tap.last;
        }
        pcm[0] = static_cast<uint8_t>(pcm[0] + 1);
        if (last > 0) sink.FeedAudio(pcm, static_cast<uint64_t>(last) + 50);
        usleep(100000);
      }
    });
    EXPECT_EQ(cam->SetConfig(cam, static_cast<OMX_INDEXTYPE>(0x7f000062), &camera_index), OMX_ErrorNone);
    {
      std::unique_lock<std::mutex> lock(tap.m);
      EXPECT_TRUE(tap.cv.wait_for(lock, vdectest::kWait, [&] { return tap.delivered >= kFrames; }));
    }
    uint8_t stop[160] = {};
    const OMX_U32 hold = 1;
    memcpy(stop + ZEL_STOP_RECORD_HOLD_OFFSET, &hold, sizeof hold);
    EXPECT_EQ(cam->SetConfig(cam, static_cast<OMX_INDEXTYPE>(0x7f00000f), stop), OMX_ErrorNone);
    usleep(300000);
    for (int i = 0; i < 5000 && MuxDoubleQueueGetRecCount(sink.priv()->hEventQueue, MUX_MEDIA_VIDEO) > 0; ++i)
      usleep(2000);
    audio_on.store(false);
    audio.join();
    sink.Record(0x7f00004a, 0, 0, 0);
    EXPECT_TRUE(sink.client.WaitEvent(0x7f000018, MUX_REC_CONTINUOUS, 1));
    for (OMX_COMPONENTTYPE* c : {cam, enc, sink.h})
      EXPECT_EQ(c->SendCommand(c, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    EXPECT_TRUE(cam_client.WaitCmd(OMX_StateIdle, 2));
    EXPECT_TRUE(enc_client.WaitCmd(OMX_StateIdle, 2));
    EXPECT_TRUE(sink.client.WaitCmd(OMX_StateIdle, 2));
    for (OMX_COMPONENTTYPE* c : {enc, cam})
      EXPECT_EQ(c->SendCommand(c, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
    sink.ToLoaded();
    EXPECT_TRUE(enc_client.WaitCmd(OMX_StateLoaded));
    EXPECT_TRUE(cam_client.WaitCmd(OMX_StateLoaded));
    EXPECT_EQ(cam->SetParameter(cam, static_cast<OMX_INDEXTYPE>(0x7f00005f), &camera_index), OMX_ErrorNone);
    const std::vector<Event> opened = sink.client.Events(0x7f00001a);
    return opened.empty() ? std::string() : opened[0].path;
  }

  static OMX_COMPONENTTYPE* NewHandle() { return static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE))); }
  OMX_COMPONENTTYPE* cam = NewHandle();
  OMX_COMPONENTTYPE* enc = NewHandle();
  Client cam_client, enc_client;
};

TEST_F(VdecRecording, EveryPictureOfARecordingAsFfmpegDecodesIt) {
  const std::string path = Record();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(path.empty());
  BecomeReader();
  stream_.file = Real(path);
  ASSERT_TRUE(vdectest::read_samples(&stream_, &hooks_));
  ASSERT_GE(stream_.samples.size(), static_cast<size_t>(kFrames - 2));
  // The same samples as one H.264 stream are ffmpeg's to decode.
  std::string es;
  for (const vdectest::Sample& s : stream_.samples) es.append(reinterpret_cast<const char*>(s.data.data()), s.data.size());
  const std::string h264 = root.dir() + "/recording.h264";
  std::ofstream(h264, std::ios::binary) << es;
  reference_ = vdectest::reference_frames(h264, kW, kH, "h264");
  ASSERT_EQ(reference_.size(), stream_.samples.size());
  Start();
  Harness::Play();
  ExpectFrames(vdectest::range(0, stream_.samples.size()));
}

}  // namespace
