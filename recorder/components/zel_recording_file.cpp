// The file side of the mux sink: the SD check, the recording folders and
// names, the pair state of a dual recording, the store record of each
// recording and its MP4 head file.
#include <dirent.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "media/record/qrx/qrx.h"
#include "omx/omx_vendor.h"
#include "platform/zel_hooks.h"
#include "platform/zel_mkfs.h"
#include "platform/zel_status_block.h"
#include "platform/zel_time.h"
#include "recorder/components/omx_mux_sink_component.h"
#include "recorder/components/shared/zel_rear_attach.h"
#include "recorder/components/shared/zel_sd_status.h"
#include "recorder/components/zel_mux_log.h"

void omx_cdkmux_led_event(int on);

namespace {

using Private = omx_cdkmux_component_PrivateType;
using qrx::kMediaAudio;
using qrx::kMediaGps;
using qrx::kMediaGSensor;
using qrx::kMediaVideo;
using qrx::kStreamGps;
using qrx::kStreamGSensor;

constexpr const char* kMountPoint = "/mnt/SD0";
constexpr int kSdFailuresBeforeEvent = 10;
constexpr size_t kStoreNameSize = 40;

struct Folder {
  const char* folder;  // under the mount point
  const char* prefix;  // of the file names
};
constexpr Folder kFolders[] = {{"/INFINITE", "REC"}, {"/EVENT", "EVT"}, {"/USER", "USR"}, {"/PARKING", "PRK"}};

// Pair state of the four sinks. The mutex and condition variable are
// process-wide objects: they outlive every sink.
struct Pair {
  std::mutex m;
  std::condition_variable cv;
  uint8_t open_mask = 0;
  // Channels owing the file of an event stopped before its first picture;
  // the client waits for their closes as for those of open files.
  uint8_t owed_mask = 0;
  // Channel 0's records that hold its first key frame. The store drops every
  // packet of a record before that frame, so channel 1 writes only after it.
  uint32_t begun_gen0 = 0;
  bool begun0 = false;      // the current record of channel 0 has begun
  uint32_t close_gen0 = 0;  // channel 0's closes
  int count = 1;            // channels in the current store record
  bool store_stopped = true;
  uint32_t video_packets[4] = {};
  uint32_t last_video_time[4] = {};
  int zone = 1;
  char store_name[kStoreNameSize + 1] = {};  // and the pair count byte behind it
  // How far channels 0 and 1 have written, so that they keep pace: the
  // capture time of the newest picture each wrote, when, and into which of
  // channel 0's records (its begun count); and whether channel 0 is closing.
  uint64_t written_time[2] = {};
  int64_t written_at[2] = {};  // monotonic µs
  uint32_t written_gen[2] = {};
  bool closing0 = false;
  int64_t begun_at = 0;     // of channel 0's current record, monotonic µs
  uint64_t begun_time = 0;  // the capture time of its first picture
  // Since when channel 1 has been on its way into channel 0's next record
  // (monotonic µs; 0: it is not): from a close while it goes on recording (a
  // roll, an event's end that continuous recording takes up) or from the
  // start of its open, until it writes its first picture.
  int64_t coming_since1 = 0;
  // Since when each channel has been inside a write (0: it is not): a
  // channel whose card takes long to take its bytes is working, not waiting
  // for pictures.
  int64_t writing_since[2] = {};
};
Pair& pair() {
  static Pair p;
  return p;
}

std::atomic<uint32_t> g_store_full_gen{0};
std::atomic<uint32_t> g_pair_wait_ms{5000};

// The time strings published by channels 0 and 1 for a shared name.
struct PairedTime {
  bool published = false;
  OMX_U32 type = 0;
  RtcTime time{};
};
std::mutex g_paired_mutex;
PairedTime g_paired[2];

bool file_exists(const std::string& path) { return access(board_path(path).c_str(), F_OK) == 0; }

void format_time(char* out, size_t size, const RtcTime& t) { ZEL_RTC_Format_File_Time(out, size, &t); }

// Waits on the pair state until done() holds, the sink's run flag clears or
// the time limit passes; true when done() holds.
template <typename Done>
bool pair_wait(Private* p, std::unique_lock<std::mutex>& lock, Done done) {
  const int64_t until = ZEL_Get_Monotonic_Usec() + int64_t{g_pair_wait_ms.load()} * 1000;
  while (!done()) {
    if (!omx_load(p->run)) return false;
    const int64_t left = until - ZEL_Get_Monotonic_Usec();
    if (!ZEL_Cond_Wait_Usec(pair().cv, lock, std::min<int64_t>(left, 20000)) && ZEL_Get_Monotonic_Usec() >= until)
      return done();
  }
  return true;
}

// Folder, type prefix and LED of the recording type; the status-block
// recording type it names (0: leave it as it is).
int32_t make_filename(Private* p, const char* time_string) {
  const char* folder = nullptr;
  const char* prefix = nullptr;
  int32_t status_type = 0;
  bool blink = false;
  switch (p->rec_type) {
    case MUX_REC_CONTINUOUS: folder = "/INFINITE", prefix = "REC", status_type = 1; break;
    case MUX_REC_IMPACT: folder = "/EVENT", prefix = "EVT", status_type = 2, blink = true; break;
    case MUX_REC_USER:
      if (p->motion)
        folder = "/PARKING", prefix = "PRK", status_type = 3;
      else
        folder = "/USER", prefix = "USR", status_type = 1;
      blink = true;
      break;
    case MUX_REC_MOTION: folder = "/PARKING", prefix = "PRK", status_type = 3, blink = true; break;
    default: break;
  }
  if (folder) {
    snprintf(p->folder, sizeof p->folder, "%s%s%s/", kMountPoint, "", folder);
    memcpy(p->type_prefix, prefix, 4);
  } else {
    p->folder[0] = 0;
  }
  if (blink) omx_cdkmux_led_event(1);
  if (blink && p->channel == 0 && zel_status_load(&ZelCameraStatusBlock::parking_mode) != 0)
    zel_status_increment(&ZelCameraStatusBlock::event_file_count);
  snprintf(p->file_prefix, sizeof p->file_prefix, "%s", p->type_prefix);
  const int n = snprintf(p->path, sizeof p->path, "%s%s_%s_%d%s", p->folder, p->type_prefix, time_string,
                         static_cast<int>(p->channel), p->container ? ".mp4" : ".ts");
  if (n < 0 || static_cast<size_t>(n) >= sizeof p->path) MUX_ERROR("file path cut: %s\n", p->path);
  return status_type;
}

// Zone and store name by recording type (channel 0).
void qrx_choose(Private* p, const char* time_string, int count) {
  Pair& s = pair();
  if (const int zone = omx_cdkmux_store_zone(static_cast<int>(p->rec_type)); zone >= 0) s.zone = zone;
  static const char* kNames[4] = {"EVT", "REC", "MDI", "USR"};
  snprintf(s.store_name, kStoreNameSize, "%s_%s_%d.qrx", kNames[s.zone], time_string, count);
  s.store_name[kStoreNameSize] = static_cast<char>(count);
}

uint32_t file_minutes(const Private* p) { return (p->normal_length + 59) / 60; }

}  // namespace

