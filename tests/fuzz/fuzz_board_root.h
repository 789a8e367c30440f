// A board root of the fuzz target's own: a fresh folder in memory, made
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

// Makes /dev/shm/zel-fuzz-<name>-XXXXXX; once per process. The targets make
// and remove files for every input: in memory, no disk's journal slows them.
inline void make(const char* name, const char* base = "/dev/shm") {
  std::string folder = std::string(base) + "/zel-fuzz-" + std::string(name) + "-XXXXXX";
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
