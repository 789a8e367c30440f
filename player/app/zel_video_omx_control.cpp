// Play control of the playback graph: play, pause, stop, seek, scan, step,
// capture, stream choice, and the vendor configurations that change the
// picture and the sound of a playing file.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "omx/omx_base_component.h"
#include "platform/zel_fb.h"
#include "platform/zel_time.h"
#include "player/app/zel_video_dec_msg.h"
#include "player/app/zel_video_omx_internal.h"

namespace {

// Each control call fetches the shared context, checks `app_state`, sends vendor configurations to
// the graph's components by handle slot, and writes the state it leaves behind. The small helpers
// below wrap one value in a record and answer no error when there is no graph, so callers need not
// test for one. A move of the position goes through `zel_video_omx_zeldec_settimeposition`, which
// play, pause, seek and scan share. `scan_speed`, `scan_resync` and the `capture_` fields carry
// what one call did to the next, so the order in which they are read and overwritten matters.
// Calls that leave a scan must judge its kind before they set the new speed.
zel_video_omx_zeldec_context* ctx() { return zel_video_omx_zeldec_get_context(); }

int invalid(const char* fn, int line, int32_t state) {
  zel_log_error("%s %d INVALID CMD : APP State:%d \n", fn, line, state);
  return ZEL_ERR_INVALID_CMD;
}

// True means the caller has to refuse its command. While `capture_seek` is set the answer is
// false, which lets the capture start run its own seek and play through the same entry points that
// are closed to others.
bool capture_blocks(zel_video_omx_zeldec_context* c) {
  if (c->capture_active.load() == 0 || c->capture_seek != 0) return false;
  zel_log("[%s] [%d] \n Continuous Capture is Working!! \n", __func__, __LINE__);
  return true;
}

// The vendor configurations need a graph: with none (closed, or the handles
// freed) nothing is sent.
bool graph(zel_video_omx_zeldec_context* c) { return c != nullptr && c->graph_state != ZEL_GRAPH_NONE; }

// Without a graph the answer is OMX_ErrorNone, so a caller cannot tell from the result whether the
// value reached a component.
OMX_ERRORTYPE word_to(int slot, OMX_INDEXTYPE index, int32_t value) {
  zel_video_omx_zeldec_context* c = ctx();
  if (!graph(c)) return OMX_ErrorNone;
  return zel_video_omx_set_config_word(c, slot, index, value);
}

// The float travels as its raw bits in the first word, not as a converted integer: 1.0f arrives as
// 0x3F800000. The receiver has to copy the bits back into a float.
OMX_ERRORTYPE float_to(int slot, OMX_INDEXTYPE index, float value) {
  zel_video_omx_zeldec_context* c = ctx();
  if (!graph(c)) return OMX_ErrorNone;
  zel_video_vendor_record rec{};
  memcpy(&rec.word[0], &value, sizeof value);
  return zel_video_omx_set_config(c, slot, index, &rec);
}

// For configurations that act as a bare request: the component gets a zeroed record because the
// call still needs a structure to point at.
OMX_ERRORTYPE none_to(int slot, OMX_INDEXTYPE index) {
  zel_video_omx_zeldec_context* c = ctx();
  if (!graph(c)) return OMX_ErrorNone;
  zel_video_vendor_record unused{};
  return zel_video_omx_set_config(c, slot, index, &unused);
}

void sleep_ms(int ms) { ZEL_Sleep_Usec(static_cast<useconds_t>(ms) * 1000); }
// Upper bound of the settling wait at the end of play, which sleeps in slices so that a stop is
// noticed early. With 500 there are up to 25 slices of 20 ms; with 50 the slices are 20, 20 and
// 10. Zero or less skips the wait.
int32_t g_play_wait_ms = 500;
// How often a wait of the play's start looks for a stop asked.
constexpr int kStopLookMs = 20;

// `video_only` says that no sound plays, even for a file that has no picture either; play tests it
// together with `has_video` to find a file with nothing to play.
bool has_audio(zel_video_omx_zeldec_context* c) { return c->video_only == 0; }

// Containers whose scans end on a key frame of their own video.
bool video_container(int32_t type) {
  return type == 1 || type == 2 || type == 3 || type == 4 || type == 5 || type == 6 || type == 7 || type == 11;
}

// The value depends on the state before the seek, so it must be worked out before `app_state`
// changes. A file with sound gets 3 while playing and 4 while paused; a file without sound gets 4
// in both. Seek sends 0 to end the wait.
int32_t seek_wait_mask_for(zel_video_omx_zeldec_context* c, int32_t state) {
  return (state == ZEL_APP_PAUSED || state == ZEL_APP_STEPPING || c->video_only != 0) ? 4 : 3;
}

}  // namespace

void zel_video_omx_zeldec_set_play_wait_ms(int32_t ms) { g_play_wait_ms = ms; }

bool zel_video_omx_is_real_scan(zel_video_omx_zeldec_context* c, float speed) {
  return speed > c->real_scan_speed_limit || speed <= -2.0f;
}

