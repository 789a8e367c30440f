/*
 * Supplies the encoder's constant tables, computed at compile time where they are not written out.
 * The Huffman codes and the component entries are plain literals. The quantisation values come
 * from quant_value, which make_quant collects into kQuant, and make_qmat divides a fixed power of
 * two by those same values to fill kQmat. The divisors for the JPEG header and the reciprocals for
 * the unit therefore share one source and cannot drift apart. The exported names are references
 * bound to the arrays inside these objects, so nothing has to be initialised or called first.
 */
#include "media/record/jpu/jpu_tables.h"

// ---- Huffman tables (ITU-T T.81 Annex K, tables K.3 to K.6) -------------------

const uint8_t cDefHuffBits[4][16] = {
    // K.3 DC luminance
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
    // K.5 AC luminance
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
    // K.4 DC chrominance
    {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    // K.6 AC chrominance
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
};

// The DC rows list 12 values and the AC rows 162, and the rest of a DC row is zero-filled. The
// counts in a row of cDefHuffBits must add up to the same number: the first row gives 1 + 5 + 6 *
// 1 = 12.
const uint8_t cDefHuffVal[4][162] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
     0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
     0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
     0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
     0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
     0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
     0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
     0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
     0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
     0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
     0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
     0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
     0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
     0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
     0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa},
};

// ---- Quantisation tables --------------------------------------------------------

namespace {

// ITU-T T.81 Annex K, tables K.1 (luminance) and K.2 (chrominance), row-major.
constexpr uint8_t kAnnexKLuma[64] = {
    16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
    69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99,
};
constexpr uint8_t kAnnexKChroma[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};
// Each entry is row * 8 + column, so index 2 holds 8, the first value of the second row.
constexpr uint8_t kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// The level-2 tables are the unit's own; of the other levels the unit fixes
// the first eight values, and the rest follow: levels 0 and 1 the shape of the
// Annex K tables scaled to those values, level 3 a rise to 8 at the highest
// frequencies.
constexpr uint8_t kLevel2[2][64] = {
    {6,  4,  4,  4,  5,  4,  6,  5,  5,  6,  9,  6,  5,  6,  9,  11, 8,  6,  6,  8,  11, 12,
     10, 10, 11, 10, 10, 12, 16, 12, 12, 12, 12, 12, 12, 16, 12, 12, 12, 12, 12, 12, 12, 12,
     12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12},
    {7,  7,  7,  13, 12, 13, 24, 16, 16, 24, 20, 14, 14, 14, 20, 20, 14, 14, 14, 14, 20, 17,
     12, 12, 12, 12, 12, 17, 17, 12, 12, 12, 12, 12, 12, 17, 12, 12, 12, 12, 12, 12, 12, 12,
     12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12},
};
constexpr uint8_t kFirstEight[4][2][8] = {
    {{20, 17, 17, 26, 18, 26, 41, 24}, {21, 26, 26, 33, 29, 33, 34, 24}},
    {{12, 8, 8, 8, 9, 8, 12, 9}, {13, 11, 11, 13, 14, 13, 16, 14}},
    {{6, 4, 4, 4, 5, 4, 6, 5}, {7, 7, 7, 13, 12, 13, 24, 16}},
    {{1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 2, 2, 2, 4, 3}},
};
// Scale of the Annex K shape, in percent, for levels 0 and 1 (luma, chroma).
constexpr int kScalePercent[2][2] = {{180, 130}, {70, 65}};

// Takes k as a zig-zag index. The order of the tests matters: level 2 is complete by itself, then
// the fixed first eight values win, and just the remainder is calculated.
constexpr uint8_t quant_value(int level, int chroma, int k) {
  if (level == 2) return kLevel2[chroma][k];
  if (k < 8) return kFirstEight[level][chroma][k];
  // Spreads the rise over the 55 steps from k = 8 to k = 63, with 27 added to round to nearest.
  // Luma goes from 1 to 1 + 412 / 55 = 8, chroma from 3 to 3 + 302 / 55 = 8.
  if (level == 3) return static_cast<uint8_t>(chroma ? 3 + (5 * (k - 8) + 27) / 55 : 1 + (7 * (k - 8) + 27) / 55);
  // The Annex K tables are row-major, so the zig-zag index has to be translated before the lookup.
  int base = chroma ? kAnnexKChroma[kZigzag[k]] : kAnnexKLuma[kZigzag[k]];
  // Percentage rounded to nearest. Level 0 luma at k = 8 reads position 17, which is 13, and gives
  // (2340 + 50) / 100 = 23.
  int v = (base * kScalePercent[level][chroma] + 50) / 100;
  // Zero would become a divisor in make_qmat, and more than 255 would not fit the byte. The
  // present scales stay inside: the largest luma value, 121 at 180 percent, gives 218.
  return static_cast<uint8_t>(v < 1 ? 1 : v > 255 ? 255 : v);
}

// The array sits in a struct because a function cannot return a bare array.
struct QuantTabs {
  uint8_t q[JPU_QUANT_LEVELS][2][64];
};
constexpr QuantTabs make_quant() {
  QuantTabs t{};
  for (int l = 0; l < JPU_QUANT_LEVELS; ++l)
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < 64; ++k) t.q[l][c][k] = quant_value(l, c, k);
  return t;
}
constexpr QuantTabs kQuant = make_quant();

