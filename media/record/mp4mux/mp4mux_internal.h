// Inside the muxer: its state, the cached bitstream layer and the writers
// the entry, the box tree and the sample descriptions share.
#pragma once

#include "media/record/mp4mux/mp4mux.h"

constexpr size_t kMp4MuxMessageMax = 1024;
constexpr size_t kMp4MuxPathMax = 1280;
constexpr uint32_t kMp4MuxDefaultCache = 0x54000;
constexpr uint32_t kMp4MuxUserCacheDefault = 0x100000;
constexpr uint64_t kMp4Epoch1904 = 2082844800;  // seconds from 1904-01-01 to 1970-01-01
// AAC sampling rates by their sampling-frequency index (ISO/IEC 14496-3).
constexpr uint32_t kMp4AacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};

struct Mp4MuxErrorRecord {
  int32_t code;
  char message[kMp4MuxMessageMax + 1];
  uint32_t length;
  int32_t word1;
  int32_t word2;
};

struct Mp4Mux;

// One cache over one file: the output, a sample table or a user box.
struct Mp4Bs {
  uint8_t* cache;
  uint32_t size;
  uint32_t fill;      // bytes written into the cache
  uint32_t cursor;    // read position while reading back
  uint32_t read_end;  // bytes the last refill brought
  uint32_t last;      // items of the last file transfer
  FILE* file;         // null until the first spill (tables, user boxes)
  uint64_t filepos;   // file position of the cache start
  char name[kMp4MuxPathMax];
  Mp4Mux* mux;
};

struct Mp4Track {
  uint32_t number;
  int32_t type;  // 1 video, 2 audio
  uint8_t* config;
  uint32_t config_len;
  uint32_t entry_type;  // four characters in memory order
  uint32_t width, height, rate;
  uint32_t sample_rate, bits, channels, tag;
  uint32_t timescale;
  uint16_t language;
  uint32_t prev_ts;  // time stamp of the last frame put (ms)
  uint32_t samples, syncs;
  // Sound whose frames say how many samples they hold (PCM, ADPCM, G.711,
  // AAC, AC-3, MPEG audio): each sample lasts its own count. Other tracks
  // are timed by their stamps: a sample lasts until the next one starts.
  bool counted;
  // Time-to-sample runs, in the track's time scale: the open run is
  // {run_count, run_delta}; runs and run_samples count the closed runs that
  // are in the table.
  bool run_open;
  uint32_t run_count, run_delta;
  uint32_t runs, run_samples;
  uint64_t duration;  // sum of the deltas given so far (the media duration)
  bool size_change;
  uint32_t prev_size;
  uint8_t oti;
  uint32_t entry_extra;  // sample-entry bytes for the moov estimate
  Mp4Bs stco, stsz, stss, stts_dts;
};

// Samples one frame of a counted sound track holds (Mp4Track::counted).
uint32_t audio_frame_samples(const Mp4Track* t, const uint8_t* data, uint32_t length);
// Whether a sound track of this format tag is counted.
bool audio_counted(uint32_t tag);

struct Mp4UserBox {
  uint32_t type;  // four characters
  uint32_t bytes;
  // Part of a record could not be taken back after a failed write: later
  // records would land behind it, so they are refused.
  bool lost;
  Mp4Bs bs;
};

