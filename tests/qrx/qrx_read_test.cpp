// The reading side: playback reads, lookups, lists, recovery of a record cut
// off by a power loss, read-only use and corrupt cards.
#include <time.h>

#include <random>

#include "tests/qrx/store_fixture.h"

namespace {

using namespace qrx;
using namespace qrxtest;

class QrxReadTest : public StoreTest {
 protected:
  void start_store() {
    ASSERT_EQ(QRX_Format(20, 50, 20, 10), 1);
    ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
    QRX_SetFileInfo(recorder_info());
  }
  // The player's view: a fresh store that only reads.
  void become_player() {
    QRX_Deinit();
    ASSERT_EQ(QRX_AllocBuffers(), 1);
  }
  // Every packet of a record through the playback reads, until the end.
  std::vector<Packet> play(int zone, const char* name, int* end = nullptr, uint32_t capacity = 0x100000) {
    std::vector<Packet> out;
    uint32_t start = QRX_FindFile(zone, name);
    EXPECT_NE(start, 0u) << name;
    if (!start || QRX_PlaybackStart(zone, start) != 1) return out;
    std::vector<uint8_t> buf(capacity);
    for (int i = 0; i < 100000; ++i) {
      uint8_t st = 0, md = 0, kd = 0;
      uint32_t len = capacity, t = 0;
      int r = QRX_GetFrame(&st, &md, &kd, &len, buf.data(), &t);
      if (r != 0) {
        if (end) *end = r;
        break;
      }
      out.push_back({st, md, kd, t, 0, std::vector<uint8_t>(buf.begin(), buf.begin() + len)});
    }
    QRX_PlaybackStop();
    return out;
  }
};

Packet video(uint8_t ch, bool key, size_t len, uint32_t t) {
  return {ch, kMediaVideo, static_cast<uint8_t>(key ? 1 : 0), t, 0, video_payload(len, static_cast<uint8_t>(t + ch))};
}
Packet audio(uint32_t t) {
  std::vector<uint8_t> a(320);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(t * 3 + i);
  return {0, kMediaAudio, 1, t, 0, a};
}
Packet gsensor(double x) {
  GSensorSample s{x, x / 2, 1.0, {0, 0}, 1357549200, static_cast<int32_t>(x * 1000)};
  if (x == 0) s = GSensorSample{};  // an empty sample slot
  std::vector<uint8_t> b(sizeof s);
  memcpy(b.data(), &s, sizeof s);
  return {kStreamGSensor, kMediaGSensor, 0, 0, 0, b};
}
Packet gps(double lat) {
  GpsRecord g{};
  g.latitude = lat;
  g.status = 'A';
  std::vector<uint8_t> b(sizeof g);
  memcpy(b.data(), &g, sizeof g);
  return {kStreamGps, kMediaGps, 0, 0, 0, b};
}

// What playback hands out for a stored packet (sound keeps its time).
Packet as_played(Packet p) {
  p.word2 = 0;
  return p;
}

void expect_same(const std::vector<Packet>& got, const std::vector<Packet>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].stream, want[i].stream);
    EXPECT_EQ(got[i].media, want[i].media);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].time, want[i].time);
    EXPECT_EQ(got[i].data, want[i].data);
  }
}

std::vector<Packet> media_only(const std::vector<Packet>& v) {
  std::vector<Packet> out;
  for (auto& p : v)
    if (p.media != kMediaControl) out.push_back(p);
  return out;
}

// A record of gops GOPs: per GOP a key frame and P frames of both channels,
// audio, GPS and G-sensor samples. Returns the packets as stored.
std::vector<std::vector<Packet>> record_packets(int gops, size_t frame, std::mt19937& rng) {
  std::vector<std::vector<Packet>> out;
  uint32_t t = 500;
  for (int g = 0; g < gops; ++g) {
    std::vector<Packet> v;
    v.push_back(video(0, true, frame + rng() % 1000, t));
    for (int f = 0; f < 4; ++f) {
      v.push_back(video(1, f == 0, frame / 2 + rng() % 500, t));
      v.push_back(audio(t));
      v.push_back(gsensor(f == 3 ? 0 : 0.1 * (g * 4 + f + 1)));  // real samples, and an empty one
      if (f == 1) v.push_back(gps(3723.25 + g));
      t += 33;
      v.push_back(video(0, false, frame / 3 + rng() % 300, t));
    }
    out.push_back(v);
  }
  return out;
}

