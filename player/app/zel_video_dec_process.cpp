// The main thread's request handlers: the play state, the current file and
// the A-B repeat points of the player module record, and the calls into the
// playback graph client that each request makes.
#include "player/app/zel_video_dec_process.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/storage.h"
#include "platform/zel_error_codes.h"
#include "platform/zel_mixer.h"
#include "platform/zel_time.h"
#include "player/app/zel_video_dec_player.h"
#include "player/app/zel_video_omx_client.h"
#include "player/app/zel_video_omx_internal.h"

namespace {

using State = ZEL_Video_Dec_Play_State;
// The handlers write this record without a lock, which holds only while they run on the main
// thread. The play state is the exception: other threads read it, so it goes through the accessors
// below for their acquire and release ordering.
ZEL_Video_Dec_Player_State_Record& P = ZEL_Video_Dec_Player_State;

// Converts an unsigned error code for the signed result fields with its bits kept, so a code with
// the top bit set arrives as a negative number.
constexpr int32_t code(uint32_t c) { return static_cast<int32_t>(c); }

int32_t play_state() { return ZEL_Video_Dec_Get_Play_State(); }
void set_play_state(int32_t s) { ZEL_Video_Dec_Set_Play_State(s); }
// False for an opened file that has not been played: OPENED is not an active state, and handlers
// that care about it test for it separately.
bool active() { return ZEL_Video_Dec_Is_Active_State(play_state()); }

// The waits after a seek, so the picture at the target is up before the answer.
int32_t g_seek_settle_ms = 200;
// Blocks the main thread, so no other request runs during the wait. At the default, 200 ms becomes
// 200000 microseconds.
void settle() { ZEL_Sleep_Usec(static_cast<useconds_t>(g_seek_settle_ms) * 1000); }

// An A time of 0 doubles as "no start point set", which the A-B handler relies on, so all three
// fields are reset together.
void clear_ab() {
  P.ab_mode = 0;
  P.ab_a_time = 0;
  P.ab_b_time = 0;
}

// Copies at most size - 1 characters and always terminates.
void copy_text(char* dst, size_t size, const char* src) {
  // strnlen stops reading at size - 1, so an unterminated source is cut rather than overrun. With
  // size 4, "abcdef" becomes "abc" plus the terminator. The size must be at least 1, or size - 1
  // wraps around.
  const size_t n = strnlen(src, size - 1);
  memmove(dst, src, n);
  dst[n] = '\0';
}

void fill_play_info(ZEL_Video_Dec_Play_Info* info) {
  copy_text(info->file_name, sizeof info->file_name, P.file_name);
  copy_text(info->path, sizeof info->path, P.file_path);
  const int32_t s = play_state();
  // In other states the two time fields keep what the request carried. A caller that wants them
  // filled must set the play state first.
  if (s == ZEL_VIDEO_DEC_STATE_PLAYING || s == ZEL_VIDEO_DEC_STATE_PAUSED) {
    info->total_time = zel_video_omx_zeldec_get_duration();
    info->current_time = zel_video_omx_zeldec_get_current_time();
  }
  info->state_after = s;
  info->track_count = P.file_index;
}

void stop_track() {
  zel_video_omx_zeldec_stop();
  set_play_state(ZEL_VIDEO_DEC_STATE_STOPPED);
}

}  // namespace

// Takes effect from the next settle wait. The value must not be negative, since the cast to an
// unsigned type would turn it into a huge wait.
void zel_video_dec_set_seek_settle_ms(int32_t ms) { g_seek_settle_ms = ms; }

// Probes the file without starting it. Here 0 is success, unlike the play, seek and scan handlers,
// which answer 1. Only a successful probe moves the play state to OPENED.
int ZEL_Video_Dec_Open_Process(ZEL_Video_Dec_Open_Info* info) {
  // The text comes from the sender's payload, so it is terminated before any string function reads
  // it.
  info->path[sizeof info->path - 1] = '\0';
  copy_text(P.file_path, sizeof P.file_path, info->path);
  if (!ZEL_Video_Dec_Path_Exists(info->path)) {
    info->result = code(ZEL_ERROR_WRONG_FILE_NAME);
  } else {
    clear_ab();
    zel_video_omx_zeldec_set_filename(info->path);
    int r = zel_video_omx_zeldec_get_video_info(info->path, info->option1, info->option2, nullptr);
    info->result = r;
    if (r == 0) {
      info->audio_check = zel_video_omx_zeldec_get_audio_status();
      set_play_state(ZEL_VIDEO_DEC_STATE_OPENED);
    }
  }
  // These are read on the failure paths too, so the caller must check the result before using
  // them.
  info->total_time = zel_video_omx_zeldec_get_duration();
  info->bit_rate = zel_video_omx_zeldec_get_avg_bitrate();
  info->channels = zel_video_omx_zeldec_get_channels();
  info->seekable = zel_video_omx_zeldec_get_seekable();
  info->width = zel_video_omx_zeldec_get_width();
  info->height = zel_video_omx_zeldec_get_height();
  return info->result;
}

