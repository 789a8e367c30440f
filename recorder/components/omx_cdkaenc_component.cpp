#include "recorder/components/omx_cdkaenc_component.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "media/record/audioenc/aenc_lib.h"
#include "media/record/audioenc/cdk_aenc.h"
#include "omx/omx_base_audio_port.h"
#include "omx/omx_base_port.h"
#include "omx/omx_log.h"
#include "omx/omx_vendor.h"
#include "platform/zel_time.h"
#include "recorder/components/shared/zel_camera_config.h"

namespace {

constexpr OMX_U32 kPcmHeaderBytes = sizeof(cdk_pcm_wav_header_t);
constexpr OMX_U32 kMsAdpcmHeaderBytes = sizeof(cdk_msadpcm_wav_header_t);
constexpr OMX_U32 kG711HeaderBytes = sizeof(cdk_g711_wav_header_t);
constexpr OMX_U32 kClosingBlockBytes = 512;
constexpr int32_t kCodecClosingBlock = 9;
// The most one encoded frame can take (the core's output buffer).
constexpr OMX_U32 kMaxFrameOutput = 16384;

omx_cdkaenc_component_PrivateType* aenc_private(OMX_HANDLETYPE handle) {
  return static_cast<omx_cdkaenc_component_PrivateType*>(omx_base_private(handle));
}

bool is_g711(OMX_U32 tag) { return tag == AENC_TAG_ALAW || tag == AENC_TAG_MULAW; }

// Room the first output keeps for the header of the stream.
OMX_U32 header_room(OMX_U32 codec_type, OMX_U32 format_tag) {
  if (codec_type == static_cast<OMX_U32>(kCodecClosingBlock)) return kClosingBlockBytes;
  if (codec_type != static_cast<OMX_U32>(CDK_AENC_TYPE_WAVE)) return 0;
  if (format_tag == AENC_TAG_PCM) return kPcmHeaderBytes;
  if (format_tag == AENC_TAG_MSADPCM) return kMsAdpcmHeaderBytes;
  if (is_g711(format_tag)) return kG711HeaderBytes;
  return 0;
}

OMX_U32 value_of(OMX_PTR structure) { return static_cast<OMX_U32>(reinterpret_cast<uintptr_t>(structure)); }

void open_core(omx_cdkaenc_component_PrivateType* priv) {
  if (omx_load(priv->opened) == 1 || omx_load(priv->rate_index) == 0) return;
  priv->core = cdk_get_callbacks();
  int32_t r = cdk_aenc_init(priv->core, nullptr, static_cast<int32_t>(omx_load(priv->codec_type)),
                            static_cast<int32_t>(omx_load(priv->channel_hint)),
                            static_cast<int32_t>(omx_load(priv->rate_index)),
                            static_cast<int32_t>(omx_load(priv->format_tag)));
  priv->core_ready = r == 0 && cdk_aenc_get_frame_bytes() > 0;
  if (!priv->core_ready) OMX_ERROR("cdk_aenc_init failed (%d)\n", static_cast<int>(r));
  omx_store(priv->opened, 1);
}

void raise(omx_cdkaenc_component_PrivateType* priv, OMX_EVENTTYPE event, OMX_U32 d1, OMX_U32 d2, OMX_PTR data) {
  omx_base_component_event(priv, event, d1, d2, data);
}

// The end of the stream: the core is finished and the client gets the header.
void finish_stream(omx_cdkaenc_component_PrivateType* priv) {
  const OMX_U32 type = omx_load(priv->codec_type);
  const OMX_U32 tag = omx_load(priv->format_tag);
  // A stream that never opened the core encoded nothing and has no header.
  if (!priv->core_ready) return;
  free(priv->header);
  priv->header = nullptr;
  if (type == static_cast<OMX_U32>(kCodecClosingBlock)) {
    priv->header = static_cast<OMX_U8*>(calloc(1, kClosingBlockBytes));
    cdk_aenc_finish(priv->core, priv->header, static_cast<int32_t>(priv->output_total));
    raise(priv, OMX_EventCdkAencHeader, 0, 0, priv->header);
    return;
  }
  if (type == static_cast<OMX_U32>(CDK_AENC_TYPE_WAVE)) {
    // The client may answer with the valid data size from its handler.
    raise(priv, OMX_EventVendorWaveEnd, 0, 0, nullptr);
    OMX_U32 size = omx_load(priv->valid_data_size);
    // Without an answer the header states what was encoded: a header with a
    // data size of 0 would declare the recording empty.
    if (size == 0) size = priv->output_total - priv->header_bytes;
    OMX_DEBUG("cdk enc valid_size %d\n", static_cast<int>(size));
    if (tag == AENC_TAG_PCM) {
      priv->header = static_cast<OMX_U8*>(calloc(1, kPcmHeaderBytes));
      if (priv->header) cdk_aenc_write_pcm_wav_header(priv->header, size);
    } else if (is_g711(tag)) {
      priv->header = static_cast<OMX_U8*>(calloc(1, kG711HeaderBytes));
      if (priv->header) cdk_aenc_write_g711_wav_header(priv->header, size, static_cast<uint16_t>(tag));
    } else {
      priv->header = static_cast<OMX_U8*>(calloc(1, kMsAdpcmHeaderBytes));
      if (priv->header) cdk_aenc_write_msadpcm_wav_header(priv->header, size);
    }
    raise(priv, OMX_EventCdkAencHeader, 0, 0, priv->header);
  }
  cdk_aenc_finish(priv->core, nullptr, 0);
  raise(priv, OMX_EventCdkAencHeader, 0, 0, nullptr);
}

// The output of a turn after the end request: the first finishes the core
// and raises the header events, every later one is an empty end of stream.
void end_of_stream_output(omx_cdkaenc_component_PrivateType* priv, OMX_BUFFERHEADERTYPE* output) {
  if (priv->finished) {
    output->nFlags = OMX_BUFFERFLAG_EOS;
    output->nFilledLen = 0;
    ZEL_Sleep_Usec(10000);
    return;
  }
  finish_stream(priv);
  priv->finished = 1;
  output->nFlags = OMX_BUFFERFLAG_EOS;
}

}  // namespace

