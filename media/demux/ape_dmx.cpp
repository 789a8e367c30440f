// APE (Monkey's Audio) file parser: reads the header in its old and its
// descriptor form, keeps the seek table and delivers the compressed data in
// fixed chunks; a chunk after a seek starts with a resynchronisation marker.
#include <string.h>

#include "media/demux/admx.h"
#include "media/demux/admx_io.h"

namespace {

// Turns a file into fixed-size packets for a decoder that wants the raw compressed stream. Opening
// reads the tag at the end of the file, parses the header into the state, derives bit rate and
// duration and leaves the file position at the first frame. Each read then fills the one shared
// buffer from that position, keeping the tail the decoder has not used. A seek only moves the
// position and sets a pending flag; the next read answers it with a marker in front of the data.
// Open must come first, since the other operations work on the state it stores in the handle.
constexpr int32_t kChunk = 14336;
constexpr int32_t kMarkerBytes = 12;
constexpr int32_t kMaxSeekEntries = 2500;
constexpr int32_t kTagRead = 1024;
constexpr int32_t kField = 32;
constexpr int32_t kHeaderRecord = 24;

// a * b / d rounded down (d not 0), exact over the whole 128-bit product, in
// 64-bit words (a 32-bit target has no wider type); UINT64_MAX when the
// quotient does not fit 64 bits.
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t d) {
  // Schoolbook multiplication in 32-bit halves. The three terms of mid are each below 2^32, so
  // their sum cannot overflow; its upper half is the carry that hi must take in, while mid << 32
  // drops it from lo.
  const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  const uint64_t lo = (mid << 32) | (p00 & 0xFFFFFFFFu);
  const uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
  if (hi == 0) return lo / d;
  // With hi below d the quotient fits 64 bits, which the long division needs; d = 0 would end here
  // too once hi is not 0, but would divide by zero in the line before.
  if (hi >= d) return UINT64_MAX;
  // Long division, a bit at a time; the remainder stays below d (a bit
  // shifted out of it means it is past d).
  uint64_t q = 0, rem = hi;
  for (int bit = 63; bit >= 0; --bit) {
    const bool carry = (rem >> 63) != 0;
    rem = (rem << 1) | ((lo >> bit) & 1);
    q <<= 1;
    // When a bit was carried out, the true remainder is 2^64 + rem. The unsigned subtraction wraps
    // and still gives the right value, because the true remainder is less than 2 * d.
    if (carry || rem >= d) {
      rem -= d;
      q |= 1;
    }
  }
  return q;
}

struct ape_tag {
  char artist[kField], album[kField], title[kField], track[kField], genre[kField], year[kField], comment[kField];
};

struct ape_header {
  uint32_t descriptor_bytes, header_bytes, seek_table_bytes, header_data_bytes;
  uint64_t frame_data_bytes;
  uint32_t compression, flags, blocks_per_frame, final_frame_blocks, total_frames, bits, channels, sample_rate;
  uint32_t* seek_table;
  int32_t seek_entries;
};

// Allocated zeroed, so content, the seek table pointer and the tag fields start empty. first_frame
// is a file offset, and seek offsets are rounded relative to it. samples counts sample positions,
// from which packet times are made; skip and frame_index matter only to the marker written after a
// seek.
struct ape_state {
  admx_io io;
  uint8_t* buf;
  int32_t content;  // bytes in the buffer
  int32_t bit_rate;
  int64_t file_size;
  int32_t duration;
  int32_t sample_rate;
  int32_t channels;
  uint8_t record[kHeaderRecord];
  int32_t skip;
  int32_t frame_index;
  ape_header h;
  int64_t first_frame;
  int32_t marker_pending;
  int64_t samples;
  int32_t time;
  ape_tag tag;
};

// Writes byte by byte, low byte first, so the record and the marker come out little-endian on any
// host.
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

