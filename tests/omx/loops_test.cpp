// The buffer loops with a client on the other side of each port: partial
// consumption, flags, end of stream, bad headers, stray units, pause, and the
// two-port source's end-of-stream rule.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "omx/omx_base_filter.h"
#include "omx/omx_base_sink.h"
#include "omx/omx_base_source.h"
#include "omx/omx_base_video_port.h"
#include "omx/omx_vendor.h"
#include "omx_test_support.h"

namespace {

using omxtest::Client;
using omxtest::Event;
using omxtest::Handle;

bool Contains(const std::vector<OMX_BUFFERHEADERTYPE*>& v, OMX_BUFFERHEADERTYPE* h) {
  return std::find(v.begin(), v.end(), h) != v.end();
}

// A component of one of the base kinds whose ports are driven by the client:
// it allocates every buffer, moves the component to Executing and back.
class LoopFixture : public ::testing::Test {
 protected:
  void Build(OMX_ERRORTYPE (*ctor)(OMX_COMPONENTTYPE*, OMX_STRING), std::vector<bool> inputs) {
    ASSERT_EQ(ctor(comp.h, const_cast<char*>("OMX.zel.test.loop")), OMX_ErrorNone);
    omx_base_component_PrivateType* priv = comp.priv();
    OMX_U32 n = static_cast<OMX_U32>(inputs.size());
    priv->sPortTypesParam[OMX_PortDomainIndexVideo].nPorts = n;
    priv->ports = static_cast<omx_base_PortType**>(calloc(n, sizeof(void*)));
    priv->destructor = omxtest::DestroyPortsThenBase;
    for (OMX_U32 i = 0; i < n; ++i) {
      ASSERT_EQ(base_video_port_Constructor(comp.h, &priv->ports[i], i, inputs[i] ? OMX_TRUE : OMX_FALSE),
                OMX_ErrorNone);
      priv->ports[i]->sPortParam.nBufferSize = 16;
    }
    comp.h->pApplicationPrivate = this;
    client.Attach(comp.h);
    h = comp.h;
  }
  // Loaded -> Idle -> Executing with 4 client buffers on every enabled port;
  // app[p] becomes each header's pAppPrivate.
  void Start(std::vector<OMX_PTR> app = {}) {
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    OMX_U32 n = omx_base_component_port_count(comp.priv());
    buffers.assign(n, {});
    for (OMX_U32 p = 0; p < n; ++p) {
      if (!PORT_IS_ENABLED(comp.priv()->ports[p])) continue;
      for (int i = 0; i < 4; ++i) {
        OMX_BUFFERHEADERTYPE* b = nullptr;
        OMX_PTR a = p < app.size() ? app[p] : nullptr;
        ASSERT_EQ(h->AllocateBuffer(h, &b, p, a, 16), OMX_ErrorNone);
        buffers[p].push_back(b);
      }
    }
    ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateIdle));
    Go(OMX_StateExecuting);
  }
  void Go(OMX_STATETYPE s) {
    client.Clear();
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, s, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, s));
  }
  void TearDown() override {
    if (!h || buffers.empty()) return;
    OMX_STATETYPE s;
    h->GetState(h, &s);
    if (s != OMX_StateIdle) Go(OMX_StateIdle);
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
    for (OMX_U32 p = 0; p < buffers.size(); ++p)
      for (OMX_BUFFERHEADERTYPE* b : buffers[p]) ASSERT_EQ(h->FreeBuffer(h, p, b), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateLoaded));
  }
  void Empty(OMX_BUFFERHEADERTYPE* b, OMX_U32 len, OMX_U32 flags = 0, OMX_TICKS ts = 0) {
    for (OMX_U32 i = 0; i < len; ++i) b->pBuffer[i] = static_cast<OMX_U8>(i + 1);
    b->nFilledLen = len;
    b->nOffset = 0;
    b->nFlags = flags;
    b->nTimeStamp = ts;
    ASSERT_EQ(h->EmptyThisBuffer(h, b), OMX_ErrorNone);
  }
  void Fill(OMX_BUFFERHEADERTYPE* b) {
    b->nFilledLen = 0;
    b->nFlags = 0;
    ASSERT_EQ(h->FillThisBuffer(h, b), OMX_ErrorNone);
  }
  size_t CountEvents(OMX_EVENTTYPE ev) {
    return client.Count([ev](const Event& e) { return e.event == ev; });
  }

 public:
  Handle comp;
  Client client;
  OMX_COMPONENTTYPE* h = nullptr;
  std::vector<std::vector<OMX_BUFFERHEADERTYPE*>> buffers;
};

