// G.711 decoding and MS-ADPCM block decoding as the published descriptions
// give them, to check the encoders against.
#pragma once

#include <stdint.h>

#include <vector>

namespace aenctest {

// ITU-T G.711 µ-law: the complemented code gives sign, segment (exponent) and
// step; the 14-bit value is ((2 step + 33) << segment) - 33, here shifted
// to 16 bits.
inline int32_t mulaw_decode(uint8_t code) {
  const uint8_t c = static_cast<uint8_t>(~code);
  const int32_t segment = (c >> 4) & 7;
  const int32_t step = c & 15;
  const int32_t magnitude = (((2 * step + 33) << segment) - 33) * 4;
  return (c & 0x80) ? -magnitude : magnitude;
}

// ITU-T G.711 A-law: even bits inverted; segment 0 has the same step as
// segment 1; each decoded value is the middle of its interval (13-bit values
// shifted to 16 bits).
inline int32_t alaw_decode(uint8_t code) {
  const uint8_t c = static_cast<uint8_t>(code ^ 0x55);
  const int32_t segment = (c >> 4) & 7;
  const int32_t step = c & 15;
  int32_t magnitude13;
  if (segment == 0) {
    magnitude13 = 2 * step + 1;
  } else {
    magnitude13 = ((2 * step + 33) << (segment - 1));
  }
  const int32_t magnitude = magnitude13 * 8;
  return (c & 0x80) ? magnitude : -magnitude;
}

// The decision interval of a code on the magnitude axis (16-bit scale):
// magnitudes in [lo, hi) code to it; its decoded level is the middle.
struct G711Interval {
  int32_t lo, hi;
  bool negative;
  bool top;  // the last interval, which also takes every larger magnitude
};

inline G711Interval mulaw_interval(uint8_t code) {
  const uint8_t c = static_cast<uint8_t>(~code);
  const int32_t segment = (c >> 4) & 7;
  const int32_t step = c & 15;
  // Biased magnitudes (magnitude + 132) of segment s, step q lie in
  // [(16 + q) << (s + 3), (17 + q) << (s + 3)).
  return {((16 + step) << (segment + 3)) - 132, ((17 + step) << (segment + 3)) - 132, (c & 0x80) != 0,
          segment == 7 && step == 15};
}

inline G711Interval alaw_interval(uint8_t code) {
  const uint8_t c = static_cast<uint8_t>(code ^ 0x55);
  const int32_t segment = (c >> 4) & 7;
  const int32_t step = c & 15;
  int32_t lo, width;
  if (segment == 0) {
    lo = 16 * step;
    width = 16;
  } else {
    lo = (16 + step) << (segment + 3);
    width = 1 << (segment + 3);
  }
  return {lo, lo + width, (c & 0x80) == 0, segment == 7 && step == 15};
}

// Microsoft ADPCM block decoding (1 or 2 channels): header of predictor
// indices, deltas, second and first samples; then nibbles high first.
inline std::vector<int16_t> msadpcm_decode_block(const uint8_t* b, int channels, int samples) {
  static const int kCoef[7][2] = {{256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};
  static const int kAdapt[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};
  auto s16 = [&](int at) { return static_cast<int16_t>(b[at] | (b[at + 1] << 8)); };
  int pred[2], delta[2], s1[2], s2[2];
  for (int c = 0; c < channels; ++c) {
    pred[c] = b[c];
    delta[c] = s16(channels + 2 * c);
    s1[c] = s16(3 * channels + 2 * c);
    s2[c] = s16(5 * channels + 2 * c);
  }
  std::vector<int16_t> out(static_cast<size_t>(samples) * channels);
  for (int c = 0; c < channels; ++c) {
    out[c] = static_cast<int16_t>(s2[c]);
    out[channels + c] = static_cast<int16_t>(s1[c]);
  }
  int at = 7 * channels;
  bool high = true;
  for (int i = 2; i < samples; ++i) {
    for (int c = 0; c < channels; ++c) {
      int nibble = high ? (b[at] >> 4) : (b[at++] & 15);
      high = !high;
      int signed_nibble = nibble >= 8 ? nibble - 16 : nibble;
      int p = (kCoef[pred[c]][0] * s1[c] + kCoef[pred[c]][1] * s2[c]) >> 8;
      int v = p + signed_nibble * delta[c];
      v = v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
      s2[c] = s1[c];
      s1[c] = v;
      delta[c] = (delta[c] * kAdapt[nibble]) >> 8;
      if (delta[c] < 16) delta[c] = 16;
      out[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(v);
    }
  }
  return out;
}

}  // namespace aenctest
