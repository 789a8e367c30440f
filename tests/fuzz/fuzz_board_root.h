// A board root of the fuzz target's own: a fresh folder under /tmp, made
// the board's root and removed when the process ends. Clean-ups a target
// registers with atexit afterwards run before the folder goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "board/board.h"

namespace fuzzroot {

inline std::string& path() {
  static std::string root;
  return root;
}

inline void remove() {
  std::error_code ignored;
  std::filesystem::remove_all(path(), ignored);
}

// Makes /tmp/zel-fuzz-<name>-XXXXXX; once per process.
inline void make(const char* name) {
  std::string folder = "/tmp/zel-fuzz-" + std::string(name) + "-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) abort();
  path() = folder;
  atexit(remove);
  board_set_root(path());
}

// An empty root again: a fresh board for the next input.
inline void renew() {
  remove();
  std::filesystem::create_directories(path());
  board_set_root(path());
}

}  // namespace fuzzroot
