#include "player/components/omx_alsasink_component.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "board/sound.h"
#include "omx/omx_base_audio_port.h"
#include "omx/omx_log.h"
#include "platform/zel_time.h"
#include "player/components/omx_clocksrc_component.h"

namespace {

using Priv = omx_alsasink_component_PrivateType;

std::atomic<int> g_instances{0};
// Buffers handled since the last periodic media-time request.
std::atomic<int> g_buffer_count{0};

constexpr int kPeriodicRequestEvery = 14;  // a request after this many buffers
constexpr snd_pcm_uframes_t kPeriodFrames = 2048;
constexpr unsigned kPeriods = 4;
constexpr useconds_t kPauseNapUs = 50000;
// The longest wait for room in the device before the sink looks again at
// what its wake-up does not cover.
constexpr int kRoomWaitMs = 100;
// At a pause the sound plays on to the clock's pause point, in naps this
// short, and never longer than the bound (a device delay gone wrong must not
// keep the sound going).
constexpr OMX_TICKS kPauseRunOnNapUs = 1000;
constexpr OMX_TICKS kPauseRunOnMaxUs = 100000;
constexpr int kClockWaitStepMs = 100;
// The clock wakes the sink shortly before a first block is due and names the
// wall time it is due at; the sink holds it out in naps this short, and never
// longer than the bound, so a bad time cannot stall the sound.
constexpr OMX_TICKS kStartHoldNapUs = 1000;
constexpr OMX_TICKS kStartHoldMaxUs = 20000;
constexpr int kSyncStopWaitSeconds = 4;
// A first block held through a pause looks for the resume this often.
constexpr useconds_t kStartPauseNapUs = 5000;

Priv* sink_private(OMX_HANDLETYPE h) { return static_cast<Priv*>(omx_base_private(h)); }
omx_base_PortType* clock_port(Priv* priv) { return priv->ports[ALSASINK_PORT_CLOCK]; }

void wake_buffer_thread(Priv* priv) {
  if (!priv->mutex_ready || priv->wake_fd < 0) return;
  const uint64_t one = 1;
  // A full counter already wakes the thread: a failed write loses nothing.
  if (write(priv->wake_fd, &one, sizeof one) < 0) return;
}

// A time update reaching the clock port is for the buffer thread to look at,
// also while it waits for room in the device.
OMX_ERRORTYPE clock_port_SendBuffer(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* header) {
  const OMX_ERRORTYPE err = base_clock_port_SendBufferFunction(port, header);
  wake_buffer_thread(sink_private(port->standCompContainer));
  return err;
}

// Reads a wake-up descriptor empty, so that the next wait waits.
void clear_wake(int fd) {
  uint64_t count = 0;
  if (read(fd, &count, sizeof count) < 0) count = 0;
}

// Waits until the device has room for another period (its poll descriptors
// say when one has played), the clock's pause changes, the sink is woken, or
// the bound passes.
void wait_for_room(Priv* priv) {
  constexpr int kMaxFds = 8;
  struct pollfd fds[kMaxFds + 2];
  int n = 0;
  pthread_mutex_lock(&priv->write_mutex);
  if (priv->playback_handle) {
    n = snd_pcm_poll_descriptors_count(priv->playback_handle);
    n = n > 0 && n <= kMaxFds ? snd_pcm_poll_descriptors(priv->playback_handle, fds, static_cast<unsigned>(n)) : 0;
    if (n < 0) n = 0;
  }
  pthread_mutex_unlock(&priv->write_mutex);
  int all = n;
  if (priv->wake_fd >= 0) fds[all++] = {priv->wake_fd, POLLIN, 0};
  int pause_fd = -1;
  if (zel_clock_port_get_config(clock_port(priv), OMX_IndexVendorClockPauseWake, &pause_fd) != OMX_ErrorNone)
    pause_fd = -1;
  if (pause_fd >= 0) fds[all++] = {pause_fd, POLLIN, 0};
  if (all == 0) {
    ZEL_Sleep_Usec(kRoomWaitMs * 1000);
    return;
  }
  if (ZEL_Poll(fds, static_cast<nfds_t>(all), kRoomWaitMs) <= 0) return;
  for (int k = n; k < all; ++k)
    if (fds[k].revents & POLLIN) clear_wake(fds[k].fd);
  if (n > 0) {
    // The device's own reading of its descriptors clears what woke them
    // (a period tick); left set, the next wait would return at once.
    unsigned short revents = 0;
    pthread_mutex_lock(&priv->write_mutex);
    if (priv->playback_handle)
      snd_pcm_poll_descriptors_revents(priv->playback_handle, fds, static_cast<unsigned>(n), &revents);
    pthread_mutex_unlock(&priv->write_mutex);
  }
}

void pcm_defaults(OMX_AUDIO_PARAM_PCMMODETYPE* p) {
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

void close_device(Priv* priv) {
  if (priv->hw_params) snd_pcm_hw_params_free(priv->hw_params);
  priv->hw_params = nullptr;
  pthread_mutex_lock(&priv->write_mutex);
  if (priv->playback_handle) snd_pcm_close(priv->playback_handle);
  priv->playback_handle = nullptr;
  pthread_mutex_unlock(&priv->write_mutex);
  omx_store(priv->configured, 0);
}

// Bytes of one interleaved frame; 0 for a mode that describes no frame.
OMX_U32 frame_bytes(const OMX_AUDIO_PARAM_PCMMODETYPE& m) {
  if (m.nBitPerSample == 0 || m.nBitPerSample % 8 != 0 || m.nChannels == 0) return 0;
  return m.nChannels * m.nBitPerSample / 8;
}

snd_pcm_format_t pcm_format(const OMX_AUDIO_PARAM_PCMMODETYPE& m) {
  if (m.eEndian == OMX_EndianLittle) return m.nBitPerSample == 24 ? SND_PCM_FORMAT_S24_3LE : SND_PCM_FORMAT_S16_LE;
  return m.nBitPerSample == 24 ? SND_PCM_FORMAT_S24_3BE : SND_PCM_FORMAT_S16_BE;
}

void reset_device(Priv* priv) {
  pthread_mutex_lock(&priv->write_mutex);
  if (priv->playback_handle) snd_pcm_reset(priv->playback_handle);
  pthread_mutex_unlock(&priv->write_mutex);
}

// What the device still holds of the sound before a sync point is not to be
// heard: dropped and the device prepared, so the sync point's block is the
// next sound out (a reset only moves the pointers of the ALSA library, and
// a device that keeps playing what it took would play the old sound first,
// behind the clock's new reference).
void drop_queued(Priv* priv) {
  pthread_mutex_lock(&priv->write_mutex);
  if (priv->playback_handle) {
    snd_pcm_drop(priv->playback_handle);
    snd_pcm_prepare(priv->playback_handle);
  }
  pthread_mutex_unlock(&priv->write_mutex);
}

void return_clock_updates(Priv* priv) {
  if (PORT_IS_ENABLED(clock_port(priv))) zel_clock_port_return_all(clock_port(priv));
}

bool flushing(Priv* priv) {
  return PORT_IS_BEING_FLUSHED(priv->ports[ALSASINK_PORT_AUDIO]) || PORT_IS_BEING_FLUSHED(clock_port(priv));
}

bool going_idle(Priv* priv) { return omx_load(priv->transientState) == OMX_TransStateExecutingToIdle; }

void set_clock(Priv* priv, OMX_INDEXTYPE index, OMX_PTR rec) {
  OMX_ERRORTYPE err = zel_clock_port_set_config(clock_port(priv), index, rec);
  if (err != OMX_ErrorNone)
    OMX_ERROR("Error %08x In OMX_SetConfig in func=%s \n", static_cast<unsigned>(err), __func__);
}

void set_clock_word(Priv* priv, OMX_INDEXTYPE index, OMX_U32 v) { set_clock(priv, index, &v); }

bool clock_paused(Priv* priv) {
  OMX_U32 paused = 0;
  zel_clock_port_get_config(clock_port(priv), OMX_IndexVendorClockPause, &paused);
  return paused == 1;
}

void audio_reference(Priv* priv, OMX_U32 port_index, OMX_TICKS ts) {
  OMX_TIME_CONFIG_TIMESTAMPTYPE t{};
  setHeader(&t, sizeof t);
  t.nPortIndex = port_index;
  t.nTimestamp = ts;
  set_clock(priv, OMX_IndexConfigTimeCurrentAudioReference, &t);
}

// Handles one time update taken from the clock port, then hands it back.
void handle_update(Priv* priv, OMX_BUFFERHEADERTYPE* u, OMX_TICKS ts) {
  if (checkHeader(u, sizeof(OMX_BUFFERHEADERTYPE)) != OMX_ErrorNone) {
    OMX_ERROR("crashed output buffer!!\n");
    return;
  }
  if (u->nFilledLen >= sizeof(OMX_TIME_MEDIATIMETYPE)) {
    OMX_TIME_MEDIATIMETYPE m;
    memcpy(&m, u->pBuffer + u->nOffset, sizeof m);
    if (m.eUpdateType == OMX_TIME_UpdateScaleChanged && m.xScale == 0x10000) audio_reference(priv, 1, ts);
    if (m.eUpdateType == OMX_TIME_UpdateScaleChanged || m.eUpdateType == OMX_TIME_UpdateClockStateChanged)
      omx_store(priv->xScale, m.xScale);
    if (m.eUpdateType == OMX_TIME_UpdateClockStateChanged) omx_store(priv->eState, m.eState);
  }
  clock_port(priv)->ReturnBufferFunction(clock_port(priv), u);
}

void handle_queued_update(Priv* priv, OMX_TICKS ts) {
  if (OMX_BUFFERHEADERTYPE* u = zel_clock_port_take(clock_port(priv))) handle_update(priv, u, ts);
}

void media_time_request(Priv* priv, OMX_INDEXTYPE index, OMX_TICKS ts) {
  ZEL_ClockMediaTimeRequest r;
  zel_clock_request_init(&r, clock_port(priv)->nTunneledPort, ts, 100, 0.0f);
  set_clock(priv, index, &r);
}

// The fulfilment of the start request names the wall time the first block is
// due at. Written when the clock wakes the sink, the sound would start that
// much early and the clock's media time would count from there, putting every
// picture behind its sound.
void hold_until_due(Priv* priv, OMX_TICKS ts) {
  OMX_BUFFERHEADERTYPE* u = zel_clock_port_take(clock_port(priv));
  if (!u) return;
  OMX_TIME_MEDIATIMETYPE m{};
  if (checkHeader(u, sizeof(OMX_BUFFERHEADERTYPE)) == OMX_ErrorNone && u->nFilledLen >= sizeof m)
    memcpy(&m, u->pBuffer + u->nOffset, sizeof m);
  handle_update(priv, u, ts);
  // A late request (offset -1) or another update: nothing to hold.
  if (m.eUpdateType != OMX_TIME_UpdateRequestFulfillment || m.nMediaTimestamp != ts || m.nOffset <= 0) return;
  const OMX_TICKS start = ZEL_Get_Time_Usec();
  const OMX_TICKS due = std::min(m.nWallTimeAtMediaTime, start + kStartHoldMaxUs);
  for (OMX_TICKS now = start; now < due; now = ZEL_Get_Time_Usec()) {
    if (flushing(priv) || going_idle(priv) || omx_load(priv->stop) || omx_load(priv->state) != OMX_StateExecuting ||
        clock_paused(priv))
      return;
    ZEL_Sleep_Usec(static_cast<useconds_t>(std::min(due - now, kStartHoldNapUs)));
  }
}

// The clock's media time now, from its bases (normal speed).
OMX_TICKS clock_media_now(Priv* priv) {
  OMX_TICKS wall = 0, media = 0;
  zel_clock_port_get_config(clock_port(priv), OMX_IndexVendorClockWallBase, &wall);
  zel_clock_port_get_config(clock_port(priv), OMX_IndexVendorClockMediaBase, &media);
  return media + (ZEL_Get_Time_Usec() - wall);
}

// A pause that came before the first block was due: nothing has been heard
// yet, so nothing plays on to the pause point and no stop is reported. The
// block waits for the resume; then the sound takes the media time on from
// where the pause left the pictures (its point), so that the block, held
// again until it is due, comes with its own pictures and not the pause's
// length early. False: the block is not to be played (flush, stop, on the
// way to Idle).
bool hold_start_through_pause(Priv* priv) {
  omx_base_PortType* cport = clock_port(priv);
  bool from_known = false;
  OMX_TICKS from = 0;
  while (clock_paused(priv)) {
    if (!from_known) {
      ZEL_ClockPausePoint pause{};
      from = zel_clock_port_get_config(cport, OMX_IndexVendorClockPausePoint, &pause) == OMX_ErrorNone
                 ? pause.nPlaysTo
                 : clock_media_now(priv);
      from_known = true;
    }
    if (flushing(priv) || going_idle(priv) || omx_load(priv->stop) || omx_load(priv->state) != OMX_StateExecuting)
      return false;
    ZEL_Sleep_Usec(kStartPauseNapUs);
  }
  // The resume is this one: the pause loop of the next buffer has none to see.
  priv->pause_seen = 0;
  if (from_known) audio_reference(priv, cport->nTunneledPort, from);
  omx_base_component_event(priv, OMX_EventVendorAlsaSinkResumed, 0, 0, nullptr);
  set_clock_word(priv, OMX_IndexVendorClockAudioSynced, 1);
  omx_store(priv->resumed, 1);
  set_clock_word(priv, OMX_IndexVendorClockAudioResumed, 1);
  return true;
}

// The resume delay, ms, of what the device still holds.
OMX_U32 resume_delay_ms(Priv* priv, snd_pcm_sframes_t* delay_out, snd_pcm_sframes_t* avail_out) {
  snd_pcm_sframes_t delay = 0, avail = 0;
  pthread_mutex_lock(&priv->write_mutex);
  if (priv->playback_handle) {
    snd_pcm_delay(priv->playback_handle, &delay);
    avail = snd_pcm_avail(priv->playback_handle);
  }
  pthread_mutex_unlock(&priv->write_mutex);
  if (avail < 0) avail = 0;
  const OMX_U32 rate = priv->sPCMModeParam.nSamplingRate;
  OMX_U32 ms = rate ? static_cast<OMX_U32>((static_cast<long long>(avail) / 2) * 1000 / rate) : 0;
  if (delay < 0 && ms > 1000) ms = 50;
  if (delay_out) *delay_out = delay;
  if (avail_out) *avail_out = avail;
  return ms;
}

// The audio port notes an end of stream as it arrives.
OMX_ERRORTYPE audio_port_SendBuffer(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* header) {
  bool eos = header && (header->nFlags & OMX_BUFFERFLAG_EOS);
  OMX_ERRORTYPE err = base_port_SendBufferFunction(port, header);
  if (err == OMX_ErrorNone && eos) omx_store(sink_private(port->standCompContainer)->eos_seen, 1);
  return err;
}

}  // namespace

OMX_ERRORTYPE omx_alsasink_component_Create(OMX_COMPONENTTYPE* handle) {
  return omx_alsasink_component_Constructor(handle, const_cast<OMX_STRING>(ALSASINK_COMP_NAME));
}

OMX_ERRORTYPE omx_alsasink_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  if (!handle) return OMX_ErrorBadParameter;
  if (!handle->pComponentPrivate) {
    handle->pComponentPrivate = calloc(1, sizeof(Priv));
    if (!handle->pComponentPrivate) return OMX_ErrorInsufficientResources;
  }
  if (omx_base_sink_Constructor(handle, name) != OMX_ErrorNone) return OMX_ErrorInsufficientResources;
  Priv* priv = sink_private(handle);
  const bool second = g_instances.fetch_add(1) >= 1;
  pthread_mutex_init(&priv->write_mutex, nullptr);
  priv->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  priv->mutex_ready = 1;

