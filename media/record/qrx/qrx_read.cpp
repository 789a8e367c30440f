// The reading side: each zone's newest GOP, recovery of a cut-off record,
// playback reads, lists.
#include <string.h>
#include <time.h>

#include <cstdlib>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "media/record/qrx/qrx_internal.h"
#include "platform/zel_time.h"

namespace qrx {

namespace {

bool in_zone(int zone, uint32_t sector) { return sector >= zone_start(zone) && sector < zone_stop(zone); }

}  // namespace

bool gop_header_valid(const QrxGopHeader& h, uint32_t sector) { return is_start_code(h.start_code) && h.cur == sector; }

// A header as the write path leaves it: its next sector follows from its size
// (or is the zone start after a wrap, or itself for a zone's first header).
// A header cut off by a power loss, or a foreign one, fails this.
bool gop_header_linked(const QrxGopHeader& h, uint32_t sector, int zone) {
  if (!gop_header_valid(h, sector) || !in_zone(zone, sector) || !in_zone(zone, h.next)) return false;
  if (h.next == sector) return true;
  const uint64_t after = uint64_t{sector} + ((uint64_t{h.size} + 48) >> 9) + 1;
  return h.next == after || (h.next == zone_start(zone) && after >= zone_stop(zone));
}

bool gop_data_sound(const uint8_t* data, uint32_t size) {
  uint32_t off = 0;
  while (off < size) {
    QrxPacketHeader p;
    if (size - off < sizeof p) return false;
    memcpy(&p, data + off, sizeof p);
    if (p.magic != kPacketMagic || p.length > size - off - sizeof p) return false;
    off += static_cast<uint32_t>(sizeof p) + p.length;
  }
  return true;
}

namespace {

// Whether the GOP whose header h stands at sector holds sound data.
bool gop_sound_at(int fd, const QrxGopHeader& h, uint32_t sector, std::vector<uint8_t>& buf) {
  if (h.size == 0) return true;
  if (h.size > kReaderGopBuffer) return false;
  buf.resize(h.size);
  return Fs_Read(fd, sector, 48, buf.data(), h.size) == h.size && gop_data_sound(buf.data(), h.size);
}

// The newest GOP of the chain whose data is sound, from the one the walk
// ended at back along the previous sectors. With every header written after
// its data has been synced only a header torn by a power cut could lead here;
// a few steps cover a card written otherwise.
uint32_t newest_sound(int fd, int zone, uint32_t at) {
  constexpr int kSteps = 3;
  std::vector<uint8_t> buf;
  for (int step = 0; step < kSteps; ++step) {
    QrxGopHeader h{};
    if (Fs_Read(fd, at, 0, &h, sizeof h) != sizeof h || !gop_header_linked(h, at, zone) || h.next == at) return at;
    if (gop_sound_at(fd, h, at, buf)) return at;
    printf("QRX zone %d: the GOP at %u does not hold the data its header names\n", zone, at);
    QrxGopHeader p{};
    if (h.prev == at || Fs_Read(fd, h.prev, 0, &p, sizeof p) != sizeof p || !gop_header_linked(p, h.prev, zone) ||
        p.next != at || p.gop_count + 1 != h.gop_count)
      return at;
    at = h.prev;
  }
  return at;
}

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
      // A slot is taken only when the GOP it names is there as the slot
      // says, with its start code and counters. A garbled slot, or one whose
      // GOP a later lap overwrote, says nothing of where the zone ends: the
      // chain walk from the last slot that holds (or from the zone start)
      // finds it.
      QrxGopHeader h{};
      if (Fs_Read(fd, b.sector, 0, &h, sizeof h) != sizeof h || !gop_header_linked(h, b.sector, zone) ||
          h.start_code != b.start_code || h.record_count != b.record_count || h.gop_count != b.gop_count) {
        printf("QRX zone %d: XMG slot %u does not name a GOP of the zone\n", zone, slot);
        continue;
      }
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
        if (Fs_Read(fd, b.sector, 0, &h, sizeof h) == sizeof h && gop_header_linked(h, b.sector, zone)) pos = b.sector;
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

