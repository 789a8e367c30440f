/*
 * Turns a frame's status values into one line of text and sets its pixels to 255 in the luma
 * plane. zel_osd_mix composes the line; zel_osd_draw_text converts it from EUC-KR into g_text and
 * asks bdf_find_glyph for the glyph of a code. That lookup tries the cache first, then uses the
 * index made at open to bound a binary search of the font file, and bdf_parse_glyph loads what the
 * search finds. The context carries the open file, index and cache between calls, so drawing
 * belongs between zel_osd_init and zel_osd_deinit.
 */
#include "recorder/components/osd/zel_osd.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "platform/zel_hooks.h"
#include "platform/zel_status_block.h"
#include "recorder/components/osd/ksx1001_table.h"

namespace {

constexpr int kLineMax = 256;  // characters of a font line that are read

// The converted text of the current drawing call.
uint16_t g_text[kOsdTextCodes + 1];

// One line without its line end (and without a trailing carriage return).
// Characters past kLineMax are dropped with the rest of their line, so the
// tail of an over-long line is never read as a line of its own. False at the
// end of the file.
bool read_line(FILE* f, char (&line)[kLineMax + 1], long* start = nullptr) {
  if (start) *start = ftell(f);
  int ch = fgetc(f);
  // Only an end of file before the first character counts as the end; a last line without a
  // newline is still returned.
  if (ch == EOF) return false;
  size_t n = 0;
  while (ch != EOF && ch != '\n') {
    if (n < kLineMax) line[n++] = static_cast<char>(ch);
    ch = fgetc(f);
  }
  if (n > 0 && line[n - 1] == '\r') n--;
  line[n] = '\0';
  return true;
}

// The word must end at a blank or at the end of the line, so a longer word that merely begins with
// the keyword does not match.
bool is_keyword(const char* line, const char* keyword) {
  size_t n = strlen(keyword);
  return strncmp(line, keyword, n) == 0 && (line[n] == '\0' || line[n] == ' ' || line[n] == '\t');
}

// Positions the file at the first line that starts at or after offset.
void seek_line_start(FILE* f, long offset) {
  if (offset <= 0) {
    (void)fseek(f, 0, SEEK_SET);
    return;
  }
  // The byte before offset decides: if it is a newline, offset is itself a line start and the file
  // already stands there. For a line starting at 100, offset 100 reads byte 99 and stays, while
  // offset 101 reads byte 100 and the rest of that line is skipped.
  if (fseek(f, offset - 1, SEEK_SET) != 0 || fgetc(f) == '\n') return;
  char line[kLineMax + 1];
  read_line(f, line);
}

// The first glyph whose STARTCHAR line starts at or after offset: its line's
// offset and its encoding (0 when the file ends before an ENCODING line).
bool glyph_at_or_after(FILE* f, long offset, long* glyph_offset, int32_t* encoding) {
  seek_line_start(f, offset);
  char line[kLineMax + 1];
  long start = 0;
  while (read_line(f, line, &start)) {
    if (!is_keyword(line, "STARTCHAR")) continue;
    *glyph_offset = start;
    *encoding = 0;
    while (read_line(f, line)) {
      char word[kLineMax + 1];
      int value = 0;
      if (is_keyword(line, "ENCODING") && sscanf(line, "%256s%d", word, &value) == 2) {
        *encoding = value;
        break;
      }
      // Stopping at ENDCHAR keeps the next glyph's ENCODING from being taken for this one.
      if (is_keyword(line, "ENDCHAR")) break;
    }
    return true;
  }
  return false;
}

// Samples the file at 256 evenly spaced positions so that a lookup searches one small stretch of
// it. A font of 2,560,000 bytes gives a step of 10,000, and point 3 is the first glyph starting at
// or after byte 30,000. The first and last points are fixed at code 0 and 0xFFFF, so they enclose
// the 16-bit codes the drawing uses.
void build_index(zel_osd_ctx_t* ctx) {
  FILE* f = ctx->mOsd_fp;
  long size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : 0;
  long step = size / kOsdIndexPoints;
  ctx->index[0] = {0, 0};
  for (int k = 1; k < kOsdIndexPoints - 1; k++) {
    long at = 0;
    int32_t enc = 0;
    if (glyph_at_or_after(f, k * step, &at, &enc)) {
      ctx->index[k] = {enc, static_cast<int32_t>(at)};
    } else {
      // No glyph after this point: the point closes the file like the last.
      ctx->index[k] = {0xFFFF, static_cast<int32_t>(size)};
    }
  }
  ctx->index[kOsdIndexPoints - 1] = {0xFFFF, static_cast<int32_t>(size)};
}

// Moves the record in slot from ahead of every slot before it whose use
// count is not above its own (it goes ahead of equals).
void move_forward(zel_osd_ctx_t* ctx, int from) {
  // With counts 5, 3, 3, 2 and the last one raised to 3, the record moves to slot 1 and the two
  // other 3s shift back by one. Only pointers move, so a caller's pointer to the record stays
  // good.
  bdf_glyph_t* g = ctx->cache[from];
  int e = from;
  while (e > 0 && ctx->cache[e - 1]->use_count <= g->use_count) e--;
  if (e == from) return;
  memmove(&ctx->cache[e + 1], &ctx->cache[e], sizeof(ctx->cache[0]) * (from - e));
  ctx->cache[e] = g;
}

void take_bitmap_row(bdf_glyph_t* g, int row, unsigned first, unsigned second) {
  // Rows are padded to whole bytes: a width of 12 takes 2 bytes.
  int row_bytes = (g->bbx_width + 7) / 8;
  for (int b = 0; b < row_bytes; b++) {
    int at = row * row_bytes + b;
    if (at >= kOsdBitmapBytes) return;  // rows past the bitmap are skipped
    uint8_t v;
    if (row_bytes <= 4) {
      // The scanned number is right-aligned, so its top byte depends on the row length: a 2-byte
      // row 1234 gives 0x12 at shift 8, then 0x34 at shift 0.
      v = static_cast<uint8_t>(first >> (8 * (row_bytes - 1 - b)));
    } else if (b < 4) {
      v = static_cast<uint8_t>(first >> (8 * (3 - b)));
    } else if (row_bytes - 4 <= 4) {
      // The second number holds only the bytes after the fourth. In a 5-byte row, byte 4 is its
      // lowest byte, at shift 0.
      v = static_cast<uint8_t>(second >> (8 * (row_bytes - 1 - b)));
    } else {
      v = 0;  // a row of more than 8 bytes has no digits for the rest
    }
    g->bitmap[at] = v;
  }
}

// Parses the glyph at offset into the cache and copies it out. 0 when the
// file ends before its ENDCHAR.
int bdf_parse_glyph(zel_osd_ctx_t* ctx, FILE* f, long offset, bdf_glyph_t* out) {
  if (fseek(f, offset, SEEK_SET) != 0) return 0;
  char line[kLineMax + 1];
  bool started = false;
  while (read_line(f, line)) {
    if (is_keyword(line, "STARTCHAR")) {
      started = true;
      break;
    }
  }
  if (!started) return 0;

  int slot;
  // The record takes its slot before it is parsed, so the failure path at the end has to take it
  // out again.
  if (ctx->count < kOsdCacheSize) {
    bdf_glyph_t* g = static_cast<bdf_glyph_t*>(ZEL_calloc(1, sizeof(bdf_glyph_t)));
    if (g == nullptr) return 0;
    slot = ctx->count++;
    ctx->cache[slot] = g;
  } else {
    slot = kOsdCacheSize - 1;  // the least used
    // The reused record is cleared because a glyph may lack some of the fields, which would
    // otherwise keep the evicted glyph's values.
    memset(ctx->cache[slot], 0, sizeof(bdf_glyph_t));
  }
  bdf_glyph_t* g = ctx->cache[slot];

  char word[kLineMax + 1];
  bool in_bitmap = false;
  int row = 0;
  while (read_line(f, line)) {
    // Tested ahead of the bitmap rows because E is a hex digit: the row scan would accept ENDCHAR
    // as the value 0xE.
    if (is_keyword(line, "ENDCHAR")) {
      int row_bytes = (g->bbx_width + 7) / 8;
      g->bitmap_bytes = static_cast<uint8_t>(row_bytes * g->bbx_height);
      g->use_count = 1;
      // With a count of 1 the new glyph goes ahead of the others used once, so among those the one
      // that came in earliest is evicted first.
      move_forward(ctx, slot);
      *out = *g;
      return 1;
    }
    if (in_bitmap) {
      unsigned first = 0, second = 0;
      // Up to 16 hex digits are read as two numbers of 8. The bytes are placed by bbx_width, so
      // BBX has to precede BITMAP in the file.
      if (sscanf(line, "%8x %8x", &first, &second) >= 1) take_bitmap_row(g, row, first, second);
      // The row is counted even when its line holds no digits, which keeps the rows below it at
      // their own height.
      row++;
      continue;
    }
    int a = 0, b = 0, c = 0, d = 0;
    if (is_keyword(line, "ENCODING") && sscanf(line, "%256s%d", word, &a) == 2) {
      g->encoding = a;
    } else if (is_keyword(line, "DWIDTH") && sscanf(line, "%256s %d", word, &a) == 2) {
      g->advance = static_cast<uint8_t>(a);
    } else if (is_keyword(line, "BBX") && sscanf(line, "%256s %d %d %d %d", word, &a, &b, &c, &d) == 5) {
      g->bbx_width = static_cast<uint8_t>(a);
      g->bbx_height = static_cast<uint8_t>(b);
      g->bbx_x = c;
      g->bbx_y = d;
    } else if (is_keyword(line, "VVECTOR") && sscanf(line, "%256s %d %d", word, &a, &b) == 3) {
      g->vvector_x = static_cast<uint8_t>(a);
      g->vvector_y = static_cast<uint8_t>(b);
    } else if (is_keyword(line, "BITMAP")) {
      in_bitmap = true;
    }
  }
  // A glyph cut off by the end of the file never stays in the cache, where a
  // half-read record would answer later lookups.
  ZEL_free(g);
  // The record has not been moved yet, so slot is count - 1 and no pointers shift; the list just
  // loses its last entry.
  memmove(&ctx->cache[slot], &ctx->cache[slot + 1], sizeof(ctx->cache[0]) * (ctx->count - 1 - slot));
  ctx->count--;
  ctx->cache[ctx->count] = nullptr;
  return 0;
}

// Binary search of the file between lo and hi for the glyph of code; its
// offset, or -1.
long search_file(FILE* f, long lo, long hi, int32_t code) {
  for (;;) {
    // The sum is made in unsigned long, as two large offsets could overflow a signed 32-bit long.
    long mid = static_cast<long>((static_cast<unsigned long>(lo) + static_cast<unsigned long>(hi)) / 2);
    long at = 0;
    int32_t enc = 0;
    if (!glyph_at_or_after(f, mid, &at, &enc)) return -1;
    // A glyph found at hi means that none starts between mid and hi. The walk starts from lo, so
    // glyphs before mid are still covered.
    if (at == mid || at == hi) {
      // The interval is exhausted: walk it glyph by glyph from lo.
      long pos = lo;
      while (glyph_at_or_after(f, pos, &at, &enc)) {
        if (enc == code) return at;
        if (enc > code) return -1;  // glyphs are in ascending order
        // An offset inside the STARTCHAR line makes the next search skip the rest of that line and
        // find the following glyph. Passing at itself would return the same glyph again.
        pos = at + 3;
      }
      return -1;
    }
    if (enc == code) return at;
    if (enc > code) {
      hi = at;
    } else {
      lo = at;
    }
  }
}

void put_text(char* line, size_t size, const char* piece) {
  // With a 128-byte line that already holds 120 characters, 7 more fit before the terminator.
  size_t used = strnlen(line, size - 1);
  size_t n = strnlen(piece, size - 1 - used);  // the line is cut at size - 1
  memcpy(line + used, piece, n);
  line[used + n] = '\0';
}

}  // namespace