  priv->sPortTypesParam[OMX_PortDomainIndexAudio].nStartPortNumber = ALSASINK_PORT_AUDIO;
  priv->sPortTypesParam[OMX_PortDomainIndexAudio].nPorts = 1;
  priv->sPortTypesParam[OMX_PortDomainIndexOther].nStartPortNumber = ALSASINK_PORT_CLOCK;
  priv->sPortTypesParam[OMX_PortDomainIndexOther].nPorts = 1;
  priv->ports = static_cast<omx_base_PortType**>(calloc(2, sizeof(omx_base_PortType*)));
  if (!priv->ports) {
    priv->sPortTypesParam[OMX_PortDomainIndexAudio].nPorts = 0;
    priv->sPortTypesParam[OMX_PortDomainIndexOther].nPorts = 0;
    return OMX_ErrorInsufficientResources;
  }
  if (base_audio_port_Constructor(handle, &priv->ports[ALSASINK_PORT_AUDIO], ALSASINK_PORT_AUDIO, OMX_TRUE) !=
          OMX_ErrorNone ||
      base_clock_port_Constructor(handle, &priv->ports[ALSASINK_PORT_CLOCK], ALSASINK_PORT_CLOCK, OMX_TRUE) !=
          OMX_ErrorNone)
    return OMX_ErrorInsufficientResources;
  auto* audio = static_cast<omx_base_audio_PortType*>(priv->ports[ALSASINK_PORT_AUDIO]);
  audio->sPortParam.nBufferSize = DEFAULT_OUT_BUFFER_SIZE;
  audio->sPortParam.format.audio.eEncoding = OMX_AUDIO_CodingPCM;
  audio->sAudioParam.nPortIndex = 0;
  audio->sAudioParam.nIndex = 0;
  audio->sAudioParam.eEncoding = OMX_AUDIO_CodingPCM;
  audio->FlushProcessingBuffers = omx_alsasink_component_port_FlushProcessingBuffers;
  audio->SendBufferFunction = audio_port_SendBuffer;
  priv->ports[ALSASINK_PORT_CLOCK]->SendBufferFunction = clock_port_SendBuffer;

