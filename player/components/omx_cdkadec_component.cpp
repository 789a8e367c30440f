#include "player/components/omx_cdkadec_component.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>

#include "media/audio/adec_meter.h"
#include "media/demux/codecmap/cdk_codec_map.h"
#include "omx/omx_base_audio_port.h"
#include "omx/omx_base_port.h"
#include "omx/omx_log.h"
#include "platform/zel_time.h"

namespace {

omx_cdkadec_component_PrivateType* adec_private(OMX_HANDLETYPE handle) {
  return static_cast<omx_cdkadec_component_PrivateType*>(omx_base_private(handle));
}

OMX_U32 u32_at(OMX_PTR structure, int word) {
  OMX_U32 v;
  memcpy(&v, static_cast<const uint8_t*>(structure) + 4 * word, sizeof v);
  return v;
}

void pcm_defaults(OMX_AUDIO_PARAM_PCMMODETYPE* m, OMX_U32 port) {
  memset(m, 0, sizeof *m);
  setHeader(m, sizeof *m);
  m->nPortIndex = port;
  m->nChannels = 1;
  m->eNumData = OMX_NumericalDataSigned;
  m->eEndian = OMX_EndianLittle;
  m->bInterleaved = OMX_TRUE;
  m->nBitPerSample = 16;
  m->nSamplingRate = 8000;
  m->ePCMMode = OMX_AUDIO_PCMModeLinear;
  m->eChannelMapping[0] = OMX_AUDIO_ChannelLF;
  m->eChannelMapping[1] = OMX_AUDIO_ChannelRF;
}

constexpr int32_t kPcmFamily = CDK_ADEC_PCM;

}  // namespace

OMX_ERRORTYPE omx_cdkadec_component_Create(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  return omx_cdkadec_component_Constructor(handle, name);
}

// ---- Construction -------------------------------------------------------------

OMX_ERRORTYPE omx_cdkadec_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  if (!handle) return OMX_ErrorBadParameter;
  if (!handle->pComponentPrivate) {
    handle->pComponentPrivate = calloc(1, sizeof(omx_cdkadec_component_PrivateType));
    if (!handle->pComponentPrivate) return OMX_ErrorInsufficientResources;
  }
  OMX_ERRORTYPE err = omx_base_filter_Constructor(handle, name);
  omx_cdkadec_component_PrivateType* p = adec_private(handle);
  p->destructor = omx_cdkadec_component_Destructor;
  // Recursive: the output-format event goes out while the decode holds it,
  // and the client's handler reads the PCM format back at once.
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&p->decode_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (err != OMX_ErrorNone) return err;

  OMX_PORT_PARAM_TYPE& audio = p->sPortTypesParam[OMX_PortDomainIndexAudio];
  audio.nStartPortNumber = 0;
  audio.nPorts = 0;
  p->ports = static_cast<omx_base_PortType**>(calloc(2, sizeof(omx_base_PortType*)));
  if (!p->ports) return OMX_ErrorInsufficientResources;
  for (OMX_U32 i = 0; i < 2; ++i) {
    if (base_audio_port_Constructor(handle, &p->ports[i], i, i == 0 ? OMX_TRUE : OMX_FALSE) != OMX_ErrorNone)
      return OMX_ErrorInsufficientResources;
    audio.nPorts = i + 1;  // the destructor frees what was built
    auto* port = static_cast<omx_base_audio_PortType*>(p->ports[i]);
    port->sPortParam.nBufferSize = CDKADEC_BUFFER_SIZE;
    snprintf(port->sPortParam.format.audio.cMIMEType, OMX_MAX_STRINGNAME_SIZE, "audio/pcm");
    port->sPortParam.format.audio.eEncoding = OMX_AUDIO_CodingPCM;
    port->sAudioParam.eEncoding = OMX_AUDIO_CodingPCM;
  }
  if (name && strcmp(name, OMX_CDKADEC_COMPONENT_NAME) == 0)
    p->role = 2;
  else if (name && strcmp(name, OMX_CDKADEC_COMPONENT_PLAIN_NAME) == 0)
    p->role = 0;
  else
    return OMX_ErrorInvalidComponentName;
  pcm_defaults(&p->pcm_in, 0);
  pcm_defaults(&p->pcm_out, 1);

  p->stop_ack_sem = tsem_new();
  if (!p->stop_ack_sem) return OMX_ErrorInsufficientResources;
  p->messageHandler = omx_cdkadec_component_MessageHandler;
  p->BufferMgmtCallback = omx_cdkadec_component_BufferMgmtCallback;
  handle->GetParameter = omx_cdkadec_component_GetParameter;
  handle->SetParameter = omx_cdkadec_component_SetParameter;
  handle->GetConfig = omx_cdkadec_component_GetConfig;
  handle->SetConfig = omx_cdkadec_component_SetConfig;
  handle->GetExtensionIndex = omx_cdkadec_component_GetExtensionIndex;

  p->pcm = static_cast<int16_t*>(malloc(CDKADEC_PCM_BYTES));
  p->left = static_cast<int16_t*>(malloc(CDKADEC_CHANNEL_BYTES));
  p->right = static_cast<int16_t*>(malloc(CDKADEC_CHANNEL_BYTES));
  if (!p->pcm || !p->left || !p->right) return OMX_ErrorInsufficientResources;
  memset(&p->info, 0, sizeof p->info);
  p->video_resume_time = -1;
  p->cut_until = -1;
  p->vdec_id = CDK_VDEC_TYPE_NONE;
  p->codec_type = CDK_ADEC_TYPE_NONE;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE omx_cdkadec_component_Destructor(OMX_COMPONENTTYPE* handle) {
  omx_cdkadec_component_PrivateType* p = adec_private(handle);
  // The base ends the threads before the buffers and ports they use go.
  OMX_ERRORTYPE err = omx_base_filter_Destructor(handle);
  if (p->decoder_open) {
    cdk_adec_close(p->ctx ? p->ctx : cdk_get_callbacks());
    p->decoder_open = 0;
  }
  tsem_delete(p->stop_ack_sem);
  p->stop_ack_sem = nullptr;
  if (p->ports) {
    const OMX_U32 n = p->sPortTypesParam[OMX_PortDomainIndexAudio].nPorts;
    for (OMX_U32 i = 0; i < n; ++i)
      if (p->ports[i]) p->ports[i]->destructor(p->ports[i]);
    free(p->ports);
    p->ports = nullptr;
  }
  free(p->staging);
  free(p->pcm);
  free(p->left);
  free(p->right);
  p->staging = nullptr;
  p->pcm = p->left = p->right = nullptr;
  pthread_mutex_destroy(&p->decode_mutex);
  return err;
}

