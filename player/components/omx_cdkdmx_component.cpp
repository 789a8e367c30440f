/*
 * Runs a source component that reads compressed samples through a demuxer function chosen by
 * container type and delivers them on a video output port (0) and an audio output port (1), next
 * to a clock input port (2). The client's settings arrive through SetParameter and SetConfig and
 * are stored in the private structure and in g_global, where the buffer side picks them up with
 * omx_load. The container type and the stream info must be set before Idle goes to Executing,
 * because Initialize derives the demuxer and both codings from them. Splitter containers are
 * served by separate threads; the others run in direct mode, where BufferMgmtCallback takes each
 * output buffer through stop, end, seek, read, copy and flag marking, in that order.
 */
#include "player/components/omx_cdkdmx_component.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "media/demux/codecmap/cdk_codec_map.h"
#include "omx/omx_base_audio_port.h"
#include "omx/omx_base_port.h"
#include "omx/omx_base_video_port.h"
#include "omx/omx_log.h"
#include "omx/omx_vendor.h"
#include "platform/zel_time.h"
#include "player/components/omx_base_clock_port.h"

namespace {

// Guards g_instances, which the constructor raises and the destructor lowers, possibly on
// different threads.
std::mutex g_instance_mutex;
int g_instances = 0;
// Stream state outside the private structure; its two-element arrays use index 0 for video and 1
// for audio. Initialize clears it as a whole, so the first buffers after it carry the start flag
// again.
cdkdmx_global_t g_global;

omx_cdkdmx_component_PrivateType* dmx_private(OMX_HANDLETYPE handle) {
  return static_cast<omx_cdkdmx_component_PrivateType*>(omx_base_private(handle));
}

constexpr OMX_U32 kVideoPort = 0;
constexpr OMX_U32 kAudioPort = 1;
constexpr OMX_U32 kClockPort = 2;
constexpr OMX_U32 kPortCount = 3;
// Milliseconds between two audio samples beyond which note_sample_time asks for a restart of the
// decoder's output; a gap of exactly 5000 is not yet a jump.
constexpr int32_t kPtsJumpMs = 5000;
constexpr int kSeqHeaderTries = 256;

// With a limit of 2.0, the speeds 0.5, 1.0 and 2.0 are no scan, while 8.0 and -4.0 are. Zero is no
// scan either.
bool is_scan_speed(const omx_cdkdmx_component_PrivateType* p) {
  const float s = cdkdmx_fload(p->speed);
  return s > cdkdmx_fload(p->real_speed_limit) || s < 0.0f;
}

// Reads the 32-bit word at a word index, not a byte offset: word 39 starts at byte 156. Nothing
// here knows the size of the structure, so the client's must reach past that word. The memcpy
// makes alignment irrelevant.
OMX_U32 u32_at(OMX_PTR structure, int word) {
  OMX_U32 v;
  memcpy(&v, static_cast<const uint8_t*>(structure) + 4 * word, sizeof v);
  return v;
}

// Decides between the two modes: a listed type is fed to the ports by the splitter threads,
// another one, such as 9, is read buffer by buffer in direct mode.
bool splitter_container(OMX_S32 type) {
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 11: return true;
    default: return false;
  }
}

// Maps the decoder id found from the stream's fourcc to the OpenMAX coding. The default is a
// refusal: Initialize fails when it gets OMX_VIDEO_CodingUnused for an enabled video port.
OMX_U32 video_coding_of(OMX_S32 id) {
  switch (id) {
    case 0: return OMX_VIDEO_CodingAVC;
    case 1:
    case 8: return OMX_VIDEO_CodingWMV;
    case 2: return OMX_VIDEO_CodingMPEG2;
    case 3:
    case 5: return OMX_VIDEO_CodingMPEG4;
    case 4:
    case 9: return OMX_VIDEO_CodingH263;
    case 6: return OMX_VIDEO_CodingRV;
    case 10: return OMX_VIDEO_CodingMJPEG;
    default: return OMX_VIDEO_CodingUnused;
  }
}

OMX_U32 audio_coding_of(int32_t type) {
  switch (type) {
    case 0: return OMX_AUDIO_CodingAAC;
    case 16: return OMX_AUDIO_CodingPCM;
    default: return OMX_AUDIO_CodingMP3;  // MPEG audio, and whatever no decoder claims
  }
}

// A disabled video port means an audio-only play: the end, start and seek logic then treats the
// video as already ended or started and lets the audio port do its work.
bool video_port_enabled(omx_cdkdmx_component_PrivateType* p) { return PORT_IS_ENABLED(p->ports[kVideoPort]); }

}  // namespace

cdkdmx_global_t* cdkdmx_global() { return &g_global; }

OMX_ERRORTYPE omx_cdkdmx_component_Create(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  return omx_cdkdmx_component_Constructor(handle, name);
}

// ---- Construction -------------------------------------------------------------

OMX_ERRORTYPE omx_cdkdmx_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  // A private structure that is already attached is kept; otherwise a zeroed one is made. The
  // zeroing matters, since the fields not set below rely on starting as 0 or null.
  if (!handle) return OMX_ErrorBadParameter;
  if (!handle->pComponentPrivate) {
    handle->pComponentPrivate = calloc(1, sizeof(omx_cdkdmx_component_PrivateType));
    if (!handle->pComponentPrivate) return OMX_ErrorInsufficientResources;
  }
  OMX_ERRORTYPE err = omx_base_source_Constructor(handle, name);
  omx_cdkdmx_component_PrivateType* p = dmx_private(handle);
  // Set before the base's result is looked at, so that the structure names this destructor even
  // when the base constructor failed.
  p->destructor = omx_cdkdmx_component_Destructor;
  if (err != OMX_ErrorNone) return err;

  p->sPortTypesParam[OMX_PortDomainIndexVideo].nPorts = 1;
  p->sPortTypesParam[OMX_PortDomainIndexVideo].nStartPortNumber = kVideoPort;
  p->sPortTypesParam[OMX_PortDomainIndexAudio].nPorts = 1;
  p->sPortTypesParam[OMX_PortDomainIndexAudio].nStartPortNumber = kAudioPort;
  p->sPortTypesParam[OMX_PortDomainIndexOther].nPorts = 1;
  p->sPortTypesParam[OMX_PortDomainIndexOther].nStartPortNumber = kClockPort;
  p->ports = static_cast<omx_base_PortType**>(calloc(kPortCount, sizeof(omx_base_PortType*)));
  if (!p->ports) return OMX_ErrorInsufficientResources;
  // The last argument tells an input from an output: video and audio deliver buffers, the clock
  // port takes them in.
  if (base_video_port_Constructor(handle, &p->ports[kVideoPort], kVideoPort, OMX_FALSE) != OMX_ErrorNone ||
      base_audio_port_Constructor(handle, &p->ports[kAudioPort], kAudioPort, OMX_FALSE) != OMX_ErrorNone ||
      base_clock_port_Constructor(handle, &p->ports[kClockPort], kClockPort, OMX_TRUE) != OMX_ErrorNone)
    return OMX_ErrorInsufficientResources;
  p->ports[kVideoPort]->sPortParam.nBufferSize = CDKDMX_VIDEO_BUFFER_SIZE;
  p->ports[kAudioPort]->sPortParam.nBufferSize = CDKDMX_AUDIO_BUFFER_SIZE;

  // The direct-mode function is the default; setting the container type replaces it when the
  // splitter is needed.
  p->BufferMgmtFunction = omx_base_source_twoport_BufferMgmtFunction;
  p->BufferMgmtCallback = omx_cdkdmx_component_BufferMgmtCallback;
  p->messageHandler = omx_cdkdmx_component_MessageHandler;
  handle->GetExtensionIndex = omx_cdkdmx_component_GetExtensionIndex;
  handle->GetParameter = omx_cdkdmx_component_GetParameter;
  handle->SetParameter = omx_cdkdmx_component_SetParameter;
  handle->GetConfig = omx_cdkdmx_component_GetConfig;
  handle->SetConfig = omx_cdkdmx_component_SetConfig;

  {
    // A refused second instance leaves the counter as it was.
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    if (g_instances >= 1) {
      OMX_ERROR("only one demuxer may exist\n");
      return OMX_ErrorInsufficientResources;
    }
    ++g_instances;
    // Tells the destructor that this instance is in the count. A refused one keeps 0 here, so
    // destroying it cannot bring g_instances down to 0 while the first demuxer still lives.
    p->counted = 1;
  }

  p->init_sem = tsem_new();
  p->stop_ack_sem = tsem_new();
  p->split_confirm_sem = tsem_new();
  p->split_wake_sem = tsem_new();
  p->file_name_size = 1024;
  p->file_name = static_cast<char*>(calloc(1, p->file_name_size));
  p->timestamps = index_queue_init(16);
  if (!p->init_sem || !p->stop_ack_sem || !p->split_confirm_sem || !p->split_wake_sem || !p->file_name ||
      !p->timestamps)
    return OMX_ErrorInsufficientResources;
  // The loop index serves as sender index and port index at once: 0 is video, 1 is audio.
  for (int i = 0; i < 2; ++i) {
    cdkdmx_sender& s = p->senders[i];
    s.port_index = static_cast<OMX_U32>(i);
    s.created = -1;
    s.wait_sem = tsem_new();
    s.sync_sem = tsem_new();
    s.confirm_sem = tsem_new();
    s.wake_sem = tsem_new();
    if (!s.wait_sem || !s.sync_sem || !s.confirm_sem || !s.wake_sem) return OMX_ErrorInsufficientResources;
    pthread_mutex_init(&p->sender_mutex[i], nullptr);
  }
  p->split_created = -1;
  // Starting values. Initialize replaces the audio coding from the stream info, and the video
  // coding when the video port is enabled.
  p->video_coding = OMX_VIDEO_CodingMPEG2;
  p->audio_coding = OMX_AUDIO_CodingMIDI;
  memset(&p->sCDmxInfo, 0, sizeof p->sCDmxInfo);
  p->prev_speed = p->speed = 1.0f;
  // Until the client raises the limit, a speed above 1.0 is handled as a scan, not as a fast play
  // with continuous reading.
  p->real_speed_limit = 1.0f;
  setHeader(&p->time_position, sizeof p->time_position);
  // Position 0 is a real seek target, the start of the stream, so the absence of a seek needs its
  // own value here and in seek_target_us.
  p->time_position.nTimestamp = CDKDMX_NO_SEEK;
  p->seek_target_us = CDKDMX_NO_SEEK;
  // Negative means not captured yet; fill_buffer then takes the time of the first video sample it
  // copies, and 0 is a valid one.
  p->video_start_time = -1;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE omx_cdkdmx_component_Destructor(OMX_COMPONENTTYPE* handle) {
  omx_cdkdmx_component_PrivateType* p = dmx_private(handle);
  // The splitter threads end first: their buffers go back to the ports, and
  // the base, which then takes the component apart, finds nobody using them.
  if (omx_load(p->initialised) && p->splitter) omx_cdkdmx_splitter_stop(p);
  OMX_ERRORTYPE err = omx_base_source_Destructor(handle);
  // Deinit has already freed and cleared the work buffer after a normal return to Loaded; free
  // then gets null and does nothing.
  free(p->work);
  p->work = nullptr;
  p->initialised = 0;
  index_queue_deinit(p->timestamps);
  p->timestamps = nullptr;
  tsem_delete(p->init_sem);
  tsem_delete(p->stop_ack_sem);
  tsem_delete(p->split_confirm_sem);
  tsem_delete(p->split_wake_sem);
  for (int i = 0; i < 2; ++i) {
    tsem_delete(p->senders[i].wait_sem);
    tsem_delete(p->senders[i].sync_sem);
    tsem_delete(p->senders[i].confirm_sem);
    tsem_delete(p->senders[i].wake_sem);
    if (p->senders[i].wait_sem || p->senders[i].sync_sem) pthread_mutex_destroy(&p->sender_mutex[i]);
    p->senders[i].wait_sem = p->senders[i].sync_sem = p->senders[i].confirm_sem = nullptr;
  }
  free(p->file_name);
  p->file_name = nullptr;
  if (p->ports) {
    for (OMX_U32 i = 0; i < kPortCount; ++i)
      if (p->ports[i]) p->ports[i]->destructor(p->ports[i]);
    free(p->ports);
    p->ports = nullptr;
  }
  // Only an instance that raised the count lowers it, under the same lock, which makes room for a
  // new demuxer.
  if (p->counted) {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    --g_instances;
    p->counted = 0;
  }
  return err;
}

