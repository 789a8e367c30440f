// Flat per-sample (or per-chunk) tables, sample reading and seeking.
#include "media/demux/mp4/mp4dmx_internal.h"

namespace {

struct Entry32 {
  uint32_t offset;
  uint32_t size;
};
struct Entry64 {
  int64_t offset;
  uint32_t size;
  uint32_t pad;
};
static_assert(sizeof(Entry32) == 8 && sizeof(Entry64) == 16);

// Walks the time-to-sample runs one sample at a time.
struct DeltaCursor {
  const uint32_t* runs;
  uint32_t count;
  uint32_t run = 0;
  uint32_t used = 0;  // samples of the current run already passed
  // Sum of the deltas of the next n samples; past the table they last 0.
  // Corrupt tables saturate instead of wrapping.
  int64_t advance(uint64_t n) {
    int64_t sum = 0;
    while (n && run < count) {
      const uint32_t in_run = runs[2 * run];
      const uint64_t take = in_run - used < n ? in_run - used : n;
      const uint64_t part = take * runs[2 * run + 1];  // below 2^64: both factors below 2^32
      sum = part > uint64_t(INT64_MAX - sum) ? INT64_MAX : sum + static_cast<int64_t>(part);
      used += static_cast<uint32_t>(take);
      n -= take;
      if (used >= in_run) {
        ++run;
        used = 0;
      }
    }
    return sum;
  }
};

// Samples per chunk from the sample-to-chunk runs, chunk by chunk.
struct ChunkCursor {
  const uint32_t* runs;
  uint32_t count;
  uint32_t run = 0;
  uint32_t samples(uint32_t chunk) {
    while (run + 1 < count && runs[2 * (run + 1)] <= chunk) ++run;
    return count && runs[2 * run] <= chunk ? runs[2 * run + 1] : 0;
  }
};

uint32_t average_delta(const Mp4DmxTrack* t) {
  const auto* runs = reinterpret_cast<const uint32_t*>(t->stts.data);
  if (!runs || t->stts_count == 0) return 0;
  if (t->stts_count == 1) return runs[1];
  uint64_t samples = 0, total = 0;
  for (uint32_t i = 0; i < t->stts_count && samples <= 100; ++i) {
    samples += runs[2 * i];
    total += uint64_t(runs[2 * i]) * runs[2 * i + 1];
  }
  return samples ? static_cast<uint32_t>(total / samples) : 0;
}

bool set_entry(Mp4DmxTrack* t, uint32_t i, int64_t offset, uint64_t size) {
  if (size > UINT32_MAX) return false;
  if (t->co64) {
    auto* e = reinterpret_cast<Entry64*>(t->table) + i;
    e->offset = offset;
    e->size = static_cast<uint32_t>(size);
    e->pad = 0;
  } else {
    if (offset < 0 || offset > UINT32_MAX) return false;
    auto* e = reinterpret_cast<Entry32*>(t->table) + i;
    e->offset = static_cast<uint32_t>(offset);
    e->size = static_cast<uint32_t>(size);
  }
  return true;
}

int32_t end_code(const Mp4DmxTrack* t) {
  if (t->kind == MP4DMX_KIND_VIDEO) return MP4DMX_ERROR_END_OF_VIDEO;
  if (t->kind == MP4DMX_KIND_AUDIO) return MP4DMX_ERROR_END_OF_AUDIO;
  return MP4DMX_ERROR_POSITION;
}

}  // namespace

int64_t mp4_dmx_entry_offset(const Mp4DmxTrack* t, uint32_t i) {
  if (i >= t->entries) return INT64_MAX;
  if (t->co64) return reinterpret_cast<const Entry64*>(t->table)[i].offset;
  return reinterpret_cast<const Entry32*>(t->table)[i].offset;
}

uint32_t mp4_dmx_entry_size(const Mp4DmxTrack* t, uint32_t i) {
  if (i >= t->entries) return 0;
  if (t->co64) return reinterpret_cast<const Entry64*>(t->table)[i].size;
  return reinterpret_cast<const Entry32*>(t->table)[i].size;
}

