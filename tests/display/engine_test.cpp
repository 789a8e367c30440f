// The scaler and the graphic engine really scale, convert and turn pictures
// in physical memory; results are checked against references computed here.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "board/emu/engine.h"
#include "board/emu/physmem.h"
#include "board/emu/picture.h"
#include "platform/zel_display.h"
#include "tests/support/board_root.h"

namespace {

namespace bs = board::scaler;
using board::emu::device;
using board::emu::phys_ptr;

struct Yuv {
  int y, u, v;
};

// Four flat quadrants: top-left, top-right, bottom-left, bottom-right.
constexpr Yuv kQuadrant[4] = {{40, 100, 200}, {90, 160, 60}, {150, 60, 120}, {220, 200, 180}};

// Gives the kQuadrant index: 1 is added for the right half and 2 for the bottom half, so a point
// on a centre line counts as right or bottom.
int quadrant(int x, int y, int w, int h) { return (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0); }

// Distance of a source point from the quadrant borders.
int border_distance(double x, double y, int w, int h) {
  // Measures to the two centre lines, not to the outer edges. Near those lines a scaler blends two
  // colours, so callers skip points that are too close to compare with one flat colour.
  double d = std::min(std::abs(x - w / 2.0), std::abs(y - h / 2.0));
  return static_cast<int>(d);
}

constexpr uint32_t kSrc = 0x40000000;  // camera region
constexpr uint32_t kDst = 0x43000000;  // overlay region

// Writes the quadrant picture as 4:2:0 planar with contiguous planes.
void write_quadrants_420(uint32_t base, int w, int h) {
  // A 64 x 32 picture takes 2048 bytes of luma and 512 for each chroma plane, 3072 in all. A
  // failed assertion here leaves this helper but does not stop the calling test.
  uint8_t* y = phys_ptr(base, static_cast<size_t>(w) * h * 3 / 2);
  ASSERT_NE(y, nullptr);
  uint8_t* u = y + w * h;
  uint8_t* v = u + w * h / 4;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) y[r * w + c] = static_cast<uint8_t>(kQuadrant[quadrant(c, r, w, h)].y);
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      // One chroma sample stands for a 2 x 2 block of pixels, so its colour is looked up at the
      // block's top-left pixel.
      const Yuv& q = kQuadrant[quadrant(2 * c, 2 * r, w, h)];
      u[r * w / 2 + c] = static_cast<uint8_t>(q.u);
      v[r * w / 2 + c] = static_cast<uint8_t>(q.v);
    }
}

class EngineTest : public zeltest::BoardRootTest {};

TEST_F(EngineTest, ScalerEnlargesAndConvertsFlatBlocks) {
  const int w = 64, h = 32, dw = 128, dh = 64;
  write_quadrants_420(kSrc, w, h);
  int fd = ZEL_Scaler_Open("/dev/scaler");
  ASSERT_GE(fd, 0);
  // 4:2:2 chroma has half the width but the full height, so each plane is half the luma size: U
  // starts 8192 bytes in and V 4096 after it. In the 4:2:0 source V starts at 5/4 of the luma size
  // instead.
  const uint32_t du = kDst + dw * dh, dv = du + dw * dh / 2;
  ZEL_Scaler_Plane src{int32_t(kSrc),    int32_t(kSrc + w * h), int32_t(kSrc + w * h * 5 / 4), 0, 0, w, h, 0, 0, w, h,
                       bs::kFormatYuv420};
  ZEL_Scaler_Plane dst{int32_t(kDst), int32_t(du), int32_t(dv), 0, 0, dw, dh, 0, 0, dw, dh, bs::kFormatYuv422};
  ASSERT_EQ(ZEL_Scaler_Run_Job(fd, &src, &dst), 0);

  const uint8_t* y = phys_ptr(kDst, dw * dh * 2);
  int checked = 0;
  for (int r = 0; r < dh; ++r)
    for (int c = 0; c < dw; ++c) {
      // Maps pixel centres, not corners: column 0 of 128 lies at source position 0.25 of 64.
      // Without the half pixel the expected picture would be shifted against the scaled one.
      double sx = (c + 0.5) * w / dw, sy = (r + 0.5) * h / dh;
      if (border_distance(sx, sy, w, h) < 2) continue;
      const Yuv& q = kQuadrant[quadrant(int(sx), int(sy), w, h)];
      ASSERT_NEAR(y[r * dw + c], q.y, 1) << c << "," << r;
      if (c % 2 == 0) {  // 4:2:2 chroma: one sample for two pixels of every line
        ASSERT_NEAR(y[du - kDst + r * dw / 2 + c / 2], q.u, 1) << c << "," << r;
        ASSERT_NEAR(y[dv - kDst + r * dw / 2 + c / 2], q.v, 1) << c << "," << r;
      }
      ++checked;
    }
  // Guards against a border test that skips nearly everything and lets the loop pass unchecked.
  // Here 120 x 56 = 6720 of the 8192 pixels are compared.
  EXPECT_GT(checked, dw * dh / 2);
  ZEL_Scaler_Close(fd);
}

