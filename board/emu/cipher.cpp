/*
 * Emulates a block cipher engine driven by ioctls: an algorithm is set, then a key and, for the
 * chaining modes, a vector, after which data requests are encrypted or decrypted. Setting the
 * algorithm discards the key and vector, so it has to come first. The running chain block outlives
 * each request, and process() shares it with the ioctl path. One mutex guards this state, and the
 * functions ending in _locked expect it to be held.
 */
#include "board/emu/cipher.h"

#include <cstring>

#include "board/emu/block_cipher.h"
#include "board/emu/forward_file.h"

namespace board::emu {

using namespace board::cipher;

namespace {

// The engine reads each 32-bit word most significant byte first.
std::vector<uint8_t> words_to_bytes(const uint32_t* words, size_t bytes) {
  // Shifting instead of copying makes the result independent of the host's byte order: 0x11223344
  // gives 11 22 33 44.
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(words[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

void bytes_to_words(const uint8_t* bytes, size_t n, uint32_t* words) {
  for (size_t w = 0; w < n / 4; ++w)
    words[w] = (uint32_t{bytes[4 * w]} << 24) | (uint32_t{bytes[4 * w + 1]} << 16) | (uint32_t{bytes[4 * w + 2]} << 8) |
               bytes[4 * w + 3];
}

// Gives the key length in bytes, or 0 for a pair the engine does not take, which is how
// kSetAlgorithm recognises one.
size_t key_bytes_of(uint32_t algorithm, uint32_t key_mode) {
  if (algorithm == kAlgoAes) {
    switch (key_mode) {
      case kKeyAes128: return 16;
      case kKeyAes192: return 24;
      case kKeyAes256: return 32;
    }
  } else if (algorithm == kAlgoDes) {
    switch (key_mode) {
      case kKeyDesSingle: return 8;
      case kKeyDesDouble:
      case kKeyTdes2: return 16;
      case kKeyTdes3: return 24;
    }
  }
  return 0;
}

}  // namespace

std::unique_ptr<File> CipherEngine::open(const std::string&, int, mode_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!present_locked()) return nullptr;
  return forward_open(this);
}

// Affects ioctl requests only; process() returns the true result whatever this is set to.
void CipherEngine::corrupt_encryption(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  corrupt_enc_ = on;
}

void CipherEngine::corrupt_decryption(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  corrupt_dec_ = on;
}

std::vector<unsigned long> CipherEngine::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int CipherEngine::process(const uint8_t* in, uint8_t* out, size_t len, bool encrypt) {
  std::lock_guard<std::mutex> lock(mutex_);
  return process_locked(in, out, len, encrypt);
}

int CipherEngine::ioctl(unsigned long request, void* arg) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded ahead of every check, so requests() also lists the requests that were refused.
  requests_.push_back(request);
  if (fault_locked(request) != 0) return -1;
  if (!arg) return fail(EFAULT);
  switch (request) {
    case kSetAlgorithm: {
      const auto* r = static_cast<const AlgorithmRecord*>(arg);
      if (r->algorithm == kAlgoMulti2) return fail(EOPNOTSUPP);
      if (r->dma != kDmaInternal && r->dma != kDmaX) return fail(EINVAL);
      if (r->op_mode > kOpCtr || key_bytes_of(r->algorithm, r->key_mode) == 0) return fail(EINVAL);
      algo_ = *r;
      algo_set_ = true;
      // The old key and vector may have the wrong length for the new algorithm. Data requests fail
      // until a key is loaded again.
      key_.clear();
      vector_.clear();
      chain_.clear();
      return 0;
    }
    case kSetKey: {
      const auto* r = static_cast<const KeyRecord*>(arg);
      if (!algo_set_) return fail(EINVAL);
      if (!r->key) return fail(EFAULT);
      if (r->part != 0 || r->length != key_bytes_of(algo_.algorithm, algo_.key_mode)) return fail(EINVAL);
      key_ = words_to_bytes(r->key, r->length);
      // A new key restarts the chain from the loaded vector, so key and vector may be set in
      // either order. Without a vector the chain stays empty, which only ECB accepts.
      chain_ = vector_;
      return 0;
    }
    case kSetVector: {
      const auto* r = static_cast<const VectorRecord*>(arg);
      if (!algo_set_) return fail(EINVAL);
      if (!r->vector) return fail(EFAULT);
      const size_t block = algo_.algorithm == kAlgoAes ? 16 : 8;
      if (r->length != block) return fail(EINVAL);
      vector_ = words_to_bytes(r->vector, r->length);
      chain_ = vector_;
      return 0;
    }
    case kEncrypt:
    case kDecrypt: {
      const auto* r = static_cast<const DataRecord*>(arg);
      if (!r->source || !r->destination) return fail(EFAULT);
      // Whole words are enough here; whole blocks are checked in process_locked, so 20 bytes pass
      // this line but fail there for AES.
      if (r->length == 0 || r->length > kMaxRequestBytes || r->length % 4 != 0) return fail(EINVAL);
      // The input is copied before any output is stored, so source and destination may overlap.
      std::vector<uint8_t> in = words_to_bytes(r->source, r->length);
      std::vector<uint8_t> out(r->length);
      const bool enc = request == kEncrypt;
      if (process_locked(in.data(), out.data(), out.size(), enc) != 0) return -1;
      // One bit is flipped after the chain has been updated, so the error does not spread into
      // later requests.
      if ((enc && corrupt_enc_) || (!enc && corrupt_dec_)) out[0] ^= 0x01;
      bytes_to_words(out.data(), out.size(), r->destination);
      return 0;
    }
    default: return fail(ENOTTY);
  }
}

// Leaves chain_ ready for the next block, so two 16-byte AES requests in a row give the same bytes
// as one of 32.
int CipherEngine::process_locked(const uint8_t* in, uint8_t* out, size_t len, bool encrypt) {
  if (!algo_set_ || key_.empty()) return fail(EINVAL);
  const size_t block = algo_.algorithm == kAlgoAes ? 16 : 8;
  if (len % block != 0) return fail(EINVAL);
  if (algo_.op_mode != kOpEcb && chain_.size() != block) return fail(EINVAL);  // no vector loaded
  uint8_t tmp[16];
  for (size_t pos = 0; pos < len; pos += block) {
    const uint8_t* src = in + pos;
    uint8_t* dst = out + pos;
    switch (algo_.op_mode) {
      case kOpEcb: block_locked(src, dst, encrypt); break;
      case kOpCbc:
        if (encrypt) {
          for (size_t i = 0; i < block; ++i) tmp[i] = src[i] ^ chain_[i];
          block_locked(tmp, dst, true);
          memcpy(chain_.data(), dst, block);
        } else {
          block_locked(src, tmp, false);
          for (size_t i = 0; i < block; ++i) tmp[i] ^= chain_[i];
          // The ciphertext is saved for the next block before dst is written, so in and out may be
          // the same buffer.
          memcpy(chain_.data(), src, block);
          memcpy(dst, tmp, block);
        }
        break;
      case kOpCfb: {
        // CFB runs the cipher forwards in both directions. The next chain block is the ciphertext,
        // which is the result when encrypting and the input when decrypting.
        block_locked(chain_.data(), tmp, true);
        uint8_t c[16];
        for (size_t i = 0; i < block; ++i) c[i] = src[i] ^ tmp[i];
        memcpy(chain_.data(), encrypt ? c : src, block);
        memcpy(dst, c, block);
        break;
      }
      case kOpOfb:
        block_locked(chain_.data(), tmp, true);
        // OFB feeds back the cipher's output and not the data, so encrypting and decrypting are
        // the same operation.
        memcpy(chain_.data(), tmp, block);
        for (size_t i = 0; i < block; ++i) dst[i] = src[i] ^ tmp[i];
        break;
      case kOpCtr:
        block_locked(chain_.data(), tmp, true);
        for (size_t i = 0; i < block; ++i) dst[i] = src[i] ^ tmp[i];
        // Adds one to the counter as a big-endian number over the whole block, carrying while a
        // byte wraps to 0: an ending of 00 FF becomes 01 00.
        for (size_t i = block; i-- > 0;)
          if (++chain_[i] != 0) break;
        break;
    }
  }
  return 0;
}

// One block through the selected algorithm.
void CipherEngine::block_locked(const uint8_t* in, uint8_t* out, bool encrypt) {
  if (algo_.algorithm == kAlgoAes) {
    Aes aes;
    aes.set_key(key_.data(), key_.size());
    encrypt ? aes.encrypt(in, out) : aes.decrypt(in, out);
    return;
  }
  Des k1, k2, k3;
  k1.set_key(key_.data());
  uint8_t a[8], b[8];
  switch (algo_.key_mode) {
    case kKeyDesSingle: encrypt ? k1.encrypt(in, out) : k1.decrypt(in, out); break;
    case kKeyDesDouble:
      k2.set_key(key_.data() + 8);
      if (encrypt) {
        k1.encrypt(in, a);
        k2.encrypt(a, out);
      } else {
        // Decryption undoes the two passes in reverse order, the second key first.
        k2.decrypt(in, a);
        k1.decrypt(a, out);
      }
      break;
    default:  // the triple forms
      k2.set_key(key_.data() + 8);
      // The two-key form uses its first 8 bytes again as the third key; the three-key form takes
      // bytes 16 to 23.
      k3.set_key(key_.data() + (algo_.key_mode == kKeyTdes3 ? 16 : 0));
      if (encrypt) {
        k1.encrypt(in, a);
        // The middle pass runs the other way, so with three equal keys the result is that of
        // single DES.
        k2.decrypt(a, b);
        k3.encrypt(b, out);
      } else {
        k3.decrypt(in, a);
        k2.encrypt(a, b);
        k1.decrypt(b, out);
      }
      break;
  }
}

ZEL_BOARD_DEVICE(CipherEngine, kCipherDevice);

}  // namespace board::emu
