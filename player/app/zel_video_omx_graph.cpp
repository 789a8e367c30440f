// The playback client's context, its component registry and the graph:
// creation, tunnels, the whole-graph state changes, port settling and close.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "omx/omx_base_component.h"
#include "omx/omx_core.h"
#include "platform/zel_fb.h"
#include "platform/zel_time.h"
#include "player/app/zel_video_dec_msg.h"
#include "player/app/zel_video_omx_client.h"
#include "player/app/zel_video_omx_internal.h"

namespace {

// Owns the one context of the process. zel_video_omx_zeldec_initialize publishes it,
// zel_video_omx_zeldec_deinit takes it back, and the functions here that look it up return early
// when it is null.
std::atomic<zel_video_omx_zeldec_context*> g_context{nullptr};
// The application data every component gets: where the context pointer lives.
zel_video_omx_zeldec_context* g_context_slot = nullptr;
// Null selects the built-in registry.
const zel_video_omx_component_entry* g_registry = nullptr;
// With these defaults zel_video_omx_zeldec_checkportused makes at most 101 reads with 100 pauses
// of 100 ms between them, so it gives up after about 10 seconds.
int32_t g_settle_reads = 101;
int32_t g_settle_pause_ms = 100;

// The members are, in OpenMAX IL order, the event handler, EmptyBufferDone and FillBufferDone. The
// demuxer and the clock leave EmptyBufferDone null, and the two sinks leave FillBufferDone null.
OMX_CALLBACKTYPE g_vdec_cb{zel_video_omx_videodecEventHandler, zel_video_omx_buffer_done, zel_video_omx_buffer_done};
OMX_CALLBACKTYPE g_adec_cb{zel_video_omx_audiodecEventHandler, zel_video_omx_buffer_done, zel_video_omx_buffer_done};
OMX_CALLBACKTYPE g_demux_cb{zel_video_omx_parserEventHandler, nullptr, zel_video_omx_buffer_done};
OMX_CALLBACKTYPE g_clock_cb{zel_video_omx_clocksrcEventHandler, nullptr, zel_video_omx_buffer_done};
OMX_CALLBACKTYPE g_vsink_cb{zel_video_omx_fb_sinkEventHandler, zel_video_omx_buffer_done, nullptr};
OMX_CALLBACKTYPE g_asink_cb{zel_video_omx_audiosinkEventHandler, zel_video_omx_buffer_done, nullptr};

const char* const kDemuxName = "OMX.zel.demuxer.cdk";
const char* const kVdecName = "OMX.zel.video_decoder.cdk";
const char* const kAdecName = "OMX.zel.audio_decoder.cdk";
const char* const kVsinkName = "OMX.zel.fbdev.fbdev_sink";
const char* const kAsinkName = "OMX.zel.alsa.alsasink";
const char* const kClockName = "OMX.zel.clocksrc";

// A signal left over from an earlier state change would let the next wait_for return before its
// component has changed, so the counts are cleared between files.
void reset_semaphores(zel_video_omx_zeldec_context* c) {
  for (tsem_t* s : c->sem)
    if (s != nullptr) tsem_reset(s);
}

// An audio file's video decoder has nothing to decode: it stays Idle while
// the rest of the graph runs, and takes part only in Loaded <-> Idle.
bool stays_idle(zel_video_omx_zeldec_context* c, int slot, OMX_STATETYPE state) {
  // For an audio file, Executing, Pause and the Idle of a stop are skipped, as the decoder is Idle
  // already. Loaded passes, and so does Idle while makestate_idle holds vdec_moving_to_idle set.
  // With has_video nonzero nothing is skipped.
  return slot == ZEL_H_VDEC && c->has_video == 0 && state != OMX_StateLoaded && !c->vdec_moving_to_idle;
}

// Blocks until the component's semaphore is raised. It uses the same skip test as command_state,
// and the two must stay in step: a wait for a command that was never sent would not end.
void wait_for(zel_video_omx_zeldec_context* c, int handle_slot, int sem_slot, OMX_STATETYPE state) {
  // A component that was never built reports nothing.
  if (c->handle[handle_slot] != nullptr && !stays_idle(c, handle_slot, state)) tsem_down(c->sem[sem_slot]);
}

// Only asks for the change: SendCommand can return before the component has reached the state, so
// callers follow it with wait_for. A missing or skipped component counts as success, which lets
// the loops over all slots carry on.
OMX_ERRORTYPE command_state(zel_video_omx_zeldec_context* c, int slot, OMX_STATETYPE state) {
  OMX_COMPONENTTYPE* h = c->handle[slot];
  if (h == nullptr || stays_idle(c, slot, state)) return OMX_ErrorNone;
  return h->SendCommand(h, OMX_CommandStateSet, state, nullptr);
}

// Pairs a component's handle slot with the semaphore slot that reports its state changes. The two
// are separate numberings, so each table has to name both.
struct StateStep {
  int handle;
  int sem;
};

// Sends the state to each component in turn and waits for it before the next.
int step_each(zel_video_omx_zeldec_context* c, const StateStep* steps, int n, OMX_STATETYPE state, const char* fn) {
  for (int i = 0; i < n; ++i) {
    OMX_ERRORTYPE e = command_state(c, steps[i].handle, state);
    if (e != OMX_ErrorNone) {
      zel_log_error("[%s] [%d] ERROR: Executing %s %d err:%d\n", fn, __LINE__, fn, __LINE__, static_cast<int>(e));
      return static_cast<int>(e);
    }
    wait_for(c, steps[i].handle, steps[i].sem, state);
  }
  return 0;
}

}  // namespace

