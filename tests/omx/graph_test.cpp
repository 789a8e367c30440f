// A tunnelled graph source -> filter -> sink built from the bases: buffers
// end to end, end of stream, a mark, pause and resume, a flush, a port
// disable/enable and Loaded <-> Executing round trips.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <numeric>

#include "omx/omx_base_filter.h"
#include "omx/omx_base_sink.h"
#include "omx/omx_base_source.h"
#include "omx/omx_base_video_port.h"
#include "omx/omx_core.h"
#include "omx_test_support.h"

namespace {

using omxtest::Client;
using omxtest::Event;
using omxtest::Handle;

// The filter adds this to each value, so what the sink receives proves it went through the filter:
// source value 3 arrives as 1000003. The two ranges stay apart as long as a test produces fewer
// than 1000000 values.
constexpr OMX_U32 kFiltered = 1000000;

// What the three components share with the test.
struct GraphState {
  // Guards all the fields below. The component callbacks and the test body both use them, so even
  // a plain read takes the lock.
  std::mutex m;
  // Both an idle source and a test in WaitReceived can be waiting here, hence notify_all
  // throughout.
  std::condition_variable cv;
  int allowed = 0;  // source buffers the test lets through
  // Also the next value to send. It is never reset, so numbering runs on across pauses, flushes
  // and trips through Loaded.
  int produced = 0;
  bool eos_pending = false;
  bool eos_sent = false;
  std::vector<OMX_U32> received;  // values the sink saw, in order
  std::vector<OMX_TICKS> stamps;  // their time stamps
};

GraphState* StateOf(OMX_COMPONENTTYPE* h) { return static_cast<GraphState*>(h->pApplicationPrivate); }

// Fills one buffer, flags end of stream, or rests. The last two leave nFilledLen alone, so no
// value goes out with them.
void SourceFill(OMX_COMPONENTTYPE* h, OMX_BUFFERHEADERTYPE* out) {
  GraphState* g = StateOf(h);
  std::unique_lock<std::mutex> lock(g->m);
  // Data comes before end of stream: a pending EOS waits until every allowed value has been
  // produced.
  if (g->produced < g->allowed) {
    OMX_U32 v = static_cast<OMX_U32>(g->produced++);
    memcpy(out->pBuffer, &v, sizeof(v));
    out->nFilledLen = sizeof(v);
    out->nTimeStamp = static_cast<OMX_TICKS>(v) * 1000;
  } else if (g->eos_pending && !g->eos_sent) {
    out->nFlags = OMX_BUFFERFLAG_EOS;
    // Later calls now fall through to the rest, so one SendEos puts the flag on one buffer.
    g->eos_sent = true;
  } else {
    // Nothing to produce: give the thread a rest instead of spinning.
    g->cv.wait_for(lock, std::chrono::milliseconds(5));
  }
}

// Rewrites the value into the output and marks the input as used up by zeroing its length. The
// time stamp is not copied here, yet the first long test checks it at the sink, so that test also
// relies on the filter base to carry it over.
void FilterWork(OMX_COMPONENTTYPE*, OMX_BUFFERHEADERTYPE* in, OMX_BUFFERHEADERTYPE* out) {
  OMX_U32 v;
  memcpy(&v, in->pBuffer + in->nOffset, sizeof(v));
  v += kFiltered;
  memcpy(out->pBuffer, &v, sizeof(v));
  out->nFilledLen = sizeof(v);
  in->nFilledLen = 0;
}

void SinkConsume(OMX_COMPONENTTYPE* h, OMX_BUFFERHEADERTYPE* in) {
  GraphState* g = StateOf(h);
  OMX_U32 v;
  memcpy(&v, in->pBuffer, sizeof(v));
  std::lock_guard<std::mutex> lock(g->m);
  // Value and stamp are pushed under one lock, so both vectors keep the same length and index i
  // means the same buffer in each.
  g->received.push_back(v);
  g->stamps.push_back(in->nTimeStamp);
  in->nFilledLen = 0;
  g->cv.notify_all();
}

// MakePorts must have run first with a count above index, since the new port is stored in the
// array it allocates. The 64 bytes leave ample room for the one OMX_U32 a buffer carries.
void AddPort(OMX_COMPONENTTYPE* h, OMX_U32 index, bool input) {
  omx_base_component_PrivateType* priv = omx_base_private(h);
  ASSERT_EQ(base_video_port_Constructor(h, &priv->ports[index], index, input ? OMX_TRUE : OMX_FALSE), OMX_ErrorNone);
  priv->ports[index]->sPortParam.nBufferSize = 64;
}

// Call after the base constructor, which provides the private data written here. The slots start
// out null until AddPort fills them.
void MakePorts(OMX_COMPONENTTYPE* h, OMX_U32 n) {
  omx_base_component_PrivateType* priv = omx_base_private(h);
  priv->sPortTypesParam[OMX_PortDomainIndexVideo].nPorts = n;
  priv->ports = static_cast<omx_base_PortType**>(calloc(n, sizeof(omx_base_PortType*)));
  priv->destructor = omxtest::DestroyPortsThenBase;
}

class OmxGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(omx_base_source_Constructor(src.h, const_cast<char*>("OMX.zel.test.source")), OMX_ErrorNone);
    MakePorts(src.h, 1);
    AddPort(src.h, 0, false);
    static_cast<omx_base_source_PrivateType*>(src.priv())->BufferMgmtCallback = SourceFill;

