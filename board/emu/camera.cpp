/*
 * Plays a V4L2 capture driver for four camera nodes. Pictures are made on demand: a dequeue works
 * out which frame times have passed and draws those frames into waiting buffers, or counts them
 * lost when none waits. A buffer's index travels from waiting_ at queueing to done_ at capture and
 * leaves at dequeue, while its pixels stay in emulated physical memory that the program maps. The
 * format must be set before buffers are requested, and buffers must exist before the stream
 * starts. mutex_ guards all of this state.
 */
#include "board/emu/camera.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <algorithm>
#include <string>

#include "board/board.h"
#include "board/emu/physmem.h"
#include "board/emu/queued_writer.h"

namespace board::emu {

namespace {

constexpr uint32_t kMaxBuffers = 16;
constexpr uint32_t kMinSide = 16, kMaxWidth = 1920, kMaxHeight = 1080;
constexpr uint32_t kPage = 4096;
// White and black of limited-range luma; read_frame_number tells them apart at 128.
constexpr uint8_t kInk = 235, kPaper = 16;
constexpr int kDigits = 6;

// 3 x 5 digit glyphs, one row per 3 bits (bit 2 is the left column).
constexpr uint8_t kGlyphs[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

// Pixels per glyph dot, so that the number fits the picture.
uint32_t glyph_scale(uint32_t width, uint32_t height) {
  // A digit is 4 dots wide, gap included. At 1280 x 720 the width would allow 1276 / 24 = 53, so
  // the limit of 4 applies. The subtractions are unsigned and need sides of at least 4; set_format
  // keeps them at 16 or more.
  uint32_t s = std::min<uint32_t>(4, (width - 4) / (kDigits * 4));
  s = std::min<uint32_t>(s, (height - 4) / 5);
  return std::max<uint32_t>(s, 1);
}

// Returns whether (x, y) lies in the number's area; only then is on set, to ink or paper.
bool dot(uint32_t number, uint32_t scale, uint32_t x, uint32_t y, bool* on) {
  if (x < 2 || y < 2) return false;
  uint32_t gx = (x - 2) / scale, gy = (y - 2) / scale;
  if (gy >= 5 || gx >= kDigits * 4u) return false;
  uint32_t digit = gx / 4, col = gx % 4;
  if (col == 3) {
    *on = false;
    return true;
  }
  uint32_t value = number;
  // Drops the digits to the right of the wanted one. For number 1234 and digit 3, two divisions
  // leave 12, whose last digit 2 is the fourth of 001234.
  for (uint32_t i = digit + 1; i < kDigits; ++i) value /= 10;
  *on = (kGlyphs[value % 10][gy] >> (2 - col)) & 1;
  return true;
}

// Below the digits, on the grid of the stamp's blocks.
uint32_t stamp_origin_y_for(uint32_t side, uint32_t width, uint32_t height) {
  const uint32_t digits_end = 2 + 5 * glyph_scale(width, height) + 1;
  // Rounds up to a multiple of side: at 1280 x 720 the digits end at 2 + 20 + 1 = 23, and a side
  // of 16 gives 32.
  return (digits_end + side - 1) / side * side;
}

uint32_t image_size(uint32_t fourcc, uint32_t w, uint32_t h) {
  // YUYV takes two bytes a pixel, the other two formats one and a half: 1280 x 720 is 1382400
  // bytes.
  return fourcc == V4L2_PIX_FMT_YUYV ? w * h * 2 : w * h * 3 / 2;
}

// Where the frames a sensor lost are told, for a judge outside the program:
// one number a line, on the emulation's writer, so that telling never makes
// the sensor late.
QueuedWriter& loss_writer() {
  // Never deleted, so that it can still be used while other statics are being destroyed; the exit
  // handler drains it.
  static QueuedWriter* writer = [] {
    auto* w = new QueuedWriter(1u << 20);
    (void)atexit([] { loss_writer().drain(); });  // at most this one handler: it cannot fail
    return w;
  }();
  return *writer;
}

void tell_lost(int index, uint32_t frame) {
  std::string line = std::to_string(frame) + "\n";
  // The job holds copies of index and line, since it may run after this call has returned.
  loss_writer().post(line.size(), [index, line] {
    board_mkdirs("/.board/camera");
    const std::string path = "/.board/camera/video" + std::to_string(index) + ".lost";
    const int fd = board_open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, line.data(), line.size());  // a short note: one write or none
    (void)ignored;
    board_close(fd);
  });
}

}  // namespace

// The last character of the path is the camera's number: /dev/video2 gives 2.
Camera::Camera(const std::string& path) : index_(path.empty() ? 0 : path.back() - '0') {
  fmt_.width = 1280;
  fmt_.height = 720;
  fmt_.pixelformat = V4L2_PIX_FMT_YVU420;
  fmt_.field = V4L2_FIELD_NONE;
  fmt_.bytesperline = fmt_.width;
  fmt_.sizeimage = image_size(fmt_.pixelformat, fmt_.width, fmt_.height);
  fmt_.colorspace = V4L2_COLORSPACE_SMPTE170M;
}

Camera::~Camera() { free_buffers(); }

namespace {

// One opened file of a camera. Its address is the owner that request_buffers records and release
// compares, so closing the file that holds the buffers ends the stream, while closing another only
// lowers the open count. The shared pointer keeps the camera alive for as long as the file exists.
class CameraFile : public File {
 public:
  CameraFile(std::shared_ptr<Camera> dev, bool nonblocking) : dev_(std::move(dev)), nonblocking_(nonblocking) {}
  ~CameraFile() override { dev_->release(this); }
  int ioctl(unsigned long request, void* arg) override { return dev_->ioctl(this, request, arg, nonblocking_); }
  void* mmap(void* addr, size_t len, int prot, int flags, off_t offset) override {
    return dev_->mmap(addr, len, prot, flags, offset);
  }

