// A small card whose zones wrap: records the ring has overwritten, short
// records followed by others, records larger than their zone, power cuts
// between a GOP's data, the cleared header after it and its own header, and
// cards an earlier store left with a record that ran over its own start.
#include <map>
#include <set>
#include <string>

#include "tests/qrx/store_fixture.h"

namespace {

using namespace qrx;
using namespace qrxtest;

// Zone 0 of the small card (20/50/20/10): 20000 sectors, about 10 MB.
constexpr uint32_t kStart = 550000, kStop = 570000;

bool is_key(const Packet& p) { return p.media == kMediaVideo && p.kind == kKindKey && p.stream == 0; }

// A channel-0 video frame that names its record and its place in it.
Packet frame(uint32_t record, uint32_t index, bool key, size_t len) {
  Packet p{0,
           kMediaVideo,
           static_cast<uint8_t>(key ? 1 : 0),
           index * 33 + 1,
           0,
           video_payload(len, static_cast<uint8_t>(record * 7 + index))};
  memcpy(p.data.data() + 10, &record, 4);
  memcpy(p.data.data() + 14, &index, 4);
  return p;
}

Packet sample(uint32_t record, uint32_t index) {
  GSensorSample s{1.0 + index, 0.5, static_cast<double>(record), {0, 0}, 1357549200, static_cast<int32_t>(index)};
  std::vector<uint8_t> b(sizeof s);
  memcpy(b.data(), &s, sizeof s);
  return {kStreamGSensor, kMediaGSensor, 0, 0, 0, b};
}

// One GOP of a record: a key frame, a G-sensor sample, then P frames.
std::vector<Packet> gop(uint32_t record, uint32_t& index, size_t key_len, const std::vector<size_t>& p_lens) {
  std::vector<Packet> v;
  v.push_back(frame(record, index++, true, key_len));
  v.push_back(sample(record, index));
  for (size_t len : p_lens) v.push_back(frame(record, index++, false, len));
  return v;
}

// Records as the mux sink does: starts records, puts packets under the lock
// and, when the store ends a record for having filled its zone, starts the
// next record and puts the packet again. It keeps what each record holds.
class Sink {
 public:
  struct Record {
    std::string name;
    std::vector<Packet> stored;  // packets the store took, in order
    size_t flushed = 0;          // of these, the ones known to be on the card
    bool full = false;           // ended by the store
  };

  explicit Sink(int zone) : zone_(zone) {}

  void start() {
    char name[64];
    snprintf(name, sizeof name, "EVT_20130107_%06u_0.qrx", serial_++);
    ASSERT_EQ(QRX_Start(zone_, name), 1) << name;
    records.push_back(Record{name, {}, 0, false});
    waiting_ = true;
  }

  // The store's result for p; with roll set, a record the store ended for
  // being full is followed by a new one that takes p.
  int put(const Packet& p, bool roll = true) {
    int r = put_locked(p);
    if (r == QRX_RECORD_FULL) {
      Record& ended = records.back();
      ended.full = true;
      ended.flushed = ended.stored.size();
      full_on_key.push_back(is_key(p));
      if (!roll) return r;
      start();
      r = put_locked(p);
    }
    if (r == 1) {
      Record& rec = records.back();
      if (is_key(p)) {
        waiting_ = false;
        rec.flushed = rec.stored.size();  // the GOP before this key frame is synced
      }
      if (!waiting_) rec.stored.push_back(p);
    }
    return r;
  }

  void stop() {
    ASSERT_EQ(QRX_Stop(zone_, records.back().name.c_str()), 1);
    records.back().flushed = records.back().stored.size();
  }

  std::vector<Record> records;
  std::vector<bool> full_on_key;  // per end by the store: whether a key frame met the full zone

