/*
 * Runs the player's UI thread and turns user and controller commands into messages for the main
 * thread. Most requests check the shared state record, post a message and return; the answer
 * arrives later through the reply list and updates that record, which lags behind the main thread
 * until then. Stop is different: it waits and runs the queued replies itself, so track changes and
 * playlist edits call it first. The playlist keeps its own current entry and play mode beside the
 * record's copies, and both have to be changed together.
 */
#include "player/app/zel_ui_video_dec.h"

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board.h"
#include "board/storage.h"
#include "platform/zel_cui_option.h"
#include "platform/zel_error_codes.h"
#include "platform/zel_log.h"
#include "platform/zel_time.h"
#include "platform/zel_timer.h"
#include "player/app/zel_cui_video_dec.h"
#include "player/app/zel_ipc_player.h"
#include "player/app/zel_playlist_video.h"
#include "player/app/zel_video_dec_msg.h"
#include "player/app/zel_video_dec_player.h"

ZEL_UI_Video_Dec_State_Record ZEL_UI_Video_Dec_State;

namespace {

// 1 from the end of the startup scan until the exit reply clears it through Stop_Running; the
// thread then leaves its loop and tears down.
std::atomic<int32_t> g_run{0};
pthread_t g_thread;

// The folders of the recordings, in the order they are listed.
constexpr const char* kPlaylistFolders[] = {"/mnt/SD0/EVENT/", "/mnt/SD0/INFINITE/", "/mnt/SD0/PARKING/",
                                            "/mnt/SD0/USER/", "/nand2/video/"};

void clear_state() {
  ZEL_UI_Video_Dec_State_Record& s = ZEL_UI_Video_Dec_State;
  memset(s.track_name, 0, sizeof s.track_name);
  memset(s.content_path, 0, sizeof s.content_path);
  s.play_state.store(0);
  s.total_time = s.volume = s.mute = s.current_time = 0;
  s.current_index = s.total_count = s.play_mode = 0;
  // -1 rather than 0, because 0 counts as a timer slot: Deinit frees any id from 0 up.
  s.timer_id = -1;
  s.ab_state = s.ab_a_time = s.ab_b_time = 0;
  s.width = s.height = s.stop_time = 0;
  s.seekable = s.scannable = s.time_counter = 0;
  s.extout_mode.store(0);
  s.plays_pending.store(0);
}

void copy_text(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text == nullptr ? "" : text); }

// The playlist's current entry becomes the UI's current index and track
// name together, so that no display shows the one with the other's entry.
void take_current() {
  // Needs the playlist to be positioned already. A missing entry gives an empty name instead of
  // keeping the previous track's.
  ZEL_UI_Video_Dec_State_Record& s = ZEL_UI_Video_Dec_State;
  s.current_index = ZEL_Playlist_Video_Get_Current_Index();
  const ZEL_Playlist_Video_Entry* e = ZEL_Playlist_Video_Get_Current_Entry();
  copy_text(s.track_name, sizeof s.track_name, e == nullptr ? "" : e->name);
}

// The path of entry i (below 1: 1) made current, and i the UI's current index.
const char* take_entry(int32_t index) {
  if (index < 1) index = 1;
  ZEL_Playlist_Video_Seek_Index(index);
  take_current();
  return ZEL_Playlist_Video_Get_Current_Path();
}

// The UI's count, current index and track name after a playlist change.
void refresh_from_playlist() {
  ZEL_UI_Video_Dec_State_Record& s = ZEL_UI_Video_Dec_State;
  s.total_count = ZEL_Playlist_Video_Get_Count();
  // With no entries there is no current one to ask for, so index and name are reset here.
  if (s.total_count == 0) {
    s.current_index = 0;
    s.track_name[0] = '\0';
    return;
  }
  s.current_index = ZEL_Playlist_Video_Get_Current_Index();
  const ZEL_Playlist_Video_Entry* e = ZEL_Playlist_Video_Get_Current_Entry();
  copy_text(s.track_name, sizeof s.track_name, e == nullptr ? "" : e->name);
}

