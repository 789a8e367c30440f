// A fresh board root per test: every device path of the test lives in its
// own temporary folder, and the emulated devices start from their power-on
// state. The folder is removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace zeltest {

class ScopedBoardRoot {
 public:
  ScopedBoardRoot();
  ~ScopedBoardRoot();
  ScopedBoardRoot(const ScopedBoardRoot&) = delete;
  ScopedBoardRoot& operator=(const ScopedBoardRoot&) = delete;

  const std::string& dir() const { return dir_; }
  // The real path of a device path under this root.
  std::string path(const std::string& device_path) const;
  // Writes a file at a device path (folders are created).
  void write_file(const std::string& device_path, const std::string& content) const;
  std::string read_file(const std::string& device_path) const;

 private:
  std::string dir_;
  std::string previous_;
};

class BoardRootTest : public ::testing::Test {
 protected:
  ScopedBoardRoot root;
};

}  // namespace zeltest