 private:
  int put_locked(const Packet& p) {
    QRX_Lock();
    int r = QRX_PutFrame(zone_, p.stream, p.media, p.kind, static_cast<uint32_t>(p.data.size()), p.data.data(), 0,
                         p.time, p.word2);
    QRX_Unlock();
    return r;
  }
  int zone_;
  uint32_t serial_ = 90000;
  bool waiting_ = true;
};

class QrxRingTest : public StoreTest {
 protected:
  void SetUp() override {
    card()->set_size_kb(kCardSmall);
    start_store();
  }
  void start_store() {
    ASSERT_EQ(QRX_Format(20, 50, 20, 10), 1);
    ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
    ready();
  }
  // The store as the recorder opens it, able to play back as well.
  void ready() {
    QRX_SetParam(3, 12);
    ASSERT_EQ(QRX_AllocBuffers(), 1);
  }

  // The media packets of a record through the playback reads; found is
  // false when the store does not find the record.
  std::vector<Packet> play(int zone, const std::string& name, bool* found) {
    std::vector<Packet> out;
    const uint32_t start = QRX_FindFile(zone, name.c_str());
    *found = start != 0;
    if (!start) return out;
    EXPECT_EQ(QRX_PlaybackStart(zone, start), 1) << name;
    std::vector<uint8_t> buf(0x100000);
    for (int i = 0; i < 100000; ++i) {
      uint8_t st = 0, md = 0, kd = 0;
      uint32_t len = static_cast<uint32_t>(buf.size()), t = 0;
      if (QRX_GetFrame(&st, &md, &kd, &len, buf.data(), &t) != 0) break;
      if (md != kMediaControl) out.push_back({st, md, kd, t, 0, std::vector<uint8_t>(buf.begin(), buf.begin() + len)});
    }
    QRX_PlaybackStop();
    return out;
  }

  // A record plays back every packet the store took for it.
  void expect_whole(int zone, const Sink::Record& r) {
    SCOPED_TRACE(r.name);
    bool found = false;
    std::vector<Packet> got = play(zone, r.name, &found);
    ASSERT_TRUE(found);
    ASSERT_EQ(got.size(), r.stored.size());
    for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k].data, r.stored[k].data) << k;
  }

  // Plays every record the sink wrote, newest first. A record the store
  // finds plays back exactly its own packets: all of them, or for a record
  // cut off by a power loss a run of whole GOPs from its start holding at
  // least those flushed. Once one is not found (the ring overwrote its
  // start), no older one is. The zone's file list names exactly the records
  // found. Returns how many were found.
  int check_records(int zone, const std::vector<Sink::Record>& records) {
    std::set<std::string> found_names;
    bool gone = false;
    for (size_t i = records.size(); i-- > 0;) {
      const Sink::Record& r = records[i];
      SCOPED_TRACE(r.name);
      bool found = false;
      std::vector<Packet> got = play(zone, r.name, &found);
      if (!found) {
        gone = true;
        continue;
      }
      EXPECT_FALSE(gone) << "found, though a newer record is gone";
      found_names.insert(r.name);
      EXPECT_GE(got.size(), r.flushed) << "flushed packets are lost";
      EXPECT_LE(got.size(), r.stored.size()) << "packets of another record";
      const size_t n = std::min(got.size(), r.stored.size());
      for (size_t k = 0; k < n; ++k) {
        if (got[k].data != r.stored[k].data || got[k].media != r.stored[k].media || got[k].time != r.stored[k].time) {
          ADD_FAILURE() << "packet " << k << " of " << got.size() << " is not the record's own";
          break;
        }
      }
      if (got.size() < r.stored.size() && got.size() > 0) {
        EXPECT_TRUE(is_key(r.stored[got.size()])) << "a cut-off record ends after a whole GOP";
      }
    }
    char names[999][40];
    const int listed = QRX_GetFileList(zone, 999, names, nullptr, nullptr);
    std::set<std::string> listed_names;
    for (int i = 0; i < listed; ++i) listed_names.insert(names[i]);
    EXPECT_EQ(listed_names, found_names) << "the list names the records that play";
    EXPECT_LE(QRX_GetFileCnt(zone), static_cast<int>(found_names.size()));
    return static_cast<int>(found_names.size());
  }
};

