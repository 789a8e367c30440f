// The camera client's object, its component registry and the graph: creation,
// port parameters, tunnels, state moves and tear-down.
#include "recorder/app/zel_camera_omx_client.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "board/board.h"
#include "omx/omx_base_component.h"
#include "omx/omx_core.h"
#include "platform/zel_fb.h"
#include "platform/zel_hooks.h"
#include "platform/zel_log.h"
#include "platform/zel_status_block.h"
#include "recorder/components/omx_alsasrc_component.h"
#include "recorder/components/omx_camera_render_component.h"
#include "recorder/components/omx_camera_source_component.h"
#include "recorder/components/omx_cdkaenc_component.h"
#include "recorder/components/omx_jpegenc_component.h"
#include "recorder/components/omx_motion_detection_component.h"
#include "recorder/components/omx_mux_sink_component.h"
#include "recorder/components/omx_videoenc_component.h"
#include "recorder/components/shared/zel_camera_config.h"

namespace {

// Holds the one client object, or null before initialize and after deinitialize. The component
// callbacks receive the same pointer as their application data, so it must outlive the components.
std::atomic<OMX_Camera_AppPriv*> g_client{nullptr};

typedef OMX_ERRORTYPE (*zel_constructor)(OMX_COMPONENTTYPE*, OMX_STRING);
// One registry row. The constructor also receives the name, which is how several rows can share a
// constructor and still build separate instances.
struct zel_camera_omx_component_entry {
  int index;
  const char* name;
  zel_constructor constructor;
};

// The registry: index, name and constructor of every component the graph uses.
const zel_camera_omx_component_entry kRegistry[] = {
    {0, CAMERA_SOURCE_NAME_0, omx_camera_source_component_Constructor},
    {1, CAMERA_SOURCE_NAME_1, omx_camera_source_component_Constructor},
    {2, CAMERA_SOURCE_NAME_2, omx_camera_source_component_Constructor},
    {3, CAMERA_SOURCE_NAME_3, omx_camera_source_component_Constructor},
    {4, OMX_ALSASRC_COMPONENT_NAME, omx_alsasrc_component_Constructor},
    {5, OMX_CDKAENC_COMPONENT_NAME, omx_cdkaenc_component_Constructor},
    {6, VIDEO_ENCODER_NAME_0, omx_videoenc_component_Constructor},
    {7, VIDEO_ENCODER_NAME_1, omx_videoenc_component_Constructor},
    {8, VIDEO_ENCODER_NAME_2, omx_videoenc_component_Constructor},
    {9, VIDEO_ENCODER_NAME_3, omx_videoenc_component_Constructor},
    {10, CAMERA_RENDER_NAME_0, omx_camera_render_component_Constructor},
    {11, CAMERA_RENDER_NAME_1, omx_camera_render_component_Constructor},
    {12, MUX_SINK_NAME_0, omx_cdkmux_component_Constructor},
    {13, MUX_SINK_NAME_1, omx_cdkmux_component_Constructor},
    {14, MUX_SINK_NAME_2, omx_cdkmux_component_Constructor},
    {15, MUX_SINK_NAME_3, omx_cdkmux_component_Constructor},
    {16, JPEGENC_COMPONENT_NAME, omx_jpegenc_component_Constructor},
    {17, MOTION_DETECTION_COMPONENT_NAME, omx_motion_detection_component_Constructor},
};
// Position in kRegistry of the first row of each kind. The code indexes the table by these numbers
// plus the camera number, so the sink of camera 1 is row 12 + 1 = 13. Adding or moving a row means
// changing the constants after it as well.
constexpr int kRegCamera = 0, kRegAlsa = 4, kRegAudioEnc = 5, kRegVideoEnc = 6, kRegRender = 10, kRegMux = 12,
              kRegJpeg = 16, kRegMotion = 17;

OMX_ERRORTYPE no_buffer_done(OMX_HANDLETYPE, OMX_PTR, OMX_BUFFERHEADERTYPE*) { return OMX_ErrorNone; }

// The three members are the event handler, EmptyBufferDone and FillBufferDone. The camera and
// microphone sources take no input buffers, so their EmptyBufferDone is null. The tables are
// static, so the pointer given to SetCallbacks stays valid for the whole life of a component.
OMX_CALLBACKTYPE g_camerasrc_cb{zel_camera_omx_camerasrcEventHandler, nullptr, no_buffer_done};
OMX_CALLBACKTYPE g_videoenc_cb{zel_camera_omx_videoencEventHandler, no_buffer_done, no_buffer_done};
OMX_CALLBACKTYPE g_muxsink_cb{zel_camera_omx_muxsinkEventHandler, no_buffer_done, nullptr};
OMX_CALLBACKTYPE g_jpegenc_cb{zel_camera_omx_jpegencEventHandler, no_buffer_done, nullptr};
OMX_CALLBACKTYPE g_alsasrc_cb{zel_camera_omx_alsasrcEventHandler, nullptr, no_buffer_done};
OMX_CALLBACKTYPE g_audioenc_cb{zel_camera_omx_audioencEventHandler, no_buffer_done, no_buffer_done};
OMX_CALLBACKTYPE g_render_cb{zel_camera_omx_renderEventHandler, no_buffer_done, nullptr};
OMX_CALLBACKTYPE g_motion_cb{zel_camera_omx_motionEventHandler, no_buffer_done, nullptr};

// The acquire load pairs with the release store in initialize: a thread that sees the pointer also
// sees the semaphores, mutex and defaults written before it was published.
OMX_Camera_AppPriv* client() { return g_client.load(std::memory_order_acquire); }

// Camera i's entry of the configuration record, with the defaults the ports
// take for a missing size or rate.
struct PortSize {
  OMX_U32 width, height;
};
// One missing dimension replaces both, so that a picture never mixes a configured side with a
// default one: 1280 by 0 gives 1920 by 1080, not 1280 by 1080.
PortSize entry_size(int i) {
  int32_t w = ZEL_Camera_Config_Get_Width(i), h = ZEL_Camera_Config_Get_Height(i);
  if (w <= 0 || h <= 0) return {1920, 1080};
  return {static_cast<OMX_U32>(w), static_cast<OMX_U32>(h)};
}
// A rate of zero or below becomes 20 frames per second; a positive one is passed on unchanged.
OMX_U32 entry_rate(int i) {
  int32_t r = ZEL_Camera_Config_Get_Frame_Rate(i);
  return r > 0 ? static_cast<OMX_U32>(r) : 20;
}
// Unlike size and rate, the colour format has no default here: the configured number is cast and
// handed to the port as it is.
OMX_COLOR_FORMATTYPE entry_colour(int i) {
  return static_cast<OMX_COLOR_FORMATTYPE>(ZEL_Camera_Config_Get_Color_Format(i));
}

// Prepares an OpenMAX IL parameter record. These records start with their size and version, which
// a component may check before it reads the rest. The clearing must come first, since it would
// wipe the header.
template <typename T>
void init_record(T* record) {
  memset(record, 0, sizeof *record);
  setHeader(record, sizeof *record);
}

// A null handle is reported as an invalid component, as in the two helpers below, so a component
// that was not built ends the parameter setup with an error instead of a crash.
OMX_ERRORTYPE set_param(OMX_COMPONENTTYPE* h, OMX_INDEXTYPE index, void* value) {
  if (h == nullptr) return OMX_ErrorInvalidComponent;
  return h->SetParameter(h, index, value);
}
OMX_ERRORTYPE get_param(OMX_COMPONENTTYPE* h, OMX_INDEXTYPE index, void* value) {
  if (h == nullptr) return OMX_ErrorInvalidComponent;
  return h->GetParameter(h, index, value);
}
OMX_ERRORTYPE set_config(OMX_COMPONENTTYPE* h, OMX_INDEXTYPE index, void* value) {
  if (h == nullptr) return OMX_ErrorInvalidComponent;
  return h->SetConfig(h, index, value);
}
// Passes the address of its own parameter, which is valid only during the call. It suits settings
// that the component reads before SetConfig returns.
OMX_ERRORTYPE set_config_word(OMX_COMPONENTTYPE* h, OMX_INDEXTYPE index, int32_t value) {
  return set_config(h, index, &value);
}
// The configurations whose value travels in place of the pointer.
OMX_ERRORTYPE set_config_value(OMX_COMPONENTTYPE* h, OMX_INDEXTYPE index, intptr_t value) {
  // The number itself is cast to a pointer, so the receiving component must not dereference it.
  // Whether an index expects this form or the address form of set_config_word is a convention of
  // the component and has to match it.
  return set_config(h, index, reinterpret_cast<void*>(value));
}
// Only issues the command; the move finishes later and is waited for with wait_sem. Each accepted
// command needs exactly one wait, or a leftover count would let a later wait through too early. A
// null handle counts as success, and wait_sem skips it in the same way.
OMX_ERRORTYPE send_state(OMX_COMPONENTTYPE* h, OMX_STATETYPE state) {
  if (h == nullptr) return OMX_ErrorNone;
  return h->SendCommand(h, OMX_CommandStateSet, state, nullptr);
}
// A missing component, or one that does not fill in the answer, reads as Invalid and so fails the
// comparisons with Executing during the stop.
OMX_STATETYPE state_of(OMX_COMPONENTTYPE* h) {
  OMX_STATETYPE s = OMX_StateInvalid;
  if (h != nullptr) h->GetState(h, &s);
  return s;
}
// Blocks without a time limit until the component's completion is posted, so it must be called
// only after a command was sent. With a null handle nothing was sent, and waiting would hang.
void wait_sem(OMX_Camera_AppPriv* c, OMX_COMPONENTTYPE* h, int slot) {
  if (h != nullptr && c->sem[slot] != nullptr) tsem_down(c->sem[slot]);
}

// The port-definition record every port of a camera channel shares.
OMX_ERRORTYPE set_port_definition(OMX_COMPONENTTYPE* h, OMX_U32 port, int entry, OMX_U32 buffer_size, bool fresh) {
  OMX_PARAM_PORTDEFINITIONTYPE def;
  init_record(&def);
  def.nPortIndex = port;
  // With fresh unset, the port's current definition is read first and the fields not assigned
  // below keep their values. With fresh set, those fields go out as zero.
  if (!fresh) {
    OMX_ERRORTYPE e = get_param(h, OMX_IndexParamPortDefinition, &def);
    if (e != OMX_ErrorNone) return e;
  }
  const PortSize s = entry_size(entry);
  def.nBufferSize = buffer_size;
  def.format.video.nFrameWidth = s.width;
  def.format.video.nFrameHeight = s.height;
  // Rows are described as packed without padding: with the default size the stride is 1920 and the
  // slice height 1080, the same as the picture.
  def.format.video.nStride = static_cast<OMX_S32>(s.width);
  def.format.video.nSliceHeight = s.height;
  def.format.video.eCompressionFormat = OMX_VIDEO_CodingUnused;
  def.format.video.eColorFormat = entry_colour(entry);
  return set_param(h, OMX_IndexParamPortDefinition, &def);
}

// Builds one component from its registry row and stores the handle in the slot. Success stores a
// handle with callbacks installed; a shortage of resources stores the partly built handle for a
// later freehandle; other errors release it here, leave the slot untouched and come back as
// ComponentNotFound.
int zel_camera_omx_gethandle(const zel_camera_omx_component_entry& row, OMX_COMPONENTTYPE** slot,
                             OMX_Camera_AppPriv* app, OMX_CALLBACKTYPE* callbacks) {
  // The zeroed allocation matters: a function pointer the constructor did not reach stays null,
  // and the clean-up tests for that before calling ComponentDeInit.
  auto* h = static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE)));
  if (h == nullptr) return OMX_ErrorInsufficientResources;
  OMX_ERRORTYPE e = row.constructor(h, const_cast<OMX_STRING>(row.name));
  if (e == OMX_ErrorInsufficientResources) {
    // What the constructor built is taken apart with the rest of the graph.
    *slot = h;
    return e;
  }
  if (e != OMX_ErrorNone) {
    if (h->ComponentDeInit != nullptr) h->ComponentDeInit(h);
    free(h);
    return OMX_ErrorComponentNotFound;
  }
  *slot = h;
  // Possible only now, because the constructor fills in the handle's function pointers. It has to
  // precede the first command, whose completion is reported through these callbacks.
  h->SetCallbacks(h, callbacks, app);
  return e;
}

