/*
 * Keeps an SD card in an image file and answers opens, transfers and block ioctls on it, while
 * /proc/partitions text is built from the same card. An open makes sure the image exists and hands
 * out a file object that limits each transfer to the card's size, then passes it to the card.
 * There one lock, io_mutex_, orders the steps: power check, allowance, capture, storing, counting
 * and at last a due power cut. Written bytes go straight to the image, through the undo journal,
 * or into a cache of pending sectors that reads lay over the image. Functions that open the image
 * themselves, such as the cuts and undo(), take the same lock.
 */
#include "board/emu/mmc_card.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "board/board.h"
#include "board/flash.h"
#include "board/mmc.h"

namespace board::emu {

namespace {

// "/dev/mmcblk0" gives "mmcblk0"; a pattern without a slash is used whole.
std::string device_name(const std::string& pattern) {
  size_t slash = pattern.rfind('/');
  return slash == std::string::npos ? pattern : pattern.substr(slash + 1);
}

// The master boot record's first partition, as the kernel lists it.
bool first_partition(const std::string& image, uint32_t* sectors) {
  int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t mbr[512];
  bool ok = ::pread(fd, mbr, sizeof mbr, 0) == static_cast<ssize_t>(sizeof mbr);
  ::close(fd);
  // The partition table starts at byte 446: the type is at 4 within the entry, zero meaning an
  // unused entry, and the sector count is at 12. A missing 55 AA signature means there is no table
  // to read.
  if (!ok || mbr[510] != 0x55 || mbr[511] != 0xAA || mbr[446 + 4] == 0) return false;
  // The count is stored little-endian at byte 458, which is not a multiple of 4, so it is copied
  // rather than read through a cast pointer; this relies on a little-endian host.
  memcpy(sectors, mbr + 446 + 12, 4);
  return *sectors != 0;
}

// A file on the image that stops at the card's end, fails on request and
// answers the block-device ioctls. Transfers go to the card at their offset:
// a write costs no seek and no stat.
class CardFile : public File {
 public:
  CardFile(int fd, std::shared_ptr<MmcCard> card) : File(fd), card_(std::move(card)) {}

  ssize_t read(void* buf, size_t len) override {
    ssize_t n = pread(buf, len, pos_);
    if (n > 0) pos_ += static_cast<off_t>(n);
    return n;
  }
  ssize_t write(const void* buf, size_t len) override {
    ssize_t n = pwrite(buf, len, pos_);
    if (n > 0) pos_ += static_cast<off_t>(n);
    return n;
  }
  // A block device ends at its size: a seek beyond it is refused.
  off_t lseek(off_t offset, int whence) override {
    const off_t size = static_cast<off_t>(card_->size_bytes());
    off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_.load() : whence == SEEK_END ? size : -1;
    // Comparing with size - base avoids adding first, which could overflow on a huge offset.
    // Seeking exactly to the end is allowed: SEEK_END with 0 passes, with 1 it fails. An unknown
    // whence left base at -1 and fails here too.
    if (base < 0 || offset > size - base || base + offset < 0) return fail(EINVAL);
    pos_ = base + offset;
    return pos_;
  }
  // A card pulled while open fails every transfer, as the block layer does.
  ssize_t pread(void* buf, size_t len, off_t offset) override {
    // Tested before the length is clamped, so a pulled card gives an error and not an end of file.
    if (!card_->present() || !card_->read_allowed()) return fail(EIO);
    len = clamp(len, offset);
    if (len == 0) return 0;
    const ssize_t n = card_->read_at(fd(), buf, len, static_cast<uint64_t>(offset));
    if (n > 0) card_->count_read(static_cast<size_t>(n));
    return n;
  }
  ssize_t pwrite(const void* buf, size_t len, off_t offset) override {
    if (!card_->present()) return fail(EIO);
    size_t room = clamp(len, offset);
    // A full card is an error for a write, while a read there just returns 0. A write of no bytes
    // passes on and returns 0.
    if (room == 0 && len > 0) return fail(ENOSPC);
    return card_->write_at(fd(), buf, room, static_cast<uint64_t>(offset));
  }
  int ioctl(unsigned long request, void* arg) override {
    const bool fills = request == BLKSSZGET || request == BLKGETSIZE || request == BLKGETSIZE64 ||
                       request == HDIO_GETGEO;
    // These four requests store their answer through arg, so a null is refused before the switch;
    // the rescan and flush requests ignore arg.
    if (fills && !arg) return fail(EFAULT);
    if ((request == BLKGETSIZE || request == BLKGETSIZE64) && !card_->size_allowed()) return fail(EIO);
    const uint64_t bytes = card_->size_bytes();
    switch (request) {
      case BLKSSZGET: *static_cast<int*>(arg) = static_cast<int>(board::mmc::kSectorSize); return 0;
      case BLKGETSIZE:
        *static_cast<unsigned long*>(arg) = static_cast<unsigned long>(bytes / board::mmc::kSectorSize);
        return 0;
      case BLKGETSIZE64: *static_cast<uint64_t*>(arg) = bytes; return 0;
      case HDIO_GETGEO: {
        // The MMC block driver reports 4 heads of 16 sectors.
        auto* geo = static_cast<struct hd_geometry*>(arg);
        geo->heads = 4;
        geo->sectors = 16;
        geo->cylinders = static_cast<unsigned short>(bytes / board::mmc::kSectorSize / 64);
        geo->start = 0;
        return 0;
      }
      case BLKRRPART: card_->count_rescan(); return 0;
      case BLKFLSBUF: return card_->sync(fd());
      case board::flash::kMmcWriteBootPage: return card_->write_boot_page(arg);
      default: return File::ioctl(request, arg);
    }
  }
  int fsync() override { return card_->present() ? card_->sync(fd()) : fail(EIO); }

