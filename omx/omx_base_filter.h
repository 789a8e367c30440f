// Filter base: one input port (0) and one output port (1); the buffer thread
// hands the concrete component a pair of buffers at a time.
#pragma once

#include "omx/omx_base_component.h"

struct omx_base_filter_PrivateType : omx_base_component_PrivateType {
  OMX_U32 nPendingBuffer;  // free for the concrete component (the player's decoders)
  void (*BufferMgmtCallback)(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* input, OMX_BUFFERHEADERTYPE* output);
};

OMX_ERRORTYPE omx_base_filter_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
OMX_ERRORTYPE omx_base_filter_Destructor(OMX_COMPONENTTYPE* handle);
void* omx_base_filter_BufferMgmtFunction(void* handle);
