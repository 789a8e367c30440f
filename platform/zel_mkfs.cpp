/*
 * Looks after the memory card's file system: finds out what is mounted, formats, mounts and
 * unmounts by running external tools, and measures files, folders and free space. g_driver decides
 * which family of tools and which mount options are used. Mount state is read anew from
 * /proc/mounts for each question, so nothing is cached between calls. zel_mkfs_format ties the
 * parts together, and ZEL_STAT_Get_Device_Info combines the mount check, the file system totals
 * and a walk over the whole tree. Most functions return 1 for success and 0 for failure.
 */
#include "platform/zel_mkfs.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "board/board.h"
#include "board/storage.h"
#include "platform/zel_time.h"

namespace {

std::atomic<int> g_driver{ZEL_MKFS_DRIVER_VFAT};

constexpr const char* kMounts = "/proc/mounts";
constexpr const char* kSdAttach = "/sys/devices/platform/zel-sdhc0.0/sd_attach";
constexpr const char* kMmcLink = "/sys/block/mmcblk0";
constexpr const char* kMmcErrors = "/sys/block/mmcblk0/brqdata_error";
constexpr const char* kDosfsck = "/sbin/dosfsck";
// The tool paths with ./ depend on the working folder of the process, so changing that folder
// would make them unreachable.
constexpr const char* kMkdosfs = "./bin/mkdosfs";
constexpr const char* kMkntfs = "./bin/mkntfs";
constexpr const char* kChkntfs = "./bin/chkntfs";
// The index taken by the public functions selects an entry here; anything but 0 or 1 is refused.
constexpr const char* kMountPoints[] = {"/mnt/SD0", "/nand2"};
std::atomic<int> g_umount_tries{kZelUmountTries};
std::atomic<int> g_umount_pause_ms{kZelUmountPauseMs};

// Copies text into a buffer of size bytes; false (and nothing copied) when
// it does not fit.
bool copy_bounded(char* out, size_t size, const char* text) {
  size_t n = strlen(text);
  // The terminator needs a byte as well: a buffer of 8 takes 7 characters and refuses 8.
  if (n >= size) return false;
  memcpy(out, text, n + 1);
  return true;
}

bool is_regular(const char* path) {
  struct stat st;
  return board_stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int run(std::initializer_list<const char*> args) {
  // Room for 15 arguments and the closing null; further ones are left out. The longest call here,
  // the ufsd mount, passes 7.
  const char* argv[16];
  size_t n = 0;
  for (const char* a : args)
    if (n < 15) argv[n++] = a;
  argv[n] = nullptr;
  return board_run(argv);
}

// The folders that Windows keeps on a card; their contents are not recordings.
bool skipped_folder(const char* name) {
  return strcmp(name, "RECYCLER") == 0 || strcmp(name, "System Volume Information") == 0 ||
         strcmp(name, "recycler") == 0 || strcmp(name, "Recycled") == 0;
}

// Adds to the totals in info without clearing them. A folder that cannot be read sets ok to false,
// but the walk goes on with its siblings.
void walk(const std::string& path, ZEL_STAT_Dir_Info* info, bool* ok) {
  struct dirent** entries = nullptr;
  // scandir allocates the array and every entry; both are freed below, skipped entries included.
  int n = scandir(board_path(path).c_str(), &entries, nullptr, alphasort);
  if (n < 0) {
    fprintf(stderr, "[%s] [%d] [%s:%d]  chdir to %s : Error\n", "ZEL_STAT_Sum_Dir_Size", __LINE__, __FILE__, __LINE__,
            path.c_str());
    *ok = false;
    return;
  }
  for (int i = 0; i < n; ++i) {
    const char* name = entries[i]->d_name;
    std::string child = path + "/" + name;
    struct stat st;
    // A link is described by itself and not by its target, so the walk does not follow links and
    // cannot be led round in a circle.
    if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && board_lstat(child.c_str(), &st) == 0 &&
        !(S_ISDIR(st.st_mode) && skipped_folder(name))) {
      // The size counts every kind of entry, the folders' own sizes too: a folder of 4096 bytes
      // holding one file of 100 adds 4196, with files 1 and folders 1.
      info->size += static_cast<uint64_t>(st.st_size);
      if (S_ISREG(st.st_mode)) {
        ++info->files;
      } else if (S_ISDIR(st.st_mode)) {
        ++info->folders;
        // Raised only for the time of the recursion, so depth is back at its starting value when
        // the walk ends.
        ++info->depth;
        walk(child, info, ok);
        --info->depth;
      }
    }
    free(entries[i]);
  }
  free(entries);
}

}  // namespace

