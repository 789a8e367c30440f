#include "board/emu/vpu_enc.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

#include "board/emu/driver_buffers.h"
#include "board/emu/physmem.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace board::emu {

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kWorkSize = 0x135000;
// The driver's own view of its buffers: the kernel's linear map of the
// physical space.
constexpr uint32_t kSecondOffset = 0x80000000u;

uint32_t round_up(uint64_t v, uint32_t to) { return static_cast<uint32_t>((v + to - 1) / to * to); }

// The encoding engine of one instance; touched only by the engine thread.
class Engine {
 public:
  ~Engine() { close(); }

  // 0 or a driver result word.
  int32_t init(const VpuEncInitRecord& r) {
    close();
    if (r.width < 16 || r.height < 16 || r.width > 4096 || r.height > 4096 || (r.width | r.height) & 1) return -1;
    if (r.frame_rate == 0 || r.frame_rate > 240 || r.bit_rate > 200000) return -1;
    if (!phys_ptr(r.work_phys, kWorkSize) || r.ring_size == 0 || !phys_ptr(r.ring_phys, r.ring_size)) return -1;
    const char* name = nullptr;
    switch (r.codec_standard) {
      case VPU_STD_H264: name = "libx264"; break;
      case VPU_STD_MPEG4: name = "mpeg4"; break;
      case VPU_STD_H263: name = "h263"; break;
      default: return -1;
    }
    // The engine's chatter (capabilities, statistics at close) is not the
    // hardware's; warnings and errors still show.
    if (av_log_get_level() > AV_LOG_WARNING) av_log_set_level(AV_LOG_WARNING);
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) return -1;
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_) return -1;
    ctx_->width = static_cast<int>(r.width);
    ctx_->height = static_cast<int>(r.height);
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx_->time_base = AVRational{1, static_cast<int>(r.frame_rate)};
    ctx_->framerate = AVRational{static_cast<int>(r.frame_rate), 1};
    ctx_->max_b_frames = 0;
    // Intra pictures go where the caller forces them and where the key-frame
    // interval of the init record has passed (picture()); the engine library
    // itself makes only the first one intra.
    ctx_->gop_size = 1 << 30;
    ctx_->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;  // keeps the long GOP for mpeg4
    // Headers come from the header command, never inside a picture.
    ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int64_t bits = static_cast<int64_t>(r.bit_rate) * 1024;
    if (bits > 0) {
      // A picture must fit its slice of the ring, an eighth of it: about half
      // a second of the bit rate plus a megabit. Both engines keep to a VBV of
      // half a second, which also holds their average to the rate (mpeg4
      // without one lets forced intra pictures grow past a slice).
      ctx_->bit_rate = bits;
      ctx_->rc_max_rate = bits;
      ctx_->rc_buffer_size = static_cast<int>(bits / 2);
    }
    standard_ = r.codec_standard;
    if (standard_ == VPU_STD_H264) {
      av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
      av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
      av_opt_set_int(ctx_->priv_data, "forced-idr", 1, 0);
      // One slice per picture, coded at once, as the hardware does: no
      // sliced threads (their slices) and no frame threads (their delay).
      av_opt_set(ctx_->priv_data, "x264-params", "scenecut=0:sliced-threads=0:slices=1", 0);
      if (bits == 0) av_opt_set_int(ctx_->priv_data, "qp", 23, 0);
      ctx_->thread_count = 1;
    } else {
      ctx_->thread_count = 1;
      if (bits == 0) {
        ctx_->flags |= AV_CODEC_FLAG_QSCALE;
        ctx_->global_quality = FF_QP2LAMBDA * 4;
      }
    }
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      close();
      return -1;
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !packet_) {
      close();
      return -1;
    }
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = ctx_->width;
    frame_->height = ctx_->height;
    if (av_frame_get_buffer(frame_, 0) < 0 || !split_headers()) {
      close();
      return -1;
    }
    width_ = r.width;
    height_ = r.height;
    key_interval_ = r.key_interval;
    since_intra_ = 0;
    pts_ = 0;
    frame_buffers_ = false;
    return 0;
  }

  bool ready() const { return ctx_ != nullptr; }
  uint32_t frame_buffer_bytes() const { return factor_a() * factor_b(); }
  // One reconstructed and one reference picture, macroblock aligned.
  uint32_t factor_a() const { return round_up(width_, 16) * round_up(height_, 16) * 3 / 2; }
  uint32_t factor_b() const { return 2; }

  int32_t set_frame_buffers(const VpuEncFrameBufferRecord& r) {
    if (!ready() || !phys_ptr(r.phys, round_up(frame_buffer_bytes(), kPage))) return -1;
    frame_buffers_ = true;
    return 0;
  }

  int32_t header(const VpuEncHeaderRecord& r, uint32_t* length) {
    if (!ready()) return -1;
    const std::vector<uint8_t>* h = nullptr;
    if (standard_ == VPU_STD_H264 && r.type == VPU_HEADER_H264_SPS) h = &sps_;
    if (standard_ == VPU_STD_H264 && r.type == VPU_HEADER_H264_PPS) h = &pps_;
    if (standard_ == VPU_STD_MPEG4 && r.type == VPU_HEADER_MPEG4_VOL) h = &vol_;
    if (!h || h->empty() || h->size() > r.size) return -1;
    uint8_t* dst = phys_ptr(r.phys, h->size());
    if (!dst) return -1;
    memcpy(dst, h->data(), h->size());
    *length = static_cast<uint32_t>(h->size());
    return 0;
  }

  int32_t picture(const VpuEncPictureRecord& r, VpuEncResult* res) {
    if (!ready() || !frame_buffers_) return -1;
    const size_t luma = static_cast<size_t>(width_) * height_;
    const uint8_t* y = phys_ptr(r.y_phys, luma);
    const uint8_t* cb = phys_ptr(r.cb_phys, luma / 4);
    const uint8_t* cr = phys_ptr(r.cr_phys, luma / 4);
    if (!y || !cb || !cr) return -1;
    if (av_frame_make_writable(frame_) < 0) return -1;
    av_image_copy_plane(frame_->data[0], frame_->linesize[0], y, static_cast<int>(width_), static_cast<int>(width_),
                        static_cast<int>(height_));
    av_image_copy_plane(frame_->data[1], frame_->linesize[1], cb, static_cast<int>(width_ / 2),
                        static_cast<int>(width_ / 2), static_cast<int>(height_ / 2));
    av_image_copy_plane(frame_->data[2], frame_->linesize[2], cr, static_cast<int>(width_ / 2),
                        static_cast<int>(width_ / 2), static_cast<int>(height_ / 2));
    const bool intra = r.force_intra || (key_interval_ > 0 && since_intra_ >= key_interval_);
    frame_->pict_type = intra ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    frame_->pts = pts_++;
    if (ctx_->flags & AV_CODEC_FLAG_QSCALE) frame_->quality = ctx_->global_quality;
    if (avcodec_send_frame(ctx_, frame_) < 0) return -1;
    int got = avcodec_receive_packet(ctx_, packet_);
    if (got == AVERROR(EAGAIN)) return VPU_RESULT_DELAY_FRAME;
    if (got < 0) return -1;
    const uint8_t* data = packet_->data;
    size_t length = static_cast<size_t>(packet_->size);
    if (standard_ == VPU_STD_H264) {
      drop_sei(data, length);
      data = coded_.data();
      length = coded_.size();
    }
    const uint32_t size = static_cast<uint32_t>(length);
    uint8_t* dst = size <= r.out_space ? phys_ptr(r.out_phys, size) : nullptr;
    if (dst) memcpy(dst, data, size);
    const bool key = packet_->flags & AV_PKT_FLAG_KEY;
    av_packet_unref(packet_);
    since_intra_ = key ? 1 : since_intra_ + 1;
    if (!dst) return -1;  // the picture does not fit the room it was given
    res->picture_place = 0;
    res->picture_phys = r.out_phys;
    res->picture_size = size;
    res->picture_type = key ? VPU_PIC_INTRA : VPU_PIC_PREDICTED;
    return 0;
  }

  void close() {
    if (ctx_) avcodec_free_context(&ctx_);
    coded_.clear();
    if (frame_) av_frame_free(&frame_);
    if (packet_) av_packet_free(&packet_);
    sps_.clear();
    pps_.clear();
    vol_.clear();
    frame_buffers_ = false;
  }

 private:
  // The picture without SEI units into coded_: x264 puts its version text
  // into the first one, which the hardware's pictures never carry.
  void drop_sei(const uint8_t* p, size_t n) {
    coded_.clear();
    auto start_at = [&](size_t from) {
      for (size_t i = from; i + 3 <= n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
      return n;
    };
    for (size_t sc = start_at(0); sc < n;) {
      const size_t next = start_at(sc + 3);
      // A unit runs up to the next start code, without that code's leading
      // zero byte; the unit keeps its own 4-byte start code.
      size_t unit = sc > 0 && p[sc - 1] == 0 ? sc - 1 : sc;
      size_t end = next < n && p[next - 1] == 0 ? next - 1 : next;
      if (sc + 3 < n && (p[sc + 3] & 0x1f) != 6) coded_.insert(coded_.end(), p + unit, p + end);
      sc = next;
    }
  }

  // The encoder's global headers, each with a 4-byte start code.
  bool split_headers() {
    const uint8_t* p = ctx_->extradata;
    const size_t n = static_cast<size_t>(ctx_->extradata_size);
    if (!p || n == 0) return standard_ == VPU_STD_H263;
    if (standard_ == VPU_STD_MPEG4) {
      vol_.assign(p, p + n);
      return true;
    }
    if (standard_ != VPU_STD_H264) return true;
    // Annex B units: find each start code and the unit behind it.
    std::vector<std::pair<size_t, size_t>> units;  // payload start, end
    size_t i = 0;
    while (i + 3 <= n) {
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
        if (!units.empty()) units.back().second = (i > 0 && p[i - 1] == 0) ? i - 1 : i;
        units.push_back({i + 3, n});
        i += 3;
      } else {
        ++i;
      }
    }
    for (auto [b, e] : units) {
      if (b >= e) continue;
      std::vector<uint8_t>* dst = nullptr;
      if ((p[b] & 0x1f) == 7) dst = &sps_;
      if ((p[b] & 0x1f) == 8) dst = &pps_;
      if (!dst || !dst->empty()) continue;
      *dst = {0, 0, 0, 1};
      dst->insert(dst->end(), p + b, p + e);
    }
    return !sps_.empty() && !pps_.empty();
  }

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  uint32_t standard_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  int64_t pts_ = 0;
  bool frame_buffers_ = false;
  uint32_t key_interval_ = 0;  // 0: intra pictures only where forced
  uint32_t since_intra_ = 0;   // pictures since the last intra one, that one included
  std::vector<uint8_t> sps_, pps_, vol_;
  std::vector<uint8_t> coded_;  // the last picture as handed out
};

