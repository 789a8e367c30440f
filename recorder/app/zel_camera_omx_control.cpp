// The camera client's control surface on a built graph (recording, events,
// motion, snapshots, parameters, display) and its reactions to the
// components' events.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/zel_fb.h"
#include "platform/zel_log.h"
#include "platform/zel_status_block.h"
#include "platform/zel_time.h"
#include "recorder/app/zel_camera_omx_client.h"
#include "recorder/app/zel_ipc_recorder.h"
#include "recorder/app/zel_message_sender.h"
#include "recorder/components/omx_mux_sink_component.h"
#include "recorder/components/shared/zel_camera_config.h"

namespace {

// Pseudo channel for "every recording channel" in the record and event calls; it is no index and
// must never reach muxsink[]. The motion calls use 2 for the same purpose.
constexpr int32_t kAllChannels = 4;
// Bit n is set when the sink of channel n reports a closed file. The mask goes back to 0 only once
// bits 0 and 1 are both set, so with channel 0 alone it stays at 1.
std::atomic<uint32_t> g_close_flag{0};
std::atomic<int32_t> g_close_wait_seconds{15};
// Cameras whose lost frames were reported: only for them does a camera that
// delivers again mean a recovery (camera 1 also counts its first frames
// after every start, when nothing was lost).
std::atomic<uint32_t> g_camera_errors{0};

// May be null, so the public functions test it before use; the static helpers that dereference it
// rely on that test.
OMX_Camera_AppPriv* client() { return zel_camera_omx_get_client(); }

// Results as plain integers: 0 or the component's error.
int set_config(OMX_COMPONENTTYPE* h, OMX_INDEXTYPE index, void* value) {
  // A missing component becomes an ordinary error, so loops over the cameras can run on a partly
  // filled handle table.
  if (h == nullptr) return OMX_ErrorInvalidComponent;
  return h->SetConfig(h, index, value);
}
// Hands over the address of the by-value parameter, which lives only until SetConfig returns; a
// receiver has to copy the word during the call.
int set_word(OMX_COMPONENTTYPE* h, OMX_INDEXTYPE index, int32_t value) { return set_config(h, index, &value); }
// Here the number itself travels in the pointer argument, so the receiver of such an index must
// convert it back and not dereference it. The two helpers are not interchangeable for one index.
int set_value(OMX_COMPONENTTYPE* h, OMX_INDEXTYPE index, intptr_t value) {
  return set_config(h, index, reinterpret_cast<void*>(value));
}
int get_config(OMX_COMPONENTTYPE* h, OMX_INDEXTYPE index, void* value) {
  // No length is passed: the caller's buffer must be large enough for whatever the index returns.
  if (h == nullptr) return OMX_ErrorInvalidComponent;
  return h->GetConfig(h, index, value);
}

// Recording channels and built cameras are counted separately: record commands loop over
// channels(), while most parameters go to the components of all cameras().
int32_t channels() { return zel_camera_omx_channel_count(); }
int32_t cameras() { return zel_camera_omx_camera_count(); }

bool valid_channel(int32_t ch) { return ch >= 0 && ch < ZEL_OMX_MAX_CAMERAS; }

// Sends one record-control payload to one mux sink or, for channel 4, to
// every recording channel; the first failure is returned.
int record_control(OMX_INDEXTYPE index, int32_t channel, uint32_t kind, uint32_t start, uint32_t wait) {
  // Callers have already checked the client for null. The time is read once, so with channel 4 all
  // sinks get the same time stamp.
  OMX_Camera_AppPriv* c = client();
  ZEL_RecordControl rc{kind, start, wait, 0, static_cast<OMX_U64>(ZEL_Get_Time_Msec())};
  if (channel != kAllChannels) {
    if (!valid_channel(channel)) return OMX_ErrorBadParameter;
    return set_config(c->muxsink[channel], index, &rc);
  }
  // Stops at the first refusal; the sinks before it have already been given the command and are
  // not told to undo it.
  for (int i = 0; i < channels(); ++i) {
    int e = set_config(c->muxsink[i], index, &rc);
    if (e != 0) return e;
  }
  return 0;
}

// Closes to wait for on every channel: the channel count when both channels
// have a file open, else one.
int32_t closes_for_all(int32_t count) { return (muxer_get_flag(0) & 3) == 3 ? count : 1; }

int channel_of(OMX_HANDLETYPE h, OMX_COMPONENTTYPE* const* handles) {
  for (int i = 0; i < ZEL_OMX_MAX_CAMERAS; ++i)
    if (handles[i] == h) return i;
  // A handle outside the table gives -1, and the callers then post no semaphore instead of
  // indexing with it.
  return -1;
}

void post(OMX_Camera_AppPriv* c, int slot) {
  // A slot without a semaphore is skipped, so a completion can arrive for a component nobody waits
  // on.
  if (c->sem[slot] != nullptr) tsem_up(c->sem[slot]);
}

bool is_complete(OMX_EVENTTYPE e, OMX_U32 cmd, bool state_only) {
  if (e != OMX_EventCmdComplete) return false;
  // The values 0 to 3 are the standard commands state set, flush, port disable and port enable;
  // mark buffer, 4, completes without a post. With state_only a flush or port change does not wake
  // a thread waiting for a state.
  return state_only ? cmd == OMX_CommandStateSet : cmd <= 3;
}

// A live frame is done with: its capture buffer goes back to its camera.
void hand_back(OMX_Camera_AppPriv* c, OMX_U32 camera, OMX_U32 value) {
  // Reached from the encoder, render and JPEG handlers with the event's two data words. The second
  // is passed on unread; the first is checked because it indexes camerasrc[].
  if (camera >= ZEL_OMX_MAX_CAMERAS) return;
  set_word(c->camerasrc[camera], OMX_IndexVendorConfigQueueCaptureBuffer, static_cast<int32_t>(value));
}

// Events may come without a file name; the message senders then get an empty string instead of
// null.
const char* text_of(OMX_PTR data) { return data != nullptr ? static_cast<const char*>(data) : ""; }

}  // namespace

