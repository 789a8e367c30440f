// Picture and sound in time: the clock source, the video sink and the ALSA
// sink on the emulated board, fed as the decoders feed them. A/V sync is
// measured from what the board recorded: the wall-clock time each frame was
// shown against the wall-clock time the sound of the same media time was
// heard.
#include <atomic>
#include <cmath>
#include <iterator>
#include <memory>
#include <thread>

#include "platform/zel_time.h"
#include "tests/playback/playback_graph.h"

namespace {

using namespace playtest;

// Ten pictures a second leave the emulated display (scaling and dumping
// every picture, under the sanitizers) time to keep up on a busy machine.
constexpr int kFps = 10;
constexpr double kSyncMs = 40.0;
// Under ThreadSanitizer, and on an emulated CPU (a cross build's tests), the
// emulated display cannot keep real time: the same flows run for their races
// and their results, and the times are reported, not judged.
#if defined(__SANITIZE_THREAD__) || defined(ZEL_TEST_EMULATOR)
constexpr bool kJudgeTimes = false;
#else
constexpr bool kJudgeTimes = true;
#endif

class AvSync : public zeltest::BoardRootTest {
 protected:
  // Offsets (ms, picture minus sound) of the shown frames whose media time
  // lies in [from, to) and was heard.
  static std::vector<double> Offsets(const std::vector<Shown>& shown, const Heard& heard, OMX_TICKS from,
                                     OMX_TICKS to) {
    std::vector<double> out;
    std::vector<bool> seen(4096, false);
    for (const Shown& s : shown) {
      if (s.frame < 0 || seen[static_cast<size_t>(s.frame)]) continue;
      seen[static_cast<size_t>(s.frame)] = true;
      const OMX_TICKS t = video_time(s.frame, kFps);
      if (t < from || t >= to) continue;
      const long long heard_at = heard.WallOf(static_cast<uint64_t>(s.frame) * kRate / kFps);
      if (heard_at < 0) continue;
      out.push_back((s.wall - heard_at) / 1000.0);
      if (getenv("ZEL_AV_TRACE")) printf("frame %d offset %.1f\n", s.frame, out.back());
    }
    return out;
  }

  static void ExpectInSync(const char* what, const std::vector<double>& offsets, size_t at_least) {
    Spread s = SpreadOf(offsets);
    Report(what, s);
    EXPECT_GE(s.n, at_least);
    if (!kJudgeTimes) return;
    EXPECT_GE(s.min, -kSyncMs);
    EXPECT_LE(s.max, kSyncMs);
  }

  // The periods of one stream follow each other at the rate: no underrun.
  static void ExpectNoUnderrun(const Heard& heard, size_t first, size_t last) {
    ASSERT_LT(last, heard.periods.size());
    if (!kJudgeTimes) return;
    for (size_t i = first + 1; i <= last; ++i) {
      const auto& a = heard.periods[first];
      const auto& b = heard.periods[i];
      EXPECT_NEAR(static_cast<double>(b.second - a.second), (b.first - a.first) * 1e6 / kRate, 1.0) << i;
    }
  }

