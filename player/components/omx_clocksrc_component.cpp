/*
 * Keeps a media clock as a pair of bases, a wall time and the media time that belongs to it, and
 * derives the current media time from them and the speed. Requests come in through SetConfig and
 * run on the caller's thread, which sleeps there until shortly before a picture or block is due.
 * The result goes into the port's single pending slot under base_lock, and deliver wakes the
 * buffer thread, which copies pending slots into output buffers and returns them. Numbered passes
 * let deliver wait for a pass that has seen its update. Nested locks are taken in the order
 * state_lock, video_lock, position_lock, base_lock.
 */
#include "player/components/omx_clocksrc_component.h"

#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "omx/omx_log.h"
#include "platform/zel_time.h"

namespace {

// Clocks constructed and not yet destroyed. The constructor reports an error for a further clock
// while one exists.
std::atomic<int> g_instances{0};

// Thresholds of the waits, µs.
constexpr OMX_TICKS kLongSleepLogUs = 200000;
constexpr OMX_TICKS kInterruptibleUs = 999999;  // longer video waits can be cut short
// Also the longest time, give or take the scheduler, before a sleeping request notices its wake
// flag.
constexpr OMX_TICKS kSleepStepUs = 100000;
// At normal speed, a picture further behind the clock than this pulls the clock back to itself,
// unless late_rebase is off.
constexpr OMX_TICKS kLateRebaseUs = 600000;
// After a video rebase, longer audio waits than this are cut into steps so that audio_wake can end
// them.
constexpr OMX_TICKS kAudioStepLimitUs = 500000;
// The stepped audio wait stops once no more than this is left.
constexpr OMX_TICKS kAudioStepRemainUs = 150000;
constexpr OMX_TICKS kScanTooLongUs = 300000000;
constexpr int kPassPollMs = 20;
// How often the clock's wait for a first block of sound looks for a pause.
constexpr OMX_TICKS kPauseLookUs = 5000;

using Priv = omx_clocksrc_component_PrivateType;

// The float settings are plain words read without a lock, like the others.
float fload(float& f) { return std::atomic_ref<float>(f).load(); }
void fstore(float& f, float v) { std::atomic_ref<float>(f).store(v); }

Priv* clock_private(OMX_HANDLETYPE h) { return static_cast<Priv*>(omx_base_private(h)); }

// The index is not checked here, so callers taking it from a client compare it with
// CLOCKSRC_PORT_COUNT first.
omx_base_clock_PortType* clock_port(Priv* priv, OMX_U32 i) {
  return static_cast<omx_base_clock_PortType*>(priv->ports[i]);
}

OMX_TICKS now_us() { return ZEL_Get_Time_Usec(); }

// Zero and negative times return at once; cast to the unsigned useconds_t, a negative one would
// become a very long sleep.
void sleep_us(OMX_TICKS us) {
  if (us > 0) ZEL_Sleep_Usec(static_cast<useconds_t>(us));
}

float scale_speed(Priv* priv) { return omx_clocksrc_scale_to_float(omx_load(priv->sConfigScale.xScale)); }

// media-time base + speed x (now - wall-time base).
OMX_TICKS current_media_time(Priv* priv, float speed, OMX_TICKS now) {
  // Both bases are read under one lock, since a new wall base combined with an old media base
  // would give a time that never existed. Example: media base 5000000, 2000000 µs since the wall
  // base and speed 2 give 5000000 + 4000000 = 9000000.
  pthread_mutex_lock(&priv->base_lock);
  OMX_TICKS t = priv->mediatime_base + static_cast<OMX_TICKS>(speed * static_cast<float>(now - priv->walltime_base));
  pthread_mutex_unlock(&priv->base_lock);
  return t;
}

void set_bases(Priv* priv, OMX_TICKS wall, OMX_TICKS media) {
  pthread_mutex_lock(&priv->base_lock);
  priv->walltime_base = wall;
  priv->mediatime_base = media;
  pthread_mutex_unlock(&priv->base_lock);
}

void get_bases(Priv* priv, OMX_TICKS* wall, OMX_TICKS* media) {
  pthread_mutex_lock(&priv->base_lock);
  *wall = priv->walltime_base;
  *media = priv->mediatime_base;
  pthread_mutex_unlock(&priv->base_lock);
}

// Fills the port's only pending slot with a complete update. An update the buffer thread has not
// yet sent is overwritten, so callers follow this with deliver before they post the next one.
void set_pending(Priv* priv, OMX_U32 port, OMX_TIME_UPDATETYPE type, OMX_TICKS media, OMX_TICKS offset, OMX_TICKS wall,
                 OMX_S32 scale, OMX_TIME_CLOCKSTATE state) {
  pthread_mutex_lock(&priv->base_lock);
  OMX_TIME_MEDIATIMETYPE& m = clock_port(priv, port)->sMediaTime;
  m.eUpdateType = type;
  m.nMediaTimestamp = media;
  m.nOffset = offset;
  m.nWallTimeAtMediaTime = wall;
  m.xScale = scale;
  m.eState = state;
  pthread_mutex_unlock(&priv->base_lock);
}

// A fulfilled request: only the time fields change.
void set_fulfilment(Priv* priv, OMX_U32 port, OMX_TICKS media, OMX_TICKS offset, OMX_TICKS wall) {
  pthread_mutex_lock(&priv->base_lock);
  OMX_TIME_MEDIATIMETYPE& m = clock_port(priv, port)->sMediaTime;
  m.eUpdateType = OMX_TIME_UpdateRequestFulfillment;
  m.nMediaTimestamp = media;
  m.nOffset = offset;
  m.nWallTimeAtMediaTime = wall;
  pthread_mutex_unlock(&priv->base_lock);
}

// Tells deliver whether waiting makes sense: without a running buffer thread, or in a state in
// which it does not make passes, no pass would ever end the wait.
bool thread_serves(Priv* priv) {
  OMX_STATETYPE s = omx_load(priv->state);
  return priv->bufferMgmtThreadResult == 0 && !omx_load(priv->bDestroying) &&
         (s == OMX_StateIdle || s == OMX_StateExecuting || s == OMX_StatePause);
}

// Wakes the buffer thread for a delivery pass and, when it runs, waits for
// a pass that began after this call to end.
void deliver(Priv* priv) {
  // The pass itself takes pass_lock and base_lock, so a caller must hold neither. Holding
  // state_lock or video_lock is fine, because the buffer thread's own code does not take them.
  pthread_mutex_lock(&priv->pass_lock);
  // The number is drawn before the semaphore is raised. If passes_asked was 7, this call gets 8: a
  // pass already under way read 7 and ends as 7, which is not enough, while the next one reads 8
  // and releases the caller.
  unsigned long long mine = ++priv->passes_asked;
  pthread_mutex_unlock(&priv->pass_lock);
  tsem_up(priv->clockEventSem);
  pthread_mutex_lock(&priv->pass_lock);
  // State changes do not signal pass_done, so the wait is renewed every 50 ms to look at
  // thread_serves again.
  while (priv->passes_ended < mine && thread_serves(priv)) {
    const timespec deadline = ZEL_Deadline_After_Usec(50000);
    ZEL_Cond_Timed_Wait(&priv->pass_done, &priv->pass_lock, &deadline);
  }
  pthread_mutex_unlock(&priv->pass_lock);
}

// The count passed in is the one read when the pass began. Calls that arrived during the pass have
// higher numbers and go on waiting, and the comparison keeps passes_ended from moving backwards.
void end_pass(Priv* priv, unsigned long long asked) {
  pthread_mutex_lock(&priv->pass_lock);
  if (asked > priv->passes_ended) priv->passes_ended = asked;
  pthread_cond_broadcast(&priv->pass_done);
  pthread_mutex_unlock(&priv->pass_lock);
  tsem_up(priv->clockEventCompleteSem);
}

// Sleeps up to T µs in 100 ms steps while the video wake flag is clear.
void interruptible_sleep(Priv* priv, OMX_TICKS t) {
  // The loop ends when 100 ms or less remain, and that rest is not slept: 1200000 µs takes about
  // eleven steps.
  OMX_TICKS remaining = t;
  while (remaining > kSleepStepUs && !omx_load(priv->video_wake)) {
    OMX_TICKS t0 = now_us();
    sleep_us(kSleepStepUs);
    // The measured time is subtracted, not the nominal step, so that oversleeping does not add up
    // over a long wait.
    remaining -= now_us() - t0;
  }
  // Each wake serves one sleep. A wake raised before the sleep began also counts and ends it at
  // once.
  omx_store(priv->video_wake, 0);
}

// Gives the ports the same base pair, read once, so that they agree on where the media time stands
// at the state change.
void all_ports_state_update(Priv* priv, OMX_TIME_CLOCKSTATE state, bool skip_audio) {
  OMX_TICKS wall, media;
  get_bases(priv, &wall, &media);
  for (OMX_U32 i = 0; i < CLOCKSRC_PORT_COUNT; ++i) {
    if (skip_audio && i == CLOCKSRC_PORT_AUDIO) continue;
    set_pending(priv, i, OMX_TIME_UpdateClockStateChanged, media, 0, wall, omx_load(priv->sConfigScale.xScale), state);
  }
}

// Time per picture at the fixed scan speeds, in either direction: 1280 ms divided by the speed, so
// 4x gives 320. Other speeds give 0, which callers take as no fixed time. Exact comparison works
// because these powers of two have exact float values.
int speed_sleep_ms(float s) {
  if (s < 0) s = -s;
  if (s == 2.0f) return 640;
  if (s == 4.0f) return 320;
  if (s == 8.0f) return 160;
  if (s == 16.0f) return 80;
  return 0;
}

// Changes the speed without a jump in the media time. Holding video_lock makes it wait for a video
// request that is still sleeping, and keeps a new one from replacing the updates before they are
// delivered.
OMX_ERRORTYPE set_scale(Priv* priv, const OMX_TIME_CONFIG_SCALETYPE* s) {
  pthread_mutex_lock(&priv->state_lock);
  pthread_mutex_lock(&priv->video_lock);
  float old_speed = scale_speed(priv);
  OMX_TICKS now = now_us();
  OMX_TICKS wall, media;
  get_bases(priv, &wall, &media);
  // The time played so far is booked at the old speed before the new scale is stored. With a media
  // base of 10 s and 2 s elapsed at 1x, the new base is 12 s; one second later at 2x the clock
  // reads 14 s. Without this step the 2 s would be counted again at the new speed.
  media += static_cast<OMX_TICKS>(static_cast<float>(now - wall) * old_speed);
  set_bases(priv, now, media);
  omx_store(priv->sConfigScale.xScale, s->xScale);
  float speed = omx_clocksrc_scale_to_float(s->xScale);
  // Leaving normal speed or standstill concerns every port. A change from another speed is
  // announced only from CLOCKSRC_PORT_DEMUX upwards.
  bool all = old_speed == 1.0f || old_speed == 0.0f;
  for (OMX_U32 i = all ? 0 : CLOCKSRC_PORT_DEMUX; i < CLOCKSRC_PORT_COUNT; ++i)
    set_pending(priv, i, OMX_TIME_UpdateScaleChanged, media, 0, now, s->xScale, OMX_TIME_ClockStateRunning);
  deliver(priv);
  // A fixed picture time is chosen only while none is set, so a value the client has stored stays
  // in force.
  if (omx_load(priv->video_frame_sleep_ms) == 0) {
    int ms = speed_sleep_ms(speed);
    if (ms == 640) OMX_LOG("Video Sleep Time Setting 2X \n");
    if (ms == 320) OMX_LOG("Video Sleep Time Setting 4X \n");
    if (ms == 160) OMX_LOG("Video Sleep Time Setting 8X\n");
    if (ms == 80) OMX_LOG("Video Sleep Time Setting 16X\n");
    omx_store(priv->video_frame_sleep_ms, static_cast<OMX_U32>(ms));
  }
  OMX_LOG("port[%d] playspeed[%f] Config Scale done\n", all ? static_cast<int>(CLOCKSRC_PORT_COUNT) : 2,
          static_cast<double>(speed));
  pthread_mutex_unlock(&priv->video_lock);
  pthread_mutex_unlock(&priv->state_lock);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE set_clock_state(Priv* priv, const OMX_TIME_CONFIG_CLOCKSTATETYPE* c) {
  switch (c->eState) {
    // Waiting can be entered only when the clock is neither running nor already waiting. No port
    // is told; the updates follow when client_start_time starts the clock.
    case OMX_TIME_ClockStateWaitingForStartTime: {
      OMX_TIME_CLOCKSTATE now = omx_load(priv->sClockState.eState);
      if (now == OMX_TIME_ClockStateRunning) return OMX_ErrorIncorrectStateTransition;
      if (now == OMX_TIME_ClockStateWaitingForStartTime) return OMX_ErrorSameState;
      pthread_mutex_lock(&priv->state_lock);
      OMX_TIME_CONFIG_CLOCKSTATETYPE copy = *c;
      priv->sClockState.nStartTime = copy.nStartTime;
      priv->sClockState.nOffset = copy.nOffset;
      omx_store(priv->sClockState.nWaitMask, copy.nWaitMask);
      omx_store(priv->sClockState.eState, copy.eState);
      pthread_mutex_unlock(&priv->state_lock);
      return OMX_ErrorNone;
    }
    case OMX_TIME_ClockStateRunning:
    case OMX_TIME_ClockStateStopped: {
      pthread_mutex_lock(&priv->state_lock);
      priv->sClockState.nStartTime = c->nStartTime;
      priv->sClockState.nOffset = c->nOffset;
      omx_store(priv->sClockState.nWaitMask, c->nWaitMask);
      omx_store(priv->sClockState.eState, c->eState);
      // The ports are told with the bases as they stand: this path changes the state but does not
      // move the media time.
      all_ports_state_update(priv, c->eState, false);
      pthread_mutex_unlock(&priv->state_lock);
      deliver(priv);
      return OMX_ErrorNone;
    }
    default: return OMX_ErrorNone;
  }
}

// Collects the first timestamp of each stream and starts the clock at the earliest, once no port
// is left in the wait mask. Example with mask 3: port 0 reports 5000000, leaving mask 2; port 1
// reports 4900000, leaving 0, and the clock starts at 4900000.
OMX_ERRORTYPE client_start_time(Priv* priv, const OMX_TIME_CONFIG_TIMESTAMPTYPE* t) {
  if (t->nPortIndex >= CLOCKSRC_PORT_COUNT) return OMX_ErrorBadPortIndex;
  if (!PORT_IS_ENABLED(priv->ports[t->nPortIndex])) return OMX_ErrorBadParameter;
  pthread_mutex_lock(&priv->state_lock);
  pthread_mutex_lock(&priv->video_lock);
  clock_port(priv, t->nPortIndex)->sTimeStamp = *t;
  bool run = true;
  OMX_U32 mask = omx_load(priv->sClockState.nWaitMask);
  if (mask != 0) {
    mask &= ~(1u << t->nPortIndex);
    omx_store(priv->sClockState.nWaitMask, mask);
    // The minimum starts at the largest 64-bit value, so the first report always replaces it. It
    // must be reset before another start, or an earlier start's lower time would win.
    if (t->nTimestamp < priv->sMinStartTime.nTimestamp) {
      priv->sMinStartTime.nTimestamp = t->nTimestamp;
      priv->sMinStartTime.nPortIndex = t->nPortIndex;
    }
    if (mask != 0) run = false;
  }
  // Only a waiting clock starts here. A start time that arrives while it runs is stored with its
  // port but moves nothing.
  if (run && omx_load(priv->sClockState.eState) == OMX_TIME_ClockStateWaitingForStartTime) {
    priv->sClockState.nStartTime = priv->sMinStartTime.nTimestamp;
    // The earliest stream is due right now, and streams that begin later wait for the clock to
    // reach them.
    set_bases(priv, now_us(), priv->sMinStartTime.nTimestamp);
    omx_store(priv->sClockState.eState, OMX_TIME_ClockStateRunning);
    // With the video as reference the audio port gets no start update.
    all_ports_state_update(priv, OMX_TIME_ClockStateRunning, omx_load(priv->video_reference) != 0);
    deliver(priv);
    // Set after the delivery, so a client polling for it does not see the start before the ports
    // were offered their updates.
    omx_store(priv->started, 1);
  }
  pthread_mutex_unlock(&priv->video_lock);
  pthread_mutex_unlock(&priv->state_lock);
  return OMX_ErrorNone;
}

void rebase(Priv* priv, OMX_TICKS wall, OMX_TICKS media) { set_bases(priv, wall, media); }

void set_position(Priv* priv, OMX_U32 ms) {
  pthread_mutex_lock(&priv->position_lock);
  priv->position_ms = ms;
  pthread_mutex_unlock(&priv->position_lock);
}

// Paces one picture on the caller's thread. Speeds up to real_scan_limit follow the clock, a still
// picture is not waited for, and faster or backward play follows either the clock or a fixed time
// per picture, as scan_pacing_mode says. The lock is held through the sleep, so speed changes and
// start times wait behind it.
OMX_ERRORTYPE video_request(Priv* priv, const ZEL_ClockMediaTimeRequest* r) {
  pthread_mutex_lock(&priv->video_lock);
  float speed = r->fPlaySpeed;
  const float limit = fload(priv->real_scan_limit);
  const OMX_TICKS ts = r->request.nMediaTimestamp;
  const OMX_TICKS offset = r->request.nOffset;
  clock_port(priv, CLOCKSRC_PORT_VIDEO)->sMediaTimeRequest = *r;
  OMX_TICKS now = now_us();
  // A picture sent while paused carries the still speed. Once the clock runs
  // on at normal speed it is a picture of normal play: shown at once it
  // would be up to a picture's time ahead of its sound. One the clock has
  // passed is shown at once, as before.
  if (speed == 0.0f && !omx_load(priv->pause) && fload(priv->last_video_speed) == 1.0f &&
      ts - offset > current_media_time(priv, 1.0f, now))
    speed = 1.0f;
  bool fulfil = true;  // step 5: a plain fulfilment
  if (speed > 0 && speed <= limit) {
    // The first picture at a new speed other than 1x sets the clock to its own time and is shown
    // at once. A return to 1x keeps the clock, so the picture is timed against it as usual.
    if (speed != fload(priv->last_video_speed) && speed != 1.0f) {
      rebase(priv, now, ts);
    } else {
      // The offset is in wall time, so it is multiplied by the speed before it is taken from the
      // media time. At 1x, with timestamp 10000000, offset 40000 and the clock at 9900000, 60000
      // µs remain. A paused clock skips the wait and the picture is fulfilled at once.
      OMX_TICKS wait =
          (ts - static_cast<OMX_TICKS>(speed * static_cast<float>(offset))) - current_media_time(priv, speed, now);
      if (wait > 0 && !omx_load(priv->pause)) {
        // Turns media time into wall time: 60000 µs of media last 30000 µs at 2x.
        OMX_TICKS sleep = static_cast<OMX_TICKS>(static_cast<float>(wait) / speed);
        if (sleep > CLOCKSRC_EARLY_WAKE_US) {
          OMX_TICKS s = sleep - CLOCKSRC_EARLY_WAKE_US;
          if (s > kLongSleepLogUs) {
            OMX_TICKS wall, media;
            get_bases(priv, &wall, &media);
            OMX_DEBUG(
                "[OMX_CLOCKSRC]  sleeptime:%d [MB:%lld], [RT:%lld] ,[MT:%lld] ,[MTD:%lld] .[WT:%lld ][WTD:%lld] "
                "play_speed:%f\n",
                static_cast<int>(s), static_cast<long long>(media), static_cast<long long>(ts),
                static_cast<long long>(current_media_time(priv, speed, now)), static_cast<long long>(wait),
                static_cast<long long>(now), static_cast<long long>(now - wall), static_cast<double>(speed));
          }
          // Only long waits look at the wake flag. A shorter one sleeps in one piece and ends by
          // itself within a second.
          if (s > kInterruptibleUs)
            interruptible_sleep(priv, s);
          else
            sleep_us(s);
        }
        // The sleep ended early by CLOCKSRC_EARLY_WAKE_US, so adding it to the present time names
        // the moment the picture is due. Clearing fulfil keeps the plain fulfilment below from
        // replacing that time.
        set_fulfilment(priv, CLOCKSRC_PORT_VIDEO, ts, 1, now_us() + CLOCKSRC_EARLY_WAKE_US);
        fulfil = false;
      } else if (wait < -kLateRebaseUs && speed == 1.0f && omx_load(priv->late_rebase)) {
        // A picture 700000 µs late, for example, moves the clock to its own timestamp instead of
        // leaving the pictures after it late as well. The flag makes the next audio request that
        // gets that far wait and set the clock to the sound again.
        omx_store(priv->video_rebased, 1);
        rebase(priv, now, ts);
        fprintf(stderr, "[OMX_CLOCKSRC]TimeCurrentVideoReference: WB:%lld  MB:%lld \n", static_cast<long long>(now),
                static_cast<long long>(ts));
      }
    }
  } else if (speed == 0.0f) {
    // A still picture posts no fulfilment. It moves the clock only when the video is the
    // reference, but always sets the reported position.
    if (omx_load(priv->video_reference)) rebase(priv, now, ts);
    set_position(priv, static_cast<OMX_U32>(ts / 1000));
    fulfil = false;
  } else if (omx_load(priv->scan_pacing_mode) == 0) {
    OMX_TICKS target = ts - static_cast<OMX_TICKS>(speed * static_cast<float>(offset));
    OMX_TICKS cur = current_media_time(priv, speed, now);
    // Backwards the media time falls towards the target, so the difference is turned round. At -8x
    // with the clock at 20800000 and a target of 20000000, 800000 µs of media remain, which is a
    // sleep of 100000 µs. A picture already due falls through to the plain fulfilment.
    OMX_TICKS wait = speed < 0 ? cur - target : target - cur;
    if (wait > 0) {
      float mag = speed < 0 ? -speed : speed;
      OMX_TICKS sleep = static_cast<OMX_TICKS>(static_cast<float>(wait) / mag);
      if (sleep > CLOCKSRC_EARLY_WAKE_US) {
        if (sleep - CLOCKSRC_EARLY_WAKE_US > kScanTooLongUs) fprintf(stderr, "[CLOCKSRC] sleeptime is over 5 min \n");
        // Every wait here goes through the interruptible sleep, whatever its length, so a wake can
        // end a scan's wait.
        interruptible_sleep(priv, sleep - CLOCKSRC_EARLY_WAKE_US);
      }
      set_fulfilment(priv, CLOCKSRC_PORT_VIDEO, ts, 1, now_us() + CLOCKSRC_EARLY_WAKE_US);
      fulfil = false;
    }
  } else {
    // Here the clock is not consulted at all: each picture simply takes a fixed time, the client's
    // value if there is one.
    OMX_U32 frame_sleep = omx_load(priv->video_frame_sleep_ms);
    if (frame_sleep == 0) {
      float mag = speed < 0 ? -speed : speed;
      // 32x continues the series of the other speeds with 1280 / 32 = 40 ms. A speed outside the
      // list gives 0 and keeps the time of the last listed one.
      int ms = mag == 32.0f ? 40 : speed_sleep_ms(mag);
      if (ms) omx_store(priv->scan_sleep_ms, static_cast<OMX_U32>(ms));
      sleep_us(static_cast<OMX_TICKS>(omx_load(priv->scan_sleep_ms)) * 1000);
    } else {
      sleep_us(static_cast<OMX_TICKS>(frame_sleep) * 1000);
    }
  }
  if (fulfil) set_fulfilment(priv, CLOCKSRC_PORT_VIDEO, ts, 1, now_us());
  // Stores the speed actually used, so a still picture treated as normal play above counts as 1x.
  // The next request compares against it, and set_pause and GetConfig use it to recognise normal
  // play.
  fstore(priv->last_video_speed, speed);
  deliver(priv);
  pthread_mutex_unlock(&priv->video_lock);
  return OMX_ErrorNone;
}

// The audio requests: with the clock sleeping for the sink (0x7f000003) or
// without (0x09000008).
OMX_ERRORTYPE audio_request(Priv* priv, const ZEL_ClockMediaTimeRequest* r, bool clock_sleeps) {
  // The lock is held through the sleeps below, so clock state and speed changes wait until this
  // request is over.
  pthread_mutex_lock(&priv->state_lock);
  const OMX_S32 scale = omx_load(priv->sConfigScale.xScale);
  const float speed = omx_clocksrc_scale_to_float(scale);
  // A stopped clock and forward speeds below 1x, standstill included, ignore the request: it
  // returns without error and no update is posted.
  if (omx_load(priv->sClockState.eState) == OMX_TIME_ClockStateStopped || (scale >= 0 && scale < 0x10000)) {
    pthread_mutex_unlock(&priv->state_lock);
    return OMX_ErrorNone;
  }
  clock_port(priv, CLOCKSRC_PORT_AUDIO)->sMediaTimeRequest = *r;
  const OMX_TICKS ts = r->request.nMediaTimestamp;
  OMX_TICKS wall, media;
  get_bases(priv, &wall, &media);
  OMX_TICKS now = now_us();
  // What is left until the block is due, with the clock running at 1x since its base. Timestamp
  // 5000000, offset 0, media base 4000000 and 800000 µs since the wall base leave 200000.
  OMX_TICKS wait = (ts - r->request.nOffset) - media + wall - now;
  bool post = true;
  if ((wait < 0 && scale > 0) || (wait > 0 && scale < 0)) {
    // An offset of -1 marks a block whose time has passed, as opposed to the time left that the
    // branches below report.
    set_fulfilment(priv, CLOCKSRC_PORT_AUDIO, ts, -1, now);
  } else if (wait == 0) {
    post = false;
  } else if (clock_sleeps) {
    OMX_TICKS sleep = static_cast<OMX_TICKS>(static_cast<float>(wait) / speed);
    // The due moment is fixed before sleeping, so that neither oversleeping nor a pause shifts it.
    const OMX_TICKS due = now + sleep;
    if (sleep > CLOCKSRC_EARLY_WAKE_US) {
      // A pause ends the wait: the block is not to be heard in it, and the
      // sink must see the pause in time to hold it until the resume.
      const OMX_TICKS until = due - CLOCKSRC_EARLY_WAKE_US;
      for (OMX_TICKS t = now; t < until && omx_load(priv->pause) != 1; t = now_us())
        sleep_us(std::min(until - t, kPauseLookUs));
      now = now_us();
      // The time left is worked out afresh after the sleep. At least 1 keeps a block that was
      // overslept from reading as late; the upper limit matters when a pause cut the wait short
      // and the due moment is still far off.
      sleep = std::max<OMX_TICKS>(1, std::min(CLOCKSRC_EARLY_WAKE_US, due - now));
    }
    // After a pause the wall time still names the real due moment, although the offset is capped.
    // If that moment has passed, the present time plus the offset takes its place.
    set_pending(priv, CLOCKSRC_PORT_AUDIO, OMX_TIME_UpdateRequestFulfillment, ts, sleep, std::max(due, now + sleep),
                scale, omx_load(priv->sClockState.eState));
  } else {
    // Without sleeping for the sink, the update reports the time left, capped at the early-wake
    // time.
    OMX_TICKS sleep = wait > CLOCKSRC_EARLY_WAKE_US ? CLOCKSRC_EARLY_WAKE_US : wait;
    set_fulfilment(priv, CLOCKSRC_PORT_AUDIO, ts, sleep, now + sleep);
    // A client asking for a resync, or a clock that a late picture has moved, makes this block the
    // new reference. The request then waits here although the clock normally does not sleep in
    // this variant.
    if (omx_load(priv->audio_resync_level) > 1 || omx_load(priv->video_rebased)) {
      OMX_TICKS before = now_us();
      OMX_TICKS again = (ts - r->request.nOffset) - media + wall - before;
      OMX_TICKS nap = again > CLOCKSRC_EARLY_WAKE_US ? again - CLOCKSRC_EARLY_WAKE_US : 0;
      if (nap <= kAudioStepLimitUs || !omx_load(priv->video_rebased)) {
        sleep_us(nap);
      } else {
        OMX_TICKS remaining = nap;
        // A nap of 700000 µs takes six steps: after five, about 200000 are left, still above
        // 150000, and the sixth leaves about 100000, which are not slept.
        while (remaining > kAudioStepRemainUs && !omx_load(priv->audio_wake)) {
          OMX_TICKS t0 = now_us();
          sleep_us(kSleepStepUs);
          remaining -= now_us() - t0;
        }
        omx_store(priv->audio_wake, 0);
      }
      // The clock now stands on this block's timestamp. Both triggers are reset, so the following
      // blocks get a plain fulfilment again.
      set_bases(priv, before, ts);
      omx_store(priv->video_rebased, 0);
      omx_store(priv->audio_resync_level, 1);
    }
  }
  if (post) deliver(priv);
  pthread_mutex_unlock(&priv->state_lock);
  return OMX_ErrorNone;
}

// Keeps the position shown to the user steady. Up to the scan limit it comes from the clock; in a
// fast scan it only rises and backwards it only falls, so with 12000 ms stored a forward report of
// 11500 is ignored. At standstill only port 0 sets it.
void position_report(Priv* priv, const ZEL_ClockMediaTimeRequest* r) {
  const float speed = r->fPlaySpeed;
  const float limit = fload(priv->real_scan_limit);
  const OMX_U32 ms = static_cast<OMX_U32>(r->request.nMediaTimestamp / 1000);
  pthread_mutex_lock(&priv->position_lock);
  if (speed > 0 && speed <= limit) {
    priv->position_ms = static_cast<OMX_U32>(current_media_time(priv, speed, now_us()) / 1000);
  } else if (speed > limit) {
    if (ms > priv->position_ms) priv->position_ms = ms;
  } else if (speed < 0) {
    if (ms < priv->position_ms) priv->position_ms = ms;
  } else if (r->request.nPortIndex == 0) {
    priv->position_ms = ms;
  }
  pthread_mutex_unlock(&priv->position_lock);
}

// A pause in normal play keeps the media time it came at: both sinks hold
// back only what lies past that point, so a picture and its sound stay on
// the same side of the pause.
void set_pause(Priv* priv, OMX_U32 v) {
  pthread_mutex_lock(&priv->base_lock);
  // Only the step into the pause records the point. A repeated pause would otherwise move it on,
  // because the wall time keeps running.
  if (v == 1 && omx_load(priv->pause) != 1) {
    const bool normal = omx_load(priv->sClockState.eState) == OMX_TIME_ClockStateRunning &&
                        omx_load(priv->sConfigScale.xScale) == 0x10000 && fload(priv->last_video_speed) == 1.0f;
    priv->pause_point_known = normal;
    // The elapsed wall time is added unscaled, which is right only at 1x; pause_point_known
    // therefore records whether play was normal. nPlaysTo is a first value that sound_stopped
    // replaces with the real end of the sound.
    priv->pause_point.nPausedAt = priv->mediatime_base + (now_us() - priv->walltime_base);
    priv->pause_point.nPlaysTo = priv->pause_point.nPausedAt + CLOCKSRC_EARLY_WAKE_US;
  }
  const bool changed = omx_load(priv->pause) != v;
  // Stored under the same lock as the point, so a reader that finds the pause set also finds the
  // point that belongs to it.
  omx_store(priv->pause, v);
  pthread_mutex_unlock(&priv->base_lock);
  // The event counter wakes whoever polls the descriptor, on a pause as well as on a resume.
  // Setting the same value again does not write.
  const uint64_t one = 1;
  // A full counter already wakes the waiter: a failed write loses nothing.
  if (changed && priv->locks_ready && priv->pause_wake_fd >= 0 && write(priv->pause_wake_fd, &one, sizeof one) < 0)
    return;
}

// Replaces the estimated end of the sound with the reported one. A report outside a pause, or for
// a pause that came outside normal play, is ignored.
void sound_stopped(Priv* priv, OMX_TICKS media) {
  pthread_mutex_lock(&priv->base_lock);
  if (omx_load(priv->pause) == 1 && priv->pause_point_known) {
    priv->pause_point.nPlaysTo = media;
  }
  pthread_mutex_unlock(&priv->base_lock);
}

// A seek moves the media time: a pause point from before it means nothing.
void forget_pause_point(Priv* priv) {
  pthread_mutex_lock(&priv->base_lock);
  priv->pause_point_known = false;
  pthread_mutex_unlock(&priv->base_lock);
}

// Tracks which parts still have to finish a seek. 3 waits for both bits and 4 for bit 1 alone; 1
// and 2 report one part as done, and 0 cancels without an event. Example: after 3, a 2 leaves mask
// 1, and a 1 then clears it and sends the event.
void seek_wait_mask(Priv* priv, OMX_U32 v) {
  if (v == 3) omx_store(priv->seek_wait_mask, 3);
  if (v == 4) omx_store(priv->seek_wait_mask, 1);
  if (v == 1) set_position(priv, 0);
  OMX_U32 mask = omx_load(priv->seek_wait_mask);
  // With nothing awaited, a late report ends here, so the event is sent once per seek.
  if (mask == 0 || v == 3 || v == 4) return;
  if (v == 0) {
    omx_store(priv->seek_wait_mask, 0);
    return;
  }
  mask &= ~v;
  omx_store(priv->seek_wait_mask, mask);
  if (mask == 0) omx_base_component_event(priv, OMX_EventVendorClockSeekDone, 0, 0, nullptr);
}

template <typename T>
T word(OMX_PTR p) {
  // Copied byte by byte because the client's pointer is untyped and need not be aligned for T.
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

float omx_clocksrc_scale_to_float(OMX_S32 scale) {
  // The sixteen fraction bits one by one, then the integer part.
  float f = 0.0f;
  float bit = 0.5f;
  for (int i = 15; i >= 0; --i) {
    if (scale & (1 << i)) f += bit;
    bit /= 2.0f;
  }
  return f + static_cast<float>(scale >> 16);
}

OMX_ERRORTYPE omx_clocksrc_component_Create(OMX_COMPONENTTYPE* handle) {
  return omx_clocksrc_component_Constructor(handle, const_cast<OMX_STRING>(CLOCKSRC_BASE_NAME));
}

// The clock's outputs also wake the clock's thread when a buffer comes
// back while an update waits for it.
static OMX_ERRORTYPE clock_output_SendBuffer(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* header) {
  OMX_ERRORTYPE err = base_clock_port_SendBufferFunction(port, header);
  if (err == OMX_ErrorNone) tsem_up(clock_private(port->standCompContainer)->clockEventSem);
  return err;
}

OMX_ERRORTYPE omx_clocksrc_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  if (!handle) return OMX_ErrorBadParameter;
  // The block is zeroed, and later code relies on it: flags start clear, pointers null, and
  // locks_ready stays 0 until the locks exist.
  if (!handle->pComponentPrivate) {
    handle->pComponentPrivate = calloc(1, sizeof(Priv));
    if (!handle->pComponentPrivate) return OMX_ErrorInsufficientResources;
  }
  if (omx_base_source_Constructor(handle, name) != OMX_ErrorNone) return OMX_ErrorInsufficientResources;
  Priv* priv = clock_private(handle);
  // Counted at once, so that the destructor's count-down always matches.
  const bool second = g_instances.fetch_add(1) >= 1;

  OMX_PORT_PARAM_TYPE& other = priv->sPortTypesParam[OMX_PortDomainIndexOther];
  other.nStartPortNumber = 0;
  other.nPorts = CLOCKSRC_PORT_COUNT;
  priv->ports = static_cast<omx_base_PortType**>(calloc(CLOCKSRC_PORT_COUNT, sizeof(omx_base_PortType*)));
  if (!priv->ports) {
    other.nPorts = 0;
    return OMX_ErrorInsufficientResources;
  }
  for (OMX_U32 i = 0; i < CLOCKSRC_PORT_COUNT; ++i) {
    // If a port fails, the entries after it are still null from calloc, which the destructor
    // checks for.
    if (base_clock_port_Constructor(handle, &priv->ports[i], i, OMX_FALSE) != OMX_ErrorNone)
      return OMX_ErrorInsufficientResources;
    priv->ports[i]->FlushProcessingBuffers = omx_clocksrc_component_port_FlushProcessingBuffers;
    priv->ports[i]->SendBufferFunction = clock_output_SendBuffer;
  }
  setHeader(&priv->sClockState, sizeof priv->sClockState);
  priv->sClockState.eState = OMX_TIME_ClockStateStopped;
  // Waits for every port a start time could come from. Reports and disabled ports clear their
  // bits.
  priv->sClockState.nWaitMask = 0xFF;
  setHeader(&priv->sRefClock, sizeof priv->sRefClock);
  // The largest value, so that the first reported start time becomes the minimum.
  priv->sMinStartTime.nTimestamp = 0x7FFFFFFFFFFFFFFFLL;
  setHeader(&priv->sConfigScale, sizeof priv->sConfigScale);
  priv->sConfigScale.xScale = 0x10000;
  priv->clockEventSem = tsem_new();
  priv->clockEventCompleteSem = tsem_new();
  if (!priv->clockEventSem || !priv->clockEventCompleteSem) return OMX_ErrorInsufficientResources;
  pthread_mutex_init(&priv->state_lock, nullptr);
  pthread_mutex_init(&priv->video_lock, nullptr);
  pthread_mutex_init(&priv->position_lock, nullptr);
  pthread_mutex_init(&priv->base_lock, nullptr);
  pthread_mutex_init(&priv->pass_lock, nullptr);
  pthread_cond_init(&priv->pass_done, nullptr);
  // Set once all the locks exist. A constructor that returned earlier leaves it 0, and the
  // destructor then does not destroy locks that were never initialised.
  priv->locks_ready = 1;
  // A failure here does not fail the constructor: the descriptor stays -1, set_pause skips the
  // write and clients asking for it get -1.
  priv->pause_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  priv->audio_resync_level = 1;
  priv->late_rebase = 1;
  priv->last_video_speed = 1.0f;

  handle->SendCommand = omx_clocksrc_component_SendCommand;
  handle->GetParameter = omx_clocksrc_component_GetParameter;
  handle->SetParameter = omx_clocksrc_component_SetParameter;
  handle->GetConfig = omx_clocksrc_component_GetConfig;
  handle->SetConfig = omx_clocksrc_component_SetConfig;
  priv->BufferMgmtFunction = omx_clocksrc_BufferMgmtFunction;
  priv->BufferMgmtCallback = omx_clocksrc_component_BufferMgmtCallback;
  priv->destructor = omx_clocksrc_component_Destructor;
  // A second clock is refused only after it is fully built, so its destructor finds everything it
  // expects.
  return second ? OMX_ErrorInsufficientResources : OMX_ErrorNone;
}

OMX_ERRORTYPE omx_clocksrc_component_Destructor(OMX_COMPONENTTYPE* handle) {
  Priv* priv = clock_private(handle);
  // Takes the clock out of the waiting state before anything is torn down, so a late start time
  // can no longer start it.
  omx_store(priv->sClockState.eState, OMX_TIME_ClockStateMax);
  // The base takes the component apart first: the buffer thread ends there.
  OMX_ERRORTYPE err = omx_base_source_Destructor(handle);
  if (priv->ports) {
    for (OMX_U32 i = 0; i < CLOCKSRC_PORT_COUNT; ++i)
      if (priv->ports[i]) priv->ports[i]->destructor(priv->ports[i]);
    free(priv->ports);
    priv->ports = nullptr;
  }
  tsem_delete(priv->clockEventSem);
  tsem_delete(priv->clockEventCompleteSem);
  priv->clockEventSem = priv->clockEventCompleteSem = nullptr;
  // The buffer thread uses these locks up to its last pass, so they are destroyed only after the
  // base destructor has ended it.
  if (priv->locks_ready) {
    pthread_mutex_destroy(&priv->state_lock);
    pthread_mutex_destroy(&priv->video_lock);
    pthread_mutex_destroy(&priv->position_lock);
    pthread_mutex_destroy(&priv->base_lock);
    pthread_mutex_destroy(&priv->pass_lock);
    pthread_cond_destroy(&priv->pass_done);
    if (priv->pause_wake_fd >= 0) close(priv->pause_wake_fd);
    priv->pause_wake_fd = -1;
    priv->locks_ready = 0;
  }
  g_instances.fetch_sub(1);
  return err;
}

OMX_ERRORTYPE omx_clocksrc_component_SendCommand(OMX_HANDLETYPE handle, OMX_COMMANDTYPE cmd, OMX_U32 param,
                                                 OMX_PTR data) {
  Priv* priv = clock_private(handle);
  if (cmd == OMX_CommandPortDisable || cmd == OMX_CommandPortEnable) {
    // Besides rejecting unknown ports, this keeps the shifts below within the width of the mask.
    if (param >= CLOCKSRC_PORT_COUNT && param != OMX_ALL) return OMX_ErrorBadPortIndex;
    // A disabled port will not report a start time, so the clock must stop waiting for it:
    // disabling port 1 turns mask 0xFF into 0xFD, and OMX_ALL clears the low eight bits.
    OMX_U32 mask = omx_load(priv->sClockState.nWaitMask);
    if (cmd == OMX_CommandPortDisable)
      mask = param == OMX_ALL ? (mask & ~0xFFu) : (mask & ~(1u << param));
    else
      mask = param == OMX_ALL ? (mask & 0xFFu) : (mask & (1u << param));
    omx_store(priv->sClockState.nWaitMask, mask);
  }
  OMX_ERRORTYPE err = omx_base_component_SendCommand(handle, cmd, param, data);
  if (cmd == OMX_CommandStateSet) {
    // Wakes the buffer thread so it can leave its wait.
    OMX_STATETYPE s = omx_load(priv->state);
    // Updates that were held back outside Executing can go out after a resume, so that change
    // wakes the thread as well.
    if ((param == OMX_StateLoaded && s == OMX_StateIdle) || (param == OMX_StateExecuting && s == OMX_StatePause) ||
        param == OMX_StateInvalid)
      tsem_up(priv->clockEventSem);
  }
  return err;
}

OMX_ERRORTYPE omx_clocksrc_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Priv* priv = clock_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  switch (index) {
    case OMX_IndexParamOtherInit: {
      OMX_ERRORTYPE err = checkHeader(structure, sizeof(OMX_PORT_PARAM_TYPE));
      if (err != OMX_ErrorNone) return err;
      memcpy(structure, &priv->sPortTypesParam[OMX_PortDomainIndexOther], sizeof(OMX_PORT_PARAM_TYPE));
      return OMX_ErrorNone;
    }
    case OMX_IndexParamOtherPortFormat: {
      OMX_ERRORTYPE err = checkHeader(structure, sizeof(OMX_OTHER_PARAM_PORTFORMATTYPE));
      if (err != OMX_ErrorNone) return err;
      auto* f = static_cast<OMX_OTHER_PARAM_PORTFORMATTYPE*>(structure);
      if (f->nPortIndex >= CLOCKSRC_PORT_COUNT) return OMX_ErrorBadPortIndex;
      *f = clock_port(priv, f->nPortIndex)->sOtherParam;
      return OMX_ErrorNone;
    }
    default: return omx_base_component_GetParameter(handle, index, structure);
  }
}

OMX_ERRORTYPE omx_clocksrc_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Priv* priv = clock_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  if (index != OMX_IndexParamOtherPortFormat) return omx_base_component_SetParameter(handle, index, structure);
  auto* f = static_cast<OMX_OTHER_PARAM_PORTFORMATTYPE*>(structure);
  if (f->nPortIndex >= CLOCKSRC_PORT_COUNT) return OMX_ErrorBadPortIndex;
  // The port index is checked before this call, which uses it to look at the port.
  OMX_ERRORTYPE err = omx_base_component_ParameterSanityCheck(handle, f->nPortIndex, f, sizeof *f);
  if (err != OMX_ErrorNone) {
    OMX_ERROR("In %s Parameter Check Error=%x\n", __func__, static_cast<unsigned>(err));
    return err;
  }
  clock_port(priv, f->nPortIndex)->sOtherParam = *f;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE omx_clocksrc_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Priv* priv = clock_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  auto put32 = [&](OMX_U32 v) { memcpy(structure, &v, sizeof v); };
  auto put64 = [&](OMX_TICKS v) { memcpy(structure, &v, sizeof v); };
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexConfigTimeScale: {
      OMX_TIME_CONFIG_SCALETYPE s = priv->sConfigScale;
      // The scale is read again atomically because set_scale stores it that way; state_lock is not
      // taken here, so the query does not wait behind a sleeping audio request.
      s.xScale = omx_load(priv->sConfigScale.xScale);
      memcpy(structure, &s, sizeof s);
      return OMX_ErrorNone;
    }
    case OMX_IndexConfigTimeClockState: {
      // The start time and offset are written under state_lock as plain fields. This query can
      // therefore wait as long as an audio request sleeps.
      pthread_mutex_lock(&priv->state_lock);
      OMX_TIME_CONFIG_CLOCKSTATETYPE c = priv->sClockState;
      pthread_mutex_unlock(&priv->state_lock);
      c.eState = omx_load(priv->sClockState.eState);
      c.nWaitMask = omx_load(priv->sClockState.nWaitMask);
      memcpy(structure, &c, sizeof c);
      return OMX_ErrorNone;
    }
    case OMX_IndexConfigTimeActiveRefClock:
      memcpy(structure, &priv->sRefClock, sizeof priv->sRefClock);
      return OMX_ErrorNone;
    case OMX_IndexConfigTimeCurrentMediaTime: {
      auto* t = static_cast<OMX_TIME_CONFIG_TIMESTAMPTYPE*>(structure);
      // Normal play is led by the sound, scans and video-led play by the pictures. The answer is
      // the timestamp last posted for that port, not a time calculated for this moment.
      OMX_U32 port = fload(priv->last_video_speed) == 1.0f && !omx_load(priv->video_reference) ? CLOCKSRC_PORT_AUDIO
                                                                                               : CLOCKSRC_PORT_VIDEO;
      pthread_mutex_lock(&priv->base_lock);
      t->nTimestamp = clock_port(priv, port)->sMediaTime.nMediaTimestamp;
      pthread_mutex_unlock(&priv->base_lock);
      return OMX_ErrorNone;
    }
    case OMX_IndexConfigTimeCurrentWallTime:
      static_cast<OMX_TIME_CONFIG_TIMESTAMPTYPE*>(structure)->nTimestamp = now_us();
      return OMX_ErrorNone;
    case OMX_IndexVendorClockStarted: put32(omx_load(priv->started)); return OMX_ErrorNone;
    case OMX_IndexVendorClockVideoReference: put32(omx_load(priv->video_reference)); return OMX_ErrorNone;
    case OMX_IndexVendorClockFrameSleep: put32(omx_load(priv->video_frame_sleep_ms)); return OMX_ErrorNone;
    case OMX_IndexVendorClockPause: put32(omx_load(priv->pause)); return OMX_ErrorNone;
    case OMX_IndexVendorClockPauseWake: {
      // The descriptor stays the clock's own, which closes it in the destructor; the client may
      // only wait on it.
      const int fd = priv->locks_ready ? priv->pause_wake_fd : -1;
      memcpy(structure, &fd, sizeof fd);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorClockAudioSynced: put32(omx_load(priv->audio_synced)); return OMX_ErrorNone;
    case OMX_IndexVendorClockAudioResumed: put32(omx_load(priv->audio_resumed)); return OMX_ErrorNone;
    case OMX_IndexVendorClockWallBase:
    case OMX_IndexVendorClockMediaBase: {
      OMX_TICKS wall, media;
      get_bases(priv, &wall, &media);
      put64(index == OMX_IndexVendorClockWallBase ? wall : media);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorClockPausePoint: {
      pthread_mutex_lock(&priv->base_lock);
      // The point has a meaning only during a pause that came in normal play. Otherwise the
      // structure is left untouched and the caller gets OMX_ErrorNotReady.
      const bool known = omx_load(priv->pause) == 1 && priv->pause_point_known;
      const ZEL_ClockPausePoint point = priv->pause_point;
      pthread_mutex_unlock(&priv->base_lock);
      if (!known) return OMX_ErrorNotReady;
      memcpy(structure, &point, sizeof point);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorClockPosition: {
      pthread_mutex_lock(&priv->position_lock);
      OMX_U32 ms = priv->position_ms;
      pthread_mutex_unlock(&priv->position_lock);
      put32(ms);
      return OMX_ErrorNone;
    }
    default: return OMX_ErrorBadParameter;
  }
}

OMX_ERRORTYPE omx_clocksrc_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Priv* priv = clock_private(handle);
  // Waking is the one setting that carries no data, so it alone may come with a null pointer.
  if (!structure && index != OMX_IndexVendorClockWake) return OMX_ErrorBadParameter;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexConfigTimeScale: return set_scale(priv, static_cast<OMX_TIME_CONFIG_SCALETYPE*>(structure));
    case OMX_IndexConfigTimeClockState:
      return set_clock_state(priv, static_cast<OMX_TIME_CONFIG_CLOCKSTATETYPE*>(structure));
    case OMX_IndexConfigTimeActiveRefClock:
      memcpy(&priv->sRefClock, structure, sizeof priv->sRefClock);
      return OMX_ErrorNone;
    case OMX_IndexConfigTimeCurrentAudioReference:
    case OMX_IndexConfigTimeCurrentVideoReference: {
      auto* t = static_cast<OMX_TIME_CONFIG_TIMESTAMPTYPE*>(structure);
      if (t->nPortIndex >= CLOCKSRC_PORT_COUNT) return OMX_ErrorBadPortIndex;
      pthread_mutex_lock(&priv->base_lock);
      clock_port(priv, t->nPortIndex)->sTimeStamp = *t;
      pthread_mutex_unlock(&priv->base_lock);
      // From now on the clock reads the reported timestamp at this moment: a report of 7000000
      // makes it 7 s now, and the position 7000 ms.
      set_bases(priv, now_us(), t->nTimestamp);
      set_position(priv, static_cast<OMX_U32>(t->nTimestamp / 1000));
      return OMX_ErrorNone;
    }
    case OMX_IndexConfigTimeMediaTimeRequest:
      return audio_request(priv, static_cast<ZEL_ClockMediaTimeRequest*>(structure), false);
    case OMX_IndexConfigTimeClientStartTime:
      return client_start_time(priv, static_cast<OMX_TIME_CONFIG_TIMESTAMPTYPE*>(structure));
    case OMX_IndexVendorClockVideoRequest:
      return video_request(priv, static_cast<ZEL_ClockMediaTimeRequest*>(structure));
    case OMX_IndexVendorClockAudioRequest:
      return audio_request(priv, static_cast<ZEL_ClockMediaTimeRequest*>(structure), true);
    case OMX_IndexVendorClockClearStarted: omx_store(priv->started, 0); return OMX_ErrorNone;
    case OMX_IndexVendorClockResyncLevel:
      omx_store(priv->audio_resync_level, word<OMX_S32>(structure));
      return OMX_ErrorNone;
    case OMX_IndexVendorClockWake:
      // Takes no lock on purpose of order: the sleeping request holds state_lock or video_lock,
      // and waiting for either would delay the wake until the sleep was over.
      omx_store(priv->video_wake, 1);
      omx_store(priv->audio_wake, 1);
      return OMX_ErrorNone;
    case OMX_IndexVendorClockResetStartTime:
      pthread_mutex_lock(&priv->state_lock);
      // Part of preparing a new start: without it, a seek forward would start the clock at the
      // old, lower time.
      priv->sMinStartTime.nTimestamp = 0x7FFFFFFFFFFFFFFFLL;
      pthread_mutex_unlock(&priv->state_lock);
      forget_pause_point(priv);
      return OMX_ErrorNone;
    case OMX_IndexVendorClockVideoReference:
      omx_store(priv->video_reference, word<OMX_U32>(structure));
      return OMX_ErrorNone;
    case OMX_IndexVendorClockFrameSleep:
      omx_store(priv->video_frame_sleep_ms, word<OMX_U32>(structure));
      return OMX_ErrorNone;
    case OMX_IndexVendorClockSeekWaitMask: seek_wait_mask(priv, word<OMX_U32>(structure)); return OMX_ErrorNone;
    case OMX_IndexVendorClockPause: set_pause(priv, word<OMX_U32>(structure)); return OMX_ErrorNone;
    case OMX_IndexVendorClockSoundStopped: sound_stopped(priv, word<OMX_TICKS>(structure)); return OMX_ErrorNone;
    case OMX_IndexVendorClockAudioSynced: omx_store(priv->audio_synced, word<OMX_U32>(structure)); return OMX_ErrorNone;
    case OMX_IndexVendorClockLateRebase: omx_store(priv->late_rebase, word<OMX_U32>(structure)); return OMX_ErrorNone;
    case OMX_IndexVendorClockScanPacing:
      omx_store(priv->scan_pacing_mode, word<OMX_U32>(structure));
      return OMX_ErrorNone;
    case OMX_IndexVendorClockRealScanLimit: fstore(priv->real_scan_limit, word<float>(structure)); return OMX_ErrorNone;
    case OMX_IndexVendorClockPosition:
      position_report(priv, static_cast<ZEL_ClockMediaTimeRequest*>(structure));
      return OMX_ErrorNone;
    case OMX_IndexVendorClockAudioResumed:
      omx_store(priv->audio_resumed, word<OMX_U32>(structure));
      return OMX_ErrorNone;
    default: return OMX_ErrorBadParameter;
  }
}