 private:
  std::shared_ptr<Camera> dev_;
  bool nonblocking_;
};

}  // namespace

std::unique_ptr<File> Camera::open(const std::string&, int flags, mode_t) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!present_) {
      errno = ENODEV;
      return nullptr;
    }
    // Taken back in release, which the file's destructor calls.
    ++opens_;
  }
  return std::make_unique<CameraFile>(std::static_pointer_cast<Camera>(shared_from_this()), (flags & O_NONBLOCK) != 0);
}

// Returns true for an absent camera too, because the question has been answered; the outcome is in
// result and errno. The error is ENOENT, as for a missing node, whereas open reports ENODEV.
bool Camera::stat_node(struct stat* st, int* result) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!present_) {
    errno = ENOENT;
    *result = -1;
    return true;
  }
  memset(st, 0, sizeof *st);
  st->st_mode = S_IFCHR | 0660;
  st->st_rdev = makedev(81, static_cast<unsigned>(index_));
  st->st_nlink = 1;
  *result = 0;
  return true;
}

// ---- Settings and hooks -----------------------------------------------------------

void Camera::set_present(bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  present_ = present;
}

void Camera::set_frame_rate(uint32_t fps) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lower limit of 1 matters because stream divides by fps_. A running stream keeps its
  // period, and fixed_rate_ stops set_parameters from changing the rate afterwards.
  fps_ = std::clamp<uint32_t>(fps, 1, 240);
  fixed_rate_ = true;
}

void Camera::set_dequeue_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  dequeue_timeout_ = timeout;
}

void Camera::stall(std::chrono::milliseconds duration, uint32_t after_frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted from the frames captured so far: with after_frames 0 the stall begins at the next slot
  // that falls due.
  stall_after_ = captured_ + after_frames;
  stall_for_ = duration;
  stall_armed_ = true;
}

