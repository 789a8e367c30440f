// The ETC thread and its uevent listener on the emulated board: the SD card
// slot, the rear camera and the GPS module plugged and unplugged, and the
// status changes that reach the camera side.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board/emu/attach.h"
#include "board/emu/device.h"
#include "board/emu/storage.h"
#include "board/emu/sysfs.h"
#include "board/emu/ttyprintk.h"
#include "board/test_clock.h"
#include "board/uevent.h"
#include "platform/zel_hotplug.h"
#include "platform/zel_message.h"
#include "platform/zel_timer.h"
#include "recorder/app/zel_etc.h"
#include "recorder/app/zel_hotplug_listener.h"
#include "recorder/app/zel_message_sender.h"
#include "recorder/app/zel_recorder_seams.h"
#include "recorder/app/zel_recorder_state.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "recorder/components/shared/zel_sd_status.h"
#include "tests/support/board_root.h"

namespace {

using board::emu::uevent_message;
using board::emu::uevent_send;

bool wait_for(const std::function<bool()>& done, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class QueueTest : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    ZEL_Message_Queue_Create_All();
    ZEL_Message_Queue_Init();
    ZEL_Message_Set_Sender_Id(ZEL_SENDER_ID_RECORDER);
  }
  void TearDown() override {
    for (auto* q : {ZEL_Message_Queue_Get_Camera(), ZEL_Message_Queue_Get_UI(), ZEL_Message_Queue_Get_GSensor(),
                    ZEL_Message_Queue_Get_GPS(), ZEL_Message_Queue_Get_ETC(), ZEL_Message_Queue_Get_Audio()})
      ZEL_Message_Queue_Drain(q);
    ZEL_Message_Queue_Deinit();
    ZEL_Message_Queue_Destroy_All();
  }
};

// ---- The listener on its own ----

class ListenerTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    ZEL_Hotplug_Table_Init(nullptr);
    ASSERT_GT(ZEL_Camera_Hotplug_Open(), 0);
  }
  void TearDown() override {
    ZEL_Camera_Hotplug_Close();
    QueueTest::TearDown();
  }
  // Sends one message and polls it: the poll's answer.
  int deliver(const std::string& message, uint32_t sender = 0) {
    uevent_send(message, sender);
    return ZEL_Camera_Hotplug_Poll();
  }
  int deliver(const char* action, const char* devpath) { return deliver(uevent_message(action, devpath, "block")); }
};

TEST_F(ListenerTest, CardDiskThenPartitionLeavesThePartitionsEntry) {
  // The slot is emptied before the listener opens, so only the test's
  // messages arrive.
  ZEL_Camera_Hotplug_Close();
  board::emu::storage()->eject_card();
  ASSERT_GT(ZEL_Camera_Hotplug_Open(), 0);
  EXPECT_EQ(deliver("add", "/block/mmcblk0"), 1);
  EXPECT_EQ(ZEL_Camera_Hotplug_Get_Event_Code(), 40);
  EXPECT_STREQ(ZEL_Hotplug_Dev_Get_Name(19), "/sys/block/mmcblk0");
  EXPECT_EQ(deliver("add", "/block/mmcblk0/mmcblk0p1"), 1);
  EXPECT_EQ(ZEL_Camera_Hotplug_Get_Event_Code(), 40);
  EXPECT_EQ(ZEL_Hotplug_Dev_Get_Status(19), 1);
  EXPECT_STREQ(ZEL_Hotplug_Dev_Get_Name(19), "/sys/block/mmcblk0/mmcblk0p1");
  EXPECT_STREQ(ZEL_Hotplug_Dev_Get_Path(19), "remove@/block/mmcblk0/mmcblk0p1");

  // The partition's removal passes at once and is the card's removal.
  EXPECT_EQ(deliver("remove", "/block/mmcblk0/mmcblk0p1"), 2);
  EXPECT_EQ(ZEL_Camera_Hotplug_Get_Event_Code(), 13);
  EXPECT_EQ(ZEL_Camera_Hotplug_Device_Of(13), 19);
  EXPECT_EQ(ZEL_Hotplug_Dev_Get_Status(19), 0);
  EXPECT_STREQ(ZEL_Hotplug_Dev_Get_Name(19), "");
  EXPECT_STREQ(ZEL_Hotplug_Dev_Get_Path(19), "");
}

