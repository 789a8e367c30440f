// A short run of the emulated front camera tunnelled into the render, the
// test playing the video encoder and the camera client: it takes the frames
// of output 2, hands their capture buffers back to the camera, and answers
// the render's releases the same way.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/emu/camera.h"
#include "board/emu/display.h"
#include "board/emu/physmem.h"
#include "omx/omx_vendor.h"
#include "platform/zel_rtc.h"
#include "platform/zel_status_block.h"
#include "recorder/components/omx_camera_render_component.h"
#include "recorder/components/omx_camera_source_component.h"
#include "recorder/components/osd/zel_osd.h"
#include "recorder/components/picture_fit/zel_picture_fit.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "tests/omx/omx_test_support.h"
#include "tests/support/board_root.h"

namespace {

using namespace std::chrono_literals;

constexpr OMX_U32 kW = 640, kH = 480;
// Runs during static initialisation, so the variable is in the environment before main starts;
// SetUp turns a failed setenv into a test failure.
const bool g_font_dir_set = [] { return setenv("ZEL_FONT_DIR", ZEL_TEST_FONT_DIR, 1) == 0; }();

// Holds the client, the two components and the encoder's buffers for one run from Loaded to
// Executing and back. The helpers report through ASSERT macros, which leave only the function they
// stand in, so a failed helper marks the test failed but the test body goes on.
class RenderGraph : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_font_dir_set);
    setenv("ZEL_DISPLAY_DUMP", "1", 1);
    ZEL_Camera_Config_Set_Default();
    ZEL_Camera_Status_Block.store(nullptr);
    ZEL_RTC_Open();
    omx_camera_source_set_timing(2000, 10);
    auto cam = board::emu::device<board::emu::Camera>("/dev/video0");
    ASSERT_NE(cam, nullptr);
    cam->set_frame_rate(30);
    // The one-hour argument is far longer than the 20-second frame loop, and the square measured
    // in the preview at the end belongs to the still scene.
    cam->set_scene(board::emu::Camera::Scene::kStillThenObject, std::chrono::hours(1));
  }
  void TearDown() override {
    unsetenv("ZEL_DISPLAY_DUMP");
    ZEL_RTC_Close();
  }

  // Sends every disable command before waiting for the first completion, so the ports may finish
  // in any order.
  static void Disable(omxtest::Client& client, OMX_COMPONENTTYPE* h, std::initializer_list<OMX_U32> ports) {
    for (OMX_U32 p : ports) ASSERT_EQ(h->SendCommand(h, OMX_CommandPortDisable, p, nullptr), OMX_ErrorNone);
    for (OMX_U32 p : ports) ASSERT_TRUE(client.WaitCmd(h, OMX_CommandPortDisable, p));
  }
  // Waits for this component's own completion of the state change.
  static void WaitState(omxtest::Client& client, OMX_COMPONENTTYPE* h, OMX_STATETYPE s, size_t before) {
    // The caller must take the count in before ahead of sending the command. Idle is reached twice
    // in a run: on the way down before is 1, so the completion from the way up cannot satisfy the
    // wait.
    auto done = [&](const omxtest::Event& e) {
      return e.component == h && e.event == OMX_EventCmdComplete && e.data1 == OMX_CommandStateSet &&
             e.data2 == static_cast<OMX_U32>(s);
    };
    const auto deadline = std::chrono::steady_clock::now() + omxtest::kWait;
    while (client.Count(done) == before && std::chrono::steady_clock::now() < deadline) usleep(1000);
    ASSERT_GT(client.Count(done), before);
  }
  static size_t StateCount(omxtest::Client& client, OMX_COMPONENTTYPE* h, OMX_STATETYPE s) {
    return client.Count([&](const omxtest::Event& e) {
      return e.component == h && e.event == OMX_EventCmdComplete && e.data1 == OMX_CommandStateSet &&
             e.data2 == static_cast<OMX_U32>(s);
    });
  }
  // Moves both components together: counts first, then both commands, then the buffer work, then
  // the waits. In OpenMAX IL a component leaves Loaded for Idle only once its enabled ports have
  // their buffers, and reaches Loaded only once they are freed, so waiting before the buffer work
  // would stall until the timeout.
  void Both(OMX_STATETYPE s) {
    const size_t r = StateCount(client, render.h, s), c = StateCount(client, camera.h, s);
    ASSERT_EQ(render.h->SendCommand(render.h, OMX_CommandStateSet, s, nullptr), OMX_ErrorNone);
    ASSERT_EQ(camera.h->SendCommand(camera.h, OMX_CommandStateSet, s, nullptr), OMX_ErrorNone);
    // The empty list tells Loaded to Idle from Executing to Idle; on the way down the four buffers
    // are kept until Loaded.
    if (s == OMX_StateIdle && encoder.empty()) {
      for (int i = 0; i < 4; ++i) {
        OMX_BUFFERHEADERTYPE* b = nullptr;
        ASSERT_EQ(render.h->AllocateBuffer(render.h, &b, 2, nullptr, CAMERA_RENDER_BUFFER_SIZE), OMX_ErrorNone);
        encoder.push_back(b);
      }
    }
    if (s == OMX_StateLoaded) {
      for (OMX_BUFFERHEADERTYPE* b : encoder) ASSERT_EQ(render.h->FreeBuffer(render.h, 2, b), OMX_ErrorNone);
      encoder.clear();
    }
    WaitState(client, render.h, s, r);
    WaitState(client, camera.h, s, c);
  }
  void HandBack(uint32_t index) {
    OMX_U32 i = index;
    ASSERT_EQ(camera.h->SetConfig(camera.h, OMX_IndexVendorConfigQueueCaptureBuffer, &i), OMX_ErrorNone);
  }
  // Answers the render's releases seen since the last call.
  void AnswerReleases() {
    std::vector<omxtest::Event> events = client.Events();
    // The position survives between calls, so a release is handed back once. With 7 events logged
    // and answered at 4, entries 4, 5 and 6 are looked at and answered ends at 7.
    for (; answered < events.size(); ++answered)
      if (events[answered].component == render.h && events[answered].event == OMX_EventVendorFrameDone)
        HandBack(events[answered].data2);
  }

  // Declared ahead of the handles, so it is destroyed after the components that are attached to
  // it.
  omxtest::Client client;
  omxtest::Handle camera;
  omxtest::Handle render;
  std::vector<OMX_BUFFERHEADERTYPE*> encoder;
  size_t answered = 0;
};

