// The cached bitstream layer: every byte the muxer writes goes into a cache
// that is spilled to its file with one write when full, so a recording does
// one large write per cache fill.
#include "media/record/mp4mux/mp4mux_internal.h"

// Buffers a file's bytes in one cache, for writing and for reading back, and builds boxes by
// reserving a size field that is patched once the contents are known. While writing, filepos is
// the file offset of the first cached byte and fill the number of bytes waiting, so their sum is
// the logical position. Reading reuses the same cache through cursor and read_end, so a bs_seek or
// bs_rewind has to separate writing from reading. Failures return a negative code and leave their
// text in the error record shared through the Mp4Mux.
int32_t mux_set_error(Mp4Mux* m, int32_t code, const char* message, int32_t w1, int32_t w2) {
  Mp4MuxErrorRecord& e = m->err;
  e.code = code;
  e.length = 0;
  e.message[0] = 0;
  if (message) mux_append_message(m, message);
  e.word1 = w1;
  e.word2 = w2;
  return code;
}

// Text past kMp4MuxMessageMax is dropped silently. The terminator can land at that very index, so
// the array needs one more byte than the limit.
void mux_append_message(Mp4Mux* m, const char* text) {
  Mp4MuxErrorRecord& e = m->err;
  while (*text && e.length < kMp4MuxMessageMax) e.message[e.length++] = *text++;
  e.message[e.length] = 0;
}

// Returns the code unchanged, so a caller can add its name and return in one expression. Two
// nested trails turn "text" into "text<inner<outer".
int32_t mux_trail(Mp4Mux* m, int32_t code, const char* name) {
  mux_append_message(m, "<");
  mux_append_message(m, name);
  return code;
}

// The cache is borrowed: nothing in this layer frees it. A null name leaves the stored name empty,
// and a long one is cut to fit with its terminator.
void bs_init(Mp4Bs* bs, Mp4Mux* m, uint8_t* cache, uint32_t size, const char* name) {
  bs->cache = cache;
  bs->size = size;
  bs->fill = bs->cursor = bs->read_end = bs->last = 0;
  bs->file = nullptr;
  bs->filepos = 0;
  bs->name[0] = 0;
  if (name) {
    size_t i = 0;
    for (; name[i] && i + 1 < sizeof(bs->name); ++i) bs->name[i] = name[i];
    bs->name[i] = 0;
  }
  bs->mux = m;
}

uint64_t bs_pos(const Mp4Bs* bs) { return bs->filepos + bs->fill; }

static int64_t file_tell(Mp4Mux* m, FILE* f) { return m->cb.tell64 ? m->cb.tell64(f) : m->cb.tell(f); }

int bs_file_seek(Mp4Mux* m, FILE* f, uint64_t pos, int whence) {
  if (m->cb.seek64) return m->cb.seek64(f, static_cast<int64_t>(pos), whence);
  // Without seek64 the offset has to pass through a long, which may have 32 bits, so anything
  // above 2 GiB - 1 is refused rather than wrapped.
  if (pos > 0x7FFFFFFF) return -1;
  return m->cb.seek(f, static_cast<long>(pos), whence);
}

int32_t bs_open_file(Mp4Bs* bs, const char* who) {
  Mp4Mux* m = bs->mux;
  if (bs->file) return 0;
  // The mode empties an existing file and also allows reading, which bs_read_bytes needs after a
  // rewind.
  bs->file = m->cb.open(bs->name, "wb+");
  if (!bs->file) {
    mux_set_error(m, MP4MUX_ERR_OPEN, "can't open file(");
    mux_append_message(m, who);
    mux_append_message(m, ")");
    mux_append_message(m, bs->name);
    return MP4MUX_ERR_OPEN;
  }
  return 0;
}

// A result of 2 GiB or more must not read as a failure code.
static int32_t byte_count(size_t n) { return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(n); }

