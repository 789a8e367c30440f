// The MP4 demuxer library: MP4, MOV and 3GP files (ISO base media file
// format with the QuickTime and 3GPP variants) read track by track or in
// file order, with seeking by time. One entry, mp4_dmx_entry; the library
// never calls the C library for memory or files, it uses the services the
// caller hands in at open, kept in the process-wide hooks below.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Operation codes of mp4_dmx_entry.
enum : int32_t {
  MP4DMX_OPEN = 0,
  MP4DMX_CLOSE = 1,
  MP4DMX_GET_STREAM = 2,
  MP4DMX_SEEK = 3,
  MP4DMX_SELECT_STREAM = 4,
  MP4DMX_OPEN_INFO = 7,
  MP4DMX_PARSE_AVCC = 100,
};

// Result codes (also kept in gMp4DmxLastErrorCode).
enum : int32_t {
  MP4DMX_ERROR_NONE = 0,
  MP4DMX_ERROR_END_OF_FILE_ORDER = -1,  // one-handle mode: no sample of either track left
  MP4DMX_ERROR_END_OF_VIDEO = -2,       // also a seek past the last video sample
  MP4DMX_ERROR_END_OF_AUDIO = -3,
  MP4DMX_ERROR_POSITION = -27007,    // file size, seek or sample position
  MP4DMX_ERROR_EOF = -27010,         // end of file inside a box or sample; no moov or mdat
  MP4DMX_ERROR_META_RANGE = -27011,  // a metadata item runs past its parent
  MP4DMX_ERROR_FILE_OPEN = -27013,
  MP4DMX_ERROR_STREAM_KIND = -27014,
  MP4DMX_ERROR_INVALID_AUDIOID = -27021,
  MP4DMX_ERROR_INVALID_VIDEOID = -27022,
  MP4DMX_ERROR_MEMORY = -27101,       // also a sample larger than the buffer or the limit
  MP4DMX_ERROR_INVALID = -27102,      // no movie box; unknown operation
  MP4DMX_ERROR_UNSUPPORTED = -27103,  // cmov, a track without sample tables, mixed sample entries
  MP4DMX_ERROR_NO_CONTEXT = -27104,
  MP4DMX_ERROR_NO_BUFFER = -27105,
  MP4DMX_ERROR_RESIZE = -27107,
  MP4DMX_ERROR_TABLE_MEMORY = -27108,
  MP4DMX_ERROR_NO_TRACK = -27110,
  MP4DMX_ERROR_INVALID_AVCC = -27202,
};

enum : int32_t { MP4DMX_KIND_VIDEO = 1, MP4DMX_KIND_AUDIO = 2, MP4DMX_KIND_TEXT = 4 };

constexpr int32_t MP4DMX_MAX_TRACKS = 14;
constexpr uint32_t MP4DMX_SEEK_RELATIVE = 0x10;  // mp4_dmx_seek_t::options

// The caller's services, kept process-wide: the last open sets them for
// every open context.
extern void* (*mp4_dmx_io_malloc)(size_t size);
extern void* (*mp4_dmx_io_nc_malloc)(size_t size);
extern void* (*mp4_dmx_io_realloc)(void* block, size_t size);
extern void (*mp4_dmx_io_free)(void* block);
extern void (*mp4_dmx_io_nc_free)(void* block);
extern void* (*mp4_dmx_io_memcpy)(void* dst, const void* src, size_t bytes);
extern void* (*mp4_dmx_io_memset)(void* block, int value, size_t bytes);
extern void* (*mp4_dmx_io_memmove)(void* dst, const void* src, size_t bytes);
extern FILE* (*mp4_dmx_io_fopen)(const char* path, const char* mode);
extern size_t (*mp4_dmx_io_fread)(void* buf, size_t size, size_t count, FILE* file);
extern int (*mp4_dmx_io_fseek)(FILE* file, long offset, int whence);
extern long (*mp4_dmx_io_ftell)(FILE* file);
extern size_t (*mp4_dmx_io_fwrite)(const void* buf, size_t size, size_t count, FILE* file);
extern int (*mp4_dmx_io_fclose)(FILE* file);
extern int (*mp4_dmx_io_unlink)(const char* path);
extern int (*mp4_dmx_io_fseek64)(FILE* file, int64_t offset, int whence);  // may be null
extern int64_t (*mp4_dmx_io_ftell64)(FILE* file);                          // may be null

extern int32_t gMp4DmxLastErrorCode;

// Input of MP4DMX_OPEN and MP4DMX_OPEN_INFO.
struct mp4_dmx_init_t {
  void* (*malloc)(size_t size);
  void* (*nc_malloc)(size_t size);
  void (*free)(void* block);
  void (*nc_free)(void* block);
  void* (*memcpy)(void* dst, const void* src, size_t bytes);
  void* (*memset)(void* block, int value, size_t bytes);
  void* (*realloc)(void* block, size_t size);
  void* (*memmove)(void* dst, const void* src, size_t bytes);
  FILE* (*fopen)(const char* path, const char* mode);
  size_t (*fread)(void* buf, size_t size, size_t count, FILE* file);
  int (*fseek)(FILE* file, long offset, int whence);
  long (*ftell)(FILE* file);
  size_t (*fwrite)(const void* buf, size_t size, size_t count, FILE* file);
  int (*fclose)(FILE* file);
  int (*unlink)(const char* path);
  int (*feof)(FILE* file);                                 // not used
  int (*fflush)(FILE* file);                               // not used
  int (*fseek64)(FILE* file, int64_t offset, int whence);  // may be null: 32-bit pair
  int64_t (*ftell64)(FILE* file);
  const char* path;
  // Each non-zero word sets one option: 1 clip audio tables at the file
  // size, 2 with 1 clip the video table too, 3 no effect, 4 file size
  // unknown, 5 one file handle for every reader (file order), 6 seeks land
  // on sync samples.
  int32_t options[6];
  uint32_t video_buffer_size;  // 0: 1024
  uint32_t audio_buffer_size;
  uint32_t unused_buffer_sizes[5];
  uint32_t box_buffer_size;
};

