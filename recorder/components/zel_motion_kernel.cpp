// The two block-update kernels of the motion detector and the choice
// between them.
#include <stdio.h>
#include <string.h>

#include "board/board.h"
#include "recorder/components/zel_motion_detect.h"

void motion_kernel_plain(const uint8_t samples[8], uint8_t* m, uint8_t* v, uint8_t* e, uint8_t gain,
                         uint8_t threshold) {
  for (int k = 0; k < 8; ++k) {
    const int p = samples[k];
    int mk = m[k];
    if (mk < p)
      ++mk;
    else if (mk > p)
      --mk;
    const int d = mk > p ? mk - p : p - mk;
    const int o = gain * d > 255 ? 255 : gain * d;
    int vk = v[k];
    if (vk < o)
      ++vk;
    else if (vk > o)
      --vk;
    m[k] = static_cast<uint8_t>(mk);
    v[k] = static_cast<uint8_t>(vk);
    e[k] = vk > threshold ? 1 : 0;
  }
}

// A 32-bit ARM build for a core without NEON by default still builds the
// vector kernel for NEON: the dispatcher runs it only where the CPU has it.
#if defined(__arm__) && !defined(__ARM_NEON)
#define ZEL_VECTOR_UNIT __attribute__((target("fpu=neon")))
#else
#define ZEL_VECTOR_UNIT
#endif

namespace {

// Eight cells widened to 16-bit lanes, so that gain x difference (up to
// 255 x 255) fits before it saturates at 255: one 128-bit register (a NEON Q
// register, an SSE2 XMM register).
typedef uint8_t u8x8 __attribute__((vector_size(8)));
typedef uint16_t u16x8 __attribute__((vector_size(16)));

ZEL_VECTOR_UNIT inline u16x8 load8(const uint8_t* src) {
  u8x8 b;
  memcpy(&b, src, sizeof b);
  return __builtin_convertvector(b, u16x8);
}

ZEL_VECTOR_UNIT inline void store8(uint8_t* dst, u16x8 x) {
  const u8x8 b = __builtin_convertvector(x, u8x8);
  memcpy(dst, &b, sizeof b);
}

// One step of a toward b: a comparison gives all-ones (-1) lanes.
ZEL_VECTOR_UNIT inline u16x8 step_toward(u16x8 a, u16x8 b) {
  return a - reinterpret_cast<u16x8>(a < b) + reinterpret_cast<u16x8>(a > b);
}

}  // namespace

ZEL_VECTOR_UNIT void motion_kernel_vector(const uint8_t samples[8], uint8_t* m, uint8_t* v, uint8_t* e, uint8_t gain,
                                          uint8_t threshold) {
  const u16x8 p = load8(samples);
  const u16x8 mk = step_toward(load8(m), p);
  const u16x8 d = (mk > p) ? mk - p : p - mk;
  const u16x8 limit = {255, 255, 255, 255, 255, 255, 255, 255};
  u16x8 o = d * gain;
  o = (o > limit) ? limit : o;
  const u16x8 vk = step_toward(load8(v), o);
  const u16x8 one = {1, 1, 1, 1, 1, 1, 1, 1};
  const u16x8 ek = reinterpret_cast<u16x8>(vk > threshold) & one;
  store8(m, mk);
  store8(v, vk);
  store8(e, ek);
}

motion_kernel_fn motion_kernel_select(void) {
  FILE* f = board_fopen("/proc/cpuinfo", "r");
  if (!f) return motion_kernel_plain;
  char line[256];
  bool vector_unit = false;
  while (!vector_unit && fgets(line, sizeof line, f)) {
#if defined(__x86_64__) || defined(__i386__)
    vector_unit = strstr(line, "sse2") != nullptr || strstr(line, "neon") != nullptr;
#else
    vector_unit = strstr(line, "neon") != nullptr;
#endif
  }
  fclose(f);
  return vector_unit ? motion_kernel_vector : motion_kernel_plain;
}