// ---- Construction -------------------------------------------------------------

OMX_ERRORTYPE omx_cdkaenc_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  if (!handle) return OMX_ErrorBadParameter;
  if (!handle->pComponentPrivate) {
    handle->pComponentPrivate = calloc(1, sizeof(omx_cdkaenc_component_PrivateType));
    if (!handle->pComponentPrivate) return OMX_ErrorInsufficientResources;
  }
  OMX_ERRORTYPE result = omx_base_filter_Constructor(handle, name);
  omx_cdkaenc_component_PrivateType* priv = aenc_private(handle);
  priv->destructor = omx_cdkaenc_component_Destructor;

  const OMX_U32 n = static_cast<OMX_U32>(std::max(0, ZEL_Camera_Config_Get_Camera_Count()));
  OMX_PORT_PARAM_TYPE& audio = priv->sPortTypesParam[OMX_PortDomainIndexAudio];
  audio.nStartPortNumber = 0;
  audio.nPorts = 0;
  priv->ports = static_cast<omx_base_PortType**>(calloc(n + 1, sizeof(omx_base_PortType*)));
  if (!priv->ports) return OMX_ErrorInsufficientResources;
  for (OMX_U32 i = 0; i <= n; ++i) {
    if (base_audio_port_Constructor(handle, &priv->ports[i], i, i == 0 ? OMX_TRUE : OMX_FALSE) != OMX_ErrorNone) {
      free(priv->ports[i]);
      priv->ports[i] = nullptr;
      return OMX_ErrorInsufficientResources;
    }
    audio.nPorts = i + 1;  // the destructor frees what was built
    auto* port = static_cast<omx_base_audio_PortType*>(priv->ports[i]);
    port->sPortParam.nBufferSize = DEFAULT_OUT_BUFFER_SIZE;
    port->sPortParam.format.audio.eEncoding = OMX_AUDIO_CodingPCM;
    port->sAudioParam.eEncoding = OMX_AUDIO_CodingPCM;
  }
  priv->output_count = n;

  if (name && strcmp(name, OMX_CDKAENC_COMPONENT_NAME) == 0)
    priv->role_flag = 2;
  else if (name && strcmp(name, OMX_CDKAENC_COMPONENT_PLAIN_NAME) == 0)
    priv->role_flag = 0;
  else
    return OMX_ErrorInvalidComponentName;

  handle->GetParameter = omx_cdkaenc_component_GetParameter;
  handle->SetParameter = omx_cdkaenc_component_SetParameter;
  handle->GetConfig = omx_cdkaenc_component_GetConfig;
  handle->SetConfig = omx_cdkaenc_component_SetConfig;
  handle->GetExtensionIndex = omx_cdkaenc_component_GetExtensionIndex;
  priv->messageHandler = omx_cdkaenc_component_MessageHandler;
  priv->BufferMgmtCallback = omx_cdkaenc_component_BufferMgmtCallback;
  priv->BufferMgmtFunction = omx_cdkaenc_component_multiport_BufferMgmtFunction;

  memset(&priv->pcm_mode, 0, sizeof priv->pcm_mode);
  setHeader(&priv->pcm_mode, sizeof priv->pcm_mode);
  priv->opened = priv->codec_type = priv->rate_index = priv->channel_hint = 0;
  priv->end_flag = priv->finished = priv->header_reserved = priv->header_bytes = 0;
  priv->format_tag = priv->valid_data_size = priv->output_total = 0;
  priv->core_ready = 0;
  priv->pending_bytes = 0;
  priv->pending_time = 0;
  priv->header = nullptr;
  priv->core = nullptr;
  priv->dropped_bytes = priv->failed_frames = 0;
  priv->accumulation = static_cast<OMX_U8*>(malloc(OMX_CDKAENC_ACCUMULATION_BYTES));
  if (!priv->accumulation) return OMX_ErrorInsufficientResources;
  return result;
}

