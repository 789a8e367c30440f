// The mux sink fed through its ports by the test: settings, names, the SD
// check, event windows, a dual recording and the ring that overwrites old
// records (their MP4 head files go with them).
#include <dirent.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <future>
#include <set>
#include <thread>

#include "board/board.h"
#include "mux_sink_fixture.h"

namespace {

using namespace muxtest;

constexpr uint64_t kS = 1357549200;  // a whole second of the test's clock
constexpr uint64_t kFrameMs = 100;   // 10 frames/s
constexpr int kKeyEvery = 5;

uint64_t at(double seconds) { return kS * 1000 + static_cast<uint64_t>(std::llround(seconds * 1000)); }

// Waits until the recording thread has taken what was fed (one item stays
// until the next arrives), or until the sink has closed `closes` files and
// takes nothing more.
void Drain(Sink& s, bool emgc, size_t closes = SIZE_MAX) {
  for (int i = 0; i < 3000 && s.Pending(emgc) > 1; ++i) {
    if (s.client.Events(0x7f000018).size() >= closes) return;
    usleep(1000);
  }
}

int Count(const std::vector<Packet>& v, uint8_t stream, uint8_t media) {
  int n = 0;
  for (const Packet& p : v) n += p.stream == stream && p.media == media;
  return n;
}

class MuxSinkSettings : public MuxSinkTest {};

TEST_F(MuxSinkSettings, DefaultsQueueSizeEventLengthMuteAndPortChecks) {
  Sink s(0);
  EXPECT_EQ(omx_cdkmux_queue_size(s.priv()), (1048576u + 16000u) * 16u);
  s.Config(0x7f000058, 15);
  EXPECT_EQ(s.priv()->event_length, 25u);
  s.Config(0x7f000050, 1);
  EXPECT_EQ(s.priv()->audio_codec, 11u);
  s.Config(0x7f000050, 0);
  EXPECT_EQ(s.priv()->audio_codec, 6u);
  s.Param(0x7f000036, 2);
  EXPECT_EQ(s.priv()->video_codec, 1u);
  s.Param(0x7f000036, 7);
  EXPECT_EQ(s.priv()->video_codec, 3u);

  OMX_PARAM_PORTDEFINITIONTYPE def{};
  def.nPortIndex = 2;
  EXPECT_EQ(s.h->SetParameter(s.h, OMX_IndexParamPortDefinition, &def), OMX_ErrorBadPortIndex);
  OMX_VIDEO_PARAM_PORTFORMATTYPE fmt{};
  fmt.nPortIndex = 0;
  fmt.eCompressionFormat = OMX_VIDEO_CodingAVC;
  EXPECT_EQ(s.h->SetParameter(s.h, OMX_IndexParamVideoPortFormat, &fmt), OMX_ErrorUnsupportedSetting);
  EXPECT_EQ(s.h->SetConfig(s.h, static_cast<OMX_INDEXTYPE>(0x7f000048), nullptr), OMX_ErrorBadParameter);
  // A prefix text longer than its field is cut, never copied past it.
  std::string long_prefix(5000, 'x');
  EXPECT_EQ(s.h->SetParameter(s.h, static_cast<OMX_INDEXTYPE>(0x7f000156), long_prefix.data()), OMX_ErrorNone);
  EXPECT_LT(strlen(s.priv()->file_prefix), sizeof s.priv()->file_prefix);

  OMX_COMPONENTTYPE* other = static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE)));
  EXPECT_EQ(omx_cdkmux_component_Constructor(other, const_cast<char*>("OMX.zel.mux_sink_4")),
            OMX_ErrorInvalidComponentName);
  free(other->pComponentPrivate);
  free(other);
}

TEST_F(MuxSinkSettings, AnExistingPathGetsANumberBeforeItsExtension) {
  const std::string base = "/mnt/SD0/INFINITE/REC_20130107_090000_0";
  root.write_file(base + ".mp4", "x");
  char path[MUX_SINK_PATH_SIZE];
  snprintf(path, sizeof path, "%s.mp4", base.c_str());
  set_filename_attach(path, sizeof path);
  EXPECT_EQ(std::string(path), base + "(2).mp4");
  root.write_file(base + "(2).mp4", "x");
  snprintf(path, sizeof path, "%s.mp4", base.c_str());
  set_filename_attach(path, sizeof path);
  EXPECT_EQ(std::string(path), base + "(3).mp4");
  snprintf(path, sizeof path, "/mnt/SD0/INFINITE/none.mp4");
  set_filename_attach(path, sizeof path);
  EXPECT_EQ(std::string(path), "/mnt/SD0/INFINITE/none.mp4");
}

