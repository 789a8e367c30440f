// Runs the recorder program as a child process on a test's board root, with
// System V keys of its own, and talks to it as the controller does.
#pragma once

#include <string>
#include <vector>

#include "tests/support/child_program.h"

namespace rectest {

using Keys = zeltest::IpcKeys;
using Reply = zeltest::Reply;
using zeltest::receive_reply;
using zeltest::remove_ipc;
using zeltest::send_command;
inline Keys fresh_keys() { return zeltest::fresh_ipc_keys(); }

class RecorderProcess : public zeltest::ChildProgram {
 public:
  RecorderProcess(const std::string& root, const Keys& keys, std::vector<std::string> extra = {},
                  std::vector<std::string> args = {})
      : ChildProgram(ZEL_RECORDER_PROGRAM, "recorder", root, keys, std::move(extra), std::move(args)) {}

  // Waits until the start-up is through (the store was started).
  bool wait_started(int timeout_ms = 10000) {
    return started() && wait_output("QRX_SetModelInfo[1 ch]", timeout_ms);
  }
};

}  // namespace rectest