TEST_F(QrxReadTest, PlaybackReadsBackEveryStoredPacket) {
  start_store();
  std::mt19937 rng(1);
  auto gops = record_packets(5, 20000, rng);
  const char* name = "REC_20130107_090000_0.qrx";
  ASSERT_EQ(QRX_Start(1, name), 1);
  ASSERT_EQ(put(1, audio(100)), 1);  // before the first key frame: not stored
  std::vector<Packet> want;
  for (auto& g : gops)
    for (auto& p : g) {
      ASSERT_EQ(put(1, p), 1);
      want.push_back(as_played(p));
    }
  ASSERT_EQ(QRX_Stop(1, name), 1);

  become_player();
  int end = 0;
  auto got = play(1, "REC_20130107_090000_0", &end);
  EXPECT_EQ(end, 2);
  expect_same(media_only(got), want);
  // The stop's end marker and G-sensor block follow the media.
  ASSERT_GE(got.size(), want.size() + 2);
  EXPECT_EQ(got[want.size()].data, std::vector<uint8_t>{'w'});
  EXPECT_EQ(got[want.size() + 1].data.size(), 0x80000u);
}

// Seeks of the record played from `start` (zone 1), as table rows: each
// lands on the key frame of `stream` timed `key` (result 1), which is then the
// first frame read, or finds no such key frame (result 0).
struct SeekCase {
  uint32_t target;
  int after;
  int result;
  uint32_t key;
};

void ExpectSeeks(uint32_t start, uint8_t stream, const std::vector<SeekCase>& cases) {
  std::vector<uint8_t> buf(0x100000);
  for (const SeekCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "target " << c.target << (c.after ? " after" : ""));
    ASSERT_EQ(QRX_PlaybackStart(1, start), 1);
    uint32_t key = 0;
    ASSERT_EQ(QRX_PlaybackSeek(c.target, c.after, &key, stream), c.result);
    if (c.result != 1) continue;
    EXPECT_EQ(key, c.key);
    uint8_t st = 9, md = 0, kd = 0;
    uint32_t len = static_cast<uint32_t>(buf.size()), t = 0;
    ASSERT_EQ(QRX_GetFrame(&st, &md, &kd, &len, buf.data(), &t), 0);
    EXPECT_EQ(st, stream);
    EXPECT_EQ(md, kMediaVideo);
    EXPECT_EQ(kd, kKindKey);
    EXPECT_EQ(t, c.key);
  }
}

// Seeks walk a record's GOP headers: each lands on the GOP of the last
// channel-0 key frame at or before its time (with "after", the first at or
// after it), and the walk ends with the record, not with the one recorded
// right after it in the zone. The last picture of each channel is found the
// same way.
TEST_F(QrxReadTest, SeeksAndTheLastPictureComeFromTheGopHeaders) {
  start_store();
  std::mt19937 rng(3);
  auto gops = record_packets(5, 20000, rng);
  uint32_t last[2] = {0, 0};
  // The next record's times run on far past this one's.
  for (uint32_t later : {0u, 100000u}) {
    const char* name = later ? "REC_20130107_090100_0.qrx" : "REC_20130107_090000_0.qrx";
    ASSERT_EQ(QRX_Start(1, name), 1);
    for (auto& g : gops)
      for (Packet p : g) {
        p.time += later;
        ASSERT_EQ(put(1, p), 1);
        if (p.media == kMediaVideo && !later) last[p.stream] = std::max(last[p.stream], p.time);
      }
    ASSERT_EQ(QRX_Stop(1, name), 1);
  }
  std::vector<uint32_t> keys;
  for (auto& g : gops) keys.push_back(g.front().time);

  become_player();
  const uint32_t start = QRX_FindFile(1, "REC_20130107_090000");
  ASSERT_NE(start, 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectSeeks(start, 0,
                                      {
                                          {0, 0, 1, keys[0]},
                                          {keys[0], 0, 1, keys[0]},
                                          {keys[1] - 1, 0, 1, keys[0]},
                                          {keys[1], 0, 1, keys[1]},
                                          {keys[1] + 1, 0, 1, keys[1]},
                                          {100000, 0, 1, keys.back()},
                                          {keys[1] - 1, 1, 1, keys[1]},
                                          {keys[1], 1, 1, keys[1]},
                                          {keys.back() + 1, 1, 0, 0},
                                      }));
  for (uint8_t stream : {0, 1}) {
    ASSERT_EQ(QRX_PlaybackStart(1, start), 1);
    uint32_t t = 0;
    EXPECT_EQ(QRX_PlaybackLastTime(stream, &t), 1);
    EXPECT_EQ(t, last[stream]) << "stream " << int{stream};
  }
  QRX_PlaybackStop();
  EXPECT_EQ(QRX_PlaybackSeek(0, 0, nullptr), 0) << "no record being played";
}

