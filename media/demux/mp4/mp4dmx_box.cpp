// The box tree of an MP4, MOV or 3GP file into track records, movie values
// and metadata texts. Every box is bounded by its parent and the file: a box
// or a table that claims more bytes than it has ends the open with an error,
// so a corrupt file can neither make the walk read outside its boxes nor
// allocate more than the file holds.
#include "media/demux/mp4/mp4dmx_internal.h"
#include "media/record/mp4mux/mp4_util.h"

namespace {

// Walks the nested boxes of the file and gives each known type to a handler, which fills the
// context or the current track. A Box holds absolute file offsets, and a handler starts with the
// reader at body and must not read past end. on_trak makes the track record that the media,
// description and table handlers below it fill through c->current, then builds the sample table
// once its children are read. Errors travel in gMp4DmxLastErrorCode and not in return values:
// walk_level ignores what a handler returns and checks only that code.
struct Box {
  uint32_t type;
  int64_t start;
  int64_t body;  // first byte after the header
  int64_t end;
};

using Handler = int32_t (*)(Mp4DmxContext* c, const Box& b);

// Sets the sticky error code that ends the whole open. A handler that returns an error without
// calling this has only its own box passed over, and the walk goes on.
int32_t fail(int32_t code) {
  gMp4DmxLastErrorCode = code;
  return code;
}

Mp4DmxReader* rd(Mp4DmxContext* c) { return &c->box_reader; }
int64_t here(Mp4DmxContext* c) { return mp4_dmx_bs_tell(rd(c)); }
int64_t left(Mp4DmxContext* c, const Box& b) { return b.end - here(c); }
uint8_t u8(Mp4DmxContext* c) { return mp4_dmx_bs_u8(rd(c)); }
uint16_t u16(Mp4DmxContext* c) { return mp4_dmx_bs_u16(rd(c)); }
uint32_t u32(Mp4DmxContext* c) { return mp4_dmx_bs_u32(rd(c)); }
uint64_t u64(Mp4DmxContext* c) { return mp4_dmx_bs_u64(rd(c)); }
void skip(Mp4DmxContext* c, int64_t n) { mp4_dmx_bs_skip(rd(c), n); }
// Reads do not report errors one by one. A handler may read several fields and test this once,
// before it relies on any of them.
bool failed() { return gMp4DmxLastErrorCode < 0; }

int32_t walk(Mp4DmxContext* c, int64_t start, int64_t end, bool top);

// Starts at the reader's position, not at b.body, so a handler can first read the fields that
// stand before the children, as on_meta does.
int32_t walk_children(Mp4DmxContext* c, const Box& b) { return walk(c, here(c), b.end, false); }

// A table box of `count` entries of `size` bytes each must hold them all.
bool table_fits(Mp4DmxContext* c, const Box& b, uint32_t count, uint32_t size) {
  // After a failed read the count itself means nothing, so it is not looked at.
  if (failed()) return false;
  // The product needs 64 bits: 0x20000000 entries of 8 bytes would wrap to 0 in 32 bits and seem
  // to fit any box.
  if (int64_t(count) * size > left(c, b)) {
    fail(MP4DMX_ERROR_EOF);
    return false;
  }
  return true;
}

// ---- Movie and track structure -----------------------------------------

int32_t on_ftyp(Mp4DmxContext* c, const Box& b) {
  if (b.end - b.body < 8) return 0;
  const uint32_t major = u32(c);
  u32(c);
  // Only the first two characters of a brand count, so "3gp4" and "3gp5" both match on "3g". The
  // compatible brands below get the same test, and one match among them is enough.
  if ((major >> 16) == (uint32_t('3') << 8 | 'g')) c->is_3gpp = 1;
  while (left(c, b) >= 4 && !failed())
    if ((u32(c) >> 16) == (uint32_t('3') << 8 | 'g')) c->is_3gpp = 1;
  return 0;
}

int32_t on_moov(Mp4DmxContext* c, const Box& b) {
  c->moov_seen = 1;
  return walk_children(c, b);
}

// Heeded only at the top level, where depth is 1. It must come before the movie box to have an
// effect, since on_stco and on_stsz_box look at the flag while the tables are read.
int32_t on_zlud(Mp4DmxContext* c, const Box&) {
  if (c->depth == 1) c->zlud = 1;
  return 0;
}

int32_t on_container(Mp4DmxContext* c, const Box& b) { return walk_children(c, b); }

int32_t on_meta(Mp4DmxContext* c, const Box& b) {
  if (left(c, b) < 4) return 0;
  // The version and flags word stands before the children and must be consumed here. A version
  // other than 0 leaves the box unread without an error.
  if (u32(c) >> 24) return 0;
  return walk_children(c, b);
}

// Has the same effect as leaving the type out of kBoxes: the walk moves on to the end of the box.
int32_t on_nothing(Mp4DmxContext*, const Box&) { return 0; }

// A compressed movie header cannot be read here, so it ends the open instead of leaving a movie
// without tracks.
int32_t on_cmov(Mp4DmxContext*, const Box&) { return fail(MP4DMX_ERROR_UNSUPPORTED); }

int32_t on_mvhd(Mp4DmxContext* c, const Box& b) {
  if (left(c, b) < 4) return fail(MP4DMX_ERROR_EOF);
  const uint8_t version = u8(c);
  skip(c, 3);
  int64_t created;
  uint64_t duration;
  if (version == 1) {
    // Two times of 8 bytes, the time scale of 4 and the duration of 8 make 28. The version 0 form
    // below has four fields of 4 bytes, 16 in all.
    if (left(c, b) < 28) return fail(MP4DMX_ERROR_EOF);
    created = static_cast<int64_t>(u64(c) & INT64_MAX);
    u64(c);
    c->movie_time_scale = u32(c);
    duration = u64(c);
  } else {
    if (left(c, b) < 16) return fail(MP4DMX_ERROR_EOF);
    created = u32(c);
    u32(c);
    c->movie_time_scale = u32(c);
    duration = u32(c);
  }
  Mp4UtilTm tm;
  mp4_util_gmtime(created - 2082844800, &tm);
  mp4_dmx_io_memset(c->date_text, 0, sizeof(c->date_text));
  c->info.time_scale = c->movie_time_scale;
  float ms = 0;
  // A time scale of 0 leaves the duration at 0 instead of dividing by it. With scale 600 a
  // duration of 90000 gives 150 seconds, so 150000 ms.
  if (c->movie_time_scale) ms = static_cast<float>(duration) / static_cast<float>(c->movie_time_scale) * 1000.0f;
  // The bound is the largest float below 2^32. Converting a larger float to uint32_t is undefined,
  // so such durations become UINT32_MAX.
  c->info.duration_ms = ms >= 4294967040.0f ? UINT32_MAX : static_cast<uint32_t>(ms);
  return 0;
}

// Makes the record, lets the children fill it through c->current, then decides whether the track
// stays. What needs several boxes at once, such as the shift, the sample table and the size limit,
// is worked out here because the children may come in any order.
int32_t on_trak(Mp4DmxContext* c, const Box& b) {
  // Tracks beyond the limit are passed over without an error, so the movie still opens with the
  // first ones.
  if (c->track_count >= MP4DMX_MAX_TRACKS) return 0;
  // A track box inside a track box is no track of the movie.
  if (c->current) return 0;
  auto* t = static_cast<Mp4DmxTrack*>(mp4_dmx_io_malloc(sizeof(Mp4DmxTrack)));
  if (!t) return fail(MP4DMX_ERROR_MEMORY);
  mp4_dmx_io_memset(t, 0, sizeof(*t));
  // Starts at the top so that the first chunk offset compared lowers it.
  t->min_chunk_offset = INT64_MAX;
  t->last_sync_ms = -1;
  t->kept_sync_count = UINT32_MAX;
  // The track goes into the context before its children are read, so a failure halfway leaves it
  // where the context's owner can find and free it.
  c->tracks[c->track_count++] = t;
  c->current = t;
  walk_children(c, b);
  // Cleared before the error check so that no later box can write into this track. The next track
  // box also depends on it, as a set pointer marks a nested one.
  c->current = nullptr;
  if (failed()) return gMp4DmxLastErrorCode;

  if (t->dropped || (t->kind != MP4DMX_KIND_VIDEO && t->kind != MP4DMX_KIND_AUDIO)) {
    mp4_dmx_free_track(t);
    // The track is still the last entry, because nested track boxes are not added, so taking one
    // off the count frees exactly its slot for the next track.
    c->tracks[--c->track_count] = nullptr;
    return 0;
  }
  t->time_scale = t->media_time_scale;
  // A sound track's start is where its edit list puts it (AAC's priming
  // is skipped so): its first sample plays with the picture of time 0.
  t->shift = 0;
  // Very large edit values leave the shift at 0. The test also takes in a track without an edit
  // list, whose two fields are still 0 from the memset.
  if (t->kind == MP4DMX_KIND_AUDIO && t->edit_media_time < (int64_t{1} << 40) && t->edit_empty < (int64_t{1} << 40)) {
    // Empty edits are measured in movie units and the media time in track units, so the former is
    // converted first. With a movie scale of 1000 and a track scale of 48000, an empty edit of 500
    // becomes 24000, and a media time of 1024 then gives a shift of -22976.
    const int64_t delay = c->movie_time_scale ? t->edit_empty * t->media_time_scale / c->movie_time_scale : 0;
    t->shift = t->edit_media_time - delay;
  }
  // Must come before the table checks: in this mode the table handlers skip their boxes, so the
  // have_ flags are never set and each kept track would fail.
  if (c->options & MP4DMX_OPT_INFO_ONLY) return 0;
  // An empty table counts as a missing one, since both flags are set only for a count above 0.
  if (!t->have_stsc || !t->have_chunks) return fail(MP4DMX_ERROR_UNSUPPORTED);
  const int32_t rc = mp4_dmx_build_table(c, t);
  // The code goes through fail because walk_level does not look at this function's return value.
  if (rc < 0) return fail(rc);
  // Clipping is left out while the file size is unknown. For sound this one option is enough;
  // video needs MP4DMX_OPT_CLIP_VIDEO as well.
  const bool clip = (c->options & MP4DMX_OPT_CLIP_AUDIO) && !(c->options & MP4DMX_OPT_SIZE_UNKNOWN);
  if (t->kind == MP4DMX_KIND_VIDEO) {
    // Keeps the division below from a zero duration, and also stops at the -1 that on_mdhd stores
    // for a version it does not know.
    if (t->media_duration <= 0) return 0;
    // True when there is less than one sample per 1000 units of media time: 30 samples over 60000
    // units give 500 and set the flag, 300 samples give 5000 and do not.
    if (int64_t(t->size_count) * 1000000 / t->media_duration < 1000) t->video.slow_rate = 1;
    if (t->video.width) {
      const double limit = double(t->video.width) * t->video.height * 1.5;
      // One and a half bytes per pixel: 1920 by 1080 gives 3110400. The largest 16-bit sides would
      // pass 32 bits, so the value is capped. The limit belongs to the context, so a later video
      // track with a width replaces it.
      c->sample_limit = limit > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(limit);
    }
    if (clip && (c->options & MP4DMX_OPT_CLIP_VIDEO)) mp4_dmx_clip_table(c, t);
  } else if (clip) {
    mp4_dmx_clip_table(c, t);
  }
  return 0;
}

int32_t on_mdhd(Mp4DmxContext* c, const Box& b) {
  Mp4DmxTrack* t = c->current;
  // Returned without fail, so a media header outside a track is skipped and the open goes on.
  if (!t) return MP4DMX_ERROR_NO_CONTEXT;
  if (left(c, b) < 4) return fail(MP4DMX_ERROR_EOF);
  const uint8_t version = u8(c);
  skip(c, 3);
  if (version == 1) {
    if (left(c, b) < 28) return fail(MP4DMX_ERROR_EOF);
    // Passes the creation and change times, 8 bytes each here and 4 each in version 0.
    skip(c, 16);
    t->media_time_scale = u32(c);
    t->media_duration = static_cast<int64_t>(u64(c) & INT64_MAX);
  } else if (version == 0) {
    if (left(c, b) < 16) return fail(MP4DMX_ERROR_EOF);
    skip(c, 8);
    t->media_time_scale = u32(c);
    t->media_duration = u32(c);
  } else {
    // Marks the duration as unknown; the time scale keeps its earlier value.
    t->media_duration = -1;
  }
  return 0;
}

int32_t on_hdlr(Mp4DmxContext* c, const Box& b) {
  Mp4DmxTrack* t = c->current;
  if (!t) return MP4DMX_ERROR_NO_CONTEXT;
  if (left(c, b) < 12) return 0;
  skip(c, 4);
  const uint32_t type = u32(c);
  const uint32_t sub = u32(c);
  // A data handler box describes where the media is stored, not its kind, so it must not change
  // what the media handler box said.
  if (type == mp4dmx_tag("dhlr")) return 0;
  // Other subtypes drop the track only when the component type is "mhlr". Otherwise the kind stays
  // open and on_stsd settles it from the sample entry.
  if (sub == mp4dmx_tag("vide"))
    t->kind = MP4DMX_KIND_VIDEO;
  else if (sub == mp4dmx_tag("soun"))
    t->kind = MP4DMX_KIND_AUDIO;
  else if (type == mp4dmx_tag("mhlr"))
    t->dropped = 1;
  return 0;
}

// ---- Sample descriptions -------------------------------------------------

enum EntryClass { kNone, kAudio, kVideo, kSpeech, kText };

// What classify learns from a sample entry's type alone. The entry parsers use it as a starting
// point, and boxes inside the entry may change the format afterwards.
struct EntryKind {
  EntryClass cls;
  uint32_t value;  // audio: format tag; video: FourCC
  uint32_t width;  // audio PCM: 8 one byte per sample, 16 the entry's sample size; 0 not PCM
};

// Read four characters at a time up to the terminator, so the length must stay a multiple of four;
// otherwise the loop in classify would step over the terminator.
const char kVideoFourccs[] =
    "VC1 vc1 AVS avs RV10rv10RV20rv20RV30rv30RV40rv40DX50dx50AVC1WVC1FLV1WMV1DVX1avc1wvc1mpg1m1v1m2v1hdv1flv1wmv1"
    "dvx1MP42mp42MPG2M4S23IV2WMV2mpg2mjp2m4s23iv2wmv2MP43mp43H263h263SVQ3DIV3WMV3div3wmv3H264X264h264x264FMD4MPG4"
    "FMP4RMP4DIV4fmd4fmp4rmp4div4WMVADAVCMSVCXVIDXviDDIVFSEDGMPEGMJPGVSSHTROMCAVSMP2VMP4VFVFWDIVXmjpawmvamjpbdavc"
    "Xvidxvidtiffdivfjpegmpegmjpgvsshmp2vmp4vfvfwdivx";

// WAVE format tags carried in "ms" sample-entry types.
const uint32_t kMsTags[] = {2, 17, 32, 80, 85, 352, 353, 354, 355, 0xF1AC};
// These are the tags accepted when the entry type has its four bytes in reverse order, with "sm"
// at the end.
const uint32_t kMsReversedTags[] = {2, 17, 85};

// Tries the exact names first, then the types with a WAVE tag in them, then the video codes. A
// type found nowhere gives kNone, and on_stsd then drops the track.
EntryKind classify(Mp4DmxContext* c, uint32_t type) {
  struct Row {
    const char* t;
    EntryClass cls;
    uint32_t value;
    uint32_t width;
  };
  static const Row rows[] = {
      {"raw ", kAudio, 1, 16},      {"NONE", kAudio, 1, 16},      {"sowt", kAudio, 1, 16},
      {"twos", kAudio, 8, 16},      {"alaw", kAudio, 6, 8},       {"ulaw", kAudio, 7, 8},
      {"ima4", kAudio, 0x10011, 0}, {"mp4a", kAudio, 0xAAC0, 0},  {".mp3", kAudio, 85, 0},
      {"ac-3", kAudio, 8192, 0},    {"ec-3", kAudio, 8200, 0},    {"alac", kAudio, 41388, 0},
      {"QDM2", kAudio, 1104, 0},    {"msSF", kAudio, 21318, 0},   {"mssf", kAudio, 21318, 0},
      {"msVo", kAudio, 26447, 0},   {"WMA1", kAudio, 352, 0},     {"wma1", kAudio, 352, 0},
      {"WMA2", kAudio, 353, 0},     {"wma2", kAudio, 353, 0},     {"samr", kSpeech, 87, 0},
      {"sevc", kSpeech, 52480, 0},  {"sqcp", kSpeech, 0xCC00, 0}, {"ssmv", kSpeech, 52512, 0},
      {"sawb", kSpeech, 88, 0},     {"sawp", kSpeech, 86, 0},     {"secb", kSpeech, 52481, 0},
      {"secw", kSpeech, 52482, 0},  {"svmr", kSpeech, 52496, 0},  {"tx3g", kText, 0, 0},
      {"text", kText, 0, 0},
  };
  for (const Row& r : rows)
    if (type == mp4dmx_tag(*reinterpret_cast<const char(*)[5]>(r.t))) return {r.cls, r.value, r.width};
  const uint32_t hi = type >> 16, lo = type & 0xFFFF;
  // The low half of the type is the tag itself: "ms" followed by 0x00 0x55 gives 85.
  if (hi == (uint32_t('m') << 8 | 's'))
    for (uint32_t tag : kMsTags)
      if (lo == tag) return {kAudio, tag, 0};
  if (lo == (uint32_t('s') << 8 | 'm')) {
    // In the reversed form the tag's bytes are swapped as well: 0x55 0x00 "sm" has hi 0x5500,
    // which turns into 0x0055, again 85.
    const uint32_t tag = (hi >> 8) | (hi & 0xFF) << 8;
    for (uint32_t t : kMsReversedTags)
      if (tag == t) return {kAudio, tag, 0};
  }
  // Video codes are stored through mp4dmx_swap, so code that compares a stored FourCC must swap
  // its tag too, as on_stss does.
  if (type == mp4dmx_tag("png ")) return {kVideo, mp4dmx_swap(mp4dmx_tag("PNG_")), 0};
  if (type == mp4dmx_tag("AVDJ")) return {kVideo, mp4dmx_swap(mp4dmx_tag("jpeg")), 0};
  if (type == mp4dmx_tag("s263")) {
    c->is_3gpp = 1;
    return {kVideo, mp4dmx_swap(type), 0};
  }
  for (const char* p = kVideoFourccs; *p; p += 4) {
    const uint32_t f = uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 | uint32_t(uint8_t(p[2])) << 8 |
                       uint8_t(p[3]);
    if (f == type) return {kVideo, mp4dmx_swap(type), 0};
  }
  return {kNone, 0, 0};
}

// Works in layers: defaults, then the fixed fields of the entry, then the boxes inside it, which
// may replace format, rate and channels. The derived values come last because they depend on all
// of these.
void audio_entry(Mp4DmxContext* c, Mp4DmxTrack* t, const EntryKind& k, const Box& e) {
  const bool raw_pcm = e.type == mp4dmx_tag("twos") || e.type == mp4dmx_tag("sowt");
  Mp4DmxAudioDesc& a = t->audio;
  a.format_tag = k.value;
  a.format_flags = 0x20;
  a.channels = 1;
  a.bits = e.type == mp4dmx_tag("raw ") || e.type == mp4dmx_tag("NONE") ? 8 : 16;
  bool packet_fields = false;
  // The fixed sound fields take 20 bytes. A shorter entry keeps the defaults and goes straight to
  // the walk over what is left.
  if (left(c, e) >= 20) {
    const uint16_t version = u16(c);
    skip(c, 6);
    a.channels = u16(c);
    a.bits = u16(c);
    skip(c, 4);
    // The rate is a 16.16 fixed-point number and only its whole part is kept, so this field cannot
    // hold more than 65535. Version 2 carries the rate as a double instead.
    a.sample_rate = u16(c);
    skip(c, 2);
    // Version 1 adds four 32-bit fields, 16 bytes; version 2 adds 36. An entry too short for its
    // version keeps the basic fields only.
    if (version == 1 && left(c, e) >= 16) {
      a.samples_per_packet = u32(c);
      a.bytes_per_packet = u32(c);
      a.bytes_per_frame = u32(c);
      skip(c, 4);
      packet_fields = true;
      if (a.format_tag == 2 || a.format_tag == 17) a.block_align = a.bytes_per_frame;
    } else if (version == 2 && left(c, e) >= 36) {
      u32(c);
      const uint64_t bits = u64(c);
      double rate;
      static_assert(sizeof(rate) == sizeof(bits));
      // Copying the bits is the defined way to view an integer as a double; a pointer cast would
      // break the aliasing rules.
      mp4_dmx_io_memcpy(&rate, &bits, sizeof(rate));
      // Both comparisons are false for a NaN, so this also keeps NaN, along with negative and
      // oversized values, out of a conversion that would be undefined.
      a.sample_rate = rate > 0 && rate < 4294967295.0 ? static_cast<uint32_t>(rate) : 0;
      a.channels = u32(c);
      skip(c, 20);
    }
  }
  if (k.value == 0x10011) {
    a.samples_per_packet = 64;
    // An ima4 packet holds 64 samples in 34 bytes for each channel, so stereo gives 68. These
    // values replace whatever the entry's version 1 fields said.
    a.bytes_per_packet = 34 * a.channels;
    a.bytes_per_frame = a.bytes_per_packet;
    packet_fields = true;
  }
  // Only PCM kinds have a width, and packet fields given by the file win over these. 16-bit stereo
  // gives 16 * 2 / 8 = 4 bytes per frame.
  if (!packet_fields && k.width) {
    const uint32_t width = k.width == 8 ? 8 : a.bits;
    if (k.width == 8) a.bits = 8;
    a.bytes_per_frame = width * a.channels / 8;
    // One sample of a constant-size PCM table is one frame.
    a.samples_per_packet = 1;
    a.bytes_per_packet = a.bytes_per_frame;
  }
  // What remains of the entry is a run of boxes such as "wave" or "esds". Their handlers write to
  // this same track, so the lines below must come after this.
  if (!failed()) walk(c, here(c), e.end, false);
  if (a.block_align == 0 && a.bytes_per_frame) a.block_align = a.bytes_per_frame;
  if (a.format_tag > 8192 && a.block_align == a.channels * a.bits / 8 && a.byte_rate == a.sample_rate * a.block_align)
    a.format_tag = 1;
  if (a.format_tag == 1) {
    if (a.bits <= 8) a.format_flags |= 0x40;
    // Samples are taken to fill whole bytes: 20 bits become 24, so stereo has a block of 6 bytes
    // and 48000 Hz gives 288000 bytes a second.
    a.bits = (a.bits + 7) / 8 * 8;
    a.block_align = a.channels * a.bits / 8;
    a.byte_rate = a.sample_rate * a.block_align;
  }
  if (raw_pcm) a.format_flags = 0x60;
  // A size of 0 bits stays 0 here instead of wrapping round to a huge value.
  a.bits_minus_one = a.bits ? a.bits - 1 : 0;
}

// Indexed by mode number. The counts of 9 and 11 in speech_entry must match the lengths of these
// two tables.
const uint8_t kAmrNbFrame[] = {13, 14, 16, 18, 20, 21, 27, 32, 6};
const uint8_t kAmrWbFrame[] = {18, 24, 33, 37, 41, 47, 51, 59, 61, 6, 6};

void speech_entry(Mp4DmxContext* c, Mp4DmxTrack* t, const EntryKind& k) {
  Mp4DmxAudioDesc& a = t->audio;
  c->speech_mode = 1;
  c->is_3gpp = 1;
  a.format_tag = k.value;
  a.format_flags = 0x20;
  const bool wide = k.value == 88 || k.value == 86 || k.value == 52481 || k.value == 52482 || k.value == 52496;
  // Rate, channels and bits follow from the codec alone; the entry's own sound fields are read
  // past and not used.
  a.sample_rate = wide ? 16000 : 8000;
  a.channels = 1;
  a.bits = k.value == 52512 ? 8 : 16;
  // Up to the mode set lie the 20 bytes of sound fields, the 8-byte header of the codec's own box
  // and 5 bytes of vendor and decoder version. All are read past, in this order.
  skip(c, 16);
  u16(c);
  skip(c, 2);
  u32(c);
  u32(c);
  skip(c, 5);
  if (k.value == 87 || k.value == 88) {
    const uint16_t modes = u16(c);
    const uint8_t period = u8(c);
    const uint8_t frames = u8(c);
    const uint8_t* sizes = k.value == 87 ? kAmrNbFrame : kAmrWbFrame;
    const int count = k.value == 87 ? 9 : 11;
    int lowest = -1, named = 0;
    // Each set bit names a mode the stream may use. The loop finds the lowest one and counts them
    // all.
    for (int m = 0; m < 16; ++m)
      if (modes >> m & 1) {
        if (lowest < 0) lowest = m;
        ++named;
      }
    if (named == 1 || frames < 2) {
      // With one mode, or fewer than two frames per sample, the frame size is taken as fixed. A
      // mode set of 0x0080 names only mode 7, which is 32 bytes in the first table. No mode, or
      // one beyond the table, gives 0.
      t->speech_frame_size = lowest >= 0 && lowest < count ? sizes[lowest] : 0;
      t->speech_variable = 0;
      t->speech_frames = frames;
    } else {
      t->speech_frame_size = 0;
      t->speech_variable = 1;
      // Frames per sample are held to twice the mode change period: a period of 4 with 10 frames
      // gives 8. A period of 0 sets no such bound.
      t->speech_frames = period && 2u * period < frames ? 2u * period : frames;
    }
  } else {
    const uint8_t frames = u8(c);
    // A count of 0 or 1 leaves the field at the 0 it has from the memset in on_trak.
    if (frames > 1) t->speech_frames = frames;
  }
  a.frames_per_sample = t->speech_frames;
  a.block_align = a.channels * a.bits / 8;
  a.bits_minus_one = a.bits - 1;
}

void video_entry(Mp4DmxContext* c, Mp4DmxTrack* t, const EntryKind& k, const Box& e) {
  Mp4DmxVideoDesc& v = t->video;
  v.fourcc = k.value;
  // The fixed picture fields read here take 70 bytes. A shorter entry keeps its size at 0, and
  // on_trak then sets no sample limit from it.
  if (left(c, e) >= 70) {
    skip(c, 16);
    v.width = u16(c);
    v.height = u16(c);
    skip(c, 46);
    // Only the low five bits are kept, so 24 stays 24 while 40, a grey depth in QuickTime, becomes
    // 8.
    v.depth = u16(c) & 0x1F;
    u16(c);
  }
  // An "esds" box in here may replace the FourCC, so the test of it has to wait until after the
  // walk.
  if (!failed()) walk(c, here(c), e.end, false);
  if (v.fourcc == 0 || v.fourcc == 3) {
    v.planes = 1;
    v.compression = v.fourcc;
  }
  // The height is read as unsigned but may stand for a negative 16-bit number: 65056 is -480,
  // which becomes 480 with the row order turned over.
  if (static_cast<int16_t>(v.height) < 0) {
    v.height = static_cast<uint32_t>(-static_cast<int16_t>(v.height));
    v.bottom_up = !v.bottom_up;
  }
}

// Only the first entry is parsed and decides the track's kind. Later entries are checked for their
// bounds and must be of the same type.
int32_t on_stsd(Mp4DmxContext* c, const Box& b) {
  Mp4DmxTrack* t = c->current;
  if (!t) return MP4DMX_ERROR_NO_CONTEXT;
  if (left(c, b) < 8) return fail(MP4DMX_ERROR_EOF);
  skip(c, 4);
  const uint32_t count = u32(c);
  uint32_t first = 0;
  for (uint32_t i = 0; i < count && !failed(); ++i) {
    // The smallest entry has 16 bytes: size, type, six reserved bytes and the data reference
    // index. The loop would otherwise trust a count that the box cannot hold.
    if (left(c, b) < 16) return fail(MP4DMX_ERROR_EOF);
    Box e;
    e.start = here(c);
    const uint32_t size = u32(c);
    e.type = u32(c);
    e.body = here(c);
    e.end = e.start + size;
    if (size < 16 || e.end > b.end) return fail(MP4DMX_ERROR_EOF);
    if (i == 0) {
      first = e.type;
      // Passes the reserved bytes and the data reference index, so each entry parser begins at its
      // own fields.
      skip(c, 8);
      const EntryKind k = classify(c, e.type);
      switch (k.cls) {
        case kAudio:
          t->kind = MP4DMX_KIND_AUDIO;
          audio_entry(c, t, k, e);
          break;
        case kSpeech:
          t->kind = MP4DMX_KIND_AUDIO;
          speech_entry(c, t, k);
          break;
        case kVideo:
          t->kind = MP4DMX_KIND_VIDEO;
          video_entry(c, t, k, e);
          break;
        case kText: t->kind = MP4DMX_KIND_TEXT; break;
        case kNone: t->kind = 0; break;
      }
    } else if (e.type != first) {
      // A track that mixes entry types is not handled. walk_level sees this flag before it reads
      // another box and ends the open.
      c->unsupported = 1;
      t->kind = 0;
    }
    // The parsers may stop early or skip fields, so the next entry is found from this one's size
    // and not from the reader's position.
    if (!failed()) mp4_dmx_bs_fseek(rd(c), e.end);
  }
  // Text tracks and unknown formats end here too; on_trak frees them once the whole track box has
  // been read.
  if (t->kind != MP4DMX_KIND_VIDEO && t->kind != MP4DMX_KIND_AUDIO) t->dropped = 1;
  return 0;
}

// ---- Codec configuration --------------------------------------------------

// Expandable descriptor length: up to four bytes of seven bits.
uint32_t desc_length(Mp4DmxContext* c) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t b = u8(c);
    // The high bit says that another byte follows: 0x81 0x00 gives 1 * 128 + 0 = 128. Four bytes
    // hold at most 28 bits, so the result cannot overflow.
    n = n << 7 | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  return n;
}

