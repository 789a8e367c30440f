// Splitter mode of the demuxer: the splitter thread reads ahead into the
// video FIFO (frames described by a ring of descriptors) and the audio FIFO;
// one sender per output port fills the port's free buffers from its FIFO.
//
// Meeting points: each FIFO's byte and entry counts under its mutex; the
// ring's write pointer (splitter) and read pointer (video sender), the FIFO
// positions and the many flags are single words written by one side and read
// by the other through omx_load / omx_store. The senders park at a barrier
// (seek or scan) while the splitter resets the FIFOs.
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "omx/omx_base_port.h"
#include "omx/omx_log.h"
#include "platform/zel_time.h"
#include "player/components/omx_cdkdmx_component.h"

namespace {

constexpr OMX_U32 kVideo = 0;
constexpr OMX_U32 kAudio = 1;
constexpr int kBarrierWaitMs = 2000;
constexpr int kConfirmSeconds = 5;
constexpr int kSeekRetries = 64;
// Longest waits of a sender without a free buffer and with an empty FIFO:
// a hand-over or a queued entry ends them at once.
constexpr int kNoBufferWaitMs = 10;
constexpr int kNoEntryWaitMs = 5;
// Longest wait for FIFO room: every reason to act sooner wakes the splitter
// (split_wake_sem); the bound only covers a flag set without a wake-up.
constexpr int kRoomWaitMs = 10;

omx_cdkdmx_component_PrivateType* g_split_priv;  // the one demuxer, for the thread bodies

bool is_scan_speed(omx_cdkdmx_component_PrivateType* p) {
  const float s = cdkdmx_fload(p->speed);
  return s > cdkdmx_fload(p->real_speed_limit) || s < 0.0f;
}

// ---- Flush hand-shake --------------------------------------------------------------

bool port_flushed(omx_cdkdmx_component_PrivateType* p, OMX_U32 i) {
  pthread_mutex_lock(&p->flush_mutex);
  const bool f = PORT_IS_BEING_FLUSHED(p->ports[i]);
  pthread_mutex_unlock(&p->flush_mutex);
  return f;
}

// Hands the sender's held buffer back and lets the flushing thread drain the
// port. Only the component's buffer thread answers, so each flush gets one
// answer; it holds the sender's mutex meanwhile, so the sender neither fills
// nor delivers a buffer of the port being flushed.
void answer_flush(omx_cdkdmx_component_PrivateType* p, cdkdmx_sender& s) {
  omx_base_PortType* port = p->ports[s.port_index];
  if (s.held) {
    base_port_EmptyFlushedBuffer(s.held);
    port->ReturnBufferFunction(port, s.held);
    s.held = nullptr;
  }
  tsem_up(p->flush_all_condition);
  tsem_down(p->flush_condition);
}

// A buffer the sender still holds when it ends rests in its port's queue
// again (a tunnelled output supplies its buffers), or goes back empty.
void release_held(omx_cdkdmx_component_PrivateType* p, cdkdmx_sender& s) {
  if (!s.held) return;
  omx_base_PortType* port = p->ports[s.port_index];
  base_port_EmptyFlushedBuffer(s.held);
  if (PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(port)) {
    queue(port->pBufferQueue, s.held);
    tsem_up(port->pBufferSem);
  } else {
    port->ReturnBufferFunction(port, s.held);
  }
  s.held = nullptr;
}

// ---- FIFOs ---------------------------------------------------------------------------

void vstream_init(omx_cdkdmx_component_PrivateType* p) {
  cdkdmx_frame_desc* r = p->ring;
  for (int i = 0; i < CDKDMX_RING_SIZE; ++i) {
    memset(&r[i], 0, sizeof r[i]);
    r[i].sequence = static_cast<uint32_t>(i);
    r[i].next = &r[(i + 1) % CDKDMX_RING_SIZE];
  }
  omx_store(p->ring_write, r);
  omx_store(p->ring_read, r);
}

void video_fifo_reset(omx_cdkdmx_component_PrivateType* p) {
  pthread_mutex_lock(&p->vfifo_mutex);
  vstream_init(p);
  omx_store(p->vfifo_write, 0u);
  omx_store(p->vfifo_read, 0u);
  p->vfifo_bytes = 0;
  p->vfifo_frames = 0;
  pthread_mutex_unlock(&p->vfifo_mutex);
  index_queue_reset(p->timestamps);
}

void audio_fifo_reset(omx_cdkdmx_component_PrivateType* p) {
  pthread_mutex_lock(&p->afifo_mutex);
  omx_store(p->afifo_write, 0u);
  omx_store(p->afifo_read, 0u);
  // No marker of a dropped entry may be found again.
  memset(p->afifo, 0, CDKDMX_AFIFO_SIZE);
  p->afifo_bytes = 0;
  p->afifo_entries = 0;
  pthread_mutex_unlock(&p->afifo_mutex);
}

uint32_t vfifo_bytes(omx_cdkdmx_component_PrivateType* p) {
  pthread_mutex_lock(&p->vfifo_mutex);
  const uint32_t n = p->vfifo_bytes;
  pthread_mutex_unlock(&p->vfifo_mutex);
  return n;
}
uint32_t vfifo_frames(omx_cdkdmx_component_PrivateType* p) {
  pthread_mutex_lock(&p->vfifo_mutex);
  const uint32_t n = p->vfifo_frames;
  pthread_mutex_unlock(&p->vfifo_mutex);
  return n;
}
uint32_t afifo_bytes(omx_cdkdmx_component_PrivateType* p) {
  pthread_mutex_lock(&p->afifo_mutex);
  const uint32_t n = p->afifo_bytes;
  pthread_mutex_unlock(&p->afifo_mutex);
  return n;
}
uint32_t afifo_entries(omx_cdkdmx_component_PrivateType* p) {
  pthread_mutex_lock(&p->afifo_mutex);
  const uint32_t n = p->afifo_entries;
  pthread_mutex_unlock(&p->afifo_mutex);
  return n;
}

bool ring_full(omx_cdkdmx_component_PrivateType* p) { return omx_load(p->ring_write)->next == omx_load(p->ring_read); }

// The read pointer is one of the next four descriptors after the write pointer.
bool ring_nearly_full(omx_cdkdmx_component_PrivateType* p) {
  cdkdmx_frame_desc* d = omx_load(p->ring_write);
  cdkdmx_frame_desc* r = omx_load(p->ring_read);
  for (int i = 0; i < 4; ++i) {
    d = d->next;
    if (d == r) return true;
  }
  return false;
}

bool split_running(omx_cdkdmx_component_PrivateType* p) { return omx_load(p->split_run) != 0; }

// The splitter waits for a sender to free room (or for anything else to act
// on) instead of polling the FIFO counts.
void wait_for_room(omx_cdkdmx_component_PrivateType* p) { tsem_down_timewait_ms(p->split_wake_sem, kRoomWaitMs); }

void wake_sender(cdkdmx_sender& s) {
  if (tsem_count(s.wake_sem) == 0) tsem_up(s.wake_sem);
}

// The FIFOs are at their throttle level: the senders are well ahead.
bool fifo_at_throttle(omx_cdkdmx_component_PrivateType* p) {
  return afifo_bytes(p) >= CDKDMX_AFIFO_THROTTLE || vfifo_bytes(p) >= CDKDMX_VFIFO_THROTTLE || ring_nearly_full(p);
}

// Queues one whole video frame (every container of this system delivers
// whole frames). False when the splitter is told to end meanwhile.
bool splitVideoFrame(omx_cdkdmx_component_PrivateType* p, const uint8_t* data, uint32_t length, int32_t time) {
  cdkdmx_global_t* g = cdkdmx_global();
  if (length < 4) {
    OMX_ERROR("%s : [%d] : oh no ~~~~~~ [%d bytes] [offset:%d]\n", __func__, __LINE__, static_cast<int>(length), 0);
    return true;
  }
  if (length >= CDKDMX_VFIFO_SIZE) {
    OMX_ERROR("video frame of %u bytes does not fit the FIFO: dropped\n", static_cast<unsigned>(length));
    return true;
  }
  while (length >= CDKDMX_VFIFO_SIZE - vfifo_bytes(p)) {
    if (!split_running(p) || omx_load(p->stop)) return false;
    wait_for_room(p);
  }
  // One descriptor must stay free: the sender frees them.
  while (ring_full(p)) {
    if (!split_running(p) || omx_load(p->stop)) return false;
    OMX_DEBUG("%s : vstream_is_full .... max [%d]\n", __func__, CDKDMX_RING_SIZE);
    wait_for_room(p);
  }
  const uint32_t start = omx_load(p->vfifo_write);
  const uint32_t first = length <= CDKDMX_VFIFO_SIZE - start ? length : CDKDMX_VFIFO_SIZE - start;
  memcpy(p->vfifo + start, data, first);
  if (first < length) memcpy(p->vfifo, data + first, length - first);
  const uint32_t end = (start + length) % CDKDMX_VFIFO_SIZE;

  index_queue_push(p->timestamps, time);
  cdkdmx_frame_desc* d = omx_load(p->ring_write);
  d->start = start;
  d->length = length;
  d->end = end;
  d->flags = 0;
  d->sequence = p->frame_counter++;
  int32_t t;
  if (index_queue_pop(p->timestamps, &t) == 0) p->last_desc_time = t;
  d->time = static_cast<uint32_t>(p->last_desc_time);
  if (omx_load(p->end_state) & (CDKDMX_END_VIDEO | CDKDMX_END_ALL)) d->flags |= OMX_BUFFERFLAG_EOS;
  if (!omx_load(g->starttime_sent[kVideo])) {
    d->flags |= OMX_BUFFERFLAG_STARTTIME;
    omx_store(g->starttime_sent[kVideo], 1);
  }
  bool sync_placed = false;
  if (omx_load(g->syncframe_pending[kVideo])) {
    const OMX_S64 target = omx_load(g->split_seek_target_us);
    if (target == CDKDMX_NO_SEEK || static_cast<OMX_S64>(d->time) * 1000 >= target) {
      d->flags |= OMX_BUFFERFLAG_SYNCFRAME;
      sync_placed = true;
    } else {
      OMX_DEBUG("Prev. PTS remained!!!!\n");
      OMX_DEBUG("Prev. PTS remained!!!!\n");
    }
  }
  if (cdkdmx_take(p->video_config_pending)) d->flags |= OMX_BUFFERFLAG_CODECCONFIG;
  d->marker = CDKDMX_ENTRY_MARKER;
  if (sync_placed) {
    omx_store(g->syncframe_pending[kVideo], 0);
    omx_store(g->split_seek_target_us, CDKDMX_NO_SEEK);
  }
  // Publish: the bytes and the descriptor are in place before the sender
  // can see them.
  pthread_mutex_lock(&p->vfifo_mutex);
  omx_store(p->vfifo_write, end);
  omx_store(p->ring_write, d->next);
  p->vfifo_bytes += length;
  p->vfifo_frames += 1;
  pthread_mutex_unlock(&p->vfifo_mutex);
  wake_sender(p->senders[kVideo]);
  return true;
}

// Word 5 of an entry: how long (µs) the packet begins before its time, a
// signed word (see cdmx_output_t::lead_us).
void queue_audio(omx_cdkdmx_component_PrivateType* p, const uint8_t* data, uint32_t length, int32_t time,
                 int32_t lead_us) {
  cdkdmx_global_t* g = cdkdmx_global();
  uint32_t header[11] = {};
  header[0] = CDKDMX_ENTRY_MARKER;
  header[1] = static_cast<uint32_t>(time);
  header[5] = static_cast<uint32_t>(lead_us);
  header[3] = p->audio_sequence++;
  header[4] = length;
  const OMX_U32 end = omx_load(p->end_state);
  if ((end & CDKDMX_END_AUDIO) || end == CDKDMX_END_ALL) header[2] |= OMX_BUFFERFLAG_EOS;
  if (cdkdmx_take(p->audio_config_pending)) header[2] |= OMX_BUFFERFLAG_CODECCONFIG;
  if (!omx_load(g->starttime_sent[kAudio])) {
    header[2] |= OMX_BUFFERFLAG_STARTTIME;
    omx_store(g->starttime_sent[kAudio], 1);
  }
  if (cdkdmx_take(g->syncframe_pending[kAudio])) header[2] |= OMX_BUFFERFLAG_SYNCFRAME;
  const uint32_t need = CDKDMX_AUDIO_HEADER_BYTES + length;
  uint32_t pos = omx_load(p->afifo_write);
  const uint32_t read = omx_load(p->afifo_read);
  const uint32_t used = afifo_bytes(p);
  // The entry must fit the free bytes as they lie: contiguous after the write
  // position, or at the FIFO start in front of the read position (the tail
  // then is zero-filled and counts as used until the reader passes it).
  bool fits = false;
  bool wrap = false;
  if (used == 0) {
    fits = need <= CDKDMX_AFIFO_SIZE;
    wrap = fits && CDKDMX_AFIFO_SIZE - pos < need;
  } else if (pos > read) {
    if (CDKDMX_AFIFO_SIZE - pos >= need) {
      fits = true;
    } else {
      fits = need < read;  // at the start, in front of the reader
      wrap = fits;
    }
  } else if (pos < read) {
    fits = need < read - pos;
  }  // equal positions with bytes queued: full
  if (!fits) {
    OMX_ERROR("#### Audio FIFO FULL~!!! \n");
    OMX_ERROR("#### Audio FIFO FULL~!!! \n");
    ZEL_Sleep_Usec(10000);
    return;
  }
  uint32_t skipped = 0;
  if (wrap) {
    skipped = CDKDMX_AFIFO_SIZE - pos;
    memset(p->afifo + pos, 0, skipped);
    pos = 0;
  }
  memcpy(p->afifo + pos, header, sizeof header);
  memcpy(p->afifo + pos + CDKDMX_AUDIO_HEADER_BYTES, data, length);
  uint32_t next = pos + need;
  if (next >= CDKDMX_AFIFO_SIZE) next = 0;
  pthread_mutex_lock(&p->afifo_mutex);
  omx_store(p->afifo_write, next);
  p->afifo_entries += 1;
  p->afifo_bytes += need + skipped;
  pthread_mutex_unlock(&p->afifo_mutex);
  wake_sender(p->senders[kAudio]);
}

// ---- Barriers ------------------------------------------------------------------------

// Parks the sender until the splitter (or a stop, a speed change, the end of
// the thread) releases it.
void park(cdkdmx_sender& s, OMX_U32& request, bool seek) {
  if (seek) OMX_DEBUG("SeekAudioSyncSem wait!!! start\n");
  tsem_up(s.wait_sem);
  while (omx_load(s.run))
    if (tsem_down_timewait_ms(s.sync_sem, 10)) break;
  omx_store(request, 0);
  if (seek) {
    ZEL_Sleep_Usec(20000);
    OMX_DEBUG("SeekAudioSyncSem wait!!! end\n");
  }
}

// Waits (bounded) for a sender to reach its barrier.
bool wait_barrier(omx_cdkdmx_component_PrivateType* p, cdkdmx_sender& s) {
  for (int waited = 0; waited < kBarrierWaitMs; waited += 10) {
    if (tsem_down_timewait_ms(s.wait_sem, 10)) return true;
    if (!split_running(p)) return false;
  }
  return false;
}

// The full reset after a seek.
void sequential_stream_init(omx_cdkdmx_component_PrivateType* p) {
  cdkdmx_global_t* g = cdkdmx_global();
  if (!wait_barrier(p, p->senders[kAudio])) OMX_ERROR("%s %d SeekAudioWaitSem Fail\n", __func__, __LINE__);
  if (!wait_barrier(p, p->senders[kVideo])) OMX_ERROR("%s %d SeekVideoWaitSem Fail\n", __func__, __LINE__);
  video_fifo_reset(p);
  if (cdkdmx_both_started(p)) {
    omx_store(g->syncframe_pending[kVideo], 1);
    omx_store(g->syncframe_pending[kAudio], 1);
  }
  audio_fifo_reset(p);
  // The senders are parked: every end of stream of the old position is out.
  cdkdmx_report_seek(p);
  for (cdkdmx_sender& s : p->senders) {
    omx_store(s.eos_sent, 0);
    tsem_up(s.sync_sem);
  }
}

// ---- Clock ---------------------------------------------------------------------------

OMX_COMPONENTTYPE* clock_peer(omx_cdkdmx_component_PrivateType* p) {
  omx_base_PortType* port = p->ports[2];
  if (!PORT_IS_TUNNELED(port)) return nullptr;
  return static_cast<OMX_COMPONENTTYPE*>(port->hTunneledComponent);
}

int32_t clock_time_ms(omx_cdkdmx_component_PrivateType* p) {
  OMX_COMPONENTTYPE* c = clock_peer(p);
  if (!c) return 0;
  OMX_U32 ms = 0;
  if (c->GetConfig(c, static_cast<OMX_INDEXTYPE>(CDKDMX_INDEX_CLOCK_TIME), &ms) != OMX_ErrorNone) return 0;
  return static_cast<int32_t>(ms);
}

void tell_clock_audio_starts_at_zero(omx_cdkdmx_component_PrivateType* p) {
  OMX_COMPONENTTYPE* c = clock_peer(p);
  if (!c) return;
  OMX_TIME_CONFIG_TIMESTAMPTYPE t{};
  setHeader(&t, sizeof t);
  t.nPortIndex = 1;
  t.nTimestamp = 0;
  c->SetConfig(c, OMX_IndexConfigTimeClientStartTime, &t);
}

// ---- Splitter ------------------------------------------------------------------------

void do_seek(omx_cdkdmx_component_PrivateType* p, OMX_S64 target_us) {
  cdkdmx_global_t* g = cdkdmx_global();
  const int32_t current = clock_time_ms(p);
  const int32_t target = static_cast<int32_t>(target_us / 1000);
  OMX_LOG("\n\n[CDMX] current_time:%d, input:%d\n", static_cast<int>(current), static_cast<int>(target));
  const bool forward = target >= current;
  OMX_LOG("%s\n", forward ? "SEEK FORWARD" : "SEEK BACKWARD");
  int32_t t = target;
  for (int i = 0; i < kSeekRetries; ++i) {
    int32_t r = SetSeekParam(p, t, forward);
    if (r == 0) r = p->demux(CDMX_SEEK, nullptr, &p->seek, &p->output);
    if (r != 0) {
      OMX_ERROR("[OMX_CDKDMX] Seek Error : %d\n", static_cast<int>(r));
      omx_store(p->end_state, CDKDMX_END_ALL);
      omx_store(p->seek_target_us, CDKDMX_NO_SEEK);
      sequential_stream_init(p);
      omx_store(g->play_start, 1);
      ZEL_Sleep_Usec(5000);
      return;
    }
    OMX_DEBUG("[OMX SPLITTER]:seek time:%d, Input Seek Time: %d, output:%d \n", static_cast<int>(t),
              static_cast<int>(target), static_cast<int>(p->output.time));
    if (forward) {
      // The key picture at or before the target is where the play goes on,
      // also when it opens the interval being shown (behind the playing
      // time): going on to the next key picture would land a whole
      // interval past the target. A file demuxer that reads from before
      // the target lands on the key picture after it (a start at a time,
      // a seek past what is read ahead); the same seek from there, now
      // behind its position, takes the key picture before it.
      if (p->output.time > target && i == 0) {
        OMX_DEBUG("[CDMX]seek forward past the target, again!!!\n");
        continue;
      }
      OMX_DEBUG("[CDMX]seek forward done\n");
      break;
    } else {
      // The key frame at the target itself is the one to land on.
      if (p->output.time <= target || p->output.time == 0) {
        OMX_DEBUG("[CDMX]seek backward done\n");
        break;
      }
      OMX_DEBUG("[CDMX]seek backward again!!!\n");
      t = t > 1000 ? t - 1000 : 0;
    }
  }
  omx_store(p->end_state, 0);
  sequential_stream_init(p);
  omx_store(p->resync, 1);
  omx_store(p->first_after_seek, 1);
  omx_store(g->play_start, 0);
  omx_store(p->seek_target_us, CDKDMX_NO_SEEK);
}

// One scan step: seek a key frame ahead (or back) and read from there.
int32_t HandlingFastScanforsequential(omx_cdkdmx_component_PrivateType* p, float speed) {
  if (!omx_load(p->scan_started)) {
    omx_store(p->end_state, 0);
    if (cdkdmx_fload(p->prev_speed) != speed && !omx_load(p->scan_first_step_done)) {
      omx_base_component_event(p, static_cast<OMX_EVENTTYPE>(CDKDMX_EVENT_SCAN_STARTED), 0, 0, nullptr);
      omx_store(p->scan_first_step_done, 1);
      omx_store(p->last_video_time, omx_load(p->scan_start));
    }
    const OMX_S32 target = cdkdmx_scan_target(p, speed);
    if (target < 0) {
      omx_store(p->scan_release, 1);
      omx_store(p->scan_failed, 1);
      omx_base_component_event(p, OMX_EventBufferFlag, 0, OMX_BUFFERFLAG_EOS, nullptr);
      return -1;
    }
    omx_cdkdmx_request_barrier(p, true);
    wait_barrier(p, p->senders[kAudio]);
    wait_barrier(p, p->senders[kVideo]);
    video_fifo_reset(p);
    audio_fifo_reset(p);
    omx_store(p->scan_started, 1);
    int32_t r = SetSeekParam(p, target, speed > 0);
    if (r == 0) r = p->demux(CDMX_SEEK, nullptr, &p->seek, &p->output);
    if (r != 0) {
      omx_store(p->end_state, CDKDMX_END_ALL);
      omx_store(p->scan_release, 1);
      omx_store(p->scan_started, 0);
      omx_store(p->scan_failed, 1);
      OMX_ERROR("[OMX_CDKDMX]HandlingFastScan : VIDEO :Seek Error code:%d \n", static_cast<int>(r));
      return -1;
    }
    omx_store(p->seek_done, 1);
  }
  p->input.packet_type = CDMX_PACKET_VIDEO;
  const int32_t r = p->demux(CDMX_GET_STREAM, nullptr, &p->input, &p->output);
  if (r != 0) {
    omx_store(p->end_state, CDKDMX_END_ALL);
    omx_store(p->scan_release, 1);
    omx_store(p->scan_started, 0);
    omx_store(p->scan_failed, 1);
    OMX_ERROR("[OMX_CDKDMX]HandlingFastScan : VIDEO :Get Stream Error code:%d \n", static_cast<int>(r));
    return -1;
  }
  return 1;
}

void set_play_start(omx_cdkdmx_component_PrivateType* p, const char* why) {
  cdkdmx_global_t* g = cdkdmx_global();
  if (omx_load(g->play_start)) return;
  OMX_DEBUG("[CDMX:%s]Play Start :V:%d A:%d VBufLen:%d, ABufLen:%d\n", why, static_cast<int>(vfifo_frames(p)),
            static_cast<int>(afifo_entries(p)), static_cast<int>(vfifo_bytes(p)), static_cast<int>(afifo_bytes(p)));
  omx_store(g->play_start, 1);
}

// ---- Splitter passes -----------------------------------------------------------------
// One helper per case of a pass of the splitter thread, in its order. When
// a helper ends the pass, the next one starts: the checks (a rest, a hold)
// then return true, the steps false.

// Outside Executing and Pause, at a stop and in Pause the pass only answers
// a stop and gives the clock buffers back.
bool pass_rests(omx_cdkdmx_component_PrivateType* p, OMX_STATETYPE st) {
  if (st != OMX_StateExecuting && st != OMX_StatePause) {
    if (omx_load(p->stop)) {
      omx_cdkdmx_return_clock_buffers(p, false);
      ZEL_Sleep_Usec(1000);
      tsem_up(p->stop_ack_sem);
    } else {
      ZEL_Sleep_Usec(10000);
    }
    return true;
  }
  if (omx_load(p->stop)) {
    omx_cdkdmx_return_clock_buffers(p, false);
    ZEL_Sleep_Usec(10000);
    tsem_up(p->stop_ack_sem);
    return true;
  }
  omx_cdkdmx_return_clock_buffers(p, true);
  if (st == OMX_StatePause) {
    ZEL_Sleep_Usec(10000);
    return true;
  }
  return false;
}

// A scan waits for its release; a scan that reached an end waits for
// the next speed change.
bool scan_waits(omx_cdkdmx_component_PrivateType* p) {
  if (is_scan_speed(p) && (!omx_load(p->scan_release) || omx_load(p->scan_failed))) {
    ZEL_Sleep_Usec(10000);
    return true;
  }
  return false;
}

// Back from a scan to a normal speed: the scan's barrier opens.
void leave_scan_for_normal_play(omx_cdkdmx_component_PrivateType* p, float speed) {
  const float prev = cdkdmx_fload(p->prev_speed);
  if ((prev < 0.0f || prev > cdkdmx_fload(p->real_speed_limit)) && speed > 0.0f &&
      speed <= cdkdmx_fload(p->real_speed_limit) && cdkdmx_take(p->normal_play_resumed)) {
    OMX_DEBUG("normal play mode detect~~~ %f\n", static_cast<double>(speed));
    omx_cdkdmx_release_scan_barrier(p);
    omx_store(p->scan_started, 0);
    omx_store(p->scan_release, 0);
  }
}

void select_stream_if_pending(omx_cdkdmx_component_PrivateType* p) {
  if (cdkdmx_take(p->stream_select_pending)) {
    const OMX_S32 t = p->container_type;
    if (t == 5 || t == 3 || t == 6 || t == 1) {
      const int32_t r = p->demux(CDMX_SELECT_STREAM, nullptr, &p->stream_type, nullptr);
      if (r != 0) {
        OMX_ERROR("[OMX_CDKDMX] [Err:%4d] demuxer select stream\n", static_cast<int>(r));
      } else {
        if (p->stream_type.audio_id) {
          omx_base_component_event(p, OMX_EventPortFormatDetected, OMX_IndexParamVideoPortFormat, 1, nullptr);
          omx_store(p->audio_config_pending, 1);
        }
        if (p->stream_type.video_id) {
          const cdmx_video_info_t& v = p->sCDmxInfo.m_sVideoInfo;
          OMX_LOG("Stream Changed!!!\n, video: %d x %d, framerate:%d, fourccc:0x%x\n", v.m_iWidth, v.m_iHeight,
                  v.m_iFrameRate, static_cast<unsigned>(v.m_iFourCC));
          omx_base_component_event(p, OMX_EventPortFormatDetected, OMX_IndexParamVideoPortFormat, 0, nullptr);
          omx_store(p->video_config_pending, 1);
        }
      }
    }
  }
}

// An ended stream reads no further, except by a scan step (which starts
// over from a seek): a read racing the speed change may have ended it
// again. A failed scan step stays ended until the next speed change.
bool held_at_throttle_or_end(omx_cdkdmx_component_PrivateType* p) {
  const bool scan_may_go = is_scan_speed(p) && !omx_load(p->scan_failed);
  if (fifo_at_throttle(p) || (omx_load(p->end_state) != 0 && !scan_may_go)) {
    set_play_start(p, "throttle");
    wait_for_room(p);
    return true;
  }
  return false;
}

// The play starts once enough is queued. After a seek as at the start: a
// megabyte of pictures is many seconds of a recording, all read before the
// seek's picture could be shown.
void start_play_when_queued(omx_cdkdmx_component_PrivateType* p, bool with_video) {
  if (!omx_load(cdkdmx_global()->play_start)) {
    if (!omx_load(p->resync) && (vfifo_frames(p) > 10 || (!with_video && afifo_entries(p) > 10)))
      set_play_start(p, "queued");
    else if (omx_load(p->resync) &&
             (vfifo_frames(p) > 10 || vfifo_bytes(p) > 0x100000 || (!with_video && afifo_entries(p) > 10))) {
      set_play_start(p, "after seek");
      omx_store(p->resync, 0);
    }
  }
}

// A scan step's key frame. False when the step failed or a stop came.
bool take_scan_step(omx_cdkdmx_component_PrivateType* p, float speed) {
  omx_store(cdkdmx_global()->play_start, 1);
  const int32_t r = HandlingFastScanforsequential(p, speed);
  if (omx_load(p->stop)) {
    OMX_ERROR("invalid state ~~~ ret %d\n", static_cast<int>(r));
    ZEL_Sleep_Usec(10000);
    return false;
  }
  if (r < 0) {
    OMX_ERROR("fast scan error~~~ ret %d\n", static_cast<int>(r));
    omx_cdkdmx_release_scan_barrier(p);
    ZEL_Sleep_Usec(10000);
    return false;
  }
  return true;
}

// The next sample of the file. False at its end (or a read error): the play
// ends, and starts if it had not yet.
bool read_next_sample(omx_cdkdmx_component_PrivateType* p, bool with_video) {
  cdkdmx_global_t* g = cdkdmx_global();
  p->input.packet_type = with_video ? CDMX_PACKET_VIDEO : CDMX_PACKET_AUDIO;
  const int32_t r = p->demux(CDMX_GET_STREAM, nullptr, &p->input, &p->output);
  if (r != 0) {
    omx_store(p->end_state, CDKDMX_END_ALL);
    if (!omx_load(g->starttime_sent[kAudio]) && !omx_load(p->audio_disabled)) tell_clock_audio_starts_at_zero(p);
    if (!omx_load(g->play_start)) {
      OMX_ERROR("seek fail!! -> normal play~ \n");
      omx_store(g->play_start, 1);
    }
    omx_store(p->resync, 0);
    ZEL_Sleep_Usec(20000);
    return false;
  }
  return true;
}

// Until the first sequence header: video samples without one are dropped;
// too long a search is told once.
void search_seq_header(omx_cdkdmx_component_PrivateType* p, const cdmx_output_t& o, uint32_t length, float speed,
                       int& seq_tries) {
  // The file's opening audio is kept: it plays once the video starts.
  if (o.packet_type == CDMX_PACKET_AUDIO && speed == 1.0f && !omx_load(p->audio_disabled))
    queue_audio(p, o.data, length, o.time, o.lead_us);
  if (o.packet_type != CDMX_PACKET_VIDEO) return;
  int32_t start = 0;
  if (!cdkdmx_find_seq_header(p, o.data, o.length, &start)) {
    if (++seq_tries == 256) {
      tsem_up(p->senders[kAudio].wait_sem);
      tsem_up(p->senders[kVideo].wait_sem);
      OMX_ERROR("[CDKDMX_SPLITTHREAD] Couldn't find Seq Header in this stream!!!\n");
      omx_base_component_event(p, static_cast<OMX_EVENTTYPE>(CDKDMX_EVENT_NO_SEQ_HEADER), 0, 0, nullptr);
    }
    ZEL_Sleep_Usec(5000);
    return;
  }
  p->seq_header_found = 1;
  OMX_DEBUG(">>>> SEQ HDR Found  uiCnt:%d Available Data Len:%d\n", seq_tries, static_cast<int>(length - start));
  if (cdkdmx_take(p->first_after_seek))
    omx_store(cdkdmx_global()->split_seek_target_us, static_cast<OMX_S64>(o.time) * 1000);
  splitVideoFrame(p, o.data + start, length - static_cast<uint32_t>(start), o.time);
}

// The step ends with this frame, which restarts the decoder. The step
// is closed before the frame can reach the sender: the client's next
// release, which the frame's arrival prompts, must not be lost.
void close_scan_step(omx_cdkdmx_component_PrivateType* p, const cdmx_output_t& o, float speed, float& last_scan_time) {
  const OMX_S32 last = omx_load(p->last_video_time);
  if (o.time == last || static_cast<float>(o.time) == last_scan_time) {
    OMX_DEBUG("we need more time offset to scan!! [%d]\n", static_cast<int>(p->scan_step));
    p->scan_step += 1000;
  } else if (omx_load(p->no_long_step)) {
    p->scan_step = 1000;
  } else {
    p->scan_step = (speed >= 16.0f || speed <= -16.0f) ? 4000 : 1000;
  }
  last_scan_time = static_cast<float>(o.time);
  omx_store(p->last_video_time, o.time);
  omx_store(cdkdmx_global()->syncframe_pending[kVideo], 1);
  omx_store(p->scan_started, 0);
  omx_store(p->scan_release, 0);
}

// A video frame into the video FIFO. False when it is not queued.
bool queue_video_sample(omx_cdkdmx_component_PrivateType* p, const cdmx_output_t& o, uint32_t length, bool with_video,
                        bool scanning, float speed, float& last_scan_time) {
  if (!with_video) return false;
  if (cdkdmx_take(p->first_after_seek))
    omx_store(cdkdmx_global()->split_seek_target_us, static_cast<OMX_S64>(o.time) * 1000);
  if (scanning) close_scan_step(p, o, speed, last_scan_time);
  if (!splitVideoFrame(p, o.data, length, o.time)) return false;
  if (scanning) omx_cdkdmx_release_scan_barrier(p);
  return true;
}

// An audio sample into the audio FIFO, at normal speed or paused. False when
// it is not queued. While paused the splitter reads on (after a seek the
// whole rest of a short record): that sound is the sound of the play that
// follows, and without it the video sink, which waits for the sound's sync
// point, would hold the seek's picture for good.
bool queue_audio_sample(omx_cdkdmx_component_PrivateType* p, const cdmx_output_t& o, uint32_t length, float speed) {
  if ((speed != 1.0f && speed != 0.0f) || omx_load(p->audio_disabled)) return false;
  // The sound read here follows the pictures read with it: a seek has put
  // both at its position, and a sound block left out would put the sound
  // ahead of the pictures for the rest of the play. A catch-up asked for
  // (the release of the hold after a seek) has nothing to catch up.
  omx_store(p->audio_catchup, 0);
  queue_audio(p, o.data, length, o.time, o.lead_us);
  return true;
}

void* omx_cdkdmx_split_thread(void*) {
  omx_cdkdmx_component_PrivateType* p = g_split_priv;
  cdkdmx_global_t* g = cdkdmx_global();
  const bool with_video = PORT_IS_ENABLED(p->ports[kVideo]);
  int seq_tries = 0;
  float last_scan_time = -1;
  tsem_up(p->split_confirm_sem);
  while (split_running(p)) {
    const OMX_STATETYPE st = omx_load(p->state);
    if (pass_rests(p, st)) continue;
    const float speed = cdkdmx_fload(p->speed);
    if (scan_waits(p)) continue;
    leave_scan_for_normal_play(p, speed);
    select_stream_if_pending(p);
    const OMX_S64 target = omx_load(p->seek_target_us);
    if (target != CDKDMX_NO_SEEK) {
      do_seek(p, target);
      continue;
    }
    if (held_at_throttle_or_end(p)) continue;
    start_play_when_queued(p, with_video);
    const bool scanning = is_scan_speed(p);
    if (scanning) {
      if (!take_scan_step(p, speed)) continue;
    } else if (!read_next_sample(p, with_video)) {
      continue;
    }
    const cdmx_output_t& o = p->output;
    const uint32_t length = o.length > 0 ? static_cast<uint32_t>(o.length) : 0;
    if (with_video && !p->seq_header_found) {
      search_seq_header(p, o, length, speed, seq_tries);
      continue;
    }
    if (o.packet_type == CDMX_PACKET_VIDEO) {
      if (!queue_video_sample(p, o, length, with_video, scanning, speed, last_scan_time)) continue;
    } else if (o.packet_type == CDMX_PACKET_AUDIO) {
      if (!queue_audio_sample(p, o, length, speed)) continue;
    }
    // The nap lets the senders run ahead; at the throttle level they are,
    // and the wait for room paces the splitter.
    if (!omx_load(p->no_nap) && omx_load(g->play_start) && !fifo_at_throttle(p)) ZEL_Sleep_Usec(1000);
  }
  tsem_up(p->split_confirm_sem);
  return nullptr;
}

// ---- Senders -------------------------------------------------------------------------

// The helpers below run with the sender's mutex held.

bool take_buffer(omx_cdkdmx_component_PrivateType* p, cdkdmx_sender& s) {
  if (s.held) return true;
  omx_base_PortType* port = p->ports[s.port_index];
  if (!PORT_IS_ENABLED(port) || tsem_count(port->pBufferSem) == 0) return false;
  tsem_down(port->pBufferSem);
  s.held = static_cast<OMX_BUFFERHEADERTYPE*>(dequeue(port->pBufferQueue));
  if (!s.held) OMX_ERROR("In %s Had NULL output buffer!!\n", __func__);
  return s.held != nullptr;
}

void deliver(omx_cdkdmx_component_PrivateType* p, cdkdmx_sender& s) {
  omx_base_PortType* port = p->ports[s.port_index];
  OMX_BUFFERHEADERTYPE* h = s.held;
  s.held = nullptr;
  pthread_mutex_lock(&p->flush_mutex);
  if (p->markTarget) {
    h->hMarkTargetComponent = p->markTarget;
    h->pMarkData = p->markData;
    p->markTarget = nullptr;
    p->markData = nullptr;
  }
  pthread_mutex_unlock(&p->flush_mutex);
  if (h->hMarkTargetComponent == p->handle) {
    omx_base_component_event(p, OMX_EventMark, 1, 0, h->pMarkData);
    h->hMarkTargetComponent = nullptr;
    h->pMarkData = nullptr;
  }
  port->ReturnBufferFunction(port, h);
}

void send_eos(omx_cdkdmx_component_PrivateType* p, cdkdmx_sender& s) {
  s.held->nFilledLen = 0;
  s.held->nFlags = OMX_BUFFERFLAG_EOS;
  omx_store(s.eos_sent, 1);
  cdkdmx_count_eos(p, s.port_index);
  deliver(p, s);
  omx_base_component_event(p, OMX_EventBufferFlag, 0, OMX_BUFFERFLAG_EOS, nullptr);
}

// The entry at the read position of the audio FIFO, or null for none.
const uint32_t* audio_entry(omx_cdkdmx_component_PrivateType* p, uint32_t* pos) {
  uint32_t r = omx_load(p->afifo_read);
  uint32_t marker;
  if (CDKDMX_AFIFO_SIZE - r >= CDKDMX_AUDIO_HEADER_BYTES) {
    memcpy(&marker, p->afifo + r, 4);
    if (marker == CDKDMX_ENTRY_MARKER) {
      *pos = r;
      return reinterpret_cast<const uint32_t*>(p->afifo + r);
    }
  }
  memcpy(&marker, p->afifo, 4);
  if (marker != CDKDMX_ENTRY_MARKER) return nullptr;
  *pos = 0;
  return reinterpret_cast<const uint32_t*>(p->afifo);
}

// Fills the held audio buffer with the next entry; false when none.
bool send_audio(omx_cdkdmx_component_PrivateType* p, cdkdmx_sender& s) {
  if (afifo_entries(p) == 0) return false;
  uint32_t pos = 0;
  const uint32_t* e = audio_entry(p, &pos);
  if (!e) {
    OMX_ERROR("############AUDIO FIFO_STATUS_FAIL \n");
    ZEL_Sleep_Usec(10000);
    return true;
  }
  uint32_t hdr[6];
  memcpy(hdr, e, sizeof hdr);
  const uint32_t length = hdr[4];
  const uint32_t skipped = pos == 0 ? (CDKDMX_AFIFO_SIZE - omx_load(p->afifo_read)) % CDKDMX_AFIFO_SIZE : 0;
  uint32_t next = pos + CDKDMX_AUDIO_HEADER_BYTES + length;
  if (next >= CDKDMX_AFIFO_SIZE) next = 0;
  OMX_BUFFERHEADERTYPE* h = s.held;
  const float speed = cdkdmx_fload(p->speed);
  h->nOffset = 0;
  h->nFlags = hdr[2];
  h->nStreamError = 0;
  if (hdr[2] & OMX_BUFFERFLAG_EOS) {
    OMX_DEBUG("@@@@ DeQueue Audio EOS %08x %d\n", hdr[2], static_cast<int>(hdr[1]));
    h->nFilledLen = 0;
  } else {
    const uint32_t n = length <= h->nAllocLen ? length : h->nAllocLen;
    memcpy(h->pBuffer, e + 11, n);
    h->nFilledLen = n;
  }
  // The entry is copied out: give its room back.
  memset(p->afifo + pos, 0, 4);
  pthread_mutex_lock(&p->afifo_mutex);
  omx_store(p->afifo_read, next);
  p->afifo_entries -= 1;
  p->afifo_bytes -= CDKDMX_AUDIO_HEADER_BYTES + length + skipped;
  pthread_mutex_unlock(&p->afifo_mutex);
  omx_cdkdmx_wake_splitter(p);
  if (speed <= -2.0f || speed > cdkdmx_fload(p->real_speed_limit)) {
    h->nFilledLen = 1;
    h->nFlags = OMX_BUFFERFLAG_DECODEONLY;
  } else if (speed > 0.0f && speed != 1.0f) {
    h->nFilledLen = 0;
    h->nFlags = OMX_BUFFERFLAG_DECODEONLY;
  } else if (static_cast<int32_t>(hdr[1]) - omx_load(p->last_audio_time) > 90000) {
    h->nFlags |= OMX_BUFFERFLAG_SYNCFRAME;
  }
  // A sound packet is stamped with its own time to the µs; one of the
  // priming before the track's start, before 0: the audio decoder drops
  // its samples up to 0.
  h->nTimeStamp = static_cast<OMX_TICKS>(hdr[1]) * 1000 - static_cast<int32_t>(hdr[5]);
  omx_store(p->last_audio_time, static_cast<int32_t>(hdr[1]));
  h->fPlaySpeed = speed;
  if (cdkdmx_take(p->audio_sync_request)) {
    h->nFlags = OMX_BUFFERFLAG_SYNCFRAME;
    OMX_DEBUG("SEND AUDIO SYNCFRAME!! %d\n", static_cast<int>(hdr[1]));
  }
  const bool eos = (h->nFlags & OMX_BUFFERFLAG_EOS) != 0;
  if (h->nFilledLen == 0 && !eos) return true;  // kept for the next entry
  if (eos) {
    omx_store(s.eos_sent, 1);
    cdkdmx_count_eos(p, s.port_index);
  }
  deliver(p, s);
  if (eos) omx_base_component_event(p, OMX_EventBufferFlag, 0, OMX_BUFFERFLAG_EOS, nullptr);
  return true;
}

bool send_video(omx_cdkdmx_component_PrivateType* p, cdkdmx_sender& s) {
  pthread_mutex_lock(&p->vfifo_mutex);
  const bool empty = p->vfifo_frames == 0;
  pthread_mutex_unlock(&p->vfifo_mutex);
  if (empty) return false;
  cdkdmx_frame_desc* d = omx_load(p->ring_read);
  if (d->marker != CDKDMX_ENTRY_MARKER || d->length == 0) {
    OMX_DEBUG("dequeue VideoFIFO length is Zero!!!\n");
    OMX_ERROR("############VIDEO FIFO_STATUS_FAIL \n");
    ZEL_Sleep_Usec(10000);
    return true;
  }
  OMX_BUFFERHEADERTYPE* h = s.held;
  const float speed = cdkdmx_fload(p->speed);
  const uint32_t n = d->length <= h->nAllocLen ? d->length : h->nAllocLen;
  if (n < d->length) OMX_ERROR("video frame of %u bytes cut to the buffer's %u\n", d->length, n);
  const uint32_t first = n <= CDKDMX_VFIFO_SIZE - d->start ? n : CDKDMX_VFIFO_SIZE - d->start;
  memcpy(h->pBuffer, p->vfifo + d->start, first);
  if (first < n) memcpy(h->pBuffer + first, p->vfifo, n - first);
  h->nOffset = 0;
  h->nFilledLen = n;
  h->nTimeStamp = static_cast<OMX_TICKS>(d->time) * 1000;
  h->nFlags = d->flags;
  h->nStreamError = 0;
  if (speed == 1.0f && static_cast<int32_t>(d->time) - omx_load(p->last_video_time) > 90000)
    h->nFlags |= OMX_BUFFERFLAG_SYNCFRAME;
  omx_store(p->last_video_time, static_cast<int32_t>(d->time));
  h->fPlaySpeed = speed;
  // vstream_delete: the frame is copied out.
  const uint32_t length = d->length;
  d->marker = 0;
  pthread_mutex_lock(&p->vfifo_mutex);
  if (p->vfifo_bytes < length) {
    OMX_ERROR("negative video fifo len : %d, frame: %d\n", static_cast<int>(p->vfifo_bytes - length),
              static_cast<int>(p->vfifo_frames));
    p->vfifo_bytes = 0;
  } else {
    p->vfifo_bytes -= length;
  }
  p->vfifo_frames -= 1;
  omx_store(p->ring_read, d->next);
  omx_store(p->vfifo_read, d->end);
  pthread_mutex_unlock(&p->vfifo_mutex);
  omx_cdkdmx_wake_splitter(p);
  const bool eos = (h->nFlags & OMX_BUFFERFLAG_EOS) != 0;
  if (eos) {
    omx_store(s.eos_sent, 1);
    cdkdmx_count_eos(p, s.port_index);
  }
  deliver(p, s);
  if (eos) omx_base_component_event(p, OMX_EventBufferFlag, 0, OMX_BUFFERFLAG_EOS, nullptr);
  return true;
}

void* sender_thread(cdkdmx_sender& s) {
  omx_cdkdmx_component_PrivateType* p = g_split_priv;
  cdkdmx_global_t* g = cdkdmx_global();
  const bool video = s.port_index == kVideo;
  pthread_mutex_t* mutex = &p->sender_mutex[s.port_index];
  tsem_up(s.confirm_sem);
  while (omx_load(s.run)) {
    if (omx_load(p->state) != OMX_StateExecuting || omx_load(p->stop)) {
      ZEL_Sleep_Usec(10000);
      continue;
    }
    // A sender that waits for the play to start delivers nothing, so it
    // meets a barrier at once: a seek before the start (a play from a
    // time) does not wait for a start that waits for the seek.
    if (omx_load(s.seek_barrier)) {
      park(s, s.seek_barrier, !video);
      continue;
    }
    if (omx_load(s.scan_barrier)) {
      park(s, s.scan_barrier, false);
      continue;
    }
    if (!omx_load(g->play_start)) {
      ZEL_Sleep_Usec(10000);
      continue;
    }
    if (video && cdkdmx_fload(p->speed) == 0.0f) {
      OMX_COMPONENTTYPE* c = clock_peer(p);
      OMX_U32 paused = 0;
      if (c) c->GetConfig(c, static_cast<OMX_INDEXTYPE>(CDKDMX_INDEX_CLOCK_PAUSED), &paused);
      if (paused) {
        ZEL_Sleep_Usec(50000);
        continue;
      }
    }
    bool sent = false;
    pthread_mutex_lock(mutex);
    // A port being flushed gets nothing new: the flush hands back what it has.
    if (!port_flushed(p, s.port_index) && take_buffer(p, s)) {
      sent = video ? send_video(p, s) : send_audio(p, s);
      if (!sent) {
        const OMX_U32 end = omx_load(p->end_state);
        const OMX_U32 mine = video ? CDKDMX_END_VIDEO : CDKDMX_END_AUDIO;
        if (((end & mine) || end == CDKDMX_END_ALL) && !omx_load(s.eos_sent)) send_eos(p, s);
      }
    }
    const bool had_buffer = s.held != nullptr;
    pthread_mutex_unlock(mutex);
    if (!sent) tsem_down_timewait_ms(s.wake_sem, had_buffer ? kNoEntryWaitMs : kNoBufferWaitMs);
  }
  pthread_mutex_lock(mutex);
  release_held(p, s);
  pthread_mutex_unlock(mutex);
  tsem_up(s.confirm_sem);
  return nullptr;
}

void* omx_cdkdmx_vsend_thread(void*) { return sender_thread(g_split_priv->senders[kVideo]); }
void* omx_cdkdmx_asend_thread(void*) { return sender_thread(g_split_priv->senders[kAudio]); }

// Round-robin at the given priority when the process may use it; the
// normal policy otherwise (a host without the right).
int create_thread(pthread_t* t, void* (*body)(void*), int priority) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  pthread_attr_setschedpolicy(&attr, SCHED_RR);
  sched_param sp{};
  sp.sched_priority = priority;
  pthread_attr_setschedparam(&attr, &sp);
  int r = pthread_create(t, &attr, body, nullptr);
  pthread_attr_destroy(&attr);
  if (r != 0) r = pthread_create(t, nullptr, body, nullptr);
  return r;
}

}  // namespace