// ---- Initialize and Deinit ------------------------------------------------------

static OMX_ERRORTYPE omx_cdkdmx_component_Initialize(omx_cdkdmx_component_PrivateType* p) {
  // The container type must be known by now. When it has no demuxer the error goes back through
  // the message handler and the change to Executing does not take place.
  p->demux = cdk_dmx_get_demuxer(p->container_type);
  if (!p->demux) {
    OMX_ERROR("no demuxer for container type %d\n", static_cast<int>(p->container_type));
    return OMX_ErrorBadParameter;
  }
  cdmx_rec_resend_seq_header();
  // A component can go back to Loaded and start again, so the marks of the earlier play are
  // cleared: an end state left standing would turn the first buffers into an end of stream.
  p->end_state = 0;
  p->last_video_time = p->last_audio_time = 0;
  p->video_start_time = -1;
  p->seek_done = p->packet_too_large = 0;
  p->seq_header_found = 0;
  p->eos_event_sent[0] = p->eos_event_sent[1] = 0;
  p->eos_out[0] = p->eos_out[1] = 0;
  p->frame_counter = p->audio_sequence = 0;
  memset(&g_global, 0, sizeof g_global);
  // The clearing above would leave 0, which is a position, so the value for no seek is put back at
  // once.
  g_global.split_seek_target_us = CDKDMX_NO_SEEK;
  p->scan_step = 1000;

  p->work = static_cast<uint8_t*>(malloc(CDKDMX_WORK_BUFFER_SIZE));
  if (!p->work) return OMX_ErrorInsufficientResources;
  memset(&p->input, 0, sizeof p->input);
  memset(&p->output, 0, sizeof p->output);
  // The demuxer receives this buffer and its size with each call through p->input; what it read
  // comes back in p->output.
  p->input.buffer = p->work;
  p->input.buffer_size = CDKDMX_WORK_BUFFER_SIZE;

  const cdmx_video_info_t& v = p->sCDmxInfo.m_sVideoInfo;
  OMX_DEBUG("##########################################\n");
  OMX_DEBUG("frame rate %d, width %d, height %d\n", v.m_iFrameRate, v.m_iWidth, v.m_iHeight);
  OMX_DEBUG("##########################################\n");
  if (video_port_enabled(p)) {
    p->vdec_id = cdk_vdec_type_from_fourcc(static_cast<uint32_t>(v.m_iFourCC));
    p->video_coding = video_coding_of(p->vdec_id);
    // An unknown codec is reported as an event as well as an error result. The work buffer is
    // given back first, so a later attempt starts from nothing.
    if (p->video_coding == OMX_VIDEO_CodingUnused) {
      omx_base_component_event(p, OMX_EventError, OMX_ErrorFormatNotDetected, 0, nullptr);
      OMX_ERROR("Trouble in %s No Video Coding Type Selected (only H264 and MPEG4 codecs supported)\n", __func__);
      free(p->work);
      p->work = nullptr;
      return OMX_ErrorBadParameter;
    }
    OMX_PARAM_PORTDEFINITIONTYPE& def = p->ports[kVideoPort]->sPortParam;
    def.format.video.eCompressionFormat = static_cast<OMX_VIDEO_CODINGTYPE>(p->video_coding);
    def.format.video.nFrameWidth = static_cast<OMX_U32>(v.m_iWidth);
    def.format.video.nFrameHeight = static_cast<OMX_U32>(v.m_iHeight);
    def.format.video.xFramerate = static_cast<OMX_U32>(v.m_iFrameRate);
    // The coding is held twice, in the port definition and in the port format structure that
    // GetParameter reads for the format query; both must agree.
    static_cast<omx_base_video_PortType*>(p->ports[kVideoPort])->sVideoParam.eCompressionFormat =
        static_cast<OMX_VIDEO_CODINGTYPE>(p->video_coding);
    // With the mark set, the first video buffer goes straight to the normal read and skips the
    // search for a sequence header.
    if (p->container_type == CDK_CONTAINER_RM) p->seq_header_found = 1;
  } else {
    // An audio file: nothing waits for a video sequence header.
    p->vdec_id = CDK_VDEC_TYPE_NONE;
    p->seq_header_found = 1;
  }
  p->audio_coding =
      audio_coding_of(cdk_adec_type_from_tag(static_cast<uint32_t>(p->sCDmxInfo.m_sAudioInfo.m_iFormatId)));
  auto* aport = static_cast<omx_base_audio_PortType*>(p->ports[kAudioPort]);
  aport->sPortParam.format.audio.eEncoding = static_cast<OMX_AUDIO_CODINGTYPE>(p->audio_coding);
  aport->sAudioParam.eEncoding = static_cast<OMX_AUDIO_CODINGTYPE>(p->audio_coding);

  // The threads start after the demuxer, the work buffer and the port formats are set up. If they
  // cannot start, the work buffer is released and the component stays uninitialised.
  if (p->splitter) {
    OMX_ERRORTYPE err = omx_cdkdmx_splitter_start(p);
    if (err != OMX_ErrorNone) {
      free(p->work);
      p->work = nullptr;
      return err;
    }
  }
  // Set after everything the buffer side uses is ready, because a buffer that finds it set no
  // longer waits. The post then lets go a buffer that came earlier.
  omx_store(p->initialised, 1);
  tsem_up(p->init_sem);
  return OMX_ErrorNone;
}

