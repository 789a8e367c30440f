// The trailer written at close: mdat size, the moov tree with the sample
// tables read back from their caches or temporary files, and the release of
// every resource, also after a failure.
#include "media/record/mp4mux/mp4mux_internal.h"

int32_t write_trailer(Mp4Mux* m);
int32_t mux_release(Mp4Mux* m);

namespace {

// A maker's copyright line; its length keeps the cprt box at 80 bytes.
constexpr char kBanner[] = "Copyright (C) 2012 ZEL Dash-Cam, MP4 Muxer.  All Rights Reserved.";
static_assert(sizeof(kBanner) - 1 == 65);

constexpr uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// A track lasts as long as its samples, from the first one's start to the
// last one's end: the sum of its time-to-sample deltas, here converted to
// another time scale (to the nearest unit).
uint64_t track_duration(const Mp4Track* t, uint32_t timescale) {
  if (timescale == t->timescale || t->timescale == 0) return t->duration;
  return (t->duration * timescale + t->timescale / 2) / t->timescale;
}

int32_t put_matrix(Mp4Bs* o) {
  for (uint32_t v : kMatrix) MP4_TRY(o->mux, bs_put_u32(o, v), nullptr);
  return 0;
}

int32_t put_zeros(Mp4Bs* o, int n) {
  for (int i = 0; i < n; ++i) MP4_TRY(o->mux, bs_write_1byte(o, 0), nullptr);
  return 0;
}

// Copies `bytes` of a table that spilled to its file into the output,
// through the table's own cache (free again once flushed).
int32_t bs_direct_copy(Mp4Mux* m, Mp4Bs* tab, uint64_t from, uint64_t bytes) {
  MP4_TRY(m, bs_seek(tab, from), "bs_direct_copy");
  while (bytes > 0) {
    const uint32_t n = static_cast<uint32_t>(bytes < tab->size ? bytes : tab->size);
    const size_t got = m->cb.read(tab->cache, 1, n, tab->file);
    if (got != n)
      return mux_trail(m, mux_set_error(m, MP4MUX_ERR_EOF, "the end of the file(bs_read_bytes)"), "bs_direct_copy");
    MP4_TRY(m, bs_write_bytes(&m->out, tab->cache, n), "bs_direct_copy");
    bytes -= n;
  }
  return 0;
}

// One sample-table box: its header, then the entries from the cache or
// the temporary file. With the append callback a spilled table is appended
// whole, its reserved head overwritten with the header.
int32_t write_table(Mp4Mux* m, Mp4Bs* tab, const uint8_t* head, uint32_t head_len, uint64_t bytes, const char* trail) {
  Mp4Bs* o = &m->out;
  const uint32_t reserve = m->cb.append ? head_len : 0;
  int64_t len = 0;
  if (m->cb.append && tab->file) {
    len = bs_length(tab);
    if (len < 0) return mux_trail(m, static_cast<int32_t>(len), trail);
  }
  // A table that holds more than its count (a frame refused half-way) is
  // copied entry by entry instead of appended whole.
  if (m->cb.append && tab->file && uint64_t(len) == reserve + bytes) {
    MP4_TRY(m, bs_seek(tab, 0), trail);
    MP4_TRY(m, bs_write_bytes(tab, head, head_len), trail);
    MP4_TRY(m, bs_write_flush(tab), trail);
    MP4_TRY(m, bs_write_flush(o), trail);
    const uint64_t pos = bs_pos(o);
    if (bs_file_seek(m, tab->file, 0, SEEK_SET) != 0 || bs_file_seek(m, o->file, pos, SEEK_SET) != 0)
      return mux_trail(m, mux_set_error(m, MP4MUX_ERR_APPEND, nullptr), "append_file");
    const int64_t appended = m->cb.append(o->file, tab->file, 0);
    if (appended != len) {
      mux_set_error(m, MP4MUX_ERR_APPEND, nullptr);
      mux_trail(m, MP4MUX_ERR_APPEND, "append_file");
      return mux_trail(m, MP4MUX_ERR_APPEND, trail);
    }
    MP4_TRY(m, bs_seek(o, pos + static_cast<uint64_t>(len)), trail);
    return 0;
  }
  MP4_TRY(m, bs_write_bytes(o, head, head_len), trail);
  if (!tab->file) {
    if (tab->fill < reserve + bytes)
      return mux_trail(m, mux_set_error(m, MP4MUX_ERR_INVALID, "invalid data: table shorter than its count"), trail);
    MP4_TRY(m, bs_write_bytes(o, tab->cache + reserve, static_cast<size_t>(bytes)), trail);
    return 0;
  }
  MP4_TRY(m, bs_write_flush(tab), trail);
  MP4_TRY(m, bs_direct_copy(m, tab, reserve, bytes), trail);
  return 0;
}

struct Head {
  uint8_t b[20];
  uint32_t n = 0;
  void u32(uint32_t v) {
    b[n++] = uint8_t(v >> 24), b[n++] = uint8_t(v >> 16), b[n++] = uint8_t(v >> 8), b[n++] = uint8_t(v);
  }
  void tag(const char* t) {
    for (int i = 0; i < 4; ++i) b[n++] = uint8_t(t[i]);
  }
};

int32_t write_stbl_box(Mp4Mux* m, Mp4Track* t) {
  Mp4Bs* o = &m->out;
  uint64_t stbl;
  MP4_TRY(m, box_open(o, "stbl", &stbl), nullptr);
  MP4_TRY(m, write_stsd_box(m, t), nullptr);
  // Every sample is its own chunk.
  MP4_TRY(m, bs_put_u32(o, 28), nullptr);
  MP4_TRY(m, bs_put_tag(o, "stsc"), nullptr);
  MP4_TRY(m, bs_put_u32(o, 0), nullptr);
  MP4_TRY(m, bs_put_u32(o, 1), nullptr);
  MP4_TRY(m, bs_put_u32(o, 1), nullptr);
  MP4_TRY(m, bs_put_u32(o, 1), nullptr);
  MP4_TRY(m, bs_put_u32(o, 1), nullptr);

  // Under the maker's "zlud" header box the 32-bit chunk-offset and the
  // sample-size boxes trade their types; the maker's player trades them back
  // when it sees that box.
  const uint32_t esz = m->offsets32 ? 4 : 8;
  Head h;
  h.u32(t->samples * esz + 16);
  h.tag(!m->offsets32 ? "co64" : m->maker_box ? "stsz" : "stco");
  h.u32(0);
  h.u32(t->samples);
  MP4_TRY(m, write_table(m, &t->stco, h.b, h.n, uint64_t(t->samples) * esz, "write_stco_box"), nullptr);

  h = Head();
  h.u32(t->samples * 4 + 20);
  h.tag(m->maker_box ? "stco" : "stsz");
  h.u32(0);
  h.u32(0);
  h.u32(t->samples);
  MP4_TRY(m, write_table(m, &t->stsz, h.b, h.n, uint64_t(t->samples) * 4, "write_stsz_box"), nullptr);

  if (t->type == MP4MUX_STREAM_VIDEO && t->syncs > 0 && t->syncs <= t->samples) {
    h = Head();
    h.u32(t->syncs * 4 + 16);
    h.tag("stss");
    h.u32(0);
    h.u32(t->syncs);
    MP4_TRY(m, write_table(m, &t->stss, h.b, h.n, uint64_t(t->syncs) * 4, "write_stss_box"), nullptr);
  }

  if (t->runs > 0) {
    h = Head();
    h.u32((t->runs + 2) * 8);
    h.tag("stts");
    h.u32(0);
    h.u32(t->runs);
    MP4_TRY(m, write_table(m, &t->stts_dts, h.b, h.n, uint64_t(t->runs) * 8, "write_stts_box"), nullptr);
  } else {
    // A track without samples: one entry of no samples.
    MP4_TRY(m, bs_put_u32(o, 24), "write_stts_box");
    MP4_TRY(m, bs_put_tag(o, "stts"), "write_stts_box");
    MP4_TRY(m, bs_put_u32(o, 0), "write_stts_box");
    MP4_TRY(m, bs_put_u32(o, 1), "write_stts_box");
    MP4_TRY(m, bs_put_u32(o, 0), "write_stts_box");
    MP4_TRY(m, bs_put_u32(o, 0), "write_stts_box");
  }
  return box_close(o, stbl);
}

int32_t write_minf_box(Mp4Mux* m, Mp4Track* t) {
  Mp4Bs* o = &m->out;
  uint64_t minf;
  MP4_TRY(m, box_open(o, "minf", &minf), nullptr);
  if (t->type == MP4MUX_STREAM_VIDEO) {
    MP4_TRY(m, bs_put_u32(o, 20), nullptr);
    MP4_TRY(m, bs_put_tag(o, "vmhd"), nullptr);
    MP4_TRY(m, bs_put_u32(o, 1), nullptr);
    MP4_TRY(m, put_zeros(o, 8), nullptr);
  } else {
    MP4_TRY(m, bs_put_u32(o, 16), nullptr);
    MP4_TRY(m, bs_put_tag(o, "smhd"), nullptr);
    MP4_TRY(m, bs_put_u32(o, 0), nullptr);
    MP4_TRY(m, bs_put_u32(o, 0), nullptr);
  }
  MP4_TRY(m, bs_put_u32(o, 36), nullptr);
  MP4_TRY(m, bs_put_tag(o, "dinf"), nullptr);
  MP4_TRY(m, bs_put_u32(o, 28), nullptr);
  MP4_TRY(m, bs_put_tag(o, "dref"), nullptr);
  MP4_TRY(m, bs_put_u32(o, 0), nullptr);
  MP4_TRY(m, bs_put_u32(o, 1), nullptr);
  MP4_TRY(m, bs_put_u32(o, 12), nullptr);
  MP4_TRY(m, bs_put_tag(o, "url "), nullptr);
  MP4_TRY(m, bs_put_u32(o, 1), nullptr);
  MP4_TRY(m, write_stbl_box(m, t), "write_stbl_box");
  return box_close(o, minf);
}

int32_t write_mdia_box(Mp4Mux* m, Mp4Track* t) {
  Mp4Bs* o = &m->out;
  uint64_t mdia;
  MP4_TRY(m, box_open(o, "mdia", &mdia), nullptr);
  const uint64_t dur = track_duration(t, t->timescale);
  const bool v1 = dur >= 0x7FFFFFFF;
  MP4_TRY(m, bs_put_u32(o, v1 ? 44 : 32), nullptr);
  MP4_TRY(m, bs_put_tag(o, "mdhd"), nullptr);
  MP4_TRY(m, bs_put_u32(o, v1 ? 0x01000000 : 0), nullptr);
  if (v1) {
    MP4_TRY(m, bs_put_u64(o, m->creation_time), nullptr);
    MP4_TRY(m, bs_put_u64(o, m->creation_time), nullptr);
    MP4_TRY(m, bs_put_u32(o, t->timescale), nullptr);
    MP4_TRY(m, bs_put_u64(o, dur), nullptr);
  } else {
    MP4_TRY(m, bs_put_u32(o, static_cast<uint32_t>(m->creation_time)), nullptr);
    MP4_TRY(m, bs_put_u32(o, static_cast<uint32_t>(m->creation_time)), nullptr);
    MP4_TRY(m, bs_put_u32(o, t->timescale), nullptr);
    MP4_TRY(m, bs_put_u32(o, static_cast<uint32_t>(dur)), nullptr);
  }
  MP4_TRY(m, bs_put_u16(o, t->language), nullptr);
  MP4_TRY(m, bs_put_u16(o, 0), nullptr);

  MP4_TRY(m, bs_put_u32(o, 33), nullptr);
  MP4_TRY(m, bs_put_tag(o, "hdlr"), nullptr);
  MP4_TRY(m, bs_put_u32(o, 0), nullptr);
  if (m->brand_mode == 1) {
    MP4_TRY(m, bs_put_tag(o, "mhlr"), nullptr);
  } else {
    MP4_TRY(m, bs_put_u32(o, 0), nullptr);
  }
  MP4_TRY(m, bs_put_tag(o, t->type == MP4MUX_STREAM_VIDEO ? "vide" : "soun"), nullptr);
  MP4_TRY(m, put_zeros(o, 13), nullptr);
  MP4_TRY(m, write_minf_box(m, t), "write_minf_box");
  return box_close(o, mdia);
}

int32_t write_trak_box(Mp4Mux* m, Mp4Track* t, uint32_t movie_scale) {
  Mp4Bs* o = &m->out;
  uint64_t trak;
  MP4_TRY(m, box_open(o, "trak", &trak), nullptr);
  const uint64_t dur = track_duration(t, movie_scale);
  const bool v1 = dur >= 0x7FFFFFFF;
  MP4_TRY(m, bs_put_u32(o, v1 ? 104 : 92), nullptr);
  MP4_TRY(m, bs_put_tag(o, "tkhd"), nullptr);
  MP4_TRY(m, bs_put_u32(o, (v1 ? 0x01000000u : 0u) | 15u), nullptr);
  if (v1) {
    MP4_TRY(m, bs_put_u64(o, m->creation_time), nullptr);
    MP4_TRY(m, bs_put_u64(o, m->creation_time), nullptr);
    MP4_TRY(m, bs_put_u32(o, t->number), nullptr);
    MP4_TRY(m, bs_put_u32(o, 0), nullptr);
    MP4_TRY(m, bs_put_u64(o, dur), nullptr);
  } else {
    MP4_TRY(m, bs_put_u32(o, static_cast<uint32_t>(m->creation_time)), nullptr);
    MP4_TRY(m, bs_put_u32(o, static_cast<uint32_t>(m->creation_time)), nullptr);
    MP4_TRY(m, bs_put_u32(o, t->number), nullptr);
    MP4_TRY(m, bs_put_u32(o, 0), nullptr);
    MP4_TRY(m, bs_put_u32(o, static_cast<uint32_t>(dur)), nullptr);
  }
  MP4_TRY(m, put_zeros(o, 8), nullptr);
  MP4_TRY(m, bs_put_u32(o, 0), nullptr);  // layer, alternate group
  MP4_TRY(m, bs_put_u16(o, t->type == MP4MUX_STREAM_AUDIO ? 0x0100 : 0), nullptr);
  MP4_TRY(m, bs_put_u16(o, 0), nullptr);
  MP4_TRY(m, put_matrix(o), nullptr);
  MP4_TRY(m, bs_put_u32(o, t->type == MP4MUX_STREAM_VIDEO ? t->width << 16 : 0), nullptr);
  MP4_TRY(m, bs_put_u32(o, t->type == MP4MUX_STREAM_VIDEO ? t->height << 16 : 0), nullptr);
  MP4_TRY(m, write_mdia_box(m, t), "write_mdia_box");
  MP4_TRY(m, box_close(o, trak), "update_trak_size");
  return 0;
}

int32_t write_user_box_back(Mp4Mux* m, Mp4UserBox* b) {
  Mp4Bs* o = &m->out;
  MP4_TRY(m, bs_put_u32(o, b->bytes + 8), nullptr);
  MP4_TRY(m, bs_put_u32_le(o, b->type), nullptr);
  if (!b->bs.file) return bs_write_bytes(o, b->bs.cache, b->bytes) < 0 ? m->err.code : 0;
  MP4_TRY(m, bs_write_flush(&b->bs), nullptr);
  return bs_direct_copy(m, &b->bs, 0, b->bytes);
}

int32_t write_zelmar_udta_box(Mp4Mux* m) {
  Mp4Bs* o = &m->out;
  uint64_t start;
  MP4_TRY(m, box_open(o, "name", &start), nullptr);
  MP4_TRY(m, bs_put_u32(o, 0), nullptr);
  MP4_TRY(m, bs_write_1byte(o, 0), nullptr);
  MP4_TRY(m, bs_write_bytes(o, "ARM_LNX - ", 10), nullptr);
  MP4_TRY(m, bs_write_bytes(o, MP4MUX_VERSION_TEXT, 17), nullptr);  // with its terminating zero
  MP4_TRY(m, bs_write_bytes(o, " - ", 3), nullptr);
  MP4_TRY(m, bs_write_bytes(o, MP4MUX_DATE_TEXT, 8), nullptr);
  MP4_TRY(m, bs_write_1byte(o, 0), nullptr);
  return box_close(o, start);
}

int32_t write_moov_box(Mp4Mux* m) {
  Mp4Bs* o = &m->out;
  // Numbers 1, 2, ... go to the tracks with samples; an empty track keeps
  // the caller's number unless that is 0 or already given.
  uint32_t next = 1;
  for (uint32_t i = 0; i < m->track_count; ++i)
    if (m->tracks[i]->samples) m->tracks[i]->number = next++;
  for (uint32_t i = 0; i < m->track_count; ++i) {
    Mp4Track* t = m->tracks[i];
    if (t->samples) continue;
    bool taken = t->number == 0;
    for (uint32_t j = 0; j < m->track_count; ++j)
      if (j != i && m->tracks[j]->samples && m->tracks[j]->number == t->number) taken = true;
    if (taken) t->number = next++;
  }
  uint32_t max_number = 0;
  for (uint32_t i = 0; i < m->track_count; ++i)
    if (m->tracks[i]->number > max_number) max_number = m->tracks[i]->number;
  const uint32_t movie_scale = m->tracks[m->track_count - 1]->timescale;
  // The movie lasts as long as its longest track, in the movie's own time
  // scale (comparing durations in the tracks' own scales would let a 90 kHz
  // video outweigh a longer 8 kHz sound track).
  uint64_t dur = 0;
  for (uint32_t i = 0; i < m->track_count; ++i) {
    const uint64_t d = track_duration(m->tracks[i], movie_scale);
    if (m->tracks[i]->samples && d > dur) dur = d;
  }
  uint64_t moov;
  MP4_TRY(m, box_open(o, "moov", &moov), nullptr);
  const bool v1 = dur >= 0x7FFFFFFF;
  MP4_TRY(m, bs_put_u32(o, v1 ? 120 : 108), nullptr);
  MP4_TRY(m, bs_put_tag(o, "mvhd"), nullptr);
  MP4_TRY(m, bs_put_u32(o, v1 ? 0x01000000 : 0), nullptr);
  if (v1) {
    MP4_TRY(m, bs_put_u64(o, m->creation_time), nullptr);
    MP4_TRY(m, bs_put_u64(o, m->creation_time), nullptr);
    MP4_TRY(m, bs_put_u32(o, movie_scale), nullptr);
    MP4_TRY(m, bs_put_u64(o, dur), nullptr);
  } else {
    MP4_TRY(m, bs_put_u32(o, static_cast<uint32_t>(m->creation_time)), nullptr);
    MP4_TRY(m, bs_put_u32(o, static_cast<uint32_t>(m->creation_time)), nullptr);
    MP4_TRY(m, bs_put_u32(o, movie_scale), nullptr);
    MP4_TRY(m, bs_put_u32(o, static_cast<uint32_t>(dur)), nullptr);
  }
  MP4_TRY(m, bs_put_u32(o, 0x00010000), nullptr);
  MP4_TRY(m, bs_put_u16(o, 0x0100), nullptr);
  MP4_TRY(m, put_zeros(o, 10), nullptr);
  MP4_TRY(m, put_matrix(o), nullptr);
  MP4_TRY(m, put_zeros(o, 24), nullptr);
  MP4_TRY(m, bs_put_u32(o, max_number + 1), nullptr);
  static constexpr int32_t kOrder[2] = {MP4MUX_STREAM_AUDIO, MP4MUX_STREAM_VIDEO};
  for (int32_t type : kOrder)
    for (uint32_t i = 0; i < m->track_count; ++i)
      if (m->tracks[i]->type == type) MP4_TRY(m, write_trak_box(m, m->tracks[i], movie_scale), "write_trak_box");
  uint64_t udta;
  MP4_TRY(m, box_open(o, "udta", &udta), nullptr);
  if (!m->per_frame) {
    MP4_TRY(m, bs_put_u32(o, 80), nullptr);
    MP4_TRY(m, bs_put_tag(o, "cprt"), nullptr);
    MP4_TRY(m, bs_put_u32(o, 0), nullptr);
    MP4_TRY(m, bs_put_u16(o, 0x15C7), nullptr);
    MP4_TRY(m, bs_write_bytes(o, kBanner, 65), nullptr);
    MP4_TRY(m, bs_write_1byte(o, 0), nullptr);
    MP4_TRY(m, write_zelmar_udta_box(m), "write_zelmar_udta_box");
  } else {
    for (uint32_t i = 0; i < m->user_box_count; ++i)
      MP4_TRY(m, write_user_box_back(m, &m->user_boxes[i]), "write_userdata_per_frame");
  }
  MP4_TRY(m, box_close(o, udta), nullptr);
  MP4_TRY(m, box_close(o, moov), nullptr);
  return 0;
}

int32_t close_temp(Mp4Mux* m, Mp4Bs* bs, const char* trail, int32_t* first) {
  if (!bs->file) return 0;
  const int32_t r = bs_close(bs);
  if (r < 0) {
    mux_trail(m, r, trail);
    if (*first == 0) *first = r;
  }
  if (m->cb.unlink) m->cb.unlink(bs->name);
  return r;
}

}  // namespace