OMX_ERRORTYPE omx_cdkaenc_component_Destructor(OMX_COMPONENTTYPE* handle) {
  omx_cdkaenc_component_PrivateType* priv = aenc_private(handle);
  // The base ends the threads before the buffers and ports they use go.
  OMX_ERRORTYPE err = omx_base_filter_Destructor(handle);
  free(priv->accumulation);
  priv->accumulation = nullptr;
  free(priv->header);
  priv->header = nullptr;
  if (priv->ports) {
    OMX_U32 n = priv->sPortTypesParam[OMX_PortDomainIndexAudio].nPorts;
    for (OMX_U32 i = 0; i < n; ++i)
      if (priv->ports[i]) priv->ports[i]->destructor(priv->ports[i]);
    free(priv->ports);
    priv->ports = nullptr;
  }
  return err;
}

OMX_ERRORTYPE omx_cdkaenc_component_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* message) {
  omx_cdkaenc_component_PrivateType* priv = aenc_private(handle);
  if (message->messageType == OMX_CommandStateSet && message->messageParam == OMX_StateLoaded &&
      omx_load(priv->state) == OMX_StateIdle && omx_load(priv->opened)) {
    cdk_aenc_close(priv->core ? priv->core : cdk_get_callbacks());
    priv->core_ready = 0;
    omx_store(priv->opened, 0);
  }
  // A new run of the stream: the part of a frame kept from the run before
  // ends where that capture stopped, so it would begin this one (and the
  // next recording) with sound from then. In Idle the loop encodes nothing,
  // so nothing else touches it now.
  if (message->messageType == OMX_CommandStateSet && message->messageParam == OMX_StateExecuting &&
      omx_load(priv->state) == OMX_StateIdle) {
    priv->pending_bytes = 0;
    priv->pending_time = 0;
  }
  return omx_base_component_MessageHandler(handle, message);
}

// ---- Parameters and configurations ------------------------------------------

