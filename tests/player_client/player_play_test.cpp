// The player program with the real playback graph, driven only through the
// controller's queues on the emulated board: audio files and a recording of
// the recording chain play to "player eos", their sound in the PCM device's
// playback file and their pictures in the display dump; a corrupt file is
// refused and the player plays on.
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board/sound.h"
#include "tests/playback/playback_graph.h"
#include "tests/player_client/numbered_recording.h"
#include "tests/player_client/player_program.h"
#include "tests/player_components/player_graph.h"
#include "tests/rec_demux/recorder_recording.h"
#include "tests/rec_demux/recording_fixture.h"
#include "tests/support/board_root.h"
#include "tests/support/child_program.h"
#include "tests/support/heard_sound.h"
#include "tests/support/jpeg_judge.h"
#include "tests/support/run_tool.h"

namespace {

// Pictures shown after a seek to the last second of the file. An emulated
// CPU (a cross build's tests) on a busy machine decodes late, and the sink
// drops the pictures whose time has passed: there, showing any counts.
#ifdef ZEL_TEST_EMULATOR
constexpr size_t kMinPicturesAfterSeek = 1;
#else
constexpr size_t kMinPicturesAfterSeek = 4;
#endif
// An emulated CPU cannot keep real time: there the plays are judged by what
// they showed and played, not by their pace.
#ifdef ZEL_TEST_EMULATOR
constexpr bool kJudgePace = false;
#else
constexpr bool kJudgePace = true;
#endif

using playertest::count_of;
using playertest::Player;
using playertest::shown_times;
using playertest::slurp;
using playertest::wav_samples;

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
  // Driven at real-time pace without an underrun: every period follows the
  // first at the rate.
  const std::string head = slurp(root.path("/.board/alsa/playback.wav"));
  ASSERT_GE(head.size(), 44u);
  uint32_t rate = 0;
  memcpy(&rate, head.data() + 24, 4);
  const auto periods = playtest::ReadTimes(root.path("/.board/alsa/playback.times"));
  ASSERT_GE(periods.size(), 2u);
  for (size_t i = 1; kJudgePace && i < periods.size(); ++i)
    EXPECT_NEAR(static_cast<double>(periods[i].second - periods[0].second),
                (periods[i].first - periods[0].first) * 1e6 / rate, 1.0)
        << "period " << i;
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
  root.write_file("/mnt/SD0/USER/broken.mp4", std::string("\0\0\0\x18"
                                                          "ftypisom",
                                                          12) +
                                                  std::string(200, '\x7f'));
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

// A file on the card that is a link out of the board's root (to a file the
// player could play) is refused, the player says why, and nothing plays.
TEST_F(PlayerHealth, AFileArgumentThatLinksOutOfTheRootIsRefused) {
  char tmpl[] = "/tmp/zel-outside-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string outside = tmpl;
  {
    std::ofstream(outside + "/pcm16_stereo.wav", std::ios::binary)
        << slurp(std::string(ZEL_AUDIO_DATA_DIR) + "/pcm16_stereo.wav");
  }
  std::filesystem::create_directories(root.path("/mnt/SD0/USER"));
  std::filesystem::create_symlink(outside + "/pcm16_stereo.wav", root.path("/mnt/SD0/USER/zel_pw.wav"));
  std::filesystem::create_directory_symlink(outside, root.path("/mnt/SD0/OUT"));
  Player p(root.dir());
  ASSERT_TRUE(p.ready()) << p.log();
  for (const char* file : {"/mnt/SD0/USER/zel_pw.wav", "/mnt/SD0/OUT/pcm16_stereo.wav"}) {
    ASSERT_TRUE(p.send(std::string("play -f") + file));
    EXPECT_TRUE(p.wait_error(std::string(file) + ": refused, a symbolic link leads out of the board's root"))
        << p.log();
  }
  EXPECT_FALSE(p.wait_eos(1000)) << p.log();
  EXPECT_TRUE(wav_samples(root.path("/.board/alsa/playback.wav")).empty());
  const int status = p.exit_cleanly();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();
  std::filesystem::remove_all(outside);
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
  if (kJudgePace && normal_gap < 130000) {
    EXPECT_LT(scan_gap * 5, normal_gap * 4)
        << "median gaps between pictures (us): scan " << scan_gap << ", normal " << normal_gap;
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

  // A capture of the picture on the screen: the video decoder writes it as
  // a JPEG file of the picture's size into the card's capture folder (the
  // folder is on the card; without it the decoder takes the card as absent).
  std::filesystem::create_directories(root.path("/mnt/SD0/CAPTURE"));
  play();
  ASSERT_TRUE(p.send("contcap -i1"));
  EXPECT_TRUE(p.wait_error("Created JPEG FILE /mnt/SD0/CAPTURE/")) << p.log();
  ASSERT_TRUE(p.wait_eos(30000)) << p.log();
  std::vector<std::string> jpegs;
  for (const auto& e : std::filesystem::directory_iterator(root.path("/mnt/SD0/CAPTURE")))
    jpegs.push_back(e.path().string());
  ASSERT_EQ(jpegs.size(), 1u) << p.log();
  EXPECT_NE(jpegs[0].find(file.substr(file.rfind('/') + 1, file.rfind('.') - file.rfind('/') - 1)), std::string::npos)
      << jpegs[0] << " is named after " << file;
  const zeltest::Decoded jpeg = zeltest::djpeg(jpegs[0], root.dir() + "/capture.pnm");
  EXPECT_EQ(jpeg.status, 0) << jpeg.warnings;
  EXPECT_EQ(jpeg.warnings, "");
  EXPECT_EQ(jpeg.width, 320u);
  EXPECT_EQ(jpeg.height, 240u);

  const int status = p.exit_cleanly();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();
}

// ---- Capture names ----------------------------------------------------------------------

// A capture never opens a file that already has its name: hard links to a
// file beside the root, planted at every name a capture of the recording
// could take, stay as they were, and the picture takes the next free name.
class CaptureNames : public playertest::NumberedRecording {};

TEST_F(CaptureNames, ACaptureNeverWritesThroughAFileAtItsName) {
  const std::string head = RecordNumbered({}, 3);
  ASSERT_FALSE(head.empty());
  char tmpl[] = "/tmp/zel-outside-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string outside = std::string(tmpl) + "/kept.txt";
  std::ofstream(outside) << "a file of the host";
  const std::string base = head.substr(head.rfind('/') + 1, head.rfind('.') - head.rfind('/') - 1);
  std::filesystem::create_directories(root.path("/mnt/SD0/CAPTURE"));
  // Names in hundredths of a second: every one of the recording's 3 s.
  for (int t = 0; t <= 400; ++t) {
    char name[64];
    snprintf(name, sizeof name, "-%04d.jpg", t);
    ASSERT_EQ(link(outside.c_str(), root.path("/mnt/SD0/CAPTURE/" + base + name).c_str()), 0);
  }
  auto state = [&] {
    struct stat st {};
    stat(outside.c_str(), &st);
    return std::to_string(std::hash<std::string>{}(slurp(outside))) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_nlink) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
  };
  const std::string before = state();

  Player p(root.dir());
  ASSERT_TRUE(p.ready()) << p.log();
  ASSERT_TRUE(p.send("play -f" + head));
  ASSERT_TRUE(p.wait_error("############  Play Information")) << p.log();
  ASSERT_TRUE(p.send("contcap -i1"));
  ASSERT_TRUE(p.wait_error("Created JPEG FILE /mnt/SD0/CAPTURE/")) << p.log();
  const int status = p.exit_cleanly();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();

  EXPECT_EQ(state(), before);
  const std::string log = p.log();
  const size_t at = log.find("Created JPEG FILE ") + strlen("Created JPEG FILE ");
  const std::string made = log.substr(at, log.find('\n', at) - at);
  EXPECT_EQ(made.substr(made.size() - 7), "-01.jpg") << made;
  struct stat st {};
  ASSERT_EQ(stat(root.path(made).c_str(), &st), 0) << made;
  EXPECT_EQ(st.st_nlink, 1u);
  const zeltest::Decoded jpeg = zeltest::djpeg(root.path(made), root.dir() + "/capture.pnm");
  EXPECT_EQ(jpeg.status, 0) << jpeg.warnings;
  EXPECT_EQ(jpeg.width, 320u);
  EXPECT_EQ(jpeg.height, 240u);
  std::filesystem::remove_all(tmpl);
}

// ---- A two-channel recording of the recorder program ------------------------------------

// The blue-difference means of the middle of each picture the display
// showed (frames from on), from its dump (4:4:4 pictures).
std::vector<int> shown_mean_u(const std::string& y4m, size_t from) {
  const std::string f = slurp(y4m);
  std::vector<int> out;
  int w = 0, h = 0;
  if (sscanf(f.c_str(), "YUV4MPEG2 W%d H%d", &w, &h) != 2 || w <= 0 || h <= 0) return out;
  const size_t plane = static_cast<size_t>(w) * static_cast<size_t>(h);
  size_t at = f.find('\n');
  for (size_t i = 0; at != std::string::npos && f.compare(at + 1, 6, "FRAME\n") == 0; ++i) {
    const size_t data = at + 7;
    if (data + 3 * plane > f.size()) break;
    if (i >= from) {
      long sum = 0, n = 0;
      for (int y = h * 3 / 8; y < h * 5 / 8; ++y)
        for (int x = w / 4; x < w * 3 / 4; ++x, ++n)
          sum += static_cast<uint8_t>(f[data + plane + static_cast<size_t>(y) * w + x]);
      out.push_back(n ? static_cast<int>(sum / n) : -1);
    }
    at = data + 3 * plane - 1;
  }
  return out;
}

// A time the player shows as "[h:m:s](ms)" after text, in milliseconds.
int shown_ms(const std::string& log, const std::string& text) {
  const size_t at = log.rfind(text);
  int h, m, sec, ms;
  if (at == std::string::npos || sscanf(log.c_str() + at + text.size(), "[%d:%d:%d](%dms)", &h, &m, &sec, &ms) != 4)
    return -1;
  return ms;
}

// The clock's positions (ms) at which the demuxer began the seeks to
// target, from its "current_time:<now>, input:<target>" lines.
std::vector<int> seeks_to(const std::string& log, int target) {
  std::vector<int> from;
  const std::string tail = ", input:" + std::to_string(target) + "\n";
  for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
    const size_t head = log.rfind("current_time:", at);
    if (head != std::string::npos) from.push_back(atoi(log.c_str() + head + 13));
  }
  return from;
}

