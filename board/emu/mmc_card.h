// The emulated SD card: /dev/mmcblk0 is a sparse image file under the root
// (so a recorder and a player process see the same sectors), and
// /proc/partitions reports its size as the kernel would. /dev/mmcblk1, the
// second slot, is a card of the same kind that only the firmware writers use.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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

  // Called by the open files.
  bool read_allowed() const { return !fail_reads_; }
  // How many of len bytes a write may transfer now (0 = fails).
  size_t write_allowance(size_t len);
  void count_written(uint64_t offset, size_t n);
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
};

}  // namespace board::emu
