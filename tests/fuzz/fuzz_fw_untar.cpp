// Firmware archives from the card through the firmware update's tar reader.
// Whatever the archive holds, nothing may be written outside the folder it
// is unpacked into.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "board/board.h"
#include "recorder/app/fwupdate/zel_fw_tar.h"

namespace {

namespace fs = std::filesystem;

const std::string& root() {
  static const std::string dir = [] {
    char tmpl[] = "/dev/shm/fuzz_fw_untar_XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) abort();
    board_set_root(made);
    static std::string keep = made;
    atexit([] {
      std::error_code ec;
      fs::remove_all(keep, ec);
    });
    return keep;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = root();
  if (FILE* f = fopen((dir + "/in.tar").c_str(), "wb")) {
    if (size) fwrite(data, 1, size, f);
    fclose(f);
  }
  fs::create_directories(dir + "/out");
  std::string error;
  zel_fw_untar("/in.tar", "/out", &error);
  // Only the archive and the folder may be at the root.
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name != "in.tar" && name != "out") abort();
  }
  fs::remove_all(dir + "/out");
  return 0;
}