// Other threads see STOPPED before the client is closed, not after.
int ZEL_Video_Dec_Close_Process(ZEL_Video_Dec_Close_Info*) {
  set_play_state(ZEL_VIDEO_DEC_STATE_STOPPED);
  zel_video_omx_zeldec_close();
  return 0;
}

// Ends the running track, records the new file, checks it, closes whatever the client still holds
// and only then starts the play. The result is 1 on success and an error code otherwise; limits of
// a file that does play go to audio_result.
int ZEL_Video_Dec_Play_Process(ZEL_Video_Dec_Play_Info* info) {
  info->result = 0;
  // Kept for the end-of-file handler, which compares it with the file index to tell whether this
  // was the last track.
  P.file_count = info->track_count;
  // Comes before the path checks, so a play request that is then refused has still ended the track
  // that was running.
  if (active()) stop_track();
  info->path[sizeof info->path - 1] = '\0';
  info->file_name[sizeof info->file_name - 1] = '\0';
  copy_text(P.file_path, sizeof P.file_path, info->path);
  if (info->path[0] == '\0') {
    info->result = code(ZEL_ERROR_NO_CONTENT_FILES);
    return info->result;
  }
  if (info->file_name[0] != '\0') {
    copy_text(P.file_name, sizeof P.file_name, info->file_name);
  } else {
    // Without a name in the request, the last path component serves: "/media/clip.mp4" gives
    // "clip.mp4". A path with no slash is taken whole.
    const char* slash = strrchr(info->path, '/');
    copy_text(P.file_name, sizeof P.file_name, slash != nullptr ? slash + 1 : info->path);
  }
  P.file_index = info->playlist_index;
  if (!ZEL_Video_Dec_Path_Exists(info->path)) {
    info->result = code(ZEL_ERROR_WRONG_FILE_NAME);
    return info->result;
  }
  // The repeat points are positions in the previous file and mean nothing in the new one.
  clear_ab();
  // A file the open request left open is not the one to play.
  if (zel_video_omx_zeldec_get_app_state() != ZEL_APP_CLOSED) zel_video_omx_zeldec_close();
  zel_video_omx_zeldec_set_filename(info->path);
  const int32_t display[5] = {info->d_value, 0, 0, 0, 0};
  int r = zel_video_omx_zeldec_play(info->an_flag, info->start_time, display);
  // The state is still the one from before the start, so state_after does not claim a play that
  // never began.
  if (r != 0) {
    fill_play_info(info);
    info->result = r;
    return r;
  }
  int32_t audio = 0;
  // Missing or unsupported audio does not fail the play: the code goes to audio_result while
  // result is still 1.
  const int32_t status = zel_video_omx_zeldec_get_audio_status();
  if (status == ZEL_AUDIO_NOT_SUPPORTED) {
    zel_log_error("[%s] [%d] ZEL_CMD_ERROR_UNSUPPORTED_AUDIO\n", __func__, __LINE__);
    audio = code(ZEL_CMD_ERROR_UNSUPPORTED_AUDIO);
  } else if (status == ZEL_AUDIO_NO_STREAM) {
    zel_log_error("[%s] [%d] ZEL_CMD_ERROR_NO_AUDIO_STREAM\n", __func__, __LINE__);
    audio = code(ZEL_CMD_ERROR_NO_AUDIO_STREAM);
  }
  // There is room for one code only, so audio problems come first, then seeking, then scanning.
  // The last two are skipped once the client has reported the end of the stream.
  if (audio == 0 && zel_video_omx_zeldec_get_eos_reported() == 0) {
    if (zel_video_omx_zeldec_get_seekable() == 0)
      audio = code(ZEL_CMD_ERROR_UNSUPPORTED_SEEK);
    else if (zel_video_omx_zeldec_get_scannable() == 0)
      audio = code(ZEL_CMD_ERROR_UNSUPPORTED_SCAN_ERROR);
  }
  info->audio_result = audio;
  info->result = 1;
  info->width = zel_video_omx_zeldec_get_width();
  info->height = zel_video_omx_zeldec_get_height();
  info->seekable = zel_video_omx_zeldec_get_seekable();
  info->scannable = zel_video_omx_zeldec_get_scannable();
  // Must come before fill_play_info, which reads the duration and position only while playing or
  // paused and copies this state into the answer.
  set_play_state(ZEL_VIDEO_DEC_STATE_PLAYING);
  fill_play_info(info);
  return info->result;
}

