// Shared helpers of the muxer tests: a stdio service table with fault
// injection, a temporary folder per test, a box walker and the fixtures'
// splitters (Annex B access units, ADTS frames).
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/record/mp4mux/mp4mux.h"
#include "tests/mp4mux/mux_services.h"

namespace muxtest {

using Bytes = std::vector<uint8_t>;

// Fault injection: the n-th write (1-based) of a file whose name contains
// `write_fail_name` stores nothing (with `write_short`, half of it); 0 turns
// it off.
struct Faults {
  int write_fail_at = 0;
  std::string write_fail_name;
  bool write_short = false;
  int writes = 0;
  bool fail_close = false;
  std::string open_fail_name;  // opens of names containing it fail
};
inline Faults g_faults;
inline std::vector<std::pair<FILE*, std::string>> g_open;

inline std::string name_of(FILE* f) {
  for (auto& [file, name] : g_open)
    if (file == f) return name;
  return {};
}

inline FILE* t_open(const char* name, const char* mode) {
  if (!g_faults.open_fail_name.empty() && std::string(name).find(g_faults.open_fail_name) != std::string::npos)
    return nullptr;
  FILE* f = fopen(name, mode);
  if (f) g_open.emplace_back(f, name);
  return f;
}
inline size_t t_write(const void* b, size_t s, size_t c, FILE* f) {
  if (g_faults.write_fail_at && name_of(f).find(g_faults.write_fail_name) != std::string::npos &&
      ++g_faults.writes == g_faults.write_fail_at)
    return g_faults.write_short ? fwrite(b, s, c / 2, f) : 0;
  return fwrite(b, s, c, f);
}
inline int t_close(FILE* f) {
  for (size_t i = 0; i < g_open.size(); ++i)
    if (g_open[i].first == f) g_open.erase(g_open.begin() + static_cast<long>(i));
  const int r = fclose(f);
  return g_faults.fail_close ? -1 : r;
}
inline int64_t t_append(FILE* dst, FILE* src, int) {
  char buf[4096];
  int64_t total = 0;
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), src)) > 0) {
    if (fwrite(buf, 1, n, dst) != n) return -1;
    total += static_cast<int64_t>(n);
  }
  return total;
}

// The stdio table with the fault-injecting open, write and close.
inline Mp4MuxInitParam services() {
  Mp4MuxInitParam p = stdio_services();
  p.open = t_open;
  p.close = t_close;
  p.write = t_write;
  return p;
}

inline std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

inline void remove_tree(const std::string& dir) {
  for (const std::string& n : list_dir(dir)) {
    const std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      remove_tree(p);
    else
      unlink(p.c_str());
  }
  rmdir(dir.c_str());
}

// A fresh folder per test for the outputs and the muxer's temporary folders.
class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_faults = Faults();
    char tmpl[] = "/tmp/mp4mux_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { remove_tree(dir_); }
  std::string path(const std::string& leaf) const { return dir_ + "/" + leaf; }
  std::string dir_;
};

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline uint32_t be32(const Bytes& b, size_t at) {
  return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}
inline uint16_t be16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1)); }
inline uint64_t be64(const Bytes& b, size_t at) { return uint64_t(be32(b, at)) << 32 | be32(b, at + 4); }

struct Box {
  std::string type;
  size_t at = 0;    // offset of the size word
  size_t size = 0;  // whole box
  size_t body() const { return at + 8; }
  size_t end() const { return at + size; }
};

// Boxes laid end to end in [begin, end); a size that runs past the end
// fails the test.
inline std::vector<Box> boxes_in(const Bytes& b, size_t begin, size_t end) {
  std::vector<Box> out;
  for (size_t at = begin; at + 8 <= end;) {
    Box x;
    x.at = at;
    x.size = be32(b, at);
    x.type.assign(reinterpret_cast<const char*>(&b[at + 4]), 4);
    EXPECT_GE(x.size, 8u) << x.type << " at " << at;
    EXPECT_LE(at + x.size, end) << x.type << " at " << at;
    if (x.size < 8 || at + x.size > end) break;
    out.push_back(x);
    at += x.size;
  }
  return out;
}

