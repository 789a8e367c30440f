/*
 * Packs given quantised spectra into complete Layer III frames. The main data goes into a
 * BitWriter of its own first, because the side information that precedes it in the frame must
 * state its lengths; header and side information then go into a second one. The two are joined and
 * zero-filled to the length the header implies, so a reader finds the next frame where it expects
 * it.
 */
#include "tests/mp3/mp3_writer.h"

#include <stdlib.h>

namespace {

struct BitWriter {
  std::vector<uint8_t> bytes;
  int64_t bits = 0;
  // Writes the low n bits of v, highest first, and starts a new byte at each multiple of eight. On
  // an empty writer put(5, 3) leaves 0xA0; with n = 0 nothing is written.
  void put(uint32_t v, int32_t n) {
    for (int32_t i = n - 1; i >= 0; i--) {
      if ((bits & 7) == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (bits & 7));
      bits++;
    }
  }
};

const int32_t kBitrate[2][15] = {{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
                                 {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
const int32_t kRate[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
// Indexed by table, block kind (long, short, mixed) and part, as write_sf_lsf reads it. The parts
// add up to 21 long bands, to 36 = 12 bands * 3 windows, or to 33 = 6 long bands + 9 * 3.
const uint8_t kNrOfSfb[6][3][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},       {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
    {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}}, {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
    {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},     {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}}};

// MPEG-1 scale-factor compression 15: 4 bits for the low bands, 3 for the high.
constexpr int32_t kSfc1 = 15, kSlen1 = 4, kSlen2 = 3;
// Lower rates: 399 gives bit lengths {4, 4, 3, 3} (table 0); for the right
// channel of an intensity frame 344 + scale gives {4, 4, 4} (table 3).
constexpr int32_t kSfcLsf = 399, kSfcLsfIs = 344;

void write_values(BitWriter& w, const mp3w_granule& g) {
  for (int32_t i = 0; i < 576; i += 2) {
    int32_t v[2] = {g.q[i], g.q[i + 1]};
    int32_t a[2], ext[2];
    for (int32_t k = 0; k < 2; k++) {
      int32_t m = abs(v[k]);
      // 15 marks an escape and its 4 extra bits add at most 15, so 30 is the largest value that
      // can be coded.
      if (m > 30) m = 30;
      a[k] = m >= 15 ? 15 : m;
      ext[k] = m - a[k];
    }
    const int32_t s = (a[0] << 4) | a[1];
    w.put(mp3w_table24_code[s], mp3w_table24_length[s]);
    // Extra bits come before the sign, and the first value is finished before the second. The pair
    // (-17, 3) uses code 0xF3, then 2 in four bits, sign 1, sign 0. A zero has no sign bit.
    for (int32_t k = 0; k < 2; k++) {
      if (a[k] == 15) w.put(static_cast<uint32_t>(ext[k]), 4);
      if (a[k]) w.put(v[k] < 0 ? 1 : 0, 1);
    }
  }
}

void write_sf_lsf(BitWriter& w, const mp3w_granule& g, bool is_right) {
  const int32_t table = is_right ? 3 : 0;
  const int32_t slen[4] = {4, 4, is_right ? 4 : 3, is_right ? 0 : 3};
  const int32_t kind = g.block_type == 2 ? (g.mixed ? 2 : 1) : 0;
  const int32_t long_count = kind == 0 ? 21 : (kind == 2 ? 6 : 0);
  // In a mixed block the six long bands replace the first three short bands, so the short ones
  // start at 3.
  int32_t lsfb = 0, ssfb = kind == 2 ? 3 : 0, win = 0;
  for (int32_t part = 0; part < 4; part++) {
    for (int32_t i = 0; i < kNrOfSfb[table][kind][part]; i++) {
      uint32_t v;
      if (lsfb < long_count) {
        v = g.sfl[lsfb++];
      } else {
        // The window runs fastest: all three windows of a band are written before the next band.
        v = g.sfs[ssfb][win];
        if (++win == 3) {
          win = 0;
          ssfb++;
        }
      }
      // The mask keeps a factor within its field, so 9 in three bits becomes 1. A part of length 0
      // writes nothing.
      w.put(v & ((1u << slen[part]) - 1), slen[part]);
    }
  }
}

}  // namespace

bool mp3w_write_frame(const mp3w_frame& f, std::vector<uint8_t>* out) {
  const bool mpeg1 = f.version == 1;
  const int32_t nch = f.mode == 3 ? 1 : 2;
  const int32_t ngr = mpeg1 ? 2 : 1;
  const int32_t row = mpeg1 ? 0 : (f.version == 0 ? 1 : 2);
  const int32_t rate = kRate[row][f.rate_index];
  const int32_t bitrate = kBitrate[mpeg1 ? 0 : 1][f.bitrate_index] * 1000;
  // The division truncates, which matches the padding bit of 0 written below: 144 * 320000 / 44100
  // gives 1044 bytes.
  const int32_t frame_len = (mpeg1 ? 144 : 72) * bitrate / rate;
  const int32_t side_len = mpeg1 ? (nch == 1 ? 17 : 32) : (nch == 1 ? 9 : 17);

  // Main data first: the side information needs the part 2 and 3 lengths.
  BitWriter main;
  int32_t part23[2][2];
  for (int32_t gr = 0; gr < ngr; gr++) {
    for (int32_t ch = 0; ch < nch; ch++) {
      const mp3w_granule& g = f.gr[gr][ch];
      const int64_t start = main.bits;
      if (mpeg1) {
        if (g.block_type == 2) {
          int32_t sfb = 0;
          if (g.mixed) {
            for (; sfb < 8; sfb++) main.put(g.sfl[sfb] & 15, kSlen1);
            // Eight long bands cover the same lines as the first three short bands at MPEG-1
            // rates, so the short factors go on from band 3.
            sfb = 3;
          }
          for (; sfb < 12; sfb++)
            for (int32_t w = 0; w < 3; w++) main.put(g.sfs[sfb][w] & (sfb < 6 ? 15 : 7), sfb < 6 ? kSlen1 : kSlen2);
        } else {
          for (int32_t sfb = 0; sfb < 21; sfb++) main.put(g.sfl[sfb] & (sfb < 11 ? 15 : 7), sfb < 11 ? kSlen1 : kSlen2);
        }
      } else {
        write_sf_lsf(main, g, ch == 1 && (f.mode_ext & 1));
      }
      write_values(main, g);
      // Scale factors and values are counted together, in bits. Granules follow each other without
      // byte alignment; only the end of the main data is rounded up to a byte.
      part23[gr][ch] = static_cast<int32_t>(main.bits - start);
    }
  }
  const int32_t main_len = static_cast<int32_t>(main.bytes.size());
  // Checked before anything is appended, so a frame that does not fit leaves the output as it was.
  if (4 + side_len + main_len > frame_len) return false;

  BitWriter w;
  const int32_t vbits = f.version == 1 ? 3 : (f.version == 0 ? 2 : 0);
  w.put(0x7FF, 11);
  w.put(static_cast<uint32_t>(vbits), 2);
  w.put(1, 2);  // Layer III
  w.put(1, 1);  // no CRC
  w.put(static_cast<uint32_t>(f.bitrate_index), 4);
  w.put(static_cast<uint32_t>(f.rate_index), 2);
  w.put(0, 1);  // padding
  w.put(0, 1);
  w.put(static_cast<uint32_t>(f.mode), 2);
  w.put(static_cast<uint32_t>(f.mode_ext), 2);
  w.put(0, 4);  // copyright, original, emphasis
  if (mpeg1) {
    // Main data offset 0: the frame borrows no bytes from earlier ones.
    w.put(0, 9);
    w.put(0, nch == 1 ? 5 : 3);
    w.put(0, 4 * nch);  // no scale-factor sharing
  } else {
    w.put(0, 8);
    w.put(0, nch == 1 ? 1 : 2);
  }
  for (int32_t gr = 0; gr < ngr; gr++) {
    for (int32_t ch = 0; ch < nch; ch++) {
      const mp3w_granule& g = f.gr[gr][ch];
      w.put(static_cast<uint32_t>(part23[gr][ch]), 12);
      // The field counts pairs of lines: 288 * 2 = 576, as write_values codes them.
      w.put(288, 9);
      w.put(static_cast<uint32_t>(g.global_gain), 8);
      if (mpeg1) {
        w.put(kSfc1, 4);
      } else {
        const bool is_right = ch == 1 && (f.mode_ext & 1);
        // The choice has to agree with the one passed to write_sf_lsf, or a reader would take the
        // factors with the wrong bit lengths.
        w.put(static_cast<uint32_t>(is_right ? kSfcLsfIs + g.intensity_scale : kSfcLsf), 9);
      }
      // Both branches write 22 bits after the flag, so side_len holds for any block type. For
      // MPEG-1 stereo that is 20 + 4 * 59 = 256 bits, or 32 bytes.
      if (g.block_type != 0) {
        w.put(1, 1);
        w.put(static_cast<uint32_t>(g.block_type), 2);
        w.put(static_cast<uint32_t>(g.mixed), 1);
        // With window switching just two table numbers are coded, and the region counts are left
        // out.
        w.put(24, 5);
        w.put(24, 5);
        for (int32_t i = 0; i < 3; i++) w.put(static_cast<uint32_t>(g.subblock_gain[i]), 3);
      } else {
        w.put(0, 1);
        for (int32_t i = 0; i < 3; i++) w.put(24, 5);
        w.put(static_cast<uint32_t>(g.region0), 4);
        w.put(static_cast<uint32_t>(g.region1), 3);
      }
      if (mpeg1) w.put(static_cast<uint32_t>(g.preflag), 1);
      w.put(static_cast<uint32_t>(g.sf_scale), 1);
      w.put(0, 1);  // count1 table A (no count1 region is written)
    }
  }
  out->insert(out->end(), w.bytes.begin(), w.bytes.end());
  out->insert(out->end(), main.bytes.begin(), main.bytes.end());
  out->resize(out->size() + static_cast<size_t>(frame_len - 4 - side_len - main_len), 0);
  return true;
}