// Safe to repeat: an empty slot returns at once, and a released one is set to null. The private
// data is checked too, so a handle whose constructor stopped before creating it is freed without
// ComponentDeInit.
void zel_camera_omx_freehandle(OMX_COMPONENTTYPE** slot) {
  OMX_COMPONENTTYPE* h = *slot;
  if (h == nullptr) return;
  if (h->ComponentDeInit != nullptr && h->pComponentPrivate != nullptr) h->ComponentDeInit(h);
  free(h);
  *slot = nullptr;
}

}  // namespace

// Returns null before initialize and after deinitialize, so callers have to check it.
OMX_Camera_AppPriv* zel_camera_omx_get_client() { return client(); }

// Read from the configuration on each call. The loops for creation, state moves and tear-down all
// ask again, so the configured count must stay the same while a graph exists.
int32_t zel_camera_omx_camera_count() { return zel_bound_channel_count(ZEL_Camera_Config_Get_Camera_Count()); }
int32_t zel_camera_omx_channel_count() { return zel_bound_channel_count(ZEL_Camera_Config_Get_Channel_Count()); }

// Builds the client object with its semaphores and defaults, then publishes it. A second call
// finds the published client and returns 0 without changing it.
int zel_camera_omx_initialize() {
  if (client() != nullptr) return 0;
  auto* c = new OMX_Camera_AppPriv{};
  for (int i = 0; i < ZEL_SEM_COUNT; ++i) {
    if (i == ZEL_SEM_RENDER1) continue;  // render 1 is never built
    c->sem[i] = tsem_new();
  }
  c->fileclose_sem = tsem_new();
  pthread_mutex_init(&c->mutex, nullptr);
  c->mux_selector = 1;
  // Starting values. A successful query of the microphone component in zel_camera_omx_open later
  // replaces the channels, bits per sample and sample rate.
  c->audio = {2, 16, 16000, 1, 8000, 0};
  // Placeholders until zel_camera_omx_open asks each configured camera source for its real rate,
  // size and pixel format; a source that does not answer keeps them.
  for (ZEL_Camera_Omx_Camera& cam : c->camera) cam = {20, 0x800000, 1920, 1080, 0, 0x32315559 /* "YU12" */, 20};
  // Must be 1, 2 or 4, the codecs set_audioenc_codec knows; another value makes
  // zel_camera_omx_start fail with -1.
  c->audio_codec = 4;
  c->video_codec = 1;
  c->file_length = 60;
  c->pre_event_seconds = 10;
  c->post_event_seconds = 10;
  c->display_mode = -1;
  // A camera counts as failed until load_to_idle has opened its device. Only cameras with 0 here
  // are told to stream.
  for (int32_t& f : c->camera_failed) f = 1;
  // Publishing comes after all fields are filled, and before the file hooks are set, because
  // zel_camera_omx_set_file_hooks fetches the object through client().
  g_client.store(c, std::memory_order_release);
  zel_camera_omx_set_file_hooks();
  zel_extend_output_client_open();
  // The stage records how far the graph has come: 0 not fully built, 1 all components Loaded, 2
  // Idle, 3 Executing. Start, close and abandon choose their steps by it, so a state move must
  // update it only once it has finished.
  c->graph_stage = 0;
  return 0;
}

