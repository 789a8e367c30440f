// The open's check of a file's video on the VPU: the sequence header is
// found and decoded by a test decoder, which gives the picture size, the
// profile and level and whether the stream is interlaced.
#pragma once

#include <stdint.h>

#include "player/app/zel_video_omx_client.h"

struct zel_video_vpu_check {
  void* decoder;  // the test decoder, null once closed
  int32_t width;
  int32_t height;
  int32_t profile;
  int32_t level;
  int32_t frame_buf_delay;
  int32_t interlace;
  bool other_first;  // a packet of another type came before the first video packet
};

// Runs the check on the open demuxer with the sample buffer; 0 or the code
// of the open. Leaves the test decoder open (closed by _close).
int zel_video_vpu_check_run(zel_video_omx_zeldec_context* c, zel_video_vpu_check* check, uint8_t* sample,
                            int32_t sample_bytes, int32_t start_ms);
void zel_video_vpu_check_close(zel_video_vpu_check* check);
