/*
 * Emulates a video decoder unit behind ioctls, with libavcodec doing the decoding. An ioctl on
 * VpuDecFile copies a command into a job and returns; the file's worker thread runs it on its
 * Engine and queues a result area, which poll_events() announces and VPU_DEC_GET_RESULT takes.
 * Commands build on each other: init, sequence header, frame buffer registration, then decode,
 * with shown buffers given back by a flag clear. Bitstream and pictures pass through emulated
 * physical memory. VpuDecoder admits one open file at a time and holds, under its own mutex, the
 * faults a test injects and the counters it reads.
 */
#include "board/emu/vpu_dec.h"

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
}

namespace board::emu {

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kWorkSize = 0x135000;
constexpr uint32_t kSecondOffset = 0x80000000u;  // the kernel's linear map of the physical space
constexpr uint32_t kMaxFrameBuffers = 32;
constexpr uint32_t kMaxDimension = 4096;
constexpr uint32_t kEngineVersion = 0x00030002;
// MS MPEG-4 v3 framing of the VPU.
constexpr uint32_t kDiv3SequenceHeader = 32;
constexpr uint32_t kDiv3FrameHeader = 12;

// Rounds up to a multiple of to: 1080 with 16 gives 1088. The sum is done in 64 bits; the result
// is cut to 32.
uint32_t round_up(uint64_t v, uint32_t to) { return static_cast<uint32_t>((v + to - 1) / to * to); }

// The top byte is made unsigned first, because 0x80 or more shifted by 24 would reach the sign bit
// of an int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint32_t le16(const uint8_t* p) { return p[0] | (p[1] << 8); }

// libavcodec's software decoder for a codec number; hardware wrappers are
// never chosen, so the emulation decodes the same everywhere.
const char* decoder_name(uint32_t codec) {
  switch (codec) {
    case VPU_DEC_H264: return "h264";
    case VPU_DEC_MPEG2: return "mpeg2video";
    case VPU_DEC_MPEG4: return "mpeg4";
    case VPU_DEC_H263: return "h263";
    case VPU_DEC_DIV3: return "msmpeg4";  // the software decoder of codec msmpeg4v3
    case VPU_DEC_MJPEG: return "mjpeg";
    default: return nullptr;
  }
}

// The state of a registered frame buffer.
enum class Slot : uint8_t { kFree, kDecoding, kReady, kShown };

// The decoding engine of one instance; touched only by the engine thread.
class Engine {
 public:
  ~Engine() { close(); }

  // Drops the previous state before the checks, so a refused init also leaves the engine not
  // ready. The work buffer must be valid memory, although its content is not used. No codec is
  // opened here: that waits for seq_header(), which learns the picture size.
  int32_t init(const VpuDecInitParams& p, VpuDecInitResult* out) {
    close();
    if (!decoder_name(p.codec)) return VPU_DEC_ERR_PARAM;
    if (p.bitstream_size == 0 || !phys_ptr(p.bitstream_phys, p.bitstream_size) || !phys_ptr(p.work_phys, kWorkSize))
      return VPU_DEC_ERR_PARAM;
    if (p.width > kMaxDimension || p.height > kMaxDimension) return VPU_DEC_ERR_PARAM;
    init_ = p;
    ready_ = true;
    *out = VpuDecInitResult{};
    out->version = kEngineVersion;
    out->codec = p.codec;
    out->bitstream_size = p.bitstream_size;
    return 0;
  }

