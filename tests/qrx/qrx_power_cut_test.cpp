// Power cuts as the card sees them: what was written since the last sync
// lands, tears or is lost, sector by sector, in any order. A recording of
// 250 GOPs in five records that go round the zone is made once; a cut is
// replayed at every write and sync of it (a seeded part of the write taken),
// each in three patterns; the cuts are shared out among a few test cases,
// which run at once. After the start-up recovery every GOP synced
// before the cut (and not overwritten since) plays back byte-exact, nothing
// plays that was not written whole, the list and the XMG slot agree, and a
// new record can be made and played.
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/record/qrx/qrx.h"
#include "tests/qrx/card_image.h"
#include "tests/qrx/power_cut_replay.h"
#include "tests/qrx/store_fixture.h"

namespace {

using namespace qrx;
using namespace qrxtest;

constexpr int kRecords = 5;
constexpr int kGopsPerRecord = 50;
constexpr uint32_t kZone0Start = 550000;
// Every case draws the same parts and seeds and replays the events whose
// index falls to it, so together they replay what one case would.
constexpr size_t kShards = 4;

std::string record_name(int r) {
  char name[40];
  snprintf(name, sizeof name, "EVT_20130107_0900%02d_0.qrx", r);
  return name;
}

// One GOP as the encoder and the sinks hand it over: a key frame, P frames,
// sound (its time past the first half second) and a G-sensor sample per
// picture. Sizes vary so that GOPs end in every part of a sector.
std::vector<Packet> make_gop(std::mt19937& rng, uint32_t& t) {
  std::vector<Packet> v;
  auto random_bytes = [&](size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    return b;
  };
  const int pictures = 3 + static_cast<int>(rng() % 4);
  for (int f = 0; f < pictures; ++f) {
    auto pic = video_payload(f == 0 ? 16000 + rng() % 12000 : 2000 + rng() % 5000, 0);
    auto noise = random_bytes(pic.size() - 10);
    std::copy(noise.begin(), noise.end(), pic.begin() + 10);
    v.push_back({0, kMediaVideo, static_cast<uint8_t>(f == 0), t, 0, std::move(pic)});
    v.push_back({0, kMediaAudio, 1, t + 500, 0, random_bytes(200 + rng() % 400)});
    auto sample = random_bytes(24);
    v.push_back({kStreamGSensor, kMediaGSensor, 0, t, 0, std::move(sample)});
    t += 33;
  }
  return v;
}

class QrxPowerCutReplayTest : public StoreTest, public StoreReading, public testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    card()->set_size_kb(kCardSmall);
    ASSERT_EQ(QRX_Format(20, 50, 20, 10), 1);
  }

  // Records the workload once, keeping the card's writes; the image is put
  // back to where the log starts.
  std::vector<board::emu::CardEvent> record_once() {
    card()->keep_undo(true);
    card()->capture_writes(true);
    EXPECT_EQ(QRX_Init(4, 1, 0x400000), 1);
    QRX_SetFileInfo(recorder_info());
    std::mt19937 rng(56);
    uint32_t t = 0;
    for (int r = 0; r < kRecords; ++r) {
      EXPECT_EQ(QRX_Start(0, record_name(r).c_str()), 1);
      for (int g = 0; g < kGopsPerRecord; ++g)
        for (const Packet& p : make_gop(rng, t)) EXPECT_EQ(put(0, p), 1);
      EXPECT_EQ(QRX_Stop(0, record_name(r).c_str()), 1);
    }
    QRX_Deinit();
    card()->capture_writes(false);
    auto log = card()->take_captured();
    card()->undo();
    card()->keep_undo(false);
    return log;
  }
};

// Whether a cut at event `at` falls among a record's own writes (its stop's
// included) or among the writes that overwrite it.
bool near(const std::vector<const LoggedGop*>& gops, size_t at) {
  constexpr size_t kMargin = 12;
  auto within = [&](size_t lo, size_t hi) { return at + kMargin >= lo && at <= hi + kMargin; };
  if (within(gops.front()->header, gops.back()->synced)) return true;
  for (const LoggedGop* g : gops)
    if (g->overwritten != SIZE_MAX && within(g->overwritten, g->overwritten)) return true;
  return false;
}

