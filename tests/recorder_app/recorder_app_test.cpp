// The recorder's spine inside one process: the card files, the controller
// link's result codes and signal handling, the message senders and the
// shared state.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "board/emu/device.h"
#include "board/emu/rtc.h"
#include "platform/zel_ipc_settings.h"
#include "platform/zel_message.h"
#include "platform/zel_rtc.h"
#include "platform/zel_status_block.h"
#include "recorder/app/zel_ipc_recorder.h"
#include "recorder/app/zel_message_sender.h"
#include "recorder/app/zel_recorder_app.h"
#include "recorder/app/zel_recorder_state.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "tests/support/board_root.h"

namespace {

// ---- setup2.cfg ----

class MotionSetupTest : public zeltest::BoardRootTest {
 protected:
  // The motion setup is one set of values for the whole process, so each test starts from the
  // defaults (pixel threshold 10, block height 8) whatever an earlier test loaded.
  void SetUp() override { ZEL_Motion_Setup_Reset(); }
  // Puts the text on the card of the test's board root and gives back what the loader printed. The
  // capture begins after the write, so only the loader's own lines are compared.
  std::string load(const std::string& text) {
    root.write_file(kZelMotionSetupFile, text);
    testing::internal::CaptureStdout();
    ZEL_Camera_App_Load_Motion_Setup(kZelMotionSetupFile);
    return testing::internal::GetCapturedStdout();
  }
};

// A key matches in either case and its value must lie in 1 to 99: 99 is taken, while 0 and 100
// leave the default 10. A known key whose value is refused still prints the value in force, so
// "FRONT_MOT_PXL_THRES:20" prints 10. An unknown key prints nothing.
TEST_F(MotionSetupTest, LinesNeedBlanksAroundTheColonAndValuesInRange) {
  struct Case {
    const char* line;
    int32_t front_pxl;
    const char* printed;
  } cases[] = {
      {"FRONT_MOT_PXL_THRES : 20\n", 20, "G_FRONT_MOT_PXL_THRES => 20\n"},
      {"front_mot_pxl_thres : 20\n", 20, "G_FRONT_MOT_PXL_THRES => 20\n"},
      {"FRONT_MOT_PXL_THRES:20\n", 10, "G_FRONT_MOT_PXL_THRES => 10\n"},
      {"FRONT_MOT_PXL_THRES \t: \t99", 99, "G_FRONT_MOT_PXL_THRES => 99\n"},
      {"FRONT_MOT_PXL_THRES : 100\n", 10, "G_FRONT_MOT_PXL_THRES => 10\n"},
      {"FRONT_MOT_PXL_THRES : 0\n", 10, "G_FRONT_MOT_PXL_THRES => 10\n"},
      {"FRONT_MOT_PXL_THRES\t: 20\n", 10, ""},  // the tab belongs to the key
      {"UNKNOWN_KEY : 20\n : 20\n\n", 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Without this reset a row that expects 10 would see the 20 or 99 an earlier row had stored.
    ZEL_Motion_Setup_Reset();
    std::string out = load(c.line);
    EXPECT_EQ(ZEL_Motion_Setup_Get().front.pxl_thres, c.front_pxl);
    // The loader prints the device path as it was given, not the place under the board root where
    // the file really lies.
    EXPECT_EQ(out, std::string("Try to read [/mnt/SD0/setup2.cfg]\n") + c.printed);
  }
}

// Follows the values one step further than the loader: front and rear are kept apart (front height
// stays 8), and ZEL_Camera_Config_Set_Default then carries the loaded rear values into the motion
// parameters read with index 2. The load has to come before that call for the defaults to hold 3
// and 16.
TEST_F(MotionSetupTest, RearKeysSetTheRearValuesAndTheDefaultsTakeThem) {
  load("REAR_MOT_BLOCK_SIZE_HEIGHT : 16\nREAR_MOT_PXL_THRES : 3\n");
  ZEL_Motion_Setup s = ZEL_Motion_Setup_Get();
  EXPECT_EQ(s.rear.block_size_height, 16);
  EXPECT_EQ(s.rear.pxl_thres, 3);
  EXPECT_EQ(s.front.block_size_height, 8);
  ZEL_Camera_Config_Set_Default();
  ZEL_Camera_Motion_Param p{};
  ZEL_Camera_Config_Get_Motion_Param(2, &p);
  EXPECT_EQ(p.nPixelThreshold, 3);
  EXPECT_EQ(p.nBlockHeight, 16);
}

// The 2 in the expected text is ENOENT. Only one attempt is printed for the two calls, so a null
// path returns without a word, and neither call touches the threshold.
TEST_F(MotionSetupTest, AMissingFileKeepsTheValues) {
  testing::internal::CaptureStdout();
  ZEL_Camera_App_Load_Motion_Setup(kZelMotionSetupFile);
  ZEL_Camera_App_Load_Motion_Setup(nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Try to read [/mnt/SD0/setup2.cfg]\nAccess fail [/mnt/SD0/setup2.cfg]\nFile open error (2)\n");
  EXPECT_EQ(ZEL_Motion_Setup_Get().front.pxl_thres, 10);
}

// ---- time.cfg ----

class TimeFileTest : public zeltest::BoardRootTest {
 protected:
  // The texts in these tests name a local time, so the zone is pinned to UTC and tzset makes the C
  // library take it up. Otherwise the expected count of seconds would depend on the machine.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ZEL_RTC_Open();
  }
  void TearDown() override { ZEL_RTC_Close(); }
  // Maps a device path into the board root first. A file that cannot be opened for reading counts
  // as absent.
  bool exists(const char* path) { return std::ifstream(root.path(path)).good(); }
};

// The two-digit year 24 becomes 2024, and slash, colon and line ends all separate numbers, even
// two in a row as in "\r\n". The date is a leap day, so the calendar check must let it through
// here while it refuses the same day of 2023 in the next test.
TEST_F(TimeFileTest, SixNumbersSetTheBoardClockAndTheRtcAndTheFileIsConsumed) {
  root.write_file(kZelTimeFile, "24/02/29\r\n23:59:30");
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZEL_Camera_App_Read_Time_File(kZelTimeFile), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "time.cfg => [24/02/29\r\n23:59:30]\ntime.cfg => 2024/02/29 23:59:30\n20240229235930\n");
  EXPECT_FALSE(exists(kZelTimeFile));
  // The emulated board keeps its system clock as seconds since 1970: midnight of 29 February 2024
  // UTC is 1709164800, and 23:59:30 adds 86370.
  EXPECT_EQ(root.read_file("/.board/system_time"), "1709251170\n");
  RtcTime now{};
  ASSERT_EQ(ZEL_RTC_Get_Time(&now), 1);
  // RtcTime holds the full year and counts months from 1, unlike the C library's struct tm, which
  // would hold 124 and 1 for this date.
  EXPECT_EQ(now.tm_year, 2024);
  EXPECT_EQ(now.tm_mon, 2);
  EXPECT_EQ(now.tm_mday, 29);
  EXPECT_EQ(now.tm_hour, 23);
  EXPECT_EQ(now.tm_min, 59);
  // The clock runs on between setting and reading, so up to two seconds more than 30 are accepted.
  EXPECT_LE(now.tm_sec - 30, 2);
}

// A text that fails is consumed just like a good one, so a bad file is not tried again at the next
// start. The rows share one board root: had any of them set the clock, the system_time file would
// still be there to fail the check.
TEST_F(TimeFileTest, TextsThatNameNoTimeAreDeletedAndChangeNothing) {
  const char* texts[] = {
      "24/02/29",                   // three of six
      "24 02 29 23 59 30",          // a blank is no separator
      "",                           // empty
      "13/13/01/09/00/00",          // month 13
      "23/02/29/09/00/00",          // 2023 has no 29 February
      "13/01/07/24/00/00",          // hour 24
      "2147483647/01/01/00/00/00",  // a year past any calendar's
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    root.write_file(kZelTimeFile, text);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZEL_Camera_App_Read_Time_File(kZelTimeFile), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("/mnt/SD0/time.cfg) parsing failed\n"), std::string::npos) << out;
    EXPECT_FALSE(exists(kZelTimeFile));
    EXPECT_FALSE(exists("/.board/system_time"));
  }
  // Only the first 50 bytes count: a sixth number past them is missing.
  root.write_file(kZelTimeFile, "24/02/29/23/59/" + std::string(40, '/') + "30");
  // The five numbers with their separators take 15 bytes and the slashes 40 more, so "30" begins
  // at offset 55, past the 50 bytes that are read.
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZEL_Camera_App_Read_Time_File(kZelTimeFile), 0);
  testing::internal::GetCapturedStdout();
  // No file: nothing printed, nothing set.
  testing::internal::CaptureStdout();
  // A missing file gives the same 0 as a text that fails to parse; only the silence tells the two
  // apart.
  EXPECT_EQ(ZEL_Camera_App_Read_Time_File(kZelTimeFile), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---- Controller link ----

// The controller link with keys of this test process, removed afterwards.
class IpcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id's low 22 bits are shifted up by two, which leaves room for the three keys
    // base, base + 1 and base + 2 without touching another process's. Process id 1000 gives
    // 0x31000fa0 to 0x31000fa2. The settings must be in the environment before the first ipc_init
    // reads them.
    key_t base = static_cast<key_t>(0x31000000 | ((getpid() & 0x3fffff) << 2));
    setenv("ZEL_IPC_STATUS_KEY", std::to_string(base).c_str(), 1);
    setenv("ZEL_IPC_REQUEST_KEY", std::to_string(base + 1).c_str(), 1);
    setenv("ZEL_IPC_REPLY_KEY", std::to_string(base + 2).c_str(), 1);
    // System V queues and segments outlive the process that made them, so the link is told to
    // remove its own when it ends. A reply queue left full by one test would otherwise spoil the
    // next.
    setenv("ZEL_IPC_REMOVE_AT_EXIT", "1", 1);
  }
  void SetUp() override {
    // An ignored signal stays ignored when the handler is installed.
    for (int sig : {SIGINT, SIGTERM, SIGABRT, SIGSEGV}) signal(sig, SIG_DFL);
    ASSERT_EQ(ipc_init(), 0);
  }
  // The signal handler writes into the status block, so the handlers are taken off before the link
  // that holds the block is closed.
  void TearDown() override {
    ipc_reset_signals();
    ipc_deinit();
  }
  bool receive(long* mtype, int32_t words[3]) {
    struct {
      long mtype;
      int32_t words[3];
    } m{};
    // The 12 is the size of the three words alone, since msgrcv does not count the type. Type 0
    // takes the oldest message of any kind, and IPC_NOWAIT turns an empty queue into false instead
    // of a hang.
    if (msgrcv(ipc_reply_queue_id(), &m, 12, 0, IPC_NOWAIT) != 12) return false;
    *mtype = m.mtype;
    memcpy(words, m.words, sizeof m.words);
    return true;
  }
};