// Moves the port's pending update into the buffer, which must hold at least an
// OMX_TIME_MEDIATIMETYPE. Copying and clearing happen under one hold of base_lock, so an update
// posted meanwhile is neither half copied nor wiped unsent.
void omx_clocksrc_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* output) {
  Priv* priv = clock_private(handle);
  auto* port = clock_port(priv, output->nOutputPortIndex);
  pthread_mutex_lock(&priv->base_lock);
  memcpy(output->pBuffer, &port->sMediaTime, sizeof(OMX_TIME_MEDIATIMETYPE));
  port->sMediaTime.eUpdateType = ZEL_CLOCK_NOTHING_PENDING;
  pthread_mutex_unlock(&priv->base_lock);
  output->nFilledLen = sizeof(OMX_TIME_MEDIATIMETYPE);
  output->nOffset = 0;
}

// The buffer thread: each round waits for a wake or the poll time, then sends whatever is pending
// on the ports that can take it. It does not sleep for media times; that is done on the requesting
// threads.
void* omx_clocksrc_BufferMgmtFunction(void* arg) {
  OMX_COMPONENTTYPE* handle = static_cast<OMX_COMPONENTTYPE*>(arg);
  Priv* priv = clock_private(handle);
  // The transition from Loaded to Idle counts as running, because the thread can begin before the
  // state itself has changed.
  auto runs = [&] {
    OMX_STATETYPE s = omx_load(priv->state);
    return s == OMX_StateIdle || s == OMX_StateExecuting || s == OMX_StatePause ||
           omx_load(priv->transientState) == OMX_TransStateLoadedToIdle;
  };
  auto leaving = [&] {
    OMX_STATETYPE s = omx_load(priv->state);
    OMX_U32 t = omx_load(priv->transientState);
    return s < OMX_StateIdle || t == OMX_TransStateIdleToLoaded || omx_load(priv->bDestroying);
  };
  while (runs()) {
    // The framework stops the thread through the buffer-management
    // semaphore, which this loop does not wait on: it looks at the state at
    // least every kPassPollMs, and a pass with nothing pending costs nothing.
    tsem_down_timewait_ms(priv->clockEventSem, kPassPollMs);
    pthread_mutex_lock(&priv->pass_lock);
    // Read after the wake and before the slots are looked at. An update is posted before its
    // number is drawn, so every number up to this one has its update visible to this pass.
    const unsigned long long asked = priv->passes_asked;
    pthread_mutex_unlock(&priv->pass_lock);
    if (leaving()) {
      // Ends the pass even when nothing was sent, so callers in deliver do not sit out their
      // timeout.
      end_pass(priv, asked);
      break;
    }
    for (OMX_U32 i = 0; i < CLOCKSRC_PORT_COUNT; ++i) {
      omx_base_PortType* port = priv->ports[i];
      pthread_mutex_lock(&priv->base_lock);
      // The three standard update types are 0 to 2, so the mark for an empty slot has to lie above
      // them.
      bool pending = clock_port(priv, i)->sMediaTime.eUpdateType < 3;
      pthread_mutex_unlock(&priv->base_lock);
      if (!pending) continue;
      if (PORT_IS_BEING_FLUSHED(port)) {
        OMX_LOG("In %s Ports are being flushed - breaking (line %d)\n", __func__, __LINE__);
        // Leaves the port loop but not the thread. The update stays pending and the next pass
        // tries again.
        break;
      }
      // Outside Executing (and without a buffer at hand) the update waits:
      // the buffer coming back or the state change wakes this thread again.
      if (omx_load(priv->state) != OMX_StateExecuting || !PORT_IS_ENABLED(port)) continue;
      // A timeout of zero only tests for a buffer, so one port without buffers does not hold up
      // the others. Its update waits until clock_output_SendBuffer wakes the thread.
      if (!tsem_down_timewait_ms(port->pBufferSem, 0)) continue;
      auto* h = static_cast<OMX_BUFFERHEADERTYPE*>(dequeue(port->pBufferQueue));
      if (!h) {
        OMX_ERROR("Had NULL output buffer!! %d\n", static_cast<int>(i));
        break;
      }
      omx_clocksrc_component_BufferMgmtCallback(handle, h);
      port->ReturnBufferFunction(port, h);
    }
    end_pass(priv, asked);
  }
  // Nobody waits for a pass any more.
  pthread_mutex_lock(&priv->pass_lock);
  // Marks every number drawn so far as served, since the loop can also end at its own condition
  // without a last end_pass.
  priv->passes_ended = priv->passes_asked;
  pthread_cond_broadcast(&priv->pass_done);
  pthread_mutex_unlock(&priv->pass_lock);
  return nullptr;
}

OMX_ERRORTYPE omx_clocksrc_component_port_FlushProcessingBuffers(omx_base_PortType* port) {
  Priv* priv = clock_private(port->standCompContainer);
  // The buffer thread never holds a buffer between passes: the base flush
  // (no hand-shake for clock ports) drains the queue and, for a supplier,
  // waits for its buffers to come home.
  OMX_ERRORTYPE err = base_port_FlushProcessingBuffers(port);
  // Gives the thread a new pass after the flush, because a pass that met the port being flushed
  // broke off and may have left updates on this and later ports.
  tsem_up(priv->clockEventSem);
  return err;
}
