// A client's view of a component in tests: event recording with waits on a
// condition (generous time-outs, no sleeps), and a small component built on
// the base with a chosen number of ports.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "omx/omx_base_component.h"
#include "omx/omx_base_port.h"

namespace omxtest {

constexpr auto kWait = std::chrono::seconds(20);

struct Event {
  OMX_HANDLETYPE component;
  OMX_EVENTTYPE event;
  OMX_U32 data1;
  OMX_U32 data2;
  OMX_PTR data;
};

// Records events and buffers handed back to the client.
class Client {
 public:
  Client() {
    callbacks_.EventHandler = &Client::OnEvent;
    callbacks_.EmptyBufferDone = &Client::OnEmptyDone;
    callbacks_.FillBufferDone = &Client::OnFillDone;
  }

  void Attach(OMX_COMPONENTTYPE* c) { ASSERT_EQ(c->SetCallbacks(c, &callbacks_, this), OMX_ErrorNone); }

  // Waits until an event matching pred has been recorded (counting from the
  // start), up to kWait.
  bool WaitFor(const std::function<bool(const Event&)>& pred) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kWait, [&] {
      for (const Event& e : events_)
        if (pred(e)) return true;
      return false;
    });
  }
  bool WaitCmd(OMX_HANDLETYPE c, OMX_COMMANDTYPE cmd, OMX_U32 param) {
    return WaitFor([=](const Event& e) {
      return e.component == c && e.event == OMX_EventCmdComplete && e.data1 == cmd && e.data2 == param;
    });
  }
  bool WaitError(OMX_HANDLETYPE c, OMX_U32 error) {
    return WaitFor([=](const Event& e) { return e.component == c && e.event == OMX_EventError && e.data1 == error; });
  }
  // Waits until n buffers came back through EmptyBufferDone or FillBufferDone.
  bool WaitBuffers(size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kWait, [&] { return done_.size() >= n; });
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }
  std::vector<OMX_BUFFERHEADERTYPE*> TakeDone() {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<OMX_BUFFERHEADERTYPE*> out;
    out.swap(done_);
    return out;
  }
  size_t Count(const std::function<bool(const Event&)>& pred) {
    std::lock_guard<std::mutex> lock(m_);
    size_t n = 0;
    for (const Event& e : events_) n += pred(e);
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_);
    events_.clear();
    done_.clear();
  }

 private:
  static OMX_ERRORTYPE OnEvent(OMX_HANDLETYPE c, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2, OMX_PTR d) {
    Client* self = static_cast<Client*>(app);
    std::lock_guard<std::mutex> lock(self->m_);
    self->events_.push_back({c, e, d1, d2, d});
    self->cv_.notify_all();
    return OMX_ErrorNone;
  }
  static OMX_ERRORTYPE OnDone(OMX_PTR app, OMX_BUFFERHEADERTYPE* b) {
    Client* self = static_cast<Client*>(app);
    std::lock_guard<std::mutex> lock(self->m_);
    self->done_.push_back(b);
    self->cv_.notify_all();
    return OMX_ErrorNone;
  }
  static OMX_ERRORTYPE OnEmptyDone(OMX_HANDLETYPE, OMX_PTR app, OMX_BUFFERHEADERTYPE* b) { return OnDone(app, b); }
  static OMX_ERRORTYPE OnFillDone(OMX_HANDLETYPE, OMX_PTR app, OMX_BUFFERHEADERTYPE* b) { return OnDone(app, b); }

  OMX_CALLBACKTYPE callbacks_{};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<OMX_BUFFERHEADERTYPE*> done_;
};

// Runs fn on a thread of its own and waits up to limit for it to return. A
// call that hangs fails the test and ends the process at once: a hung
// thread can be neither joined nor left behind.
inline void ExpectFinishes(const std::function<void()>& fn, const char* what, std::chrono::seconds limit = kWait) {
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<Done>();
  std::thread t([state, fn] {
    fn();
    std::lock_guard<std::mutex> lock(state->m);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->m);
  if (!state->cv.wait_for(lock, limit, [&] { return state->done; })) {
    ADD_FAILURE() << what << " did not finish";
    fflush(stdout);
    fflush(stderr);
    std::_Exit(1);
  }
  lock.unlock();
  t.join();
}

// Frees the ports a test component created, then runs the base destructor.
inline OMX_ERRORTYPE DestroyPortsThenBase(OMX_COMPONENTTYPE* h) {
  omx_base_component_PrivateType* priv = omx_base_private(h);
  OMX_ERRORTYPE err = omx_base_component_Destructor(h);
  if (priv->ports) {
    OMX_U32 n = omx_base_component_port_count(priv);
    for (OMX_U32 i = 0; i < n; ++i)
      if (priv->ports[i]) priv->ports[i]->destructor(priv->ports[i]);
    free(priv->ports);
    priv->ports = nullptr;
  }
  return err;
}

// Adds n ports of the video domain (port 0 an input, the rest outputs), each
// with 4 buffers of buffer_size bytes.
inline void AddVideoPorts(OMX_COMPONENTTYPE* h, OMX_U32 n, OMX_U32 buffer_size = 64) {
  omx_base_component_PrivateType* priv = omx_base_private(h);
  priv->sPortTypesParam[OMX_PortDomainIndexVideo].nPorts = n;
  priv->sPortTypesParam[OMX_PortDomainIndexVideo].nStartPortNumber = 0;
  priv->ports = static_cast<omx_base_PortType**>(calloc(n ? n : 1, sizeof(omx_base_PortType*)));
  for (OMX_U32 i = 0; i < n; ++i) {
    ASSERT_EQ(base_port_Constructor(h, &priv->ports[i], i, i == 0 ? OMX_TRUE : OMX_FALSE), OMX_ErrorNone);
    priv->ports[i]->sPortParam.eDomain = OMX_PortDomainVideo;
    priv->ports[i]->sPortParam.nBufferSize = buffer_size;
  }
  priv->destructor = DestroyPortsThenBase;
}

// A heap handle that is de-initialised and freed at scope end.
struct Handle {
  OMX_COMPONENTTYPE* h = static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE)));
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h->pComponentPrivate) h->ComponentDeInit(h);
    free(h);
  }
  omx_base_component_PrivateType* priv() const { return omx_base_private(h); }
};

}  // namespace omxtest
