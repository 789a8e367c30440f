// The four peripheral register blocks that the register tool maps through
// /dev/mem, 2048 bytes each: blocks 0 and 2 take 32-bit accesses, 1 and 3
// byte accesses.
#pragma once

#include <stdint.h>

namespace board::satareg {

constexpr uint32_t kWindowBytes = 2048;
constexpr uint32_t kBlockBase[4] = {0xF0820000u, 0xF0830000u, 0xF0850000u, 0xF0870000u};
constexpr bool kBlockByteWide[4] = {false, true, false, true};

}  // namespace board::satareg