static OMX_ERRORTYPE omx_cdkdmx_component_Deinit(omx_cdkdmx_component_PrivateType* p) {
  // The splitter threads end before the work buffer is freed, so none of them is running when it
  // goes.
  if (p->splitter) omx_cdkdmx_splitter_stop(p);
  free(p->work);
  p->work = nullptr;
  omx_store(p->initialised, 0);
  // Takes away the post left by Initialize; without this a buffer arriving before the next
  // Initialize would not wait for it.
  tsem_reset(p->init_sem);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE omx_cdkdmx_component_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* message) {
  // The component's own work is done before the base carries out the state change. A failed
  // Initialize returns without calling the base, while a failed Deinit is logged and the change
  // goes on. Idle to Executing without a visit to Loaded in between finds the component
  // initialised and keeps its resources.
  omx_cdkdmx_component_PrivateType* p = dmx_private(handle);
  if (message->messageType == OMX_CommandStateSet) {
    const OMX_STATETYPE from = omx_load(p->state);
    const OMX_U32 to = message->messageParam;
    if (from == OMX_StateIdle && to == OMX_StateExecuting && !omx_load(p->initialised)) {
      OMX_ERRORTYPE err = omx_cdkdmx_component_Initialize(p);
      if (err != OMX_ErrorNone) {
        OMX_ERROR("In %s  cdk dmx component Init Failed Error=%x\n", __func__, static_cast<unsigned>(err));
        return err;
      }
    } else if (from == OMX_StateIdle && to == OMX_StateLoaded && omx_load(p->initialised)) {
      OMX_ERRORTYPE err = omx_cdkdmx_component_Deinit(p);
      if (err != OMX_ErrorNone)
        OMX_ERROR("In %s  cdk dmx component DeInit Failed Error=%x\n", __func__, static_cast<unsigned>(err));
    } else if (from == OMX_StateExecuting && to == OMX_StateIdle && p->splitter && omx_load(p->scan_started)) {
      // A scan in progress is let go before the base handles the change to Idle, and scan_release
      // also ends the wait of a video buffer.
      omx_cdkdmx_release_scan_barrier(p);
      omx_store(p->scan_release, 1);
      omx_store(p->scan_started, 0);
      OMX_DEBUG("scan->idle~~ ok\n");
    }
  }
  return omx_base_component_MessageHandler(handle, message);
}

// ---- Parameters and configurations ----------------------------------------------

OMX_ERRORTYPE omx_cdkdmx_component_GetExtensionIndex(OMX_HANDLETYPE, OMX_STRING name, OMX_INDEXTYPE* index) {
  static const struct {
    const char* name;
    OMX_U32 index;
  } kNames[] = {
      {"OMX.zel.index.param.parser.inputfilename", CDKDMX_INDEX_INPUT_FILENAME},
      {"OMX.zel.index.config.videoextradata", CDKDMX_INDEX_VIDEO_EXTRADATA},
      {"OMX.zel.index.config.audioextradata", CDKDMX_INDEX_AUDIO_EXTRADATA},
      {"OMX.zel.index.param.parser.mediainfo", CDKDMX_INDEX_MEDIAINFO},
  };
  // Names must match exactly; a null argument and an unknown name both give OMX_ErrorBadParameter,
  // and the index is then left untouched.
  if (!name || !index) return OMX_ErrorBadParameter;
  for (const auto& n : kNames)
    if (strcmp(name, n.name) == 0) {
      *index = static_cast<OMX_INDEXTYPE>(n.index);
      return OMX_ErrorNone;
    }
  return OMX_ErrorBadParameter;
}

OMX_ERRORTYPE omx_cdkdmx_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_cdkdmx_component_PrivateType* p = dmx_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  OMX_ERRORTYPE err;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamAudioInit:
      if ((err = checkHeader(structure, sizeof(OMX_PORT_PARAM_TYPE))) != OMX_ErrorNone) return err;
      memcpy(structure, &p->sPortTypesParam[OMX_PortDomainIndexAudio], sizeof(OMX_PORT_PARAM_TYPE));
      return OMX_ErrorNone;
    case OMX_IndexParamVideoInit:
      if ((err = checkHeader(structure, sizeof(OMX_PORT_PARAM_TYPE))) != OMX_ErrorNone) return err;
      memcpy(structure, &p->sPortTypesParam[OMX_PortDomainIndexVideo], sizeof(OMX_PORT_PARAM_TYPE));
      return OMX_ErrorNone;
    case OMX_IndexParamAudioPortFormat: {
      auto* f = static_cast<OMX_AUDIO_PARAM_PORTFORMATTYPE*>(structure);
      if ((err = checkHeader(structure, sizeof *f)) != OMX_ErrorNone) return err;
      if (f->nPortIndex > kAudioPort) return OMX_ErrorBadPortIndex;
      auto* port = static_cast<omx_base_audio_PortType*>(p->ports[kAudioPort]);
      memcpy(f, &port->sAudioParam, sizeof *f);
      f->eEncoding = port->sPortParam.format.audio.eEncoding;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamVideoPortFormat: {
      auto* f = static_cast<OMX_VIDEO_PARAM_PORTFORMATTYPE*>(structure);
      if ((err = checkHeader(structure, sizeof *f)) != OMX_ErrorNone) return err;
      if (f->nPortIndex != kVideoPort) return OMX_ErrorBadPortIndex;
      auto* port = static_cast<omx_base_video_PortType*>(p->ports[kVideoPort]);
      f->eCompressionFormat = port->sVideoParam.eCompressionFormat;
      f->eColorFormat = port->sVideoParam.eColorFormat;
      f->xFramerate = port->sVideoParam.xFramerate;
      return OMX_ErrorNone;
    }
    // Picks four values out of the stream info. They are zero until the client has set it through
    // CDKDMX_INDEX_STREAM_INFO, because the constructor clears the structure.
    case CDKDMX_INDEX_MEDIAINFO: {
      auto* m = static_cast<cdkdmx_media_info_t*>(structure);
      if ((err = checkHeader(structure, sizeof *m)) != OMX_ErrorNone) return err;
      m->nChannels = static_cast<OMX_U32>(p->sCDmxInfo.m_sAudioInfo.m_iChannels);
      m->nBitsPerSample = static_cast<OMX_U32>(p->sCDmxInfo.m_sAudioInfo.m_iBitsPerSample);
      m->nSampleRate = static_cast<OMX_U32>(p->sCDmxInfo.m_sAudioInfo.m_iSamplePerSec);
      m->nDurationMs = static_cast<OMX_U32>(p->sCDmxInfo.m_iDuration);
      return OMX_ErrorNone;
    }
    // The whole structure is copied and no header is checked, so the client's memory must hold the
    // full cdmx_info_t.
    case CDKDMX_INDEX_STREAM_INFO: memcpy(structure, &p->sCDmxInfo, sizeof p->sCDmxInfo); return OMX_ErrorNone;
    // 18 bytes are the 17 characters and the closing zero.
    case CDKDMX_INDEX_INPUT_FILENAME: memcpy(structure, "still no filename", 18); return OMX_ErrorNone;
    case CDKDMX_INDEX_VIDEO_EXTRADATA:
    case CDKDMX_INDEX_AUDIO_EXTRADATA: memset(structure, 0, 12); return OMX_ErrorNone;
    default: return omx_base_component_GetParameter(handle, index, structure);
  }
}