OMX_ERRORTYPE omx_cdkaenc_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_cdkaenc_component_PrivateType* priv = aenc_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  const OMX_U32 ports = omx_base_component_port_count(priv);
  OMX_ERRORTYPE err;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamAudioInit:
      if ((err = checkHeader(structure, sizeof(OMX_PORT_PARAM_TYPE))) != OMX_ErrorNone) return err;
      memcpy(structure, &priv->sPortTypesParam[OMX_PortDomainIndexAudio], sizeof(OMX_PORT_PARAM_TYPE));
      return OMX_ErrorNone;
    case OMX_IndexParamStandardComponentRole: {
      if ((err = checkHeader(structure, sizeof(OMX_PARAM_COMPONENTROLETYPE))) != OMX_ErrorNone) return err;
      auto* p = static_cast<OMX_PARAM_COMPONENTROLETYPE*>(structure);
      memset(p->cRole, 0, sizeof p->cRole);
      if (omx_load(priv->role_flag) == 2)
        strncpy(reinterpret_cast<char*>(p->cRole), OMX_CDKAENC_ROLE, sizeof p->cRole - 1);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamAudioPortFormat: {
      if ((err = checkHeader(structure, sizeof(OMX_AUDIO_PARAM_PORTFORMATTYPE))) != OMX_ErrorNone) return err;
      auto* p = static_cast<OMX_AUDIO_PARAM_PORTFORMATTYPE*>(structure);
      if (p->nPortIndex > 1 || p->nPortIndex >= ports) return OMX_ErrorBadPortIndex;
      memcpy(p, &static_cast<omx_base_audio_PortType*>(priv->ports[p->nPortIndex])->sAudioParam, sizeof *p);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamAudioPcm: {
      if ((err = checkHeader(structure, sizeof(OMX_AUDIO_PARAM_PCMMODETYPE))) != OMX_ErrorNone) return err;
      auto* p = static_cast<OMX_AUDIO_PARAM_PCMMODETYPE*>(structure);
      if (p->nPortIndex > 1) return OMX_ErrorBadPortIndex;
      memcpy(p, &priv->pcm_mode, sizeof *p);
      return OMX_ErrorNone;
    }
    default: return omx_base_component_GetParameter(handle, index, structure);
  }
}

OMX_ERRORTYPE omx_cdkaenc_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_cdkaenc_component_PrivateType* priv = aenc_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  OMX_ERRORTYPE err;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamStandardComponentRole: {
      if ((err = checkHeader(structure, sizeof(OMX_PARAM_COMPONENTROLETYPE))) != OMX_ErrorNone) return err;
      auto* p = static_cast<OMX_PARAM_COMPONENTROLETYPE*>(structure);
      if (strncmp(reinterpret_cast<const char*>(p->cRole), OMX_CDKAENC_ROLE, sizeof p->cRole) != 0)
        return OMX_ErrorBadParameter;
      omx_store(priv->role_flag, 2);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamAudioPortFormat: {
      auto* p = static_cast<OMX_AUDIO_PARAM_PORTFORMATTYPE*>(structure);
      err = omx_base_component_ParameterSanityCheck(handle, p->nPortIndex, p, sizeof *p);
      if (err != OMX_ErrorNone) {
        OMX_ERROR("In %s Parameter Check Error=%x\n", __func__, static_cast<unsigned>(err));
        return err;
      }
      if (p->nPortIndex > 1) return OMX_ErrorBadPortIndex;
      memcpy(&static_cast<omx_base_audio_PortType*>(priv->ports[p->nPortIndex])->sAudioParam, p, sizeof *p);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamAudioPcm: {
      auto* p = static_cast<OMX_AUDIO_PARAM_PCMMODETYPE*>(structure);
      err = omx_base_component_ParameterSanityCheck(handle, p->nPortIndex, p, sizeof *p);
      if (err != OMX_ErrorNone) {
        OMX_ERROR("In %s Parameter Check Error=%x\n", __func__, static_cast<unsigned>(err));
        return err;
      }
      memcpy(&priv->pcm_mode, p, sizeof *p);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorParamEncEnd:
      omx_store(priv->end_flag, 1);
      // The buffer thread may be waiting for an input that will not come
      // (the source's end of stream came first): it finishes the stream then.
      tsem_up(priv->bMgmtSem);
      ZEL_Sleep_Usec(200000);
      return OMX_ErrorNone;
    default: return omx_base_component_SetParameter(handle, index, structure);
  }
}

OMX_ERRORTYPE omx_cdkaenc_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_cdkaenc_component_PrivateType* priv = aenc_private(handle);
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexConfigTimeCurrentMediaTime: {
      if (!structure) return OMX_ErrorBadParameter;
      uint32_t ms = 0;
      cdk_aenc_get_elapsed_ms(&ms);
      static_cast<OMX_TIME_CONFIG_TIMESTAMPTYPE*>(structure)->nTimestamp = ms;
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorConfigAudioInfo: {
      if (!structure) return OMX_ErrorBadParameter;
      auto* info = static_cast<ZEL_AudioInfo*>(structure);
      const cdk_context_t* core = priv->core;
      info->nChannels = core ? static_cast<OMX_U32>(cdk_aenc_get_channels()) : 0;
      info->nBitsPerSample = core ? static_cast<OMX_U32>(core->bits_per_sample ? core->bits_per_sample : 16) : 0;
      info->nBitRate = core ? static_cast<OMX_U32>(core->bit_rate) : 0;
      info->nSampleRate = core ? static_cast<OMX_U32>(core->sample_rate) : 0;
      return OMX_ErrorNone;
    }
    default: return omx_base_component_GetConfig(handle, index, structure);
  }
}

