// The emulated cipher engine's arithmetic against published vectors that the
// bench tool does not carry: FIPS 197 (AES), SP 800-67 (three-key TDEA), and
// the identities of the multi-key DES forms.
#include <gtest/gtest.h>

#include <vector>

#include "board/cipher.h"
#include "board/emu/block_cipher.h"
#include "board/emu/cipher.h"
#include "board/emu/device.h"
#include "tests/support/board_root.h"

namespace {

using namespace board::cipher;
using board::emu::CipherEngine;

// Takes two digits at a time, so "0fa0" gives 0x0f, 0xa0. An odd last digit is dropped, and a pair
// that does not start with a hex digit makes std::stoi throw.
std::vector<uint8_t> hex(const char* h) {
  std::vector<uint8_t> out;
  for (; h[0] && h[1]; h += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h, 2), nullptr, 16)));
  return out;
}

// The engine's key and vector records point at 32-bit words, packed here with the first byte on
// top: 2b 7e 15 16 becomes 0x2b7e1516. Up to three bytes past the last whole word are dropped.
std::vector<uint32_t> words(const std::vector<uint8_t>& b) {
  std::vector<uint32_t> w(b.size() / 4);
  for (size_t i = 0; i < w.size(); ++i)
    w[i] = (uint32_t{b[4 * i]} << 24) | (uint32_t{b[4 * i + 1]} << 16) | (uint32_t{b[4 * i + 2]} << 8) | b[4 * i + 3];
  return w;
}