// The caller picks the states that need a stop: adding interrupts only a playing track, while
// changing or deleting interrupts every active state.
void stop_if(bool (*running)(int32_t)) {
  if (running(ZEL_UI_Video_Dec_Get_Play_State())) ZEL_UI_Video_Dec_Stop();
}

bool is_playing(int32_t s) { return s == ZEL_VIDEO_DEC_STATE_PLAYING; }

// Folder scan and append, step 3 of adding.
void add_folder(const char* path) {
  // Emptied first, so that Add appends this folder's files and not those of a folder scanned
  // before.
  ZEL_Playlist_Video_Clear_Filelist();
  if (ZEL_Playlist_Video_Get_Filelist(path, 4) == 0) return;
  ZEL_Playlist_Video_Add(4);
}

void add_path(const char* path, uint32_t kind) {
  if (kind == 1) {
    add_folder(path);
  } else {
    // The text from the last dot decides, in all lower or all upper case: "a.mp4" and "a.MP4" are
    // added, "a.Mp4" and "a.avi" are passed over without a message.
    const char* dot = strrchr(path, '.');
    if (dot != nullptr && (strstr(dot, ".mp4") != nullptr || strstr(dot, ".MP4") != nullptr))
      ZEL_Playlist_Video_Add_File(path, 4);
  }
  refresh_from_playlist();
}

void* ui_thread(void* arg) {
  char** argv = static_cast<char**>(arg);
  ZEL_UI_Video_Dec_Init();
  ZEL_CUI_Video_Dec_Console_Init();
  // A folder that is missing only gets an error displayed; the remaining ones are still added.
  // Nothing plays yet, so no stop is posted here.
  for (const char* folder : kPlaylistFolders) ZEL_UI_Video_Dec_Add_Playlist(folder);
  ZEL_CUI_Display_Video_Dec_Playlist_Info();
  ZEL_CUI_Display_Video_Dec_Info();
  // Set before the ready answer below, which carries this value, and before the loop that tests
  // it.
  g_run.store(1);

  if (argv != nullptr && argv[1] != nullptr) {
    // A first argument too long for the line is not played: a cut path
    // would name another file.
    char line[256];
    // snprintf returns the length the whole text needs, so a value of 256 or more means it was
    // cut. With a path alone, 253 characters make 255 and are played; 254 make 256 and are not.
    int n = argv[2] != nullptr ? snprintf(line, sizeof line, "-f%s -d%s", argv[1], argv[2])
                               : snprintf(line, sizeof line, "-f%s", argv[1]);
    if (n > 0 && static_cast<size_t>(n) < sizeof line) ZEL_CUI_Video_Dec_Play(line);
  }
  ipc_send_response(ZEL_VIDEO_DEC_IPC_READY, g_run.load());

  // Each cycle takes one controller command, then runs replies until the list is empty. The last
  // pump sleeps 10 ms and the loop another 10, so a cycle lasts at least 20 ms.
  while (g_run.load() != 0) {
    ZEL_Video_Dec_IPC_Receive();
    while (ZEL_UI_Video_Dec_Reply_Pump() != 0) {
    }
    ZEL_Sleep_Usec(10000);
  }

  // Leftover replies are dropped before the playlist and the timer slot go. The signal comes last,
  // because the main thread takes it as the end of this detached thread.
  ZEL_UI_Video_Dec_Drain_Queue();
  ZEL_UI_Video_Dec_Deinit();
  ZEL_CUI_Video_Dec_Console_Deinit();
  ZEL_Video_Dec_Signal_UI_Exit();
  return nullptr;
}

}  // namespace

int ZEL_Video_Dec_UI_Create(char** argv) {
  // Creation reports success as 0, which is turned into 1 for the caller. The new thread reads
  // argv itself, so the array has to outlive this call.
  int r = board_thread_create(&g_thread, SCHED_OTHER, 0, ui_thread, argv);
  if (r != 0) {
    ZEL_LOGF(ZEL_LOG_ERROR, stderr, "[%s] [%d] ui thread create error\n", __func__, __LINE__);
    return r;
  }
  // Never joined: the main thread waits for its last signal instead.
  pthread_detach(g_thread);
  return 1;
}