const char* zel_osd_font_dir() {
  // The initialiser runs on the first call only, so ZEL_FONT_DIR has to be set before then.
  static const char* dir = [] {
    const char* env = getenv("ZEL_FONT_DIR");
    return env != nullptr && env[0] != '\0' ? env : "./font";
  }();
  return dir;
}

void zel_osd_font_path(int width, int height, char* out, size_t out_size) {
  const char* name = "font_640.bdf";
  if (width == 1280 && height == 720) name = "font_1280.bdf";
  if (width == 1920 && height == 1080) name = "font_1920.bdf";
  snprintf(out, out_size, "%s/%s", zel_osd_font_dir(), name);
}

// Returns a context that the caller owns and gives back through zel_osd_deinit, or null when the
// memory or the font file is not to be had. zel_open_osd_font reads mOsd_fp before anything here
// sets it, so the context must start out zeroed.
zel_osd_ctx_t* zel_osd_init(int width, int height) {
  zel_osd_ctx_t* ctx = static_cast<zel_osd_ctx_t*>(ZEL_calloc(1, sizeof(zel_osd_ctx_t)));
  if (ctx == nullptr) {
    fprintf(stderr, "[%s] [%d] osd_ctx init error\n", "zel_osd_init", __LINE__);
    return nullptr;
  }
  ctx->width = width;
  ctx->height = height;
  char path[1024];
  zel_osd_font_path(width, height, path, sizeof(path));
  if (zel_open_osd_font(ctx, path) != 0) {
    fprintf(stderr, "[%s] [%d] Can't open Font File : %s\n", "zel_osd_init", __LINE__, path);
    ZEL_free(ctx);
    return nullptr;
  }
  return ctx;
}

