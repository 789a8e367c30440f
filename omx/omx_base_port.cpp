/*
 * Keeps a component port supplied with buffers and moves them between the client, a tunnelled peer
 * and the component's buffer thread. Buffers enter two parallel tables, one of headers and one of
 * ownership flags, while the port is being populated, and leave them when it is disabled or
 * unloaded. In between, a received buffer is queued and announced on semaphores, and a finished
 * one goes to the peer or back to the client. The tunnel flags choose the route: client buffers, a
 * tunnel this port supplies, or a tunnel the peer supplies. pAllocSem joins the two sides of
 * population: the last buffer attached or freed posts it, and enabling or disabling a port without
 * the supplier role waits on it.
 */
#include "omx/omx_base_port.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <set>

#include "omx/omx_log.h"
#include "omx/omx_settings.h"
#include "omx/omx_vendor.h"
#include "platform/zel_time.h"

static omx_base_component_PrivateType* owner_private(omx_base_PortType* port) {
  return omx_base_private(port->standCompContainer);
}

// Every port's peer pointer (hTunneledComponent) is written under this lock
// held for writing, and every call into a peer is made with it held for
// reading: a component that is destroyed cuts its tunnels under it, after
// which no peer calls into the component or its freed memory. Calls into a
// peer never take it for writing, so they cannot deadlock on it.
static pthread_rwlock_t g_tunnel_lock = PTHREAD_RWLOCK_INITIALIZER;
// Every port of the framework that exists, under g_tunnel_lock: a cut finds
// the peer's port here instead of reading a peer that may be no component
// of the framework.
static std::set<omx_base_PortType*>& live_ports() {
  // The set is never deleted, so a port destroyed during process exit can still take itself out,
  // whatever order static objects are torn down in.
  static auto* ports = new std::set<omx_base_PortType*>;
  return *ports;
}

// Calls fn(peer) while the tunnel's peer cannot go; false when it is gone.
template <typename Fn>
static bool with_peer(omx_base_PortType* port, Fn fn) {
  // Held across the whole of fn and not just the pointer read, because a non-null peer proves
  // nothing once the lock is released.
  pthread_rwlock_rdlock(&g_tunnel_lock);
  OMX_COMPONENTTYPE* peer = static_cast<OMX_COMPONENTTYPE*>(port->hTunneledComponent);
  if (peer) fn(peer);
  pthread_rwlock_unlock(&g_tunnel_lock);
  // Tells only whether fn ran. An error from the peer has to come out through a variable that fn
  // captures.
  return peer != nullptr;
}

static void set_peer(omx_base_PortType* port, OMX_HANDLETYPE peer) {
  pthread_rwlock_wrlock(&g_tunnel_lock);
  port->hTunneledComponent = peer;
  pthread_rwlock_unlock(&g_tunnel_lock);
}

// A pause of zero or less returns at once, so retry loops then run without a delay; 5 ms becomes
// 5000 microseconds.
static void pause_ms(int ms) {
  if (ms > 0) ZEL_Sleep_Usec(static_cast<useconds_t>(ms) * 1000);
}

// Buffers may be attached in two windows: while the whole component goes from Loaded to Idle, or
// while this one port is being enabled again. Outside both, the callers answer
// OMX_ErrorIncorrectStateTransition, the one error a supplying peer takes as a reason to try
// again.
static bool may_receive_buffers(omx_base_PortType* port) {
  return omx_load(owner_private(port)->transientState) == OMX_TransStateLoadedToIdle ||
         PORT_IS_BEING_CHANGED_FROM_DISABLED_TO_ENABLED(port);
}

// A header names both ends of its path. The port's own index goes into the field for its
// direction, where base_port_SendBufferFunction later checks it, and the peer's port goes into the
// other field, which is 0 while there is no tunnel.
static void own_index_fields(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* header) {
  if (port->sPortParam.eDir == OMX_DirInput) {
    header->nInputPortIndex = port->sPortParam.nPortIndex;
    header->nOutputPortIndex = port->nTunneledPort;
  } else {
    header->nOutputPortIndex = port->sPortParam.nPortIndex;
    header->nInputPortIndex = port->nTunneledPort;
  }
}

// The test is for equality, so the semaphore is posted once per filling: with four buffers the
// first three calls only count and the fourth marks the port populated and wakes a waiting
// base_port_EnablePort. Callers store the table entry first, so a woken thread finds the table
// complete.
static void count_assigned(omx_base_PortType* port) {
  port->nNumAssignedBuffers++;
  if (port->nNumAssignedBuffers == port->sPortParam.nBufferCountActual) {
    port->bIsFullOfBuffers = OMX_TRUE;
    omx_store(port->sPortParam.bPopulated, OMX_TRUE);
    tsem_up(port->pAllocSem);
  }
}

// Prepares a port in memory the caller already placed in *slot, which may be a larger structure
// that begins with the base port, or in a new base port when *slot is null. Memory passed in must
// be zeroed or hold valid objects, because the semaphores and the queue are created only where
// their pointers are null.
OMX_ERRORTYPE base_port_Constructor(OMX_COMPONENTTYPE* component, omx_base_PortType** slot, OMX_U32 index,
                                    OMX_BOOL is_input) {
  if (!*slot) {
    *slot = static_cast<omx_base_PortType*>(calloc(1, sizeof(omx_base_PortType)));
    if (!*slot) return OMX_ErrorInsufficientResources;
  }
  omx_base_PortType* port = *slot;
  // The peer pointer is cleared in the same locked section that makes the port visible, so a cut
  // walking the live ports cannot read an unset pointer.
  pthread_rwlock_wrlock(&g_tunnel_lock);
  port->hTunneledComponent = nullptr;
  live_ports().insert(port);
  pthread_rwlock_unlock(&g_tunnel_lock);
  port->nTunnelFlags = 0;
  port->nTunneledPort = 0;
  port->eBufferSupplier = OMX_BufferSupplyUnspecified;
  port->nNumTunnelBuffer = 0;
  port->nNumBufferFlushed = 0;
  port->nNumAssignedBuffers = 0;
  if (!port->pAllocSem) port->pAllocSem = tsem_new();
  if (!port->pBufferQueue) port->pBufferQueue = queue_new();
  if (!port->pBufferSem) port->pBufferSem = tsem_new();
  if (!port->pAllocSem || !port->pBufferQueue || !port->pBufferSem) return OMX_ErrorInsufficientResources;

  setHeader(&port->sPortParam, sizeof(OMX_PARAM_PORTDEFINITIONTYPE));
  port->sPortParam.nPortIndex = index;
  port->sPortParam.eDir = is_input == OMX_TRUE ? OMX_DirInput : OMX_DirOutput;
  port->sPortParam.nBufferCountActual = 4;
  port->sPortParam.nBufferCountMin = 4;
  port->sPortParam.bEnabled = OMX_TRUE;
  port->sPortParam.bPopulated = OMX_FALSE;
  // Both tables start absent. The loops over entries test the state table first, so a port without
  // tables behaves like one with no entries.
  port->pInternalBufferStorage = nullptr;
  port->bBufferStateAllocated = nullptr;
  port->standCompContainer = component;
  port->bIsPortFlushed = OMX_FALSE;
  port->bIsTransientToEnabled = OMX_FALSE;
  port->bIsTransientToDisabled = OMX_FALSE;
  port->bIsFullOfBuffers = OMX_FALSE;
  port->bIsEmptyOfBuffers = OMX_FALSE;

  // Methods reach one another through this table in places, as base_port_EnablePort does with
  // AllocateTunnelBuffer, so a component that replaces an entry changes those paths as well.
  port->destructor = base_port_Destructor;
  port->DisablePort = base_port_DisablePort;
  port->EnablePort = base_port_EnablePort;
  port->SendBufferFunction = base_port_SendBufferFunction;
  port->AllocateBuffer = base_port_AllocateBuffer;
  port->UseBuffer = base_port_UseBuffer;
  port->FreeBuffer = base_port_FreeBuffer;
  port->AllocateTunnelBuffer = base_port_AllocateTunnelBuffer;
  port->FreeTunnelBuffer = base_port_FreeTunnelBuffer;
  // While this is null, finished client buffers are reported to nobody; both users test it before
  // the call.
  port->BufferProcessedCallback = nullptr;
  port->FlushProcessingBuffers = base_port_FlushProcessingBuffers;
  port->ReturnBufferFunction = base_port_ReturnBufferFunction;
  port->ComponentTunnelRequest = base_port_ComponentTunnelRequest;
  return OMX_ErrorNone;
}

