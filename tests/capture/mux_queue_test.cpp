// Mux queues: room, placement, the two read heads, chunk deletion, the
// sensor queues' drop rules, and a reader that writes out an item while the
// producer keeps pushing into a full ring.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "recorder/components/zel_mux_queue.h"
#include "recorder/components/zel_sensor_records.h"

namespace {

void* copy_fn(void* d, const void* s, size_t n) { return memcpy(d, s, n); }
void* fill_fn(void* d, int c, size_t n) { return memset(d, c, n); }

// Counts what the queues allocate, so a leak or a stray free shows.
std::atomic<int> g_live{0};
void* counting_malloc(size_t n) {
  ++g_live;
  return malloc(n);
}
void counting_free(void* p) {
  if (p) --g_live;
  free(p);
}
const MuxQueueOps kOps{counting_malloc, counting_free, copy_fn, fill_fn};

struct Frame {
  std::vector<uint8_t> data;
  MuxQueueItem item{};
};

// A video frame of n bytes of value `fill`; its ring length includes the
// delimiter (and, for key frames, the codec header).
Frame video(uint32_t seq, uint32_t n, bool key, const std::vector<uint8_t>& header = {}, uint8_t fill = 0xAB) {
  Frame f;
  f.data.assign(n, fill);
  f.item.type = MUX_MEDIA_VIDEO;
  f.item.time = seq * 33;
  f.item.flags = key ? MUX_FLAG_KEY : 0;
  f.item.sequence = seq;
  f.item.payload = f.data.data();
  f.item.codec_header = key && !header.empty() ? header.data() : nullptr;
  f.item.codec_header_length = key ? static_cast<uint32_t>(header.size()) : 0;
  f.item.length = MUX_VIDEO_PREFIX + f.item.codec_header_length + n;
  return f;
}

Frame audio(uint32_t seq, uint32_t n) {
  Frame f;
  f.data.assign(n, static_cast<uint8_t>(seq));
  f.item.type = MUX_MEDIA_AUDIO;
  f.item.sequence = seq;
  f.item.payload = f.data.data();
  f.item.length = n;
  return f;
}

class DoubleQueue : public ::testing::Test {
 protected:
  void SetUp() override { g_live = 0; }
  void TearDown() override {
    if (q) {
      EXPECT_EQ(MuxDoubleQueueDestroy(q), 0);
    }
    EXPECT_EQ(g_live.load(), 0) << "every allocation is freed";
  }
  void Make(uint32_t size) {
    q = MuxDoubleQueueCreate(size, &kOps);
    ASSERT_NE(q, nullptr);
  }
  int Push(const Frame& f) { return MuxDoubleQueuePush(q, &f.item); }
  MuxDoubleQueue* q = nullptr;
};

TEST(MuxQueueCreate, RefusesSizeZero) {
  EXPECT_EQ(MuxQueueCreate(0, &kOps), nullptr);
  EXPECT_EQ(MuxDoubleQueueCreate(0, &kOps), nullptr);
  EXPECT_EQ(MuxDoubleQueueDestroy(nullptr), -1);
  MuxQueueItem item{};
  item.length = 7;
  EXPECT_EQ(MuxDoubleQueueRecPop(nullptr, &item), -1);
  EXPECT_EQ(item.length, 0u) << "a pop given no queue still clears the length";
}

TEST_F(DoubleQueue, RefusesEmptyAndOversizedItems) {
  Make(1000);
  Frame a = audio(0, 0);
  EXPECT_EQ(Push(a), -1);
  a = audio(0, 1000);
  EXPECT_EQ(Push(a), -1);
  a = audio(0, 999);
  EXPECT_EQ(Push(a), 0);
  EXPECT_EQ(MuxDoubleQueueGetCount(q, MUX_COUNT_ALL), 1);
  // A video length shorter than the delimiter in front of the frame.
  Frame v = video(1, 0, false);
  v.item.length = 3;
  EXPECT_EQ(Push(v), -1);
  EXPECT_EQ(MuxDoubleQueueGetCount(q, MUX_COUNT_ALL), 1);
}

TEST_F(DoubleQueue, VideoItemsStartWithTheDelimiterAndKeyFramesCarryTheHeader) {
  Make(4096);
  const std::vector<uint8_t> header = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68};
  Frame key = video(0, 100, true, header, 0x11);
  Frame plain = video(1, 50, false, {}, 0x22);
  Frame next = video(2, 10, false);
  ASSERT_EQ(Push(key), 0);
  ASSERT_EQ(Push(plain), 0);
  ASSERT_EQ(Push(next), 0);

