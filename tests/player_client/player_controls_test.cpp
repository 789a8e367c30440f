// The player's controls through its controller queues, judged from what the
// display showed: the number drawn into each picture and when it came. The
// files are a recording of numbered pictures (10 a second, a key picture
// every second) made through the VPU encoder and the mux sink faster than
// real time, and a plain MP4 file of the same kind of pictures made by
// ffmpeg.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/emu/physmem.h"
#include "media/record/venc/venc.h"
#include "tests/playback/playback_graph.h"
#include "tests/player_client/ffmpeg_mp4.h"
#include "tests/player_client/numbered_recording.h"
#include "tests/player_client/player_program.h"
#include "tests/rec_demux/recording_fixture.h"
#include "tests/support/run_tool.h"

namespace {

using playertest::Player;

constexpr int kFps = 10;
constexpr int kGop = 10;  // pictures from one key picture to the next
constexpr int kWidth = 320, kHeight = 240;
constexpr int kBars = 10;            // numbers up to 1023
constexpr uint64_t kS = 1357549200;  // a whole second of the recording's clock
uint64_t at_ms(int ms) { return kS * 1000 + static_cast<uint64_t>(ms); }

// 100 ms of 8 kHz sound from block t on, no two blocks alike (the store
// hands on no block that begins as the one before it).
std::vector<uint8_t> SoundBlock(int t) {
  std::vector<uint8_t> pcm(1600);
  for (size_t i = 0; i < pcm.size(); i += 2) {
    uint64_t x = static_cast<uint64_t>(t) * 800 + i / 2 + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    const int16_t v = static_cast<int16_t>((x ^ (x >> 31)) & 0x0FFF);
    memcpy(&pcm[i], &v, 2);
  }
  return pcm;
}

struct ControlFile {
  const char* name;
  bool recording;  // else a plain MP4 file made by ffmpeg
};
void PrintTo(const ControlFile& f, std::ostream* os) { *os << f.name; }

class PlayerControlsBase : public playertest::NumberedRecording {
 protected:
  // A continuous recording of `seconds`, made in far less time than it
  // lasts (so the store's wall-clock start and stop times cover only a
  // small part of it), with 8 kHz sound beside the pictures. Gives the head
  // file's device path.
  std::string Record(int seconds) {
    return RecordNumbered({.width = kWidth,
                           .height = kHeight,
                           .fps = kFps,
                           .key_interval = kGop,
                           .bars = kBars,
                           .file_seconds = 120,
                           .start_ms = at_ms(0),
                           .expect_key_interval = true},
                          seconds, SoundBlock);
  }
  // The same kind of pictures in a plain MP4 file, H.264 (a key picture
  // every second, no B pictures) and AAC sound, made by ffmpeg.
  std::string Mp4(int seconds, const std::string& device = "/mnt/SD0/USER/zel_numbered.mp4") {
    EXPECT_EQ(board_mkdirs("/mnt/SD0/USER"), 0);
    const std::string d = std::to_string(seconds);
    // Bar b (of ten across the picture) is bright when bit b of the
    // picture's number is set.
    const std::string video = "nullsrc=s=320x240:r=10:d=" + d +
                              ",format=gray,geq=lum='if(mod(floor(N/pow(2\\,floor(X*10/W)))\\,2)\\,200\\,60)'";
    const zeltest::ToolResult r = playertest::FfmpegMp4(video, "sine=frequency=440:sample_rate=16000:duration=" + d,
                                                        kGop, "48k", Real(device), {"-shortest"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? device : "";
  }

  std::vector<playtest::Shown> Shown() {
    return playtest::ReadShownNumbers(root.path("/.board/display/overlay.y4m"),
                                      root.path("/.board/display/overlay.times"), kBars, true);
  }
  size_t ShownCount() { return playertest::shown_times(root.path("/.board/display/overlay.times")).size(); }
  bool WaitShown(size_t n, int timeout_ms = 20000) {
    for (int i = 0; i < timeout_ms / 10 && ShownCount() < n; ++i) usleep(10000);
    return ShownCount() >= n;
  }
  // Waits until the display has shown a picture numbered at least n.
  bool WaitNumber(int n, int timeout_ms = 30000) {
    for (int i = 0; i < timeout_ms / 50; ++i) {
      const std::vector<playtest::Shown> s = Shown();
      if (!s.empty() && s.back().frame >= n) return true;
      usleep(50000);
    }
    return false;
  }
  // The numbers shown from index from on, for a failure's message.
  std::string Numbers(size_t from) {
    std::string out = "shown from picture " + std::to_string(from) + ":";
    const std::vector<playtest::Shown> s = Shown();
    for (size_t k = from; k < s.size(); ++k) out += " " + std::to_string(s[k].frame);
    return out;
  }
  // The first picture shown from index `from` on that does not follow the
  // picture before it: where a jump landed. Waits for it and for two
  // pictures after it (the pictures decoded before the jump still come out
  // in their order first). -1 when none came.
  int Landed(size_t from, size_t* index = nullptr, int timeout_ms = 15000) {
    for (int i = 0; i < timeout_ms / 50; ++i) {
      const std::vector<playtest::Shown> s = Shown();
      for (size_t k = std::max<size_t>(from, 1); k + 2 < s.size(); ++k)
        if (s[k].frame != s[k - 1].frame + 1) {
          if (index) *index = k;
          return s[k].frame;
        }
      usleep(50000);
    }
    return -1;
  }
};

class PlayerControls : public PlayerControlsBase, public ::testing::WithParamInterface<ControlFile> {
 protected:
  std::string Make(int seconds) { return GetParam().recording ? Record(seconds) : Mp4(seconds); }
};

// A time the player shows as "[h:m:s](ms)" after text (its last showing),
// in milliseconds; -1 when it is not there.
int shown_ms(const std::string& log, const std::string& text) {
  const size_t at = log.rfind(text);
  int h, m, sec, ms;
  if (at == std::string::npos || sscanf(log.c_str() + at + text.size(), "[%d:%d:%d](%dms)", &h, &m, &sec, &ms) != 4)
    return -1;
  return ms;
}

// Seeks forward and back in one play: each shows first the last key
// picture at or before its target (the MP4 library, going forward from a
// point it has not read up to, takes the first key picture after it), and
// the file's total time is its length.
TEST_P(PlayerControls, SeeksLandOnTheKeyPictureOfTheirTarget) {
  constexpr int kSeconds = 20;
  const std::string file = Make(kSeconds);
  ASSERT_FALSE(file.empty());
  Player p(root.dir(), {"ZEL_DISPLAY_DUMP=1"});
  ASSERT_TRUE(p.ready()) << p.log();
  ASSERT_TRUE(p.send("play -f" + file));
  ASSERT_TRUE(p.wait_error_count("############  Play Information", 1)) << p.log();
  const int total = shown_ms(p.log(), "#Track Total Time[h:m:s] (ms) = ");
  EXPECT_NEAR(total, kSeconds * 1000, 1000 / kFps) << p.log();

  struct Step {
    int wait_for;  // the number shown before the seek is asked
    int target_ms;
    int first;  // the number of the picture shown first
  };
  const Step steps[] = {
      {23, 2500, 20},    // forward inside the key-picture interval being shown
      {15, 0, 0},        // back to the start
      {12, 9000, 90},    // forward onto a key picture
      {95, 4000, 40},    // back onto a key picture
      {45, 12500, 120},  // forward between key pictures
      {125, 6500, 60},   // back between key pictures
      {65, 15000, 150},  // forward, far past the store's wall-clock times
  };
  for (const Step& s : steps) {
    SCOPED_TRACE("seek -t" + std::to_string(s.target_ms));
    ASSERT_TRUE(WaitNumber(s.wait_for)) << p.log();
    const size_t before = ShownCount();
    ASSERT_TRUE(p.send("seek -t" + std::to_string(s.target_ms)));
    const int landed = Landed(before);
    if (GetParam().recording || s.target_ms % 1000 == 0)
      EXPECT_EQ(landed, s.first) << Numbers(before);
    else
      EXPECT_TRUE(landed == s.first || landed == s.first + kGop) << Numbers(before);
  }
  EXPECT_EQ(playertest::count_of(p.log(), "out of Track"), 0) << p.log();
  EXPECT_TRUE(p.wait_eos(30000)) << p.log();
  const int status = p.exit_cleanly();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();
}

// A-B repeat: at B the play goes back to A's key picture, again and again,
// until the repeat is cleared; then it plays on past B to the end.
TEST_P(PlayerControls, ABRepeatLoopsFromBBackToA) {
  constexpr int kSeconds = 20;
  const std::string file = Make(kSeconds);
  ASSERT_FALSE(file.empty());
  Player p(root.dir(), {"ZEL_DISPLAY_DUMP=1"});
  ASSERT_TRUE(p.ready()) << p.log();
  ASSERT_TRUE(p.send("play -f" + file));
  ASSERT_TRUE(WaitNumber(5)) << p.log();
  // (A point must lie past 10 s.)
  ASSERT_TRUE(p.send("seek -t10500"));
  ASSERT_TRUE(WaitNumber(113)) << p.log();
  ASSERT_TRUE(p.send("ab -m0"));
  ASSERT_TRUE(p.wait_error("#Current AB Mode: Start Time")) << p.log();
  const int a = shown_ms(p.log(), "#Current AB Mode: Start Time[h:m:s](ms) = ");
  ASSERT_GT(a, 10000) << p.log();
  ASSERT_TRUE(WaitNumber(a / 100 + 20)) << p.log();
  const size_t looping = ShownCount();
  ASSERT_TRUE(p.send("ab -m1"));
  ASSERT_TRUE(p.wait_error("#Current AB Mode:  Working")) << p.log();
  const int b = shown_ms(p.log(), "#Current AB Mode: End  Time[h:m:s](ms) = ");
  ASSERT_GT(b, a + 1500) << p.log();

  // The jump at the request, and three more at B.
  const int key_a = a / 1000 * kGop;
  size_t from = looping;
  for (int jump = 0; jump < 4; ++jump) {
    SCOPED_TRACE("jump " + std::to_string(jump));
    size_t at = 0;
    const int landed = Landed(from, &at, 15000);
    ASSERT_EQ(landed, key_a) << "A " << a << " ms, B " << b << " ms; " << Numbers(looping);
    if (jump > 0) {
      // The play went on to B and back within a moment of it (the player
      // looks at the position every 300 ms).
      const int last = Shown()[at - 1].frame;
      EXPECT_GE(last, b / 100 - 1) << Numbers(looping);
      EXPECT_LE(last, b / 100 + 8) << Numbers(looping);
    }
    from = at + 1;
  }
  ASSERT_TRUE(p.send("ab -m2"));
  // (The A point's answer showed the repeat cleared too.)
  ASSERT_TRUE(p.wait_error_count("#Current AB Mode:  Cleared", 2)) << p.log();
  ASSERT_TRUE(p.wait_eos(30000)) << p.log();
  EXPECT_GE(Shown().back().frame, kSeconds * kFps - 3) << Numbers(from);
  const int status = p.exit_cleanly();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();
}

// WAVE bytes of a header that says MS ADPCM with the fields of 16-bit PCM
// (4-byte blocks, no coefficients) over two seconds of stereo 8 kHz data:
// no block of it is long enough to hold an ADPCM block's header.
std::string AdpcmTagOverPcm() {
  auto le = [](std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const uint32_t data = 2 * 8000 * 4;
  std::string f = "RIFF";
  le(f, 36 + data, 4);
  f += "WAVEfmt ";
  le(f, 16, 4);
  le(f, 2, 2);  // MS ADPCM
  le(f, 2, 2);
  le(f, 8000, 4);
  le(f, 32000, 4);
  le(f, 4, 2);   // block align
  le(f, 16, 2);  // bits per sample
  f += "data";
  le(f, data, 4);
  for (uint32_t i = 0; i < data; ++i) f += static_cast<char>((i * 37) & 0xFF);
  return f;
}

// Files of sound the player cannot decode (FLAC, made by ffmpeg; a WAVE
// header that says MS ADPCM over PCM's fields) are refused at once with the
// unsupported-audio answer; they never started, so no "player eos" comes
// for them, a stop behind such a play is answered at once, and the next
// file plays all its pictures.
TEST_P(PlayerControls, AnUndecodableSoundFileIsRefusedAtOnceAndTheNextPlays) {
  constexpr int kSeconds = 4;
  const std::string file = Make(kSeconds);
  ASSERT_FALSE(file.empty());
  const std::string flac = "/mnt/SD0/USER/zel_tone.flac";
  ASSERT_EQ(board_mkdirs("/mnt/SD0/USER"), 0);
  const zeltest::ToolResult made =
      zeltest::run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=16000:duration=5", "-c:a", "flac", Real(flac)});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string adpcm = "/mnt/SD0/USER/zel_adpcm_fields.wav";
  root.write_file(adpcm, AdpcmTagOverPcm());
  Player p(root.dir(), {"ZEL_DISPLAY_DUMP=1"});
  ASSERT_TRUE(p.ready()) << p.log();
  int refused = 0;
  for (const std::string& sound : {flac, adpcm}) {
    SCOPED_TRACE(sound);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.send("play -f" + sound));
    ASSERT_TRUE(p.wait_error_count("ZEL_CMD_ERROR_UNSUPPORTED_AUDIO", ++refused)) << p.log();
    const double refused_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_LT(refused_s, 2.0) << p.log();
    EXPECT_EQ(playertest::count_of(p.log(), "############  Play Information"), 0) << p.log();
    // The stop waits for the play's answer; the menu asked behind it comes
    // when the stop is answered.
    const auto stopped = std::chrono::steady_clock::now();
    const int menus = playertest::count_of(p.log(), "Video Player Command");
    ASSERT_TRUE(p.send("play -f" + sound));
    ASSERT_TRUE(p.send("stop"));
    ASSERT_TRUE(p.send("help"));
    ASSERT_TRUE(p.wait_error_count("Video Player Command", menus + 1, 20000)) << p.log();
    const double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_LT(stop_s, 3.0) << "a play and a stop took " << stop_s << " s\n" << p.log();
    ++refused;
  }

  ASSERT_TRUE(p.send("play -f" + file));
  ASSERT_TRUE(p.wait_eos(30000)) << p.log();
  EXPECT_EQ(playertest::count_of(p.log(), "player eos"), 1) << "an end for a refused file\n" << p.log();
  const std::vector<playtest::Shown> shown = Shown();
  ASSERT_FALSE(shown.empty()) << p.log();
  EXPECT_EQ(shown.front().frame, 0) << Numbers(0);
  EXPECT_GE(shown.back().frame, kSeconds * kFps - 2) << Numbers(0);
  const int status = p.exit_cleanly();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();
}

// A play from a time starts about as soon as a play from the start: its
// first picture is the key picture at or before the time. A stop sent while
// a play starts stops it: no picture after the stop, no end reported.
TEST_P(PlayerControls, APlayFromATimeStartsPromptlyAndAStopDuringItsStartStopsIt) {
  constexpr int kSeconds = 20;
  const std::string file = Make(kSeconds);
  ASSERT_FALSE(file.empty());
  Player p(root.dir(), {"ZEL_DISPLAY_DUMP=1"});
  ASSERT_TRUE(p.ready()) << p.log();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.send("play -f" + file + " -t8000"));
  ASSERT_TRUE(WaitShown(1)) << p.log();
  const double started_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_LT(started_s, 1.5) << p.log();
  ASSERT_TRUE(WaitShown(3)) << p.log();
  EXPECT_EQ(Shown().front().frame, 80) << Numbers(0);
  EXPECT_EQ(playertest::count_of(p.log(), "WaitSem Fail"), 0) << p.log();
  // The measure request reaches the components, which play on.
  ASSERT_TRUE(p.send("measure"));
  ASSERT_TRUE(WaitShown(ShownCount() + 10)) << p.log();
  const std::vector<playtest::Shown> measured = Shown();
  for (size_t k = 1; k < measured.size(); ++k) EXPECT_EQ(measured[k].frame, measured[k - 1].frame + 1) << Numbers(0);
  ASSERT_TRUE(p.send("stop"));
  ASSERT_TRUE(p.wait_error("#############  Stop Information")) << p.log();

  // The stop right behind the play, and one sent while the play opens its
  // file (its file information printed): the stop is answered (the menu
  // asked behind it comes) at once, and after it nothing of the file is
  // shown or heard.
  for (const bool at_open : {false, true}) {
    SCOPED_TRACE(at_open ? "stop while the file opens" : "stop right behind the play");
    const int opened = playertest::count_of(p.log(), "File Information");
    const int menus = playertest::count_of(p.log(), "Video Player Command");
    ASSERT_TRUE(p.send("play -f" + file + " -t12500"));
    if (at_open) {
      ASSERT_TRUE(p.wait_output_count("File Information", opened + 1)) << p.log();
    }
    const auto stop_sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.send("stop"));
    ASSERT_TRUE(p.send("help"));
    ASSERT_TRUE(p.wait_error_count("Video Player Command", menus + 1)) << p.log();
    const double answered_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_sent).count();
    // The start does not stand the stop off (its waits end for it).
    EXPECT_LT(answered_s, 0.5) << p.log();
    const size_t after_stop = ShownCount();
    const size_t heard = playertest::wav_samples(root.path("/.board/alsa/playback.wav")).size();
    usleep(2500000);
    EXPECT_EQ(ShownCount(), after_stop) << "pictures shown after the stop; " << Numbers(0);
    EXPECT_EQ(playertest::wav_samples(root.path("/.board/alsa/playback.wav")).size(), heard)
        << "sound played after the stop";
  }
  EXPECT_EQ(playertest::count_of(p.log(), "player eos"), 0) << p.log();
  const int status = p.exit_cleanly();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();
}