TEST_F(MuxSinkSettings, OnlyAReadyCardOpensAndElevenFailuresRaiseTheEvent) {
  Sink s(0);
  struct Case {
    int status;
    int expect;
  };
  for (const Case c : {Case{1, 1}, Case{0, 0}, Case{3, 0}, Case{1, 1}}) {
    ZEL_ETC_Store_SD_Status(c.status);
    EXPECT_EQ(omx_cdkmux_check_sdcard(s.priv()), c.expect) << c.status;
  }
  // A card that was never good: the eleventh failure in a row is reported.
  s.priv()->sd_good = 0;
  s.priv()->sd_failures = 0;
  ZEL_ETC_Store_SD_Status(2);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(omx_cdkmux_check_sdcard(s.priv()), 0);
  EXPECT_EQ(s.client.Events(0x7f00001b).size(), 1u);
  EXPECT_EQ(s.client.Events(0x7f00001b)[0].data2, 2u);
}

// ---- Event windows -------------------------------------------------------------

struct WindowCase {
  const char* name;
  double event_at;     // s after the first frame
  double feed_until;   // s
  double first_frame;  // expected start of the file, s after the first frame
  int frames;          // expected video frames of the record
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class MuxSinkEvent : public MuxSinkTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(MuxSinkEvent, StartsAtTheFirstKeyFramePreEventSecondsBackAndCoversPreAndPost) {
  const WindowCase& c = GetParam();
  Sink s(0);
  s.EventSeconds(2, 2);
  s.Start();
  s.FeedHeader(fake_header());
  bool started = false;
  for (int t = 0; at(t * 0.1) < at(c.feed_until); ++t) {
    if (!started && t * 0.1 >= c.event_at) {
      // As with a camera's ten frames a second, the sink has queued every
      // frame and trimmed its pre-event buffer before the event comes; fed
      // faster, a lagging sink would still hold older frames and start
      // earlier, so the window would depend on its thread's speed.
      ASSERT_TRUE(s.client.WaitEmptied(0, 4));
      const auto until = std::chrono::steady_clock::now() + kWait;
      while (MuxDoubleQueueGetEmgcCount(s.priv()->hEventQueue, MUX_MEDIA_VIDEO) > 2 * 10) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the pre-event buffer is never trimmed";
        usleep(1000);
      }
      s.Record(0x7f000045, MUX_REC_IMPACT, 1, at(c.event_at));
      started = true;
    }
    s.FeedVideo(fake_picture(t % kKeyEvery == 0, 2000, t), t % kKeyEvery == 0, at(t * 0.1), gps_of(t, true));
    if (started) Drain(s, true, 1);
  }
  ASSERT_TRUE(s.client.WaitEvent(0x7f000018, MUX_REC_IMPACT, 0));
  ASSERT_EQ(s.client.Events(0x7f00001a).size(), 1u);
  const std::string path = s.client.Events(0x7f00001a)[0].path;
  EXPECT_EQ(path.rfind("/mnt/SD0/EVENT/EVT_", 0), 0u) << path;
  EXPECT_EQ(s.client.Events(0x7f000022).size(), 1u);
  s.ToIdle();
  s.ToLoaded();

  BecomeReader();
  const std::vector<std::string> records = Records(0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind("EVT_", 0), 0u);
  const std::vector<Packet> packets = Play(0, records[0]);
  std::vector<const Packet*> video;
  for (const Packet& p : packets)
    if (p.stream == 0 && p.media == qrx::kMediaVideo) video.push_back(&p);
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(video.front()->kind, 1);
  EXPECT_EQ(video.front()->time, 0u);
  EXPECT_EQ(static_cast<int>(video.size()), c.frames);
  // The first frame's own payload: which frame opened the file.
  const std::vector<uint8_t> expected =
      fake_picture(true, 2000, static_cast<uint32_t>(std::lround(c.first_frame * 10)));
  const std::vector<uint8_t>& first = video.front()->data;
  ASSERT_GE(first.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), first.end() - expected.size()));
}

