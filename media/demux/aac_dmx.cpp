// AAC file parser: ADIF (one header, then raw data handed out in chunks) and
// ADTS (one whole frame per read, counted and measured at open).
#include <string.h>

#include <cmath>

#include "media/demux/admx.h"
#include "media/demux/admx_io.h"

namespace {

// Turns an AAC file into buffers for a decoder, with all calls going through one entry point that
// keeps its state behind the caller's handle. Open skips an ID3v2 tag, tells the two layouts apart
// by the first four bytes and leaves the file positioned for the first read. For ADTS it first
// walks the file to learn the profile, rate index, first frame position and average frame size,
// which later reads and seeks rely on. Both read paths fill the same chunk buffer, so returned
// data lasts only until the next read, and both advance one sample count from which the reported
// time is derived.
constexpr int32_t kChunk = 12288;
constexpr int32_t kScanBuffer = 262144;
constexpr int32_t kModeAdts = 1;
constexpr int32_t kModeAdif = 2;
constexpr int32_t kMaxPce = 16;

// The index is a 4-bit field, so a lookup cannot leave the table. The zero entries mark rates that
// open refuses.
const int32_t kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                            16000, 12000, 11025, 8000,  7350,  0,     0,     0};
// Indexed by the 3-bit channel configuration; only 7 differs from its own value, giving 8
// channels.
const int32_t kConfigChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};

// num_pce is a 4-bit count minus one, so at most 16 elements follow and the two arrays hold them.
// buffer_fullness keeps the value of the last element read.
struct adif_header {
  int32_t id_present;
  uint8_t id[9];
  int32_t original_copy, home, bitstream_type;
  int32_t bitrate;
  int32_t num_pce;  // number of program_config_elements - 1
  int32_t buffer_fullness;
  int32_t pce_channels[kMaxPce];
  int32_t pce_rate_index[kMaxPce];
  int32_t channels;
  int32_t sample_rate;
};

// Allocated zeroed, and the code counts on that: frames, samples and duration start at 0, and adif
// stays null in ADTS mode. rate_index and profile, set by the scan, are what later headers are
// compared with.
struct aac_state {
  admx_io io;
  uint8_t* buf;
  int32_t mode;
  int32_t start_offset;
  int32_t bit_rate;
  int32_t avg_frame;
  int64_t file_size;
  int32_t duration;
  int32_t profile;
  int32_t sample_rate;
  int32_t time_rate;
  int32_t channels;
  int32_t rate_index;
  int32_t channel_config;
  int32_t frames;
  int64_t first_frame;
  adif_header* adif;
  int32_t first_chunk;
  int32_t adif_len;  // bytes of the prepared first chunk
  int64_t samples;
  int32_t time;
  int32_t delivered;
};

// MSB-first bit reader over a bounded buffer; reading past the end marks it
// exhausted and gives zeros.
struct bit_reader {
  // The bytes are borrowed, and positions count in bits from p. Callers may read on after the end
  // and test `over` once, since it is never cleared.
  const uint8_t* p;
  int64_t bits;
  int64_t at = 0;
  bool over = false;
  uint32_t get(int32_t n) {
    uint32_t v = 0;
    for (int32_t i = 0; i < n; ++i) {
      if (at >= bits) {
        over = true;
        v <<= 1;
        continue;
      }
      v = (v << 1) | ((p[at >> 3] >> (7 - (at & 7))) & 1);
      ++at;
    }
    return v;
  }
};

