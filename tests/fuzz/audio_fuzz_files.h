// In-memory files and counted memory for the audio parser fuzz targets: the
// parsers open the fuzzer's bytes through their services, so every run sees
// exactly those bytes, leaves no file behind, and must free what it takes.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <cstdint>

#include "media/core/cdk_core.h"
#include "media/demux/admx.h"
#include "media/demux/cdmx.h"

namespace audiofuzz {

struct Contents {
  const uint8_t* data = nullptr;
  size_t size = 0;
};
inline Contents g_contents;
inline int g_open_files = 0;
inline long g_live_blocks = 0;

struct View {
  Contents c;
  off64_t pos = 0;
};

inline ssize_t view_read(void* cookie, char* buf, size_t size) {
  auto* v = static_cast<View*>(cookie);
  if (v->pos >= static_cast<off64_t>(v->c.size)) return 0;
  size_t n = v->c.size - static_cast<size_t>(v->pos);
  if (n > size) n = size;
  memcpy(buf, v->c.data + v->pos, n);
  v->pos += static_cast<off64_t>(n);
  return static_cast<ssize_t>(n);
}

inline int view_seek(void* cookie, off64_t* offset, int whence) {
  auto* v = static_cast<View*>(cookie);
  off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? v->pos : static_cast<off64_t>(v->c.size);
  off64_t to = base + *offset;
  if (to < 0) return -1;
  v->pos = *offset = to;
  return 0;
}

inline int view_close(void* cookie) {
  delete static_cast<View*>(cookie);
  return 0;
}

inline FILE* mem_open(const char*, const char* mode) {
  if (strcmp(mode, "rb") != 0) abort();  // the parsers only read
  cookie_io_functions_t io = {view_read, nullptr, view_seek, view_close};
  FILE* f = fopencookie(new View{g_contents}, "rb", io);
  if (f) ++g_open_files;
  return f;
}
inline int mem_close(FILE* f) {
  --g_open_files;
  return fclose(f);
}
inline int mem_seek64(FILE* f, int64_t off, int whence) { return fseeko(f, static_cast<off_t>(off), whence); }
inline int64_t mem_tell64(FILE* f) { return ftello(f); }
inline void* count_alloc(size_t n) {
  void* p = malloc(n);
  if (p) ++g_live_blocks;
  return p;
}
inline void count_free(void* p) {
  if (p) --g_live_blocks;
  free(p);
}

inline cdk_callback_t& hooks() {
  static cdk_callback_t h = [] {
    cdk_callback_t c{};
    c.alloc = count_alloc;
    c.alloc_contig = count_alloc;
    c.free = count_free;
    c.free_contig = count_free;
    c.copy = memcpy;
    c.fill = memset;
    c.move = memmove;
    c.open = mem_open;
    c.read = fread;
    c.seek = fseek;
    c.tell = ftell;
    c.close = mem_close;
    c.seek64 = mem_seek64;
    c.tell64 = mem_tell64;
    return c;
  }();
  return h;
}

// Gives the core the hooks (the MPEG audio parser takes its services there).
inline void init_core() {
  void* handle = nullptr;
  cdk_core_command(0, &handle, nullptr, nullptr);
  cdk_core_param_t p{};
  p.word[1] = reinterpret_cast<intptr_t>(&hooks());
  if (cdk_core_command(103, &handle, &p, nullptr) != 0) abort();
}

inline admx_init_t open_record() {
  admx_init_t in;
  admx_init_fill(&in, "/card/audio", &hooks());
  return in;
}

// Input: {operation count, then per operation 3 bytes: kind (even: read,
// odd: seek with mode bit 1), a 16-bit target in tens of ms}, then the file.
// Opens the parser (after the MPEG probe when asked), runs the operations,
// closes it and checks that every file is closed and every block freed.
inline void run_parser(const uint8_t* data, size_t size, cdk_entry_fn entry, bool mpeg_probe) {
  if (size < 1) return;
  size_t ops = data[0] % 16;
  if (size < 1 + 3 * ops) return;
  const uint8_t* op = data + 1;
  g_contents = {data + 1 + 3 * ops, size - 1 - 3 * ops};
  g_open_files = 0;
  g_live_blocks = 0;
  admx_init_t in = open_record();
  if (mpeg_probe) {
    FILE* f = mem_open(in.file_name, "rb");
    int32_t layer = mpa_dmx_probe(&in, f);
    mem_close(f);
    if (layer < 1) {
      if (in.mpa_scan) abort();
      if (g_live_blocks != 0) abort();
      return;
    }
  }
  admx_info_t info{};
  void* handle = nullptr;
  int32_t r = entry(ADMX_OPEN, &handle, &in, &info);
  if (r == 0) {
    if (!handle) abort();
    admx_input_t req{};
    admx_output_t res{};
    for (size_t k = 0; k < ops; ++k, op += 3) {
      int32_t target = static_cast<int16_t>(op[1] | (op[2] << 8)) * 10;
      if (op[0] & 1) {
        cdmx_seek_t s{target, (op[0] >> 1) & 1};
        entry(ADMX_SEEK, &handle, &s, &res);
      } else {
        // Read on until the end, or as many packets as the byte says.
        int n = op[0] >> 1;
        for (int i = 0; i <= n * 8; ++i) {
          req.held_bytes = res.length > 0 ? (op[1] % 64) : 0;
          res.caller_word = op[2];
          if (entry(ADMX_READ, &handle, &req, &res) != 0) break;
          if (res.length < 0 || (res.length > 0 && !res.data)) abort();
          volatile uint8_t sum = 0;
          for (int32_t b = 0; b < res.length; ++b) sum = static_cast<uint8_t>(sum + res.data[b]);
        }
      }
    }
  }
  if (handle) entry(ADMX_CLOSE, &handle, nullptr, nullptr);
  if (handle || g_open_files != 0 || g_live_blocks != 0) abort();
}

}  // namespace audiofuzz
