#include "player/components/omx_cdkvdec_component.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "board/board.h"
#include "media/core/cdk_core.h"
#include "media/demux/codecmap/cdk_codec_map.h"
#include "omx/omx_base_port.h"
#include "omx/omx_base_video_port.h"
#include "omx/omx_log.h"
#include "platform/zel_hooks.h"
#include "platform/zel_time.h"
#include "recorder/components/jpu_glue/zel_jpu_glue.h"

namespace {

using Private = omx_cdkvdec_component_PrivateType;

std::atomic<int> g_instances{0};

constexpr int kHeaderFailureLimit = 3;
constexpr int kFailingFrameLimit = 30;
constexpr int kStatus4Limit = 11;
// Pictures left out after an H.264 resynchronisation when the play comes
// back to normal speed from another one: the pictures decoded at the old
// speed are still on their way to the screen, and those left out cover
// them. A seek at normal speed leaves none out: the restart skips to an
// intra picture, so the key frame it landed on is whole and shown first.
constexpr int kResyncDrop = 30;
constexpr int32_t kFatalResult = -16;
constexpr float kMaxH264Rate = 40.0f;
constexpr useconds_t kIdleSleepUs = 10000;
constexpr OMX_U32 kNoIndex = 0x06000001;  // data 1 of the port-settings and error events

Private* private_of(OMX_HANDLETYPE handle) {
  return static_cast<Private*>(static_cast<OMX_COMPONENTTYPE*>(handle)->pComponentPrivate);
}

omx_base_video_PortType* video_port(Private* priv, OMX_U32 index) {
  return static_cast<omx_base_video_PortType*>(priv->ports[index]);
}

void raise(Private* priv, OMX_U32 event, OMX_U32 data1, OMX_U32 data2, OMX_PTR data = nullptr) {
  omx_base_component_event(priv, static_cast<OMX_EVENTTYPE>(event), data1, data2, data);
}

bool is_scan(const Private* priv, float speed) { return speed < 0.0f || speed > priv->speed_limit; }

// ---- Display queue: the frame buffers still held for the sink ----------------------

void display_push(Private* priv, int32_t index) {
  if (priv->display_count >= OMX_CDKVDEC_DISPLAY_QUEUE_SIZE) return;  // never more than the delay in practice
  priv->display_queue[(priv->display_read + priv->display_count) % OMX_CDKVDEC_DISPLAY_QUEUE_SIZE] = index;
  ++priv->display_count;
}

bool display_pop(Private* priv, int32_t* index) {
  if (priv->display_count == 0) return false;
  *index = priv->display_queue[priv->display_read];
  priv->display_read = (priv->display_read + 1) % OMX_CDKVDEC_DISPLAY_QUEUE_SIZE;
  --priv->display_count;
  return true;
}

int32_t release_index(Private* priv, int32_t index) {
  if (!priv->vdec || !priv->decoder) return 0;
  const int32_t rc = priv->decoder(VDEC_BUF_FLAG_CLEAR, &priv->vdec, &index, nullptr);
  if (rc < 0) fprintf(stderr, "[[OMX_CDKVDEC]] VDEC_BUF_FLAG_CLEAR error %d\n", rc);
  return rc;
}

// Gives back every held buffer but the newest, which the sink may still
// show; it goes with the normal delay.
void release_all_but_shown(Private* priv) {
  int32_t index = -1;
  while (priv->display_count > 1 && display_pop(priv, &index)) release_index(priv, index);
}

// ---- Decoder instance ------------------------------------------------------------------

void timing_init(Private* priv) {
  if (priv->codec == CDK_VDEC_ID_MPEG2) cdk_vtime_init(priv->info.m_sVideoInfo.m_iFrameRate);
  if (priv->container == static_cast<OMX_U32>(CDK_CONTAINER_TS)) cdk_atime_init(priv->info.m_sVideoInfo.m_iFrameRate);
}

void reset_decode_state(Private* priv) {
  priv->header_done = 0;
  priv->header_failures = 0;
  priv->failing_frames = 0;
  priv->status4_count = 0;
  priv->display_read = 0;
  priv->display_count = 0;
  priv->have_last_frame = 0;
  priv->in_error = 0;
  priv->draining = 0;
  omx_store(priv->drain_wanted, 0u);
  omx_store(priv->drain_input, nullptr);
}

void close_decoder(Private* priv) {
  if (priv->vdec && priv->decoder && !priv->unusable) priv->decoder(VDEC_CLOSE, &priv->vdec, nullptr, nullptr);
  priv->vdec = nullptr;
  omx_store(priv->libinit_done, 0);
  reset_decode_state(priv);
}

OMX_ERRORTYPE lib_init(Private* priv) {
  priv->codec = cdk_vdec_type_from_fourcc(static_cast<uint32_t>(priv->info.m_sVideoInfo.m_iFourCC));
  priv->decoder = cdk_vdec_get_decoder(priv->codec);
  if (!priv->decoder) {
    fprintf(stderr, "[CDK_CORE] [Err:%4d] video decoder init\n", -1);
    return OMX_ErrorNotReady;
  }
  vdec_init_t& r = priv->init;
  r = vdec_init_t{};
  r.m_iBitstreamFormat = priv->codec;
  r.m_bHasConfig = priv->extradata_len != 0;
  r.m_iPicWidth = priv->info.m_sVideoInfo.m_iWidth;
  r.m_iPicHeight = priv->info.m_sVideoInfo.m_iHeight;
  if (const cdk_context_t* core = cdk_get_callbacks()) {
    r.m_uiDriverOption[0] = static_cast<uint32_t>(core->vdec_options[0]);
    r.m_uiDriverOption[1] = static_cast<uint32_t>(core->vdec_options[1]);
    r.m_uiOptionPass = static_cast<uint32_t>(core->vdec_options[2]);
  }
  r.copy = memcpy;
  r.fill = memset;
  r.m_bMpeg4Deblock = 1;
  r.m_uiOption = 1;
  r.m_iModeWord = 1;
  priv->output = vdec_output_t{};
  const int32_t rc = priv->decoder(VDEC_INIT, &priv->vdec, &r, nullptr);
  if (rc < 0) {
    fprintf(stderr, "[CDK_CORE] [Err:%4d] video decoder init\n", rc);
    if (priv->vdec) priv->decoder(VDEC_CLOSE, &priv->vdec, nullptr, nullptr);
    priv->vdec = nullptr;
    return OMX_ErrorNotReady;
  }
  timing_init(priv);
  priv->last_speed = 1.0f;  // a play starts at normal speed
  const OMX_U32 c = priv->container;
  const int32_t reorder = c == 9 || c == 2 || c == 3 || c == 11 ? 1 : 0;
  priv->pts_request =
      cdk_pts_request_t{0, priv->codec, reorder, static_cast<int32_t>(c), priv->info.m_sVideoInfo.m_iFrameRate};
  priv->pts = cdk_pts_table_t{};
  cdk_pts_reorder(CDK_PTS_INIT, &priv->pts, priv->pts_records, &priv->pts_request);
  reset_decode_state(priv);
  omx_store(priv->libinit_done, 1);
  tsem_up(priv->libinit_sem);
  return OMX_ErrorNone;
}

// ---- Capture ---------------------------------------------------------------------------

// The text between the last '/' and the last '.' of the playing file's path,
// bounded by the name buffer.
void derive_capture_name(Private* priv) {
  priv->capture_name[0] = '\0';
  const char* path = priv->capture.path;
  if (!path) return;
  const char* slash = strrchr(path, '/');
  const char* start = slash ? slash + 1 : path;
  const char* dot = strrchr(start, '.');
  size_t n = dot ? static_cast<size_t>(dot - start) : strlen(start);
  if (n >= OMX_CDKVDEC_NAME_BUFFER) n = OMX_CDKVDEC_NAME_BUFFER - 1;
  memcpy(priv->capture_name, start, n);
  priv->capture_name[n] = '\0';
}

void clear_capture(Private* priv) {
  priv->capture = omx_cdkvdec_capture_request{};
  priv->capture_state = 0;
  priv->captured = 0;
}

void capture_step(Private* priv, const omx_cdkvdec_frame& f, int64_t input_us) {
  if (priv->capture.frame_count <= 0) return;
  if (priv->capture.frame_count != 1) {
    if (priv->capture_state != 2) return;
    if (input_us / 1000 < priv->capture.start_ms) return;
  }
  omx_cdkvdec_component_encode_jpeg(priv, f.phys[0], f.phys[1], f.phys[2], input_us);
  if (++priv->captured >= priv->capture.frame_count) {
    clear_capture(priv);
    raise(priv, OMX_CDKVDEC_EventCaptureDone, 0, 0);
  }
}

// ---- Per-buffer decode steps --------------------------------------------------------

void consume(OMX_BUFFERHEADERTYPE* in) {
  in->nFilledLen = 0;
  in->nOffset = 0;
}

// A failure seen once: reported, and pictures resume at the next intra picture.
void note_failure(Private* priv, int32_t code) {
  if (!priv->in_error) fprintf(stderr, "%s %d CDK VDEC Failed : %d\n", __func__, __LINE__, code);
  priv->in_error = 1;
  priv->skip_mode = 1;
}

void fill_frame(Private* priv, const VpuDecOutputInfo& o, bool current, omx_cdkvdec_frame* f) {
  const uint32_t* phys = current ? o.m_CurPhys : o.m_DispPhys;
  for (int i = 0; i < 3; ++i) {
    f->phys[i] = phys[i];
    const uintptr_t v = vdec_frame_addr_to_virt(priv->vdec, phys[i], 0);
    f->virt[i] = static_cast<uint32_t>(v);
  }
  f->display_index = current ? o.m_iDecodedIdx : o.m_iDispOutIdx;
  f->interlace = vdec_is_interlaced(priv->vdec);
  f->frame_flag = vdec_get_frame_flag(priv->vdec);
}

bool put_frame(Private* priv, OMX_BUFFERHEADERTYPE* out, const omx_cdkvdec_frame& f) {
  if (out->nAllocLen < sizeof f || !out->pBuffer) {
    fprintf(stderr, "[OMX_CDKVDEC]Ouch!!!! Output buffer Alloc Len %u less than Frame Size %zu\n",
            static_cast<unsigned>(out->nAllocLen), sizeof f);
    return false;
  }
  memcpy(out->pBuffer, &f, sizeof f);
  out->nFilledLen = sizeof f;
  priv->last_frame = f;
  priv->have_last_frame = 1;
  return true;
}

void restart(Private* priv, OMX_BUFFERHEADERTYPE* in, float speed) {
  timing_init(priv);
  cdk_pts_reorder(CDK_PTS_RESET, &priv->pts, nullptr, &priv->pts_request);
  priv->skip_mode = 1;
  priv->intra_pending = 1;
  priv->skip_decoding = 0;
  release_all_but_shown(priv);
  const bool h264 = priv->codec == CDK_VDEC_ID_H264;
  const bool resync = h264 && speed == 1.0f && (in->nFlags & OMX_BUFFERFLAG_SYNCFRAME);
  // A play's first picture, paused or not: the sound of a play that starts
  // at a time starts with it, as after a resynchronisation.
  const bool starts = h264 && !is_scan(priv, speed) && (in->nFlags & OMX_BUFFERFLAG_STARTTIME);
  if (resync || starts) {
    priv->drop_count = resync && priv->last_speed != 1.0f ? kResyncDrop : 0;
    // The time the pictures resume on the screen, for the sound to resume
    // with them.
    const int32_t rate = priv->info.m_sVideoInfo.m_iFrameRate > 0 ? priv->info.m_sVideoInfo.m_iFrameRate : 30000;
    const int64_t resume = in->nTimeStamp + int64_t{priv->drop_count} * 1000 * 1000000 / rate;
    raise(priv, OMX_CDKVDEC_EventResync, 0, 0, reinterpret_cast<OMX_PTR>(static_cast<intptr_t>(resume)));
  }
  if (priv->capture_state == 1) priv->capture_state = 2;
  if (in->nFlags & OMX_BUFFERFLAG_CODECCONFIG) {
    // A new configuration: the decoder starts again and decodes its header.
    close_decoder(priv);
    lib_init(priv);
  }
}

// The picture to show now, if the result names one: into the output's
// frame descriptor, held for the display delay. True when the output got it.
bool show(Private* priv, const VpuDecOutputInfo& o, const OMX_BUFFERHEADERTYPE* in, OMX_BUFFERHEADERTYPE* out,
          float speed, int64_t input_us) {
  if (o.m_iOutputStatus != 1 || o.m_iDispOutIdx < 0) return false;
  cdk_pts_sample_t* shown = nullptr;
  priv->pts_request.key = o.m_iDispOutIdx;
  cdk_pts_reorder(CDK_PTS_POP, &priv->pts, &shown, &priv->pts_request);
  if (priv->drop_count > 0) {
    // Pictures a resynchronisation leaves out (kResyncDrop).
    --priv->drop_count;
    release_index(priv, o.m_iDispOutIdx);
    return false;
  }
  if (!shown && !is_scan(priv, speed) && !priv->reset_on_header_failure && !priv->immediate_output) {
    // No time for the picture: it is held, not shown.
    display_push(priv, o.m_iDispOutIdx);
    return false;
  }
  omx_cdkvdec_frame f{};
  fill_frame(priv, o, false, &f);
  if (priv->immediate_output || is_scan(priv, speed) || !shown)
    out->nTimeStamp = in->nTimeStamp;
  else
    out->nTimeStamp = static_cast<OMX_TICKS>(priv->codec == 6 ? shown->secondary : shown->timestamp) * 1000;
  if (!put_frame(priv, out, f)) {
    release_index(priv, o.m_iDispOutIdx);
    return false;
  }
  priv->in_error = 0;
  display_push(priv, o.m_iDispOutIdx);
  if (priv->frame_dump) raise(priv, OMX_CDKVDEC_EventFrameDump, 0, 0, &priv->output);
  capture_step(priv, f, input_us);
  return true;
}

// The display delay: the oldest held picture goes back before a new one
// comes. False when the driver refused the release.
bool release_oldest(Private* priv) {
  if (priv->codec == 8 || priv->display_count <= OMX_CDKVDEC_DISPLAY_DELAY) return true;
  int32_t index = -1;
  display_pop(priv, &index);
  return release_index(priv, index) >= 0;
}

// The end of a stream whose pictures the decoder holds for reordering: one
// held picture per call (the marked input stays), then the end goes on.
void drain_step(Private* priv, OMX_BUFFERHEADERTYPE* in, OMX_BUFFERHEADERTYPE* out) {
  if (!priv->draining) priv->drain_flags = in->nFlags;
  priv->draining = 1;
  in->nFlags = 0;
  vdec_input_t di{};
  di.m_pInp_phys = static_cast<uint32_t>(vdec_get_bitstream_addr(priv->vdec, 0));
  bool produced = false;
  if (priv->vdec && priv->header_done && !priv->unusable && release_oldest(priv) &&
      priv->decoder(VDEC_FLUSH_OUTPUT, &priv->vdec, &di, &priv->output) == 0) {
    out->nTimeMs = omx_load(priv->last_intra_ms);
    out->fPlaySpeed = in->fPlaySpeed;
    produced = show(priv, priv->output.m_DecOutInfo, in, out, in->fPlaySpeed, in->nTimeStamp);
  }
  if (produced) return;
  in->nFlags = priv->drain_flags;
  priv->draining = 0;
  omx_store(priv->drain_input, nullptr);
  consume(in);
}

// ---- Decode-step paths ---------------------------------------------------------------
// One helper per case of the decode step, in the step's order. When a
// helper ends the step, the input stays as the helper left it: the checks
// (a refusal, a reset, a skip) then return true, the steps false.

// Without a decoder nothing can be decoded; the input goes, so the loop
// does not spin on it.
bool decoder_ready(Private* priv, OMX_BUFFERHEADERTYPE* in) {
  if (omx_load(priv->libinit_done)) return true;
  if (priv->wait_for_libinit) {
    priv->wait_for_libinit = 0;
    tsem_down_timewait(priv->libinit_sem, 1);
  }
  if (omx_load(priv->libinit_done)) return true;
  consume(in);
  ZEL_Sleep_Usec(kIdleSleepUs);
  return false;
}

// A stop, an unusable decoder or stopped decoding: the input goes unread.
bool input_refused(Private* priv, OMX_BUFFERHEADERTYPE* in, OMX_BUFFERHEADERTYPE* out) {
  if (omx_load(priv->stop)) {
    consume(in);
    out->nStopMarker = 1;
    ZEL_Sleep_Usec(kIdleSleepUs);
    return true;
  }
  if (priv->unusable || priv->stopped) {
    consume(in);
    ZEL_Sleep_Usec(kIdleSleepUs);
    return true;
  }
  return false;
}

// Too many header failures: the decoder starts again from scratch.
bool reset_after_header_failures(Private* priv, OMX_BUFFERHEADERTYPE* in) {
  if (!(priv->header_failures > kHeaderFailureLimit && priv->reset_on_header_failure && !priv->header_done))
    return false;
  fprintf(stderr, "%s %d Seq Heaer Fail Reset \n", "omx_cdkvdec_component_BufferMgmtCallback", __LINE__);
  raise(priv, OMX_CDKVDEC_EventHeaderReset, 0, 0);
  close_decoder(priv);
  lib_init(priv);
  consume(in);
  return true;
}

// A new input marked as a start or a sync point restarts the decode. False
// when the restart left no decoder: the input goes.
bool restart_on_mark(Private* priv, OMX_BUFFERHEADERTYPE* in, float speed) {
  if ((in->nFlags & (OMX_BUFFERFLAG_STARTTIME | OMX_BUFFERFLAG_SYNCFRAME)) && !priv->reset_on_header_failure &&
      priv->new_input) {
    restart(priv, in, speed);
    if (!priv->vdec) {
      consume(in);
      return false;
    }
  }
  return true;
}

// Decoding skipped on request: the input goes and the next one is asked for.
bool skips_decoding(Private* priv, OMX_BUFFERHEADERTYPE* in) {
  if (!omx_load(priv->skip_decoding)) return false;
  raise(priv, OMX_CDKVDEC_EventNextInput, 0, 0);
  consume(in);
  return true;
}

// The sample goes into the decoder's own bitstream buffer. False when the
// decoder has none: the input goes.
bool load_bitstream(Private* priv, OMX_BUFFERHEADERTYPE* in) {
  if (priv->new_input) {
    priv->input_pos = in->pBuffer + in->nOffset;
    priv->input_remain = static_cast<OMX_S32>(in->nFilledLen);
  }
  const uintptr_t bs_virt = vdec_get_bitstream_addr(priv->vdec, 1);
  const uintptr_t bs_phys = vdec_get_bitstream_addr(priv->vdec, 0);
  uint32_t length = static_cast<uint32_t>(std::max<OMX_S32>(priv->input_remain, 0));
  if (length > VDEC_BITSTREAM_SIZE) length = VDEC_BITSTREAM_SIZE;
  if (bs_virt == static_cast<uintptr_t>(-1) || !bs_virt) {
    consume(in);
    return false;
  }
  memcpy(reinterpret_cast<uint8_t*>(bs_virt), priv->input_pos, length);
  vdec_input_t& di = priv->input;
  di = vdec_input_t{};
  di.m_pInp_phys = static_cast<uint32_t>(bs_phys);
  di.m_pInp_virt = reinterpret_cast<uint8_t*>(bs_virt);
  di.m_iInpLen = static_cast<int32_t>(length);
  return true;
}

// The sequence header, until one is decoded; a new picture size is told to
// the sink's side. False on a failure: the input goes.
bool header_decoded(Private* priv, OMX_BUFFERHEADERTYPE* in) {
  if (priv->header_done) return true;
  const int32_t rc = priv->decoder(VDEC_DEC_SEQ_HEADER, &priv->vdec, &priv->input, &priv->seq);
  if (rc < 0) {
    ++priv->header_failures;
    fprintf(stderr, "[OMX_CDKVDEC]:Err%d gspfVDec VDEC_DEC_SEQ_HEADER failed \n", rc);
    consume(in);
    priv->new_input = 1;
    return false;
  }
  priv->header_done = 1;
  omx_store(priv->drain_wanted, priv->seq.m_iFrameBufDelay > 0 ? 1u : 0u);
  const OMX_U32 w = static_cast<OMX_U32>(priv->seq.m_iPicWidth), h = static_cast<OMX_U32>(priv->seq.m_iPicHeight);
  if (w != priv->width || h != priv->height) {
    priv->width = w;
    priv->height = h;
    raise(priv, OMX_EventPortSettingsChanged, kNoIndex, 0);
  }
  return true;
}

// Frame-skip words.
void set_skip_words(Private* priv, float speed) {
  vdec_input_t& di = priv->input;
  if (!is_scan(priv, speed)) {
    if (priv->skip_mode == 1) di.m_iSkipMode[0] = VPU_DEC_SKIP_TO_INTRA, di.m_iSkipParam = 1;
    if (priv->skip_mode == 2) di.m_iSkipMode[1] = VPU_DEC_SKIP_B, di.m_iSkipParam = 1;
  } else if (priv->skip_mode == 1) {
    di.m_iSkipMode[1] = VPU_DEC_SKIP_NON_INTRA;
    di.m_iSkipParam = 1;
  }
}

// A failed decode command. False when the step ends: a fatal result makes
// the decoder unusable; any other failure loses the sample.
bool decode_succeeded(Private* priv, OMX_BUFFERHEADERTYPE* in, int32_t rc) {
  if (rc == kFatalResult) {
    consume(in);
    raise(priv, OMX_EventError, kNoIndex, 0);
    priv->unusable = 1;
    return false;
  }
  if (rc < 0) {
    // A failed or timed-out command: the sample is lost, playback goes on
    // at the next intra picture.
    ++priv->header_failures;
    note_failure(priv, rc);
    consume(in);
    priv->new_input = 1;
    return false;
  }
  return true;
}

// H.264 outside transport streams: too high a progressive rate stops the
// decoding (false); an interlaced sequence is told once.
bool h264_sequence_supported(Private* priv, OMX_BUFFERHEADERTYPE* in) {
  if (priv->codec == CDK_VDEC_ID_H264 && priv->container != static_cast<OMX_U32>(CDK_CONTAINER_TS)) {
    const float fps = static_cast<float>(priv->info.m_sVideoInfo.m_iFrameRate) / 1000.0f;
    if (!priv->seq.m_iInterlace && fps > kMaxH264Rate) {
      fprintf(stderr, "[CDKVDEC] Not Supported Frame Rate : %f\n", static_cast<double>(fps));
      raise(priv, OMX_CDKVDEC_EventUnsupported, 0, 0);
      priv->stopped = 1;
      consume(in);
      return false;
    }
    if (priv->seq.m_iInterlace && !priv->interlace_noticed) {
      priv->interlace_noticed = 1;
      raise(priv, OMX_CDKVDEC_EventInterlaced, 0, 0);
    }
  }
  return true;
}

// A decoded intra picture: the first after a restart is told, and its time
// is the last intra time (the end bound is told when reached).
void note_intra(Private* priv, int64_t input_us) {
  if (priv->intra_notify && priv->intra_pending) {
    raise(priv, OMX_CDKVDEC_EventFirstIntra, 1, 0);
    priv->intra_notify = 0;
    priv->intra_pending = 0;
  }
  omx_store(priv->last_intra_ms, static_cast<OMX_U32>(input_us / 1000));
  if (priv->end_bound_ms != 0 && priv->last_intra_ms == priv->end_bound_ms) raise(priv, OMX_EventBufferFlag, 1, 512);
}

// A scan step without a picture: the next input is asked for.
void ask_next_input(Private* priv, OMX_BUFFERHEADERTYPE* in) {
  raise(priv, OMX_CDKVDEC_EventNextInput, 0, 0);
  consume(in);
  priv->new_input = 1;
}

void stamp_output(Private* priv, OMX_BUFFERHEADERTYPE* out, float speed) {
  out->nTimeMs = priv->last_intra_ms;
  out->nExtReserved = 0;
  out->fPlaySpeed = speed;
  out->nStopMarker = 0;
}

// A decode result: its time goes into the reorder table, a field of a
// program stream moves the frame timing, and the skip mode moves on.
void record_picture(Private* priv, const VpuDecOutputInfo& o, bool decoded, int64_t input_us) {
  if (decoded && o.m_iDecodedIdx >= 0) {
    cdk_pts_sample_t sample{};
    sample.timestamp = static_cast<int32_t>(input_us / 1000);
    sample.secondary = sample.timestamp;
    sample.repeat = o.m_iPictureStructure != 3 ? 3 : o.m_iRepeatFirstField ? (o.m_iTopFieldFirst ? 6 : 4) : 2;
    if (priv->codec == 6) sample.repeat = o.m_iFrameRepeat;
    priv->pts_request.key = o.m_iDecodedIdx;
    cdk_pts_reorder(CDK_PTS_INSERT, &priv->pts, &sample, &priv->pts_request);
  }
  if (o.m_iDecodingStatus == VPU_DEC_STATUS_FIELD && priv->container == static_cast<OMX_U32>(CDK_CONTAINER_MPG)) {
    // A field of a program stream: its time follows the frame timing.
    const int32_t t = cdk_vtime_get(), now = static_cast<int32_t>(input_us / 1000);
    cdk_vtime_set(t >= now ? t + cdk_vtime_get_period() * cdk_vtime_get_count() / 2 : now);
    cdk_vtime_set_count(1);
  }
  if (decoded) {
    if (priv->skip_mode == 1 && o.m_iPicType == VPU_DEC_PIC_I)
      priv->skip_mode = 2;
    else if (priv->skip_mode == 2)
      priv->skip_mode = 0;
  }
}

// Pictures with damaged blocks and no output are counted; too many in a row
// stop the decoding (false).
bool count_failing_frames(Private* priv, const VpuDecOutputInfo& o, bool produced, OMX_BUFFERHEADERTYPE* in) {
  if (!produced && o.m_iNumOfErrMBs > 0 && o.m_iDecodingStatus != VPU_DEC_STATUS_BUF_FULL) {
    note_failure(priv, o.m_iNumOfErrMBs);
    if (++priv->failing_frames > kFailingFrameLimit) {
      raise(priv, OMX_CDKVDEC_EventUnsupported, 0, 0);
      priv->stopped = 1;
      consume(in);
      ZEL_Sleep_Usec(kIdleSleepUs);
      return false;
    }
  } else if (produced || o.m_iNumOfErrMBs == 0) {
    priv->failing_frames = 0;
  }
  return true;
}

// The input is consumed, or kept while the decoder has no free buffer.
void consume_or_offer_again(Private* priv, const VpuDecOutputInfo& o, OMX_BUFFERHEADERTYPE* in) {
  if (o.m_iDecodingStatus == VPU_DEC_STATUS_BUF_FULL && ++priv->status4_count < kStatus4Limit) {
    // The same sample is offered again once a buffer is free. With fewer
    // frame buffers than the display delay holds, the oldest held picture
    // goes back early (never the newest, which the sink may show), or the
    // decoder would wait for ever.
    int32_t index = -1;
    if (priv->display_count > 1 && display_pop(priv, &index)) release_index(priv, index);
    priv->new_input = 0;
  } else {
    priv->status4_count = 0;
    consume(in);
    priv->new_input = 1;
  }
}

// An input decoded only as a reference gives no output.
void withhold_decode_only(OMX_BUFFERHEADERTYPE* in, OMX_BUFFERHEADERTYPE* out) {
  if (in->nFlags & OMX_BUFFERFLAG_DECODEONLY) {
    out->nFilledLen = 0;
    in->nFlags &= ~OMX_BUFFERFLAG_DECODEONLY;
  }
}

}  // namespace