// The order matters: the tunnel is cut first, so no peer can be inside the port when its queue and
// semaphores go. Only the two table arrays are freed here, not the buffers they describe, so
// base_port_ReleaseBuffers has to run earlier if entries are left. The port itself is freed too,
// and the pointer is dead afterwards.
OMX_ERRORTYPE base_port_Destructor(omx_base_PortType* port) {
  base_port_CutTunnel(port);
  pthread_rwlock_wrlock(&g_tunnel_lock);
  live_ports().erase(port);
  pthread_rwlock_unlock(&g_tunnel_lock);
  tsem_delete(port->pAllocSem);
  queue_delete(port->pBufferQueue);
  tsem_delete(port->pBufferSem);
  // Arrays left by a component destroyed outside Loaded.
  free(port->pInternalBufferStorage);
  free(port->bBufferStateAllocated);
  free(port);
  return OMX_ErrorNone;
}

// ---- Buffers from the client ----------------------------------------------------

OMX_ERRORTYPE base_port_AllocateBuffer(omx_base_PortType* port, OMX_BUFFERHEADERTYPE** out, OMX_U32 port_index,
                                       OMX_PTR app_private, OMX_U32 size) {
  // A port that supplies its tunnel fills its table itself in base_port_AllocateTunnelBuffer, so a
  // request from outside gets the same answer as a wrong index.
  if (port_index != port->sPortParam.nPortIndex || PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(port))
    return OMX_ErrorBadPortIndex;
  if (!may_receive_buffers(port)) {
    OMX_ERROR("In %s: The port is not allowed to receive buffers\n", __func__);
    return OMX_ErrorIncorrectStateTransition;
  }
  // nBufferSize is a lower bound: an equal or larger size is accepted, and nAllocLen records what
  // was asked for.
  if (size < port->sPortParam.nBufferSize) {
    OMX_ERROR("In %s: Requested Buffer Size %lu is less than Minimum Buffer Size %lu\n", __func__,
              static_cast<unsigned long>(size), static_cast<unsigned long>(port->sPortParam.nBufferSize));
    return OMX_ErrorIncorrectStateTransition;
  }
  OMX_U32 n = port->sPortParam.nBufferCountActual;
  // Each call fills one entry, the first free one, so a gap left by an earlier free is used again:
  // with entries used, free, used, used the new buffer lands at index 1.
  for (OMX_U32 i = 0; port->bBufferStateAllocated && i < n; ++i) {
    if (port->bBufferStateAllocated[i] != BUFFER_FREE) continue;
    OMX_BUFFERHEADERTYPE* header = static_cast<OMX_BUFFERHEADERTYPE*>(calloc(1, sizeof(OMX_BUFFERHEADERTYPE)));
    // calloc may return null for a size of zero, which would look like a lack of memory, so at
    // least one byte is requested.
    OMX_U8* buffer = static_cast<OMX_U8*>(calloc(1, size ? size : 1));
    // Either allocation may have failed alone; free accepts null, so one branch covers both cases.
    if (!header || !buffer) {
      free(header);
      free(buffer);
      return OMX_ErrorInsufficientResources;
    }
    setHeader(header, sizeof(OMX_BUFFERHEADERTYPE));
    header->pBuffer = buffer;
    header->nAllocLen = size;
    header->pAppPrivate = app_private;
    header->pPlatformPrivate = port;
    if (port->sPortParam.eDir == OMX_DirInput)
      header->nInputPortIndex = port->sPortParam.nPortIndex;
    else
      header->nOutputPortIndex = port->sPortParam.nPortIndex;
    port->pInternalBufferStorage[i] = header;
    // The two flags record that the memory and the header both belong to this port, and
    // release_entry frees each according to its flag.
    port->bBufferStateAllocated[i] = BUFFER_ALLOCATED | HEADER_ALLOCATED;
    *out = header;
    count_assigned(port);
    return OMX_ErrorNone;
  }
  // Reached when every entry is taken, and also when the port has no tables.
  OMX_ERROR("In %s Error: no available buffers\n", __func__);
  return OMX_ErrorInsufficientResources;
}

