// Stand-ins for the modules that wire into the recorder's spine (see
// zel_recorder_seams.h). Each is the least that lets the program start,
// serve the controller link and stop in order:
//
// - the UI thread polls the controller link and its queue, and ends when the
//   quit's done message reports success;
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

// Serves one message the way every consumer does after its handler.
void finish(ZEL_Message* m) {
  ZEL_Message_Call_Reply(m);
  ZEL_Message_Free(m);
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
  ZEL_Camera_Ready_Post_UI();
  return nullptr;
}

}  // namespace

// ---- Worker threads ----
int ZEL_Camera_UI_Create(pthread_t* thread, char**) {
  int r = board_thread_create(thread, SCHED_OTHER, 0, ui_thread, nullptr);
  if (r != 0) fprintf(stderr, "[%s] [%d] ui thread create error\n", __func__, __LINE__);
  return r;
}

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