// Writes the whole cache with one call. A call that stores only part of the
// cache loses bytes as surely as one that stores nothing, so both fail.
static int32_t spill(Mp4Bs* bs, const char* who) {
  Mp4Mux* m = bs->mux;
  if (bs->fill == 0) return 0;
  MP4_TRY(m, bs_open_file(bs, who), nullptr);
  const size_t n = m->cb.write(bs->cache, 1, bs->fill, bs->file);
  bs->last = static_cast<uint32_t>(n);
  if (n != bs->fill) {
    // The bytes that reached the file are behind the file position now: the
    // cache keeps only the rest, so a later spill does not write them twice
    // and the positions handed out for the cached bytes stay true.
    if (n > 0 && n < bs->fill) {
      // Ascending order is right for this overlapping move, since each target lies below its
      // source. With fill 100 and n 30, bytes 30..99 move to 0..69, filepos grows by 30 and fill
      // becomes 70, so bs_pos is unchanged.
      for (uint32_t i = static_cast<uint32_t>(n); i < bs->fill; ++i) bs->cache[i - n] = bs->cache[i];
      bs->filepos += n;
      bs->fill -= static_cast<uint32_t>(n);
    }
    mux_set_error(m, MP4MUX_ERR_WRITE, "can't write file(");
    mux_append_message(m, who);
    mux_append_message(m, ")");
    return MP4MUX_ERR_WRITE;
  }
  const int64_t pos = file_tell(m, bs->file);
  // Takes the offset the file itself reports; if that query fails, the position is computed from
  // the bytes just written.
  bs->filepos = pos >= 0 ? static_cast<uint64_t>(pos) : bs->filepos + bs->fill;
  bs->fill = 0;
  return 0;
}

int32_t bs_write_bytes(Mp4Bs* bs, const void* data, size_t length) {
  Mp4Mux* m = bs->mux;
  if (!bs->cache || bs->size == 0)
    return mux_set_error(m, MP4MUX_ERR_INVALID, "invalid data: cache is NULL(bs_write_bytes)");
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t left = length;
  while (left > 0) {
    // A full cache is spilled only when another byte arrives. Data that exactly fills it stays in
    // memory, where it can still be patched, and no file is opened for it.
    if (bs->fill == bs->size) MP4_TRY(m, spill(bs, "bs_write_bytes"), nullptr);
    const size_t n = left < bs->size - bs->fill ? left : bs->size - bs->fill;
    m->cb.copy(bs->cache + bs->fill, p, n);
    bs->fill += static_cast<uint32_t>(n);
    p += n;
    left -= n;
  }
  return byte_count(length);
}

int32_t bs_write_1byte(Mp4Bs* bs, uint8_t byte) {
  Mp4Mux* m = bs->mux;
  if (!bs->cache || bs->size == 0)
    return mux_set_error(m, MP4MUX_ERR_INVALID, "invalid data: cache is NULL(bs_write_1byte)");
  if (bs->fill == bs->size) MP4_TRY(m, spill(bs, "bs_write_1byte"), nullptr);
  bs->cache[bs->fill++] = byte;
  return 1;
}

int32_t bs_put_u8(Mp4Bs* bs, uint32_t v) { return bs_write_1byte(bs, static_cast<uint8_t>(v)); }

// Most significant byte first: 0x1234 in 2 bytes gives 0x12, then 0x34. Bits above the requested
// width are dropped. Going byte by byte lets a value straddle a spill.
static int32_t put_be(Mp4Bs* bs, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i)
    MP4_TRY(bs->mux, bs_write_1byte(bs, static_cast<uint8_t>(v >> (8 * i))), nullptr);
  return bytes;
}

int32_t bs_put_u16(Mp4Bs* bs, uint32_t v) { return put_be(bs, v, 2); }
int32_t bs_put_u24(Mp4Bs* bs, uint32_t v) { return put_be(bs, v, 3); }
int32_t bs_put_u32(Mp4Bs* bs, uint32_t v) { return put_be(bs, v, 4); }
int32_t bs_put_u64(Mp4Bs* bs, uint64_t v) { return put_be(bs, v, 8); }

