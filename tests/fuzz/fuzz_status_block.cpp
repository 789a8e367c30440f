// What a controller may write into the shared status block, read the way
// the recorder and the player read it. The input is the block itself (its
// first 288 bytes; a shorter input leaves the rest zero), so the search
// stays on the fields. The recorder's on-screen display composes and draws
// its status line from the block at each of its three picture sizes (the
// numbers, the doubles and the version texts, which need not end in a
// zero), and its modules bound the channel count they index by; the
// player's record demuxer takes its channel from the player channel word
// and looks that channel up in a two-channel record of the store.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/board.h"
#include "media/demux/cdmx.h"
#include "media/record/qrx/qrx.h"
#include "platform/zel_status_block.h"
#include "recorder/components/osd/zel_osd.h"
#include "tests/fuzz/audio_fuzz_files.h"
#include "tests/fuzz/fuzz_board_root.h"
#include "tests/fuzz/fuzz_card.h"
#include "tests/fuzz/fuzz_max_len.h"

namespace {

// The display's contexts live as long as the process, as the recorder's do
// (their glyph caches with them).
zel_osd_ctx_t g_ctx[3];

struct Screen {
  zel_osd_ctx_t* ctx;
  std::vector<uint8_t> luma;
};

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<Screen>& screens() {
  static std::vector<Screen> s;
  return s;
}

ZelCameraStatusBlock g_block;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The block is 288 bytes: longer inputs mean nothing more.
  fuzzlen::default_max_len(argc, argv, 288);
  fuzzroot::make("status");
  if (!freopen("/dev/null", "w", stdout)) abort();
  // One font for every size: the glyphs it lacks are skipped, as on a card
  // with a smaller font.
  const std::string font = fuzzroot::path() + "/font.bdf";
  std::ofstream(font, std::ios::binary) << slurp(ZEL_FUZZ_FONT);
  const int sizes[3][2] = {{640, 480}, {1280, 720}, {1920, 1080}};
  for (int i = 0; i < 3; ++i) {
    zel_osd_ctx_t* ctx = &g_ctx[i];
    ctx->width = sizes[i][0];
    ctx->height = sizes[i][1];
    if (zel_open_osd_font(ctx, font.c_str()) != 0) abort();
    screens().push_back({ctx, std::vector<uint8_t>(static_cast<size_t>(ctx->width) * ctx->height, 0x10)});
  }
  // The card holds the store's two-channel event record EVT_20130107_090000.
  const std::string store = slurp(ZEL_FUZZ_STORE);
  fuzzcard::lay_out(reinterpret_cast<const uint8_t*>(store.data()), store.size());
  QRX_SetReadOnly(1);
  if (QRX_AllocBuffers() != 1) abort();
  audiofuzz::init_core();
  ZEL_Camera_Status_Block.store(&g_block);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  memset(&g_block, 0, sizeof g_block);
  memcpy(&g_block, data, size < sizeof g_block ? size : sizeof g_block);

  // The recorder.
  const int32_t channels = zel_status_rec_channel_count();
  if (channels < 1 || channels > kZelMaxChannels) abort();
  GpsRecord gps{};
  RtcTime time{};
  time.tm_year = 2026;
  time.tm_mon = 12;
  time.tm_mday = 24;
  for (Screen& s : screens()) zel_osd_mix(s.ctx, s.luma.data(), &gps, nullptr, &time);

  // The player: the record of the chosen channel.
  audiofuzz::g_contents = {};
  if (cdmx_rec_entry(CDMX_INIT, nullptr, const_cast<char*>("/mnt/SD0/EVENT/EVT_20130107_090000_0.mp4"),
                     &audiofuzz::hooks()) == 0) {
    cdmx_info_t info{};
    cdmx_rec_entry(CDMX_GET_INFO, nullptr, nullptr, &info);
  }
  cdmx_rec_entry(CDMX_CLOSE, nullptr, nullptr, nullptr);
  return 0;
}
