// The recorder program.
#include <malloc.h>
#include <stdio.h>

#include "recorder/app/zel_recorder_app.h"

int main(int argc, char** argv) {
  // Line by line, so the log of every thread reads in order on the console.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A record's large buffers (its index tables, the muxer's caches) are
  // freed when it closes. The C library would raise its mapping threshold to
  // the largest mapped block freed and carve every later buffer below it from
  // the arena of the thread that asks, which keeps the memory: a fixed
  // threshold (the library's default) keeps large buffers mapped on their own
  // and handed back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  return ZEL_Camera_App_Main(argc, argv);
}
