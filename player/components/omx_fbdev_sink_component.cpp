/*
 * Shows decoded pictures on the panel's overlay or on an external output, each at the time a
 * tunnelled clock component says it is due. The state handler opens the devices before the
 * component starts executing; from then on the buffer callback takes one buffer at a time, settles
 * pause, seek and start handling with the clock, sleeps until the picture is due and has it scaled
 * into a ring of overlay frames. Buffers carry a descriptor with physical plane addresses, not
 * pixels, so the scaler engine does the copying. Configuration calls come from other threads:
 * groups of fields that must change together are guarded by the callback mutex, single words are
 * atomic. A buffer is reported as used up by setting its filled length to zero; left as it was, it
 * is offered again.
 */
#include "player/components/omx_fbdev_sink_component.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "board/board.h"
#include "board/scaler.h"
#include "omx/omx_log.h"
#include "platform/zel_fb.h"
#include "platform/zel_time.h"
#include "player/components/omx_clocksrc_component.h"
#include "recorder/components/picture_fit/zel_picture_fit.h"

namespace {

using Priv = omx_fbdev_sink_component_PrivateType;
using VideoPort = omx_fbdev_sink_VideoPortType;

// Counts the sinks of the whole process. The constructor adds itself before it compares with the
// limit, so a refused instance stays counted until its destructor takes it off.
std::atomic<int> g_instances{0};

constexpr OMX_U32 kColorFormatYuv420Planar = 19;
// Frames are 4:2:2, two bytes a pixel, so the byte size is twice the area. Together the two set
// the smallest overlay frame that Initialize lays out.
constexpr uint32_t kSmallFrameArea = 345600;
constexpr uint32_t kSmallFrameBytes = 691200;
constexpr useconds_t kPauseNapUs = 50000;
// The sound goes on, and sets the clock, the moment the ALSA sink sees the
// resume; the picture held through the pause may then be due at once. The
// pause loop looks for the resume, and for the sound going on, this often:
// within the clock's early wake, so that picture is still shown in time.
// (A whole pause nap showed it up to that much behind its sound.)
constexpr useconds_t kResumeWatchNapUs = static_cast<useconds_t>(CLOCKSRC_EARLY_WAKE_US / 2);
// How long the sink waits for the sound to go on before it shows pictures
// without it.
constexpr int kAudioResumePolls = 5;
// 5 polls of 50000 us make 250000 us, a quarter of a second.
constexpr int kAudioResumeWaitUs = kAudioResumePolls * static_cast<int>(kPauseNapUs);
constexpr int kClockWaitStepMs = 100;
// A configuration call waiting for the buffer thread's mutex gets it before
// the next buffer: the thread waits for it in naps this short, at most this
// many.
constexpr useconds_t kConfigTurnNapUs = 200;
// 50 naps of 200 us bound the courtesy at 10 ms a buffer, so a steady stream of configuration
// calls can't hold up the pictures for longer.
constexpr int kConfigTurns = 50;
constexpr OMX_U32 kModeExternalFb = 1;
constexpr OMX_U32 kModeComposite = 2;
constexpr int32_t kExternalLayer = 2;

// Indexed by colour format minus one: format 19, the default here, reads entry 18, which is 12
// bits a pixel.
const int kBitsPerPixel[38] = {1,  8,  12, 16, 16, 16, 16, 18, 18, 19, 24, 24, 24, 25, 32, 32, 12, 12, 12,
                               12, 12, 16, 16, 16, 16, 16, 16, 16, 12, 8,  10, 8,  4,  4,  8,  16, 24, 32};

Priv* sink_private(OMX_HANDLETYPE h) { return static_cast<Priv*>(omx_base_private(h)); }
VideoPort* video_port(Priv* p) { return static_cast<VideoPort*>(p->ports[FBDEV_SINK_PORT_VIDEO]); }
omx_base_PortType* clock_port(Priv* p) { return p->ports[FBDEV_SINK_PORT_CLOCK]; }

// Reads 32-bit word n of a caller's record. The memcpy keeps this valid for a record of another
// type or alignment; T has to be four bytes wide, as n counts in fours.
template <typename T>
T word(OMX_PTR rec, OMX_U32 n) {
  T v;
  memcpy(&v, static_cast<OMX_U8*>(rec) + 4 * n, sizeof v);
  return v;
}

// A failure is logged and goes no further: callers carry on as if the clock had taken the value.
void set_clock(Priv* p, OMX_INDEXTYPE index, OMX_PTR rec) {
  OMX_ERRORTYPE err = zel_clock_port_set_config(clock_port(p), index, rec);
  if (err != OMX_ErrorNone)
    OMX_ERROR("Error %08x In OMX_SetConfig in func=%s \n", static_cast<unsigned>(err), __func__);
}
void set_clock_word(Priv* p, OMX_INDEXTYPE index, OMX_U32 v) { set_clock(p, index, &v); }
// The call's result is not looked at; v starts at 0, so a call that writes nothing reads as "not
// set".
OMX_U32 get_clock_word(Priv* p, OMX_INDEXTYPE index) {
  OMX_U32 v = 0;
  zel_clock_port_get_config(clock_port(p), index, &v);
  return v;
}

// Gives the clock ts as the current video time. The port index is the clock component's own port
// at the far end of the tunnel, not this sink's.
void video_reference(Priv* p, OMX_TICKS ts) {
  OMX_TIME_CONFIG_TIMESTAMPTYPE t{};
  setHeader(&t, sizeof t);
  t.nPortIndex = clock_port(p)->nTunneledPort;
  t.nTimestamp = ts;
  set_clock(p, OMX_IndexConfigTimeCurrentVideoReference, &t);
}

// Keeps the scale and state of an update and hands it back.
void keep_update(Priv* p, OMX_BUFFERHEADERTYPE* u) {
  if (checkHeader(u, sizeof(OMX_BUFFERHEADERTYPE)) != OMX_ErrorNone) {
    OMX_ERROR("crashed output buffer!!\n");
    return;
  }
  // An update too short to hold a media time is handed back unread. Of the longer ones, just state
  // and scale changes are kept; eState decides in the clock handling whether pictures are shown.
  if (u->nFilledLen >= sizeof(OMX_TIME_MEDIATIMETYPE)) {
    OMX_TIME_MEDIATIMETYPE m;
    memcpy(&m, u->pBuffer + u->nOffset, sizeof m);
    if (m.eUpdateType == OMX_TIME_UpdateClockStateChanged || m.eUpdateType == OMX_TIME_UpdateScaleChanged) {
      omx_store(p->xScale, m.xScale);
      omx_store(p->eState, m.eState);
    }
  }
  clock_port(p)->ReturnBufferFunction(clock_port(p), u);
}

// A flush of either port counts, since the buffer thread may be holding a video buffer while it
// waits for the clock.
bool flushing(Priv* p) {
  return PORT_IS_BEING_FLUSHED(p->ports[FBDEV_SINK_PORT_VIDEO]) || PORT_IS_BEING_FLUSHED(clock_port(p));
}

// The waiting loops below ask this between naps. Once it turns false they give up, so a flush, a
// stop or a move to Idle isn't held up by a buffer thread waiting for a clock that no longer
// answers.
bool running(Priv* p) {
  return omx_load(p->state) == OMX_StateExecuting && !flushing(p) && !omx_load(p->stop) &&
         omx_load(p->transientState) != OMX_TransStateExecutingToIdle;
}

// The field is a plain float that SetConfig writes from another thread, hence the atomic view on
// both sides.
float limit_of(Priv* p) { return std::atomic_ref<float>(p->real_scan_limit).load(); }

// Has to follow a change of width or colour format. With 12 bits a pixel and a width of 1280 the
// stride is 12 * 1280 / 8 = 1920 bytes.
void set_stride(VideoPort* port) {
  OMX_VIDEO_PORTDEFINITIONTYPE& v = port->sPortParam.format.video;
  int bpp = omx_fbdev_sink_bits_per_pixel(v.eColorFormat);
  v.nStride = static_cast<OMX_S32>(static_cast<OMX_U32>(bpp) * v.nFrameWidth / 8);
  v.nSliceHeight = v.nFrameHeight;
}

// For the overlay 0 means closed, while the other descriptors use -1. Tests on overlay_fd
// therefore compare with > 0, and a failed open is turned back into 0.
void close_overlay(Priv* p) {
  if (p->overlay_fd > 0) ZEL_Overlay_Close(p->overlay_fd);
  p->overlay_fd = 0;
}

}  // namespace

// A format outside 1 to 38 gives 0, and through set_stride a stride of 0.
int omx_fbdev_sink_bits_per_pixel(OMX_U32 c) { return c >= 1 && c <= 38 ? kBitsPerPixel[c - 1] : 0; }

OMX_ERRORTYPE omx_fbdev_sink_component_Create(OMX_COMPONENTTYPE* handle) {
  return omx_fbdev_sink_component_Constructor(handle, const_cast<OMX_STRING>(FBDEV_SINK_COMP_NAME));
}

