// The write path: records, GOPs, packets, list entries, the zone's ring.
#include <time.h>
#include <unistd.h>

#include <thread>

#include "tests/qrx/store_fixture.h"

namespace {

using namespace qrx;
using namespace qrxtest;

// Drives the store through its public QRX calls on an emulated card, then reads the raw sectors
// back and compares headers, packets, list entries and XMG blocks with what was put. Small
// builders make the packets, expect_same compares them field by field, and next_of repeats the
// chain arithmetic so that the expected positions do not come from the store itself. Packets
// gather in memory and reach the card when a channel-0 key frame or a stop closes their GOP, so a
// test puts one more key frame or stops the record before it reads a GOP.
class QrxWriteTest : public StoreTest {
 protected:
  // Formats before the init, so a test starts from an empty zone and an empty list. A gop_size of
  // 0 or 0x100000 still gives a 0x300000-byte buffer, which the tests on full buffers count on.
  void start_store(uint32_t gop_size = 0x400000) {
    ASSERT_EQ(QRX_Format(20, 50, 20, 10), 1);
    ASSERT_EQ(QRX_Init(4, 1, gop_size), 1);
  }
};

// The low byte of t goes into the payload as well, so a frame stored under another frame's header
// shows up as a data mismatch and not only as a wrong time.
Packet video(uint8_t ch, bool key, size_t len, uint32_t t) {
  return {ch, kMediaVideo, static_cast<uint8_t>(key ? 1 : 0), t, 0, video_payload(len, static_cast<uint8_t>(t))};
}
Packet audio(uint32_t t) { return {0, kMediaAudio, 1, t, 0, std::vector<uint8_t>(320, static_cast<uint8_t>(t))}; }
// The sample is stored as its raw bytes, 40 per sample, and the user-data block strings the same
// bytes together. A change of the struct's layout therefore changes what is on the card.
Packet gsensor(double x) {
  GSensorSample s{x, -x, 1.0, {0, 0}, 1357549200, 500};
  std::vector<uint8_t> b(sizeof s);
  memcpy(b.data(), &s, sizeof s);
  return {kStreamGSensor, kMediaGSensor, 0, 0, 0, b};
}
Packet gps() {
  GpsRecord g{};
  g.latitude = 3723.2475;
  g.longitude = 12158.3416;
  g.status = 'A';
  std::vector<uint8_t> b(sizeof g);
  memcpy(b.data(), &g, sizeof g);
  return {kStreamGps, kMediaGps, 0, 0, 0, b};
}

void expect_same(const Packet& got, const Packet& want) {
  EXPECT_EQ(got.stream, want.stream);
  EXPECT_EQ(got.media, want.media);
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.time, want.time);
  EXPECT_EQ(got.word2, want.word2);
  EXPECT_EQ(got.data, want.data);
}

// The sector after a GOP of size packet bytes behind its 48-byte header. A size of 1020 gives 1068
// >> 9 = 2, plus 1 makes 3 sectors. An exact fit still moves one further: 464 + 48 = 512 gives 2
// sectors, not 1.
uint32_t next_of(uint32_t sector, uint32_t size) { return sector + ((size + 48) >> 9) + 1; }