class TwoChannelRecordingPlay : public zeltest::BoardRootTest {};

// One recording of the recorder (both cameras, about 17 s at 10 pictures a
// second) and one player. Camera 1, chosen by the controller, plays its own
// pictures; a backward scan that reaches the start goes on in normal play,
// and a continuous capture there writes its pictures. On camera 0 an A-B
// repeat takes its A point only past 10 s, and the play then loops between
// A and B until the repeat is cleared.
//
// After every jump the play restarts on the key frame at or before A and
// the sound waits for it (the restart of an H.264 stream).
TEST_F(TwoChannelRecordingPlay, ChannelOneScansBackAndCapturesAndABRepeatLoops) {
  const rectest::ProgramRecording rec = rectest::RecordWithRecorder(root.dir(), 18);
  ASSERT_TRUE(rec.ok) << rec.failure;
  std::string heads[2];
  for (const std::string& h : rec.heads)
    for (int c : {0, 1})
      if (heads[c].empty() && h.ends_with("_" + std::to_string(c) + ".mp4")) heads[c] = h;
  ASSERT_FALSE(heads[0].empty() || heads[1].empty()) << testing::PrintToString(rec.heads);

  Player p(root.dir(), {"ZEL_DISPLAY_DUMP=1"});
  ASSERT_TRUE(p.ready()) << p.log();
  const std::string dump = root.path("/.board/display/overlay.y4m");
  auto frames = [&] { return shown_times(root.path("/.board/display/overlay.times")).size(); };
  auto wait_frames = [&](size_t n, int timeout_ms = 20000) {
    for (int i = 0; i < timeout_ms / 20 && frames() < n; ++i) usleep(20000);
    return frames() >= n;
  };
  auto samples = [&] { return wav_samples(root.path("/.board/alsa/playback.wav")).size(); };

  // Camera 1 chosen: its head file and its store video, its own picture
  // (the rear camera's colour cast) in every picture shown.
  ASSERT_TRUE(p.set_player_channel(1));
  ASSERT_TRUE(p.send("play -f" + heads[1]));
  EXPECT_TRUE(p.wait_output("ch =  1")) << p.log();
  ASSERT_TRUE(p.wait_error_count("############  Play Information", 1)) << p.log();
  ASSERT_TRUE(wait_frames(25)) << p.log();

  // Backward at 4x from about 2.5 s: at the start the scan turns into normal
  // play, which shows pictures on and does not end the file.
  ASSERT_TRUE(p.send("scan -s-4"));
  ASSERT_TRUE(p.wait_error("############  Resume Information")) << p.log();
  const size_t resumed = frames();
  EXPECT_TRUE(wait_frames(resumed + 10)) << "no pictures after the scan reached the start\n" << p.log();
  EXPECT_EQ(count_of(p.log(), "player eos"), 0) << p.log();

  // An A point before 10 s is refused.
  ASSERT_TRUE(p.send("ab -m0"));
  EXPECT_TRUE(p.wait_error("Start Time Setting Error")) << p.log();

  // A continuous capture of five pictures around the picture on the screen:
  // the play seeks back half the span and the decoder writes each picture
  // from there on as a JPEG file named after the playing file.
  std::filesystem::create_directories(root.path("/mnt/SD0/CAPTURE"));
  ASSERT_TRUE(p.send("contcap -i5"));
  EXPECT_TRUE(p.wait_error_count("Created JPEG FILE /mnt/SD0/CAPTURE/", 5, 15000)) << p.log();
  EXPECT_EQ(count_of(p.log(), "SEEK error in Continuous Capturing"), 0) << p.log();
  ASSERT_TRUE(p.send("stop"));
  usleep(500000);
  std::vector<std::string> jpegs;
  for (const auto& e : std::filesystem::directory_iterator(root.path("/mnt/SD0/CAPTURE")))
    jpegs.push_back(e.path().string());
  EXPECT_EQ(jpegs.size(), 5u) << p.log();
  const std::string base = heads[1].substr(heads[1].rfind('/') + 1, heads[1].rfind('.') - heads[1].rfind('/') - 1);
  for (const std::string& j : jpegs) {
    SCOPED_TRACE(j);
    EXPECT_NE(j.find(base), std::string::npos) << "named after " << base;
    const zeltest::Decoded jpeg = zeltest::djpeg(j, root.dir() + "/capture.pnm");
    EXPECT_EQ(jpeg.status, 0) << jpeg.warnings;
    EXPECT_EQ(jpeg.warnings, "");
    EXPECT_EQ(jpeg.width, 320u);
    EXPECT_EQ(jpeg.height, 240u);
  }
  const std::vector<int> rear = shown_mean_u(dump, 0);
  ASSERT_GE(rear.size(), 25u);

  // Camera 0 from 10 s: A at about 10 s, B 4.5 s later.
  ASSERT_TRUE(p.set_player_channel(0));
  const size_t f0 = frames();
  ASSERT_TRUE(p.send("play -f" + heads[0] + " -t10000"));
  ASSERT_TRUE(p.wait_error_count("############  Play Information", 2)) << p.log();
  ASSERT_TRUE(wait_frames(f0 + 3)) << p.log();
  ASSERT_TRUE(p.send("ab -m0"));
  ASSERT_TRUE(p.wait_error("#Current AB Mode: Start Time")) << p.log();
  const int a = shown_ms(p.log(), "#Current AB Mode: Start Time[h:m:s](ms) = ");
  EXPECT_GE(a, 10000) << p.log();
  usleep(4500000);
  ASSERT_TRUE(p.send("ab -m1"));
  // (Each jump waits up to 5 s for the clock to start at A before the
  // handler answers.)
  ASSERT_TRUE(p.wait_error("#Current AB Mode:  Working", 10000)) << p.log();
  const int b = shown_ms(p.log(), "#Current AB Mode: End  Time[h:m:s](ms) = ");
  EXPECT_GT(b, a + 3500) << p.log();
  EXPECT_LT(b, a + 6000) << p.log();

  // The loop: twice more the play reaches B and jumps back to A, and in
  // between the display shows pictures and the speaker plays sound.
  for (int loop = 2; loop <= 3; ++loop) {
    SCOPED_TRACE(loop);
    const size_t pictures = frames(), sound = samples();
    ASSERT_TRUE(p.wait_error_count("#Current AB Mode:  Working", loop, 15000)) << p.log();
    EXPECT_GE(frames(), pictures + 5) << p.log();
    EXPECT_GT(samples(), sound) << p.log();
  }
  // Each jump began at B or later, and went back to A.
  const std::vector<int> jumps = seeks_to(p.log(), a);
  ASSERT_GE(jumps.size(), 3u) << p.log();
  for (int from : jumps) EXPECT_GE(from, b) << p.log();

  // Cleared: no more jumps, the play goes on to the end of the file.
  ASSERT_TRUE(p.send("ab -m2"));
  EXPECT_TRUE(p.wait_error("#Current AB Mode:  Cleared")) << p.log();
  EXPECT_TRUE(p.wait_eos(15000)) << p.log();
  EXPECT_LE(seeks_to(p.log(), a).size(), jumps.size() + 1) << p.log();
  const std::vector<int> front = shown_mean_u(dump, f0);
  ASSERT_FALSE(front.empty());
  // The display shows the front camera's pictures about neutral in blue
  // and the rear camera's clearly lower (the cast comes through the
  // display's colour conversion weakened but plain).
  for (size_t i = 0; i < rear.size(); ++i) EXPECT_LT(rear[i], 110) << "picture " << i << " is not camera 1's";
  for (size_t i = 0; i < front.size(); ++i) EXPECT_GT(front[i], 115) << "picture " << i << " is not camera 0's";
  const int status = p.exit_cleanly();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();
}