  MuxQueueItem out{};
  ASSERT_EQ(MuxDoubleQueueRecPop(q, &out), 0);
  EXPECT_EQ(out.length, 6 + header.size() + 100);
  const uint8_t key_prefix[] = {0, 0, 0, 1, 0x09, 0x10};
  EXPECT_EQ(memcmp(out.payload, key_prefix, 6), 0);
  EXPECT_EQ(memcmp(out.payload + 6, header.data(), header.size()), 0);
  EXPECT_EQ(out.payload[6 + header.size()], 0x11);
  EXPECT_EQ(out.payload[out.length - 1], 0x11);

  ASSERT_EQ(MuxDoubleQueueRecPop(q, &out), 0);
  EXPECT_EQ(out.length, 6u + 50);
  const uint8_t plain_prefix[] = {0, 0, 0, 1, 0x09, 0x30};
  EXPECT_EQ(memcmp(out.payload, plain_prefix, 6), 0);
  EXPECT_EQ(out.payload[6], 0x22);
  EXPECT_EQ(out.sequence, 1u);
}

TEST_F(DoubleQueue, CountsByTypeAndRefusesUnknownTypes) {
  Make(4096);
  Frame v0 = video(0, 10, true), a1 = audio(1, 10), v2 = video(2, 10, false);
  Push(v0), Push(a1), Push(v2);
  EXPECT_EQ(MuxDoubleQueueGetCount(q, MUX_MEDIA_VIDEO), 2);
  EXPECT_EQ(MuxDoubleQueueGetCount(q, MUX_MEDIA_AUDIO), 1);
  EXPECT_EQ(MuxDoubleQueueGetCount(q, MUX_COUNT_ALL), 3);
  EXPECT_EQ(MuxDoubleQueueGetCount(q, 3), -1);
  EXPECT_EQ(MuxDoubleQueueGetRecCount(q, 3), -1);
  MuxQueueItem out{};
  MuxDoubleQueueRecPop(q, &out);
  EXPECT_EQ(MuxDoubleQueueGetRecCount(q, MUX_MEDIA_VIDEO), 1);
  EXPECT_EQ(MuxDoubleQueueGetRecCount(q, MUX_COUNT_ALL), 2);
  EXPECT_EQ(MuxDoubleQueueGetEmgcCount(q, MUX_COUNT_ALL), 3) << "the heads are independent";
  EXPECT_EQ(MuxDoubleQueueGetRecSeq(q), 1);
}

TEST_F(DoubleQueue, NewestItemIsHandedOutOnlyAfterAnotherPush) {
  Make(4096);
  Frame first = video(7, 10, true);
  ASSERT_EQ(Push(first), 0);
  MuxQueueItem out{};
  out.length = 99;
  EXPECT_EQ(MuxDoubleQueueRecPop(q, &out), -1);
  EXPECT_EQ(out.length, 0u);
  Frame second = video(8, 10, false);
  ASSERT_EQ(Push(second), 0);
  ASSERT_EQ(MuxDoubleQueueRecPop(q, &out), 0);
  EXPECT_EQ(out.sequence, 7u);
  EXPECT_EQ(MuxDoubleQueueRecPop(q, &out), -1);
  // A stop takes the newest one as well, once, and leaves the Emgc head alone.
  ASSERT_EQ(MuxDoubleQueueRecPopLast(q, &out), 0);
  EXPECT_EQ(out.sequence, 8u);
  EXPECT_EQ(MuxDoubleQueueGetRecCount(q, MUX_COUNT_ALL), 0);
  EXPECT_EQ(MuxDoubleQueueRecPopLast(q, &out), -1);
  EXPECT_EQ(MuxDoubleQueueGetEmgcCount(q, MUX_COUNT_ALL), 2);
  // The next push starts the Rec head again.
  Frame third = video(9, 10, true);
  ASSERT_EQ(Push(third), 0);
  EXPECT_EQ(MuxDoubleQueueGetRecSeq(q), 9);
}

