/*
 * Wraps System V message queues and shared memory, adding argument checks and a creation mode
 * shared by queues and segments. Senders and receivers give the data length alone, and the
 * wrappers add the 8 header bytes that the kernel also counts. The command receiver builds on the
 * general receive call and turns the raw body into a terminated string.
 */
#include "platform/zel_ipc.h"

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>

#include <atomic>

namespace {

constexpr size_t kBodyHeader = 8;  // code and length
std::atomic<int> g_mode{0666};

}  // namespace

// The mask keeps just the permission bits, so that the value cannot add other flags when it is
// combined with IPC_CREAT.
void ipc_set_mode(int mode) { g_mode.store(mode & 0777); }
int ipc_get_mode() { return g_mode.load(); }

int ipc_msg_create(key_t key) { return msgget(key, IPC_CREAT | g_mode.load()); }

int ipc_msg_remove(int qid) {
  if (qid < 0) return -1;
  return msgctl(qid, IPC_RMID, nullptr);
}

int ipc_msg_send(int qid, long mtype, int32_t code, int32_t length, ipc_message* buffer, int flags) {
  if (qid == -1) return -1;
  if (buffer == nullptr) return -2;
  // Checked before the cast below, which would turn a negative length into a huge size.
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  buffer->mtype = mtype;
  buffer->code = code;
  buffer->length = length;
  return msgsnd(qid, buffer, static_cast<size_t>(length) + kBodyHeader, flags);
}

ssize_t ipc_msg_receive(int qid, long mtype, int32_t length, ipc_message* buffer, int flags) {
  if (qid == -1) return -2;
  if (buffer == nullptr) return -3;
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  buffer->mtype = mtype;
  return msgrcv(qid, buffer, static_cast<size_t>(length) + kBodyHeader, mtype, flags);
}

int ipc_msg_count(int qid) {
  if (qid == -1) return -2;
  struct msqid_ds ds {};
  if (msgctl(qid, IPC_STAT, &ds) < 0) return -1;
  return static_cast<int>(ds.msg_qnum);
}

int ipc_shm_create(key_t key, size_t size) { return shmget(key, size, IPC_CREAT | g_mode.load()); }

void* ipc_shm_attach(int shmid) {
  void* p = shmat(shmid, nullptr, 0);
  // shmat reports failure as address -1, not null, hence the translation.
  return p == reinterpret_cast<void*>(-1) ? nullptr : p;
}

int ipc_shm_detach(const void* address) { return shmdt(address) == 0 ? 1 : -1; }
int ipc_shm_remove(int shmid) {
  if (shmid < 0) return -1;
  return shmctl(shmid, IPC_RMID, nullptr);
}

int ipc_msg_receive_command(int qid, char (&text)[101]) {
  memset(text, 0, sizeof text);
  zel_ipc_command_message command{};
  // Asks for 100 data bytes, 108 with the header. Without MSG_NOERROR an over-long message would
  // fail the call and stay in the queue, blocking the commands behind it.
  ssize_t got = ipc_msg_receive(qid, 1, kZelIpcCommandBody - 8, reinterpret_cast<ipc_message*>(&command),
                                IPC_NOWAIT | MSG_NOERROR);
  if (got < 0) return 0;
  // The result includes the header: a body of 11 bytes holds 3 of text. Testing first keeps the
  // unsigned subtraction from wrapping, so a body of 8 bytes or fewer yields an empty text and
  // still returns 1.
  size_t available = got > 8 ? static_cast<size_t>(got) - 8 : 0;
  if (available > sizeof command.text) available = sizeof command.text;
  memcpy(text, command.text, strnlen(command.text, available));
  return 1;
}
