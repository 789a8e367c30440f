// A hook record over the C library, with counters, for the core's tests.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "media/core/cdk_core.h"

namespace cdktest {

inline int g_allocs = 0;
inline int g_frees = 0;
inline int g_closes = 0;

inline void* count_alloc(size_t n) {
  ++g_allocs;
  return malloc(n);
}
inline void count_free(void* p) {
  if (p != nullptr) ++g_frees;
  free(p);
}
inline int count_close(FILE* f) {
  ++g_closes;
  return fclose(f);
}

inline cdk_callback_t libc_hooks() {
  cdk_callback_t cb{};
  cb.alloc = count_alloc;
  cb.alloc_contig = count_alloc;
  cb.free = count_free;
  cb.free_contig = count_free;
  cb.copy = memcpy;
  cb.fill = memset;
  cb.resize = realloc;
  cb.move = memmove;
  cb.alloc_zeroed = calloc;
  cb.compare = memcmp;
  cb.open = fopen;
  cb.read = fread;
  cb.seek = fseek;
  cb.tell = ftell;
  cb.write = fwrite;
  cb.close = count_close;
  cb.remove = remove;
  cb.eof = feof;
  cb.flush = fflush;
  cb.seek64 = fseeko;
  cb.tell64 = ftello;
  return cb;
}

// Opens the core and hands it the record with operation 103.
inline void* open_core(cdk_callback_t* cb, int32_t flags = 0) {
  void* handle = nullptr;
  cdk_core_command(0, &handle, nullptr, nullptr);
  cdk_core_set_hooks(&handle, {.hooks = cb, .mode = 1, .vdec_open = 1, .flags = flags});
  return handle;
}

}  // namespace cdktest