// ---- Vendor configuration functions -------------------------------------------
int zel_video_omx_zeldec_set_step_count(int32_t n) { return word_to(ZEL_H_VSINK, ZIDX_STEP_COUNT, n); }
int zel_video_omx_zeldec_set_vdec_word(int32_t v) { return word_to(ZEL_H_VDEC, ZIDX_VDEC_WORD, v); }
int zel_video_omx_zeldec_set_frame_sleep(int32_t ms) { return word_to(ZEL_H_CLOCK, ZIDX_FRAME_SLEEP, ms); }
// Milliseconds, ready to be passed to `zel_video_omx_zeldec_settimeposition`. Without a graph it
// is 0, so the position has to be read before the graph is closed.
int32_t zel_video_omx_zeldec_get_last_frame_time() {
  zel_video_omx_zeldec_context* c = ctx();
  if (!graph(c)) return 0;
  zel_video_vendor_record ms{};
  zel_video_omx_get_config(c, ZEL_H_VSINK, ZIDX_LAST_FRAME_TIME, &ms);
  return ms.word[0];
}
int zel_video_omx_zeldec_set_scan_release(int32_t v) { return word_to(ZEL_H_DEMUX, ZIDX_SCAN_RELEASE, v); }
// Both the audio decoder and the audio sink are told; the result returned is the sink's.
int zel_video_omx_zeldec_set_wait_sync() {
  word_to(ZEL_H_ADEC, ZIDX_WAIT_SYNC, 1);
  return word_to(ZEL_H_ASINK, ZIDX_WAIT_SYNC, 1);
}
int zel_video_omx_zeldec_set_intra_notify(int32_t v) { return word_to(ZEL_H_VDEC, ZIDX_INTRA_NOTIFY, v); }
int zel_video_omx_zeldec_set_audio_hold(int32_t v) { return word_to(ZEL_H_DEMUX, ZIDX_AUDIO_HOLD, v); }
int zel_video_omx_zeldec_set_clock_pause(int32_t v) { return word_to(ZEL_H_CLOCK, ZIDX_CLOCK_PAUSE, v); }
int zel_video_omx_zeldec_request_audio_catchup() { return none_to(ZEL_H_DEMUX, ZIDX_AUDIO_SYNCED); }
int zel_video_omx_zeldec_set_scan_start(int32_t ms) { return word_to(ZEL_H_DEMUX, ZIDX_SCAN_START, ms); }
int zel_video_omx_zeldec_set_wait_audio_sync(int32_t v) { return word_to(ZEL_H_VSINK, ZIDX_AUDIO_SYNCED, v); }
int zel_video_omx_zeldec_clock_wake() { return none_to(ZEL_H_CLOCK, ZIDX_CLOCK_WAKE); }
int zel_video_omx_zeldec_set_audio_synced(int32_t v) { return word_to(ZEL_H_CLOCK, ZIDX_AUDIO_SYNCED, v); }
int zel_video_omx_zeldec_set_demux_eof_state(int32_t v) { return word_to(ZEL_H_DEMUX, ZIDX_DEMUX_EOF_STATE, v); }
int zel_video_omx_zeldec_set_scan_mode(int32_t v) {
  word_to(ZEL_H_CLOCK, ZIDX_SCAN_MODE, v);
  return word_to(ZEL_H_DEMUX, ZIDX_SCAN_MODE, v);
}
int zel_video_omx_zeldec_request_audio_sync() { return word_to(ZEL_H_DEMUX, ZIDX_AUDIO_SYNC_REQ, 1); }
int zel_video_omx_zeldec_set_fbsink_discardframe(int32_t v) { return word_to(ZEL_H_VSINK, ZIDX_DISCARD_FRAME, v); }
int zel_video_omx_zeldec_set_vdec_discardframe(int32_t v) { return word_to(ZEL_H_VDEC, ZIDX_DISCARD_FRAME, v); }
int zel_video_omx_zeldec_set_seek_wait_mask(int32_t v) { return word_to(ZEL_H_CLOCK, ZIDX_SEEK_WAIT_MASK, v); }
// The four components get the limit as float bits. The context's `real_scan_speed_limit`, which
// `zel_video_omx_is_real_scan` compares with, is not written here.
int zel_video_omx_zeldec_set_realScanSpeedLimit(float limit) {
  float_to(ZEL_H_DEMUX, ZIDX_SCAN_LIMIT, limit);
  float_to(ZEL_H_VDEC, ZIDX_SCAN_LIMIT, limit);
  float_to(ZEL_H_CLOCK, ZIDX_SCAN_LIMIT, limit);
  return float_to(ZEL_H_VSINK, ZIDX_SCAN_LIMIT, limit);
}

// The speed is remembered in `scan_speed` even when there is no graph to send it to. Play, pause,
// stop and seek read it later to learn which kind of scan they are leaving, so calling this first
// would lose that.
int zel_video_omx_zeldec_set_speed(float x) {
  zel_video_omx_zeldec_context* c = ctx();
  if (c == nullptr) return 0;
  // Going back to normal speed also clears what a scan may have left in the clock, the video
  // decoder and the video sink. The exact comparison works because callers pass the literal 1.0f.
  if (x == 1.0f) {
    zel_video_omx_zeldec_set_frame_sleep(0);
    zel_video_omx_zeldec_set_vdec_word(0);
    word_to(ZEL_H_VSINK, ZIDX_SCAN_RELEASE, 0);
  }
  float_to(ZEL_H_DEMUX, ZIDX_SPEED, x);
  c->scan_speed = x;
  return 0;
}

// Moves the play to `ms`: the video sink first, then the demuxer, then the clock's start time is
// reset. An error at one step skips the steps after it and is returned.
int zel_video_omx_zeldec_settimeposition(int32_t ms) {
  zel_video_omx_zeldec_context* c = ctx();
  if (!graph(c)) return 0;
  const int32_t t = c->container_type;
  if (t == 1 || t == 2 || t == 3 || t == 6 || t == 7 || t == 11) {
    // A target behind the last key frame has no key frame to start from, so it is pulled back to
    // it: with a last key frame at 58000, a seek to 60000 goes to 58000. A `last_key_time` of 0
    // means it is not known and the target stays.
    if (c->last_key_time != 0 && ms >= c->last_key_time) ms = c->last_key_time;
  } else {
    zel_log("[%s] [%d] Not Support Last Keyframetime!!!\n", __func__, __LINE__);
  }
  OMX_TIME_CONFIG_TIMESTAMPTYPE ts;
  memset(&ts, 0, sizeof ts);
  setHeader(&ts, sizeof ts);
  ts.nPortIndex = 0;
  // Milliseconds become the microseconds of OpenMAX ticks. The cast comes before the
  // multiplication because a 32-bit product would overflow beyond 2147483 ms, about 35 minutes.
  ts.nTimestamp = static_cast<OMX_TICKS>(ms) * 1000;
  OMX_ERRORTYPE e = OMX_ErrorNone;
  // The sink learns the target before the demuxer moves. If it refuses, `e` keeps the error and
  // the demuxer is not asked to seek. A file without video skips this step.
  if (c->has_video != 0) e = zel_video_omx_set_config(c, ZEL_H_VSINK, ZIDX_TIME_STAMP, &ts);
  // Until the demuxer reports the seek taken, every end of stream reaching a
  // sink was sent before it.
  if (e == OMX_ErrorNone) c->eos_seek_pending = 1;
  if (e == OMX_ErrorNone) e = zel_video_omx_set_config(c, ZEL_H_DEMUX, OMX_IndexConfigTimePosition, &ts);
  // No seek was taken, so no report will come to clear the flag. This must stay ahead of the clock
  // reset: an error there comes after the demuxer took the seek, and the flag then has to remain.
  if (e != OMX_ErrorNone) c->eos_seek_pending = 0;
  if (e == OMX_ErrorNone) e = static_cast<OMX_ERRORTYPE>(none_to(ZEL_H_CLOCK, ZIDX_MIN_START_RESET));
  if (e != OMX_ErrorNone) {
    zel_log_error("[%s] [%d] Error %08x In OMX_SetConfig in func=%s \n", __func__, __LINE__, static_cast<unsigned>(e),
                  __func__);
    return static_cast<int>(e);
  }
  return 0;
}

// ---- Play, pause, stop ---------------------------------------------------------------

