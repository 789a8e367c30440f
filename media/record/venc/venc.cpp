#include "media/record/venc/venc.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "board/board.h"
#include "platform/zel_time.h"

namespace {

struct DeviceEntry {
  bool busy;
  const char* path;
};

// Process-wide state, guarded by g_mutex: one instance per device.
std::mutex g_mutex;
DeviceEntry g_devices[2] = {{false, "/dev/vpu_enc"}, {false, "/dev/vpu_enc2"}};
uint32_t g_width_sum = 0;
uint32_t g_height_sum = 0;

constexpr uint32_t kPage = 4096;
constexpr uint32_t kMinSum = 64;

uint32_t round_up(uint64_t v, uint32_t to) { return static_cast<uint32_t>((v + to - 1) / to * to); }

// After a close the manager is never told less than 64 x 64. The floor is
// applied to the report only: folding it into the sums would count 64 extra
// pixels in every later open.
void send_totals(int mgr_fd, bool floor) {
  VpuMgrTotals t{};
  t.kind = 2;
  t.width_sum = g_width_sum;
  t.height_sum = g_height_sum;
  if (floor && (t.width_sum < kMinSum || t.height_sum < kMinSum)) t.width_sum = t.height_sum = kMinSum;
  board_ioctl(mgr_fd, VPU_MGR_SET_TOTALS, &t);
}

// The record of a command; its word 0 is the driver's result word.
int32_t* record_of(VencInstance* in, unsigned long command) {
  switch (command) {
    case VPU_ENC_INIT: return &in->init.result;
    case VPU_ENC_SET_FRAME_BUFFERS: return &in->frame_buffers.result;
    case VPU_ENC_HEADER: return &in->header.result;
    case VPU_ENC_PICTURE:
    case VPU_ENC_CLOSE: return &in->picture.result;
    default: return nullptr;
  }
}

int result_code(int32_t word) { return word < 0 ? word : -word; }

// Waits for the next completion and reads its result: 0, or -1 on a
// time-out or an error reported by the device.
int wait_result(VencInstance* in) {
  struct pollfd p {
    in->enc_fd, POLLIN, 0
  };
  int n = board_poll(&p, 1, VENC_POLL_TIMEOUT_MS);
  if (n <= 0) return -1;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
  if (!(p.revents & POLLIN)) return -1;
  if (board_ioctl(in->enc_fd, VPU_ENC_GET_RESULT, &in->result) < 0) return -1;
  return 0;
}

// The output ring is read through 32-bit address words (the encoded-frame
// description's first word): on a 64-bit host it is mapped below 4 GiB.
#ifdef MAP_32BIT
constexpr int kLowMapping = sizeof(void*) > 4 ? MAP_32BIT : 0;
#else
constexpr int kLowMapping = 0;
#endif

int get_buffer(VencInstance* in, uint32_t size, uint32_t kind, VencBuffer* b, int extra_flags = 0) {
  if (size == 0) return -1;
  VpuBufferRequest req{};
  req.size = size;
  req.kind = kind;
  if (board_ioctl(in->enc_fd, VPU_ENC_ALLOC_BUFFER, &req) < 0 || req.phys == 0) return -1;
  void* m = board_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | extra_flags, in->enc_fd,
                       static_cast<off_t>(req.phys));
  if (m == MAP_FAILED) return -1;
  b->phys = req.phys;
  b->second = req.second;
  b->virt = static_cast<uint8_t*>(m);
  b->size = size;
  return 0;
}

void unmap(VencBuffer* b) {
  if (b->virt) board_munmap(b->virt, b->size);
  *b = VencBuffer{};
}

void advance(VencInstance* in, uint32_t n) {
  in->ring_cur.phys += n;
  in->ring_cur.second += n;
  in->ring_cur.virt += n;
}

