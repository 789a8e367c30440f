// Buffered reader with 64-bit positions, growable arrays and codec names.
#include <limits.h>

#include "media/demux/mp4/mp4dmx_internal.h"
#include "media/record/mp4mux/mp4_util.h"

// Gives the MP4 demuxer buffered, big-endian reads over a file, plus growable storage and codec
// naming. Reads drain the reader's buffer and refill it from wherever the file stands, so between
// calls the file position must sit just past the buffered bytes; the seek functions keep that
// true. Reader failures return negative codes and are also left in gMp4DmxLastErrorCode, while the
// array and byte buffer helpers return 1 or 0. File, memory and copy work goes through the
// mp4_dmx_io hooks.
int mp4_dmx_file_seek(FILE* f, int64_t position, int whence) {
  if (mp4_dmx_io_fseek64) return mp4_dmx_io_fseek64(f, position, whence);
  // The fallback hook takes a long, which may be 32 bits. A position beyond it is refused, since
  // the cast would seek somewhere else.
  if (position > LONG_MAX || position < LONG_MIN) return -1;
  return mp4_dmx_io_fseek(f, static_cast<long>(position), whence);
}

int64_t mp4_dmx_file_tell(FILE* f) {
  if (mp4_dmx_io_ftell64) return mp4_dmx_io_ftell64(f);
  return mp4_dmx_io_ftell(f);
}

int32_t mp4_dmx_bs_create(Mp4DmxReader* r, uint32_t capacity, FILE* file) {
  *r = Mp4DmxReader{};
  r->file = file;
  r->buffer = static_cast<uint8_t*>(mp4_dmx_io_malloc(capacity));
  // The file is already stored, so mp4_dmx_bs_close still closes it after this failure.
  if (!r->buffer) return MP4DMX_ERROR_MEMORY;
  r->capacity = capacity;
  return 0;
}

// Closes the file as well as freeing the buffer: the reader owns its handle. Zeroing the record
// makes a second close do nothing.
void mp4_dmx_bs_close(Mp4DmxReader* r) {
  if (r->buffer) mp4_dmx_io_free(r->buffer);
  if (r->file) mp4_dmx_io_fclose(r->file);
  *r = Mp4DmxReader{};
}

static int32_t fail(int32_t code) {
  gMp4DmxLastErrorCode = code;
  return code;
}

// Refills the whole buffer from the file's current position.
static int32_t refill(Mp4DmxReader* r) {
  // Asked before the read, because this is the file position that buffer[0] will have.
  const int64_t at = mp4_dmx_file_tell(r->file);
  if (at < 0) return fail(MP4DMX_ERROR_POSITION);
  r->position = at;
  r->index = 0;
  r->valid = static_cast<uint32_t>(mp4_dmx_io_fread(r->buffer, 1, r->capacity, r->file));
  // A short read is normal near the end of the file; only a read of no bytes counts as the end.
  if (r->valid == 0) {
    r->eof = 1;
    return fail(MP4DMX_ERROR_EOF);
  }
  return 0;
}

// Copies in pieces, refilling whenever the buffer runs dry, so length may exceed the capacity. A
// failure part way returns the code, not the count, and the bytes handed out before it stay
// consumed.
int32_t mp4_dmx_bs_read(Mp4DmxReader* r, void* dst, uint32_t length) {
  if (!r->buffer) return fail(MP4DMX_ERROR_NO_BUFFER);
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint32_t done = 0;
  while (done < length) {
    if (r->index >= r->valid) {
      const int32_t rc = refill(r);
      if (rc < 0) return rc;
    }
    uint32_t n = r->valid - r->index;
    if (n > length - done) n = length - done;
    // With a null dst the bytes are consumed but not copied.
    if (out) mp4_dmx_io_memcpy(out + done, r->buffer + r->index, n);
    r->index += n;
    done += n;
  }
  return static_cast<int32_t>(done);
}

// A failed read gives 0, just like a real zero byte; only gMp4DmxLastErrorCode tells of the
// failure. The wider reads do the same.
uint8_t mp4_dmx_bs_u8(Mp4DmxReader* r) {
  uint8_t b = 0;
  if (mp4_dmx_bs_read(r, &b, 1) < 0) return 0;
  return b;
}

