/*
 * Each context wraps one VPU encoder instance and turns a stream of encode calls into headers
 * first, then pictures. Opening maps the codec selector to a VPU standard and creates the
 * instance; an encode call then reads the context's flags to choose between rebuilding a failed
 * instance, fetching headers and encoding a picture. An error only marks the context, and the next
 * encode call does the rebuild. Only the count of open contexts is atomic, so callers must
 * serialise calls on one context.
 */
#include "recorder/components/omx_videoenc_vpu.h"

#include <stdlib.h>

#include <atomic>

namespace {

std::atomic<int> g_open_contexts{0};

VencParams venc_params(const omx_videoenc_vpu_context* c) {
  VencParams p{};
  p.codec_standard = c->standard;
  p.width = c->params.width;
  p.height = c->params.height;
  p.frame_rate = c->params.frame_rate;
  p.bit_rate = c->params.bit_rate;
  p.key_interval = c->params.key_interval;
  p.caller_word_a = c->params.caller_word_a;
  p.caller_word_b = c->params.caller_word_b;
  p.instance_number = c->instance_number;
  return p;
}

// A fresh encoder instance in place of the one that failed. The new stream
// starts over: headers first, and its first picture counts as the one the
// key-frame interval runs from.
int reopen(omx_videoenc_vpu_context* c) {
  // The instance is marked closed before the new open, so a failed open leaves nothing to close
  // twice. The pending flag also stays set, and the next encode call tries again.
  if (c->instance && !c->closed) venc_close(c->instance);
  c->instance = nullptr;
  c->closed = 1;
  VencInstance* in = nullptr;
  int rc = venc_open(venc_params(c), &in);
  if (rc < 0) return rc;
  c->instance = in;
  c->closed = 0;
  c->reinit_pending = 0;
  c->headers_sent = 0;
  c->pictures_since_intra = 0;
  return 0;
}

// Does not read the input frame. For H.263 it succeeds with address and length still zero.
int headers(omx_videoenc_vpu_context* c, VencGlueOutput* out) {
  c->header[0] = VencHeaderRequest{};
  c->header[1] = VencHeaderRequest{};
  int rc = 0;
  switch (c->standard) {
    case VPU_STD_MPEG4:
      rc = venc_encode_header(c->instance, &c->header[0]);
      if (rc < 0) return rc;
      out->addr = c->header[0].addr;
      out->header_length = c->header[0].length;
      break;
    case VPU_STD_H264:
      rc = venc_encode_header(c->instance, &c->header[0]);
      if (rc < 0) return rc;
      rc = venc_encode_header(c->instance, &c->header[1]);
      if (rc < 0) return rc;
      out->addr = c->header[0].addr;  // the PPS lies right behind the SPS
      // One address and the summed length describe both: 12 and 8 bytes make a block of 20.
      out->header_length = c->header[0].length + c->header[1].length;
      break;
    default:  // H.263 has no separate header
      break;
  }
  c->headers_sent = 1;
  return 0;
}

int picture(omx_videoenc_vpu_context* c, const VencGlueInput* in, VencGlueOutput* out) {
  c->intra_request = in->intra_request;
  VencPictureRequest& r = c->picture;
  r = VencPictureRequest{};
  // With an interval of 30, picture 31 finds the counter at 30, is forced intra and counts itself
  // as 1, so the next is picture 61.
  if (c->params.key_interval > 0 && c->pictures_since_intra >= c->params.key_interval) {
    c->pictures_since_intra = 0;
    r.force_intra = 1;
  }
  if (c->intra_request) r.force_intra = 1;
  // Planar 4:2:0 layout: at 640x480, Cb starts 307200 bytes after Y and Cr 384000 bytes after it.
  const uint32_t luma = c->params.width * c->params.height;
  r.y_phys = in->frame_phys;
  r.cb_phys = r.y_phys + luma;
  r.cr_phys = r.cb_phys + luma / 4;
  r.change_flags = 0x21;
  // A rate of zero means no change. New bit and frame rates together give flags 0x27.
  if (in->bit_rate != 0 && in->bit_rate != c->bit_rate) {
    r.change_flags = 0x23;
    c->bit_rate = in->bit_rate;
  }
  if (in->frame_rate != 0 && in->frame_rate != c->frame_rate) {
    r.change_flags |= 4;
    r.new_frame_rate[0] = r.new_frame_rate[1] = in->frame_rate;
    c->frame_rate = in->frame_rate;
  }
  int rc = venc_encode_picture(c->instance, &r);
  if (rc < 0) return rc;
  int motion = 0;
  rc = venc_get_encoded_picture(c->instance, &c->result, &motion);
  if (rc < 0) return rc;
  out->addr = c->result.addr;
  out->picture_size = c->result.size;
  out->picture_type = c->result.picture_type;
  out->time_stamp = in->time_stamp;
  out->motion = static_cast<uint32_t>(motion);
  ++c->pictures_since_intra;
  c->intra_request = 0;
  return 0;
}

}  // namespace