uint32_t zel_camera_omx_close_flag() { return g_close_flag.load(); }
// Zero and negative values become 1, so a wait always has a positive bound.
void zel_camera_omx_set_close_wait_seconds(int32_t seconds) { g_close_wait_seconds.store(seconds > 0 ? seconds : 1); }

// ---- Recording ----

int zel_camera_omx_start_recording(int32_t kind) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  int e;
  // The two kinds exclude each other. Asking for 2 while 1 runs sends Kind1 with start 0, then
  // Kind2 with start 1, and only then stores 2. If a step fails, recording_kind keeps its old
  // value. A kind other than 1 or 2 sends nothing and returns 0.
  if (kind == 1) {
    if (c->recording_kind == 2 && (e = record_control(OMX_IndexVendorConfigRecordKind2, kAllChannels, 0, 0, 0)) != 0)
      return e;
    if ((e = record_control(OMX_IndexVendorConfigRecordKind1, kAllChannels, 0, 1, 0)) != 0) return e;
    c->recording_kind = 1;
  } else if (kind == 2) {
    if (c->recording_kind == 1 && (e = record_control(OMX_IndexVendorConfigRecordKind1, kAllChannels, 0, 0, 0)) != 0)
      return e;
    if ((e = record_control(OMX_IndexVendorConfigRecordKind2, kAllChannels, 0, 1, 0)) != 0) return e;
    c->recording_kind = 2;
  }
  return 0;
}

int zel_camera_omx_stop_recording(int32_t channel, int32_t wait) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  const int32_t kind = c->recording_kind;
  // Nothing is being recorded, so no sink is told and no close is waited for; the call still
  // counts as a success.
  if (kind != 1 && kind != 2) {
    if (channel == kAllChannels) c->recording_kind = 0;
    return 0;
  }
  const OMX_INDEXTYPE index = kind == 1 ? OMX_IndexVendorConfigRecordKind1 : OMX_IndexVendorConfigRecordKind2;
  // Stopping one channel leaves recording_kind as it is, because the other channel may still be
  // recording and a later stop needs the kind to choose its index.
  if (channel != kAllChannels) {
    int e = record_control(index, channel, 0, 0, wait ? 1 : 0);
    if (e == 0 && wait) zel_camera_omx_fileclosecheck_sem_down(1);
    return e;
  }
  int e = record_control(index, kAllChannels, 0, 0, wait ? 1 : 0);
  if (e != 0) return e;
  // With no file open no close event would arrive and the wait would run to its time-out, hence
  // the mask test. Kind 1 expects one close per channel; kind 2 expects two only when both files
  // are open, so with two channels and mask 1 it waits for one.
  if (wait && muxer_get_flag(0) != 0)
    zel_camera_omx_fileclosecheck_sem_down(kind == 1 ? channels() : closes_for_all(channels()));
  c->recording_kind = 0;
  return 0;
}

int zel_camera_omx_start_event_recording(int32_t channel, int32_t cause) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  // The stored post-event time is sent again before each event, replacing any value a direct
  // set_event_end_time call left in the sinks.
  zel_camera_omx_set_event_end_time(c->post_event_seconds);
  int e;
  if (cause == 2) {
    // A channel equal to the camera count means all: 2 with two cameras, 1 with one. This path
    // suspends motion detection, since no channel is left that could start an event of its own.
    if (channel == cameras()) {
      if ((e = record_control(OMX_IndexVendorConfigRecordEvent, kAllChannels, MUX_REC_MOTION, 1, 0)) != 0) return e;
      for (int i = 0; i < channels(); ++i) c->event_running[i] = 1;
      zel_camera_omx_motion_suspend(1);
      c->event_kind = 2;
    } else if (valid_channel(channel) && channel < channels() && c->event_running[channel] == 0) {
      if ((e = record_control(OMX_IndexVendorConfigRecordEvent, channel, MUX_REC_MOTION, 1, 0)) != 0) return e;
      c->event_kind = 2;
      c->event_running[channel] = 1;
    }
  } else if (cause == 3) {
    // event_running is not set for key and impact events, and the motion handler lets a detection
    // through while that flag is 0. The suspend is therefore what keeps motion from starting a
    // second event; the sink's event-files-closed event lifts it.
    zel_camera_omx_motion_suspend(1);
    if ((e = record_control(OMX_IndexVendorConfigRecordEvent, kAllChannels, MUX_REC_USER, 1, 0)) != 0) return e;
    c->event_kind = 3;
  } else if (cause == 1) {
    zel_camera_omx_motion_suspend(1);
    if ((e = record_control(OMX_IndexVendorConfigRecordEvent, kAllChannels, MUX_REC_IMPACT, 1, 0)) != 0) return e;
    c->event_kind = 1;
    ipc_send_response(10, 1);
  }
  return 0;
}

