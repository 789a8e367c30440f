// MPEG audio (Layers II and III of MPEG-1, 2 and 2.5): the probe that finds a
// confirmed frame sequence and measures the stream, and the parser that
// delivers one frame per read.
#include <string.h>

#include "media/demux/admx.h"
#include "media/demux/admx_io.h"
#include "media/demux/mpa_tables.h"

namespace {

// Finds a header whose computed length leads to a second, matching header, then walks up to 20
// frames to settle bit rate and duration. The probe reads the file in chunks, carries an unread
// tail over to the next one, and leaves its measurements in init->mpa_scan. Opening consumes that
// record, so a successful probe has to come first. Reads then use the first frame's header as the
// pattern that later frames must match. Seeking turns a time into an estimated byte offset and
// leaves it to the next read to find a frame start.
constexpr int32_t kChunk = 65536;
constexpr int32_t kSpare = 2874;  // room for a frame kept across chunks
constexpr int32_t kBuffer = kChunk + kSpare;
constexpr int32_t kFramesToCheck = 20;
// With 64 KB chunks the search gives up after about 64 MB without a result.
constexpr int32_t kMaxChunks = 1025;
// Bytes from a frame start that cover a Xing or VBRI frame count.
constexpr int32_t kTagBytes = 54;
// Covers version, layer, sampling-rate index, the private bit and emphasis. It is the stricter
// mask, used to confirm the very first frame against its successor.
constexpr uint32_t kMaskSync = 0x001E0D03;
// Covers version, layer and sampling-rate index. Bit rate, padding and channel mode may differ
// from frame to frame.
constexpr uint32_t kMaskSame = 0x001E0C00;

struct mpa_header {
  uint32_t word;
  int32_t version() const { return (word >> 19) & 3; }     // 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1
  int32_t layer_code() const { return (word >> 17) & 3; }  // 1 III, 2 II, 3 I
  int32_t bitrate_index() const { return (word >> 12) & 15; }
  int32_t rate_index() const { return (word >> 10) & 3; }
  int32_t padding() const { return (word >> 9) & 1; }
  bool mono() const { return ((word >> 6) & 3) == 3; }
};

mpa_header header_at(const uint8_t* p) { return mpa_header{admx_be32(p)}; }

// Accepts Layers II and III with a tabled bit rate. Free-format streams (index 0) are refused
// because their frame length cannot be computed from the header.
bool mpa_dmx_header_ok(mpa_header h) {
  if ((h.word >> 21) != 0x7FF) return false;
  if (h.version() == 1) return false;
  if (h.layer_code() != 1 && h.layer_code() != 2) return false;
  if (h.bitrate_index() == 0 || h.bitrate_index() == 15) return false;
  return h.rate_index() != 3;
}

int32_t sample_rate(mpa_header h) {
  int32_t row = h.version() == 3 ? 0 : (h.version() == 2 ? 1 : 2);
  return mpa_sample_rate[row][h.rate_index()];
}

// Layer code 0 has to leave early, since the table is indexed by the code minus one.
int32_t bit_rate(mpa_header h) {
  if (h.layer_code() == 0) return 0;
  int32_t row = h.version() == 3 ? 0 : 1;
  return mpa_bitrate_kbps[row][h.layer_code() - 1][h.bitrate_index()] * 1000;
}

// Length in bytes including the header, or 0 when the header gives no rate. The division truncates
// and the padding bit adds the missing slot: 0xFFFB9000 is MPEG-1 Layer III at 128000 bit/s and
// 44100 Hz, so 144 * 128000 / 44100 gives 417, or 418 with padding.
int32_t mpa_dmx_frame_length(mpa_header h) {
  int32_t br = bit_rate(h);
  int32_t rate = sample_rate(h);
  if (br == 0 || rate == 0) return 0;
  bool mpeg1 = h.version() == 3;
  switch (h.layer_code()) {
    case 1: return (mpeg1 ? 144 : 72) * br / rate + h.padding();
    case 2:
      if (!mpeg1) rate = mpa_sample_rate[1][h.rate_index()];
      return 144 * br / rate + h.padding();
    case 3: return (12 * br / rate + h.padding()) * 4;
    default: return 0;
  }
}

bool sync_at(const uint8_t* p) { return p[0] == 0xFF && (p[1] & 0xE0) == 0xE0; }

}  // namespace

