// Picture and sound in time through the whole player: a recording made
// faster than real time (numbered pictures through the VPU encoder, PCM whose
// samples do not repeat, both through the mux sink into the store) played by
// the player program over its controller queues on the emulated board. What
// the board then recorded is all that is judged: the display's dump and the
// time each picture was shown, the PCM device's WAV file and the time each
// period was played. A picture's offset is its display time less the time
// the sound of the same media time was heard.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/emu/physmem.h"
#include "media/record/mp4mux/mp4mux.h"
#include "media/record/venc/venc.h"
#include "recorder/components/zel_mp4_mux_glue.h"
#include "tests/mp4mux/mux_services.h"
#include "tests/playback/playback_graph.h"
#include "tests/player_client/ffmpeg_mp4.h"
#include "tests/player_client/numbered_recording.h"
#include "tests/player_client/player_program.h"
#include "tests/player_components/player_graph.h"
#include "tests/rec_demux/recording_fixture.h"
#include "tests/support/run_tool.h"

namespace {

using playertest::Player;

constexpr int kFps = 10;
constexpr int kWidth = 320, kHeight = 240;
constexpr int kBars = 10;  // numbers up to 1023: 100 s of pictures
// The goal: picture and sound within 20 ms, on the median and the 95th
// percentile of at least 30 pictures; no single picture beyond 40 ms, no
// picture standing 100 ms beyond its time, no drift beyond 20 ms between
// the start of a play and its end.
constexpr double kGoalMs = 20.0;
constexpr size_t kGoalPictures = 30;
constexpr double kSyncMs = 40.0;
constexpr double kStandMs = 100.0;
constexpr double kDriftMs = 20.0;
// Under ThreadSanitizer the emulated display cannot keep real time: the
// flows run and their figures are reported, not judged.
#if defined(__SANITIZE_THREAD__)
constexpr bool kJudgeTimes = false;
#else
constexpr bool kJudgeTimes = true;
#endif

// The recorded sound: 8 kHz mono, the first sample 50 ms after the first
// picture.
constexpr unsigned kSoundRate = 8000;
constexpr long long kSoundStartUs = 50000;
constexpr uint64_t kS = 1357549200;  // a whole second of the recording's clock
uint64_t at(double seconds) { return kS * 1000 + static_cast<uint64_t>(std::llround(seconds * 1000)); }

// Sample n of the recorded sound: a hash of n, so that two samples in a row
// tell which sample they are.
int16_t sound_sample(uint64_t n) {
  uint64_t x = n + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return static_cast<int16_t>((x ^ (x >> 31)) & 0xFFFF);
}

// What the board showed and played from a point on.
struct Played {
  std::vector<playtest::Shown> shown;
  std::vector<int16_t> wav;  // interleaved samples of the WAV file
  unsigned rate = 0;         // the WAV file's frame rate
  unsigned channels = 0;
  std::vector<std::pair<unsigned long long, long long>> periods;  // WAV frame, wall µs
  // What the emulation told of the caller's waits for its file writers (the
  // lines ending the times files): a delay of the board, not of the player.
  std::string delays;
};

// The report lines ("# ...") that end the display dump's and the speaker
// file's times files: each tells a wait of the program for the emulation's
// writer of the file, which made a picture or a period late.
std::string DelaysTold(const zeltest::ScopedBoardRoot& root) {
  std::string out;
  for (const char* file : {"/.board/display/overlay.times", "/.board/alsa/playback.times"}) {
    std::istringstream lines(playertest::slurp(root.path(file)));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line[0] == '#') out += std::string(file) + ": " + line + "\n";
  }
  return out;
}

Played ReadPlayed(const zeltest::ScopedBoardRoot& root) {
  Played p;
  p.shown = playtest::ReadShownNumbers(root.path("/.board/display/overlay.y4m"),
                                       root.path("/.board/display/overlay.times"), kBars, true);
  const std::string wav = root.path("/.board/alsa/playback.wav");
  p.wav = playertest::wav_samples(wav);
  const std::string head = playertest::slurp(wav);
  if (head.size() >= 44) {
    uint16_t ch;
    uint32_t rate;
    memcpy(&ch, head.data() + 22, 2);
    memcpy(&rate, head.data() + 24, 4);
    p.channels = ch;
    p.rate = rate;
  }
  p.periods = playtest::ReadTimes(root.path("/.board/alsa/playback.times"));
  p.delays = DelaysTold(root);
  return p;
}

// Where each recorded sound sample is in the WAV file: its frame there (the
// left channel's two samples from it on tell which sample it is).
class HeardSamples {
 public:
  HeardSamples(const Played& p, uint64_t recorded) {
    std::map<std::pair<int16_t, int16_t>, uint64_t> at;
    const size_t frames = p.channels ? p.wav.size() / p.channels : 0;
    for (size_t i = 0; i + 1 < frames; ++i)
      at.emplace(std::make_pair(p.wav[i * p.channels], p.wav[(i + 1) * p.channels]), i);
    for (uint64_t n = 0; n + 1 < recorded; ++n) {
      auto it = at.find({sound_sample(n), sound_sample(n + 1)});
      if (it != at.end()) frame_of_.emplace(n, it->second);
    }
  }
  // The WAV frame of recorded sample n, or -1 when it was not played.
  long long FrameOf(uint64_t n) const {
    auto it = frame_of_.find(n);
    return it == frame_of_.end() ? -1 : static_cast<long long>(it->second);
  }
  size_t Count() const { return frame_of_.size(); }

 private:
  std::map<uint64_t, uint64_t> frame_of_;
};

// A shown picture's number and its offset (ms).
struct PictureOffset {
  int picture;
  double ms;
};

// Without sound the clock follows the pictures: each shown picture's offset
// (ms) from a schedule at the frame rate, anchored where most pictures
// stand. The first picture is not the anchor: a host that is slow to show
// it would shift every other picture by its lateness.
std::vector<double> AgainstRealTime(const Played& p) {
  std::vector<long long> lag;
  for (const playtest::Shown& s : p.shown) lag.push_back(s.wall - static_cast<long long>(s.frame) * 1000000 / kFps);
  if (lag.empty()) return {};
  std::vector<long long> sorted = lag;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
  const long long anchor = sorted[sorted.size() / 2];
  std::vector<double> out;
  for (long long l : lag) out.push_back((l - anchor) / 1000.0);
  return out;
}

// Offsets of the shown pictures whose number is in [from, to), each counted
// once: when it was shown less when the sound of its media time was heard.
// frame_at gives the WAV frame of a media time (µs), or -1.
std::vector<PictureOffset> Offsets(const Played& p, const std::function<long long(long long)>& frame_at, int from,
                                   int to) {
  std::vector<PictureOffset> out;
  std::set<int> seen;
  for (const playtest::Shown& s : p.shown) {
    if (s.frame < from || s.frame >= to || !seen.insert(s.frame).second) continue;
    const long long f = frame_at(static_cast<long long>(s.frame) * 1000000 / kFps);
    const long long at = f < 0 ? -1 : playtest::WallOfWavFrame(p.periods, static_cast<uint64_t>(f), p.rate);
    if (at < 0) continue;
    out.push_back({s.frame, (s.wall - at) / 1000.0});
    if (getenv("ZEL_AV_TRACE")) printf("picture %d offset %.1f\n", s.frame, out.back().ms);
  }
  return out;
}

// The WAV frame of the sound recorded at media time t (µs), the recorded
// sound starting at start_us.
std::function<long long(long long)> RecordedSound(const HeardSamples& heard, long long start_us) {
  return [&heard, start_us](long long t) {
    return t < start_us ? -1 : heard.FrameOf(static_cast<uint64_t>(t - start_us) * kSoundRate / 1000000);
  };
}

// The median and the 95th percentile of the offsets' size (ms).
std::pair<double, double> GoalFigures(std::vector<double> offsets) {
  std::sort(offsets.begin(), offsets.end());
  std::vector<double> size;
  for (double o : offsets) size.push_back(std::abs(o));
  std::sort(size.begin(), size.end());
  if (offsets.empty()) return {0, 0};
  return {offsets[offsets.size() / 2], size[std::min(size.size() - 1, size.size() * 95 / 100)]};
}

// Offsets (ms) in time: none beyond 40 ms; from 30 on, the median and the
// 95th percentile within the 20 ms goal, and the last third not drifted from
// the first. A failure names the delays the emulation told, if any.
void ExpectInSync(const char* what, const std::vector<double>& offsets, size_t at_least,
                  const std::string& delays = "") {
  const playtest::Spread s = playtest::SpreadOf(offsets);
  playtest::Report(what, s);
  EXPECT_GE(s.n, at_least) << what;
  if (!kJudgeTimes) return;
  const std::string told = delays.empty() ? "" : "\nthe emulation told of delays:\n" + delays;
  EXPECT_GE(s.min, -kSyncMs) << what << told;
  EXPECT_LE(s.max, kSyncMs) << what << told;
  if (offsets.size() < kGoalPictures) return;
  const auto [median, p95] = GoalFigures(offsets);
  EXPECT_LE(std::abs(median), kGoalMs) << what << ": the median offset" << told;
  EXPECT_LE(p95, kGoalMs) << what << ": the 95th percentile of the offsets' size" << told;
  const size_t third = offsets.size() / 3;
  const double early = GoalFigures({offsets.begin(), offsets.begin() + static_cast<long>(third)}).first;
  const double late = GoalFigures({offsets.end() - static_cast<long>(third), offsets.end()}).first;
  EXPECT_LE(std::abs(late - early), kDriftMs) << what << ": drift from " << early << " ms to " << late << " ms" << told;
}

