/*
 * Captures microphone samples from ALSA and hands them out as OMX output buffers. A client stores
 * the format through SetConfig, which only marks the device for reopening; the AlsaStart config
 * then opens and programs it on the client's thread and raises avCodecSyncSem. The buffer thread
 * waits for that semaphore in BufferMgmtCallback and afterwards reads once per buffer.
 * device_mutex covers the ALSA handle, the PCM record and the bytes per sample, which both threads
 * use, while the flags are exchanged through omx_load and omx_store. The format must come before
 * the first AlsaStart, because the constructor leaves reopen_flag clear and a start alone would
 * open nothing.
 */
#include "recorder/components/omx_alsasrc_component.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "board/sound.h"
#include "omx/omx_base_audio_port.h"
#include "omx/omx_base_port.h"
#include "omx/omx_log.h"
#include "omx/omx_vendor.h"
#include "platform/zel_time.h"

namespace {

// ALSA sources in the process; only the first may work.
std::atomic<OMX_U32> g_instances{0};

constexpr const char* kDevice = "default";
constexpr useconds_t kOpenRetryUs = 10000;
// A read that failed twice is tried again for the next buffer; this pause
// keeps a broken device from spinning the buffer thread.
constexpr useconds_t kFailedReadPauseUs = 10000;

omx_alsasrc_component_PrivateType* alsasrc_private(OMX_HANDLETYPE handle) {
  return static_cast<omx_alsasrc_component_PrivateType*>(omx_base_private(handle));
}

// Gives the record a valid state before any client sets one: signed 16-bit linear mono at 8000 Hz
// on port 0. With 2 bytes per frame that is 16000 bytes a second.
void pcm_mode_defaults(OMX_AUDIO_PARAM_PCMMODETYPE* p) {
  memset(p, 0, sizeof *p);
  setHeader(p, sizeof *p);
  p->nPortIndex = 0;
  p->nChannels = 1;
  p->eNumData = OMX_NumericalDataSigned;
  p->eEndian = OMX_EndianLittle;
  p->bInterleaved = OMX_TRUE;
  p->nBitPerSample = 16;
  p->nSamplingRate = 8000;
  p->ePCMMode = OMX_AUDIO_PCMModeLinear;
}

// The linear formats the capture path accepts all come out of the codec as
// signed 16-bit little-endian samples.
bool linear_bits_accepted(const OMX_AUDIO_PARAM_PCMMODETYPE& p) {
  // 8 bits pass whatever eNumData says; the wider sizes also need a signed or unsigned marking. A
  // width such as 12 or 20 is refused.
  if (p.nBitPerSample == 8) return true;
  bool wide = p.nBitPerSample == 16 || p.nBitPerSample == 24 || p.nBitPerSample == 32;
  return wide && (p.eNumData == OMX_NumericalDataSigned || p.eNumData == OMX_NumericalDataUnsigned);
}

// Clears both pointers, so it can run again on a device already freed, and so set_pcm_mode and the
// buffer callback can tell by null that nothing is open. Once the buffer thread may be running,
// call it with device_mutex held or after that thread has ended.
void free_device(omx_alsasrc_component_PrivateType* priv) {
  if (priv->hw_params) snd_pcm_hw_params_free(priv->hw_params);
  priv->hw_params = nullptr;
  if (priv->capture_handle) snd_pcm_close(priv->capture_handle);
  priv->capture_handle = nullptr;
}

// Reads up to frames frames into buf; re-prepares the device after a failure
// (an overrun included) and tries once more. The frames read, or -1.
snd_pcm_sframes_t read_frames(omx_alsasrc_component_PrivateType* priv, void* buf, snd_pcm_uframes_t frames) {
  // The caller holds device_mutex and passes a count of frames, not bytes. A short read is
  // returned as it is, without a second call for the rest.
  snd_pcm_sframes_t got = snd_pcm_readi(priv->capture_handle, buf, frames);
  if (got >= 0) return got;
  // -EPIPE is ALSA's code for an overrun, which happens whenever the reader falls behind, so it is
  // recovered without a log line. The result of the prepare is not looked at, because a device
  // that is still broken shows it in the second read.
  if (got != -EPIPE) OMX_ERROR("alsa_card_read 1: snd_pcm_readi() failed:%s.\n", snd_strerror(static_cast<int>(got)));
  snd_pcm_prepare(priv->capture_handle);
  got = snd_pcm_readi(priv->capture_handle, buf, frames);
  if (got >= 0) return got;
  OMX_ERROR("alsa_card_read 2: snd_pcm_readi() failed:%s.\n", snd_strerror(static_cast<int>(got)));
  return -1;
}

}  // namespace