OMX_ERRORTYPE omx_cdkdmx_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_cdkdmx_component_PrivateType* p = dmx_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  OMX_ERRORTYPE err;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamAudioPortFormat: {
      auto* f = static_cast<OMX_AUDIO_PARAM_PORTFORMATTYPE*>(structure);
      if ((err = omx_base_component_ParameterSanityCheck(handle, f->nPortIndex, f, sizeof *f)) != OMX_ErrorNone) {
        OMX_ERROR("In %s Parameter Check Error=%x\n", __func__, static_cast<unsigned>(err));
        return err;
      }
      if (f->nPortIndex != kAudioPort) return OMX_ErrorBadPortIndex;
      auto* port = static_cast<omx_base_audio_PortType*>(p->ports[kAudioPort]);
      // The format goes into the stored parameter and its encoding also into the port definition,
      // because the format query takes the encoding from the latter.
      memcpy(&port->sAudioParam, f, sizeof *f);
      port->sPortParam.format.audio.eEncoding = f->eEncoding;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamVideoPortFormat: {
      auto* f = static_cast<OMX_VIDEO_PARAM_PORTFORMATTYPE*>(structure);
      if ((err = omx_base_component_ParameterSanityCheck(handle, f->nPortIndex, f, sizeof *f)) != OMX_ErrorNone) {
        OMX_ERROR("In %s Parameter Check Error=%x\n", __func__, static_cast<unsigned>(err));
        return err;
      }
      if (f->nPortIndex != kVideoPort) return OMX_ErrorBadPortIndex;
      auto* port = static_cast<omx_base_video_PortType*>(p->ports[kVideoPort]);
      memcpy(&port->sVideoParam, f, sizeof *f);
      port->sPortParam.format.video.eCompressionFormat = f->eCompressionFormat;
      port->sPortParam.format.video.eColorFormat = f->eColorFormat;
      port->sPortParam.format.video.xFramerate = f->xFramerate;
      return OMX_ErrorNone;
    }
    // Initialize reads the fourcc, the audio format id and the picture size from this copy, so it
    // has to arrive before the change to Executing.
    case CDKDMX_INDEX_STREAM_INFO: memcpy(&p->sCDmxInfo, structure, sizeof p->sCDmxInfo); return OMX_ErrorNone;
    // Type 3, for example, sets splitter to 1 and installs the splitter's buffer function; type 9
    // sets 0 and keeps direct mode.
    case CDKDMX_INDEX_CONTAINER: {
      p->container_type = static_cast<OMX_S32>(u32_at(structure, 0));
      p->splitter = splitter_container(p->container_type) ? 1 : 0;
      if (p->splitter) OMX_DEBUG("is_need_splitter_thread ok~~  %d\n", static_cast<int>(p->container_type));
      // The splitter threads feed the ports; the framework's buffer thread
      // then only answers flushes.
      p->bStop = p->splitter;
      p->BufferMgmtFunction = p->splitter ? omx_cdkdmx_splitter_BufferMgmtFunction
                                          : omx_base_source_twoport_BufferMgmtFunction;
      return OMX_ErrorNone;
    }
    case CDKDMX_INDEX_STREAM_TYPE:
      // The ids are written before the flag is raised, so the side that sees the flag finds the
      // new selection in place.
      memcpy(&p->stream_type, structure, sizeof p->stream_type);
      omx_store(p->stream_select_pending, 1);
      return OMX_ErrorNone;
    case CDKDMX_INDEX_SCAN_END:
      omx_store(p->scan_end, static_cast<OMX_S32>(u32_at(structure, 0)));
      return OMX_ErrorNone;
    case CDKDMX_INDEX_AUDIO_DISABLED: omx_store(p->audio_disabled, u32_at(structure, 37)); return OMX_ErrorNone;
    case CDKDMX_INDEX_NAL_AUD:
      p->nal_aud_found = u32_at(structure, 0);
      OMX_DEBUG("omx_cdkdmx_component_Private->nal_aud_found %d\n", static_cast<int>(p->nal_aud_found));
      return OMX_ErrorNone;
    case CDKDMX_INDEX_INPUT_FILENAME: {
      const char* name = static_cast<const char*>(structure);
      // The length includes the closing zero: a name of 1023 characters fits the first buffer of
      // 1024 bytes, one of 1024 characters needs a new buffer of 1025.
      const size_t need = strlen(name) + 1;
      if (need > p->file_name_size) {
        char* bigger = static_cast<char*>(malloc(need));
        if (!bigger) return OMX_ErrorInsufficientResources;
        // The old name is released after the new memory is certain, so a failed allocation leaves
        // the earlier name valid. The buffer never shrinks.
        free(p->file_name);
        p->file_name = bigger;
        p->file_name_size = need;
      }
      memcpy(p->file_name, name, need);
      return OMX_ErrorNone;
    }
    default: return omx_base_component_SetParameter(handle, index, structure);
  }
}

OMX_ERRORTYPE omx_cdkdmx_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_cdkdmx_component_PrivateType* p = dmx_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  switch (static_cast<OMX_U32>(index)) {
    case CDKDMX_INDEX_VIDEO_EXTRADATA:
    case CDKDMX_INDEX_AUDIO_EXTRADATA: {
      // Three words: 1 for audio or 0 for video, then 1024, then 0.
      const OMX_U32 words[3] = {static_cast<OMX_U32>(index) == CDKDMX_INDEX_AUDIO_EXTRADATA ? 1u : 0u, 1024, 0};
      memcpy(structure, words, sizeof words);
      return OMX_ErrorNone;
    }
    case CDKDMX_INDEX_EOF_STATE: {
      // The client polls this for the end of the play: 0 while nothing has ended, otherwise the
      // CDKDMX_END bits or CDKDMX_END_ALL.
      const OMX_U32 end = omx_load(p->end_state);
      OMX_DEBUG("OMX_IndexVendorGetDemuxerEOFState [%x][%d]\n", end, end);
      memcpy(structure, &end, sizeof end);
      return OMX_ErrorNone;
    }
    default: return omx_base_component_GetConfig(handle, index, structure);
  }
}

namespace {

void speed_change(omx_cdkdmx_component_PrivateType* p, float speed) {
  // Both values are read before the new speed is stored, since the decisions below depend on the
  // speed being left.
  const float old = cdkdmx_fload(p->speed);
  const float limit = cdkdmx_fload(p->real_speed_limit);
  cdkdmx_fstore(p->prev_speed, old);
  cdkdmx_fstore(p->speed, speed);
  // The step of a scan in milliseconds: 16.0 and -32.0 give 4000, 8.0 gives 1000. With
  // no_long_step set it stays 1000 at each speed.
  const bool long_step = (speed >= 16.0f || speed <= -16.0f) && !omx_load(p->no_long_step);
  omx_store(p->scan_step, long_step ? 4000 : 1000);
  // Going from a trick speed back to 1.0 leaves a hole in the sound, so the next audio buffer is
  // marked as a sync point. Going from 2.0 to 1.0 does this; 0.0 to 1.0 does not, because the
  // audio continues where it stood.
  if (old != 1.0f && old != 0.0f && speed == 1.0f) omx_store(g_global.syncframe_pending[1], 1);
  // Looks at the old speed only: leaving 8.0 with a limit of 2.0 releases the barrier whether the
  // new speed is 1.0 or 16.0.
  if (old < 0.0f || old > limit) {
    omx_store(p->normal_play_resumed, 1);
    omx_cdkdmx_release_scan_barrier(p);
  }
  // A failure or an end met at the old speed must not end the play at the new one.
  omx_store(p->scan_first_step_done, 0);
  omx_store(p->scan_failed, 0);
  omx_store(p->end_state, 0);
  // Woken last, so the splitter finds the new speed and the cleared marks.
  if (p->splitter) omx_cdkdmx_wake_splitter(p);
}

}  // namespace

