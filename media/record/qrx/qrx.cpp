// The store's public interface: start-up, the lock, buffers, settings, and
// the preparation of a card (store format, partition table).
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "board/board.h"
#include "board/mmc.h"
#include "media/record/qrx/qrx_internal.h"
#include "platform/zel_time.h"

using namespace qrx;

namespace {

uint8_t* alloc_zeroed(uint32_t size) { return static_cast<uint8_t*>(calloc(1, size)); }

void release(uint8_t*& p) {
  free(p);
  p = nullptr;
}

}  // namespace

int QRX_Init(int zones, int recovery, uint32_t gop_buffer_size) {
  State& s = state();
  if (gop_buffer_size > s.gop_size) s.gop_size = gop_buffer_size;
  s.error = 0;
  zones = std::clamp(zones, 0, kZones);
  for (int z = 0; z < zones; ++z) {
    if (s.enc[z].fd < 0) s.enc[z].fd = open_card();
    if (s.enc[z].fd < 0) return 0;
  }
  for (int z = 0; z < zones; ++z)
    if (!locate_zone(z)) return 0;
  if (s.gop_buf && s.gop_buf_size < s.gop_size) release(s.gop_buf);
  if (!s.gop_buf) {
    // Room past the size for the zeroed end of a GOP's last sector and the
    // cleared header after it.
    s.gop_buf = alloc_zeroed(s.gop_size + kSector + 48);
    s.gop_buf_size = s.gop_buf ? s.gop_size : 0;
  }
  if (!s.usr_buf) s.usr_buf = alloc_zeroed(kUserDataSize);
  if (!s.gop_buf || !s.usr_buf) return 0;
  if (s.dec.fd < 0) s.dec.fd = open_card();
  if (s.dec.fd < 0) return 0;
  int ok = 1;
  if (recovery && !s.read_only)
    for (int z = 0; z < zones; ++z)
      if (!recover_zone(z)) ok = 0;
  s.initialised = true;
  return ok;
}

int QRX_Deinit() {
  // Start and stop take the same lock; a record being started or stopped
  // ends before its buffers go.
  std::lock_guard<std::mutex> guard(qrx::lock());
  State& s = state();
  printf("free(J_Edata) \n");
  free(s.gop_buf);
  printf("free(usr_buf) \n");
  free(s.usr_buf);
  free(s.rd_buf);
  for (const JEnc& z : s.enc) close_card(z.fd);
  close_card(s.dec.fd);
  // The next start may find another card (or the player may open the store
  // for its reads): nothing of this one is kept, not its zone boundaries,
  // error flag or read-only use, nor the settings, GOP buffer size and file
  // information its caller gave. The store starts as in a fresh process.
  s = State{};
  return 1;
}

int QRX_SetParam(uint8_t check_pos1, uint8_t check_pos2) {
  state().check_pos[0] = check_pos1;
  state().check_pos[1] = check_pos2;
  return 1;
}

int QRX_SetFileInfo(F_INFO info) {
  printf("Set_File_Info(F_INFO f_info)\n");
  info.extra_len = std::min<uint8_t>(info.extra_len, kExtraLen);
  state().finfo = info;
  return 1;
}

int QRX_Lock() {
  qrx::lock().lock();
  return 1;
}

int QRX_Unlock() {
  qrx::lock().unlock();
  return 1;
}

uint32_t QRX_Noop(uint32_t word) { return word; }

int QRX_SetReadOnly(int on) {
  state().read_only = on != 0;
  return 1;
}

// Start and stop run on the sink's channel 0 while channel 1 may be putting
// frames; they share the GOP buffer and the live entry, so they take the
// same lock as every frame put.
int QRX_Start(int zone, const char* name) {
  std::lock_guard<std::mutex> guard(qrx::lock());
  return j_Start(zone, name);
}

int QRX_CanRecord(int zone) {
  std::lock_guard<std::mutex> guard(qrx::lock());
  const State& s = state();
  if (zone < 0 || zone >= kZones || s.read_only || !s.gop_buf || !s.usr_buf) return 0;
  const JEnc& z = s.enc[zone];
  return z.fd >= 0 && z.located && z.gop.cur != 0 && zone_usable(zone) ? 1 : 0;
}

int QRX_PutFrame(int zone, int stream, int media, int kind, uint32_t length, const void* data, uint32_t, uint32_t time,
                 uint32_t word2) {
  return j_WriteFrame(zone, stream, media, kind, length, data, time, word2);
}

int QRX_Stop(int zone, const char* name) {
  std::lock_guard<std::mutex> guard(qrx::lock());
  return j_Stop(zone, name);
}

int QRX_AllocBuffers() {
  State& s = state();
  // The player calls this without QRX_Init: it only reads a card that the
  // recorder may be writing.
  if (!s.initialised) s.read_only = true;
  const uint32_t size = std::max(s.gop_size, kReaderGopBuffer);
  if (s.rd_buf && s.rd_buf_size < size) release(s.rd_buf);
  // A kept buffer is zeroed again; a new one comes zeroed, and clearing it
  // once more would only touch every page of it.
  const bool kept = s.rd_buf != nullptr;
  if (!s.rd_buf) {
    s.rd_buf = alloc_zeroed(size);
    if (!s.rd_buf) return 0;
    s.rd_buf_size = size;
  }
  if (s.dec.fd < 0) {
    s.dec = JDec{};
    s.dec.fd = open_card();
    if (s.dec.fd < 0) return 0;
  }
  if (kept) memset(s.rd_buf, 0, s.rd_buf_size);
  return 1;
}

