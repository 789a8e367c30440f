// Opening a file into the playback graph: the CDK core and the container's
// demuxer, the audio and video checks, the open-time limits, and configuring
// every component for the file. Also the readers of media information.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "media/demux/cdk_adec.h"
#include "media/demux/cdmx.h"
#include "media/demux/codecmap/cdk_codec_map.h"
#include "omx/omx_base_component.h"
#include "platform/zel_error_codes.h"
#include "platform/zel_hooks.h"
#include "player/app/zel_video_omx_internal.h"
#include "player/app/zel_video_omx_vpu_check.h"

namespace {

// The 2 MiB scratch buffer of one open (0x200000 = 2,097,152 bytes). It is lent to the demuxer by
// the video check and again by the trial audio read, and is freed before the playback components
// are created.
constexpr int32_t kSampleBufferBytes = 0x200000;

// What stays open between the open and the close besides the graph.
bool g_core_open = false;
// Both flags record ownership: set once the matching open has succeeded, cleared by the matching
// deinit, so closing twice does nothing the second time. They are file-wide and therefore describe
// one open file at a time.
bool g_demux_open = false;

// The entry is looked up afresh from container_type, so that field has to keep its value from the
// demuxer's open to its close. A changed type would send the close to another demuxer, or to none.
cdk_entry_fn demuxer_of(zel_video_omx_zeldec_context* c) { return cdk_dmx_get_demuxer(c->container_type); }

bool container_has_last_key(int32_t type) {
  return type == 1 || type == 2 || type == 3 || type == 6 || type == 7 || type == 11;
}

void print_dmx_info(zel_video_omx_zeldec_context* c) {
  const char* fn = "print_dmx_info";
  const int32_t d = c->duration;
  const uint32_t f = static_cast<uint32_t>(c->fourcc);
  // Bytes outside printable ASCII are shown as a dot, so a damaged or numeric code cannot put
  // control characters into the log.
  auto ch = [](uint32_t v) { return static_cast<char>(v >= 32 && v < 127 ? v : '.'); };
  zel_log("[%s] [%d] \n*************** File Information ****************\n", fn, __LINE__);
  zel_log("[%s] [%d]  FILE Name \t: %s\n", fn, __LINE__, c->path);
  // A recording plays one camera: its channel and the head file played.
  if (c->container_type == CDK_CONTAINER_MP4 && cdmx_rec_played_channel() >= 0)
    zel_log("[%s] [%d]  Channel \t: %d (%s)\n", fn, __LINE__, cdmx_rec_played_channel(),
            c->info.name ? c->info.name : c->path);
  // The duration is in milliseconds and is split by integer division: 3725500 gives 1 hour, 62 %
  // 60 = 2 minutes and 3725 % 60 = 5 seconds, printed as 01:02:05 (3725.500 Sec).
  zel_log("[%s] [%d]  Duration \t: %02d:%02d:%02d   (%.3lf Sec)\n \n", fn, __LINE__, d / 3600000, d / 60000 % 60,
          d / 1000 % 60, d / 1000.0);
  // The code is printed from both ends because its first character sits in the lowest byte:
  // 0x34363248 shows as 462H/H264, the second form being the readable one.
  zel_log("[%s] [%d]  FCC    \t: 0x%08x(%c%c%c%c/%c%c%c%c)\n", fn, __LINE__, f, ch(f >> 24), ch(f >> 16 & 0xff),
          ch(f >> 8 & 0xff), ch(f & 0xff), ch(f & 0xff), ch(f >> 8 & 0xff), ch(f >> 16 & 0xff), ch(f >> 24));
  zel_log("[%s] [%d]  Size    \t: W:%d H:%d\n", fn, __LINE__, c->width, c->height);
  zel_log("[%s] [%d]  FPS     \t: %d \n\n", fn, __LINE__, c->frame_rate);
  zel_log("[%s] [%d]  SamplingRate\t: %d \n", fn, __LINE__, c->sample_rate);
  zel_log("[%s] [%d]  Bits/Sample\t: %d \n", fn, __LINE__, c->bits_per_sample);
  zel_log("[%s] [%d]  Ch:     \t: %d \n", fn, __LINE__, c->channels);
  zel_log("[%s] [%d]  ExtraDataLen: \t: %d \n", fn, __LINE__, c->info.m_sVideoInfo.m_iExtraDataLen);
  zel_log("[%s] [%d]  IS Seekable ? \t:%d \n", fn, __LINE__, c->seekable);
  zel_log("[%s] [%d] ***************************************************\n", fn, __LINE__);
  zel_log("[%s] [%d] ##################################################\n", __func__, __LINE__);
  zel_log("[%s] [%d] PROFILE\t: %d\n", __func__, __LINE__, c->profile);
  zel_log("[%s] [%d] LEVEL\t: %d\n", __func__, __LINE__, c->level);
  zel_log("[%s] [%d] Max Bitrate\t: %d\n", __func__, __LINE__, c->max_bitrate);
  zel_log("[%s] [%d] Avg Bitrate\t: %d\n", __func__, __LINE__, c->avg_bitrate);
  zel_log("[%s] [%d] Frame Buffer Delay\t: %d\n", __func__, __LINE__, c->frame_buf_delay);
  zel_log("[%s] [%d] ##################################################\n", __func__, __LINE__);
}

// Port commands complete once per port; a component that answers with an
// error instead never completes, so these waits are bounded.
constexpr int32_t kPortWaitMs = 3000;
// One wait on the component's semaphore for each expected completion, so n has to equal the number
// of ports the commands named. A component that was not created returns at once. With n = 2 and no
// answer the call lasts about 2 x 3000 ms.
void wait_completions(zel_video_omx_zeldec_context* c, int slot, int sem, int n) {
  if (c->handle[slot] == nullptr) return;
  for (int i = 0; i < n; ++i) tsem_down_timewait_ms(c->sem[sem], kPortWaitMs);
}

void disable_ports(zel_video_omx_zeldec_context* c, int slot, OMX_U32 port) {
  zel_video_omx_send_command(c, slot, OMX_CommandPortDisable, port);
}

// The audio path (video-only file) or the video path (audio file) is left
// out of the graph before it leaves Loaded.
void disable_audio_path() { zel_video_omx_zeldec_set_audio_disable(1); }

// Takes the demuxer's port 0, both decoder ports and the video sink's port out of the graph. The
// commands for the three components are sent before the first wait, and the counts 1, 2 and 1
// match the ports named, OMX_ALL standing for two on the decoder.
void disable_video_path(zel_video_omx_zeldec_context* c) {
  disable_ports(c, ZEL_H_DEMUX, 0);
  disable_ports(c, ZEL_H_VDEC, OMX_ALL);
  disable_ports(c, ZEL_H_VSINK, 0);
  wait_completions(c, ZEL_H_DEMUX, ZEL_SEM_DEMUX, 1);
  wait_completions(c, ZEL_H_VDEC, ZEL_SEM_VDEC, 2);
  wait_completions(c, ZEL_H_VSINK, ZEL_SEM_VSINK, 1);
}

// Step 20 of the open: every component configured for this file, Idle, ports
// enabled. Returns 0 or the code of the open.
int configure_graph(zel_video_omx_zeldec_context* c, int32_t start_ms, const int32_t* display) {
  // The order below matters: container type and display settings first, then Idle, then the file's
  // own parameters, the optional start seek, the clock, and the port enables last. A non-zero
  // return leaves the graph half configured, and the caller takes it apart.
  const int32_t type = c->container_type;
  zel_video_omx_set_param_word(c, ZEL_H_DEMUX, ZIDX_CONTAINER_TYPE, type);
  zel_video_omx_set_param_word(c, ZEL_H_VDEC, ZIDX_CONTAINER_TYPE, type);
  zel_video_vendor_record rec{};
  rec.word[ZEL_VREC_CONTAINER] = type;
  zel_video_omx_set_param(c, ZEL_H_ADEC, ZIDX_CONTAINER_TYPE, &rec);

  zel_video_omx_set_config_word(c, ZEL_H_VSINK, ZIDX_VSINK_ACTIVE, 1);
  // The caller's array must hold at least as many bytes as c->display, since that size is copied
  // without a check. A null pointer keeps the stored rectangle and sends no display record to the
  // sink.
  if (display != nullptr) {
    memcpy(c->display, display, sizeof c->display);
    zel_video_vendor_record shown{};
    memcpy(shown.word, c->display, sizeof c->display);
    zel_video_omx_set_param(c, ZEL_H_VSINK, ZIDX_DISPLAY_RECORD, &shown);
  }
  zel_video_omx_set_param_word(c, ZEL_H_VSINK, ZIDX_FRAME_RATE, c->frame_rate);

  // For an audio file the video ports are disabled before the move to Idle, so that the transition
  // does not involve a path that will carry no data.
  if (c->has_video == 0) disable_video_path(c);
  zel_video_omx_zeldec_makestate_idle();

  if (c->video_only != 0) disable_audio_path();
  // An impossible start falls back to the beginning instead of failing the open: a start of 90000
  // in a file of 60000 ms becomes 0, and so does a non-zero start in a file that cannot seek.
  if (start_ms > c->duration || (start_ms != 0 && c->seekable == 0)) start_ms = 0;
  if (c->last_key_time != 0) {
    zel_video_omx_set_param_word(c, ZEL_H_DEMUX, ZIDX_LAST_KEY_TIME, c->last_key_time);
    zel_video_omx_set_param_word(c, ZEL_H_VDEC, ZIDX_LAST_KEY_TIME, c->last_key_time);
  }
  // The demuxer and both decoders receive the same info record, the one read from the demuxer at
  // the start of the open, so they agree on the streams, sizes and extra data of the file.
  zel_video_omx_set_param(c, ZEL_H_DEMUX, ZIDX_CONTAINER_INFO, &c->info);
  zel_video_omx_set_param(c, ZEL_H_VDEC, ZIDX_CONTAINER_INFO, &c->info);
  zel_video_omx_set_param(c, ZEL_H_ADEC, ZIDX_CONTAINER_INFO, &c->info);
  zel_video_omx_set_param_word(c, ZEL_H_DEMUX, ZIDX_NAL_AUD, c->nal_aud_found);

  zel_video_omx_set_config_word(c, ZEL_H_VSINK, ZIDX_VSINK_7B, 0);
  zel_video_omx_set_param_word(c, ZEL_H_VSINK, ZIDX_VIDEO_CODEC, c->video_codec.load());
  zel_video_omx_send_rotation(c, 0);
  zel_video_vendor_record mode{};
  mode.word[1] = c->display_mode;
  zel_video_omx_set_config(c, ZEL_H_VSINK, ZIDX_DISPLAY_MODE, &mode);

  if (c->ts_select_pending != 0) {
    // The request is cleared before it is tried, so a selection that this file refuses fails this
    // open once and is not repeated at the next one.
    c->ts_select_pending = 0;
    zel_video_vendor_record sel =
        zel_video_omx_record({0, 0, 0, c->ts_select[0], c->ts_select[1], c->ts_select[2], c->ts_select[3]});
    OMX_ERRORTYPE e = zel_video_omx_set_param(c, ZEL_H_DEMUX, ZIDX_STREAM_SELECT, &sel);
    if (e != OMX_ErrorNone) {
      zel_log_error("[%s] [%d] Error %08x Selecting TS Stream : (changed before playing)\n",
                    "zel_video_omx_zeldec_open", __LINE__, static_cast<unsigned>(e));
      return static_cast<int>(e);
    }
  }

  // Passthrough is reset ahead of the ALSA open. A failure there is logged and the open continues.
  c->spdif_passthrough = 0;
  if (zel_video_omx_zeldec_dyanmic_alsa_open(0) != 0)
    zel_log_error("[%s] [%d] \n error in alsa open \n", __func__, __LINE__);
  zel_video_vendor_record rec0e{};
  rec0e.word[ZEL_VREC_0E_VALUE] = 1;
  zel_video_omx_set_param(c, ZEL_H_ADEC, ZIDX_0E_VALUE, &rec0e);

  // The seek needs a start strictly inside the file and seek_zero still set. The video check
  // clears seek_zero when the start could not be sought or had no sequence header within its
  // window, and playback then begins at 0.
  if (c->seekable != 0 && start_ms > 0 && start_ms < c->duration && c->seek_zero != 0) {
    // The components are switched to their start-seek modes before the position is set, so they
    // are prepared when the first data from the new position reaches them.
    zel_video_omx_set_config_word(c, ZEL_H_DEMUX, ZIDX_DECODE_FIRST, 1);
    zel_video_omx_set_config_word(c, ZEL_H_DEMUX, ZIDX_AUDIO_HOLD, 1);
    zel_video_omx_set_config_word(c, ZEL_H_VDEC, ZIDX_INTRA_NOTIFY, 1);
    zel_video_omx_set_config_word(c, ZEL_H_VSINK, ZIDX_TIME_STAMP, 1);
    // The sound starts where the pictures start, as after a seek: the
    // sound read at the start time may begin well before the first
    // picture.
    if (c->video_only == 0 && c->has_video != 0) zel_video_omx_set_config_word(c, ZEL_H_ADEC, ZIDX_ADEC_SEEK, 1);
    zel_video_omx_zeldec_settimeposition(start_ms);
  }

  // The end-of-stream marks of an earlier playback are cleared before data can flow; a mark left
  // standing would make the new file look finished at once.
  c->eos_reported = 0;
  c->alsa_eos = 0;
  c->video_eos = 0;
  zel_video_omx_clear_seek_eos(c);
  zel_video_omx_zeldec_update_current_time();

  zel_video_omx_set_config_word(c, ZEL_H_ADEC, ZIDX_ADEC_B3, 1);
  zel_video_vendor_record media{};
  // Words 4 to 7 of the record carry channels, bits per sample, sample rate and duration in that
  // order. Stereo 16-bit sound at 48000 Hz lasting one minute is sent as 2, 16, 48000, 60000.
  const int32_t info[4] = {c->channels, c->bits_per_sample, c->sample_rate, c->duration};
  memcpy(&media.word[4], info, sizeof info);
  // This is where an audio codec that cannot be opened shows up, and its OMX error becomes the
  // result of the open.
  OMX_ERRORTYPE e = zel_video_omx_set_param(c, ZEL_H_ADEC, ZIDX_MEDIA_INFO, &media);
  if (e != OMX_ErrorNone) {
    zel_log_error("[%s] [%d] \n Audio Codec Open Failed - exiting\n", __func__, __LINE__);
    return static_cast<int>(e);
  }

  OMX_TIME_CONFIG_ACTIVEREFCLOCKTYPE ref;
  memset(&ref, 0, sizeof ref);
  setHeader(&ref, sizeof ref);
  // Audio is made the reference clock for video-only files as well; what differs between files is
  // the wait mask below.
  ref.eClock = OMX_TIME_RefClockAudio;
  zel_video_omx_set_config(c, ZEL_H_CLOCK, OMX_IndexConfigTimeActiveRefClock, &ref);
  OMX_TIME_CONFIG_CLOCKSTATETYPE clock;
  memset(&clock, 0, sizeof clock);
  setHeader(&clock, sizeof clock);
  // The current state is read first so that the fields not assigned below go back to the clock as
  // it reported them; just the state and the wait mask are changed.
  zel_video_omx_get_config(c, ZEL_H_CLOCK, OMX_IndexConfigTimeClockState, &clock);
  clock.eState = OMX_TIME_ClockStateWaitingForStartTime;
  // Clock port 0 feeds the video sink, port 1 the ALSA sink: the mask names
  // the sinks whose first time the clock waits for.
  clock.nWaitMask = c->video_only != 0 ? 1 : (c->has_video == 0 ? 2 : 3);
  e = zel_video_omx_set_config(c, ZEL_H_CLOCK, OMX_IndexConfigTimeClockState, &clock);
  if (e != OMX_ErrorNone) {
    zel_log_error("[%s] [%d] Error %08x In OMX_SetConfig \n", __func__, __LINE__, static_cast<unsigned>(e));
    return static_cast<int>(0x9000000d);
  }
  zel_video_omx_get_config(c, ZEL_H_CLOCK, OMX_IndexConfigTimeClockState, &clock);

  zel_video_omx_zeldec_set_realScanSpeedLimit(c->real_scan_speed_limit);

  // Port enables; an audio file keeps its video path disabled.
  const bool video = c->has_video != 0;
  // Demuxer port 0 carries video and port 1 audio. The enables go out to the components on both
  // ends of the tunnels before the first wait, because a tunnelled port may complete its enable
  // only once its partner takes part too.
  if (video) zel_video_omx_send_command(c, ZEL_H_DEMUX, OMX_CommandPortEnable, 0);
  zel_video_omx_send_command(c, ZEL_H_DEMUX, OMX_CommandPortEnable, 1);
  if (video) zel_video_omx_send_command(c, ZEL_H_VDEC, OMX_CommandPortEnable, OMX_ALL);
  zel_video_omx_send_command(c, ZEL_H_ADEC, OMX_CommandPortEnable, OMX_ALL);
  if (video) zel_video_omx_send_command(c, ZEL_H_VSINK, OMX_CommandPortEnable, 0);
  e = zel_video_omx_send_command(c, ZEL_H_ASINK, OMX_CommandPortEnable, 0);
  if (e != OMX_ErrorNone) {
    zel_log_error("[%s] [%d] audio sink port enable failed\n", __func__, __LINE__);
    return static_cast<int>(0x9000000d);
  }
  // The counts have to follow the commands above: the demuxer answers twice with video and once
  // without, each decoder twice for OMX_ALL, each sink once. A count too high costs a full
  // timeout, and one too low leaves a completion that a later wait would mistake for its own.
  wait_completions(c, ZEL_H_DEMUX, ZEL_SEM_DEMUX, video ? 2 : 1);
  if (video) wait_completions(c, ZEL_H_VDEC, ZEL_SEM_VDEC, 2);
  wait_completions(c, ZEL_H_ADEC, ZEL_SEM_ADEC, 2);
  if (video) wait_completions(c, ZEL_H_VSINK, ZEL_SEM_VSINK, 1);
  wait_completions(c, ZEL_H_ASINK, ZEL_SEM_ASINK, 1);
  // Without sound the clock's port to the ALSA sink has no use, so it is disabled after the other
  // ports have settled.
  if (c->video_only != 0) {
    zel_video_omx_send_command(c, ZEL_H_CLOCK, OMX_CommandPortDisable, 1);
    wait_completions(c, ZEL_H_CLOCK, ZEL_SEM_CLOCK, 1);
  }
  return 0;
}

}  // namespace