TEST_F(QrxWriteTest, RecordLaysOutGopsPacketsEntryAndUserData) {
  start_store();
  F_INFO info = recorder_info();
  info.extra_len = 3;
  memcpy(info.extra, "abc", 3);
  QRX_SetFileInfo(info);
  const char* name = "REC_20130107_090000_0.qrx";
  const uint32_t t0 = static_cast<uint32_t>(time(nullptr));
  ASSERT_EQ(QRX_Start(1, name), 1);

  // Before the first key frame of channel 0 nothing is stored, but the
  // G-sensor samples are collected.
  Packet early_gs = gsensor(0.25);
  // The channel-1 key frame is in the list on purpose: it must not open the record either. Each
  // put still returns 1, so skipped media is not an error to the caller.
  for (const Packet& p : {video(0, false, 900, 1), audio(2), video(1, true, 700, 3), early_gs}) ASSERT_EQ(put(1, p), 1);

  // The second key frame closes the first GOP and the stop closes the second. The two samples in
  // the first GOP are stored twice, here as packets and again in the user-data block.
  std::vector<std::vector<Packet>> gops = {
      {video(0, true, 5000, 10), audio(20), gps(), gsensor(0.5), gsensor(-0.75), video(0, false, 1500, 43),
       video(0, false, 1400, 76), video(0, false, 1300, 109)},
      {video(0, true, 100000, 1010), audio(1020)},
  };
  for (auto& g : gops)
    for (auto& p : g) ASSERT_EQ(put(1, p), 1);
  ASSERT_EQ(QRX_Stop(1, name), 1);
  const uint32_t t1 = static_cast<uint32_t>(time(nullptr));

  // The chain: the two GOPs, the end marker, the user-data block, then the
  // cleared header where the next GOP goes.
  uint32_t sector = kZone1Start, prev = kZone1Start;
  std::vector<uint32_t> sectors;
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Gop g = read_gop(sector);
    EXPECT_EQ(g.header.start_code, 0xA5A5A501u);
    // The first GOP of a fresh zone has no predecessor and names itself, which is why prev starts
    // out equal to sector.
    EXPECT_EQ(g.header.prev, prev);
    EXPECT_EQ(g.header.cur, sector);
    EXPECT_EQ(g.header.next, next_of(sector, g.header.size));
    EXPECT_EQ(g.header.wrap, 0);
    EXPECT_TRUE(all_zero(std::vector<uint8_t>(g.header.zero, g.header.zero + 15)));
    // The GOP counter starts at 0 and also counts the marker and the user-data block, while the
    // record counter starts at 1.
    EXPECT_EQ(g.header.gop_count, i);
    EXPECT_EQ(g.header.record_count, 1u);
    EXPECT_GE(g.header.time, t0);
    EXPECT_LE(g.header.time, t1);
    if (i < 2) {
      ASSERT_EQ(g.packets.size(), gops[i].size());
      for (size_t k = 0; k < gops[i].size(); ++k) expect_same(g.packets[k], gops[i][k]);
    } else if (i == 2) {
      ASSERT_EQ(g.packets.size(), 1u);
      EXPECT_EQ(g.packets[0].media, kMediaControl);
      EXPECT_EQ(g.packets[0].kind, 5);
      EXPECT_EQ(g.packets[0].data, std::vector<uint8_t>{'w'});
      // The marker has no media time. Its second word holds the wall clock instead, so it can be
      // compared with t0.
      EXPECT_EQ(g.packets[0].time, 0u);
      EXPECT_GE(g.packets[0].word2, t0);
    } else {
      ASSERT_EQ(g.packets.size(), 1u);
      EXPECT_EQ(g.packets[0].kind, 5);
      // The packet has this fixed length however few samples there are. The real length, 4 bytes
      // of tag plus the samples, is kept only in the list entry.
      ASSERT_EQ(g.packets[0].data.size(), 0x80000u);
      std::vector<uint8_t> want = {'G', 'S', 'E', 'N'};
      // The early sample comes first although its record had no GOP yet when it was put; samples
      // are collected from the start of the record.
      for (const Packet* p : {&early_gs, &gops[0][3], &gops[0][4]})
        want.insert(want.end(), p->data.begin(), p->data.end());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), g.packets[0].data.begin()));
      EXPECT_TRUE(all_zero(std::vector<uint8_t>(g.packets[0].data.begin() + want.size(), g.packets[0].data.end())));
    }
    sectors.push_back(sector);
    prev = sector;
    sector = g.header.next;
  }
  EXPECT_TRUE(all_zero(read_bytes(sector, 48))) << "no stale header follows the newest GOP";

  QrxListEntry want{};
  strcpy(want.name, name);
  want.start_sector = kZone1Start;
  want.start_code = 0xA5A5A501u;
  want.code[1] = 1;
  want.extra_len = 3;
  want.frame_rate[0] = 30;
  want.frame_rate[1] = 15;
  want.frames[0] = 5;
  // Channel 0 is charged with its 5 video frames and both audio packets, each with its 20-byte
  // header: 109200 + 640 + 140 = 109980. GPS and G-sensor packets are left out, as is the media
  // put before the first key frame.
  want.bytes[0] = (5000 + 1500 + 1400 + 1300 + 100000) + 2 * 320 + 7 * 20;
  want.height[0] = 720;
  want.height[1] = 480;
  want.width[0] = 1280;
  want.width[1] = 640;
  want.usr_sector = sectors[3];
  // Three samples of 40 bytes behind the 4-byte tag make 124, the used part of the 0x80000-byte
  // block.
  want.usr_length = 4 + 3 * 40;
  want.gps = 1;
  want.sample_rate = 8000;
  want.bits = 16;
  want.channels = 1;
  memcpy(want.extra, "abc", 3);
  auto got = read_record<QrxListEntry>(list_area(1) + 0);
  EXPECT_GE(got.start_time, t0);
  EXPECT_GE(got.stop_time, got.start_time);
  EXPECT_LE(got.stop_time, t1);
  // The times were checked against their bounds above and cannot be predicted exactly, so they are
  // copied over to let memcmp cover the whole entry.
  want.start_time = got.start_time;
  want.stop_time = got.stop_time;
  EXPECT_EQ(memcmp(&got, &want, sizeof want), 0) << "every other byte of the entry is zero";
  // An entry takes 384 bytes of its 512-byte sector; the 128 left over must be zero too.
  EXPECT_TRUE(all_zero(read_bytes(list_area(1), 512 - 384, 384)));

  auto xmg = read_record<QrxXmgBlock>(xmg_area(1));
  EXPECT_EQ(xmg.marker, 0xCCCCCCCCu);
  EXPECT_EQ(xmg.sector, kZone1Start);
  EXPECT_EQ(xmg.start_code, 0xA5A5A501u);
  EXPECT_EQ(xmg.record_count, 1u);
  EXPECT_EQ(xmg.gop_count, 0u);
  EXPECT_TRUE(all_zero(read_bytes(xmg_area(1) + 1, 512)));
  EXPECT_EQ(QRX_GetError(), 0);
}