  // Learns the picture size by decoding the given data in one context, then opens a second, fresh
  // one for the real stream. Once the parameter checks pass, the old codec and slots are gone,
  // even if a later step fails. Frame buffers must therefore be registered after each sequence
  // header; until then decode() and flush() answer VPU_DEC_ERR_STATE.
  int32_t seq_header(const VpuDecSeqHeaderParams& p, VpuDecSeqInfo* info) {
    if (!ready_) return VPU_DEC_ERR_STATE;
    const uint8_t* data = bitstream(p.bitstream_phys, p.length);
    if (!data || p.length == 0) return VPU_DEC_ERR_PARAM;
    free_codec();
    frames_ = VpuDecFrameBufferParams{};
    slots_.clear();
    uint32_t width = init_.width, height = init_.height;
    std::vector<uint8_t> probe(data, data + p.length);
    if (init_.codec == VPU_DEC_DIV3) {
      // The sequence header names the size; the container's is the fallback.
      if (probe.size() >= kDiv3SequenceHeader && memcmp(probe.data(), "CNMV", 4) == 0) {
        width = le16(probe.data() + 12);
        height = le16(probe.data() + 14);
      }
      // Data that ends after the sequence header fails here: a frame header has to follow it.
      if (!unwrap_div3(&probe)) return VPU_DEC_ERR_NO_HEADER;
    }
    if (width > kMaxDimension || height > kMaxDimension) return VPU_DEC_ERR_NO_HEADER;
    // A throw-away decoder reads the header (and the picture behind it, if
    // any): the data is decoded again by the first decode command.
    AVCodecContext* scout = open_codec(width, height);
    if (!scout) return VPU_DEC_ERR_FAILURE;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int w = 0, h = 0, delay = 0;
    if (pkt && frame && av_new_packet(pkt, static_cast<int>(probe.size())) == 0) {
      memcpy(pkt->data, probe.data(), probe.size());
      // The null packet starts draining, so a decoder that holds pictures back for reordering
      // gives them up after this single packet.
      if (avcodec_send_packet(scout, pkt) == 0) avcodec_send_packet(scout, nullptr);
      while (avcodec_receive_frame(scout, frame) == 0) {
        if (w == 0) w = frame->width, h = frame->height;
        av_frame_unref(frame);
      }
      // No picture came out: the size is then what the decoder parsed from the headers, or the one
      // passed to open_codec().
      if (w == 0) w = scout->width, h = scout->height;
      delay = scout->has_b_frames;
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    // Read now, because the context is freed just below.
    const int profile = scout->profile, level = scout->level;
    const bool interlaced = scout->field_order != AV_FIELD_PROGRESSIVE && scout->field_order != AV_FIELD_UNKNOWN;
    avcodec_free_context(&scout);
    if (w <= 0 || h <= 0 || w > static_cast<int>(kMaxDimension) || h > static_cast<int>(kMaxDimension))
      return VPU_DEC_ERR_NO_HEADER;
    ctx_ = open_codec(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    if (!ctx_) return VPU_DEC_ERR_FAILURE;
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!pkt_ || !frame_) return VPU_DEC_ERR_FAILURE;
    width_ = static_cast<uint32_t>(w);
    height_ = static_cast<uint32_t>(h);
    // H.264 pictures are coded in whole macroblocks; the crop names the rest.
    const bool mb_coded = init_.codec == VPU_DEC_H264;
    // For 1920x1080 H.264 the coded height is 1088 and the bottom crop 8. For the other codecs it
    // stays 1080 with no crop, while lines_, the height of the buffer in memory, is 1088 either
    // way.
    coded_w_ = mb_coded ? round_up(width_, 16) : width_;
    coded_h_ = mb_coded ? round_up(height_, 16) : height_;
    stride_ = round_up(width_, 16);
    lines_ = round_up(height_, 16);
    delay_ = static_cast<uint32_t>(delay);
    *info = VpuDecSeqInfo{};
    info->m_iPicWidth = static_cast<int32_t>(coded_w_);
    info->m_iPicHeight = static_cast<int32_t>(coded_h_);
    // A fixed 30/1, not taken from the stream.
    info->m_iFrameRateRes = 30;
    info->m_iFrameRateDiv = 1;
    // A stream that reorders by 2 pictures asks for 4 buffers; register_frames() refuses fewer.
    info->m_iMinFrameBufferCount = static_cast<int32_t>(delay_ + 2);
    info->m_iFrameBufferSize = static_cast<int32_t>(frame_size());
    info->m_iFrameBufferStride = static_cast<int32_t>(stride_);
    info->m_iFrameBufferHeight = static_cast<int32_t>(lines_);
    info->m_iFrameBufDelay = static_cast<int32_t>(delay_);
    info->m_iPicCropRight = static_cast<int32_t>(coded_w_ - width_);
    info->m_iPicCropBottom = static_cast<int32_t>(coded_h_ - height_);
    info->m_iProfile = profile;
    info->m_iLevel = level;
    info->m_iInterlace = interlaced ? 1 : 0;
    return 0;
  }

  // Takes one contiguous block cut into count equal buffers, buffer i starting at phys + i * size.
  // Registering again frees all slots, shown ones included, and forgets the queued pictures. The
  // codec keeps its state, but a picture it still holds finds no tag in in_flight_ afterwards and
  // is dropped.
  int32_t register_frames(const VpuDecFrameBufferParams& p) {
    if (!ctx_) return VPU_DEC_ERR_STATE;
    if (p.count < delay_ + 2 || p.count > kMaxFrameBuffers || p.size < frame_size()) return VPU_DEC_ERR_PARAM;
    if (!phys_ptr(p.phys, static_cast<size_t>(p.count) * p.size)) return VPU_DEC_ERR_PARAM;
    frames_ = p;
    slots_.assign(p.count, Slot::kFree);
    ready_queue_.clear();
    in_flight_.clear();
    return 0;
  }

  // Reserves a free slot, sends the data under a new tag, and stores each picture that comes out
  // in the slot reserved with its tag. Whatever the data gave, the oldest ready picture is then
  // handed out, so the one shown may be older than the one decoded. Bad stream data still returns
  // 0, with the failure in m_iDecodingStatus; the error codes are for wrong state, wrong
  // parameters or a failed allocation.
  int32_t decode(const VpuDecDecodeParams& p, bool corrupt, VpuDecOutputInfo* out) {
    *out = blank_output();
    if (slots_.empty()) return VPU_DEC_ERR_STATE;
    const uint8_t* data = bitstream(p.bitstream_phys, p.length);
    if (!data && p.length != 0) return VPU_DEC_ERR_PARAM;
    const int slot = free_slot();
    if (slot < 0) {
      // Every buffer is decoding or shown: the data waits for the display.
      out->m_iDecodingStatus = VPU_DEC_STATUS_BUF_FULL;
      show_next(out);
      return 0;
    }
    out->m_iConsumedBytes = static_cast<int32_t>(p.length);
    std::vector<uint8_t> bytes(data, data + p.length);
    // Empty data lacks the frame header, so for VPU_DEC_DIV3 it counts as corrupt; for the other
    // codecs it ends as VPU_DEC_STATUS_NO_PICTURE.
    if (init_.codec == VPU_DEC_DIV3 && !unwrap_div3(&bytes)) corrupt = true;
    if (corrupt || bytes.empty()) {
      out->m_iDecodingStatus = corrupt ? VPU_DEC_STATUS_FAILED : VPU_DEC_STATUS_NO_PICTURE;
      // All macroblocks of the picture count as bad: 120 * 68 = 8160 for a 1920x1088 buffer.
      out->m_iNumOfErrMBs = corrupt ? static_cast<int32_t>((stride_ / 16) * (lines_ / 16)) : 0;
      show_next(out);
      return 0;
    }
    const bool to_intra = p.skip_mode[0] == VPU_DEC_SKIP_TO_INTRA;
    const bool intra_only = p.skip_mode[1] == VPU_DEC_SKIP_NON_INTRA;
    // The tag travels through the decoder as the packet's pts. Pictures leave in display order,
    // not in the order sent, so the tag is what leads a picture back to its own slot.
    const int64_t tag = next_tag_++;
    slots_[static_cast<size_t>(slot)] = Slot::kDecoding;
    in_flight_.push_back({tag, slot});
    if (av_new_packet(pkt_, static_cast<int>(bytes.size())) < 0) return VPU_DEC_ERR_FAILURE;
    memcpy(pkt_->data, bytes.data(), bytes.size());
    pkt_->pts = tag;
    const int sent = avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    int errors = 0, type = -1, produced = 0;
    bool skipped = false;
    if (sent < 0) {
      errors = static_cast<int>((stride_ / 16) * (lines_ / 16));
    } else {
      while (avcodec_receive_frame(ctx_, frame_) == 0) {
        const bool intra = frame_->pict_type == AV_PICTURE_TYPE_I || frame_->key_frame;
        // A skipped picture has been decoded all the same and is merely not stored, so later
        // pictures that refer to it still come out right. Both skip modes act alike here.
        const bool skip = (to_intra || intra_only) && !intra;
        if (frame_->decode_error_flags) ++errors;
        // Gives -1 for a tag no longer in flight, as after a new registration; such a picture is
        // not stored.
        const int s = take_in_flight(frame_->pts);
        // A skipped picture, or one that store() refuses for its size or format, gives its slot
        // back.
        if (s >= 0 && !skip && store(*frame_, s)) {
          ready_queue_.push_back(s);
          ++produced;
        } else if (s >= 0) {
          slots_[static_cast<size_t>(s)] = Slot::kFree;
        }
        if (skip) skipped = true;
        type = intra ? VPU_DEC_PIC_I : frame_->pict_type == AV_PICTURE_TYPE_B ? VPU_DEC_PIC_B : VPU_DEC_PIC_P;
        av_frame_unref(frame_);
      }
    }
    // A slot may stay reserved after its command only if the stream reorders. With delay_ 2 the
    // first packets can yield no picture yet: they keep their slots and report success. With
    // delay_ 0 a packet without a picture frees its slot at once.
    const bool pending = sent >= 0 && slots_[static_cast<size_t>(slot)] == Slot::kDecoding && delay_ > 0;
    if (slots_[static_cast<size_t>(slot)] == Slot::kDecoding && !pending) {
      // Nothing came of the data (headers only, or an error): the buffer
      // it was given is free again.
      take_in_flight(tag);
      slots_[static_cast<size_t>(slot)] = Slot::kFree;
    }
    // With no picture out, the type is reported as P.
    out->m_iPicType = type < 0 ? VPU_DEC_PIC_P : type;
    out->m_iNumOfErrMBs = errors;
    if (produced > 0 || pending) {
      out->m_iDecodingStatus = VPU_DEC_STATUS_SUCCESS;
      // Names the slot given to this packet, even when the picture that just came out belongs to
      // an earlier one.
      out->m_iDecodedIdx = slot;
      set_planes(slot, out->m_CurPhys);
    } else if (skipped) {
      out->m_iDecodingStatus = VPU_DEC_STATUS_SKIPPED;
    } else {
      out->m_iDecodingStatus = errors > 0 || sent < 0 ? VPU_DEC_STATUS_FAILED : VPU_DEC_STATUS_NO_PICTURE;
    }
    show_next(out);
    return 0;
  }

  // Hands out the pictures still held for reordering, one per command; the
  // engine then takes new data again.
  int32_t flush(VpuDecOutputInfo* out) {
    *out = blank_output();
    if (slots_.empty()) return VPU_DEC_ERR_STATE;
    // The first flush of a run drains the decoder and empties in_flight_. The following ones skip
    // this block and hand out one queued picture each, until m_iOutputStatus stays 0.
    if (ctx_ && !in_flight_.empty()) {
      avcodec_send_packet(ctx_, nullptr);
      while (avcodec_receive_frame(ctx_, frame_) == 0) {
        const int s = take_in_flight(frame_->pts);
        if (s >= 0 && store(*frame_, s))
          ready_queue_.push_back(s);
        else if (s >= 0)
          slots_[static_cast<size_t>(s)] = Slot::kFree;
        av_frame_unref(frame_);
      }
      // Packets whose picture never came out would otherwise hold their buffers until the next
      // registration.
      for (auto& [tag, s] : in_flight_) slots_[static_cast<size_t>(s)] = Slot::kFree;
      in_flight_.clear();
      // Ends the draining state, in which the decoder refuses new packets.
      avcodec_flush_buffers(ctx_);
    }
    out->m_iDecodingStatus = VPU_DEC_STATUS_NO_PICTURE;
    show_next(out);
    return 0;
  }

  // False for a buffer that is not being shown (a second clear, a wrong index).
  bool clear(int32_t index) {
    // Only a shown buffer may be freed: one that is decoding or ready still belongs to the engine,
    // and freeing it would let decode() reserve it a second time.
    if (index < 0 || static_cast<size_t>(index) >= slots_.size() || slots_[static_cast<size_t>(index)] != Slot::kShown)
      return false;
    slots_[static_cast<size_t>(index)] = Slot::kFree;
    return true;
  }

  bool ready() const { return ready_; }
  uint32_t frame_buffers() const { return static_cast<uint32_t>(slots_.size()); }
  uint32_t decoded() const { return decoded_; }
  uint32_t shown() const {
    uint32_t n = 0;
    for (Slot s : slots_) n += s == Slot::kShown;
    return n;
  }

  // Also the first step of init(). decoded_ and next_tag_ are kept, so the picture count runs on
  // across a close and a new init on the same file.
  void close() {
    free_codec();
    slots_.clear();
    ready_queue_.clear();
    in_flight_.clear();
    frames_ = VpuDecFrameBufferParams{};
    ready_ = false;
  }

 private:
  AVCodecContext* open_codec(uint32_t width, uint32_t height) {
    // The engine's chatter is not the hardware's; warnings and errors show.
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_decoder_by_name(decoder_name(init_.codec));
    if (!codec) return nullptr;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return nullptr;
    // Needed by codecs whose stream does not carry the picture size, such as MS MPEG-4 v3.
    c->width = static_cast<int>(width);
    c->height = static_cast<int>(height);
    // One picture in, one picture out, in the order the hardware gives them:
    // frame threads would add a delay of their own.
    c->thread_count = 1;
    // The decoder unit gives the same pictures whatever CPU runs this
    // emulation: the engine's plain inverse transform, not the one tuned for
    // the CPU (those of ARM round MPEG-4 and DivX blocks differently).
    c->idct_algo = FF_IDCT_SIMPLE;
    // On failure avcodec_free_context() also sets c to null, so the caller gets null.
    if (avcodec_open2(c, codec, nullptr) < 0) avcodec_free_context(&c);
    return c;
  }

  void free_codec() {
    if (ctx_) avcodec_free_context(&ctx_);
    if (frame_) av_frame_free(&frame_);
    if (pkt_) av_packet_free(&pkt_);
  }

  // Compares by subtraction, because phys + length could wrap at 32 bits. In a buffer of 0x1000
  // bytes at 0x10000, phys 0x10F00 is offset 0xF00 and leaves room for 0x100 bytes. Length 0 is
  // looked up as 1 byte and may give null at the end of memory, which decode() accepts for empty
  // data.
  const uint8_t* bitstream(uint32_t phys, uint32_t length) const {
    // The engine reads only inside the bitstream buffer it was given.
    if (phys < init_.bitstream_phys || phys - init_.bitstream_phys > init_.bitstream_size ||
        length > init_.bitstream_size - (phys - init_.bitstream_phys))
      return nullptr;
    return phys_ptr(phys, length ? length : 1);
  }

  // Takes away the VPU framing of MS MPEG-4 v3: an optional sequence header,
  // then the frame header whose first word is the frame's length.
  static bool unwrap_div3(std::vector<uint8_t>* b) {
    // For 48 bytes that begin with the sequence header, 32 are skipped and 12 are the frame
    // header, which leaves 4. A length word of 5 is then refused, and one of 3 cuts the last byte
    // off. On false the bytes are unchanged.
    size_t at = 0;
    if (b->size() >= kDiv3SequenceHeader && memcmp(b->data(), "CNMV", 4) == 0) at = kDiv3SequenceHeader;
    if (b->size() - at < kDiv3FrameHeader) return false;
    const uint32_t n = le32(b->data() + at);
    at += kDiv3FrameHeader;
    if (n > b->size() - at) return false;
    b->erase(b->begin(), b->begin() + static_cast<std::ptrdiff_t>(at));
    b->resize(n);
    return true;
  }

  // Luma plus two quarter-size chroma planes, in whole pages: 720x576 needs 622080 bytes and gets
  // 622592. The product is taken in 64 bits.
  uint32_t frame_size() const { return round_up(static_cast<uint64_t>(stride_) * lines_ * 3 / 2, kPage); }

  int free_slot() const {
    for (size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i] == Slot::kFree) return static_cast<int>(i);
    return -1;
  }