INSTANTIATE_TEST_SUITE_P(Windows, MuxSinkEvent,
                         ::testing::Values(
                             // Event at 5.2 s: from the first key frame at or after the
                             // pre-event point (3.2 s), at 3.5 s, to the one at 7.0 s.
                             WindowCase{"FullPreEvent", 5.2, 8.0, 3.5, 35},
                             // Event 1.2 s after the first frame: the file starts with the
                             // first frame and is extended to pre + post = 4 s.
                             WindowCase{"ShortPreEventExtended", 1.2, 5.0, 0.0, 40}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- Dual recording -----------------------------------------------------------

// Both sinks of a pair back to Loaded, channel 0 first at each step.
void BothToLoaded(Sink& s0, Sink& s1) {
  s0.ToIdle();
  s1.ToIdle();
  s0.ToLoaded();
  s1.ToLoaded();
}

TEST_F(MuxSinkTest, DualRecordingIsOneStoreRecordWithBothChannels) {
  ZEL_Camera_Config_Set_Channel_Count(2);
  block_.rec_channel_count = 2;
  Sink s0(0), s1(1);
  for (Sink* s : {&s0, &s1}) {
    s->Param(0x7f00003a, 10);
    s->Param(0x7f000031, 1);
    s->Start();
    s->FeedHeader(fake_header());
  }
  s0.Record(0x7f00004a, 0, 1, at(0));
  s1.Record(0x7f00004a, 0, 1, at(0));
  constexpr int kFrames = 30;
  const std::vector<uint8_t> pcm(320, 7);
  for (int t = 0; t < kFrames; ++t) {
    for (Sink* s : {&s0, &s1}) {
      // Valid fixes on even frames only: the others must not reach the store.
      s->FeedVideo(fake_picture(t % kKeyEvery == 0, 1500, t), t % kKeyEvery == 0, at(t * 0.1), gps_of(t, t % 2 == 0));
      s->FeedAudio(pcm, at(t * 0.1 + 0.05));
    }
    Drain(s0, false);
    Drain(s1, false);
  }
  // A stop records what the sink has taken in; the buffer thread takes a fed
  // buffer in some time after EmptyThisBuffer, so the stop waits until every
  // buffer is back with the client (the last pictures are in the queue).
  for (Sink* s : {&s0, &s1}) {
    ASSERT_TRUE(s->client.WaitEmptied(0, 4));
    ASSERT_TRUE(s->client.WaitEmptied(1, 4));
  }
  s1.Record(0x7f00004a, 0, 0, 0);
  s0.Record(0x7f00004a, 0, 0, 0);
  ASSERT_TRUE(s0.client.WaitEvent(0x7f000018, MUX_REC_CONTINUOUS, 1));
  ASSERT_TRUE(s1.client.WaitEvent(0x7f000018, MUX_REC_CONTINUOUS, 1));
  const std::string p0 = s0.client.Events(0x7f00001a).at(0).path;
  const std::string p1 = s1.client.Events(0x7f00001a).at(0).path;
  EXPECT_EQ(p0.substr(0, p0.size() - 6), p1.substr(0, p1.size() - 6)) << "one time string for both";
  EXPECT_EQ(p1.substr(p1.size() - 6), "_1.mp4");
  EXPECT_EQ(muxer_get_flag(0), 0);
  BothToLoaded(s0, s1);

  BecomeReader();
  const std::vector<std::string> records = Records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].substr(records[0].size() - 6), "_2.qrx") << records[0];
  const std::vector<Packet> packets = Play(1, records[0]);
  // Both stops write every picture queued before them, the newest too.
  const int v0 = Count(packets, 0, qrx::kMediaVideo), v1 = Count(packets, 1, qrx::kMediaVideo);
  EXPECT_EQ(v0, kFrames);
  EXPECT_EQ(v1, kFrames);
  EXPECT_GT(Count(packets, 0, qrx::kMediaAudio), 0);
  EXPECT_EQ(Count(packets, 1, qrx::kMediaAudio), 0) << "channel 1's audio stays out of the store";
  EXPECT_EQ(Count(packets, qrx::kStreamGps, qrx::kMediaGps), (v0 + 1) / 2);
  EXPECT_EQ(Count(packets, qrx::kStreamGSensor, qrx::kMediaGSensor), 2 * v0);
}

using Private = omx_cdkmux_component_PrivateType;

// Under the state mutex, as on the sink's own thread.
void WithState(Sink& s, const std::function<void(Private*)>& f) {
  Private* p = s.priv();
  pthread_mutex_lock(&p->state_mutex);
  f(p);
  pthread_mutex_unlock(&p->state_mutex);
}

// A picture as the sink's queue holds it: delimiter, codec header (key
// frames only), frame; and the queue item that carries it.
std::vector<uint8_t> Queued(bool key, uint32_t seed) {
  std::vector<uint8_t> q = {0, 0, 0, 1, 0x09, static_cast<uint8_t>(key ? 0x10 : 0x30)};
  if (key) {
    const std::vector<uint8_t> header = fake_header();
    q.insert(q.end(), header.begin(), header.end());
  }
  const std::vector<uint8_t> picture = fake_picture(key, 1500, seed);
  q.insert(q.end(), picture.begin(), picture.end());
  return q;
}
MuxQueueItem Item(std::vector<uint8_t>& bytes, bool key, uint64_t time) {
  MuxQueueItem item{};
  item.type = MUX_MEDIA_VIDEO;
  item.flags = key ? MUX_FLAG_KEY : 0;
  item.time = time;
  item.length = static_cast<uint32_t>(bytes.size());
  item.payload = bytes.data();
  return item;
}

// Both sinks of a pair about to record continuously from `time`; the tests
// play their recording threads (the sinks record nothing of their own).
void PrepareContinuous(Sink& s0, Sink& s1, uint64_t time) {
  s0.Start();
  s1.Start();
  for (Sink* s : {&s0, &s1})
    WithState(*s, [&](Private* p) {
      p->rec_type = MUX_REC_CONTINUOUS;
      p->name_time = RtcTime{0, 0, 9, 7, 1, 2013, 1, 0, 0};
      p->time_base = time;
    });
}

