// The video decoder component driven as the player's client and demuxer
// drive it: samples of ffmpeg-made movies (read by the recorded-file
// demuxer) go into its input port, frame descriptors come out; every
// picture in physical memory equals ffmpeg's decoding, in display order,
// with the frame count, and no frame buffer is released twice or while it
// may still be shown. A decode error or a command that never completes
// costs the pictures up to the next key frame, nothing more. Captures write
// JPEG files that djpeg reads silently and that show the frame.
#include "player/components/omx_cdkvdec_component.h"

#include "board/emu/vpu_mgr.h"
#include "tests/support/board_root.h"
#include "tests/support/jpeg_judge.h"
#include "tests/vdec_component/vdec_harness.h"

namespace {

using vdectest::Codec;

using vdectest::range;

class VdecComponent : public zeltest::BoardRootTest, public vdectest::Harness {
 protected:
  void SetUp() override { Begin(); }
  void TearDown() override { End(); }
  void Load(Codec c, int frames) { Harness::Load(root.dir(), c, frames); }
};

class VdecComponentStreams : public VdecComponent, public ::testing::WithParamInterface<Codec> {};

TEST_P(VdecComponentStreams, EveryPictureAsFfmpegDecodesIt) {
  const int kFrames = 20;
  Load(GetParam(), kFrames);
  Start();
  Play();
  ExpectFrames(range(0, kFrames));
  EXPECT_EQ(CountEvents(OMX_EventPortSettingsChanged), 1);
  OMX_U32 picture[OMX_CDKVDEC_PICTURE_WORDS] = {};
  ASSERT_EQ(h_->GetConfig(h_, static_cast<OMX_INDEXTYPE>(OMX_CDKVDEC_IndexPicture), picture), OMX_ErrorNone);
  EXPECT_EQ(picture[2] - picture[15], vdectest::kW);
  EXPECT_EQ(picture[3] - picture[13], vdectest::kH);
  OMX_U32 intra[2] = {};
  ASSERT_EQ(h_->GetConfig(h_, static_cast<OMX_INDEXTYPE>(OMX_CDKVDEC_IndexLastIntra), intra), OMX_ErrorNone);
  // Key frames every 8 pictures at 10 per second (with B pictures the
  // encoder places them as it likes).
  if (GetParam() != Codec::h264_bframes) {
    EXPECT_EQ(intra[0], 1600u);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, VdecComponentStreams,
                         ::testing::Values(Codec::h264, Codec::h264_bframes, Codec::mpeg4, Codec::div3),
                         [](const auto& i) { return std::string(vdectest::codec_name(i.param)); });

// Too little frame memory for the display delay: the decoder gets the
// oldest held buffer back early and every picture still comes out.
TEST_F(VdecComponent, FewFrameBuffersStillGiveEveryPicture) {
  Load(Codec::h264, 12);
  // Room for the minimum count (two) only.
  board::emu::device<board::emu::VpuManager>("/dev/vpu_mgr")->set_free_memory(2 * 160 * 128 * 3 / 2 + 4096);
  Start();
  Play();
  ExpectFrames(range(0, 12));
  EXPECT_EQ(dev()->frame_buffer_count(), 2u);
}

// A restart in the middle (a seek at normal speed): the held buffers go
// back but the shown one, and decoding goes on from the key frame.
TEST_F(VdecComponent, RestartAtAKeyFrameKeepsEveryPicture) {
  Load(Codec::h264, 16);
  Start();
  for (size_t i = 0; i < stream_.samples.size(); ++i)
    Feed(stream_.samples[i], i == 0 || i == 8 ? OMX_BUFFERFLAG_STARTTIME : 0, true);
  Feed(vdectest::Sample{}, OMX_BUFFERFLAG_EOS, false);
  {
    std::unique_lock<std::mutex> lock(m_);
    ASSERT_TRUE(cv_.wait_for(lock, vdectest::kWait, [&] { return eos_; }));
  }
  ExpectFrames(range(0, 16));
}

// Fast scan as the demuxer does it: key frames only, each one a restart at
// twice the speed; every one is shown with its own time.
TEST_F(VdecComponent, ScanShowsEachKeyFrame) {
  Load(Codec::h264, 24);
  Start();
  for (size_t i : {0, 8, 16}) {
    vdectest::Sample s = stream_.samples[i];
    Feed(s, OMX_BUFFERFLAG_STARTTIME, true, 2.0f);
  }
  Feed(vdectest::Sample{}, OMX_BUFFERFLAG_EOS, false);
  {
    std::unique_lock<std::mutex> lock(m_);
    ASSERT_TRUE(cv_.wait_for(lock, vdectest::kWait, [&] { return eos_; }));
  }
  ExpectFrames({0, 8, 16});
  EXPECT_EQ(CountEvents(OMX_CDKVDEC_EventNextInput), 0);
  EXPECT_EQ(dev()->buffers_shown(), 2u) << "each seek gave back all but the picture shown before it";
}

// A picture the VPU cannot decode, or a decode command that never
// completes: that sample is lost and pictures resume at the next key frame.
class VdecComponentFaults : public VdecComponent, public ::testing::WithParamInterface<bool> {};

TEST_P(VdecComponentFaults, PlaybackGoesOnAtTheNextKeyFrame) {
  const bool time_out = GetParam();
  Load(Codec::h264, 20);
  if (time_out) vdec_set_poll_timeout_ms(200);
  Start();
  Play(
      [&](size_t i) {
        if (i != 3) return;
        if (time_out)
          dev()->drop_next(VPU_DEC_DECODE);
        else
          dev()->corrupt_next_decode();
      },
      true);
  std::vector<size_t> want = range(0, 3);
  for (size_t i = 8; i < 20; ++i) want.push_back(i);
  ExpectFrames(want);
  EXPECT_EQ(CountEvents(OMX_EventError), 0);
  EXPECT_EQ(CountEvents(OMX_CDKVDEC_EventUnsupported), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, VdecComponentFaults, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "TimeOut" : "DecodeError"); });

// A capture of three pictures from 500 ms on, armed before the start and
// running from the restart: three files named by the input time in
// hundredths; then the last shown picture at once.
TEST_F(VdecComponent, CapturesWriteJpegsOfTheShownPictures) {
  Load(Codec::h264, 12);
  ASSERT_EQ(board_mkdirs("/mnt/SD0/CAPTURE"), 0);
  Start();
  const char* playing = "/mnt/SD0/INFINITE/REC_20130107_090000_0.mp4";
  omx_cdkvdec_capture_request req{playing, 500, 0, 0, 3, 0};
  ASSERT_EQ(h_->SetConfig(h_, static_cast<OMX_INDEXTYPE>(OMX_CDKVDEC_IndexCapture), &req), OMX_ErrorNone);
  Play();
  ExpectFrames(range(0, 12));
  ASSERT_TRUE(WaitEvent(OMX_CDKVDEC_EventCaptureDone, 0));
  int decoded = 0;
  auto judge = [&](const std::string& name, size_t picture) {
    SCOPED_TRACE(name);
    const zeltest::Decoded d =
        zeltest::djpeg(root.path("/mnt/SD0/CAPTURE/" + name), root.dir() + "/d" + std::to_string(decoded++) + ".pnm");
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.warnings, "");
    EXPECT_EQ(d.width, vdectest::kW);
    EXPECT_EQ(d.height, vdectest::kH);
    EXPECT_GE(zeltest::psnr(vdectest::rgb(reference_[picture]), d.pixels), 30.0);
  };
  judge("REC_20130107_090000_0-0050.jpg", 5);
  judge("REC_20130107_090000_0-0060.jpg", 6);
  judge("REC_20130107_090000_0-0070.jpg", 7);
  EXPECT_FALSE(zeltest::read_all(root.path("/mnt/SD0/CAPTURE/REC_20130107_090000_0-0080.jpg")).size() > 0);