// Builds the base sink first, then the semaphore, the mutex and the two ports, and puts its own
// entry points in place last. Failures return at once without undoing the earlier steps; the
// private block is zeroed on allocation, so the destructor can tell by null pointers what was
// built.
OMX_ERRORTYPE omx_fbdev_sink_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  if (!handle) return OMX_ErrorBadParameter;
  if (!handle->pComponentPrivate) {
    handle->pComponentPrivate = calloc(1, sizeof(Priv));
    if (!handle->pComponentPrivate) return OMX_ErrorInsufficientResources;
  }
  if (omx_base_sink_Constructor(handle, name) != OMX_ErrorNone) return OMX_ErrorInsufficientResources;
  Priv* p = sink_private(handle);
  pthread_mutex_init(&p->callback_mutex, nullptr);
  p->initSem = tsem_new();
  // Tells the destructor that the mutex exists and has to be destroyed.
  p->ready = 1;
  p->sPortTypesParam[OMX_PortDomainIndexVideo].nStartPortNumber = FBDEV_SINK_PORT_VIDEO;
  p->sPortTypesParam[OMX_PortDomainIndexVideo].nPorts = 1;
  p->sPortTypesParam[OMX_PortDomainIndexOther].nStartPortNumber = FBDEV_SINK_PORT_CLOCK;
  p->sPortTypesParam[OMX_PortDomainIndexOther].nPorts = 1;
  p->ports = static_cast<omx_base_PortType**>(calloc(2, sizeof(omx_base_PortType*)));
  if (!p->ports || !p->initSem) {
    // With no port array, the counts must not promise ports that can't be reached.
    p->sPortTypesParam[OMX_PortDomainIndexVideo].nPorts = 0;
    p->sPortTypesParam[OMX_PortDomainIndexOther].nPorts = 0;
    return OMX_ErrorInsufficientResources;
  }
  // Allocated here at the size of VideoPort, because the port keeps crop, rotation, mirror, scale
  // and position records behind its base part. The base constructor then fills in the block it is
  // given.
  p->ports[FBDEV_SINK_PORT_VIDEO] = static_cast<omx_base_PortType*>(calloc(1, sizeof(VideoPort)));
  if (!p->ports[FBDEV_SINK_PORT_VIDEO] ||
      base_video_port_Constructor(handle, &p->ports[FBDEV_SINK_PORT_VIDEO], FBDEV_SINK_PORT_VIDEO, OMX_TRUE) !=
          OMX_ErrorNone ||
      base_clock_port_Constructor(handle, &p->ports[FBDEV_SINK_PORT_CLOCK], FBDEV_SINK_PORT_CLOCK, OMX_TRUE) !=
          OMX_ErrorNone)
    return OMX_ErrorInsufficientResources;
  VideoPort* vp = video_port(p);
  vp->sPortParam.nBufferSize = FBDEV_SINK_BUFFER_SIZE;
  vp->sPortParam.format.video.xFramerate = 30;
  vp->sPortParam.format.video.eColorFormat = static_cast<OMX_COLOR_FORMATTYPE>(kColorFormatYuv420Planar);
  vp->sPortParam.format.video.eCompressionFormat = OMX_VIDEO_CodingUnused;
  vp->sVideoParam.xFramerate = 30;
  vp->sVideoParam.eColorFormat = static_cast<OMX_COLOR_FORMATTYPE>(kColorFormatYuv420Planar);
  vp->sVideoParam.eCompressionFormat = OMX_VIDEO_CodingUnused;
  setHeader(&vp->omxConfigCrop, sizeof vp->omxConfigCrop);
  setHeader(&vp->omxConfigRotate, sizeof vp->omxConfigRotate);
  setHeader(&vp->omxConfigMirror, sizeof vp->omxConfigMirror);
  setHeader(&vp->omxConfigScale, sizeof vp->omxConfigScale);
  // 1.0 in 16.16 fixed point, the one scale SetConfig accepts.
  vp->omxConfigScale.xWidth = vp->omxConfigScale.xHeight = 0x10000;
  setHeader(&vp->omxConfigOutputPosition, sizeof vp->omxConfigOutputPosition);
  vp->FlushProcessingBuffers = omx_fbdev_sink_component_port_FlushProcessingBuffers;

  p->xScale = 0x10000;
  p->eState = OMX_TIME_ClockStateStopped;
  p->screen_mode = 1;
  handle->GetParameter = omx_fbdev_sink_component_GetParameter;
  handle->SetParameter = omx_fbdev_sink_component_SetParameter;
  handle->GetConfig = omx_fbdev_sink_component_GetConfig;
  handle->SetConfig = omx_fbdev_sink_component_SetConfig;
  p->messageHandler = omx_fbdev_sink_component_MessageHandler;
  p->destructor = omx_fbdev_sink_component_Destructor;
  p->BufferMgmtCallback = omx_fbdev_sink_component_BufferMgmtCallback;
  // fetch_add hands back the count before this sink, so with a limit of N the call that finds N
  // already there is refused.
  if (g_instances.fetch_add(1) >= FBDEV_SINK_MAX_INSTANCES) {
    OMX_ERROR("Reached Max Instances %d\n", FBDEV_SINK_MAX_INSTANCES);
    return OMX_ErrorInsufficientResources;
  }
  return OMX_ErrorNone;
}

// The base sink is taken down first and its result returned at the end. The private block is still
// read after that call, so it must outlive it. Devices are closed here if the component was never
// brought back to Loaded.
OMX_ERRORTYPE omx_fbdev_sink_component_Destructor(OMX_COMPONENTTYPE* handle) {
  Priv* p = sink_private(handle);
  OMX_ERRORTYPE err = omx_base_sink_Destructor(handle);
  if (omx_load(p->devices_open)) omx_fbdev_sink_component_Deinit(handle);
  if (p->ports) {
    for (OMX_U32 i = 0; i < 2; ++i)
      if (p->ports[i]) p->ports[i]->destructor(p->ports[i]);
    free(p->ports);
    p->ports = nullptr;
  }
  tsem_delete(p->initSem);
  p->initSem = nullptr;
  if (p->ready) pthread_mutex_destroy(&p->callback_mutex);
  p->ready = 0;
  g_instances.fetch_sub(1);
  return err;
}

namespace {

// The three overlay frames and, last, the scratch area lie at the top of the
// "overlay" region. The recorder's camera preview shows on the same overlay
// and keeps its display buffers, scratch area and capture copies from the
// region's base up; frames from the base up as well would be drawn over by
// the preview while the recorder records (pictures broken in bands).
void lay_out_frames(Priv* p, uint32_t frame_size) {
  // With a frame size of 691200 the scratch area starts 691200 bytes below the region's end, and
  // the three frames at 2764800, 2073600 and 1382400 below it. Four times the frame size has to
  // fit in the region. The addresses are physical ones, for the engines and not for the CPU.
  p->frame_size = frame_size;
  p->scratch_base = p->region_base + p->region_size - frame_size;
  p->scratch_size = frame_size;
  for (int i = 0; i < FBDEV_SINK_OVERLAY_FRAMES; ++i)
    p->frames[i] = p->scratch_base - static_cast<uint32_t>(FBDEV_SINK_OVERLAY_FRAMES - i) * frame_size;
}

}  // namespace

