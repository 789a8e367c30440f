/*
 * Finds recordings on storage and keeps the playlist the player steps through.
 * ZEL_Playlist_Video_Get_Filelist walks folders into a sorted scan list, and
 * ZEL_Playlist_Video_Add then copies its MP4 entries to the play list, whose indexes run from 1
 * without gaps. Init has to come first, because both lists hang on pointers that are null until
 * then. Scans add up, so the scan list is cleared before a fresh one. Next, Prev, Random and
 * Seek_Index move the current entry, and the getters read it. Nothing here takes a lock, so
 * callers must not change the lists from two threads at once.
 */
#include "player/app/zel_playlist_video.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "board/board.h"
#include "board/storage.h"
#include "platform/zel_log.h"
#include "platform/zel_time.h"
#include "player/app/zel_ui_video_dec.h"

namespace {

ZEL_Playlist_Video_FileList* g_files = nullptr;
ZEL_Playlist_Video_List* g_play = nullptr;

// Dereferences g_files unchecked, so each caller tests it first. The other elements of lists are
// initialised and cleared here but not filled.
ZEL_List& scan_list() { return g_files->lists[1]; }

// Passes null through, so a failed node lookup turns into a null entry without a test at each
// caller.
ZEL_Playlist_Video_Entry* entry_of(ZEL_List_Node* node) {
  return node == nullptr ? nullptr : static_cast<ZEL_Playlist_Video_Entry*>(node->data);
}

// The ordering key of a scan entry. A recording of the recorder
// ("REC_<time>_<channel>.mp4", and EVT_, USR_, PRK_ alike) is ordered by its
// time string with the channel as the tie; any other file by the text of its
// path five characters after the first "zel_", the character right after
// "zel_" being the tie.
struct Key {
  // Points into the entry's own name or path, so a key is valid only while its entry lives. The
  // text may run on past length.
  const char* text;
  size_t length;
  unsigned char tie;
};

// Each prefix must be exactly four characters: the comparison and the start of the time string
// both count on it.
constexpr const char* kRecordingPrefixes[] = {"REC_", "EVT_", "USR_", "PRK_"};

bool is_recording_name(const char* name) {
  for (const char* prefix : kRecordingPrefixes)
    if (strncmp(name, prefix, 4) == 0) return true;
  return false;
}

// The time string runs from after the prefix to the last "_", which the
// channel follows; a name without that "_" is keyed by all of its text.
Key recording_key(const char* name) {
  const char* time = name + 4;
  const char* last = strrchr(time, '_');
  if (last == nullptr) return {time, strlen(time), 0};
  // "REC_1200_F.mp4" gives the text "1200" and the tie 'F'. "EVT_1200_R.mp4" has equal text and
  // follows it because 'R' is greater; the prefix itself plays no part in the order.
  return {time, static_cast<size_t>(last - time), static_cast<unsigned char>(last[1])};
}

Key key_of(const ZEL_Playlist_Video_Entry* e) {
  if (is_recording_name(e->name)) return recording_key(e->name);
  const char* at = strstr(e->full_path, "zel_");
  // An empty key sorts ahead of every key that has text.
  if (at == nullptr) return {"", 0, 0};
  unsigned char tie = static_cast<unsigned char>(at[4]);
  // When "zel_" ends the path, at + 4 is already the terminator and at + 5 would read beyond the
  // string.
  const char* text = tie == 0 ? at + 4 : at + 5;
  return {text, strlen(text), tie};
}

// Byte-wise, as strcmp over texts that need not end where their key does.
int compare_text(const Key& a, const Key& b) {
  int c = memcmp(a.text, b.text, a.length < b.length ? a.length : b.length);
  if (c != 0) return c;
  // With an equal common part the shorter text comes first, so "1200" precedes "12005".
  return a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
}

// Walks from the head to the first entry that must follow the new one. Entries with equal keys are
// passed over, so they keep the order in which they were found. Returns the list call's result, 0
// meaning linked.
int insert_sorted(ZEL_Playlist_Video_Entry* entry) {
  ZEL_List& list = scan_list();
  Key key = key_of(entry);
  for (ZEL_List_Node* n = list.head; n != nullptr; n = n->next) {
    Key other = key_of(entry_of(n));
    int c = compare_text(other, key);
    if (c > 0 || (c == 0 && other.tie > key.tie)) return ZEL_List_Insert_Before(&list, n, entry);
  }
  return ZEL_List_Insert_After(&list, list.tail, entry);
}

bool skipped_folder(const char* path) {
  // These match anywhere in the path, so "/CAPTURE" also covers a folder whose name merely begins
  // that way.
  return strstr(path, "/RECYCLER/") != nullptr || strstr(path, "/System Volume Information") != nullptr ||
         strstr(path, "/CAPTURE") != nullptr;
}

// The extension from the last '.', upper-cased; false when there is none or
// it is longer than 15 characters.
bool upper_extension(const char* name, char (&out)[16]) {
  const char* dot = strrchr(name, '.');
  // The 15 characters include the dot and leave one place in out for the terminator.
  if (dot == nullptr || strlen(dot) > 15) return false;
  size_t i = 0;
  for (; dot[i] != '\0'; ++i) out[i] = (dot[i] >= 'a' && dot[i] <= 'z') ? static_cast<char>(dot[i] - 32) : dot[i];
  out[i] = '\0';
  return true;
}

// Appends one play-list entry: 1, or -1 without memory (0 when the node
// could not be linked and the entry was dropped).
int append(const char* name, const char* full_path, const char* caller) {
  auto* e = static_cast<ZEL_Playlist_Video_Entry*>(calloc(1, sizeof(ZEL_Playlist_Video_Entry)));
  if (e == nullptr) {
    ZEL_LOGF(ZEL_LOG_ERROR, stderr, "[%s] [%d] MALLOC ERROR  \n", caller, __LINE__);
    return -1;
  }
  snprintf(e->name, sizeof e->name, "%s", name);
  snprintf(e->full_path, sizeof e->full_path, "%s", full_path);
  e->index = g_play->next_index;
  // Until the node is linked the entry belongs to this function, which frees it on failure. The
  // counters move only after success, so a dropped entry leaves no gap in the indexes.
  if (ZEL_List_Insert_After(&g_play->entries, g_play->entries.tail, e) != 0) {
    free(e);
    return 0;
  }
  g_play->next_index++;
  g_play->running_count++;
  return 1;
}

// Step 3 of every append: the count, and the first entry current.
int finish_append() {
  // Until this runs, count lags behind running_count, and node_at does not reach the newly
  // appended entries.
  g_play->count = g_play->running_count;
  if (g_play->count == 0 || g_play->entries.head == nullptr) return 0;
  // An append moves the position back to the first entry even when a later one was current. A play
  // state of 0 becomes 2; other states are left alone.
  g_play->current = g_play->entries.head;
  g_play->current_index = 1;
  if (ZEL_UI_Video_Dec_State.play_state.load() == 0) ZEL_UI_Video_Dec_State.play_state.store(2);
  return 1;
}

// Searches by stored index and gives null outside 1 to count, which covers the empty list.
ZEL_List_Node* node_at(int32_t index) {
  if (g_play == nullptr || index < 1 || index > g_play->count) return nullptr;
  ZEL_List_Node* n = g_play->entries.head;
  while (n != nullptr && entry_of(n)->index != index) n = n->next;
  return n;
}

// An index that finds no node leaves the position unchanged; node and index are set together so
// that they agree.
void make_current(int32_t index) {
  if (ZEL_List_Node* n = node_at(index)) {
    g_play->current = n;
    g_play->current_index = index;
  }
}

}  // namespace