TEST_F(EngineTest, ScalerHalvesAGradientAndCropsAWindow) {
  const int w = 64, h = 32;
  uint8_t* p = phys_ptr(kSrc, w * h * 3 / 2);
  // The steepest value is 2 * 63 + 31 = 157, so the gradient never wraps in a byte. Halving
  // averages columns 2c and 2c + 1 and rows 2r and 2r + 1, which gives 4c + 2r + 1.5.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) p[r * w + c] = static_cast<uint8_t>(2 * c + r);
  memset(p + w * h, 128, w * h / 2);
  int fd = ZEL_Scaler_Open("/dev/scaler1");
  ASSERT_GE(fd, 0);
  ZEL_Scaler_Plane src{int32_t(kSrc),    int32_t(kSrc + w * h), int32_t(kSrc + w * h * 5 / 4), 0, 0, w, h, 0, 0, w, h,
                       bs::kFormatYuv420};
  const int dw = 32, dh = 16;
  ZEL_Scaler_Plane dst{
      int32_t(kDst),    int32_t(kDst + dw * dh), int32_t(kDst + dw * dh * 5 / 4), 0, 0, dw, dh, 0, 0, dw, dh,
      bs::kFormatYuv420};
  ASSERT_EQ(ZEL_Scaler_Run_Job(fd, &src, &dst), 0);
  const uint8_t* d = phys_ptr(kDst, dw * dh);
  // A linear picture halves to its values at the centres of 2 x 2 blocks.
  for (int r = 1; r < dh - 1; ++r)
    for (int c = 1; c < dw - 1; ++c) ASSERT_NEAR(d[r * dw + c], 4 * c + 2 * r + 1.5, 2) << c << "," << r;

  // The top-right quarter alone, into a window of a larger frame: the window
  // is that quarter's colour, the rest of the frame stays untouched.
  write_quadrants_420(kSrc, w, h);
  const int fw = 96, fh = 48;
  uint8_t* frame = phys_ptr(kDst, fw * fh * 2);
  // The filler differs from the quadrant's luma of 90, so a write outside the window shows up.
  memset(frame, 7, fw * fh * 2);
  // The last four numbers before the format are the window: x 32, y 0, 32 x 16, exactly quadrant
  // 1. The destination window below is 48 x 24 at 16, 8, an enlargement by 1.5.
  src = {int32_t(kSrc),    int32_t(kSrc + w * h), int32_t(kSrc + w * h * 5 / 4), 0, 0, w, h, 32, 0, 32, 16,
         bs::kFormatYuv420};
  dst = {int32_t(kDst),    int32_t(kDst + fw * fh), int32_t(kDst + fw * fh * 3 / 2), 0, 0, fw, fh, 16, 8, 48, 24,
         bs::kFormatYuv422};
  ASSERT_EQ(ZEL_Scaler_Run_Job(fd, &src, &dst), 0);
  for (int r = 0; r < fh; ++r)
    for (int c = 0; c < fw; ++c) {
      bool inside = c >= 16 && c < 64 && r >= 8 && r < 32;
      // No border pixels are skipped here, so the window's edges must be pure too: a filter
      // reading past the crop would mix in luma 40 or 220 from the neighbouring quadrants.
      ASSERT_NEAR(frame[r * fw + c], inside ? kQuadrant[1].y : 7, 1) << c << "," << r;
    }
  ZEL_Scaler_Close(fd);
}

// One turn to try, with the inverse mapping that tells where a destination point came from.
// Operation 2 mirrors left to right, 3 top to bottom, 4 is a half turn, 5 a quarter turn clockwise
// and 7 one anticlockwise.
struct TurnCase {
  int operation;
  int scale;  // destination size / source size
  // Source point of a destination point of the turned (unscaled) picture.
  void (*source_of)(double x, double y, int w, int h, double* sx, double* sy);
};

