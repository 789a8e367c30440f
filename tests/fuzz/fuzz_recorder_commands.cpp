// Arbitrary controller messages through the recorder's request queue: the
// bytes are the message body (code, length and the 100-byte command line)
// as the controller would send it, taken by the recorder's receive and its
// command parser with every handler. What the handlers post to the workers
// and answer on the reply queue is freed unserved; the camera thread's
// requests are answered at once with the results zeroed, as a camera that
// does nothing would (the blocking ones wait for that answer).
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "board/board.h"
#include "platform/zel_message.h"
#include "platform/zel_timer.h"
#include "recorder/app/zel_cui_camera.h"
#include "recorder/app/zel_ipc_recorder.h"
#include "recorder/app/zel_recorder_state.h"
#include "recorder/app/zel_ui_camera.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "tests/fuzz/fuzz_board_root.h"

namespace {

int g_request = -1;
int g_reply = -1;
std::atomic<bool> g_stop{false};
std::thread g_camera;

void serve_camera() {
  while (!g_stop.load()) {
    ZEL_Message* m = ZEL_Message_Queue_Pop(ZEL_Message_Queue_Get_Camera());
    if (m == nullptr) {
      usleep(200);
      continue;
    }
    ZEL_Message_Call_Reply(m);
    ZEL_Message_Free(m);
  }
}

void drain_workers() {
  for (ZEL_Message_Queue* q : {ZEL_Message_Queue_Get_UI(), ZEL_Message_Queue_Get_GSensor(), ZEL_Message_Queue_Get_GPS(),
                               ZEL_Message_Queue_Get_ETC(), ZEL_Message_Queue_Get_Audio()})
    ZEL_Message_Queue_Drain(q);
}

void drain_replies() {
  struct {
    long mtype;
    char body[512];
  } m;
  while (msgrcv(g_reply, &m, sizeof m.body, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
  }
}

void tear_down() {
  g_stop.store(true);
  if (g_camera.joinable()) g_camera.join();
  ZEL_CUI_Camera_Close_Console();
  ZEL_UI_Camera_Deinit();
  zel_timer_thread_stop();
  drain_workers();
  ipc_deinit();
}

// Queues and a status block of this process's own (fresh keys, removed at
// exit), a board root of its own, and the recorder's UI layer as at start.
bool set_up() {
  fuzzroot::make("recorder");
  board_mkdirs("/mnt/SD0");
  const key_t base = static_cast<key_t>(0x33000000 | ((getpid() & 0x3fffff) << 2));
  setenv("ZEL_IPC_STATUS_KEY", std::to_string(base).c_str(), 1);
  setenv("ZEL_IPC_REQUEST_KEY", std::to_string(base + 1).c_str(), 1);
  setenv("ZEL_IPC_REPLY_KEY", std::to_string(base + 2).c_str(), 1);
  setenv("ZEL_IPC_REMOVE_AT_EXIT", "1", 1);
  ZEL_Message_Queue_Create_All();
  ZEL_Message_Queue_Init();
  ZEL_Message_Set_Sender_Id(ZEL_SENDER_ID_RECORDER);
  zel_timer_create();
  if (zel_timer_thread_create(zel_timer_get_service()) != 0) abort();
  if (ipc_init() != 0) abort();
  // The libFuzzer driver handles the signals itself.
  ipc_reset_signals();
  for (int sig : {SIGINT, SIGTERM, SIGABRT, SIGSEGV}) signal(sig, SIG_DFL);
  g_request = msgget(base + 1, 0);
  g_reply = msgget(base + 2, 0);
  if (g_request < 0 || g_reply < 0) abort();
  atexit(tear_down);
  ZEL_Camera_Config_Set_Camera_Count(2);
  g_camera = std::thread(serve_camera);
  ZEL_UI_Camera_Init();
  ZEL_CUI_Camera_Open_Console();
  drain_workers();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = set_up();
  (void)ready;
  struct {
    long mtype;
    char body[kRecorderIpcCommandBody];
  } m{};
  m.mtype = 1;
  memcpy(m.body, data, size < sizeof m.body ? size : sizeof m.body);
  if (msgsnd(g_request, &m, sizeof m.body, IPC_NOWAIT) != 0) return 0;
  // Recording and card states change what the handlers accept.
  ZEL_Camera_State_Set_SD_Status(size & 1);
  ZEL_Camera_State_Set_Camera_State(static_cast<int>(size % 3));
  while (ipc_receive_request() != 0) {
  }
  drain_workers();
  drain_replies();
  return 0;
}
