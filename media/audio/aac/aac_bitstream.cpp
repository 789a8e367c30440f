// The syntax layer of the AAC decoder: the transports (ADTS, ADIF, bare raw
// data blocks), the syntactic elements of one raw_data_block and each
// individual_channel_stream, then the per-channel tools and the filterbank.
// Every count read from the stream is checked against the room it indexes
// before it is used.
#include <string.h>

#include "media/audio/aac/aac_dec_internal.h"

namespace {

// Indexed by the 3-bit ADTS channel configuration. Configuration 0 gives -1, since the header then
// names no layout, and configuration 7 means eight channels, not seven.
constexpr int32_t kChannelMap[8] = {-1, 1, 2, 3, 4, 5, 6, 8};
constexpr int32_t kTnsMaxOrderLong = 12;  // LC and LTP
constexpr int32_t kTnsMaxOrderShort = 7;

// The lengths are in bytes. frame_length covers the header as well as the payload, and blocks runs
// from 1 to 4.
struct adts_header {
  int32_t protection_absent;
  int32_t profile;  // object type - 1
  int32_t sf_index;
  int32_t channel_config;
  int32_t frame_length;
  int32_t blocks;
  int32_t header_length;
};

// Reads an ADTS header at data; 0, or the internal code of a refusal.
int32_t read_adts(const uint8_t* data, int32_t length, adts_header* h) {
  // Too short is reported apart from malformed: aac_dec_find_format drops the input on
  // AAC_ERR_BITS, but on the other codes moves one byte on and keeps searching.
  if (length < 7) return AAC_ERR_BITS;
  aac_bits b;
  aac_bits_init(&b, data, length, 0);
  if (aac_bits_read(&b, 12) != 0xFFF) return AAC_ERR_ADTS;
  aac_bits_read(&b, 1);  // ID
  int32_t layer = (int32_t)aac_bits_read(&b, 2);
  h->protection_absent = (int32_t)aac_bits_read(&b, 1);
  h->profile = (int32_t)aac_bits_read(&b, 2);
  h->sf_index = (int32_t)aac_bits_read(&b, 4);
  aac_bits_read(&b, 1);  // private bit
  h->channel_config = (int32_t)aac_bits_read(&b, 3);
  aac_bits_read(&b, 4);  // original/copy, home, copyright id bit and start
  h->frame_length = (int32_t)aac_bits_read(&b, 13);
  aac_bits_read(&b, 11);  // buffer fullness
  // The field holds the number of raw data blocks less one, so a stored 0 is the common frame of
  // one block.
  h->blocks = (int32_t)aac_bits_read(&b, 2) + 1;
  // A cleared protection_absent means two CRC bytes follow the 7-byte header; counting them here
  // puts the payload start after them.
  h->header_length = h->protection_absent ? 7 : 9;
  // The rate index goes on to select rows of the scale-factor band tables, so values above 11 are
  // refused before take_adts can store them.
  if (layer != 0 || h->sf_index > 11) return AAC_ERR_ADTS;
  // Keeps the payload length computed in take_adts from going negative; a frame with just a header
  // passes with a payload of 0.
  if (h->frame_length < h->header_length) return AAC_ERR_ADTS;
  // The profile field is the object type - 1: 1 LC, 3 LTP.
  if (h->profile != 1 && h->profile != 3) return AAC_ERR_PROFILE;
  return 0;
}

// An id of -1 means no element has been seen, which is the state raw_data_block demands before it
// accepts a program config element. It is set for a new ADTS header or a new raw or ADIF block,
// not between the blocks of one ADTS frame.
void start_frame_state(aac_decoder* d) {
  d->prev_id = -1;
  d->cur_id = -1;
  d->tag = -1;
  d->bit_rate = 0;
  d->sbr_present = 0;
  d->ps_present = 0;
}

// Commits a header that read_adts has accepted. Nothing in the decoder changes while candidates
// are still being tried, so a false sync leaves the stream settings as they were.
int32_t take_adts(aac_decoder* d, const adts_header* h) {
  d->profile = h->profile == 3 ? 3 : 1;
  d->sf_index = h->sf_index;
  d->adts_rate = ZL_sampRateTab[h->sf_index];
  d->stream_channels = kChannelMap[h->channel_config];
  d->raw_blocks_left = h->blocks;
  // The byte budget shared by the blocks of this frame. For a frame_length of 200 with a CRC it
  // starts at 191, and aac_dec_decode_frame takes off what each block uses.
  d->adts_frame_left = h->frame_length - h->header_length;
  // ADTS has no field for the 960-sample frame, so a length configured earlier is replaced.
  d->frame_length = 1024;
  start_frame_state(d);
  return 0;
}

// Parses the header that stands once at the start of an ADIF stream. data and left move only on
// success; the caller throws the input away on a failure.
int32_t read_adif(aac_decoder* d, const uint8_t** data, int32_t* left) {
  aac_bits b;
  aac_bits_init(&b, *data, *left, 0);
  if (aac_bits_read(&b, 32) != 0x41444946u) return AAC_ERR_ADIF;  // "ADIF"
  if (aac_bits_read(&b, 1)) aac_bits_skip(&b, 72);
  aac_bits_read(&b, 2);
  int32_t bitstream_type = (int32_t)aac_bits_read(&b, 1);
  d->bit_rate = (int32_t)aac_bits_read(&b, 23);
  int32_t count = (int32_t)aac_bits_read(&b, 4) + 1;
  int32_t channels = 0, sf_index = -1, profile = 0;
  for (int32_t i = 0; i < count; i++) {
    // A constant-rate stream (type 0) carries a 20-bit buffer fullness before each program config;
    // missing it would shift the parse of what follows.
    if (bitstream_type == 0) aac_bits_read(&b, 20);
    aac_pce pce;
    if (aac_dec_parse_pce(&b, &pce) < 0) return AAC_ERR_ADIF;
    // Programs with coupling channels are refused here because raw_data_block cannot decode a
    // coupling element.
    if ((pce.object_type != 1 && pce.object_type != 3) || pce.num_cc != 0) return AAC_ERR_ADIF;
    // One rate index serves the whole decoder, so the programs must agree on it.
    if (pce.sf_index > 11 || (sf_index >= 0 && pce.sf_index != sf_index)) return AAC_ERR_ADIF;
    // The first program supplies the profile, the rate and the mixdown data, while the channel
    // counts of the programs are summed.
    if (i == 0) {
      sf_index = pce.sf_index;
      profile = pce.object_type == 3 ? 3 : 1;
      d->pce = pce;
      d->pce_valid = 1;
    }
    channels += pce.channels;
  }
  aac_bits_align(&b);
  // The overrun test comes once, after the parse, and before the stream's rate, profile and
  // channel count are stored or the input is advanced.
  if (aac_bits_overrun(&b)) return AAC_ERR_ADIF;
  d->stream_channels = channels;
  d->sf_index = sf_index;
  d->core_rate = ZL_sampRateTab[sf_index];
  d->profile = profile;
  *data += b.pos / 8;
  *left -= b.pos / 8;
  return 0;
}

// ics->max_sfb must be set beforehand, because it decides how many per-band flags follow.
int32_t read_ltp(aac_decoder* d, aac_bits* b, aac_ics_info* ics) {
  ics->ltp_present = (int32_t)aac_bits_read(b, 1);
  if (!ics->ltp_present) return 0;
  ics->ltp_lag = (int32_t)aac_bits_read(b, 11);
  // The lag has 11 bits, so it reaches 2047. At 1024 samples the limit of 2048 lets every value
  // through; at 960 it is 1920 and refuses 1921 to 2047.
  if (ics->ltp_lag > 2 * d->frame_length) return AAC_LTP_LAG;
  ics->ltp_coef = (int32_t)aac_bits_read(b, 3);
  // At most 40 bands carry a prediction flag, which is also the size of the copy that
  // decode_element_channels keeps.
  int32_t n = ics->max_sfb < 40 ? ics->max_sfb : 40;
  for (int32_t i = 0; i < n; i++) ics->ltp_used[i] = (uint8_t)aac_bits_read(b, 1);
  return 0;
}

// ics_info; `second` receives the LTP data of a common-window pair's right
// channel.
int32_t read_ics_info(aac_decoder* d, aac_bits* b, aac_ics_info* ics, aac_ics_info* second) {
  const bool is960 = d->frame_length == 960;
  const int32_t sfi = d->sf_index;
  aac_bits_read(b, 1);  // reserved
  ics->window_sequence = (int32_t)aac_bits_read(b, 2);
  ics->window_shape = (int32_t)aac_bits_read(b, 1);
  // Cleared up front because the short-window path and a clear predictor bit do not write it.
  ics->ltp_present = 0;
  if (ics->window_sequence == AAC_EIGHT_SHORT) {
    ics->max_sfb = (int32_t)aac_bits_read(b, 4);
    uint32_t grouping = aac_bits_read(b, 7);
    ics->num_windows = 8;
    ics->num_groups = 1;
    ics->group_len[0] = 1;
    // From the top bit down, a 1 joins the next window to the current group and a 0 opens a new
    // one. Grouping 1100101 gives lengths 3, 1, 2, 2. The lengths sum to 8, with at most eight
    // groups.
    for (int i = 6; i >= 0; i--) {
      if (grouping & (1u << i)) {
        ics->group_len[ics->num_groups - 1]++;
      } else {
        ics->group_len[ics->num_groups++] = 1;
      }
    }
    ics->num_swb = is960 ? sfBandTotalShort960[sfi] : ZL_sfBandTotalShort[sfi];
    ics->swb = is960 ? ZL_sfBandTabShort960 + ZL_sfBandTabShort960Offset[sfi]
                     : ZL_sfBandTabShort + ZL_sfBandTabShortOffset[sfi];
    // Four bits hold at most 15, so band indices of the form g * 16 + sfb from different groups
    // cannot collide.
    if (ics->max_sfb > ics->num_swb) return AAC_ERR_ELEMENT;
  } else {
    ics->max_sfb = (int32_t)aac_bits_read(b, 6);
    ics->num_windows = 1;
    ics->num_groups = 1;
    ics->group_len[0] = 1;
    ics->num_swb = is960 ? sfBandTotalLong960[sfi] : ZL_sfBandTotalLong[sfi];
    ics->swb = is960 ? ZL_sfBandTabLong960 + ZL_sfBandTabLong960Offset[sfi]
                     : ZL_sfBandTabLong + ZL_sfBandTabLongOffset[sfi];
    // Checked before the predictor data, whose number of flags comes from max_sfb.
    if (ics->max_sfb > ics->num_swb) return AAC_ERR_ELEMENT;
    if (aac_bits_read(b, 1)) {  // predictor_data_present
      if (d->profile == 3) {
        int32_t r = read_ltp(d, b, ics);
        if (r) return r;
        // The right channel has no ics_info of its own in a common window, so its max_sfb is
        // filled in first for read_ltp to count flags with.
        if (second) {
          second->max_sfb = ics->max_sfb;
          r = read_ltp(d, b, second);
          if (r) return r;
        }
      } else {
        // Outside the LTP profile this is the predictor's data: an optional 5-bit reset group and
        // one flag per band up to the rate's limit. It is read past and dropped so that the
        // following fields stay in step.
        if (aac_bits_read(b, 1)) aac_bits_read(b, 5);
        int32_t n = ics->max_sfb < ZL_predSFBMax[sfi] ? ics->max_sfb : ZL_predSFBMax[sfi];
        aac_bits_skip(b, n);
      }
    }
  }
  return aac_bits_overrun(b) ? AAC_ERR_ELEMENT : 0;
}

// Gives each band its codebook, stored at g * 16 + band. Scale factors and spectral data both
// depend on these numbers, so this runs before them.
int32_t read_section(aac_bits* b, aac_channel* c) {
  const aac_ics_info* ics = &c->ics;
  const int bits = ics->window_sequence == AAC_EIGHT_SHORT ? 3 : 5;
  // A length increment with all bits set means another increment follows. With long windows 40
  // bands are coded as 31 then 9, and exactly 31 as 31 then 0.
  const uint32_t esc = (1u << bits) - 1;
  // Bands at or above max_sfb keep codebook 0, so none shows a book left from the previous frame.
  memset(c->cb, 0, sizeof(c->cb));
  for (int32_t g = 0; g < ics->num_groups; g++) {
    int32_t k = 0;
    while (k < ics->max_sfb) {
      // A section of length 0 leaves k where it was. This test ends the loop in that case, as each
      // turn uses up bits until fewer than four are left.
      if (aac_bits_left(b) < 4) return AAC_ERR_SECTION;
      uint8_t cb = (uint8_t)aac_bits_read(b, 4);
      int32_t len = 0;
      uint32_t inc;
      do {
        inc = aac_bits_read(b, bits);
        len += (int32_t)inc;
        // Tested inside the loop, before cb is written: the sum may not pass max_sfb, and a run of
        // escapes stops when the input ends.
        if (aac_bits_overrun(b) || k + len > ics->max_sfb) return AAC_ERR_SECTION;
      } while (inc == esc);
      for (int32_t i = 0; i < len; i++) c->cb[g * 16 + k + i] = cb;
      k += len;
    }
  }
  return 0;
}

// The scale-factor codewords of up to 9 bits with their deltas: entry
// (delta << 4) | length, 0 for longer codewords. Built once from the
// first-level table, so a band takes one lookup.
const int16_t* scale_factor_lut() {
  static int16_t lut[1 << AAC_HUFF_LUT_BITS];
  // The initialiser of a function-local static runs once even when several threads arrive
  // together, so decoders can share the table.
  static const bool built = [] {
    for (int32_t i = 0; i < (1 << AAC_HUFF_LUT_BITS); i++) {
      const uint32_t e = ZL_huffLut[i];
      // The length takes the low four bits and the delta the rest, sign included. Delta -3 with
      // length 5 is stored as -43; -43 & 15 gives 5 and -43 >> 4 gives -3.
      lut[i] = e ? (int16_t)(ZL_huffTabScaleFact[e & 511] * 16 + (int32_t)(e >> 12)) : 0;
    }
    return true;
  }();
  (void)built;
  return lut;
}

// Reads through a bit cache in registers over a copy of the reader (the
// stores of scale factors could otherwise alias its position): the next
// bits at the top of a 64-bit word, reloaded when fewer than 32 are left.
int32_t read_scale_factors(aac_bits* b, aac_channel* c, int32_t global_gain) {
  const aac_ics_info* ics = &c->ics;
  const aac_bits src = *b;
  const int16_t* lut = scale_factor_lut();
  int32_t pos = b->pos;
  uint64_t cache = 0;
  int32_t avail = 0;  // bits of cache from pos on
  // Loads from the byte that holds pos and shifts out the bits already used. At pos 13 it loads
  // from byte 1, shifts by 5 and has 59 valid bits. A reload leaves at least 57.
  auto peek32 = [&]() -> uint32_t {
    if (avail < 32) {
      cache = aac_bits_load64(&src, pos >> 3) << (pos & 7);
      avail = 64 - (pos & 7);
    }
    return (uint32_t)(cache >> 32);
  };
  // Moves cache, avail and pos together; n must not exceed the bits the last peek32 vouched for.
  auto consume = [&](int32_t n) {
    cache <<= n;
    avail -= n;
    pos += n;
  };
  // Running values stay far inside 16 bits; a stream that drives them out
  // is broken. Each starts inside the limits, so only the one a band moves
  // needs checking.
  auto out_of_range = [](int32_t v) { return v < -1000 || v > 1000; };
  // Three running values: spectral gain, intensity position and noise energy. The first noise
  // value is a 9-bit number with a bias of 256, taken off here in advance: gain 150 starts noise
  // at -196, and a read of 260 brings it to 64.
  int32_t sf = global_gain, is_pos = 0, noise = global_gain - 90 - 256;
  bool noise_first = true;
  const aac_huff_info* info = &ZL_huffTabScaleFactInfo;
  for (int32_t g = 0; g < ics->num_groups; g++) {
    for (int32_t sfb = 0; sfb < ics->max_sfb; sfb++) {
      const int32_t band = g * 16 + sfb;
      const int32_t cb = c->cb[band];
      // These two books have no codeword in the stream, so nothing is consumed and the running
      // values carry over to the next band.
      if (cb == 0 || cb == 12) {
        c->sf[band] = 0;
        continue;
      }
      const uint32_t v = peek32();
      // Happens once per channel, not once per group. With a gain of 0 to 255 the result lies
      // between -346 and 420, so it can skip the range test below.
      if (cb == 13 && noise_first) {
        noise_first = false;
        noise += (int32_t)(v >> (32 - 9));
        consume(9);
        c->sf[band] = (int16_t)noise;
        continue;
      }
      int32_t delta;
      // A 0 entry cannot be a real code, since a real one has a nonzero length. It sends longer
      // and invalid codes to the full lookup.
      if (const int32_t e = lut[v >> (32 - AAC_HUFF_LUT_BITS)]) {
        consume(e & 15);
        delta = e >> 4;
      } else {
        int32_t len = 0;
        const int32_t idx = aac_huff_lookup(v, 0, info, &len);
        // The position goes back to the reader on the error paths too, so the caller's count of
        // used bytes reflects what was read.
        if (idx < 0) {
          b->pos = pos;
          return AAC_ERR_SECTION;
        }
        consume(len);
        delta = ZL_huffTabScaleFact[idx];
      }
      int32_t now;
      // Books 1 to 11 move the spectral gain, 13 the noise energy, and 14 and 15 the intensity
      // position. Each chain is coded relative to its own last value.
      if (cb < 12)
        now = sf += delta;
      else if (cb == 13)
        now = noise += delta;
      else
        now = is_pos += delta;
      c->sf[band] = (int16_t)now;
      if (out_of_range(now)) {
        b->pos = pos;
        return AAC_ERR_SECTION;
      }
    }
  }
  b->pos = pos;
  return aac_bits_overrun(b) ? AAC_ERR_SECTION : 0;
}

// Fills the filter data of each window. Overrun is not tested here; read_ics does that once the
// remaining side information has been read.
int32_t read_tns(aac_bits* b, aac_channel* c) {
  const aac_ics_info* ics = &c->ics;
  const bool shortw = ics->window_sequence == AAC_EIGHT_SHORT;
  aac_tns* t = &c->tns;
  const int32_t max_order = shortw ? kTnsMaxOrderShort : kTnsMaxOrderLong;
  for (int32_t w = 0; w < ics->num_windows; w++) {
    t->n_filt[w] = (uint8_t)aac_bits_read(b, shortw ? 1 : 2);
    if (!t->n_filt[w]) continue;
    t->coef_res[w] = (uint8_t)aac_bits_read(b, 1);
    for (int32_t f = 0; f < t->n_filt[w]; f++) {
      t->length[w][f] = (uint8_t)aac_bits_read(b, shortw ? 4 : 6);
      int32_t order = (int32_t)aac_bits_read(b, shortw ? 3 : 5);
      // The long-window field can hold 31, so the limit of 12 matters there; the 3-bit short field
      // cannot exceed its limit of 7.
      if (order > max_order) return AAC_ERR_ELEMENT;
      t->order[w][f] = (uint8_t)order;
      // A filter of order 0 has no direction, compression or coefficient bits in the stream.
      if (!order) continue;
      t->direction[w][f] = (uint8_t)aac_bits_read(b, 1);
      int32_t compress = (int32_t)aac_bits_read(b, 1);
      // Coefficients are 3 or 4 bits wide, less one when compressed. The table has 16 entries for
      // each pair of resolution and compression: resolution 1 with compression uses 3-bit codes
      // from offset 48.
      int32_t len = t->coef_res[w] + 3 - compress;
      const int32_t* tab = ZL_tnsCoef + t->coef_res[w] * 32 + compress * 16;
      for (int32_t i = 0; i < order; i++) t->coef[w][f][i] = tab[aac_bits_read(b, len)];
    }
  }
  return 0;
}

// The gain data is not applied, but its size depends on counts inside it, so it has to be walked
// to find where the spectral data begins.
void skip_gain_control(aac_bits* b, int32_t window_sequence) {
  int32_t max_band = (int32_t)aac_bits_read(b, 2);
  int32_t windows = 1, loc0 = 5, loc1 = 5;
  switch (window_sequence) {
    case AAC_ONLY_LONG:
      windows = 1;
      loc0 = 5;
      break;
    case AAC_LONG_START:
      windows = 2;
      loc0 = 4;
      loc1 = 2;
      break;
    case AAC_EIGHT_SHORT:
      windows = 8;
      loc0 = loc1 = 2;
      break;
    default:
      windows = 2;
      loc0 = 4;
      loc1 = 5;
      break;
  }
  // Band numbers start at 1, so a max_band of 0 skips nothing more.
  for (int32_t band = 1; band <= max_band; band++) {
    for (int32_t w = 0; w < windows; w++) {
      int32_t n = (int32_t)aac_bits_read(b, 3);
      // Each adjustment is a 4-bit level and a location whose width differs between the first
      // window and the rest: with a long-start window, 8 bits in window 0 and 6 in window 1.
      for (int32_t i = 0; i < n; i++) aac_bits_skip(b, 4 + (w == 0 ? loc0 : loc1));
    }
  }
}

// Parses one channel's stream in its fixed order, from gain to spectrum. With a common window the
// caller must already have filled c->ics, as no ics_info is present then.
int32_t read_ics(aac_decoder* d, aac_bits* b, aac_channel* c, bool common_window) {
  int32_t global_gain = (int32_t)aac_bits_read(b, 8);
  if (!common_window) {
    int32_t r = read_ics_info(d, b, &c->ics, nullptr);
    if (r) return r;
  }
  int32_t r = read_section(b, c);
  if (r) return r;
  r = read_scale_factors(b, c, global_gain);
  if (r) return r;
  c->pulse.present = (int32_t)aac_bits_read(b, 1);
  if (c->pulse.present) {
    // Pulses are defined for long windows alone, so the combination marks a broken stream.
    if (c->ics.window_sequence == AAC_EIGHT_SHORT) return AAC_ERR_SPECTRAL;
    c->pulse.count = (int32_t)aac_bits_read(b, 2) + 1;
    c->pulse.start_sfb = (int32_t)aac_bits_read(b, 6);
    for (int32_t i = 0; i < c->pulse.count; i++) {
      c->pulse.offset[i] = (uint8_t)aac_bits_read(b, 5);
      c->pulse.amp[i] = (uint8_t)aac_bits_read(b, 4);
    }
  }
  c->tns.present = (int32_t)aac_bits_read(b, 1);
  if (c->tns.present) {
    r = read_tns(b, c);
    if (r) return r;
    d->tns_used = 1;
  }
  if (aac_bits_read(b, 1)) skip_gain_control(b, c->ics.window_sequence);
  // Side information that ran past the end is rejected before the spectral decoder works from it.
  if (aac_bits_overrun(b)) return AAC_ERR_BITS;
  // A failure after the input ran out is reported as missing data, and otherwise as a bad
  // spectrum.
  if (aac_spectral_data(b, c, d->frame_length) < 0) return aac_bits_overrun(b) ? AAC_ERR_BITS : AAC_ERR_SPECTRAL;
  return 0;
}

int32_t read_fill(aac_decoder* d, aac_bits* b) {
  int32_t count = (int32_t)aac_bits_read(b, 4);
  // 15 is the escape: the real count is 14 plus the next byte, so between 14 and 269 bytes.
  if (count == 15) count += (int32_t)aac_bits_read(b, 8) - 1;
  if (count == 0) return 0;
  if (aac_bits_left(b) < count * 8) return AAC_ERR_BITS;
  // Peeked, not read, so the type nibble stays at the head of the stored payload.
  int32_t type = (int32_t)aac_bits_peek(b, 4);
  if (type == 13 || type == 14) {
    // SBR data: kept for the SBR stage when it has room, else passed over.
    if (d->num_sbr_ext < AAC_MAX_SBR_EXT && count <= AAC_SBR_PAYLOAD) {
      aac_sbr_ext* e = &d->sbr_ext[d->num_sbr_ext++];
      e->kind = 6;
      e->element_id = d->prev_id;
      e->ext_type = type;
      e->bytes = count;
      for (int32_t i = 0; i < count; i++) e->payload[i] = (uint8_t)aac_bits_read(b, 8);
    } else {
      aac_bits_skip(b, count * 8);
    }
    // SBR data belongs to the single or pair element directly before it. The payload has been
    // passed by this point, but the code returned still fails the block.
    if (d->prev_id != AAC_ID_SCE && d->prev_id != AAC_ID_CPE) return AAC_SBR_AFTER_OTHER;
    return 0;
  }
  aac_bits_skip(b, count * 8);
  return 0;
}

// Decodes one single, LFE or pair element into the next free channels. d->channels is raised at
// the very end, so a failed element is not counted.
int32_t decode_element_channels(aac_decoder* d, aac_bits* b, int32_t id) {
  const int32_t n = id == AAC_ID_CPE ? 2 : 1;
  if (d->channels + n > AAC_MAX_CHANNELS) return AAC_ERR_CHANNELS;
  if (d->profile == 3 && d->channels + n > 2) return AAC_ERR_ELEMENT;
  aac_channel* c0 = &d->ch[d->channels];
  aac_channel* c1 = n == 2 ? &d->ch[d->channels + 1] : nullptr;
  d->tag = (int32_t)aac_bits_read(b, 4);
  d->common_window = 0;
  d->ms_mask_present = 0;
  if (id == AAC_ID_CPE) {
    d->common_window = (int32_t)aac_bits_read(b, 1);
    if (d->common_window) {
      if (read_ics_info(d, b, &c0->ics, &c1->ics) != 0) return AAC_ERR_ELEMENT;
      d->ms_mask_present = (int32_t)aac_bits_read(b, 2);
      // Mask value 3 is reserved. Value 1 brings one flag per group and band, while 0 and 2 have
      // no flags in the stream.
      if (d->ms_mask_present == 3) return AAC_ERR_ELEMENT;
      if (d->ms_mask_present == 1) {
        for (int32_t g = 0; g < c0->ics.num_groups; g++)
          for (int32_t sfb = 0; sfb < c0->ics.max_sfb; sfb++) d->ms_used[g * 16 + sfb] = (uint8_t)aac_bits_read(b, 1);
      }
      // The pair shares one window description, but each channel has its own prediction data. The
      // right channel's is saved across the copy of the left's ics and put back, or it would
      // predict with the left's lag.
      int32_t ltp_present = c1->ics.ltp_present, ltp_lag = c1->ics.ltp_lag, ltp_coef = c1->ics.ltp_coef;
      uint8_t ltp_used[40];
      memcpy(ltp_used, c1->ics.ltp_used, sizeof(ltp_used));
      c1->ics = c0->ics;
      if (d->profile == 3) {
        c1->ics.ltp_present = ltp_present;
        c1->ics.ltp_lag = ltp_lag;
        c1->ics.ltp_coef = ltp_coef;
        memcpy(c1->ics.ltp_used, ltp_used, sizeof(ltp_used));
      }
    }
  }
  // Both streams are parsed before any stereo work, because joint stereo combines the two spectra.
  for (int32_t i = 0; i < n; i++) {
    aac_channel* c = &d->ch[d->channels + i];
    int32_t r = read_ics(d, b, c, d->common_window != 0);
    if (r) return r;
    r = aac_band_kinds(c, id != AAC_ID_CPE);
    if (r) return r;
    if (c->uses_noise || c->uses_intensity) d->noise_or_intensity = 1;
  }
  if (n == 2 && aac_stereo(d, c0, c1) < 0) return AAC_ERR_STEREO;
  // Runs after the stereo step, so noise filling and the temporal tools work on separate left and
  // right spectra. Eight-short blocks take no long-term prediction, and aac_tns_apply is called
  // here for channels without it.
  for (int32_t i = 0; i < n; i++) {
    aac_channel* c = &d->ch[d->channels + i];
    aac_pns(d, c, n == 2 ? c0 : nullptr, i);
    const bool ltp = d->profile == 3 && c->ics.ltp_present && c->ics.window_sequence != AAC_EIGHT_SHORT;
    if (ltp) aac_ltp_predict(d->fb, c);
    if (!ltp) aac_tns_apply(c, d->sf_index, d->frame_length);
  }
  d->channels += n;
  return 0;
}

// Reads elements until the end marker. A nonzero result from an element ends the block at once.
int32_t raw_data_block(aac_decoder* d, aac_bits* b) {
  for (;;) {
    int32_t prev = d->cur_id;
    d->prev_id = prev;
    int32_t id = (int32_t)aac_bits_read(b, 3);
    d->cur_id = id;
    int32_t r = 0;
    switch (id) {
      case AAC_ID_SCE:
      case AAC_ID_CPE:
      case AAC_ID_LFE:
        if (id == AAC_ID_LFE && d->num_sbr_ext < AAC_MAX_SBR_EXT) {
          aac_sbr_ext* e = &d->sbr_ext[d->num_sbr_ext++];
          e->kind = 3;
          e->element_id = id;
          e->ext_type = 0;
          e->bytes = 0;
        }
        // read_ics_info leaves the second channel's flag alone when a pair has no predictor data.
        // Without this clear, the last frame's prediction would be saved and restored as if it
        // were new.
        for (auto& c : d->ch) c.ics.ltp_present = 0;
        r = decode_element_channels(d, b, id);
        if (r == 0 && d->num_kinds < 16) d->element_kinds[d->num_kinds++] = id + 1;
        break;
      case AAC_ID_CCE: return AAC_ERR_ELEMENT;
      case AAC_ID_DSE: {
        int32_t tag = (int32_t)aac_bits_read(b, 4);
        int32_t align = (int32_t)aac_bits_read(b, 1);
        int32_t count = (int32_t)aac_bits_read(b, 8);
        // The second length byte follows just when the first is 255, so the count reaches 510 at
        // most.
        if (count == 255) count += (int32_t)aac_bits_read(b, 8);
        if (align) aac_bits_align(b);
        if (aac_bits_left(b) < count * 8) return AAC_ERR_BITS;
        d->dse_tag = tag;
        d->dse_bytes = count;
        for (int32_t i = 0; i < count; i++) d->dse[i] = (uint8_t)aac_bits_read(b, 8);
        break;
      }
      case AAC_ID_PCE:
        // A program config may come only as the first element, before channels have been decoded
        // under another layout.
        if (prev != -1) return AAC_ERR_ELEMENT;
        if (aac_dec_parse_pce(b, &d->pce) < 0 || d->pce.sf_index > 11) return AAC_ERR_ELEMENT;
        d->pce_valid = 1;
        break;
      case AAC_ID_FIL: r = read_fill(d, b); break;
      case AAC_ID_END: return 0;
    }
    if (r) return r;
    // Tested after each element, so input without an end marker cannot keep the loop running.
    if (aac_bits_overrun(b)) return AAC_ERR_BITS;
  }
}

}  // namespace

