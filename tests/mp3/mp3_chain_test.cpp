// Layer III files played the way the player plays them: the audio-file
// demuxer's MPEG audio parser, the decoding glue, codec type 1 of the table.
#include <gtest/gtest.h>

#include <string>

#include "media/demux/cdk_adec.h"
#include "tests/audio_glue/audio_support.h"
#include "tests/mp3/mp3_test_util.h"

namespace {

TEST(Mp3Chain, DemuxerGlueAndDecoderGiveTheReferenceSamples) {
  for (const char* name : {"cbr128_joint_44k.mp3", "mpeg2_cbr32_mono_16k.mp3"}) {
    const std::string path = mp3test::data_path(name);
    audiotest::decoded d;
    std::string why;
    ASSERT_TRUE(audiotest::decode_file(path, CDK_ADEC_MP3, &d, &why)) << name << ": " << why;
    std::vector<uint8_t> bytes = mp3test::read_file(path);
    std::vector<int16_t> ref = mp3test::ffmpeg_decode(path);
    int32_t frame_samples = 0;
    size_t skip = 0;
    if (mp3test::first_frame_is_tag(bytes, &frame_samples)) skip = static_cast<size_t>(frame_samples) * d.channels;
    ASSERT_EQ(d.pcm.size(), ref.size() + skip) << name;
    EXPECT_LE(mp3test::rms_lsb(d.pcm.data() + skip, ref.data(), ref.size()), 0.29) << name;
  }
}

}  // namespace
