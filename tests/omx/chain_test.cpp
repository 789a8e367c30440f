// A tunnelled chain source -> filter -> sink driven the way the capture and
// playback graphs drive it: flushes while buffers are queued, end of stream,
// destruction outside Loaded, and many rounds of Executing, Pause, flush and
// Idle. Every buffer carries a sequence number; the sink may miss numbers
// (a flush discards what it returns) but must never see one twice or out of
// order.
#include <string.h>

#include <atomic>
#include <thread>

#include "omx/omx_base_filter.h"
#include "omx/omx_base_sink.h"
#include "omx/omx_base_source.h"
#include "omx/omx_base_video_port.h"
#include "omx/omx_core.h"
#include "omx/omx_settings.h"
#include "omx_test_support.h"

namespace {

using omxtest::Client;
using omxtest::Event;

struct ChainState {
  std::mutex m;
  std::condition_variable cv;
  int allowed = 0;  // sequence numbers the source may produce; -1 no limit
  OMX_U32 next = 1;
  bool eos_after_allowed = false;
  bool eos_sent = false;
  bool sink_blocked = false;  // the sink's callback waits while set
  std::vector<OMX_U32> received;
  std::atomic<long> source_calls{0};
  std::atomic<long> sink_deliveries{0};
};

ChainState* StateOf(OMX_COMPONENTTYPE* h) { return static_cast<ChainState*>(h->pApplicationPrivate); }

void SourceFill(OMX_COMPONENTTYPE* h, OMX_BUFFERHEADERTYPE* out) {
  ChainState* g = StateOf(h);
  g->source_calls++;
  std::unique_lock<std::mutex> lock(g->m);
  if (g->allowed != 0) {
    if (g->allowed > 0) --g->allowed;
    OMX_U32 v = g->next++;
    memcpy(out->pBuffer, &v, sizeof(v));
    out->nFilledLen = sizeof(v);
  } else if (g->eos_after_allowed) {
    // Like a file reader at its end: nothing more, and no rest either.
    if (!g->eos_sent) out->nFlags = OMX_BUFFERFLAG_EOS;
    g->eos_sent = true;
  } else {
    g->cv.wait_for(lock, std::chrono::milliseconds(2));
  }
}

void FilterPass(OMX_COMPONENTTYPE*, OMX_BUFFERHEADERTYPE* in, OMX_BUFFERHEADERTYPE* out) {
  memcpy(out->pBuffer, in->pBuffer + in->nOffset, in->nFilledLen);
  out->nFilledLen = in->nFilledLen;
  in->nFilledLen = 0;
}

void SinkConsume(OMX_COMPONENTTYPE* h, OMX_BUFFERHEADERTYPE* in) {
  ChainState* g = StateOf(h);
  OMX_U32 v;
  memcpy(&v, in->pBuffer + in->nOffset, sizeof(v));
  std::unique_lock<std::mutex> lock(g->m);
  g->cv.wait(lock, [&] { return !g->sink_blocked; });
  g->received.push_back(v);
  in->nFilledLen = 0;
  g->cv.notify_all();
}

OMX_ERRORTYPE CountingEmptyThisBuffer(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* b) {
  StateOf(static_cast<OMX_COMPONENTTYPE*>(h))->sink_deliveries++;
  return omx_base_component_EmptyThisBuffer(h, b);
}

void MakePorts(OMX_COMPONENTTYPE* h, std::initializer_list<bool> inputs) {
  omx_base_component_PrivateType* priv = omx_base_private(h);
  OMX_U32 n = static_cast<OMX_U32>(inputs.size());
  priv->sPortTypesParam[OMX_PortDomainIndexVideo].nPorts = n;
  priv->ports = static_cast<omx_base_PortType**>(calloc(n, sizeof(omx_base_PortType*)));
  priv->destructor = omxtest::DestroyPortsThenBase;
  OMX_U32 i = 0;
  for (bool input : inputs) {
    ASSERT_EQ(base_video_port_Constructor(h, &priv->ports[i], i, input ? OMX_TRUE : OMX_FALSE), OMX_ErrorNone);
    priv->ports[i]->sPortParam.nBufferSize = 64;
    ++i;
  }
}

// The three components, tunnelled; handles are freed by the fixture, in
// whatever state the test left them.
struct Chain {
  ChainState state;
  Client client;
  OMX_COMPONENTTYPE* src = Alloc();
  OMX_COMPONENTTYPE* flt = Alloc();
  OMX_COMPONENTTYPE* snk = Alloc();

