// The mixer against real libasound and the board's control plugin; amixer,
// a separate program, reads back what the helpers set.
#include "platform/zel_mixer.h"

#include <alsa/asoundlib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board/sound.h"
#include "tests/support/board_root.h"
#include "tests/support/run_tool.h"

namespace {

// Runs amixer on the board's card; its standard output, or "" when it fails.
std::string amixer(std::vector<std::string> args) {
  EXPECT_EQ(board_sound_setup(), 0);
  args.insert(args.begin(), {"amixer", "-D", "default"});
  zeltest::ToolResult r = zeltest::run_tool(args);
  return r.status == 0 ? r.out : "";
}

// The values of an element as amixer prints them (": values=114,114").
std::string values(unsigned numid) {
  std::string text = amixer({"cget", "numid=" + std::to_string(numid)});
  size_t at = text.find(": values=");
  if (at == std::string::npos) return "?";
  size_t end = text.find('\n', at);
  return text.substr(at + 9, end - at - 9);
}

class MixerTest : public zeltest::BoardRootTest {};

TEST(MixerPercent, MapsIntoTheElementRange) {
  struct Case {
    int percent;
    long min, max, value;
  } cases[] = {
      {90, 0, 127, 114},
      {0, 0, 127, 0},
      {100, 0, 127, 127},
      {50, -60, 0, -30},
      {33, 0, 31, 10},
      // Outside 0..100 the percent is clamped: never the value -1.
      {-1, 0, 127, 0},
      {101, 0, 127, 127},
      {-20, -60, 0, -60},
      {250, 0, 31, 31},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZEL_Audio_Mixer_Percent_To_Value(c.percent, c.min, c.max), c.value)
        << c.percent << "% of " << c.min << ".." << c.max;
}

TEST_F(MixerTest, DefaultsReachTheCodec) {
  ZEL_Audio_Mixer_Set_Fade_Flag(1);
  EXPECT_EQ(ZEL_Audio_Mixer_Set_Default(), 0);
  EXPECT_EQ(ZEL_Audio_Mixer_Get_Volume(), 90);
  EXPECT_EQ(ZEL_Audio_Mixer_Get_Capture_Volume(), 90);
  EXPECT_EQ(ZEL_Audio_Mixer_Get_Fade_Flag(), 0);
  EXPECT_EQ(values(5), "114,114");
  EXPECT_EQ(values(7), "114,114");
  EXPECT_EQ(values(21), "27,27");  // 90 % of 0..31
}

TEST_F(MixerTest, VolumesReachTheirElements) {
  EXPECT_EQ(ZEL_Audio_Mixer_Set_Playback_Volume(50), 0);
  EXPECT_EQ(values(16), "-30,-30");
  EXPECT_EQ(ZEL_Audio_Mixer_Get_Volume(), 50);
  ZEL_Audio_Mixer_Set_Volume(0);
  EXPECT_EQ(values(5), "0,0");
  EXPECT_EQ(values(7), "0,0");
  // Out of range: clamped, and the clamped percent is the one recorded.
  EXPECT_EQ(ZEL_Audio_Mixer_Set_Capture_Volume(130), 0);
  EXPECT_EQ(values(21), "31,31");
  EXPECT_EQ(ZEL_Audio_Mixer_Get_Capture_Volume(), 100);
  ZEL_Audio_Mixer_Set_Volume(-4);
  EXPECT_EQ(values(5), "0,0");
  EXPECT_EQ(ZEL_Audio_Mixer_Get_Volume(), 0);
  // A value set by another program is what the next open of ours sees.
  ASSERT_NE(amixer({"--", "cset", "numid=16", "-12,-6"}), "");
  snd_ctl_t* ctl;
  ASSERT_EQ(snd_ctl_open(&ctl, "default", 0), 0);
  snd_ctl_elem_value_t* v;
  snd_ctl_elem_value_alloca(&v);
  snd_ctl_elem_value_set_numid(v, 16);
  ASSERT_EQ(snd_ctl_elem_read(ctl, v), 0);
  EXPECT_EQ(snd_ctl_elem_value_get_integer(v, 0), -12);
  EXPECT_EQ(snd_ctl_elem_value_get_integer(v, 1), -6);
  snd_ctl_close(ctl);
}

TEST_F(MixerTest, SwitchesAndInputSelection) {
  EXPECT_EQ(values(13), "1");
  EXPECT_EQ(ZEL_Audio_Input_Select(), 0);
  EXPECT_EQ(values(13), "0");  // "Mic"
  EXPECT_EQ(values(4), "on");
  EXPECT_EQ(ZEL_Audio_Mixer_Set_Mic_Pair(0), 0);
  EXPECT_EQ(values(4), "off");
  EXPECT_EQ(values(50), "off");
  EXPECT_EQ(ZEL_Audio_Mixer_Set_Mic_Pair(1), 0);
  EXPECT_EQ(values(50), "on");

  EXPECT_EQ(ZEL_Audio_Mixer_Set_Mute_Switch(1), 0);
  EXPECT_NE(amixer({"cget", "iface=MIXER,name=Mute"}).find(": values=on"), std::string::npos);
  EXPECT_EQ(ZEL_Audio_Mixer_Set_Mute_Switch(0), 0);
  EXPECT_NE(amixer({"cget", "iface=MIXER,name=Mute"}).find(": values=off"), std::string::npos);
}

TEST_F(MixerTest, FadeRampRunsOnlyTowardsTheOtherState) {
  ASSERT_NE(amixer({"cset", "numid=11", "200"}), "");
  ZEL_Audio_Mixer_Set_Fade_Flag(1);
  EXPECT_EQ(ZEL_Audio_Mixer_Mute_Ramp(16), 0);  // already faded out: nothing
  EXPECT_EQ(values(11), "200");
  ZEL_Audio_Mixer_Set_Fade_Flag(0);
  EXPECT_EQ(ZEL_Audio_Mixer_Mute_Ramp(0), 0);  // not faded: nothing to fade back
  EXPECT_EQ(values(11), "200");

  EXPECT_EQ(ZEL_Audio_Mixer_Mute_Ramp(16), 0);
  EXPECT_EQ(values(11), "40");                    // 16 % of 0..255
  EXPECT_EQ(ZEL_Audio_Mixer_Get_Fade_Flag(), 0);  // the ramp leaves the flag to its caller
  ZEL_Audio_Mixer_Set_Fade_Flag(1);
  EXPECT_EQ(ZEL_Audio_Mixer_Mute_Ramp(0), 0);
  EXPECT_EQ(values(11), "0");

  ZEL_Audio_Mixer_Set_Volume(10);
  EXPECT_EQ(ZEL_Audio_Mixer_Volume_Ramp(15), 0);
  EXPECT_EQ(values(1), "15");
}

TEST_F(MixerTest, ErrorsComeBackAsAlsaErrors) {
  EXPECT_LT(ZEL_Audio_Mixer_Set_Control(50, 99), 0);  // no such element
  testing::internal::CaptureStderr();
  EXPECT_LT(ZEL_Audio_Input_Set(99, 1), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ZEL_Audio_Input_Set] ["), std::string::npos);
  EXPECT_NE(err.find("Cannot find the given element from control default\n"), std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_LT(ZEL_Audio_Input_Set(13, 5), 0);  // no item 5: the codec refuses
  EXPECT_NE(testing::internal::GetCapturedStderr().find("snd_ctl_elem_write error"), std::string::npos);
  // Setting an integer percent on a switch writes 0 to it.
  ASSERT_EQ(ZEL_Audio_Input_Set(4, 1), 0);
  EXPECT_EQ(ZEL_Audio_Mixer_Set_Control(80, 4), 0);
  EXPECT_EQ(values(4), "off");
}

TEST(MixerWithoutCard, OpenFailuresAreReported) {
  zeltest::ScopedBoardRoot root;
  setenv("ZEL_ALSA_PLUGIN_DIR", "/nonexistent", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ZEL_Audio_Input_Set(13, 0), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Control default open error: "), std::string::npos);
  EXPECT_LT(ZEL_Audio_Mixer_Set_Capture_Volume(40), 0);
  EXPECT_EQ(ZEL_Audio_Mixer_Get_Capture_Volume(), 40);  // recorded whatever the result
  EXPECT_LT(ZEL_Audio_Mixer_Set_Mute_Switch(1), 0);
  unsetenv("ZEL_ALSA_PLUGIN_DIR");
}

// When a root's configuration cannot be written, libasound still holds the
// previous one (or the machine's own): the helpers must not open any card.
TEST(MixerWithoutCard, AFailedSetupOpensNoOtherCard) {
  zeltest::ScopedBoardRoot first;
  ASSERT_EQ(ZEL_Audio_Mixer_Set_Capture_Volume(40), 0);
  {
    zeltest::ScopedBoardRoot second;
    second.write_file("/.board/alsa", "");  // a file where the folder belongs
    EXPECT_LT(ZEL_Audio_Mixer_Set_Capture_Volume(90), 0);
    EXPECT_LT(ZEL_Audio_Mixer_Set_Mute_Switch(1), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZEL_Audio_Input_Set(13, 0), 1);
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(values(21), "12,12");  // 40 % of 0..31, untouched
  EXPECT_EQ(values(51), "off");
  EXPECT_EQ(values(13), "1");
}

// A root folder made again under the name of a removed one gets its
// configuration written again.
TEST(MixerWithoutCard, ARecreatedRootIsConfiguredAgain) {
  std::string dir;
  {
    zeltest::ScopedBoardRoot first;
    dir = first.dir();
    ASSERT_EQ(ZEL_Audio_Mixer_Set_Capture_Volume(40), 0);
  }
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string previous = board_root();
  board_set_root(dir);
  EXPECT_EQ(ZEL_Audio_Mixer_Set_Capture_Volume(100), 0);
  EXPECT_EQ(values(21), "31,31");
  board_set_root(previous);
  std::filesystem::remove_all(dir);
}

}  // namespace