// Option set of an open context.
enum : uint32_t {
  MP4DMX_OPT_CLIP_AUDIO = 0x01,
  MP4DMX_OPT_CLIP_VIDEO = 0x02,
  MP4DMX_OPT_NONE = 0x04,
  MP4DMX_OPT_SIZE_UNKNOWN = 0x08,
  MP4DMX_OPT_INFO_ONLY = 0x10,
  MP4DMX_OPT_ONE_HANDLE = 0x20,
  MP4DMX_OPT_SYNC_SEEK = 0x40,
};

struct mp4_dmx_video_info_t {
  uint32_t width;
  uint32_t height;
  uint32_t frame_rate;  // frames per 1000 seconds
  uint32_t fourcc;      // first character in the low byte
  char* codec_name;     // 24-byte field
  char* text;           // 24-byte field, not filled
  const uint8_t* config;
  uint32_t config_length;
  uint32_t sample_count;
  uint32_t sync_count;  // after clipping, the sync samples that remain
  int32_t config_form;  // 1: an avcC box was read
  uint32_t time_scale;
  int32_t last_sync_ms;  // -1 when no clipping was done
  uint32_t max_bitrate;
  uint32_t avg_bitrate;
  uint32_t reserved;
  uint32_t reserved_words[4];
};

struct mp4_dmx_audio_info_t {
  uint32_t sample_count;
  uint32_t sample_rate;
  uint32_t bits_per_sample;
  uint32_t channels;
  uint32_t format_tag;  // WAVE format tag
  char* codec_name;     // 24-byte field
  char* text;           // 24-byte field, not filled
  const uint8_t* config;
  uint32_t config_length;
  uint32_t frames;  // frames per sample of the 3GPP speech codecs
  uint32_t time_scale;
  uint32_t reserved;
  uint32_t max_bitrate;
  uint32_t avg_bitrate;
  uint32_t reserved_words[4];
};

// Information block copied out by open and MP4DMX_SELECT_STREAM.
struct mp4_dmx_info_t {
  char* name;   // 56-byte field: the file's base name
  char* text1;  // 256-byte field, not filled
  char* date;   // 32-byte field, cleared by the movie header
  uint32_t duration_ms;
  int64_t file_size;
  uint32_t time_scale;
  uint32_t reserved0;
  int64_t unused64;
  uint32_t unused32;
  int32_t audio_track_count;
  int32_t video_track_count;
  int32_t audio_track;  // index in the track table, -1 = none
  int32_t video_track;
  uint32_t audio_track_set;  // bit n: track n is audio
  uint32_t video_track_set;
  int32_t seekable;
  const char* title;
  const char* artist;
  const char* album;
  const char* album_artist;
  const char* year;
  const char* writer;
  const uint8_t* cover;
  uint32_t cover_size;
  const char* genre;
  char compilation[4];
  char track_number[16];
  char disc_number[16];
  const char* location;  // 18 characters
  uint32_t reserved1[4];
  mp4_dmx_video_info_t video;
  mp4_dmx_audio_info_t audio;
  uint32_t reserved2[4];
};

struct mp4_dmx_getstream_t {
  uint8_t* buffer;  // null: the track's own buffer
  uint32_t size;
  int32_t kind;  // MP4DMX_KIND_VIDEO or MP4DMX_KIND_AUDIO
};

struct mp4_dmx_seek_t {
  uint32_t time_ms;
  uint32_t options;  // MP4DMX_SEEK_RELATIVE
};

struct mp4_dmx_outstream_t {
  uint8_t* data;
  uint32_t length;
  int32_t kind;
  uint32_t time_ms;
  uint32_t zero1;
  uint32_t zero2;
  int64_t offset;
};

struct mp4_dmx_select_t {
  uint32_t flags;  // bit 0 select a video track, bit 1 an audio track
  int32_t video_track;
  int32_t audio_track;
};

// MP4DMX_PARSE_AVCC: input {record, length, result slot}.
struct mp4_dmx_nal_t {
  const uint8_t* data;
  uint32_t length;
};
struct mp4_dmx_avcc_t {
  uint32_t sps_count;
  mp4_dmx_nal_t* sps;
  uint32_t pps_count;
  mp4_dmx_nal_t* pps;
  uint32_t nal_length_size;
};
struct mp4_dmx_avcc_input_t {
  const uint8_t* record;
  uint32_t length;
  mp4_dmx_avcc_t** result;  // kept by the context, freed at close
};

struct Mp4DmxContext;

int32_t mp4_dmx_entry(int32_t op, Mp4DmxContext** handle, void* input, void* output);
// How long (µs) the sound sample read last begins before its track's start
// (the part of an encoder's priming the edit list skips), else 0.
int32_t mp4_dmx_lead_us(const Mp4DmxContext* c);
// The time (µs, to the nearest) from the track's start of the sound sample
// read last, below 0 for a priming before the start; 0 without one.
int64_t mp4_dmx_sound_time_us(const Mp4DmxContext* c);
