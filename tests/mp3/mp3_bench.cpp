// 60 s of 44.1 kHz stereo at 192 kbit/s (made by ffmpeg and lame at start)
// through the Layer III decoder and, on the same frames, through
// libavcodec's decoder as the peer. Both decode the whole minute per
// iteration from a fresh instance; the peer's output stays in its float
// planes (no conversion is counted against it).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "tests/mp3/mp3_test_util.h"
#include "tests/support/run_tool.h"

namespace {

using namespace mp3test;

// Builds one encoded minute, cuts it into frames, and times two decoders over the same list of
// frames. The stream is made once, on first use, and shared by both benchmarks; if the tools fail
// or give too few frames, ok stays false and each benchmark skips with an error. The frame list
// holds offsets into bytes, so bytes must stay unchanged once it is split.
struct Minute {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, size_t>> frames;  // offset, length
  bool ok = false;
};

// Frame boundaries of an MPEG-1 Layer III stream of one rate.
void split(Minute& m) {
  static const int32_t kKbps[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int32_t kRate[3] = {44100, 48000, 32000};
  size_t i = 0;
  const std::vector<uint8_t>& b = m.bytes;
  while (i + 4 <= b.size()) {
    // The 0xFE mask ignores the protection bit, so headers with and without a CRC both match
    // MPEG-1 Layer III. Bit-rate indexes 0 (free format) and 15 and rate index 3 give no length
    // from the tables, so the scan moves on by one byte.
    if (b[i] != 0xFF || (b[i + 1] & 0xFE) != 0xFA || (b[i + 2] >> 4) == 0 || (b[i + 2] >> 4) == 15 ||
        ((b[i + 2] >> 2) & 3) == 3) {
      i++;
      continue;
    }
    // At 192 kbit/s and 44.1 kHz this is 144 * 192000 / 44100 = 626 bytes, rounded down, or 627
    // with the padding bit set.
    size_t len =
        144 * 1000 * static_cast<size_t>(kKbps[b[i + 2] >> 4]) / kRate[(b[i + 2] >> 2) & 3] + ((b[i + 2] >> 1) & 1);
    // A last frame cut short by the end of the data is left out.
    if (i + len > b.size()) break;
    m.frames.emplace_back(i, len);
    i += len;
  }
}

const Minute& minute() {
  static Minute m = [] {
    Minute r;
    const std::string base = "/tmp/mp3_bench_" + std::to_string(getpid());
    const std::string wav = base + ".wav", mp3 = base + ".mp3";
    zeltest::ToolResult a = zeltest::run_tool(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         "aevalsrc=0.25*sin(2*PI*440*t)+0.15*sin(2*PI*660*t+0.3)+0.1*sin(2*PI*1250*t)+0.5*random(0)*lt(mod(t\\,0.15)\\,0.012):s=44100:d=60",
         "-f", "lavfi", "-i", "anoisesrc=color=pink:sample_rate=44100:duration=60:amplitude=0.08", "-filter_complex",
         "[0][1]amerge=inputs=2,pan=stereo|c0=c0+0.5*c1|c1=0.7*c0+c1", "-y", wav},
        {false, zeltest::ToolErr::inherit});
    zeltest::ToolResult l =
        zeltest::run_tool({"lame", "--quiet", "-b", "192", "-m", "j", wav, mp3}, {false, zeltest::ToolErr::inherit});
    if (a.status == 0 && l.status == 0) {
      r.bytes = read_file(mp3);
      split(r);
      // 60 s at 1152 samples per frame is about 2297 frames, so 2000 rules out a stream that came
      // out much too short.
      r.ok = r.frames.size() > 2000;
    }
    unlink(wav.c_str());
    unlink(mp3.c_str());
    return r;
  }();
  return m;
}

void BM_Mp3Decoder(benchmark::State& state) {
  const Minute& m = minute();
  if (!m.ok) {
    state.SkipWithError("could not make the stream (ffmpeg, lame)");
    return;
  }
  int64_t frames = 0;
  for (auto _ : state) {
    // A new decoder per iteration starts with an empty bit reservoir, as the stream's first frame
    // expects.
    Records r;
    r.create();
    for (const auto& f : m.frames) {
      // Only frames that decode count as items, so a refused frame does not raise the reported
      // rate.
      if (r.decode(m.bytes.data() + f.first, static_cast<int32_t>(f.second)) == 0) frames++;
      benchmark::DoNotOptimize(r.buffer.data());
    }
  }
  state.SetItemsProcessed(frames);
  state.counters["frames"] = static_cast<double>(m.frames.size());
}

void BM_Mp3Libavcodec(benchmark::State& state) {
  const Minute& m = minute();
  if (!m.ok) {
    state.SkipWithError("could not make the stream (ffmpeg, lame)");
    return;
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
  if (!codec) {
    state.SkipWithError("libavcodec has no MP3 decoder");
    return;
  }
  state.SetLabel(codec->name);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int64_t frames = 0;
  for (auto _ : state) {
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_open2(ctx, codec, nullptr);
    for (const auto& f : m.frames) {
      // The packet only borrows these bytes: it has no buffer reference of its own, so freeing it
      // later leaves the vector's memory alone.
      pkt->data = const_cast<uint8_t*>(m.bytes.data() + f.first);
      pkt->size = static_cast<int>(f.second);
      if (avcodec_send_packet(ctx, pkt) == 0) {
        // One packet need not give exactly one frame, so output is drained until the decoder asks
        // for more input.
        while (avcodec_receive_frame(ctx, frame) == 0) {
          frames++;
          benchmark::DoNotOptimize(frame->data[0]);
        }
      }
    }
    avcodec_free_context(&ctx);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  state.SetItemsProcessed(frames);
}

BENCHMARK(BM_Mp3Decoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp3Libavcodec)->Unit(benchmark::kMillisecond);

}  // namespace
