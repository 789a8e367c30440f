// Framebuffer, backlight and what the outputs show (their Y4M dumps).
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/emu/display.h"
#include "board/emu/physmem.h"
#include "board/emu/sysfs.h"
#include "platform/zel_display.h"
#include "platform/zel_fb.h"
#include "tests/support/board_root.h"
#include "tests/support/run_tool.h"

namespace {

namespace bd = board::display;
using board::emu::device;
using board::emu::phys_ptr;

class OutputTest : public zeltest::BoardRootTest {
 protected:
  uint8_t* fb_memory(size_t len) { return phys_ptr(board::emu::phys_region("fb_video")->base, len); }
};

TEST_F(OutputTest, ScreenInformationAndDepth) {
  int fd = ZEL_FB_Open("/dev/fb0");
  ASSERT_GE(fd, 0);
  fb_var_screeninfo var{};
  fb_fix_screeninfo fix{};
  ASSERT_EQ(ZEL_FB_Get_VScreenInfo(fd, &var), 0);
  ASSERT_EQ(ZEL_FB_Get_FScreenInfo(fd, &fix), 0);
  EXPECT_EQ(var.xres, 480u);
  EXPECT_EQ(var.yres, 800u);
  EXPECT_EQ(var.bits_per_pixel, 32u);
  EXPECT_EQ(fix.smem_start, board::emu::phys_region("fb_video")->base);
  EXPECT_EQ(fix.line_length, 480u * 4);

  EXPECT_EQ(ZEL_FB_Set_Bpp(0, "/dev/fb0"), 0);
  ASSERT_EQ(ZEL_FB_Get_FScreenInfo(fd, &fix), 0);
  EXPECT_EQ(fix.line_length, 480u * 2);
  EXPECT_EQ(ZEL_FB_Set_Bpp(1, "/dev/fb0"), 0);
  EXPECT_EQ(device<board::emu::FbDevice>("/dev/fb0")->var().bits_per_pixel, 32u);
  EXPECT_EQ(ZEL_FB_Set_Bpp(1, "/dev/nofb"), -1);

  var.xres = 1024;  // the panel's size is fixed
  EXPECT_EQ(ZEL_FB_Put_VScreenInfo(fd, &var), -1);
  EXPECT_EQ(ZEL_FB_Pan_Display(fd, 800), 0);
  EXPECT_EQ(ZEL_FB_Pan_Display(fd, 801), -1);  // beyond the second page
  EXPECT_EQ(ZEL_FB_Pan_Display(fd, -1), -1);   // an offset that would wrap past 2^32
  EXPECT_EQ(device<board::emu::FbDevice>("/dev/fb0")->var().yoffset, 800u);
  EXPECT_EQ(ZEL_FB_Close(fd), 0);
  EXPECT_EQ(ZEL_FB_Close(-1), -2);
}

TEST_F(OutputTest, ClearAndDoubleBuffer) {
  const size_t page = 480u * 800 * 4;
  uint8_t* mem = fb_memory(page * 2 + 16);
  ASSERT_NE(mem, nullptr);
  memset(mem, 0xab, page * 2 + 16);
  EXPECT_EQ(ZEL_FB_Clear_Screen("/dev/fb0"), 0);
  EXPECT_EQ(mem[0], 0);
  EXPECT_EQ(mem[page - 1], 0);
  EXPECT_EQ(mem[page], 0xab);  // only the visible screen
  EXPECT_EQ(ZEL_FB_Clear_Screen("/dev/nofb"), -1);

  for (size_t i = 0; i < page; ++i) mem[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(ZEL_FB_Double_Buffer(800, 0), 0);
  EXPECT_EQ(memcmp(mem, mem + page, page), 0);
  auto fb = device<board::emu::FbDevice>("/dev/fb0");
  EXPECT_EQ(fb->var().yoffset, 800u);
  EXPECT_EQ(ZEL_FB_Double_Buffer(0, 1), 0);
  EXPECT_EQ(fb->var().yoffset, 0u);
  EXPECT_EQ(ZEL_FB_Double_Buffer(900, 0), -1);  // a second page of 900 lines does not fit
  EXPECT_EQ(fb->var().yoffset, 0u);
}

TEST_F(OutputTest, BacklightWritesItsAttribute) {
  auto fs = board::emu::sysfs();
  EXPECT_EQ(ZEL_Backlight_Off(), 1);
  EXPECT_EQ(ZEL_Backlight_On(), 1);
  EXPECT_EQ(fs->writes(bd::kBacklightBrightness), (std::vector<std::string>{"0", "255"}));
  EXPECT_EQ(ZEL_Sysfs_Write("/sys/class/leds/nosuch/brightness", "1", 1), 0);
}

// ---- dumps ---------------------------------------------------------------------------

struct Y4m {
  int width = 0, height = 0;
  std::vector<std::vector<uint8_t>> frames;  // Y, then U, then V planes
  int at(size_t frame, int plane, int x, int y) const {
    return frames[frame][static_cast<size_t>(plane) * width * height + static_cast<size_t>(y) * width + x];
  }
};

long long wall_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

Y4m read_y4m(const std::string& text) {
  Y4m out;
  size_t eol = text.find('\n');
  if (eol == std::string::npos || sscanf(text.c_str(), "YUV4MPEG2 W%d H%d", &out.width, &out.height) != 2) return out;
  EXPECT_NE(text.substr(0, eol).find("C444"), std::string::npos);
  size_t pos = eol + 1;
  const size_t frame = static_cast<size_t>(out.width) * out.height * 3;
  while (text.compare(pos, 6, "FRAME\n") == 0 && pos + 6 + frame <= text.size()) {
    out.frames.emplace_back(text.begin() + static_cast<long>(pos + 6),
                            text.begin() + static_cast<long>(pos + 6 + frame));
    pos += 6 + frame;
  }
  return out;
}

// A flat 4:2:2 planar picture with contiguous planes, as the overlay takes it.
void write_flat_422(uint32_t base, int w, int h, int y, int u, int v) {
  uint8_t* p = phys_ptr(base, static_cast<size_t>(w) * h * 2);
  ASSERT_NE(p, nullptr);
  memset(p, y, static_cast<size_t>(w) * h);
  memset(p + w * h, u, static_cast<size_t>(w) * h / 2);
  memset(p + w * h * 3 / 2, v, static_cast<size_t>(w) * h / 2);
}

TEST_F(OutputTest, OverlayDumpShowsThePushedPictures) {
  const uint32_t pic = 0x43000000;
  write_flat_422(pic, 64, 32, 180, 90, 200);
  auto ov = device<board::emu::OverlayDevice>("/dev/overlay");
  ov->dump_to("/out/overlay.y4m");
  int fd = ZEL_Overlay_Open("/dev/overlay");
  ASSERT_GE(fd, 0);
  ZEL_Overlay_Image image{int32_t(pic), 0, 0, 100, 200, 64, 32, bd::kOverlay422P};
  const long long before_us = wall_us();
  ASSERT_EQ(ZEL_Overlay_Queue_Image(fd, &image), 0);
  image.x = 0;
  image.y = 780;  // partly below the panel: clipped
  ASSERT_EQ(ZEL_Overlay_Queue_Image(fd, &image), 0);
  image.x = 0x7ffffff0;  // far off the panel: nothing of it shows
  ASSERT_EQ(ZEL_Overlay_Queue_Image(fd, &image), 0);
  image.y = 200;
  image.x = 450;  // over the right edge: clipped
  ASSERT_EQ(ZEL_Overlay_Queue_Image(fd, &image), 0);
  ZEL_Overlay_Close(fd);

  board::emu::Y4mDump::flush();  // the dump's writer has written every frame shown
  Y4m y4m = read_y4m(root.read_file("/out/overlay.y4m"));
  ASSERT_EQ(y4m.width, 480);
  ASSERT_EQ(y4m.height, 800);
  ASSERT_EQ(y4m.frames.size(), 4u);
  EXPECT_EQ(y4m.at(0, 0, 100, 200), 180);
  EXPECT_EQ(y4m.at(0, 0, 163, 231), 180);
  EXPECT_EQ(y4m.at(0, 1, 130, 210), 90);
  EXPECT_EQ(y4m.at(0, 2, 130, 210), 200);
  EXPECT_EQ(y4m.at(0, 0, 99, 200), 16);  // black around the picture
  EXPECT_EQ(y4m.at(0, 0, 164, 200), 16);
  EXPECT_EQ(y4m.at(1, 0, 10, 799), 180);
  EXPECT_EQ(y4m.at(1, 0, 100, 210), 16);  // each frame shows the screen as it is now
  EXPECT_EQ(y4m.at(2, 0, 10, 799), 16);
  EXPECT_EQ(y4m.at(3, 0, 449, 210), 16);
  EXPECT_EQ(y4m.at(3, 0, 450, 210), 180);
  EXPECT_EQ(y4m.at(3, 0, 479, 231), 180);
  EXPECT_EQ(y4m.at(3, 0, 0, 211), 16);  // nothing wraps to the next row

  // Beside the dump: each frame's number and the wall-clock time it was shown.
  std::istringstream times(root.read_file("/out/overlay.times"));
  unsigned long long n = 0;
  long long at = 0, last = before_us;
  for (unsigned long long want = 0; want < 4; ++want) {
    ASSERT_TRUE(times >> n >> at);
    EXPECT_EQ(n, want);
    EXPECT_GE(at, last);
    last = at;
  }
  EXPECT_LE(last, wall_us());
  EXPECT_FALSE(times >> n);
}

// The dump is written off the caller's thread: on a disk that stalls, the
// pictures are taken at once and reach the file later, all of them and in
// order. Only once the writer holds all it may does the caller wait, and
// each wait is told at the end of the times file, behind the frame lines
// that the readers of the file read.
TEST_F(OutputTest, AFullDumpWriterMakesTheCallerWaitAndTheTimesFileTellsIt) {
  const uint32_t pic = 0x43000000;
  auto ov = device<board::emu::OverlayDevice>("/dev/overlay");
  ov->dump_to("/out/overlay.y4m");
  ov->dump_write_stall(20);
  int fd = ZEL_Overlay_Open("/dev/overlay");
  ASSERT_GE(fd, 0);
  // More frames than the writer holds (48 MB: 43 frames of the panel).
  constexpr int kFrames = 60;
  for (int i = 0; i < kFrames; ++i) {
    write_flat_422(pic, 64, 32, 16 + 3 * i, 128, 128);
    ZEL_Overlay_Image image{int32_t(pic), 0, 0, 0, 0, 64, 32, bd::kOverlay422P};
    ASSERT_EQ(ZEL_Overlay_Queue_Image(fd, &image), 0);
  }
  ZEL_Overlay_Close(fd);
  board::emu::Y4mDump::flush();

  Y4m y4m = read_y4m(root.read_file("/out/overlay.y4m"));
  ASSERT_EQ(y4m.frames.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(y4m.at(i, 0, 10, 10), 16 + 3 * i) << "frame " << i;
  std::istringstream times(root.read_file("/out/overlay.times"));
  unsigned long long n = 0;
  long long at = 0;
  for (unsigned long long want = 0; want < kFrames; ++want) {
    ASSERT_TRUE(times >> n >> at);
    EXPECT_EQ(n, want);
  }
  EXPECT_FALSE(times >> n) << "the report is not read as a frame";
  times.clear();
  std::string line, report;
  int waits = 0;
  while (std::getline(times, line)) {
    if (line.empty()) continue;
    report += line + "\n";
    ASSERT_EQ(line[0], '#') << report;
    long long us = 0;
    unsigned long long before = 0;
    if (sscanf(line.c_str(), "# waited %lld us before %llu", &us, &before) == 2) {
      ++waits;
      EXPECT_GT(us, 0) << line;
      EXPECT_GE(before, 40u) << "the writer was full before it held 40 frames: " << line;
      EXPECT_LT(before, static_cast<unsigned long long>(kFrames)) << line;
    }
  }
  EXPECT_GT(waits, 0) << "no wait told:\n" << report;
  EXPECT_NE(report.find("display dump: the caller waited for the writer"), std::string::npos) << report;
}

// Runs ffprobe on a file; its standard output.
std::string ffprobe(const std::string& path) {
  return zeltest::run_tool({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                            "stream=width,height,nb_read_frames", "-of", "csv=p=0", path})
      .out;
}

TEST_F(OutputTest, OutputsDumpWhenTheSettingAsks) {
  setenv("ZEL_DISPLAY_DUMP", "1", 1);
  ASSERT_EQ(zel_extend_output_client_open(), 0);
  ASSERT_EQ(zel_extend_output_client_settvmode(1), 0);
  zel_extend_output_client_close();

  // A 4:2:2 picture with explicit planes, as the render hands it over.
  const uint32_t y = 0x43000000, u = y + 64 * 48, v = u + 64 * 48 / 2;
  uint8_t* p = phys_ptr(y, 64 * 48 * 2);
  memset(p, 60, 64 * 48);
  memset(p + 64 * 48, 110, 64 * 48);
  ZEL_Disp_Image_Request req{int32_t(y), int32_t(u), int32_t(v), 40, 500, 64, 48, 64, 48, 2, 1};
  int comp = ZEL_Disp_Device_Open("/dev/composite");
  int fb = ZEL_FB_Open("/dev/fb0");
  ASSERT_GE(comp, 0);
  ASSERT_GE(fb, 0);
  ASSERT_EQ(ZEL_Disp_Composite_Image_Set(comp, &req), 0);
  ASSERT_EQ(ZEL_Disp_Composite_Image_Reset(comp, 2), 0);
  ASSERT_EQ(ZEL_Disp_LCD_Image_Set_Ch2(fb, &req), 0);
  ZEL_Disp_Device_Close(comp);
  ZEL_FB_Close(fb);
  unsetenv("ZEL_DISPLAY_DUMP");

  board::emu::Y4mDump::flush();
  Y4m c = read_y4m(root.read_file("/.board/display/composite.y4m"));
  ASSERT_EQ(c.width, 720);
  ASSERT_EQ(c.height, 576);  // the TV standard in use
  ASSERT_EQ(c.frames.size(), 2u);
  EXPECT_EQ(c.at(0, 0, 40, 500), 60);
  EXPECT_EQ(c.at(0, 1, 103, 547), 110);
  EXPECT_EQ(c.at(1, 0, 40, 500), 16);  // the reset hid the layer
  Y4m f = read_y4m(root.read_file("/.board/display/fb0.y4m"));
  ASSERT_EQ(f.width, bd::kExternalWidth);
  ASSERT_EQ(f.frames.size(), 1u);
  EXPECT_EQ(f.at(0, 0, 70, 520), 60);
  // Standard tools read the dumps.
  EXPECT_EQ(ffprobe(root.path("/.board/display/composite.y4m")), "720,576,2\n");
}

}  // namespace
