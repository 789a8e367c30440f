/*
 * Keeps a slowly adapting background for a grid of luma samples and reports motion when enough
 * blocks of that grid are labelled as changed. Creation picks the thresholds and grid step by
 * frame size and allocates three planes of one byte per cell. A processed frame runs the stored
 * kernel over eight cells at a time, then sums the labels per block. The first frame seeds the
 * planes before the kernel runs. A null first plane marks a detector that can no longer run.
 */
#include "recorder/components/zel_motion_detect.h"

#include <stdlib.h>
#include <string.h>

namespace {

struct InitialParams {
  long above;  // W x H above this value takes the row
  int pixel, block, motion, gain, step, bw, bh;
};

// First row whose condition holds.
constexpr InitialParams kInitial[] = {
    {2073599, 15, 32, 96, 4, 8, 8, 8},  // above 1920 x 1080
    {921599, 10, 32, 44, 4, 8, 8, 8},   // above 1280 x 720
    {345599, 10, 16, 40, 4, 4, 8, 8},   // above 720 x 480
    {-1, 10, 16, 40, 4, 2, 8, 8},       // 320 x 240 and smaller
};

void release_planes(motion_detector* d) {
  free(d->m);
  free(d->v);
  free(d->e);
  d->m = d->v = d->e = nullptr;
}

// Grows or shrinks one plane; new cells start at 0.
bool resize_plane(uint8_t*& plane, size_t old_cells, size_t cells) {
  // A size of 0 is raised to 1 because realloc may return null for 0, which would read as a
  // failure. When realloc fails, the old plane stays allocated and the caller still has to free
  // it.
  uint8_t* p = static_cast<uint8_t*>(realloc(plane, cells ? cells : 1));
  if (!p) return false;
  if (cells > old_cells) memset(p + old_cells, 0, cells - old_cells);
  plane = p;
  return true;
}

// The kernel takes bytes, so a larger setting is clamped: 300 becomes 255, where a plain cast
// would give 44.
uint8_t byte_range(int value) { return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); }

}  // namespace

motion_detector* motion_detect_create(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  const long pixels = static_cast<long>(width) * height;
  // The test is strict and each limit is one below a frame size: 1280 x 720 is 921600, above
  // 921599, and takes the second row, whose step of 8 gives a 160 x 90 grid.
  const InitialParams* row = &kInitial[3];
  for (const InitialParams& r : kInitial)
    if (pixels > r.above) {
      row = &r;
      break;
    }
  motion_detector* d = static_cast<motion_detector*>(calloc(1, sizeof(motion_detector)));
  if (!d) return nullptr;
  d->width = width;
  d->height = height;
  d->pixel_threshold = row->pixel;
  d->block_threshold = row->block;
  d->motion_threshold = row->motion;
  d->gain = row->gain;
  d->step = row->step;
  d->block_width = row->bw;
  d->block_height = row->bh;
  d->grid_width = width / d->step;
  d->grid_height = height / d->step;
  const size_t cells = static_cast<size_t>(d->grid_width) * d->grid_height;
  d->m = static_cast<uint8_t*>(calloc(cells ? cells : 1, 1));
  d->v = static_cast<uint8_t*>(calloc(cells ? cells : 1, 1));
  d->e = static_cast<uint8_t*>(calloc(cells ? cells : 1, 1));
  if (!d->m || !d->v || !d->e) {
    motion_detect_destroy(d);
    return nullptr;
  }
  d->kernel = motion_kernel_select();
  return d;
}

