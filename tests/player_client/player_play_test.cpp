// The player program with the real playback graph, driven only through the
// controller's queues on the emulated board: audio files and a recording of
// the recording chain play to "player eos", their sound in the PCM device's
// playback file and their pictures in the display dump; a corrupt file is
// refused and the player plays on.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/player_components/player_graph.h"
#include "tests/rec_demux/recording_fixture.h"
#include "tests/support/board_root.h"
#include "tests/support/child_program.h"

namespace {

// Pictures shown after a seek to the last second of the file. An emulated
// CPU (a cross build's tests) on a busy machine decodes late, and the sink
// drops the pictures whose time has passed: there, showing any counts.
#ifdef ZEL_TEST_EMULATOR
constexpr size_t kMinPicturesAfterSeek = 1;
#else
constexpr size_t kMinPicturesAfterSeek = 4;
#endif

using zeltest::ChildProgram;
using zeltest::Reply;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The samples of a 16-bit PCM WAVE file the device wrote (its "data" chunk).
std::vector<int16_t> wav_samples(const std::string& path) {
  const std::string f = slurp(path);
  std::vector<int16_t> out;
  size_t at = 12;
  while (at + 8 <= f.size()) {
    uint32_t len;
    memcpy(&len, f.data() + at + 4, 4);
    if (f.compare(at, 4, "data") == 0) {
      const size_t n = std::min<size_t>(len, f.size() - at - 8) / 2;
      out.resize(n);
      memcpy(out.data(), f.data() + at + 8, n * 2);
      return out;
    }
    at += 8 + len + (len & 1);
  }
  return out;
}

// The wall-clock times (us) of the frames the display showed: the lines
// "index time" of the times file beside its dump.
std::vector<long long> shown_times(const std::string& times_path) {
  std::ifstream f(times_path);
  std::vector<long long> out;
  long long index, us;
  while (f >> index >> us) out.push_back(us);
  return out;
}

// Runs the player on the fixture's board root and talks to it as the
// controller does.
class Player {
 public:
  Player(const std::string& root, std::vector<std::string> extra = {}) {
    keys_ = zeltest::fresh_ipc_keys();
    zeltest::remove_ipc(keys_);
    extra.push_back("ZEL_IPC_REMOVE_AT_EXIT=1");
    p_ = std::make_unique<ChildProgram>(ZEL_PLAYER_PROGRAM, "player", root, keys_, extra);
    for (int i = 0; i < 1000 && !zeltest::queue_exists(keys_.reply); ++i) usleep(10000);
    Reply r{};
    ready_ = zeltest::receive_reply(keys_.reply, &r, 10000) && r.code == 1;
  }
  ~Player() {
    if (p_->started()) {
      zeltest::send_command(keys_.request, "exit");
      if (p_->wait_exit(10000) == -1) p_->signal(SIGKILL);
    }
    zeltest::remove_ipc(keys_);
  }
  bool ready() const { return ready_; }
  bool send(const std::string& line) { return zeltest::send_command(keys_.request, line); }
  // Waits for "player eos" (type 2, value 1).
  bool wait_eos(int timeout_ms) {
    Reply r{};
    while (zeltest::receive_reply(keys_.reply, &r, timeout_ms))
      if (r.mtype == 2 && r.value == 1) return true;
    return false;
  }
  bool wait_output(const std::string& text, int timeout_ms = 10000) { return p_->wait_output(text, timeout_ms); }
  bool wait_error(const std::string& text, int timeout_ms = 10000) { return p_->wait_error(text, timeout_ms); }
  // Waits until standard error holds text at least n times.
  bool wait_error_count(const std::string& text, int n, int timeout_ms = 15000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      const std::string e = p_->err();
      int seen = 0;
      for (size_t at = e.find(text); at != std::string::npos; at = e.find(text, at + 1)) ++seen;
      if (seen >= n) return true;
      usleep(20000);
    }
    return false;
  }
  int exit_cleanly() {
    send("exit");
    int status = p_->wait_exit(10000);
    return status;
  }
  std::string log() const { return p_->out() + "\n---- stderr ----\n" + p_->err(); }