bool zel_video_omx_demux_is_open(zel_video_omx_zeldec_context*) { return g_demux_open || g_core_open; }

// The demuxer goes first because it was opened with the core's callbacks. Each part is closed just
// when its flag is set, so this can be called at whatever point an open stopped.
void zel_video_omx_close_demux_and_core(zel_video_omx_zeldec_context*) {
  if (g_demux_open) zel_video_omx_zeldec_cdk_dmx_deinit();
  if (g_core_open) zel_video_omx_zeldec_cdk_deinit();
}

int zel_video_omx_zeldec_cdk_init() {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr) return static_cast<int>(0x9000100f);
  int32_t r = cdk_core_command(0, &c->cdk_handle, nullptr, nullptr);
  if (r < 0) {
    zel_log_error("[%s] [%d] CDK Init Error :%d\n", __func__, __LINE__, r);
    return static_cast<int>(0x9000100f);
  }
  // Set before the hooks are installed, so that a failure in the next step still leaves the core
  // marked open and the deinit releases it.
  g_core_open = true;
  // Operation 103 with audio mode 1 and the video-decoder-open word 1, as the
  // recorder's; the demux and file-read totals are printed at the close.
  ZEL_fill_hook_record(&c->cdk_callbacks);
  r = cdk_core_set_hooks(&c->cdk_handle,
                         {.hooks = &c->cdk_callbacks, .mode = 1, .vdec_open = 1, .flags = CDK_FLAG_PROFILE_DEMUX});
  if (r < 0) {
    zel_log_error("[%s] [%d] CDK Init Error :%d\n", __func__, __LINE__, r);
    return static_cast<int>(0x90001010);
  }
  // Demuxers are registered once the core has accepted its hooks; the openers look a demuxer up
  // after this function has run.
  cdmx_register_demuxers();
  return 0;
}

