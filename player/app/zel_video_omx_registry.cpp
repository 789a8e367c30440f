// The playback client's component registry: index, name and constructor of
// each playback component. The volume filter is listed, never built.
#include "player/app/zel_video_omx_internal.h"
#include "player/components/omx_alsasink_component.h"
#include "player/components/omx_cdkadec_component.h"
#include "player/components/omx_cdkdmx_component.h"
#include "player/components/omx_cdkvdec_component.h"
#include "player/components/omx_clocksrc_component.h"
#include "player/components/omx_fbdev_sink_component.h"
#include "player/components/omx_volume_component.h"

namespace {

// Components whose entry takes the name they are built under get the
// registry's own name.
OMX_ERRORTYPE make_demuxer(OMX_COMPONENTTYPE* h) {
  return omx_cdkdmx_component_Create(h, const_cast<char*>("OMX.zel.demuxer.cdk"));
}
OMX_ERRORTYPE make_video_decoder(OMX_COMPONENTTYPE* h) {
  return omx_cdkvdec_component_Create(h, const_cast<char*>("OMX.zel.video_decoder.cdk"));
}
OMX_ERRORTYPE make_audio_decoder(OMX_COMPONENTTYPE* h) {
  return omx_cdkadec_component_Create(h, const_cast<char*>("OMX.zel.audio_decoder.cdk"));
}
OMX_ERRORTYPE make_volume(OMX_COMPONENTTYPE* h) { return omx_volume_component_Create(h); }
OMX_ERRORTYPE make_video_sink(OMX_COMPONENTTYPE* h) { return omx_fbdev_sink_component_Create(h); }
OMX_ERRORTYPE make_alsa_sink(OMX_COMPONENTTYPE* h) { return omx_alsasink_component_Create(h); }
OMX_ERRORTYPE make_clock(OMX_COMPONENTTYPE* h) { return omx_clocksrc_component_Create(h); }

const zel_video_omx_component_entry kRegistry[] = {
    {0, "OMX.zel.demuxer.cdk", make_demuxer},
    {1, "OMX.zel.video_decoder.cdk", make_video_decoder},
    {2, "OMX.zel.audio_decoder.cdk", make_audio_decoder},
    {3, "OMX.zel.volume.component", make_volume},
    {4, "OMX.zel.fbdev.fbdev_sink", make_video_sink},
    {5, "OMX.zel.alsa.alsasink", make_alsa_sink},
    {6, "OMX.zel.clocksrc", make_clock},
    {-1, "", nullptr},
};

}  // namespace

const zel_video_omx_component_entry* zel_video_omx_builtin_registry() { return kRegistry; }
