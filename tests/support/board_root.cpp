/*
 * Switches the global board root to a new temporary folder for the object's lifetime and then puts
 * the previous one back.
 */
#include "tests/support/board_root.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "board/board.h"

namespace zeltest {

ScopedBoardRoot::ScopedBoardRoot() : previous_(board_root()) {
  std::string templ = (std::filesystem::temp_directory_path() / "zel-root-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ holds the real folder name afterwards.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  board_set_root(dir_);
}

ScopedBoardRoot::~ScopedBoardRoot() {
  board_set_root(previous_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Plain joining: device_path needs its leading slash, or the result names a sibling of the folder.
std::string ScopedBoardRoot::path(const std::string& device_path) const { return dir_ + device_path; }

void ScopedBoardRoot::write_file(const std::string& device_path, const std::string& content) const {
  std::filesystem::path p = path(device_path);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string ScopedBoardRoot::read_file(const std::string& device_path) const {
  std::ifstream in(path(device_path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zeltest
