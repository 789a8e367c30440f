// Standard tables of the audio decoders and parsers, generated into
// audio_tables.cpp by make_tables.py.
#pragma once

#include <stdint.h>

extern const int16_t ima_adpcm_step[89];     // IMA ADPCM step sizes, index 0..88
extern const int8_t ima_adpcm_index4[16];    // index change per 4-bit code
extern const int8_t ima_adpcm_index3[8];     // index change per 3-bit code
extern const int16_t ms_adpcm_adapt[16];     // Microsoft ADPCM delta adaptation per nibble
extern const int16_t ms_adpcm_coef[7][2];    // the seven standard coefficient pairs (8.8)
// MPEG audio bit rates in kbit/s: [0 MPEG-1, 1 MPEG-2 and 2.5][0 Layer III,
// 1 Layer II, 2 Layer I][bit-rate index]; index 0 (free) and 15 give 0.
extern const int16_t mpa_bitrate_kbps[2][3][16];
// Sampling rates in Hz: [0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5][index]; index 3 gives 0.
extern const int32_t mpa_sample_rate[3][4];