void Camera::set_scene(Scene scene, std::chrono::milliseconds onset) {
  std::lock_guard<std::mutex> lock(mutex_);
  scene_ = scene;
  onset_ = onset;
}

bool Camera::is_open() {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_ > 0;
}

bool Camera::streaming() {
  std::lock_guard<std::mutex> lock(mutex_);
  return streaming_;
}

// The count as of the latest dequeue: frames that fell due since then are added only when
// dequeue_buffer next catches up.
uint32_t Camera::frames_captured() {
  std::lock_guard<std::mutex> lock(mutex_);
  return captured_;
}

uint32_t Camera::frames_lost() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lost_;
}

uint32_t Camera::buffer_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint32_t>(buffers_.size());
}

// Buffers the program cannot use at the moment: those waiting for a picture and those filled but
// not yet dequeued.
uint32_t Camera::buffers_in_driver() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint32_t>(waiting_.size() + done_.size());
}

v4l2_pix_format Camera::format() {
  std::lock_guard<std::mutex> lock(mutex_);
  return fmt_;
}

uint32_t Camera::stamp_side(uint32_t width, uint32_t height) {
  // Tries blocks of 16, 8 and 4 pixels and takes the largest whose grid fits below the digits; 2
  // is the fallback and is not tested for fit.
  for (uint32_t side = 16; side > 2; side /= 2)
    if (side * kStampColumns <= width && stamp_origin_y_for(side, width, height) + side * kStampRows <= height)
      return side;
  return 2;
}

uint32_t Camera::stamp_origin_y(uint32_t width, uint32_t height) {
  return stamp_origin_y_for(stamp_side(width, height), width, height);
}

uint64_t Camera::stamp_word(uint32_t camera, uint32_t frame, uint64_t capture_ms) {
  // From the top: 4 bits of camera, 24 of frame number, 32 of milliseconds and 4 of check. Larger
  // values lose their upper bits, so the frame number returns to 0 after 16777215.
  uint64_t word = (static_cast<uint64_t>(camera & 0xF) << 60) | (static_cast<uint64_t>(frame & 0xFFFFFF) << 36) |
                  ((capture_ms & 0xFFFFFFFFu) << 4);
  uint64_t check = 0x5;
  // XORs the other 15 nibbles into the start value, so a single misread nibble shows. Camera 0,
  // frame 0 at time 0 still gets the check 5.
  for (int n = 1; n < 16; ++n) check ^= (word >> (4 * n)) & 0xF;
  return word | check;
}

// Reads the drawn digits back from a plane with one byte a pixel and rows of exactly width bytes,
// so YUYV data does not fit. Any cell that matches no glyph gives -1 for the whole number.
int Camera::read_frame_number(const uint8_t* y, uint32_t width, uint32_t height) {
  const uint32_t s = glyph_scale(width, height);
  if (2 + 5 * s > height || 2 + kDigits * 4 * s > width) return -1;
  int number = 0;
  for (int d = 0; d < kDigits; ++d) {
    int found = -1;
    for (int g = 0; g < 10 && found < 0; ++g) {
      bool match = true;
      for (uint32_t row = 0; row < 5 && match; ++row)
        for (uint32_t col = 0; col < 3 && match; ++col) {
          // Samples the middle of each dot, away from blurred edges. At scale 4 the top left dot
          // of the second digit is read at x = 2 + 16 + 2 = 20, y = 4.
          uint32_t px = 2 + (d * 4 + col) * s + s / 2, py = 2 + row * s + s / 2;
          bool on = y[py * width + px] > 128;
          match = on == (((kGlyphs[g][row] >> (2 - col)) & 1) != 0);
        }
      if (match) found = g;
    }
    if (found < 0) return -1;
    number = number * 10 + found;
  }
  return number;
}

// ---- The driver ---------------------------------------------------------------------

