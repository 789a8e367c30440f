#include "recorder/components/omx_mux_sink_component.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "board/board.h"
#include "omx/omx_base_audio_port.h"
#include "omx/omx_base_port.h"
#include "omx/omx_base_video_port.h"
#include "omx/omx_log.h"
#include "omx/omx_vendor.h"
#include "platform/zel_hooks.h"
#include "platform/zel_status_block.h"
#include "platform/zel_time.h"
#include "recorder/components/omx_videoenc_component.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "recorder/components/zel_mux_log.h"

void omx_cdkmux_led_event(int on);
void omx_cdkmux_pair_wake();

namespace {

using Private = omx_cdkmux_component_PrivateType;

std::atomic<int> g_instances{0};
std::atomic<bool> g_first_video_marked{false};

Private* private_of(OMX_HANDLETYPE handle) {
  return static_cast<Private*>(static_cast<OMX_COMPONENTTYPE*>(handle)->pComponentPrivate);
}

constexpr OMX_U32 kDefaultAudioCodec = 6;
constexpr OMX_U32 kVideoBufferFlagKey = OMX_BUFFERFLAG_SYNCFRAME;       // 0x20
constexpr OMX_U32 kVideoBufferFlagConfig = OMX_BUFFERFLAG_CODECCONFIG;  // 0x80

void* queue_memcpy(void* d, const void* s, size_t n) { return memcpy(d, s, n); }
void* queue_memset(void* d, int c, size_t n) { return memset(d, c, n); }

uint32_t word_of(const void* p, size_t offset = 0) {
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
  return v;
}

void raise(Private* p, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2, OMX_PTR data) {
  omx_base_component_event(p, e, d1, d2, data);
}

// Process-wide count of event files closed since the last 0x7f000022.
std::mutex g_event_close_mutex;
int g_event_closed = 0;

void clear_audio_hold(Private* p) {
  for (int i = 0; i < p->audio_hold_count; ++i) ZEL_free(p->audio_hold[i].payload);
  p->audio_hold_count = 0;
}

// ---- Queue trim ------------------------------------------------------------------

// Keeps the Emgc head the pre-event seconds of pictures behind the newest.
// The loop stops as soon as the head cannot move, so a frame rate of 0
// (every count "too many") cannot hold the thread.
void emgc_to_pre_event(Private* p) {
  MuxDoubleQueue* q = p->hEventQueue;
  const int keep = static_cast<int>(p->pre_event) * static_cast<int>(p->frame_rate);
  while (MuxDoubleQueueGetEmgcCount(q, MUX_MEDIA_VIDEO) > keep) {
    const int before = MuxDoubleQueueGetEmgcCount(q, MUX_MEDIA_VIDEO);
    MuxDoubleQueueEmgcNext(q);
    if (MuxDoubleQueueGetEmgcCount(q, MUX_MEDIA_VIDEO) >= before) break;
  }
}

void trim_event_queue(Private* p) {
  MuxDoubleQueue* q = p->hEventQueue;
  const int fps = static_cast<int>(p->frame_rate);
  const int video = MUX_MEDIA_VIDEO;
  // Each loop stops as soon as the head cannot move.
  if (p->mode <= MUX_MODE_ONE_FILE && !p->hold) emgc_to_pre_event(p);
  if (!p->active && p->event_start_seq == 0) {
    while (MuxDoubleQueueGetRecCount(q, video) > fps) {
      const int before = MuxDoubleQueueGetRecCount(q, video);
      if (MuxDoubleQueueRecNext(q) != 1 && MuxDoubleQueueGetRecCount(q, video) >= before) break;
      if (MuxDoubleQueueGetRecCount(q, video) >= before) break;
    }
  }
  if (p->mode == MUX_MODE_MOTION_EVENT) {
    while (MuxDoubleQueueGetRecCount(q, video) > fps) {
      const int before = MuxDoubleQueueGetRecCount(q, video);
      MuxDoubleQueueRecNext(q);
      if (MuxDoubleQueueGetRecCount(q, video) >= before) break;
    }
  }
  if (p->active && p->mode > MUX_MODE_ONE_FILE && p->event_start_seq != 0) {
    const int seq = MuxDoubleQueueGetRecSeq(q);
    if (seq >= 0 && seq < p->event_start_seq && MuxDoubleQueueGetRecCount(q, video) > fps &&
        MuxDoubleQueueRecNext(q) == 1) {
      const int now = MuxDoubleQueueGetRecSeq(q);
      if (now >= 0 && now <= p->event_start_seq) p->event_start_seq = 0;
    }
  }
  if (MuxDoubleQueueGetCount(q, video) > (static_cast<int>(p->pre_event) + 3) * fps) MuxQueueDeleteKeyFrameChunk(q);
}

// ---- Open, write, stop ------------------------------------------------------------

void hold_audio(Private* p, const MuxQueueItem& item) {
  if (p->audio_hold_count >= MUX_SINK_AUDIO_HOLD || item.length == 0) return;
  auto* copy = static_cast<uint8_t*>(ZEL_malloc(item.length));
  if (!copy) return;
  memcpy(copy, item.payload, item.length);
  MuxQueueItem& h = p->audio_hold[p->audio_hold_count];
  h = item;
  h.payload = copy;
  h.gps = nullptr;
  h.samples = nullptr;
  h.next = nullptr;
  ++p->audio_hold_count;
}

// The file's first key frame and its sensor records.
void write_first_key(Private* p, const MuxQueueItem& item) {
  zel_file_clock_reset(&p->video_clock);
  zel_file_clock_reset(&p->audio_clock);
  p->last_written_seq = item.sequence;
  p->wall_start = ZEL_Get_Time_Usec();
  p->elapsed = 0;
  omx_cdkmux_write_video(p, 1, &item);
}

int Event_Recording_Open_Procesee(Private* p, const MuxQueueItem& item) {
  if (item.type == MUX_MEDIA_AUDIO) {
    if (!p->audio_mute) hold_audio(p, item);
    return 0;
  }
  if (!(item.flags & MUX_FLAG_KEY)) return 0;
  if (!g_first_video_marked.exchange(true)) board_marker("@@@@ [MUXER WRITE FIRST VIDEO]\n");
  p->event_start_seq = p->mode > MUX_MODE_ONE_FILE ? item.sequence : 0;
  // A roll left pending by the recording before (stopped between the
  // picture that crossed its roll time and the key frame) belongs to no
  // file of this one.
  p->roll_pending = 0;
  p->cur_time = p->first_time = p->time_base = item.time;
  if (p->mode <= MUX_MODE_ONE_FILE)
    p->name_time = item.capture_time;
  else
    ZEL_RTC_Get_Time(&p->name_time);
  if (Muxer_Open_Func(p) != 0) return -1;
  MUX_LOG("### recording start...!!type %d[%lld]\n", static_cast<int>(p->mode), static_cast<long long>(p->time_base));
  p->file_open = 1;
  p->store_full_seen = omx_cdkmux_store_full_generation();
  if (p->mode > MUX_MODE_ONE_FILE) {
    const int64_t first_sec = static_cast<int64_t>(p->first_time / 1000);
    p->event_extension = p->event_time >= first_sec ? first_sec + p->pre_event - p->event_time
                                                    : first_sec - p->event_time;
    if (p->event_extension < 0) p->event_extension = 0;
    if (p->motion) p->rec_type = p->rec_type == MUX_REC_IMPACT ? MUX_REC_MOTION_IMPACT : MUX_REC_MOTION_OTHER;
  }
  write_first_key(p, item);
  return 0;
}

// A recording that ends without a next file: the controller reads from the
// status block that nothing is being written, not the closed file as open.
void status_recording_ended(const Private* p) {
  if (p->channel != 0) return;
  ZelCameraStatusBlock* block = ZEL_Camera_Status_Block.load();
  if (block) zel_status_set_text(block->rec_path, "");
  zel_status_store(&ZelCameraStatusBlock::recording_type, 0);
}

// Closes the file at its end or for a roll: status path, LED, message.
void close_for_end(Private* p) {
  Muxer_Close_Func(p);
  if (p->channel == 0) {
    ZelCameraStatusBlock* block = ZEL_Camera_Status_Block.load();
    if (block) zel_status_set_text(block->rec_path, "");
    omx_cdkmux_led_event(0);
  }
  MUX_LOG("#recording end..:%s: %d(sec) type %d\n", p->path, static_cast<int>(p->elapsed),
          static_cast<int>(p->rec_type));
  clear_audio_hold(p);
}

int roll_file(Private* p, const MuxQueueItem& item, bool count_index) {
  if (count_index) p->file_index += 1;
  close_for_end(p);
  p->file_open = 0;
  if (p->report_close) raise(p, OMX_EventVendorFileRolled, p->rec_type, p->close_success, p->path);
  p->time_base = p->first_time = p->roll_pending ? p->roll_time : item.time;
  p->cur_time = item.time;
  p->event_start_seq = 0;
  p->name_time = p->roll_pending ? p->roll_capture : item.capture_time;
  p->roll_pending = 0;
  p->audio_started = 0;
  if (Muxer_Open_Func(p) != 0) return -1;
  p->file_open = 1;
  p->store_full_seen = omx_cdkmux_store_full_generation();
  write_first_key(p, item);
  return 0;
}

int Event_Recording_Write_Procesee(Private* p, const MuxQueueItem& item) {
  // An event that starts while a file is open switches the thread to the
  // Emgc head, which lies the pre-event seconds back: what this file already
  // has is not written twice.
  if (item.sequence <= p->last_written_seq) return 0;
  p->last_written_seq = item.sequence;
  if (item.type == MUX_MEDIA_AUDIO) {
    if (!p->audio_mute) omx_cdkmux_write_audio(p, &item);
    return 0;
  }
  p->cur_time = item.time;
  p->elapsed = static_cast<uint32_t>((p->cur_time - p->first_time) / 1000);
  p->length_limit = p->mode <= MUX_MODE_ONE_FILE ? p->normal_length : p->event_length;
  const int64_t cur_sec = static_cast<int64_t>(p->cur_time / 1000);
  const int64_t roll_at = p->base_time + static_cast<int64_t>(p->file_index) * p->normal_length;
  if (!(item.flags & MUX_FLAG_KEY)) {
    if (p->mode == MUX_MODE_CONTINUOUS && p->active && !p->roll_pending && cur_sec >= roll_at) {
      p->roll_pending = 1;
      p->roll_time = item.time;
      p->roll_capture = item.capture_time;
    }
    omx_cdkmux_write_video(p, 0, &item);
    return 0;
  }
  // The store ended the record at the size of its zone: a new file and
  // record begin at this key frame.
  const bool store_full = p->store_full_seen != omx_cdkmux_store_full_generation();
  if (p->mode > MUX_MODE_ONE_FILE) {
    if (cur_sec < p->event_end + p->event_extension) {
      if (store_full) return roll_file(p, item, false);
      omx_cdkmux_write_video(p, 1, &item);
      return 0;
    }
    close_for_end(p);
    status_recording_ended(p);
    if (p->report_close) raise(p, OMX_EventVendorFileClosed, p->rec_type, p->close_success, p->path);
    if (p->rec_type == MUX_REC_MOTION_IMPACT || p->rec_type == MUX_REC_IMPACT) p->hold = 0;
    p->event_start_seq = item.sequence;
    p->active = 0;
    p->file_open = 0;
    if (!p->motion && (p->mode == MUX_MODE_IMPACT_EVENT || p->mode == MUX_MODE_USER_EVENT)) p->resume_after_event = 1;
    bool all_closed = false;
    {
      std::lock_guard<std::mutex> lock(g_event_close_mutex);
      ++g_event_closed;
      const int32_t channels = zel_status_load(&ZelCameraStatusBlock::rec_channel_count, 1);
      if (channels < 2 || g_event_closed >= static_cast<int>(p->rec_channels)) {
        all_closed = true;
        g_event_closed = 0;
      }
    }
    if (all_closed) raise(p, OMX_EventVendorEventFilesClosed, 1, p->rec_type, nullptr);
    return 0;
  }
  // A recording that is stopping writes what it was given into the file it
  // has: a roll now would open a record for a few pictures, and channel 1,
  // which may have stopped before reaching its own key frame, would be
  // left out of it.
  if (!p->active) {
    omx_cdkmux_write_video(p, 1, &item);
    return 0;
  }
  if (p->mode == MUX_MODE_CONTINUOUS) {
    if (cur_sec < roll_at && !store_full) {
      omx_cdkmux_write_video(p, 1, &item);
      return 0;
    }
    return roll_file(p, item, cur_sec >= roll_at);
  }
  if (store_full) return roll_file(p, item, false);
  omx_cdkmux_write_video(p, 1, &item);
  return 0;
}

// The pending mode becomes the current one. An event that finds no file
// open begins its record the pre-event seconds before the event, wherever
// the Emgc head was left: an event that ended a moment ago left it at its
// end, and the next one would have lost its pre-event seconds and the
// pictures up to its first key frame after that.
void take_pending_mode(Private* p) {
  p->mode = p->pending_mode;
  p->pending_mode = 0;
  // A held queue (a motion recording handed to an event) keeps its older
  // pictures.
  if (p->mode > MUX_MODE_ONE_FILE && !p->file_open && !p->hold && MuxDoubleQueueEmgcHeader(p->hEventQueue) == 1)
    emgc_to_pre_event(p);
}

int Event_Recording_Stop_Procesee(Private* p) {
  p->file_open = 0;
  p->roll_pending = 0;
  Muxer_Close_Func(p);
  status_recording_ended(p);
  if (p->mode > MUX_MODE_ONE_FILE && p->rec_type == MUX_REC_STOP_HOLD) {
    p->hold = 1;
    MuxDoubleQueueEmgcHeader(p->hEventQueue);
    MuxDoubleQueueEmgcNext(p->hEventQueue);
  }
  p->last_mode = p->mode;
  clear_audio_hold(p);
  MUX_LOG("#recording end..:%s: recording time %d(sec)  rec type %d line %d\n", p->path, static_cast<int>(p->elapsed),
          static_cast<int>(p->rec_type), __LINE__);
  p->close_success = 1;
  if (p->report_close) raise(p, OMX_EventVendorFileClosed, p->rec_type, 1, p->path);
  if (p->rec_type == MUX_REC_MOTION_IMPACT || p->rec_type == MUX_REC_IMPACT) p->hold = 0;
  if (p->pending_mode) {
    take_pending_mode(p);
    p->active = 1;
  }
  return 0;
}

// The stop of an event whose first picture is not written yet (the thread
// has not taken its start, or has found no key picture since): the
// controller was told the event started, so its record is owed. The event
// head goes to the pre-event seconds now, as they were at the request, and
// the thread writes from there to the last item queued before this stop.
// With no picture queued there is nothing to write: the start is undone.
void owe_event(Private* p, OMX_U32 open_type, OMX_U32 close_type) {
  const bool pending = p->pending_mode > MUX_MODE_ONE_FILE;
  if (!p->hEventQueue || MuxDoubleQueueGetCount(p->hEventQueue, MUX_MEDIA_VIDEO) <= 0) {
    if (pending) p->pending_mode = 0;
    return;
  }
  if (pending) take_pending_mode(p);
  // The buffer thread numbers the items under the callback mutex, which is
  // taken after the state mutex, as the file open takes it.
  pthread_mutex_lock(&p->cb_mutex);
  const uint32_t last = p->sequence;
  pthread_mutex_unlock(&p->cb_mutex);
  p->owed_event = MuxOwedEvent{open_type, close_type, p->event_time, p->event_end, last};
  p->owed = 1;
  omx_cdkmux_set_owed(p, true);
}

// The owed event's file: opened at its first key picture from the event
// head, written up to its stop, closed as a stop closes a file. Whatever
// came after the stop (another recording's start) waits for the next pass.
void write_owed_event(Private* p) {
  const MuxOwedEvent e = p->owed_event;
  p->owed = 0;
  const OMX_U32 pending = p->pending_mode, type = p->rec_type, active = p->active;
  const int64_t time = p->event_time, end = p->event_end;
  p->pending_mode = 0;
  p->rec_type = e.open_type;
  p->event_time = e.time;
  p->event_end = e.end;
  MuxDoubleQueue* q = p->hEventQueue;
  MuxQueueItem item{};
  while (MuxDoubleQueueEmgcPopLast(q, &item) == 0 && item.sequence <= e.last_seq) {
    if (p->file_open) {
      Event_Recording_Write_Procesee(p, item);
      if (!p->file_open) break;  // ended by its own time
    } else if (static_cast<int64_t>(item.time / 1000) < p->event_time - static_cast<int64_t>(p->pre_event)) {
      MuxDoubleQueueEmgcNext(q);
    } else if (Event_Recording_Open_Procesee(p, item) != 0) {
      break;
    }
    MuxDoubleQueueRelease(q);
  }
  MuxDoubleQueueRelease(q);
  p->rec_type = e.close_type;
  if (p->file_open) Event_Recording_Stop_Procesee(p);
  p->pending_mode = pending;
  p->rec_type = type;
  p->active = active;
  p->event_time = time;
  p->event_end = end;
  omx_cdkmux_set_owed(p, false);
}

// Items one pass takes at most. The thread writes what has gathered in the
// queue in one go: an event's pre-event seconds, or the backlog of a loaded
// machine, are written at once rather than one item every sleep, so that
// the two channels of a pair stay in step (channel 1's pictures written
// while channel 0 catches up all land in channel 0's current GOP).
constexpr int kItemsPerPass = 64;

void record_items(Private* p) {
  for (int n = 0; n < kItemsPerPass && p->active == 1 && !p->pending_mode; ++n) {
    MuxQueueItem item{};
    const bool emgc = p->mode > MUX_MODE_ONE_FILE;
    const int r = emgc ? MuxDoubleQueueEmgcPop(p->hEventQueue, &item) : MuxDoubleQueueRecPop(p->hEventQueue, &item);
    if (r != 0) return;
    if (!p->file_open) {
      if (emgc && static_cast<int64_t>(item.time / 1000) < p->event_time - static_cast<int64_t>(p->pre_event)) {
        MuxDoubleQueueEmgcNext(p->hEventQueue);
      } else if (Event_Recording_Open_Procesee(p, item) != 0) {
        return;  // tried again at the next pass
      }
    } else {
      Event_Recording_Write_Procesee(p, item);
    }
    MuxDoubleQueueRelease(p->hEventQueue);
  }
}

// One pass of the recording thread; the state mutex is held. The result
// says whether a file is open (for the length of the sleep).
bool event_thread_pass(Private* p) {
  if (p->owed && !p->file_open) write_owed_event(p);
  if (p->active == 1) {
    if (p->pending_mode) take_pending_mode(p);
    record_items(p);
  } else if (!p->file_open) {
    if (p->pending_mode) {
      take_pending_mode(p);
      p->active = 1;
    }
  } else {
    // A recording stops with what reached the queue before the stop: the
    // thread lags behind the pushes, and the pop keeps the newest item back,
    // so without this the last pictures were lost. An event stopped soon
    // after its start still has most of its pre-event seconds there.
    // Only the items there now: what keeps coming belongs to no file.
    const bool emgc = p->mode > MUX_MODE_ONE_FILE;
    MuxQueueItem item{};
    for (int left = emgc ? MuxDoubleQueueGetEmgcCount(p->hEventQueue, MUX_COUNT_ALL)
                         : MuxDoubleQueueGetRecCount(p->hEventQueue, MUX_COUNT_ALL);
         left > 0 && p->file_open &&
         (emgc ? MuxDoubleQueueEmgcPopLast(p->hEventQueue, &item) : MuxDoubleQueueRecPopLast(p->hEventQueue, &item)) ==
             0;
         --left) {
      Event_Recording_Write_Procesee(p, item);
      MuxDoubleQueueRelease(p->hEventQueue);
    }
    if (p->file_open) Event_Recording_Stop_Procesee(p);
  }
  // What this pass popped is written (or dropped): the next pass pops
  // afresh, maybe at the other head.
  MuxDoubleQueueRelease(p->hEventQueue);
  trim_event_queue(p);
  return p->file_open != 0;
}

// ---- Parameters and configurations --------------------------------------------------

OMX_ERRORTYPE check_port(Private* p, OMX_U32 port) {
  return port < omx_base_component_port_count(p) ? OMX_ErrorNone : OMX_ErrorBadPortIndex;
}

}  // namespace

