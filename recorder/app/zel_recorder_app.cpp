#include "recorder/app/zel_recorder_app.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "board/board.h"
#include "media/record/qrx/qrx.h"
#include "platform/zel_fb.h"
#include "platform/zel_log.h"
#include "platform/zel_message.h"
#include "platform/zel_mixer.h"
#include "platform/zel_rtc.h"
#include "platform/zel_time.h"
#include "platform/zel_timer.h"
#include "recorder/app/zel_ipc_recorder.h"
#include "recorder/app/zel_message_sender.h"
#include "recorder/app/zel_recorder_seams.h"
#include "recorder/components/shared/zel_camera_config.h"

namespace {

constexpr useconds_t kIdleSleepUs = 10000;

// The fourteen motion-setup keys and where each value lives.
struct MotionKey {
  const char* name;
  bool front;
  int32_t ZEL_Motion_Setup_Side::*field;
};
constexpr MotionKey kMotionKeys[] = {
    {"FRONT_MOT_PXL_THRES", true, &ZEL_Motion_Setup_Side::pxl_thres},
    {"FRONT_MOT_BLOCK_THRES", true, &ZEL_Motion_Setup_Side::block_thres},
    {"FRONT_MOT_MOTION_THRES", true, &ZEL_Motion_Setup_Side::motion_thres},
    {"FRONT_MOT_ALG_INTERVAL", true, &ZEL_Motion_Setup_Side::alg_interval},
    {"FRONT_MOT_SAMPLING_RATE", true, &ZEL_Motion_Setup_Side::sampling_rate},
    {"FRONT_MOT_BLOCK_SIZE_WIDTH", true, &ZEL_Motion_Setup_Side::block_size_width},
    {"FRONT_MOT_BLOCK_SIZE_HEIGHT", true, &ZEL_Motion_Setup_Side::block_size_height},
    {"REAR_MOT_PXL_THRES", false, &ZEL_Motion_Setup_Side::pxl_thres},
    {"REAR_MOT_BLOCK_THRES", false, &ZEL_Motion_Setup_Side::block_thres},
    {"REAR_MOT_MOTION_THRES", false, &ZEL_Motion_Setup_Side::motion_thres},
    {"REAR_MOT_ALG_INTERVAL", false, &ZEL_Motion_Setup_Side::alg_interval},
    {"REAR_MOT_SAMPLING_RATE", false, &ZEL_Motion_Setup_Side::sampling_rate},
    {"REAR_MOT_BLOCK_SIZE_WIDTH", false, &ZEL_Motion_Setup_Side::block_size_width},
    {"REAR_MOT_BLOCK_SIZE_HEIGHT", false, &ZEL_Motion_Setup_Side::block_size_height},
};

// The store is started by the main thread and started again by the
// controller's "rescan" on the UI thread; its start-up and shut-down are not
// safe against each other, so they run one at a time.
std::mutex g_store_mutex;
// The store was started without the card it would write to (none at start,
// or the card left since): it is started again once a card is ready.
bool g_store_lost = false;

// The orderly stop that a SIGINT or SIGTERM asks for is started once.
std::atomic<bool> g_stop_started{false};

bool valid_calendar(int year, int month, int day, int hour, int minute, int second) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      day < 1)
    return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// A worker thread that was started, and how to wait for and join it.
struct Worker {
  const char* name;  // as its join error names it
  void (*wait_ready)();
  pthread_t thread;
  bool started;
};

}  // namespace

int ZEL_Camera_App_Parse_Args(int argc, char** argv) {
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return 0;
  if (strncasecmp(argv[1], "unit_test", 9) != 0) return 0;
  ZEL_LOGF(ZEL_LOG_INFO, stdout, "=== UNIT TEST MODE ===\n");
  return 1;
}

