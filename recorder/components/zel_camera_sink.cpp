/*
 * Builds and serves the video input ports of a sink that takes camera frames. The constructor sets
 * up the base sink, then build_ports gives each port its camera's size and colour format from the
 * configuration record, port index being camera number. That record is read at construction; later
 * changes to a port come through the parameter setter. Setter, getter and channel lookup rely on
 * the private record, so they need a constructed handle.
 */
#include "recorder/components/zel_camera_sink.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "recorder/components/shared/zel_camera_config.h"

// The bounds are tested while the count is still signed, so a negative one gives 1 port and not a
// huge unsigned number; a count of 4 gives 2.
OMX_U32 zel_camera_sink_port_count(void) {
  const OMX_S32 n = ZEL_Camera_Config_Get_Camera_Count();
  return n < 1                                                 ? 1
         : n > static_cast<OMX_S32>(ZEL_CAMERA_SINK_MAX_PORTS) ? ZEL_CAMERA_SINK_MAX_PORTS
                                                               : static_cast<OMX_U32>(n);
}

namespace {

OMX_ERRORTYPE build_ports(OMX_COMPONENTTYPE* handle) {
  auto* priv = static_cast<omx_base_sink_PrivateType*>(omx_base_private(handle));
  const OMX_U32 n = zel_camera_sink_port_count();
  priv->sPortTypesParam[OMX_PortDomainIndexVideo].nStartPortNumber = 0;
  priv->sPortTypesParam[OMX_PortDomainIndexVideo].nPorts = n;
  // The slots start zeroed so that, when a port fails to construct, the constructor's cleanup can
  // skip those still null.
  priv->ports = static_cast<omx_base_PortType**>(calloc(n, sizeof(omx_base_PortType*)));
  if (!priv->ports) return OMX_ErrorInsufficientResources;
  for (OMX_U32 i = 0; i < n; ++i) {
    OMX_ERRORTYPE err = base_video_port_Constructor(handle, &priv->ports[i], i, OMX_TRUE);
    if (err != OMX_ErrorNone) return err;
    OMX_PARAM_PORTDEFINITIONTYPE& def = priv->ports[i]->sPortParam;
    const int cam = static_cast<int>(i);
    const OMX_U32 width = static_cast<OMX_U32>(ZEL_Camera_Config_Get_Width(cam));
    const OMX_U32 height = static_cast<OMX_U32>(ZEL_Camera_Config_Get_Height(cam));
    def.nBufferSize = ZEL_CAMERA_SINK_BUFFER_SIZE;
    def.format.video.nFrameWidth = width;
    def.format.video.nFrameHeight = height;
    def.format.video.nStride = static_cast<OMX_S32>(width);
    def.format.video.nSliceHeight = height;
    def.format.video.eColorFormat = static_cast<OMX_COLOR_FORMATTYPE>(ZEL_Camera_Config_Get_Color_Format(cam));
    // The colour format is held twice, in the port definition and in sVideoParam; the getter's
    // port format answer comes from the second.
    static_cast<omx_base_video_PortType*>(priv->ports[i])->sVideoParam.eColorFormat = def.format.video.eColorFormat;
  }
  // The two-port loop serves ports 0 and 1; a single camera has the plain one.
  priv->BufferMgmtFunction = n == 2 ? omx_base_sink_twoport_BufferMgmtFunction : omx_base_sink_BufferMgmtFunction;
  return OMX_ErrorNone;
}

// The failure line of a port parameter check, in the caller's name.
OMX_ERRORTYPE check_failed(const char* caller, int line, OMX_ERRORTYPE err) {
  // The line number is that of the check in the setter below, since __LINE__ expands there, while
  // the name is the caller's.
  fprintf(stderr, "[%s] [%d] In %s Parameter Check Error=%x\n", caller, line, caller, static_cast<unsigned>(err));
  return err;
}

}  // namespace

// private_size must cover at least omx_base_sink_PrivateType, the type build_ports casts the
// record to. A record already present is neither cleared nor resized, so a sink that allocates its
// own must meet the same size.
OMX_ERRORTYPE zel_camera_sink_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name, size_t private_size) {
  if (!handle) return OMX_ErrorBadParameter;
  if (!handle->pComponentPrivate) {
    handle->pComponentPrivate = calloc(1, private_size);
    if (!handle->pComponentPrivate) return OMX_ErrorInsufficientResources;
  }
  OMX_ERRORTYPE err = omx_base_sink_Constructor(handle, name);
  if (err != OMX_ErrorNone) return err;
  if ((err = build_ports(handle)) != OMX_ErrorNone) {
    zel_camera_sink_destroy_ports(handle);
    omx_base_sink_Destructor(handle);
  }
  return err;
}

