// BDF font files through the on-screen display's font engine: the input is
// the font file. The index is built at open, and glyphs are looked up and
// drawn for a line of ASCII and Korean (EUC-KR) text into a luma plane,
// so that the lazy parse, the cache and the drawing all run on it.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "recorder/components/osd/zel_osd.h"

namespace {

char g_dir[] = "/dev/shm/zel-fuzz-bdf-XXXXXX";

void remove_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(g_dir, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    if (mkdtemp(g_dir) == nullptr) abort();
    atexit(remove_dir);
    return std::string(g_dir) + "/font.bdf";
  }();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);

  constexpr int kWidth = 64, kHeight = 32;
  static zel_osd_ctx_t ctx;  // as large as the engine's cache; zeroed per run
  ctx = zel_osd_ctx_t{};
  ctx.width = kWidth;
  ctx.height = kHeight;
  if (zel_open_osd_font(&ctx, path.c_str()) != 0) abort();
  std::vector<uint8_t> luma(kWidth * kHeight, 0x10);
  // "2026/12/24 AB" and two Hangul syllables in EUC-KR, drawn twice so the
  // second pass comes from the cache, then at the plane's edges.
  const char text[] = "2026/12/24 AB \xB0\xA1\xC7\xD1";
  zel_osd_draw_text(&ctx, luma.data(), 0, 20, text);
  zel_osd_draw_text(&ctx, luma.data(), 1, 20, text);
  zel_osd_draw_text(&ctx, luma.data(), kWidth - 4, kHeight - 1, text);
  zel_osd_draw_text(&ctx, luma.data(), -8, 2, text);
  bdf_glyph_t g;
  for (int32_t code : {0, 32, 65, 0xAC00, -1, 0x7fffffff}) bdf_find_glyph(&ctx, ctx.mOsd_fp, code, &g);
  zel_close_osd_font(&ctx);
  return 0;
}
