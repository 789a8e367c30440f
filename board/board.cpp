#include "board/board.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdarg.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#ifdef __linux__
#include <linux/openat2.h>
#endif
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "board/board_internal.h"
#include "board/emu/device.h"

extern char** environ;

namespace {

std::mutex g_root_mutex;
std::string g_root;
bool g_root_set = false;

#if ZEL_BOARD_HOST
constexpr const char* kDefaultRoot = "./zel-root";
#else
constexpr const char* kDefaultRoot = "";
#endif

// Descriptors of emulated files; everything else belongs to the kernel.
std::mutex g_fd_mutex;
std::map<int, std::shared_ptr<board::emu::File>> g_files;

std::shared_ptr<board::emu::File> emulated(int fd) {
  std::lock_guard<std::mutex> lock(g_fd_mutex);
  auto it = g_files.find(fd);
  return it == g_files.end() ? nullptr : it->second;
}

}  // namespace

// ---- Paths ----------------------------------------------------------------

std::string board_root() {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  if (!g_root_set) {
    const char* env = getenv("ZEL_BOARD_ROOT");
    g_root = env ? env : kDefaultRoot;
    g_root_set = true;
  }
  return g_root;
}

void board_set_root(const std::string& root) {
  {
    std::lock_guard<std::mutex> lock(g_root_mutex);
    g_root = root;
    g_root_set = true;
  }
  board::internal::root_changed();
}

// The device path with ".", ".." and repeated slashes resolved by its text
// alone (no folder of the host is consulted, so a link cannot change the
// answer); false when ".." would climb above "/".
static bool resolve_lexically(const std::string& path, std::string* out) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  out->clear();
  for (const std::string& part : parts) *out += "/" + part;
  if (out->empty() || path.back() == '/') *out += "/";
  return true;
}

// Follows the components of a resolved device path beneath root the way the
// kernel would, but a link whose target is absolute or climbs above the root
// ends the walk: false with errno EXDEV (the error openat2's RESOLVE_BENEATH
// gives). A component that does not exist ends the lookups; the names after
// it are taken by their text. follow_last tells whether a link at the last
// component is followed (an open) or taken as it is (a create, an unlink).
// *out gets the path with every link it followed replaced by its target.
static bool walk_beneath(const std::string& root, const std::string& resolved, bool follow_last, std::string* out) {
  constexpr int kMaxLinks = 40;  // the kernel's limit on links in one lookup
  std::vector<std::string> pending;
  for (size_t i = 0; i < resolved.size();) {
    size_t end = resolved.find('/', i);
    if (end == std::string::npos) end = resolved.size();
    if (end > i) pending.push_back(resolved.substr(i, end - i));
    i = end + 1;
  }
  std::reverse(pending.begin(), pending.end());  // the next component at the back
  std::vector<std::string> done;
  int links = 0;
  bool looking = true;
  std::string here = root;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (done.empty()) {
        errno = EXDEV;
        return false;
      }
      done.pop_back();
      here = root;
      for (const std::string& d : done) here += "/" + d;
      continue;
    }
    const std::string next = here + "/" + part;
    struct stat st;
    if (looking && (!pending.empty() || follow_last) && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return false;
      }
      std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size() - 1);
      if (n <= 0) {
        errno = n == 0 ? ENOENT : errno;
        return false;
      }
      const std::string to(target.data(), static_cast<size_t>(n));
      if (to[0] == '/') {
        errno = EXDEV;
        return false;
      }
      std::vector<std::string> more;
      for (size_t i = 0; i < to.size();) {
        size_t end = to.find('/', i);
        if (end == std::string::npos) end = to.size();
        if (end > i) more.push_back(to.substr(i, end - i));
        i = end + 1;
      }
      pending.insert(pending.end(), more.rbegin(), more.rend());
      continue;
    }
    if (looking && ::lstat(next.c_str(), &st) != 0) looking = false;
    done.push_back(part);
    here = next;
  }
  out->clear();
  for (const std::string& d : done) *out += "/" + d;
  if (out->empty()) *out = "/";
  return true;
}

namespace {

// A refusal says why, once per path and call, on the program's error output.
void say_refused(const char* path, int error) {
  if (error == EXDEV) {
    fprintf(stderr, "[board] %s: refused, a symbolic link leads out of the board's root\n", path);
  } else if (error == ELOOP) {
    fprintf(stderr, "[board] %s: refused, a symbolic link stands in its place\n", path);
  }
}

}  // namespace

