// MPEG audio Layer III decoder (MPEG-1, MPEG-2 lower rates and MPEG-2.5):
// codec type 1 of cdk_adec_table, in the audio codec convention of
// media/demux/adec/cdk_adec_codec.h.
//
// It takes the raw byte stream of an MPEG audio file (no container framing),
// finds the frames itself and returns one frame of 16-bit PCM per successful
// decode call: 1152 samples per channel for MPEG-1, 576 otherwise. Layers I
// and II and damaged bytes are skipped one byte at a time. All arithmetic is
// fixed-point; all memory comes from the caller's services at creation.
//
// Results: 0 a frame decoded; -1 no instance, or creation failed; -3 an
// unknown operation, or a frame with more channels than the output takes;
// -5, -7 a memory service failed; -11 a bad option word at creation; -12 no
// free service at close; -13 not enough bytes for a frame (the header may
// have been consumed: offer the rest with the next call); -14 a frame
// dropped or an unusable header (the bit reservoir does not reach back far
// enough, a reserved or locked-out header); -16 the PCM buffer cannot hold
// one frame.
#pragma once

#include <stdint.h>

int32_t mp3_dec_entry(int32_t op, void** handle, void* in, void* out);
