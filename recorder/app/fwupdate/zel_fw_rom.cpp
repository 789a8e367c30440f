/*
 * Writes one firmware image, read from a rom file, to NAND flash, serial NOR flash or an SD/MMC
 * device through driver requests. A command line becomes a FirmwareUpdateRequest in
 * intr_parse_args, and firmware_update picks the writer from its target kind and image type. The
 * writers share one order: open the rom, check its size against the target area, check the CRC
 * where the image type calls for it, and open the device last, so a refused image leaves the flash
 * untouched. A failure in the middle of a page loop leaves the earlier pages written. Two atomics,
 * set through the small setters, control log format and serial NOR pacing.
 */
#include "recorder/app/fwupdate/zel_fw_rom.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "board/board.h"
#include "board/flash.h"
#include "platform/zel_crc.h"
#include "platform/zel_time.h"

namespace {

namespace fl = board::flash;

// The CRC checks read this much at a time, so their memory use does not grow with the size of the
// image.
constexpr size_t kCrcChunk = 4u * 1024 * 1024;

// When set, log lines lose their function and line prefix, and the serial NOR kernel writer prints
// a dot per page where it would otherwise pause.
std::atomic<bool> g_tool_output{false};
// Milliseconds to wait after each serial NOR kernel page when tool output is off. It is read again
// for every page, so a change takes effect during a running write; zero or less means no wait.
std::atomic<int> g_snor_pause_ms{100};

// The attribute makes the compiler check the arguments from the fourth on against the format
// string in the third, so a mismatched FW_LOG call shows up as a warning.
void fw_log(const char* func, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void fw_log(const char* func, int line, const char* fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  // The text is formatted twice, once to measure it and once to fill the buffer. The first
  // vsnprintf uses up ap, so the second needs its own copy.
  va_copy(again, ap);
  const int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // The extra byte holds the NUL. If measuring fails or gives an empty text, the buffer is a
  // single NUL and the output below still has a valid string.
  std::vector<char> text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
  if (n > 0) vsnprintf(text.data(), text.size(), fmt, again);
  va_end(again);
  if (g_tool_output)
    fputs(text.data(), stderr);
  else
    fprintf(stderr, "[%s] [%d] %s", func, line, text.data());
}
#define FW_LOG(...) fw_log(__func__, __LINE__, __VA_ARGS__)

// Reads a little-endian number whatever the byte order of the processor or the alignment of p:
// bytes 78 56 34 12 give 0x12345678. Widening each byte to uint32_t first keeps the shift by 24
// out of signed int.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Reads up to len bytes, going on after short reads; the count or -1.
ssize_t read_full(int fd, uint8_t* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = board_read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    // An error discards the count gathered so far, whereas end of file returns it. Callers that
    // need an exact length must therefore compare the result with it.
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// An open rom file and its size, closed on every path.
struct RomFile {
  // The destructor closes fd, so pass this struct by pointer or reference: a copy would close the
  // same descriptor twice. Call open once per object, since it overwrites fd.
  int fd = -1;
  off_t size = 0;
  ~RomFile() {
    if (fd >= 0) board_close(fd);
  }
  bool open(const char* path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so the regular-file test
    // below gets its chance to refuse it.
    fd = board_open(path, O_RDONLY | O_NONBLOCK);
    struct stat st;
    // After a failed test fd may still be open; the destructor closes it.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = st.st_size;
    return true;
  }
};

// The same ownership rule as RomFile, for a flash device opened for reading and writing. The
// writers create it after the checks on the rom, and it closes on every return.
struct Device {
  int fd = -1;
  ~Device() {
    if (fd >= 0) board_close(fd);
  }
  bool open(const char* path) {
    fd = board_open(path, O_RDWR | O_NONBLOCK);
    return fd >= 0;
  }
};

// The type text serves the log messages alone; the choice of writer rests on image_type. A null
// becomes an empty string because %s must not be given a null pointer.
const char* type_of(const FirmwareUpdateRequest* r) { return r->type ? r->type : ""; }

bool open_rom(const FirmwareUpdateRequest* r, RomFile* rom) {
  if (rom->open(r->rom_file)) return true;
  FW_LOG("[%s] cannot open file.\n", type_of(r));
  return false;
}

// The CRC check opens the file a second time by its path. The caller's own descriptor is not moved
// by it and still stands at byte 0 for the write that follows.
bool rom_crc_ok(const FirmwareUpdateRequest* r) {
  if (zel_fw_check_rom_crc(r->rom_file) == 0) return true;
  FW_LOG("[%s] %s file CRC error\n", type_of(r), r->rom_file);
  return false;
}

constexpr uint64_t kMegabyte = uint64_t{1} << 20;

// Rounds up to a multiple of unit, which must not be zero: 5000 with unit 4096 gives 8192, and a
// unit of 1 gives n back.
uint64_t round_up(uint64_t n, uint64_t unit) { return (n + unit - 1) / unit * unit; }

// Byte offset in its area at which a kernel or ramdisk starts: the kernel
// one page in, the ramdisk behind the kernel's megabytes. 64 bits, so no
// kernel size wraps a ramdisk back over the kernel.
uint64_t hidden_start(const FirmwareUpdateRequest* r) {
  uint64_t start = fl::kHiddenPageBytes;
  // kernel_size must be positive here, since a negative int would turn into a huge unsigned
  // offset; hidden_fits refuses such a request first. A size of 4 adds 4194304 bytes to the first
  // page.
  if (r->image_type == ZEL_FW_IMAGE_RAMDISK) start += static_cast<uint64_t>(r->kernel_size) * kMegabyte;
  return start;
}

// Refuses, before anything is written, an image with nothing to write or
// one whose bytes from start (rounded up to the writer's pages) would reach
// past the area's end.
bool fits_area(const FirmwareUpdateRequest* r, uint64_t bytes, uint64_t start, uint64_t page, uint64_t area) {
  if (bytes == 0) {
    FW_LOG("[%s] %s holds nothing to write\n", type_of(r), r->rom_file);
    return false;
  }
  // The test of start comes first so that area - start cannot wrap below zero. With area 100,
  // start 60 and page 16, 35 bytes round up to 48 and are refused, because only 40 bytes remain.
  if (start >= area || round_up(bytes, page) > area - start) {
    FW_LOG("[%s] %s does not fit its area: %llu bytes from byte %llu of %llu\n", type_of(r), r->rom_file,
           static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(start),
           static_cast<unsigned long long>(area));
    return false;
  }
  return true;
}

// A kernel or ramdisk in a hidden area of area bytes (a ramdisk needs its
// kernel's size).
bool hidden_fits(const FirmwareUpdateRequest* r, uint64_t bytes, uint64_t area) {
  // This has to come before hidden_start, which relies on a positive kernel size.
  if (r->image_type == ZEL_FW_IMAGE_RAMDISK && r->kernel_size <= 0) {
    FW_LOG("invalid kernel size (%d)\n", r->kernel_size);
    return false;
  }
  return fits_area(r, bytes, hidden_start(r), fl::kHiddenPageBytes, area);
}

// The area check of the request's writer for a rom file of size bytes;
// types a target does not take are left to the writer's refusal.
bool fits_target(const FirmwareUpdateRequest* r, off_t size) {
  const uint64_t n = static_cast<uint64_t>(size);
  const bool boot_loader = r->image_type == ZEL_FW_IMAGE_BOOTLOADER;
  switch (r->target_kind) {
    case ZEL_FW_TARGET_SDMMC:
      return boot_loader ? fits_area(r, n, 0, fl::kHiddenPageBytes, fl::kMmcBootBytes)
                         : hidden_fits(r, n, fl::kMmcKernelBytes);
    case ZEL_FW_TARGET_SNOR:
      // The kernel sits 4096 bytes into its area.
      if (boot_loader) return fits_area(r, n, 0, fl::kSnorPageBytes, fl::kSnorBootBytes);
      // The 4096 is the same lead as kLead in update_snor_kernel_area; if one changes, the other
      // must follow, or the check no longer describes what is written.
      if (r->image_type == ZEL_FW_IMAGE_KERNEL) return fits_area(r, n, 4096, 1, fl::kSnorKernelBytes);
      return true;
    case ZEL_FW_TARGET_NAND:
      // The unit is 1 because update_boot_area passes the image at its exact length, without
      // padding it to pages.
      if (boot_loader) return fits_area(r, n, 0, 1, fl::kNandBootBytes);
      if (r->image_type == ZEL_FW_IMAGE_KERNEL || r->image_type == ZEL_FW_IMAGE_RAMDISK)
        return hidden_fits(r, n, fl::kNandHiddenBytes);
      // Preparing the mtd area erases it: an image without a payload, or one
      // whose payload the area cannot hold, is refused before that (a file
      // shorter than its header fails its CRC check).
      if (r->image_type == ZEL_FW_IMAGE_MTD && n >= ZEL_FW_MTD_HEADER_BYTES)
        return fits_area(r, n - ZEL_FW_MTD_HEADER_BYTES, 0, 1, fl::kNandMtdBytes);
      return true;
    default: return true;
  }
}

// Writes a kernel or ramdisk page by page with one request per page; every
// page comes from a zeroed buffer, so a last partial page ends in zeros.
// The image has been checked against its area.
int write_pages(const FirmwareUpdateRequest* r, RomFile& rom, int dev, unsigned long request, uint32_t area,
                bool boot_loader) {
  const uint64_t size = static_cast<uint64_t>(rom.size);
  const uint64_t pages = (size + fl::kHiddenPageBytes - 1) / fl::kHiddenPageBytes;
  // Page addresses count 512-byte sectors, so the byte offset is divided by 512. Behind a 4 MB
  // kernel a ramdisk starts 4194304 / 512 = 8192 sectors after the place where the kernel starts.
  const uint64_t first = boot_loader ? 0 : hidden_start(r) / 512;
  if (r->image_type == ZEL_FW_IMAGE_KERNEL && size % fl::kHiddenPageBytes != 0)
    FW_LOG("WARNING: Ckeck Kernel size !!!\n");
  std::vector<uint8_t> page(fl::kHiddenPageBytes);
  // The loop replaces this value, as the area check has refused an empty image and there is at
  // least one page.
  int result = -1;
  for (uint64_t i = 0; i < pages; ++i) {
    std::fill(page.begin(), page.end(), 0);
    // A result of zero means the file ended before the size taken at open, so the write stops. A
    // shorter read than a page is accepted and leaves the zeros of the buffer behind it.
    if (read_full(rom.fd, page.data(), page.size()) <= 0) {
      FW_LOG("[%s] cannot read rom file.\n", type_of(r));
      return -1;
    }
    fl::PageRecord rec{};
    rec.area = area;
    // Each page advances the address by kSectorsPerPage sectors, not by one: page 0 goes to first,
    // page 1 to first + kSectorsPerPage.
    rec.page_address = static_cast<uint32_t>(first + fl::kSectorsPerPage * i);
    rec.sectors_per_page = fl::kSectorsPerPage;
    rec.buffer = page.data();
    rec.byte_count = fl::kHiddenPageBytes;
    result = board_ioctl(dev, request, &rec);
    if (result < 0) {
      FW_LOG("FAIL (page addr 0x%08x)\n", rec.page_address);
      // The negative result of the driver request is handed up unchanged; callers test for a value
      // below zero, not for -1.
      return result;
    }
  }
  FW_LOG("SUCCESS\n");
  return result;
}

// Reads the whole rom file into a zeroed buffer of at least capacity bytes,
// starting at offset.
bool read_whole(const FirmwareUpdateRequest* r, RomFile& rom, std::vector<uint8_t>* buf, size_t capacity,
                size_t offset) {
  try {
    // The capacity must cover offset plus the file size, because the read below does not check it.
    // Bytes before offset and after the image stay zero, which gives the serial NOR writers their
    // lead and their padding.
    buf->assign(capacity, 0);
  } catch (const std::bad_alloc&) {
    FW_LOG("[%s] cannot allocate memory.\n", type_of(r));
    return false;
  }
  const size_t size = static_cast<size_t>(rom.size);
  // Anything but the full size counts as failure, so a file that shrank after it was opened is not
  // written with a tail of zeros.
  if (read_full(rom.fd, buf->data() + offset, size) != static_cast<ssize_t>(size)) {
    FW_LOG("[%s] cannot read rom file.\n", type_of(r));
    return false;
  }
  return true;
}

// The text has no newline at its end, so that the SUCCESS or FAIL of the writer can follow on the
// same line.
void announce(const FirmwareUpdateRequest* r, const RomFile& rom) {
  FW_LOG("Update %s from %s (%d bytes) --> ", type_of(r), r->rom_file, static_cast<int>(rom.size));
}

void pause_ms(int ms) {
  if (ms <= 0) return;
  ZEL_Sleep_Msec(ms);
}

}  // namespace

void zel_fw_set_tool_output(bool on) { g_tool_output = on; }
void zel_fw_set_snor_page_pause_ms(int ms) { g_snor_pause_ms = ms; }

// The caller owns the copy and releases it with free. The result is null for a null text and also
// when memory runs out.
char* zel_fw_strdup(const char* text) { return text ? strdup(text) : nullptr; }

int zel_fw_is_file(const char* path) {
  if (!path) return 0;
  struct stat st;
  std::string real = board_path(path);
  // lstat looks at the link itself, so a symbolic link to a regular file gives 0 here, while
  // RomFile::open judges the file behind the link. A path for which board_path returns an empty
  // string also gives 0.
  return !real.empty() && lstat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

// Runs the size check alone, without a CRC check and without opening a device. A 0 does not
// promise that a writer exists: a ramdisk for serial NOR passes here, yet firmware_update refuses
// it.
int zel_fw_check_fits(const FirmwareUpdateRequest* r) {
  RomFile rom;
  if (!r || !r->rom_file || !open_rom(r, &rom)) return -1;
  return fits_target(r, rom.size) ? 0 : -1;
}

// Accepts a rom when the CRC over its chunks equals the number stored at byte 24 and the number at
// byte 28 equals the file size. A file shorter than the rom header is refused before anything is
// read.
int zel_fw_check_rom_crc(const char* rom_file) {
  RomFile rom;
  if (!rom_file || !rom.open(rom_file) || rom.size < static_cast<off_t>(ZEL_FW_ROM_HEADER_BYTES)) return -1;
  std::vector<uint8_t> chunk(kCrcChunk);
  uint32_t stored = 0, declared = 0, crc = 0;
  off_t done = 0;
  for (bool first = true; done < rom.size; first = false) {
    ssize_t n = read_full(rom.fd, chunk.data(), chunk.size());
    // A read of zero bytes before done reaches the size means the file became shorter, and ending
    // here also keeps the loop from running forever.
    if (n <= 0) return -1;
    if (first) {
      // Both header fields are taken from the first chunk, before the next read overwrites the
      // buffer.
      stored = le32(chunk.data() + 24);
      declared = le32(chunk.data() + 28);
    }
    // The running CRC goes into the next call, and the last argument tells the first chunk from
    // later ones: a 9 MB file is passed as 4, 4 and 1 MB with the values 1, 2 and 2.
    crc = zel_crc32_image(chunk.data(), static_cast<size_t>(n), crc, first ? 1 : 2);
    done += n;
  }
  // Comparing done with the size catches a file that grew during the read, since the last chunk
  // may then bring in more bytes than were expected.
  return done == rom.size && declared == static_cast<uint32_t>(rom.size) && crc == stored ? 0 : -1;
}

// The CRC of an mtd image covers its header and its payload. The header stores that CRC at byte 12
// and the payload length, without the header, at byte 56. A null type is accepted and logged as
// empty.
int check_crc_mtdimg(const char* mtd_file, const char* type) {
  RomFile rom;
  if (!mtd_file || !rom.open(mtd_file)) return -1;
  uint8_t head[ZEL_FW_MTD_HEADER_BYTES];
  if (rom.size < static_cast<off_t>(sizeof head) ||
      read_full(rom.fd, head, sizeof head) != static_cast<ssize_t>(sizeof head)) {
    FW_LOG("[%s] %s file CRC error\n", type ? type : "", mtd_file);
    return -1;
  }
  const uint32_t stored = le32(head + 12);
  const uint32_t payload = le32(head + 56);
  FW_LOG(" File CRC : %08X, FileSize:%08X\n", stored, payload);
  // The stored CRC cannot cover itself, so its four bytes count as zero in the calculation. The
  // value has to be read out before this line clears it.
  memset(head + 12, 0, 4);
  uint32_t crc = zel_crc32_update(head, sizeof head, 0);
  std::vector<uint8_t> chunk(kCrcChunk);
  off_t done = sizeof head;
  while (done < rom.size) {
    ssize_t n = read_full(rom.fd, chunk.data(), chunk.size());
    // Leaving the loop early needs no error path of its own: done stays below the file size and
    // the comparison after the loop refuses the image.
    if (n <= 0) break;
    crc = zel_crc32_update(chunk.data(), static_cast<size_t>(n), crc);
    done += n;
  }
  FW_LOG(" Reading CRC : 0x%08X, Calc CRC:0x%08X\n", stored, crc);
  // A payload whose size disagrees with the header is cut off or padded.
  if (done != rom.size || payload != static_cast<uint32_t>(rom.size - sizeof head) || crc != stored) {
    FW_LOG("[%s] %s file CRC error\n", type ? type : "", mtd_file);
    return -1;
  }
  return 0;
}

// Sends the whole boot loader to the driver in a single request, so it is read completely into
// memory before the device is opened. The size check comes first and thus also limits the buffer
// to the boot area.
int update_boot_area(const FirmwareUpdateRequest* r) {
  RomFile rom;
  if (!open_rom(r, &rom)) return -1;
  if (!fits_target(r, rom.size)) return -1;
  if (!rom_crc_ok(r)) return -1;
  std::vector<uint8_t> image;
  if (!read_whole(r, rom, &image, static_cast<size_t>(rom.size), 0)) return -1;
  Device nand;
  if (!nand.open(fl::kNandDevice)) {
    FW_LOG("[%s] cannot open nand driver.\n", type_of(r));
    return -1;
  }
  announce(r, rom);
  fl::NandBootRecord rec{};
  rec.buffer = image.data();
  rec.length = static_cast<uint32_t>(image.size());
  int result = board_ioctl(nand.fd, fl::kNandWriteBoot, &rec);
  if (result < 0)
    FW_LOG("FAIL\n");
  else
    FW_LOG("SUCCESS\n");
  return result;
}

int update_hidden_area(const FirmwareUpdateRequest* r) {
  RomFile rom;
  if (!open_rom(r, &rom)) return -1;
  if (!fits_target(r, rom.size)) return -1;
  // A kernel is checked against the CRC in its rom header; for a ramdisk this function goes by the
  // size check.
  if (r->image_type == ZEL_FW_IMAGE_KERNEL && !rom_crc_ok(r)) return -1;
  Device nand;
  if (!nand.open(fl::kNandDevice)) {
    FW_LOG("[%s] cannot open nand driver.\n", type_of(r));
    return -1;
  }
  announce(r, rom);
  return write_pages(r, rom, nand.fd, fl::kNandWritePage, 0, false);
}

int update_mtd_area(const FirmwareUpdateRequest* r) {
  RomFile rom;
  if (!open_rom(r, &rom)) return -1;
  // A file shorter than the header makes len negative. fits_target lets it pass, but
  // check_crc_mtdimg refuses it, and a file with a header alone fails the size check, so the
  // unsigned length further down is computed from a positive value.
  const off_t len = rom.size - static_cast<off_t>(ZEL_FW_MTD_HEADER_BYTES);
  FW_LOG("len: %lld\n", static_cast<long long>(len));
  if (!fits_target(r, rom.size)) return -1;
  if (check_crc_mtdimg(r->rom_file, type_of(r)) != 0) return -1;
  Device nand;
  if (!nand.open(fl::kNandDevice)) {
    FW_LOG("[%s] cannot open nand driver.\n", type_of(r));
    return -1;
  }
  announce(r, rom);
  const uint32_t length = static_cast<uint32_t>(len);
  const uint32_t pages = (length + fl::kMtdPageBytes - 1) / fl::kMtdPageBytes;
  if (length % fl::kMtdPageBytes != 0) FW_LOG("WARNING: Check MTD Image size !!!\n");
  std::vector<uint8_t> page(fl::kMtdPageBytes);
  // One record serves the prepare request and all page writes. The buffer pointer and image length
  // stay the same, and the loop changes just the page contents and page_index.
  fl::MtdRecord rec{};
  rec.buffer = page.data();
  rec.image_length = length;
  // From here on the old contents of the area are lost, so every check that can refuse the image
  // must stay above this request.
  if (board_ioctl(nand.fd, fl::kNandPrepareMtd, &rec) < 0) {
    FW_LOG("Error: MTD Area Init Frail !! \n      Update Fail !! \n");
    return -1;
  }
  // The CRC check used a descriptor of its own and this one still stands at byte 0. Without the
  // seek the header would be written as the start of page 0.
  if (board_lseek(rom.fd, ZEL_FW_MTD_HEADER_BYTES, SEEK_SET) < 0) {
    FW_LOG("[%s] cannot read rom file.\n", type_of(r));
    return -1;
  }
  for (uint32_t i = 0; i < pages; ++i) {
    std::fill(page.begin(), page.end(), 0);
    if (read_full(rom.fd, page.data(), page.size()) <= 0) {
      FW_LOG("[%s] cannot read rom file.\n", type_of(r));
      return -1;
    }
    // Pages are numbered from 0 in steps of one, unlike the sector addresses that write_pages
    // uses.
    rec.page_index = i;
    if (board_ioctl(nand.fd, fl::kNandWriteMtd, &rec) < 0) {
      FW_LOG("FAIL (page addr 0x%08x)\n", i);
      return -1;
    }
  }
  FW_LOG("SUCCESS\n");
  return 0;
}

int update_sdmmc_firmware(const FirmwareUpdateRequest* r) {
  RomFile rom;
  if (!open_rom(r, &rom)) return -1;
  if (!fits_target(r, rom.size)) return -1;
  if (r->image_type != ZEL_FW_IMAGE_RAMDISK && !rom_crc_ok(r)) return -1;
  Device mmc;
  // The target is null when intr_parse_args did not accept the device name, so it is tested before
  // the open.
  if (!r->target || !mmc.open(r->target)) {
    FW_LOG("[%s] cannot open %s.\n", type_of(r), r->target ? r->target : "");
    return -1;
  }
  announce(r, rom);
  const bool boot_loader = r->image_type == ZEL_FW_IMAGE_BOOTLOADER;
  // Boot loader and kernel area use the same request; the area value in the record tells them
  // apart. The last argument makes a boot loader start at sector 0 instead of behind the leading
  // page.
  return write_pages(r, rom, mmc.fd, fl::kMmcWriteBootPage, boot_loader ? fl::kMmcAreaBoot : fl::kMmcAreaKernel,
                     boot_loader);
}

int update_snor_boot_area(const FirmwareUpdateRequest* r) {
  RomFile rom;
  if (!open_rom(r, &rom)) return -1;
  if (!fits_target(r, rom.size)) return -1;
  if (zel_fw_check_rom_crc(r->rom_file) != 0) {
    printf("[%s] %s file CRC error\n", type_of(r), r->rom_file);
    return -1;
  }
  const size_t pages = (static_cast<size_t>(rom.size) + fl::kSnorPageBytes - 1) / fl::kSnorPageBytes;
  std::vector<uint8_t> image;
  // The buffer is rounded up to whole pages, and its full size becomes the length in the request,
  // so the zeros after the image are written as well.
  if (!read_whole(r, rom, &image, pages * fl::kSnorPageBytes, 0)) return -1;
  Device snor;
  if (!snor.open(fl::kSnorDevice)) {
    FW_LOG("[%s] cannot open snor driver.\n", type_of(r));
    return -1;
  }
  announce(r, rom);
  FW_LOG("Page Count: %d\n", static_cast<int>(pages));
  fl::SnorRecord rec{};
  rec.buffer = image.data();
  rec.length = static_cast<uint32_t>(image.size());
  rec.offset = 0;
  int result = board_ioctl(snor.fd, fl::kSnorWriteBoot, &rec);
  if (result < 0)
    FW_LOG("FAIL\n");
  else
    FW_LOG("Success\n");
  return result;
}

// Builds an image of the area from its first byte, with the lead, the kernel and zeros up to a
// page end, and writes it with one request per page. A kernel of 10000 bytes fills buffer bytes
// 4096 to 14095.
int update_snor_kernel_area(const FirmwareUpdateRequest* r) {
  RomFile rom;
  if (!open_rom(r, &rom)) return -1;
  // The kernel sits 4096 bytes into the area; the bytes before it are zero.
  constexpr size_t kLead = 4096;
  if (!fits_target(r, rom.size)) return -1;
  if (!rom_crc_ok(r)) return -1;
  // The lead is part of the page count; leaving it out could make the buffer too small for a
  // kernel placed behind it.
  const size_t pages = (static_cast<size_t>(rom.size) + kLead + fl::kSnorPageBytes - 1) / fl::kSnorPageBytes;
  std::vector<uint8_t> image;
  if (!read_whole(r, rom, &image, pages * fl::kSnorPageBytes, kLead)) return -1;
  Device snor;
  if (!snor.open(fl::kSnorDevice)) {
    FW_LOG("[%s] cannot open snor driver.\n", type_of(r));
    return -1;
  }
  announce(r, rom);
  FW_LOG("Page Count: %d\n", static_cast<int>(pages));
  int result = -1;
  for (size_t n = 1; n <= pages; ++n) {
    FW_LOG("[%d / %d]\n", static_cast<int>(n), static_cast<int>(pages));
    fl::SnorRecord rec{};
    // n counts from 1 for the progress text, so the buffer position and the flash offset both use
    // n - 1 and the first page lands at offset 0.
    rec.buffer = image.data() + (n - 1) * fl::kSnorPageBytes;
    rec.length = fl::kSnorPageBytes;
    rec.offset = static_cast<uint32_t>((n - 1) * fl::kSnorPageBytes);
    result = board_ioctl(snor.fd, fl::kSnorWriteKernel, &rec);
    if (result < 0) {
      FW_LOG("FAIL\n");
      // Stops at the first page that fails and returns the driver's result; the pages before it
      // remain written.
      return result;
    }
    if (g_tool_output)
      fputc('.', stderr);
    else
      pause_ms(g_snor_pause_ms);
  }
  return result;
}

// Chooses the writer and returns its result, where a negative value means failure. Pairs without a
// writer, such as a ramdisk or mtd image for serial NOR, are refused before the rom or a device is
// opened.
int firmware_update(const FirmwareUpdateRequest* r) {
  if (!r || !r->rom_file) return -1;
  FW_LOG("\n source rom : %s\n", r->rom_file);
  FW_LOG(" rom type : %s\n", type_of(r));
  if (r->image_type == ZEL_FW_IMAGE_RAMDISK) FW_LOG(" kernel size : %d MByte\n", r->kernel_size);
  switch (r->target_kind) {
    case ZEL_FW_TARGET_SDMMC:
      FW_LOG(" target SD/MMC devive name : %s\n\n", r->target ? r->target : "");
      return update_sdmmc_firmware(r);
    case ZEL_FW_TARGET_SNOR:
      if (r->image_type == ZEL_FW_IMAGE_BOOTLOADER) {
        int result = update_snor_boot_area(r);
        if (result < 0) FW_LOG("failed to update_snor_boot_area\n");
        return result;
      }
      if (r->image_type == ZEL_FW_IMAGE_KERNEL) {
        int result = update_snor_kernel_area(r);
        if (result < 0) FW_LOG("failed to update_snor_kernel_area\n");
        return result;
      }
      FW_LOG("[%s] cannot be written to %s\n", type_of(r), fl::kSnorDevice);
      return -1;
    case ZEL_FW_TARGET_NAND:
      if (r->image_type == ZEL_FW_IMAGE_BOOTLOADER) return update_boot_area(r);
      if (r->image_type == ZEL_FW_IMAGE_KERNEL || r->image_type == ZEL_FW_IMAGE_RAMDISK) return update_hidden_area(r);
      if (r->image_type == ZEL_FW_IMAGE_MTD) return update_mtd_area(r);
      FW_LOG("[%s] cannot be written to %s\n", type_of(r), fl::kNandDevice);
      return -1;
    default: return -1;
  }
}

namespace {

// The text holds six %s, one in the usage line and five in the examples, and each takes one
// program argument. A new example line needs one more.
void help_msg(const char* program) {
  FW_LOG(
      "\n  Usage:\n    zelbox %s -f <file> -t <type> [-k <size>] [-s <dev>]\n\n  Options:\n"
      "    -f, --rom_file <file>      firmware rom file (such as /mnt/OTG/zlboot.rom, /mnt/SD/linux.rom,\n"
      "                               /nand1/ramdisk.rom)\n"
      "    -t, --rom_type <type>      bootloader (zlboot.rom), kernel (linux.rom), ramdisk (ramdisk.rom),\n"
      "                               mtd (linux.rom plus ramdisk.rom)\n"
      "    -k, --kernel_size <size>   kernel size in MByte (only for a ramdisk update)\n"
      "    -s, --sdmmc_boot <dev>     boot SD/MMC device node /dev/mmcblk0 or /dev/mmcblk1\n"
      "                               (only in SD/MMC boot mode)\n"
      "    -n, --snor 0               serial NOR flash update\n\n"
      "  Examples:\n"
      "    zelbox %s -f /mnt/OTG/zlboot.rom -t bootloader\n"
      "    zelbox %s -f /mnt/SD/linux.rom -t kernel\n"
      "    zelbox %s -f /nand1/ramdisk.rom -t ramdisk -k 4\n"
      "    zelbox %s -f /mnt/SD/linux.rom -t kernel -s /dev/mmcblk0\n"
      "    zelbox %s -f /mnt/OTG/zlboot.rom -t bootloader -n 0\n\n",
      program, program, program, program, program, program);
}

// A whole decimal number in [min, max]: digits with an optional sign and
// nothing else, never wrapped into range.
bool decimal_in(const char* text, long long min, long long max, long long* out) {
  if (!text) return false;
  const char* p = text + (*text == '-' || *text == '+' ? 1 : 0);
  // strtoll would skip leading blanks and read an empty text as 0, so a digit is required right
  // after the optional sign. " 4", "+" and "--4" are refused here.
  if (*p < '0' || *p > '9') return false;
  char* end = nullptr;
  // strtoll reports overflow through errno but does not clear it on success, so a value left by an
  // earlier call would refuse a good number.
  errno = 0;
  const long long v = strtoll(text, &end, 10);
  // The test of end refuses trailing text such as "4k". On any refusal *out keeps its old value.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// The largest kernel size, in MB, behind which a ramdisk page still fits in
// the target's hidden area.
long long max_kernel_mb(int target_kind) {
  const uint64_t area = target_kind == ZEL_FW_TARGET_SDMMC ? fl::kMmcKernelBytes : fl::kNandHiddenBytes;
  // One of the two pages is the page in front of the kernel, the other the smallest ramdisk. For a
  // 16 MB area, and two pages that together stay under a megabyte, the division rounds down to 15.
  return static_cast<long long>((area - 2 * fl::kHiddenPageBytes) / kMegabyte);
}

}  // namespace

// Returns 0 when the update succeeded and -1 for any refusal or failure. getopt_long keeps its
// position in global variables and may reorder argv, so calls must not overlap.
int intr_parse_args(int argc, char** argv) {
  static const struct option kLong[] = {
      {"rom_file", required_argument, nullptr, 'f'},
      {"rom_type", required_argument, nullptr, 't'},
      {"kernel_size", required_argument, nullptr, 'k'},
      {"sdmmc_boot", required_argument, nullptr, 's'},
      {"snor", no_argument, nullptr, 'n'},
      {nullptr, 0, nullptr, 0},
  };
  const char* program = argc > 0 && argv[0] ? argv[0] : "firmware_update";
  char* rom_file = nullptr;
  char* type = nullptr;
  FirmwareUpdateRequest req{};
  // NAND is the target unless -s or -n is given; if both appear, the later one sets the target.
  req.target = fl::kNandDevice;
  req.image_type = ZEL_FW_IMAGE_NONE;
  req.target_kind = ZEL_FW_TARGET_NAND;
  bool sdmmc_valid = false;
  bool bad_option = false;
  const char* kernel_text = nullptr;  // the -k value as given, checked once the target is known
  bool snor_valid = true;
  // Starting again at 1 lets the function be called more than once in a process. With opterr at 0
  // getopt prints nothing itself, and bad options are reported through bad_option.
  optind = 1;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "f:t:k:s:n:", kLong, nullptr)) != -1) {
    switch (c) {
      case 'f':
        // A repeated option replaces the earlier value, so the old copy is released first; free
        // accepts the null of the first round.
        free(rom_file);
        rom_file = zel_fw_strdup(optarg);
        break;
      case 't':
        free(type);
        type = zel_fw_strdup(optarg);
        // An unknown word becomes ZEL_FW_IMAGE_NONE, which is refused after the loop. With several
        // -t options the last one counts.
        req.image_type = !strcmp(optarg, "bootloader") ? ZEL_FW_IMAGE_BOOTLOADER
                         : !strcmp(optarg, "kernel")   ? ZEL_FW_IMAGE_KERNEL
                         : !strcmp(optarg, "ramdisk")  ? ZEL_FW_IMAGE_RAMDISK
                         : !strcmp(optarg, "mtd")      ? ZEL_FW_IMAGE_MTD
                                                       : ZEL_FW_IMAGE_NONE;
        break;
      case 'k': kernel_text = optarg; break;
      case 's':
        req.target_kind = ZEL_FW_TARGET_SDMMC;
        sdmmc_valid = !strcmp(optarg, "/dev/mmcblk0") || !strcmp(optarg, "/dev/mmcblk1");
        // "/dev/mmcblk" is 11 characters long, so index 11 is the device digit. Only the two
        // accepted names reach this access.
        req.target = sdmmc_valid ? (optarg[11] == '0' ? "/dev/mmcblk0" : "/dev/mmcblk1") : nullptr;
        break;
      case 'n': {
        // The board has one serial NOR flash: "-n 0" names it (the long form
        // takes no value).
        long long which = 0;
        // The range from 0 to 0 admits the value 0 alone, so "-n 1" is refused. optarg is null for
        // the long form, which counts as valid.
        snor_valid = !optarg || decimal_in(optarg, 0, 0, &which);
        req.target_kind = ZEL_FW_TARGET_SNOR;
        req.target = fl::kSnorDevice;
        break;
      }
      default: bad_option = true; break;
    }
  }
  req.rom_file = rom_file;
  req.type = type;
  // A kernel size the ramdisk's area cannot take is refused, as a value that
  // is not a whole number is: it would place the ramdisk over the kernel or
  // past the area's end.
  bool kernel_valid = true;
  if (kernel_text) {
    long long mb = 0;
    // The upper limit depends on the target, so the check waits until all options are read and -k
    // may stand before -s. The outcome matters for a ramdisk; with other types a bad -k is ignored
    // and kernel_size stays 0.
    kernel_valid = decimal_in(kernel_text, 1, max_kernel_mb(req.target_kind), &mb);
    if (kernel_valid) req.kernel_size = static_cast<int>(mb);
  }
  // A script sees every refusal and failure printed here in the exit status.
  int result = -1;
  // The first matching refusal is the one reported, and the update starts only when none of them
  // applies.
  if (bad_option) {
    FW_LOG("invalid argument\n");
    help_msg(program);
  } else if (!rom_file) {
    help_msg(program);
  } else if (rom_file[0] != '/') {
    // A rom file is a file of the board: only its device path is taken.
    FW_LOG("invalid rom file (%s): not a device path\n", rom_file);
    help_msg(program);
  } else if (req.image_type == ZEL_FW_IMAGE_NONE) {
    FW_LOG("invalid type(-t) argument\n");
    help_msg(program);
  } else if (req.image_type == ZEL_FW_IMAGE_RAMDISK && !kernel_valid) {
    FW_LOG("invalid kernel size (%s)\n", kernel_text);
    help_msg(program);
  } else if (req.image_type == ZEL_FW_IMAGE_RAMDISK && req.kernel_size <= 0) {
    // This catches a ramdisk request without any -k, for which kernel_valid is still true and
    // kernel_size is 0.
    FW_LOG("invalid kernel size (%d)\n", req.kernel_size);
    help_msg(program);
  } else if (!snor_valid) {
    FW_LOG("invalid serial NOR flash(-n) argument\n");
    help_msg(program);
  } else if (req.target_kind == ZEL_FW_TARGET_SDMMC && !sdmmc_valid) {
    FW_LOG("invalid target SD/MMC device name\n");
    help_msg(program);
  } else {
    // Drivers may return positive values on success, so every result that is not negative becomes
    // 0.
    result = firmware_update(&req) < 0 ? -1 : 0;
  }
  // The request borrows both strings, so they are released after firmware_update has returned.
  free(rom_file);
  free(type);
  return result;
}