OMX_ERRORTYPE omx_cdkdmx_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_cdkdmx_component_PrivateType* p = dmx_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  OMX_ERRORTYPE err;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexConfigTimePosition: {
      auto* t = static_cast<OMX_TIME_CONFIG_TIMESTAMPTYPE*>(structure);
      const OMX_U32 ports = omx_base_component_port_count(p);
      // An index the component does not have is refused before the header is checked; of the
      // existing ports, the video port alone accepts a seek.
      if (t->nPortIndex >= ports) {
        OMX_ERROR("Bad Port index %i when the component has %i ports\n", static_cast<int>(t->nPortIndex),
                  static_cast<int>(ports));
        return OMX_ErrorBadPortIndex;
      }
      if ((err = checkHeader(t, sizeof *t)) != OMX_ErrorNone) return err;
      if (t->nPortIndex != kVideoPort) return OMX_ErrorBadPortIndex;
      p->time_position = *t;
      if (p->splitter) omx_cdkdmx_request_barrier(p, false);
      // A seek during a slow or fast play is the return to normal speed (the
      // client sets 1.0 right after it). The splitter takes the seek at once
      // and reads ahead, dropping the sound of every sample it reads at
      // another speed: a short rest of a record would be read whole before
      // the speed came, and no sound would follow the seek, nor the pictures
      // that wait for it. So the normal speed comes with the seek.
      const float speed = cdkdmx_fload(p->speed);
      // With a limit of 2.0 this resets 0.5 and 1.5 to 1.0. A pause (0.0), a reverse speed and a
      // scan at 8.0 are left as they are.
      if (speed > 0.0f && speed != 1.0f && speed <= cdkdmx_fload(p->real_speed_limit)) speed_change(p, 1.0f);
      // The target is in microseconds. It is stored after the speed change and before the wake-up,
      // so the splitter finds both.
      omx_store(p->seek_target_us, t->nTimestamp);
      if (p->splitter) omx_cdkdmx_wake_splitter(p);
      return OMX_ErrorNone;
    }
    case CDKDMX_INDEX_STOP: {
      // A post left from an earlier stop must not answer this one.
      tsem_reset(p->stop_ack_sem);
      omx_store(p->stop, u32_at(structure, 39));
      // Threads waiting at the scan barrier or on a semaphore would not notice the stop word, so
      // each kind of wait is ended here.
      if (p->splitter) {
        omx_store(g_global.play_start, 1);
        omx_cdkdmx_release_scan_barrier(p);
        omx_cdkdmx_wake_threads(p);
      }
      // The acknowledgement comes from the buffer side, which must meet the stop first. After two
      // seconds the wait is given up with a log line, and the client still gets OMX_ErrorNone.
      if (!tsem_down_timewait_ms(p->stop_ack_sem, 2000)) OMX_ERROR("%s dmx sync stop timeout!!\n", p->name);
      return OMX_ErrorNone;
    }
    // Accepted without effect, so that a client setting them gets no error.
    case 0x7f00007c:
    case 0x7f00007e: return OMX_ErrorNone;
    case CDKDMX_INDEX_EOF_STATE: omx_store(p->end_state, u32_at(structure, 0)); return OMX_ErrorNone;
    case CDKDMX_INDEX_STREAM_TYPE: {
      memcpy(&p->stream_type, structure, sizeof p->stream_type);
      OMX_DEBUG("%s %d OMX_IndexVendorDemuxStreamType VID:%d AID:%d \n", __func__, __LINE__,
                static_cast<int>(p->stream_type.video_id), static_cast<int>(p->stream_type.audio_id));
      omx_store(p->stream_select_pending, 1);
      return OMX_ErrorNone;
    }
    case CDKDMX_INDEX_SCAN_STEP:
      omx_store(p->scan_step_override, static_cast<OMX_S32>(u32_at(structure, 0)));
      return OMX_ErrorNone;
    case CDKDMX_INDEX_SPEED: {
      float s;
      memcpy(&s, structure, sizeof s);
      speed_change(p, s);
      return OMX_ErrorNone;
    }
    case CDKDMX_INDEX_ACCURATE:
      omx_store(p->accurate_mode, u32_at(structure, 0));
      OMX_DEBUG("[OMX_CDKDMX]SetConfig SET ACCURATE MODE[%d]\n", static_cast<int>(p->accurate_mode));
      return OMX_ErrorNone;
    case CDKDMX_INDEX_AUDIO_SYNC: omx_store(p->audio_sync_request, u32_at(structure, 0)); return OMX_ErrorNone;
    case CDKDMX_INDEX_SCAN_RELEASE: omx_store(p->scan_release, u32_at(structure, 0)); return OMX_ErrorNone;
    case CDKDMX_INDEX_AUDIO_CATCHUP: omx_store(p->audio_catchup, u32_at(structure, 0)); return OMX_ErrorNone;
    case CDKDMX_INDEX_DECODE_FIRST: omx_store(p->decode_first_only, u32_at(structure, 0)); return OMX_ErrorNone;
    case CDKDMX_INDEX_AUDIO_HOLD: {
      const OMX_U32 hold = u32_at(structure, 0);
      omx_store(p->audio_hold, hold);
      // Releasing the hold brings the audio back in line: the catch-up request skips samples older
      // than the video, and the time of 0 makes a sample later than 5000 ms look like a jump,
      // which marks it as a sync point once the audio stream has started and no seek is in
      // progress.
      if (hold == 0) {
        omx_store(p->last_audio_time, 0);
        omx_store(p->audio_catchup, 1);
      }
      return OMX_ErrorNone;
    }
    // Takes effect whatever the structure contains; there is no value that switches it off.
    case CDKDMX_INDEX_NO_LONG_STEP: omx_store(p->no_long_step, 1); return OMX_ErrorNone;
    case CDKDMX_INDEX_SUBTITLE: omx_store(p->subtitle_enable, u32_at(structure, 0)); return OMX_ErrorNone;
    case CDKDMX_INDEX_SPEED_LIMIT: {
      float s;
      memcpy(&s, structure, sizeof s);
      // The border between a continuous fast play and a scan. It does not touch the running speed,
      // but the next buffer is judged by the new limit.
      cdkdmx_fstore(p->real_speed_limit, s);
      OMX_DEBUG("[CDKDMX] Real Speed Limit : %f \n", static_cast<double>(s));
      return OMX_ErrorNone;
    }
    case CDKDMX_INDEX_SCAN_START:
      omx_store(p->scan_start, static_cast<OMX_S32>(u32_at(structure, 0)));
      return OMX_ErrorNone;
    case CDKDMX_INDEX_NO_NAP: omx_store(p->no_nap, u32_at(structure, 0)); return OMX_ErrorNone;
    default: return omx_base_component_SetConfig(handle, index, structure);
  }
}

// ---- Shared helpers --------------------------------------------------------------

int32_t SetSeekParam(omx_cdkdmx_component_PrivateType* p, int32_t time_ms, int forward) {
  // Fills p->seek for the CDMX_SEEK call that follows; the time is in milliseconds. The direction
  // matters for type 9 alone, as mode 1 or 3. For an unsupported type p->seek keeps its old
  // content and the caller must not seek.
  const OMX_S32 t = p->container_type;
  if ((t >= 1 && t <= 7) || t == 11 || t == CDK_CONTAINER_WAV) {
    p->seek.time = time_ms;
    p->seek.mode = 1;
    return 0;
  }
  if (t == 9) {
    p->seek.time = time_ms;
    p->seek.mode = forward ? 1 : 3;
    return 0;
  }
  OMX_ERROR("NOT Support Container Type[%d] at %s %d \n", static_cast<int>(t), __func__, __LINE__);
  return -1;
}

void cdkdmx_count_eos(omx_cdkdmx_component_PrivateType* p, OMX_U32 port) {
  // The count is loaded and stored in two steps, so a port's count needs a single writer at a
  // time.
  omx_store(p->eos_out[port == kVideoPort ? 0 : 1], omx_load(p->eos_out[port == kVideoPort ? 0 : 1]) + 1);
}

// An end of stream sent before a seek may still be on its way to a sink; the
// counts let the client tell it from the end of the play after the seek.
void cdkdmx_report_seek(omx_cdkdmx_component_PrivateType* p) {
  omx_base_component_event(p, static_cast<OMX_EVENTTYPE>(CDKDMX_EVENT_SEEK_TAKEN), omx_load(p->eos_out[0]),
                           omx_load(p->eos_out[1]), nullptr);
}

bool cdkdmx_both_started(omx_cdkdmx_component_PrivateType* p) {
  // A disabled video port and disabled audio count as started; otherwise an audio-only play would
  // never qualify. seek_to uses the answer to decide on sync marks: before the start, the start
  // flag still to come does that work.
  return (omx_load(g_global.starttime_sent[0]) || !video_port_enabled(p)) &&
         (omx_load(g_global.starttime_sent[1]) || omx_load(p->audio_disabled));
}

// The codec's sequence header in a sample; *start is where the data to keep
// begins (the start code, with a leading zero byte of a 4-byte one).
bool cdkdmx_find_seq_header(omx_cdkdmx_component_PrivateType* p, const uint8_t* d, int32_t n, int32_t* start) {
  *start = 0;
  // Needs four bytes at least, because i + 3 must lie inside the sample. For 00 00 00 01 67 with
  // code 7 and mask 0x1f the match is at i = 1 (0x67 & 0x1f is 7), and since the byte before it is
  // zero, *start becomes 0.
  auto find = [&](uint8_t code, uint8_t mask) {
    for (int32_t i = 0; i + 3 < n; ++i)
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & mask) == code) {
        *start = i > 0 && d[i - 1] == 0 ? i - 1 : i;
        return true;
      }
    return false;
  };
  const OMX_S32 type = p->container_type;
  switch (p->vdec_id) {
    case 0:
      // For this container the first match must sit at the very front: a sequence parameter set
      // further inside the sample is not accepted, although *start has then already moved.
      if (type == 1) return n > 4 && find(7, 0x1f) && *start <= 1;
      return find(7, 0x1f);
    case 1:
      // These two containers are not searched: the first sample is taken as it is, with *start at
      // 0. The same holds for the codecs in the default case.
      if (type == 3 || type == 6) return true;
      return find(0x0f, 0xff);
    case 2: return find(0xb3, 0xff);
    default: return true;
  }
}