// ---- Seams and shared state ------------------------------------------------------------

int omx_cdkmux_store_zone(int rec_type) {
  switch (rec_type) {
    case MUX_REC_IMPACT:
    case MUX_REC_USER: return 0;
    case MUX_REC_CONTINUOUS: return 1;
    case MUX_REC_MOTION: return 2;
    default: return -1;  // the zone of the record before
  }
}

void omx_cdkmux_set_pair_wait_ms(uint32_t ms) { g_pair_wait_ms.store(ms); }
uint32_t omx_cdkmux_store_full_generation() { return g_store_full_gen.load(); }

int muxer_get_flag(int argument) {
  std::lock_guard<std::mutex> lock(pair().m);
  if (argument == 0) return pair().open_mask | pair().owed_mask;
  pair().open_mask = 0;
  pair().owed_mask = 0;
  return 0;
}

void omx_cdkmux_set_owed(const Private* p, bool owed) {
  std::lock_guard<std::mutex> lock(pair().m);
  const auto bit = static_cast<uint8_t>(1u << p->channel);
  pair().owed_mask = static_cast<uint8_t>(owed ? pair().owed_mask | bit : pair().owed_mask & ~bit);
}

// ---- SD check ---------------------------------------------------------------------

int omx_cdkmux_check_sdcard(Private* p) {
  const int status = ZEL_ETC_Get_SD_Status();
  int code = status;
  if (status == 1) {
    if (p->sd_good) {
      p->sd_failures = 0;
      return 1;
    }
    int kind = 0, access = 0;
    if (zel_mkfs_get_mount_type(kMountPoint, &kind, &access) == 1 && access == ZEL_FS_ACCESS_RW) {
      p->sd_good = 1;
      p->sd_failures = 0;
      return 1;
    }
    code = zel_mkfs_get_mount_type(kMountPoint, &kind, &access) == 1 ? -4 : -2;
    p->sd_good = 0;
  } else if (p->sd_good) {
    // Only a ready card lets a file open; a card that was good is not
    // counted as failing yet.
    return 0;
  }
  if (++p->sd_failures > kSdFailuresBeforeEvent) {
    omx_base_component_event(p, OMX_EventVendorSdCheckFailed, 0, static_cast<OMX_U32>(code), nullptr);
    p->sd_failures = 0;
  }
  return 0;
}

