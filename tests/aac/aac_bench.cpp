// 60 s of 44.1 kHz stereo AAC-LC (made by ffmpeg's encoder at start), and
// 60 s of HE-AAC stereo (ffmpeg's 24 kHz LC core with SBR data added by the
// test writer) and 60 s of HE-AAC with parametric stereo (a mono core with
// SBR and PS data), the same ADTS packets decoded by this decoder and by
// libavcodec's AAC decoder as the peer, in the same run.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "tests/aac/aac_test_util.h"
#include "tests/aac/sbr_writer.h"

namespace {

struct packets {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, int>> frames;  // offset, length of each ADTS frame
};

packets split(std::vector<uint8_t> bytes) {
  packets r;
  r.bytes = std::move(bytes);
  for (size_t i = 0; i + 7 <= r.bytes.size();) {
    const uint8_t* h = r.bytes.data() + i;
    int len = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
    if (h[0] != 0xFF || len < 7 || i + len > r.bytes.size()) break;
    r.frames.push_back({i, len});
    i += len;
  }
  return r;
}

std::vector<uint8_t> encode(int rate, int channels = 2) {
  std::string path = "/tmp/aac_bench_" + std::to_string(getpid()) + ".adts";
  zeltest::run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                     "aevalsrc=0.3*sin(2*PI*440*t)+0.2*sin(2*PI*(1000+500*sin(t))*t)|"
                     "0.3*sin(2*PI*660*t)+0.1*random(0)-0.05:s=" +
                         std::to_string(rate) + ":d=60",
                     "-ac", std::to_string(channels), "-c:a", "aac", "-aac_pns", "0", "-b:a",
                     rate > 24000 ? "128k" : "48k", "-f", "adts", path},
                    {false, zeltest::ToolErr::inherit});
  std::vector<uint8_t> bytes = aactest::read_file(path);
  unlink(path.c_str());
  return bytes;
}

const packets& input() {
  static packets p = split(encode(44100));
  return p;
}

// A channel pair with two FIXFIX envelopes per frame, noise floors and
// inverse filtering: every frame runs the whole high-band path. With `ps`:
// a mono core whose single channel carries parametric stereo data (20 bands,
// two envelopes, mixed IID and ICC values, strong decorrelation among them).
packets he_packets(bool ps) {
  sbr_header h = sbrtest::test_header();
  h.bs_smoothing_mode = 0;
  sbr_freq_tables t{};
  if (sbr_build_freq_tables(&h, &t, sbr_rate_index(48000)) != 0) return packets{};
  sbrtest::frame_spec f;
  f.header = h;
  f.pair = !ps;
  f.grid_fields = {1, 2, 1, 1};
  for (int c = 0; c < (ps ? 1 : 2); c++) {
    sbrtest::channel_spec& ch = f.ch[c];
    for (int l = 0; l < 2; l++) {
      ch.env.push_back(std::vector<int32_t>((size_t)t.N_high, 20 + l));
      ch.df_env.push_back(0);
      ch.noise.push_back(std::vector<int32_t>((size_t)t.N_Q, 6));
      ch.df_noise.push_back(0);
    }
    ch.invf.assign((size_t)t.N_Q, 2);
  }
  if (ps) {
    f.with_ps = true;
    sbrtest::ps_spec& p = f.ps;
    p.frame_class = 0;
    p.num_env_idx = 2;
    for (int e = 0; e < 2; e++) {
      std::vector<int> iid(20), icc(20);
      for (int k = 0; k < 20; k++) iid[(size_t)k] = (k * 5 + e) % 9 - 4, icc[(size_t)k] = (k * 3 + e) % 8;
      p.iid.push_back(iid);
      p.icc.push_back(icc);
    }
    p.iid_dt = p.icc_dt = {0, 0};
  }
  return split(sbrtest::with_sbr(encode(24000, ps ? 1 : 2), sbrtest::write_payload(f)));
}

const packets& he_input(int kind) {
  static packets stereo = he_packets(false), ps = he_packets(true);
  return kind == 2 ? ps : stereo;
}

void BM_AacDecodeOurs(benchmark::State& state) {
  const packets& in = state.range(0) ? he_input((int)state.range(0)) : input();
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
  const packets& in = state.range(0) ? he_input((int)state.range(0)) : input();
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

// Argument 0: AAC-LC at 44.1 kHz; 1: HE-AAC (SBR) stereo at 48 kHz; 2: HE-AAC
// with parametric stereo (mono core and SBR, stereo out) at 48 kHz.
BENCHMARK(BM_AacDecodeOurs)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AacDecodeLibavcodec)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