int zel_camera_omx_stop_event_recorde(int32_t stop_code, int32_t channel, int32_t wait) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr || c->event_kind == 0) return 0;
  int32_t code = stop_code;
  // Stop code 0 means "whatever is running": the sink's code is derived from event_kind, 2 giving
  // motion, 3 giving user and the rest impact. A non-zero code is passed through unchanged.
  if (code == 0) code = c->event_kind == 2 ? MUX_REC_MOTION : (c->event_kind == 3 ? MUX_REC_USER : MUX_REC_IMPACT);
  int e = record_control(OMX_IndexVendorConfigRecordEvent, channel, static_cast<uint32_t>(code), 0, wait ? 1 : 0);
  if (e != 0) return e;
  const int mask = muxer_get_flag(0);
  ZEL_LOGF(ZEL_LOG_INFO, stderr, "%s, %d) [DEBUG] muxer_get_flag = 0x%X\n", __func__, __LINE__, mask);
  if (wait && mask != 0)
    zel_camera_omx_fileclosecheck_sem_down(channel == kAllChannels ? closes_for_all(channels()) : 1);
  // Only a stop of all channels with code 0 ends the event for the client; a single channel or an
  // explicit code leaves event_kind set.
  if (channel == kAllChannels && stop_code == 0) c->event_kind = 0;
  return 0;
}

void zel_camera_omx_fileclosecheck_sem_down(int32_t count) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return;
  // The mux sink handler reads and changes close_check and fileCloseCnt on another thread, so both
  // are armed as one step under the mutex.
  pthread_mutex_lock(&c->mutex);
  ZEL_LOGF(ZEL_LOG_INFO, stderr, "zel_camera_omx_fileclosecheck_sem_down[%d]+++++\n", count);
  // With fewer than two recording channels a second close never comes; a count of 2 would make
  // each wait last until the time-out.
  if (ZEL_Camera_Status_Block.load() != nullptr && zel_status_rec_channel_count() < 2) count = 1;
  c->close_check = 1;
  c->fileCloseCnt = count;
  // Drops a post left over from an earlier wait. After a time-out close_check stays 1, so a late
  // close may still post, and without the reset the next wait would return at once.
  tsem_reset(c->fileclose_sem);
  ZEL_LOGF(ZEL_LOG_INFO, stderr, "zel_camera_omx_fileclosecheck_sem_down[%d]----\n", count);
  // The mutex has to be released before the wait: the handler takes it to count a close, so
  // holding it would block the very post this thread waits for.
  pthread_mutex_unlock(&c->mutex);
  // 1 when posted, 0 on the time-out.
  if (tsem_down_timewait(c->fileclose_sem, g_close_wait_seconds.load()) == 0)
    ZEL_LOGF(ZEL_LOG_INFO, stderr, "tsem_down_timewait timeout\n");
}

void zel_camera_omx_fileclosecheck_sem_up() {
  OMX_Camera_AppPriv* c = client();
  // Ends a wait early without touching the count or close_check.
  if (c != nullptr) tsem_up(c->fileclose_sem);
}

// ---- Motion ----

int zel_camera_omx_motion_enable(int32_t channel, int32_t on) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  // Channel 2 stands for all recording channels: with two channels it becomes the range 0 to 1,
  // with one the range 0 to 0. Other values give a range of one, and -1 or 3 are refused below.
  const int first = channel == 2 ? 0 : channel, last = channel == 2 ? channels() - 1 : channel;
  if (!valid_channel(first) || last >= ZEL_OMX_MAX_CAMERAS) return OMX_ErrorBadParameter;
  for (int i = first; i <= last; ++i) {
    ZEL_ChannelEnable en{i, on};
    int e = set_config(c->motion, OMX_IndexVendorConfigMotionEnable, &en);
    if (e != 0) return e;
    // Set only after the component accepted the change. The mux sink handler reads flag 0 when
    // event files close, to decide whether to request recording kind 2.
    c->motion_flag[i] = on;
  }
  // The sinks of all cameras get the new state, even if just one channel was named; their answers
  // do not affect the result.
  for (int i = 0; i < cameras(); ++i) set_word(c->muxsink[i], OMX_IndexVendorConfigMotionEnable, on);
  return 0;
}

int zel_camera_omx_set_motion_param(const ZEL_Camera_Motion_Param& param) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  // SetConfig takes a writable pointer, so the component gets a copy and the caller's const record
  // stays untouched.
  ZEL_Camera_Motion_Param p = param;
  return set_config(c->motion, OMX_IndexVendorConfigMotionParam, &p);
}

