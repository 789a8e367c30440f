// Power cuts replayed from a card's write log. A recording is made once with
// the card keeping every write and sync; each cut then puts the card back
// to what it held at a chosen point of the log (every write synced before
// it on the card, the writes since then pending and landed, torn or dropped
// by a pattern), lets the store recover, and judges what comes back against
// a model of the log: which GOP headers were written, with which data, and
// when each GOP was synced or overwritten.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board/emu/card_cache.h"
#include "board/emu/mmc_card.h"
#include "media/record/qrx/qrx.h"
#include "tests/qrx/card_image.h"
#include "tests/qrx/store_reader.h"

namespace qrxtest {

// A GOP as the log wrote it: its header went to the card with write event
// `header`, and sync event `synced` made it durable.
struct LoggedGop {
  uint32_t sector = 0;
  qrx::QrxGopHeader h{};
  std::vector<Packet> packets;
  size_t header = 0;
  size_t synced = SIZE_MAX;
  size_t overwritten = SIZE_MAX;  // first later write into its sectors
};

// The model of a write log over the image the log started from.
class LogModel {
 public:
  // The GOPs of the zone whose sectors run from zone_start to zone_stop.
  LogModel(const std::vector<board::emu::CardEvent>& log, const std::string& image, uint32_t zone_start,
           uint32_t zone_stop)
      : log_(log), fd_(::open(image.c_str(), O_RDONLY)) {
    const uint64_t zone_lo = uint64_t{zone_start} * 512, zone_hi = uint64_t{zone_stop} * 512;
    for (size_t i = 0; i < log.size(); ++i) {
      const auto& e = log[i];
      if (e.sync) {
        for (size_t g : unsynced_) gops_[g].synced = i;
        unsynced_.clear();
        continue;
      }
      apply(e);
      // A later write into a GOP's sectors (its own header excepted).
      for (auto& g : gops_) {
        if (g.overwritten != SIZE_MAX || g.header >= i) continue;
        const uint64_t lo = uint64_t{g.sector} * 512, hi = lo + ((uint64_t{g.h.size} + 48) / 512 + 1) * 512;
        if (e.offset < hi && e.offset + e.data.size() > lo) g.overwritten = i;
      }
      if (e.data.size() == 48 && e.offset % 512 == 0 && e.offset >= zone_lo && e.offset < zone_hi) take_header(i, e);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  const std::vector<LoggedGop>& gops() const { return gops_; }
  // The GOPs of the record with this record counter, in the order written.
  std::vector<const LoggedGop*> record(uint32_t record_count) const {
    std::vector<const LoggedGop*> v;
    for (const auto& g : gops_)
      if (g.h.record_count == record_count) v.push_back(&g);
    return v;
  }

 private:
  void apply(const board::emu::CardEvent& e) {
    for (uint64_t at = e.offset; at < e.offset + e.data.size();) {
      const uint64_t sector = at / 512, in = at % 512;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(512 - in, e.offset + e.data.size() - at));
      auto& s = sector_(sector);
      memcpy(s.data() + in, e.data.data() + (at - e.offset), n);
      at += n;
    }
  }
  std::array<uint8_t, 512>& sector_(uint64_t sector) {
    auto it = shadow_.find(sector);
    if (it != shadow_.end()) return it->second;
    std::array<uint8_t, 512> s{};
    if (fd_ >= 0 && ::pread(fd_, s.data(), 512, static_cast<off_t>(sector * 512)) < 0) s.fill(0);
    return shadow_.emplace(sector, s).first->second;
  }
  std::vector<uint8_t> bytes(uint64_t offset, size_t len) {
    std::vector<uint8_t> out(len);
    for (size_t i = 0; i < len;) {
      const uint64_t at = offset + i;
      const size_t n = std::min<size_t>(512 - at % 512, len - i);
      memcpy(out.data() + i, sector_(at / 512).data() + at % 512, n);
      i += n;
    }
    return out;
  }
  void take_header(size_t i, const board::emu::CardEvent& e) {
    qrx::QrxGopHeader h;
    memcpy(&h, e.data.data(), sizeof h);
    const uint32_t sector = static_cast<uint32_t>(e.offset / 512);
    if (!qrx::is_start_code(h.start_code) || h.cur != sector || h.size == 0) return;
    LoggedGop g;
    g.sector = sector;
    g.h = h;
    g.header = i;
    const auto data = bytes(e.offset + 48, h.size);
    for (size_t off = 0; off + 20 <= data.size();) {
      qrx::QrxPacketHeader p;
      memcpy(&p, data.data() + off, 20);
      EXPECT_EQ(p.magic, qrx::kPacketMagic) << "the store wrote a header over data that is not whole";
      if (p.magic != qrx::kPacketMagic || off + 20 + p.length > data.size()) break;
      g.packets.push_back({p.stream, p.media, p.kind, p.time, p.word2,
                           std::vector<uint8_t>(data.begin() + static_cast<long>(off + 20),
                                                data.begin() + static_cast<long>(off + 20 + p.length))});
      off += 20 + p.length;
    }
    unsynced_.push_back(gops_.size());
    gops_.push_back(std::move(g));
  }

  const std::vector<board::emu::CardEvent>& log_;
  int fd_;
  std::unordered_map<uint64_t, std::array<uint8_t, 512>> shadow_;
  std::vector<LoggedGop> gops_;
  std::vector<size_t> unsynced_;
};

// Puts the card at a cut: the log's writes up to its last sync before event
// `at` (and the card's image as it was when the log began) are on the card,
// the writes after that sync, with `part` bytes of event `at`, were pending
// and go as the pattern says. The image keeps what the log applied
// durably so far; everything the cut (and whatever runs after it) writes is
// undone by the next call.
class CutReplayer {
 public:
  explicit CutReplayer(const std::vector<board::emu::CardEvent>& log)
      : log_(log), card_(card()), fd_(::open(card_->image_path().c_str(), O_RDWR)) {}
  ~CutReplayer() {
    finish();
    if (fd_ >= 0) ::close(fd_);
  }

