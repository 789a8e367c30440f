// KS X 1001 to Unicode: cell (first byte, second byte) of the EUC-KR double
// byte range is entry first * 94 + second - 15295; 0xFFFF where the cell is
// unassigned.
#pragma once

#include <stdint.h>

constexpr int kKsx1001Cells = 8741;
extern const uint16_t kKsx1001ToUnicode[kKsx1001Cells];