OMX_ERRORTYPE omx_cdkadec_component_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* message) {
  omx_cdkadec_component_PrivateType* p = adec_private(handle);
  if (message->messageType == OMX_CommandStateSet) {
    const OMX_STATETYPE from = omx_load(p->state);
    if (from == OMX_StateLoaded && message->messageParam == OMX_StateIdle && !p->staging) {
      p->staging = static_cast<uint8_t*>(calloc(1, CDKADEC_STAGING_BYTES));
      if (!p->staging) return OMX_ErrorInsufficientResources;
      p->stream = adec_stream_t{};
      p->stream.data = p->staging;
      p->fetch_new = 1;
    } else if (from == OMX_StateIdle && message->messageParam == OMX_StateLoaded) {
      // The buffer thread does not run in Idle without buffers: nothing decodes now.
      pthread_mutex_lock(&p->decode_mutex);
      free(p->staging);
      p->staging = nullptr;
      p->stream = adec_stream_t{};
      if (p->decoder_open) {
        cdk_adec_close(p->ctx ? p->ctx : cdk_get_callbacks());
        p->decoder_open = 0;
      }
      pthread_mutex_unlock(&p->decode_mutex);
    }
  }
  return omx_base_component_MessageHandler(handle, message);
}

OMX_ERRORTYPE omx_cdkadec_component_LibInit(omx_cdkadec_component_PrivateType* p) {
  p->ctx = cdk_get_callbacks();
  p->codec_type = cdk_adec_type_from_tag(static_cast<uint32_t>(p->info.m_sAudioInfo.m_iFormatId));
  const int32_t r = cdk_adec_init(p->ctx, &p->info, p->codec_type, p->container_type);
  if (r != 0) {
    OMX_ERROR("cdk audio init fail!!!! %d\n", static_cast<int>(r));
    return OMX_ErrorUndefined;
  }
  return OMX_ErrorNone;
}

// ---- Parameters and configurations ----------------------------------------------

OMX_ERRORTYPE omx_cdkadec_component_GetExtensionIndex(OMX_HANDLETYPE, OMX_STRING name, OMX_INDEXTYPE* index) {
  static const struct {
    const char* name;
    OMX_U32 index;
  } kNames[] = {
      {"OMX.zel.index.param.dec.inputfilename", CDKADEC_INDEX_INPUT_FILENAME},
      {"OMX.zel.index.config.dec.powerspectrum", CDKADEC_INDEX_POWER_SPECTRUM},
      {"OMX.zel.index.config.dec.mediainfo", CDKADEC_INDEX_MEDIAINFO},
      {"OMX.zel.index.config.dec.energyvolume", CDKADEC_INDEX_ENERGY_VOLUME},
      {"OMX.zel.index.config.dec.dynaminrange_set", CDKADEC_INDEX_DYNAMIC_RANGE},
      {"OMX.zel.index.param.dec.output_set", CDKADEC_INDEX_OUTPUT_SET},
  };
  if (!name || !index) return OMX_ErrorBadParameter;
  for (const auto& n : kNames)
    if (strcmp(name, n.name) == 0) {
      *index = static_cast<OMX_INDEXTYPE>(n.index);
      return OMX_ErrorNone;
    }
  return OMX_ErrorBadParameter;
}