int zel_video_omx_zeldec_play(int32_t unused, int32_t start_ms, const int32_t* display) {
  zel_video_omx_zeldec_context* c = ctx();
  if (c == nullptr) return ZEL_ERR_INVALID_CMD;
  if (capture_blocks(c)) return ZEL_ERR_INVALID_CMD;
  int32_t state = c->app_state.load();
  int result = 0;
  switch (state) {
    case ZEL_APP_CLOSED: {
      // A closed file is opened again from the path kept in the context and then started like an
      // opened one. On an error play returns before it writes the playing state.
      int r = zel_video_omx_zeldec_get_video_info(c->path, unused, start_ms, display);
      if (r != 0) {
        zel_log_error("[%s] [%d] \n Audio Codec Open Failed - exiting\n", __func__, __LINE__);
        return r;
      }
    }
      [[fallthrough]];
    case ZEL_APP_OPENED:
      result = zel_video_omx_zeldec_makestate_executing();
      zel_video_omx_zeldec_checkportused();
      // A file with neither a picture nor a sound to play ends at once.
      if (c->has_video == 0 && c->video_only != 0 && c->eos_reported.exchange(1) == 0) ZEL_Video_Dec_Post_EOF();
      break;
    case ZEL_APP_STEPPING:
      // The requests that bring the sound back to the picture go out while the clock is still
      // held; the fall through to the paused case then lets the clock run.
      zel_video_omx_zeldec_set_wait_sync();
      zel_video_omx_zeldec_request_audio_catchup();
      if (has_audio(c)) {
        zel_video_omx_zeldec_set_audio_synced(0);
        zel_video_omx_zeldec_set_wait_audio_sync(1);
      }
      zel_video_omx_zeldec_request_audio_sync();
      [[fallthrough]];
    case ZEL_APP_PAUSED:
      zel_video_omx_zeldec_set_clock_pause(0);
      zel_video_omx_zeldec_set_speed(1.0f);
      // Set by pause when it interrupted a real scan. Sound and picture cannot simply go on from
      // there, so play seeks to the last frame shown: paused at 42000 ms, it asks for 42000 again.
      // Without the flag, releasing the clock and restoring the speed is enough.
      if (c->scan_resync != 0) {
        zel_video_omx_zeldec_set_wait_sync();
        zel_video_omx_zeldec_set_fbsink_discardframe(1);
        zel_video_omx_zeldec_request_audio_sync();
        zel_video_omx_zeldec_settimeposition(zel_video_omx_zeldec_get_last_frame_time());
        if (has_audio(c)) {
          zel_video_omx_zeldec_set_audio_synced(0);
          zel_video_omx_zeldec_set_wait_audio_sync(1);
        }
        // Cleared once the seek is made, or the next pause and play would seek again for no
        // reason.
        c->scan_resync = 0;
      }
      break;
    case ZEL_APP_SCANNING:
      // A real scan, or a scan of one of the listed containers, comes back to normal speed through
      // a seek. Others, such as type 8 at a speed within the limit, go on from where they are with
      // an audio catch-up.
      if (zel_video_omx_is_real_scan(c, c->scan_speed.load()) || video_container(c->container_type)) {
        zel_video_omx_zeldec_clock_wake();
        // The clock gets 2 when no sound will play and 0 when there is sound; seek uses the same
        // pair of values.
        zel_video_omx_zeldec_set_audio_synced(c->video_only != 0 ? 2 : 0);
        zel_video_omx_zeldec_set_wait_audio_sync(1);
        zel_video_omx_zeldec_set_fbsink_discardframe(1);
        if (has_audio(c) && c->has_video != 0) {
          // The video decoder restarts on the key frame of this seek and
          // leaves out the pictures after it; the sound waits for the first
          // picture shown, as after a seek, or it would run ahead of a
          // standing picture by all the pictures left out. A resume time of
          // an earlier restart that no sound waited for is forgotten.
          zel_video_vendor_record unknown{};
          // The 64-bit -1 fills the first two words of the record and stands for no known time.
          // The copy goes through memcpy because the record holds words, not a 64-bit field.
          const int64_t none = -1;
          memcpy(unknown.word, &none, sizeof none);
          zel_video_omx_set_config(c, ZEL_H_ADEC, ZIDX_H264_RESYNC, &unknown);
          zel_video_omx_set_config_word(c, ZEL_H_ADEC, ZIDX_ADEC_SEEK, 1);
        }
        // The clock wake, the discard and the audio requests come before this seek, so they are in
        // place when data from the new position arrives.
        zel_video_omx_zeldec_settimeposition(zel_video_omx_zeldec_get_last_frame_time());
      } else {
        zel_video_omx_zeldec_request_audio_catchup();
        zel_video_omx_zeldec_set_audio_synced(c->video_only != 0 ? 2 : 0);
        zel_video_omx_zeldec_set_wait_audio_sync(1);
      }
      // This overwrites `scan_speed`, so the test for the kind of scan above has to come first.
      zel_video_omx_zeldec_set_speed(1.0f);
      break;
    default: return invalid(__func__, __LINE__, state);
  }
  // Written before the wait, so other readers of the state see playing while the play settles.
  c->app_state = ZEL_APP_PLAYING;
  // The play settles before its answer, unless a stop is asked meanwhile.
  for (int waited = 0; waited < g_play_wait_ms && !ZEL_Video_Dec_Stop_Waiting(); waited += kStopLookMs)
    sleep_ms(std::min(kStopLookMs, g_play_wait_ms - waited));
  return result;
}

// Pause holds the clock and stops the speed, except after a real scan, where the next play has to
// seek. The start time matters for an opened file alone.
int zel_video_omx_zeldec_pause(int32_t, int32_t start_ms) {
  zel_video_omx_zeldec_context* c = ctx();
  if (c == nullptr) return ZEL_ERR_INVALID_CMD;
  if (capture_blocks(c)) {
    // The capture's end pauses a play that is to be paused: the pause is
    // kept for it. A capture that ended meanwhile lets the pause through.
    c->capture_saved_state = ZEL_APP_PAUSED;
    if (c->capture_active.load() != 0) return ZEL_ERR_INVALID_CMD;
  }
  int32_t state = c->app_state.load();
  switch (state) {
    case ZEL_APP_OPENED:
      if (start_ms > 0) {
        // Step count and position are set before the graph starts, so it comes up at `start_ms`.
        // An error returns before the state is changed to paused. With a `start_ms` of 0 nothing
        // is sent.
        zel_video_omx_zeldec_set_step_count(1);
        int r = zel_video_omx_zeldec_settimeposition(start_ms);
        if (r != 0) return r;
        r = zel_video_omx_zeldec_makestate_executing();
        if (r != 0) return r;
      }
      break;
    case ZEL_APP_PLAYING:
      zel_video_omx_zeldec_set_clock_pause(1);
      zel_video_omx_zeldec_set_speed(0.0f);
      break;
    case ZEL_APP_SCANNING:
      zel_video_omx_zeldec_set_clock_pause(1);
      // A real scan keeps its `scan_speed`; its release is switched off in the demuxer, and
      // `scan_resync` tells the next play to seek to the last frame shown. A slower scan gets
      // speed 0, as a normal play does, and needs no such seek.
      if (zel_video_omx_is_real_scan(c, c->scan_speed.load())) {
        c->scan_resync = 1;
        zel_video_omx_zeldec_set_scan_release(0);
      } else {
        zel_video_omx_zeldec_set_speed(0.0f);
      }
      break;
    // The picture already stands in these states, so nothing is sent; a step merely turns into a
    // pause.
    case ZEL_APP_PAUSED:
    case 5:
    case ZEL_APP_STEPPING: break;
    default: return invalid(__func__, __LINE__, state);
  }
  c->app_state = ZEL_APP_PAUSED;
  return 0;
}

