/*
 * Drives a hardware video decoder through its device file and reports picture sizes to a separate
 * manager device. Initialisation opens both devices and maps the driver's buffers, the sequence
 * header sizes and registers the frame buffers, and decode or flush calls then run against them.
 * Each command takes its parameters from a block in the instance's context and leaves its results
 * in the shared result area there. Init and close run under a process-wide lock, while other
 * operations take none, so calls on one instance must not overlap. A context left by a failed init
 * still has to be closed.
 */
#include "media/demux/vdec.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "board/board.h"
#include "media/core/cdk_core.h"
#include "platform/zel_time.h"

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kBitstreamAlign = 0x10000;
constexpr uint32_t kMaxBitstream = 0x1000000;  // 16 MB: the largest buffer a caller may ask for
constexpr uint32_t kMinTotal = 64;
constexpr key_t kInstanceCountKey = 7565;

// Frame descriptors carry mapped addresses as 32-bit words: on a 64-bit
// host the decoder's buffers are mapped below 4 GiB.
#ifdef MAP_32BIT
constexpr int kLowMapping = sizeof(void*) > 4 ? MAP_32BIT : 0;
#else
constexpr int kLowMapping = 0;
#endif

// One driver allocation under its three addresses. virt stays null when the memory was never
// mapped; an all-zero record means no buffer.
struct Buffer {
  uint32_t phys;
  uint32_t second;  // the driver's own address
  uint8_t* virt;
  uint32_t size;
};

// State behind one handle. Outputs of decode and flush point at seq in here, so they hold until
// close, and a new sequence header changes what they show.
struct VdecContext {
  int dec_fd = -1;
  int mgr_fd = -1;
  bool owns_device = false;  // this instance holds the process's decoder device
  bool counted = false;      // its size is in the totals
  Buffer bitstream{};
  Buffer user_data{};
  Buffer work{};
  Buffer frames{};
  uint32_t avc_init_phys = 0;  // allocated, never mapped
  uint32_t avc_seq_phys = 0;
  // Most input bytes handed to the decoder at once, counted from the start of the bitstream
  // buffer.
  uint32_t usable_length = 0;
  int32_t codec = 0;
  uint32_t options = 0;
  vdec_init_t init{};
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t frame_count = 0;
  VpuDecInitParams init_params{};
  VpuDecSeqHeaderParams seq_params{};
  VpuDecFrameBufferParams frame_params{};
  VpuDecDecodeParams decode_params{};
  VpuDecIndexParams index_params{};
  VpuDecParamWords param_words{};
  VpuDecInitResult init_result{};
  vdec_seq_info_t seq{};
  VpuDecOutputInfo last_output{};
  VpuDecResultArea area{};
};

// Process-wide, guarded by g_mutex: the device guard and the totals.
std::mutex g_mutex;
int g_device_fd = -1;
int32_t g_instances = 0;
uint32_t g_width_sum = 0;
uint32_t g_height_sum = 0;
// Atomic because commands read it without the mutex; a change applies from the next wait on.
std::atomic<int> g_poll_timeout_ms{VDEC_POLL_TIMEOUT_MS};

// The sum is formed in 64 bits, so it cannot wrap for sizes near 4 GiB. round_up(70000, 0x10000)
// gives 131072.
uint32_t round_up(uint64_t v, uint32_t to) { return static_cast<uint32_t>((v + to - 1) / to * to); }

// With the floor set, one sum below 64 replaces both. The caller holds g_mutex.
void send_totals(int mgr_fd, bool floor) {
  VpuMgrTotals t{};
  t.kind = 2;
  t.width_sum = g_width_sum;
  t.height_sum = g_height_sum;
  // After a close the manager is never told less than 64 x 64; the floor
  // stays out of the sums themselves.
  if (floor && (t.width_sum < kMinTotal || t.height_sum < kMinTotal)) t.width_sum = t.height_sum = kMinTotal;
  board_ioctl(mgr_fd, VPU_MGR_SET_TOTALS, &t);
}