OMX_ERRORTYPE omx_cdkadec_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_cdkadec_component_PrivateType* p = adec_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamAudioInit:
      if (checkHeader(structure, sizeof(OMX_PORT_PARAM_TYPE)) != OMX_ErrorNone) return OMX_ErrorNone;
      memcpy(structure, &p->sPortTypesParam[OMX_PortDomainIndexAudio], sizeof(OMX_PORT_PARAM_TYPE));
      return OMX_ErrorNone;
    case OMX_IndexParamStandardComponentRole: {
      auto* r = static_cast<OMX_PARAM_COMPONENTROLETYPE*>(structure);
      if (checkHeader(structure, sizeof *r) != OMX_ErrorNone) return OMX_ErrorNone;
      memset(r->cRole, 0, sizeof r->cRole);
      if (p->role == 2) strcpy(reinterpret_cast<char*>(r->cRole), OMX_CDKADEC_ROLE);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamAudioPortFormat: {
      auto* f = static_cast<OMX_AUDIO_PARAM_PORTFORMATTYPE*>(structure);
      if (checkHeader(structure, sizeof *f) != OMX_ErrorNone) return OMX_ErrorNone;
      if (f->nPortIndex > 1) return OMX_ErrorBadPortIndex;
      memcpy(f, &static_cast<omx_base_audio_PortType*>(p->ports[f->nPortIndex])->sAudioParam, sizeof *f);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamAudioPcm: {
      auto* m = static_cast<OMX_AUDIO_PARAM_PCMMODETYPE*>(structure);
      if (checkHeader(structure, sizeof *m) != OMX_ErrorNone) return OMX_ErrorNone;
      if (m->nPortIndex > 1) return OMX_ErrorBadPortIndex;
      pthread_mutex_lock(&p->decode_mutex);
      memcpy(m, &p->pcm_in, sizeof *m);
      pthread_mutex_unlock(&p->decode_mutex);
      return OMX_ErrorNone;
    }
    default: return omx_base_component_GetParameter(handle, index, structure);
  }
}

OMX_ERRORTYPE omx_cdkadec_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_cdkadec_component_PrivateType* p = adec_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  OMX_ERRORTYPE err;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamStandardComponentRole: {
      auto* r = static_cast<OMX_PARAM_COMPONENTROLETYPE*>(structure);
      if (strcmp(reinterpret_cast<const char*>(r->cRole), OMX_CDKADEC_ROLE) != 0) return OMX_ErrorBadParameter;
      p->role = 2;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamAudioPortFormat: {
      auto* f = static_cast<OMX_AUDIO_PARAM_PORTFORMATTYPE*>(structure);
      if ((err = omx_base_component_ParameterSanityCheck(handle, f->nPortIndex, f, sizeof *f)) != OMX_ErrorNone) {
        OMX_ERROR("In %s Parameter Check Error=%x\n", __func__, static_cast<unsigned>(err));
        return err;
      }
      if (f->nPortIndex > 1) return OMX_ErrorBadPortIndex;
      memcpy(&static_cast<omx_base_audio_PortType*>(p->ports[f->nPortIndex])->sAudioParam, f, sizeof *f);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamAudioPcm: {
      auto* m = static_cast<OMX_AUDIO_PARAM_PCMMODETYPE*>(structure);
      if ((err = omx_base_component_ParameterSanityCheck(handle, m->nPortIndex, m, sizeof *m)) != OMX_ErrorNone) {
        OMX_ERROR("In %s Parameter Check Error=%x\n", __func__, static_cast<unsigned>(err));
        return err;
      }
      pthread_mutex_lock(&p->decode_mutex);
      memcpy(&p->pcm_in, m, sizeof *m);
      pthread_mutex_unlock(&p->decode_mutex);
      return OMX_ErrorNone;
    }
    case CDKADEC_INDEX_OUTPUT_SET: omx_store(p->output_set, u32_at(structure, 29)); return OMX_ErrorNone;
    case CDKADEC_INDEX_MEDIAINFO: return OMX_ErrorNone;
    case CDKADEC_INDEX_FAIL_TOLERANCE: omx_store(p->fail_tolerance, u32_at(structure, 38)); return OMX_ErrorNone;
    case CDKADEC_INDEX_STREAM_INFO:
      pthread_mutex_lock(&p->decode_mutex);
      memcpy(&p->info, structure, sizeof p->info);
      p->codec_type = cdk_adec_type_from_tag(static_cast<uint32_t>(p->info.m_sAudioInfo.m_iFormatId));
      p->vdec_id = cdk_vdec_type_from_fourcc(static_cast<uint32_t>(p->info.m_sVideoInfo.m_iFourCC));
      pthread_mutex_unlock(&p->decode_mutex);
      return OMX_ErrorNone;
    case CDKADEC_INDEX_CONTAINER:
      pthread_mutex_lock(&p->decode_mutex);
      p->container_type = static_cast<int32_t>(u32_at(structure, 33));
      pthread_mutex_unlock(&p->decode_mutex);
      return OMX_ErrorNone;
    case CDKADEC_INDEX_AUDIO_DISABLED: omx_store(p->audio_disabled, u32_at(structure, 37)); return OMX_ErrorNone;
    default: return omx_base_component_SetParameter(handle, index, structure);
  }
}

OMX_ERRORTYPE omx_cdkadec_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_cdkadec_component_PrivateType* p = adec_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  auto* words = static_cast<uint8_t*>(structure);
  switch (static_cast<OMX_U32>(index)) {
    case CDKADEC_INDEX_POWER_SPECTRUM:
      pthread_mutex_lock(&p->decode_mutex);
      memcpy(words + 12, p->spectrum, sizeof p->spectrum);
      pthread_mutex_unlock(&p->decode_mutex);
      return OMX_ErrorNone;
    case CDKADEC_INDEX_ENERGY_VOLUME:
      pthread_mutex_lock(&p->decode_mutex);
      memcpy(words + 12, p->level, sizeof p->level);
      pthread_mutex_unlock(&p->decode_mutex);
      return OMX_ErrorNone;
    case OMX_IndexConfigTimeCurrentMediaTime: {
      auto* t = static_cast<OMX_TIME_CONFIG_TIMESTAMPTYPE*>(structure);
      // The priming before the track's start is timed before 0; the
      // media time starts at 0.
      t->nTimestamp = std::max<OMX_S64>(omx_load(p->current_time), 0);
      return OMX_ErrorNone;
    }
    default: return omx_base_component_GetConfig(handle, index, structure);
  }
}