// The recorder's controller link reads 1 as done (it falls back to the
// configuration record otherwise).
int zel_camera_omx_motion_reconfigure() {
  OMX_Camera_AppPriv* c = client();
  // Without a motion component 0 is returned, which sends the controller link to its fallback.
  if (c == nullptr || c->motion == nullptr) return 0;
  const ZEL_Motion_Setup setup = ZEL_Motion_Setup_Get();
  // Four camera slots are filled, more than the graph can hold: slot 0 from the front setup, slots
  // 1 to 3 from the rear one. Individual refusals are ignored and the result is still 1.
  for (int cam = 0; cam < 4; ++cam) {
    const ZEL_Motion_Setup_Side& s = cam == 0 ? setup.front : setup.rear;
    ZEL_Camera_Motion_Param p{cam,
                              cam == 0 ? 1 : 0,
                              s.pxl_thres,
                              s.block_thres,
                              s.motion_thres,
                              s.alg_interval,
                              s.sampling_rate,
                              s.block_size_width,
                              s.block_size_height};
    set_config(c->motion, OMX_IndexVendorConfigMotionParam, &p);
  }
  return 1;
}

int zel_camera_omx_motion_clear_hold(int32_t camera) {
  OMX_Camera_AppPriv* c = client();
  return c == nullptr ? -1 : set_word(c->motion, OMX_IndexVendorConfigMotionRearm, camera);
}
int zel_camera_omx_motion_hold_all() {
  OMX_Camera_AppPriv* c = client();
  return c == nullptr ? -1 : set_word(c->motion, OMX_IndexVendorConfigMotionHold, 1);
}
int zel_camera_omx_motion_release_all() {
  OMX_Camera_AppPriv* c = client();
  return c == nullptr ? -1 : set_word(c->motion, OMX_IndexVendorConfigMotionRelease, 0);
}
int zel_camera_omx_motion_suspend(int32_t flag) {
  OMX_Camera_AppPriv* c = client();
  // 1 pauses detection and 0 resumes it. This uses another index than hold and release, so a
  // release does not stand in for a resume.
  return c == nullptr ? -1 : set_word(c->motion, OMX_IndexVendorConfigMotionPause, flag);
}

// ---- Capture ----

int zel_camera_omx_capture(int32_t kind) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  // With camera 1 failed, a snapshot of it alone (1) is refused and one of both (2) shrinks to
  // camera 0, so the encoder is not set to expect a picture that cannot come.
  if (c->camera_failed[1]) {
    if (kind == 1) return -1;
    if (kind == 2) kind = 0;
  }
  // The render is asked first; if it refuses, the JPEG encoder is not told and does not begin a
  // snapshot.
  int e = set_word(c->render[0], OMX_IndexVendorConfigSnapshot, kind);
  if (e != 0) return e;
  return set_word(c->jpegenc, OMX_IndexVendorConfigSnapshot, kind);
}

int zel_camera_omx_auto_capture(int32_t kind, int32_t value) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  if (c->camera_failed[1]) {
    if (kind == 1) return -1;
    if (kind == 2) kind = 0;
  }
  // The last word is 1 to begin a burst and 0 to end it, as in zel_camera_omx_auto_capture_end.
  // The three receivers are told in turn, and a failure keeps the later ones from starting.
  ZEL_AutoCapture ac{kind, value, 1};
  int e = set_config(c->alsasrc, OMX_IndexVendorConfigAutoCapture, &ac);
  if (e == 0) e = set_config(c->render[0], OMX_IndexVendorConfigAutoCapture, &ac);
  if (e == 0) e = set_config(c->jpegenc, OMX_IndexVendorConfigAutoCapture, &ac);
  return e;
}

int zel_camera_omx_auto_capture_end() {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  // Three words wherever the index is sent: the receivers read the record whole.
  ZEL_AutoCapture end{2, 0, 0};
  // Unlike the start, the end goes to all its receivers even after a failure, so one refusal does
  // not leave the others in burst mode; the first error is returned. The JPEG encoder is not told,
  // as its burst-done event is what leads here.
  int e = set_config(c->alsasrc, OMX_IndexVendorConfigAutoCapture, &end);
  for (int i = 0; i < cameras(); ++i) {
    ZEL_AutoCapture copy = end;
    int r = set_config(c->videoenc[i], OMX_IndexVendorConfigAutoCapture, &copy);
    if (e == 0) e = r;
  }
  ZEL_AutoCapture copy = end;
  int r = set_config(c->render[0], OMX_IndexVendorConfigAutoCapture, &copy);
  return e != 0 ? e : r;
}

// ---- Parameters ----

int zel_camera_omx_set_audio_onoff(int32_t on) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  // Stored before the sinks are told, so the client keeps the setting whatever they answer.
  c->audio_onoff = on;
  int e = 0;
  for (int i = 0; i < cameras(); ++i) e = set_word(c->muxsink[i], OMX_IndexVendorConfigAudioEnable, on);
  return e;
}

int zel_camera_omx_set_mute() {
  OMX_Camera_AppPriv* c = client();
  // Takes its value from the client's mute field, which must be set before the call.
  return c == nullptr ? -1 : set_word(c->alsasrc, OMX_IndexVendorConfigMute, c->mute);
}

