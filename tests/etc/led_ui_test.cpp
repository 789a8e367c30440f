// The status LEDs' patterns, the key device and the audio-prompt thread on
// the emulated board.
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <linux/input.h>

#include "board/board.h"
#include "board/emu/input.h"
#include "board/emu/sysfs.h"
#include "board/test_clock.h"
#include "platform/zel_led.h"
#include "platform/zel_message.h"
#include "platform/zel_timer.h"
#include "recorder/app/zel_led_ui.h"
#include "recorder/app/zel_message_sender.h"
#include "recorder/app/zel_recorder_seams.h"
#include "tests/support/board_root.h"

namespace {

class LedTest : public zeltest::BoardRootTest {
 protected:
  std::vector<std::string> writes(const char* path) { return board::emu::sysfs()->writes(path); }
  std::string value(const char* path) { return board::emu::sysfs()->value(path); }
  const ZEL_LED_Path& first = zel_status_led[0];
  const ZEL_LED_Path& second = zel_status_led[1];
};

TEST_F(LedTest, OpenRunAndEventPatternsOfTheFirstLed) {
  ZEL_Camera_LED_Open();
  EXPECT_EQ(writes(first.brightness), (std::vector<std::string>{"0", "1"}));

  // Running: the kernel blinks it, one second on, one off.
  ZEL_Camera_LED_Run();
  EXPECT_EQ(value(first.trigger), "none [timer] heartbeat\n");
  EXPECT_EQ(value(first.delay_on), "1000");
  EXPECT_EQ(value(first.delay_off), "1000");

  ZEL_Camera_LED_Event(1);
  EXPECT_EQ(writes(first.brightness).back(), "0");
  EXPECT_EQ(value(first.trigger), "none [timer] heartbeat\n");
  ZEL_Camera_LED_Event(0);
  EXPECT_EQ(value(first.trigger), "none [timer] heartbeat\n");

  // A skipped open leaves the LED as it is, once.
  size_t before = writes(first.brightness).size();
  ZEL_Camera_LED_Skip_Next_Open();
  ZEL_Camera_LED_Open();
  EXPECT_EQ(writes(first.brightness).size(), before);
  ZEL_Camera_LED_Open();
  EXPECT_EQ(writes(first.brightness).size(), before + 2);
}

// On the test clock: every turn of the blink thread falls at its exact time.
TEST_F(LedTest, SecondLedBlinksFastDuringAnEventAndStaysWhileSteady) {
  namespace tc = board::test_clock;
  tc::Scope clock;
  // Periods in microseconds: steady turns 1 ms, event blink 2 ms, normal blink 1 s.
  ZEL_Camera_LED_Set_Periods(1000, 2000, 1000000);
  testing::internal::CaptureStdout();
  ZEL_Camera_LED_Open();
  ASSERT_EQ(ZEL_Camera_LED_Thread_Create(), 0);
  ASSERT_TRUE(tc::wait_pending(1));
  // Steady, the thread turns every millisecond and leaves the LED alone:
  // two hundred turns, each waited for.
  const int64_t start = tc::now_us();
  for (int turn = 1; turn <= 200; ++turn) {
    ASSERT_EQ(tc::next_deadline_us(), start + turn * 1000);
    ASSERT_TRUE(tc::run_until(start + turn * 1000));
  }
  EXPECT_TRUE(writes(second.brightness).empty());

  // The event is taken at the next steady turn; from then the LED turns
  // every 2 ms, not a microsecond before.
  ZEL_Camera_LED_Event(1);
  const int64_t first_turn = tc::next_deadline_us();
  EXPECT_EQ(first_turn, start + 201 * 1000);
  for (size_t k = 0; k < 6; ++k) {
    ASSERT_TRUE(tc::run_until(first_turn + static_cast<int64_t>(k) * 2000 - 1));
    EXPECT_EQ(writes(second.brightness).size(), k) << k;
    ASSERT_TRUE(tc::run_until(first_turn + static_cast<int64_t>(k) * 2000));
    EXPECT_EQ(writes(second.brightness).size(), k + 1) << k;
  }
  auto w = writes(second.brightness);
  for (size_t i = 1; i < w.size(); ++i) EXPECT_NE(w[i], w[i - 1]) << i;  // toggles

  // Out of the event the normal blink turns once a second.
  ZEL_Camera_LED_Event(0);
  const int64_t slow = tc::next_deadline_us();
  ASSERT_TRUE(tc::run_until(slow));
  ASSERT_EQ(writes(second.brightness).size(), 7u);
  EXPECT_EQ(tc::next_deadline_us(), slow + 1000000);
  ASSERT_TRUE(tc::run_until(slow + 999999));
  EXPECT_EQ(writes(second.brightness).size(), 7u);
  ASSERT_TRUE(tc::run_until(slow + 1000000));
  EXPECT_EQ(writes(second.brightness).size(), 8u);

  ZEL_Camera_LED_Open();  // steady again
  ZEL_Camera_LED_Thread_Stop();
  testing::internal::GetCapturedStdout();
}

TEST_F(LedTest, BlinkThreadEndsAtItsStopEvenRightAfterItsStartAndRunsOnceAtATime) {
  namespace tc = board::test_clock;
  tc::Scope clock;
  ZEL_Camera_LED_Set_Periods(1000, 1000, 1000);
  // A stop that comes before the new thread has run must still end it.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(ZEL_Camera_LED_Thread_Create(), 0);
    ZEL_Camera_LED_Thread_Stop();
  }
  testing::internal::CaptureStdout();
  ZEL_Camera_LED_Event(1);  // a blinking pattern: a live thread would write at every turn
  // No thread is left to wait for its turn (one left running would be there
  // within this time) and two hundred turns' time passes with no write.
  EXPECT_FALSE(tc::wait_pending(1, 200));
  tc::advance_us(200000);
  EXPECT_TRUE(writes(second.brightness).empty());