  // Walk the chain from there to its newest GOP. The GOP counter grows by
  // one per GOP written in the zone, so where it stops growing the chain has
  // left the newest lap: a GOP of an older lap whose cleared header after the
  // newest did not reach the card (or a record that once ran over its own
  // start) follows. Within a lap the sectors grow; a second step backwards
  // means the walk went round (a corrupt card).
  uint32_t last = pos, at = pos;
  bool have_prev = false;
  uint32_t prev_records = 0, prev_gops = 0;
  int backwards = 0;
  for (;;) {
    QrxGopHeader h{};
    if (Fs_Read(fd, at, 0, &h, sizeof h) != sizeof h) {
      printf(" Error Read  Desk %s %d rec_pos = %d \n", "/dev/mmcblk0", zone, static_cast<int>(at));
      break;
    }
    if (!gop_header_linked(h, at, zone)) break;
    if (have_prev && (h.record_count < prev_records || h.gop_count <= prev_gops)) break;
    last = at;
    have_prev = true;
    prev_records = h.record_count;
    prev_gops = h.gop_count;
    if (h.next == at) break;
    if (h.next < at && ++backwards > 1) break;
    at = h.next;
  }
  last = newest_sound(fd, zone, last);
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
  z.rec_start = 0;
  z.rec_full = false;
  uint32_t sector = j_RecoveryEndPos(zone);
  if (!zone_usable(zone)) {
    printf("QRX zone %d: no usable layout header on the card; the zone cannot record\n", zone);
    return false;
  }
  printf(">>>> Recovery rec_pos  = %d\n", static_cast<int>(sector));
  QrxGopHeader h{};
  if (Fs_Read(z.fd, sector, 0, &h, sizeof h) != sizeof h) return false;
  const uint32_t start = zone_start(zone);
  if (!gop_header_linked(h, sector, zone)) {
    // No GOP at all (a zone never initialised): the zone starts afresh.
    h = QrxGopHeader{};
    h.start_code = kStartCodeBase;
    h.prev = h.cur = h.next = sector = start;
  }
  z.gop = h;
  // Whatever else the card's header holds, the zone's next headers carry
  // zeros where the layout has no field.
  memset(z.gop.zero, 0, sizeof z.gop.zero);
  z.gop.size = 0;
  // Writing goes on after the newest GOP, which becomes the previous one.
  z.gop.prev = sector;
  z.gop.cur = h.next;
  if (h.next != sector) z.gop.gop_count = h.gop_count + 1;
  z.last_start_code = h.start_code;
  z.last_record_count = h.record_count;
  z.last_gop_count = h.gop_count;
  z.located = true;
  // A header left where the next GOP goes (one whose data did not reach the
  // card) is cleared, as the write path clears it, so that it can never name
  // the next GOP's data before that GOP's own header is written.
  QrxGopHeader after{};
  if (!s.read_only && z.gop.cur != start && z.gop.cur != sector &&
      Fs_Read(z.fd, z.gop.cur, 0, &after, sizeof after) == sizeof after && is_start_code(after.start_code)) {
    static const uint8_t zeros[48] = {};
    if (Fs_Write(z.fd, z.gop.cur, 0, zeros, sizeof zeros) != sizeof zeros) return false;
    sync_card(z.fd);
  }
  printf(">>>> Recovery new rec_pos  = %d\n", static_cast<int>(z.gop.cur));
  return true;
}

namespace {

bool read_entry(int fd, int zone, uint32_t index, QrxListEntry* e) {
  return Fs_Read(fd, list_area(zone) + index % kListEntries, 0, e, sizeof *e) == sizeof *e;
}

// A zone's list entries, newest first from record counter n, read from the
// card a block of sectors at a time.
class NewestFirst {
 public:
  NewestFirst(int fd, int zone, uint32_t n) : fd_(fd), zone_(zone), n_(n), block_(kBlock * kSector) {}
  bool next(QrxListEntry* e) {
    if (i_ >= n_ || i_ >= kListEntries) return false;
    const uint32_t idx = (n_ - 1 - i_) % kListEntries;
    ++i_;
    if (!have_ || idx < lo_ || idx >= hi_) {
      const uint32_t lo = idx >= kBlock - 1 ? idx - (kBlock - 1) : 0, bytes = (idx - lo + 1) * kSector;
      if (Fs_Read(fd_, list_area(zone_) + lo, 0, block_.data(), bytes) != bytes) {
        failed_ = true;
        return false;
      }
      lo_ = lo;
      hi_ = idx + 1;
      have_ = true;
    }
    memcpy(e, block_.data() + (idx - lo_) * kSector, sizeof *e);
    return true;
  }
  // The record counter that the GOPs of the entry returned last carry.
  uint32_t counter() const { return n_ - (i_ - 1); }
  // The list ended at a read failure, not at its oldest entry.
  bool failed() const { return failed_; }

