// Two channels of 1280x720 at 30 frames/s with audio, recorded for 20 s at
// real time on a card image: camera source, video encoder and mux sink per
// channel, audio frames fed into both sinks beside the pictures. Reports the
// pictures delivered to the sinks against those read back from the store,
// and the CPU time of each sink's threads (its buffer thread and its
// recording thread, which also runs the store's writes) per second of
// stream. The emulated encoding runs in other threads and is not counted.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "board/emu/camera.h"
#include "recorder/components/omx_camera_source_component.h"
#include "tests/mux_sink/mux_sink_fixture.h"

namespace {

using namespace muxtest;

constexpr int kFrameRate = 30;
constexpr int kSeconds = 20;
constexpr OMX_U32 kBitRate = 4 * 1048576;

struct Tap {
  std::mutex m;
  int delivered = 0;
  OMX_TICKS last = 0;
  Sink* sink = nullptr;
  OMX_ERRORTYPE (*empty_this_buffer)(OMX_HANDLETYPE, OMX_BUFFERHEADERTYPE*) = nullptr;
};
Tap g_taps[2];

template <int N>
OMX_ERRORTYPE TapEmptyThisBuffer(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* b) {
  Tap& t = g_taps[N];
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
  }
  return t.empty_this_buffer(h, b);
}

double thread_cpu_seconds(pthread_t thread) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

struct Channel {
  OMX_COMPONENTTYPE* cam = static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE)));
  OMX_COMPONENTTYPE* enc = static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE)));
  Client cam_client, enc_client;
  Sink* sink = nullptr;
  ~Channel() {
    for (OMX_COMPONENTTYPE* h : {cam, enc}) {
      if (h->pComponentPrivate) h->ComponentDeInit(h);
      free(h);
    }
  }
};

bool Build(Channel& c, int n) {
  const char* cams[] = {CAMERA_SOURCE_NAME_0, CAMERA_SOURCE_NAME_1};
  const char* encs[] = {VIDEO_ENCODER_NAME_0, VIDEO_ENCODER_NAME_1};
  if (omx_camera_source_component_Constructor(c.cam, const_cast<char*>(cams[n])) != OMX_ErrorNone) return false;
  ZEL_FrameSize size{1280, 720};
  c.cam->SetParameter(c.cam, static_cast<OMX_INDEXTYPE>(0x7f000037), &size);
  if (omx_videoenc_component_Constructor(c.enc, const_cast<char*>(encs[n])) != OMX_ErrorNone) return false;
  c.enc_client.on_event = [&c](OMX_U32 e, OMX_U32, OMX_U32 index) {
    if (e == static_cast<OMX_U32>(OMX_EventVendorFrameDone))
      c.cam->SetConfig(c.cam, static_cast<OMX_INDEXTYPE>(0x7f000061), &index);
  };
  c.cam->SetCallbacks(c.cam, c.cam_client.callbacks(), &c.cam_client);
  c.enc->SetCallbacks(c.enc, c.enc_client.callbacks(), &c.enc_client);
  c.cam->SendCommand(c.cam, OMX_CommandPortDisable, 1, nullptr);
  if (!c.cam_client.WaitEvent(OMX_EventCmdComplete, OMX_CommandPortDisable, 1)) return false;
  OMX_PARAM_PORTDEFINITIONTYPE def{};
  setHeader(&def, sizeof def);
  def.nPortIndex = 0;
  c.enc->GetParameter(c.enc, OMX_IndexParamPortDefinition, &def);
  def.format.video.nFrameWidth = 1280;
  def.format.video.nFrameHeight = 720;
  def.format.video.nBitrate = kBitRate;
  def.format.video.xFramerate = kFrameRate;
  c.enc->SetParameter(c.enc, OMX_IndexParamPortDefinition, &def);
  OMX_U32 word = kFrameRate;
  c.enc->SetParameter(c.enc, static_cast<OMX_INDEXTYPE>(0x7f00003b), &word);
  word = kBitRate;
  c.enc->SetParameter(c.enc, static_cast<OMX_INDEXTYPE>(0x7f000055), &word);
  c.sink->h->SetParameter(c.sink->h, OMX_IndexParamPortDefinition, &def);
  c.sink->Param(0x7f00003a, kFrameRate);
  c.sink->Param(0x7f000055, kBitRate);
  c.sink->Param(0x7f000031, 1);
  return OMX_SetupTunnel(c.cam, 0, c.enc, 0) == OMX_ErrorNone && OMX_SetupTunnel(c.enc, 1, c.sink->h, 0) == OMX_ErrorNone;
}

