// Runs the recorder program as a child process on a test's board root, with
// System V keys of its own, and talks to it as the controller does.
#pragma once

#include <algorithm>
#include <chrono>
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
                  std::vector<std::string> args = {}, const std::string& workdir = "")
      : ChildProgram(ZEL_RECORDER_PROGRAM, "recorder", root, keys, std::move(extra), std::move(args), workdir) {}

  // Waits until the start-up is through (the store was started).
  bool wait_started(int timeout_ms = 10000) { return started() && wait_output("QRX_SetModelInfo[1 ch]", timeout_ms); }

  // Asks the recorder to stop with a signal, as init or a shell does.
  void ask_to_stop(int sig) {
    signal(sig);
#if defined(__SANITIZE_THREAD__)
    // Under the thread sanitizer a signal the kernel delivered is now and
    // then never handed to the program's handler (neither its line nor its
    // mark in the status block appear, the program runs on). A recorder that
    // has not said it heard the signal is asked again.
    const std::string heard = "IPC SignalHandle [" + std::to_string(sig) + "]";
    for (int again = 0; again < 5 && !wait_output(heard, 3000); ++again) signal(sig);
#endif
  }
};

// The next reply that answers a command: a camera report (code 12, a camera
// error or its recovery), which the recorder sends whenever it happens, also
// between a command and its answer, is passed over.
inline bool receive_answer(key_t reply_key, Reply* reply, int timeout_ms = 5000) {
  constexpr int32_t kCameraReport = 12;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (!receive_reply(reply_key, reply, static_cast<int>(std::max<long>(left.count(), 0)))) return false;
    if (reply->code != kCameraReport) return true;
  }
}

}  // namespace rectest
