// The cameras of the emulated board, /dev/video0 to /dev/video3.
//
// Each answers the standard V4L2 capture interface of the system's
// linux/videodev2.h: QUERYCAP, G_FMT/S_FMT (YVU420, YUYV, NV12), REQBUFS (up
// to 16 memory-mapped buffers), QUERYBUF, mmap, QBUF, DQBUF, STREAMON and
// STREAMOFF. The buffers lie in the "camera" region of the emulated physical
// memory and each buffer's offset is its physical address, so a frame reads
// the same through /dev/mem, the VPU and the buffer's own mapping. Mappings
// land in the low 4 GiB of the address space where the host allows it.
//
// The sensor runs at its frame rate from STREAMON on, paced by the wall
// clock: frame k is due one period after frame k - 1, goes into the oldest
// queued buffer and is stamped with the CLOCK_REALTIME time it was due. A
// frame that finds no queued buffer is lost, and its number is appended to
// "/.board/camera/videoN.lost" (the numbers start at 0 at each STREAMON).
// DQBUF blocks until a frame is done, at most the dequeue time-out (then
// EIO).
//
// The 4:2:0 pictures are filled in the plane order the system reads them:
// Y, then U, then V (also for YVU420).
#pragma once

#include <linux/videodev2.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "board/emu/device.h"

namespace board::emu {

class Camera : public Device {
 public:
  enum class Scene {
    kMoving,           // changes every frame, the frame number and the
                       // stamp (below) drawn in; the blue-difference plane
                       // of /dev/video0 averages about 128, that of the
                       // other cameras about 64
    kStillThenObject,  // a still picture; an object starts moving at the onset
  };
  // The object of kStillThenObject: a white square of a quarter of the
  // picture height, first at (width / 8, height / 4); from the onset on it
  // moves kObjectStep pixels to the right per frame (wrapping).
  static constexpr uint32_t kObjectStep = 4;

  // The stamp of a moving-scene picture, for readers outside the programs:
  // a 64-bit word drawn as 4 rows of 16 square blocks (bit 63 first, row by
  // row, left to right), a set bit luma kStampInk and a clear one
  // kStampPaper. Its fields, from bit 63 down: the camera's index (4 bits),
  // the frame number modulo 2^24 (24), the capture time in milliseconds of
  // CLOCK_REALTIME modulo 2^32 (32) and a check nibble, the exclusive or of
  // the fifteen nibbles above it and 0x5. The block side is the largest of
  // 16, 8, 4 and 2 with which the strip fits the picture; the strip's top
  // left corner is at x 0 and y the first multiple of the side below the
  // frame number's digits (stamp_origin_y). A block of 16 lies on the
  // encoder's macroblock grid and so comes out of it flat.
  static constexpr uint8_t kStampInk = 235, kStampPaper = 16;
  static constexpr uint32_t kStampColumns = 16, kStampRows = 4;
  static uint32_t stamp_side(uint32_t width, uint32_t height);
  static uint32_t stamp_origin_y(uint32_t width, uint32_t height);
  static uint64_t stamp_word(uint32_t camera, uint32_t frame, uint64_t capture_ms);

  explicit Camera(const std::string& path);
  ~Camera() override;
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;

  // ---- Board settings and test hooks ----
  // An absent camera: stat and open of the node fail (ENOENT / ENODEV).
  void set_present(bool present);
  // A sensor that runs at this rate whatever VIDIOC_S_PARM asks (without it
  // the sensor takes any rate from 1 to kMaxFrameRate, 30 until asked); used
  // from the next STREAMON.
  void set_frame_rate(uint32_t fps);
  static constexpr uint32_t kMaxFrameRate = 30;
  // How long a DQBUF waits for a frame before it fails with EIO (1 s).
  void set_dequeue_timeout(std::chrono::milliseconds timeout);
  // After after_frames more frames have been captured, the sensor delivers
  // nothing for duration, then resumes. A new stall replaces one in progress:
  // stall(0ms) ends it.
  void stall(std::chrono::milliseconds duration, uint32_t after_frames = 0);
  // The picture; for kStillThenObject the object moves in every frame due
  // at or after onset (counted from STREAMON).
  void set_scene(Scene scene, std::chrono::milliseconds onset = std::chrono::milliseconds(0));

  // ---- What the driver saw ----
  bool is_open();
  bool streaming();
  uint32_t frames_captured();
  uint32_t frames_lost();
  uint32_t buffer_count();
  // Buffers queued to the driver and not yet dequeued (waiting or filled).
  uint32_t buffers_in_driver();
  v4l2_pix_format format();
  // The sensor's frame number of a filled picture, read back from its Y plane
  // (-1 when none is drawn there).
  static int read_frame_number(const uint8_t* y, uint32_t width, uint32_t height);

  // ---- Between the device and its open file ----
  int ioctl(const void* owner, unsigned long request, void* arg, bool nonblocking);
  void* mmap(void* addr, size_t len, int prot, int flags, off_t offset);
  void release(const void* owner);
  bool stat_node(struct stat* st, int* result);

 private:
  struct Buffer {
    uint32_t phys = 0;
    uint32_t length = 0;
    bool queued = false;  // in the driver (waiting or done)
    v4l2_buffer record{};
  };
  using Clock = std::chrono::steady_clock;

  int query_cap(v4l2_capability* cap);
  int set_format(v4l2_format* f);
  int set_parameters(v4l2_streamparm* p);
  int request_buffers(const void* owner, v4l2_requestbuffers* r);
  int query_buffer(v4l2_buffer* b);
  int queue_buffer(v4l2_buffer* b);
  int dequeue_buffer(std::unique_lock<std::mutex>& lock, v4l2_buffer* b, bool nonblocking);
  int stream(bool on, const int* type);
  void free_buffers();
  void capture_due_frames(Clock::time_point now);
  void fill(Buffer& buf, uint32_t frame, std::chrono::nanoseconds since_start, uint64_t capture_ms);
  void draw_stamp(uint8_t* luma, uint32_t step, uint32_t frame, uint64_t capture_ms);
  void fill_buffer_record(const Buffer& buf, uint32_t index, v4l2_buffer* b) const;

  const int index_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool present_ = true;
  uint32_t fps_ = 30;
  bool fixed_rate_ = false;  // set_frame_rate: S_PARM no longer changes fps_
  std::chrono::milliseconds dequeue_timeout_{1000};
  Scene scene_ = Scene::kMoving;
  std::chrono::milliseconds onset_{0};
  uint32_t stall_after_ = 0;
  std::chrono::milliseconds stall_for_{0};
  bool stall_armed_ = false;
  Clock::time_point stall_until_{};

  int opens_ = 0;
  const void* owner_ = nullptr;  // the open that requested the buffers
  v4l2_pix_format fmt_{};
  std::vector<Buffer> buffers_;
  std::deque<uint32_t> waiting_;  // queued, empty
  std::deque<uint32_t> done_;     // filled, to dequeue
  bool streaming_ = false;
  Clock::time_point start_{};
  std::chrono::system_clock::time_point start_wall_{};
  std::chrono::nanoseconds period_{};
  int64_t next_slot_ = 1;  // the sensor's next frame time, in periods from STREAMON
  uint32_t sequence_ = 0;
  uint32_t captured_ = 0;
  uint32_t lost_ = 0;
};

}  // namespace board::emu