// ---- Frame capture ---------------------------------------------------------------------

namespace {

constexpr int kCaptureNameTries = 100;  // names tried when files of the first ones exist

// The capture's file name; from the second try on the picture's name takes a
// number, "-01" to "-99", so that a capture never reuses the name of a file
// already on the card. False when it does not fit.
bool capture_path(char* path, size_t size, const char* name, int stamp, int attempt) {
  const int n = attempt == 0
                    ? snprintf(path, size, "%s%s-%04d%s", OMX_CDKVDEC_CAPTURE_DIR, name, stamp, ".jpg")
                    : snprintf(path, size, "%s%s-%04d-%02d%s", OMX_CDKVDEC_CAPTURE_DIR, name, stamp, attempt, ".jpg");
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Takes the first free name for this capture alone: a file that already has
// the name (a capture of the same picture before, or any file put there) is
// never opened, so nothing is overwritten, through a link or otherwise.
bool claim_capture_path(char* path, size_t size, const char* name, int stamp) {
  for (int attempt = 0; attempt < kCaptureNameTries; ++attempt) {
    if (attempt > 0 && !capture_path(path, size, name, stamp, attempt)) {
      fprintf(stderr, "[%s][%d] capture name too long\n", __func__, __LINE__);
      return false;
    }
    int fd = board_open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      board_close(fd);
      return true;
    }
    if (errno != EEXIST) {
      fprintf(stderr, "Can't open %s\n", path);
      return false;
    }
  }
  fprintf(stderr, "Can't open %s: files of the next %d names exist\n", path, kCaptureNameTries);
  return false;
}

}  // namespace