// The acquire load pairs with the release store in zel_video_omx_zeldec_initialize, so a thread
// that sees the pointer also sees the fields set before it was published.
zel_video_omx_zeldec_context* zel_video_omx_zeldec_get_context() { return g_context.load(std::memory_order_acquire); }

// Keeps the pointer and does not copy the table, so the table must outlive every later
// zel_video_omx_zeldec_create_components. It must end with a row whose index is -1 and whose
// constructor is null, as the search has no other bound.
void zel_video_omx_zeldec_set_registry(const zel_video_omx_component_entry* table) { g_registry = table; }

// Takes effect at the next settling. A count of 1 or less still gives one read, but no pause after
// it.
void zel_video_omx_zeldec_set_settle_timing(int32_t reads, int32_t pause_ms) {
  g_settle_reads = reads;
  g_settle_pause_ms = pause_ms;
}

void zel_video_omx_zeldec_initialize() {
  // A second call keeps the existing context and its state.
  if (zel_video_omx_zeldec_get_context() != nullptr) return;
  auto* c = new (std::nothrow) zel_video_omx_zeldec_context{};
  bool ok = c != nullptr;
  for (int i = 0; ok && i < ZEL_SEM_SLOTS; ++i) {
    // This slot never gets a semaphore, which is why reset_semaphores tests each pointer for null.
    if (i == ZEL_SEM_UNUSED) continue;
    c->sem[i] = tsem_new();
    ok = c->sem[i] != nullptr;
  }
  if (!ok) {
    zel_log_error("[%s] [%d] zel_video_omx_zeldec_initialize error [resource insufficient] \n", __func__, __LINE__);
    if (c != nullptr)
      for (tsem_t* s : c->sem) tsem_delete(s);
    delete c;
    zel_log_error("[%s] [%d] zel_video_omx_zeldec_initialize() failed\n", __func__, __LINE__);
    return;
  }
  c->display_mode = 1;
  c->rotation = 7;
  c->extout_mode = 0;
  c->seekable = 1;
  c->scannable = 1;
  c->app_state = ZEL_APP_CLOSED;
  c->graph_state = ZEL_GRAPH_NONE;
  c->scan_speed = 1.0f;
  c->real_scan_speed_limit = 1.0f;
  c->video_codec = -3;
  c->audio_codec = -4;
  // Set before the context is published, so whoever builds components after finding the context
  // hands them a slot that is already filled.
  g_context_slot = c;
  g_context.store(c, std::memory_order_release);
}

