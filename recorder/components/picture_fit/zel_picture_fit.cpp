/*
 * Computes a picture's size and offset from the source and window sizes, one switch case per
 * screen mode. Integer products are divided last to keep precision, and the results are gathered
 * in locals so that failures hand back zeros; null outputs are skipped.
 */
#include "recorder/components/picture_fit/zel_picture_fit.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

int round16(int v) { return v & ~15; }
// Offsets can be negative: -1 gives -1, where a division would give 0.
int half(int v) { return v >> 1; }  // arithmetic: keeps the sign
int even_up(int v) { return (v + 1) & ~1; }

}  // namespace

int ZEL_Aspect_Ratio_Calculate_Image(int a, int b, int c, int d, int* width, int* height, int* x, int* y, int mode) {
  int w = 0, h = 0, ox = 0, oy = 0;
  bool placed = a != 0 && b != 0 && c != 0 && d != 0;
  if (placed) {
    float sa = static_cast<float>(a) / static_cast<float>(b);
    float wa = static_cast<float>(c) / static_cast<float>(d);
    switch (mode) {
      case 1:
        // 1920x1080 in an 800x480 window is the wider shape: the height is 450, cut to 448, and oy
        // is 16.
        if (sa > wa) {
          w = c;
          h = round16(b * c / a);
          oy = half(d - h);
        } else {
          w = round16(a * d / b);
          h = d;
          ox = half(c - w);
        }
        break;
      case 2:
        w = round16(c);
        h = d;
        // Half of the columns lost to rounding: a width of 1366 becomes 1360 and ox is 3.
        ox = (c >> 1) & 7;
        break;
      case 3:
        if (sa > wa) {
          // This rectangle lies in the source: 1920x1080 for an 800x480 window keeps 1792 columns
          // from column 64.
          w = round16(b * c / d);
          h = b;
          ox = half(abs(a - w));
        } else {
          w = a;
          h = round16(a * d / c);
          oy = half(abs(b - h));
        }
        break;
      case 4:
        if (sa > wa) {
          w = round16(c);
          // Rounding up may exceed the window by a line, making oy -1.
          h = even_up(b * round16(c) / a);
          oy = half(d - h);
        } else if (sa == wa) {
          w = round16(c);
          h = even_up(d);
          ox = (c >> 1) & 7;
          oy = half(d - h);
        } else {
          h = even_up(d);
          w = round16(a * h / b);
          ox = half(c - w);
        }
        break;
      case 5:
        w = c;
        h = round16((9 * c) >> 4);
        oy = half(d - h);
        break;
      case 6:
        if (wa > 1.3333334f) {
          w = round16(4 * d / 3);
          h = d;
          ox = half(c - w);
        } else {
          w = c;
          h = round16((3 * c) >> 2);
          oy = half(d - h);
        }
        break;
      default:
        fprintf(stderr, "[%s] [%d] [%s:%d] : Not Available Screen Mode Index!!! ", __func__, __LINE__, __func__,
                __LINE__);
        placed = false;
        break;
    }
  }
  if (!placed) w = h = ox = oy = 0;
  if (width) *width = w;
  if (height) *height = h;
  if (x) *x = ox;
  if (y) *y = oy;
  return placed ? 1 : 0;
}
