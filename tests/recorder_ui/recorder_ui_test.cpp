// The recorder's command layer in one process: command lines through the
// console parser become requests on the worker queues (this test plays the
// workers), refusals are reported and answered, and done messages come back
// through the completion handlers to the controller's reply queue.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <alsa/asoundlib.h>

#include "board/emu/sysfs.h"
#include "board/sound.h"
#include "board/test_clock.h"
#include "platform/zel_hooks.h"
#include "platform/zel_led.h"
#include "platform/zel_message.h"
#include "platform/zel_mixer.h"
#include "platform/zel_timer.h"
#include "recorder/app/zel_cui_camera.h"
#include "recorder/app/zel_ipc_recorder.h"
#include "recorder/app/zel_key_actions.h"
#include "recorder/app/zel_message_sender.h"
#include "recorder/app/zel_recorder_state.h"
#include "recorder/app/zel_ui_camera.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "tests/support/board_root.h"

namespace {

// One message taken off a worker queue, copied so that it outlives the message itself. The queue
// field holds this test's own number from take(), words is the payload read as 32-bit integers,
// and bytes is the same payload raw, for strings and doubles. Both vectors stay empty for a
// message without a payload.
struct Posted {
  int queue;
  int32_t type;
  std::vector<int32_t> words;
  std::vector<char> bytes;
};

// One answer to the controller as it arrives on the reply queue: the message type used for
// routing, then three 32-bit words. In the cases below length is 4, the size of the single value
// that follows it.
struct Reply {
  long mtype;
  int32_t code, length, value;
};

// Runs the command layer with real queues, a real timer thread and real IPC queues, but no worker
// threads. A request stays in its queue until take() collects it, and a worker's answer has to be
// played with done(), so nothing changes the state by itself between two lines of a case.
class UiTest : public zeltest::BoardRootTest {
 protected:
  static void SetUpTestSuite() {
    // The low 22 bits of the process id are shifted left by two, which leaves room for the three
    // keys base, base + 1 and base + 2. Process 5 gets 0x32000014 to 0x32000016. The shifted value
    // stays within 24 bits, so it never reaches the 0x32 on top, and test processes running side
    // by side do not share queues.
    key_t base = static_cast<key_t>(0x32000000 | ((getpid() & 0x3fffff) << 2));
    // The keys go into the environment as decimal text before SetUp() first calls ipc_init(). The
    // rescan case reads the request key back with atoi() to reach the same queue.
    setenv("ZEL_IPC_STATUS_KEY", std::to_string(base).c_str(), 1);
    setenv("ZEL_IPC_REQUEST_KEY", std::to_string(base + 1).c_str(), 1);
    setenv("ZEL_IPC_REPLY_KEY", std::to_string(base + 2).c_str(), 1);
    setenv("ZEL_IPC_REMOVE_AT_EXIT", "1", 1);
  }
  void SetUp() override {
    ZEL_Message_Queue_Create_All();
    ZEL_Message_Queue_Init();
    // As the program's start does: an "exit" of an earlier case closed the
    // blocking requests, and they would be refused without a camera thread.
    ZEL_Camera_Requests_Reopen();
    ZEL_Message_Set_Sender_Id(ZEL_SENDER_ID_RECORDER);
    zel_timer_create();
    ASSERT_EQ(zel_timer_thread_create(zel_timer_get_service()), 0);
    // Each case starts with the default signal actions, whatever an earlier case or the test
    // program left behind.
    for (int sig : {SIGINT, SIGTERM, SIGABRT, SIGSEGV}) signal(sig, SIG_DFL);
    ASSERT_EQ(ipc_init(), 0);
    // With two cameras, channels 0 and 1 are valid, while 2 is refused by commands such as view
    // and getrect. Elsewhere 2 stands for both channels, as in rconfig -i2 and the motion requests
    // of the keys.
    ZEL_Camera_Config_Set_Camera_Count(2);
    ZEL_UI_Camera_Init();
    ZEL_CUI_Camera_Open_Console();
    take();  // the camera information request of the start
    ZEL_Camera_State_Set_SD_Status(1);
    // The cases use 0 for closed cameras, 1 for open and 2 for running. Starting at 2 with a ready
    // card (status 1) lets record, event and preview requests through, so a case that wants a
    // refusal has to change the state first.
    ZEL_Camera_State_Set_Camera_State(2);
  }
  void TearDown() override {
    ZEL_CUI_Camera_Close_Console();
    ZEL_UI_Camera_Deinit();
    // The timer thread ends before the queues are drained and destroyed, because a timer may still
    // post to them: the card prompt does so without any help from the test thread.
    zel_timer_thread_stop();
    take();
    ZEL_Message_Queue_Drain(ZEL_Message_Queue_Get_UI());
    ZEL_Message_Queue_Deinit();
    ZEL_Message_Queue_Destroy_All();
    ipc_reset_signals();
    ipc_deinit();
  }

  // Everything the workers were sent, queue by queue (camera, G-sensor,
  // GPS, ETC, audio prompts), freed.
  static std::vector<Posted> take() {
    std::vector<Posted> out;
    // Messages come out in the order of this table, not in the order they were posted across
    // queues. A prompt (type 400) sits in the audio queue, which is read last, so it follows the
    // requests of the other queues in an expected list even if it was posted first. Within one
    // queue the posting order is kept.
    const std::pair<int, ZEL_Message_Queue*> queues[] = {{1, ZEL_Message_Queue_Get_Camera()},
                                                         {3, ZEL_Message_Queue_Get_GSensor()},
                                                         {4, ZEL_Message_Queue_Get_GPS()},
                                                         {5, ZEL_Message_Queue_Get_ETC()},
                                                         {6, ZEL_Message_Queue_Get_Audio()}};
    for (auto [id, q] : queues) {
      while (ZEL_Message* m = ZEL_Message_Queue_Pop(q)) {
        Posted p{id, m->type, {}, {}};
        if (m->payload != nullptr && m->payload_size > 0) {
          const char* b = static_cast<const char*>(m->payload);
          p.bytes.assign(b, b + m->payload_size);
          // The division drops a tail shorter than four bytes, which then shows up only in bytes.
          // The copy by memcpy reads the payload without assuming its type or alignment.
          p.words.resize(static_cast<size_t>(m->payload_size) / 4);
          memcpy(p.words.data(), b, p.words.size() * 4);
        }
        // The message goes only after its type and payload have been copied, since nothing of it
        // may be read afterwards.
        ZEL_Message_Drop(m);
        out.push_back(std::move(p));
      }
    }
    return out;
  }

  // Empties the reply queue without waiting, oldest answer first, so a case can check both the
  // answers and that there are no others. What one call returns is gone for the next.
  static std::vector<Reply> replies() {
    std::vector<Reply> out;
    struct {
      long mtype;
      int32_t words[3];
    } m{};
    // The size 12 covers the three words but not mtype, as msgrcv counts it, and type 0 accepts a
    // message of whatever type. An empty queue gives -1 because of IPC_NOWAIT and ends the loop,
    // as does a message of another size.
    while (msgrcv(ipc_reply_queue_id(), &m, 12, 0, IPC_NOWAIT) == 12)
      out.push_back({m.mtype, m.words[0], m.words[1], m.words[2]});
    return out;
  }

