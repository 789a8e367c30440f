// The emulated JPEG unit: register window bus logic and a baseline JPEG coder.
#include "board/emu/jpu.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "board/emu/physmem.h"
#include "board/jpu.h"

namespace board::emu {

namespace {

static_assert(kJpuRegBase == JPU_REG_PHYS && kJpuRegSize == JPU_REG_SIZE);

constexpr uint32_t kRegWords = 0x240 / 4;

// ---- Bus logic ------------------------------------------------------------------
// The fault and trap handlers run on the writing thread, on top of whatever
// that thread was doing, which may be a sanitizer's atomic that holds
// the runtime's locks until it returns (ThreadSanitizer keeps the thread's
// slot locked around an ordered atomic, and an ordered atomic or an
// intercepted call in the handler would wait for it forever). So the handlers
// touch plain memory and relaxed atomics only, call the kernel directly, and
// keep errno as they found it. Traps exist on x86-64 only, whose stores are
// seen in program order: a compiler fence is enough to publish the table words
// before the start that follows them.

constexpr int kMaxWindows = 8;

struct Window {
  std::atomic<uintptr_t> virt{0};  // page-aligned start of a mapping of the registers, 0 = free
  std::atomic<size_t> len{0};
  std::atomic<uint32_t> phys{0};     // physical address at virt
  std::atomic<int> stepping{0};      // threads whose write is being let through
};

struct Bus {
  Window windows[kMaxWindows];
  // The table memories. A picture that the system gave up on may still be
  // reading them when the next load begins; its result is then dropped.
  std::atomic<uint32_t> huff[JPU_HUFF_WORDS];
  uint32_t huff_index;
  bool huff_loading;
  std::atomic<uint32_t> quant[3][64];
  uint32_t quant_index;
  uint32_t quant_comp;
  bool quant_loading;
  // Counted after the tables they follow, read by the watcher.
  std::atomic<uint32_t> start_seq{0};
  std::atomic<uint32_t> ack_seq{0};
  std::atomic<uint32_t> flush_seq{0};
  std::atomic<int> event_fd{-1};
};
Bus g_bus;

// Window registration and the handlers' installation, outside the handlers.
std::mutex g_trap_mutex;
bool g_traps_installed = false;

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

void wake_watcher() {
  int fd = g_bus.event_fd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  uint64_t one = 1;
  syscall(SYS_write, fd, &one, sizeof one);
}

void window_protect(const Window& win, int prot) {
  syscall(SYS_mprotect, win.virt.load(std::memory_order_relaxed), win.len.load(std::memory_order_relaxed), prot);
}

#if defined(__x86_64__)
constexpr greg_t kTrapFlag = 0x100;

int find_window(uintptr_t a) {
  for (int i = 0; i < kMaxWindows; ++i) {
    uintptr_t v = g_bus.windows[i].virt.load(std::memory_order_relaxed);
    if (v != 0 && a >= v && a < v + g_bus.windows[i].len.load(std::memory_order_relaxed)) return i;
  }
  return -1;
}

void publish(std::atomic<uint32_t>& seq) {
  std::atomic_signal_fence(std::memory_order_release);
  seq.fetch_add(1, std::memory_order_relaxed);
  wake_watcher();
}

uint32_t* reg_in_window(int w, uint32_t offset) {
  const Window& win = g_bus.windows[w];
  uint64_t phys = static_cast<uint64_t>(kJpuRegBase) + offset;
  uint32_t at = win.phys.load(std::memory_order_relaxed);
  if (phys < at || phys + 4 > at + win.len.load(std::memory_order_relaxed)) return nullptr;
  return reinterpret_cast<uint32_t*>(win.virt.load(std::memory_order_relaxed) + (phys - at));
}

// One register write has landed in memory; act on it as the unit does.
void put(uint32_t* reg, uint32_t value) { *reinterpret_cast<volatile uint32_t*>(reg) = value; }

void bus_write(int w, uint32_t offset, uint32_t old, uint32_t value, uint32_t* reg) {
  switch (offset) {
    case JPU_REG_PIC_START:
      if (value & 1) {
        put(reg, 0);
        if (uint32_t* st = reg_in_window(w, JPU_REG_PIC_STATUS)) put(st, 0);
        publish(g_bus.start_seq);
      }
      break;
    case JPU_REG_PIC_STATUS:
      put(reg, old & ~value);
      publish(g_bus.ack_seq);
      break;
    case JPU_REG_HUFF_CTRL:
      g_bus.huff_loading = (value & JPU_TABLE_LOAD) == JPU_TABLE_LOAD;
      g_bus.huff_index = 0;
      break;
    case JPU_REG_HUFF_DATA:
      if (g_bus.huff_loading && g_bus.huff_index < JPU_HUFF_WORDS)
        g_bus.huff[g_bus.huff_index++].store(value, std::memory_order_relaxed);
      break;
    case JPU_REG_QMAT_CTRL:
      g_bus.quant_loading = (value & JPU_TABLE_LOAD) == JPU_TABLE_LOAD && (value >> 6 & 3) < 3;
      g_bus.quant_comp = value >> 6 & 3;
      g_bus.quant_index = 0;
      break;
    case JPU_REG_QMAT_DATA:
      if (g_bus.quant_loading && g_bus.quant_index < 64)
        g_bus.quant[g_bus.quant_comp][g_bus.quant_index++].store(value, std::memory_order_relaxed);
      break;
    case JPU_REG_BS_FLUSH: publish(g_bus.flush_seq); break;
    default: break;
  }
}

// The handlers that were there before ours; unrelated faults go to them.
struct sigaction g_old_segv;
struct sigaction g_old_trap;

// The write being let through on this thread.
struct Step {
  bool active;
  int window;
  uintptr_t addr;
  uint32_t old;
};
thread_local Step t_step;

// Hands a signal that is not ours to the handler before us, or takes the
// action the process would have taken without us.
void chain(const struct sigaction& old, int sig, siginfo_t* si, void* uc) {
  if (old.sa_flags & SA_SIGINFO) {
    old.sa_sigaction(sig, si, uc);
    return;
  }
  if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    old.sa_handler(sig);
    return;
  }
  const bool from_kernel = si->si_code > 0;
  if (old.sa_handler == SIG_IGN && !from_kernel) return;  // the kernel never ignores a fault or trap
  signal(sig, SIG_DFL);
  // A faulting instruction faults again on return; a trap or a sent signal
  // does not come back by itself.
  if (!(sig == SIGSEGV && from_kernel)) raise(sig);
}

void on_segv(int sig, siginfo_t* si, void* ucv) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(si->si_addr);
  const int w = si->si_code == SEGV_ACCERR ? find_window(a) : -1;
  if (w < 0 || (t_step.active && (t_step.window != w || t_step.addr != (a & ~uintptr_t{3})))) {
    chain(g_old_segv, sig, si, ucv);
    return;
  }
  const int saved_errno = errno;
  Window& win = g_bus.windows[w];
  if (!t_step.active) {
    t_step.active = true;
    t_step.window = w;
    t_step.addr = a & ~uintptr_t{3};
    t_step.old = *reinterpret_cast<volatile uint32_t*>(t_step.addr);
    win.stepping.fetch_add(1, std::memory_order_relaxed);
    static_cast<ucontext_t*>(ucv)->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
  }
  // Else another thread ended its step and protected the window again before
  // this thread's write ran: let it through once more.
  window_protect(win, PROT_READ | PROT_WRITE);
  errno = saved_errno;
}

