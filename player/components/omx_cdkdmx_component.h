// The demuxer "OMX.zel.demuxer.cdk": the source of the playback graph. The
// client opens the container through the CDK demux layer, hands the stream
// information and the container type to the component, and the component
// reads samples through the same open demuxer: compressed video on port 0,
// compressed audio on port 1; port 2 takes the clock's time updates.
//
// Direct mode: the two-port source loop hands every free output buffer to
// omx_cdkdmx_component_BufferMgmtCallback, which reads one sample into it.
// Splitter mode (the container types that interleave, recordings among them):
// a splitter thread reads ahead into a video FIFO (frames described by a ring
// of descriptors) and an audio FIFO, and one sender thread per output port
// fills the free buffers from there.
//
// A file without video plays with port 0 disabled before Loaded -> Idle.
// Only one demuxer exists at a time.
#pragma once

#include <pthread.h>

#include "media/demux/cdmx.h"
#include "omx/omx_base_source.h"
#include "player/components/index_queue.h"

constexpr const char* OMX_CDKDMX_COMPONENT_NAME = "OMX.zel.demuxer.cdk";

constexpr OMX_U32 CDKDMX_VIDEO_BUFFER_SIZE = 0x200000;
constexpr OMX_U32 CDKDMX_AUDIO_BUFFER_SIZE = 0x40000;
constexpr int32_t CDKDMX_WORK_BUFFER_SIZE = 0x200000;
constexpr int64_t CDKDMX_NO_SEEK = 0x7FFFFFFFFFFFFFFFLL;

// Splitter FIFOs and the frame ring.
constexpr uint32_t CDKDMX_VFIFO_SIZE = 0x500000;
constexpr uint32_t CDKDMX_AFIFO_SIZE = 0x100000;
constexpr uint32_t CDKDMX_AFIFO_THROTTLE = 0x80000;
constexpr uint32_t CDKDMX_VFIFO_THROTTLE = 0x400000;
constexpr int CDKDMX_RING_SIZE = 10240;
constexpr uint32_t CDKDMX_ENTRY_MARKER = 0x34436792;
constexpr uint32_t CDKDMX_AUDIO_HEADER_BYTES = 44;

// Vendor indices of the demuxer (parameters and configurations).
enum : OMX_U32 {
  CDKDMX_INDEX_INPUT_FILENAME = 0xff000002,
  CDKDMX_INDEX_VIDEO_EXTRADATA = 0xff000003,
  CDKDMX_INDEX_AUDIO_EXTRADATA = 0xff000004,
  CDKDMX_INDEX_MEDIAINFO = 0x7f000002,
  CDKDMX_INDEX_STOP = 0x7f00000f,
  CDKDMX_INDEX_STREAM_INFO = 0x7f00007f,
  CDKDMX_INDEX_CONTAINER = 0x7f000080,
  CDKDMX_INDEX_EOF_STATE = 0x7f000081,
  CDKDMX_INDEX_STREAM_TYPE = 0x7f000086,
  CDKDMX_INDEX_SCAN_STEP = 0x7f000088,
  CDKDMX_INDEX_SPEED = 0x7f00008b,
  CDKDMX_INDEX_ACCURATE = 0x7f00008c,
  CDKDMX_INDEX_SCAN_END = 0x7f000091,
  CDKDMX_INDEX_AUDIO_SYNC = 0x7f000092,
  CDKDMX_INDEX_SCAN_RELEASE = 0x7f000093,
  CDKDMX_INDEX_AUDIO_DISABLED = 0x7f000094,
  CDKDMX_INDEX_AUDIO_CATCHUP = 0x7f000099,
  CDKDMX_INDEX_DECODE_FIRST = 0x7f00009f,
  CDKDMX_INDEX_AUDIO_HOLD = 0x7f0000a1,
  CDKDMX_INDEX_NO_LONG_STEP = 0x7f0000a4,
  CDKDMX_INDEX_SUBTITLE = 0x7f0000a5,
  CDKDMX_INDEX_SPEED_LIMIT = 0x7f0000a6,
  CDKDMX_INDEX_SCAN_START = 0x7f0000a8,
  CDKDMX_INDEX_CLOCK_TIME = 0x7f0000a9,
  CDKDMX_INDEX_NO_NAP = 0x7f0000ab,
  CDKDMX_INDEX_CLOCK_PAUSED = 0x7f0000ad,
  CDKDMX_INDEX_NAL_AUD = 0x7f0000aa,
};