// A pause asked while a continuous capture runs (after display commands,
// right behind the capture's seek back) pauses the play once the capture
// has written its pictures: no picture comes after the pause's answer, and
// a resume plays on.
TEST_P(PlayerControls, APauseDuringACaptureHoldsThePlay) {
  constexpr int kSeconds = 20;
  const std::string file = Make(kSeconds);
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(board_mkdirs("/mnt/SD0/CAPTURE"), 0);
  Player p(root.dir(), {"ZEL_DISPLAY_DUMP=1"});
  ASSERT_TRUE(p.ready()) << p.log();
  ASSERT_TRUE(p.send("play -f" + file));
  ASSERT_TRUE(WaitNumber(20)) << p.log();
  for (const char* display : {"scr", "destres -x0 -y0 -w480 -h800", "measure"}) ASSERT_TRUE(p.send(display));
  ASSERT_TRUE(p.send("contcap -i5"));
  ASSERT_TRUE(p.send("pause"));
  ASSERT_TRUE(p.wait_error("#############  Pause Information")) << p.log();
  EXPECT_EQ(playertest::count_of(p.log(), "Created JPEG FILE /mnt/SD0/CAPTURE/"), 5) << p.log();
  // (Pictures decoded before the pause may still come out.)
  usleep(1000000);
  const size_t paused = ShownCount();
  usleep(1500000);
  EXPECT_EQ(ShownCount(), paused) << "pictures shown while paused; " << Numbers(0);
  ASSERT_TRUE(p.send("resume"));
  EXPECT_TRUE(WaitShown(paused + 5)) << p.log();
  const int status = p.exit_cleanly();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();
}

