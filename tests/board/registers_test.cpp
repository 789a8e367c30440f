// Register windows: accesses to a window on an emulated unit reach the unit
// with the unit's offsets, accesses to any other window are plain memory.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/emu/device.h"
#include "board/emu/physmem.h"
#include "tests/support/board_root.h"

namespace {

// A unit that logs every access; reads answer a pattern of the offset.
class ProbeUnit : public board::emu::RegisterUnit {
 public:
  struct Access {
    bool write;
    uint32_t offset;
    uint32_t value;
    unsigned width;
    bool operator==(const Access&) const = default;
  };
  uint32_t read(uint32_t offset, unsigned width) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back({false, offset, 0, width});
    return width == 4 ? 0xa5000000u | offset : (offset & 0xff) ^ 0x5a;
  }
  void write(uint32_t offset, uint32_t value, unsigned width) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back({true, offset, value, width});
  }
  std::vector<Access> accesses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  std::mutex mutex_;
  std::vector<Access> log_;
};

// One unit inside the emulated memory, one outside it (as the peripheral
// blocks of the chip are).
constexpr uint32_t kInMemory = 0x7f000000u;
constexpr uint32_t kInMemorySize = 0x2000;
constexpr uint32_t kOutside = 0xe0100000u;
constexpr uint32_t kOutsideSize = 0x800;
ZEL_BOARD_REGISTERS(ProbeUnit, kInMemory, kInMemorySize);
ZEL_BOARD_REGISTERS(ProbeUnit, kOutside, kOutsideSize);

using Access = ProbeUnit::Access;

class RegistersTest : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    mem_ = board_open("/dev/mem", O_RDWR | O_SYNC);
    ASSERT_GE(mem_, 0);
  }
  void TearDown() override {
    if (mem_ >= 0) board_close(mem_);
  }
  uint8_t* map(uint32_t phys, size_t len) {
    void* m = board_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, mem_, phys);
    return m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
  }
  std::shared_ptr<ProbeUnit> unit(uint32_t phys) { return board::emu::register_unit<ProbeUnit>(phys); }
  int mem_ = -1;
};

TEST_F(RegistersTest, AWindowOnAUnitReachesItAtTheUnitsOffsets) {
  struct Case {
    const char* what;
    uint32_t unit_base, window_phys;
    size_t len;
  };
  const Case cases[] = {
      {"in memory, from the base", kInMemory, kInMemory, kInMemorySize},
      {"in memory, from inside a page", kInMemory, kInMemory + 0x404, 0x100},
      {"outside memory", kOutside, kOutside, kOutsideSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t* w = map(c.window_phys, c.len);
    ASSERT_NE(w, nullptr);
    const uint32_t at = c.window_phys - c.unit_base;  // unit offset of the window's start
    board_reg_write32(w, 8, 0xdeadbeef);
    board_reg_write8(w, 13, 0x17);
    EXPECT_EQ(board_reg_read32(w, 0x20), 0xa5000000u | (at + 0x20));
    EXPECT_EQ(board_reg_read8(w, 3), ((at + 3) & 0xff) ^ 0x5a);
    const std::vector<Access> expected = {
        {true, at + 8, 0xdeadbeef, 4}, {true, at + 13, 0x17, 1}, {false, at + 0x20, 0, 4}, {false, at + 3, 0, 1}};
    auto u = unit(c.unit_base);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->accesses(), expected);
    EXPECT_EQ(board_munmap(w, c.len), 0);
    board_set_root(root.dir());  // the units start afresh
    EXPECT_NE(unit(c.unit_base), u);
    EXPECT_TRUE(unit(c.unit_base)->accesses().empty());
  }
}

TEST_F(RegistersTest, AWindowOnMemoryIsPlainMemory) {
  uint8_t* a = map(0x40000000u, 4096);
  uint8_t* b = map(0x40000000u, 4096);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  board_reg_write32(a, 16, 0x11223344);
  board_reg_write8(a, 20, 0x99);
  uint32_t word;
  std::memcpy(&word, b + 16, 4);
  EXPECT_EQ(word, 0x11223344u);
  EXPECT_EQ(b[20], 0x99);
  b[24] = 0x42;
  EXPECT_EQ(board_reg_read8(a, 24), 0x42);
  EXPECT_EQ(board_reg_read32(a, 16), 0x11223344u);
  EXPECT_EQ(board_munmap(a, 4096), 0);
  EXPECT_EQ(board_munmap(b, 4096), 0);
}

TEST_F(RegistersTest, OnlyMappedAlignedAccessesReachAUnit) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Addresses outside the memory map only where a unit answers.
  EXPECT_EQ(board_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mem_, 0xe0200000), MAP_FAILED);
  EXPECT_EQ(errno, EINVAL);

  uint8_t* w = map(kInMemory, 2 * page);
  ASSERT_NE(w, nullptr);
  auto u = unit(kInMemory);
  // A misaligned access goes nowhere.
  board_reg_write32(w, 2, 1);
  EXPECT_EQ(board_reg_read32(w, 6), 0u);
  EXPECT_TRUE(u->accesses().empty());

  // Half of the window unmapped: the other half still reaches the unit, and
  // other memory put where the first half was is plain memory again.
  ASSERT_EQ(board_munmap(w, page), 0);
  board_reg_write32(w + page, 4, 5);
  void* other = mmap(w, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  ASSERT_EQ(other, w);
  board_reg_write32(w, 4, 6);
  uint32_t word;
  std::memcpy(&word, w + 4, 4);
  EXPECT_EQ(word, 6u);
  EXPECT_EQ(u->accesses(), (std::vector<Access>{{true, static_cast<uint32_t>(page) + 4, 5, 4}}));
  munmap(w, page);
  EXPECT_EQ(board_munmap(w + page, page), 0);
}

TEST_F(RegistersTest, TwoThreadsAtOnceEachAccessReachesTheUnit) {
  uint8_t* w = map(kInMemory, kInMemorySize);
  ASSERT_NE(w, nullptr);
  constexpr uint32_t kWrites = 5000;
  auto writer = [w](uint32_t offset) {
    for (uint32_t i = 0; i < kWrites; ++i) board_reg_write32(w, offset, i);
  };
  std::thread a(writer, 0), b(writer, 4);
  a.join();
  b.join();
  uint32_t next[2] = {0, 0};
  for (const Access& x : unit(kInMemory)->accesses()) {
    ASSERT_TRUE(x.write && x.width == 4 && x.offset <= 4);
    EXPECT_EQ(x.value, next[x.offset / 4]++);  // each thread's writes in its order
  }
  EXPECT_EQ(next[0], kWrites);
  EXPECT_EQ(next[1], kWrites);
  EXPECT_EQ(board_munmap(w, kInMemorySize), 0);
}

}  // namespace
