/*
 * Checks, from tables of cases, how a source picture is sized and placed in a window for modes 1
 * to 6, and that bad input yields a zero result.
 */
#include "recorder/components/picture_fit/zel_picture_fit.h"

#include <gtest/gtest.h>

namespace {

// Source size a x b, window size c x d, then the expected size and offset.
struct AspectCase {
  int a, b, c, d, mode;
  int w, h, x, y;
};

TEST(AspectRatio, PlacesThePictureForEachMode) {
  // Mode 1 fits 1280x720 into 640x480: 640 * 720 / 1280 = 360, lowered to 352, a multiple of 16,
  // and (480 - 352) / 2 = 64. Mode 4 keeps 360, giving 60. In mode 3 the rectangle lies in the
  // source: 720 * 640 / 480 = 960, offset (1280 - 960) / 2 = 160.
  const AspectCase cases[] = {
      // The preview's small window on the LCD: the whole window.
      {176, 144, 352, 432, 2, 352, 432, 0, 0},
      {1280, 720, 800, 480, 2, 800, 480, 0, 0},
      {1280, 720, 810, 480, 2, 800, 480, 5, 0},  // (810 >> 1) & 7
      // Fit: a wide source in a 4:3 window gets bands above and below.
      {1280, 720, 640, 480, 1, 640, 352, 0, 64},
      {640, 480, 1280, 720, 1, 960, 720, 160, 0},
      // Crop of the source.
      {1280, 720, 640, 480, 3, 960, 720, 160, 0},
      {640, 480, 1280, 720, 3, 640, 352, 0, 64},
      // Fit with even heights.
      {1280, 720, 640, 480, 4, 640, 360, 0, 60},
      {640, 480, 640, 480, 4, 640, 480, 0, 0},
      {640, 480, 1280, 721, 4, 960, 722, 160, 0},
      // 16:9 band and 4:3.
      {640, 480, 640, 480, 5, 640, 352, 0, 64},
      {640, 480, 1280, 720, 6, 960, 720, 160, 0},
      {640, 480, 640, 480, 6, 640, 480, 0, 0},
  };
  for (const AspectCase& t : cases) {
    int w = -1, h = -1, x = -1, y = -1;
    EXPECT_EQ(ZEL_Aspect_Ratio_Calculate_Image(t.a, t.b, t.c, t.d, &w, &h, &x, &y, t.mode), 1);
    EXPECT_EQ(w, t.w) << t.a << "x" << t.b << " in " << t.c << "x" << t.d << " mode " << t.mode;
    EXPECT_EQ(h, t.h) << t.a << "x" << t.b << " in " << t.c << "x" << t.d << " mode " << t.mode;
    EXPECT_EQ(x, t.x) << t.a << "x" << t.b << " in " << t.c << "x" << t.d << " mode " << t.mode;
    EXPECT_EQ(y, t.y) << t.a << "x" << t.b << " in " << t.c << "x" << t.d << " mode " << t.mode;
  }
}

TEST(AspectRatio, UnknownModesAndZeroSizesGiveAZeroPicture) {
  // Modes 0 and 7 lie just outside the valid range; the other rows zero one dimension each.
  const int bad[][5] = {{640, 480, 640, 480, 0}, {640, 480, 640, 480, 7}, {0, 480, 640, 480, 1},
                        {640, 0, 640, 480, 3},   {640, 480, 0, 480, 4},   {640, 480, 640, 0, 3}};
  for (const auto& t : bad) {
    int w = -1, h = -1, x = -1, y = -1;
    EXPECT_EQ(ZEL_Aspect_Ratio_Calculate_Image(t[0], t[1], t[2], t[3], &w, &h, &x, &y, t[4]), 0);
    // Starting from -1, the OR is zero only if all four outputs were overwritten with 0.
    EXPECT_EQ(w | h | x | y, 0);
  }
}

}  // namespace