// ---- Interface -------------------------------------------------------------------------

void omx_cdkdmx_request_barrier(omx_cdkdmx_component_PrivateType* p, bool scan) {
  for (cdkdmx_sender& s : p->senders) {
    // Posts left from an earlier barrier must not answer this one.
    tsem_reset(s.wait_sem);
    tsem_reset(s.sync_sem);
    omx_store(scan ? s.scan_barrier : s.seek_barrier, 1);
    wake_sender(s);
  }
}

void omx_cdkdmx_wake_splitter(omx_cdkdmx_component_PrivateType* p) {
  if (tsem_count(p->split_wake_sem) == 0) tsem_up(p->split_wake_sem);
}

void omx_cdkdmx_wake_threads(omx_cdkdmx_component_PrivateType* p) {
  omx_cdkdmx_wake_splitter(p);
  for (cdkdmx_sender& s : p->senders) wake_sender(s);
}

void omx_cdkdmx_release_scan_barrier(omx_cdkdmx_component_PrivateType* p) {
  for (cdkdmx_sender& s : p->senders)
    if (omx_load(s.scan_barrier)) tsem_up(s.sync_sem);
}

OMX_ERRORTYPE omx_cdkdmx_splitter_start(omx_cdkdmx_component_PrivateType* p) {
  p->vfifo = static_cast<uint8_t*>(malloc(CDKDMX_VFIFO_SIZE));
  p->afifo = static_cast<uint8_t*>(calloc(1, CDKDMX_AFIFO_SIZE));
  p->ring = static_cast<cdkdmx_frame_desc*>(calloc(CDKDMX_RING_SIZE, sizeof(cdkdmx_frame_desc)));
  if (!p->vfifo || !p->afifo || !p->ring) {
    free(p->vfifo);
    free(p->afifo);
    free(p->ring);
    p->vfifo = p->afifo = nullptr;
    p->ring = nullptr;
    return OMX_ErrorInsufficientResources;
  }
  pthread_mutex_init(&p->vfifo_mutex, nullptr);
  pthread_mutex_init(&p->afifo_mutex, nullptr);
  p->fifo_mutexes_ready = 1;
  video_fifo_reset(p);
  audio_fifo_reset(p);
  p->resync = p->first_after_seek = p->scan_started = 0;
  g_split_priv = p;
  struct Start {
    pthread_t* thread;
    int* created;
    OMX_U32* run;
    tsem_t* confirm;
    void* (*body)(void*);
    int priority;
  } starts[] = {
      {&p->senders[kAudio].thread, &p->senders[kAudio].created, &p->senders[kAudio].run, p->senders[kAudio].confirm_sem,
       omx_cdkdmx_asend_thread, 3},
      {&p->senders[kVideo].thread, &p->senders[kVideo].created, &p->senders[kVideo].run, p->senders[kVideo].confirm_sem,
       omx_cdkdmx_vsend_thread, 3},
      {&p->split_thread, &p->split_created, &p->split_run, p->split_confirm_sem, omx_cdkdmx_split_thread, 2},
  };
  for (Start& s : starts) {
    s.confirm->counter = 0;
    tsem_reset(s.confirm);
  }
  // A seek asked for before the start (a play from a time) keeps its
  // barrier: the splitter's first act is that seek.
  const OMX_U32 seek_pending = omx_load(p->seek_target_us) != CDKDMX_NO_SEEK ? 1 : 0;
  for (cdkdmx_sender& s : p->senders) {
    s.seek_barrier = seek_pending;
    s.scan_barrier = s.eos_sent = 0;
    tsem_reset(s.wait_sem);
    tsem_reset(s.sync_sem);
    tsem_reset(s.wake_sem);
  }
  tsem_reset(p->split_wake_sem);
  for (Start& s : starts) omx_store(*s.run, 1);
  for (Start& s : starts) {
    *s.created = create_thread(s.thread, s.body, s.priority);
    if (*s.created != 0) {
      OMX_ERROR("Starting send buffer management thread failed\n");
      omx_cdkdmx_splitter_stop(p);
      return OMX_ErrorUndefined;
    }
  }
  for (Start& s : starts)
    if (!tsem_down_timewait(s.confirm, kConfirmSeconds)) OMX_ERROR("a splitter thread did not confirm its start\n");
  return OMX_ErrorNone;
}

