// Records of the MP4 demuxer shared by its source files: the buffered
// reader, growable arrays, track records and the open-file context.
#pragma once

#include <stdint.h>

#include "media/demux/mp4/mp4dmx.h"

constexpr uint32_t MP4DMX_DEFAULT_BUFFER = 1024;
constexpr uint32_t MP4DMX_DEFAULT_SAMPLE_LIMIT = 115200;
// Containers nest only a few levels in any real file; deeper nesting is
// taken as a corrupt (or looping) box tree.
constexpr int MP4DMX_MAX_DEPTH = 16;

constexpr uint32_t mp4dmx_tag(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 |
         uint32_t(uint8_t(t[3]));
}
// Box types as read big-endian; FourCCs of the information block are the
// same characters with the first one in the low byte.
constexpr uint32_t mp4dmx_swap(uint32_t v) { return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24; }

struct Mp4DmxReader {
  uint32_t valid;  // bytes in the buffer
  uint32_t index;  // next byte to hand out
  FILE* file;
  uint8_t* buffer;
  uint32_t capacity;
  int64_t position;  // file position of buffer[0]
  int32_t eof;
};

struct Mp4DmxArray {
  uint8_t* data;
  size_t used;  // bytes
  size_t capacity;
};

struct Mp4DmxByteBuffer {
  uint32_t capacity;
  uint8_t* data;
};

struct Mp4DmxVideoDesc {
  uint32_t width;
  uint32_t height;
  uint32_t fourcc;  // first character in the low byte
  uint32_t planes;
  uint32_t depth;
  uint32_t compression;
  int32_t bottom_up;
  int32_t slow_rate;
};

struct Mp4DmxAudioDesc {
  uint32_t byte_rate;
  uint32_t sample_rate;
  uint32_t bits;
  uint32_t channels;
  uint32_t block_align;
  uint32_t frames_per_sample;
  uint32_t format_tag;
  uint32_t format_flags;
  uint32_t bits_minus_one;
  uint32_t samples_per_packet;
  uint32_t bytes_per_packet;
  uint32_t bytes_per_frame;
};

struct Mp4DmxTrack {
  int32_t kind;
  int32_t dropped;
  Mp4DmxVideoDesc video;
  Mp4DmxAudioDesc audio;
  uint32_t max_bitrate;
  uint32_t avg_bitrate;
  uint32_t time_scale;  // copied from the media header at the end of the track
  Mp4DmxByteBuffer config;
  uint32_t config_length;
  uint8_t* sample_buffer;
  uint32_t sample_length;
  uint32_t sample_capacity;
  int64_t media_duration;
  uint32_t media_time_scale;
  // The edit list: the media time the presentation starts at and the
  // empty edits before it (movie time scale). For a sound track the start
  // is its encoder's priming; shift is what the sample times lose for it
  // (media time scale; negative when empty edits delay the track).
  int64_t edit_media_time;
  int64_t edit_empty;
  int64_t shift;
  int64_t min_chunk_offset;
  int64_t max_chunk_offset;
  int32_t min_composition_offset;
  uint32_t constant_size;
  // Raw tables, each ending with a sentinel entry.
  Mp4DmxArray sync;    // uint32 sample numbers minus 1
  Mp4DmxArray sizes;   // uint32
  Mp4DmxArray stts;    // {uint32 count, uint32 delta}
  Mp4DmxArray stsc;    // {uint32 first chunk minus 1, uint32 samples per chunk}
  Mp4DmxArray chunks;  // int64 offsets
  int32_t have_stsc;
  int32_t have_chunks;
  uint32_t speech_frame_size;
  uint32_t speech_frames;
  int32_t speech_variable;
  // Flat table: one entry per sample (per chunk in chunk mode).
  uint8_t* table;
  uint32_t entries;
  uint32_t next;
  uint32_t current;  // the entry last read or sought to
  uint32_t last_ms;
  uint32_t sync_count;
  uint32_t stsc_count;
  uint32_t size_count;
  uint32_t chunk_count;
  uint32_t stts_count;
  int64_t* times;  // null: entry index * constant_delta
  uint32_t constant_delta;
  int32_t co64;
  int32_t chunk_mode;
  uint32_t kept_sync_count;  // sync samples left after clipping
  int32_t last_sync_ms;      // -1: no clipping done
};