LoopFixture* FixtureOf(OMX_COMPONENTTYPE* h) { return static_cast<LoopFixture*>(h->pApplicationPrivate); }

// ---- Filter -----------------------------------------------------------------------

// Copies at most `chunk` bytes of input per output.
std::atomic<OMX_U32> g_chunk{16};

void CopyChunk(OMX_COMPONENTTYPE*, OMX_BUFFERHEADERTYPE* in, OMX_BUFFERHEADERTYPE* out) {
  OMX_U32 n = std::min(in->nFilledLen, g_chunk.load());
  memcpy(out->pBuffer, in->pBuffer + in->nOffset, n);
  out->nFilledLen = n;
  in->nOffset += n;
  in->nFilledLen -= n;
}

class OmxFilterLoop : public LoopFixture {
 protected:
  void SetUp() override {
    g_chunk = 16;
    Build(omx_base_filter_Constructor, {true, false});
    static_cast<omx_base_filter_PrivateType*>(comp.priv())->BufferMgmtCallback = CopyChunk;
    Start();
  }
  OMX_BUFFERHEADERTYPE* In(int i) { return buffers[0][i]; }
  OMX_BUFFERHEADERTYPE* Out(int i) { return buffers[1][i]; }
};

TEST_F(OmxFilterLoop, PartlyConsumedInputMeetsTheNextOutput) {
  g_chunk = 2;
  Empty(In(0), 4, OMX_BUFFERFLAG_SYNCFRAME, 777);
  Fill(Out(0));
  Fill(Out(1));
  ASSERT_TRUE(client.WaitBuffers(3));
  std::vector<OMX_BUFFERHEADERTYPE*> done = client.TakeDone();
  EXPECT_TRUE(Contains(done, In(0)));
  ASSERT_TRUE(Contains(done, Out(0)) && Contains(done, Out(1)));
  for (OMX_BUFFERHEADERTYPE* o : {Out(0), Out(1)}) {
    EXPECT_EQ(o->nFilledLen, 2u);
    EXPECT_EQ(o->nTimeStamp, 777);
  }
  EXPECT_EQ(Out(0)->pBuffer[0], 1);
  EXPECT_EQ(Out(1)->pBuffer[0], 3);
  // The sync flag goes with the output of the same turn only.
  EXPECT_EQ(Out(0)->nFlags, OMX_BUFFERFLAG_SYNCFRAME);
  EXPECT_EQ(Out(1)->nFlags, 0u);
}

TEST_F(OmxFilterLoop, EmptyEndOfStreamThenEveryOutputGoesBack) {
  In(0)->nStreamError = 0x9000001E;
  Empty(In(0), 0, OMX_BUFFERFLAG_EOS);
  Fill(Out(0));
  ASSERT_TRUE(client.WaitBuffers(2));
  client.TakeDone();
  EXPECT_EQ(Out(0)->nFilledLen, 0u);
  EXPECT_EQ(Out(0)->nFlags, OMX_BUFFERFLAG_EOS);
  EXPECT_EQ(Out(0)->nStreamError, 0x9000001Eu);
  EXPECT_EQ(In(0)->nStreamError, 0u);
  ASSERT_TRUE(client.WaitFor([](const Event& e) { return e.event == OMX_EventBufferFlag && e.data1 == 1; }));
  // After the end of stream, an empty output is handed back with the next
  // input, even an empty one.
  Fill(Out(1));
  Empty(In(1), 0);
  ASSERT_TRUE(client.WaitBuffers(2));
  EXPECT_TRUE(Contains(client.TakeDone(), Out(1)));
  EXPECT_EQ(CountEvents(OMX_EventBufferFlag), 1u);
}