// Gives back everything an instance took; call with g_mutex held.
void release(VencInstance* in, bool counted) {
  unmap(&in->ring);
  unmap(&in->work);
  unmap(&in->frames);
  if (counted) {
    g_width_sum -= in->width;
    g_height_sum -= in->height;
    if (in->mgr_fd >= 0) send_totals(in->mgr_fd, true);
  }
  if (in->enc_fd >= 0) board_close(in->enc_fd);
  if (in->device_index >= 0) g_devices[in->device_index].busy = false;
  if (in->mgr_fd >= 0) board_close(in->mgr_fd);
  delete in;
}

}  // namespace

uint32_t venc_ring_size(uint32_t bit_rate_kbps) {
  const uint64_t w = (static_cast<uint64_t>(bit_rate_kbps / 8) + 256) * 4096;
  return w > UINT32_MAX ? 0 : static_cast<uint32_t>(w);
}

uint32_t venc_slice_size(uint32_t ring_size) { return round_up(ring_size / 8, kPage); }

int venc_command(VencInstance* in, unsigned long command) {
  if (!in) return VENC_ERR;
  int32_t* record = record_of(in, command);
  if (!record) return VENC_ERR;
  *record = 0;
  if (board_ioctl(in->enc_fd, command, record) < 0) return VENC_ERR;
  for (;;) {
    if (wait_result(in) < 0) return VENC_ERR;
    const int32_t* own = record_of(in, in->result.command);
    if (own && *own != 0) return VENC_ERR;
    if (in->result.command == command) return 0;
    printf("[%s][%d][tid:%d]Wait Poll!!! \n", __func__, __LINE__, static_cast<int>(gettid()));
    fflush(stdout);
    ZEL_Sleep_Usec(1000);
  }
}

int venc_open(const VencParams& p, VencInstance** out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  VencInstance* in = new (std::nothrow) VencInstance{};
  if (!in) return VENC_ERR_NO_DEVICE;
  in->enc_fd = -1;
  in->mgr_fd = -1;
  in->device_index = -1;
  for (int i = 0; i < 2 && in->device_index < 0; ++i)
    if (!g_devices[i].busy) in->device_index = i;
  if (in->device_index < 0) {
    release(in, false);
    return VENC_ERR_NO_DEVICE;
  }
  g_devices[in->device_index].busy = true;
  in->enc_fd = board_open(g_devices[in->device_index].path, O_RDWR);
  if (in->enc_fd >= 0) in->mgr_fd = board_open("/dev/vpu_mgr", O_RDWR | O_NONBLOCK);
  if (in->enc_fd < 0 || in->mgr_fd < 0) {
    release(in, false);
    return VENC_ERR_NO_DEVICE;
  }
  in->codec_standard = p.codec_standard;
  in->width = p.width;
  in->height = p.height;
  in->frame_rate = p.frame_rate;
  in->bit_rate = p.bit_rate;
  in->key_interval = p.key_interval;
  in->instance_number = p.instance_number;

  g_width_sum += p.width;
  g_height_sum += p.height;
  send_totals(in->mgr_fd, false);

  const uint32_t ring_size = venc_ring_size(p.bit_rate);
  if (get_buffer(in, ring_size, VPU_BUFFER_STREAM, &in->ring, kLowMapping) < 0 ||
      get_buffer(in, VENC_WORK_SIZE, VPU_BUFFER_WORK, &in->work) < 0) {
    release(in, true);
    return VENC_ERR;
  }
  VpuEncInitRecord& r = in->init;
  r = VpuEncInitRecord{};
  r.work_phys = in->work.phys;
  r.work_second = in->work.second;
  r.codec_standard = p.codec_standard;
  r.width = p.width;
  r.height = p.height;
  r.frame_rate = p.frame_rate;
  r.bit_rate = p.bit_rate;
  r.key_interval = p.key_interval;
  r.word48 = 1;
  r.word76 = -1;
  r.word84 = 2;
  r.word96 = 1;
  r.caller_word_b = p.caller_word_b;
  r.caller_word_a = p.caller_word_a;
  r.ring_phys = in->ring.phys;
  r.ring_second = in->ring.second;
  r.ring_size = in->ring.size;
  r.word144 = 0x60;
  // copy_routine and fill_routine stay 0: the driver gets no user-space
  // function addresses.
  if (venc_command(in, VPU_ENC_INIT) < 0) {
    release(in, true);
    return VENC_ERR_INIT;
  }
  memcpy(&in->init, reinterpret_cast<const uint8_t*>(&in->result) + kVpuEncResultInitOffset, sizeof in->init);

  const uint64_t frames = static_cast<uint64_t>(in->result.factor_a) * in->result.factor_b;
  if (frames == 0 || frames > UINT32_MAX - kPage ||
      get_buffer(in, round_up(frames, kPage), VPU_BUFFER_STREAM, &in->frames) < 0) {
    release(in, true);
    return VENC_ERR;
  }
  in->frame_buffers.phys = in->frames.phys;
  in->frame_buffers.second = in->frames.second;
  if (venc_command(in, VPU_ENC_SET_FRAME_BUFFERS) < 0) {
    release(in, true);
    return VENC_ERR;
  }

  in->ring_base = VencRingPos{in->ring.phys, in->ring.second, in->ring.virt};
  in->ring_end =
      VencRingPos{in->ring.phys + in->ring.size, in->ring.second + in->ring.size, in->ring.virt + in->ring.size};
  in->ring_cur = in->ring_base;
  in->slice_size = venc_slice_size(in->ring.size);
  *out = in;
  return 0;
}