OMX_ERRORTYPE omx_cdkaenc_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_cdkaenc_component_PrivateType* priv = aenc_private(handle);
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexVendorConfigReturnInput: {
      omx_base_PortType* in = priv->ports[0];
      while (tsem_count(in->pBufferSem) > 0) {
        tsem_down(in->pBufferSem);
        auto* h = static_cast<OMX_BUFFERHEADERTYPE*>(dequeue(in->pBufferQueue));
        if (!h) continue;
        if (checkHeader(h, sizeof(OMX_BUFFERHEADERTYPE)) != OMX_ErrorNone) OMX_ERROR("crashed Audio Input buffer!!\n");
        in->ReturnBufferFunction(in, h);
      }
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorConfigAudioRateIndex: omx_store(priv->rate_index, value_of(structure)); return OMX_ErrorNone;
    case OMX_IndexVendorConfigAudioCodecType: omx_store(priv->codec_type, value_of(structure)); return OMX_ErrorNone;
    case OMX_IndexVendorConfigAudioChannelHint:
      omx_store(priv->channel_hint, value_of(structure));
      return OMX_ErrorNone;
    case OMX_IndexVendorConfigWaveFormatTag: omx_store(priv->format_tag, value_of(structure)); return OMX_ErrorNone;
    case OMX_IndexVendorConfigWaveDataSize:
      if (!structure) return OMX_ErrorBadParameter;
      omx_store(priv->valid_data_size, static_cast<const OMX_U32*>(structure)[3]);
      return OMX_ErrorNone;
    case OMX_IndexConfigTimeCurrentMediaTime: return OMX_ErrorNone;
    default: return omx_base_component_SetConfig(handle, index, structure);
  }
}

OMX_ERRORTYPE omx_cdkaenc_component_GetExtensionIndex(OMX_HANDLETYPE, OMX_STRING name, OMX_INDEXTYPE* index) {
  if (!name || !index) return OMX_ErrorBadParameter;
  static const struct {
    const char* name;
    OMX_INDEXTYPE index;
  } kNames[] = {
      {OMX_ZEL_INDEX_PARAM_INPUTFILENAME, OMX_IndexVendorParamInputFileName},
      {OMX_ZEL_INDEX_CONFIG_MEDIAINFO, OMX_IndexVendorConfigMediaInfo},
      {OMX_ZEL_INDEX_PARAM_OUTPUT_SET, OMX_IndexVendorParamOutputSet},
      {OMX_ZEL_INDEX_PARAM_ENC_END, OMX_IndexVendorParamEncEnd},
  };
  for (const auto& n : kNames)
    if (strcmp(name, n.name) == 0) {
      *index = n.index;
      return OMX_ErrorNone;
    }
  return OMX_ErrorBadParameter;
}

// ---- Encoding -------------------------------------------------------------------

namespace {

// The capture time of the first of the `total` bytes left waiting after
// `pos` bytes were encoded from the accumulation buffer, whose last `len`
// bytes are this input's. Counted from this input's own stamp when they are
// its tail, so the times never drift from the source's.
OMX_TICKS pending_start_time(const omx_cdkaenc_component_PrivateType* priv, const OMX_BUFFERHEADERTYPE* input,
                             OMX_U32 len, OMX_U32 total, OMX_U32 pos) {
  if (!priv->core) return input->nTimeStamp;
  const OMX_TICKS bytes_per_s = static_cast<OMX_TICKS>(priv->core->sample_rate) * cdk_aenc_get_channels() * 2;
  if (bytes_per_s <= 0) return input->nTimeStamp;
  if (total <= len) return input->nTimeStamp + static_cast<OMX_TICKS>(len - total) * 1000 / bytes_per_s;
  return priv->pending_time + static_cast<OMX_TICKS>(pos) * 1000 / bytes_per_s;
}

}  // namespace