// Replaces the track's codec configuration with the next `length` bytes, and returns false if they
// could not be stored or read.
bool set_config(Mp4DmxContext* c, Mp4DmxTrack* t, int64_t length) {
  if (!mp4_dmx_bytes_resize(&t->config, length)) {
    fail(MP4DMX_ERROR_MEMORY);
    return false;
  }
  // Stays 0 until the bytes are in, so a failed read cannot leave a length that covers unread
  // memory.
  t->config_length = 0;
  if (length > 0 && mp4_dmx_bs_read(rd(c), t->config.data, static_cast<uint32_t>(length)) < 0) return false;
  t->config_length = static_cast<uint32_t>(length);
  return true;
}

const uint32_t kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

void aac_config(Mp4DmxTrack* t) {
  const uint8_t* p = t->config.data;
  const uint32_t n = t->config_length;
  if (n < 2) return;
  uint64_t bits = 0;
  // The first eight bytes are packed into one integer, with zeros for any that are missing, so
  // take never reaches past the stored bytes.
  for (uint32_t i = 0; i < 8; ++i) bits = bits << 8 | (i < n ? p[i] : 0);
  int used = 0;
  auto take = [&](int k) {
    const uint32_t v = static_cast<uint32_t>(bits >> (64 - used - k) & ((1u << k) - 1));
    used += k;
    return v;
  };
  // The bytes 0x12 0x10 split into object type 2, rate index 4 and channel value 2, which makes
  // 44100 Hz stereo. Type 31 is an escape: six more bits are added to 32.
  uint32_t aot = take(5);
  if (aot == 31) aot = 32 + take(6);
  const uint32_t index = take(4);
  uint32_t rate = 0;
  if (index == 15) {
    // An explicit rate needs 5 + 4 + 24 + 4 = 37 bits, hence five bytes.
    if (n < 5) return;
    rate = take(24);
  } else if (index < 13) {
    rate = kAacRates[index];
  }
  const uint32_t channels = take(4);
  // A rate or channel value of 0 says nothing usable, so what the sample entry gave is kept.
  if (rate) t->audio.sample_rate = rate;
  if (channels) t->audio.channels = channels;
  if (aot == 22) t->audio.format_tag = 22;
}