int zel_osd_deinit(zel_osd_ctx_t* ctx) {
  if (ctx == nullptr) return 1;
  // The font goes first, because the context holds the only pointers to the cached glyphs.
  zel_close_osd_font(ctx);
  ZEL_free(ctx);
  return 1;
}

int zel_open_osd_font(zel_osd_ctx_t* ctx, const char* path) {
  if (ctx->mOsd_fp != nullptr) {
    fprintf(stderr, "[%s] [%d] Osd fp NULL\n", __func__, __LINE__);
    // Closing the earlier font also drops its glyphs, which would otherwise answer lookups for the
    // new one.
    zel_close_osd_font(ctx);
  }
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    fprintf(stderr, "[%s] [%d] [%s] osd open error\n", __func__, __LINE__, path);
    ctx->open_result = kOsdOpenFailed;
    return kOsdOpenFailed;
  }
  // Set before build_index, which reads the file through the context.
  ctx->mOsd_fp = f;
  ctx->count = 0;
  memset(ctx->cache, 0, sizeof(ctx->cache));
  build_index(ctx);
  ctx->open_result = 0;
  return 0;
}

int zel_close_osd_font(zel_osd_ctx_t* ctx) {
  if (ctx->mOsd_fp == nullptr) return 0;
  for (int i = 0; i < ctx->count; i++) {
    ZEL_free(ctx->cache[i]);
    ctx->cache[i] = nullptr;
  }
  ctx->count = 0;
  fclose(ctx->mOsd_fp);
  ctx->mOsd_fp = nullptr;
  return 0;
}

