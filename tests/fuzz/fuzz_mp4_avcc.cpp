// Arbitrary sequence headers through the muxer's avcC: a video header handed
// in at open (Annex B from the encoder, or a ready record) and a first frame
// of length-prefixed units, from which the record is built when there is no
// header. One video track, one frame, close; the file is then checked.
//
// Input: one control byte {bits 0-1 the sample-entry type as the caller
// spells it, bit 2 the frame is put twice, bits 3-4 the size of the cache,
// bit 5 a moov buffer at close}, header length (u16 little endian), the
// header, the frame. Small caches make the boxes around the avcC cross
// cache flushes. The service table keeps every file in memory, so a run
// leaves nothing behind.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "media/record/mp4mux/mp4mux.h"
#include "tests/mp4mux/mux_services.h"

namespace {

using Bytes = std::vector<uint8_t>;

void check(bool ok) {
  if (!ok) abort();
}

// ---- Files in memory --------------------------------------------------

std::map<std::string, Bytes> g_files;
int g_open_files = 0;
int g_temp_dirs = 0;

struct Handle {
  std::string name;
  off64_t pos = 0;
};

ssize_t h_read(void* cookie, char* buf, size_t size) {
  auto* h = static_cast<Handle*>(cookie);
  const Bytes& b = g_files[h->name];
  if (h->pos >= static_cast<off64_t>(b.size())) return 0;
  size_t n = b.size() - static_cast<size_t>(h->pos);
  if (n > size) n = size;
  memcpy(buf, b.data() + h->pos, n);
  h->pos += static_cast<off64_t>(n);
  return static_cast<ssize_t>(n);
}

ssize_t h_write(void* cookie, const char* buf, size_t size) {
  auto* h = static_cast<Handle*>(cookie);
  Bytes& b = g_files[h->name];
  const size_t end = static_cast<size_t>(h->pos) + size;
  if (end > (64u << 20)) return -1;  // one frame never makes a file this big
  if (b.size() < end) b.resize(end);
  memcpy(b.data() + h->pos, buf, size);
  h->pos = static_cast<off64_t>(end);
  return static_cast<ssize_t>(size);
}

int h_seek(void* cookie, off64_t* offset, int whence) {
  auto* h = static_cast<Handle*>(cookie);
  const off64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? h->pos
                                            : static_cast<off64_t>(g_files[h->name].size());
  const off64_t to = base + *offset;
  if (to < 0) return -1;
  h->pos = *offset = to;
  return 0;
}

int h_close(void* cookie) {
  delete static_cast<Handle*>(cookie);
  --g_open_files;
  return 0;
}

FILE* m_open(const char* name, const char* mode) {
  const bool exists = g_files.count(name) != 0;
  if (mode[0] == 'r' && !exists) return nullptr;
  if (mode[0] == 'w') g_files[name].clear();
  cookie_io_functions_t io = {h_read, h_write, h_seek, h_close};
  FILE* f = fopencookie(new Handle{name}, mode, io);
  if (f) ++g_open_files;
  return f;
}
int m_unlink(const char* name) { return g_files.erase(name) ? 0 : -1; }

int m_make_temp_dir(const char*, char* path, size_t size) {
  snprintf(path, size, "/mem/tmp%d", ++g_temp_dirs);
  return 0;
}
// The folder must be empty by the time the muxer removes it.
int m_remove_dir(const char* path) {
  const std::string prefix = std::string(path) + "/";
  for (const auto& [name, bytes] : g_files)
    if (name.compare(0, prefix.size(), prefix) == 0) return -1;
  return 0;
}

// ---- The file's boxes ---------------------------------------------------

uint32_t be32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint16_t be16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// The avcC's body when the boxes down to it are laid out soundly; every
// box must fit inside its parent.
bool find_avcc(const Bytes& f, size_t begin, size_t end, int depth, size_t* at, size_t* len) {
  static const char* const kPath[] = {"moov", "trak", "mdia", "minf", "stbl", "stsd", "avc1", "avcC"};
  for (size_t p = begin; p + 8 <= end;) {
    const uint32_t size = be32(f, p);
    check(size >= 8 && p + size <= end);
    if (memcmp(&f[p + 4], kPath[depth], 4) == 0) {
      if (depth == 7) {
        *at = p + 8, *len = size - 8;
        return true;
      }
      const size_t skip = depth == 5 ? 16 : depth == 6 ? 86 : 8;  // stsd's count, the visual entry's head
      check(skip <= size);
      return find_avcc(f, p + skip, p + size, depth + 1, at, len);
    }
    p += size;
  }
  return false;
}

size_t start_code(const uint8_t* p, size_t left) {
  if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
  if (left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
  return 0;
}

// A record built from units: 1, profile, compatibility, level, FF, E1,
// one SPS, 1, one PPS, each with its 16-bit length.
void check_built_record(const Bytes& f, size_t at, size_t len) {
  check(len >= 11 && f[at] == 1 && f[at + 4] == 0xFF && f[at + 5] == 0xE1);
  const size_t sps_len = be16(f, at + 6);
  check(sps_len >= 4 && 8 + sps_len + 3 <= len);
  const size_t sps = at + 8;
  check((f[sps] & 0x1F) == 7);
  check(memcmp(&f[at + 1], &f[sps + 1], 3) == 0);
  const size_t q = sps + sps_len;
  check(f[q] == 1);
  const size_t pps_len = be16(f, q + 1);
  check(11 + sps_len + pps_len == len);
  check(pps_len >= 1 && (f[q + 3] & 0x1F) == 8);
}

uint8_t g_cache[0x20000];
uint8_t g_moov[0x20000];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t control = data[0];
  size_t header_len = data[1] | data[2] << 8;
  if (header_len > size - 3) header_len = size - 3;
  const Bytes header(data + 3, data + 3 + header_len);
  const Bytes frame(data + 3 + header_len, data + size);
  static const char* const kTypes[] = {"h264", "avc1", "H264", "AVC1"};
  static const uint32_t kCaches[] = {sizeof g_cache, 4096, 1024, 256};

  g_files.clear();
  Mp4MuxInitParam p = muxtest::stdio_services();
  p.open = m_open;
  p.unlink = m_unlink;
  p.make_temp_dir = m_make_temp_dir;
  p.remove_dir = m_remove_dir;
  p.output_name = "/mem/out.mp4";
  p.track_mask = MP4MUX_TRACK_VIDEO;
  p.cache = g_cache;
  p.cache_size = kCaches[control >> 3 & 3];

  Mp4MuxStreamInfo si = {};
  si.year = 2013, si.month = 0, si.day = 7;
  si.language[0] = 'e', si.language[1] = 'n', si.language[2] = 'g';
  si.video.width = 160, si.video.height = 120;
  const char* ty = kTypes[control & 3];
  si.video.type = uint32_t(uint8_t(ty[0])) | uint32_t(uint8_t(ty[1])) << 8 | uint32_t(uint8_t(ty[2])) << 16 |
                  uint32_t(uint8_t(ty[3])) << 24;
  si.video.config = header.empty() ? nullptr : header.data();
  si.video.config_len = static_cast<uint32_t>(header.size());

  Mp4Mux* m = nullptr;
  int64_t r = mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si);
  if (r < 0) {
    if (m) mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr);
    abort();  // a header is no reason to refuse the open
  }
  mp4_mux_putstream_t in = {};
  in.data = frame.data();
  in.length = static_cast<uint32_t>(frame.size());
  in.stream = MP4MUX_STREAM_VIDEO;
  in.flags = 1;
  int64_t put = mp4_mux_api(MP4MUX_OP_PUT, &m, &in, nullptr);
  if (put >= 0 && (control & 4)) {
    in.flags = 0;
    in.time_ms = 40;
    put = mp4_mux_api(MP4MUX_OP_PUT, &m, &in, nullptr);
  }
  Mp4MuxMoovBuffer moov = {g_moov, sizeof g_moov};
  const int64_t closed = mp4_mux_api(MP4MUX_OP_CLOSE, &m, (control & 0x20) ? &moov : nullptr, nullptr);
  check(g_open_files == 0);
  for (const auto& [name, bytes] : g_files) check(name == p.output_name);  // temporaries removed

  if (put < 0 || closed < 0) return 0;
  const Bytes& f = g_files[p.output_name];
  size_t at = 0, len = 0;
  check(find_avcc(f, 0, f.size(), 0, &at, &len));

  // What the record must be, by the header that was handed in.
  if (header.size() > 6 && !start_code(header.data(), header.size())) {
    check(len == header.size() && memcmp(&f[at], header.data(), len) == 0);
  } else if (header.size() > 6) {
    check_built_record(f, at, len);
  } else if (header.empty()) {
    check_built_record(f, at, len);  // from the first frame
  } else {
    check(len == 0);
  }
  return 0;
}
