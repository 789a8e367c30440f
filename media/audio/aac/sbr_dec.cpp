// SBR frame loop: start and restart on signalling changes, element parse
// with roll-back on failure, and the per-channel QMF analysis/synthesis.
// Each element's channels get their high band patched and adjusted before
// synthesis.
#include "media/audio/aac/sbr_dec.h"

#include <algorithm>
#include <cstring>

#include "media/audio/aac/aac_dec_internal.h"
#include "media/audio/aac/ps.h"
#include "media/audio/aac/sbr.h"
#include "media/audio/aac/sbr_hf.h"
#include "media/audio/aac/sbr_qmf.h"

constexpr int kRows = SBR_ROWS;
constexpr int kOverlapRows = 8;

struct sbr_decoder {
  sbr_state state;
  sbr_state good;  // the state before the element being parsed
  int32_t started;
  int32_t had_ext;
  int32_t started_rate;
  sbr_qmf_analysis_state analysis[SBR_MAX_CHANNELS];
  sbr_qmf_synthesis_state synthesis[SBR_MAX_CHANNELS];
  sbr_cplx overlap[SBR_MAX_CHANNELS][kOverlapRows][64];
  sbr_cplx rows[kRows][64];
  // Parametric stereo: set by the first PS data of a mono stream and kept;
  // the second output channel then comes from the PS processing.
  int32_t ps_active;
  ps_state ps;
};

size_t sbr_get_size() { return sizeof(sbr_decoder); }

void sbr_init(sbr_decoder* s) {
  std::memset(s, 0, sizeof *s);
  ps_init(&s->ps);
}

