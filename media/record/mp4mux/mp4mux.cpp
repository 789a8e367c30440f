// The muxer's entry: open, frames, per-frame user data, error report and
// close. The box tree written at close is in mp4mux_moov.cpp.
#include "media/record/mp4mux/mp4mux_internal.h"

// Declared outside the unnamed namespace so that they keep external linkage. The close operation
// calls the first and then, whatever its result, the second.
int32_t write_trailer(Mp4Mux* m);
int32_t mux_release(Mp4Mux* m);

namespace {

// "<folder>/<name>" into out (the bare name without a folder).
void join_path(char* out, size_t size, const char* folder, const char* name) {
  size_t n = 0;
  // Stops one byte short of size, so the terminator below fits; a longer path is cut. size must be
  // at least 1.
  auto put = [&](const char* s) {
    while (*s && n + 1 < size) out[n++] = *s++;
  };
  if (folder && *folder) {
    put(folder);
    put("/");
  }
  put(name);
  out[n] = 0;
}

void format_long(char* out, long v) {
  char tmp[24];
  int n = 0;
  // The negation is done in unsigned arithmetic, because the lowest long has no positive
  // counterpart and negating it directly would overflow.
  unsigned long u = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  // Digits come out lowest first and are reversed below. The body runs at least once, so 0 prints
  // as "0".
  do tmp[n++] = static_cast<char>('0' + u % 10), u /= 10;
  while (u);
  char* p = out;
  if (v < 0) *p++ = '-';
  while (n) *p++ = tmp[--n];
  *p = 0;
}

// Folds the four characters byte by byte, which makes the result independent of their order in the
// word. "H264" turns into "h264" and is then stored as "avc1", the type that mp4_mux_putframe
// tests for.
uint32_t fold_lower(uint32_t type) {
  uint32_t r = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t c = type >> (8 * i) & 0xFF;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    r |= c << (8 * i);
  }
  return r == mp4mux_fourcc("h264") ? mp4mux_fourcc("avc1") : r;
}

uint16_t pack_language(const char* l) {
  // Anything but three lower-case letters would pack into a meaningless
  // code: such tracks are marked undetermined.
  const bool ok = l && l[0] >= 'a' && l[0] <= 'z' && l[1] >= 'a' && l[1] <= 'z' && l[2] >= 'a' && l[2] <= 'z';
  const char* s = ok ? l : "und";
  // Five bits a letter, with 'a' as 1. "und" is 21 * 1024 + 14 * 32 + 4 = 21956.
  return static_cast<uint16_t>((s[0] - 0x60) * 1024 + (s[1] - 0x60) * 32 + (s[2] - 0x60));
}

// Gives the mode after seeing one more brand: a brand it does not know leaves the mode as it was.
// "mp4v" keeps modes 2 to 4 and turns the others into 0, so a "3gp4" file that also lists "mp4v"
// stays in mode 2.
int brand_mode_of(uint32_t b, int mode) {
  if (b == mp4mux_fourcc("qt  ")) return 1;
  if (b == mp4mux_fourcc("3gp4")) return 2;
  if (b == mp4mux_fourcc("MSNV")) return 3;
  if (b == mp4mux_fourcc("3g2a")) return 4;
  if (b == mp4mux_fourcc("mp4v")) return mode >= 2 && mode <= 4 ? mode : 0;
  return mode;
}

int32_t copy_config(Mp4Mux* m, Mp4Track* t, const uint8_t* data, uint32_t len, const char* what) {
  // No data is not an error. The track's config then stays null, which mp4_mux_putframe takes as
  // the sign to build one from the first frame where it can.
  if (!data || len == 0) return 0;
  t->config = static_cast<uint8_t*>(m->cb.allocate(len));
  if (!t->config) return mux_set_error(m, MP4MUX_ERR_MEMORY, what);
  m->cb.copy(t->config, data, len);
  t->config_len = len;
  return 0;
}

void init_table(Mp4Mux* m, Mp4Bs* bs, uint8_t* cache, uint32_t size, const char* name) {
  char path[kMp4MuxPathMax];
  join_path(path, sizeof(path), m->temp_dir, name);
  bs_init(bs, m, cache, size, path);
}

// Room for the box header, so that a spilled table can be handed to the
// append callback whole, with the header written over the reserve.
int32_t reserve_header(Mp4Mux* m, Mp4Bs* bs, uint32_t bytes) {
  // The reserve is needed for the append path alone; without that callback a table starts directly
  // with its entries.
  if (!m->cb.append) return 0;
  // Sized for the longest reserve, the 20 bytes of the sample-size table.
  static const uint8_t zeros[20] = {};
  return bs_write_bytes(bs, zeros, bytes);
}

// A zeroed track, owned by the state from here on (released with it).
Mp4Track* new_track(Mp4Mux* m, int32_t type) {
  auto* t = static_cast<Mp4Track*>(m->cb.allocate(sizeof(Mp4Track)));
  if (!t) return nullptr;
  m->cb.fill(t, 0, sizeof(Mp4Track));
  m->tracks[m->track_count++] = t;
  t->type = type;
  return t;
}