bool config_starts(const Mp4DmxTrack* t, const char (&text)[5]) {
  if (t->config_length < 4) return false;
  for (int i = 0; i < 4; ++i)
    if (t->config.data[i] != uint8_t(text[i])) return false;
  return true;
}

// Reads the nested descriptors in one flat loop: tags 3 and 4 are entered by going on after their
// fixed fields, others are jumped over. The object type is then turned into a codec, so the
// track's kind must already be set, which on_stsd does before it parses the entry.
int32_t on_esds(Mp4DmxContext* c, const Box& b) {
  Mp4DmxTrack* t = c->current;
  if (!t) return MP4DMX_ERROR_NO_CONTEXT;
  if (left(c, b) < 4) return 0;
  skip(c, 4);
  uint32_t object = 0;
  while (left(c, b) >= 2 && !failed()) {
    const uint8_t tag = u8(c);
    const uint32_t length = desc_length(c);
    const int64_t end = here(c) + length;
    // A descriptor may not reach past the box, which also keeps the configuration size within it.
    if (failed() || end > b.end) return fail(MP4DMX_ERROR_EOF);
    if (tag == 3) {
      if (length < 3) return 0;
      u16(c);
      const uint8_t flags = u8(c);
      // Three optional fields follow, each present only if its flag is set. The middle one is a
      // text with its length in front. They must be read in this order to find the nested
      // descriptors.
      if (flags & 0x80) u16(c);
      if (flags & 0x40) skip(c, u8(c));
      if (flags & 0x20) u16(c);
      if (here(c) > end) return fail(MP4DMX_ERROR_EOF);
      continue;  // the descriptors inside follow
    }
    if (tag == 4) {
      // The object type, four bytes of stream type and buffer size, and two bit rates make 13
      // bytes.
      if (length < 13) return 0;
      object = u8(c);
      skip(c, 4);
      t->max_bitrate = u32(c);
      t->avg_bitrate = u32(c);
      continue;  // DecoderSpecificInfo inside
    }
    if (tag == 5) {
      if (!set_config(c, t, length)) return gMp4DmxLastErrorCode;
      // The configuration is the last thing needed; any descriptors after it are left unread.
      break;
    }
    mp4_dmx_bs_fseek(rd(c), end);
  }
  if (failed()) return gMp4DmxLastErrorCode;
  if (t->kind == MP4DMX_KIND_VIDEO) {
    const char* f = nullptr;
    if (object == 0x20)
      f = "mp4v";
    else if ((object >= 0x60 && object <= 0x65) || object == 0x6A)
      f = "mpeg";
    else if (object == 0x6C)
      f = "MJPG";
    else if (object == 0x6D)
      f = "png ";
    else if (object == 0x6E)
      f = "mjp2";
    else if (object == 0xA3)
      f = "VC1 ";
    // An object type not in the list keeps the FourCC that came from the sample entry.
    if (f) t->video.fourcc = mp4dmx_swap(mp4dmx_tag(*reinterpret_cast<const char(*)[5]>(f)));
  } else if (t->kind == MP4DMX_KIND_AUDIO) {
    Mp4DmxAudioDesc& a = t->audio;
    if (object == 0x40 || (object >= 0x66 && object <= 0x68)) {
      a.format_tag = 0xAAC0;
      // Called after the format tag is set because it may change the tag again for object type 22.
      aac_config(t);
    } else if (object == 0x69 || object == 0x6B) {
      a.format_tag = 85;
    } else if (object == 0xA0 && config_starts(t, "EVRC")) {
      a.format_tag = 52480;
    } else if (object == 0xD1) {
      a.format_tag = 52480;
    } else if (object == 0xDD) {
      a.format_tag = 26447;
    } else if (object == 0xE1 && config_starts(t, "QLCM")) {
      a.format_tag = 0xCC00;
      a.sample_rate = 8000;
      a.channels = 1;
    } else if (object >= 0xC0 && object <= 0xFE) {
      // This range also covers values tested above, so it has to stay last. 0xE1 without "QLCM" at
      // the start of its configuration ends up here.
      a.format_tag = 0;
    }
  }
  return 0;
}