  int take_in_flight(int64_t tag) {
    for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
      if (it->first != tag) continue;
      const int s = it->second;
      in_flight_.erase(it);
      return s;
    }
    return -1;
  }

  // The planes follow each other without gaps. For 720x576 the first chroma plane starts 414720
  // bytes after the luma and the second 518400 bytes after it.
  void set_planes(int slot, uint32_t* planes) const {
    const uint32_t y = frames_.phys + static_cast<uint32_t>(slot) * frames_.size;
    planes[0] = y;
    planes[1] = y + stride_ * lines_;
    planes[2] = planes[1] + (stride_ / 2) * (lines_ / 2);
  }

  // The picture into its frame buffer as planar 4:2:0.
  bool store(const AVFrame& f, int slot) {
    // A picture of another size does not fit the registered layout; a stream that changes size
    // needs a new sequence header.
    if (f.width != static_cast<int>(width_) || f.height != static_cast<int>(height_)) return false;
    uint32_t planes[3];
    set_planes(slot, planes);
    uint8_t* dst = phys_ptr(planes[0], frame_size());
    if (!dst) return false;
    // Rounded up, so an odd width of 175 keeps its last chroma column as the 88th.
    const int cw = static_cast<int>((width_ + 1) / 2), ch = static_cast<int>((height_ + 1) / 2);
    const int fmt = f.format;
    if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
      av_image_copy_plane(dst, static_cast<int>(stride_), f.data[0], f.linesize[0], static_cast<int>(width_),
                          static_cast<int>(height_));
      av_image_copy_plane(dst + (planes[1] - planes[0]), static_cast<int>(stride_ / 2), f.data[1], f.linesize[1], cw,
                          ch);
      av_image_copy_plane(dst + (planes[2] - planes[0]), static_cast<int>(stride_ / 2), f.data[2], f.linesize[2], cw,
                          ch);
    } else if (fmt == AV_PIX_FMT_YUV422P || fmt == AV_PIX_FMT_YUVJ422P) {
      // Motion JPEG from cameras is often 4:2:2: every other chroma line.
      av_image_copy_plane(dst, static_cast<int>(stride_), f.data[0], f.linesize[0], static_cast<int>(width_),
                          static_cast<int>(height_));
      for (int c = 1; c <= 2; ++c)
        av_image_copy_plane(dst + (planes[c] - planes[0]), static_cast<int>(stride_ / 2), f.data[c], f.linesize[c] * 2,
                            cw, ch);
    } else {
      // Other layouts, such as 4:4:4, are not converted. The slot is left as it was, and the
      // caller frees it.
      return false;
    }
    slots_[static_cast<size_t>(slot)] = Slot::kReady;
    ++decoded_;
    return true;
  }

  VpuDecOutputInfo blank_output() const {
    VpuDecOutputInfo o{};
    // -1 stands for no buffer, since 0 is a valid index.
    o.m_iDispOutIdx = -1;
    o.m_iDecodedIdx = -1;
    o.m_iPictureStructure = 3;
    o.m_iDispWidth = static_cast<int32_t>(width_);
    o.m_iDispHeight = static_cast<int32_t>(height_);
    return o;
  }

  // The oldest decoded picture becomes the one to show.
  void show_next(VpuDecOutputInfo* out) {
    // Nothing is ready: the output keeps status 0 and index -1.
    if (ready_queue_.empty()) return;
    const int s = ready_queue_.front();
    ready_queue_.pop_front();
    // The buffer now belongs to the display and is not reused until clear() frees it. A caller
    // that clears none runs into VPU_DEC_STATUS_BUF_FULL.
    slots_[static_cast<size_t>(s)] = Slot::kShown;
    out->m_iOutputStatus = 1;
    out->m_iDispOutIdx = s;
    set_planes(s, out->m_DispPhys);
  }

  VpuDecInitParams init_{};
  bool ready_ = false;
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  uint32_t width_ = 0, height_ = 0, coded_w_ = 0, coded_h_ = 0, stride_ = 0, lines_ = 0, delay_ = 0;
  VpuDecFrameBufferParams frames_{};
  // A slot goes from kFree to kDecoding when decode() reserves it, to kReady when store() fills
  // it, to kShown when show_next() hands it out, and back to kFree through clear(). An empty
  // vector means that no buffers are registered.
  std::vector<Slot> slots_;
  std::deque<int> ready_queue_;                     // decoded, in display order
  std::vector<std::pair<int64_t, int>> in_flight_;  // packet tag, frame buffer
  int64_t next_tag_ = 0;
  uint32_t decoded_ = 0;
};