void omx_cdkaenc_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* input,
                                              OMX_BUFFERHEADERTYPE* output) {
  omx_cdkaenc_component_PrivateType* priv = aenc_private(handle);
  open_core(priv);

  if (omx_load(priv->end_flag)) {
    input->nFilledLen = 0;
    end_of_stream_output(priv, output);
    return;
  }

  output->nFilledLen = 0;
  output->nOffset = 0;
  output->nFlags = 0;
  const int32_t frame = priv->core_ready ? cdk_aenc_get_frame_bytes() : 0;
  // The source's end-of-stream buffers hold one placeholder byte, not sound:
  // taken as PCM, it would shift every later sample by a byte.
  if (input->nFlags & OMX_BUFFERFLAG_EOS) {
    priv->dropped_bytes += input->nFilledLen;
    input->nFilledLen = 0;
    return;
  }
  if (frame <= 0) {
    // No open core, no frame size: the PCM cannot be encoded.
    priv->dropped_bytes += input->nFilledLen;
    input->nFilledLen = 0;
    return;
  }
  const OMX_U32 frame_bytes = static_cast<OMX_U32>(frame);

  if (!priv->header_reserved) {
    priv->header_bytes = header_room(omx_load(priv->codec_type), omx_load(priv->format_tag));
    if (priv->header_bytes > output->nAllocLen) priv->header_bytes = 0;
    // Zeros until the client writes the finished header over them.
    memset(output->pBuffer, 0, priv->header_bytes);
    output->nFilledLen = priv->header_bytes;
    priv->header_reserved = 1;
  }

  OMX_U32 len = input->nFilledLen;
  OMX_U32 pending = static_cast<OMX_U32>(priv->pending_bytes);
  // An output is stamped with the capture time of its first sample: the
  // sound waiting from earlier inputs began before this input did.
  if (pending == 0) priv->pending_time = input->nTimeStamp;
  output->nTimeStamp = priv->pending_time;
  if (len > OMX_CDKAENC_ACCUMULATION_BYTES - pending) {
    priv->dropped_bytes += len - (OMX_CDKAENC_ACCUMULATION_BYTES - pending);
    len = OMX_CDKAENC_ACCUMULATION_BYTES - pending;
  }
  memcpy(priv->accumulation + pending, input->pBuffer + input->nOffset, len);
  OMX_U32 total = pending + len;
  OMX_U32 pos = 0;
  // Frames that would not fit the output wait in the accumulation buffer.
  while (total >= frame_bytes && output->nAllocLen - output->nFilledLen >= kMaxFrameOutput) {
    int32_t r = cdk_aenc_encode_buffer(priv->core, priv->accumulation + pos, output->pBuffer + output->nFilledLen);
    if (r > 0)
      output->nFilledLen += static_cast<OMX_U32>(r);
    else if (r < 0)
      ++priv->failed_frames;  // the frame is skipped; what is already in the output stays
    pos += frame_bytes;
    total -= frame_bytes;
  }
  if (pos > 0 && total > 0) memmove(priv->accumulation, priv->accumulation + pos, total);
  if (pos > 0 && total > 0) priv->pending_time = pending_start_time(priv, input, len, total, pos);
  priv->pending_bytes = static_cast<OMX_S32>(total);
  priv->output_total += output->nFilledLen;
  input->nFilledLen = 0;
}

// ---- The buffer thread ------------------------------------------------------------

