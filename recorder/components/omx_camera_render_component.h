// The preview render: an OpenMAX IL filter with two input/output pairs. It
// takes the frames of camera channels 0 and 1 (ports 0 and 1), shows them on
// the LCD panel or an external output through the overlay and the scalers,
// burns the on-screen display into channel 0's frames, and passes every frame
// on by reference: to the video encoder of its channel (ports 2 and 3) and, on
// request or during a burst, to the JPEG encoder (ports 4 and 5).
//
// Buffers carry a CameraFrameInfo, never pixels. A frame that the render does
// not pass on (outside Executing, while stopped, a burst frame without a JPEG
// buffer, a frame given back by a flush) is released to its camera with
// OMX_EventVendorFrameDone (channel, capture-buffer index).
//
// Two instances exist: "OMX.zel.camera.render_0" (/dev/overlay, /dev/scaler,
// region "overlay") and "OMX.zel.camera.render_1" (/dev/overlay1,
// /dev/scaler1, region "overlay1").
#pragma once

#include <stdint.h>

#include "omx/omx_base_filter.h"

constexpr const char* CAMERA_RENDER_NAME_0 = "OMX.zel.camera.render_0";
constexpr const char* CAMERA_RENDER_NAME_1 = "OMX.zel.camera.render_1";

constexpr uint32_t CAMERA_RENDER_PORT_COUNT = 6;
constexpr uint32_t CAMERA_RENDER_BUFFER_SIZE = 10240;

// Byte 9 of a buffer sent to the JPEG encoder: what the frame is.
constexpr uint8_t CAMERA_RENDER_JPEG_LIVE_FRAME = 0xD0;    // a camera frame the receiver must release
constexpr uint8_t CAMERA_RENDER_JPEG_PRIVATE_COPY = 0xE0;  // the render's own copy; nothing to release

// The buffer plan inside the render's reserved region (byte offsets) while
// the panel's picture fits a display buffer. A larger picture (the turned
// 800 x 480 panel's, an external output's) gets display buffers of its own
// size, the scratch picture after the last and the snapshot copies after it.
constexpr uint32_t CAMERA_RENDER_DISPLAY_BUFFER_STEP = 691200;
constexpr uint32_t CAMERA_RENDER_SCRATCH_OFFSET = 2764800;
constexpr uint32_t CAMERA_RENDER_CAPTURE_OFFSET = 3456000;

// Builds either instance; any name but "OMX.zel.camera.render_0" builds
// instance 1.
OMX_ERRORTYPE omx_camera_render_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
// The component's buffer thread (the handle as argument).
void* omx_camera_render_component_BufferMgmtFunction(void* handle);
