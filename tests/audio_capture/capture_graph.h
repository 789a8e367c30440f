// A client of the capture components in tests: the ALSA source, the audio
// encoder, or the two tunnelled, with the client owning the buffers of the
// ports that are not tunnelled. Events are recorded and waited for with
// generous time-outs; buffers handed back are recorded (data, length, flags,
// time stamp) and given to the component again while the graph runs.
#pragma once

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "omx/omx_base_component.h"
#include "omx/omx_base_port.h"
#include "omx/omx_core.h"
#include "tests/omx/omx_test_support.h"

namespace audiotest {

struct Done {
  OMX_HANDLETYPE component;
  OMX_U32 port;
  std::string data;
  OMX_U32 flags;
  OMX_TICKS stamp;
};

struct Recorded {
  OMX_HANDLETYPE component;
  OMX_EVENTTYPE event;
  OMX_U32 data1, data2;
  std::string payload;  // event data of event 7 (a header) copied out
};

class CaptureClient {
 public:
  CaptureClient() {
    callbacks_.EventHandler = &CaptureClient::OnEvent;
    callbacks_.EmptyBufferDone = &CaptureClient::OnEmptyDone;
    callbacks_.FillBufferDone = &CaptureClient::OnFillDone;
  }

  void Attach(OMX_COMPONENTTYPE* c) { ASSERT_EQ(c->SetCallbacks(c, &callbacks_, this), OMX_ErrorNone); }

  // Called from the component's thread inside its event: lets a test answer.
  std::function<void(OMX_HANDLETYPE, OMX_EVENTTYPE)> on_event;

  bool WaitFor(const std::function<bool(const Recorded&)>& pred,
               std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, wait, [&] {
      for (const Recorded& e : events_)
        if (pred(e)) return true;
      return false;
    });
  }
  size_t Count(const std::function<bool(const Recorded&)>& pred) {
    std::lock_guard<std::mutex> lock(m_);
    size_t n = 0;
    for (const Recorded& e : events_) n += pred(e);
    return n;
  }
  // Waits until the n-th completion of the command (counting from 1).
  bool WaitCmd(OMX_HANDLETYPE c, OMX_COMMANDTYPE cmd, OMX_U32 param, size_t n = 1) {
    auto match = [=](const Recorded& e) {
      return e.component == c && e.event == OMX_EventCmdComplete && e.data1 == cmd && e.data2 == param;
    };
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      size_t k = 0;
      for (const Recorded& e : events_) k += match(e);
      return k >= n;
    });
  }
  size_t CmdCount(OMX_HANDLETYPE c, OMX_COMMANDTYPE cmd, OMX_U32 param) {
    return Count([=](const Recorded& e) {
      return e.component == c && e.event == OMX_EventCmdComplete && e.data1 == cmd && e.data2 == param;
    });
  }
  bool WaitDone(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, wait, [&] { return done_.size() >= n; });
  }
  std::vector<Recorded> Events() {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }
  std::vector<Done> TakeDone() {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<Done> out;
    out.swap(done_);
    return out;
  }
  size_t DoneCount() {
    std::lock_guard<std::mutex> lock(m_);
    return done_.size();
  }
  void SetRefill(bool on) {
    std::lock_guard<std::mutex> lock(m_);
    refill_ = on;
  }

 private:
  static OMX_ERRORTYPE OnEvent(OMX_HANDLETYPE c, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2, OMX_PTR d) {
    auto* self = static_cast<CaptureClient*>(app);
    if (self->on_event) self->on_event(c, e);
    Recorded r{c, e, d1, d2, {}};
    // Event 7 carries a WAVE header; its size is the header's own.
    if (e == OMX_EventDynamicResourcesAvailable && d) {
      const auto* p = static_cast<const char*>(d);
      size_t len = 0;
      // The header ends with the data chunk's id and size.
      if (memcmp(p, "RIFF", 4) == 0)
        for (size_t at = 12; at < 100 && len == 0; ++at)
          if (memcmp(p + at, "data", 4) == 0) len = at + 8;
      r.payload.assign(p, len);
    }
    std::lock_guard<std::mutex> lock(self->m_);
    self->events_.push_back(r);
    self->cv_.notify_all();
    return OMX_ErrorNone;
  }
  static OMX_ERRORTYPE OnDone(OMX_HANDLETYPE c, OMX_PTR app, OMX_BUFFERHEADERTYPE* b, bool fill) {
    auto* self = static_cast<CaptureClient*>(app);
    // The refill happens under the lock: once SetRefill(false) returns, no
    // buffer goes back to the component, so a flush leaves none behind.
    std::lock_guard<std::mutex> lock(self->m_);
    Done d{c, fill ? b->nOutputPortIndex : b->nInputPortIndex,
           std::string(reinterpret_cast<const char*>(b->pBuffer + b->nOffset), b->nFilledLen), b->nFlags,
           b->nTimeStamp};
    self->done_.push_back(std::move(d));
    self->cv_.notify_all();
    if (self->refill_ && fill) {
      b->nFilledLen = 0;
      b->nOffset = 0;
      b->nFlags = 0;
      auto* comp = static_cast<OMX_COMPONENTTYPE*>(c);
      comp->FillThisBuffer(comp, b);
    }
    return OMX_ErrorNone;
  }
  static OMX_ERRORTYPE OnEmptyDone(OMX_HANDLETYPE c, OMX_PTR app, OMX_BUFFERHEADERTYPE* b) {
    return OnDone(c, app, b, false);
  }
  static OMX_ERRORTYPE OnFillDone(OMX_HANDLETYPE c, OMX_PTR app, OMX_BUFFERHEADERTYPE* b) {
    return OnDone(c, app, b, true);
  }

  OMX_CALLBACKTYPE callbacks_{};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Recorded> events_;
  std::vector<Done> done_;
  bool refill_ = false;
};

// Buffers a client allocates on one port of a component.
struct ClientBuffers {
  OMX_COMPONENTTYPE* component = nullptr;
  OMX_U32 port = 0;
  std::vector<OMX_BUFFERHEADERTYPE*> headers;

  void Allocate(OMX_COMPONENTTYPE* c, OMX_U32 p) {
    component = c;
    port = p;
    omx_base_PortType* bp = omx_base_private(c)->ports[p];
    for (OMX_U32 i = 0; i < bp->sPortParam.nBufferCountActual; ++i) {
      OMX_BUFFERHEADERTYPE* h = nullptr;
      ASSERT_EQ(c->AllocateBuffer(c, &h, p, nullptr, bp->sPortParam.nBufferSize), OMX_ErrorNone);
      headers.push_back(h);
    }
  }
  void Free() {
    for (OMX_BUFFERHEADERTYPE* h : headers) EXPECT_EQ(component->FreeBuffer(component, port, h), OMX_ErrorNone);
    headers.clear();
  }
};

}  // namespace audiotest