// Attaches memory that stays the caller's, whether the caller is the client or a supplying peer.
// Two headers describe it: the port keeps one in its table and hands the other out, so the caller
// never holds the pointer stored in the table.
OMX_ERRORTYPE base_port_UseBuffer(omx_base_PortType* port, OMX_BUFFERHEADERTYPE** out, OMX_U32 port_index,
                                  OMX_PTR app_private, OMX_U32 size, OMX_U8* buffer) {
  omx_base_component_PrivateType* priv = owner_private(port);
  if (port_index != port->sPortParam.nPortIndex || PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(port))
    return OMX_ErrorBadPortIndex;
  if (!may_receive_buffers(port)) {
    OMX_ERROR("In %s: The port of Comp %s is not allowed to receive buffers\n", __func__, priv->name);
    return OMX_ErrorIncorrectStateTransition;
  }
  if (size < port->sPortParam.nBufferSize) {
    OMX_ERROR("In %s: Port %d Given Buffer Size %lu is less than Minimum Buffer Size %lu\n", __func__,
              static_cast<int>(port_index), static_cast<unsigned long>(size),
              static_cast<unsigned long>(port->sPortParam.nBufferSize));
    return OMX_ErrorIncorrectStateTransition;
  }
  OMX_U32 n = port->sPortParam.nBufferCountActual;
  for (OMX_U32 i = 0; port->bBufferStateAllocated && i < n; ++i) {
    if (port->bBufferStateAllocated[i] != BUFFER_FREE) continue;
    OMX_BUFFERHEADERTYPE* own = static_cast<OMX_BUFFERHEADERTYPE*>(calloc(1, sizeof(OMX_BUFFERHEADERTYPE)));
    OMX_BUFFERHEADERTYPE* copy = static_cast<OMX_BUFFERHEADERTYPE*>(calloc(1, sizeof(OMX_BUFFERHEADERTYPE)));
    if (!own || !copy) {
      free(own);
      free(copy);
      return OMX_ErrorInsufficientResources;
    }
    // The twins start out identical. The shared pBuffer is what later lets base_port_FreeBuffer
    // find the table entry from the caller's copy.
    for (OMX_BUFFERHEADERTYPE* h : {own, copy}) {
      setHeader(h, sizeof(OMX_BUFFERHEADERTYPE));
      h->pBuffer = buffer;
      h->nAllocLen = size;
      h->pAppPrivate = app_private;
      h->pPlatformPrivate = port;
      own_index_fields(port, h);
    }
    port->pInternalBufferStorage[i] = own;
    // BUFFER_ASSIGNED in place of BUFFER_ALLOCATED keeps release_entry from freeing memory the
    // port did not allocate; the table's own header is still the port's to free.
    port->bBufferStateAllocated[i] = BUFFER_ASSIGNED | HEADER_ALLOCATED;
    port->bIsEmptyOfBuffers = OMX_FALSE;
    *out = copy;
    count_assigned(port);
    return OMX_ErrorNone;
  }
  OMX_ERROR("In %s Error: no available buffers CompName=%s\n", __func__, priv->name);
  return OMX_ErrorInsufficientResources;
}

// Empties one table entry by its ownership flags. The given header is the one the caller handed
// back, or null during destruction, when a copy held outside is left alone. The count of assigned
// buffers is not touched, so callers have to adjust it.
static void release_entry(omx_base_PortType* port, OMX_U32 i, OMX_BUFFERHEADERTYPE* given) {
  // Both names are references into the tables, so the assignments below change the entry itself.
  OMX_U32& state = port->bBufferStateAllocated[i];
  OMX_BUFFERHEADERTYPE*& own = port->pInternalBufferStorage[i];
  port->bIsFullOfBuffers = OMX_FALSE;
  if (state & BUFFER_ALLOCATED) {
    if (own) {
      fprintf(stderr, "[%s] [%d] In %s freeing %i pBuffer=%p\n", "base_port_FreeBuffer", __LINE__,
              "base_port_FreeBuffer", static_cast<int>(i), static_cast<void*>(own->pBuffer));
      free(own->pBuffer);
      own->pBuffer = nullptr;
    }
  } else if ((state & BUFFER_ASSIGNED) && given && given != own) {
    free(given);  // the caller's copy from UseBuffer
  }
  // The header goes after the memory because the memory's address is read from it. For a buffer
  // from base_port_AllocateBuffer this is also the header the client held, which is invalid from
  // here on.
  if (state & HEADER_ALLOCATED) {
    free(own);
    own = nullptr;
  }
  state = BUFFER_FREE;
}

OMX_ERRORTYPE base_port_FreeBuffer(omx_base_PortType* port, OMX_U32 port_index, OMX_BUFFERHEADERTYPE* header) {
  omx_base_component_PrivateType* priv = owner_private(port);
  if (port_index != port->sPortParam.nPortIndex || PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(port))
    return OMX_ErrorBadPortIndex;
  // A free outside unloading or disabling is reported to the client as an unpopulated port, but it
  // is still carried out.
  if (omx_load(priv->transientState) != OMX_TransStateIdleToLoaded && !PORT_IS_BEING_DISABLED(port))
    omx_base_component_event(priv, OMX_EventError, OMX_ErrorPortUnpopulated, port_index, nullptr);
  OMX_U32 n = port->sPortParam.nBufferCountActual;
  bool any = false;
  OMX_U32 match = n;
  // The entry released is the one the given header belongs to: its own
  // header, or for a used buffer the port's twin with the same memory.
  // Releasing another entry would leave the given header alive and a later
  // free of the other header a double free.
  for (OMX_U32 i = 0; port->bBufferStateAllocated && i < n; ++i) {
    OMX_U32 state = port->bBufferStateAllocated[i];
    if (!(state & (BUFFER_ALLOCATED | BUFFER_ASSIGNED))) continue;
    any = true;
    OMX_BUFFERHEADERTYPE* own = port->pInternalBufferStorage[i];
    // A used buffer normally comes back as the caller's copy, so the pointers differ and the
    // memory decides: own header H and copy C both carry address M, and M equals M. This needs
    // pBuffer to be unchanged since base_port_UseBuffer. An allocated buffer matches by header
    // only.
    if (own == header || ((state & BUFFER_ASSIGNED) && own && header && own->pBuffer == header->pBuffer)) {
      match = i;
      break;
    }
  }
  // Two failures are kept apart: a port that holds no buffers at all, and a header that belongs to
  // none of the buffers it holds.
  if (!any) return OMX_ErrorInsufficientResources;
  if (match == n) {
    OMX_ERROR("In %s: header %p is not a buffer of port %d\n", __func__, static_cast<void*>(header),
              static_cast<int>(port_index));
    return OMX_ErrorBadParameter;
  }
  release_entry(port, match, header);
  port->nNumAssignedBuffers--;
  // Only the fall to zero posts the semaphore, so a base_port_DisablePort waiting for four buffers
  // sleeps through three frees and wakes on the fourth.
  if (port->nNumAssignedBuffers == 0) {
    omx_store(port->sPortParam.bPopulated, OMX_FALSE);
    port->bIsEmptyOfBuffers = OMX_TRUE;
    tsem_up(port->pAllocSem);
  }
  return OMX_ErrorNone;
}

// ---- Buffers of a tunnel ----------------------------------------------------------

