// ciphertest: the cipher engine against the published test vectors.
#include <fcntl.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "board/cipher.h"
#include "tools/zelbox/zelbox.h"

using namespace board::cipher;

namespace {

// NIST SP 800-38A, appendix F: keys, vectors, the four-block plaintext and
// the ciphertexts, as MSB-first 32-bit words.
const uint32_t kAesKey[3][8] = {
    {0x2b7e1516, 0x28aed2a6, 0xabf71588, 0x09cf4f3c},
    {0x8e73b0f7, 0xda0e6452, 0xc810f32b, 0x809079e5, 0x62f8ead2, 0x522c6b7b},
    {0x603deb10, 0x15ca71be, 0x2b73aef0, 0x857d7781, 0x1f352c07, 0x3b6108d7, 0x2d9810a3, 0x0914dff4}};
// The starting vector for the chained AES modes; CTR starts from kAesCounter instead.
const uint32_t kAesIv[4] = {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f};
const uint32_t kAesCounter[4] = {0xf0f1f2f3, 0xf4f5f6f7, 0xf8f9fafb, 0xfcfdfeff};
const uint32_t kAesPlain[16] = {0x6bc1bee2, 0x2e409f96, 0xe93d7e11, 0x7393172a, 0xae2d8a57, 0x1e03ac9c,
                                0x9eb76fac, 0x45af8e51, 0x30c81c46, 0xa35ce411, 0xe5fbc119, 0x1a0a52ef,
                                0xf69f2445, 0xdf4f9b17, 0xad2b417b, 0xe66c3710};
// [mode][key size]
const uint32_t kAesCipher[5][3][16] = {
    {{0x3ad77bb4, 0x0d7a3660, 0xa89ecaf3, 0x2466ef97, 0xf5d3d585, 0x03b9699d, 0xe785895a, 0x96fdbaaf, 0x43b1cd7f,
      0x598ece23, 0x881b00e3, 0xed030688, 0x7b0c785e, 0x27e8ad3f, 0x82232071, 0x04725dd4},
     {0xbd334f1d, 0x6e45f25f, 0xf712a214, 0x571fa5cc, 0x97410484, 0x6d0ad3ad, 0x7734ecb3, 0xecee4eef, 0xef7afd22,
      0x70e2e60a, 0xdce0ba2f, 0xace6444e, 0x9a4b41ba, 0x738d6c72, 0xfb166916, 0x03c18e0e},
     {0xf3eed1bd, 0xb5d2a03c, 0x064b5a7e, 0x3db181f8, 0x591ccb10, 0xd410ed26, 0xdc5ba74a, 0x31362870, 0xb6ed21b9,
      0x9ca6f4f9, 0xf153e7b1, 0xbeafed1d, 0x23304b7a, 0x39f9f3ff, 0x067d8d8f, 0x9e24ecc7}},
    {{0x7649abac, 0x8119b246, 0xcee98e9b, 0x12e9197d, 0x5086cb9b, 0x507219ee, 0x95db113a, 0x917678b2, 0x73bed6b8,
      0xe3c1743b, 0x7116e69e, 0x22229516, 0x3ff1caa1, 0x681fac09, 0x120eca30, 0x7586e1a7},
     {0x4f021db2, 0x43bc633d, 0x7178183a, 0x9fa071e8, 0xb4d9ada9, 0xad7dedf4, 0xe5e73876, 0x3f69145a, 0x571b2420,
      0x12fb7ae0, 0x7fa9baac, 0x3df102e0, 0x08b0e279, 0x88598881, 0xd920a9e6, 0x4f5615cd},
     {0xf58c4c04, 0xd6e5f1ba, 0x779eabfb, 0x5f7bfbd6, 0x9cfc4e96, 0x7edb808d, 0x679f777b, 0xc6702c7d, 0x39f23369,
      0xa9d9bacf, 0xa530e263, 0x04231461, 0xb2eb05e2, 0xc39be9fc, 0xda6c1907, 0x8c6a9d1b}},
    {{0x3b3fd92e, 0xb72dad20, 0x333449f8, 0xe83cfb4a, 0xc8a64537, 0xa0b3a93f, 0xcde3cdad, 0x9f1ce58b, 0x26751f67,
      0xa3cbb140, 0xb1808cf1, 0x87a4f4df, 0xc04b0535, 0x7c5d1c0e, 0xeac4c66f, 0x9ff7f2e6},
     {0xcdc80d6f, 0xddf18cab, 0x34c25909, 0xc99a4174, 0x67ce7f7f, 0x81173621, 0x961a2b70, 0x171d3d7a, 0x2e1e8a1d,
      0xd59b88b1, 0xc8e60fed, 0x1efac4c9, 0xc05f9f9c, 0xa9834fa0, 0x42ae8fba, 0x584b09ff},
     {0xdc7e84bf, 0xda79164b, 0x7ecd8486, 0x985d3860, 0x39ffed14, 0x3b28b1c8, 0x32113c63, 0x31e5407b, 0xdf101324,
      0x15e54b92, 0xa13ed0a8, 0x267ae2f9, 0x75a38574, 0x1ab9cef8, 0x2031623d, 0x55b1e471}},
    {{0x3b3fd92e, 0xb72dad20, 0x333449f8, 0xe83cfb4a, 0x7789508d, 0x16918f03, 0xf53c52da, 0xc54ed825, 0x9740051e,
      0x9c5fecf6, 0x4344f7a8, 0x2260edcc, 0x304c6528, 0xf659c778, 0x66a510d9, 0xc1d6ae5e},
     {0xcdc80d6f, 0xddf18cab, 0x34c25909, 0xc99a4174, 0xfcc28b8d, 0x4c63837c, 0x09e81700, 0xc1100401, 0x8d9a9aea,
      0xc0f6596f, 0x559c6d4d, 0xaf59a5f2, 0x6d9f2008, 0x57ca6c3e, 0x9cac524b, 0xd9acc92a},
     {0xdc7e84bf, 0xda79164b, 0x7ecd8486, 0x985d3860, 0x4febdc67, 0x40d20b3a, 0xc88f6ad8, 0x2a4fb08d, 0x71ab47a0,
      0x86e86eed, 0xf39d1c5b, 0xba97c408, 0x0126141d, 0x67f37be8, 0x538f5a8b, 0xe740e484}},
    {{0x874d6191, 0xb620e326, 0x1bef6864, 0x990db6ce, 0x9806f66b, 0x7970fdff, 0x8617187b, 0xb9fffdff, 0x5ae4df3e,
      0xdbd5d35e, 0x5b4f0902, 0x0db03eab, 0x1e031dda, 0x2fbe03d1, 0x792170a0, 0xf3009cee},
     {0x1abc9324, 0x17521ca2, 0x4f2b0459, 0xfe7e6e0b, 0x090339ec, 0x0aa6faef, 0xd5ccc2c6, 0xf4ce8e94, 0x1e36b26b,
      0xd1ebc670, 0xd1bd1d66, 0x5620abf7, 0x4f78a7f6, 0xd2980958, 0x5a97daec, 0x58c6b050},
     {0x601ec313, 0x775789a5, 0xb7a7f504, 0xbbf3d228, 0xf443e3ca, 0x4d62b59a, 0xca84e990, 0xcacaf5c5, 0x2b0930da,
      0xa23de94c, 0xe87017ba, 0x2d84988d, 0xdfc9c58d, 0xb67aada6, 0x13c2dd08, 0x457941a6}}};

// FIPS 81: key 0123456789abcdef, vector 1234567890abcdef, "Now is the time
// for all "; the further keys continue the counting pattern.
const uint32_t kDesKey[6] = {0x01234567, 0x89abcdef, 0x23456789, 0xabcdef01, 0x456789ab, 0xcdef0123};
// DES works on 64-bit blocks, so its vector is two words where AES has four.
const uint32_t kDesIv[2] = {0x12345678, 0x90abcdef};
const uint32_t kDesPlain[6] = {0x4e6f7720, 0x69732074, 0x68652074, 0x696d6520, 0x666f7220, 0x616c6c20};
// Single DES in ECB, CBC, 64-bit CFB and 64-bit OFB (FIPS 81 appendices B to
// E); the standard gives none for CTR or the multi-key forms.
const uint32_t kDesCipher[4][6] = {{0x3fa40e8a, 0x984d4815, 0x6a271787, 0xab8883f9, 0x893d51ec, 0x4b563b53},
                                   {0xe5c7cdde, 0x872bf27c, 0x43e93400, 0x8c389c0f, 0x68378849, 0x9a7c05f6},
                                   {0xf3096249, 0xc7f46e51, 0xa69e839b, 0x1a92f784, 0x03467133, 0x898ea622},
                                   {0xf3096249, 0xc7f46e51, 0x35f24a24, 0x2eeb3d3f, 0x3d6d5be3, 0x255af8c3}};

// Reverses the bytes of a word, turning 0x2b7e1516 into 0x16157e2b; ciphertest uses it to prepare
// its data for LSB word order.
uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

void usage(const char* name) {
  zelbox_usage_line();
  printf("|  %s [USAGE]\n", name);
  printf("|  -a : algorithm (0 AES, 1 DES, 2 Multi2)\n|  -o : mode (0 ECB, 1 CBC, 2 CFB, 3 OFB, 4 CTR)\n");
  printf("|  -k : key (0 AES128, 1 AES192, 2 AES256, 3 DES, 4 2-key DES, 5 TDES 2 keys, 6 TDES 3 keys)\n");
  printf("|  -m : word order (0 LSB, 1 MSB), -d : transfer (0 internal, 1 DMAX)\n");
  printf("|  ex) zelbox ciphertest -a 0 -o 1 -k 0 -m 1 -d 0\n");
  zelbox_usage_line();
}

// Prints four words to a row and ends the last row even if it is short: 24 bytes come out as a row
// of four and a row of two. The size is in bytes and should be a multiple of 4.
void print_words(const char* title, const uint32_t* w, size_t bytes) {
  printf("=== %s ===\n", title);
  for (size_t i = 0; i < bytes / 4; ++i) printf("%08X%s", w[i], (i % 4 == 3 || i + 1 == bytes / 4) ? "\n" : " ");
}

// Requests of at most kMaxRequestBytes; false at the first failure.
bool run_requests(int fd, unsigned long request, const uint32_t* in, uint32_t* out, uint32_t len) {
  // The offset done counts bytes while the pointers step in words, hence the division by 4. Each
  // piece except the last must therefore be a multiple of 4 bytes long. The vector is not reloaded
  // between pieces, so a chained mode split over several requests depends on the engine carrying
  // its state on.
  for (uint32_t done = 0; done < len;) {
    uint32_t n = len - done < kMaxRequestBytes ? len - done : kMaxRequestBytes;
    DataRecord rec{in + done / 4, out + done / 4, n};
    if (board_ioctl(fd, request, &rec) < 0) return false;
    done += n;
  }
  return true;
}

// Loads the key and, if the mode uses one, the vector. A failed key does not skip the vector, so
// one run reports both errors. It is called before encryption and again before decryption, because
// both passes must start from the same vector.
bool load_key_and_vector(int fd, const uint32_t* key, uint32_t key_len, const uint32_t* iv, uint32_t iv_len,
                         bool want_iv) {
  bool ok = true;
  KeyRecord k{key, key_len, 0};
  if (board_ioctl(fd, kSetKey, &k) < 0) {
    printf("Cipher Driver Ioctl Set Key Info Error!!\n");
    ok = false;
  }
  VectorRecord v{iv, iv_len};
  if (want_iv && board_ioctl(fd, kSetVector, &v) < 0) {
    printf("Cipher Driver Ioctl Set Vector Info Error!!\n");
    ok = false;
  }
  return ok;
}

}  // namespace

