// The playback graph client: the one context through which the player builds
// the six-component playback graph, opens a file into it and drives it.
//
// Every function runs on the main thread, except the component callbacks
// (zel_video_omx_*EventHandler), which the components' own threads call; the
// words those callbacks write are atomics, and the end-of-stream report is
// taken with one exchange so it is posted once per open.
#pragma once

#include <stdint.h>

#include <atomic>

#include "media/core/cdk_core.h"
#include "media/demux/cdmx.h"
#include "omx/omx_il.h"
#include "omx/tsemaphore.h"

// App states of the client.
enum : int32_t {
  ZEL_APP_CLOSED = 0,
  ZEL_APP_OPENED = 1,
  ZEL_APP_PLAYING = 3,
  ZEL_APP_PAUSED = 4,
  ZEL_APP_SCANNING = 6,
  ZEL_APP_STEPPING = 7,
};

// Graph states.
enum : int32_t {
  ZEL_GRAPH_NONE = 0,
  ZEL_GRAPH_LOADED = 1,
  ZEL_GRAPH_IDLE = 2,
  ZEL_GRAPH_EXECUTING = 3,
  ZEL_GRAPH_PAUSE = 4,
};

// Semaphore slots.
enum : int {
  ZEL_SEM_DEMUX = 0,
  ZEL_SEM_CLOCK = 1,
  ZEL_SEM_VDEC = 2,
  ZEL_SEM_VSINK = 3,
  ZEL_SEM_ADEC = 4,
  ZEL_SEM_ASINK = 5,
  ZEL_SEM_UNUSED = 6,
  ZEL_SEM_CLOCK_START = 7,
  ZEL_SEM_DRAIN = 8,
  ZEL_SEM_SLOTS = 9,
};

// Handle slots.
enum : int {
  ZEL_H_DEMUX = 0,
  ZEL_H_VDEC = 1,
  ZEL_H_VSINK = 2,
  ZEL_H_ADEC = 3,
  ZEL_H_ASINK = 4,
  ZEL_H_VOLUME = 5,  // the volume filter, never created
  ZEL_H_CLOCK = 6,
  ZEL_H_SLOTS = 7,
};

// Audio status of the open file.
enum : int32_t {
  ZEL_AUDIO_PLAYS = 0,
  ZEL_AUDIO_NOT_SUPPORTED = 1,
  ZEL_AUDIO_NO_STREAM = 2,
};

// Results of the client.
constexpr int32_t ZEL_ERR_INVALID_CMD = static_cast<int32_t>(0x90001015);

// The vendor configuration record of the larger vendor indices: 42 words of
// which one carries the value.
constexpr int ZEL_VIDEO_VREC_WORDS = 42;
struct zel_video_vendor_record {
  int32_t word[ZEL_VIDEO_VREC_WORDS];
};
static_assert(sizeof(zel_video_vendor_record) == 168);
enum : int {
  ZEL_VREC_ALSA_MODE = 31,
  ZEL_VREC_SPDIF2 = 32,
  ZEL_VREC_CONTAINER = 33,
  ZEL_VREC_LANGUAGE = 36,
  ZEL_VREC_AUDIO_DISABLE = 37,
  ZEL_VREC_0E_VALUE = 38,
  ZEL_VREC_STOP = 39,
};

struct zel_video_omx_zeldec_context {
  tsem_t* sem[ZEL_SEM_SLOTS];
  OMX_COMPONENTTYPE* handle[ZEL_H_SLOTS];
  std::atomic<int32_t> capture_active;
  int32_t capture_seek;
  std::atomic<int32_t> capture_saved_state;
  int32_t current_time;
  std::atomic<int32_t> graph_state;
  int32_t display_mode;
  std::atomic<int32_t> eos_reported;
  std::atomic<int32_t> alsa_eos;
  std::atomic<int32_t> video_eos;  // the video sink's end of stream arrived
  // An end of stream sent before a seek must not end the play after it: the
  // ends each sink got (0 video, 1 audio), how many of them the demuxer had
  // sent before its last seek, and a seek sent but not yet taken.
  std::atomic<uint32_t> eos_arrived[2];
  std::atomic<uint32_t> eos_before_seek[2];
  std::atomic<int32_t> eos_seek_pending;
  char path[1024];
  // Media information of the open file.
  int32_t container_type;
  std::atomic<int32_t> video_codec;
  std::atomic<int32_t> audio_codec;
  int32_t duration;
  int32_t fourcc;
  int32_t width;
  int32_t height;
  int32_t frame_rate;  // thousandths of a frame per second
  int32_t profile;
  int32_t level;
  int32_t max_bitrate;
  int32_t avg_bitrate;
  int32_t frame_buf_delay;
  int32_t ts_stream[4];  // 255 none
  int32_t display[5];
  int32_t audio_format_tag;
  int32_t sample_rate;
  int32_t bits_per_sample;
  int32_t channels;
  void* cdk_handle;
  cdk_callback_t cdk_callbacks;
  cdmx_info_t info;
  void* stream_list;
  int32_t vdec_seq_info[28];
  int32_t ts_select[4];
  int32_t ts_select_pending;
  std::atomic<int32_t> app_state;
  std::atomic<float> scan_speed;
  float real_scan_speed_limit;
  int32_t video_only;
  int32_t seekable;
  std::atomic<int32_t> scannable;
  int32_t ring_index[2];
  int32_t last_key_time;
  std::atomic<int32_t> last_event6[5];  // video decoder, demuxer, audio decoder, video sink, ALSA sink
  int32_t rotation;
  int32_t audio_status;
  int32_t scan_resync;
  int32_t nal_aud_found;
  int32_t ac3_enable;
  int32_t dts_enable;
  int32_t chosen_audio_tag;
  int32_t chosen_audio_track;
  int32_t spdif_passthrough;
  int32_t audio_codec_mapped;
  int32_t stop_position;
  int32_t seek_zero;
  int32_t extout_mode;
  int32_t extout_width;
  int32_t extout_height;
  // Whether the file has a video stream; an audio file plays with the video
  // branch idle and ends on the ALSA sink's end of stream.
  int32_t has_video;
  bool vdec_moving_to_idle;  // Loaded -> Idle: the whole graph moves
};

