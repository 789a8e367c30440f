// Allocation and stdio hooks handed to the media libraries, and the table of
// open recording files whose times follow the real-time clock.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

// ---- Allocation ----
void* ZEL_malloc(size_t size);
void* ZEL_calloc(size_t count, size_t size);
void* ZEL_realloc(void* block, size_t size);
void ZEL_free(void* block);  // null is ignored
void ZEL_mem_nop(void);

// ---- Plain stdio pass-throughs ----
size_t ZEL_fread(void* data, size_t size, size_t count, FILE* stream);
int ZEL_fputs(const char* text, FILE* stream);
char* ZEL_fgets(char* buffer, int size, FILE* stream);
int ZEL_fgetc(FILE* stream);
int ZEL_feof(FILE* stream);
void ZEL_rewind(FILE* stream);
long ZEL_ftell(FILE* stream);
int ZEL_fseek(FILE* stream, long offset, int whence);
// Also frees the stream's recording-file entry, so a closed stream can never
// be taken for a later one that reuses its address; a recording file is
// stamped once more after the close.
int ZEL_fclose(FILE* stream);

// ---- Stdio hooks with an error line on standard error ----
// Paths longer than kZelPathMax - 1 characters are refused.
constexpr size_t kZelPathMax = 1024;
FILE* ZEL_fopen(const char* path, const char* mode);
int ZEL_fflush(FILE* stream);
int64_t ZEL_ftello(FILE* stream);
int ZEL_fseeko(FILE* stream, int64_t offset, int whence);
size_t ZEL_fread_for_demuxer(void* data, size_t size, size_t count, FILE* stream);

// ---- Recording files ----
constexpr int kZelOpenFiles = 4;
constexpr size_t kZelOpenFilePath = 128;

// One entry of the recording-file table; in use while stream is not null.
struct ZEL_Camera_Open_File {
  char path[kZelOpenFilePath];
  FILE* stream;
};

// Opens read-write, created, truncated, with synchronous data writes, and
// enters the stream in the lowest free table entry. A fifth file, or a path
// that an entry cannot hold, is opened but not entered (its times are not
// re-stamped).
FILE* ZEL_camera_fopen(const char* path, const char* mode);
// fwrite; a tabled stream's access and modification times then follow the RTC.
size_t ZEL_fwrite(const void* data, size_t size, size_t count, FILE* stream);
// fflush (error line when it fails), fclose, and the entry is freed. The
// times are stamped once more after the close, as the last buffered bytes
// reach the file only then.
int ZEL_ffclose(FILE* stream);
// Sets a file's access and modification times to the RTC time less 9 hours;
// nothing changes when the clock cannot be read. 1 when stamped.
int ZEL_camera_set_file_time(const char* path);

// The write mutex lives for the whole process (the JPEG writer uses it as
// well as the mux sinks), so these only count their users.
int ZEL_fwrite_mutex_init(void);
int ZEL_fwrite_mutex_destroy(void);
// Whether ZEL_fwrite serialises all writes of the process (the recorder, the
// default) or not (the player). Chosen by the program at start.
void ZEL_fwrite_set_serialised(int serialised);

// A copy of table entry i (0-3), for the tools that show open recordings.
ZEL_Camera_Open_File ZEL_camera_open_file(int index);

// ---- Device and physical-memory mappings ----
// Maps length bytes of physical memory at phys from /dev/mem, shared and
// read-write; the descriptor is closed at once (the mapping stays valid).
// Null on failure.
void* ZEL_Mem_Map_Phys(uint32_t phys, size_t length);

// A device opened read-write for mapping its memory.
struct ZEL_Dev_Handle {
  char name[kZelOpenFilePath];
  int fd;  // -1 when closed
};
// 1, or 0 when the device cannot be opened or its name does not fit.
int ZEL_Dev_Open(ZEL_Dev_Handle* handle, const char* name);
// Shared read-write mapping of length bytes at offset; null on failure.
void* ZEL_Dev_Map(const ZEL_Dev_Handle* handle, off_t offset, size_t length);
int ZEL_Dev_Unmap(void* address, size_t length);  // 1 or 0
int ZEL_Dev_Close(ZEL_Dev_Handle* handle);        // 1, or 0 when it was not open

// ---- The hook record both programs hand the media core ----
// Fills a hook record with these hooks behind every slot the programs use;
// the physical-memory slots and remove stay empty. The record is the CDK
// core's (cdk_callback_t, media/core/cdk_core.h), which the platform does not
// see: any record with its slot names fills, so each program fills its own
// where it opens the core.
template <typename HookRecord>
void ZEL_fill_hook_record(HookRecord* k) {
  *k = HookRecord{};
  k->alloc = ZEL_malloc;
  k->alloc_contig = ZEL_malloc;
  k->free = ZEL_free;
  k->free_contig = ZEL_free;
  k->copy = memcpy;
  k->fill = memset;
  k->resize = ZEL_realloc;
  k->move = memmove;
  k->alloc_zeroed = ZEL_calloc;
  k->compare = memcmp;
  k->open = ZEL_fopen;
  k->read = ZEL_fread;
  k->seek = ZEL_fseek;
  k->tell = ZEL_ftell;
  k->write = ZEL_fwrite;
  k->close = ZEL_fclose;
  k->eof = ZEL_feof;
  k->flush = ZEL_fflush;
  k->seek64 = ZEL_fseeko;
  k->tell64 = ZEL_ftello;
}
