#include "recorder/app/zel_ipc_recorder.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>

#include "platform/zel_ipc.h"
#include "platform/zel_ipc_settings.h"
#include "platform/zel_log.h"
#include "platform/zel_rtc.h"
#include "platform/zel_status_block.h"
#include "recorder/app/zel_recorder_app.h"
#include "recorder/app/zel_recorder_seams.h"
#include "recorder/app/zel_recorder_state.h"
#include "recorder/app/zel_ui_camera.h"
#include "recorder/components/shared/zel_camera_config.h"

namespace {

std::atomic<int> g_request_qid{-1};
std::atomic<int> g_reply_qid{-1};
std::atomic<int> g_shm_id{-1};
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into it");

constexpr int kCaughtSignals[] = {SIGKILL, SIGINT, SIGTERM, SIGABRT, SIGSEGV};

void store_rtc_offset(int32_t seconds) { zel_status_store(&ZelCameraStatusBlock::rtc_offset, seconds); }

// ---- Async-signal-safe output: write(2) of texts built without stdio ----
void write_text(const char* text) {
  size_t n = strlen(text);
  while (n > 0) {
    ssize_t w = write(STDOUT_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void write_signal_lines(int signal_number) {
  char line[48] = "IPC SignalHandle [";
  size_t at = strlen(line);
  char digits[12];
  size_t d = 0;
  unsigned value = signal_number < 0 ? 0u : static_cast<unsigned>(signal_number);
  do {
    digits[d++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && d < sizeof digits);
  while (d > 0) line[at++] = digits[--d];
  line[at++] = ']';
  line[at++] = '\n';
  line[at] = '\0';
  write_text(line);
  switch (signal_number) {
    case SIGINT: write_text("SIGINT received !!!\n"); break;
    case SIGABRT: write_text("SIGABRT received !!!\n"); break;
    case SIGKILL: write_text("SIGKILL received !!!\n"); break;
    case SIGSEGV: write_text("SIGSEGV received !!!\n"); break;
    case SIGTERM: write_text("SIGTERM received !!!\n"); break;
    default: break;
  }
}

void install_handlers() {
  for (int sig : kCaughtSignals) {
    struct sigaction action {};
    action.sa_handler = ipc_signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    // SIGKILL cannot be caught: the kernel refuses it and nothing changes.
    if (sigaction(sig, &action, &previous) != 0) continue;
    if (previous.sa_handler == SIG_IGN) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(sig, &ignore, nullptr);
    }
  }
}

// "mreconf": the motion-setup values go to the running motion component,
// or into the configuration record while the graph is not there.
void motion_reconfigure() {
  if (ZEL_Camera_App_Get_State() == 0) {
    ZEL_LOGF(ZEL_LOG_INFO, stdout, "READY STATE, we use another function instead\n");
    ZEL_Camera_Config_Apply_Motion();
  } else if (zel_camera_omx_motion_reconfigure() != 1) {
    ZEL_LOGF(ZEL_LOG_INFO, stdout, "OMX not ready, we use another function instead\n");
    ZEL_Camera_Config_Apply_Motion();
  }
}

int attach_status_block(const zel_ipc_settings& settings) {
  int shm = ipc_shm_create(settings.status_key, kZelStatusSize);
  if (shm < 0) return shm;
  g_shm_id.store(shm);
  void* address = ipc_shm_attach(shm);
  if (address == nullptr) return -1;
  auto* block = static_cast<ZelCameraStatusBlock*>(address);
  // The controller's values of an earlier run do not survive a restart.
  zel_status_block_set_defaults(block);
  ZEL_Camera_Status_Block.store(block, std::memory_order_release);
  ZEL_RTC_Set_Offset_Hook(store_rtc_offset);
  return 0;
}

}  // namespace

long ipc_response_mtype(uint32_t code) {
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8: return static_cast<long>(code);
    case 9:
    case 10:
    case 12: return 1;
    case 13: return 10;
    default: return -1;
  }
}

int ipc_init() {
  const zel_ipc_settings& settings = zel_ipc_settings_get();
  ipc_set_mode(settings.mode);
  g_request_qid.store(ipc_msg_create(settings.request_key));
  g_reply_qid.store(ipc_msg_create(settings.reply_key));
  if (g_request_qid.load() < 0) g_request_qid.store(-1);
  if (g_reply_qid.load() < 0) g_reply_qid.store(-1);

  // The handlers go in even without a block, so that a polite stop still
  // ends through the orderly shut-down.
  int result = attach_status_block(settings);
  install_handlers();
  return result;
}

namespace {
// "vbitrate" with the option "-i0" as a token of its own.
bool vbitrate_of_camera_0(const char* text) {
  char copy[101] = {};
  snprintf(copy, sizeof copy, "%s", text);
  char* save = nullptr;
  for (char* t = strtok_r(copy, " \t\r\n", &save); t != nullptr; t = strtok_r(nullptr, " \t\r\n", &save))
    if (strcmp(t, "-i0") == 0) return true;
  return false;
}
}  // namespace

int ipc_receive_request() {
  int qid = g_request_qid.load();
  if (qid < 0) return -1;
  int waiting = ipc_msg_count(qid);
  if (waiting <= 0) return 0;

  char text[101];
  if (ipc_msg_receive_command(qid, text) == 0) return 0;
  ZEL_LOGF(ZEL_LOG_INFO, stdout, "element count = %d\n", waiting);
  ZEL_LOGF(ZEL_LOG_INFO, stdout, "RECEIVED buffer = [%s]\n", text);

  // The controller's own words are whole first words ("event" is not
  // "event_stime").
  char word[16] = {};
  (void)sscanf(text, "%15s", word);  // a text of blanks leaves no word
  if (strcmp(word, "rescan") == 0) {
    // Restarting the store under sinks that write into it would cut their
    // records: while a recording runs the rescan is refused.
    if (ZEL_Camera_State_Get_Recording_Kind() != 0 || ZEL_Camera_State_Get_Event_Kind() != 0) {
      ZEL_UI_REPORT(ZEL_CMD_ERROR_INVALID_STATE);
      ipc_send_response(ZEL_IPC_RESULT_RESCAN, static_cast<int32_t>(ZEL_CMD_ERROR_INVALID_STATE));
      return 1;
    }
    ZEL_Camera_App_Store_Start();
    ipc_send_response(ZEL_IPC_RESULT_RESCAN, 1);
    return 1;
  }
  if (strcmp(word, "event") == 0) {
    // Only a started event is answered (by the camera client, code 10 with
    // 1): the controller reads code 10 as "an event is recording", so a
    // refusal sends nothing, as for "user".
    ZEL_UI_Camera_Event(1);
  } else if (strcmp(word, "mreconf") == 0) {
    motion_reconfigure();
    ipc_send_response(ZEL_IPC_RESULT_MRECONF, 1);
    return 1;
  } else if (strcmp(word, "vbitrate") == 0 && vbitrate_of_camera_0(text)) {
    ZEL_ETC_Rear_Attach_Check();
  }
  return ZEL_CUI_Camera_Message_Parser(text);
}

int ipc_send_response(uint32_t code, int32_t value) {
  static const char* const kLines[] = {
      nullptr,
      "cam on result",
      "cam off result",
      "cam close result",
      "cam open result",
      "cam bitrate result",
      "cam rescan result",
      "cam mreconf result",
      "cam motion result",
      "cam connect result",
      "event occured result",
      nullptr,
      "cam error detec",
      "cam fps result",
  };
  int qid = g_reply_qid.load();
  if (qid < 0) ZEL_LOGF(ZEL_LOG_ERROR, stdout, "%s) invalid queue id %d\n", "ipc_send_response", qid);
  long mtype = ipc_response_mtype(code);
  if (mtype < 0) return -1;
  ZEL_LOGF(ZEL_LOG_INFO, stdout, "%s) %s %d\n", "ipc_send_response", kLines[code], value);

  recorder_ipc_response response{};
  response.value = value;
  // A controller that stopped reading must not stall the recorder: a full
  // reply queue fails the send instead of waiting for room.
  int r =
      ipc_msg_send(qid, mtype, static_cast<int32_t>(code), 4, reinterpret_cast<ipc_message*>(&response), IPC_NOWAIT);
  if (r < 0) {
    if (qid < 0) errno = EINVAL;
    perror("send message failed");
  }
  return r;
}

void ipc_signal_handler(int signal_number) {
  write_signal_lines(signal_number);
  zel_status_store(&ZelCameraStatusBlock::last_signal, static_cast<int32_t>(signal_number));
  switch (signal_number) {
    case SIGINT:
    case SIGTERM:
      // Ended through the orderly stop, so the store is closed properly.
      g_stop_signal.store(signal_number);
      break;
    case SIGSEGV:
    case SIGABRT:
      // The faulting code cannot go on: end the process as the signal would.
      signal(signal_number, SIG_DFL);
      raise(signal_number);
      break;
    default: break;
  }
}

int ipc_reset_signals() {
  for (int sig : kCaughtSignals) signal(sig, SIG_IGN);
  return 0;
}

int ipc_take_stop_request() { return g_stop_signal.exchange(0); }

void ipc_deinit() {
  if (!zel_ipc_settings_get().remove_at_exit) return;
  ZEL_RTC_Set_Offset_Hook(nullptr);
  ZelCameraStatusBlock* block = ZEL_Camera_Status_Block.exchange(nullptr);
  if (block != nullptr) ipc_shm_detach(block);
  ipc_shm_remove(g_shm_id.exchange(-1));
  ipc_msg_remove(g_request_qid.exchange(-1));
  ipc_msg_remove(g_reply_qid.exchange(-1));
}

int ipc_request_queue_id() { return g_request_qid.load(); }
int ipc_reply_queue_id() { return g_reply_qid.load(); }
int ipc_status_block_id() { return g_shm_id.load(); }