std::string board_working_folder() {
  std::string root = board_root();
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() >= (1u << 20)) return "/";
    buf.resize(buf.size() * 2);
  }
  const std::string here(buf.data());
  if (root.empty()) return here;
  // The host's folder is the board's only where it lies beneath the root;
  // anywhere else the program stands, for the board, at the top of its tree.
  char* real = ::realpath(root.c_str(), nullptr);
  if (real == nullptr) return "/";
  std::string top(real);
  free(real);
  if (top == "/") return here;
  if (here == top) return "/";
  if (here.size() > top.size() && here.compare(0, top.size(), top) == 0 && here[top.size()] == '/')
    return here.substr(top.size());
  return "/";
}

namespace {

// A relative path names a file of the board, found from the program's
// working folder as the board sees it; never a file of the host.
std::string device_absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::string folder = board_working_folder();
  if (folder.back() != '/') folder += '/';
  return folder + path;
}

}  // namespace

std::string board_path(const std::string& path) {
  std::string root = board_root();
  if (root.empty() || path.empty()) return path;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string device_path = device_absolute(path);
  std::string resolved;
  // A path that leaves the root maps to no file: every call on it fails.
  if (!resolve_lexically(device_path, &resolved)) return "";
  // So does a path whose links lead out of the root.
  std::string walked;
  if (!walk_beneath(root, resolved, true, &walked)) {
    say_refused(device_path.c_str(), errno);
    return "";
  }
  return root + resolved;
}

int board_mkdirs(const std::string& device_dir) {
  std::error_code ec;
  std::filesystem::create_directories(board_path(device_dir), ec);
  return ec ? -1 : 0;
}

// ---- Descriptors ------------------------------------------------------------

namespace {

// Set when the kernel has no openat2 (before 5.6) or a filter refuses it.
std::atomic<bool> g_no_openat2{false};

}  // namespace

void board::internal::use_openat2(bool use) { g_no_openat2.store(!use); }

namespace {

// Opens a path under root without leaving it: every link is resolved beneath
// the root (openat2 with RESOLVE_BENEATH where the kernel has it; a walk that
// resolves the links itself and opens component by component with O_NOFOLLOW
// where it does not).
int open_in_root(const std::string& root, const std::string& resolved, int flags, mode_t mode) {
  int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const std::string rel = resolved == "/" ? "." : resolved.substr(1);
#ifdef SYS_openat2
  if (!g_no_openat2.load()) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
      int saved = errno;
      ::close(dir);
      errno = saved;
      return fd;
    }
    g_no_openat2.store(true);
  }
#endif
  std::string walked;
  if (!walk_beneath(root, resolved, !(flags & (O_NOFOLLOW | O_CREAT)), &walked)) {
    int saved = errno;
    ::close(dir);
    errno = saved;
    return -1;
  }
  std::vector<std::string> parts;
  for (size_t i = 1; i < walked.size();) {
    size_t end = walked.find('/', i);
    if (end == std::string::npos) end = walked.size();
    if (end > i) parts.push_back(walked.substr(i, end - i));
    i = end + 1;
  }
  if (parts.empty()) parts.push_back(".");
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int sub = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    ::close(dir);
    errno = saved;
    if (sub < 0) return -1;
    dir = sub;
  }
  int fd = ::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW, mode);
  int saved = errno;
  ::close(dir);
  errno = saved;
  return fd;
}

