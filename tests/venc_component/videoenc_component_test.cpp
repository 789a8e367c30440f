// The video encoder component driven by a client that supplies the buffers
// itself: names and parameter rows, headers then pictures with their
// EncodedFrameInfo, key frames, failures, hold, flush, and that every frame
// is reported exactly once whatever becomes of it.
#include <string.h>

#include <algorithm>
#include <thread>

#include "board/emu/ttyprintk.h"
#include "board/emu/vpu_enc.h"
#include "board/emu/vpu_mgr.h"
#include "omx/omx_base_port.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "tests/support/board_root.h"
#include "videoenc_fixture.h"

namespace {

using board::emu::VpuEncoder;
using board::emu::VpuManager;

// Feed draws I420 pictures of this size, 160 * 96 * 3 / 2 = 23040 bytes each. CaptureBuffers::draw
// takes remainders by width - 32 and height - 32 for its moving block, so both values have to stay
// above 32.
constexpr uint32_t kW = 160, kH = 96;
// Feed redraws buffer t % 6, so frame 8 paints over the picture of frame 2. A test must not send
// frame t before frame t - 6 is finished.
constexpr int kCaptureBuffers = 6;

// Value-initialises the structure before setHeader fills in its size, so nPortIndex starts at 0
// and callers that leave it alone address the input port.
template <typename T>
T with_header() {
  T t{};
  setHeader(&t, sizeof t);
  return t;
}

// Order matters here: Build, then Start, then frames. TearDown stops and deinitialises the
// component while client and caps still exist, because gtest destroys the fixture's members only
// afterwards. The ASSERTs inside the helpers return from the helper alone, so a test body carries
// on after one of them fails.
class VideoEnc : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    ZEL_Camera_Config_Set_Default();
    omx_videoenc_set_timing(2000, 0, 1000);
  }
  void TearDown() override {
    // Stop returns the port buffers and reaches Loaded before the component is deinitialised. A
    // failed ASSERT in it does not skip the two lines below.
    Stop();
    if (h_->pComponentPrivate) h_->ComponentDeInit(h_);
    free(h_);
  }

  OMX_COMPONENTTYPE* h() { return h_; }
  omx_videoenc_component_PrivateType* priv() {
    return static_cast<omx_videoenc_component_PrivateType*>(h_->pComponentPrivate);
  }
  std::shared_ptr<VpuEncoder> vpu() { return board::emu::device<VpuEncoder>("/dev/vpu_enc"); }
  // Tests compare this count before and after a step, so reports made earlier by the same test do
  // not matter.
  size_t manager_reports() { return board::emu::device<VpuManager>("/dev/vpu_mgr")->totals().size(); }

  void Build(const char* name = VIDEO_ENCODER_NAME_0) {
    ASSERT_EQ(omx_videoenc_component_Constructor(h_, const_cast<char*>(name)), OMX_ErrorNone);
    // The client's address is the application pointer that its static callbacks cast back to
    // Client. It has to be registered before the first command, or the events of that command are
    // not recorded.
    ASSERT_EQ(h_->SetCallbacks(h_, client.callbacks(), &client), OMX_ErrorNone);
    // What the camera client sets before the start.
    auto def = with_header<OMX_PARAM_PORTDEFINITIONTYPE>();
    def.nPortIndex = 0;
    // The definition is read first and then changed, so the fields not set below go back with the
    // component's own values.
    ASSERT_EQ(h_->GetParameter(h_, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    def.format.video.nFrameWidth = kW;
    def.format.video.nFrameHeight = kH;
    def.format.video.nBitrate = 256 * 1024;
    // A plain frame count, not 16.16 fixed point: the encoder info read after a start shows 30
    // again.
    def.format.video.xFramerate = 30;
    ASSERT_EQ(h_->SetParameter(h_, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  }
  void SetU32(OMX_U32 index, OMX_U32 value) {
    ASSERT_EQ(h_->SetParameter(h_, static_cast<OMX_INDEXTYPE>(index), &value), OMX_ErrorNone);
  }

  // Loaded -> Idle -> Executing with the client's buffers; the outputs are
  // handed to the encoder (and back again after each use) unless held back.
  void Start(bool give_outputs = true) {
    // The command is sent before the buffers exist and awaited after the loop, since a component
    // completes Loaded to Idle only once its ports are populated. Waiting here at once would run
    // into the timeout.
    ASSERT_EQ(h_->SendCommand(h_, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    for (int i = 0; i < 4; ++i) {
      OMX_BUFFERHEADERTYPE* b = nullptr;
      ASSERT_EQ(h_->AllocateBuffer(h_, &b, 0, nullptr, VIDEO_ENCODER_INPUT_BUFFER_SIZE), OMX_ErrorNone);
      inputs_.push_back(b);
      // Puts the new header into the client's stock of free inputs, from which Feed takes one per
      // frame. Without this the first Feed would wait in vain.
      client.GiveEmptied(b);
      ASSERT_EQ(h_->AllocateBuffer(h_, &b, 1, nullptr, VIDEO_ENCODER_OUTPUT_BUFFER_SIZE), OMX_ErrorNone);
      outputs_.push_back(b);
    }
    ASSERT_TRUE(client.WaitCmd(OMX_StateIdle));
    ASSERT_TRUE(client.WaitEvent(OMX_EventDynamicResourcesAvailable, 0, 0));
    ASSERT_EQ(h_->SendCommand(h_, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(OMX_StateExecuting));
    if (give_outputs) GiveOutputs(outputs_);
  }
  void GiveOutputs(const std::vector<OMX_BUFFERHEADERTYPE*>& v) {
    // Set before the first buffer is handed over: an output that came back while refill was still
    // null would be kept in the client's filled list and drop out of circulation.
    client.refill = h_;
    for (OMX_BUFFERHEADERTYPE* b : v) ASSERT_EQ(h_->FillThisBuffer(h_, b), OMX_ErrorNone);
  }
  void GiveAllOutputs() { GiveOutputs(outputs_); }
  // The client never clears its event list, so the Idle completion from Start still counts, and
  // waiting for just one would succeed at once. The count of 2 also means that this helper fits
  // one stop per test.
  void ToIdle() {
    // Outputs returned during the stop now stay with the client instead of going straight back to
    // the encoder.
    client.refill = nullptr;
    ASSERT_EQ(h_->SendCommand(h_, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    // Idle reached after Executing: the second Idle completion.
    ASSERT_TRUE(client.WaitEvent(OMX_EventCmdComplete, OMX_CommandStateSet, OMX_StateIdle, 2));
  }
  void Stop() {
    // Makes a second call harmless: inputs_ is emptied below, so TearDown does nothing more after
    // a test that stopped by itself. It also covers tests that never built the component or never
    // allocated buffers.
    if (!h_->pComponentPrivate || inputs_.empty()) return;
    OMX_STATETYPE s;
    h_->GetState(h_, &s);
    if (s == OMX_StateExecuting) ToIdle();
    // As on the way up, the command goes first and its completion is awaited last, because Idle to
    // Loaded finishes only when the buffers have been freed.
    ASSERT_EQ(h_->SendCommand(h_, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
    for (OMX_BUFFERHEADERTYPE* b : inputs_) h_->FreeBuffer(h_, 0, b);
    for (OMX_BUFFERHEADERTYPE* b : outputs_) h_->FreeBuffer(h_, 1, b);
    inputs_.clear();
    outputs_.clear();
    ASSERT_TRUE(client.WaitCmd(OMX_StateLoaded));
  }

  // Sends frame t, captured into buffer t % kCaptureBuffers.
  void Feed(int t) {
    // Blocks until the encoder returns an input header and yields null after kWait. Four headers
    // circulate, so a fifth frame waits until an earlier one has been let go.
    OMX_BUFFERHEADERTYPE* b = client.TakeEmptied();
    ASSERT_NE(b, nullptr);
    const int index = t % kCaptureBuffers;
    // The picture is painted before the header is handed over. The port buffer carries only the
    // description with the physical address, so the pixels must already be in place when the
    // encoder follows it.
    caps.draw(index, t);
    vetest::write_frame_info(b->pBuffer, caps.phys(index), static_cast<uint8_t>(index), t);
    // This is the size of the picture in the capture buffer, not the number of bytes written to
    // the port buffer.
    b->nFilledLen = caps.size();
    b->nOffset = 0;
    b->nFlags = 0;
    // The stamp identifies the frame in the outputs: 99 belongs to frame 3.
    b->nTimeStamp = t * 33;
    ASSERT_EQ(h_->EmptyThisBuffer(h_, b), OMX_ErrorNone);
  }
  // Frames 0..n-1, each finished before the next goes in.
  void FeedInTurn(int from, int to) {
    // WaitDone counts all frames finished since the test began, so from must equal the number
    // already sent. After frames 0 to 7, FeedInTurn(8, 14) first waits for a total of 9; a gap in
    // the numbering would end in a timeout.
    for (int t = from; t < to; ++t) {
      Feed(t);
      ASSERT_TRUE(client.WaitDone(static_cast<size_t>(t + 1))) << t;
    }
  }
  // The list Done() should give for these frames, in order. Indices(4, 8) is 4, 5, 0, 1.
  static std::vector<OMX_U32> Indices(int from, int to) {
    std::vector<OMX_U32> v;
    for (int t = from; t < to; ++t) v.push_back(static_cast<OMX_U32>(t % kCaptureBuffers));
    return v;
  }

  vetest::Client client;
  vetest::CaptureBuffers caps{kW, kH, kCaptureBuffers};

 private:
  // Zeroed memory matters: Stop and TearDown read a null pComponentPrivate as "no component
  // constructed".
  OMX_COMPONENTTYPE* h_ = static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE)));
  std::vector<OMX_BUFFERHEADERTYPE*> inputs_, outputs_;
};

// ---- Construction and parameters ---------------------------------------------

struct NameCase {
  const char* name;
  OMX_ERRORTYPE result;
  // Channel and mode are compared only for names that are accepted; in the refused rows they are
  // fillers.
  OMX_U32 channel;
  OMX_U32 mode;
};

TEST_F(VideoEnc, NamesGiveChannelAndMode) {
  const NameCase cases[] = {
      {"OMX.zel.video_encoder_0", OMX_ErrorNone, 0, 0},
      {"OMX.zel.video_encoder_1", OMX_ErrorNone, 1, 0},
      {"OMX.zel.video_encoder_2", OMX_ErrorNone, 2, 0},
      {"OMX.zel.video_encoder_3", OMX_ErrorNone, 3, 0},
      {"OMX.video_encoder.mpeg4", OMX_ErrorNone, 0, 4},
      {"OMX.zel.video_encoder_4", OMX_ErrorInvalidComponentName, 0, 0},
      {"OMX.zel.video_encoder", OMX_ErrorInvalidComponentName, 0, 0},
  };
  for (const NameCase& c : cases) {
    OMX_COMPONENTTYPE* x = static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE)));
    // The count is taken afresh for each row, so it must rise by one for a live component and be
    // back here after ComponentDeInit or a refused name.
    const int before = omx_videoenc_instance_count();
    EXPECT_EQ(omx_videoenc_component_Constructor(x, const_cast<char*>(c.name)), c.result) << c.name;
    if (c.result == OMX_ErrorNone) {
      auto* p = static_cast<omx_videoenc_component_PrivateType*>(x->pComponentPrivate);
      EXPECT_EQ(p->channel, c.channel) << c.name;
      EXPECT_EQ(p->codec_mode, c.mode) << c.name;
      EXPECT_EQ(omx_videoenc_instance_count(), before + 1);
      x->ComponentDeInit(x);
    } else {
      EXPECT_EQ(x->pComponentPrivate, nullptr);
    }
    EXPECT_EQ(omx_videoenc_instance_count(), before) << c.name;
    free(x);
  }
}

TEST_F(VideoEnc, Mpeg4NameAnnouncesMpeg4AndRolesAnswer) {
  Build(VIDEO_ENCODER_NAME_MPEG4);
  auto def = with_header<OMX_PARAM_PORTDEFINITIONTYPE>();
  def.nPortIndex = 1;
  ASSERT_EQ(h()->GetParameter(h(), OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  EXPECT_STREQ(def.format.video.cMIMEType, "video/mpeg4");
  EXPECT_EQ(def.format.video.eCompressionFormat, OMX_VIDEO_CodingMPEG4);
  EXPECT_EQ(def.nBufferSize, VIDEO_ENCODER_OUTPUT_BUFFER_SIZE);
  // Build changed the bit rate of port 0 only, so port 1 still shows its default of 8 * 1048576.
  EXPECT_EQ(def.format.video.nBitrate, 8388608u);  // the configuration record's default
  EXPECT_EQ(priv()->vpu_codec, VIDEO_ENCODER_VPU_MPEG4);

  auto m = with_header<OMX_VIDEO_PARAM_MPEG4TYPE>();
  m.nPortIndex = 1;
  ASSERT_EQ(h()->GetParameter(h(), OMX_IndexParamVideoMpeg4, &m), OMX_ErrorNone);
  EXPECT_EQ(m.bGov, OMX_TRUE);
  EXPECT_EQ(m.nPFrames, 11u);
  EXPECT_EQ(m.eProfile, 1u);
  EXPECT_EQ(m.eLevel, 1u);
  m.nPortIndex = 0;
  EXPECT_EQ(h()->GetParameter(h(), OMX_IndexParamVideoMpeg4, &m), OMX_ErrorBadPortIndex);

  auto role = with_header<OMX_PARAM_COMPONENTROLETYPE>();
  ASSERT_EQ(h()->GetParameter(h(), OMX_IndexParamStandardComponentRole, &role), OMX_ErrorNone);
  EXPECT_STREQ(reinterpret_cast<char*>(role.cRole), "video_encoder.mpeg4");
  OMX_U8 name[OMX_MAX_STRINGNAME_SIZE];
  EXPECT_EQ(h()->ComponentRoleEnum(h(), name, 0), OMX_ErrorNone);
  EXPECT_STREQ(reinterpret_cast<char*>(name), "video_encoder.avc");
  EXPECT_EQ(h()->ComponentRoleEnum(h(), name, 1), OMX_ErrorUnsupportedIndex);
}

TEST_F(VideoEnc, ParameterRows) {
  Build();
  // The port definition leaves the fixed stride word, the frame height as
  // slice height and description-sized buffers.
  auto def = with_header<OMX_PARAM_PORTDEFINITIONTYPE>();
  ASSERT_EQ(h()->GetParameter(h(), OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  EXPECT_EQ(def.format.video.nFrameWidth, kW);
  EXPECT_EQ(def.format.video.nSliceHeight, kH);
  EXPECT_EQ(def.format.video.nStride, 12);
  EXPECT_EQ(def.format.video.nBitrate, 256u * 1024);
  EXPECT_EQ(def.nBufferSize, VIDEO_ENCODER_INPUT_BUFFER_SIZE);

  auto fmt = with_header<OMX_VIDEO_PARAM_PORTFORMATTYPE>();
  fmt.nPortIndex = 0;
  ASSERT_EQ(h()->GetParameter(h(), OMX_IndexParamVideoPortFormat, &fmt), OMX_ErrorNone);
  EXPECT_EQ(fmt.eColorFormat, 20);
  // Changing the colour format through the port format index must show in the port definition too,
  // which is read again below.
  fmt.eColorFormat = static_cast<OMX_COLOR_FORMATTYPE>(21);
  ASSERT_EQ(h()->SetParameter(h(), OMX_IndexParamVideoPortFormat, &fmt), OMX_ErrorNone);
  ASSERT_EQ(h()->GetParameter(h(), OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  EXPECT_EQ(def.format.video.eColorFormat, 21);
  fmt.nPortIndex = 2;
  EXPECT_EQ(h()->GetParameter(h(), OMX_IndexParamVideoPortFormat, &fmt), OMX_ErrorBadPortIndex);
  EXPECT_EQ(h()->SetParameter(h(), OMX_IndexParamVideoPortFormat, &fmt), OMX_ErrorBadPortIndex);

  auto init = with_header<OMX_PORT_PARAM_TYPE>();
  ASSERT_EQ(h()->GetParameter(h(), OMX_IndexParamVideoInit, &init), OMX_ErrorNone);
  EXPECT_EQ(init.nPorts, 2u);
  EXPECT_EQ(init.nStartPortNumber, 0u);
  // A wrong header is refused, not answered with success.
  init.nSize = 8;
  EXPECT_EQ(h()->GetParameter(h(), OMX_IndexParamVideoInit, &init), OMX_ErrorBadParameter);
  EXPECT_EQ(h()->GetParameter(h(), OMX_IndexParamVideoInit, nullptr), OMX_ErrorBadParameter);
  EXPECT_EQ(h()->SetParameter(h(), OMX_IndexParamVideoInit, nullptr), OMX_ErrorBadParameter);

  auto role = with_header<OMX_PARAM_COMPONENTROLETYPE>();
  ASSERT_EQ(h()->GetParameter(h(), OMX_IndexParamStandardComponentRole, &role), OMX_ErrorNone);
  EXPECT_STREQ(reinterpret_cast<char*>(role.cRole), "");
  // The role starts empty. The avc role is refused, while the mpeg4 role is taken and switches
  // codec_mode.
  strcpy(reinterpret_cast<char*>(role.cRole), "video_encoder.avc");
  EXPECT_EQ(h()->SetParameter(h(), OMX_IndexParamStandardComponentRole, &role), OMX_ErrorBadParameter);
  strcpy(reinterpret_cast<char*>(role.cRole), "video_encoder.mpeg4");
  ASSERT_EQ(h()->SetParameter(h(), OMX_IndexParamStandardComponentRole, &role), OMX_ErrorNone);
  EXPECT_EQ(priv()->codec_mode, VIDEO_ENCODER_MODE_MPEG4);

  // Setting 1 and then 2 makes vpu_codec change at least once, so the check does not depend on the
  // codec the role left behind.
  SetU32(0x7f000036, 1);
  EXPECT_EQ(priv()->vpu_codec, VIDEO_ENCODER_VPU_H264);
  SetU32(0x7f000036, 2);
  EXPECT_EQ(priv()->vpu_codec, VIDEO_ENCODER_VPU_MPEG4);
  SetU32(0x7f00003b, 45);
  EXPECT_EQ(priv()->key_interval, 45u);
  // 2 * 1048576 / 1024 gives the 2048 expected below.
  SetU32(0x7f000055, 2 * 1048576);  // bit/s, kept in kbit/s
  EXPECT_EQ(priv()->bit_rate, 2048u);
  SetU32(0x7f000031, 1);
}

TEST_F(VideoEnc, StartAndStopLeaveVpuMarkersAndTheEncoderInfo) {
  Build(VIDEO_ENCODER_NAME_2);  // every channel but 0 writes the VPU_1 markers
  Start();
  ZEL_EncoderInfo info{};
  ASSERT_EQ(h()->GetParameter(h(), static_cast<OMX_INDEXTYPE>(0x7f000033), &info), OMX_ErrorNone);
  EXPECT_EQ(info.nFrameRate, 30u);
  EXPECT_EQ(info.nWidth, kW);
  EXPECT_EQ(info.nHeight, kH);
  EXPECT_EQ(priv()->bit_rate, 256u);     // the port's bit rate in kbit/s
  EXPECT_EQ(priv()->key_interval, 30u);  // none set: the frame rate
  // Stopped here rather than in TearDown, so that the DEINIT markers are written before the
  // comparison. The list is compared whole, so a missing, repeated or extra line fails.
  Stop();
  EXPECT_EQ(board::emu::device<board::emu::TtyPrintk>("/dev/ttyprintk")->writes(),
            (std::vector<std::string>{"@@@@ [VPU_1 INIT START]\n", "@@@@ [VPU_1 INIT FINISH]\n",
                                      "@@@@ [VPU_1 DEINIT START]\n", "@@@@ [VPU_1 DEINIT FINISH]\n"}));
}

// ---- Encoding ----------------------------------------------------------------------

struct CodecCase {
  const char* name;
  // 2 selects MPEG-4. The H.264 row uses 0, whereas ParameterRows selects the same codec with 1.
  OMX_U32 codec_word;  // SetParameter 0x7f000036
};
// gtest finds this by name and prints the codec instead of the raw bytes of the structure.
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class VideoEncCodec : public VideoEnc, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(VideoEncCodec, HeadersThenPicturesWithTheFramesSensorDataEachFrameReportedOnce) {
  Build();
  // Has to come before Start, because the VPU is initialised on the way to Idle.
  SetU32(0x7f000036, GetParam().codec_word);
  Start();
  FeedInTurn(0, 4);
  // A frame's completion event and its output buffer arrive through separate callbacks, so the
  // outputs are awaited on their own. The size check then rules out a surplus one.
  ASSERT_TRUE(client.WaitOutputs(4));
  std::vector<vetest::Output> out = client.Outputs();
  ASSERT_EQ(out.size(), 4u);
  // The first frame yields the headers only.
  EXPECT_EQ(out[0].flags, 0x90u);
  EXPECT_EQ(out[0].stamp, 0);
  const std::string& hdr = out[0].data;
  ASSERT_GT(hdr.size(), 8u);
  if (GetParam().codec_word == 2) {
    // The explicit lengths keep the leading zero bytes, at which a plain C string would end. 0xb6
    // is the MPEG-4 start code of a picture, so its absence shows that no picture was sent along
    // with the header.
    EXPECT_EQ(hdr.substr(0, 3), std::string("\0\0\1", 3));  // one sequence header
    EXPECT_EQ(hdr.find(std::string("\0\0\1\xb6", 4)), std::string::npos);
  } else {
    EXPECT_EQ(hdr.substr(0, 5), std::string("\0\0\0\1\x67", 5));  // SPS, then the PPS right behind it
    EXPECT_NE(hdr.find(std::string("\0\0\0\1\x68", 5)), std::string::npos);
  }
  // The pictures: the first one is intra as the VPU made it.
  EXPECT_EQ(out[1].flags, OMX_BUFFERFLAG_ENDOFFRAME | OMX_BUFFERFLAG_SYNCFRAME);
  EXPECT_EQ(out[2].flags, OMX_BUFFERFLAG_ENDOFFRAME);
  EXPECT_EQ(out[3].flags, OMX_BUFFERFLAG_ENDOFFRAME);
  // Starts at 1 because output 0 holds the headers and has no frame description. One output per
  // frame makes the output index the frame number.
  for (int t = 1; t < 4; ++t) {
    const vetest::Output& o = out[t];
    EXPECT_EQ(o.stamp, t * 33);
    EXPECT_FALSE(o.data.empty());
    // EncodedFrameInfo byte for byte: the frame's time, GPS record and samples.
    const int n = vetest::frame_samples(t);
    // The sample count is 1 + t % 3, so frames 1, 2 and 3 carry 2, 3 and 1. Checking the size
    // first keeps the comparisons below inside the string: time at byte 4, GPS at 40, count at
    // 128, samples from 129.
    ASSERT_EQ(o.info.size(), ENCODED_FRAME_INFO_FIXED_SIZE + n * sizeof(GSensorSample));
    RtcTime rtc = vetest::frame_time(t);
    GpsRecord gps = vetest::frame_gps(t);
    EXPECT_EQ(memcmp(o.info.data() + 4, &rtc, sizeof rtc), 0) << t;
    EXPECT_EQ(memcmp(o.info.data() + 40, &gps, sizeof gps), 0) << t;
    EXPECT_EQ(static_cast<uint8_t>(o.info[128]), n);
    for (int k = 0; k < n; ++k) {
      GSensorSample s = vetest::frame_sample(t, k);
      EXPECT_EQ(memcmp(o.info.data() + 129 + k * sizeof s, &s, sizeof s), 0) << t << " " << k;
    }
  }
  // Comparing the whole list catches a frame reported twice, left out or out of order.
  EXPECT_EQ(client.Done(), Indices(0, 4));
  EXPECT_EQ(client.Count(OMX_EventVendorVpuFailed), 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoEncCodec, ::testing::Values(CodecCase{"H264", 0}, CodecCase{"MPEG4", 2}),
                         [](const auto& i) { return std::string(i.param.name); });

// At this bit rate every picture lands at the ring base: the next one is
// made only once the consumer has given the last output back.
TEST_F(VideoEnc, PicturesStayReadableWhileTheConsumerHoldsThem) {
  Build();
  Start(false);
  GiveAllOutputs();
  // GiveOutputs has just set refill, so it is cleared again before the first frame; otherwise the
  // callback would return each output at once and nothing would be held.
  client.refill = nullptr;  // the test hands each output back itself
  // Uses up all four input headers without waiting, so the encoder has further frames at hand
  // while an output is held.
  for (int t = 0; t < 4; ++t) Feed(t);
  for (size_t k = 1; k <= 4; ++k) {
    ASSERT_TRUE(client.WaitOutputs(k)) << k;
    // Time for an encoder that did not wait to overwrite what is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const vetest::Output o = client.Outputs()[k - 1];
    uint32_t addr;
    memcpy(&addr, o.info.data(), 4);
    // o.data was copied when the output arrived. Comparing it with the ring memory at the same
    // address shows whether a later picture has been written over it.
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(static_cast<uintptr_t>(addr)), o.data.data(), o.data.size()), 0)
        << k;
    EXPECT_EQ(client.Done().size(), k);  // the next frame waits with the encoder
    std::vector<OMX_BUFFERHEADERTYPE*> held = client.TakeFilled();
    // One buffer is held while the encoder still has the other three, so a shortage of output
    // buffers is not what keeps the next frame back.
    ASSERT_EQ(held.size(), 1u);
    held[0]->nFilledLen = 0;
    ASSERT_EQ(h()->FillThisBuffer(h(), held[0]), OMX_ErrorNone);
  }
  EXPECT_EQ(client.Done(), Indices(0, 4));
}

TEST_F(VideoEnc, KeyFramesAtTheIntervalAndOnRequest) {
  Build();
  SetU32(0x7f00003b, 5);
  Start();
  FeedInTurn(0, 8);
  OMX_S32 request[3] = {0, 1, 1};
  // Sent when frames 0 to 7 are finished, so the request can only affect frame 8, the next one in.
  ASSERT_EQ(h()->SetConfig(h(), static_cast<OMX_INDEXTYPE>(0x7f000043), request), OMX_ErrorNone);
  FeedInTurn(8, 14);
  ASSERT_TRUE(client.WaitOutputs(14));
  std::vector<int> keys;
  std::vector<vetest::Output> out = client.Outputs();
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i].flags & OMX_BUFFERFLAG_SYNCFRAME) keys.push_back(static_cast<int>(i));
  // Pictures 1, 6, 11 by the interval; 8 on request, the interval unchanged.
  EXPECT_EQ(keys, (std::vector<int>{1, 6, 8, 11}));
}

TEST_F(VideoEnc, FailingPictureIsEncodedAfterReinitialisationAndReportedOnce) {
  Build();
  Start();
  FeedInTurn(0, 3);
  // Read after the start, so the difference below counts only what the failure causes.
  const size_t reports = manager_reports();
  // Arms a single failure, which the picture call for frame 3 meets; the calls after it succeed
  // again.
  vpu()->fail_next(VPU_ENC_PICTURE, -1);
  FeedInTurn(3, 6);
  ASSERT_TRUE(client.WaitOutputs(6));
  std::vector<vetest::Output> out = client.Outputs();
  ASSERT_EQ(out.size(), 6u);
  // Frame 3 was not lost: its picture comes from the new instance, intra.
  EXPECT_EQ(out[3].stamp, 3 * 33);
  EXPECT_EQ(out[3].flags, OMX_BUFFERFLAG_ENDOFFRAME | OMX_BUFFERFLAG_SYNCFRAME);
  EXPECT_EQ(out[4].flags, OMX_BUFFERFLAG_ENDOFFRAME);
  // The old instance closed, a new one opened; the new headers are not sent on.
  EXPECT_EQ(manager_reports(), reports + 2);
  for (size_t i = 1; i < out.size(); ++i) EXPECT_FALSE(out[i].flags & OMX_BUFFERFLAG_CODECCONFIG);
  EXPECT_EQ(client.Done(), Indices(0, 6));
}

TEST_F(VideoEnc, PictureHeldBackByTheVpuIsConsumedWithoutOutputOrNewInstance) {
  Build();
  Start();
  FeedInTurn(0, 2);
  const size_t reports = manager_reports();
  // This result is handled differently from the -1 used above: frame 2 is finished without a
  // picture, and the instance stays open. Four frames thus leave three outputs: headers, picture 1
  // and picture 3.
  vpu()->fail_next(VPU_ENC_PICTURE, VPU_RESULT_DELAY_FRAME);
  FeedInTurn(2, 4);
  ASSERT_TRUE(client.WaitOutputs(3));
  std::vector<vetest::Output> out = client.Outputs();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].stamp, 3 * 33);  // frame 2 left no picture; frame 3 was encoded
  EXPECT_EQ(manager_reports(), reports);
  EXPECT_EQ(client.Done(), Indices(0, 4));
}

TEST_F(VideoEnc, VpuThatCannotBeReinitialisedLeavesFramesDroppedEachReportedOnce) {
  Build();
  Start();
  FeedInTurn(0, 2);
  vpu()->fail_next(VPU_ENC_PICTURE, -1);
  // The second armed failure hits the attempt to recover from the first, so no working instance is
  // left for frames 2 to 5. FeedInTurn can still finish only because dropped frames are reported
  // too.
  vpu()->fail_next(VPU_ENC_INIT, -1);
  FeedInTurn(2, 6);
  EXPECT_TRUE(client.WaitEvent(OMX_EventVendorVpuFailed, 0, 0));
  // The headers from frame 0 and the picture of frame 1.
  EXPECT_EQ(client.Outputs().size(), 2u);
  EXPECT_EQ(client.Done(), Indices(0, 6));
}

TEST_F(VideoEnc, InitFailureRaisesVpuFailedAndLeavesTheComponentLoaded) {
  Build();
  vpu()->fail_next(VPU_ENC_INIT, -1);
  // No buffers are allocated, since the failure comes before the component waits for them. inputs_
  // therefore stays empty, and TearDown goes straight to ComponentDeInit.
  ASSERT_EQ(h()->SendCommand(h(), OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitEvent(OMX_EventVendorVpuFailed, 0, 0));
  OMX_STATETYPE s;
  h()->GetState(h(), &s);
  EXPECT_EQ(s, OMX_StateLoaded);
  EXPECT_EQ(client.Count(OMX_EventCmdComplete), 0u);
  EXPECT_EQ(omx_videoenc_vpu_open_count(), 0);
}

TEST_F(VideoEnc, HoldDropsFramesEachReportedOnce) {
  Build();
  Start();
  FeedInTurn(0, 2);
  uint8_t stop[160] = {};
  const OMX_U32 hold = 1;
  // The hold word is the only part of the block that is set; memcpy writes it at its byte offset
  // whatever the alignment.
  memcpy(stop + ZEL_STOP_RECORD_HOLD_OFFSET, &hold, sizeof hold);
  ASSERT_EQ(h()->SetConfig(h(), static_cast<OMX_INDEXTYPE>(0x7f00000f), stop), OMX_ErrorNone);
  FeedInTurn(2, 5);
  EXPECT_EQ(client.Outputs().size(), 2u);
  EXPECT_EQ(client.Done(), Indices(0, 5));
}

// Frames that leave without being encoded: handed back by a flush (held or
// still queued), or met after Executing.
TEST_F(VideoEnc, FramesLeavingByFlushOrOutsideExecutingAreReportedOnce) {
  Build();
  Start(false);  // no output buffer: the frames wait in the encoder
  for (int t = 0; t < 3; ++t) Feed(t);
  ASSERT_EQ(h()->SendCommand(h(), OMX_CommandFlush, 0, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitEvent(OMX_EventCmdComplete, OMX_CommandFlush, 0));
  ASSERT_TRUE(client.WaitDone(3));
  // Three headers came back through the flush, and the fourth had never left the client.
  EXPECT_EQ(client.EmptiedCount(), 4u);
  // Frames queued when the graph stops, then frames sent in Idle.
  Feed(3);
  Feed(4);
  ToIdle();
  ASSERT_TRUE(client.WaitDone(5));
  // Outputs are available from here on, so frame 5 goes unencoded because of the Idle state and
  // not for want of a buffer.
  GiveAllOutputs();
  Feed(5);
  ASSERT_TRUE(client.WaitDone(6));
  // The outputs come back before the client frees them.
  client.refill = nullptr;
  ASSERT_EQ(h()->SendCommand(h(), OMX_CommandFlush, 1, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitEvent(OMX_EventCmdComplete, OMX_CommandFlush, 1));
  std::vector<OMX_U32> done = client.Done();
  // Frames leave by different routes here, so only the set is compared. A duplicate or missing
  // index still shows after sorting.
  std::sort(done.begin(), done.end());
  std::vector<OMX_U32> want = Indices(0, 6);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(done, want);
  // Buffers returned by the flush have no filled bytes, and the client records only outputs with
  // nFilledLen above 0.
  EXPECT_TRUE(client.Outputs().empty());
}

}  // namespace
