// The recorded-file demuxer. A recording is a short MP4 head file (stream
// description, first key frame up to the next) at the recording's path and
// the whole recording in the store on the raw card: the head file gives the
// stream information and the first packets, the store every later packet of
// the selected camera channel. An MP4 file the store knows nothing of (a
// demo clip) plays wholly from the file.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "media/demux/cdmx.h"
#include "media/demux/mp4/mp4dmx.h"
#include "media/record/qrx/qrx.h"
#include "platform/zel_status_block.h"

namespace {

constexpr uint32_t kFrameBufferSize = 0x100000;
constexpr uint32_t kWorkBufferSize = 0x200000;
constexpr int kHeadRequests = 6;
constexpr size_t kBaseNameSize = 56;
constexpr size_t kPathSize = 512;
constexpr uint32_t kReaderBufferSize = 0x4000;
constexpr uint32_t kScanSeekOptions = 0x210;
constexpr int kZoneUnknown = 5;
constexpr int32_t kVideoEnd = MP4DMX_ERROR_END_OF_VIDEO;

enum class Source { mp4_head, mp4_whole };

struct RecState {
  bool open = false;
  int zone = kZoneUnknown;
  uint8_t channel = 0;
  uint8_t requests = 0;  // served from the head file since the open
  uint8_t key_seen = 0;  // the store gave the channel's first key frame
  Source source = Source::mp4_head;
  const cdk_callback_t* cb = nullptr;
  uint8_t* frame = nullptr;  // store packets land here
  char base[kBaseNameSize] = {};
  char store_name[kBaseNameSize] = {};
  const char* path = nullptr;
  char channel_path[kPathSize] = {};  // the played channel's head file, when not the path given
  int32_t played_channel = -1;        // the channel a recording plays, -1 for a plain file
  uint32_t start_sector = 0;
  int32_t duration_ms = -1;    // the store record's, -1 for a plain file
  int32_t last_video_ms = -1;  // the record's last picture of the channel, -1 unknown
  int32_t next_video_ms = 0;   // a plain file's next picture to be read
  int32_t seekable = 0;

  Mp4DmxContext* mp4 = nullptr;
  mp4_dmx_init_t open_rec{};
  mp4_dmx_info_t info{};
  mp4_dmx_getstream_t get{};
  mp4_dmx_seek_t seek{};
  mp4_dmx_outstream_t result{};

  int32_t config_pending = 0;
  uint8_t* config = nullptr;  // converted configuration (ours)
  const uint8_t* config_in = nullptr;
  int32_t config_len = 0;
  int32_t config_form = 0;
  int32_t nal_size = -1;
  uint8_t* work = nullptr;
  uint32_t work_cap = 0;
  int32_t scan_base = -1;
  bool scan_forward = false;  // the direction of the scan step being taken

