// Display device helpers: picture requests to the LCD controller and the
// composite output, the video overlay, the memory-to-memory scaler and the
// graphic engine shared by the users of one process.
//
// Each wrapper fills one driver record (board/display.h, board/scaler.h) from
// a caller record and issues one ioctl. Opens are read-write, non-blocking.
#pragma once

#include <cstdint>

#include "board/display.h"
#include "board/scaler.h"

// Picture request: the three planes (physical addresses), where to show it,
// the frame and the shown image size, the layer and whether it is shown.
struct ZEL_Disp_Image_Request {
  int32_t y_addr;
  int32_t u_addr;
  int32_t v_addr;
  int32_t offset_x;
  int32_t offset_y;
  int32_t frame_width;
  int32_t frame_height;
  int32_t image_width;
  int32_t image_height;
  int32_t layer;
  int32_t enable;
};
static_assert(sizeof(ZEL_Disp_Image_Request) == 44);

// The overlay's geometry record: x, y, width, height, FourCC.
using ZEL_Overlay_Geometry = board::display::OverlayGeometry;

// A picture for the overlay: its physical address, two unused words, the
// position, the size and the FourCC.
struct ZEL_Overlay_Image {
  int32_t addr;
  int32_t unused1;
  int32_t unused2;
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
  uint32_t format;
};
static_assert(sizeof(ZEL_Overlay_Image) == 32);

// One side of a scaler job: planes, frame size, crop window and format code
// (board/scaler.h).
struct ZEL_Scaler_Plane {
  int32_t y_addr;
  int32_t u_addr;
  int32_t v_addr;
  int32_t unused1;
  int32_t unused2;
  int32_t frame_width;
  int32_t frame_height;
  int32_t crop_x;
  int32_t crop_y;
  int32_t crop_width;
  int32_t crop_height;
  int32_t format;
};
static_assert(sizeof(ZEL_Scaler_Plane) == 48);

// A graphic-engine job: source crop and size, destination position and size,
// format codes and operation (board/scaler.h).
struct ZEL_Scaler_Param {
  int32_t crop_x;
  int32_t crop_y;
  int32_t crop_width;
  int32_t crop_height;
  int32_t src_width;
  int32_t src_height;
  int32_t dst_x;
  int32_t dst_y;
  int32_t dst_width;
  int32_t dst_height;
  int32_t src_format;
  int32_t dst_format;
  int32_t operation;
};
static_assert(sizeof(ZEL_Scaler_Param) == 52);

// ---- LCD controller and composite output ----------------------------------
int ZEL_Disp_Device_Open(const char* path);
// 0; -2 for a negative descriptor; -1 when the close fails.
int ZEL_Disp_Device_Close(int fd);
// 0, or -1 when the driver refuses the picture.
int ZEL_Disp_LCD_Image_Set(int fd, const ZEL_Disp_Image_Request* request);
int ZEL_Disp_LCD_Image_Set_Ch2(int fd, const ZEL_Disp_Image_Request* request);
int ZEL_Disp_LCD_Image_Reset(int fd, int layer);
int ZEL_Disp_Composite_Image_Set(int fd, const ZEL_Disp_Image_Request* request);
int ZEL_Disp_Composite_Image_Reset(int fd, int layer);

// ---- Overlay ------------------------------------------------------------------
int ZEL_Overlay_Open(const char* path);
int ZEL_Overlay_Close(int fd);
int ZEL_Overlay_Get_Info(int fd, ZEL_Overlay_Geometry* geometry);
int ZEL_Overlay_Set_Position(int fd, const ZEL_Overlay_Geometry* geometry);
int ZEL_Overlay_Queue_Image(int fd, const ZEL_Overlay_Image* image);
// 0; -2 for a negative descriptor; -3 when the driver refuses.
int ZEL_Overlay_Disable(int fd);
int ZEL_Overlay_Set_Disable(int fd);

// ---- Scaler ---------------------------------------------------------------------
int ZEL_Scaler_Open(const char* path);
int ZEL_Scaler_Close(int fd);
// One scale and colour conversion, waiting up to 400 ms for it; 0 or -1.
int ZEL_Scaler_Run_Job(int fd, const ZEL_Scaler_Plane* source, const ZEL_Scaler_Plane* destination);

// ---- Graphic engine shared within the process ---------------------------------
// The first open of the process creates the mutex that keeps the users' jobs
// apart; each open counts, and the last close destroys it. Closing a
// negative descriptor (an open that failed) changes nothing.
int zel_scaler_shared_open(const char* path);
void zel_scaler_shared_close(int fd);
// Scales and turns the picture at the source base into the destination base,
// under the shared mutex, waiting up to 400 ms; 0 or -1.
int zel_scaler_scale_frame(int fd, uint32_t src_base, uint32_t dst_base, const ZEL_Scaler_Param* param);
// Opens of the graphic engine not yet closed (0: the mutex does not exist).
int zel_scaler_shared_users();
