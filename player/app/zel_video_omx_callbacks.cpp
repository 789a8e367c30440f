// The component callbacks of the playback graph. They run in the
// components' own threads: they raise the semaphores the main thread waits
// on, relay values between components and turn the end of the file and the
// playback errors into messages for the main thread and the UI thread.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "media/demux/codecmap/cdk_codec_map.h"
#include "media/demux/vdec.h"
#include "omx/omx_base_component.h"
#include "player/app/zel_video_dec_msg.h"
#include "player/app/zel_video_omx_internal.h"

namespace {

zel_video_omx_zeldec_context* from_app(OMX_PTR app) {
  // The application data is where the context pointer lives.
  auto** slot = static_cast<zel_video_omx_zeldec_context**>(app);
  return slot != nullptr ? *slot : nullptr;
}

// Command completions (state set, flush, port disable, port enable) raise
// the component's semaphore; the value of the last 0x7f000006 is kept.
bool common(zel_video_omx_zeldec_context* c, int sem, int event6, OMX_EVENTTYPE e, OMX_U32 d1) {
  if (e == OMX_EventCmdComplete && d1 <= OMX_CommandPortEnable) {
    tsem_up(c->sem[sem]);
    return true;
  }
  if (e == ZEVT_LAST_VALUE) {
    c->last_event6[event6] = static_cast<int32_t>(d1);
    return true;
  }
  return false;
}

bool is_eos(OMX_U32 flags) { return (flags & OMX_BUFFERFLAG_EOS) != 0; }

// An end of stream that a sink (path 0 video, 1 audio) got but that the
// demuxer sent before a seek: it was on its way when the seek was made and
// ends nothing. Buffers keep their order through decoders and sinks, so the
// first ends to arrive are the ones sent first.
bool stale_eos(zel_video_omx_zeldec_context* c, int path) {
  const uint32_t n = c->eos_arrived[path].fetch_add(1) + 1;
  if (c->eos_seek_pending.load() != 0) return true;
  return n <= c->eos_before_seek[path].load();
}

// The demuxer took a seek: what the sinks got so far ended the old play.
void seek_taken(zel_video_omx_zeldec_context* c, OMX_U32 video_sent, OMX_U32 audio_sent) {
  c->eos_before_seek[0] = video_sent;
  c->eos_before_seek[1] = audio_sent;
  c->video_eos = 0;
  c->alsa_eos = 0;
  c->eos_seek_pending = 0;
}

// The end of the file is reported once per open: whoever takes the flag
// first posts the end-of-file request.
bool take_eos(zel_video_omx_zeldec_context* c) { return c->eos_reported.exchange(1) == 0; }

void end_capture(zel_video_omx_zeldec_context* c) {
  if (c->capture_active.exchange(0) != 0) ZEL_Video_Dec_Post_Capture_Done();
}

void end_on_error(zel_video_omx_zeldec_context* c, int32_t code) {
  if (!take_eos(c)) return;
  if (code != 0) ZEL_Video_Dec_Post_Error(code);
  ZEL_Video_Dec_Post_EOF();
}

// The second of the two sinks to end (the only one of a file that plays
// one of them) reports the end of the file.
void sink_ended(zel_video_omx_zeldec_context* c, const char* fn) {
  if (c->alsa_eos.load() == 0 || c->video_eos.load() == 0) return;
  if (!take_eos(c)) return;
  zel_log("[%s] [%d] In %s OMX_BUFFERFLAG_EOS\n", fn, __LINE__, fn);
  end_capture(c);
  ZEL_Video_Dec_Post_EOF();
}

void relay_container_info(zel_video_omx_zeldec_context* c, int to, bool audio) {
  cdmx_info_t info;
  memset(&info, 0, sizeof info);
  OMX_ERRORTYPE e = zel_video_omx_get_param(c, ZEL_H_DEMUX, ZIDX_CONTAINER_INFO, &info);
  if (e == OMX_ErrorNone) e = zel_video_omx_set_param(c, to, ZIDX_CONTAINER_INFO, &info);
  if (e != OMX_ErrorNone) {
    zel_log_error("[%s] [%d] \n error in parserhandle settings get\n", __func__, __LINE__);
    return;
  }
  if (audio)
    c->audio_codec = cdk_adec_type_from_tag(static_cast<uint32_t>(info.m_sAudioInfo.m_iFormatId));
  else
    c->video_codec = cdk_vdec_type_from_fourcc(static_cast<uint32_t>(info.m_sVideoInfo.m_iFourCC));
}

int extradata_and_disable(zel_video_omx_zeldec_context* c, bool audio) {
  OMX_COMPONENTTYPE* dmx = c->handle[ZEL_H_DEMUX];
  if (dmx == nullptr) return 0;
  OMX_INDEXTYPE index{};
  const char* name = audio ? "OMX.zel.index.config.audioextradata" : "OMX.zel.index.config.videoextradata";
  if (dmx->GetExtensionIndex(dmx, const_cast<char*>(name), &index) != OMX_ErrorNone) {
    zel_log_error("[%s] [%d] \n 1 error in get extension index\n", __func__, __LINE__);
    return static_cast<int>(0x9000000f);
  }
  void* buffer = calloc(1, 1024);
  if (buffer == nullptr) return static_cast<int>(0x90000010);
  OMX_ERRORTYPE e = dmx->GetConfig(dmx, index, buffer);
  if (e != OMX_ErrorNone) {
    zel_log_error("[%s] [%d] \n parser  Get Param Failed error =%08x index=%08x\n", __func__, __LINE__,
                  static_cast<unsigned>(e), static_cast<unsigned>(index));
    free(buffer);
    return static_cast<int>(0x90000010);
  }
  e = zel_video_omx_set_config(c, audio ? ZEL_H_ADEC : ZEL_H_VDEC, index, buffer);
  free(buffer);
  if (e != OMX_ErrorNone) {
    zel_log_error("[%s] [%d] \n video decoder Set Config Failed error=%08x\n", __func__, __LINE__,
                  static_cast<unsigned>(e));
    return static_cast<int>(0x90000011);
  }
  const int dec = audio ? ZEL_H_ADEC : ZEL_H_VDEC;
  const int sink = audio ? ZEL_H_ASINK : ZEL_H_VSINK;
  if (zel_video_omx_send_command(c, ZEL_H_DEMUX, OMX_CommandPortDisable, audio ? 1 : 0) != OMX_ErrorNone) {
    zel_log_error(audio ? "[%s] [%d] parser3gp audio port disable failed\n"
                        : "[%s] [%d] parser3gp video port disable failed\n",
                  __func__, __LINE__);
    return static_cast<int>(0x90000013);
  }
  e = zel_video_omx_send_command(c, dec, OMX_CommandPortDisable, OMX_ALL);
  if (e != OMX_ErrorNone) {
    if (audio)
      zel_log_error("[%s] [%d] Audio decoder port disable failed\n", __func__, __LINE__);
    else
      zel_log_error("[%s] [%d] Video decoder port disable failed err=%08x\n", __func__, __LINE__,
                    static_cast<unsigned>(e));
    return static_cast<int>(0x90000013);
  }
  if (zel_video_omx_send_command(c, sink, OMX_CommandPortDisable, 0) != OMX_ErrorNone) {
    zel_log_error(audio ? "[%s] [%d] Audio sink port disable failed\n" : "[%s] [%d] video sink port disable failed\n",
                  __func__, __LINE__);
    return static_cast<int>(0x90000013);
  }
  tsem_up(c->sem[ZEL_SEM_DEMUX]);
  return 0;
}

}  // namespace

