// The register blocks behind the register tool (board/satareg.h): each a
// 2048-byte window of plain read/write registers, keeping every write so a
// test can see what reached the bus. The registers hold their values from
// one program to the next, as the chip's do: they live in a state file of
// the root (.board/satareg-<base>.regs) that every process maps.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "board/emu/device.h"
#include "board/satareg.h"

namespace board::emu {

class SataregBlock : public RegisterUnit {
 public:
  explicit SataregBlock(uint32_t base);
  ~SataregBlock() override;
  struct Access {
    uint32_t offset;
    uint32_t value;
    unsigned width;
  };
  uint32_t read(uint32_t offset, unsigned width) override;
  void write(uint32_t offset, uint32_t value, unsigned width) override;
  bool usable() override;
  // ---- Test hooks ----
  void set(uint32_t offset, uint32_t value, unsigned width);
  std::vector<Access> writes();

 private:
  // Maps the state file when it is not mapped yet; false when it cannot be.
  bool attach_locked();
  std::mutex mutex_;
  static constexpr size_t kBytes = board::satareg::kWindowBytes;
  uint32_t base_;
  uint8_t* regs_;  // the state file's bytes, or own_ while it cannot be made
  uint8_t own_[kBytes] = {};
  bool shared_ = false;
  std::vector<Access> writes_;
};

}  // namespace board::emu