OMX_ERRORTYPE omx_alsasrc_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  if (!handle) return OMX_ErrorBadParameter;
  // A private block that is already there is kept. A new one comes zeroed, which matters further
  // down: ports, avCodecSyncSem and device_mutex_ready are tested for zero to decide whether they
  // still have to be created.
  if (!handle->pComponentPrivate) {
    handle->pComponentPrivate = calloc(1, sizeof(omx_alsasrc_component_PrivateType));
    if (!handle->pComponentPrivate) return OMX_ErrorInsufficientResources;
  }
  if (omx_base_source_Constructor(handle, name) != OMX_ErrorNone) return OMX_ErrorInsufficientResources;
  omx_alsasrc_component_PrivateType* priv = alsasrc_private(handle);

  OMX_PORT_PARAM_TYPE& audio = priv->sPortTypesParam[OMX_PortDomainIndexAudio];
  audio.nStartPortNumber = 0;
  audio.nPorts = 1;
  if (!priv->ports) {
    priv->ports = static_cast<omx_base_PortType**>(calloc(1, sizeof(omx_base_PortType*)));
    if (!priv->ports) {
      audio.nPorts = 0;
      return OMX_ErrorInsufficientResources;
    }
  }
  if (base_audio_port_Constructor(handle, &priv->ports[0], 0, OMX_FALSE) != OMX_ErrorNone) {
    // The port's own destructor cannot run on a port that was never built.
    free(priv->ports[0]);
    free(priv->ports);
    priv->ports = nullptr;
    audio.nPorts = 0;
    return OMX_ErrorInsufficientResources;
  }
  omx_base_audio_PortType* port = static_cast<omx_base_audio_PortType*>(priv->ports[0]);
  port->sPortParam.nBufferSize = DEFAULT_OUT_BUFFER_SIZE;
  port->sPortParam.format.audio.eEncoding = OMX_AUDIO_CodingPCM;
  setHeader(&port->sAudioParam, sizeof(OMX_AUDIO_PARAM_PORTFORMATTYPE));
  port->sAudioParam.nPortIndex = 0;
  port->sAudioParam.nIndex = 0;
  port->sAudioParam.eEncoding = OMX_AUDIO_CodingPCM;

  // Set after the base constructor, so these entries replace any it installed. The handlers below
  // pass on to the base functions what they do not answer themselves, except GetExtensionIndex,
  // which refuses other names.
  handle->GetParameter = omx_alsasrc_component_GetParameter;
  handle->SetParameter = omx_alsasrc_component_SetParameter;
  handle->GetConfig = omx_alsasrc_component_GetConfig;
  handle->SetConfig = omx_alsasrc_component_SetConfig;
  handle->GetExtensionIndex = omx_alsasrc_component_GetExtensionIndex;
  priv->messageHandler = omx_alsasrc_component_MessageHandler;
  priv->destructor = omx_alsasrc_component_Destructor;
  priv->BufferMgmtCallback = omx_alsasrc_component_BufferMgmtCallback;
  pcm_mode_defaults(&priv->sPCMModeParam);
  // Matches the 16-bit default record; BufferMgmtCallback multiplies it by the channel count to
  // get the frame size.
  priv->device_bytes_per_sample = 2;
  if (!priv->device_mutex_ready) {
    pthread_mutex_init(&priv->device_mutex, nullptr);
    priv->device_mutex_ready = 1;
  }

  // fetch_add returns the old count, so the first instance gets 1 and goes on, and a second gets 2
  // and is refused. Being one atomic step, it cannot let two constructors running at once both
  // count as the first. A refused instance stays counted until its destructor lowers the number.
  if (g_instances.fetch_add(1) + 1 >= 2) return OMX_ErrorInsufficientResources;

  // Makes the first captured buffer announce the port settings, once per constructed component.
  priv->first_buffer = 1;
  priv->end_flag = priv->stopped_flag = priv->mute_flag = priv->hold_flag = 0;
  priv->reopen_flag = priv->reconfigure_flag = priv->started_flag = 0;
  priv->status = 0;
  priv->capture_handle = nullptr;
  priv->hw_params = nullptr;
  if (!priv->avCodecSyncSem) {
    priv->avCodecSyncSem = tsem_new();
    if (!priv->avCodecSyncSem) {
      OMX_ERROR("%s, avCodecSyncSem  - OMX_ErrorInsufficientResources\n", __func__);
      return OMX_ErrorInsufficientResources;
    }
  }
  return OMX_ErrorNone;
}

