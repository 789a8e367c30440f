// The preview render driven as a client would: frame descriptions on the
// input ports, buffers on the outputs, and what the emulated overlay, scaler
// and outputs saw.
#include "recorder/components/omx_camera_render_component.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board/emu/display.h"
#include "board/emu/physmem.h"
#include "board/emu/sysfs.h"
#include "omx/omx_vendor.h"
#include "platform/zel_status_block.h"
#include "recorder/components/omx_camera_source_component.h"
#include "recorder/components/osd/zel_osd.h"
#include "recorder/components/picture_fit/zel_picture_fit.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "recorder/components/shared/zel_rear_attach.h"
#include "tests/omx/omx_test_support.h"
#include "tests/support/board_root.h"

namespace {

using board::emu::device;
using board::emu::OverlayDevice;

constexpr uint32_t kFrameStride = 0x180000;  // room for a 1280 x 720 frame
constexpr int kFrameSlots = 8;
constexpr uint32_t kRegionBase = 0x43000000u;  // "overlay"

// The fonts the build made; read once per process, so set before any use.
const bool g_font_dir_set = [] { return setenv("ZEL_FONT_DIR", ZEL_TEST_FONT_DIR, 1) == 0; }();

class RenderTest : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_font_dir_set);
    ZEL_Camera_Config_Set_Default();
    ZEL_Camera_Status_Block.store(nullptr);
    const board::emu::PhysRegion* cam = board::emu::phys_region("camera");
    ASSERT_NE(cam, nullptr);
    cam_base_ = cam->base;
    mem_fd_ = board_open("/dev/mem", O_RDWR);
    ASSERT_GE(mem_fd_, 0);
    int flags = MAP_SHARED;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;  // frame descriptions carry 32-bit addresses