// ---- What a recording holds is what the user sees and hears ------------------------------

// The microphone's sound: 40 s of noise (no stretch of it repeats), 8 kHz
// mono as the recorder records it. Made with sox at test time.
std::vector<int16_t> MakeMicrophone(const zeltest::ScopedBoardRoot& root, const std::string& device_path) {
  const std::string real = root.path(device_path);
  std::filesystem::create_directories(std::filesystem::path(real).parent_path());
  const zeltest::ToolResult made = zeltest::run_tool({"sox", "-R", "-n", "-r", "8000", "-c", "1", "-b", "16", real,
                                                      "synth", "40", "whitenoise", "vol", "0.5"},
                                                     {true, zeltest::ToolErr::capture});
  if (made.status != 0) return {};
  board::sound::PcmSettings mic;
  mic.capture_file = device_path;
  if (board_sound_set_pcm(mic) != 0) return {};
  return wav_samples(real);
}

// A picture plane's PSNR (dB) over the rectangle, against the same-sized
// reference plane; 99 for equal planes.
double PlanePsnr(const uint8_t* shown, int stride, int x, int y, const uint8_t* want, int w, int h) {
  double sum = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const double d =
          double(shown[static_cast<size_t>(y + r) * stride + x + c]) - want[static_cast<size_t>(r) * w + c];
      sum += d * d;
    }
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * w * h / sum);
}