 private:
  static int fail(int err) {
    errno = err;
    return -1;
  }
  // Returns how many bytes fit between offset and the card's end: on a card of 1000 bytes, 100
  // bytes at 950 become 50, and at 1000 or a negative offset the result is 0.
  size_t clamp(size_t len, off_t offset) {
    const uint64_t bytes = card_->size_bytes();
    if (offset < 0 || static_cast<uint64_t>(offset) >= bytes) return 0;
    return static_cast<size_t>(std::min<uint64_t>(len, bytes - static_cast<uint64_t>(offset)));
  }
  // Shared, so the card outlives every file still open on it.
  std::shared_ptr<MmcCard> card_;
  std::atomic<off_t> pos_{0};
};

// /proc/partitions: the card and its first partition, when a card is in.
class Partitions : public Device {
 public:
  explicit Partitions(const std::string&) {}
  // The text is composed at open, so a reader keeps one consistent listing even if the card is
  // pulled or resized meanwhile.
  std::unique_ptr<File> open(const std::string&, int, mode_t) override {
    std::string text = "major minor  #blocks  name\n\n";
    text += "  31        0       8192 mtdblock0\n";
    auto card = device<MmcCard>(board::mmc::kCardDevice);
    if (card && card->present()) {
      // On a first run nothing may have opened the card yet; without an image its size would be
      // listed as 0.
      card->ensure_image();
      char line[96];
      snprintf(line, sizeof line, " 179        0 %10llu mmcblk0\n",
               static_cast<unsigned long long>(card->size_bytes() / 1024));
      text += line;
      uint32_t sectors = 0;
      if (first_partition(card->image_path(), &sectors)) {
        // The list counts 1 KB blocks and the table 512-byte sectors: 2048 sectors show as 1024.
        snprintf(line, sizeof line, " 179        1 %10u mmcblk0p1\n", sectors / 2);
        text += line;
      }
    }
    return std::make_unique<TextFile>(text);
  }
};

}  // namespace

MmcCard::MmcCard(const std::string& pattern)
    : image_("/.board/" + device_name(pattern) + ".img"),
      boot_areas_{FlashArea{"/.board/" + device_name(pattern) + ".boot0.img", board::flash::kMmcBootBytes},
                  FlashArea{"/.board/" + device_name(pattern) + ".boot1.img", board::flash::kMmcKernelBytes}} {}

std::string MmcCard::image_path() const { return board_path(image_); }

void MmcCard::ensure_image() {
  std::lock_guard<std::mutex> lock(mutex_);
  struct stat st;
  if (::stat(image_path().c_str(), &st) == 0) {
    if (!size_known_) {
      // The size is stored before the flag because size_bytes() reads both without taking mutex_.
      size_ = static_cast<uint64_t>(st.st_size);
      size_known_ = true;
    }
    return;
  }
  board_mkdirs("/.board");
  int fd = ::open(image_path().c_str(), O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::ftruncate(fd, static_cast<off_t>(kDefaultKb * 1024)) != 0) perror("mmc image");
  ::close(fd);
  size_ = kDefaultKb * 1024;
  size_known_ = true;
}

void MmcCard::set_size_kb(uint64_t kb) {
  // Must come before the lock: ensure_image() takes mutex_ itself, and the mutex is not recursive.
  ensure_image();
  std::lock_guard<std::mutex> lock(mutex_);
  const int fd = ::open(image_path().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kb * 1024)) != 0) perror("mmc image");
  if (fd >= 0) ::close(fd);
  size_ = kb * 1024;
  size_known_ = true;
}

