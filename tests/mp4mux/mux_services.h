// The muxer's service table on the C library and stdio, for the muxer tests
// and the fuzz targets alike; each swaps in the file slots it needs (fault
// injection, files kept in memory).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>

#include "media/record/mp4mux/mp4mux.h"

namespace muxtest {

inline int stdio_seek64(FILE* f, int64_t o, int w) { return fseeko(f, o, w); }
inline int64_t stdio_tell64(FILE* f) { return ftello(f); }

inline Mp4MuxInitParam stdio_services() {
  Mp4MuxInitParam p = {};
  p.allocate = malloc;
  p.free = ::free;
  p.compare = memcmp;
  p.copy = memcpy;
  p.move = memmove;
  p.fill = memset;
  p.reallocate = realloc;
  p.open = fopen;
  p.read = fread;
  p.seek = fseek;
  p.tell = ftell;
  p.close = fclose;
  p.eof = feof;
  p.flush = fflush;
  p.write = fwrite;
  p.unlink = ::unlink;
  p.seek64 = stdio_seek64;
  p.tell64 = stdio_tell64;
  p.make_temp_dir = mp4_mux_posix_make_temp_dir;
  p.remove_dir = mp4_mux_posix_remove_dir;
  return p;
}

}  // namespace muxtest