size_t record_size(unsigned long command) {
  switch (command) {
    case VPU_ENC_INIT: return sizeof(VpuEncInitRecord);
    case VPU_ENC_SET_FRAME_BUFFERS: return sizeof(VpuEncFrameBufferRecord);
    case VPU_ENC_HEADER: return sizeof(VpuEncHeaderRecord);
    case VPU_ENC_PICTURE:
    case VPU_ENC_CLOSE: return sizeof(VpuEncPictureRecord);
    default: return 0;
  }
}

class VpuEncFile : public File {
 public:
  explicit VpuEncFile(std::shared_ptr<VpuEncoder> dev) : dev_(std::move(dev)) {
    worker_ = std::thread([this] { run(); });
  }

  ~VpuEncFile() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
    engine_.close();
    dev_->set_buffer_bytes(0);
    dev_->set_open(false);
  }

  int ioctl(unsigned long request, void* arg) override {
    if (!arg) {
      errno = EFAULT;
      return -1;
    }
    if (request == VPU_ENC_ALLOC_BUFFER) return alloc(static_cast<VpuBufferRequest*>(arg));
    if (request == VPU_ENC_GET_RESULT) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (completions_.empty()) {
          errno = EAGAIN;
          return -1;
        }
        const Completion& c = completions_.front();
        memcpy(arg, &c.result, sizeof(VpuEncResult));
        // The command's result word reaches its record when the caller reads
        // the completion, on the caller's own thread: a record the caller has
        // given up on (a time-out, a close) is never written behind its back.
        if (c.user) memcpy(c.user, &c.word, sizeof c.word);
        completions_.pop_front();
      }
      notify();
      return 0;
    }
    const size_t size = record_size(request);
    if (size == 0) return File::ioctl(request, arg);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (busy_) {
        errno = EBUSY;
        return -1;
      }
      busy_ = true;
      job_.command = static_cast<uint32_t>(request);
      job_.user = arg;
      memcpy(&job_.record, arg, size);
      job_.fault = dev_->take_fault(job_.command);
      job_pending_ = true;
      // A new command overwrites the result of the previous one.
      completions_.clear();
    }
    cv_.notify_all();
    notify();
    return 0;
  }

  short poll_events() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (completions_.empty()) return 0;
    return completions_.front().error ? POLLERR : POLLIN;
  }

  void* mmap(void* addr, size_t len, int prot, int flags, off_t offset) override {
    return buffers_.map(addr, len, prot, flags, offset);
  }

 private:
  union AnyRecord {
    VpuEncInitRecord init;
    VpuEncFrameBufferRecord frames;
    VpuEncHeaderRecord header;
    VpuEncPictureRecord picture;
  };
  struct Job {
    uint32_t command = 0;
    void* user = nullptr;  // the caller's record, whose result word the driver fills
    AnyRecord record{};
    std::optional<VpuEncoder::Fault> fault;
  };
  struct Completion {
    VpuEncResult result{};
    bool error = false;
    void* user = nullptr;  // the record whose result word this completion fills
    int32_t word = 0;
  };

  int alloc(VpuBufferRequest* req) {
    req->phys = 0;
    req->second = 0;
    const uint32_t size = round_up(req->size, kPage);
    uint32_t phys = 0;
    if (req->size != 0 && req->kind <= VPU_BUFFER_WORK && !dev_->take_buffer_fault()) phys = buffers_.take(size);
    if (phys == 0) {
      errno = ENOMEM;
      return -1;
    }
    dev_->set_buffer_bytes(buffers_.total());
    req->phys = phys;
    req->second = phys + kSecondOffset;
    return 0;
  }

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || job_pending_; });
        if (stop_) return;
        job = job_;
        job_pending_ = false;
      }
      Completion done;
      done.result.command = job.command;
      int32_t word = 0;
      const auto& fault = job.fault;
      if (fault && fault->kind == VpuEncoder::FaultKind::kDrop) {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
        continue;
      }
      if (fault && fault->kind == VpuEncoder::FaultKind::kResult) {
        word = fault->value;
      } else if (fault && fault->kind == VpuEncoder::FaultKind::kError) {
        word = -1;
        done.error = true;
      } else {
        word = execute(job, &done.result);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        if (fault && fault->kind == VpuEncoder::FaultKind::kStale) {
          Completion stale;
          stale.result.command = static_cast<uint32_t>(fault->value);
          completions_.push_back(stale);
        }
        done.user = job.user;
        done.word = word;
        completions_.push_back(done);
        busy_ = false;
      }
      notify();
    }
  }

  int32_t execute(Job& job, VpuEncResult* res) {
    switch (job.command) {
      case VPU_ENC_INIT: {
        VpuEncInitRecord& r = job.record.init;
        dev_->note_init(r);
        int32_t word = engine_.init(r);
        if (word == 0) {
          VpuEncInitRecord copy = r;
          copy.result = 0;
          copy.factor_a_out = engine_.factor_a();
          copy.factor_b_out = engine_.factor_b();
          memcpy(reinterpret_cast<uint8_t*>(res) + kVpuEncResultInitOffset, &copy, sizeof copy);
        }
        return word;
      }
      case VPU_ENC_SET_FRAME_BUFFERS: return engine_.set_frame_buffers(job.record.frames);
      case VPU_ENC_HEADER: return engine_.header(job.record.header, &res->header_length);
      case VPU_ENC_PICTURE: {
        int32_t word = engine_.picture(job.record.picture, res);
        dev_->note_picture(job.record.picture, word == 0);
        return word;
      }
      case VPU_ENC_CLOSE: engine_.close(); return 0;
      default: return -1;
    }
  }

  std::shared_ptr<VpuEncoder> dev_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool busy_ = false;
  bool job_pending_ = false;
  Job job_;
  std::deque<Completion> completions_;
  DriverBuffers buffers_{"video"};
  Engine engine_;
  std::thread worker_;  // last: starts after everything it uses
};

}  // namespace