// The same for pictures; when one is out of time, which one it is and how
// the pictures around it stood tell a single late picture from a segment
// that drifted.
void ExpectInSync(const char* what, const std::vector<PictureOffset>& offsets, size_t at_least,
                  const std::string& delays = "") {
  std::vector<double> ms;
  size_t worst = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    ms.push_back(offsets[i].ms);
    if (std::abs(offsets[i].ms) > std::abs(offsets[worst].ms)) worst = i;
  }
  ExpectInSync(what, ms, at_least, delays);
  if (!kJudgeTimes || offsets.empty() || std::abs(offsets[worst].ms) <= kSyncMs) return;
  std::string around;
  for (size_t i = worst >= 3 ? worst - 3 : 0; i < std::min(offsets.size(), worst + 4); ++i) {
    char one[40];
    snprintf(one, sizeof one, " %d:%+.1f", offsets[i].picture, offsets[i].ms);
    around += one;
  }
  ADD_FAILURE() << what << ": the worst is picture " << offsets[worst].picture << "; picture:offset ms around it"
                << around;
}

// No shown picture stood: each came no more than 100 ms after its time
// from the picture before it (the pictures' media times kFps apart).
void ExpectNoStand(const char* what, const Played& p) {
  if (!kJudgeTimes) return;
  for (size_t k = 1; k < p.shown.size(); ++k) {
    const double due = (p.shown[k].frame - p.shown[k - 1].frame) * 1000.0 / kFps;
    const double gap = (p.shown[k].wall - p.shown[k - 1].wall) / 1000.0;
    EXPECT_LE(gap - due, kStandMs) << what << ": picture " << p.shown[k].frame << " came " << gap
                                   << " ms after picture " << p.shown[k - 1].frame
                                   << (p.delays.empty() ? "" : "\nthe emulation told of delays:\n" + p.delays);
  }
}

// 100 ms of the recorded sound from block t on (800 samples), or as many
// blocks' sound as asked.
std::vector<uint8_t> SoundBlock(int t, int blocks = 1) {
  std::vector<uint8_t> pcm(1600 * static_cast<size_t>(blocks));
  for (size_t i = 0; i < pcm.size(); i += 2) {
    const int16_t v = sound_sample(static_cast<uint64_t>(t) * 800 + i / 2);
    memcpy(&pcm[i], &v, 2);
  }
  return pcm;
}

class WholeGraphSync : public playertest::NumberedRecording {
 protected:
  // A continuous recording of `seconds` made faster than real time: each
  // picture shows its number in bars and is encoded by the VPU encoder;
  // beside it 100 ms of the mux sink's 8 kHz mono PCM. Both go to the mux
  // sink with the camera's time stamps; the store is then read. Gives the
  // head file's device path.
  // With `block` above 1 the recording is as the recorder makes it: a key
  // picture every second and the sound in blocks of that many pictures'
  // time, each stamped beside every block-th picture and stored once full,
  // after the pictures of its time.
  std::string Record(int seconds, bool with_sound, int block = 1) {
    std::function<std::vector<uint8_t>(int)> sound;
    if (with_sound) sound = [block](int t) { return t % block == 0 ? SoundBlock(t, block) : std::vector<uint8_t>(); };
    return RecordNumbered({.width = kWidth,
                           .height = kHeight,
                           .fps = kFps,
                           .key_interval = block > 1 ? kFps : 5,
                           .bars = kBars,
                           .file_seconds = 60,
                           .start_ms = at(0),
                           .sound_lag = block > 1 ? block : 0},
                          seconds, sound);
  }
  // The same pictures and sound written by the MP4 muxer as one whole file
  // on the card (a plain MP4, not a recording: its demuxer gives every
  // sample its own time). Gives the device path.
  std::string WholeMp4(int seconds) {
    playertest::NumberedPictures pictures(kWidth, kHeight, kFps, 5, kBars);
    if (!pictures.ok()) return "";
    const std::string device = "/mnt/SD0/USER/numbered.mp4";
    EXPECT_EQ(board_mkdirs("/mnt/SD0/USER"), 0);
    const std::string real = Real(device);
    Mp4MuxInitParam p = muxtest::stdio_services();
    p.output_name = real.c_str();
    p.track_mask = MP4MUX_TRACK_VIDEO | MP4MUX_TRACK_AUDIO;
    Mp4MuxStreamInfo si{};
    si.year = 2013, si.month = 0, si.day = 7, si.hour = 9;
    si.language[0] = 'u', si.language[1] = 'n', si.language[2] = 'd';
    si.video.width = kWidth;
    si.video.height = kHeight;
    si.video.rate = kFps * 1000;
    si.video.type = mp4mux_fourcc("avc1");
    si.video.config = pictures.header.data();
    si.video.config_len = static_cast<uint32_t>(pictures.header.size());
    si.audio = {0, kSoundRate, 16, 1, 1, nullptr, 0};
    Mp4Mux* m = nullptr;
    EXPECT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
    if (!m) return "";
    for (int t = 0; t < seconds * kFps; ++t) {
      bool key = false;
      const std::vector<uint8_t> picture = pictures.Encode(t, &key);
      std::vector<uint8_t> units(picture.size() + picture.size() / 3 + 4);
      units.resize(ZEL_MP4_Mux_To_Length_Prefixed(picture.data(), static_cast<uint32_t>(picture.size()), units.data(),
                                                  static_cast<uint32_t>(units.size())));
      mp4_mux_putstream_t v{
          units.data(), static_cast<uint32_t>(units.size()), MP4MUX_STREAM_VIDEO, static_cast<uint32_t>(t * 100), 0,
          key ? 1u : 0u};
      EXPECT_EQ(mp4_mux_api(MP4MUX_OP_PUT, &m, &v, nullptr), 0) << t;
      const std::vector<uint8_t> pcm = SoundBlock(t);
      mp4_mux_putstream_t a{
          pcm.data(), static_cast<uint32_t>(pcm.size()), MP4MUX_STREAM_AUDIO, static_cast<uint32_t>(t * 100 + 50), 0,
          1};
      EXPECT_EQ(mp4_mux_api(MP4MUX_OP_PUT, &m, &a, nullptr), 0) << t;
    }
    EXPECT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);
    return device;
  }
  // The pictures the demuxer hands over for the file.
  size_t Pictures(const std::string& file) {
    size_t n = 0;
    for (const playertest::Sample& s : playertest::ReadAllSamples(Real(file), CDK_CONTAINER_MP4))
      n += s.kind == CDMX_PACKET_VIDEO;
    return n;
  }
  // Pictures the display has shown so far in this play, from its dump's times.
  size_t Shown() { return playertest::shown_times(root.path("/.board/display/overlay.times")).size(); }
  // Waits (up to 10 s) until n pictures have been shown.
  bool WaitShown(size_t n) {
    for (int i = 0; i < 1000 && Shown() < n; ++i) usleep(10000);
    return Shown() >= n;
  }
  // The player plays the file to "player eos" and ends in order.
  void PlayToEnd(const std::string& file, int timeout_ms, std::vector<std::string> env = {}) {
    env.push_back("ZEL_DISPLAY_DUMP=1");
    Player p(root.dir(), env);
    ASSERT_TRUE(p.ready()) << p.log();
    ASSERT_TRUE(p.send("play -f" + file));
    ASSERT_TRUE(p.wait_eos(timeout_ms)) << p.log();
    const int status = p.exit_cleanly();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();
  }
};