    ASSERT_EQ(omx_base_filter_Constructor(flt.h, const_cast<char*>("OMX.zel.test.filter")), OMX_ErrorNone);
    MakePorts(flt.h, 2);
    AddPort(flt.h, 0, true);
    AddPort(flt.h, 1, false);
    static_cast<omx_base_filter_PrivateType*>(flt.priv())->BufferMgmtCallback = FilterWork;

    ASSERT_EQ(omx_base_sink_Constructor(snk.h, const_cast<char*>("OMX.zel.test.sink")), OMX_ErrorNone);
    MakePorts(snk.h, 1);
    AddPort(snk.h, 0, true);
    static_cast<omx_base_sink_PrivateType*>(snk.priv())->BufferMgmtCallback = SinkConsume;

    // The callbacks find the shared state through pApplicationPrivate, so it must be set before
    // any component starts running.
    for (OMX_COMPONENTTYPE* h : {src.h, flt.h, snk.h}) {
      h->pApplicationPrivate = &state;
      client.Attach(h);
    }
    ASSERT_EQ(OMX_SetupTunnel(src.h, 0, flt.h, 0), OMX_ErrorNone);
    ASSERT_EQ(OMX_SetupTunnel(flt.h, 1, snk.h, 0), OMX_ErrorNone);
  }

  // Steps back only as far as needed, taking the source's state for all three because Go moves
  // them together. The state is read again after the first step: if that failed, the step to
  // Loaded is skipped.
  void TearDown() override {
    OMX_STATETYPE s;
    src.h->GetState(src.h, &s);
    if (s == OMX_StateExecuting || s == OMX_StatePause) Go(OMX_StateIdle, Down());
    src.h->GetState(src.h, &s);
    if (s == OMX_StateIdle) Go(OMX_StateLoaded, Up());
  }

  // Consumers first, so each component is commanded before the one that feeds it; Down stops the
  // feeder first.
  std::vector<OMX_COMPONENTTYPE*> Up() { return {snk.h, flt.h, src.h}; }
  std::vector<OMX_COMPONENTTYPE*> Down() { return {src.h, flt.h, snk.h}; }

  // Commands a state in the given order and waits for every completion.
  void Go(OMX_STATETYPE target, const std::vector<OMX_COMPONENTTYPE*>& order) {
    // Without this, a completion left from an earlier round could satisfy the wait below. Events
    // recorded before the call are lost, so a test must check them first.
    client.Clear();
    for (OMX_COMPONENTTYPE* h : order)
      ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, target, nullptr), OMX_ErrorNone);
    // Waiting starts only after every command is out, because a tunnelled component may need its
    // neighbour to change state too before it can finish.
    for (OMX_COMPONENTTYPE* h : order) ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, target)) << target;
    for (OMX_COMPONENTTYPE* h : order) {
      OMX_STATETYPE s;
      h->GetState(h, &s);
      ASSERT_EQ(s, target);
    }
  }

  // Adds to a running total: Allow(10) and then Allow(6) let 16 values through, so WaitReceived
  // takes totals as well. The notify cuts short the source's rest.
  void Allow(int more) {
    std::lock_guard<std::mutex> lock(state.m);
    state.allowed += more;
    state.cv.notify_all();
  }
  // False on timeout. More than n values also pass, so the exact count is left to ExpectInOrder.
  bool WaitReceived(size_t n) {
    std::unique_lock<std::mutex> lock(state.m);
    return state.cv.wait_for(lock, omxtest::kWait, [&] { return state.received.size() >= n; });
  }
  std::vector<OMX_U32> Received() {
    std::lock_guard<std::mutex> lock(state.m);
    return state.received;
  }
  // The sink saw exactly 0..n-1 in order, each through the filter.
  void ExpectInOrder(size_t n) {
    // The sink's list is never cleared, so each call checks the whole run again. A lost, repeated
    // or swapped value shifts the sequence and fails at its index.
    std::vector<OMX_U32> got = Received();
    ASSERT_EQ(got.size(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], kFiltered + i) << i;
  }
  // Clearing eos_sent arms the source for one more flag, even if it has sent one before.
  void SendEos() {
    std::lock_guard<std::mutex> lock(state.m);
    state.eos_pending = true;
    state.eos_sent = false;
    state.cv.notify_all();
  }
  bool IsEosFrom(const Event& e, OMX_COMPONENTTYPE* h) { return e.component == h && e.event == OMX_EventBufferFlag; }

  // Declared before the handles, so it is destroyed after them; the components hold a raw pointer
  // to it.
  GraphState state;
  Client client;
  Handle src, flt, snk;
};