int ZEL_UI_Video_Dec_Init() {
  ZEL_Playlist_Video_Init();
  // Resets timer id, play mode and volume too, so the real values can only be set after it.
  clear_state();
  ZEL_UI_Video_Dec_State.timer_id = zel_timer_alloc();
  ZEL_UI_Video_Dec_State.play_mode = ZEL_PLAYLIST_TOTAL_REPEAT;
  ZEL_Playlist_Video_Set_Play_Mode(ZEL_PLAYLIST_TOTAL_REPEAT);
  ZEL_UI_Video_Dec_State.mute = 0;
  ZEL_UI_Video_Dec_State.volume = 100;
  return 0;
}

void ZEL_UI_Video_Dec_Deinit() {
  ZEL_Playlist_Video_Deinit();
  // The slot has to be freed before clear_state overwrites its id with -1.
  if (ZEL_UI_Video_Dec_State.timer_id >= 0) zel_timer_free(ZEL_UI_Video_Dec_State.timer_id);
  clear_state();
}

int ZEL_UI_Video_Dec_Is_Running() { return g_run.load(); }

void ZEL_UI_Video_Dec_Stop_Running() { g_run.store(0); }

// ---- Requests -----------------------------------------------------------------------

void ZEL_UI_Video_Dec_Play(const char* path, int32_t index, int32_t an_flag, int32_t start_time, int32_t d_value) {
  ZEL_UI_Video_Dec_State_Record& s = ZEL_UI_Video_Dec_State;
  int32_t state = ZEL_UI_Video_Dec_Get_Play_State();
  // The running track is stopped first, so its stop answer is displayed before the new track's
  // details replace it in the record.
  if (state == ZEL_VIDEO_DEC_STATE_PLAYING || state == ZEL_VIDEO_DEC_STATE_PAUSED) {
    ZEL_UI_Video_Dec_Stop();
    ZEL_Sleep_Usec(100);
  }
  if (path != nullptr) {
    if (ZEL_Video_Dec_Path_Exists(path)) {
      // An index from the caller wins; otherwise the path is looked up, which also moves the
      // playlist's current entry.
      int32_t i = index > 0 ? index : ZEL_UI_Video_Dec_Find_Path(path);
      // Counted only when the post was accepted, since a refused one gets no answer to count it
      // down again. The answer is handled on this same thread, so it cannot be counted down before
      // it is counted up.
      if (ZEL_Video_Dec_Post_Play(path, i, an_flag, start_time, d_value, nullptr, s.total_count) >= 0)
        ++s.plays_pending;
      return;
    }
  } else if (index >= 0 && s.total_count > 0 && index <= s.total_count) {
    const char* entry_path = take_entry(index == 0 ? s.current_index : index);
    const ZEL_Playlist_Video_Entry* e = ZEL_Playlist_Video_Get_Current_Entry();
    if (ZEL_Video_Dec_Path_Exists(entry_path)) {
      if (ZEL_Video_Dec_Post_Play(entry_path, s.current_index, an_flag, start_time, d_value,
                                  e == nullptr ? nullptr : e->name, s.total_count) >= 0)
        ++s.plays_pending;
      return;
    }
  }
  ZEL_CUI_Display_Error_Message(ZEL_ERROR_WRONG_FILE_NAME);
}