OMX_ERRORTYPE base_port_AllocateTunnelBuffer(omx_base_PortType* port, OMX_U32 port_index, OMX_U32 size) {
  if (port_index != port->sPortParam.nPortIndex) {
    OMX_ERROR("In %s: Bad Port Index\n", __func__);
    return OMX_ErrorBadPortIndex;
  }
  if (!PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(port)) {
    OMX_ERROR("In %s: Port is not tunneled Flag=%x\n", __func__, static_cast<unsigned>(port->nTunnelFlags));
    return OMX_ErrorBadPortIndex;
  }
  if (!may_receive_buffers(port)) {
    OMX_ERROR("In %s: The port is not allowed to receive buffers\n", __func__);
    return OMX_ErrorIncorrectStateTransition;
  }
  const omx_timing_settings timing = omx_get_timing_settings();
  // The retries are a budget for the whole call and not for each buffer: with a count of 3, a
  // first buffer that needs two retries leaves one for the rest.
  int retries = timing.tunnel_retry_count;
  OMX_U32 n = port->sPortParam.nBufferCountActual;
  // One call fills all free entries, unlike the client methods. The memory is made here, and the
  // header comes from the peer's UseBuffer, which writes it straight into this port's table.
  for (OMX_U32 i = 0; port->bBufferStateAllocated && i < n; ++i) {
    if (port->bBufferStateAllocated[i] != BUFFER_FREE) continue;
    OMX_U8* buffer = static_cast<OMX_U8*>(calloc(1, size ? size : 1));
    if (!buffer) return OMX_ErrorInsufficientResources;
    OMX_ERRORTYPE err;
    for (;;) {
      err = OMX_ErrorBadPortIndex;  // the peer is gone
      with_peer(port, [&](OMX_COMPONENTTYPE* peer) {
        err = peer->UseBuffer(peer, &port->pInternalBufferStorage[i], port->nTunneledPort, nullptr, size, buffer);
      });
      // Only a wrong transition is worth another try, since the peer may enter its own transition
      // a little later than this component. Other errors, and a missing peer, end the loop at
      // once. The lock is free during the pause, so the peer can be cut meanwhile.
      if (err != OMX_ErrorIncorrectStateTransition || retries == 0) break;
      --retries;
      pause_ms(timing.tunnel_retry_pause_ms);
    }
    // Only the memory of the refused buffer is freed; those attached in earlier rounds stay in the
    // table and the queue.
    if (err != OMX_ErrorNone) {
      free(buffer);
      if (err == OMX_ErrorIncorrectStateTransition)
        OMX_ERROR("In %s Tunneled Component Couldn't Use Buffer %x\n", __func__, static_cast<unsigned>(err));
      return err;
    }
    // HEADER_ALLOCATED is left out because the header is the peer's, to be released through its
    // FreeBuffer.
    port->bBufferStateAllocated[i] = BUFFER_ALLOCATED;
    count_assigned(port);
    // A supplier's buffers start at home in its queue, without a unit on pBufferSem. They begin to
    // move only when those units are posted, as base_port_EnablePort does in Executing.
    if (queue(port->pBufferQueue, port->pInternalBufferStorage[i]) != 0) return OMX_ErrorInsufficientResources;
  }
  return OMX_ErrorNone;
}

// Takes the supplier's buffers apart in step with the peer: the peer frees its header, then the
// memory is freed here. Headers still in pBufferQueue would dangle afterwards, so the queue has to
// be emptied first, as base_port_DisablePort does.
OMX_ERRORTYPE base_port_FreeTunnelBuffer(omx_base_PortType* port, OMX_U32 port_index) {
  omx_base_component_PrivateType* priv = owner_private(port);
  if (port_index != port->sPortParam.nPortIndex) {
    OMX_ERROR("In %s: Bad Port Index\n", __func__);
    return OMX_ErrorBadPortIndex;
  }
  if (!PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(port)) {
    OMX_ERROR("In %s: Port is not tunneled\n", __func__);
    return OMX_ErrorBadPortIndex;
  }
  if (omx_load(priv->transientState) != OMX_TransStateIdleToLoaded && !PORT_IS_BEING_DISABLED(port))
    omx_base_component_event(priv, OMX_EventError, OMX_ErrorPortUnpopulated, port_index, nullptr);
  const omx_timing_settings timing = omx_get_timing_settings();
  int retries = timing.tunnel_retry_count;
  // Once the shared retries run out, the remaining entries are cleared without asking the peer
  // again.
  bool peer_gave_up = false;
  OMX_U32 n = port->sPortParam.nBufferCountActual;
  for (OMX_U32 i = 0; port->bBufferStateAllocated && i < n; ++i) {
    OMX_U32 state = port->bBufferStateAllocated[i];
    if (!(state & (BUFFER_ALLOCATED | BUFFER_ASSIGNED))) continue;
    port->bIsFullOfBuffers = OMX_FALSE;
    OMX_BUFFERHEADERTYPE* header = port->pInternalBufferStorage[i];
    // The peer recognises its header by the memory it carries, and must let
    // go of that memory before it is freed.
    OMX_U8* memory = header ? header->pBuffer : nullptr;
    bool peer_freed_header = false;
    while (!peer_gave_up && header) {
      OMX_ERRORTYPE err = OMX_ErrorNone;
      // A destroyed peer made the header but can no longer free it.
      if (!with_peer(port, [&](OMX_COMPONENTTYPE* peer) { err = peer->FreeBuffer(peer, port->nTunneledPort, header); }))
        break;
      if (err == OMX_ErrorNone) {
        peer_freed_header = true;
        break;
      }
      OMX_ERROR("Tunneled Component Couldn't free buffer %i\n", static_cast<int>(i));
      // An error other than a wrong transition ends the whole call, with this entry and the ones
      // after it still in the table.
      if (err != OMX_ErrorIncorrectStateTransition) return err;
      if (retries == 0) {
        peer_gave_up = true;
        break;
      }
      OMX_DEBUG("Waiting for next try %i\n", timing.tunnel_retry_count - retries);
      --retries;
      pause_ms(timing.tunnel_retry_pause_ms);
    }
    // A header is freed here only when the peer that made it is gone. A peer that merely refused
    // to the end still exists, and the header stays its own.
    if (header && !peer_freed_header && !peer_gave_up) free(header);
    if (state & BUFFER_ALLOCATED) free(memory);
    port->pInternalBufferStorage[i] = nullptr;
    port->bBufferStateAllocated[i] = BUFFER_FREE;
    port->nNumAssignedBuffers--;
    if (port->nNumAssignedBuffers == 0) {
      port->bIsEmptyOfBuffers = OMX_TRUE;
      omx_store(port->sPortParam.bPopulated, OMX_FALSE);
    }
  }
  return OMX_ErrorNone;
}

// ---- Buffer exchange --------------------------------------------------------------

