// The write path: records, packets gathered into GOPs, the zone's ring.
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "media/record/qrx/qrx_internal.h"
#include "platform/zel_time.h"

namespace qrx {

namespace {

uint32_t now() { return static_cast<uint32_t>(ZEL_Get_Time_Sec()); }

void copy_name(char* field, const char* name) {
  // The field stays zero-terminated, so readers can take it as a text.
  memset(field, 0, kNameLen);
  if (name) strncpy(field, name, kNameLen - 1);
}

// Writes a list entry at index of zone, reads it back and writes it once
// more when the card does not hold it. A record's first write reports its
// failures without the zone, the others with it.
bool write_entry(int zone, uint32_t index, const QrxListEntry& e, const char* what, bool first) {
  State& s = state();
  int fd = s.enc[zone].fd;
  uint32_t sector = list_area(zone) + index % kListEntries;
  if (Fs_Write(fd, sector, 0, &e, sizeof e) != sizeof e) {
    if (first)
      printf("%s failed\n", what);
    else
      printf("%d %s failed\n", zone, what);
    return false;
  }
  sync_card(fd);
  QrxListEntry back{};
  if (Fs_Read(fd, sector, 0, &back, sizeof back) != sizeof back) {
    if (first)
      printf("j_ListQuery failed\n");
    else
      printf("%d j_ListQuery failed\n", zone);
    return false;
  }
  if (back.start_sector == e.start_sector) return true;
  if (Fs_Write(fd, sector, 0, &e, sizeof e) != sizeof e) {
    printf("%d %s failed\n", zone, what);
    return false;
  }
  sync_card(fd);
  return true;
}

// Records in the zone's XMG slot which GOP the stretch of the zone holds.
bool write_xmg(int zone, uint32_t sector, uint32_t start_code, uint32_t records, uint32_t gops) {
  State& s = state();
  int fd = s.enc[zone].fd;
  uint32_t slot = (sector - zone_start(zone)) / kXmgStretch;
  if (slot >= kXmgAreaSectors) return false;
  QrxXmgBlock b{kXmgMarker, sector, start_code, records, gops};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (Fs_Write(fd, xmg_area(zone) + slot, 0, &b, sizeof b) == sizeof b) {
      sync_card(fd);
      QrxXmgBlock back{};
      if (Fs_Read(fd, xmg_area(zone) + slot, 0, &back, sizeof back) == sizeof back && back.sector == sector)
        return true;
    }
  }
  const char* line = "^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^";
  printf("%s\n Record Mode = %d   XMGBlock  Error  Block Pos = %d\n%s\n", line, zone, static_cast<int>(sector), line);
  return false;
}

// Writes the packets gathered so far when a piece's worth has come together,
// staying inside the bounds the flush checks. A failure leaves them for the
// flush, which writes everything not yet on the card.
void write_ahead(int zone) {
  State& s = state();
  JEnc& z = s.enc[zone];
  const uint32_t end = 48 + z.fill, cur = z.gop.cur;
  if (end - z.written < kWriteAhead || !zone_usable(zone) || cur < zone_start(zone) || cur >= zone_stop(zone) ||
      uint64_t{cur} + (end + kSector - 1) / kSector > uint64_t{zone_stop(zone)} + kZoneGap)
    return;
  if (Fs_Write(z.fd, cur, z.written, s.gop_buf + z.written, end - z.written) == end - z.written) z.written = end;
}

// Bytes of packets of the GOPs a stop writes after a record's last GOP: an
// end marker, the G-sensor block, and the end marker that the next GOP takes
// along.
constexpr uint32_t kMarkerGop = sizeof(QrxPacketHeader) + 1;
constexpr uint32_t kUserDataGop = sizeof(QrxPacketHeader) + kUserDataSize;

// Whether the zone's record can take a packet of bytes (its header included)
// and still be stopped with none of its GOPs reaching the record's first
// sector. A packet that starts a GOP is taken to start one as large as the
// largest the record has had, so that a record of even GOPs ends between two.
bool record_has_room(int zone, bool starts_gop, uint32_t bytes) {
  const State& s = state();
  const JEnc& z = s.enc[zone];
  uint32_t gops[5];
  int n = 0;
  if (starts_gop || uint64_t{48} + z.fill + bytes > s.gop_buf_size) {
    if (z.fill) gops[n++] = z.fill;
    gops[n++] = starts_gop ? std::max(z.rec_largest, bytes) : bytes;
  } else {
    gops[n++] = z.fill + bytes;
  }
  gops[n++] = kMarkerGop;
  gops[n++] = kUserDataGop;
  gops[n++] = kMarkerGop;
  const uint32_t start = zone_start(zone), stop = zone_stop(zone), first = z.rec_start;
  uint64_t at = z.gop.cur;
  bool own_start = z.rec_gops == 0;  // the record's first GOP goes to its first sector
  for (int i = 0; i < n; ++i) {
    const uint64_t end = at + gop_sectors(gops[i]);
    if (!own_start && at <= first && first < end) return false;
    own_start = false;
    at = end >= stop ? start : end;
  }
  return true;
}

// Ends the zone's record as a stop does, because its next GOP would reach
// its own start; the packet that did not fit is not stored.
int end_full_record(int zone) {
  State& s = state();
  JEnc& z = s.enc[zone];
  printf("QRX zone %d: %s has reached the size of the zone; the record is ended\n", zone, s.entry.name);
  if (!j_Stop(zone, nullptr)) return 0;
  // The ended record takes nothing more, and its stop is done, until the
  // next start.
  z.rec_full = true;
  s.stop = true;
  return QRX_RECORD_FULL;
}

}  // namespace

