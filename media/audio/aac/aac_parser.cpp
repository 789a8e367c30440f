// ADTS and LOAS/LATM framing into raw access units. A bad header costs one
// byte and the search for the next sync goes on; nothing is ever read
// outside the bytes held.
#include "media/audio/aac/aac_parser.h"

#include "media/audio/aac/aac_dec_internal.h"

namespace {

// Turns appended bytes into access units in two stages: detection settles once whether the stream
// is ADTS or LATM, then the parse loop finds a sync, reads that kind's header and copies the
// payload out. Both header readers fill the same frame fields, so the copying code needs to know
// only byte offset, bit offset and length. Bytes not yet used stay in the accumulation buffer
// between calls, as do the detected kind and the last LATM configuration. Creation with data runs
// the same parse once to learn the rate and channel configuration.
constexpr int32_t kKindAdts = 15;
constexpr int32_t kKindLatm = 17;
constexpr int32_t kDetectLimit = 1536;
constexpr int32_t kMaxAdtsFrame = 5376;
constexpr int32_t kMinHeaderBytes = 24;
constexpr int32_t kMaxStreams = 128;

// Created by a raw allocation and a zero fill, with no constructor run, so members must be plain
// data for which all zeros is a valid start.
struct aac_parser_state {
  uint8_t* acc;
  // Unread input is acc[rd .. end); each parse call first moves it to the front.
  int32_t rd, end;
  uint8_t* au;
  int32_t au_pos;
  int32_t capacity;
  int32_t au_space;
  int32_t kind;
  int32_t detected;
  // The saved copies hold the values of the last good LATM header and are put back when a later
  // one fails.
  int32_t rate, saved_rate;
  int32_t object_type;
  int32_t channel_config, saved_channel_config;
  int32_t mux_length;
  // Indexed by the running stream number, while stream_id maps [program][layer] to that number.
  int32_t frame_length_type[kMaxStreams];
  int32_t stream_id[16][16];
  int32_t num_program;
  int32_t num_layer[16];
  int32_t all_same_framing;
  int32_t have_config;
  int32_t other_data_bits;  // other data behind the payload of each element
  int32_t pce_channels;
  int32_t scanned;
  int32_t header_ok;  // a header has been read in this parser's life
  // The frame in hand.
  int32_t frame_len, header_len, payload_len, bit_offset;
  int32_t frame_rate, frame_channel_config;
  cdk_callback_t svc;
};

// Syncword 0xFFF, layer 0, either ID, either protection.
bool is_adts_sync(const uint8_t* p) { return p[0] == 0xFF && (p[1] & 0xF6) == 0xF0; }

// The 13-bit length spans three bytes and counts the header too. The caller must hold six bytes.
// With p[3] = 0x80, p[4] = 0x2E and p[5] = 0x7F it is 0 + 368 + 3 = 371.
int32_t adts_frame_length(const uint8_t* p) { return ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5); }

bool is_latm_sync(const uint8_t* p) { return p[0] == 0x56 && (p[1] & 0xE0) == 0xE0; }

// Two bits give the byte count less one, then the bytes follow, highest first: 01, 0x01, 0x2C
// reads as 300.
uint32_t latm_value(aac_bits* b) {
  int32_t n = (int32_t)aac_bits_read(b, 2);
  uint32_t v = 0;
  for (int32_t i = 0; i <= n; i++) v = (v << 8) | aac_bits_read(b, 8);
  return v;
}

int32_t asc_rate(aac_bits* b) {
  int32_t i = (int32_t)aac_bits_read(b, 4);
  if (i == 15) return (int32_t)aac_bits_read(b, 24);
  // Indices 12 to 14 name no rate; the 0 then fails the caller's range check.
  return i < 12 ? ZL_sampRateTab[i] : 0;
}

int32_t asc_object_type(aac_bits* b) {
  int32_t t = (int32_t)aac_bits_read(b, 5);
  // 31 is the escape: 31 followed by a six-bit 10 gives type 42.
  return t == 31 ? 32 + (int32_t)aac_bits_read(b, 6) : t;
}