 private:
  static constexpr uint32_t kBlock = 64;
  int fd_, zone_;
  uint32_t n_, i_ = 0, lo_ = 0, hi_ = 0;
  bool have_ = false, failed_ = false;
  std::vector<uint8_t> block_;
};

// The zone's newest GOP header (false when the zone holds none).
bool newest_header(int zone, int fd, QrxGopHeader* h) {
  if (zone < 0 || zone >= kZones) return false;
  uint32_t sector = j_RecoveryEndPos(zone);
  if (!zone_usable(zone) || Fs_Read(fd, sector, 0, h, sizeof *h) != sizeof *h) return false;
  return gop_header_linked(*h, sector, zone);
}

// Whether the GOP at a sector belongs to the record with this start code
// and record counter: the ring has not overwritten it with another record.
bool gop_of_record(const QrxGopHeader& h, uint32_t sector, int zone, uint32_t code, uint32_t count) {
  return gop_header_linked(h, sector, zone) && h.start_code == code && h.record_count == count;
}

enum class Lookup { found, gone, unknown };

// Whether the counter-th record of the zone, of this entry, still starts
// where its entry says (unknown when its first sector cannot be read).
Lookup record_present(int fd, int zone, const QrxListEntry& e, uint32_t counter) {
  if (!in_zone(zone, e.start_sector)) return Lookup::gone;
  QrxGopHeader h{};
  if (Fs_Read(fd, e.start_sector, 0, &h, sizeof h) != sizeof h) return Lookup::unknown;
  return gop_of_record(h, e.start_sector, zone, e.start_code, counter) ? Lookup::found : Lookup::gone;
}

// An entry's name begins with name (compared within the 40-byte field).
bool name_matches(const QrxListEntry& e, const char* name) {
  size_t n = strnlen(name, kNameLen + 1);
  if (n > kNameLen) return false;
  return strncmp(e.name, name, n) == 0;
}

// The newest entry of the zone whose name begins with name and whose record
// still starts where the entry says (with its record counter in counter).
// Gone only when the whole list was read and no such record is there.
Lookup find_entry(int zone, const char* name, QrxListEntry* out, uint32_t* counter = nullptr) {
  if (!name || zone < 0 || zone >= kZones) return Lookup::unknown;
  int fd = open_card();
  if (fd < 0) return Lookup::unknown;
  Lookup result = Lookup::unknown;
  QrxGopHeader h{};
  if (newest_header(zone, fd, &h)) {
    NewestFirst entries(fd, zone, h.record_count);
    QrxListEntry e{};
    bool unread = false;
    result = Lookup::gone;
    while (result == Lookup::gone && entries.next(&e)) {
      if (!name_matches(e, name)) continue;
      const Lookup here = record_present(fd, zone, e, entries.counter());
      if (here != Lookup::found) {
        if (here == Lookup::gone) printf("QRX zone %d: %.40s is overwritten\n", zone, e.name);
        unread = unread || here == Lookup::unknown;
        continue;
      }
      *out = e;
      if (counter) *counter = entries.counter();
      result = Lookup::found;
    }
    if (result == Lookup::gone && (unread || entries.failed())) result = Lookup::unknown;
  }
  close_card(fd);
  return result;
}

// A G-sensor sample that the sensor really produced: an empty slot of the
// sensor queue has all three axes zero.
bool real_sample(const uint8_t* p, uint32_t length) {
  if (length < 24) return true;
  static const uint8_t zero[24] = {};
  return memcmp(p, zero, 24) != 0;
}

// Counts the packets of a record that was never stopped and collects its
// G-sensor samples into the user-data buffer, from its first GOP on, over
// at most max_gops GOPs. *sample_len gets the length of its G-sensor
// packets (0 when it has none).
void scan_unfinished(int zone, QrxListEntry& e, uint32_t counter, uint8_t* buf, uint32_t buf_size, uint32_t max_gops,
                     uint32_t* sample_len) {
  State& s = state();
  JEnc& z = s.enc[zone];
  int fd = z.fd;
  printf(" Recovery Mode = %d Check_pos = %d, frmae[0] = %d, size[0] = %d\n", zone, static_cast<int>(e.start_sector),
         e.frames[0], static_cast<int>(e.bytes[0]));
  uint32_t frames[2] = {0, 0}, bytes[2] = {0, 0};
  // The chain leaves the record at a GOP of another record; where the GOP
  // counter stops growing it has gone round the zone.
  uint32_t pos = e.start_sector, last_gop = 0;
  *sample_len = 0;
  for (uint32_t i = 0; i < max_gops; ++i) {
    QrxGopHeader h{};
    if (Fs_Read(fd, pos, 0, &h, sizeof h) != sizeof h || !gop_header_linked(h, pos, zone)) {
      printf("else  = %d\n", static_cast<int>(pos));
      break;
    }
    if (uint64_t{h.size} + 48 > buf_size || Fs_Read(fd, pos, 0, buf, 48 + h.size) != 48 + h.size) {
      printf(" my_Gop data read  rtn = 0\n");
      break;
    }
    if (!gop_data_sound(buf + 48, h.size)) {
      printf("else  = %d\n", static_cast<int>(pos));
      break;
    }
    if (h.next == pos) {
      printf("end of record\n");
      break;
    }
    if (h.start_code != e.start_code || h.record_count != counter) {
      printf(" J_PRE.file_code = 0x%x\n", h.start_code);
      break;
    }
    if (i > 0 && h.gop_count <= last_gop) {
      printf("end of record\n");
      break;
    }
    last_gop = h.gop_count;
    uint32_t off = 0;
    while (off + sizeof(QrxPacketHeader) <= h.size) {
      QrxPacketHeader p;
      memcpy(&p, buf + 48 + off, sizeof p);
      if (p.magic != kPacketMagic || p.length == 0) break;
      if (p.media >= 7 || p.length > kMaxPacket || p.length > h.size - off - sizeof p) {
        printf(" packet skip next = %d  \n", static_cast<int>(h.next));
        break;
      }
      const uint8_t* payload = buf + 48 + off + sizeof p;
      if ((p.media == kMediaVideo || p.media == kMediaAudio) && p.stream < 2) {
        bytes[p.stream] += p.length + 20;
        if (p.media == kMediaVideo) frames[p.stream] += 1;
      } else if (p.media == kMediaGSensor && p.stream == kStreamGSensor) {
        *sample_len = p.length;
        if (uint64_t{z.usr_pos} + p.length <= kUserDataSize) {
          memcpy(s.usr_buf + z.usr_pos, payload, p.length);
          if (real_sample(payload, p.length)) z.usr_pos += p.length;
        }
      }
      off += sizeof p + p.length;
    }
    pos = h.next;
  }
  e.frames[0] = static_cast<uint16_t>(frames[0]);
  e.frames[1] = static_cast<uint16_t>(frames[1]);
  e.bytes[0] = bytes[0];
  e.bytes[1] = bytes[1];
  printf("Recovery  Mode  %d complete  frame[0] = %d , frame[1] = %d size[0] = %d size[1] = %d \n", zone, frames[0],
         frames[1], static_cast<int>(bytes[0]), static_cast<int>(bytes[1]));
}

// The G-sensor block of a record whose stop wrote it before the power went:
// the stop's GOPs follow the record's media in its chain, so the chain is
// walked by its headers alone (the scan above counts only the first GOPs).
// The block's GOP sector, with its header in *block, or 0 when the record
// has none.
uint32_t stop_block(int fd, int zone, const QrxListEntry& e, uint32_t counter, QrxGopHeader* block) {
  uint32_t pos = e.start_sector, last_gop = 0;
  const uint32_t most = zone_stop(zone) - zone_start(zone);
  for (uint32_t i = 0; i < most; ++i) {
    QrxGopHeader h{};
    if (Fs_Read(fd, pos, 0, &h, sizeof h) != sizeof h || !gop_header_linked(h, pos, zone) || h.next == pos ||
        h.start_code != e.start_code || h.record_count != counter || (i > 0 && h.gop_count <= last_gop))
      return 0;
    if (h.size == sizeof(QrxPacketHeader) + kUserDataSize) {
      QrxPacketHeader p{};
      char tag[4] = {};
      if (Fs_Read(fd, pos, sizeof h, &p, sizeof p) == sizeof p && p.magic == kPacketMagic && p.media == kMediaControl &&
          p.kind == kKindControl && p.length == kUserDataSize &&
          Fs_Read(fd, pos, sizeof h + sizeof p, tag, sizeof tag) == sizeof tag && memcmp(tag, "GSEN", 4) == 0) {
        *block = h;
        return pos;
      }
    }
    last_gop = h.gop_count;
    pos = h.next;
  }
  return 0;
}

// The length the stop gave a G-sensor block: "GSEN" and whole samples up to
// the last one that is not empty (the rest of the block is zero).
uint32_t block_length(const uint8_t* block, uint32_t sample_len) {
  const uint32_t unit = sample_len ? sample_len : static_cast<uint32_t>(sizeof(GSensorSample));
  uint32_t end = kUserDataSize;
  while (end > 4 && block[end - 1] == 0) --end;
  const uint64_t samples = std::max<uint64_t>((uint64_t{end} - 4 + unit - 1) / unit, 1);
  return static_cast<uint32_t>(std::min<uint64_t>(4 + samples * unit, kUserDataSize));
}

}  // namespace

bool recover_zone(int zone) {
  State& s = state();
  JEnc& z = s.enc[zone];
  if (!z.located || !s.gop_buf || !s.usr_buf) return false;
  // A zone that never had a record has nothing to complete.
  if (z.gop.record_count == 0) {
    printf(" mode = %d No recovry  Complete File\n", zone);
    return true;
  }
  const uint32_t index = (z.gop.record_count - 1) % kListEntries;
  QrxListEntry e{};
  if (!read_entry(z.fd, zone, index, &e)) return false;
  if (e.start_sector == 0 || !in_zone(zone, e.start_sector)) {
    printf(" mode = %d No recovry  Complete File\n", zone);
    return true;
  }
  // A stop that wrote the record's G-sensor block had counted the whole
  // record; when the power went before its entry was on the card (or in
  // the middle of that write, which leaves the entry's first fields only),
  // the entry does not name the block. The stop is finished as it would
  // have ended: the whole record counted, the entry naming that block, and
  // no second block.
  const bool unfinished = e.frames[0] == 0 && e.frames[1] == 0 && e.bytes[0] == 0;
  QrxGopHeader block{};
  const uint32_t block_at = unfinished || e.usr_length == 0 ? stop_block(z.fd, zone, e, z.gop.record_count, &block) : 0;
  if (!unfinished && !block_at) {
    printf(" mode = %d No recovry  Complete File\n", zone);
    return true;
  }
  // A reader's buffer holds any GOP the recorder writes; borrow it when there is one.
  const uint32_t size = std::max(s.gop_size, kReaderGopBuffer);
  const bool borrowed = s.rd_buf && s.rd_buf_size >= size;
  uint8_t* buf = borrowed ? s.rd_buf : static_cast<uint8_t*>(malloc(size));
  if (!buf) return false;
  memset(s.usr_buf, 0, kUserDataSize);
  memcpy(s.usr_buf, "GSEN", 4);
  z.usr_pos = 4;
  uint32_t sample_len = 0;
  scan_unfinished(zone, e, z.gop.record_count, buf, size,
                  block_at ? zone_stop(zone) - zone_start(zone) : static_cast<uint32_t>(kRecoveryGops), &sample_len);
  bool ok = true;
  if (block_at) {
    ok = Fs_Read(z.fd, block_at, sizeof block + sizeof(QrxPacketHeader), buf, kUserDataSize) == kUserDataSize;
    e.usr_sector = block_at;
    e.usr_length = ok ? block_length(buf, sample_len) : 4;
    e.stop_time = block.time;
    s.wait_key = false;
    s.stop = false;
    // The stop's last end marker, which goes to the card with the next GOP.
    ok = j_WriteFrame(zone, 0, kMediaControl, kKindControl, 1, "w", 0, block.time) == 1 && ok;
    printf(">>>> Recovery mode = %d: the stop had written the G-sensor block at %d (%d bytes); the stop is finished\n",
           zone, static_cast<int>(block_at), static_cast<int>(e.usr_length));
  }
  if (!borrowed) free(buf);
  if (!block_at && z.usr_pos > 4) {
    s.wait_key = false;
    s.stop = false;
    const uint32_t used = z.usr_pos, t = static_cast<uint32_t>(ZEL_Get_Time_Sec());
    ok = j_WriteFrame(zone, 0, kMediaControl, kKindControl, kUserDataSize, s.usr_buf, 0, 0) == 1;
    e.usr_sector = z.gop.cur;
    e.usr_length = used;
    ok = ok && j_WriteFrame(zone, 0, kMediaControl, kKindControl, 1, "w", 0, t) == 1;
    printf(">>>> End of Recevery cur_pos = %d gsen_pos = %d, gsen_size = %d list = %d\n", static_cast<int>(z.gop.cur),
           static_cast<int>(e.usr_sector), static_cast<int>(e.usr_length), static_cast<int>(index));
  }
  ok = ok && Fs_Write(z.fd, list_area(zone) + index, 0, &e, sizeof e) == sizeof e;
  sync_card(z.fd);
  return ok;
}

}  // namespace qrx

