#include "board/emu/storage.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "board/board.h"
#include "board/emu/mmc_card.h"
#include "board/emu/sysfs.h"
#include "board/storage.h"
#include "board/uevent.h"

namespace board::emu {

namespace {

constexpr const char* kCardDisk = "/dev/mmcblk0";
constexpr const char* kCardPart = "/dev/mmcblk0p1";
constexpr const char* kCardLink = "/sys/block/mmcblk0";
// The card's kernel device paths, as its uevents name them.
constexpr const char* kCardDiskDevpath = "/block/mmcblk0";
constexpr const char* kCardPartDevpath = "/block/mmcblk0/mmcblk0p1";
constexpr const char* kCardMount = "/mnt/SD0";
constexpr uint64_t kCluster = 32768;  // of a vfat card of this size
constexpr const char* kNand1 = "/dev/mtdblock2";
constexpr const char* kNand2 = "/dev/mtdblock3";
// The file-system tools as the firmware names them (the vfat checker is a
// file of its own under the root, made at power-on).
constexpr const char* kFormatTools[] = {"./bin/mkdosfs", "./bin/mkntfs", "./bin/chkntfs"};

// Exit statuses of the real tools.
constexpr int kMountFailure = 32;  // mount and umount: "mount failure"
constexpr int kToolFailure = 1;

bool starts_with(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }

// The options as the kernel lists them: access first.
std::string listed_options(const std::string& given) {
  std::string access = "rw";
  std::string rest;
  size_t start = 0;
  while (start <= given.size()) {
    size_t comma = given.find(',', start);
    std::string opt = given.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (opt == "ro" || opt == "rw") {
      access = opt;
    } else if (!opt.empty()) {
      rest += "," + opt;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return access + (rest.empty() ? ",relatime" : rest);
}

}  // namespace

Storage::Storage(const std::string&) {
  mounts_ = {
      {"rootfs", "/", "rootfs", "rw"},
      {"proc", "/proc", "proc", "rw,relatime"},
      {"sysfs", "/sys", "sysfs", "rw,relatime"},
      {"tmpfs", "/dev/shm", "tmpfs", "rw,relatime"},
      {kNand1, "/nand1", "yaffs2", "rw,relatime"},
      {kNand2, "/nand2", "yaffs2", "rw,relatime"},
      {kCardPart, "/mnt/SD0", "vfat", "rw,noatime,fmask=0022,dmask=0022,codepage=437,iocharset=utf8"},
  };
  for (const char* dir : {"/mnt/SD0", "/nand1", "/nand2", "/dev/shm", "/sbin"}) board_mkdirs(dir);
  // The board's firmware carries the vfat checker; its runs are answered here.
  std::string checker = board_path("/sbin/dosfsck");
  int fd = ::open(checker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd >= 0) ::close(fd);
}

std::unique_ptr<File> Storage::open(const std::string&, int flags, mode_t) {
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EACCES;
    return nullptr;
  }
  return std::make_unique<TextFile>(mount_table());
}

std::string Storage::mount_table() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const Mount& m : mounts_) text += m.device + " " + m.point + " " + m.type + " " + m.options + " 0 0\n";
  return text;
}

void Storage::insert_card(bool mount) {
  bool was_present = card_present();
  if (auto c = card()) c->set_present(true);
  // The kernel announces the disk, then its partition.
  if (!was_present) {
    uevent_send(uevent_message("add", kCardDiskDevpath, "block"));
    uevent_send(uevent_message("add", kCardPartDevpath, "block"));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!mount || card_fs_.empty()) return;
  for (const Mount& m : mounts_)
    if (m.point == "/mnt/SD0") return;
  mounts_.push_back({kCardPart, "/mnt/SD0", card_fs_ == "ntfs" ? "ufsd" : card_fs_, "rw,noatime"});
}

void Storage::eject_card() {
  bool was_present = card_present();
  if (auto c = card()) c->set_present(false);
  if (was_present) {
    uevent_send(uevent_message("remove", kCardPartDevpath, "block"));
    uevent_send(uevent_message("remove", kCardDiskDevpath, "block"));
  }
}

// The slot is the raw card's: one card, whichever side a test takes it out of.
std::shared_ptr<MmcCard> Storage::card() const { return device<MmcCard>(kCardDisk); }

bool Storage::card_present() const {
  auto c = card();
  return c && c->present();
}

void Storage::set_card_fs(const std::string& type) {
  std::lock_guard<std::mutex> lock(mutex_);
  card_fs_ = type;
}

std::string Storage::card_fs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return card_fs_;
}

std::string Storage::card_label() {
  std::lock_guard<std::mutex> lock(mutex_);
  return card_label_;
}

void Storage::set_card_errors(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  card_errors_ = count;
}

void Storage::add_mount(const Mount& m) {
  std::lock_guard<std::mutex> lock(mutex_);
  mounts_.push_back(m);
}

void Storage::remove_mount(const std::string& point) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(mounts_, [&](const Mount& m) { return m.point == point; });
}

std::vector<Storage::Mount> Storage::mounts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mounts_;
}

void Storage::fail_unmounts(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  busy_unmounts_ = n;
}