  // Posts a done message as a worker's reply callback does, and lets the UI
  // dispatcher handle it.
  template <typename T>
  static void done(int32_t type, const T& payload) {
    // The message gets a heap copy because the caller's payload is often a temporary. The bytes
    // are copied as they are, so T has to be a plain structure. Neither the copy nor the message
    // is freed here; both are handed on with the dispatch.
    void* copy = malloc(sizeof(T));
    memcpy(copy, &payload, sizeof(T));
    ZEL_Message* m = ZEL_Message_New_Reply(type, ZEL_MESSAGE_CLASS_DONE, 1, sizeof(T), copy, nullptr);
    // The dispatcher is called directly on the test's thread, not through the UI queue, so the
    // handler has finished and its effects can be checked as soon as done() returns.
    ZEL_UI_Camera_Dispatch(m);
  }
};

std::vector<int32_t> types(const std::vector<Posted>& posted) {
  std::vector<int32_t> out;
  for (const Posted& p : posted) out.push_back(p.type);
  return out;
}

// The error codes are unsigned with the top bit set, while return values and payload words are
// signed. The code 0x90005017, for example, compares as -1879027689, so expected codes pass
// through this cast first.
constexpr int32_t kCode(uint32_t c) { return static_cast<int32_t>(c); }

// ---- Command table ----

TEST(CommandTableTest, RowsAreTheirPositionsAndOnlyWholeFirstWordsMatch) {
  // A code is the row's index plus one, which leaves 0 free to mean that no command matched. A row
  // inserted in the middle shifts the codes after it, and the stored length must be kept equal to
  // the name's.
  for (int i = 0; i < kZelCuiCommandCount; ++i) {
    const ZEL_CUI_Camera_Command_Row& row = ZEL_CUI_Camera_Command[i];
    EXPECT_EQ(row.code, i + 1);
    EXPECT_EQ(static_cast<size_t>(row.length), strlen(row.name));
    EXPECT_EQ(ZEL_CUI_Camera_Find_Command(row.name), row.code) << row.name;
    EXPECT_EQ(ZEL_CUI_Camera_Find_Command((std::string(row.name) + " -n1\n").c_str()), row.code) << row.name;
  }
  // Leading blanks are skipped, but the first word must match in full. So "event" does not match
  // event_stime, "autorecord" does not match autorec, and a number glued to a name, as in
  // "vbitrate8", is no command. Blank and empty lines give 0 as well.
  struct {
    const char* line;
    int code;
  } cases[] = {
      {"event_stime -t5", 29},
      {"event_etime -t5", 30},
      {"  autorec", 11},
      {"recx", 0},
      {"event", 0},
      {"onx", 0},
      {"vbitrate8", 0},
      {"", 0},
      {"  \t", 0},
      {"autorecord", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ZEL_CUI_Camera_Find_Command(c.line), c.code) << c.line;
}

// One console line, the camera state it runs in and what must come of it. A null err means
// something different in the two tables: the valid commands then need no particular text, while
// the refused ones must not print an error message at all.
struct CommandCase {
  const char* line;
  int32_t camera_state;
  std::vector<int32_t> posted;  // message types, camera queue first
  std::function<void(const std::vector<Posted>&)> check;
  const char* err = nullptr;  // a text that must be on standard error
};

// Checks chosen words of the first message only, as pairs of index and value, so a row names just
// the words it cares about. The assertions leave this helper before a missing message or word
// would be read; the calling case goes on.
void words_are(const std::vector<Posted>& p, std::vector<std::pair<size_t, int32_t>> want) {
  ASSERT_FALSE(p.empty());
  for (auto [i, v] : want) {
    ASSERT_LT(i, p[0].words.size());
    EXPECT_EQ(p[0].words[i], v) << "word " << i;
  }
}
auto W(std::vector<std::pair<size_t, int32_t>> want) {
  // The list is captured by value because the check runs long after the argument of W() has gone.
  return [want](const std::vector<Posted>& p) { words_are(p, want); };
}

TEST_F(UiTest, EachCommandWithValidOptionsPostsItsRequest) {
  // The rows share one running state, so their order matters: "view off" reports device 2 only
  // because the row before chose it. Values are converted on the way: -n8 of vbitrate becomes 8 *
  // 1048576 = 8388608 bit/s, and -n2 of res becomes 1280 by 720. Some options are corrected, not
  // refused: motion -i-4 acts on channel 0, and mdisplay -m1 sends -1 in place of its -i3, whereas
  // mode 7 keeps the index.
  const CommandCase cases[] = {
      {"info", 0, {1}, nullptr},
      {"audio -c2", 1, {29}, W({{1, 2}})},
      {"video -c1", 1, {30}, W({{1, 1}})},
      {"mux -n1", 2, {6}, W({{1, 1}})},
      {"view on -i1 -d2", 2, {15}, W({{1, 1}, {2, 1}, {3, 2}, {4, -1}})},
      {"view off", 2, {15}, W({{1, 0}, {2, 0}, {3, 2}})},  // -d keeps the last device
      {"rec", 2, {16}, W({{1, 1}})},
      {"autorec", 2, {16}, W({{1, 2}})},
      {"stop", 2, {19}, W({{99, 2}, {100, 1}})},
      {"time", 2, {}, nullptr},
      {"sched", 2, {}, nullptr},
      {"name -fclip_01",
       2,
       {21},
       [](const std::vector<Posted>& p) { EXPECT_STREQ(p[0].bytes.data() + 1024, "clip_01"); }},
      {"exit", 2, {500, 104, 206, 306, 401}, nullptr},
      {"help", 2, {}, nullptr, "############# Zelmar Linux Camera  #############"},
      {"user", 2, {10}, W({{1, 1}})},
      {"motion", 2, {33}, W({{0, 0}, {1, 1}})},
      {"motion -i1 off", 2, {33}, W({{0, 1}, {1, 0}})},
      {"motion -i-4 on", 2, {33}, W({{0, 0}, {1, 1}})},
      {"fps -i1 -n25", 0, {24}, W({{1, 1}, {2, 25}})},
      {"fps -i 1 -n 30", 0, {24}, W({{1, 1}, {2, 30}})},
      {"res -i0 -n2", 0, {23}, W({{1, 0}, {2, 1280}, {3, 720}})},
      {"vbitrate -i0 -n8", 1, {25}, W({{1, 8388608}, {2, 0}})},
      {"ifiv -i1 -n15", 1, {32}, W({{1, 1}, {2, 15}})},
      {"abitrate -n3", 1, {26}, W({{1, 3}})},
      {"noa on", 1, {27}, W({{1, 1}})},
      {"mute off", 2, {28}, W({{1, 0}})},
      {"ain -n1", 1, {31}, W({{1, 1}})},
      {"edisplay -m2", 2, {44}, W({{1, 2}})},
      {"mdisplay -m7 -i3", 1, {46}, W({{1, 7}, {2, 3}})},
      {"mdisplay -m1 -i3", 1, {46}, W({{1, 1}, {2, -1}})},
      {"event_stime -t5", 0, {41}, W({{1, 5}})},
      {"event_etime -t9", 0, {42}, W({{1, 9}})},
      {"auto_time -t60", 0, {43}, W({{1, 60}}), "Auto Recording Time Changed 60sec"},
      {"format -n0", 2, {400}, W({{0, 16}})},  // the question, nothing formatted yet
      {"set_md -i0 -t0:5 -ai:3 -bsh:9", 2, {34}, W({{0, 0}, {2, 5}, {5, 3}, {8, 9}})},
      {"cap -i2", 2, {35}, W({{0, 2}})},
      {"acap -i1 -n4", 1, {36}, W({{1, 1}, {2, 4}}), "capture_device 1 capture_cnt 4"},
      {"getrect -i1", 2, {313}, W({{1, 1}})},
      {"getevet", 2, {314}, W({{1, 0}})},
      {"vol -l50", 2, {315}, W({{0, 0}, {1, 50}}), "#Current Volume Level = 50"},
      {"cvol -l30", 2, {315}, W({{0, 1}, {1, 30}}), "#Current CapTure Volume Level = 30"},
      {"gps on", 2, {202}, W({{0, 1}})},
      {"rtc -Y2024 -M2 -D29 -h13 -m5 -s7", 2, {203}, W({{0, 7}, {1, 5}, {2, 13}, {3, 29}, {4, 2}, {5, 2024}})},
      {"gsensor -t1.5",
       2,
       {103},
       [](const std::vector<Posted>& p) {
         double t;
         // The threshold travels as an 8-byte double at the start of the payload, so it is copied
         // out of the raw bytes. 1.5 has an exact binary form, which makes the plain comparison
         // valid.
         memcpy(&t, p[0].bytes.data(), sizeof t);
         EXPECT_EQ(t, 1.5);
       }},
      {"ccn -n1", 2, {47}, W({{0, 1}, {3, 1}})},
      {"start auto on", 0, {37}, W({{1, 2}, {24, 1}, {25, 0}, {26, 1}})},
      {"start off", 0, {37}, W({{1, 0}, {24, 0}, {25, -1}, {26, 0}})},
      {"getdata", 2, {205, 207, 105}, nullptr},
      {"rconfig -i2 -n4",
       2,
       {22, 22},
       [](const std::vector<Posted>& p) {
         // Index 2 addresses both channels, and each gets a message of its own with its own
         // settings. The bit rates are again multiples of 1048576: 6291456 is 6 and 8388608 is 8.
         EXPECT_EQ(p[0].words, (std::vector<int32_t>{0, 0, 1920, 1080, 25, 25, 6291456, 0}));
         EXPECT_EQ(p[1].words, (std::vector<int32_t>{0, 1, 1280, 720, 20, 20, 8388608, 1}));
       }},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.line);
    // The state is set anew for each row because commands are valid in different states: fps is
    // accepted while closed, vbitrate only while open, and rec needs running cameras.
    ZEL_Camera_State_Set_Camera_State(c.camera_state);
    testing::internal::CaptureStderr();
    // The parser returns 1 for a line it accepted, also for time, sched and help, which post
    // nothing.
    EXPECT_EQ(ZEL_CUI_Camera_Message_Parser(c.line), 1);
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<Posted> posted = take();
    std::vector<int32_t> want = c.posted;
    EXPECT_EQ(types(posted), want);
    // This prefix opens the error texts, so its absence shows that the line was not refused on the
    // way.
    EXPECT_EQ(err.find("ZEL Error Message"), std::string::npos) << err;
    if (c.err != nullptr) {
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
    // The row's check reads the first message without looking, so it is skipped when nothing was
    // posted. The comparison of the types has already reported that failure.
    if (c.check && !posted.empty()) c.check(posted);
    if (std::string(c.line) == "getdata") ZEL_CUI_Camera_Get_Data();  // off again
    // The first format command only asks and leaves the format state at 1. Without this reset the
    // next format command would count as the confirmation and send the request.
    if (std::string(c.line) == "format -n0") ZEL_Camera_State_Set_Format_State(0);
  }
}

TEST_F(UiTest, InvalidOptionsAndRefusedStatesPostNothingButTheirPrompt) {
  // Most rows sit just past a limit or break one rule of the option syntax. A rate of 30 is valid
  // above, so 31 and 0 are refused here; vbitrate -n4096 would be 4096 * 1048576 = 4294967296, one
  // more than 32 bits can hold. An option must start its own token and its number must end with
  // it, hence the refusals of "x-n5", "-i0-n5" and "-n8x". Other rows are well formed but come in
  // the wrong camera state.
  const CommandCase cases[] = {
      {"fps -i0 -n31", 2, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
      {"fps -i0 -n0", 2, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
      {"fps -n5", 2, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
      {"fps -i0 x-n5", 2, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},  // -n inside another token
      {"fps -i0-n5", 2, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},    // not a number
      {"view on -i0 -d5", 2, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
      {"view -i0", 2, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
      {"view on -i2", 2, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},  // equal to the camera count
      {"preview on", 2, {}, nullptr, "Edit help"},
      {"vbitrate -i0 -n8x", 1, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
      {"vbitrate -i0 -n99999999999", 1, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
      {"vbitrate -i0 -n4096", 1, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},  // over 32-bit bit/s
      {"vbitrate -i0 -n8", 2, {}, nullptr, "ZEL_CMD_ERROR_INVALID_STATE"},
      {"res -i0 -n6", 1, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
      {"res -i-1 -n1", 1, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
      {"rconfig -i0 -n0", 1, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
      {"rconfig -i3 -n1", 1, {}, nullptr, nullptr},
      {"abitrate", 1, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
      {"noa", 1, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
      {"noa onward", 1, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
      {"gps maybe", 2, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
      {"gps off", 2, {}, nullptr, "ZEL_CMD_ERROR_GPS_ALREADY"},
      {"vol -l150", 2, {}, nullptr, "############ Set Volume Level 0 ~ 100 #############"},
      {"rtc -Y2024 -M13 -D1 -h0 -m0 -s0", 2, {}, nullptr, "ZEL_CMD_ERROR_RTC_TIME"},
      {"rtc -Y2024 -M12 -D1 -h0 -m0 -s60", 2, {}, nullptr, "ZEL_CMD_ERROR_RTC_TIME"},
      {"rtc -Y2024", 2, {}, nullptr, nullptr},
      {"gsensor -tabc", 2, {}, nullptr, nullptr},
      {"gsensor -tnan", 2, {}, nullptr, nullptr},
      {"ccn", 2, {}, nullptr, nullptr},
      {"ccn -n3", 2, {}, nullptr, "ZEL_CMD_ERROR_IS_OVER_MAX_CHANG_CAMERA_NUM"},
      {"format -n2", 2, {}, nullptr, nullptr},
      {"set_md -i3 -t0:5", 2, {}, nullptr, "Camera Index Error!!, index:3"},
      {"set_md -i0 -t0:x", 2, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
      {"rec", 1, {}, nullptr, "ZEL_CMD_ERROR_INVALID_STATE"},
      {"stop", 0, {}, nullptr, "#- Camera State is Ready"},
      {"motion -i3", 2, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
      {"motion on", 1, {}, nullptr, "ZEL_CMD_ERROR_INVALID_OPERATION"},
      {"view on", 1, {}, nullptr, "ZEL_CMD_ERROR_INVALID_STATE"},
      {"mdisplay -m1", 0, {}, nullptr, "ZEL_CMD_ERROR_INVALID_STATE"},
      {"getrect -i2", 2, {}, nullptr, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
      {"cap", 1, {}, nullptr, "ZEL_CMD_ERROR_INVALID_STATE"},
      {"audio -c1", 2, {}, nullptr, "ZEL_CMD_ERROR_INVALID_STATE"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.line);
    ZEL_Camera_State_Set_Camera_State(c.camera_state);
    testing::internal::CaptureStderr();
    ZEL_CUI_Camera_Message_Parser(c.line);
    std::string err = testing::internal::GetCapturedStderr();
    // The expected list is empty in each row, and take() reads the audio queue too, so these
    // refusals post neither a request nor a spoken prompt.
    EXPECT_EQ(types(take()), c.posted);
    if (c.err != nullptr) {
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
    } else {
      // Rows without a text are dropped without the usual error message, for example an incomplete
      // rtc line or a gsensor threshold that is not a number.
      EXPECT_EQ(err.find("ZEL Error Message"), std::string::npos) << err;
    }
  }
  EXPECT_EQ(ZEL_Camera_State_Get_Playback_Volume(), 90) << "an out-of-range level changes nothing";
}

TEST_F(UiTest, RequestsNeedingACardAreRefusedWithItsStatusAndPrompt) {
  struct {
    int32_t sd;
    int32_t code;
    int32_t prompt;
  } cases[] = {{2, 2, 11}, {0, kCode(ZEL_CMD_ERROR_NO_SDCARD), 12}, {-3, -3, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sd);
    ZEL_Camera_State_Set_SD_Status(c.sd);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZEL_UI_Camera_Event(1), c.code);
    EXPECT_EQ(ZEL_UI_Camera_Recorde(2), c.code);
    testing::internal::GetCapturedStderr();
    std::vector<Posted> p = take();
    // Two prompts are expected because both calls above are refused and each of them asks for its
    // own.
    ASSERT_EQ(types(p), (std::vector<int32_t>{400, 400}));
    EXPECT_EQ(p[0].words[0], c.prompt);
  }
  // The card is made ready again first, so that the refusal below can come only from the silent
  // setting.
  ZEL_Camera_State_Set_SD_Status(1);
  ZEL_Camera_State_Set_Silent(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ZEL_UI_Camera_Event(1), kCode(ZEL_CMD_ERROR_INVALID_STATE)) << "a silent recorder takes no event";
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(take().empty());
}

TEST_F(UiTest, ARefusedControllerCommandIsAnsweredWithItsRefusal) {
  // The answer carries the same message type and code as the command's normal result, with the
  // error as its value. The type and the code are not always equal: fps uses type 10 with code 13.
  // The error also depends on the state: off gives SAME_STATE when the cameras are just open, but
  // INVALID_OPERATION when they are closed.
  struct {
    const char* line;
    int32_t state;
    long mtype;
    int32_t code;
    uint32_t value;
  } cases[] = {
      {"open", 1, 4, 4, ZEL_CMD_ERROR_SAME_STATE},
      {"open", 2, 4, 4, ZEL_CMD_ERROR_INVALID_OPERATION},
      {"close", 0, 3, 3, ZEL_CMD_ERROR_SAME_STATE},
      {"on", 2, 1, 1, ZEL_CMD_ERROR_SAME_STATE},
      {"off", 1, 2, 2, ZEL_CMD_ERROR_SAME_STATE},
      {"off", 0, 2, 2, ZEL_CMD_ERROR_INVALID_OPERATION},
      {"vbitrate -i0 -n8", 2, 5, 5, ZEL_CMD_ERROR_INVALID_STATE},
      {"vbitrate -i0 -nx", 1, 5, 5, ZEL_CMD_ERROR_INVALID_PARAMETER},
      {"fps -i0 -n31", 2, 10, 13, ZEL_CMD_ERROR_INVALID_PARAMETER},
      {"motion on", 1, 8, 8, ZEL_CMD_ERROR_INVALID_OPERATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ZEL_Camera_State_Set_Camera_State(c.state);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // An accepted open, close, on or off would wait for a camera thread, and none runs here. The
    // rows work because each refusal is decided before a request is posted.
    ZEL_CUI_Camera_Message_Parser(c.line);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(take().empty());
    std::vector<Reply> r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].mtype, c.mtype);
    EXPECT_EQ(r[0].code, c.code);
    EXPECT_EQ(r[0].length, 4);
    EXPECT_EQ(r[0].value, kCode(c.value));
  }
}

// The controller's own words, through the request queue.
TEST_F(UiTest, RescanIsRefusedWhileRecordingAndEventIsAWholeWord) {
  // Without IPC_CREAT this only opens the queue that already exists under the key, and fails if
  // the fixture did not set it up.
  int request = msgget(static_cast<key_t>(atoi(getenv("ZEL_IPC_REQUEST_KEY"))), 0);
  ASSERT_GE(request, 0);
  auto send = [request](const char* text) {
    struct {
      long mtype;
      int32_t code, length;
      char text[100];
    } m{1, 0, 0, {}};
    snprintf(m.text, sizeof m.text, "%s", text);
    // 108 is the two integers plus the 100 characters, without mtype. The structure starts zeroed
    // and snprintf cuts the text at 99 characters, so the receiver gets a terminated string.
    ASSERT_EQ(msgsnd(request, &m, 108, 0), 0);
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // A recording kind other than 0 marks a running recording, and that is what makes rescan answer
  // with INVALID_STATE under code 6.
  ZEL_Camera_State_Set_Recording_Kind(1);
  send("rescan");
  EXPECT_EQ(ipc_receive_request(), 1);
  ZEL_Camera_State_Set_Recording_Kind(0);
  // With the cameras only open, the event is refused and sends no answer at all. event_stime is
  // allowed in this state, so its request 41 proves that the word was not taken for "event".
  ZEL_Camera_State_Set_Camera_State(1);
  send("event");
  ipc_receive_request();
  send("event_stime -t5");
  ipc_receive_request();
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  std::vector<Reply> r = replies();
  ASSERT_EQ(r.size(), 1u) << "a refused event sends no event code";
  EXPECT_EQ(r[0].code, 6);
  EXPECT_EQ(r[0].value, kCode(ZEL_CMD_ERROR_INVALID_STATE));
  EXPECT_EQ(types(take()), (std::vector<int32_t>{41})) << "event_stime is its own command";
}

// ---- Blocking requests against a camera thread ----

TEST_F(UiTest, OpenWaitsForTheCameraThreadAndItsCompletionAnswersTheController) {
  ZEL_Camera_State_Set_Camera_State(0);
  std::atomic<bool> served{false};
  // The camera thread has to run beside the test, because the parser does not return from "open"
  // until the request has been answered.
  std::thread camera([&served] {
    ZEL_Message* m = nullptr;
    // The UI's request, which it posts before it waits for the answer; a
    // refused one never comes, and the case then fails instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((m = ZEL_Message_Queue_Camera_Pop()) == nullptr) {
      if (std::chrono::steady_clock::now() > give_up) return;
      std::this_thread::yield();
    }
    // The answer is written into the request's own payload, so the fields must be filled in before
    // the reply is called.
    auto* p = static_cast<ZEL_Camera_Open_Payload*>(m->payload);
    p->result = 1;
    p->camera_state = 1;
    p->camera_count = 1;  // differs from the UI's 2
    p->camera[0].width = 1920;
    // The reply comes before the free because it still needs the message. Freeing it remains the
    // job of the thread that popped it.
    ZEL_Message_Call_Reply(m);
    ZEL_Message_Free(m);
    served = true;
  });
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZEL_CUI_Camera_Message_Parser("open"), 1);
  camera.join();
  EXPECT_TRUE(served) << "no open request reached the camera thread";
  // The waiting call and the completion are separate steps. The new state and the controller's
  // answer are checked only after the UI has processed its queued done message here.
  ZEL_UI_Camera_Process();
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  // The count of 1 differs from the configured 2. That is reported as an error text, yet the open
  // still succeeds and the UI takes over the new count.
  EXPECT_NE(err.find("ZEL_CMD_ERROR_CHANGE_CHANNEL_NUM"), std::string::npos) << err;
  EXPECT_NE(out.find("cam open result 1"), std::string::npos);
  EXPECT_EQ(ZEL_Camera_State_Get_Camera_State(), 1);
  EXPECT_EQ(ZEL_Camera_State_Get_Camera_Count(), 1);
  EXPECT_EQ(ZEL_Camera_State_Get_Width(0), 1920);
  std::vector<Reply> r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, 4);
  EXPECT_EQ(r[0].value, 1);
}

// ---- Completion handlers ----

TEST_F(UiTest, CompletionsOfControllerCommandsSendTheirResultCodes) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // The payload begins with the result, the camera state and the camera count. This one offers
  // state 1 along with an error, so a state that is still 2 shows that the handler looked at the
  // result first.
  done(ZEL_MSG_CAMERA_OPEN,
       ZEL_Camera_Open_Payload{kCode(ZEL_CMD_ERROR_INVALID_OPERATION), 1, 2, {}, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(ZEL_Camera_State_Get_Camera_State(), 2) << "a failed open copies nothing";
  done(ZEL_MSG_CAMERA_ON, ZEL_Camera_Open_Payload{kCode(ZEL_CMD_ERROR_INVALID_STATE), 1, 2, {}, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(ZEL_Camera_State_Get_Camera_State(), 1) << "on copies the state also on failure";
  done(ZEL_MSG_CAMERA_CLOSE, ZEL_Camera_Close_Payload{1, 0});
  EXPECT_EQ(ZEL_Camera_State_Get_Camera_State(), 0);
  // Motion detection and the preview are switched on beforehand so that the off completion has
  // something to clear.
  ZEL_Camera_State_Set_Motion(0, 1);
  ZEL_Camera_State_Set_Preview_On(1);
  done(ZEL_MSG_CAMERA_OFF, ZEL_Camera_Off_Payload{1, 1});
  EXPECT_EQ(ZEL_Camera_State_Get_Motion(0), 0);
  EXPECT_EQ(ZEL_Camera_State_Get_Preview_On(), 0);
  // The fields are the result, channel 1 and the rate 25. One completion updates three places, the
  // I-frame interval in the state and in the configuration and the configured frame rate, so the
  // interval follows the rate at one I-frame a second.
  done(ZEL_MSG_FRAME_RATE, ZEL_Camera_Frame_Rate_Payload{1, 1, 25, 0});
  EXPECT_EQ(ZEL_Camera_State_Get_Iframe_Interval(1), 25);
  EXPECT_EQ(ZEL_Camera_Config_Get_Iframe_Interval(1), 25);
  EXPECT_EQ(ZEL_Camera_Config_Get_Frame_Rate(1), 25);
  // Here the rate comes before the channel, the reverse of the frame rate payload. The rate is
  // printed as 8388608 / 1048576 = 8 Mbps.
  done(ZEL_MSG_VIDEO_BITRATE, ZEL_Camera_Video_Bitrate_Payload{1, 8388608, 0});
  EXPECT_EQ(ZEL_Camera_State_Get_Bitrate(0), 8388608);
  // Channel 2 equals the camera count and stands for both channels, so the switch must show up on
  // 0 and on 1.
  done(ZEL_MSG_MOTION_ONOFF, ZEL_Camera_Motion_OnOff_Payload{2, 1, 1, 0});
  EXPECT_EQ(ZEL_Camera_State_Get_Motion(0), 1);
  EXPECT_EQ(ZEL_Camera_State_Get_Motion(1), 1);
  done(ZEL_MSG_CAMERA_ERROR, ZEL_Camera_Error_Payload{0, 2, 0});
  std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("ZEL_UI_Camera_Recovery!!!"), std::string::npos);
  EXPECT_NE(err.find("#\t- Bit Rate \t8 Mbps"), std::string::npos);

  struct Want {
    long mtype;
    int32_t code, value;
  };
  // One answer for each completion, in the order of the calls above. The last belongs to the
  // camera error, whose value is the 2 from the payload's second field.
  const Want want[] = {{4, 4, kCode(ZEL_CMD_ERROR_INVALID_OPERATION)},
                       {1, 1, kCode(ZEL_CMD_ERROR_INVALID_STATE)},
                       {3, 3, 1},
                       {2, 2, 1},
                       {10, 13, 1},
                       {5, 5, 1},
                       {8, 8, 1},
                       {1, 12, 2}};
  std::vector<Reply> r = replies();
  ASSERT_EQ(r.size(), std::size(want));
  for (size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].mtype, want[i].mtype);
    EXPECT_EQ(r[i].code, want[i].code);
    EXPECT_EQ(r[i].length, 4);
    EXPECT_EQ(r[i].value, want[i].value);
  }
  // The prompts of the motion switch.
  EXPECT_EQ(types(take()), (std::vector<int32_t>{400}));
}

TEST_F(UiTest, ACardLostDuringRecordingClearsTheKindsAndPromptsAgain) {
  // A recording, an event and motion detection are set as if under way, so that the loss of the
  // card has each of them to clear.
  ZEL_Camera_State_Set_Recording_Kind(2);
  ZEL_Camera_State_Set_Event_Kind(1);
  ZEL_Camera_State_Set_Motion(0, 1);
  testing::internal::CaptureStderr();
  done(ZEL_MSG_STORAGE_CHANGE, ZEL_Camera_Storage_Payload{1, 0, 0});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ZEL_CMD_ERROR_NO_SDCARD"), std::string::npos);
  EXPECT_EQ(ZEL_Camera_State_Get_Recording_Kind(), 0);
  EXPECT_EQ(ZEL_Camera_State_Get_Event_Kind(), 0);
  EXPECT_EQ(ZEL_Camera_State_Get_Motion(0), 0);
  EXPECT_EQ(ZEL_Camera_State_Get_SD_Status(), 0);
  std::vector<Posted> p = take();
  ASSERT_EQ(types(p), (std::vector<int32_t>{400}));
  EXPECT_EQ(p[0].words[0], 12);
  EXPECT_EQ(zel_timer_is_running(ZEL_UI_Camera_State.timer_sd_prompt), 1) << "the periodic prompt runs";
  // A ready card stops it.
  done(ZEL_MSG_STORAGE_CHANGE, ZEL_Camera_Storage_Payload{1, 1, 0});
  EXPECT_EQ(zel_timer_is_running(ZEL_UI_Camera_State.timer_sd_prompt), 0);
  EXPECT_EQ(ZEL_Camera_State_Get_SD_Status(), 1);
}

// The UI's timers on the test clock: the timer thread checks every 20 ms
// of the clock, from the fixture's start.
class UiTimerTest : public UiTest {
 protected:
  void SetUp() override {
    // The test clock starts before the base fixture creates the timer thread, so that the thread's
    // first wait is already on this clock.
    board::test_clock::start();
    UiTest::SetUp();
    // Time may move only once the timer thread is waiting. Otherwise the first step could pass
    // before the thread had begun to count.
    ASSERT_TRUE(board::test_clock::wait_pending(1)) << "the timer thread at its next check";
  }
  void TearDown() override {
    // The clock is stopped before the base teardown ends the timer thread, so that the thread is
    // not left waiting for time that only a case moves forward.
    board::test_clock::stop();
    UiTest::TearDown();
  }
};

// Without a card the prompt comes again every 15 s, not a check earlier,
// until a ready card stops it.
TEST_F(UiTimerTest, TheCardPromptRepeatsEveryFifteenSecondsUntilACardIsReady) {
  namespace tc = board::test_clock;
  testing::internal::CaptureStderr();
  // The clock stands still between calls to run_until(), so this is also the moment the period
  // starts from, and the due times can be compared exactly.
  const int64_t lost = tc::now_us();
  done(ZEL_MSG_STORAGE_CHANGE, ZEL_Camera_Storage_Payload{1, 0, 0});
  ASSERT_EQ(types(take()), (std::vector<int32_t>{400})) << "the prompt at the loss";
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    // The 20000 us are one check of the timer thread. For k = 1 nothing may come by 14.98 s and
    // the prompt must be there at 15 s; for k = 3 the times are 44.98 s and 45 s. Times are
    // counted from the loss, so a drift would add up and fail a later round.
    ASSERT_TRUE(tc::run_until(lost + k * 15000000 - 20000));
    EXPECT_TRUE(take().empty()) << "one check before the period";
    ASSERT_TRUE(tc::run_until(lost + k * 15000000));
    std::vector<Posted> p = take();
    ASSERT_EQ(types(p), (std::vector<int32_t>{400}));
    EXPECT_EQ(p[0].words[0], 12);
  }
  done(ZEL_MSG_STORAGE_CHANGE, ZEL_Camera_Storage_Payload{1, 1, 0});
  take();
  // The last prompt came at 45 s, so running to 75 s covers two more periods in which a timer
  // still running would have posted.
  ASSERT_TRUE(tc::run_until(lost + 5 * 15000000));
  EXPECT_TRUE(take().empty()) << "a ready card stopped the prompt";
  testing::internal::GetCapturedStderr();
}

TEST_F(UiTest, StopAndRecordAndEventCompletionsKeepTheKinds) {
  testing::internal::CaptureStderr();
  done(ZEL_MSG_RECORD, ZEL_Camera_Record_Payload{1, 2, 0});
  EXPECT_EQ(ZEL_Camera_State_Get_Recording_Kind(), 2);
  done(ZEL_MSG_EVENT, ZEL_Camera_Event_Info{1, 3, 0, 0});
  EXPECT_EQ(ZEL_Camera_State_Get_Event_Kind(), 3);
  ZEL_Camera_Stop_Payload stop{};
  snprintf(stop.first_name, sizeof stop.first_name, "%s", "/mnt/SD0/NORMAL/REC_1.mp4");
  stop.result = 1;
  // The stop completion also brings the card's status. The value -4 is reported as a read-only
  // card and stored, although the stop itself succeeded.
  stop.state = -4;
  done(ZEL_MSG_STOP, stop);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Camera File Name :/mnt/SD0/NORMAL/REC_1.mp4"), std::string::npos);
  EXPECT_NE(err.find("ZEL_CMD_ERROR_SDCARD_READ_ONLY"), std::string::npos);
  EXPECT_EQ(ZEL_Camera_State_Get_Recording_Kind(), 0);
  EXPECT_EQ(ZEL_Camera_State_Get_Event_Kind(), 0);
  EXPECT_EQ(ZEL_Camera_State_Get_SD_Status(), -4);
  std::vector<int32_t> prompts;
  for (const Posted& p : take()) prompts.push_back(p.words[0]);
  // The prompts appear in the order they were requested. The last, 11, is the one for a card that
  // is present but not ready, as in the refusals above.
  EXPECT_EQ(prompts, (std::vector<int32_t>{4, 5, 8, 11}));
}

TEST_F(UiTest, QuitEndsTheLoopOnlyOnSuccess) {
  ZEL_UI_Camera_Set_Running(true);
  // A result of 0 means the quit failed, so the loop has to keep running; only the result 1 below
  // ends it.
  done(ZEL_MSG_QUIT, ZEL_Camera_Value_Payload{0, 0});
  EXPECT_TRUE(ZEL_UI_Camera_Running());
  done(ZEL_MSG_QUIT, ZEL_Camera_Value_Payload{1, 0});
  EXPECT_FALSE(ZEL_UI_Camera_Running());
}

TEST_F(UiTest, FormatAsksFirstThenStopsTheCamerasAndSendsTheRequest) {
  // With the cameras already closed there is nothing to switch off, so the second call sends the
  // request without waiting for a camera thread.
  ZEL_Camera_State_Set_Camera_State(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ZEL_UI_Camera_Format(0), 0);
  EXPECT_EQ(ZEL_Camera_State_Get_Format_State(), 1);
  EXPECT_EQ(types(take()), (std::vector<int32_t>{400}));
  // The same call now counts as the confirmation, because the format state is 1. It moves to 4,
  // posts request 304 for device 0 and asks for prompt 17.
  EXPECT_EQ(ZEL_UI_Camera_Format(0), 0);
  EXPECT_EQ(ZEL_Camera_State_Get_Format_State(), 4);
  std::vector<Posted> p = take();
  ASSERT_EQ(types(p), (std::vector<int32_t>{304, 400}));
  EXPECT_EQ(p[0].words[0], 0);
  EXPECT_EQ(p[1].words[0], 17);
  // The state stays at 4 until the done message arrives, so a further call is refused with prompt
  // 18. The completion below brings it back to 0 and formatting is possible again.
  EXPECT_EQ(ZEL_UI_Camera_Format(0), kCode(ZEL_CMD_ERROR_FORMAT_ERROR)) << "one format at a time";
  EXPECT_EQ(take()[0].words[0], 18);
  ZEL_Camera_Format_Payload end{};
  end.result = 1;
  snprintf(end.label, sizeof end.label, "%s", "ZELCAM");
  done(ZEL_MSG_FORMAT, end);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("#Lavel Name            : ZELCAM"), std::string::npos);
  EXPECT_NE(err.find("#Format Device \t      : SD"), std::string::npos);
  EXPECT_EQ(ZEL_Camera_State_Get_Format_State(), 0);
}

// ---- Displays ----

TEST_F(UiTest, ErrorTextsAndBlocksReadTheState) {
  ZEL_Camera_State_Set_Camera_State(1);
  // The display divides by 1048576 and drops the fraction: 6000000 gives 5.72, which is shown as 5
  // Mbps.
  ZEL_Camera_State_Set_Bitrate(1, 6000000);
  ZEL_Camera_State_Set_Audio_Bitrate(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ZEL_CUI_Camera_Display_Error_Message(ZEL_CMD_ERROR_INVALID_STATE), 0);
  // A known code returns 0. This unknown one returns its low byte, 0x17, and its number must not
  // appear in the output.
  EXPECT_EQ(ZEL_CUI_Camera_Display_Error_Message(0x90005017), 0x17);
  ZEL_CUI_Display_Camera_Video();
  ZEL_CUI_Display_Camera_Audio();
  std::string err = testing::internal::GetCapturedStderr();
  size_t text = err.find("\nZEL Error Message : ZEL_CMD_ERROR_INVALID_STATE\n");
  ASSERT_NE(text, std::string::npos) << err;
  // The search starts at the error text, so the line with the camera state has to come after it.
  EXPECT_NE(err.find("#- Camera State is Open \n", text), std::string::npos);
  EXPECT_NE(err.find("#\t- Bit Rate \t5 Mbps\n"), std::string::npos);
  EXPECT_EQ(err.find("#\t- BitRate\t"), std::string::npos) << "no bit-rate line for a rate of 0";
  EXPECT_EQ(err.find("0x90005017"), std::string::npos);
}

// ---- Status LED and prompts ----

TEST_F(UiTest, CompletionsSetTheStatusLedPatternOfTheCameraState) {
  const ZEL_LED_Path& led = zel_status_led[0];
  // Returns the whole history of values written to the brightness file, not just the present one.
  // That is how the last check can tell a pattern that was left alone from one that was written
  // again with the same value.
  auto brightness = [&] { return board::emu::sysfs()->writes(led.brightness); };
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  done(ZEL_MSG_CAMERA_OPEN, ZEL_Camera_Open_Payload{1, 1, 2, {}, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(brightness(), (std::vector<std::string>{"0", "1"})) << "open: steady on";
  done(ZEL_MSG_CAMERA_ON, ZEL_Camera_Open_Payload{1, 2, 2, {}, 0, 0, 0, 0, 0, 0});
  // The trigger file reads as the kernel shows it, with the chosen trigger in brackets.
  EXPECT_EQ(board::emu::sysfs()->value(led.trigger), "none [timer] heartbeat\n") << "running: the kernel blinks it";
  EXPECT_EQ(brightness().back(), "0");
  done(ZEL_MSG_CAMERA_OFF, ZEL_Camera_Off_Payload{1, 1});
  EXPECT_EQ(brightness().back(), "1") << "off: steady on again";
  const size_t writes = brightness().size();
  // A failed on still copies the camera state, as the completion case shows, so the LED must
  // depend on the result and not on the state alone.
  done(ZEL_MSG_CAMERA_ON, ZEL_Camera_Open_Payload{kCode(ZEL_CMD_ERROR_INVALID_STATE), 1, 2, {}, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(brightness().size(), writes) << "a failed on leaves the pattern";
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
}

TEST_F(UiTest, PromptsAreRequestedByNumberUnlessTheRecorderIsSilent) {
  ZEL_UI_Camera_Play_Prompt(27);
  std::vector<Posted> p = take();
  ASSERT_EQ(types(p), (std::vector<int32_t>{400}));
  EXPECT_EQ(p[0].queue, 6);
  EXPECT_EQ(p[0].words[0], 27);
  ZEL_Camera_State_Set_Silent(1);
  ZEL_UI_Camera_Play_Prompt(27);
  ZEL_Camera_State_Set_SD_Status(0);
  testing::internal::CaptureStderr();
  // The silent setting suppresses only the sound. The refusal keeps its usual error code.
  EXPECT_EQ(ZEL_UI_Camera_Recorde(2), kCode(ZEL_CMD_ERROR_NO_SDCARD));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(take().empty()) << "neither the prompt nor the refusal's prompt";
}

// ---- Key actions ----

// An element's first value as the codec holds it.
long element(unsigned numid) {
  snd_ctl_t* ctl = nullptr;
  // The value -1000 lies outside both volume ranges, so a failed open or read cannot pass for a
  // real level.
  if (snd_ctl_open(&ctl, "default", 0) != 0) return -1000;
  snd_ctl_elem_value_t* v;
  snd_ctl_elem_value_alloca(&v);
  snd_ctl_elem_value_set_numid(v, numid);
  // Setting the numid is enough to address the element, and index 0 reads its first channel.
  long value = snd_ctl_elem_read(ctl, v) == 0 ? snd_ctl_elem_value_get_integer(v, 0) : -1000;
  snd_ctl_close(ctl);
  return value;
}

TEST_F(UiTest, KeyVolumeCyclesReachTheCodecAndOnlyPlaybackPrompts) {
  ASSERT_EQ(board_sound_setup(), 0);
  // The steps depend on each other: playback starts at 90 and goes round 100, 0, 70, 90. The codec
  // value scales with the level and drops the fraction: playback at 70 is -60 + 60 * 70 / 100 =
  // -18, and capture at 70 is 31 * 70 / 100 = 21.7, so 21.
  struct Step {
    int32_t which, level;
    unsigned numid;
    long value;  // playback spans -60..0, capture 0..31
  } steps[] = {{0, 100, ZEL_MIXER_NUMID_PLAYBACK, 0},  {0, 0, ZEL_MIXER_NUMID_PLAYBACK, -60},
               {0, 70, ZEL_MIXER_NUMID_PLAYBACK, -18}, {0, 90, ZEL_MIXER_NUMID_PLAYBACK, -6},
               {1, 100, ZEL_MIXER_NUMID_CAPTURE, 31},  {1, 0, ZEL_MIXER_NUMID_CAPTURE, 0},
               {1, 70, ZEL_MIXER_NUMID_CAPTURE, 21}};
  testing::internal::CaptureStderr();
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.which << " to " << s.level);
    EXPECT_EQ(ZEL_Camera_Key_Action_Volume_Cycle(s.which), 0);
    // A level must agree in three places: the recorder's state, the mixer's own record and the
    // codec element read through ALSA.
    EXPECT_EQ(s.which == 0 ? ZEL_Camera_State_Get_Playback_Volume() : ZEL_Camera_State_Get_Capture_Volume(), s.level);
    EXPECT_EQ(s.which == 0 ? ZEL_Audio_Mixer_Get_Volume() : ZEL_Audio_Mixer_Get_Capture_Volume(), s.level);
    EXPECT_EQ(element(s.numid), s.value);
    std::vector<Posted> p = take();
    if (s.which == 0) {
      ASSERT_EQ(types(p), (std::vector<int32_t>{400}));
      EXPECT_EQ(p[0].words[0], 32);
    } else {
      EXPECT_TRUE(p.empty());
    }
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("#Current CapTure Volume Level = 70"), std::string::npos);
}

TEST_F(UiTest, KeyActionsBecomeTheRequestsOfTheState) {
  testing::internal::CaptureStderr();
  // The G-sensor threshold goes round 1.2, 4.0, 0.1 g. Its place in the
  // round lasts as long as the process (earlier cases of this binary may
  // have moved it), so the round is judged from wherever it stands.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ZEL_Camera_Key_Action_GSensor_Threshold_Cycle(), 0);
  std::vector<double> thresholds;
  for (const Posted& p : take()) {
    EXPECT_EQ(p.queue, 3);
    EXPECT_EQ(p.type, 103);
    double g;
    memcpy(&g, p.bytes.data(), sizeof g);
    thresholds.push_back(g);
  }
  const std::vector<double> round = {1.2, 4.0, 0.1};
  ASSERT_EQ(thresholds.size(), 4u);
  // If the first threshold is 4.0, at is 1 and the expected order is 4.0, 0.1, 1.2, 4.0. A value
  // outside the round gives index 3, which the next assertion catches. Four presses show that the
  // round closes.
  const size_t at = static_cast<size_t>(std::find(round.begin(), round.end(), thresholds[0]) - round.begin());
  ASSERT_LT(at, round.size()) << thresholds[0];
  EXPECT_EQ(thresholds, (std::vector<double>{round[at], round[(at + 1) % 3], round[(at + 2) % 3], round[at]}));

  // The key event (cause 3); refused while the recorder is silent.
  EXPECT_EQ(ZEL_Camera_Key_Action_Event(), 0);
  std::vector<Posted> p = take();
  ASSERT_EQ(types(p), (std::vector<int32_t>{10}));
  EXPECT_EQ(p[0].words[1], 3);
  ZEL_Camera_State_Set_Silent(1);
  EXPECT_EQ(ZEL_Camera_Key_Action_Event(), kCode(ZEL_CMD_ERROR_INVALID_STATE));
  EXPECT_TRUE(take().empty());
  // The silent setting is taken back, since it would also refuse the record request that follows.
  ZEL_Camera_State_Set_Silent(0);

  // Nothing records: automatic recording; recording with motion detection
  // on: stop, and motion detection off on every channel.
  EXPECT_EQ(ZEL_Camera_Key_Action_Record_Or_Stop(), 0);
  p = take();
  ASSERT_EQ(types(p), (std::vector<int32_t>{16}));
  EXPECT_EQ(p[0].words[1], 2);
  ZEL_Camera_State_Set_Recording_Kind(2);
  ZEL_Camera_State_Set_Motion(1, 1);
  EXPECT_EQ(ZEL_Camera_Key_Action_Record_Or_Stop(), 0);
  p = take();
  ASSERT_EQ(types(p), (std::vector<int32_t>{19, 33}));
  // The first word, 2, is the camera count and so means both channels; the 0 after it switches
  // detection off.
  EXPECT_EQ(p[1].words[0], 2);
  EXPECT_EQ(p[1].words[1], 0);
  // Motion detection of one channel flips.
  EXPECT_EQ(ZEL_Camera_Key_Action_Motion_Toggle(1), 0);
  EXPECT_EQ(ZEL_Camera_Key_Action_Motion_Toggle(0), 0);
  p = take();
  ASSERT_EQ(types(p), (std::vector<int32_t>{33, 33}));
  // The requests above were only posted and never completed, so the state still has detection on
  // for channel 1 and off for channel 0. The keys therefore ask for 1 off and 0 on.
  EXPECT_EQ((std::vector<int32_t>{p[0].words[0], p[0].words[1], p[1].words[0], p[1].words[1]}),
            (std::vector<int32_t>{1, 0, 0, 1}));

  // Preview off: on, one channel on the LCD; display mode 0 moves to 1;
  // both cameras snap; cameras that are not running start automatically
  // (running ones switch off: a request that waits for the camera thread).
  EXPECT_EQ(ZEL_Camera_Key_Action_Preview_Toggle(), 0);
  EXPECT_EQ(ZEL_Camera_Key_Action_Display_Mode_Cycle(), 0);
  EXPECT_EQ(ZEL_Camera_Key_Action_Capture_JPEG(), 0);
  p = take();
  ASSERT_EQ(types(p), (std::vector<int32_t>{15, 46, 35}));
  // The first word is skipped and the remaining four compared: preview on, channel 0, device 1 and
  // -1.
  EXPECT_EQ((std::vector<int32_t>(p[0].words.begin() + 1, p[0].words.end())), (std::vector<int32_t>{1, 0, 1, -1}));
  EXPECT_EQ(p[1].words[1], 1);
  EXPECT_EQ(p[2].words[0], 2);
  ZEL_Camera_State_Set_Camera_State(1);
  EXPECT_EQ(ZEL_Camera_Key_Action_Auto_Start_Or_Off(), 0);
  p = take();
  ASSERT_EQ(types(p), (std::vector<int32_t>{37}));
  EXPECT_EQ(p[0].words[1], 2);
  // Words 1 and 24 hold the same values as those sent by the console line "start auto on".
  EXPECT_EQ(p[0].words[24], 1);

  // The motion sensitivity goes round low, middle, high from the setting.
  ASSERT_TRUE(ZEL_Camera_Config_Set_Setting(304, 1));  // middle
  // The setting holds 0 for low, 1 for middle and 2 for high, so from middle the round is 2, 0, 1.
  // The 304 here is a setting's number and has nothing to do with the format request of the same
  // number.
  for (int32_t want : {2, 0, 1}) {
    EXPECT_EQ(ZEL_Camera_Key_Action_Motion_Sensitivity_Cycle(), 0);
    EXPECT_EQ(ZEL_Camera_Config_Get_Setting(304), want);
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Camera Motion Detector Level : High"), std::string::npos);
}

TEST_F(UiTest, KeyReportOfOpenFilesListsTheRecordingFileTable) {
  root.write_file("/mnt/SD0/INFINITE/REC_1_0.mp4", "");
  testing::internal::CaptureStderr();
  // The file already exists on disk but is not open, so the report counts none. The count comes
  // from the table of open files, not from the directory.
  EXPECT_EQ(ZEL_Camera_Key_Action_Report_Open_Files(), 0);
  FILE* f = ZEL_camera_fopen("/mnt/SD0/INFINITE/REC_1_0.mp4", "w+");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ZEL_Camera_Key_Action_Report_Open_Files(), 1);
  // A file opened with ZEL_camera_fopen() is closed with ZEL_ffclose(), which also takes it out of
  // the table; the next report is back at 0.
  ZEL_ffclose(f);
  EXPECT_EQ(ZEL_Camera_Key_Action_Report_Open_Files(), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(" : /mnt/SD0/INFINITE/REC_1_0.mp4\n"), std::string::npos);
}

}  // namespace
