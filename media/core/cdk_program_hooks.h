// The hook record both programs hand the CDK core: the platform's allocation
// and stdio hooks behind every slot they use; the physical-memory slots and
// remove stay empty.
#pragma once

#include <string.h>

#include "media/core/cdk_core.h"
#include "platform/zel_hooks.h"

inline void cdk_fill_program_hooks(cdk_callback_t* k) {
  *k = cdk_callback_t{};
  k->alloc = ZEL_malloc;
  k->alloc_contig = ZEL_malloc;
  k->free = ZEL_free;
  k->free_contig = ZEL_free;
  k->copy = memcpy;
  k->fill = memset;
  k->resize = ZEL_realloc;
  k->move = memmove;
  k->alloc_zeroed = ZEL_calloc;
  k->compare = memcmp;
  k->open = ZEL_fopen;
  k->read = ZEL_fread;
  k->seek = ZEL_fseek;
  k->tell = ZEL_ftell;
  k->write = ZEL_fwrite;
  k->close = ZEL_fclose;
  k->eof = ZEL_feof;
  k->flush = ZEL_fflush;
  k->seek64 = ZEL_fseeko;
  k->tell64 = ZEL_ftello;
}

// Fills the record and hands it to the core with operation 103: audio mode
// 1 and the video-decoder-open word 1 in both programs; the flags are each
// program's own.
inline int32_t cdk_core_set_program_hooks(void** handle, cdk_callback_t* k, int32_t flags) {
  cdk_fill_program_hooks(k);
  return cdk_core_set_hooks(handle, {.hooks = k, .mode = 1, .vdec_open = 1, .flags = flags});
}