 private:
  zeltest::IpcKeys keys_{};
  std::unique_ptr<ChildProgram> p_;
  bool ready_ = false;
};

struct AudioFile {
  const char* name;
  int32_t container;
};

class AudioFilePlay : public zeltest::BoardRootTest, public ::testing::WithParamInterface<AudioFile> {};

TEST_P(AudioFilePlay, PlaysToTheEndWithTheDecodersSamples) {
  const AudioFile& a = GetParam();
  const std::string device = std::string("/mnt/SD0/USER/") + a.name;
  root.write_file(device, slurp(std::string(ZEL_AUDIO_DATA_DIR) + "/" + a.name));
  int32_t channels = 0;
  std::vector<int16_t> want = playertest::ReferencePcm(root.path(device), a.container, &channels);
  ASSERT_FALSE(want.empty());
  if (channels == 1) {
    // The audio decoder hands mono on as two equal channels.
    std::vector<int16_t> two;
    for (int16_t s : want) two.insert(two.end(), {s, s});
    want.swap(two);
  }

  Player p(root.dir());
  ASSERT_TRUE(p.ready()) << p.log();
  ASSERT_TRUE(p.send("play -f" + device));
  ASSERT_TRUE(p.wait_eos(20000)) << p.log();
  const std::vector<int16_t> got = wav_samples(root.path("/.board/alsa/playback.wav"));
  ASSERT_EQ(got.size(), want.size()) << p.log();
  EXPECT_TRUE(got == want) << "the sound differs from the decoder's output";
  const int status = p.exit_cleanly();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();
}

INSTANTIATE_TEST_SUITE_P(Files, AudioFilePlay,
                         ::testing::Values(AudioFile{"pcm16_stereo.wav", CDK_CONTAINER_WAV},
                                           AudioFile{"cbr128.mp3", CDK_CONTAINER_WAV},
                                           AudioFile{"tone.aac", CDK_CONTAINER_WAV}),
                         [](const ::testing::TestParamInfo<AudioFile>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n)
                             if (ch == '.') ch = '_';
                           return n;
                         });

class PlayerHealth : public zeltest::BoardRootTest {};

TEST_F(PlayerHealth, ACorruptFileIsRefusedWithItsCodeAndTheNextFilePlays) {
  root.write_file("/mnt/SD0/USER/broken.mp4", std::string("\0\0\0\x18" "ftypisom", 12) + std::string(200, '\x7f'));
  const std::string wav = "/mnt/SD0/USER/pcm16_stereo.wav";
  root.write_file(wav, slurp(std::string(ZEL_AUDIO_DATA_DIR) + "/pcm16_stereo.wav"));
  Player p(root.dir());
  ASSERT_TRUE(p.ready()) << p.log();
  ASSERT_TRUE(p.send("play -f/mnt/SD0/USER/broken.mp4"));
  EXPECT_TRUE(p.wait_output("Demuxer Init Failed : Error Code:90001008")) << p.log();
  ASSERT_TRUE(p.send("play -f" + wav));
  EXPECT_TRUE(p.wait_eos(20000)) << p.log();
  const int status = p.exit_cleanly();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();
}

// ---- A recording of the recording chain ------------------------------------------------

class RecordingPlay : public rectest::RecDemux {
 protected:
  std::string Recorded() {
    std::vector<muxtest::Event> opened;
    RecordInto(&opened);
    if (HasFatalFailure() || opened.empty()) return "";
    BecomeReader();
    return opened.front().path;
  }
};