// Runs without leaving Loaded: supplier roles and buffer counts must be settled by OMX_SetupTunnel
// alone.
TEST_F(OmxGraph, TunnelMakesOutputPortsSuppliers) {
  EXPECT_TRUE(PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(src.priv()->ports[0]));
  EXPECT_TRUE(PORT_IS_TUNNELED(flt.priv()->ports[0]));
  EXPECT_FALSE(PORT_IS_BUFFER_SUPPLIER(flt.priv()->ports[0]));
  EXPECT_TRUE(PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(flt.priv()->ports[1]));
  EXPECT_EQ(flt.priv()->ports[0]->nTunneledPort, 0u);
  EXPECT_EQ(snk.priv()->ports[0]->hTunneledComponent, flt.h);
  EXPECT_EQ(src.priv()->ports[0]->nNumTunnelBuffer, 4u);
  OMX_PARAM_BUFFERSUPPLIERTYPE sup{};
  setHeader(&sup, sizeof(sup));
  sup.nPortIndex = 0;
  // Asked at the filter's input, the end that does not supply, to show that it too knows the
  // output side does.
  ASSERT_EQ(flt.h->GetParameter(flt.h, OMX_IndexParamCompBufferSupplier, &sup), OMX_ErrorNone);
  EXPECT_EQ(sup.eBufferSupplier, OMX_BufferSupplyOutput);
}

