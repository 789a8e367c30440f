// The tables of the JPU encoder: the typical Huffman tables of ITU-T T.81
// Annex K, the quantisation tables of the four quality levels, the unit's
// quantisation reciprocals and the component entries of each source format.
#pragma once

#include <stdint.h>

#include "media/record/jpu/jpu_enc.h"

constexpr int JPU_FORMATS = JPU_SRC_400 + 1;  // the JPU_SRC_* source formats
constexpr int JPU_QUANT_LEVELS = 4;

// Huffman tables in the order 0 DC luminance, 1 AC luminance, 2 DC
// chrominance, 3 AC chrominance: BITS (codes per length 1..16) and HUFFVAL.
extern const uint8_t cDefHuffBits[4][16];
extern const uint8_t cDefHuffVal[4][162];
constexpr int JPU_HUFF_DC_VALUES = 12;
constexpr int JPU_HUFF_AC_VALUES = 162;

// Quantisation tables by level, 0 luminance and 1 chrominance, in the zig-zag
// order of the DQT segment.
extern const uint8_t (&cJpuQuantTab)[JPU_QUANT_LEVELS][2][64];

// The unit's reciprocals floor(2^19 / q), by format, level and component.
extern const uint64_t (&QMAT_DATA_TAB)[JPU_FORMATS][JPU_QUANT_LEVELS][3][64];

// The natural (row-major) position of each zig-zag index.
extern const uint8_t (&cJpuZigzag)[64];

// A component entry of the open record.
struct JpuComponentEntry {
  uint8_t index;
  uint8_t h;
  uint8_t v;
  uint8_t quant_table;
  uint8_t dc_table;
  uint8_t ac_table;
};
static_assert(sizeof(JpuComponentEntry) == 6);
extern const JpuComponentEntry cJpuComponents[JPU_FORMATS][4];
