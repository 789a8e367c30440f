// The board's PCM device "default" through the configuration the board
// writes: arecord and aplay (other programs) see the rate, format and pace
// they ask for; libasound itself sees the hardware parameters honoured,
// overruns reported and the injected faults.
#include <alsa/asoundlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board/sound.h"
#include "tests/audio_capture/wav_file.h"
#include "tests/support/board_root.h"
#include "tests/support/run_tool.h"

namespace {

using audiotest::ReadWav;
using audiotest::Wav;
using Clock = std::chrono::steady_clock;

class PcmDevice : public zeltest::BoardRootTest {
 protected:
  void SetUp() override { ASSERT_EQ(board_sound_setup(), 0); }

  void Settings(const board::sound::PcmSettings& s) { ASSERT_EQ(board_sound_set_pcm(s), 0); }

  // Runs arecord or aplay; the exit status and how long it ran.
  std::pair<int, double> Run(const std::vector<std::string>& args) {
    zeltest::ToolOptions o;
    o.err = zeltest::ToolErr::capture;
    auto t0 = Clock::now();
    zeltest::ToolResult r = zeltest::run_tool(args, o);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.status != 0) last_err = r.err;
    return {r.status, seconds};
  }

  std::string Arecord(unsigned rate, unsigned channels, const std::string& duration, int* status = nullptr,
                      double* seconds = nullptr) {
    std::string out = root.dir() + "/rec.wav";
    auto [st, secs] = Run({"arecord", "-q", "-D", "default", "-f", "S16_LE", "-r", std::to_string(rate), "-c",
                           std::to_string(channels), "-d", duration, out});
    if (status) *status = st;
    if (seconds) *seconds = secs;
    return out;
  }

  std::string last_err;
};

TEST_F(PcmDevice, ArecordGetsTheRateFormatAndPaceItAsks) {
  struct Case {
    unsigned rate, channels;
  } cases[] = {{8000, 1}, {22050, 1}, {48000, 2}};
  for (const Case& c : cases) {
    int status = -1;
    double seconds = 0;
    Wav w = ReadWav(Arecord(c.rate, c.channels, "1", &status, &seconds));
    ASSERT_EQ(status, 0) << last_err;
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.format_tag, 1);
    EXPECT_EQ(w.rate, c.rate);
    EXPECT_EQ(w.channels, c.channels);
    EXPECT_EQ(w.bits, 16);
    EXPECT_EQ(w.data.size(), size_t{c.rate} * c.channels * 2) << c.rate;
    // One second of sound takes one second of the clock.
    EXPECT_GE(seconds, 0.95) << c.rate;
    EXPECT_LT(seconds, 3.0) << c.rate;
  }
}

TEST_F(PcmDevice, TheTestSignalNeverRepeatsAPacket) {
  Wav w = ReadWav(Arecord(8000, 1, "2"));
  ASSERT_TRUE(w.ok) << last_err;
  ASSERT_EQ(w.data.size(), 32000u);
  // The recording store drops a packet whose first 10 bytes equal the
  // previous one's: packets of the source's size must all differ.
  for (size_t at = 4096; at + 4096 <= w.data.size(); at += 4096)
    EXPECT_NE(w.data.compare(at, 10, w.data, at - 4096, 10), 0) << at;
  std::vector<int16_t> s = audiotest::Samples(w.data);
  int peak = 0;
  for (int16_t v : s) peak = std::max(peak, std::abs(static_cast<int>(v)));
  EXPECT_GT(peak, 8000);  // a signal, not silence
}

TEST_F(PcmDevice, CaptureHearsTheBoardsFileOnALoop) {
  const std::string mic = "/mnt/SD0/mic.wav";
  ASSERT_EQ(board_mkdirs("/mnt/SD0"), 0);
  ASSERT_TRUE(audiotest::MakeInputWav(board_path(mic), 8000, 1, 0.5));
  Settings({mic, board::sound::PcmFault::None, {}});
  Wav in = ReadWav(board_path(mic));
  Wav rec = ReadWav(Arecord(8000, 1, "1"));
  ASSERT_TRUE(rec.ok) << last_err;
  ASSERT_EQ(in.data.size(), 8000u);
  ASSERT_EQ(rec.data.size(), 16000u);
  EXPECT_EQ(rec.data.substr(0, 8000), in.data);
  EXPECT_EQ(rec.data.substr(8000), in.data);
  // A stereo stream hears a mono file on both channels.
  Wav st = ReadWav(Arecord(8000, 2, "1"));
  std::vector<int16_t> s = audiotest::Samples(st.data), m = audiotest::Samples(in.data);
  ASSERT_EQ(s.size(), 16000u);
  for (size_t f = 0; f < 4000; ++f) {
    ASSERT_EQ(s[2 * f], m[f]) << f;
    ASSERT_EQ(s[2 * f + 1], m[f]) << f;
  }
}

