// One channel of the real recording chain as the camera client builds it:
// the camera source on an emulated camera, the video encoder tunnelled to
// it, the mux sink tunnelled to the encoder, and a tap on the sink's video
// port that starts the recording at the first picture's time stamp and
// counts the pictures. The tests, and the benchmark, drive what happens
// between the start and the stop themselves.
#pragma once

#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "board/emu/camera.h"
#include "recorder/components/omx_camera_source_component.h"
#include "tests/mux_sink/mux_sink_fixture.h"
#include "tests/venc_component/videoenc_fixture.h"

namespace muxtest {

// Every video buffer that reaches a tapped sink passes here; the first
// picture starts the recording at its own time stamp, as the camera client
// would just before it.
struct Tap {
  std::mutex m;
  std::condition_variable cv;
  int delivered = 0;
  int taken_in = 0;  // pictures the sink's buffer thread has put in its queue (with count_taken_in)
  OMX_TICKS last = 0;
  Sink* sink = nullptr;
  OMX_U32 mode = MUX_REC_CONTINUOUS;  // an event kind starts an event instead
  OMX_ERRORTYPE (*empty_this_buffer)(OMX_HANDLETYPE, OMX_BUFFERHEADERTYPE*) = nullptr;
  void (*buffer_callback)(OMX_COMPONENTTYPE*, OMX_BUFFERHEADERTYPE*) = nullptr;

  bool WaitDelivered(int n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, kWait, [&] { return delivered >= n; });
  }
  OMX_TICKS Last() {
    std::lock_guard<std::mutex> lock(m);
    return last;
  }
  int Delivered() {
    std::lock_guard<std::mutex> lock(m);
    return delivered;
  }
};

namespace tap_detail {

inline std::atomic<Tap*> g_taps[4];

inline Tap& TapOf(OMX_HANDLETYPE h) {
  for (std::atomic<Tap*>& slot : g_taps) {
    Tap* t = slot.load();
    if (t && t->sink->h == h) return *t;
  }
  abort();  // a tapped slot outlives its tap
}

inline bool IsPicture(const OMX_BUFFERHEADERTYPE* b) {
  return b->nInputPortIndex == 0 && b->nFilledLen > 0 && !(b->nFlags & OMX_BUFFERFLAG_CODECCONFIG);
}

inline OMX_ERRORTYPE TapEmptyThisBuffer(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* b) {
  Tap& t = TapOf(h);
  if (IsPicture(b)) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(t.m);
      first = t.delivered == 0;
    }
    if (first && t.mode == MUX_REC_CONTINUOUS) t.sink->Record(0x7f00004a, 0, 1, static_cast<uint64_t>(b->nTimeStamp));
    if (first && t.mode != MUX_REC_CONTINUOUS)
      t.sink->Record(0x7f000045, t.mode, 1, static_cast<uint64_t>(b->nTimeStamp));
    std::lock_guard<std::mutex> lock(t.m);
    ++t.delivered;
    t.last = b->nTimeStamp;
    t.cv.notify_all();
  }
  return t.empty_this_buffer(h, b);
}

// The sink's buffer thread takes a delivered picture in some time after its
// delivery; this counts it once it is in the sink's queue.
inline void TapBufferCallback(OMX_COMPONENTTYPE* h, OMX_BUFFERHEADERTYPE* b) {
  Tap& t = TapOf(h);
  const bool picture = IsPicture(b);
  t.buffer_callback(h, b);
  if (!picture) return;
  std::lock_guard<std::mutex> lock(t.m);
  ++t.taken_in;
  t.cv.notify_all();
}

}  // namespace tap_detail

// What a chain is built with; the defaults are the tests' small recording.
struct ChainSettings {
  int channel = 0;
  vetest::EncoderSetup encoder{};  // the camera's picture size and rate too
  bool sink_bit_rate = false;      // tells the sink the bit rate too
  bool file_length = true;         // tells the sink the configuration's file length
  bool count_taken_in = false;
  OMX_U32 mode = MUX_REC_CONTINUOUS;  // what the first picture starts
};

// The sink's other components: the audio source and encoder of a test that
// records the microphone, tunnelled to the sink's audio port.
using Components = std::vector<std::pair<OMX_COMPONENTTYPE*, Client*>>;