void zel_video_omx_clear_seek_eos(zel_video_omx_zeldec_context* c) {
  for (int path = 0; path < 2; ++path) {
    c->eos_arrived[path] = 0;
    c->eos_before_seek[path] = 0;
  }
  c->eos_seek_pending = 0;
}

OMX_ERRORTYPE zel_video_omx_parserEventHandler(OMX_HANDLETYPE, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2,
                                               OMX_PTR) {
  zel_video_omx_zeldec_context* c = from_app(app);
  if (c == nullptr || common(c, ZEL_SEM_DEMUX, 1, e, d1)) return OMX_ErrorNone;
  if (e == OMX_EventPortSettingsChanged) {
    if (d2 == 0 || d2 == 1)
      extradata_and_disable(c, d2 == 1);
    else
      tsem_up(c->sem[ZEL_SEM_DEMUX]);
  } else if (e == OMX_EventBufferFlag) {
    if (is_eos(d2)) {
      // A backward scan that reached the start plays on at normal speed:
      // the main thread does it (as a resume), so the play runs where every
      // play runs and the player's own play state follows.
      if (c->scan_speed.load() < 0.0f) ZEL_Video_Dec_Post_Resume();
      if (c->app_state.load() == ZEL_APP_STEPPING) zel_video_omx_zeldec_set_speed(0.0f);
    }
  } else if (e == OMX_EventPortFormatDetected) {
    relay_container_info(c, d2 == 1 ? ZEL_H_ADEC : ZEL_H_VDEC, d2 == 1);
  } else if (e == ZEVT_NO_SEQ_HEADER) {
    ZEL_Video_Dec_Post_Error(static_cast<int32_t>(0x9000100e));
    zel_video_omx_zeldec_settimeposition(0);
    zel_video_omx_zeldec_set_speed(1.0f);
  } else if (e == ZEVT_SEEK_TAKEN) {
    seek_taken(c, d1, d2);
  } else if (e == ZEVT_AUDIO_ENDED) {
    zel_video_omx_zeldec_set_audio_synced(2);
  } else if (e == ZEVT_STREAM_ENDED) {
    if (c->video_only == 0) {
      zel_video_omx_zeldec_set_audio_synced(0);
      zel_video_omx_zeldec_set_wait_audio_sync(0);
    }
    zel_video_omx_zeldec_clock_wake();
    if (tsem_count(c->sem[ZEL_SEM_CLOCK_START]) == 0) tsem_up(c->sem[ZEL_SEM_CLOCK_START]);
  } else if (e == ZEVT_NOT_READY) {
    end_on_error(c, static_cast<int32_t>(0x90001016));
  } else if (e == ZEVT_SCAN_FIRST_STEP) {
    int32_t now = 0;
    if (zel_video_omx_zeldec_gettimeposition(&now) == OMX_ErrorNone) zel_video_omx_zeldec_set_scan_start(now);
  } else if (e == ZEVT_NO_SUBTITLE) {
    ZEL_Video_Dec_Post_Error(static_cast<int32_t>(0x90001017));
    zel_log_error("[%s] [%d] Error~ OMX_EventVendorNotSupportSubtitle\n", __func__, __LINE__);
  }
  return OMX_ErrorNone;
}

