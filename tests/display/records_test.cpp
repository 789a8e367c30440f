// The records each wrapper writes to its driver, byte for byte, and what the
// wrappers return when the driver refuses.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board/clock.h"
#include "board/emu/display.h"
#include "board/emu/engine.h"
#include "board/emu/physmem.h"
#include "platform/zel_display.h"
#include "platform/zel_fb.h"
#include "tests/support/board_root.h"

namespace {

namespace bd = board::display;
using board::emu::device;

using Words = std::map<size_t, int32_t>;  // byte offset -> word; every other byte is zero

// Compares as words, so that a mismatch names its offset.
std::vector<std::pair<size_t, int32_t>> as_words(const std::vector<uint8_t>& bytes) {
  std::vector<std::pair<size_t, int32_t>> out;
  // Only whole words are compared: a tail of one to three bytes is left out. The copy through
  // memcpy reads each word in host byte order without an aligned pointer.
  for (size_t off = 0; off + 4 <= bytes.size(); off += 4) {
    int32_t w;
    memcpy(&w, bytes.data() + off, 4);
    out.emplace_back(off, w);
  }
  return out;
}

// Builds a full record from its nonzero words, so a comparison also proves that the bytes not
// listed are zero. The copy has no bounds check: each offset plus 4 must stay within size.
std::vector<uint8_t> expected_bytes(size_t size, const Words& words) {
  std::vector<uint8_t> out(size, 0);
  for (auto [offset, value] : words) memcpy(out.data() + offset, &value, 4);
  return out;
}

// Physical planes that the drivers accept (inside the "overlay" region).
constexpr int32_t kY = 0x43000000, kU = 0x43100000, kV = 0x43180000;

class RecordsTest : public zeltest::BoardRootTest {};

// ---- picture update records -------------------------------------------------------

struct PictureCase {
  const char* name;
  const char* device;
  // Exactly one of call and reset is set. The loop takes call when it is not null and otherwise
  // reset, which gets layer 2 and makes no use of the request.
  int (*call)(int fd, const ZEL_Disp_Image_Request*);
  int (*reset)(int fd, int layer);
  ZEL_Disp_Image_Request request;
  Words expected;
};

TEST_F(RecordsTest, PictureUpdatesMatchTheDriverRecord) {
  // The two requests differ in every geometry field, so a swapped field shows up. Both widths fit
  // rounding up to a multiple of 16: 1270 becomes 1280, while 720 stays as it is.
  const ZEL_Disp_Image_Request req{kY, kU, kV, 16, 32, 1270, 720, 1264, 712, 3, 0};
  const ZEL_Disp_Image_Request shown{kY, kU, kV, 0, 8, 720, 480, 720, 480, 1, 1};
  // The record of `req`, its frame width rounded up; the layer, the enable and
  // the output (1 LCD, 2 composite) are the case's.
  auto record_of_req = [](int32_t layer, int32_t enable, int32_t output) -> Words {
    // Height and rounded width appear twice, at 12 and 56 and at 8 and 64. Offsets 24 and 28 hold
    // the crop position, 16 and 20 its size. The word 26 at offset 44 is the same in all cases,
    // resets included.
    return {{0, layer}, {4, enable}, {8, 1280}, {12, 720}, {16, 1264}, {20, 712},  {24, 16},    {28, 32},
            {32, kY},   {36, kU},    {40, kV},  {44, 26},  {56, 720},  {64, 1280}, {88, output}};
  };
  // The second LCD channel sends layer 2 although the request names layer 3. A reset record holds
  // just the layer, the word 26 and the output; its enable at offset 4 is 0, which is what hides
  // the layer.
  const PictureCase cases[] = {
      // The LCD always shows the picture (enable 1) and rounds the frame width up.
      {"lcd", "/dev/fb0", ZEL_Disp_LCD_Image_Set, nullptr, req, record_of_req(3, 1, 1)},
      {"lcd channel 2", "/dev/fb0", ZEL_Disp_LCD_Image_Set_Ch2, nullptr, req, record_of_req(2, 1, 1)},
      {"composite",
       "/dev/composite",
       ZEL_Disp_Composite_Image_Set,
       nullptr,
       shown,
       {{0, 1},
        {4, 1},
        {8, 720},
        {12, 480},
        {16, 720},
        {20, 480},
        {28, 8},
        {32, kY},
        {36, kU},
        {40, kV},
        {44, 26},
        {56, 480},
        {64, 720},
        {88, 2}}},
      // The composite output takes the request's enable as it is.
      {"composite hidden", "/dev/composite", ZEL_Disp_Composite_Image_Set, nullptr, req, record_of_req(3, 0, 2)},
      {"lcd reset", "/dev/fb0", nullptr, ZEL_Disp_LCD_Image_Reset, req, {{0, 2}, {44, 26}, {88, 1}}},
      {"composite reset", "/dev/composite", nullptr, ZEL_Disp_Composite_Image_Reset, req, {{0, 2}, {44, 26}, {88, 2}}},
  };
  for (const PictureCase& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ZEL_Disp_Device_Open(c.device);
    ASSERT_GE(fd, 0);
    auto dev = device<board::emu::PictureOutput>(c.device);
    // Drops whatever was recorded before the call, so the single record expected below can only be
    // the wrapper's own.
    dev->clear_records();
    EXPECT_EQ(c.call ? c.call(fd, &c.request) : c.reset(fd, 2), 0);
    auto recs = dev->records();
    ASSERT_EQ(recs.size(), 1u);
    // LCD updates go out as request 18 and composite ones as 20, for setting and resetting alike.
    // The std::string makes this a comparison of text; two plain char pointers would be compared
    // as addresses.
    EXPECT_EQ(recs[0].request, std::string(c.device) == "/dev/fb0" ? 18u : 20u);
    EXPECT_EQ(recs[0].bytes, expected_bytes(128, c.expected));
    EXPECT_EQ(ZEL_Disp_Device_Close(fd), 0);
  }
  EXPECT_EQ(ZEL_Disp_Device_Close(-1), -2);
}

TEST_F(RecordsTest, RefusedPicturesAreReportedAsFailures) {
  int fd = ZEL_Disp_Device_Open("/dev/composite");
  ASSERT_GE(fd, 0);
  auto dev = device<board::emu::PictureOutput>("/dev/composite");
  ZEL_Disp_Image_Request req{kY, kU, kV, 0, 0, 64, 64, 64, 64, 2, 1};
  EXPECT_EQ(ZEL_Disp_Composite_Image_Set(fd, &req), 0);
  EXPECT_EQ(dev->layer(2).enable, 1);
  // The injected error hits one request 20 and is then used up. The reset at the end of the test
  // sends the same request number and succeeds.
  dev->fail_next(20, EIO);
  EXPECT_EQ(ZEL_Disp_Composite_Image_Set(fd, &req), -1);
  EXPECT_EQ(ZEL_Disp_Composite_Image_Reset(fd, 7), -1);  // no such layer
  req.y_addr = 0x1000;                                   // outside physical memory
  EXPECT_EQ(ZEL_Disp_Composite_Image_Set(fd, &req), -1);
  // After three refusals the descriptor still works, and a valid reset turns off the layer that
  // the first call enabled.
  EXPECT_EQ(ZEL_Disp_Composite_Image_Reset(fd, 2), 0);
  EXPECT_EQ(dev->layer(2).enable, 0);
  ZEL_Disp_Device_Close(fd);
}

// ---- overlay --------------------------------------------------------------------------

TEST_F(RecordsTest, OverlayQueuesGeometryThenPushesTheAddress) {
  int fd = ZEL_Overlay_Open("/dev/overlay1");
  ASSERT_GE(fd, 0);
  auto ov = device<board::emu::OverlayDevice>("/dev/overlay1");

  ZEL_Overlay_Geometry info{};
  ASSERT_EQ(ZEL_Overlay_Get_Info(fd, &info), 0);
  EXPECT_EQ(info.width, bd::kOverlayWidth);
  EXPECT_EQ(info.height, bd::kOverlayHeight);

  // The window on the screen and the picture's crop below use different numbers throughout, so
  // that the two 20-byte geometry records cannot be mistaken for each other.
  ZEL_Overlay_Geometry window{8, 16, 320, 240, bd::kOverlayYV12};
  EXPECT_EQ(ZEL_Overlay_Set_Position(fd, &window), 0);
  ZEL_Overlay_Image image{kY, 0, 0, 24, 40, 400, 224, bd::kOverlay422P};
  EXPECT_EQ(ZEL_Overlay_Queue_Image(fd, &image), 0);
  EXPECT_TRUE(ov->enabled());

  auto recs = ov->records();
  // The record at index 0 comes from before the window was set and is not examined. The other
  // three must come in this order: window (50), picture geometry (30), address (40). The geometry
  // has to precede the push, since the push carries nothing but an address.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[1].request, 50u);
  // The last word is the format constant. Stored low byte first, 0x32315659 is the bytes 59 56 31
  // 32, the letters YV12; in the same way 0x50323234 below spells 422P.
  EXPECT_EQ(recs[1].bytes, expected_bytes(20, {{0, 8}, {4, 16}, {8, 320}, {12, 240}, {16, 0x32315659}}));
  EXPECT_EQ(recs[2].request, 30u);
  EXPECT_EQ(recs[2].bytes, expected_bytes(20, {{0, 24}, {4, 40}, {8, 400}, {12, 224}, {16, 0x50323234}}));
  EXPECT_EQ(recs[3].request, 40u);
  EXPECT_EQ(recs[3].bytes, expected_bytes(4, {{0, kY}}));

  EXPECT_EQ(ZEL_Overlay_Disable(fd), 0);
  EXPECT_FALSE(ov->enabled());
  EXPECT_EQ(ov->records().back().request, 60u);

  // A refused geometry pushes nothing.
  ov->clear_records();
  // Request 30 is the first of the two that queueing an image sends, so an error here must end the
  // call before the address goes out.
  ov->fail_next(30, EINVAL);
  EXPECT_EQ(ZEL_Overlay_Queue_Image(fd, &image), -1);
  // The device records a refused request too. One record therefore means that the geometry was
  // tried and that request 40 never followed.
  ASSERT_EQ(ov->records().size(), 1u);
  // A picture outside physical memory is refused at the push.
  image.addr = 0x100;
  // The injected error is spent, so this call gets past the geometry and fails at the address.
  EXPECT_EQ(ZEL_Overlay_Queue_Image(fd, &image), -1);

  ov->fail_next(60, EIO);
  // The two ways to disable report a refusal differently: this one returns -3 and keeps -2 for a
  // negative descriptor, while ZEL_Overlay_Set_Disable returns -1. Callers that look at the exact
  // value depend on this.
  EXPECT_EQ(ZEL_Overlay_Disable(fd), -3);
  ov->fail_next(60, EIO);
  EXPECT_EQ(ZEL_Overlay_Set_Disable(fd), -1);
  EXPECT_EQ(ZEL_Overlay_Disable(-1), -2);
  window.format = 0x12345678;  // not a format of the overlay
  EXPECT_EQ(ZEL_Overlay_Set_Position(fd, &window), -1);
  EXPECT_EQ(ZEL_Overlay_Close(fd), 0);
  EXPECT_EQ(ZEL_Overlay_Close(-1), -2);
}

// ---- scaler and graphic engine -----------------------------------------------------------

TEST_F(RecordsTest, ScalerJobRecord) {
  int fd = ZEL_Scaler_Open("/dev/scaler");
  ASSERT_GE(fd, 0);
  auto sc = device<board::emu::EngineDevice>("/dev/scaler");
  // Source and destination have crops that do not start at the origin, because the record holds
  // edges and not sizes. With a crop at 0,0 the two would look the same.
  const ZEL_Scaler_Plane src{kY, kU, kV, 0, 0, 320, 240, 16, 8, 288, 224, 3};
  const ZEL_Scaler_Plane dst{0x43400000, 0x43440000, 0x43460000, 0, 0, 160, 120, 0, 4, 160, 112, 0};
  ASSERT_EQ(ZEL_Scaler_Run_Job(fd, &src, &dst), 0);
  auto jobs = sc->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // Right and bottom edges are position plus size: the source gives 16 + 288 = 304 and 8 + 224 =
  // 232, the destination 0 + 160 = 160 and 4 + 112 = 116. Offsets 16 and 56 hold the formats 3 and
  // 0.
  EXPECT_EQ(jobs[0],
            expected_bytes(96, {{0, 1},           {4, kY},          {8, kU},  {12, kV},  {16, 3},   {20, 320},
                                {24, 240},        {28, 16},         {32, 8},  {36, 304}, {40, 232}, {44, 0x43400000},
                                {48, 0x43440000}, {52, 0x43460000}, {56, 0},  {60, 160}, {64, 120}, {68, 0},
                                {72, 4},          {76, 160},        {80, 116}}));
  EXPECT_EQ(ZEL_Scaler_Close(fd), 0);
  EXPECT_EQ(ZEL_Scaler_Open(nullptr), -1);
  EXPECT_EQ(ZEL_Scaler_Close(-3), -1);
  EXPECT_EQ(ZEL_Scaler_Run_Job(-1, &src, &dst), -1);
}

// An engine that runs for hours keeps only its latest records, in order,
// and still counts every job.
TEST_F(RecordsTest, ScalerKeepsItsLatestJobsAndCountsAll) {
  int fd = ZEL_Scaler_Open("/dev/scaler");
  ASSERT_GE(fd, 0);
  auto sc = device<board::emu::EngineDevice>("/dev/scaler");
  const int runs = 1000;
  for (int i = 0; i < runs; ++i) {
    // Widths run from 16 to 314 in steps of 2 and start over after 150 jobs. They stay even and
    // inside the 400-pixel source frame.
    const int32_t width = 16 + 2 * (i % 150);  // each job's record tells which it was
    const ZEL_Scaler_Plane src{kY, kU, kV, 0, 0, 400, 240, 0, 0, width, 16, 3};
    const ZEL_Scaler_Plane dst{0x43400000, 0x43440000, 0x43460000, 0, 0, 32, 16, 0, 0, 32, 16, 0};
    ASSERT_EQ(ZEL_Scaler_Run_Job(fd, &src, &dst), 0);
  }
  EXPECT_EQ(sc->jobs_accepted(), uint64_t(runs));
  const auto jobs = sc->jobs();
  // Only bounds are asserted, so the number of records the device keeps may change without
  // touching this test, as long as it is more than one and fewer than the jobs run.
  ASSERT_GT(jobs.size(), 1u);
  EXPECT_LT(jobs.size(), 1000u);
  auto right = [](const std::vector<uint8_t>& job) {
    int32_t w;
    // The crop starts at x = 0, so its right edge equals the job's width.
    memcpy(&w, job.data() + 36, 4);  // the source crop's right edge
    return w;
  };
  for (size_t k = 0; k < jobs.size(); ++k) {
    // Turns a position in the kept list into the job's number, the last entry being job 999. If
    // 100 were kept, k = 0 would be job 900, and 900 % 150 = 0 gives width 16.
    const int i = runs - int(jobs.size()) + int(k);
    EXPECT_EQ(right(jobs[k]), 16 + 2 * (i % 150)) << k;
  }
  EXPECT_EQ(ZEL_Scaler_Close(fd), 0);
}

struct GraphicCase {
  const char* name;
  // A job is given one base address per picture. The wrapper works out both chroma planes from it
  // and from the picture's size.
  uint32_t src_base, dst_base;
  ZEL_Scaler_Param param;
  Words expected;
};

TEST_F(RecordsTest, GraphicJobRecord) {
  // Source planes follow each other without rounding: 1280 * 720 = 0xe1000 gives the second, and a
  // quarter of that, 0x38400, more gives 0x40119400. Destination planes round up to 8: 0x43000003
  // + 101 * 61 = 0x43001814 becomes 0x43001818, and adding 6161 / 4 = 1540 to that rounded address
  // gives 0x43001e1c, which becomes 0x43001e20. The last three parameters are source format,
  // destination format and operation; operation 7 swaps 720 by 480 into 480 by 720.
  const GraphicCase cases[] = {
      {"quarter turn exchanges the destination size",
       0x40000000,
       0x43000000,
       {0, 0, 1280, 720, 1280, 720, 0, 0, 720, 480, 9, 9, 7},
       {{0, 1},
        {4, 0x40000000},
        {8, 0x400e1000},
        {12, 0x40119400},
        {16, 9},
        {28, 1280},
        {32, 720},
        {48, 1280},
        {52, 720},
        {56, 0x43000000},
        {60, 0x43054600},
        {64, 0x43069780},
        {68, 9},
        {80, 480},
        {84, 720},
        {96, 7}}},
      {"operation 1 is sent as 0",
       0x40000000,
       0x43000000,
       {0, 0, 1280, 720, 1280, 720, 0, 0, 720, 480, 3, 0, 1},
       {{0, 1},
        {4, 0x40000000},
        {8, 0x400e1000},
        {12, 0x40119400},
        {16, 3},
        {28, 1280},
        {32, 720},
        {48, 1280},
        {52, 720},
        {56, 0x43000000},
        {60, 0x43054600},
        {64, 0x43069780},
        {80, 720},
        {84, 480}}},
      // Odd sizes: the destination chroma planes start on 8-byte boundaries.
      {"crop, position and rounded planes",
       0x40000000,
       0x43000003,
       {2, 4, 100, 50, 150, 90, 6, 10, 101, 61, 3, 3, 4},
       {{0, 1},
        {4, 0x40000000},
        {8, 0x40000000 + 13500},
        {12, 0x40000000 + 16875},
        {16, 3},
        {28, 150},
        {32, 90},
        {40, 2},
        {44, 4},
        {48, 100},
        {52, 50},
        {56, 0x43000003},
        {60, 0x43001818},
        {64, 0x43001e20},
        {68, 3},
        {80, 101},
        {84, 61},
        {88, 6},
        {92, 10},
        {96, 4}}},
  };
  int fd = zel_scaler_shared_open("/dev/graphic");
  ASSERT_GE(fd, 0);
  auto ge = device<board::emu::EngineDevice>("/dev/graphic");
  for (const GraphicCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine keeps a limited list of jobs, so the running count, not the list's length, proves
    // that this call added exactly one. The newest job is the last in the list.
    const uint64_t before = ge->jobs_accepted();
    ASSERT_EQ(zel_scaler_scale_frame(fd, c.src_base, c.dst_base, &c.param), 0);
    auto jobs = ge->jobs();
    ASSERT_EQ(ge->jobs_accepted(), before + 1);
    EXPECT_EQ(as_words(jobs.back()), as_words(expected_bytes(104, c.expected)));
  }
  zel_scaler_shared_close(fd);
}

TEST_F(RecordsTest, SharedGraphicMutexLivesWhileAnOpenRemains) {
  // The count belongs to no single descriptor, so the test first makes sure that nobody else holds
  // the engine open.
  EXPECT_EQ(zel_scaler_shared_users(), 0);
  int a = zel_scaler_shared_open("/dev/graphic");
  int b = zel_scaler_shared_open("/dev/graphic");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(zel_scaler_shared_users(), 2);
  zel_scaler_shared_close(a);
  EXPECT_EQ(zel_scaler_shared_users(), 1);
  zel_scaler_shared_close(-1);  // a user whose open failed closes it too
  EXPECT_EQ(zel_scaler_shared_users(), 1);
  zel_scaler_shared_close(b);
  EXPECT_EQ(zel_scaler_shared_users(), 0);
  zel_scaler_shared_close(a);  // one close too many does not go below zero
  EXPECT_EQ(zel_scaler_shared_users(), 0);
  EXPECT_EQ(zel_scaler_shared_open("/dev/nosuch"), -1);
  EXPECT_EQ(zel_scaler_shared_users(), 0);
}

// Descriptor 0 is a descriptor like any other: with standard input closed the
// next open gets it, and the wrappers must not take it for "not open".
TEST_F(RecordsTest, DescriptorZeroIsADescriptor) {
  // Keeps standard input reachable under another number. POSIX open returns the lowest free
  // descriptor, so closing 0 makes the next open return 0.
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  int g = zel_scaler_shared_open("/dev/graphic");
  EXPECT_EQ(g, 0);
  EXPECT_EQ(zel_scaler_shared_users(), 1);
  // Frees descriptor 0 again, so that the external output client below gets it in its turn.
  zel_scaler_shared_close(g);

  ASSERT_EQ(zel_extend_output_client_open(), 0);  // takes descriptor 0
  // Item 0 is the output mode. It is set in the device itself, so the 2 read back can only have
  // come through descriptor 0.
  device<board::emu::ExtoutDevice>("/dev/extout_tiny_proc")->force_item(0, 2);
  EXPECT_EQ(zel_extend_output_client_getmode(), 2);
  EXPECT_EQ(zel_extend_output_ioctl_get(0, 0), 2);
  EXPECT_EQ(zel_extend_output_client_close(), 0);
  // Once closed, the client answers -1, so its mark for "not open" is distinct from descriptor 0.
  EXPECT_EQ(zel_extend_output_client_getmode(), -1);

  dup2(saved, 0);
  close(saved);
}

// ---- external output and clocks -----------------------------------------------------------

TEST_F(RecordsTest, ExternalOutputRecords) {
  ASSERT_EQ(zel_extend_output_client_open(), 0);
  auto ext = device<board::emu::ExtoutDevice>("/dev/extout_tiny_proc");
  EXPECT_EQ(zel_extend_output_client_setmode(2), 0);
  EXPECT_EQ(zel_extend_output_client_settvmode(1), 0);
  EXPECT_EQ(zel_extend_output_client_setitem10(5), 0);
  EXPECT_EQ(zel_extend_output_client_getmode(), 2);
  EXPECT_EQ(zel_extend_output_client_gettvmode(), 1);
  ext->set_plugged(true);
  EXPECT_EQ(zel_extend_output_client_getplugstate(), 1);
  auto recs = ext->records();
  // Three sets and three gets, in call order. Each record is an item number followed by a value:
  // item 0 is the mode, 1 the TV mode, 7 the plug state.
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[0].request, 0x4008700bu);
  EXPECT_EQ(recs[0].bytes, expected_bytes(8, {{0, 0}, {4, 2}}));
  EXPECT_EQ(recs[1].bytes, expected_bytes(8, {{0, 1}, {4, 1}}));
  EXPECT_EQ(recs[2].bytes, expected_bytes(8, {{0, 10}, {4, 5}}));
  EXPECT_EQ(recs[3].request, 0x8008700cu);
  EXPECT_EQ(recs[3].bytes, expected_bytes(8, {{0, 0}}));  // the result word starts at 0
  EXPECT_EQ(recs[5].bytes, expected_bytes(8, {{0, 7}}));
  EXPECT_EQ(ext->item(10), 5);

