/*
 * Drives the external output, the framebuffer, the baseband clock and sysfs attributes through
 * small open, ioctl and close steps. The client calls for the external output share one
 * process-wide descriptor, guarded by g_extout_mutex; until client_open has stored one, queries
 * and sets come back as -1. Clearing the screen, changing the depth, double buffering and setting
 * the clock open the device for themselves and close it before they return. The sysfs and
 * backlight writes report 1 for success and 0 for failure, unlike the other calls, where failure
 * is negative.
 */
#include "platform/zel_fb.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "board/board.h"
#include "board/clock.h"
#include "board/display.h"
#include "platform/zel_time.h"

namespace {

namespace bd = board::display;
namespace bc = board::clock;

constexpr const char* kExtoutPath = "/dev/extout_tiny_proc";
constexpr const char* kFbPath = "/dev/fb0";
constexpr const char* kBbClkPath = "/dev/zel-bb-clk";

// The external-output descriptor of the process; -1 while not open (0 is a
// descriptor like any other).
std::mutex g_extout_mutex;
int g_extout_fd = -1;

// The lock covers the read of the descriptor, not the ioctl made with it. While nothing is open
// this gives -1, which the get and set helpers answer with their own -1.
int extout_fd() {
  std::lock_guard<std::mutex> lock(g_extout_mutex);
  return g_extout_fd;
}

int close_result(int fd) { return board_close(fd) == 0 ? 0 : -1; }

}  // namespace

// ---- External output ----------------------------------------------------------------

int zel_extend_output_ioctl_open(const char* path) {
  if (!path) return -1;
  int fd = board_open(path, O_RDWR | O_NONBLOCK);
  return fd < 0 ? -1 : fd;
}

int zel_extend_output_ioctl_close(int fd) {
  if (fd < 0) return -1;
  return close_result(fd);
}

int zel_extend_output_ioctl_get(int fd, int item) {
  if (fd < 0) return -1;
  bd::ExtoutQuery q{item, 0};
  if (board_ioctl(fd, bd::kExtoutQuery, &q) != 0) return -1;
  return q.result;
}

int zel_extend_output_ioctl_set(int fd, int item, int value) {
  if (fd < 0) return -1;
  bd::ExtoutSet s{item, value};
  return board_ioctl(fd, bd::kExtoutSet, &s) == 0 ? 0 : -1;
}

int zel_extend_output_client_open() {
  std::lock_guard<std::mutex> lock(g_extout_mutex);
  // An open descriptor is kept, so repeated opens do not leak one. A failed open stores -1, and
  // the next call tries again.
  if (g_extout_fd < 0) g_extout_fd = zel_extend_output_ioctl_open(kExtoutPath);
  return 0;
}

int zel_extend_output_client_close() {
  std::lock_guard<std::mutex> lock(g_extout_mutex);
  if (g_extout_fd < 0) return 0;
  int r = zel_extend_output_ioctl_close(g_extout_fd);
  // Cleared even when the close failed, so the old number is not used again and the next open
  // starts afresh.
  g_extout_fd = -1;
  return r;
}

int zel_extend_output_client_getmode() { return zel_extend_output_ioctl_get(extout_fd(), bd::kExtoutItemMode); }

int zel_extend_output_client_gettvmode() { return zel_extend_output_ioctl_get(extout_fd(), bd::kExtoutItemTvStandard); }

int zel_extend_output_client_getplugstate() {
  return zel_extend_output_ioctl_get(extout_fd(), bd::kExtoutItemPlugState);
}

int zel_extend_output_client_setmode(int mode) {
  return zel_extend_output_ioctl_set(extout_fd(), bd::kExtoutItemMode, mode);
}

int zel_extend_output_client_settvmode(int standard) {
  return zel_extend_output_ioctl_set(extout_fd(), bd::kExtoutItemTvStandard, standard);
}

int zel_extend_output_client_setitem10(int value) {
  return zel_extend_output_ioctl_set(extout_fd(), bd::kExtoutItemSetting10, value);
}