// Picks the context block that goes with a command; the caller fills it before issuing the
// command. Decode and flush share one block.
void* params_of(VdecContext* c, unsigned long command) {
  switch (command) {
    case VPU_DEC_INIT: return &c->init_params;
    case VPU_DEC_SEQ_HEADER: return &c->seq_params;
    case VPU_DEC_REG_FRAME_BUFFER: return &c->frame_params;
    case VPU_DEC_DECODE:
    case VPU_DEC_FLUSH_OUTPUT: return &c->decode_params;
    case VPU_DEC_BUF_FLAG_CLEAR: return &c->index_params;
    case VPU_DEC_GET_PARAM:
    case VPU_DEC_SET_PARAM: return &c->param_words;
    case VPU_DEC_CLOSE: return &c->area;  // not read by the driver
    default: return nullptr;
  }
}

// The status field depends on the command named in the result area, which may not be the one being
// waited for.
int32_t own_result(const VpuDecResultArea& a) {
  switch (a.command) {
    case VPU_DEC_INIT: return a.init_result;
    case VPU_DEC_SEQ_HEADER: return a.seq_result;
    case VPU_DEC_DECODE:
    case VPU_DEC_FLUSH_OUTPUT: return a.decode_result;
    case VPU_DEC_GET_PARAM:
    case VPU_DEC_SET_PARAM: return a.param_result;
    default: return a.other_result;
  }
}

// Runs one command to its completion: 0, -1 (failed ioctl, closed device,
// time-out, error event) or the driver's code negated.
int32_t vdec_command(VdecContext* c, unsigned long command) {
  if (c->dec_fd < 0) return VDEC_ERR;
  if (board_ioctl(c->dec_fd, command, params_of(c, command)) < 0) return VDEC_ERR;
  // Each round waits for a result and fetches it. A result that belongs to another command is
  // passed over after a 1 ms pause, and the time-out starts anew with each round. An error code
  // ends the wait whichever command it came from.
  for (;;) {
    struct pollfd p {
      c->dec_fd, POLLIN, 0
    };
    const int n = board_poll(&p, 1, g_poll_timeout_ms.load());
    if (n <= 0) return VDEC_ERR;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return VDEC_ERR;
    if (!(p.revents & POLLIN)) return VDEC_ERR;
    if (board_ioctl(c->dec_fd, VPU_DEC_GET_RESULT, &c->area) < 0) return VDEC_ERR;
    const int32_t code = own_result(c->area);
    // Failures leave as negative numbers whatever sign the driver used: 3 and -3 both become -3.
    if (code != 0) return code > 0 ? -code : code;
    if (c->area.command == command) return 0;
    ZEL_Sleep_Usec(1000);
  }
}

// Asks the driver for memory and maps it if wanted. A physical address of 0 counts as failure,
// which lets 0 mean "not allocated" elsewhere.
bool get_buffer(VdecContext* c, uint32_t size, uint32_t flag, Buffer* b, bool map) {
  VpuDecBufferRequest req{};
  req.size = size;
  req.flag = flag;
  if (size == 0 || board_ioctl(c->dec_fd, VPU_DEC_ALLOC_BUFFER, &req) < 0 || req.phys == 0) return false;
  *b = Buffer{req.phys, req.second, nullptr, size};
  if (!map) return true;
  // The driver identifies the buffer to map by its physical address, passed as the file offset.
  void* m = board_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | kLowMapping, c->dec_fd,
                       static_cast<off_t>(req.phys));
  if (m == MAP_FAILED) {
    *b = Buffer{};
    return false;
  }
  b->virt = static_cast<uint8_t*>(m);
  return true;
}

// Does nothing harmful to an empty record, since virt is null there, so close can run it over
// buffers that were never obtained.
void unmap(Buffer* b) {
  if (b->virt) board_munmap(b->virt, b->size);
  *b = Buffer{};
}

