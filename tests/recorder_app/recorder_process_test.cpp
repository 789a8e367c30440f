// The recorder as a program: started on a board root of its own with keys of
// its own, steered over real System V queues, stopped by "exit" and by
// signals.
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>

#include <fstream>

#include <gtest/gtest.h>

#include "board/board.h"
#include "media/record/qrx/qrx.h"
#include "tests/recorder_app/recorder_process.h"
#include "tests/support/board_root.h"

namespace {

using rectest::Keys;
using rectest::RecorderProcess;
using rectest::Reply;

class RecorderProcessTest : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    keys = rectest::fresh_keys();
    rectest::remove_ipc(keys);  // what a crashed run with the same process id may have left
  }
  void TearDown() override { rectest::remove_ipc(keys); }

  std::vector<std::string> remove_at_exit() { return {"ZEL_IPC_REMOVE_AT_EXIT=1"}; }

  static bool exited_zero(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  bool ipc_gone() const {
    return msgget(keys.request, 0) < 0 && msgget(keys.reply, 0) < 0 && shmget(keys.status, 0, 0) < 0;
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  Keys keys{};
};

void put_le32(uint8_t* block, size_t offset, int32_t value) { memcpy(block + offset, &value, 4); }

TEST_F(RecorderProcessTest, StartsInOrderWithTheBlockDefaultsAndStopsOnExit) {
  // What an earlier controller left in the block does not survive the start.
  int shm = shmget(keys.status, 288, IPC_CREAT | 0600);
  ASSERT_GE(shm, 0);
  auto* left = static_cast<uint8_t*>(shmat(shm, nullptr, 0));
  memset(left, 0xAB, 288);

  RecorderProcess rec(root.dir(), keys, remove_at_exit());
  ASSERT_TRUE(rec.wait_started()) << rec.out() << rec.err();

  uint8_t want[288] = {};
  put_le32(want, 0, 86);
  put_le32(want, 8, 2);
  put_le32(want, 12, 3);
  put_le32(want, 20, 8);
  put_le32(want, 164, 1);
  put_le32(want, 176, 1);
  put_le32(want, 268, 1);
  for (size_t i = 0; i < 288; ++i) EXPECT_EQ(left[i], want[i]) << "offset " << i;
  shmdt(left);

  std::string markers = root.read_file("/.board/ttyprintk.log");
  size_t at = 0;
  for (const char* marker : {"@@@@ [CAMERA APP START]\n", "@@@@ [CAMERA APP PLAYER_INIT FINISH]\n",
                             "@@@@ [CAMERA APP THREAD_INIT FINISH]\n", "@@@@ [CAMERA APP HOTPLUG_CHECK FINISH]\n"}) {
    at = markers.find(marker, at);
    ASSERT_NE(at, std::string::npos) << marker << " in order in " << markers;
  }
  // The queues the recorder made are not open to everybody.
  struct msqid_ds ds {};
  ASSERT_EQ(msgctl(msgget(keys.request, 0), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.msg_perm.mode & 0777, 0660u);

  ASSERT_TRUE(rectest::send_command(keys.request, "exit"));
  EXPECT_TRUE(exited_zero(rec.wait_exit())) << rec.out() << rec.err();
  EXPECT_NE(rec.out().find("RECEIVED buffer = [exit]"), std::string::npos);
  EXPECT_EQ(rec.out().find("=== UNIT TEST MODE ==="), std::string::npos);
  EXPECT_NE(root.read_file("/.board/commands.log").find("sync"), std::string::npos);
  EXPECT_TRUE(ipc_gone());
}

TEST_F(RecorderProcessTest, SigtermAndSigintEndThroughTheOrderlyShutDown) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    RecorderProcess rec(root.dir(), keys, remove_at_exit(), {"UNIT_TEST_run"});
    ASSERT_TRUE(rec.wait_started()) << rec.out() << rec.err();
    rec.ask_to_stop(sig);
    EXPECT_TRUE(exited_zero(rec.wait_exit())) << rec.out() << rec.err();
    std::string out = rec.out();
    EXPECT_NE(out.find("=== UNIT TEST MODE ==="), std::string::npos);
    EXPECT_NE(out.find("IPC SignalHandle [" + std::to_string(sig) + "]\n" + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                       " received !!!\n"),
              std::string::npos);
    EXPECT_EQ(rec.err().find("join error"), std::string::npos) << rec.err();
    EXPECT_TRUE(ipc_gone());
  }
}