namespace {

void restart(sbr_decoder* s, int32_t core_rate) {
  std::memset(s->analysis, 0, sizeof s->analysis);
  std::memset(s->synthesis, 0, sizeof s->synthesis);
  std::memset(s->overlap, 0, sizeof s->overlap);
  s->started = sbr_start(&s->state, core_rate) == 0;
  s->started_rate = core_rate;
}

// Analysis of one channel's core samples into the working matrix, after the
// rows carried over from the previous frame; bands `keep` and up are empty.
void analyse(sbr_decoder* s, const int32_t* buf, int32_t ch, int32_t keep, int32_t slots) {
  std::memcpy(s->rows, s->overlap[ch], sizeof s->overlap[ch]);
  sbr_qmf_analysis(buf, &s->analysis[ch], s->rows + kOverlapRows, keep, slots);
}

// Synthesis of `bands` bands of every slot (slot 0 is row 2: the output lags
// the core by 2 slots of the carried rows) straight into the channel's
// buffer (its core samples are already analysed), and the rows the next
// frame carries over.
void synthesise(sbr_decoder* s, int32_t* buf, int32_t ch, int32_t bands, int32_t slots) {
  for (int32_t n = 0; n < slots; n++)
    sbr_qmf_synthesis(s->rows[SBR_GRID_ROW0 + n], bands, &s->synthesis[ch], buf + 64 * n);
  std::memcpy(s->overlap[ch], s->rows + slots, sizeof s->overlap[ch]);
}

// Parametric stereo over the frame: the mono channel's rows give a left
// row, synthesised into the channel's own output, and a right row,
// synthesised with the second channel's state into its buffer. The working
// matrix is left as it is: the rows the next frame carries over are the
// mono signal.
void synthesise_ps(sbr_decoder* s, int32_t* left_buf, int32_t* right_buf, int32_t bands, int32_t slots) {
  const ps_params& p = s->state.ps;
  int32_t env = 0;
  for (int32_t n = 0; n < slots; n++) {
    if (env < p.env_count && n == p.env_border[env]) ps_envelope(&s->ps, &p, env++, bands);
    sbr_qmf_row left, right;
    ps_slot(&s->ps, s->rows[SBR_GRID_ROW0 + n], s->rows[SBR_GRID_ROW0 + 6 + n], bands, &left, &right);
    sbr_qmf_synthesis_row(&left, &s->synthesis[0], left_buf + 64 * n);
    sbr_qmf_synthesis_row(&right, &s->synthesis[1], right_buf + 64 * n);
  }
  std::memcpy(s->overlap[0], s->rows + slots, sizeof s->overlap[0]);
}

// The high band of one channel: patched from the low band and adjusted to
// the transmitted envelopes. Bands that became low band since the previous
// frame still hold its high band in the carried rows: they are no source
// for the patches and are put back for the synthesis afterwards.
void high_band(sbr_decoder* s, int32_t ch, int32_t owner, int32_t ech) {
  sbr_state& st = s->state;
  const sbr_freq_tables& t = st.freq[owner];
  const sbr_grid& g = st.grid[ch];
  const int32_t from = t.prev_k_x, to = t.k_x;
  const int32_t carried = std::min<int32_t>(g.tE[0] + SBR_GRID_ROW0, kOverlapRows);
  if (to > from && from > 0)
    for (int32_t r = 0; r < carried; r++)
      for (int32_t k = from; k < to; k++) s->rows[r][k] = {0, 0};
  sbr_hf_generate(s->rows, &g, &t, &st.chan[ch]);
  if (to > from && from > 0)
    for (int32_t r = SBR_GRID_ROW0; r < carried; r++)
      for (int32_t k = from; k < to; k++) s->rows[r][k] = s->overlap[ch][r][k];
  sbr_hf_adjust(s->rows, &st.header[owner], &g, &t, &st.chan[ch], &st.elem, ech);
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
  // channels of the frame, parsed and then applied.
  const int32_t slots = d->frame_length / 32;
  int32_t first = 0, result = 0;
  bool done[SBR_MAX_CHANNELS] = {};
  bool ps_refused = s->ps_active && d->channels == 2;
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
    const bool ps_data = r == 0 && s->state.ps_present;
    if (r != 0) {
      // A refused payload leaves the state as the last good frame had it;
      // the flag that makes later time-coded frames wait for a clean one stays.
      s->good.frame_ok = s->state.frame_ok;
      s->state = s->good;
      result = r;
    }
    // A refused element has no envelopes of its own: its channels are only
    // resampled this frame.
    sbr_freq_tables& t = s->state.freq[first];
    const bool sbr = r == 0 && s->state.header[first].count > 0 && e.kind != 3 && t.k_x + t.M <= 64;
    // PS makes a mono stream stereo; it is only defined for one single
    // channel element (a second core channel refuses the frame, below).
    if (ps_data && first == 0 && nch == 1 && e.kind == 6) {
      if (d->channels == 1)
        s->ps_active = 1;
      else
        ps_refused = true;
    }
    const bool ps = s->ps_active && first == 0 && nch == 1 && d->channels == 1;
    if (ps) ps_decode_params(&s->state.ps, slots);
    for (int32_t c = first; c < first + nch && c < d->channels; c++) {
      analyse(s, d->ch[c].buf, c, sbr || s->state.header[first].count > 0 ? t.k_x : 32, slots);
      if (sbr) high_band(s, c, first, c - first);
      if (ps)
        synthesise_ps(s, d->ch[0].buf, d->ch[1].buf, sbr ? t.k_x + t.M : 32, slots);
      else
        synthesise(s, d->ch[c].buf, c, sbr ? t.k_x + t.M : 32, slots);
      if (sbr) s->state.chan[c].reset = 0;
      done[c] = true;
    }
    t.prev_k_x = t.k_x;
    t.prev_M = t.M;
    first += nch;
  }
  *sbr_result = result;

  // Channels without an element of their own (implicit signalling) are
  // only resampled; a PS stream keeps its second channel.
  for (int32_t c = 0; c < d->channels && c < SBR_MAX_CHANNELS; c++) {
    if (done[c]) continue;
    analyse(s, d->ch[c].buf, c, 32, slots);
    if (c == 0 && s->ps_active && d->channels == 1) {
      ps_decode_params(&s->state.ps, slots);
      synthesise_ps(s, d->ch[0].buf, d->ch[1].buf, 32, slots);
    } else {
      synthesise(s, d->ch[c].buf, c, 32, slots);
    }
  }
  if (ps_refused) {
    // Two core channels in a PS stream: the frame is refused and PS ends.
    s->ps_active = 0;
    d->ps_present = 0;
    return SBR_FRAME_REFUSED;
  }
  d->ps_present = s->ps_active;
  return s->ps_active && d->channels == 1 ? 2 : 1;
}