int omx_cdkvdec_component_encode_jpeg(Private* priv, uint32_t y, uint32_t cb, uint32_t cr, int64_t time_us) {
  struct stat st {};
  const std::string dir = board_path(OMX_CDKVDEC_CAPTURE_DIR);
  if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "[%s][%d] SD card NOT detected!, path:%s\n", __func__, __LINE__, OMX_CDKVDEC_CAPTURE_DIR);
    return -1;
  }
  if (!priv->raw_virt || !priv->capture_name) return -1;
  char path[OMX_CDKVDEC_NAME_BUFFER];
  const int stamp = static_cast<int>(time_us / 10000);
  if (!capture_path(path, sizeof path, priv->capture_name, stamp, 0)) {
    fprintf(stderr, "[%s][%d] capture name too long\n", __func__, __LINE__);
    return -1;
  }
  zel_jpu_request req{};
  req.width = static_cast<uint32_t>(priv->seq.m_iPicWidth - priv->seq.m_iPicCropRight);
  req.height = static_cast<uint32_t>(priv->seq.m_iPicHeight);
  if (priv->codec == CDK_VDEC_ID_H264) req.height -= static_cast<uint32_t>(priv->seq.m_iPicCropBottom);
  req.quality = ZEL_JPU_DEFAULT_QUALITY;
  req.source_format = 0;  // planar 4:2:0
  req.quant_level = ZEL_JPU_DEFAULT_QUANT_LEVEL;
  req.plane_width = static_cast<uint32_t>(priv->seq.m_iFrameBufferStride);
  req.plane_height = static_cast<uint32_t>(priv->seq.m_iFrameBufferHeight);
  int ret = -1;
  if (zel_jpu_output_size(req.quality) <= priv->raw_size)
    ret = zel_jpu_encode_frame(&req, y, cb, cr, priv->raw_phys, priv->raw_virt);
  if (ret != 0) {
    fprintf(stderr, "JPU Encoded failed ret:%d\n", ret);
    return -1;
  }
  if (!claim_capture_path(path, sizeof path, priv->capture_name, stamp)) return -1;
  FILE* f = ZEL_camera_fopen(path, "wb");
  if (!f) {
    fprintf(stderr, "Can't open %s\n", path);
    return -1;
  }
  const size_t written = ZEL_fwrite(priv->raw_virt, 1, req.encoded_size, f);
  const int closed = ZEL_ffclose(f);
  if (written != req.encoded_size || closed != 0) {
    fprintf(stderr, "Can't open %s\n", path);
    return -1;
  }
  fprintf(stderr, "Created JPEG FILE %s\n", path);
  return 0;
}