uint16_t euckr_pair_to_ucs2(uint8_t first, uint8_t second) {
  // The pair A1 A1 gives 161 * 94 + 161 - 15295 = 0, the first cell, and A2 A1 gives 94, the start
  // of the next row.
  int index = first * 94 + second - 15295;
  if (index < 0 || index >= kKsx1001Cells) return 0;
  uint16_t code = kKsx1001ToUnicode[index];
  return code == 0xFFFF ? 0 : code;
}

int euckr_to_ucs2(const char* text, size_t length, uint16_t* output, size_t capacity) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  size_t n = 0;
  size_t i = 0;
  while (i < length) {
    // Tested only while text remains, so a text that fills the output exactly still returns 1. The
    // terminator goes to output[capacity], hence one element more than capacity.
    if (n >= capacity) {
      output[n] = 0;
      return 2;
    }
    uint8_t c = s[i];
    if (c < 0x80) {
      output[n++] = c == '\t' ? 32 : c;
      i++;
      continue;
    }
    if (i + 1 >= length) break;  // a lead byte without its second byte
    uint8_t d = s[i + 1];
    // When the second byte is plain ASCII the lead byte is dropped and the ASCII character kept:
    // B0 41 becomes A.
    output[n++] = d >= 0x80 ? euckr_pair_to_ucs2(c, d) : d;
    i += 2;
  }
  output[n] = 0;
  return 1;
}

