// The UI thread, its requests with their state checks, the prompt function,
// the SD-card prompt timer and the format confirmation window.
#include "recorder/app/zel_ui_camera.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "board/board.h"
#include "platform/zel_led.h"
#include "platform/zel_log.h"
#include "platform/zel_message.h"
#include "platform/zel_status_block.h"
#include "platform/zel_time.h"
#include "platform/zel_timer.h"
#include "recorder/app/zel_cui_camera.h"
#include "recorder/app/zel_ipc_recorder.h"
#include "recorder/app/zel_led_ui.h"
#include "recorder/app/zel_message_sender.h"
#include "recorder/app/zel_recorder_seams.h"
#include "recorder/app/zel_recorder_state.h"

namespace {

constexpr useconds_t kIdleSleepUs = 10000;
// How long a format request waits for its confirmation. A second request 4 s after the first
// confirms it; one 12 s after finds the state back at 0 and asks anew.
constexpr uint32_t kFormatWindowMs = 10000;
constexpr uint32_t kSdPromptPeriodMs = 15000;

// Condition of the UI thread's loop; atomic so that another thread can end the loop through
// ZEL_UI_Camera_Set_Running(false).
std::atomic<bool> g_run{false};
// Timer ids (-1 while not allocated); the record keeps their low bytes too.
std::atomic<int> g_timer_format{-1};
std::atomic<int> g_timer_sd{-1};

int32_t state() { return ZEL_Camera_State_Get_Camera_State(); }

// Error codes are unsigned while the requests return signed values; the bits are kept, so a code
// with its top bit set comes back negative.
int32_t as_result(uint32_t code) { return static_cast<int32_t>(code); }

// A refusal of a command the controller waits for also goes back on the
// reply queue, so that the controller never waits for an answer that
// cannot come.
int32_t refuse(uint32_t code, const char* function, int line, uint32_t reply_code = 0) {
  // The refusal is shown on the console in every case; a reply code of 0 means that no controller
  // reply is sent.
  ZEL_UI_Camera_Error_Message_Debug(code, function, line);
  if (reply_code != 0) ipc_send_response(reply_code, as_result(code));
  return as_result(code);
}
// A macro rather than a direct call, so that __func__ and __LINE__ name the request that refused.
// The optional argument is the reply code; __VA_OPT__ drops the comma when it is left out.
#define ZEL_UI_REFUSE(code, ...) refuse(code, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The SD check: 0 when a card is ready, else the refusal (reported and
// prompted).
int32_t sd_check(const char* function, int line) {
  // Read once, so that the test, the report and the returned value all speak of the same status.
  int32_t sd = ZEL_Camera_State_Get_SD_Status();
  if (sd == 1) return 0;
  if (sd == 0) {
    ZEL_UI_Camera_Error_Message_Debug(ZEL_CMD_ERROR_NO_SDCARD, function, line);
    ZEL_UI_Camera_Play_Prompt(12);
    return as_result(ZEL_CMD_ERROR_NO_SDCARD);
  }
  // Other statuses are returned as they are: -3 comes back as -3, and 2 (not yet known) as 2. A
  // refusal can thus be positive, and callers must test for non-zero, not for less than zero.
  ZEL_UI_Camera_Error_Message_Debug(static_cast<uint32_t>(sd), function, line);
  ZEL_UI_Camera_Play_Prompt(11);
  return sd;
}
#define ZEL_UI_SD_CHECK() sd_check(__func__, __LINE__)

// Folds a push result into 0 or -1. A 0 means only that the request was queued; what became of it
// comes back later as a done message on the UI queue.
int32_t posted(int32_t push_result) { return push_result < 0 ? -1 : 0; }

void format_window_closed() { ZEL_UI_Camera_Format_Ask_Timer_Callback(); }

// First half of the two-step format: plays the question, opens the window and moves the state from
// 0 to 1. The next ZEL_UI_Camera_Format call within the window is taken as the confirmation.
void format_ask() {
  ZEL_UI_Camera_Play_Prompt(16);
  zel_timer_start(0, kFormatWindowMs, g_timer_format.load(), format_window_closed);
  ZEL_Camera_State_Set_Format_State(1);
}

}  // namespace