OMX_ERRORTYPE base_port_SendBufferFunction(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* header) {
  omx_base_component_PrivateType* priv = owner_private(port);
  // Of the two indexes in the header, the one for this port's direction must name this port:
  // output port 1 accepts only a header whose nOutputPortIndex is 1.
  OMX_U32 index = port->sPortParam.eDir == OMX_DirInput ? header->nInputPortIndex : header->nOutputPortIndex;
  if (index != port->sPortParam.nPortIndex) {
    OMX_ERROR("In %s: wrong port for this operation portIndex=%d port->portIndex=%d\n", __func__,
              static_cast<int>(index), static_cast<int>(port->sPortParam.nPortIndex));
    return OMX_ErrorBadPortIndex;
  }
  OMX_STATETYPE state = omx_load(priv->state);
  if (state == OMX_StateInvalid) {
    OMX_ERROR("In %s: we are in OMX_StateInvalid\n", __func__);
    return OMX_ErrorInvalidState;
  }
  // Idle and Pause are accepted along with Executing, so buffers can be queued before processing
  // starts or while it is held.
  if (state != OMX_StateIdle && state != OMX_StateExecuting && state != OMX_StatePause) {
    OMX_ERROR("In %s: we are not in executing/paused/idle state, but in %d\n", __func__, static_cast<int>(state));
    return OMX_ErrorIncorrectStateOperation;
  }
  OMX_U32 transient = omx_load(priv->transientState);
  // Three cases are refused: a disabled port, a port being disabled, and a tunnelled port going
  // from Executing to Idle while its peer supplies. A supplier is exempt from the second because
  // its own buffers must still be able to come home.
  if (!PORT_IS_ENABLED(port) || (PORT_IS_BEING_DISABLED(port) && !PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(port)) ||
      (transient == OMX_TransStateExecutingToIdle && PORT_IS_TUNNELED(port) && !PORT_IS_BUFFER_SUPPLIER(port))) {
    OMX_DEBUG("In %s: Port %d is disabled comp = %s, transientState : %d\n", __func__,
              static_cast<int>(port->sPortParam.nPortIndex), priv->name, static_cast<int>(transient));
    return OMX_ErrorIncorrectStateOperation;
  }
  OMX_ERRORTYPE err = checkHeader(header, sizeof(OMX_BUFFERHEADERTYPE));
  if (err != OMX_ErrorNone) {
    OMX_ERROR("In %s: received wrong buffer header on input port\n", __func__);
    return err;
  }
  // The flush changes the flag under this mutex. Only the reading of the flag is covered here, not
  // the queueing that follows.
  pthread_mutex_lock(&priv->flush_mutex);
  bool flushing = PORT_IS_BEING_FLUSHED(port);
  pthread_mutex_unlock(&priv->flush_mutex);
  // A supplier takes its buffer back emptied and posts only pBufferSem, which is what the flush
  // waits on. bMgmtSem is left alone because there is nothing to process. A port that does not
  // supply refuses, and the buffer stays with the sender.
  if (flushing || (PORT_IS_BEING_DISABLED(port) && PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(port))) {
    if (!PORT_IS_BUFFER_SUPPLIER(port)) return OMX_ErrorIncorrectStateOperation;
    base_port_EmptyFlushedBuffer(header);
    if (queue(port->pBufferQueue, header) != 0) return OMX_ErrorInsufficientResources;
    tsem_up(port->pBufferSem);
    return OMX_ErrorNone;
  }
  // The header is queued before either semaphore is posted, so a thread woken by them finds it
  // there.
  if (queue(port->pBufferQueue, header) != 0) return OMX_ErrorInsufficientResources;
  tsem_up(port->pBufferSem);
  tsem_up(priv->bMgmtSem);
  return OMX_ErrorNone;
}

// Passes on a buffer this port has finished with. An input port has consumed the data and asks its
// peer to fill the buffer again; an output port has produced data and asks its peer to empty it.
// Without a tunnel the buffer goes to the client's callback.
OMX_ERRORTYPE base_port_ReturnBufferFunction(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* header) {
  omx_base_component_PrivateType* priv = owner_private(port);
  bool input = port->sPortParam.eDir == OMX_DirInput;
  if (PORT_IS_TUNNELED(port) && !PORT_IS_BUFFER_SUPPLIER(port)) {
    OMX_ERRORTYPE err = OMX_ErrorNone;
    bool sent = with_peer(port, [&](OMX_COMPONENTTYPE* peer) {
      if (!input) {
        // The receiving port checks its own index in the header, so both ends are written first:
        // output port 1 tunnelled to the peer's port 0 sends nOutputPortIndex 1 and
        // nInputPortIndex 0.
        header->nInputPortIndex = port->nTunneledPort;
        header->nOutputPortIndex = port->sPortParam.nPortIndex;
        err = peer->EmptyThisBuffer(peer, header);
        if (err != OMX_ErrorNone)
          OMX_ERROR("In %s eError %08x in EmptyThis Buffer from Component %s Non-Supplier\n", __func__,
                    static_cast<unsigned>(err), priv->name);
      } else {
        header->nOutputPortIndex = port->nTunneledPort;
        header->nInputPortIndex = port->sPortParam.nPortIndex;
        err = peer->FillThisBuffer(peer, header);
        if (err != OMX_ErrorNone)
          OMX_ERROR("In %s eError %08x in FillThis Buffer from Component %s Non-Supplier\n", __func__,
                    static_cast<unsigned>(err), priv->name);
      }
    });
    // The buffer belongs to a supplier that is gone (it took its buffers
    // back before it went): nothing to return.
    if (!sent) return OMX_ErrorNone;
    // The buffer now sits with neither side; the client must hear of it (the
    // supplier's flush no longer waits for it without end).
    if (err != OMX_ErrorNone) omx_base_component_event(priv, OMX_EventError, err, port->sPortParam.nPortIndex, nullptr);
    return OMX_ErrorNone;
  }
  if (PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(port)) {
    pthread_mutex_lock(&priv->flush_mutex);
    bool flushing = PORT_IS_BEING_FLUSHED(port);
    pthread_mutex_unlock(&priv->flush_mutex);
    // During a flush the supplier keeps the buffer instead of starting another round. No unit is
    // posted, because the flush counts the headers in the queue to learn what is home.
    if (flushing) {
      base_port_EmptyFlushedBuffer(header);
      queue(port->pBufferQueue, header);
      port->nNumBufferFlushed++;
      return OMX_ErrorNone;
    }
    OMX_ERRORTYPE err = OMX_ErrorNone;
    bool sent = with_peer(port, [&](OMX_COMPONENTTYPE* peer) {
      err = input ? peer->FillThisBuffer(peer, header) : peer->EmptyThisBuffer(peer, header);
    });
    if (!sent) {
      // The peer is gone: the buffer rests in the queue, without a unit that
      // would only send it round again.
      queue(port->pBufferQueue, header);
    } else if (err != OMX_ErrorNone) {
      // Refused (the peer is flushing, stopping or disabling its port): what
      // it carried is discarded like the rest of the flow there. Sent again
      // later it would arrive after the data made since.
      base_port_EmptyFlushedBuffer(header);
      queue(port->pBufferQueue, header);
      tsem_up(port->pBufferSem);
    }
    return OMX_ErrorNone;
  }
  if (port->BufferProcessedCallback) port->BufferProcessedCallback(priv->handle, priv->callbackData, header);
  return OMX_ErrorNone;
}