OMX_S32 cdkdmx_scan_target(omx_cdkdmx_component_PrivateType* p, float speed) {
  // Times in milliseconds. With the last picture at 10000, an override of 4000 and an end of
  // 12000, the target is 12000; an end of 0 sets no bound. Without an override, speed 8.0 and a
  // step of 1000 give 11000, and -8.0 gives 9000. The result can be negative near the start, so
  // the caller has to test it.
  const OMX_S32 last = omx_load(p->last_video_time);
  const OMX_S32 override_step = omx_load(p->scan_step_override);
  if (override_step) {
    const OMX_S32 end = omx_load(p->scan_end);
    const OMX_S32 target = last + override_step;
    return end > 0 && target > end ? end : target;
  }
  return speed >= 2.0f ? last + p->scan_step : last - p->scan_step;
}

void omx_cdkdmx_return_clock_buffers(omx_cdkdmx_component_PrivateType* p, bool one_only) {
  omx_base_PortType* clock = p->ports[kClockPort];
  // A disabled clock port holds no buffers to give back, so nothing is taken from its queue.
  if (!PORT_IS_ENABLED(clock)) return;
  // Taken without waiting: a flush of the port may drain it meanwhile.
  while (tsem_down_timewait_ms(clock->pBufferSem, 0)) {
    auto* h = static_cast<OMX_BUFFERHEADERTYPE*>(dequeue(clock->pBufferQueue));
    // A flush can empty the queue between the semaphore and the dequeue, so a null buffer is
    // passed over. A returned one is marked empty, as its content has been used up.
    if (h) {
      h->nFilledLen = 0;
      clock->ReturnBufferFunction(clock, h);
    }
    if (one_only) break;
  }
}

// ---- Direct mode -------------------------------------------------------------------