// Anything but UFSD is stored as VFAT, so the rest of the code need only test for UFSD.
void zel_mkfs_set_driver(int driver) { g_driver.store(driver == ZEL_MKFS_DRIVER_UFSD ? driver : ZEL_MKFS_DRIVER_VFAT); }
int zel_mkfs_get_driver(void) { return g_driver.load(); }

// Returns 1 for the first line that matches mount_point. The three outputs may each be null and
// are written only on a match; device must hold kZelDeviceNameMax bytes.
int zel_mkfs_get_mounted_device_info(const char* mount_point, char* device, int* kind, int* access) {
  if (mount_point == nullptr) return 0;
  FILE* f = board_fopen(kMounts, "r");
  if (f == nullptr) {
    fprintf(stderr, "[%s] [%d] [%s:%d]  %s is not opened :  Error\n", __func__, __LINE__,
            "zel_mkfs_get_mounted_device_info", __LINE__, kMounts);
    return 0;
  }
  char line[2048];
  int found = 0;
  while (!found && fgets(line, sizeof line, f)) {
    size_t length = strlen(line);
    // No newline at the end, and the file not finished, means that fgets stopped because the
    // buffer was full.
    if (length > 0 && line[length - 1] != '\n' && !feof(f)) {
      // Longer than the buffer (unless only its newline was left): the rest
      // is no line of its own (it could fake a mount of the card), so the
      // whole line is skipped.
      int c = fgetc(f);
      if (c != '\n' && c != EOF) {
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
        continue;
      }
    }
    // The fields of a line are device, mount point, type and options, in that order; strtok_r cuts
    // them out in place, so the pointers are valid only until the next read.
    char* save = nullptr;
    char* dev = strtok_r(line, " \t\n", &save);
    char* point = strtok_r(nullptr, " \t\n", &save);
    char* type = strtok_r(nullptr, " \t\n", &save);
    char* options = strtok_r(nullptr, " \t\n", &save);
    if (!dev || !point || !type || !options) continue;
    // Only real devices count (a tmpfs over the card folder is not the card),
    // and the root file system.
    struct stat st;
    bool considered = strcmp(point, "/") == 0 || (board_stat(dev, &st) == 0 && S_ISBLK(st.st_mode));
    if (!considered || strcmp(point, mount_point) != 0) continue;
    // Such a line is passed over, which also means the copy below cannot fail.
    if (strlen(dev) >= kZelDeviceNameMax) continue;
    if (device) copy_bounded(device, kZelDeviceNameMax, dev);
    if (kind) *kind = strcmp(type, "vfat") == 0 ? ZEL_FS_VFAT : strcmp(type, "ufsd") == 0 ? ZEL_FS_UFSD : ZEL_FS_OTHER;
    if (access) {
      *access = strncmp(options, "rw", 2) == 0   ? ZEL_FS_ACCESS_RW
                : strncmp(options, "ro", 2) == 0 ? ZEL_FS_ACCESS_RO
                                                 : ZEL_FS_ACCESS_NONE;
    }
    found = 1;
  }
  fclose(f);
  return found;
}

int zel_mkfs_get_mount_type(const char* mount_point, int* kind, int* access) {
  char device[kZelDeviceNameMax] = {};
  return zel_mkfs_get_mounted_device_info(mount_point, device, kind, access);
}

int zel_mkfs_is_mounted(const char* mount_point) {
  int kind, access;
  return zel_mkfs_get_mount_type(mount_point, &kind, &access);
}

int zel_mkfs_get_mount_point(int index, char* name, char* device, int* kind, int* access) {
  if (index < 0 || index > 1 || name == nullptr || device == nullptr) return 0;
  // Both buffers must hold kZelMountNameMax bytes. When nothing is mounted the result is 0, with
  // name filled in and device empty.
  memset(name, 0, kZelMountNameMax);
  memset(device, 0, kZelMountNameMax);
  copy_bounded(name, kZelMountNameMax, kMountPoints[index]);
  char dev[kZelDeviceNameMax] = {};
  if (!zel_mkfs_get_mounted_device_info(name, dev, kind, access)) return 0;
  copy_bounded(device, kZelMountNameMax, dev);
  return 1;
}