// Adds at most one sound and one video track, the sound track first. A track is already listed in
// m->tracks when a later step fails, so an error return needs no clean-up here.
int32_t add_tracks(Mp4Mux* m, const Mp4MuxStreamInfo* si) {
  const uint32_t mask = m->cb.track_mask;
  if (mask & MP4MUX_TRACK_AUDIO) {
    Mp4Track* t = new_track(m, MP4MUX_STREAM_AUDIO);
    if (!t) return mux_set_error(m, MP4MUX_ERR_MEMORY, "Insufficient memory of add_track");
    t->number = si->audio.track;
    t->sample_rate = si->audio.sample_rate;
    t->bits = si->audio.bits;
    t->channels = si->audio.channels;
    t->tag = si->audio.format_tag;
    // One tick is one audio sample, so the sample count of a frame is its duration without
    // conversion.
    t->timescale = si->audio.sample_rate;
    t->language = pack_language(si->language);
    MP4_TRY(m,
            copy_config(m, t, si->audio.config, si->audio.config_len, "Insufficient memory of audio m_pbyCodecPrivate"),
            nullptr);
    // With a zero time scale ticks_at would turn every time stamp into tick 0.
    if (t->timescale == 0) return mux_set_error(m, MP4MUX_ERR_INVALID, "invalid data: audio sample rate is zero");
    t->counted = audio_counted(t->tag);
    // Sound frames mostly last alike, so their runs are few: an eighth of
    // the area holds them, the offsets and sizes share the rest.
    const uint32_t a = m->audio_table_size;
    // The parts are rounded down to multiples of 4 and the run table takes what is left. An area
    // of 1000 bytes gives runs = 124, half = 436 and 1000 - 872 = 128 bytes for the run table.
    const uint32_t runs = a / 8 & ~3u;
    const uint32_t half = (a - runs) / 2 & ~3u;
    init_table(m, &t->stco, m->audio_area, half, "a_stco.tmp");
    init_table(m, &t->stsz, m->audio_area + half, half, "a_stsz.tmp");
    init_table(m, &t->stts_dts, m->audio_area + 2 * half, a - 2 * half, "a_stts_dts.tmp");
    // The reserves must be the first bytes of their tables, so they go in before any frame can add
    // an entry.
    MP4_TRY(m, reserve_header(m, &t->stco, 16), nullptr);
    MP4_TRY(m, reserve_header(m, &t->stsz, 20), nullptr);
    MP4_TRY(m, reserve_header(m, &t->stts_dts, 16), nullptr);
    stsd_choose(m, t);
    // moov_estimate collects the size of the boxes that do not grow with the frames;
    // mp4_mux_putframe adds the growing part to it.
    m->moov_estimate += 345 + t->entry_extra;
  }
  if (mask & MP4MUX_TRACK_VIDEO) {
    // The language belongs to the sound track; the video's stays 0.
    Mp4Track* t = new_track(m, MP4MUX_STREAM_VIDEO);
    if (!t) return mux_set_error(m, MP4MUX_ERR_MEMORY, "Insufficient memory of add_track");
    t->number = si->video.track;
    t->entry_type = fold_lower(si->video.type);
    t->width = si->video.width;
    t->height = si->video.height;
    t->rate = si->video.rate;
    t->timescale = 90000;
    MP4_TRY(m,
            copy_config(m, t, si->video.config, si->video.config_len, "Insufficient memory of video m_pbyCodecPrivate"),
            nullptr);
    const uint32_t v = m->video_table_size;
    // Three tenths each for offsets, sizes and runs, and the remainder for the sync table: 1000
    // bytes split into 300, 300, 300 and 100. The product is formed in 64 bits because v * 3 can
    // pass 32 bits.
    const uint32_t w = static_cast<uint32_t>(uint64_t(v) * 3 / 10) & ~3u;
    uint8_t* a = m->video_area;
    init_table(m, &t->stco, a, w, "v_stco.tmp");
    init_table(m, &t->stsz, a + w, w, "v_stsz.tmp");
    init_table(m, &t->stts_dts, a + 2 * w, w, "v_stts_dts.tmp");
    init_table(m, &t->stss, a + 3 * w, v - 3 * w, "v_stss.tmp");
    MP4_TRY(m, reserve_header(m, &t->stco, 16), nullptr);
    MP4_TRY(m, reserve_header(m, &t->stsz, 20), nullptr);
    MP4_TRY(m, reserve_header(m, &t->stts_dts, 16), nullptr);
    MP4_TRY(m, reserve_header(m, &t->stss, 16), nullptr);
    stsd_choose(m, t);
    m->moov_estimate += 443 + t->entry_extra;
  }
  return 0;
}