// A stop right behind a continuous capture stops the play: no picture comes
// after the stop's answer, and the next play is answered and plays.
TEST_P(PlayerControls, AStopDuringACaptureStopsThePlay) {
  constexpr int kSeconds = 20;
  const std::string file = Make(kSeconds);
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(board_mkdirs("/mnt/SD0/CAPTURE"), 0);
  Player p(root.dir(), {"ZEL_DISPLAY_DUMP=1"});
  ASSERT_TRUE(p.ready()) << p.log();
  ASSERT_TRUE(p.send("play -f" + file));
  ASSERT_TRUE(WaitNumber(20)) << p.log();
  ASSERT_TRUE(p.send("contcap -i5"));
  ASSERT_TRUE(p.send("stop"));
  ASSERT_TRUE(p.wait_error("#############  Stop Information")) << p.log();
  const size_t stopped = ShownCount();
  usleep(1500000);
  EXPECT_EQ(ShownCount(), stopped) << "pictures shown after the stop; " << Numbers(0);
  ASSERT_TRUE(p.send("play -f" + file));
  EXPECT_TRUE(p.wait_error_count("############  Play Information", 2)) << p.log();
  EXPECT_TRUE(WaitShown(ShownCount() + 5)) << p.log();
  const int status = p.exit_cleanly();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();
}

