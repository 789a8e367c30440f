// The request handlers while the program has no playback graph: every
// request that needs a file open is answered with "invalid app state";
// stop, current time, volume and exit behave as they do with a graph,
// since nothing can be playing.
#include <string.h>
#include <sys/stat.h>

#include "board/storage.h"
#include "platform/zel_error_codes.h"
#include "platform/zel_mixer.h"
#include "player/app/zel_video_dec_player.h"
#include "player/app/zel_video_dec_process.h"

namespace {
// The one code that play, open, pause, A-B repeat and content info share; it is cast once here
// because the result fields are signed.
constexpr int32_t kNotReady = static_cast<int32_t>(ZEL_CMD_ERROR_INVALID_APP_STATE);

// An empty path fails before the stat call. The filled-in stat data is never read, so a directory
// counts as existing too.
bool path_exists(const char* path) {
  struct stat st {};
  return path[0] != '\0' && board_stat(path, &st) == 0;
}
}  // namespace

void zel_video_omx_zeldec_initialize() {}
void zel_video_omx_zeldec_deinit() {}
// The external-output monitor's source defines this function and the stop below as well, so one
// program can link only one of the two.
int ZEL_Video_Dec_ExtOut_Monitor_Create() { return 0; }
void ZEL_Video_Dec_ExtOut_Monitor_Stop() {}

// Neither branch opens anything: an existing path gives kNotReady, a missing or empty one the
// wrong-name code.
int ZEL_Video_Dec_Open_Process(ZEL_Video_Dec_Open_Info* info) {
  info->result = path_exists(info->path) ? kNotReady : static_cast<int32_t>(ZEL_ERROR_WRONG_FILE_NAME);
  return info->result;
}

// The argument is never read, so null is accepted. Unlike stop, this writes the play state.
int ZEL_Video_Dec_Close_Process(ZEL_Video_Dec_Close_Info*) {
  ZEL_Video_Dec_Set_Play_State(ZEL_VIDEO_DEC_STATE_STOPPED);
  return 0;
}

int ZEL_Video_Dec_Play_Process(ZEL_Video_Dec_Play_Info* info) {
  ZEL_Video_Dec_Player_State.file_count = info->track_count;
  // Terminates the path before it is read as a string; a path that fills the whole array loses its
  // last character.
  info->path[sizeof info->path - 1] = '\0';
  if (info->path[0] == '\0') {
    info->result = static_cast<int32_t>(ZEL_ERROR_NO_CONTENT_FILES);
  } else if (!path_exists(info->path)) {
    info->result = static_cast<int32_t>(ZEL_ERROR_WRONG_FILE_NAME);
  } else {
    info->result = kNotReady;
  }
  // This overwrites the request's track count, so file_count has to be taken from it first, as
  // above.
  info->track_count = info->playlist_index;
  info->state_after = ZEL_Video_Dec_Get_Play_State();
  return info->result;
}

int ZEL_Video_Dec_Pause_Process(ZEL_Video_Dec_Pause_Info* info) {
  info->result = kNotReady;
  info->state_after = ZEL_Video_Dec_Get_Play_State();
  return info->result;
}

// Both requests use the same info type, so resume gets pause's refusal and unchanged state.
int ZEL_Video_Dec_Resume_Process(ZEL_Video_Dec_Pause_Info* info) { return ZEL_Video_Dec_Pause_Process(info); }

// Succeeds without setting the state; state_after is whatever the player already holds.
int ZEL_Video_Dec_Stop_Process(ZEL_Video_Dec_Stop_Info* info) {
  info->result = 0;
  info->state_after = ZEL_Video_Dec_Get_Play_State();
  return 0;
}

// Hands back the result already in the record, so the caller must have filled it in.
int ZEL_Video_Dec_EOF_Process(ZEL_Video_Dec_Play_Info* info) { return info->result; }