void omx_cdkdmx_splitter_stop(omx_cdkdmx_component_PrivateType* p) {
  omx_store(p->split_run, 0);
  omx_store(p->senders[kVideo].run, 0);
  omx_store(p->senders[kAudio].run, 0);
  omx_cdkdmx_wake_threads(p);
  struct Stop {
    pthread_t* thread;
    int* created;
    const char* join_fail;
  } stops[] = {
      {&p->split_thread, &p->split_created, "spliter send thread Destroy Fail ~"},
      {&p->senders[kVideo].thread, &p->senders[kVideo].created, "Vsend send thread Destroy Fail ~"},
      {&p->senders[kAudio].thread, &p->senders[kAudio].created, "Asend send thread Destroy Fail ~"},
  };
  for (Stop& s : stops) {
    if (*s.created != 0) continue;
    if (pthread_join(*s.thread, nullptr) != 0) OMX_LOG("%s\n", s.join_fail);
    *s.created = -1;
  }
  if (p->fifo_mutexes_ready) {
    pthread_mutex_destroy(&p->vfifo_mutex);
    pthread_mutex_destroy(&p->afifo_mutex);
    p->fifo_mutexes_ready = 0;
  }
  free(p->vfifo);
  free(p->afifo);
  free(p->ring);
  p->vfifo = p->afifo = nullptr;
  p->ring = nullptr;
  if (g_split_priv == p) g_split_priv = nullptr;
}

