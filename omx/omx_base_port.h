// The port object of every component: buffer headers and their states, the
// tunnel with a peer port, the queue the buffer thread takes buffers from, and
// the flush, enable and disable steps of the commands.
#pragma once

#include "omx/omx_base_component.h"

// Tunnel flags.
constexpr OMX_U32 TUNNEL_ESTABLISHED = 0x0001;
constexpr OMX_U32 TUNNEL_IS_SUPPLIER = 0x0002;
constexpr OMX_U32 PROPRIETARY_COMMUNICATION_ESTABLISHED = 0x0004;

// Buffer states.
constexpr OMX_U32 BUFFER_FREE = 0;
constexpr OMX_U32 BUFFER_ALLOCATED = 0x0001;  // buffer memory allocated by this port
constexpr OMX_U32 BUFFER_ASSIGNED = 0x0002;   // buffer memory given by a client or peer
constexpr OMX_U32 HEADER_ALLOCATED = 0x0004;  // header allocated by this port

// Retries of a tunnel-buffer call while the peer answers "not yet" (the
// defaults; the values in force are omx_get_timing_settings()).
constexpr int TUNNEL_USE_BUFFER_RETRY = 20;
constexpr int TUNNEL_USE_BUFFER_RETRY_USLEEP_TIME = 50000;

struct omx_base_PortType {
  OMX_HANDLETYPE hTunneledComponent;
  OMX_U32 nTunnelFlags;
  OMX_U32 nTunneledPort;
  OMX_BUFFERSUPPLIERTYPE eBufferSupplier;
  OMX_U32 nNumTunnelBuffer;
  tsem_t* pAllocSem;
  OMX_U32 nNumBufferFlushed;
  OMX_U32 bIsPortFlushed;  // being flushed; under the component's flush mutex
  queue_t* pBufferQueue;
  tsem_t* pBufferSem;
  OMX_U32 nNumAssignedBuffers;
  OMX_PARAM_PORTDEFINITIONTYPE sPortParam;
  OMX_BUFFERHEADERTYPE** pInternalBufferStorage;
  OMX_U32* bBufferStateAllocated;
  OMX_COMPONENTTYPE* standCompContainer;  // owner
  OMX_U32 bIsTransientToEnabled;
  OMX_U32 bIsTransientToDisabled;
  OMX_U32 bIsFullOfBuffers;
  OMX_U32 bIsEmptyOfBuffers;

  OMX_ERRORTYPE (*destructor)(omx_base_PortType* port);
  OMX_ERRORTYPE (*DisablePort)(omx_base_PortType* port);
  OMX_ERRORTYPE (*EnablePort)(omx_base_PortType* port);
  OMX_ERRORTYPE (*SendBufferFunction)(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* header);
  OMX_ERRORTYPE(*AllocateBuffer)
  (omx_base_PortType* port, OMX_BUFFERHEADERTYPE** header, OMX_U32 port_index, OMX_PTR app_private, OMX_U32 size);
  OMX_ERRORTYPE(*UseBuffer)
  (omx_base_PortType* port, OMX_BUFFERHEADERTYPE** header, OMX_U32 port_index, OMX_PTR app_private, OMX_U32 size,
   OMX_U8* buffer);
  OMX_ERRORTYPE (*FreeBuffer)(omx_base_PortType* port, OMX_U32 port_index, OMX_BUFFERHEADERTYPE* header);
  OMX_ERRORTYPE (*AllocateTunnelBuffer)(omx_base_PortType* port, OMX_U32 port_index, OMX_U32 size);
  OMX_ERRORTYPE (*FreeTunnelBuffer)(omx_base_PortType* port, OMX_U32 port_index);
  OMX_ERRORTYPE (*BufferProcessedCallback)(OMX_HANDLETYPE handle, OMX_PTR app_data, OMX_BUFFERHEADERTYPE* header);
  OMX_ERRORTYPE (*FlushProcessingBuffers)(omx_base_PortType* port);
  OMX_ERRORTYPE (*ReturnBufferFunction)(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* header);
  OMX_ERRORTYPE(*ComponentTunnelRequest)
  (omx_base_PortType* port, OMX_HANDLETYPE peer, OMX_U32 peer_port, OMX_TUNNELSETUPTYPE* setup);
};