TEST_F(PcmDevice, AplayIsPlayedAtItsPaceIntoThePlaybackFile) {
  const std::string clip = root.dir() + "/clip.wav";
  ASSERT_TRUE(audiotest::MakeInputWav(clip, 16000, 2, 1.0));
  Wav in = ReadWav(clip);
  auto [status, seconds] = Run({"aplay", "-q", "-D", "default", clip});
  ASSERT_EQ(status, 0) << last_err;
  EXPECT_GE(seconds, 0.95);
  EXPECT_LT(seconds, 3.0);
  const std::string played = board_sound_playback_path();
  EXPECT_EQ(played, root.path("/.board/alsa/playback.wav"));
  Wav out = ReadWav(played);
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.rate, 16000u);
  EXPECT_EQ(out.channels, 2);
  EXPECT_EQ(out.data_size_field, out.data.size());
  EXPECT_EQ(out.data, in.data);
  // The same format again grows the file; sox reads it whole.
  ASSERT_EQ(Run({"aplay", "-q", "-D", "default", clip}).first, 0);
  out = ReadWav(played);
  EXPECT_EQ(out.data, in.data + in.data);
  zeltest::ToolResult info = zeltest::run_tool({"soxi", "-s", played});
  EXPECT_EQ(info.out, "32000\n");
  // Another format starts it afresh.
  const std::string mono = root.dir() + "/mono.wav";
  ASSERT_TRUE(audiotest::MakeInputWav(mono, 8000, 1, 0.25));
  ASSERT_EQ(Run({"aplay", "-q", "-D", "default", mono}).first, 0);
  out = ReadWav(played);
  EXPECT_EQ(out.rate, 8000u);
  EXPECT_EQ(out.data, ReadWav(mono).data);
}

long long WallUs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::vector<std::pair<unsigned long long, long long>> PeriodTimes(const std::string& path) {
  std::vector<std::pair<unsigned long long, long long>> out;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return out;
  unsigned long long frame;
  long long at;
  while (fscanf(f, "%llu %lld", &frame, &at) == 2) out.emplace_back(frame, at);
  fclose(f);
  return out;
}

// Opens "default" for playback at 16000 Hz stereo with 1024-frame periods.
snd_pcm_t* OpenPlayback() {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) return nullptr;
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 16000, 0, 256000) < 0) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  return pcm;
}

TEST_F(PcmDevice, EveryPlayedPeriodGetsItsWallClockTimeBesideTheFile) {
  snd_pcm_t* pcm = OpenPlayback();
  ASSERT_NE(pcm, nullptr);
  snd_pcm_uframes_t buffer = 0, period = 0;
  ASSERT_EQ(snd_pcm_get_params(pcm, &buffer, &period), 0);
  ASSERT_GT(period, 0u);
  std::vector<int16_t> second(16000 * 2, 1000);
  const long long before = WallUs();
  ASSERT_EQ(snd_pcm_writei(pcm, second.data(), 16000), 16000);
  ASSERT_EQ(snd_pcm_drain(pcm), 0);
  const long long after = WallUs();
  snd_pcm_close(pcm);

  const std::string times_path = root.path("/.board/alsa/playback.times");
  auto times = PeriodTimes(times_path);
  ASSERT_EQ(times.size(), (16000 + period - 1) / period);
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(times[i].first, i * period);
    // Periods follow each other at the pace of the rate.
    EXPECT_EQ(times[i].second - times[0].second, static_cast<long long>(i * period * 1000000 / 16000)) << i;
  }
  EXPECT_GE(times[0].second, before);
  EXPECT_LE(times.back().second, after);

  // Periods dropped before they played get no line; the next stream of the
  // same format continues both files.
  pcm = OpenPlayback();
  ASSERT_NE(pcm, nullptr);
  ASSERT_EQ(snd_pcm_writei(pcm, second.data(), buffer), static_cast<snd_pcm_sframes_t>(buffer));
  ASSERT_EQ(snd_pcm_drop(pcm), 0);
  snd_pcm_close(pcm);
  auto more = PeriodTimes(times_path);
  ASSERT_GT(more.size(), times.size());
  EXPECT_LT(more.size() - times.size(), buffer / period);
  EXPECT_EQ(more[times.size()].first, 16000u);
}

