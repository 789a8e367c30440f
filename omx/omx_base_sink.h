// Sink base: consumes the buffers of input port 0, or of input ports 0 and 1
// with the two-port loop.
#pragma once

#include "omx/omx_base_component.h"

struct omx_base_sink_PrivateType : omx_base_component_PrivateType {
  void (*BufferMgmtCallback)(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* input);
};

OMX_ERRORTYPE omx_base_sink_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
OMX_ERRORTYPE omx_base_sink_Destructor(OMX_COMPONENTTYPE* handle);
void* omx_base_sink_BufferMgmtFunction(void* handle);
void* omx_base_sink_twoport_BufferMgmtFunction(void* handle);
