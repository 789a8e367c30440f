/*
 * Keeps sample records by key while their frames are being decoded, and gives each back with a
 * corrected time stamp when its key is asked for. Initialisation ties a table to the caller's
 * storage and must come before inserts and pops. An insert fills the first free slot; a pop finds
 * the key, smooths the stamp against the previous one and closes the gap. The frame timings and
 * the secondary-time state are global to the process, not part of a table, so tables of the same
 * container type share them, as do the clock functions at the end.
 */
#include "media/core/cdk_pts.h"

#include <utility>

namespace {

// time is the last smoothed stamp in milliseconds, period one frame in milliseconds, and count the
// last record's repeat in half periods.
struct FrameTiming {
  int32_t time;
  int32_t period;
  int32_t count;
};
FrameTiming g_ps_timing;  // container type 4
FrameTiming g_ts_timing;  // container type 5

// Secondary-time state of codec 6.
struct Secondary {
  // Each pair holds a secondary value and the time stamp that belongs to it; the two must move
  // together.
  int32_t ref_s, ref_t;
  int32_t pending_s, pending_t;
  int32_t saved_s, saved_t;
  int32_t phase;
  bool first;
};
Secondary g_secondary;

constexpr int32_t kPs = 4;
constexpr int32_t kTs = 5;
// Transport-stream periods are kept a little long so that jitter of the
// stream's own stamps does not trip the smoothing.
constexpr int32_t kTsPeriodSlack = 10;

FrameTiming* timing_for(int32_t container) {
  if (container == kPs) return &g_ps_timing;
  if (container == kTs) return &g_ts_timing;
  return nullptr;
}

bool is_mpeg_codec(int32_t codec) { return codec == 0 || codec == 1 || codec == 2; }

// Frees the slots and restarts the clock but keeps the period, which initialisation sets just
// before calling this.
void reset(cdk_pts_table_t* t) {
  for (int i = 0; i < CDK_PTS_SLOTS; ++i) {
    t->keys[i] = -1;
    t->records[i] = t->storage != nullptr ? &t->storage[i] : nullptr;
  }
  t->held = 0;
  if (t->mode == 1) {
    t->ring_write = 0;
    t->ring_read = 0;
    for (int32_t& r : t->ring) r = 0;
  }
  g_secondary = Secondary{};
  g_secondary.first = true;
  if (FrameTiming* ft = timing_for(t->container)) {
    ft->time = 0;
    ft->count = 0;
  }
}

// The packed form: numerator in the low 16 bits, denominator - 1 above.
// A denominator that wraps to 0 or a rate of 0 leaves everything unchanged.
void update_frame_rate(cdk_pts_table_t* t, cdk_pts_request_t* req) {
  bool packed = (t->container == kPs && t->codec_id == 2 && req->frame_rate != 0) ||
                (t->container == kTs && is_mpeg_codec(t->codec_id) && req->frame_rate > 0);
  if (!packed) return;
  // For 30000/1001 the word holds 30000 low and 1000 high; the rate becomes 30000 * 1000 / 1001 =
  // 29970 and the period 33 ms. The product stays below 2^32 for any 16-bit numerator.
  uint32_t w = static_cast<uint32_t>(req->frame_rate);
  uint32_t num = w & 0xFFFFu;
  uint32_t den = ((w >> 16) + 1u) & 0xFFFFu;
  if (den == 0) return;
  uint32_t rate = num * 1000u / den;
  if (rate == 0) return;
  // Overwrites the packed word in the caller's request, so it must be packed again before the
  // request is reused.
  req->frame_rate = static_cast<int32_t>(rate);
  int32_t period = static_cast<int32_t>((1024000000u / rate) >> 10);
  if (t->container == kPs) {
    g_ps_timing.period = period;
  } else {
    g_ts_timing.period = period + kTsPeriodSlack;
  }
}

void secondary_time(cdk_pts_sample_t* rec) {
  Secondary& g = g_secondary;
  int32_t s = rec->secondary;
  int32_t t = rec->timestamp;
  if (g.first) {
    g.first = false;
    g.saved_s = s;
    g.saved_t = t;
  } else {
    // The secondary value counts modulo 8192: from 8180 to 10 the difference is -8170, corrected
    // to 22.
    int32_t d = s - g.ref_s;
    if (d < 0) d += 8192;
    // Kind 2 takes its time from the reference pair. Other kinds keep their own stamp and move the
    // phase on, which in turn renews the reference.
    if (rec->frame_kind == 2) {
      t = d + g.ref_t;
    } else {
      ++g.phase;
    }
  }
  if (g.phase == 1) {
    g.ref_s = g.saved_s;
    g.ref_t = g.saved_t;
    g.pending_s = s;
    g.pending_t = t;
  } else if (g.phase == 2) {
    g.ref_s = g.pending_s;
    g.ref_t = g.pending_t;
    g.phase = 0;
    g.saved_s = s;
    g.saved_t = t;
  }
  // From here on the field holds a time, not the counter value; the timestamp field is left alone.
  rec->secondary = t;
}

int32_t insert(cdk_pts_table_t* t, const cdk_pts_sample_t* sample, cdk_pts_request_t* req) {
  if (sample == nullptr || t->storage == nullptr) return -1;
  update_frame_rate(t, req);
  // Compacting first makes n both the number of held records and the index of the first free slot.
  int32_t n = cdk_pts_reorder_front(t);
  t->keys[n] = req->key;
  *t->records[n] = *sample;
  if (t->codec_id == 6) secondary_time(t->records[n]);
  t->held = n + 1;
  // Filling the last slot drops everything, so between calls at least one slot is free and index n
  // above stays in range.
  if (t->held >= CDK_PTS_SLOTS) {
    for (int32_t& k : t->keys) k = -1;
    t->held = 0;
    return -1;
  }
  if (t->mode == 1 && req->key >= 0) {
    int32_t index = t->ring_write;
    t->ring[index] = sample->timestamp;
    t->ring_write = (index + 1) % CDK_PTS_SLOTS;
    // Mode 1 returns the ring position, which can be 0, instead of the number held.
    return index;
  }
  return t->held;
}

void smooth(cdk_pts_table_t* t, cdk_pts_sample_t* rec) {
  FrameTiming* ft = timing_for(t->container);
  if (ft == nullptr) return;
  // Sample words come from the stream: work in 64 bits so that no stamp
  // or repeat count can overflow.
  int64_t last = ft->time;
  int64_t ts = rec->timestamp;
  bool late = ts <= last;
  // Here a moderate forward gap counts as jitter too: after 1000, a stamp of 1200 is replaced,
  // while 1600 is accepted as a real jump.
  if (t->container == kTs && is_mpeg_codec(t->codec_id) && ts > last + 100 && ts <= last + 499) late = true;
  // With last = 1000, period 50 and count 3 the new stamp is 1000 + 75 = 1075.
  if (late) rec->timestamp = static_cast<int32_t>(last + ((static_cast<int64_t>(ft->period) * ft->count) >> 1));
  ft->time = rec->timestamp;
  ft->count = rec->repeat;
}

void pop(cdk_pts_table_t* t, cdk_pts_sample_t** out, const cdk_pts_request_t* req) {
  if (out == nullptr) return;
  *out = nullptr;
  int32_t slot = -1;
  for (int32_t i = 0; i < t->held && i < CDK_PTS_SLOTS; ++i) {
    if (t->keys[i] == req->key) {
      slot = i;
      break;
    }
  }
  // The output is null for an unknown key although the operation still returns 0, so callers must
  // test the pointer.
  if (slot < 0) return;
  cdk_pts_sample_t* rec = t->records[slot];
  smooth(t, rec);
  t->held -= 1;
  t->keys[slot] = -1;
  // Compaction swaps pointers, not contents, so rec stays valid. Its record lands in the first
  // free slot, though, and the next insert overwrites it.
  cdk_pts_reorder_front(t);
  *out = rec;
  // Mode 1 replaces the smoothed stamp with the ring's next one, so stamps leave in the order they
  // were inserted, whatever order the keys are asked for.
  if (t->mode == 1) {
    rec->timestamp = t->ring[t->ring_read];
    rec->secondary = t->ring[t->ring_read];
    t->ring_read = (t->ring_read + 1) % CDK_PTS_SLOTS;
  }
}

}  // namespace