// Channel 1's key frames lie where they were encoded, not where channel 0's
// open the GOPs: one ahead of channel 0's key frame of its time, one behind
// it, two in one GOP. A seek of channel 1 lands on its own key frame (the
// last at or before the time, with "after" the first at or after it) and
// reading goes on from that very packet.
TEST_F(QrxReadTest, SeeksOfTheSecondChannelLandOnItsOwnKeyFrames) {
  start_store();
  const std::vector<Packet> puts = {
      video(0, true, 3000, 500),  video(1, true, 2000, 500),  video(0, false, 900, 533),  video(1, true, 2000, 1500),
      video(1, false, 700, 1533), video(0, true, 3000, 1500), video(0, false, 900, 1533), video(1, false, 700, 1566),
      video(0, true, 3000, 2500), video(1, true, 2000, 2490), video(1, false, 700, 2520), video(0, false, 900, 2533),
      video(1, true, 2000, 2600), video(1, false, 700, 2633), video(0, true, 3000, 3500), video(1, false, 700, 3510),
      video(0, false, 900, 3533),
  };
  ASSERT_EQ(QRX_Start(1, "REC_20130107_090000_0.qrx"), 1);
  for (const Packet& p : puts) ASSERT_EQ(put(1, p), 1);
  ASSERT_EQ(QRX_Stop(1, "REC_20130107_090000_0.qrx"), 1);

  become_player();
  const uint32_t start = QRX_FindFile(1, "REC_20130107_090000");
  ASSERT_NE(start, 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectSeeks(start, 1,
                                      {
                                          {1499, 0, 1, 500},
                                          {1500, 0, 1, 1500},
                                          {2495, 0, 1, 2490},
                                          {2600, 0, 1, 2600},
                                          {9000, 0, 1, 2600},
                                          {0, 1, 1, 500},
                                          {501, 1, 1, 1500},
                                          {1501, 1, 1, 2490},
                                          {2491, 1, 1, 2600},
                                          {2601, 1, 0, 0},
                                      }));
  QRX_PlaybackStop();
}

TEST_F(QrxReadTest, PlaybackDeliversOddPacketsEmpty) {
  start_store();
  ASSERT_EQ(QRX_Start(0, "EVT_20130107_090000_0.qrx"), 1);
  Packet no_delimiter = video(0, false, 500, 40);
  no_delimiter.data[9] = 7;
  const std::vector<Packet> puts = {video(0, true, 1000, 0),
                                    audio(300),
                                    audio(600),
                                    audio(600) /* same first bytes */,
                                    video(1, false, 2000, 10),
                                    no_delimiter,
                                    audio(700) /* the rest of the GOP is skipped */,
                                    video(0, true, 1000, 66),
                                    audio(800)};
  for (auto& p : puts) ASSERT_EQ(put(0, p), 1);
  ASSERT_EQ(QRX_Stop(0, "EVT_20130107_090000_0.qrx"), 1);
  become_player();
  auto got = media_only(play(0, "EVT_", nullptr, 1500));
  struct Want {
    uint8_t stream, media;
    size_t length;
    uint32_t time;
  } want[] = {
      {0, 1, 1000, 0},   // key frame
      {0, 2, 0, 300},    // audio before 500 ms: empty, but in its place
      {0, 2, 320, 600},  // audio
      {0, 2, 0, 600},    // audio repeating the previous start
      {8, 6, 0, 0},      // larger than the buffer
      {0, 1, 0, 40},     // a picture without delimiter and start code ends the GOP
      {0, 1, 1000, 66},  // next GOP
      {0, 2, 320, 800},
  };
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].stream, want[i].stream);
    EXPECT_EQ(got[i].media, want[i].media);
    EXPECT_EQ(got[i].data.size(), want[i].length);
    EXPECT_EQ(got[i].time, want[i].time);
  }
}

