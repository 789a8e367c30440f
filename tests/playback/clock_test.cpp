// The clock source with two small clients on its ports (the video and the
// audio sink's clock inputs): the start-time rendezvous, the clock states,
// media-time requests that hold the caller until due, the seek wait mask and
// the position. Once the components run, the board's test clock stands in
// for time: a request that holds its caller is made on a thread of its own,
// and the clock moves only by the sleeps the clock source puts it in, so
// every hold is judged to the microsecond however busy the host is.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board/test_clock.h"
#include "omx/omx_base_sink.h"
#include "platform/zel_time.h"
#include "player/components/omx_clocksrc_component.h"
#include "tests/omx/omx_test_support.h"
#include "tests/support/board_root.h"

namespace {

namespace tc = board::test_clock;
using Clock = std::chrono::steady_clock;
constexpr auto kRealWait = std::chrono::seconds(10);

// What a client port received.
struct Received {
  std::mutex m;
  std::condition_variable grew;
  std::vector<OMX_TIME_MEDIATIMETYPE> updates;
  size_t count() {
    std::lock_guard<std::mutex> l(m);
    return updates.size();
  }
  OMX_TIME_MEDIATIMETYPE last() {
    std::lock_guard<std::mutex> l(m);
    return updates.back();
  }
  std::vector<OMX_TIME_MEDIATIMETYPE> all() {
    std::lock_guard<std::mutex> l(m);
    return updates;
  }
  bool wait_count(size_t n) {
    std::unique_lock<std::mutex> l(m);
    return grew.wait_for(l, omxtest::kWait, [&] { return updates.size() >= n; });
  }
};

// Makes a call on a thread of its own while the test clock stands, and moves
// the clock by each of the sleeps the call is expected to make, in order,
// once the thread sleeps to exactly that deadline; then the call must
// return without the clock moving again. The clock source's short waits for
// its buffer thread's pass are not sleeps of the clock: the pass ends them
// whatever the time. False (with the failure added) when the call slept
// otherwise or not at all, or did not return.
bool CallSleeping(const std::function<void()>& call, const std::vector<OMX_TICKS>& sleeps) {
  if (!tc::running()) {
    ADD_FAILURE() << "the test clock does not run (an earlier failure stopped it)";
    return false;
  }
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread caller([&] {
    call();
    returned.set_value();
  });
  const int64_t t0 = tc::now_us();
  int64_t at = t0;
  bool ok = true;
  for (size_t k = 0; k < sleeps.size() && ok; ++k) {
    const int64_t deadline = at + sleeps[k];
    int64_t seen = -1;
    const auto until = Clock::now() + kRealWait;
    while ((seen = tc::deadline_of(caller.native_handle())) != deadline && Clock::now() < until &&
           done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    if (seen != deadline) {
      ADD_FAILURE() << "sleep " << k << " of " << sleeps[k] << " us was not made (the caller "
                    << (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? "returned" : "waits")
                    << "; its last deadline " << (seen < 0 ? seen : seen - at) << " us ahead)";
      ok = false;
      break;
    }
    tc::advance_us(sleeps[k]);
    at = deadline;
  }
  if (ok && done.wait_for(kRealWait) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return after its " << sleeps.size() << " sleep(s); its deadline is "
                  << tc::deadline_of(caller.native_handle()) - at << " us ahead";
    ok = false;
  }
  // A caller left in a wait goes on in real time.
  if (!ok) tc::stop();
  caller.join();
  if (ok) {
    EXPECT_EQ(tc::now_us() - t0, at - t0) << "the clock moved by the expected sleeps only";
  }
  return ok;
}

// A sink whose one port is a clock input: it keeps every update it gets.
std::mutex g_clients_mutex;
std::vector<std::pair<OMX_COMPONENTTYPE*, Received*>> g_clients;

void RecordUpdate(OMX_COMPONENTTYPE* h, OMX_BUFFERHEADERTYPE* b) {
  Received* r = nullptr;
  {
    std::lock_guard<std::mutex> l(g_clients_mutex);
    for (auto& [c, got] : g_clients)
      if (c == h) r = got;
  }
  if (!r) return;
  OMX_TIME_MEDIATIMETYPE m;
  memcpy(&m, b->pBuffer + b->nOffset, sizeof m);
  {
    std::lock_guard<std::mutex> l(r->m);
    r->updates.push_back(m);
  }
  r->grew.notify_all();
  b->nFilledLen = 0;
}

OMX_ERRORTYPE MakeClockClient(OMX_COMPONENTTYPE* h, Received* r) {
  {
    std::lock_guard<std::mutex> l(g_clients_mutex);
    g_clients.emplace_back(h, r);
  }
  if (omx_base_sink_Constructor(h, const_cast<char*>("OMX.test.clock_client")) != OMX_ErrorNone)
    return OMX_ErrorInsufficientResources;
  auto* priv = static_cast<omx_base_sink_PrivateType*>(omx_base_private(h));
  priv->sPortTypesParam[OMX_PortDomainIndexOther].nStartPortNumber = 0;
  priv->sPortTypesParam[OMX_PortDomainIndexOther].nPorts = 1;
  priv->ports = static_cast<omx_base_PortType**>(calloc(1, sizeof(omx_base_PortType*)));
  priv->BufferMgmtCallback = RecordUpdate;
  priv->destructor = omxtest::DestroyPortsThenBase;
  return base_clock_port_Constructor(h, &priv->ports[0], 0, OMX_TRUE);
}

class ClockSource : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(omx_clocksrc_component_Create(clock.h), OMX_ErrorNone);
    ASSERT_EQ(MakeClockClient(video.h, &video_got), OMX_ErrorNone);
    ASSERT_EQ(MakeClockClient(audio.h, &audio_got), OMX_ErrorNone);
    for (OMX_COMPONENTTYPE* c : {clock.h, video.h, audio.h}) client.Attach(c);
  }
  void TearDown() override {
    if (!running_) return;
    tc::stop();
    client.Clear();
    for (OMX_COMPONENTTYPE* c : {clock.h, video.h, audio.h})
      c->SendCommand(c, OMX_CommandStateSet, OMX_StateIdle, nullptr);
    for (OMX_COMPONENTTYPE* c : {clock.h, video.h, audio.h})
      EXPECT_TRUE(client.WaitCmd(c, OMX_CommandStateSet, OMX_StateIdle));
    client.Clear();
    for (OMX_COMPONENTTYPE* c : {clock.h, video.h, audio.h})
      c->SendCommand(c, OMX_CommandStateSet, OMX_StateLoaded, nullptr);
    for (OMX_COMPONENTTYPE* c : {clock.h, video.h, audio.h})
      EXPECT_TRUE(client.WaitCmd(c, OMX_CommandStateSet, OMX_StateLoaded));
  }