// A file the program creates never follows a link at its own name.
int open_beneath(const char* path, int flags, mode_t mode) {
  if (flags & O_CREAT) flags |= O_NOFOLLOW;
  std::string root = board_root();
  int fd;
  if (root.empty()) {
    fd = ::open(path, flags, mode);
  } else {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The card's files live in the host's folders, where a synchronous write
    // waits for the host's disk: seconds when other work keeps it busy, a
    // time no card takes. Every reader goes through the host's page cache,
    // so none misses a byte.
    flags &= ~(O_DSYNC | O_SYNC);
    std::string resolved;
    if (!resolve_lexically(path, &resolved)) {
      errno = ENOENT;
      return -1;
    }
    fd = open_in_root(root, resolved, flags, mode);
    if (fd < 0) {
      int saved = errno;
      struct stat st;
      // ELOOP also names a loop of links; only a link in the way is reported.
      if (saved == EXDEV || (saved == ELOOP && ::lstat((root + resolved).c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
        say_refused(path, saved);
      }
      errno = saved;
    }
  }
  return fd;
}

}  // namespace

int board_open(const char* path, int flags, mode_t mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (path[0] == '\0') {
    errno = ENOENT;  // as the kernel answers an empty path
    return -1;
  }
  // On a host "." and ".." in a device path are resolved by its text, as for
  // files, so that a device answers to every spelling of its path; a
  // relative path is first taken from the board's working folder.
  std::string normal;
  if (!board_root().empty()) {
    if (!resolve_lexically(device_absolute(path), &normal)) {
      errno = ENOENT;
      return -1;
    }
    path = normal.c_str();
  }
  bool matched = false;
  std::unique_ptr<board::emu::File> file = board::internal::open_emulated(path, flags, mode, &matched);
  if (!matched) return open_beneath(path, flags, mode);
  if (!file) return -1;
  int fd = file->fd();
  std::lock_guard<std::mutex> lock(g_fd_mutex);
  g_files[fd] = std::move(file);
  return fd;
}

int board_close(int fd) {
  std::shared_ptr<board::emu::File> file;
  {
    std::lock_guard<std::mutex> lock(g_fd_mutex);
    auto it = g_files.find(fd);
    if (it != g_files.end()) {
      file = std::move(it->second);
      g_files.erase(it);
    }
  }
  if (file) return 0;  // the File closes its descriptor when the last user lets go
  return ::close(fd);
}

ssize_t board_read(int fd, void* buf, size_t len) {
  if (auto f = emulated(fd)) return f->read(buf, len);
  return ::read(fd, buf, len);
}

ssize_t board_write(int fd, const void* buf, size_t len) {
  if (auto f = emulated(fd)) return f->write(buf, len);
  return ::write(fd, buf, len);
}

ssize_t board_pread(int fd, void* buf, size_t len, off_t offset) {
  if (auto f = emulated(fd)) return f->pread(buf, len, offset);
  return ::pread(fd, buf, len, offset);
}

ssize_t board_pwrite(int fd, const void* buf, size_t len, off_t offset) {
  if (auto f = emulated(fd)) return f->pwrite(buf, len, offset);
  return ::pwrite(fd, buf, len, offset);
}

off_t board_lseek(int fd, off_t offset, int whence) {
  if (auto f = emulated(fd)) return f->lseek(offset, whence);
  return ::lseek(fd, offset, whence);
}

int board_fsync(int fd) {
  if (auto f = emulated(fd)) return f->fsync();
  return ::fsync(fd);
}

int board_ioctl(int fd, unsigned long request, void* arg) {
  if (auto f = emulated(fd)) return f->ioctl(request, arg);
  return ::ioctl(fd, request, arg);
}

int board_ioctl(int fd, unsigned long request, unsigned long arg) {
  return board_ioctl(fd, request, reinterpret_cast<void*>(arg));
}

int board_net_ioctl(int fd, unsigned long request, struct ifreq* ifr) {
  bool handled = false;
  int r = board::internal::net_ioctl_emulated(fd, request, ifr, &handled);
  if (handled) return r;
  return ::ioctl(fd, request, ifr);
}

namespace {

int poll_now(struct pollfd* fds, nfds_t nfds, int timeout_ms) {
  std::vector<std::shared_ptr<board::emu::File>> files(nfds);
  bool any = false;
  for (nfds_t i = 0; i < nfds; ++i) {
    files[i] = emulated(fds[i].fd);
    any = any || files[i] != nullptr;
  }
  if (!any) return ::poll(fds, nfds, timeout_ms);

  // Emulated files wait on their eventfd, which is readable while the device
  // has something to report; what they report is asked of the device itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<struct pollfd> real(fds, fds + nfds);
  for (;;) {
    int ready = 0;
    for (nfds_t i = 0; i < nfds; ++i) {
      fds[i].revents = 0;
      if (!files[i]) continue;
      short wanted = static_cast<short>(fds[i].events | POLLERR | POLLHUP | POLLNVAL);
      fds[i].revents = static_cast<short>(files[i]->poll_events() & wanted);
      if (fds[i].revents) ++ready;
    }
    int wait_ms = 0;
    if (ready == 0) {
      if (timeout_ms < 0) {
        wait_ms = -1;
      } else {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      }
    }
    for (nfds_t i = 0; i < nfds; ++i) {
      real[i].fd = fds[i].fd;
      real[i].events = files[i] ? POLLIN : fds[i].events;
      real[i].revents = 0;
    }
    int n = ::poll(real.data(), nfds, wait_ms);
    if (n < 0) return n;
    for (nfds_t i = 0; i < nfds; ++i) {
      if (files[i]) continue;
      fds[i].revents = real[i].revents;
      if (fds[i].revents) ++ready;
    }
    if (ready > 0) {
      // Emulated files woken during the wait are asked again.
      for (nfds_t i = 0; i < nfds; ++i) {
        if (!files[i] || fds[i].revents) continue;
        short wanted = static_cast<short>(fds[i].events | POLLERR | POLLHUP | POLLNVAL);
        fds[i].revents = static_cast<short>(files[i]->poll_events() & wanted);
        if (fds[i].revents) ++ready;
      }
      return ready;
    }
    if (wait_ms == 0) return 0;
  }
}

}  // namespace

int board_poll(struct pollfd* fds, nfds_t nfds, int timeout_ms) {
  return board::internal::poll_on_clock(fds, nfds, timeout_ms, poll_now);
}

// A serial port's descriptor is the terminal itself on the board and on the
// emulated board alike (a pseudo-terminal's slave), so the kernel answers.
int board_tcgetattr(int fd, struct termios* settings) { return ::tcgetattr(fd, settings); }
int board_tcsetattr(int fd, int action, const struct termios* settings) { return ::tcsetattr(fd, action, settings); }
int board_tcflush(int fd, int queue) { return ::tcflush(fd, queue); }

void* board_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  if (auto f = emulated(fd)) return f->mmap(addr, len, prot, flags, offset);
  return ::mmap(addr, len, prot, flags, fd, offset);
}

