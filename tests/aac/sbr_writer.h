// Test-only SBR payload writer: builds sbr_extension_data payloads (header,
// grid, envelopes, noise floors) from chosen values, so the parse and the
// error paths can be driven with known content. Never linked into programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/audio/aac/ps_tables.h"
#include "media/audio/aac/sbr.h"
#include "media/audio/aac/sbr_tables.h"

namespace sbrtest {

struct bit_writer {
  std::vector<uint8_t> bytes;
  int32_t bits = 0;
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) {
      if ((bits & 7) == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= (uint8_t)(0x80 >> (bits & 7));
      bits++;
    }
  }
  void align() {
    while (bits & 7) put(0, 1);
  }
};

// Writes the code of `delta` in SBR codebook `book` (canonical layout).
inline bool put_huff(bit_writer& w, int book, int32_t delta) {
  const sbr_huff_info& info = ZL_huffTabSBRInfo[book];
  uint32_t first = 0, base = 0;
  for (int len = 1; len <= info.max_len; len++) {
    uint32_t n = info.count[len - 1];
    for (uint32_t i = 0; i < n; i++)
      if (ZL_huffTabSBR[info.offset + base + i] == delta) {
        w.put(first + i, len);
        return true;
      }
    base += n;
    first = (first + n) << 1;
  }
  return false;
}

// One channel's content: absolute envelope and noise values per envelope /
// floor, and whether each is coded in time (against the previous one, same
// resolution assumed) or in frequency.
struct channel_spec {
  std::vector<std::vector<int32_t>> env;
  std::vector<std::vector<int32_t>> noise;
  std::vector<int> df_env, df_noise;
  std::vector<int> invf;
  std::vector<int> harmonics;            // bs_add_harmonic per high band; empty: none
  std::vector<int32_t> prev_env_last;    // for time coding of envelope 0
  std::vector<int32_t> prev_noise_last;  // for time coding of floor 0
};

// Parametric-stereo content of a single channel element: modes, frame
// class, envelopes of absolute IID/ICC values at the mode's band count, each
// coded in time (against the previous envelope, or `prev_*` for the first)
// or in frequency.
struct ps_spec {
  bool header = true;
  int iid_mode = 1;  // 0..2 coarse 10/20/34 bands, 3..5 fine
  int icc_mode = 1;
  bool enable_iid = true, enable_icc = true;
  int frame_class = 0;
  int num_env_idx = 1;       // class 0: 0, 1, 2, 4 envelopes; class 1: idx + 1
  std::vector<int> borders;  // class 1: each envelope's end slot (sent as border - 1)
  std::vector<std::vector<int>> iid, icc;
  std::vector<int> iid_dt, icc_dt;
  std::vector<int> prev_iid, prev_icc;
};

// Writes `delta` with a PS tree (node format of the decoder's tables).
inline bool put_ps_huff(bit_writer& w, const uint16_t* tree, int node, int delta, uint32_t code = 0, int len = 0) {
  for (int bit = 0; bit < 2; bit++) {
    const int child = bit ? (tree[node] & 0xFF) : (tree[node] >> 8);
    const uint32_t c = (code << 1) | (uint32_t)bit;
    if (child & 0x80) {
      if (child - 0xC0 == delta) {
        w.put(c, len + 1);
        return true;
      }
    } else if (put_ps_huff(w, tree, child, delta, c, len + 1)) {
      return true;
    }
  }
  return false;
}

inline void put_ps_rows(bit_writer& w, const std::vector<std::vector<int>>& rows, const std::vector<int>& dt,
                        const std::vector<int>& prev, const uint16_t* tree_t, const uint16_t* tree_f) {
  for (size_t e = 0; e < rows.size(); e++) {
    w.put((uint32_t)dt[e], 1);
    const std::vector<int>& ref = e == 0 ? prev : rows[e - 1];
    for (size_t k = 0; k < rows[e].size(); k++) {
      const int delta = dt[e] ? rows[e][k] - ref[k] : rows[e][k] - (k ? rows[e][k - 1] : 0);
      put_ps_huff(w, dt[e] ? tree_t : tree_f, 0, delta);
    }
  }
}