// Copies the input into the bitstream buffer unless it already lies there;
// the length is limited to the usable length. False for an input that
// names neither a place in the buffer nor bytes of its own.
bool place_input(VdecContext* c, const vdec_input_t* in, uint32_t* phys, uint32_t* length) {
  uint32_t len = in->m_iInpLen > 0 ? static_cast<uint32_t>(in->m_iInpLen) : 0;
  const Buffer& b = c->bitstream;
  const uint8_t* v = in->m_pInp_virt;
  if (v >= b.virt && v < b.virt + b.size) {
    const uint32_t off = static_cast<uint32_t>(v - b.virt);
    // The inner min keeps the subtraction from wrapping. With a usable length of 1000, 600 bytes
    // at offset 700 are cut to 300, and at offset 1200 to 0.
    if (len > c->usable_length - std::min(off, c->usable_length))
      len = c->usable_length - std::min(off, c->usable_length);
    *phys = b.phys + off;
  } else if (in->m_pInp_phys >= b.phys && in->m_pInp_phys < b.phys + b.size && !v) {
    // Taken when the caller gives a physical address in the buffer and no virtual one; the bytes
    // are already in place and nothing is copied.
    const uint32_t off = in->m_pInp_phys - b.phys;
    if (len > c->usable_length - std::min(off, c->usable_length))
      len = c->usable_length - std::min(off, c->usable_length);
    *phys = in->m_pInp_phys;
  } else {
    // An empty input without a pointer is allowed and yields the start of the buffer with length
    // 0.
    if (!v && len > 0) return false;
    if (len > c->usable_length) len = c->usable_length;
    if (len > 0) memcpy(b.virt, v, len);
    *phys = b.phys;
  }
  *length = len;
  return true;
}

// Rebuilds the whole block, so nothing from the previous call leaks into this one. A flush passes
// skip as false and leaves the skip fields at 0.
void fill_decode_params(VdecContext* c, const vdec_input_t* in, uint32_t phys, uint32_t length, bool skip) {
  VpuDecDecodeParams& d = c->decode_params;
  d = VpuDecDecodeParams{};
  d.bitstream_phys = phys;
  // The driver's address keeps the same offset from its base as the physical address.
  d.bitstream_second = c->bitstream.second + (phys - c->bitstream.phys);
  d.length = length;
  d.user_data_phys = in->m_pUserData_phys;
  d.user_data_size = in->m_iUserDataSize > 0 ? static_cast<uint32_t>(in->m_iUserDataSize) : 0;
  // The second address is known only for the context's own user-data buffer; for other addresses
  // the field stays 0.
  if (c->user_data.virt && in->m_pUserData_phys == c->user_data.phys) d.user_data_second = c->user_data.second;
  if (skip) {
    d.skip_mode[0] = static_cast<uint32_t>(in->m_iSkipMode[0]);
    d.skip_mode[1] = static_cast<uint32_t>(in->m_iSkipMode[1]);
    if (in->m_iSkipMode[0] > 0 || in->m_iSkipMode[1] > 0) d.skip_param = static_cast<uint32_t>(in->m_iSkipParam);
  }
}