int board_munmap(void* addr, size_t len) {
  // Emulated mappings may start inside a page (physical addresses need not be
  // page aligned); unmap from the page that holds them.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  uintptr_t start = a & ~(page - 1);
  int r = ::munmap(reinterpret_cast<void*>(start), len + (a - start));
  if (r == 0) board::internal::unmapped(reinterpret_cast<void*>(start), len + (a - start));
  return r;
}

// ---- stdio on emulated devices ----------------------------------------------

namespace {

ssize_t cookie_read(void* c, char* buf, size_t len) {
  return board_read(static_cast<int>(reinterpret_cast<intptr_t>(c)), buf, len);
}
ssize_t cookie_write(void* c, const char* buf, size_t len) {
  ssize_t n = board_write(static_cast<int>(reinterpret_cast<intptr_t>(c)), buf, len);
  return n < 0 ? 0 : n;  // fopencookie wants 0 on error
}
int cookie_seek(void* c, off64_t* offset, int whence) {
  off_t r = board_lseek(static_cast<int>(reinterpret_cast<intptr_t>(c)), static_cast<off_t>(*offset), whence);
  if (r < 0) return -1;
  *offset = r;
  return 0;
}
int cookie_close(void* c) { return board_close(static_cast<int>(reinterpret_cast<intptr_t>(c))); }

int open_flags_for(const char* mode) {
  int flags = 0;
  bool plus = strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return -1;
  }
  if (strchr(mode, 'x') != nullptr) flags |= O_EXCL;
  return flags;
}

}  // namespace

FILE* board_fopen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (path[0] == '\0') {
    errno = ENOENT;
    return nullptr;
  }
  int flags = open_flags_for(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  std::string normal;
  if (!board_root().empty()) {
    if (!resolve_lexically(device_absolute(path), &normal)) {
      errno = ENOENT;
      return nullptr;
    }
    path = normal.c_str();
  }
  if (!board::internal::is_emulated(path)) {
    // Through board_open, so that the stream's path stays beneath the root
    // and a created file never follows a link at its name.
    int fd = board_open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f) {
      int saved = errno;
      ::close(fd);
      errno = saved;
    }
    return f;
  }
  int fd = board_open(path, flags, 0666);
  if (fd < 0) return nullptr;
  cookie_io_functions_t io{cookie_read, cookie_write, cookie_seek, cookie_close};
  FILE* f = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode, io);
  if (!f) board_close(fd);
  return f;
}

// ---- Programs ---------------------------------------------------------------

int board_run(const char* const argv[]) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
#if ZEL_BOARD_HOST
  return board::internal::run_emulated(argv);
#else
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

// ---- System clock -------------------------------------------------------------

int board_set_system_time(time_t seconds) {
#if ZEL_BOARD_HOST
  if (board_mkdirs("/.board") != 0) return -1;
  FILE* f = board_fopen("/.board/system_time", "w");
  if (f == nullptr) return -1;
  int ok = fprintf(f, "%lld\n", static_cast<long long>(seconds)) > 0;
  if (fclose(f) != 0) ok = 0;
  return ok ? 0 : -1;
#else
  struct timeval tv {};
  tv.tv_sec = seconds;
  return settimeofday(&tv, nullptr);
#endif
}

// ---- Markers ----------------------------------------------------------------

void board_marker(const char* text) {
  if (text == nullptr) return;
  int fd = board_open("/dev/ttyprintk", O_RDWR | O_NONBLOCK);
  if (fd < 0) return;
  ssize_t ignored = board_write(fd, text, strlen(text));
  (void)ignored;
  board_close(fd);
}

// ---- Threads ----------------------------------------------------------------

int board_thread_create(pthread_t* thread, int policy, int priority, void* (*fn)(void*), void* arg) {
  auto create = [&](int pol, int prio) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, pol);
    struct sched_param param {};
    param.sched_priority = prio;
    pthread_attr_setschedparam(&attr, &param);
    int r = pthread_create(thread, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    return r;
  };
  int r = create(policy, priority);
  if (r == EPERM && policy != SCHED_OTHER) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      fprintf(stderr, "[%s] [%d] real-time scheduling refused, threads run with the normal policy\n", __func__,
              __LINE__);
    });
    r = create(SCHED_OTHER, 0);
  }
  return r;
}
