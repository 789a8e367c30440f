// The registry of emulated devices and programs, and the File base.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "board/board.h"
#include "board/board_internal.h"
#include "board/emu/device.h"
#include "board/emu/physmem.h"

namespace board::emu {

// ---- File -------------------------------------------------------------------

File::File() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), passthrough_(false) {}

// Takes ownership of the descriptor: the destructor closes it.
File::File(int real_fd) : fd_(real_fd), passthrough_(true) {}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// Without a real descriptor fd_ is an eventfd that only signals readiness, so the base class
// refuses data calls instead of passing them to it.
ssize_t File::read(void* buf, size_t len) {
  if (passthrough_) return ::read(fd_, buf, len);
  errno = EINVAL;
  return -1;
}

ssize_t File::write(const void* buf, size_t len) {
  if (passthrough_) return ::write(fd_, buf, len);
  errno = EINVAL;
  return -1;
}

ssize_t File::pread(void* buf, size_t len, off_t offset) {
  if (passthrough_) return ::pread(fd_, buf, len, offset);
  errno = ESPIPE;
  return -1;
}

ssize_t File::pwrite(const void* buf, size_t len, off_t offset) {
  if (passthrough_) return ::pwrite(fd_, buf, len, offset);
  errno = ESPIPE;
  return -1;
}

off_t File::lseek(off_t offset, int whence) {
  if (passthrough_) return ::lseek(fd_, offset, whence);
  errno = ESPIPE;
  return -1;
}

int File::fsync() { return passthrough_ ? ::fsync(fd_) : 0; }

int File::ioctl(unsigned long, void*) {
  errno = ENOTTY;
  return -1;
}

// By default a file is always ready to read and write; a device that makes its callers wait
// overrides this.
short File::poll_events() { return POLLIN | POLLOUT; }

void* File::mmap(void* addr, size_t len, int prot, int flags, off_t offset) {
  if (passthrough_) return ::mmap(addr, len, prot, flags, fd_, offset);
  errno = ENODEV;
  return MAP_FAILED;
}

// Brings the eventfd in line with poll_events, so it has to be called after a change to what that
// reports. A real descriptor reports its own readiness and is left alone.
void File::notify() {
  if (passthrough_ || fd_ < 0) return;
  // The eventfd is readable exactly while there is something to wait for.
  uint64_t drained;
  // One read resets the counter and the next fails with EAGAIN, which ends the loop. This relies
  // on EFD_NONBLOCK; a blocking eventfd would hang here.
  while (::read(fd_, &drained, sizeof drained) > 0) {
  }
  // POLLOUT alone does not make the eventfd readable, so a file that is merely writable does not
  // wake a reader.
  if (poll_events() & (POLLIN | POLLPRI | POLLERR | POLLHUP)) {
    uint64_t one = 1;
    ssize_t ignored = ::write(fd_, &one, sizeof one);
    (void)ignored;
  }
}

// ---- Registry ---------------------------------------------------------------

namespace {

struct Entry {
  Factory factory;
  std::shared_ptr<Device> instance;
};

// One mutex guards all of these. It is not recursive, so code run under it must not call back into
// the registry.
struct Registry {
  std::mutex mutex;
  std::map<std::string, Entry> devices;  // by pattern
  std::map<std::string, CommandHandler> commands;
  std::map<std::string, int> scripts;
  std::vector<std::vector<std::string>> log;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every static user
  return *r;
}

// The pattern serving a path: the exact path, else the longest folder pattern.
const std::string* match(Registry& r, const std::string& path) {
  auto exact = r.devices.find(path);
  if (exact != r.devices.end()) return &exact->first;
  const std::string* best = nullptr;
  for (auto& [pattern, entry] : r.devices) {
    if (pattern.empty() || pattern.back() != '/') continue;
    // With the patterns "/a/" and "/a/b/", the path "/a/b/c" matches both and the longer "/a/b/"
    // wins. The result points at the map's own key, so use it under the lock.
    if (path.compare(0, pattern.size(), pattern) == 0 && (!best || pattern.size() > best->size())) best = &pattern;
  }
  return best;
}

// Call with the registry's mutex held; the factory runs under it too. A factory that returns null
// is tried again at the next call.
std::shared_ptr<Device> instance(Entry& e, const std::string& pattern) {
  if (!e.instance) e.instance = e.factory(pattern);
  return e.instance;
}

// "/usr/bin/tool" gives "tool"; a name without a slash is returned whole.
std::string base_name(const std::string& program) {
  size_t slash = program.rfind('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

// The statuses scripted for the board from outside the program (a test that
// runs the program as a process of its own): lines "<program> <status>" in
// the root's .board/command-status. The last line for a program counts.
bool scripted_in_file(const std::string& name, int* status) {
  // Read afresh for each command, so a status changed while the program runs takes effect.
  FILE* f = ::fopen(board_path("/.board/command-status").c_str(), "r");
  if (!f) return false;
  char program[64];
  int value = 0;
  bool found = false;
  // The width 63 leaves room for the terminating zero in program. Reading stops at the first entry
  // that does not parse, and those after it do not count.
  while (fscanf(f, "%63s %d", program, &value) == 2)
    if (name == program) {
      *status = value;
      found = true;
    }
  fclose(f);
  return found;
}

}  // namespace

// A second registration of the same pattern replaces the first, along with any instance it had.
Registration::Registration(const char* pattern, Factory factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.devices[pattern] = Entry{std::move(factory), nullptr};
}

// Looks up the pattern exactly as registered, without the folder search that match does, and
// creates the device if needed.
std::shared_ptr<Device> find(const std::string& pattern) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.devices.find(pattern);
  if (it == r.devices.end()) return nullptr;
  return instance(it->second, pattern);
}

// The factories stay registered, so the next open or find builds a new device.
void reset_devices() {
  std::vector<std::shared_ptr<Device>> dropped;  // destroyed outside the lock
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& [pattern, entry] : r.devices) dropped.push_back(std::move(entry.instance));
  }
}