void on_trap(int sig, siginfo_t* si, void* ucv) {
  if (!t_step.active) {
    chain(g_old_trap, sig, si, ucv);
    return;
  }
  const int saved_errno = errno;
  static_cast<ucontext_t*>(ucv)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
  const int w = t_step.window;
  Window& win = g_bus.windows[w];
  uint32_t offset = static_cast<uint32_t>(t_step.addr - win.virt.load(std::memory_order_relaxed) +
                                          win.phys.load(std::memory_order_relaxed) - kJpuRegBase);
  uint32_t* reg = reinterpret_cast<uint32_t*>(t_step.addr);
  bus_write(w, offset, t_step.old, *reinterpret_cast<volatile uint32_t*>(reg), reg);
  t_step.active = false;
  if (win.stepping.fetch_sub(1, std::memory_order_relaxed) == 1) window_protect(win, PROT_READ);
  errno = saved_errno;
}

// Call with g_trap_mutex.
bool install_traps() {
  if (g_traps_installed) return true;
  struct sigaction sa {};
  // On the alternate stack where there is one, as the handlers before ours
  // (the sanitizers' among them) may need it to report a stack overflow.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sa.sa_sigaction = on_segv;
  if (sigaction(SIGSEGV, &sa, &g_old_segv) != 0) return false;
  sa.sa_sigaction = on_trap;
  if (sigaction(SIGTRAP, &sa, &g_old_trap) != 0) {
    sigaction(SIGSEGV, &g_old_segv, nullptr);
    return false;
  }
  g_traps_installed = true;
  return true;
}