TEST_F(IpcTest, EachResultCodeTravelsWithItsMessageType) {
  // Indexed by result code, with -1 for the codes that are refused (0, 11 and 14). Codes 1, 9, 10
  // and 12 all travel as type 1, so a reader must look at the first word to tell them apart.
  const long want[15] = {-1, 1, 2, 3, 4, 5, 6, 7, 8, 1, 1, -1, 1, 10, -1};
  testing::internal::CaptureStdout();
  for (uint32_t code = 0; code <= 14; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ipc_response_mtype(code), want[code]);
    if (want[code] < 0) {
      EXPECT_EQ(ipc_send_response(code, 1), -1);
      long mtype;
      int32_t words[3];
      EXPECT_FALSE(receive(&mtype, words)) << "a refused code sends nothing";
      continue;
    }
    // The top bit is set, so the value is negative as an int32_t and must arrive with all 32 bits
    // intact. Code 13 gives 0x9000500d, the -1879027699 looked for in the printed text below.
    ASSERT_EQ(ipc_send_response(code, static_cast<int32_t>(0x90005000u + code)), 0);
    long mtype = 0;
    int32_t words[3] = {};
    ASSERT_TRUE(receive(&mtype, words));
    EXPECT_EQ(mtype, want[code]);
    EXPECT_EQ(words[0], static_cast<int32_t>(code));
    EXPECT_EQ(words[1], 4);
    EXPECT_EQ(words[2], static_cast<int32_t>(0x90005000u + code));
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ipc_send_response) cam fps result -1879027699\n"), std::string::npos) << out;
  // The first and the last match are the same place, so the text appears no more than once
  // although several codes share its message type.
  EXPECT_EQ(out.find("cam connect result"), out.rfind("cam connect result"));
}

