#include "recorder/components/osd/zel_osd.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/zel_status_block.h"

namespace {

std::string font_path(const char* name) { return std::string(ZEL_TEST_FONT_DIR) + "/" + name; }

// A font of the test's own: glyph k (encoding first + k) is w pixels wide and
// h rows high, every row holding the given hex text. The file is the
// process's own: another run of the suite may write the same font beside it.
std::string write_font(const std::string& name, int first, int count, int w, int h, const std::string& row_hex) {
  std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
  FILE* f = fopen(path.c_str(), "w");
  fprintf(f, "STARTFONT 2.1\nFONT test\nSIZE 8 72 72\nFONTBOUNDINGBOX %d %d 0 0\nCHARS %d\n", w, h, count);
  for (int k = 0; k < count; k++) {
    fprintf(f, "STARTCHAR g%d\nENCODING %d\nSWIDTH 500 0\nDWIDTH %d 0\nBBX %d %d 0 0\nBITMAP\n", k, first + k, w + 1, w,
            h);
    for (int r = 0; r < h; r++) fprintf(f, "%s\n", row_hex.c_str());
    fprintf(f, "ENDCHAR\n");
  }
  fprintf(f, "ENDFONT\n");
  fclose(f);
  return path;
}

struct OsdContext {
  zel_osd_ctx_t* ctx = static_cast<zel_osd_ctx_t*>(calloc(1, sizeof(zel_osd_ctx_t)));
  OsdContext(int w, int h, const std::string& path) {
    ctx->width = w;
    ctx->height = h;
    EXPECT_EQ(zel_open_osd_font(ctx, path.c_str()), 0);
  }
  ~OsdContext() {
    zel_close_osd_font(ctx);
    free(ctx);
  }
};

TEST(EucKr, ConvertsAsciiHangulAndStopsWhereTheOutputIsFull) {
  uint16_t out[8];
  const char text[] = "A\t\xB0\xA1\xC8\xFE\xA1\x41";  // A, tab, U+AC00, U+D79D, lead byte + 'A'
  EXPECT_EQ(euckr_to_ucs2(text, strlen(text), out, 7), 1);
  const uint16_t want[] = {'A', 32, 0xAC00, 0xD79D, 'A', 0};
  EXPECT_EQ(0, memcmp(out, want, sizeof(want)));

  EXPECT_EQ(euckr_to_ucs2("abcdef", 6, out, 3), 2);
  EXPECT_EQ(out[2], 'c');
  EXPECT_EQ(out[3], 0);

  // An unassigned cell and a pair outside the table both give 0.
  EXPECT_EQ(euckr_pair_to_ucs2(0xA2, 0xE8), 0);
  EXPECT_EQ(euckr_pair_to_ucs2(0xFD, 0xFE), 0);
  EXPECT_EQ(euckr_pair_to_ucs2(0xA1, 0xA1), 0x3000);
}

TEST(OsdDraw, TextLandsAsTheGlyphBitmapsSay) {
  OsdContext osd(640, 480, font_path("font_640.bdf"));
  std::vector<uint8_t> plane(640 * 480, 16);
  const int x = 20, y = 100;
  zel_osd_draw_text(osd.ctx, plane.data(), x, y, "A\xB0\xA1");

  std::vector<uint8_t> expect(640 * 480, 16);
  int pen = x;
  for (int32_t code : {0x41, 0xAC00}) {
    bdf_glyph_t g;
    ASSERT_EQ(bdf_find_glyph(osd.ctx, osd.ctx->mOsd_fp, code, &g), 1);
    ASSERT_GT(g.bbx_height, 0);
    int row_bytes = (g.bbx_width + 7) / 8;
    for (int r = 0; r < g.bbx_height; r++) {
      for (int c = 0; c < g.bbx_width; c++) {
        if (g.bitmap[r * row_bytes + c / 8] & (0x80 >> (c % 8))) {
          expect[(y - g.bbx_y - (g.bbx_height - 1 - r)) * 640 + pen + g.bbx_x + c] = 255;
        }
      }
    }
    pen += g.advance;
  }
  EXPECT_EQ(plane, expect);
  EXPECT_NE(plane, std::vector<uint8_t>(640 * 480, 16));
}

TEST(OsdDraw, TabAdvancesLikeASpaceAndAnUnmappedCellEndsTheText) {
  OsdContext osd(640, 480, font_path("font_640.bdf"));
  std::vector<uint8_t> tab(640 * 480, 0), space(640 * 480, 0), cut(640 * 480, 0), head(640 * 480, 0);
  zel_osd_draw_text(osd.ctx, tab.data(), 5, 50, "a\tb");
  zel_osd_draw_text(osd.ctx, space.data(), 5, 50, "a b");
  EXPECT_EQ(tab, space);
  zel_osd_draw_text(osd.ctx, cut.data(), 5, 50,
                    "ab\xA2\xE8"
                    "cd");
  zel_osd_draw_text(osd.ctx, head.data(), 5, 50, "ab");
  EXPECT_EQ(cut, head);
}

TEST(OsdDraw, PixelsOutsideThePlaneAndRowsPastTheBitmapAreSkipped) {
  // 64 pixels wide (8 bytes a row) and 200 rows: 1600 bytes, more than a
  // glyph's bitmap holds.
  std::string path = write_font("tall.bdf", 65, 1, 64, 200, "80000000 00000001");
  OsdContext osd(100, 300, path);
  std::remove(path.c_str());  // the open font reads on until it is closed
  bdf_glyph_t g;
  ASSERT_EQ(bdf_find_glyph(osd.ctx, osd.ctx->mOsd_fp, 65, &g), 1);
  EXPECT_EQ(g.bbx_width, 64);
  EXPECT_EQ(g.bitmap[0], 0x80);
  EXPECT_EQ(g.bitmap[7], 0x01);
  EXPECT_EQ(g.bitmap[8], 0x80);  // the next row starts after 8 bytes
  EXPECT_EQ(g.bitmap_bytes, static_cast<uint8_t>(1600));

  std::vector<uint8_t> plane(100 * 300, 0);
  zel_osd_draw_text(osd.ctx, plane.data(), 60, 250, "AA");
  // Row r goes to line r + 51. Only rows 0..127 are in the bitmap, and only
  // the left column of the first glyph lies in the plane (the right one is
  // at 123, the second glyph starts at 125).
  for (int line = 0; line < 300; line++) {
    EXPECT_EQ(plane[line * 100 + 60], line >= 51 && line <= 178 ? 255 : 0) << line;
  }
  size_t set = 0;
  for (uint8_t p : plane) set += p == 255;
  EXPECT_EQ(set, 128u);
}

TEST(OsdCache, KeepsTheThousandMostUsedGlyphsInUseOrder) {
  std::string path = write_font("many.bdf", 0x100, 1100, 8, 2, "FF");
  OsdContext osd(64, 64, path);
  std::remove(path.c_str());  // the open font reads on until it is closed
  bdf_glyph_t g;
  ASSERT_EQ(bdf_find_glyph(osd.ctx, osd.ctx->mOsd_fp, 0x100, &g), 1);
  ASSERT_EQ(bdf_find_glyph(osd.ctx, osd.ctx->mOsd_fp, 0x100, &g), 1);
  EXPECT_EQ(g.use_count, 2);
  for (int k = 1; k < 1000; k++) ASSERT_EQ(bdf_find_glyph(osd.ctx, osd.ctx->mOsd_fp, 0x100 + k, &g), 1) << k;
  EXPECT_EQ(osd.ctx->count, 1000);
  EXPECT_EQ(osd.ctx->cache[0]->encoding, 0x100);  // used twice
  // Newer glyphs of equal count go ahead: the oldest single use is last.
  EXPECT_EQ(osd.ctx->cache[999]->encoding, 0x101);

  ASSERT_EQ(bdf_find_glyph(osd.ctx, osd.ctx->mOsd_fp, 0x100 + 1050, &g), 1);
  EXPECT_EQ(osd.ctx->count, 1000);
  EXPECT_EQ(osd.ctx->cache[1]->encoding, 0x100 + 1050);
  for (int i = 0; i < 1000; i++) EXPECT_NE(osd.ctx->cache[i]->encoding, 0x101);
  EXPECT_EQ(bdf_find_glyph(osd.ctx, osd.ctx->mOsd_fp, 0x100 + 1100, &g), 0);
  EXPECT_EQ(bdf_find_glyph(osd.ctx, osd.ctx->mOsd_fp, 0x20, &g), 0);
}

TEST(OsdCache, EveryGlyphOfTheFontsIsFound) {
  for (const char* name : {"font_640.bdf", "font_1280.bdf", "font_1920.bdf"}) {
    OsdContext osd(640, 480, font_path(name));
    bdf_glyph_t g;
    int found = 0;
    for (int c = 0x20; c < 0x7F; c++) found += bdf_find_glyph(osd.ctx, osd.ctx->mOsd_fp, c, &g);
    EXPECT_EQ(found, 95) << name;
    for (int c : {0xAC00, 0xB098, 0xD79D}) {
      EXPECT_EQ(bdf_find_glyph(osd.ctx, osd.ctx->mOsd_fp, c, &g), 1) << name << " " << c;
      EXPECT_EQ(g.encoding, c);
    }
    EXPECT_EQ(bdf_find_glyph(osd.ctx, osd.ctx->mOsd_fp, 0xAC02, &g), 0) << name;  // not in KS X 1001
  }
}

class OsdMix : public ::testing::Test {
 protected:
  ZelCameraStatusBlock block;
  RtcTime time{30, 59, 23, 29, 2, 2024, 0, 0, 0};
  GpsRecord gps{};
  void SetUp() override {
    setenv("ZEL_FONT_DIR", ZEL_TEST_FONT_DIR, 1);
    zel_status_block_set_defaults(&block);
    ZEL_Camera_Status_Block = &block;
  }
  void TearDown() override { ZEL_Camera_Status_Block = nullptr; }