int Camera::ioctl(const void* owner, unsigned long request, void* arg, bool nonblocking) {
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  // Held for the whole request. Only dequeue_buffer is given the lock itself, because its wait has
  // to release the mutex for other threads.
  std::unique_lock<std::mutex> lock(mutex_);
  switch (request) {
    case VIDIOC_QUERYCAP: return query_cap(static_cast<v4l2_capability*>(arg));
    case VIDIOC_G_FMT: {
      v4l2_format* f = static_cast<v4l2_format*>(arg);
      // A wrong buffer type leaves the switch for the shared EINVAL at the end.
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) break;
      f->fmt.pix = fmt_;
      return 0;
    }
    case VIDIOC_S_FMT: return set_format(static_cast<v4l2_format*>(arg));
    case VIDIOC_G_PARM: {
      v4l2_streamparm* p = static_cast<v4l2_streamparm*>(arg);
      if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) break;
      memset(&p->parm, 0, sizeof p->parm);
      p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      p->parm.capture.timeperframe = {1, fps_};
      return 0;
    }
    case VIDIOC_S_PARM: return set_parameters(static_cast<v4l2_streamparm*>(arg));
    case VIDIOC_REQBUFS: return request_buffers(owner, static_cast<v4l2_requestbuffers*>(arg));
    case VIDIOC_QUERYBUF: return query_buffer(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_QBUF: return queue_buffer(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_DQBUF: return dequeue_buffer(lock, static_cast<v4l2_buffer*>(arg), nonblocking);
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: return stream(request == VIDIOC_STREAMON, static_cast<const int*>(arg));
    default: errno = ENOTTY; return -1;
  }
  errno = EINVAL;
  return -1;
}

int Camera::query_cap(v4l2_capability* cap) {
  memset(cap, 0, sizeof *cap);
  snprintf(reinterpret_cast<char*>(cap->driver), sizeof cap->driver, "zel-camera");
  snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "ZEL camera %d", index_);
  snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof cap->bus_info, "platform:video%d", index_);
  // Version 3.4.0 in the kernel's packed form.
  cap->version = (3u << 16) | (4u << 8);
  cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  // V4L2_CAP_DEVICE_CAPS tells the program that device_caps is filled in.
  cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
  return 0;
}

// As a sensor driver does: the nearest rate it can run is taken and written
// back; a running stream keeps its pace.
int Camera::set_parameters(v4l2_streamparm* p) {
  if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
    errno = EINVAL;
    return -1;
  }
  if (streaming_) {
    errno = EBUSY;
    return -1;
  }
  // Copied out first, because the memset below clears the caller's structure before the answer is
  // written into it.
  const v4l2_fract asked = p->parm.capture.timeperframe;
  // The rate is the inverse of the time per frame, rounded to the nearest: 1001/30000 s gives
  // (30000 + 500) / 1001 = 30. A zero in either field, or a rate fixed by set_frame_rate, keeps
  // the present rate, which is then reported back.
  if (!fixed_rate_ && asked.numerator != 0 && asked.denominator != 0)
    fps_ = std::clamp<uint32_t>((asked.denominator + asked.numerator / 2) / asked.numerator, 1, kMaxFrameRate);
  memset(&p->parm, 0, sizeof p->parm);
  p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
  p->parm.capture.timeperframe = {1, fps_};
  return 0;
}