TEST_F(QrxReadTest, ReaderBufferHoldsTheLargestGopTheRecorderWrites) {
  start_store();
  ASSERT_EQ(QRX_Start(1, "REC_20130107_090000_0.qrx"), 1);
  Packet big = video(0, true, 0x400000 - 68, 0);
  ASSERT_EQ(put(1, big), 1);
  ASSERT_EQ(put(1, video(0, true, 100, 33)), 1);
  ASSERT_EQ(QRX_Stop(1, "REC_20130107_090000_0.qrx"), 1);
  become_player();
  auto got = play(1, "REC_", nullptr, 0x400000);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].data, big.data);
  EXPECT_EQ(got[1].data.size(), 100u);
}

TEST_F(QrxReadTest, FindFileListsAndDeleteGoNewestFirst) {
  start_store();
  QRX_SetParam(3, 12);
  const char* names[] = {"EVT_20130107_090000_0.qrx", "EVT_20130107_090100_0.qrx", "EVT_20130107_090000_1.qrx"};
  std::vector<uint32_t> starts;
  for (int r = 0; r < 3; ++r) {
    ASSERT_EQ(QRX_Start(0, names[r]), 1);
    starts.push_back(read_record<QrxListEntry>(list_area(0) + r).start_sector);
    for (int f = 0; f < 3 * (r + 1); ++f) ASSERT_EQ(put(0, video(0, f % 3 == 0, 3000, f * 33)), 1);
    ASSERT_EQ(QRX_Stop(0, names[r]), 1);
  }
  EXPECT_EQ(QRX_FindFile(0, "EVT_20130107_0900"), starts[2]) << "newest match first";
  EXPECT_EQ(QRX_FindFile(0, names[0]), starts[0]);
  EXPECT_EQ(QRX_FindFile(0, "EVT_2014"), 0u);
  EXPECT_EQ(QRX_FindFile(1, names[0]), 0u) << "another zone";

  EXPECT_EQ(QRX_GetFileCnt(0), 3);
  char list[5][40];
  uint32_t durations[5], sizes[5];
  ASSERT_EQ(QRX_GetFileList(0, 5, list, durations, sizes), 3);
  EXPECT_STREQ(list[0], names[2]);
  EXPECT_STREQ(list[2], names[0]);
  EXPECT_EQ(sizes[0], 9u * 3020);
  EXPECT_EQ(durations[0], 0u) << "9 frames at 30 fps";
  QrxListEntry e{};
  ASSERT_EQ(QRX_GetListEntry(0, 1, &e), 1);
  EXPECT_STREQ(e.name, names[1]);

  ASSERT_EQ(j_DeleteFileEntry(0, names[0]), 1);
  EXPECT_EQ(QRX_FindFile(0, names[0]), 0u);
  EXPECT_EQ(read_record<QrxListEntry>(list_area(0)).name[0], 'D');
  EXPECT_EQ(j_DeleteFileEntry(0, ""), 0);
}

TEST_F(QrxReadTest, UserDataByNameComesFromTheNamesZone) {
  start_store();
  const char* name = "PRK_20130107_090000_1.qrx";
  ASSERT_EQ(QRX_Start(2, name), 1);
  for (auto& p : {video(0, true, 1000, 0), gsensor(0.5), gsensor(0.75)}) ASSERT_EQ(put(2, p), 1);
  ASSERT_EQ(QRX_Stop(2, name), 1);
  QrxUserData u{};
  std::vector<uint8_t> buf(100);
  ASSERT_EQ(j_ReadUserData(0, -1, name, &u, buf.data(), 100), 1);
  EXPECT_EQ(u.length, 100u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), "GSEN");
  EXPECT_EQ(memcmp(buf.data() + 4, gsensor(0.5).data.data(), 40), 0);
  EXPECT_EQ(u.info.width[0], 1280);
  EXPECT_EQ(u.frames[0], 1);
}