// AudioSpecificConfig as the transport carries it; bits consumed or < 0.
int32_t aac_parser_audio_specific_config(aac_parser_state* s, aac_bits* b, int32_t length_bits) {
  const int32_t start = b->pos;
  int32_t type = asc_object_type(b);
  int32_t rate = asc_rate(b);
  if (rate < 8000 || rate > 48000) return -2;
  int32_t channel_config = (int32_t)aac_bits_read(b, 4);
  // Configuration 0 passes here because the channel count then comes from the program config
  // element read below.
  if (channel_config > 2) return -3;
  bool explicit_signal = false;
  // Types 5 and 29 wrap a core type. The extension rate that follows is read only to move past it,
  // so the rate kept is the core's, and type is replaced by the core's own.
  if (type == 5 || type == 29) {
    explicit_signal = true;
    if (aac_bits_read(b, 4) == 15) aac_bits_read(b, 24);
    type = asc_object_type(b);
    if (type == 22) {
      aac_bits_read(b, 4);
      return -4;
    }
  }
  if (type != 2 && type != 5 && type != 29) return -4;
  if (type == 2) {
    aac_bits_read(b, 1);                            // frameLengthFlag
    if (aac_bits_read(b, 1)) aac_bits_read(b, 14);  // coreCoderDelay
    int32_t extension = (int32_t)aac_bits_read(b, 1);
    if (channel_config == 0) {
      aac_pce pce;
      int32_t n = aac_dec_parse_pce(b, &pce);
      if (n < 0) return -5;
      s->pce_channels = n;
    }
    if (extension && aac_bits_read(b, 1)) return -5;
  }
  // A length of 0 means the caller doesn't know where the config ends, so the trailing extension
  // can't be looked for without eating bits of the next field.
  if (length_bits > 0 && !explicit_signal) {
    int32_t used = b->pos - start;
    // Returned before anything is stored; the caller sees more bits used than declared and rejects
    // the config.
    if (used > length_bits) return used;
    // 16 bits are the 11-bit extension sync and a 5-bit object type. The fields behind it are only
    // consumed, to keep the bit count right.
    if (length_bits - used >= 16 && aac_bits_peek(b, 11) == 0x2B7) {
      aac_bits_skip(b, 11);
      if (asc_object_type(b) == 5 && aac_bits_read(b, 1)) {
        if (aac_bits_read(b, 4) == 15) aac_bits_read(b, 24);
        if (length_bits - (b->pos - start) >= 12 && aac_bits_peek(b, 11) == 0x548) {
          aac_bits_skip(b, 11);
          aac_bits_read(b, 1);
        }
      }
    }
  }
  // Checked before the stores, so a truncated config leaves rate, object type and channel
  // configuration as they were.
  if (aac_bits_overrun(b)) return -1;
  s->rate = rate;
  s->object_type = type;
  s->channel_config = channel_config;
  return b->pos - start;
}

// Steps over the length fields so that the reader ends on the payload's first bit. The lengths
// themselves are dropped, since latm_header derives the payload size from the mux length.
int32_t payload_length_info(aac_parser_state* s, aac_bits* b) {
  if (s->all_same_framing) {
    for (int32_t p = 0; p <= s->num_program; p++) {
      for (int32_t l = 0; l <= s->num_layer[p]; l++) {
        int32_t id = s->stream_id[p][l];
        if (id < 0 || id >= kMaxStreams) return -1;
        int32_t t = s->frame_length_type[id];
        if (t == 0) {
          // A length is a run of bytes ended by the first one below 255: 600 is 255, 255, 90. The
          // overrun test ends the run when the data does.
          while (aac_bits_read(b, 8) == 255 && !aac_bits_overrun(b)) {
          }
        } else if (t == 3 || t == 5 || t == 7) {
          aac_bits_read(b, 2);
        }
      }
    }
    return 0;
  }
  int32_t chunks = (int32_t)aac_bits_read(b, 4);
  for (int32_t c = 0; c <= chunks; c++) {
    int32_t index = (int32_t)aac_bits_read(b, 4);
    int32_t id = -1;
    // A chunk names its stream by number, so the program and layer tables are searched; a number
    // the configuration didn't assign fails.
    for (int32_t p = 0; p <= s->num_program && id < 0; p++)
      for (int32_t l = 0; l <= s->num_layer[p]; l++)
        if (s->stream_id[p][l] == index) id = index;
    if (id < 0 || id >= kMaxStreams) return -1;
    int32_t t = s->frame_length_type[id];
    if (t == 0) {
      while (aac_bits_read(b, 8) == 255 && !aac_bits_overrun(b)) {
      }
      if (id > 15) return -4;
      aac_bits_read(b, 1);
    } else if (t == 3 || t == 5 || t == 7) {
      aac_bits_read(b, 2);
    }
  }
  return 0;
}