TEST_F(QrxWriteTest, TwoChannelsInterleaveAndOnlyChannelZeroKeysCutGops) {
  start_store();
  ASSERT_EQ(QRX_Start(0, "EVT_20130107_090000_0.qrx"), 1);
  // The times are out of order between the channels, 66 before 33 and 133 before 100. Packets must
  // be stored in the order of their arrival and not sorted by time.
  std::vector<Packet> seq = {video(0, true, 2000, 0),   video(1, true, 1000, 0),  audio(0),
                             video(1, false, 600, 66),  video(0, false, 800, 33), video(1, true, 1000, 133),
                             video(0, true, 2100, 100), video(1, false, 500, 200)};
  for (auto& p : seq) ASSERT_EQ(put(0, p), 1);
  ASSERT_EQ(QRX_Stop(0, "EVT_20130107_090000_0.qrx"), 1);
  Gop g0 = read_gop(550000);
  ASSERT_EQ(g0.packets.size(), 6u) << "a channel-1 key frame does not start a GOP";
  for (size_t k = 0; k < 6; ++k) expect_same(g0.packets[k], seq[k]);
  Gop g1 = read_gop(g0.header.next);
  ASSERT_EQ(g1.packets.size(), 2u);
  expect_same(g1.packets[0], seq[6]);
  expect_same(g1.packets[1], seq[7]);
  auto e = read_record<QrxListEntry>(list_area(0));
  EXPECT_EQ(e.frames[0], 3);
  EXPECT_EQ(e.frames[1], 4);
  // Four packets of 3100 bytes in all plus 4 headers of 20 make 3180.
  EXPECT_EQ(e.bytes[1], 1000u + 600 + 1000 + 500 + 4 * 20);
}

TEST_F(QrxWriteTest, ConcurrentChannelsPutWholePacketsInOrder) {
  start_store();
  ASSERT_EQ(QRX_Start(1, "REC_20130107_090000_0.qrx"), 1);
  // Opens a GOP before the threads run. Without it, frames put ahead of channel 0's first key
  // frame, at i = 15, would be skipped and the counts would fall short. Its time 0 lets the check
  // below leave it out.
  ASSERT_EQ(put(1, video(0, true, 3000, 0)), 1);
  auto channel = [&](uint8_t ch) {
    // Size, key flag and payload all follow from the channel and i, so the reading side can
    // rebuild the expected packet from the stored stream and time alone.
    for (uint32_t i = 1; i <= 200; ++i) put(1, video(ch, i % 15 == 0, 1000 + ch * 300 + i, i));
  };
  std::thread a(channel, 0), b(channel, 1);
  a.join();
  b.join();
  ASSERT_EQ(QRX_Stop(1, "REC_20130107_090000_0.qrx"), 1);
  uint32_t last[2] = {0, 0}, count[2] = {0, 0};
  uint32_t sector = kZone1Start;
  // Channel 0 has 1 + 13 key frames, so about 14 GOPs are expected before the end marker. The
  // bound only keeps a broken chain from looping for ever.
  for (int i = 0; i < 100; ++i) {
    Gop g = read_gop(sector);
    if (g.packets.empty() || g.packets[0].media == kMediaControl) break;
    for (auto& p : g.packets) {
      if (p.time == 0) continue;
      ASSERT_LT(p.stream, 2);
      EXPECT_EQ(p.time, last[p.stream] + 1) << "channel " << int(p.stream) << " keeps its order";
      expect_same(p, video(p.stream, p.kind == 1, 1000 + p.stream * 300 + p.time, p.time));
      last[p.stream] = p.time;
      ++count[p.stream];
    }
    sector = g.header.next;
  }
  EXPECT_EQ(count[0], 200u);
  EXPECT_EQ(count[1], 200u);
}