TEST_F(ListenerTest, EventCodesOfTheKnownDevices) {
  auto fs = board::emu::sysfs();
  fs->set("/sys/block/sdb/sdb3/uevent", "DEVNAME=sdb3\nPHYSDEVPATH=/devices/platform/dwc_otg.1/usb2\n");
  fs->set("/sys/block/sda/sda2/uevent", "DEVNAME=sda2\nDRIVER=ahci\n");
  struct Case {
    std::string message;
    int answer, code, device, status;
  } cases[] = {
      {uevent_message("online", "/devices/platform/gps_pwrctrl", "platform"), 1, 54, 27, 1},
      {uevent_message("offline", "/devices/platform/gps_pwrctrl", "platform"), 2, 26, 27, 0},
      {uevent_message("online", "/devices/platform/zel-vin-video1.1", "platform"), 1, 53, 26, 1},
      {uevent_message("offline", "/devices/platform/zel-vin-video1.1", "platform"), 2, 25, 26, 0},
      {uevent_message("add", "/block/sdb/sdb3", "block"), 1, 36, 15, 1},
      {uevent_message("remove", "/block/sdb/sdb3", "block"), 2, 9, 15, 0},
      {uevent_message("add", "/block/sda/sda2", "block"), 1, 46, 2, 1},
      {uevent_message("online", "/devices/platform/dwc_otg.0/gadget", "udc"), 1, 52, 25, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.c_str());
    EXPECT_EQ(deliver(c.message), c.answer);
    EXPECT_EQ(ZEL_Camera_Hotplug_Get_Event_Code(), c.code);
    EXPECT_EQ(ZEL_Camera_Hotplug_Device_Of(c.code), c.device);
    if (c.status >= 0) {
      EXPECT_EQ(ZEL_Hotplug_Dev_Get_Status(c.device), c.status);
    }
  }
  EXPECT_EQ(ZEL_Hotplug_Get_Event(), 52);
}

TEST_F(ListenerTest, IgnoredForgedAndMalformedMessages) {
  int code = ZEL_Camera_Hotplug_Get_Event_Code();
  // Not the recorder's business.
  EXPECT_EQ(deliver("add", "/block/ram0"), 0);
  EXPECT_EQ(deliver(uevent_message("change", "/devices/platform/zel-battery", "power_supply")), 0);
  EXPECT_EQ(ZEL_Camera_Hotplug_Get_Event_Code(), code);

  // A user process that sends the kernel's text is not the kernel.
  EXPECT_EQ(deliver(uevent_message("online", "/devices/platform/gps_pwrctrl", "platform"), 4321), 0);
  EXPECT_EQ(ZEL_Hotplug_Dev_Get_Status(27), 0);
  EXPECT_EQ(ZEL_Camera_Hotplug_Get_Forged_Count(), 1);

  // Without an "action@/path" header, or with nothing at all.
  const std::string malformed[] = {std::string(), std::string("\0\0\0", 3), "libudev", "@/block/mmcblk0",
                                   "add@block",   std::string(2000, 'x')};
  for (const std::string& m : malformed) EXPECT_EQ(deliver(m), 0) << m.substr(0, 20);
  EXPECT_EQ(ZEL_Camera_Hotplug_Get_Malformed_Count(), 6);
  EXPECT_EQ(ZEL_Hotplug_Dev_Get_Status(27), 0);

  // A header that fills the whole buffer without its NUL is read within the
  // length that arrived.
  std::string longest = "add@/block/" + std::string(kZelUeventBuffer, 'a');
  EXPECT_EQ(deliver(longest), 0);
  // Deeper paths than the sysfs ones are ignored, not followed.
  std::string deep = "add@/block";
  for (int i = 0; i < 200; ++i) deep += "/d";
  EXPECT_EQ(deliver(deep), 0);
}

// ---- The ETC thread ----

class EtcThreadTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    storage = board::emu::storage();
    ASSERT_TRUE(storage);
    ZEL_Camera_State_Set_Camera_State(2);
    ASSERT_EQ(zel_timer_create(), 1);
    ASSERT_EQ(zel_timer_thread_create(nullptr), 0);
  }
  void TearDown() override {
    stop();
    zel_timer_thread_stop();
    ZEL_Camera_State_Clear();
    QueueTest::TearDown();
  }
  void start() {
    ASSERT_EQ(ZEL_Camera_ETC_Create(&thread, nullptr), 0);
    running = true;
    ASSERT_TRUE(wait_for([] { return ZEL_Camera_ETC_Get_State().run == 1; }));
  }
  void stop() {
    if (!running) return;
    ZEL_ETC_Stop_Request();
    pthread_join(thread, nullptr);
    running = false;
  }
  // Serves the camera queue as the camera thread does, keeping the storage
  // changes (type 307) in order.
  void serve_camera() {
    while (ZEL_Message* m = ZEL_Message_Queue_Camera_Pop()) {
      if (m->type == ZEL_MSG_STORAGE_CHANGE) {
        std::lock_guard<std::mutex> lock(mutex);
        changes.push_back(static_cast<ZEL_Camera_Storage_Payload*>(m->payload)->sd_status);
      }
      ZEL_Message_Call_Reply(m);
      ZEL_Message_Free(m);
    }
  }
  bool wait_status(int status) {
    return wait_for([&] {
      serve_camera();
      return ZEL_ETC_Get_SD_Status() == status;
    });
  }
  // The notices so far, once the one of `last` has come: a notice follows
  // the change of the status word, so it may still be on its way.
  std::vector<int> changes_through(int last) {
    wait_for([&] {
      serve_camera();
      std::lock_guard<std::mutex> lock(mutex);
      return !changes.empty() && changes.back() == last;
    });
    return taken_changes();
  }
  std::vector<int> taken_changes() {
    serve_camera();
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(changes, {});
  }
  void start_without_card() {
    storage->eject_card();
    storage->remove_mount("/mnt/SD0");
    start();
    // The check started at the thread's start finds the slot empty.
    ASSERT_TRUE(wait_for([] { return !zel_timer_is_running(ZEL_Camera_ETC_Get_State().sd_timer); }));
    EXPECT_EQ(ZEL_ETC_Get_SD_Status(), 0);
  }
  std::vector<std::string> markers() { return board::emu::device<board::emu::TtyPrintk>("/dev/ttyprintk")->writes(); }

  std::shared_ptr<board::emu::Storage> storage;
  pthread_t thread{};
  bool running = false;
  std::mutex mutex;
  std::vector<int> changes;
};

TEST_F(EtcThreadTest, CardInsertedCheckedPulledAndInsertedAgain) {
  start_without_card();
  EXPECT_EQ(ZEL_ETC_Is_SD_Attached(), 0);
  EXPECT_TRUE(taken_changes().empty());

  storage->insert_card(true);
  ASSERT_TRUE(wait_status(kZelSdReady));
  EXPECT_EQ(ZEL_ETC_Is_SD_Attached(), 1);
  EXPECT_EQ(ZEL_Camera_ETC_Get_State().sd_presence, 1);
  EXPECT_EQ(changes_through(kZelSdReady), (std::vector<int>{kZelSdChecking, kZelSdReady}));
  auto m = markers();
  EXPECT_EQ(std::count(m.begin(), m.end(), "@@@@ [MKFS CHECK START]\n"), 1);
  EXPECT_EQ(std::count(m.begin(), m.end(), "@@@@ [MKFS CHECK FINISH]\n"), 1);

  // Pulled: the status drops at once and the camera side hears of it.
  storage->eject_card();
  storage->remove_mount("/mnt/SD0");
  ASSERT_TRUE(wait_status(kZelSdNoCard));
  ASSERT_TRUE(wait_for([&] {
    serve_camera();
    std::lock_guard<std::mutex> lock(mutex);
    return !changes.empty();
  }));
  EXPECT_EQ(taken_changes(), (std::vector<int>{kZelSdNoCard}));
  EXPECT_EQ(ZEL_Camera_ETC_Get_State().sd_presence, 2);

  storage->insert_card(true);
  ASSERT_TRUE(wait_status(kZelSdReady));
  EXPECT_EQ(changes_through(kZelSdReady), (std::vector<int>{kZelSdChecking, kZelSdReady}));
}

TEST_F(EtcThreadTest, ReadOnlyCardEndsReadOnly) {
  start_without_card();
  storage->insert_card(false);
  ASSERT_TRUE(wait_status(kZelSdNotMounted));
  storage->add_mount({"/dev/mmcblk0p1", "/mnt/SD0", "vfat", "ro,noatime"});
  ASSERT_TRUE(wait_status(kZelSdReadOnly));
  EXPECT_EQ(changes_through(kZelSdReadOnly), (std::vector<int>{kZelSdNotMounted, kZelSdReadOnly}));
}