// Nothing reads the queue here, so the sends fill it up to the kernel's limit and the first
// failure ends the loop. The bound of 100000 ends the test if the queue never reports itself full.
TEST_F(IpcTest, AFullReplyQueueFailsTheSendInsteadOfWaiting) {
  int sent = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  while (ipc_send_response(1, 1) == 0 && sent < 100000) ++sent;
  testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, 100000);
  EXPECT_NE(err.find("send message failed"), std::string::npos);
}

TEST_F(IpcTest, TheStatusBlockIsAttachedWithItsDefaults) {
  ZelCameraStatusBlock* block = ZEL_Camera_Status_Block.load();
  ASSERT_NE(block, nullptr);
  ZelCameraStatusBlock want;
  zel_status_block_set_defaults(&want);
  // The comparison is of raw bytes, so every field of the fresh block must hold its default, not
  // just the ones a test thinks to name.
  EXPECT_EQ(memcmp(block, &want, sizeof want), 0);
  struct shmid_ds ds {};
  ASSERT_EQ(shmctl(ipc_status_block_id(), IPC_STAT, &ds), 0);
  // No ZEL_IPC_MODE is set for these tests, so the default 0660 applies. The mask drops the state
  // flags that the kernel keeps in the same word.
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
  // The controller attaches the same segment from another process, so a change of the block's size
  // has to be made on both sides.
  EXPECT_EQ(ds.shm_segsz, 288u);
  // Setting the RTC reports its offset into the block.
  ZEL_RTC_Open();
  // The fields run from seconds up to the year: 12:00:00 on 1 January 2030, ahead of the present,
  // which is why the offset must come out positive.
  RtcTime t{0, 0, 12, 1, 1, 2030, 0, 0, 0};
  ASSERT_EQ(ZEL_RTC_Set_Time(&t), 1);
  EXPECT_GT(zel_status_load(&ZelCameraStatusBlock::rtc_offset), 0);
  ZEL_RTC_Close();
}