  // Tunnels ports 0 and 1 (port 2 disabled), moves all to Executing and
  // starts the test clock.
  void Run() {
    ASSERT_EQ(clock.h->SendCommand(clock.h, OMX_CommandPortDisable, CLOCKSRC_PORT_DEMUX, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(clock.h, OMX_CommandPortDisable, CLOCKSRC_PORT_DEMUX));
    ASSERT_EQ(OMX_SetupTunnel(clock.h, 0, video.h, 0), OMX_ErrorNone);
    ASSERT_EQ(OMX_SetupTunnel(clock.h, 1, audio.h, 0), OMX_ErrorNone);
    float limit = 4.0f;
    ASSERT_EQ(clock.h->SetConfig(clock.h, OMX_IndexVendorClockRealScanLimit, &limit), OMX_ErrorNone);
    for (OMX_STATETYPE s : {OMX_StateIdle, OMX_StateExecuting}) {
      client.Clear();
      for (OMX_COMPONENTTYPE* c : {clock.h, video.h, audio.h})
        ASSERT_EQ(c->SendCommand(c, OMX_CommandStateSet, s, nullptr), OMX_ErrorNone);
      for (OMX_COMPONENTTYPE* c : {clock.h, video.h, audio.h}) ASSERT_TRUE(client.WaitCmd(c, OMX_CommandStateSet, s));
    }
    running_ = true;
    tc::start();
  }

  OMX_ERRORTYPE SetState(OMX_TIME_CLOCKSTATE state, OMX_U32 mask) {
    OMX_TIME_CONFIG_CLOCKSTATETYPE cs{};
    setHeader(&cs, sizeof cs);
    cs.eState = state;
    cs.nWaitMask = mask;
    return clock.h->SetConfig(clock.h, OMX_IndexConfigTimeClockState, &cs);
  }
  OMX_TIME_CLOCKSTATE State() {
    OMX_TIME_CONFIG_CLOCKSTATETYPE cs{};
    setHeader(&cs, sizeof cs);
    clock.h->GetConfig(clock.h, OMX_IndexConfigTimeClockState, &cs);
    return cs.eState;
  }
  OMX_ERRORTYPE StartTime(OMX_U32 port, OMX_TICKS ts) {
    OMX_TIME_CONFIG_TIMESTAMPTYPE t{};
    setHeader(&t, sizeof t);
    t.nPortIndex = port;
    t.nTimestamp = ts;
    return clock.h->SetConfig(clock.h, OMX_IndexConfigTimeClientStartTime, &t);
  }
  OMX_TICKS Word64(OMX_INDEXTYPE index) {
    OMX_TICKS v = 0;
    clock.h->GetConfig(clock.h, index, &v);
    return v;
  }
  OMX_U32 Word(OMX_INDEXTYPE index) {
    OMX_U32 v = 0;
    clock.h->GetConfig(clock.h, index, &v);
    return v;
  }
  // A video request (offset 100 µs) that sleeps exactly the given lengths,
  // µs, before it returns.
  bool VideoRequest(OMX_TICKS ts, float speed, const std::vector<OMX_TICKS>& sleeps = {}) {
    ZEL_ClockMediaTimeRequest r;
    zel_clock_request_init(&r, 0, ts, 100, speed);
    return CallSleeping(
        [&] { EXPECT_EQ(clock.h->SetConfig(clock.h, OMX_IndexVendorClockVideoRequest, &r), OMX_ErrorNone); }, sleeps);
  }
  void Reference(OMX_INDEXTYPE index, OMX_TICKS ts) {
    OMX_TIME_CONFIG_TIMESTAMPTYPE t{};
    setHeader(&t, sizeof t);
    t.nPortIndex = 0;
    t.nTimestamp = ts;
    ASSERT_EQ(clock.h->SetConfig(clock.h, index, &t), OMX_ErrorNone);
  }

  omxtest::Handle clock, video, audio;
  Received video_got, audio_got;
  omxtest::Client client;
  bool running_ = false;
};

TEST(ClockScale, Q16ToSpeed) {
  const std::pair<OMX_S32, float> cases[] = {{0x10000, 1.0f},   {0x8000, 0.5f}, {0x20000, 2.0f}, {0x18000, 1.5f},
                                             {-0x10000, -1.0f}, {0, 0.0f},      {0x4000, 0.25f}};
  for (auto [q, f] : cases) EXPECT_EQ(omx_clocksrc_scale_to_float(q), f) << q;
}

TEST(ClockInstances, OnlyOneClockExists) {
  zeltest::ScopedBoardRoot root;
  omxtest::Handle first;
  ASSERT_EQ(omx_clocksrc_component_Create(first.h), OMX_ErrorNone);
  {
    omxtest::Handle second;
    EXPECT_EQ(omx_clocksrc_component_Create(second.h), OMX_ErrorInsufficientResources);
  }
}

TEST_F(ClockSource, RunsFromTheSmallestStartTimeOnceBothSinksReported) {
  Run();
  ASSERT_EQ(SetState(OMX_TIME_ClockStateWaitingForStartTime, 3), OMX_ErrorNone);
  EXPECT_EQ(SetState(OMX_TIME_ClockStateWaitingForStartTime, 3), OMX_ErrorSameState);
  ASSERT_EQ(StartTime(0, 500000), OMX_ErrorNone);
  EXPECT_EQ(State(), OMX_TIME_ClockStateWaitingForStartTime);
  EXPECT_EQ(Word(OMX_IndexVendorClockStarted), 0u);
  EXPECT_EQ(video_got.count(), 0u);
  // A wrong port leaves no lock held: the next report goes through.
  EXPECT_EQ(StartTime(3, 0), OMX_ErrorBadPortIndex);
  ASSERT_EQ(StartTime(1, 400000), OMX_ErrorNone);
  EXPECT_EQ(State(), OMX_TIME_ClockStateRunning);
  EXPECT_EQ(Word64(OMX_IndexVendorClockMediaBase), 400000);
  EXPECT_EQ(Word(OMX_IndexVendorClockStarted), 1u);
  for (Received* r : {&video_got, &audio_got}) {
    ASSERT_TRUE(r->wait_count(1));
    OMX_TIME_MEDIATIMETYPE m = r->last();
    EXPECT_EQ(m.eUpdateType, OMX_TIME_UpdateClockStateChanged);
    EXPECT_EQ(m.eState, OMX_TIME_ClockStateRunning);
    EXPECT_EQ(m.xScale, 0x10000);
    EXPECT_EQ(m.nMediaTimestamp, 400000);
  }
  EXPECT_EQ(SetState(OMX_TIME_ClockStateWaitingForStartTime, 3), OMX_ErrorIncorrectStateTransition);
}

TEST_F(ClockSource, AnAudioRequestWhileStoppedReturnsAtOnceWithoutAnUpdate) {
  Run();
  ZEL_ClockMediaTimeRequest r;
  zel_clock_request_init(&r, 1, 5000000, 100, 0.0f);
  ASSERT_TRUE(CallSleeping(
      [&] { EXPECT_EQ(clock.h->SetConfig(clock.h, OMX_IndexVendorClockAudioRequest, &r), OMX_ErrorNone); }, {}));
  // The clock's next updates to the sound reach it in order, with nothing of
  // the stopped request's before or between them.
  ASSERT_EQ(SetState(OMX_TIME_ClockStateWaitingForStartTime, 3), OMX_ErrorNone);
  ASSERT_EQ(StartTime(0, 0), OMX_ErrorNone);
  ASSERT_EQ(StartTime(1, 0), OMX_ErrorNone);
  tc::advance_us(200000);
  zel_clock_request_init(&r, 1, 100000, 0, 1.0f);  // already due: fulfilled at once
  ASSERT_EQ(clock.h->SetConfig(clock.h, OMX_IndexVendorClockAudioRequest, &r), OMX_ErrorNone);
  ASSERT_TRUE(audio_got.wait_count(2));
  const std::vector<OMX_TIME_MEDIATIMETYPE> got = audio_got.all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].eUpdateType, OMX_TIME_UpdateClockStateChanged);
  EXPECT_EQ(got[1].eUpdateType, OMX_TIME_UpdateRequestFulfillment);
  EXPECT_EQ(got[1].nMediaTimestamp, 100000);
}

