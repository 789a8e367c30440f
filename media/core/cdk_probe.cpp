// Container probe by magic bytes and extension, and the string functions.
#include <ctype.h>
#include <string.h>

#include <initializer_list>

#include "media/core/cdk_core.h"

namespace {

// The magic rules reach no further than byte 16; the rest of the head serves the search for
// "matroska".
constexpr size_t kHeadBytes = 64;
// Size of the phase counters, and so the largest packet size the scan can take.
constexpr int32_t kMaxTsPhases = 216;
// A transport stream needs more syncs on one phase than this.
constexpr int32_t kTsSyncThreshold = 52;

const uint8_t kAsfHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                    0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

// Every comparison is bounded by what the read gave: a short file must not
// match on bytes it never had.
bool has(const uint8_t* head, size_t n, size_t at, const char* magic) {
  size_t len = strlen(magic);
  // The length test comes first and keeps memcmp inside the bytes read: with n = 10, a four-byte
  // magic at 8 would need 12 and fails.
  return at + len <= n && memcmp(head + at, magic, len) == 0;
}

// CDK_CONTAINER_UNKNOWN is a final answer here and ends the probe. Only -2 lets the caller go on
// to the slower tests.
int32_t probe_magic(const uint8_t* head, size_t n) {
  if (has(head, n, 4, "ftyp")) return CDK_CONTAINER_MP4;
  if (has(head, n, 0, "RIFF")) {
    if (has(head, n, 8, "AVI ") || has(head, n, 8, "AVIX")) return CDK_CONTAINER_AVI;
    if (has(head, n, 8, "CDXA")) return CDK_CONTAINER_MPG;
    if (has(head, n, 8, "WAVE")) return CDK_CONTAINER_WAV;
    return CDK_CONTAINER_UNKNOWN;
  }
  // Compared byte by byte because has() measures its magic with strlen, which would stop at the
  // leading zero and match any file.
  if (n >= 4 && head[0] == 0x00 && head[1] == 0x00 && head[2] == 0x01 && head[3] == 0xBA) return CDK_CONTAINER_MPG;
  if (has(head, n, 0, ".RMF")) return CDK_CONTAINER_RM;
  if (has(head, n, 0, "OggS")) return CDK_CONTAINER_OGG;
  if (n >= 1 && head[0] == 0x30) {
    if (n >= sizeof kAsfHeaderGuid && memcmp(head, kAsfHeaderGuid, sizeof kAsfHeaderGuid) == 0) {
      return CDK_CONTAINER_ASF;
    }
    return CDK_CONTAINER_UNKNOWN;
  }
  return -2;  // no magic rule matched
}

// Without an allocator, a seek hook or memory the answer is false, and the probe goes on with its
// other tests. The caller has already checked the read hook.
bool probe_ts(const cdk_services_t* s, FILE* f) {
  if (s->alloc == nullptr || s->seek == nullptr) return false;
  uint8_t* buf = static_cast<uint8_t*>(s->alloc(CDK_TS_PROBE_BYTES));
  if (buf == nullptr) return false;
  bool ts = false;
  // The head read has moved the file position, so the scan must go back to the start.
  s->seek(f, 0, SEEK_SET);
  size_t got = s->read(buf, 1, CDK_TS_PROBE_BYTES, f);
  s->seek(f, 0, SEEK_SET);
  // The scan covers the whole buffer, so a short read would have it look at bytes never filled in.
  // A shorter file can thus be taken for a transport stream only by its extension.
  if (got == CDK_TS_PROBE_BYTES) {
    int32_t best = 0;
    for (int32_t size : {188, 192, 204, 208}) {
      int32_t count = cdk_probe_mpegts(buf, size);
      if (count > best) best = count;
    }
    // At the largest size tried, 102400 / 208 gives 492 whole packets, so a real stream scores far
    // above the threshold.
    ts = best > kTsSyncThreshold;
  }
  if (s->free != nullptr) s->free(buf);
  return ts;
}

bool find(const uint8_t* head, size_t n, const char* text) {
  size_t len = strlen(text);
  // Adding len to i, rather than subtracting it from n, keeps the unsigned sum from wrapping when
  // the head is shorter than the text.
  for (size_t i = 0; i + len <= n; ++i) {
    if (memcmp(head + i, text, len) == 0) return true;
  }
  return false;
}

// Matches by prefix in table order, so "mp4v" counts as MP4. A path without a dot is compared from
// its own start.
int32_t probe_extension(const char* path) {
  const char* dot = strrchr(path, '.');
  const char* ext = dot != nullptr ? dot + 1 : path;
  char up[8] = {};
  // Stops at seven characters so that the last byte of up stays zero and ends the string.
  for (size_t i = 0; i < 7 && ext[i] != '\0'; ++i)
    up[i] = static_cast<char>(cdk_toupper(static_cast<unsigned char>(ext[i])));
  struct Rule {
    const char* prefix;
    int32_t type;
  };
  static const Rule kRules[] = {
      {"MP4", CDK_CONTAINER_MP4}, {"MOV", CDK_CONTAINER_MP4}, {"3GP", CDK_CONTAINER_MP4}, {"MPG", CDK_CONTAINER_MPG},
      {"VOB", CDK_CONTAINER_MPG}, {"DAT", CDK_CONTAINER_MPG}, {"MKV", CDK_CONTAINER_MKV}, {"AVI", CDK_CONTAINER_AVI},
      {"TS", CDK_CONTAINER_TS},   {"TP", CDK_CONTAINER_TS},   {"TRP", CDK_CONTAINER_TS},  {"M2TS", CDK_CONTAINER_TS},
      {"FLV", CDK_CONTAINER_FLV},
  };
  for (const Rule& r : kRules) {
    if (strncmp(up, r.prefix, strlen(r.prefix)) == 0) return r.type;
  }
  // Any extension outside the table ends up here, so this step never gives CDK_CONTAINER_UNKNOWN.
  return CDK_CONTAINER_WAV;
}

}  // namespace

