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

#include "board/board.h"
#include "board/emu/device.h"

namespace board::emu {

namespace {

struct PhysMem {
  std::mutex mutex;
  int fd = -1;
  uint8_t* base = nullptr;                   // the whole space, mapped once per process
  std::map<uint32_t, uint32_t> allocations;  // physical address -> size
};

// Never freed, so threads and static destructors that run while the process ends still find a live
// mutex.
PhysMem& physmem() {
  static PhysMem* p = new PhysMem;
  return *p;
}

// Opens (creating) the backing file of the current root; call with the mutex.
bool ensure_open(PhysMem& p) {
  if (p.fd >= 0) return true;
  board_mkdirs("/.board");
  std::string path = board_path("/.board/physmem");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  off_t size = ::lseek(fd, 0, SEEK_END);
  // The file is only ever grown, so bytes that another process has already written survive this
  // open. The added part is a hole that reads as zeros.
  if (size < static_cast<off_t>(kPhysSize) && ::ftruncate(fd, kPhysSize) != 0) {
    ::close(fd);
    return false;
  }
  void* m = ::mmap(nullptr, kPhysSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  // Both fields are set together and only after every step has succeeded. An fd of 0 or more thus
  // implies a valid base, and a failed attempt is retried by the next call.
  p.fd = fd;
  p.base = static_cast<uint8_t*>(m);
  return true;
}

// The mappings phys_map made, by page-aligned start: where each one ends and
// the physical address at its start. Apart from physmem's lock, which the
// devices take for every buffer they touch.
struct Mapping {
  uintptr_t end;
  uint64_t phys;
};
std::mutex& windows_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<uintptr_t, Mapping>& windows() {
  static auto* w = new std::map<uintptr_t, Mapping>;
  return *w;
}

// Takes [start, end) out of the table, keeping what lies on either side of
// it; call with the windows' mutex.
void forget_range(uintptr_t start, uintptr_t end) {
  auto& w = windows();
  // upper_bound finds the first mapping that starts after start; the one before it may still reach
  // into the range, so the walk begins there.
  auto it = w.upper_bound(start);
  if (it != w.begin()) --it;
  while (it != w.end() && it->first < end) {
    const uintptr_t from = it->first;
    const Mapping m = it->second;
    if (m.end <= start) {
      ++it;
      continue;
    }
    // A mapping can leave a piece on either side. Taking 0x2000..0x3000 out of 0x1000..0x5000 at
    // physical P keeps 0x1000..0x2000 at P and 0x3000..0x5000 at P + 0x2000.
    it = w.erase(it);
    if (from < start) w[from] = Mapping{start, m.phys};
    if (m.end > end) w[end] = Mapping{m.end, m.phys + (end - from)};
  }
}

// Written with subtractions because phys + len could wrap. The order matters: the first two tests
// keep both differences from going below zero. A len of 0 passes, so callers that need bytes must
// check for it.
bool in_space(uint64_t phys, size_t len) {
  return phys >= kPhysBase && len <= kPhysSize && phys - kPhysBase <= kPhysSize - len;
}

}  // namespace

const PhysRegion* phys_region(const char* name) {
  for (const PhysRegion& r : kPhysRegions)
    if (strcmp(r.name, name) == 0) return &r;
  return nullptr;
}

// The pointer leads into the one mapping of the whole space, so there is nothing to release, but
// phys_reset invalidates it. It is also null when the backing file cannot be opened or mapped.
uint8_t* phys_ptr(uint64_t phys, size_t len) {
  if (!in_space(phys, len)) return nullptr;
  PhysMem& p = physmem();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (!ensure_open(p)) return nullptr;
  return p.base + (phys - kPhysBase);
}

void* phys_map(void* addr, size_t len, int prot, int flags, uint64_t phys) {
  const bool memory = in_space(phys, len);
  if (len == 0 || (!memory && !register_range(phys, len))) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // mmap needs a page-aligned offset, so the mapping starts early and the result is moved up
  // again. With 4096-byte pages, 0x43000010 gives a lead of 0x10, a file offset of 0x03000000 and
  // a pointer 0x10 into the mapping.
  const size_t lead = static_cast<size_t>(phys & (page - 1));
  void* m;
  if (memory) {
    PhysMem& p = physmem();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!ensure_open(p)) return MAP_FAILED;
    // A private mapping would keep its writes from the devices and from other processes, so
    // sharing is forced. The lock is held so that phys_reset cannot close the descriptor
    // meanwhile.
    m = ::mmap(addr, len + lead, prot, (flags & ~MAP_PRIVATE) | MAP_SHARED, p.fd,
               static_cast<off_t>(phys - lead - kPhysBase));
  } else {
    // Registers outside the memory: only their unit answers, through the
    // register calls; the pages behind them are never read.
    std::shared_ptr<RegisterUnit> unit = find_register_unit(phys);
    if (!unit || !unit->usable()) {
      errno = EIO;
      return MAP_FAILED;
    }
    // The pages serve as an address range: recording them below lets phys_window turn an access
    // back into a register address.
    m = ::mmap(addr, len + lead, prot, (flags & ~MAP_PRIVATE) | MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  }
  if (m == MAP_FAILED) return m;
  const uintptr_t start = reinterpret_cast<uintptr_t>(m);
  {
    // The memory lock has been released by now, so the two locks are never held together and
    // cannot deadlock.
    std::lock_guard<std::mutex> lock(windows_mutex());
    forget_range(start, start + len + lead);  // a fixed mapping replaced whatever was there
    windows()[start] = Mapping{start + len + lead, phys - lead};
  }
  return static_cast<uint8_t*>(m) + lead;
}

bool phys_window(const volatile void* addr, size_t len, uint64_t* phys) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  std::lock_guard<std::mutex> lock(windows_mutex());
  auto& w = windows();
  auto it = w.upper_bound(a);
  if (it == w.begin()) return false;
  --it;
  // The first test catches a range that wraps round the address space. The range must fit in a
  // single mapping; one that runs across two adjacent mappings is refused.
  if (a + len < a || a + len > it->second.end) return false;
  *phys = it->second.phys + (a - it->first);
  return true;
}

void phys_unmapped(const void* addr, size_t len) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(addr);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  std::lock_guard<std::mutex> lock(windows_mutex());
  // The length is rounded up to whole pages, as munmap does: 100 bytes forget a full page.
  forget_range(start, (start + len + page - 1) & ~(page - 1));
}