// Finds a box by a path of types such as "moov/trak/mdia"; `index` picks
// among boxes of the same type at the last step. Sample entries are looked
// into with "stsd/<type>" (their children follow a fixed head).
inline Box find_box(const Bytes& b, const std::string& path, size_t index = 0, size_t trak = 0) {
  size_t begin = 0, end = b.size();
  Box found;
  size_t from = 0;
  std::string parent;
  while (from <= path.size()) {
    const size_t slash = path.find('/', from);
    const std::string type = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    const bool last = slash == std::string::npos;
    size_t seen = 0;
    const size_t want = last ? index : type == "trak" ? trak : 0;
    bool ok = false;
    for (const Box& x : boxes_in(b, begin, end))
      if (x.type == type && seen++ == want) {
        found = x;
        ok = true;
        break;
      }
    if (!ok) return Box();
    begin = found.body();
    if (type == "stsd" || type == "dref") {
      begin += 8;
    } else if (parent == "stsd") {
      const bool visual = type == "avc1" || type == "mp4v" || type == "h263" || type == "s263";
      const uint16_t version = be16(b, found.body() + 8);
      begin = found.at + (visual ? 86 : version == 0 ? 36 : version == 1 ? 52 : 72);
    }
    end = found.end();
    parent = type;
    if (last) break;
    from = slash + 1;
  }
  return found;
}

// Annex B stream split into access units, each converted to 4-byte
// length-prefixed NAL units as an MP4 sample holds them. A new unit starts
// at an access unit delimiter, SPS, or a slice whose first_mb is 0.
struct AccessUnit {
  Bytes data;
  bool key = false;
};
inline std::vector<AccessUnit> split_h264(const Bytes& s) {
  std::vector<std::pair<size_t, size_t>> nals;
  size_t i = 0;
  auto next_start = [&](size_t from) {
    for (size_t k = from; k + 3 <= s.size(); ++k)
      if (s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1) return k;
    return s.size();
  };
  i = next_start(0);
  while (i < s.size()) {
    const size_t begin = i + 3;
    size_t end = next_start(begin);
    const size_t next = end;
    while (end > begin && s[end - 1] == 0) --end;  // zero_byte of a 4-byte start code
    nals.emplace_back(begin, end);
    i = next;
  }
  std::vector<AccessUnit> aus;
  bool have_slice = false;
  for (auto [b, e] : nals) {
    const int type = s[b] & 0x1F;
    const bool first_mb0 = (type == 1 || type == 5) && (s[b + 1] & 0x80);
    if (aus.empty() || ((type == 9 || type == 7 || first_mb0) && have_slice)) {
      aus.emplace_back();
      have_slice = false;
    }
    if (type == 1 || type == 5) have_slice = true;
    if (type == 5) aus.back().key = true;
    const uint32_t len = static_cast<uint32_t>(e - b);
    Bytes& d = aus.back().data;
    d.push_back(uint8_t(len >> 24)), d.push_back(uint8_t(len >> 16)), d.push_back(uint8_t(len >> 8)),
        d.push_back(uint8_t(len));
    d.insert(d.end(), s.begin() + static_cast<long>(b), s.begin() + static_cast<long>(e));
  }
  return aus;
}

// Raw AAC frames of an ADTS stream (headers dropped).
inline std::vector<Bytes> split_adts(const Bytes& s) {
  std::vector<Bytes> frames;
  for (size_t at = 0; at + 7 <= s.size();) {
    EXPECT_EQ(s[at], 0xFF);
    const size_t len = size_t(s[at + 3] & 3) << 11 | size_t(s[at + 4]) << 3 | s[at + 5] >> 5;
    const size_t head = (s[at + 1] & 1) ? 7 : 9;
    if (len < head || at + len > s.size()) break;
    frames.emplace_back(s.begin() + static_cast<long>(at + head), s.begin() + static_cast<long>(at + len));
    at += len;
  }
  return frames;
}

inline Bytes fixture(const std::string& leaf) { return read_file(std::string(MP4MUX_TEST_DATA) + "/" + leaf); }

inline Mp4MuxStreamInfo stream_info() {
  Mp4MuxStreamInfo si = {};
  si.year = 2009, si.month = 8, si.day = 5, si.hour = 17, si.minute = 5, si.second = 18;
  si.language[0] = 'e', si.language[1] = 'n', si.language[2] = 'g';
  si.video.width = 160, si.video.height = 120, si.video.type = mp4mux_fourcc("h264");
  si.audio.sample_rate = 8000, si.audio.bits = 16, si.audio.channels = 1, si.audio.format_tag = 1;
  return si;
}

inline int64_t put(Mp4Mux* m, int stream, const Bytes& data, uint32_t ms, bool key = false,
                   uint64_t* predicted = nullptr) {
  mp4_mux_putstream_t f = {};
  f.data = data.data();
  f.length = static_cast<uint32_t>(data.size());
  f.stream = stream;
  f.time_ms = ms;
  f.flags = key ? 1 : 0;
  return mp4_mux_api(MP4MUX_OP_PUT, &m, &f, predicted);
}

inline std::string error_text(Mp4Mux* m) {
  Mp4MuxError e = {};
  mp4_mux_api(MP4MUX_OP_GET_ERROR, &m, nullptr, &e);
  return e.message ? e.message : "";
}

}  // namespace muxtest
