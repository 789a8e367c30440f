// Sample descriptions: the visual and sound sample entries and the codec
// boxes inside them (avcC, esds, d263, damr, dqcp, dac3, glbl).
#include "media/record/mp4mux/mp4mux_internal.h"

namespace {

// Packs four characters with the same packing as Mp4Track::entry_type, so the results can be
// compared with it and switched on directly.
constexpr uint32_t fc(const char (&t)[5]) { return mp4mux_fourcc(t); }
// In memory order the bytes are 'm', 's', 0 and 2: the first character sits in the lowest byte,
// the order box_open_le takes.
constexpr uint32_t kMsAdpcm = 'm' | 's' << 8 | 0 << 16 | 2u << 24;

// The config must be longer than the four characters, so one holding nothing but the magic does
// not match. Only the length is tested before reading, so a length above 4 requires a config
// pointer.
bool config_starts(const Mp4Track* t, const char* magic) {
  if (t->config_len <= 4) return false;
  for (int i = 0; i < 4; ++i)
    if (t->config[i] != static_cast<uint8_t>(magic[i])) return false;
  return true;
}

// Bytes a descriptor length takes at 7 bits each: 127 needs one, 128 needs two, 16384 needs three.
// The count stops at four, so lengths must stay below 2^28.
uint32_t len_bytes(uint32_t n) {
  uint32_t b = 1;
  while (n >= 1u << (7 * b) && b < 4) ++b;
  return b;
}

// Payload sizes of the descriptors inside an esds.
uint32_t dcd_payload(uint32_t cfg) { return 13 + (cfg ? 1 + len_bytes(cfg) + cfg : 0); }
// ES id and flags (3), the tag and length of the decoder descriptor, its payload, then the 3-byte
// SL descriptor. A 2-byte config gives 13 + 1 + 1 + 2 = 17 for the inner payload and 3 + 1 + 1 +
// 17 + 3 = 25 here.
uint32_t es_payload(uint32_t cfg) {
  const uint32_t d = dcd_payload(cfg);
  return 3 + 1 + len_bytes(d) + d + 3;
}

// Linear PCM and MS ADPCM: write_audio_box gives neither a codec box.
bool pcm_like(const Mp4Track* t) { return t->tag == 1 || t->tag == 2; }
bool g711(const Mp4Track* t) { return t->tag == 6 || t->tag == 7; }

// Writes the highest 7-bit group first and sets the top bit on all but the last byte: 200 becomes
// 0x81 0x48. The byte count comes from len_bytes, which keeps it in step with the payload sums.
int32_t put_descr_len(Mp4Bs* o, uint32_t n) {
  const uint32_t b = len_bytes(n);
  for (uint32_t i = b; i > 0; --i) {
    const uint32_t group = n >> (7 * (i - 1)) & 0x7F;
    MP4_TRY(o->mux, bs_put_u8(o, group | (i > 1 ? 0x80 : 0)), nullptr);
  }
  return 0;
}

// Descriptor lengths stand before their contents and are not patched later as box sizes are, so
// they are computed up front. Any field added or removed here must also change dcd_payload or
// es_payload, which esds_size relies on too.
int32_t write_esds(Mp4Mux* m, const Mp4Track* t, uint8_t stream_type) {
  Mp4Bs* o = &m->out;
  const uint32_t cfg = t->config ? t->config_len : 0;
  uint64_t start;
  MP4_TRY(m, box_open(o, "esds", &start), nullptr);
  MP4_TRY(m, bs_put_u32(o, 0), nullptr);
  MP4_TRY(m, bs_put_u8(o, 3), nullptr);
  MP4_TRY(m, put_descr_len(o, es_payload(cfg)), nullptr);
  // write_moov_box settles the track numbers before it writes any trak, so this id equals the one
  // in the track's tkhd.
  MP4_TRY(m, bs_put_u16(o, t->number), nullptr);
  MP4_TRY(m, bs_put_u8(o, 0), nullptr);
  MP4_TRY(m, bs_put_u8(o, 4), nullptr);
  MP4_TRY(m, put_descr_len(o, dcd_payload(cfg)), nullptr);
  MP4_TRY(m, bs_put_u8(o, t->oti), nullptr);
  // The upper six bits are the stream type, 4 for visual and 5 for audio, and the lowest bit is
  // reserved as 1: hence 0x11 and 0x15 from the callers.
  MP4_TRY(m, bs_put_u8(o, stream_type), nullptr);
  // Buffer size, maximum and average bit rate are all given as 0. With the two bytes before them
  // they make up the 13 in dcd_payload.
  MP4_TRY(m, bs_put_u24(o, 0), nullptr);
  MP4_TRY(m, bs_put_u32(o, 0), nullptr);
  MP4_TRY(m, bs_put_u32(o, 0), nullptr);
  // Without a config the whole descriptor is left out, tag and length included, as dcd_payload(0)
  // assumes.
  if (cfg) {
    MP4_TRY(m, bs_put_u8(o, 5), nullptr);
    MP4_TRY(m, put_descr_len(o, cfg), nullptr);
    MP4_TRY(m, bs_write_bytes(o, t->config, cfg), nullptr);
  }
  // SL descriptor: tag 6, length 1, and the predefined value 2 that MP4 files use.
  MP4_TRY(m, bs_put_u8(o, 6), nullptr);
  MP4_TRY(m, bs_put_u8(o, 1), nullptr);
  MP4_TRY(m, bs_put_u8(o, 2), nullptr);
  return box_close(o, start);
}

// A track without a config gets no box at all, and that counts as success.
int32_t write_glbl(Mp4Mux* m, const Mp4Track* t) {
  if (!t->config || !t->config_len) return 0;
  Mp4Bs* o = &m->out;
  MP4_TRY(m, bs_put_u32(o, t->config_len + 8), nullptr);
  MP4_TRY(m, bs_put_tag(o, "glbl"), nullptr);
  // A successful write may return a byte count, which is reduced to 0 here.
  return bs_write_bytes(o, t->config, t->config_len) < 0 ? m->err.code : 0;
}

// Start code length at p (3 or 4), or 0.
uint32_t start_code(const uint8_t* p, uint32_t left) {
  // The remaining length is tested before any byte is read. The 4-byte form needs its own test so
  // that a unit ends at the first zero of the next code and does not keep that zero as its last
  // byte.
  if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
  if (left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
  return 0;
}

// Takes the header in two forms. One that does not begin with a start code is taken as a finished
// avcC record and copied unchanged; an Annex B one is searched for its SPS and PPS, and the record
// is built from them. A config of 6 bytes or less leaves the box without a payload.
int32_t write_avcc(Mp4Mux* m, const Mp4Track* t) {
  Mp4Bs* o = &m->out;
  uint64_t start;
  MP4_TRY(m, box_open(o, "avcC", &start), nullptr);
  const uint8_t* c = t->config;
  const uint32_t n = t->config ? t->config_len : 0;
  if (n > 6 && !start_code(c, n)) {
    MP4_TRY(m, bs_write_bytes(o, c, n), nullptr);
  } else if (n > 6) {
    // Annex B: the units are gathered, each with its length, into a work
    // area of 1024 bytes until an SPS and a PPS are in; a header whose
    // units need more, or that lacks either, is refused.
    uint8_t work[1024];
    uint32_t used = 0;
    int sps_at = -1, pps_at = -1;
    uint32_t sps_len = 0, pps_len = 0;
    uint32_t at = 0;
    while (at < n && (sps_at < 0 || pps_at < 0)) {
      const uint32_t sc = start_code(c + at, n - at);
      if (!sc) {
        ++at;
        continue;
      }
      const uint32_t begin = at + sc;
      uint32_t end = begin;
      while (end < n && !start_code(c + end, n - end)) ++end;
      const uint32_t len = end - begin;
      at = end;
      // Two start codes in a row enclose an empty unit, which has no type byte to read. The
      // position has already moved on, so the loop still advances.
      if (len == 0) continue;
      if (used + 4 + len > sizeof(work)) break;
      work[used] = uint8_t(len >> 24), work[used + 1] = uint8_t(len >> 16);
      work[used + 2] = uint8_t(len >> 8), work[used + 3] = uint8_t(len);
      m->cb.copy(work + used + 4, c + begin, len);
      // The low five bits hold the unit type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS).
      const int type = c[begin] & 0x1F;
      // The first of each kind is kept. An SPS needs at least 4 bytes because the three after its
      // type byte are copied into the record below.
      if (type == 7 && sps_at < 0 && len >= 4) sps_at = static_cast<int>(used + 4), sps_len = len;
      if (type == 8 && pps_at < 0) pps_at = static_cast<int>(used + 4), pps_len = len;
      used += 4 + len;
    }
    if (sps_at < 0 || pps_at < 0) return mux_set_error(m, MP4MUX_ERR_NO_SEQ_HEADER, "can not find sequence header");
    const uint8_t* sps = work + sps_at;
    const uint8_t* pps = work + pps_at;
    MP4_TRY(m, bs_put_u8(o, 1), nullptr);
    // Profile, compatibility flags and level, taken from the SPS itself.
    MP4_TRY(m, bs_write_bytes(o, sps + 1, 3), nullptr);
    // Six reserved one bits and the value 3: the units inside the samples carry 4-byte lengths.
    MP4_TRY(m, bs_put_u8(o, 0xFF), nullptr);
    // Three reserved one bits and a count of one SPS.
    MP4_TRY(m, bs_put_u8(o, 0xE1), nullptr);
    MP4_TRY(m, bs_put_u16(o, sps_len), nullptr);
    MP4_TRY(m, bs_write_bytes(o, sps, sps_len), nullptr);
    MP4_TRY(m, bs_put_u8(o, 1), nullptr);
    MP4_TRY(m, bs_put_u16(o, pps_len), nullptr);
    MP4_TRY(m, bs_write_bytes(o, pps, pps_len), nullptr);
  }
  return box_close(o, start);
}

// Writes the fixed 86 bytes of a visual sample entry, box header included, and then the codec box
// its type calls for. The order and widths of the fields are the format; a reader finds the codec
// box by its offset.
int32_t write_video_box(Mp4Mux* m, Mp4Track* t) {
  Mp4Bs* o = &m->out;
  uint64_t start;
  MP4_TRY(m, box_open_le(o, t->entry_type, &start), nullptr);
  for (int i = 0; i < 6; ++i) MP4_TRY(m, bs_put_u8(o, 0), nullptr);
  // Data reference 1, the single "url " entry write_minf_box puts into dref.
  MP4_TRY(m, bs_put_u16(o, 1), nullptr);
  MP4_TRY(m, bs_put_u16(o, 0), nullptr);
  MP4_TRY(m, bs_put_u16(o, 0), nullptr);
  // QuickTime has a vendor and two quality values here; the other brands get zeros in the same 12
  // bytes.
  if (m->brand_mode == 1) {
    MP4_TRY(m, bs_put_tag(o, "ukwn"), nullptr);
    MP4_TRY(m, bs_put_u32(o, 0x200), nullptr);
    MP4_TRY(m, bs_put_u32(o, 0x200), nullptr);
  } else {
    for (int i = 0; i < 3; ++i) MP4_TRY(m, bs_put_u32(o, 0), nullptr);
  }
  MP4_TRY(m, bs_put_u16(o, t->width), nullptr);
  MP4_TRY(m, bs_put_u16(o, t->height), nullptr);
  // 72 dpi as 16.16 fixed point, horizontal and then vertical.
  MP4_TRY(m, bs_put_u32(o, 0x00480000), nullptr);
  MP4_TRY(m, bs_put_u32(o, 0x00480000), nullptr);
  MP4_TRY(m, bs_put_u32(o, 0), nullptr);
  MP4_TRY(m, bs_put_u16(o, 1), nullptr);
  for (int i = 0; i < 32; ++i) MP4_TRY(m, bs_put_u8(o, 0), nullptr);
  // Colour depth 24, then -1 for no colour table.
  MP4_TRY(m, bs_put_u16(o, 24), nullptr);
  MP4_TRY(m, bs_put_u16(o, 0xFFFF), nullptr);
  const uint32_t ty = t->entry_type;
  if (ty == fc("avc1")) {
    MP4_TRY(m, write_avcc(m, t), nullptr);
  } else if (ty == fc("h263") || ty == fc("s263")) {
    // 8 bytes of header, 4 of vendor, then version, level 10 and profile 0: the 15 that
    // stsd_choose adds to the estimate.
    MP4_TRY(m, bs_put_u32(o, 15), nullptr);
    MP4_TRY(m, bs_put_tag(o, "d263"), nullptr);
    MP4_TRY(m, bs_put_tag(o, "ukwn"), nullptr);
    MP4_TRY(m, bs_put_u8(o, 0), nullptr);
    MP4_TRY(m, bs_put_u8(o, 10), nullptr);
    MP4_TRY(m, bs_put_u8(o, 0), nullptr);
  } else if (ty == fc("mp4v")) {
    MP4_TRY(m, write_esds(m, t, 0x11), nullptr);
  } else {
    MP4_TRY(m, write_glbl(m, t), nullptr);
  }
  return box_close(o, start);
}

// Builds dac3 from the header of an AC-3 frame kept as the config. Bytes 4 and 5 are read without
// a length check, so the caller must have made sure that more than 6 bytes are there.
int32_t write_ac3_box(Mp4Mux* m, const Mp4Track* t) {
  const uint8_t* c = t->config;
  const uint32_t n = t->config ? t->config_len : 0;
  const uint32_t fscod = c[4] >> 6, frmsizecod = c[4] & 0x3F;
  const uint32_t bsid = c[5] >> 3, bsmod = c[5] & 7;
  // Bits from byte 6 on: acmod, the optional mix levels, then lfeon.
  uint32_t bit = 6 * 8;
  auto get = [&](int count, uint32_t* v) {
    *v = 0;
    for (int i = 0; i < count; ++i, ++bit) {
      if (bit / 8 >= n) return false;
      *v = *v << 1 | (c[bit / 8] >> (7 - bit % 8) & 1);
    }
    return true;
  };
  uint32_t acmod, skip, lfeon;
  bool ok = get(3, &acmod);
  // Which mix levels are present depends on acmod: centre with three front channels, surround with
  // rear channels, a surround mode for plain stereo. With acmod 7 two fields are skipped, so lfeon
  // is bit 48 + 3 + 4 = 55, the last of byte 6.
  if (ok && (acmod & 1) && acmod != 1) ok = get(2, &skip);
  if (ok && (acmod & 4)) ok = get(2, &skip);
  if (ok && acmod == 2) ok = get(2, &skip);
  if (ok) ok = get(1, &lfeon);
  if (!ok) return mux_set_error(m, MP4MUX_ERR_INVALID, "invalid data: short AC-3 frame");
  // Packs 2, 5, 3, 3, 1 and 5 bits from the top of a 24-bit word, leaving 5 reserved zeros. Frame
  // size codes come in pairs per bit rate, so halving gives the rate code: 20 and 21 both give 10.
  const uint32_t v = fscod << 22 | bsid << 17 | bsmod << 14 | acmod << 11 | lfeon << 10 | (frmsizecod >> 1) << 5;
  Mp4Bs* o = &m->out;
  MP4_TRY(m, bs_put_u32(o, 11), nullptr);
  MP4_TRY(m, bs_put_tag(o, "dac3"), nullptr);
  MP4_TRY(m, bs_put_u24(o, v), nullptr);
  return 0;
}

int32_t write_audio_box(Mp4Mux* m, Mp4Track* t) {
  Mp4Bs* o = &m->out;
  const bool pcm = pcm_like(t);
  // Must come before the layout is chosen and written, because size_change turns constant packet
  // sizes into zeros below.
  if (pcm) t->size_change = false;
  // A working copy: the version 2 layout may replace the type for this box while t->entry_type
  // stays as stsd_choose set it.
  uint32_t ty = t->entry_type;
  int version;
  // Picks the sound description layout. 16-bit stereo AAC gets version 0, 16-bit stereo PCM
  // ("sowt") version 1, and more than two channels version 2. MS ADPCM also ends at version 2, as
  // its type is not among those listed for version 1.
  if (t->channels > 2)
    version = 2;
  else if ((t->bits <= 16 && !pcm) || g711(t))
    version = 0;
  else if (ty == fc("raw ") || ty == fc("NONE") || ty == 0 || ty == fc("twos") || ty == fc("sowt"))
    version = 1;
  else
    version = 2;
  // Only linear PCM is labelled "lpcm": MS ADPCM and G.711 keep their own
  // types.
  if (version == 2 && !g711(t)) ty = t->tag == 1 ? fc("lpcm") : t->tag == 2 ? kMsAdpcm : fc("mp4a");
  const uint32_t bits = t->bits, ch = t->channels;
  uint64_t start;
  MP4_TRY(m, box_open_le(o, ty, &start), nullptr);
  for (int i = 0; i < 6; ++i) MP4_TRY(m, bs_put_u8(o, 0), nullptr);
  MP4_TRY(m, bs_put_u16(o, 1), nullptr);
  MP4_TRY(m, bs_put_u16(o, static_cast<uint32_t>(version)), nullptr);
  MP4_TRY(m, bs_put_u16(o, 0), nullptr);
  MP4_TRY(m, bs_put_u32(o, 0), nullptr);
  if (version < 2) {
    MP4_TRY(m, bs_put_u16(o, ch), nullptr);
    // G.711 entries give the size of the samples they expand to.
    MP4_TRY(m, bs_put_u16(o, bits < 16 && !g711(t) ? bits : 16), nullptr);
    const bool v1_other = version == 1 && !pcm;
    MP4_TRY(m, bs_put_u16(o, v1_other ? 0xFFFE : 0), nullptr);
    MP4_TRY(m, bs_put_u16(o, 0), nullptr);
    // The rate is 16.16 fixed point: the whole part here, a zero fraction after it.
    MP4_TRY(m, bs_put_u16(o, t->sample_rate), nullptr);
    MP4_TRY(m, bs_put_u16(o, 0), nullptr);
    if (version == 1) {
      // Version 1 adds samples per packet, bytes per packet, bytes per frame and bytes per sample.
      // 16-bit stereo PCM gives 1, 2, 4, 2.
      MP4_TRY(m, bs_put_u32(o, 1), nullptr);
      if (pcm) {
        MP4_TRY(m, bs_put_u32(o, bits / 8), nullptr);
        MP4_TRY(m, bs_put_u32(o, ch * bits / 8), nullptr);
        MP4_TRY(m, bs_put_u32(o, bits == 8 ? 1 : 2), nullptr);
      } else if (t->size_change) {
        MP4_TRY(m, bs_put_u32(o, 0), nullptr);
        MP4_TRY(m, bs_put_u32(o, 0), nullptr);
        MP4_TRY(m, bs_put_u32(o, 2), nullptr);
      } else {
        MP4_TRY(m, bs_put_u32(o, ch), nullptr);  // one byte per channel and packet
        MP4_TRY(m, bs_put_u32(o, ch * bits / 8), nullptr);
        MP4_TRY(m, bs_put_u32(o, 2), nullptr);
      }
    }
  } else {
    // The values 3, 16, -2, 0 and 65536 are constants of the version 2 layout, filling the places
    // of the older channel, size and rate fields.
    MP4_TRY(m, bs_put_u16(o, 3), nullptr);
    MP4_TRY(m, bs_put_u16(o, 16), nullptr);
    MP4_TRY(m, bs_put_u16(o, 0xFFFE), nullptr);
    MP4_TRY(m, bs_put_u16(o, 0), nullptr);
    MP4_TRY(m, bs_put_u32(o, 0x00010000), nullptr);
    MP4_TRY(m, bs_put_u32(o, 0), nullptr);
    // The rate is an IEEE-754 double in this description.
    const double rate = t->sample_rate;
    uint64_t rate_bits;
    // Copies the bit pattern, since a plain conversion would store the integer value. 8000 becomes
    // 0x40BF400000000000.
    m->cb.copy(&rate_bits, &rate, 8);
    MP4_TRY(m, bs_put_u64(o, rate_bits), nullptr);
    MP4_TRY(m, bs_put_u32(o, ch), nullptr);
    MP4_TRY(m, bs_put_u32(o, 0x7F000000), nullptr);
    if (t->tag == 1) {
      // Linear PCM as WAVE carries it: little-endian, packed, signed above
      // 8 bits; one frame of every channel per packet.
      MP4_TRY(m, bs_put_u32(o, bits), nullptr);
      // 0x4 means signed integer and 0x8 packed; leaving 0x2 out means little-endian. 8-bit WAVE
      // samples are unsigned, so they go without 0x4.
      MP4_TRY(m, bs_put_u32(o, bits > 8 ? 0x4 | 0x8 : 0x8), nullptr);
      MP4_TRY(m, bs_put_u32(o, ch * bits / 8), nullptr);
      MP4_TRY(m, bs_put_u32(o, 1), nullptr);
    } else if (g711(t)) {
      // One byte a sample, every channel's in each packet.
      MP4_TRY(m, bs_put_u32(o, 8), nullptr);
      MP4_TRY(m, bs_put_u32(o, 0), nullptr);
      MP4_TRY(m, bs_put_u32(o, ch), nullptr);
      MP4_TRY(m, bs_put_u32(o, 1), nullptr);
    } else {
      // Linear PCM was handled above, so pcm here means MS ADPCM; compressed formats state 0 bits
      // per channel.
      const bool exact = pcm && ch && bits % ch == 0;
      MP4_TRY(m, bs_put_u32(o, exact ? bits / ch : 0), nullptr);
      MP4_TRY(m, bs_put_u32(o, bits / 8), nullptr);
      MP4_TRY(m, bs_put_u32(o, bits % 8 == 0 && !t->size_change ? bits / 8 : 0), nullptr);
      MP4_TRY(m, bs_put_u32(o, t->size_change ? 0 : t->sample_rate), nullptr);
    }
  }
  // Tests the type actually written, not the tag, because the version 2 choice above can turn it
  // into "mp4a", which needs an esds.
  if (ty == fc("mp4a")) {
    MP4_TRY(m, write_esds(m, t, 0x15), nullptr);
  } else if (pcm || g711(t)) {
  } else if (t->tag >= 86 && t->tag <= 88) {
    // 8 bytes of header and 9 of content: vendor, version, the mode set, mode change period 0 and
    // one frame per sample.
    MP4_TRY(m, bs_put_u32(o, 17), nullptr);
    MP4_TRY(m, bs_put_tag(o, "damr"), nullptr);
    MP4_TRY(m, bs_put_tag(o, "ukwn"), nullptr);
    MP4_TRY(m, bs_put_u8(o, 0), nullptr);
    MP4_TRY(m, bs_put_u16(o, 0x81FF), nullptr);
    MP4_TRY(m, bs_put_u8(o, 0), nullptr);
    MP4_TRY(m, bs_put_u8(o, 1), nullptr);
  } else if (t->tag == 0x2000) {
    // write_ac3_box depends on this check for its unguarded reads.
    if (!t->config || t->config_len <= 6) return mux_set_error(m, MP4MUX_ERR_INVALID, "invalid data: no AC-3 frame");
    MP4_TRY(m, write_ac3_box(m, t), "write_ac3_box");
  } else if (t->tag == 0xCC00) {
    MP4_TRY(m, bs_put_u32(o, 14), nullptr);
    MP4_TRY(m, bs_put_tag(o, "dqcp"), nullptr);
    MP4_TRY(m, bs_put_tag(o, "ukwn"), nullptr);
    MP4_TRY(m, bs_put_u8(o, 0), nullptr);
    MP4_TRY(m, bs_put_u8(o, 1), nullptr);
  } else {
    MP4_TRY(m, write_glbl(m, t), nullptr);
  }
  return box_close(o, start);
}

// The same tags get object type 0x40 by name in stsd_choose; the lists have to stay in step.
bool aac_tag(uint32_t tag) { return tag == 255 || tag == 0x706D || tag == 0xAAC0; }

// Reads an AudioSpecificConfig (ISO/IEC 14496-3) as far as the frame
// length: 1024 samples, 960 with the frame-length flag of the general audio
// objects, twice that when explicit SBR runs at the track's rate.
uint32_t aac_frame_samples(const Mp4Track* t) {
  const uint8_t* c = t->config;
  const uint32_t n = t->config ? t->config_len : 0;
  uint32_t bit = 0;
  bool ok = true;
  // Reads bits from the highest down. Past the end it clears ok and returns 0, so an absent or cut
  // config falls through to 1024 samples instead of failing.
  auto get = [&](int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i, ++bit) {
      if (bit / 8 >= n) {
        ok = false;
        return 0u;
      }
      v = v << 1 | (c[bit / 8] >> (7 - bit % 8) & 1);
    }
    return v;
  };
  auto object_type = [&] {
    // 31 is an escape: the type is then 32 plus the next six bits.
    const uint32_t aot = get(5);
    return aot == 31 ? 32 + get(6) : aot;
  };
  auto rate = [&] {
    const uint32_t index = get(4);
    // Index 15 is followed by the rate itself in 24 bits; the reserved 13 and 14 give 0.
    return index == 15 ? get(24) : index < 13 ? kMp4AacRates[index] : 0;
  };
  uint32_t aot = object_type();
  const uint32_t core_rate = rate();
  get(4);  // channel configuration
  uint32_t factor = 1;
  // Types 5 and 29 announce SBR and name the output rate before the core object type. Config 2B 92
  // 08 has core rate 22050 and output rate 44100: a track timed at 44100 gets 2 * 1024 = 2048 per
  // frame, one timed at 22050 gets 1024.
  if (aot == 5 || aot == 29) {
    const uint32_t ext_rate = rate();
    if (ext_rate == t->timescale && ext_rate != core_rate) factor = 2;
    aot = object_type();
  }
  static constexpr uint32_t kGeneral[] = {1, 2, 3, 4, 6, 7, 17, 19, 20, 21, 22, 23};
  bool general = false;
  for (uint32_t g : kGeneral) general = general || g == aot;
  // The flag is the first bit after the fields read so far, and only for the listed object types,
  // so it is not read for others.
  const bool short_frames = ok && general && get(1) == 1;
  return factor * (short_frames ? 960 : 1024);
}

// Samples of an MPEG audio frame from its header: 384 for Layer I, 1152 for
// Layer II and for Layer III of MPEG-1, 576 for Layer III of MPEG-2 and 2.5.
uint32_t mpeg_audio_frame_samples(const uint8_t* d, uint32_t length) {
  // Needs the 11 sync bits. A result of 0 means the header is unreadable, and the caller then
  // substitutes its own count.
  if (length < 4 || d[0] != 0xFF || (d[1] & 0xE0) != 0xE0) return 0;
  const uint32_t version = d[1] >> 3 & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const uint32_t layer = d[1] >> 1 & 3;    // 3 Layer I, 2 Layer II, 1 Layer III
  if (version == 1 || layer == 0) return 0;
  if (layer == 3) return 384;
  // Bytes FF FB are MPEG-1 Layer III and give 1152; FF F3 are MPEG-2 Layer III and give 576.
  if (layer == 2 || version == 3) return 1152;
  return 576;
}

}  // namespace