struct PictureVerdict {
  size_t shown = 0;
  double worst[3] = {99, 99, 99};  // Y, U, V
  size_t worst_picture = 0;
  size_t below_30db = 0;  // pictures with a plane under 30 dB
  std::string failure;
};

// Every picture of the display's dump (4:4:4, panel-sized) against ffmpeg's
// decoding of the record's video, turned and scaled as the panel shows it:
// transpose (a quarter turn), then the panel's picture size w x h, placed
// at (x, y). The shown pictures come in order, some dropped late: each is
// matched with the best of the next reference pictures.
PictureVerdict JudgePictures(const std::string& dump, const std::string& video, const std::string& work,
                             const std::string& transpose, int x, int y, int w, int h) {
  PictureVerdict v;
  // Read from ffmpeg as it decodes: a 720p record's reference pictures at
  // 4:4:4 would fill hundreds of megabytes.
  const std::string err = work + "/reference.err";
  const std::string command = "ffmpeg -nostdin -v error -i '" + video + "' -vf transpose=" + transpose +
                              ",scale=" + std::to_string(w) + ":" + std::to_string(h) +
                              ":flags=bilinear -pix_fmt yuv444p -f rawvideo - 2>'" + err + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> r(popen(command.c_str(), "r"), pclose);  // NOLINT(cert-env33-c): the judge
  if (!r) {
    v.failure = "ffmpeg does not start";
    return v;
  }
  std::ifstream d(dump, std::ios::binary);
  std::string header;
  std::getline(d, header);
  int pw = 0, ph = 0;
  if (sscanf(header.c_str(), "YUV4MPEG2 W%d H%d", &pw, &ph) != 2 || header.find("C444") == std::string::npos || x < 0 ||
      y < 0 || x + w > pw || y + h > ph) {
    v.failure = "dump: " + header;
    return v;
  }
  const size_t panel = static_cast<size_t>(pw) * ph, picture = static_cast<size_t>(w) * h;
  std::vector<uint8_t> shown(panel * 3);
  std::deque<std::vector<uint8_t>> window;  // the next reference pictures
  constexpr size_t kLookAhead = 12;
  auto fill = [&] {
    while (window.size() < kLookAhead) {
      std::vector<uint8_t> f(picture * 3);
      if (fread(f.data(), 1, f.size(), r.get()) != f.size()) return;
      window.push_back(std::move(f));
    }
  };
  std::string line;
  while (std::getline(d, line) && line.rfind("FRAME", 0) == 0) {
    if (!d.read(reinterpret_cast<char*>(shown.data()), static_cast<std::streamsize>(shown.size()))) break;
    fill();
    if (window.empty()) {
      v.failure = "picture " + std::to_string(v.shown) + " has no reference picture left (ffmpeg: " + slurp(err) + ")";
      return v;
    }
    size_t best = 0;
    double psnr[3] = {-1, -1, -1};
    for (size_t k = 0; k < window.size(); ++k) {
      double p[3];
      for (int i = 0; i < 3; ++i)
        p[i] = PlanePsnr(shown.data() + i * panel, pw, x, y, window[k].data() + i * picture, w, h);
      if (p[0] > psnr[0]) {
        best = k;
        std::copy(p, p + 3, psnr);
      }
    }
    if (*std::min_element(psnr, psnr + 3) < 30.0) ++v.below_30db;
    for (int i = 0; i < 3; ++i)
      if (psnr[i] < v.worst[i]) {
        v.worst[i] = psnr[i];
        v.worst_picture = v.shown;
      }
    // The next shown picture is a later one. A broken picture's best match
    // says little of its place: it takes the next reference picture only.
    if (psnr[0] < 30.0) best = 0;
    window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    ++v.shown;
  }
  return v;
}