// ---- The decode step ---------------------------------------------------------------------

void omx_cdkvdec_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* in,
                                              OMX_BUFFERHEADERTYPE* out) {
  Private* priv = private_of(handle);
  pthread_mutex_lock(&priv->decode_mutex);
  out->nFilledLen = 0;
  out->nOffset = 0;
  const float speed = in->fPlaySpeed;
  const int64_t input_us = in->nTimeStamp;
  if (in == omx_load(priv->drain_input)) {
    drain_step(priv, in, out);
    pthread_mutex_unlock(&priv->decode_mutex);
    return;
  }
  do {
    if (!decoder_ready(priv, in)) break;
    if (input_refused(priv, in, out)) break;
    if (reset_after_header_failures(priv, in)) break;
    if (!restart_on_mark(priv, in, speed)) break;
    if (skips_decoding(priv, in)) break;
    if (!load_bitstream(priv, in)) break;
    if (!header_decoded(priv, in)) break;
    set_skip_words(priv, speed);
    // Display delay: the oldest held picture goes back before a new decode.
    if (!release_oldest(priv)) {
      priv->new_input = 0;
      break;
    }
    const int32_t rc = priv->decoder(VDEC_DECODE, &priv->vdec, &priv->input, &priv->output);
    if (!decode_succeeded(priv, in, rc)) break;
    if (!h264_sequence_supported(priv, in)) break;
    const VpuDecOutputInfo& o = priv->output.m_DecOutInfo;
    const bool decoded = o.m_iDecodingStatus == VPU_DEC_STATUS_SUCCESS;
    if (decoded && o.m_iPicType == VPU_DEC_PIC_I) note_intra(priv, input_us);
    if (is_scan(priv, speed) && !decoded) {
      ask_next_input(priv, in);
      break;
    }
    stamp_output(priv, out, speed);
    record_picture(priv, o, decoded, input_us);
    const bool produced = show(priv, o, in, out, speed, input_us);
    if (!count_failing_frames(priv, o, produced, in)) break;
    consume_or_offer_again(priv, o, in);
    withhold_decode_only(in, out);
  } while (false);
  if (in->nFilledLen == 0) priv->new_input = 1;
  priv->last_speed = speed;
  pthread_mutex_unlock(&priv->decode_mutex);
}