inline bool PORT_IS_ENABLED(const omx_base_PortType* p) { return omx_load(p->sPortParam.bEnabled) == OMX_TRUE; }
inline bool PORT_IS_TUNNELED(const omx_base_PortType* p) { return (p->nTunnelFlags & TUNNEL_ESTABLISHED) != 0; }
inline bool PORT_IS_BUFFER_SUPPLIER(const omx_base_PortType* p) { return (p->nTunnelFlags & TUNNEL_IS_SUPPLIER) != 0; }
inline bool PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(const omx_base_PortType* p) {
  return PORT_IS_TUNNELED(p) && PORT_IS_BUFFER_SUPPLIER(p);
}
inline bool PORT_IS_BEING_FLUSHED(const omx_base_PortType* p) { return omx_load(p->bIsPortFlushed) != 0; }
inline bool PORT_IS_BEING_DISABLED(const omx_base_PortType* p) { return omx_load(p->bIsTransientToDisabled) != 0; }
inline bool PORT_IS_BEING_CHANGED_FROM_DISABLED_TO_ENABLED(const omx_base_PortType* p) {
  return omx_load(p->bIsTransientToEnabled) != 0;
}

OMX_ERRORTYPE base_port_Constructor(OMX_COMPONENTTYPE* component, omx_base_PortType** port_slot, OMX_U32 port_index,
                                    OMX_BOOL is_input);
OMX_ERRORTYPE base_port_Destructor(omx_base_PortType* port);
OMX_ERRORTYPE base_port_DisablePort(omx_base_PortType* port);
OMX_ERRORTYPE base_port_EnablePort(omx_base_PortType* port);
OMX_ERRORTYPE base_port_SendBufferFunction(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* header);
OMX_ERRORTYPE base_port_AllocateBuffer(omx_base_PortType* port, OMX_BUFFERHEADERTYPE** header, OMX_U32 port_index,
                                       OMX_PTR app_private, OMX_U32 size);
OMX_ERRORTYPE base_port_UseBuffer(omx_base_PortType* port, OMX_BUFFERHEADERTYPE** header, OMX_U32 port_index,
                                  OMX_PTR app_private, OMX_U32 size, OMX_U8* buffer);
OMX_ERRORTYPE base_port_FreeBuffer(omx_base_PortType* port, OMX_U32 port_index, OMX_BUFFERHEADERTYPE* header);
OMX_ERRORTYPE base_port_AllocateTunnelBuffer(omx_base_PortType* port, OMX_U32 port_index, OMX_U32 size);
OMX_ERRORTYPE base_port_FreeTunnelBuffer(omx_base_PortType* port, OMX_U32 port_index);
OMX_ERRORTYPE base_port_FlushProcessingBuffers(omx_base_PortType* port);
OMX_ERRORTYPE base_port_ReturnBufferFunction(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* header);
OMX_ERRORTYPE base_port_ComponentTunnelRequest(omx_base_PortType* port, OMX_HANDLETYPE peer, OMX_U32 peer_port,
                                               OMX_TUNNELSETUPTYPE* setup);

// A buffer that a flush hands back carries no data: it reaches its supplier
// empty and is never delivered again.
inline void base_port_EmptyFlushedBuffer(OMX_BUFFERHEADERTYPE* header) {
  header->nFilledLen = 0;
  header->nOffset = 0;
  header->nFlags = 0;
}

// ---- Destruction (used by the component destructor) -------------------------

// Frees every buffer and header the port still holds. A tunnelled supplier
// has the peer free the headers it made while the peer lives; a buffer that
// is still out at a living peer is left to it (freeing it would pull it from
// under the peer's threads).
void base_port_ReleaseBuffers(omx_base_PortType* port);
// Makes the tunnel peer forget this port, and this port the peer. Calls into
// a peer wait for a cut in progress, so after it no call reaches either side
// through the tunnel; the tunnel flags stay, so each side still knows who
// owns which buffer.
void base_port_CutTunnel(omx_base_PortType* port);
