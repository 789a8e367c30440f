// Small files written box by box, for the cases ffmpeg never writes: bad
// tables, loops, unknown handlers, the maker's box, speech codecs.
#pragma once

#include <functional>

#include "tests/mp4dmx/dmx_fixture.h"

namespace dmxtest {

struct TrackLayout {
  const char* handler_type = "\0\0\0\0";  // hdlr component type ("mhlr" for QuickTime)
  const char* handler = "vide";
  const char* entry = "avc1";
  std::vector<uint32_t> sizes = {10, 20, 30, 40, 50, 60};
  std::vector<uint32_t> per_chunk = {2};  // samples per chunk, one run each from chunk 1, 2, ...
  uint32_t chunks = 3;
  std::vector<uint32_t> sync = {1, 4};  // 1-based; empty: no stss box
  uint32_t delta = 100;                 // stts: one run
  uint32_t time_scale = 1000;
  bool stsc = true;
  bool stco = true;
  int64_t claim_sizes = -1;                     // stsz entry count written instead of the real one
  int64_t chunk_offset_add = 0;                 // added to every chunk offset
  bool second_entry_type = false;               // a second sample entry of another type
  std::function<void(Writer&)> entry_children;  // inside the sample entry
  bool nest_next = false;                       // the next track's box is written inside this one's
};

struct FileLayout {
  std::vector<TrackLayout> tracks = {TrackLayout()};
  bool moov_first = false;
  bool zlud = false;
  bool cmov = false;
  bool mdat = true;
  bool moov = true;
  int udta_nesting = 0;                     // udta boxes nested in moov
  std::function<void(Writer&)> moov_extra;  // inside moov, after the tracks
};

inline void write_entry(Writer& w, const TrackLayout& t, const char* type) {
  const size_t e = w.open(type);
  w.zeros(6);
  w.u16(1);
  const bool video = std::string(t.handler) == "vide";
  if (video) {
    w.zeros(16);
    w.u16(64);
    w.u16(48);
    w.u32(0x00480000);
    w.u32(0x00480000);
    w.u32(0);
    w.u16(1);
    w.zeros(32);
    w.u16(24);
    w.u16(0xFFFF);
  } else {
    w.u16(0);
    w.zeros(6);
    w.u16(1);
    w.u16(16);
    w.u32(0);
    w.u16(8000);
    w.u16(0);
  }
  if (t.entry_children) t.entry_children(w);
  w.close(e);
}

inline Bytes write_moov(const FileLayout& f, int64_t data_start) {
  Writer w;
  const size_t moov = w.open("moov");
  const size_t mvhd = w.full("mvhd");
  w.u32(0);
  w.u32(0);
  w.u32(1000);
  w.u32(600);
  w.zeros(80);
  w.close(mvhd);
  if (f.cmov) {
    const size_t c = w.open("cmov");
    w.close(c);
  }
  std::vector<size_t> nest;
  for (int i = 0; i < f.udta_nesting; ++i) nest.push_back(w.open("udta"));
  for (auto it = nest.rbegin(); it != nest.rend(); ++it) w.close(*it);
  int64_t at = data_start;
  std::vector<size_t> open_traks;
  for (size_t ti = 0; ti < f.tracks.size(); ++ti) {
    const TrackLayout& t = f.tracks[ti];
    const size_t trak = w.open("trak");
    const size_t mdia = w.open("mdia");
    const size_t mdhd = w.full("mdhd");
    w.u32(0);
    w.u32(0);
    w.u32(t.time_scale);
    w.u32(static_cast<uint32_t>(t.sizes.size() * t.delta));
    w.u32(0);
    w.close(mdhd);
    const size_t hdlr = w.full("hdlr");
    w.b.insert(w.b.end(), t.handler_type, t.handler_type + 4);
    w.tag(t.handler);
    w.zeros(13);
    w.close(hdlr);
    const size_t minf = w.open("minf");
    const size_t stbl = w.open("stbl");
    const size_t stsd = w.full("stsd");
    w.u32(t.second_entry_type ? 2 : 1);
    write_entry(w, t, t.entry);
    if (t.second_entry_type) write_entry(w, t, "mp4v");
    w.close(stsd);
    const size_t stts = w.full("stts");
    w.u32(1);
    w.u32(static_cast<uint32_t>(t.sizes.size()));
    w.u32(t.delta);
    w.close(stts);
    if (!t.sync.empty()) {
      const size_t stss = w.full("stss");
      w.u32(static_cast<uint32_t>(t.sync.size()));
      for (uint32_t s : t.sync) w.u32(s);
      w.close(stss);
    }
    if (t.stsc) {
      const size_t stsc = w.full("stsc");
      w.u32(static_cast<uint32_t>(t.per_chunk.size()));
      for (size_t i = 0; i < t.per_chunk.size(); ++i) {
        w.u32(static_cast<uint32_t>(i + 1));
        w.u32(t.per_chunk[i]);
        w.u32(1);
      }
      w.close(stsc);
    }
    const size_t stsz = w.full(f.zlud ? "stco" : "stsz");
    w.u32(0);
    w.u32(t.claim_sizes >= 0 ? static_cast<uint32_t>(t.claim_sizes) : static_cast<uint32_t>(t.sizes.size()));
    for (uint32_t s : t.sizes) w.u32(s);
    w.close(stsz);
    // Chunks laid end to end; with runs that leave samples over, the last
    // run repeats.
    if (t.stco) {
      const size_t stco = w.full(f.zlud ? "stsz" : "stco");
      w.u32(t.chunks);
      size_t sample = 0;
      for (uint32_t c = 0; c < t.chunks; ++c) {
        w.u32(static_cast<uint32_t>(at + t.chunk_offset_add));
        const uint32_t n = t.per_chunk[std::min<size_t>(c, t.per_chunk.size() - 1)];
        for (uint32_t k = 0; k < n && sample < t.sizes.size(); ++k) at += t.sizes[sample++];
      }
      w.close(stco);
    }
    w.close(stbl);
    w.close(minf);
    w.close(mdia);
    open_traks.push_back(trak);
    if (t.nest_next && ti + 1 < f.tracks.size()) continue;
    for (auto it = open_traks.rbegin(); it != open_traks.rend(); ++it) w.close(*it);
    open_traks.clear();
  }
  if (f.moov_extra) f.moov_extra(w);
  w.close(moov);
  return w.b;
}

// Sample bytes: every byte of a sample is its index in the file's samples.
inline Bytes write_layout(const FileLayout& f) {
  Writer w;
  const size_t ftyp = w.open("ftyp");
  w.tag("isom");
  w.u32(0);
  w.tag("isom");
  w.close(ftyp);
  if (f.zlud) {
    const size_t z = w.open("zlud");
    w.u32(1);
    w.close(z);
  }
  Bytes data;
  uint8_t n = 0;
  for (const TrackLayout& t : f.tracks)
    for (uint32_t s : t.sizes) data.insert(data.end(), s, n++);
  const Bytes probe = write_moov(f, 0);
  const int64_t data_start =
      static_cast<int64_t>(w.b.size()) + 8 + (f.moov_first && f.moov ? static_cast<int64_t>(probe.size()) : 0);
  const Bytes moov = write_moov(f, data_start);
  if (f.moov_first && f.moov) w.bytes(moov);
  if (f.mdat) {
    const size_t mdat = w.open("mdat");
    w.bytes(data);
    w.close(mdat);
  }
  if (!f.moov_first && f.moov) w.bytes(moov);
  return w.b;
}

}  // namespace dmxtest