inline void put_ps(bit_writer& w, const ps_spec& p) {
  w.put(p.header ? 1 : 0, 1);
  if (p.header) {
    w.put(p.enable_iid ? 1 : 0, 1);
    if (p.enable_iid) w.put((uint32_t)p.iid_mode, 3);
    w.put(p.enable_icc ? 1 : 0, 1);
    if (p.enable_icc) w.put((uint32_t)p.icc_mode, 3);
    w.put(0, 1);  // enable_ext
  }
  w.put((uint32_t)p.frame_class, 1);
  w.put((uint32_t)p.num_env_idx, 2);
  for (int b : p.borders) w.put((uint32_t)(b - 1), 5);
  const bool fine = p.iid_mode > 2;
  if (p.enable_iid)
    put_ps_rows(w, p.iid, p.iid_dt, p.prev_iid, fine ? aBookPsIidFineTimeDecode : aBookPsIidTimeDecode,
                fine ? aBookPsIidFineFreqDecode : aBookPsIidFreqDecode);
  if (p.enable_icc) put_ps_rows(w, p.icc, p.icc_dt, p.prev_icc, aBookPsIccTimeDecode, aBookPsIccFreqDecode);
}

// bs_extended_data carrying `p` as extension id 2, padded to whole bytes.
inline void put_ps_extended(bit_writer& w, const ps_spec& p) {
  bit_writer x;
  x.put(2, 2);
  put_ps(x, p);
  x.align();
  const int n = (int)x.bytes.size();
  w.put(1, 1);
  if (n >= 15) {
    w.put(15, 4);
    w.put((uint32_t)(n - 15), 8);
  } else {
    w.put((uint32_t)n, 4);
  }
  for (uint8_t b : x.bytes) w.put(b, 8);
}

struct frame_spec {
  bool with_header = true;
  bool crc = false;
  sbr_header header{};
  // grid (shared by both channels of a pair)
  int frame_class = 0;
  std::vector<uint32_t> grid_fields;  // raw fields after the 2 class bits: (value, bits) pairs
  std::vector<int> freq_res;          // per envelope, in envelope order
  bool pair = false;
  bool coupling = false;
  channel_spec ch[2];
  int extra_bytes = 0;   // payload bytes added past the data (to test length checks)
  int cut_bytes = 0;     // payload bytes removed
  bool with_ps = false;  // single channel: PS data in the extended data
  ps_spec ps;
};

inline void put_header(bit_writer& w, const sbr_header& h) {
  w.put(h.bs_amp_res, 1);
  w.put(h.bs_start_freq, 4);
  w.put(h.bs_stop_freq, 4);
  w.put(h.bs_xover_band, 3);
  w.put(0, 2);
  w.put(1, 1);
  w.put(1, 1);
  w.put(h.bs_freq_scale, 2);
  w.put(h.bs_alter_scale, 1);
  w.put(h.bs_noise_bands, 2);
  w.put(h.bs_limiter_bands, 2);
  w.put(h.bs_limiter_gains, 2);
  w.put(h.bs_interpol_freq, 1);
  w.put(h.bs_smoothing_mode, 1);
}

inline void put_grid(bit_writer& w, const frame_spec& f) {
  w.put(f.frame_class, 2);
  for (size_t i = 0; i + 1 < f.grid_fields.size(); i += 2) w.put(f.grid_fields[i], (int)f.grid_fields[i + 1]);
  if (f.frame_class == 1) {
    for (size_t l = f.freq_res.size(); l-- > 0;) w.put(f.freq_res[l], 1);
  } else if (f.frame_class != 0) {
    for (int r : f.freq_res) w.put(r, 1);
  }
}