int ZEL_Playlist_Video_Init() {
  if (g_files == nullptr) g_files = static_cast<ZEL_Playlist_Video_FileList*>(calloc(1, sizeof *g_files));
  if (g_play == nullptr) g_play = static_cast<ZEL_Playlist_Video_List*>(calloc(1, sizeof *g_play));
  if (g_files == nullptr || g_play == nullptr) return -1;
  for (ZEL_List& l : g_files->lists) ZEL_List_Init(&l);
  g_files->scan_count = 0;
  ZEL_List_Init(&g_play->entries);
  g_play->next_index = 1;
  g_play->count = 0;
  g_play->current_index = 1;
  // Set here only at start: ZEL_Playlist_Video_Clear resets the positions and counts but keeps the
  // chosen mode.
  g_play->play_mode = ZEL_PLAYLIST_TOTAL_REPEAT;
  g_play->running_count = 0;
  g_play->current = nullptr;
  return 0;
}

// The pointers go back to null, so a second call does nothing and the other functions return early
// until the next Init.
void ZEL_Playlist_Video_Deinit() {
  if (g_files != nullptr) {
    for (ZEL_List& l : g_files->lists) ZEL_List_Clear(&l);
    free(g_files);
    g_files = nullptr;
  }
  if (g_play != nullptr) {
    ZEL_List_Clear(&g_play->entries);
    free(g_play);
    g_play = nullptr;
  }
}

void ZEL_Playlist_Video_Clear_Filelist() {
  if (g_files == nullptr) return;
  ZEL_List_Clear(&scan_list());
  g_files->scan_count = 0;
}

