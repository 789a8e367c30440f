/*
 * Maps stream tags to codec table slots by two stateless lookups: a switch for audio tags and, for
 * video, a search through strings that pack each codec's FourCC spellings. Unlisted values yield a
 * negative result, which cannot be mistaken for a slot.
 */
#include "media/demux/codecmap/cdk_codec_map.h"

#include <stdio.h>

int32_t cdk_adec_type_from_tag(uint32_t tag) {
  switch (tag) {
    case 1:        // PCM
    case 2:        // MS ADPCM
    case 6:        // A-law
    case 7:        // mu-law
    case 17:       // IMA ADPCM
    case 0x10011:  // QuickTime IMA ADPCM
      return 16;
    case 85:  // MPEG Layer III
      return 1;
    case 255:
    case 0x706D:
    case 0xAAC0:
    case 0x72616163:  // "raac"
    case 0x72616370:  // "racp"
      return 0;
    default: return CDK_ADEC_TYPE_NONE;
  }
}

namespace {

struct VideoRow {
  int32_t id;
  const char* fourccs;  // four characters each, back to back
};

// Each string's length must be a multiple of four, since the search steps by four until it meets
// the terminator; hence the space that pads "AVS ".
const VideoRow kVideoIds[] = {
    {CDK_VDEC_ID_H264, "AVC1avc1H264h264X264x264DAVCdavcVSSHvssh"},
    {CDK_VDEC_ID_MPEG2, "mpg1m1v1m2v1hdv1MPG2mpg2MPEGmpegMP2Vmp2v"},
    {CDK_VDEC_ID_MPEG4,
     "DX50dx50DVX1dvx1M4S2m4s23IV23iv2FMD4fmd4FMP4fmp4RMP4rmp4XVIDXviDXvidxvidDIVFdivfSEDGMP4Smp4sMP4Vmp4vFVFWfvfw"
     "DIVXdivx"},
    {CDK_VDEC_ID_H263, "FLV1flv1H263h263S263s263"},
    {CDK_VDEC_ID_DIV3, "MP43mp43DIV3div3DIV4div4"},
    {CDK_VDEC_ID_AVS, "AVS avs CAVS"},
    {CDK_VDEC_ID_MJPEG, "IJPGMJPGmjpgjpegAVRn"},
};

}  // namespace

int32_t cdk_vdec_type_from_fourcc(uint32_t fourcc) {
  for (const VideoRow& row : kVideoIds)
    for (const char* p = row.fourccs; *p; p += 4) {
      // The uint8_t casts keep a signed char from spreading its sign into higher bytes; "avc1"
      // gives 0x31637661.
      const uint32_t f = uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16 |
                         uint32_t(uint8_t(p[3])) << 24;
      if (f != fourcc) continue;
      if (row.id == CDK_VDEC_ID_AVS) printf("[CDK_CORE] Video Codec is AVS\n");
      return row.id;
    }
  return CDK_VDEC_TYPE_NONE;
}