OMX_ERRORTYPE zel_video_omx_videodecEventHandler(OMX_HANDLETYPE, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32,
                                                 OMX_PTR data) {
  zel_video_omx_zeldec_context* c = from_app(app);
  if (c == nullptr || common(c, ZEL_SEM_VDEC, 0, e, d1)) return OMX_ErrorNone;
  if (e == OMX_EventError || e == ZEVT_VDEC_ERROR) {
    end_on_error(c, 0);
  } else if (e == OMX_EventPortSettingsChanged) {
    zel_video_vendor_record picture = zel_video_omx_record({});
    if (zel_video_omx_get_config(c, ZEL_H_VDEC, ZIDX_PICTURE, &picture) == OMX_ErrorNone)
      zel_video_omx_set_config(c, ZEL_H_VSINK, ZIDX_PICTURE, &picture);
  } else if (e == ZEVT_SCAN_NEXT) {
    zel_video_omx_zeldec_set_scan_release(1);
  } else if (e == ZEVT_FIRST_INTRA) {
    zel_video_omx_zeldec_set_audio_hold(0);
  } else if (e == ZEVT_VDEC_FATAL) {
    end_on_error(c, static_cast<int32_t>(0x90001004));
  } else if (e == ZEVT_INTERLACED_H264) {
    zel_log("[%s] [%d] Not Support Scan\n", __func__, __LINE__);
    c->scannable = 0;
  } else if (e == ZEVT_H264_RESYNC) {
    // The event data is the value itself (the input time), not a pointer:
    // it goes on as the two words of a 64-bit time.
    const int64_t time = static_cast<int64_t>(reinterpret_cast<intptr_t>(data));
    zel_video_vendor_record words{};
    memcpy(words.word, &time, sizeof time);
    zel_video_omx_set_config(c, ZEL_H_ADEC, ZIDX_H264_RESYNC, &words);
  } else if (e == ZEVT_CAPTURE_DONE) {
    c->capture_active = 0;
    ZEL_Video_Dec_Post_Capture_Done();
    const int32_t saved = c->capture_saved_state.load();
    if (saved == ZEL_APP_STEPPING || saved == ZEL_APP_PAUSED) ZEL_Video_Dec_Post_Pause();
  } else if (e == ZEVT_DECODED_FRAME && data != nullptr) {
    // The event data is the decoder's decode result; the mapped addresses
    // belong to the decoder's own instance, which the client does not hold.
    const auto* out = static_cast<const vdec_output_t*>(data);
    const uint32_t* pa = out->m_DecOutInfo.m_DispPhys;
    zel_log("[%s] [%d] [%s][%d] pa:0x%x, 0x%x, 0x%x, va:0x%x, 0x%x, 0x%x\n", "ZEL_Video_Dec_GotDecoded_Info", __LINE__,
            __func__, __LINE__, pa[0], pa[1], pa[2], 0u, 0u, 0u);
  }
  return OMX_ErrorNone;
}