class RecordingChain {
 public:
  explicit RecordingChain(const ChainSettings& s) : s_(s), sink(s.channel) {
    tap.sink = &sink;
    tap.mode = s.mode;
    tap.empty_this_buffer = sink.h->EmptyThisBuffer;
    sink.h->EmptyThisBuffer = tap_detail::TapEmptyThisBuffer;
    if (s.count_taken_in) {
      tap.buffer_callback = sink.priv()->BufferMgmtCallback;
      sink.priv()->BufferMgmtCallback = tap_detail::TapBufferCallback;
    }
    for (std::atomic<Tap*>& slot : tap_detail::g_taps) {
      Tap* none = nullptr;
      if (slot.compare_exchange_strong(none, &tap)) break;
    }
    camera = board::emu::device<board::emu::Camera>("/dev/video" + std::to_string(s.channel));
    camera->set_frame_rate(s.encoder.frame_rate);
  }
  ~RecordingChain() {
    for (OMX_COMPONENTTYPE* h : {cam, enc}) {
      if (h->pComponentPrivate) h->ComponentDeInit(h);
      free(h);
    }
    for (std::atomic<Tap*>& slot : tap_detail::g_taps) {
      Tap* mine = &tap;
      slot.compare_exchange_strong(mine, nullptr);
    }
  }
  RecordingChain(const RecordingChain&) = delete;
  RecordingChain& operator=(const RecordingChain&) = delete;