// Undoes the constructor. The private block is still used after the base destructor returns, so
// the base must not free it.
OMX_ERRORTYPE omx_alsasrc_component_Destructor(OMX_COMPONENTTYPE* handle) {
  omx_alsasrc_component_PrivateType* priv = alsasrc_private(handle);
  // The base goes first: it ends the buffer thread, which may still be
  // reading the device or waiting on the start semaphore.
  OMX_ERRORTYPE err = omx_base_source_Destructor(handle);
  // With the buffer thread gone, nothing waits on the semaphore or reads the device any more, so
  // both can be released without taking device_mutex.
  tsem_delete(priv->avCodecSyncSem);
  priv->avCodecSyncSem = nullptr;
  free_device(priv);
  if (priv->ports) {
    OMX_U32 n = priv->sPortTypesParam[OMX_PortDomainIndexAudio].nPorts;
    for (OMX_U32 i = 0; i < n; ++i)
      if (priv->ports[i]) {
        priv->ports[i]->destructor(priv->ports[i]);
        priv->ports[i] = nullptr;
      }
    free(priv->ports);
    priv->ports = nullptr;
  }
  if (priv->device_mutex_ready) {
    pthread_mutex_destroy(&priv->device_mutex);
    priv->device_mutex_ready = 0;
  }
  g_instances.fetch_sub(1);
  return err;
}

OMX_ERRORTYPE omx_alsasrc_component_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* message) {
  omx_alsasrc_component_PrivateType* priv = alsasrc_private(handle);
  // Read before the base handles the message, as that may change the state. Only Idle to Executing
  // clears the hold: a hold set while Idle does not survive the start, whereas one set during
  // Executing outlasts a pause and resume.
  OMX_STATETYPE before = omx_load(priv->state);
  OMX_ERRORTYPE err = omx_base_component_MessageHandler(handle, message);
  if (message->messageType == OMX_CommandStateSet && message->messageParam == OMX_StateExecuting &&
      before == OMX_StateIdle)
    omx_store(priv->hold_flag, 0);
  return err;
}

