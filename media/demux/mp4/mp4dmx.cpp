// Entry of the MP4 demuxer: open, close, stream selection and the avcC
// split; the box walk, sample tables and reader live in their own files.
#include "media/demux/mp4/mp4dmx_internal.h"

void* (*mp4_dmx_io_malloc)(size_t) = nullptr;
void* (*mp4_dmx_io_nc_malloc)(size_t) = nullptr;
void* (*mp4_dmx_io_realloc)(void*, size_t) = nullptr;
void (*mp4_dmx_io_free)(void*) = nullptr;
void (*mp4_dmx_io_nc_free)(void*) = nullptr;
void* (*mp4_dmx_io_memcpy)(void*, const void*, size_t) = nullptr;
void* (*mp4_dmx_io_memset)(void*, int, size_t) = nullptr;
void* (*mp4_dmx_io_memmove)(void*, const void*, size_t) = nullptr;
FILE* (*mp4_dmx_io_fopen)(const char*, const char*) = nullptr;
size_t (*mp4_dmx_io_fread)(void*, size_t, size_t, FILE*) = nullptr;
int (*mp4_dmx_io_fseek)(FILE*, long, int) = nullptr;
long (*mp4_dmx_io_ftell)(FILE*) = nullptr;
size_t (*mp4_dmx_io_fwrite)(const void*, size_t, size_t, FILE*) = nullptr;
int (*mp4_dmx_io_fclose)(FILE*) = nullptr;
int (*mp4_dmx_io_unlink)(const char*) = nullptr;
int (*mp4_dmx_io_fseek64)(FILE*, int64_t, int) = nullptr;
int64_t (*mp4_dmx_io_ftell64)(FILE*) = nullptr;

int32_t gMp4DmxLastErrorCode = 0;

