// The store's write path against a baseline on the same card image: one
// 1280x720 channel at 8 Mbit/s (30 fps, a key frame every 30 frames, 8 kHz
// audio and a G-sensor sample per frame), and two such channels; one record
// is a minute of recording.
//
// The baseline writes the same bytes gathered the same way: the packets
// with their 20-byte headers behind a 48-byte GOP header, in sector-aligned
// GOPs cut at channel-0 key frames, written in 256 KB pieces as they come
// together and synced where the store syncs (twice at the end of each GOP),
// and a stop's end markers and G-sensor block. What it leaves out is what
// the store pays for being an index that survives a power cut: list entries
// written and read back at start and stop, XMG records, the cleared header
// after each GOP and each GOP's header written after its data.
//
// Each round records once with the store and once with the baseline, in
// turn first (store-baseline, then baseline-store); "ratio" is the median
// over the rounds of baseline time / store time, so 1 means the store costs
// nothing over plain writing.
//
// The write pattern: "seq4m" is the share of the store's written bytes that
// lie in whole aligned 4 MB units written in order (every sector of the unit
// written, no write going back behind an earlier one), the access pattern
// SD speed classes are rated for; "seq4m_hdr" is the same share with the
// 48-byte header writes not counted against order, so seq4m_hdr - seq4m is
// what writing each GOP's header last (its crash safety) costs in order;
// "base_seq4m" is the baseline's share.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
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
constexpr int kRounds = 15;
constexpr uint32_t kPiece = 0x40000;     // the store's write-ahead piece
constexpr uint32_t kUserData = 0x80000;  // a stop's G-sensor block
constexpr uint64_t kUnit = 4u << 20;     // an SD allocation unit
// The baseline writes zones 2 and 3 of the 8 GB card, as fresh as the
// store's zone 1.
constexpr uint64_t kBaseStart = 10850000, kBaseStop = 15490000;

struct Frame {
  uint8_t stream, media, kind;
  const std::vector<uint8_t>* data;
};

// A minute of one or two channels: a key frame four times a P frame, 8 Mbit
// a second per channel, audio and a G-sensor sample with each frame.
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

// Plain sequential writing of the same GOPs.
class Baseline {
 public:
  explicit Baseline(int fd) : fd_(fd), buf_(0x400000) {}

  void record(const std::vector<Frame>& frames) {
    for (const Frame& f : frames) put(f.stream, f.media, f.kind, f.data->data(), f.data->size());
    // A stop: an end marker, the G-sensor block, an end marker that waits.
    static const std::vector<uint8_t> block(kUserData, 0x22);
    put(0, 0, 5, "w", 1);
    put(0, 0, 5, block.data(), block.size());
    put(0, 0, 5, "w", 1);
  }

 private:
  void put(uint8_t stream, uint8_t media, uint8_t kind, const void* data, size_t len) {
    if ((media == 1 && kind == 1 && stream == 0) || media == 0) flush();
    if (48 + fill_ + 20 + len > buf_.size()) flush();
    const uint32_t head[5] = {0xDCDCDCDCu, static_cast<uint32_t>(media | kind << 8 | stream << 16),
                              static_cast<uint32_t>(len), 0, 0};
    memcpy(buf_.data() + 48 + fill_, head, 20);
    memcpy(buf_.data() + 48 + fill_ + 20, data, len);
    fill_ += static_cast<uint32_t>(20 + len);
    if (48 + fill_ - written_ >= kPiece) write_out();
  }
  void write_out() {
    const uint32_t end = 48 + fill_;
    board_pwrite(fd_, buf_.data() + written_, end - written_, static_cast<off_t>(sector_ * 512 + written_));
    written_ = end;
  }
  void flush() {
    if (fill_ == 0) return;
    write_out();
    // The store syncs a GOP's data, then its header.
    board_fsync(fd_);
    board_fsync(fd_);
    sector_ += ((fill_ + 48) >> 9) + 1;
    if (sector_ + 0x4000 > kBaseStop) sector_ = kBaseStart;
    fill_ = 0;
    written_ = 0;
  }

  int fd_;
  std::vector<uint8_t> buf_;
  uint64_t sector_ = kBaseStart;
  uint32_t fill_ = 0, written_ = 0;  // the GOP header is written with the first piece
};