  pcm_defaults(&priv->sPCMModeParam);
  priv->xScale = 0x10000;
  priv->eState = OMX_TIME_ClockStateStopped;
  priv->timestamp_multiplier = 1;
  priv->stopSem = tsem_new();
  if (!priv->stopSem) return OMX_ErrorInsufficientResources;

  handle->GetParameter = omx_alsasink_component_GetParameter;
  handle->SetParameter = omx_alsasink_component_SetParameter;
  handle->GetConfig = omx_alsasink_component_GetConfig;
  handle->SetConfig = omx_alsasink_component_SetConfig;
  priv->messageHandler = omx_alsasink_component_MessageHandler;
  priv->destructor = omx_alsasink_component_Destructor;
  priv->BufferMgmtCallback = omx_alsasink_component_BufferMgmtCallback;
  return second ? OMX_ErrorInsufficientResources : OMX_ErrorNone;
}

OMX_ERRORTYPE omx_alsasink_component_Destructor(OMX_COMPONENTTYPE* handle) {
  Priv* priv = sink_private(handle);
  OMX_ERRORTYPE err = omx_base_sink_Destructor(handle);
  if (priv->mutex_ready) close_device(priv);
  if (priv->ports) {
    for (OMX_U32 i = 0; i < 2; ++i)
      if (priv->ports[i]) priv->ports[i]->destructor(priv->ports[i]);
    free(priv->ports);
    priv->ports = nullptr;
  }
  g_instances.fetch_sub(1);
  if (priv->mutex_ready) {
    pthread_mutex_destroy(&priv->write_mutex);
    if (priv->wake_fd >= 0) close(priv->wake_fd);
    priv->wake_fd = -1;
  }
  priv->mutex_ready = 0;
  tsem_delete(priv->stopSem);
  priv->stopSem = nullptr;
  return err;
}

OMX_ERRORTYPE omx_alsasink_component_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* message) {
  Priv* priv = sink_private(handle);
  // A state change or a flush ends a wait for room in the device.
  wake_buffer_thread(priv);
  if (message->messageType == OMX_CommandStateSet) {
    OMX_STATETYPE state = omx_load(priv->state);
    if (message->messageParam == OMX_StateIdle && state == OMX_StateExecuting && omx_load(priv->eos_seen)) {
      // Stopped after the end of the stream: what the device still holds is
      // the end of the sound, and it plays out before the device stops.
      pthread_mutex_lock(&priv->write_mutex);
      if (priv->playback_handle && snd_pcm_state(priv->playback_handle) == SND_PCM_STATE_RUNNING) {
        snd_pcm_drain(priv->playback_handle);
        snd_pcm_prepare(priv->playback_handle);
      }
      pthread_mutex_unlock(&priv->write_mutex);
    }
    if (message->messageParam == OMX_StateExecuting || message->messageParam == OMX_StateIdle)
      omx_store(priv->eos_seen, 0);
  }
  return omx_base_component_MessageHandler(handle, message);
}

