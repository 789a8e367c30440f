#include "board/emu/mmc_card.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "board/board.h"
#include "board/flash.h"
#include "board/mmc.h"

namespace board::emu {

namespace {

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
  if (!ok || mbr[510] != 0x55 || mbr[511] != 0xAA || mbr[446 + 4] == 0) return false;
  memcpy(sectors, mbr + 446 + 12, 4);
  return *sectors != 0;
}

// A pass-through file on the image that stops at the card's end, fails on
// request and answers the block-device ioctls.
class CardFile : public File {
 public:
  CardFile(int fd, std::shared_ptr<MmcCard> card) : File(fd), card_(std::move(card)) {}

  ssize_t read(void* buf, size_t len) override {
    off_t pos = ::lseek(fd(), 0, SEEK_CUR);
    ssize_t n = pread(buf, len, pos);
    if (n > 0) ::lseek(fd(), pos + n, SEEK_SET);
    return n;
  }
  ssize_t write(const void* buf, size_t len) override {
    off_t pos = ::lseek(fd(), 0, SEEK_CUR);
    ssize_t n = pwrite(buf, len, pos);
    if (n > 0) ::lseek(fd(), pos + n, SEEK_SET);
    return n;
  }
  // A block device ends at its size: a seek beyond it is refused.
  off_t lseek(off_t offset, int whence) override {
    struct stat st;
    if (::fstat(fd(), &st) != 0) return -1;
    off_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? ::lseek(fd(), 0, SEEK_CUR)
                 : whence == SEEK_END ? st.st_size
                                      : -1;
    if (base < 0 || offset > st.st_size - base || base + offset < 0) return fail(EINVAL);
    return ::lseek(fd(), base + offset, SEEK_SET);
  }
  // A card pulled while open fails every transfer, as the block layer does.
  ssize_t pread(void* buf, size_t len, off_t offset) override {
    if (!card_->present() || !card_->read_allowed()) return fail(EIO);
    len = clamp(len, offset);
    if (len == 0) return 0;
    const ssize_t n = ::pread(fd(), buf, len, offset);
    if (n > 0) card_->count_read(static_cast<size_t>(n));
    return n;
  }
  ssize_t pwrite(const void* buf, size_t len, off_t offset) override {
    if (!card_->present()) return fail(EIO);
    size_t room = clamp(len, offset);
    if (room == 0 && len > 0) return fail(ENOSPC);
    size_t allowed = card_->write_allowance(room);
    if (allowed == 0 && room > 0) return fail(EIO);
    ssize_t n = ::pwrite(fd(), buf, allowed, offset);
    if (n > 0) card_->count_written(static_cast<uint64_t>(offset), static_cast<size_t>(n));
    return n;
  }
  int ioctl(unsigned long request, void* arg) override {
    const bool fills =
        request == BLKSSZGET || request == BLKGETSIZE || request == BLKGETSIZE64 || request == HDIO_GETGEO;
    if (fills && !arg) return fail(EFAULT);
    if ((request == BLKGETSIZE || request == BLKGETSIZE64) && !card_->size_allowed()) return fail(EIO);
    const uint64_t bytes = card_->size_bytes();
    switch (request) {
      case BLKSSZGET:
        *static_cast<int*>(arg) = static_cast<int>(board::mmc::kSectorSize);
        return 0;
      case BLKGETSIZE:
        *static_cast<unsigned long*>(arg) = static_cast<unsigned long>(bytes / board::mmc::kSectorSize);
        return 0;
      case BLKGETSIZE64:
        *static_cast<uint64_t*>(arg) = bytes;
        return 0;
      case HDIO_GETGEO: {
        // The MMC block driver reports 4 heads of 16 sectors.
        auto* geo = static_cast<struct hd_geometry*>(arg);
        geo->heads = 4;
        geo->sectors = 16;
        geo->cylinders = static_cast<unsigned short>(bytes / board::mmc::kSectorSize / 64);
        geo->start = 0;
        return 0;
      }
      case BLKRRPART:
        card_->count_rescan();
        return 0;
      case BLKFLSBUF:
        return ::fsync(fd());
      case board::flash::kMmcWriteBootPage:
        return card_->write_boot_page(arg);
      default:
        return File::ioctl(request, arg);
    }
  }
  int fsync() override { return card_->present() ? File::fsync() : fail(EIO); }