namespace {
// Shared by Prev and Next. A path with index 0 or an index without a path names the track
// directly; other combinations move one entry with the given function and play what it lands on.
void step(const char* path, int32_t index, int32_t start_time, int (*move)(), bool previous) {
  ZEL_UI_Video_Dec_State_Record& s = ZEL_UI_Video_Dec_State;
  // Done before the index is read below, because the replies run during the stop may change it. A
  // step refused afterwards therefore still ends playback.
  if (ZEL_Video_Dec_Is_Active_State(ZEL_UI_Video_Dec_Get_Play_State())) {
    ZEL_UI_Video_Dec_Stop();
    ZEL_Sleep_Usec(100);
  }
  if (path != nullptr && index == 0) {
    ZEL_Sleep_Usec(100);
    ZEL_UI_Video_Dec_Play(path, ZEL_UI_Video_Dec_Find_Path(path), 0, start_time, 0);
    return;
  }
  if (index > 0 && path == nullptr) {
    ZEL_Sleep_Usec(100);
    ZEL_UI_Video_Dec_Play(nullptr, index, 0, start_time, 0);
    return;
  }
  if (s.total_count == 0) return;
  // Without repeat the ends of the list are fixed: with 5 entries, Next is refused at 5 and Prev
  // at 1. In the other modes the move function decides where to go.
  if (s.play_mode == ZEL_PLAYLIST_NO_REPEAT && (previous ? s.current_index <= 1 : s.current_index >= s.total_count)) {
    ZEL_CUI_Display_Error_Message(ZEL_ERROR_NO_REPEAT);
    return;
  }
  ZEL_Sleep_Usec(100);
  // The move is relative to the playlist's own position, which lookups and replies can leave
  // different from the index the user sees, so it is set to that index first.
  ZEL_Playlist_Video_Seek_Index(s.current_index);
  move();
  take_current();
  ZEL_UI_Video_Dec_Play(nullptr, s.current_index, 0, start_time, 0);
}
}  // namespace

void ZEL_UI_Video_Dec_Prev(const char* path, int32_t index, int32_t start_time) {
  step(path, index, start_time, ZEL_Playlist_Video_Prev, true);
}

void ZEL_UI_Video_Dec_Next(const char* path, int32_t index, int32_t start_time) {
  step(path, index, start_time, ZEL_Playlist_Video_Next, false);
}

int32_t ZEL_UI_Video_Dec_Stop() {
  int32_t state = ZEL_UI_Video_Dec_Get_Play_State();
  // A play not yet answered has not reached the state copy, so the pending count is checked as
  // well; otherwise a stop right after a play would be lost. If neither holds, nothing is posted
  // and the state itself is returned.
  if ((state >= 3 && state <= 6) || ZEL_UI_Video_Dec_State.plays_pending.load() > 0) {
    const int32_t r = ZEL_Video_Dec_Post_Stop_Wait();
    // The stop's answer is queued by now: it is shown before the caller
    // moves on to another track, so that it names the track it stopped.
    ZEL_Message_Queue* replies = ZEL_Video_Dec_Get_Reply_List();
    // The count is tested before the pump because a pump on an empty list would sleep 10 ms. Every
    // queued reply is run, not just the stop's.
    while (r == 0 && ZEL_Message_Queue_Count(replies) > 0 && ZEL_UI_Video_Dec_Reply_Pump() != 0) {
    }
    return r;
  }
  return state;
}

void ZEL_UI_Video_Dec_Pause() {
  if (ZEL_UI_Video_Dec_Get_Play_State() == ZEL_VIDEO_DEC_STATE_PLAYING) ZEL_Video_Dec_Post_Pause();
}

void ZEL_UI_Video_Dec_Resume() {
  if (ZEL_UI_Video_Dec_Get_Play_State() == ZEL_VIDEO_DEC_STATE_PAUSED) ZEL_Video_Dec_Post_Resume();
}

void ZEL_UI_Video_Dec_Seek(int32_t time_ms, int32_t an_flag) {
  int32_t state = ZEL_UI_Video_Dec_Get_Play_State();
  if (state != 3 && state != 4) {
    ZEL_CUI_Display_Error_Message(ZEL_ERROR_INVALID_STATE_COMMAND);
    return;
  }
  // Both ends are allowed: in a track of 60000 ms, 60000 is accepted and 60001 refused. The length
  // is the one from the latest play or content answer.
  if (time_ms < 0 || time_ms > ZEL_UI_Video_Dec_State.total_time) {
    ZEL_CUI_Display_Error_Message(ZEL_ERROR_SEEK_OUT_OF_TRACK);
    return;
  }
  ZEL_Video_Dec_Post_Seek(time_ms, an_flag);
}

void ZEL_UI_Video_Dec_Scan(float speed, int32_t) { ZEL_Video_Dec_Post_Scan(speed, 1); }

