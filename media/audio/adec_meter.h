// Display analysers of decoded 16-bit PCM: the level meter (one average
// magnitude per channel from about ten points of a block) and the spectrum
// analyser (16 band levels per channel, the maximum over the block's
// 512-sample frames, from a 512-point fixed-point FFT).
//
// The FFT works in one module-level array: one spectrum computation at a time.
#pragma once

#include <stdint.h>

constexpr int32_t ADEC_FFT_POINTS = 512;
constexpr int32_t ADEC_SPECTRUM_BANDS = 16;

// Writes the left level, and the right one when channels is 2; nothing when n is 0.
void adec_energy_volume(const int16_t* left, const int16_t* right, uint32_t n, int32_t channels, uint32_t* left_level,
                        uint32_t* right_level);

// The 16 band words of one channel (0 for a block below 512 samples).
void adec_power_spectrum_left(const int16_t* samples, uint32_t n, uint32_t* bands);
void adec_power_spectrum_right(const int16_t* samples, uint32_t n, uint32_t* bands);

// The 512 bin powers of 512 samples, in natural bin order, into out.
void adec_power_spectrum_fft(const int16_t* samples, int32_t* out);