// Falls back to the file's own length until the size is known, and to 0 when there is no image.
uint64_t MmcCard::size_bytes() {
  if (size_known_) return size_;
  struct stat st;
  if (::stat(image_path().c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void MmcCard::count_written(uint64_t offset, size_t n) {
  bytes_written_ += n;
  if (!log_on_) return;
  std::lock_guard<std::mutex> lock(log_mutex_);
  log_.push_back({offset, n});
}

std::vector<MmcCard::Write> MmcCard::take_write_log() {
  std::lock_guard<std::mutex> lock(log_mutex_);
  std::vector<Write> out;
  out.swap(log_);
  return out;
}

// Takes the granted bytes off the budget in one atomic step. With 1000 left, a write of 4096 gets
// 1000 and the next gets 0, which write_at() turns into EIO. A negative budget skips the loop and
// grants the full length; a failed exchange reloads budget and tries again.
size_t MmcCard::write_allowance(size_t len) {
  if (fail_writes_) return 0;
  int64_t budget = write_budget_.load();
  while (budget >= 0) {
    int64_t take = std::min<int64_t>(budget, static_cast<int64_t>(len));
    if (write_budget_.compare_exchange_weak(budget, budget - take)) return static_cast<size_t>(take);
  }
  return len;
}

// ---- Transfers, pending sectors and power cuts --------------------------------

SectorMedium MmcCard::medium(int fd) {
  // Both functions hold fd, so the result may be used only while that descriptor is open, and with
  // io_mutex_ held, since image_write() touches the undo journal. A read past the image's data is
  // filled up with zeros.
  return SectorMedium{
      [fd](uint64_t offset, uint8_t* buf, size_t len) {
        ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(offset));
        if (n < 0) n = 0;
        if (static_cast<size_t>(n) < len) memset(buf + n, 0, len - static_cast<size_t>(n));
      },
      [this, fd](uint64_t offset, const uint8_t* data, size_t len) { return image_write(fd, offset, data, len); }};
}

bool MmcCard::image_write(int fd, uint64_t offset, const uint8_t* data, size_t len) {
  if (undo_on_) {
    constexpr uint64_t kS = SectorCache::kSector;
    // Visits each sector the write touches, even in part: with 512-byte sectors, 100 bytes at
    // offset 1000 touch sectors 1 and 2. A sector already in the journal is skipped, as its oldest
    // content is the one to bring back.
    for (uint64_t sector = offset / kS; sector * kS < offset + len; ++sector) {
      if (undo_.count(sector)) continue;
      std::array<uint8_t, kS> old{};
      ssize_t n = ::pread(fd, old.data(), kS, static_cast<off_t>(sector * kS));
      (void)n;  // a sector past the image's data reads as zeros
      undo_.emplace(sector, old);
    }
  }
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, data + done, len - done, static_cast<off_t>(offset + done));
    // An interrupted call is repeated and a short one continued, so true means that all bytes
    // reached the image.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The list in memory and the log file are independent, and an event can go to both. The caller
// holds io_mutex_, which keeps events in the order the card took them.
void MmcCard::capture(const CardEvent& e) {
  if (capture_) captured_.push_back(e);
  if (capture_fd_ >= 0) append_card_event(capture_fd_, e);
}

ssize_t MmcCard::write_at(int fd, const void* buf, size_t len, uint64_t offset) {
  if (len == 0) return 0;
  std::lock_guard<std::mutex> lock(io_mutex_);
  if (!powered_) {
    errno = EIO;
    return -1;
  }
  size_t allowed = write_allowance(len);
  // With 1000 bytes left before the cut, a write of 4096 is taken as 1000. That brings cut_bytes_
  // to 0 below, so the power goes at once, yet this call still returns 1000; the next one fails.
  if (cut_bytes_ >= 0) allowed = std::min<size_t>(allowed, static_cast<size_t>(cut_bytes_));
  if (allowed == 0) {
    errno = EIO;
    return -1;
  }
  const auto* p = static_cast<const uint8_t*>(buf);
  // Only the bytes the card accepts are recorded, not the full request.
  if (capture_ || capture_fd_ >= 0) capture(CardEvent{false, offset, std::vector<uint8_t>(p, p + allowed)});
  ssize_t n;
  // Held data counts as written although the image may not have it yet. The cache gets
  // image_write() through medium(), so what it stores that way is journaled as well.
  if (hold_) {
    cache_.write(medium(fd), offset, p, allowed);
    n = static_cast<ssize_t>(allowed);
  } else if (undo_on_) {
    n = image_write(fd, offset, p, allowed) ? static_cast<ssize_t>(allowed) : -1;
  } else {
    n = ::pwrite(fd, p, allowed, static_cast<off_t>(offset));
  }
  if (n > 0) count_written(offset, static_cast<size_t>(n));
  if (cut_bytes_ >= 0) cut_bytes_ -= static_cast<int64_t>(allowed);
  // Only a positive count runs down; -1 stays as it is and means no limit.
  if (cut_writes_ > 0) --cut_writes_;
  if (cut_bytes_ == 0 || cut_writes_ == 0) cut_locked(fd, cut_pattern_);
  return n;
}

ssize_t MmcCard::read_at(int fd, void* buf, size_t len, uint64_t offset) {
  std::lock_guard<std::mutex> lock(io_mutex_);
  if (!powered_) {
    errno = EIO;
    return -1;
  }
  ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(offset));
  if (n < 0) return n;
  // Without pending sectors a short read is returned as it is. With them the buffer is first
  // zero-filled to len, so that the overlay lies on defined bytes.
  if (!cache_.empty()) {
    // Pending sectors past the image's data read as written.
    if (static_cast<size_t>(n) < len) {
      memset(static_cast<uint8_t*>(buf) + n, 0, len - static_cast<size_t>(n));
      n = static_cast<ssize_t>(len);
    }
    cache_.overlay(offset, static_cast<uint8_t*>(buf), len);
  }
  return n;
}

int MmcCard::sync(int fd) {
  std::lock_guard<std::mutex> lock(io_mutex_);
  if (!powered_) {
    errno = EIO;
    return -1;
  }
  if (capture_ || capture_fd_ >= 0) capture(CardEvent{true, 0, {}});
  // Without hold_ there is nothing pending to write, so the sync just succeeds.
  if (hold_ && !cache_.sync(medium(fd))) {
    errno = EIO;
    return -1;
  }
  // The image is not synced on the host: every reader of the card goes
  // through the host's page cache, which is coherent, and the host's disk
  // takes seconds to commit when other work keeps it busy, a time no card
  // takes and that would make the recorder drop pictures for the host.
  return 0;
}

void MmcCard::hold_unsynced(bool on) {
  std::lock_guard<std::mutex> lock(io_mutex_);
  // Pending sectors are written out before holding ends, because sync() leaves the cache alone
  // once hold_ is false.
  if (!on && !cache_.empty()) {
    int fd = ::open(image_path().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      cache_.sync(medium(fd));
      ::close(fd);
    }
  }
  hold_ = on;
}

void MmcCard::cut_power_after(int64_t writes, int64_t bytes, CutPattern pattern) {
  std::lock_guard<std::mutex> lock(io_mutex_);
  cut_writes_ = writes;
  cut_bytes_ = bytes;
  cut_pattern_ = pattern;
  // A limit of 0 is already reached, so the cut happens here instead of waiting for a write that
  // would come too late.
  if (writes == 0 || bytes == 0) {
    int fd = ::open(image_path().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    cut_locked(fd, pattern);
    if (fd >= 0) ::close(fd);
  }
}

CutResult MmcCard::cut_power(const CutPattern& pattern) {
  std::lock_guard<std::mutex> lock(io_mutex_);
  int fd = ::open(image_path().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  CutResult r = cut_locked(fd, pattern);
  if (fd >= 0) ::close(fd);
  return r;
}

// Expects io_mutex_ to be held. Without a descriptor the pattern is not applied and the result is
// empty, but the power goes off all the same. Both limits return to -1, so the card does not cut
// again after power_on() unless a new limit is set.
CutResult MmcCard::cut_locked(int fd, const CutPattern& pattern) {
  last_cut_ = fd >= 0 ? cache_.cut(medium(fd), pattern) : CutResult{};
  powered_ = false;
  cut_writes_ = cut_bytes_ = -1;
  return last_cut_;
}

void MmcCard::power_on() {
  std::lock_guard<std::mutex> lock(io_mutex_);
  powered_ = true;
}

CutResult MmcCard::last_cut() {
  std::lock_guard<std::mutex> lock(io_mutex_);
  return last_cut_;
}

void MmcCard::capture_writes(bool on) {
  std::lock_guard<std::mutex> lock(io_mutex_);
  capture_ = on;
}

std::vector<CardEvent> MmcCard::take_captured() {
  std::lock_guard<std::mutex> lock(io_mutex_);
  std::vector<CardEvent> out;
  out.swap(captured_);
  return out;
}

// Switching off keeps what was saved; only undo() empties the journal. Switching on again
// therefore still leads back to the oldest saved content.
void MmcCard::keep_undo(bool on) {
  std::lock_guard<std::mutex> lock(io_mutex_);
  undo_on_ = on;
}

void MmcCard::undo() {
  std::lock_guard<std::mutex> lock(io_mutex_);
  int fd = ::open(image_path().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // Writes directly and not through image_write(), which could add to the map being walked. The
    // order does not matter, as each sector occurs once.
    for (const auto& [sector, old] : undo_)
      if (::pwrite(fd, old.data(), old.size(), static_cast<off_t>(sector * old.size())) < 0) perror("mmc undo");
    ::close(fd);
  }
  undo_.clear();
}

int MmcCard::write_boot_page(const void* record) {
  using namespace board::flash;
  if (!record) {
    errno = EFAULT;
    return -1;
  }
  auto* r = static_cast<const PageRecord*>(record);
  // boot_area() maps every nonzero number to the kernel area, so an area number that is too high
  // has to be stopped here.
  if (r->area > kMmcAreaKernel || r->sectors_per_page != kSectorsPerPage || r->byte_count != kHiddenPageBytes) {
    errno = EINVAL;
    return -1;
  }
  // The page address counts sectors; the product is formed in 64 bits so that it cannot wrap at
  // 32.
  return boot_area(r->area).write(uint64_t{r->page_address} * board::mmc::kSectorSize, r->buffer, r->byte_count);
}

std::unique_ptr<File> MmcCard::open(const std::string&, int flags, mode_t) {
  if (!present_) {
    errno = ENOMEDIUM;
    return nullptr;
  }
  ensure_image();
  if (!capture_checked_) {
    // A program's card keeps its write log where the setting says.
    std::lock_guard<std::mutex> lock(io_mutex_);
    capture_checked_ = true;
    const char* env = getenv("ZEL_CARD_WRITE_LOG");
    // The setting is looked at once per card, on its first successful pass to this point, and an
    // empty value counts as unset.
    if (env && *env && image_ == "/.board/mmcblk0.img")
      capture_fd_ = ::open(board_path(env).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  // Only the access mode is taken from the caller: O_TRUNC, for example, must not empty the image,
  // since a block device keeps its size.
  int fd = ::open(image_path().c_str(), (flags & O_ACCMODE) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<CardFile>(fd, std::static_pointer_cast<MmcCard>(shared_from_this()));
}

ZEL_BOARD_DEVICE(MmcCard, "/dev/mmcblk0");
// The second SD/MMC slot, a boot device for the firmware writers.
ZEL_BOARD_DEVICE(MmcCard, "/dev/mmcblk1");
ZEL_BOARD_DEVICE(Partitions, "/proc/partitions");

}  // namespace board::emu