void Storage::set_card_capacity(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  card_capacity_ = bytes;
}

bool Storage::statfs_card(const std::string& path, struct statfs* fs, int* result) {
  if (path != kCardMount && !starts_with(path, "/mnt/SD0/")) return false;
  uint64_t capacity;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A card that is not mounted there answers nothing: the path is then a
    // folder of the board's own file system.
    bool mounted = false;
    for (const Mount& m : mounts_) mounted |= m.point == kCardMount && is_card_node(m.device);
    if (!mounted || !card_present()) return false;
    capacity = card_capacity_;
  }
  auto c = card();
  if (capacity == 0 && c) capacity = c->size_bytes();
  if (capacity == 0) capacity = MmcCard::kDefaultKb * 1024;  // a fresh card, its image not made yet
  // Each file takes whole clusters, as on a FAT file system.
  uint64_t used = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(board_path(kCardMount), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code size_ec;
    if (!it->is_regular_file(size_ec)) continue;
    const uint64_t size = it->file_size(size_ec);
    if (!size_ec) used += (size + kCluster - 1) / kCluster * kCluster;
  }
  memset(fs, 0, sizeof *fs);
  fs->f_type = 0x4d44;  // MSDOS_SUPER_MAGIC
  fs->f_bsize = kCluster;
  fs->f_frsize = kCluster;
  fs->f_blocks = capacity / kCluster;
  const uint64_t used_blocks = std::min<uint64_t>(used / kCluster, fs->f_blocks);
  fs->f_bfree = fs->f_bavail = fs->f_blocks - used_blocks;
  fs->f_namelen = 255;
  *result = 0;
  return true;
}

// 0 no card, 1 card detected, 3 card detected and mounted.
std::string Storage::sd_attach() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!card_present()) return "0\n";
  bool mounted = std::any_of(mounts_.begin(), mounts_.end(), [this](const Mount& m) { return is_card_node(m.device); });
  return mounted ? "3\n" : "1\n";
}

std::string Storage::brq_errors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::to_string(card_errors_) + "\n";
}

bool Storage::is_card_node(const std::string& path) const { return path == kCardDisk || path == kCardPart; }

bool Storage::is_block_node_locked(const std::string& path) const {
  if (path == kNand1 || path == kNand2) return true;
  return is_card_node(path) && card_present();
}

bool Storage::is_tool(const std::string& path) {
  // Named relative to the working folder: the board runs the recorder from
  // the folder its firmware carries these tools in, whatever folder a host
  // runs it from.
  for (const char* tool : kFormatTools) {
    const std::string named = tool;
    if (path == named || path == named.substr(2)) return true;
  }
  return false;
}

bool Storage::stat_node(const std::string& path, struct stat* st, bool follow_link, int* result) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (is_tool(path)) {
    // The firmware's format and check tools: programs like any other the
    // emulation answers in place of running them.
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG | 0755;
    st->st_nlink = 1;
    *result = 0;
    return true;
  }
  bool node = is_card_node(path) || path == kNand1 || path == kNand2;
  bool link = path == kCardLink;
  if (!node && !link) return false;
  if (!(node ? is_block_node_locked(path) : card_present())) {
    errno = ENOENT;
    *result = -1;
    return true;
  }
  memset(st, 0, sizeof *st);
  if (node) {
    st->st_mode = S_IFBLK | 0660;
    st->st_rdev = path == kCardDisk   ? makedev(179, 0)
                  : path == kCardPart ? makedev(179, 1)
                                      : makedev(31, path == kNand1 ? 2 : 3);
  } else {
    st->st_mode = follow_link ? (S_IFDIR | 0755) : (S_IFLNK | 0777);
  }
  st->st_nlink = 1;
  *result = 0;
  return true;
}

// ---- Programs -------------------------------------------------------------------

int Storage::run(const std::vector<std::string>& argv) {
  std::string name = argv[0].substr(argv[0].rfind('/') + 1);
  if (name == "mount") return run_mount(argv);
  if (name == "umount") return run_umount(argv);
  if (name == "mkdosfs") return run_format(argv, "vfat");
  if (name == "mkntfs") return run_format(argv, "ntfs");
  if (name == "dosfsck") return run_check(argv, "vfat", 0, 1);
  if (name == "chkntfs") return run_check(argv, "ntfs", 1, 3);
  return kToolFailure;
}