// Forty records of one to six GOPs go round the zone several times; each
// plays back only its own frames, and those the ring overwrote are gone.
TEST_F(QrxRingTest, OverwrittenAndShortRecordsPlayOnlyTheirOwnFrames) {
  Sink sink(0);
  for (uint32_t r = 0; r < 40; ++r) {
    sink.start();
    uint32_t index = 0;
    for (uint32_t g = 0; g < 1 + r % 6; ++g) {
      std::vector<size_t> p_lens;
      for (uint32_t f = 0; f < 9; ++f) p_lens.push_back(9000 + ((r * 13 + g * 7 + f * 3) % 11) * 500);
      for (const Packet& p : gop(r, index, 24000 + r * 100, p_lens)) ASSERT_EQ(sink.put(p), 1);
    }
    sink.stop();
  }
  ASSERT_TRUE(sink.full_on_key.empty()) << "no record came near the size of the zone";
  const int found = check_records(0, sink.records);
  EXPECT_GE(found, 5);
  EXPECT_LT(found, 40) << "the zone wrapped";

  // The player tests neither result: opening a record that is gone, while
  // another one is playing, gives the end rather than the other's frames.
  ASSERT_EQ(QRX_PlaybackStart(0, QRX_FindFile(0, sink.records.back().name.c_str())), 1);
  uint8_t buf[64 * 1024];
  uint32_t len = sizeof buf;
  ASSERT_EQ(QRX_GetFrame(nullptr, nullptr, nullptr, &len, buf, nullptr), 0);
  EXPECT_EQ(QRX_PlaybackStart(0, QRX_FindFile(0, sink.records.front().name.c_str())), 0);
  len = sizeof buf;
  EXPECT_EQ(QRX_GetFrame(nullptr, nullptr, nullptr, &len, buf, nullptr), 2);
  QRX_PlaybackStop();
}

// An event record larger than its zone is ended before it reaches its own
// start: it plays back whole, with its counts and G-sensor block, and the
// next record takes the packet that did not fit.
TEST_F(QrxRingTest, RecordLargerThanItsZoneIsEndedBeforeItsStart) {
  Sink sink(0);
  sink.start();
  uint32_t index = 0, ended = 0;
  for (uint32_t g = 0; g < 40; ++g) {
    for (const Packet& p : gop(0, index, 60000, std::vector<size_t>(29, 18000))) {
      int r = sink.put(p, false);
      if (r == QRX_RECORD_FULL) {
        SCOPED_TRACE(ended);
        const Sink::Record full = sink.records.back();
        // Until the next start the ended record takes nothing more, and
        // stopping it writes nothing.
        const uint64_t written = card()->bytes_written();
        EXPECT_EQ(put(0, frame(0, 99999, false, 5000)), 1);
        EXPECT_EQ(QRX_Stop(0, full.name.c_str()), 1);
        EXPECT_EQ(card()->bytes_written(), written);

        expect_whole(0, full);
        QrxListEntry e{};
        ASSERT_EQ(j_FindFileEntry(0, full.name.c_str(), &e), 1);
        uint32_t frames = 0, samples = 0;
        for (const Packet& q : full.stored) (q.media == kMediaVideo ? frames : samples) += 1;
        EXPECT_EQ(e.frames[0], frames);
        EXPECT_EQ(e.usr_length, 4 + samples * sizeof(GSensorSample));
        EXPECT_GT(e.stop_time, 0u);
        ++ended;
        sink.start();
        r = sink.put(p);
      }
      ASSERT_EQ(r, 1);
    }
  }
  sink.stop();
  EXPECT_GE(ended, 2u) << "40 GOPs of 580 KB fill a 10 MB zone more than twice";
  for (bool key : sink.full_on_key) EXPECT_TRUE(key) << "GOPs of even size end a record between two GOPs";
  for (size_t i = 0; i + 1 < sink.records.size(); ++i) EXPECT_GT(sink.records[i].stored.size(), 200u);
  EXPECT_GE(check_records(0, sink.records), 1);
}

