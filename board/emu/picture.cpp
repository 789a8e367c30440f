#include "board/emu/picture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <utility>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "board/board.h"
#include "board/emu/physmem.h"
#include "board/emu/queued_writer.h"

namespace board::emu {

namespace {

struct LayoutInfo {
  AVPixelFormat pix;
  int planes;
  int bytes[3];
  int hshift[3];
  int vshift[3];
};

const LayoutInfo& info(Layout l) {
  static const LayoutInfo k422{AV_PIX_FMT_YUV422P, 3, {1, 1, 1}, {0, 1, 1}, {0, 0, 0}};
  static const LayoutInfo k420{AV_PIX_FMT_YUV420P, 3, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}};
  static const LayoutInfo kNv12{AV_PIX_FMT_NV12, 2, {1, 2, 0}, {0, 1, 0}, {0, 1, 0}};
  static const LayoutInfo kRgb{AV_PIX_FMT_RGB565LE, 1, {2, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  static const LayoutInfo k444{AV_PIX_FMT_YUV444P, 3, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}};
  switch (l) {
    case Layout::Yuv422p: return k422;
    case Layout::Yuv420p: return k420;
    case Layout::Nv12: return kNv12;
    case Layout::Rgb565: return kRgb;
    case Layout::Yuv444p: break;
  }
  return k444;
}

int sub(int v, int shift) { return (v + (1 << shift) - 1) >> shift; }

}  // namespace

int plane_count(Layout l) { return info(l).planes; }

int plane_lines(Layout l, int i, int h) { return sub(h, info(l).vshift[i]); }

int plane_stride(Layout l, int i, int luma_stride) {
  const LayoutInfo& f = info(l);
  // luma_stride counts bytes of plane 0; other planes hold sub-sampled samples.
  int samples = luma_stride / f.bytes[0];
  return sub(samples, f.hshift[i]) * f.bytes[i];
}

bool phys_picture(Layout l, int width, int height, const uint32_t addr[3], int luma_stride, Picture* out) {
  if (width <= 0 || height <= 0) return false;
  const LayoutInfo& f = info(l);
  if (luma_stride == 0) luma_stride = width * f.bytes[0];
  if (luma_stride < width * f.bytes[0]) return false;
  Picture p;
  p.layout = l;
  p.width = width;
  p.height = height;
  for (int i = 0; i < f.planes; ++i) {
    p.stride[i] = plane_stride(l, i, luma_stride);
    size_t len = static_cast<size_t>(p.stride[i]) * static_cast<size_t>(plane_lines(l, i, height));
    p.plane[i] = phys_ptr(addr[i], len);
    if (!p.plane[i]) return false;
  }
  *out = p;
  return true;
}

bool phys_picture_contiguous(Layout l, int width, int height, uint32_t addr, Picture* out) {
  if (width <= 0 || height <= 0) return false;
  uint32_t a[3] = {addr, 0, 0};
  uint64_t next = addr;
  for (int i = 0; i < plane_count(l); ++i) {
    a[i] = static_cast<uint32_t>(next);
    next += static_cast<uint64_t>(plane_stride(l, i, width * info(l).bytes[0])) *
            static_cast<uint64_t>(plane_lines(l, i, height));
    if (next > 0xffffffffull) return false;
  }
  return phys_picture(l, width, height, a, 0, out);
}

Picture crop(const Picture& p, int x, int y, int w, int h) {
  const LayoutInfo& f = info(p.layout);
  Picture c = p;
  // Chroma sits on a grid of 2: start the crop on it.
  x &= ~((1 << f.hshift[1 % f.planes]) - 1);
  y &= ~((1 << f.vshift[1 % f.planes]) - 1);
  c.width = w;
  c.height = h;
  for (int i = 0; i < f.planes; ++i)
    c.plane[i] = p.plane[i] + static_cast<ptrdiff_t>(y >> f.vshift[i]) * p.stride[i] +
                 static_cast<ptrdiff_t>(x >> f.hshift[i]) * f.bytes[i];
  return c;
}

namespace {

struct ScalerKey {
  int src_w, src_h, src_pix, dst_w, dst_h, dst_pix;
  bool operator==(const ScalerKey&) const = default;
};

// Idle scalers, the most recently used first. A scaler serves one picture at
// a time: a caller takes one out and gives it back, so devices scaling on
// several threads at once each get their own. A handful of kinds is all the
// outputs use at a time; the least recently used beyond that are freed.
class ScalerCache {
 public:
  SwsContext* take(const ScalerKey& k) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = idle_.begin(); it != idle_.end(); ++it)
        if (it->first == k) {
          SwsContext* ctx = it->second;
          idle_.erase(it);
          return ctx;
        }
    }
    return sws_getContext(k.src_w, k.src_h, static_cast<AVPixelFormat>(k.src_pix), k.dst_w, k.dst_h,
                          static_cast<AVPixelFormat>(k.dst_pix), SWS_BILINEAR | SWS_ACCURATE_RND | SWS_BITEXACT,
                          nullptr, nullptr, nullptr);
  }

  void give_back(const ScalerKey& k, SwsContext* ctx) {
    SwsContext* evicted = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle_.insert(idle_.begin(), {k, ctx});
      if (idle_.size() > kKept) {
        evicted = idle_.back().second;
        idle_.pop_back();
      }
    }
    if (evicted) sws_freeContext(evicted);
  }

 private:
  static constexpr size_t kKept = 16;
  std::mutex mutex_;
  std::vector<std::pair<ScalerKey, SwsContext*>> idle_;
};

