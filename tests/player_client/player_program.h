// The player program on a test's board root, driven only through the
// controller's queues, and readers of what the board then showed and played:
// the PCM device's WAV file and the display's frame times.
#pragma once

#include <signal.h>
#include <string.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/zel_status_block.h"
#include "tests/support/board_root.h"
#include "tests/support/child_program.h"

namespace playertest {

using zeltest::ChildProgram;
using zeltest::Reply;

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The samples of a 16-bit PCM WAVE file the device wrote (its "data" chunk).
inline std::vector<int16_t> wav_samples(const std::string& path) {
  const std::string f = slurp(path);
  std::vector<int16_t> out;
  size_t at = 12;
  while (at + 8 <= f.size()) {
    uint32_t len;
    memcpy(&len, f.data() + at + 4, 4);
    if (f.compare(at, 4, "data") == 0) {
      const size_t n = std::min<size_t>(len, f.size() - at - 8) / 2;
      out.resize(n);
      if (n) memcpy(out.data(), f.data() + at + 8, n * 2);
      return out;
    }
    at += 8 + len + (len & 1);
  }
  return out;
}

// The wall-clock times (us) of the frames the display showed: the lines
// "index time" of the times file beside its dump.
inline std::vector<long long> shown_times(const std::string& times_path) {
  std::ifstream f(times_path);
  std::vector<long long> out;
  long long index, us;
  while (f >> index >> us) out.push_back(us);
  return out;
}

// How often text appears in s.
inline int count_of(const std::string& s, const std::string& text) {
  int n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

// Runs the player on the fixture's board root and talks to it as the
// controller does.
class Player {
 public:
  Player(const std::string& root, std::vector<std::string> extra = {}) {
    keys_ = zeltest::fresh_ipc_keys();
    zeltest::remove_ipc(keys_);
    extra.push_back("ZEL_IPC_REMOVE_AT_EXIT=1");
    p_ = std::make_unique<ChildProgram>(ZEL_PLAYER_PROGRAM, "player", root, keys_, extra);
    for (int i = 0; i < 1000 && !zeltest::queue_exists(keys_.reply); ++i) usleep(10000);
    Reply r{};
    ready_ = zeltest::receive_reply(keys_.reply, &r, 10000) && r.code == 1;
  }
  ~Player() {
    if (p_->started()) {
      zeltest::send_command(keys_.request, "exit");
      if (p_->wait_exit(10000) == -1) p_->signal(SIGKILL);
    }
    zeltest::remove_ipc(keys_);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return p_->pid(); }
  // What the controller does to choose the camera of a two-channel
  // recording: the player channel word of the shared status block.
  bool set_player_channel(int32_t channel) {
    const int id = shmget(keys_.status, 0, 0);
    if (id < 0) return false;
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) return false;
    __atomic_store_n(&static_cast<ZelCameraStatusBlock*>(at)->player_channel, channel, __ATOMIC_RELAXED);
    return shmdt(at) == 0;
  }
  bool send(const std::string& line) { return zeltest::send_command(keys_.request, line); }
  // Waits for "player eos" (type 2, value 1).
  bool wait_eos(int timeout_ms) {
    Reply r{};
    while (zeltest::receive_reply(keys_.reply, &r, timeout_ms))
      if (r.mtype == 2 && r.value == 1) return true;
    return false;
  }
  bool wait_output(const std::string& text, int timeout_ms = 10000) { return p_->wait_output(text, timeout_ms); }
  bool wait_error(const std::string& text, int timeout_ms = 10000) { return p_->wait_error(text, timeout_ms); }
  // Waits until standard output holds text at least n times.
  bool wait_output_count(const std::string& text, int n, int timeout_ms = 15000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      if (count_of(p_->out(), text) >= n) return true;
      usleep(20000);
    }
    return false;
  }
  // Waits until standard error holds text at least n times.
  bool wait_error_count(const std::string& text, int n, int timeout_ms = 15000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      if (count_of(p_->err(), text) >= n) return true;
      usleep(20000);
    }
    return false;
  }
  int exit_cleanly() {
    send("exit");
    int status = p_->wait_exit(10000);
    return status;
  }
  std::string log() const { return p_->out() + "\n---- stderr ----\n" + p_->err(); }

 private:
  zeltest::IpcKeys keys_{};
  std::unique_ptr<ChildProgram> p_;
  bool ready_ = false;
};

}  // namespace playertest
