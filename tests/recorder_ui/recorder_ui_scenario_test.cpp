// A whole recording driven only through the controller's queues: the UI
// thread takes the command lines, the camera thread runs the graph, and the
// store ends up with the continuous recording and the event.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "board/emu/input.h"
#include "board/emu/nand_flash.h"
#include "board/emu/storage.h"
#include "board/emu/sysfs.h"
#include "platform/zel_crc.h"
#include "platform/zel_error_codes.h"
#include "platform/zel_led.h"
#include "platform/zel_mkfs.h"
#include "platform/zel_timer.h"
#include "recorder/app/zel_etc.h"
#include "recorder/app/zel_ipc_recorder.h"
#include "recorder/app/zel_recorder_app.h"
#include "recorder/app/zel_recorder_seams.h"
#include "recorder/app/zel_recorder_state.h"
#include "recorder/app/zel_ui_camera.h"
#include "tests/camera_client/camera_client_fixture.h"
#include "tests/support/jpeg_judge.h"
#include "tests/support/run_tool.h"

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
      if (msgrcv(ipc_reply_queue_id(), &m, 12, 0, IPC_NOWAIT) == 12 && m.words[0] != 12)
        return {m.words[0], m.words[2]};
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
  static long VideoFrames(const std::vector<camtest::Packet>& packets) {
    return std::count_if(packets.begin(), packets.end(),
                         [](const camtest::Packet& p) { return p.stream == 0 && p.media == qrx::kMediaVideo; });
  }
  // The list entry of a record of the zone, as the card holds it.
  static qrx::QrxListEntry Entry(int zone, const std::string& name) {
    for (uint32_t i = 0; i < 64; ++i) {  // a test card holds a few records
      qrx::QrxListEntry e{};
      if (QRX_GetListEntry(zone, i, &e) == 1 && name == std::string(e.name, strnlen(e.name, sizeof e.name))) return e;
    }
    ADD_FAILURE() << "no list entry " << name;
    return {};
  }
  // The UI and ETC threads as the recorder runs them; the card supervision
  // reports what the slot holds.
  void StartThreads() {
    ASSERT_EQ(ZEL_Camera_UI_Create(&ui_thread_, nullptr), 0);
    ASSERT_EQ(ZEL_Camera_ETC_Create(&etc_thread_, nullptr), 0);
  }
  // "open" and "on", each answered as done.
  void OpenOn() {
    send("open");
    EXPECT_EQ(reply(), std::make_pair(4, 1));
    send("on");
    EXPECT_EQ(reply(), std::make_pair(1, 1));
  }
  // Continuous recording, asked for and begun.
  void Autorec() {
    send("autorec");
    ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_Recording_Kind() == 2; }));
  }
  void RecordTwoSeconds() {
    ASSERT_NO_FATAL_FAILURE(Autorec());
    std::this_thread::sleep_for(2s);
    send("stop");
  }
  void OffCloseExit() {
    send("off");
    EXPECT_EQ(reply(), std::make_pair(2, 1));
    send("close");
    EXPECT_EQ(reply(), std::make_pair(3, 1));
    Exit();
  }
  void Exit() {
    send("exit");
    ASSERT_EQ(pthread_join(ui_thread_, nullptr), 0);
    camera_thread_.join();
    ASSERT_GE(ZEL_ETC_Stop_Request(), 0);
    ASSERT_EQ(pthread_join(etc_thread_, nullptr), 0);
  }
  // Waits for a camera report (code 12) to the controller with the value.
  static bool CameraReport(int32_t value, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    struct {
      long mtype;
      int32_t words[3];
    } m{};
    while (std::chrono::steady_clock::now() < end) {
      if (msgrcv(ipc_reply_queue_id(), &m, 12, 0, IPC_NOWAIT) == 12 && m.words[0] == 12 && m.words[2] == value)
        return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Names of the files in a card folder that end in suffix.
  std::vector<std::string> FilesIn(const std::string& folder, const std::string& suffix) const {
    std::vector<std::string> names;
    if (DIR* d = opendir(root.path(folder).c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).ends_with(suffix)) names.emplace_back(e->d_name);
      closedir(d);
    }
    return names;
  }
  pthread_t ui_thread_{}, etc_thread_{};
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

  OpenOn();
  EXPECT_EQ(board::emu::sysfs()->value(zel_status_led[0].trigger), "none [timer] heartbeat\n")
      << "running: the status LED blinks";
  ASSERT_NO_FATAL_FAILURE(Autorec());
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
  StartThreads();
  // The supervision's first check finds the card mounted and reports it ready.
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_SD_Status() == 1; }));

  OpenOn();
  ASSERT_NO_FATAL_FAILURE(Autorec());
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
  EXPECT_NE(reported.find("[ZEL_UI_Camera_Hotplug_Device_InOut_Done:"), std::string::npos) << reported;
  EXPECT_EQ(occurrences(reported, no_card), 2) << reported;

  slot->insert_card(true);
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_SD_Status() == 1; }));
  send("rescan");
  EXPECT_EQ(reply(), std::make_pair(6, 1)) << "the store restarted on the card that came back";
  ASSERT_NO_FATAL_FAILURE(Autorec());
  std::this_thread::sleep_for(2s);
  send("stop");
  ASSERT_NO_FATAL_FAILURE(OffCloseExit());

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