// The context goes into the slot before anything can fail, and error paths leave it there.
// do_close() then releases whatever was obtained, going by descriptors, flags and mappings.
int32_t do_init(void** slot, const vdec_init_t* init, const vdec_bitstream_request_t* req) {
  VdecContext* c = new (std::nothrow) VdecContext{};
  if (!c) return VDEC_ERR;
  *slot = c;
  if (g_device_fd >= 0) return VDEC_ERR;  // one decoder device per process
  c->dec_fd = board_open("/dev/vpu_dec", O_RDWR);
  if (c->dec_fd < 0) return VDEC_ERR;
  c->mgr_fd = board_open("/dev/vpu_mgr", O_RDWR | O_NONBLOCK);
  if (c->mgr_fd < 0) {
    // Closed here and reset to -1, so that do_close() neither sends a command to it nor closes it
    // twice.
    board_close(c->dec_fd);
    c->dec_fd = -1;
    return VDEC_ERR;
  }
  // Claimed once both devices are open. owns_device makes sure that closing a refused second
  // instance does not clear the guard of the first.
  g_device_fd = c->dec_fd;
  c->owns_device = true;
  c->init = *init;
  c->width = init->m_iPicWidth > 0 ? static_cast<uint32_t>(init->m_iPicWidth) : 0;
  c->height = init->m_iPicHeight > 0 ? static_cast<uint32_t>(init->m_iPicHeight) : 0;
  // The sizes added here are kept in the context, and counted tells close to subtract the same
  // amounts.
  g_width_sum += c->width;
  g_height_sum += c->height;
  c->counted = true;
  send_totals(c->mgr_fd, false);

  uint32_t size = VDEC_BITSTREAM_SIZE;
  // A request can only enlarge the buffer; a smaller one is ignored. The 16 MB limit is itself a
  // multiple of the alignment, so rounding up cannot exceed it.
  if (req && req->custom_size && req->size > VDEC_BITSTREAM_SIZE) {
    // A wild request is refused rather than taken: the buffer is mapped whole.
    if (req->size > kMaxBitstream) return VDEC_ERR;
    size = round_up(req->size, kBitstreamAlign);
  }
  if (!get_buffer(c, size, 0, &c->bitstream, true)) return VDEC_ERR;
  memset(c->bitstream.virt, 0, size);
  // A larger custom buffer does not raise the length of a single input.
  c->usable_length = std::min(size, VDEC_BITSTREAM_SIZE);
  if (init->m_bEnableUserData) {
    if (!get_buffer(c, VDEC_USER_DATA_SIZE, 0, &c->user_data, true)) return VDEC_ERR;
    memset(c->user_data.virt, 0, VDEC_USER_DATA_SIZE);
  }
  if (!get_buffer(c, VDEC_WORK_SIZE, 1, &c->work, true)) return VDEC_ERR;

  c->codec = init->m_iBitstreamFormat;
  uint32_t options = 0;
  // Bit 0 is set from the deblock flag for MPEG-4, bit 1 and bits 16 to 27 come from the caller,
  // and the rest are dropped. Without MPEG-4 deblocking, 0x80010003 becomes 0x00010002.
  if (c->codec == VPU_DEC_MPEG4 && init->m_bMpeg4Deblock) options |= 1u;
  if (init->m_uiOption & 2u) options |= 2u;
  options |= init->m_uiOption & 0x0FFF0000u;
  c->options = options;
  if (c->codec == static_cast<int32_t>(VPU_DEC_H264)) {
    Buffer avc{};
    // The processor never touches this memory, so its physical address is all that is kept.
    if (!get_buffer(c, VDEC_AVC_INIT_SIZE, 0, &avc, false)) return VDEC_ERR;
    c->avc_init_phys = avc.phys;
  }
  VpuDecInitParams& p = c->init_params;
  p = VpuDecInitParams{};
  p.codec = static_cast<uint32_t>(c->codec);
  p.bitstream_phys = c->bitstream.phys;
  p.bitstream_second = c->bitstream.second;
  p.bitstream_size = c->bitstream.size;
  p.work_phys = c->work.phys;
  p.work_second = c->work.second;
  p.width = c->width;
  p.height = c->height;
  p.options = options;
  p.option_words[0] = init->m_uiDriverOption[0];
  p.option_words[1] = init->m_uiDriverOption[1];
  p.extra_option = init->m_uiOptionPass;
  // Values other than 1 and 2 are passed on as 0.
  p.mode_word = init->m_iModeWord == 1 || init->m_iModeWord == 2 ? static_cast<uint32_t>(init->m_iModeWord) : 0;
  p.user_data_phys = c->user_data.phys;
  p.avc_phys = c->avc_init_phys;
  // The driver's own code is not passed on here, unlike for the later commands.
  if (vdec_command(c, VPU_DEC_INIT) != 0) return VDEC_ERR;
  c->init_result = c->area.init;
  return 0;
}