 private:
  static int fail(int err) {
    errno = err;
    return -1;
  }
  size_t clamp(size_t len, off_t offset) {
    struct stat st;
    const uint64_t bytes = ::fstat(fd(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (offset < 0 || static_cast<uint64_t>(offset) >= bytes) return 0;
    return static_cast<size_t>(std::min<uint64_t>(len, bytes - static_cast<uint64_t>(offset)));
  }
  std::shared_ptr<MmcCard> card_;
};

// /proc/partitions: the card and its first partition, when a card is in.
class Partitions : public Device {
 public:
  explicit Partitions(const std::string&) {}
  std::unique_ptr<File> open(const std::string&, int, mode_t) override {
    std::string text = "major minor  #blocks  name\n\n";
    text += "  31        0       8192 mtdblock0\n";
    auto card = device<MmcCard>(board::mmc::kCardDevice);
    if (card && card->present()) {
      card->ensure_image();
      char line[96];
      snprintf(line, sizeof line, " 179        0 %10llu mmcblk0\n",
               static_cast<unsigned long long>(card->size_bytes() / 1024));
      text += line;
      uint32_t sectors = 0;
      if (first_partition(card->image_path(), &sectors)) {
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
      boot_areas_{FlashArea{"/.board/" + device_name(pattern) + ".boot0.img"},
                  FlashArea{"/.board/" + device_name(pattern) + ".boot1.img"}} {}

std::string MmcCard::image_path() const { return board_path(image_); }

void MmcCard::ensure_image() {
  std::lock_guard<std::mutex> lock(mutex_);
  struct stat st;
  if (::stat(image_path().c_str(), &st) == 0) return;
  board_mkdirs("/.board");
  int fd = ::open(image_path().c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::ftruncate(fd, static_cast<off_t>(kDefaultKb * 1024)) != 0) perror("mmc image");
  ::close(fd);
}

void MmcCard::set_size_kb(uint64_t kb) {
  ensure_image();
  std::lock_guard<std::mutex> lock(mutex_);
  if (::truncate(image_path().c_str(), static_cast<off_t>(kb * 1024)) != 0) perror("mmc image");
}

uint64_t MmcCard::size_bytes() {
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

size_t MmcCard::write_allowance(size_t len) {
  if (fail_writes_) return 0;
  int64_t budget = write_budget_.load();
  while (budget >= 0) {
    int64_t take = std::min<int64_t>(budget, static_cast<int64_t>(len));
    if (write_budget_.compare_exchange_weak(budget, budget - take)) return static_cast<size_t>(take);
  }
  return len;
}

int MmcCard::write_boot_page(const void* record) {
  using namespace board::flash;
  if (!record) {
    errno = EFAULT;
    return -1;
  }
  auto* r = static_cast<const PageRecord*>(record);
  if (r->area > kMmcAreaKernel || r->sectors_per_page != kSectorsPerPage || r->byte_count != kHiddenPageBytes) {
    errno = EINVAL;
    return -1;
  }
  return boot_area(r->area).write(uint64_t{r->page_address} * board::mmc::kSectorSize, r->buffer, r->byte_count);
}

std::unique_ptr<File> MmcCard::open(const std::string&, int flags, mode_t) {
  if (!present_) {
    errno = ENOMEDIUM;
    return nullptr;
  }
  ensure_image();
  int fd = ::open(image_path().c_str(), (flags & O_ACCMODE) | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<CardFile>(fd, std::static_pointer_cast<MmcCard>(shared_from_this()));
}

ZEL_BOARD_DEVICE(MmcCard, "/dev/mmcblk0");
// The second SD/MMC slot, a boot device for the firmware writers.
ZEL_BOARD_DEVICE(MmcCard, "/dev/mmcblk1");
ZEL_BOARD_DEVICE(Partitions, "/proc/partitions");

}  // namespace board::emu
