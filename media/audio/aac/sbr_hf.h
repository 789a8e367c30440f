// SBR high band: HF generation (patching with inverse filtering) and HF
// adjustment (envelope gains, limiter, noise and sinusoids) on the working
// subband matrix, between QMF analysis and synthesis.
#pragma once

#include <cstdint>

#include "media/audio/aac/sbr.h"
#include "media/audio/aac/sbr_qmf.h"

// Rows of the working matrix: 8 carried over from the previous frame and 32
// analysed; row 2 is slot 0 of the frame's time grid.
constexpr int SBR_ROWS = 40;
constexpr int SBR_GRID_ROW0 = 2;

// Fills bands k_x .. k_x + M - 1 of rows tE[0] + 2 .. tE[L_E] + 1 from the
// low band, and updates the channel's chirp factors.
void sbr_hf_generate(sbr_cplx (*rows)[64], const sbr_grid* g, const sbr_freq_tables* t, sbr_channel* c);

// Scales the generated high band of every envelope to its transmitted
// energy and adds noise and sinusoids; `ech` is the channel's place in the
// element (its envelopes and noise floors in `e`).
void sbr_hf_adjust(sbr_cplx (*rows)[64], const sbr_header* h, const sbr_grid* g, const sbr_freq_tables* t,
                   sbr_channel* c, const sbr_element_data* e, int32_t ech);
