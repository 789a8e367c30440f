// Stand-ins for the modules that wire into the recorder's spine (see
// zel_recorder_seams.h). Each is the least that lets the program start,
// serve the controller link and stop in order:
//
// - the camera dispatcher answers the quit message with success and every
//   other request with its payload untouched (result 0), running the reply
//   callback so that no blocking sender waits for ever;
// - the UI thread polls the controller link and its queue, and ends when the
//   quit's done message reports success;
// - the G-sensor and GPS threads free what they receive and end on their
//   stop message;
// - the console parser knows only "exit", which starts the orderly stop.
//
// A module that brings the real function deletes its stand-in here.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "board/board.h"
#include "platform/zel_message.h"
#include "platform/zel_sem.h"
#include "recorder/app/shared/zel_camera_config.h"
#include "recorder/app/shared/zel_status_block.h"
#include "recorder/app/zel_ipc_recorder.h"
#include "recorder/app/zel_message_sender.h"
#include "recorder/app/zel_recorder_seams.h"
#include "recorder/app/zel_recorder_state.h"

namespace {

constexpr useconds_t kIdleSleepUs = 10000;

enum { kReadyUI, kReadyETC, kReadyGSensor, kReadyGPS, kReadyAudio, kReadyCount };
zel_sem_t g_ready[kReadyCount];
std::atomic<bool> g_ready_made{false};

void ready_post(int i) {
  if (g_ready_made.load()) zel_sem_up(&g_ready[i]);
}
void ready_wait(int i) {
  if (g_ready_made.load()) zel_sem_down(&g_ready[i]);
}

// Serves one message the way every consumer does after its handler.
void finish(ZEL_Message* m) {
  ZEL_Message_Call_Reply(m);
  ZEL_Message_Free(m);
}

struct StandInWorker {
  ZEL_Message* (*pop)();
  int32_t stop_type;
  int ready;
};
const StandInWorker kGSensorWorker{ZEL_Message_Queue_GSensor_Pop, ZEL_MSG_GSENSOR_STOP, kReadyGSensor};
const StandInWorker kGPSWorker{ZEL_Message_Queue_GPS_Pop, ZEL_MSG_GPS_STOP, kReadyGPS};

void* worker_thread(void* arg) {
  const auto* w = static_cast<const StandInWorker*>(arg);
  for (;;) {
    ZEL_Message* m = w->pop();
    if (m == nullptr) {
      usleep(kIdleSleepUs);
      continue;
    }
    bool stop = m->type == w->stop_type;
    finish(m);
    if (stop) break;
  }
  ready_post(w->ready);
  return nullptr;
}

int start_worker(pthread_t* thread, const StandInWorker* w, const char* name) {
  int r = board_thread_create(thread, SCHED_OTHER, 0, worker_thread, const_cast<StandInWorker*>(w));
  if (r != 0) fprintf(stderr, "[%s] [%d] thread create error \n", name, __LINE__);
  return r;
}

void* ui_thread(void*) {
  ZEL_Camera_State_Clear();
  ZEL_Camera_State_Set_Capture_Volume(90);
  ZEL_Camera_State_Set_Playback_Volume(90);
  ZEL_UI_Camera_Set_GPS_Flag(0);
  ZEL_Camera_State_Set_Camera_Count(ZEL_Camera_Config_Get_Camera_Count());
  ZEL_Camera_State_Set_SD_Status(2);
  bool run = true;
  while (run) {
    ipc_receive_request();
    ZEL_Message* m = ZEL_Message_Queue_UI_Pop();
    if (m == nullptr) {
      usleep(kIdleSleepUs);
      continue;
    }
    if (m->msg_class == ZEL_MESSAGE_CLASS_DONE && m->type == ZEL_MSG_QUIT && m->payload != nullptr &&
        static_cast<ZEL_Camera_Value_Payload*>(m->payload)->result == 1) {
      run = false;
    }
    finish(m);
  }
  if (ZEL_Message_Queue* q = ZEL_Message_Queue_Get_UI()) ZEL_Message_Queue_Drain(q);
  ZEL_Camera_State_Clear();
  ready_post(kReadyUI);
  return nullptr;
}

}  // namespace