// Takes the whole body of the box as the codec configuration. An empty box, or one outside a
// track, leaves any earlier configuration in place.
int32_t payload_config(Mp4DmxContext* c, const Box& b) {
  Mp4DmxTrack* t = c->current;
  if (!t || b.end <= b.body) return MP4DMX_ERROR_NO_CONTEXT;
  set_config(c, t, b.end - b.body);
  return gMp4DmxLastErrorCode;
}

int32_t on_avcc(Mp4DmxContext* c, const Box& b) {
  const int32_t rc = payload_config(c, b);
  // Set only once the configuration is really stored. The flag belongs to the whole context, not
  // to one track.
  if (rc == 0) c->avcc_seen = 1;
  return rc;
}

// ---- Sample tables ---------------------------------------------------------

bool tables_wanted(Mp4DmxContext* c) { return c->current && !(c->options & MP4DMX_OPT_INFO_ONLY); }

bool append(Mp4DmxArray* a, const void* v, size_t n) {
  if (mp4_dmx_array_append(a, v, n, 64)) return true;
  fail(MP4DMX_ERROR_MEMORY);
  return false;
}

int32_t on_stts(Mp4DmxContext* c, const Box& b) {
  // Outside a track, or when only information is wanted, the table is skipped: the code is
  // returned but not made sticky, so the open goes on. The other table handlers begin in the same
  // way.
  if (!tables_wanted(c)) return MP4DMX_ERROR_NO_CONTEXT;
  Mp4DmxTrack* t = c->current;
  skip(c, 4);
  const uint32_t count = u32(c);
  if (!table_fits(c, b, count, 8)) return gMp4DmxLastErrorCode;
  // A second box of this type in the same track replaces the first instead of adding to it.
  mp4_dmx_array_clear(&t->stts);
  for (uint32_t i = 0; i < count && !failed(); ++i) {
    // Calls inside braces run from left to right, which argument lists do not promise, so the
    // sample count is sure to be read before the duration.
    const uint32_t pair[2] = {u32(c), u32(c)};
    if (!append(&t->stts, pair, sizeof(pair))) break;
  }
  // A closing entry with a huge run follows the real ones. stts_count leaves it out, so the array
  // holds one entry more than the count.
  const uint32_t end[2] = {0x7FFFFFFF, 0};
  append(&t->stts, end, sizeof(end));
  t->stts_count = count;
  return 0;
}

