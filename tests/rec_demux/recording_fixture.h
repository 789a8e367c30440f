// Recordings made by the real recording chain (emulated camera, video
// encoder, mux sink, audio fed by the test) in a fresh board root and store:
// the fixture the recorded-file demuxer's tests and the player component
// tests play them back with.
#pragma once

#include <unistd.h>
#include <atomic>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <iterator>
#include <thread>
#include "board/board.h"
#include "board/emu/camera.h"
#include "board/sound.h"
#include "media/record/audioenc/aenc_lib.h"
#include "media/record/audioenc/cdk_aenc.h"
#include "media/demux/cdmx.h"
#include "media/demux/mp4/mp4dmx.h"
#include "tests/mux_sink/mux_sink_fixture.h"
#include "recorder/components/omx_alsasrc_component.h"
#include "recorder/components/omx_camera_source_component.h"
#include "recorder/components/omx_cdkaenc_component.h"
#include "tests/audio_capture/wav_file.h"
#include "tests/cdk/cdk_test_hooks.h"

namespace rectest {

using namespace muxtest;

constexpr int kFrameRate = 10;
constexpr OMX_U32 kKeyInterval = 5;
constexpr int kFrames = 36;

inline zeltest::ToolResult Quiet(const std::vector<std::string>& argv) {
  zeltest::ToolOptions quiet;
  quiet.capture_out = true;
  quiet.err = zeltest::ToolErr::capture;
  return zeltest::run_tool(argv, quiet);
}

// Every video buffer that reaches the sink passes here; the first starts
// the recording at its own time stamp, as the camera client would just
// before it.
struct Tap {
  std::mutex m;
  std::condition_variable cv;
  int delivered = 0;
  OMX_TICKS last = 0;
  Sink* sink = nullptr;
  OMX_U32 mode = MUX_REC_CONTINUOUS;  // an event kind starts an event instead
  OMX_ERRORTYPE (*empty_this_buffer)(OMX_HANDLETYPE, OMX_BUFFERHEADERTYPE*) = nullptr;
};
inline Tap* g_tap = nullptr;

inline OMX_ERRORTYPE TapEmptyThisBuffer(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* b) {
  Tap& t = *g_tap;
  if (b->nInputPortIndex == 0 && b->nFilledLen > 0 && !(b->nFlags & OMX_BUFFERFLAG_CODECCONFIG)) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(t.m);
      first = t.delivered == 0;
    }
    if (first && t.mode == MUX_REC_CONTINUOUS) t.sink->Record(0x7f00004a, 0, 1, static_cast<uint64_t>(b->nTimeStamp));
    if (first && t.mode != MUX_REC_CONTINUOUS) t.sink->Record(0x7f000045, t.mode, 1, static_cast<uint64_t>(b->nTimeStamp));
    std::lock_guard<std::mutex> lock(t.m);
    ++t.delivered;
    t.last = b->nTimeStamp;
    t.cv.notify_all();
  }
  return t.empty_this_buffer(h, b);
}

inline OMX_PTR value(OMX_U32 v) { return reinterpret_cast<OMX_PTR>(static_cast<uintptr_t>(v)); }

