#include "recorder/components/omx_camera_render_component.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "board/board.h"
#include "omx/omx_base_port.h"
#include "omx/omx_base_video_port.h"
#include "omx/omx_log.h"
#include "omx/omx_vendor.h"
#include "platform/zel_display.h"
#include "platform/zel_fb.h"
#include "platform/zel_status_block.h"
#include "platform/zel_time.h"
#include "recorder/components/omx_camera_source_component.h"
#include "recorder/components/osd/zel_osd.h"
#include "recorder/components/picture_fit/zel_picture_fit.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "recorder/components/shared/zel_rear_attach.h"

namespace {

constexpr int kDisplayBuffers = 4;
constexpr int kAspectFill = 2;
constexpr useconds_t kSettleUs = 10000;  // after a device switch, and per dropped frame while stopped
constexpr int32_t kScalerFormatYuv420 = 3;
constexpr int32_t kScalerFormatYuv422 = 0;
constexpr int32_t kGraphicFormat422Contiguous = 9;
constexpr int32_t kGraphicRotate270 = 7;
constexpr int32_t kExternalLayer = 2;
constexpr int32_t kMaxFrameSide = 8192;  // the scalers' limit; keeps the window arithmetic in range
constexpr uint32_t kFormatYV12 = board::display::kOverlayYV12;
constexpr uint32_t kFormat422P = board::display::kOverlay422P;
// The part of a frame description that names the frame: both addresses and
// the capture-buffer index; the byte after it tells the JPEG encoder what the
// frame is.
constexpr size_t kFrameNameBytes = 9;
constexpr size_t kJpegKindOffset = 9;

enum Output : int32_t { kOutputLcd = 0, kOutputExternal = 1, kOutputComposite = 2 };

struct Area {
  uint32_t phys;
  uint8_t* map;
};

struct Private : omx_base_filter_PrivateType {
  OMX_U32 instance;

  // Devices; -1 is "not open". Used by the buffer thread and, under the
  // frame mutex, by SetConfig.
  int mem_fd;
  int scaler_fd;
  int graphic_fd;
  int overlay_fd;
  int composite_fd;
  int fb_fd;
  bool driver_ready;

  uint32_t region_base;
  uint32_t region_size;
  uint8_t* region_map;
  Area display[kDisplayBuffers];
  // The display slots in use: how far apart, and how many of them.
  uint32_t display_step;
  int display_count;
  Area scratch;
  uint32_t scratch_bytes;
  Area capture[2];
  uint32_t capture_offset[2];
  int display_index;

  ZEL_Overlay_Geometry overlay_info;
  int32_t x0, y0;
  // Under the frame mutex: the screen in use, the output, the display mode.
  int32_t screen_w, screen_h;
  int32_t output;
  int32_t display_mode;
  int32_t main_channel;
  uint32_t pip_mask;

  // Flags the client sets; the buffer thread reads them.
  OMX_U32 burst[2];
  OMX_U32 capture_request[2];
  OMX_U32 blank;
  OMX_U32 blank_drawn;
  OMX_U32 stop;