// Reads the stream configuration into the state for this frame and for later ones that reuse it.
// pending is the count of bytes held and bounds the size of the other data.
int32_t stream_mux_config(aac_parser_state* s, aac_bits* b, int32_t pending) {
  int32_t version = (int32_t)aac_bits_read(b, 1);
  if (version) {
    if (aac_bits_read(b, 1)) return -1;
    latm_value(b);
  }
  s->all_same_framing = (int32_t)aac_bits_read(b, 1);
  aac_bits_read(b, 6);  // numSubFrames
  s->num_program = (int32_t)aac_bits_read(b, 4);
  int32_t streams = 0;
  int32_t prev_type = 0;
  // Counts are coded less one, hence the <=. Four bits of programs and three of layers give at
  // most 16 x 8 = 128 streams, which is kMaxStreams.
  for (int32_t p = 0; p <= s->num_program; p++) {
    s->num_layer[p] = (int32_t)aac_bits_read(b, 3);
    for (int32_t l = 0; l <= s->num_layer[p]; l++) {
      if (streams >= kMaxStreams) return -1;
      int32_t id = streams++;
      s->stream_id[p][l] = id;
      // The first stream has no flag bit in front of it, as there is no earlier configuration to
      // share.
      bool use_same = (p == 0 && l == 0) ? false : aac_bits_read(b, 1) != 0;
      if (!use_same) {
        if (version == 0) {
          if (aac_parser_audio_specific_config(s, b, 0) < 0) return -1;
        } else {
          int32_t asc_len = (int32_t)latm_value(b);
          int32_t used = aac_parser_audio_specific_config(s, b, asc_len);
          // The config may be shorter than its declared length by up to 32 bits, which are skipped
          // so that the next field starts where the length says.
          if (used < 0 || used > asc_len || asc_len - used > 32) return -1;
          aac_bits_skip(b, asc_len - used);
        }
      }
      int32_t t = (int32_t)aac_bits_read(b, 3);
      s->frame_length_type[id] = t;
      if (t == 0) {
        if (id > 49) return -1;
        aac_bits_read(b, 8);
        if (!s->all_same_framing) {
          if (l == 0) return -1;
          if ((s->object_type == 6 || s->object_type == 20) && (prev_type == 8 || prev_type == 24)) aac_bits_read(b, 6);
        }
      } else if (t == 1) {
        if (id > 49) return -1;
        aac_bits_read(b, 9);
      } else if (t >= 3 && t <= 5) {
        if (id > 15) return -1;
        aac_bits_read(b, 6);
      } else if (t == 6 || t == 7) {
        if (id > 15) return -1;
        aac_bits_read(b, 1);
      }
      prev_type = s->object_type;
    }
  }
  s->other_data_bits = 0;
  if (aac_bits_read(b, 1)) {  // otherDataPresent
    if (version) {
      uint32_t v = latm_value(b);
      if (v > (uint32_t)pending * 8) return -1;
      s->other_data_bits = (int32_t)v;
    } else {
      uint32_t v = 0;
      int32_t esc;
      // Each step is a continue bit and a byte: 1, 0x01, 0, 0x2C gives 1 x 256 + 44 = 300 bits.
      do {
        esc = (int32_t)aac_bits_read(b, 1);
        v = v * 256 + aac_bits_read(b, 8);
        if (v > (uint32_t)pending) return -1;
      } while (esc && !aac_bits_overrun(b));
      s->other_data_bits = (int32_t)v;
    }
  }
  if (aac_bits_read(b, 1)) aac_bits_read(b, 8);  // crcCheckSum
  // From here on a header may say "same configuration" instead of repeating it.
  s->have_config = 1;
  return 0;
}