struct QmatTab {
  uint64_t e[JPU_FORMATS][JPU_QUANT_LEVELS][3][64];
};
constexpr QmatTab make_qmat() {
  QmatTab t{};
  for (int f = 0; f < JPU_FORMATS; ++f)
    for (int l = 0; l < JPU_QUANT_LEVELS; ++l)
      for (int c = 0; c < 3; ++c) {
        // A luma-only source uses the luminance table for all three component slots; in the other
        // formats the second and third component share the chrominance table.
        int table = (f == static_cast<int>(JPU_SRC_400) || c == 0) ? 0 : 1;
        // The division rounds down: 524288 / 6 = 87381. The divisor is at least 1 thanks to the
        // limit in quant_value.
        for (int k = 0; k < 64; ++k) t.e[f][l][c][k] = (uint64_t{1} << 19) / kQuant.q[l][table][k];
      }
  return t;
}
constexpr QmatTab kQmat = make_qmat();
// 5 formats * 4 levels * 3 components * 64 values * 8 bytes. A change of any dimension or of the
// entry width stops the build here.
static_assert(sizeof(kQmat) == 30720);
// Pins two level 2 luma values, for the divisors 6 and 4, so a slip in the table order or the
// scale is caught at compile time.
static_assert(kQmat.e[0][2][0][0] == 87381 && kQmat.e[0][2][0][1] == 131072);

}  // namespace

// The references give these arrays external linkage through the header although the objects stay
// private here; no data is copied.
const uint8_t (&cJpuZigzag)[64] = kZigzag;
const uint8_t (&cJpuQuantTab)[JPU_QUANT_LEVELS][2][64] = kQuant.q;
const uint64_t (&QMAT_DATA_TAB)[JPU_FORMATS][JPU_QUANT_LEVELS][3][64] = kQmat.e;

// ---- Component entries ------------------------------------------------------------

const JpuComponentEntry cJpuComponents[JPU_FORMATS][4] = {
    {{0, 2, 2, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, {2, 1, 1, 1, 1, 1}, {3, 0, 0, 0, 0, 0}},
    {{0, 2, 1, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, {2, 1, 1, 1, 1, 1}, {3, 0, 0, 0, 0, 0}},
    {{0, 1, 2, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, {2, 1, 1, 1, 1, 1}, {3, 0, 0, 0, 0, 0}},
    {{0, 1, 1, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, {2, 1, 1, 1, 1, 1}, {3, 0, 0, 0, 0, 0}},
    {{0, 1, 1, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0}, {3, 0, 0, 0, 0, 0}},
};
