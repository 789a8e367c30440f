// The storage of the emulated board: the SD card slot (its file system and
// error counter; whether a card is in is the raw card's state, /dev/mmcblk0),
// the NAND partitions, the kernel's mount table (/proc/mounts) and the
// file-system tools that change it.
//
// The mount, umount, mkdosfs, mkntfs, dosfsck and chkntfs programs are
// answered here: they change the emulated table and card, never the machine.
// At power-on the card is in the slot, formatted vfat and mounted read-write
// on /mnt/SD0, the NAND partitions are mounted on /nand1 and /nand2, and
// /sbin/dosfsck is installed. The firmware's ./bin/mkdosfs, ./bin/mkntfs and
// ./bin/chkntfs, named relative to the working folder, are there for a stat
// wherever the program runs.
//
// The card's file system answers free-space queries with its own capacity
// (the raw card's size unless a test sets another) and fill (the files in
// its folders, in whole clusters).
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>

#include <mutex>
#include <string>
#include <vector>

#include "board/emu/device.h"

namespace board::emu {

class MmcCard;

class Storage : public Device {
 public:
  struct Mount {
    std::string device, point, type, options;
  };

  explicit Storage(const std::string&);
  // Serves /proc/mounts.
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;

  // ---- Test hooks ----
  // Puts a card in and announces the disk and its partition as uevents; like
  // the board's hot-plug scripts, mounts it on /mnt/SD0
  // unless told not to (or it has no file system).
  void insert_card(bool mount = true);
  // Takes the card out and announces the removals; like the kernel, stale
  // mount lines stay until unmounted.
  void eject_card();
  bool card_present() const;
  // The card's file system as the tools would find it ("vfat", "ntfs", "" unformatted).
  void set_card_fs(const std::string& type);
  std::string card_fs();
  std::string card_label();
  // The value of the card's brqdata_error counter.
  void set_card_errors(int count);
  void add_mount(const Mount& m);
  void remove_mount(const std::string& point);
  std::vector<Mount> mounts();
  // The next n unmounts fail as "target is busy".
  void fail_unmounts(int n);
  // The capacity of the card's file system in bytes (0: the raw card's size).
  void set_card_capacity(uint64_t bytes);

  // ---- Board side ----
  std::string mount_table();
  std::string sd_attach();
  std::string brq_errors();
  bool stat_node(const std::string& path, struct stat* st, bool follow_link, int* result);
  bool statfs_card(const std::string& path, struct statfs* fs, int* result);
  int run(const std::vector<std::string>& argv);

 private:
  std::shared_ptr<MmcCard> card() const;
  bool is_card_node(const std::string& path) const;
  bool is_block_node_locked(const std::string& path) const;
  static bool is_tool(const std::string& path);
  int run_mount(const std::vector<std::string>& argv);
  int run_umount(const std::vector<std::string>& argv);
  int run_format(const std::vector<std::string>& argv, const std::string& type);
  int run_check(const std::vector<std::string>& argv, const std::string& type, int clean, int broken);

  std::mutex mutex_;
  std::string card_fs_ = "vfat";
  std::string card_label_;
  int card_errors_ = 0;
  int busy_unmounts_ = 0;
  uint64_t card_capacity_ = 0;
  std::vector<Mount> mounts_;
};

// The storage of the current board root.
std::shared_ptr<Storage> storage();

}  // namespace board::emu