int j_InitStartGop(int fd, int zone) {
  State& s = state();
  printf("j_InitStartGop _start\n");
  QrxGopHeader& g = s.enc[zone].gop;
  g = QrxGopHeader{};
  g.start_code = kStartCodeBase;
  g.prev = g.cur = g.next = zone_start(zone);
  s.enc[zone].fill = 0;
  s.enc[zone].written = 48;
  s.enc[zone].located = true;
  s.enc[zone].rec_start = 0;
  s.enc[zone].rec_full = false;
  return Fs_Write(fd, zone_start(zone), 0, &g, sizeof g) == sizeof g ? 1 : 0;
}

int j_FlushGop(int zone) {
  State& s = state();
  JEnc& z = s.enc[zone];
  if (z.fill == 0) return 1;
  QrxGopHeader& g = z.gop;
  const uint32_t start = zone_start(zone), stop = zone_stop(zone);
  const uint32_t cur = g.cur;
  const uint32_t sectors = ((z.fill + 48) >> 9) + 1;
  // A GOP may run from just below the stop into the gap, never further: past
  // it lies the next zone (or the card's end).
  if (!zone_usable(zone) || cur < start || cur >= stop || uint64_t{cur} + sectors > uint64_t{stop} + kZoneGap) {
    printf("%d rtn Error \n", zone);
    printf("j_FlushGop: GOP at %u (%u sectors) outside zone %d (%u-%u)\n", cur, sectors, zone, start, stop);
    return 0;
  }
  uint32_t next = cur + sectors;
  uint8_t wrap = g.wrap;
  if (next >= stop) {
    next = start;
    wrap = 1;
  }
  QrxGopHeader h = g;
  h.next = next;
  h.wrap = wrap;
  h.time = static_cast<uint32_t>(ZEL_Get_Time_Sec());
  h.size = z.fill;
  memcpy(s.gop_buf, &h, sizeof h);
  // The packets first, with the cleared header where the next GOP goes, and
  // a sync; then this GOP's header and another sync. A card keeps no order
  // among the writes between two syncs (a power cut may land any of them and
  // tear a sector), so only the sync between makes a header on the card
  // never name data that is not there, nor be followed by a stale header of
  // an older lap. The zone start keeps its header: its XMG slot names it,
  // and the end search tells an older GOP there by its GOP counter.
  // The cleared header lies right after the GOP's last sector: it goes to
  // the card in the same write as the last of the packets, the rest of that
  // sector zeroed (the buffer has room for it past its size).
  uint32_t end = 48 + z.fill;
  if (next != start) {
    const uint32_t through = (next - cur) * kSector + 48;
    memset(s.gop_buf + end, 0, through - end);
    end = through;
  }
  bool ok = z.written >= end ||
            Fs_Write(z.fd, cur, z.written, s.gop_buf + z.written, end - z.written) == end - z.written;
  if (ok) sync_card(z.fd);
  if (!ok || Fs_Write(z.fd, cur, 0, s.gop_buf, 48) != 48) {
    printf("%d rtn Error \n", zone);
    return 0;
  }
  // The header is on the card before an XMG slot names it.
  sync_card(z.fd);
  // The XMG slot of a stretch names a GOP in it, so that the start-up scan
  // needs to walk only one stretch of the chain. Before the ring goes round,
  // the zone's first slot names this GOP: the next GOP's data goes over the
  // zone start while its header still names an older lap's data, so the scan
  // must not begin there until the new header is on the card.
  if (next == start && cur != start) {
    QrxXmgBlock b{kXmgMarker, cur, h.start_code, h.record_count, h.gop_count};
    if (Fs_Write(z.fd, xmg_area(zone), 0, &b, sizeof b) != sizeof b) return 0;
    sync_card(z.fd);
  }
  if (cur == start) {
    if (!write_xmg(zone, cur, h.start_code, h.record_count, h.gop_count)) return 0;
  } else if (cur / kXmgStretch != g.prev / kXmgStretch && g.prev >= start && g.prev < stop) {
    if (!write_xmg(zone, g.prev, z.last_start_code, z.last_record_count, z.last_gop_count)) return 0;
  }
  z.last_start_code = h.start_code;
  z.last_record_count = h.record_count;
  z.last_gop_count = h.gop_count;
  g.next = next;
  g.wrap = wrap;
  g.time = h.time;
  g.size = 0;
  g.prev = cur;
  g.cur = next;
  if (z.rec_start) {
    z.rec_gops += 1;
    z.rec_largest = std::max(z.rec_largest, z.fill);
  }
  z.fill = 0;
  z.written = 48;
  g.gop_count += 1;
  return 1;
}