// The AudioMuxElement header at the read position; 0 or < 0.
int32_t latm_header(aac_parser_state* s) {
  const uint8_t* p = s->acc + s->rd;
  const int32_t pending = s->end - s->rd;
  aac_bits b;
  aac_bits_init(&b, p, pending, 0);
  if (aac_bits_read(&b, 11) != 0x2B7) return -1;
  s->mux_length = (int32_t)aac_bits_read(&b, 13);
  // The mux length counts what follows the three bytes of sync and length.
  int32_t frame_len = s->mux_length + 3;
  int32_t r = 0;
  // A 0 bit means a new configuration follows; a 1 bit reuses the stored one, which fails until
  // one has been read.
  if (!aac_bits_read(&b, 1)) {
    r = stream_mux_config(s, &b, pending);
  } else if (!s->have_config) {
    r = -1;
  }
  if (r == 0) r = payload_length_info(s, &b);
  if (r == 0 && aac_bits_overrun(&b)) r = -1;
  int32_t h = b.pos;
  if (r == 0 && h / 8 >= pending) r = -1;
  // The header and the other data must fit inside the frame, or the payload length below would go
  // negative.
  if (r == 0 && frame_len * 8 < h + s->other_data_bits) r = -1;
  // A false sync can get as far as storing a config, so the last good rate and channel
  // configuration are put back before the search resumes.
  if (r < 0) {
    s->rate = s->saved_rate;
    s->channel_config = s->saved_channel_config;
    return r;
  }
  s->saved_rate = s->rate;
  s->saved_channel_config = s->channel_config;
  s->frame_len = frame_len;
  // The payload need not start on a byte. With a mux length of 200 and a 45-bit header, frame_len
  // is 203, header_len 5, bit_offset 5 and payload_len (1624 - 45) / 8 = 197.
  s->header_len = h / 8;
  s->bit_offset = h % 8;
  // Other data behind the payload is kept out of the access unit.
  s->payload_len = (frame_len * 8 - h - s->other_data_bits) / 8;
  s->frame_rate = s->rate;
  s->frame_channel_config = s->channel_config;
  return 0;
}

int32_t adts_header(aac_parser_state* s) {
  const uint8_t* p = s->acc + s->rd;
  // A clear protection bit means a two-byte CRC follows the seven header bytes.
  int32_t header = (p[1] & 1) ? 7 : 9;
  int32_t sfi = (p[2] >> 2) & 15;
  int32_t len = adts_frame_length(p);
  // The length includes the header, so a smaller one is a false sync; so is a rate index outside
  // the table's twelve rates.
  if (sfi >= 12 || len < header || len > kMaxAdtsFrame) return -1;
  s->frame_len = len;
  s->header_len = header;
  s->bit_offset = 0;
  s->payload_len = len - header;
  s->frame_rate = ZL_sampRateTab[sfi];
  // The three-bit field straddles two bytes: the low bit of p[2] is its top bit, the upper two
  // bits of p[3] the rest.
  s->frame_channel_config = ((p[2] & 1) << 2) | (p[3] >> 6);
  s->rate = s->frame_rate;
  s->channel_config = s->frame_channel_config;
  return 0;
}