// program_config_element: its channel count and sampling-frequency index.
bool read_pce(bit_reader& br, int32_t* channels, int32_t* rate_index) {
  br.get(4);  // element_instance_tag
  br.get(2);  // object_type
  *rate_index = static_cast<int32_t>(br.get(4));
  int32_t front = br.get(4), side = br.get(4), back = br.get(4), lfe = br.get(2);
  int32_t assoc = br.get(3), cc = br.get(4);
  if (br.get(1)) br.get(4);  // mono mixdown
  if (br.get(1)) br.get(4);  // stereo mixdown
  if (br.get(1)) br.get(3);  // matrix mixdown
  int32_t ch = 0;
  for (int32_t i = 0; i < front + side + back; ++i) {
    ch += br.get(1) ? 2 : 1;
    br.get(4);
  }
  for (int32_t i = 0; i < lfe; ++i) {
    br.get(4);
    ch += 1;
  }
  for (int32_t i = 0; i < assoc; ++i) br.get(4);
  for (int32_t i = 0; i < cc; ++i) br.get(5);
  // The comment length starts on a byte boundary counted from the start of the header: bit 61
  // moves to 64, while 64 stays.
  br.at = (br.at + 7) & ~7LL;
  int32_t comment = br.get(8);
  for (int32_t i = 0; i < comment; ++i) br.get(8);
  *channels = ch;
  return !br.over;
}

// Parses the ADIF header from the buffer start; its length in bytes, or -1.
int32_t parse_adif(adif_header* h, const uint8_t* b, int32_t n) {
  bit_reader br{b, static_cast<int64_t>(n) * 8};
  br.get(32);  // "ADIF"
  h->id_present = br.get(1);
  if (h->id_present)
    for (int32_t i = 0; i < 9; ++i) h->id[i] = static_cast<uint8_t>(br.get(8));
  h->original_copy = br.get(1);
  h->home = br.get(1);
  h->bitstream_type = br.get(1);
  h->bitrate = static_cast<int32_t>(br.get(23));
  h->num_pce = br.get(4);
  h->channels = 0;
  for (int32_t i = 0; i <= h->num_pce; ++i) {
    if (h->bitstream_type == 0) h->buffer_fullness = br.get(20);
    if (!read_pce(br, &h->pce_channels[i], &h->pce_rate_index[i])) return -1;
    // Only one sample rate is reported for the file, so elements with differing rates are refused.
    if (h->pce_rate_index[i] != h->pce_rate_index[0]) return -1;
    h->channels += h->pce_channels[i];
  }
  h->sample_rate = kRates[h->pce_rate_index[0]];
  // The header must lie inside the bytes read.
  if (br.over) return -1;
  return static_cast<int32_t>((br.at + 7) / 8);
}

bool adts_sync(const uint8_t* p) { return p[0] == 0xFF && (p[1] & 0xF0) == 0xF0; }
// Joins 2 + 8 + 3 bits into a length that includes the header, at most 8191 and so below kChunk.
// With p[4] = 46, the top bits of p[5] = 3 and the low bits of p[3] = 0 it gives 46 * 8 + 3 = 371.
int32_t adts_length(const uint8_t* p) { return ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5); }
int32_t adts_profile(const uint8_t* p) { return p[2] >> 6; }
int32_t adts_rate_index(const uint8_t* p) { return (p[2] >> 2) & 15; }
int32_t adts_channel_config(const uint8_t* p) { return ((p[2] & 1) << 2) | (p[3] >> 6); }
bool adts_upper_layer(const uint8_t* p) { return (p[1] & 4) != 0; }

// The services live inside the state, so they are copied out before the state is freed. The null
// handle makes a later close do nothing.
void free_state(aac_state* a, void** handle) {
  admx_io io = a->io;
  io.close();
  io.free(a->adif);
  io.free(a->buf);
  io.free(a);
  *handle = nullptr;
}

