/*
 * Joins two component ports by asking the output side first and the input side second, both with
 * the same setup record, so the second sees what the first wrote. Either handle may be null, but
 * not both.
 */
#include "omx/omx_core.h"

#include <stdio.h>

OMX_ERRORTYPE OMX_SetupTunnel(OMX_HANDLETYPE hOutput, OMX_U32 nPortOutput, OMX_HANDLETYPE hInput, OMX_U32 nPortInput) {
  if (!hOutput && !hInput) return OMX_ErrorBadParameter;
  OMX_TUNNELSETUPTYPE setup{0, OMX_BufferSupplyUnspecified};
  OMX_COMPONENTTYPE* out = static_cast<OMX_COMPONENTTYPE*>(hOutput);
  OMX_COMPONENTTYPE* in = static_cast<OMX_COMPONENTTYPE*>(hInput);
  if (out) {
    OMX_ERRORTYPE err = out->ComponentTunnelRequest(out, nPortOutput, hInput, nPortInput, &setup);
    if (err != OMX_ErrorNone) {
      fprintf(stderr, "Tunneling failed: output port rejects it - err = %i\n", static_cast<int>(err));
      return err;
    }
  }
  if (!in) return OMX_ErrorNone;
  OMX_ERRORTYPE err = in->ComponentTunnelRequest(in, nPortInput, hOutput, nPortOutput, &setup);
  if (err == OMX_ErrorNone) return OMX_ErrorNone;
  fprintf(stderr, "Tunneling failed: input port rejects it - err = %08x\n", static_cast<unsigned>(err));
  if (out) {
    // A null peer withdraws the output side's half; if that also fails, the caller gets
    // OMX_ErrorUndefined.
    if (out->ComponentTunnelRequest(out, nPortOutput, nullptr, 0, &setup) != OMX_ErrorNone) return OMX_ErrorUndefined;
  }
  return OMX_ErrorPortsNotCompatible;
}
