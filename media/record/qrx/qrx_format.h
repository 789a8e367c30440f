// The QRX store's on-card records and map. Every field is little-endian and
// a sector is 512 bytes; the recorder writes these records and the player
// reads them back, so each layout is fixed and checked here.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

static_assert(std::endian::native == std::endian::little, "the card is little-endian");

namespace qrx {

constexpr uint32_t kSector = 512;

// ---- Card map (sectors of /dev/mmcblk0) ----
constexpr uint32_t kLayoutSector = 480001;
constexpr uint32_t kXmgArea = 480002;  // + 3010 x zone
constexpr uint32_t kXmgAreaStride = 3010;
constexpr uint32_t kXmgAreaSectors = 3000;
constexpr uint32_t kListArea = 499042;  // + 10010 x zone
constexpr uint32_t kListAreaStride = 10010;
constexpr uint32_t kListEntries = 10000;
constexpr uint32_t kConfigPrimary = 539082;
constexpr uint32_t kConfigBackup = 539087;
constexpr uint32_t kZoneBase = 550000;    // first sector of zone 0
constexpr uint32_t kZoneGap = 10000;      // sectors between a zone's stop and the next start
constexpr uint32_t kXmgStretch = 250000;  // sectors per XMG slot
constexpr uint32_t kXmgSlots = 1000;
constexpr int kZones = 4;

constexpr uint32_t xmg_area(int zone) { return kXmgArea + kXmgAreaStride * static_cast<uint32_t>(zone); }
constexpr uint32_t list_area(int zone) { return kListArea + kListAreaStride * static_cast<uint32_t>(zone); }

// ---- Magic values ----
constexpr uint32_t kLayoutMagic = 0xABCDABCDu;
constexpr uint32_t kXmgMarker = 0xCCCCCCCCu;
constexpr uint32_t kConfigMagic = 0x0ABCDEF0u;
constexpr uint32_t kPacketMagic = 0xDCDCDCDCu;
constexpr uint32_t kStartCodeBase = 0xA5A5A500u;
constexpr bool is_start_code(uint32_t code) { return (code & 0xFFFFFF00u) == kStartCodeBase; }

// Packet media, kinds and streams.
enum : uint8_t { kMediaControl = 0, kMediaVideo = 1, kMediaAudio = 2, kMediaGSensor = 3, kMediaGps = 4 };
enum : uint8_t { kKindOther = 0, kKindKey = 1, kKindControl = 5 };
enum : uint8_t { kStreamGps = 5, kStreamGSensor = 6 };

struct QrxLayoutHeader {
  uint32_t magic;
  uint32_t zone[8];  // start and stop sector of zones 0..3, in pairs
  uint8_t percent[4];
  uint32_t reserved;
  uint32_t magic2;
};
static_assert(sizeof(QrxLayoutHeader) == 48 && std::is_standard_layout_v<QrxLayoutHeader>);
static_assert(offsetof(QrxLayoutHeader, percent) == 36 && offsetof(QrxLayoutHeader, magic2) == 44);

struct QrxXmgBlock {
  uint32_t marker;
  uint32_t sector;  // a GOP header of the zone
  uint32_t start_code;
  uint32_t record_count;
  uint32_t gop_count;
};
static_assert(sizeof(QrxXmgBlock) == 20 && std::is_standard_layout_v<QrxXmgBlock>);

constexpr uint32_t kConfigData = 2040;
struct QrxConfigBlock {
  uint32_t magic;
  uint32_t length;
  uint8_t data[kConfigData];
};
static_assert(sizeof(QrxConfigBlock) == 2048 && std::is_standard_layout_v<QrxConfigBlock>);

struct QrxGopHeader {
  uint32_t start_code;  // 0xA5A5A5nn, nn = the record's file code
  uint32_t prev;
  uint32_t cur;
  uint32_t next;
  uint8_t wrap;
  uint8_t zero[15];
  uint32_t gop_count;     // GOPs written in the zone before this one
  uint32_t record_count;  // records started in the zone, this one included
  uint32_t size;          // bytes of packets after the header
  uint32_t time;          // seconds since 1970
};
static_assert(sizeof(QrxGopHeader) == 48 && std::is_standard_layout_v<QrxGopHeader>);
static_assert(offsetof(QrxGopHeader, wrap) == 16 && offsetof(QrxGopHeader, gop_count) == 32);

struct QrxPacketHeader {
  uint32_t magic;
  uint8_t media;
  uint8_t kind;
  uint8_t stream;
  uint8_t zero;
  uint32_t length;
  uint32_t time;
  uint32_t word2;
};
static_assert(sizeof(QrxPacketHeader) == 20 && std::is_standard_layout_v<QrxPacketHeader>);

constexpr size_t kNameLen = 40;
constexpr size_t kExtraLen = 120;
// One per record, at the start of its list sector. Per-channel fields hold
// room for sixteen channels; the store fills channels 0 and 1.
struct QrxListEntry {
  char name[kNameLen];
  uint32_t start_sector;
  uint32_t start_code;
  uint8_t code[2];
  uint8_t extra_len;
  uint8_t pad51;
  uint8_t frame_rate[16];
  uint16_t frames[16];
  uint32_t bytes[16];
  int16_t height[16];
  int16_t width[16];
  uint32_t start_time;
  uint32_t stop_time;
  uint32_t usr_sector;
  uint32_t usr_length;
  uint8_t gps;
  uint8_t pad245[7];
  uint32_t zero252;
  int32_t sample_rate;
  uint8_t bits;
  uint8_t channels;
  uint8_t pad262[2];
  uint8_t extra[kExtraLen];
};
static_assert(sizeof(QrxListEntry) == 384 && std::is_standard_layout_v<QrxListEntry>);
static_assert(offsetof(QrxListEntry, code) == 48 && offsetof(QrxListEntry, extra_len) == 50);
static_assert(offsetof(QrxListEntry, frame_rate) == 52 && offsetof(QrxListEntry, frames) == 68);
static_assert(offsetof(QrxListEntry, bytes) == 100 && offsetof(QrxListEntry, height) == 164);
static_assert(offsetof(QrxListEntry, width) == 196 && offsetof(QrxListEntry, start_time) == 228);
static_assert(offsetof(QrxListEntry, usr_sector) == 236 && offsetof(QrxListEntry, gps) == 244);
static_assert(offsetof(QrxListEntry, zero252) == 252 && offsetof(QrxListEntry, sample_rate) == 256);
static_assert(offsetof(QrxListEntry, bits) == 260 && offsetof(QrxListEntry, extra) == 264);

}  // namespace qrx