namespace {

// One line of the audio tables. Indexes count from 1, so index n is row n - 1.
struct AudioRow {
  int32_t bitrate, sample_rate, channels;
};
// Rows 1..16 for codec selector 2, 1..13 for selector 1; the last row of each
// is what any other index gets.
const AudioRow kCodec2[] = {{16000, 8000, 2},   {24000, 8000, 2},   {32000, 11025, 2},  {40000, 12000, 2},
                            {48000, 12000, 2},  {56000, 16000, 2},  {64000, 22050, 1},  {72000, 24000, 2},
                            {80000, 32000, 2},  {96000, 44100, 2},  {128000, 44100, 2}, {160000, 48000, 2},
                            {192000, 48000, 2}, {224000, 48000, 2}, {256000, 48000, 2}, {288000, 48000, 2}};
const AudioRow kCodec1[] = {{16000, 16000, 1}, {24000, 16000, 1},  {32000, 22050, 2},  {40000, 22050, 2},
                            {48000, 22050, 2}, {56000, 22050, 2},  {64000, 22050, 2},  {80000, 22050, 2},
                            {96000, 22050, 2}, {112000, 32000, 2}, {128000, 44100, 2}, {160000, 44100, 2},
                            {192000, 44100, 2}};
// Index 0, a negative index or one past the table ends here, for example 14 with codec selector 1,
// while selector 2 still has a row for 14.
constexpr AudioRow kOther{128000, 44100, 2};

// Used both for the stored parameters and for the capture rate, so the two agree for codec
// selector 4.
int32_t codec4_rate(int32_t index) {
  switch (index) {
    case 1: return 8000;
    case 2: return 11025;
    case 3: return 22050;
    case 4: return 32000;
    default: return 44100;
  }
}

}  // namespace

int zel_camera_omx_apply_audio_table() {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  const int32_t index = c->audio.rate_index;
  // Selector 2 with index 5 reads kCodec2[4]: 48000 bit/s, 12000 Hz, 2 channels. The same index
  // with selector 1 gives 48000 bit/s at 22050 Hz. A selector other than 1, 2 or 4 leaves the
  // stored values alone, and they are still sent.
  if (c->audio_codec == 2 || c->audio_codec == 1) {
    const AudioRow* table = c->audio_codec == 2 ? kCodec2 : kCodec1;
    const int32_t rows = c->audio_codec == 2 ? 16 : 13;
    const AudioRow row = index >= 1 && index <= rows ? table[index - 1] : kOther;
    c->audio.bitrate = row.bitrate;
    c->audio.sample_rate = row.sample_rate;
    c->audio.channels = row.channels;
  } else if (c->audio_codec == 4) {
    // For this selector the index changes just the sample rate; bit rate and channel count are
    // fixed.
    c->audio.bitrate = 16000;
    c->audio.channels = 1;
    c->audio.sample_rate = codec4_rate(index);
  }
  int e = 0;
  for (int i = 0; i < cameras(); ++i) {
    ZEL_Camera_Omx_Audio a = c->audio;
    int r = set_config(c->muxsink[i], OMX_IndexVendorConfigMuxAudioFormat, &a);
    if (e == 0) e = r;
  }
  // The sinks get the resolved values but the encoder gets the bare index, so it has to map the
  // index to the same values itself.
  int r = set_value(c->audioenc, OMX_IndexVendorConfigAudioRateIndex, index);
  return e != 0 ? e : r;
}

void zel_camera_omx_capture_rate(int32_t codec, int32_t index, int32_t* rate, int32_t* chans) {
  // The channel count is written only for codec 1 with index 1 to 3. In all other cases *chans
  // keeps what the caller put there, so it must be preset; *rate is always written.
  if (codec == 1) {
    if (index >= 1 && index <= 3)
      *rate = 16000, *chans = 1;
    else if (index == 4)
      *rate = 16000;
    else if (index >= 5 && index <= 9)
      *rate = 22050;
    else if (index == 10)
      *rate = 32000;
    else
      *rate = 44100;
  } else if (codec == 2) {
    // These repeat the sample rates of kCodec2 rows 1 to 11 and must change with them. Index 7
    // reads rates[6], 22050; from 12 up the fallback 48000 equals the rate of rows 12 to 16.
    static const int32_t rates[] = {8000, 8000, 11025, 12000, 12000, 16000, 22050, 24000, 32000, 44100, 44100};
    *rate = index >= 1 && index <= 11 ? rates[index - 1] : 48000;
  } else if (codec == 4) {
    *rate = codec4_rate(index);
  } else {
    *rate = 44100;
  }
}

int zel_camera_omx_set_audio_bitrate(int32_t index) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  // The argument is a table index, not a rate in bits per second. It is kept even if a component
  // refuses the resulting values.
  c->audio.rate_index = index;
  return zel_camera_omx_apply_audio_table();
}

int zel_camera_omx_set_file_length(int32_t seconds) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  c->file_length = seconds;
  // Each camera's sink is tried even after a failure, so one refusal does not leave the others
  // with the old length; the first error is what the caller sees.
  int e = 0;
  for (int i = 0; i < cameras(); ++i) {
    int r = set_word(c->muxsink[i], OMX_IndexVendorConfigFileLength, seconds);
    if (e == 0) e = r;
  }
  return e;
}

