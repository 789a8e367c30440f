// Stand-ins for the modules that wire into the recorder's spine (see
// zel_recorder_seams.h). Each is the least that lets the program start,
// serve the controller link and stop in order:
//
// - the ETC and audio-prompt threads free what they receive
//   and end on their stop message;
// - the ETC start-up check sets the recording channel count from the
//   rear-camera attach state.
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
#include "recorder/app/shared/zel_rear_attach.h"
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

struct StandInWorker {
  ZEL_Message* (*pop)();
  int32_t stop_type;
  void (*ready)();
};
const StandInWorker kETCWorker{ZEL_Message_Queue_ETC_Pop, ZEL_MSG_ETC_STOP, ZEL_Camera_Ready_Post_ETC};
const StandInWorker kAudioWorker{ZEL_Message_Queue_Audio_Pop, ZEL_MSG_AUDIO_STOP, ZEL_Camera_Ready_Post_Audio};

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
  w->ready();
  return nullptr;
}

int start_worker(pthread_t* thread, const StandInWorker* w, const char* name) {
  int r = board_thread_create(thread, SCHED_OTHER, 0, worker_thread, const_cast<StandInWorker*>(w));
  if (r != 0) fprintf(stderr, "[%s] [%d] thread create error \n", name, __LINE__);
  return r;
}

}  // namespace

// ---- Worker threads ----
int ZEL_Camera_Audio_UI_Creat(pthread_t* thread, char**) { return start_worker(thread, &kAudioWorker, __func__); }
int ZEL_Camera_ETC_Create(pthread_t* thread, char**) { return start_worker(thread, &kETCWorker, __func__); }

// ---- ETC start-up checks ----
void ZEL_ETC_GPS_Attach_Check() {}
void ZEL_ETC_Rear_Attach_Check() {
  ZEL_Camera_Config_Set_Channel_Count(ZEL_ETC_Get_Rear_Camera_Attach() == 2 ? 2 : 1);
}