// Lives as long as the process: a device may still scale while it ends.
ScalerCache& scaler_cache() {
  static ScalerCache* cache = new ScalerCache;
  return *cache;
}

}  // namespace

bool scale(const Picture& src, const Picture& dst) {
  if (src.width <= 0 || src.height <= 0 || dst.width <= 0 || dst.height <= 0) return false;
  const ScalerKey key{src.width, src.height, info(src.layout).pix, dst.width, dst.height, info(dst.layout).pix};
  SwsContext* ctx = scaler_cache().take(key);
  if (!ctx) return false;
  const uint8_t* const sp[4] = {src.plane[0], src.plane[1], src.plane[2], nullptr};
  const int ss[4] = {src.stride[0], src.stride[1], src.stride[2], 0};
  uint8_t* const dp[4] = {dst.plane[0], dst.plane[1], dst.plane[2], nullptr};
  const int ds[4] = {dst.stride[0], dst.stride[1], dst.stride[2], 0};
  int lines = sws_scale(ctx, sp, ss, 0, src.height, dp, ds);
  scaler_cache().give_back(key, ctx);
  return lines > 0;
}

OwnedPicture::OwnedPicture(Layout l, int w, int h) { reshape(l, w, h); }

void OwnedPicture::reshape(Layout l, int w, int h) {
  pic = Picture{};
  pic.layout = l;
  pic.width = w;
  pic.height = h;
  size_t total = 0;
  size_t offsets[3] = {0, 0, 0};
  for (int i = 0; i < plane_count(l); ++i) {
    pic.stride[i] = plane_stride(l, i, w * info(l).bytes[0]);
    offsets[i] = total;
    total += static_cast<size_t>(pic.stride[i]) * static_cast<size_t>(plane_lines(l, i, h));
  }
  bytes.resize(total);
  for (int i = 0; i < plane_count(l); ++i) pic.plane[i] = bytes.data() + offsets[i];
}

namespace {

// Transposes an 8 x 8 block of bytes held as eight rows of a word each
// (byte j of a[i] is row i, column j): three rounds of swapping halves.
// The rows are loaded with memcpy, so column j is the word's byte j only on
// a little-endian CPU (the board's and the host's).
static_assert(std::endian::native == std::endian::little);
void transpose8(uint64_t a[8]) {
  for (int i = 0; i < 8; i += 2) {
    const uint64_t t = ((a[i] >> 8) ^ a[i + 1]) & 0x00FF00FF00FF00FFull;
    a[i + 1] ^= t;
    a[i] ^= t << 8;
  }
  for (int i : {0, 1, 4, 5}) {
    const uint64_t t = ((a[i] >> 16) ^ a[i + 2]) & 0x0000FFFF0000FFFFull;
    a[i + 2] ^= t;
    a[i] ^= t << 16;
  }
  for (int i = 0; i < 4; ++i) {
    const uint64_t t = ((a[i] >> 32) ^ a[i + 4]) & 0x00000000FFFFFFFFull;
    a[i + 4] ^= t;
    a[i] ^= t << 32;
  }
}

// A quarter turn of one plane. Clockwise, source row y becomes destination
// column h-1-y; anticlockwise, source column x becomes destination row w-1-x.
void quarter_turn(const uint8_t* s, ptrdiff_t ss, int w, int h, uint8_t* d, ptrdiff_t ds, bool clockwise) {
  auto at = [&](int x, int y) -> uint8_t& { return clockwise ? d[x * ds + (h - 1 - y)] : d[(w - 1 - x) * ds + y]; };
  const int w8 = w & ~7, h8 = h & ~7;
  // Whole 8 x 8 blocks in registers: a byte at a time the turn's column
  // writes cost a cache line each.
  for (int y0 = 0; y0 < h8; y0 += 8) {
    for (int x0 = 0; x0 < w8; x0 += 8) {
      uint64_t a[8];
      for (int i = 0; i < 8; ++i) memcpy(&a[i], s + (y0 + (clockwise ? 7 - i : i)) * ss + x0, 8);
      transpose8(a);
      for (int j = 0; j < 8; ++j) {
        if (clockwise) {
          memcpy(d + (x0 + j) * ds + (h - 8 - y0), &a[j], 8);
        } else {
          memcpy(d + (w - 1 - x0 - j) * ds + y0, &a[j], 8);
        }
      }
    }
    for (int y = y0; y < y0 + 8; ++y)
      for (int x = w8; x < w; ++x) at(x, y) = s[y * ss + x];
  }
  for (int y = h8; y < h; ++y)
    for (int x = 0; x < w; ++x) at(x, y) = s[y * ss + x];
}

}  // namespace