// Decodes the header, then sizes, allocates and registers the frame buffers. Errors from the
// driver come back as its negated code, other failures as VDEC_ERR.
int32_t do_seq_header(VdecContext* c, const vdec_input_t* in, vdec_seq_info_t* out) {
  uint32_t phys = 0, length = 0;
  if (!place_input(c, in, &phys, &length)) return VDEC_ERR;
  c->seq_params = VpuDecSeqHeaderParams{phys, c->bitstream.second + (phys - c->bitstream.phys), length, 0};
  const int32_t rc = vdec_command(c, VPU_DEC_SEQ_HEADER);
  if (rc != 0) return rc;
  // Codec numbers above 10 are folded into 0, so the buffer test below applies to them as well.
  if (c->codec > 10) c->codec = 0;
  c->seq = c->area.seq;
  // Handed over before the frame buffers are set up, so the caller has the stream's data even if a
  // later step fails.
  memcpy(out, &c->seq, sizeof c->seq);
  // Allocated once per instance; further headers reuse it.
  if (c->codec == 0 && c->avc_seq_phys == 0) {
    Buffer avc{};
    if (!get_buffer(c, VDEC_AVC_SEQ_SIZE, 0, &avc, false)) return VDEC_ERR;
    c->avc_seq_phys = avc.phys;
  }
  const int32_t min = c->seq.m_iMinFrameBufferCount;
  const int32_t frame_size = c->seq.m_iFrameBufferSize;
  // Rejecting sizes of 0 or less here also protects the division below.
  if (min <= 0 || frame_size <= 0 || min > VDEC_MAX_FRAME_BUFFERS) return VDEC_ERR;
  uint32_t free_bytes = 0;
  if (board_ioctl(c->mgr_fd, VPU_MGR_FREE_MEMORY, &free_bytes) < 0) return VDEC_ERR;
  // Starts from the stream's minimum plus the extra buffers, then limits it by free memory and the
  // fixed maximum. With a minimum of 4 and 3,000,000-byte frames, 20,000,000 free bytes allow up
  // to 6, while 10,000,000 allow 3 and the call fails.
  int64_t count = static_cast<int64_t>(min) + VDEC_EXTRA_FRAME_BUFFERS;
  count = std::min<int64_t>(count, free_bytes / static_cast<uint32_t>(frame_size));
  count = std::min<int64_t>(count, VDEC_MAX_FRAME_BUFFERS);
  if (count < min) return VDEC_ERR;
  // Multiplied in 64 bits and limited to 1 GiB, so the rounded size fits the 32-bit request.
  const uint64_t total = static_cast<uint64_t>(count) * static_cast<uint32_t>(frame_size);
  if (total > 0x40000000u) return VDEC_ERR;
  // Virtual frame addresses given out earlier stop being valid here.
  unmap(&c->frames);  // a header decoded again registers afresh
  if (!get_buffer(c, round_up(total, kPage), 0, &c->frames, true)) return VDEC_ERR;
  c->frame_count = static_cast<int32_t>(count);
  c->frame_params = VpuDecFrameBufferParams{static_cast<uint32_t>(count), c->frames.phys, c->frames.second,
                                            static_cast<uint32_t>(frame_size)};
  return vdec_command(c, VPU_DEC_REG_FRAME_BUFFER);
}

// Works on a partly initialised context as well as a full one. The close command goes out while
// the buffers are mapped and the device is open, and the totals are sent before the manager's
// descriptor is closed.
int32_t do_close(void** slot) {
  VdecContext* c = static_cast<VdecContext*>(*slot);
  if (c->dec_fd >= 0) vdec_command(c, VPU_DEC_CLOSE);  // the instance goes whatever the driver says
  unmap(&c->bitstream);
  unmap(&c->user_data);
  unmap(&c->work);
  unmap(&c->frames);
  if (c->counted) {
    g_width_sum -= c->width;
    g_height_sum -= c->height;
    if (c->mgr_fd >= 0) send_totals(c->mgr_fd, true);
  }
  if (c->mgr_fd >= 0) board_close(c->mgr_fd);
  if (c->dec_fd >= 0) board_close(c->dec_fd);
  if (c->owns_device) g_device_fd = -1;
  delete c;
  *slot = nullptr;
  return 0;
}

}  // namespace