// Finds twelve set bits at a byte boundary. The same pattern can occur inside coded audio, so a
// hit is a candidate for read_adts to confirm; an 0xFF as the last byte is not reported.
int32_t aac_dec_find_adts_sync(const uint8_t* data, int32_t length) {
  for (int32_t i = 0; i + 1 < length; i++)
    if (data[i] == 0xFF && data[i + 1] >= 0xF0) return i;
  return -1;
}

// Returns the number of output channels, or -1 if the input ran out. The structure is cleared
// first, so absent mixdown fields read as 0.
int32_t aac_dec_parse_pce(aac_bits* b, aac_pce* p) {
  memset(p, 0, sizeof(*p));
  p->tag = (int32_t)aac_bits_read(b, 4);
  p->object_type = (int32_t)aac_bits_read(b, 2);
  p->sf_index = (int32_t)aac_bits_read(b, 4);
  p->num_front = (int32_t)aac_bits_read(b, 4);
  p->num_side = (int32_t)aac_bits_read(b, 4);
  p->num_back = (int32_t)aac_bits_read(b, 4);
  p->num_lfe = (int32_t)aac_bits_read(b, 2);
  p->num_assoc = (int32_t)aac_bits_read(b, 3);
  p->num_cc = (int32_t)aac_bits_read(b, 4);
  if ((p->mono_mixdown = (int32_t)aac_bits_read(b, 1))) p->mono_mixdown_elem = (int32_t)aac_bits_read(b, 4);
  if ((p->stereo_mixdown = (int32_t)aac_bits_read(b, 1))) p->stereo_mixdown_elem = (int32_t)aac_bits_read(b, 4);
  if ((p->matrix_mixdown_present = (int32_t)aac_bits_read(b, 1))) {
    p->matrix_mixdown_idx = (int32_t)aac_bits_read(b, 2);
    p->pseudo_surround = (int32_t)aac_bits_read(b, 1);
  }
  int32_t channels = 0;
  auto elements = [&](uint8_t* list, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
      int32_t is_cpe = (int32_t)aac_bits_read(b, 1);
      // Bit 4 marks a pair and the low four bits are its tag: a pair with tag 2 is stored as 18.
      list[i] = (uint8_t)(is_cpe * 16 + aac_bits_read(b, 4));
      channels += is_cpe ? 2 : 1;
    }
  };
  elements(p->front, p->num_front);
  elements(p->side, p->num_side);
  elements(p->back, p->num_back);
  for (int32_t i = 0; i < p->num_lfe; i++) p->lfe[i] = (uint8_t)aac_bits_read(b, 4);
  for (int32_t i = 0; i < p->num_assoc; i++) p->assoc[i] = (uint8_t)aac_bits_read(b, 4);
  for (int32_t i = 0; i < p->num_cc; i++) p->cc[i] = (uint8_t)aac_bits_read(b, 5);
  // The comment's length byte starts on a byte boundary counted from the start of the reader's
  // buffer.
  aac_bits_align(b);
  int32_t comment = (int32_t)aac_bits_read(b, 8);
  aac_bits_skip(b, comment * 8);
  p->channels = channels + p->num_lfe;
  return aac_bits_overrun(b) ? -1 : p->channels;
}