TEST_F(OmxGraph, MovesBuffersWithEosMarkPauseFlushAndPortCycle) {
  Go(OMX_StateIdle, Up());
  Go(OMX_StateExecuting, Up());

  Allow(10);
  ASSERT_TRUE(WaitReceived(10));
  ExpectInOrder(10);
  {
    std::lock_guard<std::mutex> lock(state.m);
    for (size_t i = 0; i < state.stamps.size(); ++i) EXPECT_EQ(state.stamps[i], static_cast<OMX_TICKS>(i) * 1000);
  }

  // A mark given to the source and aimed at the sink comes out of the sink
  // once, with its data.
  int cookie = 42;
  OMX_MARKTYPE mark{snk.h, &cookie};
  ASSERT_EQ(src.h->SendCommand(src.h, OMX_CommandMarkBuffer, 0, &mark), OMX_ErrorNone);
  // The mark is taken by the message thread; let it land before producing.
  ASSERT_EQ(src.h->SendCommand(src.h, OMX_CommandFlush, 0, nullptr), OMX_ErrorNone);
  // The flush was sent after the mark, so its completion serves as a barrier: the mark has been
  // taken by then.
  ASSERT_TRUE(client.WaitCmd(src.h, OMX_CommandFlush, 0));
  Allow(6);
  ASSERT_TRUE(WaitReceived(16));
  ASSERT_TRUE(client.WaitFor([&](const Event& e) { return e.component == snk.h && e.event == OMX_EventMark; }));
  EXPECT_EQ(client.Count([&](const Event& e) { return e.event == OMX_EventMark; }), 1u);
  for (const Event& e : client.Events()) {
    if (e.event == OMX_EventMark) {
      EXPECT_EQ(e.data, &cookie);
    }
  }

  // Pause holds the buffers; nothing is lost across the resume.
  Go(OMX_StatePause, Down());
  // Granted while paused, so values 16 to 23 must arrive after the resume, for a total of 24.
  Allow(8);
  Go(OMX_StateExecuting, Up());
  ASSERT_TRUE(WaitReceived(24));
  ExpectInOrder(24);

  // A flush of every port of every component, with the graph at rest.
  client.Clear();
  for (OMX_COMPONENTTYPE* h : {flt.h, src.h, snk.h})
    ASSERT_EQ(h->SendCommand(h, OMX_CommandFlush, OMX_ALL, nullptr), OMX_ErrorNone);
  // OMX_ALL is answered once per port, so the filter, with two ports, owes two completions.
  ASSERT_TRUE(client.WaitCmd(flt.h, OMX_CommandFlush, 0));
  ASSERT_TRUE(client.WaitCmd(flt.h, OMX_CommandFlush, 1));
  ASSERT_TRUE(client.WaitCmd(src.h, OMX_CommandFlush, 0));
  ASSERT_TRUE(client.WaitCmd(snk.h, OMX_CommandFlush, 0));
  // All 24 earlier values had reached the sink before the flush, so it had none to discard and the
  // sequence must go on unbroken with 24 to 28.
  Allow(5);
  ASSERT_TRUE(WaitReceived(29));
  ExpectInOrder(29);

  // Disable and enable the filter -> sink tunnel at both ends.
  client.Clear();
  // Both ends are commanded before either is waited for, as neither may be able to finish alone.
  // The tunnel is port 0 at the sink but port 1 at the filter.
  ASSERT_EQ(snk.h->SendCommand(snk.h, OMX_CommandPortDisable, 0, nullptr), OMX_ErrorNone);
  ASSERT_EQ(flt.h->SendCommand(flt.h, OMX_CommandPortDisable, 1, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitCmd(snk.h, OMX_CommandPortDisable, 0));
  ASSERT_TRUE(client.WaitCmd(flt.h, OMX_CommandPortDisable, 1));
  EXPECT_FALSE(PORT_IS_ENABLED(snk.priv()->ports[0]));
  EXPECT_EQ(snk.priv()->ports[0]->nNumAssignedBuffers, 0u);
  EXPECT_EQ(flt.priv()->ports[1]->nNumAssignedBuffers, 0u);
  ASSERT_EQ(snk.h->SendCommand(snk.h, OMX_CommandPortEnable, 0, nullptr), OMX_ErrorNone);
  ASSERT_EQ(flt.h->SendCommand(flt.h, OMX_CommandPortEnable, 1, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitCmd(snk.h, OMX_CommandPortEnable, 0));
  ASSERT_TRUE(client.WaitCmd(flt.h, OMX_CommandPortEnable, 1));
  // The tunnel has its four buffers again, as before the disable.
  EXPECT_EQ(snk.priv()->ports[0]->nNumAssignedBuffers, 4u);
  Allow(7);
  ASSERT_TRUE(WaitReceived(36));
  ExpectInOrder(36);

  // End of stream travels through and is reported by each component once.
  SendEos();
  ASSERT_TRUE(client.WaitFor([&](const Event& e) { return IsEosFrom(e, snk.h); }));
  ASSERT_TRUE(client.WaitFor([&](const Event& e) { return IsEosFrom(e, flt.h); }));
  ASSERT_TRUE(client.WaitFor([&](const Event& e) { return IsEosFrom(e, src.h); }));
  for (const Event& e : client.Events()) {
    if (IsEosFrom(e, flt.h)) {
      // The filter reports the flag for its output, port 1, and not for its input.
      EXPECT_EQ(e.data1, 1u);
      EXPECT_TRUE(e.data2 & OMX_BUFFERFLAG_EOS);
    }
    if (IsEosFrom(e, snk.h)) {
      EXPECT_TRUE(e.data2 & OMX_BUFFERFLAG_EOS);
    }
  }
  EXPECT_EQ(client.Count([&](const Event& e) { return IsEosFrom(e, flt.h); }), 1u);
  // Still 36: the buffer with the flag added no value at the sink.
  ExpectInOrder(36);
  EXPECT_EQ(client.Count([](const Event& e) { return e.event == OMX_EventError; }), 0u);
}

// The same components are reused each round while the numbering carries on, so the totals checked
// are 12, 24 and 36.
TEST_F(OmxGraph, LoadedExecutingRoundTrips) {
  size_t expected = 0;
  for (int round = 0; round < 3; ++round) {
    Go(OMX_StateIdle, Up());
    Go(OMX_StateExecuting, Up());
    Allow(12);
    expected += 12;
    ASSERT_TRUE(WaitReceived(expected)) << round;
    ExpectInOrder(expected);
    Go(OMX_StateIdle, Down());
    for (OMX_COMPONENTTYPE* h : {src.h, flt.h, snk.h}) {
      // Idle keeps the buffers: both ends of each tunnel still count four. Only the step to Loaded
      // below gives them up.
      for (OMX_U32 p = 0; p < omx_base_component_port_count(omx_base_private(h)); ++p)
        EXPECT_EQ(omx_base_private(h)->ports[p]->nNumAssignedBuffers, 4u);
    }
    Go(OMX_StateLoaded, Up());
    for (OMX_COMPONENTTYPE* h : {src.h, flt.h, snk.h}) {
      EXPECT_EQ(omx_base_private(h)->bufferMgmtThreadResult, -1);
      EXPECT_EQ(omx_base_private(h)->ports[0]->nNumAssignedBuffers, 0u);
      // The storage must be gone as well, so the next round's step to Idle has to set it up anew.
      EXPECT_EQ(omx_base_private(h)->ports[0]->pInternalBufferStorage, nullptr);
    }
  }
  EXPECT_EQ(client.Count([](const Event& e) { return e.event == OMX_EventError; }), 0u);
}

}  // namespace