// Opens the devices, maps the overlay region through /dev/mem and lays out the frames. A failure
// returns with the earlier devices still open: the message handler then calls Deinit, which closes
// whatever did open.
OMX_ERRORTYPE omx_fbdev_sink_component_Initialize(OMX_COMPONENTTYPE* handle) {
  Priv* p = sink_private(handle);
  auto cannot_open = [](const char* path) {
    OMX_ERROR("can't open %s\n", path);
    return OMX_ErrorBadParameter;
  };
  p->scaler_fd = ZEL_Scaler_Open("/dev/scaler");
  if (p->scaler_fd < 0) return cannot_open("/dev/scaler");
  p->overlay_fd = ZEL_Overlay_Open("/dev/overlay");
  if (p->overlay_fd < 0) {
    // Back to the overlay's mark for closed, so that Deinit doesn't take the error value for a
    // descriptor.
    p->overlay_fd = 0;
    return cannot_open("/dev/overlay");
  }
  p->graphic_fd = zel_scaler_shared_open("/dev/graphic");
  if (p->graphic_fd < 0) return cannot_open("/dev/graphic");
  p->mem_fd = board_open("/dev/mem", O_RDWR | O_SYNC);
  if (p->mem_fd < 0) return cannot_open("/dev/mem");
  p->fb_fd = ZEL_FB_Open("/dev/fb0");
  if (p->fb_fd < 0) {
    OMX_ERROR("can't open %s", "/dev/fb0");
    return OMX_ErrorBadParameter;
  }
  p->composite_fd = ZEL_Disp_Device_Open("/dev/composite");
  if (p->composite_fd < 0) {
    OMX_ERROR("can't open %s", "/dev/composite");
    return OMX_ErrorBadParameter;
  }
  uint32_t base = 0, size = 0;
  if (zel_pmap_get_info("overlay", &base, &size) != 1 || size == 0) return cannot_open("overlay");
  // The CPU mapping is used to clear the frames; pictures are written by the engines through
  // physical addresses.
  void* map = board_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, p->mem_fd, static_cast<off_t>(base));
  if (map == MAP_FAILED) {
    OMX_ERROR("mmap failed. fd(%d), addr(0x%x), size(%d)\n", p->mem_fd, base, static_cast<int>(size));
    return OMX_ErrorBadParameter;
  }
  p->overlay_map = static_cast<uint8_t*>(map);
  p->region_base = base;
  p->region_size = size;
  if (ZEL_Overlay_Get_Info(p->overlay_fd, &p->overlay_info) != 0) OMX_ERROR("overlay_get_info error\n");
  // A 480x272 panel has 130560 pixels and gets the minimum of 691200 bytes a frame; an 800x480 one
  // has 384000, above the limit, and gets 768000.
  const uint32_t area = static_cast<uint32_t>(p->overlay_info.width) * static_cast<uint32_t>(p->overlay_info.height);
  lay_out_frames(p, area <= kSmallFrameArea ? kSmallFrameBytes : 2 * area);
  // Only the sink's own part: the preview's buffers below it may be in use.
  const uint32_t used = (FBDEV_SINK_OVERLAY_FRAMES + 1) * p->frame_size;
  // The frames lie at the end of the region, so clearing counts back from there. The min keeps the
  // start inside the mapping if the region is smaller than four frames.
  memset(p->overlay_map + (size - std::min(size, used)), 0, std::min(size, used));
  p->next_frame = 0;
  if (p->ext_mode != 0) {
    // An external output is filled from its corner. On the panel, a rectangle set before the start
    // is kept, and without one the panel's own geometry is used.
    p->disp_x = p->disp_y = 0;
    p->disp_w = p->ext_w;
    p->disp_h = p->ext_h;
  } else if (!p->custom_rect) {
    p->disp_x = static_cast<OMX_U32>(p->overlay_info.x);
    p->disp_y = static_cast<OMX_U32>(p->overlay_info.y);
    p->disp_w = static_cast<OMX_U32>(p->overlay_info.width);
    p->disp_h = static_cast<OMX_U32>(p->overlay_info.height);
  }
  // The stored overlay info now carries the 4:2:2 format, and DisplayFrame applies the same record
  // again when it reopens the overlay. Until that first picture the overlay stays disabled and
  // closed.
  p->overlay_info.format = board::display::kOverlay422P;
  if (ZEL_Overlay_Set_Position(p->overlay_fd, &p->overlay_info) != 0) OMX_ERROR("overlay 0 configure error\n");
  if (ZEL_Overlay_Disable(p->overlay_fd) != 0) OMX_ERROR("OVERLAY_SET_DISABLE ERROR!!!!!!!!\n");
  close_overlay(p);
  p->zoom_on = 0;
  omx_store(p->wait_key_frame, 0);
  omx_store(p->notify_on_frame, 0);
  // Both flags go up before the semaphore is posted: the buffer callback checks initialized again
  // after it wakes, and would go back to waiting if the order were turned round.
  omx_store(p->devices_open, 1);
  omx_store(p->initialized, 1);
  tsem_up(p->initSem);
  return OMX_ErrorNone;
}

// Also cleans up after an Initialize that stopped halfway, so each resource is tested before it is
// released. Setting the descriptors to -1 and the map to null makes a second call harmless for
// them.
OMX_ERRORTYPE omx_fbdev_sink_component_Deinit(OMX_COMPONENTTYPE* handle) {
  Priv* p = sink_private(handle);
  if (p->overlay_map) board_munmap(p->overlay_map, p->region_size);
  p->overlay_map = nullptr;
  // DisplayFrame may have closed the overlay, or none was shown yet. It is opened again just to be
  // disabled, as a disable needs a descriptor.
  if (p->overlay_fd <= 0) {
    p->overlay_fd = ZEL_Overlay_Open("/dev/overlay");
    if (p->overlay_fd < 0) p->overlay_fd = 0;
  }
  if (p->overlay_fd > 0 && ZEL_Overlay_Disable(p->overlay_fd) != 0) OMX_ERROR("OVERLAY_SET_DISABLE ERROR!!!!!!!!\n");
  close_overlay(p);
  // Must come before the closes below, which take away the descriptors these resets use. Only the
  // output that is currently selected is reset.
  if (p->ext_mode == kModeComposite && p->composite_fd >= 0) ZEL_Disp_Composite_Image_Reset(p->composite_fd, 2);
  if (p->ext_mode == kModeExternalFb && p->fb_fd >= 0) ZEL_Disp_LCD_Image_Reset(p->fb_fd, 2);
  if (p->fb_fd >= 0) ZEL_FB_Close(p->fb_fd);
  if (p->scaler_fd >= 0) ZEL_Scaler_Close(p->scaler_fd);
  if (p->graphic_fd >= 0) zel_scaler_shared_close(p->graphic_fd);
  if (p->mem_fd >= 0) board_close(p->mem_fd);
  if (p->composite_fd >= 0) ZEL_Disp_Device_Close(p->composite_fd);
  p->fb_fd = p->scaler_fd = p->graphic_fd = p->mem_fd = p->composite_fd = -1;
  omx_store(p->devices_open, 0);
  omx_store(p->initialized, 0);
  // Clears a post left over from this run, so that the next wait for the devices isn't satisfied
  // by it.
  tsem_reset(p->initSem);
  return OMX_ErrorNone;
}

// Does the device work before the base handler carries out the state change. If opening fails the
// base handler isn't called, so the component doesn't enter Executing without its devices.
OMX_ERRORTYPE omx_fbdev_sink_component_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* m) {
  Priv* p = sink_private(handle);
  if (m->messageType == OMX_CommandStateSet) {
    OMX_STATETYPE s = omx_load(p->state);
    if (m->messageParam == OMX_StateExecuting && s == OMX_StateIdle) {
      // The zeroed private block would leave these at 0, which is a valid descriptor number, and
      // Deinit closes whatever is >= 0. The mark has to be set before the first open can fail.
      p->fb_fd = p->scaler_fd = p->graphic_fd = p->mem_fd = p->composite_fd = -1;
      OMX_ERRORTYPE err = omx_fbdev_sink_component_Initialize(handle);
      if (err != OMX_ErrorNone) {
        OMX_ERROR("In %s Video Sink Init Failed Error=%x\n", __func__, static_cast<unsigned>(err));
        omx_fbdev_sink_component_Deinit(handle);
        return err;
      }
    } else if (m->messageParam == OMX_StateLoaded && s == OMX_StateIdle && omx_load(p->devices_open)) {
      OMX_ERRORTYPE err = omx_fbdev_sink_component_Deinit(handle);
      if (err != OMX_ErrorNone) {
        OMX_ERROR("In %s Video Sink Deinit Failed Error=%x\n", __func__, static_cast<unsigned>(err));
        return err;
      }
    }
  }
  return omx_base_component_MessageHandler(handle, m);
}

// Answers for the port counts and the two port formats; other indexes, the port definition among
// them, go to the base component.
OMX_ERRORTYPE omx_fbdev_sink_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Priv* p = sink_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  switch (index) {
    case OMX_IndexParamVideoInit:
    case OMX_IndexParamOtherInit: {
      OMX_ERRORTYPE err = checkHeader(structure, sizeof(OMX_PORT_PARAM_TYPE));
      if (err != OMX_ErrorNone) return err;
      int d = index == OMX_IndexParamVideoInit ? OMX_PortDomainIndexVideo : OMX_PortDomainIndexOther;
      memcpy(structure, &p->sPortTypesParam[d], sizeof(OMX_PORT_PARAM_TYPE));
      return OMX_ErrorNone;
    }
    case OMX_IndexParamVideoPortFormat: {
      OMX_ERRORTYPE err = checkHeader(structure, sizeof(OMX_VIDEO_PARAM_PORTFORMATTYPE));
      if (err != OMX_ErrorNone) return err;
      auto* f = static_cast<OMX_VIDEO_PARAM_PORTFORMATTYPE*>(structure);
      if (f->nPortIndex != FBDEV_SINK_PORT_VIDEO) return OMX_ErrorBadPortIndex;
      *f = video_port(p)->sVideoParam;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamOtherPortFormat: return zel_clock_port_get_format(clock_port(p), structure);
    default: return omx_base_component_GetParameter(handle, index, structure);
  }
}