// One plaintext block goes through all three AES key lengths, 16, 24 and 32 bytes, and each
// ciphertext must also decrypt back to it.
TEST(BlockCipher, AesFips197Examples) {
  const auto plain = hex("00112233445566778899aabbccddeeff");
  const struct {
    const char* key;
    const char* cipher;
  } rows[] = {{"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
              {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
              {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"}};
  for (const auto& r : rows) {
    board::emu::Aes aes;
    auto key = hex(r.key);
    ASSERT_TRUE(aes.set_key(key.data(), key.size()));
    uint8_t out[16], back[16];
    aes.encrypt(plain.data(), out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), hex(r.cipher)) << r.key;
    aes.decrypt(out, back);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 16), plain);
  }
  board::emu::Aes aes;
  // 20 bytes is a whole number of words but no AES key length, so set_key has to refuse it.
  uint8_t k[20] = {};
  EXPECT_FALSE(aes.set_key(k, 20));
}

class Engine : public zeltest::BoardRootTest {
 protected:
  std::shared_ptr<CipherEngine> engine = board::emu::device<CipherEngine>(kCipherDevice);

  // The algorithm goes in before the key, as the key's length is judged against it. Lengths in the
  // records are in bytes although the data are words: a 16-byte key is four words with length 16.
  void select(uint32_t op, uint32_t algo, uint32_t key_mode, const std::vector<uint8_t>& key,
              const std::vector<uint8_t>& iv = {}) {
    AlgorithmRecord a{kDmaInternal, op, algo, key_mode};
    ASSERT_EQ(engine->ioctl(kSetAlgorithm, &a), 0);
    auto kw = words(key);
    KeyRecord k{kw.data(), static_cast<uint32_t>(key.size()), 0};
    ASSERT_EQ(engine->ioctl(kSetKey, &k), 0);
    // Without an iv no vector request is made at all; the refusal test relies on this to reach CBC
    // with a key but no vector.
    if (!iv.empty()) {
      auto vw = words(iv);
      VectorRecord v{vw.data(), static_cast<uint32_t>(iv.size())};
      ASSERT_EQ(engine->ioctl(kSetVector, &v), 0);
    }
  }
  // Works with whatever select() set last and resets nothing, so successive calls continue the
  // same chain.
  std::vector<uint8_t> run(const std::vector<uint8_t>& in, bool encrypt) {
    std::vector<uint8_t> out(in.size());
    EXPECT_EQ(engine->process(in.data(), out.data(), in.size(), encrypt), 0);
    return out;
  }
};

TEST_F(Engine, ThreeKeyTdeaSp80067Example) {
  select(kOpEcb, kAlgoDes, kKeyTdes3, hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123"));
  // The odd spelling belongs to the published vector; correcting it would change the ciphertext.
  // The 24 characters make three DES blocks.
  const std::vector<uint8_t> plain(reinterpret_cast<const uint8_t*>("The qufck brown fox jump"),
                                   reinterpret_cast<const uint8_t*>("The qufck brown fox jump") + 24);
  EXPECT_EQ(run(plain, true), hex("A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900"));
}

TEST_F(Engine, MultiKeyFormsReduceToSingleDes) {
  const auto plain = hex("4e6f77206973207468652074696d6520666f7220616c6c20");
  const auto single = hex("3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53");  // FIPS 81 ECB
  select(kOpEcb, kAlgoDes, kKeyTdes2, hex("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(run(plain, true), single);  // E(K) D(K) E(K) is E(K)
  select(kOpEcb, kAlgoDes, kKeyTdes3, hex("0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(run(plain, true), single);
  // Double DES with the same key twice is the single cipher applied twice.
  select(kOpEcb, kAlgoDes, kKeyDesDouble, hex("0123456789abcdef0123456789abcdef"));
  const auto twice = run(plain, true);
  select(kOpEcb, kAlgoDes, kKeyDesSingle, hex("0123456789abcdef"));
  // The single-DES ciphertext is encrypted once more, giving E(K) E(K) of the plaintext, which is
  // what the double form must have produced.
  EXPECT_EQ(run(single, true), twice);
}

TEST_F(Engine, ChainingCarriesAcrossRequests) {
  const auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto iv = hex("000102030405060708090a0b0c0d0e0f");
  const auto plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  select(kOpCbc, kAlgoAes, kKeyAes128, key, iv);
  auto whole = run(plain, true);
  // The first run moved the chaining value on to its last ciphertext block, so the vector is
  // loaded again to start from the same point.
  select(kOpCbc, kAlgoAes, kKeyAes128, key, iv);
  auto first = run({plain.begin(), plain.begin() + 16}, true);
  // No select() in between: this block must be chained to the ciphertext of the first 16 bytes, or
  // the joined halves differ from the whole.
  auto second = run({plain.begin() + 16, plain.end()}, true);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, whole);
  EXPECT_EQ(whole, hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"));
}

TEST_F(Engine, RefusesWhatTheHardwareCannotDo) {
  AlgorithmRecord multi2{kDmaInternal, kOpEcb, kAlgoMulti2, kKeyMulti2};
  EXPECT_EQ(engine->ioctl(kSetAlgorithm, &multi2), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  // Both values are valid alone, but an AES key mode does not go with DES.
  AlgorithmRecord mismatch{kDmaInternal, kOpEcb, kAlgoDes, kKeyAes192};
  EXPECT_EQ(engine->ioctl(kSetAlgorithm, &mismatch), -1);
  AlgorithmRecord dma{7, kOpEcb, kAlgoAes, kKeyAes128};
  EXPECT_EQ(engine->ioctl(kSetAlgorithm, &dma), -1);
  select(kOpCbc, kAlgoAes, kKeyAes128, hex("2b7e151628aed2a6abf7158809cf4f3c"));
  // 40 words are 160 bytes, so even the longest request below stays inside both arrays.
  uint32_t in[40] = {}, out[40] = {};
  DataRecord no_vector{in, out, 16};
  EXPECT_EQ(engine->ioctl(kEncrypt, &no_vector), -1);  // CBC without a vector
  DataRecord too_long{in, out, 160};
  EXPECT_EQ(engine->ioctl(kEncrypt, &too_long), -1);
  // 8 bytes would do for single DES, but AES-128 is selected and needs 16.
  KeyRecord short_key{in, 8, 0};
  EXPECT_EQ(engine->ioctl(kSetKey, &short_key), -1);
}

}  // namespace
