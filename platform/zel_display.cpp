/*
 * Copies picture, overlay and scaling requests into driver records and hands them to the devices
 * by ioctl. Picture calls build a record and pass it through send_picture; scaling calls start a
 * job and then wait for it in wait_for_job. The graphic engine part also keeps a process-wide user
 * count and a job mutex, both under g_shared_mutex, so that jobs from several threads run one
 * after the other.
 */
#include "platform/zel_display.h"

#include <fcntl.h>
#include <poll.h>

#include <memory>
#include <mutex>

#include "board/board.h"

namespace {

namespace bd = board::display;
namespace bs = board::scaler;

// Rounds up to a multiple of 16: 854 gives 864, while 720 stays 720. The sum is done unsigned,
// where overflow is defined.
int32_t round_up_16(int32_t v) { return static_cast<int32_t>((static_cast<uint32_t>(v) + 15u) & ~15u); }

// Layer, enable and output are arguments because some callers fix them instead of taking them from
// the request. The image width goes in unrounded.
bd::PictureUpdate picture_record(const ZEL_Disp_Image_Request& r, int32_t layer, int32_t enable, int32_t output) {
  bd::PictureUpdate rec{};
  rec.layer = layer;
  rec.enable = enable;
  rec.frame_width = round_up_16(r.frame_width);
  rec.frame_height = r.frame_height;
  rec.image_width = r.image_width;
  rec.image_height = r.image_height;
  rec.offset_x = r.offset_x;
  rec.offset_y = r.offset_y;
  rec.y_addr = r.y_addr;
  rec.u_addr = r.u_addr;
  rec.v_addr = r.v_addr;
  rec.format = bd::kPictureYuv422;
  rec.stride_height = r.frame_height;
  rec.stride = round_up_16(r.frame_width);
  rec.output = output;
  return rec;
}

bd::PictureUpdate reset_record(int32_t layer, int32_t output) {
  bd::PictureUpdate rec{};
  rec.layer = layer;
  rec.format = bd::kPictureYuv422;
  rec.output = output;
  return rec;
}

int send_picture(int fd, unsigned long request, bd::PictureUpdate rec) {
  return board_ioctl(fd, request, &rec) == 0 ? 0 : -1;
}

int open_rw(const char* path) { return board_open(path, O_RDWR | O_NONBLOCK); }

// Waits for a job whose record still asks for completion through poll.
int wait_for_job(int fd, int32_t completion) {
  // The callers pass the field as it stands after the run ioctl, which got the record by pointer.
  // If it no longer holds the poll value, the job counts as done.
  if (completion != bs::kCompletionPoll) return 0;
  struct pollfd p {
    fd, POLLIN, 0
  };
  // A timeout gives 0 and a failed poll a negative number; both end as -1, as does POLLERR.
  int n = board_poll(&p, 1, bs::kJobTimeoutMs);
  return n > 0 && (p.revents & POLLERR) == 0 ? 0 : -1;
}

// The graphic engine's shared state: the users' mutex exists while at least
// one open of the process is not closed.
std::mutex g_shared_mutex;
int g_shared_users = 0;
// Set exactly while g_shared_users is above 0. Being shared, it lets a running job outlive the
// last close.
std::shared_ptr<std::mutex> g_job_mutex;

}  // namespace

// ---- LCD controller and composite output ----------------------------------------

int ZEL_Disp_Device_Open(const char* path) { return open_rw(path); }

int ZEL_Disp_Device_Close(int fd) {
  if (fd < 0) return -2;
  return board_close(fd) == 0 ? 0 : -1;
}

// The layer is sent as enabled; the request's enable field is not read here.
int ZEL_Disp_LCD_Image_Set(int fd, const ZEL_Disp_Image_Request* request) {
  if (!request) return -1;
  return send_picture(fd, bd::kLcdPictureUpdate, picture_record(*request, request->layer, 1, bd::kOutputLcd));
}

// Layer 2, enabled, whatever the request says about either.
int ZEL_Disp_LCD_Image_Set_Ch2(int fd, const ZEL_Disp_Image_Request* request) {
  if (!request) return -1;
  return send_picture(fd, bd::kLcdPictureUpdate, picture_record(*request, 2, 1, bd::kOutputLcd));
}