int Camera::set_format(v4l2_format* f) {
  if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
    errno = EINVAL;
    return -1;
  }
  // Existing buffers were sized for the current format, so it stays locked until a request for 0
  // buffers or the owner's close frees them.
  if (!buffers_.empty()) {
    errno = EBUSY;
    return -1;
  }
  v4l2_pix_format& p = f->fmt.pix;
  // Like a sensor driver, the nearest format it can deliver.
  if (p.pixelformat != V4L2_PIX_FMT_YVU420 && p.pixelformat != V4L2_PIX_FMT_YUYV && p.pixelformat != V4L2_PIX_FMT_NV12)
    p.pixelformat = V4L2_PIX_FMT_YVU420;
  // Both sides are made even because chroma is sampled at half of each: 641 becomes 640.
  p.width = std::clamp(p.width, kMinSide, kMaxWidth) & ~1u;
  p.height = std::clamp(p.height, kMinSide, kMaxHeight) & ~1u;
  if (p.field != V4L2_FIELD_NONE && p.field != V4L2_FIELD_INTERLACED) p.field = V4L2_FIELD_NONE;
  p.bytesperline = p.pixelformat == V4L2_PIX_FMT_YUYV ? p.width * 2 : p.width;
  p.sizeimage = image_size(p.pixelformat, p.width, p.height);
  p.colorspace = V4L2_COLORSPACE_SMPTE170M;
  p.priv = 0;
  fmt_ = p;
  return 0;
}

// Empties both index queues along with the buffers, since an index left there would point past the
// end of buffers_.
void Camera::free_buffers() {
  for (Buffer& b : buffers_) phys_free(b.phys);
  buffers_.clear();
  waiting_.clear();
  done_.clear();
}

int Camera::request_buffers(const void* owner, v4l2_requestbuffers* r) {
  if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP) {
    errno = EINVAL;
    return -1;
  }
  // Buffers held by another open file are protected; once there are none, any file may request its
  // own.
  if (streaming_ || (owner_ && owner_ != owner && !buffers_.empty())) {
    errno = EBUSY;
    return -1;
  }
  // The old set goes first in every case, so a count of 0 simply frees it, and after ENOMEM no
  // buffer is left.
  free_buffers();
  owner_ = nullptr;
  const uint32_t wanted = std::min(r->count, kMaxBuffers);
  // Rounded up to whole pages for mapping: 1382400 bytes are 337.5 pages, so the buffer takes 338,
  // or 1384448 bytes.
  const uint32_t length = (fmt_.sizeimage + kPage - 1) / kPage * kPage;
  for (uint32_t i = 0; i < wanted; ++i) {
    uint32_t phys = phys_alloc("camera", length);
    if (!phys) break;  // the region is full: grant fewer
    Buffer b;
    b.phys = phys;
    b.length = length;
    buffers_.push_back(b);
  }
  if (wanted > 0 && buffers_.empty()) {
    errno = ENOMEM;
    return -1;
  }
  if (!buffers_.empty()) owner_ = owner;
  r->count = static_cast<uint32_t>(buffers_.size());
  return 0;
}

void Camera::fill_buffer_record(const Buffer& buf, uint32_t index, v4l2_buffer* b) const {
  *b = buf.record;
  b->index = index;
  b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b->memory = V4L2_MEMORY_MMAP;
  // The physical address doubles as the mmap offset, by which Camera::mmap finds the buffer again.
  b->m.offset = buf.phys;
  b->length = buf.length;
  b->flags = V4L2_BUF_FLAG_MAPPED | (buf.queued ? V4L2_BUF_FLAG_QUEUED : 0);
}

int Camera::query_buffer(v4l2_buffer* b) {
  if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= buffers_.size()) {
    errno = EINVAL;
    return -1;
  }
  fill_buffer_record(buffers_[b->index], b->index, b);
  return 0;
}

int Camera::queue_buffer(v4l2_buffer* b) {
  if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP || b->index >= buffers_.size() ||
      buffers_[b->index].queued) {
    errno = EINVAL;
    return -1;
  }
  // Stays set until the buffer is dequeued or the stream stops, so an index cannot stand in
  // waiting_ or done_ twice.
  buffers_[b->index].queued = true;
  waiting_.push_back(b->index);
  fill_buffer_record(buffers_[b->index], b->index, b);
  changed_.notify_all();
  return 0;
}