// The number of bytes ioctl() copies from the caller, so it has to match the struct that execute()
// reads for the command. 0 marks an unknown command, which is why VPU_DEC_CLOSE answers 1.
size_t param_size(unsigned long command) {
  switch (command) {
    case VPU_DEC_INIT: return sizeof(VpuDecInitParams);
    case VPU_DEC_SEQ_HEADER: return sizeof(VpuDecSeqHeaderParams);
    case VPU_DEC_REG_FRAME_BUFFER: return sizeof(VpuDecFrameBufferParams);
    case VPU_DEC_DECODE:
    case VPU_DEC_FLUSH_OUTPUT: return sizeof(VpuDecDecodeParams);
    case VPU_DEC_BUF_FLAG_CLEAR: return sizeof(VpuDecIndexParams);
    case VPU_DEC_GET_PARAM:
    case VPU_DEC_SET_PARAM: return sizeof(VpuDecParamWords);
    case VPU_DEC_CLOSE: return 1;  // no parameters; the argument is not read
    default: return 0;
  }
}

// The result word of a command inside the area.
int32_t* result_word(VpuDecResultArea* a, uint32_t command) {
  switch (command) {
    case VPU_DEC_INIT: return &a->init_result;
    case VPU_DEC_SEQ_HEADER: return &a->seq_result;
    case VPU_DEC_DECODE:
    case VPU_DEC_FLUSH_OUTPUT: return &a->decode_result;
    case VPU_DEC_GET_PARAM:
    case VPU_DEC_SET_PARAM: return &a->param_result;
    default: return &a->other_result;
  }
}

