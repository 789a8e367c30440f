// Source base: fills the buffers of output port 0, or of output ports 0 and 1
// with the two-port loop (a last port, such as the player demuxer's clock
// input, is not served).
#pragma once

#include "omx/omx_base_component.h"

struct omx_base_source_PrivateType : omx_base_component_PrivateType {
  OMX_U32 bStop;  // non-zero ends the two-port loop (the demuxer's splitter mode)
  void (*BufferMgmtCallback)(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* output);
};

OMX_ERRORTYPE omx_base_source_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
OMX_ERRORTYPE omx_base_source_Destructor(OMX_COMPONENTTYPE* handle);
void* omx_base_source_BufferMgmtFunction(void* handle);
void* omx_base_source_twoport_BufferMgmtFunction(void* handle);