TEST_F(QrxWriteTest, ZoneWrapsToItsStartAndRestartContinuesAfterNewestGop) {
  card()->set_size_kb(kCardSmall);  // zone 0: 550000-570000
  start_store();
  // 100000 bytes of packets per GOP: 196 sectors each. The zone holds about
  // a hundred, so the first record is ended before it would reach its own
  // start, and the next one goes on round the zone.
  const char* names[] = {"EVT_20130107_090000_0.qrx", "EVT_20130107_090500_0.qrx"};
  int record = 0;
  ASSERT_EQ(QRX_Start(0, names[0]), 1);
  // Follows the chain on the card through the GOPs written so far.
  uint32_t at = 550000, prev = 550000, gops = 0;
  bool wrapped = false;
  // Goes on from where the last call stopped, and runs after each put so that headers are checked
  // before a later lap can overwrite them.
  auto walk = [&] {
    for (;;) {
      auto h = read_record<QrxGopHeader>(at);
      // Ends at a cleared header, or at one left from an earlier lap: that one still has the right
      // cur, but its gop_count is lower than the one due, since the count runs on round the zone
      // and across records.
      if (h.cur != at || h.record_count == 0 || h.gop_count != gops) return;
      uint32_t next = at + ((h.size + 48) >> 9) + 1;
      // A GOP may start just below the zone's end and run past it. The one at 550000 + 102 * 196 =
      // 569992 ends at 570188, inside the 10000 sectors kept before the next zone.
      EXPECT_LT(next, 570000u + 10000) << "a GOP never runs past the gap";
      if (next >= 570000) {
        next = 550000;
        // Set before the checks below, so the GOP whose next leads back to the zone start must
        // already have wrap 1, and so must those after it.
        wrapped = true;
      }
      EXPECT_EQ(h.prev, prev) << "GOP " << gops;
      EXPECT_EQ(h.next, next);
      EXPECT_EQ(h.wrap, wrapped ? 1 : 0);
      prev = at;
      at = next;
      ++gops;
    }
  };
  for (uint32_t k = 0; k < 120; ++k) {
    Packet p = video(0, true, 100000 - 20, k);
    int r = put(0, p);
    // A full record does not take the frame. The caller starts the next record and puts the same
    // frame again, or it would be lost.
    if (r == QRX_RECORD_FULL) {
      ASSERT_EQ(record, 0) << "only the first record fills the zone";
      ASSERT_EQ(QRX_Start(0, names[++record]), 1);
      r = put(0, p);
    }
    ASSERT_EQ(r, 1);
    walk();
  }
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(record, 1);
  // Kept below 120 because the latest frame is still gathered in memory until the next key frame
  // or the stop.
  EXPECT_GT(gops, 115u);
  ASSERT_EQ(QRX_Stop(0, names[1]), 1);
  walk();
  // The newest GOP is the last video GOP: without G-sensor samples there is
  // no user-data block, and the stop's end marker waits for the next GOP.
  const uint32_t newest = prev;
  auto m = read_record<QrxGopHeader>(newest);
  ASSERT_EQ(m.cur, newest);
  ASSERT_EQ(m.size, 100000u);

  // A restart finds the newest GOP and goes on right after it.
  QRX_Deinit();
  ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
  ASSERT_EQ(QRX_Start(0, "EVT_20130107_091000_0.qrx"), 1);
  ASSERT_EQ(put(0, video(0, true, 1000, 0)), 1);
  // The second key frame pushes the first one's GOP out to the card, where its header can be read.
  ASSERT_EQ(put(0, video(0, true, 1000, 1)), 1);
  auto e = read_record<QrxListEntry>(list_area(0) + 2);
  EXPECT_STREQ(e.name, "EVT_20130107_091000_0.qrx");
  EXPECT_EQ(e.start_sector, m.next);
  // The start code goes up by one with each record, across the restart too: this is the third, so
  // it ends in 03 and its list entry has index 2.
  EXPECT_EQ(e.start_code, 0xA5A5A503u);
  auto h = read_record<QrxGopHeader>(m.next);
  EXPECT_EQ(h.cur, m.next);
  EXPECT_EQ(h.prev, newest);
  EXPECT_EQ(h.record_count, 3u);
  EXPECT_EQ(h.gop_count, m.gop_count + 1);
  EXPECT_EQ(h.wrap, 1);
}