OMX_ERRORTYPE omx_cdkadec_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_cdkadec_component_PrivateType* p = adec_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexConfigTimeCurrentMediaTime: {
      auto* t = static_cast<OMX_TIME_CONFIG_TIMESTAMPTYPE*>(structure);
      omx_store(p->current_time, t->nTimestamp);
      omx_store(p->time_fetch_new, 1);
      return OMX_ErrorNone;
    }
    case CDKADEC_INDEX_DYNAMIC_RANGE:
      omx_store(p->dynamic_range, u32_at(structure, 30));
      OMX_DEBUG("dynamic range mode %d\n", static_cast<int>(p->dynamic_range));
      return OMX_ErrorNone;
    case CDKADEC_INDEX_SPDIF:
      omx_store(p->spdif_mode, u32_at(structure, 32));
      OMX_DEBUG("omx_cdkadec_component_Private->spdif_mode %d\n", static_cast<int>(p->spdif_mode));
      return OMX_ErrorNone;
    case CDKADEC_INDEX_EXTRA_MODE:
      omx_store(p->extra_mode, u32_at(structure, 35));
      OMX_DEBUG("extramode %d\n", static_cast<int>(p->extra_mode));
      return OMX_ErrorNone;
    case CDKADEC_INDEX_MULTI_LANGUAGE:
      omx_store(p->multi_language, static_cast<OMX_S32>(u32_at(structure, 36)));
      OMX_DEBUG("multi_language_mode %d\n", static_cast<int>(p->multi_language));
      return OMX_ErrorNone;
    case CDKADEC_INDEX_STOP:
      omx_store(p->stop, u32_at(structure, 39));
      // Returns once a step that is running has ended.
      pthread_mutex_lock(&p->decode_mutex);
      pthread_mutex_unlock(&p->decode_mutex);
      return OMX_ErrorNone;
    case CDKADEC_INDEX_SYNC_STOP:
      if (tsem_count(p->ports[0]->pBufferSem) > 0 && !tsem_down_timewait_ms(p->stop_ack_sem, 1000))
        OMX_ERROR("%s adec sync stop timeout!!\n", p->name);
      return OMX_ErrorNone;
    case 0x7f00007c: return OMX_ErrorNone;
    case CDKADEC_INDEX_WAIT_SYNC:
      // A jump is coming: a resume time of an earlier restart that no sound
      // waited for (a play's start) is not this jump's.
      if (u32_at(structure, 0) != 0) omx_store(p->video_resume_time, OMX_S64{-1});
      omx_store(p->wait_sync, u32_at(structure, 0));
      return OMX_ErrorNone;
    case CDKADEC_INDEX_CLEAR_STAGING: omx_store(p->clear_staging, u32_at(structure, 0)); return OMX_ErrorNone;
    case CDKADEC_INDEX_INTERPOLATE: omx_store(p->interpolate, u32_at(structure, 0)); return OMX_ErrorNone;
    case CDKADEC_INDEX_VIDEO_RESUME: {
      OMX_S64 t;
      memcpy(&t, structure, sizeof t);
      omx_store(p->video_resume_time, t);
      return OMX_ErrorNone;
    }
    default: return omx_base_component_SetConfig(handle, index, structure);
  }
}

// ---- The per-buffer step ------------------------------------------------------------