int zel_camera_omx_set_event_end_time(int32_t seconds) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  // The value is not stored in post_event_seconds. One sent only through this call lasts until the
  // next event start, which sends the stored value again.
  int e = 0;
  for (int i = 0; i < cameras(); ++i) {
    int r = set_word(c->muxsink[i], OMX_IndexVendorConfigPostEventSeconds, seconds);
    if (e == 0) e = r;
  }
  return e;
}

int zel_camera_omx_get_record_name(int32_t channel, char* buffer) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr || !valid_channel(channel)) return -1;
  // With no recording the call succeeds but leaves the buffer untouched, so the caller should
  // clear it first to tell "no name" from a name.
  if (c->recording_kind != 1 && c->recording_kind != 2) return 0;
  return get_config(c->muxsink[channel], OMX_IndexVendorConfigRecordFilePath, buffer);
}

int zel_camera_omx_get_event_name(int32_t channel, char* buffer) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr || !valid_channel(channel)) return -1;
  // As with the record name, 0 without an event means the buffer was not written.
  if (c->event_kind == 0) return 0;
  return get_config(c->muxsink[channel], OMX_IndexVendorConfigEventFilePath, buffer);
}

int zel_camera_omx_get_record_time(int32_t channel) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr || !valid_channel(channel)) return -1;
  uint32_t t = 0;
  int e = get_config(c->muxsink[channel], OMX_IndexVendorConfigFileSeconds, &t);
  // Seconds and errors share the return value. OpenMAX errors have the top bit set and so come out
  // negative; zero or more is a time.
  return e != 0 ? e : static_cast<int>(t);
}

int zel_camera_omx_get_event_time(int32_t channel) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr || !valid_channel(channel)) return -1;
  // The sink is asked even when no event is running; there is no event_kind test as in
  // get_event_name.
  uint32_t t = 0;
  int e = get_config(c->muxsink[channel], OMX_IndexVendorConfigEventSeconds, &t);
  return e != 0 ? e : static_cast<int>(t);
}

int zel_camera_omx_set_gps(const GpsRecord& record) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  int e = 0;
  // Position records enter at the camera sources, not at the sinks. Each source gets its own copy,
  // so one that writes into the record cannot change what the next one sees.
  for (int i = 0; i < cameras(); ++i) {
    GpsRecord copy = record;
    int r = set_config(c->camerasrc[i], OMX_IndexVendorConfigGpsRecord, &copy);
    if (e == 0) e = r;
  }
  return e;
}

int zel_camera_omx_set_gsensor(const GSensorSample& sample) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  int e = 0;
  for (int i = 0; i < cameras(); ++i) {
    GSensorSample copy = sample;
    int r = set_config(c->camerasrc[i], OMX_IndexVendorConfigGSensorSample, &copy);
    if (e == 0) e = r;
  }
  return e;
}

int zel_camera_omx_set_camera_count(int32_t count) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  int e = 0;
  // Only the sinks learn the number of running cameras; the client's own fields do not change.
  for (int i = 0; i < cameras(); ++i) {
    int r = set_word(c->muxsink[i], OMX_IndexVendorConfigRunningCameras, count);
    if (e == 0) e = r;
  }
  return e;
}

int zel_camera_omx_camera_stop(int32_t channel) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr || !valid_channel(channel) || c->camerasrc[channel] == nullptr) return -1;
  int32_t index = channel;
  // This request is a parameter, not a config, so it bypasses set_config and the handle needs the
  // null test above.
  return c->camerasrc[channel]->SetParameter(c->camerasrc[channel], OMX_IndexVendorParamCameraClose, &index);
}

int zel_camera_omx_alsa_start() {
  OMX_Camera_AppPriv* c = client();
  // The request has no value to carry; the word only gives the component a valid address.
  int32_t scratch = 0;
  return c == nullptr ? -1 : set_config(c->alsasrc, OMX_IndexVendorConfigSetAlsaStart, &scratch);
}

// ---- Display ----

int zel_camera_omx_set_output(int32_t type) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  // Mode 0 with 480 by 320 is what goes to the render for any type other than 2, 3 or 4, and such
  // a type is stored as 1.
  int mode = 0, width = 480, height = 320;
  if (type == 2) {
    zel_extend_output_client_setmode(1);
    // Types 2, 3 and 4 block the calling thread for half a second. Here the pause lies between the
    // mode switch and the resolution query, giving the output time to change before its size is
    // read.
    ZEL_Sleep_Usec(500000);
    zel_extend_output_client_getresolution(&width, &height);
    mode = 1;
  } else if (type == 3 || type == 4) {
    ZEL_Sleep_Usec(500000);
    zel_extend_output_client_setmode(2);
    zel_extend_output_client_getresolution(&width, &height);
    mode = 2;
  } else {
    zel_extend_output_client_setmode(0);
    type = 1;
  }
  c->output_type = type;
  ZEL_ExternalOutput out{mode, width, height};
  int e = set_config(c->render[0], OMX_IndexVendorConfigExternalOutput, &out);
  c->output_width = width;
  c->output_height = height;
  return e;
}