int zel_camera_omx_set_file_hooks() {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  // Command 0 runs on the handle before the hooks are attached to it; close_file_hooks ends the
  // use of the same handle with commands 4 and 1, in that order.
  cdk_core_command(0, &c->cdk_handle, nullptr, nullptr);
  // Operation 103 with audio mode 1 and the video-decoder-open word 1, as the
  // player's; bits 8 and 9 only: the core's close prints no profiling totals.
  ZEL_fill_hook_record(&c->hooks);
  // The core receives a pointer to the hook record inside the client object, so deinitialize
  // closes the hooks before it deletes that object. The flags value 768 is 256 + 512, that is bits
  // 8 and 9.
  return cdk_core_set_hooks(&c->cdk_handle, {.hooks = &c->hooks, .mode = 1, .vdec_open = 1, .flags = 768});
}

namespace {
// Takes the client as an argument because deinitialize has already removed it from g_client by
// then, and client() would return null.
int close_file_hooks(OMX_Camera_AppPriv* c) {
  cdk_core_command(4, &c->cdk_handle, nullptr, nullptr);
  return cdk_core_command(1, &c->cdk_handle, nullptr, nullptr);
}
}  // namespace

int zel_camera_omx_close_file_hooks() {
  OMX_Camera_AppPriv* c = client();
  return c == nullptr ? -1 : close_file_hooks(c);
}

// Takes the client apart. The components must have been freed first, since they hold this object
// as their callback data and their completions use its semaphores.
void zel_camera_omx_deinitialize() {
  // The exchange hands the pointer to one caller only, so two overlapping calls cannot delete the
  // object twice.
  OMX_Camera_AppPriv* c = g_client.exchange(nullptr, std::memory_order_acq_rel);
  if (c == nullptr) return;  // already taken apart (quit, then the program's end)
  zel_extend_output_client_close();
  close_file_hooks(c);
  // Iterates by reference so that each slot can be cleared. The slot of render 1 was left null by
  // initialize and is skipped by the test.
  for (tsem_t*& s : c->sem) {
    if (s != nullptr) tsem_delete(s);
    s = nullptr;
  }
  if (c->fileclose_sem != nullptr) tsem_delete(c->fileclose_sem);
  pthread_mutex_destroy(&c->mutex);
  delete c;
}

// Builds the graph's components in Loaded state. The first error ends it and leaves the handles
// built so far in their slots, with graph_stage still 0; free_components can release such a
// partial set because it skips empty slots.
int zel_camera_omx_create_components() {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return -1;
  const int cameras = zel_camera_omx_camera_count();
  int r;
  for (int i = 0; i < cameras; ++i) {
    if ((r = zel_camera_omx_gethandle(kRegistry[kRegCamera + i], &c->camerasrc[i], c, &g_camerasrc_cb)) != 0) return r;
    if ((r = zel_camera_omx_gethandle(kRegistry[kRegVideoEnc + i], &c->videoenc[i], c, &g_videoenc_cb)) != 0) return r;
  }
  for (int i = 0; i < cameras; ++i)
    if ((r = zel_camera_omx_gethandle(kRegistry[kRegMux + i], &c->muxsink[i], c, &g_muxsink_cb)) != 0) return r;
  if ((r = zel_camera_omx_gethandle(kRegistry[kRegJpeg], &c->jpegenc, c, &g_jpegenc_cb)) != 0) return r;
  if ((r = zel_camera_omx_gethandle(kRegistry[kRegAlsa], &c->alsasrc, c, &g_alsasrc_cb)) != 0) return r;
  if ((r = zel_camera_omx_gethandle(kRegistry[kRegAudioEnc], &c->audioenc, c, &g_audioenc_cb)) != 0) return r;
  if ((r = zel_camera_omx_gethandle(kRegistry[kRegRender], &c->render[0], c, &g_render_cb)) != 0) return r;
  if ((r = zel_camera_omx_gethandle(kRegistry[kRegMotion], &c->motion, c, &g_motion_cb)) != 0) return r;
  // Written only when everything above succeeded. Stage 1 is what zel_camera_omx_start demands, so
  // an incomplete graph cannot be started.
  c->graph_cameras = cameras;
  c->graph_stage = 1;
  return 0;
}