int venc_encode_header(VencInstance* in, VencHeaderRequest* h) {
  if (!in || !h) return VENC_ERR_NULL;
  if (h->phys == 0) {
    h->phys = in->ring_base.phys;
    h->second = in->ring_base.second;
    h->size = in->ring.size;
  }
  const uint32_t used = in->ring_cur.phys - in->ring_base.phys;  // ring bytes before the current position
  VpuEncHeaderRecord& rec = in->header;
  // The sequence header (MPEG-4) or the SPS: made at h's place, answered as
  // the current position.
  auto first_header = [&](uint32_t type) {
    rec = VpuEncHeaderRecord{0, type, h->size, h->phys, h->second};
    if (venc_command(in, VPU_ENC_HEADER) < 0) return VENC_ERR;
    const uint32_t len = in->result.header_length;
    if (used > in->ring.size || len > in->ring.size - used) return VENC_ERR;
    h->addr = in->ring_cur.virt;
    h->length = len;
    in->header_length[0] = len;
    in->headers = 1;
    return 0;
  };
  switch (in->codec_standard) {
    case VPU_STD_MPEG4:
      if (first_header(VPU_HEADER_MPEG4_VOL) < 0) return VENC_ERR;
      advance(in, round_up(static_cast<uint64_t>(h->length) + 1024, kPage));
      return 0;
    case VPU_STD_H264: {
      // The SPS leaves the position where it is: the PPS joins it there.
      if (in->headers % 2 == 0) return first_header(VPU_HEADER_H264_SPS);
      // The PPS is made a page behind the SPS and then moved up against it,
      // so the two read as one header.
      const uint32_t sps = in->header_length[0];
      const uint32_t off = round_up(sps, kPage);
      // The driver's address of that place: a host pointer would not fit
      // the record's word.
      rec = VpuEncHeaderRecord{0, VPU_HEADER_H264_PPS, h->size, in->ring_base.phys + off, in->ring_base.second + off};
      if (venc_command(in, VPU_ENC_HEADER) < 0) return VENC_ERR;
      const uint32_t pps = in->result.header_length;
      if (off > in->ring.size || pps > in->ring.size - off || static_cast<uint64_t>(used) + sps + pps > in->ring.size)
        return VENC_ERR;
      memmove(in->ring_cur.virt + sps, in->ring_base.virt + off, pps);
      h->addr = in->ring_cur.virt;
      h->length = pps;
      in->header_length[1] = pps;
      in->headers = 2;
      advance(in, round_up(static_cast<uint64_t>(sps) + pps + 1024, kPage));
      return 0;
    }
    default:  // H.263 streams carry no separate header
      h->addr = in->ring_cur.virt;
      h->length = 0;
      return 0;
  }
}