// Logs the place the caller passed in, then shows the code on the console. The caller's name and
// line come from the macros, since __func__ here would name this function.
void ZEL_UI_Camera_Error_Message_Debug(uint32_t code, const char* function, int line) {
  ZEL_LOGF(ZEL_LOG_ERROR, stderr, "[%s] [%d] ZEL Camera Error Debug: this function are called in  [%s:%d] \n", __func__,
           __LINE__, function, line);
  ZEL_CUI_Camera_Display_Error_Message(code);
}

// ---- Prompts, timer B, GPS flag ----

void ZEL_UI_Camera_Play_Prompt(int32_t prompt) {
  // Silent mode drops the prompt only; error reports to the console still appear.
  if (ZEL_Camera_State_Get_Silent() != 0) return;
  ZEL_Audio_Play_Prompt_Request(prompt);
}

void ZEL_UI_Camera_SD_Status_Prompt() {
  // Runs from the SD prompt timer as well as by direct call. No card and not yet known share
  // prompt 12, and -3 has a prompt of its own; a ready card (1) and -7 play nothing.
  switch (ZEL_Camera_State_Get_SD_Status()) {
    case 0:
    case 2: ZEL_UI_Camera_Play_Prompt(12); break;
    case -2:
    case -4:
    case -5:
    case -6: ZEL_UI_Camera_Play_Prompt(11); break;
    case -3: ZEL_UI_Camera_Play_Prompt(15); break;
    default: break;
  }
}

// The running test keeps a stop from being sent to a timer that is idle, so this may be called at
// any time, also twice in a row.
void ZEL_UI_Camera_Stop_SD_Prompt_Timer() {
  int id = g_timer_sd.load();
  if (zel_timer_is_running(id)) zel_timer_stop(id);
}

// Stops first, so that the period counts afresh from this call and the timer is not started while
// it still runs.
void ZEL_UI_Camera_Restart_SD_Prompt_Timer() {
  ZEL_UI_Camera_Stop_SD_Prompt_Timer();
  zel_timer_start(1, kSdPromptPeriodMs, g_timer_sd.load(), ZEL_UI_Camera_SD_Status_Prompt);
}

// Keeps three places in step: the UI record takes the value as given, the status block takes it
// reduced to 0 or 1, and the LED is switched off first and then on again only for a non-zero
// value.
void ZEL_UI_Camera_Set_GPS_Flag(int32_t on) {
  std::atomic_ref<int32_t>(ZEL_UI_Camera_State.gps_enabled).store(on, std::memory_order_relaxed);
  zel_status_store(&ZelCameraStatusBlock::gps_enabled, on != 0 ? 1 : 0);
  zel_led_set(0, ZEL_LED_OFF, 2);
  if (on != 0) zel_led_set(0, ZEL_LED_ON, 2);
}

// Bounded by the configured camera count and by the two motion slots: a count of 1 sets channel 0
// alone, a count of 4 still sets just 0 and 1.
void ZEL_UI_Camera_Set_Motion_Flags(int32_t value) {
  int32_t count = ZEL_Camera_Config_Get_Camera_Count();
  for (int channel = 0; channel < count && channel < 2; ++channel) ZEL_Camera_State_Set_Motion(channel, value);
}

// ---- Thread and dispatch ----

bool ZEL_UI_Camera_Running() { return g_run.load(); }
void ZEL_UI_Camera_Set_Running(bool run) { g_run.store(run); }

