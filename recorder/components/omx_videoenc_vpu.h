// The video encoder component's glue to the VPU encoder interface: one
// context per component, opened at Loaded to Idle. It produces the stream
// headers once per encoder instance, places intra pictures at the key-frame
// interval, passes bit-rate and frame-rate changes on with the picture, and
// re-initialises the instance after a failing call.
//
// A context is used by one thread (the component's buffer thread) between
// its open and close.
#pragma once

#include <stdint.h>

#include "media/record/venc/venc.h"

// Codec selectors of the creation parameters.
constexpr uint32_t VENC_SELECT_H263 = 0;
constexpr uint32_t VENC_SELECT_MPEG4 = 1;
constexpr uint32_t VENC_SELECT_H264 = 2;

// The creation parameters, twelve words.
struct VencInitParam {
  uint32_t codec_selector;  // VENC_SELECT_*
  uint32_t width;
  uint32_t height;
  uint32_t frame_rate;
  uint32_t bit_rate;       // kbit/s (1024 bit/s)
  uint32_t key_interval;   // pictures from one intra picture to the next
  uint32_t word6;          // 1
  uint32_t word7;          // 0
  uint32_t word8;          // 4096
  uint32_t word9;          // 1
  uint32_t caller_word_a;  // 0
  uint32_t caller_word_b;  // 11
};
static_assert(sizeof(VencInitParam) == 48);

struct VencGlueInput {
  uint32_t frame_phys;  // word 0: Y plane; Cb and Cr follow it
  uint32_t word1;
  uint32_t time_stamp;     // word 2: low word of the frame's time stamp
  uint32_t intra_request;  // word 3: non-zero makes this picture intra
  uint32_t word4;
  uint32_t frame_rate;  // word 5: 0 or the current one means no change
  uint32_t bit_rate;    // word 6: kbit/s; 0 or the current one means no change
};

struct VencGlueOutput {
  uint8_t* addr;          // the headers or the picture in the output ring
  uint32_t picture_type;  // VPU_PIC_INTRA (0) or VPU_PIC_PREDICTED
  uint32_t time_stamp;
  uint32_t header_length;  // headers: SPS + PPS, or the sequence header
  uint32_t picture_size;
  uint32_t motion;  // always 0 from this VPU
};

struct omx_videoenc_vpu_context {
  VencInitParam params;
  uint32_t standard;  // VPU_STD_*
  VencInstance* instance;
  int closed;
  int reinit_pending;
  int headers_sent;
  uint32_t pictures_since_intra;
  uint32_t frame_rate;  // current
  uint32_t bit_rate;    // current
  uint32_t intra_request;
  int32_t instance_number;
  VencHeaderRequest header[2];
  VencPictureRequest picture;
  VencPictureResult result;
};

// The context, or null when the selector is unknown or no encoder opens.
omx_videoenc_vpu_context* omx_videoenc_vpu_open(const VencInitParam* params);
// Closes the encoder instance and frees the context; 0.
int omx_videoenc_vpu_close(omx_videoenc_vpu_context* context);
// One step of the stream: the headers when they are due (output address and
// header length, no picture), else one picture. 0, or the negative code of
// the VPU interface. Every failure but a held-back picture (-99) makes the
// next call re-initialise the encoder instance.
int omx_videoenc_vpu_encode(omx_videoenc_vpu_context* context, const VencGlueInput* input, VencGlueOutput* output);
// How many of the latest outputs (pictures, and the headers before them) the
// output ring keeps readable: a picture made now may overwrite the one made
// that many pictures ago. Pictures go one slice apart and start over at the
// ring base when less than VENC_RING_TAIL would remain behind them, so at
// low bit rates every picture lands at the base and the ring keeps one.
uint32_t omx_videoenc_vpu_ring_pictures(const omx_videoenc_vpu_context* context);
// Contexts open in this process.
int omx_videoenc_vpu_open_count();