using namespace qrx;

uint32_t QRX_FindFile(int zone, const char* name) {
  QrxListEntry e{};
  uint32_t counter = 0;
  if (find_entry(zone, name, &e, &counter) != Lookup::found) return 0;
  JDec& d = state().dec;
  d.found_sector = e.start_sector;
  d.found_zone = zone;
  d.found_code = e.start_code;
  d.found_count = counter;
  return e.start_sector;
}

int j_FindFileEntry(int zone, const char* name, QrxListEntry* entry) {
  QrxListEntry e{};
  if (!entry || find_entry(zone, name, &e) != Lookup::found) return 0;
  *entry = e;
  return 1;
}

int QRX_HasRecord(int zone, const char* name) {
  QrxListEntry e{};
  switch (find_entry(zone, name, &e)) {
    case Lookup::found: return 1;
    case Lookup::gone: return 0;
    default: return -1;
  }
}

int QRX_PlaybackStart(int zone, uint32_t start_sector) {
  State& s = state();
  JDec& d = s.dec;
  if (d.fd < 0 || !s.rd_buf) return 0;
  // Until a record is found here, reads report the end: a record that was
  // not found (sector 0) never plays on with the one played before.
  d.rec_gone = true;
  d.loaded = false;
  if (start_sector == 0 || zone < 0 || zone >= kZones) return 0;
  d.gops_read = 0;
  d.zone = zone;
  d.start_code = 0;
  d.audio_seen = false;
  d.offset = 0;
  d.seek_offset = 0;
  d.gop_pos = start_sector;
  d.rec_start = start_sector;
  QrxGopHeader h{};
  if (Fs_Read(d.fd, start_sector, 0, &h, sizeof h) != sizeof h) return 0;
  d.gop = h;
  printf("Pb recovery prev = %d, cur = %d , next = %d\n", static_cast<int>(h.prev), static_cast<int>(h.cur),
         static_cast<int>(h.next));
  // The record QRX_FindFile found, or else the one whose GOP starts here.
  const bool found = start_sector == d.found_sector && zone == d.found_zone;
  d.rec_code = found ? d.found_code : h.start_code;
  d.rec_count = found ? d.found_count : h.record_count;
  if (!gop_header_valid(h, start_sector) || h.start_code != d.rec_code || h.record_count != d.rec_count) {
    printf("QRX_PlaybackStart: no record starts at %d\n", static_cast<int>(start_sector));
    return 0;
  }
  d.rec_gone = false;
  return 1;
}

