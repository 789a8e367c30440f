// spitest: a file through an SPI device and back, or a panel's start-up.
#include <fcntl.h>
#include <getopt.h>
#include <linux/spi/spidev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "platform/zel_time.h"
#include "recorder/app/fwupdate/zel_fw_rom.h"
#include "tools/zelbox/zelbox.h"

namespace {

// Equals 10485760 bytes, or 5120 full chunks; file_loop keeps at most this much of what comes
// back.
constexpr size_t kDumpBytes = 0xA00000;
constexpr size_t kChunk = 2048;
constexpr uint32_t kSpeedHz = 2000000;
// Both markers are looked for only in a pair's first byte, so no table may use 250 or 251 as a
// register index there. A second byte may hold either value.
constexpr uint8_t kEnd = 251;
constexpr uint8_t kWait = 250;

// One step of a panel table. lcd_on_9bit reads it as a flag and a byte, lcd_on_hx8347 as a
// register and its value. When first is kWait, second is a delay count; when it is kEnd, second is
// ignored.
struct Pair {
  uint8_t first;
  uint8_t second;
};

// SFTC350H: 9-bit words, first byte 0 command / 1 data; waits in 10 ms.
const Pair kSftc350h[] = {
    {0, 0xC0}, {1, 0x0C}, {1, 0x0C}, {0, 0xC1}, {1, 0x42}, {0, 0xC5},   {1, 0x00}, {1, 0x2C},  {1, 0x80}, {0, 0xB1},
    {1, 0xB0}, {1, 0x11}, {0, 0xB4}, {1, 0x02}, {0, 0xB6}, {1, 0x00},   {1, 0x22}, {1, 0x3B},  {0, 0xB7}, {1, 0xC6},
    {0, 0xF7}, {1, 0xA9}, {1, 0x51}, {1, 0x2C}, {1, 0x82}, {0, 0xE0},   {1, 0x0F}, {1, 0x1F},  {1, 0x1C}, {1, 0x0C},
    {1, 0x0F}, {1, 0x08}, {1, 0x48}, {1, 0x98}, {1, 0x37}, {1, 0x0A},   {1, 0x13}, {1, 0x04},  {1, 0x11}, {1, 0x0D},
    {1, 0x00}, {0, 0xE1}, {1, 0x0F}, {1, 0x32}, {1, 0x2E}, {1, 0x0B},   {1, 0x0D}, {1, 0x05},  {1, 0x47}, {1, 0x75},
    {1, 0x37}, {1, 0x06}, {1, 0x10}, {1, 0x03}, {1, 0x24}, {1, 0x20},   {1, 0x00}, {0, 0x3A},  {1, 0x66}, {0, 0x36},
    {1, 0x48}, {0, 0x2A}, {1, 0x00}, {1, 0x00}, {1, 0x01}, {1, 0x3F},   {0, 0x2B}, {1, 0x00},  {1, 0x00}, {1, 0x01},
    {1, 0xDF}, {0, 0xB0}, {1, 0x00}, {0, 0x21}, {0, 0x11}, {kWait, 12}, {0, 0x29}, {kWait, 2}, {0, 0x2C}, {1, 0x00},
    {1, 0x00}, {0, 0x13}, {kEnd, 0}};
// Pins the entry count, end marker included, so a pair lost or added by accident stops the build.
// Change the number together with the table.
static_assert(sizeof kSftc350h / sizeof kSftc350h[0] == 83);

// ILI9340D: 9-bit words; waits in 10 ms.
const Pair kIli9340d[] = {
    {0, 0x11}, {kWait, 30}, {0, 0xCF}, {1, 0x00}, {1, 0xC1}, {1, 0x30}, {0, 0xED},  {1, 0x64}, {1, 0x03}, {1, 0x12},
    {1, 0x81}, {0, 0xE8},   {1, 0x85}, {1, 0x00}, {1, 0x78}, {0, 0xCB}, {1, 0x39},  {1, 0x2C}, {1, 0x00}, {1, 0x34},
    {1, 0x02}, {0, 0xF7},   {1, 0x20}, {0, 0xEA}, {1, 0x00}, {1, 0x00}, {0, 0xC0},  {1, 0x21}, {0, 0xC1}, {1, 0x11},
    {0, 0xC5}, {1, 0x31},   {1, 0x3C}, {0, 0xC7}, {1, 0x9F}, {0, 0x36}, {1, 0x08},  {0, 0x3A}, {1, 0x66}, {0, 0xB1},
    {1, 0x00}, {1, 0x1B},   {0, 0xB6}, {1, 0x0A}, {1, 0xA2}, {0, 0xF2}, {1, 0x00},  {0, 0x26}, {1, 0x01}, {0, 0xE0},
    {1, 0x0F}, {1, 0x20},   {1, 0x1E}, {1, 0x09}, {1, 0x12}, {1, 0x0B}, {1, 0x50},  {1, 0xBA}, {1, 0x44}, {1, 0x09},
    {1, 0x14}, {1, 0x05},   {1, 0x23}, {1, 0x21}, {1, 0x00}, {0, 0x29}, {kWait, 2}, {0, 0x2C}, {0, 0x00}, {kEnd, 0}};
static_assert(sizeof kIli9340d / sizeof kIli9340d[0] == 70);

// HX8347: (register index, value); waits in 1 ms.
const Pair kHx8347[] = {
    {0x60, 0x08}, {0xE2, 0x02}, {0xE8, 0x50}, {kWait, 2},   {0xE3, 0x02}, {0xE4, 0x01}, {0xE5, 0x10}, {0xE6, 0x01},
    {0xE7, 0x10}, {0xEA, 0x00}, {0xEB, 0x20}, {0xEC, 0x3C}, {0xED, 0xC8}, {0xF1, 0x01}, {0xF2, 0x00}, {0x27, 0xA3},
    {0x2E, 0x79}, {0x40, 0x00}, {0x41, 0x05}, {0x42, 0x03}, {0x43, 0x20}, {0x44, 0x1F}, {0x45, 0x25}, {0x46, 0x13},
    {0x47, 0x5E}, {0x48, 0x05}, {0x49, 0x0B}, {0x4A, 0x12}, {0x4B, 0x19}, {0x4C, 0x1A}, {0x50, 0x1A}, {0x51, 0x1F},
    {0x52, 0x1C}, {0x1B, 0x1E}, {0x1A, 0x02}, {0x24, 0x61}, {0x25, 0x5C}, {kWait, 5},   {0x23, 0x5D}, {0x18, 0x36},
    {0x19, 0x01}, {kWait, 5},   {0x1F, 0x88}, {kWait, 5},   {0x1F, 0x80}, {kWait, 5},   {0x1F, 0x90}, {kWait, 5},
    {0x1F, 0xD0}, {kWait, 40},  {0x17, 0x06}, {0x28, 0x38}, {0x28, 0x3C}, {0x16, 0x08}, {0x02, 0x00}, {0x03, 0x00},
    {0x04, 0x01}, {0x05, 0x3F}, {0x06, 0x00}, {0x07, 0x00}, {0x08, 0x00}, {0x09, 0xEF}, {0x01, 0x06}, {0x36, 0x00},
    {0x31, 0x01}, {0x22, 0x00}, {kEnd, 0}};
static_assert(sizeof kHx8347 / sizeof kHx8347[0] == 67);

void wait_ms(int ms) { ZEL_Sleep_Msec(ms); }

void usage(const char* name) {
  zelbox_usage_line();
  printf("|  %s [USAGE]\n", name);
  printf("|  -f : file to send, -d : SPI device, -t : dump file of what came back\n");
  printf("|  -x : HX8347 panel on, -y : ILI9340D panel on, -z : SFTC350H panel on (with -d first)\n");
  printf("|  ex) zelbox spitest -f /tmp/in.bin -d /dev/spidev0.0 -t /tmp/out.bin\n");
  printf("|  ex) zelbox spitest -d /dev/spidev0.0 -y 1\n");
  zelbox_usage_line();
}

// The bus's port selection is a sysfs attribute, written as a shell's echo would.
bool select_port(const char* port) {
  int fd = board_open("/sys/devices/platform/zel-spi.0/zel_port", O_WRONLY);
  if (fd < 0) return false;
  // A short write counts as a failed selection.
  bool ok = board_write(fd, port, strlen(port)) == static_cast<ssize_t>(strlen(port));
  board_close(fd);
  return ok;
}

// Must run on a descriptor before its first transfer, since the mode set here is not repeated in
// transfer. The word size is left to transfer, which gets 8 or 9 bits with each call.
int setup(int fd, uint8_t mode) {
  if (board_ioctl(fd, SPI_IOC_WR_MODE, &mode) < 0) {
    printf("error: spi mode setting\n");
    return -1;
  }
  uint32_t speed = kSpeedHz;
  if (board_ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) {
    printf("error: spi clock setting\n");
    return -1;
  }
  return 0;
}

// Runs one full-duplex message: while len bytes go out from tx, the same number comes in to rx, so
// rx needs room for len bytes. On success the ioctl returns the byte count, so callers compare the
// result with len and not with 0.
int transfer(int fd, const void* tx, void* rx, uint32_t len, uint8_t bits, bool cs_change) {
  // The empty braces zero the fields not set below, which the driver reads as well.
  struct spi_ioc_transfer t {};
  t.tx_buf = reinterpret_cast<uintptr_t>(tx);
  t.rx_buf = reinterpret_cast<uintptr_t>(rx);
  t.len = len;
  t.speed_hz = kSpeedHz;
  t.bits_per_word = bits;
  t.cs_change = cs_change ? 1 : 0;
  return board_ioctl(fd, SPI_IOC_MESSAGE(1), &t);
}

// Walks a 9-bit panel table; the number of transfers that failed, or -1.
int lcd_on_9bit(const char* routine, const char* dev, const Pair* table, const char* port) {
  // A failed selection is reported but does not stop the start-up.
  if (!select_port(port)) printf("%s: cannot select the SPI port\n", routine);
  // dev is null when no -d came before the panel option; that is handled like a failed open.
  int fd = dev ? board_open(dev, O_RDWR | O_NONBLOCK) : -1;
  if (fd < 0) {
    printf("cannot open file !! dev_fd[%d]\n", fd);
    return -1;
  }
  // -1 marks a failed setup and keeps the loop from running. Otherwise the value counts up from 0,
  // so a setup failure and a count of failed transfers stay distinct.
  int failures = setup(fd, SPI_MODE_0) == 0 ? 0 : -1;
  for (const Pair* p = table; failures >= 0 && p->first != kEnd; ++p) {
    if (p->first == kWait) {
      // The table counts in tens of milliseconds: {kWait, 12} pauses for 120 ms. The pause belongs
      // between the words around it, so it must keep its place in the table.
      wait_ms(p->second * 10);
      continue;
    }
    // The flag becomes the ninth bit: {0, 0x3A} gives 0x003A and {1, 0x66} gives 0x0166.
    uint16_t word = static_cast<uint16_t>((p->first << 8) | p->second);
    uint16_t back = 0;
    // One 9-bit word takes two bytes in memory, hence a length of 2 and an expected result of 2.
    int ret = transfer(fd, &word, &back, 2, 9, true);
    if (ret != 2) {
      printf("%s: ERROR spi send index (ret=%d)!!!\n", routine, ret);
      // A failed word is counted and the walk goes on with the next pair.
      ++failures;
    }
  }
  board_close(fd);
  return failures;
}

// Walks its table as lcd_on_9bit does, but in SPI mode 3 and with two 8-bit transfers for each
// register pair. The result is the number of failed transfers, at most two for a pair, or -1 if
// the device could not be opened or set up.
int lcd_on_hx8347(const char* dev) {
  const char* routine = "spi_lcd_on_hx8347";
  if (!select_port("8")) printf("%s: cannot select the SPI port\n", routine);
  int fd = dev ? board_open(dev, O_RDWR | O_NONBLOCK) : -1;
  if (fd < 0) {
    printf("cannot open file !! dev_fd[%d]\n", fd);
    return -1;
  }
  int failures = setup(fd, SPI_MODE_3) == 0 ? 0 : -1;
  for (const Pair* p = kHx8347; failures >= 0 && p->first != kEnd; ++p) {
    if (p->first == kWait) {
      // Not scaled here: {kWait, 40} is 40 ms, where the 9-bit walker would wait 400 ms.
      wait_ms(p->second);
      continue;
    }
    // The leading byte tells the two transfers apart: {0x60, 0x08} goes out as 0x70 0x60 and then
    // 0x72 0x08.
    uint8_t index[2] = {0x70, p->first};
    uint8_t value[2] = {0x72, p->second};
    uint8_t back[2];
    int ret = transfer(fd, index, back, 2, 8, false);
    if (ret != 2) {
      printf("%s: ERROR spi send index (ret=%d)!!!\n", routine, ret);
      ++failures;
    }
    ret = transfer(fd, value, back, 2, 8, false);
    if (ret != 2) {
      printf("%s: ERROR spi send instruction (ret=%d)!!!\n", routine, ret);
      ++failures;
    }
  }
  board_close(fd);
  return failures;
}

// Sends the file chunk by chunk, gathers in dump what comes in during those same transfers, and at
// the end writes the kept bytes to target. The size the caller gave dump is the limit on what can
// be kept.
int file_loop(const char* devname, const char* filename, const char* target, std::vector<uint8_t>& dump) {
  printf("devname[%s], filename[%s], target_name[%s]\n", devname, filename, target);
  int dev_fd = board_open(devname, O_RDWR | O_NONBLOCK);
  int file_fd = board_open(filename, O_RDWR | O_NONBLOCK);
  if (dev_fd < 0 || file_fd < 0) {
    printf("cannot open file !! dev_fd[%d], file_fd[%d]\n", dev_fd, file_fd);
    // One of the two may have opened, so each is closed on its own.
    if (dev_fd >= 0) board_close(dev_fd);
    if (file_fd >= 0) board_close(file_fd);
    return -1;
  }
  int result = setup(dev_fd, SPI_MODE_0);
  uint64_t start = zelbox_get_time_us();
  size_t pos = 0;
  bool too_big = false;
  std::vector<uint8_t> chunk(kChunk), spill(kChunk);
  while (result == 0) {
    ssize_t n = board_read(file_fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    // Data that would pass the end of the dump buffer is received into a
    // scratch buffer and not kept.
    uint8_t* rx = pos + static_cast<size_t>(n) <= dump.size() ? dump.data() + pos : spill.data();
    // With full reads, chunk 5120 ends exactly at the end of dump and still fits; one byte more
    // goes to spill. The transfer runs either way, so the device still gets the data that is not
    // kept.
    int ret = transfer(dev_fd, chunk.data(), rx, static_cast<uint32_t>(n), 8, false);
    if (ret != n) {
      printf("\n\ncan't send spi message !!!  ret[%d], read_byte[%d], pos[%d], dev_fd[0x%X]\n\n", ret,
             static_cast<int>(n), static_cast<int>(pos), static_cast<unsigned>(dev_fd));
      result = -1;
      break;
    }
    if (rx == spill.data()) {
      too_big = true;
    } else {
      // Advances only for kept data, so the first pos bytes of dump are filled without gaps.
      pos += static_cast<size_t>(n);
    }
  }
  uint64_t end = zelbox_get_time_us();
  if (too_big) {
    printf("file size is so big !!!\n");
    result = -1;
  } else if (pos > 0) {
    // A failed transfer also leads here: the bytes kept before it are still written out, while
    // result stays -1. An empty input file leaves pos at 0, and then no target is created.
    printf("pos [%d]\n", static_cast<int>(pos));
    FILE* out = board_fopen(target, "wb");
    size_t written = out ? fwrite(dump.data(), 1, pos, out) : 0;
    // fwrite may only have filled the stream's buffer, so an error can first show at the close.
    // Zeroing written makes the comparison below fail in that case.
    if (out && fclose(out) != 0) written = 0;
    printf("temp_ret [%d]\n", static_cast<int>(written));
    if (written != pos) result = -1;
  }
  printf("start_time[%llu], end_time[%llu], end_time - start_time[%llu]\n", static_cast<unsigned long long>(start),
         static_cast<unsigned long long>(end), static_cast<unsigned long long>(end - start));
  board_close(file_fd);
  board_close(dev_fd);
  return result;
}

}  // namespace

int spitest(int argc, char** argv) {
  // Allocated before the options are parsed, so the early return has no strings to free.
  std::vector<uint8_t> dump;
  try {
    dump.resize(kDumpBytes);
  } catch (...) {
    printf("cannot allocate the dump buffer\n");
    return -1;
  }
  static const struct option longopts[] = {{"filename", required_argument, nullptr, 'f'},
                                           {"devname", required_argument, nullptr, 'd'},
                                           {"targetname", required_argument, nullptr, 't'},
                                           {nullptr, 0, nullptr, 0}};
  char* filename = nullptr;
  char* devname = nullptr;
  char* target = nullptr;
  int panel = 0;
  int c;
  // A panel option ends the parsing at once, which is why -d must stand before it: with "-y 1 -d
  // /dev/spidev0.0" the device name is not read and devname stays null.
  while (panel == 0 && (c = getopt_long(argc, argv, "f:d:t:x:y:z:", longopts, nullptr)) != -1) {
    switch (c) {
      case 'f':
        free(filename);
        filename = zel_fw_strdup(optarg);
        break;
      case 'd':
        free(devname);
        devname = zel_fw_strdup(optarg);
        break;
      case 't':
        free(target);
        target = zel_fw_strdup(optarg);
        break;
      case 'x':
        printf("hx8347 lcd on\n");
        // The option takes an argument, as in "-x 1", but its value is not used.
        panel = 'x';
        break;
      case 'y':
        printf("ili9340d lcd on\n");
        panel = 'y';
        break;
      case 'z':
        printf("sftc350h lcd on\n");
        panel = 'z';
        break;
      default: printf("invalid argument: optarg[%s]\n", optarg ? optarg : ""); break;
    }
  }
  int result;
  if (panel == 'x') {
    // Folds both -1 and a positive failure count into the -1 that a subcommand returns.
    result = lcd_on_hx8347(devname) == 0 ? 0 : -1;
  } else if (panel == 'y') {
    result = lcd_on_9bit("spi_lcd_on_ili9340d", devname, kIli9340d, "8") == 0 ? 0 : -1;
  } else if (panel == 'z') {
    result = lcd_on_9bit("spi_lcd_on_sftc350h", devname, kSftc350h, "14") == 0 ? 0 : -1;
  } else if (!filename || !devname || !target) {
    printf("===> devname[%s], filename[%s], target_name[%s]\n", devname ? devname : "(null)",
           filename ? filename : "(null)", target ? target : "(null)");
    usage(argv[0]);
    result = -1;
  } else if (!zelbox_device_path('f', filename) || !zelbox_device_path('t', target)) {
    result = -1;
  } else {
    result = file_loop(devname, filename, target, dump);
  }
  free(filename);
  free(devname);
  free(target);
  return result;
}