void ZEL_UI_Video_Dec_Set_Volume(int32_t level) {
  // Kept within 0 to 100: 130 becomes 100 and -5 becomes 0.
  ZEL_UI_Video_Dec_State.volume = level < 0 ? 0 : (level > 100 ? 100 : level);
  ZEL_Video_Dec_Post_Volume(ZEL_UI_Video_Dec_State.volume);
}

void ZEL_UI_Video_Dec_Set_Mute(int32_t mute) {
  ZEL_UI_Video_Dec_State.mute = mute;
  // Muting sends volume 0 but keeps the stored level, so unmuting from 70 sends 70 again.
  ZEL_Video_Dec_Post_Volume(mute == 1 ? 0 : ZEL_UI_Video_Dec_State.volume);
}

void ZEL_UI_Video_Dec_AB_Repeat(int32_t mode) {
  if (ZEL_UI_Video_Dec_Get_Play_State() == ZEL_VIDEO_DEC_STATE_PLAYING) ZEL_Video_Dec_Post_AB_Repeat(mode);
}

void ZEL_UI_Video_Dec_Get_Content_Info(const char* path, int32_t index) {
  ZEL_UI_Video_Dec_State_Record& s = ZEL_UI_Video_Dec_State;
  if (ZEL_UI_Video_Dec_Get_Play_State() > 2) ZEL_UI_Video_Dec_Stop();
  if (path != nullptr) {
    ZEL_Video_Dec_Post_Content_Info(path, ZEL_UI_Video_Dec_Find_Path(path));
    return;
  }
  if (s.total_count == 0) return;
  // An index past the playlist names no file.
  if (index > s.total_count) {
    ZEL_CUI_Display_Error_Message(ZEL_ERROR_WRONG_FILE_NAME);
    return;
  }
  // Get_Entry leaves the current entry where it is, so asking about another file does not change
  // what Next or Prev start from.
  const ZEL_Playlist_Video_Entry* e = ZEL_Playlist_Video_Get_Entry(index < 1 ? 1 : index);
  if (e == nullptr) return;
  ZEL_Video_Dec_Post_Content_Info(e->full_path, index <= 0 ? 0 : index);
}

void ZEL_UI_Video_Dec_Exit() { ZEL_Video_Dec_Post_Exit(); }

void ZEL_UI_Video_Dec_Set_ExtOut_Mode(int32_t mode, int32_t width, int32_t height) {
  ZEL_Video_Dec_Post_ExtOut(mode, width, height);
  ZEL_UI_Video_Dec_State.extout_mode.store(mode);
}

void ZEL_UI_Video_Dec_Set_VDTime(int32_t value) {
  int32_t state = ZEL_UI_Video_Dec_Get_Play_State();
  if (state == ZEL_VIDEO_DEC_STATE_PLAYING || state == ZEL_VIDEO_DEC_STATE_PAUSED) ZEL_Video_Dec_Post_VDTime(value);
}

void ZEL_UI_Video_Dec_Get_Current_Time() {
  // Also reached from the timer, so it reads only the atomic play state. Once playback is over
  // nothing is posted, and no answer starts the timer again.
  if (ZEL_Video_Dec_Is_Active_State(ZEL_UI_Video_Dec_Get_Play_State())) ZEL_Video_Dec_Post_Current_Time();
}

void ZEL_UI_Video_Dec_Set_Play_Mode(int32_t mode) {
  // A mode outside 0 to 4 changes neither copy; the display below then shows the mode still in
  // force.
  if (mode >= 0 && mode <= 4) {
    ZEL_Playlist_Video_Set_Play_Mode(mode);
    ZEL_UI_Video_Dec_State.play_mode = mode;
  }
  ZEL_CUI_Display_Video_Dec_Playlist_Info();
}

uint32_t ZEL_UI_Video_Dec_Check_Path(const char* path) {
  struct stat st {};
  // Only absolute paths are looked up; a relative one is refused even if the file exists.
  if (path != nullptr && path[0] == '/' && board_stat(path, &st) == 0) return S_ISDIR(st.st_mode) ? 1 : 2;
  size_t len = path == nullptr ? 0 : strlen(path);
  // The last character picks the error: a missing "/mnt/SD0/X/" is a wrong folder name,
  // "/mnt/SD0/X" a wrong file name, as are null and empty paths.
  return len > 0 && path[len - 1] == '/' ? ZEL_ERROR_WRONG_FOLDER_NAME : ZEL_ERROR_WRONG_FILE_NAME;
}