TEST_P(QrxPowerCutReplayTest, EveryCutKeepsTheSyncedGopsAndNothingElse) {
  const auto log = record_once();
  const LogModel model(log, card()->image_path(), kZone0Start, kZone0Start + 20000);
  ASSERT_GE(model.gops().size(), static_cast<size_t>(kRecords * kGopsPerRecord));
  ASSERT_LT(model.gops().back().sector, model.gops().front().sector + 20000) << "the recording goes round the zone";
  ASSERT_TRUE(std::any_of(model.gops().begin(), model.gops().end(), [](const LoggedGop& g) { return g.h.wrap; }));

  const board::emu::CutPattern patterns[] = {
      {0, 1.0, 0.0},   // every pending sector lands, in a random order
      {0, 0.4, 0.3},   // some land, some tear, the rest are lost
      {0, 0.05, 0.1},  // nearly all are lost
  };
  std::mt19937 rng(5656);
  CutReplayer replay(log);
  size_t cuts = 0, replayed = 0, torn = 0;
  std::vector<uint8_t> frame(30000);
  for (size_t at = 0; at < log.size(); ++at) {
    const size_t part = log[at].sync ? 0 : rng() % (log[at].data.size() + 1);
    for (const auto& base : patterns) {
      auto pattern = base;
      pattern.seed = rng();
      ++cuts;
      if (at % kShards != GetParam()) continue;
      SCOPED_TRACE(testing::Message() << "cut at event " << at << " of " << log.size() << " (" << part
                                      << " bytes of it), pattern " << (&base - patterns));
      torn += replay.cut(at, part, pattern).torn;
      ++replayed;
      // What the recovery writes itself (the G-sensor block of a record it
      // completes goes into the ring) overwrites like any later write.
      card()->capture_writes(true);
      ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
      card()->capture_writes(false);
      const auto recovery = card()->take_captured();
      QRX_SetFileInfo(recorder_info());
      ASSERT_EQ(QRX_AllocBuffers(), 1);
      const auto listed = Records(0);
      // A record is judged at the cuts near its own writes and near those
      // that overwrite it, and every record at every 16th cut.
      for (int r = 0; r < kRecords; ++r) {
        const auto gops = model.record(static_cast<uint32_t>(r + 1));
        if (gops.empty() || gops.front()->header > at + 1) continue;
        if (cuts % 16 != 1 && !near(gops, at)) continue;
        JudgeRecord(model, 0, record_name(r), static_cast<uint32_t>(r + 1), {at, part}, listed, recovery, false);
        if (HasFatalFailure()) return;
      }
      // The zone's only XMG slot names a GOP of it (its start, or the last
      // GOP before the ring went round), once the first GOP is there.
      const auto xmg = read_record<QrxXmgBlock>(xmg_area(0));
      if (xmg.marker != 0) {
        const auto h = read_record<QrxGopHeader>(xmg.sector);
        EXPECT_TRUE(xmg.sector >= kZone0Start && is_start_code(h.start_code) && h.cur == xmg.sector) << xmg.sector;
      }
      EXPECT_TRUE(all_zero(read_bytes(xmg_area(0) + 1, 20)));

      // A new record after the recovery is whole.
      const std::string name = "EVT_20130108_000000_0.qrx";
      ASSERT_EQ(QRX_Start(0, name.c_str()), 1);
      std::mt19937 again(at);
      uint32_t t = 0;
      std::vector<Packet> media;
      for (int g = 0; g < 2; ++g)
        for (const Packet& p : make_gop(again, t)) {
          ASSERT_EQ(put(0, p), 1);
          media.push_back(p);
        }
      ASSERT_EQ(QRX_Stop(0, name.c_str()), 1);
      auto played = Play(0, name);
      played.erase(std::remove_if(played.begin(), played.end(), [](const PlayedPacket& p) { return p.media == 0; }),
                   played.end());
      ASSERT_EQ(played.size(), media.size());
      for (size_t i = 0; i < media.size(); ++i) ASSERT_TRUE(SamePacket(played[i], media[i])) << "packet " << i;
      QRX_Deinit();
    }
  }
  printf("%zu of %zu cuts replayed over %zu events and %zu GOPs; %zu sectors torn\n", replayed, cuts, log.size(),
         model.gops().size(), torn);
}