int ZEL_Video_Dec_Pause_Process(ZEL_Video_Dec_Pause_Info* info) {
  // A pause the graph did not take (a capture running keeps it for the
  // capture's end) leaves the play as it is: the answer says so.
  if (zel_video_omx_zeldec_pause(0, 0) != 0) {
    info->result = 0;
    info->state_after = play_state();
    return 0;
  }
  set_play_state(ZEL_VIDEO_DEC_STATE_PAUSED);
  info->result = 1;
  info->state_after = ZEL_VIDEO_DEC_STATE_PAUSED;
  return 1;
}

// Answers 1 even when nothing is open; the caller can tell the cases apart by state_after, which
// then keeps the current state.
int ZEL_Video_Dec_Resume_Process(ZEL_Video_Dec_Pause_Info* info) {
  info->result = 1;
  // Nothing open is nothing to resume: a play from the closed client would
  // open and start the last file again.
  if (zel_video_omx_zeldec_get_app_state() == ZEL_APP_CLOSED) {
    info->state_after = play_state();
    return 1;
  }
  zel_video_omx_zeldec_play(0, 0, nullptr);
  set_play_state(ZEL_VIDEO_DEC_STATE_PLAYING);
  info->state_after = ZEL_VIDEO_DEC_STATE_PLAYING;
  return 1;
}

// Without an active track the result is 0, stop_time is left untouched and the state does not
// change, so an opened file stays OPENED.
int ZEL_Video_Dec_Stop_Process(ZEL_Video_Dec_Stop_Info* info) {
  info->result = 0;
  info->state_after = play_state();
  if (active()) {
    zel_video_omx_zeldec_stop();
    info->stop_time = zel_video_omx_zeldec_get_stop_position();
    set_play_state(ZEL_VIDEO_DEC_STATE_STOPPED);
    info->state_after = ZEL_VIDEO_DEC_STATE_STOPPED;
    info->result = 1;
  }
  return info->result;
}

// Starts no further file itself. With a count of 3, the end of file 2 only stops the track, while
// the end of file 3 also reports ZEL_ERROR_NO_REPEAT. A count of 0 means no playlist and simply
// stops.
int ZEL_Video_Dec_EOF_Process(ZEL_Video_Dec_Play_Info* info) {
  if (P.file_count == 0) {
    stop_track();
  } else if (P.file_index < P.file_count) {
    if (active()) {
      stop_track();
      info->state_after = ZEL_VIDEO_DEC_STATE_STOPPED;
    }
  } else if (active()) {
    stop_track();
    info->path[sizeof info->path - 1] = '\0';
    info->file_name[sizeof info->file_name - 1] = '\0';
    // Non-empty values in the request replace the recorded ones first, so the answer filled in
    // below reports them.
    if (info->file_name[0] != '\0') copy_text(P.file_name, sizeof P.file_name, info->file_name);
    if (info->path[0] != '\0') copy_text(P.file_path, sizeof P.file_path, info->path);
    if (info->playlist_index > 0) P.file_index = info->playlist_index;
    fill_play_info(info);
    info->result = code(ZEL_ERROR_NO_REPEAT);
  }
  info->seekable = zel_video_omx_zeldec_get_seekable();
  // The UI takes its play state from here: after the end nothing plays.
  info->state_after = play_state();
  return info->result;
}