// ---- The process-wide seams ------------------------------------------------------------

namespace {
std::atomic<void (*)(int)> g_led{nullptr};
}
void omx_cdkmux_set_led_event(void (*led)(int on)) { g_led.store(led); }
void omx_cdkmux_led_event(int on) {
  void (*led)(int) = g_led.load();
  if (led) led(on);
}

int omx_cdkmux_instance_count() { return g_instances.load(); }

uint32_t omx_cdkmux_queue_size(const Private* p) {
  return (p->video_bit_rate / 8 + p->audio_bit_rate / 8) * (p->pre_event + 6);
}

// ---- Thread -------------------------------------------------------------------------

void* omx_cdkmux_EventThread(void* arg) {
  Private* p = private_of(arg);
  for (;;) {
    pthread_mutex_lock(&p->state_mutex);
    if (!omx_load(p->run)) {
      pthread_mutex_unlock(&p->state_mutex);
      tsem_up(p->exit_sem);
      return nullptr;
    }
    const bool open = event_thread_pass(p);
    pthread_mutex_unlock(&p->state_mutex);
    ZEL_Sleep_Usec(open ? 2000 : 10000);
  }
}

// ---- Buffer callback ---------------------------------------------------------------

void omx_cdkmux_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* b) {
  Private* p = private_of(handle);
  if (!omx_load(p->input_enable)) {
    b->nFlags = 0;
    b->nFilledLen = 0;
    ZEL_Sleep_Usec(10000);
    return;
  }
  if (omx_load(p->input_pause)) {
    b->nFilledLen = 0;
    ZEL_Sleep_Usec(100000);
    return;
  }
  pthread_mutex_lock(&p->cb_mutex);
  MuxQueueItem item{};
  const bool audio = b->nInputPortIndex == 1;
  GpsRecord gps;
  std::vector<GSensorSample> samples;
  if (audio) {
    item.type = MUX_MEDIA_AUDIO;
    item.payload = b->pBuffer + b->nOffset;
    item.length = b->nFilledLen;
  } else if (b->nFlags & kVideoBufferFlagConfig) {
    const uint32_t len = b->nFilledLen;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(word_of(b->pBuffer)));
    if (len > p->codec_header_capacity) {
      auto* grown = static_cast<uint8_t*>(ZEL_malloc(len));
      if (grown) {
        ZEL_free(p->codec_header);
        p->codec_header = grown;
        p->codec_header_capacity = len;
      }
    }
    if (data && len <= p->codec_header_capacity) {
      memcpy(p->codec_header, data, len);
      p->codec_header_length = len;
    }
    b->nFlags &= ~kVideoBufferFlagConfig;
    b->nFilledLen = 0;
    pthread_mutex_unlock(&p->cb_mutex);
    return;
  } else {
    if (b->nAllocLen < ENCODED_FRAME_INFO_FIXED_SIZE) {
      b->nFilledLen = 0;
      pthread_mutex_unlock(&p->cb_mutex);
      return;
    }
    const uint8_t* info = b->pBuffer;
    item.type = MUX_MEDIA_VIDEO;
    item.payload = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(word_of(info)));
    item.length = b->nFilledLen;
    memcpy(&item.capture_time, info + offsetof(EncodedFrameInfo, rtc_time), sizeof(RtcTime));
    memcpy(&gps, info + offsetof(EncodedFrameInfo, gps), sizeof gps);
    item.gps = &gps;
    item.gps_length = sizeof gps;
    // The samples behind the fixed part, as many as the buffer holds.
    uint32_t count = info[offsetof(EncodedFrameInfo, sample_count)];
    const uint32_t room = (b->nAllocLen - ENCODED_FRAME_INFO_FIXED_SIZE) / sizeof(GSensorSample);
    if (count > room) count = room;
    samples.resize(count);
    if (count) memcpy(samples.data(), info + ENCODED_FRAME_INFO_FIXED_SIZE, count * sizeof(GSensorSample));
    item.sample_count = count;
    item.sample_size = sizeof(GSensorSample);
    item.samples = samples.data();
    if (b->nFlags & kVideoBufferFlagKey) {
      item.codec_header = p->codec_header;
      item.codec_header_length = p->codec_header_length;
      item.length += p->codec_header_length;
    }
    item.length += MUX_VIDEO_PREFIX;
    item.tag = p->tag;
  }
  item.flags = (b->nFlags & kVideoBufferFlagKey) ? MUX_FLAG_KEY : 0;
  item.time = static_cast<uint64_t>(b->nTimeStamp);
  item.sequence = ++p->sequence;
  omx_store(p->data_seen, 1);
  if (item.payload && (audio ? item.length > 0 : true)) MuxDoubleQueuePush(p->hEventQueue, &item);
  b->nFilledLen = 0;
  pthread_mutex_unlock(&p->cb_mutex);
}