// The clear must come first, since it would wipe the timer ids, volumes and card status set below.
// The timers are allocated before the thread serves any message, because the format and SD prompts
// start them by id.
void ZEL_UI_Camera_Init() {
  ZEL_Camera_State_Clear();
  g_timer_format.store(zel_timer_alloc());
  g_timer_sd.store(zel_timer_alloc());
  ZEL_UI_Camera_State.timer_format = static_cast<uint8_t>(g_timer_format.load());
  ZEL_UI_Camera_State.timer_sd_prompt = static_cast<uint8_t>(g_timer_sd.load());
  for (int camera = 0; camera < 4; ++camera) ZEL_Camera_State_Set_Camera_On(camera, 0);
  ZEL_Camera_State_Set_Playback_Volume(90);
  ZEL_Camera_State_Set_Capture_Volume(90);
  ZEL_UI_Camera_Set_GPS_Flag(0);
  ZEL_Camera_State_Set_Camera_Count(ZEL_Camera_Config_Get_Camera_Count());
  ZEL_Camera_Info_Request();
  ZEL_Camera_State_Set_Silent(0);
  // The clear left 0, which means no card; 2 says that the card has not been looked at yet.
  ZEL_Camera_State_Set_SD_Status(2);
}

// Each id is swapped for -1 before it is freed, so a second call frees nothing. The record is
// cleared last and reads as zero once the thread has ended.
void ZEL_UI_Camera_Deinit() {
  int a = g_timer_format.exchange(-1);
  int b = g_timer_sd.exchange(-1);
  if (a >= 0) zel_timer_free(a);
  if (b >= 0) zel_timer_free(b);
  ZEL_Camera_State_Clear();
}

// Handles at most one message per call, so the thread loop gets back to the controller link
// between messages. The sleep on an empty queue keeps the loop from spinning.
void ZEL_UI_Camera_Process() {
  ZEL_Message* m = ZEL_Message_Queue_UI_Pop();
  if (m == nullptr) {
    ZEL_Sleep_Usec(kIdleSleepUs);
    return;
  }
  // Messages from any other sender are dropped without being dispatched.
  if (m->sender_id == ZEL_SENDER_ID_RECORDER) {
    ZEL_UI_Camera_Dispatch(m);
  } else {
    ZEL_Message_Drop(m);
  }
}

// Takes over the message: it is freed at the end whatever its class, so neither it nor its payload
// may be used after the call. Done messages update the UI's view; of the notices, camera errors
// and GPS status are acted on, and other types just pass through to the reply and the free.
void ZEL_UI_Camera_Dispatch(ZEL_Message* m) {
  if (m->msg_class == ZEL_MESSAGE_CLASS_DONE) {
    ZEL_UI_Camera_Done(m->type, m->payload, m->payload_size);
  } else if (m->msg_class == ZEL_MESSAGE_CLASS_NOTICE) {
    if (m->type == ZEL_MSG_CAMERA_ERROR_NOTICE) {
      ZEL_CUI_Display_Camera_Error();
    } else if (m->type == ZEL_MSG_GPS_STATUS && m->payload != nullptr &&
               m->payload_size >= static_cast<int32_t>(sizeof(int32_t))) {
      // The payload was checked to hold at least four bytes before it is read as an int32_t.
      ZEL_Camera_State_Set_GPS_Status(static_cast<const int32_t*>(m->payload));
    }
  }
  // The reply callback gets the message while it still exists, so the free has to follow it.
  ZEL_Message_Call_Reply(m);
  ZEL_Message_Free(m);
}

// Body of the UI thread. The state is initialised before the console, LED and key parts open,
// since they may read the record; after that each turn polls the controller link once and serves
// one queued message.
void* ZEL_Camera_UI_Thread(void*) {
  ZEL_UI_Camera_Init();
  ZEL_CUI_Camera_Open_Console();
  ZEL_Camera_LED_Thread_Create();
  ZEL_Camera_Key_Open();
  g_run.store(true);
  while (g_run.load()) {
    ipc_receive_request();
    ZEL_UI_Camera_Process();
  }
  // Messages that arrived after the last turn are released here without being run.
  if (ZEL_Message_Queue* q = ZEL_Message_Queue_Get_UI()) ZEL_Message_Queue_Drain(q);
  ZEL_Camera_Key_Close();
  ZEL_Camera_LED_Thread_Stop();
  ZEL_CUI_Camera_Close_Console();
  ZEL_UI_Camera_Deinit();
  // Posted last, because the main thread waits for it at shut-down and may go on as soon as it
  // comes; by then the timers are freed and the console is closed.
  ZEL_Camera_Ready_Post_UI();
  return nullptr;
}

