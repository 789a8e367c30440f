// The mux sink's side of the MP4 muxer: one context per recording file.
//
// The store keeps the whole recording; the MP4 file at the recording's path
// is its head only. The sink hands every frame in order, and the glue
// gathers the first video key frame (with the codec header in front), the
// frames and audio up to and including the next key frame, and each of
// those frames' user boxes. Once that head is complete (at least two sync
// samples and six samples), at the next frame, or at ZEL_MP4_Mux_Close for a
// shorter recording, the glue opens the muxer on the path with the tracks
// the head has, writes it and closes it at once, so the file is complete
// and small. The player takes the stream
// description and the first packets from this file and the rest from the
// store.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "media/record/mp4mux/mp4mux.h"
#include "media/record/qrx/sensor_records.h"

// Video codes of the glue: 1 MPEG-4, 2 H.263, 3 H.264, 10 no video.
// Audio codes: 4 AAC, 5 MPEG audio, 6 PCM, 7 AMR, 8 QCELP, 9 EVRC, 11 no audio.
constexpr uint32_t ZEL_MP4_VIDEO_MPEG4 = 1;
constexpr uint32_t ZEL_MP4_VIDEO_H263 = 2;
constexpr uint32_t ZEL_MP4_VIDEO_H264 = 3;
constexpr uint32_t ZEL_MP4_VIDEO_NONE = 10;
constexpr uint32_t ZEL_MP4_AUDIO_AAC = 4;
constexpr uint32_t ZEL_MP4_AUDIO_PCM = 6;
constexpr uint32_t ZEL_MP4_AUDIO_NONE = 11;

// Samples the head holds at least (besides its two sync samples).
constexpr uint32_t ZEL_MP4_HEAD_MIN_SAMPLES = 6;

// One entry of the user-box table.
struct ZEL_MP4_User_Box {
  uint32_t parent;  // "udta"
  char* name;       // 4 characters, heap copy
  uint32_t name_length;
  uint32_t buffer_size;
};

struct ZEL_MP4_Head;  // the head being gathered

struct ZEL_MP4_Mux_Context {
  Mp4Mux* mux;  // open only while the head is written
  uint32_t asc_length;
  uint8_t asc[2];
  Mp4MuxInitParam param;
  Mp4MuxError error;
  mp4_mux_putstream_t put;
  uint64_t output;
  uint32_t per_frame;
  // What the open record points at.
  Mp4MuxStreamInfo info;
  ZEL_MP4_User_Box* boxes;  // 3 entries
  Mp4MuxUserData user_data[3];
  uint8_t* cache;
  uint8_t* codec_header;
  uint32_t video_code;
  uint32_t audio_code;
  char path[1024];
  char temp_folder[64];
  // Head progress.
  uint32_t video_samples;
  uint32_t audio_samples;
  uint32_t sync_samples;
  uint32_t head_complete;  // the head has what it needs: closed at the next frame
  uint32_t finf_written;
  uint32_t frame_open;   // the last frame put went in: its user boxes follow
  int32_t close_result;  // of the muxer's close, 0 while not closed
  uint32_t gathering;    // 1 while the head takes frames
  ZEL_MP4_Head* head;
};

// path: the recording file; codes as above; header: the codec header (SPS
// and PPS, or the MPEG-4 VOS/VOL) in Annex B form; per_frame: per-frame user
// boxes; channel: its own temporary folder; file_minutes: the sizes of the
// caches. Null when the context cannot be allocated ("3gp muxer init alloc
// failed!"). A head that cannot be written leaves no file.
ZEL_MP4_Mux_Context* ZEL_MP4_Mux_Init(const char* path, uint32_t video_code, uint32_t audio_code, uint32_t sample_rate,
                                      uint32_t bits, uint32_t channels, uint32_t width, uint32_t height,
                                      const uint8_t* header, uint32_t header_length, uint32_t ignored1,
                                      uint32_t ignored2, uint32_t per_frame, uint32_t channel, uint32_t file_minutes);
// Closes the head file when still open and frees the context; null is ignored.
int ZEL_MP4_Mux_Close(ZEL_MP4_Mux_Context* context);
// One frame as the sink stores it (a video frame with its access-unit
// delimiter and, on a key frame, the codec header in front). kind: 1 video,
// 2 audio; time: ms from the start of the file. A copy of an H.264 frame is
// turned into length-prefixed units; the caller's memory is only read.
// 0 taken or not needed, negative on a muxer error.
int ZEL_MP4_Mux_Put_Frame(ZEL_MP4_Mux_Context* context, const uint8_t* data, uint32_t length, uint32_t time,
                          uint32_t key, uint32_t kind);
// The user boxes of the frame just put (kind 1 only).
int ZEL_MP4_Mux_Put_GSensor(ZEL_MP4_Mux_Context* context, uint32_t kind, const GSensorSample* sample);
int ZEL_MP4_Mux_Put_GPS(ZEL_MP4_Mux_Context* context, uint32_t kind, const GpsRecord* gps);
// 1 while the head still takes frames.
int ZEL_MP4_Mux_Is_Open(const ZEL_MP4_Mux_Context* context);

// The 2-byte AudioSpecificConfig of AAC LC: 1, or -1 for a rate outside the
// standard table (the output length is then 0).
int ZEL_MP4_Mux_Make_AAC_Config(uint32_t sample_rate, uint32_t channels, uint8_t* out, uint32_t* out_length);
// Overwrites a leading 00 00 00 01 with value (big-endian); 1 when it did.
int ZEL_MP4_Mux_Replace_Start_Code(uint8_t* data, uint32_t length, uint32_t value);
// Annex B to length-prefixed units: every 3- or 4-byte start code becomes the
// 4-byte big-endian length of the unit behind it. out needs length + length / 3
// + 4 bytes; the bytes written, or 0 when the input holds no unit.
uint32_t ZEL_MP4_Mux_To_Length_Prefixed(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t capacity);

// Explicit scheduling, system scope, SCHED_RR at the priority; 1.
int thread_set_thread_attr(int priority, void* attributes);