void read_tag(ape_state* a) {
  uint8_t foot[20];
  // An APE tag ends in a 32-byte footer. The first 20 bytes are enough here: 8 of signature, 4 of
  // version, 4 of size, 4 of item count. A file without it leaves the tag fields empty, which is
  // no error.
  if (a->file_size < 32 || !a->io.seek(a->file_size - 32) || a->io.read(foot, 20) < 20) return;
  if (memcmp(foot, "APETAGEX", 8) != 0) return;
  uint32_t size = admx_le32(foot + 12);
  uint32_t items = admx_le32(foot + 16);
  // The comparison is made unsigned before the cast, so a size word above 2^31 becomes kTagRead
  // rather than a negative length.
  int32_t n = size < static_cast<uint32_t>(kTagRead) ? static_cast<int32_t>(size) : kTagRead;
  if (n > a->file_size) n = static_cast<int32_t>(a->file_size);
  uint8_t b[kTagRead];
  if (!a->io.seek(a->file_size - n)) return;
  n = a->io.read(b, n);
  struct {
    const char* name;
    size_t len;
    char* field;
  } keys[] = {{"Artist", 6, a->tag.artist},  {"Album", 5, a->tag.album}, {"Title", 5, a->tag.title},
              {"Track", 5, a->tag.track},    {"Genre", 5, a->tag.genre}, {"Year", 4, a->tag.year},
              {"Comment", 7, a->tag.comment}};
  int32_t at = 0;
  // An item is a 32-bit value size, 32 bits of flags, a key ending in zero, then the value. The
  // item count comes from the file, so the bytes actually read bound the loop as well.
  for (uint32_t i = 0; i < items && at + 8 < n; ++i) {
    uint32_t value_size = admx_le32(b + at);
    at += 8;
    int32_t key = at;
    while (at < n && b[at]) ++at;
    if (at >= n) return;  // a key running past the bytes read
    int32_t key_len = at - key;
    ++at;
    // Compared unsigned against what is left, so a huge size cannot wrap at when it is added
    // below.
    if (value_size > static_cast<uint32_t>(n - at)) return;
    if (key_len <= 7) {
      for (auto& k : keys) {
        // A prefix comparison that respects case. The limit of 7 key bytes keeps out longer keys
        // such as "Album Artist", which would otherwise match "Album".
        if (!strncmp(reinterpret_cast<const char*>(b + key), k.name, k.len)) {
          uint32_t c = value_size < static_cast<uint32_t>(kField) ? value_size : kField;
          memcpy(k.field, b + at, c);
          break;
        }
      }
    }
    at += static_cast<int32_t>(value_size);
  }
}

