// The ring queue, the framework's semaphore names and OMX_SetupTunnel.
#include <sys/time.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "omx/omx_core.h"
#include "omx/omx_queue.h"
#include "omx/tsemaphore.h"

namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(OmxQueue, HoldsThirtyNineAndTellsTheCallerWhenFull) {
  queue_t* q = queue_new();
  ASSERT_NE(q, nullptr);
  // The fortieth entry exists only to be refused; the queue accepts the first 39.
  std::vector<int> items(40);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 39; ++i) EXPECT_EQ(queue(q, &items[i]), 0) << i;
  std::string full = testing::internal::GetCapturedStderr();
  // The full notice must appear exactly once across 39 calls that all succeed, so it is no sign of
  // failure. A refused item gives -1 and a different text.
  EXPECT_EQ(Occurrences(full, "queue full!!!"), 1u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(queue(q, &items[39]), -1);
  std::string error = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Occurrences(error, "queue error!!"), 1u);
  // The refusal must leave the contents alone: the count stays 39 and the drain yields items[0] to
  // items[38] in order.
  EXPECT_EQ(getquenelem(q), 39);
  for (int i = 0; i < 39; ++i) EXPECT_EQ(dequeue(q), &items[i]) << i;
  EXPECT_EQ(dequeue(q), nullptr);
  EXPECT_EQ(getquenelem(q), 0);
  queue_delete(q);
}

TEST(OmxQueue, NodesAreReusedAroundTheRing) {
  queue_t* q = queue_new();
  int a = 1, b = 2;
  testing::internal::CaptureStderr();
  // One hundred passes exceed the 39 places, so nodes have to be used again. Alternating the
  // pointers exposes a stale one: pass 0 sends &b, pass 1 sends &a.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(queue(q, (i & 1) ? &a : &b), 0);
    ASSERT_EQ(dequeue(q), (i & 1) ? &a : &b);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  queue_delete(q);
}

TEST(OmxTsem, TimedDownTakesOrTimesOutLeavingCounter) {
  tsem_t* s = tsem_new();
  tsem_up(s);
  tsem_up(s);
  EXPECT_EQ(tsem_down_timewait(s, 5), 1);
  EXPECT_EQ(tsem_count(s), 1);
  // One count is left after the first wait. Without the reset, the next wait would take it and
  // return 1 instead of timing out.
  tsem_reset(s);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tsem_down_timewait(s, 1), 0);
  // The wait is in seconds. The bound sits 100 ms below the full second, so a slightly short
  // measurement still passes.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(tsem_count(s), 0);
  tsem_delete(s);
}

// Stand-ins for the two sides of a tunnel: each records its requests and
// answers with a scripted result.
struct FakeSide {
  OMX_COMPONENTTYPE handle{};
  std::vector<OMX_HANDLETYPE> peers;
  std::vector<OMX_ERRORTYPE> answers;  // consumed in order; then OMX_ErrorNone
  // Static, so it fits a plain function pointer; it gets back to its object through
  // pComponentPrivate.
  static OMX_ERRORTYPE Request(OMX_HANDLETYPE h, OMX_U32, OMX_HANDLETYPE peer, OMX_U32, OMX_TUNNELSETUPTYPE* setup) {
    FakeSide* self = static_cast<FakeSide*>(static_cast<OMX_COMPONENTTYPE*>(h)->pComponentPrivate);
    EXPECT_NE(setup, nullptr);
    self->peers.push_back(peer);
    // The peer is pushed first, so call n reads answers[n - 1]. With one scripted answer, the
    // second call sees 2 > 1 and succeeds.
    if (self->peers.size() > self->answers.size()) return OMX_ErrorNone;
    return self->answers[self->peers.size() - 1];
  }
  FakeSide() {
    // The handle stores this object's address, so a copied FakeSide would still record into the
    // original.
    handle.pComponentPrivate = this;
    handle.ComponentTunnelRequest = Request;
  }
};

TEST(OmxSetupTunnel, OrderResultsAndUndo) {
  EXPECT_EQ(OMX_SetupTunnel(nullptr, 0, nullptr, 0), OMX_ErrorBadParameter);
  {
    FakeSide out;
    out.answers = {OMX_ErrorBadPortIndex};
    EXPECT_EQ(OMX_SetupTunnel(&out.handle, 3, nullptr, 0), OMX_ErrorBadPortIndex);
    FakeSide out_ok;
    EXPECT_EQ(OMX_SetupTunnel(&out_ok.handle, 3, nullptr, 0), OMX_ErrorNone);
  }
  {
    FakeSide out, in;
    EXPECT_EQ(OMX_SetupTunnel(&out.handle, 1, &in.handle, 0), OMX_ErrorNone);
    EXPECT_EQ(out.peers, std::vector<OMX_HANDLETYPE>{&in.handle});
    EXPECT_EQ(in.peers, std::vector<OMX_HANDLETYPE>{&out.handle});
  }
  {
    FakeSide out, in;
    in.answers = {OMX_ErrorPortsNotCompatible};
    EXPECT_EQ(OMX_SetupTunnel(&out.handle, 1, &in.handle, 0), OMX_ErrorPortsNotCompatible);
    // The first request carried the input's handle, the second a null peer. The assertion stops
    // the test before peers[1] could be read out of range.
    ASSERT_EQ(out.peers.size(), 2u);
    EXPECT_EQ(out.peers[1], nullptr);  // the output side was undone
  }
  {
    FakeSide out, in;
    in.answers = {OMX_ErrorBadParameter};
    // Here the undo fails as well, and the result becomes OMX_ErrorUndefined instead of the
    // input's error.
    out.answers = {OMX_ErrorNone, OMX_ErrorBadParameter};
    EXPECT_EQ(OMX_SetupTunnel(&out.handle, 1, &in.handle, 0), OMX_ErrorUndefined);
  }
  {
    FakeSide in;
    in.answers = {OMX_ErrorBadParameter};
    // The input's OMX_ErrorBadParameter comes back translated, whereas the output's error above is
    // passed on unchanged.
    EXPECT_EQ(OMX_SetupTunnel(nullptr, 0, &in.handle, 0), OMX_ErrorPortsNotCompatible);
  }
}

}  // namespace
