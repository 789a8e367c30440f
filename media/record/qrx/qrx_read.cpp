// The reading side: each zone's newest GOP, recovery of a cut-off record,
// playback reads, lists.
#include <string.h>

#include <algorithm>
#include <cstdio>

#include "media/record/qrx/qrx_internal.h"

namespace qrx {

bool gop_header_valid(const QrxGopHeader& h, uint32_t sector) { return is_start_code(h.start_code) && h.cur == sector; }

namespace {

bool in_zone(int zone, uint32_t sector) { return sector >= zone_start(zone) && sector < zone_stop(zone); }

}  // namespace

uint32_t j_RecoveryEndPos(int zone) {
  State& s = state();
  int fd = open_card();
  if (fd < 0) return 0;
  load_layout(fd);
  const uint32_t start = zone_start(zone);
  if (!zone_usable(zone)) {
    close_card(fd);
    return start;
  }
  uint32_t pos = start;

  // The XMG slots name one GOP per stretch of the zone, oldest stretch first;
  // the newest lap's slots carry the highest record counters.
  bool have_good = false;
  QrxXmgBlock good{};
  for (uint32_t slot = 0; slot < kXmgSlots; ++slot) {
    QrxXmgBlock b{};
    const uint32_t at = xmg_area(zone) + slot;
    if (Fs_Read(fd, at, 0, &b, sizeof b) != sizeof b) {
      pos = start;
      continue;
    }
    bool damaged = false;
    if (b.marker == kXmgMarker && is_start_code(b.start_code) && in_zone(zone, b.sector)) {
      if (have_good && b.record_count < good.record_count) break;
      good = b;
      have_good = true;
      pos = b.sector;
      continue;
    }
    if (b.marker == kXmgMarker && !is_start_code(b.start_code)) {
      if (!in_zone(zone, b.sector)) {
        damaged = true;
      } else if (have_good) {
        break;
      } else {
        QrxGopHeader h{};
        if (Fs_Read(fd, b.sector, 0, &h, sizeof h) == sizeof h && gop_header_valid(h, b.sector)) pos = b.sector;
        continue;
      }
    } else {
      static const QrxXmgBlock zero{};
      if (memcmp(&b, &zero, sizeof b) == 0) break;
      damaged = true;
    }
    if (damaged && !s.read_only) {
      QrxXmgBlock repair = have_good ? good : QrxXmgBlock{};
      Fs_Write(fd, at, 0, &repair, sizeof repair);
      printf(" Recovery Block Info \n");
      sync_card(fd);
    }
  }

  // Walk the chain from there to its newest GOP. Within a lap the sectors
  // grow; a second step backwards means the walk went round (a corrupt card).
  uint32_t last = pos, at = pos;
  bool have_prev = false;
  uint32_t prev_records = 0;
  int backwards = 0;
  for (;;) {
    QrxGopHeader h{};
    if (Fs_Read(fd, at, 0, &h, sizeof h) != sizeof h) {
      printf(" Error Read  Desk %s %d rec_pos = %d \n", "/dev/mmcblk0", zone, static_cast<int>(at));
      break;
    }
    if (!gop_header_valid(h, at)) break;
    if (have_prev && h.record_count < prev_records) break;
    last = at;
    have_prev = true;
    prev_records = h.record_count;
    if (h.next == at || !in_zone(zone, h.next)) break;
    if (h.next < at && ++backwards > 1) break;
    at = h.next;
  }
  printf("%s last_pos = %d \n", "j_RecoveryEndPos", static_cast<int>(last));
  close_card(fd);
  return last;
}

bool locate_zone(int zone) {
  State& s = state();
  JEnc& z = s.enc[zone];
  z.located = false;
  z.fill = 0;
  z.written = 48;
  uint32_t sector = j_RecoveryEndPos(zone);
  if (!zone_usable(zone)) {
    printf("QRX zone %d: no usable layout header on the card; the zone cannot record\n", zone);
    return false;
  }
  printf(">>>> Recovery rec_pos  = %d\n", static_cast<int>(sector));
  QrxGopHeader h{};
  if (Fs_Read(z.fd, sector, 0, &h, sizeof h) != sizeof h) return false;
  const uint32_t start = zone_start(zone);
  if (!gop_header_valid(h, sector) || !in_zone(zone, h.next)) {
    // No GOP at all (a zone never initialised): the zone starts afresh.
    h = QrxGopHeader{};
    h.start_code = kStartCodeBase;
    h.prev = h.cur = h.next = sector = start;
  }
  z.gop = h;
  z.gop.size = 0;
  // Writing goes on after the newest GOP, which becomes the previous one.
  z.gop.prev = sector;
  z.gop.cur = h.next;
  if (h.next != sector) z.gop.gop_count = h.gop_count + 1;
  z.last_start_code = h.start_code;
  z.last_record_count = h.record_count;
  z.last_gop_count = h.gop_count;
  z.located = true;
  printf(">>>> Recovery new rec_pos  = %d\n", static_cast<int>(z.gop.cur));
  return true;
}

bool recover_zone(int) { return true; }

}  // namespace qrx