// Parses the header from the first n bytes; 0, 1 no memory, 2 not APE,
// 3 version, 4 compression level, 5 a header that cannot be played.
int32_t parse_header(ape_state* a, const uint8_t* b, int32_t n) {
  // Whichever layout is read, the same fields are filled, then shared checks and the seek table
  // copy follow. A failure may leave the table allocated; ape_open releases it through free_state.
  ape_header& h = a->h;
  if (n < 6 || memcmp(b, "MAC ", 4) != 0) return 2;
  uint32_t version = admx_le16(b + 4);
  int64_t table_pos;
  int64_t entries;
  if (version < 3980) {
    if (n < 32) return 5;
    h.compression = admx_le16(b + 6);
    h.flags = admx_le16(b + 8);
    h.channels = admx_le16(b + 10);
    h.sample_rate = admx_le32(b + 12);
    uint32_t wav_header = admx_le32(b + 16);
    h.total_frames = admx_le32(b + 24);
    h.final_frame_blocks = admx_le32(b + 28);
    // The optional words move everything behind them. With flags 0x14 the entry count is read at
    // 36 and pos becomes 40; unless flag 0x20 is set, wav_header bytes follow before the seek
    // table.
    int64_t pos = (h.flags & 4) ? 36 : 32;
    if (h.flags & 0x10) {
      if (pos + 4 > n) return 5;
      entries = admx_le32(b + pos);
      pos += 4;
    } else {
      entries = h.total_frames;
    }
    h.bits = (h.flags & 1) ? 8 : ((h.flags & 8) ? 24 : 16);
    if (version >= 3950)
      h.blocks_per_frame = 0x48000;
    else if (version >= 3900 || (version >= 3800 && h.compression >= 4000))
      h.blocks_per_frame = 0x12000;
    else
      h.blocks_per_frame = 0x2400;
    if (!(h.flags & 0x20)) pos += wav_header;
    table_pos = pos;
    // Uses the full entry count from the file, before it is limited below, because the frames
    // start after the whole table however much of it is kept.
    a->first_frame = pos + entries * 4;
    h.frame_data_bytes = a->file_size > a->first_frame ? static_cast<uint64_t>(a->file_size - a->first_frame) : 0;
  } else {
    if (n < 52) return 5;
    h.descriptor_bytes = admx_le32(b + 8);
    h.header_bytes = admx_le32(b + 12);
    h.seek_table_bytes = admx_le32(b + 16);
    h.header_data_bytes = admx_le32(b + 20);
    h.frame_data_bytes = admx_le32(b + 24) | (static_cast<uint64_t>(admx_le32(b + 28)) << 32);
    int64_t at = h.descriptor_bytes;
    // The descriptor's length is taken from the file, so the 24-byte header behind it is located
    // by that length and must lie wholly in the bytes read.
    if (at < 0 || at + kHeaderRecord > n) return 5;
    const uint8_t* p = b + at;
    h.compression = admx_le16(p);
    h.flags = admx_le16(p + 2);
    h.blocks_per_frame = admx_le32(p + 4);
    h.final_frame_blocks = admx_le32(p + 8);
    h.total_frames = admx_le32(p + 12);
    h.bits = admx_le16(p + 16);
    h.channels = admx_le16(p + 18);
    h.sample_rate = admx_le32(p + 20);
    // Added in 64 bits: each length can be close to 2^32 by itself.
    table_pos = static_cast<int64_t>(h.descriptor_bytes) + h.header_bytes;
    entries = h.seek_table_bytes / 4;
    a->first_frame = table_pos + h.seek_table_bytes + h.header_data_bytes;
  }
  // Nothing further can be played (or divided by) without these.
  if (!h.total_frames || !h.blocks_per_frame || !h.channels || !h.sample_rate || !h.bits) return 5;
  if (h.sample_rate > 0x7FFFFFFF) return 5;  // the information record holds a signed rate
  // Limits only the copy in memory. With a table at 76 and 14336 bytes read there is room for
  // (14336 - 76) / 4 = 3565 entries, so the limit of 2500 decides. Seeking to a frame beyond the
  // kept entries fails.
  if (entries > kMaxSeekEntries) entries = kMaxSeekEntries;
  // The table is copied from the bytes read; what lies beyond them is dropped.
  int64_t room = table_pos < n ? (n - table_pos) / 4 : 0;
  if (entries > room) entries = room;
  if (entries > 0) {
    h.seek_table = static_cast<uint32_t*>(a->io.alloc(static_cast<size_t>(entries) * 4));
    if (!h.seek_table) return 1;
    for (int64_t i = 0; i < entries; ++i) h.seek_table[i] = admx_le32(b + table_pos + 4 * i);
    h.seek_entries = static_cast<int32_t>(entries);
  }
  // Versions 3970 to 3990 are accepted. Older ones pass through the branch above and are still
  // refused here.
  if (version < 3970 || version > 3990) return 3;
  if (h.compression > 4000) return 4;
  return 0;
}

// The io object is copied out first, because it is needed to free the very block that holds it.
void free_state(ape_state* a, void** handle) {
  admx_io io = a->io;
  io.close();
  io.free(a->buf);
  io.free(a->h.seek_table);
  io.free(a);
  *handle = nullptr;
}