int32_t write_trailer(Mp4Mux* m) {
  Mp4Bs* o = &m->out;
  if (!o->file || !o->cache) return 0;
  uint32_t samples = 0;
  for (uint32_t i = 0; i < m->track_count; ++i) samples += m->tracks[i]->samples;
  if (samples == 0 || m->track_count == 0) return bs_write_flush(o);
  for (uint32_t i = 0; i < m->track_count; ++i) {
    Mp4Track* t = m->tracks[i];
    if (t->samples == 0) continue;
    // A frame refused half-way may have left (part of) the open run in the
    // table already; the runs appended here go right after the counted ones.
    if (m->tables_lost) MP4_TRY(m, bs_cut(&t->stts_dts, (m->cb.append ? 16u : 0u) + uint64_t(t->runs) * 8), nullptr);
    if (!t->counted) {
      // The last frame timed by stamps has no next one to end it: it lasts
      // as long as the frame before it, or, alone, one frame of the nominal
      // rate (sound: 0).
      if (t->run_open) {
        ++t->run_count;
        t->duration += t->run_delta;
      } else {
        const uint32_t rate = t->type == MP4MUX_STREAM_VIDEO ? t->rate : 0;
        t->run_open = true;
        t->run_count = 1;
        t->run_delta = rate ? static_cast<uint32_t>((uint64_t(t->timescale) * 1000 + rate / 2) / rate) : 0;
        t->duration += t->run_delta;
      }
    }
    if (t->run_open) {
      MP4_TRY(m, bs_put_u32(&t->stts_dts, t->run_count), nullptr);
      MP4_TRY(m, bs_put_u32(&t->stts_dts, t->run_delta), nullptr);
      ++t->runs;
      t->run_samples += t->run_count;
      t->run_open = false;
    }
  }
  // The mdat reaches up to the moov: normally the sample bytes plus its
  // head, but also the remains of a frame whose write failed half-way,
  // which would otherwise make the moov unreachable.
  const uint64_t mdat_size = bs_pos(o) - m->mdat_pos;
  if (mdat_size <= 0xFFFFFFFFull) MP4_TRY(m, bs_patch_u32(o, m->mdat_pos, static_cast<uint32_t>(mdat_size)), nullptr);
  if (m->moov_mode) {
    // The caller's buffer becomes the output cache for the moov.
    MP4_TRY(m, bs_write_flush(o), nullptr);
    o->cache = m->moov_buf;
    o->size = m->moov_mode == 2 ? (m->moov_size / 2) & ~3u : m->moov_size;
  }
  MP4_TRY(m, write_moov_box(m), "write_moov_box");
  MP4_TRY(m, bs_write_flush(o), nullptr);
  return 0;
}