// Counts the file's ADTS frames from the start offset; 0 or -1.
int32_t scan_adts(aac_state* a, int64_t* sum) {
  auto* sb = static_cast<uint8_t*>(a->io.alloc(kScanBuffer));
  if (!sb) return -1;
  bool have_first = false;
  *sum = 0;
  int64_t file_pos = a->start_offset;  // of sb[0]
  for (;;) {
    if (!a->io.seek(file_pos)) break;
    int32_t n = a->io.read(sb, kScanBuffer);
    if (n <= 0) break;
    // A short read is taken as the end of the file. If the file ends exactly on a buffer boundary,
    // the next read returns 0 and ends the loop instead.
    bool last = n < kScanBuffer;
    int64_t resume = file_pos + n;
    int32_t i = 0;
    while (i < n) {
      if (sb[i] != 0xFF) {
        ++i;
        continue;
      }
      if (i + 1 >= n) {
        if (!last) resume = file_pos + i;  // a final 0xFF is read again with the next chunk
        break;
      }
      const uint8_t* p = sb + i;
      if ((p[1] & 0xF0) != 0xF0) {
        ++i;
        continue;
      }
      // Nine bytes are needed because the test below looks at p[7] and p[8]. With fewer left, the
      // next chunk starts at this header so that it is seen whole.
      int32_t avail = n - i;
      if (avail < 9) {
        // At the end of the file a whole short frame still counts.
        if (!last) {
          resume = file_pos + i;
          break;
        }
        if (avail < 7 || adts_length(p) > avail) break;
      } else if (p[7] == 0xFF && (p[8] & 0xF6) == 0xF0) {
        i += 7;
        continue;
      }
      int32_t len = adts_length(p);
      bool ok;
      if (!have_first) {
        int32_t profile = adts_profile(p), idx = adts_rate_index(p);
        ok = (profile == 1 || profile == 3) && idx <= 11 && len >= 7;
        if (ok) {
          a->profile = profile;
          a->rate_index = idx;
          a->sample_rate = kRates[idx];
          a->channel_config = adts_channel_config(p);
          if (a->channel_config) a->channels = kConfigChannels[a->channel_config];
          a->first_frame = file_pos + i;
          have_first = true;
        }
      } else {
        // A frame shorter than its header is no frame (and would not move the scan on).
        ok = len >= 7 && !adts_upper_layer(p) && adts_rate_index(p) == a->rate_index && adts_profile(p) == a->profile;
      }
      if (!ok) {
        ++i;
        continue;
      }
      ++a->frames;
      *sum += len;
      // The frame is already counted, so the next chunk starts behind it. With the buffer at file
      // position 0, a 400-byte frame at 262000 resumes at 262400, not 262144.
      if (i + len > n) {
        resume = file_pos + i + len;
        break;
      }
      i += len;
    }
    if (last && resume >= file_pos + n) break;
    file_pos = resume;
  }
  a->io.free(sb);
  if (a->frames == 0 || a->sample_rate == 0) return -1;
  return 0;
}