  zel_osd_ctx_t* osd[2];
  int aspect_mode;
  // Held while one frame is processed; the setters of the stop flag and of
  // the display settings take it so that a frame in progress ends first. It
  // lives as long as the component: SetConfig may come in any state.
  pthread_mutex_t frame_mutex;
};

std::atomic<bool> g_preview_marked{false};

Private* render_private(OMX_HANDLETYPE handle) { return static_cast<Private*>(omx_base_private(handle)); }

const char* overlay_path(const Private* p) { return p->instance == 0 ? "/dev/overlay" : "/dev/overlay1"; }
const char* scaler_path(const Private* p) { return p->instance == 0 ? "/dev/scaler" : "/dev/scaler1"; }
const char* region_name(const Private* p) { return p->instance == 0 ? "overlay" : "overlay1"; }

uint32_t read_word(const uint8_t* at) {
  uint32_t v;
  memcpy(&v, at, sizeof v);
  return v;
}

void write_word(uint8_t* at, uint32_t v) { memcpy(at, &v, sizeof v); }

uint32_t addr_word(const uint8_t* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

int32_t frame_width(const Private* p, int c) {
  return static_cast<int32_t>(p->ports[c]->sPortParam.format.video.nFrameWidth);
}
int32_t frame_height(const Private* p, int c) {
  return static_cast<int32_t>(p->ports[c]->sPortParam.format.video.nFrameHeight);
}

// A frame the render does not pass on goes back to its camera.
void release_frame(Private* p, int channel, const OMX_BUFFERHEADERTYPE* h) {
  if (!h->pBuffer || h->nAllocLen < kFrameNameBytes) return;
  omx_base_component_event(p, OMX_EventVendorFrameDone, static_cast<OMX_U32>(channel),
                           h->pBuffer[offsetof(CameraFrameInfo, buffer_index)], nullptr);
}

// ---- Devices ------------------------------------------------------------------------

void close_fd(int* fd, int (*closer)(int)) {
  if (*fd >= 0) closer(*fd);
  *fd = -1;
}

void close_overlay(Private* p, const char* error_line) {
  if (p->overlay_fd < 0) return;
  if (ZEL_Overlay_Disable(p->overlay_fd) != 0) fprintf(stderr, "%s", error_line);
  close_fd(&p->overlay_fd, ZEL_Overlay_Close);
}

// Takes the render's picture off an external output and closes its device.
void close_framebuffer(Private* p) {
  if (p->fb_fd < 0) return;
  ZEL_Disp_LCD_Image_Reset(p->fb_fd, kExternalLayer);
  close_fd(&p->fb_fd, ZEL_FB_Close);
}
void close_composite(Private* p) {
  if (p->composite_fd < 0) return;
  ZEL_Disp_Composite_Image_Reset(p->composite_fd, kExternalLayer);
  close_fd(&p->composite_fd, ZEL_Disp_Device_Close);
}

void driver_deinit(Private* p) {
  char line[96];
  snprintf(line, sizeof line, "[%s] [%d] OVERLAY_SET_DISABLE ERROR!!!!!!!!\n", __func__, __LINE__);
  close_overlay(p, line);
  close_fd(&p->scaler_fd, ZEL_Scaler_Close);
  close_composite(p);
  close_framebuffer(p);
  if (p->graphic_fd >= 0) zel_scaler_shared_close(p->graphic_fd);
  p->graphic_fd = -1;
  if (p->region_map) board_munmap(p->region_map, p->region_size);
  p->region_map = nullptr;
  close_fd(&p->mem_fd, board_close);
  p->driver_ready = false;
}

OMX_ERRORTYPE open_error(Private* p, const char* function, int line, const char* path, int ret) {
  fprintf(stderr, "[%s] [%d] [%s][%s] %s open error, ret:%d\n", function, line, p->name, function, path, ret);
  driver_deinit(p);
  return OMX_ErrorInsufficientResources;
}

uint64_t round_to_page(uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

// The bytes of a 4:2:2 picture (two a pixel), or of a camera's 4:2:0 frame.
uint64_t picture_bytes(int32_t w, int32_t h) {
  return 2ull * static_cast<uint64_t>(std::clamp(w, 0, kMaxFrameSide)) *
         static_cast<uint64_t>(std::clamp(h, 0, kMaxFrameSide));
}
uint32_t camera_bytes(int c) {
  const double bytes = 1.5 * ZEL_Camera_Config_Get_Width(c) * ZEL_Camera_Config_Get_Height(c);
  return static_cast<uint32_t>(bytes > 0 ? bytes : 0);
}

// Where the snapshot copies start when the display slots are step apart:
// past the scratch picture, which follows the last slot, so that no picture
// is drawn over a copy that the JPEG encoder may not have read yet.
uint64_t capture_start(uint64_t step, int count, uint64_t scratch_bytes) {
  const uint64_t end = step * static_cast<uint64_t>(count) + scratch_bytes;
  return end <= CAMERA_RENDER_CAPTURE_OFFSET ? CAMERA_RENDER_CAPTURE_OFFSET : round_to_page(end);
}
static_assert(CAMERA_RENDER_SCRATCH_OFFSET == kDisplayBuffers * CAMERA_RENDER_DISPLAY_BUFFER_STEP &&
                  CAMERA_RENDER_CAPTURE_OFFSET == CAMERA_RENDER_SCRATCH_OFFSET + CAMERA_RENDER_DISPLAY_BUFFER_STEP,
              "where the panel's picture fits, the rule gives the plan's offsets");

// Display slots of step bytes, count of them, from the region's base; the
// panel's scratch picture after the last, the two snapshot copies after it.
void place_buffers(Private* p, uint32_t step, int count) {
  p->display_step = step;
  p->display_count = count;
  for (int i = 0; i < kDisplayBuffers; ++i) {
    const uint32_t off = static_cast<uint32_t>(std::min(i, count - 1)) * step;
    p->display[i] = {p->region_base + off, p->region_map + off};
  }
  const uint32_t scratch = step * static_cast<uint32_t>(count);
  p->scratch = {p->region_base + scratch, p->region_map + scratch};
  p->capture_offset[0] = static_cast<uint32_t>(capture_start(step, count, p->scratch_bytes));
  p->capture_offset[1] = p->capture_offset[0] + camera_bytes(0);
  for (int c = 0; c < 2; ++c)
    p->capture[c] = {p->region_base + p->capture_offset[c], p->region_map + p->capture_offset[c]};
  p->display_index %= count;
}

// Every picture must stay inside its own slot: the one on screen is read
// by the display while the next is drawn into the slot after it. The slots
// are 691200 bytes apart when the panel's picture fits, else as far apart
// as the panel's picture, so that a turned 800 x 480 picture (768000 bytes)
// no longer runs into its neighbour and the last into the scratch picture.
void lay_out_buffers(Private* p) {
  const uint64_t panel = picture_bytes(p->overlay_info.width, p->overlay_info.height);
  const uint32_t step = static_cast<uint32_t>(panel <= CAMERA_RENDER_DISPLAY_BUFFER_STEP
                                                  ? CAMERA_RENDER_DISPLAY_BUFFER_STEP
                                                  : round_to_page(panel));
  p->scratch_bytes = step;
  p->display_index = 0;
  place_buffers(p, step, kDisplayBuffers);
}

// A picture larger than the slots (an external output larger than the
// panel) gets slots of its own size, and a turned one a scratch picture of
// its size: four slots when they, the scratch picture and both snapshot
// copies fit in the region, else as few as two. False when not even two
// fit; the layout is then left as it is.
bool make_room_for(Private* p, uint64_t bytes, bool turned) {
  const uint64_t step = bytes > p->display_step ? round_to_page(bytes) : p->display_step;
  const uint64_t scratch = turned && bytes > p->scratch_bytes ? round_to_page(bytes) : p->scratch_bytes;
  if (step == p->display_step && scratch == p->scratch_bytes) return true;
  const uint64_t copies = uint64_t{camera_bytes(0)} + camera_bytes(1);
  for (int count = kDisplayBuffers; count >= 2; --count) {
    if (capture_start(step, count, scratch) + copies > p->region_size) continue;
    p->scratch_bytes = static_cast<uint32_t>(scratch);
    place_buffers(p, static_cast<uint32_t>(step), count);
    return true;
  }
  return false;
}

// Runs under the frame mutex: SetConfig may reach the devices meanwhile.
OMX_ERRORTYPE omx_camera_render_component_driver_Init(Private* p) {
  if (p->driver_ready) driver_deinit(p);  // a second Idle to Executing opens everything anew
  p->mem_fd = board_open("/dev/mem", O_RDWR | O_NONBLOCK);
  if (p->mem_fd < 0) return open_error(p, __func__, __LINE__, "/dev/mem", p->mem_fd);
  p->graphic_fd = zel_scaler_shared_open("/dev/graphic");
  if (p->graphic_fd < 0) return open_error(p, __func__, __LINE__, "/dev/graphic", p->graphic_fd);
  p->composite_fd = ZEL_Disp_Device_Open("/dev/composite");
  if (p->composite_fd < 0) return open_error(p, __func__, __LINE__, "/dev/composite", p->composite_fd);
  p->overlay_fd = ZEL_Overlay_Open(overlay_path(p));
  if (p->overlay_fd < 0) return open_error(p, __func__, __LINE__, overlay_path(p), p->overlay_fd);
  p->scaler_fd = ZEL_Scaler_Open(scaler_path(p));
  if (p->scaler_fd < 0) return open_error(p, __func__, __LINE__, scaler_path(p), p->scaler_fd);

  uint32_t base = 0, size = 0;
  void* map = MAP_FAILED;
  if (zel_pmap_get_info(region_name(p), &base, &size) == 1 && size > 0) {
    int flags = MAP_SHARED;
#ifdef MAP_32BIT
    // The capture buffers' addresses travel in 32-bit words, as on the board.
    flags |= MAP_32BIT;
#endif
    map = board_mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, p->mem_fd, static_cast<off_t>(base));
  }
  if (map == MAP_FAILED) {
    fprintf(stderr, "[%s] [%d] overlay_map_ptr mmap failed. fd(%d), addr(0x%x), size(%d)\n", __func__, __LINE__,
            p->mem_fd, base, static_cast<int>(size));
    driver_deinit(p);
    return OMX_ErrorBadParameter;
  }
  p->region_base = base;
  p->region_size = size;
  p->region_map = static_cast<uint8_t*>(map);

  ZEL_Overlay_Geometry info{};
  if (ZEL_Overlay_Get_Info(p->overlay_fd, &info) != 0) {
    fprintf(stderr, "[%s] [%d] overlay_get_info error\n", __func__, __LINE__);
    driver_deinit(p);
    return OMX_ErrorBadParameter;
  }
  p->overlay_info = info;
  lay_out_buffers(p);
  // The panel is turned: the overlay's height is the preview's width.
  p->x0 = info.x;
  p->y0 = info.y;
  if (p->output == kOutputLcd) {
    p->screen_w = p->overlay_info.height;
    p->screen_h = p->overlay_info.width;
  }
  fprintf(stderr, "[%s] [%d] overlay info : %d x %d\n", __func__, __LINE__, p->screen_w, p->screen_h);
  p->overlay_info.format = kFormatYV12;
  p->main_channel = -1;
  if (ZEL_Overlay_Set_Position(p->overlay_fd, &p->overlay_info) != 0) {
    fprintf(stderr, "[%s] [%d] overlay configure error\n", __func__, __LINE__);
    driver_deinit(p);
    return OMX_ErrorBadParameter;
  }
  char line[96];
  snprintf(line, sizeof line, "[%s] [%d] OVERLAY_SET_DISABLE ERROR!!\n", __func__, __LINE__);
  close_overlay(p, line);

  for (int c = 0; c < 2; ++c) {
    omx_store(p->burst[c], 0);
    omx_store(p->capture_request[c], 0);
  }
  p->pip_mask = 0;
  omx_store(p->stop, 0);
  p->aspect_mode = kAspectFill;
  p->driver_ready = true;
  return OMX_ErrorNone;
}

// ---- Showing a frame ----------------------------------------------------------------

void reopen_scaler(Private* p, int channel, const char* function) {
  fprintf(stderr, "[%s] [%d] [%d][%s] scaler error\n", function, __LINE__, channel, function);
  close_fd(&p->scaler_fd, ZEL_Scaler_Close);
  p->scaler_fd = ZEL_Scaler_Open(scaler_path(p));
}

ZEL_Scaler_Plane frame_plane(uint32_t phys, int32_t w, int32_t h) {
  ZEL_Scaler_Plane s{};
  const uint32_t area = static_cast<uint32_t>(w) * static_cast<uint32_t>(h);
  s.y_addr = static_cast<int32_t>(phys);
  s.u_addr = static_cast<int32_t>(phys + area);
  s.v_addr = static_cast<int32_t>(phys + area + area / 4);
  s.frame_width = w;
  s.frame_height = h;
  s.crop_width = w;
  s.crop_height = h;
  s.format = kScalerFormatYuv420;
  return s;
}

void omx_camera_render_lcd_update(Private* p, uint32_t phys, int x, int y, int w, int h) {
  if (p->overlay_fd < 0) {
    close_framebuffer(p);
    close_composite(p);
    ZEL_Sleep_Usec(kSettleUs);
    p->overlay_fd = ZEL_Overlay_Open(overlay_path(p));
    if (p->overlay_fd < 0) {
      fprintf(stderr, "[%s] [%d] can't open %s\n", __func__, __LINE__, overlay_path(p));
      return;
    }
    p->overlay_info.format = kFormat422P;
    ZEL_Overlay_Set_Position(p->overlay_fd, &p->overlay_info);
  }
  ZEL_Overlay_Image image{static_cast<int32_t>(phys), 0, 0, x, y, w, h, kFormat422P};
  if (ZEL_Overlay_Queue_Image(p->overlay_fd, &image) != 0)
    fprintf(stderr, "[%s] [%d] display error\n", __func__, __LINE__);
}

void omx_camera_render_extend_update(Private* p, uint32_t phys, int x, int y, int w, int h) {
  const uint32_t area = static_cast<uint32_t>(w) * static_cast<uint32_t>(h);
  ZEL_Disp_Image_Request r{};
  r.y_addr = static_cast<int32_t>(phys);
  r.u_addr = static_cast<int32_t>(phys + area);
  r.v_addr = static_cast<int32_t>(phys + area + area / 2);
  r.offset_x = x;
  r.offset_y = y;
  r.frame_width = r.image_width = w;
  r.frame_height = r.image_height = h;
  r.layer = kExternalLayer;
  r.enable = 1;
  if (p->overlay_fd >= 0) {
    char line[96];
    snprintf(line, sizeof line, "[%s] [%d] OVERLAY_SET_DISABLE ERROR!!!!!!!!\n", __func__, __LINE__);
    close_overlay(p, line);
    return;
  }
  int result;
  if (p->output == kOutputExternal) {
    close_composite(p);
    if (p->fb_fd < 0) {
      p->fb_fd = ZEL_FB_Open("/dev/fb0");
      if (p->fb_fd < 0) {
        fprintf(stderr, "[%s] [%d] can't open %s, %d", __func__, __LINE__, "/dev/fb0", p->fb_fd);
        p->fb_fd = -1;
        return;
      }
      ZEL_Sleep_Usec(kSettleUs);
    }
    result = ZEL_Disp_LCD_Image_Set(p->fb_fd, &r);
  } else {
    close_framebuffer(p);
    if (p->composite_fd < 0) {
      p->composite_fd = ZEL_Disp_Device_Open("/dev/composite");
      if (p->composite_fd < 0) {
        fprintf(stderr, "[%s] [%d] can't open %s, %d", __func__, __LINE__, "/dev/composite", p->composite_fd);
        p->composite_fd = -1;
        return;
      }
    }
    result = ZEL_Disp_Composite_Image_Set(p->composite_fd, &r);
  }
  if (result != 0) fprintf(stderr, "[%s] [%d] display error\n", __func__, __LINE__);
}

// Runs under the frame mutex on the buffer thread.
int omx_camera_render_component_DisplayFrame(Private* p, int c, uint32_t frame_phys) {
  const int32_t w = frame_width(p, c);
  const int32_t h = frame_height(p, c);
  const int32_t mode = p->display_mode;
  if ((mode == 0 && c != 0) || (mode == 1 && c != 1)) return 0;
  if (w <= 0 || h <= 0 || w > kMaxFrameSide || h > kMaxFrameSide) return -1;

  const int32_t W = p->screen_w, H = p->screen_h;
  const bool external = p->output == kOutputExternal || p->output == kOutputComposite;
  const bool small = static_cast<uint32_t>(w) < static_cast<uint32_t>(W / 4) ||
                     static_cast<uint32_t>(h) < static_cast<uint32_t>(H / 8);
  int win_x, win_y, win_w, win_h;
  if (small && external) {
    win_w = (2 * w) & ~15;
    win_h = (2 * h) & ~15;
    win_x = (W / 2 - (w & ~7)) & ~15;
    win_y = (H / 2 - (h & ~7)) & ~15;
  } else if (small) {
    win_w = 2 * w;
    win_h = 3 * h;
    win_x = (W / 2 - w) & ~15;
    win_y = (H / 2 - (3 * h) / 2) & ~15;
  } else {
    win_w = W & ~15;
    win_h = H & ~15;
    win_x = p->x0 & ~15;
    win_y = p->y0 & ~15;
  }
  int pw = 0, ph = 0, ox = 0, oy = 0;
  if (!ZEL_Aspect_Ratio_Calculate_Image(w, h, win_w, win_h, &pw, &ph, &ox, &oy, p->aspect_mode) || pw <= 0 || ph <= 0)
    return -1;

  // The picture (4:2:2, two bytes a pixel) must stay inside its slot, and
  // on the panel inside the scratch picture as well; both inside the region.
  const uint64_t bytes = 2ull * static_cast<uint64_t>(pw) * static_cast<uint64_t>(ph);
  if (!make_room_for(p, bytes, !external) ||
      bytes > p->region_size - static_cast<uint64_t>(p->display[p->display_index].phys - p->region_base) ||
      (!external && bytes > p->region_size - static_cast<uint64_t>(p->scratch.phys - p->region_base))) {
    fprintf(stderr, "[%s] [%d] display error\n", __func__, __LINE__);
    return -1;
  }
  const Area& dest = external ? p->display[p->display_index] : p->scratch;

  ZEL_Scaler_Plane src = frame_plane(frame_phys, w, h);
  ZEL_Scaler_Plane dst{};
  const uint32_t area = static_cast<uint32_t>(pw) * static_cast<uint32_t>(ph);
  dst.y_addr = static_cast<int32_t>(dest.phys);
  dst.u_addr = static_cast<int32_t>(dest.phys + area);
  dst.v_addr = static_cast<int32_t>(dest.phys + area + area / 2);
  dst.frame_width = pw;
  dst.frame_height = ph;
  dst.crop_width = pw;
  dst.crop_height = ph;
  dst.format = kScalerFormatYuv422;
  const int main_ch = p->main_channel == 1 ? 1 : 0;
  if (mode == 7) {
    if (c == main_ch) {
      p->pip_mask |= 1u << c;
    } else {
      if (!(p->pip_mask & (1u << main_ch))) return 0;
      p->pip_mask |= 1u << c;
      dst.crop_x = pw / 2;
      dst.crop_width = pw / 2;
      dst.crop_height = ph / 2;
    }
  }
  if (ZEL_Scaler_Run_Job(p->scaler_fd, &src, &dst) != 0) {
    reopen_scaler(p, c, __func__);
    return -1;
  }
  if (omx_load(p->blank) == 1)
    for (uint32_t i = 0; i < area; ++i) {
      dest.map[2 * i] = 0;
      dest.map[2 * i + 1] = 128;
    }
  if (mode == 7) {
    if (c == main_ch || p->pip_mask != 3u) return 0;
    p->pip_mask = 0;
  }

  int pic_w = pw, pic_h = ph;
  if (!external) {
    ZEL_Scaler_Param turn{0,
                          0,
                          pw,
                          ph,
                          pw,
                          ph,
                          0,
                          0,
                          pw,
                          ph,
                          kGraphicFormat422Contiguous,
                          kGraphicFormat422Contiguous,
                          kGraphicRotate270};
    if (zel_scaler_scale_frame(p->graphic_fd, p->scratch.phys, p->display[p->display_index].phys, &turn) != 0) {
      fprintf(stderr, "[%s] [%d] display error\n", __func__, __LINE__);
      return -1;
    }
    std::swap(pic_w, pic_h);
    std::swap(ox, oy);
    std::swap(win_x, win_y);
  }
  const int x = win_x + ox;
  const int y = win_y + oy;
  if (!g_preview_marked.exchange(true)) board_marker("@@@@ [CAM PREVIEW START]\n");
  const uint32_t shown = p->display[p->display_index].phys;
  if (external)
    omx_camera_render_extend_update(p, shown, x, y, pic_w, pic_h);
  else
    omx_camera_render_lcd_update(p, shown, x, y, pic_w, pic_h);
  p->display_index = (p->display_index + 1) % p->display_count;
  return 0;
}

// ---- One frame ------------------------------------------------------------------------

// A free buffer of a JPEG port, or null.
OMX_BUFFERHEADERTYPE* take_jpeg_buffer(Private* p, int c) {
  omx_base_PortType* port = p->ports[4 + c];
  if (!PORT_IS_ENABLED(port) || PORT_IS_BEING_FLUSHED(port) || tsem_count(port->pBufferSem) == 0) return nullptr;
  tsem_down(port->pBufferSem);
  auto* h = static_cast<OMX_BUFFERHEADERTYPE*>(dequeue(port->pBufferQueue));
  if (!h) {
    fprintf(stderr, "[%s] [%d] %s: <ERROR> --Had NULL buffer from port [%ld]!!\n", __func__, __LINE__, p->name,
            4 + static_cast<long>(c));
    return nullptr;
  }
  return h;
}

void put_back_jpeg_buffer(Private* p, int c, OMX_BUFFERHEADERTYPE* h) {
  omx_base_PortType* port = p->ports[4 + c];
  queue(port->pBufferQueue, h);
  tsem_up(port->pBufferSem);
}

// Serves a burst or a capture request of channel c; true when a live frame
// went to the JPEG encoder (which then releases it).
bool feed_jpeg(Private* p, int c, const OMX_BUFFERHEADERTYPE* in, bool burst) {
  OMX_BUFFERHEADERTYPE* jb = take_jpeg_buffer(p, c);
  if (!jb) return false;  // a request stays pending for the next frame
  if (!jb->pBuffer || jb->nAllocLen < kJpegKindOffset + 1) {
    OMX_ERROR("crashed fb output buffer!!\n");
    put_back_jpeg_buffer(p, c, jb);
    return false;
  }
  memcpy(jb->pBuffer, in->pBuffer, kFrameNameBytes);
  if (burst) {
    jb->pBuffer[kJpegKindOffset] = CAMERA_RENDER_JPEG_LIVE_FRAME;
  } else {
    const int32_t w = frame_width(p, c), h = frame_height(p, c);
    const uint64_t bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 3 / 2;
    if (w <= 0 || h <= 0 || w > kMaxFrameSide || h > kMaxFrameSide || p->capture_offset[c] + bytes > p->region_size) {
      OMX_ERROR("capture buffer %d cannot hold a %d x %d frame\n", c, w, h);
      omx_store(p->capture_request[c], 0);
      put_back_jpeg_buffer(p, c, jb);
      return false;
    }
    ZEL_Scaler_Plane src = frame_plane(read_word(in->pBuffer), w, h);
    ZEL_Scaler_Plane dst = frame_plane(p->capture[c].phys, w, h);
    if (ZEL_Scaler_Run_Job(p->scaler_fd, &src, &dst) != 0) {
      reopen_scaler(p, c, __func__);
      put_back_jpeg_buffer(p, c, jb);
      return false;
    }
    write_word(jb->pBuffer, p->capture[c].phys);
    write_word(jb->pBuffer + 4, addr_word(p->capture[c].map));
    omx_store(p->capture_request[c], 0);
    jb->pBuffer[kJpegKindOffset] = CAMERA_RENDER_JPEG_PRIVATE_COPY;
  }
  jb->nOffset = 0;
  jb->nTimeStamp = in->nTimeStamp;
  jb->nFilledLen = in->nFilledLen;
  p->ports[4 + c]->ReturnBufferFunction(p->ports[4 + c], jb);
  return burst;
}

// Copies the frame description that the video encoder needs: the fixed part
// and the G-sensor samples, as far as both buffers hold them.
void pass_frame_info(const OMX_BUFFERHEADERTYPE* in, OMX_BUFFERHEADERTYPE* out) {
  uint32_t samples = in->pBuffer[offsetof(CameraFrameInfo, sample_count)];
  if (samples > CAMERA_FRAME_MAX_SAMPLES) samples = CAMERA_FRAME_MAX_SAMPLES;
  size_t n = CAMERA_FRAME_INFO_FIXED_SIZE + samples * sizeof(GSensorSample);
  if (n > in->nAllocLen) n = in->nAllocLen;
  if (n > out->nAllocLen) n = out->nAllocLen;
  memcpy(out->pBuffer, in->pBuffer, n);
  out->nOffset = 0;
  out->nTimeStamp = in->nTimeStamp;
  out->nFilledLen = in->nFilledLen;
}

void omx_camera_render_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* in,
                                                    OMX_BUFFERHEADERTYPE* out) {
  Private* p = render_private(handle);
  const int c = in->nInputPortIndex == 1 ? 1 : 0;
  if (omx_load(p->stop)) {
    release_frame(p, c, in);
    in->nFilledLen = 0;
    out->nFilledLen = 0;
    ZEL_Sleep_Usec(kSettleUs);
    return;
  }
  if (!in->pBuffer || in->nAllocLen < CAMERA_FRAME_INFO_FIXED_SIZE || !out->pBuffer ||
      out->nAllocLen < CAMERA_FRAME_INFO_FIXED_SIZE) {
    OMX_ERROR("In %s, crashed input buffer!!\n", __func__);
    release_frame(p, c, in);
    in->nFilledLen = 0;
    return;
  }
  pthread_mutex_lock(&p->frame_mutex);
  const uint8_t* info = in->pBuffer;
  const uint32_t phys = read_word(info);
  uint8_t* pixels = camera_frame_pixels(reinterpret_cast<const CameraFrameInfo*>(info));

  // The text goes into the frame before it is shown, so that the preview
  // shows what the recording and the snapshots carry.
  if (c == 0 && p->osd[0] && pixels) {
    // The description is packed: its records are copied out before use.
    GpsRecord gps;
    RtcTime time;
    GSensorSample sample{};
    memcpy(&gps, info + offsetof(CameraFrameInfo, gps), sizeof gps);
    memcpy(&time, info + offsetof(CameraFrameInfo, rtc_time), sizeof time);
    memcpy(&sample, info + CAMERA_FRAME_INFO_FIXED_SIZE,
           in->nAllocLen >= CAMERA_FRAME_INFO_FIXED_SIZE + sizeof sample ? sizeof sample : 0);
    zel_osd_mix(p->osd[0], pixels, &gps, &sample, &time);
  }

  if (omx_load(p->blank) != 1) {
    omx_camera_render_component_DisplayFrame(p, c, phys);
  } else if (!omx_load(p->blank_drawn)) {
    omx_camera_render_component_DisplayFrame(p, c, phys);
    omx_store(p->blank_drawn, 1);
  }

  const bool burst = omx_load(p->burst[c]) != 0;
  if (burst)
    out->nFilledLen = 0;
  else
    pass_frame_info(in, out);
  bool handed_on = !burst;
  if (burst || omx_load(p->capture_request[c])) {
    if (feed_jpeg(p, c, in, burst)) handed_on = true;
  }
  // A burst frame that found no JPEG buffer reaches no one: its capture
  // buffer goes back to the camera here.
  if (!handed_on) release_frame(p, c, in);
  pthread_mutex_unlock(&p->frame_mutex);
  in->nFilledLen = 0;
}

// ---- The port loop --------------------------------------------------------------------

struct Served {
  omx_base_PortType* port = nullptr;
  OMX_BUFFERHEADERTYPE* held = nullptr;
  bool needs = true;
};

struct Pair {
  Served in;
  Served out;
};

bool any_flushed(const Private* p) {
  for (OMX_U32 i = 0; i < CAMERA_RENDER_PORT_COUNT; ++i)
    if (PORT_IS_BEING_FLUSHED(p->ports[i])) return true;
  return false;
}

bool stopped(const Private* p) {
  OMX_STATETYPE s = omx_load(p->state);
  return s == OMX_StateInvalid || s == OMX_StateLoaded;
}

bool loop_runs(const Private* p) {
  OMX_STATETYPE s = omx_load(p->state);
  OMX_U32 t = omx_load(p->transientState);
  return s == OMX_StateIdle || s == OMX_StateExecuting || s == OMX_StatePause || t == OMX_TransStateLoadedToIdle ||
         t == OMX_TransStateExecutingToIdle;
}

void give_back(Served& s) {
  s.port->ReturnBufferFunction(s.port, s.held);
  s.held = nullptr;
  s.needs = true;
}

// Gives back what the thread holds on flushed ports, and the frames still
// queued on a flushed input: every frame that leaves unprocessed is released
// to its camera first, then travels back empty. Ports 4 and 5 hold nothing
// between frames, but their flushes are answered here too.
void flush_handshake(Private* p, Pair* pairs) {
  pthread_mutex_lock(&p->flush_mutex);
  while (any_flushed(p)) {
    pthread_mutex_unlock(&p->flush_mutex);
    for (int c = 0; c < 2; ++c) {
      Served& in = pairs[c].in;
      if (PORT_IS_BEING_FLUSHED(in.port)) {
        if (in.held) {
          if (in.held->nFilledLen > 0) release_frame(p, c, in.held);
          in.held->nFilledLen = 0;
          in.held->nFlags = 0;
          give_back(in);
        }
        while (tsem_count(in.port->pBufferSem) > 0) {
          tsem_down(in.port->pBufferSem);
          auto* h = static_cast<OMX_BUFFERHEADERTYPE*>(dequeue(in.port->pBufferQueue));
          if (!h) continue;
          if (h->nFilledLen > 0) release_frame(p, c, h);
          h->nFilledLen = 0;
          h->nOffset = 0;
          h->nFlags = 0;
          in.port->ReturnBufferFunction(in.port, h);
        }
      }
      Served& out = pairs[c].out;
      if (PORT_IS_BEING_FLUSHED(out.port) && out.held) give_back(out);
    }
    tsem_up(p->flush_all_condition);
    tsem_down(p->flush_condition);
    pthread_mutex_lock(&p->flush_mutex);
  }
  pthread_mutex_unlock(&p->flush_mutex);
}

bool can_take(const Served& s) { return s.needs && tsem_count(s.port->pBufferSem) > 0; }

// The two channels are independent streams: the thread waits only when
// neither pair has a buffer to take or a pair of buffers to work on.
bool wait_for_work(Private* p, const Pair* pairs) {
  if (stopped(p)) return false;
  bool work = false;
  for (int c = 0; c < 2; ++c) {
    const Pair& q = pairs[c];
    if (can_take(q.in) || can_take(q.out) || (q.in.held && q.out.held)) work = true;
  }
  if (!work && !any_flushed(p)) tsem_down(p->bMgmtSem);
  return !stopped(p);
}

void take(Private* p, Served& s, bool input) {
  if (!can_take(s)) return;
  tsem_down(s.port->pBufferSem);
  auto* h = static_cast<OMX_BUFFERHEADERTYPE*>(dequeue(s.port->pBufferQueue));
  if (!h) {
    if (input)
      OMX_ERROR("Had NULL input buffer!!\n");
    else
      OMX_ERROR("Had NULL fb output buffer!! op is=%d,iq=%d\n", tsem_count(s.port->pBufferSem),
                getquenelem(s.port->pBufferQueue));
    return;
  }
  if (checkHeader(h, sizeof(OMX_BUFFERHEADERTYPE)) != OMX_ErrorNone) {
    if (input)
      OMX_ERROR("In %s, crashed input buffer!!\n", __func__);
    else
      OMX_ERROR("crashed fb output buffer!!\n");
    omx_base_component_event(p, OMX_EventError, OMX_ErrorBadParameter, s.port->sPortParam.nPortIndex, nullptr);
    // A supplier's own header would only come straight back: it is dropped.
    if (!PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(s.port)) s.port->ReturnBufferFunction(s.port, h);
    return;
  }
  s.held = h;
  s.needs = false;
}

// One pair's turn: a frame with an output buffer at hand is worked on in
// Executing and released to its camera in any other state.
void serve_pair(Private* p, OMX_COMPONENTTYPE* handle, Pair& q, int c) {
  // An empty input without flags carries nothing that must meet an output.
  if (q.in.held && q.in.held->nFilledLen == 0 && q.in.held->nFlags == 0) give_back(q.in);
  if (!q.in.held || !q.out.held) return;
  OMX_BUFFERHEADERTYPE* ib = q.in.held;
  OMX_BUFFERHEADERTYPE* ob = q.out.held;
  if (ib->nFilledLen > 0) {
    if (omx_load(p->state) == OMX_StateExecuting && p->BufferMgmtCallback) {
      p->BufferMgmtCallback(handle, ib, ob);
    } else {
      release_frame(p, c, ib);
      ib->nFilledLen = 0;
    }
  }
  if (ib->nFlags != 0) {
    ob->nFlags |= ib->nFlags;
    ib->nFlags = 0;
  }
  if ((ob->nFlags & OMX_BUFFERFLAG_EOS) && !omx_load(p->bEosReported)) {
    omx_base_component_event(p, OMX_EventBufferFlag, ob->nOutputPortIndex, ob->nFlags, nullptr);
    omx_store(p->bEosReported, 1);
  }
  if (ob->nFilledLen > 0 || (ob->nFlags & OMX_BUFFERFLAG_EOS)) give_back(q.out);
  if (ib->nFilledLen == 0) give_back(q.in);
}

// A frame that the input port refuses (flushing, disabled, stopping) stays
// with the camera source, which puts its buffer back empty: the frame is
// released to the camera here, as the render will never pass it on.
OMX_ERRORTYPE send_input_buffer(omx_base_PortType* port, OMX_BUFFERHEADERTYPE* h) {
  Private* p = render_private(port->standCompContainer);
  const int c = port->sPortParam.nPortIndex == 1 ? 1 : 0;
  const bool frame = h && h->nFilledLen > 0 && h->pBuffer && h->nAllocLen >= kFrameNameBytes;
  const uint8_t index = frame ? h->pBuffer[offsetof(CameraFrameInfo, buffer_index)] : 0;
  OMX_ERRORTYPE err = base_port_SendBufferFunction(port, h);
  if (err != OMX_ErrorNone && frame)
    omx_base_component_event(p, OMX_EventVendorFrameDone, static_cast<OMX_U32>(c), index, nullptr);
  return err;
}

// ---- Parameters and configuration ----------------------------------------------------

// Bits per pixel of the colour formats 1 to 38.
constexpr uint8_t kColorBits[38] = {1,  8,  12, 16, 16, 16, 16, 18, 18, 19, 24, 24, 24, 25, 32, 32, 12, 12, 12,
                                    12, 12, 16, 16, 16, 16, 16, 16, 16, 12, 8,  10, 8,  4,  4,  8,  16, 24, 32};

OMX_ERRORTYPE set_parameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Private* p = render_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  OMX_ERRORTYPE err;
  switch (index) {
    case OMX_IndexParamPortDefinition: {
      auto* def = static_cast<OMX_PARAM_PORTDEFINITIONTYPE*>(structure);
      // Checked first: a refused definition must not change a port in use.
      err = omx_base_component_ParameterSanityCheck(handle, def->nPortIndex, def, sizeof *def);
      if (err == OMX_ErrorNone) {
        OMX_VIDEO_PORTDEFINITIONTYPE& v = p->ports[def->nPortIndex]->sPortParam.format.video;
        v.nFrameWidth = def->format.video.nFrameWidth;
        v.nFrameHeight = def->format.video.nFrameHeight;
        v.nBitrate = def->format.video.nBitrate;
        v.xFramerate = def->format.video.xFramerate;
        v.bFlagErrorConcealment = def->format.video.bFlagErrorConcealment;
        err = omx_base_component_SetParameter(handle, index, structure);
      }
      if (err != OMX_ErrorNone) {
        fprintf(stderr, "$$$-%d ", __LINE__);
        fprintf(stderr, "%s (line %d): Call base SetParameter failed!\n", __func__, __LINE__);
      }
      return err;
    }
    case OMX_IndexParamVideoPortFormat: {
      auto* f = static_cast<OMX_VIDEO_PARAM_PORTFORMATTYPE*>(structure);
      err = omx_base_component_ParameterSanityCheck(handle, f->nPortIndex, f, sizeof *f);
      if (err != OMX_ErrorNone) {
        fprintf(stderr, "$$$-%d ", __LINE__);
        fprintf(stderr, "In %s Parameter Check Error=%x\n", __func__, static_cast<unsigned>(err));
        return err;
      }
      if (static_cast<int64_t>(f->nPortIndex) >= ZEL_Camera_Config_Get_Camera_Count()) return OMX_ErrorBadPortIndex;
      if (f->eCompressionFormat != OMX_VIDEO_CodingUnused) return OMX_ErrorUnsupportedSetting;
      auto* port = static_cast<omx_base_video_PortType*>(p->ports[f->nPortIndex]);
      port->sVideoParam.eColorFormat = f->eColorFormat;
      port->sVideoParam.xFramerate = f->xFramerate;
      OMX_VIDEO_PORTDEFINITIONTYPE& v = port->sPortParam.format.video;
      const OMX_U32 color = static_cast<OMX_U32>(f->eColorFormat);
      v.nStride = color >= 1 && color <= 38 ? static_cast<OMX_S32>(v.nFrameWidth * kColorBits[color - 1] / 8) : 0;
      v.nSliceHeight = v.nFrameHeight;
      return OMX_ErrorNone;
    }
    default: return omx_base_component_SetParameter(handle, index, structure);
  }
}

