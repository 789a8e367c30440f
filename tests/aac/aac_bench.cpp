// 60 s of 44.1 kHz stereo AAC-LC (made by ffmpeg's encoder at start), the
// same ADTS packets decoded by this decoder and by libavcodec's AAC decoder
// as the peer, in the same run.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "tests/aac/aac_test_util.h"

namespace {

struct packets {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, int>> frames;  // offset, length of each ADTS frame
};

const packets& input() {
  static packets p = [] {
    packets r;
    std::string path = "/tmp/aac_bench_" + std::to_string(getpid()) + ".adts";
    zeltest::run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                       "aevalsrc=0.3*sin(2*PI*440*t)+0.2*sin(2*PI*(1000+500*sin(t))*t)|"
                       "0.3*sin(2*PI*660*t)+0.1*random(0)-0.05:s=44100:d=60",
                       "-c:a", "aac", "-aac_pns", "0", "-b:a", "128k", "-f", "adts", path},
                      {false, zeltest::ToolErr::inherit});
    r.bytes = aactest::read_file(path);
    unlink(path.c_str());
    for (size_t i = 0; i + 7 <= r.bytes.size();) {
      const uint8_t* h = r.bytes.data() + i;
      int len = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
      if (h[0] != 0xFF || len < 7 || i + len > r.bytes.size()) break;
      r.frames.push_back({i, len});
      i += len;
    }
    return r;
  }();
  return p;
}

void BM_AacDecodeOurs(benchmark::State& state) {
  const packets& in = input();
  if (in.frames.empty()) {
    state.SkipWithError("no input (ffmpeg missing?)");
    return;
  }
  for (auto _ : state) {
    aactest::decoder_setup s;
    s.format = 1;
    aactest::decoder d(s);
    for (const auto& f : in.frames) {
      const uint8_t* p = in.bytes.data() + f.first;
      int32_t left = f.second;
      d.decode(&p, &left, nullptr);
    }
    benchmark::DoNotOptimize(d.pcm.data());
  }
  state.counters["frames"] = (double)in.frames.size();
}

void BM_AacDecodeLibavcodec(benchmark::State& state) {
  const packets& in = input();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (in.frames.empty() || !codec) {
    state.SkipWithError("no input or no peer decoder");
    return;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (auto _ : state) {
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_open2(ctx, codec, nullptr);
    for (const auto& f : in.frames) {
      pkt->data = const_cast<uint8_t*>(in.bytes.data() + f.first);
      pkt->size = f.second;
      if (avcodec_send_packet(ctx, pkt) == 0) {
        while (avcodec_receive_frame(ctx, frame) == 0) benchmark::DoNotOptimize(frame->data[0]);
      }
    }
    avcodec_free_context(&ctx);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  state.counters["frames"] = (double)in.frames.size();
}

BENCHMARK(BM_AacDecodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AacDecodeLibavcodec)->Unit(benchmark::kMillisecond);

}  // namespace