// Pulled in the middle of a continuous recording and put back, with no
// rescan: the next recording's record holds only its own pictures (nothing
// the pulled card never got is carried into it), its list entry agrees with
// its chain, and the pulled record is complete with what reached the card.
// Recording does not start again by itself: the controller asks for it.
TEST_F(RecorderScenarioTest, ACardPutBackTakesTheNextRecordingAloneAndThePulledRecordComplete) {
  std::shared_ptr<board::emu::Storage> slot = board::emu::storage();
  StartThreads();
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_SD_Status() == 1; }));
  OpenOn();
  ASSERT_NO_FATAL_FAILURE(Autorec());
  const uint32_t zone_start = qrxtest::read_record<qrx::QrxLayoutHeader>(qrx::kLayoutSector).zone[2];
  ASSERT_TRUE(wait_for([&] { return RecordOnCard(zone_start).gops >= 2; }));

  slot->eject_card();
  slot->remove_mount("/mnt/SD0");
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_SD_Status() == 0; }));
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_Recording_Kind() == 0; }));
  const OnCard before_pull = RecordOnCard(zone_start);
  // Pictures keep coming while the card is out; none of them may surface.
  std::this_thread::sleep_for(1s);

  slot->insert_card(true);
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_SD_Status() == 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ZEL_Camera_State_Get_Recording_Kind(), 0) << "recording resumed without being asked";
  RecordTwoSeconds();
  OffCloseExit();

  BecomeReader();
  const std::vector<std::string> recs = Records(1);
  ASSERT_EQ(recs.size(), 2u);
  const std::vector<camtest::Packet> pulled = Play(1, recs[1]);
  const std::vector<camtest::Packet> next = Play(1, recs[0]);
  EXPECT_EQ(VideoFrames(pulled), before_pull.video_frames) << recs[1];
  EXPECT_EQ(Entry(1, recs[1]).frames[0], VideoFrames(pulled)) << "the pulled record was completed";
  ASSERT_GT(VideoFrames(next), 0);
  EXPECT_EQ(Entry(1, recs[0]).frames[0], VideoFrames(next));
  // Its pictures start at its own beginning and run forward.
  uint32_t last = 0;
  bool first = true;
  for (const camtest::Packet& p : next) {
    if (p.stream != 0 || p.media != qrx::kMediaVideo) continue;
    if (first) {
      EXPECT_LT(p.time, 1000u) << "the record begins with older pictures";
    }
    EXPECT_TRUE(first || p.time > last) << p.time << " after " << last;
    first = false;
    last = p.time;
  }
}

// No card when the recorder starts: the store finds none; the card put in
// later, while the cameras are closed, is checked and taken, and the first
// recording on it is in the store.
TEST_F(RecorderScenarioTest, ACardInsertedAfterTheStartTakesTheRecording) {
  std::shared_ptr<board::emu::Storage> slot = board::emu::storage();
  QRX_Deinit();
  slot->eject_card();
  slot->remove_mount("/mnt/SD0");
  ZEL_ETC_Store_SD_Status(kZelSdNoCard);
  ZEL_Camera_App_Store_Start();  // as the recorder's start-up does
  StartThreads();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ZEL_ETC_Get_SD_Status(), 0);

  slot->insert_card(true);
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_SD_Status() == 1; }));
  OpenOn();
  RecordTwoSeconds();
  OffCloseExit();

  EXPECT_FALSE(FilesIn("/mnt/SD0/INFINITE", "_0.mp4").empty()) << "no head file";
  BecomeReader();
  const std::vector<std::string> recs = Records(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_GT(VideoFrames(Play(1, recs[0])), 0);
}