// Prepares one spillable stream for each user box when user data arrives frame by frame.
// put_userdata finds the streams again by their type.
int32_t add_user_boxes(Mp4Mux* m) {
  const uint32_t n = m->user_desc_count;
  if (n == 0) return 0;
  m->user_boxes = static_cast<Mp4UserBox*>(m->cb.allocate(sizeof(Mp4UserBox) * n));
  if (!m->user_boxes) return mux_set_error(m, MP4MUX_ERR_MEMORY, "Insufficient memory to allocate");
  m->cb.fill(m->user_boxes, 0, sizeof(Mp4UserBox) * n);
  for (uint32_t i = 0; i < n; ++i) {
    const Mp4MuxUserData& d = m->user_desc[i];
    Mp4UserBox& b = m->user_boxes[i];
    // The stream is set up empty and counted before anything can fail, so user_box_count covers
    // just boxes whose stream is initialised, also after an error halfway.
    bs_init(&b.bs, m, nullptr, 0, nullptr);
    ++m->user_box_count;
    if (!d.data) return mux_set_error(m, MP4MUX_ERR_INVALID, "invalid data: user box without a type");
    const auto* ty = static_cast<const uint8_t*>(d.data);
    // The type comes from the first four bytes of the entry's data, first byte lowest. The entry's
    // box number serves merely to name the temporary file.
    b.type = uint32_t(ty[0]) | uint32_t(ty[1]) << 8 | uint32_t(ty[2]) << 16 | uint32_t(ty[3]) << 24;
    const uint32_t size = d.size ? d.size : kMp4MuxUserCacheDefault;
    auto* cache = static_cast<uint8_t*>(m->cb.allocate(size));
    if (!cache) return mux_set_error(m, MP4MUX_ERR_MEMORY, "Insufficient memory to allocate");
    m->cb.fill(cache, 0, size);
    // The boxes are usually all named after their parent; a second box of
    // the same number gets the entry index too, so their files stay apart.
    char name[64];
    // The number is printed as a signed 32-bit value, so one with the top bit set yields a name
    // with a leading minus.
    format_long(name, static_cast<long>(static_cast<int32_t>(d.box)));
    for (uint32_t j = 0; j < i; ++j)
      if (m->user_desc[j].box == d.box) {
        const size_t l = mp4_util_strlen(name);
        // If entry 3 repeats the box number 5 of an earlier entry, its file is "5_3.tmp". Sign,
        // digits, index and suffix stay well within the 64 bytes.
        name[l] = '_';
        format_long(name + l + 1, static_cast<long>(i));
        break;
      }
    mp4_util_strcat(name, ".tmp");
    char path[kMp4MuxPathMax];
    join_path(path, sizeof(path), m->temp_dir, name);
    // Replaces the empty stream from above now that its cache and path exist.
    bs_init(&b.bs, m, cache, size, path);
  }
  return 0;
}

int32_t write_ftyp(Mp4Mux* m) {
  Mp4Bs* o = &m->out;
  const Mp4MuxBrand* br = m->brand;
  if (!br) {
    // Size, type, major brand, minor version and one compatible brand, four bytes each, make 20.
    MP4_TRY(m, bs_put_u32(o, 20), nullptr);
    MP4_TRY(m, bs_put_tag(o, "ftyp"), nullptr);
    MP4_TRY(m, bs_put_tag(o, "isom"), nullptr);
    MP4_TRY(m, bs_put_u32(o, 512), nullptr);
    MP4_TRY(m, bs_put_tag(o, "isom"), nullptr);
    m->brand_mode = 0;
    return 0;
  }
  uint64_t start;
  MP4_TRY(m, box_open(o, "ftyp", &start), nullptr);
  // Brands go out low byte first, so a code with its first letter in the low byte reads as text in
  // the file. The minor version is a number and goes out high byte first.
  MP4_TRY(m, bs_put_u32_le(o, br->major), nullptr);
  MP4_TRY(m, bs_put_u32(o, br->minor), nullptr);
  int mode = brand_mode_of(br->major, 0);
  for (uint32_t i = 0; br->compatible && i < br->count; ++i) {
    MP4_TRY(m, bs_put_u32_le(o, br->compatible[i]), nullptr);
    // Once a brand has selected mode 1, later ones cannot change it. Otherwise the last brand that
    // is recognised decides.
    if (mode != 1) mode = brand_mode_of(br->compatible[i], mode);
  }
  m->brand_mode = mode;
  return box_close(o, start);
}

int32_t write_mdat_box_head(Mp4Mux* m) {
  Mp4Bs* o = &m->out;
  MP4_TRY(m, write_ftyp(m), "write_mdat_box_head");
  // Without per-frame user data the entries are complete at open and are written as whole boxes
  // ahead of the sample data. In the per-frame case add_user_boxes has set up streams instead.
  if (!m->per_frame) {
    for (uint32_t i = 0; i < m->user_desc_count; ++i) {
      const Mp4MuxUserData& d = m->user_desc[i];
      if (d.length == 0) continue;
      if (!d.data)
        return mux_trail(m, mux_set_error(m, MP4MUX_ERR_INVALID, "invalid data: user box without data"),
                         "write_mdat_box_head");
      // The box size includes its own header of 8 bytes. Entries of zero length are skipped above
      // and leave no empty box.
      MP4_TRY(m, bs_put_u32(o, d.length + 8), "write_mdat_box_head");
      MP4_TRY(m, bs_put_u32_le(o, d.box), "write_mdat_box_head");
      MP4_TRY(m, bs_write_bytes(o, d.data, d.length), "write_mdat_box_head");
      if (d.box == mp4mux_fourcc("zlud")) m->maker_box = true;
    }
  }
  // Remembers where the size field lies. It is written as 0 because the length is not known until
  // the frames have been put.
  m->mdat_pos = bs_pos(o);
  MP4_TRY(m, bs_put_u32(o, 0), "write_mdat_box_head");
  MP4_TRY(m, bs_put_tag(o, "mdat"), "write_mdat_box_head");
  return 0;
}

