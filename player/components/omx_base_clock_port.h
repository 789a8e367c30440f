// The clock port: a port of the other domain carrying time updates. The
// clock source's outputs and the clock inputs of the sinks and the demuxer
// are of this type; each holds one 48-byte buffer (an OMX_TIME_MEDIATIMETYPE).
#pragma once

#include "omx/omx_base_port.h"

// A media-time request as the player's sinks send it: the standard request
// followed by the play speed of the buffer it is about.
struct ZEL_ClockMediaTimeRequest {
  OMX_TIME_CONFIG_MEDIATIMEREQUESTTYPE request;
  float fPlaySpeed;  // 1.0 normal, 0 still picture, negative backwards
};
#if UINTPTR_MAX == 0xFFFFFFFFu
// The 32-bit target's request: the 32-byte standard record, the speed at 32.
static_assert(sizeof(ZEL_ClockMediaTimeRequest) == 40 && offsetof(ZEL_ClockMediaTimeRequest, fPlaySpeed) == 32);
#endif

// Nothing pending in a port's media-time slot.
constexpr OMX_TIME_UPDATETYPE ZEL_CLOCK_NOTHING_PENDING = OMX_TIME_UpdateMax;

struct omx_base_clock_PortType : omx_base_PortType {
  OMX_TIME_CONFIG_TIMESTAMPTYPE sTimeStamp;
  OMX_TIME_MEDIATIMETYPE sMediaTime;  // on the clock's outputs: the update waiting to go out
  ZEL_ClockMediaTimeRequest sMediaTimeRequest;
  OMX_OTHER_PARAM_PORTFORMATTYPE sOtherParam;
};

constexpr OMX_U32 CLOCK_PORT_BUFFER_SIZE = sizeof(OMX_TIME_MEDIATIMETYPE);

OMX_ERRORTYPE base_clock_port_Constructor(OMX_COMPONENTTYPE* component, omx_base_PortType** port_slot, OMX_U32 index,
                                          OMX_BOOL is_input);
OMX_ERRORTYPE base_clock_port_Destructor(omx_base_PortType* port);
OMX_ERRORTYPE base_clock_port_SendBufferFunction(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* header);

// Fills a request header as the sinks send it (size, version, port index,
// timestamp, offset, speed).
void zel_clock_request_init(ZEL_ClockMediaTimeRequest* r, OMX_U32 port_index, OMX_TICKS timestamp, OMX_TICKS offset,
                            float speed);

// ---- What a client port does with the updates it receives ---------------------

// Takes a queued time update off a clock input port without waiting: the
// header, or null when none is queued.
OMX_BUFFERHEADERTYPE* zel_clock_port_take(omx_base_PortType* port);
// Waits up to ms milliseconds for a time update on a clock input port; null
// when none came (or the port is being flushed).
OMX_BUFFERHEADERTYPE* zel_clock_port_wait(omx_base_PortType* port, int ms);
// Hands every queued update on a clock input port back to the clock; a
// header that fails the check is reported and dropped.
void zel_clock_port_return_all(omx_base_PortType* port);

// SetConfig / GetConfig on the clock a clock input port is tunnelled to;
// OMX_ErrorNotReady when the port has no tunnel.
OMX_ERRORTYPE zel_clock_port_set_config(omx_base_PortType* port, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE zel_clock_port_get_config(omx_base_PortType* port, OMX_INDEXTYPE index, OMX_PTR structure);
// The other-port format parameter of a sink's clock input port.
// GetParameter: a 20-byte header check, OMX_ErrorBadPortIndex for any other
// port, else the port's record.
OMX_ERRORTYPE zel_clock_port_get_format(omx_base_PortType* port, OMX_PTR structure);
// SetParameter: OMX_ErrorBadPortIndex for any other port; then the sink's
// own parameter check (port index, record size) -> error, whose refusal is
// returned and changes nothing; else the port takes the record's format.
template <typename Check>
OMX_ERRORTYPE zel_clock_port_set_format(omx_base_PortType* port, OMX_PTR structure, Check check) {
  auto* f = static_cast<OMX_OTHER_PARAM_PORTFORMATTYPE*>(structure);
  if (f->nPortIndex != port->sPortParam.nPortIndex) return OMX_ErrorBadPortIndex;
  const OMX_ERRORTYPE err = check(f->nPortIndex, sizeof *f);
  if (err != OMX_ErrorNone) return err;
  static_cast<omx_base_clock_PortType*>(port)->sOtherParam.eFormat = f->eFormat;
  return OMX_ErrorNone;
}

// Flush of a sink's data port whose buffer thread may be waiting for a time
// update on its clock port: the wait is woken, the base flush runs, and the
// extra unit is taken back when nobody used it.
OMX_ERRORTYPE zel_clock_sink_flush(omx_base_PortType* data_port, omx_base_PortType* clock_port);
