// Standard tables of the audio decoders, generated into
// audio_tables.cpp by make_tables.py.
#pragma once

#include <stdint.h>

extern const int16_t ima_adpcm_step[89];   // IMA ADPCM step sizes, index 0..88
extern const int8_t ima_adpcm_index4[16];  // index change per 4-bit code
extern const int8_t ima_adpcm_index3[8];   // index change per 3-bit code
extern const int16_t ms_adpcm_adapt[16];   // Microsoft ADPCM delta adaptation per nibble
extern const int16_t ms_adpcm_coef[7][2];  // the seven standard coefficient pairs (8.8)
