// Whether the speaker played what the microphone heard: the played frames
// are placed in the heard sound by three samples in a row (a sound whose
// stretches never repeat, such as noise or the board's test signal), and a
// frame counts when every channel of it is the heard sample there. Lost or
// added stretches move the placement; a frame whose bytes slipped is no
// heard sample and does not count.
#pragma once

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace zeltest {

struct HeardShare {
  size_t judged = 0;  // played frames from the first judged one on
  size_t equal = 0;   // of them, those that are the heard sample
  size_t first_wrong = SIZE_MAX;
  double share() const { return judged ? static_cast<double>(equal) / static_cast<double>(judged) : 0.0; }
};

// played: interleaved samples of `channels` channels; heard: one channel;
// frames before `from` are not judged.
inline HeardShare share_as_heard(const std::vector<int16_t>& played, unsigned channels,
                                 const std::vector<int16_t>& heard, size_t from) {
  HeardShare r;
  if (channels == 0 || heard.size() < 3) return r;
  auto key = [](int16_t a, int16_t b, int16_t c) {
    return uint64_t{static_cast<uint16_t>(a)} << 32 | uint64_t{static_cast<uint16_t>(b)} << 16 |
           static_cast<uint16_t>(c);
  };
  constexpr uint64_t kAmbiguous = UINT64_MAX;
  std::unordered_map<uint64_t, uint64_t> place;
  place.reserve(heard.size());
  for (size_t i = 0; i + 2 < heard.size(); ++i) {
    auto [it, fresh] = place.emplace(key(heard[i], heard[i + 1], heard[i + 2]), i);
    if (!fresh) it->second = kAmbiguous;
  }
  const size_t frames = played.size() / channels;
  auto left = [&](size_t f) { return played[f * channels]; };
  auto is_heard = [&](size_t f, int64_t at) {
    if (at < 0 || static_cast<size_t>(at) >= heard.size()) return false;
    for (unsigned c = 0; c < channels; ++c)
      if (played[f * channels + c] != heard[static_cast<size_t>(at)]) return false;
    return true;
  };
  int64_t offset = INT64_MIN;  // heard index minus played frame
  for (size_t f = from; f < frames; ++f) {
    ++r.judged;
    bool ok = offset != INT64_MIN && is_heard(f, static_cast<int64_t>(f) + offset);
    if (!ok && f + 2 < frames) {
      auto it = place.find(key(left(f), left(f + 1), left(f + 2)));
      if (it != place.end() && it->second != kAmbiguous) {
        offset = static_cast<int64_t>(it->second) - static_cast<int64_t>(f);
        ok = is_heard(f, static_cast<int64_t>(it->second));
      }
    }
    if (ok)
      ++r.equal;
    else if (r.first_wrong == SIZE_MAX)
      r.first_wrong = f;
  }
  return r;
}

}  // namespace zeltest
