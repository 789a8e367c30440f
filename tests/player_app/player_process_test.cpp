// The player program as the controller sees it: started on a fresh board
// root with keys of its own, driven over real System V queues.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/board_root.h"
#include "tests/support/child_program.h"

namespace {

using zeltest::ChildProgram;
using zeltest::IpcKeys;
using zeltest::Reply;

const std::vector<std::string> kRemoveAtExit = {"ZEL_IPC_REMOVE_AT_EXIT=1"};

class PlayerProcessTest : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    keys = zeltest::fresh_ipc_keys();
    zeltest::remove_ipc(keys);  // what a crashed run with the same process id may have left
  }
  void TearDown() override { zeltest::remove_ipc(keys); }

  std::unique_ptr<ChildProgram> start(std::vector<std::string> args = {},
                                      std::vector<std::string> extra = kRemoveAtExit) {
    auto p = std::make_unique<ChildProgram>(ZEL_PLAYER_PROGRAM, "player", root.dir(), keys, extra, args);
    EXPECT_TRUE(p->started());
    return p;
  }

  // "player ready": type 1, code 1, length 4, value 1.
  void expect_ready() {
    for (int i = 0; i < 1000 && !zeltest::queue_exists(keys.reply); ++i) usleep(10000);
    Reply r{};
    ASSERT_TRUE(zeltest::receive_reply(keys.reply, &r, 10000));
    EXPECT_EQ(r.mtype, 1);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.length, 4);
    EXPECT_EQ(r.value, 1);
  }

  void expect_clean_exit(ChildProgram& p) {
    ASSERT_TRUE(zeltest::send_command(keys.request, "exit"));
    int status = p.wait_exit(10000);
    ASSERT_NE(status, -1) << p.err();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << p.err();
    EXPECT_NE(p.err().find("Application Exit"), std::string::npos);
  }

  // Waits until text appears on standard error at or after offset from.
  static bool error_after(ChildProgram& p, const std::string& text, size_t from) {
    for (int i = 0; i < 500; ++i) {
      if (p.err().find(text, from) != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }

  // A recording-folder file the playlist takes.
  std::string add_video(const std::string& device_path) {
    root.write_file(device_path, "not a real movie");
    return device_path;
  }

  IpcKeys keys{};
};

TEST_F(PlayerProcessTest, StartsWithoutAFileSaysReadyAndExitsRemovingItsQueues) {
  auto p = start();
  expect_ready();
  EXPECT_TRUE(p->wait_error("#No Contents "));
  EXPECT_NE(p->err().find("Playlist  Information"), std::string::npos);
  EXPECT_NE(p->out().find("ipc_send_response) player ready 1"), std::string::npos);
  expect_clean_exit(*p);
  EXPECT_FALSE(zeltest::queue_exists(keys.request));
  EXPECT_FALSE(zeltest::queue_exists(keys.reply));
  EXPECT_FALSE(zeltest::segment_exists(keys.status));
}

TEST_F(PlayerProcessTest, WithoutTheRemoveSettingTheQueuesOutliveThePlayer) {
  auto p = start({}, {});
  expect_ready();
  expect_clean_exit(*p);
  EXPECT_TRUE(zeltest::queue_exists(keys.request));
  EXPECT_TRUE(zeltest::queue_exists(keys.reply));
}

TEST_F(PlayerProcessTest, AMissingStartFileStillStartsAndBuildsThePlaylistFromTheFolders) {
  add_video("/mnt/SD0/EVENT/zel_b_20260101.MP4");
  add_video("/mnt/SD0/INFINITE/zel_a_20260101.mp4");
  add_video("/mnt/SD0/CAPTURE/zel_c_20260101.MP4");
  auto p = start({"/mnt/SD0/none.mp4"});
  expect_ready();
  EXPECT_TRUE(p->wait_error("#Toal Track Number = 2"));
  EXPECT_EQ(p->err().find("This is wrong file name"), std::string::npos);
  expect_clean_exit(*p);
}

// Every command reaches its handler and prints what it should; bad options
// are refused with their texts. One player serves the whole table.
TEST_F(PlayerProcessTest, EveryCommandOfTheTableAnswersWithValidAndInvalidOptions) {
  add_video("/mnt/SD0/USER/zel_1_a.MP4");
  add_video("/mnt/SD0/USER/zel_2_b.MP4");
  auto p = start();
  expect_ready();
  struct Case {
    const char* line;
    const char* expected;  // on standard error; null: only that no "Edit help" follows
  };
  const Case cases[] = {
      {"help", "#############  Video Player Command #############"},
      {"open", nullptr},
      {"close", nullptr},
      {"play -f/mnt/SD0/none.mp4", "This is wrong file name"},
      {"play -i9", "This is wrong file name"},
      {"prev", " Previous Track :  Time =0 "},
      {"next -t5 -i2", " Next Track : Time = 5, Idx : 2 "},
      {"stop", " Track Stop "},
      {"pause", "Track pause"},
      {"resume", "Track resume"},
      {"resumeX", "Track resume"},
      {"scan -s-2.5", "ZEL_CUI_AUDIO_REW_SCAN_SET -2.500000"},
      {"scan -s4", "ZEL_CUI_AUDIO_FF_SCAN_SET 4.000000"},
      {"seek -t1000", "This State don't execute your command"},
      {"vol -l50", "#Current Volume Level = 50"},
      {"vol -l120", "#Current Volume Level = 100"},
      {"vol -l200", "############ Set Volume Level 0 ~ 127 #############"},
      {"mode", "invalid cmd!!  "},
      {"mode -m3", "#Current Play Mode = 3 : RANDOM_TRACK  "},
      {"mode -m9", "#Current Play Mode = 3 : RANDOM_TRACK  "},
      {"mode -m0", "#Current Play Mode = 0 : NO_REPEAT  "},
      {"list", "There is wrong cmd option"},
      {"list -p/mnt/SD0/NOPE/", "This is wrong folder name"},
      {"list -a/mnt/SD0/NOPE.mp4", "This is wrong file name"},
      {"list -d/mnt/SD0/USER/zel_2_b.MP4", "#Toal Track Number = 1"},
      {"list -p/mnt/SD0/USER/", "#Toal Track Number = 2"},
      {"ab -m0", "Set AP Repeat"},
      {"ab", "Set AP Repeat"},
      {"info", "########## Video Decoding  Information ##############  "},
      {"content", "ZEL_CUI_GetContentInfo  Command Error"},
      {"content -f/mnt/SD0/none.mp4", nullptr},  // refused by the graph client's open
      {"content -i7", "This is wrong file name"},
      {"mute on", "#Current Mute Mode = 1 : On "},
      {"mute off", "#Current Mute Mode = 0 : Off  "},
      {"mute loud", "invalid cmd!!"},
      {"measure", nullptr},
      {"scr", nullptr},
      {"contcap -i3", nullptr},
      {"rot", nullptr},
      {"destres -x0 -y0 -w1920", "Destination Resolution - X : 0, Y : 0, W : 1920, H : 0"},
      {"destres -x1 -y2 -w3 -h4", "Destination Resolution - X : 1, Y : 2, W : 3, H : 4"},
      {"zoom -x1 -y2 -w3 -h4", nullptr},
      {"extout -p1", "hdmi mode setting ok!!!!!"},
      {"extout -p9", nullptr},
      {"sst -f/mnt/SD0/x.mp4", " Show Stream Info : /mnt/SD0/x.mp4"},
      {"stlst", " Show Stream List"},
      {"selst -s5", " Select Video Stream: 5"},
      {"chvst -s6", " Select Video Stream: 6"},
      {"chast -s7", " Select Audio Stream: 7"},
      {"chsst -s8", " Select Subtitle Stream: 8"},
      {"chpgsst -s9", " Select PGS Stream: 9"},
      {"chnvst -s1", "stream type:1 "},
      {"vdtime -d40", " VDTime : 40 "},
      {"pts1234", nullptr},
      {"decinfo", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    size_t before = p->err().size();
    ASSERT_TRUE(zeltest::send_command(keys.request, c.line));
    ASSERT_TRUE(p->wait_output(std::string("RECEIVED buffer = [") + c.line + "]"));
    // The text is this command's, not an earlier one's.
    if (c.expected != nullptr) {
      EXPECT_TRUE(error_after(*p, c.expected, before)) << p->err().substr(before);
    }
  }
  // Unknown lines and the row without a handler print the banner.
  for (const char* line : {"hapath", "bogus"}) {
    size_t before = p->err().size();
    ASSERT_TRUE(zeltest::send_command(keys.request, line));
    ASSERT_TRUE(p->wait_output(std::string("RECEIVED buffer = [") + line + "]"));
    EXPECT_TRUE(error_after(*p, "############# Edit help", before)) << line;
  }
  std::string err = p->err();
  size_t banners = 0;
  for (size_t at = err.find("Edit help"); at != std::string::npos; at = err.find("Edit help", at + 1)) ++banners;
  EXPECT_EQ(banners, 2u) << "a command of the table fell through to the end row";
  expect_clean_exit(*p);
}

// The link never stalls: a message of another type, an over-long body and a
// text that fills all 100 bytes are taken as the controller meant them.
TEST_F(PlayerProcessTest, OddControllerMessagesDoNotStallTheLink) {
  auto p = start();
  expect_ready();
  ASSERT_TRUE(zeltest::send_command(keys.request, "help", 5));
  ASSERT_TRUE(zeltest::send_command(keys.request, "vol -l42", 1, 200));
  ASSERT_TRUE(p->wait_error("#Current Volume Level = 42"));
  std::string full = "sst -f/" + std::string(93, 'a');
  ASSERT_EQ(full.size(), 100u);
  ASSERT_TRUE(zeltest::send_command(keys.request, full));
  EXPECT_TRUE(p->wait_error(" Show Stream Info : /" + std::string(93, 'a') + "\n"));
  EXPECT_EQ(p->err().find("Video Player Command"), std::string::npos) << "a type-5 message was parsed";
  expect_clean_exit(*p);
}

// Commands sent back to back are served one per turn, oldest first; the exit
// behind a play (and behind a stop) still ends the program cleanly.
TEST_F(PlayerProcessTest, ExitRightBehindAPlayAndAStopEndsCleanly) {
  std::string file = add_video("/mnt/SD0/USER/zel_1_a.MP4");
  auto p = start({file, "1"});
  expect_ready();
  ASSERT_TRUE(zeltest::send_command(keys.request, "play -f" + file));
  ASSERT_TRUE(zeltest::send_command(keys.request, "stop"));
  ASSERT_TRUE(zeltest::send_command(keys.request, "vol -l10"));
  expect_clean_exit(*p);
  std::string out = p->out();
  size_t play = out.find("RECEIVED buffer = [play"), stop = out.find("RECEIVED buffer = [stop]"),
         vol = out.find("RECEIVED buffer = [vol -l10]"), exit = out.find("RECEIVED buffer = [exit]");
  ASSERT_NE(exit, std::string::npos);
  EXPECT_LT(play, stop);
  EXPECT_LT(stop, vol);
  EXPECT_LT(vol, exit);
}

// A 16-bit stereo PCM WAVE file of a quiet tone, seconds long.
std::string tone_wav(int seconds) {
  const uint32_t rate = 16000, channels = 2, frames = rate * static_cast<uint32_t>(seconds);
  const uint32_t data = frames * channels * 2;
  std::string f;
  auto u32 = [&](uint32_t v) { f.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.append(reinterpret_cast<const char*>(&v), 2); };
  f += "RIFF";
  u32(36 + data);
  f += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(channels * 2);
  u16(16);
  f += "data";
  u32(data);
  for (uint32_t i = 0; i < frames; ++i) {
    int16_t v = static_cast<int16_t>((i % 40) < 20 ? 800 : -800);
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v));
  }
  return f;
}