int QRX_GetFrame(uint8_t* stream, uint8_t* media, uint8_t* kind, uint32_t* length, uint8_t* buffer, uint32_t* time) {
  State& s = state();
  JDec& d = s.dec;
  uint8_t st_ = 0, md_ = 0, kd_ = 0;
  uint32_t len_ = 0, tm_ = 0;
  if (!stream) stream = &st_;
  if (!media) media = &md_;
  if (!kind) kind = &kd_;
  if (!length) length = &len_;
  if (!time) time = &tm_;
  const uint32_t capacity = buffer ? *length : 0;
  *length = 0;
  if (d.fd < 0 || !s.rd_buf) return 3;
  if (d.rec_gone) return 2;

  while (!d.loaded) {
    QrxGopHeader h{};
    if (Fs_Read(d.fd, d.gop_pos, 0, &h, sizeof h) != sizeof h) {
      printf("else  = %d\n", static_cast<int>(d.gop_pos));
      return 3;
    }
    // Anything but the next GOP of the chain ends the record: a foreign
    // header, a header of another place, or a chain that loops back.
    if (!is_start_code(h.start_code) || h.cur != d.gop_pos || (d.gops_read > 0 && h.gop_count <= d.last_gop_count)) {
      printf("2 end of record\n");
      return 2;
    }
    // The first GOP of another record ends this one, however few GOPs it had.
    if (h.start_code != d.rec_code || h.record_count != d.rec_count) {
      printf(" J_DEC.file_code = 0x%x, J_DEC.my_gop.start_code = 0x%x,  \n", d.rec_code, h.start_code);
      return 2;
    }
    if (uint64_t{h.size} + 48 > s.rd_buf_size) {
      printf(" my_Gop data read  rtn = 0\n");
      return 3;
    }
    if (Fs_Read(d.fd, d.gop_pos, 0, s.rd_buf, 48 + h.size) != 48 + h.size) {
      printf(" my_Gop data read  rtn = 0\n");
      return 3;
    }
    // A GOP whose data is not what its header names (a power cut kept it
    // from the card) ends the record: nothing stale or torn is handed on.
    if ((zone_usable(d.zone) && !gop_header_linked(h, d.gop_pos, d.zone)) || !gop_data_sound(s.rd_buf + 48, h.size)) {
      printf("2 end of record\n");
      return 2;
    }
    d.gop = h;
    d.offset = d.seek_offset;
    d.seek_offset = 0;
    d.loaded = true;
    d.gops_read += 1;
    d.last_gop_count = h.gop_count;
    if (h.next == d.gop_pos) {
      printf("1 end of record\n");
      return 2;
    }
    // A GOP without packets (its header torn by a power cut, say) hands
    // out nothing: the chain goes on.
    if (h.size == 0) {
      d.gop_pos = h.next;
      d.loaded = false;
    }
  }

  const uint32_t size = d.gop.size;
  QrxPacketHeader p{};
  if (d.offset + sizeof p <= size) memcpy(&p, s.rd_buf + 48 + d.offset, sizeof p);
  if (d.offset + sizeof p <= size && p.magic == kPacketMagic && p.length != 0 &&
      p.length <= size - d.offset - sizeof p) {
    const uint8_t* payload = s.rd_buf + 48 + d.offset + sizeof p;
    bool skip_rest = false;
    if (d.start_code == 0) {
      d.start_code = d.gop.start_code;
      printf(" PB file = 0x%x \n", d.start_code);
    }
    if (p.media > 6 || p.stream > 8) {
      printf(" packet skip next = %d  \n", static_cast<int>(d.gop.next));
      skip_rest = true;
    } else if (p.length < capacity) {
      *stream = p.stream;
      *media = p.media;
      *kind = p.kind;
      *length = p.length;
      *time = p.time;
      memcpy(buffer, payload, p.length);
      static const uint8_t start_code[4] = {0, 0, 0, 1};
      if (p.media == kMediaVideo) {
        // A picture begins with the encoder's 6-byte delimiter and a start code.
        if (p.length < 10 || memcmp(payload + 6, start_code, 4) != 0) {
          memset(buffer, 0, p.length);
          *length = 0;
          skip_rest = true;
        }
      } else if (p.media == kMediaAudio) {
        // The sound keeps its time: the player places it beside the pictures
        // and restarts it after a seek, a scan or a resume at that time.
        if (p.time < 500) *length = 0;
        if (p.length >= 10) {
          if (d.audio_seen && memcmp(d.audio_head, payload, 10) == 0) {
            printf("audio start data skip \n");
            *length = 0;
          }
          memcpy(d.audio_head, payload, 10);
          d.audio_seen = true;
        }
      }
    } else {
      *stream = 8;
      *media = 6;
      *kind = 2;
      *length = 0;
      *time = 0;
    }
    if (!skip_rest) {
      d.offset += p.length + sizeof p;
      if (d.offset < size) return 0;
    }
  }
  // End of this GOP's packets: the next GOP of the chain.
  d.gop_pos = d.gop.next;
  d.loaded = false;
  return 0;
}

