// The video decoder: an OpenMAX IL filter that decodes the demuxer's video
// samples on the VPU ("OMX.zel.video_decoder.cdk", also "OMX.zel.video_decoder").
//
// Output buffers carry no pixels: each holds a frame descriptor naming a
// decoded picture in the VPU's frame memory, which the video sink shows. The
// frame memory stays the VPU's: the decoder keeps the last shown pictures
// marked in use and gives each back five pictures later, never while the sink
// may still show it and never twice. Displayed pictures can be captured to
// JPEG files in "/mnt/SD0/CAPTURE/" through the JPEG unit.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "media/core/cdk_pts.h"
#include "media/demux/cdmx.h"
#include "media/demux/vdec.h"
#include "omx/omx_base_filter.h"

constexpr const char* OMX_CDKVDEC_NAME = "OMX.zel.video_decoder.cdk";
constexpr const char* OMX_CDKVDEC_NAME_PLAIN = "OMX.zel.video_decoder";
constexpr const char* OMX_CDKVDEC_ROLE = "video_decoder.mpeg4";
constexpr const char* OMX_CDKVDEC_EXTRADATA_NAME = "OMX.zel.index.config.videoextradata";
constexpr const char* OMX_CDKVDEC_CAPTURE_DIR = "/mnt/SD0/CAPTURE/";

constexpr OMX_U32 OMX_CDKVDEC_INPUT_BUFFER_SIZE = 0x200000;
constexpr OMX_U32 OMX_CDKVDEC_OUTPUT_BUFFER_SIZE = 1024;
constexpr int OMX_CDKVDEC_MAX_INSTANCES = 4;
constexpr int OMX_CDKVDEC_DISPLAY_QUEUE_SIZE = 16;
// Pictures kept marked in use after their output: the sink may still show them.
constexpr int OMX_CDKVDEC_DISPLAY_DELAY = 4;
constexpr size_t OMX_CDKVDEC_NAME_BUFFER = 1024;
constexpr OMX_U32 OMX_CDKVDEC_MAX_EXTRADATA = 0x100000;

// Vendor indices of the video decoder.
enum : OMX_U32 {
  OMX_CDKVDEC_IndexStop = 0x7f00000f,           // SetConfig: the client's stop record (word 39)
  OMX_CDKVDEC_IndexBarrier = 0x7f000010,        // SetConfig: returns once the current decode step is over
  OMX_CDKVDEC_IndexPerformance = 0x7f00007c,    // SetConfig: no effect
  OMX_CDKVDEC_IndexStreamInfo = 0x7f00007f,     // SetParameter: cdmx_info_t
  OMX_CDKVDEC_IndexContainer = 0x7f000080,      // SetParameter: OMX_U32 container type
  OMX_CDKVDEC_IndexPicture = 0x7f000082,        // GetConfig: OMX_CDKVDEC_PICTURE_WORDS words
  OMX_CDKVDEC_IndexDisplayDone = 0x7f000084,    // SetConfig: a buffer the sink gave back (no effect)
  OMX_CDKVDEC_IndexImmediate = 0x7f000085,      // SetParameter: OMX_U32 immediate-output flag
  OMX_CDKVDEC_IndexStoredWord = 0x7f000087,     // Get/SetConfig: OMX_U32
  OMX_CDKVDEC_IndexLastIntra = 0x7f00008a,      // GetConfig: {last intra time ms, 0}
  OMX_CDKVDEC_IndexSpeed = 0x7f00008b,          // SetConfig: float play speed
  OMX_CDKVDEC_IndexSkipDecoding = 0x7f00008d,   // SetConfig: OMX_U32 flag
  OMX_CDKVDEC_IndexEndBound = 0x7f000091,       // SetParameter: OMX_U32 time ms
  OMX_CDKVDEC_IndexIntraNotify = 0x7f0000a0,    // SetConfig: OMX_U32 flag
  OMX_CDKVDEC_IndexSpeedLimit = 0x7f0000a6,     // SetConfig: float, the fastest normal speed
  OMX_CDKVDEC_IndexAccepted = 0x7f0000a7,       // accepted without effect
  OMX_CDKVDEC_IndexFrameDump = 0x7f0000b0,      // SetConfig: toggles the frame-dump event
  OMX_CDKVDEC_IndexCapture = 0x7f0000b1,        // SetConfig: omx_cdkvdec_capture_request
  OMX_CDKVDEC_IndexResetOnHeader = 0x7f000121,  // SetConfig: reset after repeated header failures
  OMX_CDKVDEC_IndexNoLibInit = 0x7f000122,      // SetConfig: OMX_U32 flag
  OMX_CDKVDEC_IndexExtraData = 0xff000003,      // SetConfig: omx_cdkvdec_extradata
};

// Events of the video decoder beyond the standard ones.
enum : OMX_U32 {
  OMX_CDKVDEC_EventNextInput = 0x7f000003,
  OMX_CDKVDEC_EventFirstIntra = 0x7f000007,
  OMX_CDKVDEC_EventHeaderReset = 0x7f000009,
  OMX_CDKVDEC_EventUnsupported = 0x7f000012,
  OMX_CDKVDEC_EventInterlaced = 0x7f000014,
  OMX_CDKVDEC_EventResync = 0x7f000029,
  OMX_CDKVDEC_EventCaptureDone = 0x7f00002a,
  OMX_CDKVDEC_EventFrameDump = 0x7f00002c,
};

