// File and memory access of the audio-file parsers through the services of
// their open record, and the little-endian and big-endian readers they share.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "media/demux/admx.h"
#include "media/demux/cdmx.h"

struct admx_io {
  const admx_init_t* s = nullptr;
  FILE* f = nullptr;

  bool open() {
    f = s->open ? s->open(s->file_name, "rb") : nullptr;
    return f != nullptr;
  }
  void close() {
    if (f) s->close(f);
    f = nullptr;
  }
  int32_t read(void* buf, int64_t n) {
    if (n <= 0) return 0;
    return static_cast<int32_t>(s->read(buf, 1, static_cast<size_t>(n), f));
  }
  bool seek(int64_t pos, int whence = SEEK_SET) {
    if (s->seek64) return s->seek64(f, pos, whence) == 0;
    return s->seek(f, static_cast<long>(pos), whence) == 0;
  }
  int64_t tell() { return s->tell64 ? s->tell64(f) : s->tell(f); }
  // The file's size, leaving the position at its start.
  int64_t size() {
    if (!seek(0, SEEK_END)) return -1;
    int64_t n = tell();
    seek(0, SEEK_SET);
    return n;
  }
  void* alloc(size_t n) const { return s->alloc(n); }
  void* zalloc(size_t n) const {
    void* p = s->alloc(n);
    if (p) s->fill(p, 0, n);
    return p;
  }
  void free(void* p) const {
    if (p) s->free(p);
  }
};

inline uint32_t admx_le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
inline uint32_t admx_le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint32_t admx_be16(const uint8_t* p) { return (p[0] << 8) | p[1]; }
inline uint32_t admx_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// Target time of a seek request: relative mode (0) adds the current time.
inline int64_t admx_seek_target(const cdmx_seek_t* r, int64_t now_ms) {
  return r->mode == 0 ? now_ms + r->time : r->time;
}
