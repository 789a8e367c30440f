/*
 * Collects the opening frames of a recording in memory and writes them through the MP4 muxer in
 * one pass. Init fills the muxer's parameters and stream description inside the context, then
 * frames and their sensor records are appended to one ordered list. The list is replayed by the
 * first frame that arrives after the head is complete, or by Close if that comes earlier. The
 * gathering flag gates every addition, and once the list is written the context takes nothing
 * more. Nothing here locks, so calls on one context must not overlap.
 */
#include "recorder/components/zel_mp4_mux_glue.h"

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "board/board.h"
#include "platform/zel_hooks.h"

// The head as it is gathered: frames (already in the form the file takes)
// and user-box records, in the order they came.
struct ZEL_MP4_Head {
  // Each entry owns a copy of its bytes, because the muxer sees them only when the whole list is
  // replayed. The box name has four characters and no terminator.
  struct Op {
    int32_t kind;  // MP4MUX_STREAM_VIDEO / _AUDIO; 0: a user-box record
    uint32_t key;
    uint32_t time;
    char box[4];
    std::vector<uint8_t> data;
  };
  std::vector<Op> ops;
};

namespace {

constexpr uint32_t kCacheBase = 0x80000;
constexpr const char* kBoxNames = "finfgxyzfram";
constexpr uint32_t kFinfSize = 80;

// The muxer's temporary files live in a folder of the sink's own under
// /tmp, reached like every card path through the board.
int board_make_temp_dir(const char* parent, char* path, size_t size) {
  const std::string dev_parent = parent ? parent : "/tmp";
  if (board_mkdirs(dev_parent) != 0) return -1;
  // mkdtemp works on the real file system and rewrites the X characters in place, so it gets the
  // mapped path in a writable, terminated buffer. The caller gets the unmapped path instead,
  // because the remove and unlink callbacks map it again.
  std::string real = board_path(dev_parent + "/mp4mux.XXXXXX");
  std::vector<char> t(real.begin(), real.end());
  t.push_back(0);
  if (!mkdtemp(t.data())) return -1;
  const char* leaf = strrchr(t.data(), '/');
  const std::string dev = dev_parent + leaf;
  // The leaf kept its leading slash, so no separator is added, and the 1 counts the terminator. A
  // path that does not fit removes the new folder, since the caller would have no name to remove
  // it by.
  if (dev.size() + 1 > size) {
    rmdir(t.data());
    return -1;
  }
  memcpy(path, dev.c_str(), dev.size() + 1);
  return 0;
}
int board_remove_dir(const char* path) { return rmdir(board_path(path).c_str()); }
int board_unlink(const char* path) { return unlink(board_path(path).c_str()); }

// Returns the length of the start code at p, or 0, so one call serves both as a test and as the
// number of bytes to skip.
uint32_t start_code_at(const uint8_t* p, uint32_t left) {
  if (left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
  if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
  return 0;
}

void report_error(ZEL_MP4_Mux_Context* c, const char* func, int line, int64_t r) {
  Mp4MuxError e{};
  mp4_mux_api(MP4MUX_OP_GET_ERROR, &c->mux, nullptr, &e);
  fprintf(stderr, "[%s][%d] error[%d]:%s\n", func, line, static_cast<int>(r), e.message ? e.message : "");
}

int put_user(ZEL_MP4_Mux_Context* c, const char* box, const void* data, uint32_t length) {
  // The first character goes into the lowest byte: "finf" becomes 0x666E6966.
  const uint32_t type = uint32_t(uint8_t(box[0])) | uint32_t(uint8_t(box[1])) << 8 | uint32_t(uint8_t(box[2])) << 16 |
                        uint32_t(uint8_t(box[3])) << 24;
  Mp4MuxUserData u{type, data, length, 0};
  const int64_t r = mp4_mux_api(MP4MUX_OP_PUT_USERDATA, &c->mux, &u, &c->output);
  if (r < 0) {
    fprintf(stderr, "[TESTER:%d] Error:%d, %s(%d) \n", __LINE__, static_cast<int>(r), __func__, __LINE__);
    return static_cast<int>(r);
  }
  return 0;
}

// Writes the gathered head as one complete file: the muxer is opened with
// the tracks the head really has (a track without samples would leave its
// sample tables contradicting each other), fed and closed at once.
void write_head(ZEL_MP4_Mux_Context* c) {
  // The list is detached and gathering cleared before any muxer call, so a second call, such as
  // Close after the head was written, returns at the null check.
  ZEL_MP4_Head* head = c->head;
  c->head = nullptr;
  c->gathering = 0;
  if (!head) return;
  if (c->video_samples > 0) {
    Mp4MuxInitParam p = c->param;
    p.track_mask &= c->audio_samples > 0 ? ~0u : ~uint32_t{MP4MUX_TRACK_AUDIO};
    int64_t r = mp4_mux_api(MP4MUX_OP_OPEN, &c->mux, &p, &c->info);
    if (r < 0) {
      report_error(c, __func__, __LINE__, r);
      mp4_mux_api(MP4MUX_OP_CLOSE, &c->mux, nullptr, nullptr);
      c->mux = nullptr;
      board_unlink(c->path);
      delete head;
      return;
    }
    // Replay keeps the gathered order, which puts each user box behind its frame. A failed put
    // ends the loop but not the function: the muxer is still closed below, which releases it.
    for (const ZEL_MP4_Head::Op& op : head->ops) {
      if (op.kind == 0) {
        if (put_user(c, op.box, op.data.data(), static_cast<uint32_t>(op.data.size())) < 0) break;
        continue;
      }
      c->put = {op.data.data(), static_cast<uint32_t>(op.data.size()), op.kind, op.time, op.time, op.key};
      r = mp4_mux_api(MP4MUX_OP_PUT, &c->mux, &c->put, &c->output);
      if (r < 0) {
        report_error(c, __func__, __LINE__, r);
        break;
      }
    }
    r = mp4_mux_api(MP4MUX_OP_CLOSE, &c->mux, nullptr, nullptr);
    c->close_result = static_cast<int32_t>(r);
    if (r < 0) fprintf(stderr, "[%s] [%d] mp4 head close error[%d] %s\n", __func__, __LINE__, c->close_result, c->path);
    c->mux = nullptr;
  }
  delete head;
}

void gather_user(ZEL_MP4_Mux_Context* c, const char* box, const void* data, uint32_t length) {
  ZEL_MP4_Head::Op op{0, 0, 0, {box[0], box[1], box[2], box[3]}, {}};
  op.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  c->head->ops.push_back(std::move(op));
}

}  // namespace

int ZEL_MP4_Mux_Make_AAC_Config(uint32_t sample_rate, uint32_t channels, uint8_t* out, uint32_t* out_length) {
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
  if (out_length) *out_length = 0;
  for (uint32_t i = 0; i < 13; ++i) {
    if (kRates[i] != sample_rate) continue;
    // Packs 5 bits of object type (2, AAC LC), 4 bits of rate index and 4 bits of channel count,
    // so the index straddles both bytes. 44100 Hz stereo has index 4 and gives 12 10; 8000 Hz mono
    // has index 11 and gives 15 88.
    out[0] = static_cast<uint8_t>(0x10 | (i >> 1));
    out[1] = static_cast<uint8_t>(((i & 1) << 7) | ((channels & 15) << 3));
    if (out_length) *out_length = 2;
    return 1;
  }
  return -1;
}

int ZEL_MP4_Mux_Replace_Start_Code(uint8_t* data, uint32_t length, uint32_t value) {
  if (!data || length < 4 || start_code_at(data, 4) != 4) return 0;
  data[0] = static_cast<uint8_t>(value >> 24);
  data[1] = static_cast<uint8_t>(value >> 16);
  data[2] = static_cast<uint8_t>(value >> 8);
  data[3] = static_cast<uint8_t>(value);
  return 1;
}

uint32_t ZEL_MP4_Mux_To_Length_Prefixed(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t capacity) {
  // Bytes ahead of the first start code are skipped. For example 00 00 00 01 67 42 00 00 01 68
  // becomes 00 00 00 02 67 42 00 00 00 01 68.
  uint32_t at = 0, used = 0;
  while (at < length && !start_code_at(in + at, length - at)) ++at;
  while (at < length) {
    const uint32_t begin = at + start_code_at(in + at, length - at);
    uint32_t end = begin;
    while (end < length && !start_code_at(in + end, length - end)) ++end;
    uint32_t unit = end - begin;
    // The zero byte of a following 4-byte start code belongs to it; trailing
    // zeros of the unit are not part of it either.
    while (unit > 0 && in[begin + unit - 1] == 0) --unit;
    at = end;
    if (unit == 0) continue;
    // Running out of room also returns 0, so a caller cannot tell it from input without a unit.
    if (used + 4 + unit > capacity) return 0;
    out[used] = static_cast<uint8_t>(unit >> 24);
    out[used + 1] = static_cast<uint8_t>(unit >> 16);
    out[used + 2] = static_cast<uint8_t>(unit >> 8);
    out[used + 3] = static_cast<uint8_t>(unit);
    memcpy(out + used + 4, in + begin, unit);
    used += 4 + unit;
  }
  return used;
}

ZEL_MP4_Mux_Context* ZEL_MP4_Mux_Init(const char* path, uint32_t video_code, uint32_t audio_code, uint32_t sample_rate,
                                      uint32_t bits, uint32_t channels, uint32_t width, uint32_t height,
                                      const uint8_t* header, uint32_t header_length, uint32_t, uint32_t,
                                      uint32_t per_frame, uint32_t channel, uint32_t file_minutes) {
  // The zeroed context matters: the counters, flags and head pointer are relied on to start at 0.
  // Later failures still return the context, with gathering left at 0, so the put calls ignore
  // their input and Close frees what was allocated.
  auto* c = static_cast<ZEL_MP4_Mux_Context*>(ZEL_calloc(1, sizeof(ZEL_MP4_Mux_Context)));
  if (!c) {
    printf("3gp muxer init alloc failed!\n");
    return nullptr;
  }
  if (file_minutes == 0) file_minutes = 1;
  c->video_code = video_code;
  c->audio_code = audio_code;
  c->per_frame = per_frame;
  snprintf(c->path, sizeof c->path, "%s", path ? path : "");
  snprintf(c->temp_folder, sizeof c->temp_folder, "/tmp/mux_sink_%u", channel);

  Mp4MuxInitParam& p = c->param;
  p.allocate = ZEL_malloc;
  p.reallocate = ZEL_realloc;
  p.free = ZEL_free;
  p.compare = memcmp;
  p.copy = memcpy;
  p.move = memmove;
  p.fill = memset;
  p.open = ZEL_camera_fopen;
  p.read = ZEL_fread;
  p.write = ZEL_fwrite;
  p.seek = ZEL_fseek;
  p.tell = ZEL_ftell;
  p.close = ZEL_ffclose;
  p.eof = ZEL_feof;
  p.flush = ZEL_fflush;
  p.unlink = board_unlink;
  p.seek64 = ZEL_fseeko;
  p.tell64 = ZEL_ftello;
  p.make_temp_dir = board_make_temp_dir;
  p.remove_dir = board_remove_dir;
  // These pointers lead into the context itself, as do those in the stream description, so the
  // context must stay at its address until Close.
  p.output_name = c->path;
  p.temp_folder = c->temp_folder;
  const bool video = video_code != ZEL_MP4_VIDEO_NONE;
  const bool audio = audio_code != ZEL_MP4_AUDIO_NONE;
  p.track_mask = (video ? uint32_t{MP4MUX_TRACK_VIDEO} : 0u) | (audio ? uint32_t{MP4MUX_TRACK_AUDIO} : 0u);
  p.options = per_frame ? uint32_t{MP4MUXOPT_WRITE_USERDATA_PER_FRAME} : 0u;
  // Each table gets 131072 bytes per minute, and the shift by 18 below is room for two of them.
  // One minute allocates 524288 + 262144 = 786432 bytes.
  const uint32_t table = file_minutes << 17;
  c->cache = static_cast<uint8_t*>(ZEL_malloc(kCacheBase + (file_minutes << 18)));
  p.cache = c->cache;
  p.cache_size = kCacheBase;
  p.video_table_size = table;
  p.audio_table_size = table;

  Mp4MuxStreamInfo& si = c->info;
  si.year = 2009, si.month = 9, si.day = 5, si.weekday = 1, si.hour = 17, si.minute = 5, si.second = 18;
  si.language[0] = 'u', si.language[1] = 'n', si.language[2] = 'd';
  if (header && header_length) {
    c->codec_header = static_cast<uint8_t*>(ZEL_malloc(header_length));
    if (c->codec_header) memcpy(c->codec_header, header, header_length);
  }
  // If the copy could not be allocated the length drops to 0 too, so it never describes a null
  // pointer.
  const uint32_t config_len = c->codec_header ? header_length : 0;
  si.video.width = width;
  si.video.height = height;
  si.video.rate = 30000;
  switch (video_code) {
    case ZEL_MP4_VIDEO_MPEG4:
      si.video.type = mp4mux_fourcc("mp4v"), si.video.config = c->codec_header, si.video.config_len = config_len;
      break;
    case ZEL_MP4_VIDEO_H263: si.video.type = mp4mux_fourcc("h263"); break;
    case ZEL_MP4_VIDEO_H264:
      si.video.type = mp4mux_fourcc("avc1"), si.video.config = c->codec_header, si.video.config_len = config_len;
      break;
    default: break;
  }
  switch (audio_code) {
    case 4:
      // A rate outside the table leaves the length at 0, and the config pointer is then null as
      // well.
      ZEL_MP4_Mux_Make_AAC_Config(sample_rate, channels, c->asc, &c->asc_length);
      si.audio = {0, sample_rate, bits, channels, 0xAAC0, c->asc_length ? c->asc : nullptr, c->asc_length};
      break;
    case 5: si.audio = {0, sample_rate, bits, channels, 85, nullptr, 0}; break;
    case 6: si.audio = {0, sample_rate, bits, channels, 1, nullptr, 0}; break;
    // Codes 7 to 9 use 8000 Hz, 16 bits and one channel whatever the caller passed.
    case 7: si.audio = {0, 8000, 16, 1, 87, nullptr, 0}; break;
    case 8:
      ZEL_MP4_Mux_Make_AAC_Config(8000, 1, c->asc, &c->asc_length);
      si.audio = {0, 8000, 16, 1, 0xCC00, c->asc, c->asc_length};
      break;
    case 9: si.audio = {0, 8000, 16, 1, 0xCD00, nullptr, 0}; break;
    default: break;
  }
  if (per_frame) {
    c->boxes = static_cast<ZEL_MP4_User_Box*>(ZEL_calloc(3, sizeof(ZEL_MP4_User_Box)));
    const uint32_t sizes[3] = {128 * file_minutes, 0x40000 * file_minutes, 0x40000 * file_minutes};
    for (int i = 0; c->boxes && i < 3; ++i) {
      ZEL_MP4_User_Box& b = c->boxes[i];
      b.parent = mp4mux_fourcc("udta");
      b.name = static_cast<char*>(ZEL_calloc(1, 5));
      if (b.name) memcpy(b.name, kBoxNames + 4 * i, 4);
      b.name_length = 4;
      b.buffer_size = sizes[i];
      // Each box spills to a temporary file named after its number: the
      // three get numbers of their own.
      c->user_data[i] = {b.parent + static_cast<uint32_t>(i), b.name, 4, b.buffer_size};
    }
    // The user data entries point at these names, so all three must exist before the table is
    // offered to the muxer, and they must outlive the writing of the head.
    if (c->boxes && c->boxes[0].name && c->boxes[1].name && c->boxes[2].name) {
      si.user_data = c->user_data;
      si.user_count = 3;
    }
  }
  if (!c->cache || p.track_mask == 0 || (per_frame && si.user_count != 3)) return c;
  c->head = new (std::nothrow) ZEL_MP4_Head;
  c->gathering = c->head ? 1 : 0;
  return c;
}

int ZEL_MP4_Mux_Is_Open(const ZEL_MP4_Mux_Context* c) { return c && c->gathering ? 1 : 0; }

int ZEL_MP4_Mux_Put_Frame(ZEL_MP4_Mux_Context* c, const uint8_t* data, uint32_t length, uint32_t time, uint32_t key,
                          uint32_t kind) {
  if (!c) return 0;
  // Cleared first, so that sensor records following an audio frame or a refused frame are not
  // attached to an earlier video frame.
  c->frame_open = 0;
  if (!c->gathering) return 0;
  // Writing waits for this call so that the last key frame's user boxes can still join the head.
  // The frame passed in now is not part of the file.
  if (c->head_complete) {
    write_head(c);
    return 0;
  }
  const bool video = kind == MP4MUX_STREAM_VIDEO;
  // The file starts at a key frame; audio joins after it.
  if (c->video_samples == 0 && (!video || !key)) return 0;
  if (!data || length == 0) return 0;
  ZEL_MP4_Head::Op op{static_cast<int32_t>(kind), key ? 1u : 0u, time, {}, {}};
  if (video && c->video_code == ZEL_MP4_VIDEO_H264) {
    // The worst growth is a 3-byte start code with a 1-byte unit, 4 bytes in and 5 out, which this
    // size covers.
    op.data.resize(static_cast<size_t>(length) + length / 3 + 4);
    const uint32_t n =
        ZEL_MP4_Mux_To_Length_Prefixed(data, length, op.data.data(), static_cast<uint32_t>(op.data.size()));
    if (n == 0) return 0;
    op.data.resize(n);
  } else if (video && length > 6 && start_code_at(data, length) == 4 && data[4] == 0x09) {
    // The access-unit delimiter in front of an MPEG-4 frame is the queue's own.
    op.data.assign(data + 6, data + length);
  } else {
    op.data.assign(data, data + length);
  }
  c->head->ops.push_back(std::move(op));
  if (video) {
    ++c->video_samples;
    if (key) ++c->sync_samples;
    c->frame_open = 1;
    // This record goes in once, behind the first video frame. The six words at offset 56 take 24
    // bytes and end exactly at 80; bytes not set here stay 0.
    if (c->per_frame && !c->finf_written) {
      uint8_t finf[kFinfSize] = {'z', 'e', 'l', 0};
      const uint32_t one = 1;
      memcpy(finf + 36, &one, 4);
      const uint32_t words[6] = {60, 20, 20, 0x800000, 128000, 11};
      memcpy(finf + 56, words, sizeof words);
      gather_user(c, "finf", finf, kFinfSize);
      c->finf_written = 1;
    }
  } else {
    ++c->audio_samples;
  }
  // Tested on key frames only, so a completed head ends with one. With a key frame every second
  // frame and no audio, samples 3 and 5 are too early and the head completes at sample 7.
  if (video && key && c->sync_samples >= 2 && c->video_samples + c->audio_samples >= ZEL_MP4_HEAD_MIN_SAMPLES)
    c->head_complete = 1;
  return 0;
}

int ZEL_MP4_Mux_Put_GSensor(ZEL_MP4_Mux_Context* c, uint32_t kind, const GSensorSample* sample) {
  if (!c || !c->gathering || !c->per_frame || !c->frame_open || kind != MP4MUX_STREAM_VIDEO || !sample) return 0;
  // The struct's bytes are stored as they lie in memory, so a change to its layout changes the
  // file's content. The same holds for the GPS record.
  gather_user(c, "gxyz", sample, sizeof *sample);
  return 0;
}

int ZEL_MP4_Mux_Put_GPS(ZEL_MP4_Mux_Context* c, uint32_t kind, const GpsRecord* gps) {
  if (!c || !c->gathering || !c->per_frame || !c->frame_open || kind != MP4MUX_STREAM_VIDEO || !gps) return 0;
  gather_user(c, "fram", gps, sizeof *gps);
  return 0;
}

int ZEL_MP4_Mux_Close(ZEL_MP4_Mux_Context* c) {
  if (!c) return 0;
  // Must come before the frees: the muxer parameters refer to the cache, the codec header and the
  // box names.
  write_head(c);
  if (c->boxes) {
    for (int i = 0; i < 3; ++i) ZEL_free(c->boxes[i].name);
    ZEL_free(c->boxes);
  }
  ZEL_free(c->cache);
  ZEL_free(c->codec_header);
  ZEL_free(c);
  return 0;
}

int thread_set_thread_attr(int priority, void* attributes) {
  auto* attr = static_cast<pthread_attr_t*>(attributes);
  sched_param param{};
  param.sched_priority = priority;
  pthread_attr_init(attr);
  // Without explicit scheduling a new thread inherits its creator's policy and ignores the one set
  // here. The policy is set before the priority because glibc checks a priority against the policy
  // already in the attributes.
  pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setscope(attr, PTHREAD_SCOPE_SYSTEM);
  pthread_attr_setschedpolicy(attr, SCHED_RR);
  pthread_attr_setschedparam(attr, &param);
  fprintf(stderr, "[%s] [%d]  create priority %d\n", __func__, __LINE__, priority);
  return 1;
}
