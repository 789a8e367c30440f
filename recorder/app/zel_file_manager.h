// The recorded-file manager: per recording folder, the recorded files ordered
// by age with their sizes, so that the oldest file of a folder can go when
// the folder outgrows its share of the card, and chosen files are kept.
//
// The ETC thread runs it: the folders are made and the files listed when a
// card is checked good; each recording closed on the card is registered and
// the oldest files of the folders that outgrew their share are deleted; the
// lists are cleared when the card goes, fails its check or the thread ends.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr int kZelProtectNames = 4;

enum { ZEL_FILE_LIST_INFINITE = 0, ZEL_FILE_LIST_EVENT = 1, ZEL_FILE_LIST_PARKING = 2, ZEL_FILE_LISTS = 4 };

// Frees every list entry, clears the card and folder records, the paths and
// both protected-name tables.
void ZEL_CAMERA_File_Clear();
// Sets the folder paths, the prefix and the extensions.
void ZEL_CAMERA_File_Init();
// Measures the card and the folders, sets the limits and lists the files.
void ZEL_CAMERA_File_Search();
// Adds a newly closed recording by its recording type; 1 added.
int ZEL_CAMERA_File_Register(const char* path, int type);
// Measures the card again and deletes the oldest file of each folder that
// has reached its limit.
void ZEL_CAMERA_File_Delete_Oldest();
// Reserve-protected name (index 0-3); null or "" clears it.
void ZEL_CAMERA_File_Set_Protect(int index, const char* path);
// A name of the second table, whose files a search leaves out.
void ZEL_CAMERA_File_Set_Protect2(int index, const char* path);
void ZEL_CAMERA_File_Set_Disable(int flag);
int ZEL_CAMERA_File_Get_Disable();

// 1 when the storage device is mounted, else 0 with an error line.
int ZEL_CAMERA_File_Check_Device();
// 1 when the path is a folder, else 0 with an error line.
int ZEL_CAMERA_File_Check_Dir(const char* path);
// On a mounted device: creates the recording root and the three folders
// that are missing, then flushes the file systems; 1, or 0 when the device
// is not mounted (nothing is created).
int ZEL_CAMERA_File_Create_Dirs();

// Copies a path out when it fits the buffer; 1, or 0 with an error line.
int ZEL_CAMERA_File_Get_Device_Name(char* buffer, size_t size);
int ZEL_CAMERA_File_Get_Recoding_Dir_Name(char* buffer, size_t size);
int ZEL_CAMERA_File_Get_Normal_Dir_Name(char* buffer, size_t size);
int ZEL_CAMERA_File_Get_Event_Dir_Name(char* buffer, size_t size);
int ZEL_CAMERA_File_Get_Motioin_Dir_Name(char* buffer, size_t size);

// What the lists hold now: entries of a list (oldest last), and a folder's
// accounted size and limit.
int ZEL_CAMERA_File_Count(int list);
int ZEL_CAMERA_File_Get_Name(int list, int position, char* buffer, size_t size);
uint64_t ZEL_CAMERA_File_Folder_Size(int list);
uint64_t ZEL_CAMERA_File_Folder_Limit(int list);