int32_t ape_open(void** handle, const admx_init_t* init, admx_info_t* info) {
  *handle = nullptr;
  admx_io io{init};
  auto* a = static_cast<ape_state*>(io.zalloc(sizeof(ape_state)));
  if (!a) return -1;
  a->io = io;
  *handle = a;
  if (!a->io.open()) {
    free_state(a, handle);
    return -2;
  }
  a->file_size = a->io.size();
  read_tag(a);
  // Reading the tag left the position near the end of the file; the header has to be read from the
  // start.
  a->io.seek(0);
  a->buf = static_cast<uint8_t*>(a->io.zalloc(kChunk));
  if (!a->buf) {
    free_state(a, handle);
    return -1;
  }
  // The packet buffer also serves for the header. That works because parse_header copies the seek
  // table out, and content stays 0, so the first read keeps nothing of it.
  int32_t n = a->io.read(a->buf, kChunk);
  if (parse_header(a, a->buf, n) != 0) {
    free_state(a, handle);
    return -1;
  }
  const ape_header& h = a->h;
  a->io.seek(a->first_frame);
  // The value ape_seek computes for an offset that is a multiple of 4, as the first frame's offset
  // of 0 is.
  a->skip = 3;
  a->marker_pending = 0;
  a->samples = 0;
  // Two 32-bit header words multiplied: at most just under 2^64, so unsigned.
  uint64_t total_blocks = h.total_frames == 1
                              ? h.final_frame_blocks
                              : static_cast<uint64_t>(h.total_frames - 1) * h.blocks_per_frame + h.final_frame_blocks;
  if (total_blocks == 0) {
    free_state(a, handle);
    return -1;
  }
  // The header's 64-bit data size is the file's word, not checked against
  // the file: a wider product keeps a wild size from overflowing.
  const uint64_t rate = mul_div(h.frame_data_bytes, uint64_t(h.sample_rate) * 8, total_blocks);
  a->bit_rate = rate > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(rate);
  int64_t bytes_per_s = a->bit_rate / 8;
  if (bytes_per_s > 0 && a->file_size >= bytes_per_s) {
    // Whole seconds of the entire file size, then milliseconds: 30,000,000 bytes at 100,000 bytes
    // per second give 300,000 ms.
    a->duration = static_cast<int32_t>(a->file_size / bytes_per_s * 1000);
  } else if (a->bit_rate > 0) {
    // Shorter than a second: whole seconds would give 0.
    a->duration = admx_ms(a->file_size * 8, a->bit_rate);
  }
  a->sample_rate = static_cast<int32_t>(h.sample_rate);
  a->channels = static_cast<int32_t>(h.channels);
  // The same 24-byte layout that parse_header reads in the descriptor form, so the decoder gets
  // one record for both header forms. info->config points into the state and is valid until close.
  put16(a->record, h.compression);
  put16(a->record + 2, h.flags);
  put32(a->record + 4, h.blocks_per_frame);
  put32(a->record + 8, h.final_frame_blocks);
  put32(a->record + 12, h.total_frames);
  put16(a->record + 16, h.bits);
  put16(a->record + 18, h.channels);
  put32(a->record + 20, h.sample_rate);
  info->bits_per_sample = static_cast<int32_t>(h.bits);
  info->channels = a->channels;
  info->sample_rate = a->sample_rate;
  info->file_size = static_cast<int32_t>(a->file_size);
  info->duration = a->duration;
  info->bit_rate = a->bit_rate;
  info->config = a->record;
  info->config_len = kHeaderRecord;
  info->threshold_hint = kChunk - 1;
  return 0;
}