void ZEL_Camera_App_Load_Motion_Setup(const char* path) {
  if (path == nullptr) return;
  ZEL_LOGF(ZEL_LOG_INFO, stdout, "Try to read [%s]\n", path);
  if (access(board_path(path).c_str(), F_OK) != 0) ZEL_LOGF(ZEL_LOG_ERROR, stdout, "Access fail [%s]\n", path);
  FILE* f = board_fopen(path, "r");
  if (f == nullptr) {
    ZEL_LOGF(ZEL_LOG_ERROR, stdout, "File open error (%d)\n", errno);
    return;
  }
  ZEL_Motion_Setup values = ZEL_Motion_Setup_Get();
  char line[255];
  while (fgets(line, sizeof line, f) != nullptr) {
    char key[100] = {};
    int value = 0;
    if (sscanf(line, "%99[^ :]%*[ \t]:%*[ \t]%d", key, &value) < 1 || key[0] == '\0') continue;
    for (const MotionKey& k : kMotionKeys) {
      if (strcasecmp(key, k.name) != 0) continue;
      ZEL_Motion_Setup_Side& side = k.front ? values.front : values.rear;
      int32_t& slot = side.*k.field;
      if (value > 0 && value < 100) slot = value;
      ZEL_LOGF(ZEL_LOG_INFO, stdout, "G_%s => %d\n", k.name, slot);
      break;
    }
  }
  fclose(f);
  ZEL_Motion_Setup_Set(values);
}

int ZEL_Camera_App_Read_Time_File(const char* path) {
  int fd = board_open(path, O_RDONLY);
  if (fd < 0) return 0;
  char text[51] = {};
  ssize_t n = board_read(fd, text, 50);
  if (n < 0) {
    perror("read error");
    board_close(fd);
    return 0;
  }
  board_close(fd);
  // Consumed once: deleted before it is parsed, so a bad file is not read
  // again at every start.
  unlink(board_path(path).c_str());
  ZEL_LOGF(ZEL_LOG_INFO, stdout, "time.cfg => [%s]\n", text);

  int v[6] = {};
  int found = 0;
  bool huge = false;
  char* save = nullptr;
  for (char* tok = strtok_r(text, ":/\r\n", &save); tok != nullptr && found < 6;
       tok = strtok_r(nullptr, ":/\r\n", &save)) {
    // A number beyond any calendar's names no time (and would overflow the
    // year's offset).
    const long value = strtol(tok, nullptr, 10);
    huge = huge || value < -100000 || value > 100000;
    v[found++] = huge ? 0 : static_cast<int>(value);
  }
  if (found < 6 || huge) {
    ZEL_LOGF(ZEL_LOG_ERROR, stdout, "%s) parsing failed\n", path);
    return 0;
  }
  int year = v[0] + 2000, month = v[1], day = v[2], hour = v[3], minute = v[4], second = v[5];
  ZEL_LOGF(ZEL_LOG_INFO, stdout, "time.cfg => %04d/%02d/%02d %02d:%02d:%02d\n", year, month, day, hour, minute, second);
  // A calendar time that names no real second would be rolled over into
  // another day by the conversion: the clock is left alone instead.
  if (!valid_calendar(year, month, day, hour, minute, second)) {
    ZEL_LOGF(ZEL_LOG_ERROR, stdout, "%s) parsing failed\n", path);
    return 0;
  }
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = 0;
  time_t seconds = mktime(&tm);
  if (board_set_system_time(seconds) != 0) perror("set system time");
  RtcTime rtc{};
  rtc.tm_sec = second;
  rtc.tm_min = minute;
  rtc.tm_hour = hour;
  rtc.tm_mday = day;
  rtc.tm_mon = month;
  rtc.tm_year = year;
  ZEL_RTC_Set_Time(&rtc);
  ZEL_LOGF(ZEL_LOG_INFO, stdout, "%04d%02d%02d%02d%02d%02d\n", year, month, day, hour, minute, second);
  return 1;
}