int32_t init(Mp4Mux* m, const Mp4MuxStreamInfo* si) {
  if (!m->cb.make_temp_dir || !m->cb.remove_dir)
    return mux_set_error(m, MP4MUX_ERR_INVALID, "invalid data: no temporary folder service");
  // The folder has to exist before add_tracks and add_user_boxes, which build the paths of their
  // temporary files from it.
  if (m->cb.make_temp_dir(m->cb.temp_folder, m->temp_dir, sizeof(m->temp_dir)) != 0) {
    // Drops whatever the failed callback may have left in the buffer, so no folder name remains in
    // the state.
    m->temp_dir[0] = 0;
    mux_set_error(m, MP4MUX_ERR_OPEN, "can't open file(temporary folder)");
    if (m->cb.temp_folder) mux_append_message(m, m->cb.temp_folder);
    return MP4MUX_ERR_OPEN;
  }
  MP4_TRY(m, add_tracks(m, si), nullptr);
  Mp4UtilTm tm = {};
  tm.sec = si->second, tm.min = si->minute, tm.hour = si->hour, tm.mday = si->day, tm.mon = si->month;
  // The year goes in as the full year and the month as 0 to 11, the form mp4_util_mktime expects.
  tm.year = si->year, tm.wday = si->weekday;
  // MP4 counts seconds from 1904, so the offset between the two epochs is added.
  m->creation_time = static_cast<uint64_t>(mp4_util_mktime(&tm) + static_cast<int64_t>(kMp4Epoch1904));
  if (m->per_frame) MP4_TRY(m, add_user_boxes(m), nullptr);
  m->moov_estimate += (m->per_frame ? 8 : 0) + 256;
  // Comes last: it starts the output, and the first frame follows directly behind the header it
  // writes.
  return write_mdat_box_head(m);
}