TEST_F(ClockSource, AVideoRequestHoldsTheCallerUntilShortlyBeforeTheFrameIsDue) {
  Run();
  ASSERT_EQ(SetState(OMX_TIME_ClockStateWaitingForStartTime, 3), OMX_ErrorNone);
  ASSERT_EQ(StartTime(0, 0), OMX_ErrorNone);
  ASSERT_EQ(StartTime(1, 0), OMX_ErrorNone);
  const int64_t started = ZEL_Get_Time_Usec();
  ASSERT_TRUE(video_got.wait_count(1));
  // Due at 300 ms of media time less the 100 µs offset: held until the
  // clock's 10 ms before, and told the wall time it is due.
  ASSERT_TRUE(VideoRequest(300000, 1.0f, {300000 - 100 - CLOCKSRC_EARLY_WAKE_US}));
  ASSERT_TRUE(video_got.wait_count(2));
  OMX_TIME_MEDIATIMETYPE m = video_got.last();
  EXPECT_EQ(m.eUpdateType, OMX_TIME_UpdateRequestFulfillment);
  EXPECT_EQ(m.nMediaTimestamp, 300000);
  EXPECT_EQ(m.nOffset, 1);
  EXPECT_EQ(m.nWallTimeAtMediaTime, started + 300000 - 100);
  // A frame already due is not held.
  EXPECT_TRUE(VideoRequest(100000, 1.0f));
  // Nor is one due within the clock's 10 ms (the clock stands 289.9 ms in);
  // a microsecond more is slept.
  const OMX_TICKS now = 300000 - 100 - CLOCKSRC_EARLY_WAKE_US;
  EXPECT_TRUE(VideoRequest(now + 100 + CLOCKSRC_EARLY_WAKE_US, 1.0f));
  EXPECT_TRUE(VideoRequest(now + 100 + CLOCKSRC_EARLY_WAKE_US + 1, 1.0f, {1}));
}

