// The CDK demux contract: the operation codes of a demuxer entry and the
// records that cross it. A demuxer is one cdk_entry_fn (media/core/cdk_core.h)
// chosen from cdk_dmx_table by the container type of the core's probe.
//
// The records hold pointers and never leave the process, so they keep the
// host layout; word order follows the entry's callers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "media/core/cdk_core.h"

// Operation codes of a demuxer entry. A code a demuxer does not implement
// returns 0 and changes nothing.
enum : int32_t {
  CDMX_INIT = 0,        // in: file path; out: cdk_callback_t
  CDMX_GET_INFO = 1,    // out: cdmx_info_t (cleared by the caller)
  CDMX_GET_STREAM = 3,  // in: cdmx_input_t; out: cdmx_output_t
  CDMX_CLOSE = 4,
  CDMX_SELECT_STREAM = 5,
  CDMX_SEEK = 6,  // in: cdmx_seek_t; out: cdmx_output_t or null
};

// The end-of-audio result of CDMX_GET_STREAM and CDMX_SEEK.
constexpr int32_t CDMX_ERR_END = -3;

// Packet types of cdmx_input_t and cdmx_output_t.
enum : int32_t {
  CDMX_PACKET_VIDEO = 1,
  CDMX_PACKET_AUDIO = 2,
};

struct cdmx_video_info_t {
  int32_t m_iWidth;
  int32_t m_iHeight;
  int32_t m_iFrameRate;  // frames per 1000 s
  int32_t m_iFourCC;     // first character in the low byte; 0 = no video
  int32_t client_words[2];
  const char* codec_name;
  char* text;
  uint8_t* m_pExtraData;
  int32_t m_iExtraDataLen;
  int32_t reserved1[3];
  int32_t frame_count;
  int32_t sync_sample_count;
  int32_t config_form;  // 1: the H.264 configuration came as an AVC record
  int32_t time_scale;
  int32_t reserved2[27];  // up to the audio part
};

struct cdmx_audio_info_t {
  int32_t sample_count;
  int32_t m_iSamplePerSec;
  int32_t m_iBitsPerSample;
  int32_t m_iChannels;
  int32_t m_iFormatId;  // WAVE format tag
  int32_t reserved1[2];
  const char* codec_name;
  char* text;
  uint8_t* m_pExtraData;
  int32_t m_iExtraDataLen;
  int32_t frames_per_sample;
  int32_t time_scale;
  int32_t reserved2[3];
  int32_t m_iBlockAlign;
  int32_t reserved3[2];
  int32_t bit_rate;  // bits per second
  int32_t reserved4[4];
  int32_t aac_transport;    // 1 LOAS/LATM, 2 ADTS, 0 raw
  int32_t input_threshold;  // minimum input bytes per decode call (0: none)
};

struct cdmx_info_t {
  const char* name;
  char* text1;
  char* text2;
  int32_t m_iDuration;  // ms
  int64_t file_size;
  int32_t reserved1[3];
  int32_t time_scale;
  int32_t reserved2[3];
  int32_t seekable;
  int32_t reserved3[18];
  cdmx_video_info_t m_sVideoInfo;
  cdmx_audio_info_t m_sAudioInfo;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
// The 32-bit target's record.
static_assert(sizeof(cdmx_info_t) == 408 && offsetof(cdmx_info_t, m_sVideoInfo) == 128);
static_assert(offsetof(cdmx_info_t, m_sAudioInfo) == 304 && sizeof(cdmx_audio_info_t) == 104);
#endif

struct cdmx_input_t {
  uint8_t* buffer;
  int32_t buffer_size;
  int32_t packet_type;
  int32_t reserved[2];
  int32_t scan;  // bits 0-11 fast-scan speed, 0x70000000 backward
};

struct cdmx_output_t {
  uint8_t* data;  // valid until the next call into the same demuxer
  int32_t length;
  int32_t packet_type;
  int32_t time;  // ms
  int32_t key_frame;
  // Sound of a plain file: how long (µs) the packet begins before `time`.
  // A packet of an encoder's priming that the file's edit list skips has
  // time 0 and begins that long before the track's start; it is decoded for
  // the samples after it and its own samples before the start are dropped.
  // Any other packet's lead is the part of a ms its whole-ms time leaves
  // out (0 or below, above -1000). 0 for every other packet.
  int32_t lead_us;
  int32_t last_packet;
  int32_t parser_input;  // read by the audio-file demuxer on entry
  int32_t parser_word;
  int32_t scan_time;  // ms
};

struct cdmx_seek_t {
  int32_t time;  // ms
  int32_t mode;  // 0 relative to the current position, otherwise absolute
};

// The audio-file demuxer (container type 8).
int32_t cdmx_audio_entry(int32_t op, void** handle, void* in, void* out);

// Fast-scan word of cdmx_input_t.
constexpr int32_t CDMX_SCAN_SPEED_MASK = 0xFFF;
constexpr int32_t CDMX_SCAN_BACKWARD_MASK = 0x70000000;

// Results of the recorded-file demuxer beyond the MP4 library's own.
constexpr int32_t CDMX_ERR_BAD_NAL = -11;       // a length-prefixed NAL unit runs past its sample
constexpr int32_t CDMX_ERR_NO_MEMORY = -2;      // the conversion buffer cannot grow
constexpr int32_t CDMX_ERR_STORE_END = -27022;  // the store record's packets are over

// The recorded-file demuxer (container type 2): a recording's MP4 head file
// and its store record, or a plain MP4 file wholly from the file.
int32_t cdmx_rec_entry(int32_t op, void** handle, void* in, void* out);
// Puts the codec configuration in front of the next video packet again.
void cdmx_rec_resend_seq_header();
// The camera channel the open recording plays (its head file and its store
// packets), -1 for a plain MP4 file or none open.
int32_t cdmx_rec_played_channel();

struct Mp4DmxContext;
struct mp4_dmx_seek_t;
struct mp4_dmx_outstream_t;
// The fast-scan step of CDMX_GET_STREAM: the presentation time of the packet
// in out, then a seek of the given entry ahead of (or behind) it.
int32_t cdmx_scan_seek(const cdmx_input_t* in, cdmx_output_t* out,
                       int32_t (*entry)(int32_t, Mp4DmxContext**, void*, void*), int32_t seek_op,
                       Mp4DmxContext** handle, mp4_dmx_seek_t* seek, mp4_dmx_outstream_t* result, int32_t current_time);

// Fills cdk_dmx_table with the demuxers of this system (entries 2 and 8).
void cdmx_register_demuxers();