// The whole 30 s recording at normal speed: every picture in the dump in
// order; the WAV file every sound sample the store hands over, once and in
// order, to the last; the periods one after the other at the rate (no
// underrun); each picture within 40 ms of the sound recorded at its time.
// (The store hands no sound over before 500 ms of a record: the sound
// starts later than the pictures, at its recorded time.)
TEST_F(WholeGraphSync, ThirtySecondRecordingEveryPictureEverySampleInTime) {
  constexpr int kSeconds = 30;
  const std::string file = Record(kSeconds, true);
  ASSERT_FALSE(file.empty());
  const size_t pictures = Pictures(file);
  // (On a busy machine the recording may lose a picture or two.)
  ASSERT_GE(pictures, static_cast<size_t>(kSeconds * kFps) - 5);

  PlayToEnd(file, 90000);
  if (HasFatalFailure()) return;

  const Played played = ReadPlayed(root);
  ASSERT_EQ(played.shown.size(), pictures);
  for (size_t k = 1; k < played.shown.size(); ++k)
    ASSERT_GT(played.shown[k].frame, played.shown[k - 1].frame) << "picture " << k << " out of order";
  // The decoder hands mono on as two equal channels.
  ASSERT_EQ(played.channels, 2u);
  ASSERT_EQ(played.rate, kSoundRate);
  const uint64_t recorded = uint64_t{kSeconds} * kSoundRate;
  const HeardSamples heard(played, recorded);
  const size_t frames = played.wav.size() / 2;
  ASSERT_GT(frames, 0u);
  uint64_t start = 0;
  while (start < recorded && heard.FrameOf(start) != 0) ++start;
  ASSERT_LT(start, recorded) << "the WAV file does not begin with a recorded sample";
  ASSERT_EQ(start + frames, recorded) << "the sound does not run to the recording's last sample";
  for (size_t i = 0; i < frames; ++i) {
    ASSERT_EQ(played.wav[2 * i], sound_sample(start + i)) << "WAV frame " << i;
    ASSERT_EQ(played.wav[2 * i + 1], played.wav[2 * i]) << "WAV frame " << i;
  }
  printf("[ A/V ] the sound plays from recorded sample %llu (%.0f ms) to the last\n",
         static_cast<unsigned long long>(start), start * 1000.0 / kSoundRate);
  ASSERT_GE(played.periods.size(), 2u);
  for (size_t i = 1; i < played.periods.size(); ++i) {
    const auto& a = played.periods.front();
    const auto& b = played.periods[i];
    ASSERT_NEAR(static_cast<double>(b.second - a.second), (b.first - a.first) * 1e6 / played.rate, 1.0)
        << "period " << i << " did not follow at the rate";
  }
  // The pictures from the first one with sound on.
  const int first =
      static_cast<int>((static_cast<long long>(start) * 1000000 / kSoundRate + kSoundStartUs) * kFps / 1000000) + 1;
  ExpectInSync("30 s recording, normal speed, against the recorded time",
               Offsets(played, RecordedSound(heard, kSoundStartUs), 0, kSeconds * kFps),
               static_cast<size_t>(kSeconds * kFps - first) - 10, played.delays);
  ExpectNoStand("30 s recording, normal speed", played);
}

// A recording without sound: the clock follows the pictures alone, every
// picture is shown, in order, at its media time on one schedule.
TEST_F(WholeGraphSync, RecordingWithoutSoundShowsEveryPictureInRealTime) {
  constexpr int kSeconds = 4;
  const std::string file = Record(kSeconds, false);
  ASSERT_FALSE(file.empty());
  PlayToEnd(file, 30000);
  if (HasFatalFailure()) return;

  const size_t pictures = Pictures(file);
  const Played played = ReadPlayed(root);
  ASSERT_EQ(played.shown.size(), pictures);
  ASSERT_GE(pictures, static_cast<size_t>(kSeconds * kFps) - 2);
  for (size_t k = 1; k < played.shown.size(); ++k)
    ASSERT_GT(played.shown[k].frame, played.shown[k - 1].frame) << "picture " << k << " out of order";
  const std::vector<double> drift = AgainstRealTime(played);
  ExpectInSync("recording without sound, against real time", drift, drift.size(), played.delays);
  ExpectNoStand("recording without sound", played);
}

// The display's dump on a disk that stalls (each frame's write takes 300
// ms, the emulation's hook): the dump is late, the pictures are not. Each
// is shown at its media time on one schedule, none stands, and all of them
// reach the dump, in order.
TEST_F(WholeGraphSync, ADumpOnADiskThatStallsMakesNoPictureLate) {
  constexpr int kSeconds = 3;
  const std::string file = Record(kSeconds, false);
  ASSERT_FALSE(file.empty());
  PlayToEnd(file, 30000, {"ZEL_DISPLAY_DUMP_STALL_MS=300"});
  if (HasFatalFailure()) return;

  const size_t pictures = Pictures(file);
  const Played played = ReadPlayed(root);
  ASSERT_EQ(played.shown.size(), pictures);
  ASSERT_GE(pictures, static_cast<size_t>(kSeconds * kFps) - 2);
  for (size_t k = 1; k < played.shown.size(); ++k)
    ASSERT_GT(played.shown[k].frame, played.shown[k - 1].frame) << "picture " << k << " out of order";
  const std::vector<double> drift = AgainstRealTime(played);
  ExpectInSync("a dump on a stalling disk, against real time", drift, drift.size(), played.delays);
  ExpectNoStand("a dump on a stalling disk", played);
  // The writer held every frame the disk had not taken yet.
  EXPECT_EQ(played.delays, "");
}

// The wall times (µs) at which the picture turned bright: the first of each
// run of bright pictures (mean luma of the panel's middle above 128).
std::vector<long long> BrightPictures(const std::string& y4m, const std::string& times_path) {
  std::vector<long long> out;
  const auto times = playtest::ReadTimes(times_path);
  FILE* f = fopen(y4m.c_str(), "rb");
  if (!f) return out;
  char header[128];
  int w = 0, h = 0;
  if (!fgets(header, sizeof header, f) || sscanf(header, "YUV4MPEG2 W%d H%d", &w, &h) != 2) {
    fclose(f);
    return out;
  }
  std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3);
  bool was_bright = false;
  for (size_t i = 0; i < times.size(); ++i) {
    char tag[6];
    if (fread(tag, 1, 6, f) != 6 || memcmp(tag, "FRAME\n", 6) != 0 ||
        fread(frame.data(), 1, frame.size(), f) != frame.size())
      break;
    long sum = 0, n = 0;
    for (int y = h * 3 / 8; y < h * 5 / 8; ++y)
      for (int x = w / 4; x < w * 3 / 4; ++x, ++n) sum += frame[static_cast<size_t>(y) * w + x];
    const bool bright = n && sum / n > 128;
    if (bright && !was_bright) out.push_back(times[i].second);
    was_bright = bright;
  }
  fclose(f);
  return out;
}

// The WAV frames at which a burst of sound began: a sample above a quarter
// of full scale after at least 50 ms below it (left channel).
std::vector<uint64_t> SoundOnsets(const std::vector<int16_t>& wav, unsigned channels, unsigned rate) {
  std::vector<uint64_t> out;
  const size_t quiet = rate / 20;
  size_t below = quiet;
  for (size_t f = 0; channels && f < wav.size() / channels; ++f) {
    if (std::abs(int{wav[f * channels]}) > 8192) {
      if (below >= quiet) out.push_back(f);
      below = 0;
    } else {
      ++below;
    }
  }
  return out;
}

// A plain MP4 as ffmpeg makes one (H.264, AAC with the encoder's priming,
// which the file's edit list skips): a white flash and a tone burst start
// together at every whole second from 1 s on, thirty of them. The flashes
// are shown within 20 ms of when their bursts are heard (median and 95th
// percentile), none beyond 40 ms.
TEST_F(WholeGraphSync, AnFfmpegMp4WithAacPrimingPlaysItsSoundWithItsPictures) {
  const std::string device = "/mnt/SD0/USER/primed.mp4";
  ASSERT_EQ(board_mkdirs("/mnt/SD0/USER"), 0);
  const zeltest::ToolResult made = playertest::FfmpegMp4(
      "color=c=black:s=320x240:r=25:d=31,format=yuv420p,geq=lum='if(gte(T,1)*lt(mod(T,1),0.2),235,16)':cb=128:cr=128",
      "aevalsrc='if(gte(t,1)*lt(mod(t,1),0.2),0.6*sin(2*PI*1000*t),0)':s=44100:d=31", 0, "96k", Real(device));
  ASSERT_EQ(made.status, 0) << made.err;
  PlayToEnd(device, 60000);
  if (HasFatalFailure()) return;

  const Played played = ReadPlayed(root);
  const std::vector<long long> flashes =
      BrightPictures(root.path("/.board/display/overlay.y4m"), root.path("/.board/display/overlay.times"));
  const std::vector<uint64_t> bursts = SoundOnsets(played.wav, played.channels, played.rate);
  ASSERT_EQ(flashes.size(), kGoalPictures);
  ASSERT_EQ(bursts.size(), kGoalPictures);
  std::vector<double> offsets;
  for (size_t k = 0; k < flashes.size(); ++k) {
    const long long heard = playtest::WallOfWavFrame(played.periods, bursts[k], played.rate);
    ASSERT_GE(heard, 0) << "burst " << k;
    offsets.push_back((flashes[k] - heard) / 1000.0);
  }
  ExpectInSync("ffmpeg MP4 with AAC priming, flash against its burst", offsets, kGoalPictures, played.delays);
}

// The SNR (dB) of got against want over want's frames [from, to), got's
// frame f + shift standing for want's frame f (interleaved, same channels).
double SnrDb(const std::vector<int16_t>& want, const std::vector<int16_t>& got, unsigned channels, long long from,
             long long to, long long shift) {
  double signal = 0, noise = 0;
  for (long long f = from; f < to; ++f)
    for (unsigned c = 0; c < channels; ++c) {
      const long long w = f * channels + c, g = (f + shift) * channels + c;
      const double a = w >= 0 && w < static_cast<long long>(want.size()) ? want[static_cast<size_t>(w)] : 0;
      const double b = g >= 0 && g < static_cast<long long>(got.size()) ? got[static_cast<size_t>(g)] : 0;
      signal += a * a;
      noise += (a - b) * (a - b);
    }
  if (signal == 0) return 0;
  return noise == 0 ? 200.0 : 10.0 * std::log10(signal / noise);
}