#endif
    void* m = board_mmap(nullptr, kFrameStride * kFrameSlots, PROT_READ | PROT_WRITE, flags, mem_fd_, cam_base_);
    ASSERT_NE(m, MAP_FAILED);
    cam_map_ = static_cast<uint8_t*>(m);
    ASSERT_EQ(omx_camera_render_component_Constructor(h_.h, const_cast<OMX_STRING>(CAMERA_RENDER_NAME_0)),
              OMX_ErrorNone);
    client_.Attach(h_.h);
  }
  void TearDown() override {
    // Back to Loaded as a client leaves it: the buffers go back to the ports.
    OMX_STATETYPE s = OMX_StateInvalid;
    c()->GetState(c(), &s);
    if (s == OMX_StateExecuting || s == OMX_StatePause) ToState(OMX_StateIdle);
    c()->GetState(c(), &s);
    if (s == OMX_StateIdle) {
      ASSERT_EQ(c()->SendCommand(c(), OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
      for (OMX_U32 p = 0; p < CAMERA_RENDER_PORT_COUNT; ++p)
        for (OMX_BUFFERHEADERTYPE* b : bufs_[p]) {
          OMX_U8* mem = b->pBuffer;
          EXPECT_EQ(c()->FreeBuffer(c(), p, b), OMX_ErrorNone);
          free(mem);
        }
      EXPECT_TRUE(client_.WaitCmd(c(), OMX_CommandStateSet, OMX_StateLoaded));
    }
    if (cam_map_) board_munmap(cam_map_, kFrameStride * kFrameSlots);
    if (mem_fd_ >= 0) board_close(mem_fd_);
    ZEL_Camera_Status_Block.store(nullptr);
    unsetenv("ZEL_DISPLAY_DUMP");
  }

  OMX_COMPONENTTYPE* c() { return h_.h; }

  void SetFrameSize(OMX_U32 port, OMX_U32 w, OMX_U32 h) {
    OMX_PARAM_PORTDEFINITIONTYPE def{};
    setHeader(&def, sizeof def);
    def.nPortIndex = port;
    ASSERT_EQ(c()->GetParameter(c(), OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    def.format.video.nFrameWidth = w;
    def.format.video.nFrameHeight = h;
    ASSERT_EQ(c()->SetParameter(c(), OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    width_[port] = w;
    height_[port] = h;
  }

  // Loaded to Idle with client buffers on every port (their memory is the
  // test's own, so the headers can be inspected after the component is gone).
  void ToIdle() {
    ASSERT_EQ(c()->SendCommand(c(), OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    for (OMX_U32 p = 0; p < CAMERA_RENDER_PORT_COUNT; ++p) {
      OMX_PARAM_PORTDEFINITIONTYPE def{};
      setHeader(&def, sizeof def);
      def.nPortIndex = p;
      ASSERT_EQ(c()->GetParameter(c(), OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
      EXPECT_EQ(def.nBufferSize, CAMERA_RENDER_BUFFER_SIZE);
      for (OMX_U32 i = 0; i < def.nBufferCountActual; ++i) {
        auto* mem = static_cast<OMX_U8*>(calloc(1, def.nBufferSize));
        OMX_BUFFERHEADERTYPE* b = nullptr;
        ASSERT_EQ(c()->UseBuffer(c(), &b, p, nullptr, def.nBufferSize, mem), OMX_ErrorNone);
        bufs_[p].push_back(b);
      }
    }
    ASSERT_TRUE(client_.WaitCmd(c(), OMX_CommandStateSet, OMX_StateIdle));
  }
  // Sends the state change and waits for its own completion (an earlier one
  // to the same state does not count).
  void ToState(OMX_STATETYPE s) {
    auto done = [&](const omxtest::Event& e) {
      return e.event == OMX_EventCmdComplete && e.data1 == OMX_CommandStateSet && e.data2 == static_cast<OMX_U32>(s);
    };
    const size_t before = client_.Count(done);
    ASSERT_EQ(c()->SendCommand(c(), OMX_CommandStateSet, s, nullptr), OMX_ErrorNone);
    const auto deadline = std::chrono::steady_clock::now() + omxtest::kWait;
    while (client_.Count(done) == before && std::chrono::steady_clock::now() < deadline) usleep(1000);
    ASSERT_GT(client_.Count(done), before);
  }
  void Start(OMX_U32 w = 640, OMX_U32 h = 480, bool blank_off = true) {
    SetFrameSize(0, w, h);
    SetFrameSize(1, w, h);
    ToIdle();
    ToState(OMX_StateExecuting);
    if (blank_off) SetBlank(0);
  }

  void SetBlank(int32_t v) { ASSERT_EQ(c()->SetConfig(c(), OMX_IndexVendorConfigBlank, &v), OMX_ErrorNone); }

  uint8_t* Pixels(int slot) { return cam_map_ + static_cast<size_t>(slot) * kFrameStride; }
  uint32_t Phys(int slot) { return cam_base_ + static_cast<uint32_t>(slot) * kFrameStride; }

  // A 4:2:0 frame of four flat quadrants (luma values tl, tr, bl, br).
  void Paint(int slot, int w, int h, const uint8_t q[4]) {
    uint8_t* y = Pixels(slot);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) y[r * w + x] = q[(r >= h / 2) * 2 + (x >= w / 2)];
    memset(y + w * h, 128, static_cast<size_t>(w * h / 2));
  }

  RtcTime Time() {
    RtcTime t{};
    t.tm_year = 2026;
    t.tm_mon = 12;
    t.tm_mday = 19;
    t.tm_hour = 5;
    t.tm_min = 30;
    t.tm_sec = 7;
    return t;
  }

  // Sends the frame in slot on channel ch with capture-buffer index idx,
  // using that input's buffer number b.
  OMX_BUFFERHEADERTYPE* SendFrame(int ch, int b, int slot, uint8_t idx) {
    OMX_BUFFERHEADERTYPE* in = bufs_[ch][b];
    Forget(in);
    uint8_t* info = in->pBuffer;
    memset(info, 0, in->nAllocLen);
    uint32_t phys = Phys(slot);
    uint32_t user = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Pixels(slot)));
    memcpy(info, &phys, 4);
    memcpy(info + 4, &user, 4);
    info[8] = idx;
    RtcTime t = Time();
    memcpy(info + offsetof(CameraFrameInfo, rtc_time), &t, sizeof t);
    info[offsetof(CameraFrameInfo, sample_count)] = 2;
    GSensorSample s{};
    s.x = 0.25 * (ch + 1);
    memcpy(info + CAMERA_FRAME_INFO_FIXED_SIZE + sizeof s, &s, sizeof s);
    in->nFilledLen = width_[ch] * height_[ch] * 3 / 2;
    in->nOffset = 0;
    in->nFlags = 0;
    in->nTimeStamp = 1000 + idx;
    in->nInputPortIndex = static_cast<OMX_U32>(ch);
    EXPECT_EQ(c()->EmptyThisBuffer(c(), in), OMX_ErrorNone);
    return in;
  }
  void Fill(OMX_U32 port, int b) {
    OMX_BUFFERHEADERTYPE* out = bufs_[port][b];
    Forget(out);
    out->nFilledLen = 0;
    out->nOutputPortIndex = port;
    memset(out->pBuffer, 0, out->nAllocLen);
    ASSERT_EQ(c()->FillThisBuffer(c(), out), OMX_ErrorNone);
  }

  // A header sent again must come back again before it counts as back.
  void Forget(OMX_BUFFERHEADERTYPE* b) {
    for (OMX_BUFFERHEADERTYPE* d : client_.TakeDone()) back_.push_back(d);
    std::erase(back_, b);
  }
  // Waits until the header came back to the client.
  bool WaitBack(OMX_BUFFERHEADERTYPE* b) {
    const auto deadline = std::chrono::steady_clock::now() + omxtest::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      for (OMX_BUFFERHEADERTYPE* d : client_.TakeDone()) back_.push_back(d);
      for (OMX_BUFFERHEADERTYPE* d : back_)
        if (d == b) return true;
      client_.WaitBuffers(1);
    }
    return false;
  }
  bool CameBack(OMX_BUFFERHEADERTYPE* b) {
    for (OMX_BUFFERHEADERTYPE* d : client_.TakeDone()) back_.push_back(d);
    for (OMX_BUFFERHEADERTYPE* d : back_)
      if (d == b) return true;
    return false;
  }
  // Sends a frame and waits until the render is done with it.
  void Frame(int ch, int b, int slot, uint8_t idx) { ASSERT_TRUE(WaitBack(SendFrame(ch, b, slot, idx))); }

  size_t FrameDone(OMX_U32 ch, OMX_U32 idx) {
    return client_.Count([&](const omxtest::Event& e) {
      return e.event == OMX_EventVendorFrameDone && e.data1 == ch && e.data2 == idx;
    });
  }
  size_t Pushes() { return device<OverlayDevice>("/dev/overlay")->push_count(); }

  void ChooseDisplayMode(ZEL_DisplayMode* mode) {
    ASSERT_EQ(c()->SetConfig(c(), OMX_IndexVendorConfigDisplayMode, mode), OMX_ErrorNone);
  }

  omxtest::Client client_;
  omxtest::Handle h_;
  std::vector<OMX_BUFFERHEADERTYPE*> bufs_[CAMERA_RENDER_PORT_COUNT];
  std::vector<OMX_BUFFERHEADERTYPE*> back_;
  OMX_U32 width_[CAMERA_RENDER_PORT_COUNT] = {};
  OMX_U32 height_[CAMERA_RENDER_PORT_COUNT] = {};
  int mem_fd_ = -1;
  uint8_t* cam_map_ = nullptr;
  uint32_t cam_base_ = 0;
  ZelCameraStatusBlock block_{};
};

// ---- The preview and the status line -------------------------------------------------

// One frame, end to end: the overlay's Y4M dump shows the scene scaled as the
// aspect routine says and turned onto the portrait panel; the frame the video
// encoder receives carries the status line, drawn after the preview was taken.
TEST_F(RenderTest, PreviewDumpShowsTheSceneAndTheEncoderFrameCarriesTheStatusLine) {
  setenv("ZEL_DISPLAY_DUMP", "1", 1);
  const uint8_t q[4] = {40, 90, 160, 220};
  Start(640, 480);
  Paint(0, 640, 480, q);
  Fill(2, 0);
  Frame(0, 0, 0, 3);
  ASSERT_TRUE(WaitBack(bufs_[2][0]));

  // The 800 x 480 screen (the overlay's 480 x 800 turned) is one window.
  int pw, ph, ox, oy;
  ASSERT_EQ(ZEL_Aspect_Ratio_Calculate_Image(640, 480, 800, 480, &pw, &ph, &ox, &oy, 2), 1);
  ASSERT_EQ(pw, 800);
  ASSERT_EQ(ph, 480);
  auto pushes = device<OverlayDevice>("/dev/overlay")->pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].geometry.x, oy);
  EXPECT_EQ(pushes[0].geometry.y, ox);
  EXPECT_EQ(pushes[0].geometry.width, ph);
  EXPECT_EQ(pushes[0].geometry.height, pw);
  EXPECT_EQ(pushes[0].geometry.format, board::display::kOverlay422P);
  EXPECT_EQ(pushes[0].addr, kRegionBase);  // display buffer 0

  board::emu::Y4mDump::flush();  // the dump's writer has written every frame shown
  std::ifstream f(root.path("/.board/display/overlay.y4m"), std::ios::binary);
  std::string y4m((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string header = "YUV4MPEG2 W480 H800 F25:1 Ip A1:1 C444\nFRAME\n";
  ASSERT_GE(y4m.size(), header.size() + 480u * 800 * 3);
  ASSERT_EQ(y4m.compare(0, header.size(), header), 0);
  const uint8_t* luma = reinterpret_cast<const uint8_t*>(y4m.data()) + header.size();
  // A turn by 270 degrees: picture point (x, y) lands at (y, pw - 1 - x).
  struct Probe {
    int x, y;
    uint8_t want;
  };
  for (const Probe& pr : {Probe{200, 120, q[0]}, Probe{600, 120, q[1]}, Probe{200, 360, q[2]}, Probe{600, 360, q[3]}}) {
    const int dx = pushes[0].geometry.x + pr.y;
    const int dy = pushes[0].geometry.y + (pw - 1 - pr.x);
    EXPECT_NEAR(luma[dy * 480 + dx], pr.want, 2) << pr.x << "," << pr.y;
  }

  // The encoder's frame: the same capture buffer, by reference.
  OMX_BUFFERHEADERTYPE* out = bufs_[2][0];
  uint32_t phys;
  memcpy(&phys, out->pBuffer, 4);
  EXPECT_EQ(phys, Phys(0));
  EXPECT_EQ(out->pBuffer[8], 3);
  EXPECT_EQ(out->nFilledLen, 640u * 480 * 3 / 2);
  EXPECT_EQ(out->nTimeStamp, 1003);
  EXPECT_EQ(out->pBuffer[offsetof(CameraFrameInfo, sample_count)], 2);
  GSensorSample s;
  memcpy(&s, out->pBuffer + CAMERA_FRAME_INFO_FIXED_SIZE + sizeof s, sizeof s);
  EXPECT_EQ(s.x, 0.25);

  // The status line as the OSD draws it for this frame, on a black plane.
  zel_osd_ctx_t* ref = zel_osd_init(640, 480);
  ASSERT_NE(ref, nullptr);
  std::vector<uint8_t> plane(640 * 480, 0);
  RtcTime t = Time();
  GpsRecord gps{};
  GSensorSample sample{};
  zel_osd_mix(ref, plane.data(), &gps, &sample, &t);
  zel_osd_deinit(ref);
  const uint8_t* frame = Pixels(0);
  int glyph_pixels = 0, scene_pixels = 0;
  for (int i = 0; i < 640 * 480; ++i) {
    if (plane[i] == 255) {
      ++glyph_pixels;
      EXPECT_EQ(frame[i], 255) << "glyph pixel " << i % 640 << "," << i / 640;
    } else if (frame[i] == q[(i / 640 >= 240) * 2 + (i % 640 >= 320)]) {
      ++scene_pixels;
    }
  }
  EXPECT_GT(glyph_pixels, 100);
  EXPECT_EQ(scene_pixels, 640 * 480 - glyph_pixels);
  EXPECT_NE(root.read_file("/.board/ttyprintk.log").find("@@@@ [CAM PREVIEW START]\n"), std::string::npos);
}

TEST_F(RenderTest, SmallFrameOnTheLcdIsShownInAWindowOfTwiceItsWidthAndThriceItsHeight) {
  Start(176, 144);
  Fill(2, 0);
  Frame(0, 0, 0, 1);
  auto pushes = device<OverlayDevice>("/dev/overlay")->pushes();
  ASSERT_EQ(pushes.size(), 1u);
  // Window 352 x 432 at (224, 16); the picture fills it; turned onto the panel.
  EXPECT_EQ(pushes[0].geometry.x, 16);
  EXPECT_EQ(pushes[0].geometry.y, 224);
  EXPECT_EQ(pushes[0].geometry.width, 432);
  EXPECT_EQ(pushes[0].geometry.height, 352);
}

// The picture goes into the next of four display buffers at every showing.
TEST_F(RenderTest, DisplayBuffersTakeTurns) {
  Start(640, 480);
  for (int i = 0; i < 5; ++i) {
    Fill(2, i % 4);
    Frame(0, i % 4, i % 2, static_cast<uint8_t>(i));
  }
  auto pushes = device<OverlayDevice>("/dev/overlay")->pushes();
  ASSERT_EQ(pushes.size(), 5u);
  EXPECT_EQ(pushes[0].addr, kRegionBase);
  // Each buffer lies past the whole turned picture before it.
  for (int i = 1; i < 4; ++i) EXPECT_GE(pushes[i].addr, pushes[i - 1].addr + 2u * 480 * 800) << i;
  EXPECT_EQ(pushes[4].addr, pushes[0].addr);
}

TEST_F(RenderTest, BlankShowsOnePictureUntilClearedWhileFramesFlowOn) {
  Start(640, 480, false);  // the render starts blank
  for (int i = 0; i < 3; ++i) {
    Fill(2, i);
    Frame(0, i, 0, static_cast<uint8_t>(i));
    EXPECT_TRUE(WaitBack(bufs_[2][i]));
  }
  EXPECT_EQ(Pushes(), 1u);
  int32_t blank = -1;
  ASSERT_EQ(c()->GetConfig(c(), OMX_IndexVendorConfigBlank, &blank), OMX_ErrorNone);
  EXPECT_EQ(blank, 1);
  SetBlank(0);
  Fill(2, 3);
  Frame(0, 3, 0, 3);
  EXPECT_EQ(Pushes(), 2u);
}

// ---- Display modes ----------------------------------------------------------------------

TEST_F(RenderTest, ModeZeroShowsOnlyChannelZeroButChannelOneStillReachesItsEncoder) {
  Start(640, 480);
  Fill(3, 0);
  Frame(1, 0, 1, 7);
  ASSERT_TRUE(WaitBack(bufs_[3][0]));
  EXPECT_EQ(Pushes(), 0u);
  uint32_t phys;
  memcpy(&phys, bufs_[3][0]->pBuffer, 4);
  EXPECT_EQ(phys, Phys(1));
  EXPECT_EQ(bufs_[3][0]->pBuffer[8], 7);
  Fill(2, 0);
  Frame(0, 0, 0, 2);
  EXPECT_EQ(Pushes(), 1u);
  EXPECT_EQ(FrameDone(1, 7), 0u);  // the encoder releases it, not the render
}

TEST_F(RenderTest, PictureInPictureShowsOnlyAfterTheMainChannelWasDrawn) {
  block_.rec_channel_count = 2;
  block_.preview_selector = 0;
  ZEL_Camera_Status_Block.store(&block_);
  const uint8_t front[4] = {200, 200, 200, 200};
  const uint8_t rear[4] = {30, 30, 30, 30};
  Start(640, 480);
  Paint(0, 640, 480, front);
  Paint(1, 640, 480, rear);
  ZEL_DisplayMode mode{-5, -5};
  ChooseDisplayMode(&mode);
  EXPECT_EQ(mode.nMode, 7);
  EXPECT_EQ(mode.nChannel, 0);

  Fill(3, 0);
  Frame(1, 0, 1, 1);  // before any channel 0 frame: not drawn
  EXPECT_EQ(Pushes(), 0u);
  Fill(2, 0);
  Frame(0, 0, 0, 2);  // the main picture waits for the inset
  EXPECT_EQ(Pushes(), 0u);
  Fill(3, 1);
  Frame(1, 1, 1, 3);
  auto pushes = device<OverlayDevice>("/dev/overlay")->pushes();
  ASSERT_EQ(pushes.size(), 1u);
  // The inset is the top-right quarter of the 800 x 480 picture; turned, it
  // is the top-left 240 x 400 of the 480 x 800 one.
  const uint8_t* shown = board::emu::phys_ptr(pushes[0].addr, 480 * 800);
  ASSERT_NE(shown, nullptr);
  EXPECT_NEAR(shown[100 * 480 + 100], 30, 2);
  EXPECT_NEAR(shown[600 * 480 + 100], 200, 2);
  EXPECT_NEAR(shown[100 * 480 + 400], 200, 2);
  Fill(3, 2);
  Frame(1, 2, 1, 4);  // the mask is empty again
  EXPECT_EQ(Pushes(), 1u);
}

struct ModeCase {
  const char* name;
  const char* attach;  // the rear sensor's attribute, null: none
  int32_t channels;
  int32_t selector;
  int32_t mode;
  int32_t channel;
};

class DisplayModeChoice : public RenderTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(DisplayModeChoice, FollowsTheRearCameraAndTheControllersChoice) {
  const ModeCase& m = GetParam();
  if (m.attach) board::emu::sysfs()->set(kZelRearSensorAttach, m.attach);
  block_.rec_channel_count = m.channels;
  block_.preview_selector = m.selector;
  ZEL_Camera_Status_Block.store(&block_);
  ZEL_DisplayMode mode{-5, -5};
  ChooseDisplayMode(&mode);
  EXPECT_EQ(mode.nMode, m.mode);
  EXPECT_EQ(mode.nChannel, m.channel);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayModeChoice,
    ::testing::Values(ModeCase{"RearAbsent", "0", 2, 0, 0, -1}, ModeCase{"OneChannel", nullptr, 1, 0, 0, -1},
                      ModeCase{"RearMain", nullptr, 2, 1, 7, 1}, ModeCase{"FrontOnly", nullptr, 2, 2, 0, -1},
                      ModeCase{"RearOnly", nullptr, 2, 3, 1, -1}, ModeCase{"FrontMain", nullptr, 2, 9, 7, 0}),
    [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

// ---- Outputs ----------------------------------------------------------------------------

TEST_F(RenderTest, SwitchingToCompositeDropsTheOverlayFirstThenShowsOnComposite) {
  Start(640, 480);
  Fill(2, 0);
  Frame(0, 0, 0, 0);
  auto overlay = device<OverlayDevice>("/dev/overlay");
  EXPECT_TRUE(overlay->enabled());
  ZEL_ExternalOutput o{2, 720, 480};
  ASSERT_EQ(c()->SetConfig(c(), OMX_IndexVendorConfigExternalOutput, &o), OMX_ErrorNone);

  auto composite = device<board::emu::CompositeDevice>("/dev/composite");
  Fill(2, 1);
  Frame(0, 1, 0, 1);
  EXPECT_FALSE(overlay->enabled());
  EXPECT_EQ(composite->layer(2).enable, 0);
  Fill(2, 2);
  Frame(0, 2, 0, 2);
  board::display::PictureUpdate r = composite->layer(2);
  EXPECT_EQ(r.enable, 1);
  EXPECT_EQ(r.frame_width, 720);
  EXPECT_EQ(r.frame_height, 480);
  EXPECT_EQ(r.offset_x, 0);
  EXPECT_EQ(r.offset_y, 0);
  // Not turned: the scaler wrote the 4:2:2 picture straight into display
  // buffer 2, past two buffers of the panel's turned pictures.
  EXPECT_GE(r.y_addr, static_cast<int32_t>(kRegionBase + 2 * 2 * 480 * 800));
  EXPECT_EQ(r.u_addr, r.y_addr + 720 * 480);
  EXPECT_EQ(r.v_addr, r.u_addr + 720 * 480 / 2);
  EXPECT_EQ(Pushes(), 1u);

  // A size no scaler takes is refused and changes nothing.
  ZEL_ExternalOutput bad{1, 0, 480};
  EXPECT_EQ(c()->SetConfig(c(), OMX_IndexVendorConfigExternalOutput, &bad), OMX_ErrorBadParameter);
  bad = {7, 100000, 480};
  EXPECT_EQ(c()->SetConfig(c(), OMX_IndexVendorConfigExternalOutput, &bad), OMX_ErrorBadParameter);

  // Back on the LCD the composite picture is taken down.
  o = {0, 0, 0};
  ASSERT_EQ(c()->SetConfig(c(), OMX_IndexVendorConfigExternalOutput, &o), OMX_ErrorNone);
  Fill(2, 3);
  Frame(0, 3, 0, 3);
  EXPECT_EQ(Pushes(), 2u);
  EXPECT_EQ(composite->layer(2).enable, 0);
}

// A small frame on an external output: a window of twice its size, rounded
// to 16, around the centre; shown on the LCD controller's external layer.
TEST_F(RenderTest, SmallFrameOnTheExternalOutputIsCentredAtTwiceItsSize) {
  ZEL_ExternalOutput o{1, 1280, 720};
  ASSERT_EQ(c()->SetConfig(c(), OMX_IndexVendorConfigExternalOutput, &o), OMX_ErrorNone);
  Start(176, 144);
  Fill(2, 0);
  Frame(0, 0, 0, 0);
  board::display::PictureUpdate r = device<board::emu::FbDevice>("/dev/fb0")->layer(2);
  EXPECT_EQ(r.enable, 1);
  EXPECT_EQ(r.frame_width, 352);
  EXPECT_EQ(r.frame_height, 288);
  EXPECT_EQ(r.offset_x, 464);
  EXPECT_EQ(r.offset_y, 208);
  EXPECT_EQ(r.y_addr, static_cast<int32_t>(kRegionBase));
  EXPECT_EQ(Pushes(), 0u);
}

struct ShownCase {
  const char* name;
  int32_t output;  // 0 the panel, 1 the external output, 2 composite
  int32_t width, height;
  int frame_w, frame_h;
};

void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.name; }

class ShownPictures : public RenderTest, public ::testing::WithParamInterface<ShownCase> {
 protected:
  struct Shown {
    uint32_t addr;
    int w, h;  // 4:2:2, two bytes a pixel
  };
  // The picture the output shows now.
  Shown Current(int32_t output) {
    if (output == 0) {
      auto pushes = device<OverlayDevice>("/dev/overlay")->pushes();
      if (pushes.empty()) return {};
      return {pushes.back().addr, pushes.back().geometry.width, pushes.back().geometry.height};
    }
    board::display::PictureUpdate r = output == 1 ? device<board::emu::FbDevice>("/dev/fb0")->layer(2)
                                                  : device<board::emu::CompositeDevice>("/dev/composite")->layer(2);
    return {static_cast<uint32_t>(r.y_addr), r.frame_width, r.frame_height};
  }
};

// Frames of one flat grey each, shown one after the other: the buffers
// still in the display's turn each hold their own whole picture (the one on
// screen is read while the next is drawn), and the snapshot copy taken at
// the first frame is still the camera's frame.
TEST_P(ShownPictures, EachKeepsItsOwnDisplayBufferAndTheSnapshotCopyStaysWhole) {
  const ShownCase& sc = GetParam();
  if (sc.output != 0) {
    ZEL_ExternalOutput o{sc.output, sc.width, sc.height};
    ASSERT_EQ(c()->SetConfig(c(), OMX_IndexVendorConfigExternalOutput, &o), OMX_ErrorNone);
  }
  Start(sc.frame_w, sc.frame_h);
  int32_t ch = 0;
  ASSERT_EQ(c()->SetConfig(c(), OMX_IndexVendorConfigSnapshot, &ch), OMX_ErrorNone);
  Fill(4, 0);
  constexpr int kFrames = 6;
  std::vector<Shown> shown;
  std::vector<std::vector<uint8_t>> taken;  // each picture as it was when shown
  for (int i = 0; i < kFrames; ++i) {
    const uint8_t v = static_cast<uint8_t>(20 + 35 * i);
    const uint8_t q[4] = {v, v, v, v};
    Paint(i, sc.frame_w, sc.frame_h, q);
    Fill(2, i % 4);
    Frame(0, i % 4, i, static_cast<uint8_t>(i));
    const Shown now = Current(sc.output);
    ASSERT_GT(now.w, 0) << "frame " << i << " shown";
    if (i > 0) {
      ASSERT_NE(now.addr, shown.back().addr);
    }
    const size_t bytes = 2 * static_cast<size_t>(now.w) * static_cast<size_t>(now.h);
    const uint8_t* m = board::emu::phys_ptr(now.addr, bytes);
    ASSERT_NE(m, nullptr);
    EXPECT_NEAR(m[static_cast<size_t>(now.h / 2) * now.w + now.w / 2], v, 2) << "frame " << i << " in its picture";
    shown.push_back(now);
    taken.emplace_back(m, m + bytes);
  }

  // The latest pictures, back to the first buffer that comes again.
  std::vector<size_t> live;
  for (size_t i = shown.size(); i-- > 0;) {
    bool again = false;
    for (size_t j : live) again |= shown[j].addr == shown[i].addr;
    if (again) break;
    live.push_back(i);
  }
  EXPECT_GE(live.size(), 2u);
  const uint64_t region_end = kRegionBase + uint64_t{board::emu::phys_region("overlay")->size};
  for (size_t i : live) {
    const std::vector<uint8_t>& was = taken[i];
    ASSERT_LE(shown[i].addr + uint64_t{was.size()}, region_end) << "picture " << i;
    const uint8_t* m = board::emu::phys_ptr(shown[i].addr, was.size());
    size_t changed = 0;
    for (size_t b = 0; b < was.size(); ++b) changed += m[b] != was[b];
    EXPECT_EQ(changed, 0u) << "bytes of picture " << i << " (of " << was.size() << ") drawn over by a later one";
  }

  ASSERT_TRUE(WaitBack(bufs_[4][0]));
  uint32_t phys;
  memcpy(&phys, bufs_[4][0]->pBuffer, 4);
  const size_t frame_bytes = static_cast<size_t>(sc.frame_w) * sc.frame_h * 3 / 2;
  ASSERT_LE(phys + uint64_t{frame_bytes}, region_end);
  const uint8_t* copy = board::emu::phys_ptr(phys, frame_bytes);
  ASSERT_NE(copy, nullptr);
  size_t changed = 0;
  for (size_t b = 0; b < frame_bytes; ++b) changed += std::abs(copy[b] - Pixels(0)[b]) > 1;
  EXPECT_EQ(changed, 0u) << "bytes of the snapshot copy that are not the camera's frame";
}

INSTANTIATE_TEST_SUITE_P(Outputs, ShownPictures,
                         ::testing::Values(ShownCase{"TurnedPanel", 0, 0, 0, 640, 480},
                                           ShownCase{"External720p", 1, 1280, 720, 1280, 720},
                                           ShownCase{"CompositePal", 2, 720, 576, 640, 480},
                                           ShownCase{"External1080p", 1, 1920, 1080, 1280, 720}),
                         [](const ::testing::TestParamInfo<ShownCase>& i) { return std::string(i.param.name); });

// ---- Snapshots and bursts ---------------------------------------------------------------

TEST_F(RenderTest, CaptureRequestWaitsForAFreeJpegBufferThenSendsAPrivateCopy) {
  const uint8_t q[4] = {10, 70, 130, 250};
  Start(640, 480);
  Paint(0, 640, 480, q);
  int32_t ch = 0;
  ASSERT_EQ(c()->SetConfig(c(), OMX_IndexVendorConfigSnapshot, &ch), OMX_ErrorNone);
  Fill(2, 0);
  Frame(0, 0, 0, 1);  // no JPEG buffer yet: the request stays
  Fill(4, 0);
  Fill(4, 1);
  Fill(2, 1);
  Frame(0, 1, 0, 2);
  ASSERT_TRUE(WaitBack(bufs_[4][0]));
  OMX_BUFFERHEADERTYPE* jb = bufs_[4][0];
  EXPECT_EQ(jb->pBuffer[9], CAMERA_RENDER_JPEG_PRIVATE_COPY);
  uint32_t phys, user;
  memcpy(&phys, jb->pBuffer, 4);
  memcpy(&user, jb->pBuffer + 4, 4);
  EXPECT_GE(phys, kRegionBase + CAMERA_RENDER_CAPTURE_OFFSET);
  EXPECT_EQ(jb->nTimeStamp, 1002);
  EXPECT_EQ(jb->nFilledLen, 640u * 480 * 3 / 2);
  const uint8_t* copy = board::emu::phys_ptr(phys, 640 * 480);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(user))[0], copy[0]);
  // The copy holds the frame's pixels.
  EXPECT_NEAR(copy[100 * 640 + 100], q[0], 1);
  EXPECT_NEAR(copy[400 * 640 + 600], q[3], 1);
  // Served once: the next frame sends nothing.
  Fill(2, 2);
  Frame(0, 2, 0, 3);
  EXPECT_FALSE(CameBack(bufs_[4][1]));
  EXPECT_TRUE(CameBack(bufs_[2][0]));
}

// The preview keeps showing frames while the JPEG encoder codes the copy:
// the panel's pictures never reach into it.
TEST_F(RenderTest, TheSnapshotCopyStaysWholeWhileLaterFramesAreShown) {
  const uint8_t first[4] = {10, 70, 130, 250};
  const uint8_t later[4] = {200, 200, 200, 200};
  Start(1280, 720);
  Paint(0, 1280, 720, first);
  Paint(1, 1280, 720, later);
  int32_t ch = 0;
  ASSERT_EQ(c()->SetConfig(c(), OMX_IndexVendorConfigSnapshot, &ch), OMX_ErrorNone);
  Fill(4, 0);
  Fill(2, 0);
  Frame(0, 0, 0, 1);
  ASSERT_TRUE(WaitBack(bufs_[4][0]));
  uint32_t phys;
  memcpy(&phys, bufs_[4][0]->pBuffer, 4);
  const size_t luma = 1280 * 720;
  const uint8_t* copy = board::emu::phys_ptr(phys, luma * 3 / 2);
  ASSERT_NE(copy, nullptr);
  const std::vector<uint8_t> taken(copy, copy + luma * 3 / 2);
  for (int b = 1; b <= 4; ++b) {
    Fill(2, b % 2);
    Frame(0, b % 2, 1, static_cast<uint8_t>(1 + b));
  }
  EXPECT_GT(Pushes(), 4u) << "the later frames were shown";
  size_t changed = 0;
  for (size_t i = 0; i < taken.size(); ++i) changed += copy[i] != taken[i];
  EXPECT_EQ(changed, 0u) << "bytes of the copy written by the preview";
  EXPECT_NEAR(copy[0], first[0], 1);
}

TEST_F(RenderTest, BurstFramesGoLiveToTheJpegEncoderAndAreReleasedWhenNoBufferIsFree) {
  Start(640, 480);
  ZEL_AutoCapture burst{2, 10, 1};
  ASSERT_EQ(c()->SetConfig(c(), OMX_IndexVendorConfigAutoCapture, &burst), OMX_ErrorNone);
  Fill(2, 0);
  Fill(3, 0);
  Fill(5, 0);
  Frame(1, 0, 1, 5);  // channel 1 with a JPEG buffer
  ASSERT_TRUE(WaitBack(bufs_[5][0]));
  OMX_BUFFERHEADERTYPE* jb = bufs_[5][0];
  EXPECT_EQ(jb->pBuffer[9], CAMERA_RENDER_JPEG_LIVE_FRAME);
  uint32_t phys;
  memcpy(&phys, jb->pBuffer, 4);
  EXPECT_EQ(phys, Phys(1));
  EXPECT_EQ(jb->pBuffer[8], 5);
  EXPECT_EQ(FrameDone(1, 5), 0u);  // the JPEG encoder releases it

  Frame(0, 0, 0, 6);  // channel 0 without a JPEG buffer: back to the camera
  EXPECT_EQ(FrameDone(0, 6), 1u);
  EXPECT_FALSE(CameBack(bufs_[2][0]));  // the video encoder gets nothing during a burst

  burst = {0, 0, 0};
  ASSERT_EQ(c()->SetConfig(c(), OMX_IndexVendorConfigAutoCapture, &burst), OMX_ErrorNone);
  Frame(0, 1, 0, 7);
  EXPECT_TRUE(WaitBack(bufs_[2][0]));
  EXPECT_EQ(FrameDone(0, 7), 0u);
}

// ---- Frames that are not passed on --------------------------------------------------------

TEST_F(RenderTest, FramesInIdleOrPauseAreReleasedAndNotShown) {
  SetFrameSize(0, 640, 480);
  SetFrameSize(1, 640, 480);
  ToIdle();
  Fill(3, 0);
  Frame(1, 0, 1, 4);
  EXPECT_EQ(FrameDone(1, 4), 1u);
  EXPECT_FALSE(CameBack(bufs_[3][0]));

  ToState(OMX_StateExecuting);
  SetBlank(0);
  ToState(OMX_StatePause);
  Fill(2, 0);
  Frame(0, 0, 0, 9);
  EXPECT_EQ(FrameDone(0, 9), 1u);
  EXPECT_EQ(Pushes(), 0u);
}

TEST_F(RenderTest, StopDropsFramesAndReleasesThem) {
  Start(640, 480);
  uint8_t stop[160] = {};
  stop[ZEL_STOP_RECORD_HOLD_OFFSET] = 1;
  ASSERT_EQ(c()->SetConfig(c(), OMX_IndexVendorConfigStop, stop), OMX_ErrorNone);
  Fill(2, 0);
  Frame(0, 0, 0, 11);
  EXPECT_EQ(FrameDone(0, 11), 1u);
  EXPECT_FALSE(CameBack(bufs_[2][0]));
  EXPECT_EQ(Pushes(), 0u);
  stop[ZEL_STOP_RECORD_HOLD_OFFSET] = 0;
  ASSERT_EQ(c()->SetConfig(c(), OMX_IndexVendorConfigStop, stop), OMX_ErrorNone);
  Frame(0, 1, 0, 12);
  EXPECT_TRUE(WaitBack(bufs_[2][0]));
  EXPECT_EQ(Pushes(), 1u);
}

// A frame that waits for an encoder buffer when the render stops goes back
// to its camera, not lost with the flush.
TEST_F(RenderTest, FramesGivenBackByAFlushAreReleased) {
  Start(640, 480);
  OMX_BUFFERHEADERTYPE* a = SendFrame(0, 0, 0, 13);
  OMX_BUFFERHEADERTYPE* b = SendFrame(0, 1, 0, 14);
  ToState(OMX_StateIdle);
  EXPECT_TRUE(WaitBack(a));
  EXPECT_TRUE(WaitBack(b));
  EXPECT_EQ(FrameDone(0, 13), 1u);
  EXPECT_EQ(FrameDone(0, 14), 1u);
  EXPECT_EQ(a->nFilledLen, 0u);
}

// A frame the input refuses stays with the camera, which drops what the
// buffer carried: the render releases its capture buffer all the same.
TEST_F(RenderTest, FramesTheInputRefusesAreReleased) {
  std::vector<uint8_t> mem(CAMERA_RENDER_BUFFER_SIZE, 0);
  mem[8] = 6;
  OMX_BUFFERHEADERTYPE h{};
  setHeader(&h, sizeof h);
  h.pBuffer = mem.data();
  h.nAllocLen = CAMERA_RENDER_BUFFER_SIZE;
  h.nFilledLen = 640 * 480 * 3 / 2;
  h.nInputPortIndex = 1;
  EXPECT_NE(c()->EmptyThisBuffer(c(), &h), OMX_ErrorNone);  // still Loaded
  EXPECT_EQ(FrameDone(1, 6), 1u);
  h.nFilledLen = 0;  // an empty buffer stands for no frame
  EXPECT_NE(c()->EmptyThisBuffer(c(), &h), OMX_ErrorNone);
  EXPECT_EQ(FrameDone(1, 6), 1u);
}

// ---- Parameters ----------------------------------------------------------------------------

TEST_F(RenderTest, VideoPortFormatKeepsColourAndStrideForCameraPortsOnly) {
  SetFrameSize(0, 640, 480);
  OMX_VIDEO_PARAM_PORTFORMATTYPE f{};
  setHeader(&f, sizeof f);
  f.nPortIndex = 0;
  f.eColorFormat = OMX_COLOR_FormatYUV420PackedPlanar;  // 12 bits a pixel
  f.xFramerate = 30;
  ASSERT_EQ(c()->SetParameter(c(), OMX_IndexParamVideoPortFormat, &f), OMX_ErrorNone);
  OMX_PARAM_PORTDEFINITIONTYPE def{};
  setHeader(&def, sizeof def);
  def.nPortIndex = 0;
  ASSERT_EQ(c()->GetParameter(c(), OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  EXPECT_EQ(def.format.video.nStride, 960);
  EXPECT_EQ(def.format.video.nSliceHeight, 480u);
  OMX_VIDEO_PARAM_PORTFORMATTYPE g{};
  setHeader(&g, sizeof g);
  g.nPortIndex = 0;
  ASSERT_EQ(c()->GetParameter(c(), OMX_IndexParamVideoPortFormat, &g), OMX_ErrorNone);
  EXPECT_EQ(g.eColorFormat, OMX_COLOR_FormatYUV420PackedPlanar);
  EXPECT_EQ(g.xFramerate, 30u);

  f.eCompressionFormat = OMX_VIDEO_CodingAVC;
  EXPECT_EQ(c()->SetParameter(c(), OMX_IndexParamVideoPortFormat, &f), OMX_ErrorUnsupportedSetting);
  f.eCompressionFormat = OMX_VIDEO_CodingUnused;
  f.nPortIndex = 2;  // two cameras configured
  EXPECT_EQ(c()->SetParameter(c(), OMX_IndexParamVideoPortFormat, &f), OMX_ErrorBadPortIndex);
  g.nPortIndex = 2;
  EXPECT_EQ(c()->GetParameter(c(), OMX_IndexParamVideoPortFormat, &g), OMX_ErrorBadPortIndex);
  EXPECT_EQ(c()->SetConfig(c(), OMX_IndexVendorConfigBlank, nullptr), OMX_ErrorBadParameter);
}

TEST_F(RenderTest, ASecondInstanceUsesItsOwnOverlayAndRegion) {
  omxtest::Handle other;
  ASSERT_EQ(omx_camera_render_component_Constructor(other.h, const_cast<OMX_STRING>(CAMERA_RENDER_NAME_1)),
            OMX_ErrorNone);
  omxtest::Client client;
  client.Attach(other.h);
  OMX_COMPONENTTYPE* h = other.h;
  for (OMX_U32 p = 0; p < CAMERA_RENDER_PORT_COUNT; ++p) {
    OMX_PARAM_PORTDEFINITIONTYPE def{};
    setHeader(&def, sizeof def);
    def.nPortIndex = p;
    ASSERT_EQ(h->GetParameter(h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    def.format.video.nFrameWidth = 640;
    def.format.video.nFrameHeight = 480;
    ASSERT_EQ(h->SetParameter(h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  }
  // Only the first input is used: the other ports are disabled.
  for (OMX_U32 p : {1u, 3u, 4u, 5u}) ASSERT_EQ(h->SendCommand(h, OMX_CommandPortDisable, p, nullptr), OMX_ErrorNone);
  for (OMX_U32 p : {1u, 3u, 4u, 5u}) ASSERT_TRUE(client.WaitCmd(h, OMX_CommandPortDisable, p));
  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  std::vector<OMX_BUFFERHEADERTYPE*> in, out;
  for (int i = 0; i < 4; ++i) {
    OMX_BUFFERHEADERTYPE* b = nullptr;
    ASSERT_EQ(h->AllocateBuffer(h, &b, 0, nullptr, CAMERA_RENDER_BUFFER_SIZE), OMX_ErrorNone);
    in.push_back(b);
    ASSERT_EQ(h->AllocateBuffer(h, &b, 2, nullptr, CAMERA_RENDER_BUFFER_SIZE), OMX_ErrorNone);
    out.push_back(b);
  }
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateIdle));
  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateExecuting));
  int32_t blank = 0;
  ASSERT_EQ(h->SetConfig(h, OMX_IndexVendorConfigBlank, &blank), OMX_ErrorNone);
  out[0]->nOutputPortIndex = 2;
  ASSERT_EQ(h->FillThisBuffer(h, out[0]), OMX_ErrorNone);
  uint32_t phys = Phys(0);
  uint32_t user = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Pixels(0)));
  memcpy(in[0]->pBuffer, &phys, 4);
  memcpy(in[0]->pBuffer + 4, &user, 4);
  in[0]->nFilledLen = 640 * 480 * 3 / 2;
  in[0]->nInputPortIndex = 0;
  ASSERT_EQ(h->EmptyThisBuffer(h, in[0]), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitBuffers(2));
  auto pushes = device<OverlayDevice>("/dev/overlay1")->pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].addr, board::emu::phys_region("overlay1")->base);
  EXPECT_EQ(Pushes(), 0u);
  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateIdle));
  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(h->FreeBuffer(h, 0, in[i]), OMX_ErrorNone);
    ASSERT_EQ(h->FreeBuffer(h, 2, out[i]), OMX_ErrorNone);
  }
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateLoaded));
}

}  // namespace
