// The camera source: an OpenMAX IL source that captures one V4L2 camera and
// hands each frame on by reference. A frame stays in its driver buffer; the
// port buffers carry a CameraFrameInfo that tells where it is, when it was
// taken and which GPS record and G-sensor samples belong to it. The consumer
// that is done with a frame raises OMX_EventVendorFrameDone with the buffer
// index, and the client answers with SetConfig
// OMX_IndexVendorConfigQueueCaptureBuffer, which gives the buffer back to the
// driver.
//
// Four instances exist, "OMX.zel.camera.src_0" to "OMX.zel.camera.src_3".
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "omx/omx_base_source.h"
#include "platform/zel_rtc.h"
#include "recorder/components/zel_sensor_records.h"

constexpr const char* CAMERA_SOURCE_NAME_0 = "OMX.zel.camera.src_0";
constexpr const char* CAMERA_SOURCE_NAME_1 = "OMX.zel.camera.src_1";
constexpr const char* CAMERA_SOURCE_NAME_2 = "OMX.zel.camera.src_2";
constexpr const char* CAMERA_SOURCE_NAME_3 = "OMX.zel.camera.src_3";
constexpr const char* CAMERA_SOURCE_ROLE = "v4l.camera_source";

// Size of the buffers of both output ports.
constexpr uint32_t CAMERA_PORT_BUFFER_SIZE = 10240;
constexpr uint32_t CAMERA_MAX_BUFFERS = 16;

// Written at the start of every port-0 buffer (little-endian, packed). A
// port-1 buffer carries only the two addresses. nFilledLen of both buffers is
// the frame's size in bytes, nTimeStamp of port 0 its capture time in ms.
#pragma pack(push, 1)
struct CameraFrameInfo {
  uint32_t phys_addr;        // physical address of the frame (the buffer's V4L2 offset)
  uint32_t user_addr;        // this process's mapping of the frame (see camera_frame_pixels)
  uint8_t buffer_index;      // V4L2 buffer index, to hand back with 0x7f000061
  RtcTime rtc_time;          // RTC time read when the frame was processed
  GpsRecord gps;             // the latest GPS record
  uint8_t sample_count;      // G-sensor samples that follow, at least 1
  GSensorSample samples[1];  // sample_count records; see CAMERA_FRAME_MAX_SAMPLES
};
#pragma pack(pop)
static_assert(offsetof(CameraFrameInfo, buffer_index) == 8);
static_assert(offsetof(CameraFrameInfo, rtc_time) == 9);
static_assert(offsetof(CameraFrameInfo, gps) == 45);
static_assert(offsetof(CameraFrameInfo, sample_count) == 133);
static_assert(offsetof(CameraFrameInfo, samples) == 134);
constexpr size_t CAMERA_FRAME_INFO_FIXED_SIZE = offsetof(CameraFrameInfo, samples);
// Samples that fit behind the fixed part of a port buffer.
constexpr uint32_t CAMERA_FRAME_MAX_SAMPLES =
    (CAMERA_PORT_BUFFER_SIZE - CAMERA_FRAME_INFO_FIXED_SIZE) / sizeof(GSensorSample);
static_assert(CAMERA_FRAME_MAX_SAMPLES == 252);

// The frame's pixels in this process. The capture buffers are mapped in the
// low 4 GiB so that the 32-bit address word holds the whole address.
inline uint8_t* camera_frame_pixels(const CameraFrameInfo* info) {
  uint32_t addr;
  memcpy(&addr, reinterpret_cast<const uint8_t*>(info) + offsetof(CameraFrameInfo, user_addr), sizeof addr);
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(addr));
}
// Reads sample i of a frame description (the record is packed: copy it out).
inline GSensorSample camera_frame_sample(const CameraFrameInfo* info, uint32_t i) {
  GSensorSample s;
  memcpy(&s, reinterpret_cast<const uint8_t*>(info) + CAMERA_FRAME_INFO_FIXED_SIZE + i * sizeof s, sizeof s);
  return s;
}

// Builds a camera source for one of the four names; any other name builds
// camera 0.
OMX_ERRORTYPE omx_camera_source_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
// The component's buffer thread (the handle as argument).
void* omx_camera_source_component_BufferMgmtFunction(void* handle);

// Tuning for tests: the pause between two capture tries (10 ms) and the
// consecutive failed dequeues after which a camera is in error (10). Take
// effect for components constructed afterwards.
void omx_camera_source_set_timing(uint32_t retry_sleep_us, uint32_t failures_before_error);