namespace {

// Takes over the fields a client may choose and leaves the rest of the port's definition alone. On
// the clock port those are just the buffer count and the format.
OMX_ERRORTYPE set_port_definition(Priv* p, const OMX_PARAM_PORTDEFINITIONTYPE* d) {
  if (d->nPortIndex > FBDEV_SINK_PORT_CLOCK) return OMX_ErrorBadPortIndex;
  if (d->nPortIndex == FBDEV_SINK_PORT_CLOCK) {
    clock_port(p)->sPortParam.nBufferCountActual = d->nBufferCountActual;
    clock_port(p)->sPortParam.format.other.eFormat = d->format.other.eFormat;
    return OMX_ErrorNone;
  }
  VideoPort* vp = video_port(p);
  OMX_PARAM_PORTDEFINITIONTYPE& mine = vp->sPortParam;
  mine.nBufferCountActual = d->nBufferCountActual;
  const OMX_VIDEO_PORTDEFINITIONTYPE& v = d->format.video;
  // The text is copied into the port's own string, which must hold OMX_MAX_STRINGNAME_SIZE bytes.
  // Equal pointers are skipped, since strncpy must not copy a string onto itself, and the last
  // byte is set because strncpy doesn't end a text that fills the space.
  if (v.cMIMEType && mine.format.video.cMIMEType && v.cMIMEType != mine.format.video.cMIMEType) {
    strncpy(mine.format.video.cMIMEType, v.cMIMEType, OMX_MAX_STRINGNAME_SIZE - 1);
    mine.format.video.cMIMEType[OMX_MAX_STRINGNAME_SIZE - 1] = 0;
  }
  mine.format.video.bFlagErrorConcealment = v.bFlagErrorConcealment;
  mine.format.video.nFrameWidth = v.nFrameWidth;
  mine.format.video.nFrameHeight = v.nFrameHeight;
  // A new frame size sets the crop record's width and height back to the whole picture.
  vp->omxConfigCrop.nWidth = v.nFrameWidth;
  vp->omxConfigCrop.nHeight = v.nFrameHeight;
  mine.format.video.nBitrate = v.nBitrate;
  mine.format.video.xFramerate = v.xFramerate;
  set_stride(vp);
  // Doesn't follow the picture size, as a buffer holds a frame descriptor rather than pixels.
  mine.nBufferSize = FBDEV_SINK_BUFFER_SIZE;
  return OMX_ErrorNone;
}

}  // namespace

OMX_ERRORTYPE omx_fbdev_sink_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Priv* p = sink_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  auto check = [&](OMX_U32 port, size_t size) {
    OMX_ERRORTYPE err = omx_base_component_ParameterSanityCheck(handle, port, structure, size);
    if (err != OMX_ErrorNone) OMX_ERROR("In %s Parameter Check Error=%x\n", __func__, static_cast<unsigned>(err));
    return err;
  };
  // Cast to a plain number because the vendor indexes are not enumerators of OMX_INDEXTYPE.
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamPortDefinition: {
      auto* d = static_cast<OMX_PARAM_PORTDEFINITIONTYPE*>(structure);
      // Checked ahead of the sanity check, which is given this number as the port to look at.
      if (d->nPortIndex > FBDEV_SINK_PORT_CLOCK) return OMX_ErrorBadPortIndex;
      OMX_ERRORTYPE err = check(d->nPortIndex, sizeof *d);
      return err != OMX_ErrorNone ? err : set_port_definition(p, d);
    }
    case OMX_IndexParamVideoPortFormat: {
      auto* f = static_cast<OMX_VIDEO_PARAM_PORTFORMATTYPE*>(structure);
      if (f->nPortIndex != FBDEV_SINK_PORT_VIDEO) return OMX_ErrorBadPortIndex;
      OMX_ERRORTYPE err = check(f->nPortIndex, sizeof *f);
      if (err != OMX_ErrorNone) return err;
      if (f->eCompressionFormat != OMX_VIDEO_CodingUnused) return OMX_ErrorUnsupportedSetting;
      VideoPort* vp = video_port(p);
      // The format is kept twice, in the port format record and in the port definition. Both are
      // changed together so that GetParameter gives the same answer for either, and the stride
      // follows.
      vp->sVideoParam.eColorFormat = f->eColorFormat;
      vp->sVideoParam.xFramerate = f->xFramerate;
      vp->sPortParam.format.video.eColorFormat = f->eColorFormat;
      vp->sPortParam.format.video.xFramerate = f->xFramerate;
      set_stride(vp);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamOtherPortFormat: return zel_clock_port_set_format(clock_port(p), structure, check);
    case 0x7f000079:
    case 0x7f0000b2:
    case 0x7f000094: return OMX_ErrorNone;  // stored by the device's build for its own use; nothing here reads them
    case OMX_IndexVendorFbSinkSourceFormat:
      omx_store(p->source_format, word<OMX_U32>(structure, 0));
      return OMX_ErrorNone;
    default: return omx_base_component_SetParameter(handle, index, structure);
  }
}

// Copies stored records out. Indexes it doesn't know return OMX_ErrorNone with the caller's record
// untouched, so the result doesn't tell whether an index is supported.
OMX_ERRORTYPE omx_fbdev_sink_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Priv* p = sink_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  VideoPort* vp = video_port(p);
  auto port_record = [&](const void* rec, OMX_U32 size) {
    // Read before setHeader writes over the caller's record, which holds the port number the
    // caller asked for.
    OMX_U32 port = word<OMX_U32>(structure, 2);
    setHeader(structure, size);
    if (port != FBDEV_SINK_PORT_VIDEO) return OMX_ErrorBadPortIndex;
    memcpy(structure, rec, size);
    return OMX_ErrorNone;
  };
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexConfigCommonOutputPosition: return port_record(&vp->omxConfigOutputPosition, 20);
    case OMX_IndexConfigCommonRotate: return port_record(&vp->omxConfigRotate, 16);
    case OMX_IndexConfigCommonScale: return port_record(&vp->omxConfigScale, 20);
    case OMX_IndexConfigCommonMirror: return port_record(&vp->omxConfigMirror, 16);
    case OMX_IndexConfigCommonInputCrop: return port_record(&vp->omxConfigCrop, 28);
    case OMX_IndexConfigTimeCurrentMediaTime: {
      OMX_U32 ms = omx_load(p->last_shown_ms);
      memcpy(structure, &ms, sizeof ms);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorFbSinkLastFrameTime: {
      // The record has two words, and the second is set to zero. Like the media time above it has
      // no header, so nothing is checked.
      OMX_U32 w[2] = {omx_load(p->last_frame_time_ms), 0};
      memcpy(structure, w, sizeof w);
      return OMX_ErrorNone;
    }
    default: return OMX_ErrorNone;
  }
}

namespace {

// Checks a zoom rectangle in source pixels and keeps it for DisplayFrame. Runs under the callback
// mutex, so a picture isn't scaled with half of an old rectangle and half of a new one. A zero
// width or height turns zoom off.
void set_zoom(Priv* p, OMX_PTR rec) {
  VideoPort* vp = video_port(p);
  const OMX_U32 x = word<OMX_U32>(rec, 3), y = word<OMX_U32>(rec, 4), w = word<OMX_U32>(rec, 5),
                h = word<OMX_U32>(rec, 6);
  const OMX_U32 sw = vp->sPortParam.format.video.nFrameWidth;
  const OMX_U32 sh = vp->sPortParam.format.video.nFrameHeight - vp->crop[1];
  if (w == 0 || h == 0) {
    p->zoom_on = 0;
    return;
  }
  // On an 800x480 display the rectangle needs 96000 pixels, a width of 200 and a height of 60:
  // 400x240 just passes, 320x240 with 76800 pixels doesn't. It must also lie inside the source.
  // The 64-bit products and sums keep huge values from wrapping round into range.
  const uint64_t area = uint64_t{w} * h, disp_area = uint64_t{p->disp_w} * p->disp_h;
  if (area < disp_area / 4 || w < p->disp_w / 4 || h < p->disp_h / 8 || uint64_t{x} + w > sw || uint64_t{y} + h > sh) {
    p->zoom_on = 0;
    OMX_ERROR("ERROR:zoom size is invalid to scale up, zoom disabled\n");
    OMX_LOG("[FBSINK] zoom input: pos[%d,%d] size[%dx%d], src size:[%dx%d], fb size[%dx%d]\n", x, y, w, h, sw, sh,
            p->disp_w, p->disp_h);
  } else {
    // Rounded down to multiples of 16, so x 100 becomes 96 and a width of 250 becomes 240.
    // Rounding down can't push the right or bottom edge past the one just checked.
    p->zoom_x = x & ~15u;
    p->zoom_y = y & ~15u;
    p->zoom_w = w & ~15u;
    p->zoom_h = h & ~15u;
    p->zoom_on = 1;
  }
  omx_store(p->redraw, 1);
}

}  // namespace

