// The programs run as a long drive runs them, for measuring their memory:
// the recorder recording both cameras at 1280 x 720, 30 pictures a second,
// continuously, and the player playing recordings one after another, each
// driven through its controller queues; and the resident memory of a
// process as the kernel counts it.
//
// Needs ZEL_RECORDER_PROGRAM, ZEL_CARD_PROGRAM and ZEL_PLAYER_PROGRAM.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/rec_demux/recorder_recording.h"
#include "tests/support/child_program.h"
#include "tests/support/run_tool.h"

namespace memtest {

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM" for the peak); -1
// when the process is gone.
inline long status_kb(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}
inline long rss_kb(pid_t pid) { return status_kb(pid, "VmRSS"); }
inline long peak_rss_kb(pid_t pid) { return status_kb(pid, "VmHWM"); }

inline bool prepare_card(const std::string& root, std::string* failure) {
  std::vector<std::string> prepare{"env", "ZEL_BOARD_ROOT=" + root};
  for (const std::string& w : zeltest::program_command(ZEL_CARD_PROGRAM)) prepare.push_back(w);
  prepare.push_back("prepare");
  const zeltest::ToolResult card = zeltest::run_tool(prepare, {true, zeltest::ToolErr::capture});
  if (card.status != 0) *failure = "zel_card prepare: " + card.err;
  return card.status == 0;
}

// The recorder on a freshly prepared card, both cameras set to 1280 x 720
// at 30 pictures a second, opened and switched on.
class Recorder {
 public:
  explicit Recorder(const std::string& root) : keys_(zeltest::fresh_ipc_keys()) {
    zeltest::remove_ipc(keys_);
    if (!prepare_card(root, &failure_)) return;
    p_ = std::make_unique<zeltest::ChildProgram>(ZEL_RECORDER_PROGRAM, "recorder", root, keys_,
                                                 std::vector<std::string>{"ZEL_IPC_REMOVE_AT_EXIT=1", "TZ=UTC"});
    if (!p_->wait_output("QRX_SetModelInfo", 30000) || !p_->wait_output("SD Mount Finish", 30000)) {
      fail("the recorder did not start");
      return;
    }
    // (Answer codes: on 1, open 4, fps 13; res is not answered.)
    ok_ = commands(
        {{"res -i0 -n2", 0}, {"res -i1 -n2", 0}, {"fps -i0 -n30", 13}, {"fps -i1 -n30", 13}, {"open", 4}, {"on", 1}});
  }
  ~Recorder() {
    if (p_ && p_->started()) {
      p_->signal(SIGKILL);
      p_->wait_exit(5000);
    }
    zeltest::remove_ipc(keys_);
  }

  bool ok() const { return ok_; }
  const std::string& failure() const { return failure_; }
  pid_t pid() const { return p_ ? p_->pid() : -1; }
  bool runs() const { return pid() > 0 && rss_kb(pid()) >= 0; }

  bool start_recording() {
    if (p_ && rectest::RecordContinuously(keys_, *p_)) return true;
    fail("\"autorec\" opened no continuous recording");
    return false;
  }
  bool stop_recording() {
    if (!commands({{"stop", 0}})) return false;
    if (rectest::WaitFilesClosed(*p_)) return true;
    fail("the stop did not close the recording files");
    return false;
  }
  // An event recording, as the controller asks for one ("event", answered 10).
  bool event() { return commands({{"event", 10}}); }
  // Switches off, closes and exits; true when it ended in order.
  bool end() {
    if (!commands({{"off", 2}, {"close", 3}, {"exit", 0}})) return false;
    const int status = p_->wait_exit(30000);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail("the recorder did not end in order");
      return false;
    }
    return true;
  }

 private:
  bool commands(const std::vector<std::pair<std::string, int32_t>>& lines) {
    for (const auto& [line, code] : lines)
      if (!rectest::RecorderCommand(keys_, line, code)) {
        fail("\"" + line + "\" failed");
        return false;
      }
    return true;
  }
  void fail(const std::string& what) {
    failure_ = what;
    if (p_) failure_ += "\n---- recorder ----\n" + p_->out() + "\n---- stderr ----\n" + p_->err();
    ok_ = false;
  }

  zeltest::IpcKeys keys_;
  std::unique_ptr<zeltest::ChildProgram> p_;
  bool ok_ = false;
  std::string failure_;
};

// The head files' device paths ("/mnt/SD0/...") of a root's card, sorted.
inline std::vector<std::string> head_files(const std::string& root) {
  std::vector<std::string> heads;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root + "/mnt/SD0", ec))
    if (e.is_regular_file() && e.path().extension() == ".mp4") heads.push_back(e.path().string().substr(root.size()));
  std::sort(heads.begin(), heads.end());
  return heads;
}

}  // namespace memtest
