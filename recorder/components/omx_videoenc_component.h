// The video encoder: an OpenMAX IL filter that turns camera frames into H.264
// or MPEG-4 pictures on the VPU, one instance per camera channel
// ("OMX.zel.video_encoder_0" to "_3"; "OMX.video_encoder.mpeg4" starts in
// MPEG-4 mode).
//
// Frames and pictures travel by reference. An input buffer carries the
// camera's frame description (the frame stays in its capture buffer); an
// output buffer carries an EncodedFrameInfo whose first word is the address
// of the picture in the VPU's output ring, nFilledLen its size. The first
// frame after the start yields the stream headers (flags ENDOFFRAME |
// CODECCONFIG), every further frame one picture.
//
// Every input frame is reported exactly once, when it leaves the component
// (encoded, held back by the VPU, dropped, flushed or met outside
// Executing), with OMX_EventVendorFrameDone (channel, capture-buffer index),
// so the client can give the capture buffer back to the camera. A frame
// whose picture fails stays with the component until the re-initialised VPU
// has encoded it.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "media/record/qrx/sensor_records.h"
#include "omx/omx_base_filter.h"
#include "platform/zel_rtc.h"
#include "recorder/components/omx_camera_source_component.h"
#include "recorder/components/omx_videoenc_vpu.h"

constexpr const char* VIDEO_ENCODER_NAME_0 = "OMX.zel.video_encoder_0";
constexpr const char* VIDEO_ENCODER_NAME_1 = "OMX.zel.video_encoder_1";
constexpr const char* VIDEO_ENCODER_NAME_2 = "OMX.zel.video_encoder_2";
constexpr const char* VIDEO_ENCODER_NAME_3 = "OMX.zel.video_encoder_3";
constexpr const char* VIDEO_ENCODER_NAME_MPEG4 = "OMX.video_encoder.mpeg4";
constexpr const char* VIDEO_ENCODER_ROLE_AVC = "video_encoder.avc";
constexpr const char* VIDEO_ENCODER_ROLE_MPEG4 = "video_encoder.mpeg4";

constexpr OMX_U32 VIDEO_ENCODER_INPUT_BUFFER_SIZE = 10240;
constexpr OMX_U32 VIDEO_ENCODER_OUTPUT_BUFFER_SIZE = 512000;
constexpr OMX_U32 VIDEO_ENCODER_MODE_MPEG4 = 4;
// VPU codecs of the private record (SetParameter 0x7f000036).
constexpr OMX_U32 VIDEO_ENCODER_VPU_H264 = 0;
constexpr OMX_U32 VIDEO_ENCODER_VPU_MPEG4 = 3;

// Where the camera's frame description keeps what the encoder reads (the
// record is packed: its fields are read by offset).
constexpr size_t CAMERA_FRAME_PHYS_OFFSET = offsetof(CameraFrameInfo, phys_addr);
constexpr size_t CAMERA_FRAME_INDEX_OFFSET = offsetof(CameraFrameInfo, buffer_index);
constexpr size_t CAMERA_FRAME_RTC_OFFSET = offsetof(CameraFrameInfo, rtc_time);
constexpr size_t CAMERA_FRAME_GPS_OFFSET = offsetof(CameraFrameInfo, gps);
constexpr size_t CAMERA_FRAME_COUNT_OFFSET = offsetof(CameraFrameInfo, sample_count);
constexpr size_t CAMERA_FRAME_SAMPLES_OFFSET = CAMERA_FRAME_INFO_FIXED_SIZE;

// Written at the start of every output buffer (little-endian, packed). A
// header buffer carries only the address.
#pragma pack(push, 1)
struct EncodedFrameInfo {
  uint32_t addr;     // the picture (or the headers) in the VPU output ring
  RtcTime rtc_time;  // copied from the frame
  GpsRecord gps;
  uint8_t sample_count;
  GSensorSample samples[1];  // sample_count records
};
#pragma pack(pop)
static_assert(offsetof(EncodedFrameInfo, rtc_time) == 4);
static_assert(offsetof(EncodedFrameInfo, gps) == 40);
static_assert(offsetof(EncodedFrameInfo, sample_count) == 128);
static_assert(offsetof(EncodedFrameInfo, samples) == 129);
constexpr size_t ENCODED_FRAME_INFO_FIXED_SIZE = offsetof(EncodedFrameInfo, samples);

// A frame that has arrived and not yet been reported.
struct omx_videoenc_frame {
  OMX_BUFFERHEADERTYPE* header;  // null: free slot
  uint32_t seq;
  uint8_t index;  // capture-buffer index
};
constexpr int VIDEO_ENCODER_MAX_FRAMES = 32;

struct omx_videoenc_component_PrivateType : omx_base_filter_PrivateType {
  OMX_U32 channel;
  tsem_t* avCodecSyncSem;  // posted when the VPU is ready
  OMX_VIDEO_PARAM_MPEG4TYPE mpeg4;
  OMX_U32 codec_mode;  // VIDEO_ENCODER_MODE_MPEG4, else 0
  OMX_U32 wait_for_ready;
  OMX_U32 headers_sent;
  OMX_U32 vpu_codec;  // VIDEO_ENCODER_VPU_*
  OMX_U32 width;
  OMX_U32 height;
  OMX_U32 frame_rate;
  OMX_U32 bit_rate;  // kbit/s
  OMX_U32 key_interval;
  OMX_U32 vpu_failed;
  OMX_U32 key_frame_request;
  OMX_U32 hold;
  OMX_U32 retry;
  omx_videoenc_vpu_context* vpu;
  OMX_U32 capture_index;        // of the frame in work
  pthread_mutex_t encode_lock;  // one frame's work
  // Frames in the component, each reported once as it leaves.
  pthread_mutex_t frames_lock;
  omx_videoenc_frame frames[VIDEO_ENCODER_MAX_FRAMES];
  uint32_t frame_seq;
};

// What the ports start from: the camera's entry of the configuration record.
struct VideoEncCameraEntry {
  OMX_U32 color_format;
  OMX_U32 width;
  OMX_U32 height;
  OMX_U32 frame_rate;
  OMX_U32 bit_rate;  // bit/s
};

OMX_ERRORTYPE omx_videoenc_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
OMX_ERRORTYPE omx_videoenc_component_Destructor(OMX_COMPONENTTYPE* handle);
OMX_ERRORTYPE omx_videoenc_component_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* message);
void omx_videoenc_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* input,
                                               OMX_BUFFERHEADERTYPE* output);
void* omx_videoenc_component_BufferMgmtFunction(void* handle);
// Video encoders constructed and not yet destroyed.
int omx_videoenc_instance_count();

// Tuning for tests: the pause after a dropped frame (100 ms), after the VPU
// became ready (100 ms) and between two retries of a failed frame (10 ms).
void omx_videoenc_set_timing(uint32_t drop_sleep_us, uint32_t ready_sleep_us, uint32_t retry_sleep_us);
