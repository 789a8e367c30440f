// The audio-file demuxer's parser convention: each file parser (WAVE, MPEG
// audio, APE, FLAC, AAC) is one cdk_entry_fn with the operations below,
// opening and reading the file itself through the services of the open
// record (the MPEG audio parser through the CDK core's service table).
//
// Records of one process only: host layout.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "media/core/cdk_core.h"

enum : int32_t {
  ADMX_OPEN = 0,  // in: admx_init_t; out: admx_info_t
  ADMX_READ = 3,  // in: admx_input_t; out: admx_output_t
  ADMX_CLOSE = 4,
  ADMX_SEEK = 5,  // in: cdmx_seek_t; out: admx_output_t (its time = the time reached)
};

// Format kinds set at detection.
enum : int32_t {
  ADMX_KIND_AAC = 0,
  ADMX_KIND_MP3 = 1,
  ADMX_KIND_MPA = 2,  // MPEG audio Layers I and II
  ADMX_KIND_FLAC = 4,
  ADMX_KIND_APE = 5,
  ADMX_KIND_WAVE = 6,
};

// Format tags the parsers report beside the WAVE ones.
enum : int32_t {
  ADMX_TAG_MP3 = 85,
  ADMX_TAG_MPA = 80,
  ADMX_TAG_MPA_L1 = 0xCC01,
  ADMX_TAG_APE = 2718,
  ADMX_TAG_AAC = 0xAAC0,
  ADMX_TAG_FLAC = 0xF1AC,
};

struct mpa_scan_t;

struct admx_init_t {
  const char* file_name;
  void* (*alloc)(size_t size);
  void* (*alloc_contig)(size_t size);
  void (*free)(void* block);
  void (*free_contig)(void* block);
  void* (*copy)(void* dst, const void* src, size_t bytes);
  void* (*fill)(void* block, int value, size_t bytes);
  void* (*resize)(void* block, size_t size);
  void* (*move)(void* dst, const void* src, size_t bytes);
  int (*strncmp)(const char* a, const char* b, size_t n);
  FILE* (*open)(const char* path, const char* mode);
  size_t (*read)(void* buf, size_t size, size_t count, FILE* stream);
  int (*seek)(FILE* stream, long offset, int whence);
  long (*tell)(FILE* stream);
  size_t (*write)(const void* buf, size_t size, size_t count, FILE* stream);
  int (*close)(FILE* stream);
  int32_t reserved1[3];
  int (*seek64)(FILE* stream, int64_t offset, int whence);
  int64_t (*tell64)(FILE* stream);
  int32_t reserved2[2];
  int32_t kind;  // ADMX_KIND_*
  int32_t reserved3;
  int32_t start_offset;  // bytes in front of the audio (an ID3v2 tag), or 0
  mpa_scan_t* mpa_scan;  // handed from the MPEG audio probe to its parser
};

struct admx_info_t {
  int32_t file_size;
  int32_t duration;  // ms
  int32_t sample_rate;
  int32_t bits_per_sample;
  int32_t channels;
  int32_t format_tag;
  uint8_t* config;
  int32_t config_len;
  int32_t threshold_hint;  // bytes the glue should keep before decoding; 0: none
  int32_t bit_rate;        // bits per second
  int32_t block_align;
};

struct admx_input_t {
  uint8_t* buffer;
  int32_t buffer_size;
  int32_t packet_type;
  int32_t held_bytes;  // the caller's length word before this call
};

struct admx_output_t {
  uint8_t* data;  // the parser's own buffer, valid until the next call
  int32_t length;
  int32_t word;
  int32_t time;  // ms
  int32_t last_packet;
  int32_t caller_word;  // samples the consumer used (APE, ADIF)
  int32_t parser_word;
};

// Milliseconds of c samples (or bytes) at rate d, without overflowing 32 bits.
inline int32_t admx_ms(int64_t c, int64_t d) {
  if (d <= 0) return 0;
  return static_cast<int32_t>((c / d) * 1000 + (c % d) * 1000 / d);
}

// Reads the ID3v2 size of a 10-byte header; 0 when it is no ID3v2 tag.
inline int32_t admx_id3_offset(const uint8_t* b, size_t n) {
  if (n < 10 || b[0] != 'I' || b[1] != 'D' || b[2] != '3') return 0;
  // The size bytes are taken whole (a tag never sets their top bits).
  return ((b[6] << 21) | (b[7] << 14) | (b[8] << 7) | b[9]) + 10;
}

// Fills an open record with the file name and the services of a hook record
// (the compare slot gets cdk_strncmp); every other word 0.
inline void admx_init_fill(admx_init_t* in, const char* file_name, const cdk_callback_t* cb) {
  *in = admx_init_t{};
  in->file_name = file_name;
  in->alloc = cb->alloc;
  in->alloc_contig = cb->alloc_contig;
  in->free = cb->free;
  in->free_contig = cb->free_contig;
  in->copy = cb->copy;
  in->fill = cb->fill;
  in->resize = cb->resize;
  in->move = cb->move;
  in->strncmp = cdk_strncmp;
  in->open = cb->open;
  in->read = cb->read;
  in->seek = cb->seek;
  in->tell = cb->tell;
  in->write = cb->write;
  in->close = cb->close;
  in->seek64 = cb->seek64;
  in->tell64 = cb->tell64;
}

int32_t wav_dmx_entry(int32_t op, void** handle, void* in, void* out);
int32_t mpa_dmx_entry(int32_t op, void** handle, void* in, void* out);
int32_t ape_dmx_entry(int32_t op, void** handle, void* in, void* out);
int32_t flac_dmx_entry(int32_t op, void** handle, void* in, void* out);
int32_t aac_dmx_entry(int32_t op, void** handle, void* in, void* out);

// The MPEG audio frame scan from the open record's start offset: the layer
// (1 to 3, the scan left in init->mpa_scan), 0 not MPEG audio, -1 no memory.
int32_t mpa_dmx_probe(admx_init_t* init, FILE* file);
// Frees a scan record the parser never took.
void mpa_dmx_free_scan(admx_init_t* init);
