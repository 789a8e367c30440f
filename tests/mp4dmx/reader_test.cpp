// The buffered reader's seeks and end of file, codec names and the codec
// identification maps.
#include "media/demux/codecmap/cdk_codec_map.h"
#include "tests/mp4dmx/dmx_fixture.h"

namespace dmxtest {
namespace {

// Bytes handed over by fread since SetUp zeroed it; the tests use it to prove whether a seek
// touched the file or was served from the buffer.
size_t g_read_bytes = 0;
size_t counting_read(void* b, size_t s, size_t n, FILE* f) {
  const size_t got = fread(b, s, n, f);
  g_read_bytes += got * s;
  return got;
}

// Drives the reader directly on a 4096-byte file whose byte i is i * 7 modulo 256. The pattern
// repeats only every 256 bytes, so a smaller slip in position shows up as a wrong byte.
class Reader : public DmxTest {
 protected:
  void SetUp() override {
    DmxTest::SetUp();
    Bytes b(4096);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
    write_file(path("data"), b);
    const mp4_dmx_init_t in = services(path("data"));
    // No MP4DMX_OPEN runs here, so the global hooks are filled by hand before the reader is
    // created, with counting_read in fread's place.
    mp4_dmx_io_malloc = in.malloc;
    mp4_dmx_io_free = in.free;
    mp4_dmx_io_memcpy = in.memcpy;
    mp4_dmx_io_memmove = in.memmove;
    mp4_dmx_io_fread = counting_read;
    mp4_dmx_io_fclose = in.fclose;
    mp4_dmx_io_fseek64 = in.fseek64;
    mp4_dmx_io_ftell64 = in.ftell64;
    FILE* f = fopen(path("data").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(mp4_dmx_bs_create(&r_, 1024, f), 0);
    g_read_bytes = 0;
  }
  void TearDown() override {
    mp4_dmx_bs_close(&r_);
    DmxTest::TearDown();
  }
  // The next byte must be the file's byte at `at`.
  void expect_at(int64_t at) {
    // Tell is checked first because the read moves the position on by one.
    EXPECT_EQ(mp4_dmx_bs_tell(&r_), at);
    EXPECT_EQ(mp4_dmx_bs_u8(&r_), static_cast<uint8_t>(at * 7));
  }
  Mp4DmxReader r_ = {};
};

// From 1100 back to 924 only [924, 1024) is absent from the buffer, so 100 bytes are read and the
// total becomes 2148.
TEST_F(Reader, ShortBackwardSeekReadsOnlyTheGap) {
  uint8_t skip[1100];
  ASSERT_EQ(mp4_dmx_bs_read(&r_, skip, sizeof(skip)), 1100);  // buffer holds [1024, 2048)
  ASSERT_EQ(g_read_bytes, 2048u);
  ASSERT_EQ(mp4_dmx_bs_fseek(&r_, 924), 0);
  EXPECT_EQ(g_read_bytes, 2048u + 100);
  expect_at(924);
  // The kept bytes follow without another read: the buffer now holds
  // [924, 1948), and the file continues where it ends.
  ASSERT_EQ(mp4_dmx_bs_fseek(&r_, 1947), 0);
  expect_at(1947);
  EXPECT_EQ(g_read_bytes, 2148u);
  // One past the buffer: the refill must start at 1948, although the gap read ended at file offset
  // 1024.
  expect_at(1948);
}

TEST_F(Reader, ForwardSeekInsideTheBufferReadsNothing) {
  expect_at(0);
  ASSERT_EQ(mp4_dmx_bs_fseek(&r_, 1000), 0);
  expect_at(1000);
  EXPECT_EQ(g_read_bytes, 1024u);
  ASSERT_EQ(mp4_dmx_bs_fseek(&r_, 3000), 0);  // outside: dropped and refilled
  expect_at(3000);
  ASSERT_EQ(mp4_dmx_bs_skip(&r_, 10), 0);
  // expect_at(3000) left the position at 3001, and the skip adds 10.
  expect_at(3011);
}

TEST_F(Reader, ReadingPastTheEndSetsEndOfFile) {
  ASSERT_EQ(mp4_dmx_bs_fseek(&r_, 4090), 0);
  uint8_t b[16];
  gMp4DmxLastErrorCode = 0;
  // Only 6 of the 16 bytes exist, and the result is the error, not a short count.
  EXPECT_EQ(mp4_dmx_bs_read(&r_, b, sizeof(b)), MP4DMX_ERROR_EOF);
  EXPECT_EQ(r_.eof, 1);
  EXPECT_EQ(gMp4DmxLastErrorCode, MP4DMX_ERROR_EOF);
}

TEST_F(Reader, ResettingSeekDropsTheBuffer) {
  expect_at(0);
  // Offset 10 is already buffered, yet this seek empties the buffer, so the next read costs
  // another 1024 bytes.
  ASSERT_EQ(mp4_dmx_bs_fseek_reset(&r_, 10), 0);
  EXPECT_EQ(r_.valid, 0u);
  expect_at(10);
  EXPECT_EQ(g_read_bytes, 2048u);
}

// Packs the first character into the lowest byte: "avc1" becomes 0x31637661.
uint32_t fcc(const char* t) {
  return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
         uint32_t(uint8_t(t[3])) << 24;
}

TEST(CodecNames, AudioAndVideo) {
  char name[24];
  for (uint32_t tag : {255u, 0xAAC0u}) {
    mp4_dmx_audio_name(name, tag);
    EXPECT_STREQ(name, "AAC Audio");
  }
  mp4_dmx_audio_name(name, 0x10011);
  EXPECT_STREQ(name, "IMA QT Audio");
  mp4_dmx_audio_name(name, 3);
  EXPECT_STREQ(name, "Unknown Audio");
  const std::pair<const char*, const char*> video[] = {
      {"xvid", "MPEG-4"}, {"avc1", "H.264"}, {"s263", "H263 Video"}, {"MJPG", "MJPEG"}, {"xViD", "Unknown Video"}};
  for (const auto& [f, n] : video) {
    mp4_dmx_video_name(name, fcc(f));
    EXPECT_STREQ(name, n) << f;
  }
  // The 24-byte field holds 23 characters and the terminator.
  mp4_dmx_base_name(name, sizeof(name), "/mnt/SD0/EVENT/REC_20261219_053300_0123456789.mp4");
  EXPECT_STREQ(name, "REC_20261219_053300_012");  // cut to the field
  mp4_dmx_base_name(name, sizeof(name), "C:\\video\\a.mp4");
  EXPECT_STREQ(name, "a.mp4");
  mp4_dmx_decimal(0, name);
  EXPECT_STREQ(name, "0");
  mp4_dmx_decimal(4294967295u, name);
  EXPECT_STREQ(name, "4294967295");
  EXPECT_EQ(mp4_dmx_fourcc_upper(fcc("avc1")), fcc("AVC1"));
}

// Tags match exactly: 0xAAC0 maps to 0 while its neighbour 0xAAC1 gives -4.
TEST(CodecMaps, AudioTags) {
  const std::pair<uint32_t, int32_t> rows[] = {
      {1, 16},     {2, 16},     {6, 16},         {7, 16},         {0x11, 16}, {0x10011, 16}, {85, 1},  {255, 0},
      {0x706D, 0}, {0xAAC0, 0}, {0x72616163, 0}, {0x72616370, 0}, {3, -4},    {0, -4},       {80, -4}, {0xAAC1, -4},
  };
  for (const auto& [tag, type] : rows) EXPECT_EQ(cdk_adec_type_from_tag(tag), type) << tag;
}

// Only certain spellings match, with no general case folding: "XviD" gives 3 but "xVID" gives -3.
TEST(CodecMaps, VideoFourccs) {
  const std::pair<const char*, int32_t> rows[] = {
      {"avc1", 0}, {"H264", 0},  {"vssh", 0},  {"mpg1", 2},  {"mp2v", 2},  {"XVID", 3},  {"XviD", 3},  {"Xvid", 3},
      {"xvid", 3}, {"xVID", -3}, {"XVId", -3}, {"mp4v", 3},  {"mp4a", -3}, {"s263", 4},  {"FLV1", 4},  {"DIV3", 5},
      {"DIV4", 5}, {"MSVC", -3}, {"CAVS", 7},  {"MJPG", 10}, {"AVRn", 10}, {"IJPG", 10}, {"jpeg", 10}, {"MPG4", -3},
  };
  for (const auto& [f, id] : rows) EXPECT_EQ(cdk_vdec_type_from_fourcc(fcc(f)), id) << f;
  EXPECT_EQ(cdk_vdec_type_from_fourcc(0), -3);
  // Capture must start before the lookup, since "AVS " also prints a line to stdout.
  testing::internal::CaptureStdout();
  EXPECT_EQ(cdk_vdec_type_from_fourcc(fcc("AVS ")), 7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[CDK_CORE] Video Codec is AVS\n");
}

}  // namespace
}  // namespace dmxtest
