// The camera command dispatcher and the application state it keeps.
#include "recorder/app/zel_camera_command.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "board/board.h"
#include "platform/zel_error_codes.h"
#include "platform/zel_log.h"
#include "platform/zel_message.h"
#include "platform/zel_mixer.h"
#include "platform/zel_rtc.h"
#include "platform/zel_sem.h"
#include "platform/zel_status_block.h"
#include "platform/zel_time.h"
#include "recorder/app/zel_camera_omx_client.h"
#include "recorder/app/zel_message_sender.h"
#include "recorder/app/zel_recorder_app.h"
#include "recorder/components/omx_mux_sink_component.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "recorder/components/shared/zel_rear_attach.h"
#include "recorder/components/shared/zel_sd_status.h"

namespace {

// Channel selector the stop calls below pass to reach all channels at once; it is a selector and
// not a camera index.
constexpr int32_t kAll = 4;
// Success in a reply is 1. A result of 0 is a failure without a code of its own (a graph that did
// not open, an unknown card status) or, for a file close, a switch still in progress, so compare
// with kOk and not with 0.
constexpr int32_t kOk = 1;
constexpr int32_t code(uint32_t c) { return static_cast<int32_t>(c); }

// The state field drives nearly every check below: 0 no graph, 1 graph built but stopped, 2 graph
// running. The struct is plain unlocked data; only its state is mirrored into an atomic.
ZEL_Camera_App_State g_app{};
// The one word other threads read (the controller link's state query).
std::atomic<int32_t> g_state_word{0};
// The last sample and the last GPS record taken while the graph ran; the copy requests and the
// copy getters hand them out.
GSensorSample g_gsensor{};
GpsRecord g_gps{};
// Milliseconds; cmd_off multiplies by 1000 for the sleep, so 500 becomes 500000 microseconds.
std::atomic<int32_t> g_off_pause_ms{500};

enum { kReadyUI, kReadyETC, kReadyGSensor, kReadyGPS, kReadyAudio, kReadyCount };
// One semaphore per helper. The slots are null before the init and after the deinit, and a post or
// wait on a null slot returns at once.
std::atomic<zel_sem_t*> g_ready[kReadyCount];

// Changes both copies of the state together. Assigning g_app.state alone would leave readers of
// the atomic word with the old state.
void set_state(int32_t s) {
  g_app.state = s;
  g_state_word.store(s);
}

// Can be null, for instance after a quit. run_handler turns away everything but a quit while it is
// null, which is why many handlers use the pointer unchecked; code called from elsewhere has to
// test it.
OMX_Camera_AppPriv* client() { return zel_camera_omx_get_client(); }
int32_t channels() { return zel_camera_omx_channel_count(); }
bool recording() { return client() != nullptr && client()->recording_kind != 0; }
bool event_running() { return client() != nullptr && client()->event_kind != 0; }
bool motion_on_any() {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return false;
  for (int i = 0; i < channels(); ++i)
    if (c->motion_flag[i]) return true;
  return false;
}
// Without a client this gives 0, which sd_check reports as a missing card.
int32_t sd_status() { return client() != nullptr ? client()->sd_status.load() : 0; }

// The SD check of the recording requests: 0 when it passes, else the code.
int32_t sd_check() {
  // The status is atomic and can change at any moment, so it is read once and the same value
  // serves the test and the switch.
  const int32_t sd = sd_status();
  if (sd == 1 && g_app.state == 2) return 0;
  switch (sd) {
    case 0: return code(ZEL_CMD_ERROR_NO_SDCARD);
    // Reached only when the card is ready but the graph is not running, since the line above
    // already passed a ready card in state 2.
    case 1: return code(ZEL_CMD_ERROR_INVALID_STATE);
    case -2: return code(ZEL_CMD_ERROR_SDCARD_NO_MOUNT);
    case -3: return code(ZEL_CMD_ERROR_SDCARD_NOT_SUPPORT_FILESYTEM);
    case -4: return code(ZEL_CMD_ERROR_SDCARD_READ_ONLY);
    case -5: return code(ZEL_CMD_ERROR_SDCARD_BROKEN_FILESYTEM);
    default: return -1;  // unknown status: refused without a code of its own
  }
}
// The result a failed SD check writes (the unknown status leaves 0).
int32_t sd_result(int32_t check) { return check == -1 ? 0 : check; }

// A recording the store cannot keep (its card's store layout cannot be
// read) is refused before a sink names a file for it: 0, or the code.
int32_t store_check(int32_t rec_type) {
  // The record type decides the store zone, and only an answer of exactly 1 lets the recording go
  // on.
  const int zone = omx_cdkmux_store_zone(rec_type);
  if (ZEL_Camera_App_Store_Can_Record(zone) == 1) return 0;
  ZEL_LOGF(ZEL_LOG_ERROR, stdout, "the card's recording store cannot record into zone %d: the recording is refused\n",
           zone);
  return code(ZEL_CMD_ERROR_FORMAT_ERROR);
}

// Sends a disable just to the channels whose flag is set, so channels without motion detection get
// no request.
void motion_off_everywhere() {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return;
  for (int i = 0; i < channels(); ++i)
    if (c->motion_flag[i]) zel_camera_omx_motion_enable(i, 0);
}

// Uses the client unchecked, so the caller tests it first. The initializer below is positional:
// its order has to follow the fields of the block type.
void fill_camera_block(ZEL_Camera_Video_Block* out, int cam) {
  OMX_Camera_AppPriv* c = client();
  const ZEL_Camera_Omx_Camera& k = c->camera[cam];
  *out = {k.frame_rate, k.bitrate, k.width, k.height, k.spare, k.pixel_format, k.iframe_interval};
}

// The On reply (types 2 and 9), also w4.. of the auto start.
void fill_on_reply(ZEL_Camera_Open_Payload* p) {
  // State and camera count are filled even without a client. The loop runs to the maximum number
  // of cameras and not to channels(), so the blocks of cameras not in use are filled too.
  OMX_Camera_AppPriv* c = client();
  p->camera_state = g_app.state;
  p->camera_count = channels();
  if (c == nullptr) return;
  for (int i = 0; i < ZEL_OMX_MAX_CAMERAS; ++i) fill_camera_block(&p->camera[i], i);
  p->audio_channels = c->audio.channels;
  p->bits_per_sample = c->audio.bits_per_sample;
  p->audio_bitrate = c->audio.bitrate;
  p->sampling_rate = c->audio.sample_rate;
  p->audio_input_type = c->audio.input_type;
}

// Copies the client's audio settings into the application state, so that both agree after an open
// or a change of the audio bitrate.
void cache_audio() {
  OMX_Camera_AppPriv* c = client();
  g_app.audio_channels = c->audio.channels;
  g_app.bits_per_sample = c->audio.bits_per_sample;
  g_app.audio_bitrate = c->audio.bitrate;
  g_app.sample_rate = c->audio.sample_rate;
  g_app.audio_input_type = c->audio.input_type;
}

// ---- Handlers; each writes its result into its payload ----

void cmd_info(ZEL_Camera_Info_Payload* p) {
  // Answers in any state. The stream settings come from the client, while the preview values at
  // the end are those last kept in g_app.
  OMX_Camera_AppPriv* c = client();
  p->camera_state = g_app.state;
  p->result = kOk;
  if (c != nullptr) {
    p->audio_channels = c->audio.channels;
    p->bits_per_sample = c->audio.bits_per_sample;
    p->audio_bitrate = c->audio.bitrate;
    p->sampling_rate = c->audio.sample_rate;
    p->audio_input_type = c->audio.input_type;
    for (int i = 0; i < ZEL_OMX_MAX_CAMERAS; ++i) fill_camera_block(&p->camera[i], i);
  }
  p->preview_on = g_app.preview_on;
  p->display_mode = g_app.display_mode;
  p->display_device = g_app.output_type;
}

// Builds the graph and moves to state 1; gives kOk, or 0 with the state left as it was. A null p
// means the caller needs no reply filled, as in turn_on, which fills its own later.
int32_t open_graph(ZEL_Camera_Open_Payload* p) {
  board_marker("@@@@ [CAMERA OMXIL OPEN PROCESS START]\n");
  // If the initialization fails, the open is not tried. The finish marker is written on this path
  // as well, so each start marker has its partner.
  if (zel_camera_omx_initialize() != 0 || zel_camera_omx_open() != 0) {
    board_marker("@@@@ [CAMERA OMXIL OPEN PROCESS FINISH]\n");
    return 0;
  }
  set_state(1);
  OMX_Camera_AppPriv* c = client();
  // Each open sets the key frame interval to the frame rate, so a camera at 30 frames per second
  // gets an interval of 30.
  for (ZEL_Camera_Omx_Camera& k : c->camera) k.iframe_interval = k.frame_rate;
  cache_audio();
  // Filled after set_state(1), so the reply carries the new state.
  if (p != nullptr) fill_on_reply(p);
  board_marker("@@@@ [CAMERA OMXIL OPEN PROCESS FINISH]\n");
  return kOk;
}

// Only a closed graph is opened; an open one and a running one are refused with different codes,
// so the sender can tell them apart.
void cmd_open(ZEL_Camera_Open_Payload* p) {
  if (g_app.state == 1)
    p->result = code(ZEL_CMD_ERROR_SAME_STATE);
  else if (g_app.state == 2)
    p->result = code(ZEL_CMD_ERROR_INVALID_OPERATION);
  else
    p->result = open_graph(p);
  // Read after the attempt, so a failed open reports the state it left behind.
  p->camera_state = g_app.state;
  p->camera_count = channels();
}

// Closes the graph (state 1 or 2 to 0); false when there was none.
bool close_graph() {
  // A running graph is stopped before its parts are freed, and the state steps from 2 through 1 to
  // 0 along with it. Callers that need to know whether it ran must read the state before this
  // call.
  if (g_app.state == 0) return false;
  if (g_app.state == 2) {
    zel_camera_omx_stop_all();
    g_app.preview_on = 0;
    set_state(1);
  }
  zel_camera_omx_free_all();
  set_state(0);
  return true;
}

void cmd_close(ZEL_Camera_Close_Payload* p) {
  p->result = close_graph() ? kOk : code(ZEL_CMD_ERROR_SAME_STATE);
  p->camera_state = g_app.state;
}

// Accepted in any state. The choice goes to the client, which works with it, and to g_app, which
// keeps it for readers of the application state.
void cmd_mux_type(ZEL_Camera_Value_Payload* p) {
  if (p->value < 0 || p->value > 1) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  if (client() != nullptr) client()->mux_selector = p->value;
  g_app.mux_selector = p->value;
  p->result = kOk;
}

void cmd_off(ZEL_Camera_Off_Payload* p) {
  // Stops the graph but keeps it built: the state goes to 1, so a later "on" can start it without
  // a new open. Motion holds and detection are ended before the streams stop.
  if (g_app.state == 2) {
    zel_camera_omx_motion_release_all();
    motion_off_everywhere();
    zel_camera_omx_stop_all();
    set_state(1);
    g_app.preview_on = 0;
    client()->preview_flag = 0;
    // Both counters belong to the event being ended. Left as they were, they would make the next
    // event's file closes count from the wrong number.
    g_app.motion_to_event = 0;
    g_app.closes_counted = 0;
    p->result = kOk;
  } else {
    p->result = code(g_app.state == 1 ? ZEL_CMD_ERROR_SAME_STATE : ZEL_CMD_ERROR_INVALID_OPERATION);
  }
  p->camera_state = g_app.state;
  // The pause also follows a refusal. It runs in the dispatcher before the reply is sent, so it
  // delays the sender and the requests queued behind this one.
  ZEL_Sleep_Usec(static_cast<useconds_t>(g_off_pause_ms.load()) * 1000);
}

// Replaces values that were not set by defaults and stores them back: preview 0 becomes 1, display
// mode -1 becomes 0, output type 0 becomes 1. After an "off", which clears preview_on, the next
// "on" therefore shows the preview again.
void apply_preview() {
  const int32_t on = g_app.preview_on == 0 ? 1 : g_app.preview_on;
  const int32_t mode = g_app.display_mode == -1 ? 0 : g_app.display_mode;
  const int32_t type = g_app.output_type == 0 ? 1 : g_app.output_type;
  g_app.preview_on = on;
  g_app.display_mode = mode;
  g_app.output_type = type;
  zel_camera_omx_preview(on, mode, type, g_app.display_channel_at_start);
}

// Type 9 on any payload of the On reply's shape; true when the graph runs.
bool turn_on(ZEL_Camera_Open_Payload* p) {
  if (g_app.state == 2) {
    // The reply carries the state, which the UI takes also from a refusal.
    p->result = code(ZEL_CMD_ERROR_SAME_STATE);
    fill_on_reply(p);
    return false;
  }
  // The rear camera's attach check before "on" may have changed the camera
  // count since "open": components made for another count would be
  // tunnelled to nothing and never reach Idle, so they are made again.
  if (g_app.state == 1 && client() != nullptr && client()->graph_cameras != zel_camera_omx_camera_count())
    close_graph();
  // Lets "on" work from a closed graph too: state 0 is opened first. The open gets no payload
  // because each way out of this function fills the reply itself.
  if (g_app.state == 0 && open_graph(nullptr) != kOk) {
    p->result = 0;
    fill_on_reply(p);
    return false;
  }
  // A size or rate changed since the store started names the records of
  // this run: their list entries describe the streams as recorded.
  ZEL_Camera_App_Store_File_Info();
  if (zel_camera_omx_start() != 0) {
    // What was created goes with the failed start: state 0 means no graph.
    zel_camera_omx_abandon_graph();
    set_state(0);
    p->result = 0;
    fill_on_reply(p);
    return false;
  }
  set_state(2);
  // Runs once the graph has started; the reply is filled after it and so carries state 2.
  apply_preview();
  p->result = kOk;
  fill_on_reply(p);
  return true;
}

void cmd_on(ZEL_Camera_Open_Payload* p) { turn_on(p); }

// Stops a running recording on every channel, waiting for its files; the
// kind it had.
int32_t stop_recording_waiting() {
  // The kind is read before the stop, so the caller learns what was running whatever the stop does
  // to the field; 0 means nothing was.
  const int32_t kind = client()->recording_kind;
  if (kind != 0) zel_camera_omx_stop_recording(kAll, 1);
  return kind;
}

void cmd_event(ZEL_Camera_Event_Info* p) {
  // Starts an event recording or, while a motion event runs, first makes that one give way. The
  // first case ends here; the second ends in cmd_file_closed, once the old event's files have
  // closed.
  const int32_t check = sd_check();
  if (check != 0) {
    p->result = sd_result(check);
    return;
  }
  OMX_Camera_AppPriv* c = client();
  // Causes run from 1 to 3. Only cause 2 has its channel checked, and a channel equal to the
  // channel count passes: with two channels 0, 1 and 2 are accepted.
  if (p->cause < 1 || p->cause > 3 || (p->cause == 2 && (p->channel < 0 || p->channel > channels()))) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  if (event_running() && p->cause != 2) {
    // Only cause 1 may take over a running event, only when that event is not itself of kind 1,
    // and only once: a non-zero motion_to_event means a takeover is already waiting for its files.
    if (g_app.motion_to_event != 0 || c->event_kind == 1 || p->cause != 1) {
      p->result = code(ZEL_CMD_ERROR_DONOT_EVENT_RECORDING_COMPLETE);
      return;
    }
    const int mask = muxer_get_flag(0);
    const int32_t both = std::min(zel_status_rec_channel_count(channels()), channels());
    // Goes on only when the flags cover the channels being recorded. With two of them a mask of 1
    // is refused and 3 goes on; with one, 1 is enough.
    if (mask == 0 || (mask == 1 && both == 2)) {
      ZEL_LOGF(ZEL_LOG_INFO, stdout, "MOTION_TO_EVENT canceled\n");
      p->result = code(ZEL_CMD_ERROR_INVALID_STATE);
      return;
    }
    // Stops without waiting (last argument 0), because the wait would block the dispatcher. The
    // two stop types used here are the ones on which cmd_file_closed starts the new event.
    zel_camera_omx_stop_event_recorde(motion_on_any() ? static_cast<int32_t>(MUX_REC_STOP_HOLD) : 11, kAll, 0);
    // Counts the request itself, so the counter starts at 1 and reaches the channel count one
    // close report before the last.
    ++g_app.motion_to_event;
    p->result = kOk;
    return;
  }
  // Asked before anything is stopped, so a refusal leaves a running recording as it is.
  if (const int32_t refused = store_check(p->cause == 2 ? MUX_REC_MOTION : MUX_REC_IMPACT); refused != 0) {
    p->result = refused;
    return;
  }
  // Tells the sender which kind of recording was interrupted, 0 for none.
  p->spare = stop_recording_waiting();
  zel_camera_omx_start_event_recording(p->channel, p->cause);
  p->result = kOk;
  // Kinds 1 and 3 hold motion detection on all channels while they run. Stop, off and the end of
  // the event release the holds, and a new way to end an event has to do so too.
  if (c->event_kind == 1 || c->event_kind == 3) zel_camera_omx_motion_hold_all();
}

void cmd_preview(ZEL_Camera_Preview_Payload* p) {
  if (g_app.state != 2) {
    p->result = code(ZEL_CMD_ERROR_INVALID_STATE);
    return;
  }
  if (p->on < 0 || p->on > 1 || p->display_mode < 0 || p->display_mode > 7) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  // The client checks the values it alone can judge, and g_app changes only after it has accepted
  // them, so a refused request leaves the kept preview settings untouched.
  if (zel_camera_omx_preview(p->on, p->display_mode, p->display_device, p->extra) != 0) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  g_app.preview_on = p->on;
  // Read back from the client and not taken from the request, so g_app holds the output that is
  // really in use.
  g_app.output_type = client()->output_type;
  g_app.display_mode = p->display_mode;
  p->result = kOk;
}

void cmd_record(ZEL_Camera_Record_Payload* p) {
  const int32_t check = sd_check();
  if (check != 0) {
    p->result = sd_result(check);
    return;
  }
  if (p->kind != 1 && p->kind != 2) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  // A normal recording shares the graph with nothing else: an event or enabled motion detection on
  // a single channel is enough to refuse it. cmd_auto_start switches motion off beforehand for
  // this reason.
  if (recording() || event_running() || motion_on_any()) {
    p->result = code(ZEL_CMD_ERROR_INVALID_OPERATION);
    return;
  }
  if (const int32_t refused = store_check(MUX_REC_CONTINUOUS); refused != 0) {
    p->result = refused;
    return;
  }
  p->result = zel_camera_omx_start_recording(p->kind) == 0 ? kOk : code(ZEL_CMD_ERROR_INVALID_PARAMETER);
  p->audio_on = client()->audio_onoff;
}

// The close codes of a file whose event ended (stopped, or at its end).
bool ends_event(int32_t type) {
  // MUX_REC_STOP_HOLD and 11 are absent on purpose: they close an event that gives way to another,
  // and cmd_file_closed treats them separately.
  switch (type) {
    case MUX_REC_IMPACT:
    case MUX_REC_USER:
    case MUX_REC_MOTION:
    case MUX_REC_MOTION_IMPACT:
    case MUX_REC_MOTION_OTHER: return true;
    default: return false;
  }
}

// The event-close reports waiting on the camera queue for their handler.
int32_t queued_event_closes() {
  // Counts without removing anything. The queue stays locked for the whole walk, since a node
  // taken off by another thread would break the chain.
  ZEL_Message_Queue* q = ZEL_Message_Queue_Get_Camera();
  if (q == nullptr) return 0;
  int32_t n = 0;
  ZEL_Message_Queue_Lock(q);
  for (const ZEL_Message_Node* node = q->head; node != nullptr; node = node->next) {
    const ZEL_Message* m = node->message;
    // The same conditions under which the dispatcher passes a report on to cmd_file_closed. A
    // report counted here but not handled there would leave the counter too high, and the close of
    // a later event would be taken for an old one.
    if (m->type != ZEL_MSG_FILE_CLOSED || m->msg_class != ZEL_MESSAGE_CLASS_REQUEST ||
        m->sender_id != ZEL_SENDER_ID_RECORDER || m->payload == nullptr ||
        m->payload_size < static_cast<int32_t>(sizeof(ZEL_Camera_File_Closed_Payload)))
      continue;
    if (ends_event(static_cast<const ZEL_Camera_File_Closed_Payload*>(m->payload)->type)) ++n;
  }
  ZEL_Message_Queue_Unlock(q);
  return n;
}

// Ends a recording and an event, waiting for the files of each, and returns their names. With
// nothing running it still succeeds and resets the event counters.
void cmd_stop(ZEL_Camera_Stop_Payload* p) {
  if (g_app.state != 2) {
    p->result = code(ZEL_CMD_ERROR_INVALID_STATE);
    return;
  }
  OMX_Camera_AppPriv* c = client();
  if (recording()) {
    char name[sizeof p->first_name] = {};
    // The name is fetched while the recording still runs, before the stop can change it. One byte
    // less than the field is copied, so the last byte of the payload stays as the sender set it.
    zel_camera_omx_get_record_name(0, name);
    memcpy(p->first_name, name, sizeof name - 1);
    zel_camera_omx_stop_recording(kAll, 1);
    // Flushes written data out to the card before the reply, so the sender hears of the stop only
    // after the sync has run.
    const char* const argv[] = {"sync", nullptr};
    board_run(argv);
  }
  if (event_running()) {
    char name[MUX_SINK_PATH_SIZE] = {};
    zel_camera_omx_get_event_name(0, name);
    memcpy(p->second_name, name, sizeof p->second_name - 1);
    // Kept because the field is cleared two lines below, and the clean-up for kind 2 still depends
    // on it.
    const int32_t kind = c->event_kind;
    // With motion detection still on, the files are closed with the motion type; otherwise the
    // type is 0. Unlike the takeover in cmd_event, this stop waits.
    zel_camera_omx_stop_event_recorde(motion_on_any() ? static_cast<int32_t>(MUX_REC_MOTION_OTHER) : 0, kAll, 1);
    c->event_kind = 0;
    zel_camera_omx_motion_release_all();
    if (kind == 2)
      for (int i = 0; i < channels(); ++i)
        if (c->motion_flag[i]) {
          zel_camera_omx_motion_clear_hold(i);
          c->event_running[i] = 0;
        }
  }
  g_app.motion_to_event = 0;
  g_app.closes_counted = 0;
  // The files the stop waited for have reported their closes, but those
  // reports wait behind the requests queued before them, and one of these
  // may start the next event: they must not end that one.
  g_app.closes_of_stopped_events = queued_event_closes();
  p->result = kOk;
}

// Only while the graph is built but stopped, so a name does not change under a running recording.
void cmd_file_name(ZEL_Camera_File_Name_Payload* p) {
  if (g_app.state != 1) {
    p->result = code(ZEL_CMD_ERROR_INVALID_STATE);
    return;
  }
  if (p->name[0] == '\0') {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  memcpy(client()->file_name, p->name, sizeof p->name);
  // The sender's name may fill its field without a terminator, so one is forced here.
  client()->file_name[sizeof client()->file_name - 1] = '\0';
  p->result = kOk;
}

bool valid_camera(int32_t cam) { return cam >= 0 && cam < channels(); }

// Types 22-24: the graph is closed first; true when the change may go on.
bool reconfigure_close(int32_t* result) {
  // Nothing to close, so a change made without a graph passes at once.
  if (g_app.state == 0) return true;
  if (!close_graph()) {
    *result = code(ZEL_CMD_ERROR_INVALID_STATE);
    return false;
  }
  return true;
}

// The reply is thrown away. Whether the graph really runs afterwards shows only in g_app.state.
void run_on() {
  ZEL_Camera_Open_Payload on{};
  turn_on(&on);
}

void cmd_recording_config(ZEL_Camera_Recording_Config_Payload* p) {
  // All values are checked before the graph is closed, so a bad request does not interrupt what is
  // running.
  if (!valid_camera(p->camera) || p->width <= 0 || p->height <= 0 || p->frame_rate <= 0 || p->iframe_interval < 0 ||
      p->bitrate <= 0) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  if (!reconfigure_close(&p->result)) {
    if (p->restart == 1) run_on();
    return;
  }
  // Each value goes to the client, which builds the next graph from it, and to the shared
  // configuration; changing only one would leave them disagreeing.
  ZEL_Camera_Omx_Camera& k = client()->camera[p->camera];
  k.width = p->width, k.height = p->height, k.frame_rate = p->frame_rate;
  k.iframe_interval = p->iframe_interval, k.bitrate = p->bitrate;
  ZEL_Camera_Config_Set_Camera_Size(p->camera, p->width, p->height);
  ZEL_Camera_Config_Set_Frame_Rate(p->camera, p->frame_rate);
  ZEL_Camera_Config_Set_Iframe_Interval(p->camera, p->iframe_interval);
  ZEL_Camera_Config_Set_Bitrate(p->camera, p->bitrate);
  p->result = kOk;
  // The result is already set and does not depend on this restart. A restart of 1 also starts a
  // graph that was not running before.
  if (p->restart == 1) run_on();
}

void cmd_resolution(ZEL_Camera_Resolution_Payload* p) {
  if (!valid_camera(p->camera) || p->width <= 0 || p->height <= 0) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  // Has to be read before the close, which sets the state to 0. Only a running graph is brought
  // back; one that was merely open stays closed until the next open or "on".
  const bool was_running = g_app.state == 2;
  if (!reconfigure_close(&p->result)) return;
  client()->camera[p->camera].width = p->width;
  client()->camera[p->camera].height = p->height;
  ZEL_Camera_Config_Set_Camera_Size(p->camera, p->width, p->height);
  p->result = kOk;
  if (was_running) run_on();
}

void cmd_frame_rate(ZEL_Camera_Frame_Rate_Payload* p) {
  if (!valid_camera(p->camera) || p->frame_rate <= 0 || p->frame_rate > 60) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  const bool was_running = g_app.state == 2;
  if (!reconfigure_close(&p->result)) return;
  client()->camera[p->camera].frame_rate = p->frame_rate;
  // The key frame interval follows the new rate, as in open_graph: a change to 15 frames per
  // second also sets an interval of 15.
  client()->camera[p->camera].iframe_interval = p->frame_rate;
  ZEL_Camera_Config_Set_Frame_Rate(p->camera, p->frame_rate);
  ZEL_Camera_Config_Set_Iframe_Interval(p->camera, p->frame_rate);
  p->result = kOk;
  if (was_running) run_on();
}

void cmd_video_bitrate(ZEL_Camera_Video_Bitrate_Payload* p) {
  // Unlike size and frame rate, this is stored without rebuilding the graph, and so is accepted
  // only while nothing streams.
  if (g_app.state != 1) {
    p->result = code(ZEL_CMD_ERROR_INVALID_STATE);
    return;
  }
  if (!valid_camera(p->camera) || p->bitrate <= 0) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  ZEL_Camera_Config_Set_Bitrate(p->camera, p->bitrate);
  client()->camera[p->camera].bitrate = p->bitrate;
  p->result = kOk;
}

void cmd_audio_bitrate(ZEL_Camera_Audio_Bitrate_Payload* p) {
  if (g_app.state != 1) {
    p->result = code(ZEL_CMD_ERROR_INVALID_STATE);
    return;
  }
  OMX_Camera_AppPriv* c = client();
  // The number of rate steps depends on the codec: codec 2 takes indexes 0 to 16, codec 1 takes 0
  // to 13. For other codecs the limit is 0 and each index is refused.
  const int32_t limit = c->audio_codec == 2 ? 17 : (c->audio_codec == 1 ? 14 : 0);
  if (p->rate_index < 0 || p->rate_index >= limit) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  zel_camera_omx_set_audio_bitrate(p->rate_index);
  // The client turns the index into real settings, so the reply is read back from it and the
  // cached copy is renewed.
  p->bits_per_sample = c->audio.bits_per_sample;
  p->sampling_rate = c->audio.sample_rate;
  p->channels = c->audio.channels;
  p->bitrate = c->audio.bitrate;
  cache_audio();
  p->result = kOk;
}

void cmd_audio_onoff(ZEL_Camera_Value_Payload* p) {
  if (!(g_app.state == 1 || (g_app.state == 2 && !recording()))) {
    p->result = code(ZEL_CMD_ERROR_INVALID_STATE);
    return;
  }
  if (p->value < 0 || p->value > 1) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  zel_camera_omx_set_audio_onoff(p->value);
  p->result = kOk;
}

void cmd_audio_mute(ZEL_Camera_Value_Payload* p) {
  if (p->value < 0 || p->value > 1) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  // The flag is kept even when the request is then refused for want of a graph; only the step of
  // applying it needs one.
  if (client() != nullptr) client()->mute = p->value;
  if (g_app.state == 0) {
    p->result = code(ZEL_CMD_ERROR_INVALID_STATE);
    return;
  }
  zel_camera_omx_set_mute();
  p->result = kOk;
}

void cmd_audio_codec(ZEL_Camera_Value_Payload* p) {
  if (g_app.state != 1) {
    p->result = code(ZEL_CMD_ERROR_INVALID_STATE);
    return;
  }
  // Only the selectors the client can configure the encoder for.
  if (p->value != 1 && p->value != 2 && p->value != 4) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  client()->audio_codec = p->value;
  p->result = kOk;
}

void cmd_video_codec(ZEL_Camera_Value_Payload* p) {
  if (g_app.state != 1) {
    p->result = code(ZEL_CMD_ERROR_INVALID_STATE);
    return;
  }
  client()->video_codec = p->value;
  g_app.video_codec = p->value;
  p->result = kOk;
}

void cmd_audio_input(ZEL_Camera_Value_Payload* p) {
  if (g_app.state != 1) {
    p->result = code(ZEL_CMD_ERROR_INVALID_STATE);
    return;
  }
  if (p->value < 0 || p->value > 1) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  client()->audio.input_type = p->value;
  g_app.audio_input_type = p->value;
  p->result = kOk;
}

void cmd_keyframe(ZEL_Camera_Keyframe_Payload* p) {
  if (g_app.state != 1) {
    p->result = code(ZEL_CMD_ERROR_INVALID_STATE);
    return;
  }
  if (p->interval < 0 || p->camera < 0 || p->camera > channels()) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  // A camera equal to the channel count means all of them. With two channels, camera 2 gives the
  // range 0 to 1 and camera 1 gives just 1 to 1.
  const int first = p->camera == channels() ? 0 : p->camera;
  const int last = p->camera == channels() ? channels() - 1 : p->camera;
  for (int i = first; i <= last; ++i) {
    ZEL_Camera_Config_Set_Iframe_Interval(i, p->interval);
    client()->camera[i].iframe_interval = p->interval;
  }
  p->result = kOk;
}

void cmd_motion_onoff(ZEL_Camera_Motion_OnOff_Payload* p) {
  if (g_app.state != 2) {
    p->result = code(ZEL_CMD_ERROR_INVALID_STATE);
    return;
  }
  const int32_t check = sd_check();
  if (check != 0) {
    p->result = sd_result(check);
    return;
  }
  // Channel 2 stands for both. Channels 0 and 1 have to exist: with a single channel, 1 is refused
  // while 2 is accepted.
  if (p->channel < 0 || p->channel > 2 || (p->channel < 2 && p->channel >= channels()) || p->on < 0 || p->on > 1) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  OMX_Camera_AppPriv* c = client();
  // Checked for a single channel only, since with channel 2 the two flags may differ and the
  // request can still change one of them.
  if (p->channel < 2 && c->motion_flag[p->channel] == p->on) {
    p->result = code(ZEL_CMD_ERROR_SAME_PARAMETER);
    return;
  }
  // Motion detection and normal recording exclude each other, so a running recording is stopped,
  // without waiting for its files.
  if (recording()) zel_camera_omx_stop_recording(kAll, 0);
  p->spare = c->recording_kind;
  zel_camera_omx_motion_enable(p->channel, p->on);
  // The reply carries the flag as it stands after the call, which need not be the one asked for.
  // For both channels, channel 0 speaks.
  p->on = c->motion_flag[p->channel == 2 ? 0 : p->channel];
  p->result = kOk;
}

void cmd_motion_param(ZEL_Camera_Motion_Param_Payload* p) {
  if (g_app.state != 1 && g_app.state != 2) {
    p->result = code(ZEL_CMD_ERROR_INVALID_STATE);
    return;
  }
  if (p->param.nCamera < 0 || p->param.nCamera >= ZEL_OMX_MAX_CAMERAS) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  p->result = zel_camera_omx_set_motion_param(p->param) == 0 ? kOk : code(ZEL_CMD_ERROR_INVALID_STATE);
}

void cmd_capture_jpeg(ZEL_Camera_Capture_JPEG_Payload* p) {
  const int32_t check = sd_check();
  if (check != 0) {
    p->result = sd_result(check);
    return;
  }
  if (p->selector < 0 || p->selector > 2) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  p->result = zel_camera_omx_capture(p->selector) == 0 ? kOk : code(ZEL_CMD_ERROR_INVALID_PARAMETER);
}

void cmd_auto_capture(ZEL_Camera_Auto_Capture_Payload* p) {
  const int32_t check = sd_check();
  if (check != 0) {
    p->result = sd_result(check);
    return;
  }
  if (p->selector < 0 || p->selector > 2 || p->count < 0) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  // A non-zero kind makes event_running() true, so cmd_record refuses recordings from here until
  // the kind is cleared.
  client()->event_kind = 4;
  p->result = zel_camera_omx_auto_capture(p->selector, p->count) == 0 ? kOk : code(ZEL_CMD_ERROR_INVALID_PARAMETER);
}

void cmd_auto_start(ZEL_Camera_Auto_Start_Payload* p) {
  int32_t* w = p->words;
  // Words read: 1 recording kind, 24 preview, 25 display mode, 26 output, 29 display channel.
  // Words written: 0 state, 3 result, 28 channel count and, on success, the stream settings from
  // word 4 on.
  int32_t mode = w[25];
  // A display mode other than 0 needs the rear camera attached (status 2); without it the mode
  // falls back to 0.
  if (mode != 0 && ZEL_ETC_Get_Rear_Camera_Attach() != 2) mode = 0;
  // Stored before turn_on, because apply_preview takes the preview settings from here and replaces
  // only those left unset.
  g_app.preview_on = w[24];
  g_app.display_mode = mode;
  g_app.output_type = w[26];
  g_app.display_channel_at_start = w[29];
  ZEL_Camera_Open_Payload on{};
  if (turn_on(&on)) {
    // Needed before cmd_record, which refuses while motion detection is on for a channel.
    motion_off_everywhere();
    ZEL_Camera_Record_Payload rec{0, w[1], 0};
    cmd_record(&rec);
    static_assert(sizeof(ZEL_Camera_Open_Payload) - sizeof(int32_t) * 4 <= sizeof(int32_t) * 19);
    // The camera blocks are copied first and the single words after them, so the later values
    // stand where the two might meet. The assertion above fixes at compile time that the copied
    // part fits its space.
    memcpy(&w[4], &on.camera, sizeof on.camera);
    w[18] = on.audio_channels, w[19] = on.bits_per_sample, w[20] = on.audio_bitrate, w[21] = on.sampling_rate;
    w[22] = client()->audio_onoff;
    w[24] = g_app.preview_on, w[25] = g_app.display_mode, w[26] = g_app.output_type;
    // Says that the graph runs. The outcome of the recording request stays in rec and is not part
    // of this word.
    w[3] = kOk;
  } else {
    w[3] = on.result;
  }
  w[0] = g_app.state;
  w[28] = channels();
}

// Ends the bookkeeping of an event on all channels: kind, counters, running flags and the motion
// holds taken when it began. Leaving the kind set would keep cmd_record refusing.
void clear_event_state() {
  OMX_Camera_AppPriv* c = client();
  c->event_kind = 0;
  g_app.motion_to_event = 0;
  g_app.closes_counted = 0;
  for (auto& f : c->event_running) f = 0;
  zel_camera_omx_motion_release_all();
}

void cmd_file_closed(ZEL_Camera_File_Closed_Payload* p) {
  // Terminated before the path is passed on as a string, since the sender may have filled the
  // whole field.
  p->path[sizeof p->path - 1] = '\0';
  ZEL_ETC_File_Notice_Send(p->type, p->path);
  // Taken in whatever state it comes: the reports are counted in their order.
  const bool stopped_before = ends_event(p->type) && g_app.closes_of_stopped_events > 0;
  if (stopped_before) --g_app.closes_of_stopped_events;
  if (g_app.state != 2) {
    p->result = code(ZEL_CMD_ERROR_INVALID_STATE);
    return;
  }
  const bool one_channel = zel_status_rec_channel_count(channels()) <= 1;
  switch (p->type) {
    case MUX_REC_STOP_HOLD:
    case 11:
      ++g_app.closes_counted;
      // With two channels a takeover starts with motion_to_event at 1. The first close finds both
      // counters at 1, raises motion_to_event to 2 and waits with result 0; the second finds the
      // count reached and goes on. With one channel the first close is enough.
      if (!one_channel && g_app.motion_to_event != channels() && g_app.closes_counted != channels()) {
        ++g_app.motion_to_event;
        p->result = 0;
        return;
      }
      // The old event's state is cleared before the new one starts; done afterwards, it would wipe
      // the marks of the event just begun.
      client()->event_kind = 0;
      for (auto& f : client()->event_running) f = 0;
      zel_camera_omx_start_event_recording(0, 1);
      g_app.motion_to_event = 0;
      g_app.closes_counted = 0;
      p->result = kOk;
      return;
    case MUX_REC_IMPACT:
    case MUX_REC_USER:
    case MUX_REC_MOTION:
    case MUX_REC_MOTION_IMPACT:
    case MUX_REC_MOTION_OTHER:
      p->result = kOk;
      if (stopped_before) {
        // The stop cleared that event's state. An event begun since keeps
        // its own, which only its own closes end.
        if (!event_running()) clear_event_state();
        return;
      }
      // An event ends only when each channel has closed its file. With two channels the first
      // report leaves the count at 1 and returns, and the second brings it to 2 and clears the
      // event.
      ++g_app.closes_counted;
      if (!one_channel && g_app.closes_counted != channels()) return;
      clear_event_state();
      return;
    default: p->result = kOk;
  }
}

void cmd_report_files(ZEL_Camera_Result_Payload* p) {
  p->result = 0;
  if (g_app.state != 2) return;
  for (int i = 0; i < channels(); ++i) {
    char name[MUX_SINK_PATH_SIZE] = {};
    zel_camera_omx_get_record_name(i, name);
    // A channel without a normal recording may still have an event file open, so that name is
    // tried next. A channel with neither sends no notice, and the result becomes 1 once at least
    // one was sent.
    if (name[0] == '\0') zel_camera_omx_get_event_name(i, name);
    name[511] = '\0';
    if (name[0] != '\0') {
      ZEL_ETC_Open_File_Name_Notice_Send(i, name);
      p->result = 1;
    }
  }
}

void cmd_event_seconds(ZEL_Camera_Value_Payload* p, bool pre) {
  if (g_app.state != 1) {
    p->result = code(ZEL_CMD_ERROR_INVALID_STATE);
    return;
  }
  // The shortest time accepted before or after an event is 10 seconds.
  if (p->value <= 9) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  (pre ? client()->pre_event_seconds : client()->post_event_seconds) = p->value;
  p->result = kOk;
}

void cmd_auto_recording_time(ZEL_Camera_Value_Payload* p) {
  if (p->value < 60) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  ZEL_Camera_Config_Set_File_Length(p->value);
  OMX_Camera_AppPriv* c = client();
  // Only a recording of kind 2 is cut and begun again. It is stopped first, waiting for its files,
  // so the new length applies from the start of the next file; a recording of kind 1 goes on.
  const bool restart = c != nullptr && c->recording_kind == 2;
  if (restart) zel_camera_omx_stop_recording(kAll, 1);
  if (c != nullptr) zel_camera_omx_set_file_length(p->value);
  if (restart) zel_camera_omx_start_recording(2);
  p->result = kOk;
}

void cmd_extend_display(ZEL_Camera_Value_Payload* p) {
  if (g_app.state != 1 && g_app.state != 2) {
    p->result = code(ZEL_CMD_ERROR_INVALID_STATE);
    return;
  }
  // Choosing the output already in use counts as an invalid parameter.
  if (p->value < 1 || p->value > 4 || p->value == client()->output_type) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  zel_camera_omx_set_output(p->value);
  g_app.output_type = client()->output_type;
  p->value = client()->output_type;
  p->result = kOk;
}

void cmd_display_mode(ZEL_Camera_Display_Mode_Payload* p) {
  if (g_app.state != 1 && g_app.state != 2) {
    p->result = code(ZEL_CMD_ERROR_INVALID_STATE);
    return;
  }
  // Only mode 7 uses the parameter, as the camera to show, so only then is its range checked. The
  // other modes leave the camera last chosen in g_app.
  if (p->mode < 0 || p->mode > 7 || (p->mode == 7 && (p->parameter < 0 || p->parameter >= ZEL_OMX_MAX_CAMERAS))) {
    p->result = code(ZEL_CMD_ERROR_INVALID_PARAMETER);
    return;
  }
  g_app.display_mode = p->mode;
  if (p->mode == 7) g_app.display_channel = p->parameter;
  zel_camera_omx_set_display_mode(p->mode, p->parameter);
  // The mode the client really took goes back in the reply, which may differ from the one asked
  // for.
  p->mode = client()->display_mode;
  p->result = kOk;
}

// Change number: channel w0 is switched on (w3 1) or off (w3 0); the
// recording channel count follows and a graph that was there is built again
// for it. The device is never rebooted for it (w4 stays 0).
void cmd_change_num(ZEL_Camera_Change_Num_Payload* p) {
  p->reboot = 0;
  if (p->num < 0 || p->num >= ZEL_OMX_MAX_CAMERAS || p->on_off < 0 || p->on_off > 1) {
    p->result = code(ZEL_CMD_ERROR_IS_OVER_MAX_CHANG_CAMERA_NUM);
    return;
  }
  // Switching on raises the count just far enough: with one channel, num 1 gives max(1, 2) = 2,
  // while num 0 with two channels leaves 2. Switching off gives 1, whichever channel was named.
  const int32_t count = p->on_off == 1 ? std::max(channels(), p->num + 1) : 1;
  const int32_t before = g_app.state;
  close_graph();
  // The new count is stored between the close and the rebuild, so the new graph is made for it. A
  // graph that ran is started again, one merely open is only opened, and without one nothing is
  // built.
  ZEL_Camera_Config_Set_Channel_Count(count);
  zel_status_store(&ZelCameraStatusBlock::rec_channel_count, count);
  if (before == 2)
    run_on();
  else if (before == 1)
    open_graph(nullptr);
  p->camera_state = g_app.state;
  p->preview_on = g_app.preview_on;
  p->result = kOk;
}

void cmd_set_gsensor(ZEL_Camera_GSensor_Payload* p) {
  // A sample that comes while the graph is not running is dropped, yet answered with success,
  // whereas cmd_set_gps answers 0 in the same case.
  if (g_app.state == 2) {
    zel_camera_omx_set_gsensor(p->sample);
    g_gsensor = p->sample;
  }
  p->result = kOk;
}

void cmd_set_gps(ZEL_Camera_GPS_Payload* p) {
  if (g_app.state != 2) {
    p->result = 0;
    return;
  }
  zel_camera_omx_set_gps(p->record);
  g_gps = p->record;
  p->result = kOk;
}

void cmd_storage_change(ZEL_Camera_Storage_Payload* p) {
  OMX_Camera_AppPriv* c = client();
  if (c != nullptr) {
    // Stored before the stops, so recording requests handled after this one already see the new
    // status. Any status but ready ends recordings, events and motion detection, without waiting
    // for files.
    c->sd_status = p->sd_status;
    if (p->sd_status != 1) {
      zel_camera_omx_stop_recording(kAll, 0);
      if (c->event_kind != 0) zel_camera_omx_stop_event_recorde(0, kAll, 0);
      zel_camera_omx_motion_release_all();
      motion_off_everywhere();
    }
  }
  // The recordings are stopped before the store lets go of the card: what
  // it still holds of them never reached the card and is dropped when the
  // store starts again on a ready card, whose start-up completes the record
  // the pull cut off.
  if (p->sd_status == kZelSdNoCard) {
    ZEL_Camera_App_Store_Lost();
  } else if (p->sd_status == kZelSdReady) {
    // Starts the store again only if it was lost before, so a repeated "ready" does no harm. The
    // error statuses touch neither branch and leave the store as it is.
    ZEL_Camera_App_Store_Restart_If_Lost();
  }
  p->result = kOk;
}

void cmd_time(ZEL_Camera_Time_Payload* p, bool event) {
  OMX_Camera_AppPriv* c = client();
  // The event request needs a running event and the recording request a running recording; without
  // one there is no time to report.
  const bool ok = c != nullptr && (event ? c->event_kind != 0 : c->recording_kind != 0);
  if (!ok || p->channel < 0 || p->channel >= channels()) {
    p->result = code(ZEL_CMD_ERROR_INVALID_OPERATION);
    return;
  }
  p->seconds = event ? zel_camera_omx_get_event_time(p->channel) : zel_camera_omx_get_record_time(p->channel);
  p->result = kOk;
}

void cmd_volume(ZEL_Camera_Volume_Payload* p) {
  // Any non-zero selector means the capture volume, 0 the playback volume.
  if (p->which != 0)
    ZEL_Audio_Mixer_Set_Capture_Volume(p->level);
  else
    ZEL_Audio_Mixer_Set_Playback_Volume(p->level);
  p->result = kOk;
}

// Closes the client and forces state 0, whatever was running. The dispatcher then returns false,
// which tells its caller to stop.
void cmd_quit(ZEL_Camera_Value_Payload* p) {
  zel_camera_omx_close();
  set_state(0);
  p->result = kOk;
}

template <typename T>
T* as(ZEL_Message* m) {
  // A larger payload is accepted and a smaller or missing one gives null. The handler is then
  // skipped, but the request is still answered, unchanged.
  if (m->payload == nullptr || m->payload_size < static_cast<int32_t>(sizeof(T))) return nullptr;
  return static_cast<T*>(m->payload);
}

// Runs the handler of a request whose payload has the type's size.
void run_handler(ZEL_Message* m) {
  // Word view for the few requests below that only clear one word; each tests the payload size
  // first, since the word index is not checked by itself.
  auto* w = static_cast<int32_t*>(m->payload);
  // After the quit the client is gone: what still arrives is answered
  // with its payload untouched.
  if (client() == nullptr && m->type != ZEL_MSG_QUIT) return;
// One case per request type, with the payload checked against the record its handler expects. A
// new request needs its case here or falls to the default and is answered untouched.
#define ZEL_HANDLE(TYPE, FN, REC)    \
  case TYPE:                         \
    if (auto* p = as<REC>(m)) FN(p); \
    break;
  switch (m->type) {
    ZEL_HANDLE(ZEL_MSG_CAMERA_INFO, cmd_info, ZEL_Camera_Info_Payload)
    ZEL_HANDLE(ZEL_MSG_CAMERA_OPEN, cmd_open, ZEL_Camera_Open_Payload)
    ZEL_HANDLE(ZEL_MSG_CAMERA_CLOSE, cmd_close, ZEL_Camera_Close_Payload)
    ZEL_HANDLE(ZEL_MSG_MUX_TYPE, cmd_mux_type, ZEL_Camera_Value_Payload)
    ZEL_HANDLE(ZEL_MSG_CAMERA_OFF, cmd_off, ZEL_Camera_Off_Payload)
    ZEL_HANDLE(ZEL_MSG_CAMERA_ON, cmd_on, ZEL_Camera_Open_Payload)
    ZEL_HANDLE(ZEL_MSG_EVENT, cmd_event, ZEL_Camera_Event_Info)
    ZEL_HANDLE(ZEL_MSG_PREVIEW, cmd_preview, ZEL_Camera_Preview_Payload)
    ZEL_HANDLE(ZEL_MSG_RECORD, cmd_record, ZEL_Camera_Record_Payload)
    ZEL_HANDLE(ZEL_MSG_STOP, cmd_stop, ZEL_Camera_Stop_Payload)
    ZEL_HANDLE(ZEL_MSG_FILE_NAME, cmd_file_name, ZEL_Camera_File_Name_Payload)
    ZEL_HANDLE(ZEL_MSG_RECORDING_CONFIG, cmd_recording_config, ZEL_Camera_Recording_Config_Payload)
    ZEL_HANDLE(ZEL_MSG_FRAME_RESOLUTION, cmd_resolution, ZEL_Camera_Resolution_Payload)
    ZEL_HANDLE(ZEL_MSG_FRAME_RATE, cmd_frame_rate, ZEL_Camera_Frame_Rate_Payload)
    ZEL_HANDLE(ZEL_MSG_VIDEO_BITRATE, cmd_video_bitrate, ZEL_Camera_Video_Bitrate_Payload)
    ZEL_HANDLE(ZEL_MSG_AUDIO_BITRATE, cmd_audio_bitrate, ZEL_Camera_Audio_Bitrate_Payload)
    ZEL_HANDLE(ZEL_MSG_AUDIO_ONOFF, cmd_audio_onoff, ZEL_Camera_Value_Payload)
    ZEL_HANDLE(ZEL_MSG_AUDIO_MUTE, cmd_audio_mute, ZEL_Camera_Value_Payload)
    ZEL_HANDLE(ZEL_MSG_AUDIO_CODEC, cmd_audio_codec, ZEL_Camera_Value_Payload)
    ZEL_HANDLE(ZEL_MSG_VIDEO_CODEC, cmd_video_codec, ZEL_Camera_Value_Payload)
    ZEL_HANDLE(ZEL_MSG_AUDIO_INPUT_TYPE, cmd_audio_input, ZEL_Camera_Value_Payload)
    ZEL_HANDLE(ZEL_MSG_KEYFRAME_INTERVAL, cmd_keyframe, ZEL_Camera_Keyframe_Payload)
    ZEL_HANDLE(ZEL_MSG_MOTION_ONOFF, cmd_motion_onoff, ZEL_Camera_Motion_OnOff_Payload)
    ZEL_HANDLE(ZEL_MSG_MOTION_PARAM, cmd_motion_param, ZEL_Camera_Motion_Param_Payload)
    ZEL_HANDLE(ZEL_MSG_CAPTURE_JPEG, cmd_capture_jpeg, ZEL_Camera_Capture_JPEG_Payload)
    ZEL_HANDLE(ZEL_MSG_AUTO_CAPTURE_JPEG, cmd_auto_capture, ZEL_Camera_Auto_Capture_Payload)
    ZEL_HANDLE(ZEL_MSG_AUTO_START, cmd_auto_start, ZEL_Camera_Auto_Start_Payload)
    ZEL_HANDLE(ZEL_MSG_FILE_CLOSED, cmd_file_closed, ZEL_Camera_File_Closed_Payload)
    ZEL_HANDLE(ZEL_MSG_OPEN_FILE_NAMES, cmd_report_files, ZEL_Camera_Result_Payload)
    ZEL_HANDLE(ZEL_MSG_AUTO_RECORDING_TIME, cmd_auto_recording_time, ZEL_Camera_Value_Payload)
    ZEL_HANDLE(ZEL_MSG_EXTEND_DISPLAY, cmd_extend_display, ZEL_Camera_Value_Payload)
    ZEL_HANDLE(ZEL_MSG_DISPLAY_MODE, cmd_display_mode, ZEL_Camera_Display_Mode_Payload)
    ZEL_HANDLE(ZEL_MSG_CHANGE_NUM, cmd_change_num, ZEL_Camera_Change_Num_Payload)
    ZEL_HANDLE(ZEL_MSG_GSENSOR_SAMPLE, cmd_set_gsensor, ZEL_Camera_GSensor_Payload)
    ZEL_HANDLE(ZEL_MSG_GPS_RECORD, cmd_set_gps, ZEL_Camera_GPS_Payload)
    ZEL_HANDLE(ZEL_MSG_STORAGE_CHANGE, cmd_storage_change, ZEL_Camera_Storage_Payload)
    ZEL_HANDLE(ZEL_MSG_VOLUME, cmd_volume, ZEL_Camera_Volume_Payload)
    ZEL_HANDLE(ZEL_MSG_QUIT, cmd_quit, ZEL_Camera_Value_Payload)
    case ZEL_MSG_EVENT_START_TIME:
      if (auto* p = as<ZEL_Camera_Value_Payload>(m)) cmd_event_seconds(p, true);
      break;
    case ZEL_MSG_EVENT_END_TIME:
      if (auto* p = as<ZEL_Camera_Value_Payload>(m)) cmd_event_seconds(p, false);
      break;
    case ZEL_MSG_RECORDING_TIME:
      if (auto* p = as<ZEL_Camera_Time_Payload>(m)) cmd_time(p, false);
      break;
    case ZEL_MSG_EVENT_TIME:
      if (auto* p = as<ZEL_Camera_Time_Payload>(m)) cmd_time(p, true);
      break;
    case ZEL_MSG_GSENSOR_COPY:
      if (auto* p = as<ZEL_Camera_GSensor_Payload>(m)) p->sample = g_gsensor;
      break;
    case ZEL_MSG_GPS_COPY:
      if (auto* p = as<ZEL_Camera_GPS_Payload>(m)) p->record = g_gps;
      break;
    case ZEL_MSG_RTC_SET_CAMERA:
      // The clock call's own return value goes into the result, so these two replies do not follow
      // the kOk convention.
      if (auto* p = as<ZEL_Camera_RTC_Payload>(m)) p->result = ZEL_RTC_Set_Time(&p->time);
      break;
    case ZEL_MSG_RTC_READ:
      if (auto* p = as<ZEL_Camera_RTC_Payload>(m)) p->result = ZEL_RTC_Get_Time(&p->time);
      break;
    case ZEL_MSG_DATA_ACK:
      if (auto* p = as<ZEL_Camera_Result_Payload>(m)) p->result = 1;
      break;
    // Requests answered by the dispatcher alone: one word cleared.
    case ZEL_MSG_AUDIO_INFO:
      if (as<ZEL_Camera_Audio_Info_Payload>(m)) w[4] = 0;
      break;
    case ZEL_MSG_VIDEO_INFO:
      if (as<ZEL_Camera_Video_Info_Payload>(m)) w[3] = 0;
      break;
    case ZEL_MSG_FILTER:
      if (as<ZEL_Camera_Filter_Payload>(m)) w[1] = 0;
      break;
    case ZEL_MSG_CAPTURE:
      if (as<ZEL_Camera_Capture_Payload>(m)) w[257] = 0;
      break;
    default: break;
  }
#undef ZEL_HANDLE
}

void ready_post(int i) {
  // The semaphores start at 0, so a wait blocks until the matching post, and a post that comes
  // first is kept for the later wait.
  if (zel_sem_t* s = g_ready[i].load()) zel_sem_up(s);
}
void ready_wait(int i) {
  if (zel_sem_t* s = g_ready[i].load()) zel_sem_down(s);
}

}  // namespace

// Has to run before the first request and before any thread uses the ready calls. A second init
// needs a deinit in between, since the slots are overwritten without freeing what they held.
void ZEL_Camera_Command_Init() {
  zel_camera_omx_initialize();
  g_app = {};
  g_state_word.store(0);
  g_gps = {};
  g_gsensor = {};
  for (auto& slot : g_ready) {
    auto* s = new zel_sem_t;
    zel_sem_init(s, 0);
    slot.store(s);
  }
  // With the rear camera attached and more than one recording channel, the display starts in mode
  // 7 on camera 0; otherwise in mode 0 with no camera chosen (-1). The status block is tested
  // first because its channel count is read next.
  if (ZEL_ETC_Get_Rear_Camera_Attach() == 2 && ZEL_Camera_Status_Block.load() != nullptr &&
      zel_status_load(&ZelCameraStatusBlock::rec_channel_count) > 1) {
    g_app.display_mode = 7;
    g_app.display_channel = 0;
  } else {
    g_app.display_mode = 0;
    g_app.display_channel = -1;
  }
}

void ZEL_Camera_Command_Deinit() {
  zel_camera_omx_deinitialize();
  for (auto& slot : g_ready) {
    // The slot is emptied before the semaphore is destroyed, so later posts and waits find null.
    // No thread may still be blocked in a wait at this point, as its semaphore is deleted.
    if (zel_sem_t* s = slot.exchange(nullptr)) {
      zel_sem_deinit(s);
      delete s;
    }
  }
  g_app = {};
  g_state_word.store(0);
  g_gps = {};
  g_gsensor = {};
}

// Takes over the message: it is answered and freed here whether or not a handler ran, so the
// caller must not touch it afterwards. Returns false only for a quit.
bool ZEL_Camera_Command_Dispatch(ZEL_Message* message) {
  if (message == nullptr) return true;
  // Noted now, because the message no longer exists when the return value is needed.
  const bool quit = message->type == ZEL_MSG_QUIT;
  // Other senders and classes skip the handlers but still get their reply.
  if (message->sender_id == ZEL_SENDER_ID_RECORDER && message->msg_class == ZEL_MESSAGE_CLASS_REQUEST)
    run_handler(message);
  ZEL_Message_Call_Reply(message);
  ZEL_Message_Free(message);
  return !quit;
}

int32_t ZEL_Camera_App_Get_State() { return g_state_word.load(); }
// Copies the whole struct without a lock; another thread that needs just the state should use the
// call above, which reads the atomic word.
ZEL_Camera_App_State ZEL_Camera_App_Get_All() { return g_app; }
// Changes only the recorded state; it neither opens nor stops a graph.
void ZEL_Camera_App_Set_State(int32_t state) { set_state(state); }
int32_t ZEL_Camera_App_Get_Display_Mode() { return g_app.display_mode; }
int32_t ZEL_Camera_App_Get_Preview_On() { return g_app.preview_on; }
void ZEL_Camera_App_Get_GSensor_Copy(GSensorSample* out) { *out = g_gsensor; }
void ZEL_Camera_App_Get_GPS_Copy(GpsRecord* out) { *out = g_gps; }
// Negative values are raised to 0, since cmd_off converts the pause to an unsigned sleep time and
// a negative one would turn into a very long wait.
void ZEL_Camera_Command_Set_Off_Pause_Ms(int32_t ms) { g_off_pause_ms.store(ms < 0 ? 0 : ms); }

void ZEL_Camera_Ready_Post_UI() { ready_post(kReadyUI); }
void ZEL_Camera_Ready_Post_ETC() { ready_post(kReadyETC); }
void ZEL_Camera_Ready_Post_GSensor() { ready_post(kReadyGSensor); }
void ZEL_Camera_Ready_Post_GPS() { ready_post(kReadyGPS); }
void ZEL_Camera_Ready_Post_Audio() { ready_post(kReadyAudio); }
void ZEL_Camera_Ready_Wait_UI() { ready_wait(kReadyUI); }
void ZEL_Camera_Ready_Wait_ETC() { ready_wait(kReadyETC); }
void ZEL_Camera_Ready_Wait_GSensor() { ready_wait(kReadyGSensor); }
void ZEL_Camera_Ready_Wait_GPS() { ready_wait(kReadyGPS); }
void ZEL_Camera_Ready_Wait_Audio() { ready_wait(kReadyAudio); }