TEST_F(EngineTest, GraphicEngineTurnsAndScales) {
  const int w = 64, h = 32;
  const TurnCase cases[] = {
      {2, 1, [](double x, double y, int width, int, double* sx, double* sy) { *sx = width - x, *sy = y; }},
      {3, 1, [](double x, double y, int, int height, double* sx, double* sy) { *sx = x, *sy = height - y; }},
      {4, 1,
       [](double x, double y, int width, int height, double* sx, double* sy) { *sx = width - x, *sy = height - y; }},
      {5, 1, [](double x, double y, int, int height, double* sx, double* sy) { *sx = y, *sy = height - x; }},
      {7, 1, [](double x, double y, int width, int, double* sx, double* sy) { *sx = width - y, *sy = x; }},
      {5, 2, [](double x, double y, int, int height, double* sx, double* sy) { *sx = y, *sy = height - x; }},
      {7, 2, [](double x, double y, int width, int, double* sx, double* sy) { *sx = width - y, *sy = x; }},
  };
  int fd = zel_scaler_shared_open("/dev/graphic");
  ASSERT_GE(fd, 0);
  write_quadrants_420(kSrc, w, h);
  for (const TurnCase& t : cases) {
    SCOPED_TRACE(testing::Message() << "operation " << t.operation << " scale " << t.scale);
    const bool quarter = t.operation == 5 || t.operation == 7;
    // The size passed in is that of the picture before the turn. For operation 5 at scale 2 it is
    // 128 x 64, while the frame written is 64 wide and 128 high, hence the swap into dw and dh
    // below.
    const int pw = w * t.scale, ph = h * t.scale;  // as the caller gives them
    ZEL_Scaler_Param param{0, 0, w, h, w, h, 0, 0, pw, ph, bs::kFormatYuv420, bs::kFormatYuv422Contiguous, t.operation};
    // Clears the previous case's picture, which could otherwise pass for this one's result if the
    // engine wrote nothing.
    memset(phys_ptr(kDst, pw * ph * 2), 0, pw * ph * 2);
    ASSERT_EQ(zel_scaler_scale_frame(fd, kSrc, kDst, &param), 0);

    const int dw = quarter ? ph : pw, dh = quarter ? pw : ph;  // the destination frame
    const uint8_t* y = phys_ptr(kDst, dw * dh * 2);
    const uint8_t* u = y + dw * dh;
    const uint8_t* v = u + dw * dh / 2;
    int checked = 0;
    for (int r = 0; r < dh; ++r)
      for (int c = 0; c < dw; ++c) {
        double sx, sy;
        // The scale is divided out first because source_of works on the unscaled turned picture.
        // Operation 5 at scale 2 takes pixel 0, 0 to 0.25, 0.25 and then to source 0.25, 31.75, in
        // the bottom-left quadrant.
        t.source_of((c + 0.5) / t.scale, (r + 0.5) / t.scale, w, h, &sx, &sy);
        if (border_distance(sx, sy, w, h) < 3) continue;
        const Yuv& q = kQuadrant[quadrant(int(sx), int(sy), w, h)];
        ASSERT_NEAR(y[r * dw + c], q.y, 2) << c << "," << r;
        // Chroma samples cover more pixels than luma samples, so blending reaches further from the
        // border and needs a wider margin.
        if (c % 2 == 0 && border_distance(sx, sy, w, h) >= 4) {
          ASSERT_NEAR(u[r * dw / 2 + c / 2], q.u, 2) << c << "," << r;
          ASSERT_NEAR(v[r * dw / 2 + c / 2], q.v, 2) << c << "," << r;
        }
        ++checked;
      }
    EXPECT_GT(checked, dw * dh / 2);
  }
  zel_scaler_shared_close(fd);
}