// mount [-t type] [-o options] device point, or mount -o remount,rw|ro point.
int Storage::run_mount(const std::vector<std::string>& argv) {
  std::string type, options;
  std::vector<std::string> args;
  for (size_t i = 1; i < argv.size(); ++i) {
    if ((argv[i] == "-t" || argv[i] == "-o") && i + 1 < argv.size()) {
      (argv[i] == "-t" ? type : options) = argv[i + 1];
      ++i;
    } else {
      args.push_back(argv[i]);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (options == "remount" || starts_with(options, "remount,")) {
    if (args.size() != 1) return kMountFailure;
    for (Mount& m : mounts_) {
      if (m.point != args[0] && m.device != args[0]) continue;
      std::string access = options.find(",ro") != std::string::npos ? "ro" : "rw";
      m.options = access + m.options.substr(2);
      return 0;
    }
    return kMountFailure;
  }
  if (args.size() != 2) return kMountFailure;
  const std::string& dev = args[0];
  const std::string& point = args[1];
  if (!is_block_node_locked(dev)) return kMountFailure;
  struct stat st;
  if (::stat(board_path(point).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kMountFailure;
  for (const Mount& m : mounts_)
    if (m.point == point) return kMountFailure;  // already mounted
  std::string fs = is_card_node(dev) ? card_fs_ : "yaffs2";
  if (fs.empty()) return kMountFailure;  // no file system on the card
  if (type.empty()) {
    type = fs;
  } else if (type == "ufsd") {
    if (fs != "ntfs") return kMountFailure;
  } else if (type != fs) {
    return kMountFailure;
  }
  mounts_.push_back({dev, point, type, listed_options(options)});
  return 0;
}

// umount target [-l]: the target is a mount point or a mounted device.
int Storage::run_umount(const std::vector<std::string>& argv) {
  std::string target;
  for (size_t i = 1; i < argv.size(); ++i)
    if (argv[i][0] != '-') target = argv[i];
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(mounts_.rbegin(), mounts_.rend(),
                         [&](const Mount& m) { return m.point == target || m.device == target; });
  if (it == mounts_.rend()) return kMountFailure;  // not mounted
  if (busy_unmounts_ > 0) {
    --busy_unmounts_;
    return kMountFailure;
  }
  mounts_.erase(std::next(it).base());
  return 0;
}

// mkdosfs [-L label] device; mkntfs device [-v:label] -f.
int Storage::run_format(const std::vector<std::string>& argv, const std::string& type) {
  std::string dev, label;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "-L" && i + 1 < argv.size()) {
      label = argv[++i];
    } else if (starts_with(argv[i], "-v:")) {
      label = argv[i].substr(3);
    } else if (argv[i][0] != '-') {
      dev = argv[i];
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!is_card_node(dev) || !is_block_node_locked(dev)) return kToolFailure;
  for (const Mount& m : mounts_)
    if (is_card_node(m.device)) return kToolFailure;  // the tools refuse a mounted card
  card_fs_ = type;
  card_label_ = label;
  card_errors_ = 0;
  // The card's files live in its mount point's folder: a new file system
  // holds none of them.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(board_path(kCardMount), ec))
    std::filesystem::remove_all(entry.path(), ec);
  return 0;
}

int Storage::run_check(const std::vector<std::string>& argv, const std::string& type, int clean, int broken) {
  std::string dev;
  for (size_t i = 1; i < argv.size(); ++i)
    if (argv[i][0] != '-') dev = argv[i];
  std::lock_guard<std::mutex> lock(mutex_);
  if (!is_block_node_locked(dev)) return broken;
  return card_fs_ == type && card_errors_ == 0 ? clean : broken;
}

std::shared_ptr<Storage> storage() { return device<Storage>("/proc/mounts"); }

bool storage_statfs(const char* path, struct statfs* fs, int* result) {
  if (path == nullptr) return false;
  auto s = storage();
  return s && s->statfs_card(path, fs, result);
}

bool storage_stat(const char* path, struct stat* st, bool follow_link, int* result) {
  if (path == nullptr) return false;
  auto s = storage();
  return s && s->stat_node(path, st, follow_link, result);
}

namespace {

ZEL_BOARD_DEVICE(Storage, "/proc/mounts");

int run_storage_tool(const std::vector<std::string>& argv) {
  auto s = storage();
  return s ? s->run(argv) : kToolFailure;
}
ZEL_BOARD_COMMAND("mount", run_storage_tool);
ZEL_BOARD_COMMAND("umount", run_storage_tool);
ZEL_BOARD_COMMAND("mkdosfs", run_storage_tool);
ZEL_BOARD_COMMAND("mkntfs", run_storage_tool);
ZEL_BOARD_COMMAND("dosfsck", run_storage_tool);
ZEL_BOARD_COMMAND("chkntfs", run_storage_tool);

// The card slot's attributes; their values are the storage's current state.
void populate(Sysfs& fs) {
  fs.provide("/sys/devices/platform/zel-sdhc0.0/sd_attach", [] {
    auto s = storage();
    return s ? s->sd_attach() : std::string("0\n");
  });
  // The block devices' uevent attributes, which the hot-plug listener reads.
  fs.set(std::string("/sys") + kCardDiskDevpath + "/uevent", "MAJOR=179\nMINOR=0\nDEVNAME=mmcblk0\nDEVTYPE=disk\n");
  fs.set(std::string("/sys") + kCardPartDevpath + "/uevent",
         "MAJOR=179\nMINOR=1\nDEVNAME=mmcblk0p1\nDEVTYPE=partition\nPARTN=1\n");
  fs.provide("/sys/block/mmcblk0/brqdata_error", [] {
    auto s = storage();
    return s ? s->brq_errors() : std::string("0\n");
  });
}
ZEL_BOARD_SYSFS(populate);

}  // namespace

}  // namespace board::emu
