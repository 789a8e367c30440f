// Corrupt card images through the store's read path: the player's lookups,
// playback reads and lists, and the recorder's start-up scan and recovery.
//
// Input: records of {base (u8), sector offset (u16 LE), length (u16 LE),
// bytes}, each written at a sector of a blank card relative to one of the
// store's areas, so that the fuzzer reaches the layout header, XMG slots,
// list entries and GOP chains of a small card.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "board/board.h"
#include "board/emu/mmc_card.h"
#include "media/record/qrx/qrx.h"

namespace {

// 1450000 KB: zones 550000-570000, 580000-2020000, ... with 20/50/20/10.
constexpr uint64_t kCardKb = 1450000;
constexpr uint32_t kBases[] = {qrx::kLayoutSector, qrx::xmg_area(0), qrx::list_area(0),
                               550000,             qrx::list_area(1), 580000};

std::shared_ptr<board::emu::MmcCard> card() { return board::emu::device<board::emu::MmcCard>("/dev/mmcblk0"); }

void lay_out(const uint8_t* data, size_t size) {
  auto c = card();
  c->set_size_kb(0);  // a blank card
  c->set_size_kb(kCardKb);
  int fd = ::open(c->image_path().c_str(), O_WRONLY);
  if (fd < 0) return;
  while (size >= 5) {
    uint32_t base = kBases[data[0] % (sizeof kBases / sizeof kBases[0])];
    uint32_t offset = data[1] | (data[2] << 8);
    size_t len = data[3] | (data[4] << 8);
    data += 5;
    size -= 5;
    if (len > size) len = size;
    if (::pwrite(fd, data, len, static_cast<off_t>(base + offset) * 512) < 0) break;
    data += len;
    size -= len;
  }
  ::close(fd);
}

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
  static char root[] = "/tmp/zel-fuzz-qrx-XXXXXX";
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
  lay_out(data, size);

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