int ZEL_Camera_UI_Create(pthread_t* thread, char**) {
  int r = board_thread_create(thread, SCHED_OTHER, 0, ZEL_Camera_UI_Thread, nullptr);
  if (r != 0) ZEL_LOGF(ZEL_LOG_ERROR, stderr, "[%s] [%d] ui thread create error\n", __func__, __LINE__);
  return r;
}

// ---- Requests ----

int32_t ZEL_UI_Camera_Info() { return posted(ZEL_Camera_Info_Request()); }

// Allowed from ready (0) only. Both refusals carry the reply code, so a waiting controller gets
// its answer at once.
int32_t ZEL_UI_Camera_Open() {
  if (state() == 1) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_SAME_STATE, ZEL_IPC_RESULT_CAM_OPEN);
  if (state() != 0) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_OPERATION, ZEL_IPC_RESULT_CAM_OPEN);
  return posted(ZEL_Camera_Open_Request());
}

// Allowed from open (1) and run (2); a closed graph counts as the same state, and exit (3) is an
// invalid operation.
int32_t ZEL_UI_Camera_Close() {
  if (state() == 0) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_SAME_STATE, ZEL_IPC_RESULT_CAM_CLOSE);
  if (state() > 2) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_OPERATION, ZEL_IPC_RESULT_CAM_CLOSE);
  return posted(ZEL_Camera_Close_Request());
}

// The attach checks come before the request because the rear check sets the recording channel
// count, 2 with a rear camera and 1 without, which has to be in the configuration before the
// camera thread starts the graph. They run even when the request is then refused.
int32_t ZEL_UI_Camera_On() {
  ZEL_ETC_Rear_Attach_Check();
  ZEL_ETC_GPS_Attach_Check();
  if (state() == 2) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_SAME_STATE, ZEL_IPC_RESULT_CAM_ON);
  if (state() > 2) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_OPERATION, ZEL_IPC_RESULT_CAM_ON);
  return posted(ZEL_Camera_On_Request());
}

// Off leads from run back to open, so state 1 is reported as the same state, while 0 and 3 are
// invalid.
int32_t ZEL_UI_Camera_Off() {
  if (state() == 1) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_SAME_STATE, ZEL_IPC_RESULT_CAM_OFF);
  if (state() != 2) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_OPERATION, ZEL_IPC_RESULT_CAM_OFF);
  return posted(ZEL_Camera_Off_Request());
}

// Needs a running graph and a ready card. The state is tested first, so a stopped camera gives no
// card prompt.
int32_t ZEL_UI_Camera_Recorde(int32_t kind) {
  if (state() != 2) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  if (int32_t r = ZEL_UI_SD_CHECK(); r != 0) return r;
  return posted(ZEL_Camera_Record_Request(kind));
}

int32_t ZEL_UI_Camera_Stop(int32_t sync) {
  if (state() != 2) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  return posted(ZEL_Camera_Stop_Request(2, sync));
}

// Silent mode refuses event recordings altogether, ahead of the state and card checks.
int32_t ZEL_UI_Camera_Event(int cause) {
  if (ZEL_Camera_State_Get_Silent() != 0) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  if (state() != 2) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  if (int32_t r = ZEL_UI_SD_CHECK(); r != 0) return r;
  return posted(ZEL_Camera_Event_Request(cause));
}

int32_t ZEL_UI_Camera_Preview(int32_t on, int32_t display_mode, int32_t display_device, int32_t extra) {
  if (state() != 2) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  return posted(ZEL_Camera_Preview_Request(on, display_mode, display_device, extra));
}

