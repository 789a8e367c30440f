// The encoder's VPU glue on its own: unknown codecs, headers before the
// first picture, and the parameter changes each picture carries to the
// driver.
#include "recorder/components/omx_videoenc_vpu.h"

#include "board/emu/vpu_enc.h"
#include "tests/support/board_root.h"
#include "videoenc_fixture.h"

namespace {

using board::emu::VpuEncoder;

class VideoEncVpu : public zeltest::BoardRootTest {
 protected:
  static VencInitParam Params(uint32_t selector) {
    return VencInitParam{selector, 160, 96, 30, 256, 30, 1, 0, 4096, 1, 0, 11};
  }
};

TEST_F(VideoEncVpu, UnknownCodecOpensNothing) {
  VencInitParam p = Params(7);
  EXPECT_EQ(omx_videoenc_vpu_open(&p), nullptr);
  EXPECT_EQ(omx_videoenc_vpu_open_count(), 0);
  EXPECT_FALSE(board::emu::device<VpuEncoder>("/dev/vpu_enc")->is_open());
}

struct ChangeCase {
  uint32_t bit_rate, frame_rate;       // the picture's input
  uint32_t flags;                      // what the glue asks for
  uint32_t record_flags, record_rate;  // what reaches the driver's picture record
};

TEST_F(VideoEncVpu, HeadersFirstThenEachPictureCarriesItsChanges) {
  VencInitParam p = Params(VENC_SELECT_H264);
  omx_videoenc_vpu_context* c = omx_videoenc_vpu_open(&p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(omx_videoenc_vpu_open_count(), 1);
  vetest::CaptureBuffers caps(160, 96, 1);
  VencGlueInput in{};
  in.frame_phys = caps.phys(0);
  VencGlueOutput out{};
  ASSERT_EQ(omx_videoenc_vpu_encode(c, &in, &out), 0);
  EXPECT_NE(out.addr, nullptr);
  EXPECT_EQ(out.header_length, c->header[0].length + c->header[1].length);
  EXPECT_EQ(out.picture_size, 0u);

  // A frame-rate change travels with its flags and the new rate; a bit-rate
  // change only in the flags; zero words change nothing.
  const ChangeCase cases[] = {
      {256, 30, 0x21, 0, 0},      {512, 30, 0x23, 0, 0}, {512, 25, 0x25, 0x25, 25},
      {1024, 30, 0x27, 0x27, 30}, {0, 0, 0x21, 0, 0},    {1024, 30, 0x21, 0, 0},
  };
  auto vpu = board::emu::device<VpuEncoder>("/dev/vpu_enc");
  for (const ChangeCase& k : cases) {
    in.bit_rate = k.bit_rate;
    in.frame_rate = k.frame_rate;
    in.time_stamp = 1234;
    ASSERT_EQ(omx_videoenc_vpu_encode(c, &in, &out), 0);
    EXPECT_GT(out.picture_size, 0u);
    EXPECT_EQ(out.time_stamp, 1234u);
    EXPECT_EQ(c->picture.change_flags, k.flags) << k.bit_rate << " " << k.frame_rate;
    const VpuEncPictureRecord r = vpu->last_picture();
    EXPECT_EQ(r.change_flags, k.record_flags) << k.bit_rate << " " << k.frame_rate;
    EXPECT_EQ(r.new_frame_rate, k.record_rate);
    EXPECT_EQ(r.new_frame_rate2, k.record_rate);
    // The planes follow each other in the capture buffer.
    EXPECT_EQ(r.cb_phys, caps.phys(0) + 160 * 96);
    EXPECT_EQ(r.cr_phys, caps.phys(0) + 160 * 96 * 5 / 4);
  }
  EXPECT_EQ(c->bit_rate, 1024u);
  EXPECT_EQ(c->frame_rate, 30u);
  EXPECT_EQ(omx_videoenc_vpu_close(c), 0);
  EXPECT_EQ(omx_videoenc_vpu_open_count(), 0);
  EXPECT_FALSE(vpu->is_open());
}

}  // namespace
