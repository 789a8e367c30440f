// /dev/ttyprintk of the emulated board: markers go to a log under the root.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "board/emu/device.h"

namespace board::emu {

class TtyPrintk : public Device {
 public:
  explicit TtyPrintk(const std::string&) {}
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;

  // Test hook: every write so far, one entry per write.
  std::vector<std::string> writes();
  void add(const std::string& text);

 private:
  std::mutex mutex_;
  std::vector<std::string> writes_;
};

}  // namespace board::emu
