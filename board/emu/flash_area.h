// One area of an emulated flash chip, kept in a file under the board root so
// that a test (or a person) can read back exactly what a driver request
// wrote. A fresh area is empty and grows as it is written, up to the chip's
// size: a write that would reach past it is refused, as the chip has no
// bytes there.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace board::emu {

class FlashArea {
 public:
  // file is a device path such as "/.board/ndda.boot.img"; capacity the
  // area's size in bytes.
  FlashArea(std::string file, uint64_t capacity) : file_(std::move(file)), capacity_(capacity) {}

  // Writes len bytes at a byte offset; 0, or -1 with errno (EIO while writes
  // fail, EFAULT for a null buffer, ENOSPC past the area's end).
  int write(uint64_t offset, const uint8_t* bytes, size_t len);
  // Replaces the whole area with len bytes.
  int replace(const uint8_t* bytes, size_t len);

  // ---- Test hooks ----
  std::string contents() const;
  std::string real_path() const;
  void fail_writes(bool on) { fail_ = on; }
  // Byte offsets of the writes, in order, since the area came up.
  std::vector<uint64_t> write_offsets() const;

 private:
  int open_for_write(int extra_flags);
  std::string file_;
  uint64_t capacity_;
  std::atomic<bool> fail_{false};
  mutable std::mutex mutex_;
  std::vector<uint64_t> offsets_;
};

}  // namespace board::emu