OMX_ERRORTYPE zel_video_omx_audiodecEventHandler(OMX_HANDLETYPE, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2,
                                                 OMX_PTR) {
  zel_video_omx_zeldec_context* c = from_app(app);
  if (c == nullptr || common(c, ZEL_SEM_ADEC, 2, e, d1)) return OMX_ErrorNone;
  if (e == OMX_EventPortSettingsChanged) {
    OMX_PARAM_PORTDEFINITIONTYPE def;
    memset(&def, 0, sizeof def);
    setHeader(&def, sizeof def);
    def.nPortIndex = d2 == 1 ? 1 : 0;
    zel_video_omx_get_param(c, ZEL_H_ADEC, OMX_IndexParamPortDefinition, &def);
    if (d2 != 1) return OMX_ErrorNone;
    OMX_AUDIO_PARAM_PCMMODETYPE pcm;
    memset(&pcm, 0, sizeof pcm);
    setHeader(&pcm, sizeof pcm);
    pcm.nPortIndex = 1;
    zel_video_omx_get_param(c, ZEL_H_ADEC, OMX_IndexParamAudioPcm, &pcm);
    pcm.nPortIndex = 0;
    OMX_ERRORTYPE err = zel_video_omx_set_config(c, ZEL_H_ASINK, ZIDX_PCM_FORMAT, &pcm);
    if (err != OMX_ErrorNone)
      zel_log_error("[%s] [%d] Error %08x In OMX_SetParameter 0 \n", __func__, __LINE__, static_cast<unsigned>(err));
  } else if (e == ZEVT_AUDIO_RESYNC) {
    zel_video_omx_zeldec_set_wait_sync();
    zel_video_omx_zeldec_request_audio_sync();
  }
  return OMX_ErrorNone;
}

