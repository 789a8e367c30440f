// Pictures per second through the encoder interface and the emulated VPU
// (the emulation's cost on this machine, for the record).
#include <benchmark/benchmark.h>

#include <vector>

#include "board/emu/physmem.h"
#include "media/record/venc/venc.h"
#include "tests/support/board_root.h"

namespace {

// The pictures, the encoder and the stream headers are made before the loop, so the timed part
// holds just the submit and the fetch of each picture.
void BM_EncodePicture(benchmark::State& state, uint32_t standard) {
  constexpr uint32_t W = 1280, H = 720, kFrames = 8;
  zeltest::ScopedBoardRoot root;
  const uint32_t size = W * H * 3 / 2;
  std::vector<uint32_t> frames;
  for (uint32_t t = 0; t < kFrames; ++t) {
    uint32_t phys = board::emu::phys_alloc("camera", size);
    uint8_t* p = board::emu::phys_ptr(phys, size);
    // The gradient moves by 5 levels from one picture to the next, so successive inputs differ.
    for (uint32_t j = 0; j < H; ++j)
      for (uint32_t i = 0; i < W; ++i) p[j * W + i] = static_cast<uint8_t>(16 + (i + j / 2 + 5 * t) % 200);
    for (uint32_t k = W * H; k < size; ++k) p[k] = static_cast<uint8_t>(128 + (k + t) % 16);
    frames.push_back(phys);
  }
  VencParams prm{standard, W, H, 30, 8192, 30, 0, 11, 1};
  VencInstance* in = nullptr;
  if (venc_open(prm, &in) != 0) {
    state.SkipWithError("venc_open failed");
    return;
  }
  VencHeaderRequest h{};
  venc_encode_header(in, &h);
  // H.264 gives its headers in two answers, SPS first and PPS second, so it needs a second call.
  if (standard == VPU_STD_H264) venc_encode_header(in, &h);
  uint32_t n = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    VencPictureRequest r{};
    r.y_phys = frames[n % kFrames];
    r.cb_phys = r.y_phys + W * H;
    r.cr_phys = r.cb_phys + W * H / 4;
    // Pictures 0, 30, 60 and so on are forced intra, while n % kFrames cycles through the eight
    // sources.
    r.force_intra = n % 30 == 0;
    VencPictureResult res{};
    if (venc_encode_picture(in, &r) != 0 || venc_get_encoded_picture(in, &res, nullptr) != 0) {
      state.SkipWithError("picture failed");
      break;
    }
    bytes += res.size;
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  // When the very first picture fails, n is still 0 and the counter reports 0 instead of dividing
  // by it.
  state.counters["bytes_per_picture"] = n ? static_cast<double>(bytes) / n : 0;
  venc_close(in);
  for (uint32_t f : frames) board::emu::phys_free(f);
}

BENCHMARK_CAPTURE(BM_EncodePicture, h264_720p, VPU_STD_H264)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_EncodePicture, mpeg4_720p, VPU_STD_MPEG4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