// The scan's measurements, handed from the probe to the parser.
struct mpa_scan_t {
  uint8_t* buf;
  int32_t pos;
  // Valid bytes in buf; those from pos up to held are still unread.
  int32_t held;
  int32_t frames_left;
  int32_t synced;
  // File offset of the first frame: it starts at the caller's offset and grows by one for each
  // byte skipped before sync.
  int64_t start_offset;
  int32_t sample_rate;
  int32_t channels;
  int32_t bit_rate;
  int32_t vbr;
  int32_t duration;
  int64_t audio_size;
  int64_t file_size;
  int32_t found;
  // Holds the raw header code (1 is III, 2 is II) while scanning; the probe turns it into the
  // layer number before handing the record over.
  int32_t layer;
  uint32_t first_header;
  int64_t bitrate_sum;
  int32_t frame_count;
  int32_t prev_bitrate;
  int32_t first_bitrate;
  int32_t tagged;
  int32_t tag_bitrate;
};

namespace {

struct mpa_state {
  admx_init_t services;  // the io's services, kept with the state
  admx_io io;
  uint8_t* buf;
  int32_t pos;
  int32_t frame;
  int32_t held;
  uint32_t first_header;
  uint32_t header;
  int32_t frame_len;
  int32_t sample_rate;
  int32_t channels;
  int32_t bit_rate;
  int32_t samples_per_frame;
  int64_t start_offset;
  int64_t samples;
  int32_t time;
  int64_t file_size;
};

// The services of the CDK core's table when it has them, else the open record's.
admx_init_t core_services(const admx_init_t* init) {
  admx_init_t s = *init;
  const cdk_services_t* c = cdk_services();
  // The core's table is taken as a whole or not at all, so its allocator is never combined with
  // the record's file calls.
  if (c && c->read && c->open && c->alloc) {
    s.alloc = c->alloc;
    s.free = c->free;
    s.copy = c->copy;
    s.fill = c->fill;
    s.move = c->move;
    s.open = c->open;
    s.read = c->read;
    s.seek = c->seek;
    s.tell = c->tell;
    s.close = c->close;
    s.seek64 = c->seek64;
    s.tell64 = c->tell64;
  }
  return s;
}

enum scan_result { kMore, kDone };

// Settles bit rate and duration from the scan. A constant stream uses the first frame's rate; a
// varying or tagged one uses the tag's rate, or the average of the counted frames if that is 0.
// For example, 4,000,000 bytes at 128000 bit/s last 250 seconds.
void finish(mpa_scan_t* s) {
  int32_t nominal = s->first_bitrate;
  int32_t avg = s->frame_count ? static_cast<int32_t>(s->bitrate_sum / s->frame_count) : nominal;
  s->audio_size = s->file_size - s->start_offset;
  if (s->vbr || s->tagged) {
    s->bit_rate = s->tag_bitrate ? s->tag_bitrate : avg;
    s->vbr = 1;
  } else {
    s->bit_rate = nominal;
  }
  s->duration = admx_ms(s->audio_size * 8, s->bit_rate);
  s->found = 1;
}

// Scans the held bytes; kMore asks for the next chunk (the unread bytes stay
// from s->pos), kDone ends the probe.
scan_result frame_scan(mpa_scan_t* s, bool last) {
  uint8_t* b = s->buf;
  while (!s->synced) {
    // Fewer than four bytes cannot hold a header. Ending here leaves found at 0, so the probe
    // reports no match.
    if (s->held - s->pos < 4) return last ? kDone : kMore;
    if (!sync_at(b + s->pos)) {
      ++s->pos;
      ++s->start_offset;
      continue;
    }
    mpa_header h = header_at(b + s->pos);
    if (!mpa_dmx_header_ok(h)) {
      ++s->pos;
      ++s->start_offset;
      continue;
    }
    int32_t len = mpa_dmx_frame_length(h);
    int32_t rate = sample_rate(h);
    // The tag and the following header must both lie in the buffer before the frame is judged. At
    // the end of the file the tag may be out of reach, but the next header is still required.
    if (s->held - s->pos < kTagBytes || s->held - s->pos < len + 4) {
      if (!last) return kMore;
      if (s->held - s->pos < len + 4) return kDone;
    }
    const uint8_t* f = b + s->pos;
    bool mpeg1 = h.version() == 3;
    // The tag follows the 4-byte header and the side information, whose size is 32 bytes for
    // MPEG-1 stereo, 17 for MPEG-1 mono or MPEG-2 stereo, and 9 for MPEG-2 mono.
    int32_t at = mpeg1 ? (h.mono() ? 21 : 36) : (h.mono() ? 13 : 21);
    uint32_t frames = 0;
    if (s->held - s->pos >= kTagBytes) {
      if (!memcmp(f + at, "VBRI", 4))
        frames = admx_be32(f + at + 14);
      else if (!memcmp(f + at, "Xing", 4) && (f[at + 7] & 1))
        frames = admx_be32(f + at + 8);
    }
    mpa_header next = header_at(f + len);
    if (len > 0 && mpa_dmx_header_ok(next) && ((h.word ^ next.word) & kMaskSync) == 0) {
      if (frames) {
        s->tagged = 1;
        // Inverts the frame-length formula on the mean frame size. A 4,180,000-byte file with
        // 10,000 MPEG-1 frames at 44100 Hz has 418 bytes a frame, giving 418 * 44100 / 144 =
        // 128012 bit/s. A count larger than the file size yields 0, which makes finish() fall back
        // to the average.
        s->tag_bitrate = static_cast<int32_t>((s->file_size / frames) * rate / (mpeg1 ? 144 : 72));
      }
      s->synced = 1;
      s->channels = h.mono() ? 1 : 2;
      s->layer = h.layer_code();
      s->first_header = h.word;
      s->sample_rate = rate;
      s->first_bitrate = bit_rate(h);
      s->prev_bitrate = s->first_bitrate;
      s->bitrate_sum = 0;
      s->frame_count = 0;
      break;
    }
    ++s->pos;
    ++s->start_offset;
  }
  // pos still stands on the confirmed frame, so that frame is counted too. Bytes skipped here do
  // not move start_offset, which is already fixed.
  while (s->frames_left > 0) {
    if (s->held - s->pos < 4) {
      if (last) break;
      return kMore;
    }
    mpa_header h = header_at(b + s->pos);
    bool same = sync_at(b + s->pos) && mpa_dmx_header_ok(h) && ((h.word ^ s->first_header) & kMaskSame) == 0 &&
                (h.mono() ? 1 : 2) == s->channels;
    if (!same) {
      ++s->pos;
      continue;
    }
    int32_t len = mpa_dmx_frame_length(h);
    if (s->held - s->pos < len) {
      if (last) break;
      return kMore;
    }
    s->pos += len;
    int32_t br = bit_rate(h);
    s->bitrate_sum += br;
    ++s->frame_count;
    if (br != s->prev_bitrate) s->vbr = 1;
    s->prev_bitrate = br;
    --s->frames_left;
  }
  finish(s);
  return kDone;
}

void free_scan(const admx_init_t& s, mpa_scan_t* scan) {
  if (!scan) return;
  if (scan->buf) s.free(scan->buf);
  s.free(scan);
}

}  // namespace