int32_t mux_open(Mp4Mux** slot, const Mp4MuxInitParam* p, const Mp4MuxStreamInfo* si) {
  // Without these three callbacks no state can be built, so there is nowhere to record an error
  // text and the bare code is returned.
  if (!p || !p->allocate || !p->fill || !p->copy) return MP4MUX_ERR_HANDLE;
  auto* m = static_cast<Mp4Mux*>(p->allocate(sizeof(Mp4Mux)));
  if (!m) return MP4MUX_ERR_HANDLE;
  p->fill(m, 0, sizeof(Mp4Mux));
  m->cb = *p;
  *slot = m;
  // The handle is already set here. When open fails from now on, the state stays alive, and the
  // caller can still ask it for the error.
  bs_init(&m->out, m, nullptr, 0, p->output_name);
  // Chunk offsets also fall back to 32 bits when the caller lacks either 64-bit file callback,
  // since positions past 4 GiB could not be reached.
  m->offsets32 = (p->options & MP4MUXOPT_32BIT_OFFSETS) || !p->seek64 || !p->tell64;
  m->caller_output = p->options & MP4MUXOPT_OUTPUT_HANDLE;
  m->per_frame = p->options & MP4MUXOPT_WRITE_USERDATA_PER_FRAME;
  if (!si)
    return mux_trail(m, mux_set_error(m, MP4MUX_ERR_INVALID, "invalid data: stream information is NULL"), "mux_open");
  // Only the pointers are stored for the user data and the brands; the caller's records are read
  // through them during init.
  m->user_desc = si->user_data;
  m->user_desc_count = si->user_data ? si->user_count : 0;
  m->brand = si->brand;

  // Cache: the output cache first, then the audio and the video table areas.
  uint32_t out_size = 0;
  uint8_t* buf = nullptr;
  uint32_t vsize = p->video_table_size, asize = p->audio_table_size;
  if (p->cache) {
    if (p->cache_size < 1)
      return mux_trail(m, mux_set_error(m, MP4MUX_ERR_CACHE_SIZE, "input cache size is zero"), "mux_open");
    const uint32_t adj = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p->cache) % 4);
    if (p->cache_size <= adj)
      return mux_trail(m, mux_set_error(m, MP4MUX_ERR_CACHE_SIZE, "input cache size is zero"), "mux_open");
    buf = static_cast<uint8_t*>(p->cache) + adj;
    out_size = (p->cache_size - adj) & ~3u;
  }
  if ((p->track_mask & (MP4MUX_TRACK_VIDEO | MP4MUX_TRACK_AUDIO)) == 0)
    return mux_trail(m, mux_set_error(m, MP4MUX_ERR_NO_STREAM, "stream does not exist"), "mux_open");
  if (!buf) {
    out_size = kMp4MuxDefaultCache;
    // The table areas follow the output cache, also when they are pooled
    // with it below.
    const uint64_t total = uint64_t(out_size) + vsize + asize;
    if (total > 0xFFFFFFF0u)
      return mux_trail(m, mux_set_error(m, MP4MUX_ERR_MEMORY, "Insufficient memory to allocate"), "mux_open");
    buf = static_cast<uint8_t*>(p->allocate(static_cast<size_t>(total)));
    if (!buf) return mux_trail(m, mux_set_error(m, MP4MUX_ERR_MEMORY, "Insufficient memory to allocate"), "mux_open");
    m->own_cache = true;
  }
  m->cache = buf;
  // If either table size is missing, all the memory is pooled and shared out: three sevenths for
  // each table area and about one seventh for the output cache. 7000 bytes give 3000, 3000 and
  // 1000.
  if (vsize == 0 || asize == 0) {
    const uint64_t t = uint64_t(out_size) + vsize + asize;
    const uint32_t share = static_cast<uint32_t>((t - t / 7) / 2) & ~3u;
    vsize = asize = share;
    out_size = static_cast<uint32_t>(t - 2ull * share);
  }
  // The area of a track that is not recorded goes to the other one, and the total is unchanged.
  if (!(p->track_mask & MP4MUX_TRACK_AUDIO)) vsize += asize, asize = 0;
  if (!(p->track_mask & MP4MUX_TRACK_VIDEO)) asize += vsize, vsize = 0;
  m->out_cache_size = out_size;
  m->audio_table_size = asize;
  m->video_table_size = vsize;
  m->cache_size = out_size + asize + vsize;
  m->audio_area = buf + out_size;
  m->video_area = buf + out_size + asize;
  m->out.cache = buf;
  m->out.size = out_size;

  if (m->caller_output) {
    m->out.file = p->output_file;
    if (m->out.file) {
      // A caller's file may already hold data. Counting starts at its current position, so chunk
      // offsets are true file positions; a failed query counts as 0.
      const int64_t pos = p->tell64 ? p->tell64(m->out.file) : p->tell(m->out.file);
      m->out.filepos = pos > 0 ? static_cast<uint64_t>(pos) : 0;
    }
  } else if (p->output_name && p->open) {
    m->out.file = p->open(p->output_name, "wb+");
  }
  if (!m->out.file) return mux_trail(m, mux_set_error(m, MP4MUX_ERR_OPEN, "can't open file"), "mux_open");

  const int32_t r = init(m, si);
  if (r < 0) {
    // The trail is extended from the inside outwards, first the failing step and then its caller.
    mux_trail(m, r, "init");
    return mux_trail(m, r, "mux_open");
  }
  return 0;
}

// Ticks of the track's time scale at a time stamp (ms).
uint64_t ticks_at(const Mp4Track* t, uint32_t ms) { return uint64_t(ms) * t->timescale / 1000; }

// The frame's entries in the chunk-offset, sample-size, run and sync tables.
// A counted sound frame's own duration is known now; the sample before a
// frame timed by stamps lasts until this frame starts.
int32_t put_entries(Mp4Mux* m, Mp4Track* t, uint64_t offset, const mp4_mux_putstream_t* in) {
  // A frame timed by stamps has no delta for the first sample, because its length is unknown until
  // the next one arrives.
  bool has_delta = false;
  uint32_t delta = 0;
  if (t->counted) {
    has_delta = true;
    delta = audio_frame_samples(t, in->data, in->length);
  } else if (t->samples > 0) {
    // Time stamps that go backwards would wrap into a huge delta.
    has_delta = true;
    // Both stamps are converted and then subtracted, so rounding does not add up. At 44100 Hz the
    // stamps 0, 5 and 10 ms are ticks 0, 220 and 441, and the deltas 220 and 221 still sum to 441.
    const uint64_t from = ticks_at(t, t->prev_ts), to = ticks_at(t, in->time_ms);
    const uint64_t d = to > from ? to - from : 0;
    delta = d < 0xFFFFFFFFull ? static_cast<uint32_t>(d) : 0xFFFFFFFFu;
  }
  // Equal deltas are gathered into runs. Video frames at 0, 40, 80, 120 and 180 ms give 3600 three
  // times and then 5400: the fifth frame writes the pair (3, 3600) and opens a run of one with
  // 5400. The newest run exists only in run_count and run_delta.
  const bool same_run = has_delta && t->run_open && delta == t->run_delta;
  const bool close_run = has_delta && !same_run && t->run_open;
  // All writes first, then the counts, so a refused write leaves the
  // frame undescribed rather than half described.
  if (m->offsets32) {
    // The narrowing loses nothing, because mp4_mux_putframe has refused positions above 32 bits.
    MP4_TRY(m, bs_put_u32(&t->stco, static_cast<uint32_t>(offset)), nullptr);
  } else {
    MP4_TRY(m, bs_put_u64(&t->stco, offset), nullptr);
  }
  MP4_TRY(m, bs_put_u32(&t->stsz, in->length), nullptr);
  if (close_run) {
    MP4_TRY(m, bs_put_u32(&t->stts_dts, t->run_count), nullptr);
    MP4_TRY(m, bs_put_u32(&t->stts_dts, t->run_delta), nullptr);
  }
  const bool sync = t->type == MP4MUX_STREAM_VIDEO && (in->flags & 1);
  // Sync samples are numbered from 1, and t->samples does not yet include this frame.
  if (sync) MP4_TRY(m, bs_put_u32(&t->stss, t->samples + 1), nullptr);
  if (same_run) {
    ++t->run_count;
  } else if (has_delta) {
    if (close_run) {
      ++t->runs;
      t->run_samples += t->run_count;
    }
    t->run_open = true;
    t->run_count = 1;
    t->run_delta = delta;
  }
  // The delta is 0 for the first frame of a track timed by stamps, so the duration covers the
  // samples whose end is known.
  t->duration += delta;
  if (sync) ++t->syncs;
  return 0;
}