OMX_ERRORTYPE get_parameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Private* p = render_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  if (index != OMX_IndexParamVideoPortFormat) return omx_base_component_GetParameter(handle, index, structure);
  auto* f = static_cast<OMX_VIDEO_PARAM_PORTFORMATTYPE*>(structure);
  OMX_ERRORTYPE err = checkHeader(f, sizeof *f);
  if (err != OMX_ErrorNone) return err;
  if (static_cast<int64_t>(f->nPortIndex) >= ZEL_Camera_Config_Get_Camera_Count() ||
      f->nPortIndex >= CAMERA_RENDER_PORT_COUNT)
    return OMX_ErrorBadPortIndex;
  memcpy(f, &static_cast<omx_base_video_PortType*>(p->ports[f->nPortIndex])->sVideoParam, sizeof *f);
  return OMX_ErrorNone;
}

int32_t read_i32(const void* structure, size_t word) {
  int32_t v;
  memcpy(&v, static_cast<const uint8_t*>(structure) + word * 4, sizeof v);
  return v;
}

void choose_display_mode(Private* p, ZEL_DisplayMode* payload) {
  const int rear = ZEL_ETC_Get_Rear_Camera_Attach();
  const int32_t channels = zel_status_load(&ZelCameraStatusBlock::rec_channel_count);
  fprintf(stderr, "plug-in count = %d, rec_ch_count = %d\n", rear, channels);
  int32_t mode = 0, channel = -1;
  if (rear >= 2 && channels >= 2) {
    switch (zel_status_load(&ZelCameraStatusBlock::preview_selector)) {
      case 1:
        mode = 7;
        channel = 1;
        break;
      case 2: break;
      case 3: mode = 1; break;
      default:
        mode = 7;
        channel = 0;
        break;
    }
  }
  payload->nMode = mode;
  payload->nChannel = channel;
  pthread_mutex_lock(&p->frame_mutex);
  p->display_mode = mode;
  if (mode == 7) p->main_channel = channel;
  if (mode == 7 && (p->output == kOutputExternal || p->output == kOutputComposite) && p->overlay_fd >= 0) {
    ZEL_Overlay_Set_Disable(p->overlay_fd);
    close_fd(&p->overlay_fd, ZEL_Overlay_Close);
  }
  pthread_mutex_unlock(&p->frame_mutex);
  fprintf(stderr, "[%s] [%d] display mode : %d display_ch %d\n", __func__, __LINE__, mode, channel);
}

