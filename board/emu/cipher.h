// /dev/cipher of the emulated board: the cipher engine (board/cipher.h),
// computing AES and the DES family for real in ECB, CBC, CFB (full-block
// feedback), OFB and CTR. "Two-key DES" is DES applied twice (K1 then K2);
// the triple forms are encrypt-decrypt-encrypt with K1, K2, K1 or K1, K2, K3.
// The chaining value carries from one request to the next until the vector
// or the key is loaded again. Data lengths are whole blocks, at most 128
// bytes per request. The engine has no Multi2 unit: selecting it fails with
// EOPNOTSUPP.
#pragma once

#include <cstdint>
#include <vector>

#include "board/cipher.h"
#include "board/emu/bench_device.h"

namespace board::emu {

class CipherEngine : public BenchDevice {
 public:
  explicit CipherEngine(const std::string&) {}
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;
  int ioctl(unsigned long request, void* arg);

  // ---- Test hooks ----
  // Flips a bit of every encryption's (or decryption's) first output byte.
  void corrupt_encryption(bool on);
  void corrupt_decryption(bool on);
  // The requests issued, in order.
  std::vector<unsigned long> requests();

  // One pass over whole blocks of bytes with the loaded algorithm, key and
  // chaining state (the engine's own arithmetic, for tests).
  int process(const uint8_t* in, uint8_t* out, size_t len, bool encrypt);

 private:
  int process_locked(const uint8_t* in, uint8_t* out, size_t len, bool encrypt);
  void block_locked(const uint8_t* in, uint8_t* out, bool encrypt);

  board::cipher::AlgorithmRecord algo_{255, 255, 255, 255};
  bool algo_set_ = false;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> vector_;
  std::vector<uint8_t> chain_;
  bool corrupt_enc_ = false;
  bool corrupt_dec_ = false;
  std::vector<unsigned long> requests_;
};

}  // namespace board::emu