// Catches up with the clock, one slot at a time; needs the lock and a running stream. At 30 frames
// a second with one buffer waiting, a call 101 ms after the start finds three slots due: the first
// is drawn, the other two are lost.
void Camera::capture_due_frames(Clock::time_point now) {
  for (;;) {
    // Reckoned from the start rather than from the previous frame, so late calls do not make the
    // pace drift.
    const Clock::time_point due = start_ + period_ * next_slot_;
    if (due > now) return;
    const int64_t slot = next_slot_++;
    if (stall_armed_ && captured_ >= stall_after_) {
      stall_armed_ = false;
      stall_until_ = due + stall_for_;
    }
    // Skipped before sequence_ advances: a stalled slot uses up no frame number and is not counted
    // as lost. A lost frame does use one, so the program sees a gap in the sequence.
    if (due < stall_until_) continue;  // the sensor delivers nothing
    const uint32_t frame = sequence_++;
    if (waiting_.empty()) {
      ++lost_;
      tell_lost(index_, frame);
      continue;
    }
    const uint32_t index = waiting_.front();
    waiting_.pop_front();
    Buffer& buf = buffers_[index];
    // The time of the slot, not of the drawing, so timestamps stay a period apart even when one
    // call draws several frames.
    auto wall = start_wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(period_ * slot);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
    fill(buf, frame, period_ * slot, static_cast<uint64_t>(us / 1000));
    buf.record = v4l2_buffer{};
    buf.record.bytesused = fmt_.sizeimage;
    buf.record.field = fmt_.field;
    buf.record.timestamp.tv_sec = static_cast<time_t>(us / 1000000);
    buf.record.timestamp.tv_usec = static_cast<suseconds_t>(us % 1000000);
    buf.record.sequence = frame;
    done_.push_back(index);
    ++captured_;
  }
}

int Camera::dequeue_buffer(std::unique_lock<std::mutex>& lock, v4l2_buffer* b, bool nonblocking) {
  if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP) {
    errno = EINVAL;
    return -1;
  }
  const Clock::time_point deadline = Clock::now() + dequeue_timeout_;
  for (;;) {
    // Checked on every turn, since another thread may stop the stream or close the owning file
    // during the wait.
    if (!streaming_) {
      errno = EINVAL;
      return -1;
    }
    const Clock::time_point now = Clock::now();
    capture_due_frames(now);
    // Looked at before the non-blocking and deadline checks, so a finished frame is handed over
    // even when the time is already up.
    if (!done_.empty()) {
      const uint32_t index = done_.front();
      done_.pop_front();
      Buffer& buf = buffers_[index];
      buf.queued = false;
      fill_buffer_record(buf, index, b);
      b->flags |= V4L2_BUF_FLAG_DONE;
      return 0;
    }
    if (nonblocking) {
      errno = EAGAIN;
      return -1;
    }
    if (now >= deadline) {
      errno = EIO;
      return -1;
    }
    // Sleeps until the next slot or the deadline, whichever is earlier. Stopping the stream wakes
    // it sooner, and a needless wake costs only another turn of the loop.
    changed_.wait_until(lock, std::min(deadline, start_ + period_ * next_slot_));
  }
}

int Camera::stream(bool on, const int* type) {
  if (*type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
    errno = EINVAL;
    return -1;
  }
  if (on) {
    if (buffers_.empty()) {
      errno = EINVAL;
      return -1;
    }
    // A second start changes nothing: clock and frame numbers run on.
    if (streaming_) return 0;
    streaming_ = true;
    start_ = Clock::now();
    start_wall_ = std::chrono::system_clock::now();
    // Whole nanoseconds: 30 frames a second give 33333333.
    period_ = std::chrono::nanoseconds(1000000000LL / fps_);
    // The first frame falls due one full period after the start.
    next_slot_ = 1;
    sequence_ = 0;
    // Ends a stall in progress. One that is still armed carries over to the new stream, as does
    // captured_, which it is counted against.
    stall_until_ = {};
    return 0;
  }
  // Off: every buffer leaves the driver, filled or not.
  streaming_ = false;
  for (Buffer& buf : buffers_) buf.queued = false;
  waiting_.clear();
  done_.clear();
  changed_.notify_all();
  return 0;
}