// Vendor events of the demuxer.
enum : OMX_U32 {
  CDKDMX_EVENT_NO_SEQ_HEADER = 0x7f000009,
  CDKDMX_EVENT_AUDIO_ENDED = 0x7f00000a,
  CDKDMX_EVENT_STREAM_ENDED = 0x7f00000b,
  CDKDMX_EVENT_SCAN_STARTED = 0x7f000011,
  // A seek took effect: data 1 and data 2 count the end-of-stream buffers
  // sent on the video and the audio port before it (since Idle -> Executing).
  CDKDMX_EVENT_SEEK_TAKEN = 0x7f000016,
};

// End state bits (GetConfig 0x7f000081).
constexpr OMX_U32 CDKDMX_END_AUDIO = 1;
constexpr OMX_U32 CDKDMX_END_VIDEO = 2;
constexpr OMX_U32 CDKDMX_END_ALL = 4;

// Error word of an audio sample larger than the audio buffer.
constexpr OMX_U32 CDKDMX_ERROR_PACKET_TOO_LARGE = 0x9000001F;

// The 164-byte media information of GetParameter 0x7f000002.
struct cdkdmx_media_info_t {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nChannels;
  OMX_U32 nBitsPerSample;
  OMX_U32 nSampleRate;
  OMX_U32 nDurationMs;
  OMX_U8 reserved[140];
};
static_assert(sizeof(cdkdmx_media_info_t) == 164);

// The 20-byte stream-type record of 0x7f000086.
struct cdkdmx_stream_type_t {
  OMX_S32 video_id;
  OMX_S32 audio_id;
  OMX_S32 reserved[3];
};
static_assert(sizeof(cdkdmx_stream_type_t) == 20);

// One frame of the video FIFO.
struct cdkdmx_frame_desc {
  uint32_t marker;
  uint32_t time;
  uint32_t flags;
  uint32_t sequence;
  uint32_t length;
  uint32_t zero[2];
  uint32_t start;
  uint32_t end;
  cdkdmx_frame_desc* next;
};

// What a sender thread owns: its port, the buffer it holds, its barriers.
struct cdkdmx_sender {
  OMX_U32 port_index;
  pthread_t thread;
  int created;           // 0 when the thread was created
  OMX_U32 run;           // 1 while the thread is to run
  OMX_U32 seek_barrier;  // requests to park at the seek / scan barrier
  OMX_U32 scan_barrier;
  OMX_U32 eos_sent;     // the end of stream went out since the last reset
  tsem_t* wait_sem;     // the sender has reached a barrier
  tsem_t* sync_sem;     // releases the sender from a barrier
  tsem_t* confirm_sem;  // start and exit confirmation
  // The sender waits here (bounded) for a free buffer or a queued entry: up
  // when a buffer is handed back to its port (and on every other wake of the
  // buffer thread) and when the splitter queues an entry. Binary.
  tsem_t* wake_sem;
  OMX_BUFFERHEADERTYPE* held;
};

struct omx_cdkdmx_component_PrivateType : omx_base_source_PrivateType {
  // Mode and stream description.
  OMX_U32 splitter;
  OMX_S32 container_type;
  cdk_entry_fn demux;
  cdmx_info_t sCDmxInfo;
  OMX_S32 vdec_id;
  OMX_U32 video_coding;
  OMX_U32 audio_coding;
  char* file_name;
  size_t file_name_size;
  OMX_U32 counted;  // this instance raised the instance counter

