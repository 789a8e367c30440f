// The VPU decoder interface on the emulated decoder: ffmpeg-made movies,
// read by the recorded-file demuxer, decode picture for picture into the
// frame buffers in physical memory as ffmpeg decodes them, in display order
// (a flush hands out the pictures held for reordering); the device guard,
// the manager totals, the frame-buffer count and the driver's time-out.
#include "media/demux/vdec.h"

#include <chrono>

#include "board/emu/vpu_dec.h"
#include "board/emu/vpu_mgr.h"
#include "media/core/cdk_core.h"
#include "tests/support/board_root.h"
#include "tests/vdec/vdec_test_support.h"

namespace {

using board::emu::VpuDecoder;
using board::emu::VpuManager;
using vdectest::Codec;

class Vdec : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    hooks_ = cdktest::libc_hooks();
    cdktest::open_core(&hooks_);
    vdec_set_poll_timeout_ms(VDEC_POLL_TIMEOUT_MS);
  }
  void TearDown() override {
    if (handle_) vdec_entry(VDEC_CLOSE, &handle_, nullptr, nullptr);
    vdec_set_poll_timeout_ms(VDEC_POLL_TIMEOUT_MS);
  }
  void Load(Codec c, int frames) {
    ASSERT_TRUE(vdectest::make_movie(c, root.dir(), frames, &stream_));
    ASSERT_TRUE(vdectest::read_samples(&stream_, &hooks_));
  }
  int32_t Init(int32_t codec) {
    vdec_init_t init{};
    init.m_iBitstreamFormat = codec;
    init.m_iPicWidth = vdectest::kW;
    init.m_iPicHeight = vdectest::kH;
    return vdec_entry(VDEC_INIT, &handle_, &init, nullptr);
  }
  static vdec_input_t Input(const vdectest::Sample& s) {
    vdec_input_t in{};
    in.m_pInp_virt = const_cast<uint8_t*>(s.data.data());
    in.m_iInpLen = static_cast<int32_t>(s.data.size());
    return in;
  }
  // The shown picture, read and given back at once.
  void Take(const vdec_output_t& out, std::vector<std::string>* frames) {
    const VpuDecOutputInfo& o = out.m_DecOutInfo;
    if (o.m_iOutputStatus != 1) return;
    frames->push_back(vdectest::read_planes(o.m_DispPhys[0], o.m_DispPhys[1], o.m_DispPhys[2],
                                            static_cast<uint32_t>(out.m_pSeqInfo->m_iFrameBufferStride)));
    // The mapped address names the same bytes as the physical one.
    const uintptr_t v = vdec_frame_addr_to_virt(handle_, o.m_DispPhys[0], 0);
    EXPECT_NE(v, static_cast<uintptr_t>(-1));
    if (v != static_cast<uintptr_t>(-1)) {
      EXPECT_EQ(memcmp(reinterpret_cast<const void*>(v), frames->back().data(), vdectest::kW), 0);
    }
    int32_t index = o.m_iDispOutIdx;
    EXPECT_EQ(vdec_entry(VDEC_BUF_FLAG_CLEAR, &handle_, &index, nullptr), 0);
  }

  cdk_callback_t hooks_{};
  vdectest::Stream stream_;
  void* handle_ = nullptr;
};

struct CodecCase {
  Codec codec;
  int32_t id;
};

class VdecStreams : public Vdec, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(VdecStreams, EveryPictureAsFfmpegDecodesItInDisplayOrder) {
  const int kFrames = 20;
  Load(GetParam().codec, kFrames);
  ASSERT_EQ(Init(GetParam().id), 0);
  vdec_seq_info_t seq{};
  vdec_input_t first = Input(stream_.samples[0]);
  ASSERT_EQ(vdec_entry(VDEC_DEC_SEQ_HEADER, &handle_, &first, &seq), 0);
  EXPECT_EQ(seq.m_iPicWidth - seq.m_iPicCropRight, static_cast<int32_t>(vdectest::kW));
  EXPECT_EQ(seq.m_iPicHeight - seq.m_iPicCropBottom, static_cast<int32_t>(vdectest::kH));
  const auto dev = board::emu::device<VpuDecoder>("/dev/vpu_dec");
  EXPECT_EQ(dev->frame_buffer_count(), static_cast<uint32_t>(seq.m_iMinFrameBufferCount + 4));