namespace {

int32_t fail(int32_t code) {
  gMp4DmxLastErrorCode = code;
  return code;
}

// Checks every required service before storing one, so a refused open leaves the hooks of open
// contexts as they were. nc_malloc, nc_free, memmove, fwrite and unlink are stored unchecked. File
// positions need a complete pair: fseek64 with ftell64, or fseek with ftell.
bool store_hooks(const mp4_dmx_init_t* in) {
  if (!in->malloc || !in->free || !in->realloc || !in->memcpy || !in->memset || !in->fopen || !in->fread ||
      !in->fclose || !in->path || (!in->fseek64 && (!in->fseek || !in->ftell)) || (in->fseek64 && !in->ftell64))
    return false;
  mp4_dmx_io_malloc = in->malloc;
  mp4_dmx_io_nc_malloc = in->nc_malloc;
  mp4_dmx_io_realloc = in->realloc;
  mp4_dmx_io_free = in->free;
  mp4_dmx_io_nc_free = in->nc_free;
  mp4_dmx_io_memcpy = in->memcpy;
  mp4_dmx_io_memset = in->memset;
  mp4_dmx_io_memmove = in->memmove;
  mp4_dmx_io_fopen = in->fopen;
  mp4_dmx_io_fread = in->fread;
  mp4_dmx_io_fseek = in->fseek;
  mp4_dmx_io_ftell = in->ftell;
  mp4_dmx_io_fwrite = in->fwrite;
  mp4_dmx_io_fclose = in->fclose;
  mp4_dmx_io_unlink = in->unlink;
  mp4_dmx_io_fseek64 = in->fseek64;
  mp4_dmx_io_ftell64 = in->ftell64;
  return true;
}

uint32_t buffer_size(uint32_t size) { return size ? size : MP4DMX_DEFAULT_BUFFER; }

// Rebuilds the video part of info from scratch. The two text pointers are set before the null
// test, so they point at context fields even in a file without video.
void fill_video(Mp4DmxContext* c, const Mp4DmxTrack* t) {
  mp4_dmx_video_info_t& v = c->info.video;
  v = mp4_dmx_video_info_t{};
  v.codec_name = c->video_name;
  v.text = c->video_text;
  v.last_sync_ms = -1;
  if (!t) return;
  v.width = t->video.width;
  v.height = t->video.height;
  // A zero duration or time scale leaves the rate 0 instead of dividing by it. 300 samples over
  // 120000 units at 12000 per second last 10 s and give 30000.
  if (t->media_duration > 0 && t->media_time_scale) {
    const double seconds = double(t->media_duration) / t->media_time_scale;
    const double rate = double(t->size_count) * 1000.0 / seconds;
    // Converting a double beyond the range of uint32_t is undefined, hence the cap.
    v.frame_rate = rate < 4294967295.0 ? static_cast<uint32_t>(rate) : UINT32_MAX;
  }
  v.fourcc = t->video.fourcc;
  mp4_dmx_video_name(c->video_name, v.fourcc);
  // Borrowed from the track, so it must not be used after the context is closed.
  v.config = t->config.data;
  v.config_length = t->config_length;
  v.sample_count = t->size_count;
  // UINT32_MAX marks a track whose sync samples were not clipped, because 0 is a possible count of
  // samples kept.
  v.sync_count = t->kept_sync_count != UINT32_MAX ? t->kept_sync_count : t->sync_count;
  v.config_form = c->avcc_seen;
  v.time_scale = t->media_time_scale;
  v.last_sync_ms = t->last_sync_ms;
  v.max_bitrate = t->max_bitrate;
  v.avg_bitrate = t->avg_bitrate;
}

void fill_audio(Mp4DmxContext* c, const Mp4DmxTrack* t) {
  mp4_dmx_audio_info_t& a = c->info.audio;
  a = mp4_dmx_audio_info_t{};
  a.codec_name = c->audio_name;
  a.text = c->audio_text;
  if (!t) return;
  a.sample_count = t->size_count;
  a.sample_rate = t->audio.sample_rate;
  a.bits_per_sample = t->audio.bits;
  a.channels = t->audio.channels;
  a.format_tag = t->audio.format_tag;
  mp4_dmx_audio_name(c->audio_name, a.format_tag);
  a.config = t->config.data;
  a.config_length = t->config_length;
  a.frames = t->speech_frames;
  a.time_scale = t->media_time_scale;
  a.max_bitrate = t->max_bitrate;
  a.avg_bitrate = t->avg_bitrate;
}

// Also serves a half-built context, which works because open_file zeroed it and pointers not yet
// set are null. The context goes last, since the readers live inside it.
void close_context(Mp4DmxContext* c) {
  for (int i = 0; i < c->track_count; ++i)
    if (c->tracks[i]) mp4_dmx_free_track(c->tracks[i]);
  // An own reader stays empty in one-handle mode or when sample_reader fell back to box_reader;
  // the test skips it then, and the shared reader is closed once below.
  if (c->own_video_reader.buffer || c->own_video_reader.file) mp4_dmx_bs_close(&c->own_video_reader);
  if (c->own_audio_reader.buffer || c->own_audio_reader.file) mp4_dmx_bs_close(&c->own_audio_reader);
  mp4_dmx_bs_close(&c->box_reader);
  if (c->avcc) mp4_dmx_io_free(c->avcc);
  for (char* text : c->meta_texts)
    if (text) mp4_dmx_io_free(text);
  mp4_dmx_io_free(c);
}

// A second handle for a sample reader; without one the reader is the box
// reader itself, re-positioned before every sample.
Mp4DmxReader* sample_reader(Mp4DmxContext* c, Mp4DmxReader* own, uint32_t size) {
  FILE* f = mp4_dmx_io_fopen(c->path, "rb");
  if (!f) {
    // sample_seek is one setting for the whole context, so a fallback of one reader also applies
    // to the other, even if that has its own file.
    c->sample_seek = mp4_dmx_bs_fseek_reset;
    return &c->box_reader;
  }
  if (mp4_dmx_bs_create(own, size, f) < 0) {
    mp4_dmx_io_fclose(f);
    // The file is closed just above, so close_context must not find it in own and close it again.
    own->file = nullptr;
    return nullptr;
  }
  return own;
}

// Opens in stages tied together by rc: measure the file, create the readers, parse the boxes. A
// later stage runs only while rc is 0, and a failure ends in close_context. After that the first
// track of each kind is selected and info is filled.
int32_t open_file(Mp4DmxContext** slot, const mp4_dmx_init_t* in, mp4_dmx_info_t* out, bool info_only) {
  *slot = nullptr;
  if (!in || !store_hooks(in)) return fail(MP4DMX_ERROR_INVALID);
  gMp4DmxLastErrorCode = 0;
  auto* c = static_cast<Mp4DmxContext*>(mp4_dmx_io_malloc(sizeof(Mp4DmxContext)));
  if (!c) return fail(MP4DMX_ERROR_MEMORY);
  mp4_dmx_io_memset(c, 0, sizeof(*c));

  static const uint32_t kBits[6] = {MP4DMX_OPT_CLIP_AUDIO,   MP4DMX_OPT_CLIP_VIDEO, MP4DMX_OPT_NONE,
                                    MP4DMX_OPT_SIZE_UNKNOWN, MP4DMX_OPT_ONE_HANDLE, MP4DMX_OPT_SYNC_SEEK};
  // With info_only the first two options, which clip the sample tables, are ignored.
  for (int i = 0; i < 6; ++i)
    if (in->options[i] && !(info_only && i < 2)) c->options |= kBits[i];
  if (info_only) c->options |= MP4DMX_OPT_INFO_ONLY;

  // The path is kept because sample_reader opens the file again by name; one too long for the
  // field is cut and still terminated.
  size_t n = 0;
  while (in->path[n] && n + 1 < sizeof(c->path)) ++n;
  mp4_dmx_io_memcpy(c->path, in->path, n);
  c->path[n] = 0;

  int32_t rc = 0;
  FILE* f = mp4_dmx_io_fopen(c->path, "rb");
  if (!f) {
    rc = MP4DMX_ERROR_FILE_OPEN;
  } else if (c->options & MP4DMX_OPT_SIZE_UNKNOWN) {
    c->file_size = INT64_MAX;
  } else {
    // The chain fixes the order: go to the end, take the position, return to the start, so that
    // the box reader begins at byte 0.
    if (mp4_dmx_file_seek(f, 0, SEEK_END) != 0 || (c->file_size = mp4_dmx_file_tell(f)) < 0 ||
        mp4_dmx_file_seek(f, 0, SEEK_SET) != 0)
      rc = MP4DMX_ERROR_POSITION;
  }
  if (rc == 0) {
    rc = mp4_dmx_bs_create(&c->box_reader, buffer_size(in->box_buffer_size), f);
    // An open f has one owner: the context once creation was tried, even if that failed, or this
    // function in the branch below.
    if (rc < 0) c->box_reader.file = f;  // closed with the context
  } else if (f) {
    mp4_dmx_io_fclose(f);
  }
  if (rc == 0) {
    c->sample_seek = mp4_dmx_bs_fseek;
    if (c->options & MP4DMX_OPT_ONE_HANDLE) {
      c->sample_seek = mp4_dmx_bs_fseek_reset;
      c->video_reader = c->audio_reader = &c->box_reader;
    } else {
      c->video_reader = sample_reader(c, &c->own_video_reader, buffer_size(in->video_buffer_size));
      c->audio_reader = sample_reader(c, &c->own_audio_reader, buffer_size(in->audio_buffer_size));
      if (!c->video_reader || !c->audio_reader) rc = MP4DMX_ERROR_MEMORY;
    }
  }
  if (rc == 0) rc = mp4_dmx_parse_file(c);
  if (rc < 0) {
    close_context(c);
    return fail(rc);
  }

  mp4_dmx_info_t& info = c->info;
  info.name = c->name_text;
  info.text1 = c->text1;
  info.date = c->date_text;
  mp4_dmx_base_name(c->name_text, sizeof(c->name_text), c->path);
  info.file_size = c->file_size;
  info.audio_track = info.video_track = -1;
  // Counts tracks by kind and selects the first of each. With video, audio, audio in slots 0 to 2
  // the sets are 1 and 6. The shift needs slots below 32, which MP4DMX_MAX_TRACKS, 14, respects.
  for (int i = 0; i < c->track_count; ++i) {
    Mp4DmxTrack* t = c->tracks[i];
    if (t->kind == MP4DMX_KIND_VIDEO) {
      ++info.video_track_count;
      info.video_track_set |= 1u << i;
      if (!c->video) {
        c->video = t;
        info.video_track = c->video_number = i;
      }
    } else if (t->kind == MP4DMX_KIND_AUDIO) {
      ++info.audio_track_count;
      info.audio_track_set |= 1u << i;
      if (!c->audio) {
        c->audio = t;
        info.audio_track = c->audio_number = i;
      }
    }
  }
  // Overrides what the parse left: a file without video counts as seekable.
  if (!c->video) c->seekable = 1;
  info.seekable = c->seekable;
  // The slot numbers must agree with the code that fills meta_texts; slot 7 holds the cover's
  // bytes, not text. close_context frees them, so these pointers end with the context.
  info.title = c->meta_texts[0];
  info.artist = c->meta_texts[1];
  info.album = c->meta_texts[2];
  info.album_artist = c->meta_texts[3];
  info.year = c->meta_texts[4];
  info.writer = c->meta_texts[5];
  info.genre = c->meta_texts[6];
  info.cover = reinterpret_cast<const uint8_t*>(c->meta_texts[7]);
  fill_video(c, c->video);
  fill_audio(c, c->audio);
  // A shallow copy: names, texts and config still point into the context. The slot is set only
  // after this, so a failed open leaves it null.
  if (out) *out = info;
  *slot = c;
  return 0;
}

// Video is handled before audio: with both flags set, a refused audio number returns after the
// video choice has taken effect and without writing out.
int32_t select_stream(Mp4DmxContext* c, const mp4_dmx_select_t* in, mp4_dmx_info_t* out) {
  if (!c || !in) return MP4DMX_ERROR_INVALID;
  if (in->flags & 1) {
    const int32_t n = in->video_track;
    if (n < 0 || n >= c->track_count || c->tracks[n]->kind != MP4DMX_KIND_VIDEO) return MP4DMX_ERROR_INVALID_VIDEOID;
    if (c->tracks[n] != c->video) {
      c->video = c->tracks[n];
      c->info.video_track = c->video_number = n;
      fill_video(c, c->video);
    }
  }
  if (in->flags & 2) {
    const int32_t n = in->audio_track;
    if (n < 0 || n >= c->track_count || c->tracks[n]->kind != MP4DMX_KIND_AUDIO) return MP4DMX_ERROR_INVALID_AUDIOID;
    if (c->tracks[n] != c->audio) {
      c->audio = c->tracks[n];
      c->info.audio_track = c->audio_number = n;
      fill_audio(c, c->audio);
    }
  }
  if (out) *out = c->info;
  return 0;
}

// Splits an avcC record in two passes, one to count and check, one to fill. The result belongs to
// the context: the next successful parse frees it, while a refused record leaves it alone.
int32_t parse_avcc(Mp4DmxContext* c, const mp4_dmx_avcc_input_t* in) {
  gMp4DmxLastErrorCode = 0;
  if (!c || !in || !in->record || !in->result) return MP4DMX_ERROR_INVALID;
  const uint8_t* p = in->record;
  const uint32_t n = in->length;
  // Seven bytes are the least possible: five leading bytes and the two counts, both with empty
  // lists.
  if (n < 7 || p[0] != 1) return MP4DMX_ERROR_INVALID_AVCC;
  // Count and check both lists before anything is allocated: every
  // parameter set must lie inside the record.
  uint32_t at = 5;
  uint32_t counts[2] = {0, 0};
  for (int list = 0; list < 2; ++list) {
    if (at >= n) return MP4DMX_ERROR_INVALID_AVCC;
    // The SPS count uses the low five bits, so 0xE1 means one set; the PPS count takes its whole
    // byte.
    counts[list] = list == 0 ? p[at] & 0x1F : p[at];
    ++at;
    for (uint32_t i = 0; i < counts[list]; ++i) {
      // at never exceeds n here, so the subtraction cannot wrap, whereas a sum such as at + 2 +
      // len could overflow for a huge record.
      if (n - at < 2) return MP4DMX_ERROR_INVALID_AVCC;
      const uint32_t len = uint32_t(p[at]) << 8 | p[at + 1];
      if (n - at - 2 < len) return MP4DMX_ERROR_INVALID_AVCC;
      at += 2 + len;
    }
  }
  // One block holds the header and both lists plus a spare entry: one SPS and one PPS make three
  // entries. A single free then releases everything.
  const size_t bytes = sizeof(mp4_dmx_avcc_t) + (counts[0] + counts[1] + 1) * sizeof(mp4_dmx_nal_t);
  auto* r = static_cast<mp4_dmx_avcc_t*>(mp4_dmx_io_malloc(bytes));
  if (!r) {
    gMp4DmxLastErrorCode = MP4DMX_ERROR_MEMORY;
    return MP4DMX_ERROR_INVALID_AVCC;
  }
  mp4_dmx_io_memset(r, 0, bytes);
  auto* nals = reinterpret_cast<mp4_dmx_nal_t*>(r + 1);
  r->sps = nals;
  r->pps = nals + counts[0];
  // Stored as the size minus one in the low two bits: 0xFF gives 3 + 1 = 4.
  r->nal_length_size = (p[4] & 3) + 1u;
  at = 5;
  for (int list = 0; list < 2; ++list) {
    ++at;
    mp4_dmx_nal_t* dst = list == 0 ? r->sps : r->pps;
    for (uint32_t i = 0; i < counts[list]; ++i) {
      const uint32_t len = uint32_t(p[at]) << 8 | p[at + 1];
      // The bytes are not copied: entries point into the caller's record, which must outlive the
      // use of the result.
      dst[i] = {p + at + 2, len};
      at += 2 + len;
    }
  }
  r->sps_count = counts[0];
  r->pps_count = counts[1];
  if (c->avcc) mp4_dmx_io_free(c->avcc);
  c->avcc = r;
  *in->result = r;
  return 0;
}

}  // namespace