// Puts the handlers before ours back (call with g_trap_mutex, no window
// mapped). A handler installed after ours may chain to it: then ours stay.
void remove_traps() {
  if (!g_traps_installed) return;
  struct sigaction segv {}, trap {};
  if (sigaction(SIGSEGV, nullptr, &segv) != 0 || sigaction(SIGTRAP, nullptr, &trap) != 0) return;
  if (!(segv.sa_flags & SA_SIGINFO) || segv.sa_sigaction != on_segv || !(trap.sa_flags & SA_SIGINFO) ||
      trap.sa_sigaction != on_trap)
    return;
  sigaction(SIGTRAP, &g_old_trap, nullptr);
  sigaction(SIGSEGV, &g_old_segv, nullptr);
  g_traps_installed = false;
}
#else
bool install_traps() { return false; }
void remove_traps() {}
#endif

// Forgets the windows that are no longer mapped, and those that overlap
// [lo, hi), which a new mapping has just taken. Call with g_trap_mutex;
// true while any window is left.
bool prune_windows(uintptr_t lo, uintptr_t hi) {
  bool any = false;
  for (Window& win : g_bus.windows) {
    uintptr_t v = win.virt.load();
    if (v == 0) continue;
    size_t len = win.len.load();
    const bool replaced = v < hi && lo < v + len;
    if (replaced || !phys_still_mapped(reinterpret_cast<void*>(v), len, win.phys.load())) {
      win.virt.store(0);
      continue;
    }
    any = true;
  }
  return any;
}

// A process mapped (part of) the register window.
void on_map(uint64_t phys, size_t len, void* mapped, int prot) {
  if (!(prot & PROT_WRITE)) return;  // nothing will be written through it
  uint64_t lo = std::max<uint64_t>(phys, kJpuRegBase);
  uint64_t hi = std::min<uint64_t>(phys + len, static_cast<uint64_t>(kJpuRegBase) + kJpuRegSize);
  if (lo >= hi) return;
  const uintptr_t page = page_size();
  uintptr_t v = reinterpret_cast<uintptr_t>(mapped) + (lo - phys);
  uintptr_t vstart = v & ~(page - 1);
  uintptr_t vend = (v + (hi - lo) + page - 1) & ~(page - 1);
  {
    std::lock_guard<std::mutex> lock(g_trap_mutex);
    if (g_bus.event_fd.load() < 0) g_bus.event_fd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    prune_windows(vstart, vend);
    if (install_traps()) {
      Window* win = nullptr;
      for (Window& w : g_bus.windows)
        if (!win && w.virt.load() == 0) win = &w;
      if (win) {
        // The handlers find it only once virt is set, after len and phys,
        // and it faults only once protected.
        win->len.store(vend - vstart);
        win->phys.store(static_cast<uint32_t>(lo - (v - vstart)));
        win->stepping.store(0);
        win->virt.store(vstart);
        window_protect(*win, PROT_READ);
      } else {
        fprintf(stderr, "emulated JPU: more than %d register windows mapped, writes to this one are not seen\n",
                kMaxWindows);
      }
    }
  }
  if (auto dev = device<Jpu>(kJpuDeviceName)) dev->attach();
}

