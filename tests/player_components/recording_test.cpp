// A recording of the real recording chain played through the demuxer (its
// head file, then the store), the audio decoder and test sinks.
#include "tests/player_components/player_graph.h"
#include "tests/rec_demux/recording_fixture.h"

namespace {

using playertest::Sample;
using playertest::Seen;

// Plays one recorded file through the whole graph and compares what the taps saw with reference
// data read from the same file beforehand. The copies are compared only after both sinks have seen
// end of stream, so a slow thread cannot make them look short.
class PlayRecording : public rectest::RecDemux {};

// Drops buffers without bytes, which may carry nothing but a flag, so the rest match the demuxer's
// samples one to one.
std::vector<Seen> Filled(const std::vector<Seen>& all) {
  std::vector<Seen> v;
  for (const Seen& s : all)
    if (!s.bytes.empty()) v.push_back(s);
  return v;
}

TEST_F(PlayRecording, EverySampleReachesItsDecoderOnceInOrderWithItsTime) {
  std::vector<muxtest::Event> opened;
  RecordInto(&opened);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(opened.empty());
  BecomeReader();
  const std::string file = Real(opened.front().path);
  const std::vector<Sample> samples = playertest::ReadAllSamples(file, CDK_CONTAINER_MP4);
  std::vector<Sample> video, audio;
  for (const Sample& s : samples) (s.kind == CDMX_PACKET_VIDEO ? video : audio).push_back(s);
  ASSERT_GE(video.size(), 20u);
  int32_t channels = 0, rate = 0;
  const std::vector<int16_t> ref = playertest::ReferencePcm(file, CDK_CONTAINER_MP4, &channels, &rate);

  playertest::Graph g;
  g.Build(file, CDK_CONTAINER_MP4, true);
  g.Play();
  ASSERT_TRUE(g.video.WaitEos());
  ASSERT_TRUE(g.pcm.WaitEos());
  for (auto [got, want] : {std::pair{Filled(g.video.Copy()), video}, std::pair{Filled(g.audio_in.Copy()), audio}}) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      // Sample times are in milliseconds, buffer times in microseconds: 40 becomes 40000. Widening
      // before the multiplication avoids a 32-bit overflow.
      ASSERT_EQ(got[i].time, OMX_TICKS{want[i].time} * 1000) << i;
      ASSERT_EQ(got[i].bytes, want[i].bytes) << i;
    }
  }
  EXPECT_TRUE(g.video.Copy().front().flags & OMX_BUFFERFLAG_STARTTIME);
  std::vector<int16_t> pcm;
  for (const Seen& s : g.pcm.Copy())
    for (size_t i = 0; i + 1 < s.bytes.size(); i += 2)
      pcm.push_back(static_cast<int16_t>(s.bytes[i] | s.bytes[i + 1] << 8));
  std::vector<int16_t> want = ref;
  // Mono sound reaches the sink as stereo, so each reference sample is doubled: {5, -7} becomes
  // {5, 5, -7, -7}.
  if (channels == 1) {
    want.clear();
    for (int16_t v : ref) want.insert(want.end(), {v, v});
  }
  EXPECT_EQ(pcm, want);
  g.Stop();
}

}  // namespace