// Channel 0 opens its file before it stores its first key frame, and the
// store drops every packet of a record before that frame. Channel 1, opening
// in that gap, must wait for the frame rather than lose its first pictures.
// Channel 0 stores its first frame late.
TEST_F(MuxSinkTest, ChannelOnesFirstPictureWaitsForChannelZerosFirstKeyFrame) {
  ZEL_Camera_Config_Set_Channel_Count(2);
  block_.rec_channel_count = 2;
  Sink s0(0), s1(1);
  std::vector<uint8_t> queued = Queued(true, 1);
  const MuxQueueItem key = Item(queued, true, at(0));
  PrepareContinuous(s0, s1, key.time);
  WithState(s0, [](Private* p) { EXPECT_EQ(Muxer_Open_Func(p), 0); });
  std::promise<void> written;
  std::thread one([&] {
    WithState(s1, [&](Private* p) {
      EXPECT_EQ(Muxer_Open_Func(p), 0);
      omx_cdkmux_write_video(p, 1, &key);
    });
    written.set_value();
    WithState(s1, [](Private* p) { Muxer_Close_Func(p); });
  });
  // Channel 0 is late with its first key frame: channel 1 has had the time
  // to write its own, unless it waits.
  std::future<void> done = written.get_future();
  done.wait_for(std::chrono::milliseconds(300));
  WithState(s0, [&](Private* p) { omx_cdkmux_write_video(p, 1, &key); });
  done.wait();
  WithState(s0, [](Private* p) { Muxer_Close_Func(p); });
  one.join();
  BothToLoaded(s0, s1);

  BecomeReader();
  const std::vector<std::string> records = Records(1);
  ASSERT_EQ(records.size(), 1u);
  const std::vector<Packet> packets = Play(1, records[0]);
  EXPECT_EQ(Count(packets, 0, qrx::kMediaVideo), 1);
  EXPECT_EQ(Count(packets, 1, qrx::kMediaVideo), 1) << "channel 1's first picture is in the record";
}

// A record's start when channel 0 has seconds of pictures at hand (an
// event's pre-event seconds, continuous recording taking up where an event
// ended): the test plays both recording threads. Channel 0 opens and writes
// its pictures at once; channel 1 opens (pairing with channel 0's first key
// frame), does what the case asks before its first picture, then writes the
// same pictures. Both close.
class MuxSinkPairStart : public MuxSinkTest {
 protected:
  static constexpr int kPictures = 40;

  void SetUp() override {
    MuxSinkTest::SetUp();
    ZEL_Camera_Config_Set_Channel_Count(2);
    block_.rec_channel_count = 2;
  }

  void RecordPair(const std::function<void()>& before_first_picture, const std::function<void()>& zero_written) {
    Sink s0(0), s1(1);
    std::vector<std::vector<uint8_t>> bytes;
    for (int t = 0; t < kPictures; ++t) bytes.push_back(Queued(t % kKeyEvery == 0, static_cast<uint32_t>(t)));
    const auto write_all = [&](Private* p) {
      for (int t = 0; t < kPictures; ++t) {
        const MuxQueueItem item = Item(bytes[t], t % kKeyEvery == 0, at(t * 0.1));
        omx_cdkmux_write_video(p, t % kKeyEvery == 0, &item);
      }
    };
    PrepareContinuous(s0, s1, at(0));
    WithState(s0, [](Private* p) { EXPECT_EQ(Muxer_Open_Func(p), 0); });
    std::thread one([&] {
      WithState(s1, [&](Private* p) {
        EXPECT_EQ(Muxer_Open_Func(p), 0);
        before_first_picture();
        write_all(p);
        Muxer_Close_Func(p);
      });
    });
    WithState(s0, [&](Private* p) {
      write_all(p);
      zero_written();
      Muxer_Close_Func(p);
    });
    one.join();
    BothToLoaded(s0, s1);
    BecomeReader();
  }

  // The record's pictures of each channel in each of its GOPs on the card,
  // from its first along the chain.
  static std::vector<std::array<int, 2>> GopPictures(const std::string& record) {
    std::vector<std::array<int, 2>> gops;
    uint32_t sector = QRX_FindFile(1, record.c_str());
    EXPECT_NE(sector, 0u) << record;
    if (!sector) return gops;
    const uint32_t code = qrxtest::read_gop(sector).header.start_code;
    for (uint32_t last_count = 0; gops.size() < 1000;) {
      const qrxtest::Gop g = qrxtest::read_gop(sector);
      if (g.header.start_code != code || g.header.cur != sector || (!gops.empty() && g.header.gop_count <= last_count))
        break;
      std::array<int, 2> pictures = {0, 0};
      for (const qrxtest::Packet& p : g.packets)
        if (p.media == qrx::kMediaVideo && p.stream < 2) ++pictures[p.stream];
      gops.push_back(pictures);
      last_count = g.header.gop_count;
      if (g.header.next == sector) break;
      sector = g.header.next;
    }
    return gops;
  }
};

