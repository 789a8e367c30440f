// What a record on the card holds, judged from outside the recorder: the
// frame numbers the emulated cameras draw into their pictures, read from the
// pictures ffmpeg decodes out of a channel's export, and the record's GOPs
// as their headers on the card image give them.
#pragma once

#include <stdint.h>
#include <string.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board/emu/camera.h"
#include "media/record/qrx/qrx.h"
#include "media/record/qrx/qrx_format.h"
#include "tests/qrx/card_image.h"
#include "tests/recorder_app/recording_journey.h"

namespace rectest {

// One GOP of a record as the card holds it.
struct StoredGop {
  uint32_t bytes = 0;        // of packets after the header
  int pictures[2] = {0, 0};  // video packets by channel
};

// The record's chain of GOPs from its list entry's first sector, as far as
// it links (the end marker and G-sensor GOPs included).
inline std::vector<StoredGop> Gops(const StoredRecord& r) {
  std::vector<StoredGop> gops;
  qrx::QrxListEntry entry{};
  QRX_SetReadOnly(1);
  const bool found = QRX_AllocBuffers() == 1 && j_FindFileEntry(r.zone, r.name.c_str(), &entry) == 1;
  QRX_FreeBuffer();
  if (!found) return gops;
  uint32_t sector = entry.start_sector, last_count = 0;
  for (int walked = 0; walked < 100000; ++walked) {
    const auto h = qrxtest::read_record<qrx::QrxGopHeader>(sector);
    if (h.start_code != entry.start_code || h.cur != sector || (walked > 0 && h.gop_count <= last_count)) break;
    StoredGop g;
    g.bytes = h.size;
    const std::vector<uint8_t> data = qrxtest::read_bytes(sector, h.size, sizeof h);
    for (size_t off = 0; off + sizeof(qrx::QrxPacketHeader) <= data.size();) {
      qrx::QrxPacketHeader p;
      memcpy(&p, data.data() + off, sizeof p);
      if (p.magic != qrx::kPacketMagic) break;
      if (p.media == qrx::kMediaVideo && p.stream < 2) ++g.pictures[p.stream];
      off += sizeof p + p.length;
    }
    gops.push_back(g);
    last_count = h.gop_count;
    if (h.next == sector) break;
    sector = h.next;
  }
  return gops;
}

}  // namespace rectest
