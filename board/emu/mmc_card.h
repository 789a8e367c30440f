// The emulated SD card: /dev/mmcblk0 is a sparse image file under the root
// (so a recorder and a player process see the same sectors), and
// /proc/partitions reports its size as the kernel would. /dev/mmcblk1, the
// second slot, is a card of the same kind that only the firmware writers use.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "board/emu/card_cache.h"
#include "board/emu/device.h"
#include "board/emu/flash_area.h"

namespace board::emu {

class MmcCard : public Device {
 public:
  // A fresh card holds 7774208 KB, the size of an "8 GB" card.
  static constexpr uint64_t kDefaultKb = 7774208;

  // pattern is the card's device path; its image and boot areas are kept
  // under .board/ by the device's name (mmcblk0.img, mmcblk0.boot0.img, ...).
  explicit MmcCard(const std::string& pattern);
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;

  // ---- Test hooks ----
  // The real path of the image file.
  std::string image_path() const;
  // Gives the card a size in 1 KB blocks (the image is cut or grown, sparse).
  void set_size_kb(uint64_t kb);
  uint64_t size_bytes();
  // Inserts or removes the card: a removed card cannot be opened and is
  // missing from /proc/partitions.
  void set_present(bool present) { present_ = present; }
  bool present() const { return present_; }
  // Every read or write fails with EIO while set.
  void fail_reads(bool on) { fail_reads_ = on; }
  void fail_writes(bool on) { fail_writes_ = on; }
  // The size requests (BLKGETSIZE, BLKGETSIZE64) fail with EIO while set.
  void fail_size_requests(bool on) { fail_size_ = on; }
  bool size_allowed() const { return !fail_size_; }
  // Lets only this many more bytes be written, then every write fails, as
  // when the power goes in the middle of a transfer; -1 lifts the limit.
  void set_write_budget(int64_t bytes) { write_budget_ = bytes; }
  // Bytes written through the device since it came up (any descriptor).
  uint64_t bytes_written() const { return bytes_written_; }
  // Bytes read through the device since it came up (any descriptor).
  uint64_t bytes_read() const { return bytes_read_; }
  // Number of BLKRRPART requests (partition table re-reads).
  int rescans() const { return rescans_; }
  // While on, keeps where each write went (byte offset and length, in the
  // order the card received them), so that a test can judge the pattern.
  struct Write {
    uint64_t offset;
    uint64_t length;
  };
  void log_writes(bool on) { log_on_ = on; }
  // The writes kept so far; the log starts empty again.
  std::vector<Write> take_write_log();
  // The card's boot areas (0 boot loader, 1 kernel), written page by page by
  // the boot-device request; they lie apart from the card's sectors.
  FlashArea& boot_area(uint32_t area) { return boot_areas_[area == 0 ? 0 : 1]; }
  // Answers the boot-device page request; 0 or -1 with errno.
  int write_boot_page(const void* record);

  // ---- Power cuts ----
  // While held, writes stay pending on the card (as in the page cache and
  // the card's controller) until a sync (fsync or BLKFLSBUF) writes them;
  // reads see them. Letting go syncs what is pending.
  void hold_unsynced(bool on);
  // Cuts the power as soon as this many more writes, or bytes (-1: no
  // limit), were taken (a write that crosses the byte limit is taken in
  // part): the pending sectors go as the pattern says, and every transfer
  // fails with EIO until power_on().
  void cut_power_after(int64_t writes, int64_t bytes, CutPattern pattern);
  // Cuts the power now.
  CutResult cut_power(const CutPattern& pattern);
  bool powered() const { return powered_; }
  void power_on();
  CutResult last_cut();
  // While on, keeps every write (with its bytes) and sync the card takes,
  // in order. The environment setting ZEL_CARD_WRITE_LOG (a device path)
  // turns this on for /dev/mmcblk0 of a program, appended to that file.
  void capture_writes(bool on);
  std::vector<CardEvent> take_captured();
  // While on, the card keeps what the image held before each sector's first
  // write, so that undo() brings the image back to where it was.
  void keep_undo(bool on);
  void undo();

  // Called by the open files.
  bool read_allowed() const { return !fail_reads_ && powered_; }
  // Writes len bytes at offset of the image (fd, the file's descriptor):
  // bytes taken, or -1 with errno.
  ssize_t write_at(int fd, const void* buf, size_t len, uint64_t offset);
  // Reads from the image, with the pending sectors laid over.
  ssize_t read_at(int fd, void* buf, size_t len, uint64_t offset);
  int sync(int fd);
  void count_read(size_t n) { bytes_read_ += n; }
  void count_rescan() { ++rescans_; }
  // Creates the image at its default size when it does not exist yet.
  void ensure_image();

 private:
  std::mutex mutex_;
  std::atomic<bool> present_{true};
  std::atomic<bool> fail_reads_{false};
  std::atomic<bool> fail_writes_{false};
  std::atomic<bool> fail_size_{false};
  std::atomic<int64_t> write_budget_{-1};
  std::atomic<uint64_t> bytes_written_{0};
  std::atomic<uint64_t> bytes_read_{0};
  std::atomic<int> rescans_{0};
  std::atomic<bool> log_on_{false};
  std::mutex log_mutex_;
  std::vector<Write> log_;
  std::string image_;  // device path of the image file
  FlashArea boot_areas_[2];
  // The image's size, known from its creation or last change (another
  // process never resizes a card in use).
  std::atomic<uint64_t> size_{0};
  std::atomic<bool> size_known_{false};

  // How many of len bytes a write may transfer now (0 = fails).
  size_t write_allowance(size_t len);
  void count_written(uint64_t offset, size_t n);
  // Image writes and reads, through the undo journal.
  SectorMedium medium(int fd);
  bool image_write(int fd, uint64_t offset, const uint8_t* data, size_t len);
  CutResult cut_locked(int fd, const CutPattern& pattern);
  void capture(const CardEvent& e);

  std::mutex io_mutex_;  // the pending sectors, the cut, capture and undo
  std::atomic<bool> powered_{true};
  bool hold_ = false;
  SectorCache cache_;
  int64_t cut_writes_ = -1, cut_bytes_ = -1;
  CutPattern cut_pattern_{};
  CutResult last_cut_{};
  bool capture_ = false;
  std::vector<CardEvent> captured_;
  int capture_fd_ = -1;  // the write log file of ZEL_CARD_WRITE_LOG
  bool capture_checked_ = false;
  bool undo_on_ = false;
  std::unordered_map<uint64_t, std::array<uint8_t, SectorCache::kSector>> undo_;
};

}  // namespace board::emu