// ---- Method slots ------------------------------------------------------------------------

namespace {

// An empty end-of-stream buffer reaches the decode step (marked as one byte)
// when the decoder holds pictures for reordering, so they come out before
// the end.
OMX_ERRORTYPE input_SendBufferFunction(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* b) {
  Private* priv = private_of(port->standCompContainer);
  const bool mark = b && (b->nFlags & OMX_BUFFERFLAG_EOS) && b->nFilledLen == 0 && b->nAllocLen > 0 &&
                    omx_load(priv->drain_wanted);
  if (mark) {
    b->nFilledLen = 1;
    b->nOffset = 0;
    omx_store(priv->drain_input, b);
  }
  const OMX_ERRORTYPE err = base_port_SendBufferFunction(port, b);
  if (mark && err != OMX_ErrorNone) {
    b->nFilledLen = 0;
    omx_store(priv->drain_input, nullptr);
  }
  return err;
}

OMX_ERRORTYPE initialize(Private* priv) {
  priv->unusable = 0;
  priv->stopped = 0;
  reset_decode_state(priv);
  priv->wait_for_libinit = 1;
  priv->new_input = 1;
  priv->mem_fd = board_open("/dev/mem", O_RDWR | O_NONBLOCK);
  if (priv->mem_fd < 0) {
    OMX_ERROR("can't open %s\n", "/dev/mem");
    return OMX_ErrorBadParameter;
  }
  priv->capture_name = static_cast<char*>(calloc(1, OMX_CDKVDEC_NAME_BUFFER));
  if (!priv->capture_name) return OMX_ErrorInsufficientResources;
  uint32_t base = 0, size = 0;
  zel_pmap_get_info("jpeg_raw", &base, &size);
  if (base == 0 || size == 0) return OMX_ErrorInsufficientResources;
  void* m = board_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, priv->mem_fd, base);
  if (m == MAP_FAILED) {
    OMX_ERROR("mmap failed. fd(%d), addr(0x%x), size(%d)\n", priv->mem_fd, base, static_cast<int>(size));
    return OMX_ErrorBadParameter;
  }
  priv->raw_map = static_cast<uint8_t*>(m);
  priv->raw_map_size = size;
  // The recorder's snapshots are coded into the region's lower half while
  // the player may capture a picture: the capture takes the upper half, and
  // only that is cleared.
  const uint32_t lower = (size / 2) & ~4095u;
  priv->raw_phys = base + lower;
  priv->raw_size = size - lower;
  priv->raw_virt = priv->raw_map + lower;
  memset(priv->raw_virt, 0, priv->raw_size);
  return OMX_ErrorNone;
}