int venc_encode_picture(VencInstance* in, const VencPictureRequest* r) {
  if (!in || !r) return VENC_ERR_NULL;
  VpuEncPictureRecord& p = in->picture;
  // The change words travel only with the picture that asks for a change.
  p.change_flags = 0;
  p.new_frame_rate = 0;
  p.new_frame_rate2 = 0;
  if (r->new_frame_rate[0] != 0) {
    p.change_flags = r->change_flags;
    p.new_frame_rate = r->new_frame_rate[0];
  }
  if (r->new_frame_rate[1] != 0) {
    p.new_frame_rate2 = r->new_frame_rate[1];
    in->init.key_interval = r->new_frame_rate[1];
  }
  p.y_phys = r->y_phys;
  p.cb_phys = r->cb_phys;
  p.cr_phys = r->cr_phys;
  p.force_intra = r->force_intra ? 1 : 0;
  p.reserved20 = 0;
  p.quantiser = in->bit_rate != 0 ? 10 : 23;

  advance(in, in->slice_size);
  if (in->ring_cur.phys > in->ring_end.phys || in->ring_end.phys - in->ring_cur.phys < VENC_RING_TAIL)
    in->ring_cur = in->ring_base;
  p.out_phys = in->ring_cur.phys;
  p.out_space = in->ring_end.phys - in->ring_cur.phys;
  p.result = 0;
  if (board_ioctl(in->enc_fd, VPU_ENC_PICTURE, &p) < 0) return VENC_ERR;
  return 0;
}

int venc_get_encoded_picture(VencInstance* in, VencPictureResult* out, int* motion) {
  if (!in || !out) return VENC_ERR_NULL;
  if (wait_result(in) < 0) return VENC_ERR;
  if (in->picture.result != 0) return result_code(in->picture.result);
  if (in->result.command != VPU_ENC_PICTURE) return VENC_ERR;
  const uint32_t size = in->result.picture_size;
  uint8_t* addr = in->ring_cur.virt;
  if (in->result.picture_place == 0) {
    const uint32_t phys = in->result.picture_phys;
    if (phys < in->ring.phys || phys - in->ring.phys > in->ring.size) return VENC_ERR;
    addr = in->ring.virt + (phys - in->ring.phys);
  }
  // The consumer reads the picture in place: it must lie inside the ring.
  if (size > static_cast<size_t>(in->ring_end.virt - addr)) return VENC_ERR;
  *out = VencPictureResult{};
  out->addr = addr;
  out->size = size;
  out->picture_type = in->result.picture_type;
  if (motion) *motion = 0;
  return 0;
}

int venc_close(VencInstance* in) {
  if (!in) return VENC_ERR_NULL;
  std::lock_guard<std::mutex> lock(g_mutex);
  venc_command(in, VPU_ENC_CLOSE);  // the instance goes whatever the driver says
  release(in, true);
  return 0;
}

uintptr_t venc_get_bitstream_addr(const VencInstance* in, int kind) {
  if (!in) return 0;
  return kind == 1 ? reinterpret_cast<uintptr_t>(in->ring_base.virt) : in->ring_base.phys;
}

uint32_t venc_bitstream_phys_addr(const VencInstance* in, uintptr_t address, int kind) {
  if (!in) return 0;
  if (kind == 2) return in->ring_base.phys + static_cast<uint32_t>(address - in->ring_base.second);
  return in->ring_base.phys + static_cast<uint32_t>(address - reinterpret_cast<uintptr_t>(in->ring_base.virt));
}
