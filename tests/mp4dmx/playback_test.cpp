// Reading an ffmpeg-made file the way the player does: one handle in file
// order, seeks to key frames, and the library's own sample buffer.
#include "tests/mp4dmx/dmx_fixture.h"

namespace dmxtest {
namespace {

class Playback : public DmxTest {
 protected:
  // 2 s of 64x48 H.264 at 10 fps with a key frame every 5 frames, and
  // 16-bit stereo PCM at 8000 Hz in chunks of half a second.
  void SetUp() override {
    DmxTest::SetUp();
    file_ = path("play.mov");
    ASSERT_NO_FATAL_FAILURE(make({"-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=2", "-f", "lavfi", "-i",
                                  "sine=d=2:r=8000:samples_per_frame=4000", "-c:v", "libx264", "-bf", "0",
                                  "-x264-params", "keyint=5:min-keyint=5:scenecut=0", "-c:a", "pcm_s16le", "-ac", "2",
                                  file_}));
  }
  int32_t seek(uint32_t ms, uint32_t options = 0) {
    mp4_dmx_seek_t in = {ms, options};
    out_ = {};
    return mp4_dmx_entry(MP4DMX_SEEK, &h_, &in, &out_);
  }
  std::string file_;
  mp4_dmx_outstream_t out_ = {};
};

TEST_F(Playback, OneHandleDeliversInFileOrder) {
  ASSERT_EQ(open(file_, {5}), 0);
  const uint32_t total = h_->video->entries + h_->audio->entries;
  int32_t last = 0;
  const auto s = read_all(&h_, MP4DMX_KIND_VIDEO, &last);  // the kind asked for is ignored
  EXPECT_EQ(last, MP4DMX_ERROR_END_OF_FILE_ORDER);
  ASSERT_EQ(s.size(), total);
  int kinds[3] = {};
  for (size_t i = 0; i < s.size(); ++i) {
    ++kinds[s[i].kind];
    if (i) {
      EXPECT_GT(s[i].offset, s[i - 1].offset) << i;
    }
  }
  EXPECT_EQ(kinds[MP4DMX_KIND_VIDEO], 20);
  EXPECT_GT(kinds[MP4DMX_KIND_AUDIO], 0);
  // The samples are the file's bytes.
  const Bytes file = read_file(file_);
  for (const Sample& x : s) {
    EXPECT_EQ(x.data, Bytes(file.begin() + x.offset, file.begin() + x.offset + x.size));
  }
  EXPECT_EQ(h_->video_done, 1);
}

TEST_F(Playback, SeeksLandOnKeyFrames) {
  ASSERT_EQ(open(file_, {6}), 0);
  ASSERT_EQ(h_->video->sync_count, 4u);  // 0, 500, 1000, 1500 ms
  EXPECT_EQ(seek(1200), 0);              // forward from the start: the next key frame
  EXPECT_EQ(out_.time_ms, 1500u);
  EXPECT_EQ(out_.kind, MP4DMX_KIND_VIDEO);
  EXPECT_EQ(out_.offset, mp4_dmx_entry_offset(h_->video, 15));
  EXPECT_GE(mp4_dmx_to_ms(h_->audio, mp4_dmx_entry_time(h_->audio, h_->audio->next)), 1000u);
  EXPECT_EQ(seek(700), 0);  // backward: the key frame before
  EXPECT_EQ(out_.time_ms, 500u);
  Bytes buf(1 << 16);
  mp4_dmx_getstream_t in = {buf.data(), static_cast<uint32_t>(buf.size()), MP4DMX_KIND_VIDEO};
  mp4_dmx_outstream_t o = {};
  ASSERT_EQ(mp4_dmx_entry(MP4DMX_GET_STREAM, &h_, &in, &o), 0);
  EXPECT_EQ(o.time_ms, 500u);
  EXPECT_TRUE(mp4_dmx_entry_is_sync(h_->video, 5));
  EXPECT_EQ(seek(1600), MP4DMX_ERROR_POSITION);  // after the last key frame
  EXPECT_EQ(seek(0), 0);
  EXPECT_EQ(h_->video->next, 0u);
  EXPECT_EQ(h_->audio->next, 0u);
}

// Without a caller buffer a sample may not exceed width * height * 1.5 once
// the video track declares its size: the PCM chunks do.
TEST_F(Playback, OwnBufferIsLimitedByThePictureSize) {
  ASSERT_EQ(open(file_), 0);
  EXPECT_EQ(h_->sample_limit, 64u * 48 * 3 / 2);
  mp4_dmx_getstream_t in = {nullptr, 0, MP4DMX_KIND_AUDIO};
  mp4_dmx_outstream_t o = {};
  EXPECT_EQ(mp4_dmx_entry(MP4DMX_GET_STREAM, &h_, &in, &o), MP4DMX_ERROR_MEMORY);
  in.kind = MP4DMX_KIND_VIDEO;
  ASSERT_EQ(mp4_dmx_entry(MP4DMX_GET_STREAM, &h_, &in, &o), 0);
  EXPECT_EQ(o.data, h_->video->sample_buffer);
  // A seek leaves the track's buffer as the data pointer.
  mp4_dmx_seek_t s = {500, 0};
  ASSERT_EQ(mp4_dmx_entry(MP4DMX_SEEK, &h_, &s, &o), 0);
  EXPECT_EQ(o.data, h_->video->sample_buffer);
}

TEST_F(Playback, SizeUnknownOpensWithoutClipping) {
  ASSERT_EQ(open(file_, {1, 2, 4}), 0);
  EXPECT_EQ(info_.file_size, INT64_MAX);
  EXPECT_EQ(info_.video.last_sync_ms, -1);
  EXPECT_EQ(read_all(&h_, MP4DMX_KIND_VIDEO).size(), 20u);
}

TEST_F(Playback, FilesWithoutSixtyFourBitHooks) {
  mp4_dmx_init_t in = services(file_);
  in.fseek64 = nullptr;
  in.ftell64 = nullptr;
  ASSERT_EQ(mp4_dmx_entry(MP4DMX_OPEN, &h_, &in, &info_), 0);
  EXPECT_EQ(read_all(&h_, MP4DMX_KIND_VIDEO).size(), 20u);
  EXPECT_EQ(info_.audio.format_tag, 1u);
  EXPECT_EQ(info_.audio.bits_per_sample, 16u);
}

}  // namespace
}  // namespace dmxtest