// raise returns only after the handler has run, so the order of the lines is fixed. The stop
// request is a single slot: the later SIGINT replaces SIGTERM, and taking it empties the slot.
TEST_F(IpcTest, SigtermIsRecordedAndAsksForTheOrderlyStopOnce) {
  testing::internal::CaptureStdout();
  raise(SIGTERM);
  raise(SIGINT);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "IPC SignalHandle [15]\nSIGTERM received !!!\nIPC SignalHandle [2]\nSIGINT received !!!\n");
  EXPECT_EQ(zel_status_load(&ZelCameraStatusBlock::last_signal), SIGINT);
  EXPECT_EQ(ipc_take_stop_request(), SIGINT);
  EXPECT_EQ(ipc_take_stop_request(), 0);
  // A signal ignored before the start stays ignored.
  ipc_reset_signals();
  // ipc_reset_signals has just left the signals ignored, which stands for a program started that
  // way. ipc_init must notice and install no handler, so the SIGTERM that follows asks for
  // nothing.
  ASSERT_EQ(ipc_init(), 0);
  raise(SIGTERM);
  EXPECT_EQ(ipc_take_stop_request(), 0);
  // After the reset the signals are ignored.
  ipc_reset_signals();
  raise(SIGTERM);
  EXPECT_EQ(ipc_take_stop_request(), 0);
}