// The store name of the head file's record and its zone, from the card's
// list ("zone Z NAME ..."): the record of the same time.
bool StoreRecordOf(const std::string& root, const std::string& head, int* zone, std::string* name) {
  std::vector<std::string> list{"env", "ZEL_BOARD_ROOT=" + root};
  for (const std::string& w : zeltest::program_command(ZEL_CARD_PROGRAM)) list.push_back(w);
  list.push_back("list");
  const zeltest::ToolResult listed = zeltest::run_tool(list, {true, zeltest::ToolErr::discard});
  const std::string base = head.substr(head.rfind('/') + 1);
  if (listed.status != 0 || base.size() < 20) return false;
  const std::regex line("zone ([0-3]) (" + base.substr(0, 3) + "_" + base.substr(4, 15) + "_\\S+)");
  std::smatch m;
  if (!std::regex_search(listed.out, m, line)) return false;
  *zone = std::stoi(m[1]);
  *name = m[2];
  return true;
}

// A recorder recording beside the player, on a thread of the test: whether
// its continuous recording has begun, or its run ended (recording or not).
struct RecorderBeside {
  std::atomic<bool> records{false};
  std::atomic<bool> ended{false};
  // Waits (up to a minute) for the recording; false when the run ended without.
  bool WaitRecords() {
    for (int i = 0; i < 6000 && !records && !ended; ++i) usleep(10000);
    return records;
  }
};