  // What the driver refuses is a failure, not a success.
  EXPECT_EQ(zel_extend_output_client_setmode(3), -1);
  EXPECT_EQ(zel_extend_output_client_settvmode(2), -1);
  // The refused mode 3 leaves the accepted mode 2 in force.
  EXPECT_EQ(ext->mode(), 2);
  EXPECT_EQ(zel_extend_output_client_close(), 0);
}

TEST_F(RecordsTest, ExternalOutputWithoutDeviceDoesNothing) {
  ASSERT_EQ(zel_extend_output_client_setmode(1), -1);  // never opened
  EXPECT_EQ(zel_extend_output_ioctl_open("/nonexistent/extout"), -1);
  // Arbitrary nonzero values: a failed query must leave both outputs untouched, which zeros could
  // not show.
  int w = 11, h = 22;
  EXPECT_EQ(zel_extend_output_client_getmode(), -1);
  EXPECT_EQ(zel_extend_output_client_gettvmode(), -1);
  EXPECT_EQ(zel_extend_output_client_getplugstate(), -1);
  EXPECT_EQ(zel_extend_output_client_settvmode(0), -1);
  // The query may print an error line. Capturing it keeps it out of the test's output; its text is
  // checked in the next test.
  testing::internal::CaptureStderr();
  EXPECT_EQ(zel_extend_output_client_getresolution(&w, &h), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(w, 11);
  EXPECT_EQ(h, 22);
  // Closing a client that is not open counts as success, so a caller may close without checking
  // whether its open worked.
  EXPECT_EQ(zel_extend_output_client_close(), 0);
  EXPECT_EQ(zel_extend_output_ioctl_get(-1, 0), -1);
  EXPECT_EQ(zel_extend_output_ioctl_set(-1, 0, 0), -1);
}

TEST_F(RecordsTest, ResolutionFollowsTheOutputMode) {
  ASSERT_EQ(zel_extend_output_client_open(), 0);
  auto ext = device<board::emu::ExtoutDevice>("/dev/extout_tiny_proc");
  device<board::emu::FbDevice>("/dev/fb0")->set_external_size(1920, 1080);
  // Mode 1 takes the size from the framebuffer device, while mode 2 has fixed sizes: 720x480 for
  // standard 0 and 720x576 for standard 1. An unknown standard fails silently; an unknown mode
  // also prints an error line.
  struct Case {
    int mode, standard;
    int result, width, height;
    bool error_line;
  } cases[] = {
      {1, 0, 0, 1920, 1080, false}, {2, 0, 0, 720, 480, false}, {2, 1, 0, 720, 576, false},
      {2, 4, -1, 0, 0, false},      {3, 0, -1, 0, 0, true},     {0, 0, -1, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " standard " << c.standard);
    // The items are forced because the normal setter refuses values such as mode 3, and the query
    // has to cope with a device that reports them.
    ext->force_item(0, c.mode);
    ext->force_item(1, c.standard);
    int w = 0, h = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(zel_extend_output_client_getresolution(&w, &h), c.result);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    if (c.error_line) {
      // Only the function's name and the line's ending are fixed. What stands between the second
      // pair of brackets is left open.
      EXPECT_NE(err.find("[zel_extend_output_client_getresolution] ["), std::string::npos) << err;
      EXPECT_NE(err.find("error~~~~\n"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  // A refused resolution query leaves the outputs as they were.
  ext->force_item(0, 1);
  // In mode 1 the size comes from request 23 on the framebuffer. Its external size is still set
  // from above, so the failure is due to the injected error alone.
  device<board::emu::FbDevice>("/dev/fb0")->fail_next(23, EIO);
  int w = 5, h = 6;
  EXPECT_EQ(zel_extend_output_client_getresolution(&w, &h), -1);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 6);
  zel_extend_output_client_close();
}

TEST_F(RecordsTest, ClockDevice) {
  EXPECT_EQ(zel_bb_clk_set_mode(1), 0);
  auto clk = device<board::emu::BbClkDevice>("/dev/zel-bb-clk");
  EXPECT_EQ(clk->mode(), 1);
  EXPECT_EQ(zel_bb_clk_set_mode(0), 0);
  EXPECT_EQ(clk->mode(), 0);
  EXPECT_EQ(zel_bb_clk_set_level(7), 0);
  EXPECT_EQ(clk->level(), 7);
  auto recs = clk->records();
  ASSERT_EQ(recs.size(), 3u);
  // The mode is chosen by the request number itself, 0xD301 for mode 1 and 0xD300 for mode 0. The
  // level shares the single request 18 and travels as its argument.
  EXPECT_EQ(recs[0].request, 0xD301u);
  EXPECT_EQ(recs[1].request, 0xD300u);
  EXPECT_EQ(recs[2].request, 18u);
  // The argument is recorded as an unsigned long, whose size depends on the platform, so the
  // expected length is taken from the type.
  const std::vector<uint8_t> zero(sizeof(unsigned long), 0);
  EXPECT_EQ(recs[0].bytes, zero);  // the mode ioctls take the argument 0
  unsigned long level = 0;
  memcpy(&level, recs[2].bytes.data(), sizeof level);
  EXPECT_EQ(level, 7u);

  // Other modes and levels are refused before any ioctl.
  int fd = zel_bb_clk_open();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(zel_bb_clk_ioctl_mode(fd, 2), -1);
  EXPECT_EQ(zel_bb_clk_set_level(8), -1);
  EXPECT_EQ(zel_bb_clk_set_level(-1), -1);
  // The count has not moved since the three accepted calls, which proves that mode 2 and levels 8
  // and -1 never reached the driver. Level 7, accepted above, is the highest.
  EXPECT_EQ(clk->records().size(), 3u);
  clk->fail_next(0xD301, EIO);
  EXPECT_EQ(zel_bb_clk_ioctl_mode(fd, 1), -1);
  EXPECT_EQ(zel_bb_clk_close(fd), 0);
  EXPECT_EQ(zel_bb_clk_close(-1), -1);
}

TEST_F(RecordsTest, JpuClockControl) {
  int fd = board_open("/dev/clockctrl", O_WRONLY);
  ASSERT_GE(fd, 0);
  auto cc = device<board::emu::ClockCtrlDevice>("/dev/clockctrl");
  int32_t word = 0;
  EXPECT_EQ(board_ioctl(fd, board::clock::kClockJpuOn, &word), 0);
  EXPECT_TRUE(cc->jpu_clock_on());
  EXPECT_EQ(board_ioctl(fd, board::clock::kClockJpuOff, &word), 0);
  EXPECT_FALSE(cc->jpu_clock_on());
  // A request that is neither of the two clock switches is refused.
  EXPECT_EQ(board_ioctl(fd, 114, &word), -1);
  board_close(fd);
}

}  // namespace