  board::emu::CutResult cut(size_t at, size_t part, const board::emu::CutPattern& pattern) {
    finish();
    size_t last_sync = 0;
    bool any_sync = false;
    for (size_t i = std::min(at, log_.size()); i-- > 0;)
      if (log_[i].sync) {
        last_sync = i;
        any_sync = true;
        break;
      }
    const size_t durable_end = any_sync ? last_sync + 1 : 0;
    EXPECT_GE(durable_end, durable_) << "cuts are replayed in the log's order";
    for (; durable_ < durable_end; ++durable_) {
      const auto& e = log_[durable_];
      if (e.sync) continue;
      EXPECT_EQ(::pwrite(fd_, e.data.data(), e.data.size(), static_cast<off_t>(e.offset)),
                static_cast<ssize_t>(e.data.size()));
    }
    card_->keep_undo(true);
    card_->hold_unsynced(true);
    const int dev = board_open("/dev/mmcblk0", O_RDWR);
    for (size_t i = durable_; i <= at && i < log_.size(); ++i) {
      const auto& e = log_[i];
      if (e.sync) continue;
      const size_t n = i == at ? std::min(part, e.data.size()) : e.data.size();
      if (n == 0) continue;
      EXPECT_EQ(board_pwrite(dev, e.data.data(), n, static_cast<off_t>(e.offset)), static_cast<ssize_t>(n));
    }
    board_close(dev);
    const auto r = card_->cut_power(pattern);
    card_->power_on();
    card_->hold_unsynced(false);
    active_ = true;
    return r;
  }