void select_output(Private* p, const ZEL_ExternalOutput& o) {
  pthread_mutex_lock(&p->frame_mutex);
  if (o.nOutput == kOutputExternal || o.nOutput == kOutputComposite) p->output = o.nOutput;
  if (o.nOutput == kOutputLcd) p->output = kOutputLcd;
  if (p->output == kOutputLcd) {
    p->screen_w = p->overlay_info.height;
    p->screen_h = p->overlay_info.width;
  } else {
    p->screen_w = o.nWidth;
    p->screen_h = o.nHeight;
  }
  fprintf(stderr, "[%s] [%d] Ext mode:%d, ext size:%d x %d\n", __func__, __LINE__, p->output, p->screen_w, p->screen_h);
  pthread_mutex_unlock(&p->frame_mutex);
}

void set_for_channel(OMX_U32* flags, int32_t channel, OMX_U32 value) {
  if (channel == 0 || channel == 2) omx_store(flags[0], value);
  if (channel == 1 || channel == 2) omx_store(flags[1], value);
}

OMX_ERRORTYPE set_config(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Private* p = render_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  switch (static_cast<OMX_U32>(index)) {
    case static_cast<OMX_U32>(OMX_IndexVendorConfigStop): {
      OMX_U32 stop;
      memcpy(&stop, static_cast<const uint8_t*>(structure) + ZEL_STOP_RECORD_HOLD_OFFSET, sizeof stop);
      omx_store(p->stop, stop);
      // A frame in progress ends before the flag is answered.
      pthread_mutex_lock(&p->frame_mutex);
      pthread_mutex_unlock(&p->frame_mutex);
      return OMX_ErrorNone;
    }
    case static_cast<OMX_U32>(OMX_IndexVendorConfigSnapshot):
      set_for_channel(p->capture_request, read_i32(structure, 0), 1);
      return OMX_ErrorNone;
    case static_cast<OMX_U32>(OMX_IndexVendorConfigAutoCapture): {
      ZEL_AutoCapture a;
      memcpy(&a, structure, sizeof a);
      set_for_channel(p->burst, a.nChannel, static_cast<OMX_U32>(a.nEnable));
      return OMX_ErrorNone;
    }
    case static_cast<OMX_U32>(OMX_IndexVendorConfigDisplayMode):
      choose_display_mode(p, static_cast<ZEL_DisplayMode*>(structure));
      return OMX_ErrorNone;
    case static_cast<OMX_U32>(OMX_IndexVendorConfigBlank):
      pthread_mutex_lock(&p->frame_mutex);
      omx_store(p->blank, static_cast<OMX_U32>(read_i32(structure, 0)));
      omx_store(p->blank_drawn, 0);
      pthread_mutex_unlock(&p->frame_mutex);
      return OMX_ErrorNone;
    case static_cast<OMX_U32>(OMX_IndexVendorConfigExternalOutput): {
      ZEL_ExternalOutput o;
      memcpy(&o, structure, sizeof o);
      // A size that an external output would use must be one the scalers
      // take; anything else would overflow the window arithmetic.
      const bool sized = o.nWidth > 0 && o.nHeight > 0 && o.nWidth <= kMaxFrameSide && o.nHeight <= kMaxFrameSide;
      if (o.nOutput != kOutputLcd && !sized) {
        pthread_mutex_lock(&p->frame_mutex);
        const bool uses_size = o.nOutput == kOutputExternal || o.nOutput == kOutputComposite || p->output != kOutputLcd;
        pthread_mutex_unlock(&p->frame_mutex);
        if (uses_size) return OMX_ErrorBadParameter;
      }
      select_output(p, o);
      return OMX_ErrorNone;
    }
    default: return omx_base_component_SetConfig(handle, index, structure);
  }
}