TEST_F(PcmDevice, APausedStreamKeepsItsFramesAndPlaysThemLater) {
  snd_pcm_t* pcm = OpenPlayback();
  ASSERT_NE(pcm, nullptr);
  snd_pcm_uframes_t buffer = 0, period = 0;
  ASSERT_EQ(snd_pcm_get_params(pcm, &buffer, &period), 0);
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  ASSERT_EQ(snd_pcm_hw_params_current(pcm, hw), 0);
  ASSERT_TRUE(snd_pcm_hw_params_can_pause(hw));
  std::vector<int16_t> frames(buffer * 2, 500);
  using Steady = std::chrono::steady_clock;
  const auto before_write = Steady::now();
  ASSERT_EQ(snd_pcm_writei(pcm, frames.data(), buffer), static_cast<snd_pcm_sframes_t>(buffer));
  const auto written = Steady::now();
  // Paused in the middle of the first period.
  std::this_thread::sleep_for(std::chrono::microseconds(period * 1000000 / 16000 / 2));
  const auto before_pause = Steady::now();
  ASSERT_EQ(snd_pcm_pause(pcm, 1), 0);
  const auto paused = Steady::now();
  snd_pcm_sframes_t held = 0;
  ASSERT_EQ(snd_pcm_delay(pcm, &held), 0);
  // What is still queued, to the frame, though the pointer moves in whole
  // periods: the sink takes the sound at the speaker from it.
  auto frames_in = [](Steady::duration d) {
    return static_cast<snd_pcm_sframes_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count() * 16000 /
                                          1000000);
  };
  EXPECT_LE(held, static_cast<snd_pcm_sframes_t>(buffer) - frames_in(before_pause - written) + 1);
  EXPECT_GE(held, static_cast<snd_pcm_sframes_t>(buffer) - frames_in(paused - before_write) - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  snd_pcm_sframes_t still = 0;
  ASSERT_EQ(snd_pcm_delay(pcm, &still), 0);
  EXPECT_EQ(still, held);  // nothing played while paused
  ASSERT_EQ(snd_pcm_pause(pcm, 0), 0);
  ASSERT_EQ(snd_pcm_drain(pcm), 0);
  snd_pcm_close(pcm);
  auto times = PeriodTimes(root.path("/.board/alsa/playback.times"));
  // Every period played, and the one the pause broke has a second line:
  // the frame it went on with, heard the pause's length later than the
  // frames before it; the later periods follow that frame at the rate.
  ASSERT_EQ(times.size(), buffer / period + 1);
  EXPECT_EQ(times[0].first, 0u);
  const auto [went_on, at] = times[1];
  EXPECT_GT(went_on, 0u);
  EXPECT_LT(went_on, period);
  EXPECT_GE(at - times[0].second - static_cast<long long>(went_on * 1000000 / 16000), 300000);
  for (size_t i = 2; i < times.size(); ++i) {
    EXPECT_EQ(times[i].first, (i - 1) * period);
    EXPECT_NEAR(static_cast<double>(times[i].second - at), (times[i].first - went_on) * 1e6 / 16000, 1.0) << i;
  }
  EXPECT_EQ(Wav(ReadWav(board_sound_playback_path())).data.size(), buffer * 4);
}

// The board's own sound files lie beneath the root: a link planted at any
// of their names (absolute, or climbing out) is never written through, so
// the file outside stays as it was; the speaker file refuses to open, its
// times file is left out, the mixer keeps its state in memory.
TEST_F(PcmDevice, ALinkAtABoardSoundFileLeadsNoWriteOutOfTheRoot) {
  const std::string outside = root.dir() + ".outside";
  struct Case {
    const char* name;
    bool relative;  // a link climbing out of the root, else an absolute one
    bool plays;     // the stream still opens
  } cases[] = {
      {"playback.wav", false, false}, {"playback.wav", true, false},    {"playback.times", false, true},
      {"playback.times", true, true}, {"mixer.state.tmp", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.relative ? " (relative link)" : " (absolute link)"));
    std::filesystem::remove(root.path("/.board/alsa/playback.wav"));
    std::filesystem::remove(root.path("/.board/alsa/playback.times"));
    { std::ofstream(outside) << "outside the root"; }
    const std::string link = root.path(std::string("/.board/alsa/") + c.name);
    const std::string target = c.relative ? "../../../" + std::filesystem::path(outside).filename().string() : outside;
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    snd_pcm_t* pcm = OpenPlayback();
    EXPECT_EQ(pcm != nullptr, c.plays);
    if (pcm) {
      std::vector<int16_t> frames(1600 * 2, 700);
      EXPECT_EQ(snd_pcm_writei(pcm, frames.data(), 1600), 1600);
      EXPECT_EQ(snd_pcm_drain(pcm), 0);
      snd_pcm_close(pcm);
      EXPECT_EQ(Wav(ReadWav(board_sound_playback_path())).data.size(), 1600u * 4);
    }
    // The mixer saves its state through its lock and its part file.
    Run({"amixer", "-q", "-D", "default", "cset", "numid=1", "3"});
    std::ifstream in(outside);
    const std::string now(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(now == "outside the root") << "the outside file was written: " << now.size() << " bytes";
    std::filesystem::remove(link);
  }
  std::filesystem::remove(outside);
}