// The turns move every byte where a byte-at-a-time turn puts it, at sizes
// that are and are not whole blocks of the engine's fast path.
TEST(GraphicTurn, EveryByteLandsWhereItsTurnPutsIt) {
  using board::emu::Layout;
  board::emu::OwnedPicture out;  // one for every turn, as the engine keeps its own
  for (auto [w, h] : {std::pair{64, 32}, std::pair{13, 11}, std::pair{40, 19}, std::pair{7, 9}}) {
    board::emu::OwnedPicture src(Layout::Yuv444p, w, h);
    unsigned seed = 12345;
    // A fixed seed makes failures repeatable. The unsigned arithmetic wraps by definition, and the
    // shift takes the higher bits because the low bits of such a generator repeat quickly.
    for (uint8_t& b : src.bytes) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    for (int op : {0, 2, 3, 4, 5, 7}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " operation " << op);
      board::emu::turn(src.pic, op, &out);
      const bool quarter = op == 5 || op == 7;
      // The sizes must be right before the loops index the output by them; a picture left over
      // from an earlier, differently shaped turn stops here.
      ASSERT_EQ(out.pic.width, quarter ? h : w);
      ASSERT_EQ(out.pic.height, quarter ? w : h);
      for (int i = 0; i < 3; ++i)
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            // This is the forward mapping, from source to destination. For operation 5 with h =
            // 32, source pixel 0, 0 lands at 31, 0, the top-right corner. Operation 0 changes
            // neither coordinate and so checks a plain copy.
            int dx = x, dy = y;
            if (op == 2 || op == 4) dx = w - 1 - x;
            if (op == 3 || op == 4) dy = h - 1 - y;
            if (op == 5) dx = h - 1 - y, dy = x;
            if (op == 7) dx = y, dy = w - 1 - x;
            // Rows are addressed by each plane's stride, which need not equal the width. All three
            // planes use the same coordinates because 4:4:4 chroma has full resolution.
            ASSERT_EQ(out.pic.plane[i][dy * out.pic.stride[i] + dx], src.pic.plane[i][y * src.pic.stride[i] + x])
                << "plane " << i << " at " << x << "," << y;
          }
    }
  }
}

TEST_F(EngineTest, CompletionComesThroughPollWithinTheWait) {
  const int w = 32, h = 16;
  write_quadrants_420(kSrc, w, h);
  int fd = ZEL_Scaler_Open("/dev/scaler");
  ASSERT_GE(fd, 0);
  auto sc = device<board::emu::EngineDevice>("/dev/scaler");
  ZEL_Scaler_Plane src{int32_t(kSrc),    int32_t(kSrc + w * h), int32_t(kSrc + w * h * 5 / 4), 0, 0, w, h, 0, 0, w, h,
                       bs::kFormatYuv420};
  ZEL_Scaler_Plane dst{int32_t(kDst),    int32_t(kDst + w * h), int32_t(kDst + w * h * 3 / 2), 0, 0, w, h, 0, 0, w, h,
                       bs::kFormatYuv422};

  sc->set_completion_delay_ms(100);  // a slow engine still answers in time
  EXPECT_EQ(ZEL_Scaler_Run_Job(fd, &src, &dst), 0);
  sc->set_completion_delay_ms(0);

  sc->stall_next_jobs();  // a hung engine: the wait gives up after 400 ms
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZEL_Scaler_Run_Job(fd, &src, &dst), -1);
  // Checks that the failure came from waiting and not from an early refusal; the 20 ms below the
  // nominal wait are slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(380));

  sc->fail_next_jobs();  // POLLERR
  EXPECT_EQ(ZEL_Scaler_Run_Job(fd, &src, &dst), -1);
  EXPECT_EQ(ZEL_Scaler_Run_Job(fd, &src, &dst), 0);  // the engine works again

  // Records the engine refuses never start a job.
  const uint64_t jobs = sc->jobs_accepted();
  ZEL_Scaler_Plane outside = dst;
  // Only 100 bytes remain up to the end of physical memory, but the luma plane alone needs 32 * 16
  // = 512.
  outside.y_addr = int32_t(board::emu::kPhysBase + board::emu::kPhysSize - 100);
  EXPECT_EQ(ZEL_Scaler_Run_Job(fd, &src, &outside), -1);
  ZEL_Scaler_Plane bad_format = dst;
  bad_format.format = 4;
  EXPECT_EQ(ZEL_Scaler_Run_Job(fd, &src, &bad_format), -1);
  ZEL_Scaler_Plane bad_crop = src;
  // The crop would be 34 pixels wide in a frame of 32.
  bad_crop.crop_width = w + 2;
  EXPECT_EQ(ZEL_Scaler_Run_Job(fd, &bad_crop, &dst), -1);
  // An unchanged count tells a refused record from a job that was accepted and then failed, since
  // both return -1.
  EXPECT_EQ(sc->jobs_accepted(), jobs);
  ZEL_Scaler_Close(fd);

  // The graphic engine waits the same way.
  int g = zel_scaler_shared_open("/dev/graphic");
  ASSERT_GE(g, 0);
  auto ge = device<board::emu::EngineDevice>("/dev/graphic");
  ZEL_Scaler_Param param{0, 0, w, h, w, h, 0, 0, w, h, bs::kFormatYuv420, bs::kFormatYuv422Contiguous, 5};
  ge->stall_next_jobs();
  EXPECT_EQ(zel_scaler_scale_frame(g, kSrc, kDst, &param), -1);
  ge->fail_next_jobs();
  EXPECT_EQ(zel_scaler_scale_frame(g, kSrc, kDst, &param), -1);
  EXPECT_EQ(zel_scaler_scale_frame(g, kSrc, kDst, &param), 0);
  ZEL_Scaler_Param huge_crop = param;  // x + width beyond any 32-bit frame
  huge_crop.crop_x = 8;
  // 8 + 0x7ffffffc is 0x80000004, which does not fit a signed 32-bit integer. A bounds check that
  // added them in that type could see a negative edge and accept the crop.
  huge_crop.crop_width = 0x7ffffffc;
  EXPECT_EQ(zel_scaler_scale_frame(g, kSrc, kDst, &huge_crop), -1);
  zel_scaler_shared_close(g);
}