TEST_F(IpcTest, ASegmentationFaultIsRecordedAndEndsTheProcess) {
  // The address is taken before the death test forks. The child inherits the shared mapping at the
  // same place, so what its handler writes there can be read here after it has died.
  int32_t* last = &ZEL_Camera_Status_Block.load()->last_signal;
  // The handler's lines go to standard output; the death is what counts.
  EXPECT_EXIT(raise(SIGSEGV), testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(*last, SIGSEGV) << "the child wrote it into the shared block";
}

// The settings are read through a lookup function, so these cases do not depend on the real
// environment, which the link tests change.
TEST(IpcSettingsTest, KeysAndModeComeFromTheEnvironmentWithSafeDefaults) {
  auto none = [](const char*) -> const char* { return nullptr; };
  zel_ipc_settings d = zel_ipc_settings_read(none);
  EXPECT_EQ(d.status_key, 1233);
  EXPECT_EQ(d.request_key, 1234);
  EXPECT_EQ(d.reply_key, 1235);
  EXPECT_EQ(d.mode, 0660);
  EXPECT_FALSE(d.remove_at_exit);
  auto set = [](const char* name) -> const char* {
    std::string n = name;
    if (n == "ZEL_IPC_STATUS_KEY") return "0x1000";
    // Each setting falls back by itself: the 0 here and the "77x" below give the default keys 1234
    // and 1235, while the hexadecimal status key beside them is still taken.
    if (n == "ZEL_IPC_REQUEST_KEY") return "0";  // IPC_PRIVATE is no key
    if (n == "ZEL_IPC_REPLY_KEY") return "77x";
    if (n == "ZEL_IPC_MODE") return "600";
    if (n == "ZEL_IPC_REMOVE_AT_EXIT") return "1";
    return nullptr;
  };
  testing::internal::CaptureStderr();
  zel_ipc_settings s = zel_ipc_settings_read(set);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.status_key, 0x1000);
  EXPECT_EQ(s.request_key, 1234);
  EXPECT_EQ(s.reply_key, 1235);
  // The mode text is read as octal even without a leading zero, so "600" means 0600.
  EXPECT_EQ(s.mode, 0600);
  EXPECT_TRUE(s.remove_at_exit);
  EXPECT_NE(err.find("ZEL_IPC_REPLY_KEY=\"77x\""), std::string::npos);
}

// ---- Senders ----

class SenderTest : public ::testing::Test {
 protected:
  // The queues must exist before they are initialised. The sender id set here is the one the tests
  // expect to find in the done messages.
  void SetUp() override {
    ZEL_Message_Queue_Create_All();
    ZEL_Message_Queue_Init();
    ZEL_Message_Set_Sender_Id(ZEL_SENDER_ID_RECORDER);
  }
  void TearDown() override {
    // A test that stops at a failed assertion leaves messages behind, so every queue is emptied
    // before the queues are taken down.
    for (auto* q : {ZEL_Message_Queue_Get_Camera(), ZEL_Message_Queue_Get_UI(), ZEL_Message_Queue_Get_GSensor(),
                    ZEL_Message_Queue_Get_GPS(), ZEL_Message_Queue_Get_ETC(), ZEL_Message_Queue_Get_Audio()})
      ZEL_Message_Queue_Drain(q);
    ZEL_Message_Queue_Deinit();
    ZEL_Message_Queue_Destroy_All();
  }
};

