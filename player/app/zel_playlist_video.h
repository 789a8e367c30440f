// The player's playlist: the ordered list of video files to step through,
// built from the recording folders and changed by the list command. Folders
// are scanned recursively into a sorted scan list first (the recorder's
// recordings, REC_/EVT_/USR_/PRK_ by time and channel, and files whose path
// holds "zel_"); its ".MP4" files are then appended to the play list. Only
// the UI thread uses it (no lock).
#pragma once

#include <stdint.h>

#include "platform/zel_list.h"

constexpr int ZEL_PLAYLIST_PATH_MAX = 512;

struct ZEL_Playlist_Video_Entry {
  char name[ZEL_PLAYLIST_PATH_MAX];  // file name without folder
  char full_path[ZEL_PLAYLIST_PATH_MAX];
  int32_t index;     // play list: 1-based position; scan list: 0
  int32_t id;        // 0
  int32_t sequence;  // scan list: number in scan order
};

struct ZEL_Playlist_Video_FileList {
  ZEL_List lists[3];  // only lists[1], the scan list, is filled
  ZEL_Playlist_Video_Entry* filling;
  int32_t scan_count;
};

struct ZEL_Playlist_Video_List {
  int32_t next_index;
  int32_t count;
  int32_t current_index;
  int32_t play_mode;  // 0 no repeat, 1 one track, 2 total repeat, 3 random, 4
  int32_t running_count;
  ZEL_List_Node* current;
  ZEL_List entries;
};

enum ZEL_Playlist_Play_Mode : int32_t {
  ZEL_PLAYLIST_NO_REPEAT = 0,
  ZEL_PLAYLIST_ONE_TRACK = 1,
  ZEL_PLAYLIST_TOTAL_REPEAT = 2,
  ZEL_PLAYLIST_RANDOM = 3,
  ZEL_PLAYLIST_MODE_4 = 4,
};

int ZEL_Playlist_Video_Init();
void ZEL_Playlist_Video_Deinit();
void ZEL_Playlist_Video_Clear_Filelist();
void ZEL_Playlist_Video_Clear();
// 1 when at least one file was taken from the folder or below.
int ZEL_Playlist_Video_Get_Filelist(const char* folder, int mode);
// 1 when the play list has entries afterwards (its first entry is then the
// current one), 0 when it is empty, -1 when an entry could not be allocated.
int ZEL_Playlist_Video_Add(int mode);
int ZEL_Playlist_Video_Add_File(const char* path, int mode);
// Deletes the first entry of that path: 1 when entries remain (the first is
// current), 0 when the list is empty.
int ZEL_Playlist_Video_Delete_File(const char* path);
// The entry at a 1-based index without moving the current entry; null
// outside 1..count.
const ZEL_Playlist_Video_Entry* ZEL_Playlist_Video_Get_Entry(int32_t index);
void ZEL_Playlist_Video_Seek_Index(int32_t index);
int ZEL_Playlist_Video_Next();
int ZEL_Playlist_Video_Prev();
void ZEL_Playlist_Video_Random();
int32_t ZEL_Playlist_Video_Get_Count();
int32_t ZEL_Playlist_Video_Get_Current_Index();
// Valid only while the list has entries (null otherwise).
const char* ZEL_Playlist_Video_Get_Current_Path();
ZEL_Playlist_Video_Entry* ZEL_Playlist_Video_Get_Current_Entry();
int32_t ZEL_Playlist_Video_Scan_Count();
void ZEL_Playlist_Video_Set_Play_Mode(int32_t mode);
int32_t ZEL_Playlist_Video_Get_Play_Mode();
