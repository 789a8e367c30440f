// The video sink: shows decoded video. Input port 0 takes the video
// decoder's buffers, which carry a frame descriptor (the physical addresses
// of the frame's Y, Cb and Cr planes) instead of pixels; clock input port 1
// is tunnelled to the clock source's port 0. Each frame is held until the
// clock says it is due, scaled by the memory-to-memory scaler into one of
// three frames of the reserved "overlay" memory (turned by the graphic
// engine when asked) and shown on the LCD overlay, or handed to the
// framebuffer or composite output in external mode.
#pragma once

#include <pthread.h>

#include "omx/omx_base_sink.h"
#include "omx/omx_base_video_port.h"
#include "platform/zel_display.h"
#include "player/components/omx_base_clock_port.h"

constexpr const char* FBDEV_SINK_COMP_NAME = "OMX.zel.fbdev.fbdev_sink";
constexpr OMX_U32 FBDEV_SINK_PORT_VIDEO = 0;
constexpr OMX_U32 FBDEV_SINK_PORT_CLOCK = 1;
constexpr OMX_U32 FBDEV_SINK_BUFFER_SIZE = 1024;  // a frame descriptor
constexpr int FBDEV_SINK_MAX_INSTANCES = 2;
constexpr int FBDEV_SINK_OVERLAY_FRAMES = 3;

#define ZEL_FBSINK_INDEX(name, value) constexpr OMX_INDEXTYPE name = static_cast<OMX_INDEXTYPE>(value)
ZEL_FBSINK_INDEX(OMX_IndexVendorFbSinkStop, 0x7f00000f);  // vendor record, word 39
ZEL_FBSINK_INDEX(OMX_IndexVendorFbSinkSyncStop, 0x7f000010);
ZEL_FBSINK_INDEX(OMX_IndexVendorFbSinkScreenMode, 0x7f000067);     // words 0 (redraw), 1 (mode)
ZEL_FBSINK_INDEX(OMX_IndexVendorFbSinkSourceSize, 0x7f000082);     // words 2, 3; crops 12-15
ZEL_FBSINK_INDEX(OMX_IndexVendorFbSinkDisplayRect, 0x7f000083);    // words 3-6
ZEL_FBSINK_INDEX(OMX_IndexVendorFbSinkLastFrameTime, 0x7f00008a);  // get: ms, 0
ZEL_FBSINK_INDEX(OMX_IndexVendorFbSinkWaitKeyFrame, 0x7f00008d);
ZEL_FBSINK_INDEX(OMX_IndexVendorFbSinkFrameStep, 0x7f00008e);
ZEL_FBSINK_INDEX(OMX_IndexVendorFbSinkNotifyOnFrame, 0x7f000093);
ZEL_FBSINK_INDEX(OMX_IndexVendorFbSinkClearSyncFlag, 0x7f000095);
ZEL_FBSINK_INDEX(OMX_IndexVendorFbSinkWaitAudioSync, 0x7f000099);
ZEL_FBSINK_INDEX(OMX_IndexVendorFbSinkSeekArm, 0x7f00009d);
ZEL_FBSINK_INDEX(OMX_IndexVendorFbSinkRealScanLimit, 0x7f0000a6);    // float
ZEL_FBSINK_INDEX(OMX_IndexVendorFbSinkTimestampOffset, 0x7f0000ac);  // 10 ms units
ZEL_FBSINK_INDEX(OMX_IndexVendorFbSinkDebug, 0x7f0000ae);
ZEL_FBSINK_INDEX(OMX_IndexVendorFbSinkZoom, 0x7f0000af);          // words 3-6
ZEL_FBSINK_INDEX(OMX_IndexVendorFbSinkOutputMode, 0x7f0000b4);    // words 0-2
ZEL_FBSINK_INDEX(OMX_IndexVendorFbSinkSourceFormat, 0x7f0000b6);  // parameter
#undef ZEL_FBSINK_INDEX

// Sent after each frame shown at a speed other than 1.0 when asked for.
constexpr OMX_EVENTTYPE OMX_EventVendorFbSinkFrameShown = static_cast<OMX_EVENTTYPE>(0x7f000003);

// The first 12 bytes of an input buffer.
struct ZEL_FrameDescriptor {
  uint32_t y_phys;
  uint32_t cb_phys;
  uint32_t cr_phys;
};
static_assert(sizeof(ZEL_FrameDescriptor) == 12);