// Stop ends a capture, notes the position, sets a held graph moving again and closes it. The
// exchange on the capture flag lets two stops that race each other post the capture's end once.
int zel_video_omx_zeldec_stop() {
  zel_video_omx_zeldec_context* c = ctx();
  if (c == nullptr) return ZEL_ERR_INVALID_CMD;
  // A stop ends a running capture with the play. Refused, it would leave
  // the play running after the stop was answered, and the capture marked as
  // working would refuse every later play without an answer.
  if (c->capture_active.exchange(0) != 0) ZEL_Video_Dec_Post_Capture_Done();
  // Both fields are reset so that nothing of the ended capture acts on the next play: a
  // `capture_seek` left at 1 would keep `capture_blocks` from refusing commands.
  c->capture_seek = 0;
  c->capture_saved_state = 0;
  const int32_t state = c->app_state.load();
  if (state != ZEL_APP_OPENED && state != ZEL_APP_PLAYING && state != ZEL_APP_PAUSED && state != ZEL_APP_SCANNING &&
      state != ZEL_APP_STEPPING)
    return invalid(__func__, __LINE__, state);
  // Has to be read before the close, since without a graph the last frame time is 0. A play
  // stopped at 95000 ms keeps 95000; one that reached its end, or a file that cannot seek, keeps
  // 0.
  c->stop_position = (c->eos_reported.load() == 0 && c->seekable != 0) ? zel_video_omx_zeldec_get_last_frame_time() : 0;
  // Without a video sink there is no last frame, so an audio file takes the current play time
  // instead.
  if (c->has_video == 0 && c->eos_reported.load() == 0 && c->seekable != 0)
    c->stop_position = zel_video_omx_zeldec_get_current_time();
  switch (state) {
    case ZEL_APP_PAUSED:
    case ZEL_APP_STEPPING:
      // A paused graph is released before it is closed: the clock runs again, queued pictures are
      // discarded, and the video sink no longer waits for the sound.
      zel_video_omx_zeldec_set_clock_pause(0);
      zel_video_omx_zeldec_set_fbsink_discardframe(1);
      zel_video_omx_zeldec_set_speed(1.0f);
      if (has_audio(c)) zel_video_omx_zeldec_set_wait_audio_sync(0);
      [[fallthrough]];
    case ZEL_APP_SCANNING:
      if (zel_video_omx_is_real_scan(c, c->scan_speed.load())) zel_video_omx_zeldec_clock_wake();
      break;
    default: break;
  }
  zel_video_omx_zeldec_close();
  c->app_state = ZEL_APP_CLOSED;
  return 0;
}

// ---- Seek, scan, step ------------------------------------------------------------------

int zel_video_omx_zeldec_seek(int32_t, int32_t target) {
  zel_video_omx_zeldec_context* c = ctx();
  if (c == nullptr) return ZEL_ERR_INVALID_CMD;
  // A file of unknown length, or a target beyond the end, is answered with 0 and changes nothing.
  // With a duration of 60000, a seek to 60000 is carried out and one to 60001 is ignored.
  if (c->duration == 0 || c->duration < target) return 0;
  if (capture_blocks(c)) return ZEL_ERR_INVALID_CMD;
  const int32_t state = c->app_state.load();
  if (state != ZEL_APP_OPENED && state != ZEL_APP_PLAYING && state != ZEL_APP_PAUSED && state != ZEL_APP_SCANNING &&
      state != ZEL_APP_STEPPING)
    return invalid(__func__, __LINE__, state);
  // An audio file has no video sink to report the frame at the target.
  const bool wait_clock = c->has_video != 0;
  // Sent before the position moves, so the clock already knows what to wait for when the first
  // data from the target arrives.
  if (wait_clock) zel_video_omx_zeldec_set_seek_wait_mask(seek_wait_mask_for(c, state));
  int32_t next = state;
  // What a seek needs while sound and pictures are running; the playing state and a scan within
  // the limit share it. A refusal by the audio decoder ends the seek before the position is
  // touched.
  auto as_playing = [&]() {
    zel_video_omx_zeldec_set_fbsink_discardframe(1);
    if (has_audio(c)) {
      OMX_ERRORTYPE e = zel_video_omx_set_config_word(c, ZEL_H_ADEC, ZIDX_ADEC_SEEK, 1);
      if (e != OMX_ErrorNone) {
        zel_log_error("[%s] [%d] Error %08x In OMX_SetConfig \n", __func__, __LINE__, static_cast<unsigned>(e));
        return static_cast<int>(e);
      }
      // These two tie the sound to the first picture after the seek, so a file without pictures
      // leaves them out.
      if (c->has_video != 0) {
        zel_video_omx_zeldec_set_audio_hold(1);
        zel_video_omx_zeldec_set_intra_notify(1);
      }
      // The sound queued before the seek is not played: the sink goes on at
      // the seek's sync point at once, and the first picture, which waits
      // for that sound, with it.
      zel_video_omx_zeldec_set_wait_sync();
    }
    zel_video_omx_zeldec_set_audio_synced(c->video_only != 0 ? 2 : 0);
    zel_video_omx_zeldec_set_wait_audio_sync(1);
    // The seek may leave the end of the file behind, so the demuxer's end state goes back to 0.
    zel_video_omx_zeldec_set_demux_eof_state(0);
    return 0;
  };
  switch (state) {
    case ZEL_APP_OPENED:
      // Position, held clock and step count are all set before the graph starts, so it comes up
      // standing at the target instead of playing from the beginning.
      zel_video_omx_zeldec_settimeposition(target);
      zel_video_omx_zeldec_set_clock_pause(1);
      zel_video_omx_zeldec_set_step_count(1);
      zel_video_omx_zeldec_makestate_executing();
      next = ZEL_APP_STEPPING;
      break;
    case ZEL_APP_PLAYING: {
      int r = as_playing();
      if (r != 0) return r;
      zel_video_omx_zeldec_settimeposition(target);
      next = ZEL_APP_PLAYING;
      break;
    }
    case ZEL_APP_PAUSED:
    case ZEL_APP_STEPPING:
      zel_video_omx_zeldec_set_fbsink_discardframe(1);
      zel_video_omx_zeldec_settimeposition(target);
      // The clock stays held, so one step is granted to bring up the picture at the target. The
      // state becomes stepping, and a later play therefore takes the stepping case with its audio
      // catch-up.
      zel_video_omx_zeldec_set_step_count(1);
      next = ZEL_APP_STEPPING;
      break;
    case ZEL_APP_SCANNING: {
      // Has to be asked before the speed is set to 1 below. A real scan needs its clock woken; a
      // slower one is treated like a seek from normal play.
      if (zel_video_omx_is_real_scan(c, c->scan_speed.load())) {
        zel_video_omx_zeldec_clock_wake();
        zel_video_omx_zeldec_set_fbsink_discardframe(1);
        zel_video_omx_zeldec_set_audio_synced(c->video_only != 0 ? 2 : 0);
        zel_video_omx_zeldec_set_wait_audio_sync(1);
      } else {
        int r = as_playing();
        if (r != 0) return r;
      }
      zel_video_omx_zeldec_settimeposition(target);
      // A seek ends the scan: the play goes on at normal speed from the target.
      zel_video_omx_zeldec_set_speed(1.0f);
      c->app_state = ZEL_APP_PLAYING;
      // This path returns at once and does not wait for the clock's start, so the mask is taken
      // back here.
      if (wait_clock) zel_video_omx_zeldec_set_seek_wait_mask(0);
      return 0;
    }
  }
  c->app_state = next;
  if (wait_clock) {
    // Waits for the clock to start after the seek. The wait has a limit and its result is not
    // used, so seek goes on in the same way after a timeout. The mask may be cleared only after
    // this, or the clock would stop waiting too early.
    tsem_down_timewait(c->sem[ZEL_SEM_CLOCK_START], 5);
    zel_video_omx_zeldec_set_seek_wait_mask(0);
    // The demuxer took the seek before the clock could start; should it not
    // have reported it, the sinks' ends count again as they come.
    c->eos_seek_pending = 0;
  }
  return 0;
}

