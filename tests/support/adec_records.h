// A decoder's records wired the way the decoding glue wires them: the C
// library's memory routines and the decoder's own input and output records.
#pragma once

#include <stdlib.h>
#include <string.h>

#include "media/demux/adec/cdk_adec_codec.h"

namespace adectest {

inline void wire(adec_init_t& init, adec_input_t& in, adec_output_t& out) {
  init.alloc = malloc;
  init.free = free;
  init.resize = realloc;
  init.copy = memcpy;
  init.fill = memset;
  init.move = memmove;
  init.input = &in;
  init.output = &out;
}

}  // namespace adectest