int zel_mkfs_get_sd_attach(void) {
  FILE* f = board_fopen(kSdAttach, "r");
  if (f == nullptr) {
    fprintf(stderr, "[%s] [%d] %s is not opened :  Error\n", "zel_mkfs_get_sd_attach", __LINE__, kSdAttach);
    return -1;
  }
  // Takes up to three characters: "1" and its newline give 1. Text that is no number gives 0,
  // while -1 is kept for a file that cannot be opened or read.
  char value[4] = {};
  char* got = fgets(value, sizeof value, f);
  fclose(f);
  if (got == nullptr) {
    fprintf(stderr, "[%s] [%d] %s can not read :  Error\n", "zel_mkfs_get_sd_attach", __LINE__, kSdAttach);
    return -1;
  }
  return atoi(value);
}

int zel_mkfs_is_symlink(const char* path) {
  struct stat st;
  return path && board_lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? 1 : 0;
}

// Without the card's link in /sys the answer is 0. With it, a missing or empty error file counts
// as no errors; a content of "0" gives 1 and "3" gives 0.
int zel_mkfs_check_mmc_ok(void) {
  if (!zel_mkfs_is_symlink(kMmcLink)) return 0;
  FILE* f = board_fopen(kMmcErrors, "r");
  if (f == nullptr) return 1;
  char line[64] = {};
  char* got = fgets(line, sizeof line, f);
  fclose(f);
  return got == nullptr || atoi(line) == 0 ? 1 : 0;
}

int zel_mkfs_has_dosfsck(void) { return is_regular(kDosfsck) ? 1 : 0; }

int zel_mkfs_dosfsck(void) {
  printf("We should not execute dosfsck, while it's mounted\n");
  return 1;
}

int zel_mkfs_check_fs(int index, int) {
  if (index < 0 || index > 1) return 0;
  char device[kZelDeviceNameMax] = {};
  int kind = 0, access = 0;
  if (!zel_mkfs_get_mounted_device_info(kMountPoints[index], device, &kind, &access)) return 0;
  // The mounted type has to match the chosen driver, or no check is attempted.
  if (g_driver.load() == ZEL_MKFS_DRIVER_UFSD) {
    if (kind != ZEL_FS_UFSD || !zel_mkfs_has_chkntfs()) return 0;
    return zel_mkfs_chkntfs(device, 0);
  }
  if (kind != ZEL_FS_VFAT || !zel_mkfs_has_dosfsck()) return 0;
  return zel_mkfs_dosfsck();
}

int zel_mkfs_umount(const char* path) {
  if (path == nullptr) return 0;
  // Both settings are read once, so a change from another thread does not affect a loop already
  // running.
  const int tries = g_umount_tries.load();
  const int pause_ms = g_umount_pause_ms.load();
  for (int attempt = 1; attempt <= tries; ++attempt) {
    // With -l the mount is detached at once even if files on it are open; the kernel finishes the
    // job when the last user is gone.
    if (run({"umount", path, "-l"}) == 0) return 1;
    // Pauses only between attempts: three tries make two pauses.
    if (attempt < tries) ZEL_Sleep_Usec(static_cast<useconds_t>(pause_ms) * 1000);
  }
  return 0;
}

void zel_mkfs_set_umount_retries(int tries, int pause_ms) {
  // At least one attempt is always made, and a negative pause becomes 0.
  g_umount_tries.store(tries > 0 ? tries : 1);
  g_umount_pause_ms.store(pause_ms > 0 ? pause_ms : 0);
}

int zel_mkfs_check_exe_file(const char* path) {
  struct stat st;
  // A symbolic link is refused here even if it leads to a regular file, unlike in the has_
  // functions, which use board_stat.
  if (path && board_lstat(path, &st) == 0 && S_ISREG(st.st_mode)) return 1;
  fprintf(stderr, "[%s] [%d] stat failed", __func__, __LINE__);
  fprintf(stderr, "[%s] [%d] [[%s:%d] PATH=%s\n", __func__, __LINE__, "zel_mkfs_check_exe_file", __LINE__,
          path ? path : "(null)");
  return 0;
}