TEST_F(EtcThreadTest, RemovalOfAnEmptySlotStillTellsTheCameraSide) {
  start_without_card();
  // The card's removal arrives while the status is already 0.
  storage->insert_card(false);
  ASSERT_TRUE(wait_status(kZelSdNotMounted));
  storage->eject_card();
  ASSERT_TRUE(wait_status(kZelSdNoCard));
  ASSERT_TRUE(wait_for([&] { return ZEL_Camera_ETC_Get_State().sd_presence == 2; }));
  auto seen = changes_through(kZelSdNoCard);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kZelSdNoCard);
}

// With the cameras not running only the card is followed: a card that
// arrives before the cameras open is the one they record on.
TEST_F(EtcThreadTest, OnlyTheCardIsFollowedWhileTheCamerasAreNotRunning) {
  ZEL_Camera_State_Set_Camera_State(1);
  start_without_card();
  storage->insert_card(true);
  ASSERT_TRUE(wait_status(kZelSdReady));
  EXPECT_EQ(ZEL_Camera_ETC_Get_State().sd_presence, 1);
  storage->eject_card();
  storage->remove_mount("/mnt/SD0");
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_ETC_Get_State().sd_presence == 2; }));
  // The presence changes before the status change is posted.
  EXPECT_EQ(changes_through(kZelSdNoCard), (std::vector<int>{kZelSdChecking, kZelSdReady, kZelSdNoCard}));

  board::emu::set_gps_attached(true);
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_Hotplug_Get_Event_Code() == 54; }));
  EXPECT_EQ(ZEL_Message_Queue_GPS_Count(), 0);
  stop();  // the table is the ETC thread's until it ends
  EXPECT_EQ(ZEL_Hotplug_Dev_Get_Status(27), 1);
}

TEST_F(EtcThreadTest, ForgedCardEventIsIgnored) {
  start_without_card();
  // A user process announces a card that is not there.
  uevent_send(uevent_message("add", "/block/mmcblk0", "block"), 999);
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_Hotplug_Get_Forged_Count() == 1; }));
  EXPECT_EQ(ZEL_Camera_ETC_Get_State().sd_presence, 0);
  EXPECT_TRUE(taken_changes().empty());
  stop();
  EXPECT_EQ(ZEL_Hotplug_Dev_Get_Status(19), 0);
}

TEST_F(EtcThreadTest, GpsModulePluggedAndUnplugged) {
  start_without_card();
  board::emu::set_gps_attached(true);
  ZEL_Message* m = nullptr;
  ASSERT_TRUE(wait_for([&] { return (m = ZEL_Message_Queue_GPS_Pop()) != nullptr; }));
  EXPECT_EQ(m->type, ZEL_MSG_GPS_ONOFF);
  EXPECT_EQ(static_cast<ZEL_Camera_GPS_OnOff_Payload*>(m->payload)->on, 1);
  ZEL_Message_Drop(m);
  // The request is posted first, the attach state and flag set after it.
  EXPECT_TRUE(wait_for([] { return ZEL_Camera_ETC_Get_State().gps_attach == 1; }));
  EXPECT_EQ(ZEL_Camera_State_Get_GPS_Attach(), 1);

  board::emu::set_gps_attached(false);
  ASSERT_TRUE(wait_for([&] { return (m = ZEL_Message_Queue_GPS_Pop()) != nullptr; }));
  EXPECT_EQ(static_cast<ZEL_Camera_GPS_OnOff_Payload*>(m->payload)->on, 0);
  ZEL_Message_Drop(m);
  EXPECT_TRUE(wait_for([] { return ZEL_Camera_ETC_Get_State().gps_attach == 2; }));
  EXPECT_EQ(ZEL_Camera_State_Get_GPS_Attach(), 2);
}

TEST_F(EtcThreadTest, RequestsComeBackUnchanged) {
  start_without_card();
  ZEL_ETC_Firmware_Upgrade_Request();
  ZEL_Message* m = nullptr;
  ASSERT_TRUE(wait_for([&] { return (m = ZEL_Message_Queue_UI_Pop()) != nullptr; }));
  EXPECT_EQ(m->type, ZEL_MSG_FIRMWARE_UPGRADE);
  EXPECT_EQ(m->msg_class, ZEL_MESSAGE_CLASS_DONE);
  EXPECT_EQ(static_cast<int32_t*>(m->payload)[0], 0);
  ZEL_Message_Drop(m);
}

// The thread on the test clock, which starts before the timer thread: the
// timer thread checks every 20 ms of the clock from the fixture's start.
class EtcClockTest : public EtcThreadTest {
 protected:
  void SetUp() override {
    board::test_clock::start();
    EtcThreadTest::SetUp();
  }
  void TearDown() override {
    board::test_clock::stop();  // what is left of the threads' waits runs in the host's time
    EtcThreadTest::TearDown();
  }
  static constexpr int kWaiters = 2;  // the timer thread and the ETC thread
};

