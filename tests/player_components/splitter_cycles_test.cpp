// The splitter and its two senders through repeated seeks, pauses, stops and
// state cycles, and a graph taken apart while it plays (run under the
// thread checker as well).
#include <unistd.h>

#include "tests/player_components/player_graph.h"
#include "tests/support/board_root.h"

namespace {

using playertest::Graph;
using playertest::Seen;

// Each test builds its own graph over the fixture's generated six-second movie and drives it
// through state changes or demuxer settings while the component threads run. Progress is judged
// from the video and sound taps. Those logs only grow, so a test notes the video tap's size before
// an action and looks only at entries from that index on. Scans use the same index, but let frames
// out one release at a time.
class SplitterCycles : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    file_ = root.dir() + "/movie.mp4";
    ASSERT_TRUE(playertest::MakeMp4(file_, 6, true, true));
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
    // Taken before the seek: a restart frame that arrives at once still counts, and frames from
    // earlier rounds do not.
    const size_t from = g.video.Size();
    g.Seek(target);
    ASSERT_TRUE(WaitRestart(g, from, target));
    // Rounds 0 and 3 (targets 2000000 and 1000000) go through Pause, rounds 1 and 4 through Idle,
    // and rounds 2 and 5 go straight on.
    switch (round++ % 3) {
      case 0:
        // On the way down the demuxer is named first, on the way up the sinks, so the receivers
        // are asked to run before the source.
        g.Go(OMX_StatePause, {g.dmx.h, g.adec.h, g.vsink.h, g.asink.h});
        g.Go(OMX_StateExecuting, {g.asink.h, g.vsink.h, g.adec.h, g.dmx.h});
        break;
      case 1:
        g.Go(OMX_StateIdle, {g.dmx.h, g.adec.h, g.vsink.h, g.asink.h});
        g.Go(OMX_StateExecuting, {g.asink.h, g.vsink.h, g.adec.h, g.dmx.h});
        break;
      default: break;  // the next seek comes while the frames flow
    }
  }
  // The last seek plays to the end.
  const size_t from = g.video.Size();
  g.Seek(3000000);
  ASSERT_TRUE(WaitRestart(g, from, 3000000));
  ASSERT_TRUE(g.video.WaitFor([&](const std::vector<Seen>& v) {
    // Starting at from keeps an end of stream seen before this seek from ending the wait early.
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
    // The tap records a buffer on arrival, before the gate holds it, so the wait below still sees
    // the first frame. The stop calls then run while the video sink is giving nothing back.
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
    // Opened before the state changes, because the sink's thread would otherwise go on holding its
    // buffer.
    g.video.SetGate(true);
    g.Stop();
  }
}

// Taken apart in Executing while both senders deliver.
TEST_F(SplitterCycles, DestroyedWhilePlaying) {
  // There is no Stop: the graph's destructor runs at the end of each round with the components
  // still executing. Round 1 also seeks just before that.
  for (int cycle = 0; cycle < 3; ++cycle) {
    Graph g;
    g.Build(file_, CDK_CONTAINER_MP4, true);
    g.Play();
    ASSERT_TRUE(g.pcm.WaitFor([](const std::vector<Seen>& v) { return !v.empty(); }));
    if (cycle == 1) g.Seek(1500000);
  }
}

}  // namespace

namespace {

void SetSpeed(Graph& g, float speed) {
  ASSERT_EQ(g.dmx.h->SetConfig(g.dmx.h, static_cast<OMX_INDEXTYPE>(CDKDMX_INDEX_SPEED), &speed), OMX_ErrorNone);
}
void ReleaseScan(Graph& g) {
  OMX_U32 on = 1;
  ASSERT_EQ(g.dmx.h->SetConfig(g.dmx.h, static_cast<OMX_INDEXTYPE>(CDKDMX_INDEX_SCAN_RELEASE), &on), OMX_ErrorNone);
}

// The restart frames (SYNCFRAME) that arrived after index from.
std::vector<OMX_TICKS> RestartTimes(Graph& g, size_t from) {
  // Works on a copy, so the tap's lock is not held during the search. The result is empty if
  // nothing arrived after from.
  std::vector<OMX_TICKS> t;
  const std::vector<Seen> v = g.video.Copy();
  for (size_t i = from; i < v.size(); ++i)
    if (v[i].flags & OMX_BUFFERFLAG_SYNCFRAME) t.push_back(v[i].time);
  return t;
}

TEST_F(SplitterCycles, AScanShowsOneKeyFramePerReleaseAndABackwardScanEndsAtTheStart) {
  Graph g;
  g.Build(file_, CDK_CONTAINER_MP4, true);
  g.Play();
  // Normal play has to finish first, or its own sync frames would be counted as scan frames.
  ASSERT_TRUE(g.video.WaitEos());
  size_t from = g.video.Size();
  SetSpeed(g, 4.0f);
  for (size_t step = 1; step <= 3; ++step) {
    ReleaseScan(g);
    // Polls for up to 2 seconds (400 times 5 ms) and stops once the expected count is there. The
    // exact comparison below also fails if one release lets out two frames.
    for (int i = 0; i < 400 && RestartTimes(g, from).size() < step; ++i) usleep(5000);
    ASSERT_EQ(RestartTimes(g, from).size(), step) << ::testing::PrintToString(RestartTimes(g, from));
  }
  const std::vector<OMX_TICKS> forward = RestartTimes(g, from);
  EXPECT_GE(forward[0], 1000000);
  for (size_t i = 1; i < forward.size(); ++i) EXPECT_GE(forward[i] - forward[i - 1], 1000000) << i;
  // Three releases belong to one scan, so the start is announced once, not per frame.
  EXPECT_EQ(g.client.Count([&](const omxtest::Event& e) {
    return e.component == g.dmx.h && e.event == static_cast<OMX_EVENTTYPE>(CDKDMX_EVENT_SCAN_STARTED);
  }),
            1u);

  // The client starts each scan from the position shown.
  OMX_U32 start_ms = static_cast<OMX_U32>(forward.back() / 1000);
  ASSERT_EQ(g.dmx.h->SetConfig(g.dmx.h, static_cast<OMX_INDEXTYPE>(CDKDMX_INDEX_SCAN_START), &start_ms), OMX_ErrorNone);
  SetSpeed(g, -4.0f);
  auto at_start = [&](const omxtest::Event& e) {
    return e.component == g.dmx.h && e.event == OMX_EventBufferFlag && e.data1 == 0 && e.data2 == OMX_BUFFERFLAG_EOS;
  };
  // Cleared before the first backward release, so the end-of-stream event of normal play cannot
  // pass for reaching the start.
  g.client.Clear();
  from = g.video.Size();
  // The number of key frames back to 0 is not fixed here, so it releases up to 12 times and stops
  // at the first report.
  for (int i = 0; i < 12 && g.client.Count(at_start) == 0; ++i) {
    ReleaseScan(g);
    usleep(50000);
  }
  EXPECT_GE(g.client.Count(at_start), 1u) << "a backward scan past 0 reports the start";
  const std::vector<OMX_TICKS> backward = RestartTimes(g, from);
  ASSERT_FALSE(backward.empty());
  // Strictly falling times also rule out the same key frame being shown twice.
  for (size_t i = 1; i < backward.size(); ++i) EXPECT_LT(backward[i], backward[i - 1]) << i;
  SetSpeed(g, 1.0f);
  g.Stop();
}

}  // namespace