// Discards what the port has queued, in four steps: bring the buffer thread to a halt, hand the
// queued headers to their owners, wait for a supplier's buffers to come home, and let the thread
// go on. It blocks the calling thread, so the buffer thread must not call it on itself when the
// hand-shake applies.
OMX_ERRORTYPE base_port_FlushProcessingBuffers(omx_base_PortType* port) {
  omx_base_component_PrivateType* priv = owner_private(port);
  // Without a buffer thread nobody holds buffers and nobody would answer the
  // hand-shake.
  bool handshake = port->sPortParam.eDomain != OMX_PortDomainOther && priv->bufferMgmtThreadResult == 0;
  if (handshake) {
    pthread_mutex_lock(&priv->flush_mutex);
    omx_store(port->bIsPortFlushed, OMX_TRUE);
    // A thread waiting for work has to wake to see the flag. One unit is enough, so none is added
    // when some are already there; in Pause the state semaphore is signalled as well.
    if (tsem_count(priv->bMgmtSem) == 0) tsem_up(priv->bMgmtSem);
    if (omx_load(priv->state) == OMX_StatePause) tsem_signal(priv->bStateSem);
    pthread_mutex_unlock(&priv->flush_mutex);
    // In normal running the wait has no limit, since the queue must not be drained while the
    // thread may still be using buffers. Only destruction puts a time limit on it.
    if (!omx_load(priv->bDestroying)) {
      tsem_down(priv->flush_all_condition);
    } else if (!tsem_down_timewait_ms(priv->flush_all_condition, omx_get_timing_settings().flush_return_timeout_ms)) {
      // A buffer thread that does not answer must not hold up destruction;
      // the flush semaphore posted below lets it end should it answer late.
      OMX_ERROR("In %s: the buffer thread of %s did not answer the flush\n", __func__, priv->name);
    }
  }
  tsem_reset(priv->bMgmtSem);

  bool input = port->sPortParam.eDir == OMX_DirInput;
  // The semaphore bounds the loop, not the queue's length, because a supplier puts each header
  // straight back: with three units, three headers are taken, emptied and queued again, and the
  // loop ends.
  while (tsem_count(port->pBufferSem) > 0) {
    tsem_down(port->pBufferSem);
    OMX_BUFFERHEADERTYPE* header = static_cast<OMX_BUFFERHEADERTYPE*>(dequeue(port->pBufferQueue));
    if (!header) continue;
    // What was queued is discarded, not delivered later.
    base_port_EmptyFlushedBuffer(header);
    // Each header returns to its owner: to the peer that supplied it, back into this port's queue
    // if this port supplies, or to the client through the callback.
    if (PORT_IS_TUNNELED(port) && !PORT_IS_BUFFER_SUPPLIER(port)) {
      OMX_ERRORTYPE err = OMX_ErrorNone;
      with_peer(port, [&](OMX_COMPONENTTYPE* peer) {
        err = input ? peer->FillThisBuffer(peer, header) : peer->EmptyThisBuffer(peer, header);
      });
      if (err != OMX_ErrorNone)
        omx_base_component_event(priv, OMX_EventError, err, port->sPortParam.nPortIndex, nullptr);
    } else if (PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(port)) {
      queue(port->pBufferQueue, header);
    } else if (port->BufferProcessedCallback) {
      port->BufferProcessedCallback(priv->handle, priv->callbackData, header);
    }
  }
  if (PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(port)) {
    const int timeout_ms = omx_get_timing_settings().flush_return_timeout_ms;
    // The flush is complete when the queue holds every assigned buffer: with four assigned and one
    // at home, three more have to arrive through base_port_SendBufferFunction. The time limit
    // applies to each wait, so every arrival starts it afresh.
    while (getquenelem(port->pBufferQueue) < static_cast<int32_t>(port->nNumAssignedBuffers)) {
      if (!tsem_down_timewait_ms(port->pBufferSem, timeout_ms)) {
        OMX_ERROR("In %s port %d: %d buffers did not come back from the peer\n", __func__,
                  static_cast<int>(port->sPortParam.nPortIndex),
                  static_cast<int>(port->nNumAssignedBuffers) - getquenelem(port->pBufferQueue));
        break;
      }
    }
    // Units left by the returning buffers do not stand for data to process and would start them
    // moving again.
    tsem_reset(port->pBufferSem);
  }
  // The flag falls before flush_condition is posted, so the resumed buffer thread does not meet
  // the same flush again.
  pthread_mutex_lock(&priv->flush_mutex);
  omx_store(port->bIsPortFlushed, OMX_FALSE);
  pthread_mutex_unlock(&priv->flush_mutex);
  if (handshake) tsem_up(priv->flush_condition);
  return OMX_ErrorNone;
}

// ---- Enable and disable -----------------------------------------------------------

OMX_ERRORTYPE base_port_EnablePort(omx_base_PortType* port) {
  omx_base_component_PrivateType* priv = owner_private(port);
  // An enabled port needs no buffers, so only the mark of a pending change is removed.
  if (PORT_IS_ENABLED(port)) {
    omx_store(port->bIsTransientToEnabled, OMX_FALSE);
    return OMX_ErrorNone;
  }
  omx_store(port->sPortParam.bEnabled, OMX_TRUE);
  OMX_STATETYPE state = omx_load(priv->state);
  OMX_ERRORTYPE result = OMX_ErrorNone;
  if (PORT_IS_BUFFER_SUPPLIER(port)) {
    // In Loaded and WaitForResources a port holds no buffers; they are attached later, during the
    // move from Loaded to Idle.
    if (state != OMX_StateLoaded && state != OMX_StateWaitForResources) {
      OMX_ERRORTYPE err = port->AllocateTunnelBuffer(port, port->sPortParam.nPortIndex, port->sPortParam.nBufferSize);
      if (err != OMX_ErrorNone) {
        OMX_ERROR("In %s Allocating Tunnel Buffer Error=%x\n", __func__, static_cast<unsigned>(err));
        omx_store(port->bIsTransientToEnabled, OMX_FALSE);
        return err;
      }
      omx_store(port->sPortParam.bPopulated, OMX_TRUE);
      if (state == OMX_StateExecuting)
        for (OMX_U32 k = 0; k < port->sPortParam.nBufferCountActual; ++k) {
          // base_port_AllocateTunnelBuffer queued the headers without units. One unit per buffer
          // on both semaphores, four of each for four buffers, makes them available to the buffer
          // thread.
          tsem_up(port->pBufferSem);
          tsem_up(priv->bMgmtSem);
        }
    }
    OMX_DEBUG("In %s Qelem=%d BSem=%d\n", __func__, getquenelem(port->pBufferQueue), tsem_count(port->pBufferSem));
  } else if (state != OMX_StateLoaded && state != OMX_StateWaitForResources) {
    // Blocks until count_assigned has seen the last buffer from the client or the supplying peer.
    // Waking does not prove that it came, so the destruction flag is tested before the port is
    // called populated.
    tsem_down(port->pAllocSem);
    if (omx_load(priv->bDestroying)) {  // the client will not supply them now
      omx_store(port->bIsTransientToEnabled, OMX_FALSE);
      return OMX_ErrorInvalidState;
    }
    omx_store(port->sPortParam.bPopulated, OMX_TRUE);
  }
  omx_store(port->bIsTransientToEnabled, OMX_FALSE);
  return result;
}