int zel_extend_output_client_setitem11(int value) {
  return zel_extend_output_ioctl_set(extout_fd(), bd::kExtoutItemSetting11, value);
}

int zel_extend_output_client_getresolution(int* width, int* height) {
  if (!width || !height) return -1;
  // Mode 0 and a failed query (-1) match neither branch below and end at the error line.
  const int mode = zel_extend_output_client_getmode();
  if (mode == 1) {
    int fd = board_open(kFbPath, O_RDWR | O_NONBLOCK);
    if (fd < 0) return -1;
    bd::FbResolution res{};
    int r = board_ioctl(fd, bd::kFbGetResolution, &res);
    // Closed before the result is looked at, so both paths release the descriptor.
    board_close(fd);
    if (r != 0) return -1;  // a refused query leaves the outputs as they were
    *width = res.width;
    *height = res.height;
    return 0;
  }
  if (mode == 2) {
    switch (zel_extend_output_client_gettvmode()) {
      case 0:
        *width = 720;
        *height = 480;
        return 0;
      case 1:
        *width = 720;
        *height = 576;
        return 0;
      // Also taken when the query itself failed and gave -1.
      default: return -1;
    }
  }
  fprintf(stderr, "[%s] [%d] %s %d error~~~~\n", __func__, __LINE__, __func__, __LINE__);
  return -1;
}

// ---- Framebuffer ------------------------------------------------------------------------

int ZEL_FB_Open(const char* path) {
  if (!path) return -1;
  return board_open(path, O_RDWR | O_NONBLOCK);
}

int ZEL_FB_Close(int fd) {
  if (fd < 0) return -2;
  return close_result(fd);
}

int ZEL_FB_Get_VScreenInfo(int fd, struct fb_var_screeninfo* info) {
  if (!info) return -1;
  return board_ioctl(fd, FBIOGET_VSCREENINFO, info) == 0 ? 0 : -1;
}

int ZEL_FB_Put_VScreenInfo(int fd, struct fb_var_screeninfo* info) {
  if (!info) return -1;
  return board_ioctl(fd, FBIOPUT_VSCREENINFO, info) == 0 ? 0 : -1;
}

int ZEL_FB_Get_FScreenInfo(int fd, struct fb_fix_screeninfo* info) {
  if (!info) return -1;
  return board_ioctl(fd, FBIOGET_FSCREENINFO, info) == 0 ? 0 : -1;
}

int ZEL_FB_Pan_Display(int fd, int y_offset) {
  struct fb_var_screeninfo var {};
  // The pan request takes the whole screen record, so the current one is read first and only its y
  // offset is changed.
  if (ZEL_FB_Get_VScreenInfo(fd, &var) != 0) return -1;
  var.yoffset = static_cast<__u32>(y_offset);
  return board_ioctl(fd, FBIOPAN_DISPLAY, &var) == 0 ? 0 : -1;
}

int ZEL_FB_Clear_Screen(const char* path) {
  int fd = ZEL_FB_Open(path);
  if (fd < 0) return -1;
  struct fb_var_screeninfo var {};
  if (ZEL_FB_Get_VScreenInfo(fd, &var) != 0) {
    board_close(fd);
    return -1;
  }
  // Visible size in bytes: 1024 x 600 at 32 bits gives 2457600. A zero size skips the mapping and
  // takes the failure path.
  const size_t len = static_cast<size_t>(var.xres) * var.yres * (var.bits_per_pixel / 8);
  void* p = len ? board_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (p == MAP_FAILED) {
    board_close(fd);
    return -1;
  }
  memset(p, 0, len);
  board_munmap(p, len);
  return close_result(fd);
}

int ZEL_FB_Set_Bpp(int flag, const char* path) {
  int fd = ZEL_FB_Open(path);
  if (fd < 0) return -1;
  struct fb_var_screeninfo var {};
  int r = ZEL_FB_Get_VScreenInfo(fd, &var);
  if (r == 0) {
    var.bits_per_pixel = flag ? 32 : 16;
    r = ZEL_FB_Put_VScreenInfo(fd, &var);
  }
  int c = close_result(fd);
  // A failed ioctl wins over the close result; the descriptor is closed either way.
  return r != 0 ? -1 : c;
}