// Each tag accepted here needs its own rule in audio_frame_samples, where a tag without a case is
// counted as AAC.
bool audio_counted(uint32_t tag) {
  return tag == 1 || tag == 2 || tag == 6 || tag == 7 || tag == 85 || tag == 0x2000 || aac_tag(tag);
}

uint32_t audio_frame_samples(const Mp4Track* t, const uint8_t* data, uint32_t length) {
  // A channel count of 0 is taken as 1, which keeps the divisions below defined.
  const uint32_t ch = t->channels ? t->channels : 1;
  // Rounded up to whole bytes: 12 bits take 2, 24 take 3, and a width of 0 counts as 1.
  const uint32_t sample_bytes = t->bits > 8 ? (t->bits + 7) / 8 : 1;
  switch (t->tag) {
    // 4096 bytes of 16-bit stereo are 1024 samples; an incomplete last sample is dropped.
    case 1: return length / (ch * sample_bytes);
    case 6:
    case 7: return length / ch;
    // A stereo block of 1024 bytes holds (2048 - 28) / 2 + 2 = 1012 samples per channel. A block
    // shorter than its headers counts as none, which also keeps the subtraction from wrapping.
    case 2:
      // One block per frame: a header of 7 bytes per channel holding two
      // samples, then two samples per byte.
      return length < 7 * ch ? 0 : (length * 2 - 14 * ch) / ch + 2;
    // An AC-3 frame has six blocks of 256 samples.
    case 0x2000: return 1536;
    case 85: {
      // A frame whose header cannot be read keeps the usual Layer III count.
      const uint32_t n = mpeg_audio_frame_samples(data, length);
      return n ? n : 1152;
    }
    // AAC takes its count from the config alone, so the frame's data and length play no part.
    default: return aac_frame_samples(t);
  }
}