class RecordingAsRecorded : public zeltest::BoardRootTest {
 protected:
  // Channel 0 of the store record behind a head file, as the bench tool
  // exports it from the card: the video ffmpeg judges the pictures against.
  void ExportChannel0(const std::string& head, std::string* video) {
    int zone = -1;
    std::string store_name;
    ASSERT_TRUE(StoreRecordOf(root.dir(), head, &zone, &store_name)) << head;
    *video = root.dir() + "/ch0.h264";
    std::vector<std::string> exp{"env", "ZEL_BOARD_ROOT=" + root.dir()};
    for (const std::string& w : zeltest::program_command(ZEL_CARD_PROGRAM)) exp.push_back(w);
    for (const std::string& w : {std::string("export"), std::to_string(zone), store_name, std::string("0"), *video})
      exp.push_back(w);
    ASSERT_EQ(zeltest::run_tool(exp, {true, zeltest::ToolErr::discard}).status, 0) << store_name;
  }
};

// A recording of the recorder program, made from a microphone file, played
// by the player through its queues: from 0.5 s on the speaker plays the
// microphone's samples (the head file's first half second is handed over
// silent), and every picture the panel shows is the record's, colours too,
// turned a quarter onto the portrait panel. Then the same file once more
// while the recorder records on the same board: the two programs share the
// board's physical memory, and no picture may break.
TEST_F(RecordingAsRecorded, SoundIsTheMicrophonesAndPicturesAreTheRecordsAlsoWhileRecording) {
  const std::vector<int16_t> heard = MakeMicrophone(root, "/tmp/mic.wav");
  ASSERT_GT(heard.size(), 8000u * 30);
  const rectest::ProgramRecording rec = rectest::RecordWithRecorder(root.dir(), 8);
  ASSERT_TRUE(rec.ok) << rec.failure;
  const std::string head = rec.heads.front();
  ASSERT_NE(head.find("/REC_"), std::string::npos) << head;
  ASSERT_TRUE(head.ends_with("_0.mp4")) << head;
  std::string video;
  ASSERT_NO_FATAL_FAILURE(ExportChannel0(head, &video));

  const std::string dump = root.path("/.board/display/overlay.y4m");
  const std::string wav = root.path("/.board/alsa/playback.wav");
  // A 4:3 picture turned a quarter fills the 480-pixel width of the panel,
  // 640 lines high in the middle of its 800.
  auto judge = [&](const char* when) {
    SCOPED_TRACE(when);
    const PictureVerdict v = JudgePictures(dump, video, root.dir(), "2", 0, 80, 480, 640);
    ASSERT_EQ(v.failure, "");
    printf("[ pictures ] %s: %zu shown, worst PSNR Y %.1f U %.1f V %.1f dB\n", when, v.shown, v.worst[0], v.worst[1],
           v.worst[2]);
    EXPECT_GE(v.shown, 50u);
    for (int i = 0; i < 3; ++i)
      EXPECT_GE(v.worst[i], 30.0) << "plane "
                                  << "YUV"[i] << " of picture " << v.worst_picture << " of " << v.shown;
  };
  {
    Player p(root.dir(), {"ZEL_DISPLAY_DUMP=1"});
    ASSERT_TRUE(p.ready()) << p.log();
    ASSERT_TRUE(p.send("play -f" + head));
    ASSERT_TRUE(p.wait_eos(30000)) << p.log();
    const zeltest::HeardShare sound = zeltest::share_as_heard(wav_samples(wav), 2, heard, 4000);
    printf("[ sound ] %zu of %zu played samples from 0.5 s on are the microphone's\n", sound.equal, sound.judged);
    EXPECT_GT(sound.judged, 8000u * 4);
    EXPECT_GE(sound.share(), 0.999) << sound.equal << " of " << sound.judged
                                    << " played samples are the heard ones; the first wrong at " << sound.first_wrong;
    judge("alone");
    const int status = p.exit_cleanly();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();
  }
  std::filesystem::remove(dump);
  std::filesystem::remove(wav);
  rectest::ProgramRecording second;
  RecorderBeside beside;
  std::thread recording([&] {
    second = rectest::RecordWithRecorder(root.dir(), 12, {}, {}, false, true, [&] { beside.records = true; });
    beside.ended = true;
  });
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{recording};
  {
    Player p(root.dir(), {"ZEL_DISPLAY_DUMP=1"});
    ASSERT_TRUE(p.ready()) << p.log();
    ASSERT_TRUE(beside.WaitRecords()) << "the recorder did not record: " << second.failure;
    ASSERT_TRUE(p.send("play -f" + head));
    EXPECT_TRUE(p.wait_eos(30000)) << p.log();
    judge("while the recorder records");
  }
  recording.join();
  EXPECT_TRUE(second.ok) << second.failure;
}

