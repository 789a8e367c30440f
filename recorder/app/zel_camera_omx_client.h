// The camera OpenMAX IL client: the recorder's one user of the component
// framework. It builds the recording graph from its registry, moves it
// through Loaded, Idle and Executing and back, and drives recording, events,
// snapshots, motion detection and the audio, video and display parameters.
//
// Every control operation runs on the camera thread. The event handlers run
// on the components' threads: they post the state semaphores, answer frame
// releases and push messages, and touch the close-wait fields only under the
// client mutex.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "media/core/cdk_core.h"
#include "media/record/qrx/sensor_records.h"
#include "omx/omx_il.h"
#include "omx/omx_vendor.h"
#include "omx/tsemaphore.h"

// The graph records at most two channels: the render has two camera inputs
// and the snapshot ports of a third camera would collide with the encoders'.
constexpr int ZEL_OMX_MAX_CAMERAS = 2;

// State semaphore slots.
enum ZEL_Camera_Omx_Sem : int {
  ZEL_SEM_CAMERASRC0 = 0,
  ZEL_SEM_CAMERASRC1,
  ZEL_SEM_CAMERASRC2,
  ZEL_SEM_VIDEOENC0,
  ZEL_SEM_VIDEOENC1,
  ZEL_SEM_RENDER0,
  ZEL_SEM_RENDER1,
  ZEL_SEM_ALSASRC,
  ZEL_SEM_AUDIOENC,
  ZEL_SEM_MUXSINK0,
  ZEL_SEM_MUXSINK1,
  ZEL_SEM_JPEGENC,
  ZEL_SEM_MOTION,
  ZEL_SEM_COUNT
};

// One camera's values as the client keeps and reports them.
struct ZEL_Camera_Omx_Camera {
  int32_t frame_rate, bitrate, width, height, spare, pixel_format, iframe_interval;
};

// Audio parameters, sent whole to the mux sinks.
struct ZEL_Camera_Omx_Audio {
  int32_t channels, bits_per_sample, bitrate, rate_index, sample_rate, input_type;
};

struct OMX_Camera_AppPriv {
  tsem_t* sem[ZEL_SEM_COUNT];
  // Read by the event handlers while the camera thread changes them.
  std::atomic<int32_t> motion_flag[ZEL_OMX_MAX_CAMERAS];
  tsem_t* fileclose_sem;
  int32_t fileCloseCnt;
  pthread_mutex_t mutex;
  OMX_COMPONENTTYPE* camerasrc[ZEL_OMX_MAX_CAMERAS];
  OMX_COMPONENTTYPE* videoenc[ZEL_OMX_MAX_CAMERAS];
  OMX_COMPONENTTYPE* render[2];
  OMX_COMPONENTTYPE* alsasrc;
  OMX_COMPONENTTYPE* audioenc;
  OMX_COMPONENTTYPE* muxsink[ZEL_OMX_MAX_CAMERAS];
  OMX_COMPONENTTYPE* jpegenc;
  OMX_COMPONENTTYPE* motion;
  std::atomic<int32_t> event_running[ZEL_OMX_MAX_CAMERAS];
  std::atomic<int32_t> event_kind;  // 0 none, 1 impact/controller, 2 motion, 3 key, 4 auto capture
  int32_t recording_kind;           // 0 none, 1 or 2
  int32_t graph_stage;              // 0 none, 1 Loaded, 2 Idle, 3 Executing
  int32_t graph_cameras;            // the camera count the components were made for
  void* cdk_handle;
  cdk_callback_t hooks;
  int32_t mux_selector;
  ZEL_Camera_Omx_Audio audio;
  ZEL_Camera_Omx_Camera camera[ZEL_OMX_MAX_CAMERAS];
  int32_t audio_codec;
  int32_t video_codec;
  int32_t file_length;
  int32_t pre_event_seconds;
  int32_t post_event_seconds;
  char file_name[512];
  int32_t output_type;
  int32_t display_mode;
  int32_t output_width, output_height;
  int32_t preview_flag;
  int32_t audio_onoff;
  int32_t mute;
  int32_t camera_failed[ZEL_OMX_MAX_CAMERAS];
  int32_t close_check;
  std::atomic<int32_t> sd_status;
};

// ---- Life cycle and graph (camera thread) ----
int zel_camera_omx_initialize();
void zel_camera_omx_deinitialize();  // once; later calls do nothing
OMX_Camera_AppPriv* zel_camera_omx_get_client();
int zel_camera_omx_set_file_hooks();
int zel_camera_omx_close_file_hooks();
int zel_camera_omx_create_components();
int zel_camera_omx_open();  // 0 success, 1 failed
int zel_camera_omx_start();
int zel_camera_omx_stop_all();
int zel_camera_omx_close();
void zel_camera_omx_free_all();
// After a failed start: the graph is taken down from wherever it got to and
// its components are freed.
void zel_camera_omx_abandon_graph();
void zel_camera_omx_free_components();
int zel_camera_omx_load_to_idle();
int zel_camera_omx_idle_to_executing();
int zel_camera_omx_executing_to_idle();
int zel_camera_omx_idle_to_load();
int32_t zel_camera_omx_camera_count();   // cameras the graph builds (1..2)
int32_t zel_camera_omx_channel_count();  // recording channels (1..2)

