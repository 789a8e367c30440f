// The volume filter: scales 16-bit PCM by a linear gain from 0 to 100. It is
// listed in the player's component table but no playback graph uses it; the
// speaker volume is set through the mixer.
#pragma once

#include "omx/omx_base_filter.h"

constexpr const char* VOLUME_COMP_NAME = "OMX.zel.volume.component";
constexpr const char* VOLUME_BASE_NAME = "OMX.st.volume.component";

struct omx_volume_component_PrivateType : omx_base_filter_PrivateType {
  float gain;  // 0..100
};

OMX_ERRORTYPE omx_volume_component_Create(OMX_COMPONENTTYPE* handle);
OMX_ERRORTYPE omx_volume_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
OMX_ERRORTYPE omx_volume_component_Destructor(OMX_COMPONENTTYPE* handle);
OMX_ERRORTYPE omx_volume_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_volume_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_volume_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_volume_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
void omx_volume_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* input,
                                             OMX_BUFFERHEADERTYPE* output);
// Scales n samples by gain / 100, truncating toward zero (gain 100 copies).
void omx_volume_scale(const int16_t* in, int16_t* out, size_t n, float gain);