TEST_F(RenderGraph, CameraSceneReachesThePreviewAndTheEncoderFramesCarryTheStatusLine) {
  ASSERT_EQ(omx_camera_source_component_Constructor(camera.h, const_cast<OMX_STRING>(CAMERA_SOURCE_NAME_0)),
            OMX_ErrorNone);
  ASSERT_EQ(omx_camera_render_component_Constructor(render.h, const_cast<OMX_STRING>(CAMERA_RENDER_NAME_0)),
            OMX_ErrorNone);
  client.Attach(camera.h);
  client.Attach(render.h);
  ZEL_FrameSize size{kW, kH};
  ASSERT_EQ(camera.h->SetParameter(camera.h, OMX_IndexVendorParamFrameSize, &size), OMX_ErrorNone);
  OMX_PARAM_PORTDEFINITIONTYPE def{};
  setHeader(&def, sizeof def);
  // The definition is read first so that only the width and height change when it is written back.
  def.nPortIndex = 0;
  ASSERT_EQ(render.h->GetParameter(render.h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  def.format.video.nFrameWidth = kW;
  def.format.video.nFrameHeight = kH;
  ASSERT_EQ(render.h->SetParameter(render.h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  // Ports without a peer are disabled while still in Loaded, or they would need buffers before
  // Idle could complete. Camera port 0 and render ports 0 and 2 stay in use.
  Disable(client, camera.h, {1});
  Disable(client, render.h, {1, 3, 4, 5});
  ASSERT_EQ(OMX_SetupTunnel(camera.h, 0, render.h, 0), OMX_ErrorNone);

  Both(OMX_StateIdle);
  ASSERT_EQ(camera.h->SetParameter(camera.h, OMX_IndexVendorParamCameraOpen, nullptr), OMX_ErrorNone);
  Both(OMX_StateExecuting);
  int32_t blank = 0;
  ASSERT_EQ(render.h->SetConfig(render.h, OMX_IndexVendorConfigBlank, &blank), OMX_ErrorNone);
  // The output buffers are queued before streaming starts, so the render has somewhere to put the
  // first frames.
  for (OMX_BUFFERHEADERTYPE* b : encoder) ASSERT_EQ(render.h->FillThisBuffer(render.h, b), OMX_ErrorNone);
  OMX_U32 start = 0;
  ASSERT_EQ(camera.h->SetConfig(camera.h, OMX_IndexVendorConfigStartStreaming, &start), OMX_ErrorNone);

  // The encoder's side: five frames or more (two may come in one wait),
  // copied while their capture buffers are still ours, then handed back.
  // The status lines are checked once the graph is stopped: drawing text is
  // not re-entrant.
  struct Seen {
    RtcTime time;
    std::vector<uint8_t> luma;
  };
  std::vector<Seen> seen;
  int frames = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (frames < 5 && std::chrono::steady_clock::now() < deadline) {
    // Releases are answered on each pass, before the wait, so capture buffers keep going back to
    // the camera while frames are awaited.
    AnswerReleases();
    client.WaitBuffers(1);
    for (OMX_BUFFERHEADERTYPE* b : client.TakeDone()) {
      const uint8_t* pixels = camera_frame_pixels(reinterpret_cast<const CameraFrameInfo*>(b->pBuffer));
      Seen one;
      memcpy(&one.time, b->pBuffer + offsetof(CameraFrameInfo, rtc_time), sizeof one.time);
      // Only the luma plane is kept, 640 x 480 = 307200 bytes.
      one.luma.assign(pixels, pixels + kW * kH);
      seen.push_back(std::move(one));
      ++frames;
      // The index is read from the header before FillThisBuffer gives the buffer back to the
      // render, which may then overwrite it.
      HandBack(b->pBuffer[offsetof(CameraFrameInfo, buffer_index)]);
      b->nFilledLen = 0;
      ASSERT_EQ(render.h->FillThisBuffer(render.h, b), OMX_ErrorNone);
    }
  }
  EXPECT_GE(frames, 5);

  uint8_t stop[ZEL_STOP_RECORD_HOLD_OFFSET + 4] = {};
  stop[ZEL_STOP_RECORD_HOLD_OFFSET] = 1;
  ASSERT_EQ(camera.h->SetConfig(camera.h, OMX_IndexVendorConfigStop, stop), OMX_ErrorNone);
  Both(OMX_StateIdle);
  // Picks up releases that arrived while stopping, before the components go to Loaded.
  AnswerReleases();
  Both(OMX_StateLoaded);

  // Starts as an empty range, top 480 and bottom -1, so the later check that bottom is not above
  // top fails if no glyph pixel was found.
  int text_top = kH, text_bottom = -1;  // the status line's rows in the frame
  for (const Seen& one : seen) {
    // Draws the expected line on a black plane with the frame's own time and zeroed GPS and sensor
    // data. Each 255 pixel there must also be 255 in the captured frame; other bright pixels of
    // the frame are not counted.
    zel_osd_ctx_t* ref = zel_osd_init(kW, kH);
    ASSERT_NE(ref, nullptr);
    std::vector<uint8_t> plane(kW * kH, 0);
    GpsRecord gps{};
    GSensorSample s{};
    zel_osd_mix(ref, plane.data(), &gps, &s, &one.time);
    zel_osd_deinit(ref);
    int glyph = 0, lit = 0;
    for (size_t i = 0; i < plane.size(); ++i)
      if (plane[i] == 255) {
        ++glyph;
        lit += one.luma[i] == 255;
        text_top = std::min(text_top, static_cast<int>(i / kW));
        text_bottom = std::max(text_bottom, static_cast<int>(i / kW));
      }
    // Without this minimum, an empty reference would pass the next check as 0 equal to 0.
    EXPECT_GT(glyph, 100);
    EXPECT_EQ(lit, glyph);
  }

  // The preview: the still scene's white square (x 80..199, y 120..239 of
  // the 640 x 480 frame) scaled to the 800 x 480 picture and turned onto the
  // 480 x 800 panel.
  int pw, ph, ox, oy;
  ASSERT_EQ(ZEL_Aspect_Ratio_Calculate_Image(kW, kH, 800, 480, &pw, &ph, &ox, &oy, 2), 1);
  board::emu::Y4mDump::flush();  // the dump's writer has written every frame shown
  std::ifstream f(root.path("/.board/display/overlay.y4m"), std::ios::binary);
  std::string y4m((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string header = "YUV4MPEG2 W480 H800 F25:1 Ip A1:1 C444\n";
  // Six bytes for the "FRAME" line and its newline, then three full-size 4:4:4 planes: 1152006
  // bytes in all.
  const size_t frame_bytes = 6 + 480u * 800 * 3;
  // Also stops the test when the file is shorter than the header, which would make the unsigned
  // subtraction below wrap.
  ASSERT_EQ(y4m.compare(0, header.size(), header), 0);
  const size_t shown = (y4m.size() - header.size()) / frame_bytes;
  EXPECT_GE(shown, 5u);
  // Must stop the test here, since shown - 1 would wrap at zero.
  ASSERT_GE(shown, 1u);
  // Luma plane of the last complete frame; the division above drops a partial one at the end.
  const uint8_t* luma = reinterpret_cast<const uint8_t*>(y4m.data()) + header.size() + (shown - 1) * frame_bytes + 6;
  // The preview shows the frame with its status line; the square is looked
  // for beside the line's rows.
  const double sx = static_cast<double>(pw) / kW, sy = static_cast<double>(ph) / kH;
  ASSERT_GE(text_bottom, text_top);
  // The picture is turned, so the text's rows become panel columns, widened by 2 on each side for
  // scaling. With oy 0 and sy 1, rows 10 to 29 give columns 8 to 32.
  const int text_x0 = static_cast<int>(oy + text_top * sy) - 2,
            text_x1 = static_cast<int>(oy + (text_bottom + 1) * sy) + 2;
  int text_lit = 0;
  // An inverted box that the first bright pixel outside the text columns replaces.
  int x0 = 480, x1 = -1, y0 = 800, y1 = -1;
  for (int y = 0; y < 800; ++y)
    for (int x = 0; x < 480; ++x)
      if (x >= text_x0 && x <= text_x1) {
        text_lit += luma[y * 480 + x] >= 200;
      } else if (luma[y * 480 + x] >= 200) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
      }
  EXPECT_GT(text_lit, 100) << "the preview shows the status line";
  // Picture point (px, py) lands at (oy + py, ox + pw - 1 - px).
  EXPECT_NEAR(x0, oy + 120 * sy, 2);
  EXPECT_NEAR(x1, oy + 240 * sy - 1, 2);
  // The turn reverses px, so the square's right edge gives the smallest y. If the picture filled
  // 800 x 480 with no offset, sx would be 1.25 and sy 1, giving x from 120 to 239 and y from 550
  // to 699.
  EXPECT_NEAR(y0, ox + pw - 200 * sx, 2);
  EXPECT_NEAR(y1, ox + pw - 1 - 80 * sx, 2);
}

}  // namespace
