#include "recorder/app/zel_etc.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "board/board.h"
#include "platform/zel_error_codes.h"
#include "platform/zel_hotplug.h"
#include "platform/zel_log.h"
#include "platform/zel_message.h"
#include "platform/zel_mkfs.h"
#include "platform/zel_time.h"
#include "platform/zel_timer.h"
#include "recorder/app/fwupdate/zel_fw_package.h"
#include "recorder/app/zel_file_manager.h"
#include "recorder/app/zel_hotplug_listener.h"
#include "recorder/app/zel_led_ui.h"
#include "recorder/app/zel_message_sender.h"
#include "recorder/app/zel_recorder_app.h"
#include "recorder/app/zel_recorder_seams.h"
#include "recorder/app/zel_recorder_state.h"
#include "recorder/components/omx_mux_sink_component.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "recorder/components/shared/zel_rear_attach.h"
#include "recorder/components/shared/zel_sd_status.h"

namespace {

constexpr useconds_t kIdleSleepUs = 10;
constexpr size_t kAttachTextMax = 10;
constexpr int kDevOtg0First = 7;
constexpr int kDevSd = 19;
constexpr int kDevGps = 27;
constexpr int kRunning = 2;  // the UI's camera state while the graph runs
constexpr int kNoTimer = -1;

// The thread's record. The status word itself lives in the shared module
// (read without a lock by the recording paths); the mutex orders the
// compare-and-post of a status change between the ETC and timer threads.
std::mutex g_mutex;
ZEL_Camera_ETC_State g_state{0, 0, 0, 0, -1, 0, 2, -1};
// The SD check's timer slot. The timer functions are never called under
// g_mutex: the timer thread holds the service's lock while it runs the check,
// which takes g_mutex.
std::atomic<int> g_timer{kNoTimer};
std::atomic<int32_t> g_run{0};

// Reads an attach attribute as text (at most 10 bytes); false when it cannot be opened.
bool read_attach_text(const char* path, char* text) {
  memset(text, 0, kAttachTextMax + 1);
  int fd = board_open(path, O_RDONLY);
  if (fd < 0) return false;
  ssize_t n = board_read(fd, text, kAttachTextMax);
  board_close(fd);
  if (n < 0) text[0] = '\0';
  return true;
}

void gps_attached(bool attached) {
  ZEL_GPS_OnOff_Request(attached ? 1 : 0);
  ZEL_Camera_State_Set_GPS_Attach(attached ? 1 : 2);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_state.gps_attach = attached ? 1 : 2;
}

void store_status_quietly(int32_t status) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_state.sd_status = status;
  ZEL_ETC_Store_SD_Status(status);
}

int32_t presence() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_state.sd_presence;
}
void set_presence(int32_t value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_state.sd_presence = value;
}

// A card checked good: its folders are made before the camera side hears
// that it may write (a fresh card has none), and the recorded files on it
// are listed for the deletion of the oldest.
void card_ready() {
  ZEL_CAMERA_File_Init();
  ZEL_CAMERA_File_Create_Dirs();
  ZEL_CAMERA_File_Search();
  ZEL_ETC_Set_SD_Status(kZelSdReady);
}

void check_mounted_card() {
  ZEL_LOGF(ZEL_LOG_INFO, stdout, "[%s] [%d] SD Mount Finish\n", "ZEL_ETC_SD_Check_Timer_Callback", __LINE__);
  int kind = ZEL_FS_OTHER;
  int access = ZEL_FS_ACCESS_NONE;
  if (!zel_mkfs_get_mount_type("/mnt/SD0", &kind, &access) || access == ZEL_FS_ACCESS_NONE) {
    ZEL_CAMERA_File_Clear();
    ZEL_ETC_Set_SD_Status(kZelSdNotMounted);
    ZEL_ETC_Stop_SD_Check();
    return;
  }
  if (access == ZEL_FS_ACCESS_RO) {
    ZEL_CAMERA_File_Clear();
    ZEL_ETC_Set_SD_Status(kZelSdReadOnly);
    ZEL_ETC_Stop_SD_Check();
    return;
  }
  ZEL_ETC_Set_SD_Status(kZelSdChecking);
  if (kind != ZEL_FS_VFAT) {
    card_ready();
    ZEL_ETC_Stop_SD_Check();
    return;
  }
  board_marker("@@@@ [MKFS CHECK START]\n");
  if (zel_mkfs_check_fs(0, 0) == 1) {
    board_marker("@@@@ [MKFS CHECK FINISH]\n");
    card_ready();
    ZEL_ETC_Stop_SD_Check();
    return;
  }
  ZEL_CAMERA_File_Clear();
  int passed = zel_mkfs_check_fs(0, 0);
  board_marker("@@@@ [MKFS CHECK FINISH]\n");
  if (passed == 1) {
    card_ready();
  } else if (zel_mkfs_get_sd_attach() != 0) {
    ZEL_CAMERA_File_Clear();
    ZEL_ETC_Set_SD_Status(kZelSdCheckFailed);
  }
  // A card pulled during the check stays "checking" until its removal event.
  ZEL_ETC_Stop_SD_Check();
}