TEST_F(QrxWriteTest, XmgSlotsIndexEachStretchAndRestartUsesThem) {
  card()->set_size_kb(kCardSmall);  // zone 1: 580000-2020000
  start_store();
  ASSERT_EQ(QRX_Start(1, "REC_20130107_090000_0.qrx"), 1);
  const uint32_t len = 0x300000;  // 6145 sectors per GOP
  std::vector<uint8_t> big = video_payload(len, 1);
  // last_below holds, for each of the first two index slots, the start of the last GOP that begins
  // below 750000 and below 1000000.
  uint32_t sector = 580000, last_below[2] = {0, 0};
  for (int k = 0; k < 75; ++k) {
    ASSERT_EQ(QRX_PutFrame(1, 0, 1, 1, len, big.data(), 0, k, 0), 1);
    // Put k writes GOP k - 1, so the first put has nothing on the card to note. With 6145 sectors
    // per GOP the slots must name 580000 + 27 * 6145 = 745915 and 580000 + 68 * 6145 = 997860.
    if (k == 0) continue;
    if (sector < 750000) last_below[0] = sector;
    if (sector < 1000000) last_below[1] = sector;
    sector = next_of(sector, len + 20);
  }
  auto slot0 = read_record<QrxXmgBlock>(xmg_area(1));
  auto slot1 = read_record<QrxXmgBlock>(xmg_area(1) + 1);
  EXPECT_EQ(slot0.sector, last_below[0]);
  EXPECT_EQ(slot1.sector, last_below[1]);
  EXPECT_EQ(slot1.record_count, 1u);
  EXPECT_EQ(read_record<QrxGopHeader>(slot1.sector).gop_count, slot1.gop_count);

  QRX_Deinit();
  ASSERT_EQ(QRX_Init(4, 0, 0x400000), 1);
  ASSERT_EQ(QRX_Start(1, "REC_20130107_091000_0.qrx"), 1);
  // The 75th frame was only gathered, never written, so the new record starts at its place, 580000
  // + 74 * 6145 = 1034730, right after the newest GOP on the card.
  EXPECT_EQ(read_record<QrxListEntry>(list_area(1) + 1).start_sector, sector);
}

TEST_F(QrxWriteTest, RecordCounterPastTenThousandReusesListEntryZero) {
  start_store();
  // The 10000th record's GOP at the zone start (empty, so the next one
  // follows at once).
  QrxGopHeader h{0xA5A5A507u, 550000, 550000, 550001, 0, {}, 5, 10000, 0, 0};
  write_bytes(550000, &h, sizeof h);
  // The header was written past the running store, which has to start again to find it as the
  // newest GOP.
  QRX_Deinit();
  ASSERT_EQ(QRX_Init(4, 0, 0x400000), 1);
  ASSERT_EQ(QRX_Start(0, "EVT_20130107_090000_0.qrx"), 1);
  auto e = read_record<QrxListEntry>(list_area(0));
  EXPECT_STREQ(e.name, "EVT_20130107_090000_0.qrx");
  EXPECT_EQ(e.start_code, 0xA5A5A508u);

  // Lookups go on below index 0 at the end of the list area, where the
  // 10000th record's entry lies.
  QrxListEntry older{};
  strcpy(older.name, "EVT_20130106_235900_0.qrx");
  older.start_sector = 550000;
  older.start_code = 0xA5A5A507u;
  // Entries are indexed by record number less one, so record 10000 lies at 9999 and record 10001
  // comes round to 0.
  write_bytes(list_area(0) + 9999, &older, sizeof older);
  ASSERT_EQ(put(0, video(0, true, 1000, 0)), 1);
  ASSERT_EQ(QRX_Stop(0, "EVT_20130107_090000_0.qrx"), 1);
  EXPECT_EQ(QRX_FindFile(0, "EVT_20130106"), 550000u);
  // The shorter prefix fits both names, so the result shows which entry the search reaches first.
  EXPECT_EQ(QRX_FindFile(0, "EVT_2013010"), e.start_sector) << "newest first";
}