// Works in two calls: the first, from state 0, only asks; a second one inside the window finds
// state 1 and goes on below. A repeat in state 2 is ignored, and one in state 3 or 4 is refused
// with prompt 18, because a format is already under way.
int32_t ZEL_UI_Camera_Format(int32_t device) {
  switch (ZEL_Camera_State_Get_Format_State()) {
    case 0: format_ask(); return 0;
    case 1: break;
    case 2: return 0;
    default: ZEL_UI_Camera_Play_Prompt(18); return ZEL_UI_REFUSE(ZEL_CMD_ERROR_FORMAT_ERROR);
  }
  ZEL_Camera_State_Set_Format_State(2);
  // The periodic card prompt would otherwise keep talking over the format.
  ZEL_UI_Camera_Stop_SD_Prompt_Timer();
  int32_t sd = ZEL_Camera_State_Get_SD_Status();
  if (device == 1 || sd == -6) {
    if (sd == 0) {
      ZEL_UI_REPORT(ZEL_CMD_ERROR_NO_SDCARD);
      ZEL_UI_Camera_Play_Prompt(12);
    } else if (sd == -6) {
      ZEL_UI_REPORT(-6);
      ZEL_UI_Camera_Play_Prompt(11);
    }
    return 0;
  }
  if (sd == 0) {
    ZEL_UI_REPORT(ZEL_CMD_ERROR_NO_SDCARD);
    ZEL_UI_Camera_Play_Prompt(12);
    return as_result(ZEL_CMD_ERROR_NO_SDCARD);
  }
  // The graph has to come down before the card is formatted, and how many steps that takes depends
  // on how far it is up: none when ready, a close when open, the full sequence when running.
  switch (state()) {
    case 0: break;
    case 1: ZEL_Camera_Close_Request(); break;
    case 2:
      // Preview and recording end before the graph is switched off and closed. The camera queue is
      // served one message at a time, so the order of these calls is the order of the work; both
      // helpers need state 2, which holds here.
      if (ZEL_Camera_State_Get_Preview_On() != 0) ZEL_UI_Camera_Preview(0, 0, 0, -1);
      if (ZEL_Camera_State_Get_Recording_Kind() != 0) ZEL_UI_Camera_Stop(1);
      ZEL_Camera_Off_Request();
      ZEL_Camera_Close_Request();
      break;
    default: return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_OPERATION);
  }
  // State 3 covers the time until the request is sent, state 4 the time after; either one makes a
  // further format request fall into the refusal above.
  ZEL_Camera_State_Set_Format_State(3);
  ZEL_CUI_Display_Format_Start(0);
  ZEL_UI_Camera_Play_Prompt(17);
  ZEL_ETC_Format_Request(0, "");
  ZEL_Camera_State_Set_Format_State(4);
  return 0;
}

// Display changes need a graph that exists, open or running; ready and exit are refused.
int32_t ZEL_UI_Camera_Display_Mode(int32_t mode, int32_t parameter) {
  if (state() != 1 && state() != 2) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  return posted(ZEL_Camera_Display_Mode_Request(mode, parameter));
}

int32_t ZEL_UI_Camera_Extend_Display_Device(int32_t device) {
  if (state() != 1 && state() != 2) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  return posted(ZEL_Camera_Extend_Display_Request(device));
}

// The recording times carry no state check, so they can be changed whether the graph is open or
// not.
int32_t ZEL_UI_Camera_Set_Auto_Recording_Time(int32_t seconds) {
  ZEL_LOGF(ZEL_LOG_INFO, stderr, "[%s] [%d] Auto Recording Time Changed %dsec\n", __func__, __LINE__, seconds);
  return posted(ZEL_Camera_Auto_Recording_Time_Request(seconds));
}
int32_t ZEL_UI_Camera_Set_Event_Start_Time(int32_t seconds) {
  return posted(ZEL_Camera_Event_Start_Time_Request(seconds));
}
int32_t ZEL_UI_Camera_Set_Event_End_Time(int32_t seconds) { return posted(ZEL_Camera_Event_End_Time_Request(seconds)); }

int32_t ZEL_UI_Camera_Get_Recording_Current_Time(int32_t channel) {
  if (state() != 2) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  // Channels count from 0, so with two cameras configured 0 and 1 pass and 2 is refused.
  if (channel < 0 || channel >= ZEL_Camera_Config_Get_Camera_Count())
    return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_PARAMETER);
  return posted(ZEL_Camera_Recording_Time_Request(channel));
}