int QRX_PlaybackStop() {
  JDec& d = state().dec;
  const int fd = d.fd;
  d = JDec{};
  d.fd = fd;
  printf(" ^^^^^^^^^^^^^    j_PlaybackStop( )^^^^^^^ \n");
  return 1;
}

namespace {

// A GOP's header and the header of its first packet: both lie in its first
// sector, so a walk by them reads one sector a GOP.
struct GopHead {
  QrxGopHeader gop;
  QrxPacketHeader first;
};
static_assert(sizeof(GopHead) <= kSector);

// Walks the played record's GOPs from its start in chain order, handing each
// playable GOP (sector, heads) to visit until it answers false. A GOP of
// another record, a foreign or misplaced header, a chain that loops back and
// a GOP that ends the chain on itself end the walk, as they end the reads.
template <typename Visit>
void walk_record(JDec& d, Visit visit) {
  uint32_t pos = d.rec_start, last_count = 0;
  for (uint32_t walked = 0;; ++walked) {
    GopHead g{};
    if (Fs_Read(d.fd, pos, 0, &g, sizeof g) != sizeof g) return;
    const QrxGopHeader& h = g.gop;
    if (!gop_header_valid(h, pos) || (walked > 0 && h.gop_count <= last_count)) return;
    if (h.start_code != d.rec_code || h.record_count != d.rec_count || h.next == pos) return;
    last_count = h.gop_count;
    if (!visit(pos, g)) return;
    pos = h.next;
  }
}

bool starts_with_key0(const GopHead& g) {
  const QrxPacketHeader& p = g.first;
  return g.gop.size >= sizeof p && p.magic == kPacketMagic && p.media == kMediaVideo && p.kind == kKindKey &&
         p.stream == 0;
}

// A GOP of the played record as its first sector gives it.
struct GopAt {
  uint32_t sector;
  uint32_t size;
  uint32_t first_time;
};

// A key frame of a channel: its GOP (index into the record's GOPs) and the
// packet's offset in that GOP's data.
struct KeyAt {
  size_t gop = 0;
  uint32_t offset = 0;
  uint32_t time = 0;
  bool found = false;
};

// Hands each key frame of stream in a GOP to visit(offset, time), found by
// the packet headers alone, until it answers false (then false).
template <typename Visit>
bool gop_keys(int fd, const GopAt& g, uint8_t stream, Visit visit) {
  for (uint32_t offset = 0; offset + sizeof(QrxPacketHeader) <= g.size;) {
    QrxPacketHeader p{};
    if (Fs_Read(fd, g.sector, 48 + offset, &p, sizeof p) != sizeof p) break;
    if (p.magic != kPacketMagic || p.length == 0 || p.media > 6 || p.length > g.size - offset - sizeof p) break;
    if (p.media == kMediaVideo && p.kind == kKindKey && p.stream == stream && !visit(offset, p.time)) return false;
    offset += static_cast<uint32_t>(sizeof p) + p.length;
  }
  return true;
}

// The record's last key frame of stream timed at or before limit. Each
// channel's key frames follow each other in time along the chain, but only
// channel 0's open the GOPs: another channel's key frame is stored where it
// was encoded, before or after the channel-0 key frame of the same time. So
// the search goes on from the GOP channel 0 would seek to (start) until a
// later key frame, and back from it while none is found.
KeyAt last_key_at_or_before(int fd, const std::vector<GopAt>& gops, size_t start, uint8_t stream, uint32_t limit) {
  KeyAt key;
  for (size_t i = start; i < gops.size(); ++i) {
    const bool more = gop_keys(fd, gops[i], stream, [&](uint32_t offset, uint32_t time) {
      if (time > limit) return false;
      key = {i, offset, time, true};
      return true;
    });
    if (!more) break;
  }
  for (size_t i = start; !key.found && i-- > 0;)
    gop_keys(fd, gops[i], stream, [&](uint32_t offset, uint32_t time) {
      if (time <= limit) key = {i, offset, time, true};
      return true;
    });
  return key;
}

// The first key frame of stream after the one at from (from the record's
// start without one).
KeyAt next_key(int fd, const std::vector<GopAt>& gops, uint8_t stream, const KeyAt& from) {
  KeyAt key;
  for (size_t i = from.found ? from.gop : 0; i < gops.size() && !key.found; ++i) {
    const bool skip = from.found && i == from.gop;
    gop_keys(fd, gops[i], stream, [&](uint32_t offset, uint32_t time) {
      if (skip && offset <= from.offset) return true;
      key = {i, offset, time, true};
      return false;
    });
  }
  return key;
}

// Positions the played record at a key frame of stream (not 0): with after
// the first one timed at or after time_ms, else the last one at or before it
// (the record's start when there is none). 1, or 0 without such a key frame.
int seek_stream(JDec& d, uint32_t time_ms, int after, uint8_t stream, uint32_t* key_time) {
  std::vector<GopAt> gops;
  size_t start = 0;
  bool past = false;
  walk_record(d, [&](uint32_t sector, const GopHead& g) {
    if (starts_with_key0(g)) {
      past = past || g.first.time > time_ms;
      if (!past) start = gops.size();
    }
    const bool timed = g.gop.size >= sizeof g.first && g.first.magic == kPacketMagic;
    gops.push_back({sector, g.gop.size, timed ? g.first.time : 0});
    return true;
  });
  KeyAt key;
  if (after) {
    const KeyAt before = time_ms > 0 ? last_key_at_or_before(d.fd, gops, start, stream, time_ms - 1) : KeyAt{};
    key = next_key(d.fd, gops, stream, before);
    if (!key.found) return 0;
  } else {
    key = last_key_at_or_before(d.fd, gops, start, stream, time_ms);
  }
  d.gop_pos = key.found ? gops[key.gop].sector : d.rec_start;
  d.seek_offset = key.offset;
  if (key_time) *key_time = key.found ? key.time : gops.empty() ? 0 : gops[0].first_time;
  return 1;
}

}  // namespace

