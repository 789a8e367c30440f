#include "player/app/zel_ipc_player.h"

#include <errno.h>
#include <stdio.h>
#include <sys/ipc.h>

#include <atomic>

#include "platform/zel_ipc.h"
#include "platform/zel_ipc_settings.h"
#include "platform/zel_log.h"
#include "platform/zel_status_block.h"
#include "player/app/zel_cui_video_dec.h"

namespace {

// Written once before the UI thread starts; atomics keep the readers of
// other threads (graph client, tests) well defined.
std::atomic<int> g_input_qid{-1};
std::atomic<int> g_output_qid{-1};
std::atomic<int> g_shm_id{-1};

}  // namespace

int ZEL_Video_Dec_IPC_Init() {
  const zel_ipc_settings& settings = zel_ipc_player_settings_get();
  ipc_set_mode(settings.mode);
  int in = ipc_msg_create(settings.request_key);
  int out = ipc_msg_create(settings.reply_key);
  g_input_qid.store(in < 0 ? -1 : in);
  g_output_qid.store(out < 0 ? -1 : out);

  int shm = ipc_shm_create(settings.status_key, kZelStatusSize);
  if (shm < 0) return shm;
  g_shm_id.store(shm);
  auto* block = static_cast<ZelCameraStatusBlock*>(ipc_shm_attach(shm));
  if (block == nullptr) return -1;
  ZEL_Camera_Status_Block.store(block, std::memory_order_release);
  zel_status_store(&ZelCameraStatusBlock::player_channel, 0);
  return 0;
}

int ZEL_Video_Dec_IPC_Receive() {
  int qid = g_input_qid.load();
  if (qid < 0) return -1;
  int waiting = ipc_msg_count(qid);
  if (waiting <= 0) return 0;
  // Only command messages are taken, without waiting, and a failed receive
  // passes nothing to the parser (nor prints a count each turn for a
  // message of another type that stays queued).
  char text[101];
  if (ipc_msg_receive_command(qid, text) == 0) return 0;
  ZEL_LOGF(ZEL_LOG_INFO, stdout, "element count = %d\n", waiting);
  ZEL_LOGF(ZEL_LOG_INFO, stdout, "RECEIVED buffer = [%s]\n", text);
  return ZEL_CUI_Video_Dec_Message_Parser(text);
}

int ipc_send_response(int32_t type, int32_t value) {
  int qid = g_output_qid.load();
  if (qid < 0) ZEL_LOGF(ZEL_LOG_ERROR, stdout, "%s) invalid queue id %d\n", "ipc_send_response", qid);
  if (type != ZEL_VIDEO_DEC_IPC_READY && type != ZEL_VIDEO_DEC_IPC_EOS) return -1;
  ZEL_LOGF(ZEL_LOG_INFO, stdout, type == ZEL_VIDEO_DEC_IPC_READY ? "%s) player ready %d\n" : "%s) player eos %d\n",
           "ipc_send_response", value);
  zel_ipc_word_message notice{};
  notice.value = value;
  // A controller that stopped reading must not stall the UI thread.
  int r = ipc_msg_send(qid, type, type, 4, reinterpret_cast<ipc_message*>(&notice), IPC_NOWAIT);
  if (r < 0) {
    if (qid < 0) errno = EINVAL;
    perror("send message failed");
  }
  return r;
}

int ZEL_Video_Dec_IPC_Deinit() {
  if (!zel_ipc_player_settings_get().remove_at_exit) return 0;
  ZelCameraStatusBlock* block = ZEL_Camera_Status_Block.exchange(nullptr);
  if (block != nullptr) ipc_shm_detach(block);
  ipc_shm_remove(g_shm_id.exchange(-1));
  ipc_msg_remove(g_input_qid.exchange(-1));
  ipc_msg_remove(g_output_qid.exchange(-1));
  return 0;
}

int ZEL_Video_Dec_IPC_Input_Queue_Id() { return g_input_qid.load(); }
int ZEL_Video_Dec_IPC_Output_Queue_Id() { return g_output_qid.load(); }