int j_Start(int zone, const char* name) {
  State& s = state();
  printf("J_Start start \n");
  if (zone < 0 || zone >= kZones) return 0;
  JEnc& z = s.enc[zone];
  // A format alone gives the zone a position but neither buffers nor a card
  // descriptor; those come with QRX_Init.
  if (!s.gop_buf || !s.usr_buf || z.fd < 0) {
    printf("J_Start: zone %d has no write position (no usable layout header or QRX_Init not done)\n", zone);
    return 0;
  }
  // QRX_Init sets the zone's position; a card without a usable layout never
  // gets one, so waiting for it would never end.
  const int64_t deadline = ZEL_Get_Monotonic_Usec() + 1000000;
  while (!(z.located && z.gop.cur != 0)) {
    if (!zone_usable(zone) || ZEL_Get_Monotonic_Usec() > deadline) {
      printf("J_Start: zone %d has no write position (no usable layout header or QRX_Init not done)\n", zone);
      return 0;
    }
    ZEL_Sleep_Usec(1);
  }
  z.gop.start_code = kStartCodeBase | ((z.gop.start_code + 1) & 0xFF);

  QrxListEntry& e = s.entry;
  e = QrxListEntry{};
  copy_name(e.name, name);
  const F_INFO& f = s.finfo;
  e.start_sector = z.gop.cur;
  e.start_code = z.gop.start_code;
  e.code[0] = f.code[0];
  e.code[1] = f.code[1];
  e.extra_len = std::min<uint8_t>(f.extra_len, kExtraLen);
  e.frame_rate[0] = f.frame_rate[0];
  e.frame_rate[1] = f.frame_rate[1];
  e.height[0] = f.height[0];
  e.height[1] = f.height[1];
  e.width[0] = f.width[0];
  e.width[1] = f.width[1];
  e.sample_rate = f.sample_rate;
  e.bits = f.bits;
  e.channels = f.channels;
  memcpy(e.extra, f.extra, e.extra_len);
  e.start_time = e.stop_time = now();
  printf("name = %s   record start pos = %d \n", e.name, static_cast<int>(e.start_sector));

  memset(s.usr_buf, 0, kUserDataSize);
  memcpy(s.usr_buf, "GSEN", 4);
  z.usr_pos = 4;

  z.list_index = z.gop.record_count % kListEntries;
  if (!write_entry(zone, z.list_index, e, "j_ListCreate", true)) return 0;
  z.gop.record_count += 1;
  z.rec_start = e.start_sector;
  z.rec_gops = 0;
  z.rec_largest = 0;
  z.rec_full = false;
  printf(" my_gop.list = %d    J_ENC[%d].my_gop.cur_pos  = %d\n", static_cast<int>(z.list_index), zone,
         static_cast<int>(z.gop.cur));
  s.wait_key = true;
  s.stop = false;
  return 1;
}