// Single entry for all operations. For VDEC_INIT, out is not an output but an optional request for
// a larger bitstream buffer. An op outside the listed ones returns 0.
int32_t vdec_entry(int32_t op, void** handle, void* in, void* out) {
  switch (op) {
    case VDEC_INIT: {
      if (!handle || !in) return VDEC_ERR_NULL;
      std::lock_guard<std::mutex> lock(g_mutex);
      ++g_instances;
      return do_init(handle, static_cast<const vdec_init_t*>(in), static_cast<const vdec_bitstream_request_t*>(out));
    }
    case VDEC_CLOSE: {
      if (!handle || !*handle) return VDEC_ERR_NULL;
      std::lock_guard<std::mutex> lock(g_mutex);
      // The outcome of the close is not reported; the handle is null afterwards.
      do_close(handle);
      if (g_instances > 0) --g_instances;
      return 0;
    }
    default: break;
  }
  VdecContext* c = handle ? static_cast<VdecContext*>(*handle) : nullptr;
  switch (op) {
    case VDEC_DEC_SEQ_HEADER:
      if (!c || !in || !out) {
        fprintf(stderr, "[%s][%d][tid:%d]Invalid Handle, pHandle:0x%x\n", "vdec_seq_header", __LINE__,
                static_cast<int>(gettid()), static_cast<unsigned>(reinterpret_cast<uintptr_t>(c)));
        return VDEC_ERR_NULL;
      }
      return do_seq_header(c, static_cast<const vdec_input_t*>(in), static_cast<vdec_seq_info_t*>(out));
    case VDEC_DECODE: {
      if (!c || !in || !out) {
        fprintf(stderr, "[%s][%d][tid:%d]handle is 0x%x\n", "vdec_decode", __LINE__, static_cast<int>(gettid()),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(c)));
        return VDEC_ERR_NULL;
      }
      const auto* input = static_cast<const vdec_input_t*>(in);
      uint32_t phys = 0, length = 0;
      if (!place_input(c, input, &phys, &length)) return VDEC_ERR;
      fill_decode_params(c, input, phys, length, true);
      const int32_t rc = vdec_command(c, VPU_DEC_DECODE);
      if (rc != 0) return rc;
      // Kept in the context because vdec_get_frame_flag() answers from the last decode or flush.
      c->last_output = c->area.decode;
      auto* o = static_cast<vdec_output_t*>(out);
      o->m_DecOutInfo = c->last_output;
      o->m_pSeqInfo = &c->seq;
      return 0;
    }
    case VDEC_FLUSH_OUTPUT: {
      if (!c || !in) return VDEC_ERR_NULL;
      const auto* input = static_cast<const vdec_input_t*>(in);
      // A flush carries no data: the length is 0, and the position is the caller's if it lies in
      // the buffer, otherwise the buffer's start.
      uint32_t phys = c->bitstream.phys;
      if (input->m_pInp_phys >= c->bitstream.phys && input->m_pInp_phys < c->bitstream.phys + c->bitstream.size)
        phys = input->m_pInp_phys;
      fill_decode_params(c, input, phys, 0, false);
      const int32_t rc = vdec_command(c, VPU_DEC_FLUSH_OUTPUT);
      if (rc != 0) return rc;
      c->last_output = c->area.decode;
      // The output is optional here, unlike for decode.
      if (out) {
        auto* o = static_cast<vdec_output_t*>(out);
        o->m_DecOutInfo = c->last_output;
        o->m_pSeqInfo = &c->seq;
      }
      return 0;
    }
    case VDEC_BUF_FLAG_CLEAR:
      if (!c || !in) return VDEC_ERR_NULL;
      c->index_params.index = *static_cast<const int32_t*>(in);
      return vdec_command(c, VPU_DEC_BUF_FLAG_CLEAR);
    case VDEC_GET_PARAM: {
      if (!c || !out) return VDEC_ERR_NULL;
      const int32_t rc = vdec_command(c, VPU_DEC_GET_PARAM);
      if (rc != 0) return rc;
      // Copies the full word array, so out must have room for all of it.
      memcpy(out, c->area.param.word, sizeof c->area.param.word);
      return 0;
    }
    case VDEC_SET_PARAM:
      if (!c || !in) return VDEC_ERR_NULL;
      c->param_words = VpuDecParamWords{};
      // Reads two 32-bit words from the caller; the remaining words stay 0.
      memcpy(c->param_words.word, in, 2 * sizeof(uint32_t));
      return vdec_command(c, VPU_DEC_SET_PARAM);
    default: return 0;
  }
}

