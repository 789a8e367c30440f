// The microphone's built-in test signal: a rising sweep that starts again
// every five seconds, under noise drawn from the frame index, so no stretch
// of it ever repeats (the recording store drops a packet that begins like
// the one before it). The PCM plugin plays it; a test that knows a frame's
// index knows the sample the microphone gave.
//
// Header-only: the plugin is a module of its own and links nothing of ours.
#pragma once

#include <math.h>
#include <stdint.h>

namespace board::sound {

inline uint64_t test_signal_mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Sample of frame n of channel `channel` at `rate` frames a second.
inline int16_t test_signal(uint64_t n, unsigned rate, unsigned channel) {
  const double kSweepSeconds = 5.0;
  const double f0 = 150.0;
  const double f1 = rate * 0.4 < 3000.0 ? rate * 0.4 : 3000.0;
  const uint64_t cycle = static_cast<uint64_t>(kSweepSeconds * rate);
  const double t = static_cast<double>(n % cycle) / rate;
  const double phase = 2.0 * M_PI * (f0 * t + (f1 - f0) * t * t / (2.0 * kSweepSeconds)) + channel * 0.5;
  const double noise = static_cast<double>(test_signal_mix(n * 2 + channel) >> 11) / 9007199254740992.0 - 0.5;
  double v = 12000.0 * sin(phase) + 3000.0 * noise;
  return static_cast<int16_t>(lrint(v));
}

}  // namespace board::sound
