// satareg: reads and writes registers of the four peripheral blocks.
#include <fcntl.h>
#include <getopt.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "board/board.h"
#include "board/satareg.h"
#include "platform/zel_time.h"
#include "tools/zelbox/zelbox.h"

namespace {

// Maps a register window of physical memory through /dev/mem, then either writes one register and
// shows it read back, or shows a run of registers. The block number selects the base address and
// whether access is by 32-bit word or by byte, and with that which of the two printers is used. A
// read count of zero, also the default, selects the write. Arguments are checked before the device
// is opened, and the range before a register is touched.
void show_word(uint32_t phys, uint32_t value, int plain) {
  if (plain == 1) {
    printf("\nvalue,0x%08X\n", value);
    return;
  }
  printf(" [addr:\33[0;33m0x%08X\33[0m value:\33[0;31m0x%08X\33[0m]\n", phys, value);
  for (int bit = 31; bit >= 0; --bit) {
    if (bit % 4 == 3) printf("  ");
    printf("%s", (value >> bit) & 1 ? " V " : " - ");
    if (bit == 16) printf("\n");
  }
  printf("\n");
}

// The plain form pads to eight digits as show_word does, so a script can parse both widths alike.
// The other form shows the bits from 7 down to 0, with a gap between the two halves.
void show_byte(uint32_t phys, uint8_t value, int plain) {
  if (plain == 1) {
    printf("\nvalue,0x%08X\n", value);
    return;
  }
  printf(" [addr:\33[0;33m0x%08X\33[0m value:\33[0;31m0x%02X\33[0m]\n", phys, value);
  for (int bit = 7; bit >= 0; --bit) {
    if (bit == 3) printf("  ");
    printf("%s", (value >> bit) & 1 ? " V " : " - ");
  }
  printf("\n");
}

}  // namespace

int satareg(int argc, char** argv) {
  using namespace board::satareg;
  static const struct option longopts[] = {
      {"offset", required_argument, nullptr, 'o'}, {"value", required_argument, nullptr, 'v'},
      {"read", required_argument, nullptr, 'r'},   {"control", required_argument, nullptr, 'c'},
      {"output", required_argument, nullptr, 'p'}, {nullptr, 0, nullptr, 0}};
  uint32_t offset = 0, value = 0;
  long count = 0;
  // -1 stands for no block chosen, and only a plain value of exactly 1 selects the short output.
  int block = -1, plain = 0;
  bool given = false;
  bool bad = false;
  int c;
  while ((c = getopt_long(argc, argv, "r:o:v:c:p:", longopts, nullptr)) != -1) {
    // A value that is not a number of its register's width is refused, never
    // read as 0 or wrapped into a register.
    long long v = 0;
    bool ok = true;
    switch (c) {
      case 'o':
        ok = zelbox_number(optarg, 0, UINT32_MAX, 0, &v);
        offset = static_cast<uint32_t>(v);
        // Set by -o, -v and -r but not by -c or -p: choosing a block or an output form alone asks
        // for no access and brings up the usage text.
        given = true;
        break;
      case 'v':
        ok = zelbox_number(optarg, 0, UINT32_MAX, 0, &v);
        value = static_cast<uint32_t>(v);
        given = true;
        break;
      case 'r':
        ok = zelbox_number(optarg, 0, INT32_MAX, 10, &v);
        count = static_cast<long>(v);
        given = true;
        break;
      case 'c':
        ok = zelbox_number(optarg, INT32_MIN, INT32_MAX, 10, &v);
        block = static_cast<int>(v);
        break;
      case 'p':
        ok = zelbox_number(optarg, INT32_MIN, INT32_MAX, 10, &v);
        plain = static_cast<int>(v);
        break;
      default: printf("invalid argument: optarg[%s]\n", optarg ? optarg : ""); break;
    }
    if (!ok) {
      printf("invalid argument: optarg[%s]\n", optarg ? optarg : "");
      // Parsing goes on after a bad value so that further ones are reported too; the run is
      // refused after the loop.
      bad = true;
    }
  }
  if (bad || !given || count < 0) {
    zelbox_usage_line();
    printf("|  %s [USAGE]\n", argv[0]);
    printf("|  -c : register block (0: 0xB0810000, 1: 0xB0860000;)\n");
    printf("|  -o : offset, -v : value to write, -r : number of registers to read, -p 1 : plain output\n");
    printf("|  ex) zelbox satareg -c 0 -o 0x10 -r 4\n");
    zelbox_usage_line();
    return -1;
  }
  // The range test guards both table lookups, so neither is indexed with -1 or with 4 and above.
  // Outside the range, base 0 and word access apply.
  const bool known = block >= 0 && block < 4;
  const uint32_t base = known ? kBlockBase[block] : 0;
  const bool bytes = known && kBlockByteWide[block];
  // O_SYNC asks for an uncached mapping, so that accesses go to the registers and not to a cached
  // copy.
  int fd = board_open("/dev/mem", O_RDWR | O_SYNC);
  if (fd < 0) {
    perror("/dev/mem");
    return -1;
  }
  void* map = board_mmap(nullptr, kWindowBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, base);
  if (map == MAP_FAILED) {
    printf("mmap Fail - phy-addr[0x%08x]\n", base);
    board_close(fd);
    return -1;
  }
  printf("mmap Success - phy-addr[0x%08x]\n", base);
  const unsigned width = bytes ? 1 : 4;
  // A write touches one register, so count 0 is measured as 1. The 64-bit type is needed because
  // the largest count times 4 is 8589934588, beyond 32 bits.
  const uint64_t span = static_cast<uint64_t>(count == 0 ? 1 : count) * width;
  int result = 0;
  // The offset is tested first, so the subtraction cannot wrap below zero. Four words at offset
  // 0x10 take 16 bytes and need a window of at least 0x20.
  if (offset >= kWindowBytes || span > kWindowBytes - offset) {
    printf("offset[0x%X] and count[%ld] pass the %u-byte window !!!\n", offset, count, kWindowBytes);
    result = -1;
  } else if (!bytes) {
    // Word registers are addressed only at multiples of four; byte-wide blocks take any offset in
    // the window.
    if (offset % 4 != 0) {
      printf("offset aligne mismatch !!!\n");
      result = -1;
    } else if (count == 0) {
      board_reg_write32(map, offset, value);
      // The value shown is read from the register again, since hardware may keep something other
      // than what was written.
      show_word(base + offset, board_reg_read32(map, offset), plain);
    } else {
      // Offsets advance by four: -o 0x10 -r 4 reads 0x10, 0x14, 0x18 and 0x1C.
      for (long i = 0; i < count; ++i)
        show_word(base + offset + 4 * i, board_reg_read32(map, offset + 4 * static_cast<uint32_t>(i)), plain);
    }
  } else {
    if (plain != 1) printf("offset[%d], value[%d], read_cnt[%d]\n", offset, value, static_cast<int>(count));
    if (count == 0) {
      board_reg_write8(map, offset, static_cast<uint8_t>(value));
      ZEL_Sleep_Msec(10);
      show_byte(base + offset, board_reg_read8(map, offset), plain);
    } else {
      // Byte registers lie one address apart, so the index is added unscaled.
      for (long i = 0; i < count; ++i)
        show_byte(base + offset + static_cast<uint32_t>(i), board_reg_read8(map, offset + static_cast<uint32_t>(i)),
                  plain);
    }
  }
  // The refusals after the mapping set result instead of returning, so they too reach this unmap
  // and close.
  board_munmap(map, kWindowBytes);
  board_close(fd);
  return result;
}
