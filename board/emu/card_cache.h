// What an SD card holds of the writes since its last sync. Between syncs a
// write is not on the card yet: the page cache and the card's controller
// hold it, and a power cut may lose it, land it or leave it half-written,
// sector by sector, in any order. The cache keeps every sector version a
// write made (a sector written twice keeps both), shows the newest to reads,
// writes them all at a sync, and at a cut writes, tears or drops each one
// in a seeded random order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace board::emu {

// How a power cut treats the sectors not yet synced: each is written whole
// with probability written, torn (its first bytes new, the rest as the card
// held them) with probability torn, and dropped otherwise.
struct CutPattern {
  uint64_t seed = 0;
  double written = 1.0 / 3;
  double torn = 1.0 / 3;
};

// What a cut did with the pending sector versions.
struct CutResult {
  size_t written = 0;
  size_t torn = 0;
  size_t dropped = 0;
};

// The card's own sectors, under the cache: reads fill the whole length
// (zeros past the end), writes report success.
struct SectorMedium {
  std::function<void(uint64_t offset, uint8_t* buf, size_t len)> read;
  std::function<bool(uint64_t offset, const uint8_t* data, size_t len)> write;
};

class SectorCache {
 public:
  static constexpr size_t kSector = 512;

  // Takes a write; the sectors it covers in part are completed from what
  // the card (or the cache) holds.
  void write(const SectorMedium& m, uint64_t offset, const uint8_t* data, size_t len);
  // Lays the pending sectors over bytes read from the medium.
  void overlay(uint64_t offset, uint8_t* buf, size_t len) const;
  // Writes the newest version of every pending sector; false when a write failed.
  bool sync(const SectorMedium& m);
  // The power goes: every pending version is written, torn or dropped.
  CutResult cut(const SectorMedium& m, const CutPattern& p);
  bool empty() const { return versions_.empty(); }
  size_t pending_sectors() const { return latest_.size(); }

 private:
  struct Version {
    uint64_t sector;
    std::array<uint8_t, kSector> data;
  };
  void clear();
  std::vector<Version> versions_;
  std::unordered_map<uint64_t, size_t> latest_;  // sector -> its newest version
};

// One event of a card's write log: a write (its offset and bytes) or a sync.
struct CardEvent {
  bool sync = false;
  uint64_t offset = 0;
  std::vector<uint8_t> data;
};

// A write log kept in a file (for a card used by another process): events
// appended as they happen, read back whole.
bool append_card_event(int fd, const CardEvent& e);
std::vector<CardEvent> read_card_log(const std::string& real_path);

}  // namespace board::emu