OMX_ERRORTYPE omx_alsasink_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Priv* priv = sink_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  switch (index) {
    case OMX_IndexParamAudioPortFormat: {
      OMX_ERRORTYPE err = checkHeader(structure, sizeof(OMX_AUDIO_PARAM_PORTFORMATTYPE));
      if (err != OMX_ErrorNone) return err;
      auto* f = static_cast<OMX_AUDIO_PARAM_PORTFORMATTYPE*>(structure);
      if (f->nPortIndex != ALSASINK_PORT_AUDIO) return OMX_ErrorBadPortIndex;
      *f = static_cast<omx_base_audio_PortType*>(priv->ports[ALSASINK_PORT_AUDIO])->sAudioParam;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamAudioInit:
    case OMX_IndexParamOtherInit: {
      OMX_ERRORTYPE err = checkHeader(structure, sizeof(OMX_PORT_PARAM_TYPE));
      if (err != OMX_ErrorNone) return err;
      int domain = index == OMX_IndexParamAudioInit ? OMX_PortDomainIndexAudio : OMX_PortDomainIndexOther;
      memcpy(structure, &priv->sPortTypesParam[domain], sizeof(OMX_PORT_PARAM_TYPE));
      return OMX_ErrorNone;
    }
    case OMX_IndexParamAudioPcm: {
      auto* p = static_cast<OMX_AUDIO_PARAM_PCMMODETYPE*>(structure);
      if (p->nPortIndex != priv->sPCMModeParam.nPortIndex) return OMX_ErrorBadParameter;
      OMX_ERRORTYPE err = checkHeader(structure, sizeof(OMX_AUDIO_PARAM_PCMMODETYPE));
      if (err != OMX_ErrorNone) return err;
      *p = priv->sPCMModeParam;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamOtherPortFormat: return zel_clock_port_get_format(clock_port(priv), structure);
    default: return omx_base_component_GetParameter(handle, index, structure);
  }
}

namespace {

// Applies a PCM mode to the open device at once (SetParameter); 0 or an
// OMX error.
OMX_ERRORTYPE apply_pcm_mode_now(Priv* priv, const OMX_AUDIO_PARAM_PCMMODETYPE* p) {
  if (!priv->playback_handle || !priv->hw_params) return OMX_ErrorHardware;
  snd_pcm_t* h = priv->playback_handle;
  int err = snd_pcm_hw_params_any(h, priv->hw_params);
  if (err < 0) {
    OMX_ERROR("cannot initialize hardware parameter structure (%s)\n", snd_strerror(err));
    return OMX_ErrorHardware;
  }
  if (p->bInterleaved) {
    err = snd_pcm_hw_params_set_access(h, priv->hw_params, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err < 0) {
      OMX_ERROR("cannot set access type intrleaved (%s)\n", snd_strerror(err));
      return OMX_ErrorHardware;
    }
  } else {
    err = snd_pcm_hw_params_set_access(h, priv->hw_params, SND_PCM_ACCESS_RW_NONINTERLEAVED);
    if (err < 0) {
      OMX_ERROR("cannot set access type non interleaved (%s)\n", snd_strerror(err));
      return OMX_ErrorHardware;
    }
  }
  priv->sPCMModeParam = *p;
  if (snd_pcm_hw_params_set_format(h, priv->hw_params, SND_PCM_FORMAT_S16_LE) < 0)
    OMX_ERROR("snd_pcm_hw_params_set_format error\n");
  unsigned rate = p->nSamplingRate;
  if (snd_pcm_hw_params_set_rate_near(h, priv->hw_params, &rate, nullptr) < 0)
    OMX_ERROR("snd_pcm_hw_params_set_rate_near error\n");
  if (snd_pcm_hw_params_set_channels(h, priv->hw_params, p->nChannels) < 0)
    OMX_ERROR("snd_pcm_hw_params_set_channels error\n");
  err = snd_pcm_hw_params(h, priv->hw_params);
  if (err < 0) {
    OMX_ERROR("cannot set parameters (%s)\n", snd_strerror(err));
    return OMX_ErrorHardware;
  }
  err = snd_pcm_prepare(h);
  if (err < 0) {
    OMX_ERROR("cannot prepare audio interface for use (%s)\n", snd_strerror(err));
    return OMX_ErrorHardware;
  }
  omx_store(priv->configured, 1);
  return OMX_ErrorNone;
}

OMX_U32 vendor_word(OMX_PTR rec, OMX_U32 n) {
  OMX_U32 v;
  memcpy(&v, static_cast<OMX_U8*>(rec) + 4 * n, sizeof v);
  return v;
}

void set_vendor_word(OMX_PTR rec, OMX_U32 n, OMX_U32 v) { memcpy(static_cast<OMX_U8*>(rec) + 4 * n, &v, sizeof v); }

}  // namespace

OMX_ERRORTYPE omx_alsasink_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Priv* priv = sink_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  auto check = [&](OMX_U32 port, size_t size) {
    OMX_ERRORTYPE err = omx_base_component_ParameterSanityCheck(handle, port, structure, size);
    if (err != OMX_ErrorNone) OMX_ERROR("In %s Parameter Check Error=%x\n", __func__, static_cast<unsigned>(err));
    return err;
  };
  switch (index) {
    case OMX_IndexParamAudioPcm: {
      auto* p = static_cast<OMX_AUDIO_PARAM_PCMMODETYPE*>(structure);
      OMX_ERRORTYPE err = check(p->nPortIndex, sizeof *p);
      if (err != OMX_ErrorNone) return err;
      if (p->nPortIndex != priv->sPCMModeParam.nPortIndex) {
        OMX_ERROR("Error setting input pPort index\n");
        return OMX_ErrorBadParameter;
      }
      // The buffer thread may be writing: the device changes under its mutex.
      pthread_mutex_lock(&priv->write_mutex);
      err = apply_pcm_mode_now(priv, p);
      pthread_mutex_unlock(&priv->write_mutex);
      return err;
    }
    case OMX_IndexParamAudioPortFormat: {
      auto* f = static_cast<OMX_AUDIO_PARAM_PORTFORMATTYPE*>(structure);
      OMX_ERRORTYPE err = check(f->nPortIndex, sizeof *f);
      if (err != OMX_ErrorNone) return err;
      if (f->nPortIndex != ALSASINK_PORT_AUDIO) return OMX_ErrorBadPortIndex;
      static_cast<omx_base_audio_PortType*>(priv->ports[ALSASINK_PORT_AUDIO])->sAudioParam = *f;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamAudioMp3: return check(ALSASINK_PORT_AUDIO, sizeof(OMX_AUDIO_PARAM_MP3TYPE));
    case OMX_IndexParamOtherPortFormat: {
      // A record the parameter check refuses is passed over without an error.
      const OMX_ERRORTYPE err = zel_clock_port_set_format(clock_port(priv), structure, check);
      return err == OMX_ErrorBadPortIndex ? err : OMX_ErrorNone;
    }
    default: return omx_base_component_SetParameter(handle, index, structure);
  }
}

OMX_ERRORTYPE omx_alsasink_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Priv* priv = sink_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  if (index == OMX_IndexVendorAlsaSinkConfigured) {
    set_vendor_word(structure, ZEL_VENDOR_WORD_CONFIGURED, omx_load(priv->configured));
  } else if (index == OMX_IndexVendorAlsaSinkResumeDelay) {
    pthread_mutex_lock(&priv->write_mutex);
    bool open = priv->playback_handle != nullptr;
    pthread_mutex_unlock(&priv->write_mutex);
    OMX_U32 ms = 0;
    if (open) {
      snd_pcm_sframes_t delay = 0, avail = 0;
      ms = resume_delay_ms(priv, &delay, &avail);
      OMX_LOG("[A] remain delay : %d frames : %d resume_delay_time %d\n", static_cast<int>(delay),
              static_cast<int>(avail), static_cast<int>(ms));
      reset_device(priv);
    }
    set_vendor_word(structure, ZEL_VENDOR_WORD_RESUME_DELAY, ms);
  }
  return OMX_ErrorNone;
}