class RecDemux : public MuxSinkTest {
 protected:
  void SetUp() override {
    MuxSinkTest::SetUp();
    hooks_ = cdktest::libc_hooks();
    cdktest::open_core(&hooks_);
    ZEL_Camera_Config_Set_Camera_Count(1);
  }
  void TearDown() override {
    for (OMX_COMPONENTTYPE* h : {cam, enc, asrc, aenc}) {
      if (h->pComponentPrivate) h->ComponentDeInit(h);
      free(h);
    }
    g_tap = nullptr;
    MuxSinkTest::TearDown();
  }
  // Records kFrames pictures in continuous files of one second; gives the
  // opened files' events.
  std::vector<Event> Record() {
    std::vector<Event> none;
    RecordInto(&none);
    return none;
  }
  void RecordInto(std::vector<Event>* result) {
  const bool real_audio = false;
  ZEL_Camera_Config_Set_File_Length(3);
  board::emu::device<board::emu::Camera>("/dev/video0")->set_frame_rate(kFrameRate);
  Sink sink(0);
  Tap tap;
  tap.sink = &sink;
  g_tap = &tap;
  tap.empty_this_buffer = sink.h->EmptyThisBuffer;
  sink.h->EmptyThisBuffer = TapEmptyThisBuffer;

  ASSERT_EQ(omx_camera_source_component_Constructor(cam, const_cast<char*>(CAMERA_SOURCE_NAME_0)), OMX_ErrorNone);
  ZEL_FrameSize size{320, 240};
  ASSERT_EQ(cam->SetParameter(cam, static_cast<OMX_INDEXTYPE>(0x7f000037), &size), OMX_ErrorNone);
  ASSERT_EQ(omx_videoenc_component_Constructor(enc, const_cast<char*>(VIDEO_ENCODER_NAME_0)), OMX_ErrorNone);
  enc_client.on_event = [&](OMX_U32 e, OMX_U32, OMX_U32 index) {
    if (e == static_cast<OMX_U32>(OMX_EventVendorFrameDone))
      cam->SetConfig(cam, static_cast<OMX_INDEXTYPE>(0x7f000061), &index);
  };
  ASSERT_EQ(cam->SetCallbacks(cam, cam_client.callbacks(), &cam_client), OMX_ErrorNone);
  ASSERT_EQ(enc->SetCallbacks(enc, enc_client.callbacks(), &enc_client), OMX_ErrorNone);
  ASSERT_EQ(cam->SendCommand(cam, OMX_CommandPortDisable, 1, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(cam_client.WaitEvent(OMX_EventCmdComplete, OMX_CommandPortDisable, 1));

  OMX_PARAM_PORTDEFINITIONTYPE def{};
  setHeader(&def, sizeof def);
  def.nPortIndex = 0;
  ASSERT_EQ(enc->GetParameter(enc, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  def.format.video.nFrameWidth = 320;
  def.format.video.nFrameHeight = 240;
  def.format.video.nBitrate = 256 * 1024;
  def.format.video.xFramerate = kFrameRate;
  ASSERT_EQ(enc->SetParameter(enc, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  for (auto [index, value] : {std::pair<OMX_U32, OMX_U32>{0x7f00003b, kKeyInterval}, {0x7f000036, 0},
                              {0x7f000055, 256 * 1024}})
    ASSERT_EQ(enc->SetParameter(enc, static_cast<OMX_INDEXTYPE>(index), &value), OMX_ErrorNone);
  // The sink as the camera client sets it up.
  def.nPortIndex = 0;
  ASSERT_EQ(sink.h->SetParameter(sink.h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  sink.Param(0x7f00003a, kFrameRate);
  sink.Param(0x7f000031, 1);
  if (mode_ != MUX_REC_CONTINUOUS) {
    sink.Param(0x7f000056, 1);  // pre-event seconds
    sink.Config(0x7f000058, 2);  // post-event seconds
    if (motion_) sink.Config(0x7f00003d, 1);
  }
  tap.mode = mode_;
  sink.Config(0x7f000048, static_cast<OMX_U32>(ZEL_Camera_Config_Get_File_Length()));

  ASSERT_EQ(OMX_SetupTunnel(cam, 0, enc, 0), OMX_ErrorNone);
  ASSERT_EQ(OMX_SetupTunnel(enc, 1, sink.h, 0), OMX_ErrorNone);
  std::vector<std::pair<OMX_COMPONENTTYPE*, Client*>> audio_chain;
  if (real_audio) {
    // 8 kHz mono PCM from the microphone, as the camera client sets it up.
    ASSERT_EQ(board_mkdirs("/mnt/SD0"), 0);
    ASSERT_TRUE(audiotest::MakeInputWav(board_path("/mnt/SD0/mic.wav"), 8000, 1, 12));
    ASSERT_EQ(board_sound_set_pcm({"/mnt/SD0/mic.wav", board::sound::PcmFault::None, {}}), 0);
    ASSERT_EQ(omx_alsasrc_component_Constructor(asrc, const_cast<char*>(OMX_ALSASRC_COMPONENT_NAME)), OMX_ErrorNone);
    ASSERT_EQ(omx_cdkaenc_component_Constructor(aenc, const_cast<char*>(OMX_CDKAENC_COMPONENT_NAME)), OMX_ErrorNone);
    ASSERT_EQ(asrc->SetCallbacks(asrc, asrc_client.callbacks(), &asrc_client), OMX_ErrorNone);
    ASSERT_EQ(aenc->SetCallbacks(aenc, aenc_client.callbacks(), &aenc_client), OMX_ErrorNone);
    ASSERT_EQ(OMX_SetupTunnel(asrc, 0, aenc, 0), OMX_ErrorNone);
    ASSERT_EQ(OMX_SetupTunnel(aenc, 1, sink.h, 1), OMX_ErrorNone);
    ASSERT_EQ(aenc->SetConfig(aenc, OMX_IndexVendorConfigAudioCodecType, value(CDK_AENC_TYPE_WAVE)), OMX_ErrorNone);
    ASSERT_EQ(aenc->SetConfig(aenc, OMX_IndexVendorConfigWaveFormatTag, value(AENC_TAG_PCM)), OMX_ErrorNone);
    ASSERT_EQ(aenc->SetConfig(aenc, OMX_IndexVendorConfigAudioChannelHint, value(1)), OMX_ErrorNone);
    ASSERT_EQ(aenc->SetConfig(aenc, OMX_IndexVendorConfigAudioRateIndex, value(1)), OMX_ErrorNone);
    OMX_AUDIO_PARAM_PCMMODETYPE pcm{};
    setHeader(&pcm, sizeof pcm);
    ASSERT_EQ(asrc->GetParameter(asrc, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorNone);
    pcm.nChannels = 1;
    pcm.nSamplingRate = 8000;
    ASSERT_EQ(asrc->SetConfig(asrc, OMX_IndexVendorConfigPcmFormat, &pcm), OMX_ErrorNone);
    audio_chain = {{aenc, &aenc_client}, {asrc, &asrc_client}};
  }
  sink.SendIdle(false, !real_audio);
  for (OMX_COMPONENTTYPE* h : {enc, cam}) ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  for (auto [h, c] : audio_chain) ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(sink.client.WaitCmd(OMX_StateIdle));
  ASSERT_TRUE(enc_client.WaitCmd(OMX_StateIdle));
  ASSERT_TRUE(cam_client.WaitCmd(OMX_StateIdle));
  for (auto [h, c] : audio_chain) ASSERT_TRUE(c->WaitCmd(OMX_StateIdle));
  OMX_U32 camera_index = 0;
  ASSERT_EQ(cam->SetParameter(cam, static_cast<OMX_INDEXTYPE>(0x7f00005e), &camera_index), OMX_ErrorNone);
  for (OMX_COMPONENTTYPE* h : {sink.h, enc, cam})
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
  for (auto [h, c] : audio_chain) ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(sink.client.WaitCmd(OMX_StateExecuting));
  ASSERT_TRUE(enc_client.WaitCmd(OMX_StateExecuting));
  ASSERT_TRUE(cam_client.WaitCmd(OMX_StateExecuting));
  for (auto [h, c] : audio_chain) ASSERT_TRUE(c->WaitCmd(OMX_StateExecuting));
  if (real_audio) {
    OMX_U32 start = 0;
    ASSERT_EQ(asrc->SetConfig(asrc, OMX_IndexVendorConfigSetAlsaStart, &start), OMX_ErrorNone);
  }

  // Audio beside the pictures: 100 ms of 8 kHz mono PCM at a time, stamped
  // on the pictures' clock.
  std::atomic<bool> audio_on{!real_audio};
  std::thread audio([&] {
    std::vector<uint8_t> pcm(1600);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>((i * 37) & 0xff);
    while (audio_on.load()) {
      OMX_TICKS last;
      {
        std::lock_guard<std::mutex> lock(tap.m);
        last = tap.last;
      }
      // Each block starts differently: the store drops a repeated start.
      pcm[0] = static_cast<uint8_t>(pcm[0] + 1);
      if (last > 0) sink.FeedAudio(pcm, static_cast<uint64_t>(last) + 50);
      usleep(100000);
    }
  });
  ASSERT_EQ(cam->SetConfig(cam, static_cast<OMX_INDEXTYPE>(0x7f000062), &camera_index), OMX_ErrorNone);
  {
    std::unique_lock<std::mutex> lock(tap.m);
    ASSERT_TRUE(tap.cv.wait_for(lock, kWait, [&] { return tap.delivered >= kFrames; }));
  }
  // An event ends by itself after its post-event seconds of pictures.
  if (mode_ != MUX_REC_CONTINUOUS) {
    ASSERT_TRUE(sink.client.WaitCount(0x7f000018, 1));
  }
  uint8_t stop[160] = {};
  const OMX_U32 hold = 1;
  memcpy(stop + ZEL_STOP_RECORD_HOLD_OFFSET, &hold, sizeof hold);
  ASSERT_EQ(cam->SetConfig(cam, static_cast<OMX_INDEXTYPE>(0x7f00000f), stop), OMX_ErrorNone);
  // The encoder finishes what it has; the sink writes every picture (the
  // audio that keeps coming moves the last one out of the queue).
  usleep(500000);
  // (An event has ended already: nothing reads that queue then.)
  if (mode_ == MUX_REC_CONTINUOUS) {
    for (int i = 0; i < 5000 && MuxDoubleQueueGetRecCount(sink.priv()->hEventQueue, MUX_MEDIA_VIDEO) > 0; ++i)
      usleep(2000);
    EXPECT_EQ(MuxDoubleQueueGetRecCount(sink.priv()->hEventQueue, MUX_MEDIA_VIDEO), 0);
  }
  audio_on.store(false);
  audio.join();
  if (mode_ == MUX_REC_CONTINUOUS) {
    sink.Record(0x7f00004a, 0, 0, 0);
    ASSERT_TRUE(sink.client.WaitEvent(0x7f000018, MUX_REC_CONTINUOUS, 1));
  } else {
    ASSERT_TRUE(sink.client.WaitCount(0x7f000018, 1));
  }
  if (real_audio) {
    OMX_U32 end = 1;
    ASSERT_EQ(asrc->SetParameter(asrc, OMX_IndexVendorParamEncEnd, &end), OMX_ErrorNone);
    ASSERT_EQ(aenc->SetParameter(aenc, OMX_IndexVendorParamEncEnd, &end), OMX_ErrorNone);
  }
  for (auto [h, c] : audio_chain) ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  for (OMX_COMPONENTTYPE* h : {cam, enc, sink.h})
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(cam_client.WaitCmd(OMX_StateIdle, 2));
  ASSERT_TRUE(enc_client.WaitCmd(OMX_StateIdle, 2));
  ASSERT_TRUE(sink.client.WaitCmd(OMX_StateIdle, 2));
  for (auto [h, c] : audio_chain) ASSERT_TRUE(c->WaitCmd(OMX_StateIdle, 2));
  for (OMX_COMPONENTTYPE* h : {enc, cam})
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
  for (auto [h, c] : audio_chain) ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
  sink.ToLoaded();
  ASSERT_TRUE(enc_client.WaitCmd(OMX_StateLoaded));
  ASSERT_TRUE(cam_client.WaitCmd(OMX_StateLoaded));
  for (auto [h, c] : audio_chain) ASSERT_TRUE(c->WaitCmd(OMX_StateLoaded));
  ASSERT_EQ(cam->SetParameter(cam, static_cast<OMX_INDEXTYPE>(0x7f00005f), &camera_index), OMX_ErrorNone);

    *result = sink.client.Events(0x7f00001a);
  }
  static OMX_COMPONENTTYPE* NewHandle() { return static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE))); }
  OMX_COMPONENTTYPE* cam = NewHandle();
  OMX_COMPONENTTYPE* enc = NewHandle();
  OMX_COMPONENTTYPE* asrc = NewHandle();
  OMX_COMPONENTTYPE* aenc = NewHandle();
  Client cam_client, enc_client, asrc_client, aenc_client;
  cdk_callback_t hooks_{};
  OMX_U32 mode_ = MUX_REC_CONTINUOUS;
  bool motion_ = false;
};

}  // namespace rectest