// Creates the components and copies what the sources report into the client. Returns 1 if the
// client, a configured camera or the microphone is missing or does not answer, otherwise 0. A
// component that fails elsewhere in the graph shows as a stage still at 0, which start refuses.
int zel_camera_omx_open() {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return 1;
  zel_camera_omx_create_components();
  bool failed = false;
  // Only the configured cameras have a source: a single camera is not a
  // failed open.
  for (int i = 0; i < zel_camera_omx_camera_count(); ++i) {
    ZEL_CameraSourceInfo info{};
    if (c->camerasrc[i] == nullptr || get_param(c->camerasrc[i], OMX_IndexVendorParamSourceInfo, &info) != 0) {
      failed = true;
      // Goes on with the next camera, so that one dead source does not keep the others from
      // reporting their formats. The failure is still returned at the end.
      continue;
    }
    // The reported values replace the defaults from initialize.
    c->camera[i].frame_rate = static_cast<int32_t>(info.nFrameRate);
    c->camera[i].width = static_cast<int32_t>(info.nWidth);
    c->camera[i].height = static_cast<int32_t>(info.nHeight);
    c->camera[i].pixel_format = static_cast<int32_t>(info.nColorFormat);
  }
  ZEL_AlsaSourceInfo audio{};
  if (c->alsasrc == nullptr || get_param(c->alsasrc, OMX_IndexVendorParamSourceInfo, &audio) != 0) {
    failed = true;
  } else {
    c->audio.channels = static_cast<int32_t>(audio.nChannels);
    c->audio.bits_per_sample = static_cast<int32_t>(audio.nBitsPerSample);
    c->audio.sample_rate = static_cast<int32_t>(audio.nSampleRate);
  }
  return failed ? 1 : 0;
}