void ZEL_Camera_App_Init() {
  ZEL_Camera_Config_Set_Default();
  zel_timer_create();
  zel_timer_thread_create(zel_timer_get_service());
  ZEL_RTC_Open();
  ZEL_Audio_Mixer_Set_Default();
  ZEL_Message_Queue_Create_All();
  ZEL_Message_Queue_Init();
  ZEL_Camera_Requests_Reopen();
  ZEL_Message_Set_Sender_Id(ZEL_SENDER_ID_RECORDER);
  ZEL_Camera_Command_Init();
}

namespace {

// The file information every new record's list entry takes: the cameras'
// picture sizes and rates as the configuration holds them now.
void store_file_info() {
  F_INFO info{};
  info.code[0] = 0;
  info.code[1] = 1;
  for (int ch = 0; ch < 2; ++ch) {
    int32_t rate = ZEL_Camera_Config_Get_Frame_Rate(ch);
    int32_t width = ZEL_Camera_Config_Get_Width(ch);
    int32_t height = ZEL_Camera_Config_Get_Height(ch);
    ZEL_LOGF(ZEL_LOG_INFO, stdout, "QRX_SetModelInfo[%d ch]; width=%d height=%d\n", ch, width, height);
    info.frame_rate[ch] = static_cast<uint8_t>(rate);
    info.width[ch] = static_cast<int16_t>(width);
    info.height[ch] = static_cast<int16_t>(height);
  }
  info.sample_rate = 8000;
  info.bits = 16;
  info.channels = 1;
  QRX_SetFileInfo(info);
}

}  // namespace

void ZEL_Camera_App_Store_Start() {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  QRX_Deinit();
  QRX_SetParam(3, 12);
  store_file_info();
  g_store_lost = QRX_Init(4, 1, 0x400000) != 1;
}

int ZEL_Camera_App_Store_Can_Record(int zone) {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  return QRX_CanRecord(zone);
}

void ZEL_Camera_App_Store_File_Info() {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  store_file_info();
}

void ZEL_Camera_App_Store_Lost() {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  g_store_lost = true;
}

int ZEL_Camera_App_Store_Format() {
  int ok = 0;
  {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    uint8_t share[4] = {};
    QRX_Deinit();
    // The card keeps the zone shares it was prepared with; a card without a
    // layout had no store to empty.
    if (QRX_GetLayout(&share[0], &share[1], &share[2], &share[3]) == 1 && share[0] + share[1] + share[2] + share[3] > 0)
      ok = QRX_Format(share[0], share[1], share[2], share[3]);
    else
      ok = 1;
  }
  ZEL_Camera_App_Store_Start();
  return ok;
}

int ZEL_Camera_App_Store_Restart_If_Lost() {
  {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    if (!g_store_lost) return 0;
  }
  ZEL_Camera_App_Store_Start();
  return 1;
}

int ZEL_Camera_App_Process() {
  // A polite stop by signal takes the same road as the "exit" command.
  if (ipc_take_stop_request() != 0 && !g_stop_started.exchange(true)) ZEL_UI_Camera_Exit();

  if (ZEL_Message_Queue_Camera_Count() == 0) {
    ZEL_Sleep_Usec(kIdleSleepUs);
    return 1;
  }
  ZEL_Message* m = ZEL_Message_Queue_Camera_Pop();
  if (m == nullptr) return 1;
  if (m->sender_id != ZEL_SENDER_ID_RECORDER) {
    ZEL_Message_Drop(m);
    return 1;
  }
  return ZEL_Camera_Command_Dispatch(m) ? 1 : 0;
}

void ZEL_Camera_App_Drain_Queue() {
  int32_t count = ZEL_Message_Queue_Camera_Count();
  for (int32_t i = 0; i < count; ++i) {
    ZEL_Message* m = ZEL_Message_Queue_Camera_Pop();
    if (m == nullptr) continue;
    // No handler and no reply callback will run: the payload goes with it.
    if (!m->payload_owned && m->payload_size > 0) m->payload_owned = 1;
    ZEL_Message_Free(m);
  }
}

