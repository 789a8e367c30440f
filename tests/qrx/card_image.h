// Reads a store's sectors straight from the emulated card's image, beside
// the store, so tests check what is really on the card.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board/emu/mmc_card.h"
#include "media/record/qrx/qrx.h"

namespace qrxtest {

// Card sizes in 1 KB blocks.
constexpr uint64_t kCard8G = 7774208;     // zones 550000-3090000, 3100000-10840000, ...
constexpr uint64_t kCardSmall = 1450000;  // zone 0 holds 20000 sectors (20/50/20/10)

inline std::shared_ptr<board::emu::MmcCard> card() { return board::emu::device<board::emu::MmcCard>("/dev/mmcblk0"); }

inline std::vector<uint8_t> read_bytes(uint64_t sector, size_t len, uint32_t offset = 0) {
  card()->ensure_image();
  std::vector<uint8_t> out(len);
  int fd = ::open(card()->image_path().c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  ssize_t n = ::pread(fd, out.data(), len, static_cast<off_t>(sector * 512 + offset));
  ::close(fd);
  if (n < 0) n = 0;
  out.resize(static_cast<size_t>(n));
  return out;
}

template <class T>
T read_record(uint64_t sector, uint32_t offset = 0) {
  T t{};
  auto b = read_bytes(sector, sizeof t, offset);
  if (b.size() == sizeof t) memcpy(&t, b.data(), sizeof t);
  return t;
}

inline void write_bytes(uint64_t sector, const void* data, size_t len, uint32_t offset = 0) {
  card()->ensure_image();
  int fd = ::open(card()->image_path().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data, len, static_cast<off_t>(sector * 512 + offset)), static_cast<ssize_t>(len));
  ::close(fd);
}

// The text of a device file (such as the emulated /proc/partitions).
inline std::string read_text(const char* path) {
  std::string text;
  int fd = board_open(path, O_RDONLY);
  if (fd < 0) return text;
  char buf[256];
  ssize_t n;
  while ((n = board_read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  board_close(fd);
  return text;
}

inline bool all_zero(const std::vector<uint8_t>& b) {
  for (uint8_t c : b)
    if (c) return false;
  return true;
}

// One packet as it was put, or as it lies on the card.
struct Packet {
  uint8_t stream, media, kind;
  uint32_t time, word2;
  std::vector<uint8_t> data;
};

// A GOP read back from the card: its header and packets.
struct Gop {
  qrx::QrxGopHeader header;
  std::vector<Packet> packets;
};

inline Gop read_gop(uint32_t sector) {
  Gop g{};
  g.header = read_record<qrx::QrxGopHeader>(sector);
  auto data = read_bytes(sector, g.header.size, 48);
  size_t off = 0;
  while (off + 20 <= data.size()) {
    qrx::QrxPacketHeader p;
    memcpy(&p, data.data() + off, 20);
    EXPECT_EQ(p.magic, qrx::kPacketMagic) << "packet at " << off << " of GOP " << sector;
    EXPECT_EQ(p.zero, 0);
    if (p.magic != qrx::kPacketMagic || off + 20 + p.length > data.size()) break;
    g.packets.push_back({p.stream, p.media, p.kind, p.time, p.word2,
                         std::vector<uint8_t>(data.begin() + off + 20, data.begin() + off + 20 + p.length)});
    off += 20 + p.length;
  }
  EXPECT_EQ(off, data.size()) << "GOP " << sector << " holds whole packets only";
  return g;
}

// The file information the recorder hands the store at start-up.
inline F_INFO recorder_info() {
  F_INFO f{};
  f.code[0] = 0;
  f.code[1] = 1;
  f.frame_rate[0] = 30;
  f.frame_rate[1] = 15;
  f.height[0] = 720;
  f.width[0] = 1280;
  f.height[1] = 480;
  f.width[1] = 640;
  f.sample_rate = 8000;
  f.bits = 16;
  f.channels = 1;
  return f;
}

// A video payload as the encoder hands it: the 6-byte delimiter, a start code.
inline std::vector<uint8_t> video_payload(size_t len, uint8_t seed) {
  std::vector<uint8_t> v(std::max<size_t>(len, 10));
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  const uint8_t head[10] = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1};
  memcpy(v.data(), head, 10);
  return v;
}

}  // namespace qrxtest