namespace {

// Reads one sample of the wanted kind; samples of the other kind are
// dropped (in direct mode a demuxer that interleaves both kinds is not
// used, so this only guards against one that does).
int32_t read_sample(omx_cdkdmx_component_PrivateType* p, int32_t kind) {
  // Returns 0 with the sample in p->output, or the demuxer's own code unchanged, because end_with
  // tells the end of audio from the end of video by it.
  p->input.packet_type = kind;
  for (int i = 0; i < 64; ++i) {
    const int32_t r = p->demux(CDMX_GET_STREAM, nullptr, &p->input, &p->output);
    if (r != 0) return r;
    if (p->output.packet_type == kind) return 0;
    if (p->output.packet_type == 4) continue;  // subtitles are not shown by this system
    // In a play without a video port the pictures between the audio samples are expected and
    // skipped without a log line.
    if (kind == CDMX_PACKET_AUDIO && p->output.packet_type == CDMX_PACKET_VIDEO && !video_port_enabled(p)) continue;
    OMX_ERROR("sample of kind %d dropped on the port of kind %d\n", static_cast<int>(p->output.packet_type),
              static_cast<int>(kind));
  }
  return 0;
}

int32_t Selective_SearchSeqHDR(omx_cdkdmx_component_PrivateType* p) {
  // A sample of length 0 and one without a header both use up a try. On success the sample stays
  // in p->output and is the one fill_buffer copies, so the stream starts with its header.
  for (int i = 0; i < kSeqHeaderTries; ++i) {
    const int32_t r = read_sample(p, CDMX_PACKET_VIDEO);
    if (r != 0) {
      OMX_ERROR("[OMX_CDKDMX]Err Get Stream !! Err:%d\n", static_cast<int>(r));
      return r;
    }
    if (p->output.length == 0) {
      OMX_DEBUG("[OMX_CDKDMX] Demuxer Output Len is zero, so do GET_STREAM again \n");
      continue;
    }
    int32_t start = 0;
    if (cdkdmx_find_seq_header(p, p->output.data, p->output.length, &start)) {
      OMX_DEBUG("[OMX_CDKDMX]: Seq Hdr Searched~ !!!! \n");
      // Lasts until the next Initialize, so the search is not repeated after a seek.
      p->seq_header_found = 1;
      return 0;
    }
  }
  OMX_ERROR("[OMX_CDKDMX]:Seq Hdr not found during searching over 256 Frame ~!!!! \n");
  return -1;
}

// Records which track ended and puts the end on this buffer. A track that
// is not played (a disabled port, disabled audio) counts as ended.
void end_with(omx_cdkdmx_component_PrivateType* p, OMX_BUFFERHEADERTYPE* out, int32_t r) {
  // Codes -3 and -4006 end the audio, -2 ends the video, and another code ends both. If the audio
  // ended earlier and -2 arrives now, the two bits together become CDKDMX_END_ALL.
  OMX_U32 end = omx_load(p->end_state);
  if (r == -3 || r == -4006)
    end |= CDKDMX_END_AUDIO;
  else if (r == -2)
    end |= CDKDMX_END_VIDEO;
  else
    end = CDKDMX_END_ALL;
  if (!video_port_enabled(p)) end |= CDKDMX_END_VIDEO;
  if (omx_load(p->audio_disabled)) end |= CDKDMX_END_AUDIO;
  if ((end & (CDKDMX_END_AUDIO | CDKDMX_END_VIDEO)) == (CDKDMX_END_AUDIO | CDKDMX_END_VIDEO)) end = CDKDMX_END_ALL;
  omx_store(p->end_state, end);
  out->nFlags |= OMX_BUFFERFLAG_EOS;
  // This buffer already carries the flag, so end_reached must not send a second end on the same
  // port.
  p->eos_event_sent[out->nOutputPortIndex == kVideoPort ? 0 : 1] = 1;
  cdkdmx_count_eos(p, out->nOutputPortIndex);
}

// One scan step: one key frame ahead of (or behind) the last one shown.
bool HandlingFastScan(omx_cdkdmx_component_PrivateType* p, OMX_BUFFERHEADERTYPE* out) {
  const float speed = cdkdmx_fload(p->speed);
  const OMX_S32 last = omx_load(p->last_video_time);
  const OMX_S32 target = cdkdmx_scan_target(p, speed);
  // Going backwards past the start: with the last picture at 500 and a step of 1000 the target is
  // -500. The client hears of it by an event alone; the buffer goes back empty and without a flag,
  // and scan_release keeps later buffers from waiting.
  if (target < 0) {
    omx_store(p->scan_release, 1);
    omx_base_component_event(p, OMX_EventBufferFlag, 0, OMX_BUFFERFLAG_EOS, nullptr);
    OMX_DEBUG("[OMX_CDKDMX]Handling Fast SCAN : OMX_BUFFERFLAG_VIDEO_SOS SEND!!!\n");
    return false;
  }
  // A seek that fails, or a type that cannot seek, ends both tracks, as does a failed read after
  // it.
  int32_t r = SetSeekParam(p, target, speed > 0);
  if (r == 0) r = p->demux(CDMX_SEEK, nullptr, &p->seek, &p->output);
  if (r != 0) {
    OMX_ERROR("[OMX_CDKDMX]HandlingFastScan : VIDEO :Seek Error code:%d \n", static_cast<int>(r));
    end_with(p, out, -1);
    return false;
  }
  r = read_sample(p, CDMX_PACKET_VIDEO);
  if (r != 0) {
    OMX_ERROR("[OMX_CDKDMX]HandlingFastScan : VIDEO :Get Stream Error code:%d \n", static_cast<int>(r));
    end_with(p, out, -1);
    return false;
  }
  // The seek came back to the picture already shown. With it at 6000 the next targets are 7000,
  // 8000 and 9000, until another key frame is met; then the step falls back to its normal size.
  // Without the growth, the scan would stay on one picture.
  if (p->output.time == last) {
    OMX_DEBUG("we need more time offset to scan!! [%d]\n", static_cast<int>(p->scan_step));
    p->scan_step += 1000;
  } else {
    const bool long_step = (speed >= 16.0f || speed <= -16.0f) && !omx_load(p->no_long_step);
    p->scan_step = long_step ? 4000 : 1000;
  }
  // Each step leaves the previous picture's stream position, so each picture goes out as a sync
  // point.
  omx_store(g_global.syncframe_pending[0], 1);
  return true;
}

// ---- Direct-mode buffer paths ---------------------------------------------------------
// One helper per case of the per-buffer path, in its order. When a helper
// settles the buffer, it goes back as the helper left it: the checks (a
// stop, an end, a rest) then return true, the steps false.

// Before Initialize has finished a buffer waits for it, in Executing only.
bool initialised_for_buffer(omx_cdkdmx_component_PrivateType* p) {
  if (!omx_load(p->initialised)) {
    if (omx_load(p->state) != OMX_StateExecuting) return false;
    // The post is given back at once, so that a buffer of the other port waiting here gets through
    // as well.
    tsem_down(p->init_sem);
    tsem_up(p->init_sem);
  }
  return true;
}

// A stop: every clock buffer goes back and the stop is acknowledged.
bool answer_stop(omx_cdkdmx_component_PrivateType* p, OMX_BUFFERHEADERTYPE* out) {
  // The stop word stays set, so each buffer met meanwhile is answered again and posts again. This
  // is why the client side empties the semaphore before it sets a new stop.
  if (!omx_load(p->stop)) return false;
  out->nFilledLen = 0;
  omx_cdkdmx_return_clock_buffers(p, false);
  ZEL_Sleep_Usec(1000);
  tsem_up(p->stop_ack_sem);
  return true;
}

void start_buffer(omx_cdkdmx_component_PrivateType* p, OMX_BUFFERHEADERTYPE* out) {
  // One clock buffer goes back for each output buffer. The flags are cleared because the later
  // steps add theirs with OR, and a flag from the buffer's previous use would otherwise go out
  // again.
  omx_cdkdmx_return_clock_buffers(p, true);
  out->nFilledLen = 0;
  out->nOffset = 0;
  out->nFlags = 0;
  out->nStreamError = 0;
}

// End handling: the end of the play, of the audio or of the video.
bool end_reached(omx_cdkdmx_component_PrivateType* p, OMX_BUFFERHEADERTYPE* out, bool video, int k) {
  // The disabled video is added to the local copy; the stored state changes when both tracks turn
  // out to have ended.
  OMX_U32 end = omx_load(p->end_state);
  if (!video_port_enabled(p)) end |= CDKDMX_END_VIDEO;
  if (end == CDKDMX_END_ALL || (end & (CDKDMX_END_AUDIO | CDKDMX_END_VIDEO)) == (CDKDMX_END_AUDIO | CDKDMX_END_VIDEO)) {
    omx_store(p->end_state, CDKDMX_END_ALL);
    // Each port carries its end once; later buffers rest empty.
    if (!p->eos_event_sent[k]) {
      p->eos_event_sent[k] = 1;
      out->nFlags = OMX_BUFFERFLAG_EOS;
      cdkdmx_count_eos(p, k);
      // The end of the whole play is announced once, with the audio's end, or with whichever port
      // reports when there is no video.
      if (k == 1 || !video_port_enabled(p))
        omx_base_component_event(p, static_cast<OMX_EVENTTYPE>(CDKDMX_EVENT_STREAM_ENDED), 0, 0, nullptr);
    } else {
      // The port keeps asking for buffers after its end; the rest of 10 ms keeps that loop from
      // running at full speed.
      ZEL_Sleep_Usec(10000);
    }
    return true;
  }
  // The audio has ended while the video goes on, so this end has an event of its own and the video
  // port is not affected.
  if (!video && (end & CDKDMX_END_AUDIO)) {
    if (!p->eos_event_sent[1]) {
      p->eos_event_sent[1] = 1;
      out->nFlags = OMX_BUFFERFLAG_EOS;
      cdkdmx_count_eos(p, kAudioPort);
      omx_base_component_event(p, static_cast<OMX_EVENTTYPE>(CDKDMX_EVENT_AUDIO_ENDED), 1, 0, nullptr);
    } else {
      ZEL_Sleep_Usec(10000);
    }
    return true;
  }
  if (video && (end & CDKDMX_END_VIDEO)) {
    if (!p->eos_event_sent[0]) {
      p->eos_event_sent[0] = 1;
      out->nFlags = OMX_BUFFERFLAG_EOS;
      cdkdmx_count_eos(p, kVideoPort);
    } else {
      ZEL_Sleep_Usec(10000);
    }
    return true;
  }
  return false;
}

// A video buffer waits while a scan step is not released.
void wait_for_scan_release(omx_cdkdmx_component_PrivateType* p) {
  // Looks every 100 ms. The wait also ends when the speed leaves the scan range, the state is no
  // longer Executing or a stop comes, so none of these is blocked by a scan.
  if (!omx_load(p->scan_release))
    while (is_scan_speed(p) && !omx_load(p->scan_release) && omx_load(p->state) == OMX_StateExecuting &&
           !omx_load(p->stop))
      ZEL_Sleep_Usec(100000);
}

void pass_audio_sync_request(omx_cdkdmx_component_PrivateType* p) {
  // The request is served on the video path but marks the audio: the next audio buffer that goes
  // out with a sample carries the sync flag.
  if (omx_load(p->audio_sync_request)) {
    omx_store(g_global.syncframe_pending[1], 1);
    omx_store(p->audio_sync_request, 0);
  }
}

// A held audio buffer goes back empty, and nothing is read for it, so no sound is lost from the
// stream.
bool audio_held(omx_cdkdmx_component_PrivateType* p) {
  return omx_load(p->audio_hold) || omx_load(g_global.audio_waits_video);
}

void select_stream_if_pending(omx_cdkdmx_component_PrivateType* p) {
  if (omx_load(p->stream_select_pending)) {
    // Cleared before the demuxer call, so a selection made during the call raises the flag again
    // and is served by a later buffer. For a container type not listed below the request is
    // dropped.
    omx_store(p->stream_select_pending, 0);
    const OMX_S32 t = p->container_type;
    if (t == 5 || t == 3 || t == 6 || t == 1) {
      const int32_t r = p->demux(CDMX_SELECT_STREAM, nullptr, &p->stream_type, nullptr);
      if (r != 0) {
        OMX_ERROR("[OMX_CDKDMX] [Err:%4d] demuxer select stream\n", static_cast<int>(r));
      } else if (p->stream_type.audio_id) {
        omx_base_component_event(p, OMX_EventPortFormatDetected, OMX_IndexParamVideoPortFormat, 1, nullptr);
        // Makes the next audio buffer carry the codec configuration flag, because the chosen track
        // can have another format.
        omx_store(p->audio_config_pending, 1);
      }
    }
  }
}

// An audio buffer rests while the video port performs a seek, and at a
// slow trick speed.
bool audio_rests(omx_cdkdmx_component_PrivateType* p, bool video, float speed, OMX_S64 target) {
  // Without video the audio port performs the seek itself.
  const bool seeks_here = video || !video_port_enabled(p);
  // The demuxer is about to be moved, so the audio reads nothing from the old position.
  if (target != CDKDMX_NO_SEEK && !seeks_here) {
    ZEL_Sleep_Usec(10000);
    return true;
  }
  // With a limit of 2.0 the speeds 0.5 and 1.5 come here and the play is silent; a scan at 8.0
  // passes on and is answered with a decode-only byte.
  if (!video && speed > 0.0f && speed <= cdkdmx_fload(p->real_speed_limit) && speed != 1.0f) {
    ZEL_Sleep_Usec(1);
    return true;
  }
  return false;
}

// The pending seek. False when it failed: the buffer carries the end.
bool seek_to(omx_cdkdmx_component_PrivateType* p, OMX_BUFFERHEADERTYPE* out, OMX_S64 target, bool both_started) {
  // Microseconds to the demuxer's milliseconds, cut off: 12345678 becomes 12345.
  const int32_t ms = static_cast<int32_t>(target / 1000);
  OMX_DEBUG("[OMX CDKDMX]:Input Seek Time:%d \n", static_cast<int>(ms));
  int32_t r = SetSeekParam(p, ms, 1);
  if (r == 0) r = p->demux(CDMX_SEEK, nullptr, &p->seek, &p->output);
  // The request is cleared whether or not the seek worked, so a position that fails is not tried
  // again with each buffer.
  omx_store(p->seek_target_us, CDKDMX_NO_SEEK);
  p->time_position.nTimestamp = CDKDMX_NO_SEEK;
  // Each port may send an end again after a seek. On a failure end_with sets the mark of the
  // current port anew.
  p->eos_event_sent[0] = p->eos_event_sent[1] = 0;
  cdkdmx_report_seek(p);
  if (r != 0) {
    OMX_ERROR("[OMX_CDKDMX] Seek Error Occurred!! code:%d \n", static_cast<int>(r));
    end_with(p, out, -1);
    return false;
  }
  omx_store(p->end_state, 0);
  // Both decoders must drop what they hold from the old position. Before the streams have started
  // there is nothing to drop.
  if (both_started) {
    omx_store(g_global.syncframe_pending[0], 1);
    omx_store(g_global.syncframe_pending[1], 1);
  }
  // Keeps note_sample_time from taking the change of audio time caused by the seek for a jump; the
  // next video sample clears it.
  omx_store(p->seek_done, 1);
  OMX_DEBUG("[OMX_CDKDMX]: Seek TimeStamp :%d \n", static_cast<int>(ms));
  return true;
}

// An audio buffer during a scan goes out as one decode-only byte.
void mark_decode_only(OMX_BUFFERHEADERTYPE* out) {
  // The length of 1 tells it from an empty buffer; no sample is read for it.
  out->nFilledLen = 1;
  out->nFlags = OMX_BUFFERFLAG_DECODEONLY;
}

// The first video sample comes from the search for the sequence header.
// False when none was found: the buffer carries the end.
bool first_sample_with_header(omx_cdkdmx_component_PrivateType* p, OMX_BUFFERHEADERTYPE* out) {
  const int32_t r = Selective_SearchSeqHDR(p);
  if (r != 0) {
    end_with(p, out, r);
    ZEL_Sleep_Usec(10000);
    return false;
  }
  return true;
}

// The next sample of the port's kind; audio behind the video after a trick
// play or a catch-up request is read past. False at an end or an error:
// the buffer carries the end.
bool read_next_sample(omx_cdkdmx_component_PrivateType* p, OMX_BUFFERHEADERTYPE* out, bool video, float speed) {
  int32_t r = read_sample(p, video ? CDMX_PACKET_VIDEO : CDMX_PACKET_AUDIO);
  if (r == 0 && !video && (omx_load(p->audio_catchup) || (speed != 0.0f && speed != 1.0f))) {
    // With the last picture at 20000 and the audio at 17000, samples are read and overwritten in
    // p->output until one at 20000 or later is found, which goes out. Comparing with a fixed value
    // keeps the loop from chasing a moving picture time.
    const OMX_S32 last_video = omx_load(p->last_video_time);
    while (r == 0 && p->output.time < last_video) r = read_sample(p, CDMX_PACKET_AUDIO);
    // The request is spent even when the loop stopped at an end or an error.
    omx_store(p->audio_catchup, 0);
  }
  if (r != 0) {
    end_with(p, out, r);
    ZEL_Sleep_Usec(10000);
    return false;
  }
  return true;
}

// A sample larger than the buffer: audio ends with the error word, video
// drops it.
void refuse_large_sample(omx_cdkdmx_component_PrivateType* p, OMX_BUFFERHEADERTYPE* out, bool video, int k,
                         OMX_U32 length) {
  OMX_ERROR("[OMX_CDKDMX]In %s Buffer Size=%d less than Pkt size=%d buffer=%p port_index=%d \n",
            "omx_cdkdmx_component_BufferMgmtCallback", static_cast<int>(out->nAllocLen), static_cast<int>(length),
            static_cast<void*>(out), k);
  if (!video) {
    // From here on the callback answers buffers of both ports with a length of 1 and reads no
    // more, until Initialize clears the mark.
    omx_store(p->packet_too_large, 1);
    out->nStreamError = CDKDMX_ERROR_PACKET_TOO_LARGE;
    out->nFilledLen = 0;
    out->nFlags = OMX_BUFFERFLAG_EOS;
    cdkdmx_count_eos(p, kAudioPort);
  }
}

// The sample into the buffer. False when it does not fit.
bool fill_buffer(omx_cdkdmx_component_PrivateType* p, OMX_BUFFERHEADERTYPE* out, bool video, int k, float speed) {
  if (p->output.length > CDKDMX_WORK_BUFFER_SIZE)
    OMX_ERROR("[OMX_CDKDMX]: Buffer Overflow ~ [%d]!!!!! \n", static_cast<int>(p->output.length));

  // A negative length counts as 0; cast directly it would become a huge unsigned number and fail
  // the size test.
  const OMX_U32 length = static_cast<OMX_U32>(p->output.length > 0 ? p->output.length : 0);
  if (out->nAllocLen < length) {
    refuse_large_sample(p, out, video, k, length);
    return false;
  }
  if (video && p->video_start_time < 0) {
    p->video_start_time = p->output.time;
    OMX_DEBUG("[OMX_CDKDMX] Video Start Time:%d \n", static_cast<int>(p->output.time));
  }
  memcpy(out->pBuffer, p->output.data, length);
  out->nFilledLen = length;
  // The multiplication is done in OMX_TICKS, which has 64 bits: 3000000 ms, or 50 minutes, is
  // 3000000000 us and would not fit 32 signed bits.
  out->nTimeStamp = static_cast<OMX_TICKS>(p->output.time) * 1000;
  out->fPlaySpeed = speed;
  return true;
}

// The sample's time: a long gap in the audio times restarts the decoder's
// output.
void note_sample_time(omx_cdkdmx_component_PrivateType* p, OMX_BUFFERHEADERTYPE* out, bool video) {
  if (!video) {
    // With the last sample at 10000, one at 15000 passes and one at 15001 is a jump; a step
    // backwards is none. The flag is raised before mark_start_and_sync runs, so this very buffer
    // carries it. Before the audio has started its start flag is enough.
    if (!omx_load(p->seek_done) && p->output.time - omx_load(p->last_audio_time) > kPtsJumpMs &&
        omx_load(g_global.starttime_sent[1])) {
      OMX_DEBUG("AUDIO PTS JUMP!! SEND SYNCFRAME!!\n");
      omx_store(g_global.syncframe_pending[1], 1);
    }
    if (cdkdmx_take(p->audio_config_pending)) out->nFlags |= OMX_BUFFERFLAG_CODECCONFIG;
    omx_store(p->last_audio_time, p->output.time);
  } else {
    // The scan computes its next target from this time, and the audio catch-up reads up to it.
    omx_store(p->last_video_time, p->output.time);
    omx_store(p->seek_done, 0);
  }
}

// The first buffer of each port starts its stream; a pending sync request
// marks the buffer.
void mark_start_and_sync(OMX_BUFFERHEADERTYPE* out, int k) {
  // The start flag goes out once per port after Initialize. A pending sync request is taken
  // separately, so one buffer can carry both flags, and a request marks a single buffer.
  if (!omx_load(g_global.starttime_sent[k])) {
    out->nFlags |= OMX_BUFFERFLAG_STARTTIME;
    omx_store(g_global.starttime_sent[k], 1);
    OMX_DEBUG("[OMX_CDKDMX]: Send OMX_BUFFERFLAG_STARTTIME[%d] :%lld\n", k, static_cast<long long>(out->nTimeStamp));
  }
  if (cdkdmx_take(g_global.syncframe_pending[k])) out->nFlags |= OMX_BUFFERFLAG_SYNCFRAME;
}

}  // namespace