TEST_F(QrxWriteTest, FailedFlushKeepsPacketsAndAppendsNothingPastTheBuffer) {
  start_store(0);  // 0x300000-byte GOP buffer
  ASSERT_EQ(QRX_Start(1, "REC_20130107_090000_0.qrx"), 1);
  // Two 1.1 MB frames fill the buffer so far that a third does not fit.
  Packet k1 = video(0, true, 1100000, 0), p1 = video(0, false, 1100000, 33);
  // With headers, two such frames take 48 + 2 * 1100020 = 2200088 bytes of 3145728; a third would
  // need 3300108.
  ASSERT_EQ(put(1, k1), 1);
  card()->fail_writes(true);
  // This key frame has to write out the GOP holding k1 first. As that fails, the key frame is
  // refused and k1 stays gathered, so the frame after it still joins k1's GOP.
  EXPECT_EQ(put(1, video(0, true, 1100000, 66)), 0) << "the failed GOP write is reported";
  EXPECT_EQ(QRX_GetError(), 1);
  EXPECT_EQ(put(1, p1), 1);
  // None of these fit behind k1 and p1, and the write that would make room fails, so each must be
  // refused without touching the buffer.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(put(1, video(0, false, 1100000, 100 + i)), 0);
  card()->fail_writes(false);
  ASSERT_EQ(put(1, video(0, true, 1000, 200)), 1);
  Gop g = read_gop(kZone1Start);
  ASSERT_EQ(g.packets.size(), 2u);
  expect_same(g.packets[0], k1);
  expect_same(g.packets[1], p1);
  EXPECT_EQ(QRX_GetError(), 1) << "the flag stays until the next QRX_Init";
}

TEST_F(QrxWriteTest, PacketsNamesAndFileInfoStayWithinTheirFields) {
  struct Case {
    uint32_t init_size, buffer;
  } sizes[] = {{0x100000, 0x300000}, {0x400000, 0x400000}};
  for (auto c : sizes) {
    SCOPED_TRACE(c.init_size);
    QRX_Deinit();
    start_store(c.init_size);
    F_INFO info = recorder_info();
    info.extra_len = 200;
    memset(info.extra, 'x', sizeof info.extra);
    QRX_SetFileInfo(info);
    std::string long_name(60, 'R');
    ASSERT_EQ(QRX_Start(1, long_name.c_str()), 1);
    // The largest packet leaves room for the 48-byte GOP header and its own 20-byte header, 68 in
    // all. One byte more must be refused and must not be counted, which the frame count of 1 at
    // the end confirms.
    std::vector<uint8_t> data = video_payload(c.buffer - 68 + 1, 0);
    EXPECT_EQ(QRX_PutFrame(1, 0, 1, 1, c.buffer - 68 + 1, data.data(), 0, 0, 0), 0);
    EXPECT_EQ(QRX_PutFrame(1, 0, 1, 1, c.buffer - 68, data.data(), 0, 0, 0), 1);
    EXPECT_EQ(QRX_PutFrame(1, 9, 1, 0, 100, data.data(), 0, 0, 0), 1) << "a stream past channel 1 is not counted";
    auto e = read_record<QrxListEntry>(list_area(1));
    EXPECT_EQ(std::string(e.name, 40), std::string(39, 'R') + '\0');
    EXPECT_EQ(e.extra_len, 120);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.extra), 120), std::string(120, 'x'));
    ASSERT_EQ(QRX_Stop(1, " "), 1);
    e = read_record<QrxListEntry>(list_area(1));
    EXPECT_EQ(e.name[0], 'R') << "a name beginning with a blank keeps the old one";
    EXPECT_EQ(e.frames[0], 1);
  }
}

