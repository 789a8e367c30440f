// Register accesses of the host board: a window on an emulated unit goes to
// the unit, any other window to the memory behind it.
#include <inttypes.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "board/board.h"
#include "board/emu/device.h"
#include "board/emu/physmem.h"
#include "board/mmio.h"

namespace board::emu {

namespace {

// The instance is null until the first access to the unit, and again after reset_register_units.
struct UnitEntry {
  uint64_t base;
  uint64_t size;
  RegisterFactory factory;
  std::shared_ptr<RegisterUnit> instance;
};

struct Units {
  std::mutex mutex;
  std::vector<UnitEntry> entries;
};

// Built on first use, so a registration made during static initialisation finds it in whatever
// order the files initialise.
Units& units() {
  static Units* u = new Units;  // outlives every static user
  return *u;
}

// Subtracts instead of adding phys and len, which could wrap; len <= size keeps the last
// subtraction from going below zero. With base 0x1000 and size 0x100, four bytes at 0x10fc fit
// (0xfc <= 0xfc), at 0x10fd they do not.
bool inside(const UnitEntry& e, uint64_t phys, uint64_t len) {
  return phys >= e.base && len <= e.size && phys - e.base <= e.size - len;
}

// The unit under [phys, phys + len), created if needed; call with the mutex.
std::shared_ptr<RegisterUnit> unit_at(Units& u, uint64_t phys, uint64_t len, uint64_t* base) {
  for (UnitEntry& e : u.entries) {
    if (!inside(e, phys, len)) continue;
    // The factory runs with the mutex held, so it must not call the functions here that take it.
    if (!e.instance) e.instance = e.factory();
    *base = e.base;
    return e.instance;
  }
  return nullptr;
}

// The unit a register access at addr goes to, with the offset in the unit.
// A misaligned access to a unit is reported and goes nowhere (*dropped).
std::shared_ptr<RegisterUnit> route(const volatile void* addr, unsigned width, const char* call, uint32_t* offset,
                                    bool* dropped) {
  *dropped = false;
  uint64_t phys = 0;
  // No physical address behind the pointer: null with *dropped false sends the caller to a plain
  // memory access.
  if (!phys_window(addr, width, &phys)) return nullptr;
  uint64_t base = 0;
  std::shared_ptr<RegisterUnit> unit;
  {
    // The lock covers only the lookup. The shared pointer keeps the unit alive through the access
    // even if reset_register_units runs meanwhile.
    Units& u = units();
    std::lock_guard<std::mutex> lock(u.mutex);
    unit = unit_at(u, phys, width, &base);
  }
  if (unit && phys % width != 0) {
    fprintf(stderr, "[%s] [%d] misaligned register access at 0x%08" PRIx64 " dropped\n", call, __LINE__, phys);
    *dropped = true;
    return nullptr;
  }
  *offset = static_cast<uint32_t>(phys - base);
  return unit;
}

template <class T>
T read_register(const volatile void* window, uint32_t offset, const char* call) {
  const volatile uint8_t* at = static_cast<const volatile uint8_t*>(window) + offset;
  uint32_t unit_offset = 0;
  bool dropped = false;
  if (auto unit = route(at, sizeof(T), call, &unit_offset, &dropped))
    return static_cast<T>(unit->read(unit_offset, sizeof(T)));
  // A dropped read gives 0 and must not fall through to the memory behind the window.
  if (dropped) return 0;
  return mmio::read<T>(window, offset);
}

template <class T>
void write_register(volatile void* window, uint32_t offset, T value, const char* call) {
  volatile uint8_t* at = static_cast<volatile uint8_t*>(window) + offset;
  uint32_t unit_offset = 0;
  bool dropped = false;
  if (auto unit = route(at, sizeof(T), call, &unit_offset, &dropped)) {
    unit->write(unit_offset, value, sizeof(T));
    return;
  }
  if (!dropped) mmio::write<T>(window, offset, value);
}

}  // namespace

// Ranges are searched in the order they were added, so where two overlap the earlier one serves
// the access.
RegisterRegistration::RegisterRegistration(uint64_t base, uint64_t size, RegisterFactory factory) {
  Units& u = units();
  std::lock_guard<std::mutex> lock(u.mutex);
  u.entries.push_back(UnitEntry{base, size, std::move(factory), nullptr});
}

// Any address within the unit will do, not only its base. The unit is created if it does not exist
// yet.
std::shared_ptr<RegisterUnit> find_register_unit(uint64_t phys) {
  Units& u = units();
  std::lock_guard<std::mutex> lock(u.mutex);
  uint64_t base = 0;
  return unit_at(u, phys, 1, &base);
}

// Unlike find_register_unit, this creates no unit. The whole range must lie in a single entry.
bool register_range(uint64_t phys, uint64_t len) {
  Units& u = units();
  std::lock_guard<std::mutex> lock(u.mutex);
  for (const UnitEntry& e : u.entries)
    if (inside(e, phys, len)) return true;
  return false;
}

// The entries and their factories stay, so the next access builds a fresh unit. Destroying outside
// the lock lets a unit's destructor use the lookups without deadlock.
void reset_register_units() {
  std::vector<std::shared_ptr<RegisterUnit>> dropped;  // destroyed outside the lock
  {
    Units& u = units();
    std::lock_guard<std::mutex> lock(u.mutex);
    for (UnitEntry& e : u.entries) dropped.push_back(std::move(e.instance));
  }
}

}  // namespace board::emu

uint32_t board_reg_read32(const volatile void* window, uint32_t offset) {
  return board::emu::read_register<uint32_t>(window, offset, __func__);
}

void board_reg_write32(volatile void* window, uint32_t offset, uint32_t value) {
  board::emu::write_register<uint32_t>(window, offset, value, __func__);
}

uint8_t board_reg_read8(const volatile void* window, uint32_t offset) {
  return board::emu::read_register<uint8_t>(window, offset, __func__);
}

void board_reg_write8(volatile void* window, uint32_t offset, uint8_t value) {
  board::emu::write_register<uint8_t>(window, offset, value, __func__);
}