// Idle, the thread turns on a 10 us sleep and a 10 ms look at the uevent
// socket; a card check, started with the thread and again when a card
// comes, runs at the timer's first check a check period later.
TEST_F(EtcClockTest, TheIdleThreadTurnsOnItsWaitsAndACardIsCheckedAPeriodAfterItCame) {
  namespace tc = board::test_clock;
  storage->eject_card();
  storage->remove_mount("/mnt/SD0");
  const int64_t t0 = tc::now_us();
  start();
  ASSERT_TRUE(tc::wait_pending(kWaiters));
  for (int64_t at : {t0 + 10, t0 + 10010, t0 + 10020}) {
    ASSERT_EQ(tc::next_deadline_us(), at);
    tc::advance_to_next();
    ASSERT_TRUE(tc::wait_pending(kWaiters));
  }
  EXPECT_EQ(tc::next_deadline_us(), t0 + 20000) << "the timer's check before the look's end at " << t0 + 20020;

  const int sd_timer = ZEL_Camera_ETC_Get_State().sd_timer;
  ASSERT_TRUE(tc::run_until(t0 + 199999, kWaiters));
  EXPECT_EQ(zel_timer_is_running(sd_timer), 1);
  ASSERT_TRUE(tc::run_until(t0 + 200000, kWaiters));
  EXPECT_EQ(zel_timer_is_running(sd_timer), 0) << "the check found the slot empty";
  EXPECT_EQ(ZEL_ETC_Get_SD_Status(), kZelSdNoCard);

  // The thread is in its look at the socket: it takes the card's first
  // event without the clock moving.
  const int64_t came = tc::now_us();
  storage->insert_card(true);
  ASSERT_TRUE(wait_for([] { return ZEL_Camera_ETC_Get_State().sd_presence == 1; }));
  EXPECT_EQ(tc::now_us(), came);
  EXPECT_EQ(zel_timer_is_running(sd_timer), 1);
  const int64_t checked = t0 + (came - t0 + 200000 + 19999) / 20000 * 20000;
  ASSERT_TRUE(tc::run_until(checked - 1, kWaiters));
  EXPECT_EQ(ZEL_ETC_Get_SD_Status(), kZelSdNoCard);
  EXPECT_TRUE(taken_changes().empty());
  ASSERT_TRUE(tc::run_until(checked, kWaiters));
  EXPECT_EQ(ZEL_ETC_Get_SD_Status(), kZelSdReady);
  EXPECT_EQ(changes_through(kZelSdReady), (std::vector<int>{kZelSdChecking, kZelSdReady}));
}

// ---- Start-up checks ----

class AttachCheckTest : public QueueTest {};

TEST_F(AttachCheckTest, RearCameraSetsTheCameraAndChannelCounts) {
  board::emu::set_rear_camera_attached(true);
  ZEL_ETC_Rear_Attach_Check();
  EXPECT_EQ(ZEL_Camera_Config_Get_Camera_Count(), 2);
  EXPECT_EQ(ZEL_Camera_Config_Get_Channel_Count(), 2);
  EXPECT_EQ(ZEL_Camera_ETC_Get_State().rear_camera, 1);
  EXPECT_EQ(ZEL_Camera_State_Get_Camera_On(1), 1);

  board::emu::set_rear_camera_attached(false);
  ZEL_ETC_Rear_Attach_Check();
  EXPECT_EQ(ZEL_Camera_Config_Get_Camera_Count(), 1);
  EXPECT_EQ(ZEL_Camera_Config_Get_Channel_Count(), 1);
  EXPECT_EQ(ZEL_Camera_ETC_Get_State().rear_camera, 2);
}

TEST_F(AttachCheckTest, GpsCheckWithoutTheAttributeDoesNothing) {
  ZEL_ETC_GPS_Attach_Check();
  EXPECT_EQ(ZEL_Message_Queue_GPS_Count(), 0);
  board::emu::sysfs()->set(kZelGpsAttachPath, "1\n");
  ZEL_ETC_GPS_Attach_Check();
  EXPECT_EQ(ZEL_Message_Queue_GPS_Count(), 1);
  EXPECT_EQ(ZEL_Camera_State_Get_GPS_Attach(), 1);
}

}  // namespace
