/*
 * Serves the requests of the NAND driver from three flash areas, each with its own write rule. A
 * boot write replaces its area whole, and a hidden write puts one page in place. The mtd area
 * needs an order: a prepare request erases it and fixes the payload length, and page writes are
 * then checked against that length. The mutex covers the serial number, its injected fault and the
 * mtd state. A refused request returns -1 with errno set.
 */
#include "board/emu/nand_flash.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "board/emu/forward_file.h"
#include "board/flash.h"

namespace board::emu {

namespace {
int fail(int err) {
  errno = err;
  return -1;
}
}  // namespace

std::unique_ptr<File> NandFlash::open(const std::string&, int, mode_t) { return forward_open(this); }

void NandFlash::set_serial(const std::string& serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  serial_ = serial;
}

void NandFlash::fail_serial(int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  serial_fault_ = err;
}

int NandFlash::ioctl(unsigned long request, void* arg) {
  using namespace board::flash;
  if (!arg) return fail(EFAULT);
  switch (request) {
    case kNandReadSerial: {
      std::lock_guard<std::mutex> lock(mutex_);
      if (serial_fault_) return fail(serial_fault_);
      // The zero fill pads a short serial and the copy cuts a long one. The default serial fills
      // all 32 bytes, so a reader must not expect a terminating zero.
      uint8_t out[kNandSerialBytes] = {};
      memcpy(out, serial_.data(), std::min(serial_.size(), sizeof out));
      memcpy(arg, out, sizeof out);
      return 0;
    }
    case kNandWriteBoot: {
      auto* r = static_cast<const NandBootRecord*>(arg);
      if (r->length == 0) return fail(EINVAL);
      return boot_.replace(r->buffer, r->length);
    }
    case kNandWritePage: {
      auto* r = static_cast<const PageRecord*>(arg);
      if (r->sectors_per_page != kSectorsPerPage || r->byte_count != kHiddenPageBytes) return fail(EINVAL);
      // Widened before multiplying so that a high address cannot wrap; page address 8 lands at
      // byte 4096.
      return hidden_.write(uint64_t{r->page_address} * 512, r->buffer, r->byte_count);
    }
    case kNandPrepareMtd: {
      auto* r = static_cast<const MtdRecord*>(arg);
      std::lock_guard<std::mutex> lock(mutex_);
      if (r->image_length > kNandMtdBytes) return fail(ENOSPC);  // refused before the erase
      // Preparing erases the area: an interrupted update leaves no old payload.
      std::vector<uint8_t> none(1);
      if (mtd_.replace(none.data(), 0) != 0) return -1;
      mtd_prepared_ = true;
      mtd_length_ = r->image_length;
      return 0;
    }
    case kNandWriteMtd: {
      auto* r = static_cast<const MtdRecord*>(arg);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!mtd_prepared_ || r->image_length != mtd_length_) return fail(EINVAL);
      // With a length of 20000, page 0 takes 16384 bytes, page 1 takes 3616, and page 2 is refused
      // because its offset, 32768, is past the end.
      const uint64_t offset = uint64_t{r->page_index} * kMtdPageBytes;
      if (offset >= mtd_length_) return fail(EINVAL);
      // The last page carries only the payload's remaining bytes.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kMtdPageBytes, mtd_length_ - offset));
      return mtd_.write(offset, r->buffer, n);
    }
    default: return fail(ENOTTY);
  }
}

ZEL_BOARD_DEVICE(NandFlash, "/dev/ndda");

}  // namespace board::emu
