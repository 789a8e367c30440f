// The time axis of one recording file. Frames carry their capture time in
// milliseconds of the system clock; a file's packet times are those times
// less the file's base. When the clock is set back while a file is open
// (a clock set from the card, the controller or the network), the raw
// difference would run backwards, or wrap to four billion once it goes
// below the base. The file clock keeps the times it hands out from ever
// going down: a backward step is absorbed into an offset, so the frames
// after it continue from the last time written, and a forward step stays a
// gap. One clock per stream of a file; started afresh with each file.
#pragma once

#include <stdint.h>

struct ZelFileClock {
  int64_t shift;  // ms added to every raw difference since the last backward step
  int64_t last;   // the last time handed out
  int32_t started;
};

inline void zel_file_clock_reset(ZelFileClock* c) { *c = ZelFileClock{0, 0, 0}; }

// The packet time of a frame captured at `time` in a file whose base is `base`.
inline uint32_t zel_file_clock_time(ZelFileClock* c, uint64_t time, uint64_t base) {
  int64_t t = static_cast<int64_t>(time - base) + c->shift;  // a wrapped difference reads negative
  const int64_t floor = c->started ? c->last : 0;
  if (t < floor) {
    c->shift += floor - t;
    t = floor;
  }
  if (t > INT64_C(0xFFFFFFFF)) t = INT64_C(0xFFFFFFFF);
  c->last = t;
  c->started = 1;
  return static_cast<uint32_t>(t);
}
