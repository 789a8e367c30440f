// The few calls the open's video check makes of the VPU decoder interface.
#pragma once

#include <stdint.h>

struct zel_video_vpu_seq_t {
  int32_t width, height, profile, level, frame_buf_delay, interlace;
  int32_t words[28];  // the decoder's sequence information as it gave it
};

// Creates a test decoder for the codec id; 0 or the decoder's negative result.
int32_t zel_video_vpu_open(void** decoder, int32_t codec, bool has_config, int32_t width, int32_t height);
// Decodes the sequence header in the packet: 0, -10 too big, -1 no memory,
// another negative result for a packet it could not use.
int32_t zel_video_vpu_seq_header(void* decoder, const uint8_t* data, int32_t length, zel_video_vpu_seq_t* seq);
// Decodes the packet once and judges from the result whether the stream is
// interlaced; 0 with *interlace set, negative when the decode failed.
int32_t zel_video_vpu_decode_interlace(void* decoder, int32_t codec, const uint8_t* data, int32_t length,
                                       int32_t* interlace);
void zel_video_vpu_close(void* decoder);
