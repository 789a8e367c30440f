/*
 * Computes a table-driven CRC-32 over memory and files, and converts files to and from a form with
 * the CRC stored in front. The checksums all go through run, which folds bytes one by one into a
 * running value, so data may be fed in blocks of any size as long as the last result is passed on.
 * The two file functions copy block by block while summing, and remove the destination when a step
 * after the opening fails.
 */
#include "platform/zel_crc.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "board/board.h"

namespace {

constexpr uint32_t kPoly = 0xD8018001u;
constexpr size_t kBlock = 1048576;

// Entry i is the result of eight single-bit steps on i. For 128 the lone bit reaches bit 0 after
// seven shifts and the eighth leaves kPoly itself, which the assertion below checks.
constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = make_table();
static_assert(kTable[1] == 0x90910101u && kTable[128] == 0xD8018001u);

// The low byte is shifted out and picks the entry: from crc 1, a zero byte gives kTable[1],
// 0x90910101.
inline uint32_t step(uint32_t crc, uint8_t b) { return kTable[(crc ^ b) & 0xFF] ^ (crc >> 8); }

uint32_t run(const uint8_t* p, size_t n, uint32_t crc) {
  for (size_t i = 0; i < n; ++i) crc = step(crc, p[i]);
  return crc;
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = board_write(fd, p, n);
    // A short write advances and loops; 0 counts as failure, since retrying it could loop without
    // progress.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void remove_path(const char* path) { unlink(board_path(path).c_str()); }

// CRC (initial 1) of a whole file; false when it cannot be read through.
bool file_crc(const char* path, uint32_t* crc) {
  int fd = board_open(path, O_RDONLY);
  if (fd < 0) return false;
  std::vector<uint8_t> buf(kBlock);
  uint32_t c = 1;
  ssize_t n;
  while ((n = board_read(fd, buf.data(), buf.size())) > 0) c = run(buf.data(), static_cast<size_t>(n), c);
  board_close(fd);
  *crc = c;
  // Zero means end of file, a negative n a read error; after an error crc holds a partial sum.
  return n == 0;
}

// The source for reading and the destination created or truncated (0666
// less the umask); both closed again when either fails.
bool open_pair(const char* source, const char* destination, int* in, int* out) {
  *in = board_open(source, O_RDONLY);
  // The source is opened first, so a missing source leaves an existing destination untruncated.
  if (*in < 0) {
    printf("file not found - %s\n", source);
    return false;
  }
  *out = board_open(destination, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (*out < 0) {
    printf("file not found - %s\n ", destination);
    board_close(*in);
    return false;
  }
  return true;
}

}  // namespace

uint32_t zel_crc32(const void* buffer, size_t length) { return run(static_cast<const uint8_t*>(buffer), length, 1); }

uint32_t zel_crc32_update(const void* buffer, size_t length, uint32_t crc) {
  return run(static_cast<const uint8_t*>(buffer), length, crc);
}

uint32_t zel_crc32_update_tab2(const void* buffer, size_t length, uint32_t crc) {
  return zel_crc32_update(buffer, length, crc);
}

uint32_t zel_crc32_image(const void* image, size_t size, uint32_t crc, int kind) {
  const uint8_t* p = static_cast<const uint8_t*>(image);
  static const uint8_t zero[4] = {0, 0, 0, 0};
  // The division drops trailing bytes: 30 bytes count as 7 words. Words 4 and 5 are bytes 16-23;
  // word 6 is fed as zeros for kind 1, so the result does not depend on the value stored there.
  for (size_t w = 0; w < size / 4; ++w) {
    if (kind <= 1 && (w == 4 || w == 5)) continue;
    crc = run(kind == 1 && w == 6 ? zero : p + 4 * w, 4, crc);
  }
  return crc;
}

int zel_crc_check_file(const char* source, const char* destination) {
  int in, out;
  if (!open_pair(source, destination, &in, &out)) return -1;
  uint8_t head[4];
  if (board_read(in, head, sizeof head) != static_cast<ssize_t>(sizeof head)) {
    printf("read crc fail\n");
    board_close(in);
    board_close(out);
    remove_path(destination);
    return -1;
  }
  uint32_t stored = le32(head);
  printf("read_crc = %x\n", stored);

  std::vector<uint8_t> buf(kBlock);
  uint32_t crc = 1;
  bool complete = true;
  ssize_t n;
  while ((n = board_read(in, buf.data(), buf.size())) > 0) {
    crc = run(buf.data(), static_cast<size_t>(n), crc);
    if (!write_all(out, buf.data(), static_cast<size_t>(n))) {
      complete = false;
      break;
    }
  }
  complete = complete && n == 0 && board_fsync(out) == 0;
  board_close(in);
  // The close stands left of && so that it runs even after a failed copy.
  complete = board_close(out) == 0 && complete;
  printf("crc = %x\n", crc);

  // The source goes only when what was written reads back with its CRC.
  uint32_t written = 0;
  if (complete && crc == stored && file_crc(destination, &written) && written == stored) {
    printf("crc check ok.\n");
    remove_path(source);
    return 1;
  }
  printf("crc check fail.\n");
  remove_path(destination);
  return -1;
}

int zel_crc_make_file(const char* source, const char* destination) {
  int in, out;
  if (!open_pair(source, destination, &in, &out)) return -1;
  const uint8_t placeholder[4] = {1, 0, 0, 0};
  // Reserves four bytes so that the data starts at offset 4; the CRC is known after the copy and
  // then overwrites them at offset 0.
  bool ok = write_all(out, placeholder, sizeof placeholder);
  std::vector<uint8_t> buf(kBlock);
  uint32_t crc = 1;
  ssize_t n = 0;
  while (ok && (n = board_read(in, buf.data(), buf.size())) > 0) {
    crc = run(buf.data(), static_cast<size_t>(n), crc);
    ok = write_all(out, buf.data(), static_cast<size_t>(n));
  }
  ok = ok && n == 0;
  printf("crc = %x\n", crc);
  const uint8_t le[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                         static_cast<uint8_t>(crc >> 24)};
  ok = ok && board_pwrite(out, le, sizeof le, 0) == static_cast<ssize_t>(sizeof le);
  board_close(in);
  ok = board_close(out) == 0 && ok;
  if (ok) return 0;
  remove_path(destination);  // a half-made file is no CRC-prefixed file
  return -1;
}