  // Sample records of the demux entry.
  cdmx_input_t input;
  cdmx_output_t output;
  cdmx_seek_t seek;
  uint8_t* work;

  // Time and speed (words the client's thread writes go through omx_store).
  OMX_TIME_CONFIG_TIMESTAMPTYPE time_position;
  OMX_S64 seek_target_us;  // CDKDMX_NO_SEEK when none is pending
  float prev_speed;
  float speed;
  float real_speed_limit;
  OMX_S32 scan_step;
  OMX_S32 scan_step_override;
  OMX_S32 scan_end;
  OMX_S32 scan_start;
  OMX_U32 no_long_step;
  OMX_S32 last_video_time;
  OMX_S32 last_audio_time;
  OMX_S32 video_start_time;
  OMX_U32 accurate_mode;

  // State flags.
  OMX_U32 end_state;
  OMX_U32 initialised;
  tsem_t* init_sem;
  OMX_U32 stop;
  tsem_t* stop_ack_sem;
  OMX_U32 audio_disabled;
  OMX_U32 stream_select_pending;
  cdkdmx_stream_type_t stream_type;
  OMX_U32 audio_config_pending;
  OMX_U32 video_config_pending;
  OMX_U32 seek_done;
  OMX_U32 packet_too_large;
  OMX_U32 subtitle_enable;
  OMX_U32 scan_release;
  OMX_U32 decode_first_only;
  OMX_U32 audio_sync_request;
  OMX_U32 audio_catchup;
  OMX_U32 audio_hold;
  OMX_U32 nal_aud_found;
  OMX_U32 no_nap;
  OMX_U32 seq_header_found;
  OMX_U32 normal_play_resumed;
  OMX_U32 scan_first_step_done;
  OMX_U32 scan_failed;        // a scan step failed; cleared by a speed change
  OMX_U32 eos_event_sent[2];  // direct mode: the end went out on that port
  OMX_U32 eos_out[2];         // end-of-stream buffers sent per port (both modes)

  // Splitter mode (omx_cdkdmx_splitter.cpp).
  uint8_t* vfifo;
  uint32_t vfifo_write;
  uint32_t vfifo_read;
  uint32_t vfifo_bytes;   // under vfifo_mutex
  uint32_t vfifo_frames;  // under vfifo_mutex
  uint8_t* afifo;
  uint32_t afifo_write;
  uint32_t afifo_read;
  uint32_t afifo_bytes;    // under afifo_mutex
  uint32_t afifo_entries;  // under afifo_mutex
  pthread_mutex_t vfifo_mutex;
  pthread_mutex_t afifo_mutex;
  OMX_U32 fifo_mutexes_ready;
  cdkdmx_frame_desc* ring;
  cdkdmx_frame_desc* ring_write;
  cdkdmx_frame_desc* ring_read;
  uint32_t frame_counter;
  uint32_t audio_sequence;
  index_queue* timestamps;
  int32_t last_desc_time;
  OMX_U32 resync;  // after a seek, until play starts again
  OMX_U32 first_after_seek;
  OMX_U32 scan_started;
  pthread_t split_thread;
  int split_created;
  OMX_U32 split_run;
  tsem_t* split_confirm_sem;
  // The splitter waits here (bounded) while the FIFOs have no room: up when a
  // sender frees room and whenever the splitter has something new to act on
  // (a buffer handed back to a port, a flush, a state change, a seek, a
  // stop, a speed change, the end of the threads). Binary: one unit at most.
  tsem_t* split_wake_sem;
  cdkdmx_sender senders[2];  // 0 video, 1 audio
  // Held by a sender while it takes, fills and delivers a buffer, and by the
  // buffer thread while it answers a flush of the sender's port.
  pthread_mutex_t sender_mutex[2];
};