void zel_video_omx_zeldec_deinit() {
  // The exchange lets one caller alone do the teardown: a second one, even at the same moment,
  // gets null and returns.
  zel_video_omx_zeldec_context* c = g_context.exchange(nullptr, std::memory_order_acq_rel);
  if (c == nullptr) return;
  // A graph still built (a stop that was refused during a capture, then the
  // exit) is taken apart here, so no component thread outlives the context.
  zel_video_omx_zeldec_close_context(c);
  for (tsem_t*& s : c->sem) {
    tsem_delete(s);
    s = nullptr;
  }
  // Cleared only after the components are freed, because their callbacks were given the address of
  // this pointer and may still use it while the graph is being closed.
  g_context_slot = nullptr;
  delete c;
}

// Call this only when no graph is built. It sets graph_state to ZEL_GRAPH_NONE and app_state to
// ZEL_APP_CLOSED without touching the handles, so a later close could take a graph that still
// exists for nothing to do.
void zel_video_omx_zeldec_reset_stream_info() {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr) return;
  memset(&c->info, 0, sizeof c->info);
  c->stream_list = nullptr;
  c->video_codec = -3;
  c->audio_codec = -4;
  c->audio_codec_mapped = -4;
  for (int32_t& s : c->ts_stream) s = 255;
  c->capture_active = 0;
  c->capture_seek = 0;
  c->capture_saved_state = 0;
  c->graph_state = ZEL_GRAPH_NONE;
  c->app_state = ZEL_APP_CLOSED;
  c->container_type = 0;
  c->duration = 0;
  c->fourcc = 0;
  c->width = c->height = 0;
  c->frame_rate = 0;
  c->profile = c->level = 0;
  c->max_bitrate = c->avg_bitrate = 0;
  c->frame_buf_delay = 0;
  c->audio_format_tag = 0;
  c->sample_rate = c->bits_per_sample = c->channels = 0;
  c->last_key_time = 0;
  c->scan_speed = 1.0f;
  c->seekable = 1;
  c->scannable = 1;
  c->video_only = 0;
  // Until the new file is known it counts as having video, so stays_idle does not hold the video
  // decoder back.
  c->has_video = 1;
  c->nal_aud_found = 0;
  c->eos_reported = 0;
  c->alsa_eos = 0;
  zel_video_omx_clear_seek_eos(c);
  c->scan_resync = 0;
  for (auto& v : c->last_event6) v = 0;
  memset(c->vdec_seq_info, 0, sizeof c->vdec_seq_info);
  reset_semaphores(c);
}

// Builds one component and stores it in the slot. When allocation fails, no row matches or the
// constructor fails for a reason other than resources, the slot keeps its former value. Callbacks
// are set only after a constructor succeeds.
OMX_ERRORTYPE zel_video_omx_zeldec_gethandle(OMX_COMPONENTTYPE** slot, const char* name, OMX_PTR app_data,
                                             OMX_CALLBACKTYPE* callbacks) {
  auto* h = static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE)));
  if (h == nullptr) return OMX_ErrorInsufficientResources;
  const zel_video_omx_component_entry* row = g_registry != nullptr ? g_registry : zel_video_omx_builtin_registry();
  // Only the length of the wanted name is compared, so a row whose name merely begins with it
  // matches too, and the first such row wins. In a custom table, a longer name placed earlier
  // would be taken instead.
  const size_t n = strlen(name);
  while (row->index != -1 && strncmp(row->name, name, n) != 0) ++row;
  if (row->constructor == nullptr) {
    // No row has that name: the end row builds nothing.
    zel_log_error("[%s] [%d] Error during component construction\n", __func__, __LINE__);
    free(h);
    return OMX_ErrorComponentNotFound;
  }
  OMX_ERRORTYPE e = row->constructor(h);
  if (e == OMX_ErrorNone) {
    *slot = h;
    h->SetCallbacks(h, callbacks, app_data);
    return OMX_ErrorNone;
  }
  // The half-built component goes into the slot so that zel_video_omx_free_components_of later
  // calls its ComponentDeInit and frees it. Freeing it here as well would free it twice.
  if (e == OMX_ErrorInsufficientResources) {
    // What the constructor built is taken apart with the rest of the graph.
    *slot = h;
    return e;
  }
  zel_log_error("[%s] [%d] Error during component construction\n", __func__, __LINE__);
  if (h->ComponentDeInit != nullptr) h->ComponentDeInit(h);
  free(h);
  return OMX_ErrorComponentNotFound;
}