int zel_camera_omx_set_display_mode(int32_t mode, int32_t channel) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  ZEL_DisplayMode dm{mode, channel};
  int e = set_config(c->render[0], OMX_IndexVendorConfigDisplayMode, &dm);
  // Changed only after the render accepted the mode, so the field tells what is really shown.
  if (e == 0) c->display_mode = mode;
  return e;
}

int zel_camera_omx_preview(int32_t on, int32_t mode, int32_t output_type, int32_t channel) {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  // Output and layout are set before the blank state, so the picture does not appear in the old
  // arrangement. Their results are dropped: the return value is that of the blank request alone.
  // Output types 2 to 4 add their half-second pause.
  zel_camera_omx_set_output(output_type);
  zel_camera_omx_set_display_mode(mode, channel);
  // The render wants the opposite sense: on 1 sends blank 0, on 0 sends blank 1. Other values of
  // on do not blank either.
  int32_t off = on == 0 || on == 1 ? 1 - on : 0;
  int e = set_config(c->render[0], OMX_IndexVendorConfigBlank, &off);
  if (e == 0) c->preview_flag = on;
  return e;
}

// ---- Event handlers (components' threads) ----

OMX_ERRORTYPE zel_camera_omx_camerasrcEventHandler(OMX_HANDLETYPE h, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1,
                                                   OMX_U32 d2, OMX_PTR) {
  auto* c = static_cast<OMX_Camera_AppPriv*>(app);
  if (is_complete(e, d1, false)) {
    const int ch = channel_of(h, c->camerasrc);
    if (ch >= 0) post(c, ZEL_SEM_CAMERASRC0 + ch);
    (void)d2;
  } else if (e == OMX_EventVendorCameraError) {
    // The bound keeps the shift within the 32 bits of the mask; the UI is told about the error
    // either way.
    if (d1 < 32) g_camera_errors.fetch_or(1u << d1);
    ZEL_UI_Camera_Error_Done_Send(static_cast<int32_t>(d1), 1);
  } else if (e == OMX_EventVendorCameraRecovered) {
    // fetch_and returns the mask as it was before, so testing and clearing the bit is one atomic
    // step: each reported loss gives at most one recovery message, and a recovery without a loss
    // gives none.
    if (d1 < 32 && (g_camera_errors.fetch_and(~(1u << d1)) & (1u << d1)) != 0)
      ZEL_UI_Camera_Error_Done_Send(static_cast<int32_t>(d1), 2);
  }
  return OMX_ErrorNone;
}

OMX_ERRORTYPE zel_camera_omx_videoencEventHandler(OMX_HANDLETYPE h, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1,
                                                  OMX_U32 d2, OMX_PTR) {
  auto* c = static_cast<OMX_Camera_AppPriv*>(app);
  if (is_complete(e, d1, false)) {
    const int ch = channel_of(h, c->videoenc);
    if (ch >= 0) post(c, ZEL_SEM_VIDEOENC0 + ch);
  } else if (e == OMX_EventVendorVpuFailed) {
    // When the video hardware fails, data still in the file system cache is pushed to storage.
    sync();
  } else if (e == OMX_EventVendorFrameDone) {
    hand_back(c, d1, d2);
  }
  return OMX_ErrorNone;
}