 private:
  void finish() {
    if (!active_) return;
    card_->undo();
    card_->keep_undo(false);
    active_ = false;
  }
  const std::vector<board::emu::CardEvent>& log_;
  std::shared_ptr<board::emu::MmcCard> card_;
  int fd_;
  size_t durable_ = 0;
  bool active_ = false;
};

// A played packet against one that the log wrote.
inline bool SamePacket(const PlayedPacket& a, const Packet& b) {
  return a.stream == b.stream && a.media == b.media && a.kind == b.kind && a.data == b.data;
}

// Where a cut fell: before log event `event`, with `part` bytes of it taken.
struct CutPoint {
  size_t event;
  size_t part;
};

// Judges one record of a zone after a cut: what plays is its first GOPs,
// whole and byte-exact, at least every one synced before the cut and not
// overwritten since (by the log or by the recovery's own writes), and none
// whose header the card was not given. With pictures_only only the video
// packets are compared (the reader shortens early and repeated sound).
inline void JudgeRecord(const LogModel& model, int zone, const std::string& name, uint32_t record_count, CutPoint cut,
                        const std::vector<std::string>& listed, const std::vector<board::emu::CardEvent>& recovery,
                        bool pictures_only) {
  SCOPED_TRACE(name);
  const size_t at = cut.event;
  const auto gops = model.record(record_count);
  size_t must = 0, may = 0;
  // A header cut in its last bytes (its time) still names whole data.
  auto written = [&](const LoggedGop* g) { return g->header < at || (g->header == at && cut.part > 0); };
  auto kept = [&](const LoggedGop* g) {
    if (g->overwritten < at) return false;
    const uint64_t lo = uint64_t{g->sector} * 512, hi = lo + ((uint64_t{g->h.size} + 48) / 512 + 1) * 512;
    return std::none_of(recovery.begin(), recovery.end(), [&](const board::emu::CardEvent& e) {
      return !e.sync && e.offset < hi && e.offset + e.data.size() > lo;
    });
  };
  while (may < gops.size() && written(gops[may]) && kept(gops[may])) ++may;
  while (must < may && gops[must]->synced < at) ++must;
  const bool is_listed = std::find(listed.begin(), listed.end(), name) != listed.end();
  if (must > 0) {
    EXPECT_TRUE(is_listed) << must << " synced GOPs";
  }
  if (!is_listed) return;
  auto played = StoreReading::Play(zone, name);
  // A record holds at most one G-sensor block, and its entry names the one
  // it holds: a stop cut off after writing the block is finished, not given
  // a second block.
  std::vector<const PlayedPacket*> blocks;
  for (const PlayedPacket& p : played)
    if (p.media == qrx::kMediaControl && p.kind == 5 && p.data.size() == 0x80000 &&
        memcmp(p.data.data(), "GSEN", 4) == 0)
      blocks.push_back(&p);
  EXPECT_LE(blocks.size(), 1u) << "G-sensor blocks in the record";
  if (blocks.size() == 1) {
    QrxUserData u{};
    std::vector<uint8_t> block(0x80000);
    EXPECT_EQ(j_ReadUserData(zone, -1, name.c_str(), &u, block.data(), static_cast<uint32_t>(block.size())), 1);
    block.resize(u.length);
    EXPECT_TRUE(block == blocks[0]->data)
        << "the entry names another G-sensor block than the record holds (" << u.length << " bytes named)";
  }
  auto compared = [&](uint8_t media) { return !pictures_only || media == qrx::kMediaVideo; };
  played.erase(std::remove_if(played.begin(), played.end(), [&](const PlayedPacket& p) { return !compared(p.media); }),
               played.end());
  size_t i = 0, whole = 0;
  // Past the GOPs the card had, only what the recovery adds to a record it
  // completes may follow: its G-sensor block and an end marker (the block
  // may equal the one the record's stop did not get to write).
  for (; whole < may; ++whole) {
    std::vector<const Packet*> want;
    for (const Packet& p : gops[whole]->packets)
      if (compared(p.media)) want.push_back(&p);
    if (i + want.size() > played.size() ||
        !std::equal(want.begin(), want.end(), played.begin() + static_cast<long>(i),
                    [](const Packet* w, const PlayedPacket& p) { return SamePacket(p, *w); }))
      break;
    i += want.size();
  }
  EXPECT_LE(played.size() - i, 2u) << "packets that no GOP of the record holds, after " << whole << " GOPs";
  for (; i < played.size(); ++i)
    EXPECT_TRUE(played[i].media == qrx::kMediaControl && played[i].kind == 5)
        << "packet " << i << " after " << whole << " GOPs is not what was written (media " << int(played[i].media)
        << ", kind " << int(played[i].kind) << ", " << played[i].data.size() << " bytes)";
  EXPECT_GE(whole, must) << "a synced GOP is lost";
}

}  // namespace qrxtest