// The stop record's word that carries the stop flag.
constexpr int OMX_CDKVDEC_STOP_WORD = 39;
constexpr int OMX_CDKVDEC_PICTURE_WORDS = 16;

// What an output buffer carries: 32-bit words, the planes' physical and
// mapped addresses of one decoded picture (planar 4:2:0), its frame-buffer
// number and how it was coded. The frame stays in the VPU's memory until the
// decoder gives it back.
struct omx_cdkvdec_frame {
  uint32_t phys[3];  // Y, Cb, Cr
  uint32_t virt[3];  // the same planes mapped in this process
  int32_t display_index;
  int32_t interlace;   // the sequence's interlace word
  int32_t frame_flag;  // 1 for a frame picture
};
static_assert(sizeof(omx_cdkvdec_frame) == 36);

// The capture request (SetConfig 0x7f0000b1).
struct omx_cdkvdec_capture_request {
  const char* path;  // the playing file: the capture is named after it
  int32_t start_ms;  // frames before this input time are not captured
  int32_t word2;
  int32_t word3;
  int32_t frame_count;  // pictures to capture
  int32_t now;          // with a count of 1: the last displayed picture, at once
};

// Extra data of the stream (SetConfig 0xff000003).
struct omx_cdkvdec_extradata {
  OMX_U32 nPortIndex;
  OMX_U32 nDataLen;
  const OMX_U8* pData;
};

struct omx_cdkvdec_component_PrivateType : omx_base_filter_PrivateType {
  OMX_U32 role;  // 4 for the MPEG-4 role, else 0
  OMX_U8* extradata;
  OMX_U32 extradata_len;
  tsem_t* libinit_sem;
  OMX_U32 libinit_done;
  OMX_U32 wait_for_libinit;
  OMX_U32 new_input;
  OMX_U8* input_pos;
  OMX_S32 input_remain;
  cdmx_info_t info;
  OMX_U32 container;
  int32_t codec;
  cdk_entry_fn decoder;
  void* vdec;  // the decoder instance
  vdec_init_t init;
  vdec_seq_info_t seq;
  vdec_input_t input;
  vdec_output_t output;
  cdk_pts_table_t pts;
  cdk_pts_sample_t pts_records[CDK_PTS_SLOTS];
  cdk_pts_request_t pts_request;
  // The frame buffers still held for the display, oldest first.
  int32_t display_queue[OMX_CDKVDEC_DISPLAY_QUEUE_SIZE];
  int display_read;
  int display_count;
  int skip_mode;  // 0 normal, 1 wait for an intra picture, 2 intra found
  OMX_U32 intra_notify;
  OMX_U32 intra_pending;
  OMX_U32 last_intra_ms;
  OMX_U32 end_bound_ms;
  int drop_count;
  float last_speed;  // of the input before, so a restart knows a speed change
  OMX_U32 interlace_noticed;
  OMX_U32 frame_dump;
  OMX_U32 immediate_output;
  OMX_U32 skip_decoding;
  float speed_limit;
  OMX_U32 stop;
  OMX_U32 reset_on_header_failure;
  OMX_U32 no_libinit;
  OMX_U32 stored_word;
  pthread_mutex_t decode_mutex;
  // Decode state (the decoder instance's; one instance holds the VPU).
  OMX_U32 unusable;
  OMX_U32 stopped;
  OMX_U32 header_done;
  int header_failures;
  int failing_frames;
  int status4_count;
  OMX_U32 in_error;  // a failure was reported; quiet until a picture is shown again
  // The end of a stream with pictures held for reordering.
  OMX_U32 drain_wanted;               // the sequence reorders
  OMX_BUFFERHEADERTYPE* drain_input;  // the marked end-of-stream input
  OMX_U32 draining;
  OMX_U32 drain_flags;  // its flags, given back when the drain is over
  OMX_U32 width;        // the picture size of the last header
  OMX_U32 height;
  // Frame capture.
  int mem_fd;
  uint32_t raw_phys;  // the capture's part of the "jpeg_raw" region
  uint32_t raw_size;
  uint8_t* raw_virt;
  uint8_t* raw_map;  // the whole region's mapping
  uint32_t raw_map_size;
  char* capture_name;  // OMX_CDKVDEC_NAME_BUFFER bytes
  omx_cdkvdec_capture_request capture;
  int capture_state;  // 0 idle, 1 armed, 2 running
  int captured;
  omx_cdkvdec_frame last_frame;  // the last displayed picture
  OMX_U32 have_last_frame;
  int jpu_clock_fd;
};

OMX_ERRORTYPE omx_cdkvdec_component_Create(OMX_COMPONENTTYPE* handle, OMX_STRING name);
OMX_ERRORTYPE omx_cdkvdec_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
OMX_ERRORTYPE omx_cdkvdec_component_Destructor(OMX_COMPONENTTYPE* handle);
void omx_cdkvdec_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* in,
                                              OMX_BUFFERHEADERTYPE* out);
// Captures one picture to a JPEG file; 0 or -1.
int omx_cdkvdec_component_encode_jpeg(omx_cdkvdec_component_PrivateType* priv, uint32_t y, uint32_t cb, uint32_t cr,
                                      int64_t time_us);
// The video decoder instances that exist now.
int omx_cdkvdec_instance_count();
