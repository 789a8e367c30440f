// Arbitrary files through the MP4 demuxer, driven by operations taken from
// the input: open (or information-only open), reads of either kind into
// buffers of varying size or the library's own, seeks, stream selection and
// the avcC split, then close. Every sample handed out must be the file's
// own bytes at the offset reported.
//
// Input: a 32-byte head {option bits (one per option word), flags (bit 0:
// information-only open, bit 1: the sample readers' own opens fail, bits
// 2-3: box reader size), ten operations of three bytes {code, argument
// u16 big endian}}, then the file. Files live in memory.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "media/demux/mp4/mp4dmx.h"
#include "media/demux/mp4/mp4dmx_internal.h"
#include "tests/mp4dmx/dmx_services.h"

namespace {

using Bytes = std::vector<uint8_t>;

void check(bool ok) {
  if (!ok) abort();
}

Bytes g_file;
int g_opens = 0;
bool g_fail_reopen = false;

struct Handle {
  off64_t pos = 0;
};

ssize_t h_read(void* cookie, char* buf, size_t size) {
  auto* h = static_cast<Handle*>(cookie);
  if (h->pos >= static_cast<off64_t>(g_file.size())) return 0;
  size_t n = g_file.size() - static_cast<size_t>(h->pos);
  if (n > size) n = size;
  memcpy(buf, g_file.data() + h->pos, n);
  h->pos += static_cast<off64_t>(n);
  return static_cast<ssize_t>(n);
}

int h_seek(void* cookie, off64_t* offset, int whence) {
  auto* h = static_cast<Handle*>(cookie);
  const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? h->pos : static_cast<off64_t>(g_file.size());
  if (*offset > INT64_MAX / 2 || *offset < -INT64_MAX / 2) return -1;
  const off64_t to = base + *offset;
  if (to < 0) return -1;
  h->pos = *offset = to;
  return 0;
}

int h_close(void* cookie) {
  delete static_cast<Handle*>(cookie);
  return 0;
}

FILE* m_open(const char*, const char*) {
  if (g_fail_reopen && g_opens > 0) return nullptr;
  cookie_io_functions_t io = {h_read, nullptr, h_seek, h_close};
  FILE* f = fopencookie(new Handle, "rb", io);
  if (f) ++g_opens;
  return f;
}

mp4_dmx_init_t services() {
  mp4_dmx_init_t in = dmxtest::services("/mem/in.mp4");
  in.fopen = m_open;
  return in;
}

void check_sample(const mp4_dmx_outstream_t& o, uint32_t capacity) {
  check(o.length <= capacity);
  // An empty sample reads nothing: its table offset may lie anywhere.
  check(o.length == 0 || (o.offset >= 0 && uint64_t(o.offset) + o.length <= g_file.size()));
  check(o.length == 0 || memcmp(o.data, g_file.data() + o.offset, o.length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHead = 32;
  if (size < kHead) return 0;
  g_file.assign(data + kHead, data + size);
  g_opens = 0;
  g_fail_reopen = data[1] & 2;

  mp4_dmx_init_t in = services();
  for (int i = 0; i < 6; ++i) in.options[i] = data[0] >> i & 1;
  in.box_buffer_size = 16u << (2 * (data[1] >> 2 & 3));
  in.video_buffer_size = 64;
  in.audio_buffer_size = 0;
  Mp4DmxContext* h = nullptr;
  mp4_dmx_info_t info = {};
  const int32_t op = (data[1] & 1) ? MP4DMX_OPEN_INFO : MP4DMX_OPEN;
  if (mp4_dmx_entry(op, &h, &in, &info) < 0) {
    check(h == nullptr);
    return 0;
  }
  check(h != nullptr);
  check(info.video_track_count + info.audio_track_count <= MP4DMX_MAX_TRACKS);

  Bytes buffer(1 << 16);
  for (size_t k = 0; k < 10; ++k) {
    const uint8_t code = data[2 + 3 * k];
    const uint16_t arg = static_cast<uint16_t>(data[3 + 3 * k] << 8 | data[4 + 3 * k]);
    mp4_dmx_outstream_t o = {};
    switch (code % 7) {
      case 0:
      case 1: {  // read into a caller buffer of arg bytes, many times
        const int32_t kind = code % 7 + 1;
        for (int n = 0; n < 64; ++n) {
          mp4_dmx_getstream_t g = {buffer.data(), arg, kind};
          if (mp4_dmx_entry(MP4DMX_GET_STREAM, &h, &g, &o) < 0) break;
          check_sample(o, arg);
        }
        break;
      }
      case 2: {  // the library's own buffer
        mp4_dmx_getstream_t g = {nullptr, 0, 1 + (arg & 1)};
        if (mp4_dmx_entry(MP4DMX_GET_STREAM, &h, &g, &o) == 0) check_sample(o, UINT32_MAX);
        break;
      }
      case 3:
      case 4: {
        mp4_dmx_seek_t s = {uint32_t(arg) * 10, code % 7 == 4 ? MP4DMX_SEEK_RELATIVE : 0u};
        mp4_dmx_entry(MP4DMX_SEEK, &h, &s, &o);
        break;
      }
      case 5: {
        mp4_dmx_select_t s = {uint32_t(arg >> 14), (arg >> 7) & 0x7F, arg & 0x7F};
        mp4_dmx_entry(MP4DMX_SELECT_STREAM, &h, &s, &info);
        break;
      }
      case 6: {
        mp4_dmx_avcc_t* r = nullptr;
        mp4_dmx_avcc_input_t a = {info.video.config, info.video.config_length, &r};
        if (a.record && mp4_dmx_entry(MP4DMX_PARSE_AVCC, &h, &a, nullptr) == 0) {
          for (uint32_t i = 0; i < r->sps_count; ++i) check(r->sps[i].data + r->sps[i].length <= a.record + a.length);
          for (uint32_t i = 0; i < r->pps_count; ++i) check(r->pps[i].data + r->pps[i].length <= a.record + a.length);
        }
        break;
      }
    }
  }
  check(mp4_dmx_entry(MP4DMX_CLOSE, &h, nullptr, nullptr) == 0);
  check(h == nullptr);
  return 0;
}