// Returns the layer number (2 or 3) on a match, 0 for no match or no buffer, and -1 when the
// record itself cannot be allocated. On a match the record belongs to init until mpa_open or
// mpa_dmx_free_scan releases it.
int32_t mpa_dmx_probe(admx_init_t* init, FILE* file) {
  admx_init_t s = core_services(init);
  admx_io io{&s, file};
  auto* scan = static_cast<mpa_scan_t*>(io.zalloc(sizeof(mpa_scan_t)));
  if (!scan) return -1;
  io.seek(0, SEEK_END);
  scan->file_size = io.tell();
  scan->start_offset += init->start_offset;
  io.seek(scan->start_offset);
  scan->buf = static_cast<uint8_t*>(io.alloc(kBuffer));
  scan->frames_left = kFramesToCheck;
  if (!scan->buf) {
    free_scan(s, scan);
    return 0;
  }
  for (int32_t chunk = 0; chunk < kMaxChunks; ++chunk) {
    int32_t keep = scan->held - scan->pos;
    if (keep > kSpare) keep = 0;  // nothing worth keeping is this long
    // The regions may overlap, hence memmove. With the tail limited to kSpare, a full chunk still
    // fits behind it.
    if (keep > 0) memmove(scan->buf, scan->buf + scan->held - keep, static_cast<size_t>(keep));
    scan->pos = 0;
    scan->held = keep;
    int32_t n = io.read(scan->buf + keep, kChunk);
    if (n < 0) n = 0;
    scan->held += n;
    // A short read is taken as the end of the file, which tells the scan to decide with what it
    // has.
    if (frame_scan(scan, n < kChunk) == kDone) break;
  }
  io.free(scan->buf);
  scan->buf = nullptr;
  if (scan->found && scan->layer >= 1 && scan->layer <= 3) {
    scan->layer = 4 - scan->layer;
    init->mpa_scan = scan;
    return scan->layer;
  }
  free_scan(s, scan);
  return 0;
}