  void WaitShownMs(Graph& g, OMX_U32 ms) {
    auto until = std::chrono::steady_clock::now() + omxtest::kWait;
    while (g.LastShownMs() < ms && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // The clock's media time now, from the bases the last start or resume set.
  static OMX_TICKS MediaNow(Graph& g) {
    OMX_TICKS wall = 0, media = 0;
    g.clock.h->GetConfig(g.clock.h, OMX_IndexVendorClockWallBase, &wall);
    g.clock.h->GetConfig(g.clock.h, OMX_IndexVendorClockMediaBase, &media);
    return media + ZEL_Get_Time_Usec() - wall;
  }
  static void WaitMediaTime(Graph& g, OMX_TICKS t) {
    const auto until = std::chrono::steady_clock::now() + omxtest::kWait;
    for (OMX_TICKS ahead; (ahead = t - MediaNow(g)) > 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::microseconds(std::min<OMX_TICKS>(ahead, 500)));
  }
  // The pictures shown after a gap of 200 ms or more: the first after each
  // pause.
  static std::vector<int> FirstAfterGaps(const std::vector<Shown>& shown) {
    std::vector<int> out;
    for (size_t i = 1; i < shown.size(); ++i)
      if (shown[i].wall - shown[i - 1].wall >= 200000) out.push_back(shown[i].frame);
    return out;
  }
};

TEST_F(AvSync, EveryFrameAndEverySampleInTimeAtNormalSpeed) {
  Graph g(kFps);
  g.Start(root);
  const int frames = 3 * kFps;
  g.Play(VideoPlan(frames, kFps), AudioBlocks(0, 3 * kRate, OMX_BUFFERFLAG_STARTTIME));
  g.Stop();

  std::vector<Shown> shown = ReadShown(root);
  ASSERT_EQ(shown.size(), static_cast<size_t>(frames));
  for (int k = 0; k < frames; ++k) EXPECT_EQ(shown[static_cast<size_t>(k)].frame, k);
  Heard heard(root);
  ASSERT_EQ(heard.samples.size(), 3u * kRate);
  for (uint64_t i = 0; i < heard.samples.size(); ++i) ASSERT_EQ(heard.samples[i], i) << "sample " << i;
  ExpectNoUnderrun(heard, 0, heard.periods.size() - 1);
  ExpectInSync("normal speed", Offsets(shown, heard, 0, video_time(frames, kFps)), static_cast<size_t>(frames - 1));
}

// A recording's sound starts after its first picture: the clock starts from
// the picture, and the sound's first block waits for its own time. Written
// when the clock wakes the sink (shortly before), it would start early and
// the clock would count from there, every later picture behind its sound.
TEST_F(AvSync, SoundStartingAfterThePicturesStartsWhenItIsDue) {
  Graph g(kFps);
  g.Start(root);
  const int frames = 2 * kFps;
  const uint64_t sound_from = kRate / 2;
  g.Play(VideoPlan(frames, kFps), AudioBlocks(sound_from, 2 * kRate, OMX_BUFFERFLAG_STARTTIME));
  // Nothing moved the clock since it started from the first picture.
  OMX_TICKS wall_base = 0, media_base = -1;
  ASSERT_EQ(g.clock.h->GetConfig(g.clock.h, OMX_IndexVendorClockWallBase, &wall_base), OMX_ErrorNone);
  ASSERT_EQ(g.clock.h->GetConfig(g.clock.h, OMX_IndexVendorClockMediaBase, &media_base), OMX_ErrorNone);
  g.Stop();
  ASSERT_EQ(media_base, 0);
  Heard heard(root);
  const long long heard_at = heard.WallOf(sound_from);
  ASSERT_GE(heard_at, 0);
  // When the first sound is heard against its time on the clock: a first
  // block written at the clock's early wake-up is heard about 10 ms early.
  const double late_ms = (heard_at - (wall_base + audio_time(sound_from))) / 1000.0;
  printf("[ A/V ] first sound heard at %+.1f ms against its time on the clock\n", late_ms);
  if (kJudgeTimes) {
    EXPECT_GT(late_ms, -3.0);
    EXPECT_LT(late_ms, kSyncMs);
  }
  ExpectInSync("sound from 500 ms", Offsets(ReadShown(root), heard, audio_time(sound_from), video_time(frames, kFps)),
               static_cast<size_t>(frames / 2 - 1));
}

// A seek makes the sound wait for its sync point: what the device holds
// is dropped, and so is the rest of the block the sink was writing when the
// seek came, which would otherwise start the device again at once with
// sound from before the seek, ahead of the new place's.
TEST_F(AvSync, ASeeksWaitForSyncLeavesNothingOfTheOldSoundToBeHeard) {
  Graph g(kFps);
  g.Start(root);
  const uint64_t new_place = 5 * kRate;
  std::vector<Item> aplan = AudioBlocks(0, 2 * kRate, OMX_BUFFERFLAG_STARTTIME);
  std::vector<Item> after = AudioBlocks(new_place, new_place + kRate, OMX_BUFFERFLAG_SYNCFRAME);
  // The feeder reaches the new place with the sink's buffers all taken: it
  // writes one block into a full device and holds the others. The seek
  // comes then, and the new place follows it 200 ms later.
  long long dropped_at = -1;
  after.front().gate = [&] {
    if (dropped_at < 0) {
      OMX_U32 one = 1;
      EXPECT_EQ(g.audio.h->SetConfig(g.audio.h, OMX_IndexVendorAlsaSinkWaitForSync, &one), OMX_ErrorNone);
      dropped_at = ZEL_Get_Time_Usec();
    }
    return ZEL_Get_Time_Usec() - dropped_at >= 200000;
  };
  aplan.insert(aplan.end(), after.begin(), after.end());
  g.Play(VideoPlan(2 * kFps, kFps), aplan);
  g.Stop();

  Heard heard(root);
  ASSERT_GE(dropped_at, 0);
  size_t old_before = 0, new_after = 0;
  for (size_t p = 0; p < heard.periods.size(); ++p) {
    const size_t end = p + 1 < heard.periods.size() ? heard.periods[p + 1].first : heard.samples.size();
    const bool after_seek = heard.periods[p].second >= dropped_at;
    for (size_t i = heard.periods[p].first; i < end && i < heard.samples.size(); ++i) {
      const bool old = heard.samples[i] < new_place;
      if (!after_seek) {
        old_before += old;
      } else if (!old) {
        ++new_after;
      } else {
        ADD_FAILURE() << "sample " << heard.samples[i] << " (" << audio_time(heard.samples[i]) / 1000
                      << " ms) from before the seek heard in a period that began "
                      << (heard.periods[p].second - dropped_at) / 1000.0 << " ms after it";
        break;
      }
    }
  }
  EXPECT_GT(old_before, kRate / 2) << "the sound before the seek";
  EXPECT_EQ(new_after, kRate) << "the sound of the new place";
}

TEST_F(AvSync, WithoutSoundThePicturesKeepRealTime) {
  Graph g(kFps);
  g.Start(root, 1);
  const int frames = 2 * kFps;
  g.Play(VideoPlan(frames, kFps), {});
  g.Stop();
  std::vector<Shown> shown = ReadShown(root);
  ASSERT_EQ(shown.size(), static_cast<size_t>(frames));
  std::vector<double> drift;
  for (const Shown& s : shown) drift.push_back(((s.wall - shown[0].wall) - video_time(s.frame, kFps)) / 1000.0);
  Spread sp = SpreadOf(drift);
  Report("video only, against real time", sp);
  if (kJudgeTimes) {
    EXPECT_GE(sp.min, -kSyncMs);
    EXPECT_LE(sp.max, kSyncMs);
  }
}

// Sound buffers within a device period and longer than two (2048 frames).
class AvSyncPause : public AvSync, public ::testing::WithParamInterface<unsigned> {};

TEST_P(AvSyncPause, PauseAndResumeKeepSync) {
  Graph g(kFps);
  g.Start(root);
  const int frames = 3 * kFps;
  // The clock's media time when the pause was asked for.
  OMX_TICKS paused_at = -1;
  std::thread pauser([&] {
    WaitShownMs(g, 1000);
    paused_at = MediaNow(g);
    g.SetClockPause(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    g.SetClockPause(0);
  });
  g.Play(VideoPlan(frames, kFps), AudioBlocks(0, 3 * kRate, OMX_BUFFERFLAG_STARTTIME, GetParam()));
  pauser.join();
  EXPECT_EQ(g.CountEvents([&](const omxtest::Event& e) {
    return e.component == g.audio.h && e.event == OMX_EventVendorAlsaSinkResumed;
  }),
            1u);
  g.Stop();

  std::vector<Shown> shown = ReadShown(root);
  Heard heard(root);
  // The pause shows in the pictures' times: a gap of about its length.
  long long gap = 0;
  size_t resumed = 0;
  for (size_t i = 1; i < shown.size(); ++i)
    if (shown[i].wall - shown[i - 1].wall > gap) {
      gap = shown[i].wall - shown[i - 1].wall;
      resumed = i;
    }
  EXPECT_GT(gap, 500000);
  ASSERT_EQ(shown.size(), static_cast<size_t>(frames));
  const OMX_TICKS resume_t = video_time(shown[resumed].frame, kFps);
  Report("pause and resume, all", SpreadOf(Offsets(shown, heard, 0, video_time(frames, kFps))));
  ExpectInSync("before the pause", Offsets(shown, heard, 0, resume_t), kJudgeTimes ? resumed - 1 : 0);
  // The sound stops where the clock was when the pause came (plus the
  // little a picture may be shown ahead of its time), not when the sink next
  // looks at it (it may be waiting a device period for room): no picture of
  // sound heard before the pause is left for after it, and the picture shown
  // just before the pause was heard before it too.
  OMX_TICKS sound_stopped = -1;
  for (size_t f = 1; f < heard.samples.size() && sound_stopped < 0; ++f)
    if (WallOfWavFrame(heard.periods, f, kRate) - WallOfWavFrame(heard.periods, f - 1, kRate) > 300000)
      sound_stopped = static_cast<OMX_TICKS>(heard.samples[f] * 1000000 / kRate);
  ASSERT_GE(sound_stopped, 0) << "no pause in the sound";
  printf("[ A/V ] the sound stopped %.1f ms of media after the pause was asked for\n",
         (sound_stopped - paused_at) / 1000.0);
  if (kJudgeTimes) {
    EXPECT_GE(sound_stopped, paused_at);
    EXPECT_LT(sound_stopped - paused_at, 25000);
  }
  ExpectInSync("after the resume", Offsets(shown, heard, resume_t, video_time(frames, kFps)), frames - resumed);
}

INSTANTIATE_TEST_SUITE_P(BlockFrames, AvSyncPause, ::testing::Values(1024u, 5000u),
                         [](const ::testing::TestParamInfo<unsigned>& i) { return std::to_string(i.param); });

// Pauses that catch a picture in its wait, just before the clock wakes the
// video sink for it: the sound stops just before that picture's time, so at
// each resume the picture is due as soon as the sound goes on. It must come
// with its sound, not when the video sink next looks at the pause (with a
// 50 ms nap between its looks it came 40-46 ms late, every time).
TEST_F(AvSync, APictureHeldThroughAPauseComesWithItsSoundAtTheResume) {
  Graph g(kFps);
  g.Start(root);
  const int frames = 3 * kFps;
  const int held[] = {6, 12, 18, 24};
  // Ahead of the picture's time: more than the clock's early wake, so the
  // pause comes while the video sink waits for it.
  constexpr OMX_TICKS kAheadUs = CLOCKSRC_EARLY_WAKE_US + 5000;
  auto resumes = [&] {
    return g.CountEvents([&](const omxtest::Event& e) {
      return e.component == g.audio.h && e.event == OMX_EventVendorAlsaSinkResumed;
    });
  };
  std::thread pauser([&] {
    for (int k : held) {
      WaitShownMs(g, static_cast<OMX_U32>(video_time(k - 2, kFps) / 1000));
      WaitMediaTime(g, video_time(k, kFps) - kAheadUs);
      const auto until = std::chrono::steady_clock::now() + omxtest::kWait;
      const size_t before = resumes();
      g.SetClockPause(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      g.SetClockPause(0);
      // The next pause is timed from the clock the sound's resume set.
      while (resumes() == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  g.Play(VideoPlan(frames, kFps), AudioBlocks(0, 3 * kRate, OMX_BUFFERFLAG_STARTTIME));
  pauser.join();
  EXPECT_EQ(resumes(), std::size(held));
  g.Stop();

  std::vector<Shown> shown = ReadShown(root);
  ASSERT_EQ(shown.size(), static_cast<size_t>(frames));
  Heard heard(root);
  // The picture after each pause's gap, against its sound.
  std::vector<double> first_after;
  for (size_t i = 1; i < shown.size(); ++i) {
    if (shown[i].wall - shown[i - 1].wall < 200000) continue;
    const long long heard_at = heard.WallOf(static_cast<uint64_t>(shown[i].frame) * kRate / kFps);
    ASSERT_GE(heard_at, 0) << "picture " << shown[i].frame;
    first_after.push_back((shown[i].wall - heard_at) / 1000.0);
    printf("[ A/V ] picture %d, the first after a pause: %+.1f ms\n", shown[i].frame, first_after.back());
  }
  ASSERT_EQ(first_after.size(), std::size(held));
  // Late by no more than the sink's look at the resume and the display's
  // own time (seen: -3 to +3 ms).
  constexpr double kHeldLateMs = 20.0;
  if (kJudgeTimes) {
    for (double ms : first_after) {
      EXPECT_GE(ms, -kSyncMs);
      EXPECT_LE(ms, kHeldLateMs);
    }
  }
  ExpectInSync("with four pauses", Offsets(shown, heard, 0, video_time(frames, kFps)), frames - 1);
}

// A sink that sees the pause late has played past the pause point; the
// picture its sound was heard with must be shown before the pause, not
// after it late by the pause. Here the test names the later stop itself.
TEST_F(AvSync, APictureHeardBeforeThePauseIsShownBeforeIt) {
  Graph g(kFps);
  g.Start(root);
  const int frames = 2 * kFps;
  const int heard_before = 12;
  std::thread pauser([&] {
    WaitShownMs(g, static_cast<OMX_U32>(video_time(heard_before - 2, kFps) / 1000));
    // While the video sink waits for the picture, out of the early wake's
    // reach: left to itself the sink holds it.
    WaitMediaTime(g, video_time(heard_before, kFps) - CLOCKSRC_EARLY_WAKE_US - 5000);
    g.SetClockPause(1);
    // Named again and again through the pause: the ALSA sink names its own
    // stop once, whenever it gets to it.
    const auto resume_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < resume_at) {
      OMX_TICKS later = video_time(heard_before, kFps);
      g.clock.h->SetConfig(g.clock.h, OMX_IndexVendorClockSoundStopped, &later);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    g.SetClockPause(0);
  });
  g.Play(VideoPlan(frames, kFps), AudioBlocks(0, 2 * kRate, OMX_BUFFERFLAG_STARTTIME));
  pauser.join();
  g.Stop();

  std::vector<Shown> shown = ReadShown(root);
  ASSERT_EQ(shown.size(), static_cast<size_t>(frames));
  EXPECT_EQ(FirstAfterGaps(shown), std::vector<int>{heard_before + 1});
}

// A picture due before the pause that reaches the video sink only in it
// (a machine behind the clock) is late: the screen stands still through the
// pause and the picture comes after the resume.
TEST_F(AvSync, APictureDueBeforeThePauseThatComesInItWaitsForTheResume) {
  Graph g(kFps);
  g.Start(root);
  const int frames = 2 * kFps;
  const int late = 12;
  std::atomic<bool> paused{false};
  g.before_video[late] = [&] {
    const auto until = std::chrono::steady_clock::now() + omxtest::kWait;
    while (!paused && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  std::thread pauser([&] {
    WaitShownMs(g, static_cast<OMX_U32>(video_time(late - 1, kFps) / 1000));
    WaitMediaTime(g, video_time(late, kFps) + 30000);
    g.SetClockPause(1);
    paused = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g.SetClockPause(0);
  });
  g.Play(VideoPlan(frames, kFps), AudioBlocks(0, 2 * kRate, OMX_BUFFERFLAG_STARTTIME));
  pauser.join();
  g.Stop();

  std::vector<Shown> shown = ReadShown(root);
  ASSERT_EQ(shown.size(), static_cast<size_t>(frames));
  EXPECT_EQ(FirstAfterGaps(shown), std::vector<int>{late});
}

TEST_F(AvSync, DoubleAndHalfSpeedPaceThePicturesAndSyncReturns) {
  Graph g(kFps);
  g.Start(root);
  // Media segments (ms): 1x [0,500), 2x [500,1500), 1x [1500,2000),
  // 1/2x [2000,2300), 1x [2300,2800); each starts on a picture. Sound plays only at 1x; it comes back
  // with a sync frame, as the demuxer sends it.
  struct Segment {
    int from_ms, to_ms;
    float speed;
  };
  const Segment segments[] = {
      {0, 500, 1.0f}, {500, 1500, 2.0f}, {1500, 2000, 1.0f}, {2000, 2300, 0.5f}, {2300, 2800, 1.0f}};
  std::vector<Item> vplan = VideoPlan(2800 * kFps / 1000, kFps);
  for (Item& it : vplan)
    for (const Segment& s : segments)
      if (it.ts >= s.from_ms * 1000 && it.ts < s.to_ms * 1000) it.speed = s.speed;
  std::vector<Item> aplan;
  std::vector<int> first_after_scan;
  for (const Segment& s : segments) {
    if (s.speed != 1.0f) continue;
    const uint64_t from = static_cast<uint64_t>(s.from_ms) * kRate / 1000,
                   to = static_cast<uint64_t>(s.to_ms) * kRate / 1000;
    auto blocks = AudioBlocks(from, to, from == 0 ? OMX_BUFFERFLAG_STARTTIME : OMX_BUFFERFLAG_SYNCFRAME);
    if (from != 0) {
      // Back at normal speed: once the scan's last picture is on the
      // screen, the client makes the picture wait for the sound's new
      // reference, and the demuxer sends both streams from there.
      const size_t first_frame = static_cast<size_t>(s.from_ms * kFps / 1000);
      auto released = std::make_shared<std::atomic<bool>>(false);
      g.before_video[first_frame] = [&g, first_frame, released] {
        auto overlay = board::emu::device<board::emu::OverlayDevice>("/dev/overlay");
        while (overlay->push_count() < first_frame) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        OMX_U32 zero = 0, one = 1;
        g.clock.h->SetConfig(g.clock.h, OMX_IndexVendorClockAudioSynced, &zero);
        g.video.h->SetConfig(g.video.h, OMX_IndexVendorFbSinkWaitAudioSync, &one);
        released->store(true);
      };
      blocks.front().gate = [released] { return released->load(); };
      first_after_scan.push_back(static_cast<int>(first_frame));
    }
    aplan.insert(aplan.end(), blocks.begin(), blocks.end());
  }
  g.Play(vplan, aplan);
  g.Stop();

  std::vector<Shown> shown = ReadShown(root);
  Heard heard(root);
  ASSERT_FALSE(shown.empty());
  // Pictures of a scan segment follow its speed: wall time = media time / speed.
  for (const Segment& s : segments) {
    if (s.speed == 1.0f) continue;
    std::vector<double> drift;
    const Shown* first = nullptr;
    for (const Shown& sh : shown) {
      const OMX_TICKS t = video_time(sh.frame, kFps);
      if (t < s.from_ms * 1000 || t >= s.to_ms * 1000) continue;
      if (!first) first = &sh;
      drift.push_back(((sh.wall - first->wall) - (t - video_time(first->frame, kFps)) / s.speed) / 1000.0);
      if (getenv("ZEL_AV_TRACE")) printf("frame %d wall %lld drift %.1f\n", sh.frame, sh.wall, drift.back());
    }
    Spread sp = SpreadOf(drift);
    Report(s.speed == 2.0f ? "2x pacing" : "1/2x pacing", sp);
    EXPECT_GE(sp.n, static_cast<size_t>((s.to_ms - s.from_ms) * kFps / 1000 - 1));
    if (!kJudgeTimes) continue;
    EXPECT_GE(sp.min, -kSyncMs);
    EXPECT_LE(sp.max, kSyncMs);
  }
  for (const Segment& s : segments) {
    if (s.speed != 1.0f) continue;
    char what[64];
    snprintf(what, sizeof what, "1x after scans [%d, %d) ms", s.from_ms, s.to_ms);
    // The first picture after a scan waits for the sound by polling (50 ms
    // steps): it may come up to a poll late. It is reported, not judged.
    const OMX_TICKS from = s.from_ms * 1000;
    std::vector<double> first = Offsets(shown, heard, from, from + 1);
    if (from != 0 && !first.empty()) printf("[ A/V ] first picture after the scan: %.1f ms\n", first[0]);
    ExpectInSync(what, Offsets(shown, heard, from == 0 ? 0 : from + 1, s.to_ms * 1000),
                 kJudgeTimes ? static_cast<size_t>((s.to_ms - s.from_ms) * kFps / 1000 - 2) : 0);
  }
}

}  // namespace
