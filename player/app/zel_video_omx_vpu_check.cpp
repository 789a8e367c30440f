// The open's video check: a test decoder on the VPU finds and decodes the
// stream's sequence header, which gives the picture the open's limits judge.
#include "player/app/zel_video_omx_vpu_check.h"

#include <string.h>

#include "media/demux/codecmap/cdk_codec_map.h"
#include "player/app/zel_video_omx_internal.h"
#include "player/app/zel_video_omx_vpu_glue.h"

namespace {

constexpr int kSearchPackets = 257;
// The test below is ++failures > 256, so 256 rejected headers are tolerated and the 257th ends the
// check.
constexpr int kSeqHeaderFailures = 256;
constexpr int kAudSearchPackets = 11;

// H.264: a start code and a NAL unit of the given type; MPEG-1/2: 00 00 01 B3.
bool has_start_code(const uint8_t* p, int32_t n, int codec, int nal_type) {
  // Needs four bytes from position i, so a packet shorter than four holds no match. The longer
  // form is found one byte later: in 00 00 00 01 67 the match is at i = 1, and 0x67 & 0x1f = 7 is
  // the sequence parameter set. For MPEG-2 nal_type is ignored.
  for (int32_t i = 0; i + 3 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    if (codec == CDK_VDEC_ID_H264 && (p[i + 3] & 0x1f) == nal_type) return true;
    if (codec == CDK_VDEC_ID_MPEG2 && p[i + 3] == 0xB3) return true;
  }
  return false;
}

// Pulls packets through one shared buffer. out describes the latest packet alone, so its data must
// be used before the next call.
struct Reader {
  cdk_entry_fn dmx;
  uint8_t* sample;
  int32_t bytes;
  cdmx_output_t out;
  // Reads the next packet of the type (others skipped); 0 or the demuxer's error.
  int32_t next(int32_t type, bool* other_first = nullptr) {
    // Ends on a packet of the wanted type or on a demuxer error. other_first is set when something
    // else was skipped and is not cleared here, so the caller starts it at false.
    for (;;) {
      cdmx_input_t in{};
      in.buffer = sample;
      in.buffer_size = bytes;
      in.packet_type = type;
      out = cdmx_output_t{};
      int32_t r = dmx(CDMX_GET_STREAM, nullptr, &in, &out);
      if (r < 0) return r;
      if (out.packet_type == type) return 0;
      if (other_first != nullptr) *other_first = true;
    }
  }
};

}  // namespace

void zel_video_vpu_check_close(zel_video_vpu_check* check) {
  if (check->decoder != nullptr) zel_video_vpu_close(check->decoder);
  check->decoder = nullptr;
}