int QRX_PlaybackSeek(uint32_t time_ms, int after, uint32_t* key_time, uint8_t stream) {
  State& s = state();
  JDec& d = s.dec;
  if (d.fd < 0 || !s.rd_buf || d.rec_gone || d.rec_start == 0) return 0;
  if (stream != 0) {
    if (seek_stream(d, time_ms, after, stream, key_time) != 1) return 0;
    d.loaded = false;
    d.offset = 0;
    d.gops_read = 0;
    d.audio_seen = false;
    return 1;
  }
  uint32_t best = after ? 0 : d.rec_start, best_time = 0;
  bool first = true;
  walk_record(d, [&](uint32_t sector, const GopHead& g) {
    if (first && !after) {
      first = false;
      if (g.gop.size >= sizeof g.first && g.first.magic == kPacketMagic) best_time = g.first.time;
    }
    if (!starts_with_key0(g)) return true;
    // GOPs follow each other in time: the first one past the target ends it.
    if (g.first.time > time_ms || (after && g.first.time == time_ms)) {
      if (after) {
        best = sector;
        best_time = g.first.time;
      }
      return false;
    }
    if (!after) {
      best = sector;
      best_time = g.first.time;
    }
    return true;
  });
  if (best == 0) return 0;
  d.gop_pos = best;
  d.seek_offset = 0;
  d.loaded = false;
  d.offset = 0;
  d.gops_read = 0;
  d.audio_seen = false;
  if (key_time) *key_time = best_time;
  return 1;
}

int QRX_PlaybackLastTime(uint8_t stream, uint32_t* time_ms) {
  State& s = state();
  JDec& d = s.dec;
  if (d.fd < 0 || d.rec_gone || d.rec_start == 0) return 0;
  uint32_t last_media = 0, size = 0, last = 0;
  walk_record(d, [&](uint32_t sector, const GopHead& g) {
    if (g.gop.size >= sizeof g.first && g.first.magic == kPacketMagic && g.first.media == kMediaVideo) {
      last_media = sector;
      size = g.gop.size;
      last = g.first.time;
    }
    return true;
  });
  if (last_media == 0) return 0;
  // The GOP opens with channel 0's picture; another channel's last one may
  // lie in it, or (a channel that stopped first) only in an earlier GOP,
  // whose time the opening picture's then stands for.
  bool found = stream == 0;
  for (uint32_t offset = 0; offset + sizeof(QrxPacketHeader) <= size;) {
    QrxPacketHeader p{};
    if (Fs_Read(d.fd, last_media, 48 + offset, &p, sizeof p) != sizeof p) break;
    if (p.magic != kPacketMagic || p.length == 0 || p.media > 6 || p.length > size - offset - sizeof p) break;
    if (p.media == kMediaVideo && p.stream == stream && (!found || p.time > last)) {
      last = p.time;
      found = true;
    }
    offset += sizeof p + p.length;
  }
  if (time_ms) *time_ms = last;
  return 1;
}

int QRX_Seek(int count, int limit) {
  State& s = state();
  JDec& d = s.dec;
  if (d.fd < 0 || d.found_sector == 0) return 0;
  int walked = 0;
  uint32_t pos = d.found_sector;
  const int most = limit > 0 ? std::min(count, limit) : count;
  while (walked < most) {
    QrxGopHeader h{};
    if (Fs_Read(d.fd, pos, 0, &h, sizeof h) != sizeof h || !gop_header_valid(h, pos)) break;
    printf("seek %d : prev = %d, cur = %d, next = %d, gop = %d\n", walked, static_cast<int>(h.prev),
           static_cast<int>(h.cur), static_cast<int>(h.next), static_cast<int>(h.gop_count));
    ++walked;
    if (h.next == pos) break;
    pos = h.next;
  }
  return walked;
}

namespace {

// Whether a record starting at sector is still whole: before the wrap every
// sector up to the newest GOP; after it, the newest lap and the older lap
// beyond the stretch that is being overwritten next.
bool still_valid(int zone, const QrxGopHeader& newest, uint32_t sector) {
  if (sector < zone_start(zone) || sector >= zone_stop(zone)) return false;
  if (sector <= newest.cur) return true;
  return newest.wrap && uint64_t{sector} >= uint64_t{newest.next} + kXmgStretch;
}

}  // namespace