void Camera::release(const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  --opens_;
  // owner_ is null while nobody holds buffers, so such a close stops here.
  if (owner != owner_) return;
  streaming_ = false;
  free_buffers();
  owner_ = nullptr;
  changed_.notify_all();
}

void* Camera::mmap(void* addr, size_t len, int prot, int flags, off_t offset) {
  uint32_t phys = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The offset must be exactly a buffer's physical address. A shorter length than the buffer's
    // is accepted, a longer one is not.
    for (const Buffer& b : buffers_)
      if (static_cast<off_t>(b.phys) == offset && len <= b.length) phys = b.phys;
  }
  if (!phys) {
    errno = EINVAL;
    return MAP_FAILED;
  }
#ifdef MAP_32BIT
  // The system keeps a frame's user address in a 32-bit word, as on the board.
  if (!addr) flags |= MAP_32BIT;
#endif
  return phys_map(addr, len, prot, flags, phys);
}

// ---- The picture ----------------------------------------------------------------------

void Camera::fill(Buffer& buf, uint32_t frame, std::chrono::nanoseconds since_start, uint64_t capture_ms) {
  uint8_t* p = phys_ptr(buf.phys, fmt_.sizeimage);
  if (!p) return;
  const uint32_t w = fmt_.width, h = fmt_.height;
  const bool still = scene_ == Scene::kStillThenObject;
  const uint32_t scale = glyph_scale(w, h);
  // The object's left edge: fixed until the onset, then kObjectStep a frame.
  uint32_t object_x = w / 8;
  if (still && since_start >= onset_) {
    // The + 1 makes the object move on the very frame of the onset. Time is counted in slots, so
    // slots that were lost or stalled move it as well, and the next picture shows a larger jump.
    uint64_t moved = static_cast<uint64_t>((since_start - onset_) / period_) + 1;
    object_x = static_cast<uint32_t>((object_x + moved * kObjectStep) % w);
  }
  const uint32_t side = std::max<uint32_t>(h / 4, 2);
  auto luma = [&](uint32_t x, uint32_t y) -> uint8_t {
    if (still) {
      // Adding w before subtracting keeps the unsigned difference from wrapping, and an object
      // leaving on the right returns on the left. With w = 1280, object_x = 1200 and a side of
      // 180, x = 10 gives 90, which is inside.
      bool in_object = y >= h / 4 && y < h / 4 + side && ((x + w - object_x) % w) < side;
      return in_object ? kInk : static_cast<uint8_t>(32 + ((x / 8 + y / 8) & 1) * 64);
    }
    bool on;
    if (dot(frame, scale, x, y, &on)) return on ? kInk : kPaper;
    return static_cast<uint8_t>(x * 2 + y + frame * 3);
  };
  // Each sensor has a colour cast of its own (the front one's blue-difference
  // about neutral, the others' lower), so a picture shows which camera took it.
  const uint32_t cb_base = index_ == 0 ? 96 : 32;
  // Drifts with the frame number within 64 values: 96 to 159 for camera 0, 32 to 95 for the
  // others. The still scene is neutral, so nothing but the object changes in it.
  auto cb = [&](uint32_t cx, uint32_t) -> uint8_t {
    return still ? 128 : static_cast<uint8_t>(cb_base + ((cx + frame) & 63));
  };
  auto cr = [&](uint32_t, uint32_t cy) -> uint8_t {
    return still ? 128 : static_cast<uint8_t>(96 + ((cy + frame * 2) & 63));
  };

  if (fmt_.pixelformat == V4L2_PIX_FMT_YUYV) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; x += 2) {
        // Two pixels share four bytes and one pair of chroma samples, which needs the even width
        // that set_format ensures.
        uint8_t* q = p + y * w * 2 + x * 2;
        q[0] = luma(x, y);
        q[1] = cb(x / 2, y / 2);
        q[2] = luma(x + 1, y);
        q[3] = cr(x / 2, y / 2);
      }
    if (!still) draw_stamp(p, 2, frame, capture_ms);
    return;
  }
  // The moving scene's rows are a plain ramp; only the number's corner needs
  // the glyphs (full-size pictures are filled 30 times a second).
  const uint32_t glyph_w = std::min(w, 2 + kDigits * 4 * scale), glyph_h = std::min(h, 2 + 5 * scale);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = p + y * w;
    if (still) {
      for (uint32_t x = 0; x < w; ++x) row[x] = luma(x, y);
      continue;
    }
    // The same ramp as in luma, modulo 256, so the corner redrawn through luma joins the rest of
    // the row without a seam.
    const uint8_t base = static_cast<uint8_t>(y + frame * 3);
    for (uint32_t x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(base + 2 * x);
    if (y < glyph_h)
      for (uint32_t x = 0; x < glyph_w; ++x) row[x] = luma(x, y);
  }
  // Drawn after the ramp, which would otherwise cover it.
  if (!still) draw_stamp(p, 1, frame, capture_ms);
  uint8_t* c = p + w * h;
  const uint32_t cw = w / 2, ch = h / 2;
  if (fmt_.pixelformat == V4L2_PIX_FMT_NV12) {
    for (uint32_t y = 0; y < ch; ++y)
      for (uint32_t x = 0; x < cw; ++x) {
        // NV12 interleaves both chroma samples, so a chroma row is w bytes long, like a luma row.
        c[y * w + 2 * x] = cb(x, y);
        c[y * w + 2 * x + 1] = cr(x, y);
      }
    return;
  }
  for (uint32_t y = 0; y < ch; ++y)
    for (uint32_t x = 0; x < cw; ++x) {
      c[y * cw + x] = cb(x, y);
      c[cw * ch + y * cw + x] = cr(x, y);
    }
}

