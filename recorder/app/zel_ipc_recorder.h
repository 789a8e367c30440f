// The recorder's link to the outside controller process: command lines
// arrive on one System V queue, result codes go back on another, and the
// shared status block is created and filled with its defaults here. The
// keys and the access mode are the settings of platform/zel_ipc_settings.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One command line on the request queue (the receiver takes type 1 only).
struct recorder_ipc_command {
  long mtype;
  int32_t code;    // set by the controller, not read
  int32_t length;  // set by the controller, not read
  char text[100];  // NUL-terminated or filling all 100 bytes
};
constexpr size_t kRecorderIpcCommandBody = 108;
static_assert(sizeof(recorder_ipc_command) - offsetof(recorder_ipc_command, code) >= kRecorderIpcCommandBody);
static_assert(offsetof(recorder_ipc_command, code) == sizeof(long));

// One result on the reply queue.
struct recorder_ipc_response {
  long mtype;
  int32_t code;    // result code 1-13
  int32_t length;  // always 4
  int32_t value;
};
constexpr size_t kRecorderIpcResponseBody = 12;
static_assert(offsetof(recorder_ipc_response, code) == sizeof(long));
static_assert(offsetof(recorder_ipc_response, value) == sizeof(long) + 8);
#if UINTPTR_MAX == 0xFFFFFFFFu
// The 32-bit target's messages: a 4-byte type word, then the body.
static_assert(sizeof(recorder_ipc_command) == 112 && offsetof(recorder_ipc_command, text) == 12);
static_assert(sizeof(recorder_ipc_response) == 16);
#endif

enum ZEL_IPC_Result : uint32_t {
  ZEL_IPC_RESULT_CAM_ON = 1,
  ZEL_IPC_RESULT_CAM_OFF = 2,
  ZEL_IPC_RESULT_CAM_CLOSE = 3,
  ZEL_IPC_RESULT_CAM_OPEN = 4,
  ZEL_IPC_RESULT_CAM_BITRATE = 5,
  ZEL_IPC_RESULT_RESCAN = 6,
  ZEL_IPC_RESULT_MRECONF = 7,
  ZEL_IPC_RESULT_MOTION = 8,
  ZEL_IPC_RESULT_CONNECT = 9,
  ZEL_IPC_RESULT_EVENT = 10,
  ZEL_IPC_RESULT_CAM_ERROR = 12,
  ZEL_IPC_RESULT_CAM_FPS = 13,
};

// The message type a result code travels with; -1 for a refused code
// (11 and anything outside 1-13).
long ipc_response_mtype(uint32_t code);

// Opens both queues, creates, attaches and fills the status block, and
// installs the signal handler. 0, the negative result of creating the block,
// or -1 when it cannot be attached.
int ipc_init();
// One controller turn (UI thread): -1 without a request queue, 0 when no
// command waits, 1 after "rescan" or "mreconf", else the parser's result.
int ipc_receive_request();
// Sends one result without waiting for room on the reply queue: 0, the
// failed send's result, or -1 for a refused code.
int ipc_send_response(uint32_t code, int32_t value);
// Records a caught signal; SIGINT and SIGTERM also ask for the orderly stop.
void ipc_signal_handler(int signal_number);
// Ignores SIGKILL, SIGINT, SIGTERM, SIGABRT and SIGSEGV from now on; 0.
int ipc_reset_signals();

// The signal (SIGINT or SIGTERM) that asked for the orderly stop, once:
// the first call after it returns its number, every other call 0.
int ipc_take_stop_request();
// At shut-down: with the remove-at-exit setting, detaches the block and
// removes it and both queues; otherwise leaves them for the controller.
void ipc_deinit();

// The identifiers (-1 while not open), for the program's own checks.
int ipc_request_queue_id();
int ipc_reply_queue_id();
int ipc_status_block_id();
