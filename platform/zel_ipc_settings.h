// Which System V keys and access mode the recorder, the player and the
// controller share. Each program reads them once at start from its
// environment, so that several instances (tests, a bench next to a device)
// can run side by side on their own keys:
//
//   ZEL_IPC_STATUS_KEY   shared status block (default 1233)
//   ZEL_IPC_REQUEST_KEY  command lines to the program (default 1234 for the
//                        recorder, 1236 for the player)
//   ZEL_IPC_REPLY_KEY    answers of the program (default 1235 for the
//                        recorder, 1237 for the player)
//   ZEL_IPC_MODE         access mode of what is created, octal (default 0660)
//   ZEL_IPC_REMOVE_AT_EXIT  1: the program removes its queues and block at
//                        shut-down (default 0: they outlive it, as the
//                        controller expects on the device)
//
// A value that is not a whole number in range keeps the default, with one
// line on standard error naming the variable.
#pragma once

#include <sys/types.h>

struct zel_ipc_settings {
  key_t status_key;
  key_t request_key;
  key_t reply_key;
  int mode;
  bool remove_at_exit;
};

constexpr key_t kZelIpcStatusKey = 1233;
constexpr key_t kZelIpcRequestKey = 1234;
constexpr key_t kZelIpcReplyKey = 1235;
constexpr key_t kZelIpcPlayerRequestKey = 1236;
constexpr key_t kZelIpcPlayerReplyKey = 1237;
constexpr int kZelIpcMode = 0660;

// The settings of this process, read from the environment on the first call
// (call it first before any thread exists); the same record afterwards.
const zel_ipc_settings& zel_ipc_settings_get();
// The same for the player program, whose queues default to its own keys.
const zel_ipc_settings& zel_ipc_player_settings_get();
// Reads the settings from the given environment lookup (tests), with the
// recorder's default queue keys or the given ones.
zel_ipc_settings zel_ipc_settings_read(const char* (*lookup)(const char* name));
zel_ipc_settings zel_ipc_settings_read(const char* (*lookup)(const char* name), key_t request_default,
                                       key_t reply_default);