INSTANTIATE_TEST_SUITE_P(PlayerControls, PlayerControls,
                         ::testing::Values(ControlFile{"Recording", true}, ControlFile{"Mp4", false}),
                         [](const ::testing::TestParamInfo<ControlFile>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// After the end of a file and after a close nothing plays: the information
// shows no play, and a seek is refused for the state. The playlist's index
// and name printed together name the same entry after prev, list -p and
// content -i.
TEST_F(PlayerControlsBase, StateAfterTheEndAndIndexesMatchTheirNames) {
  const std::string names[] = {"zel_a.mp4", "zel_b.mp4", "zel_c.mp4"};
  for (const std::string& n : names) ASSERT_FALSE(Mp4(1, "/mnt/SD0/USER/" + n).empty());
  Player p(root.dir());
  ASSERT_TRUE(p.ready()) << p.log();
  const std::string first = "/mnt/SD0/USER/" + names[0];
  auto refused_seek = [&](const char* when) {
    const int before = playertest::count_of(p.log(), "SEEK FAILED");
    const int infos = playertest::count_of(p.log(), "############  Play Information");
    ASSERT_TRUE(p.send("info"));
    ASSERT_TRUE(p.send("seek -t500"));
    ASSERT_TRUE(p.send("help"));  // answered after both
    ASSERT_TRUE(p.wait_error_count("Video Player Command", playertest::count_of(p.log(), "Video Player Command") + 1))
        << p.log();
    EXPECT_EQ(playertest::count_of(p.log(), "############  Play Information"), infos) << when << "\n" << p.log();
    EXPECT_EQ(playertest::count_of(p.log(), "SEEK FAILED"), before) << when << "\n" << p.log();
  };
  ASSERT_TRUE(p.send("play -f" + first));
  ASSERT_TRUE(p.wait_eos(20000)) << p.log();
  refused_seek("after the end");
  ASSERT_TRUE(p.send("play -f" + first));
  ASSERT_TRUE(p.wait_error_count("############  Play Information", 2)) << p.log();
  ASSERT_TRUE(p.send("close"));
  refused_seek("after a close");

  // Index and name printed together: "#<what> Index = i" then the name.
  auto pairs = [&](const std::string& index_text, const std::string& name_text) {
    std::vector<std::pair<int, std::string>> out;
    const std::string log = p.log();
    for (size_t at = log.find(index_text); at != std::string::npos; at = log.find(index_text, at + 1)) {
      const int index = atoi(log.c_str() + at + index_text.size());
      const size_t n = log.find(name_text, at);
      if (n == std::string::npos) break;
      const size_t end = log.find_first_of(" \n", n + name_text.size());
      out.emplace_back(index, log.substr(n + name_text.size(), end - n - name_text.size()));
    }
    return out;
  };
  // The playlist holds the three files in name order.
  ASSERT_TRUE(p.send("play -i2"));
  ASSERT_TRUE(p.wait_error_count("############  Play Information", 3)) << p.log();
  ASSERT_TRUE(p.send("prev"));
  ASSERT_TRUE(p.wait_error_count("############  Play Information", 4)) << p.log();
  ASSERT_TRUE(p.send("prev"));  // from the first entry round to the last
  ASSERT_TRUE(p.wait_error_count("############  Play Information", 5)) << p.log();
  ASSERT_TRUE(p.send("list -p/mnt/SD0/USER"));
  ASSERT_TRUE(p.wait_error_count("Playlist  Information", 2)) << p.log();
  ASSERT_TRUE(p.send("content -i3"));
  ASSERT_TRUE(p.wait_error("Contents Information")) << p.log();
  ASSERT_TRUE(p.send("info"));
  ASSERT_TRUE(p.wait_error_count("Video Decoding  Information", 4)) << p.log();
  for (const auto& [index_text, name_text] : {std::pair<std::string, std::string>{"#Track Index = ", "#Track Name = "},
                                              {"#Current Track Index = ", "#Current Track Name = "}}) {
    const auto shown = pairs(index_text, name_text);
    EXPECT_FALSE(shown.empty()) << index_text;
    for (const auto& [index, name] : shown) {
      ASSERT_TRUE(index >= 1 && index <= 3) << index_text << index;
      EXPECT_EQ(name, names[index - 1]) << index_text << index << "\n" << p.log();
    }
  }
  const int status = p.exit_cleanly();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();
}

// Leaving a playing track for another (next, prev, a play of another file)
// stops it first: the stop's information names the track it stopped, the
// play's the track that starts.
TEST_F(PlayerControlsBase, TheStopOfALeftTrackNamesThatTrack) {
  const std::string names[] = {"zel_a.mp4", "zel_b.mp4", "zel_c.mp4"};
  for (const std::string& n : names) ASSERT_FALSE(Mp4(6, "/mnt/SD0/USER/" + n).empty());
  Player p(root.dir());
  ASSERT_TRUE(p.ready()) << p.log();
  // The name of the "#Track Name = " line after the n-th (from 1) header.
  auto name_in = [&](const std::string& header, int n) {
    const std::string log = p.log();
    size_t at = 0;
    for (int i = 0; i < n && at != std::string::npos; ++i) at = log.find(header, i == 0 ? 0 : at + 1);
    if (at == std::string::npos) return std::string("(none)");
    const std::string tag = "#Track Name = ";
    const size_t name = log.find(tag, at);
    if (name == std::string::npos) return std::string("(none)");
    return log.substr(name + tag.size(), log.find_first_of(" \n", name + tag.size()) - name - tag.size());
  };
  const std::string play_info = "############  Play Information", stop_info = "#############  Stop Information";
  ASSERT_TRUE(p.send("play -i1"));
  ASSERT_TRUE(p.wait_error_count(play_info, 1)) << p.log();
  struct Step {
    std::string command, left, next;
  };
  const Step steps[] = {{"next", names[0], names[1]},
                        {"next", names[1], names[2]},
                        {"prev", names[2], names[1]},
                        {"play -f/mnt/SD0/USER/" + names[0], names[1], names[0]}};
  int n = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command);
    ASSERT_TRUE(p.send(s.command));
    ++n;
    ASSERT_TRUE(p.wait_error_count(play_info, n)) << p.log();
    ASSERT_EQ(playertest::count_of(p.log(), stop_info), n - 1) << p.log();
    EXPECT_EQ(name_in(stop_info, n - 1), s.left) << p.log();
    EXPECT_EQ(name_in(play_info, n), s.next) << p.log();
  }
  const int status = p.exit_cleanly();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.log();
}

}  // namespace