void ZEL_Camera_App_Deinit() {
  // Stop messages that reached a worker after its loop ended are freed here,
  // so no queue is destroyed while it still holds messages.
  for (ZEL_Message_Queue* q :
       {ZEL_Message_Queue_Get_UI(), ZEL_Message_Queue_Get_GSensor(), ZEL_Message_Queue_Get_GPS(),
        ZEL_Message_Queue_Get_ETC(), ZEL_Message_Queue_Get_Audio(), ZEL_Message_Queue_Get_Camera()}) {
    if (q != nullptr) ZEL_Message_Queue_Drain(q);
  }
  ZEL_Message_Queue_Deinit();
  ZEL_Message_Queue_Destroy_All();
  zel_timer_thread_stop();
  ZEL_Camera_Command_Deinit();
  const char* const sync[] = {"sync", nullptr};
  board_run(sync);
}

int ZEL_Camera_App_Main(int argc, char** argv) {
  ZEL_Camera_App_Parse_Args(argc, argv);
  ZEL_Camera_App_Load_Motion_Setup(kZelMotionSetupFile);
  board_marker("@@@@ [CAMERA APP START]\n");
  ipc_init();
  zel_bb_clk_set_mode(1);
  ZEL_Camera_App_Init();
  board_marker("@@@@ [CAMERA APP PLAYER_INIT FINISH]\n");
  ZEL_Camera_App_Read_Time_File(kZelTimeFile);

  // Waited for in the order GPS, G-sensor, ETC, audio prompts, UI; joined in
  // the order G-sensor, GPS, audio prompts, ETC, UI.
  enum { kUI, kAudio, kGSensor, kGPS, kETC, kWorkers };
  Worker workers[kWorkers] = {
      {"ui thread", ZEL_Camera_Ready_Wait_UI, {}, false},
      {"audio ui  thread", ZEL_Camera_Ready_Wait_Audio, {}, false},
      {"gsensor thread", ZEL_Camera_Ready_Wait_GSensor, {}, false},
      {"gps thread", ZEL_Camera_Ready_Wait_GPS, {}, false},
      {"etc thread", ZEL_Camera_Ready_Wait_ETC, {}, false},
  };
  workers[kUI].started = ZEL_Camera_UI_Create(&workers[kUI].thread, argv) == 0;
  workers[kAudio].started = ZEL_Camera_Audio_UI_Creat(&workers[kAudio].thread, argv) == 0;
  workers[kGSensor].started = ZEL_Camera_GSensor_Create(&workers[kGSensor].thread, argv) == 0;
  workers[kGPS].started = ZEL_Camera_GPS_Create(&workers[kGPS].thread, argv) == 0;
  workers[kETC].started = ZEL_Camera_ETC_Create(&workers[kETC].thread, argv) == 0;
  board_marker("@@@@ [CAMERA APP THREAD_INIT FINISH]\n");

  ZEL_ETC_GPS_Attach_Check();
  ZEL_ETC_Rear_Attach_Check();
  board_marker("@@@@ [CAMERA APP HOTPLUG_CHECK FINISH]\n");

  ZEL_Camera_App_Store_Start();

  while (ZEL_Camera_App_Process() == 1) {
  }

  // A worker that never started would never post its semaphore.
  for (int w : {kGPS, kGSensor, kETC, kAudio, kUI}) {
    if (workers[w].started) workers[w].wait_ready();
  }
  ZEL_Camera_App_Drain_Queue();
  for (int w : {kGSensor, kGPS, kAudio, kETC, kUI}) {
    if (!workers[w].started || pthread_join(workers[w].thread, nullptr) != 0)
      ZEL_LOGF(ZEL_LOG_ERROR, stderr, "[%s] [%d] %s join error\n", "main", __LINE__, workers[w].name);
  }
  ZEL_Camera_App_Deinit();
  {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    QRX_Deinit();
  }
  ipc_reset_signals();
  ipc_deinit();
  return 0;
}