// Settles the transport kind; false while more input is needed.
bool detect(aac_parser_state* s, int32_t probe) {
  // LATM is the fallback; only a confirmed pair of ADTS headers changes it.
  s->kind = kKindLatm;
  for (int32_t i = s->rd; i < s->end; i++) {
    // The count lives in the state, so the limit spans calls, and bytes scanned again after an
    // undecided call count again.
    if (++s->scanned > kDetectLimit) {
      s->detected = 1;
      return true;
    }
    if (i + 1 >= s->end) break;
    const uint8_t* p = s->acc + i;
    if (!is_adts_sync(p)) continue;
    if (i + 6 > s->end) {
      if (probe) continue;
      return false;
    }
    int32_t len = adts_frame_length(p);
    // One sync can be chance, so a second must stand exactly one frame length on. A 371-byte frame
    // at offset 0 needs 373 bytes held; with probe set there is no waiting and the candidate is
    // passed over.
    if (i + len + 2 > s->end) {
      if (probe) continue;
      return false;
    }
    // A length of 0 would compare the sync with itself.
    if (len > 0 && is_adts_sync(s->acc + i + len)) {
      s->kind = kKindAdts;
      s->detected = 1;
      return true;
    }
  }
  if (probe) {
    s->detected = 1;
    return true;
  }
  return false;
}

}  // namespace

// The access-unit area is cleared and refilled on each call, so the caller must use the units
// before the next one. Input that can't be delivered yet is kept.
int32_t aac_parser_parse(void* parser, const uint8_t* data, int32_t length, uint8_t** au, int32_t* au_length,
                         int32_t probe) {
  aac_parser_state* s = (aac_parser_state*)parser;
  if (!s) return -1;
  // Null data counts as no input, so a call without data can still deliver frames already held.
  if (length < 0 || !data) length = 0;
  s->svc.fill(s->au, 0, AAC_PARSER_AU_AREA);
  s->au_pos = 0;
  s->au_space = AAC_PARSER_AU_AREA;
  if (au) *au = s->au;
  if (au_length) *au_length = 0;

  int32_t pending = s->end - s->rd;
  // The ranges may overlap, hence move and not copy.
  if (pending > 0 && s->rd > 0) s->svc.move(s->acc, s->acc + s->rd, (size_t)pending);
  s->rd = 0;
  s->end = pending;
  if ((int64_t)pending + length > s->capacity) {
    int64_t want = (int64_t)pending + length;
    // Both failures return before the new input is added; the old buffer and its pending bytes
    // remain valid.
    if (want > INT32_MAX) return -2;
    uint8_t* grown = (uint8_t*)s->svc.alloc((size_t)want);
    if (!grown) return -2;
    if (pending) s->svc.copy(grown, s->acc, (size_t)pending);
    s->svc.free(s->acc);
    s->acc = grown;
    s->capacity = (int32_t)want;
  }
  if (length) s->svc.copy(s->acc + s->end, data, (size_t)length);
  s->end += length;

  // Nothing is consumed while undecided, so the first frames are still there once the kind is
  // known.
  if (!s->detected && !detect(s, probe)) return 0;

  int32_t delivered = 0;
  while (s->end - s->rd > 7) {
    // Sync.
    bool found = false;
    while (s->end - s->rd >= 2) {
      const uint8_t* p = s->acc + s->rd;
      if (s->kind == kKindAdts ? is_adts_sync(p) : is_latm_sync(p)) {
        found = true;
        break;
      }
      s->rd++;
    }
    if (!found) break;
    // Headers are read with 24 bytes in hand, or with the whole frame when
    // it is shorter: the last small frames of a stream are delivered too.
    const int32_t held = s->end - s->rd;
    if (held < kMinHeaderBytes) {
      const uint8_t* p = s->acc + s->rd;
      // INT32_MAX stands for a length whose bytes haven't arrived; it exceeds any held count, so
      // the loop waits for more input.
      int32_t whole = s->kind == kKindAdts ? (held >= 6 ? adts_frame_length(p) : INT32_MAX)
                                           : (held >= 3 ? (((p[1] & 0x1F) << 8) | p[2]) + 3 : INT32_MAX);
      if (whole > held) break;
    }
    int32_t r = s->kind == kKindAdts ? adts_header(s) : latm_header(s);
    if (r < 0) {
      // Only one byte is given up, because a real sync may lie inside what looked like a frame.
      s->rd++;
      continue;
    }
    s->header_ok = 1;
    if (s->frame_channel_config == 0 && s->pce_channels) s->frame_channel_config = s->pce_channels;
    // An access unit larger than the whole area can never be delivered:
    // the frame is dropped so the stream behind it goes on.
    if (s->payload_len > AAC_PARSER_AU_AREA) {
      s->rd++;
      continue;
    }
    // A payload that starts inside a byte also ends inside one, so it touches one byte more than
    // its length.
    int32_t need = s->header_len + s->payload_len + (s->bit_offset ? 1 : 0);
    // The read position stays on this frame, so the next call, with an empty area or more input,
    // reads its header again and delivers it.
    if (s->payload_len > s->au_space || need > s->end - s->rd) break;
    const uint8_t* payload = s->acc + s->rd + s->header_len;
    if (s->bit_offset == 0) {
      s->svc.copy(s->au + s->au_pos, payload, (size_t)s->payload_len);
    } else {
      aac_bits b;
      aac_bits_init(&b, payload, s->payload_len + 1, s->bit_offset);
      for (int32_t i = 0; i < s->payload_len; i++) s->au[s->au_pos + i] = (uint8_t)aac_bits_read(&b, 8);
    }
    s->au_pos += s->payload_len;
    s->au_space -= s->payload_len;
    delivered += s->payload_len;
    // The next frame starts at the end of this one (ADTS) or of the
    // AudioMuxElement (LATM).
    int32_t advance = s->frame_len;
    // Other data behind the payload may not have arrived yet; the step is cut to what is held, and
    // the sync search passes over the rest later.
    if (advance > s->end - s->rd) advance = s->end - s->rd;
    s->rd += advance;
    if (s->payload_len == 0) break;
  }
  if (au_length) *au_length = delivered;
  return delivered;
}

