// Shared helpers of the MP4 demuxer tests: the stdio service record, a
// temporary folder per test, a small box writer for crafted files, ffmpeg
// and ffprobe through run_tool, and readers of every sample of a track.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/demux/mp4/mp4dmx.h"
#include "media/demux/mp4/mp4dmx_internal.h"
#include "tests/mp4dmx/dmx_services.h"
#include "tests/mp4mux/mux_fixture.h"
#include "tests/support/run_tool.h"

namespace dmxtest {

using Bytes = std::vector<uint8_t>;

inline mp4_dmx_init_t services(const std::string& path) { return services(path.c_str()); }

// One sample as the library hands it out.
struct Sample {
  int64_t offset;
  uint32_t size;
  uint32_t time_ms;
  int32_t kind;
  Bytes data;
  int32_t lead_us = 0;  // how long the sample begins before its track's start
};

// Every remaining sample of a kind, into a buffer of `capacity` bytes.
inline std::vector<Sample> read_all(Mp4DmxContext** h, int32_t kind, int32_t* last = nullptr,
                                    uint32_t capacity = 1 << 20) {
  // The loop ends at the first negative result, whether that is the end of the track or an error;
  // a test that cares passes `last` to see which it was.
  std::vector<Sample> out;
  Bytes buf(capacity);
  for (;;) {
    mp4_dmx_getstream_t in = {buf.data(), capacity, kind};
    mp4_dmx_outstream_t o = {};
    const int32_t rc = mp4_dmx_entry(MP4DMX_GET_STREAM, h, &in, &o);
    if (rc < 0) {
      if (last) *last = rc;
      break;
    }
    // The bytes are copied because the next call reuses the buffer. The lead is asked for right
    // after the call that gave the sample, and is 0 for kinds other than audio.
    out.push_back({o.offset, o.length, o.time_ms, o.kind, Bytes(o.data, o.data + o.length),
                   o.kind == MP4DMX_KIND_AUDIO ? mp4_dmx_lead_us(*h) : 0});
  }
  return out;
}

// A box writer for crafted files.
struct Writer {
  Bytes b;
  void u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
  // Multi-byte fields are big-endian: u16(0x1234) appends 12 34.
  void u16(uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    u32(static_cast<uint32_t>(v));
  }
  // Copies exactly four bytes, so zero bytes are allowed but a shorter string is not.
  void tag(const char* t) { b.insert(b.end(), t, t + 4); }
  void zeros(size_t n) { b.insert(b.end(), n, 0); }
  void bytes(const Bytes& d) { b.insert(b.end(), d.begin(), d.end()); }
  // Writes a size of 0 as a placeholder and returns the box's offset for close. It is an index and
  // not a pointer, since the vector may move as it grows.
  size_t open(const char* t) {
    const size_t at = b.size();
    u32(0);
    tag(t);
    return at;
  }
  // The size runs from the box's header to the current end, so a box must be closed after its
  // children and before its next sibling. An 8-byte header with 12 bytes of body gives 00 00 00
  // 14.
  void close(size_t at) {
    const uint32_t size = static_cast<uint32_t>(b.size() - at);
    b[at] = uint8_t(size >> 24);
    b[at + 1] = uint8_t(size >> 16);
    b[at + 2] = uint8_t(size >> 8);
    b[at + 3] = uint8_t(size);
  }
  // A full box: header, version and flags.
  size_t full(const char* t, uint32_t version_flags = 0) {
    // The returned offset is that of the header, so close works as for a plain box; the body
    // begins 12 bytes after it.
    const size_t at = open(t);
    u32(version_flags);
    return at;
  }
};

// A file that cannot be opened gives an empty result and no test failure.
inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const Bytes& b) {
  FILE* f = fopen(path.c_str(), "wb");
  // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
  // failure.
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
  fclose(f);
}

inline zeltest::ToolResult tool(const std::vector<std::string>& args) {
  // Error output is captured so that a failed status check can print it.
  return zeltest::run_tool(args, {.err = zeltest::ToolErr::capture});
}