namespace {
// A configuration call's turn at the buffer thread's mutex.
void lock_for_config(Priv* p) {
  // Raised before blocking: the callback looks at this count before it takes the mutex, and a
  // caller that showed up only after getting the lock would keep losing the race to the buffer
  // thread.
  __atomic_add_fetch(&p->configs_waiting, 1, __ATOMIC_SEQ_CST);
  pthread_mutex_lock(&p->callback_mutex);
  __atomic_sub_fetch(&p->configs_waiting, 1, __ATOMIC_SEQ_CST);
}

}  // namespace

// Handles the standard records, which have a checked header, and the vendor ones, which are read
// as bare words by position. Calls that change several fields DisplayFrame reads together take the
// callback mutex and may therefore wait while a picture is held until due. Unknown indexes are
// accepted and ignored.
OMX_ERRORTYPE omx_fbdev_sink_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Priv* p = sink_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  VideoPort* vp = video_port(p);
  auto port_record = [&](OMX_U32 size) {
    OMX_ERRORTYPE err = checkHeader(structure, size);
    if (err != OMX_ErrorNone) return err;
    return word<OMX_U32>(structure, 2) == FBDEV_SINK_PORT_VIDEO ? OMX_ErrorNone : OMX_ErrorBadPortIndex;
  };
  OMX_ERRORTYPE err = OMX_ErrorNone;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamPortDefinition: return omx_fbdev_sink_component_SetParameter(handle, index, structure);
    case OMX_IndexConfigCommonScale: {
      if ((err = port_record(sizeof(OMX_CONFIG_SCALEFACTORTYPE))) != OMX_ErrorNone) return err;
      auto* s = static_cast<OMX_CONFIG_SCALEFACTORTYPE*>(structure);
      // Nothing is stored: a scale of 1.0 is already in force and any other is refused.
      return s->xWidth == 0x10000 && s->xHeight == 0x10000 ? OMX_ErrorNone : OMX_ErrorUnsupportedSetting;
    }
    case OMX_IndexConfigCommonRotate: {
      if ((err = port_record(sizeof(OMX_CONFIG_ROTATIONTYPE))) != OMX_ErrorNone) return err;
      auto* r = static_cast<OMX_CONFIG_ROTATIONTYPE*>(structure);
      lock_for_config(p);
      vp->omxConfigRotate = *r;
      // DisplayFrame reads this copy; the record above is what GetConfig returns.
      omx_store(p->rotation, static_cast<OMX_U32>(r->nRotation));
      pthread_mutex_unlock(&p->callback_mutex);
      // The word behind the record asks for a redraw.
      if (word<OMX_U32>(structure, 4) != 0) omx_store(p->redraw, 1);
      return OMX_ErrorNone;
    }
    case OMX_IndexConfigCommonMirror: {
      if ((err = port_record(sizeof(OMX_CONFIG_MIRRORTYPE))) != OMX_ErrorNone) return err;
      auto* m = static_cast<OMX_CONFIG_MIRRORTYPE*>(structure);
      // Mirroring that includes the horizontal direction is refused; the other values are stored
      // for GetConfig.
      if (m->eMirror == OMX_MirrorHorizontal || m->eMirror == OMX_MirrorBoth) return OMX_ErrorUnsupportedSetting;
      vp->omxConfigMirror = *m;
      return OMX_ErrorNone;
    }
    case OMX_IndexConfigCommonOutputPosition:
      if ((err = port_record(sizeof(OMX_CONFIG_POINTTYPE))) != OMX_ErrorNone) return err;
      memcpy(&vp->omxConfigOutputPosition, structure, sizeof vp->omxConfigOutputPosition);
      return OMX_ErrorNone;
    case OMX_IndexConfigCommonInputCrop:
      if ((err = port_record(sizeof(OMX_CONFIG_RECTTYPE))) != OMX_ErrorNone) return err;
      memcpy(&vp->omxConfigCrop, structure, sizeof vp->omxConfigCrop);
      return OMX_ErrorNone;
    case OMX_IndexVendorFbSinkStop: omx_store(p->stop, word<OMX_U32>(structure, 39)); return OMX_ErrorNone;
    case OMX_IndexVendorFbSinkSyncStop:
      zel_clock_port_return_all(clock_port(p));
      // Returns once the buffer in hand is finished.
      lock_for_config(p);
      pthread_mutex_unlock(&p->callback_mutex);
      return OMX_ErrorNone;
    case OMX_IndexVendorFbSinkScreenMode:
      omx_store(p->screen_mode, word<OMX_U32>(structure, 1));
      if (word<OMX_U32>(structure, 0) != 0) omx_store(p->redraw, 1);
      return OMX_ErrorNone;
    case OMX_IndexVendorFbSinkSourceSize: {
      lock_for_config(p);
      // Width goes up to a multiple of 16 and height to an even number: 1914 becomes 1920 and 1079
      // becomes 1080. The crop words then say how much of that is padding: DisplayFrame takes
      // crop[3] off the width and crop[1] off the height, so 1088 with crop[1] = 8 shows 1080
      // lines.
      vp->sPortParam.format.video.nFrameWidth = (word<OMX_U32>(structure, 2) + 15) & ~15u;
      vp->sPortParam.format.video.nFrameHeight = (word<OMX_U32>(structure, 3) + 1) & ~1u;
      for (int i = 0; i < 4; ++i) vp->crop[i] = word<OMX_U32>(structure, 12 + static_cast<OMX_U32>(i));
      pthread_mutex_unlock(&p->callback_mutex);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorFbSinkDisplayRect: {
      OMX_S32 x = word<OMX_S32>(structure, 3), y = word<OMX_S32>(structure, 4);
      OMX_U32 w = word<OMX_U32>(structure, 5), h = word<OMX_U32>(structure, 6);
      lock_for_config(p);
      const bool ext = p->ext_mode != 0;
      const OMX_U32 sw = ext ? p->ext_w : static_cast<OMX_U32>(p->overlay_info.width);
      const OMX_U32 sh = ext ? p->ext_h : static_cast<OMX_U32>(p->overlay_info.height);
      // Four zeros mean the whole screen and end the custom rectangle, so later mode changes and
      // restarts set the geometry themselves again.
      if (x == 0 && y == 0 && w == 0 && h == 0) {
        p->disp_x = p->disp_y = 0;
        p->disp_w = sw;
        p->disp_h = sh;
        p->custom_rect = 0;
      } else {
        // Position and size are limited one by one: a negative position becomes 0 and a size
        // larger than the screen becomes the screen's.
        p->disp_x = x < 0 ? 0 : static_cast<OMX_U32>(x);
        p->disp_y = y < 0 ? 0 : static_cast<OMX_U32>(y);
        p->disp_w = w > sw ? sw : w;
        p->disp_h = h > sh ? sh : h;
        p->custom_rect = 1;
      }
      pthread_mutex_unlock(&p->callback_mutex);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorFbSinkWaitKeyFrame:
      omx_store(p->wait_key_frame, word<OMX_U32>(structure, 0));
      return OMX_ErrorNone;
    // The number of pictures to let through while paused; the pause loop takes one off for each.
    case OMX_IndexVendorFbSinkFrameStep: omx_store(p->frame_step, word<OMX_S32>(structure, 0)); return OMX_ErrorNone;
    case OMX_IndexVendorFbSinkNotifyOnFrame:
      omx_store(p->notify_on_frame, word<OMX_U32>(structure, 0));
      return OMX_ErrorNone;
    case OMX_IndexVendorFbSinkClearSyncFlag: omx_store(p->clear_sync_flag, 1); return OMX_ErrorNone;
    case OMX_IndexVendorFbSinkWaitAudioSync:
      omx_store(p->wait_audio_sync, word<OMX_U32>(structure, 0));
      return OMX_ErrorNone;
    case OMX_IndexVendorFbSinkSeekArm: omx_store(p->seek_arm, 1); return OMX_ErrorNone;
    case OMX_IndexVendorFbSinkRealScanLimit:
      std::atomic_ref<float>(p->real_scan_limit).store(word<float>(structure, 0));
      return OMX_ErrorNone;
    case OMX_IndexVendorFbSinkTimestampOffset:
      omx_store(p->timestamp_offset, word<OMX_S32>(structure, 0));
      return OMX_ErrorNone;
    case OMX_IndexVendorFbSinkDebug: omx_store(p->debug, word<OMX_U32>(structure, 0)); return OMX_ErrorNone;
    case OMX_IndexVendorFbSinkZoom:
      lock_for_config(p);
      set_zoom(p, structure);
      pthread_mutex_unlock(&p->callback_mutex);
      return OMX_ErrorNone;
    case OMX_IndexVendorFbSinkOutputMode: {
      const OMX_U32 mode = word<OMX_U32>(structure, 0), w = word<OMX_U32>(structure, 1),
                    h = word<OMX_U32>(structure, 2);
      lock_for_config(p);
      p->custom_rect = 0;
      // Mode 0 goes back to the panel, with w and h as the display size. Modes 1 and 2 choose an
      // external output, whose size DisplayFrame copies into the display size at the next picture.
      // Another value keeps the current output and just changes its size.
      if (mode == 0) {
        p->ext_mode = 0;
        p->disp_x = p->disp_y = 0;
        p->disp_w = w;
        p->disp_h = h;
        p->ext_w = p->ext_h = 0;
      } else if (mode == kModeExternalFb || mode == kModeComposite) {
        p->ext_mode = mode;
        p->ext_w = w;
        p->ext_h = h;
      } else if (p->ext_mode != 0) {
        p->ext_w = w;
        p->ext_h = h;
      } else {
        p->disp_w = w;
        p->disp_h = h;
      }
      pthread_mutex_unlock(&p->callback_mutex);
      return OMX_ErrorNone;
    }
    default: return OMX_ErrorNone;
  }
}