// ---- Names ----------------------------------------------------------------------

int get_paired_time_string(Private* p, char* out, size_t size) {
  std::lock_guard<std::mutex> lock(g_paired_mutex);
  if (!p) {
    g_paired[0] = g_paired[1] = PairedTime{};
    return 0;
  }
  if (p->channel > 1) return -1;
  PairedTime& mine = g_paired[p->channel];
  PairedTime& other = g_paired[1 - p->channel];
  RtcTime use = p->name_time;
  if (mine.published && other.published) {
    mine = other = PairedTime{};
  } else if (other.published && !mine.published) {
    if (other.type == p->rec_type)
      use = other.time;
    else
      other = PairedTime{};
  }
  mine = {true, p->rec_type, p->name_time};
  if (out) format_time(out, size, use);
  return 0;
}

void set_filename_attach(char* path, size_t size) {
  if (!path || !file_exists(path)) return;
  MUX_LOG("same file name exist : %s\n", path);
  const char* dot = strchr(path, '.');
  if (!dot) return;
  const std::string name(path, static_cast<size_t>(dot - path)), ext(dot + 1);
  for (int i = 2; i < 10000; ++i) {
    char attempt[MUX_SINK_PATH_SIZE];
    snprintf(attempt, sizeof attempt, "%s(%d).%s", name.c_str(), i, ext.c_str());
    if (!file_exists(attempt)) {
      snprintf(path, size, "%s", attempt);
      return;
    }
  }
}

int omx_cdkmux_delete_stale_heads() {
  int deleted = 0;
  for (const Folder& f : kFolders) {
    const std::string folder = std::string(kMountPoint) + f.folder + "/";
    DIR* d = opendir(board_path(folder).c_str());
    if (!d) continue;
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      // PFX_YYYYMMDD_HHMMSS_<channel>....mp4
      if (n.size() < 25 || n.compare(n.size() - 4, 4, ".mp4") != 0 || n.compare(0, 3, f.prefix) != 0 || n[3] != '_')
        continue;
      const std::string time = n.substr(4, 15);
      struct Candidate {
        int zone;
        const char* prefix;
      };
      std::vector<Candidate> where;
      if (strcmp(f.prefix, "REC") == 0)
        where = {{1, "REC_"}};
      else if (strcmp(f.prefix, "PRK") == 0)
        where = {{0, "EVT_"}, {2, "MDI_"}};
      else
        where = {{0, "EVT_"}};
      // Only a record the store read its zone for and knows to be gone
      // takes its head file along; a zone it cannot read keeps every file.
      bool gone = true;
      for (const Candidate& c : where) gone = gone && QRX_HasRecord(c.zone, (c.prefix + time + "_").c_str()) == 0;
      if (gone) stale.push_back(folder + n);
    }
    closedir(d);
    for (const std::string& s : stale)
      if (unlink(board_path(s).c_str()) == 0) ++deleted;
  }
  return deleted;
}

// ---- Open and close ----------------------------------------------------------------