// The camera thread's part: the handler writes the result, then the
// consumer runs the reply callback and frees the message.
void serve_one(int32_t result) {
  // Polls without a limit, so it must only run when a request is sure to come.
  ZEL_Message* m = nullptr;
  while ((m = ZEL_Message_Queue_Camera_Pop()) == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The result goes in before the reply is called, because the reply hands this same payload on to
  // the waiting sender's side. Written later, it could be missed.
  static_cast<int32_t*>(m->payload)[0] = result;
  ZEL_Message_Call_Reply(m);
  ZEL_Message_Free(m);
}

// These senders sleep until the camera side replies, so a second thread has to play that part; on
// one thread the first call would never return.
TEST_F(SenderTest, BlockingRequestsReturnOnceTheirDoneMessageIsQueued) {
  struct Case {
    int32_t (*send)();
    int32_t type;
    int32_t size;
  } cases[] = {
      {ZEL_Camera_Open_Request, 2, 92},
      {ZEL_Camera_Close_Request, 3, 8},
      {ZEL_Camera_Off_Request, 8, 8},
      {ZEL_Camera_On_Request, 9, 92},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::thread camera(serve_one, 1);
    EXPECT_EQ(c.send(), 1);
    // Checked before the join on purpose: the done message must already be queued when the sender
    // wakes, not merely by the time the camera thread has ended.
    EXPECT_EQ(ZEL_Message_Queue_UI_Count(), 1) << "the done message is there when the sender returns";
    camera.join();
    ZEL_Message* done = ZEL_Message_Queue_UI_Pop();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->type, c.type);
    EXPECT_EQ(done->msg_class, ZEL_MESSAGE_CLASS_DONE);
    EXPECT_EQ(done->sender_id, ZEL_SENDER_ID_RECORDER);
    // The done message owns its payload and has no reply of its own, so freeing it releases the
    // block and starts no further round.
    EXPECT_EQ(done->payload_owned, 1);
    EXPECT_EQ(done->payload_size, c.size);
    EXPECT_EQ(done->reply_callback, nullptr);
    EXPECT_EQ(static_cast<int32_t*>(done->payload)[0], 1);
    ZEL_Message_Free(done);
  }
}

TEST_F(SenderTest, ABlockingRequestThatCannotBeQueuedDoesNotWait) {
  // The information requests do not wait, so they can fill the camera queue with nobody serving
  // it. The open request then finds no room and must return -1 at once; if it waited, no reply
  // would ever wake it.
  for (int i = 0; i < ZEL_MESSAGE_QUEUE_LIMIT; ++i) ASSERT_GT(ZEL_Camera_Info_Request(), 0);
  EXPECT_EQ(ZEL_Camera_Open_Request(), -1);
  EXPECT_EQ(ZEL_Message_Queue_UI_Count(), 0);
}