int32_t mp4_dmx_entry(int32_t op, Mp4DmxContext** handle, void* input, void* output) {
  switch (op) {
    case MP4DMX_OPEN:
    case MP4DMX_OPEN_INFO:
      if (!handle) return MP4DMX_ERROR_INVALID;
      return open_file(handle, static_cast<const mp4_dmx_init_t*>(input), static_cast<mp4_dmx_info_t*>(output),
                       op == MP4DMX_OPEN_INFO);
    case MP4DMX_CLOSE:
      // Closing a null handle is no error, and the handle is cleared below, so a second close
      // through it does nothing.
      if (!handle || !*handle) return 0;
      gMp4DmxLastErrorCode = 0;
      close_context(*handle);
      *handle = nullptr;
      return 0;
    case MP4DMX_GET_STREAM: {
      if (!handle || !*handle || !input || !output) return MP4DMX_ERROR_INVALID;
      gMp4DmxLastErrorCode = 0;
      return mp4_dmx_get_stream(*handle, static_cast<const mp4_dmx_getstream_t*>(input),
                                static_cast<mp4_dmx_outstream_t*>(output));
    }
    case MP4DMX_SEEK:
      // The output may be null here, unlike for MP4DMX_GET_STREAM, and is passed on as given.
      if (!handle || !*handle || !input) return MP4DMX_ERROR_INVALID;
      gMp4DmxLastErrorCode = 0;
      return mp4_dmx_seek(*handle, static_cast<const mp4_dmx_seek_t*>(input),
                          static_cast<mp4_dmx_outstream_t*>(output));
    case MP4DMX_SELECT_STREAM:
      return select_stream(handle ? *handle : nullptr, static_cast<const mp4_dmx_select_t*>(input),
                           static_cast<mp4_dmx_info_t*>(output));
    case MP4DMX_PARSE_AVCC:
      return parse_avcc(handle ? *handle : nullptr, static_cast<const mp4_dmx_avcc_input_t*>(input));
    default: return MP4DMX_ERROR_INVALID;
  }
}