// Brings the device in line with the pending flags: reopen_flag replaces the handle,
// reconfigure_flag programs the PCM record into it. Each flag is cleared only once its step has
// succeeded, so a later AlsaStart repeats just what is still missing. With neither flag set the
// call changes nothing.
void omx_alsasrc_dynamix_setting(omx_alsasrc_component_PrivateType* priv) {
  pthread_mutex_lock(&priv->device_mutex);
  if (omx_load(priv->reopen_flag)) {
    // The old handle has to be closed first, or this process would still hold the device it is
    // about to open.
    free_device(priv);
    // A device that refuses the open (busy, not yet there) is asked again
    // until it answers: the microphone is not optional.
    while (board_sound_setup() != 0 || snd_pcm_open(&priv->capture_handle, kDevice, SND_PCM_STREAM_CAPTURE, 0) < 0) {
      priv->capture_handle = nullptr;
      ZEL_Sleep_Usec(kOpenRetryUs);
    }
    // On failure reopen_flag stays set, so the next AlsaStart closes the handle just opened and
    // begins again.
    if (snd_pcm_hw_params_malloc(&priv->hw_params) < 0) {
      priv->hw_params = nullptr;
      OMX_ERROR("%s: failed allocating input pPort hw parameters\n", __func__);
      pthread_mutex_unlock(&priv->device_mutex);
      return;
    }
    omx_store(priv->reopen_flag, 0);
  }
  if (!omx_load(priv->reconfigure_flag)) {
    pthread_mutex_unlock(&priv->device_mutex);
    return;
  }
  snd_pcm_t* pcm = priv->capture_handle;
  snd_pcm_hw_params_t* hw = priv->hw_params;
  OMX_AUDIO_PARAM_PCMMODETYPE& mode = priv->sPCMModeParam;
  int err;
  // Fills hw with everything the device supports; each call after it narrows that choice, and
  // snd_pcm_hw_params at the end applies it. The access type is interleaved because read_frames
  // uses snd_pcm_readi, which needs it.
  if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) {
    OMX_ERROR("cannot initialize hardware parameter structure (%s)\n", snd_strerror(err));
  } else if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
    OMX_ERROR("cannot set access type intrleaved (%s)\n", snd_strerror(err));
  } else if (mode.ePCMMode == OMX_AUDIO_PCMModeLinear && linear_bits_accepted(mode) &&
             (err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0) {
    OMX_ERROR("cannot set sample format (%s)\n", snd_strerror(err));
  } else {
    // The width follows the device format, not nBitPerSample: an 8-bit mono record is still
    // captured as S16_LE, so a frame takes 2 bytes.
    if (mode.ePCMMode == OMX_AUDIO_PCMModeLinear) priv->device_bytes_per_sample = 2;
    unsigned rate = mode.nSamplingRate;
    // ALSA writes the rate it really chose into rate. Storing it back lets GetParameter report the
    // true rate instead of the requested one. A refused rate or channel count is only logged here,
    // and the setup goes on to snd_pcm_hw_params.
    if (snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr) < 0)
      OMX_ERROR("snd_pcm_hw_params_set_rate_near error\n");
    else
      mode.nSamplingRate = rate;
    if (snd_pcm_hw_params_set_channels(pcm, hw, mode.nChannels) < 0)
      OMX_ERROR("snd_pcm_hw_params_set_channels error\n");
    if ((err = snd_pcm_hw_params(pcm, hw)) < 0) {
      OMX_ERROR("cannot set parameters (%s)\n", snd_strerror(err));
    } else if ((err = snd_pcm_prepare(pcm)) < 0) {
      OMX_ERROR("cannot prepare audio interface for use (%s)\n", snd_strerror(err));
    } else {
      // Cleared only after the prepare. If any fatal step above failed, the flag stays set and the
      // next AlsaStart programs the open device again without reopening it.
      omx_store(priv->reconfigure_flag, 0);
    }
  }
  pthread_mutex_unlock(&priv->device_mutex);
}