int32_t aac_open(void** handle, const admx_init_t* init, admx_info_t* info) {
  *handle = nullptr;
  admx_io io{init};
  auto* a = static_cast<aac_state*>(io.zalloc(sizeof(aac_state)));
  if (!a) return -1;
  a->io = io;
  *handle = a;
  if (!a->io.open()) {
    free_state(a, handle);
    return -2;
  }
  a->file_size = a->io.size();
  // Measuring the size left the position at 0, so this reads the very start of the file. A file
  // under 10 bytes yields offset 0.
  uint8_t h[10] = {};
  int32_t n = a->io.read(h, 10);
  a->start_offset = admx_id3_offset(h, static_cast<size_t>(n));
  a->io.seek(a->start_offset);
  a->buf = static_cast<uint8_t*>(a->io.alloc(kChunk));
  if (!a->buf) {
    free_state(a, handle);
    return -2;
  }
  uint8_t magic[4] = {};
  a->io.read(magic, 4);
  if (!memcmp(magic, "ADIF", 4)) {
    a->mode = kModeAdif;
    a->adif = static_cast<adif_header*>(a->io.zalloc(sizeof(adif_header)));
    if (!a->adif) {
      free_state(a, handle);
      return -1;
    }
    a->io.seek(a->start_offset);
    int32_t got = a->io.read(a->buf, kChunk);
    int32_t len = parse_adif(a->adif, a->buf, got);
    if (len < 0 || a->adif->sample_rate == 0 || a->adif->channels == 0) {
      free_state(a, handle);
      return -1;
    }
    // Drops the header and tops the buffer up, so the first chunk is raw data only. A 40-byte
    // header in a full read leaves 12248 bytes, and 40 more are read behind them.
    int32_t rest = got - len;
    memmove(a->buf, a->buf + len, static_cast<size_t>(rest));
    int32_t more = a->io.read(a->buf + rest, kChunk - rest);
    a->adif_len = rest + (more > 0 ? more : 0);
    a->channels = a->adif->channels;
    a->sample_rate = a->adif->sample_rate;
    a->bit_rate = a->adif->bitrate;
    info->threshold_hint = a->channels * 1536;
    a->first_chunk = 1;
  } else {
    a->mode = kModeAdts;
    int64_t sum = 0;
    if (scan_adts(a, &sum) < 0) {
      free_state(a, handle);
      return -1;
    }
    int64_t samples = static_cast<int64_t>(a->frames) * 1024;
    int64_t seconds = samples / a->sample_rate;
    if (seconds >= 1) {
      // Uses whole seconds: 430 frames at 44100 Hz are 440320 samples, counted as 9 s.
      a->bit_rate = static_cast<int32_t>(sum * 8 / seconds);
    } else {
      // Shorter than a second: the rate over the real play time.
      a->bit_rate = static_cast<int32_t>(sum * 8 * a->sample_rate / samples);
      a->duration = admx_ms(samples, a->sample_rate);
    }
    a->avg_frame = static_cast<int32_t>(sum / a->frames);
    a->io.seek(a->first_frame);
  }
  // Estimates the duration from the file size, rounded to whole seconds: 1000000 bytes at 128000
  // bit/s are 62.5 s, stored as 63000 ms. An ADTS file under a second already has its exact value
  // and skips this.
  if (a->bit_rate > 0 && a->duration == 0) {
    float secs = static_cast<float>(a->file_size) * 8.0f / static_cast<float>(a->bit_rate);
    a->duration = static_cast<int32_t>(std::lround(secs)) * 1000;
  }
  a->time_rate = a->sample_rate;
  // Affects reported times only, not the sample rate given to the caller. At 24000 Hz, 2048
  // consumed samples advance the time by 42 ms instead of 85.
  if (a->mode == kModeAdif && a->sample_rate <= 24000) a->time_rate *= 2;
  info->bits_per_sample = 16;
  info->channels = a->channels;
  info->sample_rate = a->sample_rate;
  info->file_size = static_cast<int32_t>(a->file_size);
  info->duration = a->duration;
  info->bit_rate = a->bit_rate;
  return 0;
}

bool adts_header_ok(const aac_state* a, const uint8_t* p) {
  return adts_sync(p) && !adts_upper_layer(p) && adts_rate_index(p) == a->rate_index && adts_profile(p) == a->profile &&
         adts_length(p) >= 8;
}

// Collects a 7-byte header at the front of the buffer, resynchronising if it does not match the
// scanned stream, then reads the rest of the frame behind it. The time returned is that of the
// frame's end: 23 ms after the first frame at 44100 Hz.
int32_t read_adts(aac_state* a, admx_output_t* out) {
  uint8_t* h = a->buf;
  if (a->io.read(h, 7) < 7) return -1;
  for (;;) {
    if (adts_header_ok(a, h)) break;
    // Looks for the next possible sync within the seven bytes held. A 0xFF in the last place is
    // accepted alone because its partner is not read yet; the loop then checks the completed
    // header.
    int32_t k = 1;
    while (k < 7 && !(h[k] == 0xFF && (k == 6 || (h[k + 1] & 0xF0) == 0xF0))) ++k;
    if (k < 7) {
      memmove(h, h + k, static_cast<size_t>(7 - k));
      if (a->io.read(h + 7 - k, k) < k) return -1;
    } else {
      if (a->io.read(h, 7) < 7) return -1;
    }
  }
  int32_t len = adts_length(h);
  if (len > kChunk) return -1;
  if (a->io.read(h + 7, len - 7) < len - 7) return -1;  // a frame cut off by the end
  out->data = h;
  out->length = len;
  // The frame that ends the file says so, so the consumer drains what it holds.
  out->last_packet = a->io.tell() >= a->file_size ? 1 : 0;
  ++a->delivered;
  a->samples += 1024;
  a->time = admx_ms(a->samples, a->time_rate);
  out->time = a->time;
  return 0;
}

