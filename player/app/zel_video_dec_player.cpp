#include "player/app/zel_video_dec_player.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board/storage.h"
#include "media/demux/cdmx.h"
#include "media/record/qrx/qrx.h"
#include "platform/zel_fb.h"
#include "platform/zel_mixer.h"
#include "platform/zel_time.h"
#include "platform/zel_timer.h"
#include "player/app/zel_ipc_player.h"
#include "player/app/zel_ui_video_dec.h"
#include "player/app/zel_video_dec_msg.h"
#include "player/app/zel_video_dec_process.h"

ZEL_Video_Dec_Player_State_Record ZEL_Video_Dec_Player_State;

bool ZEL_Video_Dec_Path_Exists(const char* path) {
  struct stat st {};
  return path != nullptr && path[0] == '/' && board_stat(path, &st) == 0;
}

namespace {

void clear_player_record() {
  ZEL_Video_Dec_Player_State_Record& s = ZEL_Video_Dec_Player_State;
  s.file_count = 0;
  s.play_state.store(0);
  memset(s.file_name, 0, sizeof s.file_name);
  memset(s.file_path, 0, sizeof s.file_path);
  s.file_index = 0;
  s.exit_sem = nullptr;
  s.ab_mode = 0;
  s.ab_a_time = 0;
  s.ab_b_time = 0;
  s.spdif_mode = 0;
}

// The payload as its record when it is large enough to be one.
template <typename T>
T* payload_of(ZEL_Message* message) {
  if (message->payload == nullptr || message->payload_size < static_cast<int32_t>(sizeof(T))) return nullptr;
  return static_cast<T*>(message->payload);
}

// Runs the handler with the payload record; a request whose payload is not
// of its type's size is not run.
template <typename T>
void run(ZEL_Message* message, int (*handler)(T*)) {
  if (T* p = payload_of<T>(message)) handler(p);
}

// 0 for the exit request, 1 for every other type.
int run_handler(ZEL_Message* message) {
  switch (message->type) {
    case ZEL_VIDEO_DEC_MSG_OPEN: run(message, ZEL_Video_Dec_Open_Process); break;
    case ZEL_VIDEO_DEC_MSG_CLOSE: run(message, ZEL_Video_Dec_Close_Process); break;
    case ZEL_VIDEO_DEC_MSG_PLAY: run(message, ZEL_Video_Dec_Play_Process); break;
    case ZEL_VIDEO_DEC_MSG_PAUSE: run(message, ZEL_Video_Dec_Pause_Process); break;
    case ZEL_VIDEO_DEC_MSG_RESUME: run(message, ZEL_Video_Dec_Resume_Process); break;
    case ZEL_VIDEO_DEC_MSG_STOP: run(message, ZEL_Video_Dec_Stop_Process); break;
    case ZEL_VIDEO_DEC_MSG_EOF: run(message, ZEL_Video_Dec_EOF_Process); break;
    case ZEL_VIDEO_DEC_MSG_SEEK: run(message, ZEL_Video_Dec_Seek_Process); break;
    case ZEL_VIDEO_DEC_MSG_SCAN: run(message, ZEL_Video_Dec_Scan_Process); break;
    case ZEL_VIDEO_DEC_MSG_VOLUME: run(message, ZEL_Video_Dec_Volume_Process); break;
    case ZEL_VIDEO_DEC_MSG_CONTENT_INFO: run(message, ZEL_Video_Dec_ContentInfo_Process); break;
    case ZEL_VIDEO_DEC_MSG_CURRENT_TIME: run(message, ZEL_Video_Dec_Current_Time_Process); break;
    case ZEL_VIDEO_DEC_MSG_AB_REPEAT: run(message, ZEL_Video_Dec_AB_Repeat_Process); break;
    case ZEL_VIDEO_DEC_MSG_CAPTURE: run(message, ZEL_Video_Dec_Capture_Process); break;
    case ZEL_VIDEO_DEC_MSG_ROTATE: ZEL_Video_Dec_Rotate_Process(); break;
    case ZEL_VIDEO_DEC_MSG_ZOOM: run(message, ZEL_Video_Dec_Zoom_Process); break;
    case ZEL_VIDEO_DEC_MSG_EXIT:
      // The loop ends even when the payload was lost: an exit must not be ignored.
      return ZEL_Video_Dec_Exit_Process(payload_of<ZEL_Video_Dec_Exit_Info>(message));
    case ZEL_VIDEO_DEC_MSG_DECODING_INFO: ZEL_Video_Dec_Decoding_Info_Process(); break;
    case ZEL_VIDEO_DEC_MSG_MEASURE: ZEL_Video_Dec_Measure_Process(); break;
    case ZEL_VIDEO_DEC_MSG_SCREEN_MODE: ZEL_Video_Dec_Screen_Mode_Process(); break;
    case ZEL_VIDEO_DEC_MSG_DESTINATION: run(message, ZEL_Video_Dec_Destination_Process); break;
    case ZEL_VIDEO_DEC_MSG_STREAM_INFO: run(message, ZEL_Video_Dec_Stream_Info_Process); break;
    case ZEL_VIDEO_DEC_MSG_STREAM_LIST: ZEL_Video_Dec_Stream_List_Process(); break;
    case ZEL_VIDEO_DEC_MSG_SELECT_STREAM: run(message, ZEL_Video_Dec_Select_Stream_Process); break;
    case ZEL_VIDEO_DEC_MSG_CHANGE_STREAM: run(message, ZEL_Video_Dec_Change_Stream_Process); break;
    case ZEL_VIDEO_DEC_MSG_NEXT_STREAM: run(message, ZEL_Video_Dec_Next_Stream_Process); break;
    case ZEL_VIDEO_DEC_MSG_EXTOUT: run(message, ZEL_Video_Dec_ExtOut_Process); break;
    case ZEL_VIDEO_DEC_MSG_DECODE_TIME: run(message, ZEL_Video_Dec_Decode_Time_Process); break;
    case ZEL_VIDEO_DEC_MSG_PTS: run(message, ZEL_Video_Dec_PTS_Process); break;
    default: break;
  }
  return 1;
}

}  // namespace

