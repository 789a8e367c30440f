// The recorder's link to the outside controller process: command lines
// arrive on one System V queue, result codes go back on another, and the
// shared status block is created and filled with its defaults here. The
// keys and the access mode are the settings of platform/zel_ipc_settings.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/zel_ipc.h"

// One command line on the request queue (the receiver takes type 1 only)
// and one result on the reply queue (code 1-13, length 4, value).
using recorder_ipc_command = zel_ipc_command_message;
constexpr size_t kRecorderIpcCommandBody = kZelIpcCommandBody;
using recorder_ipc_response = zel_ipc_word_message;
constexpr size_t kRecorderIpcResponseBody = kZelIpcWordBody;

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