int ZEL_Video_Dec_Seek_Process(ZEL_Video_Dec_Seek_Info* info) {
  info->result = 0;
  const int32_t before = play_state();
  info->state_after = before;
  const int32_t last_key = zel_video_omx_zeldec_get_last_key_time();
  const int32_t now = zel_video_omx_zeldec_get_current_time();
  // Past the last key frame only forward seeks are refused. With the last key at 90000 and the
  // position at 95000, a seek to 97000 is refused and one to 50000 goes on. A last key time of 0
  // switches the check off.
  if (last_key != 0 && now > last_key && info->time > now) {
    zel_log("[%s] [%d] the playback position passed over last key time. so seek function is not available \n", __func__,
            __LINE__);
    info->result = code(ZEL_CMD_ERROR_UNSUPPORTED_SEEK);
    return info->result;
  }
  // Other kinds return 0 here, before the repeat points or the graph are touched.
  if (info->kind != 2) return 0;
  // A requested seek ends the A-B loop. The loop's own jumps call the client directly instead of
  // this handler, so they do not cancel it.
  clear_ab();
  if (zel_video_omx_zeldec_get_seekable() == 0) {
    info->result = zel_video_omx_zeldec_get_video_only() != 0 ? code(ZEL_CMD_ERROR_NO_AUDIO_STREAM)
                                                              : code(ZEL_CMD_ERROR_UNSUPPORTED_SEEK);
    return info->result;
  }
  int r = zel_video_omx_zeldec_seek(info->an_flag, info->time);
  settle();
  if (before == ZEL_VIDEO_DEC_STATE_SCANNING) zel_log("[%s] [%d] SCAN -> SEEK : mute off\n", __func__, __LINE__);
  if (r != 0) {
    info->result = code(ZEL_ERROR_PROCESS_OPERATION);
  } else {
    info->result = 1;
    // The answer carries the position actually reached, which can differ from the one asked for;
    // it is read after the settle wait for that reason.
    info->time = zel_video_omx_zeldec_get_current_time();
  }
  // A paused track stays paused, while a scan ends in normal play.
  const int32_t next = before == ZEL_VIDEO_DEC_STATE_PAUSED ? ZEL_VIDEO_DEC_STATE_PAUSED : ZEL_VIDEO_DEC_STATE_PLAYING;
  set_play_state(next);
  info->state_after = next;
  return info->result;
}

int ZEL_Video_Dec_Scan_Process(ZEL_Video_Dec_Scan_Info* info) {
  info->result = 0;
  info->state_after = play_state();
  const float speed = info->speed;
  // A stream lacking either ability can still be played forward at up to the client's limit. If
  // that limit were 2.0, a speed of 1.5 would pass, and -1.0 or 4.0 would be refused. With both
  // abilities the speed goes to the client unchecked.
  const bool both = zel_video_omx_zeldec_get_scannable() != 0 && zel_video_omx_zeldec_get_seekable() != 0;
  if (!both && (speed < 0.0f || speed > zel_video_omx_zeldec_get_real_scan_speed_limit())) {
    info->result = code(ZEL_CMD_ERROR_UNSUPPORTED_SCAN_ERROR);
    return info->result;
  }
  if (info->kind != 1 && info->kind != 2) {
    info->result = code(ZEL_CMD_ERROR_UNSUPPORTED_SCAN_ERROR);
    return info->result;
  }
  if (zel_video_omx_zeldec_scan(0, speed, 0, 0, 0) != 0) {
    info->result = code(ZEL_CMD_ERROR_UNSUPPORTED_SCAN_ERROR);
    return info->result;
  }
  // A speed of exactly 1.0 is how a scan returns to normal play; any other accepted speed counts
  // as scanning.
  const int32_t next = speed == 1.0f ? ZEL_VIDEO_DEC_STATE_PLAYING : ZEL_VIDEO_DEC_STATE_SCANNING;
  set_play_state(next);
  info->state_after = next;
  // Done only after the client took the scan, so a refused one leaves the A-B loop running.
  clear_ab();
  info->result = 1;
  info->time = zel_video_omx_zeldec_get_current_time();
  return 1;
}

int ZEL_Video_Dec_Volume_Process(ZEL_Video_Dec_Volume_Info* info) {
  ZEL_Audio_Mixer_Set_Volume(info->level);
  info->result = 1;
  return 1;
}

