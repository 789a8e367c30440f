// The block ciphers of the emulated cipher engine: AES (FIPS 197) with 128,
// 192 and 256-bit keys and DES (FIPS 46-3) with its two- and three-key
// forms, each one block at a time. Checked against the published vectors of
// NIST SP 800-38A and FIPS 81 by the board's tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board::emu {

class Aes {
 public:
  // key_bytes is 16, 24 or 32; false otherwise.
  bool set_key(const uint8_t* key, size_t key_bytes);
  void encrypt(const uint8_t in[16], uint8_t out[16]) const;
  void decrypt(const uint8_t in[16], uint8_t out[16]) const;

 private:
  uint32_t round_keys_[60] = {};
  int rounds_ = 0;
};

class Des {
 public:
  void set_key(const uint8_t key[8]);
  void encrypt(const uint8_t in[8], uint8_t out[8]) const { crypt(in, out, false); }
  void decrypt(const uint8_t in[8], uint8_t out[8]) const { crypt(in, out, true); }

 private:
  void crypt(const uint8_t in[8], uint8_t out[8], bool decrypt) const;
  uint64_t subkeys_[16] = {};
};

}  // namespace board::emu