int zel_mkfs_check_dev_file(const char* path) {
  struct stat st;
  if (path && board_stat(path, &st) == 0 && S_ISBLK(st.st_mode)) return 1;
  perror("stat failed");
  fprintf(stderr, "[[%s:%d] PATH=%s\n", __func__, __LINE__, path ? path : "(null)");
  return 0;
}

int zel_mkfs_get_sd_dev_file(char* device) {
  if (device == nullptr) return 0;
  // The first partition is preferred; the whole card is taken only when no partition node exists.
  // The other order would format over the partition table of a partitioned card.
  for (const char* dev : {"/dev/mmcblk0p1", "/dev/mmcblk0"}) {
    if (zel_mkfs_check_dev_file(dev)) {
      memset(device, 0, kZelDeviceNameMax);
      return copy_bounded(device, kZelDeviceNameMax, dev) ? 1 : 0;
    }
  }
  return 0;
}

int zel_mkfs_has_mkdosfs(void) { return is_regular(kMkdosfs) ? 1 : 0; }
int zel_mkfs_has_mkntfs(void) { return is_regular(kMkntfs) ? 1 : 0; }
int zel_mkfs_has_chkntfs(void) { return is_regular(kChkntfs) ? 1 : 0; }

int zel_mkfs_mkdosfs(const char* device, const char* label) {
  if (device == nullptr) return 0;
  // A null or empty label leaves out the -L option altogether.
  int status = label && *label ? run({kMkdosfs, "-L", label, device}) : run({kMkdosfs, device});
  return status == 0 ? 1 : 0;
}

int zel_mkfs_mkntfs(const char* device, const char* label) {
  if (device == nullptr) return 0;
  int status;
  if (label && *label) {
    // The string needs a name of its own, so that the pointer passed below stays valid while the
    // tool runs.
    std::string volume = std::string("-v:") + label;
    status = run({kMkntfs, device, volume.c_str(), "-f"});
  } else {
    status = run({kMkntfs, device, "-f"});
  }
  return status == 0 ? 1 : 0;
}

int zel_mkfs_mount(const char* device, const char* mount_point) {
  if (device == nullptr || mount_point == nullptr) return 0;
  // Only the ufsd mount names its type; in the other case mount works out the type itself.
  int status = g_driver.load() == ZEL_MKFS_DRIVER_UFSD
                   ? run({"mount", "-t", "ufsd", "-o", "sync,force,noatime,nls=utf8", device, mount_point})
                   : run({"mount", "-o", "noatime,utf8", device, mount_point});
  return status == 0 ? 1 : 0;
}

// Mode 0 runs the checker in this thread and judges its status. Mode 1 starts it in the background
// and returns 1 as soon as the thread exists, so the outcome is not reported.
int zel_mkfs_chkntfs(const char* device, int mode) {
  if (device == nullptr || (mode != 0 && mode != 1)) return 0;
  if (mode == 1) {
    // Copied because the detached thread may outlive the caller's buffer.
    std::string dev = device;
    try {
      std::thread([dev] { run({kChkntfs, dev.c_str(), "-f"}); }).detach();
    } catch (...) {
      return 0;
    }
    return 1;
  }
  int status = run({kChkntfs, device, "-f"});
  // Success is status 1 or 2 here, not 0 as with the other tools.
  return status == 1 || status == 2 ? 1 : 0;
}

int zel_mkfs_remount(const char* mount_point, int mode) {
  if (mount_point == nullptr || (mode != 1 && mode != 2)) return 0;
  return run({"mount", "-o", mode == 1 ? "remount,rw" : "remount,ro", mount_point}) == 0 ? 1 : 0;
}

// Everything that can be checked beforehand (card, device node, tool) comes before the unmount, so
// a refusal there leaves the card mounted. If making the file system fails, the card stays
// unmounted.
int zel_mkfs_format(int index, const char* label) {
  if (index < 0 || index > 1 || !zel_mkfs_check_mmc_ok()) return 0;
  const char* point = kMountPoints[index];
  char device[kZelDeviceNameMax] = {};
  if (!zel_mkfs_get_sd_dev_file(device)) return 0;
  bool ntfs = g_driver.load() == ZEL_MKFS_DRIVER_UFSD;
  if (!(ntfs ? zel_mkfs_has_mkntfs() : zel_mkfs_has_mkdosfs())) return 0;
  // The file system must be detached before it is written over; a card that is not mounted goes
  // straight on.
  if (zel_mkfs_is_mounted(point) && !zel_mkfs_umount(point)) return 0;
  if (!(ntfs ? zel_mkfs_mkntfs(device, label) : zel_mkfs_mkdosfs(device, label))) return 0;
  return zel_mkfs_mount(device, point);
}

