/*
 * Checks how an LED index, mode and colour turn into writes to sysfs attributes, and how the
 * emulated driver reacts to them. The emulator records each write by attribute, so a test can
 * compare the whole set of writes and notice extra ones too. Error texts go to stdout, which the
 * tests capture. The last test lets two writers and a reader work on one LED at the same time.
 */
#include "platform/zel_led.h"

#include <string.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/emu/sysfs.h"
#include "tests/support/board_root.h"

namespace {

using Writes = std::map<std::string, std::vector<std::string>>;

std::string attr(int led, const char* name) {
  return "/sys/class/leds/zel-status-led" + std::to_string(led) + "/" + name;
}

// Every write to every LED attribute, by attribute.
Writes all_writes() {
  Writes w;
  auto fs = board::emu::sysfs();
  for (int led = 0; led < 4; ++led)
    for (const char* a : {"brightness", "trigger", "delay_on", "delay_off"}) {
      // Attributes without writes are left out of the map, so an empty map means that nothing was
      // written at all.
      auto v = fs->writes(attr(led, a));
      if (!v.empty()) w[attr(led, a)] = v;
    }
  return w;
}

using Leds = zeltest::BoardRootTest;

TEST_F(Leds, ModesReachTheRightAttributes) {
  const std::vector<std::string> timer = {"timer"}, second = {"1000"};
  struct Case {
    // Each index covers two LEDs, index 0 having LEDs 0 and 1 and index 1 having 2 and 3. Colour 1
    // picks the first of the pair, 2 the second, and 3 both, as does 0. Index 1 with colour 2 is
    // therefore LED 3.
    int index, mode, colour, result;
    Writes writes;
  } cases[] = {
      {0,
       2,
       3,
       1,
       {{attr(0, "trigger"), timer},
        {attr(0, "delay_on"), second},
        {attr(0, "delay_off"), second},
        {attr(1, "trigger"), timer},
        {attr(1, "delay_on"), second},
        {attr(1, "delay_off"), second}}},
      {1, 1, 2, 1, {{attr(3, "brightness"), {"1"}}}},
      {1, 0, 1, 1, {{attr(2, "brightness"), {"0"}}}},
      {0, 3, 0, 1, {{attr(0, "trigger"), {"heartbeat"}}, {attr(1, "trigger"), {"heartbeat"}}}},
      {0, 7, 1, 0, {}},  // no such mode: nothing written
      {2, 1, 1, 0, {}},
      {0, 1, 4, 0, {}},
  };
  for (const Case& c : cases) {
    zeltest::ScopedBoardRoot fresh;  // each case starts from a fresh board
    testing::internal::CaptureStdout();
    EXPECT_EQ(zel_led_set(c.index, c.mode, c.colour), c.result) << c.index << c.mode << c.colour;
    std::string out = testing::internal::GetCapturedStdout();
    // This compares the order of writes within one attribute but not the order between attributes.
    EXPECT_EQ(all_writes(), c.writes) << c.index << c.mode << c.colour;
    if (c.index == 2) {
      EXPECT_NE(out.find("] no led index (2)\n"), std::string::npos) << out;
    }
    if (c.colour == 4) {
      EXPECT_NE(out.find("] no color (4)\n"), std::string::npos) << out;
    }
  }
}

TEST_F(Leds, TheDriverFollowsTheTriggers) {
  auto fs = board::emu::sysfs();
  ASSERT_EQ(zel_led_set_mode(&zel_status_led[2], ZEL_LED_TIMER), 1);
  EXPECT_EQ(fs->value(attr(2, "trigger")), "none [timer] heartbeat\n");
  EXPECT_EQ(fs->value(attr(2, "delay_on")), "1000");
  // Switching off writes only 0 to brightness, as the third case above shows. Going back to the
  // none trigger and dropping the delay attributes is the driver's reaction to that write.
  ASSERT_EQ(zel_led_set_mode(&zel_status_led[2], ZEL_LED_OFF), 1);
  EXPECT_EQ(fs->value(attr(2, "trigger")), "[none] timer heartbeat\n");
  EXPECT_FALSE(fs->exists(attr(2, "delay_on")));
}

TEST_F(Leds, AMissingAttributeFailsWithBothLines) {
  auto fs = board::emu::sysfs();
  // The trigger is the first attribute the timer mode writes, so removing it makes the call fail
  // at its first step.
  fs->remove(attr(1, "trigger"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(zel_led_set_timer(&zel_status_led[1]), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // Two lines are expected, one from the function that writes the attribute and one from its
  // caller.
  EXPECT_NE(out.find("[led_error(zel_led_write_data:"), std::string::npos) << out;
  EXPECT_NE(out.find("can't open led driver(/sys/class/leds/zel-status-led1/trigger)\n"), std::string::npos);
  EXPECT_NE(out.find("[led_error(zel_led_set_timer:"), std::string::npos);
  EXPECT_NE(out.find("led timer  error (/sys/class/leds/zel-status-led1/trigger)\n"), std::string::npos);
  EXPECT_TRUE(all_writes().empty());  // the delays were not tried
}

// The UI thread blinks an LED while the ETC thread switches it and the
// driver's trigger list is read.
TEST_F(Leds, WritersOnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        if (t == 2) {
          FILE* f = board_fopen("/sys/class/leds/zel-status-led0/trigger", "r");
          char line[64];
          if (f && fgets(line, sizeof line, f)) {
            // The bracket marks the active trigger. A list caught half-way through a change could
            // lack it.
            EXPECT_NE(strchr(line, '['), nullptr);
          }
          if (f) fclose(f);
        } else {
          zel_led_set(0, t == 0 ? ZEL_LED_TIMER : ZEL_LED_HEARTBEAT, 1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string trigger = board::emu::sysfs()->value(attr(0, "trigger"));
  // Which writer comes last is up to the scheduler, so both results are valid. The none trigger is
  // not, as neither writer selects it.
  EXPECT_TRUE(trigger == "none [timer] heartbeat\n" || trigger == "none timer [heartbeat]\n") << trigger;
}

}  // namespace