int ZEL_Disp_LCD_Image_Reset(int fd, int layer) {
  return send_picture(fd, bd::kLcdPictureUpdate, reset_record(layer, bd::kOutputLcd));
}

// Unlike the LCD calls, this one passes the request's enable on.
int ZEL_Disp_Composite_Image_Set(int fd, const ZEL_Disp_Image_Request* request) {
  if (!request) return -1;
  return send_picture(fd, bd::kCompositePictureUpdate,
                      picture_record(*request, request->layer, request->enable, bd::kOutputComposite));
}

int ZEL_Disp_Composite_Image_Reset(int fd, int layer) {
  return send_picture(fd, bd::kCompositePictureUpdate, reset_record(layer, bd::kOutputComposite));
}

// ---- Overlay ----------------------------------------------------------------------

int ZEL_Overlay_Open(const char* path) { return open_rw(path); }

int ZEL_Overlay_Close(int fd) {
  if (fd < 0) return -2;
  return board_close(fd) == 0 ? 0 : -1;
}

int ZEL_Overlay_Get_Info(int fd, ZEL_Overlay_Geometry* geometry) {
  if (!geometry) return -1;
  return board_ioctl(fd, bd::kOverlayGetInfo, geometry) == 0 ? 0 : -1;
}

int ZEL_Overlay_Set_Position(int fd, const ZEL_Overlay_Geometry* geometry) {
  if (!geometry) return -1;
  ZEL_Overlay_Geometry g = *geometry;
  return board_ioctl(fd, bd::kOverlaySetPosition, &g) == 0 ? 0 : -1;
}

int ZEL_Overlay_Queue_Image(int fd, const ZEL_Overlay_Image* image) {
  if (!image) return -1;
  ZEL_Overlay_Geometry g{image->x, image->y, image->width, image->height, image->format};
  // The geometry goes before the address; if it is refused, no picture is pushed.
  if (board_ioctl(fd, bd::kOverlayQueueGeometry, &g) != 0) return -1;
  int32_t addr = image->addr;
  return board_ioctl(fd, bd::kOverlayPush, &addr) == 0 ? 0 : -1;
}

int ZEL_Overlay_Disable(int fd) {
  if (fd < 0) return -2;
  return board_ioctl(fd, bd::kOverlayDisable, 0ul) == 0 ? 0 : -3;
}

// Same request as ZEL_Overlay_Disable, but without the descriptor check and with -1 as the failure
// code.
int ZEL_Overlay_Set_Disable(int fd) { return board_ioctl(fd, bd::kOverlayDisable, 0ul) == 0 ? 0 : -1; }

// ---- Scaler -------------------------------------------------------------------------

int ZEL_Scaler_Open(const char* path) {
  if (!path) return -1;
  return open_rw(path);
}

int ZEL_Scaler_Close(int fd) {
  if (fd < 0) return -1;
  return board_close(fd) == 0 ? 0 : -1;
}

int ZEL_Scaler_Run_Job(int fd, const ZEL_Scaler_Plane* source, const ZEL_Scaler_Plane* destination) {
  if (fd < 0 || !source || !destination) return -1;
  bs::ScalerJob job{};
  job.completion = bs::kCompletionPoll;
  job.src_y = source->y_addr;
  job.src_u = source->u_addr;
  job.src_v = source->v_addr;
  job.src_format = source->format;
  job.src_width = source->frame_width;
  job.src_height = source->frame_height;
  job.src_left = source->crop_x;
  job.src_top = source->crop_y;
  // The driver record takes edges, not sizes: crop_x 16 with crop_width 640 gives left 16 and
  // right 656.
  job.src_right = source->crop_x + source->crop_width;
  job.src_bottom = source->crop_y + source->crop_height;
  job.dst_y = destination->y_addr;
  job.dst_u = destination->u_addr;
  job.dst_v = destination->v_addr;
  job.dst_format = destination->format;
  job.dst_width = destination->frame_width;
  job.dst_height = destination->frame_height;
  job.dst_left = destination->crop_x;
  job.dst_top = destination->crop_y;
  job.dst_right = destination->crop_x + destination->crop_width;
  job.dst_bottom = destination->crop_y + destination->crop_height;
  if (board_ioctl(fd, bs::kScalerRun, &job) != 0) return -1;
  return wait_for_job(fd, job.completion);
}