class VpuDecFile : public File {
 public:
  explicit VpuDecFile(std::shared_ptr<VpuDecoder> dev) : dev_(std::move(dev)) {
    worker_ = std::thread([this] { run(); });
  }

  // The worker is joined before the engine is closed here, as the two must not use it at once. The
  // device is released last: otherwise the next opener's counters could be overwritten by the
  // empty ones.
  ~VpuDecFile() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
    engine_.close();
    dev_->set_stats({});
    dev_->release();
  }

  // A return of 0 means that a command was accepted; its outcome arrives later in a result area.
  // Commands run one at a time: busy_ stays set until the worker is done, and another command
  // meanwhile gets EBUSY. Allocating buffers and fetching results work while one is running.
  int ioctl(unsigned long request, void* arg) override {
    if (!arg) {
      errno = EFAULT;
      return -1;
    }
    if (request == VPU_DEC_ALLOC_BUFFER) return alloc(static_cast<VpuDecBufferRequest*>(arg));
    if (request == VPU_DEC_GET_RESULT) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Does not wait for a running command: the caller polls for POLLIN first or tries again.
        if (completions_.empty()) {
          errno = EAGAIN;
          return -1;
        }
        memcpy(arg, &completions_.front(), sizeof(VpuDecResultArea));
        completions_.pop_front();
      }
      notify();
      return 0;
    }
    const size_t size = param_size(request);
    if (size == 0) return File::ioctl(request, arg);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (busy_) {
        errno = EBUSY;
        return -1;
      }
      busy_ = true;
      job_ = Job{};
      job_.command = static_cast<uint32_t>(request);
      // Copied now, so the caller may reuse its struct as soon as the ioctl returns.
      if (request != VPU_DEC_CLOSE) memcpy(&job_.params, arg, size);
      // Taken on submission: a fault queued after this point waits for the next command of its
      // kind.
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
    return completions_.empty() ? 0 : POLLIN;
  }

  void* mmap(void* addr, size_t len, int prot, int flags, off_t offset) override {
    return buffers_.map(addr, len, prot, flags, offset);
  }

 private:
  // Job::command tells which member is in use.
  union AnyParams {
    VpuDecInitParams init;
    VpuDecSeqHeaderParams seq;
    VpuDecFrameBufferParams frames;
    VpuDecDecodeParams decode;
    VpuDecIndexParams index;
    VpuDecParamWords words;
  };
  struct Job {
    uint32_t command = 0;
    AnyParams params{};
    std::optional<VpuDecoder::Fault> fault;
  };

  int alloc(VpuDecBufferRequest* req) {
    req->phys = 0;
    req->second = 0;
    const uint32_t size = round_up(req->size, kPage);
    // A request of 5000 bytes takes 8192. The limit of 256 MiB is tested on the size asked for,
    // because one close to 4 GiB would round up to 0 in 32 bits. An address of 0 stands for
    // failure.
    const uint32_t phys = req->size != 0 && req->size <= 0x10000000u ? buffers_.take(size) : 0;
    if (phys == 0) {
      errno = ENOMEM;
      return -1;
    }
    req->phys = phys;
    req->second = phys + kSecondOffset;
    return 0;
  }

  // Copies the job under the lock and executes it without, so ioctl() and poll_events() do not
  // block during a long decode.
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
      const auto& fault = job.fault;
      // A dropped command leaves no result and wakes no poller, like a decoder that does not
      // answer; clearing busy_ lets the next command in.
      if (fault && fault->kind == VpuDecoder::FaultKind::kDrop) {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
        continue;
      }
      VpuDecResultArea area{};
      area.command = job.command;
      int32_t word = 0;
      // The command is not executed at all: the engine keeps its state and the caller sees just
      // the injected code.
      if (fault && fault->kind == VpuDecoder::FaultKind::kResult) {
        word = fault->value;
      } else {
        word = execute(job, fault && fault->kind == VpuDecoder::FaultKind::kCorrupt, &area);
      }
      *result_word(&area, job.command) = word;
      // Published before the result is queued, so a test that has fetched the result finds
      // counters that include this command.
      dev_->set_stats({engine_.frame_buffers(), engine_.decoded(), bad_clears_, engine_.shown()});
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        completions_.push_back(area);
        busy_ = false;
      }
      // Outside the lock, because a woken poller asks poll_events(), which takes mutex_.
      notify();
    }
  }

  int32_t execute(Job& job, bool corrupt, VpuDecResultArea* a) {
    switch (job.command) {
      case VPU_DEC_INIT: return engine_.init(job.params.init, &a->init);
      case VPU_DEC_SEQ_HEADER: return engine_.seq_header(job.params.seq, &a->seq);
      case VPU_DEC_REG_FRAME_BUFFER: return engine_.register_frames(job.params.frames);
      case VPU_DEC_DECODE: return engine_.decode(job.params.decode, corrupt, &a->decode);
      case VPU_DEC_FLUSH_OUTPUT: return engine_.flush(&a->decode);
      case VPU_DEC_BUF_FLAG_CLEAR:
        if (engine_.clear(job.params.index.index)) return 0;
        ++bad_clears_;
        return VPU_DEC_ERR_PARAM;
      case VPU_DEC_GET_PARAM:
        // The words are filled in even before init; the result code then says VPU_DEC_ERR_STATE.
        a->param = VpuDecParamWords{{kEngineVersion, engine_.frame_buffers(), engine_.shown()}};
        return engine_.ready() ? 0 : VPU_DEC_ERR_STATE;
      // The words passed in are accepted but have no effect.
      case VPU_DEC_SET_PARAM: return engine_.ready() ? 0 : VPU_DEC_ERR_STATE;
      case VPU_DEC_CLOSE: engine_.close(); return 0;
      default: return VPU_DEC_ERR_FAILURE;
    }
  }

  std::shared_ptr<VpuDecoder> dev_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool busy_ = false;
  bool job_pending_ = false;
  Job job_;
  std::deque<VpuDecResultArea> completions_;
  DriverBuffers buffers_{"video_dec"};
  uint32_t bad_clears_ = 0;  // engine thread only
  Engine engine_;
  std::thread worker_;  // last: starts after everything it uses
};

}  // namespace