int64_t mp4_dmx_entry_time(const Mp4DmxTrack* t, uint32_t i) {
  if (i >= t->entries) return INT64_MAX;
  int64_t time;
  if (t->times) {
    time = t->times[i];
  } else {
    const uint64_t u = uint64_t(i) * t->constant_delta;  // below 2^64
    time = u > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  // The shift is below 2^40 either way: no overflow but at the saturated end.
  if (time == INT64_MAX) return time;
  return time - t->shift;
}

// Sound samples before the track's start (an encoder's priming) are read
// like any other: a decoder needs them for the first samples it keeps (the
// overlap of a transform codec's first frame comes from the frame before).
// Their times are 0; what of them lies before the start is told apart.
int32_t mp4_dmx_lead_us(const Mp4DmxContext* c) {
  const Mp4DmxTrack* t = c ? c->audio : nullptr;
  if (!t || t->shift <= 0 || t->current >= t->entries || t->media_time_scale == 0) return 0;
  const int64_t time = mp4_dmx_entry_time(t, t->current);
  if (time >= 0) return 0;
  // The shift is below 2^40: the product stays within 64 bits.
  const int64_t us = (-time * 1000000 + t->media_time_scale / 2) / t->media_time_scale;
  return us > INT32_MAX ? INT32_MAX : static_cast<int32_t>(us);
}

int64_t mp4_dmx_sound_time_us(const Mp4DmxContext* c) {
  const Mp4DmxTrack* t = c ? c->audio : nullptr;
  if (!t || t->current >= t->entries || t->media_time_scale == 0) return 0;
  const int64_t time = mp4_dmx_entry_time(t, t->current), scale = t->media_time_scale;
  // The times stay below 2^40: the product stays within 64 bits.
  const int64_t us = ((time < 0 ? -time : time) * 1000000 + scale / 2) / scale;
  return time < 0 ? -us : us;
}

uint32_t mp4_dmx_to_ms(const Mp4DmxTrack* t, int64_t time) {
  if (t->media_time_scale == 0 || time <= 0) return 0;
  // Whole units of the time scale first, so that no product leaves 64 bits.
  const uint64_t scale = t->media_time_scale;
  const uint64_t whole = static_cast<uint64_t>(time) / scale, part = static_cast<uint64_t>(time) % scale;
  if (whole > UINT32_MAX / 1000) return UINT32_MAX;
  const uint64_t ms = whole * 1000 + part * 1000 / scale;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

int32_t mp4_dmx_entry_is_sync(const Mp4DmxTrack* t, uint32_t i) {
  if (!t->sync.data || t->chunk_mode) return 1;
  const auto* s = reinterpret_cast<const uint32_t*>(t->sync.data);
  uint32_t lo = 0, hi = t->sync_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (s[mid] < i)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < t->sync_count && s[lo] == i;
}

int32_t mp4_dmx_build_table(Mp4DmxContext* c, Mp4DmxTrack* t) {
  const auto* stts = reinterpret_cast<const uint32_t*>(t->stts.data);
  const auto* stsc = reinterpret_cast<const uint32_t*>(t->stsc.data);
  const auto* chunks = reinterpret_cast<const int64_t*>(t->chunks.data);
  const auto* sizes = reinterpret_cast<const uint32_t*>(t->sizes.data);
  const uint32_t stts_count = stts ? t->stts_count : 0;
  const uint32_t delta = average_delta(t);
  t->chunk_mode = t->kind == MP4DMX_KIND_AUDIO && uint64_t(delta) * 100 < t->media_time_scale;
  const size_t entry_size = t->co64 ? sizeof(Entry64) : sizeof(Entry32);
  DeltaCursor deltas{stts, stts_count};
  ChunkCursor runs{stsc, t->stsc_count};
  // Samples the chunk runs can place; never more than the size table names.
  uint64_t total = 0;
  for (uint32_t ci = 0; ci < t->chunk_count && total < t->size_count; ++ci) total += runs.samples(ci);
  if (total > t->size_count) total = t->size_count;
  runs = ChunkCursor{stsc, t->stsc_count};

  if (t->chunk_mode) {
    // A constant size of 1 is QuickTime's "sizes by the sound description":
    // a table sample is one frame and the packet fields give the bytes.
    // Any other constant size is the bytes of one table sample (a PCM frame,
    // or a whole ADPCM packet when the table counts packets).
    const uint64_t spp = t->audio.samples_per_packet ? t->audio.samples_per_packet : 1;
    const uint64_t bpp = t->audio.bytes_per_packet ? t->audio.bytes_per_packet : 1;
    t->table = static_cast<uint8_t*>(mp4_dmx_io_malloc(size_t(t->chunk_count) * entry_size + 1));
    t->times = static_cast<int64_t*>(mp4_dmx_io_malloc(size_t(t->chunk_count) * sizeof(int64_t) + 1));
    if (!t->table || !t->times) return MP4DMX_ERROR_TABLE_MEMORY;
    uint64_t left = total;
    uint64_t sample = 0;
    int64_t time = 0;
    uint32_t n = 0;
    for (uint32_t ci = 0; ci < t->chunk_count && left; ++ci, ++n) {
      uint64_t samples = runs.samples(ci);
      if (samples > left) samples = left;
      left -= samples;
      uint64_t bytes = 0;
      if (t->constant_size == 1) {
        if (samples > UINT64_MAX / bpp) return MP4DMX_ERROR_EOF;
        bytes = samples * bpp / spp;
      } else if (t->constant_size) {
        bytes = samples * t->constant_size;  // both below 2^32
      } else {
        for (uint64_t k = 0; k < samples; ++k) bytes += sizes[sample + k];
      }
      sample += samples;
      t->entries = n + 1;
      if (!set_entry(t, n, chunks[ci], bytes)) return MP4DMX_ERROR_EOF;
      t->times[n] = time;
      const int64_t d = deltas.advance(samples);
      time = d > INT64_MAX - time ? INT64_MAX : time + d;
    }
    t->entries = n;
  } else {
    if (t->constant_size && !(c->options & MP4DMX_OPT_SIZE_UNKNOWN) &&
        total * t->constant_size > uint64_t(c->file_size))
      return MP4DMX_ERROR_EOF;
    // With the file size unknown a constant-size table is held to 4M samples
    // (38 hours at 30 frames per second).
    if (t->constant_size && (c->options & MP4DMX_OPT_SIZE_UNKNOWN) && total > (1u << 22))
      return MP4DMX_ERROR_TABLE_MEMORY;
    t->table = static_cast<uint8_t*>(mp4_dmx_io_malloc(size_t(total) * entry_size + 1));
    if (!t->table) return MP4DMX_ERROR_TABLE_MEMORY;
    if (stts_count > 1) {
      t->times = static_cast<int64_t*>(mp4_dmx_io_malloc(size_t(total) * sizeof(int64_t) + 1));
      if (!t->times) return MP4DMX_ERROR_TABLE_MEMORY;
    } else {
      t->constant_delta = delta;
    }
    uint32_t n = 0;
    int64_t time = 0;
    for (uint32_t ci = 0; ci < t->chunk_count && n < total; ++ci) {
      const uint32_t in_chunk = runs.samples(ci);
      int64_t offset = chunks[ci];
      for (uint32_t j = 0; j < in_chunk && n < total; ++j, ++n) {
        const uint32_t size = t->constant_size ? t->constant_size : sizes[n];
        t->entries = n + 1;
        if (!set_entry(t, n, offset, size)) return MP4DMX_ERROR_EOF;
        if (offset > INT64_MAX - size) return MP4DMX_ERROR_EOF;
        offset += size;
        if (t->times) {
          t->times[n] = time;
          const int64_t d = deltas.advance(1);
          time = d > INT64_MAX - time ? INT64_MAX : time + d;
        }
      }
    }
    t->entries = n;
  }
  mp4_dmx_array_clear(&t->sizes);
  mp4_dmx_array_clear(&t->stsc);
  mp4_dmx_array_clear(&t->chunks);
  return 0;
}

void mp4_dmx_clip_table(Mp4DmxContext* c, Mp4DmxTrack* t) {
  while (t->entries && mp4_dmx_entry_offset(t, t->entries - 1) >= c->file_size) --t->entries;
  if (t->kind != MP4DMX_KIND_VIDEO || !t->sync.data) return;
  const auto* s = reinterpret_cast<const uint32_t*>(t->sync.data);
  uint32_t kept = 0;
  for (uint32_t k = 0; k < t->sync_count; ++k)
    if (s[k] < t->entries) {
      ++kept;
      t->last_sync_ms = static_cast<int32_t>(mp4_dmx_to_ms(t, mp4_dmx_entry_time(t, s[k])));
    }
  t->kept_sync_count = kept;
}

int32_t mp4_dmx_get_stream(Mp4DmxContext* c, const mp4_dmx_getstream_t* in, mp4_dmx_outstream_t* out) {
  Mp4DmxTrack* t = nullptr;
  Mp4DmxReader* reader = nullptr;
  if (c->options & MP4DMX_OPT_ONE_HANDLE) {
    Mp4DmxTrack* v = c->video && c->video->next < c->video->entries ? c->video : nullptr;
    Mp4DmxTrack* a = c->audio && c->audio->next < c->audio->entries ? c->audio : nullptr;
    if (!v && !a) {
      c->video_done = c->audio_done = 1;
      return MP4DMX_ERROR_END_OF_FILE_ORDER;
    }
    t = !a || (v && mp4_dmx_entry_offset(v, v->next) <= mp4_dmx_entry_offset(a, a->next)) ? v : a;
    reader = &c->box_reader;
  } else if (in->kind == MP4DMX_KIND_VIDEO) {
    t = c->video;
    reader = c->video_reader;
    if (!t || t->next >= t->entries) return MP4DMX_ERROR_END_OF_VIDEO;
  } else if (in->kind == MP4DMX_KIND_AUDIO) {
    t = c->audio;
    reader = c->audio_reader;
    if (!t || t->next >= t->entries) return MP4DMX_ERROR_END_OF_AUDIO;
  } else {
    return MP4DMX_ERROR_STREAM_KIND;
  }
  const uint32_t i = t->next;
  const int64_t offset = mp4_dmx_entry_offset(t, i);
  const uint32_t size = mp4_dmx_entry_size(t, i);
  t->last_ms = mp4_dmx_to_ms(t, mp4_dmx_entry_time(t, i));
  t->current = i;
  t->next = i + 1;

  uint8_t* dst;
  if (in->buffer) {
    if (size > in->size) return MP4DMX_ERROR_MEMORY;
    c->user_buffer = in->buffer;
    c->user_size = in->size;
    dst = in->buffer;
  } else {
    if (size > c->sample_limit) return MP4DMX_ERROR_MEMORY;
    if (size > t->sample_capacity || !t->sample_buffer) {
      void* p = mp4_dmx_io_realloc(t->sample_buffer, size ? size : 1);
      if (!p) return MP4DMX_ERROR_RESIZE;
      t->sample_buffer = static_cast<uint8_t*>(p);
      mp4_dmx_io_memset(t->sample_buffer + t->sample_capacity, 0, (size ? size : 1) - t->sample_capacity);
      t->sample_capacity = size ? size : 1;
    }
    dst = t->sample_buffer;
  }
  // A sample the file does not hold (a recording cut short) is never read.
  if (!(c->options & MP4DMX_OPT_SIZE_UNKNOWN) && (offset > c->file_size || size > c->file_size - offset))
    return gMp4DmxLastErrorCode = MP4DMX_ERROR_EOF;
  if (mp4_dmx_bs_tell(reader) != offset || reader->valid == 0 || (c->options & MP4DMX_OPT_ONE_HANDLE)) {
    if (c->sample_seek(reader, offset) < 0) return MP4DMX_ERROR_POSITION;
  }
  if (size) {
    const int32_t rc = mp4_dmx_bs_read(reader, dst, size);
    if (rc < 0) return rc;
  }
  if (!in->buffer) t->sample_length = size;
  out->data = dst;
  out->length = size;
  out->kind = t->kind;
  out->time_ms = t->last_ms;
  out->zero1 = out->zero2 = 0;
  out->offset = offset;
  return 0;
}

namespace {

// First index in [0, n) whose time is at or after the target.
template <typename TimeOf>
uint32_t first_at_or_after(uint32_t n, int64_t target, TimeOf time_of) {
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (time_of(mid) < target)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

int32_t seek_track(Mp4DmxContext* c, Mp4DmxTrack* t, uint32_t time_ms, uint32_t options) {
  if (t->entries == 0) return end_code(t);
  if (time_ms < 1 && !(options & MP4DMX_SEEK_RELATIVE)) {
    t->next = t->current = 0;
    t->last_ms = 0;
    return 0;
  }
  const int64_t now = mp4_dmx_entry_time(t, t->current < t->entries ? t->current : 0);
  int64_t target = int64_t(time_ms) * t->media_time_scale / 1000;
  if (options & MP4DMX_SEEK_RELATIVE) target = now > INT64_MAX - target ? INT64_MAX : target + now;
  const bool forward = target >= now;
  uint32_t chosen;
  const auto* s = reinterpret_cast<const uint32_t*>(t->sync.data);
  if ((c->options & MP4DMX_OPT_SYNC_SEEK) && s && !t->chunk_mode) {
    // Sync samples past a clipped table are not there to land on.
    uint32_t n = t->sync_count;
    while (n && s[n - 1] >= t->entries) --n;
    if (n == 0 || target > mp4_dmx_entry_time(t, s[n - 1])) return MP4DMX_ERROR_POSITION;
    const auto time_of = [&](uint32_t k) { return mp4_dmx_entry_time(t, s[k]); };
    const uint32_t hi = first_at_or_after(n, target, time_of);
    const uint32_t lo = time_of(hi) == target || hi == 0 ? hi : hi - 1;
    chosen = s[forward ? hi : lo];
    if (chosen >= t->entries) return MP4DMX_ERROR_POSITION;
  } else {
    if (t->entries == 1 || target > mp4_dmx_entry_time(t, t->entries - 2)) {
      t->next = t->current = t->entries - 1;
      t->last_ms = mp4_dmx_to_ms(t, mp4_dmx_entry_time(t, t->next));
      return t->entries == 1 && target <= mp4_dmx_entry_time(t, 0) ? 0 : end_code(t);
    }
    const auto time_of = [&](uint32_t k) { return mp4_dmx_entry_time(t, k); };
    const uint32_t hi = first_at_or_after(t->entries, target, time_of);
    const uint32_t lo = time_of(hi) == target || hi == 0 ? hi : hi - 1;
    chosen = forward ? hi : lo;
  }
  t->next = t->current = chosen;
  t->last_ms = mp4_dmx_to_ms(t, mp4_dmx_entry_time(t, chosen));
  return 0;
}

// AAC takes each frame's first half from the frame before (the overlap):
// a sound track landing at a time begins one sample before the one the
// time falls in, so that the first sound played is decoded whole. What of
// it lies before the time is the player's to drop (it cuts the sound at
// the first picture's time).
void preroll_sound(Mp4DmxTrack* t, uint32_t time_ms) {
  if (!t || t->chunk_mode || t->entries == 0 || t->audio.format_tag != 0xAAC0 || time_ms == 0) return;
  const int64_t target = int64_t(time_ms) * t->media_time_scale / 1000;
  uint32_t k = t->current < t->entries ? t->current : t->entries - 1;
  while (k > 0 && mp4_dmx_entry_time(t, k) > target) --k;
  if (k > 0) --k;
  t->next = t->current = k;
  t->last_ms = mp4_dmx_to_ms(t, mp4_dmx_entry_time(t, k));
}

}  // namespace

int32_t mp4_dmx_seek(Mp4DmxContext* c, const mp4_dmx_seek_t* in, mp4_dmx_outstream_t* out) {
  Mp4DmxTrack* ref = c->video && c->video->entries >= 2 ? c->video : c->audio;
  if (!ref) ref = c->video;
  if (!ref) return MP4DMX_ERROR_NO_TRACK;
  const int32_t rc = seek_track(c, ref, in->time_ms, in->options);
  if (rc == 0 || rc == end_code(ref)) {
    // The other track follows to the absolute time the reference landed on.
    Mp4DmxTrack* other = ref == c->video ? c->audio : c->video;
    if (other) seek_track(c, other, ref->last_ms, 0);
    if (other && other->kind == MP4DMX_KIND_AUDIO) preroll_sound(other, ref->last_ms);
  }
  if (out) {
    out->data = c->user_buffer ? c->user_buffer : ref->sample_buffer;
    out->length = mp4_dmx_entry_size(ref, ref->next);
    out->kind = ref->kind;
    out->time_ms = ref->next < ref->entries ? mp4_dmx_to_ms(ref, mp4_dmx_entry_time(ref, ref->next)) : ref->last_ms;
    out->zero1 = out->zero2 = 0;
    out->offset = ref->next < ref->entries ? mp4_dmx_entry_offset(ref, ref->next) : 0;
  }
  return rc;
}
