// Motion detection on the luma plane of a frame: a sigma-delta background
// model on a grid of every step-th pixel, moving samples counted per block.
// One detector per camera channel; not thread-safe (its user holds a lock).
#pragma once

#include <stddef.h>
#include <stdint.h>

// The block-update kernel: eight consecutive grid cells with their samples.
// Each background value M steps one toward its sample, each variance value V
// one toward min(gain x |M - sample|, 255), and the label E is 1 where V is
// above the pixel threshold. The kernels give identical planes.
using motion_kernel_fn = void (*)(const uint8_t samples[8], uint8_t* m, uint8_t* v, uint8_t* e, uint8_t gain,
                                  uint8_t threshold);
void motion_kernel_plain(const uint8_t samples[8], uint8_t* m, uint8_t* v, uint8_t* e, uint8_t gain, uint8_t threshold);
// Written once with the compiler's portable vector types: NEON code on the
// board, SSE2 code on an x86-64 host.
void motion_kernel_vector(const uint8_t samples[8], uint8_t* m, uint8_t* v, uint8_t* e, uint8_t gain,
                          uint8_t threshold);
// The vector kernel when a line of the CPU description (/proc/cpuinfo, read
// line by line) names the vector unit ("neon"; "sse2" on an x86 host), else
// the plain one.
motion_kernel_fn motion_kernel_select(void);

struct motion_detector {
  int width;        // W; the luma rows are W bytes apart
  int height;       // H
  int grid_width;   // W / step
  int grid_height;  // H / step
  uint8_t* m;       // background estimate, grid_width x grid_height
  uint8_t* v;       // variance estimate
  uint8_t* e;       // motion label, 0 or 1
  uint64_t frames;
  int pixel_threshold;
  int block_threshold;
  int motion_threshold;
  int gain;
  int step;
  int block_width;
  int block_height;
  motion_kernel_fn kernel;
};

// A detector for W x H frames with the initial parameters of its frame size
// and the kernel of motion_kernel_select; null when W or H is not positive or
// an allocation fails.
motion_detector* motion_detect_create(int width, int height);
// Stores the thresholds and block size. A step of 0 or the current one keeps
// the grid; another re-sizes the planes (what they hold is kept, new cells
// start at 0). 0, or -1 for a null detector, a negative step or size, or a
// failed re-allocation (then the planes are released and the detector never
// runs again).
int motion_detect_set_param(motion_detector* d, int pixel_threshold, int block_threshold, int motion_threshold,
                            int step, int block_width, int block_height);
// The parameters as stored (any pointer may be null).
int motion_detect_get_param(const motion_detector* d, int* pixel_threshold, int* block_threshold, int* motion_threshold,
                            int* step, int* block_width, int* block_height);
// Runs one frame of W x H luma bytes: result 1 (motion) or 0, count the
// moving blocks. 0, or -1 for a null detector, a null plane or a detector
// without planes.
int motion_detect_process(motion_detector* d, const uint8_t* luma, int* result, int* count);
void motion_detect_destroy(motion_detector* d);