int zel_video_omx_zeldec_cdk_deinit() {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr || !g_core_open) return 0;
  // The core gets operation 4 first and operation 1 last. An error from the first is logged and
  // does not stop the second, whose result is returned.
  int32_t r = cdk_core_command(4, &c->cdk_handle, nullptr, nullptr);
  if (r < 0) zel_log_error("[%s] [%d] [CDK_OMXIL] Error %d!!\n", __func__, __LINE__, r);
  g_core_open = false;
  return cdk_core_command(1, &c->cdk_handle, nullptr, nullptr);
}

// Expects the callbacks filled in by zel_video_omx_zeldec_cdk_init. On success the demuxer is
// open, c->info describes the file and container_type names the demuxer for later calls. On
// failure the demuxer is closed again here, but the core stays open for the caller to close.
int zel_video_omx_zeldec_cdk_dmx_init(const char* path) {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr) return static_cast<int>(0x90001008);
  c->container_type = cdk_probe_container(path);
  cdk_entry_fn dmx = c->container_type > 0 ? cdk_dmx_get_demuxer(c->container_type) : nullptr;
  if (dmx == nullptr) {
    zel_log_error("[%s] [%d] %s %d Not Support this Container Type\n", __func__, __LINE__, __func__, __LINE__);
    return static_cast<int>(0x90001000);
  }
  zel_log("[%s] [%d] %s %d ContainerType:%d\n", __func__, __LINE__, __func__, __LINE__, c->container_type);
  // The handle lives just for this call. Later reads, seeks and the close pass null in its place,
  // so the demuxer works on its own current file.
  void* handle = nullptr;
  int32_t r = dmx(CDMX_INIT, &handle, const_cast<char*>(path), &c->cdk_callbacks);
  if (r < 0) {
    zel_log_error("[%s] [%d] [OMX_IL_CLIENT] [Err:%4d] demuxer init\n", __func__, __LINE__, r);
    dmx(CDMX_CLOSE, &handle, nullptr, nullptr);
    return static_cast<int>(0x90001008);
  }
  g_demux_open = true;
  // Zeroed so that a field the demuxer does not fill reads as 0. The open relies on this: a fourcc
  // of 0 means no video stream and a format tag of 0 no audio stream.
  memset(&c->info, 0, sizeof c->info);
  r = dmx(CDMX_GET_INFO, &c->stream_list, nullptr, &c->info);
  if (r < 0) {
    zel_log_error("[%s] [%d] [OMX_IL_CLIENT] [Err:%4d] demuxer init\n", __func__, __LINE__, r);
    dmx(CDMX_CLOSE, &handle, nullptr, nullptr);
    // The flag is dropped together with the close, otherwise the caller's cleanup would close the
    // demuxer a second time.
    g_demux_open = false;
    return static_cast<int>(0x90001009);
  }
  return 0;
}