void ZEL_Playlist_Video_Clear() {
  if (g_play == nullptr) return;
  if (g_play->entries.count > 0) ZEL_List_Clear(&g_play->entries);
  g_play->next_index = 1;
  g_play->count = 0;
  g_play->current_index = 1;
  g_play->running_count = 0;
  g_play->current = nullptr;
}

// Returns 1 when something was found in the folder or below it. Modes 1 and 4 collect entries;
// other modes only report whether a regular file exists. Subfolders are walked by recursion into
// the same scan list.
int ZEL_Playlist_Video_Get_Filelist(const char* folder, int mode) {
  if (g_files == nullptr || folder == nullptr) return 0;
  DIR* dir = opendir(board_path(folder).c_str());
  if (dir == nullptr) return 0;
  int result = 0;
  size_t len = strlen(folder);
  bool ends_with_slash = len > 0 && folder[len - 1] == '/';
  while (struct dirent* d = readdir(dir)) {
    // Passing over "." and ".." keeps the recursion from running forever; hidden files and folders
    // are left out with them.
    if (d->d_name[0] == '.') continue;
    char path[ZEL_PLAYLIST_PATH_MAX];
    int n = snprintf(path, sizeof path, ends_with_slash ? "%s%s" : "%s/%s", folder, d->d_name);
    // A path that does not fit would name another file: skipped.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
    struct stat st {};
    // A failure ends this folder with 0, but entries inserted before it stay in the scan list and
    // a calling level goes on with its next name.
    if (board_lstat(path, &st) != 0) {
      closedir(dir);
      return 0;
    }
    if (S_ISDIR(st.st_mode)) {
      if (ZEL_Playlist_Video_Get_Filelist(path, mode) > 0) result = 1;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (mode != 1 && mode != 4) {
      result = 1;
      continue;
    }
    if (skipped_folder(path)) {
      result = 1;
      continue;
    }
    // "zel_" is looked for in the whole path, so a folder of that name qualifies every file under
    // it.
    if (strstr(path, "zel_") == nullptr && !is_recording_name(d->d_name)) continue;
    auto* e = static_cast<ZEL_Playlist_Video_Entry*>(calloc(1, sizeof(ZEL_Playlist_Video_Entry)));
    if (e == nullptr) {
      ZEL_LOGF(ZEL_LOG_ERROR, stderr, "[%s] [%d] MALLOC ERROR \n", "ZEL_Playlist_Video_Get_Filelist", __LINE__);
      closedir(dir);
      return 0;
    }
    snprintf(e->name, sizeof e->name, "%s", d->d_name);
    snprintf(e->full_path, sizeof e->full_path, "%s", path);
    // Records the order of discovery, not the sorted position.
    e->sequence = g_files->scan_count;
    if (insert_sorted(e) != 0) {
      free(e);
      closedir(dir);
      return 1;
    }
    g_files->scan_count++;
    result = 1;
  }
  closedir(dir);
  return result;
}

// The play list gets its own copies, so clearing the scan list later does not touch it. On -1 the
// closing step is skipped, and entries appended so far are not yet in count.
int ZEL_Playlist_Video_Add(int) {
  if (g_files == nullptr || g_play == nullptr || scan_list().count == 0) return 0;
  for (ZEL_List_Node* n = scan_list().head; n != nullptr; n = n->next) {
    ZEL_Playlist_Video_Entry* s = entry_of(n);
    char ext[16];
    if (!upper_extension(s->name, ext) || strcmp(ext, ".MP4") != 0) continue;
    if (append(s->name, s->full_path, "ZEL_Playlist_Video_Add") < 0) return -1;
  }
  return finish_append();
}

int ZEL_Playlist_Video_Add_File(const char* path, int) {
  if (g_play == nullptr || path == nullptr) return 0;
  const char* slash = strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  const char* dot = strrchr(name, '.');
  // The test looks inside the text from the last dot, in all-lower or all-upper case only. A file
  // that does not match is not appended, yet the closing step still runs and makes the first entry
  // current.
  if (dot != nullptr && (strstr(dot, ".mp4") != nullptr || strstr(dot, ".MP4") != nullptr)) {
    if (append(name, path, "ZEL_Playlist_Video_Add_File") < 0) return -1;
  }
  return finish_append();
}

int ZEL_Playlist_Video_Delete_File(const char* path) {
  if (g_play == nullptr || g_play->entries.count == 0 || path == nullptr) return 0;
  for (ZEL_List_Node* n = g_play->entries.head; n != nullptr; n = n->next) {
    if (strcmp(entry_of(n)->full_path, path) != 0) continue;
    // Saved before the removal, because the entry is freed before the renumbering needs its index.
    int32_t removed = entry_of(n)->index;
    void* data = nullptr;
    if (ZEL_List_Remove(&g_play->entries, n, &data) != 0) return -1;
    free(data);
    // Closes the gap: removing index 2 of four turns 3 into 2 and 4 into 3, and next_index goes
    // from 5 to 4. node_at relies on indexes without gaps.
    for (ZEL_List_Node* m = g_play->entries.head; m != nullptr; m = m->next)
      if (entry_of(m)->index > removed) entry_of(m)->index--;
    g_play->next_index--;
    g_play->count--;
    g_play->running_count--;
    break;
  }
  if (g_play->entries.count == 0) {
    g_play->current = nullptr;
    g_play->current_index = 1;
    return 0;
  }
  // Current may have pointed at the removed node, so it is set anew; this also happens when no
  // path matched.
  g_play->current = g_play->entries.head;
  g_play->current_index = 1;
  return 1;
}

void ZEL_Playlist_Video_Seek_Index(int32_t index) { make_current(index); }

// Returns -1 only at the end of the list in no-repeat mode; an empty list gives 1 like a normal
// step.
int ZEL_Playlist_Video_Next() {
  if (g_play == nullptr || g_play->count == 0) return 1;
  int32_t i = g_play->current_index, n = g_play->count;
  switch (g_play->play_mode) {
    case ZEL_PLAYLIST_NO_REPEAT:
      if (i >= n) return -1;
      make_current(i + 1);
      break;
    case ZEL_PLAYLIST_ONE_TRACK: break;
    // Wraps from the last entry to the first: with three entries, 3 is followed by 1.
    case ZEL_PLAYLIST_TOTAL_REPEAT: make_current(i < n ? i + 1 : 1); break;
    case ZEL_PLAYLIST_RANDOM: ZEL_Playlist_Video_Random(); break;
    default:
      if (i < n) make_current(i + 1);
      break;
  }
  return 1;
}

// No-repeat has no case of its own here: it uses the default, which stays on the first entry and
// still returns 1.
int ZEL_Playlist_Video_Prev() {
  if (g_play == nullptr || g_play->count == 0) return 1;
  int32_t i = g_play->current_index, n = g_play->count;
  switch (g_play->play_mode) {
    case ZEL_PLAYLIST_ONE_TRACK: break;
    case ZEL_PLAYLIST_TOTAL_REPEAT: make_current(i > 1 ? i - 1 : n); break;
    case ZEL_PLAYLIST_RANDOM: ZEL_Playlist_Video_Random(); break;
    default:
      if (i > 1) make_current(i - 1);
      break;
  }
  return 1;
}

void ZEL_Playlist_Video_Random() {
  if (g_play == nullptr || g_play->count == 0) return;
  srand(static_cast<unsigned>(ZEL_Get_Time_Sec()));
  // The remainder lies between 0 and count - 1, and adding 1 makes it an index: with five entries,
  // a rand() of 12 gives 2 + 1 = 3.
  make_current(static_cast<int32_t>(static_cast<unsigned>(rand()) % static_cast<unsigned>(g_play->count)) + 1);
}

int32_t ZEL_Playlist_Video_Get_Count() { return g_play == nullptr ? 0 : g_play->count; }

// 0 means no current entry, which is unambiguous because indexes start at 1.
int32_t ZEL_Playlist_Video_Get_Current_Index() {
  if (g_play == nullptr || g_play->count == 0 || g_play->current == nullptr) return 0;
  return entry_of(g_play->current)->index;
}

const char* ZEL_Playlist_Video_Get_Current_Path() {
  ZEL_Playlist_Video_Entry* e = ZEL_Playlist_Video_Get_Current_Entry();
  return e == nullptr ? nullptr : e->full_path;
}

ZEL_Playlist_Video_Entry* ZEL_Playlist_Video_Get_Current_Entry() {
  if (g_play == nullptr || g_play->count == 0) return nullptr;
  return entry_of(g_play->current);
}

// The entry stays the list's property, so the pointer must not be used after that entry is deleted
// or the list cleared.
const ZEL_Playlist_Video_Entry* ZEL_Playlist_Video_Get_Entry(int32_t index) { return entry_of(node_at(index)); }

int32_t ZEL_Playlist_Video_Scan_Count() { return g_files == nullptr ? 0 : g_files->scan_count; }

void ZEL_Playlist_Video_Set_Play_Mode(int32_t mode) {
  // The value is stored unchecked; Next and Prev treat an unknown mode in their default case,
  // stepping without wrapping.
  if (g_play != nullptr) g_play->play_mode = mode;
}

int32_t ZEL_Playlist_Video_Get_Play_Mode() { return g_play == nullptr ? 0 : g_play->play_mode; }
