// The JPU JPEG encoder library: one baseline JPEG picture per encode, coded by
// the JPEG unit behind a register window that the caller maps. The library
// writes the JPEG header itself, loads the unit's Huffman and quantisation
// tables, programs the picture and starts it, and polls the unit until the
// picture is done. It owns no memory: the caller hands in the register window,
// the source planes, the output buffer and three hooks.
//
// Not thread-safe by design (one unit, one encoder): one caller at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Operations of jpu_enc_api.
constexpr int JPU_ENC_OPEN = 0;
constexpr int JPU_ENC_ENCODE = 18;
constexpr int JPU_ENC_CLOSE = 32;

// Result codes.
constexpr int JPU_RET_SUCCESS = 0;
constexpr int JPU_RET_FAILURE = 1;         // the instance is in use
constexpr int JPU_RET_INVALID_HANDLE = 4;  // invalid handle or instance
constexpr int JPU_RET_INVALID_PARAM = 5;
constexpr int JPU_RET_INVALID_COMMAND = 6;
constexpr int JPU_RET_FRAME_NOT_COMPLETE = 9;  // a picture is still running
constexpr int JPU_RET_BITSTREAM_ERROR = 13;    // finished picture not ours, or a bitstream-buffer condition
constexpr int JPU_RET_ALREADY_INITIALISED = 14;
constexpr int JPU_RET_TIMEOUT = 16;  // also what the interrupt hook returns on a timeout

// The part of the output buffer before the unit's scan, which holds the header.
constexpr uint32_t JPU_HEADER_AREA = 600;

// Source formats.
constexpr uint32_t JPU_SRC_420 = 0;
constexpr uint32_t JPU_SRC_422 = 1;  // horizontal
constexpr uint32_t JPU_SRC_440 = 2;  // 4:2:2 vertical
constexpr uint32_t JPU_SRC_444 = 3;
constexpr uint32_t JPU_SRC_400 = 4;  // luma only

// Value handed to the interrupt hook while the library waits for a picture.
constexpr int JPU_INTERRUPT_WAIT = 708;

using JpuMemcpyFn = void* (*)(void* dst, const void* src, size_t len);
using JpuMemsetFn = void* (*)(void* dst, int value, size_t len);
// Waits for the unit (or just returns): 16 reports a timeout. Called with
// JPU_INTERRUPT_WAIT while polling, and with the status word on a
// bitstream-buffer condition, where 0 means "go on" and anything else ends the
// encode with that result.
using JpuInterruptFn = int (*)(int value);

// The records stay in the process and hold pointers: natural host layout,
// with the mapped addresses as pointers and the physical ones as 32-bit words.

// Operation 0. Addresses of the bitstream buffer are multiples of 8; its size a
// multiple of 1024 from 1024 to 16776192; width and height 16 to 8192.
struct JpuEncOpenParam {
  void* reg_base;          // the mapped register window
  uint32_t source_format;  // JPU_SRC_*
  uint32_t width;
  uint32_t height;
  uint32_t restart_interval;  // MCUs, 0 = none
  uint32_t reserved0;
  uint32_t quant_level;        // 0 (coarsest) to 3 (finest); the system passes 2
  uint32_t chroma_interleave;  // 1: Cb and Cr share one interleaved plane
  uint32_t bitstream_phys;
  uint8_t* bitstream_virt;
  uint32_t bitstream_size;
  uint32_t reserved1;
  JpuMemcpyFn jpu_memcpy;
  JpuMemsetFn jpu_memset;
  JpuInterruptFn jpu_interrupt;
};

// Operation 18.
struct JpuEncParam {
  uint32_t y_phys;
  uint32_t cb_phys;
  uint32_t cr_phys;
  uint32_t bitstream_phys;   // not read: the open record's buffer is used
  uint8_t* header_virt;      // where the header goes (the buffer's start); null: the caller wrote one
  uint32_t header_capacity;  // bytes there (the buffer size)
};

// Result of operation 18.
struct JpuEncOutput {
  uint32_t bitstream_phys;  // start of the JPEG
  uint8_t* bitstream_virt;
  uint32_t size;         // bytes of the JPEG from its start
  uint32_t header_area;  // JPU_HEADER_AREA
};

// 0 open (in: JpuEncOpenParam; sets *handle), 18 encode (in: JpuEncParam, out:
// JpuEncOutput), 32 close; any other operation does nothing and gives 0.
int jpu_enc_api(int op, void** handle, void* in, void* out);

// Tuning for tests: how long an encode waits for the unit when the interrupt
// hook never reports a timeout (3000 ms). An emulated unit under a sanitizer
// on a busy host can take seconds for a large picture.
void jpu_enc_set_poll_limit(uint32_t ms);