  static OMX_COMPONENTTYPE* Alloc() { return static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE))); }

  void Build() {
    ASSERT_EQ(omx_base_source_Constructor(src, const_cast<char*>("OMX.zel.test.chain.source")), OMX_ErrorNone);
    MakePorts(src, {false});
    static_cast<omx_base_source_PrivateType*>(omx_base_private(src))->BufferMgmtCallback = SourceFill;
    ASSERT_EQ(omx_base_filter_Constructor(flt, const_cast<char*>("OMX.zel.test.chain.filter")), OMX_ErrorNone);
    MakePorts(flt, {true, false});
    static_cast<omx_base_filter_PrivateType*>(omx_base_private(flt))->BufferMgmtCallback = FilterPass;
    ASSERT_EQ(omx_base_sink_Constructor(snk, const_cast<char*>("OMX.zel.test.chain.sink")), OMX_ErrorNone);
    MakePorts(snk, {true});
    static_cast<omx_base_sink_PrivateType*>(omx_base_private(snk))->BufferMgmtCallback = SinkConsume;
    snk->EmptyThisBuffer = CountingEmptyThisBuffer;
    for (OMX_COMPONENTTYPE* h : All()) {
      h->pApplicationPrivate = &state;
      client.Attach(h);
    }
    ASSERT_EQ(OMX_SetupTunnel(src, 0, flt, 0), OMX_ErrorNone);
    ASSERT_EQ(OMX_SetupTunnel(flt, 1, snk, 0), OMX_ErrorNone);
  }

  std::vector<OMX_COMPONENTTYPE*> All() { return {src, flt, snk}; }
  std::vector<OMX_COMPONENTTYPE*> Up() { return {snk, flt, src}; }
  std::vector<OMX_COMPONENTTYPE*> Down() { return {src, flt, snk}; }

  void Go(OMX_STATETYPE target, const std::vector<OMX_COMPONENTTYPE*>& order) {
    client.Clear();
    for (OMX_COMPONENTTYPE* h : order)
      ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, target, nullptr), OMX_ErrorNone);
    for (OMX_COMPONENTTYPE* h : order) ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, target)) << target;
  }
  void Flush(OMX_COMPONENTTYPE* h, OMX_U32 port) {
    client.Clear();
    ASSERT_EQ(h->SendCommand(h, OMX_CommandFlush, port, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(h, OMX_CommandFlush, port == OMX_ALL ? 0 : port));
    if (port == OMX_ALL && omx_base_component_port_count(omx_base_private(h)) > 1) {
      ASSERT_TRUE(client.WaitCmd(h, OMX_CommandFlush, 1));
    }
  }
  void Allow(int n) {
    std::lock_guard<std::mutex> lock(state.m);
    state.allowed = n;
    state.cv.notify_all();
  }
  void BlockSink(bool blocked) {
    std::lock_guard<std::mutex> lock(state.m);
    state.sink_blocked = blocked;
    state.cv.notify_all();
  }
  bool WaitReceived(size_t n) {
    std::unique_lock<std::mutex> lock(state.m);
    return state.cv.wait_for(lock, omxtest::kWait, [&] { return state.received.size() >= n; });
  }
  std::vector<OMX_U32> Received() {
    std::lock_guard<std::mutex> lock(state.m);
    return state.received;
  }
  // Numbers seen twice or after a larger one.
  static size_t OrderErrors(const std::vector<OMX_U32>& got) {
    size_t errors = 0;
    for (size_t i = 1; i < got.size(); ++i) errors += got[i] <= got[i - 1];
    return errors;
  }
  OMX_STATETYPE State(OMX_COMPONENTTYPE* h) {
    OMX_STATETYPE s = OMX_StateInvalid;
    h->GetState(h, &s);
    return s;
  }
  // Brings the chain back to Loaded and destroys it.
  void TearDown() {
    if (src->pComponentPrivate && (State(src) == OMX_StateExecuting || State(src) == OMX_StatePause))
      Go(OMX_StateIdle, Down());
    if (src->pComponentPrivate && State(src) == OMX_StateIdle) Go(OMX_StateLoaded, Up());
    Destroy(All());
  }
  void Destroy(const std::vector<OMX_COMPONENTTYPE*>& order) {
    for (OMX_COMPONENTTYPE* h : order)
      if (h->pComponentPrivate) omxtest::ExpectFinishes([h] { h->ComponentDeInit(h); }, "ComponentDeInit");
  }
  ~Chain() {
    Destroy(All());  // what a failed test left running
    for (OMX_COMPONENTTYPE* h : All()) free(h);
  }
};

