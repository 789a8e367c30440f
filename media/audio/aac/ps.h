// Parametric stereo: the parse of ps_data, the per-frame parameter
// decoding and the per-slot processing that makes a left and a right
// subband row from the mono one (hybrid filter bank under QMF bands 0..2,
// transient-aware decorrelation, IID/ICC mixing). Always processed at the
// 20-band resolution; 34-band parameters are mapped onto it.
#pragma once

#include <cstdint>

#include "media/audio/aac/sbr_qmf.h"

struct aac_bits;

constexpr int PS_MAX_ENV = 5;  // 4 sent, one appended to reach the frame end
constexpr int PS_BINS = 20;
constexpr int PS_GROUPS = 22;
constexpr int PS_BANDS = 71;  // 10 hybrid bands, then QMF bands 3..63

// The parsed and decoded parameters; part of the SBR state, so a refused
// SBR element rolls them back with everything else.
struct ps_params {
  int32_t data_available;  // ps_data parsed in this frame, not yet decoded
  int32_t enable_iid, enable_icc, enable_ext;
  int32_t iid_mode, icc_mode;  // 0..2: 10, 20 or 34 bands
  int32_t fine_iid;
  int32_t frame_class, num_env;
  int32_t border[PS_MAX_ENV + 1];  // as read (class 1), in QMF slots
  uint8_t iid_dt[4], icc_dt[4];
  int8_t iid[4][34], icc[4][34];  // deltas as read
  // The last envelope of the previous frame: at its own resolution (for
  // time-differential coding in the same mode) and at 20 bands.
  int8_t prev_iid[34], prev_icc[34];
  int32_t prev_iid_n, prev_icc_n;
  int8_t prev_iid20[PS_BINS], prev_icc20[PS_BINS];
  // Decoded for the frame: envelopes, their borders (the last one is the
  // frame end) and their 20-band rows.
  int32_t env_count;
  int32_t env_border[PS_MAX_ENV + 1];
  int8_t env_iid[PS_MAX_ENV][PS_BINS], env_icc[PS_MAX_ENV][PS_BINS];
};

// Parses one ps_data element of at most `bits` bits; returns the bits read.
int32_t ps_parse(ps_params* p, aac_bits* b, int32_t bits);

// Turns the frame's parsed values (or, without any, the previous frame's
// last ones) into absolute 20-band rows per envelope for a frame of `slots`
// QMF slots.
void ps_decode_params(ps_params* p, int32_t slots);

// Processing state carried from slot to slot and frame to frame. The
// per-slot signal path runs in single precision, real and imaginary parts
// in arrays of their own (the loops over bands vectorise).
constexpr int PS_ALLPASS_BANDS = 30;  // 10 hybrid bands, QMF bands 3..22
struct ps_state {
  int32_t usb;                   // bands in use when the delay lines were last kept
  int32_t h_last[PS_GROUPS][4];  // mixing coefficients h11 h12 h21 h22 of the last envelope, Q30
  int32_t h_cur[PS_GROUPS][4];
  int32_t h_inc[PS_GROUPS][4];
  float line_re[3][13], line_im[3][13];                // hybrid filter input of QMF bands 0..2, newest first
  float ring_re[14][PS_BANDS], ring_im[14][PS_BANDS];  // delayed inputs by band
  int32_t ring_pos;
  float link_re[3][5][PS_ALLPASS_BANDS], link_im[3][5][PS_ALLPASS_BANDS];  // all-pass link delay lines
  int32_t link_pos[3];
  float peak[PS_BINS], smooth[PS_BINS], diff[PS_BINS];
};

void ps_init(ps_state* s);

// Mixing coefficients for envelope `e`, run at its first slot; `usb` is the
// end of the bands in use (k_x + M).
void ps_envelope(ps_state* s, const ps_params* p, int32_t e, int32_t usb);

// One QMF slot: `mono` is the slot's row, `ahead` the row six slots later
// (the hybrid filter's delay brings its low bands back into line). Writes
// the left and the right rows (bands `usb` and up zero).
void ps_slot(ps_state* s, const sbr_cplx* mono, const sbr_cplx* ahead, int32_t usb, sbr_qmf_row* left,
             sbr_qmf_row* right);
