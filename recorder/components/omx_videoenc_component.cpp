/*
 * Feeds camera frames, which arrive as small descriptions holding an address, to the VPU and sends
 * on an equally small description of each coded picture. The message handler opens the VPU on the
 * way from Loaded to Idle and closes it on the way back; in between, the base filter's thread
 * hands the buffer callback one input and one output at a time. A codec header comes first, then
 * pictures; after an error the frame stays and is tried again. Alongside this, the input port's
 * send, return and flush functions keep a list of the frames inside the component, so that the
 * capture buffer of a listed frame is reported once however the frame leaves. encode_lock covers
 * the work on a frame, frames_lock the list.
 */
#include "recorder/components/omx_videoenc_component.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "board/board.h"
#include "omx/omx_base_port.h"
#include "omx/omx_base_video_port.h"
#include "omx/omx_log.h"
#include "omx/omx_vendor.h"
#include "platform/zel_time.h"
#include "recorder/components/shared/zel_camera_config.h"

namespace {

// Raised as the last countable step of a successful Constructor and lowered by the Destructor only
// for an instance that was counted.
std::atomic<int> g_instances{0};
// Sleep times in microseconds, shared by all instances: after a dropped frame, before the first
// frame of a newly opened VPU, and between attempts. They are atomic because buffer threads read
// them while omx_videoenc_set_timing may write them.
std::atomic<uint32_t> g_drop_sleep_us{100000};
std::atomic<uint32_t> g_ready_sleep_us{100000};
std::atomic<uint32_t> g_retry_sleep_us{10000};

// The camera's entry of the configuration record that the ports start from.
VideoEncCameraEntry camera_entry(OMX_U32 channel) {
  const int c = static_cast<int>(channel);
  return VideoEncCameraEntry{
      static_cast<OMX_U32>(ZEL_Camera_Config_Get_Color_Format(c)), static_cast<OMX_U32>(ZEL_Camera_Config_Get_Width(c)),
      static_cast<OMX_U32>(ZEL_Camera_Config_Get_Height(c)), static_cast<OMX_U32>(ZEL_Camera_Config_Get_Frame_Rate(c)),
      static_cast<OMX_U32>(ZEL_Camera_Config_Get_Bitrate(c))};
}

using Private = omx_videoenc_component_PrivateType;

Private* private_of(OMX_HANDLETYPE handle) { return static_cast<Private*>(omx_base_private(handle)); }

// The cast holds because the Constructor builds both ports with base_video_port_Constructor. The
// index is not checked here, so callers must have limited it to 0 or 1.
omx_base_video_PortType* video_port(Private* priv, OMX_U32 index) {
  return static_cast<omx_base_video_PortType*>(priv->ports[index]);
}

// strncpy writes no terminator when the text fills the space, so the last byte is set by hand.
void set_mime(OMX_PARAM_PORTDEFINITIONTYPE& def, const char* mime) {
  if (def.format.video.cMIMEType) {
    strncpy(def.format.video.cMIMEType, mime, OMX_MAX_STRINGNAME_SIZE - 1);
    def.format.video.cMIMEType[OMX_MAX_STRINGNAME_SIZE - 1] = '\0';
  }
}

// Fills the record that SetParameter and GetParameter exchange for MPEG-4. vpu_init does not read
// it: the key frame spacing given to the VPU comes from key_interval, not from nPFrames.
void set_mpeg4_defaults(Private* priv) {
  OMX_VIDEO_PARAM_MPEG4TYPE& m = priv->mpeg4;
  m = OMX_VIDEO_PARAM_MPEG4TYPE{};
  setHeader(&m, sizeof m);
  m.nPortIndex = 1;
  m.nSliceHeaderSpacing = 0;
  m.bSVH = OMX_FALSE;
  m.bGov = OMX_TRUE;
  m.nPFrames = 11;
  m.nBFrames = 0;
  m.nIDCVLCThreshold = 0;
  m.bACPred = OMX_FALSE;
  m.nMaxPacketSize = 0;
  m.nTimeIncRes = 0;
  m.eProfile = 1;
  m.eLevel = 1;
  m.nAllowedPictureTypes = 0;
  m.nHeaderExtension = 0;
  m.bReversibleVLC = OMX_FALSE;
}

// MPEG-4 mode: the output port announces MPEG-4 and the VPU codes it.
void enter_mpeg4_mode(Private* priv) {
  // codec_mode decides the role that GetParameter names, vpu_codec what the VPU is opened for.
  // They are separate because OMX_IndexVendorParamVideoCodec changes the second one alone.
  priv->codec_mode = VIDEO_ENCODER_MODE_MPEG4;
  priv->vpu_codec = VIDEO_ENCODER_VPU_MPEG4;
  omx_base_video_PortType* out = video_port(priv, 1);
  set_mime(out->sPortParam, "video/mpeg4");
  // Both port records carry the format, as each is handed out by a different GetParameter index.
  out->sPortParam.format.video.eCompressionFormat = OMX_VIDEO_CodingMPEG4;
  out->sVideoParam.eCompressionFormat = OMX_VIDEO_CodingMPEG4;
  set_mpeg4_defaults(priv);
}

// The marker knows two numbers only: channel 0 gives VPU_0, channels 1 to 3 all give VPU_1.
void vpu_marker(const Private* priv, const char* what) {
  char text[64];
  snprintf(text, sizeof text, "@@@@ [VPU_%d %s]\n", priv->channel == 0 ? 0 : 1, what);
  board_marker(text);
}

void raise(Private* priv, OMX_EVENTTYPE event, OMX_U32 data1, OMX_U32 data2) {
  omx_base_component_event(priv, event, data1, data2, nullptr);
}

// ---- Frames in the component --------------------------------------------------

// The frame description in an input buffer, or null when it does not fit.
const uint8_t* frame_info(const OMX_BUFFERHEADERTYPE* h) {
  // The offset is compared before the subtraction because the lengths are unsigned: with nOffset
  // 10 and nAllocLen 4 the difference would wrap to a huge number and pass the size test.
  if (!h || !h->pBuffer || h->nOffset > h->nAllocLen || h->nAllocLen - h->nOffset < CAMERA_FRAME_SAMPLES_OFFSET)
    return nullptr;
  return h->pBuffer + h->nOffset;
}

// Called after take_frame has released frames_lock, so whoever handles the event does not run
// under that lock.
void report(Private* priv, uint8_t index) { raise(priv, OMX_EventVendorFrameDone, priv->channel, index); }

// Takes a frame off the list; true (with its index) when it was there.
bool take_frame(Private* priv, OMX_BUFFERHEADERTYPE* h, uint32_t seq, bool any_seq, uint8_t* index) {
  bool found = false;
  pthread_mutex_lock(&priv->frames_lock);
  for (omx_videoenc_frame& f : priv->frames) {
    // With any_seq the header alone decides. Otherwise the sequence number must match too, so a
    // caller working from an older copy of the list cannot take a newer frame that travels in the
    // same header.
    if (f.header != h || (!any_seq && f.seq != seq)) continue;
    *index = f.index;
    // A slot with a null header is free. Emptying it under the lock makes a second take of the
    // same frame fail, which is what limits each listing to one report.
    f = omx_videoenc_frame{};
    found = true;
    break;
  }
  pthread_mutex_unlock(&priv->frames_lock);
  return found;
}

// A frame has left the component: its capture buffer is reported, once.
void frame_left(Private* priv, OMX_BUFFERHEADERTYPE* h) {
  // A header that is not listed, such as an empty buffer or a frame already reported, passes
  // without an event.
  uint8_t index = 0;
  if (take_frame(priv, h, 0, true, &index)) report(priv, index);
}

// A header that arrives while still listed carried a frame that left
// without passing the component's return (handed back by its peer's own
// flush): that frame is reported before the new one is listed.
void frame_arrived(Private* priv, OMX_BUFFERHEADERTYPE* h, uint8_t index) {
  frame_left(priv, h);
  bool listed = false;
  pthread_mutex_lock(&priv->frames_lock);
  for (omx_videoenc_frame& f : priv->frames) {
    if (f.header) continue;
    // The number is raised under the lock, so two listings of the same header can be told apart by
    // the flush.
    f = omx_videoenc_frame{h, ++priv->frame_seq, index};
    listed = true;
    break;
  }
  pthread_mutex_unlock(&priv->frames_lock);
  if (!listed) OMX_DEBUG("In %s more than %d frames in the encoder\n", __func__, VIDEO_ENCODER_MAX_FRAMES);
}

// Lists a frame before the base function queues it. A buffer without data or without a complete
// description is passed on unlisted, so it causes no report later.
OMX_ERRORTYPE input_SendBufferFunction(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* h) {
  Private* priv = private_of(port->standCompContainer);
  const uint8_t* info = h && h->nFilledLen > 0 ? frame_info(h) : nullptr;
  // Listed before the buffer thread can see it.
  if (info) frame_arrived(priv, h, info[CAMERA_FRAME_INDEX_OFFSET]);
  // Once this call has queued the buffer, the buffer thread may be working on it. Below, info
  // therefore serves only as a flag that the frame was listed; it is not read through again.
  OMX_ERRORTYPE err = base_port_SendBufferFunction(port, h);
  if (err != OMX_ErrorNone && info) {
    uint8_t index;
    take_frame(priv, h, 0, true, &index);  // refused: the frame stays with the sender
  }
  return err;
}

// The report comes before the header goes back. The other way round, the peer could already have
// sent the header again, and the new frame would be taken off the list in place of the old one.
OMX_ERRORTYPE input_ReturnBufferFunction(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* h) {
  frame_left(private_of(port->standCompContainer), h);
  return base_port_ReturnBufferFunction(port, h);
}

// A flush hands queued frames straight back to the peer: those still listed
// afterwards left that way.
OMX_ERRORTYPE input_FlushProcessingBuffers(omx_base_PortType* port) {
  Private* priv = private_of(port->standCompContainer);
  omx_videoenc_frame before[VIDEO_ENCODER_MAX_FRAMES];
  pthread_mutex_lock(&priv->frames_lock);
  // A copy, so that the flush below runs without frames_lock; the send and return functions of
  // this port take that lock themselves.
  memcpy(before, priv->frames, sizeof before);
  pthread_mutex_unlock(&priv->frames_lock);
  OMX_ERRORTYPE err = base_port_FlushProcessingBuffers(port);
  for (const omx_videoenc_frame& f : before) {
    uint8_t index = 0;
    // Frames that went through the return function are off the list already and are skipped. The
    // sequence number guards reused headers: if a header copied with number 7 comes in again as
    // number 8 during the flush, frame_arrived has reported 7, and the entry for 8 stays.
    if (f.header && take_frame(priv, f.header, f.seq, false, &index)) report(priv, index);
  }
  return err;
}

// ---- VPU -------------------------------------------------------------------------

OMX_ERRORTYPE vpu_init(Private* priv) {
  // The picture size, rate and bit rate are taken from the input port at the moment of opening;
  // later port changes reach the VPU's size and rate only at the next open.
  const OMX_VIDEO_PORTDEFINITIONTYPE& in = priv->ports[0]->sPortParam.format.video;
  priv->width = in.nFrameWidth;
  priv->height = in.nFrameHeight;
  priv->frame_rate = in.xFramerate;
  // Integer division by 1024: 4000000 becomes 3906. The callback loads this field again for each
  // picture, so a later change needs no new open.
  omx_store(priv->bit_rate, in.nBitrate / 1024);
  // Zero stands for an interval that was not set; the frame rate is then used as the number of
  // pictures, so a rate of 30 gives an interval of 30.
  if (priv->key_interval == 0) priv->key_interval = priv->frame_rate;

  VencInitParam p{};
  p.codec_selector = priv->vpu_codec == VIDEO_ENCODER_VPU_MPEG4 ? VENC_SELECT_MPEG4 : VENC_SELECT_H264;
  p.width = priv->width;
  p.height = priv->height;
  p.frame_rate = priv->frame_rate;
  p.bit_rate = omx_load(priv->bit_rate);
  p.key_interval = priv->key_interval;
  p.word6 = 1;
  p.word7 = 0;
  p.word8 = 4096;
  p.word9 = 1;
  p.caller_word_a = 0;
  p.caller_word_b = 11;

  vpu_marker(priv, "INIT START");
  priv->vpu = omx_videoenc_vpu_open(&p);
  vpu_marker(priv, "INIT FINISH");
  // Without a VPU the error goes back to the message handler, which then does not pass the state
  // change on. None of the running state below is touched.
  if (!priv->vpu) {
    raise(priv, OMX_EventVendorVpuFailed, 0, 0);
    return OMX_ErrorHardware;
  }
  // One post for each successful open. The first frame that reaches the encoding step takes it,
  // because wait_for_ready is set below.
  tsem_up(priv->avCodecSyncSem);
  raise(priv, OMX_EventDynamicResourcesAvailable, 0, 0);
  omx_store(priv->hold, 0);
  priv->wait_for_ready = 1;
  omx_store(priv->key_frame_request, 0);
  priv->vpu_failed = 0;
  // A newly opened VPU delivers its codec header before pictures, so the callback has to go
  // through the header step again.
  priv->headers_sent = 0;
  priv->retry = 0;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE vpu_release(Private* priv) {
  vpu_marker(priv, "DEINIT START");
  int rc = omx_videoenc_vpu_close(priv->vpu);
  // Cleared whatever the close returned, so the Destructor does not close the same instance a
  // second time.
  priv->vpu = nullptr;
  vpu_marker(priv, "DEINIT FINISH");
  return rc == 0 ? OMX_ErrorNone : OMX_ErrorHardware;
}

// ---- Method slots ------------------------------------------------------------------

OMX_ERRORTYPE videoenc_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Private* priv = private_of(handle);
  if (!structure) return OMX_ErrorBadParameter;
  OMX_ERRORTYPE err;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamVideoInit:
      if ((err = checkHeader(structure, sizeof(OMX_PORT_PARAM_TYPE))) != OMX_ErrorNone) return err;
      memcpy(structure, &priv->sPortTypesParam[OMX_PortDomainIndexVideo], sizeof(OMX_PORT_PARAM_TYPE));
      return OMX_ErrorNone;
    case OMX_IndexParamStandardComponentRole: {
      if ((err = checkHeader(structure, sizeof(OMX_PARAM_COMPONENTROLETYPE))) != OMX_ErrorNone) return err;
      auto* role = static_cast<OMX_PARAM_COMPONENTROLETYPE*>(structure);
      // Clearing the whole field first keeps the string terminated, since the copy below leaves
      // the last byte alone, and leaves it empty outside MPEG-4 mode.
      memset(role->cRole, 0, sizeof role->cRole);
      if (priv->codec_mode == VIDEO_ENCODER_MODE_MPEG4)
        strncpy(reinterpret_cast<char*>(role->cRole), VIDEO_ENCODER_ROLE_MPEG4, sizeof role->cRole - 1);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamVideoPortFormat: {
      if ((err = checkHeader(structure, sizeof(OMX_VIDEO_PARAM_PORTFORMATTYPE))) != OMX_ErrorNone) return err;
      auto* f = static_cast<OMX_VIDEO_PARAM_PORTFORMATTYPE*>(structure);
      // This check has to come before video_port, which indexes the two-entry port array directly.
      if (f->nPortIndex > 1) return OMX_ErrorBadPortIndex;
      memcpy(f, &video_port(priv, f->nPortIndex)->sVideoParam, sizeof *f);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamVideoMpeg4: {
      auto* m = static_cast<OMX_VIDEO_PARAM_MPEG4TYPE*>(structure);
      if (m->nPortIndex != 1) return OMX_ErrorBadPortIndex;
      if ((err = checkHeader(structure, sizeof(OMX_VIDEO_PARAM_MPEG4TYPE))) != OMX_ErrorNone) return err;
      memcpy(m, &priv->mpeg4, sizeof *m);
      return OMX_ErrorNone;
    }
    // These values were copied from the input port by vpu_init. A port definition changed since
    // then does not show here until the VPU is opened again.
    case OMX_IndexVendorParamEncoderInfo: {
      auto* info = static_cast<ZEL_EncoderInfo*>(structure);
      info->nFrameRate = priv->frame_rate;
      info->nWidth = priv->width;
      info->nHeight = priv->height;
      return OMX_ErrorNone;
    }
    default: return omx_base_component_GetParameter(handle, index, structure);
  }
}

// Serves videoenc_SetParameter only, which is why the log line carries that name instead of this
// function's own.
OMX_ERRORTYPE check_logged(OMX_HANDLETYPE handle, OMX_U32 port, OMX_PTR structure, size_t size) {
  OMX_ERRORTYPE err = omx_base_component_ParameterSanityCheck(handle, port, structure, size);
  if (err != OMX_ErrorNone)
    OMX_ERROR("In %s Parameter Check Error=%x\n", "videoenc_SetParameter", static_cast<unsigned>(err));
  return err;
}

// The port's own record after a definition or format change: the frame's
// height as slice height, a fixed stride word and the description-sized
// buffers that travel by reference.
void settle_port(omx_base_video_PortType* port) {
  OMX_PARAM_PORTDEFINITIONTYPE& def = port->sPortParam;
  def.format.video.nSliceHeight = def.format.video.nFrameHeight;
  def.format.video.nStride = 12;
  def.nBufferSize = VIDEO_ENCODER_INPUT_BUFFER_SIZE;
}

// Settings differ in when they count: vpu_codec and key_interval are read when the VPU is opened,
// so a change made later waits for the next move from Loaded to Idle, while bit_rate is read for
// each picture. Indices not listed here go to the base component.
OMX_ERRORTYPE videoenc_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Private* priv = private_of(handle);
  if (!structure) return OMX_ErrorBadParameter;
  OMX_ERRORTYPE err;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamStandardComponentRole: {
      if ((err = checkHeader(structure, sizeof(OMX_PARAM_COMPONENTROLETYPE))) != OMX_ErrorNone) return err;
      const auto* role = static_cast<const OMX_PARAM_COMPONENTROLETYPE*>(structure);
      // The comparison is limited to the size of the field, so a role without a terminator is not
      // read past its end. The MPEG-4 role is the only one accepted.
      if (strncmp(reinterpret_cast<const char*>(role->cRole), VIDEO_ENCODER_ROLE_MPEG4, sizeof role->cRole) != 0)
        return OMX_ErrorBadParameter;
      enter_mpeg4_mode(priv);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamPortDefinition: {
      // The base method has to accept the structure first, since nPortIndex is then used by
      // video_port without a further check.
      if ((err = omx_base_component_SetParameter(handle, index, structure)) != OMX_ErrorNone) return err;
      const auto* p = static_cast<const OMX_PARAM_PORTDEFINITIONTYPE*>(structure);
      omx_base_video_PortType* port = video_port(priv, p->nPortIndex);
      OMX_VIDEO_PORTDEFINITIONTYPE& v = port->sPortParam.format.video;
      v.nFrameWidth = p->format.video.nFrameWidth;
      v.nFrameHeight = p->format.video.nFrameHeight;
      v.nBitrate = p->format.video.nBitrate;
      v.xFramerate = p->format.video.xFramerate;
      settle_port(port);
      // sVideoParam is what OMX_IndexParamVideoPortFormat returns, so it must follow the
      // definition. The format case below does the same in the other direction.
      port->sVideoParam.eCompressionFormat = v.eCompressionFormat;
      port->sVideoParam.eColorFormat = v.eColorFormat;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamVideoPortFormat: {
      auto* f = static_cast<OMX_VIDEO_PARAM_PORTFORMATTYPE*>(structure);
      if ((err = check_logged(handle, f->nPortIndex, structure, sizeof *f)) != OMX_ErrorNone) return err;
      if (f->nPortIndex > 1) return OMX_ErrorBadPortIndex;
      omx_base_video_PortType* port = video_port(priv, f->nPortIndex);
      memcpy(&port->sVideoParam, f, sizeof *f);
      port->sPortParam.format.video.eCompressionFormat = f->eCompressionFormat;
      port->sPortParam.format.video.eColorFormat = f->eColorFormat;
      settle_port(port);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamVideoMpeg4: {
      auto* m = static_cast<OMX_VIDEO_PARAM_MPEG4TYPE*>(structure);
      if ((err = check_logged(handle, m->nPortIndex, structure, sizeof *m)) != OMX_ErrorNone) return err;
      if (m->nPortIndex != 1) return OMX_ErrorBadPortIndex;
      memcpy(&priv->mpeg4, m, sizeof *m);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorParamVideoCodec:
      // The value 2 selects MPEG-4 and anything else H.264. The port's announced format and the
      // role are left as they are.
      priv->vpu_codec = *static_cast<const OMX_U32*>(structure) == 2 ? VIDEO_ENCODER_VPU_MPEG4 : VIDEO_ENCODER_VPU_H264;
      return OMX_ErrorNone;
    case OMX_IndexVendorParamKeyFrameInterval:
      priv->key_interval = *static_cast<const OMX_U32*>(structure);
      return OMX_ErrorNone;
    case OMX_IndexVendorParamVideoBitrate:
      // The camera's bit rate in bit/s; the encoder counts in kbit/s.
      omx_store(priv->bit_rate, *static_cast<const OMX_U32*>(structure) / 1024);
      return OMX_ErrorNone;
    // Accepted without effect, so a caller that sends this setting gets no error.
    case OMX_IndexVendorParamMuxSelector: return OMX_ErrorNone;
    default: return omx_base_component_SetParameter(handle, index, structure);
  }
}

OMX_ERRORTYPE videoenc_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Private* priv = private_of(handle);
  switch (static_cast<OMX_U32>(index)) {
    // The request is a flag, not a count: several requests before the next picture give one key
    // frame. The structure is not looked at and may be null.
    case OMX_IndexVendorConfigAutoCapture: omx_store(priv->key_frame_request, 1); return OMX_ErrorNone;
    case OMX_IndexVendorConfigStop: {
      if (!structure) return OMX_ErrorBadParameter;
      OMX_U32 hold;
      // The word is copied out at its byte offset, so the structure needs no particular alignment.
      memcpy(&hold, static_cast<const uint8_t*>(structure) + ZEL_STOP_RECORD_HOLD_OFFSET, sizeof hold);
      // Stored before the lock is taken, so that callbacks which start while this call waits
      // already see the new value. A non-zero value makes the callback drop frames; zero lets them
      // through again.
      omx_store(priv->hold, hold);
      // Waits for the frame in work.
      pthread_mutex_lock(&priv->encode_lock);
      pthread_mutex_unlock(&priv->encode_lock);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorConfigPerformanceCheck: return OMX_ErrorNone;
    default: return omx_base_component_SetConfig(handle, index, structure);
  }
}

OMX_ERRORTYPE videoenc_ComponentRoleEnum(OMX_HANDLETYPE, OMX_U8* role, OMX_U32 index) {
  // One role is listed, so index 0 is the only valid one; the error at index 1 ends a caller's
  // enumeration.
  if (index != 0) return OMX_ErrorUnsupportedIndex;
  if (!role) return OMX_ErrorBadParameter;
  strncpy(reinterpret_cast<char*>(role), VIDEO_ENCODER_ROLE_AVC, OMX_MAX_STRINGNAME_SIZE - 1);
  role[OMX_MAX_STRINGNAME_SIZE - 1] = '\0';
  return OMX_ErrorNone;
}

void sleep_us(const std::atomic<uint32_t>& us) {
  // Loaded once, so the test and the sleep use the same number even if the time is changed in
  // between. Zero skips the sleep.
  if (uint32_t n = us.load()) ZEL_Sleep_Usec(n);
}

// A frame whose picture failed: it stays with the component and is tried
// again once the VPU has been re-initialised.
void fail(Private* priv, int rc) {
  // A VPU that could not be initialised is given up: vpu_failed makes the callback drop frames
  // until vpu_init clears it at the next open. Other errors only set retry.
  if (rc == VENC_ERR_INIT) {
    raise(priv, OMX_EventVendorVpuFailed, 0, 0);
    omx_store(priv->vpu_failed, 1);
  }
  // The caller returns without clearing the input's nFilledLen, and that is what keeps the frame
  // in the component for the next attempt.
  priv->retry = 1;
}

// An output that cannot describe what the VPU made (an address beyond the
// 32-bit word, a buffer too small for the description) is not retried: it
// would fail the same way. The frame goes without output.
bool can_describe(const OMX_BUFFERHEADERTYPE* out, const uint8_t* addr, size_t need) {
  // The description has a 32-bit word for the address, so 0xFFFFFFFF still passes and 0x100000000
  // does not. The size needed differs: the header step asks for the address word alone, a picture
  // for the whole fixed part.
  if (reinterpret_cast<uintptr_t>(addr) <= UINT32_MAX && out->pBuffer && out->nAllocLen >= need) return true;
  OMX_ERROR("In %s the output cannot carry the picture at %p (%u bytes)\n", __func__, static_cast<const void*>(addr),
            static_cast<unsigned>(out->nAllocLen));
  return false;
}

// The picture's EncodedFrameInfo: its address, then the frame's time, GPS
// record and the G-sensor samples that both buffers hold.
void describe_picture(const OMX_BUFFERHEADERTYPE* in, const uint8_t* info, const VencGlueOutput& go,
                      OMX_BUFFERHEADERTYPE* out) {
  uint32_t count = info[CAMERA_FRAME_COUNT_OFFSET];
  // Neither subtraction can wrap: frame_info has checked the input's length against the samples
  // offset, and can_describe the output's against the fixed size. Both must have succeeded before
  // this function is called.
  const size_t in_room = (in->nAllocLen - in->nOffset - CAMERA_FRAME_SAMPLES_OFFSET) / sizeof(GSensorSample);
  const size_t out_room = (out->nAllocLen - ENCODED_FRAME_INFO_FIXED_SIZE) / sizeof(GSensorSample);
  // The count comes from the buffer itself and is cut to what both sides can hold: 12 announced
  // samples with room for 20 in the input and 10 in the output become 10.
  if (count > in_room) count = static_cast<uint32_t>(in_room);
  if (count > out_room) count = static_cast<uint32_t>(out_room);
  uint8_t* o = out->pBuffer;
  const uint32_t word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(go.addr));
  memcpy(o + offsetof(EncodedFrameInfo, addr), &word, sizeof word);
  memcpy(o + offsetof(EncodedFrameInfo, rtc_time), info + CAMERA_FRAME_RTC_OFFSET, sizeof(RtcTime));
  memcpy(o + offsetof(EncodedFrameInfo, gps), info + CAMERA_FRAME_GPS_OFFSET, sizeof(GpsRecord));
  // The count began as one byte and was only lowered, so it fits into one byte again.
  o[offsetof(EncodedFrameInfo, sample_count)] = static_cast<uint8_t>(count);
  memcpy(o + ENCODED_FRAME_INFO_FIXED_SIZE, info + CAMERA_FRAME_SAMPLES_OFFSET, count * sizeof(GSensorSample));
  out->nFlags = OMX_BUFFERFLAG_ENDOFFRAME | (go.picture_type == VPU_PIC_INTRA ? OMX_BUFFERFLAG_SYNCFRAME : 0);
  out->nTimeStamp = in->nTimeStamp;
  // This is the length of the picture at the address, not the number of bytes written into this
  // buffer, so it may be far larger than nAllocLen.
  out->nFilledLen = go.picture_size;
}

}  // namespace

// ---- Public ---------------------------------------------------------------------

void omx_videoenc_set_timing(uint32_t drop_sleep_us, uint32_t ready_sleep_us, uint32_t retry_sleep_us) {
  // Applies to the whole process: encoders already running use the new times from their next sleep
  // on.
  g_drop_sleep_us = drop_sleep_us;
  g_ready_sleep_us = ready_sleep_us;
  g_retry_sleep_us = retry_sleep_us;
}

int omx_videoenc_instance_count() { return g_instances.load(); }

// Builds the component on top of the base filter: private block, ports, semaphore, then the method
// slots. An early return undoes nothing; what exists by then is left for the Destructor, which
// checks the VPU and the ports for null.
OMX_ERRORTYPE omx_videoenc_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  if (!handle) return OMX_ErrorBadParameter;
  OMX_U32 mode = 0;
  OMX_U32 channel = 0;
  const char* names[] = {VIDEO_ENCODER_NAME_0, VIDEO_ENCODER_NAME_1, VIDEO_ENCODER_NAME_2, VIDEO_ENCODER_NAME_3};
  bool known = false;
  // This name carries no channel, so channel stays 0 and the ports start from camera 0's settings.
  if (name && strcmp(name, VIDEO_ENCODER_NAME_MPEG4) == 0) {
    mode = VIDEO_ENCODER_MODE_MPEG4;
    known = true;
  }
  for (OMX_U32 i = 0; name && i < 4; ++i)
    if (strcmp(name, names[i]) == 0) {
      channel = i;
      known = true;
    }
  if (!known) {
    OMX_DEBUG("In valid component name\n");
    return OMX_ErrorInvalidComponentName;
  }
  if (!handle->pComponentPrivate) {
    // The zeroed block matters: null pointers tell the Destructor what was not built, and frame
    // slots with a null header count as free.
    handle->pComponentPrivate = calloc(1, sizeof(Private));
    if (!handle->pComponentPrivate) return OMX_ErrorInsufficientResources;
  }
  Private* priv = private_of(handle);
  priv->channel = channel;
  // Both locks exist before the base constructor runs, so the Destructor can destroy them even if
  // that constructor fails.
  pthread_mutex_init(&priv->encode_lock, nullptr);
  pthread_mutex_init(&priv->frames_lock, nullptr);
  priv->destructor = omx_videoenc_component_Destructor;
  OMX_ERRORTYPE err = omx_base_filter_Constructor(handle, name);
  // Set a second time in case the base constructor has put its own destructor here.
  priv->destructor = omx_videoenc_component_Destructor;
  if (err != OMX_ErrorNone) return err;

  priv->sPortTypesParam[OMX_PortDomainIndexVideo].nStartPortNumber = 0;
  priv->sPortTypesParam[OMX_PortDomainIndexVideo].nPorts = 2;
  priv->ports = static_cast<omx_base_PortType**>(calloc(2, sizeof(omx_base_PortType*)));
  if (!priv->ports) return OMX_ErrorInsufficientResources;
  for (OMX_U32 i = 0; i < 2; ++i) {
    err = base_video_port_Constructor(handle, &priv->ports[i], i, i == 0 ? OMX_TRUE : OMX_FALSE);
    if (err != OMX_ErrorNone) return err;
  }
  const VideoEncCameraEntry cam = camera_entry(channel);
  for (OMX_U32 i = 0; i < 2; ++i) {
    omx_base_video_PortType* port = video_port(priv, i);
    OMX_PARAM_PORTDEFINITIONTYPE& def = port->sPortParam;
    def.format.video.xFramerate = cam.frame_rate;
    def.format.video.nFrameWidth = cam.width;
    def.format.video.nFrameHeight = cam.height;
    def.format.video.eColorFormat = static_cast<OMX_COLOR_FORMATTYPE>(cam.color_format);
    port->sVideoParam.eColorFormat = def.format.video.eColorFormat;
    port->sVideoParam.xFramerate = cam.frame_rate;
    def.nBufferSize = i == 0 ? VIDEO_ENCODER_INPUT_BUFFER_SIZE : VIDEO_ENCODER_OUTPUT_BUFFER_SIZE;
    if (i == 1) def.format.video.nBitrate = cam.bit_rate;
  }
  // Installed after the port's constructor, over the functions it supplied; the replacements call
  // the base versions themselves. Port 1 keeps its own, since only input frames are listed.
  priv->ports[0]->SendBufferFunction = input_SendBufferFunction;
  priv->ports[0]->ReturnBufferFunction = input_ReturnBufferFunction;
  priv->ports[0]->FlushProcessingBuffers = input_FlushProcessingBuffers;

  priv->avCodecSyncSem = tsem_new();
  if (!priv->avCodecSyncSem) {
    OMX_ERROR("%s, avCodecSyncSem  - OMX_ErrorInsufficientResources\n", __func__);
    return OMX_ErrorInsufficientResources;
  }
  if (mode == VIDEO_ENCODER_MODE_MPEG4) enter_mpeg4_mode(priv);
  priv->wait_for_ready = 1;
  // No step after the semaphore's creation can fail, so a non-null avCodecSyncSem means that this
  // instance was counted. The Destructor relies on that.
  ++g_instances;

  handle->GetParameter = videoenc_GetParameter;
  handle->SetParameter = videoenc_SetParameter;
  handle->GetConfig = omx_base_component_GetConfig;
  handle->SetConfig = videoenc_SetConfig;
  handle->ComponentRoleEnum = videoenc_ComponentRoleEnum;
  priv->messageHandler = omx_videoenc_component_MessageHandler;
  priv->BufferMgmtCallback = omx_videoenc_component_BufferMgmtCallback;
  priv->BufferMgmtFunction = omx_videoenc_component_BufferMgmtFunction;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE omx_videoenc_component_Destructor(OMX_COMPONENTTYPE* handle) {
  Private* priv = private_of(handle);
  // Read now because the semaphore is deleted and its pointer cleared before the count is lowered.
  const bool counted = priv->avCodecSyncSem != nullptr;
  // The threads end first: they use the ports and the VPU.
  OMX_ERRORTYPE err = omx_base_filter_Destructor(handle);
  // The VPU is still open here when the component is destroyed without having gone from Idle back
  // to Loaded.
  if (priv->vpu) vpu_release(priv);
  tsem_delete(priv->avCodecSyncSem);
  priv->avCodecSyncSem = nullptr;
  if (priv->ports) {
    // An entry is null if the Constructor stopped before that port was built.
    for (OMX_U32 i = 0; i < 2; ++i)
      if (priv->ports[i]) priv->ports[i]->destructor(priv->ports[i]);
    free(priv->ports);
    priv->ports = nullptr;
  }
  pthread_mutex_destroy(&priv->encode_lock);
  pthread_mutex_destroy(&priv->frames_lock);
  if (counted) --g_instances;
  return err;
}

// Opens or closes the VPU before the base handler carries out the state change, so a failed open
// leaves the component in Loaded. Only the two moves between Loaded and Idle touch the VPU; going
// from Executing to Idle keeps it open, together with the knowledge that its headers were sent.
OMX_ERRORTYPE omx_videoenc_component_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* message) {
  Private* priv = private_of(handle);
  if (message->messageType == OMX_CommandStateSet) {
    const OMX_STATETYPE state = omx_load(priv->state);
    OMX_ERRORTYPE err = OMX_ErrorNone;
    if (message->messageParam == OMX_StateIdle && state == OMX_StateLoaded) {
      err = vpu_init(priv);
      if (err != OMX_ErrorNone)
        OMX_ERROR("In %s Video Encoder Init Failed Error=%x\n", __func__, static_cast<unsigned>(err));
    } else if (message->messageParam == OMX_StateLoaded && state == OMX_StateIdle) {
      err = vpu_release(priv);
      if (err != OMX_ErrorNone)
        OMX_ERROR("In %s Video Encoder Deinit Failed Error=%x\n", __func__, static_cast<unsigned>(err));
    }
    if (err != OMX_ErrorNone) {
      // The command is not executed: nothing of it stays announced.
      omx_store(priv->transientState, OMX_TransStateNone);
      return err;
    }
  }
  return omx_base_component_MessageHandler(handle, message);
}

// Works on one input and one output buffer. Setting the input's nFilledLen to 0 marks the frame as
// consumed; returning with it unchanged means the same frame is to be tried again. An output whose
// nFilledLen is still 0 carries nothing.
void omx_videoenc_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* in,
                                               OMX_BUFFERHEADERTYPE* out) {
  Private* priv = private_of(handle);
  out->nFilledLen = 0;
  out->nOffset = 0;
  out->nFlags = 0;
  // Dropped frames still go back to the camera (reported as they leave).
  if (omx_load(priv->hold) || omx_load(priv->vpu_failed)) {
    in->nFilledLen = 0;
    sleep_us(g_drop_sleep_us);
    return;
  }
  const uint8_t* info = frame_info(in);
  if (!info) {
    OMX_ERROR("In %s the frame description does not fit its buffer (%u bytes)\n", __func__,
              static_cast<unsigned>(in->nAllocLen));
    in->nFilledLen = 0;
    return;
  }
  // Held until the frame is finished, and each return below has to release it.
  // OMX_IndexVendorConfigStop takes the same lock to wait for this work.
  pthread_mutex_lock(&priv->encode_lock);
  priv->capture_index = info[CAMERA_FRAME_INDEX_OFFSET];
  VencGlueInput gi{};
  VencGlueOutput go{};
  int rc = 0;
  if (priv->retry) {
    // One output buffer is in this call's hands, so with four buffers the queue must hold three.
    // If it holds two, one is still with the consumer, and the frame waits.
    omx_base_PortType* op = priv->ports[1];
    // The new VPU instance replaces the ring that pictures still with the
    // consumer point into: every output buffer but the held one must be back.
    if (getquenelem(op->pBufferQueue) < static_cast<int32_t>(op->sPortParam.nBufferCountActual) - 1) {
      sleep_us(g_retry_sleep_us);
      pthread_mutex_unlock(&priv->encode_lock);
      return;
    }
    // Re-initialises and makes the headers; the stream keeps the ones sent.
    rc = omx_videoenc_vpu_encode(priv->vpu, &gi, &go);
    if (rc < 0) {
      fail(priv, rc);
      pthread_mutex_unlock(&priv->encode_lock);
      sleep_us(g_retry_sleep_us);  // a VPU that will not open is not hammered
      return;
    }
    // The same frame now goes on to be encoded below; only the re-initialisation is done.
    priv->retry = 0;
  }
  // Done once for each open, taking the post made by vpu_init. With wait_for_ready left set, the
  // next frame would block here waiting for a second post.
  if (priv->wait_for_ready) {
    tsem_down(priv->avCodecSyncSem);
    priv->wait_for_ready = 0;
    sleep_us(g_ready_sleep_us);
  }
  memcpy(&gi.frame_phys, info + CAMERA_FRAME_PHYS_OFFSET, sizeof gi.frame_phys);
  gi.time_stamp = static_cast<uint32_t>(in->nTimeStamp);
  gi.frame_rate = priv->frame_rate;
  gi.bit_rate = omx_load(priv->bit_rate);
  // The first call after an open yields the codec header. The frame that came with it is consumed
  // by this step and gives no picture of its own.
  if (!priv->headers_sent) {
    rc = omx_videoenc_vpu_encode(priv->vpu, &gi, &go);
    if (rc < 0) {
      fail(priv, rc);
      pthread_mutex_unlock(&priv->encode_lock);
      return;
    }
    if (can_describe(out, go.addr, sizeof(uint32_t))) {
      const uint32_t word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(go.addr));
      memcpy(out->pBuffer, &word, sizeof word);
      // CODECCONFIG is how the consumer tells this buffer from a picture; it holds only the
      // address word, while nFilledLen gives the header's length at that address.
      out->nFlags |= OMX_BUFFERFLAG_ENDOFFRAME | OMX_BUFFERFLAG_CODECCONFIG;
      out->nTimeStamp = in->nTimeStamp;
      out->nFilledLen = go.header_length;
    }
    priv->headers_sent = 1;  // the VPU has moved on to pictures either way
  } else {
    // The consumer reads pictures in place: the next one waits while it
    // would overwrite one still out there.
    omx_base_PortType* op = priv->ports[1];
    // Buffers neither queued nor in this call's hands are with the consumer: four buffers with one
    // queued leave 4 - 1 - 1 = 2 out there. If the ring holds two pictures, the next one would
    // overwrite the older of them, so the frame waits.
    const int32_t out_there =
        static_cast<int32_t>(op->sPortParam.nBufferCountActual) - 1 - getquenelem(op->pBufferQueue);
    if (out_there >= static_cast<int32_t>(omx_videoenc_vpu_ring_pictures(priv->vpu))) {
      sleep_us(g_retry_sleep_us);
      pthread_mutex_unlock(&priv->encode_lock);
      return;
    }
    // A requested key frame takes effect on the next picture made.
    gi.intra_request = omx_load(priv->key_frame_request);
    rc = omx_videoenc_vpu_encode(priv->vpu, &gi, &go);
    // A delayed frame is not an error: it is consumed with an empty output, and a pending key
    // frame request stays set for the next picture.
    if (rc == VPU_RESULT_DELAY_FRAME) {
      printf("[%s][%d]### Delay Frame!!\n", __func__, __LINE__);
      fflush(stdout);
    } else if (rc < 0) {
      fail(priv, rc);
      pthread_mutex_unlock(&priv->encode_lock);
      return;
    } else {
      // Cleared only when this picture carried the request. One that arrives while a picture
      // without it is being made stays pending, and a failed attempt keeps it too.
      if (gi.intra_request) omx_store(priv->key_frame_request, 0);
      if (go.motion == 1) fprintf(stderr, "[%s][%d]Motion is detected!!\n", __func__, __LINE__);
      if (can_describe(out, go.addr, ENCODED_FRAME_INFO_FIXED_SIZE)) describe_picture(in, info, go, out);
    }
  }
  in->nFilledLen = 0;  // consumed: reported as it goes back
  pthread_mutex_unlock(&priv->encode_lock);
}

// Thread entry of the component; the loop belongs to the base filter and reaches the encoder
// through the BufferMgmtCallback slot set by the Constructor.
void* omx_videoenc_component_BufferMgmtFunction(void* handle) {
  // The filter loop; frames it consumes outside Executing are reported by the
  // input port as they go back.
  return omx_base_filter_BufferMgmtFunction(handle);
}