struct RegisterObserver {
  RegisterObserver() { phys_observe_maps(kJpuRegBase, kJpuRegSize, on_map); }
} g_register_observer;

// Forgets the windows no longer mapped, and takes the handlers away when
// none is left; true while any is.
bool windows_mapped() {
  std::lock_guard<std::mutex> lock(g_trap_mutex);
  if (prune_windows(0, 0)) return true;
  remove_traps();
  return false;
}

// ---- The coder ----------------------------------------------------------------------

constexpr uint8_t kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

struct Plane {
  const uint8_t* base = nullptr;
  uint32_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t step = 1;  // 2 for an interleaved chroma plane
  uint8_t at(uint32_t x, uint32_t y) const {
    x = x < width ? x : width - 1;  // edge samples repeat past the picture
    y = y < height ? y : height - 1;
    return base[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * step];
  }
};

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void put(uint32_t code, uint32_t len) {
    for (int i = static_cast<int>(len) - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>(acc_ << 1 | (code >> i & 1));
      if (++n_ == 8) emit();
    }
  }
  void align() {
    while (n_ != 0) put(1, 1);
  }

 private:
  void emit() {
    out_.push_back(acc_);
    if (acc_ == 0xff) out_.push_back(0);
    acc_ = 0;
    n_ = 0;
  }
  std::vector<uint8_t>& out_;
  uint8_t acc_ = 0;
  int n_ = 0;
};

uint32_t category(int v) {
  uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
  uint32_t n = 0;
  while (a) {
    ++n;
    a >>= 1;
  }
  return n;
}

struct Coder {
  const uint32_t* huff;       // the loaded words, in the unit's order
  const uint32_t (*quant)[64];
  double cosines[8][8];

  Coder(const uint32_t* h, const uint32_t (*q)[64]) : huff(h), quant(q) {
    const double pi = std::acos(-1.0);
    for (int u = 0; u < 8; ++u)
      for (int x = 0; x < 8; ++x)
        cosines[u][x] = (u == 0 ? std::sqrt(0.5) : 1.0) * 0.5 * std::cos((2 * x + 1) * u * pi / 16);
  }

  // False when a symbol has no code in the loaded table.
  static bool code(BitWriter& bw, const uint32_t* table, uint32_t symbol) {
    uint32_t w = table[symbol];
    if (w == 0) return false;
    bw.put(w & 0xffff, (w >> 16) + 1);
    return true;
  }

  bool block(BitWriter& bw, const Plane& p, uint32_t x0, uint32_t y0, int comp, int& pred) const {
    double s[8][8], t[8][8];
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) s[y][x] = p.at(x0 + x, y0 + y) - 128.0;
    for (int y = 0; y < 8; ++y)
      for (int u = 0; u < 8; ++u) {
        double acc = 0;
        for (int x = 0; x < 8; ++x) acc += cosines[u][x] * s[y][x];
        t[y][u] = acc;
      }
    int zz[64];
    for (int k = 0; k < 64; ++k) {
      int v = kZigzag[k] / 8, u = kZigzag[k] % 8;
      double acc = 0;
      for (int y = 0; y < 8; ++y) acc += cosines[v][y] * t[y][u];
      long c = std::lround(acc);
      uint64_t mag = static_cast<uint64_t>(c < 0 ? -c : c);
      int q = static_cast<int>((mag * quant[comp][k] + (1u << 18)) >> 19);
      if (k > 0 && q > 1023) q = 1023;
      zz[k] = c < 0 ? -q : q;
    }
    const uint32_t* dc = huff + (comp == 0 ? JPU_HUFF_DC_LUMA : JPU_HUFF_DC_CHROMA);
    const uint32_t* ac = huff + (comp == 0 ? JPU_HUFF_AC_LUMA : JPU_HUFF_AC_CHROMA);
    int diff = zz[0] - pred;
    pred = zz[0];
    uint32_t cat = category(diff);
    if (cat > 11 || !code(bw, dc, cat)) return false;
    if (cat) bw.put(static_cast<uint32_t>(diff < 0 ? diff + (1 << cat) - 1 : diff), cat);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
      if (zz[k] == 0) {
        ++run;
        continue;
      }
      for (; run > 15; run -= 16)
        if (!code(bw, ac, 0xf0)) return false;
      uint32_t size = category(zz[k]);
      if (!code(bw, ac, static_cast<uint32_t>(run) << 4 | size)) return false;
      bw.put(static_cast<uint32_t>(zz[k] < 0 ? zz[k] + (1 << size) - 1 : zz[k]), size);
      run = 0;
    }
    if (run > 0 && !code(bw, ac, 0x00)) return false;
    return true;
  }
};

