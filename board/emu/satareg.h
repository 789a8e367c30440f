// The register blocks behind the register tool (board/satareg.h): each a
// 2048-byte window of plain read/write registers, keeping every write so a
// test can see what reached the bus.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "board/emu/device.h"
#include "board/satareg.h"

namespace board::emu {

class SataregBlock : public RegisterUnit {
 public:
  struct Access {
    uint32_t offset;
    uint32_t value;
    unsigned width;
  };
  uint32_t read(uint32_t offset, unsigned width) override;
  void write(uint32_t offset, uint32_t value, unsigned width) override;
  // ---- Test hooks ----
  void set(uint32_t offset, uint32_t value, unsigned width);
  std::vector<Access> writes();

 private:
  std::mutex mutex_;
  uint8_t regs_[board::satareg::kWindowBytes] = {};
  std::vector<Access> writes_;
};

}  // namespace board::emu