int ZEL_Video_Dec_Player_Init() {
  ZEL_FB_Clear_Screen("/dev/fb0");
  clear_player_record();
  auto* sem = static_cast<zel_sem_t*>(calloc(1, sizeof(zel_sem_t)));
  if (sem != nullptr && zel_sem_init(sem, 0) != 0) {
    free(sem);
    sem = nullptr;
  }
  ZEL_Video_Dec_Player_State.exit_sem = sem;
  ZEL_Video_Dec_Player_State.spdif_mode = 0;
  zel_video_omx_zeldec_initialize();
  ZEL_Video_Dec_Player_State.ab_mode = 0;
  ZEL_Video_Dec_Player_State.ab_a_time = 0;
  ZEL_Video_Dec_Player_State.ab_b_time = 0;
  ZEL_Video_Dec_Set_Play_State(ZEL_VIDEO_DEC_STATE_STOPPED);
  return 0;
}

void ZEL_Video_Dec_Player_Deinit() {
  zel_sem_t* sem = ZEL_Video_Dec_Player_State.exit_sem;
  if (sem != nullptr) {
    zel_sem_deinit(sem);
    free(sem);
  }
  clear_player_record();
  zel_video_omx_zeldec_deinit();
}

void ZEL_Video_Dec_Wait_UI_Exit() {
  zel_sem_t* sem = ZEL_Video_Dec_Player_State.exit_sem;
  if (sem == nullptr) return;
  // The UI thread may still post a blocking stop that nobody will serve
  // now (the exit request came first): its waiter is released by the
  // drain, or both threads would wait for each other for ever.
  while (zel_sem_timed_wait_ms(sem, 10) == 0) ZEL_Video_Dec_Drain_Queue();
  zel_sem_down(sem);
}

void ZEL_Video_Dec_Signal_UI_Exit() {
  if (ZEL_Video_Dec_Player_State.exit_sem != nullptr) zel_sem_up(ZEL_Video_Dec_Player_State.exit_sem);
}

int ZEL_Video_Dec_Init() {
  zel_timer_create();
  zel_timer_thread_create(nullptr);
  ZEL_Audio_Mixer_Set_Default();
  ZEL_Video_Dec_Msg_List_Init();
  ZEL_Video_Dec_Msg_Init();
  ZEL_Message_Set_Program_Sender_Id(ZEL_SENDER_ID_PLAYER);
  ZEL_Message_Set_Sender_Id(ZEL_SENDER_ID_PLAYER);
  ZEL_Video_Dec_Player_Init();
  ZEL_Video_Dec_ExtOut_Monitor_Create();
  return 0;
}