int Muxer_Open_Func(Private* p) {
  if (omx_cdkmux_check_sdcard(p) != 1) {
    ZEL_MP4_Mux_Close(p->mux);
    p->mux = nullptr;
    return -2;
  }
  char time_string[32] = {};
  const int32_t status_channels = zel_status_load(&ZelCameraStatusBlock::rec_channel_count, 1);
  if (p->rec_channels > 1 && status_channels > 1 && p->channel <= 1)
    get_paired_time_string(p, time_string, sizeof time_string);
  else
    format_time(time_string, sizeof time_string, p->name_time);
  snprintf(p->time_string, sizeof p->time_string, "%s", time_string);
  const int32_t status_type = make_filename(p, time_string);
  set_filename_attach(p->path, sizeof p->path);

  Pair& s = pair();
  if (p->channel != 0) {
    if (p->rec_channels > 1) {
      std::unique_lock<std::mutex> lock(s.m);
      if (p->channel == 1) s.coming_since1 = ZEL_Get_Monotonic_Usec();
      const bool paired =
          pair_wait(p, lock, [&] { return (s.open_mask & 1) && s.begun0 && s.begun_gen0 != p->paired_begun_gen; });
      if (paired) {
        p->paired_begun_gen = s.begun_gen0;
        p->paired_close_gen = s.close_gen0;
      } else {
        MUX_WARN("channel %d opens without channel 0\n", static_cast<int>(p->channel));
        if (p->channel == 1) s.coming_since1 = 0;  // its pictures go into no record of channel 0's
      }
    }
  } else {
    const int count = ZEL_ETC_Get_Rear_Camera_Attach() > 1 && status_channels > 1 ? 2 : 1;
    // The folders mirror the store: head files whose record the ring has
    // overwritten go before a new record begins.
    omx_cdkmux_delete_stale_heads();
    {
      std::lock_guard<std::mutex> lock(s.m);
      qrx_choose(p, time_string, count);
      s.video_packets[0] = s.video_packets[1] = 0;
    }
    if (QRX_Start(s.zone, s.store_name) != 1) {
      // No record, no file: a head file or a status path would name a
      // recording that is not stored.
      MUX_ERROR("the store cannot start %s in zone %d: nothing is recorded\n", s.store_name, s.zone);
      zel_status_store(&ZelCameraStatusBlock::recording_type, 0);
      return -3;
    }
    std::lock_guard<std::mutex> lock(s.m);
    s.count = count;
    s.store_stopped = false;
    s.begun0 = false;
  }
  MUX_LOG("Create New File [%s]\n", p->path);
  board_mkdirs(p->folder);
  uint8_t* header = nullptr;
  uint32_t header_length = 0;
  pthread_mutex_lock(&p->cb_mutex);
  if (p->codec_header_length) {
    header = static_cast<uint8_t*>(ZEL_malloc(p->codec_header_length));
    if (header) {
      memcpy(header, p->codec_header, p->codec_header_length);
      header_length = p->codec_header_length;
    }
  }
  pthread_mutex_unlock(&p->cb_mutex);
  ZEL_MP4_Mux_Close(p->mux);
  p->mux = ZEL_MP4_Mux_Init(p->path, p->video_codec, p->audio_codec, p->sample_rate, p->bits, p->audio_channels,
                            p->width, p->height, header, header_length, 0, 0, 1, p->channel, file_minutes(p));
  ZEL_free(header);
  p->audio_started = 0;
  omx_base_component_event(p, OMX_EventVendorFileOpened, p->rec_type, 0, p->path);
  {
    std::lock_guard<std::mutex> lock(s.m);
    s.open_mask = static_cast<uint8_t>(s.open_mask | (1u << p->channel));
  }
  s.cv.notify_all();
  // The status block's recording fields are channel 0's, as its stop clears
  // them, and name a file that is open: a channel 1 that opens late (after
  // channel 0 was stopped) or a start the store refuses would otherwise
  // leave it saying a recording runs.
  if (p->channel == 0) {
    ZelCameraStatusBlock* block = ZEL_Camera_Status_Block.load();
    if (block) zel_status_set_text(block->rec_path, p->path);
    if (status_type) zel_status_store(&ZelCameraStatusBlock::recording_type, status_type);
  }
  return 0;
}

