// The splitter and its two senders through repeated seeks, pauses, stops and
// state cycles, and a graph taken apart while it plays (run under the
// thread checker as well).
#include <unistd.h>

#include "tests/player_components/player_graph.h"
#include "tests/support/board_root.h"

namespace {

using playertest::Graph;
using playertest::Seen;

class SplitterCycles : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    file_ = root.dir() + "/movie.mp4";
    ASSERT_TRUE(playertest::MakeMp4(file_, 4, true, true));
  }
  // Waits for the restart frame of a seek: a SYNCFRAME at or after the target
  // among the frames that arrived after index from.
  static bool WaitRestart(Graph& g, size_t from, OMX_TICKS target) {
    return g.video.WaitFor([&](const std::vector<Seen>& v) {
      for (size_t i = from; i < v.size(); ++i)
        if ((v[i].flags & OMX_BUFFERFLAG_SYNCFRAME) && v[i].time >= target) return true;
      return false;
    });
  }
  std::string file_;
};

TEST_F(SplitterCycles, SeeksPausesAndIdleRoundsKeepThePipelineWhole) {
  Graph g;
  g.Build(file_, CDK_CONTAINER_MP4, true);
  g.Play();
  ASSERT_TRUE(g.video.WaitFor([](const std::vector<Seen>& v) { return !v.empty(); }));
  const OMX_TICKS targets[] = {2000000, 500000, 3000000, 1000000, 2500000, 0};
  int round = 0;
  for (OMX_TICKS target : targets) {
    SCOPED_TRACE(round);
    const size_t from = g.video.Size();
    g.Seek(target);
    ASSERT_TRUE(WaitRestart(g, from, target));
    switch (round++ % 3) {
      case 0:
        g.Go(OMX_StatePause, {g.dmx.h, g.adec.h, g.vsink.h, g.asink.h});
        g.Go(OMX_StateExecuting, {g.asink.h, g.vsink.h, g.adec.h, g.dmx.h});
        break;
      case 1:
        g.Go(OMX_StateIdle, {g.dmx.h, g.adec.h, g.vsink.h, g.asink.h});
        g.Go(OMX_StateExecuting, {g.asink.h, g.vsink.h, g.adec.h, g.dmx.h});
        break;
      default:
        break;  // the next seek comes while the frames flow
    }
  }
  // The last seek plays to the end.
  const size_t from = g.video.Size();
  g.Seek(3000000);
  ASSERT_TRUE(WaitRestart(g, from, 3000000));
  ASSERT_TRUE(g.video.WaitFor([&](const std::vector<Seen>& v) {
    for (size_t i = from; i < v.size(); ++i)
      if (v[i].flags & OMX_BUFFERFLAG_EOS) return true;
    return false;
  }));
  g.Stop();
}

TEST_F(SplitterCycles, AStopIsAcknowledgedAndTheGraphGoesDown) {
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    Graph g;
    g.Build(file_, CDK_CONTAINER_MP4, true);
    g.video.SetGate(false);
    g.Play();
    ASSERT_TRUE(g.video.WaitFor([](const std::vector<Seen>& v) { return !v.empty(); }));
    OMX_U32 stop[40] = {};
    stop[39] = 1;
    OMX_U32 end = 1;
    omxtest::ExpectFinishes(
        [&] {
          g.dmx.h->SetConfig(g.dmx.h, static_cast<OMX_INDEXTYPE>(CDKDMX_INDEX_STOP), stop);
          g.adec.h->SetConfig(g.adec.h, static_cast<OMX_INDEXTYPE>(CDKADEC_INDEX_STOP), stop);
          g.adec.h->SetConfig(g.adec.h, static_cast<OMX_INDEXTYPE>(CDKADEC_INDEX_SYNC_STOP), &end);
        },
        "stop");
    g.video.SetGate(true);
    g.Stop();
  }
}

// Taken apart in Executing while both senders deliver.
TEST_F(SplitterCycles, DestroyedWhilePlaying) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    Graph g;
    g.Build(file_, CDK_CONTAINER_MP4, true);
    g.Play();
    ASSERT_TRUE(g.pcm.WaitFor([](const std::vector<Seen>& v) { return !v.empty(); }));
    if (cycle == 1) g.Seek(1500000);
  }
}

}  // namespace