namespace {
// The path check of the list operations: the kind (1 folder, 2 file), or 0
// after displaying why the path is refused.
uint32_t checked_kind(const char* path) {
  uint32_t kind = ZEL_UI_Video_Dec_Check_Path(path);
  if (kind == 1 || kind == 2) return kind;
  ZEL_CUI_Display_Error_Message(kind);
  return 0;
}
}  // namespace

void ZEL_UI_Video_Dec_Add_Playlist(const char* path) {
  // Checked before the stop, so a refused path does not interrupt playback.
  uint32_t kind = checked_kind(path);
  if (kind == 0) return;
  stop_if(is_playing);
  add_path(path, kind);
}

void ZEL_UI_Video_Dec_Change_Playlist(const char* path) {
  uint32_t kind = checked_kind(path);
  if (kind == 0) return;
  stop_if(ZEL_Video_Dec_Is_Active_State);
  // Only a folder replaces the list; a single file is appended to what is there.
  if (kind == 1) {
    ZEL_Playlist_Video_Clear();
    refresh_from_playlist();
  }
  add_path(path, kind);
}

void ZEL_UI_Video_Dec_Del_Playlist(const char* path) {
  if (ZEL_Playlist_Video_Get_Count() == 0) {
    ZEL_CUI_Display_Error_Message(ZEL_ERROR_NO_CONTENT_FILES);
    return;
  }
  if (path == nullptr) return;
  uint32_t kind = checked_kind(path);
  if (kind == 0) return;
  stop_if(ZEL_Video_Dec_Is_Active_State);
  if (kind == 1) {
    // Only asks whether the folder yields any file; the entries to delete are found by comparing
    // paths in the play list.
    if (ZEL_Playlist_Video_Get_Filelist(path, 4) == 0) {
      ZEL_LOGF(ZEL_LOG_INFO, stderr, "[%s] [%d] (PATH : %s) EMPTY PLAYLIST \n", __func__, __LINE__, path);
      return;
    }
    // After a deletion the next entry moves into position i, so i stays: with entry 2 of 3
    // deleted, the old entry 3 is tested as 2. The count is read anew each pass because it
    // shrinks.
    for (int32_t i = 1; i <= ZEL_Playlist_Video_Get_Count();) {
      const ZEL_Playlist_Video_Entry* e = ZEL_Playlist_Video_Get_Entry(i);
      if (e != nullptr && strstr(e->full_path, path) != nullptr) {
        char victim[ZEL_PLAYLIST_PATH_MAX];
        // Copied out because the entry holding the path is the one being deleted.
        copy_text(victim, sizeof victim, e->full_path);
        ZEL_Playlist_Video_Delete_File(victim);
      } else {
        ++i;
      }
    }
  } else {
    ZEL_Playlist_Video_Delete_File(path);
  }
  refresh_from_playlist();
  if (ZEL_UI_Video_Dec_State.total_count == 0)
    ZEL_LOGF(ZEL_LOG_INFO, stderr, "[%s] [%d] EMPTY PLAYLIST  \n", __func__, __LINE__);
}

// Not a plain lookup: each entry visited becomes the playlist's and the UI's current one, and a
// match stays current. 0 means a null path or an empty list; a path not found gives 1.
int32_t ZEL_UI_Video_Dec_Find_Path(const char* path) {
  if (path == nullptr || ZEL_Playlist_Video_Get_Count() == 0 || ZEL_Playlist_Video_Get_Current_Entry() == nullptr)
    return 0;
  int32_t n = ZEL_Playlist_Video_Get_Count();
  for (int32_t i = 1; i <= n; ++i) {
    const char* p = take_entry(i);
    if (p != nullptr && strcmp(p, path) == 0) return i;
  }
  return 1;
}