int ZEL_FB_Double_Buffer(int height, int delay) {
  int fd = ZEL_FB_Open(kFbPath);
  if (fd < 0) return -1;
  struct fb_fix_screeninfo fix {};
  struct fb_var_screeninfo var {};
  int r = ZEL_FB_Get_FScreenInfo(fd, &fix) == 0 && ZEL_FB_Get_VScreenInfo(fd, &var) == 0 ? 0 : -1;
  if (r == 0 && height > 0) {
    // A page is never shorter than the visible screen: height 480 on a screen of 600 lines gives
    // 600.
    const size_t page_lines = std::max<size_t>(static_cast<size_t>(height), var.yres);
    const size_t line = static_cast<size_t>(var.xres) * (var.bits_per_pixel / 8);
    const size_t page = line * page_lines;
    void* p = board_mmap(nullptr, page * 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      r = -1;
    } else {
      // The copy is made before the pan, so the second page already holds the picture when it
      // comes up.
      memcpy(static_cast<char*>(p) + page, p, page);
      var.yoffset = static_cast<__u32>(page_lines);
      r = board_ioctl(fd, FBIOPAN_DISPLAY, &var) == 0 ? 0 : -1;
      board_munmap(p, page * 2);
    }
  } else if (r == 0) {
    // The sleep takes microseconds: a delay of 5 becomes 50000, which is 50 ms.
    if (delay > 0) ZEL_Sleep_Usec(static_cast<useconds_t>(delay) * 10000);
    var.yoffset = 0;
    r = board_ioctl(fd, FBIOPAN_DISPLAY, &var) == 0 ? 0 : -1;
  }
  int c = close_result(fd);
  return r != 0 ? -1 : c;
}

// ---- Baseband clock ------------------------------------------------------------------------

int zel_bb_clk_open() {
  int fd = board_open(kBbClkPath, O_RDWR | O_NONBLOCK);
  return fd < 0 ? -1 : fd;
}

int zel_bb_clk_close(int fd) {
  if (fd < 0) return -1;
  return close_result(fd);
}

int zel_bb_clk_ioctl_mode(int fd, int mode) {
  unsigned long request;
  switch (mode) {
    case 0: request = bc::kBbClkMode0; break;
    case 1: request = bc::kBbClkMode1; break;
    // Other modes return before an ioctl is sent.
    default: return -1;
  }
  return board_ioctl(fd, request, 0ul) == 0 ? 0 : -1;
}

int zel_bb_clk_set_mode(int mode) {
  int fd = zel_bb_clk_open();
  if (fd < 0) return -1;
  // The result is the ioctl's; a failed close is not reported.
  int r = zel_bb_clk_ioctl_mode(fd, mode);
  zel_bb_clk_close(fd);
  return r;
}

int zel_bb_clk_set_level(int level) {
  // Checked first, so a level out of range never opens the device.
  if (level < 0 || level >= bc::kBbLevels) return -1;
  int fd = zel_bb_clk_open();
  if (fd < 0) return -1;
  int r = board_ioctl(fd, bc::kBbClkSetLevel, static_cast<unsigned long>(level)) == 0 ? 0 : -1;
  zel_bb_clk_close(fd);
  return r;
}

// ---- Sysfs and backlight -----------------------------------------------------------------

int ZEL_Sysfs_Write(const char* path, const char* text, size_t length) {
  // A null text is accepted only with length 0.
  if (!path || (!text && length)) return 0;
  int fd = board_open(path, O_RDWR);
  if (fd < 0) return 0;
  ssize_t n = board_write(fd, text, length);
  board_close(fd);
  // A short write counts as failure, as does -1.
  return n == static_cast<ssize_t>(length) ? 1 : 0;
}

int ZEL_Backlight_Off() { return ZEL_Sysfs_Write(bd::kBacklightBrightness, "0", 1); }

// Three characters without the terminating zero; the length must match the text.
int ZEL_Backlight_On() { return ZEL_Sysfs_Write(bd::kBacklightBrightness, "255", 3); }