uint32_t reg(const std::vector<uint32_t>& regs, uint32_t offset) { return regs[offset / 4]; }

// Codes the picture the registers describe: SOS, the scan, EOI. False when
// the unit cannot read its source or code it with the loaded tables.
bool code_picture(const std::vector<uint32_t>& regs, const uint32_t* huff, const uint32_t (*quant)[64],
                  std::vector<uint8_t>& out) {
  const uint32_t size = reg(regs, JPU_REG_PIC_SIZE);
  const uint32_t aw = size >> 16, ah = size & 0xffff;
  const uint32_t info = reg(regs, JPU_REG_MCU_INFO);
  const uint32_t comps = info >> 12 & 0xf;
  const uint32_t luma = info >> 8 & 0xf;
  const uint32_t hmax = luma >> 2, vmax = luma & 3;
  if (aw == 0 || ah == 0 || (comps != 1 && comps != 3) || hmax < 1 || hmax > 2 || vmax < 1 || vmax > 2) return false;
  if (comps == 3 && ((info >> 4 & 0xf) != 5 || (info & 0xf) != 5)) return false;  // chroma is always 1x1
  if ((reg(regs, JPU_REG_ROT_MIR) & 0xf) != 0) return false;                      // not built: turned pictures

  const bool interleaved = reg(regs, JPU_REG_FB_CONFIG) & 1;
  Plane planes[3];
  planes[0].width = aw;
  planes[0].height = ah;
  planes[0].stride = reg(regs, JPU_REG_STRIDE_Y);
  const uint32_t addr[3] = {reg(regs, JPU_REG_SRC_Y), reg(regs, JPU_REG_SRC_CB), reg(regs, JPU_REG_SRC_CR)};
  for (uint32_t c = 1; c < comps; ++c) {
    planes[c].width = (aw + hmax - 1) / hmax;
    planes[c].height = (ah + vmax - 1) / vmax;
    planes[c].stride = reg(regs, JPU_REG_STRIDE_C);
    planes[c].step = interleaved ? 2 : 1;
  }
  for (uint32_t c = 0; c < comps; ++c) {
    Plane& p = planes[c];
    // An interleaved plane holds Cb, Cr pairs at the Cb address.
    uint64_t phys = (interleaved && c > 0) ? addr[1] + (c == 2 ? 1 : 0) : addr[c];
    size_t extent = static_cast<size_t>(p.height - 1) * p.stride + static_cast<size_t>(p.width - 1) * p.step + 1;
    p.base = phys_ptr(phys, extent);
    if (!p.base) return false;
  }

  // SOS: component i + 1 codes with tables 0 (luma) or 1 (chroma).
  out.insert(out.end(), {0xff, 0xda, 0x00, static_cast<uint8_t>(6 + 2 * comps), static_cast<uint8_t>(comps)});
  for (uint32_t c = 0; c < comps; ++c) {
    out.push_back(static_cast<uint8_t>(c + 1));
    out.push_back(c == 0 ? 0x00 : 0x11);
  }
  out.insert(out.end(), {0x00, 0x3f, 0x00});

  Coder coder(huff, quant);
  BitWriter bw(out);
  const uint32_t mcu_w = 8 * hmax, mcu_h = 8 * vmax;
  const uint32_t mcus_x = (aw + mcu_w - 1) / mcu_w, mcus_y = (ah + mcu_h - 1) / mcu_h;
  const uint32_t restart = reg(regs, JPU_REG_RST_INTERVAL);
  int pred[3] = {0, 0, 0};
  uint32_t count = 0, marker = 0;
  for (uint32_t my = 0; my < mcus_y; ++my)
    for (uint32_t mx = 0; mx < mcus_x; ++mx) {
      if (restart && count && count % restart == 0) {
        bw.align();
        out.push_back(0xff);
        out.push_back(static_cast<uint8_t>(0xd0 + (marker++ & 7)));
        pred[0] = pred[1] = pred[2] = 0;
      }
      ++count;
      for (uint32_t v = 0; v < vmax; ++v)
        for (uint32_t h = 0; h < hmax; ++h)
          if (!coder.block(bw, planes[0], mx * mcu_w + h * 8, my * mcu_h + v * 8, 0, pred[0])) return false;
      for (uint32_t c = 1; c < comps; ++c)
        if (!coder.block(bw, planes[c], mx * 8, my * 8, static_cast<int>(c), pred[c])) return false;
    }
  bw.align();
  out.push_back(0xff);
  out.push_back(0xd9);
  return true;
}