  // Head-file packets already delivered: the store phase skips as many of
  // its own, so each frame reaches the decoder once.
  uint32_t head_video = 0;
  uint32_t head_audio = 0;
  uint32_t skip_video = 0;
  uint32_t skip_audio = 0;
  // After a store seek: its target (audio is skipped until the channel's
  // key frame); a key frame read ahead by the seek waits here.
  int64_t seek_floor = -1;
  bool held = false;
  uint8_t held_media = 0, held_kind = 0;
  uint32_t held_len = 0, held_time = 0;
};

RecState g;

void* mem_alloc(size_t n) {
  const cdk_services_t* s = cdk_services();
  if (s && s->alloc) return s->alloc(n);
  return g.cb && g.cb->alloc ? g.cb->alloc(n) : nullptr;
}
void mem_free(void* p) {
  if (!p) return;
  const cdk_services_t* s = cdk_services();
  if (s && s->free)
    s->free(p);
  else if (g.cb && g.cb->free)
    g.cb->free(p);
}
void* mem_resize(void* p, size_t n) {
  const cdk_services_t* s = cdk_services();
  if (s && s->resize) return s->resize(p, n);
  return g.cb && g.cb->resize ? g.cb->resize(p, n) : nullptr;
}

bool is_digits(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// "PFX_YYYYMMDD_HHMMSS_": the name shape every recorder file has.
bool recorder_name(const char* base) {
  return strlen(base) >= 20 && base[3] == '_' && is_digits(base + 4, 8) && base[12] == '_' && is_digits(base + 13, 6) &&
         base[19] == '_';
}

// The zone and the store's name prefix a file-name prefix maps to; the
// motion folder's files are motion events (zone 2) or, when that zone has
// no such record, user events taken while motion detection was on.
struct Where {
  int zone;
  const char* prefix;
};
int zones_of(const char* base, Where* out) {
  if (strncmp(base, "REC_", 4) == 0) return out[0] = {1, "REC_"}, 1;
  if (strncmp(base, "MDI_", 4) == 0) return out[0] = {2, "MDI_"}, 1;
  if (strncmp(base, "EVT_", 4) == 0 || strncmp(base, "USR_", 4) == 0) return out[0] = {0, "EVT_"}, 1;
  if (strncmp(base, "PRK_", 4) == 0) return out[0] = {2, "MDI_"}, out[1] = {0, "EVT_"}, 2;
  return 0;
}

// Finds the store record of a recorder name: same time, whatever follows.
bool find_record() {
  Where where[2];
  const int n = zones_of(g.base, where);
  for (int i = 0; i < n; ++i) {
    snprintf(g.store_name, sizeof g.store_name, "%s%.16s", where[i].prefix, g.base + 4);
    const uint32_t sector = QRX_FindFile(where[i].zone, g.store_name);
    if (sector == 0) continue;
    g.zone = where[i].zone;
    g.start_sector = sector;
    // The list entry's times are when the record was started and stopped
    // on the wall clock, not what it holds (an event record starts with the
    // pictures from before the event): they only stand in when the record's
    // own pictures cannot be found.
    qrx::QrxListEntry e{};
    if (j_FindFileEntry(g.zone, g.store_name, &e) && e.stop_time >= e.start_time)
      g.duration_ms = static_cast<int32_t>((e.stop_time - e.start_time) * 1000u);
    return true;
  }
  return false;
}

bool store_restart() {
  QRX_PlaybackStop();
  g.key_seen = 0;
  g.held = false;
  return QRX_PlaybackStart(g.zone, g.start_sector) == 1;
}

// One accepted store packet into the frame buffer: 0, or 1 at the end.
int store_next(uint8_t* media, uint8_t* kind, uint32_t* len, uint32_t* time) {
  if (g.held) {
    g.held = false;
    *media = g.held_media, *kind = g.held_kind, *len = g.held_len, *time = g.held_time;
    return 0;
  }
  for (;;) {
    uint8_t stream = 0;
    *len = kFrameBufferSize;
    if (QRX_GetFrame(&stream, media, kind, len, g.frame, time) != 0) return 1;
    if (*media == qrx::kMediaAudio) {
      if (*len == 0) continue;
      if (g.seek_floor >= 0 && !g.key_seen) continue;
      if (g.skip_audio > 0) {
        --g.skip_audio;
        continue;
      }
      return 0;
    }
    if (*media != qrx::kMediaVideo || stream != g.channel || *len == 0) continue;
    if (!g.key_seen) {
      if (*kind != 1) continue;
      g.key_seen = 1;
    }
    if (g.skip_video > 0) {
      --g.skip_video;
      continue;
    }
    return 0;
  }
}

// Positions the store at the channel's last key frame at or before the time
// (with after, the first at or after it), and reads ahead to that key frame;
// it waits for the next request. Another channel's key frame may be stored
// before the GOP that channel 0's key frame of the same time opens, so the
// store looks for the channel's own. A time past the record's end has no
// key frame to land on.
int32_t store_seek(uint32_t target, cdmx_output_t* out, bool after = false) {
  if (g.last_video_ms >= 0 && target > static_cast<uint32_t>(std::max(g.last_video_ms, g.duration_ms)))
    return kVideoEnd;
  g.skip_video = g.skip_audio = 0;
  g.seek_floor = target;
  g.requests = kHeadRequests;
  if (!store_restart()) return kVideoEnd;
  uint32_t key_time = 0;
  if (QRX_PlaybackSeek(target, after ? 1 : 0, &key_time, g.channel) != 1) return kVideoEnd;
  uint8_t media = 0, kind = 0;
  uint32_t len = 0, time = 0;
  do {
    if (store_next(&media, &kind, &len, &time) != 0) return kVideoEnd;
  } while (media != qrx::kMediaVideo);
  g.held = true;
  g.held_media = media, g.held_kind = kind, g.held_len = len, g.held_time = time;
  if (out) {
    out->data = g.frame;
    out->length = static_cast<int32_t>(len);
    out->packet_type = CDMX_PACKET_VIDEO;
    out->time = static_cast<int32_t>(time);
    out->key_frame = 0;
    out->lead_us = 0;
  }
  return 0;
}

// The store seek in the MP4 entry's shape, so the scan step drives either:
// a step forward lands, as the MP4 library's does, on the first key frame
// at or after its time.
int32_t store_seek_entry(int32_t, Mp4DmxContext**, void* in, void* out) {
  const auto* s = static_cast<const mp4_dmx_seek_t*>(in);
  auto* r = static_cast<mp4_dmx_outstream_t*>(out);
  cdmx_output_t o{};
  const int32_t rc = store_seek(s->time_ms, &o, g.scan_forward);
  if (rc < 0) return rc;
  if (r) {
    *r = mp4_dmx_outstream_t{};
    r->time_ms = static_cast<uint32_t>(o.time);
  }
  return 0;
}

bool is_div3(int32_t fourcc) {
  static const char* kTags[] = {"DIV3", "div3", "DIV4", "div4", "MP43", "mp43"};
  for (const char* t : kTags) {
    uint32_t w;
    memcpy(&w, t, 4);
    if (static_cast<uint32_t>(fourcc) == w) return true;
  }
  return false;
}

void put_le(uint8_t* p, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// AVC decoder configuration record to start-code form; every length is
// checked against the record. Returns the converted length, -1 on a bad
// record, -2 without memory.
int32_t convert_avcc(const uint8_t* rec, int32_t len) {
  if (len < 7 || rec[0] != 1) return -1;
  uint8_t* out = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(len) * 2 + 8));
  if (!out) return -2;
  int32_t at = 5, w = 0;
  for (int pass = 0; pass < 2; ++pass) {
    if (at >= len) break;
    const int count = pass == 0 ? (rec[at] & 0x1f) : rec[at];
    ++at;
    for (int i = 0; i < count; ++i) {
      if (at + 2 > len) goto bad;
      const int32_t n = (rec[at] << 8) | rec[at + 1];
      at += 2;
      if (n > len - at) goto bad;
      out[w++] = 0, out[w++] = 0, out[w++] = 0, out[w++] = 1;
      memcpy(out + w, rec + at, static_cast<size_t>(n));
      w += n, at += n;
    }
  }
  mem_free(g.config);
  g.config = out;
  g.config_len = w;
  g.nal_size = (rec[4] & 3) + 1;
  return w;
bad:
  mem_free(out);
  return -1;
}

// Length-prefixed NAL units to start-code units, into dst (capacity cap).
int32_t rebuild_nals(const uint8_t* src, uint32_t len, uint8_t* dst, uint32_t cap) {
  const uint32_t ns = static_cast<uint32_t>(g.nal_size);
  uint32_t at = 0, w = 0;
  while (at < len) {
    if (len - at < ns) return CDMX_ERR_BAD_NAL;
    uint32_t n = 0;
    for (uint32_t i = 0; i < ns; ++i) n = (n << 8) | src[at + i];
    at += ns;
    if (n == 0 || n > len - at || w + 4 + n > cap) return CDMX_ERR_BAD_NAL;
    dst[w++] = 0, dst[w++] = 0, dst[w++] = 0, dst[w++] = 1;
    memcpy(dst + w, src + at, n);
    w += n, at += n;
  }
  return static_cast<int32_t>(w);
}

bool start_code_form(const uint8_t* p, uint32_t len) {
  return len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

// The video packet's codec wrapping; data may move within its buffer of
// capacity cap. Returns 0 or a negative result.
int32_t wrap_video(uint8_t* data, uint32_t cap, uint32_t* len) {
  const int32_t fourcc = static_cast<int32_t>(g.info.video.fourcc);
  if (is_div3(fourcc)) {
    const uint32_t head = g.config_pending ? 44u : 12u;
    if (*len > cap || cap - *len < head) return MP4DMX_ERROR_MEMORY;
    memmove(data + head, data, *len);
    uint8_t* h = data;
    if (g.config_pending) {
      memcpy(h, "CNMV", 4);
      put_le(h + 4, 0, 2);
      put_le(h + 6, 32, 2);
      memcpy(h + 8, "DIV3", 4);
      put_le(h + 12, g.info.video.width, 2);
      put_le(h + 14, g.info.video.height, 2);
      put_le(h + 16, 30, 4);
      put_le(h + 20, 1, 4);
      put_le(h + 24, 3000, 4);
      put_le(h + 28, 0, 4);
      h += 32;
      g.config_pending = 0;
    }
    put_le(h, *len, 4);
    memset(h + 4, 0, 8);
    *len += head;
    return 0;
  }
  const bool avcc = g.config_form && g.nal_size > 0;
  const bool length_form = avcc && !start_code_form(data, *len);
  if (g.config_pending) {
    g.config_pending = 0;
    mem_free(g.work);
    g.work = static_cast<uint8_t*>(mem_alloc(kWorkBufferSize));
    g.work_cap = g.work ? kWorkBufferSize : 0;
    if (!g.work) return 0;
    int32_t body = static_cast<int32_t>(*len);
    const uint32_t cfg = static_cast<uint32_t>(g.config_len);
    if (cfg > g.work_cap) return CDMX_ERR_BAD_NAL;
    if (length_form) {
      body = rebuild_nals(data, *len, g.work + cfg, g.work_cap - cfg);
      if (body < 0) return body;
    } else {
      if (*len > g.work_cap - cfg) return CDMX_ERR_BAD_NAL;
      memcpy(g.work + cfg, data, *len);
    }
    if (cfg > 0) memcpy(g.work, g.config ? g.config : g.config_in, cfg);
    const uint32_t total = cfg + static_cast<uint32_t>(body);
    if (total > cap) return MP4DMX_ERROR_MEMORY;
    memcpy(data, g.work, total);
    *len = total;
    return 0;
  }
  if (!length_form) return 0;
  if (g.nal_size == 4) {
    uint32_t at = 0;
    while (at < *len) {
      if (*len - at < 4) return CDMX_ERR_BAD_NAL;
      const uint32_t n = (uint32_t{data[at]} << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
      if (n == 0 || (n & 0x80000000u) || n > *len - at - 4) return CDMX_ERR_BAD_NAL;
      data[at] = 0, data[at + 1] = 0, data[at + 2] = 0, data[at + 3] = 1;
      at += 4 + n;
    }
    return 0;
  }
  if (*len + 19 >= g.work_cap) {
    void* grown = mem_resize(g.work, *len + 20);
    if (!grown) return CDMX_ERR_NO_MEMORY;
    g.work = static_cast<uint8_t*>(grown);
    g.work_cap = *len + 20;
  }
  const int32_t n = rebuild_nals(data, *len, g.work, g.work_cap);
  if (n < 0) return n;
  if (static_cast<uint32_t>(n) > cap) return MP4DMX_ERROR_MEMORY;
  memcpy(data, g.work, static_cast<size_t>(n));
  *len = static_cast<uint32_t>(n);
  return 0;
}

// The head file of the channel a recording plays: a recorder name ends in
// "_<channel>.<ext>", one head file per camera beside each other. The
// stream description and the first packets must be the played camera's,
// as the store's later packets are: the head file of the channel asked for
// replaces the one given when it is there. Gives the path to open.
const char* channel_head(const char* path, const cdk_callback_t* cb) {
  const size_t n = strlen(path);
  const char* dot = strrchr(path, '.');
  if (!dot || dot - path < 2 || dot[-2] != '_' || dot[-1] < '0' || dot[-1] > '9' || n >= kPathSize) return path;
  if (dot[-1] - '0' == g.channel) return path;
  memcpy(g.channel_path, path, n + 1);
  g.channel_path[dot - 1 - path] = static_cast<char>('0' + g.channel);
  FILE* f = cb->open ? cb->open(g.channel_path, "rb") : nullptr;
  if (!f) {
    printf("no head file %s of channel %d: %s plays\n", g.channel_path, g.channel, path);
    return path;
  }
  if (cb->close) cb->close(f);
  return g.channel_path;
}

int32_t do_init(const char* path, cdk_callback_t* cb) {
  g.requests = 0;
  g.key_seen = 0;
  g.cb = cb;
  if (!path || !cb) return -1;
  if (!g.frame) {
    g.frame = static_cast<uint8_t*>(mem_alloc(kFrameBufferSize));
    if (!g.frame) return -1;
    memset(g.frame, 0, kFrameBufferSize);
  }
  g.open = true;
  g.channel = static_cast<uint8_t>(zel_status_load(&ZelCameraStatusBlock::player_channel) & 0xff);
  g.played_channel = -1;
  const char* slash = strrchr(path, '/');
  snprintf(g.base, sizeof g.base, "%s", slash ? slash + 1 : path);
  Where where[2];
  const bool recording = recorder_name(g.base) && zones_of(g.base, where);
  if (recording) {
    path = channel_head(path, cb);
    slash = strrchr(path, '/');
    snprintf(g.base, sizeof g.base, "%s", slash ? slash + 1 : path);
  }
  g.path = path;
  g.zone = zones_of(g.base, where) ? where[0].zone : kZoneUnknown;
  g.store_name[0] = 0;
  g.start_sector = 0;
  g.duration_ms = -1;
  g.last_video_ms = -1;
  g.next_video_ms = 0;
  g.head_video = g.head_audio = g.skip_video = g.skip_audio = 0;
  g.seek_floor = -1;
  g.held = false;
  printf(" file name = %s qrx name = %s ch =  %d  mode = %d\n", path, g.base, g.channel, g.zone);
  if (recording) {
    g.played_channel = g.channel;
    if (!find_record()) {
      printf("the store no longer holds %s (overwritten by newer recordings)\n", g.base);
      return -1;
    }
    g.source = Source::mp4_head;
    store_restart();
    uint32_t last = 0;
    if (QRX_PlaybackLastTime(g.channel, &last) == 1) g.last_video_ms = static_cast<int32_t>(last);
  } else {
    g.source = Source::mp4_whole;
  }

  g.mp4 = nullptr;
  g.open_rec = mp4_dmx_init_t{};
  g.info = mp4_dmx_info_t{};
  g.get = mp4_dmx_getstream_t{};
  g.seek = mp4_dmx_seek_t{};
  g.result = mp4_dmx_outstream_t{};
  g.config_pending = 1;
  g.scan_base = -1;
  g.config_in = nullptr;
  g.config_len = 0;
  g.config_form = 0;
  g.nal_size = -1;

  mp4_dmx_init_t& o = g.open_rec;
  o.malloc = cb->alloc;
  o.nc_malloc = cb->alloc_contig;
  o.free = cb->free;
  o.nc_free = cb->free_contig;
  o.memcpy = cb->copy;
  o.memset = cb->fill;
  o.realloc = cb->resize;
  o.memmove = cb->move;
  o.fopen = cb->open;
  o.fread = cb->read;
  o.fseek = cb->seek;
  o.ftell = cb->tell;
  o.fwrite = cb->write;
  o.fclose = cb->close;
  o.unlink = cb->remove;
  o.feof = cb->eof;
  o.fflush = cb->flush;
  o.fseek64 = cb->seek64;
  o.ftell64 = cb->tell64;
  o.path = path;
  const int32_t words[6] = {1, 1, 1, 0, 1, 1};
  memcpy(o.options, words, sizeof words);
  o.video_buffer_size = o.audio_buffer_size = o.box_buffer_size = kReaderBufferSize;
  for (uint32_t& w : o.unused_buffer_sizes) w = 256;
  const int32_t rc = mp4_dmx_entry(MP4DMX_OPEN, &g.mp4, &o, &g.info);
  return rc < 0 ? rc : 0;
}

int32_t do_get_info(cdmx_info_t* out) {
  if (!out || !g.open || !g.mp4) return -1;
  const mp4_dmx_info_t& b = g.info;
  out->name = g.path;
  out->text1 = b.text1;
  out->text2 = b.date;
  if (g.last_video_ms >= 0) {
    // A record lasts to the end of its last picture, as an MP4 track does.
    const int32_t period = b.video.frame_rate > 0 ? static_cast<int32_t>(1000000u / b.video.frame_rate) : 0;
    g.duration_ms = g.last_video_ms + period;
  }
  out->m_iDuration = g.duration_ms >= 0 ? g.duration_ms : static_cast<int32_t>(b.duration_ms);
  out->file_size = b.file_size;
  out->time_scale = static_cast<int32_t>(b.time_scale);
  out->seekable = b.seekable;
  if (g.source == Source::mp4_head) out->seekable = g.duration_ms > 0 ? 1 : b.seekable;
  cdmx_video_info_t& v = out->m_sVideoInfo;
  v.m_iWidth = static_cast<int32_t>(b.video.width);
  v.m_iHeight = static_cast<int32_t>(b.video.height);
  v.m_iFrameRate = static_cast<int32_t>(b.video.frame_rate);
  v.m_iFourCC = static_cast<int32_t>(b.video.fourcc);
  v.codec_name = b.video.codec_name;
  v.text = b.video.text;
  v.frame_count = static_cast<int32_t>(b.video.sample_count);
  v.sync_sample_count = static_cast<int32_t>(b.video.sync_count);
  v.config_form = b.video.config_form;
  v.time_scale = static_cast<int32_t>(b.video.time_scale);
  cdmx_audio_info_t& a = out->m_sAudioInfo;
  a.sample_count = static_cast<int32_t>(b.audio.sample_count);
  a.m_iSamplePerSec = static_cast<int32_t>(b.audio.sample_rate);
  a.m_iBitsPerSample = static_cast<int32_t>(b.audio.bits_per_sample);
  a.m_iChannels = static_cast<int32_t>(b.audio.channels);
  a.m_iFormatId = static_cast<int32_t>(b.audio.format_tag);
  a.codec_name = b.audio.codec_name;
  a.text = b.audio.text;
  a.m_pExtraData = const_cast<uint8_t*>(b.audio.config);
  a.m_iExtraDataLen = static_cast<int32_t>(b.audio.config_length);
  a.frames_per_sample = static_cast<int32_t>(b.audio.frames);
  a.time_scale = static_cast<int32_t>(b.audio.time_scale);

  g.config_in = b.video.config;
  g.config_len = static_cast<int32_t>(b.video.config_length);
  g.config_form = b.video.config_form;
  v.m_pExtraData = const_cast<uint8_t*>(b.video.config);
  v.m_iExtraDataLen = g.config_len;
  if (!b.video.config || g.config_len == 0 || !g.config_form) return 0;
  const int32_t n = convert_avcc(b.video.config, g.config_len);
  if (n == -2) return -1;
  if (n < 0) {
    // Not a usable record: its samples cannot be converted, so they pass
    // as they are and nothing is put in front of them.
    g.config_form = 0;
    g.config_len = 0;
    v.m_pExtraData = nullptr;
    v.m_iExtraDataLen = 0;
    return 0;
  }
  v.m_pExtraData = g.config;
  v.m_iExtraDataLen = n;
  return 0;
}

int32_t do_get_stream(const cdmx_input_t* in, cdmx_output_t* out) {
  if (!in || !out || !g.open || !g.mp4) return -1;
  uint8_t* data = nullptr;
  uint32_t len = 0, cap = 0, time = 0;
  int32_t type = 0, key = 0;
  bool from_file = g.source == Source::mp4_whole || g.requests < kHeadRequests;
  if (from_file) {
    const bool head = g.source == Source::mp4_head;
    if (head) ++g.requests;
    g.get.buffer = in->buffer;
    g.get.size = in->buffer_size > 0 ? static_cast<uint32_t>(in->buffer_size) : 0;
    g.get.kind = in->packet_type;
    const int32_t rc = mp4_dmx_entry(MP4DMX_GET_STREAM, &g.mp4, &g.get, &g.result);
    if (rc == MP4DMX_ERROR_END_OF_FILE_ORDER && head) {
      // A head file shorter than the head phase: the store goes on.
      g.requests = kHeadRequests;
      g.skip_video = g.head_video;
      g.skip_audio = g.head_audio;
      from_file = false;
    } else if (rc < 0) {
      return rc;
    }
  }
  if (from_file) {
    const bool head = g.source == Source::mp4_head;
    data = g.result.data;
    len = g.result.length;
    cap = data == in->buffer ? g.get.size : len;
    type = g.result.kind;
    time = head ? 0 : g.result.time_ms;
    if (!head && type == CDMX_PACKET_VIDEO) g.next_video_ms = static_cast<int32_t>(time) + 1;
    if (head && type == CDMX_PACKET_AUDIO && data) memset(data, 0, len);
    if (head) ++(type == CDMX_PACKET_VIDEO ? g.head_video : g.head_audio);
    if (head && g.requests == kHeadRequests && g.seek_floor < 0) {
      g.skip_video = g.head_video;
      g.skip_audio = g.head_audio;
    }
  } else {
    uint8_t media = 0, kind = 0;
    if (store_next(&media, &kind, &len, &time) != 0) {
      if (!g.key_seen) return -1;
      printf("MP4DMX_ERROR_INVALID_VIDEOID==\n");
      return CDMX_ERR_STORE_END;
    }
    data = g.frame;
    cap = kFrameBufferSize;
    type = media == qrx::kMediaVideo ? CDMX_PACKET_VIDEO : CDMX_PACKET_AUDIO;
    key = kind == 1;
  }
  if (type == CDMX_PACKET_VIDEO && data) {
    const int32_t rc = wrap_video(data, cap, &len);
    if (rc < 0) return rc;
  }
  out->data = data;
  out->length = static_cast<int32_t>(len);
  out->packet_type = type;
  out->time = static_cast<int32_t>(time);
  out->key_frame = key;
  // A sound packet's time is whole ms; the lead gives the rest, so that the
  // player's cut at a picture's time falls on the sample.
  if (from_file && type == CDMX_PACKET_AUDIO && g.source != Source::mp4_head) {
    const int64_t lead = int64_t{out->time} * 1000 - mp4_dmx_sound_time_us(g.mp4);
    out->lead_us = static_cast<int32_t>(std::clamp<int64_t>(lead, INT32_MIN, INT32_MAX));
  } else {
    out->lead_us = 0;
  }
  if (in->scan == 0) {
    out->scan_time = out->time;
    g.scan_base = -1;
    return 0;
  }
  if (g.source == Source::mp4_head)
    return cdmx_scan_seek(in, out, store_seek_entry, MP4DMX_SEEK, &g.mp4, &g.seek, &g.result, out->time);
  return cdmx_scan_seek(in, out, mp4_dmx_entry, MP4DMX_SEEK, &g.mp4, &g.seek, &g.result, out->time);
}

int32_t do_seek(const cdmx_seek_t* in, cdmx_output_t* out) {
  if (!in || !g.open || !g.mp4) return -1;
  if (in->mode == 0)
    g.seek.options = MP4DMX_SEEK_RELATIVE;
  else if (in->mode == 1)
    g.seek.options = 0;
  if (g.source == Source::mp4_head) {
    // The head file holds only the first key-frame interval: the store
    // holds the whole recording and positions every seek.
    int64_t target = in->time;
    if (g.seek.options & MP4DMX_SEEK_RELATIVE) target += g.seek_floor >= 0 ? g.seek_floor : 0;
    if (target < 0) target = 0;
    return store_seek(static_cast<uint32_t>(target), out);
  }
  g.seek.time_ms = static_cast<uint32_t>(in->time);
  int32_t rc = mp4_dmx_entry(MP4DMX_SEEK, &g.mp4, &g.seek, &g.result);
  // The library refuses a target after the file's last key picture. A jump
  // there from before that picture lands on it, the key picture at or before
  // the target as everywhere else, so that a play from a time in the last
  // key interval does not fall back to the start. From that picture on the
  // refusal stands: a forward scan shows the last key picture, then ends.
  const int32_t last_key = g.info.video.last_sync_ms;
  if (rc == MP4DMX_ERROR_POSITION && g.seek.options == 0 && last_key >= 0 && in->time > last_key &&
      g.next_video_ms <= last_key) {
    g.seek.time_ms = static_cast<uint32_t>(last_key);
    rc = mp4_dmx_entry(MP4DMX_SEEK, &g.mp4, &g.seek, &g.result);
  }
  if (rc < 0) return rc;
  g.next_video_ms = static_cast<int32_t>(g.result.time_ms);
  if (out) {
    out->data = g.result.data;
    out->length = static_cast<int32_t>(g.result.length);
    out->packet_type = g.result.kind;
    out->time = static_cast<int32_t>(g.result.time_ms);
    out->key_frame = 0;
    out->lead_us = 0;
  }
  return 0;
}

int32_t do_close() {
  printf("else if( iOpCode == CDMX_CLOSE ) \n");
  g.requests = 0;
  if (g.open && g.source == Source::mp4_head) QRX_PlaybackStop();
  mem_free(g.frame);
  g.frame = nullptr;
  printf("else if( iOpCode == CDMX_CLOSE ) \n");
  if (g.mp4) mp4_dmx_entry(MP4DMX_CLOSE, &g.mp4, nullptr, nullptr);
  g.mp4 = nullptr;
  mem_free(g.work);
  g.work = nullptr;
  g.work_cap = 0;
  mem_free(g.config);
  g.config = nullptr;
  g.config_len = 0;
  g.open = false;
  return 0;
}

}  // namespace

void cdmx_rec_resend_seq_header() { g.config_pending = 1; }

int32_t cdmx_rec_played_channel() { return g.open ? g.played_channel : -1; }

int32_t cdmx_scan_seek(const cdmx_input_t* in, cdmx_output_t* out,
                       int32_t (*entry)(int32_t, Mp4DmxContext**, void*, void*), int32_t seek_op,
                       Mp4DmxContext** handle, mp4_dmx_seek_t* seek, mp4_dmx_outstream_t* result,
                       int32_t current_time) {
  const int32_t speed = in->scan & CDMX_SCAN_SPEED_MASK;
  const bool backward = (in->scan & CDMX_SCAN_BACKWARD_MASK) != 0;
  if (g.scan_base == -1 || speed == 0)
    out->scan_time = current_time;
  else
    out->scan_time = g.scan_base + (backward ? g.scan_base - current_time : current_time - g.scan_base) / speed;
  if (speed == 0) {
    g.scan_base = -1;
    return 0;
  }
  if (g.scan_base == -1) g.scan_base = current_time;
  const int64_t step = int64_t{100} * speed;
  int64_t target = backward ? current_time - step : current_time + step;
  if (target < 0) target = 0;
  seek->time_ms = static_cast<uint32_t>(target);
  seek->options = kScanSeekOptions;
  g.scan_forward = !backward;
  const int32_t rc = entry(seek_op, handle, seek, result);
  if (rc < 0) return rc;
  if (backward && (static_cast<int32_t>(result->time_ms) == current_time || result->time_ms == 0)) return -1;
  return 0;
}

int32_t cdmx_rec_entry(int32_t op, void** /*handle*/, void* in, void* out) {
  switch (op) {
    case CDMX_INIT: return do_init(static_cast<const char*>(in), static_cast<cdk_callback_t*>(out));
    case CDMX_GET_INFO: return do_get_info(static_cast<cdmx_info_t*>(out));
    case CDMX_GET_STREAM: return do_get_stream(static_cast<const cdmx_input_t*>(in), static_cast<cdmx_output_t*>(out));
    case CDMX_SEEK: return do_seek(static_cast<const cdmx_seek_t*>(in), static_cast<cdmx_output_t*>(out));
    case CDMX_CLOSE: return do_close();
    default: return 0;
  }
}

void cdmx_register_demuxers() {
  cdk_dmx_set_demuxer(CDK_CONTAINER_MP4, cdmx_rec_entry);
  cdk_dmx_set_demuxer(CDK_CONTAINER_WAV, cdmx_audio_entry);
}
