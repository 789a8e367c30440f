// The MP4 demuxer's service record on the C library and stdio, for its
// tests and its fuzz target; the fuzz target swaps in files kept in memory.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "media/demux/mp4/mp4dmx.h"

namespace dmxtest {

inline int stdio_seek64(FILE* f, int64_t o, int w) { return fseeko(f, o, w); }
inline int64_t stdio_tell64(FILE* f) { return ftello(f); }

inline mp4_dmx_init_t services(const char* path) {
  mp4_dmx_init_t in = {};
  in.malloc = malloc;
  in.nc_malloc = malloc;
  in.free = free;
  in.nc_free = free;
  in.memcpy = memcpy;
  in.memset = memset;
  in.realloc = realloc;
  in.memmove = memmove;
  in.fopen = fopen;
  in.fread = fread;
  in.fseek = fseek;
  in.ftell = ftell;
  in.fwrite = fwrite;
  in.fclose = fclose;
  in.unlink = unlink;
  in.feof = feof;
  in.fflush = fflush;
  in.fseek64 = stdio_seek64;
  in.ftell64 = stdio_tell64;
  in.path = path;
  return in;
}

}  // namespace dmxtest