namespace {

void drop_input(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* in) {
  in->nFilledLen = 0;
  p->fetch_new = 1;
  p->kept_input = nullptr;
}

// The input stays for the next turn although all its bytes are staged.
void keep_input(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* in) {
  in->nFilledLen = 1;
  p->kept_input = in;
  p->kept_offset = in->nOffset;
}

// Whether the input's filled length counts bytes still to stage, or only
// keeps an input whose bytes are all staged: its one byte is none of the
// stream's, and staging it would put every later sample one byte off.
bool input_has_bytes(const omx_cdkadec_component_PrivateType* p, const OMX_BUFFERHEADERTYPE* in) {
  if (in->nFilledLen == 0) return false;
  return !(p->kept_input == in && in->nFilledLen == 1 && in->nOffset == p->kept_offset);
}

// The decoder cannot go on: the audio ends here with the error word.
void end_with_error(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* in, OMX_BUFFERHEADERTYPE* out,
                    OMX_U32 out_error, OMX_U32 in_error) {
  p->decoder_failed = 1;
  drop_input(p, in);
  out->nFilledLen = 0;
  out->nFlags |= OMX_BUFFERFLAG_EOS;
  out->nStreamError = out_error;
  in->nStreamError = in_error;
  // The end of stream goes out on the input's flags at the end of this turn.
  in->nFlags |= OMX_BUFFERFLAG_EOS;
}

int32_t source_channels(omx_cdkadec_component_PrivateType* p) {
  return p->codec_type == kPcmFamily ? p->info.m_sAudioInfo.m_iChannels : cdk_adec_get_channels();
}

// What the sink is told is what comes out: 16-bit little-endian samples,
// two channels for mono and stereo sources.
void announce_format(omx_cdkadec_component_PrivateType* p, int32_t channels) {
  const int32_t rate = p->codec_type == kPcmFamily ? p->info.m_sAudioInfo.m_iSamplePerSec : cdk_adec_get_samplerate();
  if (p->format_announced && p->pcm_out.nSamplingRate == static_cast<OMX_U32>(rate)) return;
  const OMX_U32 out_channels = channels > 2 ? static_cast<OMX_U32>(channels) : 2;
  for (OMX_AUDIO_PARAM_PCMMODETYPE* m : {&p->pcm_in, &p->pcm_out}) {
    m->nChannels = out_channels;
    m->nSamplingRate = static_cast<OMX_U32>(rate);
    m->nBitPerSample = 16;
    m->eEndian = OMX_EndianLittle;
    m->eNumData = OMX_NumericalDataSigned;
  }
  p->format_announced = 1;
  omx_base_component_event(p, OMX_EventPortSettingsChanged, 0, 1, nullptr);
}

// Puts the decoded PCM into the output, mono as two equal channels and one
// language of a two-language stream on both sides when asked.
void shape_pcm(omx_cdkadec_component_PrivateType* p, int32_t produced, int32_t channels, OMX_BUFFERHEADERTYPE* out) {
  const OMX_U32 extra = omx_load(p->extra_mode);
  const OMX_S32 language = omx_load(p->multi_language);
  int16_t* dst = reinterpret_cast<int16_t*>(out->pBuffer);
  if (channels > 2) {
    memcpy(dst, p->pcm, static_cast<size_t>(produced));
    out->nFilledLen = static_cast<OMX_U32>(produced);
    return;
  }
  const int32_t values = produced / 2;
  if (extra != 0 || channels == 1) {
    const int32_t frames = channels == 1 ? values : values / 2;
    for (int32_t j = 0; j < frames; ++j) {
      const int16_t a = channels == 1 ? p->pcm[j] : p->pcm[2 * j];
      const int16_t b = channels == 1 ? p->pcm[j] : p->pcm[2 * j + 1];
      p->left[j] = language >= 2 ? b : a;
      p->right[j] = language == 1 ? a : b;
    }
    if (p->codec_type == kPcmFamily || (p->codec_type != 3 && p->codec_type != 6)) {
      if (extra & 1)
        adec_energy_volume(p->left, p->right, static_cast<uint32_t>(frames), 2, &p->level[0], &p->level[1]);
      if (extra & 2) {
        memset(p->spectrum, 0, sizeof p->spectrum);
        adec_power_spectrum_left(p->left, static_cast<uint32_t>(frames), p->spectrum);
        adec_power_spectrum_right(p->right, static_cast<uint32_t>(frames), p->spectrum + 16);
      }
    }
    for (int32_t j = 0; j < frames; ++j) {
      dst[2 * j] = p->left[j];
      dst[2 * j + 1] = p->right[j];
    }
    out->nFilledLen = static_cast<OMX_U32>(frames * 4);
    return;
  }
  if (language <= 0) {
    memcpy(dst, p->pcm, static_cast<size_t>(produced));
  } else {
    const int32_t frames = values / 2;
    const int pick = language == 1 ? 0 : 1;
    for (int32_t j = 0; j < frames; ++j) dst[2 * j] = dst[2 * j + 1] = p->pcm[2 * j + pick];
  }
  out->nFilledLen = static_cast<OMX_U32>(produced);
}

// AAC from an MP4: after a jump the demuxer hands over the frame before
// the first one to be played, whose decoding gives that one its overlap.
bool keeps_overlap(const omx_cdkadec_component_PrivateType* p) {
  return p->container_type == CDK_CONTAINER_MP4 && p->codec_type == CDK_ADEC_AAC;
}

// Step 4: after a resynchronisation with H.264 video, audio waits for the
// video's resume time. The wait ends on a stop, a flush or a state change too.
bool hold_for_video(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* in) {
  OMX_S64 resume;
  while ((resume = omx_load(p->video_resume_time)) < 0) {
    if (omx_load(p->stop) || omx_load(p->state) != OMX_StateExecuting || PORT_IS_BEING_FLUSHED(p->ports[0]) ||
        PORT_IS_BEING_FLUSHED(p->ports[1]))
      return false;
    ZEL_Sleep_Usec(500);
  }
  // The resume time is when the pictures come back on the screen (the
  // video decoder's resynchronisation says so): the sound resumes there, at
  // its sample. A block that begins before it is decoded and its samples
  // before that time are cut off, one that begins after it gets silence in
  // front (start_at_resume): left out whole, the sound would start up to a
  // block late, and a sound that starts late would set the clock late.
  p->cut_until = resume;
  omx_store(p->video_resume_time, OMX_S64{-1});
  p->hold_for_video = 0;
  in->nFlags |= OMX_BUFFERFLAG_SYNCFRAME;
  return true;
}

// ---- Per-buffer paths ------------------------------------------------------------------
// One helper per case of the per-buffer step, in its order. When a helper
// ends the step, the buffers go back as it left them: the checks (a mark, a
// stop, a request, a refusal) then return true, the steps false.

// An input decoded only as a reference for the video gives no sound.
bool drop_decode_only(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* in) {
  if (!(in->nFlags & OMX_BUFFERFLAG_DECODEONLY)) return false;
  in->nFlags &= ~OMX_BUFFERFLAG_DECODEONLY;
  drop_input(p, in);
  return true;
}

bool answer_stop(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* in) {
  if (!omx_load(p->stop)) return false;
  drop_input(p, in);
  ZEL_Sleep_Usec(1000);
  tsem_up(p->stop_ack_sem);
  return true;
}

// The request throws away what came before a jump: the bytes staged and
// the input on its way. An input that restarts the stream is already of the
// new place; it is the sync point a wait for sync lets through, and when
// nothing of the old place was left on its way it is the first to come
// after the request: dropped, the sound would wait for good.
bool clear_staging_if_asked(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* in) {
  if (!cdkadec_take_flag(p->clear_staging)) return false;
  p->stream.data = p->staging;
  p->stream.bytes = 0;
  if (p->fetch_new && (in->nFlags & (OMX_BUFFERFLAG_STARTTIME | OMX_BUFFERFLAG_SYNCFRAME))) return false;
  drop_input(p, in);
  return true;
}

// The hold after a resynchronisation with H.264 video (hold_for_video).
// False when the input is dropped meanwhile.
bool pass_video_hold(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* in, bool h264) {
  if (p->hold_for_video && h264 && p->fetch_new) {
    if (!hold_for_video(p, in)) {
      p->sync_on_preroll = 0;
      drop_input(p, in);
      return false;
    }
  }
  return true;
}

// While a sync point is awaited, inputs before it are dropped; with H.264
// video the sync point starts the hold for the video. A play's first input
// is a sync point too: the sound of a play that starts at a time waits for
// its pictures as after a seek. False when the input is dropped.
bool pass_sync_wait(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* in, bool h264) {
  if (omx_load(p->wait_sync) && p->fetch_new) {
    const bool starts_play = (in->nFlags & OMX_BUFFERFLAG_STARTTIME) != 0;
    if (!(in->nFlags & OMX_BUFFERFLAG_SYNCFRAME) && !starts_play) {
      drop_input(p, in);
      ZEL_Sleep_Usec(1000);
      return false;
    }
    if (h264) {
      omx_store(p->wait_sync, 0);
      p->hold_for_video = 1;
      p->cut_until = -1;
      // The sync point waits for the video and is decoded, its samples
      // before the pictures' time cut off: it may hold the landing
      // picture's own sound (a recording's block lasts half a second), so
      // left out the sound would start up to a block late. AAC from an
      // MP4: the demuxer lands the sound a frame before the one the
      // pictures' time falls in, for its overlap, which a flush would
      // forget. A play's first input brings the play's start time, which
      // the clock waits for; a decoder that has decoded nothing has
      // nothing to forget. Neither is a flush.
      if (keeps_overlap(p) || starts_play) p->sync_on_preroll = 1;
      return pass_video_hold(p, in, h264);
    }
  }
  return true;
}

bool input_refused(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* in) {
  if (!(omx_load(p->audio_disabled) || p->decoder_failed)) return false;
  drop_input(p, in);
  ZEL_Sleep_Usec(1000);
  return true;
}

// A stream change: the decoder opens again for the new stream. False when
// it does not: the audio ends with the error word.
bool reopen_for_new_stream(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* in, OMX_BUFFERHEADERTYPE* out) {
  OMX_LOG("\n Audio Stream Change adec re-Initialize\n");
  if (p->decoder_open) cdk_adec_close(p->ctx);
  p->decoder_open = 0;
  in->nFlags &= ~OMX_BUFFERFLAG_CODECCONFIG;
  if (omx_cdkadec_component_LibInit(p) != OMX_ErrorNone) {
    OMX_ERROR("omx_cdkadec_component_LibInit fail!!!!\n");
    end_with_error(p, in, out, CDKADEC_ERROR_OPEN, CDKADEC_ERROR_DECODE);
    return false;
  }
  p->decoder_open = 1;
  return true;
}

// A start or a sync point: the staged bytes go and a wait for sync ends; a
// sync point makes this decode a flush (1), except where the frame before
// the first one played is decoded first (keeps_overlap): that frame gives
// the overlap a flush would forget, and the sound, whole from its first
// sample on, needs no mute against a click. Nor is a play's first input,
// held for its pictures' start, a flush: the sound starts as it starts
// without the hold.
int32_t restart_stream(omx_cdkadec_component_PrivateType* p, const OMX_BUFFERHEADERTYPE* in) {
  omx_base_component_event(p, static_cast<OMX_EVENTTYPE>(CDKADEC_EVENT_RESTART), 0, 0, nullptr);
  p->stream.data = p->staging;
  p->stream.bytes = 0;
  omx_store(p->wait_sync, 0);
  const bool preroll = p->sync_on_preroll != 0;
  p->sync_on_preroll = 0;
  return (in->nFlags & OMX_BUFFERFLAG_SYNCFRAME) && !preroll ? 1 : 0;
}

// The staged rest goes to the start; the input follows as far as it
// fits (what does not fit stays in the input for the next turn).
void stage_input(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* in) {
  if (p->stream.bytes > 0 && p->stream.data != p->staging)
    memmove(p->staging, p->stream.data, static_cast<size_t>(p->stream.bytes));
  p->stream.data = p->staging;
  const int32_t room = CDKADEC_STAGING_BYTES - p->stream.bytes;
  const int32_t have = input_has_bytes(p, in) ? static_cast<int32_t>(in->nFilledLen) : 0;
  const int32_t take = have < room ? have : room;
  memcpy(p->staging + p->stream.bytes, in->pBuffer + in->nOffset, static_cast<size_t>(take));
  p->stream.bytes += take;
  in->nOffset += static_cast<OMX_U32>(take);
  in->nFilledLen -= static_cast<OMX_U32>(take);
  if (have == 0) in->nFilledLen = 0;
  p->kept_input = nullptr;
  p->current_time = in->nTimeStamp;
  if (!p->first_time_captured) {
    p->first_time = in->nTimeStamp;
    p->first_time_captured = 1;
  }
}

// A new input: a stream change, a restart, then its bytes staged. False
// when the decoder could not open again.
bool take_new_input(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* in, OMX_BUFFERHEADERTYPE* out,
                    int32_t* flush) {
  if (in->nFlags & OMX_BUFFERFLAG_CODECCONFIG) {
    if (!reopen_for_new_stream(p, in, out)) return false;
  }
  if (in->nFlags & (OMX_BUFFERFLAG_STARTTIME | OMX_BUFFERFLAG_SYNCFRAME)) *flush = restart_stream(p, in);
  stage_input(p, in);
  return true;
}

// The decoder opens on the first input. False when it does not: the audio
// ends with the error word.
bool decoder_opened(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* in, OMX_BUFFERHEADERTYPE* out) {
  if (!p->decoder_open) {
    OMX_DEBUG("current codec init!!!\n");
    if (omx_cdkadec_component_LibInit(p) != OMX_ErrorNone) {
      OMX_ERROR("omx_cdkadec_component_LibInit fail!!!!\n");
      end_with_error(p, in, out, CDKADEC_ERROR_OPEN, CDKADEC_ERROR_DECODE);
      return false;
    }
    p->decoder_open = 1;
  }
  return true;
}

// The PCM must fit the output buffer after shaping (mono doubles) and the
// channel buffers of the split.
int32_t pcm_capacity(const OMX_BUFFERHEADERTYPE* out, int32_t channels) {
  int32_t capacity = CDKADEC_PCM_BYTES;
  if (static_cast<int32_t>(out->nAllocLen) < capacity) capacity = static_cast<int32_t>(out->nAllocLen);
  if (channels == 1 && capacity > static_cast<int32_t>(out->nAllocLen) / 2)
    capacity = static_cast<int32_t>(out->nAllocLen) / 2;
  if (channels == 1 && capacity > CDKADEC_CHANNEL_BYTES) capacity = CDKADEC_CHANNEL_BYTES;
  return capacity;
}

// A decode that gave no PCM: the input was used up (1, 2) or the decode
// failed (below 0). Tolerated failures are told; too many end the audio.
void settle_without_pcm(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* in, OMX_BUFFERHEADERTYPE* out,
                        int32_t r, bool tolerant) {
  if (!input_has_bytes(p, in) || r < 0)
    drop_input(p, in);
  else
    p->fetch_new = 1;  // the rest of the input follows next turn
  p->first_output_done = 1;
  if (r > 0) {
    if (tolerant) p->fail_count = 0;
    return;
  }
  if (tolerant && r == -5157) {
    omx_base_component_event(p, static_cast<OMX_EVENTTYPE>(CDKADEC_EVENT_TOLERATED), 1, 0, nullptr);
    ZEL_Sleep_Usec(10000);
    return;
  }
  if (++p->fail_count >= CDKADEC_MAX_FAILURES && tolerant) {
    OMX_ERROR("Decoding Fail!!!!!!!!\n");
    end_with_error(p, in, out, CDKADEC_ERROR_DECODE, CDKADEC_ERROR_DECODE);
  }
}

// The output's time: advanced by the output's length while a held input is
// decoded without new bytes (with interpolation on); the first output takes
// the first input's time.
void stamp_output(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* out, bool appended) {
  if (omx_load(p->interpolate) && !appended) {
    const OMX_U32 rate = p->pcm_in.nSamplingRate ? p->pcm_in.nSamplingRate : 1;
    p->current_time += static_cast<OMX_S64>(out->nFilledLen / 4) * 1000 / rate * 1000;
    out->nTimeStamp = p->current_time;
  }
  if (!p->first_output_done) {
    out->nTimeStamp = p->first_time;
    p->first_output_done = 1;
  }
  omx_store(p->current_time, p->current_time);
}

// An LC stream upsampled by the SBR stage comes out later than its time
// stamps say (the filter banks' delay, which no encoder of it counted in):
// its output's time moves back by that much, so that the sound meets its
// pictures and the samples of the banks' start fall before the track's.
void take_off_decoder_delay(const omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* out) {
  const int64_t delay = cdk_adec_get_delay();
  const int64_t rate = p->pcm_out.nSamplingRate;
  if (delay <= 0 || rate <= 0 || out->nFilledLen == 0) return;
  out->nTimeStamp -= static_cast<OMX_TICKS>(delay * 1000000 / rate);
}

// A packet of an encoder's priming that the file's edit list skips comes
// stamped before 0 (its own time): it is decoded, since the first frame
// after it takes its overlap from it, and its samples before 0 are dropped.
// An output dropped whole goes out empty; its flags wait for the next one.
void drop_before_start(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* out) {
  if (out->nTimeStamp >= 0 || out->nFilledLen == 0) return;
  const uint64_t rate = p->pcm_out.nSamplingRate;
  const uint32_t frame_bytes = (p->pcm_out.nChannels ? p->pcm_out.nChannels : 2) * 2u;
  const uint64_t frames = (static_cast<uint64_t>(-out->nTimeStamp) * rate + 500000) / 1000000;
  const uint64_t have = out->nFilledLen / frame_bytes;
  out->nTimeStamp = 0;
  if (frames >= have) {
    out->nFilledLen = 0;
    return;
  }
  const uint32_t cut = static_cast<uint32_t>(frames) * frame_bytes;
  memmove(out->pBuffer, out->pBuffer + cut, out->nFilledLen - cut);
  out->nFilledLen -= cut;
}

// After the hold for the video the sound starts at the pictures' time: the
// samples before it go, and before a first block that begins later, up to a
// second of silence (as far as the output holds it) comes first. The first
// output with sound is the sync point; one wholly before that time goes out
// empty and without it.
constexpr uint64_t kLeadInMaxUs = 1000000;
void start_at_resume(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* in, OMX_BUFFERHEADERTYPE* out) {
  if (p->cut_until < 0 || out->nFilledLen == 0) return;
  const OMX_S64 ahead = p->cut_until - out->nTimeStamp;
  const uint64_t rate = p->pcm_out.nSamplingRate;
  const uint32_t frame_bytes = (p->pcm_out.nChannels ? p->pcm_out.nChannels : 2) * 2u;
  if (rate != 0 && ahead < 0) {
    const uint64_t late = std::min<uint64_t>(static_cast<uint64_t>(-ahead), kLeadInMaxUs);
    const uint64_t room = (out->nAllocLen - out->nFilledLen) / frame_bytes;
    const uint32_t lead = static_cast<uint32_t>(std::min<uint64_t>(late * rate / 1000000, room)) * frame_bytes;
    memmove(out->pBuffer + lead, out->pBuffer, out->nFilledLen);
    memset(out->pBuffer, 0, lead);
    out->nFilledLen += lead;
    out->nTimeStamp -= static_cast<OMX_TICKS>(uint64_t{lead} / frame_bytes * 1000000 / rate);
  } else if (rate != 0 && ahead > 0) {
    // To the nearest sample: the times are whole µs, the sample's is not.
    const uint64_t frames = (static_cast<uint64_t>(ahead) * rate + 500000) / 1000000;
    const uint64_t have = out->nFilledLen / frame_bytes;
    if (frames >= have) {
      out->nFilledLen = 0;
      in->nFlags &= ~OMX_BUFFERFLAG_SYNCFRAME;
      out->nFlags &= ~OMX_BUFFERFLAG_SYNCFRAME;
      return;
    }
    const uint32_t cut = static_cast<uint32_t>(frames) * frame_bytes;
    memmove(out->pBuffer, out->pBuffer + cut, out->nFilledLen - cut);
    out->nFilledLen -= cut;
    out->nTimeStamp += static_cast<OMX_TICKS>(frames * 1000000 / rate);
  }
  out->nFlags |= OMX_BUFFERFLAG_SYNCFRAME;
  p->cut_until = -1;
}

// The input stays while the decoder still has enough of its bytes staged;
// else it goes, or what did not fit the staging buffer follows.
void consume_or_keep_input(omx_cdkadec_component_PrivateType* p, OMX_BUFFERHEADERTYPE* in) {
  const bool aac_mp4 = p->container_type == CDK_CONTAINER_MP4 && p->codec_type == CDK_ADEC_AAC;
  const bool keep = aac_mp4 ? p->stream.bytes > 0 : p->stream.bytes > cdk_adec_get_input_threshold();
  if (keep) {
    if (in->nFilledLen == 0) keep_input(p, in);  // the input stays until its bytes are decoded
  } else if (!input_has_bytes(p, in)) {
    drop_input(p, in);
  } else {
    p->fetch_new = 1;  // the rest of the input that did not fit the staging buffer
  }
}

}  // namespace