// Each row binds a sender to fixed arguments and names the queue it must land in. A message sent
// to the wrong queue shows up as a null from pop.
TEST_F(SenderTest, EachSenderFillsItsTypeClassQueueAndPayload) {
  struct Case {
    const char* name;
    int32_t (*send)();
    ZEL_Message* (*pop)();
    int32_t type, msg_class, size;
    bool owned;
  } cases[] = {
      {"info", [] { return ZEL_Camera_Info_Request(); }, ZEL_Message_Queue_Camera_Pop, 1, 1, 112, false},
      {"event", [] { return ZEL_Camera_Event_Request(3); }, ZEL_Message_Queue_Camera_Pop, 10, 1, 16, false},
      {"stop", [] { return ZEL_Camera_Stop_Request(2, 1); }, ZEL_Message_Queue_Camera_Pop, 19, 1, 404, false},
      {"name", [] { return ZEL_Camera_File_Name_Request("x"); }, ZEL_Message_Queue_Camera_Pop, 21, 1, 1540, false},
      {"auto jpeg", [] { return ZEL_Camera_Auto_Capture_JPEG_Request(2, 5); }, ZEL_Message_Queue_Camera_Pop, 36, 1, 12,
       true},
      {"auto start", [] { return ZEL_Camera_Auto_Start_Request(2, 1, 0, 1, -1); }, ZEL_Message_Queue_Camera_Pop, 37, 1,
       120, false},
      {"closed", [] { return ZEL_Camera_File_Closed_Request(0, 1, "/mnt/SD0/a.mp4", 0); }, ZEL_Message_Queue_Camera_Pop,
       38, 1, 532, false},
      {"rear", [] { return ZEL_UI_Rear_Attach_Done_Send(1, 1); }, ZEL_Message_Queue_UI_Pop, 50, 2, 12, true},
      {"cam error", [] { return ZEL_UI_Camera_Error_Done_Send(0, 2); }, ZEL_Message_Queue_UI_Pop, 53, 2, 12, true},
      {"gsensor thr", [] { return ZEL_GSensor_Threshold_Request(1.5); }, ZEL_Message_Queue_GSensor_Pop, 103, 1, 16,
       false},
      {"gsensor stop", [] { return ZEL_GSensor_Stop_Request(); }, ZEL_Message_Queue_GSensor_Pop, 104, 1, 8, true},
      {"gps stop", [] { return ZEL_GPS_Stop_Request(); }, ZEL_Message_Queue_GPS_Pop, 206, 1, 8, true},
      {"gps status", [] { return ZEL_UI_GPS_Status_Notice_Send(1); }, ZEL_Message_Queue_UI_Pop, 208, 3, 4, true},
      {"format", [] { return ZEL_ETC_Format_Request(0, "ZEL"); }, ZEL_Message_Queue_ETC_Pop, 304, 1, 136, false},
      {"etc stop", [] { return ZEL_ETC_Stop_Request(); }, ZEL_Message_Queue_ETC_Pop, 306, 1, 8, true},
      {"file name", [] { return ZEL_ETC_Open_File_Name_Notice_Send(1, "n"); }, ZEL_Message_Queue_ETC_Pop, 311, 3, 520,
       true},
      {"volume", [] { return ZEL_Camera_Volume_Request(1, -5); }, ZEL_Message_Queue_Camera_Pop, 315, 1, 12, true},
      {"prompt", [] { return ZEL_Audio_Play_Prompt_Request(12); }, ZEL_Message_Queue_Audio_Pop, 400, 1, 4, true},
      {"audio stop", [] { return ZEL_Audio_Stop_Request(); }, ZEL_Message_Queue_Audio_Pop, 401, 1, 8, true},
      {"quit", [] { return ZEL_Camera_Quit_Request(); }, ZEL_Message_Queue_Camera_Pop, 500, 1, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send(), 1);
    ZEL_Message* m = c.pop();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->msg_class, c.msg_class);
    EXPECT_EQ(m->payload_size, c.size);
    // The sender's size and the size table must agree for every type, so a payload that grows has
    // to be changed in both.
    EXPECT_EQ(ZEL_Message_Payload_Size(c.type), c.size);
    EXPECT_EQ(m->payload_owned, c.owned ? 1 : 0);
    EXPECT_EQ(m->reply_callback == nullptr, c.owned) << "owned payloads have no reply";
    if (c.type == 315) {
      EXPECT_EQ(static_cast<int32_t*>(m->payload)[1], 0) << "negative levels go as 0";
    }
    // The arguments 2, 1, 0, 1, -1 are spread over the payload: the channel in word 1, the two
    // ones in words 24 and 26, and -1 in word 29, the last of the 30 words that make up 120 bytes.
    if (c.type == 37) {
      auto* w = static_cast<int32_t*>(m->payload);
      EXPECT_EQ(w[1], 2);
      EXPECT_EQ(w[24], 1);
      EXPECT_EQ(w[26], 1);
      EXPECT_EQ(w[29], -1);
    }
    if (!c.owned) {
      // The done message reuses the request's payload block.
      void* payload = m->payload;
      // The reply moves the payload into the done message, so freeing the request afterwards must
      // leave the block alone. Its address is kept beforehand because the request is gone by the
      // time of the comparison.
      ZEL_Message_Call_Reply(m);
      ZEL_Message_Free(m);
      ZEL_Message* done = ZEL_Message_Queue_UI_Pop();
      ASSERT_NE(done, nullptr);
      EXPECT_EQ(done->payload, payload);
      EXPECT_EQ(done->type, c.type);
      ZEL_Message_Free(done);
    } else {
      ZEL_Message_Free(m);
    }
  }
  // Each done message was popped in its own row, so anything left here would be a reply from a
  // sender that should have none.
  EXPECT_EQ(ZEL_Message_Queue_UI_Count(), 0);
}