// Register the bare program name: run_emulated looks handlers up by base name, so a key with a
// slash in it would not be found.
CommandRegistration::CommandRegistration(const char* program, CommandHandler handler) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.commands[program] = std::move(handler);
}

std::vector<std::vector<std::string>> command_log() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.log;
}

void clear_command_log() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.log.clear();
}

void script_command(const std::string& program, int status) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.scripts[base_name(program)] = status;
}

void clear_command_scripts() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.scripts.clear();
}

}  // namespace board::emu

// ---- The seam's host side ---------------------------------------------------

namespace board::internal {

using namespace board::emu;

// A null result has two meanings. With *matched false, no device serves the path; with *matched
// true, the device is missing or its open failed.
std::unique_ptr<File> open_emulated(const char* path, int flags, mode_t mode, bool* matched) {
  start_remote_hooks();  // before any device serves a program run as a process of its own
  std::shared_ptr<Device> dev;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const std::string* pattern = match(r, path);
    *matched = pattern != nullptr;
    if (!pattern) return nullptr;
    dev = instance(r.devices[*pattern], *pattern);
  }
  if (!dev) {
    errno = ENODEV;
    return nullptr;
  }
  // Opened outside the lock, so a device may take its time or use the registry itself. The shared
  // pointer keeps it alive if reset_devices runs meanwhile.
  return dev->open(path, flags, mode);
}

bool is_emulated(const char* path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return match(r, path) != nullptr;
}

// The status comes from the first source that has one: script_command, the status file, the
// registered handler, then 127. argv ends in a null pointer and must hold at least the program's
// name.
int run_emulated(const char* const argv[]) {
  std::vector<std::string> args;
  for (const char* const* a = argv; *a; ++a) args.emplace_back(*a);
  CommandHandler handler;
  int scripted = 0;
  bool has_script = false;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.log.push_back(args);
    std::string name = base_name(args[0]);
    auto s = r.scripts.find(name);
    if (s != r.scripts.end()) {
      has_script = true;
      scripted = s->second;
    }
    auto h = r.commands.find(name);
    // Copied out so that it runs without the lock and may itself run commands.
    if (h != r.commands.end()) handler = h->second;
  }
  // Keep a trace under the root, so a person can see what the device would run.
  board_mkdirs("/.board");
  if (FILE* f = board_fopen("/.board/commands.log", "a")) {
    for (size_t i = 0; i < args.size(); ++i) fprintf(f, "%s%s", i ? " " : "", args[i].c_str());
    fputc('\n', f);
    fclose(f);
  }
  // A scripted status replaces the handler, which then does not run; the command has still been
  // logged and traced.
  if (has_script) return scripted;
  if (scripted_in_file(base_name(args[0]), &scripted)) return scripted;
  // An unknown program must not pass for one that succeeded.
  constexpr int kNotFound = 127;
  return handler ? handler(args) : kNotFound;
}

void unmapped(void* addr, size_t len) { phys_unmapped(addr, len); }

// Drops instances, logs and scripts but no registrations, so devices and units are built anew on
// their next use.
void root_changed() {
  reset_devices();
  reset_register_units();  // before the memory their pictures may still be in goes
  phys_reset();
  clear_command_log();
  clear_command_scripts();
}

}  // namespace board::internal

// ---- TextFile ---------------------------------------------------------------

namespace board::emu {

// prepare_read runs before each read, even one that turns out to be past the end.
ssize_t TextFile::pread(void* buf, size_t len, off_t offset) {
  if (!prepare_read()) return -1;
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  size_t off = static_cast<size_t>(offset);
  if (off >= text_.size()) return 0;
  // Cut at the end of the text: with 10 bytes of text, a read of 5 at offset 8 gives 2, and the
  // next one at 10 gives 0.
  size_t n = std::min(len, text_.size() - off);
  memcpy(buf, text_.data() + off, n);
  return static_cast<ssize_t>(n);
}

ssize_t TextFile::read(void* buf, size_t len) {
  ssize_t n = pread(buf, len, static_cast<off_t>(pos_));
  if (n > 0) pos_ += static_cast<size_t>(n);
  return n;
}

// A position past the end is allowed, and reads there return 0; only a negative one is refused.
// SEEK_END counts from the text as it stands, since prepare_read is not called here.
off_t TextFile::lseek(off_t offset, int whence) {
  off_t base = whence == SEEK_SET   ? 0
               : whence == SEEK_CUR ? static_cast<off_t>(pos_)
                                    : static_cast<off_t>(text_.size());
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
    errno = EINVAL;
    return -1;
  }
  if (base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  pos_ = static_cast<size_t>(base + offset);
  return static_cast<off_t>(pos_);
}

ssize_t TextFile::write(const void*, size_t) {
  errno = EACCES;
  return -1;
}

}  // namespace board::emu