std::unique_ptr<File> VpuEncoder::open(const std::string&, int, mode_t) {
  // One instance per encoder core.
  if (!claim()) {
    errno = EBUSY;
    return nullptr;
  }
  return std::make_unique<VpuEncFile>(std::static_pointer_cast<VpuEncoder>(shared_from_this()));
}

bool VpuEncoder::claim() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_) return false;
  open_ = true;
  return true;
}

void VpuEncoder::fail_next(uint32_t command, int32_t result_word) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back({command, FaultKind::kResult, result_word});
}

void VpuEncoder::drop_next(uint32_t command) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back({command, FaultKind::kDrop, 0});
}

void VpuEncoder::error_next(uint32_t command) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back({command, FaultKind::kError, 0});
}

void VpuEncoder::stale_before_next(uint32_t command, uint32_t reported) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back({command, FaultKind::kStale, static_cast<int32_t>(reported)});
}

void VpuEncoder::fail_buffer_request(int nth) {
  std::lock_guard<std::mutex> lock(mutex_);
  buffer_fault_in_ = nth;
}

std::optional<VpuEncoder::Fault> VpuEncoder::take_fault(uint32_t command) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->command != command) continue;
    Fault f = *it;
    faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

bool VpuEncoder::take_buffer_fault() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_fault_in_ > 0 && --buffer_fault_in_ == 0;
}

void VpuEncoder::note_init(const VpuEncInitRecord& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_init_ = r;
}

void VpuEncoder::note_picture(const VpuEncPictureRecord& r, bool encoded) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_picture_ = r;
  if (encoded) ++pictures_;
}

void VpuEncoder::set_buffer_bytes(uint32_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  buffer_bytes_ = bytes;
}

void VpuEncoder::set_open(bool open) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = open;
}

VpuEncInitRecord VpuEncoder::last_init() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_init_;
}

VpuEncPictureRecord VpuEncoder::last_picture() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_picture_;
}

uint32_t VpuEncoder::pictures_encoded() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pictures_;
}

uint32_t VpuEncoder::buffer_bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_bytes_;
}

bool VpuEncoder::is_open() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

ZEL_BOARD_DEVICE(VpuEncoder, "/dev/vpu_enc");
ZEL_BOARD_DEVICE(VpuEncoder, "/dev/vpu_enc2");

}  // namespace board::emu