// An ffmpeg MP4 of a steady tone (AAC with the encoder's priming, which the
// edit list skips): the speaker file holds ffmpeg's own decoding of it from
// the first sample on. Its first 100 ms need the priming packet decoded
// (the first frame's overlap comes from it) and its samples then dropped.
TEST_F(WholeGraphSync, AnFfmpegMp4sSoundIsItsDecodingFromTheFirstSample) {
  const std::string device = "/mnt/SD0/USER/tone.mp4";
  ASSERT_EQ(board_mkdirs("/mnt/SD0/USER"), 0);
  const zeltest::ToolResult made = playertest::FfmpegMp4("color=c=gray:s=320x240:r=25:d=2",
                                                         "sine=frequency=440:sample_rate=44100:duration=2", 0, "128k",
                                                         Real(device), {"-ac", "2"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string ref = Real("/mnt/SD0/USER/tone.s16");
  const zeltest::ToolResult decoded = zeltest::run_tool({"ffmpeg", "-v", "error", "-y", "-i", Real(device), "-map",
                                                         "0:a", "-f", "s16le", "-ac", "2", ref},
                                                        {true, zeltest::ToolErr::capture});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const std::string raw = playertest::slurp(ref);
  std::vector<int16_t> want(raw.size() / 2);
  memcpy(want.data(), raw.data(), want.size() * 2);
  PlayToEnd(device, 20000);
  if (HasFatalFailure()) return;

  const Played played = ReadPlayed(root);
  ASSERT_EQ(played.channels, 2u);
  ASSERT_EQ(played.rate, 44100u);
  // Where the media's first sample is in the speaker file: the shift at
  // which the steady part (100 ms to 1 s) matches best.
  constexpr long long kMs100 = 4410;
  long long shift = 0;
  double best = -1e9;
  for (long long s = -4096; s <= 4096; ++s) {
    const double snr = SnrDb(want, played.wav, 2, 2 * kMs100, 3 * kMs100, s);
    if (snr > best) best = snr, shift = s;
  }
  const double steady = SnrDb(want, played.wav, 2, kMs100, 10 * kMs100, shift);
  const double first = SnrDb(want, played.wav, 2, 0, kMs100, shift);
  printf("[ sound ] first sample at speaker frame %lld; SNR first 100 ms %.1f dB, 100 ms to 1 s %.1f dB\n", shift,
         first, steady);
  EXPECT_GE(steady, 60.0);
  EXPECT_GE(first, 60.0) << "the first 100 ms differ from ffmpeg's decoding";
}

// The pictures shown from the i0-th to before the i1-th.
Played Slice(const Played& p, size_t i0, size_t i1) {
  Played out = p;
  out.shown.assign(p.shown.begin() + static_cast<long>(std::min(i0, p.shown.size())),
                   p.shown.begin() + static_cast<long>(std::min(i1, p.shown.size())));
  return out;
}

// The gaps (ms) between the pictures of p shown one after the other.
std::vector<double> Gaps(const Played& p) {
  std::vector<double> out;
  for (size_t i = 1; i < p.shown.size(); ++i) out.push_back((p.shown[i].wall - p.shown[i - 1].wall) / 1000.0);
  return out;
}

// The pictures of p from the first one that does not follow the picture
// before it (a seek's jump) on; all of them when none jumps.
Played FromJump(const Played& p) {
  for (size_t i = 1; i < p.shown.size(); ++i)
    if (p.shown[i].frame != p.shown[i - 1].frame + 1) return Slice(p, i, p.shown.size());
  return p;
}

// Pause and resume, 2x and 0.5x on a recording and on an MP4 file of the
// same pictures and sound: while paused nothing is shown or heard; a speed
// other than 1 shows the pictures at its pace (without sound); back at 1
// picture and sound are in time again.
struct TrickFile {
  const char* name;
  bool recording;  // else a whole MP4 file
};
void PrintTo(const TrickFile& f, std::ostream* os) { *os << f.name; }

class WholeGraphTricks : public WholeGraphSync, public ::testing::WithParamInterface<TrickFile> {};

TEST_P(WholeGraphTricks, PauseResumeAndSpeedsKeepPictureAndSound) {
  constexpr int kSeconds = 20;
  const TrickFile& kind = GetParam();
  const std::string file = kind.recording ? Record(kSeconds, true) : WholeMp4(kSeconds);
  ASSERT_FALSE(file.empty());
  Player p(root.dir(), {"ZEL_DISPLAY_DUMP=1"});
  ASSERT_TRUE(p.ready()) << p.log();
  auto wav_frames = [&] { return playertest::wav_samples(root.path("/.board/alsa/playback.wav")).size() / 2; };
  ASSERT_TRUE(p.send("play -f" + file));

  // Paused after 20 pictures for a second: nothing new shown or heard once
  // the pause has reached the sinks.
  ASSERT_TRUE(WaitShown(20)) << p.log();
  ASSERT_TRUE(p.send("pause"));
  usleep(400000);
  const size_t pictures_paused = Shown(), frames_paused = wav_frames();
  usleep(600000);
  EXPECT_EQ(Shown(), pictures_paused) << "a picture shown while paused";
  EXPECT_EQ(wav_frames(), frames_paused) << "sound played while paused";
  ASSERT_TRUE(p.send("resume"));
  // 2x from the 40th picture to the 80th, 0.5x from the 100th to the 115th.
  const std::pair<size_t, const char*> steps[] = {
      {40, "scan -s2"}, {80, "scan -s1"}, {100, "scan -s0.5"}, {115, "scan -s1"}};
  std::map<std::string, long long> asked;  // wall µs of each speed request, as the board's times
  for (const auto& [at, command] : steps) {
    ASSERT_TRUE(WaitShown(at)) << Shown() << " pictures before " << command << "\n" << p.log();
    asked[command] =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_TRUE(p.send(command));
  }
  ASSERT_TRUE(p.wait_eos(60000)) << p.log();
  const int status = p.exit_cleanly();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();

  const Played played = ReadPlayed(root);
  const HeardSamples heard(played, uint64_t{kSeconds} * kSoundRate);
  // A recording keeps the sound's recorded time; the MP4 muxer starts the
  // sound track at 0 (a track's first sample is its start), so there sound
  // sample n plays at n / rate.
  const auto file_time = RecordedSound(heard, kind.recording ? kSoundStartUs : 0);
  const int all = kSeconds * kFps;
  // A command reaches the pictures a few pictures later (those already
  // decoded go as they were); a pause stops picture and sound at the same
  // media time, so every picture after the resume, the first ones included,
  // is in time with its sound.
  // (A recording's sound starts at its sixth picture: the store hands none
  // over before 500 ms.)
  ExpectInSync("before the pause", Offsets(Slice(played, 0, 20), file_time, 0, all), 12);
  ExpectInSync("after the resume", Offsets(Slice(played, 20, 40), file_time, 0, all), 18);
  const playtest::Spread fast = playtest::SpreadOf(Gaps(Slice(played, 50, 80)));
  playtest::Report("2x, gaps between pictures", fast);
  // Back at 1x the player seeks to the last picture shown and the decoder
  // leaves out the pictures just after the key frame it restarts on: from
  // the first picture after that jump every picture is in time with its
  // sound, and from the request on no picture stands while the sound of
  // the pictures left out plays. (The pictures decoded before the request
  // still go at the old speed, while sound decoded before that speed plays.)
  // The sound starts again as soon as the pictures left out have gone by,
  // the pictures once the decoder has decoded them: the first two may come
  // up to a picture's time late (seen: 60-80 ms under the sanitizers).
  auto in_sync_after_seek = [&](const char* what, const Played& part) {
    std::vector<PictureOffset> o = Offsets(FromJump(part), file_time, 0, all);
    const size_t catching_up = std::min<size_t>(2, o.size());
    for (size_t i = 0; i < catching_up; ++i) {
      printf("[ A/V ] %s: picture %zu after the seek %.1f ms\n", what, i + 1, o[i].ms);
      if (kJudgeTimes) {
        EXPECT_LE(std::abs(o[i].ms), 1000.0 / kFps + 20.0) << what;
      }
    }
    o.erase(o.begin(), o.begin() + static_cast<long>(catching_up));
    ExpectInSync(what, o, 8);
  };
  const Played after_fast = Slice(played, 80, 100), after_slow = Slice(played, 115, played.shown.size());
  in_sync_after_seek("1x after 2x, from the seek", after_fast);
  const playtest::Spread slow = playtest::SpreadOf(Gaps(Slice(played, 106, 115)));
  playtest::Report("0.5x, gaps between pictures", slow);
  in_sync_after_seek("1x after 0.5x, from the seek", after_slow);
  const playtest::Spread stand_fast = playtest::SpreadOf(Gaps(after_fast)),
                         stand_slow = playtest::SpreadOf(Gaps(after_slow));
  playtest::Report("1x after 2x, gaps between pictures", stand_fast);
  playtest::Report("1x after 0.5x, gaps between pictures", stand_slow);
  // A new speed reaches the pictures decoded after it: those already
  // decoded go at the old pace (the speed travels with each picture from
  // the demuxer). Reported from the request: how many pictures and how
  // long until the first gap at the new pace.
  auto lag = [&](const char* command, bool faster) {
    const long long t = asked[command];
    size_t after = 0;
    for (size_t i = 1; i < played.shown.size(); ++i) {
      if (played.shown[i].wall <= t) continue;
      const double gap = (played.shown[i].wall - played.shown[i - 1].wall) / 1000.0;
      if (faster ? gap < 75.0 : gap > 150.0) {
        printf("[ A/V ] %s: the new pace from the %zu-th picture after the request, %.0f ms after it\n", command,
               after + 1, (played.shown[i].wall - t) / 1000.0);
        return after;
      }
      ++after;
    }
    ADD_FAILURE() << command << ": the pace never changed";
    return after;
  };
  const size_t lag_fast = lag("scan -s2", true), lag_slow = lag("scan -s0.5", false);
  if (kJudgeTimes) {
    // The player's pipeline holds about eight pictures between the demuxer
    // and the screen.
    EXPECT_LE(lag_fast, 12u) << "2x came late";
    EXPECT_LE(lag_slow, 12u) << "0.5x came late";
    EXPECT_LT(fast.p50, 75.0) << "2x is not faster than 1x";
    EXPECT_GT(slow.p50, 150.0) << "0.5x is not slower than 1x";
    EXPECT_LT(stand_fast.max, 500.0) << "a picture stood after 2x -> 1x";
    EXPECT_LT(stand_slow.max, 500.0) << "a picture stood after 0.5x -> 1x";
  }
}

INSTANTIATE_TEST_SUITE_P(WholeGraphSync, WholeGraphTricks,
                         ::testing::Values(TrickFile{"Recording", true}, TrickFile{"Mp4", false}),
                         [](const ::testing::TestParamInfo<TrickFile>& i) { return std::string(i.param.name); });

// Seeks while paused, then play: the play goes on from the seek's picture
// with picture and sound to the end of the record, also when the seek lands a few seconds before that end (the
// demuxer may read the whole rest of the record while paused), and after a
// second seek while the first one's picture is held (stepping).
struct PausedSeek {
  const char* name;
  std::vector<int> targets_ms;  // asked one after the other while paused
};
void PrintTo(const PausedSeek& s, std::ostream* os) { *os << s.name; }

class WholeGraphPausedSeek : public WholeGraphSync, public ::testing::WithParamInterface<PausedSeek> {};

TEST_P(WholeGraphPausedSeek, PlayAfterASeekWhilePausedGoesOnWithPictureAndSoundToTheEnd) {
  constexpr int kSeconds = 20;
  const std::string file = Record(kSeconds, true);
  ASSERT_FALSE(file.empty());
  const size_t pictures = Pictures(file);
  Player p(root.dir(), {"ZEL_DISPLAY_DUMP=1"});
  ASSERT_TRUE(p.ready()) << p.log();
  ASSERT_TRUE(p.send("play -f" + file));
  ASSERT_TRUE(WaitShown(20)) << p.log();
  ASSERT_TRUE(p.send("pause"));
  ASSERT_TRUE(p.wait_error("#############  Pause Information")) << p.log();
  int seeks = 0;
  for (const int target : GetParam().targets_ms) {
    ASSERT_TRUE(p.send("seek -t" + std::to_string(target)));
    ASSERT_TRUE(p.wait_error_count("############  Seek  Information", ++seeks)) << p.log();
  }
  const size_t before_play = Shown();
  ASSERT_TRUE(p.send("resume"));
  ASSERT_TRUE(p.wait_eos(60000)) << Shown() - before_play << " pictures after the play\n" << p.log();
  const int status = p.exit_cleanly();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();

  const Played played = ReadPlayed(root);
  const Played after = Slice(played, before_play, played.shown.size());
  const int from = GetParam().targets_ms.back() * kFps / 1000;
  const int last = static_cast<int>(pictures) - 1;
  std::set<int> numbers;
  for (const playtest::Shown& s : after.shown) numbers.insert(s.frame);
  // Every picture from the seek's to the last, in order.
  for (int n = from + 1; n <= last; ++n) EXPECT_EQ(numbers.count(n), 1u) << "picture " << n << " not shown";
  for (size_t k = 1; k < after.shown.size(); ++k)
    EXPECT_GT(after.shown[k].frame, after.shown[k - 1].frame) << "picture " << k << " after the play out of order";
  // The sound from a second after the seek to the end of the record, each
  // block of 100 ms heard once the pictures went on.
  const HeardSamples heard(played, uint64_t{kSeconds} * kSoundRate);
  int missing = 0;
  std::string which;
  for (int ms = GetParam().targets_ms.back() + 1000; ms + 200 < kSeconds * 1000; ms += 100) {
    const uint64_t n = static_cast<uint64_t>(ms * 1000LL - kSoundStartUs) * kSoundRate / 1000000;
    if (heard.FrameOf(n) < 0) {
      ++missing;
      which += " " + std::to_string(ms);
    }
  }
  EXPECT_EQ(missing, 0) << "sound not heard at ms:" << which;
  // How the pictures stand against that sound is reported, not judged here.
  std::vector<double> offsets;
  for (const PictureOffset& o : Offsets(after, RecordedSound(heard, kSoundStartUs), from + kFps, last + 1))
    offsets.push_back(o.ms);
  playtest::Report("play after a seek while paused, picture against its sound", playtest::SpreadOf(offsets));
}

INSTANTIATE_TEST_SUITE_P(WholeGraphSync, WholeGraphPausedSeek,
                         ::testing::Values(PausedSeek{"NearTheEnd", {17000}}, PausedSeek{"MidRecord", {10000}},
                                           PausedSeek{"WhileStepping", {8000, 16500}}),
                         [](const ::testing::TestParamInfo<PausedSeek>& i) { return std::string(i.param.name); });

// ---- Every jump of a play keeps picture and sound together ---------------------------

// The sound heard in one stretch of the play: where each recorded sample was
// heard among the WAV frames the device played between two wall times (a
// sample heard again after a jump back is found in its own stretch).
class StretchSound {
 public:
  StretchSound(const Played& p, long long from_wall, long long to_wall) : p_(p) {
    const size_t frames = p.channels ? p.wav.size() / p.channels : 0;
    for (const auto& [frame, wall] : p.periods) {
      if (wall < from_wall || wall >= to_wall) continue;
      first_ = std::min<uint64_t>(first_, frame);
      last_ = std::max<uint64_t>(last_, frame);
    }
    if (first_ > last_) return;
    const uint64_t period = p.periods.size() > 1 ? p.periods[1].first - p.periods[0].first : 0;
    last_ = std::min<uint64_t>(last_ + period, frames);
    for (uint64_t i = first_; i + 1 < last_; ++i)
      at_.emplace(std::make_pair(p.wav[i * p.channels], p.wav[(i + 1) * p.channels]), i);
  }
  // The WAV frame of recorded sample n within the stretch, or -1.
  long long FrameOf(uint64_t n) const {
    auto it = at_.find({sound_sample(n), sound_sample(n + 1)});
    return it == at_.end() ? -1 : static_cast<long long>(it->second);
  }
  // When the sound of media time t (µs) was heard, or -1.
  long long WallOf(long long t) const {
    if (t < kSoundStartUs) return -1;
    const long long f = FrameOf(static_cast<uint64_t>(t - kSoundStartUs) * kSoundRate / 1000000);
    return f < 0 ? -1 : playtest::WallOfWavFrame(p_.periods, static_cast<uint64_t>(f), p_.rate);
  }

 private:
  const Played& p_;
  uint64_t first_ = UINT64_MAX, last_ = 0;
  std::map<std::pair<int16_t, int16_t>, uint64_t> at_;
};

long long WallNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// After a jump into the middle of an ffmpeg MP4 (AAC), the sound from the
// landing on is ffmpeg's own decoding of the same span: the frame the
// landing falls in takes its overlap from the frame before it, which must
// be decoded too (its samples dropped). The landing is the key picture at
// or before the target; the sound starts at its time.
struct SoundLanding {
  const char* name;
  bool seek;  // a seek during the play, else a start at the time
};
void PrintTo(const SoundLanding& l, std::ostream* os) { *os << l.name; }

class WholeGraphSoundLanding : public WholeGraphSync, public ::testing::WithParamInterface<SoundLanding> {
 protected:
  // Plays the file to the target: a seek 1.5 s into a play from the start,
  // or a play that starts at it; then 2.5 s of play. Gives the wall µs of
  // the jump's request.
  long long PlayTo(const std::string& device, int target_ms) {
    long long jumped = 0;
    Player p(root.dir(), {"ZEL_DISPLAY_DUMP=1"});
    EXPECT_TRUE(p.ready()) << p.log();
    const std::string t = " -t" + std::to_string(target_ms);
    if (GetParam().seek) {
      EXPECT_TRUE(p.send("play -f" + device));
      usleep(1500000);
      jumped = WallNowUs();
      EXPECT_TRUE(p.send("seek" + t));
    } else {
      jumped = WallNowUs();
      EXPECT_TRUE(p.send("play -f" + device + t));
    }
    usleep(2500000);
    const int status = p.exit_cleanly();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();
    return jumped;
  }
};

// The first speaker frame played from the last period begun before the
// wall time on.
long long FramePlayedAt(const Played& played, long long wall) {
  long long lo = 0;
  for (const auto& [frame, at] : played.periods)
    if (at < wall) lo = static_cast<long long>(frame);
  return lo;
}

TEST_P(WholeGraphSoundLanding, TheSoundAfterTheLandingIsItsDecoding) {
  const std::string device = "/mnt/SD0/USER/chirp.mp4";
  ASSERT_EQ(board_mkdirs("/mnt/SD0/USER"), 0);
  // A chirp (200 Hz rising 150 Hz a second): a stretch of it tells where in
  // the file it is. A key picture every second.
  const zeltest::ToolResult made =
      playertest::FfmpegMp4("color=c=gray:s=320x240:r=25:d=10",
                            "aevalsrc='0.5*sin(2*PI*(200*t+75*t*t))|0.4*sin(2*PI*(300*t+75*t*t))':s=44100:d=10", 25,
                            "128k", Real(device));
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string ref = Real("/mnt/SD0/USER/chirp.s16");
  const zeltest::ToolResult decoded = zeltest::run_tool({"ffmpeg", "-v", "error", "-y", "-i", Real(device), "-map",
                                                         "0:a", "-f", "s16le", "-ac", "2", ref},
                                                        {true, zeltest::ToolErr::capture});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const std::string raw = playertest::slurp(ref);
  std::vector<int16_t> want(raw.size() / 2);
  memcpy(want.data(), raw.data(), want.size() * 2);

  const long long jumped = PlayTo(device, 5500);
  if (HasFailure()) return;

  const Played played = ReadPlayed(root);
  ASSERT_EQ(played.channels, 2u);
  ASSERT_EQ(played.rate, 44100u);
  constexpr long long kMs100 = 4410;
  constexpr long long kLanding = 5 * 44100;  // the key picture at 5 s
  // The speaker frames played from a little before the request on.
  const long long lo = FramePlayedAt(played, jumped);
  const long long frames = static_cast<long long>(played.wav.size() / 2);
  ASSERT_GT(frames, lo + 12 * kMs100) << "too little sound after the jump";
  // Where the landing's sample is in the speaker file: the frame at which
  // 100 to 400 ms after it match best (every sixth frame of the left channel
  // first, then each frame near the best).
  long long at = lo;
  double least = 1e300;
  for (long long g = lo; g + 4 * kMs100 < frames; ++g) {
    double e = 0;
    for (long long k = kMs100; k < 4 * kMs100 && e < least; k += 6) {
      const double d = double(want[size_t(2 * (kLanding + k))]) - played.wav[size_t(2 * (g + k))];
      e += d * d;
    }
    if (e < least) least = e, at = g;
  }
  long long shift = at - kLanding;
  double best = -1e9;
  for (long long s = at - kLanding - 8; s <= at - kLanding + 8; ++s) {
    const double snr = SnrDb(want, played.wav, 2, kLanding + kMs100, kLanding + 4 * kMs100, s);
    if (snr > best) best = snr, shift = s;
  }
  const double steady = SnrDb(want, played.wav, 2, kLanding + kMs100, kLanding + 10 * kMs100, shift);
  const double first = SnrDb(want, played.wav, 2, kLanding, kLanding + kMs100, shift);
  printf(
      "[ sound ] %s: the landing at speaker frame %lld (sound from frame %lld); SNR first 100 ms %.1f dB, "
      "100 ms to 1 s %.1f dB\n",
      GetParam().name, kLanding + shift, lo, first, steady);
  EXPECT_GE(steady, 60.0);
  EXPECT_GE(first, 60.0) << "the first 100 ms after the landing differ from ffmpeg's decoding";
  // Nothing of the sound before the landing leads up to it: the decoded
  // frame the landing falls in begins before it.
  const double before = SnrDb(want, played.wav, 2, kLanding - 220, kLanding, shift);
  EXPECT_LT(before, 20.0) << "the 5 ms of sound before the landing were played before it";
}

// A recording whose sound comes in half-second blocks, as the recorder's
// microphone hands it over: the block the landing picture falls in begins
// up to half a second before it. The first sound heard after the jump is
// not before the landing picture's own sample (a sound that starts with
// the next block is led in by silence), and the sound runs on from it.
TEST_P(WholeGraphSoundLanding, ARecordingsFirstSoundIsTheLandingPicturesOwn) {
  constexpr int kSeconds = 10;
  const std::string file = Record(kSeconds, true, 5);
  ASSERT_FALSE(file.empty());
  // The target just after the key picture at 4 s: the sound block that
  // holds both began at 3.55 s.
  const long long jumped = PlayTo(file, 4020);
  if (HasFailure()) return;

  const Played played = ReadPlayed(root);
  ASSERT_EQ(played.channels, 2u);
  ASSERT_EQ(played.rate, kSoundRate);
  const HeardSamples heard(played, uint64_t{kSeconds} * kSoundRate);
  const long long lo = FramePlayedAt(played, jumped);
  constexpr long long kLandingUs = 4000000;
  const uint64_t landing = static_cast<uint64_t>(kLandingUs - kSoundStartUs) * kSoundRate / 1000000;
  // The earliest sample of the second before the landing on that was heard
  // after the request (the play before a seek is far from it).
  long long first = -1;
  for (uint64_t n = landing - kSoundRate; n < landing + kSoundRate && first < 0; ++n)
    if (heard.FrameOf(n) >= lo) first = static_cast<long long>(n);
  ASSERT_GE(first, 0) << "no sound around the landing heard";
  const long long first_ms = (kSoundStartUs + first * 1000000 / kSoundRate) / 1000;
  EXPECT_GE(first, static_cast<long long>(landing))
      << "the first sound heard is of " << first_ms << " ms, before the landing picture's of " << kLandingUs / 1000
      << " ms";
  EXPECT_LE(first, static_cast<long long>(landing + kSoundRate / 10))
      << "the first sound heard is of " << first_ms << " ms, more than 100 ms after the landing picture's";
  const long long at = heard.FrameOf(static_cast<uint64_t>(first));
  for (long long k = 800; k <= kSoundRate; k += 800)
    EXPECT_EQ(heard.FrameOf(static_cast<uint64_t>(first + k)), at + k) << "the sound after the first, sample " << k;
}

INSTANTIATE_TEST_SUITE_P(WholeGraphSync, WholeGraphSoundLanding,
                         ::testing::Values(SoundLanding{"Seek", true}, SoundLanding{"StartAtATime", false}),
                         [](const ::testing::TestParamInfo<SoundLanding>& i) { return std::string(i.param.name); });

// One control of the journey: the command, sent once the display has shown
// picture `after` (below 0: -after ms after the control before); the picture the
// jump shows first (a number, kLastKey: the key picture at or before the
// last one shown, less what the decoder leaves out after it, kAKey: the A
// point's key picture; kNoJump); and whether
// the stretch from a second after it to the next control is judged (not
// while paused or at another speed).
constexpr int kNoJump = -1, kLastKey = -2, kAKey = -3;
struct Control {
  const char* command;
  int after;
  int lands;
  bool judged;
};

bool command_is(const Control& c, const char* command) { return std::string(c.command) == command; }

class WholeGraphJumps : public WholeGraphSync {
 protected:
  std::vector<playtest::Shown> ShownNumbers() {
    return playtest::ReadShownNumbers(root.path("/.board/display/overlay.y4m"),
                                      root.path("/.board/display/overlay.times"), kBars, true);
  }
  // Waits until picture n (or one of the two after it) has been shown from
  // index `from` of the dump on.
  bool WaitNumber(int n, size_t from, int timeout_ms = 30000) {
    for (int i = 0; i < timeout_ms / 20; ++i) {
      const std::vector<playtest::Shown> s = ShownNumbers();
      for (size_t k = from; k < s.size(); ++k)
        if (s[k].frame >= n && s[k].frame < n + 3) return true;
      usleep(20000);
    }
    return false;
  }
  // A recording of two cameras whose scenes differ: camera 1 shows the
  // number of camera 0's picture at the same time plus 500; the sound (that
  // of camera 0's microphone) is the recorded PCM of Record. Gives the two
  // head files' device paths.
  std::pair<std::string, std::string> RecordTwoCameras(int seconds) {
    ZEL_Camera_Config_Set_Channel_Count(2);
    block_.rec_channel_count = 2;
    muxtest::Sink s0(0), s1(1);
    playertest::NumberedPictures c0(kWidth, kHeight, kFps, 5, kBars), c1(kWidth, kHeight, kFps, 5, kBars);
    if (!c0.ok() || !c1.ok()) return {};
    muxtest::Sink* sinks[] = {&s0, &s1};
    playertest::NumberedPictures* cameras[] = {&c0, &c1};
    for (int i = 0; i < 2; ++i) {
      OMX_PARAM_PORTDEFINITIONTYPE def{};
      setHeader(&def, sizeof def);
      def.nPortIndex = 0;
      EXPECT_EQ(sinks[i]->h->GetParameter(sinks[i]->h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
      def.format.video.nFrameWidth = kWidth;
      def.format.video.nFrameHeight = kHeight;
      def.format.video.xFramerate = kFps;
      def.format.video.nBitrate = 512 * 1024;
      EXPECT_EQ(sinks[i]->h->SetParameter(sinks[i]->h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
      sinks[i]->Param(0x7f00003a, kFps);
      sinks[i]->Param(0x7f000031, 1);
      sinks[i]->Config(0x7f000048, 60);
      sinks[i]->Start();
      sinks[i]->FeedHeader(cameras[i]->header);
    }
    for (muxtest::Sink* s : sinks) s->Record(0x7f00004a, 0, 1, at(0));
    const time_t began = time(nullptr);
    for (int t = 0; t < seconds * kFps && !HasFailure(); ++t) {
      const uint64_t when = at(0) + static_cast<uint64_t>(t) * (1000 / kFps);
      for (int i = 0; i < 2; ++i) {
        bool key = false;
        const std::vector<uint8_t> picture = cameras[i]->Encode(t + 500 * i, &key);
        sinks[i]->FeedVideo(picture, key, when, muxtest::gps_of(t, true));
        sinks[i]->FeedAudio(SoundBlock(t), when + 1000 / kFps / 2);
      }
      for (muxtest::Sink* s : sinks)
        for (int i = 0; i < 3000 && s->Pending(false) > 1; ++i) usleep(1000);
    }
    while (time(nullptr) == began) usleep(20000);
    for (muxtest::Sink* s : {&s1, &s0}) s->Record(0x7f00004a, 0, 0, 0);
    for (muxtest::Sink* s : sinks) EXPECT_TRUE(s->client.WaitEvent(0x7f000018, MUX_REC_CONTINUOUS, 1));
    const std::vector<muxtest::Event> opened0 = s0.client.Events(0x7f00001a), opened1 = s1.client.Events(0x7f00001a);
    for (muxtest::Sink* s : sinks) s->ToIdle();
    for (muxtest::Sink* s : sinks) s->ToLoaded();
    BecomeReader();
    if (opened0.empty() || opened1.empty()) return {};
    return {opened0.front().path, opened1.front().path};
  }

  // How a journey's file is made and ended.
  struct JourneyOf {
    int base = 0;              // the number of the file's first picture
    int until = 40;            // the play ends once picture base + until is shown after the last control
    bool two_cameras = false;  // every picture shown must be of the camera the player channel word asks
    int channel = 0;           // the player channel word
    bool stored_sound = true;  // the sound is the recorded PCM (else it is not judged here)
  };
  // Plays the file through the controls and judges each: where a jump
  // lands and how soon, and from a second after each judged control to the
  // next the picture against its own sound and the sound without a gap.
  void Journey(const std::string& file, const Control* controls, size_t count, const JourneyOf& of) {
    const int base = of.base, until = of.until, channel = of.channel;
    const bool two_cameras = of.two_cameras;
    constexpr int kKeyEvery = 5;
    Player p(root.dir(), {"ZEL_DISPLAY_DUMP=1"});
    ASSERT_TRUE(p.ready()) << p.log();
    ASSERT_TRUE(p.set_player_channel(channel));
    struct Sent {
      long long wall;
      size_t index;  // pictures shown before it
    };
    std::vector<Sent> sent;
    for (const Control& c : std::span(controls, count)) {
      const std::string command = c.command;
      if (sent.empty()) {
      } else if (c.after >= 0) {
        ASSERT_TRUE(WaitNumber(base + c.after, sent.back().index)) << command << "\n" << p.log();
      } else {
        usleep(static_cast<useconds_t>(-c.after) * 1000);
      }
      if (command == "ab -m2") {
        ASSERT_TRUE(p.wait_error_count("#Current AB Mode:  Working", 2, 15000)) << p.log();
      }
      sent.push_back({WallNowUs(), Shown()});
      // "play -f" takes the file right after the option, before any other.
      ASSERT_TRUE(p.send(command.starts_with("play -f") ? "play -f" + file + command.substr(7) : command)) << command;
      if (command == "ab -m0") {
        ASSERT_TRUE(p.wait_error("#Current AB Mode: Start Time")) << p.log();
      }
    }
    ASSERT_TRUE(WaitNumber(base + until, sent.back().index)) << p.log();
    sent.push_back({WallNowUs(), Shown()});
    const std::string log = p.log();
    if (getenv("ZEL_AV_TRACE")) printf("%s\n", log.c_str());
    const int status = p.exit_cleanly();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;

    const Played played = ReadPlayed(root);
    if (of.stored_sound) {
      ASSERT_EQ(played.rate, kSoundRate);
    }
    // Every picture shown is of the camera played: the other's numbers
    // are 500 apart.
    std::string strays;
    for (const playtest::Shown& s : played.shown)
      if (two_cameras && (s.frame < base || s.frame >= base + 500)) strays += " " + std::to_string(s.frame);
    EXPECT_EQ(strays, "") << "pictures of the other camera";
    int a_ms = -1;
    if (std::any_of(controls, controls + count, [](const Control& c) { return c.lands == kAKey; })) {
      const size_t a_at =
          log.find("#Current AB Mode: Start Time[h:m:s](ms) = ", log.find("#Current AB Mode:  Working"));
      int h = 0, m = 0, sec = 0;
      ASSERT_NE(a_at, std::string::npos) << log;
      ASSERT_EQ(sscanf(log.c_str() + a_at + 42, "[%d:%d:%d](%dms)", &h, &m, &sec, &a_ms), 4) << log;
    }
    for (size_t c = 0; c < count; ++c) {
      const Control& control = controls[c];
      SCOPED_TRACE(control.command);
      const long long from = sent[c].wall, to = sent[c + 1].wall;
      if (control.lands != kNoJump) {
        int want = base + control.lands;
        if (control.lands == kAKey) want = base + a_ms * kFps / 1000 / kKeyEvery * kKeyEvery;
        if (control.lands == kLastKey) {
          int last = -1;
          for (const playtest::Shown& s : played.shown)
            if (s.wall < from) last = s.frame;
          want = base + (last - base) / kKeyEvery * kKeyEvery;
        }
        // Where the jump landed: the first picture after the request that
        // does not follow the one before it, and when it came.
        bool found = false;
        for (size_t k = sent[c].index; k < played.shown.size() && played.shown[k].wall < to; ++k) {
          if (k > 0 && played.shown[k].frame == played.shown[k - 1].frame + 1) continue;
          const double ms = (played.shown[k].wall - from) / 1000.0;
          printf("[ A/V ] %s: landed on picture %d (key %d asked) %.0f ms after the request\n", control.command,
                 played.shown[k].frame, want, ms);
          if (control.lands == kLastKey) {
            // The speed reaches the pictures a few after the request; coming
            // back from another speed the decoder leaves out the 30 pictures
            // after the key picture it restarts on (those decoded at the old
            // speed are still on their way to the screen).
            EXPECT_GE(played.shown[k].frame, want - 2 * kKeyEvery) << played.shown[k].frame;
            EXPECT_LE(played.shown[k].frame, want + 30 + 2 * kKeyEvery) << played.shown[k].frame;
          } else {
            EXPECT_EQ(played.shown[k].frame, want);
          }
          if (kJudgeTimes && control.lands >= 0 && c > 0) {
            EXPECT_LT(ms, 300.0) << "the first picture of the jump came late";
          }
          found = true;
          break;
        }
        if (!found) {
          std::string seen;
          for (const playtest::Shown& s : played.shown)
            if (s.wall >= from - 300000 && s.wall < to + 1000000)
              seen += " " + std::to_string(s.frame) + "@" + std::to_string((s.wall - from) / 1000);
          ADD_FAILURE() << "no jump seen; picture@ms from the request:" << seen;
        }
      }
      if (command_is(control, "scan -s2") || command_is(control, "scan -s0.5")) {
        // Another speed plays no sound: what was queued at 1x stops at the
        // change.
        int periods = 0;
        for (const auto& [frame, wall] : played.periods) periods += wall > from + 300000 && wall < to;
        EXPECT_EQ(periods, 0) << "sound played at another speed";
      }
      if (!control.judged || !of.stored_sound) continue;
      // From a second after the control to the next one, or to the next jump
      // before it (an A-B repeat's return to A).
      long long end = to;
      for (size_t k = sent[c].index + 1; k < played.shown.size() && played.shown[k].wall < to; ++k)
        if (played.shown[k].wall > from + 1000000 && played.shown[k].frame != played.shown[k - 1].frame + 1) {
          end = played.shown[k].wall;
          break;
        }
      const StretchSound sound(played, from + 1000000, end);
      std::vector<PictureOffset> offsets;
      int lo = INT32_MAX, hi = -1;
      for (const playtest::Shown& s : played.shown) {
        if (s.wall < from + 1000000 || s.wall >= end) continue;
        const long long heard = sound.WallOf(static_cast<long long>(s.frame - base) * 1000000 / kFps);
        if (heard < 0) continue;
        offsets.push_back({s.frame, (s.wall - heard) / 1000.0});
        lo = std::min(lo, s.frame), hi = std::max(hi, s.frame);
      }
      ASSERT_GE(offsets.size(), 3u) << "too few pictures with their sound";
      ExpectInSync(control.command, offsets, 3, played.delays);
      // Every 100 ms of sound between the first and the last of those
      // pictures heard right after the 100 ms before it.
      std::string gaps;
      for (long long t = (lo - base) * 100000LL; t + 100000 <= (hi - base) * 100000LL; t += 100000) {
        const long long a = sound.FrameOf(static_cast<uint64_t>(t - kSoundStartUs) * kSoundRate / 1000000);
        const long long b = sound.FrameOf(static_cast<uint64_t>(t + 100000 - kSoundStartUs) * kSoundRate / 1000000);
        if (a < 0 || b != a + 800) gaps += " " + std::to_string(t / 1000);
      }
      EXPECT_EQ(gaps, "") << "sound left out or out of order after ms:";
    }
  }
};

// One play of a 60 s recording through a seek forward inside the key-picture
// interval being shown, a seek forward and one back, a seek while paused, a
// return to 1x from 2x and from 0.5x, an A-B repeat and its returns to A,
// and a seek to the start. After each seek the first picture is the key
// picture at or before the target, within 300 ms of the request (while
// paused too, before any resume); from a second after each control to
// the next one every picture is within 40 ms of its own sound (and within
// 20 ms, median and 95th percentile, where 30 or more are judged) and the
// sound runs on without a sample left out.
TEST_F(WholeGraphJumps, AfterEveryJumpPictureAndSoundGoOnTogether) {
  constexpr int kSeconds = 60;
  const std::string file = Record(kSeconds, true);
  ASSERT_FALSE(file.empty());
  const Control controls[] = {
      {"play -f", 0, 0, true},
      {"seek -t2450", 23, 20, true},  // forward, inside the interval being shown
      {"seek -t15250", 45, 150, true},
      {"seek -t6800", 175, 65, true},  // back
      {"pause", 95, kNoJump, false},
      {"seek -t22150", -700, 220, false},  // while paused: shown at once
      {"resume", -700, kNoJump, true},
      {"scan -s2", 245, kNoJump, false},
      {"scan -s1", 290, kLastKey, true},
      {"scan -s0.5", -3000, kNoJump, false},
      {"scan -s1", -2000, kLastKey, true},
      {"ab -m0", -3000, kNoJump, true},
      {"ab -m1", -2500, kAKey, true},
      {"ab -m2", -1, kNoJump, true},  // after a second return to A
      {"seek -t0", -2500, 0, true},
  };
  Journey(file, controls, std::size(controls), {});
}

// A recording of two cameras whose scenes differ, played with the player
// channel word at 0 and at 1 (each from its own head file): a start at a
// time, seeks forward inside the key-picture interval being shown, forward
// and back, a seek while paused and its resume, the returns to 1x from 4x
// and from 0.5x, and a seek to the start. Every picture shown is of the
// camera asked; each jump lands on the key picture at or before its target
// within 300 ms; from a second after each control to the next every picture
// is within 40 ms of its own sound (20 ms on the median and 95th percentile
// where 30 or more are judged) and no sample is left out.
class WholeGraphTwoCameras : public WholeGraphJumps, public ::testing::WithParamInterface<int> {};

TEST_P(WholeGraphTwoCameras, TheCameraAskedPlaysWithItsSoundAfterEveryJump) {
  const int channel = GetParam();
  const auto [head0, head1] = RecordTwoCameras(30);
  ASSERT_FALSE(head0.empty() || head1.empty());
  const Control controls[] = {
      {"play -f -t4550", 0, 45, true},     {"seek -t9450", 93, 90, true},   // forward, inside the interval being shown
      {"seek -t20250", -2500, 200, true},  {"seek -t6800", 225, 65, true},  // back
      {"scan -s4", 95, kNoJump, false},    {"scan -s1", -2000, kLastKey, true},
      {"pause", -2500, kNoJump, false},    {"seek -t12150", -700, 120, false},  // while paused: shown at once
      {"resume", -700, kNoJump, true},     {"scan -s0.5", -2500, kNoJump, false},
      {"scan -s1", -2000, kLastKey, true}, {"seek -t0", -2500, 0, true},
  };
  Journey(channel == 0 ? head0 : head1, controls, std::size(controls),
          {.base = 500 * channel, .until = 40, .two_cameras = true, .channel = channel});
}

INSTANTIATE_TEST_SUITE_P(WholeGraphSync, WholeGraphTwoCameras, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return "ChannelWord" + std::to_string(i.param);
                         });

// The numbered pictures in an MP4 that ffmpeg wrote (the pictures copied,
// the sound coded as AAC with the encoder's priming): every jump lands on
// the key picture at or before its target within 300 ms, a seek inside the
// key-picture interval being shown and a seek while paused too. (Its sound
// against its pictures is judged by the flashes' journey below.)
TEST_F(WholeGraphJumps, AnFfmpegMp4LandsOnTheKeyPictureAtOrBeforeEveryTarget) {
  const std::string numbered = WholeMp4(30);
  ASSERT_FALSE(numbered.empty());
  const std::string device = "/mnt/SD0/USER/remuxed.mp4";
  const zeltest::ToolResult made = zeltest::run_tool({"ffmpeg", "-v", "error", "-y", "-i", Real(numbered), "-c:v",
                                                      "copy", "-c:a", "aac", "-b:a", "64k", Real(device)},
                                                     {true, zeltest::ToolErr::capture});
  ASSERT_EQ(made.status, 0) << made.err;
  const Control controls[] = {
      {"play -f -t4550", 0, 45, false},    {"seek -t9450", 93, 90, false},   // forward, inside the interval being shown
      {"seek -t20250", -2500, 200, false}, {"seek -t6800", 225, 65, false},  // back
      {"pause", 95, kNoJump, false},       {"seek -t17150", -700, 170, false},  // while paused: shown at once
      {"resume", -700, kNoJump, false},    {"scan -s4", 195, kNoJump, false},  {"scan -s1", -1500, kLastKey, false},
  };
  Journey(device, controls, std::size(controls), {.until = 280, .stored_sound = false});
}

// An ffmpeg MP4 (H.264 with a key picture every second, AAC with the
// encoder's priming), a white flash and a tone burst together at every
// whole second: after seeks forward (inside the interval being shown) and
// back, a seek while paused and its resume, and the return to 1x from 2x,
// from a second after each control to the next every flash is heard with
// its burst, within 20 ms (median and 95th percentile).
TEST_F(WholeGraphJumps, AnFfmpegMp4KeepsItsSoundWithItsPicturesAfterEveryJump) {
  constexpr int kSeconds = 30;
  const std::string device = "/mnt/SD0/USER/flashes.mp4";
  ASSERT_EQ(board_mkdirs("/mnt/SD0/USER"), 0);
  const std::string d = std::to_string(kSeconds);
  const zeltest::ToolResult made =
      playertest::FfmpegMp4("color=c=black:s=320x240:r=25:d=" + d +
                                ",format=yuv420p,geq=lum='if(lt(mod(T,1),0.2),235,16)':cb=128:cr=128",
                            "aevalsrc='if(lt(mod(t,1),0.2),0.6*sin(2*PI*1000*t),0)':s=44100:d=" + d, 25, "96k",
                            Real(device));
  ASSERT_EQ(made.status, 0) << made.err;
  Player p(root.dir(), {"ZEL_DISPLAY_DUMP=1"});
  ASSERT_TRUE(p.ready()) << p.log();
  const std::pair<const char*, int> controls[] = {
      // (command, ms after the control before)
      {"play -f", 0},  {"seek -t9500", 3300}, {"seek -t4300", 3500}, {"pause", 3400}, {"seek -t16500", 700},
      {"resume", 700}, {"scan -s2", 3400},    {"scan -s1", 2000},    {"stop", 3500},
  };
  std::vector<long long> sent;
  for (const auto& [command, wait_ms] : controls) {
    usleep(static_cast<useconds_t>(wait_ms) * 1000);
    sent.push_back(WallNowUs());
    ASSERT_TRUE(p.send(std::string(command) == "play -f" ? command + device : command)) << command;
  }
  usleep(500000);
  const int status = p.exit_cleanly();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();

  const Played played = ReadPlayed(root);
  const std::vector<long long> flashes =
      BrightPictures(root.path("/.board/display/overlay.y4m"), root.path("/.board/display/overlay.times"));
  std::vector<long long> bursts;
  for (uint64_t f : SoundOnsets(played.wav, played.channels, played.rate)) {
    const long long heard = playtest::WallOfWavFrame(played.periods, f, played.rate);
    if (heard >= 0) bursts.push_back(heard);
  }
  for (size_t c = 0; c + 1 < std::size(controls); ++c) {
    const std::string command = controls[c].first;
    if (command == "pause" || command == "scan -s2" || command == "seek -t16500") continue;
    SCOPED_TRACE(command);
    const long long from = sent[c] + 1000000, to = sent[c + 1];
    std::vector<double> offsets, sizes;
    int unheard = 0;
    for (long long flash : flashes) {
      if (flash < from || flash >= to) continue;
      long long nearest = -1;
      for (long long b : bursts)
        if (nearest < 0 || std::llabs(b - flash) < std::llabs(nearest - flash)) nearest = b;
      if (nearest < 0 || std::llabs(nearest - flash) > 400000) {
        ++unheard;
        continue;
      }
      offsets.push_back((flash - nearest) / 1000.0);
      sizes.push_back(std::abs(offsets.back()));
    }
    const playtest::Spread spread = playtest::SpreadOf(offsets);
    playtest::Report((command + ", flash against its burst").c_str(), spread);
    EXPECT_EQ(unheard, 0) << "flashes without their burst";
    EXPECT_GE(spread.n, 1u);
    if (kJudgeTimes) {
      EXPECT_LE(std::abs(spread.p50), 20.0);
      EXPECT_LE(playtest::SpreadOf(sizes).p95, 20.0);
    }
  }
}

}  // namespace