  // A second create while it runs starts no second thread: one turn, one write.
  ASSERT_EQ(ZEL_Camera_LED_Thread_Create(), 0);
  ASSERT_EQ(ZEL_Camera_LED_Thread_Create(), 0);
  ASSERT_TRUE(tc::wait_pending(1));
  ZEL_Camera_LED_Event(1);
  for (size_t turn = 1; turn <= 5; ++turn) {
    ASSERT_TRUE(tc::run_until(tc::now_us() + 1000));
    EXPECT_EQ(writes(second.brightness).size(), turn);
  }
  EXPECT_EQ(tc::pending(), 1) << "one blink thread";
  ZEL_Camera_LED_Thread_Stop();
  const size_t after_stop = writes(second.brightness).size();
  EXPECT_FALSE(tc::wait_pending(1, 200));
  tc::advance_us(200000);
  EXPECT_EQ(writes(second.brightness).size(), after_stop);
  testing::internal::GetCapturedStdout();
}

class PromptTest : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    ZEL_Message_Queue_Create_All();
    ZEL_Message_Queue_Init();
    ZEL_Message_Set_Sender_Id(ZEL_SENDER_ID_RECORDER);
  }
  void TearDown() override {
    for (auto* q : {ZEL_Message_Queue_Get_Camera(), ZEL_Message_Queue_Get_UI(), ZEL_Message_Queue_Get_Audio()})
      ZEL_Message_Queue_Drain(q);
    ZEL_Message_Queue_Deinit();
    ZEL_Message_Queue_Destroy_All();
  }
};

TEST_F(PromptTest, AudioPromptThreadTakesPromptsAndEndsOnItsStop) {
  pthread_t thread;
  ASSERT_EQ(ZEL_Camera_Audio_UI_Creat(&thread, nullptr), 0);
  ZEL_Audio_Play_Prompt_Request(3);
  ZEL_Audio_Play_Prompt_Request(8);
  ZEL_Audio_Stop_Request();
  ZEL_Audio_Play_Prompt_Request(9);  // after the stop: freed unplayed
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_EQ(ZEL_Message_Queue_Audio_Count(), 0);
  EXPECT_EQ(ZEL_Audio_UI_Get_Playing(), 0);
}

TEST_F(PromptTest, PromptFolderChecks) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZEL_Audio_UI_Check_Directory(), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("stat failed"), std::string::npos);
  root.write_file("/nand1/aui_wav/3.wav", "RIFF");
  EXPECT_EQ(ZEL_Audio_UI_Check_Directory(), 1);
  EXPECT_EQ(ZEL_Audio_UI_Check_File("/nand1/aui_wav/3.wav"), 1);
  EXPECT_EQ(ZEL_Audio_UI_Check_File("/nand1/aui_wav/"), 0);
}

