// WAVE-format PCM, ADPCM and G.711 decoder (codec type 16 of cdk_adec_table):
// linear PCM of 8, 16, 20 and 24 bits (little- and big-endian, program- and
// transport-stream LPCM), A-law, µ-law, IMA ADPCM (4- and 3-bit WAVE blocks,
// 34-byte packets) and Microsoft ADPCM into 16-bit PCM, in the audio codec
// convention of media/demux/adec/cdk_adec_codec.h.
//
// Results: 0; -1 no instance, no memory or an unknown operation (flush
// included); -3 more than 8 channels with the stereo-output flag or an
// unsupported sample width; -5 bad parameters, a bad ADPCM block or a bad
// channel-assignment code; -13 not enough input for one unit; -16 the output
// buffer cannot hold one unit.
#pragma once

#include <stdint.h>

// Format tags beside the WAVE ones.
constexpr int32_t PCM_DEC_TAG_IMA_PACKET = 0x10011;  // QuickTime IMA ADPCM, 34-byte packets

int32_t pcm_dec_entry(int32_t op, void** handle, void* in, void* out);
