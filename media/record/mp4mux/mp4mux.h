// The MP4/3GP muxer: one audio and one video track into an ISO base media
// file (MP4, 3GPP and QuickTime brands). One entry, mp4_mux_api; every
// allocation and file operation goes through the callbacks of the open
// record, so the library runs over whatever stdio the caller hands in.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "media/record/mp4mux/mp4_util.h"

// Operation codes of mp4_mux_api.
enum : int32_t {
  MP4MUX_OP_OPEN = 0,
  MP4MUX_OP_CLOSE = 1,
  MP4MUX_OP_PUT = 2,
  MP4MUX_OP_GET_ERROR = 3,
  MP4MUX_OP_VERSION = 3000,
  MP4MUX_OP_PUT_USERDATA = 3001,
};

// Result codes (low 32 bits of the result).
enum : int32_t {
  MP4MUX_OK = 0,
  MP4MUX_ERR_EOF = -2,
  MP4MUX_ERR_HANDLE = -3,
  MP4MUX_ERR_OPEN = -4,
  MP4MUX_ERR_WRITE = -270511,
  MP4MUX_ERR_CLOSE = -270513,
  MP4MUX_ERR_MEMORY = -270520,
  MP4MUX_ERR_INVALID = -270531,
  MP4MUX_ERR_NO_STREAM = -270601,
  MP4MUX_ERR_CACHE_SIZE = -270602,
  MP4MUX_ERR_APPEND = -270603,
  MP4MUX_ERR_NO_SEQ_HEADER = -270605,
};

// Track mask and option bits of Mp4MuxInitParam.
enum : uint32_t {
  MP4MUX_TRACK_VIDEO = 1u << 0,
  MP4MUX_TRACK_AUDIO = 1u << 1,
};
enum : uint32_t {
  MP4MUXOPT_32BIT_OFFSETS = 1u << 0,
  MP4MUXOPT_OUTPUT_HANDLE = 1u << 2,
  MP4MUXOPT_WRITE_USERDATA_PER_FRAME = 1u << 3,
};

enum : int32_t { MP4MUX_STREAM_VIDEO = 1, MP4MUX_STREAM_AUDIO = 2 };

constexpr const char* MP4MUX_VERSION_TEXT = "V1.8.0.0_Build01";
constexpr const char* MP4MUX_DATE_TEXT = "20120614";

// Four characters as a word whose bytes in memory are those characters
// (sample-entry types, brands and box types are kept this way).
constexpr uint32_t mp4mux_fourcc(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
         uint32_t(uint8_t(t[3])) << 24;
}

struct Mp4MuxInitParam {
  // Memory.
  void* (*allocate)(size_t size);
  void (*free)(void* block);
  int (*compare)(const void* a, const void* b, size_t count);
  void* (*copy)(void* dst, const void* src, size_t count);
  void* (*move)(void* dst, const void* src, size_t count);
  void* (*fill)(void* dst, int value, size_t count);
  void* (*reallocate)(void* block, size_t size);
  // Files.
  FILE* (*open)(const char* name, const char* mode);
  size_t (*read)(void* buffer, size_t size, size_t count, FILE* file);
  int (*seek)(FILE* file, long offset, int whence);
  long (*tell)(FILE* file);
  int (*close)(FILE* file);
  int (*eof)(FILE* file);
  int (*flush)(FILE* file);
  size_t (*write)(const void* buffer, size_t size, size_t count, FILE* file);
  int (*unlink)(const char* name);
  int (*seek64)(FILE* file, int64_t offset, int whence);  // may be null
  int64_t (*tell64)(FILE* file);                          // may be null
  // Output: a file name, or the caller's open file (MP4MUXOPT_OUTPUT_HANDLE).
  const char* output_name;
  FILE* output_file;
  uint32_t track_mask;
  uint32_t options;
  // Cache for the output and the sample tables (null: the muxer allocates).
  // The buffer holds cache_size plus both table sizes: output cache, then
  // audio tables, then video tables. With either table size 0 that whole
  // amount is shared out among the three.
  void* cache;
  uint32_t cache_size;
  uint32_t video_table_size;
  uint32_t audio_table_size;
  // Folder under which the muxer makes its private folder of temporary
  // files; null: the system's temporary folder.
  const char* temp_folder;
  // Appends the whole source file to the destination; bytes appended.
  int64_t (*append)(FILE* dst, FILE* src, int flags);  // may be null
  // Makes a fresh folder only this process can use under parent (null: the
  // system temporary folder) and stores its path; 0 on success. Removes an
  // empty folder; 0 on success. Both are needed: the sample tables and the
  // per-frame user boxes spill there.
  int (*make_temp_dir)(const char* parent, char* path, size_t size);
  int (*remove_dir)(const char* path);
};

// A user box. Written once after ftyp: {box type, data, length, ignored}.
// Filled frame by frame (MP4MUXOPT_WRITE_USERDATA_PER_FRAME): {number that
// names its temporary file, pointer to the four-character type, 4, cache
// size (0: 0x100000)}. Operation 3001 takes {box type, data, length}.
struct Mp4MuxUserData {
  uint32_t box;
  const void* data;
  uint32_t length;
  uint32_t size;
};

struct Mp4MuxBrand {
  uint32_t major;  // four characters
  uint32_t minor;
  const uint32_t* compatible;  // four characters each
  uint32_t count;
};

struct Mp4MuxStreamInfo {
  int32_t year;   // full year
  int32_t month;  // 0-11
  int32_t day;
  int32_t weekday;  // ignored
  int32_t hour;
  int32_t minute;
  int32_t second;
  const Mp4MuxUserData* user_data;
  uint32_t user_count;
  const Mp4MuxBrand* brand;  // null: "isom"
  struct {
    uint32_t track;  // replaced when the file is closed
    uint32_t width;
    uint32_t height;
    // Frames per 1000 seconds (30000 for 30 fps), not written: the
    // duration of the only frame of a one-frame file (0: unknown, the
    // frame lasts 0).
    uint32_t rate;
    uint32_t type;  // sample-entry type, four characters
    const uint8_t* config;
    uint32_t config_len;
  } video;
  struct {
    uint32_t track;
    uint32_t sample_rate;
    uint32_t bits;
    uint32_t channels;
    uint32_t format_tag;  // WAVE-style
    const uint8_t* config;
    uint32_t config_len;
  } audio;
  char language[3];  // ISO 639-2/T, lower case
};

struct mp4_mux_putstream_t {
  const uint8_t* data;
  uint32_t length;
  int32_t stream;    // MP4MUX_STREAM_VIDEO or MP4MUX_STREAM_AUDIO
  uint32_t time_ms;  // start of the frame
  uint32_t time2;    // ignored
  uint32_t flags;    // bit 0: sync sample
};

// Moov buffer handed to operation 1 (optional).
struct Mp4MuxMoovBuffer {
  void* address;
  uint32_t size;
};

struct Mp4MuxError {
  int32_t code;
  const char* message;
  int32_t word1;
  int32_t word2;
};

struct Mp4Mux;  // one open file

// The result's low 32 bits are the result code (0 or negative); the code is
// sign-extended, so "result < 0" means failure.
int64_t mp4_mux_api(int32_t op, Mp4Mux** handle, void* input, void* output);

// Services a caller on a POSIX system can hand in as make_temp_dir and
// remove_dir: mkdtemp (mode 0700) under parent, or under $TMPDIR or /tmp.
int mp4_mux_posix_make_temp_dir(const char* parent, char* path, size_t size);
int mp4_mux_posix_remove_dir(const char* path);