int QRX_GetFileCnt(int zone) {
  State& s = state();
  int fd = open_card();
  if (fd < 0) return 0;
  int count = 0;
  QrxGopHeader h{};
  if (newest_header(zone, fd, &h)) {
    NewestFirst entries(fd, zone, h.record_count);
    uint32_t prev_code = 0;
    QrxListEntry e{};
    while (count < 999 && entries.next(&e)) {
      const uint8_t a = s.check_pos[0], b = s.check_pos[1];
      bool named = a < kNameLen && b < kNameLen && e.name[a] == '_' && e.name[b] == '_';
      bool in_order = count == 0 || (e.start_code & 0xFF) == ((prev_code - 1) & 0xFF);
      if (!named || !in_order || !is_start_code(e.start_code) || !still_valid(zone, h, e.start_sector) ||
          record_present(fd, zone, e, entries.counter()) != Lookup::found)
        break;
      prev_code = e.start_code;
      ++count;
    }
  }
  close_card(fd);
  printf("%d List_File_Info.list_cnt = %d\n", zone, count);
  return count;
}

int QRX_GetFileList(int zone, int maximum, char (*names)[kNameLen], uint32_t* durations, uint32_t* sizes) {
  if (maximum <= 0) return 0;
  int fd = open_card();
  if (fd < 0) return 0;
  int got = 0;
  QrxGopHeader h{};
  if (newest_header(zone, fd, &h)) {
    NewestFirst entries(fd, zone, h.record_count);
    QrxListEntry e{};
    while (got < maximum && entries.next(&e)) {
      // A record the ring has overwritten cannot be played: it is not listed.
      if (e.start_sector == 0 || record_present(fd, zone, e, entries.counter()) != Lookup::found) continue;
      if (names) {
        memcpy(names[got], e.name, kNameLen);
        names[got][kNameLen - 1] = 0;
      }
      if (durations) durations[got] = e.frame_rate[0] ? e.frames[0] / e.frame_rate[0] : 0;
      if (sizes) sizes[got] = e.bytes[0] + e.bytes[1];
      ++got;
    }
  }
  close_card(fd);
  printf("clist = %d\n", got);
  return got;
}

int QRX_GetListEntry(int zone, uint32_t index, QrxListEntry* entry) {
  if (!entry || zone < 0 || zone >= kZones || index >= kListEntries) return 0;
  int fd = open_card();
  if (fd < 0) return 0;
  bool ok = read_entry(fd, zone, index, entry);
  close_card(fd);
  return ok ? 1 : 0;
}

int j_DeleteFileEntry(int zone, const char* name) {
  // An empty name would match any entry.
  if (state().read_only || !name || !name[0] || zone < 0 || zone >= kZones) return 0;
  int fd = open_card();
  if (fd < 0) return 0;
  int done = 0;
  for (uint32_t i = 0; i < kListEntries && !done; ++i) {
    QrxListEntry e{};
    if (!read_entry(fd, zone, i, &e)) break;
    if (!name_matches(e, name)) continue;
    e.name[0] = 'D';
    done = Fs_Write(fd, list_area(zone) + i, 0, &e, sizeof e) == sizeof e ? 1 : 0;
    sync_card(fd);
  }
  close_card(fd);
  return done;
}

int j_ReadUserData(int zone, int index, const char* name, QrxUserData* out, uint8_t* buffer, uint32_t capacity) {
  if (!out) return 0;
  QrxListEntry e{};
  if (name) {
    zone = zone_of_name(name);
    if (!j_FindFileEntry(zone, name, &e)) return 0;
  } else if (index < 0 || !QRX_GetListEntry(zone, static_cast<uint32_t>(index), &e)) {
    return 0;
  }
  *out = QrxUserData{};
  out->info.extra_len = std::min<uint8_t>(e.extra_len, kExtraLen);
  memcpy(out->info.extra, e.extra, out->info.extra_len);
  out->info.code[0] = e.code[0];
  out->info.code[1] = e.code[1];
  out->info.frame_rate[0] = e.frame_rate[0];
  out->info.frame_rate[1] = e.frame_rate[1];
  out->info.sample_rate = e.sample_rate;
  out->info.bits = e.bits;
  out->info.channels = e.channels;
  for (int c = 0; c < 2; ++c) {
    out->info.height[c] = e.height[c];
    out->info.width[c] = e.width[c];
    out->frames[c] = e.frames[c];
  }
  out->start_time = e.start_time;
  out->stop_time = e.stop_time;
  if (e.usr_length == 0) {
    printf(" user data size = 0\n");
    return 1;
  }
  int fd = open_card();
  if (fd < 0) return 0;
  QrxGopHeader h{};
  QrxPacketHeader p{};
  // The block's GOP must be the record's own, not one the ring wrote since.
  bool ok = Fs_Read(fd, e.usr_sector, 0, &h, sizeof h) == sizeof h && gop_header_valid(h, e.usr_sector) &&
            h.start_code == e.start_code && h.size >= sizeof p &&
            Fs_Read(fd, e.usr_sector, 48, &p, sizeof p) == sizeof p && p.magic == kPacketMagic;
  if (ok) {
    uint32_t n = std::min({p.length, h.size - static_cast<uint32_t>(sizeof p), buffer ? capacity : 0u});
    ok = n == 0 || Fs_Read(fd, e.usr_sector, 48 + sizeof p, buffer, n) == n;
    if (ok) out->length = n;
  }
  close_card(fd);
  return ok ? 1 : 0;
}