// Format of the SD card (304), with the cameras closed: the file system is
// made again, then the store's zones are emptied and the folders made, so
// that the card is as a freshly prepared one.
void format_card(ZEL_Camera_Format_Payload* p) {
  const int32_t status = ZEL_ETC_Get_SD_Status();
  p->result = 0;
  if (p->device != 0 || status == kZelSdNoCard || status == kZelSdRequestErrors) {
    memset(p->label, 0, sizeof p->label);
    return;
  }
  ZEL_ETC_Stop_SD_Check();
  ZEL_CAMERA_File_Clear();
  if (zel_mkfs_format(0, "ZEL") != 1) {
    // The file system was not made (a tool missing or failing, a card in
    // use): the card stays as it was, mounted again where the attempt had
    // taken it down and checked as at its insertion, so it records on.
    p->result = static_cast<int32_t>(ZEL_CMD_ERROR_FORMAT_ERROR);
    memset(p->label, 0, sizeof p->label);
    ZEL_LOGF(ZEL_LOG_INFO, stderr, "[%s] [%d] the SD card was not formatted; it is kept as it was\n",
             "ZEL_ETC_SD_Format", __LINE__);
    char device[kZelDeviceNameMax] = {};
    if (!zel_mkfs_is_mounted("/mnt/SD0") && zel_mkfs_get_sd_dev_file(device)) zel_mkfs_mount(device, "/mnt/SD0");
    check_mounted_card();
    return;
  }
  if (ZEL_Camera_App_Store_Format() != 1) {
    p->result = static_cast<int32_t>(ZEL_CMD_ERROR_FORMAT_ERROR);
    ZEL_ETC_Set_SD_Status(kZelSdCheckFailed);
    return;
  }
  card_ready();
  snprintf(p->label, sizeof p->label, "%s", "ZEL");
  p->result = 1;
}

// The firmware upgrade (310): the package found on the card installed.
void upgrade_firmware(ZEL_Camera_Result_Payload* p) {
  p->result = 0;
  if (zel_fw_check_file() != 1) return;
  ZEL_LOGF(ZEL_LOG_INFO, stdout, "[%s] [%d] FW UPGRADE START!!\n", "ZEL_ETC_FW_Upgrade", __LINE__);
  if (zel_fw_update() == 1) {
    ZEL_LOGF(ZEL_LOG_INFO, stdout, "[%s] [%d] FW UPGRADE END!!\n", "ZEL_ETC_FW_Upgrade", __LINE__);
    p->result = 1;
  } else {
    ZEL_LOGF(ZEL_LOG_ERROR, stdout, "[%s] [%d] FW UPGRADE FAIL!!\n", "ZEL_ETC_FW_Upgrade", __LINE__);
  }
}

void* etc_thread(void*) {
  ZEL_Camera_ETC_Init();
  while (g_run.load()) {
    if (ZEL_Message* m = ZEL_Message_Queue_ETC_Pop()) {
      if (m->sender_id == ZEL_SENDER_ID_RECORDER) {
        ZEL_ETC_Dispatch(m);
      } else {
        ZEL_Message_Free(m);
      }
    } else {
      ZEL_Sleep_Usec(kIdleSleepUs);
    }
    ZEL_ETC_Hotplug_Process();
  }
  while (ZEL_Message* m = ZEL_Message_Queue_ETC_Pop()) ZEL_Message_Drop(m);
  ZEL_Camera_ETC_Deinit();
  ZEL_Camera_Ready_Post_ETC();
  return nullptr;
}

}  // namespace

