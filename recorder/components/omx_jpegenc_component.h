// The JPEG snapshot component: an OpenMAX IL sink with one input per camera
// channel, fed frame references by the preview render. On a snapshot
// request it codes the next frame of the channel on the JPU into a file
// /mnt/SD0//CAPTURE/zel_<channel>_<time>.jpg; on a burst request, the next
// frames up to the requested count. A snapshot that wrote no file raises
// OMX_EventError (OMX_ErrorContentPipeOpenFailed, channel); the end of a
// burst names how many of its pictures wrote none. The JPU clock stays on
// for the component's life.
#pragma once

#include <stdint.h>

#include "omx/omx_base_sink.h"

constexpr const char* JPEGENC_COMPONENT_NAME = "OMX.zel.camera.jpeg_encoder";

// A frame reference at the start of an input buffer (packed, little-endian).
#pragma pack(push, 1)
struct JpegEncFrameRef {
  uint32_t phys_addr;    // 4:2:0 luma plane; the chroma planes follow it
  uint32_t user_addr;    // its mapping in the sender's process
  uint8_t buffer_index;  // V4L2 buffer, handed back for a live frame
  uint8_t mark;          // JPEGENC_MARK_*
};
#pragma pack(pop)
static_assert(sizeof(JpegEncFrameRef) == 10);

constexpr uint8_t JPEGENC_MARK_LIVE = 208;  // a camera frame to release after use
constexpr uint8_t JPEGENC_MARK_COPY = 224;  // the render's private copy

// The component's picture description (SetConfig 0x7f000082).
struct JpegEncPicture {
  OMX_U32 nWidth;
  OMX_U32 nHeight;
  OMX_U32 nFormat[4];
};
static_assert(sizeof(JpegEncPicture) == 24);

OMX_ERRORTYPE omx_jpegenc_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