int zel_video_omx_zeldec_cdk_dmx_deinit() {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr || !g_demux_open) return 0;
  g_demux_open = false;
  cdk_entry_fn dmx = demuxer_of(c);
  if (dmx == nullptr) return 0;
  int32_t r = dmx(CDMX_CLOSE, nullptr, nullptr, nullptr);
  if (r < 0) zel_log_error("[%s] [%d] [OMX_IL_CLIENT] [Err:%4d] demuxer deinit error\n", __func__, __LINE__, r);
  return r < 0 ? r : 0;
}

// Stores a copy and returns its length, or -1 when there is no context, no path or no room. A
// length equal to the buffer size is refused because the terminator needs the last byte. The path
// must not point into c->path itself, which is zeroed before the copy.
int zel_video_omx_zeldec_set_filename(const char* path) {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr || path == nullptr) return -1;
  const size_t n = strlen(path);
  if (n >= sizeof c->path) return -1;
  memset(c->path, 0, sizeof c->path);
  memcpy(c->path, path, n);
  return static_cast<int>(n);
}

// Opens a file from the closed state, in two halves: first the demuxer and test decoders judge the
// file, then the component graph is built and configured. The result is 0 or an error code, and
// the state becomes opened as the very last step.
int zel_video_omx_zeldec_get_video_info(const char* path, int32_t, int32_t start_ms, const int32_t* display) {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr) return ZEL_ERR_INVALID_CMD;
  if (c->app_state.load() != ZEL_APP_CLOSED) {
    zel_log_error("%s %d INVALID CMD : APP State:%d \n", __func__, __LINE__, c->app_state.load());
    return ZEL_ERR_INVALID_CMD;
  }
  zel_video_omx_zeldec_reset_stream_info();
  zel_video_omx_zeldec_cdk_init();
  uint8_t* sample = nullptr;
  zel_video_vpu_check check{};
  // Every failure from here on leaves nothing open behind it.
  auto fail = [&](int code) {
    zel_video_vpu_check_close(&check);
    free(sample);
    zel_video_omx_close_demux_and_core(c);
    return code;
  };

  // The two kinds of failure get separate codes: a negative probe result means the file could not
  // be examined, while 0 or a type without a demuxer means an unsupported container.
  int32_t type = cdk_probe_container(path);
  if (type < 0) return fail(static_cast<int>(0x90000001));
  if (type == 0 || cdk_dmx_get_demuxer(type) == nullptr) {
    zel_log_error("[%s] [%d] %s %d Not Support this Container Type\n", __func__, __LINE__, __func__, __LINE__);
    return fail(static_cast<int>(0x90001000));
  }
  int r = zel_video_omx_zeldec_cdk_dmx_init(path);
  if (r != 0) {
    zel_log_error("[%s] [%d] Demuxer Init Failed : Error Code:%08x \n", __func__, __LINE__, static_cast<unsigned>(r));
    return fail(r);
  }
  sample = static_cast<uint8_t*>(calloc(1, kSampleBufferBytes));
  if (sample == nullptr) return fail(static_cast<int>(0x9000100d));
  // These are references into c->info, so they show what the demuxer has just filled in and would
  // follow a later change to it.
  const cdmx_video_info_t& v = c->info.m_sVideoInfo;
  const cdmx_audio_info_t& a = c->info.m_sAudioInfo;
  c->max_bitrate = a.bit_rate;
  c->avg_bitrate = a.bit_rate;
  c->ac3_enable = 0;
  c->dts_enable = 0;

  c->video_codec = cdk_vdec_type_from_fourcc(static_cast<uint32_t>(v.m_iFourCC));
  c->audio_codec = cdk_adec_type_from_tag(static_cast<uint32_t>(a.m_iFormatId));
  c->audio_codec_mapped = c->audio_codec.load();
  // A file without any video stream plays as an audio file; a video stream
  // without a decoder cannot play.
  c->has_video = v.m_iFourCC != 0 ? 1 : 0;
  if (c->has_video != 0 && c->video_codec.load() == CDK_VDEC_TYPE_NONE) {
    zel_log_error("[%s] [%d] There is no Video Stream , Can`t play  [FCC:%08x]\n", __func__, __LINE__,
                  static_cast<unsigned>(v.m_iFourCC));
    return fail(static_cast<int>(0x90001002));
  }

  c->audio_status = ZEL_AUDIO_PLAYS;
  if (c->audio_codec.load() == CDK_ADEC_TYPE_NONE) {
    c->video_only = 1;
    c->audio_status = ZEL_AUDIO_NOT_SUPPORTED;
  } else {
    // A trial run: the audio decoder is initialised to learn whether it accepts this stream, then
    // closed whatever the outcome. A refusal turns the file into a video-only one instead of
    // failing the open.
    int32_t ar = cdk_adec_init(cdk_get_callbacks(), &c->info, c->audio_codec.load(), type);
    cdk_adec_close(cdk_get_callbacks());
    if (ar < 0) {
      zel_log_error("[%s] [%d] [CDK_CORE:Err%d] cdk_adec_init failed \n", __func__, __LINE__, ar);
      c->video_only = 1;
      c->audio_status = ZEL_AUDIO_NOT_SUPPORTED;
    } else {
      c->video_only = 0;
    }
  }
  // Has to follow the decoder test, since it replaces "not supported" with "no stream" when the
  // file carries no audio tag.
  if (a.m_iFormatId == 0) c->audio_status = ZEL_AUDIO_NO_STREAM;
  // A file of sound alone whose sound cannot be decoded has nothing to
  // play: refused here, before a graph is built that would wait for a
  // sound that never comes.
  if (c->has_video == 0 && c->audio_status != ZEL_AUDIO_PLAYS) {
    zel_log_error("[%s] [%d] No Video Stream and the Audio is not supported, Can`t play\n", __func__, __LINE__);
    return fail(static_cast<int>(ZEL_CMD_ERROR_UNSUPPORTED_AUDIO));
  }

  c->container_type = type;
  c->duration = c->info.m_iDuration;
  c->fourcc = v.m_iFourCC;
  c->frame_rate = v.m_iFrameRate;
  c->audio_format_tag = a.m_iFormatId;
  c->sample_rate = a.m_iSamplePerSec;
  c->bits_per_sample = a.m_iBitsPerSample;
  c->channels = a.m_iChannels;
  c->width = v.m_iWidth;
  c->height = v.m_iHeight;
  c->last_key_time = 0;
  // Audio files have no seekable word: they keep the default.
  if (type == CDK_CONTAINER_MP4) c->seekable = v.sync_sample_count > 1 ? 1 : 0;
  // Comes after the seekable decision because it overrides it: without a known length a position
  // cannot be checked against the end.
  if (c->duration < 1) {
    c->seekable = 0;
    c->duration = 0;
  }
  (void)container_has_last_key;

  // Defaults for an audio file, which skips the block below. For video the check sets seek_zero
  // and nal_aud_found itself, and the speed limit is chosen from the decoded size.
  c->seek_zero = 1;
  c->nal_aud_found = 1;
  c->real_scan_speed_limit = 1.0f;
  if (c->has_video != 0) {
    // The check reads the codec, container type, seekable word and info record from the context,
    // so they must be set by now.
    r = zel_video_vpu_check_run(c, &check, sample, kSampleBufferBytes, start_ms);
    if (r != 0) return fail(r);
    // Open-time limits of the decoded picture.
    const int32_t interlace = check.interlace;
    // Frame rates are in thousandths, as the 40 fps in the message shows: 59940 is refused when
    // progressive (above 40999) and accepted when interlaced (below 70999).
    if ((interlace == 0 && c->frame_rate > 40999) || (interlace == 1 && c->frame_rate > 70999)) {
      zel_log_error("[%s] [%d] Do not support progressive contents whose frame rate is over 40fps , Can`t play\n",
                    __func__, __LINE__);
      return fail(static_cast<int>(0x90001004));
    }
    if (check.width < 64 || check.height < 64) {
      zel_log_error("[%s] [%d] Too small resolution, Can`t play\n", __func__, __LINE__);
      return fail(static_cast<int>(0x90001003));
    }
    if (check.width > 1920) {
      zel_log_error("[%s] [%d] Too big resolution, Can`t play\n", __func__, __LINE__);
      return fail(static_cast<int>(0x90001003));
    }
    // Both sides must fit within 1280 x 720 for the fourfold limit: 1280 x 720 gets 4.0, while
    // 1280 x 800 gets 1.0.
    c->real_scan_speed_limit = (check.width <= 1280 && check.height <= 720) ? 4.0f : 1.0f;
    // From here on the size is the one the decoder found in the stream, replacing the container's
    // figures; the information printed below shows it.
    c->width = check.width;
    c->height = check.height;
    c->profile = check.profile;
    c->level = check.level;
    c->frame_buf_delay = check.frame_buf_delay;
  }
  print_dmx_info(c);
  // The test decoder is released before the graph's own video decoder is created. A later call
  // through the failure path would find a null pointer and do nothing.
  zel_video_vpu_check_close(&check);

  cdk_entry_fn dmx = demuxer_of(c);
  // Tries to read audio once, to find out whether a stream that is announced can really be read.
  // It is skipped when the video check already met a packet of another type ahead of the first
  // picture.
  if (c->has_video != 0 && !check.other_first && c->audio_status == ZEL_AUDIO_PLAYS) {
    cdmx_input_t in{};
    in.buffer = sample;
    in.buffer_size = kSampleBufferBytes;
    in.packet_type = CDMX_PACKET_AUDIO;
    cdmx_output_t out{};
    int32_t gr = dmx(CDMX_GET_STREAM, nullptr, &in, &out);
    if (gr < 0) {
      zel_log_error("[%s] [%d] [OMX_CDKDMX]Err Get Stream !! Err:%d \n", __func__, __LINE__, gr);
      c->audio_status = ZEL_AUDIO_NO_STREAM;
    }
  }
  // The checks above have consumed packets, so the demuxer is rewound to 0 before the graph takes
  // it over. Without this, playback would miss the opening packets.
  cdmx_seek_t seek{0, 1};
  cdmx_output_t seek_out{};
  int32_t sr = dmx(CDMX_SEEK, nullptr, &seek, &seek_out);
  if (sr < 0) zel_log_error("[%s] [%d] [OMXIL_CLIENT] Seek Zero Error Occurred!! code:%d \n", __func__, __LINE__, sr);
  free(sample);
  sample = nullptr;

  // The components must exist before they can be tunnelled, and the tunnels must be in place
  // before the configuration moves the graph to Idle.
  zel_video_omx_zeldec_create_components();
  zel_video_omx_zeldec_setuptunnel();
  r = configure_graph(c, start_ms, display);
  if (r != 0) {
    // The graph built so far is taken apart with the demuxer and the core.
    zel_video_omx_zeldec_close_context(c);
    return r;
  }
  c->app_state = ZEL_APP_OPENED;
  return 0;
}

