// Audio ports: a base port with the audio port-format record and "raw/audio".
#pragma once

#include "omx/omx_base_port.h"

struct omx_base_audio_PortType : omx_base_PortType {
  OMX_AUDIO_PARAM_PORTFORMATTYPE sAudioParam;
};

constexpr OMX_U32 DEFAULT_OUT_BUFFER_SIZE = 0x40000;

OMX_ERRORTYPE base_audio_port_Constructor(OMX_COMPONENTTYPE* component, omx_base_PortType** port_slot, OMX_U32 index,
                                          OMX_BOOL is_input);
OMX_ERRORTYPE base_audio_port_Destructor(omx_base_PortType* port);