// Channel 1 slow to its first picture (a card slow to open the file, a
// thread kept off the processor): the store starts a GOP at channel 0's key
// frames only, so channel 1's pictures must spread over channel 0's GOPs as
// they were taken, not pile up in the last one, which a reader's GOP buffer
// cannot take.
TEST_F(MuxSinkPairStart, ChannelOneSlowToItsFirstPictureStillSpreadsOverChannelZerosGops) {
  RecordPair([] { std::this_thread::sleep_for(std::chrono::milliseconds(700)); }, [] {});
  const std::vector<std::string> records = Records(1);
  ASSERT_EQ(records.size(), 1u);
  const std::vector<Packet> packets = Play(1, records[0]);
  EXPECT_EQ(Count(packets, 0, qrx::kMediaVideo), kPictures);
  EXPECT_EQ(Count(packets, 1, qrx::kMediaVideo), kPictures);
  const std::vector<std::array<int, 2>> gops = GopPictures(records[0]);
  std::string spread;
  for (const auto& g : gops) spread += std::to_string(g[0]) + "/" + std::to_string(g[1]) + " ";
  SCOPED_TRACE("pictures of the GOPs by channel: " + spread);
  EXPECT_GE(gops.size(), static_cast<size_t>(kPictures / kKeyEvery));
  // A GOP's time of pictures and what channel 0 may run ahead.
  for (size_t g = 0; g < gops.size(); ++g) EXPECT_LE(gops[g][1], 2 * kKeyEvery) << "GOP " << g;
}