// Sets a speed other than normal play. The new speed decides how the components are prepared,
// while the speed still stored in `scan_speed` tells what is being left, so
// `zel_video_omx_zeldec_set_speed` comes after both tests.
int zel_video_omx_zeldec_scan(int32_t, float speed, int32_t, int32_t, int32_t) {
  zel_video_omx_zeldec_context* c = ctx();
  if (c == nullptr) return ZEL_ERR_INVALID_CMD;
  if (c->duration == 0) return -1;
  if (capture_blocks(c)) return ZEL_ERR_INVALID_CMD;
  const int32_t state = c->app_state.load();
  if (state != ZEL_APP_OPENED && state != ZEL_APP_PLAYING && state != ZEL_APP_PAUSED && state != ZEL_APP_SCANNING &&
      state != ZEL_APP_STEPPING)
    return invalid(__func__, __LINE__, state);
  // Normal speed is not a scan: play undoes what the scan changed, and its settling wait applies
  // here too.
  if (speed == 1.0f) {
    zel_video_omx_zeldec_play(0, 0, nullptr);
    return 0;
  }
  if (speed < 0.0f || speed > c->real_scan_speed_limit) {
    zel_video_omx_zeldec_set_wait_sync();
    zel_video_omx_zeldec_clock_wake();
    zel_video_omx_zeldec_set_vdec_discardframe(1);
    zel_video_omx_zeldec_set_scan_release(1);
    // The video sink's flag is cleared again by setting the speed to 1; the demuxer's is cleared
    // by a pause during the scan.
    word_to(ZEL_H_VSINK, ZIDX_SCAN_RELEASE, 1);
    zel_video_omx_zeldec_set_scan_mode(0);
    zel_video_omx_zeldec_set_audio_synced(2);
    zel_video_omx_zeldec_set_wait_audio_sync(1);
  } else if (zel_video_omx_is_real_scan(c, c->scan_speed.load())) {
    // Here a real scan slows to a speed within the limit, say from 8x to 1.5x with a limit of 2.
    // The clock is woken, queued pictures are dropped, and a seek to the last frame shown starts
    // the slower scan from there.
    zel_video_omx_zeldec_clock_wake();
    zel_video_omx_zeldec_set_fbsink_discardframe(1);
    zel_video_omx_zeldec_set_audio_synced(2);
    zel_video_omx_zeldec_set_wait_audio_sync(1);
    zel_video_omx_zeldec_settimeposition(zel_video_omx_zeldec_get_last_frame_time());
  }
  // Another speed within the limit plays no sound, and a file with pictures
  // comes back to 1x through a seek, whose sync point starts the sound
  // again: the sound queued at 1x stops at the change.
  if (speed > 0.0f && speed != 1.0f && c->has_video != 0 && has_audio(c)) zel_video_omx_zeldec_set_wait_sync();
  zel_video_omx_zeldec_set_speed(speed);
  // An opened file starts its graph after the speed is set, so it scans from its first moment. A
  // paused or stepping one has its clock released, also after the speed.
  if (state == ZEL_APP_OPENED)
    zel_video_omx_zeldec_makestate_executing();
  else if (state == ZEL_APP_PAUSED || state == ZEL_APP_STEPPING)
    zel_video_omx_zeldec_set_clock_pause(0);
  c->app_state = ZEL_APP_SCANNING;
  // The scan replaces whatever an earlier pause left, so the seek that pause had asked of play is
  // no longer wanted.
  c->scan_resync = 0;
  return 0;
}

// From a running play the first call just pauses, and the next one moves on by a picture. An
// opened file starts standing, with one step granted.
int zel_video_omx_zeldec_step(int32_t) {
  zel_video_omx_zeldec_context* c = ctx();
  if (c == nullptr) return ZEL_ERR_INVALID_CMD;
  if (capture_blocks(c)) return ZEL_ERR_INVALID_CMD;
  const int32_t state = c->app_state.load();
  switch (state) {
    case ZEL_APP_OPENED:
      // Both are sent before the graph starts; otherwise the clock could run past the first
      // picture.
      zel_video_omx_zeldec_set_clock_pause(1);
      zel_video_omx_zeldec_set_step_count(1);
      zel_video_omx_zeldec_makestate_executing();
      c->app_state = ZEL_APP_STEPPING;
      return 0;
    case ZEL_APP_PLAYING:
    case ZEL_APP_SCANNING:
      zel_video_omx_zeldec_set_speed(0.0f);
      zel_video_omx_zeldec_set_clock_pause(1);
      c->app_state = ZEL_APP_PAUSED;
      return 0;
    case ZEL_APP_PAUSED:
    case ZEL_APP_STEPPING:
      zel_video_omx_zeldec_set_speed(0.0f);
      zel_video_omx_zeldec_set_step_count(1);
      // The step moves on from the interrupted scan's position, and play brings the sound back
      // through its stepping case, so the seek asked for by pause is dropped.
      c->scan_resync = 0;
      c->app_state = ZEL_APP_STEPPING;
      return 0;
    default: return invalid(__func__, __LINE__, state);
  }
}

