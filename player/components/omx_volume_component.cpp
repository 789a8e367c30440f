/*
 * Scales 16-bit PCM samples from an input buffer into an output buffer by a gain that can be
 * changed during playback. The constructor builds on the base filter, adds two audio ports and
 * puts its own handlers in the component handle; requests these do not know go on to the base
 * component. SetConfig stores the gain, and the buffer callback loads it once for each buffer and
 * applies it through omx_volume_scale. An instance counter makes the constructor report failure
 * while another instance is counted.
 */
#include "player/components/omx_volume_component.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "omx/omx_base_audio_port.h"
#include "omx/omx_log.h"

namespace {

// Raised in the constructor and lowered in the destructor, so it must see both calls in pairs.
std::atomic<int> g_instances{0};

using Priv = omx_volume_component_PrivateType;

Priv* volume_private(OMX_HANDLETYPE h) { return static_cast<Priv*>(omx_base_private(h)); }

// Gain is loaded and stored through atomic_ref, so SetConfig can change it while a buffer is being
// scaled. New code that touches the field at run time must do the same, as a plain access would
// race.
float gain_of(Priv* p) { return std::atomic_ref<float>(p->gain).load(); }

}  // namespace

// The result is not clamped, so gain must stay within 0 to 100: at 150 a sample of 30000 would
// become 45000, which int16_t cannot hold. At 50 the factor is 0.5, and 1001 becomes 500 while
// -1001 becomes -500.
void omx_volume_scale(const int16_t* in, int16_t* out, size_t n, float gain) {
  if (gain == 100.0f) {
    memmove(out, in, n * sizeof *in);
    return;
  }
  const float factor = gain / 100.0f;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(static_cast<float>(in[i]) * factor);
}

OMX_ERRORTYPE omx_volume_component_Create(OMX_COMPONENTTYPE* handle) {
  return omx_volume_component_Constructor(handle, const_cast<OMX_STRING>(VOLUME_BASE_NAME));
}

OMX_ERRORTYPE omx_volume_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  if (!handle) return OMX_ErrorBadParameter;
  // A private record already attached to the handle is kept. One made here is zeroed, so ports
  // starts out null.
  if (!handle->pComponentPrivate) {
    handle->pComponentPrivate = calloc(1, sizeof(Priv));
    if (!handle->pComponentPrivate) return OMX_ErrorInsufficientResources;
  }
  if (omx_base_filter_Constructor(handle, name) != OMX_ErrorNone) return OMX_ErrorInsufficientResources;
  Priv* p = volume_private(handle);
  // fetch_add returns the count before the addition: the first instance gets 0 and passes, a
  // second one gets 1 and is refused at the end of the constructor.
  const bool second = g_instances.fetch_add(1) >= 1;
  p->sPortTypesParam[OMX_PortDomainIndexAudio].nStartPortNumber = 0;
  p->sPortTypesParam[OMX_PortDomainIndexAudio].nPorts = 2;
  p->ports = static_cast<omx_base_PortType**>(calloc(2, sizeof(omx_base_PortType*)));
  if (!p->ports) {
    // The port count must agree with the array, so it goes back to 0 when there is no array to
    // index.
    p->sPortTypesParam[OMX_PortDomainIndexAudio].nPorts = 0;
    return OMX_ErrorInsufficientResources;
  }
  for (OMX_U32 i = 0; i < 2; ++i) {
    if (base_audio_port_Constructor(handle, &p->ports[i], i, i == 0 ? OMX_TRUE : OMX_FALSE) != OMX_ErrorNone)
      return OMX_ErrorInsufficientResources;
    p->ports[i]->sPortParam.nBufferSize = DEFAULT_OUT_BUFFER_SIZE;
  }
  // Full volume, the setting at which samples are copied unchanged. This plain write comes before
  // SetConfig is installed below.
  p->gain = 100.0f;
  handle->GetParameter = omx_volume_component_GetParameter;
  handle->SetParameter = omx_volume_component_SetParameter;
  handle->GetConfig = omx_volume_component_GetConfig;
  handle->SetConfig = omx_volume_component_SetConfig;
  p->BufferMgmtCallback = omx_volume_component_BufferMgmtCallback;
  p->destructor = omx_volume_component_Destructor;
  return second ? OMX_ErrorInsufficientResources : OMX_ErrorNone;
}

OMX_ERRORTYPE omx_volume_component_Destructor(OMX_COMPONENTTYPE* handle) {
  Priv* p = volume_private(handle);
  // The private record is still used after this call, so the base destructor must leave it
  // allocated.
  OMX_ERRORTYPE err = omx_base_filter_Destructor(handle);
  if (p->ports) {
    // The array comes zeroed from calloc, so a slot the constructor never reached is null and is
    // skipped.
    for (OMX_U32 i = 0; i < 2; ++i)
      if (p->ports[i]) p->ports[i]->destructor(p->ports[i]);
    free(p->ports);
    p->ports = nullptr;
  }
  g_instances.fetch_sub(1);
  return err;
}