// Results of the single builds are not passed on. A slot left empty shows up in
// zel_video_omx_zeldec_setuptunnel, which refuses to connect it.
int zel_video_omx_zeldec_create_components() {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr) return 0;
  // The components get the address of the pointer, not the context itself, so a callback must
  // dereference once more. The pointer is static and stays addressable after the context is gone.
  void* app = &g_context_slot;
  zel_video_omx_zeldec_gethandle(&c->handle[ZEL_H_VDEC], kVdecName, app, &g_vdec_cb);
  zel_video_omx_zeldec_gethandle(&c->handle[ZEL_H_ADEC], kAdecName, app, &g_adec_cb);
  zel_video_omx_zeldec_gethandle(&c->handle[ZEL_H_DEMUX], kDemuxName, app, &g_demux_cb);
  zel_video_omx_zeldec_gethandle(&c->handle[ZEL_H_CLOCK], kClockName, app, &g_clock_cb);
  zel_video_omx_zeldec_gethandle(&c->handle[ZEL_H_VSINK], kVsinkName, app, &g_vsink_cb);
  zel_video_omx_zeldec_gethandle(&c->handle[ZEL_H_ASINK], kAsinkName, app, &g_asink_cb);
  c->graph_state = ZEL_GRAPH_LOADED;
  return 0;
}

