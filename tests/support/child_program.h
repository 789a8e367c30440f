// Runs one of the programs (recorder, player) as a child process on a
// test's board root, with System V keys of its own, and talks to it as the
// outside controller does.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace zeltest {

// Keys no other test process uses: derived from this process's id.
struct IpcKeys {
  key_t status, request, reply;
};
IpcKeys fresh_ipc_keys();

// Removes whatever queue or segment still has one of the keys.
void remove_ipc(const IpcKeys& keys);
// Whether a queue (or the segment) of that key exists.
bool queue_exists(key_t key);
bool segment_exists(key_t key);

// The command words that run a program of this build: the program alone,
// or behind its emulator's words in a cross build (no binfmt registration is
// assumed). Start it with posix_spawnp: the emulator is found on PATH.
std::vector<std::string> program_command(const std::string& program);

class ChildProgram {
 public:
  // Starts the program with the root and keys in its environment (and no
  // other ZEL_ variable of the caller's); extra holds further "NAME=value"
  // entries and args its command-line arguments. Standard output and error
  // go to files in the root, named after tag. It runs in workdir when one
  // is given, else in the caller's working folder.
  ChildProgram(const std::string& program, const std::string& tag, const std::string& root, const IpcKeys& keys,
               std::vector<std::string> extra = {}, std::vector<std::string> args = {},
               const std::string& workdir = "");
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for the exit; the wait status, or -1 on time-out.
  int wait_exit(int timeout_ms = 5000);
  // Waits until the standard output (error) contains text.
  bool wait_output(const std::string& text, int timeout_ms = 5000);
  bool wait_error(const std::string& text, int timeout_ms = 5000);
  void signal(int sig);

  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
};

// Sends a command line as the controller does: type mtype, code and length
// words, then the text field (text cut to fit, zero-padded); body is the
// size given to the queue.
bool send_command(key_t request_key, const std::string& text, long mtype = 1, size_t body = 108);
// Receives one message from the answer queue within the time-out: mtype and
// the three body words. false on time-out.
struct Reply {
  long mtype;
  int32_t code, length, value;
};
bool receive_reply(key_t reply_key, Reply* reply, int timeout_ms = 5000);

}  // namespace zeltest