// The edit list: the first edit that shows media gives the start; empty
// edits before it delay the track. Later edits (cuts in the middle) are
// not followed.
int32_t on_elst(Mp4DmxContext* c, const Box& b) {
  Mp4DmxTrack* t = c->current;
  if (!t) return 0;
  if (left(c, b) < 8) return 0;
  const uint8_t version = u8(c);
  skip(c, 3);
  const uint32_t count = u32(c);
  // An entry has 20 bytes in version 1 and 12 in version 0. table_fits makes its failure sticky,
  // which is why the code has to be cleared below.
  if (version > 1 || !table_fits(c, b, count, version == 1 ? 20 : 12)) {
    gMp4DmxLastErrorCode = 0;  // an edit list of no use leaves the times as they are
    return 0;
  }
  int64_t empty = 0;
  for (uint32_t i = 0; i < count && !failed(); ++i) {
    const uint64_t duration = version == 1 ? u64(c) : u32(c);
    // The 32-bit form is widened with its sign, so 0xFFFFFFFF becomes -1, the mark of an empty
    // edit, in both versions.
    const int64_t media = version == 1 ? static_cast<int64_t>(u64(c)) : static_cast<int32_t>(u32(c));
    u32(c);  // rate
    if (media == -1) {
      if (duration < (uint64_t{1} << 40)) empty += static_cast<int64_t>(duration);
      continue;
    }
    // Any other negative media time is invalid. The loop ends with the track's edit fields
    // unchanged, and the empty edits counted so far are not applied.
    if (media < 0) break;
    t->edit_media_time = media;
    t->edit_empty = empty;
    break;
  }
  return 0;
}

