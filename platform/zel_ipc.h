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

// A command line from the controller, as both programs receive it: type 1,
// two words the receiver does not read, and a text of 100 bytes that is
// NUL-terminated or fills the field.
struct zel_ipc_command_message {
  long mtype;
  int32_t code;
  int32_t length;
  char text[100];
};
constexpr size_t kZelIpcCommandBody = 108;
static_assert(sizeof(zel_ipc_command_message) - offsetof(zel_ipc_command_message, code) >= kZelIpcCommandBody);
static_assert(offsetof(zel_ipc_command_message, code) == sizeof(long));

// One answer word to the controller: a code, the length 4 and the value.
struct zel_ipc_word_message {
  long mtype;
  int32_t code;
  int32_t length;
  int32_t value;
};
constexpr size_t kZelIpcWordBody = 12;
static_assert(offsetof(zel_ipc_word_message, code) == sizeof(long));
static_assert(offsetof(zel_ipc_word_message, value) == sizeof(long) + 8);
#if UINTPTR_MAX == 0xFFFFFFFFu
// The 32-bit target's messages: a 4-byte type word, then the body.
static_assert(sizeof(zel_ipc_command_message) == 112 && offsetof(zel_ipc_command_message, text) == 12);
static_assert(sizeof(zel_ipc_word_message) == 16);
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

// Takes the oldest command message (type 1) without waiting: messages of
// other types stay queued and never hold the turn up, an over-long body is
// cut to the command's size. The text (at most 100 characters, terminated)
// goes to text[101]. 1 when a command was taken, 0 otherwise.
int ipc_msg_receive_command(int qid, char (&text)[101]);

int ipc_shm_create(key_t key, size_t size);
void* ipc_shm_attach(int shmid);
int ipc_shm_detach(const void* address);
// Marks the segment for removal (gone once the last process detached); 0 or -1.
int ipc_shm_remove(int shmid);