// Asks the clock component for the media time in milliseconds. On error *ms is left untouched, so
// the caller has to preset it or test the result. With no clock component the error is returned
// without a log line, which keeps polling quiet while no graph exists.
OMX_ERRORTYPE zel_video_omx_zeldec_gettimeposition(int32_t* ms) {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr) return OMX_ErrorInvalidComponent;
  zel_video_vendor_record rec = zel_video_omx_record({});
  OMX_ERRORTYPE e = zel_video_omx_get_config(c, ZEL_H_CLOCK, ZIDX_MEDIA_TIME_MS, &rec);
  if (e != OMX_ErrorNone) {
    if (c->handle[ZEL_H_CLOCK] != nullptr)
      zel_log_error("[%s] [%d] Error %08x In OMX_GetConfig in func=%s \n", __func__, __LINE__, static_cast<unsigned>(e),
                    __func__);
    return e;
  }
  *ms = rec.word[0];
  return OMX_ErrorNone;
}

// A failed clock query keeps the last known time instead of resetting it to 0.
void zel_video_omx_zeldec_update_current_time() {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr) return;
  int32_t ms = 0;
  if (zel_video_omx_zeldec_gettimeposition(&ms) == OMX_ErrorNone) c->current_time = ms;
}

int32_t zel_video_omx_zeldec_get_current_time() {
  zel_video_omx_zeldec_update_current_time();
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  return c == nullptr ? 0 : c->current_time;
}