namespace {

// Describes each camera's sensor mode, its two output ports and its frame size. The mode and port
// records are read, changed and written back, so that fields not assigned here keep the
// component's values. Start passes 0 for one_shot, which selects continuous capture.
int zel_camera_omx_set_camerasrc_param(int one_shot) {
  OMX_Camera_AppPriv* c = client();
  for (int i = 0; i < zel_camera_omx_camera_count(); ++i) {
    OMX_COMPONENTTYPE* h = c->camerasrc[i];
    OMX_PARAM_SENSORMODETYPE mode;
    init_record(&mode);
    OMX_ERRORTYPE e = get_param(h, OMX_IndexParamCommonSensorMode, &mode);
    if (e != OMX_ErrorNone) return e;
    const PortSize s = entry_size(i);
    mode.nFrameRate = entry_rate(i);
    mode.bOneShot = one_shot ? OMX_TRUE : OMX_FALSE;
    mode.sFrameSize.nWidth = s.width;
    mode.sFrameSize.nHeight = s.height;
    if ((e = set_param(h, OMX_IndexParamCommonSensorMode, &mode)) != OMX_ErrorNone) return e;
    // Both outputs get the same picture description: port 0 feeds the render and port 1 the motion
    // detection.
    for (OMX_U32 port = 0; port < 2; ++port) {
      OMX_PARAM_PORTDEFINITIONTYPE def;
      init_record(&def);
      def.nPortIndex = port;
      if ((e = get_param(h, OMX_IndexParamPortDefinition, &def)) != OMX_ErrorNone) return e;
      def.nBufferSize = CAMERA_PORT_BUFFER_SIZE;
      def.format.video.nFrameWidth = s.width;
      def.format.video.nFrameHeight = s.height;
      def.format.video.nStride = static_cast<OMX_S32>(s.width);
      def.format.video.nSliceHeight = s.height;
      def.format.video.eCompressionFormat = OMX_VIDEO_CodingUnused;
      // The source ports use this fixed format, whereas the render, encoder, JPEG, motion and sink
      // ports take theirs from the configuration entry.
      def.format.video.eColorFormat = static_cast<OMX_COLOR_FORMATTYPE>(20);
      if ((e = set_param(h, OMX_IndexParamPortDefinition, &def)) != OMX_ErrorNone) return e;
    }
    ZEL_FrameSize size{static_cast<OMX_U32>(ZEL_Camera_Config_Get_Width(i)),
                       static_cast<OMX_U32>(ZEL_Camera_Config_Get_Height(i))};
    if ((e = set_param(h, OMX_IndexVendorParamFrameSize, &size)) != OMX_ErrorNone) return e;
  }
  return 0;
}

// Sets format and rate first, then size and buffers, for one render input. Both records start from
// the port's current values; the first error stops the sequence.
int zel_camera_omx_set_render_port(OMX_COMPONENTTYPE* h, OMX_U32 port, int entry) {
  OMX_VIDEO_PARAM_PORTFORMATTYPE fmt;
  init_record(&fmt);
  fmt.nPortIndex = port;
  OMX_ERRORTYPE e = get_param(h, OMX_IndexParamVideoPortFormat, &fmt);
  if (e != OMX_ErrorNone) return e;
  fmt.eCompressionFormat = OMX_VIDEO_CodingUnused;
  fmt.eColorFormat = entry_colour(entry);
  fmt.xFramerate = entry_rate(entry);
  if ((e = set_param(h, OMX_IndexParamVideoPortFormat, &fmt)) != OMX_ErrorNone) return e;
  return set_port_definition(h, port, entry, CAMERA_PORT_BUFFER_SIZE, false);
}

// Describes only the render's inputs, port 0 for camera 0 and port 1 for camera 1. Its output
// ports 2 to 5 are connected in setuptunnel without a description from here.
int zel_camera_omx_set_render_param() {
  OMX_Camera_AppPriv* c = client();
  int e = zel_camera_omx_set_render_port(c->render[0], 0, 0);
  // The second camera's picture is described by its own entry: the graph
  // has at most two cameras, so the other builds' third entry never applies.
  if (e == 0 && zel_camera_omx_camera_count() > 1) e = zel_camera_omx_set_render_port(c->render[0], 1, 1);
  return e;
}

int zel_camera_omx_set_jpeg_port() {
  OMX_Camera_AppPriv* c = client();
  for (int i = 0; i < zel_camera_omx_camera_count(); ++i) {
    // The JPEG encoder has one input port per camera. The last argument starts from a cleared
    // record instead of reading the port's current definition.
    int e = set_port_definition(c->jpegenc, static_cast<OMX_U32>(i), i, CAMERA_PORT_BUFFER_SIZE, true);
    if (e != 0) return e;
  }
  return 0;
}

int zel_camera_omx_set_motion_port() {
  OMX_Camera_AppPriv* c = client();
  // Counts channels, not cameras as the other port loops do; port i is described by configuration
  // entry i.
  for (int i = 0; i < zel_camera_omx_channel_count(); ++i) {
    int e = set_port_definition(c->motion, static_cast<OMX_U32>(i), i, CAMERA_PORT_BUFFER_SIZE, true);
    if (e != 0) return e;
  }
  return 0;
}

// Sets up the input port of each camera's encoder and then its vendor settings: mux selector, key
// frame interval, codec and bit rate. The encoded output on port 1 is only tunnelled, to the sink.
int zel_camera_omx_set_videoenc_param() {
  OMX_Camera_AppPriv* c = client();
  for (int i = 0; i < zel_camera_omx_camera_count(); ++i) {
    OMX_COMPONENTTYPE* h = c->videoenc[i];
    OMX_PARAM_PORTDEFINITIONTYPE def;
    init_record(&def);
    def.nPortIndex = 0;
    OMX_ERRORTYPE e = get_param(h, OMX_IndexParamPortDefinition, &def);
    if (e != OMX_ErrorNone) return e;
    const PortSize s = entry_size(i);
    const int32_t bitrate = ZEL_Camera_Config_Get_Bitrate(i);
    def.format.video.nFrameWidth = s.width;
    def.format.video.nFrameHeight = s.height;
    // Without a configured bit rate the port takes 0x800000, which is 8388608 bits per second.
    def.format.video.nBitrate = bitrate > 0 ? static_cast<OMX_U32>(bitrate) : 0x800000;
    def.format.video.xFramerate = entry_rate(i);
    def.format.video.eColorFormat = entry_colour(i);
    if ((e = set_param(h, OMX_IndexParamPortDefinition, &def)) != OMX_ErrorNone) return e;
    if ((e = set_param(h, OMX_IndexVendorParamMuxSelector, &c->mux_selector)) != OMX_ErrorNone) return e;
    // An interval of 0 means not configured: nothing is sent, and the encoder keeps its own value.
    int32_t interval = ZEL_Camera_Config_Get_Iframe_Interval(i);
    if (interval != 0 && (e = set_param(h, OMX_IndexVendorParamKeyFrameInterval, &interval)) != OMX_ErrorNone) return e;
    if ((e = set_param(h, OMX_IndexVendorParamVideoCodec, &c->video_codec)) != OMX_ErrorNone) return e;
    int32_t rate = bitrate;
    if ((e = set_param(h, OMX_IndexVendorParamVideoBitrate, &rate)) != OMX_ErrorNone) return e;
  }
  return 0;
}

int zel_camera_omx_set_alsasrc_param() {
  OMX_Camera_AppPriv* c = client();
  OMX_AUDIO_PARAM_PCMMODETYPE pcm;
  init_record(&pcm);
  pcm.nPortIndex = 0;
  OMX_ERRORTYPE e = get_param(c->alsasrc, OMX_IndexParamAudioPcm, &pcm);
  if (e != OMX_ErrorNone) return e;
  // Rate and channels are local copies that the next call may change to suit the codec and rate
  // index. The capture uses the results, while the client's own audio record keeps its values.
  int32_t rate = 0, channels = c->audio.channels;
  zel_camera_omx_capture_rate(c->audio_codec, c->audio.rate_index, &rate, &channels);
  pcm.nChannels = static_cast<OMX_U32>(channels);
  pcm.nBitPerSample = static_cast<OMX_U32>(c->audio.bits_per_sample);
  pcm.nSamplingRate = static_cast<OMX_U32>(rate);
  pcm.eNumData = OMX_NumericalDataSigned;
  pcm.eEndian = OMX_EndianLittle;
  pcm.bInterleaved = OMX_TRUE;
  pcm.ePCMMode = OMX_AUDIO_PCMModeLinear;
  pcm.eChannelMapping[0] = OMX_AUDIO_ChannelNone;
  // This setting belongs to the audio encoder although it is sent from the microphone setup.
  // Selector 1 gives hint 0, other selectors give 2, and the number travels in place of the
  // pointer.
  if ((e = set_config_value(c->audioenc, OMX_IndexVendorConfigAudioChannelHint, c->mux_selector == 1 ? 0 : 2)) != 0)
    return e;
  return set_config(c->alsasrc, OMX_IndexVendorConfigPcmFormat, &pcm);
}

// Translates the client's codec number into the encoder's own: 2 becomes 0, 1 becomes 1, and 4
// becomes 16 together with a wave format tag. An unknown number returns -1, which stops start
// before a tunnel is made. The rate index is sent last, for all three codecs.
int zel_camera_omx_set_audioenc_codec() {
  OMX_Camera_AppPriv* c = client();
  OMX_ERRORTYPE e;
  switch (c->audio_codec) {
    case 2: e = set_config_value(c->audioenc, OMX_IndexVendorConfigAudioCodecType, 0); break;
    case 1: e = set_config_value(c->audioenc, OMX_IndexVendorConfigAudioCodecType, 1); break;
    case 4:
      e = set_config_value(c->audioenc, OMX_IndexVendorConfigAudioCodecType, 16);
      if (e == OMX_ErrorNone) e = set_config_value(c->audioenc, OMX_IndexVendorConfigWaveFormatTag, 1);
      break;
    default: return -1;
  }
  if (e != OMX_ErrorNone) return e;
  return set_config_value(c->audioenc, OMX_IndexVendorConfigAudioRateIndex, c->audio.rate_index);
}

// Gives each camera's sink the video format, the audio format, the codec and the seconds to keep
// before an event, so that it can describe the streams that reach its two inputs.
int zel_camera_omx_set_muxsink_param() {
  OMX_Camera_AppPriv* c = client();
  for (int i = 0; i < zel_camera_omx_camera_count(); ++i) {
    OMX_COMPONENTTYPE* h = c->muxsink[i];
    OMX_VIDEO_PARAM_PORTFORMATTYPE fmt;
    init_record(&fmt);
    fmt.nPortIndex = 0;
    get_param(h, OMX_IndexParamVideoPortFormat, &fmt);
    fmt.eCompressionFormat = OMX_VIDEO_CodingUnused;
    fmt.eColorFormat = entry_colour(i);
    fmt.xFramerate = c->camera[i].frame_rate == 0 ? 0x800000u
                                                  : static_cast<OMX_U32>(ZEL_Camera_Config_Get_Frame_Rate(i));
    set_param(h, OMX_IndexParamVideoPortFormat, &fmt);
    // This port receives encoded video rather than raw pictures, hence its own buffer size of
    // 512000 bytes instead of the camera ports' size.
    OMX_ERRORTYPE e = static_cast<OMX_ERRORTYPE>(set_port_definition(h, 0, i, 512000, false));
    if (e != OMX_ErrorNone) return e;
    if ((e = set_param(h, OMX_IndexVendorParamMuxSelector, &c->mux_selector)) != OMX_ErrorNone) return e;
    zel_camera_omx_apply_audio_table();
    // Copied after the table call above, so the sink gets whatever that call left in the client's
    // audio record. Moving the copy up would send the earlier values.
    ZEL_Camera_Omx_Audio audio = c->audio;
    if ((e = set_config(h, OMX_IndexVendorConfigMuxAudioFormat, &audio)) != OMX_ErrorNone) return e;
    int32_t bitrate = ZEL_Camera_Config_Get_Bitrate(i), rate = ZEL_Camera_Config_Get_Frame_Rate(i);
    if ((e = set_param(h, OMX_IndexVendorParamVideoBitrate, &bitrate)) != OMX_ErrorNone) return e;
    if ((e = set_param(h, OMX_IndexVendorParamVideoCodec, &c->video_codec)) != OMX_ErrorNone) return e;
    if ((e = set_param(h, OMX_IndexVendorParamFrameRate, &rate)) != OMX_ErrorNone) return e;
    if ((e = set_param(h, OMX_IndexVendorParamPreEventSeconds, &c->pre_event_seconds)) != OMX_ErrorNone) return e;
  }
  return 0;
}

// Connects the graph. For camera 1, source port 0 goes to render input 1 and source port 1 to
// motion input 1; render output 3 feeds the encoder and output 5 the JPEG encoder; the encoder and
// audio output 2 end in the sink. Recorded video therefore passes through the render, which must
// run for files to be written.
int zel_camera_omx_setuptunnel() {
  OMX_Camera_AppPriv* c = client();
  const int cameras = zel_camera_omx_camera_count();
  for (int i = 0; i < cameras; ++i) {
    const OMX_U32 p = static_cast<OMX_U32>(i);
    OMX_SetupTunnel(c->camerasrc[i], 0, c->render[0], p);
    OMX_SetupTunnel(c->camerasrc[i], 1, c->motion, p);
    OMX_SetupTunnel(c->videoenc[i], 1, c->muxsink[i], 0);
    // One audio encoder serves all sinks: its port 0 is the input, and port i + 1 carries the
    // sound for camera i.
    OMX_SetupTunnel(c->audioenc, p + 1, c->muxsink[i], 1);
    OMX_SetupTunnel(c->render[0], p + 4, c->jpegenc, p);
    OMX_SetupTunnel(c->render[0], p + 2, c->videoenc[i], 0);
  }
  return OMX_SetupTunnel(c->alsasrc, 0, c->audioenc, 0);
}

}  // namespace