// Reads a file's properties and closes it again, leaving the state STOPPED rather than OPENED. It
// also replaces the recorded path and index, even when the path is then refused.
int ZEL_Video_Dec_ContentInfo_Process(ZEL_Video_Dec_Content_Info* info) {
  info->path[sizeof info->path - 1] = '\0';
  copy_text(P.file_path, sizeof P.file_path, info->path);
  P.file_index = info->playlist_index;
  if (info->path[0] != '/') {
    info->result = code(ZEL_ERROR_WRONG_FILE_NAME);
    return info->result;
  }
  zel_video_omx_zeldec_set_filename(info->path);
  int r = zel_video_omx_zeldec_get_video_info(info->path, 0, 0, nullptr);
  info->result = r;
  if (r != 0) return r;
  // All properties are collected before the close at the end of the handler.
  info->total_time = zel_video_omx_zeldec_get_duration();
  info->bit_rate = zel_video_omx_zeldec_get_avg_bitrate();
  info->channels = zel_video_omx_zeldec_get_channels();
  info->seekable = zel_video_omx_zeldec_get_seekable();
  info->width = zel_video_omx_zeldec_get_width();
  info->height = zel_video_omx_zeldec_get_height();
  set_play_state(ZEL_VIDEO_DEC_STATE_STOPPED);
  zel_video_omx_zeldec_close();
  return 0;
}

namespace {
// Jumps back to A once the position reaches B, in normal play only. With A at 12000 and B at
// 20000, position 19990 does nothing and 20010 seeks to 12000. It runs only when a current-time
// request arrives, so B can be overshot by up to the gap between requests.
void ab_check(int32_t position) {
  if (P.ab_mode != 1 || play_state() != ZEL_VIDEO_DEC_STATE_PLAYING || position < P.ab_b_time) return;
  zel_video_omx_zeldec_seek(0, P.ab_a_time);
  settle();
  ZEL_Video_Dec_Post_AB_Loop(P.ab_a_time, P.ab_b_time, P.ab_mode);
}
}  // namespace

int ZEL_Video_Dec_Current_Time_Process(ZEL_Video_Dec_Time_Info* info) {
  info->result = 0;
  if (!active()) return 0;
  info->time = zel_video_omx_zeldec_get_current_time();
  // The time was read before this check, so when the loop jumps back the answer still shows the
  // position at or beyond B.
  ab_check(info->time);
  info->result = 1;
  return 1;
}

// Mode 0 marks A at the current position, mode 1 marks B and starts the loop, and mode 2 clears
// both. Another mode changes nothing and answers 0.
int ZEL_Video_Dec_AB_Repeat_Process(ZEL_Video_Dec_AB_Info* info) {
  info->result = 0;
  switch (info->mode) {
    case 0:
      clear_ab();
      P.ab_a_time = zel_video_omx_zeldec_get_current_time();
      // A must lie at 10000 ms or later: 9999 is refused and A goes back to 0, meaning unset.
      if (P.ab_a_time > 9999) {
        info->a_time = P.ab_a_time;
        info->ab_state = 0;
        info->result = 1;
      } else {
        P.ab_a_time = 0;
        info->result = code(ZEL_ERROR_START_TIME_SETTING);
      }
      break;
    case 1:
      // An accepted A is above 9999, so 0 can only mean that no start was marked.
      if (P.ab_a_time == 0) {
        clear_ab();
        info->result = code(ZEL_ERROR_NO_START_TIME);
        break;
      }
      P.ab_b_time = zel_video_omx_zeldec_get_current_time();
      // B must lie after A. Otherwise both points are dropped, and the user has to mark A again
      // before trying another B.
      if (P.ab_b_time <= P.ab_a_time) {
        clear_ab();
        info->result = code(ZEL_ERROR_NO_START_TIME);
        break;
      }
      P.ab_mode = 1;
      zel_video_omx_zeldec_seek(0, P.ab_a_time);
      settle();
      info->a_time = P.ab_a_time;
      info->b_time = P.ab_b_time;
      info->result = 1;
      info->ab_state = 1;
      break;
    case 2:
      clear_ab();
      info->result = 1;
      info->ab_state = 0;
      info->a_time = 0;
      info->b_time = 0;
      break;
    default: break;
  }
  return info->result;
}

int ZEL_Video_Dec_Capture_Process(ZEL_Video_Dec_Capture_Info* info) {
  // The client returns 0 for success, which is turned round here into the 1 that the payload uses.
  info->result = zel_video_omx_zeldec_continuous_capture_start(info->count) == 0 ? 1 : 0;
  return info->result;
}