TEST_F(PcmDevice, FaultsMakeTheDeviceFail) {
  Settings({"", board::sound::PcmFault::Open, {}});
  int status = 0;
  Arecord(8000, 1, "1", &status);
  EXPECT_NE(status, 0);
  snd_pcm_t* pcm = nullptr;
  EXPECT_EQ(snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, 0), -EBUSY);

  Settings({"", board::sound::PcmFault::Read, {}});
  Arecord(8000, 1, "1", &status);
  EXPECT_NE(status, 0);

  Settings({"/mnt/SD0/missing.wav", board::sound::PcmFault::None, {}});
  EXPECT_EQ(snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, 0), -EINVAL);

  Settings({});
  Arecord(8000, 1, "1", &status);
  EXPECT_EQ(status, 0) << last_err;
}

// Direct libasound use: the parameters granted and an overrun.
class PcmParams : public PcmDevice {
 protected:
  void TearDown() override {
    if (pcm) snd_pcm_close(pcm);
  }
  void Open(unsigned* rate, snd_pcm_uframes_t* period, snd_pcm_uframes_t* buffer) {
    ASSERT_EQ(snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, 0), 0);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_GE(snd_pcm_hw_params_any(pcm, hw), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE), 0);
    EXPECT_LT(snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_A_LAW), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_channels(pcm, hw, 1), 0);
    EXPECT_LT(snd_pcm_hw_params_set_channels(pcm, hw, 3), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_rate_near(pcm, hw, rate, nullptr), 0);
    if (period) {
      ASSERT_EQ(snd_pcm_hw_params_set_period_size_near(pcm, hw, period, nullptr), 0);
    }
    if (buffer) {
      ASSERT_EQ(snd_pcm_hw_params_set_buffer_size_near(pcm, hw, buffer), 0);
    }
    ASSERT_EQ(snd_pcm_hw_params(pcm, hw), 0);
  }
  snd_pcm_t* pcm = nullptr;
};

TEST_F(PcmParams, RateNearGivesWhatTheCodecOffers) {
  Settings({"", board::sound::PcmFault::None, {16000, 48000}});
  unsigned rate = 44100;
  Open(&rate, nullptr, nullptr);
  EXPECT_EQ(rate, 48000u);
}

TEST_F(PcmParams, PeriodAndBufferSizesAreHonouredAndAFullBufferOverruns) {
  unsigned rate = 8000;
  snd_pcm_uframes_t period = 160, buffer = 640;
  Open(&rate, &period, &buffer);
  EXPECT_EQ(rate, 8000u);
  EXPECT_EQ(period, 160u);
  EXPECT_EQ(buffer, 640u);
  std::vector<int16_t> frames(640);
  auto t0 = Clock::now();
  ASSERT_EQ(snd_pcm_readi(pcm, frames.data(), 320), 320);
  // Two periods of 20 ms each arrive with the clock.
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 0.035);
  // 640 frames are 80 ms: leaving the buffer unread longer overruns it.
  usleep(200000);
  EXPECT_EQ(snd_pcm_readi(pcm, frames.data(), 160), -EPIPE);
  EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_XRUN);
  ASSERT_EQ(snd_pcm_prepare(pcm), 0);
  EXPECT_EQ(snd_pcm_readi(pcm, frames.data(), 160), 160);
}

// The recorder and the player write the configuration of their root as they
// start, often at the same moment. A program whose libasound parses it while
// another has it half written keeps a board without sound (libasound reads it
// again only when the file's inode or its mtime in seconds changes): every
// read of it, at any moment, is the whole file.
TEST(SoundConfiguration, ProgramsWritingItAtOnceNeverShowItHalfWritten) {
  zeltest::ScopedBoardRoot root;  // no write of this process: each writer is a fresh program
  const std::string path = root.path("/.board/alsa/asound.conf");
  std::atomic<bool> done{false};
  std::set<std::string> read;
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(path, std::ios::binary);
      if (in) read.insert(std::string(std::istreambuf_iterator<char>(in), {}));
    }
  });
  for (int round = 0; round < 50; ++round) {
    std::vector<pid_t> writers;
    for (int i = 0; i < 4; ++i) {
      const pid_t pid = fork();
      if (pid == 0) _exit(board_sound_setup() == 0 ? 0 : 1);
      writers.push_back(pid);
    }
    for (pid_t pid : writers) {
      int status = 0;
      EXPECT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  done = true;
  reader.join();
  const std::string whole = root.read_file("/.board/alsa/asound.conf");
  ASSERT_NE(whole.find("pcm.!default"), std::string::npos) << whole;
  for (const std::string& text : read) EXPECT_EQ(text.size(), whole.size()) << text;
  for (const auto& e : std::filesystem::directory_iterator(root.path("/.board/alsa")))
    EXPECT_EQ(e.path().filename(), "asound.conf") << "left behind";
}

}  // namespace