// ---- Sizes ----

int ZEL_STAT_Get_File_Info(const char* path, ZEL_STAT_File_Info* info) {
  if (path == nullptr || info == nullptr) return 0;
  struct stat st;
  if (board_stat(path, &st) != 0) {
    fprintf(stderr, "[%s] [%d] [%s:%d]  %s  don't  support stat :  Error\n", __func__, __LINE__, __FILE__, __LINE__,
            path);
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "[%s] [%d] [%s:%d]  %s is not file   :  Error\n", __func__, __LINE__, __FILE__, __LINE__, path);
    return 0;
  }
  memset(info->path, 0, sizeof info->path);
  // A path too long for the record gives 0, and size and mtime are then not filled in.
  if (!copy_bounded(info->path, sizeof info->path, path)) return 0;
  info->size = static_cast<uint64_t>(st.st_size);
  info->mtime = static_cast<int32_t>(st.st_mtime);
  return 1;
}

// Walks by path rather than by changing the working folder, which belongs to
// every thread of the process.
int ZEL_STAT_Sum_Dir_Size(const char* path, ZEL_STAT_Dir_Info* info) {
  // The totals are added to what info already holds, so the caller clears it first, as
  // ZEL_STAT_Get_Dir_Info does. On 0 info still has the sum of what could be read.
  if (path == nullptr || info == nullptr) return 0;
  bool ok = true;
  walk(path, info, &ok);
  return ok ? 1 : 0;
}

int ZEL_STAT_Get_Dir_Info(const char* path, ZEL_STAT_Dir_Info* info) {
  if (path == nullptr || info == nullptr) return 0;
  memset(info, 0, sizeof *info);
  struct stat st;
  if (board_stat(path, &st) != 0) {
    fprintf(stderr, "[%s] [%d] [%s:%d]  %s  don't  support stat :  Error\n", __func__, __LINE__, __FILE__, __LINE__,
            path);
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    fprintf(stderr, "[%s] [%d] [%s:%d]  %s is not directory  :  Error\n", __func__, __LINE__, __FILE__, __LINE__, path);
    return 0;
  }
  if (!copy_bounded(info->path, sizeof info->path, path)) return 0;
  // The result is not passed on: a subfolder that cannot be read lowers the totals but does not
  // fail the call.
  ZEL_STAT_Sum_Dir_Size(path, info);
  return 1;
}

int ZEL_STAT_Get_Device_Info(const char* mount_point, ZEL_STAT_Device_Info* info) {
  if (mount_point == nullptr || info == nullptr) return 0;
  if (!zel_mkfs_is_mounted(mount_point)) {
    fprintf(stderr, "[%s] [%d] [%s:%d]  %s is not device name : Error\n", __func__, __LINE__, __FILE__, __LINE__,
            kMounts);
    return 0;
  }
  memset(info, 0, sizeof *info);
  if (!copy_bounded(info->path, sizeof info->path, mount_point)) return 0;
  struct statfs fs;
  if (board_statfs(mount_point, &fs) != 0) return 0;
  // Widened before the multiplications: 4096 bytes times 2,000,000 blocks is 8,192,000,000, more
  // than 32 bits can hold.
  uint64_t bsize = static_cast<uint64_t>(fs.f_bsize);
  info->block_size = static_cast<int64_t>(bsize);
  info->total = bsize * fs.f_blocks;
  // f_bavail leaves out blocks reserved for the superuser, so these count as used: with 1000
  // blocks of 4096 and 100 available, used is 3,686,400.
  info->available = bsize * fs.f_bavail;
  info->used = info->total - info->available;
  ZEL_STAT_Dir_Info dir;
  // Visits every entry on the card, so the time grows with the number of files. If it fails, the
  // counts stay 0 and the sizes are still returned.
  if (ZEL_STAT_Get_Dir_Info(mount_point, &dir)) {
    info->files = dir.files;
    info->folders = dir.folders;
  }
  return 1;
}