// Pictures the demuxer sent during a pause carry the still speed (0) and
// are shown after the resume: in normal play they wait for their time.
TEST_F(ClockSource, AStillPictureAfterTheResumeWaitsForItsTime) {
  Run();
  ASSERT_EQ(SetState(OMX_TIME_ClockStateWaitingForStartTime, 3), OMX_ErrorNone);
  ASSERT_EQ(StartTime(0, 0), OMX_ErrorNone);
  ASSERT_EQ(StartTime(1, 0), OMX_ErrorNone);
  EXPECT_TRUE(VideoRequest(0, 1.0f));
  auto pause = [&](OMX_U32 v) { ASSERT_EQ(clock.h->SetConfig(clock.h, OMX_IndexVendorClockPause, &v), OMX_ErrorNone); };
  // While paused a still picture is shown at once (a frame step).
  pause(1);
  Reference(OMX_IndexConfigTimeCurrentAudioReference, 1000000);
  EXPECT_TRUE(VideoRequest(1300000, 0.0f));
  // Resumed after a picture of normal play: it waits as one.
  pause(0);
  EXPECT_TRUE(VideoRequest(1000000, 1.0f));
  Reference(OMX_IndexConfigTimeCurrentAudioReference, 1000000);
  EXPECT_TRUE(VideoRequest(1300000, 0.0f, {300000 - 100 - CLOCKSRC_EARLY_WAKE_US}));
  // One the clock has passed is shown at once and takes nothing over, even
  // 700 ms late.
  Reference(OMX_IndexConfigTimeCurrentAudioReference, 3000000);
  EXPECT_TRUE(VideoRequest(2300000, 0.0f));
  EXPECT_EQ(Word64(OMX_IndexVendorClockMediaBase), 3000000);
  // After a still picture (stepping) the next still one is shown at once.
  EXPECT_TRUE(VideoRequest(2000000, 0.0f));
  Reference(OMX_IndexConfigTimeCurrentAudioReference, 1000000);
  EXPECT_TRUE(VideoRequest(1300000, 0.0f));
}