// ---- Recording and events ----
int zel_camera_omx_start_recording(int32_t kind);
int zel_camera_omx_stop_recording(int32_t channel, int32_t wait);  // channel 4: all
int zel_camera_omx_start_event_recording(int32_t channel, int32_t cause);
int zel_camera_omx_stop_event_recorde(int32_t stop_code, int32_t channel, int32_t wait);
void zel_camera_omx_fileclosecheck_sem_down(int32_t count);
void zel_camera_omx_fileclosecheck_sem_up();
// The close wait's bound in seconds (15; tests shorten it).
void zel_camera_omx_set_close_wait_seconds(int32_t seconds);

// ---- Motion ----
int zel_camera_omx_motion_enable(int32_t channel, int32_t on);
int zel_camera_omx_set_motion_param(const ZEL_Camera_Motion_Param& param);
int zel_camera_omx_motion_clear_hold(int32_t camera);
int zel_camera_omx_motion_hold_all();
int zel_camera_omx_motion_release_all();
int zel_camera_omx_motion_suspend(int32_t flag);

// ---- Capture ----
int zel_camera_omx_capture(int32_t kind);
int zel_camera_omx_auto_capture(int32_t kind, int32_t value);
int zel_camera_omx_auto_capture_end();

// ---- Parameters ----
int zel_camera_omx_set_audio_onoff(int32_t on);
int zel_camera_omx_set_mute();
int zel_camera_omx_set_audio_bitrate(int32_t index);
int zel_camera_omx_set_file_length(int32_t seconds);
int zel_camera_omx_set_event_end_time(int32_t seconds);
int zel_camera_omx_get_record_name(int32_t channel, char* buffer);
int zel_camera_omx_get_event_name(int32_t channel, char* buffer);
int zel_camera_omx_get_record_time(int32_t channel);
int zel_camera_omx_get_event_time(int32_t channel);
int zel_camera_omx_set_gps(const GpsRecord& record);
int zel_camera_omx_set_gsensor(const GSensorSample& sample);
int zel_camera_omx_set_camera_count(int32_t count);
int zel_camera_omx_camera_stop(int32_t channel);
int zel_camera_omx_alsa_start();
int zel_camera_omx_set_output(int32_t type);
int zel_camera_omx_set_display_mode(int32_t mode, int32_t channel);
int zel_camera_omx_preview(int32_t on, int32_t mode, int32_t output_type, int32_t channel);
// The audio table of the bit-rate index for the stored codec selector, into
// the client's audio parameters; then sent to every mux sink and the encoder.
int zel_camera_omx_apply_audio_table();
// Sample rate (and channel count) handed to the ALSA source.
void zel_camera_omx_capture_rate(int32_t codec, int32_t index, int32_t* rate, int32_t* channels);

// The mux sinks' close mask (one bit per channel).
uint32_t zel_camera_omx_close_flag();

// Event handlers and buffer callbacks, by component kind.
OMX_ERRORTYPE zel_camera_omx_camerasrcEventHandler(OMX_HANDLETYPE, OMX_PTR, OMX_EVENTTYPE, OMX_U32, OMX_U32, OMX_PTR);
OMX_ERRORTYPE zel_camera_omx_videoencEventHandler(OMX_HANDLETYPE, OMX_PTR, OMX_EVENTTYPE, OMX_U32, OMX_U32, OMX_PTR);
OMX_ERRORTYPE zel_camera_omx_muxsinkEventHandler(OMX_HANDLETYPE, OMX_PTR, OMX_EVENTTYPE, OMX_U32, OMX_U32, OMX_PTR);
OMX_ERRORTYPE zel_camera_omx_jpegencEventHandler(OMX_HANDLETYPE, OMX_PTR, OMX_EVENTTYPE, OMX_U32, OMX_U32, OMX_PTR);
OMX_ERRORTYPE zel_camera_omx_alsasrcEventHandler(OMX_HANDLETYPE, OMX_PTR, OMX_EVENTTYPE, OMX_U32, OMX_U32, OMX_PTR);
OMX_ERRORTYPE zel_camera_omx_audioencEventHandler(OMX_HANDLETYPE, OMX_PTR, OMX_EVENTTYPE, OMX_U32, OMX_U32, OMX_PTR);
OMX_ERRORTYPE zel_camera_omx_renderEventHandler(OMX_HANDLETYPE, OMX_PTR, OMX_EVENTTYPE, OMX_U32, OMX_U32, OMX_PTR);
OMX_ERRORTYPE zel_camera_omx_motionEventHandler(OMX_HANDLETYPE, OMX_PTR, OMX_EVENTTYPE, OMX_U32, OMX_U32, OMX_PTR);