int bdf_find_glyph(zel_osd_ctx_t* ctx, FILE* file, int32_t code, bdf_glyph_t* out) {
  // Frequently used glyphs stand near the front, so this linear scan is short for common text. A
  // null file limits the lookup to the cache.
  for (int i = 0; i < ctx->count; i++) {
    bdf_glyph_t* g = ctx->cache[i];
    if (g->encoding != code) continue;
    g->use_count++;
    *out = *g;
    move_forward(ctx, i);
    return 1;
  }
  if (file == nullptr) return 0;
  for (int i = 0; i < kOsdIndexPoints - 1; i++) {
    // Both ends are inclusive, so a code equal to an index point is found in the interval that
    // ends there. With points 0, 65 and 130, code 65 uses the first interval and code 100 the
    // second.
    if (ctx->index[i].encoding <= code && code <= ctx->index[i + 1].encoding) {
      long at = search_file(file, ctx->index[i].offset, ctx->index[i + 1].offset, code);
      // A miss is not remembered: the same code searches the file again next time.
      if (at < 0) return 0;
      return bdf_parse_glyph(ctx, file, at, out);
    }
  }
  return 0;
}

void zel_osd_draw_text(zel_osd_ctx_t* ctx, uint8_t* luma, int x, int y, const char* text) {
  if (ctx == nullptr || luma == nullptr || text == nullptr) return;
  // A code takes at least one byte of text, so 1024 bytes cannot overfill g_text.
  euckr_to_ucs2(text, strnlen(text, kOsdTextCodes), g_text, kOsdTextCodes);
  int pen = x;
  bdf_glyph_t g;
  for (const uint16_t* code = g_text; *code != 0; code++) {
    // A code without a glyph is left out and takes no width.
    if (!bdf_find_glyph(ctx, ctx->mOsd_fp, *code, &g)) continue;
    if (*code != 32 && g.bbx_height > 0) {
      int row_bytes = (g.bbx_width + 7) / 8;
      int left = pen + g.bbx_x;
      for (int r = 0; r < g.bbx_height; r++) {
        int line = y - g.bbx_y - (g.bbx_height - 1 - r);
        if (line < 0 || line >= ctx->height) continue;
        for (int c = 0; c < g.bbx_width; c++) {
          int at = r * row_bytes + c / 8;
          if (at >= kOsdBitmapBytes) break;
          // The leftmost pixel is the highest bit: column 10 is tested in byte 1 with mask 0x20.
          if (!(g.bitmap[at] & (0x80 >> (c % 8)))) continue;
          int col = left + c;
          if (col < 0 || col >= ctx->width) continue;
          luma[static_cast<size_t>(line) * ctx->width + col] = 255;
        }
      }
    }
    pen += g.advance;
  }
}