// The codebooks of the SBR decoder's order.
inline void put_envelope(bit_writer& w, const channel_spec& c, int amp_res, bool balance) {
  int book_t = balance ? (amp_res ? 6 : 2) : (amp_res ? 4 : 0);
  int book_f = book_t + 1;
  int start_bits = balance ? (amp_res ? 5 : 6) : (amp_res ? 6 : 7);
  int shift = balance ? 1 : 0;
  for (size_t l = 0; l < c.env.size(); l++) {
    const std::vector<int32_t>& e = c.env[l];
    if (!c.df_env[l]) {
      w.put((uint32_t)(e[0] >> shift), start_bits);
      for (size_t k = 1; k < e.size(); k++) put_huff(w, book_f, (e[k] - e[k - 1]) >> shift);
    } else {
      const std::vector<int32_t>& ref = l == 0 ? c.prev_env_last : c.env[l - 1];
      for (size_t k = 0; k < e.size(); k++) put_huff(w, book_t, (e[k] - ref[k]) >> shift);
    }
  }
}

inline void put_noise(bit_writer& w, const channel_spec& c, bool balance) {
  int shift = balance ? 1 : 0;
  for (size_t l = 0; l < c.noise.size(); l++) {
    const std::vector<int32_t>& q = c.noise[l];
    if (!c.df_noise[l]) {
      w.put((uint32_t)(q[0] >> shift), 5);
      for (size_t k = 1; k < q.size(); k++) put_huff(w, balance ? 7 : 5, (q[k] - q[k - 1]) >> shift);
    } else {
      const std::vector<int32_t>& ref = l == 0 ? c.prev_noise_last : c.noise[l - 1];
      for (size_t k = 0; k < q.size(); k++) put_huff(w, balance ? 9 : 8, (q[k] - ref[k]) >> shift);
    }
  }
}

inline void put_harmonics(bit_writer& w, const channel_spec& c) {
  w.put(c.harmonics.empty() ? 0 : 1, 1);
  for (int h : c.harmonics) w.put(h, 1);
}

inline void put_dtdf_invf(bit_writer& w, const channel_spec& c) {
  for (int d : c.df_env) w.put(d, 1);
  for (int d : c.df_noise) w.put(d, 1);
}

inline uint32_t crc10(const std::vector<uint8_t>& bytes, int32_t from_bit, int32_t bits) {
  uint32_t reg = 0;
  for (int32_t i = 0; i < bits; i++) {
    int32_t p = from_bit + i;
    uint32_t bit = (bytes[p >> 3] >> (7 - (p & 7))) & 1;
    uint32_t top = (reg >> 9) & 1;
    reg = (reg << 1) & 0x3FF;
    if (bit != top) reg ^= 0x233;
  }
  return reg;
}

// The payload (extension type nibble first) of one SBR element.
inline std::vector<uint8_t> write_payload(const frame_spec& f) {
  bit_writer w;
  w.put(f.crc ? 14 : 13, 4);
  if (f.crc) w.put(0, 10);
  w.put(f.with_header ? 1 : 0, 1);
  if (f.with_header) put_header(w, f.header);
  int amp = f.header.bs_amp_res;
  if (f.frame_class == 0 && f.ch[0].env.size() == 1) amp = 0;
  if (!f.pair) {
    w.put(0, 1);  // bs_data_extra
    put_grid(w, f);
    put_dtdf_invf(w, f.ch[0]);
    for (int m : f.ch[0].invf) w.put(m, 2);
    put_envelope(w, f.ch[0], amp, false);
    put_noise(w, f.ch[0], false);
    put_harmonics(w, f.ch[0]);
    if (f.with_ps)
      put_ps_extended(w, f.ps);
    else
      w.put(0, 1);  // extended data
  } else {
    w.put(0, 1);
    w.put(f.coupling ? 1 : 0, 1);
    if (!f.coupling) {
      put_grid(w, f);
      put_grid(w, f);
      put_dtdf_invf(w, f.ch[0]);
      put_dtdf_invf(w, f.ch[1]);
      for (int m : f.ch[0].invf) w.put(m, 2);
      for (int m : f.ch[1].invf) w.put(m, 2);
      put_envelope(w, f.ch[0], amp, false);
      put_envelope(w, f.ch[1], amp, false);
      put_noise(w, f.ch[0], false);
      put_noise(w, f.ch[1], false);
    } else {
      put_grid(w, f);
      put_dtdf_invf(w, f.ch[0]);
      put_dtdf_invf(w, f.ch[1]);
      for (int m : f.ch[0].invf) w.put(m, 2);
      put_envelope(w, f.ch[0], amp, false);
      put_noise(w, f.ch[0], false);
      put_envelope(w, f.ch[1], amp, true);
      put_noise(w, f.ch[1], true);
    }
    put_harmonics(w, f.ch[0]);
    put_harmonics(w, f.ch[1]);
    w.put(0, 1);
  }
  w.align();
  for (int i = 0; i < f.extra_bytes; i++) w.put(0, 8);
  std::vector<uint8_t> out = w.bytes;
  out.resize(out.size() - (size_t)f.cut_bytes);
  if (f.crc) {
    uint32_t c = crc10(out, 14, (int32_t)out.size() * 8 - 14);
    out[0] = (uint8_t)(out[0] | (c >> 6));
    out[1] = (uint8_t)(out[1] | ((c & 63) << 2));
  }
  return out;
}

