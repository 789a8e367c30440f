// The on-screen display: one line of status text drawn into the luma plane
// of camera channel 0's frames from a BDF 2.1 font that is read lazily (an
// index of 256 file positions, glyphs parsed on first use and kept in a
// cache of the 1000 most used).
//
// A context is used by one thread at a time, and drawing is not re-entrant:
// the converted text lives in one process-wide buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "media/record/qrx/sensor_records.h"
#include "platform/zel_rtc.h"

constexpr int kOsdCacheSize = 1000;
constexpr int kOsdIndexPoints = 256;
constexpr int kOsdBitmapBytes = 1024;
constexpr int kOsdTextCodes = 1024;
constexpr int kOsdOpenFailed = 11;

struct bdf_glyph_t {
  uint8_t bitmap[kOsdBitmapBytes];  // rows top to bottom, (width + 7) / 8 bytes each, MSB first
  uint8_t bitmap_bytes;             // row bytes x rows, modulo 256
  uint8_t advance;                  // DWIDTH x
  int32_t encoding;
  uint8_t bbx_width;
  uint8_t bbx_height;
  int32_t bbx_x;
  int32_t bbx_y;
  uint8_t vvector_x;
  uint8_t vvector_y;
  int32_t use_count;
};

struct bdf_index_point_t {
  int32_t encoding;
  int32_t offset;
};

struct zel_osd_ctx_t {
  bdf_glyph_t* cache[kOsdCacheSize];  // slots 0..count-1, descending use count
  int32_t count;
  bdf_index_point_t index[kOsdIndexPoints];
  FILE* mOsd_fp;
  int32_t open_result;  // 0 or kOsdOpenFailed
  int32_t width;        // also the luma plane's row stride
  int32_t height;
};

// The folder of the font files: $ZEL_FONT_DIR, read once, else "./font".
const char* zel_osd_font_dir();
// The font file for a picture size: font_640.bdf, font_1280.bdf or
// font_1920.bdf in the font folder (font_640.bdf for any other size).
void zel_osd_font_path(int width, int height, char* out, size_t out_size);

zel_osd_ctx_t* zel_osd_init(int width, int height);
int zel_osd_deinit(zel_osd_ctx_t* ctx);
// 0, or kOsdOpenFailed when the file cannot be opened.
int zel_open_osd_font(zel_osd_ctx_t* ctx, const char* path);
int zel_close_osd_font(zel_osd_ctx_t* ctx);

// Composes the status line for the frame (its date and time, the GPS speed,
// the status block's values) and draws it; counts the frame in the status
// block. The samples are not used. 1, or 0 for a null context.
int zel_osd_mix(zel_osd_ctx_t* ctx, uint8_t* luma, const GpsRecord* gps, const GSensorSample* samples,
                const RtcTime* time);
// Draws EUC-KR text with its baseline at line y, starting at column x.
// Pixels outside the plane are skipped.
void zel_osd_draw_text(zel_osd_ctx_t* ctx, uint8_t* luma, int x, int y, const char* text);

// output holds capacity codes and the terminating 0. 1 when the whole text
// was converted, 2 when the output filled up first.
int euckr_to_ucs2(const char* text, size_t length, uint16_t* output, size_t capacity);
// The UCS-2 code of one EUC-KR double-byte cell, 0 when unmapped.
uint16_t euckr_pair_to_ucs2(uint8_t first, uint8_t second);

// 1 and a copy of the glyph, or 0 when the font has no such glyph.
int bdf_find_glyph(zel_osd_ctx_t* ctx, FILE* file, int32_t code, bdf_glyph_t* out);