// Channel 1 that does not come to its first picture until channel 0 has
// written all of its own (a card that hangs): channel 0 gives up waiting and
// goes on, and the record holds every picture of both.
TEST_F(MuxSinkPairStart, ChannelZeroGoesOnWithoutAChannelOneThatDoesNotFollow) {
  std::promise<void> written;
  std::future<void> zero = written.get_future();
  RecordPair(
      [&] {
        EXPECT_EQ(zero.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "channel 0 waits for channel 1 for good";
      },
      [&] { written.set_value(); });
  const std::vector<std::string> records = Records(1);
  ASSERT_EQ(records.size(), 1u);
  const std::vector<Packet> packets = Play(1, records[0]);
  EXPECT_EQ(Count(packets, 0, qrx::kMediaVideo), kPictures);
  EXPECT_EQ(Count(packets, 1, qrx::kMediaVideo), kPictures);
}

// ---- The ring and the head files ------------------------------------------------

TEST_F(MuxSinkTest, HeadFilesGoWhenTheRingOverwritesTheirRecords) {
  Sink s(0);
  s.Param(0x7f000056, 1);
  s.Param(0x7f00003a, 10);
  s.Param(0x7f000031, 1);
  s.Config(0x7f000058, 1);
  s.Start();
  s.FeedHeader(fake_header());
  // A head file without a record, left from an earlier card: it goes at
  // the first open.
  root.write_file("/mnt/SD0/EVENT/EVT_20120101_000000_0.mp4", "old");
  constexpr int kEvents = 10;  // of about 2 MB each in a zone of 10 MB
  std::vector<std::string> heads;
  int t = 0;
  for (int e = 0; e < kEvents; ++e) {
    RtcTime now{0, e, 10, 7, 1, 2013, 1, 0, 0};
    ZEL_RTC_Set_Time(&now);
    const double event = t * 0.1 + 1.0;
    s.Record(0x7f000045, MUX_REC_IMPACT, 1, at(event));
    const int end = t + 40;
    for (; t < end; ++t) {
      s.FeedVideo(fake_picture(t % kKeyEvery == 0, 80000, t), t % kKeyEvery == 0, at(t * 0.1), gps_of(t, true));
      Drain(s, true, static_cast<size_t>(e) + 1);
    }
    ASSERT_TRUE(s.client.WaitEvent(0x7f000018, MUX_REC_IMPACT, 0, static_cast<size_t>(e + 1))) << e;
    heads.push_back(s.client.Events(0x7f00001a).back().path);
    t += 10;  // a pause between the events
  }
  s.ToIdle();
  s.ToLoaded();

  EXPECT_NE(access(Real("/mnt/SD0/EVENT/EVT_20120101_000000_0.mp4").c_str(), F_OK), 0);
  EXPECT_NE(access(Real(heads[0]).c_str(), F_OK), 0) << "the first record was overwritten";
  EXPECT_EQ(access(Real(heads.back()).c_str(), F_OK), 0);
  BecomeReader();
  // Every head file left names a record that is still in the store, except
  // the records the last one may have overwritten after its open.
  const std::set<std::string> last(heads.end() - 2, heads.end());
  DIR* d = opendir(Real("/mnt/SD0/EVENT").c_str());
  ASSERT_NE(d, nullptr);
  int files = 0;
  while (dirent* ent = readdir(d)) {
    const std::string n = ent->d_name;
    if (n.size() < 20 || n.compare(n.size() - 4, 4, ".mp4") != 0) continue;
    ++files;
    const std::string path = "/mnt/SD0/EVENT/" + n;
    if (last.count(path)) continue;
    EXPECT_NE(QRX_FindFile(0, ("EVT_" + n.substr(4, 15) + "_").c_str()), 0u) << n;
  }
  closedir(d);
  EXPECT_LT(files, kEvents);
  EXPECT_GE(files, 2);
}

// A head file goes only when the store read its zone and the record is not
// there: while the card's layout cannot be read, every head file stays.
TEST_F(MuxSinkTest, HeadFilesStayWhileTheStoreCannotReadTheirZones) {
  ASSERT_EQ(QRX_Start(1, "REC_20130107_090000_1.qrx"), 1);
  const std::vector<uint8_t> key = qrxtest::video_payload(3000, 1);
  QRX_Lock();
  const int put = QRX_PutFrame(1, 0, qrx::kMediaVideo, 1, static_cast<uint32_t>(key.size()), key.data(), 0, 0, 0);
  QRX_Unlock();
  ASSERT_EQ(put, 1);
  ASSERT_EQ(QRX_Stop(1, "REC_20130107_090000_1.qrx"), 1);
  const std::string recorded = "/mnt/SD0/INFINITE/REC_20130107_090000_0.mp4";
  const std::string orphan = "/mnt/SD0/INFINITE/REC_20120101_000000_0.mp4";  // no record ever
  root.write_file(recorded, "head");
  root.write_file(orphan, "old");

  const auto header = qrxtest::read_bytes(qrx::kLayoutSector, 48);
  const std::vector<uint8_t> noise(48, 0x5A);
  qrxtest::write_bytes(qrx::kLayoutSector, noise.data(), noise.size());
  QRX_Deinit();
  EXPECT_EQ(QRX_Init(4, 1, 0x400000), 0);
  EXPECT_EQ(omx_cdkmux_delete_stale_heads(), 0);
  EXPECT_EQ(access(Real(recorded).c_str(), F_OK), 0);
  EXPECT_EQ(access(Real(orphan).c_str(), F_OK), 0);

  qrxtest::write_bytes(qrx::kLayoutSector, header.data(), header.size());
  QRX_Deinit();
  ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
  EXPECT_EQ(omx_cdkmux_delete_stale_heads(), 1);
  EXPECT_EQ(access(Real(recorded).c_str(), F_OK), 0);
  EXPECT_NE(access(Real(orphan).c_str(), F_OK), 0);
}

// A frame rate of 0 makes every count "too many": the trims stop when the
// head cannot move, and the sink still records and stops.
TEST_F(MuxSinkTest, FrameRateZeroCannotHoldTheThread) {
  Sink s(0);
  s.Param(0x7f00003a, 0);
  s.Start();
  s.FeedHeader(fake_header());
  s.Record(0x7f00004b, 0, 1, at(0));
  for (int t = 0; t < 12; ++t) {
    s.FeedVideo(fake_picture(t % kKeyEvery == 0, 800, t), t % kKeyEvery == 0, at(t * 0.1), gps_of(t, false));
    Drain(s, false);
  }
  s.Record(0x7f00004b, 0, 0, 0);
  EXPECT_TRUE(s.client.WaitEvent(0x7f000018, MUX_REC_CONTINUOUS, 1));
}

}  // namespace