// Works out where the picture goes, has the scaler write it into the next overlay frame, turns it
// if needed and hands it to the output. Must run under the callback mutex. A picture that can't be
// shown, and an engine that fails, still give OMX_ErrorNone; the error return is kept for an
// overlay that can't be opened, which makes the callback leave the buffer to be offered again.
OMX_ERRORTYPE omx_fbdev_sink_component_DisplayFrame(Priv* p, const OMX_BUFFERHEADERTYPE* in) {
  VideoPort* vp = video_port(p);
  ZEL_FrameDescriptor fd;
  if (in->nFilledLen < sizeof fd && in != &p->last_shown) return OMX_ErrorNone;
  // For a redraw the descriptor comes from the saved copy, because the buffer the last header
  // points to may have been refilled since.
  memcpy(&fd, in == &p->last_shown ? p->last_descriptor : in->pBuffer + in->nOffset, sizeof fd);
  const int src_w = static_cast<int>(vp->sPortParam.format.video.nFrameWidth) - static_cast<int>(vp->crop[3]);
  const int src_h = static_cast<int>(vp->sPortParam.format.video.nFrameHeight) - static_cast<int>(vp->crop[1]);
  if (src_w <= 0 || src_h <= 0) return OMX_ErrorNone;
  // The position is rounded down to a multiple of 16, so 100 becomes 96.
  const int ox = static_cast<int>(p->disp_x) & ~15, oy = static_cast<int>(p->disp_y) & ~15;
  const bool external = p->ext_mode != 0;
  int screen_w = static_cast<int>(p->disp_w), screen_h = static_cast<int>(p->disp_h);
  int tw, th;
  if (!external) {
    // On an 800x480 display a source under 200 wide or 60 high counts as small. It is not
    // stretched to the full screen but to twice its width and three times its height: 160x50 gets
    // a target of 320x150.
    p->small_source = src_w < screen_w / 4 || src_h < screen_h / 8;
    tw = p->small_source ? 2 * src_w : screen_w & ~15;
    th = p->small_source ? 3 * src_h : screen_h & ~15;
  } else if (!p->custom_rect) {
    // Without a custom rectangle the external size rules, and is written back so that the zoom
    // check measures against the same display.
    screen_w = static_cast<int>(p->ext_w);
    screen_h = static_cast<int>(p->ext_h);
    p->disp_w = p->ext_w;
    p->disp_h = p->ext_h;
    p->small_source = src_w < screen_w / 4 || src_h < screen_h / 8;
    tw = p->small_source ? (2 * src_w) & ~15 : screen_w & ~15;
    th = p->small_source ? (2 * src_h) & ~15 : screen_h & ~15;
  } else {
    // small_source isn't worked out here and may still hold an earlier picture's value; the
    // centring below leaves this case out for that reason.
    tw = screen_w & ~15;
    th = screen_h & ~15;
  }
  const OMX_U32 rot = p->rotation;
  const bool quarter = rot == 5 || rot == 7;
  // The picture is fitted before it is turned, so an 800x480 target is fitted as 480x800 and has
  // the right shape after the quarter turn.
  if (quarter && !external) std::swap(tw, th);
  int out_w = 0, out_h = 0, off_x = 0, off_y = 0;
  ZEL_Aspect_Ratio_Calculate_Image(src_w, src_h, tw, th, &out_w, &out_h, &off_x, &off_y,
                                   static_cast<int>(omx_load(p->screen_mode)));
  // A small picture (or a custom one) sits in the middle of the screen.
  if (p->small_source && (!external || !p->custom_rect)) {
    // Unturned, a 160 wide source on an 800 wide screen has a target of 320, so (800 - 320) / 2 =
    // 240 is added on the left.
    off_x += (screen_w - tw) / 2;
    off_y += (screen_h - th) / 2;
  }
  if (external && p->ext_mode == kModeComposite) {
    // Composite output is made 64 pixels narrower and moved 32 to the right, which leaves the same
    // margin on both sides.
    out_w -= 64;
    off_x += 32;
  }
  if (out_w <= 0 || out_h <= 0) return OMX_ErrorNone;
  const uint32_t area = static_cast<uint32_t>(out_w) * static_cast<uint32_t>(out_h);
  // An external output larger than the panel needs larger frames: the
  // region is laid out again for it when it holds three of them and the
  // scratch area; a picture that still does not fit is not shown.
  if (2ull * area > p->frame_size) {
    // Four areas of two bytes a pixel: 1920x1080 needs 8 * 2073600 = 16588800 bytes. The test
    // comes before the new layout, so a picture that is too large leaves the old frames in place.
    if (8ull * area > p->region_size) return OMX_ErrorNone;
    lay_out_frames(p, 2 * area);
  }
  const uint32_t frame = p->frames[p->next_frame];
  // Goes round the ring, so a new picture is written to a different frame than the one handed to
  // the output just before.
  p->next_frame = (p->next_frame + 1) % FBDEV_SINK_OVERLAY_FRAMES;

  ZEL_Scaler_Plane src{};
  src.y_addr = static_cast<int32_t>(fd.y_phys);
  src.u_addr = static_cast<int32_t>(fd.cb_phys);
  src.v_addr = static_cast<int32_t>(fd.cr_phys);
  src.frame_width = src_w;
  src.frame_height = src_h;
  if (p->zoom_on) {
    src.crop_x = static_cast<int32_t>(p->zoom_x);
    src.crop_y = static_cast<int32_t>(p->zoom_y);
    src.crop_width = static_cast<int32_t>(p->zoom_w);
    src.crop_height = static_cast<int32_t>(p->zoom_h);
  } else {
    src.crop_width = src_w;
    src.crop_height = src_h;
  }
  // The source format word picks between two 4:2:0 layouts: 8 means the plain one, any other value
  // the layout kFormatDecodedYuv420 stands for.
  src.format = omx_load(p->source_format) == 8 ? board::scaler::kFormatYuv420 : board::scaler::kFormatDecodedYuv420;
  ZEL_Scaler_Plane dst{};
  // Turning happens on the panel alone and takes two passes: the scaler writes into the scratch
  // area, and the graphic engine turns that into the overlay frame. Unturned pictures are scaled
  // straight into the frame.
  const bool rotating = quarter && !external && rot != 0;
  uint32_t y_plane = frame;
  if (rotating) y_plane = (p->scratch_base + 7u) & ~7u;
  // When turning, each plane start is rounded up to a multiple of 8; otherwise the mask of all
  // ones leaves the address as it is.
  const uint32_t cb = (y_plane + area + (rotating ? 7u : 0u)) & (rotating ? ~7u : ~0u);
  // 4:2:2 planes: each chroma plane is half the luma's size, and the
  // graphic engine reads the three planes back to back.
  const uint32_t cr = rotating ? ((cb + area / 2 + 7u) & ~7u) : cb + area / 2;
  dst.y_addr = static_cast<int32_t>(y_plane);
  dst.u_addr = static_cast<int32_t>(cb);
  dst.v_addr = static_cast<int32_t>(cr);
  dst.frame_width = dst.crop_width = out_w;
  dst.frame_height = dst.crop_height = out_h;
  dst.format = board::scaler::kFormatYuv422;
  if (ZEL_Scaler_Run_Job(p->scaler_fd, &src, &dst) != 0) OMX_ERROR("[%d][%s] scaler error\n", __LINE__, __func__);
  if (rotating) {
    ZEL_Scaler_Param r{};
    // Source and destination sizes are both given as before the turn; the swap to the turned size
    // follows below, for the overlay.
    r.crop_width = r.src_width = r.dst_width = out_w;
    r.crop_height = r.src_height = r.dst_height = out_h;
    r.src_format = r.dst_format = board::scaler::kFormatYuv422Contiguous;
    r.operation = static_cast<int32_t>(rot);
    if (zel_scaler_scale_frame(p->graphic_fd, y_plane, frame, &r) != 0)
      OMX_ERROR("[%d][%s] overlay mixer rotate error\n", __LINE__, __func__);
  }
  int x = ox + off_x, y = oy + off_y, w = out_w, h = out_h;
  if (quarter && !external) {
    // After the turn the offsets change places with the sides: a 480x270 picture with offsets 0
    // and 265 goes to 265, 0 as 270x480.
    x = ox + off_y;
    y = oy + off_x;
    std::swap(w, h);
  }
  if (!external) {
    if (p->overlay_fd <= 0) {
      // The overlay is closed after Initialize and after a spell on the external output, so the
      // first panel picture opens it and sets its position anew.
      p->overlay_fd = ZEL_Overlay_Open("/dev/overlay");
      if (p->overlay_fd < 0) {
        p->overlay_fd = 0;
        OMX_ERROR("can't open %s\n", "/dev/overlay");
        return OMX_ErrorBadParameter;
      }
      ZEL_Overlay_Set_Position(p->overlay_fd, &p->overlay_info);
    }
    p->overlay_shown = 1;
    ZEL_Overlay_Image image{static_cast<int32_t>(frame), 0, 0, x, y, w, h, board::display::kOverlay422P};
    if (ZEL_Overlay_Queue_Image(p->overlay_fd, &image) != 0) OMX_ERROR("display error\n");
    return OMX_ErrorNone;
  }
  // The first picture after a switch from the panel is spent on turning the overlay off and isn't
  // shown itself; the next one goes to the external output.
  if (p->overlay_shown) {
    if (p->overlay_fd <= 0) p->overlay_fd = ZEL_Overlay_Open("/dev/overlay");
    if (p->overlay_fd > 0 && ZEL_Overlay_Disable(p->overlay_fd) != 0) OMX_ERROR("OVERLAY_SET_DISABLE ERROR!!!!!!!!\n");
    close_overlay(p);
    p->overlay_shown = 0;
    return OMX_ErrorNone;
  }
  ZEL_Disp_Image_Request r{};
  r.y_addr = static_cast<int32_t>(frame);
  // Planes follow one another without gaps, as an external picture isn't turned: for 1280x720 they
  // start at 0, 921600 and 1382400.
  r.u_addr = static_cast<int32_t>(frame + area);
  r.v_addr = static_cast<int32_t>(frame + area + area / 2);
  r.offset_x = x;
  r.offset_y = y;
  r.frame_width = r.image_width = w;
  r.frame_height = r.image_height = h;
  r.layer = kExternalLayer;
  r.enable = 1;
  int result = p->ext_mode == kModeExternalFb ? ZEL_Disp_LCD_Image_Set_Ch2(p->fb_fd, &r)
                                              : ZEL_Disp_Composite_Image_Set(p->composite_fd, &r);
  if (result != 0) OMX_ERROR("display error\n");
  return OMX_ErrorNone;
}