// Re-programs the open device with a new PCM mode record.
static OMX_ERRORTYPE set_pcm_mode(omx_alsasrc_component_PrivateType* priv, const OMX_AUDIO_PARAM_PCMMODETYPE* p) {
  // Works at once and on an open device only, unlike the PcmFormat config, which stores the record
  // for the next AlsaStart. The cast is there because the check takes a non-const pointer; the
  // record itself is not written here.
  OMX_ERRORTYPE err = omx_base_component_ParameterSanityCheck(priv->handle, p->nPortIndex,
                                                              const_cast<OMX_AUDIO_PARAM_PCMMODETYPE*>(p),
                                                              sizeof(OMX_AUDIO_PARAM_PCMMODETYPE));
  if (err != OMX_ErrorNone) {
    OMX_ERROR("In %s Parameter Check Error=%x\n", __func__, static_cast<unsigned>(err));
    return err;
  }
  if (p->nPortIndex != priv->sPCMModeParam.nPortIndex) {
    OMX_ERROR("Error setting input pPort index\n");
    return OMX_ErrorBadParameter;
  }
  pthread_mutex_lock(&priv->device_mutex);
  // Before the first AlsaStart there is no device to program.
  if (!priv->capture_handle || !priv->hw_params) {
    pthread_mutex_unlock(&priv->device_mutex);
    OMX_ERROR("In %s the capture device is not open\n", __func__);
    return OMX_ErrorIncorrectStateOperation;
  }
  snd_pcm_t* pcm = priv->capture_handle;
  snd_pcm_hw_params_t* hw = priv->hw_params;
  OMX_ERRORTYPE result = OMX_ErrorNone;
  // Each error exit from here on goes through this, so that device_mutex is not left locked.
  auto fail = [&](OMX_ERRORTYPE e) {
    pthread_mutex_unlock(&priv->device_mutex);
    return e;
  };
  int rc;
  if ((rc = snd_pcm_hw_params_any(pcm, hw)) < 0) {
    OMX_ERROR("cannot initialize hardware parameter structure (%s)\n", snd_strerror(rc));
    return fail(OMX_ErrorHardware);
  }
  if (p->bInterleaved == OMX_TRUE) {
    if ((rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
      OMX_ERROR("cannot set access type intrleaved (%s)\n", snd_strerror(rc));
      return fail(OMX_ErrorHardware);
    }
  } else if ((rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_NONINTERLEAVED)) < 0) {
    OMX_ERROR("cannot set access type non interleaved (%s)\n", snd_strerror(rc));
    return fail(OMX_ErrorHardware);
  }
  // Kept in a local until the device has taken the new setup. BufferMgmtCallback sizes its frames
  // by the shared field, which therefore changes only on the way out at the end.
  OMX_U32 bytes_per_sample = priv->device_bytes_per_sample;
  bool known_mode = true;
  snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
  switch (p->ePCMMode) {
    case OMX_AUDIO_PCMModeLinear:
      if (linear_bits_accepted(*p))
        format = SND_PCM_FORMAT_S16_LE;
      else
        result = OMX_ErrorBadParameter;
      break;
    case OMX_AUDIO_PCMModeALaw: format = SND_PCM_FORMAT_A_LAW; break;
    case OMX_AUDIO_PCMModeMULaw: format = SND_PCM_FORMAT_MU_LAW; break;
    default: known_mode = false; break;
  }
  if (format != SND_PCM_FORMAT_UNKNOWN) {
    if ((rc = snd_pcm_hw_params_set_format(pcm, hw, format)) < 0) {
      OMX_ERROR("cannot set sample format (%s)\n", snd_strerror(rc));
      return fail(OMX_ErrorHardware);
    }
    // S16_LE is 16 bits wide and gives 2 bytes, A-law and mu-law are 8 bits wide and give 1.
    bytes_per_sample = static_cast<OMX_U32>(snd_pcm_format_physical_width(format) / 8);
  }
  if (known_mode) priv->sPCMModeParam = *p;
  if (snd_pcm_hw_params_set_channels(pcm, hw, p->nChannels) != 0) {
    OMX_ERROR("Error setting number of channels\n");
    return fail(OMX_ErrorBadParameter);
  }
  unsigned rate = p->nSamplingRate;
  if ((rc = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0) {
    OMX_ERROR("cannot set sample rate (%s)\n", snd_strerror(rc));
    return fail(OMX_ErrorHardware);
  }
  OMX_DEBUG("Set correctly sampling rate to %i\n", static_cast<int>(priv->sPCMModeParam.nSamplingRate));
  if ((rc = snd_pcm_hw_params(pcm, hw)) < 0) {
    OMX_ERROR("cannot set parameters (%s)\n", snd_strerror(rc));
    return fail(OMX_ErrorHardware);
  }
  if ((rc = snd_pcm_prepare(pcm)) < 0) {
    OMX_ERROR("cannot prepare audio interface for use (%s)\n", snd_strerror(rc));
    return fail(OMX_ErrorHardware);
  }
  // Still under the lock, so the buffer thread's next read sees the new width together with the
  // reprogrammed device.
  priv->device_bytes_per_sample = bytes_per_sample;
  pthread_mutex_unlock(&priv->device_mutex);
  return result;
}

OMX_ERRORTYPE omx_alsasrc_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_alsasrc_component_PrivateType* priv = alsasrc_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  OMX_ERRORTYPE err;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamAudioInit:
      // Checked before the copy, since the whole record including its header is written over the
      // caller's structure.
      if ((err = checkHeader(structure, sizeof(OMX_PORT_PARAM_TYPE))) != OMX_ErrorNone) return err;
      memcpy(structure, &priv->sPortTypesParam[OMX_PortDomainIndexAudio], sizeof(OMX_PORT_PARAM_TYPE));
      return OMX_ErrorNone;
    case OMX_IndexParamAudioPortFormat: {
      if ((err = checkHeader(structure, sizeof(OMX_AUDIO_PARAM_PORTFORMATTYPE))) != OMX_ErrorNone) return err;
      auto* p = static_cast<OMX_AUDIO_PARAM_PORTFORMATTYPE*>(structure);
      if (p->nPortIndex != 0) return OMX_ErrorBadPortIndex;
      memcpy(p, &static_cast<omx_base_audio_PortType*>(priv->ports[0])->sAudioParam, sizeof *p);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamAudioPcm: {
      if ((err = checkHeader(structure, sizeof(OMX_AUDIO_PARAM_PCMMODETYPE))) != OMX_ErrorNone) return err;
      auto* p = static_cast<OMX_AUDIO_PARAM_PCMMODETYPE*>(structure);
      if (p->nPortIndex != priv->sPCMModeParam.nPortIndex) return OMX_ErrorBadParameter;
      memcpy(p, &priv->sPCMModeParam, sizeof *p);
      return OMX_ErrorNone;
    }
    // No header is checked for this one, so the caller must pass a complete ZEL_AlsaSourceInfo.
    // The figures come from the PCM record; after an AlsaStart that programmed the device, the
    // rate is the one ALSA granted.
    case OMX_IndexVendorParamSourceInfo: {
      auto* info = static_cast<ZEL_AlsaSourceInfo*>(structure);
      info->nChannels = priv->sPCMModeParam.nChannels;
      info->nBitsPerSample = priv->sPCMModeParam.nBitPerSample;
      info->nSampleRate = priv->sPCMModeParam.nSamplingRate;
      return OMX_ErrorNone;
    }
    default: return omx_base_component_GetParameter(handle, index, structure);
  }
}