int32_t on_stss(Mp4DmxContext* c, const Box& b) {
  if (!tables_wanted(c)) return MP4DMX_ERROR_NO_CONTEXT;
  Mp4DmxTrack* t = c->current;
  skip(c, 4);
  const uint32_t count = u32(c);
  if (!table_fits(c, b, count, 4)) return gMp4DmxLastErrorCode;
  if (count > 1) c->seekable = 1;
  mp4_dmx_array_clear(&t->sync);
  t->sync_count = 0;
  // Here the list stays empty, without even the closing entry, and the count stays 0.
  if (count == 1 && t->video.fourcc == mp4dmx_swap(mp4dmx_tag("S263"))) return 0;
  for (uint32_t i = 0; i < count && !failed(); ++i) {
    // Sample numbers in the file start at 1 and in this table at 0, so 31 is stored as 30.
    const uint32_t n = u32(c) - 1;
    if (!append(&t->sync, &n, 4)) break;
  }
  // Closes the list with a number above the real ones, so a search for the next sync sample stops
  // there.
  const uint32_t end = 0x7FFFFFFF;
  append(&t->sync, &end, 4);
  t->sync_count = count;
  return 0;
}

int32_t on_stsc(Mp4DmxContext* c, const Box& b) {
  if (!tables_wanted(c)) return MP4DMX_ERROR_NO_CONTEXT;
  Mp4DmxTrack* t = c->current;
  skip(c, 4);
  const uint32_t count = u32(c);
  if (!table_fits(c, b, count, 12)) return gMp4DmxLastErrorCode;
  mp4_dmx_array_clear(&t->stsc);
  for (uint32_t i = 0; i < count && !failed(); ++i) {
    // Chunk numbers are brought down to start at 0, while the samples per chunk are kept as they
    // are. The sample description index that follows is read past, since on_stsd parses only the
    // first entry.
    const uint32_t pair[2] = {u32(c) - 1, u32(c)};
    u32(c);
    if (!append(&t->stsc, pair, sizeof(pair))) break;
  }
  const uint32_t end[2] = {0x7FFFFFFF, 0};
  append(&t->stsc, end, sizeof(end));
  t->stsc_count = count;
  t->have_stsc = count > 0;
  return 0;
}

int32_t on_stsz(Mp4DmxContext* c, const Box& b) {
  if (!tables_wanted(c)) return MP4DMX_ERROR_NO_CONTEXT;
  Mp4DmxTrack* t = c->current;
  skip(c, 4);
  // A value other than 0 is the size of each sample, and no list follows. Only the closing 0 is
  // then stored, yet size_count still gives the number of samples.
  t->constant_size = u32(c);
  const uint32_t count = u32(c);
  if (failed()) return gMp4DmxLastErrorCode;
  mp4_dmx_array_clear(&t->sizes);
  if (t->constant_size == 0) {
    if (!table_fits(c, b, count, 4)) return gMp4DmxLastErrorCode;
    for (uint32_t i = 0; i < count && !failed(); ++i) {
      const uint32_t n = u32(c);
      if (!append(&t->sizes, &n, 4)) break;
    }
  }
  const uint32_t end = 0;
  append(&t->sizes, &end, 4);
  t->size_count = count;
  return 0;
}

// Compact sample sizes of 4, 8 or 16 bits each.
int32_t on_stz2(Mp4DmxContext* c, const Box& b) {
  if (!tables_wanted(c)) return MP4DMX_ERROR_NO_CONTEXT;
  Mp4DmxTrack* t = c->current;
  // Passes version, flags and three reserved bytes, so that the field width is the next byte.
  skip(c, 7);
  const uint8_t field = u8(c);
  const uint32_t count = u32(c);
  if (failed()) return gMp4DmxLastErrorCode;
  if (field != 4 && field != 8 && field != 16) return fail(MP4DMX_ERROR_UNSUPPORTED);
  // Compared in bits because samples may share a byte: five sizes of 4 bits need 20 bits and fit
  // in three bytes.
  if (int64_t(count) * field > left(c, b) * 8) return fail(MP4DMX_ERROR_EOF);
  t->constant_size = 0;
  mp4_dmx_array_clear(&t->sizes);
  uint8_t pending = 0;
  for (uint32_t i = 0; i < count && !failed(); ++i) {
    uint32_t n;
    if (field == 16) {
      n = u16(c);
    } else if (field == 8) {
      n = u8(c);
    } else if (i % 2 == 0) {
      // One byte holds two sizes, the high half first: 0x5A gives 5 and then 10. The byte is kept
      // for the next, odd index.
      pending = u8(c);
      n = pending >> 4;
    } else {
      n = pending & 0xF;
    }
    if (!append(&t->sizes, &n, 4)) break;
  }
  const uint32_t end = 0;
  append(&t->sizes, &end, 4);
  t->size_count = count;
  return 0;
}

// Reads chunk offsets of 32 or 64 bits into one table of 64-bit values, and keeps their lowest and
// highest value for the track.
int32_t chunk_table(Mp4DmxContext* c, const Box& b, bool wide) {
  if (!tables_wanted(c)) return MP4DMX_ERROR_NO_CONTEXT;
  Mp4DmxTrack* t = c->current;
  skip(c, 4);
  const uint32_t count = u32(c);
  if (!table_fits(c, b, count, wide ? 8 : 4)) return gMp4DmxLastErrorCode;
  mp4_dmx_array_clear(&t->chunks);
  t->co64 = wide;
  // The range starts anew with the table, so offsets from a replaced box do not remain in it.
  t->min_chunk_offset = INT64_MAX;
  t->max_chunk_offset = 0;
  for (uint32_t i = 0; i < count && !failed(); ++i) {
    const int64_t off = wide ? static_cast<int64_t>(u64(c) & INT64_MAX) : int64_t(u32(c));
    if (!append(&t->chunks, &off, 8)) break;
    // With three or more chunks the first and the last do not count towards the range: offsets 48,
    // 5000, 9000 and 20000 give 5000 to 9000. The table itself holds them all.
    if (count >= 3 && (i == 0 || i == count - 1)) continue;
    if (off < t->min_chunk_offset) t->min_chunk_offset = off;
    if (off > t->max_chunk_offset) t->max_chunk_offset = off;
  }
  const int64_t end = INT64_MAX;
  append(&t->chunks, &end, 8);
  t->chunk_count = count;
  t->have_chunks = count > 0;
  return 0;
}

// When the top-level "zlud" box was seen, the types "stco" and "stsz" have changed places, so each
// is read with the other's reader. 64-bit offsets are not affected.
int32_t on_stco(Mp4DmxContext* c, const Box& b) { return c->zlud ? on_stsz(c, b) : chunk_table(c, b, false); }
int32_t on_stsz_box(Mp4DmxContext* c, const Box& b) { return c->zlud ? chunk_table(c, b, false) : on_stsz(c, b); }
int32_t on_co64(Mp4DmxContext* c, const Box& b) { return chunk_table(c, b, true); }