omx_videoenc_vpu_context* omx_videoenc_vpu_open(const VencInitParam* p) {
  if (!p) return nullptr;
  // Counted before the checks, so every failing exit below must count down again.
  const int number = ++g_open_contexts;
  uint32_t standard;
  switch (p->codec_selector) {
    case VENC_SELECT_H263: standard = VPU_STD_H263; break;
    case VENC_SELECT_MPEG4: standard = VPU_STD_MPEG4; break;
    case VENC_SELECT_H264: standard = VPU_STD_H264; break;
    default: --g_open_contexts; return nullptr;
  }
  auto* c = static_cast<omx_videoenc_vpu_context*>(calloc(1, sizeof(omx_videoenc_vpu_context)));
  if (!c) {
    --g_open_contexts;
    return nullptr;
  }
  c->closed = 1;
  c->params = *p;
  c->standard = standard;
  c->frame_rate = p->frame_rate;
  c->bit_rate = p->bit_rate;
  c->instance_number = number;
  if (venc_open(venc_params(c), &c->instance) < 0) {
    free(c);
    --g_open_contexts;
    return nullptr;
  }
  c->closed = 0;
  return c;
}

int omx_videoenc_vpu_close(omx_videoenc_vpu_context* c) {
  if (!c) return 0;
  if (!c->closed && c->instance) venc_close(c->instance);
  free(c);
  --g_open_contexts;
  return 0;
}

// The output is zeroed first and filled only on success, so a failed call leaves it all zero.
int omx_videoenc_vpu_encode(omx_videoenc_vpu_context* c, const VencGlueInput* in, VencGlueOutput* out) {
  if (!out) return VENC_ERR;
  *out = VencGlueOutput{};
  if (!c || !in) return VENC_ERR;
  if (c->reinit_pending) {
    int rc = reopen(c);
    if (rc < 0) return rc;
  }
  if (c->closed) return VENC_ERR;
  int rc = c->headers_sent ? picture(c, in, out) : headers(c, out);
  // A picture the VPU holds back leaves the instance as it is: opening a new
  // one would cost the next frame as well.
  if (rc < 0 && rc != VPU_RESULT_DELAY_FRAME) c->reinit_pending = 1;
  return rc;
}

// Whole slices that fit in the ring before its tail, at least 1: room for 3.5 slices gives 3.
uint32_t omx_videoenc_vpu_ring_pictures(const omx_videoenc_vpu_context* c) {
  if (!c || !c->instance) return 1;
  const uint32_t ring = c->instance->ring.size;
  const uint32_t slice = c->instance->slice_size;
  // Guards the division by zero and the unsigned subtraction, which would wrap to a huge count.
  if (slice == 0 || ring <= VENC_RING_TAIL) return 1;
  const uint32_t n = (ring - VENC_RING_TAIL) / slice;
  return n > 0 ? n : 1;
}

int omx_videoenc_vpu_open_count() { return g_open_contexts.load(); }