// Takes a Loaded graph to running. The parameters and tunnels come first because OpenMAX IL
// expects them to be set in Loaded state, before the move to Idle allocates the buffers. Returns
// -1 unless the stage is 1, or the first error of the setup steps.
int zel_camera_omx_start() {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr || c->graph_stage != 1) return -1;
  muxer_get_flag(1);
  get_paired_time_string(nullptr, nullptr, 0);
  int r;
  if ((r = zel_camera_omx_set_camerasrc_param(0)) != 0) return r;
  if ((r = zel_camera_omx_set_render_param()) != 0) return r;
  if ((r = zel_camera_omx_set_jpeg_port()) != 0) return r;
  if ((r = zel_camera_omx_set_motion_port()) != 0) return r;
  if ((r = zel_camera_omx_set_videoenc_param()) != 0) return r;
  if ((r = zel_camera_omx_set_alsasrc_param()) != 0) return r;
  if ((r = zel_camera_omx_set_audioenc_codec()) != 0) return r;
  if ((r = zel_camera_omx_set_muxsink_param()) != 0) return r;
  if ((r = zel_camera_omx_setuptunnel()) != 0) return r;
  zel_camera_omx_load_to_idle();
  zel_camera_omx_idle_to_executing();
  return 0;
}

// Moves the graph from Loaded to Idle, then opens the camera devices. It blocks until each
// component has reported the move.
int zel_camera_omx_load_to_idle() {
  OMX_Camera_AppPriv* c = client();
  const int cameras = zel_camera_omx_camera_count();
  board_marker("@@@@ [CAMERA OMXIL LOAD TO IDLE START]\n");
  int e;
  // The render always has the ports of two cameras; those of a camera that
  // is not in the graph are tunnelled to nothing and would hold its move to
  // Idle for ever: they are taken out of the graph first.
  if (cameras < 2 && c->render[0] != nullptr) {
    // These are the render's ports for camera 1: input 1, encoder output 3 and JPEG output 5. Each
    // disable command is completed before the next is sent.
    for (OMX_U32 port : {1u, 3u, 5u}) {
      if ((e = c->render[0]->SendCommand(c->render[0], OMX_CommandPortDisable, port, nullptr)) != 0) return e;
      wait_sem(c, c->render[0], ZEL_SEM_RENDER0);
    }
  }
  // All components get the command before the first wait. A tunnelled port reaches Idle only once
  // its buffers are shared with its neighbour, so waiting for one component before commanding the
  // next would block for ever.
  if ((e = send_state(c->jpegenc, OMX_StateIdle)) != 0) return e;
  if ((e = send_state(c->render[0], OMX_StateIdle)) != 0) return e;
  if ((e = send_state(c->motion, OMX_StateIdle)) != 0) return e;
  for (int i = 0; i < cameras; ++i)
    if ((e = send_state(c->videoenc[i], OMX_StateIdle)) != 0) return e;
  for (int i = 0; i < cameras; ++i)
    if ((e = send_state(c->muxsink[i], OMX_StateIdle)) != 0) return e;
  for (int i = 0; i < cameras; ++i)
    if ((e = send_state(c->camerasrc[i], OMX_StateIdle)) != 0) return e;
  if ((e = send_state(c->audioenc, OMX_StateIdle)) != 0) return e;
  if ((e = send_state(c->alsasrc, OMX_StateIdle)) != 0) return e;
  // The waits may come in another order than the commands, because each component posts its own
  // semaphore.
  for (int i = 0; i < cameras; ++i) wait_sem(c, c->camerasrc[i], ZEL_SEM_CAMERASRC0 + i);
  wait_sem(c, c->render[0], ZEL_SEM_RENDER0);
  wait_sem(c, c->jpegenc, ZEL_SEM_JPEGENC);
  wait_sem(c, c->motion, ZEL_SEM_MOTION);
  for (int i = 0; i < cameras; ++i) wait_sem(c, c->videoenc[i], ZEL_SEM_VIDEOENC0 + i);
  wait_sem(c, c->alsasrc, ZEL_SEM_ALSASRC);
  wait_sem(c, c->audioenc, ZEL_SEM_AUDIOENC);
  for (int i = 0; i < cameras; ++i) wait_sem(c, c->muxsink[i], ZEL_SEM_MUXSINK0 + i);
  int32_t started = 0;
  for (int i = 0; i < cameras; ++i) {
    // The device is opened only now that the source is Idle. A camera that fails does not fail the
    // move: it is marked, the input of its sink is switched off, and the other cameras carry on.
    const bool ok = set_param(c->camerasrc[i], OMX_IndexVendorParamCameraOpen, nullptr) == OMX_ErrorNone;
    c->camera_failed[i] = ok ? 0 : 1;
    started += ok;
    set_config_word(c->muxsink[i], OMX_IndexVendorConfigInputEnable, ok ? 1 : 0);
  }
  // Needs a loop of its own, since the number is known only after every camera has been tried.
  // With two cameras and one failure, both sinks are told 1.
  for (int i = 0; i < cameras; ++i) set_config_word(c->muxsink[i], OMX_IndexVendorConfigRunningCameras, started);
  c->graph_stage = 2;
  board_marker("@@@@ [CAMERA OMXIL LOAD TO IDLE FINISH]\n");
  return 0;
}