// Encrypts a known plaintext, decrypts the result, and compares the outcome with the published
// ciphertext where there is one and with the plaintext in every case. The driver is given the
// algorithm first, then key and vector, then the data. Once the algorithm is accepted, errors are
// collected in ok and the run goes on, so a single run shows everything that failed.
int ciphertest(int argc, char** argv) {
  static const struct option longopts[] = {
      {"algorithm", required_argument, nullptr, 'a'}, {"opmode", required_argument, nullptr, 'o'},
      {"keymode", required_argument, nullptr, 'k'},   {"msb", required_argument, nullptr, 'm'},
      {"dma", required_argument, nullptr, 'd'},       {nullptr, 0, nullptr, 0}};
  // The value 255 marks an option that was not given, and it fails the range checks on algorithm,
  // mode and key. A missing word order is not refused: anything but 0 counts as MSB.
  unsigned algo = 255, op = 255, keymode = 255, msb = 255, dma = 255;
  bool bad = false;
  int c;
  while ((c = getopt_long(argc, argv, "a:o:k:m:d:", longopts, nullptr)) != -1) {
    // Every value is a number that a register word holds; anything else (or
    // a number it would wrap) is refused.
    long long number = 255;
    // All the options take a number, so one check serves them all before the switch. An unknown
    // option may come without an argument, which is why optarg is tested first.
    if (optarg && !zelbox_number(optarg, 0, UINT32_MAX, 10, &number)) {
      printf("invalid argument: optarg[%s]\n", optarg);
      bad = true;
    }
    const unsigned v = static_cast<unsigned>(number);
    switch (c) {
      case 'a': algo = v; break;
      case 'o': op = v; break;
      case 'k': keymode = v; break;
      case 'm': msb = v; break;
      case 'd': dma = v; break;
      default: printf("invalid argument: optarg[%s]\n", optarg ? optarg : ""); break;
    }
  }
  const bool lsb = msb == 0;
  printf("\n===> algo[%d], op[%d], key[%d], msb[%s], dma[%d]\n", algo, op, keymode, lsb ? "LSB" : "MSB", dma);
  // These limits also protect the table lookups below: op and keymode are used as array indexes.
  if (bad || algo > 3 || op > 4 || keymode > 6) {
    usage(argv[0]);
    return -1;
  }
  int fd = board_open(kCipherDevice, O_RDWR);
  if (fd < 0) {
    printf("[%d ]Cipher Driver Open Error!! \n", fd);
    exit(1);
  }
  printf("Cipher Driver Open OK!!\n");
  // Listed in the order of the -k numbers, since keymode is the index.
  static const uint32_t kKeyCodes[7] = {kKeyAes128,    kKeyAes192, kKeyAes256, kKeyDesSingle,
                                        kKeyDesDouble, kKeyTdes2,  kKeyTdes3};
  uint32_t key_code = 0;
  // Stays false for an algorithm that matches none of the three, so such a value is refused
  // together with mismatched pairs such as AES with a DES key.
  bool fits = false;
  if (algo == kAlgoAes) {
    fits = keymode <= 2;
  } else if (algo == kAlgoDes) {
    fits = keymode >= 3;
  } else if (algo == kAlgoMulti2) {
    fits = true;
  }
  if (!fits || (dma != kDmaInternal && dma != kDmaX)) {
    printf("the key mode does not belong to the algorithm, or the transfer mode is unknown\n");
    board_close(fd);
    return -1;
  }
  // Multi2 has a key code of its own, and the code that -k would select is not sent for it.
  key_code = algo == kAlgoMulti2 ? kKeyMulti2 : kKeyCodes[keymode];
  AlgorithmRecord rec{dma, op, algo, key_code};
  if (board_ioctl(fd, kSetAlgorithm, &rec) < 0) {
    printf("Cipher Driver Ioctl Set Algorithm Error!!\n");
    if (algo == kAlgoMulti2) printf("Multi2 is not supported by this cipher engine\n");
    board_close(fd);
    return -1;
  }
  // Sized for the largest case, a 256-bit key and four AES blocks, with room to spare. Shorter
  // keys and texts leave zeros at the end, and the lengths below keep those out of the requests
  // and comparisons.
  uint32_t key[8] = {}, iv[4] = {}, plain[32] = {}, expect[32] = {};
  uint32_t key_len, iv_len, len;
  bool published = false;
  if (algo == kAlgoAes) {
    // Key modes 0, 1 and 2 give 16, 24 and 32 bytes, the three AES key sizes.
    key_len = 16 + 8 * keymode;
    memcpy(key, kAesKey[keymode], key_len);
    memcpy(iv, op == kOpCtr ? kAesCounter : kAesIv, 16);
    iv_len = 16;
    len = 64;
    memcpy(plain, kAesPlain, len);
    memcpy(expect, kAesCipher[op][keymode], len);
    published = true;
  } else {
    // Single DES takes 8 bytes of kDesKey, three keys take 24, and the two-key forms take 16.
    key_len = keymode == 3 ? 8 : keymode == 6 ? 24 : 16;
    memcpy(key, kDesKey, key_len);
    memcpy(iv, kDesIv, 8);
    iv_len = 8;
    len = 24;
    memcpy(plain, kDesPlain, len);
    // The table has rows for ECB to OFB only, so the mode test also keeps the index in range.
    // Where published stays false, the decryption round trip is the only check of the data.
    if (keymode == 3 && op <= kOpOfb) {
      memcpy(expect, kDesCipher[op], len);
      published = true;
    }
  }
  // For LSB order the key, vector and texts are swapped together, so the driver gets the same
  // bytes with each word reversed. Swapping only some of them would test a different key or text.
  if (lsb) {
    for (uint32_t& w : key) w = swap32(w);
    for (uint32_t& w : iv) w = swap32(w);
    for (uint32_t& w : plain) w = swap32(w);
    for (uint32_t& w : expect) w = swap32(w);
  }
  print_words("key", key, key_len);
  print_words("iv", iv, iv_len);
  print_words("plain", plain, len);
  // ECB handles each block on its own and takes no vector.
  const bool want_iv = op != kOpEcb;
  bool ok = load_key_and_vector(fd, key, key_len, iv, iv_len, want_iv);

  uint32_t enc[32] = {}, dec[32] = {};
  // The clock starts after the key and vector are loaded, so the time covers the data requests
  // alone.
  uint64_t start = zelbox_get_time_us();
  if (!run_requests(fd, kEncrypt, plain, enc, len)) {
    printf("Cipher Driver Encryption Ioctl Error!!\n");
    ok = false;
  }
  uint64_t end = zelbox_get_time_us();
  printf("Enc, ALGO[%u], OP[%u], KEY[%u], DMA[%u] : Start_Time[%llu], End_Time[%llu], Encryption Time[%lluus]\n", algo,
         op, keymode, dma, static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
         static_cast<unsigned long long>(end - start));
  print_words("enc", enc, len);

  // The call stands to the left of && so that it runs even after an earlier failure; with the
  // operands reversed, a false ok would skip the reload and decryption would start from whatever
  // state encryption left.
  ok = load_key_and_vector(fd, key, key_len, iv, iv_len, want_iv) && ok;
  memset(dec, 0, 128);
  start = zelbox_get_time_us();
  // Decryption is fed the engine's own output and not the published ciphertext, so this pass
  // checks that the engine undoes its own work, whatever the mode or word order.
  if (!run_requests(fd, kDecrypt, enc, dec, len)) {
    printf("Cipher Driver Ioctl Decryption Error!!\n");
    ok = false;
  }
  end = zelbox_get_time_us();
  printf("Dec, ALGO[%u], OP[%u], KEY[%u], DMA[%u] : Start_Time[%llu], End_Time[%llu], Decryption Time[%lluus]\n", algo,
         op, keymode, dma, static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
         static_cast<unsigned long long>(end - start));
  print_words("dec", dec, len);
  // The device is no longer needed, because the comparisons below use only the local buffers.
  board_close(fd);
  printf("Cipher Driver Close OK!!\n");

  // The engine reads words most significant byte first, so the published
  // ciphertext holds in MSB word order only.
  if (!published) {
    printf("ciphertext: no published vector for this mode and key\n");
  } else if (lsb) {
    printf("ciphertext: the published vector holds in MSB word order only\n");
  } else if (memcmp(enc, expect, len) != 0) {
    printf("ciphertext: MISMATCH with the published vector\n");
    ok = false;
  } else {
    printf("ciphertext: matches the published vector\n");
  }
  // This comparison runs for every mode, key and word order. It cannot replace the published
  // vector, since an engine that merely copied its input would also pass it.
  if (memcmp(dec, plain, len) != 0) {
    printf("decrypted text: MISMATCH with the plaintext\n");
    ok = false;
  } else {
    printf("decrypted text: matches the plaintext\n");
  }
  return ok ? 0 : -1;
}