int32_t mux_release(Mp4Mux* m) {
  int32_t first = 0;
  for (uint32_t i = 0; i < m->track_count; ++i) {
    Mp4Track* t = m->tracks[i];
    if (t->config) m->cb.free(t->config);
    close_temp(m, &t->stco, "mp4_mux_close.&p_track->m_BsSTCO", &first);
    close_temp(m, &t->stss, "mp4_mux_close.&p_track->m_BsSTSS", &first);
    close_temp(m, &t->stsz, "mp4_mux_close.&p_track->m_BsSTSZ", &first);
    close_temp(m, &t->stts_dts, "mp4_mux_close.&p_track->m_BsSTTSDts", &first);
    m->cb.free(t);
  }
  m->track_count = 0;
  if (m->own_cache && m->cache) m->cb.free(m->cache);
  for (uint32_t i = 0; i < m->user_box_count; ++i) {
    Mp4UserBox& b = m->user_boxes[i];
    close_temp(m, &b.bs, "mp4_mux_close.&p_track->m_BsCTTSDts", &first);
    if (b.bs.cache) m->cb.free(b.bs.cache);
  }
  if (m->user_boxes) m->cb.free(m->user_boxes);
  if (m->out.file) {
    if (m->caller_output) {
      if (m->cb.flush) m->cb.flush(m->out.file);
    } else {
      const int32_t r = bs_close(&m->out);
      if (r < 0) {
        mux_trail(m, r, "mp4_mux_close.&pstMp4Mux->m_Bs");
        if (first == 0) first = r;
      }
    }
  }
  if (m->temp_dir[0]) m->cb.remove_dir(m->temp_dir);
  m->cb.free(m);
  return first;
}
