// The store's process-wide state and the internals shared by its sources.
#pragma once

#include <mutex>

#include "media/record/qrx/qrx.h"

namespace qrx {

constexpr uint32_t kDefaultGopBuffer = 0x300000;
// The largest GOP the recorder writes; a reader's buffer is never smaller.
constexpr uint32_t kReaderGopBuffer = 0x400000;
constexpr uint32_t kUserDataSize = 0x80000;
constexpr uint32_t kMaxPacket = 0x100000;  // longest packet the recovery scan believes
constexpr int kRecoveryGops = 60;
// Gathered packets go to the card in pieces of this size while the GOP grows,
// from a buffer still in the cache; the header follows at the flush.
constexpr uint32_t kWriteAhead = 0x40000;

// Record state of one zone.
struct JEnc {
  int fd = -1;
  uint8_t progress = 0;
  uint32_t list_index = 0;
  uint32_t fill = 0;      // bytes of packets in the GOP buffer
  uint32_t written = 48;  // GOP buffer bytes [48, written) already on the card
  uint32_t usr_pos = 0;
  bool located = false;          // the write position comes from the card
  uint32_t last_start_code = 0;  // of the GOP written last (its XMG record)
  uint32_t last_record_count = 0;
  uint32_t last_gop_count = 0;
  QrxGopHeader gop{};  // the zone's current GOP: cur is where it goes
  // The record started last in the zone: no GOP written for it may reach its
  // first sector, so it is ended while its stop still fits before it.
  uint32_t rec_start = 0;    // its first sector (0: none started since QRX_Init)
  uint32_t rec_gops = 0;     // its GOPs on the card
  uint32_t rec_largest = 0;  // bytes of packets of its largest GOP
  bool rec_full = false;     // ended by the store for having filled the zone
};

// Playback (and recovery scan) state.
struct JDec {
  int fd = -1;
  QrxGopHeader gop{};
  int zone = 0;
  uint32_t offset = 0;       // next packet within the loaded GOP's data
  uint32_t seek_offset = 0;  // where the next GOP loaded starts: a seek's key frame
  bool loaded = false;
  uint32_t gops_read = 0;
  uint32_t start_code = 0;  // of the record being played, from its first packet
  // The record being played: every GOP of it carries its start code and
  // record counter; the first GOP of another record ends it.
  uint32_t rec_code = 0;
  uint32_t rec_count = 0;
  bool rec_gone = false;        // no GOP of the record at its start: nothing to play
  uint32_t gop_pos = 0;         // sector of the loaded (or next) GOP
  uint32_t rec_start = 0;       // the record's first GOP, where its seeks walk from
  uint32_t last_gop_count = 0;  // of the GOP read before, so a looping chain ends
  uint8_t audio_head[10]{};
  bool audio_seen = false;
  uint32_t found_sector = 0;
  // What QRX_FindFile found, so that its playback knows the record.
  int found_zone = -1;
  uint32_t found_code = 0;
  uint32_t found_count = 0;
};

struct State {
  uint32_t zone[8] = {kZoneBase, 0, 0, 0, 0, 0, 0, 0};
  JEnc enc[kZones];
  uint8_t error = 0;
  uint32_t gop_size = kDefaultGopBuffer;
  uint32_t sector_size = kSector;
  uint8_t check_pos[2] = {3, 14};
  bool read_only = false;
  bool initialised = false;

  uint8_t* gop_buf = nullptr;  // writer: header + packets of the GOP being gathered
  uint32_t gop_buf_size = 0;
  uint8_t* usr_buf = nullptr;  // "GSEN" + G-sensor samples of the current record
  uint8_t* rd_buf = nullptr;   // reader: one whole GOP
  uint32_t rd_buf_size = 0;

  QrxListEntry entry{};
  F_INFO finfo{};
  uint8_t info_byte = 0;
  bool wait_key = false;
  bool stop = false;
  char play_file[128]{};

  JDec dec;
};

State& state();
// The process-wide lock taken around every frame put.
std::mutex& lock();

inline uint32_t zone_start(int z) { return state().zone[2 * z]; }
inline uint32_t zone_stop(int z) { return state().zone[2 * z + 1]; }
// A zone can be written only inside the store's own area, with its stop above
// its start; a card without (or with a foreign) layout header has no such zone.
bool zone_usable(int z);
// The zone a store name belongs to, by its first letter.
int zone_of_name(const char* name);

// ---- Raw sector I/O (bytes transferred, or 0; failures set the error flag) ----
int open_card();  // descriptor or -1
void close_card(int fd);
uint32_t Fs_Write(int fd, uint32_t sector, uint32_t offset, const void* data, uint32_t length);
uint32_t Fs_Read(int fd, uint32_t sector, uint32_t offset, void* buffer, uint32_t size);
void sync_card(int fd);

// ---- Layout ----
int j_GetDiskSize();
// The zone boundaries of the percentages on this card (the percentages as
// used); false, with the reason printed, when the card cannot hold them.
// With report the computation is printed as the layout is written.
bool plan_layout(int percent[4], uint32_t zone[8], bool report);
int j_WriteLayout(int fd, int event, int normal, int parking, int reserved);
// Reads the layout header; takes its boundaries when they are sound.
bool load_layout(int fd);

// ---- Write path ----
int j_Start(int zone, const char* name);
int j_WriteFrame(int zone, int stream, int media, int kind, uint32_t length, const void* data, uint32_t time,
                 uint32_t word2);
int j_Stop(int zone, const char* name);
int j_FlushGop(int zone);
int j_InitStartGop(int fd, int zone);

// ---- Reading ----
// A GOP header that may stand at sector of zone.
bool gop_header_valid(const QrxGopHeader& h, uint32_t sector);
// ... and linked into the zone's ring as the write path links it.
bool gop_header_linked(const QrxGopHeader& h, uint32_t sector, int zone);
// Whether a GOP's data is what its writer put there: packets back to back,
// each with the packet magic, filling the GOP's data size exactly. Data
// that a power cut kept from the card (stale bytes of an older lap, a torn
// sector) fails this.
bool gop_data_sound(const uint8_t* data, uint32_t size);
// Sectors that a GOP of bytes of packets (and its header) takes.
constexpr uint32_t gop_sectors(uint32_t bytes) { return ((bytes + 48) >> 9) + 1; }
uint32_t j_RecoveryEndPos(int zone);
// Continues the zone after its newest GOP (at QRX_Init).
bool locate_zone(int zone);
// Completes the zone's record that was cut off (at QRX_Init with recovery).
bool recover_zone(int zone);

}  // namespace qrx