// ---- Continuous capture ----------------------------------------------------------------

int zel_video_omx_zeldec_continuous_capture_start(int32_t frames) {
  zel_video_omx_zeldec_context* c = ctx();
  if (c == nullptr) return -1;
  const int32_t state = c->app_state.load();
  // Scanning and stepping are refused along with the closed and opened states.
  if (state != ZEL_APP_PLAYING && state != ZEL_APP_PAUSED) {
    zel_log("[%s] [%d] \n State is NOT play or pause \n", __func__, __LINE__);
    return -1;
  }
  if (c->capture_active.load() != 0) {
    zel_log("[%s] [%d] \n Continuous Capture Already Started \n", __func__, __LINE__);
    return -1;
  }
  if (frames < 1 || c->has_video == 0) {
    zel_log_error("[%s] [%d] \n invalied parameter, nb_frame:%d\n", __func__, __LINE__, frames);
    return -1;
  }
  // The window is built around the current time. A `frame_rate` of 25000 gives a period of 40; 10
  // frames then give a half of 200, and 5 frames give 80, because 5 / 2 is cut to 2. A rate of 0
  // gives a period of 0, and the window shrinks to the current time.
  const float period = c->frame_rate > 0 ? 1000000.0f / static_cast<float>(c->frame_rate) : 0.0f;
  const float half = static_cast<float>(frames / 2) * period;
  const int32_t current = zel_video_omx_zeldec_get_current_time();
  struct {
    const char* path;
    int32_t start, end, current, count, paused;
  } record{c->path,
           static_cast<int32_t>(static_cast<float>(current) - half),
           static_cast<int32_t>(static_cast<float>(current) + half),
           current,
           frames,
           state == ZEL_APP_PAUSED ? 1 : 0};
  // Near the beginning the window would reach below 0: at 100 with a half of 200 the start is -100
  // and becomes 0. The end stays at 300.
  if (record.start < 0) record.start = 0;
  // A single picture is taken from where the play stands, with no seek, and `capture_active` stays
  // 0, so other commands are not refused.
  if (frames == 1) {
    zel_video_omx_set_config(c, ZEL_H_VDEC, ZIDX_CAPTURE, &record);
    return 0;
  }
  // Raised before the decoder gets the record, so a capture that finishes quickly cannot end
  // before it is marked as running.
  if (state != ZEL_APP_PAUSED) c->capture_active = 1;
  zel_video_omx_set_config(c, ZEL_H_VDEC, ZIDX_CAPTURE, &record);
  // Lets the seek and the play below past `capture_blocks`, which would refuse them while the
  // capture is active. It goes back to 0 right after them, so commands from outside are refused
  // again.
  c->capture_seek = 1;
  c->capture_saved_state = state;
  zel_video_omx_zeldec_seek(0, record.start);
  // Read again because the seek changes the state: a paused play comes out of it as stepping, and
  // must be set playing for the pictures of the window to pass.
  const int32_t now = c->app_state.load();
  if (now == ZEL_APP_PAUSED || now == ZEL_APP_STEPPING) zel_video_omx_zeldec_play(0, 0, nullptr);
  c->capture_seek = 0;
  // An end of stream reported by now means the seek did not land inside the file, so the start is
  // answered as failed.
  if (c->eos_reported.load() != 0) {
    zel_log_error("[%s] [%d] \n SEEK error in Continuous Capturing \n", __func__, __LINE__);
    return -1;
  }
  return 0;
}

// ---- Streams --------------------------------------------------------------------------

int zel_video_omx_zeldec_change_stream(int32_t video, int32_t audio, int32_t sub, int32_t pgs) {
  zel_video_omx_zeldec_context* c = ctx();
  if (!graph(c)) return 0;
  // The four indexes sit in words 3 to 6 of the record, behind three zero words. They go to the
  // demuxer at once, as a parameter and not as a configuration.
  zel_video_vendor_record rec = zel_video_omx_record({0, 0, 0, video, audio, sub, pgs});
  OMX_ERRORTYPE e = zel_video_omx_set_param(c, ZEL_H_DEMUX, ZIDX_STREAM_SELECT, &rec);
  if (e != OMX_ErrorNone)
    zel_log_error("[%s] [%d] Error %08x Selecting TS Stream :(changed on playing) \n", __func__, __LINE__,
                  static_cast<unsigned>(e));
  return static_cast<int>(e);
}

// Only remembers the choice and marks it as pending, so it works before there is a graph.
// `zel_video_omx_zeldec_change_stream` is the call that sends a choice straight to the demuxer.
int zel_video_omx_zeldec_select_stream(int32_t video, int32_t audio, int32_t sub, int32_t pgs) {
  zel_video_omx_zeldec_context* c = ctx();
  if (c == nullptr) return 0;
  c->ts_select[0] = video;
  c->ts_select[1] = audio;
  c->ts_select[2] = sub;
  c->ts_select[3] = pgs;
  zel_log("[%s] [%d] %s %d vid:%d aid:%d  \n", __func__, __LINE__, __func__, __LINE__, video, audio);
  c->ts_select_pending = 1;
  return 0;
}

// The answer is OMX_ErrorBadParameter on each path, also for a valid kind; the checks decide which
// message is logged.
int zel_video_omx_zeldec_change_next_stream(int32_t kind) {
  zel_video_omx_zeldec_context* c = ctx();
  if (c == nullptr) return static_cast<int>(OMX_ErrorBadParameter);
  const int32_t state = c->app_state.load();
  if (state != ZEL_APP_PLAYING && state != ZEL_APP_PAUSED && state != ZEL_APP_SCANNING) {
    zel_log_error("[%s] [%d] \n OMX_UL state is invalid \n", __func__, __LINE__);
    return static_cast<int>(OMX_ErrorBadParameter);
  }
  if (kind > 3 || kind < 0) {
    zel_log_error("[%s] [%d] Invalid Stream Type:%d\n", __func__, __LINE__, kind);
    return static_cast<int>(OMX_ErrorBadParameter);
  }
  // Only transport streams list programs and their streams; no demuxer of
  // this system reports one, so no index is ever remembered.
  zel_log("[%s] [%d] None of stream\n", __func__, __LINE__);
  return static_cast<int>(OMX_ErrorBadParameter);
}

int zel_video_omx_zeldec_report_ts() { return 0; }

// ---- Picture and output -------------------------------------------------------------

namespace {
// Holds one destination rectangle asked for before the graph could take it. A `flag` of 1 means it
// still waits to be sent, and a later request replaces an earlier one.
struct PendingRect {
  int32_t flag, x, y, w, h;
} g_pending_rect{};
}  // namespace