  // The three components with their parameters as the camera client sets
  // them (motion detection, on the camera's second port, is not part of the
  // chain); parameters of the sink's own follow before Tunnel.
  void Build() {
    const char* cams[] = {CAMERA_SOURCE_NAME_0, CAMERA_SOURCE_NAME_1, CAMERA_SOURCE_NAME_2, CAMERA_SOURCE_NAME_3};
    const char* encs[] = {VIDEO_ENCODER_NAME_0, VIDEO_ENCODER_NAME_1, VIDEO_ENCODER_NAME_2, VIDEO_ENCODER_NAME_3};
    ASSERT_EQ(omx_camera_source_component_Constructor(cam, const_cast<char*>(cams[s_.channel])), OMX_ErrorNone);
    ZEL_FrameSize size{s_.encoder.width, s_.encoder.height};
    ASSERT_EQ(cam->SetParameter(cam, static_cast<OMX_INDEXTYPE>(0x7f000037), &size), OMX_ErrorNone);
    ASSERT_EQ(omx_videoenc_component_Constructor(enc, const_cast<char*>(encs[s_.channel])), OMX_ErrorNone);
    enc_client.on_event = [this](OMX_U32 e, OMX_U32, OMX_U32 index) {
      if (e == static_cast<OMX_U32>(OMX_EventVendorFrameDone))
        cam->SetConfig(cam, static_cast<OMX_INDEXTYPE>(0x7f000061), &index);
    };
    ASSERT_EQ(cam->SetCallbacks(cam, cam_client.callbacks(), &cam_client), OMX_ErrorNone);
    ASSERT_EQ(enc->SetCallbacks(enc, enc_client.callbacks(), &enc_client), OMX_ErrorNone);
    ASSERT_EQ(cam->SendCommand(cam, OMX_CommandPortDisable, 1, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(cam_client.WaitEvent(OMX_EventCmdComplete, OMX_CommandPortDisable, 1));

    OMX_PARAM_PORTDEFINITIONTYPE def{};
    ASSERT_NO_FATAL_FAILURE(vetest::SetUpEncoder(enc, s_.encoder, &def));
    // The sink as the camera client sets it up.
    def.nPortIndex = 0;
    ASSERT_EQ(sink.h->SetParameter(sink.h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    sink.Param(0x7f00003a, s_.encoder.frame_rate);
    if (s_.sink_bit_rate) sink.Param(0x7f000055, s_.encoder.bit_rate);
    sink.Param(0x7f000031, 1);
  }
  void Tunnel() {
    if (s_.file_length) sink.Config(0x7f000048, static_cast<OMX_U32>(ZEL_Camera_Config_Get_File_Length()));
    ASSERT_EQ(OMX_SetupTunnel(cam, 0, enc, 0), OMX_ErrorNone);
    ASSERT_EQ(OMX_SetupTunnel(enc, 1, sink.h, 0), OMX_ErrorNone);
  }

  // Idle (the test feeds the sink's audio port unless others do), the
  // camera open, Executing: the camera client's order.
  void Start(const Components& others = {}) {
    sink.SendIdle(false, others.empty());
    for (OMX_COMPONENTTYPE* h : {enc, cam})
      ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    Send(others, OMX_StateIdle);
    ASSERT_TRUE(sink.client.WaitCmd(OMX_StateIdle));
    ASSERT_TRUE(enc_client.WaitCmd(OMX_StateIdle));
    ASSERT_TRUE(cam_client.WaitCmd(OMX_StateIdle));
    Wait(others, OMX_StateIdle, 1);
    ASSERT_EQ(cam->SetParameter(cam, static_cast<OMX_INDEXTYPE>(0x7f00005e), &index_), OMX_ErrorNone);
    for (OMX_COMPONENTTYPE* h : {sink.h, enc, cam})
      ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
    Send(others, OMX_StateExecuting);
    ASSERT_TRUE(sink.client.WaitCmd(OMX_StateExecuting));
    ASSERT_TRUE(enc_client.WaitCmd(OMX_StateExecuting));
    ASSERT_TRUE(cam_client.WaitCmd(OMX_StateExecuting));
    Wait(others, OMX_StateExecuting, 1);
  }
  void StartStreaming() {
    ASSERT_EQ(cam->SetConfig(cam, static_cast<OMX_INDEXTYPE>(0x7f000062), &index_), OMX_ErrorNone);
  }
  // The camera's stop with the hold: no picture leaves it afterwards.
  void StopStreaming() {
    uint8_t stop[160] = {};
    const OMX_U32 hold = 1;
    memcpy(stop + ZEL_STOP_RECORD_HOLD_OFFSET, &hold, sizeof hold);
    ASSERT_EQ(cam->SetConfig(cam, static_cast<OMX_INDEXTYPE>(0x7f00000f), stop), OMX_ErrorNone);
  }
  // Waits a bounded time until the sink's queue holds no picture; whether
  // it emptied.
  bool DrainPictures() {
    for (int i = 0; i < 5000 && MuxDoubleQueueGetRecCount(sink.priv()->hEventQueue, MUX_MEDIA_VIDEO) > 0; ++i)
      usleep(2000);
    return MuxDoubleQueueGetRecCount(sink.priv()->hEventQueue, MUX_MEDIA_VIDEO) == 0;
  }
  // Idle, Loaded and the camera closed, once the recording has ended.
  void Stop(const Components& others = {}) {
    Send(others, OMX_StateIdle);
    for (OMX_COMPONENTTYPE* h : {cam, enc, sink.h})
      ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(cam_client.WaitCmd(OMX_StateIdle, 2));
    ASSERT_TRUE(enc_client.WaitCmd(OMX_StateIdle, 2));
    ASSERT_TRUE(sink.client.WaitCmd(OMX_StateIdle, 2));
    Wait(others, OMX_StateIdle, 2);
    for (OMX_COMPONENTTYPE* h : {enc, cam})
      ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
    Send(others, OMX_StateLoaded);
    sink.ToLoaded();
    ASSERT_TRUE(enc_client.WaitCmd(OMX_StateLoaded));
    ASSERT_TRUE(cam_client.WaitCmd(OMX_StateLoaded));
    Wait(others, OMX_StateLoaded, 1);
    ASSERT_EQ(cam->SetParameter(cam, static_cast<OMX_INDEXTYPE>(0x7f00005f), &index_), OMX_ErrorNone);
  }

  static OMX_COMPONENTTYPE* NewHandle() {
    return static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE)));
  }

 private:
  static void Send(const Components& others, OMX_STATETYPE s) {
    for (auto [h, c] : others) ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, s, nullptr), OMX_ErrorNone);
  }
  static void Wait(const Components& others, OMX_STATETYPE s, size_t n) {
    for (auto [h, c] : others) ASSERT_TRUE(c->WaitCmd(s, n));
  }
  ChainSettings s_;
  OMX_U32 index_ = static_cast<OMX_U32>(s_.channel);

 public:
  Sink sink;
  Tap tap;
  OMX_COMPONENTTYPE* cam = NewHandle();
  OMX_COMPONENTTYPE* enc = NewHandle();
  Client cam_client, enc_client;
  std::shared_ptr<board::emu::Camera> camera;
};

// Sound beside the pictures: a block of PCM every period into each tapped
// sink, stamped offset_ms after its newest picture (nothing before the
// first). With vary_start each block begins differently, as the store drops
// a block that begins as the one before it.
class SoundFeed {
 public:
  SoundFeed(std::vector<Tap*> taps, std::vector<uint8_t> pcm, int period_ms, int offset_ms, bool vary_start)
      : thread_([=, this]() mutable {
          while (on_.load()) {
            if (vary_start) pcm[0] = static_cast<uint8_t>(pcm[0] + 1);
            for (Tap* t : taps) {
              const OMX_TICKS last = t->Last();
              if (last > 0) t->sink->FeedAudio(pcm, static_cast<uint64_t>(last) + offset_ms);
            }
            usleep(period_ms * 1000);
          }
        }) {}
  ~SoundFeed() { Stop(); }
  void Stop() {
    on_.store(false);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> on_{true};
  std::thread thread_;
};

// 100 ms of 8 kHz mono PCM: the pattern the tests feed.
inline std::vector<uint8_t> PcmPattern(size_t bytes = 1600, unsigned step = 37) {
  std::vector<uint8_t> pcm(bytes);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>((i * step) & 0xff);
  return pcm;
}

}  // namespace muxtest