// ---- Graphic engine ---------------------------------------------------------------

int zel_scaler_shared_open(const char* path) {
  if (!path) return -1;
  int fd = open_rw(path);
  if (fd < 0) return -1;  // descriptor 0 is a descriptor like any other
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  if (g_shared_users++ == 0) g_job_mutex = std::make_shared<std::mutex>();
  return fd;
}

void zel_scaler_shared_close(int fd) {
  // A failed open was never counted: closing it must not take the mutex
  // away from the users that are still open.
  if (fd < 0) return;
  board_close(fd);
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  // Keeps the count from going below 0 when an uncounted descriptor is closed.
  if (g_shared_users == 0) return;
  if (--g_shared_users == 0) g_job_mutex.reset();  // a job still running keeps its copy
}

int zel_scaler_shared_users() {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  return g_shared_users;
}

int zel_scaler_scale_frame(int fd, uint32_t src_base, uint32_t dst_base, const ZEL_Scaler_Param* param) {
  if (fd < 0 || !param) return -1;
  const uint32_t src_area = static_cast<uint32_t>(param->src_width) * static_cast<uint32_t>(param->src_height);
  const uint32_t dst_area = static_cast<uint32_t>(param->dst_width) * static_cast<uint32_t>(param->dst_height);
  const bool quarter_turn = param->operation == bs::kOpRotate90 || param->operation == bs::kOpRotate270;

  bs::GraphicJob job{};
  job.completion = bs::kCompletionPoll;
  job.src_y = static_cast<int32_t>(src_base);
  // The source planes lie back to back: 1280 x 720 has 921600 pixels, so U starts at base + 921600
  // and V at base + 1152000.
  job.src_u = static_cast<int32_t>(src_base + src_area);
  job.src_v = static_cast<int32_t>(src_base + src_area * 5u / 4u);
  job.src_format = param->src_format;
  job.src_width = param->src_width;
  job.src_height = param->src_height;
  job.crop_x = param->crop_x;
  job.crop_y = param->crop_y;
  job.crop_width = param->crop_width;
  job.crop_height = param->crop_height;
  // Destination chroma planes start on multiples of 8. With base 0 and 90 x 50 the area is 4500,
  // so U moves up to 4504; V would follow at 5629 and moves to 5632.
  const uint32_t dst_u = (dst_base + dst_area + 7u) & ~7u;
  job.dst_y = static_cast<int32_t>(dst_base);
  job.dst_u = static_cast<int32_t>(dst_u);
  job.dst_v = static_cast<int32_t>((dst_u + dst_area / 4u + 7u) & ~7u);
  job.dst_format = param->dst_format;
  // A quarter turn swaps the sides: 320 x 240 in the parameters goes out as 240 x 320. The area,
  // and so the plane offsets, stay the same.
  job.dst_width = quarter_turn ? param->dst_height : param->dst_width;
  job.dst_height = quarter_turn ? param->dst_width : param->dst_height;
  job.dst_x = param->dst_x;
  job.dst_y_pos = param->dst_y;
  // Values outside 2 to 7 go out as 0.
  job.operation = param->operation >= 2 && param->operation <= 7 ? param->operation : 0;

  std::shared_ptr<std::mutex> jobs;
  {
    std::lock_guard<std::mutex> lock(g_shared_mutex);
    // Only the pointer is copied under g_shared_mutex; holding that lock during the job would
    // block opens and closes until it ended.
    jobs = g_job_mutex;
  }
  static std::mutex unshared;  // a descriptor not opened through the shared open
  // Held through the ioctl and the wait, so jobs under the same mutex do not overlap. jobs is
  // declared before guard and so destroyed after it, which keeps the mutex alive until it is
  // unlocked.
  std::lock_guard<std::mutex> guard(jobs ? *jobs : unshared);
  if (board_ioctl(fd, bs::kGraphicRun, &job) != 0) return -1;
  return wait_for_job(fd, job.completion);
}