// The pause point: what both sinks leave before a pause.
TEST_F(ClockSource, APauseInNormalPlayKeepsItsPointUntilTheSoundNamesWhereItStopped) {
  Run();
  auto pause = [&](OMX_U32 v) { ASSERT_EQ(clock.h->SetConfig(clock.h, OMX_IndexVendorClockPause, &v), OMX_ErrorNone); };
  ZEL_ClockPausePoint p{};
  auto point = [&] { return clock.h->GetConfig(clock.h, OMX_IndexVendorClockPausePoint, &p); };
  auto sound_stopped = [&](OMX_TICKS v) {
    ASSERT_EQ(clock.h->SetConfig(clock.h, OMX_IndexVendorClockSoundStopped, &v), OMX_ErrorNone);
  };
  // Before the clock runs (opened paused, stepping) there is none: the
  // sinks hold everything.
  pause(1);
  EXPECT_EQ(point(), OMX_ErrorNotReady);
  pause(0);
  ASSERT_EQ(SetState(OMX_TIME_ClockStateWaitingForStartTime, 3), OMX_ErrorNone);
  ASSERT_EQ(StartTime(0, 0), OMX_ErrorNone);
  ASSERT_EQ(StartTime(1, 0), OMX_ErrorNone);
  Reference(OMX_IndexConfigTimeCurrentAudioReference, 1000000);
  pause(1);
  ASSERT_EQ(point(), OMX_ErrorNone);
  // The media time at the pause; the sound plays on by the early wake.
  EXPECT_EQ(p.nPausedAt, 1000000);
  EXPECT_EQ(p.nPlaysTo, p.nPausedAt + CLOCKSRC_EARLY_WAKE_US);
  // Paused again later, it stays.
  tc::advance_us(20000);
  const ZEL_ClockPausePoint first = p;
  pause(1);
  ASSERT_EQ(point(), OMX_ErrorNone);
  EXPECT_EQ(p.nPausedAt, first.nPausedAt);
  EXPECT_EQ(p.nPlaysTo, first.nPlaysTo);
  // Where the sound stopped wins, past the point or short of it.
  for (OMX_TICKS stopped : {first.nPlaysTo + 30000, first.nPlaysTo - 2000}) {
    sound_stopped(stopped);
    ASSERT_EQ(point(), OMX_ErrorNone);
    EXPECT_EQ(p.nPausedAt, first.nPausedAt);
    EXPECT_EQ(p.nPlaysTo, stopped);
  }
  // A seek moves the media time: the point is gone.
  OMX_TICKS unused = 0;
  ASSERT_EQ(clock.h->SetConfig(clock.h, OMX_IndexVendorClockResetStartTime, &unused), OMX_ErrorNone);
  EXPECT_EQ(point(), OMX_ErrorNotReady);
  sound_stopped(first.nPlaysTo);
  EXPECT_EQ(point(), OMX_ErrorNotReady);
  // Running again there is none; a sound stop then is not a pause.
  pause(0);
  sound_stopped(first.nPlaysTo);
  EXPECT_EQ(point(), OMX_ErrorNotReady);
}

