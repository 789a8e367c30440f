// The motion detector: its two kernels against each other, the model's
// arithmetic, the grid and block counting, and the parameters.
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "board/emu/cpuinfo.h"
#include "recorder/components/zel_motion_detect.h"
#include "tests/support/board_root.h"

namespace {

struct Cells {
  uint8_t m[8], v[8], e[8];
};

void run(motion_kernel_fn kernel, const uint8_t samples[8], Cells& c, uint8_t gain, uint8_t threshold) {
  kernel(samples, c.m, c.v, c.e, gain, threshold);
}

// The kernels give the same planes for any cells, samples, gain and threshold.
TEST(MotionKernel, PlainAndVectorAgreeOnRandomCells) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 200000; ++round) {
    uint8_t samples[8];
    Cells a{};
    for (int k = 0; k < 8; ++k) {
      samples[k] = static_cast<uint8_t>(byte(rng));
      a.m[k] = static_cast<uint8_t>(byte(rng));
      a.v[k] = static_cast<uint8_t>(byte(rng));
      a.e[k] = static_cast<uint8_t>(byte(rng) & 1);
    }
    // Small gains and thresholds as the system uses them, and the extremes.
    const uint8_t gain = static_cast<uint8_t>(round % 3 == 0 ? byte(rng) : 1 + round % 8);
    const uint8_t threshold = static_cast<uint8_t>(round % 5 == 0 ? byte(rng) : round % 20);
    Cells b = a;
    run(motion_kernel_plain, samples, a, gain, threshold);
    run(motion_kernel_vector, samples, b, gain, threshold);
    ASSERT_EQ(0, memcmp(&a, &b, sizeof a)) << "round " << round << " gain " << int(gain) << " T " << int(threshold);
  }
}

// One cell through the model's steps, by the rule: M steps toward the
// sample, V toward min(N x |M - p|, 255), E = V > T.
TEST(MotionKernel, EachCellFollowsTheModel) {
  struct Case {
    uint8_t m, v, p, gain, threshold;
    uint8_t m_after, v_after, e_after;
  } cases[] = {
      {0, 0, 255, 4, 10, 1, 1, 0},        // a jump: both step up by one
      {100, 50, 100, 4, 10, 100, 49, 1},  // no difference: V decays, still above T
      {200, 10, 100, 4, 10, 199, 11, 1},  // M steps down; V passes T
      {0, 255, 255, 255, 10, 1, 255, 1},  // a target above 255 holds V at 255
      {128, 11, 129, 4, 10, 129, 10, 0},  // V back at T is not moving
      {5, 5, 5, 0, 0, 5, 4, 1},           // gain 0: V decays toward 0
  };
  for (motion_kernel_fn kernel : {motion_kernel_plain, motion_kernel_vector}) {
    for (const Case& c : cases) {
      Cells cells{};
      uint8_t samples[8];
      memset(cells.m, c.m, 8);
      memset(cells.v, c.v, 8);
      memset(samples, c.p, 8);
      run(kernel, samples, cells, c.gain, c.threshold);
      for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(cells.m[k], c.m_after) << int(c.m) << "->" << int(c.p);
        EXPECT_EQ(cells.v[k], c.v_after) << int(c.m) << "->" << int(c.p);
        EXPECT_EQ(cells.e[k], c.e_after) << int(c.m) << "->" << int(c.p);
      }
    }
  }
}

// The dispatcher reads the CPU description through the board: the board's
// core has NEON; one without it gets the plain kernel.
TEST(MotionKernel, TheVectorKernelIsChosenWhenTheCpuHasTheUnit) {
  zeltest::ScopedBoardRoot root;
  auto cpu = board::emu::device<board::emu::CpuInfo>("/proc/cpuinfo");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(motion_kernel_select(), motion_kernel_vector);
  motion_detector* d = motion_detect_create(640, 480);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->kernel, motion_kernel_vector);
  motion_detect_destroy(d);
  cpu->set_text("Processor\t: ARMv7 Processor rev 1 (v7l)\nFeatures\t: swp half thumb fastmult vfp edsp vfpv3\n");
  EXPECT_EQ(motion_kernel_select(), motion_kernel_plain);
  cpu->set_text("");
}

struct Row {
  int w, h;
  int pixel, block, motion, gain, step, bw, bh;
};