// Accepts a record with no ports and, since it clears the pointer and the count, a second call.
// The count is read before it is zeroed, and each port's destructor runs before the array that
// holds it is freed.
void zel_camera_sink_destroy_ports(OMX_COMPONENTTYPE* handle) {
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  if (!priv->ports) return;
  const OMX_U32 n = omx_base_component_port_count(priv);
  for (OMX_U32 i = 0; i < n; ++i)
    if (priv->ports[i]) priv->ports[i]->destructor(priv->ports[i]);
  free(priv->ports);
  priv->ports = nullptr;
  priv->sPortTypesParam[OMX_PortDomainIndexVideo].nPorts = 0;
}

OMX_ERRORTYPE zel_camera_sink_set_port_parameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure,
                                                 const char* caller) {
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  const OMX_U32 count = omx_base_component_port_count(priv);
  OMX_ERRORTYPE err;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamPortDefinition: {
      auto* p = static_cast<OMX_PARAM_PORTDEFINITIONTYPE*>(structure);
      err = omx_base_component_ParameterSanityCheck(handle, p->nPortIndex, p, sizeof *p);
      if (err != OMX_ErrorNone) return check_failed(caller, __LINE__, err);
      if (p->nPortIndex >= count) return OMX_ErrorBadPortIndex;
      // Fields are copied one by one, so the port keeps its own colour format and buffer size
      // whatever the caller sent; a frame height of 720 also makes the slice height 720.
      OMX_PARAM_PORTDEFINITIONTYPE& def = priv->ports[p->nPortIndex]->sPortParam;
      def.format.video.nFrameWidth = p->format.video.nFrameWidth;
      def.format.video.nFrameHeight = p->format.video.nFrameHeight;
      def.format.video.nStride = p->format.video.nStride;
      def.format.video.nBitrate = p->format.video.nBitrate;
      def.format.video.xFramerate = p->format.video.xFramerate;
      def.format.video.bFlagErrorConcealment = p->format.video.bFlagErrorConcealment;
      def.format.video.nSliceHeight = def.format.video.nFrameHeight;
      def.nBufferSize = ZEL_CAMERA_SINK_BUFFER_SIZE;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamVideoPortFormat: {
      auto* p = static_cast<OMX_VIDEO_PARAM_PORTFORMATTYPE*>(structure);
      err = omx_base_component_ParameterSanityCheck(handle, p->nPortIndex, p, sizeof *p);
      if (err != OMX_ErrorNone) return check_failed(caller, __LINE__, err);
      if (p->nPortIndex >= count) return OMX_ErrorBadPortIndex;
      if (p->eCompressionFormat != 0) return OMX_ErrorUnsupportedSetting;
      auto* port = static_cast<omx_base_video_PortType*>(priv->ports[p->nPortIndex]);
      port->sVideoParam.eColorFormat = p->eColorFormat;
      port->sVideoParam.xFramerate = p->xFramerate;
      return OMX_ErrorNone;
    }
    default: return OMX_ErrorUnsupportedIndex;
  }
}

OMX_ERRORTYPE zel_camera_sink_get_port_parameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  OMX_ERRORTYPE err;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamVideoInit:
      if ((err = checkHeader(structure, sizeof(OMX_PORT_PARAM_TYPE))) != OMX_ErrorNone) return err;
      memcpy(structure, &priv->sPortTypesParam[OMX_PortDomainIndexVideo], sizeof(OMX_PORT_PARAM_TYPE));
      return OMX_ErrorNone;
    case OMX_IndexParamVideoPortFormat: {
      auto* p = static_cast<OMX_VIDEO_PARAM_PORTFORMATTYPE*>(structure);
      if ((err = checkHeader(structure, sizeof *p)) != OMX_ErrorNone) return err;
      // The answer covers port 0 alone, so the index of a second camera's port is refused even
      // when that port exists.
      if (p->nPortIndex != 0) return OMX_ErrorBadPortIndex;
      memcpy(p, &static_cast<omx_base_video_PortType*>(priv->ports[0])->sVideoParam, sizeof *p);
      return OMX_ErrorNone;
    }
    default: return OMX_ErrorUnsupportedIndex;
  }
}

int zel_camera_sink_channel(OMX_HANDLETYPE handle, const OMX_BUFFERHEADERTYPE* buffer) {
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  const OMX_U32 count = omx_base_component_port_count(priv);
  // A null buffer or an index at or past the port count gives -1, so test the result before
  // indexing with it.
  return buffer && buffer->nInputPortIndex < count ? static_cast<int>(buffer->nInputPortIndex) : -1;
}