// Moves the Idle graph to Executing and then starts the sound and the pictures. As in the move to
// Idle, all commands are sent before the first wait.
int zel_camera_omx_idle_to_executing() {
  OMX_Camera_AppPriv* c = client();
  const int cameras = zel_camera_omx_camera_count();
  board_marker("@@@@ [CAMERA OMXIL IDLE TO EXECUTING START]\n");
  int e;
  for (int i = 0; i < cameras; ++i)
    if ((e = send_state(c->camerasrc[i], OMX_StateExecuting)) != 0) return e;
  if ((e = send_state(c->render[0], OMX_StateExecuting)) != 0) return e;
  for (int i = 0; i < cameras; ++i)
    if ((e = send_state(c->videoenc[i], OMX_StateExecuting)) != 0) return e;
  if ((e = send_state(c->jpegenc, OMX_StateExecuting)) != 0) return e;
  if ((e = send_state(c->motion, OMX_StateExecuting)) != 0) return e;
  // Sent before the microphone source starts executing, so that a muted recording does not begin
  // with sound.
  set_config(c->alsasrc, OMX_IndexVendorConfigMute, &c->mute);
  if ((e = send_state(c->alsasrc, OMX_StateExecuting)) != 0) return e;
  if ((e = send_state(c->audioenc, OMX_StateExecuting)) != 0) return e;
  for (int i = 0; i < cameras; ++i)
    if ((e = send_state(c->muxsink[i], OMX_StateExecuting)) != 0) return e;
  for (int i = 0; i < cameras; ++i) wait_sem(c, c->camerasrc[i], ZEL_SEM_CAMERASRC0 + i);
  for (int i = 0; i < cameras; ++i) wait_sem(c, c->videoenc[i], ZEL_SEM_VIDEOENC0 + i);
  wait_sem(c, c->render[0], ZEL_SEM_RENDER0);
  wait_sem(c, c->jpegenc, ZEL_SEM_JPEGENC);
  wait_sem(c, c->motion, ZEL_SEM_MOTION);
  wait_sem(c, c->alsasrc, ZEL_SEM_ALSASRC);
  wait_sem(c, c->audioenc, ZEL_SEM_AUDIOENC);
  for (int i = 0; i < cameras; ++i) wait_sem(c, c->muxsink[i], ZEL_SEM_MUXSINK0 + i);
  int32_t scratch = 0;
  // A failed sound start is only logged: the cameras are still started and the stage still becomes
  // 3.
  if ((e = set_config(c->alsasrc, OMX_IndexVendorConfigSetAlsaStart, &scratch)) != OMX_ErrorNone) {
    ZEL_LOGF(ZEL_LOG_ERROR, stderr, "$$$-%d ", e);
    ZEL_LOGF(ZEL_LOG_ERROR, stderr, "Error OMX_IndexVendorConfigSetAlsaStart\n");
  }
  // Streaming begins last, when the render, encoders and sinks are already Executing and can take
  // the frames. Cameras whose device did not open are left out.
  for (int i = 0; i < cameras; ++i)
    if (c->camera_failed[i] == 0) set_config_word(c->camerasrc[i], OMX_IndexVendorConfigStartStreaming, i);
  c->graph_stage = 3;
  board_marker("@@@@ [CAMERA OMXIL IDLE TO EXECUTING FINISH]\n");
  return 0;
}

// Stops the flow of data and moves the graph back to Idle. Not every component need be running, so
// the function remembers which ones it sent a command and waits for those alone.
int zel_camera_omx_executing_to_idle() {
  OMX_Camera_AppPriv* c = client();
  const int cameras = zel_camera_omx_camera_count();
  board_marker("@@@@ [CAMERA OMXIL EXECUTING TO IDLE START]\n");
  uint8_t stop[168] = {};
  const int32_t one = 1;
  // The stop record is otherwise zero. The word is written with memcpy because a byte array gives
  // no alignment guarantee for an int32_t.
  memcpy(stop + ZEL_STOP_RECORD_HOLD_OFFSET, &one, sizeof one);
  int e;
  // The render is stopped first, as it feeds both the video encoders and the JPEG encoder. Then
  // each camera is stopped along its data path: source, encoder, sink.
  if ((e = set_config(c->render[0], OMX_IndexVendorConfigStop, stop)) != 0) return e;
  for (int i = cameras - 1; i >= 0; --i) {
    if ((e = set_config(c->camerasrc[i], OMX_IndexVendorConfigStop, stop)) != 0) return e;
    if ((e = set_config(c->videoenc[i], OMX_IndexVendorConfigStop, stop)) != 0) return e;
    if ((e = set_config(c->muxsink[i], OMX_IndexVendorConfigStop, stop)) != 0) return e;
  }
  bool alsa = false, aenc = false;
  bool muxsink[ZEL_OMX_MAX_CAMERAS] = {}, venc[ZEL_OMX_MAX_CAMERAS] = {}, camera[ZEL_OMX_MAX_CAMERAS] = {};
  if (state_of(c->alsasrc) == OMX_StateExecuting) {
    if ((e = send_state(c->alsasrc, OMX_StateIdle)) != 0) return e;
    alsa = true;
  }
  // Comes before the encoder's own move: in OpenMAX IL a component reaches Idle from Executing
  // only when the buffers it holds have gone back to their suppliers.
  if ((e = set_config_value(c->audioenc, OMX_IndexVendorConfigReturnInput, 1)) != 0) return e;
  if (state_of(c->audioenc) == OMX_StateExecuting) {
    if ((e = send_state(c->audioenc, OMX_StateIdle)) != 0) return e;
    aenc = true;
  }
  for (int i = 0; i < cameras; ++i) {
    // A camera whose source is not Executing is passed over together with its encoder and sink;
    // their flags stay false, so no wait below blocks on them.
    if (state_of(c->camerasrc[i]) != OMX_StateExecuting) continue;
    if (state_of(c->muxsink[i]) == OMX_StateExecuting) {
      if ((e = send_state(c->muxsink[i], OMX_StateIdle)) != 0) return e;
      muxsink[i] = true;
    }
    if (state_of(c->videoenc[i]) == OMX_StateExecuting) {
      if ((e = send_state(c->videoenc[i], OMX_StateIdle)) != 0) return e;
      venc[i] = true;
    }
    if ((e = send_state(c->camerasrc[i], OMX_StateIdle)) != 0) return e;
    camera[i] = true;
  }
  // These three are commanded without looking at their state, and so are waited for without a flag
  // below.
  if ((e = send_state(c->render[0], OMX_StateIdle)) != 0) return e;
  if ((e = send_state(c->jpegenc, OMX_StateIdle)) != 0) return e;
  if ((e = send_state(c->motion, OMX_StateIdle)) != 0) return e;
  // Only the components that were sent a command complete one.
  for (int i = 0; i < cameras; ++i) {
    if (camera[i]) wait_sem(c, c->camerasrc[i], ZEL_SEM_CAMERASRC0 + i);
    if (venc[i]) wait_sem(c, c->videoenc[i], ZEL_SEM_VIDEOENC0 + i);
    if (muxsink[i]) wait_sem(c, c->muxsink[i], ZEL_SEM_MUXSINK0 + i);
  }
  wait_sem(c, c->jpegenc, ZEL_SEM_JPEGENC);
  wait_sem(c, c->render[0], ZEL_SEM_RENDER0);
  wait_sem(c, c->motion, ZEL_SEM_MOTION);
  if (alsa) wait_sem(c, c->alsasrc, ZEL_SEM_ALSASRC);
  if (aenc) wait_sem(c, c->audioenc, ZEL_SEM_AUDIOENC);
  c->graph_stage = 2;
  board_marker("@@@@ [CAMERA OMXIL EXECUTING TO IDLE FINISH]\n");
  return 0;
}