int ZEL_Video_Dec_Main_Loop_Step() {
  ZEL_Message_Queue* list = ZEL_Video_Dec_Get_Request_List();
  if (ZEL_Message_Queue_Count(list) <= 0) {
    ZEL_Sleep_Usec(10000);
    return 1;
  }
  ZEL_Message* message = ZEL_Message_Queue_Pop(list);
  if (message == nullptr) return 1;
  if (message->sender_id != ZEL_SENDER_ID_PLAYER) {
    ZEL_Message_Drop(message);
    return 1;
  }
  return ZEL_Video_Dec_Message_Dispatch(message);
}

int ZEL_Video_Dec_Message_Dispatch(ZEL_Message* message) {
  int result = 1;
  if (message->sender_id == ZEL_SENDER_ID_PLAYER) result = run_handler(message);
  ZEL_Message_Call_Reply(message);
  ZEL_Message_Free(message);
  return result;
}

void ZEL_Video_Dec_Drain_Queue() {
  ZEL_Message_Queue* list = ZEL_Video_Dec_Get_Request_List();
  int32_t count = ZEL_Message_Queue_Count(list);
  for (int32_t i = 0; i < count; ++i) {
    ZEL_Message* message = ZEL_Message_Queue_Pop(list);
    if (message == nullptr) break;
    // A blocking stop still queued has a poster waiting for it: release it,
    // or the poster (and whoever waits for the poster) never ends.
    if (message->type == ZEL_VIDEO_DEC_MSG_STOP) {
      if (auto* stop = payload_of<ZEL_Video_Dec_Stop_Info>(message); stop != nullptr && stop->stop_sem != nullptr)
        zel_sem_up(stop->stop_sem);
    }
    ZEL_Message_Drop(message);
  }
}

void ZEL_Video_Dec_Deinit() {
  ZEL_Video_Dec_ExtOut_Monitor_Stop();
  ZEL_Video_Dec_Msg_Deinit();
  // Nothing reaches the lists any more (the posters see none after the
  // message layer's deinit); what a late graph callback left there is
  // freed, and their mutexes are destroyed once rather than initialised
  // again over themselves.
  ZEL_Message_Queue_Drain(ZEL_Video_Dec_Get_Request_List());
  ZEL_Message_Queue_Drain(ZEL_Video_Dec_Get_Reply_List());
  ZEL_Video_Dec_Msg_List_Destroy();
  ZEL_Video_Dec_Player_Deinit();
  zel_timer_thread_stop();
}

int ZEL_Video_Dec_Main(int argc, char** argv) {
  // Lines reach the controller's log (a file or a pipe) as they are printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  ZEL_Video_Dec_IPC_Init();
  ZEL_Video_Dec_Init();
  // The player only reads the card; the demuxers are registered before the
  // UI thread may open the start-up file (the audio decoders are in their
  // table from the start).
  QRX_SetReadOnly(1);
  cdmx_register_demuxers();

  // A file named on the command line relative to where the player was
  // started is a file of the board: it is played by its device path, the
  // only kind of path the UI takes.
  std::string start_file;
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  if (argc > 1 && argv[1] != nullptr && argv[1][0] != '/' && argv[1][0] != '\0') {
    start_file = board_working_folder();
    if (start_file.back() != '/') start_file += '/';
    start_file += argv[1];
    args[1] = start_file.data();
  }
  struct stat st {};
  bool have_file = argc > 1 && args[1] != nullptr && board_stat(args[1], &st) == 0;
  ZEL_Video_Dec_UI_Create(have_file ? args.data() : nullptr);
  QRX_AllocBuffers();

  while (ZEL_Video_Dec_Main_Loop_Step() == 1) {
  }

  QRX_FreeBuffer();
  ZEL_Video_Dec_Wait_UI_Exit();
  ZEL_Video_Dec_Drain_Queue();
  ZEL_Video_Dec_Deinit();
  return ZEL_Video_Dec_IPC_Deinit();
}