// ---- Init and deinit -------------------------------------------------------------

OMX_ERRORTYPE omx_cdkmux_component_Init(OMX_COMPONENTTYPE* handle) {
  Private* p = private_of(handle);
  p->queue_ops = {ZEL_malloc, ZEL_free, queue_memcpy, queue_memset};
  p->event_time = p->base_time = 0;
  p->file_index = 0;
  p->resume_after_event = 0;
  p->audio_started = 0;
  p->rec_channels = static_cast<OMX_U32>(ZEL_Camera_Config_Get_Channel_Count());
  p->hEventQueue = MuxDoubleQueueCreate(omx_cdkmux_queue_size(p), &p->queue_ops);
  if (!p->hEventQueue) {
    MUX_ERROR("hEventQueue create failed\n");
    return OMX_ErrorInsufficientResources;
  }
  p->run = 1;
  p->active = 0;
  p->owed = 0;
  omx_store(p->input_pause, 0);
  clear_audio_hold(p);
  if (p->channel == 0) get_paired_time_string(nullptr, nullptr, 0);
  if (pthread_create(&p->thread, nullptr, omx_cdkmux_EventThread, handle) != 0) {
    MuxDoubleQueueDestroy(p->hEventQueue);
    p->hEventQueue = nullptr;
    return OMX_ErrorInsufficientResources;
  }
  p->thread_started = 1;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE omx_cdkmux_component_Deinit(OMX_COMPONENTTYPE* handle) {
  Private* p = private_of(handle);
  pthread_mutex_lock(&p->cb_mutex);
  ZEL_free(p->codec_header);
  p->codec_header = nullptr;
  p->codec_header_length = p->codec_header_capacity = 0;
  pthread_mutex_unlock(&p->cb_mutex);
  // The thread may be waiting for the other channel of a pair: it gives up
  // when it sees the run flag clear.
  omx_store(p->run, 0);
  omx_cdkmux_pair_wake();
  if (p->thread_started) {
    if (pthread_join(p->thread, nullptr) != 0) MUX_ERROR("event recording thread destroy fail ~\n");
    p->thread_started = 0;
    if (tsem_down_timewait(p->exit_sem, 5) == 1)
      MUX_LOG("EventThread thread killed ~\n");
    else
      MUX_ERROR("EventThread thread Fail ~\n");
  }
  // An owed event the thread did not reach is not owed by a sink that stops.
  if (p->owed) {
    p->owed = 0;
    omx_cdkmux_set_owed(p, false);
  }
  // A file the thread left open (it ended in the middle of a recording).
  if (p->mux || p->file_open) {
    Muxer_Close_Func(p);
    status_recording_ended(p);
    p->file_open = 0;
  }
  clear_audio_hold(p);
  MuxDoubleQueueDestroy(p->hEventQueue);
  p->hEventQueue = nullptr;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE omx_cdkmux_component_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* message) {
  Private* p = private_of(handle);
  if (message->messageType == OMX_CommandStateSet) {
    const OMX_STATETYPE state = omx_load(p->state);
    OMX_ERRORTYPE err = OMX_ErrorNone;
    if (message->messageParam == OMX_StateIdle && state == OMX_StateLoaded) {
      err = omx_cdkmux_component_Init(handle);
      if (err != OMX_ErrorNone)
        MUX_ERROR("In %s Video Sink Init Failed Error=%x\n", __func__, static_cast<unsigned>(err));
    } else if (message->messageParam == OMX_StateLoaded && state == OMX_StateIdle) {
      err = omx_cdkmux_component_Deinit(handle);
      if (err != OMX_ErrorNone)
        MUX_ERROR("In %s Video Sink Deinit Failed Error=%x\n", __func__, static_cast<unsigned>(err));
    } else if (message->messageParam == OMX_StateExecuting && state == OMX_StateIdle) {
      omx_store(p->data_seen, 0);
    }
    if (err != OMX_ErrorNone) {
      omx_store(p->transientState, OMX_TransStateNone);
      return err;
    }
  }
  return omx_base_component_MessageHandler(handle, message);
}

OMX_ERRORTYPE omx_cdkmux_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR s) {
  Private* p = private_of(handle);
  if (!s) return OMX_ErrorBadParameter;
  switch (static_cast<uint32_t>(index)) {
    case OMX_IndexParamVideoInit:
      memcpy(s, &p->sPortTypesParam[OMX_PortDomainIndexVideo], sizeof(OMX_PORT_PARAM_TYPE));
      return OMX_ErrorNone;
    case OMX_IndexParamOtherInit:
      memcpy(s, &p->sPortTypesParam[OMX_PortDomainIndexOther], sizeof(OMX_PORT_PARAM_TYPE));
      return OMX_ErrorNone;
    case OMX_IndexParamStandardComponentRole: {
      auto* role = static_cast<OMX_PARAM_COMPONENTROLETYPE*>(s);
      snprintf(reinterpret_cast<char*>(role->cRole), OMX_MAX_STRINGNAME_SIZE, "%s", MUX_SINK_ROLE);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamVideoPortFormat: {
      auto* f = static_cast<OMX_VIDEO_PARAM_PORTFORMATTYPE*>(s);
      if (f->nPortIndex != 0) return OMX_ErrorBadPortIndex;
      memcpy(f, &static_cast<omx_base_video_PortType*>(p->ports[0])->sVideoParam, sizeof *f);
      return OMX_ErrorNone;
    }
    default: return omx_base_component_GetParameter(handle, index, s);
  }
}

namespace {

struct StateLock {
  explicit StateLock(Private* p) : p_(p) { pthread_mutex_lock(&p_->state_mutex); }
  ~StateLock() { pthread_mutex_unlock(&p_->state_mutex); }
  Private* p_;
};

}  // namespace

OMX_ERRORTYPE omx_cdkmux_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR s) {
  Private* p = private_of(handle);
  if (!s) return OMX_ErrorBadParameter;
  StateLock lock(p);
  switch (static_cast<uint32_t>(index)) {
    case 0x7f000036: p->video_codec = word_of(s) == 2 ? ZEL_MP4_VIDEO_MPEG4 : ZEL_MP4_VIDEO_H264; return OMX_ErrorNone;
    case 0x7f000055: p->video_bit_rate = word_of(s); return OMX_ErrorNone;
    case 0x7f00003a: p->frame_rate = word_of(s); return OMX_ErrorNone;
    case 0x7f000056:
      p->pre_event = word_of(s);
      p->event_length = p->pre_event + p->post_event;
      return OMX_ErrorNone;
    case 0x7f000156: {
      // Bounded copy: the text is the caller's and may be longer than the field.
      const char* text = static_cast<const char*>(s);
      const size_t n = strnlen(text, sizeof p->file_prefix - 2);
      memcpy(p->file_prefix, text, n);
      p->file_prefix[n] = 0;
      if (n == 0 || p->file_prefix[n - 1] != '/') p->file_prefix[n] = '/', p->file_prefix[n + 1] = 0;
      return OMX_ErrorNone;
    }
    case 0x7f000031: p->container = word_of(s); return OMX_ErrorNone;
    case OMX_IndexParamPortDefinition: {
      auto* def = static_cast<OMX_PARAM_PORTDEFINITIONTYPE*>(s);
      OMX_ERRORTYPE err = check_port(p, def->nPortIndex);
      if (err != OMX_ErrorNone) return err;
      if (def->nPortIndex != 0) return OMX_ErrorNone;
      OMX_PARAM_PORTDEFINITIONTYPE& mine = p->ports[0]->sPortParam;
      mine.nBufferCountActual = def->nBufferCountActual;
      // The text is copied into the port's own; the caller keeps its string.
      if (mine.format.video.cMIMEType && def->format.video.cMIMEType &&
          mine.format.video.cMIMEType != def->format.video.cMIMEType)
        snprintf(mine.format.video.cMIMEType, OMX_MAX_STRINGNAME_SIZE, "%s", def->format.video.cMIMEType);
      mine.format.video.nFrameWidth = def->format.video.nFrameWidth;
      mine.format.video.nFrameHeight = def->format.video.nFrameHeight;
      mine.format.video.nBitrate = def->format.video.nBitrate;
      mine.format.video.xFramerate = def->format.video.xFramerate;
      mine.format.video.bFlagErrorConcealment = def->format.video.bFlagErrorConcealment;
      mine.nBufferSize = MUX_SINK_VIDEO_BUFFER_SIZE;
      p->width = def->format.video.nFrameWidth;
      p->height = def->format.video.nFrameHeight;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamVideoPortFormat: {
      auto* f = static_cast<OMX_VIDEO_PARAM_PORTFORMATTYPE*>(s);
      if (f->nPortIndex != 0) return OMX_ErrorBadPortIndex;
      if (f->eCompressionFormat != OMX_VIDEO_CodingUnused) return OMX_ErrorUnsupportedSetting;
      auto* port = static_cast<omx_base_video_PortType*>(p->ports[0]);
      port->sVideoParam.eColorFormat = f->eColorFormat;
      port->sVideoParam.xFramerate = f->xFramerate;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamStandardComponentRole: {
      const OMX_STATETYPE state = omx_load(p->state);
      if (state != OMX_StateLoaded && state != OMX_StateWaitForResources) {
        MUX_ERROR("In %s Incorrect State=%x lineno=%d\n", __func__, static_cast<unsigned>(state), __LINE__);
        return OMX_ErrorIncorrectStateOperation;
      }
      auto* role = static_cast<OMX_PARAM_COMPONENTROLETYPE*>(s);
      if (strncmp(reinterpret_cast<const char*>(role->cRole), MUX_SINK_ROLE, OMX_MAX_STRINGNAME_SIZE) != 0) {
        MUX_ERROR("In %s Parameter Check Error=%x\n", __func__, static_cast<unsigned>(OMX_ErrorBadParameter));
        return OMX_ErrorBadParameter;
      }
      return OMX_ErrorNone;
    }
    default: return omx_base_component_SetParameter(handle, index, s);
  }
}

OMX_ERRORTYPE omx_cdkmux_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR s) {
  Private* p = private_of(handle);
  if (!s) return OMX_ErrorBadParameter;
  const uint32_t w = word_of(s);
  switch (static_cast<uint32_t>(index)) {
    case 0x7f000045: {
      ZEL_RecordControl rc;
      memcpy(&rc, s, sizeof rc);
      StateLock lock(p);
      const OMX_U32 started_type = p->rec_type;
      p->rec_type = rc.nKind;
      p->resume_after_event = 0;
      if (rc.nStart) {
        p->event_time = static_cast<int64_t>(rc.nTimeMs / 1000);
        p->event_end = p->event_time + p->post_event;
        p->base_time = p->event_end;
        p->file_index = 1;
        p->pending_mode = rc.nKind == MUX_REC_USER     ? MUX_MODE_USER_EVENT
                          : rc.nKind == MUX_REC_MOTION ? MUX_MODE_MOTION_EVENT
                          : rc.nKind == MUX_REC_IMPACT ? MUX_MODE_IMPACT_EVENT
                                                       : p->pending_mode;
      } else if (p->owed) {
        p->owed_event.close_type = rc.nKind;
      } else if (!p->file_open && (p->pending_mode > MUX_MODE_ONE_FILE || (p->active && p->mode > MUX_MODE_ONE_FILE))) {
        owe_event(p, started_type, rc.nKind);
      }
      p->active = rc.nStart ? 1 : 0;
      MUX_LOG("EmgcEvent=> index:%d, bStart:%d updata event type %d\n", static_cast<int>(p->channel),
              static_cast<int>(rc.nStart), static_cast<int>(rc.nKind));
      return OMX_ErrorNone;
    }
    case 0x7f00004a:
    case 0x7f00004b: {
      ZEL_RecordControl rc;
      memcpy(&rc, s, sizeof rc);
      StateLock lock(p);
      if (rc.nStart) {
        p->rec_type = MUX_REC_CONTINUOUS;
        if (static_cast<uint32_t>(index) == 0x7f00004a) {
          p->pending_mode = MUX_MODE_CONTINUOUS;
          if (!p->resume_after_event) {
            p->base_time = static_cast<int64_t>(rc.nTimeMs / 1000);
            p->file_index = 1;
          }
          p->resume_after_event = 0;
        } else {
          p->pending_mode = MUX_MODE_ONE_FILE;
        }
      } else {
        p->active = 0;
        if (static_cast<uint32_t>(index) == 0x7f00004a) p->resume_after_event = 0;
        // A start the thread has not taken yet (it sleeps between passes, and
        // longer on a loaded machine) is undone by the stop: it would begin
        // a recording after the stop, which no one stops and whose file the
        // status block then names.
        if (p->pending_mode == (static_cast<uint32_t>(index) == 0x7f00004a ? MUX_MODE_CONTINUOUS : MUX_MODE_ONE_FILE))
          p->pending_mode = 0;
      }
      return OMX_ErrorNone;
    }
    case 0x7f000046: {
      StateLock l(p);
      p->report_close = w;
      return OMX_ErrorNone;
    }
    case 0x7f000048: {
      StateLock l(p);
      p->normal_length = w;
      return OMX_ErrorNone;
    }
    case 0x7f000058: {
      StateLock l(p);
      p->post_event = w;
      p->event_length = p->pre_event + p->post_event;
      return OMX_ErrorNone;
    }
    case 0x7f00005d: {
      StateLock l(p);
      p->stored_5d = w;
      p->event_extension = 15 * static_cast<int64_t>(w);
      return OMX_ErrorNone;
    }
    case 0x7f00004f: {
      ZEL_AudioInfo a;
      memcpy(&a, s, sizeof a);
      StateLock l(p);
      p->audio_channels = a.nChannels;
      p->bits = a.nBitsPerSample;
      p->audio_bit_rate = a.nBitRate;
      p->sample_rate = a.nSampleRate;
      return OMX_ErrorNone;
    }
    case 0x7f000050: {
      StateLock l(p);
      if (w && !p->audio_mute) {
        p->audio_mute = 1;
        p->saved_audio_codec = p->audio_codec;
        p->audio_codec = ZEL_MP4_AUDIO_NONE;
      } else if (!w && p->audio_mute) {
        p->audio_mute = 0;
        p->audio_codec = p->saved_audio_codec;
      }
      return OMX_ErrorNone;
    }
    case 0x7f00003d: {
      StateLock l(p);
      p->motion = w;
      return OMX_ErrorNone;
    }
    case 0x7f000064: omx_store(p->input_enable, w); return OMX_ErrorNone;
    case 0x7f000052: {
      pthread_mutex_lock(&p->cb_mutex);
      p->tag = w;
      pthread_mutex_unlock(&p->cb_mutex);
      return OMX_ErrorNone;
    }
    case 0x7f00005a: {
      StateLock l(p);
      p->stored_5a = w;
      return OMX_ErrorNone;
    }
    case 0x7f00000f: {
      {
        StateLock l(p);
        p->resume_after_event = 0;
      }
      omx_store(p->input_pause, word_of(s, ZEL_STOP_RECORD_HOLD_OFFSET));
      // A buffer callback that is running has finished once this is taken.
      pthread_mutex_lock(&p->cb_mutex);
      pthread_mutex_unlock(&p->cb_mutex);
      return OMX_ErrorNone;
    }
    case 0x7f00007c: return OMX_ErrorNone;
    default: return omx_base_component_SetConfig(handle, index, s);
  }
}

OMX_ERRORTYPE omx_cdkmux_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR s) {
  Private* p = private_of(handle);
  if (!s) return OMX_ErrorBadParameter;
  switch (static_cast<uint32_t>(index)) {
    case 0x7f00004c:
    case 0x7f00004d: {
      // The client's name buffers hold 512 bytes: the copy never passes them.
      StateLock l(p);
      memcpy(s, p->path, strnlen(p->path, MUX_SINK_NAME_COPY_MAX));
      return OMX_ErrorNone;
    }
    case 0x7f00005b: {
      StateLock l(p);
      const OMX_U32 v = p->elapsed;
      memcpy(s, &v, sizeof v);
      return OMX_ErrorNone;
    }
    case 0x7f00005c: {
      const OMX_U32 v = 0;
      memcpy(s, &v, sizeof v);
      return OMX_ErrorNone;
    }
    case 0x7f000158: {
      const OMX_U32 v = omx_load(p->data_seen);
      memcpy(s, &v, sizeof v);
      return OMX_ErrorNone;
    }
    default: return omx_base_component_GetConfig(handle, index, s);
  }
}