// Power goes at a random byte of a record; the next start completes the
// record up to its last whole GOP, which plays back unchanged.
TEST_F(QrxReadTest, RecordCutOffAnywhereIsRecoveredToItsLastWholeGop) {
  std::mt19937 rng(20130107);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    QRX_Deinit();
    card()->set_write_budget(-1);
    start_store();
    const char* name = "REC_20130107_090000_0.qrx";
    auto gops = record_packets(8, 60000, rng);
    ASSERT_EQ(QRX_Start(1, name), 1);
    // The cut falls anywhere in the GOPs that can be complete (all but the last).
    uint64_t total = 0;
    for (size_t g = 0; g + 1 < gops.size(); ++g)
      for (auto& p : gops[g]) total += p.data.size() + 20;
    card()->set_write_budget(static_cast<int64_t>(rng() % total));
    int flushed = 0;
    bool failed = false;
    for (size_t g = 0; g < gops.size() && !failed; ++g)
      for (auto& p : gops[g]) {
        int r = put(1, p);
        if (p.media == kMediaVideo && p.kind == 1 && p.stream == 0 && g > 0) {
          if (r == 1)
            ++flushed;
          else
            failed = true;
        }
        if (failed) break;
      }
    // The power goes: nothing of the store's memory survives.
    QRX_Deinit();
    card()->set_write_budget(-1);
    ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
    QRX_Deinit();

    ASSERT_EQ(QRX_AllocBuffers(), 1);
    if (QRX_FindFile(1, name) == 0) {
      // Cut before its first GOP was whole: no GOP names the record.
      EXPECT_EQ(flushed, 0);
      QRX_Deinit();
      QRX_SetReadOnly(0);
      continue;
    }
    auto got = play(1, name);
    // Whole GOPs only, and at least those whose flush was reported.
    std::vector<Packet> media = media_only(got), want;
    size_t whole = 0;
    while (want.size() < media.size() && whole < gops.size())
      for (auto& p : gops[whole++]) want.push_back(as_played(p));
    expect_same(media, want);
    EXPECT_GE(whole, static_cast<size_t>(flushed));
    EXPECT_LE(whole, static_cast<size_t>(flushed) + 1);

    // The entry counts what was recovered, and the G-sensor block holds the
    // recovered samples (the empty ones left out).
    QrxListEntry e{};
    ASSERT_EQ(j_FindFileEntry(1, name, &e), 1);
    uint32_t frames[2] = {0, 0}, bytes[2] = {0, 0};
    std::vector<uint8_t> gsen = {'G', 'S', 'E', 'N'};
    for (size_t g = 0; g < whole; ++g)
      for (auto& p : gops[g]) {
        if (p.media == kMediaVideo) ++frames[p.stream];
        if (p.media == kMediaVideo || p.media == kMediaAudio)
          bytes[p.stream] += static_cast<uint32_t>(p.data.size()) + 20;
        if (p.media == kMediaGSensor && !all_zero(std::vector<uint8_t>(p.data.begin(), p.data.begin() + 24)))
          gsen.insert(gsen.end(), p.data.begin(), p.data.end());
      }
    EXPECT_EQ(e.frames[0], frames[0]);
    EXPECT_EQ(e.frames[1], frames[1]);
    EXPECT_EQ(e.bytes[0], bytes[0]);
    EXPECT_EQ(e.bytes[1], bytes[1]);
    if (whole > 0) {
      EXPECT_EQ(e.usr_length, gsen.size());
      QrxUserData u{};
      std::vector<uint8_t> block(0x80000);
      ASSERT_EQ(j_ReadUserData(1, -1, name, &u, block.data(), static_cast<uint32_t>(block.size())), 1);
      EXPECT_TRUE(std::equal(gsen.begin(), gsen.end(), block.begin()));
    }
    QRX_Deinit();
    QRX_SetReadOnly(0);
  }
}