// A fresh card has no snapshot folder: the card supervision makes it with
// the recording folders, and a snapshot is a picture djpeg reads.
TEST_F(RecorderScenarioTest, ASnapshotOnAFreshCardIsAPicture) {
  for (const char* d : {"/mnt/SD0/INFINITE", "/mnt/SD0/EVENT", "/mnt/SD0/CAPTURE", "/mnt/SD0/USER", "/mnt/SD0/PARKING"})
    ASSERT_EQ(rmdir(root.path(d).c_str()), 0) << d;
  StartThreads();
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_SD_Status() == 1; }));
  OpenOn();
  send("cap -i0");
  ASSERT_TRUE(wait_for([&] { return !FilesIn("/mnt/SD0/CAPTURE", ".jpg").empty(); })) << "no snapshot";
  const std::string picture = root.path("/mnt/SD0/CAPTURE/" + FilesIn("/mnt/SD0/CAPTURE", ".jpg")[0]);
  // The snapshot is whole once it ends in its end-of-image marker.
  std::string snapshot;
  ASSERT_TRUE(wait_for([&] {
    snapshot = zeltest::read_all(picture);
    return snapshot.size() > 100 && snapshot.ends_with("\xFF\xD9");
  })) << "the snapshot was not written whole";

  // Without the folder nothing can be written: the snapshot and the burst
  // are reported as failures, on the console and to the controller.
  std::filesystem::remove_all(root.path("/mnt/SD0/CAPTURE"));
  testing::internal::CaptureStderr();
  const int32_t failed = static_cast<int32_t>(ZEL_CMD_ERROR_INVALID_OPERATION);
  send("cap -i0");
  EXPECT_TRUE(CameraReport(failed)) << "no failure for the snapshot";
  send("acap -i0 -n2");
  EXPECT_TRUE(CameraReport(failed)) << "no failure for the burst";
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("Capture Failed: no picture was written"), std::string::npos) << console;
  EXPECT_NE(console.find("Auto Jpeg Enc Failed: 2 pictures were not written"), std::string::npos) << console;
  EXPECT_EQ(console.find("Auto Jpeg Enc Complete"), std::string::npos) << console;
  OffCloseExit();

  // Judged once the recorder's threads have ended (a program started beside
  // the running graph would read the environment while it changes).
  const std::string copy = root.dir() + "/snapshot.jpg";
  FILE* f = fopen(copy.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(snapshot.data(), 1, snapshot.size(), f), snapshot.size());
  fclose(f);
  const zeltest::Decoded jpeg = zeltest::djpeg(copy, root.dir() + "/snapshot.pnm");
  EXPECT_EQ(jpeg.status, 0) << jpeg.warnings;
  EXPECT_EQ(jpeg.width, static_cast<uint32_t>(kW));
  EXPECT_EQ(jpeg.height, static_cast<uint32_t>(kH));
}