int32_t ape_read(ape_state* a, admx_input_t* in, admx_output_t* out) {
  if (!a->marker_pending) {
    int32_t held = in ? in->held_bytes : 0;
    if (held < 0) held = 0;
    if (held > a->content) held = a->content;  // never more than the last packet
    // The unused tail moves to the front and the file data continues behind it: with 14336 bytes
    // in the buffer and 1000 held, bytes 13336 onward move to 0 and 13336 new ones are read. The
    // ranges may overlap, hence memmove.
    if (held > 0) memmove(a->buf, a->buf + a->content - held, static_cast<size_t>(held));
    int32_t want = kChunk - held;
    int32_t got = a->io.read(a->buf + held, want);
    if (got <= 0) return -1;
    out->last_packet = got < want ? 1 : 0;
    a->content = held + got;
    if (in) in->held_bytes = 0;
  } else {
    // After a seek the held bytes belong to the old position, so they are ignored. The marker
    // counts towards the chunk, and it is delivered even when no file data follows.
    memcpy(a->buf, "KEES", 4);
    put32(a->buf + 4, static_cast<uint32_t>(a->frame_index));
    put32(a->buf + 8, static_cast<uint32_t>(a->skip));
    int32_t got = a->io.read(a->buf + kMarkerBytes, kChunk - kMarkerBytes);
    if (got < 0) got = 0;
    a->content = kMarkerBytes + got;
    out->last_packet = a->content < kChunk ? 1 : 0;
    a->marker_pending = 0;
  }
  out->data = a->buf;
  out->length = a->content;
  // Taken before the count advances, so the packet carries the time at which it starts. The
  // advance comes from caller_word, which the caller supplies in out; nothing here sets it.
  a->time = admx_ms(a->samples, a->sample_rate);
  out->time = a->time;
  a->samples += out->caller_word;
  return 0;
}

int32_t ape_seek(ape_state* a, const cdmx_seek_t* req, admx_output_t* out) {
  int64_t t = admx_seek_target(req, a->time);
  if (t < 1) t = 1;
  // Finds the frame holding the target in steps of 10 ms. At 44100 Hz and 294912 blocks per frame,
  // 60000 ms gives 441 * 5999 / 294912 = 8, so playback resumes at the start of frame 8, about
  // 53.5 s.
  int64_t index = (a->sample_rate / 100) * ((t - 1) / 10) / a->h.blocks_per_frame;
  if (index < 0 || index >= a->h.seek_entries) return -1;
  int64_t offset = static_cast<int64_t>(a->h.seek_table[index]) - a->first_frame;
  if (offset < 0) return -1;
  // Data is delivered from a 4-byte boundary counted from first_frame, and skip tells where in
  // that word the frame starts. Offset 4102 seeks to 4100 and gives skip 3 - 2 = 1.
  if (!a->io.seek((offset & ~3LL) + a->first_frame)) return -1;
  a->skip = static_cast<int32_t>(3 - (offset % 4));
  a->frame_index = static_cast<int32_t>(index);
  a->marker_pending = 1;
  a->samples = static_cast<int64_t>(a->h.blocks_per_frame) * index;
  a->time = admx_ms(a->samples, a->sample_rate);
  out->time = a->time;
  return 0;
}

}  // namespace

// The handle slot is empty before open and after close. A read may pass a null in, meaning nothing
// is held, and closing an empty handle succeeds.
int32_t ape_dmx_entry(int32_t op, void** handle, void* in, void* out) {
  if (!handle) return -1;
  auto* a = static_cast<ape_state*>(*handle);
  switch (op) {
    case ADMX_OPEN:
      if (!in || !out) return -1;
      return ape_open(handle, static_cast<const admx_init_t*>(in), static_cast<admx_info_t*>(out));
    case ADMX_READ:
      if (!a || !out) return -1;
      return ape_read(a, static_cast<admx_input_t*>(in), static_cast<admx_output_t*>(out));
    case ADMX_SEEK:
      if (!a || !in || !out) return -1;
      return ape_seek(a, static_cast<const cdmx_seek_t*>(in), static_cast<admx_output_t*>(out));
    case ADMX_CLOSE:
      if (a) free_state(a, handle);
      return 0;
    default: return -1;
  }
}
