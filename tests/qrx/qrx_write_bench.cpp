// Write path of the store on a card image against plain sequential writes of
// the same bytes to the same image. One 1280x720 channel at 8 Mbit/s (30 fps,
// a key frame every 30 frames, 8 kHz audio and G-sensor samples alongside),
// and two such channels. The ratio counter is store rate / plain rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "media/record/qrx/qrx.h"
#include "tests/support/board_root.h"

namespace {

constexpr int kFps = 30;
constexpr int kGop = 30;
constexpr size_t kBitrate = 8000000;
constexpr int kSeconds = 60;  // one record: a minute of recording

struct Frame {
  uint8_t stream, media, kind;
  std::vector<uint8_t>* data;
};

// One channel's second: a key frame four times a P frame, 8 Mbit in all.
std::vector<Frame> make_stream(int channels, std::vector<std::vector<uint8_t>>& store) {
  const size_t per_second = kBitrate / 8;
  const size_t p = per_second / (kGop - 1 + 4), key = 4 * p;
  store.clear();
  store.push_back(std::vector<uint8_t>(key, 0x5A));
  store.push_back(std::vector<uint8_t>(p, 0x3C));
  store.push_back(std::vector<uint8_t>(534, 0x11));  // 1/30 s of 16-bit 8 kHz audio
  store.push_back(std::vector<uint8_t>(40, 0x22));   // one G-sensor sample
  for (auto& v : store) {
    const uint8_t head[10] = {0, 0, 0, 1, 9, 16, 0, 0, 0, 1};
    if (v.size() >= 10) memcpy(v.data(), head, 10);
  }
  std::vector<Frame> frames;
  for (int s = 0; s < kSeconds; ++s)
    for (int f = 0; f < kFps; ++f) {
      for (int ch = 0; ch < channels; ++ch)
        frames.push_back({static_cast<uint8_t>(ch), 1, static_cast<uint8_t>(f == 0), &store[f == 0 ? 0 : 1]});
      frames.push_back({0, 2, 1, &store[2]});
      frames.push_back({6, 3, 0, &store[3]});
    }
  return frames;
}

void BM_WritePath(benchmark::State& st) {
  const int channels = static_cast<int>(st.range(0));
  zeltest::ScopedBoardRoot root;
  QRX_Format(20, 50, 20, 10);
  if (QRX_Init(4, 0, 0x400000) != 1) {
    st.SkipWithError("store did not start");
    return;
  }
  std::vector<std::vector<uint8_t>> payloads;
  auto frames = make_stream(channels, payloads);
  size_t bytes = 0, video = 0;
  for (auto& f : frames) {
    bytes += f.data->size() + 20;
    video += f.media == 1;
  }

  // The plain writer: the same bytes, one write per frame, on through a
  // region of the card as fresh as the store's zone (zones 2 and 3), a sync
  // once per second as the store does per GOP.
  int fd = board_open("/dev/mmcblk0", O_RDWR);
  double store_s = 0, plain_s = 0;
  const off_t plain_start = static_cast<off_t>(10850000) * 512, plain_end = static_cast<off_t>(15490000) * 512;
  off_t plain_pos = plain_start;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    QRX_Start(1, "REC_20130107_090000_0.qrx");
    for (auto& f : frames) {
      QRX_Lock();
      QRX_PutFrame(1, f.stream, f.media, f.kind, static_cast<uint32_t>(f.data->size()), f.data->data(), 0, 0, 0);
      QRX_Unlock();
    }
    QRX_Stop(1, "REC_20130107_090000_0.qrx");
    auto t1 = std::chrono::steady_clock::now();
    for (auto& f : frames) {
      board_pwrite(fd, f.data->data(), f.data->size(), plain_pos);
      plain_pos += static_cast<off_t>(f.data->size() + 20);
      if (f.media == 1 && f.kind == 1 && f.stream == 0) board_fsync(fd);
    }
    board_fsync(fd);
    auto t2 = std::chrono::steady_clock::now();
    double s = std::chrono::duration<double>(t1 - t0).count();
    store_s += s;
    plain_s += std::chrono::duration<double>(t2 - t1).count();
    st.SetIterationTime(s);
    if (plain_pos + static_cast<off_t>(bytes) > plain_end) plain_pos = plain_start;
  }
  board_close(fd);
  const double n = static_cast<double>(st.iterations());
  st.SetBytesProcessed(static_cast<int64_t>(bytes * st.iterations()));
  st.counters["store_fps"] = benchmark::Counter(video * n / store_s);
  st.counters["store_MBps"] = benchmark::Counter(bytes * n / store_s / 1e6);
  st.counters["plain_MBps"] = benchmark::Counter(bytes * n / plain_s / 1e6);
  st.counters["ratio"] = benchmark::Counter(plain_s / store_s);
  QRX_Deinit();
}
BENCHMARK(BM_WritePath)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