// Answers 0 when nothing waits. On an error the flag stays set, so the next call tries the same
// rectangle again.
int zel_video_omx_apply_pending_destination(zel_video_omx_zeldec_context* c) {
  if (g_pending_rect.flag == 0) return 0;
  zel_video_vendor_record rect =
      zel_video_omx_record({0, 0, 0, g_pending_rect.x, g_pending_rect.y, g_pending_rect.w, g_pending_rect.h});
  OMX_ERRORTYPE e = zel_video_omx_set_config(c, ZEL_H_VSINK, ZIDX_DEST_RESOLUTION, &rect);
  if (e != OMX_ErrorNone) {
    zel_log_error("[%s] [%d] OMX_IndexVendorChangeDestinationResolution Set Config Failed error=%08x\n", __func__,
                  __LINE__, static_cast<unsigned>(e));
    // A fixed code replaces the sink's own error. It does not fit a signed 32-bit int and comes
    // out as the negative number -1879048175, so callers should test for non-zero, not for greater
    // than zero.
    return static_cast<int>(0x90000011);
  }
  g_pending_rect.flag = 0;
  return 0;
}

int zel_video_omx_zeldec_set_destination_resolution(int32_t x, int32_t y, int32_t w, int32_t h) {
  zel_video_omx_zeldec_context* c = ctx();
  if (c == nullptr) return 0;
  // In these three graph states the rectangle goes to the sink directly. In others it is kept for
  // `zel_video_omx_apply_pending_destination`, and the answer is 0 although nothing has been sent
  // yet.
  if (c->graph_state == ZEL_GRAPH_IDLE || c->graph_state == ZEL_GRAPH_EXECUTING || c->graph_state == ZEL_GRAPH_PAUSE) {
    zel_video_vendor_record rect = zel_video_omx_record({0, 0, 0, x, y, w, h});
    OMX_ERRORTYPE e = zel_video_omx_set_config(c, ZEL_H_VSINK, ZIDX_DEST_RESOLUTION, &rect);
    if (e != OMX_ErrorNone)
      zel_log_error("[%s] [%d] OMX_IndexVendorChangeDestinationResolution Set Config Failed error=%08x\n", __func__,
                    __LINE__, static_cast<unsigned>(e));
    return static_cast<int>(e);
  }
  g_pending_rect = {1, x, y, w, h};
  return 0;
}

// Unlike the destination rectangle, a zoom asked for without a graph is not kept for later.
int zel_video_omx_zeldec_set_zoom(int32_t x, int32_t y, int32_t w, int32_t h) {
  zel_video_omx_zeldec_context* c = ctx();
  if (!graph(c)) return 0;
  zel_video_vendor_record rect = zel_video_omx_record({0, 0, 0, x, y, w, h});
  return static_cast<int>(zel_video_omx_set_config(c, ZEL_H_VSINK, ZIDX_ZOOM, &rect));
}

// Each call moves one place along the cycle 0, 5, 6, 7 and back to 0; an unlisted value also goes
// to 0. The new value is stored before it is sent, so an error from the sink does not take it
// back.
int zel_video_omx_zeldec_set_rotation() {
  zel_video_omx_zeldec_context* c = ctx();
  if (!graph(c) || c->app_state.load() == ZEL_APP_CLOSED) return 0;
  switch (c->rotation) {
    case 0: c->rotation = 5; break;
    case 5: c->rotation = 6; break;
    case 6: c->rotation = 7; break;
    default: c->rotation = 0; break;
  }
  return static_cast<int>(zel_video_omx_send_rotation(c, 1));
}

OMX_ERRORTYPE zel_video_omx_send_rotation(zel_video_omx_zeldec_context* c, int32_t redraw) {
  // The sink reads the word behind the standard record as its redraw flag.
  struct {
    OMX_CONFIG_ROTATIONTYPE r;
    int32_t redraw;
  } rec;
  memset(&rec, 0, sizeof rec);
  // The header is given the size of the standard record alone, without the redraw word that
  // follows it.
  setHeader(&rec.r, sizeof rec.r);
  rec.r.nPortIndex = 0;
  rec.r.nRotation = c->rotation;
  rec.redraw = redraw;
  return zel_video_omx_set_config(c, ZEL_H_VSINK, OMX_IndexConfigCommonRotate, &rec);
}

// Cycles through 1, 2, 5, 6 and back to 1: from mode 2, the context stores 5 and the sink gets 5
// in the second word. A mode outside the cycle is left as it is and nothing is sent.
int zel_video_omx_zeldec_change_display_mode(int32_t paused) {
  zel_video_omx_zeldec_context* c = ctx();
  if (!graph(c) || c->app_state.load() == ZEL_APP_CLOSED) return 0;
  switch (c->display_mode) {
    case 1: c->display_mode = 2; break;
    case 2: c->display_mode = 5; break;
    case 5: c->display_mode = 6; break;
    case 6: c->display_mode = 1; break;
    default: return 0;
  }
  zel_video_vendor_record mode{};
  mode.word[0] = paused;
  mode.word[1] = c->display_mode;
  return static_cast<int>(zel_video_omx_set_config(c, ZEL_H_VSINK, ZIDX_DISPLAY_MODE, &mode));
}

int zel_video_omx_zeldec_change_screen_mode() {
  zel_video_omx_zeldec_context* c = ctx();
  if (!graph(c)) return 0;
  // The data sent is the file's path itself, not a vendor record. The four results are not looked
  // at, and the call answers 0.
  for (int slot : {ZEL_H_DEMUX, ZEL_H_VDEC, ZEL_H_ADEC, ZEL_H_VSINK})
    zel_video_omx_set_config(c, slot, ZIDX_SCREEN_MODE, c->path);
  return 0;
}

// The mode is just stored; the sink gets it with the next
// `zel_video_omx_zeldec_apply_extout_size`.
int zel_video_omx_zeldec_set_extout_mode(int32_t mode) {
  zel_video_omx_zeldec_context* c = ctx();
  if (c != nullptr) c->extout_mode = mode;
  return 0;
}

int zel_video_omx_zeldec_set_extout_size(int32_t width, int32_t height) {
  zel_video_omx_zeldec_context* c = ctx();
  if (c != nullptr) {
    c->extout_width = width;
    c->extout_height = height;
  }
  return 0;
}

// Combines the stored mode with the size given as arguments; the stored `extout_width` and
// `extout_height` are not read here.
int zel_video_omx_zeldec_apply_extout_size(int32_t width, int32_t height) {
  zel_video_omx_zeldec_context* c = ctx();
  if (!graph(c)) return 0;
  zel_video_vendor_record rec{};
  rec.word[0] = c->extout_mode;
  rec.word[1] = width;
  rec.word[2] = height;
  return static_cast<int>(zel_video_omx_set_config(c, ZEL_H_VSINK, ZIDX_EXTOUT, &rec));
}

