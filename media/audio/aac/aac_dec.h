// AAC decoder (codec type 0 of cdk_adec_table): AAC LC carried as ADTS,
// ADIF or bare raw data blocks (configured by an AudioSpecificConfig or by
// the input record's rate and channels), into 16-bit PCM, in the audio codec
// convention of media/demux/adec/cdk_adec_codec.h.
//
// Operations: 0 create (adec_init_t), 1 decode one raw data block
// (adec_input_t, adec_output_t), 3 close, 4 flush (forget overlap after a
// seek). Create: 0; -1 no memory; -2 raw configuration refused; -3 object
// type 22. Decode: 0; -1 no instance; -3 no channel arrangement fits or a
// profile other than LC/LTP; -5 bits exhausted or no sync; -6 no output
// pointer for a channel; -7 a stream condition the decoder does not handle
// (an LTP lag out of range, SBR data behind an element that is not a single
// channel or a pair); -16 the PCM buffer cannot hold the frame; -57000 + c
// for the other internal codes c (-57008 bad element, -57010 stereo
// processing, -57015 channel count, -57024 section data, -57025 spectral
// data). Any other operation: -3.
#pragma once

#include <stddef.h>
#include <stdint.h>

int32_t aac_dec_entry(int32_t op, void** handle, void* in, void* out);

// What an AudioSpecificConfig says.
struct aac_asc {
  int32_t object_type;
  int32_t core_rate;
  int32_t ext_rate;  // the SBR rate when signalled, else the core rate
  int32_t channels;
  int32_t frame_length;
  int32_t sbr_signalled;
};

// Reads an AudioSpecificConfig; 0, or -1 when it is not one this decoder
// can take.
int32_t aac_dec_parse_asc(const uint8_t* data, int32_t length, aac_asc* asc);