namespace {

// A picture of normal play due between the pause and the clock's pause
// point belongs before the pause: the sound plays on to that point, so its
// sound is heard before the pause too. Held, it would come after the resume
// late by the pause. One due before the pause that comes only now is late
// (a machine behind the clock): it is held, the screen stands still.
bool before_pause_point(Priv* p, float speed, OMX_TICKS ts) {
  if (speed != 1.0f) return false;
  ZEL_ClockPausePoint pause{};
  // The start is excluded and the end included: paused at 1000000 and playing to 1040000, a
  // picture at 1040000 is shown and one at 1000000 is held.
  return zel_clock_port_get_config(clock_port(p), OMX_IndexVendorClockPausePoint, &pause) == OMX_ErrorNone &&
         ts > pause.nPausedAt && ts <= pause.nPlaysTo;
}

// While the clock is paused: redraws, frame steps, and at the resume the
// wait for the sound to go on. False: the frame is not to be shown. A frame
// due between the pause and its point is shown at once.
bool pause_loop(Priv* p, float speed, OMX_TICKS ts) {
  // The wait for the sound is meant for a resume this call has seen itself; with no pause met, the
  // frame passes at once.
  bool paused_seen = false;
  for (;;) {
    // A redraw asked for before a picture was shown stays pending, as there is nothing to draw
    // yet.
    if (omx_load(p->redraw) && omx_load(p->have_last_shown)) {
      omx_store(p->redraw, 0);
      omx_fbdev_sink_component_DisplayFrame(p, &p->last_shown);
    }
    const OMX_U32 paused = get_clock_word(p, OMX_IndexVendorClockPause);
    const OMX_U32 video_ref = get_clock_word(p, OMX_IndexVendorClockVideoReference);
    if (!paused) {
      if (paused_seen && speed == 1.0f && !video_ref) {
        const int64_t give_up = ZEL_Get_Time_Usec() + kAudioResumeWaitUs;
        // Ends early on a frame step, or when the component stops running; both still let the
        // frame through. A key frame wait set meanwhile gives it up instead.
        while (get_clock_word(p, OMX_IndexVendorClockAudioResumed) == 0 && running(p)) {
          if (omx_load(p->frame_step) != 0) break;
          if (omx_load(p->wait_key_frame)) return false;
          if (ZEL_Get_Time_Usec() >= give_up) {
            OMX_LOG("[OMX_FBSINK]%s %d force wake up\n", __func__, __LINE__);
            break;
          }
          ZEL_Sleep_Usec(kResumeWatchNapUs);
        }
        // Cleared once used, so that the next resume waits for its own signal.
        set_clock_word(p, OMX_IndexVendorClockAudioResumed, 0);
      }
      return true;
    }
    paused_seen = true;
    if (omx_load(p->wait_key_frame)) return false;
    if (before_pause_point(p, speed, ts)) return true;
    if (omx_load(p->frame_step) != 0) {
      omx_store(p->frame_step, omx_load(p->frame_step) - 1);
      // Lets the callback know that the pause itself asked for this picture, so it isn't held
      // again after its wait.
      p->stepped = 1;
      return true;
    }
    if (!running(p)) return false;
    ZEL_Sleep_Usec(kResumeWatchNapUs);
  }
}

}  // namespace

// Settles start time, pause, audio sync and clock state for one buffer. Returns 1 if the picture
// may go on to its timed wait and 0 if the callback is to drop it. An empty buffer passes just
// when its sole flag is the sync frame one.
int omx_fbdev_sink_component_ClockPortHandleFunction(Priv* p, OMX_BUFFERHEADERTYPE* in) {
  omx_base_PortType* cport = clock_port(p);
  if (in->nFilledLen == 0 && in->nFlags != OMX_BUFFERFLAG_SYNCFRAME) return 0;
  const float speed = in->fPlaySpeed;
  if (in->nFlags == OMX_BUFFERFLAG_STARTTIME) {
    in->nFlags = 0;
    OMX_TIME_CONFIG_TIMESTAMPTYPE t{};
    setHeader(&t, sizeof t);
    t.nPortIndex = cport->nTunneledPort;
    t.nTimestamp = in->nTimeStamp;
    OMX_ERRORTYPE err = zel_clock_port_set_config(cport, OMX_IndexConfigTimeClientStartTime, &t);
    if (err != OMX_ErrorNone)
      OMX_ERROR("Error %08x In OMX_SetConfig in func=%s \n", static_cast<unsigned>(err), __func__);
    // The clock answers the start time with an update, and keep_update stores the state it
    // carries. Without this wait the state test further down could still see the old state and
    // lose the first picture. The wait comes in 100 ms pieces so that a stop or flush is noticed
    // between them.
    OMX_BUFFERHEADERTYPE* u = nullptr;
    while (!u && err == OMX_ErrorNone && running(p)) u = zel_clock_port_wait(cport, kClockWaitStepMs);
    if (u) keep_update(p, u);
  }

  if (!pause_loop(p, speed, in->nTimeStamp)) return 0;

  while (omx_load(p->wait_audio_sync) && !omx_load(p->stop)) {
    const OMX_U32 synced = get_clock_word(p, OMX_IndexVendorClockAudioSynced);
    if (synced != 0) {
      // The signal is taken back and the wait switched off, so this happens once per request. A
      // value of 2 also makes this picture's time the clock's video reference.
      set_clock_word(p, OMX_IndexVendorClockAudioSynced, 0);
      omx_store(p->wait_audio_sync, 0);
      OMX_LOG("[OMX_FBDEVSINK]FB detect alsa synced  %lld\n", static_cast<long long>(in->nTimeStamp));
      if (synced == 2) video_reference(p, in->nTimeStamp);
      break;
    }
    if (!running(p)) return 0;
    ZEL_Sleep_Usec(kPauseNapUs);
  }

  // While the clock is stopped or still waiting there is no media time to show the picture at, so
  // it is given up.
  if (omx_load(p->eState) != OMX_TIME_ClockStateRunning) {
    in->nFilledLen = 0;
    return 0;
  }
  if (in->nFlags & OMX_BUFFERFLAG_SYNCFRAME) {
    OMX_LOG("FB:  OMX_BUFFERFLAG_SYNCFRAME Arrived Timestamp [%lld] nFilledLen [%d]\n",
            static_cast<long long>(in->nTimeStamp), static_cast<int>(in->nFilledLen));
    // The first picture after a jump sets the clock's video reference; the flag then goes, so that
    // it can't be set a second time from the same buffer.
    video_reference(p, in->nTimeStamp);
    in->nFlags &= ~OMX_BUFFERFLAG_SYNCFRAME;
  }
  return 1;
}

