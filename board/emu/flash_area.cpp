/*
 * Keeps a flash area's bytes in a host file and remembers where each successful write began. Both
 * writers refuse bad arguments first, then hold mutex_ from opening the file until the offset is
 * recorded, so offsets_ follows the order of the writes. Readers take the same lock and so wait
 * for a write in progress to end.
 */
#include "board/emu/flash_area.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "board/board.h"

namespace board::emu {

std::string FlashArea::real_path() const { return board_path(file_); }

int FlashArea::open_for_write(int extra_flags) {
  board_mkdirs("/.board");
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, so a write
  // cannot land in the link's target.
  return ::open(real_path().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extra_flags, 0644);
}

int FlashArea::write(uint64_t offset, const uint8_t* bytes, size_t len) {
  if (!bytes) {
    errno = EFAULT;
    return -1;
  }
  if (fail_) {
    errno = EIO;
    return -1;
  }
  // Subtracting instead of adding avoids overflow. With capacity 100 and offset 90, 10 bytes fit
  // and 11 give ENOSPC.
  if (offset > capacity_ || len > capacity_ - offset) {
    errno = ENOSPC;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  int fd = open_for_write(0);
  if (fd < 0) return -1;
  ssize_t n = ::pwrite(fd, bytes, len, static_cast<off_t>(offset));
  ::close(fd);
  // A short write counts as a failure and its offset is not recorded, though the bytes already
  // written stay in the file.
  if (n != static_cast<ssize_t>(len)) {
    errno = EIO;
    return -1;
  }
  offsets_.push_back(offset);
  return 0;
}

int FlashArea::replace(const uint8_t* bytes, size_t len) {
  if (!bytes) {
    errno = EFAULT;
    return -1;
  }
  if (fail_) {
    errno = EIO;
    return -1;
  }
  if (len > capacity_) {
    errno = ENOSPC;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  int fd = open_for_write(O_TRUNC);
  if (fd < 0) return -1;
  ssize_t n = ::write(fd, bytes, len);
  ::close(fd);
  if (n != static_cast<ssize_t>(len)) {
    errno = EIO;
    return -1;
  }
  offsets_.push_back(0);
  return 0;
}

std::string FlashArea::contents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ifstream in(real_path(), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<uint64_t> FlashArea::write_offsets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return offsets_;
}

}  // namespace board::emu
