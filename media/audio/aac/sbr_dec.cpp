// SBR frame loop: start and restart on signalling changes, element parse
// with roll-back on failure, and the per-channel QMF analysis/synthesis.
// High-band generation is not applied yet: the SBR range of each channel is
// synthesised empty.
#include "media/audio/aac/sbr_dec.h"

#include <cstring>

#include "media/audio/aac/aac_dec_internal.h"
#include "media/audio/aac/sbr.h"
#include "media/audio/aac/sbr_qmf.h"

constexpr int kRows = 40;       // 8 carried over + 32 analysed
constexpr int kOverlapRows = 8;

struct sbr_decoder {
  sbr_state state;
  sbr_state good;  // the state before the element being parsed
  int32_t started;
  int32_t had_ext;
  int32_t started_rate;
  int32_t analysis[SBR_MAX_CHANNELS][SBR_QMF_ANALYSIS_DELAY];
  int32_t synthesis[SBR_MAX_CHANNELS][SBR_QMF_SYNTHESIS_DELAY];
  sbr_cplx overlap[SBR_MAX_CHANNELS][kOverlapRows][64];
  sbr_cplx rows[kRows][64];
};

size_t sbr_get_size() { return sizeof(sbr_decoder); }

void sbr_init(sbr_decoder* s) { std::memset(s, 0, sizeof *s); }

namespace {

void restart(sbr_decoder* s, int32_t core_rate) {
  std::memset(s->analysis, 0, sizeof s->analysis);
  std::memset(s->synthesis, 0, sizeof s->synthesis);
  std::memset(s->overlap, 0, sizeof s->overlap);
  s->started = sbr_start(&s->state, core_rate) == 0;
  s->started_rate = core_rate;
}

void resynthesise(sbr_decoder* s, int32_t* buf, int32_t ch, int32_t keep, int32_t slots) {
  std::memcpy(s->rows, s->overlap[ch], sizeof s->overlap[ch]);
  sbr_qmf_analysis(buf, s->analysis[ch], s->rows + kOverlapRows, keep, slots);
  // Slot 0 of the frame is row 2: the output lags the core by 2 slots of
  // the carried rows.
  int32_t out[64 * 32];
  for (int32_t n = 0; n < slots; n++) sbr_qmf_synthesis(s->rows[2 + n], 32, s->synthesis[ch], out + 64 * n);
  std::memcpy(buf, out, sizeof(int32_t) * 64 * (size_t)slots);
  std::memcpy(s->overlap[ch], s->rows + slots, sizeof s->overlap[ch]);
}

}  // namespace

int32_t sbr_process_frame(aac_decoder* d, sbr_decoder* s, int32_t core_rate, int32_t* sbr_result) {
  *sbr_result = 0;
  if (core_rate > 24000 || core_rate <= 0) return 0;
  bool has_ext = d->num_sbr_ext > 0;
  if (!has_ext && !d->implicit_sbr && !s->started) return 0;
  if (!s->started || has_ext != (s->had_ext != 0) || core_rate != s->started_rate) restart(s, core_rate);
  s->had_ext = has_ext;
  if (!s->started) return 0;

  // Elements in order; each takes one (single channel, LFE) or two (pair)
  // channels of the frame.
  int32_t first = 0, result = 0;
  int32_t owner[SBR_MAX_CHANNELS];  // channel whose header and tables a channel uses
  for (int32_t c = 0; c < SBR_MAX_CHANNELS; c++) owner[c] = c;
  for (int32_t i = 0; i < d->num_sbr_ext; i++) {
    const aac_sbr_ext& e = d->sbr_ext[i];
    int32_t nch = e.kind == 3 ? 1 : (e.element_id == AAC_ID_CPE ? 2 : 1);
    if (first + nch > SBR_MAX_CHANNELS) {
      result = SBR_ERR_PARSE;
      break;
    }
    sbr_ext_record rec{e.kind, e.element_id, e.ext_type, e.bytes, e.payload};
    s->good = s->state;
    int32_t r = sbr_parse_element(&s->state, &rec, first);
    if (r != 0) {
      // A refused payload leaves the state as the last good frame had it;
      // the flag that makes later time-coded frames wait for a clean one stays.
      s->good.frame_ok = s->state.frame_ok;
      s->state = s->good;
      result = r;
    }
    if (nch == 2) owner[first + 1] = first;
    first += nch;
  }
  *sbr_result = result;

  const int32_t slots = d->frame_length / 32;
  for (int32_t c = 0; c < d->channels && c < SBR_MAX_CHANNELS; c++) {
    int32_t o = owner[c];
    int32_t keep = s->state.header[o].count > 0 ? s->state.freq[o].k_x : 32;
    resynthesise(s, d->ch[c].buf, c, keep, slots);
  }
  return 1;
}