OMX_ERRORTYPE get_config(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Private* p = render_private(handle);
  if (index != OMX_IndexVendorConfigBlank) return omx_base_component_GetConfig(handle, index, structure);
  if (!structure) return OMX_ErrorBadParameter;
  pthread_mutex_lock(&p->frame_mutex);
  const int32_t blank = static_cast<int32_t>(omx_load(p->blank));
  omx_store(p->blank_drawn, 0);
  pthread_mutex_unlock(&p->frame_mutex);
  memcpy(structure, &blank, sizeof blank);
  return OMX_ErrorNone;
}

// ---- Lifecycle ------------------------------------------------------------------------

void destroy_osd(Private* p) {
  for (zel_osd_ctx_t*& ctx : p->osd) {
    if (ctx) zel_osd_deinit(ctx);
    ctx = nullptr;
  }
}

OMX_ERRORTYPE message_handler(OMX_COMPONENTTYPE* handle, omx_component_message* message) {
  Private* p = render_private(handle);
  if (message->messageType == OMX_CommandStateSet) {
    const OMX_STATETYPE state = omx_load(p->state);
    if (message->messageParam == OMX_StateExecuting && state == OMX_StateIdle) {
      for (int c = 0; c < 2; ++c)
        if (!p->osd[c]) p->osd[c] = zel_osd_init(frame_width(p, c), frame_height(p, c));
      pthread_mutex_lock(&p->frame_mutex);
      OMX_ERRORTYPE err = omx_camera_render_component_driver_Init(p);
      pthread_mutex_unlock(&p->frame_mutex);
      if (err != OMX_ErrorNone) {
        OMX_ERROR("In %s Video Sink Init Failed Error=%x\n", __func__, static_cast<unsigned>(err));
        omx_base_component_event(p, OMX_EventError, err, 0, nullptr);
        return err;
      }
    } else if (message->messageParam == OMX_StateLoaded && state == OMX_StateIdle) {
      destroy_osd(p);
      pthread_mutex_lock(&p->frame_mutex);
      driver_deinit(p);
      pthread_mutex_unlock(&p->frame_mutex);
    }
  }
  return omx_base_component_MessageHandler(handle, message);
}