// Runs between zel_video_omx_zeldec_create_components and zel_video_omx_zeldec_makestate_idle,
// since OpenMAX IL connects tunnels while components are Loaded. The clock is joined to both sinks
// and the demuxer, then the media path runs from demuxer to decoders to sinks.
int zel_video_omx_zeldec_setuptunnel() {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr) return 0;
  OMX_COMPONENTTYPE** h = c->handle;
  struct Tunnel {
    int from, out, to, in;
    const char* failure;  // the two ends named in the failure line; none, no line
    bool with_error;      // the line ends with the error code
  };
  static const Tunnel kTunnels[] = {
      {ZEL_H_CLOCK, 1, ZEL_H_ASINK, 1, "clock and audio sink", true},
      {ZEL_H_CLOCK, 0, ZEL_H_VSINK, 1, "clock and video sink", false},
      {ZEL_H_CLOCK, 2, ZEL_H_DEMUX, 2, "clock and parser", false},
      {ZEL_H_DEMUX, 0, ZEL_H_VDEC, 0, nullptr, false},
      {ZEL_H_DEMUX, 1, ZEL_H_ADEC, 0, nullptr, false},
      {ZEL_H_VDEC, 1, ZEL_H_VSINK, 0, nullptr, false},
      {ZEL_H_ADEC, 1, ZEL_H_ASINK, 0, nullptr, false},
  };
  for (const Tunnel& t : kTunnels) {
    // This start value makes a missing end fail like a refused tunnel. Either way the caller gets
    // 0x9000000c, and the component's own code appears at most in the log.
    OMX_ERRORTYPE e = OMX_ErrorInvalidComponent;
    if (h[t.from] != nullptr && h[t.to] != nullptr) e = OMX_SetupTunnel(h[t.from], t.out, h[t.to], t.in);
    if (e != OMX_ErrorNone) {
      if (t.failure != nullptr && t.with_error)
        zel_log_error("[%s] [%d] Set up Tunnel btwn %s Failed Error=%x\n", __func__, __LINE__, t.failure,
                      static_cast<unsigned>(e));
      else if (t.failure != nullptr)
        zel_log_error("[%s] [%d] Set up Tunnel btwn %s Failed\n", __func__, __LINE__, t.failure);
      return static_cast<int>(0x9000000c);
    }
  }
  const struct {
    int slot;
    const char* decoder;
  } kSuppliers[] = {
      {ZEL_H_VDEC, "Video Decoder"},
      {ZEL_H_ADEC, "Audio Decoder"},
  };
  // The handles need no null test here: both decoders are ends of tunnels above, and a missing one
  // would already have ended the function.
  for (const auto& s : kSuppliers) {
    OMX_PARAM_BUFFERSUPPLIERTYPE supplier;
    memset(&supplier, 0, sizeof supplier);
    setHeader(&supplier, sizeof supplier);
    // Port 0 is the decoder's input, the end that the demuxer's tunnel was joined to above. The
    // decoder's side is made the supplier of that tunnel's buffers.
    supplier.nPortIndex = 0;
    supplier.eBufferSupplier = OMX_BufferSupplyInput;
    OMX_ERRORTYPE e = h[s.slot]->SetParameter(h[s.slot], OMX_IndexParamCompBufferSupplier, &supplier);
    if (e != OMX_ErrorNone) {
      zel_log_error("[%s] [%d] In %s Setting %s Input Port Buffer Supplier Error=%x\n", __func__, __LINE__, __func__,
                    s.decoder, static_cast<unsigned>(e));
      return static_cast<int>(e);
    }
  }
  return 0;
}

int zel_video_omx_zeldec_makestate_idle() {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr) return 0;
  static const StateStep kOrder[] = {{ZEL_H_VDEC, ZEL_SEM_VDEC},   {ZEL_H_ADEC, ZEL_SEM_ADEC},
                                     {ZEL_H_DEMUX, ZEL_SEM_DEMUX}, {ZEL_H_VSINK, ZEL_SEM_VSINK},
                                     {ZEL_H_ASINK, ZEL_SEM_ASINK}, {ZEL_H_CLOCK, ZEL_SEM_CLOCK}};
  OMX_ERRORTYPE last = OMX_ErrorNone;
  // Lifts the exemption in stays_idle, so that an audio file's video decoder also goes from Loaded
  // to Idle. It must stay set through the waits, or the decoder's signal would be left unconsumed
  // for a later wait.
  c->vdec_moving_to_idle = true;
  // All commands go out before the first wait. On the way from Loaded to Idle, tunnelled
  // components exchange buffers with their neighbours, so one can be unable to finish until the
  // next has been asked too; step_each could block here.
  for (const StateStep& s : kOrder) last = command_state(c, s.handle, OMX_StateIdle);
  for (const StateStep& s : kOrder) wait_for(c, s.handle, s.sem, OMX_StateIdle);
  c->vdec_moving_to_idle = false;
  c->graph_state = ZEL_GRAPH_IDLE;
  return static_cast<int>(last);
}

int zel_video_omx_zeldec_makestate_loaded() {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr) return 0;
  static const StateStep kOrder[] = {{ZEL_H_VDEC, ZEL_SEM_VDEC},   {ZEL_H_ADEC, ZEL_SEM_ADEC},
                                     {ZEL_H_CLOCK, ZEL_SEM_CLOCK}, {ZEL_H_DEMUX, ZEL_SEM_DEMUX},
                                     {ZEL_H_VSINK, ZEL_SEM_VSINK}, {ZEL_H_ASINK, ZEL_SEM_ASINK}};
  int e = step_each(c, kOrder, 6, OMX_StateLoaded, __func__);
  if (e != 0) return e;
  // Reached only when all the commands were accepted and waited for; after an error graph_state
  // keeps its old value.
  c->graph_state = ZEL_GRAPH_LOADED;
  return 0;
}

