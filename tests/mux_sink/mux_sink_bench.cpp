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
#include "tests/mux_sink/recording_chain.h"

namespace {

using namespace muxtest;

constexpr int kFrameRate = 30;
constexpr int kSeconds = 20;
constexpr OMX_U32 kBitRate = 4 * 1048576;

double thread_cpu_seconds(pthread_t thread) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// A channel at 720p: the encoder's key interval is a second, and the sink
// is told the bit rate.
ChainSettings ChannelSettings(int n) {
  return {.channel = n,
          .encoder = {.width = 1280,
                      .height = 720,
                      .frame_rate = kFrameRate,
                      .key_interval = kFrameRate,
                      .bit_rate = kBitRate,
                      .name_codec = false},
          .sink_bit_rate = true,
          .file_length = false};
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

    double sink_cpu = 0;
    int delivered = 0, stored = 0;
    {
      RecordingChain ch0(ChannelSettings(0)), ch1(ChannelSettings(1));
      RecordingChain* ch[2] = {&ch0, &ch1};
      for (RecordingChain* c : ch) {
        c->Build();
        c->Tunnel();
      }
      if (::testing::Test::HasFatalFailure()) {
        state.SkipWithError("graph build failed");
        break;
      }
      for (RecordingChain* c : ch) c->Start();
      // 64 ms of 8 kHz 16-bit mono a frame, to both sinks.
      SoundFeed sound({&ch0.tap, &ch1.tap}, PcmPattern(1024, 13), 64, 10, false);
      double cpu_start[2][2] = {};
      for (int n = 0; n < 2; ++n) {
        cpu_start[n][0] = thread_cpu_seconds(ch[n]->sink.priv()->thread);
        cpu_start[n][1] = thread_cpu_seconds(ch[n]->sink.priv()->bufferMgmtThread);
        ch[n]->StartStreaming();
      }
      sleep(kSeconds);
      for (RecordingChain* c : ch) c->StopStreaming();
      usleep(500000);
      for (RecordingChain* c : ch) c->DrainPictures();
      for (int n = 0; n < 2; ++n) {
        sink_cpu += thread_cpu_seconds(ch[n]->sink.priv()->thread) - cpu_start[n][0];
        sink_cpu += thread_cpu_seconds(ch[n]->sink.priv()->bufferMgmtThread) - cpu_start[n][1];
      }
      sound.Stop();
      for (RecordingChain* c : ch) delivered += c->tap.Delivered();
      ch1.sink.Record(0x7f00004a, 0, 0, 0);
      ch0.sink.Record(0x7f00004a, 0, 0, 0);
      ch0.sink.client.WaitEvent(0x7f000018, MUX_REC_CONTINUOUS, 1);
      ch1.sink.client.WaitEvent(0x7f000018, MUX_REC_CONTINUOUS, 1);
      for (RecordingChain* c : ch) c->Stop();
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