struct Mp4Mux {
  Mp4MuxInitParam cb;
  Mp4MuxErrorRecord err;
  Mp4Bs out;
  Mp4Track* tracks[2];
  uint32_t track_count;
  bool offsets32;
  bool caller_output;
  bool per_frame;
  int brand_mode;  // 0 isom, 1 qt, 2 3gp4, 3 MSNV, 4 3g2a
  const Mp4MuxUserData* user_desc;
  uint32_t user_desc_count;
  Mp4UserBox* user_boxes;
  uint32_t user_box_count;
  uint64_t creation_time;
  int moov_mode;
  uint8_t* moov_buf;
  uint32_t moov_size;
  uint8_t* cache;
  uint32_t cache_size;  // whole buffer
  bool own_cache;
  uint32_t out_cache_size;
  uint32_t video_table_size, audio_table_size;
  uint8_t* video_area;
  uint8_t* audio_area;
  uint64_t mdat_pos;
  uint64_t sample_bytes;
  uint64_t user_bytes;
  uint64_t moov_estimate;
  uint64_t predicted;
  bool maker_box;
  // A table entry could not be stored: later frames would be described by
  // the wrong entries, so they are refused and the trailer describes the
  // frames before.
  bool tables_lost;
  const Mp4MuxBrand* brand;
  char temp_dir[kMp4MuxPathMax];  // empty until made
};

// ---- Error record ----
int32_t mux_set_error(Mp4Mux* m, int32_t code, const char* message, int32_t w1 = 0, int32_t w2 = 0);
// Appends "<" and name to the message (within its limit); returns code.
int32_t mux_trail(Mp4Mux* m, int32_t code, const char* name);
void mux_append_message(Mp4Mux* m, const char* text);

// ---- Bitstream layer (0 or a byte count on success, negative code) ----
void bs_init(Mp4Bs* bs, Mp4Mux* m, uint8_t* cache, uint32_t size, const char* name);
uint64_t bs_pos(const Mp4Bs* bs);
// Seeks a file with the 64-bit service when there is one; 0 on success.
int bs_file_seek(Mp4Mux* m, FILE* f, uint64_t pos, int whence);
int32_t bs_write_bytes(Mp4Bs* bs, const void* data, size_t length);
int32_t bs_write_1byte(Mp4Bs* bs, uint8_t byte);
int32_t bs_put_u8(Mp4Bs* bs, uint32_t v);
int32_t bs_put_u16(Mp4Bs* bs, uint32_t v);
int32_t bs_put_u24(Mp4Bs* bs, uint32_t v);
int32_t bs_put_u32(Mp4Bs* bs, uint32_t v);
int32_t bs_put_u64(Mp4Bs* bs, uint64_t v);
int32_t bs_put_u32_le(Mp4Bs* bs, uint32_t v);
int32_t bs_put_tag(Mp4Bs* bs, const char* four);
int32_t bs_write_flush(Mp4Bs* bs);
int32_t bs_seek(Mp4Bs* bs, uint64_t position);
int32_t bs_rewind(Mp4Bs* bs);
// Drops what was written from position on: the next write lands there.
int32_t bs_cut(Mp4Bs* bs, uint64_t position);
int32_t bs_read_bytes(Mp4Bs* bs, void* buffer, size_t length);
int32_t bs_close(Mp4Bs* bs);
// Length of a spilled file (its end), or of the cache when nothing spilled.
int64_t bs_length(Mp4Bs* bs);
// Opens the bitstream's file ("wb+") on first use; who names the caller
// in the message of a failed open.
int32_t bs_open_file(Mp4Bs* bs, const char* who);

// Box with a zero size first, patched when complete.
int32_t box_open(Mp4Bs* bs, const char* type, uint64_t* start);
int32_t box_open_le(Mp4Bs* bs, uint32_t type, uint64_t* start);
int32_t box_close(Mp4Bs* bs, uint64_t start);
// Writes a big-endian word at an earlier position of the stream.
int32_t bs_patch_u32(Mp4Bs* bs, uint64_t at, uint32_t v);

// ---- Sample descriptions ----
// Chooses the final sample-entry type, object type and the entry's bytes for
// the moov estimate (done at open).
void stsd_choose(Mp4Mux* m, Mp4Track* t);
uint32_t esds_size(uint32_t config_len);
int32_t write_stsd_box(Mp4Mux* m, Mp4Track* t);

#define MP4_TRY(m, expr, trail)                                    \
  do {                                                             \
    const int32_t r_ = (expr);                                     \
    if (r_ < 0) return (trail) ? mux_trail((m), r_, (trail)) : r_; \
  } while (0)