namespace {

struct Served {
  omx_base_PortType* port = nullptr;
  OMX_BUFFERHEADERTYPE* held = nullptr;
  bool needs = true;
};

bool loop_runs(omx_base_component_PrivateType* priv) {
  OMX_STATETYPE s = omx_load(priv->state);
  OMX_U32 t = omx_load(priv->transientState);
  return s == OMX_StateIdle || s == OMX_StateExecuting || s == OMX_StatePause || t == OMX_TransStateLoadedToIdle;
}

bool stopped(omx_base_component_PrivateType* priv) {
  OMX_STATETYPE s = omx_load(priv->state);
  return s == OMX_StateInvalid || s == OMX_StateLoaded;
}

bool any_flushed(const std::vector<Served>& s) {
  for (const Served& p : s)
    if (PORT_IS_BEING_FLUSHED(p.port)) return true;
  return false;
}

void give_back(Served& s) {
  s.port->ReturnBufferFunction(s.port, s.held);
  s.held = nullptr;
  s.needs = true;
}

void pause_wait(omx_base_component_PrivateType* priv, const std::vector<Served>& s) {
  zel_sem_lock(priv->bStateSem);
  if (omx_load(priv->state) == OMX_StatePause && !any_flushed(s))
    pthread_cond_wait(&priv->bStateSem->condition, &priv->bStateSem->mutex);
  zel_sem_unlock(priv->bStateSem);
}

// Takes one buffer of a port that needs one; false when the queue had none
// for the count (the loop then stops taking this turn).
bool take(Served& s, const char* null_line, bool is_input) {
  if (!s.needs || tsem_count(s.port->pBufferSem) == 0) return true;
  tsem_down(s.port->pBufferSem);
  auto* h = static_cast<OMX_BUFFERHEADERTYPE*>(dequeue(s.port->pBufferQueue));
  if (!h) {
    if (is_input)
      OMX_DEBUG("%s op is=%d,iq=%d\n", null_line, tsem_count(s.port->pBufferSem), getquenelem(s.port->pBufferQueue));
    else
      OMX_LOG("%s\n", null_line);
    return false;
  }
  if (checkHeader(h, sizeof(OMX_BUFFERHEADERTYPE)) != OMX_ErrorNone) {
    OMX_ERROR("In %s, crashed input buffer!!\n", __func__);
    return true;
  }
  s.held = h;
  s.needs = false;
  return true;
}

// The end request came after the input's end of stream: the source sends
// its end of stream once and nothing after it, so no input carries the
// request. Output 1 finishes the stream; every held output goes back as the
// end of stream.
void finish_without_input(omx_cdkaenc_component_PrivateType* priv, std::vector<Served>& s) {
  OMX_BUFFERHEADERTYPE* ob = s[1].held;
  open_core(priv);
  ob->nOffset = 0;
  ob->nFilledLen = 0;
  end_of_stream_output(priv, ob);
  if (!omx_load(priv->bEosReported)) {
    omx_base_component_event(priv, OMX_EventBufferFlag, 1, ob->nFlags, nullptr);
    omx_store(priv->bEosReported, 1);
  }
  for (size_t i = 1; i < s.size(); ++i) {
    if (!s[i].held) continue;
    if (i > 1) {
      s[i].held->nOffset = 0;
      s[i].held->nFilledLen = 0;
      s[i].held->nFlags = OMX_BUFFERFLAG_EOS;
      s[i].held->nTimeStamp = ob->nTimeStamp;
    }
    give_back(s[i]);
  }
}

}  // namespace