int Muxer_Close_Func(Private* p) {
  Pair& s = pair();
  if (p->mux) {
    if (p->channel == 0) {
      {
        std::unique_lock<std::mutex> lock(s.m);
        s.closing0 = true;
        s.cv.notify_all();
        if (!pair_wait(p, lock, [&] { return !(s.count == 2 && (s.open_mask & 2)); }))
          MUX_WARN("channel 0 closes without channel 1\n");
        fprintf(stderr, "[%s, %d]---QRX_Stop wait[0]---ch0=[%d] ch1=[%d]ch0_ts=[%d] ch1_ts=[%d]\n", __func__, __LINE__,
                static_cast<int>(s.video_packets[0]), static_cast<int>(s.video_packets[1]),
                static_cast<int>(s.last_video_time[0]), static_cast<int>(s.last_video_time[1]));
      }
      QRX_Noop(0);
      QRX_Stop(s.zone, s.store_name);
      std::lock_guard<std::mutex> lock(s.m);
      s.store_stopped = true;
      s.closing0 = false;
    }
    ZEL_MP4_Mux_Close(p->mux);
    p->mux = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(s.m);
    s.open_mask = static_cast<uint8_t>(s.open_mask & ~(1u << p->channel));
    if (p->channel == 0) ++s.close_gen0;
    // Channel 1 closing while it goes on recording follows channel 0 into
    // its next record; stopped, it does not.
    if (p->channel == 1 && p->rec_channels > 1)
      s.coming_since1 = p->active == 1 && omx_load(p->run) ? ZEL_Get_Monotonic_Usec() : 0;
  }
  s.cv.notify_all();
  if (p->channel != 0 && p->rec_channels > 1) {
    std::unique_lock<std::mutex> lock(s.m);
    pair_wait(p, lock, [&] { return !(s.open_mask & 1) || s.close_gen0 != p->paired_close_gen; });
    p->paired_close_gen = s.close_gen0;
  }
  // What the record's threads freed stays in their arenas, which would keep it
  // for good: a day of driving changes records some 1500 times.
  omx_cdkmux_trim_heap();
  return 0;
}

void omx_cdkmux_trim_heap() {
  // The channels of a pair close together. The C library sets its allocator
  // up at the first call into it, and that set-up is not safe from two
  // threads at once: where malloc itself is another allocator's (the
  // sanitizers'), the first trim is that call, and a second thread trimming
  // during it walks bins not yet made and faults. One trim at a time; each
  // trims every arena, so none is left out.
  // Under the address or thread sanitizer the program's memory is not the C
  // library's heap at all, and trimming that heap from these threads also
  // breaks its count of the threads attached to it (an assertion ends the
  // program when a thread exits): there is nothing of ours to give back.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  static std::mutex trimming;
  std::lock_guard<std::mutex> lock(trimming);
  malloc_trim(0);
#endif
}

void omx_cdkmux_pair_wake() { pair().cv.notify_all(); }

// ---- Store writes -------------------------------------------------------------------

int omx_cdkmux_write_packet(Private* p, const uint8_t* data, uint32_t length, int media, int kind, uint32_t time) {
  if (!p->mux) return 0;
  if (media == kMediaAudio && p->channel != 0) return 0;
  Pair& s = pair();
  int zone;
  {
    std::lock_guard<std::mutex> lock(s.m);
    // A following channel writes only into the record it paired with, while
    // channel 0 has it open: after channel 0's stop the store would take its
    // pictures behind the record's end marker, and after channel 0 began the
    // next record they would belong to neither.
    if (p->channel != 0 && p->rec_channels > 1 && (s.store_stopped || p->paired_begun_gen != s.begun_gen0)) return 0;
    if (media == kMediaVideo) {
      ++s.video_packets[p->channel];
      s.last_video_time[p->channel] = time;
    }
    zone = s.zone;
  }
  QRX_Lock();
  const int r = QRX_PutFrame(zone, static_cast<int>(p->channel), media, kind, length, data, 0, time, 0);
  QRX_Unlock();
  if (r == QRX_RECORD_FULL) {
    MUX_LOG("store record full in zone %d: a new record begins at the next key frame\n", zone);
    g_store_full_gen.fetch_add(1);
  }
  return r;
}