OMX_ERRORTYPE destructor(OMX_COMPONENTTYPE* handle) {
  Private* p = render_private(handle);
  // The base goes first: it ends the threads that use the ports, the devices
  // and the frame mutex.
  OMX_ERRORTYPE err = omx_base_filter_Destructor(handle);
  destroy_osd(p);
  driver_deinit(p);
  if (p->ports) {
    for (OMX_U32 i = 0; i < CAMERA_RENDER_PORT_COUNT; ++i)
      if (p->ports[i] && p->ports[i]->destructor)
        p->ports[i]->destructor(p->ports[i]);
      else
        free(p->ports[i]);
    free(p->ports);
    p->ports = nullptr;
  }
  pthread_mutex_destroy(&p->frame_mutex);
  return err;
}

}  // namespace

void* omx_camera_render_component_BufferMgmtFunction(void* arg) {
  OMX_COMPONENTTYPE* handle = static_cast<OMX_COMPONENTTYPE*>(arg);
  Private* p = render_private(handle);
  Pair pairs[2];
  for (int c = 0; c < 2; ++c) {
    pairs[c].in.port = p->ports[c];
    pairs[c].out.port = p->ports[2 + c];
  }
  while (loop_runs(p)) {
    flush_handshake(p, pairs);
    if (!wait_for_work(p, pairs)) break;
    for (Pair& q : pairs) {
      take(p, q.in, true);
      take(p, q.out, false);
    }
    // No wait on the state while paused: a frame that arrives then must go
    // back to its camera at once, so the thread keeps waiting for buffers.
    // Outputs are only sent on in Executing, so they stay where they are.
    for (int c = 0; c < 2; ++c) serve_pair(p, handle, pairs[c], c);
  }
  return nullptr;
}