  std::vector<std::string> frames;
  for (const vdectest::Sample& s : stream_.samples) {
    vdec_input_t in = Input(s);
    vdec_output_t out{};
    ASSERT_EQ(vdec_entry(VDEC_DECODE, &handle_, &in, &out), 0);
    EXPECT_EQ(out.m_DecOutInfo.m_iNumOfErrMBs, 0);
    EXPECT_NE(out.m_DecOutInfo.m_iDecodingStatus, VPU_DEC_STATUS_BUF_FULL);
    Take(out, &frames);
  }
  for (int i = 0; i < 8; ++i) {
    vdec_input_t in{};
    vdec_output_t out{};
    ASSERT_EQ(vdec_entry(VDEC_FLUSH_OUTPUT, &handle_, &in, &out), 0);
    Take(out, &frames);
  }
  const std::vector<std::string> want = vdectest::reference_frames(stream_.reference);
  ASSERT_EQ(want.size(), static_cast<size_t>(kFrames));
  ASSERT_EQ(frames.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(frames[i] == want[i]) << "picture " << i;
  EXPECT_EQ(dev->bad_flag_clears(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VdecStreams,
                         ::testing::Values(CodecCase{Codec::h264, 0}, CodecCase{Codec::h264_bframes, 0},
                                           CodecCase{Codec::mpeg4, 3}, CodecCase{Codec::div3, 5}),
                         [](const auto& i) { return std::string(vdectest::codec_name(i.param.codec)); });

// One decoder device per process; the manager hears the sizes of the open
// instances and, after the last close, 64 x 64.
TEST_F(Vdec, OneInstanceHoldsTheDeviceAndTheTotalsFallTo64) {
  ASSERT_EQ(Init(0), 0);
  void* second = nullptr;
  vdec_init_t init{};
  init.m_iPicWidth = 320;
  init.m_iPicHeight = 240;
  EXPECT_EQ(vdec_entry(VDEC_INIT, &second, &init, nullptr), -1);
  EXPECT_EQ(vdec_entry(VDEC_CLOSE, &second, nullptr, nullptr), 0) << "the refused instance is closed alone";
  EXPECT_TRUE(board::emu::device<VpuDecoder>("/dev/vpu_dec")->is_open());
  EXPECT_EQ(vdec_entry(VDEC_CLOSE, &handle_, nullptr, nullptr), 0);
  EXPECT_FALSE(board::emu::device<VpuDecoder>("/dev/vpu_dec")->is_open());
  const std::vector<VpuMgrTotals> t = board::emu::device<VpuManager>("/dev/vpu_mgr")->totals();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].width_sum, vdectest::kW);
  EXPECT_EQ(t[0].height_sum, vdectest::kH);
  EXPECT_EQ(t.back().width_sum, 64u);
  EXPECT_EQ(t.back().height_sum, 64u);
  // Free again: a new instance opens.
  ASSERT_EQ(Init(3), 0);
}

TEST_F(Vdec, MissingRecordsAndUnknownOperations) {
  vdec_input_t in{};
  vdec_output_t out{};
  EXPECT_EQ(vdec_entry(VDEC_DECODE, &handle_, &in, &out), VDEC_ERR_NULL);
  EXPECT_EQ(vdec_entry(VDEC_DEC_SEQ_HEADER, &handle_, &in, &out), VDEC_ERR_NULL);
  EXPECT_EQ(vdec_entry(VDEC_CLOSE, &handle_, nullptr, nullptr), VDEC_ERR_NULL);
  EXPECT_EQ(vdec_entry(5, &handle_, nullptr, nullptr), 0);
  EXPECT_EQ(vdec_get_bitstream_addr(nullptr, 1), static_cast<uintptr_t>(-1));
  EXPECT_EQ(vdec_is_interlaced(nullptr), -1);
  EXPECT_EQ(vdec_get_frame_flag(nullptr), -1);
  // AVS has an entry but no engine on this board: the init fails cleanly.
  EXPECT_EQ(Init(7), -1);
}

// The frame buffers come from what the manager has left: too little for
// the minimum count fails the header.
TEST_F(Vdec, FrameBuffersWithinTheFreeMemory) {
  Load(Codec::h264, 4);
  const auto mgr = board::emu::device<VpuManager>("/dev/vpu_mgr");
  ASSERT_EQ(Init(0), 0);
  mgr->set_free_memory(4096);
  vdec_seq_info_t seq{};
  vdec_input_t first = Input(stream_.samples[0]);
  EXPECT_EQ(vdec_entry(VDEC_DEC_SEQ_HEADER, &handle_, &first, &seq), -1);
  // Room for exactly the minimum: that many are registered.
  mgr->set_free_memory(static_cast<uint32_t>(seq.m_iFrameBufferSize * seq.m_iMinFrameBufferCount));
  EXPECT_EQ(vdec_entry(VDEC_DEC_SEQ_HEADER, &handle_, &first, &seq), 0);
  EXPECT_EQ(board::emu::device<VpuDecoder>("/dev/vpu_dec")->frame_buffer_count(),
            static_cast<uint32_t>(seq.m_iMinFrameBufferCount));
}

// A command the driver never completes fails after the poll limit; a driver
// error comes back negated; the instance goes on working.
TEST_F(Vdec, TimeOutAndDriverErrors) {
  Load(Codec::h264, 4);
  ASSERT_EQ(Init(0), 0);
  vdec_seq_info_t seq{};
  vdec_input_t first = Input(stream_.samples[0]);
  ASSERT_EQ(vdec_entry(VDEC_DEC_SEQ_HEADER, &handle_, &first, &seq), 0);
  vdec_set_poll_timeout_ms(200);
  const auto dev = board::emu::device<VpuDecoder>("/dev/vpu_dec");
  dev->drop_next(VPU_DEC_DECODE);
  vdec_output_t out{};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(vdec_entry(VDEC_DECODE, &handle_, &first, &out), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
  dev->fail_next(VPU_DEC_DECODE, VPU_DEC_ERR_FATAL);
  EXPECT_EQ(vdec_entry(VDEC_DECODE, &handle_, &first, &out), -16);
  EXPECT_EQ(vdec_entry(VDEC_DECODE, &handle_, &first, &out), 0);
  EXPECT_EQ(out.m_DecOutInfo.m_iDecodingStatus, VPU_DEC_STATUS_SUCCESS);
  EXPECT_EQ(vdec_get_frame_flag(handle_), 1);
  int32_t index = out.m_DecOutInfo.m_iDispOutIdx;
  EXPECT_EQ(vdec_entry(VDEC_BUF_FLAG_CLEAR, &handle_, &index, nullptr), 0);
  EXPECT_EQ(vdec_entry(VDEC_BUF_FLAG_CLEAR, &handle_, &index, nullptr), -VPU_DEC_ERR_PARAM) << "a second release";
  uint32_t words[3] = {};
  EXPECT_EQ(vdec_entry(VDEC_GET_PARAM, &handle_, nullptr, words), 0);
  EXPECT_EQ(words[1], dev->frame_buffer_count());
}

}  // namespace
