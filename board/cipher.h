// The cipher engine's driver interface (/dev/cipher): AES and the DES family
// in ECB, CBC, CFB, OFB and CTR. Records carry the caller's memory, so on a
// 64-bit host they take the natural layout (the 32-bit board's are all
// 32-bit words). The engine reads each 32-bit word of key, vector and data
// most significant byte first: the words printed as "%08X" spell the bytes of
// a published test vector.
#pragma once

#include <stdint.h>

namespace board::cipher {

constexpr const char* kCipherDevice = "/dev/cipher";

constexpr unsigned long kSetAlgorithm = 256;  // AlgorithmRecord
constexpr unsigned long kSetKey = 257;        // KeyRecord
constexpr unsigned long kSetVector = 258;     // VectorRecord
constexpr unsigned long kEncrypt = 259;       // DataRecord
constexpr unsigned long kDecrypt = 260;       // DataRecord

enum : uint32_t { kAlgoAes = 0, kAlgoDes = 1, kAlgoMulti2 = 2 };
enum : uint32_t { kOpEcb = 0, kOpCbc = 1, kOpCfb = 2, kOpOfb = 3, kOpCtr = 4 };
enum : uint32_t { kDmaInternal = 0, kDmaX = 1 };
// Key-mode codes of the algorithm record.
constexpr uint32_t kKeyAes128 = 0, kKeyAes192 = 512, kKeyAes256 = 1024;
constexpr uint32_t kKeyDesSingle = 0, kKeyDesDouble = 128, kKeyTdes2 = 256, kKeyTdes3 = 384;
constexpr uint32_t kKeyMulti2 = 16;

// The longest piece of data one request takes.
constexpr uint32_t kMaxRequestBytes = 128;

struct AlgorithmRecord {
  uint32_t dma;
  uint32_t op_mode;
  uint32_t algorithm;
  uint32_t key_mode;
};
static_assert(sizeof(AlgorithmRecord) == 16);

struct KeyRecord {
  const uint32_t* key;
  uint32_t length;  // bytes
  uint32_t part;    // Multi2: 0 first key, 1 second key; 0 otherwise
};

struct VectorRecord {
  const uint32_t* vector;
  uint32_t length;  // bytes
};

struct DataRecord {
  const uint32_t* source;
  uint32_t* destination;
  uint32_t length;  // bytes, at most kMaxRequestBytes
};

// The 32-bit target's request records: one word per field, addresses included.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(KeyRecord) == 12 && sizeof(VectorRecord) == 8 && sizeof(DataRecord) == 12);
#endif

}  // namespace board::cipher
