/*
 * Encrypts and decrypts single blocks with AES and DES. set_key expands the key into round keys
 * kept in the object; the block functions then run their rounds on a local copy, so in and out may
 * be the same buffer. AES holds its state as 16 bytes, column after column, and computes its
 * S-boxes at first use, while DES works on 64-bit words through tables of bit positions. The key
 * must be set first: an Aes object without one has zero rounds and returns its input unchanged.
 */
#include "board/emu/block_cipher.h"

#include <cstring>

namespace board::emu {

namespace {

// ---- AES ----

uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

// Multiplies in GF(2^8): a is doubled for each bit of b and added by XOR where the bit is set. For
// gmul(3, 7), p becomes 3, then 3 ^ 6 = 5, then 5 ^ 12 = 9.
uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b) {
    if (b & 1) p ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return p;
}

// The S-box made from its definition (multiplicative inverse in GF(2^8),
// then the affine map), so no table can hold a mistyped entry.
struct AesTables {
  uint8_t sbox[256];
  uint8_t inv[256];
  AesTables() {
    for (int x = 0; x < 256; ++x) {
      uint8_t b = 0;
      // Zero has no inverse; b stays 0 and the affine step below makes the entry 0x63.
      if (x != 0) {
        for (int y = 1; y < 256; ++y) {
          if (gmul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
            b = static_cast<uint8_t>(y);
            break;
          }
        }
      }
      uint8_t s = b;
      // XORs b with itself rotated left by 1 to 4 bits. For x = 1 the inverse is 1, the sum is
      // 0x1F, and 0x1F ^ 0x63 gives 0x7C.
      for (int i = 1; i <= 4; ++i) s ^= static_cast<uint8_t>((b << i) | (b >> (8 - i)));
      s ^= 0x63;
      sbox[x] = s;
      // The S-box is one-to-one, so by the end of the loop every entry of inv has been filled.
      inv[s] = static_cast<uint8_t>(x);
    }
  }
};

const AesTables& aes_tables() {
  // Built once, by the first caller, even when several threads arrive together; afterwards it is
  // only read.
  static const AesTables t;
  return t;
}

uint32_t sub_word(uint32_t w) {
  const uint8_t* s = aes_tables().sbox;
  return (uint32_t{s[w >> 24]} << 24) | (uint32_t{s[(w >> 16) & 0xFF]} << 16) | (uint32_t{s[(w >> 8) & 0xFF]} << 8) |
         s[w & 0xFF];
}

// State column c is bytes 4c to 4c + 3, and the top byte of a key word belongs to row 0, hence the
// shifts 24, 16, 8 and 0.
void add_round_key(uint8_t st[16], const uint32_t* w) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) st[c * 4 + r] ^= static_cast<uint8_t>(w[c] >> (24 - 8 * r));
}

void shift_rows(uint8_t st[16], bool inverse) {
  uint8_t t[16];
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      // Row r moves r columns left, or right for the inverse; the + 4 keeps the remainder from
      // going negative. For r = 1 and c = 0 the inverse reads column (0 - 1 + 4) % 4 = 3.
      int from = inverse ? (c - r + 4) % 4 : (c + r) % 4;
      t[c * 4 + r] = st[from * 4 + r];
    }
  memcpy(st, t, 16);
}

void mix_columns(uint8_t st[16], bool inverse) {
  // Only the first row of each matrix is stored. Row r is that row rotated right by r, which the
  // index (k - r + 4) % 4 picks: row 1 of fwd is 1, 2, 3, 1.
  static const uint8_t fwd[4] = {2, 3, 1, 1};
  static const uint8_t inv[4] = {14, 11, 13, 9};
  const uint8_t* m = inverse ? inv : fwd;
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = st + c * 4;
    // Each result byte needs all four old bytes of the column, so the column is replaced only once
    // out is complete.
    uint8_t out[4];
    for (int r = 0; r < 4; ++r) {
      out[r] = 0;
      for (int k = 0; k < 4; ++k) out[r] ^= gmul(col[k], m[(k - r + 4) % 4]);
    }
    memcpy(col, out, 4);
  }
}

// ---- DES ----

const uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
                         14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
                         27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};
// Widens 32 bits to 48: each group of six is four bits of its own with one neighbour on either
// side.
const uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
                        16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                        2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Positions 8, 16 and so on to 64 do not occur, so the parity bit of each key byte has no effect.
const uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                          35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                          46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so both key halves end the schedule where they began.
const uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8, 14, 6,  11, 3,  4, 9, 7, 2,  13, 12, 0, 5, 10, 3,  13, 4,  7, 15, 2,  8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0,  14, 7, 11, 10, 4,  13, 1, 5, 8, 12, 6,  9,  3, 2, 15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0, 8, 13, 3,  12, 9, 7, 5, 10, 6, 1, 13, 0,  11, 7, 4, 9, 1,  10, 14, 3, 5, 12, 2,  15, 8, 6,
     1, 4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5,  9, 2, 6,  11, 13, 8, 1, 4, 10, 7,  9,  5, 0, 15, 14, 2,  3, 12},
    {13, 2, 8, 4, 6,  15, 11, 1, 10, 9,  3,  14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7,  4,  12, 5, 6, 11, 0, 14, 9, 2, 7,
     11, 4, 1, 9, 12, 14, 2,  0, 6,  10, 13, 15, 3, 5, 8,  2, 1, 14, 7,  4, 10, 8, 13, 15, 12, 9, 0, 3,  5, 6,  11}};