int zel_video_omx_zeldec_makestate_executing() {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr) return 0;
  // With an external output mode set, this branch blocks the caller for about one second in two
  // pauses of 500 ms. Otherwise the stored size is zeroed, so that no size from earlier use is
  // applied below.
  if (c->extout_mode != 0) {
    zel_extend_output_client_setmode(1);
    ZEL_Sleep_Usec(500 * 1000);
    zel_extend_output_client_settvmode(0);
    zel_extend_output_client_setmode(c->extout_mode);
    ZEL_Sleep_Usec(500 * 1000);
  } else {
    c->extout_width = 0;
    c->extout_height = 0;
  }
  zel_video_omx_zeldec_apply_extout_size(c->extout_width, c->extout_height);
  // A component that is not yet Executing takes in what reaches it and
  // drops it: the demuxer, the source of every buffer, is started only once
  // the audio decoder, the clock and the sinks run, or a busy sink would
  // lose the first sound (a short file all of it).
  static const int kFirst[] = {ZEL_H_ADEC, ZEL_H_CLOCK, ZEL_H_VSINK, ZEL_H_ASINK};
  // Parallel to kFirst: entry i must name the semaphore of the component in entry i, because the
  // wait loop indexes both arrays together.
  static const int kFirstSem[] = {ZEL_SEM_ADEC, ZEL_SEM_CLOCK, ZEL_SEM_VSINK, ZEL_SEM_ASINK};
  for (int slot : kFirst) {
    OMX_ERRORTYPE e = command_state(c, slot, OMX_StateExecuting);
    if (e != OMX_ErrorNone) {
      zel_log_error("[%s] [%d] ERROR: Executing %s %d err:%d\n", __func__, __LINE__, __func__, __LINE__,
                    static_cast<int>(e));
      return static_cast<int>(e);
    }
  }
  // The demuxer must not start before these four waits are over; accepting the command alone does
  // not mean that a component is Executing.
  for (int i = 0; i < 4; ++i) wait_for(c, kFirst[i], kFirstSem[i], OMX_StateExecuting);
  const StateStep last[] = {{ZEL_H_DEMUX, ZEL_SEM_DEMUX}, {ZEL_H_VDEC, ZEL_SEM_VDEC}};
  int e = step_each(c, last, 2, OMX_StateExecuting, __func__);
  if (e != 0) return e;
  int r = zel_video_omx_apply_pending_destination(c);
  if (r != 0) return r;
  c->graph_state = ZEL_GRAPH_EXECUTING;
  return 0;
}