uint16_t mp4_dmx_bs_u16(Mp4DmxReader* r) {
  uint8_t b[2] = {};
  if (mp4_dmx_bs_read(r, b, 2) < 0) return 0;
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t mp4_dmx_bs_u32(Mp4DmxReader* r) {
  uint8_t b[4] = {};
  if (mp4_dmx_bs_read(r, b, 4) < 0) return 0;
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

uint64_t mp4_dmx_bs_u64(Mp4DmxReader* r) {
  // The high half is read in its own statement because C++ does not fix the order in which the
  // operands of | are evaluated.
  const uint64_t hi = mp4_dmx_bs_u32(r);
  return hi << 32 | mp4_dmx_bs_u32(r);
}

int64_t mp4_dmx_bs_tell(const Mp4DmxReader* r) { return r->position + r->index; }

int32_t mp4_dmx_bs_skip(Mp4DmxReader* r, int64_t n) {
  // Skipping exactly to the end of the buffer is allowed: the next read refills. With 1024 valid
  // bytes and index 1000, a skip of 24 stays here, while 25 or any negative skip seeks the file.
  if (n >= 0 && n <= int64_t(r->valid) - r->index) {
    r->index += static_cast<uint32_t>(n);
    return 0;
  }
  return mp4_dmx_bs_fseek_reset(r, mp4_dmx_bs_tell(r) + n);
}

// Empties the buffer before seeking, so that the next read has to refill. Without a file only the
// position is recorded.
int32_t mp4_dmx_bs_fseek_reset(Mp4DmxReader* r, int64_t position) {
  r->valid = 0;
  r->index = 0;
  r->position = position;
  if (!r->file) return 0;
  if (position < 0 || mp4_dmx_file_seek(r->file, position, SEEK_SET) != 0) return fail(MP4DMX_ERROR_POSITION);
  return 0;
}

int32_t mp4_dmx_bs_fseek(Mp4DmxReader* r, int64_t position) {
  if (r->valid > 0) {
    const int64_t d = position - r->position;
    // Inside the buffer only the index moves: with position 4096 and 1024 valid bytes, a seek to
    // 4200 sets index 104.
    if (d >= 0 && d < r->valid) {
      r->index = static_cast<uint32_t>(d);
      return 0;
    }
    if (d < 0 && mp4_dmx_io_memmove && -d < r->valid) {
      // Keep the overlap: slide it up and read only the bytes in front.
      const uint32_t back = static_cast<uint32_t>(-d);
      // From position 4096 with 1024 valid bytes, a seek to 3996 gives back = 100: 924 bytes slide
      // up, the last 100 drop out and 100 are read in front. Source and destination overlap, hence
      // memmove.
      mp4_dmx_io_memmove(r->buffer + back, r->buffer, r->valid - back);
      if (mp4_dmx_file_seek(r->file, position, SEEK_SET) != 0) return fail(MP4DMX_ERROR_POSITION);
      const size_t got = mp4_dmx_io_fread(r->buffer, 1, back, r->file);
      if (got == back) {
        // Puts the file back just past the buffered bytes, 3996 + 1024 = 5020 in that example,
        // where the next refill must start.
        if (mp4_dmx_file_seek(r->file, position + r->valid, SEEK_SET) != 0) return fail(MP4DMX_ERROR_POSITION);
        r->position = position;
        r->index = 0;
        return 0;
      }
      if (got == 0) {
        r->valid = 0;
        r->index = 0;
        r->eof = 1;
        return fail(MP4DMX_ERROR_EOF);
      }
    }
  }
  // Also reached after a short read in front, when the slid buffer no longer matches its position
  // and has to be dropped.
  return mp4_dmx_bs_fseek_reset(r, position);
}

void mp4_dmx_array_clear(Mp4DmxArray* a) {
  if (a->data) mp4_dmx_io_free(a->data);
  *a = Mp4DmxArray{};
}

// Returns 1 on success and 0 when memory runs out, leaving the old data in place. A null src still
// advances used, over bytes left unset.
int32_t mp4_dmx_array_append(Mp4DmxArray* a, const void* src, size_t bytes, size_t alignment) {
  if (a->used + bytes > a->capacity) {
    size_t want = a->used + bytes;
    // Alignment is the growth step, which saves reallocations: 4104 bytes wanted with a step of
    // 1024 become 5120.
    if (alignment > 1) want = (want + alignment - 1) / alignment * alignment;
    void* p = mp4_dmx_io_realloc(a->data, want);
    if (!p) return 0;
    a->data = static_cast<uint8_t*>(p);
    a->capacity = want;
  }
  if (src) mp4_dmx_io_memcpy(a->data + a->used, src, bytes);
  a->used += bytes;
  return 1;
}

int32_t mp4_dmx_bytes_resize(Mp4DmxByteBuffer* b, int64_t size) {
  if (size < 1) {
    if (b->data) mp4_dmx_io_free(b->data);
    *b = Mp4DmxByteBuffer{};
    return 1;
  }
  // The capacity field has 32 bits, so a larger size is refused.
  if (size > UINT32_MAX) return 0;
  void* p = mp4_dmx_io_realloc(b->data, static_cast<size_t>(size));
  if (!p) return 0;
  b->data = static_cast<uint8_t*>(p);
  b->capacity = static_cast<uint32_t>(size);
  return 1;
}

void mp4_dmx_base_name(char* dst, size_t size, const char* path) {
  const size_t length = mp4_util_strlen(path);
  size_t n = length;
  while (n > 0 && path[n - 1] != '/' && path[n - 1] != '\\') --n;
  // Must come before the truncating copy, where size - 1 would wrap.
  if (size == 0) return;
  // Strictly less leaves room for the terminator: "b.mp4" fits whole in 6 bytes, but in 5 it is
  // cut to "b.mp".
  if (length - n < size) {
    mp4_util_strcpy(dst, path + n);
    return;
  }
  for (size_t i = 0; i + 1 < size; ++i) dst[i] = path[n + i];
  dst[size - 1] = 0;
}

// Digits come out lowest first and are then reversed. The do loop makes 0 print as "0"; dst needs
// up to 11 bytes, for 4294967295 and its terminator.
void mp4_dmx_decimal(uint32_t value, char* dst) {
  char digits[11];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  for (int i = 0; i < n; ++i) dst[i] = digits[n - 1 - i];
  dst[n] = 0;
}

// Each byte is raised in its own place, so either character order works.
uint32_t mp4_dmx_fourcc_upper(uint32_t fourcc) {
  uint32_t out = 0;
  for (int i = 0; i < 4; ++i)
    out |= uint32_t(mp4_util_toupper(static_cast<int>(fourcc >> (8 * i) & 0xFF)) & 0xFF) << (8 * i);
  return out;
}

void mp4_dmx_audio_name(char* dst, uint32_t tag) {
  const char* name = "Unknown Audio";
  switch (tag) {
    case 1: name = "PCM Audio"; break;
    case 2: name = "MS ADPCM Audio"; break;
    case 6: name = "ALAW Audio"; break;
    case 7: name = "MULAW Audio"; break;
    case 8: name = "Big-endian PCM Audio"; break;
    case 17: name = "ADPCM IMA Audio"; break;
    case 22: name = "BSAC Audio"; break;
    case 32: name = "YAMAHA ADPCM Audio"; break;
    case 69: name = "G726 Audio"; break;
    case 80: name = "MP2 Audio"; break;
    case 85: name = "MP3 Audio"; break;
    case 86: name = "AMR-WP Audio"; break;
    case 87: name = "AMR-NB Audio"; break;
    case 88: name = "AMR-WB Audio"; break;
    case 255:
    case 0xAAC0: name = "AAC Audio"; break;
    case 352: name = "WMA V1 Audio"; break;
    case 353: name = "WMA V2 AUdio"; break;
    case 354: name = "WMA Pro Audio"; break;
    case 355: name = "WMA Lossless Audio"; break;
    case 8192: name = "AC3 Audio"; break;
    case 8193: name = "DTS Audio"; break;
    case 8200: name = "EAC3(DolbyDigitalPlus) Audio"; break;
    case 21318: name = "ADPCM Shockwave Flash Audio"; break;
    case 26447:
    case 157519: name = "Vorbis Audio"; break;
    case 41388: name = "ALAC"; break;
    case 0xCC00: name = "QCELP Audio"; break;
    case 52480: name = "EVRC Audio"; break;
    case 52481: name = "EVRC-B Audio"; break;
    case 52482: name = "EVRC-WB Audio"; break;
    case 0xF1AC: name = "FLAC"; break;
    case 0x10011: name = "IMA QT Audio"; break;
    default: break;
  }
  mp4_util_strcpy(dst, name);
}

namespace {

struct VideoName {
  const char* name;
  const char* fourccs;  // four characters each, back to back
};

// Each list must be a multiple of four characters long, short codes padded with spaces, or the
// search would step over the terminator.
const VideoName kVideoNames[] = {
    {"VC-1", "VC1 vc1 WVC1wvc1WMV3wmv3WMVAwmva"},
    {"AVS", "AVS avs CAVS"},
    {"PNG", "png "},
    {"RV", "RV10rv10RV20rv20RV30rv30RV40rv40TROM"},
    {"MPEG-4",
     "DX50dx50DVX1dvx1M4S2m4s23IV23iv2FMD4fmd4FMP4fmp4RMP4rmp4XVIDXviDXvidxvidDIVFdivfSEDGMP4Smp4sMP4Vmp4vFVFWfvfw"
     "DIVXdivx"},
    {"H.264", "AVC1avc1H264h264X264x264DAVCdavcVSSHvssh"},
    {"Sorenson's H.263", "FLV1flv1"},
    {"WMV7", "WMV1wmv1"},
    {"MPEG-1/2", "mpg1m1v1m2v1hdv1MPG2mpg2MPEGmpegMP2Vmp2v"},
    {"MSMPEG2", "MP42mp42"},
    {"WMV8", "WMV2wmv2"},
    {"JPEG2000", "mjp2"},
    {"DIV-3", "MP43mp43DIV3div3DIV4div4MSVC"},
    {"H263 Video", "H263h263S263s263"},
    {"SVQ3", "SVQ3"},
    {"MSMPEG1", "MPG4"},
    {"MJPEG", "MJPGmjpg"},
    {"JPEG", "jpeg"},
};

}  // namespace

void mp4_dmx_video_name(char* dst, uint32_t fourcc) {
  for (const VideoName& row : kVideoNames)
    for (const char* p = row.fourccs; *p; p += 4) {
      // First character in the low byte, so "H264" becomes 0x34363248. The match is
      // case-sensitive, which is why many codes are listed in both cases.
      const uint32_t f = uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16 |
                         uint32_t(uint8_t(p[3])) << 24;
      if (f == fourcc) {
        mp4_util_strcpy(dst, row.name);
        return;
      }
    }
  mp4_util_strcpy(dst, "Unknown Video");
}