void deinit(Private* priv) {
  free(priv->capture_name);
  priv->capture_name = nullptr;
  if (priv->raw_map) board_munmap(priv->raw_map, priv->raw_map_size);
  priv->raw_map = nullptr;
  priv->raw_virt = nullptr;
  if (priv->mem_fd >= 0) board_close(priv->mem_fd);
  priv->mem_fd = -1;
}

OMX_ERRORTYPE cdkvdec_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* message) {
  Private* priv = private_of(handle);
  if (message->messageType == OMX_CommandStateSet) {
    const OMX_STATETYPE state = omx_load(priv->state);
    OMX_ERRORTYPE err = OMX_ErrorNone;
    if (message->messageParam == OMX_StateIdle && state == OMX_StateLoaded) {
      err = initialize(priv);
      if (err != OMX_ErrorNone) {
        OMX_ERROR("In %s Video Decoder Init Failed Error=%x\n", __func__, static_cast<unsigned>(err));
        deinit(priv);
      }
    } else if (message->messageParam == OMX_StateExecuting && state == OMX_StateIdle) {
      if (!omx_load(priv->libinit_done) && !priv->no_libinit) {
        pthread_mutex_lock(&priv->decode_mutex);
        err = lib_init(priv);
        pthread_mutex_unlock(&priv->decode_mutex);
      }
    } else if (message->messageParam == OMX_StateLoaded && state == OMX_StateIdle) {
      pthread_mutex_lock(&priv->decode_mutex);
      close_decoder(priv);
      pthread_mutex_unlock(&priv->decode_mutex);
      deinit(priv);
    }
    if (err != OMX_ErrorNone) {
      omx_store(priv->transientState, OMX_TransStateNone);
      return err;
    }
  }
  return omx_base_component_MessageHandler(handle, message);
}

// The output port follows the input port's picture size.
void follow_input(Private* priv) {
  const OMX_VIDEO_PORTDEFINITIONTYPE& in = priv->ports[0]->sPortParam.format.video;
  OMX_PARAM_PORTDEFINITIONTYPE& out = priv->ports[1]->sPortParam;
  out.format.video.nFrameWidth = in.nFrameWidth;
  out.format.video.nFrameHeight = in.nFrameHeight;
  if (in.nFrameWidth && in.nFrameHeight) out.nBufferSize = OMX_CDKVDEC_INPUT_BUFFER_SIZE;
}

void set_mpeg4_role(Private* priv) {
  priv->role = 4;
  OMX_PARAM_PORTDEFINITIONTYPE& def = priv->ports[0]->sPortParam;
  if (def.format.video.cMIMEType) {
    memset(def.format.video.cMIMEType, 0, OMX_MAX_STRINGNAME_SIZE);
    strncpy(def.format.video.cMIMEType, "video/cdkvdec", OMX_MAX_STRINGNAME_SIZE - 1);
  }
  def.format.video.eCompressionFormat = OMX_VIDEO_CodingMPEG4;
  video_port(priv, 0)->sVideoParam.eCompressionFormat = OMX_VIDEO_CodingMPEG4;
}

OMX_ERRORTYPE cdkvdec_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Private* priv = private_of(handle);
  if (!structure) return OMX_ErrorBadParameter;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamStandardComponentRole: {
      if (checkHeader(structure, sizeof(OMX_PARAM_COMPONENTROLETYPE)) != OMX_ErrorNone) return OMX_ErrorNone;
      auto* role = static_cast<OMX_PARAM_COMPONENTROLETYPE*>(structure);
      memset(role->cRole, 0, sizeof role->cRole);
      if (priv->role == 4) strncpy(reinterpret_cast<char*>(role->cRole), OMX_CDKVDEC_ROLE, sizeof role->cRole - 1);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamVideoInit:
      if (checkHeader(structure, sizeof(OMX_PORT_PARAM_TYPE)) != OMX_ErrorNone) return OMX_ErrorNone;
      memcpy(structure, &priv->sPortTypesParam[OMX_PortDomainIndexVideo], sizeof(OMX_PORT_PARAM_TYPE));
      return OMX_ErrorNone;
    case OMX_IndexParamVideoPortFormat: {
      if (checkHeader(structure, sizeof(OMX_VIDEO_PARAM_PORTFORMATTYPE)) != OMX_ErrorNone) return OMX_ErrorNone;
      auto* f = static_cast<OMX_VIDEO_PARAM_PORTFORMATTYPE*>(structure);
      if (f->nPortIndex > 1) return OMX_ErrorBadPortIndex;
      memcpy(f, &video_port(priv, f->nPortIndex)->sVideoParam, sizeof *f);
      return OMX_ErrorNone;
    }
    default: return omx_base_component_GetParameter(handle, index, structure);
  }
}