int ZEL_Video_Dec_Rotate_Process() { return zel_video_omx_zeldec_set_rotation(); }

int ZEL_Video_Dec_Zoom_Process(ZEL_Video_Dec_Rect* rect) {
  return zel_video_omx_zeldec_set_zoom(rect->x, rect->y, rect->width, rect->height);
}

// Returns 0 on every path, which is what ends the main loop. The payload may be null, so the flag
// is set only when there is one.
int ZEL_Video_Dec_Exit_Process(ZEL_Video_Dec_Exit_Info* info) {
  if (info != nullptr) info->exit_flag = 1;
  if (active()) {
    zel_video_omx_zeldec_stop();
    set_play_state(ZEL_VIDEO_DEC_STATE_EXITED);
  }
  // A stop that a running capture refused leaves the graph built: the exit
  // takes it apart all the same, so nothing keeps running past the player.
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c != nullptr) {
    // Cleared before the close, so the capture no longer counts as running when the graph is taken
    // apart.
    c->capture_active = 0;
    zel_video_omx_zeldec_close();
  }
  return 0;
}

int ZEL_Video_Dec_Decoding_Info_Process() { return zel_video_omx_zeldec_get_decoding_info(); }
// The components take the client's screen-mode configuration and leave
// the play as it is.
int ZEL_Video_Dec_Measure_Process() { return zel_video_omx_zeldec_change_screen_mode(); }
int ZEL_Video_Dec_Screen_Mode_Process() {
  // The client is told 1 when the track is paused and 0 in every other state.
  return zel_video_omx_zeldec_change_display_mode(play_state() == ZEL_VIDEO_DEC_STATE_PAUSED ? 1 : 0);
}
int ZEL_Video_Dec_Destination_Process(ZEL_Video_Dec_Rect* rect) {
  return zel_video_omx_zeldec_set_destination_resolution(rect->x, rect->y, rect->width, rect->height);
}
int ZEL_Video_Dec_Stream_Info_Process(ZEL_Video_Dec_Stream_Info* info) {
  info->path[sizeof info->path - 1] = '\0';
  // A path that names no reachable file is skipped silently; the handler returns 0 either way.
  if (ZEL_Video_Dec_Path_Exists(info->path)) zel_video_omx_zeldec_get_stream_info(info->path);
  return 0;
}
int ZEL_Video_Dec_Stream_List_Process() { return zel_video_omx_zeldec_report_ts(); }
int ZEL_Video_Dec_Select_Stream_Process(ZEL_Video_Dec_Stream_Ids* ids) {
  return zel_video_omx_zeldec_select_stream(ids->video, ids->audio, ids->subtitle, ids->pgs);
}
int ZEL_Video_Dec_Change_Stream_Process(ZEL_Video_Dec_Stream_Ids* ids) {
  return zel_video_omx_zeldec_change_stream(ids->video, ids->audio, ids->subtitle, ids->pgs);
}
int ZEL_Video_Dec_Next_Stream_Process(ZEL_Video_Dec_Next_Stream_Info* info) {
  return zel_video_omx_zeldec_change_next_stream(info->stream_type);
}

int ZEL_Video_Dec_ExtOut_Process(ZEL_Video_Dec_ExtOut_Info* info) {
  info->result = 0;
  zel_video_omx_zeldec_set_extout_mode(info->mode);
  zel_video_omx_zeldec_set_extout_size(info->width, info->height);
  const int32_t s = play_state();
  // Mode and size are handed to the client in any state, but the size is applied only when a file
  // is open or a track is under way. OPENED is tested apart because it is not an active state.
  if (s == ZEL_VIDEO_DEC_STATE_OPENED || active()) zel_video_omx_zeldec_apply_extout_size(info->width, info->height);
  return 0;
}

int ZEL_Video_Dec_Decode_Time_Process(ZEL_Video_Dec_Value_Info* info) {
  const int32_t s = play_state();
  // Ignored while scanning, stopped or merely opened, and the return value does not tell the
  // caller so.
  if (s == ZEL_VIDEO_DEC_STATE_PLAYING || s == ZEL_VIDEO_DEC_STATE_PAUSED) zel_video_omx_zeldec_set_vdtime(info->value);
  return 0;
}

int ZEL_Video_Dec_PTS_Process(ZEL_Video_Dec_Value_Info* info) {
  return zel_video_omx_zeldec_set_debug_print(info->value);
}