// The process's context (null before initialise and after deinit).
zel_video_omx_zeldec_context* zel_video_omx_zeldec_get_context();

// ---- Graph (the client's context, components, tunnels, states) --------------
void zel_video_omx_zeldec_initialize();
void zel_video_omx_zeldec_deinit();
void zel_video_omx_zeldec_reset_stream_info();
OMX_ERRORTYPE zel_video_omx_zeldec_gethandle(OMX_COMPONENTTYPE** slot, const char* name, OMX_PTR app_data,
                                             OMX_CALLBACKTYPE* callbacks);
int zel_video_omx_zeldec_create_components();
int zel_video_omx_zeldec_setuptunnel();
int zel_video_omx_zeldec_makestate_idle();
int zel_video_omx_zeldec_makestate_loaded();
int zel_video_omx_zeldec_makestate_executing();
int zel_video_omx_zeldec_makestate_executing2idle();
int zel_video_omx_zeldec_makestate_pause();
int zel_video_omx_zeldec_checkportused();
void zel_video_omx_zeldec_free_components();
int zel_video_omx_zeldec_close();

// The component registry: index, name, constructor; ended by index -1.
typedef OMX_ERRORTYPE (*zel_video_omx_constructor)(OMX_COMPONENTTYPE* handle);
struct zel_video_omx_component_entry {
  int32_t index;
  char name[256];
  zel_video_omx_constructor constructor;
};
// Tests replace the table (null restores the built-in one).
void zel_video_omx_zeldec_set_registry(const zel_video_omx_component_entry* table);
// Timing settings tests shorten: port-settling reads and the pause between
// them, the wait that ends every play, and the request handlers' wait after
// a seek.
void zel_video_omx_zeldec_set_settle_timing(int32_t reads, int32_t pause_ms);
void zel_video_omx_zeldec_set_play_wait_ms(int32_t ms);
void zel_video_dec_set_seek_settle_ms(int32_t ms);

// ---- Opening a file and its media information --------------------------------
int zel_video_omx_zeldec_get_video_info(const char* path, int32_t unused, int32_t start_ms, const int32_t* display);
int zel_video_omx_zeldec_cdk_init();
int zel_video_omx_zeldec_cdk_deinit();
int zel_video_omx_zeldec_cdk_dmx_init(const char* path);
int zel_video_omx_zeldec_cdk_dmx_deinit();
int zel_video_omx_zeldec_set_filename(const char* path);
OMX_ERRORTYPE zel_video_omx_zeldec_gettimeposition(int32_t* ms);
void zel_video_omx_zeldec_update_current_time();
int32_t zel_video_omx_zeldec_get_current_time();
int zel_video_omx_zeldec_get_stream_info(const char* path);
int32_t zel_video_omx_zeldec_get_duration();
int32_t zel_video_omx_zeldec_get_last_key_time();
int32_t zel_video_omx_zeldec_get_width();
int32_t zel_video_omx_zeldec_get_height();
int32_t zel_video_omx_zeldec_get_seekable();
int32_t zel_video_omx_zeldec_get_scannable();
float zel_video_omx_zeldec_get_real_scan_speed_limit();
int32_t zel_video_omx_zeldec_get_video_only();
int32_t zel_video_omx_zeldec_get_audio_status();
int32_t zel_video_omx_zeldec_get_stop_position();
int32_t zel_video_omx_zeldec_get_eos_reported();
int32_t zel_video_omx_zeldec_get_app_state();
int32_t zel_video_omx_zeldec_get_avg_bitrate();
int32_t zel_video_omx_zeldec_get_channels();