// Lengths other than 1024 and 960 are ignored; the result is the length in force.
int32_t aac_dec_check_frame_length(aac_decoder* d, int32_t length) {
  if (length == 1024 || length == 960) d->frame_length = length;
  return d->frame_length;
}

// Exact matches over the first twelve rates, in keeping with the refusal of indices above 11
// elsewhere.
int32_t aac_dec_sf_index(int32_t rate) {
  for (int32_t i = 0; i < 12; i++)
    if (ZL_sampRateTab[i] == rate) return i;
  return -1;
}

int32_t aac_dec_find_format(aac_decoder* d, const uint8_t** data, int32_t* left) {
  if (*left <= 0) return AAC_ERR_BITS;
  adts_header h;
  // A stream announced as raw may still carry ADTS headers. The test is made once, on the first
  // input, so a later raw block that happens to begin with the sync pattern is not mistaken for
  // one.
  if (d->format == AAC_FORMAT_RAW && !d->first_frame_done) {
    d->first_frame_done = 1;
    if (*left >= 2 && (*data)[0] == 0xFF && (*data)[1] >= 0xF0 && read_adts(*data, *left, &h) == 0)
      d->format = AAC_FORMAT_ADTS;
  }
  if (d->format == AAC_FORMAT_UNKNOWN) {
    if (*left < 4) return AAC_ERR_BITS;
    if (memcmp(*data, "ADIF", 4) == 0) {
      d->format = AAC_FORMAT_ADIF;
      int32_t r = read_adif(d, data, left);
      if (r) {
        *data += *left;
        *left = 0;
        return r;
      }
    } else {
      d->format = AAC_FORMAT_ADTS;
    }
  }
  if (d->format == AAC_FORMAT_ADTS) {
    // The input stands inside a frame whose header was already taken, so the next block follows
    // directly and a search could stop on audio bytes.
    if (d->raw_blocks_left > 0) return 0;
    for (;;) {
      int32_t at = aac_dec_find_adts_sync(*data, *left);
      if (at < 0) {
        *data += *left;
        *left = 0;
        return AAC_ERR_BITS;
      }
      *data += at;
      *left -= at;
      int32_t r = read_adts(*data, *left, &h);
      if (r == AAC_ERR_BITS) {
        // A header cut short by the end of the input.
        *data += *left;
        *left = 0;
        return AAC_ERR_BITS;
      }
      if (r == 0) {
        r = take_adts(d, &h);
        if (r) {
          *data += 1;
          *left -= 1;
          return r;
        }
        *data += h.header_length;
        *left -= h.header_length;
        return 0;
      }
      *data += 1;
      *left -= 1;
      // One byte or none is left, too little for a sync pattern.
      if (*left * 8 <= 15) {
        *data += *left;
        *left = 0;
        return AAC_ERR_BITS;
      }
    }
  }
  start_frame_state(d);
  return 0;
}