// The offsets are not stored here; only the smallest one is kept.
int32_t on_ctts(Mp4DmxContext* c, const Box& b) {
  if (!tables_wanted(c)) return MP4DMX_ERROR_NO_CONTEXT;
  Mp4DmxTrack* t = c->current;
  skip(c, 4);
  const uint32_t count = u32(c);
  if (!table_fits(c, b, count, 8)) return gMp4DmxLastErrorCode;
  int32_t smallest = INT32_MAX;
  for (uint32_t i = 0; i < count && !failed(); ++i) {
    u32(c);
    const int32_t off = static_cast<int32_t>(u32(c));
    if (off < smallest) smallest = off;
  }
  // Taken only when it is above 0 and shorter than one second: offsets from 1001 up at a scale of
  // 30000 give 1001. The media header must come first, because with a time scale still at 0
  // nothing passes.
  if (smallest > 0 && uint32_t(smallest) < t->media_time_scale) t->min_composition_offset = smallest;
  return 0;
}

// ---- Metadata --------------------------------------------------------------

enum { kTitle, kArtist, kAlbum, kAlbumArtist, kYear, kWriter, kGenre, kCover };

// Finds the item's "data" child and leaves the reader at its payload.
int32_t item_data(Mp4DmxContext* c, const Box& b, uint32_t* type, int64_t* length) {
  // The child needs 16 bytes before its payload: size, tag, type and locale. The errors returned
  // here are not sticky, so a malformed item is skipped and the movie still opens.
  if (left(c, b) < 16) return MP4DMX_ERROR_INVALID;
  const uint32_t size = u32(c);
  if (u32(c) != mp4dmx_tag("data")) return MP4DMX_ERROR_INVALID;
  // Eight bytes of the child are already read, so its start is 8 back. Its end must lie within the
  // item.
  if (size < 16 || here(c) - 8 + size > b.end) return MP4DMX_ERROR_META_RANGE;
  *type = u32(c) & 0xFFFFFF;
  u32(c);
  *length = int64_t(size) - 16;
  return failed() ? gMp4DmxLastErrorCode : 0;
}

// Returns a new buffer that the caller must keep or free, with a zero added after the payload.
// Null means no memory or a failed read, and failed() tells which.
char* read_text(Mp4DmxContext* c, int64_t length) {
  auto* p = static_cast<char*>(mp4_dmx_io_malloc(static_cast<size_t>(length) + 1));
  if (!p) return nullptr;
  if (length > 0 && mp4_dmx_bs_read(rd(c), p, static_cast<uint32_t>(length)) < 0) {
    mp4_dmx_io_free(p);
    return nullptr;
  }
  p[length] = 0;
  return p;
}

// Takes over the text and frees the one it replaces, so the last item of a kind wins.
void keep_text(Mp4DmxContext* c, int slot, char* text) {
  if (c->meta_texts[slot]) mp4_dmx_io_free(c->meta_texts[slot]);
  c->meta_texts[slot] = text;
}

int32_t text_item(Mp4DmxContext* c, const Box& b, int slot) {
  uint32_t type;
  int64_t length;
  const int32_t rc = item_data(c, b, &type, &length);
  if (rc < 0) return rc;
  char* text = read_text(c, length);
  if (!text) return failed() ? gMp4DmxLastErrorCode : MP4DMX_ERROR_TABLE_MEMORY;
  keep_text(c, slot, text);
  // A cover is binary and may contain zeros, so its length has to be kept beside it.
  if (slot == kCover) c->info.cover_size = static_cast<uint32_t>(length);
  return 0;
}

int32_t on_nam(Mp4DmxContext* c, const Box& b) { return text_item(c, b, kTitle); }
int32_t on_art(Mp4DmxContext* c, const Box& b) { return text_item(c, b, kArtist); }
int32_t on_alb(Mp4DmxContext* c, const Box& b) { return text_item(c, b, kAlbum); }
int32_t on_aart(Mp4DmxContext* c, const Box& b) { return text_item(c, b, kAlbumArtist); }
int32_t on_day(Mp4DmxContext* c, const Box& b) { return text_item(c, b, kYear); }
int32_t on_wrt(Mp4DmxContext* c, const Box& b) { return text_item(c, b, kWriter); }
int32_t on_gen(Mp4DmxContext* c, const Box& b) { return text_item(c, b, kGenre); }
int32_t on_covr(Mp4DmxContext* c, const Box& b) { return text_item(c, b, kCover); }

// Fills the same slot as the text genre item, so whichever of the two comes later in the file is
// kept.
int32_t on_gnre(Mp4DmxContext* c, const Box& b) {
  uint32_t type;
  int64_t length;
  const int32_t rc = item_data(c, b, &type, &length);
  if (rc < 0) return rc;
  if (type == 1) {
    char* text = read_text(c, length);
    if (!text) return MP4DMX_ERROR_TABLE_MEMORY;
    keep_text(c, kGenre, text);
    return 0;
  }
  // Type 0 is a number of two bytes; other types are left alone.
  if (type != 0 || length < 2) return 0;
  const uint16_t n = u16(c);
  auto* text = static_cast<char*>(mp4_dmx_io_malloc(12));
  if (!text) return MP4DMX_ERROR_TABLE_MEMORY;
  // Stored genre numbers start at 1: 18 is written as "17". A 0 would wrap below zero and is
  // written as "255".
  mp4_dmx_decimal(n == 0 ? 255 : n - 1u, text);
  keep_text(c, kGenre, text);
  return 0;
}

int32_t pair_item(Mp4DmxContext* c, const Box& b, char* dst) {
  uint32_t type;
  int64_t length;
  const int32_t rc = item_data(c, b, &type, &length);
  if (rc < 0) return rc;
  // The payload has two unused bytes, the number and the total, 6 bytes in all. Number 3 of 12 is
  // written as "3/12".
  if (length < 6) return 0;
  u16(c);
  const uint16_t n = u16(c), m = u16(c);
  mp4_dmx_decimal(n, dst);
  // Finds the end of the first number; the slash overwrites its terminator and the second number
  // brings a new one.
  const size_t at = mp4_util_strlen(dst);
  dst[at] = '/';
  mp4_dmx_decimal(m, dst + at + 1);
  return 0;
}

int32_t on_trkn(Mp4DmxContext* c, const Box& b) { return pair_item(c, b, c->info.track_number); }
int32_t on_disk(Mp4DmxContext* c, const Box& b) { return pair_item(c, b, c->info.disc_number); }

int32_t on_cpil(Mp4DmxContext* c, const Box& b) {
  uint32_t type;
  int64_t length;
  const int32_t rc = item_data(c, b, &type, &length);
  if (rc < 0) return rc;
  // Only a one-byte integer is taken; any other form leaves the field unset.
  if (type != 21 || length != 1) return 0;
  mp4_dmx_decimal(u8(c), c->info.compilation);
  return 0;
}

int32_t on_xyz(Mp4DmxContext* c, const Box& b) {
  if (left(c, b) < 4) return 0;
  // Passes the text's length and language code. The length is not used: the text runs to the end
  // of the box, cut at 18 bytes.
  skip(c, 4);
  int64_t n = left(c, b);
  if (n > 18) n = 18;
  mp4_dmx_io_memset(c->location, 0, sizeof(c->location));
  if (n > 0) mp4_dmx_bs_read(rd(c), c->location, static_cast<uint32_t>(n));
  c->info.location = c->location;
  return 0;
}

struct Row {
  uint32_t type;
  Handler handler;
};

// Builds the tags that begin with the byte 0xA9, which mp4dmx_tag's plain text form does not show
// well: 'n', 'a', 'm' gives 0xA96E616D.
constexpr uint32_t quick(char a, char b, char c) {
  return 0xA9u << 24 | uint32_t(uint8_t(a)) << 16 | uint32_t(uint8_t(b)) << 8 | uint8_t(c);
}