// Commands that wait for the camera thread, read after the stop was asked
// (they were still on the queue): the camera thread serves nothing after the
// quit, so they must not hold the program up for ever.
TEST_F(RecorderProcessTest, StateChangesQueuedBehindTheStopDoNotHoldTheProgramUp) {
  for (const char* stop : {"exit", "SIGTERM"}) {
    SCOPED_TRACE(stop);
    RecorderProcess rec(root.dir(), keys, remove_at_exit());
    ASSERT_TRUE(rec.wait_started()) << rec.out() << rec.err();
    if (std::string(stop) == "exit") {
      ASSERT_TRUE(rectest::send_command(keys.request, "exit"));
    } else {
      rec.ask_to_stop(SIGTERM);
      ASSERT_TRUE(rec.wait_output("SIGTERM received !!!"));
    }
    for (const char* line : {"on", "open", "off", "close"}) ASSERT_TRUE(rectest::send_command(keys.request, line));
    EXPECT_TRUE(exited_zero(rec.wait_exit(30000))) << rec.out() << rec.err();
  }
}

TEST_F(RecorderProcessTest, WithoutTheRemoveSettingTheQueuesAndBlockOutliveTheRecorder) {
  RecorderProcess rec(root.dir(), keys);
  ASSERT_TRUE(rec.wait_started());
  rec.ask_to_stop(SIGTERM);
  EXPECT_TRUE(exited_zero(rec.wait_exit()));
  EXPECT_GE(msgget(keys.request, 0), 0);
  int shm = shmget(keys.status, 0, 0);
  ASSERT_GE(shm, 0);
  auto* block = static_cast<int32_t*>(shmat(shm, nullptr, SHM_RDONLY));
  EXPECT_EQ(block[280 / 4], SIGTERM) << "the caught signal is recorded";
  shmdt(block);
}

TEST_F(RecorderProcessTest, WithoutAStatusBlockItStillRunsAndStopsPolitely) {
  // Another program holds the key with a segment of another size.
  ASSERT_GE(shmget(keys.status, 16, IPC_CREAT | 0600), 0);
  RecorderProcess rec(root.dir(), keys, remove_at_exit());
  ASSERT_TRUE(rec.wait_started()) << rec.out() << rec.err();
  ASSERT_TRUE(rectest::send_command(keys.request, "rescan"));
  Reply r{};
  EXPECT_TRUE(rectest::receive_reply(keys.reply, &r));
  rec.ask_to_stop(SIGTERM);
  EXPECT_TRUE(exited_zero(rec.wait_exit())) << rec.out() << rec.err();
  EXPECT_NE(rec.out().find("SIGTERM received !!!"), std::string::npos);
  EXPECT_LT(msgget(keys.request, 0), 0);
}

TEST_F(RecorderProcessTest, RescanAndMreconfAnswerWithTheirCodesAndOddRequestsDoNotStall) {
  RecorderProcess rec(root.dir(), keys, remove_at_exit());
  ASSERT_TRUE(rec.wait_started());
  // A message of another type sits on the queue for ever; it is never taken
  // for a command and does not hold the ones behind it.
  ASSERT_TRUE(rectest::send_command(keys.request, "exit", 2));
  struct Case {
    std::string text;
    size_t body;
    long mtype;
    int32_t code;
  } cases[] = {
      {"rescan", 108, 6, 6},
      {"mreconf", 108, 7, 7},
      {"rescan now", 108, 6, 6},                        // the first word decides; "rescanning" is not "rescan"
      {"mreconf " + std::string(192, 'x'), 200, 7, 7},  // over-long body, cut to the command
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(rectest::send_command(keys.request, c.text, 1, c.body));
    Reply r{};
    ASSERT_TRUE(rectest::receive_reply(keys.reply, &r)) << rec.out();
    EXPECT_EQ(r.mtype, c.mtype);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.length, 4);
    EXPECT_EQ(r.value, 1);
  }
  // A text field filled to the last byte is taken whole.
  std::string full(100, 'z');
  ASSERT_TRUE(rectest::send_command(keys.request, full));
  EXPECT_TRUE(rec.wait_output("RECEIVED buffer = [" + full + "]\n"));
  EXPECT_NE(rec.out().find("READY STATE, we use another function instead"), std::string::npos);
  EXPECT_NE(rec.out().find("ipc_send_response) cam rescan result 1"), std::string::npos);

  ASSERT_TRUE(rectest::send_command(keys.request, "exit"));
  EXPECT_TRUE(exited_zero(rec.wait_exit())) << rec.out() << rec.err();
}