int j_WriteFrame(int zone, int stream, int media, int kind, uint32_t length, const void* data, uint32_t time,
                 uint32_t word2) {
  State& s = state();
  if (zone < 0 || zone >= kZones || !s.gop_buf || !s.usr_buf) return 0;
  JEnc& z = s.enc[zone];
  if (media != kMediaControl && s.stop) {
    printf(" On Stop Skip Frame \n");
    return 1;
  }
  // A packet has to fit a GOP of its own.
  if ((length && !data) || uint64_t{length} + sizeof(QrxPacketHeader) + sizeof(QrxGopHeader) > s.gop_buf_size) {
    printf("j_WriteFrame: packet of %u bytes does not fit the %u-byte GOP buffer\n", length, s.gop_buf_size);
    return 0;
  }
  QrxPacketHeader p{kPacketMagic,
                    static_cast<uint8_t>(media),
                    static_cast<uint8_t>(kind),
                    static_cast<uint8_t>(stream),
                    0,
                    length,
                    time,
                    word2};
  // A record never overwrites its own start: it ends while its stop still
  // fits before it (the stop's own control packets are that room).
  const bool key0 = media == kMediaVideo && kind == kKindKey && stream == 0;
  if (media != kMediaControl && z.rec_start && (key0 || !s.wait_key) && !record_has_room(zone, key0, sizeof p + length))
    return end_full_record(zone);

  if (stream == kStreamGSensor) {
    if (uint64_t{z.usr_pos} + length <= kUserDataSize) {
      memcpy(s.usr_buf + z.usr_pos, data, length);
      z.usr_pos += length;
    }
  } else if (stream == kStreamGps) {
    s.entry.gps = 1;
  } else if (key0) {
    s.wait_key = false;
    if (!j_FlushGop(zone)) {
      printf("%d rtn Error \n", zone);
      return 0;
    }
  } else if (media == kMediaControl && kind == kKindControl) {
    if (!j_FlushGop(zone)) {
      printf("%d rtn Error \n", zone);
      return 0;
    }
  }
  if (s.wait_key) return 1;

  // Every zone gathers into the one GOP buffer: what another zone left in it
  // (the end marker of its last stop) goes to its card first.
  for (int other = 0; other < kZones; ++other)
    if (other != zone && s.enc[other].fill && !j_FlushGop(other)) return 0;

  if (uint64_t{48} + z.fill + 20 + length > s.gop_buf_size) {
    printf("Over Buffer Size J_ENC[mode].size  = %d  \n", static_cast<int>(z.fill + length));
    // The gathered packets stay in the buffer when the write fails; nothing
    // may be appended past its end.
    if (!j_FlushGop(zone)) return 0;
  }
  if (stream >= 0 && stream < 2) {
    if (media == kMediaVideo) {
      s.entry.bytes[stream] += length + 20;
      s.entry.frames[stream] += 1;
    } else if (media == kMediaAudio) {
      s.entry.bytes[stream] += length + 20;
    }
  }
  uint8_t* at = s.gop_buf + 48 + z.fill;
  memcpy(at, &p, sizeof p);
  if (length) memcpy(at + sizeof p, data, length);
  z.fill += 20 + length;
  write_ahead(zone);
  return 1;
}

int j_Stop(int zone, const char* name) {
  State& s = state();
  if (zone < 0 || zone >= kZones || s.gop_buf == nullptr) return 0;
  JEnc& z = s.enc[zone];
  if (z.rec_full) {
    printf("mode = %d record already ended: its zone is full\n", zone);
    return 1;
  }
  s.stop = true;
  const uint16_t frames0 = s.entry.frames[0], frames1 = s.entry.frames[1];
  uint32_t t = now();
  j_WriteFrame(zone, 0, kMediaControl, kKindControl, 1, "w", 0, t);
  // A record that never saw its first key frame stores no packet, so it gets
  // no user-data block either: its entry must not name one.
  if (z.usr_pos > 4 && !s.wait_key) {
    const uint32_t used = z.usr_pos;
    j_WriteFrame(zone, 0, kMediaControl, kKindControl, kUserDataSize, s.usr_buf, 0, 0);
    s.entry.usr_sector = z.gop.cur;
    s.entry.usr_length = used;
    j_WriteFrame(zone, 0, kMediaControl, kKindControl, 1, "w", 0, t);
  }
  if (s.entry.start_time == 0) {
    printf("start tt = %d", static_cast<int>(s.entry.start_time));
    return 1;
  }
  s.entry.stop_time = now();
  if (name && name[0] != ' ') copy_name(s.entry.name, name);
  s.entry.frames[0] = frames0;
  s.entry.frames[1] = frames1;
  printf("mode = %d file_info.frame[0] = %d file_info.name = %s\n", zone, frames0, s.entry.name);
  if (!write_entry(zone, z.list_index, s.entry, "j_ListUpdate", false)) return 0;
  s.stop = false;
  return 1;
}

}  // namespace qrx