// ---- Construction ----------------------------------------------------------------

OMX_ERRORTYPE omx_cdkmux_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  if (!handle) return OMX_ErrorBadParameter;
  const char* names[] = {MUX_SINK_NAME_0, MUX_SINK_NAME_1, MUX_SINK_NAME_2, MUX_SINK_NAME_3};
  OMX_U32 channel = 4;
  for (OMX_U32 i = 0; name && i < 4; ++i)
    if (strcmp(name, names[i]) == 0) channel = i;
  if (channel == 4) {
    OMX_DEBUG("In valid component name\n");
    return OMX_ErrorInvalidComponentName;
  }
  if (!handle->pComponentPrivate) {
    handle->pComponentPrivate = calloc(1, sizeof(Private));
    if (!handle->pComponentPrivate) return OMX_ErrorInsufficientResources;
  }
  Private* p = private_of(handle);
  p->channel = channel;
  pthread_mutex_init(&p->cb_mutex, nullptr);
  pthread_mutex_init(&p->state_mutex, nullptr);
  p->mutexes_ready = 1;
  p->destructor = omx_cdkmux_component_Destructor;
  OMX_ERRORTYPE err = omx_base_sink_Constructor(handle, name);
  p->destructor = omx_cdkmux_component_Destructor;
  if (err != OMX_ErrorNone) return err;
  p->BufferMgmtFunction = omx_base_sink_twoport_BufferMgmtFunction;

  p->sPortTypesParam[OMX_PortDomainIndexVideo].nStartPortNumber = 0;
  p->sPortTypesParam[OMX_PortDomainIndexVideo].nPorts = 1;
  p->sPortTypesParam[OMX_PortDomainIndexAudio].nStartPortNumber = 1;
  p->sPortTypesParam[OMX_PortDomainIndexAudio].nPorts = 1;
  p->ports = static_cast<omx_base_PortType**>(calloc(2, sizeof(omx_base_PortType*)));
  if (!p->ports) return OMX_ErrorInsufficientResources;
  err = base_video_port_Constructor(handle, &p->ports[0], 0, OMX_TRUE);
  if (err != OMX_ErrorNone) return err;
  err = base_audio_port_Constructor(handle, &p->ports[1], 1, OMX_TRUE);
  if (err != OMX_ErrorNone) return err;
  const int cam = static_cast<int>(channel);
  p->width = static_cast<OMX_U32>(ZEL_Camera_Config_Get_Width(cam));
  p->height = static_cast<OMX_U32>(ZEL_Camera_Config_Get_Height(cam));
  p->frame_rate = static_cast<OMX_U32>(ZEL_Camera_Config_Get_Frame_Rate(cam));
  p->video_bit_rate = static_cast<OMX_U32>(ZEL_Camera_Config_Get_Bitrate(cam));
  OMX_PARAM_PORTDEFINITIONTYPE& vdef = p->ports[0]->sPortParam;
  vdef.nBufferSize = MUX_SINK_VIDEO_BUFFER_SIZE;
  vdef.format.video.nFrameWidth = p->width;
  vdef.format.video.nFrameHeight = p->height;
  vdef.format.video.xFramerate = p->frame_rate;
  p->ports[1]->sPortParam.nBufferSize = MUX_SINK_AUDIO_BUFFER_SIZE;

  p->container = 0;
  p->video_codec = ZEL_MP4_VIDEO_H264;
  p->audio_codec = kDefaultAudioCodec;
  p->sample_rate = 8000;
  p->bits = 16;
  p->audio_channels = 1;
  p->audio_bit_rate = 128000;
  p->normal_length = 60;
  p->pre_event = 10;
  p->post_event = 10;
  p->event_length = 20;
  p->report_close = 1;
  p->input_enable = 1;
  ZEL_fwrite_mutex_init();
  p->exit_sem = tsem_new();
  if (!p->exit_sem) return OMX_ErrorInsufficientResources;
  ++g_instances;

  handle->GetParameter = omx_cdkmux_component_GetParameter;
  handle->SetParameter = omx_cdkmux_component_SetParameter;
  handle->GetConfig = omx_cdkmux_component_GetConfig;
  handle->SetConfig = omx_cdkmux_component_SetConfig;
  p->messageHandler = omx_cdkmux_component_MessageHandler;
  p->BufferMgmtCallback = omx_cdkmux_component_BufferMgmtCallback;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE omx_cdkmux_component_Destructor(OMX_COMPONENTTYPE* handle) {
  Private* p = private_of(handle);
  const bool counted = p->exit_sem != nullptr;
  // A sink destroyed without going back to Loaded still has its thread.
  if (p->thread_started) omx_cdkmux_component_Deinit(handle);
  OMX_ERRORTYPE err = omx_base_component_Destructor(handle);
  if (p->ports) {
    for (OMX_U32 i = 0; i < 2; ++i)
      if (p->ports[i]) p->ports[i]->destructor(p->ports[i]);
    free(p->ports);
    p->ports = nullptr;
  }
  if (counted) {
    tsem_delete(p->exit_sem);
    p->exit_sem = nullptr;
    ZEL_fwrite_mutex_destroy();
    --g_instances;
  }
  ZEL_free(p->codec_header);
  p->codec_header = nullptr;
  if (p->mutexes_ready) {
    pthread_mutex_destroy(&p->cb_mutex);
    pthread_mutex_destroy(&p->state_mutex);
    p->mutexes_ready = 0;
  }
  return err;
}