TEST_F(QrxReadTest, RecoveryLeavesStoppedRecordsAndEmptyZonesAlone) {
  start_store();
  // An entry that looks unfinished at index 9999 must not be taken for the
  // record before the first one.
  QrxListEntry bait{};
  strcpy(bait.name, "EVT_bait");
  bait.start_sector = 550000;
  write_bytes(list_area(0) + 9999, &bait, sizeof bait);
  ASSERT_EQ(QRX_Start(1, "REC_20130107_090000_0.qrx"), 1);
  ASSERT_EQ(put(1, video(0, true, 1000, 0)), 1);
  ASSERT_EQ(QRX_Stop(1, "REC_20130107_090000_0.qrx"), 1);
  auto before = read_bytes(list_area(1), 512);
  QRX_Deinit();
  uint64_t written = card()->bytes_written();
  ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
  EXPECT_EQ(read_bytes(list_area(1), 512), before);
  EXPECT_EQ(read_record<QrxListEntry>(list_area(0) + 9999).frames[0], 0);
  EXPECT_EQ(card()->bytes_written(), written) << "nothing to repair";
}

TEST_F(QrxReadTest, PlayerNeverWritesTheCard) {
  start_store();
  ASSERT_EQ(QRX_Start(0, "EVT_20130107_090000_0.qrx"), 1);
  ASSERT_EQ(put(0, video(0, true, 1000, 0)), 1);
  ASSERT_EQ(QRX_Stop(0, "EVT_20130107_090000_0.qrx"), 1);
  // A damaged XMG slot, which a writer would repair.
  const uint8_t junk[20] = {1, 2, 3, 4, 5};
  write_bytes(xmg_area(0) + 1, junk, sizeof junk);
  become_player();
  uint64_t written = card()->bytes_written();
  EXPECT_EQ(play(0, "EVT_").size(), 1u);
  QRX_SetParam(3, 12);
  EXPECT_EQ(QRX_GetFileCnt(0), 1);
  EXPECT_EQ(j_DeleteFileEntry(0, "EVT_"), 0);
  EXPECT_EQ(QRX_PutConfig(junk, 4), 0);
  EXPECT_EQ(card()->bytes_written(), written);
  EXPECT_EQ(read_bytes(xmg_area(0) + 1, 20), std::vector<uint8_t>(junk, junk + 20));
}

TEST_F(QrxReadTest, CorruptCardGivesErrorsNotOverflows) {
  start_store();
  ASSERT_EQ(QRX_Start(0, "EVT_20130107_090000_0.qrx"), 1);
  for (int f = 0; f < 4; ++f) ASSERT_EQ(put(0, video(0, true, 2000, f * 33)), 1);
  ASSERT_EQ(QRX_Stop(0, "EVT_20130107_090000_0.qrx"), 1);
  const auto first = read_record<QrxGopHeader>(550000);
  const uint32_t second = first.next;
  struct Case {
    const char* what;
    std::function<void()> damage;
    int end;
  } cases[] = {
      {"GOP size past any buffer",
       [&] {
         auto h = read_record<QrxGopHeader>(second);
         h.size = 0xFFFFFFF0u;
         write_bytes(second, &h, sizeof h);
       },
       3},
      {"packet length past its GOP",
       [&] {
         uint32_t len = 0x7FFFFFFF;
         write_bytes(550000, &len, 4, 48 + 8);
       },
       2},
      {"chain looping back",
       [&] {
         auto h = read_record<QrxGopHeader>(second);
         h.next = 550000;
         write_bytes(second, &h, sizeof h);
       },
       2},
  };
  const auto pristine = read_bytes(550000, 20000);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(550000, pristine.data(), pristine.size());
    c.damage();
    QRX_Deinit();
    ASSERT_EQ(QRX_AllocBuffers(), 1);
    int end = 0;
    play(0, "EVT_", &end);
    EXPECT_EQ(end, c.end);
  }
  // A list whose entries are foreign still ends: counts stop at the first that fails.
  std::vector<uint8_t> noise(512 * 50);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 131 + 7);
  write_bytes(list_area(0), noise.data(), noise.size());
  EXPECT_EQ(QRX_GetFileCnt(0), 0);
  char names[3][40];
  EXPECT_LE(QRX_GetFileList(0, 3, names, nullptr, nullptr), 3);
}

}  // namespace