void* omx_cdkaenc_component_multiport_BufferMgmtFunction(void* arg) {
  OMX_COMPONENTTYPE* handle = static_cast<OMX_COMPONENTTYPE*>(arg);
  omx_cdkaenc_component_PrivateType* priv = aenc_private(handle);
  const OMX_U32 n = priv->output_count;
  // s[0] is the input, s[1..n] the outputs.
  std::vector<Served> s(n + 1);
  for (OMX_U32 i = 0; i <= n; ++i) s[i].port = priv->ports[i];
  Served& in = s[0];

  while (loop_runs(priv)) {
    pthread_mutex_lock(&priv->flush_mutex);
    while (any_flushed(s)) {
      pthread_mutex_unlock(&priv->flush_mutex);
      for (Served& p : s)
        if (PORT_IS_BEING_FLUSHED(p.port) && p.held) give_back(p);
      tsem_up(priv->flush_all_condition);
      tsem_down(priv->flush_condition);
      pthread_mutex_lock(&priv->flush_mutex);
    }
    pthread_mutex_unlock(&priv->flush_mutex);

    if (in.needs && tsem_count(in.port->pBufferSem) == 0) {
      if (stopped(priv)) break;
      tsem_down(priv->bMgmtSem);
    }
    if (stopped(priv)) break;
    bool leave = false;
    for (OMX_U32 i = 1; i <= n; ++i) {
      // Any flush under way must reach the hand-shake at the top: a flush of
      // one port wakes this thread once, not once per waiting output.
      if (s[i].needs && tsem_count(s[i].port->pBufferSem) == 0 && !any_flushed(s)) {
        tsem_down(priv->bMgmtSem);
        if (stopped(priv)) {
          leave = true;
          break;
        }
      }
    }
    if (leave) break;

    if (!take(in, "Had NULL output buffer!!", true)) break;
    for (OMX_U32 i = 1; i <= n; ++i)
      if (!take(s[i], "Had NULL output buffer!!", false)) break;

    // Work needs an input and an output. An input held while no output is
    // (Idle, after the flush gave the outputs back) is not looked at: its
    // supplier may free it when the graph goes to Loaded.
    bool any_output = false;
    for (OMX_U32 i = 1; i <= n; ++i) any_output = any_output || s[i].held;
    // Once the input's end of stream has passed, no input may come to carry
    // the end request: it is served without one.
    if (!in.held && n > 0 && s[1].held && omx_load(priv->end_flag) && !priv->finished && omx_load(priv->bEosReported) &&
        omx_load(priv->state) == OMX_StateExecuting) {
      finish_without_input(priv, s);
      continue;
    }
    if (!in.held || !any_output) continue;

    // Nothing is worked on in Pause (as in the framework's filter): an input
    // emptied now would be PCM lost from the recording.
    if (omx_load(priv->state) == OMX_StatePause && !any_flushed(s)) {
      pause_wait(priv, s);
      continue;
    }

    if (in.held && in.held->hMarkTargetComponent) {
      if (in.held->hMarkTargetComponent == handle) {
        omx_base_component_event(priv, OMX_EventMark, 1, 0, in.held->pMarkData);
      } else {
        pthread_mutex_lock(&priv->flush_mutex);
        priv->markTarget = in.held->hMarkTargetComponent;
        priv->markData = in.held->pMarkData;
        pthread_mutex_unlock(&priv->flush_mutex);
      }
      in.held->hMarkTargetComponent = nullptr;
    }

    // Outputs that received data this turn (output 1 from the encoder, the
    // others as its copies).
    std::vector<bool> fresh(n + 1, false);
    std::vector<bool> met(n + 1, false);  // held together with an input this turn
    for (OMX_U32 i = 1; i <= n && in.held; ++i) {
      Served& out = s[i];
      if (!out.held) continue;
      met[i] = true;
      OMX_BUFFERHEADERTYPE* ib = in.held;
      OMX_BUFFERHEADERTYPE* ob = out.held;
      ob->nTimeStamp = ib->nTimeStamp;
      if (!priv->BufferMgmtCallback || ib->nFilledLen == 0) {
        ib->nFilledLen = 0;
      } else if (omx_load(priv->state) == OMX_StateExecuting) {
        if (i == 1) {
          priv->BufferMgmtCallback(handle, ib, ob);
          fresh[1] = true;
          if (ZEL_Camera_Config_Get_Channel_Count() == 2) {
            for (OMX_U32 j = 2; j <= n; ++j) {
              OMX_BUFFERHEADERTYPE* copy = s[j].held;
              if (!copy) continue;
              OMX_U32 len = ob->nFilledLen <= copy->nAllocLen ? ob->nFilledLen : copy->nAllocLen;
              copy->nFlags = ob->nFlags;
              copy->nTimeStamp = ob->nTimeStamp;
              copy->nOffset = 0;
              memcpy(copy->pBuffer, ob->pBuffer + ob->nOffset, len);
              copy->nFilledLen = len;
              fresh[j] = true;
            }
          }
        } else {
          ib->nFilledLen = 0;
        }
      } else {
        ib->nFilledLen = 0;
      }
      if (ib->nFlags != 0) {
        ob->nFlags |= ib->nFlags;
        if (i == n) ib->nFlags = 0;  // else they stay until the last output meets them
      }
      if ((ob->nFlags & OMX_BUFFERFLAG_EOS) && ib->nFilledLen == 0 && !omx_load(priv->bEosReported)) {
        // What the last input became travels with the end of stream; only a
        // stale length is cleared.
        if (!fresh[i]) ob->nFilledLen = 0;
        omx_base_component_event(priv, OMX_EventBufferFlag, 1, ob->nFlags, nullptr);
        omx_store(priv->bEosReported, 1);
      }
    }

    // After the end of stream an output goes back empty only when it met an
    // input: an output alone would come straight back from its peer and
    // go round without end.
    for (OMX_U32 i = 1; i <= n; ++i) {
      Served& out = s[i];
      if (!out.held) continue;
      if (out.held->nFilledLen > 0 || (out.held->nFlags & OMX_BUFFERFLAG_EOS) ||
          (omx_load(priv->bEosReported) && met[i]))
        give_back(out);
    }
    if (in.held && in.held->nFilledLen == 0 && in.held->nFlags == 0) give_back(in);
  }
  return nullptr;
}
