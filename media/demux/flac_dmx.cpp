// FLAC file parser: keeps STREAMINFO and delivers one frame per read, a frame
// running from one valid frame header to the next.
#include <string.h>

#include "media/demux/admx.h"
#include "media/demux/admx_io.h"

namespace {

constexpr int32_t kReadBuffer = 65536;
constexpr int32_t kHeaderBytes = 20;  // enough for the longest frame header
constexpr int32_t kStreamInfoBytes = 34;
constexpr int32_t kConfigBytes = 42;
constexpr int32_t kMaxSeekSteps = 64;

struct flac_frame {
  int32_t block_size;
  int32_t sample_rate;
  int32_t channels;
  int32_t assignment;
  int32_t bits;
  int32_t variable;  // the number is a sample number, not a frame number
  uint64_t number;
  int64_t first_sample;
  int64_t file_pos;
};

// One open stream. Bytes buf[pos] to buf[held - 1] are read but not consumed, and buf_file_pos +
// pos is the file offset of the next one.
struct flac_state {
  admx_io io;
  uint8_t* buf;
  int32_t pos;
  int32_t held;
  int64_t buf_file_pos;  // file offset of buf[0]
  uint8_t* frame;
  int32_t frame_cap;
  int32_t frame_len;
  int32_t start_offset;
  int64_t file_size;
  int32_t bit_rate;
  int32_t bits, sample_rate, channels;
  // End of the frame delivered last, or start of the frame a seek landed on; relative seeks count
  // from here.
  int64_t sample_pos;
  int32_t time;
  int32_t have_streaminfo;
  int64_t first_frame;
  int64_t total_samples;
  int32_t min_block, max_block, min_frame, max_frame;
  flac_frame cur, next;
  // While set, next holds a checked header and pos stands on its first byte.
  int32_t have_next;
  int32_t last_block;
  uint8_t config[kConfigBytes];
};

uint8_t crc8(const uint8_t* p, int32_t n) {
  uint8_t crc = 0;
  for (int32_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int32_t k = 0; k < 8; ++k) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// Decodes and checks a frame header of up to n bytes; 0 or -1.
int32_t flac_dmx_check_header(const flac_state* s, const uint8_t* p, int32_t n, flac_frame* f) {
  // 0xF8 ends the sync code with the reserved and blocking-strategy bits both 0, so only frames
  // numbered by frame, not by sample, pass.
  if (n < 6 || p[0] != 0xFF || p[1] != 0xF8) return -1;
  int32_t bs_code = p[2] >> 4, rate_code = p[2] & 15;
  int32_t assign = p[3] >> 4, size_code = (p[3] >> 1) & 7;
  if (p[3] & 1) return -1;
  if (assign > 10 || size_code == 3 || size_code == 7 || rate_code == 15) return -1;
  int32_t at = 4;
  // The frame number, UTF-8 style.
  uint8_t lead = p[at++];
  int32_t more;
  uint64_t num;
  if (lead < 0x80) {
    more = 0;
    num = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    more = 1;
    num = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    more = 2;
    num = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    more = 3;
    num = lead & 0x07;
  } else if ((lead & 0xFC) == 0xF8) {
    more = 4;
    num = lead & 0x03;
  } else if ((lead & 0xFE) == 0xFC) {
    more = 5;
    num = lead & 0x01;
  } else if (lead == 0xFE) {
    more = 6;
    num = 0;
  } else {
    return -1;
  }
  if (at + more > n) return -1;
  for (int32_t i = 0; i < more; ++i) {
    uint8_t c = p[at++];
    if ((c & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: 0xC4 0x80 starts from 4 and gives 4 * 64 + 0 = 256.
    num = (num << 6) | (c & 0x3F);
  }
  // Optional bytes follow in a fixed order, block size, then rate, then the CRC, so at must move
  // past each before the next is read.
  int32_t block;
  if (bs_code == 0) {
    if (s->min_block != s->max_block) return -1;
    block = s->max_block;
  } else if (bs_code == 1) {
    block = 192;
  } else if (bs_code <= 5) {
    block = 576 << (bs_code - 2);
  } else if (bs_code == 6) {
    if (at + 1 > n) return -1;
    block = p[at++] + 1;
  } else if (bs_code == 7) {
    if (at + 2 > n) return -1;
    block = ((p[at] << 8) | p[at + 1]) + 1;
    at += 2;
  } else {
    block = 256 << (bs_code - 8);
  }
  static const int32_t kRates[12] = {0, 88200, 176400, 192000, 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
  int32_t rate;
  if (rate_code == 0) {
    rate = s->sample_rate;
  } else if (rate_code <= 11) {
    rate = kRates[rate_code];
  } else if (rate_code == 12) {
    if (at + 1 > n) return -1;
    rate = p[at++] * 1000;
  } else {
    if (at + 2 > n) return -1;
    rate = (p[at] << 8) | p[at + 1];
    if (rate_code == 14) rate *= 10;
    at += 2;
  }
  static const int32_t kBits[8] = {0, 8, 12, 0, 16, 20, 24, 0};
  int32_t bits = size_code == 0 ? s->bits : kBits[size_code];
  // The CRC covers all header bytes before it. f is written only after this passes, so a header
  // refused here leaves it unchanged.
  if (at + 1 > n || crc8(p, at) != p[at]) return -1;
  f->block_size = block;
  f->sample_rate = rate;
  f->channels = assign < 8 ? assign + 1 : 2;
  f->assignment = assign;
  f->bits = bits;
  f->variable = 0;
  f->number = num;
  // Positions count in the stream's full block size because the last block may be shorter: frame
  // 10 of a 4096-sample stream starts at 40960 even if it holds 1000 samples.
  int64_t fixed = s->max_block > 0 ? s->max_block : block;
  f->first_sample = static_cast<int64_t>(num) * fixed;
  return 0;
}

// Sync bytes with a matching CRC-8 can occur by chance inside frame data, so a header must also
// match STREAMINFO and keep to plausible block sizes.
bool agrees(const flac_state* s, const flac_frame& f) {
  if (f.channels != s->channels || f.bits != s->bits || f.sample_rate != s->sample_rate) return false;
  if (f.block_size > 65536) return false;
  return !(s->sample_rate <= 48000 && f.block_size > 4608);
}

// At least n bytes from pos when the file has them; the bytes available.
int32_t ensure(flac_state* s, int32_t n) {
  if (s->held - s->pos >= n) return s->held - s->pos;
  int32_t keep = s->held - s->pos;
  // Unread bytes move to the front to make room for the refill, so a pointer into buf taken before
  // the call may no longer match pos.
  if (keep > 0) memmove(s->buf, s->buf + s->pos, static_cast<size_t>(keep));
  s->buf_file_pos += s->pos;
  s->pos = 0;
  s->held = keep;
  int32_t got = s->io.read(s->buf + keep, kReadBuffer - keep);
  if (got > 0) s->held += got;
  return s->held;
}

// The caller must have ensured two bytes at pos. The two-byte test comes first to spare other
// positions the refill and the full check.
bool header_here(flac_state* s, flac_frame* f) {
  const uint8_t* p = s->buf + s->pos;
  if (p[0] != 0xFF || p[1] < 0xF8 || p[1] > 0xFB) return false;
  int32_t avail = ensure(s, kHeaderBytes);
  // Addresses buf afresh because ensure may have moved the data under p.
  if (flac_dmx_check_header(s, s->buf + s->pos, avail < kHeaderBytes ? avail : kHeaderBytes, f) != 0) return false;
  if (!agrees(s, *f)) return false;
  f->file_pos = s->buf_file_pos + s->pos;
  return true;
}

// Goes with every move of the file position: buffered bytes and a header found ahead belong to the
// old place. file_pos must equal the io position.
void reset_buffer(flac_state* s, int64_t file_pos) {
  s->pos = 0;
  s->held = 0;
  s->buf_file_pos = file_pos;
  s->have_next = 0;
}

// Collects one frame. A FLAC frame does not state its length, so bytes are copied until another
// acceptable header or the end of the file; that header is kept in next and starts the following
// call without a search.
int32_t flac_dmx_find_frame(flac_state* s) {
  if (s->have_next) {
    s->cur = s->next;
  } else {
    for (;;) {
      if (ensure(s, 2) < 2) return -1;
      if (header_here(s, &s->cur)) break;
      ++s->pos;
    }
  }
  s->have_next = 0;
  s->frame_len = 0;
  auto take = [s](int32_t n) {
    for (int32_t i = 0; i < n; ++i, ++s->pos)
      if (s->frame_len < s->frame_cap) s->frame[s->frame_len++] = s->buf[s->pos];
  };
  // Steps over this frame's own sync code, which the loop would otherwise accept as the next
  // header, ending the frame at once.
  take(2);
  for (;;) {
    int32_t avail = ensure(s, 2);
    if (avail < 2) {
      take(avail);  // the last frame runs to the end of the file
      break;
    }
    if (header_here(s, &s->next)) {
      s->have_next = 1;
      break;
    }
    take(1);
  }
  s->last_block = s->cur.block_size;
  return 0;
}

void decode_streaminfo(flac_state* s, const uint8_t* b) {
  s->min_block = static_cast<int32_t>(admx_be16(b));
  s->max_block = static_cast<int32_t>(admx_be16(b + 2));
  s->min_frame = (b[4] << 16) | (b[5] << 8) | b[6];
  s->max_frame = (b[7] << 16) | (b[8] << 8) | b[9];
  s->sample_rate = (b[10] << 12) | (b[11] << 4) | (b[12] >> 4);
  s->channels = ((b[12] >> 1) & 7) + 1;
  s->bits = (((b[12] & 1) << 4) | (b[13] >> 4)) + 1;
  s->total_samples = static_cast<int64_t>(admx_be32(b + 14));  // modulo 2^32: the top 4 of 36 bits dropped
  s->have_streaminfo = 1;
  // Builds a minimal FLAC head: the marker, a block header with type 0 and length 34, then the
  // fields as read, 4 + 4 + 34 = 42 bytes.
  memcpy(s->config, "fLaC", 4);
  s->config[4] = 0;
  s->config[5] = 0;
  s->config[6] = 0;
  s->config[7] = kStreamInfoBytes;
  memcpy(s->config + 8, b, kStreamInfoBytes);
}

int32_t flac_open(void** handle, const admx_init_t* init, admx_info_t* info) {
  admx_io io{init};
  // The handle is set before later steps can fail, so after a failed open ADMX_CLOSE still has to
  // release the state; reads and seeks are refused until frame exists.
  auto* s = static_cast<flac_state*>(io.zalloc(sizeof(flac_state)));
  *handle = s;
  if (!s) return -1;
  s->io = io;
  if (!s->io.open()) return -2;
  s->file_size = s->io.size();
  s->buf = static_cast<uint8_t*>(s->io.alloc(kReadBuffer));
  if (!s->buf) return -3;
  uint8_t h[10] = {};
  int32_t n = s->io.read(h, 10);
  s->start_offset = admx_id3_offset(h, static_cast<size_t>(n));
  if (!s->io.seek(s->start_offset) || s->io.read(h, 4) < 4 || memcmp(h, "fLaC", 4) != 0) return -5;
  for (;;) {
    if (s->io.read(h, 4) < 4) return -4;
    bool last = h[0] & 0x80;
    int32_t type = h[0] & 0x7F;
    int32_t len = (h[1] << 16) | (h[2] << 8) | h[3];
    if (len > 0) {
      // buf serves as scratch here, hence the upper length limit; reset_buffer discards its
      // content before frames are read.
      if (type == 0) {
        // A STREAMINFO shorter than its fields is no stream this parser can describe.
        if (len > kReadBuffer || len < kStreamInfoBytes) return -4;
        if (s->io.read(s->buf, len) < len) return -4;
        decode_streaminfo(s, s->buf);
      } else if (!s->io.seek(len, SEEK_CUR)) {
        return -4;
      }
    }
    if (last) break;
  }
  s->first_frame = s->io.tell();
  reset_buffer(s, s->first_frame);
  if (!s->have_streaminfo) return -7;
  if (s->sample_rate == 0) return -1;
  // A max_frame of 0 means unknown. Otherwise half is added as headroom: 14000 gives 21000.
  s->frame_cap = s->max_frame ? s->max_frame + s->max_frame / 2 : kReadBuffer;
  s->frame = static_cast<uint8_t*>(s->io.alloc(static_cast<size_t>(s->frame_cap)));
  if (!s->frame) return -1;
  info->threshold_hint = s->frame_cap;
  info->bits_per_sample = s->bits;
  info->channels = s->channels;
  info->sample_rate = s->sample_rate;
  info->file_size = static_cast<int32_t>(s->file_size);
  info->config = s->config;
  info->config_len = kConfigBytes;
  if (s->total_samples > 0) {
    int32_t ms = admx_ms(s->total_samples, s->sample_rate);
    info->duration = ms;
    // Whole seconds, except for a stream shorter than a second, which would
    // divide by zero: its bit rate follows from the milliseconds.
    int64_t bits = s->file_size * 8;
    int64_t rate = ms >= 1000 ? bits / (ms / 1000) : (ms > 0 ? bits * 1000 / ms : 0);
    if (rate > 0x7FFFFFFF) rate = 0x7FFFFFFF;
    s->bit_rate = static_cast<int32_t>(rate) & ~1;
    info->bit_rate = s->bit_rate;
  }
  return 0;
}

int32_t flac_read(flac_state* s, admx_output_t* out) {
  int32_t r = flac_dmx_find_frame(s);
  if (r < 0) return r;
  // Points at the stream's one frame buffer, which the next read or seek overwrites.
  out->data = s->frame;
  out->length = s->frame_len;
  out->last_packet = 0;
  // The reported time is the end of this frame, not its start: 4096 samples at 44100 Hz put the
  // first one at about 93 ms.
  s->sample_pos = s->cur.first_sample + s->cur.block_size;
  s->time = admx_ms(s->sample_pos, s->sample_rate);
  out->time = s->time;
  return 0;
}

// Seeks by interpolation: guess a file offset from the known sample range, read the frame found
// there, and narrow the range until a frame contains the target.
int32_t flac_seek(flac_state* s, const cdmx_seek_t* req, admx_output_t* out) {
  int64_t b = s->last_block ? s->last_block : 4608;
  int64_t t = req->time;
  int64_t mag = t < 0 ? -t : t;
  int64_t rate = s->sample_rate;
  // Rounds to whole blocks, with seconds and milliseconds divided apart: 2500 ms at 44100 Hz with
  // 4096-sample blocks gives 5 + 21 = 26 blocks, sample 106496.
  int64_t target = b * ((rate * (mag % 1000)) / (b * 1000) + (rate * (mag / 1000)) / b);
  if (t < 0) target = -target;
  if (req->mode == 0) target += s->sample_pos;
  // With total_samples 0 no seek succeeds: a later target fails here, and target 0 fails at the
  // first step.
  if (target < 0 || target > s->total_samples) return -1;
  // The frame search only looks forward, so the guess is moved back by about one frame. Without
  // frame sizes the uncompressed size serves: 2 channels, 16 bits and 4096 samples give 16448.
  int64_t estimate;
  if (s->max_frame)
    estimate = (s->min_frame + s->max_frame) / 2 + 1;
  else
    estimate =
        static_cast<int64_t>(s->channels) * s->bits * (s->min_block == s->max_block ? s->max_block : 4096) / 8 + 64;
  int64_t lo_pos = s->first_frame, lo_sample = 0;
  int64_t hi_pos = s->file_size, hi_sample = s->total_samples;
  int64_t last_pos = -1;
  for (int32_t step = 0; step < kMaxSeekSteps; ++step) {
    if (hi_sample <= lo_sample || hi_pos <= lo_pos) return -1;
    int64_t pos = lo_pos + (target - lo_sample) * (hi_pos - lo_pos) / (hi_sample - lo_sample) - estimate;
    if (pos < lo_pos) pos = lo_pos;
    if (pos >= hi_pos) pos = hi_pos - 1;
    // The same offset would find the same frame again, so go further back by doubling the
    // estimate.
    if (pos == last_pos) {
      estimate = estimate ? estimate * 2 : 16;
      pos = lo_pos + (target - lo_sample) * (hi_pos - lo_pos) / (hi_sample - lo_sample) - estimate;
      if (pos < lo_pos) pos = lo_pos;
    }
    last_pos = pos;
    if (!s->io.seek(pos)) return -1;
    reset_buffer(s, pos);
    if (flac_dmx_find_frame(s) < 0) return -1;
    const flac_frame f = s->cur;
    if (f.file_pos >= hi_pos) return -1;
    if (target >= f.first_sample && target < f.first_sample + f.block_size) {
      // Reading the frame moved past it; returning to its header lets the next read deliver it.
      if (!s->io.seek(f.file_pos)) return -1;
      reset_buffer(s, f.file_pos);
      s->sample_pos = f.first_sample;
      s->time = admx_ms(s->sample_pos, s->sample_rate);
      out->time = s->time;
      return 0;
    }
    if (f.first_sample > target) {
      hi_pos = f.file_pos;
      hi_sample = f.first_sample;
    } else {
      // The target lies beyond this frame, so the range now starts at the next header, or one byte
      // further on when none was found.
      lo_pos = s->have_next ? s->next.file_pos : f.file_pos + 1;
      lo_sample = f.first_sample + f.block_size;
    }
    estimate = s->frame_len;
  }
  return -1;
}

void flac_close(flac_state* s, void** handle) {
  // Copied out because s, which holds io, is itself freed through it.
  admx_io io = s->io;
  io.free(s->frame);
  io.free(s->buf);
  io.close();
  io.free(s);
  *handle = nullptr;
}

}  // namespace

int32_t flac_dmx_entry(int32_t op, void** handle, void* in, void* out) {
  if (!handle) return -1;
  auto* s = static_cast<flac_state*>(*handle);
  switch (op) {
    case ADMX_OPEN:
      if (!in || !out) return -1;
      return flac_open(handle, static_cast<const admx_init_t*>(in), static_cast<admx_info_t*>(out));
    case ADMX_READ:
      if (!s || !s->frame || !out) return -1;
      return flac_read(s, static_cast<admx_output_t*>(out));
    case ADMX_SEEK:
      if (!s || !s->frame || !in || !out) return -1;
      return flac_seek(s, static_cast<const cdmx_seek_t*>(in), static_cast<admx_output_t*>(out));
    case ADMX_CLOSE:
      if (s) flac_close(s, handle);
      return 0;
    default: return -1;
  }
}