TEST_F(DoubleQueue, PushIntoFullRingDeletesWholeChunksAndMovesHeads) {
  // Items of 6 + 94 = 100 bytes in a 1000-byte ring: nine fit (the gap must
  // stay larger than the item).
  Make(1000);
  std::vector<Frame> frames;
  for (uint32_t i = 0; i < 9; ++i) frames.push_back(video(i, 94, i % 3 == 0));
  for (Frame& f : frames) ASSERT_EQ(Push(f), 0);
  EXPECT_EQ(MuxDoubleQueueIsPushable(q, 100), 0);
  // The Rec head stands on item 1 (inside the oldest chunk), Emgc on item 0.
  MuxQueueItem out{};
  ASSERT_EQ(MuxDoubleQueueRecPop(q, &out), 0);
  ASSERT_EQ(MuxDoubleQueueRecNext(q), 1);  // gives item 0 back, on to key item 3
  EXPECT_EQ(MuxDoubleQueueGetRecSeq(q), 3);
  ASSERT_EQ(MuxDoubleQueueEmgcNext(q), 1);
  ASSERT_EQ(MuxDoubleQueueEmgcNext(q), 1);
  EXPECT_EQ(MuxDoubleQueueGetEmgcCount(q, MUX_COUNT_ALL), 3) << "Emgc on key item 6";

  Frame extra = video(9, 94, false);
  ASSERT_EQ(Push(extra), 0);
  // Exactly the chunk 0..2 went: the oldest is now key item 3.
  EXPECT_EQ(MuxDoubleQueueGetCount(q, MUX_COUNT_ALL), 7);
  EXPECT_EQ(MuxDoubleQueueGetRecSeq(q), 3);
  EXPECT_EQ(MuxDoubleQueueGetRecCount(q, MUX_COUNT_ALL), 7);
  EXPECT_EQ(MuxDoubleQueueGetEmgcCount(q, MUX_COUNT_ALL), 4);

  // A head on a deleted item moves to the next surviving one.
  ASSERT_EQ(MuxQueueDeleteKeyFrameChunk(q), 0);
  EXPECT_EQ(MuxDoubleQueueGetRecSeq(q), 6);
  EXPECT_EQ(MuxDoubleQueueGetRecCount(q, MUX_COUNT_ALL), 4);
  EXPECT_EQ(MuxDoubleQueueGetCount(q, MUX_MEDIA_VIDEO), 4);
}

TEST_F(DoubleQueue, EmgcHeaderReplaysFromTheFirstKeyFrameAndLeavesRecAlone) {
  Make(4096);
  std::vector<Frame> frames;
  // 0, 1 non-key, 2 key, 3, 4 audio, 5 key, 6.
  const bool keys[] = {false, false, true, false, false, true, false};
  for (uint32_t i = 0; i < 7; ++i) frames.push_back(i == 4 ? audio(i, 20) : video(i, 20, keys[i]));
  for (Frame& f : frames) ASSERT_EQ(Push(f), 0);
  MuxQueueItem out{};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(MuxDoubleQueueEmgcPop(q, &out), 0);
  ASSERT_EQ(MuxDoubleQueueRecPop(q, &out), 0);

  ASSERT_EQ(MuxDoubleQueueEmgcHeader(q), 1);
  EXPECT_EQ(MuxDoubleQueueGetEmgcCount(q, MUX_COUNT_ALL), 7);
  ASSERT_EQ(MuxDoubleQueueEmgcNext(q), 1);
  std::vector<uint32_t> replay;
  while (MuxDoubleQueueEmgcPop(q, &out) == 0) replay.push_back(out.sequence);
  EXPECT_EQ(replay, (std::vector<uint32_t>{2, 3, 4, 5})) << "the newest waits for a further push";
  EXPECT_EQ(MuxDoubleQueueGetRecSeq(q), 1);
  EXPECT_EQ(MuxDoubleQueueGetRecCount(q, MUX_COUNT_ALL), 6);
  // Rec passing the newest item ends at the end and answers -1.
  ASSERT_EQ(MuxDoubleQueueRecNext(q), 1);  // to 2
  ASSERT_EQ(MuxDoubleQueueRecNext(q), 1);  // to 5
  EXPECT_EQ(MuxDoubleQueueRecNext(q), -1);
  EXPECT_EQ(MuxDoubleQueueGetRecCount(q, MUX_COUNT_ALL), 0);
  Frame later = video(7, 20, false);
  ASSERT_EQ(Push(later), 0);
  EXPECT_EQ(MuxDoubleQueueGetRecSeq(q), 7) << "a head at the end takes the next pushed item";
}

TEST_F(DoubleQueue, SensorCopiesRideWithTheFrame) {
  Make(4096);
  GpsRecord gps{};
  gps.latitude = 3723.5;
  gps.status = 'A';
  GSensorSample samples[3] = {};
  for (int i = 0; i < 3; ++i) samples[i].x = i + 0.5;
  Frame f = video(0, 30, true);
  f.item.gps_length = sizeof gps;
  f.item.gps = &gps;
  f.item.sample_count = 3;
  f.item.sample_size = sizeof(GSensorSample);
  f.item.samples = samples;
  ASSERT_EQ(Push(f), 0);
  gps.latitude = 0;  // the queue keeps its own copies
  samples[2].x = 0;
  Frame g = video(1, 30, false);
  ASSERT_EQ(Push(g), 0);
  MuxQueueItem out{};
  ASSERT_EQ(MuxDoubleQueueRecPop(q, &out), 0);
  ASSERT_EQ(out.gps_length, sizeof(GpsRecord));
  EXPECT_EQ(static_cast<GpsRecord*>(out.gps)->latitude, 3723.5);
  ASSERT_EQ(out.sample_count, 3u);
  EXPECT_EQ(static_cast<GSensorSample*>(out.samples)[2].x, 2.5);
}