void ZEL_ETC_Set_SD_Status(int32_t status) {
  // Compared, stored and posted under one lock, so the camera side gets the
  // changes of the ETC and timer threads in the order they were stored.
  std::lock_guard<std::mutex> lock(g_mutex);
  if (ZEL_ETC_Get_SD_Status() == status) return;
  g_state.sd_status = status;
  ZEL_ETC_Store_SD_Status(status);
  ZEL_Camera_Storage_Change_Request(status, 0);
}

int ZEL_ETC_Is_SD_Attached() {
  int attach = zel_mkfs_get_sd_attach();
  return attach == 1 || attach == 3 ? 1 : 0;
}

void ZEL_ETC_Rear_Attach_Check() {
  int count = ZEL_ETC_Get_Rear_Camera_Attach();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.rear_camera = count == 2 ? 1 : 2;
  }
  ZEL_Camera_Config_Set_Camera_Count(count);
  // The graph records one channel per attached camera.
  ZEL_Camera_Config_Set_Channel_Count(count == 2 ? 2 : 1);
  for (int c = 0; c < count; ++c) ZEL_Camera_State_Set_Camera_On(c, 1);
}

void ZEL_ETC_GPS_Attach_Check() {
  char text[kAttachTextMax + 1];
  if (!read_attach_text(kZelGpsAttachPath, text)) return;
  gps_attached(strchr(text, '1') != nullptr);
}

void ZEL_ETC_Start_SD_Check() {
  int timer = g_timer.load();
  if (timer == kNoTimer || zel_timer_is_running(timer)) return;
  zel_timer_start(1, kZelSdCheckPeriodMs, timer, ZEL_ETC_SD_Check_Timer_Callback);
}

void ZEL_ETC_Stop_SD_Check() {
  int timer = g_timer.load();
  if (timer != kNoTimer && zel_timer_is_running(timer)) zel_timer_stop(timer);
}

void ZEL_ETC_SD_Check_Timer_Callback() {
  switch (zel_mkfs_get_sd_attach()) {
    case 0:
      ZEL_ETC_Stop_SD_Check();
      store_status_quietly(kZelSdNoCard);
      break;
    case 1:
      if (zel_mkfs_check_mmc_ok()) {
        ZEL_ETC_Set_SD_Status(kZelSdNotMounted);
      } else {
        ZEL_ETC_Stop_SD_Check();
        ZEL_ETC_Set_SD_Status(kZelSdRequestErrors);
      }
      break;
    case 3: check_mounted_card(); break;
    default: break;  // unreadable: try again next period
  }
}

void ZEL_Camera_ETC_Init() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.sd_presence = 0;
    g_state.sd_status = 0;
    g_state.spare = -1;
    ZEL_ETC_Store_SD_Status(0);
  }
  if (ZEL_Camera_Hotplug_Open() > 0) {
    ZEL_Hotplug_Table_Init(nullptr);
  } else {
    ZEL_LOGF(ZEL_LOG_ERROR, stdout, "[%s] [%d] HOTPLUG Init Error!\n", "ZEL_Camera_ETC_Init", __LINE__);
  }
  int fb = board_open("/dev/fb0", O_RDWR | O_NONBLOCK);
  int timer = zel_timer_alloc();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.fb = fb;
    g_state.sd_timer = static_cast<uint8_t>(timer < 0 ? 0 : timer);
  }
  g_timer.store(timer < 0 ? kNoTimer : timer);
  ZEL_ETC_Start_SD_Check();
  // The mux sink blinks the status LED while it records an event.
  omx_cdkmux_set_led_event(ZEL_Camera_LED_Event);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_state.run = 1;
  g_run.store(1);
}

void ZEL_Camera_ETC_Deinit() {
  ZEL_CAMERA_File_Clear();
  ZEL_Camera_Hotplug_Close();
  int timer = g_timer.exchange(kNoTimer);
  int fb;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    fb = g_state.fb;
    g_state.fb = -1;
    g_state.run = 0;
  }
  if (timer != kNoTimer) zel_timer_free(timer);
  if (fb >= 0) board_close(fb);
  g_run.store(0);
}