// Decodes one block at *data, after aac_dec_find_format has returned 0. The input is advanced on
// failure as well, so repeated calls do not stick on a bad block.
int32_t aac_dec_decode_frame(aac_decoder* d, const uint8_t** data, int32_t* left) {
  if (!d) return AAC_ERR_NO_DECODER;
  if (d->frame_length != 1024 && d->frame_length != 960) d->frame_length = 1024;
  // The filterbank is set up on the first block and again when the frame length changes.
  if (!d->fb_ready || d->fb_length != d->frame_length) {
    aac_filterbank_setup(d->fb, d->frame_length);
    d->fb_ready = 1;
    d->fb_length = d->frame_length;
  }
  // The parser appends to these counters, so they restart with each block.
  d->channels = 0;
  d->num_kinds = 0;
  d->tns_used = 0;
  d->noise_or_intensity = 0;
  d->dse_bytes = 0;
  d->num_sbr_ext = 0;

  // An ADTS block may not read past its frame.
  int32_t avail = *left;
  if (d->format == AAC_FORMAT_ADTS && d->adts_frame_left < avail) avail = d->adts_frame_left;
  aac_bits b;
  aac_bits_init(&b, *data, avail, 0);
  // A block of more than eight channels stays a failure: its output would
  // be a guess.
  int32_t r = raw_data_block(d, &b);
  // A partly used byte counts as used: 1001 bits make 126 bytes.
  int32_t used = (b.pos + 7) / 8;
  if (r == 0 && used > avail) r = AAC_ERR_BITS;
  if (used > avail) used = avail;
  d->frames++;
  if (d->format == AAC_FORMAT_ADTS) {
    d->adts_frame_left -= used;
    d->raw_blocks_left--;
    // After a failure the start of the next block is unknown, so the rest of the ADTS frame is
    // given up. With 300 payload bytes and 290 used, the other 10 are added to the step.
    if (r != 0 || d->raw_blocks_left <= 0) {
      // Past the rest of the frame, so the next call starts at a header.
      used += d->adts_frame_left;
      d->raw_blocks_left = 0;
      d->adts_frame_left = 0;
    }
    if (used > *left) used = *left;
    *data += used;
    *left -= used;
  } else if (r != 0) {
    *data += *left;
    *left = 0;
  } else {
    *data += used;
    *left -= used;
  }
  if (r != 0) return r;
  if (d->channels < 1 || d->channels > AAC_MAX_CHANNELS) return AAC_ERR_CHANNELS;
  // Synthesis waits until the whole block has parsed, so a bad block leaves the overlap untouched.
  // The LTP history is updated after each channel's synthesis.
  for (int32_t i = 0; i < d->channels; i++) {
    aac_filterbank_run(d->fb, &d->ch[i]);
    if (d->profile == 3) aac_ltp_update(d->fb, &d->ch[i]);
  }
  return 0;
}