// The last input's data, produced in the same turn as the end of stream,
// leaves with it.
TEST_F(OmxFilterLoop, EndOfStreamKeepsTheLastOutputData) {
  Empty(In(0), 4, OMX_BUFFERFLAG_EOS);
  Fill(Out(0));
  ASSERT_TRUE(client.WaitBuffers(2));
  EXPECT_EQ(Out(0)->nFilledLen, 4u);
  EXPECT_EQ(Out(0)->nFlags, OMX_BUFFERFLAG_EOS);
  EXPECT_EQ(Out(0)->pBuffer[3], 4);
}

// A header that fails the size check inside the loop goes back to the client
// with an error event instead of disappearing.
TEST_F(OmxFilterLoop, CorruptHeaderIsReturnedAndReported) {
  omx_base_PortType* port = comp.priv()->ports[0];
  In(0)->nSize = 80;
  In(0)->nFilledLen = 4;
  ASSERT_EQ(queue(port->pBufferQueue, In(0)), 0);
  tsem_up(port->pBufferSem);
  tsem_up(comp.priv()->bMgmtSem);
  Fill(Out(0));  // the loop takes buffers once both ports have one
  ASSERT_TRUE(client.WaitFor([](const Event& e) {
    return e.event == OMX_EventError && e.data1 == OMX_ErrorBadParameter && e.data2 == 0;
  }));
  ASSERT_TRUE(client.WaitBuffers(1));
  EXPECT_EQ(client.TakeDone(), std::vector<OMX_BUFFERHEADERTYPE*>{In(0)});
  In(0)->nSize = sizeof(OMX_BUFFERHEADERTYPE);
  // The loop is still serving both ports.
  Empty(In(1), 3);
  ASSERT_TRUE(client.WaitBuffers(2));
  EXPECT_EQ(Out(0)->nFilledLen, 3u);
}

// A peer that takes every good header the filter's output sends it and
// refuses a bad one, as a real input port's size check does.
struct RecordingPeer {
  OMX_COMPONENTTYPE handle{};
  std::mutex m;
  std::vector<OMX_BUFFERHEADERTYPE*> offered;
  static OMX_ERRORTYPE Empty(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* b) {
    auto* self = static_cast<RecordingPeer*>(static_cast<OMX_COMPONENTTYPE*>(h)->pComponentPrivate);
    std::lock_guard<std::mutex> lock(self->m);
    self->offered.push_back(b);
    return checkHeader(b, sizeof(OMX_BUFFERHEADERTYPE));
  }
  RecordingPeer() {
    handle.pComponentPrivate = this;
    handle.EmptyThisBuffer = Empty;
  }
  bool Offered(OMX_BUFFERHEADERTYPE* b) {
    std::lock_guard<std::mutex> lock(m);
    return Contains(offered, b);
  }
};