// ffprobe's packets of one stream: dts in the stream's time base.
struct Packet {
  int64_t dts;
  uint32_t size;
  int64_t pos;
  bool key;
};

inline std::vector<Packet> probe_packets(const std::string& file, const std::string& stream) {
  const zeltest::ToolResult r = tool({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                      "packet=dts,size,pos,flags", "-of", "csv=p=0", file});
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Packet> out;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t nl = r.out.find('\n', at);
    // The last line may lack its newline.
    if (nl == std::string::npos) nl = r.out.size();
    const std::string line = r.out.substr(at, nl - at);
    at = nl + 1;
    std::vector<std::string> f;
    size_t s = 0;
    for (size_t c; (c = line.find(',', s)) != std::string::npos; s = c + 1) f.push_back(line.substr(s, c - s));
    f.push_back(line.substr(s));
    // Lines without all four fields, or with an empty dts, are passed over.
    if (f.size() < 4 || f[0].empty()) continue;
    // The fields arrive as dts, size, pos, flags: "512,1034,48,K__" becomes a key packet of 1034
    // bytes at file position 48.
    out.push_back({std::stoll(f[0]), static_cast<uint32_t>(std::stoul(f[1])), std::stoll(f[2]),
                   f[3].find('K') != std::string::npos});
  }
  return out;
}

// One field of ffprobe's description of a stream ("" when absent).
inline std::string probe_field(const std::string& file, const std::string& stream, const std::string& field) {
  const zeltest::ToolResult r = tool({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                      "stream=" + field, "-of", "default=nw=1:nk=1", file});
  EXPECT_EQ(r.status, 0) << r.err;
  // The format options leave just the bare value, so only the line end has to be removed.
  std::string v = r.out;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

// Rebuilds the codec configuration bytes from ffprobe's hex dump, and returns nothing when the
// stream has none.
inline Bytes probe_extradata(const std::string& file, const std::string& stream) {
  const zeltest::ToolResult r =
      tool({"ffprobe", "-v", "error", "-select_streams", stream, "-show_streams", "-show_data", file});
  EXPECT_EQ(r.status, 0) << r.err;
  Bytes out;
  size_t at = r.out.find("extradata=\n");
  if (at == std::string::npos) return out;
  at += 11;
  while (at < r.out.size() && r.out.compare(at, 1, "\n") != 0) {
    const size_t nl = r.out.find('\n', at);
    const std::string line = r.out.substr(at, nl - at);
    at = nl + 1;
    // A dump line starts with an eight-digit offset and a colon; the first line without them ends
    // the dump.
    if (line.size() < 10 || line[8] != ':') break;
    // Forty characters hold eight groups of four digits and a space, 16 bytes in all. The text
    // column after them is cut off, as its characters could pass for digits.
    const std::string hex = line.substr(10, 40);
    std::string digits;
    for (char ch : hex)
      if (ch != ' ') digits += ch;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
      out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Gives each test a folder of its own and one demuxer handle, which TearDown closes if the test
// left it open.
class DmxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/mp4dmx_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Closed before the folder goes, since the library may still be using a file in it.
    if (h_) mp4_dmx_entry(MP4DMX_CLOSE, &h_, nullptr, nullptr);
    muxtest::remove_tree(dir_);
  }
  std::string path(const std::string& leaf) const { return dir_ + "/" + leaf; }

  // ffmpeg with a fixed head; the output is the last argument.
  void make(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y", "-nostdin"});
    const zeltest::ToolResult r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Returns the result unchecked, so tests can also expect an open to fail. The handle and the
  // info record stay in the fixture for later calls.
  int32_t open(const std::string& file, std::initializer_list<int> option_words = {}, int32_t op = MP4DMX_OPEN) {
    mp4_dmx_init_t in = services(file);
    // Option words count from 1: {3} sets options[2].
    for (int w : option_words) in.options[w - 1] = 1;
    return mp4_dmx_entry(op, &h_, &in, &info_);
  }

  Mp4DmxContext* h_ = nullptr;
  mp4_dmx_info_t info_ = {};
  std::string dir_;
};

}  // namespace dmxtest