std::unique_ptr<File> VpuDecoder::open(const std::string&, int, mode_t) {
  if (!claim()) {
    errno = EBUSY;
    return nullptr;
  }
  return std::make_unique<VpuDecFile>(std::static_pointer_cast<VpuDecoder>(shared_from_this()));
}

// Tests and sets the flag under one lock, so of two opens at the same time one alone succeeds.
bool VpuDecoder::claim() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_) return false;
  open_ = true;
  return true;
}

void VpuDecoder::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
}

void VpuDecoder::fail_next(uint32_t command, int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back({command, FaultKind::kResult, code});
}

void VpuDecoder::drop_next(uint32_t command) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back({command, FaultKind::kDrop, 0});
}

void VpuDecoder::corrupt_next_decode() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back({VPU_DEC_DECODE, FaultKind::kCorrupt, 0});
}

// Removes the oldest fault queued for this command and leaves the others in order. With faults for
// decode, init and decode queued, an init takes the second, and the two decode faults wait for the
// next two decodes.
std::optional<VpuDecoder::Fault> VpuDecoder::take_fault(uint32_t command) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->command != command) continue;
    Fault f = *it;
    faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// Replaces the whole snapshot, so the getters below can answer without touching the engine, which
// belongs to the worker thread. Closing the file sets the counters back to 0.
void VpuDecoder::set_stats(const Stats& s) {
  std::lock_guard<std::mutex> lock(mutex_);
  stats_ = s;
}

bool VpuDecoder::is_open() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

uint32_t VpuDecoder::frame_buffer_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_.frame_buffers;
}

uint32_t VpuDecoder::pictures_decoded() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_.decoded;
}

uint32_t VpuDecoder::bad_flag_clears() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_.bad_clears;
}

uint32_t VpuDecoder::buffers_shown() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_.shown;
}

ZEL_BOARD_DEVICE(VpuDecoder, "/dev/vpu_dec");

}  // namespace board::emu