uint32_t* unit_regs() { return reinterpret_cast<uint32_t*>(phys_ptr(kJpuRegBase, kJpuRegSize)); }

void set_reg(uint32_t offset, uint32_t value) {
  if (uint32_t* r = unit_regs()) __atomic_store_n(r + offset / 4, value, __ATOMIC_SEQ_CST);
}
void raise_status(uint32_t bits) {
  if (uint32_t* r = unit_regs()) __atomic_fetch_or(r + JPU_REG_PIC_STATUS / 4, bits, __ATOMIC_SEQ_CST);
}
uint32_t get_reg(uint32_t offset) {
  uint32_t* r = unit_regs();
  return r ? __atomic_load_n(r + offset / 4, __ATOMIC_SEQ_CST) : 0;
}

}  // namespace

struct Jpu::Picture {
  uint32_t seq = 0;  // the start it answers; a later start replaces it
  std::vector<uint8_t> bytes;
  size_t written = 0;
  uint32_t base = 0;      // where the bytes go
  uint32_t write_ptr = 0; // the write pointer as programmed at the start
};

Jpu::Jpu(const std::string&) {}

Jpu::~Jpu() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_watcher();
  if (thread_.joinable()) thread_.join();
  windows_mapped();  // the handlers go when no window is left
}

std::unique_ptr<File> Jpu::open(const std::string&, int, mode_t) {
  errno = ENOENT;  // the unit is reached through /dev/mem only
  return nullptr;
}

void Jpu::attach() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_ || stop_) return;
  if (thread_.joinable()) thread_.join();  // it has decided to end
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void Jpu::set_stalled(bool stalled) {
  std::lock_guard<std::mutex> lock(mutex_);
  stalled_ = stalled;
}

int Jpu::pictures() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pictures_;
}

std::vector<uint32_t> Jpu::registers_at_start() {
  std::lock_guard<std::mutex> lock(mutex_);
  return regs_at_start_;
}

std::vector<uint32_t> Jpu::huffman_words() {
  std::lock_guard<std::mutex> lock(mutex_);
  return huff_;
}

std::vector<uint32_t> Jpu::quant_words(int component) {
  std::lock_guard<std::mutex> lock(mutex_);
  return component >= 0 && component < 3 ? quant_[component] : std::vector<uint32_t>{};
}

// Takes a started picture; false when it will never finish.
bool Jpu::start_picture(Picture& pic) {
  std::vector<uint32_t> regs(kRegWords);
  for (uint32_t i = 0; i < kRegWords; ++i) regs[i] = get_reg(i * 4);
  std::vector<uint32_t> huff(JPU_HUFF_WORDS);
  for (uint32_t i = 0; i < JPU_HUFF_WORDS; ++i) huff[i] = g_bus.huff[i].load(std::memory_order_relaxed);
  uint32_t quant[3][64];
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 64; ++k) quant[c][k] = g_bus.quant[c][k].load(std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pictures_;
    regs_at_start_ = regs;
    huff_ = huff;
    for (int c = 0; c < 3; ++c) quant_[c].assign(quant[c], quant[c] + 64);
    if (stalled_) return false;
  }
  if (!code_picture(regs, huff.data(), quant, pic.bytes)) {
    if (g_bus.start_seq.load(std::memory_order_acquire) == pic.seq) raise_status(JPU_STATUS_DONE | JPU_STATUS_BUFFER);
    return false;
  }
  pic.base = reg(regs, JPU_REG_BS_BASE);
  pic.write_ptr = reg(regs, JPU_REG_BS_WR_PTR);
  return true;
}