// A bad header of a supplying output port is reported and dropped: handing
// it to the peer only brings it straight back, without end.
TEST_F(OmxFilterLoop, CorruptHeaderOfASupplierIsDropped) {
  RecordingPeer peer;
  omx_base_PortType* port = comp.priv()->ports[1];
  port->hTunneledComponent = &peer.handle;
  port->nTunnelFlags = TUNNEL_ESTABLISHED | TUNNEL_IS_SUPPLIER;
  Out(0)->nSize = 80;
  ASSERT_EQ(queue(port->pBufferQueue, Out(0)), 0);
  tsem_up(port->pBufferSem);
  tsem_up(comp.priv()->bMgmtSem);
  Empty(In(0), 3);
  ASSERT_TRUE(client.WaitFor([](const Event& e) {
    return e.event == OMX_EventError && e.data1 == OMX_ErrorBadParameter && e.data2 == 1;
  }));
  Fill(Out(1));
  auto deadline = std::chrono::steady_clock::now() + omxtest::kWait;
  while (!peer.Offered(Out(1)) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(peer.Offered(Out(1)));
  EXPECT_EQ(Out(1)->nFilledLen, 3u);
  EXPECT_FALSE(peer.Offered(Out(0)));
  Out(0)->nSize = sizeof(OMX_BUFFERHEADERTYPE);
  port->nTunnelFlags = 0;
  port->hTunneledComponent = nullptr;
}

// A unit without a header is skipped; the buffer thread keeps running.
TEST_F(OmxFilterLoop, StrayUnitDoesNotEndTheThread) {
  omx_base_PortType* port = comp.priv()->ports[0];
  tsem_up(port->pBufferSem);
  tsem_up(comp.priv()->bMgmtSem);
  Empty(In(0), 5);
  Fill(Out(0));
  ASSERT_TRUE(client.WaitBuffers(2));
  EXPECT_EQ(Out(0)->nFilledLen, 5u);
}

// Buffers given while paused are held, not consumed without output.
TEST_F(OmxFilterLoop, PauseHoldsBuffersUntilResumed) {
  Go(OMX_StatePause);
  Empty(In(0), 6);
  Fill(Out(0));
  Go(OMX_StateExecuting);
  ASSERT_TRUE(client.WaitBuffers(2));
  EXPECT_EQ(Out(0)->nFilledLen, 6u);
  // Pause -> Idle gives the held buffers back through the flush.
  Go(OMX_StatePause);
  Empty(In(1), 2);
  Go(OMX_StateIdle);
  ASSERT_TRUE(client.WaitBuffers(1));
  EXPECT_TRUE(Contains(client.TakeDone(), In(1)));
}

// ---- Sink -------------------------------------------------------------------------

std::atomic<size_t> g_eos_events_at_callback{99};

void SinkCallback(OMX_COMPONENTTYPE* h, OMX_BUFFERHEADERTYPE* in) {
  g_eos_events_at_callback = FixtureOf(h)->client.Count([](const Event& e) { return e.event == OMX_EventBufferFlag; });
  in->nFilledLen = 0;
}

class OmxSinkLoop : public LoopFixture {
 protected:
  void SetUp() override {
    Build(omx_base_sink_Constructor, {true});
    static_cast<omx_base_sink_PrivateType*>(comp.priv())->BufferMgmtCallback = SinkCallback;
    Start();
  }
};

TEST_F(OmxSinkLoop, EndOfStreamWithDataIsReportedThenConsumed) {
  OMX_BUFFERHEADERTYPE* b = buffers[0][0];
  b->nStreamError = 0x9000001F;
  Empty(b, 8, OMX_BUFFERFLAG_EOS | OMX_BUFFERFLAG_ENDOFFRAME);
  ASSERT_TRUE(client.WaitBuffers(1));
  EXPECT_EQ(g_eos_events_at_callback.load(), 1u);
  EXPECT_EQ(b->nFlags, 0u);
  EXPECT_EQ(b->nFilledLen, 0u);
  std::vector<Event> events = client.Events();
  auto eos = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.event == OMX_EventBufferFlag; });
  ASSERT_NE(eos, events.end());
  EXPECT_EQ(eos->data1, 0x9000001Fu);
  EXPECT_EQ(eos->data2, OMX_BUFFERFLAG_EOS | OMX_BUFFERFLAG_ENDOFFRAME);
}

TEST_F(OmxSinkLoop, MarkAimedAtTheSinkIsRaisedOnce) {
  int cookie = 5;
  OMX_BUFFERHEADERTYPE* b = buffers[0][1];
  b->hMarkTargetComponent = h;
  b->pMarkData = &cookie;
  Empty(b, 1);
  ASSERT_TRUE(client.WaitBuffers(1));
  client.TakeDone();
  Empty(b, 1);  // the same header again, without a new mark
  ASSERT_TRUE(client.WaitBuffers(1));
  EXPECT_EQ(CountEvents(OMX_EventMark), 1u);
  EXPECT_EQ(b->hMarkTargetComponent, nullptr);
}

// ---- Two-port sink ----------------------------------------------------------------

std::atomic<int> g_two_port_bytes{0};

void CountBytes(OMX_COMPONENTTYPE*, OMX_BUFFERHEADERTYPE* in) {
  g_two_port_bytes += static_cast<int>(in->nFilledLen);
  in->nFilledLen = 0;
}

