// Video ports: a base port with the video port-format record and "raw/video".
#pragma once

#include "omx/omx_base_port.h"

struct omx_base_video_PortType : omx_base_PortType {
  OMX_VIDEO_PARAM_PORTFORMATTYPE sVideoParam;
};

constexpr OMX_U32 DEFAULT_VIDEO_INPUT_BUF_SIZE = 0x8000;
constexpr OMX_U32 DEFAULT_VIDEO_OUTPUT_BUF_SIZE = 460800;
constexpr OMX_U32 DEFAULT_VIDEO_FRAMERATE = 15;  // a plain frame count, not Q16

OMX_ERRORTYPE base_video_port_Constructor(OMX_COMPONENTTYPE* component, omx_base_PortType** port_slot, OMX_U32 index,
                                          OMX_BOOL is_input);
OMX_ERRORTYPE base_video_port_Destructor(omx_base_PortType* port);