// Checks the frame, completes the track's decoder configuration on the first one, writes the
// payload and then its table entries, and finally updates the counters and the predicted file
// size. A frame refused by the checks has written nothing to the output.
int32_t mp4_mux_putframe(Mp4Mux* m, const mp4_mux_putstream_t* in) {
  const char* kTrail = "mp4_mux_putframe";
  if (m->track_count == 0) return mux_trail(m, mux_set_error(m, MP4MUX_ERR_NO_STREAM, "stream does not exist"), kTrail);
  Mp4Track* t = nullptr;
  for (uint32_t i = 0; i < m->track_count && !t; ++i)
    if (m->tracks[i]->type == in->stream) t = m->tracks[i];
  if (!t) return mux_trail(m, mux_set_error(m, MP4MUX_ERR_NO_STREAM, "stream does not exist"), kTrail);
  if (!in->data && in->length)
    return mux_trail(m, mux_set_error(m, MP4MUX_ERR_INVALID, "mp4_mux_putstream_t's value is NULL"), kTrail);
  // The 8 bytes are the box header: header and samples together must fit the 32-bit size field.
  if (m->sample_bytes + in->length + 8 > 0xFFFFFFFFull)
    return mux_trail(m, mux_set_error(m, MP4MUX_ERR_INVALID, "invalid data: mdat would pass 4 GiB"), kTrail);
  // A 32-bit chunk offset cannot name a frame that starts past 4 GiB.
  if (m->offsets32 && bs_pos(&m->out) > 0xFFFFFFFFull)
    return mux_trail(m, mux_set_error(m, MP4MUX_ERR_INVALID, "invalid data: chunk offset would pass 4 GiB"), kTrail);

  // Runs until a first frame has been accepted. If the parameter sets are missing the frame is
  // refused and the track stays empty, so the next frame is searched again.
  if (t->type == MP4MUX_STREAM_VIDEO && t->entry_type == mp4mux_fourcc("avc1") && !t->config && t->samples == 0) {
    // A sequence of length-prefixed NAL units: the record comes from the
    // first SPS and PPS among them.
    const uint8_t *sps = nullptr, *pps = nullptr;
    uint32_t sps_len = 0, pps_len = 0;
    // The bound leaves four length bytes and at least one byte behind them, so the reads below
    // stay inside the frame.
    for (uint32_t at = 0; at + 4 < in->length && !(sps && pps);) {
      const uint32_t len = uint32_t(in->data[at]) << 24 | uint32_t(in->data[at + 1]) << 16 |
                           uint32_t(in->data[at + 2]) << 8 | in->data[at + 3];
      // Written as a subtraction, which cannot wrap here, whereas at + 4 + len could with a huge
      // length.
      if (len == 0 || len > in->length - at - 4) break;
      const uint8_t* u = in->data + at + 4;
      const int type = u[0] & 0x1F;
      // Four bytes are needed because the record copies bytes 1 to 3 of the SPS. The upper limit
      // is that of the record's 16-bit length fields, and it applies to the PPS too.
      if (type == 7 && !sps && len >= 4 && len <= 0xFFFF) sps = u, sps_len = len;
      if (type == 8 && !pps && len <= 0xFFFF) pps = u, pps_len = len;
      at += 4 + len;
    }
    if (!sps || !pps)
      return mux_trail(m, mux_set_error(m, MP4MUX_ERR_NO_SEQ_HEADER, "can not find sequence header"), kTrail);
    // 6 fixed bytes, 2 for the SPS length, 1 for the PPS count and 2 for the PPS length. An SPS of
    // 20 bytes and a PPS of 4 make a record of 35.
    const uint32_t n = sps_len + pps_len + 11;
    auto* c = static_cast<uint8_t*>(m->cb.allocate(n));
    if (!c)
      return mux_trail(m, mux_set_error(m, MP4MUX_ERR_MEMORY, "Insufficient memory to allocate of m_pbyCodecPrivate"),
                       kTrail);
    // Version 1, then profile, compatibility and level from the SPS. 0xFF announces NAL lengths of
    // four bytes, matching the parser above, and 0xE1 one SPS; the unused upper bits are set.
    c[0] = 1, c[1] = sps[1], c[2] = sps[2], c[3] = sps[3], c[4] = 0xFF, c[5] = 0xE1;
    c[6] = uint8_t(sps_len >> 8), c[7] = uint8_t(sps_len);
    m->cb.copy(c + 8, sps, sps_len);
    uint8_t* q = c + 8 + sps_len;
    q[0] = 1, q[1] = uint8_t(pps_len >> 8), q[2] = uint8_t(pps_len);
    m->cb.copy(q + 3, pps, pps_len);
    t->config = c;
    t->config_len = n;
    // The estimate made at open could not include this record.
    m->moov_estimate += n;
  }
  if (t->type == MP4MUX_STREAM_AUDIO) {
    // Remembers that the sound frames are not all of one size.
    if (t->samples > 0 && in->length != t->prev_size) t->size_change = true;
    t->prev_size = in->length;
    if (t->samples == 0 && !t->config) {
      if (t->entry_type == mp4mux_fourcc("ac-3")) {
        // For AC-3 the whole first frame is kept as the configuration.
        if (in->length)
          MP4_TRY(m,
                  copy_config(m, t, in->data, in->length, "Insufficient memory to allocate of m_pbyCodecPrivate ac3"),
                  kTrail);
      } else if (t->oti == 0x40) {
        // Builds the two-byte AAC configuration: five bits for object type 2, four for the rate
        // index and four for the channels. Index 4 with two channels gives 0x12 0x10. A rate
        // missing from the table leaves the track without a configuration.
        for (uint32_t i = 0; i < 13; ++i)
          if (kMp4AacRates[i] == t->sample_rate) {
            const uint8_t asc[2] = {static_cast<uint8_t>(0x10 | (i >> 1)),
                                    static_cast<uint8_t>((i << 7) | ((t->channels << 3) & 0x7F))};
            MP4_TRY(m, copy_config(m, t, asc, 2, "Insufficient memory to allocate of m_pbyCodecPrivate"), kTrail);
            break;
          }
      }
    }
  }

  // After a failed entry the tables may disagree, for example by an offset without a size, so
  // further frames are refused on all tracks.
  if (m->tables_lost)
    return mux_trail(m, mux_set_error(m, MP4MUX_ERR_WRITE, "can't write file(sample tables incomplete)"), kTrail);
  // Must be read before the payload goes out, as this is where the frame starts.
  const uint64_t offset = bs_pos(&m->out);
  MP4_TRY(m, bs_write_bytes(&m->out, in->data, in->length), kTrail);
  const int32_t r = put_entries(m, t, offset, in);
  if (r < 0) {
    // The payload is already in the output but not fully described, and the flag stops every later
    // frame.
    m->tables_lost = true;
    return mux_trail(m, r, kTrail);
  }
  // Updated after put_entries, which needs the previous stamp and the old sample count.
  t->prev_ts = in->time_ms;
  ++t->samples;
  m->sample_bytes += in->length;

  uint64_t predicted = bs_pos(&m->out) + m->moov_estimate + m->user_bytes;
  // Table bytes for each sample: 4 for its size plus 4 or 8 for its offset.
  const uint64_t per = m->offsets32 ? 8 : 12;
  for (uint32_t i = 0; i < m->track_count; ++i) {
    const Mp4Track* k = m->tracks[i];
    // A run costs 8 bytes and a sync entry 4, with 16 for the sync table's header. With 32-bit
    // offsets, 100 samples in 3 runs with 10 sync frames add 800 + 24 + 56 = 880.
    predicted += uint64_t(k->samples) * per + uint64_t(k->runs) * 8;
    if (k->type == MP4MUX_STREAM_VIDEO) predicted += uint64_t(k->syncs) * 4 + 16;
  }
  m->predicted = predicted;
  return 0;
}