int32_t ZEL_UI_Camera_Get_Event_Current_Time(int32_t channel) {
  if (state() != 2) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  if (channel < 0 || channel >= ZEL_Camera_Config_Get_Camera_Count())
    return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_PARAMETER);
  return posted(ZEL_Camera_Event_Time_Request(channel));
}

// Accepts 0, 1 and 2.
int32_t ZEL_UI_Camera_Change_Num(int32_t num, int32_t on_off) {
  if (num >= 3 || num < 0) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_IS_OVER_MAX_CHANG_CAMERA_NUM);
  return posted(ZEL_Camera_Change_Num_Request(num, on_off, 0));
}

int32_t ZEL_UI_Camera_Set_Param_Audio_Mute(int32_t mute) {
  if (state() != 1 && state() != 2) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  return posted(ZEL_Camera_Audio_Mute_Request(mute));
}
int32_t ZEL_UI_Camera_Set_Param_Audio_OnOff(int32_t no_audio) {
  if (state() != 1 && state() != 2) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  return posted(ZEL_Camera_Audio_OnOff_Request(no_audio));
}
// This and the input type, codec, video bit rate and key-frame setters demand exactly the open
// state: with no graph (0) or a running one (2) they are refused. Mute and audio on/off are also
// allowed while running.
int32_t ZEL_UI_Camera_Set_Param_Audio_Bitrate(int32_t rate_index) {
  if (state() != 1) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  return posted(ZEL_Camera_Audio_Bitrate_Request(rate_index));
}
int32_t ZEL_UI_Camera_Set_Param_Audio_InputType(int32_t input_type) {
  if (state() != 1) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  return posted(ZEL_Camera_Audio_Input_Type_Request(input_type));
}
int32_t ZEL_UI_Camera_Set_Param_Audio_Codec(int32_t codec) {
  if (state() != 1) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  return posted(ZEL_Camera_Audio_Codec_Request(codec));
}
int32_t ZEL_UI_Camera_Set_Param_Video_Codec(int32_t codec) {
  if (state() != 1) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  return posted(ZEL_Camera_Video_Codec_Request(codec));
}
int32_t ZEL_UI_Camera_Set_Param_Video_Bitrate(int32_t camera, int32_t bitrate) {
  if (state() != 1) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE, ZEL_IPC_RESULT_CAM_BITRATE);
  return posted(ZEL_Camera_Video_Bitrate_Request(camera, bitrate));
}
int32_t ZEL_UI_Camera_Set_Param_Video_Keyframe_Interval(int32_t camera, int32_t interval) {
  if (state() != 1) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  return posted(ZEL_Camera_Keyframe_Interval_Request(camera, interval));
}
// Frame rate, resolution and the combined recording configuration are passed on in any state;
// nothing is refused on this side.
int32_t ZEL_UI_Camera_Set_Param_Framerate(int32_t camera, int32_t frame_rate) {
  return posted(ZEL_Camera_Frame_Rate_Request(camera, frame_rate));
}
int32_t ZEL_UI_Camera_Set_Param_FrameResolution(int32_t camera, int32_t width, int32_t height) {
  return posted(ZEL_Camera_Frame_Resolution_Request(camera, width, height));
}
int32_t ZEL_UI_Camera_Set_Recording_Config(int32_t camera, int32_t restart, int32_t width, int32_t height,
                                           int32_t frame_rate, int32_t iframe_interval, int32_t bitrate) {
  return posted(ZEL_Camera_Recording_Config_Request(camera, width, height, frame_rate, iframe_interval, bitrate,
                                                    restart));
}