// On the test clock: the timer thread that ends the long-press time checks
// every 20 ms of the clock from the fixture's start, so a press's kind is
// settled at exact times.
class KeyTest : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    board::test_clock::start();
    ASSERT_EQ(zel_timer_create(), 1);
    ASSERT_EQ(zel_timer_thread_create(nullptr), 0);
    ASSERT_TRUE(board::test_clock::wait_pending(1)) << "the timer thread at its next check";
    keys = board::emu::device<board::emu::KeyInput>(board::emu::kKeyDevice);
    ASSERT_TRUE(keys);
  }
  void TearDown() override {
    board::test_clock::stop();
    ZEL_Camera_Key_Close();
    zel_timer_thread_stop();
  }
  // Reads what the device holds (the key events are in the reader's socket
  // once the hook returns); the kind of the press they finish (1 short,
  // 2 long), 0 when none. A read with nothing queued would wait out its
  // poll on the clock, so only queued input is read; a device that went
  // away reads its end again and again, hence the bound.
  int read_queued(int* code) {
    for (int i = 0; i < 20 && queued(); ++i)
      if (int kind = ZEL_Camera_Key_Read(code)) return kind;
    return 0;
  }
  bool queued() {
    struct pollfd p = {fd, POLLIN, 0};
    return fd > 0 && board_poll(&p, 1, 0) == 1;
  }
  std::shared_ptr<board::emu::KeyInput> keys;
  int fd = -1;
};

TEST_F(KeyTest, ShortAndLongPressesOfTheKeyDevice) {
  namespace tc = board::test_clock;
  ZEL_Camera_Key_Set_Long_Press_Ms(100);
  fd = ZEL_Camera_Key_Open();
  ASSERT_GT(fd, 0);
  EXPECT_EQ(ZEL_Camera_Key_Open(), 0);  // already open

  int code = -1;
  keys->press(KEY_POWER);
  keys->release(KEY_POWER);
  EXPECT_EQ(read_queued(&code), 1);
  EXPECT_EQ(code, KEY_POWER);

  // Held a microsecond short of the long-press time: short. Held through
  // it: long, from the timer's check at its end.
  const int64_t t0 = tc::now_us();
  struct Case {
    int64_t held_us;
    int kind;
  } cases[] = {{99999, 1}, {100000, 2}, {160000, 2}};
  int64_t at = t0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held_us);
    at = t0 + (at - t0 + 19999) / 20000 * 20000;  // pressed at a timer check
    ASSERT_TRUE(tc::run_until(at));
    keys->press(KEY_F1);
    EXPECT_EQ(read_queued(&code), 0) << "the press starts the long-press time";
    ASSERT_TRUE(tc::run_until(at + c.held_us));
    keys->release(KEY_F1);
    code = -1;
    EXPECT_EQ(read_queued(&code), c.kind);
    EXPECT_EQ(code, KEY_F1);
    at += c.held_us;
  }

  // Nothing pressed: a read waits out its 1 ms poll of the clock and reads nothing.
  std::atomic<int> kind{-1};
  const int64_t start = tc::now_us();
  std::thread reader([&] { kind = ZEL_Camera_Key_Read(&code); });
  ASSERT_TRUE(tc::wait_pending(2)) << "the timer thread and the read";
  EXPECT_EQ(tc::next_deadline_us(), start + 1000);
  tc::advance_us(1000);
  reader.join();
  EXPECT_EQ(kind.load(), 0);
}

TEST_F(KeyTest, OnlyTheReleaseOfTheKeyThatIsDownFinishesAPress) {
  fd = ZEL_Camera_Key_Open();
  ASSERT_GT(fd, 0);
  int code = -1;
  // A key held before the device was opened: its release is no press.
  keys->release(KEY_OK);
  EXPECT_EQ(read_queued(&code), 0);

  // Auto-repeats while held change nothing; another key's release neither.
  keys->press(KEY_UP);
  keys->key(KEY_UP, 2);
  keys->key(KEY_UP, 2);
  keys->release(KEY_DOWN);
  EXPECT_EQ(read_queued(&code), 0);
  EXPECT_FALSE(queued()) << "all of it was read";
  keys->release(KEY_UP);
  EXPECT_EQ(read_queued(&code), 1);
  EXPECT_EQ(code, KEY_UP);

  // A press and its release in one read.
  keys->press(KEY_CAMERA);
  keys->release(KEY_CAMERA);
  EXPECT_EQ(ZEL_Camera_Key_Read(&code), 1);
  EXPECT_EQ(code, KEY_CAMERA);
}

TEST_F(KeyTest, WithoutTheKeypadNothingIsReadAndNothingFails) {
  keys->set_present(false);
  EXPECT_EQ(ZEL_Camera_Key_Open(), -1);
  EXPECT_EQ(ZEL_Camera_Key_Open(), 0) << "the record stays allocated";
  int code = -1;
  keys->press(KEY_POWER);
  EXPECT_EQ(ZEL_Camera_Key_Read(&code), 0);
  ZEL_Camera_Key_Close();

  // A keypad that goes away under an open reader reads the end: no press.
  keys->set_present(true);
  fd = ZEL_Camera_Key_Open();
  ASSERT_GT(fd, 0);
  keys->press(KEY_POWER);
  keys->set_present(false);
  EXPECT_EQ(read_queued(&code), 0);
  EXPECT_EQ(code, -1);
}

}  // namespace
