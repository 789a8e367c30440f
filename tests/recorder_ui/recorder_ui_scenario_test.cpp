// A whole recording driven only through the controller's queues: the UI
// thread takes the command lines, the camera thread runs the graph, and the
// store ends up with the continuous recording and the event.
#include <signal.h>
#include <sys/msg.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "board/emu/input.h"
#include "board/emu/storage.h"
#include "board/emu/sysfs.h"
#include "platform/zel_led.h"
#include "platform/zel_error_codes.h"
#include "platform/zel_timer.h"
#include "recorder/app/zel_etc.h"
#include "recorder/app/zel_ipc_recorder.h"
#include "recorder/app/zel_recorder_seams.h"
#include "recorder/app/zel_recorder_state.h"
#include "recorder/app/zel_ui_camera.h"
#include "tests/camera_client/camera_client_fixture.h"

namespace {

using namespace std::chrono_literals;

class RecorderScenarioTest : public camtest::CameraClientTest {
 protected:
  static void SetUpTestSuite() {
    key_t base = static_cast<key_t>(0x33000000 | ((getpid() & 0x3fffff) << 2));
    setenv("ZEL_IPC_STATUS_KEY", std::to_string(base).c_str(), 1);
    setenv("ZEL_IPC_REQUEST_KEY", std::to_string(base + 1).c_str(), 1);
    setenv("ZEL_IPC_REPLY_KEY", std::to_string(base + 2).c_str(), 1);
    setenv("ZEL_IPC_REMOVE_AT_EXIT", "1", 1);
  }
  void SetUp() override {
    CameraClientTest::SetUp();
    zel_timer_create();
    ASSERT_EQ(zel_timer_thread_create(zel_timer_get_service()), 0);
    for (int sig : {SIGINT, SIGTERM, SIGABRT, SIGSEGV}) signal(sig, SIG_DFL);
    ASSERT_EQ(ipc_init(), 0);
  }
  void TearDown() override {
    ipc_reset_signals();
    ipc_deinit();
    CameraClientTest::TearDown();
    zel_timer_thread_stop();
  }

  void send(const char* text) {
    struct {
      long mtype;
      int32_t code, length;
      char text[100];
    } m{1, 0, 0, {}};
    snprintf(m.text, sizeof m.text, "%s", text);
    ASSERT_EQ(msgsnd(ipc_request_queue_id(), &m, 108, 0), 0);
  }
  // The next reply within the limit: {code, value}, or {0, 0}. A camera
  // error and its recovery (code 12) may come between at any time and are
  // passed over.
  static std::pair<int32_t, int32_t> reply(std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    struct {
      long mtype;
      int32_t words[3];
    } m{};
    while (std::chrono::steady_clock::now() < end) {
      if (msgrcv(ipc_reply_queue_id(), &m, 12, 0, IPC_NOWAIT) == 12 && m.words[0] != 12) return {m.words[0], m.words[2]};
      std::this_thread::sleep_for(5ms);
    }
    return {0, 0};
  }
  // The block the controller sees (the shared segment of the link).
  static std::string rec_path() {
    const ZelCameraStatusBlock* b = ZEL_Camera_Status_Block.load();
    return b == nullptr ? std::string() : std::string(b->rec_path, strnlen(b->rec_path, sizeof b->rec_path));
  }
  static int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
  // The newest record's GOPs on the card from the zone's start, read from
  // the card image as they lie there, and channel 0's pictures in them.
  struct OnCard {
    int gops = 0;
    long video_frames = 0;
  };
  static OnCard RecordOnCard(uint32_t zone_start) {
    OnCard found;
    const auto first = qrxtest::read_record<qrx::QrxGopHeader>(zone_start);
    if (!qrx::is_start_code(first.start_code) || first.start_code == qrx::kStartCodeBase || first.size == 0)
      return found;
    uint32_t sector = zone_start;
    for (int guard = 0; guard < 10000; ++guard) {
      const qrxtest::Gop g = qrxtest::read_gop(sector);
      if (g.header.start_code != first.start_code || g.header.size == 0 || g.header.cur != sector) break;
      ++found.gops;
      for (const auto& p : g.packets) found.video_frames += p.stream == 0 && p.media == qrx::kMediaVideo;
      sector = g.header.next;
    }
    return found;
  }
  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

TEST_F(RecorderScenarioTest, OnAutorecEventStopOffCloseExitLeaveTheRecordingAndTheEvent) {
  // Short event windows for the test, set before the UI thread exists: the
  // controller's queues carry no ordering the thread sanitizer can see.
  zel_camera_omx_get_client()->pre_event_seconds = 2;
  zel_camera_omx_get_client()->post_event_seconds = 2;
  const auto keys = board::emu::device<board::emu::KeyInput>(board::emu::kKeyDevice);
  ASSERT_TRUE(keys);
  pthread_t ui{};
  ASSERT_EQ(ZEL_Camera_UI_Create(&ui, nullptr), 0);
  EXPECT_TRUE(wait_for([&] { return keys->readers() == 1; })) << "the UI thread holds the key device open";
  // The card is reported ready, as the card supervision does.
  ASSERT_GE(ZEL_Camera_Storage_Change_Request(1, 1), 0);
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_SD_Status() == 1; }));

  send("open");
  EXPECT_EQ(reply(), std::make_pair(4, 1));
  send("on");
  EXPECT_EQ(reply(), std::make_pair(1, 1));
  EXPECT_EQ(board::emu::sysfs()->value(zel_status_led[0].trigger), "none [timer] heartbeat\n")
      << "running: the status LED blinks";
  send("autorec");
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_Recording_Kind() == 2; }));
  std::this_thread::sleep_for(2s);