class OmxChain : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = omx_get_timing_settings();
    omx_timing_settings quick = saved;
    quick.flush_return_timeout_ms = 500;
    quick.tunnel_retry_pause_ms = 5;
    omx_set_timing_settings(quick);
    chain.Build();
  }
  void TearDown() override {
    chain.TearDown();
    omx_set_timing_settings(saved);
  }
  Chain chain;
  omx_timing_settings saved{};
};

// Buffers queued at a sink when it is flushed go back to the filter empty and
// are never delivered again: after the flush the sink sees only new numbers.
TEST_F(OmxChain, FlushedBuffersReachTheSupplierEmpty) {
  chain.Go(OMX_StateIdle, chain.Up());
  chain.Go(OMX_StateExecuting, chain.Up());
  chain.Allow(3);
  ASSERT_TRUE(chain.WaitReceived(3));
  // The sink stops in its callback with 4; the filter's other three outputs,
  // 5 to 7, queue up at it.
  chain.BlockSink(true);
  chain.Allow(4);
  omx_base_PortType* in = omx_base_private(chain.snk)->ports[0];
  auto wait_until = [](const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + omxtest::kWait;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  ASSERT_TRUE(wait_until([&] { return getquenelem(in->pBufferQueue) == 3; }));
  chain.client.Clear();
  ASSERT_EQ(chain.snk->SendCommand(chain.snk, OMX_CommandFlush, 0, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(wait_until([&] {
    pthread_mutex_lock(&omx_base_private(chain.snk)->flush_mutex);
    bool flushing = PORT_IS_BEING_FLUSHED(in);
    pthread_mutex_unlock(&omx_base_private(chain.snk)->flush_mutex);
    return flushing;
  }));
  chain.BlockSink(false);  // 4 is consumed, then the flush takes 5 to 7 back
  ASSERT_TRUE(chain.client.WaitCmd(chain.snk, OMX_CommandFlush, 0));
  // Every filter output is back at the filter, empty.
  omx_base_PortType* out = omx_base_private(chain.flt)->ports[1];
  for (OMX_U32 i = 0; i < out->sPortParam.nBufferCountActual; ++i) {
    OMX_BUFFERHEADERTYPE* b = out->pInternalBufferStorage[i];
    EXPECT_EQ(b->nFilledLen, 0u) << i;
    EXPECT_EQ(b->nOffset, 0u) << i;
    EXPECT_EQ(b->nFlags, 0u) << i;
  }
  chain.Allow(3);
  ASSERT_TRUE(chain.WaitReceived(7));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a stale redelivery would show now
  EXPECT_EQ(chain.Received(), (std::vector<OMX_U32>{1, 2, 3, 4, 8, 9, 10}));
}

// After end of stream the source waits for the next command or buffer: it

// The source's flush gives up on buffers held downstream; they come back to
// it once it is Idle and its buffer thread holds one. Idle -> Loaded frees
// them only after that thread handed it back: before, the thread went round
// the freed header (ASan: use after free; TSan: the race of the frees).
TEST_F(OmxChain, BuffersReturnedToAnIdleSourceAreFreedSafely) {
  chain.Go(OMX_StateIdle, chain.Up());
  chain.Allow(-1);
  chain.BlockSink(true);
  chain.Go(OMX_StateExecuting, chain.Up());
  auto deadline = std::chrono::steady_clock::now() + omxtest::kWait;
  while (chain.state.sink_deliveries.load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(chain.state.sink_deliveries.load(), 2);
  chain.Go(OMX_StateIdle, {chain.src});
  chain.BlockSink(false);
  chain.Go(OMX_StateIdle, {chain.flt, chain.snk});
  // Every buffer is back with the source, the one its thread may hold aside.
  omx_base_PortType* out = omx_base_private(chain.src)->ports[0];
  const int32_t all = static_cast<int32_t>(out->sPortParam.nBufferCountActual);
  deadline = std::chrono::steady_clock::now() + omxtest::kWait;
  while (getquenelem(out->pBufferQueue) < all - 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(getquenelem(out->pBufferQueue), all - 1) << "the buffers did not come back to the source";
  chain.Go(OMX_StateLoaded, chain.Up());
  EXPECT_EQ(chain.client.Count([](const Event& e) { return e.event == OMX_EventError; }), 0u);
}
// neither calls its callback again nor keeps sending empty buffers round.
TEST_F(OmxChain, EndOfStreamLeavesTheLoopsWaiting) {
  chain.Go(OMX_StateIdle, chain.Up());
  chain.Go(OMX_StateExecuting, chain.Up());
  {
    std::lock_guard<std::mutex> lock(chain.state.m);
    chain.state.allowed = 5;
    chain.state.eos_after_allowed = true;
  }
  ASSERT_TRUE(chain.client.WaitFor([&](const Event& e) {
    return e.component == chain.snk && e.event == OMX_EventBufferFlag;
  }));
  ASSERT_TRUE(chain.WaitReceived(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  long calls = chain.state.source_calls, deliveries = chain.state.sink_deliveries;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(chain.state.source_calls - calls, 2);
  EXPECT_LE(chain.state.sink_deliveries - deliveries, 8);
  // The next run starts afresh.
  {
    std::lock_guard<std::mutex> lock(chain.state.m);
    chain.state.eos_after_allowed = false;
  }
  chain.Go(OMX_StateIdle, chain.Down());
  chain.Go(OMX_StateExecuting, chain.Up());
  chain.Allow(3);
  ASSERT_TRUE(chain.WaitReceived(8));
  EXPECT_EQ(Chain::OrderErrors(chain.Received()), 0u);
}

// A chain destroyed while buffers flow frees every buffer and header, in
// either order of destruction (LeakSanitizer checks; ASan catches a peer
// that is used after it went).
TEST(OmxChainDestruction, ExecutingChainIsDestroyedWhole) {
  for (bool downstream_first : {true, false}) {
    omx_timing_settings saved = omx_get_timing_settings();
    omx_timing_settings quick = saved;
    quick.flush_return_timeout_ms = 500;
    omx_set_timing_settings(quick);
    Chain chain;
    chain.Build();
    chain.Go(OMX_StateIdle, chain.Up());
    chain.Go(OMX_StateExecuting, chain.Up());
    chain.Allow(-1);
    ASSERT_TRUE(chain.WaitReceived(20));
    chain.Destroy(downstream_first ? chain.Up() : chain.Down());
    omx_set_timing_settings(saved);
  }
}

// The stress test: 200 rounds of Executing, Pause, Executing, a flush of
// every port and Idle, with numbers flowing all the time.
TEST_F(OmxChain, TwoHundredRoundsKeepOrder) {
  chain.Go(OMX_StateIdle, chain.Up());
  chain.Allow(-1);
  size_t seen = 0;
  for (int round = 0; round < 200; ++round) {
    chain.Go(OMX_StateExecuting, chain.Up());
    ASSERT_TRUE(chain.WaitReceived(seen + 1)) << round;
    chain.Go(OMX_StatePause, chain.Down());
    chain.Go(OMX_StateExecuting, chain.Up());
    for (OMX_COMPONENTTYPE* h : chain.Down()) chain.Flush(h, OMX_ALL);
    seen = chain.Received().size();
    ASSERT_TRUE(chain.WaitReceived(seen + 1)) << round;
    chain.Go(OMX_StateIdle, chain.Down());
    seen = chain.Received().size();
    if (HasFatalFailure()) return;
  }
  std::vector<OMX_U32> got = chain.Received();
  EXPECT_EQ(Chain::OrderErrors(got), 0u);
  for (size_t i = 1, shown = 0; i < got.size() && shown < 5; ++i)
    if (got[i] <= got[i - 1]) {
      ++shown;
      std::string around;
      for (size_t k = i >= 4 ? i - 4 : 0; k < got.size() && k < i + 4; ++k) around += std::to_string(got[k]) + " ";
      ADD_FAILURE() << "out of order at " << i << ": " << around;
    }
  EXPECT_GE(got.size(), 400u);
  EXPECT_EQ(chain.client.Count([](const Event& e) { return e.event == OMX_EventError; }), 0u);
}

}  // namespace
