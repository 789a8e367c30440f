// Arbitrary SBR payloads into the SBR parse, element after element on one
// state, as the AAC decoder hands them over from its fill elements. A single
// channel element that carried parametric-stereo data then runs the PS
// parameter decoding and a frame of PS processing on subband rows made from
// the payload.
//
// Input: per element one byte (bit 0: channel pair, bit 1: with CRC, bits
// 2-4: first channel, bits 5-7: core rate choice), one length byte, then
// that many payload bytes.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "media/audio/aac/ps.h"
#include "media/audio/aac/sbr.h"

static void run_ps(sbr_state* s, const std::vector<uint8_t>& bytes, int32_t usb) {
  static ps_state ps;
  static bool ready = false;
  if (!ready) ps_init(&ps), ready = true;
  static const int32_t kSlots[2] = {32, 30};
  const int32_t slots = kSlots[bytes.size() & 1];
  ps_decode_params(&s->ps, slots);
  static sbr_cplx rows[40][64];
  for (int32_t r = 0; r < 40; r++)
    for (int32_t k = 0; k < 64; k++) {
      const uint8_t b = bytes.empty() ? 0 : bytes[(size_t)(r * 64 + k) % bytes.size()];
      const int32_t v = (int32_t)((uint32_t)b << 24) ^ (r * 7919 + k * 104729);  // full-scale values too
      rows[r][k] = {v, -v};
    }
  int32_t env = 0;
  for (int32_t n = 0; n < slots; n++) {
    if (env < s->ps.env_count && n == s->ps.env_border[env]) ps_envelope(&ps, &s->ps, env++, usb);
    sbr_qmf_row left, right;
    ps_slot(&ps, rows[2 + n], rows[8 + n], usb, &left, &right);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int32_t rates[8] = {8000, 11025, 12000, 16000, 22050, 24000, 7350, 32000};
  static sbr_state s;
  if (size < 1) return 0;
  sbr_start(&s, rates[data[0] >> 5]);
  size_t p = 0;
  while (p + 2 <= size) {
    uint8_t ctl = data[p];
    size_t len = data[p + 1];
    p += 2;
    if (p + len > size) len = size - p;
    std::vector<uint8_t> payload(data + p, data + p + len);
    p += len;
    int32_t type = (ctl & 2) ? 14 : 13;
    if (!payload.empty()) payload[0] = (uint8_t)((payload[0] & 0x0F) | (type << 4));
    sbr_ext_record rec{6, ctl & 1, type, (int32_t)payload.size(), payload.data()};
    sbr_parse_element(&s, &rec, (ctl >> 2) & 7);
    if (s.ps_present) run_ps(&s, payload, 3 + (ctl >> 2) * 2);
  }
  return 0;
}