// Tests whether a file can be opened by its demuxer, without building a graph or filling c->info.
// It needs the closed state because it opens and closes the shared core itself. Returns 0, -1 for
// a wrong state or unsupported container, or the demuxer's negative code.
int zel_video_omx_zeldec_get_stream_info(const char* path) {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr) return -1;
  if (c->app_state.load() != ZEL_APP_CLOSED) {
    zel_log("$$$-%d ", __LINE__);
    zel_log("[%s][%d] State is not NULL, %d\n", __func__, __LINE__, c->app_state.load());
    return -1;
  }
  zel_video_omx_zeldec_cdk_init();
  int32_t type = cdk_probe_container(path);
  int result = 0;
  if (type <= 0 || cdk_dmx_get_demuxer(type) == nullptr) {
    zel_log_error("[%s] [%d] %s %d Not Support this Container Type\n", __func__, __LINE__, __func__, __LINE__);
    result = -1;
  } else {
    zel_log("[%s] [%d] %s %d ContainerType:%d\n", __func__, __LINE__, __func__, __LINE__, type);
    cdk_entry_fn dmx = cdk_dmx_get_demuxer(type);
    void* handle = nullptr;
    int32_t r = dmx(CDMX_INIT, &handle, const_cast<char*>(path), &c->cdk_callbacks);
    if (r < 0) {
      zel_log_error("[%s] [%d] [OMXIL Client] [Err:%4d] demuxer init\n", __func__, __LINE__, r);
      result = r;
    }
    // Closed after a failed init too, so that whatever the demuxer had acquired by then is
    // released before the core goes down.
    dmx(CDMX_CLOSE, &handle, nullptr, nullptr);
  }
  zel_video_omx_zeldec_cdk_deinit();
  return result;
}