namespace {

using namespace muxtest;

// Channel 1 of a pair whose channel 0 never records: it waits a bounded
// time at the open and at the close, and neither hangs nor loses its file.
TEST_F(MuxSinkTest, ChannelOneAloneGivesUpWaitingForChannelZero) {
  ZEL_Camera_Config_Set_Channel_Count(2);
  block_.rec_channel_count = 2;
  omx_cdkmux_set_pair_wait_ms(200);
  Sink s(1);
  s.Param(0x7f00003a, 10);
  s.Start();
  s.FeedHeader(fake_header());
  s.Record(0x7f00004b, 0, 1, at(0));
  for (int t = 0; t < 15; ++t) {
    s.FeedVideo(fake_picture(t % kKeyEvery == 0, 800, t), t % kKeyEvery == 0, at(t * 0.1), gps_of(t, true));
    Drain(s, false);
  }
  ASSERT_EQ(s.client.Events(0x7f00001a).size(), 1u);
  s.Record(0x7f00004b, 0, 0, 0);
  EXPECT_TRUE(s.client.WaitEvent(0x7f000018, MUX_REC_CONTINUOUS, 1));
  EXPECT_EQ(muxer_get_flag(0), 0);
}

// A record that reaches the size of its zone is ended by the store; the
// sink goes on in a new file and record from the next key frame.
TEST_F(MuxSinkTest, AFullZoneRollsToANewRecordAtTheNextKeyFrame) {
  Sink s(0);
  s.Param(0x7f000056, 1);
  s.Param(0x7f00003a, 10);
  s.Config(0x7f000058, 60);  // an event longer than the zone holds
  s.Start();
  s.FeedHeader(fake_header());
  s.Record(0x7f000045, MUX_REC_IMPACT, 1, at(1.0));
  // 200 kB pictures at 10 a second: the 10 MB zone is full after about 5 s.
  for (int t = 0; t < 90 && s.client.Events(0x7f00001a).size() < 2; ++t) {
    s.FeedVideo(fake_picture(t % kKeyEvery == 0, 200000, t), t % kKeyEvery == 0, at(t * 0.1), gps_of(t, true));
    Drain(s, true);
  }
  for (int t = 90; t < 100; ++t) {
    s.FeedVideo(fake_picture(t % kKeyEvery == 0, 200000, t), t % kKeyEvery == 0, at(t * 0.1), gps_of(t, true));
    Drain(s, true);
  }
  ASSERT_EQ(s.client.Events(0x7f00001a).size(), 2u);
  EXPECT_EQ(s.client.Events(0x7f000019).size(), 1u);
  s.Record(0x7f000045, MUX_REC_IMPACT, 0, 0);
  ASSERT_TRUE(s.client.WaitEvent(0x7f000018, MUX_REC_IMPACT, 1));
  s.ToIdle();
  s.ToLoaded();
  BecomeReader();
  const std::vector<std::string> records = Records(0);
  ASSERT_FALSE(records.empty());
  const std::vector<Packet> packets = Play(0, records[0]);
  ASSERT_FALSE(packets.empty());
  int video = 0;
  for (const Packet& p : packets)
    if (p.stream == 0 && p.media == qrx::kMediaVideo) {
      if (video == 0) {
        EXPECT_EQ(p.kind, 1);
      }
      ++video;
    }
  EXPECT_GT(video, 0);
}

}  // namespace