int32_t bs_put_u32_le(Mp4Bs* bs, uint32_t v) {
  for (int i = 0; i < 4; ++i) MP4_TRY(bs->mux, bs_write_1byte(bs, static_cast<uint8_t>(v >> (8 * i))), nullptr);
  return 4;
}

int32_t bs_put_tag(Mp4Bs* bs, const char* four) { return bs_write_bytes(bs, four, 4); }

int32_t bs_write_flush(Mp4Bs* bs) {
  Mp4Mux* m = bs->mux;
  if (!bs->cache) return mux_set_error(m, MP4MUX_ERR_INVALID, "invalid data: cache is NULL(bs_write_flush)");
  // With no file open yet this succeeds and leaves the bytes cached; it does not create the file.
  if (!bs->file || bs->fill == 0) return 0;
  return spill(bs, "bs_write_flush");
}

int32_t bs_seek(Mp4Bs* bs, uint64_t position) {
  Mp4Mux* m = bs->mux;
  MP4_TRY(m, bs_write_flush(bs), nullptr);
  if (!bs->file) return mux_set_error(m, MP4MUX_ERR_INVALID, "invalid data: no file to seek(bs_seek)");
  // The layer above only adds its trails; the code says what went wrong.
  if (bs_file_seek(m, bs->file, position, SEEK_SET) != 0)
    return mux_set_error(m, MP4MUX_ERR_WRITE, "can't seek file(bs_seek)");
  bs->filepos = position;
  // Clearing the read marks as well makes the next read fetch from the new position instead of
  // serving stale cache contents.
  bs->fill = bs->cursor = bs->read_end = 0;
  return 0;
}

int32_t bs_rewind(Mp4Bs* bs) { return bs_seek(bs, 0); }

// Moves the write position back. Bytes still in the cache are simply forgotten; for an earlier
// position the pending bytes are flushed first and the file keeps its length, so later writes
// overwrite what follows. A position at or past the end changes nothing.
int32_t bs_cut(Mp4Bs* bs, uint64_t position) {
  if (position >= bs_pos(bs)) return 0;
  if (position >= bs->filepos) {
    bs->fill = static_cast<uint32_t>(position - bs->filepos);
    return 0;
  }
  return bs_seek(bs, position);
}

int32_t bs_read_bytes(Mp4Bs* bs, void* buffer, size_t length) {
  Mp4Mux* m = bs->mux;
  if (!bs->cache) return mux_set_error(m, MP4MUX_ERR_INVALID, "invalid data: cache is NULL(bs_read_bytes)");
  uint8_t* p = static_cast<uint8_t*>(buffer);
  size_t left = length;
  while (left > 0) {
    if (bs->cursor == bs->read_end) {
      // Asked before the read, because filepos must describe the start of the chunk, not its end.
      const int64_t pos = bs->file ? file_tell(m, bs->file) : -1;
      const size_t n = bs->file ? m->cb.read(bs->cache, 1, bs->size, bs->file) : 0;
      bs->last = static_cast<uint32_t>(n);
      // Also reached when no file is open. A request that runs out midway fails as a whole, though
      // the bytes copied so far remain in the buffer.
      if (n == 0) return mux_set_error(m, MP4MUX_ERR_EOF, "the end of the file(bs_read_bytes)");
      if (pos >= 0) bs->filepos = static_cast<uint64_t>(pos);
      bs->cursor = 0;
      bs->read_end = static_cast<uint32_t>(n);
    }
    const size_t n = left < bs->read_end - bs->cursor ? left : bs->read_end - bs->cursor;
    m->cb.copy(p, bs->cache + bs->cursor, n);
    bs->cursor += static_cast<uint32_t>(n);
    p += n;
    left -= n;
  }
  return byte_count(length);
}

