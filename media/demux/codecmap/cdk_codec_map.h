// Which decoder plays a stream: a demuxer's WAVE format tag to a slot of
// the audio codec table, a video FourCC to a slot of the video codec table.
#pragma once

#include <stdint.h>

// Results that name no decoder.
enum : int32_t {
  CDK_ADEC_TYPE_NONE = -4,
  CDK_VDEC_TYPE_NONE = -3,
};

// Video codec ids (slots of cdk_vdec_table).
enum : int32_t {
  CDK_VDEC_ID_H264 = 0,
  CDK_VDEC_ID_MPEG2 = 2,
  CDK_VDEC_ID_MPEG4 = 3,
  CDK_VDEC_ID_H263 = 4,
  CDK_VDEC_ID_DIV3 = 5,
  CDK_VDEC_ID_AVS = 7,
  CDK_VDEC_ID_MJPEG = 10,
};

// Audio codec type (slot of cdk_adec_table: 0 AAC, 1 MPEG audio Layer III,
// 16 WAVE-format PCM/ADPCM/G.711), or CDK_ADEC_TYPE_NONE.
int32_t cdk_adec_type_from_tag(uint32_t tag);

// The FourCC is the little-endian word, first character in the low byte;
// compared exactly. CDK_VDEC_TYPE_NONE for a FourCC without a decoder.
int32_t cdk_vdec_type_from_fourcc(uint32_t fourcc);