// The recorder and the player on one board at the recorder's own settings:
// a 720p recording played (30 pictures a second) while the recorder records
// both cameras at 720p with its preview on the panel. The preview and the
// player's video sink show on the same overlay, each with buffers in the
// same reserved region; no picture the player shows may break.
TEST_F(RecordingAsRecorded, A720pRecordingPlaysWhileTheRecorderRecordsWithItsPreview) {
  const rectest::ProgramRecording rec = rectest::RecordWithRecorder(root.dir(), 5, {}, {}, true, false);
  ASSERT_TRUE(rec.ok) << rec.failure;
  const std::string head = rec.heads.front();
  std::string video;
  ASSERT_NO_FATAL_FAILURE(ExportChannel0(head, &video));

  rectest::ProgramRecording second;
  RecorderBeside beside;
  std::thread recording([&] {
    second = rectest::RecordWithRecorder(root.dir(), 10, {}, {}, false, false, [&] { beside.records = true; });
    beside.ended = true;
  });
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{recording};
  {
    Player p(root.dir(), {"ZEL_DISPLAY_DUMP=1"});
    ASSERT_TRUE(p.ready()) << p.log();
    ASSERT_TRUE(beside.WaitRecords()) << "the recorder did not record: " << second.failure;
    ASSERT_TRUE(p.send("play -f" + head));
    EXPECT_TRUE(p.wait_eos(60000)) << p.log();
  }
  // A 16:9 picture turned a quarter fills the panel's 800 lines, 448
  // pixels wide in the middle of its 480.
  const PictureVerdict v =
      JudgePictures(root.path("/.board/display/overlay.y4m"), video, root.dir(), "2", 16, 0, 448, 800);
  ASSERT_EQ(v.failure, "");
  printf("[ pictures ] %zu shown, %zu under 30 dB, worst PSNR Y %.1f U %.1f V %.1f dB\n", v.shown, v.below_30db,
         v.worst[0], v.worst[1], v.worst[2]);
  EXPECT_GE(v.shown, 100u);
  EXPECT_EQ(v.below_30db, 0u);
  for (int i = 0; i < 3; ++i)
    EXPECT_GE(v.worst[i], 30.0) << "plane "
                                << "YUV"[i] << " of picture " << v.worst_picture << " of " << v.shown;
  recording.join();
  EXPECT_TRUE(second.ok) << second.failure;
}
}  // namespace