OMX_ERRORTYPE zel_video_omx_clocksrcEventHandler(OMX_HANDLETYPE, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32,
                                                 OMX_PTR) {
  zel_video_omx_zeldec_context* c = from_app(app);
  if (c == nullptr) return OMX_ErrorNone;
  if (e == OMX_EventPortSettingsChanged) {
    tsem_up(c->sem[ZEL_SEM_CLOCK]);
    return OMX_ErrorNone;
  }
  if (common(c, ZEL_SEM_CLOCK, 0, e, d1)) return OMX_ErrorNone;
  if (e == ZEVT_START_REACHED) tsem_up(c->sem[ZEL_SEM_CLOCK_START]);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE zel_video_omx_fb_sinkEventHandler(OMX_HANDLETYPE, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2,
                                                OMX_PTR data) {
  zel_video_omx_zeldec_context* c = from_app(app);
  if (c == nullptr || common(c, ZEL_SEM_VSINK, 3, e, d1)) return OMX_ErrorNone;
  if (e == OMX_EventBufferFlag && is_eos(d2)) {
    if (stale_eos(c, 0)) return OMX_ErrorNone;
    c->video_eos = 1;
    // No audio end is awaited for a file without sound, nor during a scan.
    if (c->video_only != 0 || c->scan_speed.load() != 1.0f) c->alsa_eos = 1;
    sink_ended(c, __func__);
  } else if (e == ZEVT_DISPLAY_INDEX && data != nullptr) {
    int32_t index = *static_cast<const int32_t*>(data);
    zel_video_omx_set_config(c, ZEL_H_VDEC, ZIDX_DISPLAY_INDEX, &index);
  } else if (e == ZEVT_SCAN_NEXT) {
    zel_video_omx_zeldec_set_scan_release(1);
  }
  return OMX_ErrorNone;
}

OMX_ERRORTYPE zel_video_omx_audiosinkEventHandler(OMX_HANDLETYPE, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2,
                                                  OMX_PTR) {
  zel_video_omx_zeldec_context* c = from_app(app);
  if (c == nullptr || common(c, ZEL_SEM_ASINK, 4, e, d1)) return OMX_ErrorNone;
  if (e == OMX_EventBufferFlag && is_eos(d2)) {
    if (stale_eos(c, 1)) return OMX_ErrorNone;
    c->alsa_eos = 1;
    if (d1 != 0) {
      // The audio path ended on an error it carries: the file ends with it.
      if (take_eos(c)) {
        end_capture(c);
        ZEL_Video_Dec_Post_Error(static_cast<int32_t>(d1));
        ZEL_Video_Dec_Post_EOF();
      }
      return OMX_ErrorNone;
    }
    // An audio file has no video end to wait for.
    if (c->has_video == 0) c->video_eos = 1;
    sink_ended(c, __func__);
  }
  return OMX_ErrorNone;
}

// Every data and clock port of the graph is tunnelled, so no component hands
// the client a buffer; one arriving all the same is not the client's to keep.
OMX_ERRORTYPE zel_video_omx_buffer_done(OMX_HANDLETYPE, OMX_PTR, OMX_BUFFERHEADERTYPE* buffer) {
  if (buffer == nullptr)
    zel_log_error("[%s] [%d] Ouch! In %s: had NULL buffer to output...\n", __func__, __LINE__, __func__);
  return OMX_ErrorNone;
}

// ---- Shared helpers -----------------------------------------------------------------

void zel_log_at(int level, const char* category, const char* format, ...) {
  if (!zel_log_enabled(level, category)) return;
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

namespace {
OMX_COMPONENTTYPE* handle_of(zel_video_omx_zeldec_context* c, int slot) {
  return (c == nullptr || slot < 0 || slot >= ZEL_H_SLOTS) ? nullptr : c->handle[slot];
}
}  // namespace

OMX_ERRORTYPE zel_video_omx_set_config(zel_video_omx_zeldec_context* c, int slot, OMX_INDEXTYPE index, void* data) {
  OMX_COMPONENTTYPE* h = handle_of(c, slot);
  return h == nullptr ? OMX_ErrorInvalidComponent : h->SetConfig(h, index, data);
}
OMX_ERRORTYPE zel_video_omx_get_config(zel_video_omx_zeldec_context* c, int slot, OMX_INDEXTYPE index, void* data) {
  OMX_COMPONENTTYPE* h = handle_of(c, slot);
  return h == nullptr ? OMX_ErrorInvalidComponent : h->GetConfig(h, index, data);
}
OMX_ERRORTYPE zel_video_omx_set_param(zel_video_omx_zeldec_context* c, int slot, OMX_INDEXTYPE index, void* data) {
  OMX_COMPONENTTYPE* h = handle_of(c, slot);
  return h == nullptr ? OMX_ErrorInvalidComponent : h->SetParameter(h, index, data);
}
OMX_ERRORTYPE zel_video_omx_get_param(zel_video_omx_zeldec_context* c, int slot, OMX_INDEXTYPE index, void* data) {
  OMX_COMPONENTTYPE* h = handle_of(c, slot);
  return h == nullptr ? OMX_ErrorInvalidComponent : h->GetParameter(h, index, data);
}
// A single value travels as the first word of a whole vendor record, so a
// component that reads a word further on never reads past what it was given.
OMX_ERRORTYPE zel_video_omx_set_config_word(zel_video_omx_zeldec_context* c, int slot, OMX_INDEXTYPE index,
                                            int32_t value) {
  zel_video_vendor_record rec{};
  rec.word[0] = value;
  return zel_video_omx_set_config(c, slot, index, &rec);
}
OMX_ERRORTYPE zel_video_omx_set_param_word(zel_video_omx_zeldec_context* c, int slot, OMX_INDEXTYPE index,
                                           int32_t value) {
  zel_video_vendor_record rec{};
  rec.word[0] = value;
  return zel_video_omx_set_param(c, slot, index, &rec);
}
OMX_ERRORTYPE zel_video_omx_send_command(zel_video_omx_zeldec_context* c, int slot, OMX_COMMANDTYPE cmd,
                                         OMX_U32 param) {
  OMX_COMPONENTTYPE* h = handle_of(c, slot);
  return h == nullptr ? OMX_ErrorInvalidComponent : h->SendCommand(h, cmd, param, nullptr);
}