uint32_t phys_alloc(const char* region, uint32_t size, uint32_t align) {
  const PhysRegion* r = phys_region(region);
  // The alignment must be a power of two for the masks below. 0 can mean failure because no region
  // starts there.
  if (!r || size == 0 || align == 0 || (align & (align - 1)) != 0) return 0;
  PhysMem& p = physmem();
  std::lock_guard<std::mutex> lock(p.mutex);
  uint64_t candidate = r->base;
  const uint64_t end = static_cast<uint64_t>(r->base) + r->size;
  // Walks the blocks in address order and moves the candidate past each one until a gap fits. With
  // 0x1000 bytes taken at 0x43000000 and at 0x43003000, a request for 0x2000 at the default
  // alignment gets 0x43001000, which exactly fills the gap.
  for (auto& [addr, len] : p.allocations) {
    if (addr + static_cast<uint64_t>(len) <= candidate) continue;
    if (addr >= end) break;
    candidate = (candidate + align - 1) & ~static_cast<uint64_t>(align - 1);
    if (candidate + size <= addr) break;
    candidate = static_cast<uint64_t>(addr) + len;
  }
  // After the last block the candidate is simply that block's end, so it has to be aligned again
  // before the check against the region's end.
  candidate = (candidate + align - 1) & ~static_cast<uint64_t>(align - 1);
  if (candidate + size > end) return 0;
  p.allocations[static_cast<uint32_t>(candidate)] = size;
  return static_cast<uint32_t>(candidate);
}

// Takes the exact address phys_alloc returned; any other value is ignored. The bytes themselves
// are not cleared.
void phys_free(uint32_t phys) {
  PhysMem& p = physmem();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.allocations.erase(phys);
}

// The backing file stays on disk, and the next access opens the one under the root of that time.
// Mappings made by phys_map have their own pages and stay in the window table.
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
    // Checked before the cast, which would turn a negative offset into a huge address.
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
  // The text is built afresh for each open, with lines such as "0x40000000 0x03000000 camera".
  // Opening for writing is refused.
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