int QRX_FreeBuffer() {
  State& s = state();
  release(s.rd_buf);
  s.rd_buf_size = 0;
  return 0;
}

int QRX_Format(int event, int normal, int parking, int reserved) {
  State& s = state();
  if (s.read_only) return 0;
  int fd = open_card();
  if (fd < 0) return 0;
  printf("format _start\n");
  // A card too small for the zones is refused before anything on it is
  // cleared; the header itself is written after the cleared areas.
  int percent[4] = {event, normal, parking, reserved};
  uint32_t planned[8];
  bool ok = plan_layout(percent, planned, false);
  static const uint8_t zeros[51200] = {};
  if (ok) {
    printf("j_ClearBlockZone _start\n");
    for (int z = 0; z < kZones && ok; ++z)
      for (uint32_t off = 0; off < kXmgAreaSectors && ok; off += 100)
        ok = Fs_Write(fd, xmg_area(z) + off, 0, zeros, sizeof zeros) == sizeof zeros;
  }
  if (ok) {
    printf("j_ClearListZone _start\n");
    for (int z = 0; z < kZones && ok; ++z)
      for (uint32_t off = 0; off < kListEntries && ok; off += 100)
        ok = Fs_Write(fd, list_area(z) + off, 0, zeros, sizeof zeros) == sizeof zeros;
  }
  ok = ok && j_WriteLayout(fd, event, normal, parking, reserved) == 1;
  for (int z = 0; z < kZones && ok; ++z) {
    s.enc[z].last_start_code = s.enc[z].last_record_count = s.enc[z].last_gop_count = 0;
    ok = j_InitStartGop(fd, z) == 1;
  }
  if (ok) {
    sync_card(fd);
    printf("### QRX System Format Ok ###\n");
  }
  close_card(fd);
  return ok ? 1 : 0;
}

int QRX_Partition(int units) {
  if (state().read_only) return 0;
  if (units <= 0) {
    printf("QRX_Partition: partition size %d refused\n", units);
    return 0;
  }
  int fd = open_card();
  if (fd < 0) return 0;
  // A card whose size cannot be read is left untouched: its table would be
  // written blind.
  unsigned long total = 0;
  if (board_ioctl(fd, BLKGETSIZE, &total) != 0 || total == 0) {
    printf("QRX_Partition: card size unknown, nothing written\n");
    close_card(fd);
    return 0;
  }
  static const uint8_t zeros[5120] = {};
  bool ok = true;
  for (uint32_t sector = 0; sector <= 46080 && ok; sector += 5120)
    ok = Fs_Write(fd, sector, 0, zeros, sizeof zeros) == sizeof zeros;
  sync_card(fd);
  close_card(fd);
  if (!ok) return 0;

  fd = open_card();
  if (fd < 0) return 0;
  int sector_size = 0;
  if (board_ioctl(fd, BLKSSZGET, &sector_size) == 0 && sector_size != static_cast<int>(kSector))
    printf("Note: sector size is %d (not %d)\n", sector_size, static_cast<int>(kSector));
  struct hd_geometry geo {};
  uint32_t heads, spt;
  if (board_ioctl(fd, HDIO_GETGEO, &geo) == 0 && geo.heads && geo.sectors) {
    heads = geo.heads;
    spt = geo.sectors;
  } else {
    heads = 1;
    spt = static_cast<uint32_t>(std::max<unsigned long>(total, 1));
  }
  auto chs = [&](uint32_t lba, uint8_t* out) {
    uint32_t cyl = lba / spt / heads;
    out[0] = static_cast<uint8_t>((lba / spt) % heads);
    out[1] = static_cast<uint8_t>((lba % spt + 1) | (((cyl >> 8) & 3) << 6));
    out[2] = static_cast<uint8_t>(cyl & 0xFF);
  };
  uint8_t mbr[512] = {};
  uint8_t* p = mbr + 446;
  const uint32_t first = 63, length = static_cast<uint32_t>(std::min(units, 200)) * 2048;
  p[0] = 0;
  chs(first, p + 1);
  p[4] = 0x83;
  chs(first + length - 1, p + 5);
  memcpy(p + 8, &first, 4);
  memcpy(p + 12, &length, 4);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  if (Fs_Write(fd, 0, 0, mbr, sizeof mbr) != sizeof mbr) {
    printf("2end Part disk \n");
    close_card(fd);
    return 0;
  }
  sync_card(fd);
  ZEL_Sleep_Msec(2000);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (board_ioctl(fd, BLKRRPART, nullptr) == 0) break;
    ZEL_Sleep_Msec(1);
  }
  sync_card(fd);
  ZEL_Sleep_Msec(2000);
  printf("part Disk Ok \n");
  sync_card(fd);
  ZEL_Sleep_Msec(10);
  close_card(fd);
  return 1;
}

int QRX_SetPlayFile(const char* name) {
  State& s = state();
  memset(s.play_file, 0, sizeof s.play_file);
  if (name) strncpy(s.play_file, name, sizeof s.play_file - 1);
  printf("Play_File = %s \n", s.play_file);
  return 1;
}

int QRX_GetPlayFile(char* buffer) {
  State& s = state();
  if (buffer) memcpy(buffer, s.play_file, strlen(s.play_file));
  printf("pfile = %s \n", s.play_file);
  return 1;
}

int QRX_SetInfoByte(uint8_t value) {
  state().info_byte = value;
  return 1;
}

uint8_t QRX_GetInfoByte() { return state().info_byte; }