struct omx_fbdev_sink_VideoPortType : omx_base_video_PortType {
  OMX_CONFIG_RECTTYPE omxConfigCrop;
  OMX_CONFIG_ROTATIONTYPE omxConfigRotate;
  OMX_U32 nRedraw;
  OMX_CONFIG_MIRRORTYPE omxConfigMirror;
  OMX_CONFIG_SCALEFACTORTYPE omxConfigScale;
  OMX_CONFIG_POINTTYPE omxConfigOutputPosition;
  OMX_U32 crop[4];  // the decoder's crop words; [1] bottom, [3] right
};

struct omx_fbdev_sink_component_PrivateType : omx_base_sink_PrivateType {
  OMX_U32 disp_x, disp_y, disp_w, disp_h;
  OMX_S32 xScale;
  OMX_TIME_CLOCKSTATE eState;
  tsem_t* initSem;
  OMX_U32 initialized;
  OMX_U32 rotation;
  OMX_U32 screen_mode;
  OMX_U32 source_format;
  OMX_U32 custom_rect;
  OMX_U32 small_source;
  OMX_U32 wait_audio_sync;
  OMX_U32 wait_key_frame;
  OMX_U32 notify_on_frame;
  OMX_U32 last_frame_time_ms;
  OMX_U32 last_shown_ms;
  OMX_U32 clear_sync_flag;
  OMX_U32 devices_open;
  OMX_U32 stop;
  OMX_U32 seek_arm;
  OMX_S32 frame_step;
  // The buffer in hand was let through the pause by a frame step (buffer
  // thread only).
  OMX_U32 stepped;
  OMX_U32 redraw;
  float real_scan_limit;
  OMX_S32 timestamp_offset;
  int fb_fd, scaler_fd, overlay_fd, graphic_fd, mem_fd, composite_fd;
  uint8_t* overlay_map;
  uint32_t scratch_base, scratch_size;
  uint32_t region_base, region_size;
  uint32_t frame_size;
  uint32_t frames[FBDEV_SINK_OVERLAY_FRAMES];
  int next_frame;
  ZEL_Overlay_Geometry overlay_info;
  OMX_U32 zoom_on;
  OMX_U32 zoom_x, zoom_y, zoom_w, zoom_h;
  OMX_U32 debug;
  OMX_U32 ext_w, ext_h, ext_mode;
  OMX_U32 overlay_shown;
  pthread_mutex_t callback_mutex;  // held for the whole handling of one buffer
  // Configuration calls waiting for callback_mutex: the buffer thread lets
  // them in before its next buffer, or it would take the mutex back at once
  // after every buffer and keep them out for as long as it plays.
  OMX_U32 configs_waiting;
  OMX_BUFFERHEADERTYPE last_shown;  // for redraws
  uint8_t last_descriptor[sizeof(ZEL_FrameDescriptor)];
  OMX_U32 have_last_shown;
  OMX_U32 ready;
};

OMX_ERRORTYPE omx_fbdev_sink_component_Create(OMX_COMPONENTTYPE* handle);
OMX_ERRORTYPE omx_fbdev_sink_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
OMX_ERRORTYPE omx_fbdev_sink_component_Destructor(OMX_COMPONENTTYPE* handle);
OMX_ERRORTYPE omx_fbdev_sink_component_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* message);
OMX_ERRORTYPE omx_fbdev_sink_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_fbdev_sink_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_fbdev_sink_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_fbdev_sink_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
void omx_fbdev_sink_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* input);
OMX_ERRORTYPE omx_fbdev_sink_component_port_FlushProcessingBuffers(omx_base_PortType* port);
OMX_ERRORTYPE omx_fbdev_sink_component_Initialize(OMX_COMPONENTTYPE* handle);
OMX_ERRORTYPE omx_fbdev_sink_component_Deinit(OMX_COMPONENTTYPE* handle);
// 0, or an OMX error when the overlay cannot be opened.
OMX_ERRORTYPE omx_fbdev_sink_component_DisplayFrame(omx_fbdev_sink_component_PrivateType* priv,
                                                    const OMX_BUFFERHEADERTYPE* input);
// 1 show, 0 drop.
int omx_fbdev_sink_component_ClockPortHandleFunction(omx_fbdev_sink_component_PrivateType* priv,
                                                     OMX_BUFFERHEADERTYPE* input);
// Bits per pixel of an OpenMAX IL colour format (0 outside 1..38).
int omx_fbdev_sink_bits_per_pixel(OMX_U32 color_format);
