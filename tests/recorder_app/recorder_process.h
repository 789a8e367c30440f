// Runs the recorder program as a child process on a test's board root, with
// System V keys of its own, and talks to it as the controller does.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace rectest {

// Keys no other test process uses: derived from this process's id.
struct Keys {
  key_t status, request, reply;
};
Keys fresh_keys();

// Removes whatever queue or segment still has one of the keys.
void remove_ipc(const Keys& keys);

class RecorderProcess {
 public:
  // Starts the recorder with the root and keys in its environment; extra
  // holds further "NAME=value" entries and args its command-line arguments.
  RecorderProcess(const std::string& root, const Keys& keys, std::vector<std::string> extra = {},
                  std::vector<std::string> args = {});
  ~RecorderProcess();
  RecorderProcess(const RecorderProcess&) = delete;
  RecorderProcess& operator=(const RecorderProcess&) = delete;

  // Waits until the start-up is through (the store was started).
  bool wait_started(int timeout_ms = 10000);
  // Waits for the exit; the wait status, or -1 on time-out.
  int wait_exit(int timeout_ms = 5000);
  // Waits until the standard output contains text.
  bool wait_output(const std::string& text, int timeout_ms = 5000);
  void signal(int sig);

  std::string out() const;
  std::string err() const;

 private:
  std::string root_;
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
};

// The controller's side of the queues.
// Sends a command line as the controller does: type 1, code and length
// words, then the text field of 100 bytes (text cut to fit, zero-padded).
bool send_command(key_t request_key, const std::string& text, long mtype = 1, size_t body = 108);
// Receives one result from the reply queue within the time-out; mtype and
// the three body words. false on time-out.
struct Reply {
  long mtype;
  int32_t code, length, value;
};
bool receive_reply(key_t reply_key, Reply* reply, int timeout_ms = 5000);
// The next reply that answers a command: a camera report (code 12, a camera
// error or its recovery), which the recorder sends whenever it happens, also
// between a command and its answer, is passed over.
bool receive_answer(key_t reply_key, Reply* reply, int timeout_ms = 5000);

}  // namespace rectest
