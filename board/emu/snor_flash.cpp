/*
 * Checks each write request's offset and length, then passes it to the boot or the kernel flash
 * area; a request that breaks the rules gives EINVAL.
 */
#include "board/emu/snor_flash.h"

#include <errno.h>

#include "board/emu/forward_file.h"
#include "board/flash.h"

namespace board::emu {

std::unique_ptr<File> SnorFlash::open(const std::string&, int, mode_t) { return forward_open(this); }

int SnorFlash::ioctl(unsigned long request, void* arg) {
  using namespace board::flash;
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  auto* r = static_cast<const SnorRecord*>(arg);
  switch (request) {
    case kSnorWriteBoot:
      if (r->length == 0 || r->offset != 0) break;
      return boot_.replace(r->buffer, r->length);
    case kSnorWriteKernel:
      // Exactly one page on a page boundary: with 65536-byte pages, offset 131072 passes and 4096
      // does not.
      if (r->length != kSnorPageBytes || r->offset % kSnorPageBytes != 0) break;
      return kernel_.write(r->offset, r->buffer, r->length);
    default: errno = ENOTTY; return -1;
  }
  errno = EINVAL;
  return -1;
}

ZEL_BOARD_DEVICE(SnorFlash, "/dev/snor0");

}  // namespace board::emu
