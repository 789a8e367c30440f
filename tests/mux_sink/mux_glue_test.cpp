// The MP4 glue on its own: the AAC configuration, the cache and user-box
// sizes, the stream mask and the conversion of a frame to length-prefixed
// units.
#include <gtest/gtest.h>

#include <vector>

#include "board/board.h"
#include "recorder/components/zel_mp4_mux_glue.h"
#include "tests/support/board_root.h"

namespace {

// The two bytes pack five bits of object type (2, AAC-LC), four of rate index and four of channel
// count, with three zero bits after. For 8000 Hz mono that is 00010 1011 0001 000, or 0x15 0x88.
TEST(Mp4Glue, AacConfigForTheStandardRatesOnly) {
  struct Case {
    uint32_t rate, channels;
    int result;
    uint32_t length;
    uint8_t b0, b1;
  };
  for (const Case& c : {Case{8000, 1, 1, 2, 0x15, 0x88}, Case{44100, 2, 1, 2, 0x12, 0x10},
                        Case{96000, 2, 1, 2, 0x10, 0x10}, Case{8500, 1, -1, 0, 0, 0}}) {
    uint8_t out[2] = {};
    // Starts at a value no case expects, so the 0 wanted for 8500 Hz shows that a refused rate
    // still writes the length.
    uint32_t length = 99;
    EXPECT_EQ(ZEL_MP4_Mux_Make_AAC_Config(c.rate, c.channels, out, &length), c.result) << c.rate;
    EXPECT_EQ(length, c.length) << c.rate;
    if (c.result == 1) {
      EXPECT_EQ(out[0], c.b0) << c.rate;
      EXPECT_EQ(out[1], c.b1) << c.rate;
    }
  }
}

TEST(Mp4Glue, EveryStartCodeOfTheAccessUnitBecomesALength) {
  const std::vector<uint8_t> au = {0, 0, 0, 1,    0x09, 0x10,               // delimiter
                                   0, 0, 0, 1,    0x67, 0x42, 0x00, 0x1e,   // SPS
                                   0, 0, 1, 0x68, 0xce,                     // PPS, 3-byte start code
                                   0, 0, 0, 1,    0x65, 0x88, 0x00, 0x21};  // slice
  // A 3-byte start code grows by one byte when it becomes a 4-byte length, so the output can be
  // longer than the input. Here 27 bytes turn into 28, and the buffer has 40.
  std::vector<uint8_t> out(au.size() + au.size() / 3 + 4);
  const uint32_t n = ZEL_MP4_Mux_To_Length_Prefixed(au.data(), static_cast<uint32_t>(au.size()), out.data(),
                                                    static_cast<uint32_t>(out.size()));
  const std::vector<uint8_t> expected = {0, 0, 0, 2, 0x09, 0x10, 0, 0, 0, 4, 0x67, 0x42, 0x00, 0x1e,
                                         0, 0, 0, 2, 0x68, 0xce, 0, 0, 0, 4, 0x65, 0x88, 0x00, 0x21};
  ASSERT_EQ(n, expected.size());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), expected);
  // The first three bytes are all zero and hold no complete start code, so nothing is converted.
  EXPECT_EQ(ZEL_MP4_Mux_To_Length_Prefixed(au.data(), 3, out.data(), static_cast<uint32_t>(out.size())), 0u);

  std::vector<uint8_t> lead = {0, 0, 0, 1, 0x65};
  EXPECT_EQ(ZEL_MP4_Mux_Replace_Start_Code(lead.data(), 5, 0x01020304), 1);
  EXPECT_EQ(lead, (std::vector<uint8_t>{1, 2, 3, 4, 0x65}));
  // The first call has overwritten the start code with the big-endian length, so a second finds
  // none to replace.
  EXPECT_EQ(ZEL_MP4_Mux_Replace_Start_Code(lead.data(), 5, 0x01020304), 0);
}

// A suite of its own, since gtest does not let TEST and TEST_F share a suite name.
class Mp4GlueFile : public zeltest::BoardRootTest {};

TEST_F(Mp4GlueFile, CachesAndBoxesFollowTheFileMinutesAndNoStreamsOpenNothing) {
  ASSERT_EQ(board_mkdirs("/mnt/SD0/INFINITE"), 0);
  const uint8_t header[] = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0x95, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80};
  ZEL_MP4_Mux_Context* c = ZEL_MP4_Mux_Init("/mnt/SD0/INFINITE/REC_20130107_090000_0.mp4", 3, 6, 8000, 16, 1, 320, 240,
                                            header, sizeof header, 0, 0, 1, 0, 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->param.cache_size, 0x80000u);
  EXPECT_EQ(c->param.video_table_size, 0x20000u);
  EXPECT_EQ(c->param.audio_table_size, 0x20000u);
  // Both low bits are set, where the context without streams below has 0.
  EXPECT_EQ(c->param.track_mask, 3u);
  EXPECT_EQ(c->param.temp_folder, std::string("/tmp/mux_sink_0"));
  ASSERT_NE(c->boxes, nullptr);
  EXPECT_EQ(c->boxes[0].buffer_size, 128u);
  EXPECT_EQ(c->boxes[1].buffer_size, 0x40000u);
  EXPECT_EQ(c->boxes[2].buffer_size, 0x40000u);
  // The leading std::string makes each + join text rather than add pointers.
  EXPECT_EQ(std::string(c->boxes[0].name) + c->boxes[1].name + c->boxes[2].name, "finfgxyzfram");
  EXPECT_EQ(ZEL_MP4_Mux_Is_Open(c), 1);
  ZEL_MP4_Mux_Close(c);

  ZEL_MP4_Mux_Context* none =
      ZEL_MP4_Mux_Init("/mnt/SD0/INFINITE/x.mp4", 10, 11, 8000, 16, 1, 320, 240, nullptr, 0, 0, 0, 1, 1, 2);
  // A context comes back even when no file is opened, so a null check is not enough: callers have
  // to ask Is_Open, and still close it.
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->param.track_mask, 0u);
  EXPECT_EQ(ZEL_MP4_Mux_Is_Open(none), 0);
  EXPECT_EQ(ZEL_MP4_Mux_Put_Frame(none, header, sizeof header, 0, 1, 1), 0);
  ZEL_MP4_Mux_Close(none);
}

}  // namespace
