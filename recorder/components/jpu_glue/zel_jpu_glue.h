// The JPU glue: switches the JPEG unit's clock and codes one picture per call
// through the JPU library, with the register window mapped from /dev/mem for
// that picture only. Used by the recorder's snapshots and the player's frame
// capture; one caller at a time, as the library itself.
#pragma once

#include <stdint.h>

// One picture to code. The component fills everything but encoded_size,
// which the glue writes back on success.
struct zel_jpu_request {
  uint32_t width;
  uint32_t height;
  uint32_t quality;           // sizes the output buffer (30: 1024000 bytes)
  uint32_t restart_interval;  // MCUs, 0 = none
  uint32_t source_format;     // JPU_SRC_*
  uint32_t quant_level;       // 0 to 3
  uint32_t chroma_interleave;
  uint32_t plane_width;  // the frame's width and height, for the plane offsets
  uint32_t plane_height;
  uint32_t encoded_size;  // out
};

constexpr uint32_t ZEL_JPU_DEFAULT_QUALITY = 30;
constexpr uint32_t ZEL_JPU_DEFAULT_QUANT_LEVEL = 2;

// The output buffer a picture of that quality needs: 30720000 / quality,
// rounded up to 4096 bytes; 0 for quality 0.
uint32_t zel_jpu_output_size(uint32_t quality);

// Opens /dev/clockctrl and switches the JPU clock on; the descriptor, or a
// negative value on failure.
int zel_jpu_clock_enable(void);
// Switches the clock off and closes a descriptor of zel_jpu_clock_enable;
// a negative descriptor is ignored.
void zel_jpu_clock_disable(int fd);

// Codes the picture at the luma address into the output buffer (physical
// and mapped address, room for zel_jpu_output_size bytes). Cb and Cr 0 derive
// the chroma planes from the luma address and the plane size. Returns the
// JPU library's result (0 on success, encoded_size set), or -1 when the
// register window cannot be mapped or the request cannot be coded at all.
int zel_jpu_encode_frame(zel_jpu_request* request, uint32_t luma, uint32_t cb, uint32_t cr, uint32_t out_phys,
                         uint8_t* out_virt);
