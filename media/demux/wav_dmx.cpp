// WAVE file parser: walks the RIFF chunks, takes the format from the fmt
// chunk and delivers the data chunk in blocks sized by the format.
#include <string.h>

#include "media/demux/admx.h"
#include "media/demux/admx_io.h"

namespace {

// Also the upper limit of a fmt chunk, since read_fmt reads the chunk whole into this buffer.
// wav_open replaces the buffer when the format's block is larger.
constexpr int32_t kReadBuffer = 4096;
constexpr int32_t kTextField = 32;
// Largest block a header may ask for (one second of any sane stream).
constexpr int64_t kMaxBlock = 1 << 24;

constexpr int32_t kErrRead = -1;
constexpr int32_t kErrFormat = -3;
constexpr int32_t kErrZero = -4;
// Stays inside walk_chunks, which skips the damaged list and goes on, so an open does not fail
// with it.
constexpr int32_t kErrListSize = -5;

struct wav_format {
  uint32_t tag, channels, rate, avg_bytes, block_align, bits, extra_size;
};

// One open file. buf and extra belong to the record and go with it in free_state; both are also
// lent to the client, buf as packet data and extra as codec configuration.
struct wav_state {
  admx_io io;
  uint8_t* buf;
  int32_t buf_size;
  int64_t file_size;
  int32_t time;
  int32_t start_offset;
  uint32_t rate;
  int64_t bit_rate;
  uint32_t channels;
  int32_t block;
  int32_t samples_per_block;
  // Samples per channel up to the end of the last delivered block, counted in whole blocks; time
  // is derived from it.
  int64_t samples;
  // Data bytes not yet delivered; wav_read lowers it and wav_seek sets it anew.
  int64_t left;
  char artist[kTextField], title[kTextField], album[kTextField], genre[kTextField];
  // Absolute file position of the next chunk header.
  int64_t walk;
  int64_t data_offset, data_size;
  wav_format fmt;
  uint8_t* extra;
  int32_t extra_len;
};

void free_state(wav_state* w, void** handle) {
  // The I/O object is copied out first because the record that holds it is freed through it.
  admx_io io = w->io;
  io.close();
  io.free(w->buf);
  io.free(w->extra);
  io.free(w);
  *handle = nullptr;
}

int32_t read_info_list(wav_state* w, uint32_t list_size) {
  // The list size counts the four type bytes, which walk_chunks has already read.
  uint32_t consumed = 4;
  uint8_t h[8];
  while (consumed < list_size) {
    if (w->io.read(h, 8) < 8) return kErrRead;
    uint32_t size = admx_le32(h + 4);
    // Chunks are padded to even length, so a size of 5 takes 6 bytes. In 64 bits a size of
    // 0xFFFFFFFF rounds up to 0x100000000 instead of wrapping to 0.
    uint64_t rounded = (static_cast<uint64_t>(size) + 1) & ~1ull;
    if (consumed + 8 + rounded > list_size) return kErrListSize;
    consumed += static_cast<uint32_t>(8 + rounded);
    char* field = nullptr;
    if (!memcmp(h, "IART", 4)) field = w->artist;
    if (!memcmp(h, "INAM", 4)) field = w->title;
    if (!memcmp(h, "IPRD", 4)) field = w->album;
    if (!memcmp(h, "IGNR", 4)) field = w->genre;
    int64_t skip = static_cast<int64_t>(rounded);
    if (field) {
      // Long text is cut to the field and the rest skipped: a size of 40 reads 32 bytes and skips
      // 8, a size of 5 reads 5 and skips the pad byte.
      int32_t n = size < kTextField ? static_cast<int32_t>(size) : kTextField;
      if (w->io.read(field, n) < n) return kErrRead;
      skip -= n;
    }
    if (!w->io.seek(skip, SEEK_CUR)) return kErrRead;
  }
  return 0;
}

int32_t read_fmt(wav_state* w, uint32_t n) {
  w->fmt = wav_format{};
  // A later fmt chunk replaces an earlier one, extra data included.
  w->io.free(w->extra);
  // Cleared at once, so that an error return further down leaves free_state no stale pointer.
  w->extra = nullptr;
  w->extra_len = 0;
  // The chunk is read whole into the read buffer; a larger one is no
  // format this parser knows.
  if (n > static_cast<uint32_t>(w->buf_size)) return kErrFormat;
  if (w->io.read(w->buf, n) < static_cast<int32_t>(n)) return kErrRead;
  if (n < 14) return kErrFormat;
  // The first min(n, 18) bytes over a cleared record: fields the chunk does
  // not reach read as 0.
  uint8_t b[18] = {};
  memcpy(b, w->buf, n < 18 ? n : 18);
  wav_format& f = w->fmt;
  f.tag = admx_le16(b);
  f.channels = admx_le16(b + 2);
  f.rate = admx_le32(b + 4);
  f.avg_bytes = admx_le32(b + 8);
  f.block_align = admx_le16(b + 12);
  // The 14-byte form ends before the bit depth, so 16 is assumed. With 16 bytes the depth is
  // present and the extra size reads as 0 from the cleared record.
  if (n == 14) {
    f.bits = 16;
  } else {
    f.bits = admx_le16(b + 14);
    f.extra_size = admx_le16(b + 16);
    if (f.extra_size > 0) {
      // For example, 22 extra bytes need a chunk of at least 40.
      if (f.extra_size + 18 > n) return kErrFormat;  // more than the chunk holds
      w->extra = static_cast<uint8_t*>(w->io.alloc(f.extra_size));
      if (!w->extra) return kErrFormat;
      memcpy(w->extra, w->buf + 18, f.extra_size);
      w->extra_len = static_cast<int32_t>(f.extra_size);
    }
    // Together with the 14-byte case this keeps the depth non-zero, which the division by it below
    // needs.
    if (f.bits == 0) f.bits = 16;
  }

  // Block size and samples per block. A zero channel count or rate is
  // refused by the open; nothing here divides by it.
  int64_t block = 0, spb = 0;
  switch (f.tag) {
    case 1:
    case 6:
    case 7:
    case 0xFFFE:
      // 1024 samples per channel in bytes: channels * bits / 8 * 1024. Stereo at 16 bits gives 2 *
      // 16 * 128 = 4096, which just fits the first read buffer.
      block = static_cast<int64_t>(f.channels) * f.bits * 128;
      spb = 1024;
      break;
    case 2:
    case 17:
      block = f.block_align;
      // The extra data's first word gives the samples per block. Without it the count follows from
      // the block's bits: 1024 bytes at 4 bits and 2 channels hold 1024 samples per channel.
      if (w->extra_len >= 2)
        spb = admx_le16(w->extra);
      else if (f.channels)
        spb = static_cast<int64_t>(f.block_align) * 8 / f.bits / f.channels;
      break;
    case 85: {
      if (w->extra_len < 12) return kErrFormat;
      const uint8_t* e = w->extra;
      uint32_t flags = admx_le32(e + 2);
      uint32_t ext_block = admx_le16(e + 6);
      uint32_t frames = admx_le16(e + 8);
      int64_t spf = f.rate < 32000 ? 576 : 1152;
      int64_t frame = ext_block;
      // A stored block size of 1 is not used as a length; the frame length is worked out from the
      // byte rate. 16000 bytes/s at 44100 Hz gives 16000 * 1152 / 44100 = 417, or 418 when flags
      // is 1.
      if (ext_block == 1 && f.rate) frame = static_cast<int64_t>(f.avg_bytes) * spf / f.rate + (flags == 1 ? 1 : 0);
      block = frame * frames;
      spb = spf * frames;
      break;
    }
    default:
      // Other tags are delivered in blocks of one second.
      block = f.avg_bytes;
      spb = f.rate;
      break;
  }
  // Skipped for a zero channel count or rate, so that wav_open can report kErrZero for them. For
  // the rest it keeps both values positive and within int32_t, and wav_seek divides by the sample
  // count.
  if (f.channels && f.rate && (block <= 0 || block > kMaxBlock || spb <= 0 || spb > 0x7FFFFFFF)) return kErrFormat;
  w->block = static_cast<int32_t>(block);
  w->samples_per_block = static_cast<int32_t>(spb);
  return 0;
}

int32_t walk_chunks(wav_state* w) {
  uint8_t h[12];
  if (!w->io.seek(w->start_offset) || w->io.read(h, 12) < 12) return kErrFormat;
  if (memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0) return kErrFormat;
  w->walk = w->start_offset + 12;
  for (;;) {
    // Seeking before each header lets the chunk handlers leave the file position anywhere. walk
    // grows by at least 8 per pass, even for empty chunks, so the loop ends at a data chunk or at
    // a failed read.
    if (!w->io.seek(w->walk) || w->io.read(h, 8) < 8) return kErrFormat;  // no data chunk
    uint32_t size = admx_le32(h + 4);
    w->walk += 8;
    int64_t padded = (static_cast<int64_t>(size) + 1) & ~1LL;
    if (!memcmp(h, "LIST", 4)) {
      uint8_t type[4];
      if (w->io.read(type, 4) < 4) return kErrRead;
      int64_t list_start = w->walk;
      w->walk += 4;
      if (!memcmp(type, "INFO", 4)) {
        int32_t r = read_info_list(w, size);
        // A list with inconsistent sizes costs only its tags: the walk resumes behind the whole
        // list, as after a good one. A read error ends the open.
        if (r == kErrListSize || r == 0) {
          w->walk = list_start + padded;
        } else {
          return r;
        }
      }
      // A list of another type: its chunks are walked like the others.
    } else if (!memcmp(h, "fmt ", 4)) {
      int32_t r = read_fmt(w, size);
      if (r) return r;
      w->walk += padded;
    } else if (!memcmp(h, "data", 4)) {
      w->data_offset = w->walk;
      // A size beyond the file's end (streams written before their length
      // was known) covers what the file holds.
      int64_t avail = w->file_size - w->data_offset;
      // A size of 0xFFFFFFFF with data at offset 44 of a 1000044-byte file becomes 1000000.
      w->data_size = size;
      if (w->data_size > avail) w->data_size = avail < 0 ? 0 : avail;
      // wav_read does not seek, so the position must be left at the first data byte. Chunks behind
      // the data are not visited.
      if (!w->io.seek(w->data_offset)) return kErrRead;
      return 0;
    } else {
      w->walk += padded;
    }
  }
}

int32_t wav_open(void** handle, const admx_init_t* init, admx_info_t* info) {
  *handle = nullptr;
  admx_io io{init};
  auto* w = static_cast<wav_state*>(io.zalloc(sizeof(wav_state)));
  if (!w) return kErrFormat;
  w->io = io;
  *handle = w;
  if (!w->io.open()) {
    free_state(w, handle);
    return kErrFormat;
  }
  w->file_size = w->io.size();
  w->start_offset = init->start_offset;
  w->buf_size = kReadBuffer;
  // Must exist before walk_chunks, because read_fmt reads into it.
  w->buf = static_cast<uint8_t*>(w->io.alloc(kReadBuffer));
  if (!w->buf) {
    free_state(w, handle);
    return kErrFormat;
  }
  int32_t r = walk_chunks(w);
  if (r) {
    free_state(w, handle);
    return r;
  }
  if (w->block > w->buf_size) {
    // The old contents are no longer needed, as read_fmt has copied the extra data out.
    w->io.free(w->buf);
    w->buf = static_cast<uint8_t*>(w->io.alloc(static_cast<size_t>(w->block)));
    w->buf_size = w->block;
    if (!w->buf) {
      free_state(w, handle);
      return kErrFormat;
    }
  }
  w->rate = w->fmt.rate;
  w->channels = w->fmt.channels;
  w->bit_rate = static_cast<int64_t>(w->fmt.avg_bytes) * 8;
  // The rates are divisors for the times and are handed out as int32_t, hence both the zero test
  // and the upper limits.
  if (!w->rate || !w->channels || !w->bit_rate || w->bit_rate > 0x7FFFFFFF || w->rate > 0x7FFFFFFF) {
    free_state(w, handle);
    return kErrZero;
  }
  w->left = w->data_size;
  info->format_tag = static_cast<int32_t>(w->fmt.tag);
  info->channels = static_cast<int32_t>(w->channels);
  info->bits_per_sample = static_cast<int32_t>(w->fmt.bits);
  info->sample_rate = static_cast<int32_t>(w->rate);
  info->block_align = static_cast<int32_t>(w->fmt.block_align);
  info->file_size = static_cast<int32_t>(w->file_size);
  info->bit_rate = static_cast<int32_t>(w->bit_rate);
  // Lent, not copied: the address holds until ADMX_CLOSE.
  info->config = w->extra;
  info->config_len = w->extra_len;
  info->duration = admx_ms(w->data_size * 8, w->bit_rate);
  return 0;
}

// Delivers the next block from the current file position. The data lies in the instance's buffer
// and is overwritten by the next read.
int32_t wav_read(wav_state* w, admx_output_t* out) {
  if (w->left <= 0) return -1;
  int32_t n = w->left < w->block ? static_cast<int32_t>(w->left) : w->block;
  int32_t got = w->io.read(w->buf, n);
  if (got <= 0) {
    out->last_packet = 1;
    return -1;
  }
  // Marks a file that ends inside the block. When the data runs out as announced, the next call
  // returns -1 instead.
  out->last_packet = got < n ? 1 : 0;
  out->data = w->buf;
  out->length = got;
  w->left -= got;
  w->samples += w->samples_per_block;
  // The time is that of the block's end: the first 1024-sample block at 44100 Hz reports about 23
  // ms.
  w->time = admx_ms(w->samples, w->rate);
  out->time = w->time;
  return 0;
}

int32_t wav_seek(wav_state* w, const cdmx_seek_t* req, admx_output_t* out) {
  int64_t t = admx_seek_target(req, w->time);
  if (t < 0) return -1;
  int64_t spb = w->samples_per_block;
  // Whole seconds and the millisecond rest are converted apart, both rounded down, so the block
  // does not start after the target. At 44100 Hz, 1024 samples per block and t = 2500 this is 21 +
  // 86 = block 107.
  int64_t b =
      (static_cast<int64_t>(w->rate) * (t % 1000)) / (spb * 1000) + (static_cast<int64_t>(w->rate) * (t / 1000)) / spb;
  int64_t pos = w->data_offset + static_cast<int64_t>(w->block) * b;
  int64_t end = w->data_offset + w->data_size;
  // A target exactly at the end is accepted and leaves nothing to read. The instance's counters
  // change only after the seek has succeeded.
  if (pos > end) return -1;
  if (!w->io.seek(pos)) return -1;
  w->left = end - pos;
  w->samples = b * spb;
  w->time = admx_ms(w->samples, w->rate);
  out->time = w->time;
  return 0;
}

}  // namespace

int32_t wav_dmx_entry(int32_t op, void** handle, void* in, void* out) {
  if (!handle) return -1;
  auto* w = static_cast<wav_state*>(*handle);
  switch (op) {
    case ADMX_OPEN:
      if (!in || !out) return kErrFormat;
      // Overwrites the handle without looking at it, so an instance still held must be closed
      // first.
      return wav_open(handle, static_cast<const admx_init_t*>(in), static_cast<admx_info_t*>(out));
    case ADMX_READ:
      if (!w || !out) return -1;
      return wav_read(w, static_cast<admx_output_t*>(out));
    case ADMX_SEEK:
      if (!w || !in || !out) return -1;
      return wav_seek(w, static_cast<const cdmx_seek_t*>(in), static_cast<admx_output_t*>(out));
    case ADMX_CLOSE:
      if (w) free_state(w, handle);
      return 0;
    default: return -1;
  }
}
