/*
 * Codes one picture with the JPEG unit, mapping its registers and opening the library afresh on
 * each call. The clock is a separate matter: zel_jpu_encode_frame does not touch it, so a caller
 * keeps the descriptor of zel_jpu_clock_enable for as long as it encodes. zel_jpu_output_size
 * binds both sides, since the caller allocates by it and the encoder clears that many bytes and
 * passes the same figure on as the buffer limit.
 */
#include "recorder/components/jpu_glue/zel_jpu_glue.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>

#include "board/board.h"
#include "board/clock.h"
#include "board/jpu.h"
#include "media/record/jpu/jpu_enc.h"

namespace {

void* glue_memcpy(void* dst, const void* src, size_t len) { return memcpy(dst, src, len); }
void* glue_memset(void* dst, int value, size_t len) { return memset(dst, value, len); }
// The library polls the unit itself (and gives up after its own limit); a
// bitstream-buffer condition ends the picture, as the output buffer is sized
// for the largest picture of the quality.
int glue_interrupt(int) { return 1; }

struct Planes {
  uint32_t y, cb, cr;
};

// For 640x480, wh is 307200: 4:2:2 puts Cb at luma + 307200 and Cr at luma + 460800, while the
// default layout puts Cr at luma + 384000.
Planes derive_planes(uint32_t format, uint32_t luma, uint32_t w, uint32_t h) {
  const uint32_t wh = w * h;
  switch (format) {
    case JPU_SRC_422: return {luma, luma + wh, luma + wh + wh / 2};
    case JPU_SRC_440: {
      // Stored Cr, Cb, luma.
      const uint32_t cr = luma, cb = luma + wh / 2;
      return {cb + wh / 2, cb, cr};
    }
    case JPU_SRC_444: return {luma, luma + wh, luma + 2 * wh};
    case JPU_SRC_400: return {luma, luma, luma};
    default: return {luma, luma + wh, luma + wh + wh / 4};
  }
}

}  // namespace

uint32_t zel_jpu_output_size(uint32_t quality) {
  if (quality == 0) return 0;
  // Quality 31 gives 990967, which rounds up to 991232, or 242 blocks of 4096.
  return (30720000u / quality + 4095u) & ~4095u;
}

int zel_jpu_clock_enable(void) {
  int fd = board_open("/dev/clockctrl", O_WRONLY);
  if (fd < 0) return fd;
  int32_t word = 0;
  board_ioctl(fd, board::clock::kClockJpuOn, &word);
  return fd;
}

void zel_jpu_clock_disable(int fd) {
  if (fd < 0) return;
  int32_t word = 0;
  board_ioctl(fd, board::clock::kClockJpuOff, &word);
  board_close(fd);
}

int zel_jpu_encode_frame(zel_jpu_request* request, uint32_t luma, uint32_t cb, uint32_t cr, uint32_t out_phys,
                         uint8_t* out_virt) {
  const uint32_t out_size = request ? zel_jpu_output_size(request->quality) : 0;
  if (!request || !out_virt || out_size == 0) return -1;
  int mem = board_open("/dev/mem", O_RDWR | O_NONBLOCK);
  if (mem < 0) return -1;
  void* regs = board_mmap(nullptr, JPU_REG_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, mem, JPU_REG_PHYS);
  if (regs == MAP_FAILED) {
    board_close(mem);
    return -1;
  }
  memset(out_virt, 0, out_size);

  Planes p{luma, cb, cr};
  // One zero address is enough to replace all three. For JPU_SRC_440 the luma address moves too,
  // as the one passed in is then the start of the stored block.
  if (cb == 0 || cr == 0) p = derive_planes(request->source_format, luma, request->plane_width, request->plane_height);

  JpuEncOpenParam open{};
  open.reg_base = regs;
  open.source_format = request->source_format;
  open.width = request->width;
  open.height = request->height;
  open.restart_interval = request->restart_interval;
  open.quant_level = request->quant_level;
  open.chroma_interleave = request->chroma_interleave;
  open.bitstream_phys = out_phys;
  open.bitstream_virt = out_virt;
  open.bitstream_size = out_size;
  open.jpu_memcpy = glue_memcpy;
  open.jpu_memset = glue_memset;
  open.jpu_interrupt = glue_interrupt;

  void* handle = nullptr;
  int result = jpu_enc_api(JPU_ENC_OPEN, &handle, &open, nullptr);
  if (result == JPU_RET_SUCCESS) {
    JpuEncParam param{p.y, p.cb, p.cr, out_phys, out_virt, out_size};
    JpuEncOutput out{};
    result = jpu_enc_api(JPU_ENC_ENCODE, &handle, &param, &out);
    if (result == JPU_RET_SUCCESS) request->encoded_size = out.size;
  }
  // Also reached when open or encode failed. The library was given regs as its register base, so
  // the window is unmapped only after this close.
  jpu_enc_api(JPU_ENC_CLOSE, &handle, nullptr, nullptr);

  board_munmap(regs, JPU_REG_SIZE);
  board_close(mem);
  return result;
}