// Moves the graph from Idle to Loaded, where the components give up their buffers. Again all
// commands precede the waits, because both ends of a tunnel have to take part before either can
// finish.
int zel_camera_omx_idle_to_load() {
  OMX_Camera_AppPriv* c = client();
  const int cameras = zel_camera_omx_camera_count();
  board_marker("@@@@ [CAMERA OMXIL IDLE TO LOAD START]\n");
  for (int i = 0; i < cameras; ++i) {
    send_state(c->camerasrc[i], OMX_StateLoaded);
    send_state(c->videoenc[i], OMX_StateLoaded);
    send_state(c->muxsink[i], OMX_StateLoaded);
  }
  send_state(c->jpegenc, OMX_StateLoaded);
  send_state(c->motion, OMX_StateLoaded);
  send_state(c->alsasrc, OMX_StateLoaded);
  send_state(c->audioenc, OMX_StateLoaded);
  send_state(c->render[0], OMX_StateLoaded);
  wait_sem(c, c->motion, ZEL_SEM_MOTION);
  wait_sem(c, c->alsasrc, ZEL_SEM_ALSASRC);
  wait_sem(c, c->audioenc, ZEL_SEM_AUDIOENC);
  wait_sem(c, c->render[0], ZEL_SEM_RENDER0);
  for (int i = 0; i < cameras; ++i) {
    wait_sem(c, c->camerasrc[i], ZEL_SEM_CAMERASRC0 + i);
    wait_sem(c, c->videoenc[i], ZEL_SEM_VIDEOENC0 + i);
    wait_sem(c, c->muxsink[i], ZEL_SEM_MUXSINK0 + i);
  }
  wait_sem(c, c->jpegenc, ZEL_SEM_JPEGENC);
  // The devices are closed only after the sources have reached Loaded and released their buffers,
  // the reverse of the opening in load_to_idle.
  for (int i = 0; i < cameras; ++i) {
    int32_t index = i;
    set_param(c->camerasrc[i], OMX_IndexVendorParamCameraClose, &index);
  }
  // The components still exist at this stage: they can be freed now, or the graph started again.
  c->graph_stage = 1;
  board_marker("@@@@ [CAMERA OMXIL IDLE TO LOAD FINISH]\n");
  return 0;
}

// Stops the recordings while the graph still runs, so that the files can be finished, and then
// takes it down to Loaded. The components are kept. A client must exist, since the state moves use
// it unchecked.
int zel_camera_omx_stop_all() {
  zel_camera_omx_stop_recording(4, 1);
  zel_camera_omx_stop_event_recorde(0, 4, 1);
  zel_camera_omx_executing_to_idle();
  zel_camera_omx_idle_to_load();
  return 0;
}

// Releases every component slot. It walks up to the maximum number of cameras rather than the
// configured one and skips empty slots, so it also clears a partly built graph. The components
// must be back in Loaded state before the call.
void zel_camera_omx_free_components() {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return;
  for (int i = 0; i < ZEL_OMX_MAX_CAMERAS; ++i) {
    zel_camera_omx_freehandle(&c->camerasrc[i]);
    zel_camera_omx_freehandle(&c->videoenc[i]);
    zel_camera_omx_freehandle(&c->muxsink[i]);
  }
  zel_camera_omx_freehandle(&c->jpegenc);
  zel_camera_omx_freehandle(&c->render[0]);
  zel_camera_omx_freehandle(&c->alsasrc);
  zel_camera_omx_freehandle(&c->audioenc);
  zel_camera_omx_freehandle(&c->motion);
  c->graph_stage = 0;
}

void zel_camera_omx_free_all() {
  OMX_Camera_AppPriv* c = client();
  // Acts only at stage 1. At 2 or 3 the components still hold buffers and the call changes
  // nothing.
  if (c != nullptr && c->graph_stage == 1) zel_camera_omx_free_components();
}

// Takes the graph down from whatever stage it has reached, without stopping recordings first and
// without removing the client.
void zel_camera_omx_abandon_graph() {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return;
  // The stage is read again at each step: a successful move from 3 sets it to 2, so the next test
  // then holds as well. From stage 0 both tests fail and only the handles already built are
  // released.
  if (c->graph_stage == 3) zel_camera_omx_executing_to_idle();
  if (c->graph_stage == 2) zel_camera_omx_idle_to_load();
  zel_camera_omx_free_components();
}

// Ends the recordings, dismantles the graph according to its stage and finally removes the client.
// Without a client it returns 0, so a second call is harmless.
int zel_camera_omx_close() {
  OMX_Camera_AppPriv* c = client();
  if (c == nullptr) return 0;
  if (c->graph_stage == 3) {
    // The files are closed and waited for while the sinks still report
    // their closes; only then are the reports switched off for the tear-down
    // (switched off first, the waits could only time out).
    zel_camera_omx_stop_recording(4, 1);
    zel_camera_omx_stop_event_recorde(0, 4, 1);
    for (int i = 0; i < zel_camera_omx_camera_count(); ++i) {
      int32_t zero = 0;
      int e = set_config(c->muxsink[i], OMX_IndexVendorConfigReportClose, &zero);
      // Leaves before the tear-down: the client still exists and the stage is still 3.
      if (e != 0) return e;
    }
    zel_camera_omx_executing_to_idle();
    zel_camera_omx_idle_to_load();
    zel_camera_omx_free_components();
  } else {
    zel_camera_omx_stop_recording(4, 1);
    zel_camera_omx_stop_event_recorde(0, 4, 1);
    if (c->graph_stage == 2) {
      zel_camera_omx_idle_to_load();
      zel_camera_omx_free_components();
    } else if (c->graph_stage == 1) {
      zel_camera_omx_free_components();
    }
  }
  // Has to be last, because the steps above all fetch the client through client() and the
  // components refer to it until they are freed.
  zel_camera_omx_deinitialize();
  return 0;
}