OMX_ERRORTYPE omx_alsasrc_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_alsasrc_component_PrivateType* priv = alsasrc_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  switch (static_cast<OMX_U32>(index)) {
    // Only raises the flag; the buffer thread sends the end-of-stream buffer on its next pass. The
    // pause of 200 ms gives it time to do so but does not confirm that it has. The structure is
    // not read, yet a null one has already been refused above.
    case OMX_IndexVendorParamEncEnd:
      omx_store(priv->end_flag, 1);
      ZEL_Sleep_Usec(200000);
      return OMX_ErrorNone;
    case OMX_IndexParamAudioPortFormat: {
      auto* p = static_cast<OMX_AUDIO_PARAM_PORTFORMATTYPE*>(structure);
      OMX_ERRORTYPE err = omx_base_component_ParameterSanityCheck(handle, p->nPortIndex, p, sizeof *p);
      if (err != OMX_ErrorNone) return err;
      if (p->nPortIndex != 0) return OMX_ErrorBadPortIndex;
      memcpy(&static_cast<omx_base_audio_PortType*>(priv->ports[0])->sAudioParam, p, sizeof *p);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamAudioPcm: return set_pcm_mode(priv, static_cast<OMX_AUDIO_PARAM_PCMMODETYPE*>(structure));
    default: return omx_base_component_SetParameter(handle, index, structure);
  }
}