// Whole box: 12 bytes of header, version and flags, then the outer tag, its length and payload. A
// 2-byte config gives 12 + 1 + 1 + 25 = 39.
uint32_t esds_size(uint32_t cfg) {
  const uint32_t es = es_payload(cfg);
  return 12 + 1 + len_bytes(es) + es;
}

// Has to run before write_stsd_box, which picks the layout and codec box from the entry_type and
// oti set here. entry_extra only feeds the moov size estimate; the box sizes themselves come from
// what is written.
void stsd_choose(Mp4Mux* m, Mp4Track* t) {
  (void)m;
  const uint32_t cfg = t->config ? t->config_len : 0;
  // 36 is what the version 2 sound layout adds to version 0 (72 bytes against 36); a config adds
  // its length and 8 bytes of glbl header.
  const uint32_t pcm_extra = cfg ? cfg + 44 : 36;
  if (t->type == MP4MUX_STREAM_VIDEO) {
    const uint32_t ty = t->entry_type;
    if (ty == fc("h263") || ty == fc("s263")) {
      t->entry_extra = 15;
    } else if (ty == fc("xvid") || ty == fc("divx") || ty == fc("mp4v")) {
      // These types are all stored as MPEG-4 video, with object type 0x20 and the config inside an
      // esds.
      t->entry_type = fc("mp4v");
      t->oti = 0x20;
      t->entry_extra = esds_size(cfg);
    } else {
      // Config plus one box header, for avcC and glbl alike.
      t->entry_extra = cfg + 8;
    }
    return;
  }
  auto mp4a = [&](uint8_t oti) {
    t->entry_type = fc("mp4a");
    t->oti = oti;
    t->entry_extra = esds_size(cfg);
  };
  switch (t->tag) {
    case 1: t->entry_type = fc("sowt"), t->entry_extra = pcm_extra; break;
    case 2: t->entry_type = kMsAdpcm, t->entry_extra = pcm_extra; break;
    case 6: t->entry_type = fc("alaw"), t->entry_extra = 36; break;
    case 7: t->entry_type = fc("ulaw"), t->entry_extra = 36; break;
    case 85: mp4a(0x6B); break;
    // 53 is 36 plus the 17-byte damr box; in the same way 47 for AC-3 is 36 + 11, and 50 for
    // "sqcp" is 36 + 14.
    case 86: t->entry_type = fc("sawp"), t->entry_extra = 53; break;
    case 87: t->entry_type = fc("samr"), t->entry_extra = 53; break;
    case 88: t->entry_type = fc("sawb"), t->entry_extra = 53; break;
    case 255:
    case 0x706D:
    case 0xAAC0: mp4a(0x40); break;
    case 0x2000: t->entry_type = fc("ac-3"), t->entry_extra = 47; break;
    case 0x2001: mp4a(0xD4); break;
    case 0xCC00:
      // The config decides between two forms: one starting with "QLCM" goes into an mp4a entry
      // with an esds, any other leaves the track its own entry type.
      if (config_starts(t, "QLCM"))
        mp4a(0xE1);
      else
        t->entry_type = fc("sqcp"), t->entry_extra = 50;
      break;
    case 0xCD00:
    case 0xCD01:
    case 0xCD02:
      if (config_starts(t, "QLCM") || config_starts(t, "EVRC")) {
        mp4a(0xA0);
      } else {
        t->entry_type = t->tag == 0xCD00 ? fc("sevc") : t->tag == 0xCD01 ? fc("secb") : fc("secw");
        t->entry_extra = pcm_extra;
      }
      break;
    case 0xCD10: t->entry_type = fc("svmr"), t->entry_extra = pcm_extra; break;
    case 0xCD20:
      if (config_starts(t, "QLCM"))
        mp4a(0xA1);
      else
        t->entry_type = fc("ssmv"), t->entry_extra = 50;
      break;
    // An unknown tag is labelled as MPEG-4 audio but is not counted by audio_counted, so its
    // samples are timed by their stamps.
    default: mp4a(0x40); break;
  }
}

// Writes exactly one entry per track, which is the description number 1 that stsc in
// write_stbl_box refers to.
int32_t write_stsd_box(Mp4Mux* m, Mp4Track* t) {
  Mp4Bs* o = &m->out;
  uint64_t start;
  MP4_TRY(m, box_open(o, "stsd", &start), "write_stsd_box");
  MP4_TRY(m, bs_put_u32(o, 0), "write_stsd_box");
  MP4_TRY(m, bs_put_u32(o, 1), "write_stsd_box");
  const bool video = t->type == MP4MUX_STREAM_VIDEO;
  const int32_t r = video ? write_video_box(m, t) : write_audio_box(m, t);
  // Two names are added, the entry writer's and then this function's, so the message runs from the
  // inside out; MP4_TRY can add just one.
  if (r < 0) {
    mux_trail(m, r, video ? "write_video_box" : "write_audio_box");
    return mux_trail(m, r, "write_stsd_box");
  }
  MP4_TRY(m, box_close(o, start), "write_stsd_box");
  return 0;
}