// Writes what fits below the end address; the rest waits for an acknowledged
// bitstream-buffer condition and more room.
void Jpu::write_out(Picture& pic) {
  if (g_bus.start_seq.load(std::memory_order_acquire) != pic.seq) {
    pic.written = pic.bytes.size();  // given up and replaced while it was coded
    return;
  }
  const uint32_t end = get_reg(JPU_REG_BS_END);
  if (end < pic.base) {
    raise_status(JPU_STATUS_DONE | JPU_STATUS_BUFFER);
    pic.written = pic.bytes.size();
    return;
  }
  const size_t room = end - pic.base;
  const size_t upto = std::min(room, pic.bytes.size());
  if (upto > pic.written) {
    uint8_t* dst = phys_ptr(static_cast<uint64_t>(pic.base) + pic.written, upto - pic.written);
    if (!dst) {
      raise_status(JPU_STATUS_DONE | JPU_STATUS_BUFFER);
      pic.written = pic.bytes.size();
      return;
    }
    std::memcpy(dst, pic.bytes.data() + pic.written, upto - pic.written);
    pic.written = upto;
  }
  set_reg(JPU_REG_BS_WR_PTR, static_cast<uint32_t>(pic.write_ptr + pic.written));
  raise_status(pic.written == pic.bytes.size() ? JPU_STATUS_DONE : JPU_STATUS_BUFFER);
}

void Jpu::run() {
  uint32_t seen_start = g_bus.start_seq.load(std::memory_order_acquire);
  uint32_t seen_ack = g_bus.ack_seq.load(std::memory_order_acquire);
  uint32_t seen_flush = g_bus.flush_seq.load(std::memory_order_acquire);
  std::optional<Picture> waiting;  // stopped on a full buffer
  auto last_check = std::chrono::steady_clock::now();
  for (;;) {
    struct pollfd p {g_bus.event_fd.load(), POLLIN, 0};
    ::poll(&p, 1, 20);
    uint64_t drained;
    while (p.fd >= 0 && ::read(p.fd, &drained, sizeof drained) > 0) {
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    uint32_t s = g_bus.start_seq.load(std::memory_order_acquire);
    if (s != seen_start) {
      seen_start = s;
      seen_ack = g_bus.ack_seq.load(std::memory_order_acquire);
      seen_flush = g_bus.flush_seq.load(std::memory_order_acquire);
      waiting.reset();
      Picture pic;
      pic.seq = s;
      if (start_picture(pic)) {
        write_out(pic);
        if (pic.written < pic.bytes.size()) waiting = std::move(pic);
      }
      continue;
    }
    uint32_t f = g_bus.flush_seq.load(std::memory_order_acquire);
    if (f != seen_flush) {
      seen_flush = f;
      waiting.reset();
    }
    uint32_t a = g_bus.ack_seq.load(std::memory_order_acquire);
    if (a != seen_ack) {
      seen_ack = a;
      if (waiting && !(get_reg(JPU_REG_PIC_STATUS) & JPU_STATUS_BUFFER)) {
        write_out(*waiting);
        if (waiting->written == waiting->bytes.size()) waiting.reset();
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now - last_check > std::chrono::milliseconds(100)) {
      last_check = now;
      std::lock_guard<std::mutex> lock(mutex_);
      if (!windows_mapped()) {
        running_ = false;
        return;
      }
    }
  }
}

ZEL_BOARD_DEVICE(Jpu, kJpuDeviceName);

}  // namespace board::emu