class OmxTwoPortSink : public LoopFixture {
 protected:
  void SetUp() override {
    g_two_port_bytes = 0;
    Build(omx_base_sink_Constructor, {true, true});
    comp.priv()->BufferMgmtFunction = omx_base_sink_twoport_BufferMgmtFunction;
    static_cast<omx_base_sink_PrivateType*>(comp.priv())->BufferMgmtCallback = CountBytes;
    Start();
  }
};

// Port 0 keeps flowing while port 1 gets nothing (video with audio off).
TEST_F(OmxTwoPortSink, OnePortFlowsWhileTheOtherIsIdle) {
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) Empty(buffers[0][i], 1);
    ASSERT_TRUE(client.WaitBuffers(static_cast<size_t>(4 * (round + 1)))) << round;
  }
  EXPECT_EQ(g_two_port_bytes.load(), 12);
}

TEST_F(OmxTwoPortSink, ConsumesBothPortsAndReportsEachEndOfStream) {
  Empty(buffers[0][0], 3);
  Empty(buffers[1][0], 5);
  ASSERT_TRUE(client.WaitBuffers(2));
  EXPECT_EQ(g_two_port_bytes.load(), 8);
  Empty(buffers[1][1], 2, OMX_BUFFERFLAG_EOS);
  Empty(buffers[0][1], 0, OMX_BUFFERFLAG_EOS);
  ASSERT_TRUE(client.WaitBuffers(4));
  ASSERT_TRUE(client.WaitFor([](const Event& e) { return e.event == OMX_EventBufferFlag && e.data1 == 0; }));
  ASSERT_TRUE(client.WaitFor([](const Event& e) { return e.event == OMX_EventBufferFlag && e.data1 == 1; }));
  EXPECT_EQ(g_two_port_bytes.load(), 10);
}

// ---- Two-port source --------------------------------------------------------------

std::atomic<int> g_source_calls{0};

// Each header's pAppPrivate holds the flags the callback puts on it.
void FlagsFromApp(OMX_COMPONENTTYPE*, OMX_BUFFERHEADERTYPE* out) {
  out->nFlags = *static_cast<OMX_U32*>(out->pAppPrivate);
  out->nFilledLen = 0;
  g_source_calls++;
}

class OmxTwoPortSource : public LoopFixture {
 protected:
  void SetUp() override {
    g_source_calls = 0;
    Build(omx_base_source_Constructor, {false, false, true});
    comp.priv()->BufferMgmtFunction = omx_base_source_twoport_BufferMgmtFunction;
    static_cast<omx_base_source_PrivateType*>(comp.priv())->BufferMgmtCallback = FlagsFromApp;
    // The last port (a clock input in the player) is not served; leave it out.
    comp.priv()->ports[2]->sPortParam.eDomain = OMX_PortDomainOther;
    comp.priv()->ports[2]->sPortParam.bEnabled = OMX_FALSE;
  }
  OMX_U32 pass = OMX_BUFFERFLAG_VENDOR_PASS;
  OMX_U32 eos_pass = OMX_BUFFERFLAG_VENDOR_PASS | OMX_BUFFERFLAG_EOS;
  OMX_U32 none = 0;
};

TEST_F(OmxTwoPortSource, EndOfStreamIsABitAndTheVendorFlagCountsLikeIt) {
  Start({&pass, &eos_pass});
  Fill(buffers[0][0]);
  Fill(buffers[1][0]);
  ASSERT_TRUE(client.WaitBuffers(2));
  std::vector<OMX_BUFFERHEADERTYPE*> done = client.TakeDone();
  EXPECT_TRUE(Contains(done, buffers[0][0]));
  EXPECT_TRUE(Contains(done, buffers[1][0]));
  EXPECT_EQ(buffers[1][0]->nFlags, eos_pass);
  ASSERT_TRUE(client.WaitFor([](const Event& e) { return e.event == OMX_EventBufferFlag && e.data1 == 1; }));
  EXPECT_EQ(CountEvents(OMX_EventBufferFlag), 1u);
}

