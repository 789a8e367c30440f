// Emulated physical memory, /dev/mem and /proc/pmap.
#include "board/emu/physmem.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/emu/device.h"

namespace board::emu {

namespace {

struct PhysMem {
  std::mutex mutex;
  int fd = -1;
  uint8_t* base = nullptr;  // the whole space, mapped once per process
  std::map<uint32_t, uint32_t> allocations;  // physical address -> size
};

PhysMem& physmem() {
  static PhysMem* p = new PhysMem;
  return *p;
}

// Opens (creating) the backing file of the current root; call with the mutex.
bool ensure_open(PhysMem& p) {
  if (p.fd >= 0) return true;
  board_mkdirs("/.board");
  std::string path = board_path("/.board/physmem");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < static_cast<off_t>(kPhysSize) && ::ftruncate(fd, kPhysSize) != 0) {
    ::close(fd);
    return false;
  }
  void* m = ::mmap(nullptr, kPhysSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  p.fd = fd;
  p.base = static_cast<uint8_t*>(m);
  return true;
}

struct MapObserver {
  uint32_t base;
  uint32_t size;
  PhysMapObserver fn;
};

// Apart from physmem's lock: observers are registered during static
// initialisation and called after the mapping, with no lock held.
std::mutex& observers_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::vector<MapObserver>& observers() {
  static auto* v = new std::vector<MapObserver>;
  return *v;
}

bool in_space(uint64_t phys, size_t len) {
  return phys >= kPhysBase && len <= kPhysSize && phys - kPhysBase <= kPhysSize - len;
}

}  // namespace

const PhysRegion* phys_region(const char* name) {
  for (const PhysRegion& r : kPhysRegions)
    if (strcmp(r.name, name) == 0) return &r;
  return nullptr;
}

uint8_t* phys_ptr(uint64_t phys, size_t len) {
  if (!in_space(phys, len)) return nullptr;
  PhysMem& p = physmem();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (!ensure_open(p)) return nullptr;
  return p.base + (phys - kPhysBase);
}

void* phys_map(void* addr, size_t len, int prot, int flags, uint64_t phys) {
  if (len == 0 || !in_space(phys, len)) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  uint8_t* mapped;
  {
    PhysMem& p = physmem();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!ensure_open(p)) return MAP_FAILED;
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t off = phys - kPhysBase;
    uint64_t start = off & ~(page - 1);
    void* m = ::mmap(addr, len + (off - start), prot, (flags & ~MAP_PRIVATE) | MAP_SHARED, p.fd,
                     static_cast<off_t>(start));
    if (m == MAP_FAILED) return m;
    mapped = static_cast<uint8_t*>(m) + (off - start);
  }
  std::vector<PhysMapObserver> told;
  {
    std::lock_guard<std::mutex> lock(observers_mutex());
    for (const MapObserver& o : observers())
      if (phys < static_cast<uint64_t>(o.base) + o.size && o.base < phys + len) told.push_back(o.fn);
  }
  for (PhysMapObserver fn : told) fn(phys, len, mapped, prot);
  return mapped;
}

void phys_observe_maps(uint32_t base, uint32_t size, PhysMapObserver observer) {
  std::lock_guard<std::mutex> lock(observers_mutex());
  observers().push_back(MapObserver{base, size, observer});
}

bool phys_still_mapped(const void* addr, size_t len, uint64_t phys) {
  if (len == 0 || !in_space(phys, len)) return false;
  // The process's own memory map (of this host, not the board's /proc):
  // every part of the range must be a shared file mapping at the offset
  // that phys_map gave it. Other memory at those addresses has another
  // offset, or none.
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // cannot tell: keep it
  std::string maps;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) maps.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const uintptr_t start = reinterpret_cast<uintptr_t>(addr), end = start + len;
  uintptr_t at = start;
  for (size_t pos = 0; pos < maps.size();) {
    size_t eol = maps.find('\n', pos);
    if (eol == std::string::npos) eol = maps.size();
    const std::string line = maps.substr(pos, eol - pos);
    pos = eol + 1;
    unsigned long lo = 0, hi = 0, offset = 0, inode = 0;
    char perms[8] = {};
    if (sscanf(line.c_str(), "%lx-%lx %7s %lx %*s %lu", &lo, &hi, perms, &offset, &inode) != 5) continue;
    if (at < lo || at >= hi) continue;
    if (perms[3] != 's' || inode == 0 || offset + (at - lo) != (phys - kPhysBase) + (at - start)) return false;
    at = hi;
    if (at >= end) return true;
  }
  return false;
}

uint32_t phys_alloc(const char* region, uint32_t size, uint32_t align) {
  const PhysRegion* r = phys_region(region);
  if (!r || size == 0 || align == 0 || (align & (align - 1)) != 0) return 0;
  PhysMem& p = physmem();
  std::lock_guard<std::mutex> lock(p.mutex);
  uint64_t candidate = r->base;
  const uint64_t end = static_cast<uint64_t>(r->base) + r->size;
  for (auto& [addr, len] : p.allocations) {
    if (addr + static_cast<uint64_t>(len) <= candidate) continue;
    if (addr >= end) break;
    candidate = (candidate + align - 1) & ~static_cast<uint64_t>(align - 1);
    if (candidate + size <= addr) break;
    candidate = static_cast<uint64_t>(addr) + len;
  }
  candidate = (candidate + align - 1) & ~static_cast<uint64_t>(align - 1);
  if (candidate + size > end) return 0;
  p.allocations[static_cast<uint32_t>(candidate)] = size;
  return static_cast<uint32_t>(candidate);
}

void phys_free(uint32_t phys) {
  PhysMem& p = physmem();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.allocations.erase(phys);
}

void phys_reset() {
  PhysMem& p = physmem();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.base) ::munmap(p.base, kPhysSize);
  if (p.fd >= 0) ::close(p.fd);
  p.base = nullptr;
  p.fd = -1;
  p.allocations.clear();
}

namespace {

// /dev/mem: the physical address is the file offset of a mapping.
class MemFile : public File {
 public:
  void* mmap(void* addr, size_t len, int prot, int flags, off_t offset) override {
    if (offset < 0) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    return phys_map(addr, len, prot, flags, static_cast<uint64_t>(offset));
  }
};

class MemDevice : public Device {
 public:
  explicit MemDevice(const std::string&) {}
  std::unique_ptr<File> open(const std::string&, int, mode_t) override { return std::make_unique<MemFile>(); }
};
ZEL_BOARD_DEVICE(MemDevice, "/dev/mem");

// /proc/pmap: the reserved regions, one "0x%x 0x%x %s" line each.
class PmapDevice : public Device {
 public:
  explicit PmapDevice(const std::string&) {}
  std::unique_ptr<File> open(const std::string&, int flags, mode_t) override {
    if ((flags & O_ACCMODE) != O_RDONLY) {
      errno = EACCES;
      return nullptr;
    }
    std::string text;
    char line[96];
    for (const PhysRegion& r : kPhysRegions) {
      snprintf(line, sizeof line, "0x%08x 0x%08x %s\n", r.base, r.size, r.name);
      text += line;
    }
    return std::make_unique<TextFile>(text);
  }
};
ZEL_BOARD_DEVICE(PmapDevice, "/proc/pmap");

}  // namespace

}  // namespace board::emu