void* omx_cdkdmx_splitter_BufferMgmtFunction(void* arg) {
  OMX_COMPONENTTYPE* handle = static_cast<OMX_COMPONENTTYPE*>(arg);
  auto* p = static_cast<omx_cdkdmx_component_PrivateType*>(omx_base_private(handle));
  for (;;) {
    const OMX_STATETYPE st = omx_load(p->state);
    const OMX_U32 t = omx_load(p->transientState);
    if (!(st == OMX_StateIdle || st == OMX_StateExecuting || st == OMX_StatePause || t == OMX_TransStateLoadedToIdle))
      break;
    bool flushed = false;
    for (OMX_U32 i = 0; i < 2; ++i) {
      if (!port_flushed(p, i)) continue;
      pthread_mutex_lock(&p->sender_mutex[i]);
      answer_flush(p, p->senders[i]);
      pthread_mutex_unlock(&p->sender_mutex[i]);
      flushed = true;
    }
    // A flush or a state change: the splitter acts on it at once.
    if (flushed || st != OMX_StateExecuting || t != OMX_TransStateNone) omx_cdkdmx_wake_splitter(p);
    tsem_down(p->bMgmtSem);
    // A buffer handed back to a port (or a flush, a state change): what a
    // sender waits for may have come.
    for (cdkdmx_sender& s : p->senders) wake_sender(s);
  }
  return nullptr;
}