OMX_ERRORTYPE base_port_DisablePort(omx_base_PortType* port) {
  omx_base_component_PrivateType* priv = owner_private(port);
  if (!PORT_IS_ENABLED(port)) {
    omx_store(port->bIsTransientToDisabled, OMX_FALSE);
    return OMX_ErrorNone;
  }
  OMX_ERRORTYPE result = OMX_ErrorNone;
  // A port of a Loaded component has no buffers to give back, so only the flags change.
  if (omx_load(priv->state) != OMX_StateLoaded) {
    if (PORT_IS_BUFFER_SUPPLIER(port)) {
      // The headers are about to be freed by the peer, so none may stay behind in the queue.
      while (dequeue(port->pBufferQueue)) {
      }
      tsem_reset(port->pBufferSem);
      OMX_ERRORTYPE err = port->FreeTunnelBuffer(port, port->sPortParam.nPortIndex);
      if (err != OMX_ErrorNone) {
        OMX_ERROR("In %s Freeing Tunnel Buffer Error=%x\n", __func__, static_cast<unsigned>(err));
        // The failure is kept for the caller, but the port still ends up disabled.
        result = err;
      }
      OMX_DEBUG("In %s Qelem=%d\n", __func__, getquenelem(port->pBufferQueue));
    } else {
      // Wakes a buffer thread that waits for work before this thread blocks until the last buffer
      // is freed.
      if (tsem_count(priv->bMgmtSem) == 0) tsem_up(priv->bMgmtSem);
      tsem_down(port->pAllocSem);  // posted once, when the last buffer is freed
      tsem_reset(priv->bMgmtSem);
      if (omx_load(priv->bDestroying)) {  // the destructor frees what is left
        omx_store(port->bIsTransientToDisabled, OMX_FALSE);
        return OMX_ErrorInvalidState;
      }
    }
  }
  OMX_DEBUG("In %s TFlag=%x Qelem=%d BSem=%d bMgmtsem=%d component=%s\n", __func__,
            static_cast<unsigned>(port->nTunnelFlags), getquenelem(port->pBufferQueue), tsem_count(port->pBufferSem),
            tsem_count(priv->bMgmtSem), priv->name);
  // bEnabled falls before the transition mark, so a sender sees a port being disabled and then a
  // disabled one. In the reverse order it would briefly look enabled and accept a buffer.
  omx_store(port->sPortParam.bEnabled, OMX_FALSE);
  omx_store(port->bIsTransientToDisabled, OMX_FALSE);
  return result;
}

// ---- Tunnel negotiation -----------------------------------------------------------

static OMX_U32 proprietary_flags(omx_base_PortType* port, OMX_COMPONENTTYPE* peer, OMX_U32 peer_port) {
  // The flag survives only if this port already carries it and the peer answers the vendor index.
  // It is read from nTunnelFlags, so callers have to call this before they overwrite that field.
  if (!(port->nTunnelFlags & PROPRIETARY_COMMUNICATION_ESTABLISHED)) return 0;
  OMX_VENDOR_PROP_TUNNELSETUPTYPE prop{peer_port, 0, OMX_BufferSupplyUnspecified};
  OMX_ERRORTYPE err = peer->GetParameter(peer, OMX_IndexVendorCompPropTunnelFlags, &prop);
  if (err != OMX_ErrorNone) {
    OMX_ERROR("In %s Proprietary Tunneled Buffer Supplier nTunneledPort=%d error=0x%08x Line=%d \n", __func__,
              static_cast<int>(peer_port), static_cast<unsigned>(err), __LINE__);
    return 0;
  }
  return PROPRIETARY_COMMUNICATION_ESTABLISHED;
}

// Sets up this port's end of a tunnel; each end gets its own call. The output end offers itself as
// supplier in setup, and the input end, which sees that offer, settles the question and tells the
// peer.
OMX_ERRORTYPE base_port_ComponentTunnelRequest(omx_base_PortType* port, OMX_HANDLETYPE peer_handle, OMX_U32 peer_port,
                                               OMX_TUNNELSETUPTYPE* setup) {
  OMX_COMPONENTTYPE* peer = static_cast<OMX_COMPONENTTYPE*>(peer_handle);
  // A null peer or setup takes the tunnel down on this side only; the peer's port is not touched.
  if (!peer || !setup) {
    port->eBufferSupplier = OMX_BufferSupplyUnspecified;
    set_peer(port, nullptr);
    port->nTunneledPort = 0;
    port->nTunnelFlags = 0;
    return OMX_ErrorNone;
  }
  OMX_PARAM_PORTDEFINITIONTYPE def{};
  setHeader(&def, sizeof(def));
  def.nPortIndex = peer_port;
  OMX_ERRORTYPE err = peer->GetParameter(peer, OMX_IndexParamPortDefinition, &def);
  if (err != OMX_ErrorNone) {
    OMX_ERROR("In %s Tunneled Port Definition error=0x%08x Line=%d\n", __func__, static_cast<unsigned>(err), __LINE__);
    return OMX_ErrorPortsNotCompatible;
  }
  bool input = port->sPortParam.eDir == OMX_DirInput;
  if (input) port->nNumTunnelBuffer = def.nBufferCountActual;
  // Compatible means the same domain and a peer format that is not the enumeration's end value. An
  // audio port and a video port are refused, but two different audio encodings are not compared
  // with each other.
  bool compatible = def.eDomain == port->sPortParam.eDomain;
  if (compatible) {
    switch (def.eDomain) {
      case OMX_PortDomainAudio: compatible = def.format.audio.eEncoding != OMX_AUDIO_CodingMax; break;
      case OMX_PortDomainVideo: compatible = def.format.video.eCompressionFormat != OMX_VIDEO_CodingMax; break;
      case OMX_PortDomainOther: compatible = def.format.other.eFormat != OMX_OTHER_FormatMax; break;
      default: break;
    }
  }
  if (!compatible) return OMX_ErrorPortsNotCompatible;

  if (!input) {
    // The flags are assigned here and extended below, so roles left from an earlier tunnel do not
    // carry over.
    port->nTunnelFlags = proprietary_flags(port, peer, peer_port);
    port->eBufferSupplier = OMX_BufferSupplyOutput;
    port->nTunnelFlags |= TUNNEL_ESTABLISHED | TUNNEL_IS_SUPPLIER;
    port->nNumTunnelBuffer = def.nBufferCountActual;
    set_peer(port, peer);
    port->nTunneledPort = peer_port;
    setup->eSupplier = OMX_BufferSupplyOutput;
    return OMX_ErrorNone;
  }

  // Only the success of this query counts: it shows that the peer knows the supplier index. What
  // it returns is overwritten before the structure is sent back.
  OMX_PARAM_BUFFERSUPPLIERTYPE supplier{};
  setHeader(&supplier, sizeof(supplier));
  supplier.nPortIndex = peer_port;
  err = peer->GetParameter(peer, OMX_IndexParamCompBufferSupplier, &supplier);
  if (err != OMX_ErrorNone) {
    OMX_ERROR("In %s Tunneled Buffer Supplier error=0x%08x Line=%d\n", __func__, static_cast<unsigned>(err), __LINE__);
    return OMX_ErrorPortsNotCompatible;
  }
  set_peer(port, peer);
  port->nTunneledPort = peer_port;
  port->nTunnelFlags = proprietary_flags(port, peer, peer_port);
  // The input end takes the supplier role when the tunnel is read-only, when nothing was offered,
  // or when setup already names the input. An offer of OMX_BufferSupplyOutput leaves
  // TUNNEL_IS_SUPPLIER unset, and this port then receives its buffers through base_port_UseBuffer.
  if ((setup->nTunnelFlags & OMX_PORTTUNNELFLAG_READONLY) || setup->eSupplier == OMX_BufferSupplyUnspecified) {
    setup->eSupplier = OMX_BufferSupplyInput;
    port->nTunnelFlags |= TUNNEL_IS_SUPPLIER;
    port->eBufferSupplier = OMX_BufferSupplyInput;
  } else if (setup->eSupplier == OMX_BufferSupplyInput) {
    port->nTunnelFlags |= TUNNEL_IS_SUPPLIER;
    port->eBufferSupplier = OMX_BufferSupplyInput;
  }
  port->nTunnelFlags |= TUNNEL_ESTABLISHED;
  supplier.nPortIndex = peer_port;
  supplier.eBufferSupplier = port->eBufferSupplier;
  // The ends have to agree on the supplier, or both would allocate buffers, or neither would.
  err = peer->SetParameter(peer, OMX_IndexParamCompBufferSupplier, &supplier);
  if (err != OMX_ErrorNone) {
    OMX_ERROR("In %s Tunneled Buffer Supplier error=0x%08x Line=%d\n", __func__, static_cast<unsigned>(err), __LINE__);
    port->nTunnelFlags = 0;
    return OMX_ErrorPortsNotCompatible;
  }
  return OMX_ErrorNone;
}