TEST_F(RecorderProcessTest, CardFilesAreReadOnceAtStart) {
  root.write_file("/mnt/SD0/setup2.cfg",
                  "FRONT_MOT_PXL_THRES : 20\nrear_mot_block_thres :\t40\nREAR_MOT_MOTION_THRES:7\n");
  root.write_file("/mnt/SD0/time.cfg", "24/02/29/23/59/30\n");
  RecorderProcess rec(root.dir(), keys, remove_at_exit());
  ASSERT_TRUE(rec.wait_started());
  rec.ask_to_stop(SIGTERM);
  ASSERT_TRUE(exited_zero(rec.wait_exit()));
  std::string out = rec.out();
  EXPECT_NE(out.find("Try to read [/mnt/SD0/setup2.cfg]\n"), std::string::npos);
  EXPECT_NE(out.find("G_FRONT_MOT_PXL_THRES => 20\n"), std::string::npos);
  EXPECT_NE(out.find("G_REAR_MOT_BLOCK_THRES => 40\n"), std::string::npos);
  EXPECT_NE(out.find("G_REAR_MOT_MOTION_THRES => 5\n"), std::string::npos);
  EXPECT_NE(out.find("time.cfg => 2024/02/29 23:59:30\n20240229235930\n"), std::string::npos);
  EXPECT_FALSE(std::ifstream(root.path("/mnt/SD0/time.cfg")).good()) << "consumed";
  EXPECT_TRUE(std::ifstream(root.path("/mnt/SD0/setup2.cfg")).good());
  // The board's clock took the time; the host's clock is not touched.
  struct tm tm {};
  tm.tm_year = 124;
  tm.tm_mon = 1;
  tm.tm_mday = 29;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 30;
  EXPECT_EQ(root.read_file("/.board/system_time"), std::to_string(mktime(&tm)) + "\n");
}

// A record cut off by a power loss is completed at the next start; after an
// orderly stop the following start finds every zone complete.
TEST_F(RecorderProcessTest, TheStoreIsClosedByTheShutDown) {
  ASSERT_EQ(QRX_Format(20, 50, 20, 10), 1);
  ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
  ASSERT_EQ(QRX_Start(0, "EVT_20240229_235930_0.qrx"), 1);
  std::vector<uint8_t> frame(3000, 0x5a);
  for (int f = 0; f < 40; ++f) {
    QRX_Lock();
    QRX_PutFrame(0, 0, qrx::kMediaVideo, f % 15 == 0 ? 1 : 0, static_cast<uint32_t>(frame.size()), frame.data(), 0,
                 static_cast<uint32_t>(f * 33), 0);
    QRX_Unlock();
  }
  QRX_Deinit();  // the power goes: the record is never stopped

  const std::string kRecovered = " Recovery Mode = 0 ";
  {
    RecorderProcess rec(root.dir(), keys, remove_at_exit());
    ASSERT_TRUE(rec.wait_started());
    ASSERT_TRUE(rectest::send_command(keys.request, "exit"));
    ASSERT_TRUE(exited_zero(rec.wait_exit())) << rec.out() << rec.err();
    EXPECT_NE(rec.out().find(kRecovered), std::string::npos) << rec.out();
  }
  {
    RecorderProcess rec(root.dir(), keys, remove_at_exit());
    ASSERT_TRUE(rec.wait_started());
    rec.ask_to_stop(SIGTERM);
    ASSERT_TRUE(exited_zero(rec.wait_exit()));
    EXPECT_EQ(rec.out().find(kRecovered), std::string::npos) << rec.out();
    EXPECT_EQ(count(rec.out(), "No recovry  Complete File"), 4u) << rec.out();
  }
}

}  // namespace