// Luma samples lie `step` bytes apart (2 in YUYV), rows width samples long.
void Camera::draw_stamp(uint8_t* luma, uint32_t step, uint32_t frame, uint64_t capture_ms) {
  const uint32_t w = fmt_.width, h = fmt_.height;
  const uint32_t side = stamp_side(w, h), top = stamp_origin_y(w, h);
  const uint64_t word = stamp_word(static_cast<uint32_t>(index_), frame, capture_ms);
  // Clipped to the picture, because the smallest block size may still not fit.
  for (uint32_t y = top; y < std::min(h, top + side * kStampRows); ++y) {
    uint8_t* row = luma + static_cast<size_t>(y) * w * step;
    const uint32_t block_row = (y - top) / side;
    for (uint32_t x = 0; x < std::min(w, side * kStampColumns); ++x) {
      // The word is laid out row by row from its highest bit: the top left block is bit 63, the
      // one to its right bit 62.
      const uint32_t bit = 63 - (block_row * kStampColumns + x / side);
      row[x * step] = ((word >> bit) & 1) ? kStampInk : kStampPaper;
    }
  }
}

// Returns false for any other path, or when the node has no camera device, and leaves st and
// result untouched. For the four nodes the answer is stat_node's, including that of an absent
// camera.
bool camera_stat(const char* path, struct stat* st, int* result) {
  static const char* const kNodes[] = {"/dev/video0", "/dev/video1", "/dev/video2", "/dev/video3"};
  for (const char* node : kNodes) {
    if (strcmp(path, node) != 0) continue;
    auto cam = device<Camera>(node);
    return cam && cam->stat_node(st, result);
  }
  return false;
}

ZEL_BOARD_DEVICE(Camera, "/dev/video0");
ZEL_BOARD_DEVICE(Camera, "/dev/video1");
ZEL_BOARD_DEVICE(Camera, "/dev/video2");
ZEL_BOARD_DEVICE(Camera, "/dev/video3");

}  // namespace board::emu