TEST_F(ClockSource, AFrameMoreThan600msLateTakesOverTheTimeBase) {
  Run();
  ASSERT_EQ(SetState(OMX_TIME_ClockStateWaitingForStartTime, 3), OMX_ErrorNone);
  ASSERT_EQ(StartTime(0, 5000000), OMX_ErrorNone);
  ASSERT_EQ(StartTime(1, 5000000), OMX_ErrorNone);
  EXPECT_TRUE(VideoRequest(4300000, 1.0f));
  EXPECT_EQ(Word64(OMX_IndexVendorClockMediaBase), 4300000);
  // 500 ms late is only late.
  Reference(OMX_IndexConfigTimeCurrentAudioReference, 5000000);
  EXPECT_TRUE(VideoRequest(4500000, 1.0f));
  EXPECT_EQ(Word64(OMX_IndexVendorClockMediaBase), 5000000);
}

TEST_F(ClockSource, ScanFramesPacedByTimestampSkipWaitsUnder100ms) {
  Run();
  ASSERT_EQ(SetState(OMX_TIME_ClockStateWaitingForStartTime, 3), OMX_ErrorNone);
  ASSERT_EQ(StartTime(0, 0), OMX_ErrorNone);
  ASSERT_EQ(StartTime(1, 0), OMX_ErrorNone);
  // At 8x, 640 ms of media is 80 ms of wall time: below the 100 ms step.
  Reference(OMX_IndexConfigTimeCurrentVideoReference, 1000000);
  EXPECT_TRUE(VideoRequest(1000000 + 800 + 640000, 8.0f));
  // 2.4 s of media at 8x is 300 ms less the early wake: slept in whole
  // 100 ms steps, the 90 ms left under a step skipped.
  Reference(OMX_IndexConfigTimeCurrentVideoReference, 1000000);
  EXPECT_TRUE(VideoRequest(1000000 + 800 + 2400000, 8.0f, {100000, 100000}));
}