// "format -n0" twice within the window while recording: the recording
// stops, the cameras close, the card's file system is made again with the
// recorder's label, and the card comes back as a freshly prepared one: its
// folders there, no file of before, the store's zones empty, and the next
// recording in the store.
TEST_F(RecorderScenarioTest, FormatLeavesTheCardAsFreshlyPrepared) {
  // The board's tool, where the recorder finds it: beside its own folder.
  root.write_file("/bin/mkdosfs", "#!/bin/sh\n");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(root.dir().c_str()), 0);
  struct Back {
    const char* dir;
    ~Back() { EXPECT_EQ(chdir(dir), 0); }
  } back{cwd};
  StartThreads();
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_SD_Status() == 1; }));
  OpenOn();
  RecordTwoSeconds();
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_Recording_Kind() == 0; }));
  ASSERT_TRUE(wait_for([&] { return !FilesIn("/mnt/SD0/INFINITE", "_0.mp4").empty(); }));
  const std::string before = "/mnt/SD0/INFINITE/" + FilesIn("/mnt/SD0/INFINITE", "_0.mp4")[0];
  root.write_file("/mnt/SD0/notes.txt", "kept?");
  board::emu::clear_command_log();

  send("format -n0");
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_Format_State() == 1; }));
  send("format -n0");
  // The cameras are switched off and closed first, as the controller hears.
  EXPECT_EQ(reply(), std::make_pair(2, 1));
  EXPECT_EQ(reply(), std::make_pair(3, 1));
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_Format_State() == 0; }, 30s)) << "no format end";
  EXPECT_EQ(ZEL_Camera_State_Get_SD_Status(), 1);
  const auto commands = board::emu::command_log();
  EXPECT_NE(std::find(commands.begin(), commands.end(),
                      std::vector<std::string>{"./bin/mkdosfs", "-L", "ZEL", "/dev/mmcblk0p1"}),
            commands.end());
  EXPECT_EQ(board::emu::storage()->card_label(), "ZEL");
  EXPECT_NE(access(root.path(before).c_str(), F_OK), 0) << "a file of before the format";
  EXPECT_NE(access(root.path("/mnt/SD0/notes.txt").c_str(), F_OK), 0);
  for (const char* d : {"/mnt/SD0/INFINITE", "/mnt/SD0/EVENT", "/mnt/SD0/PARKING", "/mnt/SD0/CAPTURE"})
    EXPECT_EQ(access(root.path(d).c_str(), F_OK), 0) << d;
  EXPECT_EQ(RecordOnCard(qrxtest::read_record<qrx::QrxLayoutHeader>(qrx::kLayoutSector).zone[2]).gops, 0)
      << "the store's zone still holds the record of before";

  OpenOn();
  RecordTwoSeconds();
  OffCloseExit();
  BecomeReader();
  const std::vector<std::string> recs = Records(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_GT(VideoFrames(Play(1, recs[0])), 0);
}

// The card filled by recordings: once its file system is 95 % full, each
// recording closed on it makes room by deleting the oldest recording files,
// and the newer ones stay. The card's capacity is its own, not the host's.
TEST_F(RecorderScenarioTest, ACardFilledLosesItsOldestRecordingsFirst) {
  std::shared_ptr<board::emu::Storage> slot = board::emu::storage();
  StartThreads();
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_SD_Status() == 1; }));
  OpenOn();
  std::vector<std::string> first, second;
  for (std::vector<std::string>* heads : {&first, &second}) {
    const std::vector<std::string> before = FilesIn("/mnt/SD0/INFINITE", ".mp4");
    RecordTwoSeconds();
    ASSERT_TRUE(wait_for([] { return ZEL_Camera_State_Get_Recording_Kind() == 0; }));
    std::this_thread::sleep_for(1200ms);  // the next recording's files are a second newer
    for (const std::string& h : FilesIn("/mnt/SD0/INFINITE", ".mp4"))
      if (std::find(before.begin(), before.end(), h) == before.end()) heads->push_back(h);
    ASSERT_FALSE(heads->empty());
  }
  // Nothing was deleted while the card had room.
  EXPECT_EQ(FilesIn("/mnt/SD0/INFINITE", ".mp4").size(), first.size() + second.size());

  // The card is now 97 % full: its capacity is what the files take.
  ZEL_STAT_Device_Info card{};
  ASSERT_EQ(ZEL_STAT_Get_Device_Info("/mnt/SD0", &card), 1);
  ASSERT_GT(card.used, 0u);
  slot->set_card_capacity(card.used * 100 / 97);
  ASSERT_EQ(ZEL_STAT_Get_Device_Info("/mnt/SD0", &card), 1);
  EXPECT_GE(card.used * 100, card.total * 96) << card.used << " of " << card.total;

  RecordTwoSeconds();
  ASSERT_TRUE(wait_for([&] {
    const std::vector<std::string> now = FilesIn("/mnt/SD0/INFINITE", ".mp4");
    return std::find(now.begin(), now.end(), first[0]) == now.end();
  })) << "the oldest recording is still there";
  OffCloseExit();
  const std::vector<std::string> left = FilesIn("/mnt/SD0/INFINITE", ".mp4");
  for (const std::string& h : second) EXPECT_NE(std::find(left.begin(), left.end(), h), left.end()) << h;
  EXPECT_GT(left.size(), second.size()) << "the newest recording is there";
}