TEST_F(SenderTest, TextsAreCutOneShortOfTheirField) {
  std::string long_path(600, 'p');
  ASSERT_EQ(ZEL_Camera_File_Closed_Request(1, 2, long_path.c_str(), 3), 1);
  ZEL_Message* m = ZEL_Message_Queue_Camera_Pop();
  auto* p = static_cast<ZEL_Camera_File_Closed_Payload*>(m->payload);
  // The 600 letters are cut to 511 so that the field's last byte can end the text. strnlen stays
  // inside the field and would give 512 if that end were missing.
  EXPECT_EQ(strnlen(p->path, sizeof p->path), 511u);
  EXPECT_EQ(p->close_status, 3);
  // No reply is called for this request, so no done message takes the payload over and the request
  // is dropped as a whole.
  ZEL_Message_Drop(m);
}

// ---- Shared state ----

TEST(RecorderStateTest, PerCameraAndPerChannelAccessorsStayInTheirBlocks) {
  // The state is shared by the whole process, so it is cleared first. Both frame rate setters feed
  // the one getter, and an index past the last camera is ignored when written and reads as 0.
  ZEL_Camera_State_Clear();
  ZEL_Camera_State_Set_Frame_Rate(0, 30);
  ZEL_Camera_State_Set_Framerate(1, 15);
  ZEL_Camera_State_Set_Frame_Rate(2, 99);
  EXPECT_EQ(ZEL_Camera_State_Get_Frame_Rate(0), 30);
  EXPECT_EQ(ZEL_Camera_State_Get_Frame_Rate(1), 15);
  EXPECT_EQ(ZEL_Camera_State_Get_Frame_Rate(2), 0);
  ZEL_Camera_State_Set_Motion(1, 1);
  ZEL_Camera_State_Set_Motion(2, 1);
  EXPECT_EQ(ZEL_Camera_State_Get_Motion(1), 1);
  EXPECT_EQ(ZEL_Camera_State_Get_Motion(2), 0);
  EXPECT_EQ(ZEL_Camera_State_Get_Motion(3), 0);
  EXPECT_EQ(ZEL_UI_Camera_State.spare, 0) << "channel 2 wrote nothing past the flags";
  ZEL_Camera_State_Set_Format_State(1);
  ZEL_UI_Camera_Format_Ask_Timer_Callback();
  EXPECT_EQ(ZEL_Camera_State_Get_Format_State(), 0);
  int32_t status = 5;
  ZEL_Camera_State_Set_GPS_Status(&status);
  // A null pointer leaves the stored status alone, so the 5 from the call before is still there.
  ZEL_Camera_State_Set_GPS_Status(nullptr);
  EXPECT_EQ(ZEL_Camera_State_Get_GPS_Status_Word(), 5);
}

TEST(RecorderStateTest, ReadersOnOtherThreadsSeeWholeWords) {
  ZEL_Camera_State_Clear();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The values 1 and -7 differ in all four of their bytes (00000001 and fffffff9), so a read
    // that mixed two writes would give a third value. The 0 allowed below is the cleared state
    // before the first write.
    for (int i = 0; !stop.load(); ++i) ZEL_Camera_State_Set_SD_Status(i % 2 ? 1 : -7);
  });
  for (int i = 0; i < 10000; ++i) {
    int32_t v = ZEL_Camera_State_Get_SD_Status();
    ASSERT_TRUE(v == 0 || v == 1 || v == -7) << v;
  }
  // The writer loops until it sees this flag, so it has to be set before the join.
  stop = true;
  writer.join();
}

}  // namespace