// Output bit i (counted from the most significant of n) is input bit
// table[i] (counted from 1 at the most significant of in_bits).
uint64_t permute(uint64_t in, int in_bits, const uint8_t* table, int n) {
  uint64_t out = 0;
  // Table position 58 of a 64-bit input is reached by a shift of 64 - 58 = 6.
  for (int i = 0; i < n; ++i) out = (out << 1) | ((in >> (in_bits - table[i])) & 1);
  return out;
}

// The first byte lands on top, because the tables count bit 1 from there; store64 is the inverse.
uint64_t load64(const uint8_t b[8]) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

void store64(uint64_t v, uint8_t b[8]) {
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint32_t feistel(uint32_t r, uint64_t subkey) {
  uint64_t x = permute(r, 32, kE, 48) ^ subkey;
  uint32_t s = 0;
  for (int i = 0; i < 8; ++i) {
    // The groups are taken from the top, with shifts from 42 down to 0.
    unsigned six = static_cast<unsigned>((x >> (42 - 6 * i)) & 0x3F);
    // The outer two bits choose the row and the inner four the column: 101101 in binary is row 3,
    // column 6.
    unsigned row = ((six >> 4) & 2) | (six & 1);
    unsigned col = (six >> 1) & 0xF;
    s = (s << 4) | kSbox[i][row * 16 + col];
  }
  return static_cast<uint32_t>(permute(s, 32, kP, 32));
}

}  // namespace

bool Aes::set_key(const uint8_t* key, size_t key_bytes) {
  // A refused length returns before anything is written, so an earlier key stays in use.
  if (key_bytes != 16 && key_bytes != 24 && key_bytes != 32) return false;
  const int nk = static_cast<int>(key_bytes / 4);
  rounds_ = nk + 6;
  // Four words before the first round and four for each round: 44, 52 or 60 words, the last
  // filling round_keys_ completely.
  const int total = 4 * (rounds_ + 1);
  for (int i = 0; i < nk; ++i)
    round_keys_[i] = (uint32_t{key[4 * i]} << 24) | (uint32_t{key[4 * i + 1]} << 16) | (uint32_t{key[4 * i + 2]} << 8) |
                     key[4 * i + 3];
  uint8_t rcon = 1;
  for (int i = nk; i < total; ++i) {
    uint32_t t = round_keys_[i - 1];
    if (i % nk == 0) {
      t = sub_word((t << 8) | (t >> 24)) ^ (uint32_t{rcon} << 24);
      // Doubled in the field, not merely shifted: a 16-byte key uses ten constants, and after 0x80
      // come 0x1B and 0x36.
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      // Reached only by 32-byte keys, where nk is 8: a further substitution halfway through each
      // group of eight words.
      t = sub_word(t);
    }
    round_keys_[i] = round_keys_[i - nk] ^ t;
  }
  return true;
}

void Aes::encrypt(const uint8_t in[16], uint8_t out[16]) const {
  const uint8_t* sbox = aes_tables().sbox;
  uint8_t st[16];
  memcpy(st, in, 16);
  add_round_key(st, round_keys_);
  for (int round = 1; round <= rounds_; ++round) {
    for (uint8_t& b : st) b = sbox[b];
    shift_rows(st, false);
    // The last round has no column mixing, which is why decrypt skips it for round 0.
    if (round != rounds_) mix_columns(st, false);
    add_round_key(st, round_keys_ + 4 * round);
  }
  memcpy(out, st, 16);
}

void Aes::decrypt(const uint8_t in[16], uint8_t out[16]) const {
  const uint8_t* inv = aes_tables().inv;
  uint8_t st[16];
  memcpy(st, in, 16);
  add_round_key(st, round_keys_ + 4 * rounds_);
  for (int round = rounds_ - 1; round >= 0; --round) {
    shift_rows(st, true);
    for (uint8_t& b : st) b = inv[b];
    // Removing the round key before the mixing mirrors encrypt exactly, so both directions use the
    // same round keys.
    add_round_key(st, round_keys_ + 4 * round);
    if (round != 0) mix_columns(st, true);
  }
  memcpy(out, st, 16);
}

void Des::set_key(const uint8_t key[8]) {
  uint64_t cd = permute(load64(key), 64, kPc1, 56);
  uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
  uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
  for (int i = 0; i < 16; ++i) {
    for (int s = 0; s < kShifts[i]; ++s) {
      // A rotation within 28 bits: the top bit returns at the bottom, and the mask drops what the
      // shift pushed beyond bit 27.
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    subkeys_[i] = permute((uint64_t{c} << 28) | d, 56, kPc2, 48);
  }
}

void Des::crypt(const uint8_t in[8], uint8_t out[8], bool decrypt) const {
  uint64_t x = permute(load64(in), 64, kIp, 64);
  uint32_t l = static_cast<uint32_t>(x >> 32);
  uint32_t r = static_cast<uint32_t>(x);
  for (int i = 0; i < 16; ++i) {
    // Decryption is the same network with the subkeys taken in reverse order.
    uint32_t next = l ^ feistel(r, subkeys_[decrypt ? 15 - i : i]);
    l = r;
    r = next;
  }
  // The final permutation is the inverse of the initial one.
  uint64_t pre = (uint64_t{r} << 32) | l;
  // pre has r on top because the loop also swapped the halves after the last round, which the
  // cipher does not. Each bit then goes back to where kIp took it from: for i = 0 that is position
  // 58, a shift of 6.
  uint64_t y = 0;
  for (int i = 0; i < 64; ++i) {
    uint64_t bit = (pre >> (63 - i)) & 1;  // bit i of the permuted block came from input bit kIp[i]
    y |= bit << (64 - kIp[i]);
  }
  store64(y, out);
}

}  // namespace board::emu