void* aac_parser_create(const uint8_t* data, int32_t length, int32_t* rate, int32_t* channel_config,
                        const cdk_callback_t* services) {
  if (!services || !services->alloc || !services->free || !services->copy || !services->fill || !services->move)
    return nullptr;
  aac_parser_state* s = (aac_parser_state*)services->alloc(sizeof(aac_parser_state));
  if (!s) return nullptr;
  // The zero fill and the services come before the buffers, since aac_parser_free needs the
  // release function and tells by null which buffers exist.
  services->fill(s, 0, sizeof(*s));
  s->svc = *services;
  s->acc = (uint8_t*)services->alloc(AAC_PARSER_AU_AREA);
  s->au = (uint8_t*)services->alloc(AAC_PARSER_AU_AREA);
  if (!s->acc || !s->au) {
    aac_parser_free(s);
    return nullptr;
  }
  s->capacity = AAC_PARSER_AU_AREA;
  // -1 marks a slot without a stream, as 0 is a valid stream number.
  for (auto& row : s->stream_id)
    for (auto& v : row) v = -1;
  if (!data || length <= 0) return s;
  uint8_t* au;
  int32_t au_len;
  // Probing forces a decision on this data alone, so ADTS is recognised only if it holds a whole
  // frame and the next frame's first two bytes.
  if (aac_parser_parse(s, data, length, &au, &au_len, 1) < 0 || !s->header_ok || s->frame_rate == 0) {
    aac_parser_free(s);
    return nullptr;
  }
  if (rate && channel_config) {
    *rate = s->frame_rate;
    *channel_config = s->frame_channel_config;
  }
  // Drops the bytes but keeps the detected kind and any LATM configuration, so later input is
  // parsed without detecting again.
  s->rd = s->end = 0;
  return s;
}

int32_t aac_parser_get_type(void* parser) {
  aac_parser_state* s = (aac_parser_state*)parser;
  if (!s) return AAC_PARSER_TYPE_UNKNOWN;
  if (s->kind == kKindAdts) return AAC_PARSER_TYPE_ADTS;
  if (s->kind == kKindLatm) return AAC_PARSER_TYPE_LATM;
  return AAC_PARSER_TYPE_UNKNOWN;
}

int32_t aac_parser_free(void* parser) {
  aac_parser_state* s = (aac_parser_state*)parser;
  if (!s) return -1;
  // Taken out first because the service table lies inside the block released last.
  void (*release)(void*) = s->svc.free;
  if (s->au) release(s->au);
  if (s->acc) release(s->acc);
  release(s);
  return 0;
}