TEST_F(ClockSource, TheSeekWaitMaskReportsOnceBothSinksCleared) {
  Run();
  auto done = [&] {
    return client.Count([&](const omxtest::Event& e) {
      return e.component == clock.h && e.event == OMX_EventVendorClockSeekDone;
    });
  };
  for (OMX_U32 order : {0u, 1u}) {
    OMX_U32 v = 3;
    ASSERT_EQ(clock.h->SetConfig(clock.h, OMX_IndexVendorClockSeekWaitMask, &v), OMX_ErrorNone);
    v = order == 0 ? 1 : 2;
    ASSERT_EQ(clock.h->SetConfig(clock.h, OMX_IndexVendorClockSeekWaitMask, &v), OMX_ErrorNone);
    EXPECT_EQ(done(), order);
    v = order == 0 ? 2 : 1;
    ASSERT_EQ(clock.h->SetConfig(clock.h, OMX_IndexVendorClockSeekWaitMask, &v), OMX_ErrorNone);
    EXPECT_EQ(done(), order + 1);
  }
  OMX_U32 v = 3;
  ASSERT_EQ(clock.h->SetConfig(clock.h, OMX_IndexVendorClockSeekWaitMask, &v), OMX_ErrorNone);
  v = 0;
  ASSERT_EQ(clock.h->SetConfig(clock.h, OMX_IndexVendorClockSeekWaitMask, &v), OMX_ErrorNone);
  v = 1;
  ASSERT_EQ(clock.h->SetConfig(clock.h, OMX_IndexVendorClockSeekWaitMask, &v), OMX_ErrorNone);
  EXPECT_EQ(done(), 2u);
}

TEST_F(ClockSource, PositionFollowsTheReportsBySpeed) {
  Run();
  auto report = [&](OMX_U32 port, OMX_TICKS ts, float speed) {
    ZEL_ClockMediaTimeRequest r;
    zel_clock_request_init(&r, port, ts, 0, speed);
    ASSERT_EQ(clock.h->SetConfig(clock.h, OMX_IndexVendorClockPosition, &r), OMX_ErrorNone);
  };
  report(0, 7000000, 0.0f);  // still picture: its own time
  EXPECT_EQ(Word(OMX_IndexVendorClockPosition), 7000u);
  report(0, 6000000, 8.0f);  // forward scan: never backwards
  EXPECT_EQ(Word(OMX_IndexVendorClockPosition), 7000u);
  report(0, 9000000, 8.0f);
  EXPECT_EQ(Word(OMX_IndexVendorClockPosition), 9000u);
  report(0, 9500000, -2.0f);  // backward scan: never forwards
  EXPECT_EQ(Word(OMX_IndexVendorClockPosition), 9000u);
  report(0, 8000000, -2.0f);
  EXPECT_EQ(Word(OMX_IndexVendorClockPosition), 8000u);
  Reference(OMX_IndexConfigTimeCurrentAudioReference, 3000000);
  report(1, 3000000, 1.0f);  // normal play: the clock's own media time
  EXPECT_EQ(Word(OMX_IndexVendorClockPosition), 3000u);
  tc::advance_us(250000);
  report(1, 3000000, 1.0f);
  EXPECT_EQ(Word(OMX_IndexVendorClockPosition), 3250u);
}

TEST_F(ClockSource, ChangesMadeWhileItsThreadDoesNotRunDoNotBlock) {
  // Loaded: no buffer thread yet. The state change is kept and returns
  // without a wait for a pass that would never come.
  tc::Scope standing;
  OMX_TIME_CONFIG_SCALETYPE scale{};
  setHeader(&scale, sizeof scale);
  scale.xScale = 0x20000;
  ASSERT_TRUE(CallSleeping(
      [&] {
        EXPECT_EQ(SetState(OMX_TIME_ClockStateRunning, 0), OMX_ErrorNone);
        EXPECT_EQ(clock.h->SetConfig(clock.h, OMX_IndexConfigTimeScale, &scale), OMX_ErrorNone);
      },
      {}));
  EXPECT_EQ(State(), OMX_TIME_ClockStateRunning);
  EXPECT_EQ(Word(OMX_IndexVendorClockFrameSleep), 640u);
  OMX_U32 any = 0;
  EXPECT_EQ(clock.h->SetConfig(clock.h, OMX_IndexConfigTimeScale, nullptr), OMX_ErrorBadParameter);
  EXPECT_EQ(clock.h->GetConfig(clock.h, static_cast<OMX_INDEXTYPE>(0x7f0000ff), &any), OMX_ErrorBadParameter);
}

}  // namespace
