#include <malloc.h>

#include "player/app/zel_video_dec_player.h"

int main(int argc, char** argv) {
  // Every play builds its graph and the graph's threads afresh, and its large
  // buffers (the demuxer's fifos, the demuxers' reading buffers, the decoder's
  // frames, which are its library's own) are allocated and freed on threads
  // that end with the play. The C library raises its mapping threshold to the
  // size of the largest mapped block freed (the demuxer's 5 MB fifo, at the
  // end of the first play); from then on every buffer below it is carved from
  // the arena of the thread that asks, and the arena keeps the memory when the
  // thread ends: the player grew by 10-20 MB a play. A fixed threshold (the
  // library's default, 128 KB) keeps every large buffer mapped on its own and
  // handed back to the system when freed; the small ones the arenas reuse.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  return ZEL_Video_Dec_Main(argc, argv);
}
