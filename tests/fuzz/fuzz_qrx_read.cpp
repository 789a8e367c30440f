// Corrupt card images through the store's read path: the player's lookups,
// playback reads and lists, and the recorder's start-up scan and recovery.
//
// Input: records of {base (u8), sector offset (u16 LE), length (u16 LE),
// bytes}, each written at a sector of a blank card relative to one of the
// store's areas, so that the fuzzer reaches the layout header, XMG slots,
// list entries and GOP chains of a small card.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "board/board.h"
#include "media/record/qrx/qrx.h"
#include "tests/fuzz/fuzz_card.h"

namespace {

void play_all(int zone, const char* name) {
  uint32_t start = QRX_FindFile(zone, name);
  if (!QRX_PlaybackStart(zone, start ? start : 550000)) return;
  static std::vector<uint8_t> buf(0x100000);
  for (int i = 0; i < 4000; ++i) {
    uint8_t st, md, kd;
    uint32_t len = static_cast<uint32_t>(buf.size()), t;
    if (QRX_GetFrame(&st, &md, &kd, &len, buf.data(), &t) != 0) break;
    if (len > buf.size()) abort();
  }
  QRX_PlaybackStop();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char root[] = "/dev/shm/zel-fuzz-qrx-XXXXXX";
  if (!mkdtemp(root)) abort();
  board_set_root(root);
  // The store reports on stdout line by line; the fuzzer needs none of it.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every run starts from a closed store, as a fresh process finds it, so
  // that an input alone reproduces its run.
  QRX_Deinit();
  fuzzcard::lay_out(data, size);

  // The player: reads only.
  QRX_SetReadOnly(1);
  if (QRX_AllocBuffers() == 1) {
    QRX_SetParam(3, 12);
    play_all(0, "EVT_");
    play_all(1, "REC_20130107");
    QRX_GetFileCnt(0);
    char names[8][qrx::kNameLen];
    uint32_t durations[8], sizes[8];
    QRX_GetFileList(1, 8, names, durations, sizes);
    qrx::QrxListEntry e;
    QRX_GetListEntry(0, 0, &e);
    QrxUserData u;
    static std::vector<uint8_t> block(0x80000);
    j_ReadUserData(0, 0, nullptr, &u, block.data(), static_cast<uint32_t>(block.size()));
    j_ReadUserData(0, 0, "EVT_", &u, block.data(), 100);
    uint8_t a, b, c, d;
    QRX_GetLayout(&a, &b, &c, &d);
    uint32_t cap = 2048;
    QRX_GetConfig(block.data(), &cap);
  }
  QRX_SetReadOnly(0);

  // The recorder's start-up: newest GOP of each zone and recovery.
  QRX_Init(2, 1, 0);
  return 0;
}