void ZEL_ETC_Dispatch(ZEL_Message* message) {
  if (message->type == ZEL_MSG_ETC_STOP) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.run = 0;
    g_run.store(0);
  }
  // A recording closed on the card: listed, and room made for the next.
  if (message->type == ZEL_MSG_FILE_NOTICE && message->payload != nullptr &&
      message->payload_size >= static_cast<int32_t>(sizeof(ZEL_Camera_File_Notice_Payload))) {
    auto* n = static_cast<ZEL_Camera_File_Notice_Payload*>(message->payload);
    n->text[sizeof n->text - 1] = '\0';
    if (ZEL_CAMERA_File_Register(n->text, n->value) == 1) ZEL_CAMERA_File_Delete_Oldest();
  }
  if (message->type == ZEL_MSG_FIRMWARE_UPGRADE && message->payload != nullptr &&
      message->payload_size >= static_cast<int32_t>(sizeof(ZEL_Camera_Result_Payload)))
    upgrade_firmware(static_cast<ZEL_Camera_Result_Payload*>(message->payload));
  if (message->type == ZEL_MSG_FORMAT && message->payload != nullptr &&
      message->payload_size >= static_cast<int32_t>(sizeof(ZEL_Camera_Format_Payload)))
    format_card(static_cast<ZEL_Camera_Format_Payload*>(message->payload));
  // ETC requests come back unchanged (result 0).
  ZEL_Message_Call_Reply(message);
  ZEL_Message_Free(message);
}

void ZEL_ETC_Hotplug_Process() {
  int change = ZEL_Camera_Hotplug_Poll();
  if (change == 0) return;
  int device = ZEL_Camera_Hotplug_Device_Of(ZEL_Camera_Hotplug_Get_Event_Code());
  // The card is followed whatever the cameras do: a card that came or went
  // while they were not running would otherwise be lost until the next start.
  if (ZEL_Camera_State_Get_Camera_State() != kRunning && device != kDevSd) return;
  if (change == 1) {
    if (device == kDevOtg0First) {
      ZEL_LOGF(ZEL_LOG_INFO, stdout, "[%s] [%d] \n\n ZEL_CAMERA_OTG0_DEV0_DEVICE IN \n\n", "ZEL_ETC_Hotplug_Process",
               __LINE__);
    } else if (device == kDevSd) {
      if (presence() != 1) ZEL_ETC_Start_SD_Check();
      set_presence(1);
    } else if (device == kDevGps) {
      if (ZEL_Hotplug_Dev_Get_Status(kDevGps) != 0) gps_attached(true);
    }
    return;
  }
  if (device == kDevOtg0First) {
    ZEL_LOGF(ZEL_LOG_INFO, stdout, "[%s] [%d] \n\n ZEL_CAMERA_OTG0_DEV0_DEVICE OUT \n\n", "ZEL_ETC_Hotplug_Process",
             __LINE__);
  } else if (device == kDevSd) {
    if (presence() == 2) return;
    set_presence(2);
    ZEL_ETC_Stop_SD_Check();
    ZEL_CAMERA_File_Clear();
    // Posted even when the status is already 0: the camera side ends its
    // recording on this notice.
    std::lock_guard<std::mutex> lock(g_mutex);
    ZEL_Camera_Storage_Change_Request(kZelSdNoCard, 0);
    g_state.sd_status = kZelSdNoCard;
    ZEL_ETC_Store_SD_Status(kZelSdNoCard);
  } else if (device == kDevGps) {
    if (ZEL_Hotplug_Dev_Get_Status(kDevGps) == 0) gps_attached(false);
  }
}

ZEL_Camera_ETC_State ZEL_Camera_ETC_Get_State() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_state;
}

int ZEL_Camera_ETC_Create(pthread_t* thread, char**) {
  int r = board_thread_create(thread, SCHED_OTHER, 0, etc_thread, nullptr);
  if (r != 0) ZEL_LOGF(ZEL_LOG_ERROR, stderr, "[%s] [%d] ui thread create error\n", "ZEL_Camera_ETC_Create", __LINE__);
  return r;
}