TEST_F(OmxTwoPortSource, EmptyBufferWithoutFlagsIsHeldUntilIdle) {
  Start({&none, &none});
  Fill(buffers[0][0]);
  // A second offer to the callback means the loop went round still holding
  // the buffer; a buffer handed back would have been offered only once.
  auto deadline = std::chrono::steady_clock::now() + omxtest::kWait;
  while (g_source_calls.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GE(g_source_calls.load(), 2);
  EXPECT_TRUE(client.TakeDone().empty());
  Go(OMX_StateIdle);  // the flush hands the held buffer back
  ASSERT_TRUE(client.WaitBuffers(1));
  EXPECT_EQ(client.TakeDone(), std::vector<OMX_BUFFERHEADERTYPE*>{buffers[0][0]});
  EXPECT_EQ(CountEvents(OMX_EventBufferFlag), 0u);
}

// ---- One-port source loop -----------------------------------------------------------

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The source loop fills port 0; a second output port (fed by the component
// itself, like a camera's motion output) is still flushed through it.
class OmxSourceLoop : public LoopFixture {
 protected:
  void Make(OMX_U32 outputs) {
    g_source_calls = 0;
    Build(omx_base_source_Constructor, std::vector<bool>(outputs, false));
    static_cast<omx_base_source_PrivateType*>(comp.priv())->BufferMgmtCallback = FlagsFromApp;
  }
  OMX_U32 eos = OMX_BUFFERFLAG_EOS;
  OMX_U32 none = 0;
};

TEST_F(OmxSourceLoop, SecondOutputPortIsFlushedAndTheSourceStops) {
  Make(2);
  Start({&none, &none});
  Fill(buffers[0][0]);
  Fill(buffers[1][0]);
  omxtest::ExpectFinishes(
      [&] {
        client.Clear();
        ASSERT_EQ(h->SendCommand(h, OMX_CommandFlush, 1, nullptr), OMX_ErrorNone);
        ASSERT_TRUE(client.WaitCmd(h, OMX_CommandFlush, 1));
      },
      "a flush of port 1", std::chrono::seconds(10));
  EXPECT_EQ(client.TakeDone(), std::vector<OMX_BUFFERHEADERTYPE*>{buffers[1][0]});
  omxtest::ExpectFinishes([&] { Go(OMX_StateIdle); }, "Executing -> Idle", std::chrono::seconds(10));
  EXPECT_EQ(client.TakeDone(), std::vector<OMX_BUFFERHEADERTYPE*>{buffers[0][0]});
}

// In Idle nothing is filled: a buffer the source receives is held, and the
// loop sleeps instead of going round it (measured as the process's CPU time).
TEST_F(OmxSourceLoop, IdleHoldsWhatArrivesWithoutSpinning) {
  Make(1);
  Start({&none});
  Go(OMX_StateIdle);
  Fill(buffers[0][0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(ProcessCpuSeconds() - before, 0.15);
  EXPECT_EQ(g_source_calls.load(), 0);
  EXPECT_TRUE(client.TakeDone().empty());
  // The client takes its buffer back before it frees it.
  ASSERT_EQ(h->SendCommand(h, OMX_CommandFlush, 0, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandFlush, 0));
  EXPECT_EQ(client.TakeDone(), std::vector<OMX_BUFFERHEADERTYPE*>{buffers[0][0]});
}

// After the end of stream, Idle passes nothing on either; the next
// Executing starts a new stream with the held buffer.
TEST_F(OmxSourceLoop, AfterTheEndOfStreamIdlePassesNothingOn) {
  Make(1);
  Start({&eos});
  Fill(buffers[0][0]);
  ASSERT_TRUE(client.WaitBuffers(1));
  ASSERT_TRUE(client.WaitFor([](const Event& e) { return e.event == OMX_EventBufferFlag; }));
  Go(OMX_StateIdle);
  client.TakeDone();
  for (int i = 1; i < 4; ++i) Fill(buffers[0][i]);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(ProcessCpuSeconds() - before, 0.15);
  EXPECT_TRUE(client.TakeDone().empty());
  EXPECT_EQ(g_source_calls.load(), 1);
  Go(OMX_StateExecuting);
  ASSERT_TRUE(client.WaitBuffers(1));
  EXPECT_EQ(CountEvents(OMX_EventBufferFlag), 1u);  // the new stream's
}

}  // namespace