OMX_ERRORTYPE omx_cdkdmx_component_Create(OMX_COMPONENTTYPE* handle, OMX_STRING name);
OMX_ERRORTYPE omx_cdkdmx_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
OMX_ERRORTYPE omx_cdkdmx_component_Destructor(OMX_COMPONENTTYPE* handle);
OMX_ERRORTYPE omx_cdkdmx_component_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* message);
void omx_cdkdmx_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* output);
OMX_ERRORTYPE omx_cdkdmx_component_GetExtensionIndex(OMX_HANDLETYPE handle, OMX_STRING name, OMX_INDEXTYPE* index);
OMX_ERRORTYPE omx_cdkdmx_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_cdkdmx_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_cdkdmx_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_cdkdmx_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);

// ---- Shared by the component and its splitter (omx_cdkdmx_splitter.cpp) ----

// Fills the seek record; -1 for a container type that cannot seek.
int32_t SetSeekParam(omx_cdkdmx_component_PrivateType* priv, int32_t time_ms, int forward);
// True when the sample holds the video codec's sequence header; *start is
// where the data to keep begins.
bool cdkdmx_find_seq_header(omx_cdkdmx_component_PrivateType* priv, const uint8_t* data, int32_t length,
                            int32_t* start);
// The time of the next scan step: the override step (capped at the scan end
// bound) or the scan step ahead of or behind the last video time.
OMX_S32 cdkdmx_scan_target(omx_cdkdmx_component_PrivateType* priv, float speed);
// Both played tracks have sent their first buffer (a track not played, a
// disabled video port or disabled audio, counts as started).
bool cdkdmx_both_started(omx_cdkdmx_component_PrivateType* priv);
// Splitter mode: allocates the FIFOs and starts the three threads (Initialize),
// stops them and frees the FIFOs (Deinit).
OMX_ERRORTYPE omx_cdkdmx_splitter_start(omx_cdkdmx_component_PrivateType* priv);
void omx_cdkdmx_splitter_stop(omx_cdkdmx_component_PrivateType* priv);
// The buffer thread of splitter mode: it only answers the flush hand-shakes
// of the two output ports (the senders fill them).
void* omx_cdkdmx_splitter_BufferMgmtFunction(void* handle);
// Parks both senders at the seek (or scan) barrier.
// Counts an end-of-stream buffer going out on the port; reports a seek that
// took effect with the counts, before any buffer of the new position leaves.
void cdkdmx_count_eos(omx_cdkdmx_component_PrivateType* priv, OMX_U32 port);
void cdkdmx_report_seek(omx_cdkdmx_component_PrivateType* priv);
void omx_cdkdmx_request_barrier(omx_cdkdmx_component_PrivateType* priv, bool scan);
void omx_cdkdmx_release_scan_barrier(omx_cdkdmx_component_PrivateType* priv);
// Ends the splitter's wait for FIFO room at once (see split_wake_sem).
void omx_cdkdmx_wake_splitter(omx_cdkdmx_component_PrivateType* priv);
// Ends the waits of the splitter and of both senders at once.
void omx_cdkdmx_wake_threads(omx_cdkdmx_component_PrivateType* priv);
// Gives every queued clock buffer back to the clock; at most one when one_only.
void omx_cdkdmx_return_clock_buffers(omx_cdkdmx_component_PrivateType* priv, bool one_only);

// Process-wide state (one demuxer at a time).
struct cdkdmx_global_t {
  OMX_U32 starttime_sent[2];  // 0 video, 1 audio
  OMX_U32 syncframe_pending[2];
  OMX_U32 audio_waits_video;
  OMX_U32 play_start;
  OMX_S64 split_seek_target_us;
};
cdkdmx_global_t* cdkdmx_global();

// Float words shared between threads (speeds).
inline float cdkdmx_fload(const float& word) {
  float v;
  __atomic_load(&word, &v, __ATOMIC_ACQUIRE);
  return v;
}
inline void cdkdmx_fstore(float& word, float value) { __atomic_store(&word, &value, __ATOMIC_RELEASE); }

// Takes a one-shot request word: its value, leaving 0.
inline OMX_U32 cdkdmx_take(OMX_U32& word) { return __atomic_exchange_n(&word, 0u, __ATOMIC_ACQ_REL); }
