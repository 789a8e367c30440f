/*
 * Starts a program with posix_spawnp, its output going to files, and exchanges System V messages
 * with it. Exit, output text and replies are all awaited by polling against a deadline. The keys
 * reach the child through its environment. The destructor kills and reaps the child but leaves its
 * queues and segment, which remove_ipc takes away. Sending and receiving open existing queues and
 * fail at once when there is none.
 */
#include "tests/support/child_program.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zeltest {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Tests the condition before the clock, so even a zero time-out gets one try.
bool poll_until(int timeout_ms, const auto& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

IpcKeys fresh_ipc_keys() {
  static int n = 0;
  // The low two bits stay free for base + 1 and base + 2, the next two count calls. Process 0x1234
  // gets 0x30012340, then 0x30012344; a fifth call returns the first keys again.
  key_t base = static_cast<key_t>(0x30000000 | ((getpid() & 0x3fffff) << 4) | ((n++ & 0x3) << 2));
  return {base, base + 1, base + 2};
}

void remove_ipc(const IpcKeys& keys) {
  for (key_t k : {keys.request, keys.reply}) {
    int q = msgget(k, 0);
    if (q >= 0) msgctl(q, IPC_RMID, nullptr);
  }
  int m = shmget(keys.status, 0, 0);
  if (m >= 0) shmctl(m, IPC_RMID, nullptr);
}

bool queue_exists(key_t key) { return msgget(key, 0) >= 0; }
bool segment_exists(key_t key) { return shmget(key, 0, 0) >= 0; }

std::vector<std::string> program_command(const std::string& program) {
  std::vector<std::string> words;
#ifdef ZEL_TEST_EMULATOR
  std::istringstream emulator(ZEL_TEST_EMULATOR);
  for (std::string w; emulator >> w;) words.push_back(w);
#endif
  words.push_back(program);
  return words;
}

ChildProgram::ChildProgram(const std::string& program_path, const std::string& tag, const std::string& root,
                           const IpcKeys& keys, std::vector<std::string> extra, std::vector<std::string> args,
                           const std::string& workdir) {
  static int runs = 0;
  // The counter keeps a second child with the same tag from truncating the first one's files.
  std::string name = tag + std::to_string(runs++);
  out_path_ = root + "/" + name + ".out";
  err_path_ = root + "/" + name + ".err";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "ZEL_", 4) != 0) env.emplace_back(*e);
  }
  env.push_back("ZEL_BOARD_ROOT=" + root);
  env.push_back("ZEL_IPC_STATUS_KEY=" + std::to_string(keys.status));
  env.push_back("ZEL_IPC_REQUEST_KEY=" + std::to_string(keys.request));
  env.push_back("ZEL_IPC_REPLY_KEY=" + std::to_string(keys.reply));
  for (auto& e : extra) env.push_back(e);
  std::vector<char*> envp;
  // These pointers refer into env's strings, so env must not grow from here on.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = program_command(program_path);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Actions run in order: the output files are opened before the folder changes, so a relative
  // root still means the caller's.
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProgram::~ChildProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int ChildProgram::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  int status = -1;
  bool done = poll_until(timeout_ms, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
  if (!done) return -1;
  // The child is reaped and its id may be reused, so the destructor and signal must not touch it.
  // After a time-out pid_ stays set and the wait can be repeated.
  pid_ = -1;
  return status;
}

bool ChildProgram::wait_output(const std::string& text, int timeout_ms) {
  // Rereads the whole file each round, so text printed before the call matches too.
  return poll_until(timeout_ms, [&] { return out().find(text) != std::string::npos; });
}

bool ChildProgram::wait_error(const std::string& text, int timeout_ms) {
  return poll_until(timeout_ms, [&] { return err().find(text) != std::string::npos; });
}

void ChildProgram::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

std::string ChildProgram::out() const { return slurp(out_path_); }
std::string ChildProgram::err() const { return slurp(err_path_); }

bool send_command(key_t request_key, const std::string& text, long mtype, size_t body) {
  int q = msgget(request_key, 0);
  if (q < 0) return false;
  std::vector<char> message(sizeof(long) + body, 0);
  memcpy(message.data(), &mtype, sizeof mtype);
  // The length word keeps the full text size even when the text is cut: 120 characters with a body
  // of 108 send 120 here but only 100 bytes of text.
  int32_t words[2] = {0, static_cast<int32_t>(text.size())};
  memcpy(message.data() + sizeof(long), words, std::min(body, sizeof words));
  if (body > 8) memcpy(message.data() + sizeof(long) + 8, text.data(), std::min(text.size(), body - 8));
  // The size excludes the type field; a full queue gives false instead of blocking.
  return msgsnd(q, message.data(), body, IPC_NOWAIT) == 0;
}

bool receive_reply(key_t reply_key, Reply* reply, int timeout_ms) {
  int q = msgget(reply_key, 0);
  if (q < 0) return false;
  struct {
    long mtype;
    int32_t words[3];
  } m{};
  // Type 0 takes the oldest message of any type.
  bool got = poll_until(timeout_ms, [&] { return msgrcv(q, &m, 12, 0, IPC_NOWAIT) == 12; });
  if (!got) return false;
  *reply = {m.mtype, m.words[0], m.words[1], m.words[2]};
  return true;
}

}  // namespace zeltest