  // The plane of mixing a w x h frame, and of drawing the expected line.
  void expect_line(int w, int h, int x, int y, const std::string& line) {
    zel_osd_ctx_t* ctx = zel_osd_init(w, h);
    ASSERT_NE(ctx, nullptr);
    std::vector<uint8_t> mixed(static_cast<size_t>(w) * h, 0), drawn(static_cast<size_t>(w) * h, 0);
    EXPECT_EQ(zel_osd_mix(ctx, mixed.data(), &gps, nullptr, &time), 1);
    zel_osd_draw_text(ctx, drawn.data(), x, y, line.c_str());
    EXPECT_EQ(mixed, drawn) << line;
    EXPECT_NE(drawn, std::vector<uint8_t>(drawn.size(), 0));
    zel_osd_deinit(ctx);
  }
};

TEST_F(OsdMix, SmallPictureShowsDateSpeedAndVersions) {
  block.voltage = 12.5;
  block.temperature = 31.25;
  strcpy(block.version1, "1.0");
  strcpy(block.version2, "B2");
  strcpy(block.version3, "x");
  expect_line(640, 480, 5, 450,
              "[2024-02-29 23:59:30] SPEED [--- Km/h] V: 12.50, T: 31.25, MIC [ON] VER [1.0, B2] [x]");
  block.gps_fix = kZelGpsFixValid;
  gps.speed = 10.0;
  block.mic_on = 0;
  expect_line(640, 480, 5, 450,
              "[2024-02-29 23:59:30] SPEED [018 Km/h] V: 12.50, T: 31.25, MIC [OFF] VER [1.0, B2] [x]");
  EXPECT_EQ(block.osd_frame_count, 2);
}

TEST_F(OsdMix, LargePicturesShowDateVoltageAndHours) {
  block.voltage = 3.3;
  block.hours = 7;
  block.millivolts = 12345;
  expect_line(1280, 720, 90, 673, "[2024/02/29 23:59:30] V: 3.30, 07H 12.3V ");
  block.millivolts = 0;
  expect_line(1920, 1080, 10, 997, "[2024/02/29 23:59:30] V: 3.30, 07H OFF  ");
}

TEST_F(OsdMix, OtherSizesDrawNothingButCountTheFrame) {
  for (auto [w, h] : {std::pair{800, 600}, std::pair{640, 360}}) {
    zel_osd_ctx_t* ctx = zel_osd_init(w, h);
    ASSERT_NE(ctx, nullptr);
    std::vector<uint8_t> plane(static_cast<size_t>(w) * h, 0);
    zel_osd_mix(ctx, plane.data(), &gps, nullptr, &time);
    EXPECT_EQ(plane, std::vector<uint8_t>(plane.size(), 0));
    zel_osd_deinit(ctx);
  }
  EXPECT_EQ(block.osd_frame_count, 2);
  EXPECT_EQ(zel_osd_mix(nullptr, nullptr, &gps, nullptr, &time), 0);
}

TEST_F(OsdMix, AnOverlongLineIsCutAt127Characters) {
  block.voltage = 1e100;  // "%.2f" of it is over a hundred digits
  zel_osd_ctx_t* ctx = zel_osd_init(640, 480);
  ASSERT_NE(ctx, nullptr);
  std::vector<uint8_t> mixed(640 * 480, 0), drawn(640 * 480, 0);
  zel_osd_mix(ctx, mixed.data(), &gps, nullptr, &time);
  char v[400];
  snprintf(v, sizeof(v), "V: %.2f, T: %.2f, MIC [ON] VER [, ] []", 1e100, 0.0);
  std::string line = "[2024-02-29 23:59:30] SPEED [--- Km/h] " + std::string(v).substr(0, 127);
  zel_osd_draw_text(ctx, drawn.data(), 5, 450, line.substr(0, 127).c_str());
  EXPECT_EQ(mixed, drawn);
  zel_osd_deinit(ctx);
}

TEST(OsdInit, MissingFontFails) {
  setenv("ZEL_FONT_DIR", "/nonexistent-font-dir", 1);
  // The folder is read once per process; a fresh folder name fails either way.
  zel_osd_ctx_t* ctx = static_cast<zel_osd_ctx_t*>(calloc(1, sizeof(zel_osd_ctx_t)));
  EXPECT_EQ(zel_open_osd_font(ctx, "/nonexistent-font-dir/font_640.bdf"), kOsdOpenFailed);
  EXPECT_EQ(ctx->open_result, kOsdOpenFailed);
  free(ctx);
}

}  // namespace