struct Mp4DmxContext {
  char path[1024];
  Mp4DmxReader box_reader;
  Mp4DmxReader own_video_reader;
  Mp4DmxReader own_audio_reader;
  Mp4DmxReader* video_reader;  // own reader, or the box reader when it shares its handle
  Mp4DmxReader* audio_reader;
  int32_t unsupported;
  int32_t moov_seen;
  int32_t mdat_seen;
  uint32_t movie_time_scale;
  Mp4DmxTrack* current;  // the track being parsed
  Mp4DmxTrack* video;
  Mp4DmxTrack* audio;
  int32_t avcc_seen;
  mp4_dmx_info_t info;
  int32_t is_3gpp;
  int32_t speech_mode;
  uint8_t* user_buffer;
  uint32_t user_size;
  mp4_dmx_avcc_t* avcc;
  int32_t video_done;
  int32_t audio_done;
  uint32_t sample_limit;
  int32_t (*sample_seek)(Mp4DmxReader* reader, int64_t position);
  int32_t zlud;
  Mp4DmxTrack* tracks[MP4DMX_MAX_TRACKS];
  int32_t track_count;
  int32_t audio_number;
  int32_t video_number;
  uint32_t options;
  int32_t seekable;
  int64_t file_size;
  int depth;
  // Storage behind the information block's text pointers.
  char name_text[56];
  char text1[256];
  char date_text[32];
  char video_name[24];
  char video_text[24];
  char audio_name[24];
  char audio_text[24];
  char location[19];
  char* meta_texts[8];  // title, artist, album, album artist, year, writer, genre, cover
};

// ---- Buffered reader, arrays and names -------------------------------

int32_t mp4_dmx_bs_create(Mp4DmxReader* r, uint32_t capacity, FILE* file);
void mp4_dmx_bs_close(Mp4DmxReader* r);
// Bytes copied, or a negative code (also left in gMp4DmxLastErrorCode).
int32_t mp4_dmx_bs_read(Mp4DmxReader* r, void* dst, uint32_t length);
uint8_t mp4_dmx_bs_u8(Mp4DmxReader* r);
uint16_t mp4_dmx_bs_u16(Mp4DmxReader* r);
uint32_t mp4_dmx_bs_u32(Mp4DmxReader* r);
uint64_t mp4_dmx_bs_u64(Mp4DmxReader* r);
int32_t mp4_dmx_bs_skip(Mp4DmxReader* r, int64_t n);
int64_t mp4_dmx_bs_tell(const Mp4DmxReader* r);
int32_t mp4_dmx_bs_fseek(Mp4DmxReader* r, int64_t position);
int32_t mp4_dmx_bs_fseek_reset(Mp4DmxReader* r, int64_t position);
// File services through the hooks (the 64-bit pair when present).
int mp4_dmx_file_seek(FILE* f, int64_t position, int whence);
int64_t mp4_dmx_file_tell(FILE* f);

void mp4_dmx_array_clear(Mp4DmxArray* a);
int32_t mp4_dmx_array_append(Mp4DmxArray* a, const void* src, size_t bytes, size_t alignment);
int32_t mp4_dmx_bytes_resize(Mp4DmxByteBuffer* b, int64_t size);

// At most size - 1 characters of the base name.
void mp4_dmx_base_name(char* dst, size_t size, const char* path);
void mp4_dmx_decimal(uint32_t value, char* dst);
uint32_t mp4_dmx_fourcc_upper(uint32_t fourcc);
void mp4_dmx_audio_name(char* dst, uint32_t tag);
void mp4_dmx_video_name(char* dst, uint32_t fourcc);

// ---- Boxes --------------------------------------------------------------

int32_t mp4_dmx_parse_file(Mp4DmxContext* c);
void mp4_dmx_free_track(Mp4DmxTrack* t);

// ---- Sample tables, reading and seeking -------------------------------

int32_t mp4_dmx_build_table(Mp4DmxContext* c, Mp4DmxTrack* t);
void mp4_dmx_clip_table(Mp4DmxContext* c, Mp4DmxTrack* t);
int64_t mp4_dmx_entry_offset(const Mp4DmxTrack* t, uint32_t i);
uint32_t mp4_dmx_entry_size(const Mp4DmxTrack* t, uint32_t i);
int64_t mp4_dmx_entry_time(const Mp4DmxTrack* t, uint32_t i);  // media units
uint32_t mp4_dmx_to_ms(const Mp4DmxTrack* t, int64_t time);
// 1 when entry i is a sync sample (every entry of a track without a table).
int32_t mp4_dmx_entry_is_sync(const Mp4DmxTrack* t, uint32_t i);
int32_t mp4_dmx_get_stream(Mp4DmxContext* c, const mp4_dmx_getstream_t* in, mp4_dmx_outstream_t* out);
int32_t mp4_dmx_seek(Mp4DmxContext* c, const mp4_dmx_seek_t* in, mp4_dmx_outstream_t* out);