// Share of the logged bytes that lie in whole aligned 4 MB units written in
// order. With headers_in_place, 48-byte writes at the start of a sector (a
// GOP's header, or the cleared header after it) do not count against order.
double in_order_share(const std::vector<board::emu::MmcCard::Write>& log, bool headers_in_place) {
  struct Unit {
    uint64_t high = 0;  // end of the furthest write into it
    bool ordered = true;
    uint64_t bytes = 0;
    std::vector<bool> sectors = std::vector<bool>(kUnit / 512);
  };
  std::map<uint64_t, Unit> units;
  uint64_t total = 0;
  for (const auto& w : log) {
    total += w.length;
    const bool header = w.length == 48 && w.offset % 512 == 0;
    for (uint64_t at = w.offset, end = w.offset + w.length; at < end;) {
      Unit& u = units[at / kUnit];
      const uint64_t piece_end = std::min(end, (at / kUnit + 1) * kUnit);
      if (at < u.high && !(headers_in_place && header)) u.ordered = false;
      u.high = std::max(u.high, piece_end);
      u.bytes += piece_end - at;
      for (uint64_t s = at / 512; s * 512 < piece_end; ++s) u.sectors[s % (kUnit / 512)] = true;
      at = piece_end;
    }
  }
  uint64_t good = 0;
  for (const auto& [index, u] : units)
    if (u.ordered && std::all_of(u.sectors.begin(), u.sectors.end(), [](bool b) { return b; })) good += u.bytes;
  return total ? static_cast<double>(good) / static_cast<double>(total) : 0;
}

void BM_WritePath(benchmark::State& st) {
  const int channels = static_cast<int>(st.range(0));
  zeltest::ScopedBoardRoot root;
  auto card = board::emu::device<board::emu::MmcCard>("/dev/mmcblk0");
  QRX_Format(20, 50, 20, 10);
  if (QRX_Init(4, 0, 0x400000) != 1) {
    st.SkipWithError("store did not start");
    return;
  }
  std::vector<std::vector<uint8_t>> payloads;
  const auto frames = make_stream(channels, payloads);
  size_t bytes = 0, video = 0;
  for (const Frame& f : frames) {
    bytes += f.data->size() + 20;
    video += f.media == 1;
  }

  const int fd = board_open("/dev/mmcblk0", O_RDWR);
  Baseline baseline(fd);
  std::vector<board::emu::MmcCard::Write> store_log, base_log;
  auto take = [&](std::vector<board::emu::MmcCard::Write>& into) {
    auto log = card->take_write_log();
    into.insert(into.end(), log.begin(), log.end());
  };
  auto run_store = [&] {
    card->log_writes(true);
    const auto t0 = std::chrono::steady_clock::now();
    QRX_Start(1, "REC_20130107_090000_0.qrx");
    for (const Frame& f : frames) {
      QRX_Lock();
      QRX_PutFrame(1, f.stream, f.media, f.kind, static_cast<uint32_t>(f.data->size()), f.data->data(), 0, 0, 0);
      QRX_Unlock();
    }
    QRX_Stop(1, "REC_20130107_090000_0.qrx");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    card->log_writes(false);
    take(store_log);
    return s;
  };
  auto run_baseline = [&] {
    card->log_writes(true);
    const auto t0 = std::chrono::steady_clock::now();
    baseline.record(frames);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    card->log_writes(false);
    take(base_log);
    return s;
  };

  std::vector<double> ratios;
  double store_s = 0, base_s = 0;
  for (auto _ : st) {
    const bool store_first = ratios.size() % 2 == 0;
    double s = 0, b = 0;
    if (store_first) {
      s = run_store();
      b = run_baseline();
    } else {
      b = run_baseline();
      s = run_store();
    }
    store_s += s;
    base_s += b;
    ratios.push_back(b / s);
    st.SetIterationTime(s);
  }
  board_close(fd);
  std::sort(ratios.begin(), ratios.end());
  const double n = static_cast<double>(st.iterations());
  st.SetBytesProcessed(static_cast<int64_t>(bytes * st.iterations()));
  st.counters["store_fps"] = benchmark::Counter(video * n / store_s);
  st.counters["store_MBps"] = benchmark::Counter(bytes * n / store_s / 1e6);
  st.counters["base_MBps"] = benchmark::Counter(bytes * n / base_s / 1e6);
  st.counters["ratio"] = benchmark::Counter(ratios[ratios.size() / 2]);
  st.counters["ratio_min"] = benchmark::Counter(ratios.front());
  st.counters["ratio_max"] = benchmark::Counter(ratios.back());
  st.counters["seq4m"] = benchmark::Counter(in_order_share(store_log, false));
  st.counters["seq4m_hdr"] = benchmark::Counter(in_order_share(store_log, true));
  st.counters["base_seq4m"] = benchmark::Counter(in_order_share(base_log, false));
  QRX_Deinit();
}
BENCHMARK(BM_WritePath)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRounds);

}  // namespace