OMX_ERRORTYPE omx_alsasrc_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_alsasrc_component_PrivateType* priv = alsasrc_private(handle);
  if (static_cast<OMX_U32>(index) == OMX_IndexVendorConfigAlsaStatus) {
    if (!structure) return OMX_ErrorBadParameter;
    // The caller's structure is a single OMX_U32 here.
    static_cast<OMX_U32*>(structure)[0] = omx_load(priv->status);
    return OMX_ErrorNone;
  }
  return omx_base_component_GetConfig(handle, index, structure);
}

OMX_ERRORTYPE omx_alsasrc_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_alsasrc_component_PrivateType* priv = alsasrc_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  // The small vendor configs are plain arrays of words: AutoCapture takes its value from the
  // third, so its structure must hold at least three, and Mute from the first.
  const OMX_U32* words = static_cast<const OMX_U32*>(structure);
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexVendorConfigPcmFormat:
      // The buffer thread reads the record only after the next AlsaStart,
      // which this makes it wait for.
      omx_store(priv->started_flag, 0);
      pthread_mutex_lock(&priv->device_mutex);
      // The whole record is taken over, header and nPortIndex included, and later PCM calls
      // compare their port index with the stored one.
      memcpy(&priv->sPCMModeParam, structure, sizeof(OMX_AUDIO_PARAM_PCMMODETYPE));
      pthread_mutex_unlock(&priv->device_mutex);
      // Raised after the record is in place, so an AlsaStart that sees the flags also finds the
      // new format.
      omx_store(priv->reopen_flag, 1);
      omx_store(priv->reconfigure_flag, 1);
      return OMX_ErrorNone;
    case OMX_IndexVendorConfigPerformanceCheck: return OMX_ErrorNone;
    case OMX_IndexVendorConfigAutoCapture: omx_store(priv->hold_flag, words[2]); return OMX_ErrorNone;
    case OMX_IndexVendorConfigMute: omx_store(priv->mute_flag, words[0]); return OMX_ErrorNone;
    case OMX_IndexVendorConfigSetAlsaStart:
      // The order matters: the device is set up before the semaphore wakes the buffer thread,
      // which then finds it ready to read. The call can block for as long as the device refuses to
      // open. The semaphore is raised even if the setup gave up, and the callback copes with a
      // missing handle itself.
      omx_alsasrc_dynamix_setting(priv);
      tsem_up(priv->avCodecSyncSem);
      return OMX_ErrorNone;
    default: return omx_base_component_SetConfig(handle, index, structure);
  }
}

OMX_ERRORTYPE omx_alsasrc_component_GetExtensionIndex(OMX_HANDLETYPE, OMX_STRING name, OMX_INDEXTYPE* index) {
  if (!name || !index) return OMX_ErrorBadParameter;
  // The one name known here leads to the index that SetParameter turns into end_flag.
  if (strcmp(name, OMX_ZEL_INDEX_PARAM_ENC_END) == 0) {
    *index = OMX_IndexVendorParamEncEnd;
    return OMX_ErrorNone;
  }
  return OMX_ErrorBadParameter;
}

