#include "tests/support/run_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zeltest {

namespace {

// A pipe whose ends are closed with it; the read end stays in the test.
struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

// Reads both captured streams together until each ends, so a program that
// fills one pipe while the test waits on the other cannot stall.
void drain(Pipe* out, std::string* out_text, Pipe* err, std::string* err_text) {
  struct Source {
    Pipe* pipe;
    std::string* text;
  } sources[2] = {{out, out_text}, {err, err_text}};
  char buf[65536];
  for (;;) {
    pollfd fds[2];
    Source* of[2];
    nfds_t n = 0;
    for (Source& s : sources)
      if (s.pipe && s.pipe->fd[0] >= 0) {
        fds[n] = {s.pipe->fd[0], POLLIN, 0};
        of[n++] = &s;
      }
    if (n == 0) return;
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0)
        of[i]->text->append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR)
        of[i]->pipe->close_end(0);
    }
  }
}

}  // namespace

ToolResult run_tool(const std::vector<std::string>& args, const ToolOptions& options) {
  ToolResult result;
  if (args.empty()) return result;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Pipe out, err;
  const bool capture_err = options.err == ToolErr::capture;
  if ((options.capture_out && !out.open()) || (capture_err && !err.open())) return result;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_out)
    posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (capture_err)
    posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  else if (options.err == ToolErr::discard)
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Only the child may hold the write ends, or the reads below never end.
  out.close_end(1);
  err.close_end(1);
  if (rc != 0) return result;

  drain(options.capture_out ? &out : nullptr, &result.out, capture_err ? &err : nullptr, &result.err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace zeltest
