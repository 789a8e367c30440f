/*
 * Implements the OpenMAX port that carries time updates as buffer headers, built on the generic
 * base port. Updates that come in over a tunnel are queued, with one semaphore unit counted for
 * each; the consuming side takes a unit first and then a header, and gives the header back through
 * the port's return function. Settings and queries bypass the queue and are direct calls on the
 * tunnelled component. The flush at the end ties the port to a data port, since one thread may be
 * waiting here while the other port is emptied.
 */
#include "player/components/omx_base_clock_port.h"

#include <stdlib.h>
#include <string.h>

#include "omx/omx_log.h"

OMX_ERRORTYPE base_clock_port_Constructor(OMX_COMPONENTTYPE* component, omx_base_PortType** slot, OMX_U32 index,
                                          OMX_BOOL is_input) {
  // A slot filled beforehand is kept, so a caller may supply a larger derived port; it must be at
  // least an omx_base_clock_PortType, because the code below casts to that. On failure nothing is
  // freed here and the slot keeps its pointer.
  if (!*slot) {
    *slot = static_cast<omx_base_PortType*>(calloc(1, sizeof(omx_base_clock_PortType)));
    if (!*slot) return OMX_ErrorInsufficientResources;
  }
  OMX_ERRORTYPE err = base_port_Constructor(component, slot, index, is_input);
  if (err != OMX_ErrorNone) return err;
  auto* port = static_cast<omx_base_clock_PortType*>(*slot);
  OMX_PARAM_PORTDEFINITIONTYPE& def = port->sPortParam;
  def.eDomain = OMX_PortDomainOther;
  def.format.other.eFormat = OMX_OTHER_FormatTime;
  def.nBufferSize = CLOCK_PORT_BUFFER_SIZE;
  def.nBufferCountActual = 1;
  def.nBufferCountMin = 1;

  setHeader(&port->sTimeStamp, sizeof(OMX_TIME_CONFIG_TIMESTAMPTYPE));
  port->sTimeStamp.nPortIndex = index;
  port->sTimeStamp.nTimestamp = 0;
  setHeader(&port->sMediaTime, sizeof(OMX_TIME_MEDIATIMETYPE));
  port->sMediaTime.nClientPrivate = 0;
  port->sMediaTime.eUpdateType = ZEL_CLOCK_NOTHING_PENDING;
  port->sMediaTime.xScale = 1;
  setHeader(&port->sMediaTimeRequest, sizeof(ZEL_ClockMediaTimeRequest));
  port->sMediaTimeRequest.request.nPortIndex = index;
  setHeader(&port->sOtherParam, sizeof(OMX_OTHER_PARAM_PORTFORMATTYPE));
  port->sOtherParam.nPortIndex = index;
  port->sOtherParam.nIndex = 0;
  port->sOtherParam.eFormat = OMX_OTHER_FormatTime;

  // Installed after the base constructor has run, so these two replace whatever it set.
  port->destructor = base_clock_port_Destructor;
  port->SendBufferFunction = base_clock_port_SendBufferFunction;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE base_clock_port_Destructor(omx_base_PortType* port) { return base_port_Destructor(port); }

OMX_ERRORTYPE base_clock_port_SendBufferFunction(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* header) {
  auto* priv = omx_base_private(port->standCompContainer);
  if (!header) return OMX_ErrorBadParameter;
  // A tunnelled port queues the update like a base port does, with the same
  // checks; so does any port in Pause, and the base refuses what comes in a
  // state that takes no buffers.
  const OMX_STATETYPE state = omx_load(priv->state);
  if (PORT_IS_TUNNELED(port) || (state != OMX_StateIdle && state != OMX_StateExecuting))
    return base_port_SendBufferFunction(port, header);
  // An untunnelled port outside Pause has nobody to hold the update for: a
  // well-formed buffer for this port goes straight back.
  OMX_U32 index = port->sPortParam.eDir == OMX_DirInput ? header->nInputPortIndex : header->nOutputPortIndex;
  if (index != port->sPortParam.nPortIndex) {
    OMX_ERROR("In %s: wrong port for this operation portIndex=%d port->portIndex=%d\n", __func__,
              static_cast<int>(index), static_cast<int>(port->sPortParam.nPortIndex));
    return OMX_ErrorBadPortIndex;
  }
  OMX_ERRORTYPE err = checkHeader(header, sizeof(OMX_BUFFERHEADERTYPE));
  if (err != OMX_ErrorNone) {
    OMX_ERROR("In %s: received wrong buffer header on input port\n", __func__);
    return err;
  }
  // The header goes back within this call, without touching the queue or the semaphore.
  return port->ReturnBufferFunction(port, header);
}

OMX_ERRORTYPE zel_clock_port_get_format(omx_base_PortType* port, OMX_PTR structure) {
  const OMX_ERRORTYPE err = checkHeader(structure, sizeof(OMX_OTHER_PARAM_PORTFORMATTYPE));
  if (err != OMX_ErrorNone) return err;
  auto* f = static_cast<OMX_OTHER_PARAM_PORTFORMATTYPE*>(structure);
  if (f->nPortIndex != port->sPortParam.nPortIndex) return OMX_ErrorBadPortIndex;
  *f = static_cast<omx_base_clock_PortType*>(port)->sOtherParam;
  return OMX_ErrorNone;
}

void zel_clock_request_init(ZEL_ClockMediaTimeRequest* r, OMX_U32 port_index, OMX_TICKS timestamp, OMX_TICKS offset,
                            float speed) {
  memset(r, 0, sizeof *r);
  // The recorded size covers the whole extended record, because the speed lies outside the
  // standard request nested in it.
  setHeader(r, sizeof *r);
  r->request.nPortIndex = port_index;
  r->request.pClientPrivate = nullptr;
  r->request.nMediaTimestamp = timestamp;
  r->request.nOffset = offset;
  r->fPlaySpeed = speed;
}

OMX_BUFFERHEADERTYPE* zel_clock_port_take(omx_base_PortType* port) { return zel_clock_port_wait(port, 0); }

// Null has two meanings: the time ran out, or a unit was taken with no header behind it. Callers
// must therefore not read null as proof that the full wait has passed.
OMX_BUFFERHEADERTYPE* zel_clock_port_wait(omx_base_PortType* port, int ms) {
  if (!tsem_down_timewait_ms(port->pBufferSem, ms)) return nullptr;
  // A flush may have drained the queue after the unit was counted.
  return static_cast<OMX_BUFFERHEADERTYPE*>(dequeue(port->pBufferQueue));
}

void zel_clock_port_return_all(omx_base_PortType* port) {
  // Stops at the first null. With two headers and three units, both headers are handled and the
  // last take uses up the spare unit.
  while (OMX_BUFFERHEADERTYPE* h = zel_clock_port_take(port)) {
    if (checkHeader(h, sizeof(OMX_BUFFERHEADERTYPE)) != OMX_ErrorNone) {
      OMX_ERROR("crashed output buffer!!\n");
      continue;
    }
    port->ReturnBufferFunction(port, h);
  }
}

OMX_ERRORTYPE zel_clock_port_set_config(omx_base_PortType* port, OMX_INDEXTYPE index, OMX_PTR structure) {
  if (!PORT_IS_TUNNELED(port) || !port->hTunneledComponent) return OMX_ErrorNotReady;
  auto* clock = static_cast<OMX_COMPONENTTYPE*>(port->hTunneledComponent);
  return clock->SetConfig(clock, index, structure);
}

OMX_ERRORTYPE zel_clock_port_get_config(omx_base_PortType* port, OMX_INDEXTYPE index, OMX_PTR structure) {
  if (!PORT_IS_TUNNELED(port) || !port->hTunneledComponent) return OMX_ErrorNotReady;
  auto* clock = static_cast<OMX_COMPONENTTYPE*>(port->hTunneledComponent);
  return clock->GetConfig(clock, index, structure);
}

OMX_ERRORTYPE zel_clock_sink_flush(omx_base_PortType* data_port, omx_base_PortType* clock_port) {
  bool woke = false;
  // A zero count means a thread may be blocked in the wait; the extra unit makes it return null
  // early. With units already counted, no waiter needs waking.
  if (tsem_count(clock_port->pBufferSem) == 0) {
    tsem_up(clock_port->pBufferSem);
    woke = true;
  }
  OMX_ERRORTYPE err = base_port_FlushProcessingBuffers(data_port);
  // Takes the extra unit back if nobody used it: count 1 with an empty queue is a leftover, while
  // count 1 with one queued header belongs to a real update and stays. The zero timeout avoids
  // blocking if the waiter gets there first.
  if (woke && tsem_count(clock_port->pBufferSem) > getquenelem(clock_port->pBufferQueue))
    tsem_down_timewait_ms(clock_port->pBufferSem, 0);
  return err;
}