// Users of the graphic engine in one process never overlap their jobs, even
// with descriptors of their own; plain scaler users are not kept apart.
TEST_F(EngineTest, GraphicJobsOfOneProcessNeverOverlap) {
  const int w = 32, h = 16;
  write_quadrants_420(kSrc, w, h);
  auto ge = device<board::emu::EngineDevice>("/dev/graphic");
  // Keeps each job in flight long enough for the two threads to collide if nothing held them
  // apart.
  ge->set_completion_delay_ms(40);
  auto user = [&](uint32_t dst) {
    int fd = zel_scaler_shared_open("/dev/graphic");
    ASSERT_GE(fd, 0);
    ZEL_Scaler_Param param{0, 0, w, h, w, h, 0, 0, w, h, bs::kFormatYuv420, bs::kFormatYuv422Contiguous, 7};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(zel_scaler_scale_frame(fd, kSrc, dst, &param), 0);
    zel_scaler_shared_close(fd);
  };
  // The outputs are 0x10000 bytes apart and take 32 * 16 * 2 = 1024 bytes each, so the two users
  // share the source and the engine but no destination memory.
  std::thread a(user, kDst), b(user, kDst + 0x10000);
  a.join();
  b.join();
  EXPECT_EQ(ge->jobs_accepted(), 6u);
  // The peak of 1 is the real check; the total of 6 above shows that all three jobs of both
  // threads were accepted.
  EXPECT_EQ(ge->max_jobs_in_flight(), 1);

  auto sc = device<board::emu::EngineDevice>("/dev/scaler");
  sc->set_completion_delay_ms(300);  // well inside the wait, so the two jobs meet
  std::latch both_open(2);
  auto scaler_user = [&](uint32_t dst) {
    int fd = ZEL_Scaler_Open("/dev/scaler");
    // Arrives before the descriptor is checked: if one open failed and returned first, the other
    // thread would wait on the latch forever. It also lines up the two jobs so that they start
    // close together.
    both_open.arrive_and_wait();
    ASSERT_GE(fd, 0);
    ZEL_Scaler_Plane src{int32_t(kSrc),    int32_t(kSrc + w * h), int32_t(kSrc + w * h * 5 / 4), 0, 0, w, h, 0, 0, w, h,
                         bs::kFormatYuv420};
    ZEL_Scaler_Plane out{int32_t(dst),     int32_t(dst + w * h), int32_t(dst + w * h * 3 / 2), 0, 0, w, h, 0, 0, w, h,
                         bs::kFormatYuv422};
    EXPECT_EQ(ZEL_Scaler_Run_Job(fd, &src, &out), 0);
    ZEL_Scaler_Close(fd);
  };
  std::thread c(scaler_user, kDst), d(scaler_user, kDst + 0x10000);
  c.join();
  d.join();
  // Both jobs must have been in flight at once, so a lock around the plain scaler calls would fail
  // here.
  EXPECT_EQ(sc->max_jobs_in_flight(), 2);
}

}  // namespace
