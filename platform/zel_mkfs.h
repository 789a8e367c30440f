// Storage helpers: SD card attach and health, the mount table, the file
// system tools (unmount, format, mount, check) and folder and device sizes.
//
// Tools run through board_run with argument vectors. The program chooses the
// card's file-system driver at start: the recorder uses vfat (mkdosfs,
// dosfsck), the player the ufsd driver (mkntfs, chkntfs).
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t kZelDeviceNameMax = 128;  // device name buffers of the callers
constexpr size_t kZelMountNameMax = 1024;  // buffers of zel_mkfs_get_mount_point
constexpr size_t kZelStatPathMax = 256;

// File-system kinds and access modes of the mount table.
enum { ZEL_FS_OTHER = 0, ZEL_FS_VFAT = 1, ZEL_FS_UFSD = 2 };
enum { ZEL_FS_ACCESS_NONE = 0, ZEL_FS_ACCESS_RW = 1, ZEL_FS_ACCESS_RO = 2 };

// The card driver of this program.
enum { ZEL_MKFS_DRIVER_VFAT = 0, ZEL_MKFS_DRIVER_UFSD = 1 };
void zel_mkfs_set_driver(int driver);
int zel_mkfs_get_driver(void);

// Results 1 yes/success, 0 no/failure unless stated.
int zel_mkfs_get_mounted_device_info(const char* mount_point, char* device, int* kind, int* access);
int zel_mkfs_get_mount_type(const char* mount_point, int* kind, int* access);
int zel_mkfs_is_mounted(const char* mount_point);
// Mount point 0 "/mnt/SD0", 1 "/nand2"; name and device are kZelMountNameMax bytes.
int zel_mkfs_get_mount_point(int index, char* name, char* device, int* kind, int* access);
// 0 no card, 1 card detected, 3 detected and mounted; -1 unreadable.
int zel_mkfs_get_sd_attach(void);
int zel_mkfs_is_symlink(const char* path);
int zel_mkfs_check_mmc_ok(void);
int zel_mkfs_has_dosfsck(void);
int zel_mkfs_dosfsck(void);
int zel_mkfs_check_fs(int index, int ignored);
// Runs "umount <path> -l" up to kZelUmountTries times, pausing
// kZelUmountPauseMs after each failed try; 1 as soon as one succeeds.
int zel_mkfs_umount(const char* path);
constexpr int kZelUmountTries = 7;
constexpr int kZelUmountPauseMs = 500;
// Changes the tries and the pause of zel_mkfs_umount (tests shorten them).
void zel_mkfs_set_umount_retries(int tries, int pause_ms);
int zel_mkfs_check_exe_file(const char* path);

int zel_mkfs_format(int index, const char* label);
// device is kZelDeviceNameMax bytes.
int zel_mkfs_get_sd_dev_file(char* device);
int zel_mkfs_check_dev_file(const char* path);
int zel_mkfs_has_mkdosfs(void);
int zel_mkfs_has_mkntfs(void);
int zel_mkfs_has_chkntfs(void);
int zel_mkfs_mkdosfs(const char* device, const char* label);
int zel_mkfs_mkntfs(const char* device, const char* label);
int zel_mkfs_mount(const char* device, const char* mount_point);
// Mode 0 waits for the check; mode 1 leaves it running and answers 1 once started.
int zel_mkfs_chkntfs(const char* device, int mode);
// Mode 1 read-write, 2 read-only.
int zel_mkfs_remount(const char* mount_point, int mode);

struct ZEL_STAT_File_Info {
  char path[kZelStatPathMax];
  uint64_t size;
  int32_t mtime;
};

struct ZEL_STAT_Dir_Info {
  char path[kZelStatPathMax];
  uint64_t size;   // lstat sizes of everything below the folder
  uint64_t depth;  // 0 when the walk is done
  uint64_t files;  // regular files
  uint64_t folders;
};

struct ZEL_STAT_Device_Info {
  char path[kZelStatPathMax];
  int64_t block_size;
  uint64_t total;
  uint64_t used;
  uint64_t available;
  uint64_t files;
  uint64_t folders;
};

int ZEL_STAT_Get_File_Info(const char* path, ZEL_STAT_File_Info* info);
int ZEL_STAT_Get_Dir_Info(const char* path, ZEL_STAT_Dir_Info* info);
int ZEL_STAT_Sum_Dir_Size(const char* path, ZEL_STAT_Dir_Info* info);
int ZEL_STAT_Get_Device_Info(const char* mount_point, ZEL_STAT_Device_Info* info);
