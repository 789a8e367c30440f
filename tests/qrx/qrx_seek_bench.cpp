// Seeks in a record of the store: a minute of two 1280x720 channels at
// 8 Mbit/s each (30 fps, a key frame every 30 frames, 8 kHz audio), about
// 2 MB a second. A seek to 10, 30 and 50 s positions the playback by the
// GOP headers (QRX_PlaybackSeek); "bytes" is what the card delivered for
// it and the time is the seek's own. Beside it, for the same target:
// "first_gop_bytes", the reading of the GOP it landed on up to its key
// frame (what playing from there costs anyway), and "scan_bytes", what
// reading every packet from the record's start up to the target costs (the
// way a seek went before it walked the headers).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "board/emu/mmc_card.h"
#include "media/record/qrx/qrx.h"
#include "tests/support/board_root.h"

namespace {

constexpr int kFps = 30;
constexpr int kGop = 30;
constexpr size_t kBitrate = 8000000;
constexpr int kSeconds = 60;
constexpr const char* kName = "REC_20130107_090000_0.qrx";

struct Store {
  zeltest::ScopedBoardRoot root;
  std::shared_ptr<board::emu::MmcCard> card = board::emu::device<board::emu::MmcCard>("/dev/mmcblk0");
  bool ok = false;

  Store() {
    QRX_Format(20, 50, 20, 10);
    if (QRX_Init(4, 0, 0x400000) != 1) return;
    const size_t per_second = kBitrate / 8;
    const size_t p = per_second / (kGop - 1 + 4), key = 4 * p;
    std::vector<uint8_t> key_frame(key, 0x5A), frame(p, 0x3C), sound(534, 0x11);
    const uint8_t head[10] = {0, 0, 0, 1, 9, 16, 0, 0, 0, 1};
    for (auto* v : {&key_frame, &frame}) memcpy(v->data(), head, 10);
    QRX_Start(1, kName);
    for (int n = 0; n < kSeconds * kFps; ++n) {
      const uint32_t t = static_cast<uint32_t>(n * 1000 / kFps);
      const bool k = n % kGop == 0;
      QRX_Lock();
      for (int ch = 0; ch < 2; ++ch) {
        const std::vector<uint8_t>& v = k ? key_frame : frame;
        QRX_PutFrame(1, ch, 1, k ? 1 : 0, static_cast<uint32_t>(v.size()), v.data(), 0, t, 0);
      }
      // No two sound packets alike, as the store expects of real sound.
      memcpy(sound.data(), &n, sizeof n);
      QRX_PutFrame(1, 0, 2, 1, static_cast<uint32_t>(sound.size()), sound.data(), 0, t + 10, 0);
      QRX_Unlock();
    }
    QRX_Stop(1, kName);
    QRX_Deinit();
    QRX_SetReadOnly(1);
    ok = QRX_AllocBuffers() == 1 && QRX_FindFile(1, kName) != 0;
  }
  ~Store() {
    QRX_FreeBuffer();
    QRX_Deinit();
  }
  bool start() { return QRX_PlaybackStart(1, QRX_FindFile(1, kName)) == 1; }
};

Store& store() {
  static Store s;
  return s;
}

// Reads packets until a channel-0 video packet at or after t (a key frame
// with key); the bytes the card delivered meanwhile.
uint64_t read_up_to(Store& s, uint32_t t, bool key) {
  static std::vector<uint8_t> buf(0x100000);
  const uint64_t before = s.card->bytes_read();
  for (;;) {
    uint8_t stream = 0, media = 0, kind = 0;
    uint32_t len = static_cast<uint32_t>(buf.size()), time = 0;
    if (QRX_GetFrame(&stream, &media, &kind, &len, buf.data(), &time) != 0) break;
    if (media == 1 && stream == 0 && len > 0 && time >= t && (!key || kind == 1)) break;
  }
  return s.card->bytes_read() - before;
}

void BM_SeekByHeaders(benchmark::State& st) {
  Store& s = store();
  if (!s.ok) {
    st.SkipWithError("no record in the store");
    return;
  }
  const uint32_t target = static_cast<uint32_t>(st.range(0)) * 1000;
  uint64_t bytes = 0, gop_bytes = 0;
  uint32_t landed = 0;
  for (auto _ : st) {
    if (!s.start()) {
      st.SkipWithError("playback did not start");
      return;
    }
    const uint64_t before = s.card->bytes_read();
    const auto t0 = std::chrono::steady_clock::now();
    const int r = QRX_PlaybackSeek(target, 0, &landed);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes = s.card->bytes_read() - before;
    st.SetIterationTime(secs);
    if (r != 1) {
      st.SkipWithError("seek failed");
      return;
    }
    st.PauseTiming();
    gop_bytes = read_up_to(s, landed, true);
    st.ResumeTiming();
  }
  if (!s.start()) return;
  const uint64_t scan_bytes = read_up_to(s, target, true);
  st.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes));
  st.counters["landed_ms"] = benchmark::Counter(landed);
  st.counters["first_gop_bytes"] = benchmark::Counter(static_cast<double>(gop_bytes));
  st.counters["scan_bytes"] = benchmark::Counter(static_cast<double>(scan_bytes));
}
BENCHMARK(BM_SeekByHeaders)->Arg(10)->Arg(30)->Arg(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
