// The command layer of the running recorder, driven only through the
// controller's System V queues: every command of the table (and invalid
// forms of them) reaches its handler, the controller's commands are
// answered with their codes, refusals included, and the program stays
// healthy until "exit".
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/record/qrx/qrx.h"
#include "platform/zel_error_codes.h"
#include "tests/recorder_app/recorder_process.h"
#include "tests/support/board_root.h"

namespace {

using rectest::Reply;

constexpr int32_t kCode(uint32_t c) { return static_cast<int32_t>(c); }

// Opening, running and closing the graph take a few hundred milliseconds,
// much longer on a loaded machine: only a recorder that hangs reaches this.
constexpr int kAnswerMs = 30000;

class RecorderCommandTest : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    keys = rectest::fresh_keys();
    rectest::remove_ipc(keys);
  }
  void TearDown() override { rectest::remove_ipc(keys); }
  rectest::Keys keys{};
};

struct Want {
  long mtype;
  int32_t code, value;
};

struct Case {
  std::string line;
  std::vector<Want> replies;
};

TEST_F(RecorderCommandTest, EveryCommandReachesItsHandlerAndTheControllerIsAnswered) {
  // A card that holds the store, as the bench tool prepares it: a recording
  // on a card whose store cannot be read is refused.
  ASSERT_EQ(QRX_Format(20, 50, 20, 10), 1);
  QRX_Deinit();
  rectest::RecorderProcess rec(root.dir(), keys);
  ASSERT_TRUE(rec.wait_started(kAnswerMs)) << rec.out() << rec.err();
  // The card supervision's mount check of the emulated card.
  ASSERT_TRUE(rec.wait_output("SD Mount Finish", kAnswerMs)) << rec.out() << rec.err();

  // The graph is opened, run and closed for real on the emulated card that
  // the card supervision reports ready; an event cut short by "off" leaves
  // no mark that would refuse the "rescan" after it.
  const Case cases[] = {
      {"info", {}},
      {"close", {{3, 3, kCode(ZEL_CMD_ERROR_SAME_STATE)}}},
      {"off", {{2, 2, kCode(ZEL_CMD_ERROR_INVALID_OPERATION)}}},
      {"vbitrate -i0 -n8", {{5, 5, kCode(ZEL_CMD_ERROR_INVALID_STATE)}}},
      {"motion on", {{8, 8, kCode(ZEL_CMD_ERROR_INVALID_OPERATION)}}},
      {"event", {}},  // refused: only a started event is answered
      {"fps -i0 -n31", {{10, 13, kCode(ZEL_CMD_ERROR_INVALID_PARAMETER)}}},
      {"open", {{4, 4, 1}}},
      {"open", {{4, 4, kCode(ZEL_CMD_ERROR_SAME_STATE)}}},
      {"vbitrate -i0 -n8", {{5, 5, 1}}},
      {"vbitrate -i0 -n8q", {{5, 5, kCode(ZEL_CMD_ERROR_INVALID_PARAMETER)}}},
      {"fps -i0 -n25", {{10, 13, 1}}},
      {"on", {{1, 1, 1}}},
      {"on", {{1, 1, kCode(ZEL_CMD_ERROR_SAME_STATE)}}},
      {"event", {{1, 10, 1}}},  // the card was reported ready
      {"motion on", {{8, 8, 1}}},
      {"motion -i7", {{8, 8, kCode(ZEL_CMD_ERROR_INVALID_PARAMETER)}}},
      {"off", {{2, 2, 1}}},
      {"close", {{3, 3, 1}}},
      {"event_stime -t5", {}},  // not the controller's "event"
      {"event_etime -t9", {}},
      {"rescan", {{6, 6, 1}}},
      {"audio -c1", {}},
      {"video -c1", {}},
      {"mux -n1", {}},
      {"view on -i0 -d1", {}},
      {"view on -i0 -d9", {}},
      {"rec", {}},
      {"autorec", {}},
      {"stop", {}},
      {"time", {}},
      {"name -fclip", {}},
      {"help", {}},
      {"user", {}},
      {"res -i0 -n2", {}},
      {"res -i0 -n0", {}},
      {"ifiv -i0 -n30", {}},
      {"abitrate -n1", {}},
      {"abitrate", {}},
      {"noa on", {}},
      {"mute on", {}},
      {"ain -n1", {}},
      {"edisplay -m1", {}},
      {"mdisplay -m1", {}},
      {"auto_time -t60", {}},
      {"format -n0", {}},
      {"format -n7", {}},
      {"set_md -i0 -t0:10 -t1:20", {}},
      {"set_md -i9", {}},
      {"cap -i0", {}},
      {"acap -i0 -n2", {}},
      {"getrect -i0", {}},
      {"getevet -i0", {}},
      {"vol -l70", {}},
      {"vol -l700", {}},
      {"cvol -l80", {}},
      {"gps on", {}},
      {"rtc -Y2026 -M12 -D19 -h7 -m0 -s0", {}},
      {"rtc -Y2026 -M13 -D19 -h7 -m0 -s0", {}},
      {"gsensor -t1.5", {}},
      {"gsensor -t", {}},
      {"ccn -n1", {}},
      {"ccn -n99999999999999", {}},
      {"sched", {}},
      {"start auto on", {}},
      {"getdata", {}},
      {"getdata", {}},
      {"rconfig -i2 -n4", {}},
      {"rconfig -i0 -n9", {}},
      {"not a command", {}},
      {std::string(100, '-'), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(rectest::send_command(keys.request, c.line));
    for (const Want& w : c.replies) {
      Reply r{};
      ASSERT_TRUE(rectest::receive_answer(keys.reply, &r, kAnswerMs)) << rec.out() << rec.err();
      EXPECT_EQ(r.mtype, w.mtype);
      EXPECT_EQ(r.code, w.code);
      EXPECT_EQ(r.length, 4);
      EXPECT_EQ(r.value, w.value);
    }
  }
  // Still healthy: it answers, and then stops in order.
  ASSERT_TRUE(rectest::send_command(keys.request, "mreconf"));
  Reply r{};
  ASSERT_TRUE(rectest::receive_answer(keys.reply, &r, kAnswerMs)) << rec.out() << rec.err();
  EXPECT_EQ(r.code, 7) << "no reply beyond the listed ones";
  ASSERT_TRUE(rectest::send_command(keys.request, "exit"));
  int status = rec.wait_exit(kAnswerMs);
  ASSERT_NE(status, -1) << rec.out() << rec.err();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << rec.err();
  EXPECT_FALSE(rectest::receive_answer(keys.reply, &r, 0)) << "a reply nobody asked for: code " << r.code;

  const std::string err = rec.err();
  for (const char* text : {"############# Zelmar Linux Camera  #############", "Edit help",
                           "############ Set Volume Level 0 ~ 100 #############", "Camera Index Error!!, index:9",
                           "ZEL_CMD_ERROR_RTC_TIME Invalid Time Value", "Auto Recording Time Changed 60sec"})
    EXPECT_NE(err.find(text), std::string::npos) << text;
}

}  // namespace