void omx_cdkdmx_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* out) {
  omx_cdkdmx_component_PrivateType* p = dmx_private(handle);
  const bool video = out->nOutputPortIndex == kVideoPort;
  const int k = video ? 0 : 1;
  // A return at any point sends the buffer back in its present state, so the order of the checks
  // counts: the stop comes before all else to be answered even at an end or during a hold.
  if (!initialised_for_buffer(p)) return;
  if (answer_stop(p, out)) return;
  start_buffer(p, out);
  if (omx_load(p->packet_too_large)) {
    // The play has failed on a sample that did not fit; a length of 1 without a time or a sample
    // is all that follows.
    out->nFilledLen = 1;
    return;
  }

  const bool audio_disabled = omx_load(p->audio_disabled) != 0;
  if (end_reached(p, out, video, k)) return;
  if (!video && audio_disabled) {
    ZEL_Sleep_Usec(1000);
    out->nFilledLen = 1;
    return;
  }

  const float speed = cdkdmx_fload(p->speed);
  if (video) {
    wait_for_scan_release(p);
    pass_audio_sync_request(p);
  } else if (audio_held(p)) {
    return;
  }
  // Comes before the seek, so that a seek requested together with a new track already moves the
  // demuxer with that track selected.
  select_stream_if_pending(p);

  const OMX_S64 target = omx_load(p->seek_target_us);
  // Read before the seek and passed on to it, as it describes the streams at the moment the
  // request is taken.
  const bool both_started = cdkdmx_both_started(p);
  if (audio_rests(p, video, speed, target)) return;
  if (target != CDKDMX_NO_SEEK && !seek_to(p, out, target, both_started)) return;

  // A scan goes before the header search, so a play that begins with a scan shows key frames at
  // once and searches when it returns to a normal speed. With a limit of 2.0, both 8.0 and -2.0
  // are scans here.
  if (video && (speed <= -2.0f || speed > cdkdmx_fload(p->real_speed_limit))) {
    if (!HandlingFastScan(p, out)) return;
  } else if (!video && (speed <= -2.0f || speed > cdkdmx_fload(p->real_speed_limit))) {
    mark_decode_only(out);
    return;
  } else if (video && !p->seq_header_found) {
    if (!first_sample_with_header(p, out)) return;
  } else if (!read_next_sample(p, out, video, speed)) {
    return;
  }
  // The time and the flags are set after the copy has succeeded: a dropped sample neither moves
  // the last times nor uses up a start or sync mark.
  if (!fill_buffer(p, out, video, k, speed)) return;
  note_sample_time(p, out, video);
  mark_start_and_sync(out, k);
}