// One recording, one player: a whole play, then each trick play of the same
// file, judged from what the display showed and the speaker played.
TEST_F(RecordingPlay, PlaysToTheEndAndSeeksScansPausesAndCaptures) {
  const std::string file = Recorded();
  ASSERT_FALSE(file.empty());
  Player p(root.dir(), {"ZEL_DISPLAY_DUMP=1"});
  ASSERT_TRUE(p.ready()) << p.log();
  auto frames = [&] { return shown_times(root.path("/.board/display/overlay.times")); };
  auto samples = [&] { return wav_samples(root.path("/.board/alsa/playback.wav")).size(); };
  int plays = 0;
  // Starts the file and waits until the play is answered (the UI shows it).
  auto play = [&](const std::string& options = "") {
    ASSERT_TRUE(p.send("play -f" + file + options));
    ASSERT_TRUE(p.wait_error_count("############  Play Information", ++plays)) << p.log();
  };

  // The whole file: its pictures and its sound, then "player eos".
  play();
  ASSERT_TRUE(p.wait_eos(30000)) << p.log();
  const size_t full_frames = frames().size();
  const size_t full_samples = samples();
  EXPECT_GE(full_frames, 25u) << p.log();
  EXPECT_GT(full_samples, 20000u) << p.log();

  // Seek to 2 s of 3 s just after the start: the pictures in between are
  // never shown.
  size_t f0 = frames().size();
  play();
  ASSERT_TRUE(p.send("seek -t2000"));
  ASSERT_TRUE(p.wait_eos(30000)) << p.log();
  EXPECT_LT(frames().size() - f0 + 5, full_frames) << p.log();
  EXPECT_GE(frames().size() - f0, kMinPicturesAfterSeek);

  // Fast scan forward at 4x: the pictures follow each other faster than in
  // the normal play of the same file on the same machine.
  auto median_gap = [&](size_t from, size_t to) {
    const std::vector<long long> t = frames();
    std::vector<long long> gaps;
    for (size_t i = from; i + 1 < std::min(to, t.size()); ++i) gaps.push_back(t[i + 1] - t[i]);
    std::sort(gaps.begin(), gaps.end());
    return gaps.empty() ? 0LL : gaps[gaps.size() / 2];
  };
  const long long normal_gap = median_gap(5, full_frames);
  f0 = frames().size();
  play();
  ASSERT_TRUE(p.send("scan -s4"));
  ASSERT_TRUE(p.wait_eos(30000)) << p.log();
  const long long scan_gap = median_gap(f0 + 5, frames().size());
  EXPECT_GT(scan_gap, 0);
  // A machine that cannot show the normal play at its 100 ms pace cannot
  // show a scan faster either: the comparison needs the normal pace kept.
  if (normal_gap < 130000) {
    EXPECT_LT(scan_gap * 5, normal_gap * 4) << "median gaps between pictures (us): scan " << scan_gap << ", normal "
                                            << normal_gap;
  }

  // Fast scan backward from 1 s: the scan reaches the start and the file
  // ends there ("player eos"), nothing left playing.
  play(" -t1000");
  ASSERT_TRUE(p.send("scan -s-4"));
  ASSERT_TRUE(p.wait_eos(30000)) << p.log();

  // Pause: nothing more is shown or played until the resume; then it ends.
  play();
  ASSERT_TRUE(p.send("pause"));
  usleep(700000);
  f0 = frames().size();
  const size_t s0 = samples();
  usleep(800000);
  EXPECT_EQ(frames().size(), f0) << "a picture shown while paused";
  EXPECT_EQ(samples(), s0) << "sound played while paused";
  ASSERT_TRUE(p.send("resume"));
  ASSERT_TRUE(p.wait_eos(30000)) << p.log();
  EXPECT_GT(frames().size(), f0);

  // A capture of the picture on the screen reaches the video decoder, which
  // names its file after the card's capture folder. (The player process has
  // no card supervision, so the decoder finds no card to write to.)
  play();
  ASSERT_TRUE(p.send("contcap -i1"));
  EXPECT_TRUE(p.wait_error("/mnt/SD0/CAPTURE/")) << p.log();
  ASSERT_TRUE(p.wait_eos(30000)) << p.log();

  const int status = p.exit_cleanly();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();
}

}  // namespace