#if !defined(__SANITIZE_THREAD__)
  // Read as the controller reads the block, without a lock.
  EXPECT_NE(rec_path().find("/mnt/SD0/INFINITE/REC_"), std::string::npos) << rec_path();
#endif
  send("event");
  EXPECT_EQ(reply(), std::make_pair(10, 1)) << "the camera client answers a started event";
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_Event_Kind() == 1; }));
#if !defined(__SANITIZE_THREAD__)
  EXPECT_TRUE(wait_for([] { return rec_path().find("/mnt/SD0/EVENT/EVT_") != std::string::npos; })) << rec_path();
#endif
  std::this_thread::sleep_for(3s);  // the post-event seconds
  send("stop");
  send("off");
  EXPECT_EQ(reply(), std::make_pair(2, 1));
  send("close");
  EXPECT_EQ(reply(), std::make_pair(3, 1));
  send("exit");
  ASSERT_EQ(pthread_join(ui, nullptr), 0);
  camera_thread_.join();  // the quit ended it
  EXPECT_EQ(keys->readers(), 0) << "the key device is closed at the UI thread's end";

  const std::string rec = FileNotice("/mnt/SD0/INFINITE/REC_", 1s);
  const std::string evt = FileNotice("/mnt/SD0/EVENT/EVT_", 1s);
  ASSERT_FALSE(rec.empty());
  ASSERT_FALSE(evt.empty());
  EXPECT_EQ(access(root.path(rec).c_str(), F_OK), 0) << rec;
  EXPECT_EQ(access(root.path(evt).c_str(), F_OK), 0) << evt;
  BecomeReader();
  const std::vector<std::string> recs = Records(1), evts = Records(0);
  ASSERT_GE(recs.size(), 1u);
  EXPECT_EQ(recs[0].rfind("REC_", 0), 0u) << recs[0];
  ASSERT_GE(evts.size(), 1u);
  EXPECT_EQ(evts[0].rfind("EVT_", 0), 0u) << evts[0];
}

