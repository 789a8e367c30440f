// A small emulated card for the fuzz targets that read the store: records
// of {base (u8), sector offset (u16 LE), length (u16 LE), bytes} written at
// a sector of a blank card relative to one of the store's areas (the layout
// header, XMG slots, list entries and the first zones' GOP chains).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "board/emu/mmc_card.h"
#include "media/record/qrx/qrx.h"

namespace fuzzcard {

// 1450000 KB: zones 550000-570000, 580000-2020000, ... with 20/50/20/10.
constexpr uint64_t kCardKb = 1450000;
constexpr uint32_t kBases[] = {
    qrx::kLayoutSector, qrx::xmg_area(0), qrx::list_area(0), 550000, qrx::list_area(1), 580000};

inline std::shared_ptr<board::emu::MmcCard> card() { return board::emu::device<board::emu::MmcCard>("/dev/mmcblk0"); }

// A blank card with the records laid onto it.
inline void lay_out(const uint8_t* data, size_t size) {
  auto c = card();
  c->set_size_kb(0);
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

}  // namespace fuzzcard