int zel_osd_mix(zel_osd_ctx_t* ctx, uint8_t* luma, const GpsRecord* gps, const GSensorSample* samples,
                const RtcTime* time) {
  (void)samples;
  if (ctx == nullptr) {
    fprintf(stderr, "[%s] [%d] osd_ctx->mOsd_fp NULL\n", "zel_osd_mix", __LINE__);
    return 0;
  }
  zel_status_increment(&ZelCameraStatusBlock::osd_frame_count);

  // Without a time the fields stay zero and the line is still drawn.
  RtcTime t{};
  if (time != nullptr) t = *time;
  double voltage = zel_status_load(&ZelCameraStatusBlock::voltage);
  char line[128] = "";
  char work[128];
  int x = 0, y = 0;
  if (ctx->width == 640 && ctx->height == 480) {
    snprintf(work, sizeof(work), "[%d-%02d-%02d %02d:%02d:%02d] ", t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min,
             t.tm_sec);
    put_text(line, sizeof(line), work);
    if (zel_status_load(&ZelCameraStatusBlock::gps_fix) == kZelGpsFixValid && gps != nullptr) {
      // The record may sit unaligned inside a packed frame description.
      double knots;
      memcpy(&knots, reinterpret_cast<const char*>(gps) + offsetof(GpsRecord, speed), sizeof(knots));
      // One knot is 1.852 km/h and the fraction is cut: 50 knots are 92.6 km/h, shown as 092.
      snprintf(work, sizeof(work), "SPEED [%03d Km/h] ", static_cast<int>(knots * 1.852));
    } else {
      snprintf(work, sizeof(work), "SPEED [--- Km/h] ");
    }
    put_text(line, sizeof(line), work);
    // The version texts start empty, so without a status block the brackets are printed with
    // nothing inside.
    char v1[21] = "", v2[21] = "", v3[17] = "";
    if (ZelCameraStatusBlock* block = ZEL_Camera_Status_Block.load()) {
      zel_status_copy_text(block->version1, v1, sizeof(v1));
      zel_status_copy_text(block->version2, v2, sizeof(v2));
      zel_status_copy_text(block->version3, v3, sizeof(v3));
    }
    snprintf(work, sizeof(work), "V: %.2f, T: %.2f, MIC [%s] VER [%s, %s] [%s]", voltage,
             zel_status_load(&ZelCameraStatusBlock::temperature),
             zel_status_load(&ZelCameraStatusBlock::mic_on) != 0 ? "ON" : "OFF", v1, v2, v3);
    put_text(line, sizeof(line), work);
    x = 5;
    y = 450;
  } else if ((ctx->width == 1280 && ctx->height == 720) || (ctx->width == 1920 && ctx->height == 1080)) {
    snprintf(work, sizeof(work), "[%4d/%02d/%02d %02d:%02d:%02d] ", t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min,
             t.tm_sec);
    put_text(line, sizeof(line), work);
    snprintf(work, sizeof(work), "V: %.2f, %02dH", voltage, zel_status_load(&ZelCameraStatusBlock::hours));
    put_text(line, sizeof(line), work);
    int32_t mv = zel_status_load(&ZelCameraStatusBlock::millivolts);
    if (mv != 0) {
      // Shown in volts with one digit, cut and not rounded: 12380 gives 12.3V.
      snprintf(work, sizeof(work), " %02d.%1dV ", mv / 1000, (mv % 1000) / 100);
    } else {
      snprintf(work, sizeof(work), " OFF  ");
    }
    put_text(line, sizeof(line), work);
    if (ctx->width == 1280) {
      x = 90;
      y = 673;
    } else {
      x = 10;
      y = 997;
    }
  }
  // At a picture size without a layout above, the line is still empty and nothing is drawn, though
  // the frame has been counted.
  zel_osd_draw_text(ctx, luma, x, y, line);
  return 1;
}