// A fill element carrying `sbr` as its extension payload.
inline void put_fill(bit_writer& w, const std::vector<uint8_t>& sbr) {
  w.put(6, 3);
  int n = (int)sbr.size();
  if (n >= 15) {
    w.put(15, 4);
    w.put((uint32_t)(n - 14), 8);
  } else {
    w.put((uint32_t)n, 4);
  }
  for (uint8_t b : sbr) w.put(b, 8);
}

// A header the tests start from: start band 5, stop band 9, 3 dB
// envelopes, two noise bands, limiter at +3 dB, interpolation, no smoothing.
inline sbr_header test_header() {
  sbr_header h{};
  h.bs_amp_res = 1;
  h.bs_start_freq = 5;
  h.bs_stop_freq = 9;
  h.bs_freq_scale = 2;
  h.bs_alter_scale = 1;
  h.bs_noise_bands = 2;
  h.bs_limiter_bands = 2;
  h.bs_limiter_gains = 2;
  h.bs_interpol_freq = 1;
  h.bs_smoothing_mode = 1;
  return h;
}

// Adds a fill element with `sbr` in front of the end element of every
// frame of an ADTS file without CRC (the end element is the last set bit of
// a frame: only byte-alignment zeros follow it).
inline std::vector<uint8_t> with_sbr(const std::vector<uint8_t>& file, const std::vector<uint8_t>& sbr) {
  std::vector<uint8_t> out;
  size_t p = 0;
  while (p + 7 <= file.size()) {
    const uint8_t* h = &file[p];
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0 || !(h[1] & 1)) break;
    size_t len = ((size_t)(h[3] & 3) << 11) | ((size_t)h[4] << 3) | (h[5] >> 5);
    if (len < 7 || p + len > file.size()) break;
    int32_t last = -1;
    for (int32_t bit = (int32_t)(len - 7) * 8 - 1; bit >= 0; bit--)
      if ((h[7 + bit / 8] >> (7 - bit % 8)) & 1) {
        last = bit;
        break;
      }
    bit_writer w;
    for (int32_t bit = 0; bit < last - 2; bit++) w.put((h[7 + bit / 8] >> (7 - bit % 8)) & 1, 1);
    put_fill(w, sbr);
    w.put(7, 3);
    w.align();
    size_t nl = 7 + w.bytes.size();
    std::vector<uint8_t> hdr(h, h + 7);
    hdr[3] = (uint8_t)((hdr[3] & 0xFC) | (nl >> 11));
    hdr[4] = (uint8_t)(nl >> 3);
    hdr[5] = (uint8_t)((hdr[5] & 0x1F) | ((nl & 7) << 5));
    out.insert(out.end(), hdr.begin(), hdr.end());
    out.insert(out.end(), w.bytes.begin(), w.bytes.end());
    p += len;
  }
  return out;
}

}  // namespace sbrtest
