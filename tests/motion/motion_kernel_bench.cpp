// The two block-update kernels, alone and in a whole detection of a 1920 x
// 1080 frame at step 2 (the densest grid the frame sizes use).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "recorder/components/zel_motion_detect.h"

namespace {

// Times the cell update at two levels: the bare kernel over 65536 random cells, then whole
// motion_detect_process calls that reach the kernel through the detector's kernel pointer. Each
// benchmark is registered once per kernel, and the fixed seeds give both kernels the same input,
// so their timings differ only by the function passed in.
void BM_Kernel(benchmark::State& state, motion_kernel_fn kernel) {
  constexpr size_t kCells = 1 << 16;
  std::mt19937 rng(1);
  std::vector<uint8_t> m(kCells), v(kCells), e(kCells), samples(kCells);
  for (size_t i = 0; i < kCells; ++i) {
    m[i] = static_cast<uint8_t>(rng());
    v[i] = static_cast<uint8_t>(rng());
    samples[i] = static_cast<uint8_t>(rng());
  }
  for (auto _ : state) {
    // One kernel call updates eight cells, hence the stride of 8, which divides 65536 evenly.
    for (size_t i = 0; i < kCells; i += 8) kernel(&samples[i], &m[i], &v[i], &e[i], 4, 10);
    benchmark::DoNotOptimize(e.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCells);
}
BENCHMARK_CAPTURE(BM_Kernel, plain, motion_kernel_plain);
BENCHMARK_CAPTURE(BM_Kernel, vector, motion_kernel_vector);

void BM_Detect(benchmark::State& state, motion_kernel_fn kernel) {
  constexpr int w = 1920, h = 1080;
  motion_detector* d = motion_detect_create(w, h);
  // A 1920 x 1080 detector starts at step 8; step 2 raises its grid from 240 x 135 to 960 x 540
  // cells.
  motion_detect_set_param(d, 10, 16, 40, 2, 8, 8);
  d->kernel = kernel;
  std::mt19937 rng(2);
  std::vector<uint8_t> frames[2] = {std::vector<uint8_t>(w * h), std::vector<uint8_t>(w * h)};
  for (auto& f : frames)
    for (auto& p : f) p = static_cast<uint8_t>(rng());
  int n = 0, result, count;
  for (auto _ : state) {
    motion_detect_process(d, frames[n++ & 1].data(), &result, &count);
    benchmark::DoNotOptimize(count);
  }
  motion_detect_destroy(d);
}
BENCHMARK_CAPTURE(BM_Detect, plain, motion_kernel_plain);
BENCHMARK_CAPTURE(BM_Detect, vector, motion_kernel_vector);

}  // namespace