// A GOP that alone outgrows what is left of the zone ends the record in its
// middle: what was put before plays back, the rest waits for a new record.
TEST_F(QrxRingTest, GopLargerThanTheRestOfTheZoneEndsTheRecordInside) {
  std::vector<Packet> puts;
  uint32_t index = 0;
  auto add = [&](size_t key, size_t p, size_t count) {
    for (Packet& q : gop(0, index, key, std::vector<size_t>(count, p))) puts.push_back(std::move(q));
  };
  for (int g = 0; g < 3; ++g) add(30000, 10000, 9);
  add(300000, 300000, 40);  // 12 MB in one GOP, written in GOP buffer loads
  for (int g = 0; g < 2; ++g) add(30000, 10000, 9);

  Sink sink(0);
  sink.start();
  bool ended = false;
  for (const Packet& p : puts) {
    int r = sink.put(p, false);
    if (r == QRX_RECORD_FULL) {
      ASSERT_FALSE(ended);
      ended = true;
      EXPECT_FALSE(is_key(p)) << "the zone filled inside a GOP";
      EXPECT_GT(sink.records.back().stored.size(), 3u * 11 + 2) << "the big GOP's first frames stay in the record";
      expect_whole(0, sink.records.back());
      sink.start();
      r = sink.put(p);
    }
    ASSERT_EQ(r, 1);
  }
  sink.stop();
  ASSERT_TRUE(ended);
  ASSERT_EQ(sink.records.size(), 2u);
  EXPECT_EQ(sink.records[1].stored.size(), 2u * 11) << "the new record begins at the next key frame";
  EXPECT_GE(check_records(0, sink.records), 1);
}

// ---- XMG slots that cannot be trusted ----------------------------------------

// The zone's XMG slots garbled while its GOP chains are whole: the next
// start still goes on after the newest GOP, found from the chains, so the
// next record overwrites only the oldest records, as the ring does.
struct SlotDamage {
  const char* name;
  void (*garble)();
};
void PrintTo(const SlotDamage& d, std::ostream* os) { *os << d.name; }

class QrxGarbledXmgTest : public QrxRingTest, public ::testing::WithParamInterface<SlotDamage> {};

TEST_P(QrxGarbledXmgTest, NextRecordGoesOnAfterTheNewestGop) {
  Sink sink(0);
  for (uint32_t r = 0; r < 16; ++r) {
    sink.start();
    uint32_t index = 0;
    for (uint32_t g = 0; g < 2 + r % 3; ++g)
      for (const Packet& p : gop(r, index, 30000, std::vector<size_t>(9, 12000))) ASSERT_EQ(sink.put(p), 1);
    sink.stop();
  }
  ASSERT_TRUE(sink.full_on_key.empty());
  const int before = check_records(0, sink.records);
  ASSERT_LT(before, 16) << "the zone wrapped";
  ASSERT_NE(read_record<QrxXmgBlock>(xmg_area(0)).marker, 0u);

  QRX_Deinit();
  GetParam().garble();
  ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
  ready();
  sink.start();
  uint32_t index = 0;
  for (const Packet& p : gop(99, index, 30000, std::vector<size_t>(4, 12000))) ASSERT_EQ(sink.put(p), 1);
  sink.stop();
  // The new record took the oldest record's room at most.
  EXPECT_GE(check_records(0, sink.records), before);
  expect_whole(0, sink.records[sink.records.size() - 2]);
}