  omx_cdkvdec_capture_request now{playing, 12345, 0, 0, 1, 1};
  ASSERT_EQ(h_->SetConfig(h_, static_cast<OMX_INDEXTYPE>(OMX_CDKVDEC_IndexCapture), &now), OMX_ErrorNone);
  judge("REC_20130107_090000_0-1234.jpg", 11);
}

// Without the capture folder (no card) nothing is written and playback
// goes on; a name that would not fit is refused, not cut.
TEST_F(VdecComponent, CaptureWithoutCardOrWithAWildNameWritesNothing) {
  Load(Codec::h264, 4);
  Start();
  omx_cdkvdec_capture_request req{"/mnt/SD0/INFINITE/REC_1.mp4", 0, 0, 0, 1, 0};
  ASSERT_EQ(h_->SetConfig(h_, static_cast<OMX_INDEXTYPE>(OMX_CDKVDEC_IndexCapture), &req), OMX_ErrorNone);
  Play();
  ExpectFrames(range(0, 4));
  ASSERT_EQ(board_mkdirs("/mnt/SD0/CAPTURE"), 0);
  const std::string wild = "/x/" + std::string(2000, 'a') + ".mp4";
  omx_cdkvdec_capture_request now{wild.c_str(), 0, 0, 0, 1, 1};
  ASSERT_EQ(h_->SetConfig(h_, static_cast<OMX_INDEXTYPE>(OMX_CDKVDEC_IndexCapture), &now), OMX_ErrorNone);
  EXPECT_EQ(zeltest::run_tool({"ls", "-A", root.path("/mnt/SD0/CAPTURE")}).out, "");
}

TEST_F(VdecComponent, AtMostFourInstances) {
  std::vector<OMX_COMPONENTTYPE*> made;
  for (int i = 0; i < 4; ++i) {
    made.push_back(static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE))));
    ASSERT_EQ(omx_cdkvdec_component_Create(made.back(), const_cast<char*>(OMX_CDKVDEC_NAME_PLAIN)), OMX_ErrorNone);
  }
  EXPECT_EQ(omx_cdkvdec_component_Create(h_, const_cast<char*>(OMX_CDKVDEC_NAME)), OMX_ErrorInsufficientResources);
  EXPECT_EQ(omx_cdkvdec_instance_count(), 4) << "a refused construction is not counted";
  EXPECT_EQ(omx_cdkvdec_component_Create(h_, const_cast<char*>("OMX.zel.video_decoder.other")),
            OMX_ErrorInvalidComponentName);
  OMX_U8 role[OMX_MAX_STRINGNAME_SIZE] = {};
  EXPECT_EQ(made[0]->ComponentRoleEnum(made[0], role, 0), OMX_ErrorNone);
  EXPECT_STREQ(reinterpret_cast<char*>(role), OMX_CDKVDEC_ROLE);
  EXPECT_EQ(made[0]->ComponentRoleEnum(made[0], role, 1), OMX_ErrorUnsupportedIndex);
  OMX_INDEXTYPE index{};
  EXPECT_EQ(made[0]->GetExtensionIndex(made[0], const_cast<char*>(OMX_CDKVDEC_EXTRADATA_NAME), &index), OMX_ErrorNone);
  EXPECT_EQ(static_cast<OMX_U32>(index), OMX_CDKVDEC_IndexExtraData);
  for (OMX_COMPONENTTYPE* c : made) {
    c->ComponentDeInit(c);
    free(c);
  }
  EXPECT_EQ(omx_cdkvdec_instance_count(), 0);
}

}  // namespace
