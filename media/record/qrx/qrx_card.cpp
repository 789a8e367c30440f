// Raw sector I/O, the layout header and the configuration block.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "board/board.h"
#include "board/mmc.h"
#include "media/record/qrx/qrx_internal.h"

namespace qrx {

// Moves bytes between the card and memory at sector addresses, and builds on that the zone
// boundaries and a configuration block kept in two copies. One process-wide State ties the parts
// together: its read_only flag picks the open mode and stops writes, its zone array holds the
// boundaries in force, and its error flag, once a transfer fails, stays set through later
// successful ones. Boundaries are computed from the card's size, checked, then written to the
// layout sector, and a later load checks them again before taking them. The configuration calls
// each open and close their own descriptor.
State& state() {
  static State s;
  return s;
}

std::mutex& lock() {
  static std::mutex m;
  return m;
}

// With the State's initial boundaries no zone passes: zone 0 has stop 0, and zones 1 to 3 start at
// 0, below kZoneBase. Recording therefore needs a layout to be written or loaded first.
bool zone_usable(int z) {
  if (z < 0 || z >= kZones) return false;
  return zone_start(z) >= kZoneBase && zone_stop(z) > zone_start(z);
}

int zone_of_name(const char* name) {
  // A null or empty name takes the default branch and so lands in zone 0, like any unlisted
  // letter.
  switch (name ? name[0] : 0) {
    case 'M':
    case 'P': return 2;
    case 'N':
    case 'R': return 1;
    case 'U': return 3;
    default: return 0;
  }
}

// ---- Raw sector I/O ---------------------------------------------------------

int open_card() {
  int fd = board_open(board::mmc::kCardDevice, state().read_only ? O_RDONLY : O_RDWR);
  if (fd < 0) printf("j_OpenCard: %s open error (%s)\n", board::mmc::kCardDevice, strerror(errno));
  return fd;
}

void close_card(int fd) {
  if (fd >= 0) board_close(fd);
}

void sync_card(int fd) {
  if (fd >= 0 && !state().read_only) board_fsync(fd);
}

// All or nothing for the caller: the result is length or 0. A 0 does not mean the card is
// unchanged, since part of the data may have been written before the failure. The read-only
// refusal leaves the error flag alone.
uint32_t Fs_Write(int fd, uint32_t sector, uint32_t offset, const void* data, uint32_t length) {
  State& s = state();
  if (s.read_only) {
    printf("Fs_Write refused: the store is read-only\n");
    return 0;
  }
  // The cast comes before the multiplication so that the product is not formed in 32 bits: sector
  // 69990000 is byte 35834880000, far beyond a uint32_t.
  off_t pos = static_cast<off_t>(sector) * kSector + offset;
  if (fd < 0 || board_lseek(fd, pos, SEEK_SET) != pos) {
    printf("Fs_Write lseek64 error \n");
    s.error = 1;
    return 0;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = board_write(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too; retrying on it could loop forever without progress.
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (done != length) {
    s.error = 1;
    return 0;
  }
  return length;
}

// A short read, such as one running past the end of the device, returns 0 although the front of
// the buffer may already be overwritten, so callers compare the result with the size they asked
// for.
uint32_t Fs_Read(int fd, uint32_t sector, uint32_t offset, void* buffer, uint32_t size) {
  State& s = state();
  off_t pos = static_cast<off_t>(sector) * kSector + offset;
  if (fd < 0 || board_lseek(fd, pos, SEEK_SET) != pos) {
    printf("Fs_Read lseek64 error \n");
    s.error = 1;
    return 0;
  }
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    ssize_t n = board_read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (done != size) {
    s.error = 1;
    return 0;
  }
  return size;
}

// ---- Layout -----------------------------------------------------------------

int j_GetDiskSize() {
  FILE* f = board_fopen(board::mmc::kPartitions, "r");
  if (!f) return 0;
  long long blocks = 0;
  bool found = false;
  // The loop below ends at the first text that does not parse as three numbers and a name, so
  // scanning has to begin beyond any heading.
  if (fseek(f, 28, SEEK_SET) == 0) {
    long long major, minor, n;
    char name[64];
    while (fscanf(f, "%lld %lld %lld %63s", &major, &minor, &n, name) == 4) {
      // The whole name must match, so a partition such as mmcblk0p1 is not mistaken for the card.
      if (strcmp(name, "mmcblk0") == 0) {
        blocks = n;
        found = true;
        break;
      }
    }
  }
  fclose(f);
  // Without the card's line there is no card: the blocks of another device
  // must not size the store.
  if (!found || blocks < 0) return 0;
  // Cards of 2 TB and more do not fit the count; the store uses only the
  // first 69990000 sectors of any large card anyway.
  blocks = std::min<long long>(blocks, INT_MAX);
  printf("   d_size = %lld\n", blocks * 2);
  return static_cast<int>(blocks);
}

namespace {

// The card's size in sectors, from the block device itself (0 if unknown).
uint64_t card_sectors(int fd) {
  uint64_t bytes = 0;
  if (fd >= 0 && board_ioctl(fd, BLKGETSIZE64, &bytes) == 0) return bytes / kSector;
  return 0;
}

// Zones must lie in the store's area, in order, each stop above its start,
// with the gap after every stop on the card.
bool boundaries_sound(const uint32_t* zone, uint64_t sectors, char* why, size_t why_len) {
  uint64_t floor = kZoneBase;
  for (int z = 0; z < kZones; ++z) {
    uint64_t start = zone[2 * z], stop = zone[2 * z + 1];
    // A sectors value of 0 means the size is unknown and drops only the end-of-card test. The sums
    // are 64-bit, so a stop near the 32-bit limit cannot wrap round and pass.
    if (start < floor || stop <= start || (sectors && stop + kZoneGap > sectors)) {
      snprintf(why, why_len, "zone %d would be %llu-%llu", z, static_cast<unsigned long long>(start),
               static_cast<unsigned long long>(stop));
      return false;
    }
    floor = stop + kZoneGap;
  }
  return true;
}

}  // namespace

// Changes percent in place when it falls back to the defaults, so the caller must store these
// values and not its own. The zone array is filled even when the result is false and must then be
// ignored.
bool plan_layout(int percent[4], uint32_t zone[8], bool report) {
  int& event = percent[0];
  int& normal = percent[1];
  int& parking = percent[2];
  int& reserved = percent[3];
  if (event < 0 || normal < 0 || parking < 0 || reserved < 0) {
    printf("j_WriteLayout: negative zone percentage refused\n");
    return false;
  }
  if (event + normal + parking + reserved > 100) {
    event = 20;
    normal = 50;
    parking = 20;
    reserved = 10;
  }
  int64_t blocks = j_GetDiskSize();
  // Rounds the card down to a multiple of 100000 sectors, one block being two sectors: 31166976
  // blocks give 623 units, so disk is 62300000, end 62290000 and p 623000.
  int64_t units = blocks / 50000;
  int64_t disk = units * 100000;
  if (report) printf("disk = %d\n ", static_cast<int>(disk));
  int64_t end, p;
  if (disk > 70000000) {
    if (report) printf("org disk size = %d\n", static_cast<int>(disk));
    end = 69990000;
    p = 700000;
  } else {
    end = disk - 10000;
    p = disk / 100;
  }
  int64_t z[8];
  z[0] = kZoneBase;
  // With p at 623000 and 20 percent, zone 0 stops at 12450000 and zone 1 starts at 12460000. A
  // percentage of 0 here gives -10000, which the range check below refuses.
  z[1] = event * p - 10000;
  z[2] = event * p;
  z[3] = (event + normal) * p - 10000;
  z[4] = (event + normal) * p;
  z[5] = (event + normal + parking) * p - 10000;
  z[6] = (event + normal + parking) * p;
  // The last zone takes whatever is left up to end, so reserved itself never enters the
  // boundaries. The max gives it 10000 sectors when the other three use up the full 100 percent.
  z[7] = std::max(end, z[6] + 10000);
  if (report) {
    printf("event = %d, nor = %d, par = %d, res = %d \n\n", event, normal, parking, reserved);
    printf(
        "m_Event start = %d, stop = %d, \nnormal start = %d, stop = %d  \nm_Parking start = %d, stop = %d,\n"
        "reserv start = %d,stop = %d\n",
        static_cast<int>(z[0]), static_cast<int>(z[1]), static_cast<int>(z[2]), static_cast<int>(z[3]),
        static_cast<int>(z[4]), static_cast<int>(z[5]), static_cast<int>(z[6]), static_cast<int>(z[7]));
  }

  // A small card puts zones below their starts or into the management and
  // file-system areas; the store never writes there.
  char why[96] = "";
  bool fits = true;
  for (int i = 0; i < 8; ++i) {
    // Range is judged before clamping, because a clamped value could pass for a real boundary.
    if (z[i] < 0 || z[i] > 0xFFFFFFFFLL) fits = false;
    zone[i] = static_cast<uint32_t>(std::clamp<int64_t>(z[i], 0, 0xFFFFFFFFLL));
  }
  uint64_t sectors = static_cast<uint64_t>(blocks) * 2;
  // The blocks test is needed besides the boundary check, which skips the end of the card when
  // sectors is 0.
  if (!fits || blocks <= 0 || !boundaries_sound(zone, sectors, why, sizeof why)) {
    printf("j_WriteLayout: card of %lld KB is too small for the store's zones (%s)\n", static_cast<long long>(blocks),
           why[0] ? why : "no card size");
    return false;
  }
  return true;
}

int j_WriteLayout(int fd, int event, int normal, int parking, int reserved) {
  State& s = state();
  int percent[4] = {event, normal, parking, reserved};
  uint32_t zone[8];
  // A refused plan leaves both the State and the card's header untouched.
  if (!plan_layout(percent, zone, true)) return 0;
  memcpy(s.zone, zone, sizeof zone);
  QrxLayoutHeader h{};
  h.magic = kLayoutMagic;
  memcpy(h.zone, zone, sizeof zone);
  // Each value fits a byte: the plan leaves none negative and a sum of at most 100.
  for (int i = 0; i < 4; ++i) h.percent[i] = static_cast<uint8_t>(percent[i]);
  h.magic2 = kLayoutMagic;
  return Fs_Write(fd, kLayoutSector, 0, &h, sizeof h) == sizeof h ? 1 : 0;
}

// An unreadable header or a foreign magic leaves the boundaries in force as they were; a header
// with unsound boundaries resets them.
bool load_layout(int fd) {
  State& s = state();
  QrxLayoutHeader h{};
  if (Fs_Read(fd, kLayoutSector, 0, &h, sizeof h) != sizeof h || h.magic != kLayoutMagic) return false;
  char why[96] = "";
  if (!boundaries_sound(h.zone, card_sectors(fd), why, sizeof why)) {
    printf("QRX layout header not usable: %s\n", why);
    // These values make zone_usable refuse all four zones.
    const uint32_t defaults[8] = {kZoneBase, 0, 0, 0, 0, 0, 0, 0};
    memcpy(s.zone, defaults, sizeof defaults);
    return false;
  }
  memcpy(s.zone, h.zone, sizeof h.zone);
  return true;
}

}  // namespace qrx

using namespace qrx;

int QRX_GetError() { return state().error; }

// A result of 1 says only that the sector was read. Without the layout magic the outputs keep
// their old values, so callers should preset them.
int QRX_GetLayout(uint8_t* event, uint8_t* normal, uint8_t* parking, uint8_t* reserved) {
  int fd = open_card();
  if (fd < 0) return 0;
  QrxLayoutHeader h{};
  bool read = Fs_Read(fd, kLayoutSector, 0, &h, sizeof h) == sizeof h;
  close_card(fd);
  if (!read) return 0;
  if (h.magic == kLayoutMagic) {
    if (event) *event = h.percent[0];
    if (normal) *normal = h.percent[1];
    if (parking) *parking = h.percent[2];
    if (reserved) *reserved = h.percent[3];
  }
  return 1;
}

// Returns used space in sectors, while the two outputs are in KB, hence the halving.
uint32_t QRX_GetZoneSize(int zone, uint32_t* size_kb, uint32_t* used_kb) {
  if (zone < 0 || zone >= kZones) return static_cast<uint32_t>(zone);
  const State& s = state();
  uint32_t start = zone_start(zone), stop = zone_stop(zone);
  uint32_t total = stop > start ? stop - start : 0;
  uint32_t used;
  // Once the zone has wrapped, all but one stretch counts as used: a zone of 11900000 sectors
  // reports 11650000, or 5825000 KB.
  if (s.enc[zone].gop.wrap)
    used = total > kXmgStretch ? total - kXmgStretch : 0;
  else
    used = s.enc[zone].gop.cur > start ? s.enc[zone].gop.cur - start : 0;
  if (size_kb) *size_kb = total / 2;
  if (used_kb) *used_kb = used / 2;
  return used;
}

// ---- Configuration block ----------------------------------------------------

namespace {

// The length bound also protects the copy out of the data array in QRX_GetConfig.
bool config_valid(const QrxConfigBlock& b) { return b.magic == kConfigMagic && b.length <= kConfigData; }

bool write_config(int fd, uint32_t sector, const QrxConfigBlock& b) {
  bool ok = Fs_Write(fd, sector, 0, &b, sizeof b) == sizeof b;
  // Syncing before returning keeps the two copies in order: the second is not begun until the
  // first has been flushed.
  sync_card(fd);
  return ok;
}

}  // namespace

int QRX_PutConfig(const uint8_t* data, uint32_t length) {
  if (length > kConfigData || (length && !data)) return 0;
  int fd = open_card();
  if (fd < 0) return 0;
  QrxConfigBlock old, fresh;
  int ok = 0;
  // The old block goes to the backup before the primary is overwritten, so an interrupted update
  // leaves a copy for QRX_CheckConfig to restore. An invalid primary refuses the update, so a new
  // card needs that check first.
  if (Fs_Read(fd, kConfigPrimary, 0, &old, sizeof old) == sizeof old && config_valid(old) &&
      write_config(fd, kConfigBackup, old)) {
    memset(&fresh, 0, sizeof fresh);
    fresh.magic = kConfigMagic;
    fresh.length = length;
    if (length) memcpy(fresh.data, data, length);
    ok = write_config(fd, kConfigPrimary, fresh) ? 1 : 0;
  }
  close_card(fd);
  return ok;
}

// On entry capacity is the buffer's size, and on success it becomes the block's length; on failure
// it is unchanged.
int QRX_GetConfig(uint8_t* buffer, uint32_t* capacity) {
  if (!capacity) return 0;
  int fd = open_card();
  if (fd < 0) return 0;
  QrxConfigBlock b;
  bool read = Fs_Read(fd, kConfigPrimary, 0, &b, sizeof b) == sizeof b;
  close_card(fd);
  if (!read) return 0;
  printf(" CONFIG_ORG = %d, config.start = %x  config.size = %d\n ", static_cast<int>(kConfigPrimary), b.magic,
         static_cast<int>(b.length));
  // The length must be strictly below the capacity: a block of 100 bytes needs a capacity of at
  // least 101.
  if (!config_valid(b) || b.length >= *capacity || (b.length && !buffer)) return 0;
  memcpy(buffer, b.data, b.length);
  *capacity = b.length;
  return 1;
}

// Both copies must be readable, or nothing is repaired and the result is 0.
int QRX_CheckConfig() {
  int fd = open_card();
  if (fd < 0) return 0;
  QrxConfigBlock primary, backup;
  int ok = 0;
  if (Fs_Read(fd, kConfigBackup, 0, &backup, sizeof backup) == sizeof backup &&
      Fs_Read(fd, kConfigPrimary, 0, &primary, sizeof primary) == sizeof primary) {
    bool p = config_valid(primary), b = config_valid(backup);
    // Two valid copies are left alone even if they differ, which is normal after an update, as the
    // backup then holds the previous contents.
    if (p && b) {
      ok = 1;
    } else if (b) {
      ok = write_config(fd, kConfigPrimary, backup);
    } else if (p) {
      ok = write_config(fd, kConfigBackup, primary);
    } else {
      // With neither copy valid, both become an empty block of length 0, which lets QRX_PutConfig
      // work from then on.
      memset(&primary, 0, sizeof primary);
      primary.magic = kConfigMagic;
      ok = write_config(fd, kConfigPrimary, primary) && write_config(fd, kConfigBackup, primary);
    }
  }
  close_card(fd);
  return ok;
}