INSTANTIATE_TEST_SUITE_P(Slots, QrxGarbledXmgTest,
                         ::testing::Values(
                             // The slot names a sector inside its GOP's data.
                             SlotDamage{"SlotNamesNoHeader",
                                        [] {
                                          auto b = read_record<QrxXmgBlock>(xmg_area(0));
                                          b.sector += 3;
                                          write_bytes(xmg_area(0), &b, sizeof b);
                                        }},
                             // A slot of a stretch the zone does not have, newer than the real one.
                             SlotDamage{"StraySlotAfterTheRealOne",
                                        [] {
                                          auto b = read_record<QrxXmgBlock>(xmg_area(0));
                                          b.sector = kStart + 7;
                                          b.record_count += 100;
                                          write_bytes(xmg_area(0) + 1, &b, sizeof b);
                                        }},
                             // Nothing in the XMG area is a slot: the chain from the zone start.
                             SlotDamage{"EverySlotNoise",
                                        [] {
                                          std::vector<uint8_t> noise(16 * 512);
                                          for (size_t i = 0; i < noise.size(); ++i)
                                            noise[i] = static_cast<uint8_t>(i * 131 + 7);
                                          write_bytes(xmg_area(0), noise.data(), noise.size());
                                        }}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- Cards an earlier store left: a record that ran over its own start ----

// Writes a GOP as the store lays it out, packets after the header; returns
// the sector of the next GOP.
uint32_t lay_gop(uint32_t sector, uint32_t prev, uint32_t gop_count, uint8_t wrap, const std::vector<Packet>& packets) {
  std::vector<uint8_t> data;
  for (const Packet& p : packets) {
    QrxPacketHeader h{kPacketMagic, p.media, p.kind, p.stream, 0, static_cast<uint32_t>(p.data.size()), p.time, 0};
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&h);
    data.insert(data.end(), b, b + sizeof h);
    data.insert(data.end(), p.data.begin(), p.data.end());
  }
  uint32_t next = sector + ((static_cast<uint32_t>(data.size()) + 48) >> 9) + 1;
  if (next >= kStop) {
    next = kStart;
    wrap = 1;
  }
  QrxGopHeader h{0xA5A5A501u, prev, sector, next, wrap, {}, gop_count, 1, static_cast<uint32_t>(data.size()), 0};
  write_bytes(sector, data.data(), data.size(), 48);
  write_bytes(sector, &h, sizeof h);
  return next;
}

void lay_entry(uint32_t frames) {
  QrxListEntry e{};
  strcpy(e.name, "EVT_20130107_090000_0.qrx");
  e.start_sector = kStart;
  e.start_code = 0xA5A5A501u;
  e.frames[0] = static_cast<uint16_t>(frames);
  e.bytes[0] = frames ? 1000 : 0;
  e.start_time = e.stop_time = 1357549200;
  write_bytes(list_area(0), &e, sizeof e);
  QrxXmgBlock x{kXmgMarker, kStart, 0xA5A5A501u, 1, 0};
  write_bytes(xmg_area(0), &x, sizeof x);
}

// The record went round the zone once and five GOPs further, and the power
// went before the header after its newest GOP was cleared: the GOP there is
// its own, from the lap before. The store goes on after the newest GOP.
TEST_F(QrxRingTest, NewestGopIsWhereTheGopCounterStopsGrowing) {
  QRX_Deinit();
  lay_entry(600);
  uint32_t at = kStart, prev = kStart, index = 0;
  for (uint32_t g = 0; g < 25; ++g) {
    std::vector<Packet> one = {frame(0, index++, true, 999 * 512 - 48 - 20)};
    const uint32_t here = at;
    at = lay_gop(here, prev, g, g >= 20 ? 1 : 0, one);
    prev = here;
    ASSERT_EQ(at, g == 19 ? kStart : here + 1000) << g;
  }
  ASSERT_EQ(at, kStart + 25000 - 20000);
  ASSERT_EQ(read_record<QrxGopHeader>(at).gop_count, 5u) << "the stale GOP of the lap before";

  ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
  ASSERT_EQ(QRX_Start(0, "EVT_20130107_091000_0.qrx"), 1);
  EXPECT_EQ(read_record<QrxListEntry>(list_area(0) + 1).start_sector, at);
  for (const Packet& p : {frame(1, 0, true, 3000), frame(1, 1, true, 3000)}) ASSERT_EQ(put(0, p), 1);
  ASSERT_EQ(QRX_Stop(0, "EVT_20130107_091000_0.qrx"), 1);
  for (uint32_t g = 20; g < 25; ++g)
    EXPECT_EQ(read_record<QrxGopHeader>(kStart + (g - 20) * 1000).gop_count, g) << "newest GOPs kept";
}

// An unfinished record filled the zone exactly, so its last GOP points back
// at its first: the recovery counts each of its 15 GOPs once.
TEST_F(QrxRingTest, RecoveryOfARecordThatFilledItsZoneCountsEachGopOnce) {
  QRX_Deinit();
  lay_entry(0);
  uint32_t at = kStart, prev = kStart, index = 0, bytes = 0;
  for (uint32_t g = 0; g < 15; ++g) {
    // 30 frames in 1334 sectors: 15 GOPs reach the stop.
    std::vector<Packet> v;
    for (int f = 0; f < 29; ++f) v.push_back(frame(0, index++, f == 0, 22000));
    v.push_back(frame(0, index++, false, 1333 * 512 - 48 - 30 * 20 - 29 * 22000));
    for (const Packet& p : v) bytes += static_cast<uint32_t>(p.data.size()) + 20;
    const uint32_t here = at;
    at = lay_gop(here, prev, g, 0, v);
    prev = here;
  }
  ASSERT_EQ(at, kStart) << "the last GOP points at the record's first";

  ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
  auto e = read_record<QrxListEntry>(list_area(0));
  EXPECT_EQ(e.frames[0], 450);
  EXPECT_EQ(e.bytes[0], bytes);
}

// ---- Power cuts at exact byte budgets around a GOP's header ----

// The store writes a GOP's data, then clears the header after it, then
// writes the GOP's own header. A cut at each byte budget around those
// writes, in a record that has gone round the zone, loses no flushed GOP:
// the next start goes on after the newest GOP and every record plays back
// only its own frames.
class QrxPowerCutTest : public QrxRingTest, public ::testing::WithParamInterface<int> {
 protected:
  // 900-sector GOPs, 22 to a lap; the key frame of GOP 31 flushes GOP 30.
  static std::vector<Packet> workload() {
    std::vector<Packet> v;
    uint32_t index = 0;
    for (uint32_t g = 0; g < 34; ++g)
      for (Packet& p : gop(0, index, 40000, std::vector<size_t>(14, 30000))) v.push_back(std::move(p));
    return v;
  }
  static constexpr uint32_t kCutGop = 31;

  // Records the workload; with a budget, the power goes after that many
  // bytes from its first packet on. Returns the bytes written up to the end
  // of the put of the key frame that begins GOP kCutGop.
  uint64_t record(Sink& sink, int64_t budget) {
    sink.start();
    const uint64_t base = card()->bytes_written();
    if (budget >= 0) card()->set_write_budget(budget);
    uint64_t flush_end = 0;
    uint32_t keys = 0;
    for (const Packet& p : workload()) {
      const int r = sink.put(p);
      if (is_key(p) && keys++ == kCutGop) flush_end = card()->bytes_written() - base;
      if (r != 1) break;
    }
    return flush_end;
  }
};

TEST_P(QrxPowerCutTest, CutAroundAHeaderLosesNoFlushedGop) {
  const int before_end = GetParam();
  uint64_t flush_end = 0;
  {
    Sink dry(0);
    flush_end = record(dry, -1);
    ASSERT_GT(flush_end, 100u);
  }
  QRX_Deinit();
  card()->set_size_kb(0);  // a blank card again
  card()->set_size_kb(kCardSmall);
  start_store();

  Sink sink(0);
  record(sink, static_cast<int64_t>(flush_end) - before_end);
  QRX_Deinit();  // the power goes: nothing of the store's memory survives
  card()->set_write_budget(-1);
  ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
  ready();

  // The next record goes on after the newest GOP.
  sink.start();
  uint32_t index = 0;
  for (uint32_t g = 0; g < 2; ++g)
    for (const Packet& p : gop(77, index, 20000, std::vector<size_t>(5, 8000))) ASSERT_EQ(sink.put(p), 1);
  sink.stop();
  EXPECT_GE(check_records(0, sink.records), 2);
}

INSTANTIATE_TEST_SUITE_P(BytesBeforeTheFlushEnds, QrxPowerCutTest,
                         ::testing::Values(140, 97, 96, 72, 49, 48, 47, 24, 1, 0));

}  // namespace
