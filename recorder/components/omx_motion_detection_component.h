// The motion detection component: an OpenMAX IL sink with one input per
// camera channel, fed by port 1 of each camera source (buffers whose second
// word is the frame's mapped luma address). Every n-th frame of an enabled
// channel runs through that channel's detector; the first motion raises
// OMX_EventVendorMotionDetected, and no further one is raised until the
// client re-arms.
#pragma once

#include "omx/omx_base_sink.h"

constexpr const char* MOTION_DETECTION_COMPONENT_NAME = "OMX.zel.video.motion_detection";
constexpr const char* MOTION_DETECTION_ROLE = "video.motion_detection";

OMX_ERRORTYPE omx_motion_detection_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