// The card pulled in the middle of a continuous recording, with the card
// supervision running as in the recorder: the recording stops at once and
// in order, nothing hangs on the missing card, the controller's event is
// refused for the missing card, and once the card is back and rescanned the
// interrupted record is recovered with what was written before the pull,
// and recording goes on into a new record.
TEST_F(RecorderScenarioTest, CardPulledWhileRecordingStopsInOrderAndTheRecordIsRecovered) {
  std::shared_ptr<board::emu::Storage> slot = board::emu::storage();
  pthread_t ui{}, etc{};
  ASSERT_EQ(ZEL_Camera_UI_Create(&ui, nullptr), 0);
  ASSERT_EQ(ZEL_Camera_ETC_Create(&etc, nullptr), 0);
  // The supervision's first check finds the card mounted and reports it ready.
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_SD_Status() == 1; }));

  send("open");
  EXPECT_EQ(reply(), std::make_pair(4, 1));
  send("on");
  EXPECT_EQ(reply(), std::make_pair(1, 1));
  send("autorec");
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_Recording_Kind() == 2; }));
  // Pulled once two GOPs of the record are on the card.
  const uint32_t zone_start = qrxtest::read_record<qrx::QrxLayoutHeader>(qrx::kLayoutSector).zone[2];
  ASSERT_TRUE(wait_for([&] { return RecordOnCard(zone_start).gops >= 2; })) << "zone 1 at " << zone_start;

  testing::internal::CaptureStderr();
  slot->eject_card();
  slot->remove_mount("/mnt/SD0");
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_SD_Status() == 0; }));
  EXPECT_EQ(ZEL_ETC_Get_SD_Status(), 0);
  EXPECT_EQ(ZEL_Camera_State_Get_Recording_Kind(), 0);
  EXPECT_EQ(ZEL_Camera_State_Get_Event_Kind(), 0);
  // What reached the card before the pull; nothing more can reach it now.
  const OnCard before_pull = RecordOnCard(zone_start);
  send("event");
  EXPECT_EQ(reply(1500ms), std::make_pair(0, 0)) << "a refused event sends no event code";
  // The pull is reported once by the storage change, the event's refusal once.
  const std::string reported = testing::internal::GetCapturedStderr();
  const std::string no_card = "ZEL Error Message : ZEL_CMD_ERROR_NO_SDCARD";
  EXPECT_NE(reported.find("[ZEL_UI_Camera_Storage_Done:"), std::string::npos) << reported;
  EXPECT_EQ(occurrences(reported, no_card), 2) << reported;

  slot->insert_card(true);
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_SD_Status() == 1; }));
  send("rescan");
  EXPECT_EQ(reply(), std::make_pair(6, 1)) << "the store restarted on the card that came back";
  send("autorec");
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_Recording_Kind() == 2; }));
  std::this_thread::sleep_for(2s);
  send("stop");
  send("off");
  EXPECT_EQ(reply(), std::make_pair(2, 1));
  send("close");
  EXPECT_EQ(reply(), std::make_pair(3, 1));
  send("exit");
  ASSERT_EQ(pthread_join(ui, nullptr), 0);
  camera_thread_.join();
  ASSERT_GE(ZEL_ETC_Stop_Request(), 0);
  ASSERT_EQ(pthread_join(etc, nullptr), 0);

  // Newest first: the record after the card came back, then the one the
  // pull interrupted, with what it had written before the pull.
  BecomeReader();
  const std::vector<std::string> recs = Records(1);
  ASSERT_EQ(recs.size(), 2u);
  const std::vector<camtest::Packet> interrupted = Play(1, recs[1]);
  const std::vector<camtest::Packet> resumed = Play(1, recs[0]);
  auto video_frames = [](const std::vector<camtest::Packet>& packets) {
    return std::count_if(packets.begin(), packets.end(),
                         [](const camtest::Packet& p) { return p.stream == 0 && p.media == qrx::kMediaVideo; });
  };
  EXPECT_EQ(video_frames(interrupted), before_pull.video_frames) << recs[1];
  EXPECT_GE(before_pull.video_frames, 2 * kFps);
  EXPECT_GT(video_frames(resumed), 0) << recs[0];
}

}  // namespace
