// File status of device paths: device nodes, sysfs links and card folders,
// and the free space of a mounted file system.
//
// On the board these are stat() and lstat() on the path itself. On a host the
// path is mapped under the board root, and the nodes of the emulated storage
// (the SD card's block devices, the card's sysfs link) and the cameras'
// character nodes answer from the emulation: a host cannot create block device nodes without privileges.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>

#include "board/board.h"

#if ZEL_BOARD_HOST
namespace board::emu {
// Answers *result (0, or -1 with errno) for the emulated nodes; false when
// the path is no emulated node.
bool storage_stat(const char* path, struct stat* st, bool follow_link, int* result);
// The same for the emulated cameras' character nodes (/dev/video0..3).
bool camera_stat(const char* path, struct stat* st, int* result);
// The card's file system while it is mounted on /mnt/SD0: its own capacity
// and fill, for a path on it; false for any other path.
bool storage_statfs(const char* path, struct statfs* fs, int* result);
}  // namespace board::emu
#endif

inline int board_stat(const char* path, struct stat* st) {
#if ZEL_BOARD_HOST
  int result;
  if (board::emu::storage_stat(path, st, true, &result)) return result;
  if (board::emu::camera_stat(path, st, &result)) return result;
#endif
  return ::stat(board_path(path).c_str(), st);
}

inline int board_lstat(const char* path, struct stat* st) {
#if ZEL_BOARD_HOST
  int result;
  if (board::emu::storage_stat(path, st, false, &result)) return result;
  if (board::emu::camera_stat(path, st, &result)) return result;
#endif
  return ::lstat(board_path(path).c_str(), st);
}

// The size and free space of the file system holding path.
inline int board_statfs(const char* path, struct statfs* fs) {
#if ZEL_BOARD_HOST
  int result;
  if (board::emu::storage_statfs(path, fs, &result)) return result;
#endif
  return ::statfs(board_path(path).c_str(), fs);
}
