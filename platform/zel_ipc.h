// System V message queues and shared memory towards the controller process.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// The framed message of both directions: the kernel's type word, then a code,
// the number of data bytes and the data. The size given to msgsnd/msgrcv
// counts the bytes after the type word: length + 8.
struct ipc_message {
  long mtype;
  int32_t code;
  int32_t length;
  uint8_t data[];
};
static_assert(sizeof(ipc_message) == sizeof(long) + 8, "the body header is code and length");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ipc_message) == 12, "the 32-bit target's type word is 4 bytes");
#endif

// Permission bits of the queues and segments created from now on (0666 unless set).
void ipc_set_mode(int mode);
int ipc_get_mode();

int ipc_msg_create(key_t key);
int ipc_msg_remove(int qid);
// -1 for queue id -1, -2 for a null buffer, else msgsnd's result.
int ipc_msg_send(int qid, long mtype, int32_t code, int32_t length, ipc_message* buffer, int flags);
// -2 for queue id -1, -3 for a null buffer, else msgrcv's result (bytes after the type word).
ssize_t ipc_msg_receive(int qid, long mtype, int32_t length, ipc_message* buffer, int flags);
// Waiting messages; -2 for queue id -1, -1 when the status cannot be read.
int ipc_msg_count(int qid);

int ipc_shm_create(key_t key, size_t size);
void* ipc_shm_attach(int shmid);
int ipc_shm_detach(const void* address);
// Marks the segment for removal (gone once the last process detached); 0 or -1.
int ipc_shm_remove(int shmid);