int zel_video_omx_zeldec_set_vdtime(int32_t value) {
  // Values outside 0 to 100 are ignored and answered with 0: 100 is sent, 101 is not.
  if (value < 0 || value > 100) return 0;
  OMX_ERRORTYPE e = word_to(ZEL_H_VSINK, ZIDX_VDTIME, value);
  if (e != OMX_ErrorNone) zel_log_error("[%s] [%d] \n error in setting vdtime - exiting\n", __func__, __LINE__);
  return static_cast<int>(e);
}

int zel_video_omx_zeldec_set_debug_print(int32_t value) {
  // Each row gives the switch for the video sink, then the one for the audio sink. A value of 1
  // turns both on, 2 sends 1 to video and 0 to audio, 3 the reverse; 0 and anything out of range
  // turn both off.
  static const int32_t kPairs[4][2] = {{0, 0}, {1, 1}, {1, 0}, {0, 1}};
  const int32_t* p = (value >= 0 && value <= 3) ? kPairs[value] : kPairs[0];
  word_to(ZEL_H_VSINK, ZIDX_DEBUG_PRINT, p[0]);
  return word_to(ZEL_H_ASINK, ZIDX_DEBUG_PRINT, p[1]);
}

// Sends a request and reads nothing back. An error of the decoder is reduced to -1, and without a
// graph the answer is 0.
int zel_video_omx_zeldec_get_decoding_info() {
  OMX_ERRORTYPE e = none_to(ZEL_H_VDEC, ZIDX_DECODING_INFO);
  if (e != OMX_ErrorNone) {
    zel_log_error("[%s] [%d] \n error in video decoding info\n", __func__, __LINE__);
    return -1;
  }
  return 0;
}

// ---- Audio ------------------------------------------------------------------------------

namespace {
// Puts one value at the given place of an otherwise zeroed record. `word` is not checked against
// the record's size, so callers must pass a valid place. `param` chooses the parameter call
// instead of the configuration call.
OMX_ERRORTYPE record_to(int slot, OMX_INDEXTYPE index, int word, int32_t value, bool param = false) {
  zel_video_omx_zeldec_context* c = ctx();
  if (!graph(c)) return OMX_ErrorNone;
  zel_video_vendor_record rec{};
  rec.word[word] = value;
  return param ? zel_video_omx_set_param(c, slot, index, &rec) : zel_video_omx_set_config(c, slot, index, &rec);
}

// For settings the audio decoder knows by name: the component turns the name into an index on each
// call. The handle is used directly here, so it is tested for null as well as the graph.
OMX_ERRORTYPE extension_record(const char* name, int word, int32_t value, bool param) {
  zel_video_omx_zeldec_context* c = ctx();
  if (!graph(c) || c->handle[ZEL_H_ADEC] == nullptr) return OMX_ErrorNone;
  OMX_COMPONENTTYPE* h = c->handle[ZEL_H_ADEC];
  OMX_INDEXTYPE index{};
  OMX_ERRORTYPE e = h->GetExtensionIndex(h, const_cast<char*>(name), &index);
  if (e != OMX_ErrorNone) {
    zel_log_error("[%s] [%d] \n error in get extension index\n", __func__, __LINE__);
    return e;
  }
  return record_to(ZEL_H_ADEC, index, word, value, param);
}
}  // namespace

int zel_video_omx_zeldec_language_set(int32_t mode) {
  OMX_ERRORTYPE e = record_to(ZEL_H_ADEC, ZIDX_LANGUAGE, ZEL_VREC_LANGUAGE, mode);
  if (e != OMX_ErrorNone) zel_log_error("[%s] [%d] \n error in language mode \n", __func__, __LINE__);
  return static_cast<int>(e);
}

int zel_video_omx_zeldec_set_spdif(int32_t mode) {
  zel_video_omx_zeldec_context* c = ctx();
  if (!graph(c)) return 0;
  // With passthrough already at 1, a request to switch it on is answered with 0 and not sent; a
  // mode of 0 still goes through.
  if (c->spdif_passthrough == 1 && mode > 0) return 0;
  zel_video_vendor_record rec{};
  rec.word[ZEL_VREC_ALSA_MODE] = mode;
  rec.word[ZEL_VREC_SPDIF2] = mode;
  OMX_ERRORTYPE e = zel_video_omx_set_config(c, ZEL_H_ADEC, ZIDX_SPDIF, &rec);
  if (e != OMX_ErrorNone) zel_log_error("[%s] [%d] \n error in setting spdif mode - exiting\n", __func__, __LINE__);
  return static_cast<int>(e);
}

int zel_video_omx_zeldec_set_dynamicrange(int32_t mode) {
  // Sent as a configuration in word 30, while the output mode below uses word 29 and goes out as a
  // parameter.
  OMX_ERRORTYPE e = extension_record("OMX.zel.index.config.dec.dynaminrange_set", 30, mode, false);
  if (e != OMX_ErrorNone) zel_log_error("[%s] [%d] \n error in setting output mode - exiting\n", __func__, __LINE__);
  return static_cast<int>(e);
}

int zel_video_omx_zeldec_set_outputmode(int32_t mode) {
  OMX_ERRORTYPE e = extension_record("OMX.zel.index.param.dec.output_set", 29, mode, true);
  if (e != OMX_ErrorNone) zel_log_error("[%s] [%d] \n error in setting output mode - exiting\n", __func__, __LINE__);
  return static_cast<int>(e);
}

int zel_video_omx_zeldec_dyanmic_alsa_open(int32_t mode) {
  // Only 2 is passed on as it is; any other mode, 1 for example, is sent as 0.
  OMX_ERRORTYPE e = record_to(ZEL_H_ASINK, ZIDX_ALSA_OPEN, ZEL_VREC_ALSA_MODE, mode == 2 ? 2 : 0);
  if (e != OMX_ErrorNone) zel_log_error("[%s] [%d] \n error in alsa open \n", __func__, __LINE__);
  return static_cast<int>(e);
}

// The flag goes to the demuxer, the audio decoder and the video sink as a parameter. The clock
// instead gets `video_only` from the context, which this call does not change, so the order of the
// caller's own update matters.
int zel_video_omx_zeldec_set_audio_disable(int32_t flag) {
  zel_video_omx_zeldec_context* c = ctx();
  if (!graph(c)) return 0;
  for (int slot : {ZEL_H_DEMUX, ZEL_H_ADEC, ZEL_H_VSINK})
    record_to(slot, ZIDX_AUDIO_DISABLE, ZEL_VREC_AUDIO_DISABLE, flag, true);
  return static_cast<int>(zel_video_omx_set_config_word(c, ZEL_H_CLOCK, ZIDX_VIDEO_ONLY, c->video_only));
}