// ---- Play control -----------------------------------------------------------------
int zel_video_omx_zeldec_play(int32_t unused, int32_t start_ms, const int32_t* display);
int zel_video_omx_zeldec_pause(int32_t unused, int32_t start_ms);
int zel_video_omx_zeldec_stop();
int zel_video_omx_zeldec_seek(int32_t unused, int32_t target_ms);
int zel_video_omx_zeldec_settimeposition(int32_t ms);
int zel_video_omx_zeldec_scan(int32_t mode, float speed, int32_t a, int32_t b, int32_t c);
int zel_video_omx_zeldec_step(int32_t unused);
int zel_video_omx_zeldec_set_speed(float speed);
int zel_video_omx_zeldec_continuous_capture_start(int32_t frames);
int zel_video_omx_zeldec_change_stream(int32_t video, int32_t audio, int32_t sub, int32_t pgs);
int zel_video_omx_zeldec_select_stream(int32_t video, int32_t audio, int32_t sub, int32_t pgs);
int zel_video_omx_zeldec_change_next_stream(int32_t kind);
int zel_video_omx_zeldec_report_ts();
int zel_video_omx_zeldec_set_destination_resolution(int32_t x, int32_t y, int32_t w, int32_t h);
int zel_video_omx_zeldec_set_zoom(int32_t x, int32_t y, int32_t w, int32_t h);
int zel_video_omx_zeldec_set_rotation();
int zel_video_omx_zeldec_change_display_mode(int32_t paused);
int zel_video_omx_zeldec_change_screen_mode();
int zel_video_omx_zeldec_set_extout_mode(int32_t mode);
int zel_video_omx_zeldec_set_extout_size(int32_t width, int32_t height);
int zel_video_omx_zeldec_apply_extout_size(int32_t width, int32_t height);
int zel_video_omx_zeldec_set_vdtime(int32_t value);
int zel_video_omx_zeldec_set_debug_print(int32_t value);
int zel_video_omx_zeldec_get_decoding_info();
int zel_video_omx_zeldec_language_set(int32_t mode);
int zel_video_omx_zeldec_set_spdif(int32_t mode);
int zel_video_omx_zeldec_set_dynamicrange(int32_t mode);
int zel_video_omx_zeldec_set_outputmode(int32_t mode);
int zel_video_omx_zeldec_dyanmic_alsa_open(int32_t mode);
int zel_video_omx_zeldec_set_audio_disable(int32_t flag);
int zel_video_omx_zeldec_set_realScanSpeedLimit(float limit);

// The vendor configuration functions of play control.
int zel_video_omx_zeldec_set_step_count(int32_t n);
int zel_video_omx_zeldec_set_vdec_word(int32_t v);
int zel_video_omx_zeldec_set_frame_sleep(int32_t ms);
int32_t zel_video_omx_zeldec_get_last_frame_time();
int zel_video_omx_zeldec_set_scan_release(int32_t v);
int zel_video_omx_zeldec_set_wait_sync();
int zel_video_omx_zeldec_set_intra_notify(int32_t v);
int zel_video_omx_zeldec_set_audio_hold(int32_t v);
int zel_video_omx_zeldec_set_clock_pause(int32_t v);
int zel_video_omx_zeldec_request_audio_catchup();
int zel_video_omx_zeldec_set_scan_start(int32_t ms);
int zel_video_omx_zeldec_set_wait_audio_sync(int32_t v);
int zel_video_omx_zeldec_clock_wake();
int zel_video_omx_zeldec_set_audio_synced(int32_t v);
int zel_video_omx_zeldec_set_demux_eof_state(int32_t v);
int zel_video_omx_zeldec_set_scan_mode(int32_t v);
int zel_video_omx_zeldec_request_audio_sync();
int zel_video_omx_zeldec_set_fbsink_discardframe(int32_t v);
int zel_video_omx_zeldec_set_vdec_discardframe(int32_t v);
int zel_video_omx_zeldec_set_seek_wait_mask(int32_t v);

// ---- Component callbacks --------------------------------------------------------
OMX_ERRORTYPE zel_video_omx_parserEventHandler(OMX_HANDLETYPE h, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2,
                                               OMX_PTR data);
OMX_ERRORTYPE zel_video_omx_videodecEventHandler(OMX_HANDLETYPE h, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2,
                                                 OMX_PTR data);
OMX_ERRORTYPE zel_video_omx_audiodecEventHandler(OMX_HANDLETYPE h, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2,
                                                 OMX_PTR data);
OMX_ERRORTYPE zel_video_omx_clocksrcEventHandler(OMX_HANDLETYPE h, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2,
                                                 OMX_PTR data);
OMX_ERRORTYPE zel_video_omx_fb_sinkEventHandler(OMX_HANDLETYPE h, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2,
                                                OMX_PTR data);
OMX_ERRORTYPE zel_video_omx_audiosinkEventHandler(OMX_HANDLETYPE h, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1,
                                                  OMX_U32 d2, OMX_PTR data);
OMX_ERRORTYPE zel_video_omx_buffer_done(OMX_HANDLETYPE h, OMX_PTR app, OMX_BUFFERHEADERTYPE* buffer);