// Exit in the middle of a play, and right behind the stop of one: the
// program ends cleanly, leaving no queue behind. An exit followed at once by
// a stop is the case where the UI thread would wait for a stop that the
// ended main loop never serves. Without a playback graph in the build the
// play is answered "not ready" and there is nothing to interrupt.
TEST_F(PlayerProcessTest, ExitInTheMiddleOfAPlayOrAStopEndsCleanly) {
  root.write_file("/mnt/SD0/USER/tone.wav", tone_wav(20));
  for (const std::vector<std::string>& tail :
       {std::vector<std::string>{"exit"}, std::vector<std::string>{"stop", "exit"},
        std::vector<std::string>{"exit", "stop"}}) {
    SCOPED_TRACE(tail.front() + (tail.size() > 1 ? " " + tail.back() : ""));
    zeltest::remove_ipc(keys);
    auto p = start();
    expect_ready();
    ASSERT_TRUE(zeltest::send_command(keys.request, "play -f/mnt/SD0/USER/tone.wav"));
    if (!p->wait_error("Play Information", 3000)) {
      expect_clean_exit(*p);
      GTEST_SKIP() << "this build has no playback graph";
    }
    for (const std::string& line : tail) ASSERT_TRUE(zeltest::send_command(keys.request, line));
    int status = p->wait_exit(15000);
    ASSERT_NE(status, -1) << p->err();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p->err();
    EXPECT_FALSE(zeltest::queue_exists(keys.request));
    EXPECT_FALSE(zeltest::queue_exists(keys.reply));
  }
}

}  // namespace