namespace {

// How far one channel's pictures may run ahead of the other's, and how
// long a channel may go without writing before it counts as waiting for
// pictures rather than working through a backlog.
constexpr uint64_t kLeadMs = 200;
constexpr int64_t kIdleUs = 300000;
// How long one write may take before the other channel stops waiting for
// it (a card that hangs must not stop both channels).
constexpr int64_t kStuckWriteUs = 5000000;

// Whether a channel is at work: it wrote a picture a moment ago, or is
// inside a write its card is slow to take.
bool working(const Pair& s, int ch) {
  const int64_t now = ZEL_Get_Monotonic_Usec();
  return now - s.written_at[ch] < kIdleUs || (s.writing_since[ch] != 0 && now - s.writing_since[ch] < kStuckWriteUs);
}

// The two channels of a pair write their pictures in step: the one ahead
// waits until the other has written its pictures of about that time. The
// store starts a GOP at each of channel 0's key frames only, so whatever
// channel 1 writes while channel 0 is seconds ahead or behind (working
// through an event's pre-event seconds, or one channel getting the store's
// lock over and over) lands in one GOP of channel 0: seconds of pictures,
// more than a reader's GOP buffer takes. The other channel closing its file,
// or waiting for pictures itself, lets the channel go on.
void keep_pace(Private* p, uint64_t time) {
  const int me = static_cast<int>(p->channel), other = 1 - me;
  Pair& s = pair();
  std::unique_lock<std::mutex> lock(s.m);
  const uint32_t gen = me == 0 ? s.begun_gen0 : p->paired_begun_gen;
  const auto behind = [&] {
    return omx_load(p->run) && !s.store_stopped && !s.closing0 && (s.open_mask & (1u << other)) &&
           s.written_gen[other] == gen && s.written_gen[me] == gen && s.written_time[other] < s.written_time[me] &&
           s.written_time[other] + kLeadMs < time && working(s, other);
  };
  // Channel 0 begins the record and channel 1 follows once it has; until
  // channel 1 has written into it, channel 0 runs no further than the lead
  // past the record's first picture. It waits a moment in any case (channel
  // 1 may be between its files, or its start on its way), and while channel
  // 1 is at work towards the record (on its way from its close or in its
  // open, or writing the last pictures of the record before) as long as it
  // would wait for a stuck write: a channel 1 that never follows cannot stop
  // channel 0 for good.
  const auto not_yet_followed = [&] {
    if (me != 0 || !omx_load(p->run) || s.count != 2 || !s.begun0 || s.written_gen[1] == gen ||
        time <= s.begun_time + kLeadMs)
      return false;
    const int64_t waited = ZEL_Get_Monotonic_Usec() - s.begun_at;
    const bool coming = (s.coming_since1 != 0 && s.begun_at - s.coming_since1 < kStuckWriteUs) ||
                        ((s.open_mask & 2) && working(s, 1));
    return waited < kIdleUs || (coming && waited < kStuckWriteUs);
  };
  while (behind() || not_yet_followed()) ZEL_Cond_Wait_Usec(s.cv, lock, 5000);
}

void note_written(Private* p, uint64_t time) {
  Pair& s = pair();
  {
    std::lock_guard<std::mutex> lock(s.m);
    const int me = static_cast<int>(p->channel);
    s.written_time[me] = time;
    s.written_at[me] = ZEL_Get_Monotonic_Usec();
    s.written_gen[me] = me == 0 ? s.begun_gen0 : p->paired_begun_gen;
    if (me == 1) s.coming_since1 = 0;
  }
  s.cv.notify_all();
}

// Marks a paired channel as inside its writes for as long as it lives.
class Writing {
 public:
  Writing(Private* p, bool paired) : ch_(paired ? static_cast<int>(p->channel) : -1) { mark(ZEL_Get_Monotonic_Usec()); }
  ~Writing() { mark(0); }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

 private:
  void mark(int64_t since) {
    if (ch_ < 0) return;
    std::lock_guard<std::mutex> lock(pair().m);
    pair().writing_since[ch_] = since;
  }
  int ch_;
};

// Channels 0 and 1 of a recording of both cameras write in step.
bool is_paired(const Private* p) { return p->channel <= 1 && p->rec_channels > 1 && p->mux; }

}  // namespace