int motion_detect_set_param(motion_detector* d, int pixel_threshold, int block_threshold, int motion_threshold,
                            int step, int block_width, int block_height) {
  if (!d || step < 0 || block_width < 0 || block_height < 0) return -1;
  d->pixel_threshold = pixel_threshold;
  d->block_threshold = block_threshold;
  d->motion_threshold = motion_threshold;
  d->block_width = block_width;
  d->block_height = block_height;
  if (step == 0 || step == d->step) return 0;
  const size_t old_cells = static_cast<size_t>(d->grid_width) * d->grid_height;
  d->step = step;
  d->grid_width = d->width / step;
  d->grid_height = d->height / step;
  const size_t cells = static_cast<size_t>(d->grid_width) * d->grid_height;
  if (!d->m || !resize_plane(d->m, old_cells, cells) || !resize_plane(d->v, old_cells, cells) ||
      !resize_plane(d->e, old_cells, cells)) {
    // Some planes may already have the new size and others the old one, so all three go together.
    release_planes(d);
    return -1;
  }
  return 0;
}

int motion_detect_get_param(const motion_detector* d, int* pixel_threshold, int* block_threshold, int* motion_threshold,
                            int* step, int* block_width, int* block_height) {
  if (!d) return -1;
  if (pixel_threshold) *pixel_threshold = d->pixel_threshold;
  if (block_threshold) *block_threshold = d->block_threshold;
  if (motion_threshold) *motion_threshold = d->motion_threshold;
  if (step) *step = d->step;
  if (block_width) *block_width = d->block_width;
  if (block_height) *block_height = d->block_height;
  return 0;
}

int motion_detect_process(motion_detector* d, const uint8_t* luma, int* result, int* count) {
  if (!d || !luma || !d->m) return -1;
  const int w = d->width, h = d->height, s = d->step, gw = d->grid_width, gh = d->grid_height;
  if (d->frames == 0) {
    // Seeds every grid cell; a row or column of samples past the last whole
    // cell (W or H not a multiple of the step) has no cell.
    for (int gy = 0; gy < gh; ++gy)
      for (int gx = 0; gx < gw; ++gx) {
        const size_t cell = static_cast<size_t>(gx) + static_cast<size_t>(gw) * gy;
        d->m[cell] = luma[static_cast<size_t>(gy) * s * w + static_cast<size_t>(gx) * s];
        d->v[cell] = 0;
        d->e[cell] = 0;
      }
  }

  // The last grid row and the last group of eight cells of each row are
  // left out of the update.
  const uint8_t gain = byte_range(d->gain), threshold = byte_range(d->pixel_threshold);
  uint8_t samples[8];
  // For 1280 x 720 at step 8, x ends at 1152 and y at 704, so 152 of 160 columns and 89 of 90 rows
  // are updated. The x bound also keeps the eighth sample, at x + 7 * s, inside its row.
  for (int y = 0; y < h - s; y += s)
    for (int x = 0; x < w - 8 * s; x += 8 * s) {
      const uint8_t* row = luma + static_cast<size_t>(y) * w + x;
      for (int k = 0; k < 8; ++k) samples[k] = row[k * s];
      const size_t cell = static_cast<size_t>(x / s) + static_cast<size_t>(gw) * (y / s);
      d->kernel(samples, d->m + cell, d->v + cell, d->e + cell, gain, threshold);
    }

  int moving = 0;
  const int bw = d->block_width, bh = d->block_height;
  // A block size of 0 would keep the loops below from advancing, so no block is counted then.
  if (bw > 0 && bh > 0) {
    for (int r = 0; r < gh - bh; r += bh)
      for (int q = 0; q < gw - bw; q += bw) {
        int sum = 0;
        for (int by = r; by < r + bh; ++by) {
          const uint8_t* e = d->e + static_cast<size_t>(gw) * by + q;
          for (int bx = 0; bx < bw; ++bx) sum += e[bx];
        }
        // With 8 x 8 blocks and a threshold of 32, at least 33 of the 64 cells must be labelled. A
        // 160 x 90 grid has 19 x 11 = 209 blocks visited here, and a motion threshold of 44 needs
        // 45 of them moving.
        if (sum > d->block_threshold) ++moving;
      }
  }
  if (count) *count = moving;
  if (result) *result = moving > d->motion_threshold ? 1 : 0;
  ++d->frames;
  return 0;
}

void motion_detect_destroy(motion_detector* d) {
  if (!d) return;
  release_planes(d);
  free(d);
}