void turn(const Picture& src, int operation, OwnedPicture* owned) {
  const bool quarter = operation == 5 || operation == 7;
  const int w = src.width, h = src.height;
  owned->reshape(Layout::Yuv444p, quarter ? h : w, quarter ? w : h);
  OwnedPicture& out = *owned;
  // The engine turns a picture in the caller's time (the video sink's, for
  // every picture shown on the portrait panel): rows are moved whole, a
  // quarter turn in blocks.
  for (int i = 0; i < 3; ++i) {
    const uint8_t* s = src.plane[i];
    uint8_t* d = out.pic.plane[i];
    const ptrdiff_t ss = src.stride[i], ds = out.pic.stride[i];
    const size_t row_bytes = static_cast<size_t>(w);
    switch (operation) {
      case 2:  // mirrored
        for (int y = 0; y < h; ++y) std::reverse_copy(s + y * ss, s + y * ss + w, d + y * ds);
        break;
      case 3:  // upside down
        for (int y = 0; y < h; ++y) memcpy(d + (h - 1 - y) * ds, s + y * ss, row_bytes);
        break;
      case 4:  // half a turn
        for (int y = 0; y < h; ++y) std::reverse_copy(s + y * ss, s + y * ss + w, d + (h - 1 - y) * ds);
        break;
      case 5:  // clockwise: the left column becomes the top row
      case 7: quarter_turn(s, ss, w, h, d, ds, operation == 5); break;
      default:
        for (int y = 0; y < h; ++y) memcpy(d + y * ds, s + y * ss, row_bytes);
        break;
    }
  }
}

// ---- Y4M dump -------------------------------------------------------------------

namespace {

// The frame-times file beside a dump: "x.y4m" gives "x.times".
std::string times_path(const std::string& dump_path) {
  const std::string ext = ".y4m";
  if (dump_path.size() > ext.size() && dump_path.compare(dump_path.size() - ext.size(), ext.size(), ext) == 0)
    return dump_path.substr(0, dump_path.size() - ext.size()) + ".times";
  return dump_path + ".times";
}

int64_t wall_clock_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Frames a dump writer may hold for the disk: about a second of the panel
// at 25 pictures a second (a 480 x 800 frame in 4:4:4 is 1.15 MB), enough
// for a disk that stands for a while.
constexpr size_t kDumpQueueBytes = 48u << 20;

// One writer for every dump of the process. It lives as long as the
// process, and what it holds is written before the process ends.
QueuedWriter& dump_writer() {
  static QueuedWriter* writer = [] {
    auto* w = new QueuedWriter(kDumpQueueBytes);
    (void)atexit([] { dump_writer().drain(); });  // at most this one handler: it cannot fail
    return w;
  }();
  return *writer;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// A dump's two files, written by the writer's jobs; the canvases the jobs
// have written come back here for the next frames.
struct Y4mDump::Files {
  Files(int y4m_fd, int times_fd) : y4m(y4m_fd), times(times_fd) {}
  ~Files() {
    if (y4m >= 0) ::close(y4m);
  }
  int y4m;
  TimesFile times;
  std::atomic<int> stall_ms{0};
  std::mutex spare_mutex;
  std::vector<std::vector<uint8_t>> spare;
};

void Y4mDump::close_locked() {
  // The frames queued for the file go into it before it is let go (a new
  // file of the same name would otherwise get them).
  if (files_) dump_writer().drain();
  files_.reset();
  frames_ = 0;
  waits_ = WaitReport{};
}

void Y4mDump::set_path(const std::string& device_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  close_locked();
  path_ = device_path;
  path_set_ = true;
}

void Y4mDump::set_write_stall_ms(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  stall_ms_ = ms;
  if (files_) files_->stall_ms = ms;
}

void Y4mDump::flush() { dump_writer().drain(); }

bool Y4mDump::active() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path_set_) return !path_.empty();
  const char* env = getenv("ZEL_DISPLAY_DUMP");
  return env && *env && strcmp(env, "0") != 0 && !default_name_.empty();
}