int32_t put_userdata(Mp4Mux* m, const Mp4MuxUserData* in) {
  if (!m->per_frame) return mux_set_error(m, MP4MUX_ERR_INVALID, "invalid data(MP4MUXOPT_WRITE_USERDATA_PER_FRAME)");
  if (!in || (!in->data && in->length)) return mux_set_error(m, MP4MUX_ERR_INVALID, "userdata is NULL");
  Mp4UserBox* b = nullptr;
  for (uint32_t i = 0; i < m->user_box_count && !b; ++i)
    if (m->user_boxes[i].type == in->box) b = &m->user_boxes[i];
  if (!b) {
    // Data for a box that was not announced at open is dropped. The call succeeds, with code 0,
    // but leaves a text for the error query.
    mux_set_error(m, 0, "Box ID is not found ");
    mux_trail(m, 0, "put_userdata");
    return 0;
  }
  if (b->lost)
    return mux_trail(m, mux_set_error(m, MP4MUX_ERR_WRITE, "can't write file(user box incomplete)"), "put_userdata");
  // The end of the last whole record, to which a failed write is cut back.
  const uint64_t end = bs_pos(&b->bs);
  const int32_t r = bs_write_bytes(&b->bs, in->data, in->length);
  if (r < 0) {
    // The box holds its complete records only: the part of this one that
    // went in is taken back, so the next record follows the last whole one.
    const Mp4MuxErrorRecord failure = m->err;
    // When even the cut fails the box may end in a partial record, so it accepts nothing more.
    if (bs_cut(&b->bs, end) < 0) b->lost = true;
    // Puts back the report of the failed write, in case cutting the stream has replaced it.
    m->err = failure;
    return mux_trail(m, r, "put_userdata");
  }
  b->bytes += in->length;
  m->user_bytes += in->length;
  // Added at once so that the caller sees the growth now; the next frame recomputes the sum from
  // user_bytes.
  m->predicted += in->length;
  return 0;
}

}  // namespace