// ---- Destruction ------------------------------------------------------------------

void base_port_ReleaseBuffers(omx_base_PortType* port) {
  // Releases what is still in the tables when the component is destroyed. It is best run with the
  // tunnel in place, so that a living peer can free the headers it made.
  if (!port->bBufferStateAllocated || !port->pInternalBufferStorage) return;
  OMX_U32 n = port->sPortParam.nBufferCountActual;
  if (PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(port)) {
    // The buffers at home are those in the queue; the buffer thread has
    // ended, so none is held there.
    OMX_BUFFERHEADERTYPE* home[QUEUE_NODE_COUNT];
    // The queue is copied into an array because a dequeued header can then be looked up by address
    // for each table entry.
    int at_home = 0;
    while (void* h = dequeue(port->pBufferQueue))
      if (at_home < QUEUE_NODE_COUNT) home[at_home++] = static_cast<OMX_BUFFERHEADERTYPE*>(h);
    tsem_reset(port->pBufferSem);
    for (OMX_U32 i = 0; i < n; ++i) {
      OMX_U32 state = port->bBufferStateAllocated[i];
      OMX_BUFFERHEADERTYPE* header = port->pInternalBufferStorage[i];
      if (!(state & (BUFFER_ALLOCATED | BUFFER_ASSIGNED)) || !header) continue;
      bool is_home = false;
      for (int k = 0; k < at_home; ++k) is_home = is_home || home[k] == header;
      bool peer_freed = false;
      // A buffer that is out at a living peer may be in use there, so its memory is not freed and
      // only the entry is cleared. The call into with_peer serves as the test for that; with the
      // peer gone it is false and the buffer is freed below.
      if (!is_home && with_peer(port, [&](OMX_COMPONENTTYPE*) {
            OMX_DEBUG("In %s port %d: buffer %i is still out at the peer and left to it\n", __func__,
                      static_cast<int>(port->sPortParam.nPortIndex), static_cast<int>(i));
          })) {
        port->pInternalBufferStorage[i] = nullptr;
        port->bBufferStateAllocated[i] = BUFFER_FREE;
        continue;
      }
      // Read first, because the peer may free the header that holds the address.
      OMX_U8* memory = header->pBuffer;
      with_peer(port, [&](OMX_COMPONENTTYPE* peer) {
        peer_freed = peer->FreeBuffer(peer, port->nTunneledPort, header) == OMX_ErrorNone;
      });
      // The peer is asked once, without retries. If it refuses or is gone, the header is freed
      // here.
      if (!peer_freed) free(header);
      if (state & BUFFER_ALLOCATED) free(memory);
      port->pInternalBufferStorage[i] = nullptr;
      port->bBufferStateAllocated[i] = BUFFER_FREE;
    }
  } else {
    // A tunnel peer's headers (a supplier's copies) are its own; release_entry
    // frees only what this port allocated.
    for (OMX_U32 i = 0; i < n; ++i)
      if (port->bBufferStateAllocated[i] != BUFFER_FREE) release_entry(port, i, nullptr);
  }
  // Neither branch lowers the count entry by entry, so it is cleared in one step.
  port->nNumAssignedBuffers = 0;
  omx_store(port->sPortParam.bPopulated, OMX_FALSE);
}

// Ends the tunnel in both directions in one locked section. Taking the lock for writing waits for
// calls already inside a peer to finish, so this must not run from within a with_peer call on the
// same thread.
void base_port_CutTunnel(omx_base_PortType* port) {
  pthread_rwlock_wrlock(&g_tunnel_lock);
  if (port->hTunneledComponent) {
    // The other end must name both this component and this port: if a component has ports 0 and 1
    // tunnelled to one peer, cutting port 1 leaves the link to port 0 alone. Only the pointer is
    // cleared there and the tunnel flags stay, so that port still takes its tunnel branches and
    // finds the peer gone.
    for (omx_base_PortType* back : live_ports())
      if (back != port && back->hTunneledComponent == port->standCompContainer &&
          back->nTunneledPort == port->sPortParam.nPortIndex)
        back->hTunneledComponent = nullptr;
  }
  port->hTunneledComponent = nullptr;
  pthread_rwlock_unlock(&g_tunnel_lock);
}