OMX_ERRORTYPE cdkvdec_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Private* priv = private_of(handle);
  if (!structure) return OMX_ErrorBadParameter;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamStandardComponentRole: {
      const auto* role = static_cast<const OMX_PARAM_COMPONENTROLETYPE*>(structure);
      if (strncmp(reinterpret_cast<const char*>(role->cRole), OMX_CDKVDEC_ROLE, sizeof role->cRole) != 0)
        return OMX_ErrorBadParameter;
      set_mpeg4_role(priv);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamPortDefinition: {
      const OMX_ERRORTYPE err = omx_base_component_SetParameter(handle, index, structure);
      if (err != OMX_ErrorNone) return err;
      const auto* def = static_cast<const OMX_PARAM_PORTDEFINITIONTYPE*>(structure);
      follow_input(priv);
      if (def->nPortIndex <= 1)
        video_port(priv, def->nPortIndex)->sVideoParam.eColorFormat =
            priv->ports[def->nPortIndex]->sPortParam.format.video.eColorFormat;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamVideoPortFormat: {
      const OMX_ERRORTYPE err = checkHeader(structure, sizeof(OMX_VIDEO_PARAM_PORTFORMATTYPE));
      if (err != OMX_ErrorNone) {
        OMX_ERROR("In %s Parameter Check Error=%x\n", __func__, static_cast<unsigned>(err));
        return err;
      }
      const auto* f = static_cast<const OMX_VIDEO_PARAM_PORTFORMATTYPE*>(structure);
      if (f->nPortIndex > 1) return OMX_ErrorBadPortIndex;
      omx_base_video_PortType* port = video_port(priv, f->nPortIndex);
      memcpy(&port->sVideoParam, f, sizeof *f);
      port->sPortParam.format.video.eColorFormat = f->eColorFormat;
      follow_input(priv);
      return OMX_ErrorNone;
    }
    case OMX_CDKVDEC_IndexStreamInfo: memcpy(&priv->info, structure, sizeof priv->info); return OMX_ErrorNone;
    case OMX_CDKVDEC_IndexContainer: priv->container = *static_cast<const OMX_U32*>(structure); return OMX_ErrorNone;
    case OMX_CDKVDEC_IndexImmediate:
      priv->immediate_output = *static_cast<const OMX_U32*>(structure);
      return OMX_ErrorNone;
    case OMX_CDKVDEC_IndexEndBound: priv->end_bound_ms = *static_cast<const OMX_U32*>(structure); return OMX_ErrorNone;
    case OMX_CDKVDEC_IndexAccepted: return OMX_ErrorNone;
    default: return omx_base_component_SetParameter(handle, index, structure);
  }
}

OMX_ERRORTYPE cdkvdec_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Private* priv = private_of(handle);
  if (!structure) return OMX_ErrorBadParameter;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_CDKVDEC_IndexPicture: {
      OMX_U32 w[OMX_CDKVDEC_PICTURE_WORDS] = {};
      pthread_mutex_lock(&priv->decode_mutex);
      w[2] = static_cast<OMX_U32>(priv->seq.m_iPicWidth);
      w[3] = static_cast<OMX_U32>(priv->seq.m_iPicHeight);
      w[12] = static_cast<OMX_U32>(priv->seq.m_iPicCropTop);
      w[13] = static_cast<OMX_U32>(priv->seq.m_iPicCropBottom);
      w[14] = static_cast<OMX_U32>(priv->seq.m_iPicCropLeft);
      w[15] = static_cast<OMX_U32>(priv->seq.m_iPicCropRight);
      pthread_mutex_unlock(&priv->decode_mutex);
      memcpy(structure, w, sizeof w);
      return OMX_ErrorNone;
    }
    case OMX_CDKVDEC_IndexStoredWord:
      pthread_mutex_lock(&priv->decode_mutex);
      *static_cast<OMX_U32*>(structure) = priv->stored_word;
      pthread_mutex_unlock(&priv->decode_mutex);
      return OMX_ErrorNone;
    case OMX_CDKVDEC_IndexLastIntra: {
      OMX_U32 w[2] = {omx_load(priv->last_intra_ms), 0};
      memcpy(structure, w, sizeof w);
      return OMX_ErrorNone;
    }
    default: return omx_base_component_GetConfig(handle, index, structure);
  }
}

// Words the decode step reads change between two steps, never inside one.
template <typename Fn>
OMX_ERRORTYPE locked(Private* priv, Fn fn) {
  pthread_mutex_lock(&priv->decode_mutex);
  fn();
  pthread_mutex_unlock(&priv->decode_mutex);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE cdkvdec_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Private* priv = private_of(handle);
  if (!structure) return OMX_ErrorBadParameter;
  const OMX_U32 word = *static_cast<const OMX_U32*>(structure);
  switch (static_cast<OMX_U32>(index)) {
    case OMX_CDKVDEC_IndexStop:
      omx_store(priv->stop, static_cast<const OMX_U32*>(structure)[OMX_CDKVDEC_STOP_WORD]);
      return OMX_ErrorNone;
    case OMX_CDKVDEC_IndexBarrier:
      pthread_mutex_lock(&priv->decode_mutex);
      pthread_mutex_unlock(&priv->decode_mutex);
      return OMX_ErrorNone;
    case OMX_CDKVDEC_IndexDisplayDone:
    case OMX_CDKVDEC_IndexPerformance:
    case OMX_CDKVDEC_IndexAccepted: return OMX_ErrorNone;
    case OMX_CDKVDEC_IndexStoredWord: return locked(priv, [&] { priv->stored_word = word; });
    case OMX_CDKVDEC_IndexSpeed: {
      const float s = *static_cast<const float*>(structure);
      if (s > 0.0f && s < 2.0f) return locked(priv, [&] { priv->stored_word = 0; });
      return OMX_ErrorNone;
    }
    case OMX_CDKVDEC_IndexSkipDecoding: omx_store(priv->skip_decoding, word); return OMX_ErrorNone;
    case OMX_CDKVDEC_IndexIntraNotify: return locked(priv, [&] { priv->intra_notify = word; });
    case OMX_CDKVDEC_IndexSpeedLimit: {
      const float limit = *static_cast<const float*>(structure);
      return locked(priv, [&] { priv->speed_limit = limit; });
    }
    case OMX_CDKVDEC_IndexFrameDump: return locked(priv, [&] { priv->frame_dump = !priv->frame_dump; });
    case OMX_CDKVDEC_IndexCapture: {
      pthread_mutex_lock(&priv->decode_mutex);
      if (!priv->capture_name) {
        pthread_mutex_unlock(&priv->decode_mutex);
        return OMX_ErrorIncorrectStateOperation;
      }
      priv->capture = *static_cast<const omx_cdkvdec_capture_request*>(structure);
      derive_capture_name(priv);
      if (priv->capture.now && priv->capture.frame_count == 1) {
        if (priv->have_last_frame) {
          const omx_cdkvdec_frame& f = priv->last_frame;
          omx_cdkvdec_component_encode_jpeg(priv, f.phys[0], f.phys[1], f.phys[2],
                                            static_cast<int64_t>(priv->capture.start_ms) * 1000);
        }
        clear_capture(priv);
      } else {
        priv->capture_state = 1;
        priv->captured = 0;
      }
      pthread_mutex_unlock(&priv->decode_mutex);
      return OMX_ErrorNone;
    }
    case OMX_CDKVDEC_IndexResetOnHeader: return locked(priv, [&] { priv->reset_on_header_failure = 1; });
    case OMX_CDKVDEC_IndexNoLibInit: return locked(priv, [&] { priv->no_libinit = word; });
    case OMX_CDKVDEC_IndexExtraData: {
      const auto* e = static_cast<const omx_cdkvdec_extradata*>(structure);
      if (e->nPortIndex > 1) return OMX_ErrorBadPortIndex;
      if (e->nDataLen == 0) {
        priv->extradata_len = 0;
        return OMX_ErrorNone;
      }
      if (e->nDataLen > OMX_CDKVDEC_MAX_EXTRADATA) return OMX_ErrorBadParameter;
      OMX_U8* copy = static_cast<OMX_U8*>(malloc(e->nDataLen));
      if (!copy) return OMX_ErrorInsufficientResources;
      if (e->pData)
        memcpy(copy, e->pData, e->nDataLen);
      else
        memset(copy, 0, e->nDataLen);
      free(priv->extradata);
      priv->extradata = copy;
      priv->extradata_len = e->nDataLen;
      return OMX_ErrorNone;
    }
    default: return omx_base_component_SetConfig(handle, index, structure);
  }
}