TEST(MotionDetector, InitialParametersFollowTheFrameSize) {
  const Row rows[] = {
      {1920, 1080, 15, 32, 96, 4, 8, 8, 8}, {1280, 720, 10, 32, 44, 4, 8, 8, 8}, {720, 480, 10, 16, 40, 4, 4, 8, 8},
      {640, 480, 10, 16, 40, 4, 2, 8, 8},   {320, 240, 10, 16, 40, 4, 2, 8, 8},
  };
  for (const Row& r : rows) {
    motion_detector* d = motion_detect_create(r.w, r.h);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->pixel_threshold, r.pixel) << r.w;
    EXPECT_EQ(d->block_threshold, r.block) << r.w;
    EXPECT_EQ(d->motion_threshold, r.motion) << r.w;
    EXPECT_EQ(d->gain, r.gain) << r.w;
    EXPECT_EQ(d->step, r.step) << r.w;
    EXPECT_EQ(d->block_width, r.bw) << r.w;
    EXPECT_EQ(d->block_height, r.bh) << r.w;
    EXPECT_EQ(d->grid_width, r.w / r.step);
    EXPECT_EQ(d->grid_height, r.h / r.step);
    motion_detect_destroy(d);
  }
  EXPECT_EQ(motion_detect_create(0, 480), nullptr);
  EXPECT_EQ(motion_detect_create(640, -1), nullptr);
}

std::vector<uint8_t> flat(int w, int h, uint8_t value) { return std::vector<uint8_t>(size_t(w) * h, value); }

// 1280 x 720 at step 8: grid rows 0..88 and cells 0..151 of each are
// updated, and 11 x 19 blocks of 8 x 8 cells are counted.
TEST(MotionDetector, AJumpOverTheWholeFrameMovesEveryCountedBlockAfterElevenFrames) {
  motion_detector* d = motion_detect_create(1280, 720);
  ASSERT_NE(d, nullptr);
  int result = -1, count = -1;
  std::vector<uint8_t> dark = flat(1280, 720, 0), bright = flat(1280, 720, 255);
  ASSERT_EQ(motion_detect_process(d, dark.data(), &result, &count), 0);
  EXPECT_EQ(result, 0);  // the first frame only seeds the model
  EXPECT_EQ(count, 0);
  for (int frame = 1; frame <= 11; ++frame) {
    ASSERT_EQ(motion_detect_process(d, bright.data(), &result, &count), 0);
    const int gx = 151, gy = 88;
    EXPECT_EQ(d->m[gx + 160 * gy], frame);  // M climbs by one per frame
    EXPECT_EQ(d->v[gx + 160 * gy], frame);
    EXPECT_EQ(d->m[152 + 160 * gy], 0);  // the last group of the row is left out
    EXPECT_EQ(d->m[gx + 160 * 89], 0);   // and the last grid row
    if (frame < 11) {
      EXPECT_EQ(count, 0) << frame;
    } else {
      EXPECT_EQ(count, 209);  // V = 11 > T = 10 in every updated cell
      EXPECT_EQ(result, 1);
    }
  }
  EXPECT_EQ(d->frames, 12u);
  motion_detect_destroy(d);
}