int ZEL_Video_Dec_Seek_Process(ZEL_Video_Dec_Seek_Info* info) {
  info->result = 0;
  info->state_after = ZEL_Video_Dec_Get_Play_State();
  return 0;
}

// Scan has its own refusal code instead of kNotReady.
int ZEL_Video_Dec_Scan_Process(ZEL_Video_Dec_Scan_Info* info) {
  info->result = static_cast<int32_t>(ZEL_CMD_ERROR_UNSUPPORTED_SCAN_ERROR);
  info->state_after = ZEL_Video_Dec_Get_Play_State();
  return info->result;
}

int ZEL_Video_Dec_Volume_Process(ZEL_Video_Dec_Volume_Info* info) {
  ZEL_Audio_Mixer_Set_Volume(info->level);
  // The result is 1 whatever the mixer call does.
  info->result = 1;
  return 1;
}

int ZEL_Video_Dec_ContentInfo_Process(ZEL_Video_Dec_Content_Info* info) {
  info->path[sizeof info->path - 1] = '\0';
  info->result = path_exists(info->path) ? kNotReady : static_cast<int32_t>(ZEL_ERROR_WRONG_FILE_NAME);
  return info->result;
}

// Only the result is written; any other field keeps the caller's value.
int ZEL_Video_Dec_Current_Time_Process(ZEL_Video_Dec_Time_Info* info) {
  info->result = 0;
  return 0;
}

int ZEL_Video_Dec_AB_Repeat_Process(ZEL_Video_Dec_AB_Info* info) {
  info->result = kNotReady;
  return info->result;
}

int ZEL_Video_Dec_Capture_Process(ZEL_Video_Dec_Capture_Info* info) {
  info->result = 0;
  return 0;
}

int ZEL_Video_Dec_Rotate_Process() { return 0; }
int ZEL_Video_Dec_Zoom_Process(ZEL_Video_Dec_Rect*) { return 0; }

int ZEL_Video_Dec_Exit_Process(ZEL_Video_Dec_Exit_Info* info) {
  // Null is allowed here, and the state change below still happens.
  if (info != nullptr) info->exit_flag = 1;
  int32_t state = ZEL_Video_Dec_Get_Play_State();
  // Only an active state moves to exited: playing becomes exited, while stopped stays stopped.
  if (state == ZEL_VIDEO_DEC_STATE_PLAYING || state == ZEL_VIDEO_DEC_STATE_PAUSED ||
      state == ZEL_VIDEO_DEC_STATE_SCANNING)
    ZEL_Video_Dec_Set_Play_State(ZEL_VIDEO_DEC_STATE_EXITED);
  return 0;
}

int ZEL_Video_Dec_Decoding_Info_Process() { return 0; }
int ZEL_Video_Dec_Measure_Process() { return 0; }
int ZEL_Video_Dec_Screen_Mode_Process() { return 0; }
int ZEL_Video_Dec_Destination_Process(ZEL_Video_Dec_Rect*) { return 0; }
int ZEL_Video_Dec_Stream_Info_Process(ZEL_Video_Dec_Stream_Info*) { return 0; }
int ZEL_Video_Dec_Stream_List_Process() { return 0; }
int ZEL_Video_Dec_Select_Stream_Process(ZEL_Video_Dec_Stream_Ids*) { return 0; }
int ZEL_Video_Dec_Change_Stream_Process(ZEL_Video_Dec_Stream_Ids*) { return 0; }
int ZEL_Video_Dec_Next_Stream_Process(ZEL_Video_Dec_Next_Stream_Info*) { return 0; }

// Unlike the stubs around it, this one writes a result, so info must not be null.
int ZEL_Video_Dec_ExtOut_Process(ZEL_Video_Dec_ExtOut_Info* info) {
  info->result = 0;
  return 0;
}

int ZEL_Video_Dec_Decode_Time_Process(ZEL_Video_Dec_Value_Info*) { return 0; }
int ZEL_Video_Dec_PTS_Process(ZEL_Video_Dec_Value_Info*) { return 0; }