OMX_ERRORTYPE omx_alsasink_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Priv* priv = sink_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexVendorAlsaSinkPcmMode: {
      // Taken by the buffer thread at its next buffer, under the write mutex.
      pthread_mutex_lock(&priv->write_mutex);
      memcpy(&priv->sPCMModeParam, structure, sizeof priv->sPCMModeParam);
      pthread_mutex_unlock(&priv->write_mutex);
      omx_store(priv->reconfigure_needed, 1);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorAlsaSinkOpen:
      omx_store(priv->open_word, vendor_word(structure, ZEL_VENDOR_WORD_OPEN_MODE));
      omx_store(priv->reconfigure_needed, 1);
      omx_store(priv->reopen_needed, 1);
      OMX_LOG("Dynamic Alsa Open %d\n", static_cast<int>(omx_load(priv->open_word)));
      return OMX_ErrorNone;
    case OMX_IndexVendorAlsaSinkStop:
      omx_store(priv->stop, vendor_word(structure, ZEL_VENDOR_WORD_STOP));
      wake_buffer_thread(priv);
      return OMX_ErrorNone;
    case OMX_IndexVendorAlsaSinkSyncStop: {
      return_clock_updates(priv);
      pthread_mutex_lock(&priv->write_mutex);
      bool open = priv->playback_handle != nullptr;
      pthread_mutex_unlock(&priv->write_mutex);
      if (getquenelem(priv->ports[ALSASINK_PORT_AUDIO]->pBufferQueue) > 0 && open &&
          !tsem_down_timewait(priv->stopSem, kSyncStopWaitSeconds))
        OMX_ERROR("%s alsa sync stop timeout!!\n", priv->name);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorAlsaSinkTimestampMultiplier: {
      OMX_S32 v;
      memcpy(&v, structure, sizeof v);
      omx_store(priv->timestamp_multiplier, v);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorAlsaSinkWaitForSync:
      omx_store(priv->wait_for_sync, vendor_word(structure, 0));
      // The sound waits for a sync point (a seek, a scan, another speed):
      // what the device holds of the sound before it stops now.
      if (vendor_word(structure, 0) != 0) drop_queued(priv);
      return OMX_ErrorNone;
    case OMX_IndexVendorAlsaSinkDebug: omx_store(priv->debug, vendor_word(structure, 0)); return OMX_ErrorNone;
    case OMX_IndexVendorAlsaSinkClockOff: omx_store(priv->clock_off, 1); return OMX_ErrorNone;
    default: return OMX_ErrorNone;
  }
}

void omx_alsasink_dynamix_setting(Priv* priv) {
  if (omx_load(priv->reopen_needed)) {
    close_device(priv);
    snd_pcm_t* h = nullptr;
    int err = board_sound_setup() != 0 ? -ENODEV : snd_pcm_open(&h, ALSASINK_DEVICE, SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
      // The flag stays: the next buffer asks again.
      OMX_ERROR("cannot open audio device %s (%s)\n", ALSASINK_DEVICE, snd_strerror(err));
      return;
    }
    if (snd_pcm_hw_params_malloc(&priv->hw_params) < 0) {
      priv->hw_params = nullptr;
      snd_pcm_close(h);
      OMX_ERROR("%s: failed allocating input pPort hw parameters\n", __func__);
      return;
    }
    OMX_LOG("Got hw parameters at %p\n", static_cast<void*>(priv->hw_params));
    pthread_mutex_lock(&priv->write_mutex);
    priv->playback_handle = h;
    pthread_mutex_unlock(&priv->write_mutex);
    omx_store(priv->reopen_needed, 0);
  }
  if (!omx_load(priv->reconfigure_needed) || !priv->playback_handle) return;
  pthread_mutex_lock(&priv->write_mutex);
  const OMX_AUDIO_PARAM_PCMMODETYPE m = priv->sPCMModeParam;
  OMX_LOG("alsa configure setting!!!! %d %d\n", static_cast<int>(m.nSamplingRate), static_cast<int>(m.nChannels));
  snd_pcm_t* h = priv->playback_handle;
  snd_pcm_hw_params_t* hw = priv->hw_params;
  omx_store(priv->configured, 0);
  int err = snd_pcm_hw_params_any(h, hw);
  if (err < 0) {
    OMX_ERROR("cannot initialize hardware parameter structure (%s)\n", snd_strerror(err));
  } else if ((err = snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
    OMX_ERROR("cannot set access type intrleaved (%s)\n", snd_strerror(err));
  } else {
    if (snd_pcm_hw_params_set_format(h, hw, pcm_format(m)) < 0) OMX_ERROR("snd_pcm_hw_params_set_format error\n");
    unsigned rate = m.nSamplingRate;
    if (snd_pcm_hw_params_set_rate_near(h, hw, &rate, nullptr) < 0)
      OMX_ERROR("snd_pcm_hw_params_set_rate_near error\n");
    if (snd_pcm_hw_params_set_channels(h, hw, m.nChannels) < 0) OMX_ERROR("snd_pcm_hw_params_set_channels error\n");
    snd_pcm_uframes_t period = kPeriodFrames;
    if (snd_pcm_hw_params_set_period_size_near(h, hw, &period, nullptr) < 0)
      OMX_ERROR("snd_pcm_hw_params_set_period_size_near error\n");
    unsigned periods = kPeriods;
    if (snd_pcm_hw_params_set_periods_near(h, hw, &periods, nullptr) < 0)
      OMX_ERROR("snd_pcm_hw_params_set_periods_near error\n");
    if ((err = snd_pcm_hw_params(h, hw)) < 0) {
      OMX_ERROR("cannot set parameters (%s)\n", snd_strerror(err));
    } else if ((err = snd_pcm_prepare(h)) < 0) {
      OMX_ERROR("cannot prepare audio interface for use (%s)\n", snd_strerror(err));
    } else {
      omx_store(priv->reconfigure_needed, 0);
      omx_store(priv->configured, 1);
    }
  }
  pthread_mutex_unlock(&priv->write_mutex);
}

namespace {

// Of a buffer stamped ts: how far past ts the bytes before it at the same
// stamp reach.
OMX_TICKS same_stamp_us(const Priv* priv) {
  const OMX_AUDIO_PARAM_PCMMODETYPE& m = priv->sPCMModeParam;
  const double bytes_per_second =
      static_cast<double>(m.nBitPerSample / 8) * m.nSamplingRate * static_cast<double>(m.nChannels);
  if (!priv->bytes_at_timestamp || bytes_per_second <= 0) return 0;
  return static_cast<OMX_TICKS>(priv->bytes_at_timestamp / bytes_per_second * 1000000.0);
}

// The media time of the sound at the speaker, of a buffer stamped ts whose
// first written_us the device has taken: what the sink handed over less
// what the device still holds. False without a device to ask.
bool speaker_time(Priv* priv, OMX_TICKS ts, OMX_TICKS written_us, OMX_TICKS* at, bool* playing = nullptr) {
  const OMX_U32 rate = priv->sPCMModeParam.nSamplingRate;
  snd_pcm_sframes_t delay = 0;
  pthread_mutex_lock(&priv->write_mutex);
  const bool ok = priv->playback_handle && rate && snd_pcm_delay(priv->playback_handle, &delay) == 0;
  if (playing) *playing = ok && snd_pcm_state(priv->playback_handle) == SND_PCM_STATE_RUNNING;
  pthread_mutex_unlock(&priv->write_mutex);
  if (!ok) return false;
  if (delay < 0) delay = 0;
  *at = ts + same_stamp_us(priv) + written_us - static_cast<OMX_TICKS>(delay) * 1000000 / rate;
  return true;
}

// The sound stops with the picture: a device that can pause keeps what it
// holds until the resume. The pictures are woken shortly before their time,
// so the one on the screen when the pause came may be that much ahead: the
// sound plays on to the clock's pause point, which allows for that, and no
// further. A sink that saw the pause late has played past it; where the
// sound stopped goes back to the clock, so the video sink shows before the
// pause the pictures heard before it.
void stop_sound_at_pause(Priv* priv, OMX_TICKS ts, OMX_TICKS written_us) {
  omx_base_PortType* cport = clock_port(priv);
  ZEL_ClockPausePoint pause{};
  const bool pointed = zel_clock_port_get_config(cport, OMX_IndexVendorClockPausePoint, &pause) == OMX_ErrorNone;
  const OMX_TICKS point = pause.nPlaysTo;
  if (pointed) {
    const OMX_TICKS give_up = ZEL_Get_Time_Usec() + kPauseRunOnMaxUs;
    OMX_TICKS at = 0;
    bool playing = false;
    while (speaker_time(priv, ts, written_us, &at, &playing) && playing && at < point &&
           ZEL_Get_Time_Usec() < give_up && !flushing(priv) && !going_idle(priv) && !omx_load(priv->stop))
      ZEL_Sleep_Usec(static_cast<useconds_t>(std::min(point - at, kPauseRunOnNapUs)));
  } else {
    // No point to play to (a pause outside normal play): the early wake.
    ZEL_Sleep_Usec(static_cast<useconds_t>(CLOCKSRC_EARLY_WAKE_US));
  }
  pthread_mutex_lock(&priv->write_mutex);
  if (priv->playback_handle && snd_pcm_state(priv->playback_handle) == SND_PCM_STATE_RUNNING &&
      snd_pcm_pause(priv->playback_handle, 1) == 0)
    priv->device_paused = 1;
  pthread_mutex_unlock(&priv->write_mutex);
  OMX_TICKS stopped = 0;
  if (pointed && speaker_time(priv, ts, written_us, &stopped))
    zel_clock_port_set_config(cport, OMX_IndexVendorClockSoundStopped, &stopped);
}

// The pause loop: holds the buffer while the clock is paused and restarts
// the sound at the resume. written_us is the part of the buffer the device
// already took (a pause seen while the sink waited for room in the device).
// False: the buffer is not to be played (flush, stop, on the way to Idle).
bool pause_loop(Priv* priv, OMX_BUFFERHEADERTYPE* in, OMX_TICKS ts, OMX_TICKS written_us) {
  omx_base_PortType* cport = clock_port(priv);
  for (;;) {
    OMX_U32 paused = 0;
    zel_clock_port_get_config(cport, OMX_IndexVendorClockPause, &paused);
    if (paused == 1) {
      if (!priv->pause_seen) {
        priv->pause_seen = 1;
        snd_pcm_sframes_t delay = 0, avail = 0;
        priv->resume_delay_ms = resume_delay_ms(priv, &delay, &avail);
        OMX_LOG("[A] delay : %d frames : %d resume_delay_time %d\n", static_cast<int>(delay), static_cast<int>(avail),
                static_cast<int>(priv->resume_delay_ms));
        if (priv->hw_params && snd_pcm_hw_params_can_pause(priv->hw_params)) stop_sound_at_pause(priv, ts, written_us);
      }
      if (in->nFlags & OMX_BUFFERFLAG_STARTTIME) return true;
      if (flushing(priv) || going_idle(priv) || omx_load(priv->stop)) return false;
      ZEL_Sleep_Usec(kPauseNapUs);
      continue;
    }
    if (!priv->pause_seen) return true;
    priv->pause_seen = 0;
    if (omx_load(priv->wait_for_sync)) {
      // The sound starts again at a sync point (a seek while paused, a pause
      // in a scan): what the device held from before the pause is not to be
      // heard. A device left paused would take no more sound: this write,
      // and the sync point behind it, would wait for room for good.
      pthread_mutex_lock(&priv->write_mutex);
      if (priv->device_paused && priv->playback_handle) {
        snd_pcm_drop(priv->playback_handle);
        snd_pcm_prepare(priv->playback_handle);
      }
      priv->device_paused = 0;
      pthread_mutex_unlock(&priv->write_mutex);
      set_clock_word(priv, OMX_IndexVendorClockAudioResumed, 1);
      return true;
    }
    g_buffer_count = 0;
    const OMX_AUDIO_PARAM_PCMMODETYPE& m = priv->sPCMModeParam;
    const OMX_TICKS extra = same_stamp_us(priv);
    // The resume delay passes before the reference is taken: the sound of
    // this buffer starts when the sink writes it, and the clock must count
    // from then, not from before the delay. A paused device played nothing
    // meanwhile and goes on at once: no delay.
    const OMX_U32 d = priv->resume_delay_ms;
    if (!priv->device_paused) ZEL_Sleep_Usec(d < 41 ? d * 1000 : (d * 1000 > 10000 ? d * 1000 - 10000 : 0));
    // A paused device goes on with what it held: the sound at the speaker
    // is that much before what the sink writes next.
    OMX_TICKS queued = 0;
    pthread_mutex_lock(&priv->write_mutex);
    if (priv->device_paused && priv->playback_handle) {
      snd_pcm_pause(priv->playback_handle, 0);
      snd_pcm_sframes_t delay = 0;
      if (snd_pcm_delay(priv->playback_handle, &delay) == 0 && delay > 0 && m.nSamplingRate)
        queued = static_cast<OMX_TICKS>(delay) * 1000000 / m.nSamplingRate;
    }
    priv->device_paused = 0;
    pthread_mutex_unlock(&priv->write_mutex);
    audio_reference(priv, cport->nTunneledPort, ts + extra + written_us - queued);
    omx_base_component_event(priv, OMX_EventVendorAlsaSinkResumed, 0, 0, nullptr);
    set_clock_word(priv, OMX_IndexVendorClockAudioSynced, 1);
    omx_store(priv->resumed, 1);
    set_clock_word(priv, OMX_IndexVendorClockAudioResumed, 1);
    return true;
  }
}

}  // namespace

int omx_alsasink_component_ClockPortHandleFunction(Priv* priv, OMX_BUFFERHEADERTYPE* in) {
  omx_base_PortType* cport = clock_port(priv);
  auto* cp = static_cast<omx_base_clock_PortType*>(cport);
  memset(&cp->sMediaTimeRequest, 0, sizeof cp->sMediaTimeRequest);
  in->nTimeStamp *= omx_load(priv->timestamp_multiplier);
  if (omx_load(priv->stop)) return 0;
  const OMX_TICKS ts = in->nTimeStamp;
  const float speed = in->fPlaySpeed;

  // After a scan or a seek only a sync point restarts the sound.
  OMX_U32 wait = omx_load(priv->wait_for_sync);
  if (wait) {
    if (!(in->nFlags & (OMX_BUFFERFLAG_SYNCFRAME | OMX_BUFFERFLAG_STARTTIME))) return 0;
    if (wait == 1 || speed == 1.0f)
      omx_store(priv->wait_for_sync, 0);
    else
      return 0;
  }

  if (!omx_load(priv->clock_off)) {
    if (priv->underrun_count && priv->underrun_timestamp != 0 && priv->underrun_timestamp < ts) {
      audio_reference(priv, 1, ts);
      OMX_LOG("[OMX_ALSASINK] Resync new base time for alsa underrun\n");
      priv->underrun_count = 0;
      priv->underrun_timestamp = 0;
    }
    if (ts == priv->last_timestamp)
      priv->bytes_at_timestamp += in->nFilledLen;
    else
      priv->bytes_at_timestamp = 0;

    if (!pause_loop(priv, in, ts, 0)) return 0;
    priv->last_timestamp = ts;
  }

  if (in->nFlags & OMX_BUFFERFLAG_STARTTIME) {
    OMX_LOG("ALSA:  OMX_BUFFERFLAG_STARTTIME Arrived Timestamp= %lld \n", static_cast<long long>(ts));
    in->nFlags = 0;
    OMX_TIME_CONFIG_TIMESTAMPTYPE t{};
    setHeader(&t, sizeof t);
    t.nPortIndex = cport->nTunneledPort;
    t.nTimestamp = ts;
    set_clock(priv, OMX_IndexConfigTimeClientStartTime, &t);
    // The clock answers when every awaited sink has reported.
    OMX_BUFFERHEADERTYPE* u = nullptr;
    while (!u && !flushing(priv) && !going_idle(priv) && !omx_load(priv->stop) &&
           omx_load(priv->state) == OMX_StateExecuting)
      u = zel_clock_port_wait(cport, kClockWaitStepMs);
    if (u) handle_update(priv, u, ts);
    // A non-zero start is held until due, also through a pause that comes
    // before it is.
    const auto hold_start = [&] {
      if (ts == 0) return;
      media_time_request(priv, OMX_IndexVendorClockAudioRequest, ts);
      hold_until_due(priv, ts);
    };
    hold_start();
    while (clock_paused(priv)) {
      if (!hold_start_through_pause(priv)) return 0;
      hold_start();
    }
  }

  if (in->nFlags & OMX_BUFFERFLAG_SYNCFRAME) {
    set_clock_word(priv, OMX_IndexVendorClockSeekWaitMask, 2);
    drop_queued(priv);
    OMX_LOG("ALSA:  OMX_BUFFERFLAG_SYNCFRAME Arrived Timestamp [%lld] nFilledLen [%d]\n", static_cast<long long>(ts),
            static_cast<int>(in->nFilledLen));
    audio_reference(priv, 1, ts);
    g_buffer_count = 0;
    zel_clock_port_set_config(cport, OMX_IndexVendorClockWake, nullptr);
    set_clock_word(priv, OMX_IndexVendorClockAudioSynced, 1);
  }

  handle_queued_update(priv, ts);

  const int count = ++g_buffer_count;
  if (omx_load(priv->timestamp_multiplier) > 1 || count > kPeriodicRequestEvery) {
    omx_store(priv->timestamp_multiplier, 1);
    g_buffer_count = 0;
    if (!flushing(priv) && !going_idle(priv) && !omx_load(priv->stop))
      media_time_request(priv, OMX_IndexConfigTimeMediaTimeRequest, ts);
    handle_queued_update(priv, ts);
  }
  return 1;
}

void omx_alsasink_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* in) {
  Priv* priv = sink_private(handle);
  omx_base_PortType* cport = clock_port(priv);
  if (omx_load(priv->stop) || (in->nFlags & OMX_BUFFERFLAG_EOS)) {
    ZEL_Sleep_Usec(10000);
    in->nFilledLen = 0;
    return_clock_updates(priv);
    tsem_up(priv->stopSem);
    return;
  }
  if (in->nFilledLen > in->nAllocLen) {
    fprintf(stderr, "inputbuffer->nFilledLen %d inputbuffer->nAllocLen %d\n", static_cast<int>(in->nFilledLen),
            static_cast<int>(in->nAllocLen));
    in->nFilledLen = in->nAllocLen;
  }
  omx_alsasink_dynamix_setting(priv);

  if (PORT_IS_TUNNELED(cport) && !PORT_IS_BEING_FLUSHED(priv->ports[ALSASINK_PORT_AUDIO]) && !going_idle(priv) &&
      in->nFlags != OMX_BUFFERFLAG_EOS && !omx_alsasink_component_ClockPortHandleFunction(priv, in)) {
    in->nFilledLen = 0;
    return;
  }

  pthread_mutex_lock(&priv->write_mutex);
  const OMX_U32 frame = frame_bytes(priv->sPCMModeParam);
  const OMX_U32 rate = priv->sPCMModeParam.nSamplingRate;
  snd_pcm_t* pcm = priv->playback_handle;
  pthread_mutex_unlock(&priv->write_mutex);
  if (frame == 0 || in->nFilledLen < frame) {
    OMX_ERROR("Ouch!! In %s input buffer filled len(%d) less than frame size(%d)\n", __func__,
              static_cast<int>(in->nFilledLen), static_cast<int>(frame));
    in->nFilledLen = 0;
    return;
  }
  // Nothing to write to: a device that would not open or take the
  // configuration drops the buffer, and the next buffer tries again.
  if (!pcm || !omx_load(priv->configured) || rate == 0) {
    OMX_ERROR("Cannot send any data to the audio device %s (%s)\n", ALSASINK_DEVICE,
              pcm ? "not configured" : "not open");
    in->nFilledLen = 0;
    return;
  }
  if (PORT_IS_ENABLED(cport) && PORT_IS_TUNNELED(cport)) {
    ZEL_ClockMediaTimeRequest r;
    zel_clock_request_init(&r, 1, in->nTimeStamp, 0, in->fPlaySpeed);
    zel_clock_port_set_config(cport, OMX_IndexVendorClockPosition, &r);
  }
  if (omx_load(priv->debug))
    OMX_LOG("[OMX_ALSA]A: Timestamp:%lld  len:%d  speed:%f, flags:0x%x\n", static_cast<long long>(in->nTimeStamp),
            static_cast<int>(in->nFilledLen), static_cast<double>(in->fPlaySpeed), static_cast<unsigned>(in->nFlags));

  const snd_pcm_uframes_t frames = in->nFilledLen / frame;
  snd_pcm_uframes_t written = 0;
  const OMX_U8* data = in->pBuffer + in->nOffset;
  // While it waits for room in the device the sink watches the clock's
  // pause (and finishes one a start-time block left open): a write that
  // blocked until the device took the buffer would hold the pause off, up to
  // a device period of sound after the picture stopped.
  const bool watch_pause = PORT_IS_TUNNELED(cport) && PORT_IS_ENABLED(cport) && !omx_load(priv->clock_off);
  snd_pcm_uframes_t step = frames;
  pthread_mutex_lock(&priv->write_mutex);
  snd_pcm_uframes_t buffer_frames = 0, period_frames = 0;
  if (priv->playback_handle && snd_pcm_get_params(priv->playback_handle, &buffer_frames, &period_frames) == 0 &&
      period_frames)
    step = period_frames;
  pthread_mutex_unlock(&priv->write_mutex);
  while (written < frames) {
    snd_pcm_uframes_t chunk = frames - written;
    if (watch_pause) {
      pthread_mutex_lock(&priv->write_mutex);
      const snd_pcm_sframes_t room = priv->playback_handle ? snd_pcm_avail(priv->playback_handle) : -EBADFD;
      const snd_pcm_state_t st = priv->playback_handle ? snd_pcm_state(priv->playback_handle) : SND_PCM_STATE_OPEN;
      pthread_mutex_unlock(&priv->write_mutex);
      const bool playing = st == SND_PCM_STATE_RUNNING || st == SND_PCM_STATE_PAUSED;
      // What fits now is written without waiting.
      if (playing && room >= 0) chunk = std::min(chunk, static_cast<snd_pcm_uframes_t>(room));
      if (playing && room >= 0 && chunk < std::min(frames - written, step)) {
        // A seek waits for its sync point: the rest of the sound before it
        // is not played.
        if (omx_load(priv->wait_for_sync)) {
          in->nFilledLen = 0;
          in->nFlags = 0;
          return;
        }
        OMX_U32 paused = 0;
        zel_clock_port_get_config(cport, OMX_IndexVendorClockPause, &paused);
        if (paused != 1 && !priv->pause_seen) {
          if (flushing(priv) || going_idle(priv) || omx_load(priv->stop)) {
            in->nFilledLen = 0;
            in->nFlags = 0;
            return;
          }
          wait_for_room(priv);
        } else if (!pause_loop(priv, in, in->nTimeStamp, static_cast<OMX_TICKS>(written) * 1000000 / rate)) {
          in->nFilledLen = 0;
          in->nFlags = 0;
          return;
        }
        continue;
      }
    }
    pthread_mutex_lock(&priv->write_mutex);
    // A seek (a scan, another speed) that came while this block was being
    // written dropped what the device held: the rest of the block is sound
    // from before its sync point too. Written now, it would start the device
    // again at once, ahead of the new place's sound. Looked at under the
    // lock the drop takes: a chunk written before the drop goes with it.
    if (omx_load(priv->wait_for_sync)) {
      pthread_mutex_unlock(&priv->write_mutex);
      in->nFilledLen = 0;
      in->nFlags = 0;
      return;
    }
    snd_pcm_sframes_t n = priv->playback_handle ? snd_pcm_writei(priv->playback_handle, data + written * frame, chunk)
                                                : -EBADFD;
    pthread_mutex_unlock(&priv->write_mutex);
    if (n == -EPIPE) {
      OMX_LOG("ALSA Underrun..\n");
      pthread_mutex_lock(&priv->write_mutex);
      if (priv->playback_handle) snd_pcm_prepare(priv->playback_handle);
      pthread_mutex_unlock(&priv->write_mutex);
      if (!omx_load(priv->clock_off) && in->nFlags == 0 && !omx_load(priv->resumed)) {
        priv->underrun_count++;
        priv->underrun_timestamp = in->nTimeStamp;
      }
      continue;
    }
    if (n < 0) {
      OMX_ERROR("Cannot send any data to the audio device %s (%s)\n", ALSASINK_DEVICE,
                snd_strerror(static_cast<int>(n)));
      OMX_LOG("IB FilledLen=%d,totalBuffer=%d,frame size=%d,offset=%d\n", static_cast<int>(in->nFilledLen),
              static_cast<int>(frames), static_cast<int>(frame), static_cast<int>(written * frame));
      in->nFilledLen = 0;
      in->nFlags = 0;
      return;
    }
    written += static_cast<snd_pcm_uframes_t>(n);
  }
  omx_store(priv->resumed, 0);
  in->nFlags = 0;
  in->nFilledLen = 0;
}

OMX_ERRORTYPE omx_alsasink_component_port_FlushProcessingBuffers(omx_base_PortType* port) {
  Priv* priv = sink_private(port->standCompContainer);
  wake_buffer_thread(priv);
  return zel_clock_sink_flush(port, clock_port(priv));
}