// A firmware package on a card put in the slot: with the cameras closed it
// is installed and the recorder reboots; a package with a damaged image
// writes nothing, stays on the card, and the recorder does not reboot.
// A firmware package on a card put in the slot: with the cameras closed it
// is installed and the recorder reboots; a package with a damaged image
// writes nothing, stays on the card, and the recorder does not reboot.
class FirmwarePackageTest : public RecorderScenarioTest {
 protected:
  void TearDown() override {
    RestoreStderr();
    RecorderScenarioTest::TearDown();
  }
  // A boot-loader image with its size and CRC in the header, in a package
  // that the tar tool packs.
  std::string Package(bool damaged) {
    std::string rom(6000, '\0');
    for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<char>(i * 7 + 3);
    const uint32_t size = static_cast<uint32_t>(rom.size()), zero = 0;
    memcpy(&rom[28], &size, 4);
    memcpy(&rom[24], &zero, 4);
    const uint32_t crc = zel_crc32_image(rom.data(), rom.size(), 0, 1) ^ (damaged ? 1u : 0u);
    memcpy(&rom[24], &crc, 4);
    root.write_file("/pkg/lk.rom", rom);
    const zeltest::ToolResult tar =
        zeltest::run_tool({"tar", "-cf", root.path("/mnt/SD0/zel_fw_1.1.tar"), "-C", root.path("/pkg"), "lk.rom"});
    EXPECT_EQ(tar.status, 0);
    return rom;
  }
  bool Rebooted() {
    for (const auto& argv : board::emu::command_log())
      if (!argv.empty() && argv[0] == "reboot") return true;
    return false;
  }
  // The console (standard error) goes to a file that can be read while the
  // recorder writes it.
  void StderrToFile() {
    fflush(stderr);
    saved_stderr_ = dup(STDERR_FILENO);
    const int fd = open(console_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  void RestoreStderr() {
    if (saved_stderr_ < 0) return;
    fflush(stderr);
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
    saved_stderr_ = -1;
  }
  std::string console_path() const { return root.dir() + "/console.txt"; }
  bool ConsoleHas(const std::string& text) const {
    return zeltest::read_all(console_path()).find(text) != std::string::npos;
  }
  // The card with the package is put in while the recorder runs with its
  // cameras closed.
  std::string InsertWithPackage(bool damaged) {
    std::string rom;
    InsertWith([&] { rom = Package(damaged); });
    return rom;
  }
  // The same with what put places on the card.
  void InsertWith(const std::function<void()>& put) {
    std::shared_ptr<board::emu::Storage> slot = board::emu::storage();
    slot->eject_card();
    slot->remove_mount("/mnt/SD0");
    put();
    board::emu::clear_command_log();
    StartThreads();
    EXPECT_TRUE(wait_for([] { return ZEL_ETC_Get_SD_Status() == 0; }));
    StderrToFile();
    slot->insert_card(true);
  }
  int saved_stderr_ = -1;
};

TEST_F(FirmwarePackageTest, AGoodPackageIsInstalledAndTheRecorderReboots) {
  const std::string rom = InsertWithPackage(false);
  EXPECT_TRUE(wait_for([this] { return Rebooted(); }, 30s)) << "no reboot";
  EXPECT_TRUE(ConsoleHas("Upgrade Done."));
  EXPECT_EQ(ZEL_Camera_State_Get_Firmware_Pending(), 1);
  EXPECT_EQ(board::emu::device<board::emu::NandFlash>("/dev/ndda")->boot().contents(), rom);
  EXPECT_NE(access(root.path("/mnt/SD0/zel_fw_1.1.tar").c_str(), F_OK), 0) << "the package is kept";
  // The flash file system and the card are let go before the reboot.
  const auto log = board::emu::command_log();
  const auto nand = std::find(log.begin(), log.end(), std::vector<std::string>{"umount", "/nand1", "-l"});
  const auto reboot = std::find(log.begin(), log.end(), std::vector<std::string>{"reboot"});
  EXPECT_LT(nand, reboot);
  EXPECT_NE(std::find(log.begin(), reboot, std::vector<std::string>{"umount", "/mnt/SD0", "-l"}), reboot);
  Exit();
}

TEST_F(FirmwarePackageTest, APackageWithADamagedImageWritesNothing) {
  InsertWithPackage(true);
  ASSERT_TRUE(wait_for([this] { return ConsoleHas("Upgrade Failed."); }, 30s)) << zeltest::read_all(console_path());
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(Rebooted());
  EXPECT_EQ(board::emu::device<board::emu::NandFlash>("/dev/ndda")->boot().contents(), "");
  EXPECT_EQ(access(root.path("/mnt/SD0/zel_fw_1.1.tar").c_str(), F_OK), 0) << "the package is gone";
  Exit();
}

// Packages that would install nothing, or whose mtd image has no payload
// (its write would erase what the board boots): refused as a damaged one is,
// kept on the card, no reboot, the flash as it was.
class FirmwareNothingToWriteTest : public FirmwarePackageTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FirmwareNothingToWriteTest, IsRefusedKeptAndNoRebootFollows) {
  const std::string what = GetParam();
  const std::string package = root.path("/mnt/SD0/zel_fw_1.1.tar");
  auto nand = board::emu::device<board::emu::NandFlash>("/dev/ndda");
  const std::string old_mtd = "the mtd image the board boots";
  nand->mtd().replace(reinterpret_cast<const uint8_t*>(old_mtd.data()), old_mtd.size());
  InsertWith([&] {
    auto pack = [&](const std::vector<std::string>& files) {
      std::vector<std::string> tar = {"tar", "-cf", package, "-C", root.path("/pkg")};
      if (files.empty()) tar = {"tar", "-cf", package, "-T", "/dev/null"};
      tar.insert(tar.end(), files.begin(), files.end());
      EXPECT_EQ(zeltest::run_tool(tar).status, 0);
    };
    if (what == "empty_mtd") {
      // A 64-byte header with its CRC right and a payload of no bytes.
      std::string mtd(64, '\x5a');
      const uint32_t zero = 0;
      memcpy(&mtd[56], &zero, 4);
      memcpy(&mtd[12], &zero, 4);
      const uint32_t crc = zel_crc32_update(mtd.data(), mtd.size(), 0);
      memcpy(&mtd[12], &crc, 4);
      root.write_file("/pkg/zelchip_mtd.rom", mtd);
      pack({"zelchip_mtd.rom"});
    } else if (what == "readme_only") {
      root.write_file("/pkg/README", "firmware 1.1\n");
      pack({"README"});
    } else if (what == "empty_archive") {
      pack({});
    } else {
      root.write_file("/mnt/SD0/zel_fw_1.1.tar", "");
    }
  });
  const std::string kept = zeltest::read_all(package);
  ASSERT_TRUE(wait_for([this] { return ConsoleHas("Upgrade Failed."); }, 30s)) << zeltest::read_all(console_path());
  EXPECT_FALSE(ConsoleHas("Upgrade Done."));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(Rebooted());
  EXPECT_EQ(nand->mtd().contents(), old_mtd);
  EXPECT_EQ(nand->boot().contents(), "");
  EXPECT_EQ(zeltest::read_all(package), kept) << "the package is gone or changed";
  Exit();
}

INSTANTIATE_TEST_SUITE_P(Packages, FirmwareNothingToWriteTest,
                         ::testing::Values("empty_mtd", "readme_only", "empty_archive", "zero_bytes"),
                         [](const auto& i) { return std::string(i.param); });

// A FIFO named as a package on the card is no package: the recorder passes
// it over, keeps its cameras, and no thread waits on it, so the recorder
// still shuts down.
TEST_F(FirmwarePackageTest, AFifoNamedAsAPackageHoldsNothingUp) {
  const std::string fifo = root.path("/mnt/SD0/zel_fw_1.1.tar");
  InsertWith([&] {
    std::error_code ec;
    std::filesystem::create_directories(root.path("/mnt/SD0"), ec);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  });
  ASSERT_TRUE(wait_for([] { return ZEL_ETC_Get_SD_Status() == 1; }, 30s));
  EXPECT_TRUE(wait_for([this] { return ConsoleHas("not a regular file - zel_fw_1.1.tar"); }, 30s))
      << zeltest::read_all(console_path());
  EXPECT_EQ(ZEL_Camera_State_Get_Firmware_Pending(), 0);
  // A reader held in the FIFO's open is let go, so that a fault ends in a
  // failure here rather than in a recorder that never stops.
  std::atomic<bool> stop{false}, held{false};
  std::thread release([&] {
    while (!stop) {
      const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) {
        held = true;
        close(w);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  Exit();
  stop = true;
  release.join();
  EXPECT_FALSE(held) << "a thread waited on the FIFO";
  EXPECT_FALSE(Rebooted());
}

}  // namespace