// ---- Camera command dispatcher ----
void ZEL_Camera_Command_Init() {
  for (zel_sem_t& s : g_ready) zel_sem_init(&s, 0);
  g_ready_made.store(true);
}
void ZEL_Camera_Command_Deinit() {
  if (!g_ready_made.exchange(false)) return;
  for (zel_sem_t& s : g_ready) zel_sem_deinit(&s);
}
bool ZEL_Camera_Command_Dispatch(ZEL_Message* message) {
  bool quit = message->type == ZEL_MSG_QUIT;
  if (quit && message->payload != nullptr && message->payload_size >= 4) {
    static_cast<ZEL_Camera_Value_Payload*>(message->payload)->result = 1;
  }
  finish(message);
  return !quit;
}
int32_t ZEL_Camera_App_Get_State() { return 0; }

void ZEL_Camera_Ready_Post_UI() { ready_post(kReadyUI); }
void ZEL_Camera_Ready_Post_ETC() { ready_post(kReadyETC); }
void ZEL_Camera_Ready_Post_GSensor() { ready_post(kReadyGSensor); }
void ZEL_Camera_Ready_Post_GPS() { ready_post(kReadyGPS); }
void ZEL_Camera_Ready_Post_Audio() { ready_post(kReadyAudio); }
void ZEL_Camera_Ready_Wait_UI() { ready_wait(kReadyUI); }
void ZEL_Camera_Ready_Wait_ETC() { ready_wait(kReadyETC); }
void ZEL_Camera_Ready_Wait_GSensor() { ready_wait(kReadyGSensor); }
void ZEL_Camera_Ready_Wait_GPS() { ready_wait(kReadyGPS); }
void ZEL_Camera_Ready_Wait_Audio() { ready_wait(kReadyAudio); }

// ---- Worker threads ----
int ZEL_Camera_UI_Create(pthread_t* thread, char**) {
  int r = board_thread_create(thread, SCHED_OTHER, 0, ui_thread, nullptr);
  if (r != 0) fprintf(stderr, "[%s] [%d] ui thread create error\n", __func__, __LINE__);
  return r;
}
int ZEL_Camera_GSensor_Create(pthread_t* thread, char**) { return start_worker(thread, &kGSensorWorker, __func__); }
int ZEL_Camera_GPS_Create(pthread_t* thread, char**) { return start_worker(thread, &kGPSWorker, __func__); }

// ---- UI requests ----
int ZEL_UI_Camera_Event(int cause) { return ZEL_Camera_Event_Request(cause); }
void ZEL_UI_Camera_Exit() {
  ZEL_GPS_Stop_Request();
  ZEL_GSensor_Stop_Request();
  ZEL_ETC_Stop_Request();
  ZEL_Audio_Stop_Request();
  ZEL_Camera_Quit_Request();
}
void ZEL_UI_Camera_Set_GPS_Flag(int32_t on) {
  std::atomic_ref<int32_t>(ZEL_UI_Camera_State.gps_enabled).store(on, std::memory_order_relaxed);
  zel_status_store(&ZelCameraStatusBlock::gps_enabled, on != 0 ? 1 : 0);
}

// ---- Console parser ----
int ZEL_CUI_Camera_Message_Parser(const char* text) {
  if (text != nullptr && strncmp(text, "exit", 4) == 0 && (text[4] == '\0' || strchr(" \t\r\n", text[4]))) {
    ZEL_UI_Camera_Exit();
    return 1;
  }
  return 0;
}

// ---- Camera client ----
int zel_camera_omx_motion_reconfigure() { return 0; }
