// The QRX recording store: recordings kept in raw zones of the SD card.
//
// The recorder writes records (QRX_Start, QRX_PutFrame under QRX_Lock,
// QRX_Stop) after QRX_Init; the player only reads them (QRX_AllocBuffers,
// QRX_FindFile, QRX_PlaybackStart, QRX_GetFrame, QRX_PlaybackStop) and never
// writes or repairs the card. Functions return 1 for success and 0 for
// failure unless told otherwise; the store prints plain lines on stdout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "media/record/qrx/qrx_format.h"
#include "media/record/qrx/sensor_records.h"

// File information that the next QRX_Start copies into the record's entry.
struct F_INFO {
  uint8_t extra_len;  // bytes of extra data (at most 120)
  uint8_t code[2];
  uint8_t frame_rate[2];  // channels 0 and 1
  uint8_t kept[14];       // bytes 5-18: kept, not stored in entries
  uint8_t pad19;
  int16_t height[16];  // by channel
  int16_t width[16];
  int32_t sample_rate;
  uint8_t bits;
  uint8_t channels;
  uint8_t pad90[2];
  uint8_t extra[120];
};
static_assert(sizeof(F_INFO) == 212 && std::is_standard_layout_v<F_INFO>);
static_assert(offsetof(F_INFO, height) == 20 && offsetof(F_INFO, width) == 52 && offsetof(F_INFO, sample_rate) == 84 &&
              offsetof(F_INFO, bits) == 88 && offsetof(F_INFO, extra) == 92);

// ---- Start-up, settings, lock ----
int QRX_Init(int zones, int recovery, uint32_t gop_buffer_size);
int QRX_Deinit();
int QRX_SetParam(uint8_t check_pos1, uint8_t check_pos2);
int QRX_SetFileInfo(F_INFO info);
int QRX_Lock();
int QRX_Unlock();
uint32_t QRX_Noop(uint32_t word);
// A reader that only plays opens the card read-only and never repairs it.
// QRX_AllocBuffers without a QRX_Init turns it on by itself.
int QRX_SetReadOnly(int on);

// ---- Recording ----
// QRX_PutFrame is called with QRX_Lock held; QRX_Start and QRX_Stop take the
// lock themselves and must be called without it.
int QRX_Start(int zone, const char* name);
// QRX_PutFrame: 1 the packet was taken, 0 a GOP write failed (the packets
// gathered so far stay for the next try), or QRX_RECORD_FULL.
//
// QRX_RECORD_FULL: the record was ended because it reached the size of its
// zone. One more GOP would have overwritten the record's own start, so the
// store ended it as QRX_Stop would (end markers, G-sensor block and list
// entry are on the card) and did not store this packet. Until the next
// QRX_Start the zone takes no media (they are skipped, result 1) and a
// QRX_Stop of the ended record writes nothing and returns 1. To go on
// recording, start a new record and put this packet again; as after any
// start, the new record takes packets from its first channel-0 key frame on.
constexpr int QRX_RECORD_FULL = 2;
int QRX_PutFrame(int zone, int stream, int media, int kind, uint32_t length, const void* data, uint32_t ignored,
                 uint32_t time, uint32_t word2);
int QRX_Stop(int zone, const char* name);
// 1 when a record can be started in the zone: QRX_Init read the card's
// layout and found the zone's write position. 0 otherwise (no layout
// header, zone bounds the card cannot hold, a zone not located).
int QRX_CanRecord(int zone);

// ---- Playback and lists ----
int QRX_AllocBuffers();
int QRX_FreeBuffer();
// Start sector of the newest record whose name begins with name, or 0.
uint32_t QRX_FindFile(int zone, const char* name);
// Whether the zone holds a record whose name begins with name: 1 it does,
// 0 the zone was read and holds none (never recorded or overwritten by the
// ring), -1 the zone could not be read (no card, no usable layout, a read
// failure), so nothing is known of its records.
int QRX_HasRecord(int zone, const char* name);
int QRX_PlaybackStart(int zone, uint32_t start_sector);
// 0 a packet (its length may be 0), 2 end of record, 3 error. *length is the
// buffer's capacity on entry and the payload length on return.
int QRX_GetFrame(uint8_t* stream, uint8_t* media, uint8_t* kind, uint32_t* length, uint8_t* buffer, uint32_t* time);
int QRX_PlaybackStop();
// Positions the started playback at the record's last GOP that begins with
// a channel-0 key frame timed at or before time_ms (its first GOP when none
// is), or with after set at the first such GOP timed at or after time_ms,
// walking the GOP chain from the record's start by headers alone: one
// sector a GOP. *key_time gets that GOP's first time. 1, or 0 without a
// record being played or (after) without such a GOP; the position is then
// unchanged. For another stream the same holds of that stream's key frames,
// and the playback goes on at the key frame itself: its GOPs are found the
// same way and the few around the target read by their packet headers.
int QRX_PlaybackSeek(uint32_t time_ms, int after, uint32_t* key_time, uint8_t stream = 0);
// The time of the played record's last video packet of stream (its last
// media GOP's packets, found by the GOP headers and read by their packet
// headers). 1, or 0 when the record has none.
int QRX_PlaybackLastTime(uint8_t stream, uint32_t* time_ms);
int QRX_Seek(int count, int limit);
int QRX_GetFileCnt(int zone);
int QRX_GetFileList(int zone, int maximum, char (*names)[qrx::kNameLen], uint32_t* durations, uint32_t* sizes);
int QRX_GetListEntry(int zone, uint32_t index, qrx::QrxListEntry* entry);
int j_FindFileEntry(int zone, const char* name, qrx::QrxListEntry* entry);
int j_DeleteFileEntry(int zone, const char* name);

// What j_ReadUserData hands back of a record.
struct QrxUserData {
  F_INFO info;
  uint32_t start_time;
  uint32_t stop_time;
  uint16_t frames[2];
  uint32_t length;  // bytes copied into the caller's buffer
};
// The record by list index (name null) or by name; its G-sensor block
// ("GSEN" and the samples) goes into buffer, at most capacity bytes.
int j_ReadUserData(int zone, int index, const char* name, QrxUserData* out, uint8_t* buffer, uint32_t capacity);

// ---- Card layout, configuration block ----
int QRX_GetLayout(uint8_t* event, uint8_t* normal, uint8_t* parking, uint8_t* reserved);
uint32_t QRX_GetZoneSize(int zone, uint32_t* size_kb, uint32_t* used_kb);
int QRX_GetError();
int QRX_GetConfig(uint8_t* buffer, uint32_t* capacity);
int QRX_PutConfig(const uint8_t* data, uint32_t length);
int QRX_CheckConfig();
int QRX_Format(int event, int normal, int parking, int reserved);
int QRX_Partition(int units_of_2048_sectors);

// ---- Small settings nothing stores ----
int QRX_SetPlayFile(const char* name);
int QRX_GetPlayFile(char* buffer);
int QRX_SetInfoByte(uint8_t value);
uint8_t QRX_GetInfoByte();