int32_t read_adif(aac_state* a, admx_output_t* out) {
  if (a->first_chunk) {
    a->first_chunk = 0;
    out->data = a->buf;
    out->length = a->adif_len;
    out->last_packet = a->adif_len < kChunk ? 1 : 0;
  } else {
    // On entry length carries the caller's unused byte count; on return it is the number of new
    // bytes.
    int32_t held = out->length;
    if (held < 0) held = 0;
    if (held >= kChunk) return -1;
    // The consumer still holds `held` bytes: only the rest of a chunk is new.
    int32_t want = kChunk - held;
    int32_t got = a->io.read(a->buf, want);
    if (got <= 0) return -1;
    out->data = a->buf;
    out->length = got;
    out->last_packet = got < want ? 1 : 0;
  }
  // Time follows the samples the consumer reports as used, not the bytes handed out, as raw data
  // shows no frame boundaries here.
  a->samples += out->caller_word;
  a->time = admx_ms(a->samples, a->time_rate);
  out->time = a->time;
  return 0;
}

// Estimates the position from the average frame size, then moves forward to the next sync. The
// landing place is therefore approximate when frame sizes vary. A target outside the file gives
// -3.
int32_t aac_seek(aac_state* a, const cdmx_seek_t* req, admx_output_t* out) {
  if (a->mode != kModeAdts) return -1;
  int64_t t = admx_seek_target(req, a->time);
  if (t < 0 || (a->duration > 0 && t > a->duration)) return -3;
  // Converts ms to frames of 1024 samples: 10000 ms at 44100 Hz gives 430.66, cut to frame 430.
  int64_t index = static_cast<int64_t>(static_cast<float>(a->sample_rate) / 1024000.0f * static_cast<float>(t));
  if (index > a->frames) return -3;
  int64_t pos = static_cast<int64_t>(a->avg_frame) * index;
  if (pos < a->first_frame) pos = a->first_frame;
  if (pos > a->file_size) return -3;
  if (!a->io.seek(pos)) return -1;
  uint8_t blk[1024];
  for (;;) {
    int32_t n = a->io.read(blk, sizeof blk);
    if (n < 2) return -1;
    int32_t i = 0;
    while (i + 1 < n && !adts_sync(blk + i)) ++i;
    if (i + 1 < n) {
      if (!a->io.seek(pos + i)) return -1;
      break;
    }
    // Steps back one byte so that a sync split across two blocks is still found. At least two
    // bytes were read, so the position always advances.
    pos += n - 1;
    if (!a->io.seek(pos)) return -1;
  }
  // Counts one frame less than the index, so seeking to frame 430 at 44100 Hz reports 9961 ms and
  // the next read 9984 ms.
  a->delivered = index > 0 ? static_cast<int32_t>(index - 1) : 0;
  a->samples = static_cast<int64_t>(a->delivered) * 1024;
  a->time = admx_ms(a->samples, a->time_rate);
  out->time = a->time;
  return 0;
}

}  // namespace

// Read and seek need the state that open stored and return -1 without it, while close without a
// state succeeds. Opening over a live handle would lose the old state, so close comes first.
int32_t aac_dmx_entry(int32_t op, void** handle, void* in, void* out) {
  if (!handle) return -1;
  auto* a = static_cast<aac_state*>(*handle);
  switch (op) {
    case ADMX_OPEN:
      if (!in || !out) return -1;
      return aac_open(handle, static_cast<const admx_init_t*>(in), static_cast<admx_info_t*>(out));
    case ADMX_READ:
      if (!a || !out) return -1;
      return a->mode == kModeAdif ? read_adif(a, static_cast<admx_output_t*>(out))
                                  : read_adts(a, static_cast<admx_output_t*>(out));
    case ADMX_SEEK:
      if (!a || !in || !out) return -1;
      return aac_seek(a, static_cast<const cdmx_seek_t*>(in), static_cast<admx_output_t*>(out));
    case ADMX_CLOSE:
      if (a) free_state(a, handle);
      return 0;
    default: return -1;
  }
}
