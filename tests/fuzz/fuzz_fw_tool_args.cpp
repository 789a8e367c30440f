// Arbitrary command lines of the bench tool's firmware_update command: the
// input is its arguments, each ending in a NUL (at most 16 of them). The
// board root holds a good rom and mtd image of each kind on the card, so
// lines that name them reach the writers, and a damaged one beside them.
#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "board/board.h"
#include "platform/zel_crc.h"
#include "recorder/app/fwupdate/zel_fw_rom.h"
#include "tests/fuzz/fuzz_board_root.h"

namespace {

namespace fs = std::filesystem;

void put_le32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

std::string rom(size_t n, unsigned seed) {
  std::string s = pattern(n, seed);
  put_le32(&s, 28, static_cast<uint32_t>(n));
  put_le32(&s, 24, 0);
  put_le32(&s, 24, zel_crc32_image(s.data(), n, 0, 1));
  return s;
}

std::string mtd(size_t payload, unsigned seed) {
  std::string s = pattern(64 + payload, seed);
  put_le32(&s, 56, static_cast<uint32_t>(payload));
  put_le32(&s, 12, 0);
  put_le32(&s, 12, zel_crc32_update(s.data(), s.size(), 0));
  return s;
}

void put(const std::string& device_path, const std::string& data) {
  FILE* f = fopen(board_path(device_path).c_str(), "wb");
  if (!f) abort();
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool made = [] {
    fuzzroot::make("fw-tool");
    zel_fw_set_tool_output(true);
    return true;
  }();
  (void)made;
  // A fresh board each time (the flash areas start erased).
  fuzzroot::renew();
  board_mkdirs("/mnt/SD0");
  put("/mnt/SD0/zlboot.rom", rom(2048, 1));
  put("/mnt/SD0/linux.rom", rom(4096, 2));
  put("/mnt/SD0/ramdisk.rom", rom(1024, 3));
  put("/mnt/SD0/mtd.rom", mtd(2048, 4));
  std::string bad = rom(2048, 5);
  bad[700] ^= 1;
  put("/mnt/SD0/bad.rom", bad);

  std::vector<std::string> args{"firmware_update"};
  size_t at = 0;
  while (at < size && args.size() < 17) {
    const void* end = memchr(data + at, '\0', size - at);
    const size_t n = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - (data + at)) : size - at;
    args.emplace_back(reinterpret_cast<const char*>(data + at), n);
    at += n + 1;
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Each line is a new program's: getopt starts afresh.
  optind = 0;
  // 0 for an update carried out, -1 for a refused line or a failed update:
  // nothing else may come back.
  const int result = intr_parse_args(static_cast<int>(args.size()), argv.data());
  if (result != 0 && result != -1) abort();
  return 0;
}
