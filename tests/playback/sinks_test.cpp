// The ALSA sink alone (no clock: it plays what it is given) and the volume
// filter: what reaches the board's speaker, and what a broken device, a
// broken PCM mode or a bad gain do.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "board/sound.h"
#include "player/components/omx_volume_component.h"
#include "tests/playback/playback_graph.h"

namespace {

using playtest::Heard;

// Fixture that walks one audio sink through the OpenMAX IL states by hand. SetUp leaves it in
// Loaded with its clock port disabled, a test picks Mode and Open, Run allocates the buffers and
// reaches Executing, Send feeds them in rotation, and Idle stops the sink before Heard reads back
// what the board played. The audio carries its own frame numbers, so a test can tell which buffers
// were heard and in what order.
class AlsaSinkAlone : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(board_sound_setup(), 0);
    ASSERT_EQ(omx_alsasink_component_Create(sink.h), OMX_ErrorNone);
    client.Attach(sink.h);
    // No clock in this graph.
    ASSERT_EQ(sink.h->SendCommand(sink.h, OMX_CommandPortDisable, ALSASINK_PORT_CLOCK, nullptr), OMX_ErrorNone);
    // SendCommand does not block: the port is disabled when the completion event arrives, so the
    // fixture waits before a test asks for a state change.
    ASSERT_TRUE(client.WaitCmd(sink.h, OMX_CommandPortDisable, ALSASINK_PORT_CLOCK));
  }
  void TearDown() override {
    // A test that never calls Run, such as the one on the PCM mode parameter, leaves the sink in
    // Loaded with no buffers, so there is no state to walk back from.
    if (!running) return;
    OMX_STATETYPE s = OMX_StateLoaded;
    // Most test bodies have already called Idle. Asking for the state keeps TearDown from
    // requesting a transition the sink has made; the preset of Loaded means a failed GetState
    // skips Idle too.
    sink.h->GetState(sink.h, &s);
    if (s == OMX_StateExecuting) Idle();
    client.Clear();
    sink.h->SendCommand(sink.h, OMX_CommandStateSet, OMX_StateLoaded, nullptr);
    // Loaded is reached only after the port's buffers are freed, so the order is command,
    // FreeBuffer, wait. Waiting before the loop would time out.
    for (OMX_BUFFERHEADERTYPE* b : buffers) sink.h->FreeBuffer(sink.h, 0, b);
    EXPECT_TRUE(client.WaitCmd(sink.h, OMX_CommandStateSet, OMX_StateLoaded));
  }

  // Back to Idle; the wait counts only this command's completion.
  void Idle() {
    client.Clear();
    ASSERT_EQ(sink.h->SendCommand(sink.h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(sink.h, OMX_CommandStateSet, OMX_StateIdle));
  }
  void Mode(OMX_U32 channels, OMX_U32 bits, OMX_U32 rate) {
    OMX_AUDIO_PARAM_PCMMODETYPE pcm{};
    setHeader(&pcm, sizeof pcm);
    // The current record is read first so that the fields not set here keep the sink's values. The
    // result goes in through the vendor config index because the plain PCM parameter is refused
    // with OMX_ErrorHardware while no device is open.
    ASSERT_EQ(sink.h->GetParameter(sink.h, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorNone);
    pcm.nChannels = channels;
    pcm.nBitPerSample = bits;
    pcm.nSamplingRate = rate;
    ASSERT_EQ(sink.h->SetConfig(sink.h, OMX_IndexVendorAlsaSinkPcmMode, &pcm), OMX_ErrorNone);
  }
  void Open() {
    OMX_U32 record[ZEL_VENDOR_RECORD_WORDS] = {};
    // This succeeds even when the device refuses to open, as the test with PcmFault::Open relies
    // on. A test that cares must look at what was played, not at this result.
    ASSERT_EQ(sink.h->SetConfig(sink.h, OMX_IndexVendorAlsaSinkOpen, record), OMX_ErrorNone);
  }
  void Run() {
    // The transition to Idle completes once the port has its buffers, so the command goes first,
    // the four allocations follow and the wait comes last.
    ASSERT_EQ(sink.h->SendCommand(sink.h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    for (int i = 0; i < 4; ++i) {
      OMX_BUFFERHEADERTYPE* b = nullptr;
      // 0x40000 is 262144 bytes a buffer. Send copies without checking the length, so what a test
      // passes must fit; 1000 stereo frames take 4000 bytes.
      ASSERT_EQ(sink.h->AllocateBuffer(sink.h, &b, 0, nullptr, 0x40000), OMX_ErrorNone);
      buffers.push_back(b);
    }
    ASSERT_TRUE(client.WaitCmd(sink.h, OMX_CommandStateSet, OMX_StateIdle));
    client.Clear();
    ASSERT_EQ(sink.h->SendCommand(sink.h, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(sink.h, OMX_CommandStateSet, OMX_StateExecuting));
    // Set last, because a failed ASSERT above returns from Run early. TearDown takes this flag to
    // mean that buffers exist and the state has to be walked back.
    running = true;
  }
  // Sends bytes in one buffer and waits until the sink gave it back.
  void Send(const std::vector<uint8_t>& bytes, OMX_U32 flags = 0) {
    // Headers are used in rotation: with four buffers, sends 0 to 4 take headers 0, 1, 2, 3 and 0
    // again. Reuse is possible because Send does not return before the sink has handed the buffer
    // back.
    OMX_BUFFERHEADERTYPE* b = buffers[next++ % buffers.size()];
    memcpy(b->pBuffer, bytes.data(), bytes.size());
    b->nFilledLen = static_cast<OMX_U32>(bytes.size());
    b->nOffset = 0;
    b->nFlags = flags;
    b->fPlaySpeed = 1.0f;
    // Earlier returns are taken out before the submission, so that WaitBuffers(1) is satisfied by
    // this buffer and not by one that came back before.
    client.TakeDone();
    ASSERT_EQ(sink.h->EmptyThisBuffer(sink.h, b), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitBuffers(1));
    client.TakeDone();
  }
  // Builds 16-bit stereo in which each frame spells its own number: the low 16 bits go left, the
  // high 16 bits right. Frame 70000 becomes left 4464 and right 1, since 65536 + 4464 = 70000. The
  // number a test starts from then marks its buffer in the recording, and a lost, repeated or
  // reordered frame shows up as a wrong value.
  static std::vector<uint8_t> Stereo(uint64_t first, unsigned frames) {
    std::vector<uint8_t> out(frames * 4);
    for (unsigned f = 0; f < frames; ++f) {
      const uint64_t n = first + f;
      const int16_t s[2] = {static_cast<int16_t>(n & 0xFFFF), static_cast<int16_t>(n >> 16)};
      memcpy(&out[f * 4], s, 4);
    }
    return out;
  }
  // Reads the recording afresh on each call, so it can be used between two sends.
  size_t Played() { return Heard(root).samples.size(); }

  omxtest::Handle sink;
  omxtest::Client client;
  std::vector<OMX_BUFFERHEADERTYPE*> buffers;
  // Number of buffers handed out so far, not an index: users take it modulo the buffer count. The
  // end-of-stream test advances it by hand to stay in step with Send.
  size_t next = 0;
  bool running = false;
};

TEST_F(AlsaSinkAlone, PlaysEveryFrameItIsGivenAndTheEndOfStreamCarriesTheErrorWord) {
  Mode(2, 16, 16000);
  Open();
  Run();
  // Eight sends of 1000 frames, numbered 0 to 7999 without a gap, which is half a second at 16000
  // frames a second.
  for (int i = 0; i < 8; ++i) Send(Stereo(static_cast<uint64_t>(i) * 1000, 1000));
  // An end of stream with the decoder's error word, handed to the client.
  OMX_BUFFERHEADERTYPE* b = buffers[next++ % buffers.size()];
  // The marker buffer holds no audio, only the flag and the error word. Send is not used because
  // it does not set nStreamError, and the thing to wait for here is the event. OpenMAX IL puts a
  // port index in the first data word of a buffer-flag event; this sink puts the stream error
  // there, so a client must not read it as a port.
  b->nFilledLen = 0;
  b->nFlags = OMX_BUFFERFLAG_EOS;
  b->nStreamError = 0x9000001E;
  ASSERT_EQ(sink.h->EmptyThisBuffer(sink.h, b), OMX_ErrorNone);
  EXPECT_TRUE(client.WaitFor([&](const omxtest::Event& e) {
    return e.event == OMX_EventBufferFlag && e.data1 == 0x9000001Eu && (e.data2 & OMX_BUFFERFLAG_EOS);
  }));
  // The stop after the end lets the device play out what it holds.
  Idle();
  Heard heard(root);
  ASSERT_EQ(heard.samples.size(), 8000u);
  // Value and position must agree for the whole recording, which rules out gaps, repeats and
  // reordering at once.
  for (uint64_t i = 0; i < 8000; ++i) ASSERT_EQ(heard.samples[i], i);
  ASSERT_FALSE(heard.periods.empty());
  // The last period must begin at frame 5952 or later (8000 - 2048). With periods of 2048 frames
  // the fourth begins at 6144, and 6144 + 2048 = 8192 covers the partly filled tail.
  EXPECT_GE(heard.periods.back().first + 2048, 8000u);  // the last period played too
  OMX_U32 record[ZEL_VENDOR_RECORD_WORDS] = {};
  ASSERT_EQ(sink.h->GetConfig(sink.h, OMX_IndexVendorAlsaSinkConfigured, record), OMX_ErrorNone);
  // The configured word still reads 1 here, although the sink has already gone back to Idle.
  EXPECT_EQ(record[ZEL_VENDOR_WORD_CONFIGURED], 1u);
}

TEST_F(AlsaSinkAlone, ADeviceThatWillNotOpenDropsBuffersUntilItDoes) {
  board::sound::PcmSettings refuse;
  // The fault is set before Open, so the sink's first attempt meets it. Open, Run and both sends
  // must still succeed: the buffers come back and their audio is lost, so the client is not
  // blocked.
  refuse.fault = board::sound::PcmFault::Open;
  ASSERT_EQ(board_sound_set_pcm(refuse), 0);
  Mode(2, 16, 16000);
  Open();
  Run();
  Send(Stereo(0, 1000));  // dropped: no device
  Send(Stereo(0, 1000));
  EXPECT_EQ(Played(), 0u);
  // Default settings carry no fault. Nothing reopens the device explicitly; the next buffer is
  // what makes the sink try again.
  ASSERT_EQ(board_sound_set_pcm(board::sound::PcmSettings{}), 0);
  Send(Stereo(5000, 1000));  // the open is tried again
  Idle();
  Heard heard(root);
  // Exactly 1000 frames, starting at 5000: the two earlier buffers, which started at 0, were
  // discarded and not kept for later.
  ASSERT_EQ(heard.samples.size(), 1000u);
  EXPECT_EQ(heard.samples[0], 5000u);
}

TEST_F(AlsaSinkAlone, BuffersOfLessThanAFrameOrWithoutAFrameSizeAreDropped) {
  Open();
  Mode(0, 16, 16000);  // a mode without channels: no frame size at all
  Run();
  // These 400 bytes would be 100 frames of 16-bit stereo, but with 0 channels a frame is 0 bytes
  // long and no frame count can be worked out. The buffer must still come back, or Send would
  // fail.
  Send(Stereo(0, 100));
  // The mode is changed while the sink is executing and applies to the buffers that follow.
  Mode(2, 16, 16000);
  Send(std::vector<uint8_t>{1, 2, 3});  // 3 bytes of 16-bit stereo
  // A valid buffer comes last to show that the two dropped ones did not stop the sink. Its frames
  // start at 7, so neither of them can be mistaken for it.
  Send(Stereo(7, 100));
  Idle();
  Heard heard(root);
  ASSERT_EQ(heard.samples.size(), 100u);
  EXPECT_EQ(heard.samples[0], 7u);
}

TEST_F(AlsaSinkAlone, ThePcmModeParameterNeedsAnOpenDevice) {
  OMX_AUDIO_PARAM_PCMMODETYPE pcm{};
  setHeader(&pcm, sizeof pcm);
  ASSERT_EQ(sink.h->GetParameter(sink.h, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorNone);
  EXPECT_EQ(pcm.nChannels, 1u);
  EXPECT_EQ(pcm.nSamplingRate, 8000u);
  // The values are the sink's own, just read from it, so nothing in the record is at fault: the
  // missing device alone causes the refusal.
  EXPECT_EQ(sink.h->SetParameter(sink.h, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorHardware);
  pcm.nPortIndex = 1;
  // A wrong port gives OMX_ErrorBadParameter when the PCM mode is set, but OMX_ErrorBadPortIndex
  // when the port format is read below. The two codes are not interchangeable.
  EXPECT_EQ(sink.h->SetParameter(sink.h, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorBadParameter);
  OMX_AUDIO_PARAM_PORTFORMATTYPE f{};
  setHeader(&f, sizeof f);
  f.nPortIndex = 1;
  EXPECT_EQ(sink.h->GetParameter(sink.h, OMX_IndexParamAudioPortFormat, &f), OMX_ErrorBadPortIndex);
  EXPECT_EQ(sink.h->GetParameter(sink.h, OMX_IndexParamAudioPcm, nullptr), OMX_ErrorBadParameter);
}

TEST(AlsaSinkInstances, OnlyOneSinkExists) {
  // Declared before the handles and therefore destroyed after them, so the sink goes away while
  // its board root still exists.
  zeltest::ScopedBoardRoot root;
  omxtest::Handle first;
  ASSERT_EQ(omx_alsasink_component_Create(first.h), OMX_ErrorNone);
  omxtest::Handle second;
  // The first handle is still alive here, and the limit of one counts living sinks.
  EXPECT_EQ(omx_alsasink_component_Create(second.h), OMX_ErrorInsufficientResources);
}

// ---- Video sink without a clock: where its pictures go ----------------------------

class VideoSinkAlone : public zeltest::BoardRootTest {
 protected:
  // Unlike the audio fixture, this one goes all the way to Executing, so a test body can call
  // Frame at once. The picture size has to be set while the sink is still in Loaded.
  void SetUp() override {
    ASSERT_EQ(omx_fbdev_sink_component_Create(sink.h), OMX_ErrorNone);
    client.Attach(sink.h);
    ASSERT_EQ(sink.h->SendCommand(sink.h, OMX_CommandPortDisable, FBDEV_SINK_PORT_CLOCK, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(sink.h, OMX_CommandPortDisable, FBDEV_SINK_PORT_CLOCK));
    OMX_PARAM_PORTDEFINITIONTYPE def{};
    setHeader(&def, sizeof def);
    ASSERT_EQ(sink.h->GetParameter(sink.h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    def.format.video.nFrameWidth = playtest::kWidth;
    def.format.video.nFrameHeight = playtest::kHeight;
    ASSERT_EQ(sink.h->SetParameter(sink.h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    // The definition is read again because the sink works out the stride and buffer size itself
    // from the width and height just written.
    ASSERT_EQ(sink.h->GetParameter(sink.h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    // The stride covers all 12 bits of a pixel, not the luma line alone: a width of 640 would give
    // 960 bytes.
    EXPECT_EQ(def.format.video.nStride, playtest::kWidth * 12 / 8);  // YUV420Planar, 12 bits
    // The buffer size does not follow the picture size, since a buffer carries a descriptor with
    // plane addresses and not the pixels, as Frame shows.
    EXPECT_EQ(def.nBufferSize, FBDEV_SINK_BUFFER_SIZE);
    client.Clear();
    ASSERT_EQ(sink.h->SendCommand(sink.h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    for (int i = 0; i < 4; ++i) {
      OMX_BUFFERHEADERTYPE* b = nullptr;
      ASSERT_EQ(sink.h->AllocateBuffer(sink.h, &b, 0, nullptr, FBDEV_SINK_BUFFER_SIZE), OMX_ErrorNone);
      buffers.push_back(b);
    }
    ASSERT_TRUE(client.WaitCmd(sink.h, OMX_CommandStateSet, OMX_StateIdle));
    client.Clear();
    ASSERT_EQ(sink.h->SendCommand(sink.h, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(sink.h, OMX_CommandStateSet, OMX_StateExecuting));
  }
  void TearDown() override {
    // One loop makes both steps down. The buffers are freed on the second pass alone, between the
    // Loaded command and its wait, because that transition needs them gone to complete.
    for (OMX_STATETYPE s : {OMX_StateIdle, OMX_StateLoaded}) {
      client.Clear();
      sink.h->SendCommand(sink.h, OMX_CommandStateSet, s, nullptr);
      if (s == OMX_StateLoaded)
        for (OMX_BUFFERHEADERTYPE* b : buffers) sink.h->FreeBuffer(sink.h, 0, b);
      EXPECT_TRUE(client.WaitCmd(sink.h, OMX_CommandStateSet, s));
    }
  }
  // Sends one frame (a planar 4:2:0 picture of one grey, its chroma at `chroma`)
  // and waits until it came back.
  void Frame(uint8_t chroma = 120) {
    // The pixels go into the board's "jpeg_raw" memory and the buffer gets just their physical
    // addresses. Planar 4:2:0 takes 3/2 bytes a pixel: at 640 by 480 the luma is 307200 bytes, the
    // first chroma plane starts at offset 307200 and the second at 384000, which is 5/4 of the
    // luma size.
    const uint32_t y = board::emu::phys_region("jpeg_raw")->base;
    uint8_t* p = board::emu::phys_ptr(y, playtest::kWidth * playtest::kHeight * 3 / 2);
    ASSERT_NE(p, nullptr);
    memset(p, 120, playtest::kWidth * playtest::kHeight);
    // One fill covers both chroma planes, each a quarter of the luma size, so the two get the same
    // value.
    memset(p + playtest::kWidth * playtest::kHeight, chroma, playtest::kWidth * playtest::kHeight / 2);
    // The first header is always free again, because each call waits for the sink to return it.
    OMX_BUFFERHEADERTYPE* b = buffers[0];
    ZEL_FrameDescriptor d{y, y + playtest::kWidth * playtest::kHeight,
                          y + playtest::kWidth * playtest::kHeight * 5 / 4};
    memcpy(b->pBuffer, &d, sizeof d);
    b->nFilledLen = 32;
    b->nFlags = 0;
    b->fPlaySpeed = 1.0f;
    client.TakeDone();
    ASSERT_EQ(sink.h->EmptyThisBuffer(sink.h, b), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitBuffers(1));
    client.TakeDone();
  }
  omxtest::Handle sink;
  omxtest::Client client;
  std::vector<OMX_BUFFERHEADERTYPE*> buffers;
};

TEST_F(VideoSinkAlone, FitsThePictureOnTheOverlayThenMovesToTheExternalOutput) {
  auto overlay = board::emu::device<board::emu::OverlayDevice>("/dev/overlay");
  Frame();
  ASSERT_EQ(overlay->pushes().size(), 1u);
  // 4:3 across the 480-pixel panel (the fit's sizes in steps of 16), in
  // the middle of its height.
  const board::display::OverlayGeometry g = overlay->pushes()[0].geometry;
  // At 4:3 a width of 480 asks for a height of 360, which the step of 16 brings down to 352 (22 *
  // 16). Centred, that leaves 224 lines above and 224 below, so the panel is 800 lines high.
  EXPECT_EQ(g.width, 480);
  EXPECT_EQ(g.height, 352);
  EXPECT_EQ(g.x, 0);
  EXPECT_EQ(g.y, 224);
  EXPECT_EQ(g.format, board::display::kOverlay422P);
  EXPECT_TRUE(overlay->enabled());

  OMX_U32 mode[3] = {1, 1280, 720};
  ASSERT_EQ(sink.h->SetConfig(sink.h, OMX_IndexVendorFbSinkOutputMode, mode), OMX_ErrorNone);
  Frame();  // only takes the overlay down
  EXPECT_FALSE(overlay->enabled());
  auto fb = board::emu::device<board::emu::FbDevice>("/dev/fb0");
  // The change of output costs one picture: after this frame the overlay is off and the external
  // layer is not on yet. The next frame is the first to appear there.
  EXPECT_EQ(fb->layer(2).enable, 0);
  Frame();
  const board::display::PictureUpdate layer = fb->layer(2);
  EXPECT_EQ(layer.enable, 1);
  // The height of 720 is now the limit: 720 * 4 / 3 = 960, and (1280 - 960) / 2 = 160 columns stay
  // free on the left. Both sizes are already multiples of 16.
  EXPECT_EQ(layer.image_width, 960);
  EXPECT_EQ(layer.image_height, 720);
  EXPECT_EQ(layer.offset_x, 160);
  // The count from before the change still holds, so neither of the later frames went to the
  // overlay.
  EXPECT_EQ(overlay->pushes().size(), 1u);
}

// A quarter turn (a landscape picture on the portrait panel) goes through
// the graphic engine from the scratch planes: every pixel of the turned
// picture keeps the picture's colour.
TEST_F(VideoSinkAlone, ATurnedPictureKeepsItsColourEverywhere) {
  auto overlay = board::emu::device<board::emu::OverlayDevice>("/dev/overlay");
  // The dump has to be running before the frame is shown, or it would miss the one picture this
  // test pushes.
  overlay->dump_to("/out/turned.y4m");
  // The rotate config takes one word more than the standard record. The header's size covers the
  // standard part alone, and the extra word stays 0.
  struct {
    OMX_CONFIG_ROTATIONTYPE r;
    OMX_U32 redraw;
  } turn{};
  setHeader(&turn.r, sizeof turn.r);
  // This is a code of the sink, not an angle in degrees as in the standard record. The check that
  // the picture is taller than wide confirms that it gives a quarter turn.
  turn.r.nRotation = 5;
  ASSERT_EQ(sink.h->SetConfig(sink.h, OMX_IndexConfigCommonRotate, &turn), OMX_ErrorNone);
  // Chroma 90 lies far from the luma value 120 and from neutral 128, so a mixed-up plane or an
  // unfilled area falls outside the tolerance of 6 used below.
  Frame(90);
  ASSERT_EQ(overlay->pushes().size(), 1u);
  const board::display::OverlayGeometry g = overlay->pushes()[0].geometry;
  ASSERT_GT(g.height, g.width) << "the picture is not turned";
  std::string dump;
  {
    board::emu::Y4mDump::flush();  // the dump's writer has written every frame shown
    FILE* f = fopen(root.path("/out/turned.y4m").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char chunk[65536];
    // Chunks are appended by length because picture data may contain zero bytes.
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) dump.append(chunk, n);
    fclose(f);
  }
  int w = 0, h = 0;
  ASSERT_EQ(sscanf(dump.c_str(), "YUV4MPEG2 W%d H%d", &w, &h), 2);
  // The 6 is the length of "FRAME\n"; the first frame's luma begins right behind it.
  const size_t data = dump.find("FRAME\n") + 6;
  const size_t plane = static_cast<size_t>(w) * h;
  // Three planes of full size must be there: the loop below reads both chroma planes at luma
  // resolution, with the same offset plus one or two planes.
  ASSERT_GE(dump.size(), data + 3 * plane);
  int wrong = 0;
  // Only the overlay's rectangle is examined, since the screen around it is not part of the
  // picture. Bad pixels are counted, so a failure gives one total and not a message for each
  // pixel.
  for (int y = g.y; y < g.y + g.height; ++y)
    for (int x = g.x; x < g.x + g.width; ++x) {
      const size_t at = data + static_cast<size_t>(y) * w + x;
      const int u = static_cast<uint8_t>(dump[at + plane]), v = static_cast<uint8_t>(dump[at + 2 * plane]);
      wrong += std::abs(u - 90) > 6 || std::abs(v - 90) > 6;
    }
  EXPECT_EQ(wrong, 0) << "of " << g.width * g.height << " pixels";
}

// The recorder's camera preview shows on the same overlay and keeps its
// buffers in the same region from its base up (display buffers, scratch and
// the capture copies of two 1080p cameras): the sink's frames and scratch
// lie above them and the sink's pictures, turned or not, leave them alone.
TEST_F(VideoSinkAlone, PicturesStayClearOfTheCameraPreviewsBuffers) {
  const board::emu::PhysRegion* region = board::emu::phys_region("overlay");
  ASSERT_NE(region, nullptr);
  // 2 * 1920 * 1080 * 3 / 2 is 6220800, two 4:2:0 pictures of 1080p; with 3456000 in front the
  // previews end 9676800 bytes above the region's base.
  constexpr uint32_t kPreviewEnd = 3456000 + 2 * 1920 * 1080 * 3 / 2;
  ASSERT_GT(region->size, kPreviewEnd);
  uint8_t* preview = board::emu::phys_ptr(region->base, kPreviewEnd);
  ASSERT_NE(preview, nullptr);
  // The pattern must differ from what the sink draws, or an overwrite would go unseen. 0x5a is 90,
  // while Frame's default luma and chroma are both 120; Frame(90) would hide stray chroma here.
  memset(preview, 0x5a, kPreviewEnd);
  auto overlay = board::emu::device<board::emu::OverlayDevice>("/dev/overlay");
  struct {
    OMX_CONFIG_ROTATIONTYPE r;
    OMX_U32 redraw;
  } turn{};
  setHeader(&turn.r, sizeof turn.r);
  // Unturned and turned pictures are both tried, four of each, which gives the 8 pushes counted
  // below.
  for (OMX_U32 rotation : {0u, 5u}) {
    turn.r.nRotation = rotation;
    ASSERT_EQ(sink.h->SetConfig(sink.h, OMX_IndexConfigCommonRotate, &turn), OMX_ErrorNone);
    for (int i = 0; i < 4; ++i) Frame();
  }
  ASSERT_EQ(overlay->pushes().size(), 8u);
  for (const auto& push : overlay->pushes()) {
    // This checks where a picture starts. The byte count at the end covers what was actually
    // written, scratch planes included.
    EXPECT_GE(push.addr, region->base + kPreviewEnd);
    EXPECT_LT(push.addr, region->base + region->size);
  }
  EXPECT_EQ(std::count(preview, preview + kPreviewEnd, 0x5a), static_cast<std::ptrdiff_t>(kPreviewEnd));
}

TEST_F(VideoSinkAlone, ConfigurationsItCannotDoAreRefused) {
  OMX_CONFIG_MIRRORTYPE mirror{};
  setHeader(&mirror, sizeof mirror);
  mirror.eMirror = OMX_MirrorHorizontal;
  EXPECT_EQ(sink.h->SetConfig(sink.h, OMX_IndexConfigCommonMirror, &mirror), OMX_ErrorUnsupportedSetting);
  mirror.eMirror = OMX_MirrorVertical;
  EXPECT_EQ(sink.h->SetConfig(sink.h, OMX_IndexConfigCommonMirror, &mirror), OMX_ErrorNone);
  // The mirror value is still the accepted vertical one, so the port index is the sole reason for
  // this refusal.
  mirror.nPortIndex = 1;
  EXPECT_EQ(sink.h->SetConfig(sink.h, OMX_IndexConfigCommonMirror, &mirror), OMX_ErrorBadPortIndex);
  OMX_CONFIG_SCALEFACTORTYPE scale{};
  setHeader(&scale, sizeof scale);
  // Scale factors are 16.16 fixed point, so 0x20000 asks for twice the size; 0x10000 would be no
  // scaling.
  scale.xWidth = scale.xHeight = 0x20000;
  EXPECT_EQ(sink.h->SetConfig(sink.h, OMX_IndexConfigCommonScale, &scale), OMX_ErrorUnsupportedSetting);
  // A zoom window smaller than a quarter of the screen turns zoom off.
  OMX_U32 zoom[7] = {0, 0, 0, 0, 0, 100, 100};
  // The call reports success although zoom ends up off, so the result says nothing and the test
  // has to look into the sink's private record. Without such a record the fallback of 1 makes the
  // check fail instead of reading through null.
  EXPECT_EQ(sink.h->SetConfig(sink.h, OMX_IndexVendorFbSinkZoom, zoom), OMX_ErrorNone);
  EXPECT_EQ(omx_base_private(sink.h)
                ? static_cast<omx_fbdev_sink_component_PrivateType*>(omx_base_private(sink.h))->zoom_on
                : 1u,
            0u);
  EXPECT_EQ(sink.h->GetConfig(sink.h, OMX_IndexConfigCommonMirror, nullptr), OMX_ErrorBadParameter);
}

TEST(VideoSinkInstances, AtMostTwoExist) {
  zeltest::ScopedBoardRoot root;
  omxtest::Handle a, b, c;
  EXPECT_EQ(omx_fbdev_sink_component_Create(a.h), OMX_ErrorNone);
  EXPECT_EQ(omx_fbdev_sink_component_Create(b.h), OMX_ErrorNone);
  // The first two sinks are still alive at this point; the third exceeds the limit.
  EXPECT_EQ(omx_fbdev_sink_component_Create(c.h), OMX_ErrorInsufficientResources);
}

// ---- Both sinks' clock port: its other-port format -----------------------------------

struct ClockFormatCase {
  // Also becomes the suffix of the test's name, so it must be made of characters GoogleTest allows
  // there: letters, digits and underscores.
  const char* sink;
  OMX_ERRORTYPE (*create)(OMX_COMPONENTTYPE*);
  OMX_U32 clock_port;
  OMX_ERRORTYPE refused;  // SetParameter's answer to a record the parameter check refuses
};
// GoogleTest finds this overload by argument type and shows the sink's name in its messages;
// without it a case would be printed as raw bytes.
void PrintTo(const ClockFormatCase& c, std::ostream* os) { *os << c.sink; }

class SinkClockFormat : public ::testing::TestWithParam<ClockFormatCase> {};

TEST_P(SinkClockFormat, OnlyTheClockPortAnswersAndTakesTheFormatWord) {
  const ClockFormatCase& c = GetParam();
  zeltest::ScopedBoardRoot root;
  // The board's sound is set up for the audio sink alone, recognised by its create function.
  if (c.create == omx_alsasink_component_Create) {
    ASSERT_EQ(board_sound_setup(), 0);
  }
  omxtest::Handle sink;
  ASSERT_EQ(c.create(sink.h), OMX_ErrorNone);
  OMX_OTHER_PARAM_PORTFORMATTYPE f{};
  setHeader(&f, sizeof f);
  f.nPortIndex = c.clock_port;
  ASSERT_EQ(sink.h->GetParameter(sink.h, OMX_IndexParamOtherPortFormat, &f), OMX_ErrorNone);
  EXPECT_EQ(f.nPortIndex, c.clock_port);
  EXPECT_EQ(f.eFormat, OMX_OTHER_FormatTime);

  f.eFormat = OMX_OTHER_FormatStats;
  f.nIndex = 5;  // only the format word is taken
  EXPECT_EQ(sink.h->SetParameter(sink.h, OMX_IndexParamOtherPortFormat, &f), OMX_ErrorNone);
  // Reading into a new record ensures that the values checked come from the sink and are not left
  // over from what was sent.
  OMX_OTHER_PARAM_PORTFORMATTYPE got{};
  setHeader(&got, sizeof got);
  got.nPortIndex = c.clock_port;
  ASSERT_EQ(sink.h->GetParameter(sink.h, OMX_IndexParamOtherPortFormat, &got), OMX_ErrorNone);
  EXPECT_EQ(got.eFormat, OMX_OTHER_FormatStats);
  EXPECT_EQ(got.nIndex, 0u);

  // A record of the wrong size changes nothing.
  OMX_OTHER_PARAM_PORTFORMATTYPE bad = f;
  // Four bytes short, with a new format word. The audio sink answers OMX_ErrorNone to this record
  // and the video sink an error, so the return code cannot show whether it was taken; reading
  // Stats back, not Binary, does.
  bad.nSize = sizeof bad - 4;
  bad.eFormat = OMX_OTHER_FormatBinary;
  EXPECT_EQ(sink.h->SetParameter(sink.h, OMX_IndexParamOtherPortFormat, &bad), c.refused);
  EXPECT_EQ(sink.h->GetParameter(sink.h, OMX_IndexParamOtherPortFormat, &bad), OMX_ErrorBadParameter);
  ASSERT_EQ(sink.h->GetParameter(sink.h, OMX_IndexParamOtherPortFormat, &got), OMX_ErrorNone);
  EXPECT_EQ(got.eFormat, OMX_OTHER_FormatStats);

  // The data port has no such record.
  f.nPortIndex = 0;
  // Only the port index differs from the record accepted above, so the refusal concerns the port.
  EXPECT_EQ(sink.h->GetParameter(sink.h, OMX_IndexParamOtherPortFormat, &f), OMX_ErrorBadPortIndex);
  EXPECT_EQ(sink.h->SetParameter(sink.h, OMX_IndexParamOtherPortFormat, &f), OMX_ErrorBadPortIndex);
}

INSTANTIATE_TEST_SUITE_P(Sinks, SinkClockFormat,
                         ::testing::Values(ClockFormatCase{"AlsaSink", omx_alsasink_component_Create,
                                                           ALSASINK_PORT_CLOCK, OMX_ErrorNone},
                                           ClockFormatCase{"VideoSink", omx_fbdev_sink_component_Create,
                                                           FBDEV_SINK_PORT_CLOCK, OMX_ErrorBadParameter}),
                         [](const auto& i) { return std::string(i.param.sink); });

// ---- Volume filter -------------------------------------------------------------------

TEST(VolumeScale, GainIsAFractionTruncatedTowardZero) {
  struct Case {
    float gain;
    int16_t in, out;
  };
  // The cases pin truncation at both signs: 1001 * 0.5 = 500.5 gives 500 and -1001 gives -500,
  // where rounding down would give -501. At 99 percent -32768 becomes -32440.32 and then -32440. A
  // gain of 100 must return the sample unchanged, even at -32768.
  const Case cases[] = {{50, 1001, 500}, {50, -1001, -500},    {100, -32768, -32768}, {0, 32767, 0},
                        {1, 32767, 327}, {99, -32768, -32440}, {100, 12345, 12345}};
  for (const Case& c : cases) {
    int16_t out = 0;
    omx_volume_scale(&c.in, &out, 1, c.gain);
    EXPECT_EQ(out, c.out) << c.gain << " " << c.in;
  }
}

// Tests the filter without states, ports or threads: the per-buffer callback is called directly on
// two headers built on the stack, with the gain set through the public config call.
class VolumeFilter : public zeltest::BoardRootTest {
 protected:
  void SetUp() override { ASSERT_EQ(omx_volume_component_Create(filter.h), OMX_ErrorNone); }
  OMX_ERRORTYPE SetGain(OMX_S32 v) {
    OMX_AUDIO_CONFIG_VOLUMETYPE vol{};
    setHeader(&vol, sizeof vol);
    // The gain is passed on unchecked and the filter's answer returned, so tests can try values
    // outside 0 to 100.
    vol.sVolume.nValue = v;
    return filter.h->SetConfig(filter.h, OMX_IndexConfigAudioVolume, &vol);
  }
  OMX_S32 Gain() {
    OMX_AUDIO_CONFIG_VOLUMETYPE vol{};
    EXPECT_EQ(filter.h->GetConfig(filter.h, OMX_IndexConfigAudioVolume, &vol), OMX_ErrorNone);
    // Each reading also checks that the scale is linear and ends at 100, which gives the returned
    // number its meaning as a percentage.
    EXPECT_EQ(vol.sVolume.nMax, 100);
    EXPECT_EQ(vol.bLinear, OMX_TRUE);
    return vol.sVolume.nValue;
  }
  // Runs the per-buffer work on one buffer pair.
  std::vector<int16_t> Filter(std::vector<int16_t> in) {
    // The output has room for four samples more than the input, filled with 0x7777. Three samples
    // give 6 bytes of input and 14 bytes of output space, so a filled length taken from the
    // allocation would be noticed.
    std::vector<int16_t> out(in.size() + 4, 0x7777);
    OMX_BUFFERHEADERTYPE ib{}, ob{};
    ib.pBuffer = reinterpret_cast<OMX_U8*>(in.data());
    ib.nAllocLen = ib.nFilledLen = static_cast<OMX_U32>(in.size() * 2);
    ob.pBuffer = reinterpret_cast<OMX_U8*>(out.data());
    ob.nAllocLen = static_cast<OMX_U32>(out.size() * 2);
    omx_volume_component_BufferMgmtCallback(filter.h, &ib, &ob);
    // The callback has to mark the input as consumed and report as many bytes as it was given.
    EXPECT_EQ(ib.nFilledLen, 0u);
    EXPECT_EQ(ob.nFilledLen, in.size() * 2);
    out.resize(ob.nFilledLen / 2);
    return out;
  }
  omxtest::Handle filter;
};

TEST_F(VolumeFilter, ScalesBuffersAndRefusesGainsAbove100) {
  EXPECT_EQ(Gain(), 100);
  EXPECT_EQ(Filter({1001, -1001, 32767}), (std::vector<int16_t>{1001, -1001, 32767}));
  ASSERT_EQ(SetGain(50), OMX_ErrorNone);
  // Half of 32767 is 16383.5, which is cut to 16383.
  EXPECT_EQ(Filter({1001, -1001, 32767}), (std::vector<int16_t>{500, -500, 16383}));
  EXPECT_EQ(SetGain(101), OMX_ErrorBadParameter);
  // The refused 101 must not disturb the gain in use.
  EXPECT_EQ(Gain(), 50);
}

TEST_F(VolumeFilter, ANegativeGainIsSilence) {
  ASSERT_EQ(SetGain(-20), OMX_ErrorNone);
  // The two ends are treated differently: a gain below 0 is accepted and stored as 0, whereas one
  // above 100 is refused and the old gain stays.
  EXPECT_EQ(Gain(), 0);
  EXPECT_EQ(Filter({1001, -32768, 32767}), (std::vector<int16_t>{0, 0, 0}));
}

TEST_F(VolumeFilter, ParametersDescribeTwoPcmPorts) {
  OMX_AUDIO_PARAM_PCMMODETYPE pcm{};
  setHeader(&pcm, sizeof pcm);
  ASSERT_EQ(filter.h->GetParameter(filter.h, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorNone);
  EXPECT_EQ(pcm.nChannels, 2u);
  EXPECT_EQ(pcm.nBitPerSample, 16u);
  // The ports are 0 and 1, so 2 is the first index out of range.
  pcm.nPortIndex = 2;
  EXPECT_EQ(filter.h->GetParameter(filter.h, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorBadPortIndex);
  EXPECT_EQ(filter.h->SetConfig(filter.h, OMX_IndexConfigAudioVolume, nullptr), OMX_ErrorBadParameter);
  omxtest::Handle second;
  // The fixture's own filter is alive, and a second one is refused next to it.
  EXPECT_EQ(omx_volume_component_Create(second.h), OMX_ErrorInsufficientResources);
}

}  // namespace