OMX_ERRORTYPE zel_camera_omx_renderEventHandler(OMX_HANDLETYPE, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2,
                                                OMX_PTR) {
  auto* c = static_cast<OMX_Camera_AppPriv*>(app);
  if (e == OMX_EventCmdComplete)
    post(c, ZEL_SEM_RENDER0);
  else if (e == OMX_EventVendorFrameDone)
    hand_back(c, d1, d2);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE zel_camera_omx_alsasrcEventHandler(OMX_HANDLETYPE, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32,
                                                 OMX_PTR) {
  auto* c = static_cast<OMX_Camera_AppPriv*>(app);
  if (is_complete(e, d1, false)) post(c, ZEL_SEM_ALSASRC);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE zel_camera_omx_audioencEventHandler(OMX_HANDLETYPE, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32,
                                                  OMX_PTR) {
  auto* c = static_cast<OMX_Camera_AppPriv*>(app);
  if (is_complete(e, d1, false)) post(c, ZEL_SEM_AUDIOENC);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE zel_camera_omx_muxsinkEventHandler(OMX_HANDLETYPE h, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2,
                                                 OMX_PTR data) {
  auto* c = static_cast<OMX_Camera_AppPriv*>(app);
  // The channel is -1 for an unknown handle. The file messages pass it on as it is, while the
  // semaphore and the close mask skip it.
  const int ch = channel_of(h, c->muxsink);
  if (e == OMX_EventCmdComplete) {
    if (ch >= 0) post(c, ZEL_SEM_MUXSINK0 + ch);
    return OMX_ErrorNone;
  }
  const auto type = static_cast<int32_t>(d1), code = static_cast<int32_t>(d2);
  // The vendor events lie outside the standard enumeration, so the switch works on the plain
  // number.
  switch (static_cast<OMX_U32>(e)) {
    case OMX_EventVendorFileClosed: {
      ZEL_Camera_File_Closed_Request(ch, type, text_of(data), code);
      // fetch_or returns the old mask, so the new bit is added again to get the mask including
      // this close: old 1 and channel 1 give 3.
      uint32_t mask = ch >= 0 && ch < 32 ? g_close_flag.fetch_or(1u << ch) | (1u << ch) : g_close_flag.load();
      pthread_mutex_lock(&c->mutex);
      ZEL_LOGF(ZEL_LOG_INFO, stderr, "OMX_Camera_AppPriv->fileCloseCnt = %d, close_flag = 0x%X[%d]\n", c->fileCloseCnt,
               mask, c->close_check);
      if (c->close_check) {
        // A wait armed with count 0 is ended by the first close; decrementing here would make the
        // count negative and the wait would miss its end.
        if (c->fileCloseCnt == 0) {
          c->close_check = 0;
          tsem_up(c->fileclose_sem);
        } else {
          // With a count of 2 the first close finds 2 and leaves 1, so the wait goes on; the
          // second finds 1 and posts. Clearing close_check together with the post keeps later
          // closes from posting again.
          const int32_t was = c->fileCloseCnt--;
          if (was == 1) {
            c->close_check = 0;
            tsem_up(c->fileclose_sem);
          } else if (mask == 3) {
            ZEL_LOGF(ZEL_LOG_INFO, stderr, "OMX_Camera_AppPriv->fileCloseCnt = %d, close_flag = 0x%X\n",
                     c->fileCloseCnt, mask);
            // Both channels have closed a file since the mask was last cleared, so the wait ends
            // although the count has not run out.
            c->close_check = 0;
            tsem_up(c->fileclose_sem);
          }
        }
      }
      pthread_mutex_unlock(&c->mutex);
      // The next round of closes starts from an empty mask. This happens whether or not anyone was
      // waiting.
      if (mask == 3) g_close_flag.store(0);
      break;
    }
    // A rolled file is announced like a closed one but counts neither towards the mask nor towards
    // a close wait, as recording goes on in the next file.
    case OMX_EventVendorFileRolled: ZEL_Camera_File_Closed_Request(ch, type, text_of(data), code); break;
    case OMX_EventVendorFileOpened: ZEL_ETC_File_Notice_Channel_Send(ch, type, text_of(data)); break;
    case OMX_EventVendorSdCheckFailed: ZEL_Camera_Stop_Request(code, 0); break;
    case OMX_EventVendorEventFilesClosed: {
      // Lifts the suspension set when an event started. If motion is off for channel 0, recording
      // kind 2 is then requested by message, so that it is not started on the sink's own thread.
      int32_t resume = 0;
      set_config(c->motion, OMX_IndexVendorConfigMotionPause, &resume);
      if (c->motion_flag[0] == 0) ZEL_Camera_Record_Request(2);
      break;
    }
    default: break;
  }
  return OMX_ErrorNone;
}

OMX_ERRORTYPE zel_camera_omx_jpegencEventHandler(OMX_HANDLETYPE, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2,
                                                 OMX_PTR data) {
  auto* c = static_cast<OMX_Camera_AppPriv*>(app);
  if (is_complete(e, d1, true)) {
    post(c, ZEL_SEM_JPEGENC);
  } else if (e == OMX_EventVendorFrameDone) {
    hand_back(c, d1, d2);
  } else if (e == OMX_EventVendorSdCheckFailed) {
    ZEL_Camera_Stop_Request(static_cast<int32_t>(d2), 0);
  } else if (e == OMX_EventVendorSnapshotWritten) {
    ZEL_ETC_File_Notice_Send(static_cast<int32_t>(d1), text_of(data));
  } else if (e == OMX_EventVendorBurstDone) {
    // The components leave burst mode before the UI hears that the burst is done, and event_kind
    // then returns to 0 so that new events can be accepted.
    zel_camera_omx_auto_capture_end();
    ZEL_UI_Auto_Capture_Done_Send(static_cast<int32_t>(d1));
    c->event_kind = 0;
  } else if (e == OMX_EventError && d1 == static_cast<OMX_U32>(OMX_ErrorContentPipeOpenFailed)) {
    // Only a file that could not be opened is reported as a failed capture; other component errors
    // are ignored here.
    ZEL_UI_Capture_Failed_Send(static_cast<int32_t>(d2));
  }
  return OMX_ErrorNone;
}

OMX_ERRORTYPE zel_camera_omx_motionEventHandler(OMX_HANDLETYPE, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32,
                                                OMX_PTR) {
  auto* c = static_cast<OMX_Camera_AppPriv*>(app);
  if (is_complete(e, d1, true)) {
    post(c, ZEL_SEM_MOTION);
  } else if (e == OMX_EventVendorMotionDetected && d1 < ZEL_OMX_MAX_CAMERAS) {
    // d1 has been checked above, because it indexes event_running[].
    const int32_t kind = c->event_kind.load();
    const int32_t running = c->event_running[d1].load();
    const int32_t sd = c->sd_status.load();
    // A detection counts if no event runs or this camera's channel is not yet part of one, and
    // only with sd_status 1. With kind 2 and flags 1 and 0, camera 0 is ignored and camera 1 still
    // asks for its event. Only a request is sent, so the recording does not start on this thread.
    if ((kind == 0 || running == 0) && sd == 1) ZEL_Camera_Event_Channel_Request(static_cast<int32_t>(d1));
  }
  return OMX_ErrorNone;
}