// Does not flush, so pending bytes must be written beforehand. A second call returns 0.
int32_t bs_close(Mp4Bs* bs) {
  Mp4Mux* m = bs->mux;
  if (!bs->file) return 0;
  FILE* f = bs->file;
  // Cleared before closing, so even a failed close is not attempted again on the same handle.
  bs->file = nullptr;
  if (m->cb.close(f) != 0) {
    const uintptr_t h = reinterpret_cast<uintptr_t>(f);
    // The handle goes into the two error words, low half first; widening to 64 bits keeps the
    // shift by 32 valid where pointers have 32 bits.
    return mux_set_error(m, MP4MUX_ERR_CLOSE, "Error in fclose()", static_cast<int32_t>(h),
                         static_cast<int32_t>(static_cast<uint64_t>(h) >> 32));
  }
  return 0;
}

int64_t bs_length(Mp4Bs* bs) {
  Mp4Mux* m = bs->mux;
  if (!bs->file) return bs->fill;
  MP4_TRY(m, bs_write_flush(bs), nullptr);
  if (bs_file_seek(m, bs->file, 0, SEEK_END) != 0)
    return mux_set_error(m, MP4MUX_ERR_WRITE, "can't seek file(bs_seek)");
  const int64_t len = file_tell(m, bs->file);
  if (len < 0) return mux_set_error(m, MP4MUX_ERR_WRITE, "can't seek file(bs_seek)");
  // The file now stands at its end, so filepos has to follow and the next write appends.
  bs->filepos = static_cast<uint64_t>(len);
  return len;
}

int32_t box_open(Mp4Bs* bs, const char* type, uint64_t* start) {
  *start = bs_pos(bs);
  MP4_TRY(bs->mux, bs_put_u32(bs, 0), nullptr);
  MP4_TRY(bs->mux, bs_put_tag(bs, type), nullptr);
  return 0;
}

// The type word holds its first character in the low byte, as mp4mux_fourcc builds it, so
// little-endian output puts the characters in reading order.
int32_t box_open_le(Mp4Bs* bs, uint32_t type, uint64_t* start) {
  *start = bs_pos(bs);
  MP4_TRY(bs->mux, bs_put_u32(bs, 0), nullptr);
  MP4_TRY(bs->mux, bs_put_u32_le(bs, type), nullptr);
  return 0;
}

int32_t bs_patch_u32(Mp4Bs* bs, uint64_t at, uint32_t v) {
  Mp4Mux* m = bs->mux;
  // Patches in memory only if all four bytes are cached. With filepos 1000 and fill 200, a field
  // at 1100 is at cache offset 100; one at 998 straddles the boundary and goes through the file.
  if (at >= bs->filepos && at + 4 <= bs_pos(bs)) {
    uint8_t* p = bs->cache + (at - bs->filepos);
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
    return 0;
  }
  const uint64_t end = bs_pos(bs);
  MP4_TRY(m, bs_seek(bs, at), "update_size1");
  MP4_TRY(m, bs_put_u32(bs, v), "update_size2");
  // Returning to the old end also flushes the four patched bytes, which until here are only
  // cached.
  MP4_TRY(m, bs_seek(bs, end), "update_size3");
  return 0;
}

// The start was taken before the header, so the size includes its 8 bytes: start 100 with 20 bytes
// of contents ends at 128 and stores 28. Inner boxes must be closed before the outer one.
int32_t box_close(Mp4Bs* bs, uint64_t start) {
  const uint64_t size = bs_pos(bs) - start;
  if (size > 0xFFFFFFFFu)
    return mux_set_error(bs->mux, MP4MUX_ERR_INVALID, "invalid data: box beyond 4 GiB(update_size)");
  return bs_patch_u32(bs, start, static_cast<uint32_t>(size));
}