OMX_ERRORTYPE omx_volume_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Priv* p = volume_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  switch (index) {
    case OMX_IndexParamAudioPortFormat: {
      // The header check comes first because nPortIndex is read only from a structure that has
      // passed it.
      OMX_ERRORTYPE err = checkHeader(structure, sizeof(OMX_AUDIO_PARAM_PORTFORMATTYPE));
      if (err != OMX_ErrorNone) return err;
      auto* f = static_cast<OMX_AUDIO_PARAM_PORTFORMATTYPE*>(structure);
      if (f->nPortIndex > 1) return OMX_ErrorBadPortIndex;
      *f = static_cast<omx_base_audio_PortType*>(p->ports[f->nPortIndex])->sAudioParam;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamAudioPcm: {
      OMX_ERRORTYPE err = checkHeader(structure, sizeof(OMX_AUDIO_PARAM_PCMMODETYPE));
      if (err != OMX_ErrorNone) return err;
      auto* m = static_cast<OMX_AUDIO_PARAM_PCMMODETYPE*>(structure);
      if (m->nPortIndex > 1) return OMX_ErrorBadPortIndex;
      // These values are constants, the same for both ports; nothing is read from the port's own
      // settings.
      m->nChannels = 2;
      m->eNumData = OMX_NumericalDataSigned;
      m->eEndian = OMX_EndianBig;
      m->bInterleaved = OMX_TRUE;
      m->nBitPerSample = 16;
      m->nSamplingRate = 0;
      m->ePCMMode = OMX_AUDIO_PCMModeLinear;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamAudioInit: {
      OMX_ERRORTYPE err = checkHeader(structure, sizeof(OMX_PORT_PARAM_TYPE));
      if (err != OMX_ErrorNone) return err;
      // Overwrites the caller's whole structure, header included, with the range set in the
      // constructor: first port 0, two ports.
      memcpy(structure, &p->sPortTypesParam[OMX_PortDomainIndexAudio], sizeof(OMX_PORT_PARAM_TYPE));
      return OMX_ErrorNone;
    }
    default: return omx_base_component_GetParameter(handle, index, structure);
  }
}

OMX_ERRORTYPE omx_volume_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Priv* p = volume_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  if (index != OMX_IndexParamAudioPortFormat) return omx_base_component_SetParameter(handle, index, structure);
  auto* f = static_cast<OMX_AUDIO_PARAM_PORTFORMATTYPE*>(structure);
  // Must precede the store below, which uses nPortIndex to index the two-entry ports array.
  if (f->nPortIndex > 1) return OMX_ErrorBadPortIndex;
  OMX_ERRORTYPE err = omx_base_component_ParameterSanityCheck(handle, f->nPortIndex, f, sizeof *f);
  if (err != OMX_ErrorNone) {
    OMX_ERROR("In %s Parameter Check Error=%x\n", __func__, static_cast<unsigned>(err));
    return err;
  }
  static_cast<omx_base_audio_PortType*>(p->ports[f->nPortIndex])->sAudioParam = *f;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE omx_volume_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Priv* p = volume_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  if (index != OMX_IndexConfigAudioVolume) return omx_base_component_GetConfig(handle, index, structure);
  auto* v = static_cast<OMX_AUDIO_CONFIG_VOLUMETYPE*>(structure);
  setHeader(v, sizeof *v);
  // The cast loses nothing, since the gain is a whole number: 100 at the start, later whatever
  // SetConfig stored.
  v->sVolume.nValue = static_cast<OMX_S32>(gain_of(p));
  v->sVolume.nMin = 0;
  v->sVolume.nMax = 100;
  v->bLinear = OMX_TRUE;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE omx_volume_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Priv* p = volume_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  if (index != OMX_IndexConfigAudioVolume) return omx_base_component_SetConfig(handle, index, structure);
  auto* v = static_cast<OMX_AUDIO_CONFIG_VOLUMETYPE*>(structure);
  // Too large a value is refused and the old gain stays, whereas a negative one is accepted as 0:
  // 101 returns an error, -5 mutes.
  if (v->sVolume.nValue > 100) return OMX_ErrorBadParameter;
  // A negative gain would turn the sound over (and reach past -32768 on the
  // way); it means silence.
  const OMX_S32 value = v->sVolume.nValue < 0 ? 0 : v->sVolume.nValue;
  std::atomic_ref<float>(p->gain).store(static_cast<float>(value));
  return OMX_ErrorNone;
}

void omx_volume_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* in,
                                             OMX_BUFFERHEADERTYPE* out) {
  Priv* p = volume_private(handle);
  // With nAllocLen 4096, nOffset 4000 and nFilledLen 200, the length is first cut to 96; an output
  // buffer of 64 bytes then cuts it to 64.
  OMX_U32 len = in->nFilledLen;
  // The output holds what fits; a length beyond the buffers is cut.
  if (len > in->nAllocLen - in->nOffset) len = in->nAllocLen - in->nOffset;
  if (len > out->nAllocLen) len = out->nAllocLen;
  // Keeps whole 16-bit samples only: 7 bytes become 6, so the loop below never reads or writes
  // half a sample past the end.
  len &= ~1u;
  const uint8_t* src = in->pBuffer + in->nOffset;
  // Loaded once, so one buffer has one gain throughout and a change takes effect with the next
  // buffer.
  const float gain = gain_of(p);
  if (gain == 100.0f) {
    memmove(out->pBuffer, src, len);
  } else {
    // Samples may sit at any byte offset: each goes through aligned storage.
    for (OMX_U32 i = 0; i < len; i += 2) {
      int16_t s, o;
      memcpy(&s, src + i, 2);
      omx_volume_scale(&s, &o, 1, gain);
      memcpy(out->pBuffer + i, &o, 2);
    }
  }
  // Output was written from the start of pBuffer, so any offset left from earlier use has to be
  // cleared.
  out->nOffset = 0;
  out->nFilledLen = len;
  // Marks the input as used up, including any bytes cut off above; they are not carried into the
  // next call.
  in->nFilledLen = 0;
}