// The single entry point, with the meaning of input and output depending on the operation. For
// open both are inputs: the parameters and the stream information.
int64_t mp4_mux_api(int32_t op, Mp4Mux** handle, void* input, void* output) {
  if (op == MP4MUX_OP_OPEN) {
    if (!handle) return MP4MUX_ERR_HANDLE;
    *handle = nullptr;
    return mux_open(handle, static_cast<const Mp4MuxInitParam*>(input), static_cast<const Mp4MuxStreamInfo*>(output));
  }
  Mp4Mux* m = handle ? *handle : nullptr;
  // The operation is checked before the handle, so an unknown code is reported as invalid even
  // without a handle.
  switch (op) {
    case MP4MUX_OP_CLOSE:
    case MP4MUX_OP_PUT:
    case MP4MUX_OP_GET_ERROR:
    case MP4MUX_OP_VERSION:
    case MP4MUX_OP_PUT_USERDATA: break;
    default:
      if (m) mux_set_error(m, MP4MUX_ERR_INVALID, "invalid operation code");
      return MP4MUX_ERR_INVALID;
  }
  if (!m) return MP4MUX_ERR_HANDLE;
  switch (op) {
    case MP4MUX_OP_CLOSE: {
      mux_set_error(m, 0, nullptr);
      const auto* mb = static_cast<const Mp4MuxMoovBuffer*>(input);
      // The caller's buffer is used only when there is no append callback and it is at least as
      // large as the output cache. Otherwise it is ignored without an error.
      if (mb && !m->cb.append && mb->address && mb->size >= m->out_cache_size) {
        const uint32_t adj = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mb->address) % 4);
        if (mb->size > adj) {
          m->moov_mode = 1;
          m->moov_buf = static_cast<uint8_t*>(mb->address) + adj;
          m->moov_size = (mb->size - adj) & ~3u;
          if (m->moov_size > 1023999) m->moov_mode = 2;
        }
      }
      int32_t r = write_trailer(m);
      if (r < 0) {
        mux_trail(m, r, "write_trailer");
        mux_trail(m, r, "mp4_mux_close");
      }
      // Released even when the trailer failed. The trailer's error takes precedence, and the
      // release result counts only if the trailer succeeded.
      const int32_t rr = mux_release(m);
      return r < 0 ? r : rr;
    }
    case MP4MUX_OP_PUT: {
      mux_set_error(m, 0, nullptr);
      const auto* in = static_cast<const mp4_mux_putstream_t*>(input);
      if (!in) return mux_set_error(m, MP4MUX_ERR_INVALID, "mp4_mux_putstream_t's value is NULL");
      mp4_mux_putframe(m, in);
      // The outcome is read from the error record, which was cleared above, so a code left by an
      // earlier call cannot be mistaken for this one.
      if (m->err.code < 0) return m->err.code;
      if (output) *static_cast<uint64_t*>(output) = m->predicted;
      return 0;
    }
    case MP4MUX_OP_GET_ERROR:
      // Unlike the put and close operations this one does not clear the record, so the same error
      // can be read repeatedly.
      if (output) {
        auto* e = static_cast<Mp4MuxError*>(output);
        e->code = m->err.code;
        e->message = m->err.message;
        e->word1 = m->err.word1;
        e->word2 = m->err.word2;
      }
      return 0;
    case MP4MUX_OP_VERSION:
      // No length is passed, so both buffers must be large enough for the texts; either may be
      // null.
      if (input) mp4_util_strcpy(static_cast<char*>(input), MP4MUX_VERSION_TEXT);
      if (output) mp4_util_strcpy(static_cast<char*>(output), MP4MUX_DATE_TEXT);
      return 0;
    case MP4MUX_OP_PUT_USERDATA: {
      mux_set_error(m, 0, nullptr);
      const int32_t r = put_userdata(m, static_cast<const Mp4MuxUserData*>(input));
      if (r < 0) return r;
      if (output) *static_cast<uint64_t*>(output) = m->predicted;
      return 0;
    }
  }
  return MP4MUX_ERR_INVALID;
}