void Y4mDump::begin(int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The driver has taken the picture: it is on the screen from now on,
  // however long the dump itself takes.
  shown_at_us_ = wall_clock_us();
  if (!files_) {
    std::string device_path = path_set_ ? path_ : "/.board/display/" + default_name_ + ".y4m";
    size_t slash = device_path.rfind('/');
    if (slash != std::string::npos && slash > 0) board_mkdirs(device_path.substr(0, slash));
    // Beneath the root, and never through a link at either name.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    const int y4m = board_open(device_path.c_str(), kFlags, 0644);
    if (y4m < 0) return;
    const int times = board_open(times_path(device_path).c_str(), kFlags, 0644);
    files_ = std::make_shared<Files>(y4m, times);
    if (const char* env = getenv("ZEL_DISPLAY_DUMP_STALL_MS"); env && *env) stall_ms_ = atoi(env);
    files_->stall_ms = stall_ms_;
    file_w_ = width;
    file_h_ = height;
    char header[96];
    const int n = snprintf(header, sizeof header, "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C444\n", file_w_, file_h_);
    std::string text(header, static_cast<size_t>(n));
    dump_writer().post(text.size(), [files = files_, text] {
      write_all(files->y4m, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    });
  }
  w_ = file_w_;
  h_ = file_h_;
  const size_t n = static_cast<size_t>(w_) * static_cast<size_t>(h_);
  {
    std::lock_guard<std::mutex> spare_lock(files_->spare_mutex);
    if (!files_->spare.empty()) {
      canvas_ = std::move(files_->spare.back());
      files_->spare.pop_back();
    }
  }
  canvas_.assign(n * 3, 128);
  memset(canvas_.data(), 16, n);  // black
}

void Y4mDump::draw(const Picture& p, int x, int y) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!files_ || p.width <= 0 || p.height <= 0) return;
  drawn_.reshape(Layout::Yuv444p, p.width, p.height);
  const OwnedPicture& full = drawn_;
  if (!scale(p, full.pic)) return;
  const size_t n = static_cast<size_t>(w_) * static_cast<size_t>(h_);
  // A driver record may place it anywhere: only the columns on the canvas
  // are copied, a row at a time (the dump runs in the display's caller, so
  // it must not cost the caller a picture's time).
  const int64_t first_col = std::max<int64_t>(0, -int64_t{x});
  const int64_t end_col = std::min<int64_t>(p.width, int64_t{w_} - x);
  if (first_col >= end_col) return;
  for (int i = 0; i < 3; ++i) {
    for (int row = 0; row < p.height; ++row) {
      const int64_t cy = int64_t{y} + row;
      if (cy < 0 || cy >= h_) continue;
      memcpy(&canvas_[i * n + static_cast<size_t>(cy) * w_ + static_cast<size_t>(x + first_col)],
             &full.pic.plane[i][static_cast<size_t>(row) * full.pic.stride[i] + static_cast<size_t>(first_col)],
             static_cast<size_t>(end_col - first_col));
    }
  }
}

void Y4mDump::end() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!files_) return;
  // The frame goes to the writer with the time it was shown; the caller
  // goes on. Only a writer that holds all it may makes the caller wait, and
  // that wait is told in the times file.
  const uint64_t frame = frames_++;
  char line[64];
  snprintf(line, sizeof line, "%llu %lld\n", static_cast<unsigned long long>(frame),
           static_cast<long long>(shown_at_us_));
  const size_t bytes = canvas_.size();
  auto job = [files = files_, canvas = std::move(canvas_), times_line = std::string(line), report = report_]() mutable {
    const int64_t from = QueuedWriter::now_us();
    static const uint8_t kTag[] = {'F', 'R', 'A', 'M', 'E', '\n'};
    if (write_all(files->y4m, kTag, sizeof kTag) && write_all(files->y4m, canvas.data(), canvas.size()))
      files->times.append(times_line, report);
    if (const int stall = files->stall_ms.load(); stall > 0) {
      const int64_t left = stall * int64_t{1000} - (QueuedWriter::now_us() - from);
      if (left > 0) usleep(static_cast<useconds_t>(left));
    }
    std::lock_guard<std::mutex> spare_lock(files->spare_mutex);
    if (files->spare.size() < 2) files->spare.push_back(std::move(canvas));
  };
  canvas_ = std::vector<uint8_t>();
  const int64_t waited = dump_writer().post(bytes, std::move(job));
  if (waited > 0) {
    // Told with the next frame's line (this one's is queued already), and
    // with an empty line now, so the report is there even if no frame follows.
    waits_.add(frame, waited);
    report_ = waits_.text("display dump");
    dump_writer().post(0, [files = files_, report = report_] { files->times.append("", report); });
  }
}

Y4mDump::~Y4mDump() { close_locked(); }

}  // namespace board::emu