TEST_F(QrxWriteTest, EndMarkerLeftByOneZoneIsNotOverwrittenByAnother) {
  start_store();
  ASSERT_EQ(QRX_Start(0, "EVT_20130107_090000_0.qrx"), 1);
  ASSERT_EQ(put(0, video(0, true, 1000, 0)), 1);
  ASSERT_EQ(QRX_Stop(0, "EVT_20130107_090000_0.qrx"), 1);  // its last end marker stays gathered
  // The stop wrote the video GOP, so its next is where the waiting marker belongs.
  const uint32_t marker_at = read_record<QrxGopHeader>(550000).next;
  ASSERT_EQ(QRX_Start(1, "REC_20130107_090000_0.qrx"), 1);
  Packet k = video(0, true, 3000, 0), p = video(0, false, 2000, 33);
  ASSERT_EQ(put(1, k), 1);
  ASSERT_EQ(put(1, p), 1);
  // Closes the GOP of k and p so that it can be read back.
  ASSERT_EQ(put(1, video(0, true, 100, 66)), 1);
  Gop marker = read_gop(marker_at);
  ASSERT_EQ(marker.packets.size(), 1u) << "zone 0's end marker reached zone 0";
  EXPECT_EQ(marker.packets[0].data, std::vector<uint8_t>{'w'});
  Gop g = read_gop(kZone1Start);
  ASSERT_EQ(g.packets.size(), 2u);
  expect_same(g.packets[0], k);
  expect_same(g.packets[1], p);
}

TEST_F(QrxWriteTest, CardOpenedAsDescriptorZeroIsUsed) {
  ASSERT_EQ(QRX_Format(20, 50, 20, 10), 1);
  ::close(0);  // the next open gets descriptor 0
  // Descriptor 0 is a valid one. A store that took 0 to mean "not open" would fail from here on.
  ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
  ASSERT_EQ(QRX_Start(0, "EVT_20130107_090000_0.qrx"), 1);
  ASSERT_EQ(put(0, video(0, true, 1000, 0)), 1);
  ASSERT_EQ(QRX_Stop(0, "EVT_20130107_090000_0.qrx"), 1);
  EXPECT_EQ(read_gop(550000).packets.size(), 1u);
  EXPECT_EQ(QRX_GetError(), 0);
}

TEST_F(QrxWriteTest, StoppedRecordSkipsMediaAndNeverStartedStopWritesNothing) {
  start_store();
  ASSERT_EQ(QRX_Stop(1, "REC_x.qrx"), 1) << "a record never started";
  EXPECT_TRUE(all_zero(read_bytes(list_area(1), 384)));
  // Its stop stays in force until the next start: media is skipped.
  const uint64_t written = card()->bytes_written();
  // The put reports success though the frame is dropped. The byte count alone cannot prove that,
  // since a gathered frame writes nothing yet, so the time 777 marks it for the search through the
  // GOPs below.
  ASSERT_EQ(put(1, video(0, true, 1000, 777)), 1);
  EXPECT_EQ(card()->bytes_written(), written);
  ASSERT_EQ(QRX_Start(1, "REC_20130107_090000_0.qrx"), 1);
  ASSERT_EQ(put(1, video(0, true, 1000, 0)), 1);
  ASSERT_EQ(QRX_Stop(1, "REC_20130107_090000_0.qrx"), 1);
  for (uint32_t sector = kZone1Start, i = 0; i < 3; ++i) {
    Gop g = read_gop(sector);
    for (auto& p : g.packets) EXPECT_NE(p.time, 777u) << "a skipped frame reached the card";
    sector = g.header.next;
  }
  EXPECT_EQ(read_record<QrxListEntry>(list_area(1)).usr_sector, 0u) << "no G-sensor samples, no user-data block";
  EXPECT_EQ(read_record<QrxListEntry>(list_area(1)).usr_length, 0u);

  // Samples but no key frame: nothing is stored, so no block is named.
  ASSERT_EQ(QRX_Start(1, "REC_20130107_090100_0.qrx"), 1);
  ASSERT_EQ(put(1, gsensor(0.5)), 1);
  ASSERT_EQ(QRX_Stop(1, "REC_20130107_090100_0.qrx"), 1);
  // Index 1, because the stop without a start took up no list entry.
  auto e = read_record<QrxListEntry>(list_area(1) + 1);
  EXPECT_STREQ(e.name, "REC_20130107_090100_0.qrx");
  EXPECT_EQ(e.usr_sector, 0u);
  EXPECT_EQ(e.usr_length, 0u);
}

}  // namespace
