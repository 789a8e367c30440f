// The player's link to the outside controller process: command lines
// arrive on one System V queue (key 1236), the notices "player ready" and
// "player eos" go back on another (key 1237), and the shared status block
// that the recorder creates is attached for its player channel word. Keys
// and access mode are the settings of platform/zel_ipc_settings.h.
#pragma once

#include <stdint.h>

enum ZEL_Video_Dec_IPC_Notice : int32_t {
  ZEL_VIDEO_DEC_IPC_READY = 1,  // "player ready"
  ZEL_VIDEO_DEC_IPC_EOS = 2,    // "player eos"
};

// Opens both queues, gets (creating when absent) and attaches the status
// block and zeroes its player channel word. 0, the negative result of
// getting the block, or -1 when it cannot be attached.
int ZEL_Video_Dec_IPC_Init();
// One controller turn (UI thread): -1 without an input queue, 0 when no
// command waits, else the command parser's result.
int ZEL_Video_Dec_IPC_Receive();
// Sends a notice (type 1 or 2) without waiting for room on the queue: the
// send result, or -1 for another type.
int ipc_send_response(int32_t type, int32_t value);
// 0. With the remove-at-exit setting the queues and the block are removed
// (the block detached); otherwise they are left for the controller.
int ZEL_Video_Dec_IPC_Deinit();

int ZEL_Video_Dec_IPC_Input_Queue_Id();
int ZEL_Video_Dec_IPC_Output_Queue_Id();