namespace {

// Holds the buffer thread until the frame is due.
void videosleep(Priv* p, const OMX_BUFFERHEADERTYPE* in) {
  ZEL_ClockMediaTimeRequest r;
  zel_clock_request_init(&r, clock_port(p)->nTunneledPort, in->nTimeStamp, 100, in->fPlaySpeed);
  OMX_ERRORTYPE err = zel_clock_port_set_config(clock_port(p), OMX_IndexVendorClockVideoRequest, &r);
  if (err != OMX_ErrorNone)
    OMX_ERROR("Error %08x In OMX_SetConfig in func=%s \n", static_cast<unsigned>(err), __func__);
  // Takes an update that has come in by now, without insisting on one, so that scale and state are
  // current and the buffer goes back to the clock.
  if (OMX_BUFFERHEADERTYPE* u = zel_clock_port_take(clock_port(p))) keep_update(p, u);
}

// Zero filled length tells the base sink that the buffer is used up.
void drop(OMX_BUFFERHEADERTYPE* in) {
  in->nFlags = 0;
  in->nFilledLen = 0;
}

}  // namespace

// Takes one buffer from arrival to screen with the callback mutex held, the waits included. The
// order matters: devices ready, stop and end of stream, key frame wait, seek flags, clock
// handling, timed wait, display. Each early return must unlock, and must drop the buffer unless it
// is to come again.
void omx_fbdev_sink_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* in) {
  Priv* p = sink_private(handle);
  for (int turns = 0; __atomic_load_n(&p->configs_waiting, __ATOMIC_SEQ_CST) != 0 && turns < kConfigTurns; ++turns)
    ZEL_Sleep_Usec(kConfigTurnNapUs);
  pthread_mutex_lock(&p->callback_mutex);
  const OMX_S32 offset = omx_load(p->timestamp_offset);
  // One unit is 10000 ticks, or 10 ms: an offset of 25 makes the picture due 250 ms later.
  if (offset > 0) in->nTimeStamp += static_cast<OMX_TICKS>(offset) * 10000;
  while (!omx_load(p->initialized)) {
    if (omx_load(p->state) != OMX_StateExecuting) {
      pthread_mutex_unlock(&p->callback_mutex);
      return;  // left as it is: the base sink offers it again
    }
    // Waits in 100 ms pieces and looks at the state in between, so a component that leaves
    // Executing isn't stuck here.
    tsem_down_timewait_ms(p->initSem, kClockWaitStepMs);
  }
  if (omx_load(p->stop) || (in->nFlags & OMX_BUFFERFLAG_EOS)) {
    // The clock's buffers go back too, as no more timing is wanted. The nap keeps a run of such
    // buffers from being used up without a break.
    in->nFilledLen = 0;
    zel_clock_port_return_all(clock_port(p));
    ZEL_Sleep_Usec(1000);
    pthread_mutex_unlock(&p->callback_mutex);
    return;
  }
  const float speed = in->fPlaySpeed;
  const float limit = limit_of(p);
  // Reverse play and speeds above the limit are not normal; there a sync frame flag doesn't count
  // as the end of a key frame wait or seek.
  const bool normal = speed >= 0 && speed <= limit;
  p->stepped = 0;
  if (omx_load(p->wait_key_frame)) {
    if ((in->nFlags & OMX_BUFFERFLAG_SYNCFRAME) && normal) {
      omx_store(p->wait_key_frame, 0);
      // One step is granted along with the key frame, so a seek during a pause shows its picture
      // although the clock stands still.
      omx_store(p->frame_step, 1);
    } else if (omx_load(p->wait_key_frame) == 1) {
      drop(in);
      pthread_mutex_unlock(&p->callback_mutex);
      return;
    }
  }
  // With a seek armed and sync flags to be cleared, normal play waits for the frame that starts
  // the new position: a sync frame sets the clock's seek wait mask and ends the seek, a start time
  // flag just ends it. Frames before that skip the clock handling, so an old picture doesn't touch
  // the clock's references. With no seek armed the sync flag is simply removed.
  bool handle_clock = true;
  if (!omx_load(p->seek_arm)) {
    if (omx_load(p->clear_sync_flag)) in->nFlags &= ~OMX_BUFFERFLAG_SYNCFRAME;
  } else if (omx_load(p->clear_sync_flag)) {
    if (!normal) {
      in->nFlags &= ~OMX_BUFFERFLAG_SYNCFRAME;
    } else if (in->nFlags & OMX_BUFFERFLAG_SYNCFRAME) {
      set_clock_word(p, OMX_IndexVendorClockSeekWaitMask, 1);
      in->nFlags &= ~OMX_BUFFERFLAG_SYNCFRAME;
      omx_store(p->seek_arm, 0);
    } else if (in->nFlags & OMX_BUFFERFLAG_STARTTIME) {
      omx_store(p->seek_arm, 0);
    } else {
      handle_clock = false;
    }
  }
  if (handle_clock && PORT_IS_TUNNELED(clock_port(p)) && !omx_fbdev_sink_component_ClockPortHandleFunction(p, in)) {
    drop(in);
    pthread_mutex_unlock(&p->callback_mutex);
    return;
  }
  OMX_U32 mode = omx_load(p->screen_mode);
  // The top four bits are taken off before DisplayFrame passes the mode on: 0x10000002 becomes 2.
  if (mode & 0xF0000000u) omx_store(p->screen_mode, mode & 0x0FFFFFFFu);
  if (omx_load(p->wait_key_frame) == 1) {
    // A wait of 1 was dealt with above, so finding it here means it was set while the clock
    // handling ran. At normal speed the picture is shown and the wait ends; at other speeds it is
    // dropped.
    if (speed != 1.0f) {
      drop(in);
      pthread_mutex_unlock(&p->callback_mutex);
      return;
    }
    omx_store(p->wait_key_frame, 0);
  }
  if (omx_load(p->debug))
    OMX_LOG("[OMX_FBSINK]V: Timestamp:%lld len:%d  speed:%f\n", static_cast<long long>(in->nTimeStamp),
            static_cast<int>(in->nFilledLen), static_cast<double>(speed));
  omx_store(p->last_frame_time_ms, in->nTimeMs);
  // Timestamps are in microseconds, the value GetConfig reports in milliseconds.
  omx_store(p->last_shown_ms, static_cast<OMX_U32>(in->nTimeStamp / 1000));
  if (PORT_IS_TUNNELED(clock_port(p))) {
    ZEL_ClockMediaTimeRequest r;
    zel_clock_request_init(&r, 0, in->nTimeStamp, 0, speed);
    // Tells the clock which picture is in hand before the thread goes to sleep over it.
    zel_clock_port_set_config(clock_port(p), OMX_IndexVendorClockPosition, &r);
    // Held until due, then shown: a frame shown before its wait would be on
    // the screen a whole frame early.
    videosleep(p, in);
    // A pause that came while the frame waited holds it, unless it lies
    // before the pause point: shown now, it would stand on the screen through
    // the pause ahead of its sound, which the sound's pause keeps for after
    // the resume. Then it waits for its time again. A picture a frame step
    // let through is the one the pause is to show (a seek while paused):
    // held, it would come only with the resume.
    if (!p->stepped && get_clock_word(p, OMX_IndexVendorClockPause) == 1) {
      if (!pause_loop(p, speed, in->nTimeStamp)) {
        drop(in);
        pthread_mutex_unlock(&p->callback_mutex);
        return;
      }
      videosleep(p, in);
    }
  }
  if (omx_fbdev_sink_component_DisplayFrame(p, in) != OMX_ErrorNone) {
    pthread_mutex_unlock(&p->callback_mutex);
    return;  // kept: the base sink offers it again
  }
  // Copied before drop clears the length and flags. The descriptor is saved apart because the
  // buffer itself goes back to be refilled; a redraw needs both, so the flag is set last.
  p->last_shown = *in;
  if (in->nFilledLen >= sizeof(ZEL_FrameDescriptor))
    memcpy(p->last_descriptor, in->pBuffer + in->nOffset, sizeof(ZEL_FrameDescriptor));
  omx_store(p->have_last_shown, 1);
  // Sent at speeds other than 1.0, such as fast play, and not in normal play.
  if (omx_load(p->notify_on_frame) && speed != 1.0f)
    omx_base_component_event(p, OMX_EventVendorFbSinkFrameShown, 0, 0, nullptr);
  drop(in);
  pthread_mutex_unlock(&p->callback_mutex);
}

// Flushes the given port with the clock port passed along, since the buffer being flushed may be
// the one held up by a wait on the clock.
OMX_ERRORTYPE omx_fbdev_sink_component_port_FlushProcessingBuffers(omx_base_PortType* port) {
  Priv* p = sink_private(port->standCompContainer);
  return zel_clock_sink_flush(port, clock_port(p));
}
