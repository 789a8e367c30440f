// Arbitrary files through the AAC (ADIF and ADTS) file parser: open, reads and seeks driven
// by the input (see run_parser in audio_fuzz_files.h).
#include "tests/fuzz/audio_fuzz_files.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  audiofuzz::init_core();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  audiofuzz::run_parser(data, size, aac_dmx_entry, false);
  return 0;
}
