/*
 * Keeps the board's attributes in one map under one mutex and gives each open its own file object,
 * which goes back to that map by path. Reads fetch the value through read_value and hold it as the
 * file's text; writes go through write_value, which stores, logs and then notifies the observer.
 * Populators fill the map from the Sysfs constructor, so one registered later only reaches the
 * next Sysfs built.
 */
#include "board/emu/sysfs.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

namespace board::emu {

namespace {

// An open attribute: a read takes the value at the first read (as the kernel
// fills its page once per open); each write() stores what it was given.
class AttrFile : public TextFile {
 public:
  AttrFile(std::shared_ptr<Sysfs> fs, std::string path, int flags)
      : TextFile(std::string()), fs_(std::move(fs)), path_(std::move(path)), flags_(flags) {}

  ssize_t write(const void* buf, size_t len) override {
    if ((flags_ & O_ACCMODE) == O_RDONLY) {
      errno = EBADF;
      return -1;
    }
    fs_->write_value(path_, std::string(static_cast<const char*>(buf), len));
    return static_cast<ssize_t>(len);
  }
  // The offset is ignored because a write replaces the whole value: "1" written at offset 4 over
  // "timer" leaves just "1".
  ssize_t pwrite(const void* buf, size_t len, off_t) override { return write(buf, len); }
  off_t lseek(off_t offset, int whence) override {
    if (whence == SEEK_SET && offset == 0) filled_ = false;  // a rewind reads the value anew
    return TextFile::lseek(offset, whence);
  }

 protected:
  bool prepare_read() override {
    if ((flags_ & O_ACCMODE) == O_WRONLY) {
      errno = EBADF;
      return false;
    }
    // The text stays as first fetched until a rewind, so a value read in pieces is not mixed with
    // a newer one.
    if (!filled_) {
      text() = fs_->read_value(path_);
      filled_ = true;
    }
    return true;
  }

 private:
  std::shared_ptr<Sysfs> fs_;
  std::string path_;
  int flags_;
  bool filled_ = false;
};

// Built on first use, so static objects in other source files can register whatever the order of
// initialisation; never deleted, so it also outlasts them at exit.
std::vector<std::function<void(Sysfs&)>>& populators() {
  static auto* p = new std::vector<std::function<void(Sysfs&)>>;
  return *p;
}

}  // namespace

SysfsPopulator::SysfsPopulator(std::function<void(Sysfs&)> populate) { populators().push_back(std::move(populate)); }

Sysfs::Sysfs(const std::string&) {
  for (auto& populate : populators()) populate(*this);
}

std::unique_ptr<File> Sysfs::open(const std::string& path, int flags, mode_t) {
  if (!exists(path)) {
    errno = ENOENT;
    return nullptr;
  }
  return std::make_unique<AttrFile>(std::static_pointer_cast<Sysfs>(shared_from_this()), path, flags);
}

void Sysfs::set(const std::string& path, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A provider set earlier stays and still answers the reads; the observer is not called and the
  // write log is not touched.
  attrs_[path].value = value;
}

void Sysfs::provide(const std::string& path, std::function<std::string()> provider) {
  std::lock_guard<std::mutex> lock(mutex_);
  attrs_[path].provider = std::move(provider);
}

void Sysfs::observe(const std::string& path, std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  attrs_[path].observer = std::move(observer);
}

void Sysfs::remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  attrs_.erase(path);
}

bool Sysfs::exists(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return attrs_.count(path) != 0;
}

std::string Sysfs::value(const std::string& path) { return read_value(path); }

std::vector<std::string> Sysfs::writes(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = attrs_.find(path);
  return it == attrs_.end() ? std::vector<std::string>{} : it->second.writes.items();
}

std::string Sysfs::read_value(const std::string& path) {
  std::function<std::string()> provider;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = attrs_.find(path);
    if (it == attrs_.end()) return {};
    if (!it->second.provider) return it->second.value;
    provider = it->second.provider;
  }
  return provider();  // outside the lock: providers may ask other devices
}

void Sysfs::write_value(const std::string& path, const std::string& value) {
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Attr& a = attrs_[path];
    a.value = value;
    a.writes.add(value);
    // Copied under the lock but called after its release: an observer that reads or writes an
    // attribute would otherwise lock this non-recursive mutex a second time.
    observer = a.observer;
  }
  if (observer) observer(value);
}

std::shared_ptr<Sysfs> sysfs() { return device<Sysfs>("/sys/"); }

ZEL_BOARD_DEVICE(Sysfs, "/sys/");

}  // namespace board::emu