OMX_ERRORTYPE omx_camera_render_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  if (!handle) return OMX_ErrorBadParameter;
  if (!handle->pComponentPrivate) {
    handle->pComponentPrivate = calloc(1, sizeof(Private));
    if (!handle->pComponentPrivate) {
      fprintf(stderr, "[%s] [%d] [%s][%s] Allocation Failed!!\n", __func__, __LINE__, name ? name : "", __func__);
      return OMX_ErrorInsufficientResources;
    }
  }
  Private* p = static_cast<Private*>(handle->pComponentPrivate);
  p->instance = name && strcmp(name, CAMERA_RENDER_NAME_0) == 0 ? 0 : 1;
  OMX_ERRORTYPE err = omx_base_filter_Constructor(handle, name);
  if (err != OMX_ErrorNone) return err;
  p->BufferMgmtFunction = omx_camera_render_component_BufferMgmtFunction;
  p->BufferMgmtCallback = omx_camera_render_component_BufferMgmtCallback;
  p->sPortTypesParam[OMX_PortDomainIndexVideo].nPorts = CAMERA_RENDER_PORT_COUNT;
  p->sPortTypesParam[OMX_PortDomainIndexVideo].nStartPortNumber = 0;
  p->mem_fd = p->scaler_fd = p->graphic_fd = p->overlay_fd = p->composite_fd = p->fb_fd = -1;
  p->main_channel = -1;
  p->aspect_mode = kAspectFill;
  p->blank = 1;
  p->blank_drawn = 0;
  pthread_mutex_init(&p->frame_mutex, nullptr);
  // From here on the destructor can undo everything.
  p->destructor = destructor;

  p->ports = static_cast<omx_base_PortType**>(calloc(CAMERA_RENDER_PORT_COUNT, sizeof(omx_base_PortType*)));
  if (!p->ports) return OMX_ErrorInsufficientResources;
  for (OMX_U32 i = 0; i < CAMERA_RENDER_PORT_COUNT; ++i) {
    err = base_video_port_Constructor(handle, &p->ports[i], i, i < 2 ? OMX_TRUE : OMX_FALSE);
    if (err != OMX_ErrorNone) return err;
    p->ports[i]->sPortParam.nBufferSize = CAMERA_RENDER_BUFFER_SIZE;
    if (i < 2) p->ports[i]->SendBufferFunction = send_input_buffer;
  }
  handle->GetParameter = get_parameter;
  handle->SetParameter = set_parameter;
  handle->GetConfig = get_config;
  handle->SetConfig = set_config;
  p->messageHandler = message_handler;
  return OMX_ErrorNone;
}
