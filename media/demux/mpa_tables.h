// MPEG audio frame-header tables of the demuxer, generated into
// mpa_tables.cpp by make_mpa_tables.py.
#pragma once

#include <stdint.h>

// MPEG audio bit rates in kbit/s: [0 MPEG-1, 1 MPEG-2 and 2.5][0 Layer III,
// 1 Layer II, 2 Layer I][bit-rate index]; index 0 (free) and 15 give 0.
extern const int16_t mpa_bitrate_kbps[2][3][16];
// Sampling rates in Hz: [0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5][index]; index 3 gives 0.
extern const int32_t mpa_sample_rate[3][4];