OMX_ERRORTYPE cdkvdec_GetExtensionIndex(OMX_HANDLETYPE, OMX_STRING name, OMX_INDEXTYPE* index) {
  if (!name || !index) return OMX_ErrorBadParameter;
  if (strcmp(name, OMX_CDKVDEC_EXTRADATA_NAME) != 0) return OMX_ErrorBadParameter;
  *index = static_cast<OMX_INDEXTYPE>(OMX_CDKVDEC_IndexExtraData);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE cdkvdec_ComponentRoleEnum(OMX_HANDLETYPE, OMX_U8* role, OMX_U32 index) {
  if (index != 0) return OMX_ErrorUnsupportedIndex;
  if (!role) return OMX_ErrorBadParameter;
  strncpy(reinterpret_cast<char*>(role), OMX_CDKVDEC_ROLE, OMX_MAX_STRINGNAME_SIZE - 1);
  return OMX_ErrorNone;
}

}  // namespace

int omx_cdkvdec_instance_count() { return g_instances.load(); }

OMX_ERRORTYPE omx_cdkvdec_component_Create(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  return omx_cdkvdec_component_Constructor(handle, name);
}

OMX_ERRORTYPE omx_cdkvdec_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  if (!handle) return OMX_ErrorBadParameter;
  const bool mpeg4 = name && strcmp(name, OMX_CDKVDEC_NAME) == 0;
  if (!mpeg4 && !(name && strcmp(name, OMX_CDKVDEC_NAME_PLAIN) == 0)) return OMX_ErrorInvalidComponentName;
  // The limit is checked before anything is made, so a refused construction
  // leaves the count as it was.
  int count = g_instances.load();
  do {
    if (count >= OMX_CDKVDEC_MAX_INSTANCES) return OMX_ErrorInsufficientResources;
  } while (!g_instances.compare_exchange_weak(count, count + 1));
  if (!handle->pComponentPrivate) {
    handle->pComponentPrivate = calloc(1, sizeof(Private));
    if (!handle->pComponentPrivate) {
      --g_instances;
      return OMX_ErrorInsufficientResources;
    }
  }
  Private* priv = private_of(handle);
  priv->mem_fd = -1;
  priv->jpu_clock_fd = -1;
  priv->speed_limit = 1.0f;
  priv->last_speed = 1.0f;
  // Recursive: the picture-size event goes out inside a decode step, and the
  // client's handler reads the picture size back at once.
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&priv->decode_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  priv->libinit_sem = tsem_new();
  priv->destructor = omx_cdkvdec_component_Destructor;
  OMX_ERRORTYPE err = omx_base_filter_Constructor(handle, name);
  priv->destructor = omx_cdkvdec_component_Destructor;
  if (err != OMX_ErrorNone) return err;
  if (!priv->libinit_sem) return OMX_ErrorInsufficientResources;
  priv->sPortTypesParam[OMX_PortDomainIndexVideo].nStartPortNumber = 0;
  priv->sPortTypesParam[OMX_PortDomainIndexVideo].nPorts = 2;
  priv->ports = static_cast<omx_base_PortType**>(calloc(2, sizeof(omx_base_PortType*)));
  if (!priv->ports) return OMX_ErrorInsufficientResources;
  for (OMX_U32 i = 0; i < 2; ++i) {
    err = base_video_port_Constructor(handle, &priv->ports[i], i, i == 0 ? OMX_TRUE : OMX_FALSE);
    if (err != OMX_ErrorNone) return err;
  }
  for (OMX_U32 i = 0; i < 2; ++i) {
    omx_base_video_PortType* port = video_port(priv, i);
    OMX_PARAM_PORTDEFINITIONTYPE& def = port->sPortParam;
    def.format.video.xFramerate = 30;
    port->sVideoParam.xFramerate = 30;
    def.nBufferSize = i == 0 ? OMX_CDKVDEC_INPUT_BUFFER_SIZE : OMX_CDKVDEC_OUTPUT_BUFFER_SIZE;
  }
  priv->ports[1]->sPortParam.format.video.eColorFormat = OMX_COLOR_FormatYUV420Planar;
  video_port(priv, 1)->sVideoParam.eColorFormat = OMX_COLOR_FormatYUV420Planar;
  if (mpeg4) set_mpeg4_role(priv);

  handle->GetParameter = cdkvdec_GetParameter;
  handle->SetParameter = cdkvdec_SetParameter;
  handle->GetConfig = cdkvdec_GetConfig;
  handle->SetConfig = cdkvdec_SetConfig;
  handle->GetExtensionIndex = cdkvdec_GetExtensionIndex;
  handle->ComponentRoleEnum = cdkvdec_ComponentRoleEnum;
  priv->BufferMgmtCallback = omx_cdkvdec_component_BufferMgmtCallback;
  priv->ports[0]->SendBufferFunction = input_SendBufferFunction;
  priv->messageHandler = cdkvdec_MessageHandler;
  priv->jpu_clock_fd = zel_jpu_clock_enable();
  ZEL_Sleep_Usec(30000);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE omx_cdkvdec_component_Destructor(OMX_COMPONENTTYPE* handle) {
  Private* priv = private_of(handle);
  // The threads end first: they use the ports and the decoder.
  OMX_ERRORTYPE err = omx_base_filter_Destructor(handle);
  close_decoder(priv);
  deinit(priv);
  free(priv->extradata);
  priv->extradata = nullptr;
  tsem_delete(priv->libinit_sem);
  priv->libinit_sem = nullptr;
  if (priv->ports) {
    for (OMX_U32 i = 0; i < 2; ++i)
      if (priv->ports[i]) priv->ports[i]->destructor(priv->ports[i]);
    free(priv->ports);
    priv->ports = nullptr;
  }
  pthread_mutex_destroy(&priv->decode_mutex);
  zel_jpu_clock_disable(priv->jpu_clock_fd);
  priv->jpu_clock_fd = -1;
  --g_instances;
  return err;
}