// Generates readers that can be called without a context: the fallback is returned and the
// expression, which uses c, is not evaluated. The fallback is 0 except for the speed limit, where
// 1.0 means normal speed.
#define ZEL_GETTER(type, name, expr, fallback)                            \
  type name() {                                                           \
    zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context(); \
    return c == nullptr ? (fallback) : (expr);                            \
  }
ZEL_GETTER(int32_t, zel_video_omx_zeldec_get_duration, c->duration, 0)
ZEL_GETTER(int32_t, zel_video_omx_zeldec_get_last_key_time, c->last_key_time, 0)
ZEL_GETTER(int32_t, zel_video_omx_zeldec_get_width, c->width, 0)
ZEL_GETTER(int32_t, zel_video_omx_zeldec_get_height, c->height, 0)
ZEL_GETTER(int32_t, zel_video_omx_zeldec_get_seekable, c->seekable, 0)
ZEL_GETTER(int32_t, zel_video_omx_zeldec_get_scannable, c->scannable.load(), 0)
ZEL_GETTER(float, zel_video_omx_zeldec_get_real_scan_speed_limit, c->real_scan_speed_limit, 1.0f)
ZEL_GETTER(int32_t, zel_video_omx_zeldec_get_video_only, c->video_only, 0)
ZEL_GETTER(int32_t, zel_video_omx_zeldec_get_audio_status, c->audio_status, 0)
ZEL_GETTER(int32_t, zel_video_omx_zeldec_get_stop_position, c->stop_position, 0)
ZEL_GETTER(int32_t, zel_video_omx_zeldec_get_eos_reported, c->eos_reported.load(), 0)
ZEL_GETTER(int32_t, zel_video_omx_zeldec_get_app_state, c->app_state.load(), 0)
ZEL_GETTER(int32_t, zel_video_omx_zeldec_get_avg_bitrate, c->avg_bitrate, 0)
ZEL_GETTER(int32_t, zel_video_omx_zeldec_get_channels, c->channels, 0)
#undef ZEL_GETTER