// An item a reader was handed stays whole until that head pops again: a push
// that would need its room is refused (and counted) instead.
TEST_F(DoubleQueue, HandedOutItemSurvivesAPushIntoAFullRing) {
  Make(1000);
  std::vector<Frame> frames;
  for (uint32_t i = 0; i < 9; ++i) frames.push_back(video(i, 94, true, {}, static_cast<uint8_t>(i)));
  for (Frame& f : frames) ASSERT_EQ(Push(f), 0);
  MuxQueueItem held{};
  ASSERT_EQ(MuxDoubleQueueRecPop(q, &held), 0);
  ASSERT_EQ(held.sequence, 0u);
  // The Emgc head moves on too, so only the Rec reader holds item 0.
  ASSERT_EQ(MuxDoubleQueueEmgcNext(q), 1);

  Frame extra = video(9, 94, true, {}, 9);
  EXPECT_EQ(Push(extra), -1);
  EXPECT_EQ(q->dropped, 1u);
  EXPECT_EQ(MuxDoubleQueueGetCount(q, MUX_COUNT_ALL), 9);
  EXPECT_EQ(held.payload[6], 0) << "the held payload is untouched";
  EXPECT_EQ(held.payload[99], 0);

  MuxQueueItem next{};
  ASSERT_EQ(MuxDoubleQueueRecPop(q, &next), 0);  // done with item 0
  ASSERT_EQ(MuxDoubleQueueRecPop(q, &next), 0);  // done with item 1, holds item 2
  EXPECT_EQ(Push(extra), 0);
  EXPECT_EQ(MuxDoubleQueueGetCount(q, MUX_COUNT_ALL), 8) << "items 0 and 1 made the room";
  EXPECT_EQ(next.sequence, 2u);
  EXPECT_EQ(next.payload[6], 2) << "item 2, now held, was kept";

  // The reader lets go without popping again (it reads the other head from
  // now on): the held item no longer stops the pushes.
  for (uint32_t i = 10; i < 13; ++i) Push(frames[0]);
  const uint32_t refused = q->dropped;
  ASSERT_GT(refused, 1u);
  EXPECT_EQ(MuxDoubleQueueRelease(q), 0);
  Frame after = video(20, 94, true, {}, 20);
  EXPECT_EQ(Push(after), 0);
  EXPECT_EQ(q->dropped, refused);
}