INSTANTIATE_TEST_SUITE_P(Shards, QrxPowerCutReplayTest, testing::Range<size_t>(0, kShards));

// A stop writes the record's G-sensor block, then its entry. A cut before
// the entry reached the card, or inside that write (the entry's first
// fields only), is finished by the recovery as the stop would have ended:
// the entry counts the whole record and names the block the stop wrote,
// with its length and the time of the stop, and the record has no second
// block.
TEST_F(QrxPowerCutReplayTest, StopCutBeforeItsEntryIsFinishedByTheRecovery) {
  const char* name = "EVT_20130107_090000_0.qrx";
  constexpr int kPictures = 15;
  card()->keep_undo(true);
  card()->capture_writes(true);
  ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
  QRX_SetFileInfo(recorder_info());
  ASSERT_EQ(QRX_Start(0, name), 1);
  uint32_t bytes = 0;
  std::vector<uint8_t> gsen = {'G', 'S', 'E', 'N'};
  for (int f = 0; f < kPictures; ++f) {
    const Packet pic{0,
                     kMediaVideo,
                     static_cast<uint8_t>(f % 5 == 0),
                     static_cast<uint32_t>(f * 33),
                     0,
                     video_payload(3000 + f * 100, static_cast<uint8_t>(f))};
    GSensorSample s{0.1 * f, -0.2, 1.0, {0, 0}, 1357549200, 1000 + f};
    Packet sample{kStreamGSensor, kMediaGSensor, 0, 0, 0, std::vector<uint8_t>(sizeof s)};
    memcpy(sample.data.data(), &s, sizeof s);
    ASSERT_EQ(put(0, pic), 1);
    ASSERT_EQ(put(0, sample), 1);
    bytes += static_cast<uint32_t>(pic.data.size()) + 20;
    gsen.insert(gsen.end(), sample.data.begin(), sample.data.end());
  }
  ASSERT_EQ(QRX_Stop(0, name), 1);
  QRX_Deinit();
  card()->capture_writes(false);
  const auto log = card()->take_captured();
  card()->undo();
  card()->keep_undo(false);
  size_t entry_write = 0;
  for (size_t i = 0; i < log.size(); ++i)
    if (!log[i].sync && log[i].offset == uint64_t{list_area(0)} * 512) entry_write = i;
  ASSERT_GT(entry_write, 0u);

  CutReplayer replay(log);
  // Bytes of the entry's write that reach the card: none, or up to its
  // frame counts (its byte counts and G-sensor fields not).
  for (size_t part : {size_t{0}, size_t{75}}) {
    SCOPED_TRACE(testing::Message() << part << " bytes of the entry written");
    replay.cut(entry_write, part, {1, 1.0, 0.0});
    ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
    ASSERT_EQ(QRX_AllocBuffers(), 1);
    QrxListEntry e{};
    ASSERT_EQ(j_FindFileEntry(0, name, &e), 1);
    EXPECT_EQ(e.frames[0], kPictures);
    EXPECT_EQ(e.bytes[0], bytes);
    EXPECT_EQ(e.usr_length, gsen.size());
    EXPECT_GE(e.stop_time, e.start_time);
    QrxUserData u{};
    std::vector<uint8_t> block(0x80000);
    ASSERT_EQ(j_ReadUserData(0, -1, name, &u, block.data(), static_cast<uint32_t>(block.size())), 1);
    EXPECT_TRUE(std::equal(gsen.begin(), gsen.end(), block.begin()));
    EXPECT_TRUE(all_zero(std::vector<uint8_t>(block.begin() + static_cast<long>(gsen.size()), block.end())));
    size_t blocks = 0, pictures = 0;
    for (const PlayedPacket& p : Play(0, name)) {
      blocks += p.media == kMediaControl && p.data.size() == 0x80000;
      pictures += p.media == kMediaVideo;
    }
    EXPECT_EQ(blocks, 1u);
    EXPECT_EQ(pictures, static_cast<size_t>(kPictures));
    QRX_Deinit();
  }
}

}  // namespace