// Stops in stages: a stop request to each component, with a wake for the clock, then the audio
// sink's fast stop, then the synchronous stops, and only then the Idle commands. An error in the
// earlier stages returns before any Idle command is sent and leaves graph_state as it was.
int zel_video_omx_zeldec_makestate_executing2idle() {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr) return 0;
  zel_video_vendor_record rec{};
  // The same record serves both ZIDX_STOP and ZIDX_SYNC_STOP, which use the same word.
  rec.word[ZEL_VREC_STOP] = 1;
  struct Send {
    int slot;
    OMX_INDEXTYPE index;
    void* data;
  };
  const Send kStop[] = {{ZEL_H_DEMUX, ZIDX_STOP, &rec},          {ZEL_H_ASINK, ZIDX_STOP, &rec},
                        {ZEL_H_CLOCK, ZIDX_CLOCK_WAKE, nullptr}, {ZEL_H_VSINK, ZIDX_STOP, &rec},
                        {ZEL_H_ADEC, ZIDX_STOP, &rec},           {ZEL_H_VDEC, ZIDX_STOP, &rec}};
  for (const Send& s : kStop) {
    OMX_ERRORTYPE e = zel_video_omx_set_config(c, s.slot, s.index, s.data);
    if (e != OMX_ErrorNone) return static_cast<int>(e);
  }
  // The fast stop is requested through a get call, so the record only receives what the sink
  // writes and is not used afterwards. Video-only playback skips the request.
  if (c->video_only == 0) {
    zel_video_vendor_record fast{};
    OMX_ERRORTYPE e = zel_video_omx_get_config(c, ZEL_H_ASINK, ZIDX_FAST_STOP, &fast);
    if (e != OMX_ErrorNone) {
      zel_log_error("[%s] [%d] error fast stop request \n", __func__, __LINE__);
      return static_cast<int>(e);
    }
  }
  static const int kSync[] = {ZEL_H_ASINK, ZEL_H_VSINK, ZEL_H_VDEC, ZEL_H_ADEC};
  for (int slot : kSync) {
    OMX_ERRORTYPE e = zel_video_omx_set_config(c, slot, ZIDX_SYNC_STOP, &rec);
    if (e != OMX_ErrorNone) return static_cast<int>(e);
  }
  static const int kIdle[] = {ZEL_H_ASINK, ZEL_H_ADEC, ZEL_H_CLOCK, ZEL_H_VSINK, ZEL_H_DEMUX, ZEL_H_VDEC};
  OMX_ERRORTYPE last = OMX_ErrorNone;
  for (int slot : kIdle) last = command_state(c, slot, OMX_StateIdle);
  static const StateStep kWait[] = {{ZEL_H_ADEC, ZEL_SEM_ADEC},   {ZEL_H_CLOCK, ZEL_SEM_CLOCK},
                                    {ZEL_H_DEMUX, ZEL_SEM_DEMUX}, {ZEL_H_VSINK, ZEL_SEM_VSINK},
                                    {ZEL_H_ASINK, ZEL_SEM_ASINK}, {ZEL_H_VDEC, ZEL_SEM_VDEC}};
  // The order of the waits may differ from the order of the commands, as each component has its
  // own semaphore and an early signal is kept until its turn.
  for (const StateStep& s : kWait) wait_for(c, s.handle, s.sem, OMX_StateIdle);
  c->graph_state = ZEL_GRAPH_IDLE;
  return static_cast<int>(last);
}

int zel_video_omx_zeldec_makestate_pause() {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr) return 0;
  static const StateStep kOrder[] = {{ZEL_H_ADEC, ZEL_SEM_ADEC},   {ZEL_H_ASINK, ZEL_SEM_ASINK},
                                     {ZEL_H_VSINK, ZEL_SEM_VSINK}, {ZEL_H_DEMUX, ZEL_SEM_DEMUX},
                                     {ZEL_H_VDEC, ZEL_SEM_VDEC},   {ZEL_H_CLOCK, ZEL_SEM_CLOCK}};
  // An audio file's video decoder is passed over by stays_idle, so it remains Idle while
  // graph_state says Pause.
  int e = step_each(c, kOrder, 6, OMX_StatePause, __func__);
  if (e != 0) return e;
  c->graph_state = ZEL_GRAPH_PAUSE;
  return 0;
}

