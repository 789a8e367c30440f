// Whole firmware packages from the card through the recorder's update: the
// input is the package's file name, a newline, then the package itself. The
// update checks the name and version, unpacks the package, checks each
// image's CRC and only then writes. Invariant: an update that is refused
// leaves the board as it was (flash areas, the application folder, the card
// with its package, no unpacked leftovers).
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "board/board.h"
#include "recorder/app/fwupdate/zel_fw_package.h"
#include "tests/fuzz/fuzz_board_root.h"

namespace {

namespace fs = std::filesystem;

// Every file and folder under the root with its content.
std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(fuzzroot::path(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), fuzzroot::path()).string();
    if (it->is_symlink() || !it->is_regular_file()) {
      out[rel] = it->is_directory() ? "<dir>" : "<other>";
      continue;
    }
    std::ifstream f(it->path(), std::ios::binary);
    out[rel] = std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  return out;
}

void write_file(const std::string& device_path, const uint8_t* data, size_t size) {
  FILE* f = fopen(board_path(device_path).c_str(), "wb");
  if (!f) abort();
  if (size) fwrite(data, 1, size, f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool made = [] {
    fuzzroot::make("fw-package");
    return true;
  }();
  (void)made;
  // A fresh board each time: the running application and an empty card.
  fuzzroot::renew();
  board_mkdirs("/mnt/SD0");
  board_mkdirs("/nand1/bin");
  board_mkdirs("/dev/shm");
  const uint8_t app[] = "old recorder";
  write_file("/nand1/bin/recorder", app, sizeof app);

  const uint8_t* nl = static_cast<const uint8_t*>(memchr(data, '\n', size < 128 ? size : 128));
  std::string name = nl ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(nl - data))
                        : std::string("zel_fw_1.1.tar");
  const size_t skip = nl ? static_cast<size_t>(nl - data) + 1 : 0;
  // A name on the card: one path component, no NUL.
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  if (name.empty() || name == "." || name == "..") name = "zel_fw_1.1.tar";
  write_file("/mnt/SD0/" + name, data + skip, size - skip);

  const std::map<std::string, std::string> before = snapshot();
  const int done = zel_fw_update();
  if (done != 0 && done != 1) abort();
  if (done == 0 && snapshot() != before) {
    fprintf(stderr, "a refused update changed the board\n");
    abort();
  }
  return 0;
}
