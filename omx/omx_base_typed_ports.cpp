/*
 * Builds and tears down the audio and video ports as thin layers over the base port. Each
 * constructor makes sure the slot holds a record of its own larger type, runs the base constructor
 * on it, then fills in the format record and the domain part of the port definition. Each also
 * puts its own destructor in the port, so the MIME string made here is released before control
 * passes on to the base destructor.
 */
#include <stdlib.h>
#include <string.h>

#include "omx/omx_base_audio_port.h"
#include "omx/omx_base_video_port.h"

// The zeroed block and the limit of 127 copied characters keep the text terminated even when it is
// cut. The caller owns the result, which is null when memory runs out.
static char* mime_string(const char* text) {
  char* s = static_cast<char*>(calloc(1, OMX_MAX_STRINGNAME_SIZE));
  if (s) strncpy(s, text, OMX_MAX_STRINGNAME_SIZE - 1);
  return s;
}

OMX_ERRORTYPE base_audio_port_Constructor(OMX_COMPONENTTYPE* component, omx_base_PortType** slot, OMX_U32 index,
                                          OMX_BOOL is_input) {
  // The record has to be allocated at the derived size before the base constructor sees it, or
  // sAudioParam would lie past its end. A slot that is already filled is used as it is.
  if (!*slot) {
    *slot = static_cast<omx_base_PortType*>(calloc(1, sizeof(omx_base_audio_PortType)));
    if (!*slot) return OMX_ErrorInsufficientResources;
  }
  OMX_ERRORTYPE err = base_port_Constructor(component, slot, index, is_input);
  if (err != OMX_ErrorNone) return err;
  omx_base_audio_PortType* port = static_cast<omx_base_audio_PortType*>(*slot);
  setHeader(&port->sAudioParam, sizeof(OMX_AUDIO_PARAM_PORTFORMATTYPE));
  port->sAudioParam.nPortIndex = index;
  port->sAudioParam.nIndex = 0;
  port->sAudioParam.eEncoding = OMX_AUDIO_CodingUnused;
  OMX_PARAM_PORTDEFINITIONTYPE& def = port->sPortParam;
  def.eDomain = OMX_PortDomainAudio;
  // A string already in place is kept, so running the constructor again on the same port does not
  // lose the old block.
  if (!def.format.audio.cMIMEType) def.format.audio.cMIMEType = mime_string("raw/audio");
  if (!def.format.audio.cMIMEType) return OMX_ErrorInsufficientResources;
  def.format.audio.pNativeRender = nullptr;
  def.format.audio.bFlagErrorConcealment = OMX_FALSE;
  def.format.audio.eEncoding = OMX_AUDIO_CodingUnused;
  def.nBufferSize = DEFAULT_OUT_BUFFER_SIZE;
  def.nBufferCountActual = 4;
  def.nBufferCountMin = 4;
  port->destructor = base_audio_port_Destructor;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE base_audio_port_Destructor(omx_base_PortType* port) {
  // The base destructor goes last because the port is not touched after it.
  free(port->sPortParam.format.audio.cMIMEType);
  port->sPortParam.format.audio.cMIMEType = nullptr;
  return base_port_Destructor(port);
}

OMX_ERRORTYPE base_video_port_Constructor(OMX_COMPONENTTYPE* component, omx_base_PortType** slot, OMX_U32 index,
                                          OMX_BOOL is_input) {
  if (!*slot) {
    *slot = static_cast<omx_base_PortType*>(calloc(1, sizeof(omx_base_video_PortType)));
    if (!*slot) return OMX_ErrorInsufficientResources;
  }
  OMX_ERRORTYPE err = base_port_Constructor(component, slot, index, is_input);
  if (err != OMX_ErrorNone) return err;
  omx_base_video_PortType* port = static_cast<omx_base_video_PortType*>(*slot);
  setHeader(&port->sVideoParam, sizeof(OMX_VIDEO_PARAM_PORTFORMATTYPE));
  port->sVideoParam.nPortIndex = index;
  port->sVideoParam.nIndex = 0;
  port->sVideoParam.eCompressionFormat = OMX_VIDEO_CodingUnused;
  port->sVideoParam.eColorFormat = OMX_COLOR_FormatUnused;
  port->sVideoParam.xFramerate = DEFAULT_VIDEO_FRAMERATE;
  OMX_PARAM_PORTDEFINITIONTYPE& def = port->sPortParam;
  def.eDomain = OMX_PortDomainVideo;
  if (!def.format.video.cMIMEType) def.format.video.cMIMEType = mime_string("raw/video");
  if (!def.format.video.cMIMEType) return OMX_ErrorInsufficientResources;
  def.format.video.pNativeRender = nullptr;
  def.format.video.nFrameWidth = 0;
  def.format.video.nFrameHeight = 0;
  def.format.video.nStride = 0;
  def.format.video.nSliceHeight = 0;
  def.format.video.nBitrate = 0;
  def.format.video.xFramerate = DEFAULT_VIDEO_FRAMERATE;
  def.format.video.bFlagErrorConcealment = OMX_FALSE;
  def.format.video.eCompressionFormat = OMX_VIDEO_CodingUnused;
  def.format.video.eColorFormat = OMX_COLOR_FormatUnused;
  def.format.video.pNativeWindow = nullptr;
  // An input port gets 32768 bytes per buffer and an output port 460800; any value but OMX_TRUE
  // counts as output.
  def.nBufferSize = is_input == OMX_TRUE ? DEFAULT_VIDEO_INPUT_BUF_SIZE : DEFAULT_VIDEO_OUTPUT_BUF_SIZE;
  def.nBufferCountActual = 4;
  def.nBufferCountMin = 4;
  port->destructor = base_video_port_Destructor;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE base_video_port_Destructor(omx_base_PortType* port) {
  free(port->sPortParam.format.video.cMIMEType);
  port->sPortParam.format.video.cMIMEType = nullptr;
  return base_port_Destructor(port);
}
