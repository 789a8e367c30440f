// A test-only Layer III writer: frames from given quantised spectra, so tests
// can make what the encoders at hand never write (intensity stereo, mixed
// blocks, damaged side information). Every frame is self-contained (main
// data offset 0); big values cover all 576 lines with table_select 24
// (values up to 30).
#pragma once

#include <stdint.h>

#include <vector>

struct mp3w_granule {
  int32_t q[576] = {};  // quantised lines in stream order (short blocks: band, window, line)
  int32_t global_gain = 170;
  int32_t block_type = 0;  // 0..3; nonzero sets window switching
  int32_t mixed = 0;
  int32_t subblock_gain[3] = {};
  int32_t sf_scale = 0;
  int32_t preflag = 0;      // MPEG-1 only
  uint8_t sfl[22] = {};     // long-band scale factors
  uint8_t sfs[13][3] = {};  // short-band scale factors
  int32_t region0 = 7;      // long blocks: region counts as coded
  int32_t region1 = 7;
  int32_t intensity_scale = 0;  // lower rates, right channel of intensity frames
};

struct mp3w_frame {
  int32_t version = 1;  // 1 MPEG-1, 0 MPEG-2, 2 MPEG-2.5
  int32_t rate_index = 0;
  int32_t bitrate_index = 14;
  int32_t mode = 1;  // 0 stereo, 1 joint, 3 mono
  int32_t mode_ext = 0;
  mp3w_granule gr[2][2];
};

// One frame; false when its main data does not fit the frame.
bool mp3w_write_frame(const mp3w_frame& f, std::vector<uint8_t>* out);

extern const uint16_t mp3w_table24_code[256];
extern const uint8_t mp3w_table24_length[256];