// On success the demuxer stands somewhere past the header, so the caller has to seek back before
// playback. On failure the decoder may still be open in check->decoder and is the caller's to
// close.
int zel_video_vpu_check_run(zel_video_omx_zeldec_context* c, zel_video_vpu_check* check, uint8_t* sample,
                            int32_t sample_bytes, int32_t start_ms) {
  const int codec = c->video_codec.load();
  memset(c->vdec_seq_info, 0, sizeof c->vdec_seq_info);
  const cdmx_video_info_t& v = c->info.m_sVideoInfo;
  int32_t r = zel_video_vpu_open(&check->decoder, codec, v.m_iExtraDataLen != 0, v.m_iWidth, v.m_iHeight);
  if (r < 0) {
    zel_log_error("[%s] [%d] [%s] [Err:%4d] video decoder init\n", "zel_video_omx_zeldec_get_video_info", __LINE__,
                  __func__, r);
    return static_cast<int>(0x9000100c);
  }
  Reader rd{cdk_dmx_get_demuxer(c->container_type), sample, sample_bytes, {}};
  // These two codecs can be searched for a header by start code. For others, each video packet is
  // given to the decoder until one is accepted.
  const bool search = codec == CDK_VDEC_ID_H264 || codec == CDK_VDEC_ID_MPEG2;
  const int nal_sps = 7, nal_aud = 9;

  auto seek_to = [&](int32_t ms) {
    cdmx_seek_t s{ms, 1};
    cdmx_output_t o{};
    return rd.dmx(CDMX_SEEK, nullptr, &s, &o);
  };
  // Finds the next packet holding a sequence header; 1 found, 0 none in the
  // window, negative a read error.
  auto find_header = [&]() -> int32_t {
    for (int i = 0; i < kSearchPackets; ++i) {
      int32_t e = rd.next(CDMX_PACKET_VIDEO);
      if (e < 0) return e;
      if (has_start_code(rd.out.data, rd.out.length, codec, nal_sps)) return 1;
    }
    return 0;
  };

  c->seek_zero = 1;
  int failures = 0;
  // False means that the search after the start seek has already left a header packet in rd.out,
  // which the first pass of the loop must use instead of reading past it.
  bool from_start = true;
  if (search && start_ms > 0 && c->seekable != 0) {
    int32_t s = seek_to(start_ms);
    if (s < 0) {
      zel_log_error("[%s] [%d] [OMXIL_CLIENT] Seek Zero Error Occurred!! code:%d \n", __func__, __LINE__, s);
      // A refused seek leaves the demuxer nowhere to read from: the search
      // starts again from the beginning, and the start position is not sought.
      c->seek_zero = 0;
      if (seek_to(0) < 0) return static_cast<int>(0x9000100e);
    } else {
      int32_t f = find_header();
      if (f < 0) {
        zel_log_error("[%s] [%d] [OMX_CDKDMX]Err Get Stream !! Err:%d \n", __func__, __LINE__, f);
        return static_cast<int>(0x9000100b);
      }
      if (f == 1) {
        from_start = false;
      } else {
        zel_log_error("[%s] [%d] [Video Info]:Seq Hdr not found during searching over 256 Frame ~!!!! \n", __func__,
                      __LINE__);
        // With no header near the start position, decoding could not begin there. Clearing
        // seek_zero makes the later configuration play from the beginning, and the check itself
        // restarts at 0.
        c->seek_zero = 0;
        if (seek_to(0) < 0) {
          zel_log_error("[%s] [%d] [OMXIL_CLIENT] Seek Zero Error Occurred!! code:%d \n", __func__, __LINE__, -1);
          return static_cast<int>(0x9000100e);
        }
      }
    }
  }
  for (;;) {
    if (search) {
      if (from_start) {
        int32_t f = find_header();
        if (f < 0) {
          zel_log_error("[%s] [%d] [OMX_CDKDMX]Err Get Stream !! Err:%d \n", __func__, __LINE__, f);
          return static_cast<int>(0x9000100b);
        }
        if (f == 0) {
          zel_log_error("[%s] [%d] [OMX_CDKDMX] Seq Hdr not found during searching over 1000 Frame !! Err:%d \n",
                        __func__, __LINE__, f);
          return static_cast<int>(0x9000100e);
        }
      }
      // If the packet found after the seek is rejected, the next pass searches onward from the
      // current position; it does not go back to the start of the file.
      from_start = true;
    } else {
      int32_t e = rd.next(CDMX_PACKET_VIDEO, &check->other_first);
      if (e < 0) {
        zel_log_error("[%s] [%d] [OMX_CDKDMX]Err Get Stream !! Err:%d \n", __func__, __LINE__, e);
        return static_cast<int>(0x9000100b);
      }
    }
    zel_video_vpu_seq_t seq{};
    r = zel_video_vpu_seq_header(check->decoder, rd.out.data, rd.out.length, &seq);
    // -10 and -1 end the check at once, as another packet would not change a picture that is too
    // big or a failed allocation. Other negative results count as a bad header and the next packet
    // is tried.
    if (r == -10) {
      zel_log_error("[%s] [%d] Too big resolution, Can`t play\n", __func__, __LINE__);
      return static_cast<int>(0x90001003);
    }
    if (r == -1) {
      zel_log_error("[%s] [%d] Memory Allocation failed\n", __func__, __LINE__);
      return static_cast<int>(0x9000100d);
    }
    if (r < 0) {
      if (++failures > kSeqHeaderFailures) {
        zel_log_error("[%s] [%d] Seq. Header Fail 256 Times!1\n", __func__, __LINE__);
        zel_log_error("[%s] [%d] VPU SeqHdrFailed n", __func__, __LINE__);
        return static_cast<int>(0x9000100e);
      }
      continue;
    }
    check->width = seq.width;
    check->height = seq.height;
    check->profile = seq.profile;
    check->level = seq.level;
    check->frame_buf_delay = seq.frame_buf_delay;
    check->interlace = seq.interlace;
    // The raw words are kept in the context just for an accepted header; they were zeroed at the
    // start, so a failed check leaves zeros.
    memcpy(c->vdec_seq_info, seq.words, sizeof c->vdec_seq_info);
    break;
  }
  zel_log("[%s] [%d] m_iPicWidth:%d \n", __func__, __LINE__, check->width);
  zel_log("[%s] [%d] m_iPicHeight:%d \n", __func__, __LINE__, check->height);
  zel_log("[%s] [%d] m_iProfile:%d \n", __func__, __LINE__, check->profile);
  zel_log("[%s] [%d] m_iLevel:%d \n", __func__, __LINE__, check->level);
  zel_log("[%s] [%d] m_iFrameBufDelay:%d \n", __func__, __LINE__, check->frame_buf_delay);
  // Decodes the header packet to get the interlace value from a real picture, and keeps the
  // header's value if that fails. This must come before the delimiter search, whose reads replace
  // rd.out.
  if (search) {
    int32_t interlace = check->interlace;
    if (zel_video_vpu_decode_interlace(check->decoder, codec, rd.out.data, rd.out.length, &interlace) == 0)
      check->interlace = interlace;
  }
  c->nal_aud_found = 1;
  if (codec == CDK_VDEC_ID_H264) {
    // The header packet is examined first, then up to 11 more video packets, 12 in total. A byte
    // such as 0x09 after the start code gives type 9, the access unit delimiter. A read error ends
    // the search with the flag at 0 and does not fail the open.
    c->nal_aud_found = has_start_code(rd.out.data, rd.out.length, codec, nal_aud) ? 1 : 0;
    for (int i = 0; i < kAudSearchPackets && c->nal_aud_found == 0; ++i) {
      if (rd.next(CDMX_PACKET_VIDEO) < 0) break;
      if (has_start_code(rd.out.data, rd.out.length, codec, nal_aud)) c->nal_aud_found = 1;
    }
  }
  return 0;
}