void mpa_dmx_free_scan(admx_init_t* init) {
  if (!init || !init->mpa_scan || !init->free) return;
  admx_init_t s = core_services(init);
  free_scan(s, init->mpa_scan);
  init->mpa_scan = nullptr;
}

namespace {

void free_state(mpa_state* m, void** handle) {
  // The services live inside the block being freed, so a local copy has to outlast it.
  admx_init_t services = m->services;
  admx_io io{&services, m->io.f};
  io.close();
  io.free(m->buf);
  io.free(m);
  *handle = nullptr;
}

// Keeps the bytes from m->frame (or the read position) and reads more
// behind them; the count of bytes read.
int32_t refill(mpa_state* m, int32_t from) {
  int32_t keep = m->held - from;
  if (keep < 0) keep = 0;
  if (keep > 0) memmove(m->buf, m->buf + from, static_cast<size_t>(keep));
  m->held = keep;
  m->pos = 0;
  int32_t room = kBuffer - keep;
  int32_t n = m->io.read(m->buf + keep, room < kChunk ? room : kChunk);
  if (n < 0) n = 0;
  m->held += n;
  return n;
}

int32_t mpa_open(void** handle, admx_init_t* init, admx_info_t* info) {
  *handle = nullptr;
  mpa_scan_t* scan = init->mpa_scan;
  if (!scan) return -1;
  // The record is copied and released before anything can fail, so no later error path has to free
  // it. Another open needs a new probe.
  mpa_scan_t sc = *scan;
  mpa_dmx_free_scan(init);
  admx_init_t services = core_services(init);
  admx_io io{&services};
  auto* m = static_cast<mpa_state*>(io.zalloc(sizeof(mpa_state)));
  if (!m) return -1;
  m->services = services;
  // The io must point at the state's own copy, because the local one ends with this function.
  m->io.s = &m->services;
  *handle = m;
  if (!m->io.open()) {
    free_state(m, handle);
    return -2;
  }
  m->buf = static_cast<uint8_t*>(m->io.alloc(kBuffer));
  if (!m->buf) {
    free_state(m, handle);
    return -1;
  }
  m->start_offset = sc.start_offset;
  m->io.seek(m->start_offset);
  // A zero sampling rate would later be a divisor in mpa_seek.
  if (!sc.sample_rate || !sc.channels || !sc.bit_rate) {
    free_state(m, handle);
    return -1;
  }
  m->first_header = sc.first_header;
  m->sample_rate = sc.sample_rate;
  m->channels = sc.channels;
  m->bit_rate = sc.bit_rate;
  m->file_size = sc.file_size;
  // Layer III below 32000 Hz is MPEG-2 or 2.5, whose frames hold half as many samples.
  m->samples_per_frame = (sc.layer == 3 && sc.sample_rate < 32000) ? 576 : 1152;
  info->bits_per_sample = 16;
  info->channels = sc.channels;
  info->file_size = static_cast<int32_t>(sc.file_size);
  info->sample_rate = sc.sample_rate;
  info->duration = sc.duration;
  info->bit_rate = sc.bit_rate;
  info->format_tag = sc.layer == 3 ? ADMX_TAG_MP3 : (sc.layer == 2 ? ADMX_TAG_MPA : ADMX_TAG_MPA_L1);
  return 0;
}

// Delivers the next matching frame, or -1 at the end of the data. out->data points into the
// state's buffer and holds until the next read or close.
int32_t mpa_read(mpa_state* m, admx_output_t* out) {
  for (;;) {
    if (m->held - m->pos < 4 && (refill(m, m->pos), m->held - m->pos < 4)) return -1;
    uint8_t* p = m->buf + m->pos;
    if (!sync_at(p)) {
      ++m->pos;
      continue;
    }
    mpa_header h = header_at(p);
    int32_t len = mpa_dmx_frame_length(h);
    // Version, layer and rate must match the confirmed first frame, so the full header check is
    // not repeated. A free or invalid bit-rate index shows up as length 0.
    if (((h.word ^ m->first_header) & kMaskSame) != 0 || len == 0) {
      ++m->pos;
      continue;
    }
    // refill() moves the frame to the start of the buffer and leaves p stale, which is why the
    // code below goes through m->pos again.
    if (m->held - m->pos < len) {
      if (refill(m, m->pos) < 4) return -1;
      // A frame cut off by the end of the file is not delivered.
      if (m->held < len) return -1;
    }
    m->frame = m->pos;
    m->header = h.word;
    m->frame_len = len;
    out->data = m->buf + m->frame;
    out->length = len;
    out->last_packet = 0;
    m->pos += len;
    // Counted before the time is taken, so out->time marks the end of this frame: about 26 ms for
    // the first one with 1152 samples at 44100 Hz.
    m->samples += m->samples_per_frame;
    m->time = admx_ms(m->samples, m->sample_rate);
    out->time = m->time;
    return 0;
  }
}

// Mode 0 moves relative to the current position, other modes count from the start; times are in
// milliseconds. At 44100 Hz, -2000 ms from sample 441000 gives 352800, which is 8 seconds, or
// 128000 bytes past start_offset at 128000 bit/s. With a varying bit rate the offset is an
// estimate.
int32_t mpa_seek(mpa_state* m, const cdmx_seek_t* req, admx_output_t* out) {
  int64_t t = req->time;
  int64_t mag = t < 0 ? -t : t;
  int64_t samples = mag * m->sample_rate / 1000;
  if (t < 0) samples = -samples;
  if (req->mode == 0) samples += m->samples;
  if (samples < 0) return -1;
  int64_t bytes_per_s = m->bit_rate / 8;
  int64_t offset = m->start_offset + samples / m->sample_rate * bytes_per_s +
                   (samples % m->sample_rate) * bytes_per_s / m->sample_rate;
  if (offset > m->file_size) return -1;
  if (!m->io.seek(offset)) return -1;
  // Reached only after the file has moved, so a refused seek leaves the buffered bytes and the
  // clock as they were.
  m->held = 0;
  m->pos = 0;
  m->samples = samples;
  m->time = admx_ms(samples, m->sample_rate);
  out->time = m->time;
  return 0;
}

}  // namespace

// Dispatches on op. Closing a handle that holds no state succeeds.
int32_t mpa_dmx_entry(int32_t op, void** handle, void* in, void* out) {
  if (!handle) return -1;
  auto* m = static_cast<mpa_state*>(*handle);
  switch (op) {
    case ADMX_OPEN:
      if (!in || !out) return -1;
      return mpa_open(handle, static_cast<admx_init_t*>(in), static_cast<admx_info_t*>(out));
    case ADMX_READ:
      if (!m || !out) return -1;
      return mpa_read(m, static_cast<admx_output_t*>(out));
    case ADMX_SEEK:
      if (!m || !in || !out) return -1;
      return mpa_seek(m, static_cast<const cdmx_seek_t*>(in), static_cast<admx_output_t*>(out));
    case ADMX_CLOSE:
      if (m) free_state(m, handle);
      return 0;
    default: return -1;
  }
}