void omx_cdkadec_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* in,
                                              OMX_BUFFERHEADERTYPE* out) {
  omx_cdkadec_component_PrivateType* p = adec_private(handle);
  out->nFilledLen = 0;
  out->nOffset = 0;
  if (drop_decode_only(p, in)) return;
  if (answer_stop(p, in)) return;
  pthread_mutex_lock(&p->decode_mutex);
  struct Unlock {
    pthread_mutex_t* m;
    ~Unlock() { pthread_mutex_unlock(m); }
  } unlock{&p->decode_mutex};

  if (clear_staging_if_asked(p, in)) return;
  if (cdkadec_take_flag(p->time_fetch_new)) p->fetch_new = 1;
  const bool h264 = p->vdec_id == 0;
  if (!pass_video_hold(p, in, h264)) return;
  if (!pass_sync_wait(p, in, h264)) return;
  if (input_refused(p, in)) return;

  int32_t flush = 0;
  if (p->fetch_new && !take_new_input(p, in, out, &flush)) return;
  const bool appended = p->fetch_new != 0;
  p->fetch_new = 0;
  out->nTimeStamp = p->current_time;
  if (!decoder_opened(p, in, out)) return;

  const int32_t channels = source_channels(p);
  const int32_t capacity = pcm_capacity(out, channels);
  int32_t produced = 0;
  const int32_t r = cdk_adec_decode(p->ctx, &p->stream, p->codec_type, flush, p->pcm, capacity, &produced);
  const bool tolerant = omx_load(p->fail_tolerance) != 0;
  if (r == 1 || r == 2 || r < 0) {
    settle_without_pcm(p, in, out, r, tolerant);
    return;
  }

  out->fPlaySpeed = in->fPlaySpeed;
  if (tolerant) p->fail_count = 0;
  announce_format(p, channels);
  shape_pcm(p, produced, channels, out);
  stamp_output(p, out, appended);
  take_off_decoder_delay(p, out);
  drop_before_start(p, out);
  start_at_resume(p, in, out);
  consume_or_keep_input(p, in);
  if (omx_load(p->stop)) {
    in->nFilledLen = 0;
    p->kept_input = nullptr;
    out->nFilledLen = 0;
  }
}