int32_t cdk_frame_period_ms(int32_t frame_rate) {
  if (frame_rate <= 0) return 0;
  // The rate is in thousandths of a frame per second: 25000 gives 40960, shifted down to 40 ms.
  return (1024000000 / frame_rate) >> 10;
}

int32_t cdk_pts_reorder_front(cdk_pts_table_t* t) {
  int32_t held = 0;
  for (int32_t k : t->keys) {
    if (k >= 0) ++held;
  }
  t->held = held;
  int32_t free_slot = 0;
  // Held entries move forward in their old order: keys -1, 7, 9 become 7, 9, -1. Keys and records
  // must be swapped together.
  for (int32_t i = 0; i < CDK_PTS_SLOTS; ++i) {
    if (t->keys[i] < 0) continue;
    if (i != free_slot) {
      std::swap(t->keys[i], t->keys[free_slot]);
      std::swap(t->records[i], t->records[free_slot]);
    }
    ++free_slot;
  }
  return held;
}

int32_t cdk_pts_reorder(int32_t op, cdk_pts_table_t* table, void* arg, cdk_pts_request_t* req) {
  if (table == nullptr) return -1;
  switch (op) {
    case CDK_PTS_INIT:
      if (req == nullptr) return -1;
      table->codec_id = req->codec_id;
      table->container = req->container;
      table->mode = req->mode;
      // The storage must provide CDK_PTS_SLOTS records and outlive the table.
      table->storage = static_cast<cdk_pts_sample_t*>(arg);
      if (FrameTiming* ft = timing_for(table->container)) {
        ft->time = 0;
        ft->count = 0;
        // A rate of 0 leaves the period from an earlier initialisation in force.
        if (req->frame_rate != 0) {
          int32_t period = cdk_frame_period_ms(req->frame_rate);
          ft->period = table->container == kTs && period != 0 ? period + kTsPeriodSlack : period;
        }
      }
      reset(table);
      return 0;
    case CDK_PTS_INSERT:
      if (req == nullptr) return -1;
      return insert(table, static_cast<const cdk_pts_sample_t*>(arg), req);
    case CDK_PTS_POP:
      if (req == nullptr) return -1;
      pop(table, static_cast<cdk_pts_sample_t**>(arg), req);
      return 0;
    case CDK_PTS_RESET: reset(table); return 0;
    default: return -1;
  }
}

// Works on the timing that tables of container type 4 use, so it also affects their next pop.
void cdk_vtime_init(int32_t frame_rate) {
  g_ps_timing.time = 0;
  g_ps_timing.count = 0;
  g_ps_timing.period = cdk_frame_period_ms(frame_rate);
}
int32_t cdk_vtime_get() { return g_ps_timing.time; }
void cdk_vtime_set(int32_t time) { g_ps_timing.time = time; }
int32_t cdk_vtime_get_period() { return g_ps_timing.period; }
int32_t cdk_vtime_get_count() { return g_ps_timing.count; }
void cdk_vtime_set_count(int32_t count) { g_ps_timing.count = count; }

void cdk_atime_init(int32_t frame_rate) {
  g_ts_timing.time = 0;
  g_ts_timing.count = 0;
  // Sets the plain period without the slack: 25000 gives 40 here, but 50 through CDK_PTS_INIT.
  g_ts_timing.period = cdk_frame_period_ms(frame_rate);
}