void omx_alsasrc_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* output) {
  omx_alsasrc_component_PrivateType* priv = alsasrc_private(handle);
  if (!omx_load(priv->started_flag)) {
    // Waits in slices: the loop must be able to answer a flush or a state
    // change (Idle) while no AlsaStart comes. The buffer goes round empty.
    if (!zel_sem_timed_wait_ms(priv->avCodecSyncSem, OMX_ALSASRC_START_WAIT_MS)) return;
    tsem_down(priv->avCodecSyncSem);
    omx_store(priv->started_flag, 1);
  }
  // The end was already sent: every further buffer repeats it, with a 1 ms pause so the loop does
  // not spin. Nothing in the callback clears stopped_flag, so capture does not resume by itself.
  if (omx_load(priv->stopped_flag)) {
    output->nFilledLen = 1;
    output->pBuffer[output->nOffset] = 0;
    output->nFlags = OMX_BUFFERFLAG_EOS;
    ZEL_Sleep_Usec(1000);
    return;
  }
  if (omx_load(priv->end_flag)) {
    // One zero byte keeps the closing buffer from being empty. If hold_flag is set, the last line
    // still cuts its length to 0, but the end-of-stream flag remains.
    output->nFilledLen = 1;
    output->pBuffer[output->nOffset] = 0;
    output->nFlags = OMX_BUFFERFLAG_EOS;
    omx_store(priv->stopped_flag, 1);
    ZEL_Sleep_Usec(1);
  } else {
    pthread_mutex_lock(&priv->device_mutex);
    // Taken under the lock because set_pcm_mode may change both factors. Two channels of 2 bytes
    // make a frame of 4 bytes.
    const OMX_U32 frame_size = priv->sPCMModeParam.nChannels * priv->device_bytes_per_sample;
    if (omx_load(priv->first_buffer)) {
      omx_base_component_event(priv, OMX_EventPortSettingsChanged, 0, 1, nullptr);
      omx_store(priv->first_buffer, 0);
    }
    // Also guards the division by frame_size below, which a record with 0 channels would turn into
    // a division by zero.
    if (frame_size == 0 || output->nAllocLen < frame_size) {
      pthread_mutex_unlock(&priv->device_mutex);
      OMX_ERROR("Ouch!! In %s input buffer filled len(%d) less than frame size(%d)\n", __func__,
                static_cast<int>(output->nFilledLen), static_cast<int>(frame_size));
      return;
    }
    if (!priv->capture_handle) {
      // AlsaStart could not open the device: nothing to read yet.
      pthread_mutex_unlock(&priv->device_mutex);
      ZEL_Sleep_Usec(kFailedReadPauseUs);
      return;
    }
    struct timeval now;
    // Taken before the read, which may block until samples arrive, so the stamp marks when the
    // read began rather than when it ended.
    ZEL_Get_Time_Of_Day(&now);
    // Never more than the buffer holds, whatever the read size.
    OMX_U32 bytes = output->nAllocLen < OMX_ALSASRC_READ_BYTES ? output->nAllocLen : OMX_ALSASRC_READ_BYTES;
    // The division drops a partial frame: 1023 bytes at 4 bytes per frame ask for 255 frames, or
    // 1020 bytes.
    snd_pcm_sframes_t frames = read_frames(priv, output->pBuffer, bytes / frame_size);
    pthread_mutex_unlock(&priv->device_mutex);
    if (frames < 0) {
      ZEL_Sleep_Usec(kFailedReadPauseUs);
      return;
    }
    output->nOffset = 0;
    // In milliseconds: 12 s and 345678 us become 12345.
    output->nTimeStamp = static_cast<OMX_TICKS>(now.tv_sec) * 1000 + now.tv_usec / 1000;
    // Counts what was really read, so a short read gives a shorter buffer.
    output->nFilledLen = static_cast<OMX_U32>(frames) * frame_size;
    // The device is read even when muted, so buffer lengths and time stamps carry on unchanged.
    if (omx_load(priv->mute_flag)) memset(output->pBuffer, 0, output->nFilledLen);
  }
  // While held, samples are still read and then dropped. That keeps the device from overrunning,
  // and the first buffer after the hold carries current sound instead of a backlog.
  if (omx_load(priv->hold_flag)) output->nFilledLen = 0;
}