int32_t cdk_probe_mpegts(const uint8_t* buf, int32_t packet_size) {
  if (buf == nullptr || packet_size <= 0 || packet_size > kMaxTsPhases) return 0;
  int32_t phase[kMaxTsPhases] = {};
  // The last p is 102396, whose p + 3 is the final byte of the buffer.
  for (size_t p = 0; p + 3 < CDK_TS_PROBE_BYTES; ++p) {
    // Asks for the sync byte, a clear transport error bit and an adaptation field control other
    // than the reserved 0, which sorts out many chance 0x47 bytes.
    if (buf[p] == 0x47 && (buf[p + 1] & 0x80) == 0 && (buf[p + 3] & 0x30) != 0) {
      // With the right packet size the syncs share one remainder: 10, 198 and 386 all fall on
      // phase 10 for 188.
      ++phase[p % static_cast<size_t>(packet_size)];
    }
  }
  int32_t best = 0;
  for (int32_t i = 0; i < packet_size; ++i) {
    if (phase[i] > best) best = phase[i];
  }
  return best;
}

int32_t cdk_probe_container(const char* path) {
  const cdk_services_t* s = cdk_services();
  if (path == nullptr || s->open == nullptr || s->read == nullptr) return CDK_CONTAINER_OPEN_FAILED;
  FILE* f = s->open(path, "rb");
  if (f == nullptr) return CDK_CONTAINER_OPEN_FAILED;
  uint8_t head[kHeadBytes];
  size_t n = s->read(head, 1, sizeof head, f);
  if (n > sizeof head) n = 0;  // a broken read hook must not widen the comparisons
  int32_t type = probe_magic(head, n);
  if (type == -2) {
    if (probe_ts(s, f)) {
      type = CDK_CONTAINER_TS;
    } else if (find(head, n, "matroska")) {
      type = CDK_CONTAINER_MKV;
    } else {
      type = probe_extension(path);
    }
  }
  if (s->close != nullptr) s->close(f);
  return type;
}

// Takes the last dot anywhere in the path: "a.tar.gz" gives "gz", but "a.b/file" gives "b/file".
// The two buffers must not overlap.
void cdk_get_file_ext(const char* path, char* out) {
  const char* dot = strrchr(path, '.');
  strcpy(out, dot != nullptr ? dot + 1 : path);
}

char* cdk_strcpy(char* dst, const char* src) { return strcpy(dst, src); }
int cdk_strncmp(const char* a, const char* b, size_t n) { return strncmp(a, b, n); }
size_t cdk_strlen(const char* s) { return strlen(s); }
int cdk_strcmp(const char* a, const char* b) { return strcmp(a, b); }
char* cdk_strstr(const char* haystack, const char* needle) { return const_cast<char*>(strstr(haystack, needle)); }
char* cdk_strcat(char* dst, const char* src) { return strcat(dst, src); }
char* cdk_strchr(const char* s, int c) { return const_cast<char*>(strchr(s, c)); }
// Changes ASCII letters only, whatever the locale, and returns other values as they are.
int cdk_toupper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }
