// Pictures in emulated physical memory, for the display and scaler devices:
// plane layouts by format code, bounds-checked plane pointers, scaling and
// colour conversion (libswscale), quarter turns and mirrors of our own, and
// the Y4M dump through which a person can watch what a device shows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/emu/queued_writer.h"

namespace board::emu {

// A pixel layout. Plane i holds samples of `bytes[i]` bytes, subsampled by
// 1 << hshift[i] across and 1 << vshift[i] down.
enum class Layout { Yuv422p, Yuv420p, Nv12, Rgb565, Yuv444p };

struct Picture {
  Layout layout = Layout::Yuv444p;
  int width = 0;
  int height = 0;
  uint8_t* plane[3] = {nullptr, nullptr, nullptr};
  int stride[3] = {0, 0, 0};
};

int plane_count(Layout l);
// Lines of plane i of a picture h lines high, and its bytes for a luma stride.
int plane_lines(Layout l, int i, int h);
int plane_stride(Layout l, int i, int luma_stride);

// Resolves a picture of width x height whose planes start at the given
// physical addresses, with a luma stride (0: the natural one for the width).
// False when any plane reaches outside the physical space.
bool phys_picture(Layout l, int width, int height, const uint32_t addr[3], int luma_stride, Picture* out);
// The planes following each other from one physical address.
bool phys_picture_contiguous(Layout l, int width, int height, uint32_t addr, Picture* out);

// The part [x, x + w) x [y, y + h) of a picture (x and y are rounded down to
// the chroma grid).
Picture crop(const Picture& p, int x, int y, int w, int h);

// Scales and converts src into dst (both fully); false when libswscale refuses.
// The scaler set up for a geometry and pair of formats is kept for the next
// picture of the same kind (an output scales every picture alike), so a
// stream of pictures costs no allocation per picture.
bool scale(const Picture& src, const Picture& dst);

// A picture with its own memory.
struct OwnedPicture {
  OwnedPicture() = default;
  OwnedPicture(Layout l, int w, int h);
  // Gives it another layout and size, keeping the memory it already holds
  // when that is large enough.
  void reshape(Layout l, int w, int h);
  Picture pic;
  std::vector<uint8_t> bytes;
};

// Graphic-engine turns of a 4:4:4 picture: 0 none, 2 mirror left-right,
// 3 mirror top-bottom, 4 rotate 180, 5 rotate 90 clockwise, 7 rotate 270.
// The result goes into out, whose memory is reused.
void turn(const Picture& src444, int operation, OwnedPicture* out);

// What an output shows, written frame by frame as YUV4MPEG2 (4:4:4) to a
// file under the board root. The canvas keeps its size for the whole file.
// Beside the dump ("x.y4m"), "x.times" gets one line per frame: the frame's
// number in the dump (from 0) and the wall-clock time (CLOCK_REALTIME, µs)
// at which it was shown, so that timing can be judged from outside.
// The files are written off the caller's thread (board/emu/queued_writer.h):
// a slow disk makes the dump late, not the picture. When the writer holds
// all it may, the caller waits, and the times file ends in "#" lines that
// tell each wait ("# waited <µs> us before <frame>").
class Y4mDump {
 public:
  // Names the file (a device path under the root, "" stops dumping).
  void set_path(const std::string& device_path);
  // The file named by ZEL_DISPLAY_DUMP ("/.board/display/<name>.y4m") when
  // that variable is set and no path was named.
  void set_default_name(const std::string& name) { default_name_ = name; }
  bool active();
  // Starts a frame of the canvas size, black.
  void begin(int width, int height);
  // Draws a picture at (x, y) of the frame (clipped to it).
  void draw(const Picture& p, int x, int y);
  // Hands the frame to the writer.
  void end();
  // Test hooks: every frame's write takes at least ms (a disk that stalls;
  // ZEL_DISPLAY_DUMP_STALL_MS gives it to a program), and a return once
  // every frame ended so far is in the files.
  void set_write_stall_ms(int ms);
  static void flush();
  ~Y4mDump();

 private:
  struct Files;
  void close_locked();
  std::mutex mutex_;
  std::string path_;
  bool path_set_ = false;
  std::string default_name_;
  std::shared_ptr<Files> files_;
  int stall_ms_ = 0;
  uint64_t frames_ = 0;
  WaitReport waits_;         // the caller's waits for the writer
  std::string report_;       // their text, as the times file ends
  int64_t shown_at_us_ = 0;  // when the frame being drawn was taken
  int file_w_ = 0, file_h_ = 0;
  int w_ = 0, h_ = 0;
  std::vector<uint8_t> canvas_;
  OwnedPicture drawn_;  // the picture being drawn, in 4:4:4
};

}  // namespace board::emu