// Polls the clock until it reports a nonzero word, then gives that word to the clock and the
// demuxer. If the wait is broken off, zero is passed on in the same way, and the function still
// returns 0.
int zel_video_omx_zeldec_checkportused() {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr) return 0;
  // Read into a whole record: a component may write more than the one word.
  zel_video_vendor_record read{};
  // The result is not checked: without a clock the record stays zero, which reads as not settled
  // yet and leads to another try.
  zel_video_omx_get_config(c, ZEL_H_CLOCK, ZIDX_PORT_IN_USE, &read);
  int32_t value = read.word[0];
  for (int reads = 1; value == 0; ++reads) {
    // A stop asked meanwhile ends the wait: the play it ends is not to
    // stand it off.
    if (reads >= g_settle_reads || c->eos_reported.load() != 0 || ZEL_Video_Dec_Stop_Waiting()) {
      zel_log("[%s] [%d] loop break!\n", __func__, __LINE__);
      break;
    }
    ZEL_Sleep_Usec(static_cast<useconds_t>(g_settle_pause_ms) * 1000);
    // Cleared before each read so that nothing from the previous one is carried over if the call
    // writes nothing.
    read = zel_video_vendor_record{};
    zel_video_omx_get_config(c, ZEL_H_CLOCK, ZIDX_PORT_IN_USE, &read);
    value = read.word[0];
  }
  zel_video_omx_set_config(c, ZEL_H_CLOCK, ZIDX_PORT_IN_USE_SET, &value);
  // A clock value of 3, for example, makes a record that begins 1, 3 and is zero from there on.
  zel_video_vendor_record pair = zel_video_omx_record({1, value});
  zel_video_omx_set_config(c, ZEL_H_DEMUX, ZIDX_SETTLED, &pair);
  return 0;
}

void zel_video_omx_zeldec_free_components() {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr) return;
  zel_video_omx_free_components_of(c);
}

// Takes the context as an argument because zel_video_omx_zeldec_deinit has already withdrawn the
// global pointer by the time it closes. Empty slots are skipped, so a partly built graph or a
// repeated call is accepted.
void zel_video_omx_free_components_of(zel_video_omx_zeldec_context* c) {
  static const int kOrder[] = {ZEL_H_DEMUX, ZEL_H_VDEC, ZEL_H_ADEC, ZEL_H_VSINK, ZEL_H_ASINK, ZEL_H_CLOCK};
  for (int slot : kOrder) {
    OMX_COMPONENTTYPE* h = c->handle[slot];
    if (h == nullptr) continue;
    // ComponentDeInit comes before free, since it works on the handle's own memory. The handle
    // itself was allocated with calloc in zel_video_omx_zeldec_gethandle, hence the plain free.
    if (h->ComponentDeInit != nullptr) h->ComponentDeInit(h);
    free(h);
    // A freed handle is never reached again: every sender skips empty slots.
    c->handle[slot] = nullptr;
  }
  c->graph_state = ZEL_GRAPH_NONE;
}

int zel_video_omx_zeldec_close() {
  zel_video_omx_zeldec_context* c = zel_video_omx_zeldec_get_context();
  if (c == nullptr) return 1;
  return zel_video_omx_zeldec_close_context(c);
}

// Returns 1 only when the application state is closed, no graph is recorded and the demuxer is not
// open. A file that was opened without a graph therefore still gets closed.
int zel_video_omx_zeldec_close_context(zel_video_omx_zeldec_context* c) {
  if (c->app_state.load() == ZEL_APP_CLOSED && c->graph_state == ZEL_GRAPH_NONE && !zel_video_omx_demux_is_open(c))
    return 1;
  // OpenMAX IL has no direct change from Executing or Pause to Loaded, so those states need both
  // steps and Idle only the second. A graph that is Loaded or was never built goes straight to
  // freeing.
  switch (c->graph_state) {
    case ZEL_GRAPH_EXECUTING:
    case ZEL_GRAPH_PAUSE:
      zel_video_omx_zeldec_makestate_executing2idle();
      zel_video_omx_zeldec_makestate_loaded();
      break;
    case ZEL_GRAPH_IDLE: zel_video_omx_zeldec_makestate_loaded(); break;
    default: break;
  }
  zel_video_omx_free_components_of(c);
  zel_video_omx_close_demux_and_core(c);
  c->app_state = ZEL_APP_CLOSED;
  return 0;
}