// One producer pushes into a small ring that is full nearly all the time;
// one reader pops and checks every byte of each item while it holds it.
TEST(MuxDoubleQueueThreads, ReaderHoldsItemsWhileProducerFillsTheRing) {
  g_live = 0;
  MuxDoubleQueue* q = MuxDoubleQueueCreate(2048, &kOps);
  ASSERT_NE(q, nullptr);
  constexpr uint32_t kFrames = 3000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::vector<uint8_t> data(200);
    for (uint32_t i = 0; i < kFrames; ++i) {
      uint32_t n = 40 + (i * 37) % 150;
      memset(data.data(), static_cast<int>(i & 0xff), n);
      MuxQueueItem it{};
      it.type = MUX_MEDIA_VIDEO;
      it.flags = i % 4 == 0 ? MUX_FLAG_KEY : 0;
      it.sequence = i;
      it.length = MUX_VIDEO_PREFIX + n;
      it.payload = data.data();
      MuxDoubleQueuePush(q, &it);  // may be refused while the reader holds the oldest
      if (i % 64 == 0) std::this_thread::yield();
    }
    done = true;
  });
  uint32_t seen = 0, bad = 0;
  int64_t last = -1;
  while (!done || MuxDoubleQueueGetRecCount(q, MUX_COUNT_ALL) > 1) {
    MuxQueueItem it{};
    if (MuxDoubleQueueRecPop(q, &it) != 0) {
      std::this_thread::yield();
      continue;
    }
    ++seen;
    if (static_cast<int64_t>(it.sequence) <= last) ++bad;
    last = it.sequence;
    // Write the item out slowly, byte by byte, while the producer pushes.
    for (uint32_t b = MUX_VIDEO_PREFIX; b < it.length; ++b) {
      if (it.payload[b] != static_cast<uint8_t>(it.sequence & 0xff)) {
        ++bad;
        break;
      }
      if (b % 32 == 0) std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_EQ(bad, 0u);
  EXPECT_GT(seen, 0u);
  EXPECT_EQ(MuxDoubleQueueDestroy(q), 0);
  EXPECT_EQ(g_live.load(), 0);
}

// ---- Single queues ---------------------------------------------------------------

MuxQueueItem sensor_item(void* record, uint32_t size, uint64_t time) {
  MuxQueueItem it{};
  it.type = MUX_MEDIA_VIDEO;
  it.flags = MUX_FLAG_KEY;
  it.time = time;
  it.length = size;
  it.payload = static_cast<uint8_t*>(record);
  return it;
}

TEST(MuxQueueSingle, PopsOldestFirstAndEmptiesCompletely) {
  g_live = 0;
  MuxQueue* q = MuxQueueCreate(1000, &kOps);
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 3; ++i) {
    GSensorSample s{};
    s.x = i;
    MuxQueueItem it = sensor_item(&s, sizeof s, i);
    ASSERT_EQ(MuxGSensorQueuePush(q, &it), 0);
  }
  EXPECT_EQ(MuxQueueGetCount(q, MUX_COUNT_ALL), 3);
  EXPECT_EQ(MuxQueueGetCount(q, 5), -1);
  for (int i = 0; i < 3; ++i) {
    GSensorSample s{};
    MuxQueueItem it{};
    it.payload = reinterpret_cast<uint8_t*>(&s);
    ASSERT_EQ(MuxGSensorQueuePop(q, &it), 0);
    EXPECT_EQ(s.x, i);
    EXPECT_EQ(it.length, sizeof s);
  }
  GSensorSample s{};
  MuxQueueItem it{};
  it.payload = reinterpret_cast<uint8_t*>(&s);
  it.length = 40;
  EXPECT_EQ(MuxGSensorQueuePop(q, &it), -1);
  EXPECT_EQ(it.length, 0u);
  EXPECT_EQ(MuxQueueDestroy(q), 0);
  EXPECT_EQ(g_live.load(), 0);
}

// The camera's G-sensor ring of 22400 bytes holds 559 samples; the 560th
// first drops the 52 oldest.
TEST(MuxQueueSingle, FullGSensorQueueDropsTheFiftyTwoOldest) {
  MuxQueue* q = MuxQueueCreate(22400, &kOps);
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 560; ++i) {
    GSensorSample s{};
    s.tv_sec = i;
    MuxQueueItem it = sensor_item(&s, sizeof s, i);
    ASSERT_EQ(MuxGSensorQueuePush(q, &it), 0);
    if (i == 558) {
      EXPECT_EQ(MuxQueueIsPushable(q, sizeof s), 0);
    }
  }
  EXPECT_EQ(MuxQueueGetCount(q, MUX_COUNT_ALL), 559 - 52 + 1);
  GSensorSample s{};
  MuxQueueItem it{};
  it.payload = reinterpret_cast<uint8_t*>(&s);
  ASSERT_EQ(MuxGSensorQueuePop(q, &it), 0);
  EXPECT_EQ(s.tv_sec, 52);
  MuxQueueDestroy(q);
}

TEST(MuxQueueSingle, GpsDropChunkDropsExactlyTheOldestRecord) {
  MuxQueue* q = MuxQueueCreate(1920, &kOps);
  ASSERT_NE(q, nullptr);
  // 1920 bytes hold 21 records of 88. The 22nd must go to the ring's start,
  // where the gap has to grow past 88 bytes: two drops of one record each.
  for (int i = 0; i < 22; ++i) {
    GpsRecord g{};
    g.sys_sec = i;
    MuxQueueItem it = sensor_item(&g, sizeof g, i);
    ASSERT_EQ(MuxGPSQueuePush(q, &it), 0);
  }
  EXPECT_EQ(MuxQueueGetCount(q, MUX_MEDIA_VIDEO), 20);
  ASSERT_EQ(MuxQueueDropChunk(q), 0);
  EXPECT_EQ(MuxQueueGetCount(q, MUX_MEDIA_VIDEO), 19);
  GpsRecord g{};
  MuxQueueItem it{};
  it.payload = reinterpret_cast<uint8_t*>(&g);
  ASSERT_EQ(MuxGPSQueuePop(q, &it), 0);
  EXPECT_EQ(g.sys_sec, 3);
  MuxQueueDestroy(q);
}

}  // namespace
