// SBR tool: records of the SBR state, the frequency band tables and the
// parse of one SBR extension payload with its dequantisation.
#pragma once

#include <cstdint>

#include "media/audio/aac/ps.h"

constexpr int SBR_MAX_CHANNELS = 8;
constexpr int SBR_MAX_ENV = 5;
constexpr int SBR_MAX_BANDS = 48;

// Error codes of the SBR tool.
enum : int32_t {
  SBR_ERR_NO_STATE = -2,
  SBR_ERR_PARSE = -17,
  SBR_ERR_LOW_RATE = -21,
};

// One SBR extension payload as the AAC bitstream layer keeps it.
struct sbr_ext_record {
  int32_t kind;        // 6 fill element, 3 LFE
  int32_t element_id;  // 0 single channel, 1 channel pair
  int32_t ext_type;    // 13 SBR data, 14 with CRC, 0 implicit
  int32_t bytes;
  const uint8_t* payload;  // first byte holds the extension type in its upper half
};

struct sbr_header {
  int32_t count;  // headers received; 0 = none yet
  uint8_t bs_amp_res, bs_start_freq, bs_stop_freq, bs_xover_band, bs_reserved;
  uint8_t bs_header_extra_1, bs_header_extra_2;
  uint8_t bs_freq_scale, bs_alter_scale, bs_noise_bands;
  uint8_t bs_limiter_bands, bs_limiter_gains, bs_interpol_freq, bs_smoothing_mode;
};

// Time/frequency grid; borders in QMF slots (time slot x 2).
struct sbr_grid {
  uint8_t frame_class;  // 0 FIXFIX, 1 FIXVAR, 2 VARFIX, 3 VARVAR
  uint8_t amp_res;
  uint8_t pointer;
  uint8_t L_E;
  uint8_t tE[SBR_MAX_ENV + 1];
  uint8_t r[SBR_MAX_ENV];
  uint8_t L_Q;
  uint8_t tQ[3];
  uint8_t prev_L_E;
  uint8_t prev_L_Q;
  uint8_t prev_r;
};

struct sbr_freq_tables {
  int32_t k_x, N_master, N_high, N_low, N_limiter, M, N_Q;
  int32_t prev_k_x, prev_M;
  uint8_t f_master[49], f_high[49], f_low[25], f_noise[6];
  uint8_t f_limiter[30];  // relative to k_x
  uint8_t num_patches;
  uint8_t patch_bands[7];
  uint8_t patch_start[7];
};

struct sbr_channel {
  int32_t reset;
  uint8_t df_env[SBR_MAX_ENV], df_noise[2];
  int8_t env[SBR_MAX_ENV][SBR_MAX_BANDS];
  int8_t noise[2][5];
  uint8_t prev_invf[5], invf[5];
  uint8_t prev_add_harmonic_flag, add_harmonic_flag;
  uint8_t add_harmonic[SBR_MAX_BANDS];
  int8_t prev_transient;
  // HF generation and adjustment state carried from frame to frame.
  int32_t chirp[5];                    // per noise band, Q31
  uint8_t harmonic[64];                // sinusoid per QMF band in the last envelope
  int32_t noise_index;                 // 0..511
  int32_t sine_index;                  // 0..3
  float gain_hist[5][SBR_MAX_BANDS];   // smoothing ring of gain amplitudes
  float noise_hist[5][SBR_MAX_BANDS];  // and of noise levels, in sample units
  int32_t hist_pos;                    // newest ring entry
};

// Dequantised data of the element being parsed (up to two channels).
struct sbr_element_data {
  uint8_t bs_data_extra, bs_reserved, bs_extended_data;
  int32_t extended_bytes;
  int32_t bs_coupling;
  int8_t env_exp[2][SBR_MAX_ENV];
  int32_t env_mant[2][SBR_MAX_ENV][SBR_MAX_BANDS];  // Q29
  int32_t noise[2][2][5];                           // Q24
};

struct sbr_state {
  int32_t frame_counter;
  int32_t rate_index;  // of the output rate
  sbr_header header[SBR_MAX_CHANNELS];
  sbr_grid grid[SBR_MAX_CHANNELS];
  sbr_freq_tables freq[SBR_MAX_CHANNELS];
  sbr_channel chan[SBR_MAX_CHANNELS];
  sbr_element_data elem;
  int32_t frame_ok;
  int32_t prev_frame_ok;
  int32_t ps_present;  // the element carried parametric-stereo data
  ps_params ps;
  int32_t core_channels;  // channels the core decoded in this frame
  int32_t core_rate;      // Hz
};

// Index of `rate` in the standard's sampling-rate table, -1 when absent.
int32_t sbr_rate_index(int32_t rate);

// Builds the band tables of `h` at output-rate index 0..8 into `t`; 0, or -1
// when the header gives tables outside the tool's limits.
int32_t sbr_build_freq_tables(const sbr_header* h, sbr_freq_tables* t, int32_t rate_index);

// Clears the state and puts the default header and its tables in every
// channel; SBR_ERR_PARSE when the core rate gives no usable output rate.
int32_t sbr_start(sbr_state* s, int32_t core_rate);

// Parses one payload into the records of the element's channels, starting at
// `first_channel`; 0, SBR_ERR_PARSE or SBR_ERR_LOW_RATE. What was parsed
// before a failure stays in the records.
int32_t sbr_parse_element(sbr_state* s, const sbr_ext_record* rec, int32_t first_channel);