void BM_TwoChannels720p30WithAudio(benchmark::State& state) {
  for (auto _ : state) {
    zeltest::ScopedBoardRoot root;
    setenv("TZ", "UTC", 0);
    qrxtest::card()->set_size_kb(qrxtest::kCard8G);
    QRX_Format(20, 50, 20, 10);
    QRX_Init(4, 1, 0x400000);
    ZelCameraStatusBlock block{};
    zel_status_block_set_defaults(&block);
    block.rec_channel_count = 2;
    ZEL_Camera_Status_Block.store(&block);
    ZEL_Camera_Config_Set_Default();
    ZEL_Camera_Config_Set_Channel_Count(2);
    ZEL_RTC_Open();
    for (const char* dev : {"/dev/video0", "/dev/video1"})
      board::emu::device<board::emu::Camera>(dev)->set_frame_rate(kFrameRate);

    double sink_cpu = 0;
    int delivered = 0, stored = 0;
    {
      Sink s0(0), s1(1);
      Channel ch[2];
      Sink* sinks[2] = {&s0, &s1};
      bool ok = true;
      for (int n = 0; n < 2; ++n) {
        g_taps[n].delivered = 0;
        g_taps[n].last = 0;
        g_taps[n].sink = sinks[n];
        g_taps[n].empty_this_buffer = sinks[n]->h->EmptyThisBuffer;
        sinks[n]->h->EmptyThisBuffer = n == 0 ? TapEmptyThisBuffer<0> : TapEmptyThisBuffer<1>;
        ch[n].sink = sinks[n];
        ok = ok && Build(ch[n], n);
      }
      if (!ok) {
        state.SkipWithError("graph build failed");
        break;
      }
      for (int n = 0; n < 2; ++n) {
        sinks[n]->SendIdle(false);
        ch[n].enc->SendCommand(ch[n].enc, OMX_CommandStateSet, OMX_StateIdle, nullptr);
        ch[n].cam->SendCommand(ch[n].cam, OMX_CommandStateSet, OMX_StateIdle, nullptr);
      }
      for (int n = 0; n < 2; ++n) {
        sinks[n]->client.WaitCmd(OMX_StateIdle);
        ch[n].enc_client.WaitCmd(OMX_StateIdle);
        ch[n].cam_client.WaitCmd(OMX_StateIdle);
        OMX_U32 index = static_cast<OMX_U32>(n);
        ch[n].cam->SetParameter(ch[n].cam, static_cast<OMX_INDEXTYPE>(0x7f00005e), &index);
        for (OMX_COMPONENTTYPE* h : {sinks[n]->h, ch[n].enc, ch[n].cam})
          h->SendCommand(h, OMX_CommandStateSet, OMX_StateExecuting, nullptr);
      }
      for (int n = 0; n < 2; ++n) {
        sinks[n]->client.WaitCmd(OMX_StateExecuting);
        ch[n].enc_client.WaitCmd(OMX_StateExecuting);
        ch[n].cam_client.WaitCmd(OMX_StateExecuting);
      }
      std::atomic<bool> audio_on{true};
      std::thread audio([&] {
        // 64 ms of 8 kHz 16-bit mono a frame, to both sinks.
        std::vector<uint8_t> pcm(1024);
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 13);
        while (audio_on.load()) {
          for (int n = 0; n < 2; ++n) {
            OMX_TICKS last;
            {
              std::lock_guard<std::mutex> lock(g_taps[n].m);
              last = g_taps[n].last;
            }
            if (last > 0) sinks[n]->FeedAudio(pcm, static_cast<uint64_t>(last) + 10);
          }
          usleep(64000);
        }
      });
      double cpu_start[2][2] = {};
      for (int n = 0; n < 2; ++n) {
        cpu_start[n][0] = thread_cpu_seconds(sinks[n]->priv()->thread);
        cpu_start[n][1] = thread_cpu_seconds(sinks[n]->priv()->bufferMgmtThread);
        OMX_U32 index = static_cast<OMX_U32>(n);
        ch[n].cam->SetConfig(ch[n].cam, static_cast<OMX_INDEXTYPE>(0x7f000062), &index);
      }
      sleep(kSeconds);
      uint8_t stop[160] = {};
      const OMX_U32 hold = 1;
      memcpy(stop + ZEL_STOP_RECORD_HOLD_OFFSET, &hold, sizeof hold);
      for (int n = 0; n < 2; ++n) ch[n].cam->SetConfig(ch[n].cam, static_cast<OMX_INDEXTYPE>(0x7f00000f), stop);
      usleep(500000);
      for (int n = 0; n < 2; ++n)
        for (int i = 0; i < 5000 && MuxDoubleQueueGetRecCount(sinks[n]->priv()->hEventQueue, MUX_MEDIA_VIDEO) > 0; ++i)
          usleep(2000);
      for (int n = 0; n < 2; ++n) {
        sink_cpu += thread_cpu_seconds(sinks[n]->priv()->thread) - cpu_start[n][0];
        sink_cpu += thread_cpu_seconds(sinks[n]->priv()->bufferMgmtThread) - cpu_start[n][1];
      }
      audio_on.store(false);
      audio.join();
      for (int n = 0; n < 2; ++n) {
        std::lock_guard<std::mutex> lock(g_taps[n].m);
        delivered += g_taps[n].delivered;
      }
      s1.Record(0x7f00004a, 0, 0, 0);
      s0.Record(0x7f00004a, 0, 0, 0);
      s0.client.WaitEvent(0x7f000018, MUX_REC_CONTINUOUS, 1);
      s1.client.WaitEvent(0x7f000018, MUX_REC_CONTINUOUS, 1);
      for (int n = 0; n < 2; ++n)
        for (OMX_COMPONENTTYPE* h : {ch[n].cam, ch[n].enc, sinks[n]->h})
          h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr);
      for (int n = 0; n < 2; ++n) {
        ch[n].cam_client.WaitCmd(OMX_StateIdle, 2);
        ch[n].enc_client.WaitCmd(OMX_StateIdle, 2);
        sinks[n]->client.WaitCmd(OMX_StateIdle, 2);
        ch[n].enc->SendCommand(ch[n].enc, OMX_CommandStateSet, OMX_StateLoaded, nullptr);
        ch[n].cam->SendCommand(ch[n].cam, OMX_CommandStateSet, OMX_StateLoaded, nullptr);
        sinks[n]->ToLoaded();
        ch[n].enc_client.WaitCmd(OMX_StateLoaded);
        ch[n].cam_client.WaitCmd(OMX_StateLoaded);
        OMX_U32 index = static_cast<OMX_U32>(n);
        ch[n].cam->SetParameter(ch[n].cam, static_cast<OMX_INDEXTYPE>(0x7f00005f), &index);
      }
    }
    QRX_Deinit();
    QRX_AllocBuffers();
    char names[16][qrx::kNameLen] = {};
    uint32_t durations[16] = {}, sizes[16] = {};
    const int records = QRX_GetFileList(1, 16, names, durations, sizes);
    std::vector<uint8_t> buf(0x100000);
    for (int r = 0; r < records; ++r) {
      const uint32_t start = QRX_FindFile(1, names[r]);
      if (!start || QRX_PlaybackStart(1, start) != 1) continue;
      for (;;) {
        uint8_t st = 0, md = 0, kd = 0;
        uint32_t len = static_cast<uint32_t>(buf.size()), t = 0;
        if (QRX_GetFrame(&st, &md, &kd, &len, buf.data(), &t) != 0) break;
        stored += md == qrx::kMediaVideo && st <= 1;
      }
      QRX_PlaybackStop();
    }
    QRX_FreeBuffer();
    ZEL_RTC_Close();
    ZEL_Camera_Status_Block.store(nullptr);
    state.counters["records"] = records;
    state.counters["frames_delivered"] = delivered;
    state.counters["frames_stored"] = stored;
    state.counters["frames_dropped"] = delivered - stored;
    // CPU of both sinks' threads per second of stream, in percent of a core.
    state.counters["sink_cpu_percent"] = 100.0 * sink_cpu / kSeconds;
  }
}
BENCHMARK(BM_TwoChannels720p30WithAudio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