// Can be set up while the graph is merely open, whereas the single capture below needs it running.
// Both need a ready card.
int32_t ZEL_UI_Camera_Set_Auto_Capture_JPEG(int32_t selector, int32_t count) {
  if (state() != 1 && state() != 2) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  if (int32_t r = ZEL_UI_SD_CHECK(); r != 0) return r;
  return posted(ZEL_Camera_Auto_Capture_JPEG_Request(selector, count));
}
int32_t ZEL_UI_Camera_Set_Capture_JPEG(int32_t selector) {
  if (state() != 2) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  if (int32_t r = ZEL_UI_SD_CHECK(); r != 0) return r;
  return posted(ZEL_Camera_Capture_JPEG_Request(selector));
}
int32_t ZEL_UI_Camera_Set_Motion_Detection(const ZEL_Camera_Motion_Param& param) {
  if (state() != 1 && state() != 2) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_STATE);
  return posted(ZEL_Camera_Motion_Param_Request(param));
}
// The on/off switch needs a running graph and answers the controller on refusal; the detection
// parameters above can already be set when the graph is open.
int32_t ZEL_UI_Camera_Motion_Detection_On_Off(int32_t channel, int32_t on) {
  if (state() != 2) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_INVALID_OPERATION, ZEL_IPC_RESULT_MOTION);
  return posted(ZEL_Camera_Motion_OnOff_Request(channel, on));
}

// Compares with the stored flag, so asking for the present value is refused and the GPS thread
// gets no message. The flag and LED change here, before that thread has served the request.
int32_t ZEL_UI_Camera_GPS_On_Off(int32_t on) {
  if (on == ZEL_Camera_State_Get_GPS_Flag()) return ZEL_UI_REFUSE(ZEL_CMD_ERROR_GPS_ALREADY);
  ZEL_UI_Camera_Set_GPS_Flag(on);
  return posted(ZEL_GPS_OnOff_Request(on));
}

// The day is held to 1..31 whatever the month, and the year is not checked. Month and year go into
// the record as given, with no offset applied, so July is 7.
int32_t ZEL_UI_Camera_RTC_Set(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59)
    return ZEL_UI_REFUSE(ZEL_CMD_ERROR_RTC_TIME);
  RtcTime t{};
  t.tm_sec = second;
  t.tm_min = minute;
  t.tm_hour = hour;
  t.tm_mday = day;
  t.tm_mon = month;
  t.tm_year = year;
  return posted(ZEL_GPS_RTC_Set_Request(t));
}

int32_t ZEL_UI_Camera_GSensor_Set_Threshold(double threshold) {
  return posted(ZEL_GSensor_Threshold_Request(threshold));
}

// The record is updated at once so that displays show the new level; the first request argument
// tells playback (0) from capture (1).
int32_t ZEL_UI_Camera_Set_Volume(int32_t level) {
  ZEL_Camera_State_Set_Playback_Volume(level);
  return posted(ZEL_Camera_Volume_Request(0, level));
}
int32_t ZEL_UI_Camera_Set_Capture_Volume(int32_t level) {
  ZEL_Camera_State_Set_Capture_Volume(level);
  return posted(ZEL_Camera_Volume_Request(1, level));
}

// With preview the values passed are 0 and 1, without it -1 and 0. In the codes of the state
// record these read as one channel on the LCD, and as no mode and no device.
int32_t ZEL_UI_Camera_Auto_Start(int32_t recording, int32_t preview_on) {
  return posted(ZEL_Camera_Auto_Start_Request(recording, preview_on, preview_on != 0 ? 0 : -1, preview_on != 0 ? 1 : 0,
                                              -1));
}

int32_t ZEL_UI_Camera_Mux(int32_t mux_type) { return posted(ZEL_Camera_Mux_Type_Request(mux_type)); }
int32_t ZEL_UI_Camera_File_Name(const char* name) { return posted(ZEL_Camera_File_Name_Request(name)); }
int32_t ZEL_UI_Camera_Get_RTC() { return posted(ZEL_Camera_RTC_Read_Request()); }
int32_t ZEL_UI_Camera_Get_GPS() { return posted(ZEL_Camera_GPS_Copy_Request()); }
int32_t ZEL_UI_Camera_Get_GSensor() { return posted(ZEL_Camera_GSensor_Copy_Request()); }

// The quit goes last: once the camera thread has handled it, the main loop ends and shut-down
// waits for the workers, which must already have their stop messages queued to finish.
void ZEL_UI_Camera_Exit() {
  ZEL_GPS_Stop_Request();
  ZEL_GSensor_Stop_Request();
  ZEL_ETC_Stop_Request();
  ZEL_Audio_Stop_Request();
  ZEL_Camera_Quit_Request();
}