TEST(MotionDetector, AStillFrameNeverMoves) {
  motion_detector* d = motion_detect_create(640, 480);
  ASSERT_NE(d, nullptr);
  std::mt19937 rng(3);
  std::vector<uint8_t> picture(640 * 480);
  for (auto& p : picture) p = static_cast<uint8_t>(rng());
  for (int frame = 0; frame < 60; ++frame) {
    int result = -1, count = -1;
    ASSERT_EQ(motion_detect_process(d, picture.data(), &result, &count), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(count, 0);
  }
  motion_detect_destroy(d);
}

TEST(MotionDetector, ParametersAreStoredAndAStepChangeResizesTheGrid) {
  motion_detector* d = motion_detect_create(640, 480);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(motion_detect_set_param(d, 12, 20, 3, 0, 4, 4), 0);  // step 0 keeps the grid
  int pixel, block, motion, step, bw, bh;
  ASSERT_EQ(motion_detect_get_param(d, &pixel, &block, &motion, &step, &bw, &bh), 0);
  EXPECT_EQ(pixel, 12);
  EXPECT_EQ(block, 20);
  EXPECT_EQ(motion, 3);
  EXPECT_EQ(step, 2);
  EXPECT_EQ(bw, 4);
  EXPECT_EQ(bh, 4);
  EXPECT_EQ(d->gain, 4);  // never changed
  EXPECT_EQ(d->grid_width, 320);

  std::vector<uint8_t> grey = flat(640, 480, 90);
  int result, count;
  ASSERT_EQ(motion_detect_process(d, grey.data(), &result, &count), 0);
  EXPECT_EQ(motion_detect_set_param(d, 12, 20, 3, 8, 4, 4), 0);
  EXPECT_EQ(d->grid_width, 80);
  EXPECT_EQ(d->grid_height, 60);
  EXPECT_EQ(d->m[0], 90);  // not seeded again
  ASSERT_EQ(motion_detect_process(d, grey.data(), &result, &count), 0);
  EXPECT_EQ(result, 0);

  EXPECT_EQ(motion_detect_set_param(nullptr, 1, 1, 1, 8, 8, 8), -1);
  EXPECT_EQ(motion_detect_set_param(d, 1, 1, 1, -2, 8, 8), -1);
  EXPECT_EQ(motion_detect_process(nullptr, grey.data(), &result, &count), -1);
  EXPECT_EQ(motion_detect_process(d, nullptr, &result, &count), -1);
  motion_detect_destroy(d);
}

// A frame whose sides are no multiple of the step seeds only whole cells;
// a step larger than the frame leaves no grid, and nothing runs past it.
TEST(MotionDetector, OddSizesStayInsideThePlanes) {
  for (int step : {3, 5, 8, 700}) {
    motion_detector* d = motion_detect_create(645, 483);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(motion_detect_set_param(d, 10, 16, 40, step, 8, 8), 0);
    std::vector<uint8_t> a = flat(645, 483, 10), b = flat(645, 483, 250);
    int result, count;
    for (int f = 0; f < 15; ++f) ASSERT_EQ(motion_detect_process(d, (f ? b : a).data(), &result, &count), 0);
    motion_detect_destroy(d);
  }
}

// Two detectors, one per kernel, on the same random frames with moving
// patches: identical planes and results frame after frame.
TEST(MotionDetector, BothKernelsGiveTheSameDetections) {
  std::mt19937 rng(11);
  for (auto size : {std::pair{1280, 720}, std::pair{640, 480}, std::pair{1920, 1080}}) {
    const int w = size.first, h = size.second;
    motion_detector* a = motion_detect_create(w, h);
    motion_detector* b = motion_detect_create(w, h);
    ASSERT_TRUE(a && b);
    a->kernel = motion_kernel_plain;
    b->kernel = motion_kernel_vector;
    std::vector<uint8_t> frame(size_t(w) * h);
    for (auto& p : frame) p = static_cast<uint8_t>(rng());
    int moved = 0;
    for (int f = 0; f < 30; ++f) {
      // A random patch changes each frame, some noise everywhere.
      const int px = static_cast<int>(rng() % (w / 2)), py = static_cast<int>(rng() % (h / 2));
      for (int y = py; y < py + h / 3; ++y)
        for (int x = px; x < px + w / 3; ++x) frame[size_t(y) * w + x] = static_cast<uint8_t>(rng());
      for (int i = 0; i < 1000; ++i) frame[rng() % frame.size()] ^= 0x5a;
      int ra, ca, rb, cb;
      ASSERT_EQ(motion_detect_process(a, frame.data(), &ra, &ca), 0);
      ASSERT_EQ(motion_detect_process(b, frame.data(), &rb, &cb), 0);
      ASSERT_EQ(ra, rb) << f;
      ASSERT_EQ(ca, cb) << f;
      moved += ra;
      const size_t cells = size_t(a->grid_width) * a->grid_height;
      ASSERT_EQ(0, memcmp(a->m, b->m, cells));
      ASSERT_EQ(0, memcmp(a->v, b->v, cells));
      ASSERT_EQ(0, memcmp(a->e, b->e, cells));
    }
    EXPECT_GT(moved, 0);  // the frames did exercise the moving paths
    motion_detect_destroy(a);
    motion_detect_destroy(b);
  }
}

}  // namespace