// Maps a type to its handler wherever the type occurs, so a handler that needs a track has to test
// c->current itself. Types not listed are jumped over whole, with all that is inside them.
const Row kBoxes[] = {
    {mp4dmx_tag("ftyp"), on_ftyp},      {mp4dmx_tag("moov"), on_moov},        {mp4dmx_tag("zlud"), on_zlud},
    {mp4dmx_tag("trak"), on_trak},      {mp4dmx_tag("mvhd"), on_mvhd},        {mp4dmx_tag("mdhd"), on_mdhd},
    {mp4dmx_tag("stbl"), on_container}, {mp4dmx_tag("minf"), on_container},   {mp4dmx_tag("edts"), on_container},
    {mp4dmx_tag("mdia"), on_container}, {mp4dmx_tag("udta"), on_container},   {mp4dmx_tag("ilst"), on_container},
    {mp4dmx_tag("wave"), on_container}, {mp4dmx_tag("----"), on_container},   {mp4dmx_tag("rmda"), on_container},
    {mp4dmx_tag("rmra"), on_nothing},   {mp4dmx_tag("rdrf"), on_nothing},     {mp4dmx_tag("meta"), on_meta},
    {mp4dmx_tag("hdlr"), on_hdlr},      {mp4dmx_tag("stsd"), on_stsd},        {mp4dmx_tag("stss"), on_stss},
    {mp4dmx_tag("stsc"), on_stsc},      {mp4dmx_tag("stco"), on_stco},        {mp4dmx_tag("co64"), on_co64},
    {mp4dmx_tag("ctts"), on_ctts},      {mp4dmx_tag("stsz"), on_stsz_box},    {mp4dmx_tag("stts"), on_stts},
    {mp4dmx_tag("cmov"), on_cmov},      {mp4dmx_tag("dcom"), on_nothing},     {mp4dmx_tag("cmvd"), on_nothing},
    {mp4dmx_tag("esds"), on_esds},      {mp4dmx_tag("SMI "), payload_config}, {mp4dmx_tag("avcC"), on_avcc},
    {mp4dmx_tag("data"), on_nothing},   {mp4dmx_tag("name"), on_nothing},     {mp4dmx_tag("glbl"), payload_config},
    {mp4dmx_tag("chpl"), on_nothing},   {quick('a', 'l', 'b'), on_alb},       {quick('A', 'R', 'T'), on_art},
    {mp4dmx_tag("aART"), on_aart},      {quick('d', 'a', 'y'), on_day},       {quick('n', 'a', 'm'), on_nam},
    {quick('w', 'r', 't'), on_wrt},     {mp4dmx_tag("covr"), on_covr},        {mp4dmx_tag("gnre"), on_gnre},
    {quick('g', 'e', 'n'), on_gen},     {mp4dmx_tag("cpil"), on_cpil},        {mp4dmx_tag("trkn"), on_trkn},
    {mp4dmx_tag("disk"), on_disk},      {quick('x', 'y', 'z'), on_xyz},       {quick('t', 'o', 'o'), on_nothing},
    {quick('c', 'm', 't'), on_nothing}, {mp4dmx_tag("cprt"), on_nothing},     {mp4dmx_tag("stz2"), on_stz2},
    {mp4dmx_tag("elst"), on_elst},
};

Handler handler_of(uint32_t type) {
  for (const Row& r : kBoxes)
    if (r.type == type) return r.handler;
  return nullptr;
}

// Walks the boxes laid end to end in [start, end). At the top level the end
// is the file size and reaching it is checked for the movie and media data.
int32_t walk_level(Mp4DmxContext* c, int64_t start, int64_t end, bool top) {
  int64_t pos = start;
  while (true) {
    // Fewer than 8 bytes cannot hold a header, so such a rest is ignored inside a parent box.
    if (pos > end - 8 || (top && pos >= c->file_size)) {
      if (!top) return 0;
      if (c->moov_seen && c->mdat_seen) return 0;
      return fail(MP4DMX_ERROR_EOF);
    }
    if (c->unsupported) return fail(MP4DMX_ERROR_UNSUPPORTED);
    if (mp4_dmx_bs_fseek(rd(c), pos) < 0) return gMp4DmxLastErrorCode;
    Box b;
    b.start = pos;
    uint64_t size = u32(c);
    b.type = u32(c);
    // A size of 1 means that the real size follows the type as 64 bits, which makes the header 16
    // bytes long.
    if (size == 1) size = u64(c);
    if (failed()) {
      // The file ends inside the header.
      if (!top) return gMp4DmxLastErrorCode;
      // The failed read set the sticky code; it is cleared because a cut header at the very end
      // does no harm once movie and media data were both found.
      gMp4DmxLastErrorCode = 0;
      if (c->moov_seen && c->mdat_seen) return 0;
      return fail(MP4DMX_ERROR_EOF);
    }
    b.body = here(c);
    // A size of 0, or one smaller than its own header, gives no next position, so this level ends
    // quietly. The last test keeps pos + size from overflowing.
    if (size < 8 || size < uint64_t(b.body - b.start) || size > uint64_t(INT64_MAX - pos)) {
      if (top && !c->moov_seen) return fail(MP4DMX_ERROR_INVALID);
      return 0;
    }
    b.end = pos + static_cast<int64_t>(size);
    if (top && b.type == mp4dmx_tag("mdat")) {
      c->mdat_seen = 1;
      // Media data is not held to the file size, so a file cut short in its samples still opens.
      // Once the movie box is known, nothing after the media data is needed.
      if (c->moov_seen) return 0;
    } else if (b.end > end || (!(c->options & MP4DMX_OPT_SIZE_UNKNOWN) && b.end > c->file_size)) {
      return fail(MP4DMX_ERROR_EOF);
    } else if (Handler h = handler_of(b.type)) {
      // The result is dropped on purpose: many handlers return a code just to say that the box was
      // not for them.
      h(c, b);
      if (failed()) return gMp4DmxLastErrorCode;
    }
    // The next box is found from this one's size, so it does not matter how far the handler read.
    pos = b.end;
  }
}

int32_t walk(Mp4DmxContext* c, int64_t start, int64_t end, bool top) {
  // Bounds the recursion, since each nested container calls walk again and a file could nest them
  // without end.
  if (c->depth >= MP4DMX_MAX_DEPTH) return fail(MP4DMX_ERROR_UNSUPPORTED);
  ++c->depth;
  const int32_t rc = walk_level(c, start, end, top);
  --c->depth;
  return rc;
}

}  // namespace

// Also works on a track that is only partly filled, because on_trak zeroes the record first. The
// caller must clear its own pointer, as on_trak does with its slot.
void mp4_dmx_free_track(Mp4DmxTrack* t) {
  mp4_dmx_array_clear(&t->sync);
  mp4_dmx_array_clear(&t->sizes);
  mp4_dmx_array_clear(&t->stts);
  mp4_dmx_array_clear(&t->stsc);
  mp4_dmx_array_clear(&t->chunks);
  mp4_dmx_bytes_resize(&t->config, 0);
  if (t->table) mp4_dmx_io_free(t->table);
  if (t->times) mp4_dmx_io_free(t->times);
  if (t->sample_buffer) mp4_dmx_io_free(t->sample_buffer);
  mp4_dmx_io_free(t);
}

// Clears the state of one parse, then walks the file from offset 0. Other fields the handlers
// change, such as track_count, is_3gpp and seekable, go on from what the caller left in them.
// After an error the tracks read so far remain in the context.
int32_t mp4_dmx_parse_file(Mp4DmxContext* c) {
  c->moov_seen = c->mdat_seen = c->unsupported = c->zlud = 0;
  c->movie_time_scale = 0;
  c->sample_limit = MP4DMX_DEFAULT_SAMPLE_LIMIT;
  c->depth = 0;
  // A code left from earlier work would make failed() true from the start and end the walk at its
  // first box.
  gMp4DmxLastErrorCode = 0;
  // With an unknown size the top level has no bound of its own to check boxes against; walk_level
  // still stops when it reaches c->file_size.
  const int64_t end = (c->options & MP4DMX_OPT_SIZE_UNKNOWN) ? INT64_MAX : c->file_size;
  const int32_t rc = walk(c, 0, end, true);
  if (rc < 0) return rc;
  if (!c->moov_seen) return fail(MP4DMX_ERROR_INVALID);
  gMp4DmxLastErrorCode = 0;
  return 0;
}
