/*
 * Pending writes go into a list of sector versions in the order they came, with a map from each
 * sector to the index of its newest one. Reads are patched through that map and a sync writes only
 * what it points to, while a power cut goes through the whole list, older versions included. Sync
 * and cut both leave the cache empty. Nothing here locks, so callers must keep concurrent calls
 * apart. The two functions at the end store and reload a card's event log.
 */
#include "board/emu/card_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <random>

namespace board::emu {

// Splits the write at sector borders: offset 500 with 20 bytes puts 12 bytes at the end of sector
// 0 and 8 at the start of sector 1.
void SectorCache::write(const SectorMedium& m, uint64_t offset, const uint8_t* data, size_t len) {
  const uint64_t end = offset + len;
  for (uint64_t sector = offset / kSector; sector * kSector < end; ++sector) {
    const uint64_t at = sector * kSector;
    const uint64_t from = std::max(at, offset), to = std::min(at + kSector, end);
    Version v{sector, {}};
    // A sector covered in part needs its other bytes first. A pending version comes before the
    // medium, which still holds older data.
    if (from != at || to != at + kSector) {
      auto it = latest_.find(sector);
      if (it != latest_.end())
        v.data = versions_[it->second].data;
      else
        m.read(at, v.data.data(), kSector);
    }
    memcpy(v.data.data() + (from - at), data + (from - offset), to - from);
    // The index is taken before the push, so it is the new version's own place. Indexes stay valid
    // because the list only grows until clear().
    latest_[sector] = versions_.size();
    versions_.push_back(v);
  }
}

void SectorCache::overlay(uint64_t offset, uint8_t* buf, size_t len) const {
  if (latest_.empty() || len == 0) return;
  const uint64_t end = offset + len;
  auto lay = [&](uint64_t sector, const Version& v) {
    const uint64_t at = sector * kSector;
    const uint64_t from = std::max(at, offset), to = std::min(at + kSector, end);
    if (from < to) memcpy(buf + (from - offset), v.data.data() + (from - at), to - from);
  };
  // A read longer than the cache is cheaper walked by the cache's sectors.
  if (len / kSector + 1 > latest_.size()) {
    // The map's order does not matter, as each sector is in it once. A 4096-byte read counts as 9
    // sectors, so with 3 pending it comes this way.
    for (const auto& [sector, index] : latest_)
      if (sector * kSector < end && (sector + 1) * kSector > offset) lay(sector, versions_[index]);
    return;
  }
  for (uint64_t sector = offset / kSector; sector * kSector < end; ++sector) {
    auto it = latest_.find(sector);
    if (it != latest_.end()) lay(sector, versions_[it->second]);
  }
}

bool SectorCache::sync(const SectorMedium& m) {
  // Runs of neighbouring sectors go to the card as one write.
  std::map<uint64_t, size_t> order(latest_.begin(), latest_.end());
  std::vector<uint8_t> run;
  uint64_t run_start = 0;
  bool ok = true;
  auto put = [&] {
    // The write stands before "&& ok" so that later runs are still written after one has failed.
    if (!run.empty()) ok = m.write(run_start * kSector, run.data(), run.size()) && ok;
    run.clear();
  };
  for (const auto& [sector, index] : order) {
    // With sectors 4, 5 and 9, the run from 4 holds two sectors and expects 6 next, so 9 starts a
    // new one.
    if (!run.empty() && sector != run_start + run.size() / kSector) put();
    if (run.empty()) run_start = sector;
    run.insert(run.end(), versions_[index].data.begin(), versions_[index].data.end());
  }
  put();
  clear();
  return ok;
}

CutResult SectorCache::cut(const SectorMedium& m, const CutPattern& p) {
  CutResult r;
  std::mt19937_64 rng(p.seed);
  std::vector<size_t> order(versions_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // After the shuffle an older version of a sector can land after a newer one and be what the card
  // keeps.
  std::shuffle(order.begin(), order.end(), rng);
  std::uniform_real_distribution<double> fate(0.0, 1.0);
  std::uniform_int_distribution<size_t> split(1, kSector - 1);
  for (size_t i : order) {
    const Version& v = versions_[i];
    const double f = fate(rng);
    // With the default thirds, a draw of 0.2 is written, 0.5 torn and 0.9 dropped.
    if (f < p.written) {
      m.write(v.sector * kSector, v.data.data(), kSector);
      ++r.written;
    } else if (f < p.written + p.torn) {
      std::array<uint8_t, kSector> mixed;
      // The old bytes are read now, so they include any version of this sector that the loop has
      // already landed. The split of 1 to 511 leaves at least one byte of each.
      m.read(v.sector * kSector, mixed.data(), kSector);
      const size_t n = split(rng);
      memcpy(mixed.data(), v.data.data(), n);
      m.write(v.sector * kSector, mixed.data(), kSector);
      ++r.torn;
    } else {
      ++r.dropped;
    }
  }
  clear();
  return r;
}

void SectorCache::clear() {
  versions_.clear();
  latest_.clear();
}

// ---- Write log files --------------------------------------------------------
// Each event: a byte (0 write, 1 sync), the offset (8 bytes) and the length
// (4 bytes), little-endian as the host, then the bytes of a write.

bool append_card_event(int fd, const CardEvent& e) {
  uint8_t head[13];
  head[0] = e.sync ? 1 : 0;
  const uint32_t len = static_cast<uint32_t>(e.data.size());
  memcpy(head + 1, &e.offset, 8);
  memcpy(head + 9, &len, 4);
  std::vector<uint8_t> all(head, head + sizeof head);
  all.insert(all.end(), e.data.begin(), e.data.end());
  size_t done = 0;
  // write() may take only part of the bytes, so the rest is offered again.
  while (done < all.size()) {
    ssize_t n = ::write(fd, all.data() + done, all.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::vector<CardEvent> read_card_log(const std::string& real_path) {
  std::vector<CardEvent> out;
  int fd = ::open(real_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::vector<uint8_t> all;
  uint8_t buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.insert(all.end(), buf, buf + n);
  ::close(fd);
  size_t at = 0;
  while (at + 13 <= all.size()) {
    CardEvent e;
    e.sync = all[at] == 1;
    uint32_t len = 0;
    memcpy(&e.offset, &all[at + 1], 8);
    memcpy(&len, &all[at + 9], 4);
    if (at + 13 + len > all.size()) break;  // the writer died in the middle of an event
    e.data.assign(all.begin() + static_cast<long>(at + 13), all.begin() + static_cast<long>(at + 13 + len));
    out.push_back(std::move(e));
    at += 13 + len;
  }
  return out;
}

}  // namespace board::emu