// which 1 asks for the mapped address, other values for the physical one. All bits set means there
// is no instance.
uintptr_t vdec_get_bitstream_addr(void* instance, int which) {
  const auto* c = static_cast<const VdecContext*>(instance);
  if (!c) return static_cast<uintptr_t>(-1);
  return which == 1 ? reinterpret_cast<uintptr_t>(c->bitstream.virt) : c->bitstream.phys;
}

// Translates an address inside the frame buffers, counted from the driver's base when which is 2
// and from the physical base otherwise. With a physical base of 0x10000000, 0x10002000 maps to the
// start of the mapping plus 0x2000. Comparing the difference with the size avoids a sum that could
// wrap.
uintptr_t vdec_frame_addr_to_virt(void* instance, uint32_t address, int which) {
  const auto* c = static_cast<const VdecContext*>(instance);
  if (!c || !c->frames.virt) return static_cast<uintptr_t>(-1);
  const uint32_t base = which == 2 ? c->frames.second : c->frames.phys;
  // An address outside the frame buffers would point the caller at memory
  // that is not the picture's.
  if (address < base || address - base >= c->frames.size) return static_cast<uintptr_t>(-1);
  return reinterpret_cast<uintptr_t>(c->frames.virt) + (address - base);
}

// Reads 0 until a sequence header has been decoded, and -1 without an instance.
int32_t vdec_is_interlaced(void* instance) {
  const auto* c = static_cast<const VdecContext*>(instance);
  return c ? c->seq.m_iInterlace : -1;
}

// Gives 1 for a frame picture and 0 for a field picture; before the first decode the zeroed record
// reads as 1.
int32_t vdec_get_frame_flag(void* instance) {
  const auto* c = static_cast<const VdecContext*>(instance);
  if (!c) return -1;
  return c->last_output.m_iFieldPicture == 0 ? 1 : 0;
}

// Applies to all instances in the process. A value of 0 or less restores the default.
void vdec_set_poll_timeout_ms(int ms) { g_poll_timeout_ms.store(ms > 0 ? ms : VDEC_POLL_TIMEOUT_MS); }

// Keeps the count in a System V segment that other processes can attach by the same key. The
// segment is created on first use and outlives the process. Failures are silent.
void store_vpu_instance_count(int32_t count) {
  const int id = shmget(kInstanceCountKey, sizeof(int32_t), IPC_CREAT | 0666);
  if (id < 0) return;
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) return;
  memcpy(p, &count, sizeof count);
  shmdt(p);
  printf("[%s][%d] vpu instance count : %d\n", __func__, __LINE__, count);
}

// A newly created segment is zero-filled, so the first load gives 0; a failure gives 0 too, and
// callers cannot tell them apart.
int32_t load_vpu_instance_count() {
  const int id = shmget(kInstanceCountKey, sizeof(int32_t), IPC_CREAT | 0666);
  if (id < 0) return 0;
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) return 0;
  int32_t count = 0;
  memcpy(&count, p, sizeof count);
  shmdt(p);
  printf("[%s][%d] vpu instance count : %d\n", __func__, __LINE__, count);
  return count;
}

// The listed decoder ids share one entry point; the codec itself is chosen by the format field at
// init.
void vdec_register_decoders() {
  for (int32_t id : {0, 2, 3, 4, 5, 7, 9, 10}) cdk_vdec_set_decoder(id, vdec_entry);
}