namespace {

using namespace muxtest;

// A user event while motion detection is on goes to the parking folder and
// into store zone 0 under an EVT_ name. Audio that came before the first key
// frame is held and written first; sound and pictures share the file's time
// base, so held sound captured before the first picture is left out (as in
// the MP4 file) and the rest is timed from that picture.
TEST_F(MuxSinkTest, UserEventWithMotionIsParkingAndHeldAudioComesFirst) {
  Sink s(0);
  s.EventSeconds(2, 1);
  s.Config(0x7f00003d, 1);
  s.Start();
  s.FeedHeader(fake_header());
  const std::vector<uint8_t> pcm(320, 3);
  s.FeedAudio(pcm, at(0.0));
  s.FeedAudio(pcm, at(0.04));
  s.FeedAudio(pcm, at(0.12));  // captured after the first picture, queued before it
  s.Record(0x7f000045, MUX_REC_USER, 1, at(0.5));
  for (int t = 1; t < 50; ++t) {
    s.FeedVideo(fake_picture(t % kKeyEvery == 1, 900, t), t % kKeyEvery == 1, at(t * 0.1), gps_of(t, true));
    s.FeedAudio(pcm, at(t * 0.1 + 0.05));
    Drain(s, true, 1);
  }
  ASSERT_TRUE(s.client.WaitEvent(0x7f000018, MUX_REC_MOTION_OTHER, 0));
  const std::string path = s.client.Events(0x7f00001a).at(0).path;
  EXPECT_EQ(path.rfind("/mnt/SD0/PARKING/PRK_", 0), 0u) << path;
  s.ToIdle();
  s.ToLoaded();
  BecomeReader();
  const std::vector<std::string> records = Records(0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind("EVT_", 0), 0u) << records[0];
  // The record's first GOP on the card, as it was put.
  const uint32_t start = QRX_FindFile(0, records[0].c_str());
  ASSERT_NE(start, 0u);
  std::vector<uint32_t> audio;
  for (const qrxtest::Packet& p : qrxtest::read_gop(start).packets)
    if (p.media == qrx::kMediaAudio) audio.push_back(p.time);
  ASSERT_GE(audio.size(), 2u);
  EXPECT_EQ(audio[0], 20u);  // the held frame of 0.12 s, beside the key frame of 0.1 s
  EXPECT_EQ(audio[1], 50u);  // the first audio after the key frame
}

// A stop that comes before the recording thread has taken the start (back
// to back, or on a loaded machine) stops it: no file opens afterwards. (An
// event stopped so finds nothing queued here to keep; see below.)
struct StartStop {
  const char* name;
  OMX_U32 index, kind;
};
void PrintTo(const StartStop& c, std::ostream* os) { *os << c.name; }
class MuxSinkStartStop : public MuxSinkTest, public ::testing::WithParamInterface<StartStop> {};

TEST_P(MuxSinkStartStop, AStopRightAfterTheStartLeavesNothingRecording) {
  const StartStop& c = GetParam();
  Sink s(0);
  s.Param(0x7f00003a, 10);
  s.Start();
  s.FeedHeader(fake_header());
  s.Record(c.index, c.kind, 1, at(0));
  s.Record(c.index, c.kind, 0, 0);
  // Nothing takes these pictures from the queue: the thread gets a few
  // passes at each (it sleeps 10 ms between them), in which a start it took
  // would open a file at a key picture.
  for (int t = 0; t < 15; ++t) {
    s.FeedVideo(fake_picture(t % kKeyEvery == 0, 800, t), t % kKeyEvery == 0, at(t * 0.1), gps_of(t, true));
    usleep(30000);
  }
  EXPECT_TRUE(s.client.Events(0x7f00001a).empty())
      << "a file opened after the stop: " << s.client.Events(0x7f00001a).at(0).path;
  EXPECT_EQ(muxer_get_flag(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MuxSinkStartStop,
                         ::testing::Values(StartStop{"Continuous", 0x7f00004a, 0}, StartStop{"OneFile", 0x7f00004b, 0},
                                           StartStop{"Impact", 0x7f000045, MUX_REC_IMPACT}),
                         [](const auto& i) { return std::string(i.param.name); });

// An event stopped before the thread has taken its start (the requests back
// to back): the controller was told it started, so it is stored, with the
// pre-event seconds queued at the request and what came up to the stop,
// and nothing of what came after.
TEST_F(MuxSinkTest, AnEventStoppedBeforeItsStartWasTakenKeepsItsPicturesUpToTheStop) {
  Sink s(0);
  s.EventSeconds(2, 2);
  s.Start();
  s.FeedHeader(fake_header());
  const auto picture = [&](int t) {
    s.FeedVideo(fake_picture(t % kKeyEvery == 0, 2000, t), t % kKeyEvery == 0, at(t * 0.1), gps_of(t, true));
  };
  for (int t = 0; t < 30; ++t) picture(t);
  ASSERT_TRUE(s.client.WaitEmptied(0, 4));
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (MuxDoubleQueueGetEmgcCount(s.priv()->hEventQueue, MUX_MEDIA_VIDEO) > 2 * 10) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the pre-event buffer is never trimmed";
    usleep(1000);
  }
  s.Record(0x7f000045, MUX_REC_IMPACT, 1, at(3.0));
  s.Record(0x7f000045, MUX_REC_IMPACT, 0, at(3.0));
  for (int t = 30; t < 40; ++t) picture(t);
  ASSERT_TRUE(s.client.WaitEvent(0x7f000018, MUX_REC_IMPACT, 1)) << "the event left no file";
  ASSERT_EQ(s.client.Events(0x7f00001a).size(), 1u);
  const std::string path = s.client.Events(0x7f00001a)[0].path;
  EXPECT_EQ(path.rfind("/mnt/SD0/EVENT/EVT_", 0), 0u) << path;
  s.ToIdle();
  s.ToLoaded();
  EXPECT_EQ(muxer_get_flag(0), 0);

  BecomeReader();
  const std::vector<std::string> records = Records(0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind("EVT_", 0), 0u) << records[0];
  std::vector<const Packet*> video;
  const std::vector<Packet> packets = Play(0, records[0]);
  for (const Packet& p : packets)
    if (p.stream == 0 && p.media == qrx::kMediaVideo) video.push_back(&p);
  // From the key picture at the pre-event point (1.0 s) to the last one
  // before the stop (2.9 s): each picture's own bytes end its packet.
  ASSERT_EQ(video.size(), 20u);
  for (size_t i = 0; i < video.size(); ++i) {
    const std::vector<uint8_t> expected = fake_picture(i % kKeyEvery == 0, 2000, static_cast<uint32_t>(10 + i));
    const std::vector<uint8_t>& got = video[i]->data;
    ASSERT_GE(got.size(), expected.size()) << i;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.end() - expected.size())) << "picture " << 10 + i;
  }
  EXPECT_EQ(video.front()->kind, 1);
}

// The channels of a pair close their files at the same moment (a roll, a
// stop), and each close gives the heap's free memory back. The first trims
// of a program, from every channel at once, end normally: each try is a
// fresh child process, whose first trim sets the C library's allocator up.
TEST(MuxSinkHeap, TheFirstTrimsFromEveryChannelAtOnceEndNormally) {
  constexpr int kTries = 40, kChannels = 8;
  int failed = 0;
  for (int t = 0; t < kTries; ++t) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      pthread_barrier_t together;
      pthread_barrier_init(&together, nullptr, kChannels);
      std::vector<std::thread> channels;
      for (int c = 0; c < kChannels; ++c)
        channels.emplace_back([&] {
          pthread_barrier_wait(&together);
          omx_cdkmux_trim_heap();
        });
      for (std::thread& c : channels) c.join();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failed, 0) << "of " << kTries << " children";
}

}  // namespace