int omx_cdkmux_write_video(Private* p, int kind, const MuxQueueItem* item) {
  const bool paired = is_paired(p);
  if (paired) keep_pace(p, item->time);
  const Writing writing(p, paired);
  const uint32_t time = zel_file_clock_time(&p->video_clock, item->time, p->time_base);
  omx_cdkmux_write_packet(p, item->payload, item->length, kMediaVideo, kind ? 1 : 0, time);
  if (p->channel == 0 && kind) {
    // Channel 0's first key frame begins the record: channel 1 may go on.
    Pair& s = pair();
    bool first;
    {
      std::lock_guard<std::mutex> lock(s.m);
      first = !s.begun0;
      if (first) {
        s.begun0 = true;
        ++s.begun_gen0;
        s.begun_at = ZEL_Get_Monotonic_Usec();
        s.begun_time = item->time;
      }
    }
    if (first) s.cv.notify_all();
  }
  if (paired) note_written(p, item->time);
  ZEL_MP4_Mux_Put_Frame(p->mux, item->payload, item->length, time, kind ? 1 : 0, MP4MUX_STREAM_VIDEO);
  if (item->gps && item->gps_length == sizeof(GpsRecord))
    ZEL_MP4_Mux_Put_GPS(p->mux, MP4MUX_STREAM_VIDEO, static_cast<const GpsRecord*>(item->gps));
  for (uint32_t i = 0; item->samples && i < item->sample_count; ++i)
    ZEL_MP4_Mux_Put_GSensor(p->mux, MP4MUX_STREAM_VIDEO, static_cast<const GSensorSample*>(item->samples) + i);
  if (p->channel != 0 || !p->mux) return 0;
  Pair& s = pair();
  int zone;
  {
    std::lock_guard<std::mutex> lock(s.m);
    zone = s.zone;
  }
  // A record without a fix is all zero; the fix status says whether the
  // position is valid.
  if (item->gps && item->gps_length == sizeof(GpsRecord) && static_cast<const GpsRecord*>(item->gps)->status == 'A') {
    QRX_Lock();
    QRX_PutFrame(zone, kStreamGps, kMediaGps, 0, sizeof(GpsRecord), item->gps, 0, 0, 0);
    QRX_Unlock();
  }
  for (uint32_t i = 0; item->samples && i < item->sample_count; ++i) {
    QRX_Lock();
    QRX_PutFrame(zone, kStreamGSensor, kMediaGSensor, 0, sizeof(GSensorSample),
                 static_cast<const GSensorSample*>(item->samples) + i, 0, 0, 0);
    QRX_Unlock();
  }
  return 0;
}

namespace {

// Sound captured this long before the file's first picture is taken for a
// clock set back, which the file clock absorbs, not for sound of an earlier
// moment.
constexpr uint64_t kAudioBeforeFileMs = 10000;

// One sound frame into the store. Sound and pictures share the file's time
// base, so a sound packet's time says when it was heard beside the pictures;
// sound captured before the file's first picture (held before it, or on its
// way at a roll) is left out, as the MP4 file leaves it out.
void write_audio_frame(Private* p, const uint8_t* data, uint32_t length, int kind, uint64_t time) {
  if (!p->audio_clock.started && time < p->time_base && p->time_base - time < kAudioBeforeFileMs) return;
  omx_cdkmux_write_packet(p, data, length, kMediaAudio, kind, zel_file_clock_time(&p->audio_clock, time, p->time_base));
}

}  // namespace

int omx_cdkmux_write_audio(Private* p, const MuxQueueItem* item) {
  const int kind = p->container == 0 ? 1 : 0;
  const Writing writing(p, is_paired(p));
  if (!p->audio_started) {
    p->audio_started = 1;
    for (int i = 0; i < p->audio_hold_count; ++i) {
      const MuxQueueItem& h = p->audio_hold[i];
      write_audio_frame(p, h.payload, h.length, kind, h.time);
      ZEL_free(h.payload);
    }
    p->audio_hold_count = 0;
  }
  write_audio_frame(p, item->payload, item->length, kind, item->time);
  if (item->time >= p->time_base)
    ZEL_MP4_Mux_Put_Frame(p->mux, item->payload, item->length, static_cast<uint32_t>(item->time - p->time_base), 1,
                          MP4MUX_STREAM_AUDIO);
  return 0;
}
