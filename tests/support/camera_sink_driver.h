// Drives a sink that takes camera frames (JPEG snapshots, motion detection)
// as its client would, without a tunnel: the test owns one buffer per input
// port, writes a frame reference into it and hands it in, and waits until
// the sink gives it back.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/omx/omx_test_support.h"

namespace zeltest {

class CameraSinkDriver {
 public:
  // Builds the component with the constructor and takes it to Executing.
  template <typename Ctor>
  void Start(Ctor ctor, const char* name) {
    ASSERT_EQ(ctor(handle_.h, const_cast<OMX_STRING>(name)), OMX_ErrorNone);
    client_.Attach(handle_.h);
    // Behind the client's handler: what the event data points at is valid
    // only during the call, so it is copied then.
    callbacks_ = *omx_base_private(handle_.h)->callbacks;
    forward_ = callbacks_;
    callbacks_.EventHandler = &CameraSinkDriver::OnEvent;
    callbacks_.EmptyBufferDone = &CameraSinkDriver::OnEmptyDone;
    ASSERT_EQ(handle_.h->SetCallbacks(handle_.h, &callbacks_, this), OMX_ErrorNone);
    ports_ = omx_base_component_port_count(handle_.priv());
    OMX_COMPONENTTYPE* h = handle_.h;
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    buffers_.assign(ports_, {});
    for (OMX_U32 p = 0; p < ports_; ++p) {
      const OMX_U32 n = handle_.priv()->ports[p]->sPortParam.nBufferCountActual;
      const OMX_U32 size = handle_.priv()->ports[p]->sPortParam.nBufferSize;
      for (OMX_U32 i = 0; i < n; ++i) {
        OMX_BUFFERHEADERTYPE* b = nullptr;
        ASSERT_EQ(h->AllocateBuffer(h, &b, p, nullptr, size), OMX_ErrorNone);
        buffers_[p].push_back(b);
      }
    }
    ASSERT_TRUE(client_.WaitCmd(h, OMX_CommandStateSet, OMX_StateIdle));
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client_.WaitCmd(h, OMX_CommandStateSet, OMX_StateExecuting));
    started_ = true;
  }

  // Back to Loaded, buffers freed.
  void Stop() {
    if (!started_) return;
    started_ = false;
    OMX_COMPONENTTYPE* h = handle_.h;
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client_.WaitCmd(h, OMX_CommandStateSet, OMX_StateIdle));
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
    for (OMX_U32 p = 0; p < ports_; ++p)
      for (OMX_BUFFERHEADERTYPE* b : buffers_[p]) ASSERT_EQ(h->FreeBuffer(h, p, b), OMX_ErrorNone);
    ASSERT_TRUE(client_.WaitCmd(h, OMX_CommandStateSet, OMX_StateLoaded));
  }

  ~CameraSinkDriver() { Stop(); }

  // Hands `len` bytes of description in on a port, with nFilledLen = the
  // frame's size, and waits until the buffer is back.
  void Feed(OMX_U32 port, const void* description, size_t len, OMX_U32 frame_bytes) {
    OMX_BUFFERHEADERTYPE* b = buffers_[port][0];
    memset(b->pBuffer, 0, b->nAllocLen);
    memcpy(b->pBuffer, description, len);
    b->nOffset = 0;
    b->nFilledLen = frame_bytes;
    ASSERT_EQ(handle_.h->EmptyThisBuffer(handle_.h, b), OMX_ErrorNone);
    ASSERT_TRUE(client_.WaitBuffers(1));
    client_.TakeDone();
  }

  // The event data of the n-th event of a kind, as it was during the call:
  // the text (a path) or the first word.
  std::string Text(OMX_EVENTTYPE e, size_t n) {
    std::lock_guard<std::mutex> lock(m_);
    for (const Copied& c : copied_)
      if (c.event == e && n-- == 0) return c.text;
    return "";
  }
  int Word(OMX_EVENTTYPE e, size_t n) {
    std::lock_guard<std::mutex> lock(m_);
    for (const Copied& c : copied_)
      if (c.event == e && n-- == 0) return c.word;
    return -1;
  }

  OMX_COMPONENTTYPE* h() { return handle_.h; }
  omxtest::Client& client() { return client_; }
  size_t Count(OMX_EVENTTYPE e) {
    return client_.Count([&](const omxtest::Event& ev) { return ev.event == e; });
  }
  std::vector<omxtest::Event> Events(OMX_EVENTTYPE e) {
    std::vector<omxtest::Event> out;
    for (const omxtest::Event& ev : client_.Events())
      if (ev.event == e) out.push_back(ev);
    return out;
  }

 private:
  struct Copied {
    OMX_EVENTTYPE event;
    std::string text;
    int word;
  };
  static OMX_ERRORTYPE OnEvent(OMX_HANDLETYPE c, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2, OMX_PTR d) {
    CameraSinkDriver* self = static_cast<CameraSinkDriver*>(app);
    if (d && static_cast<OMX_U32>(e) >= 0x7f000000u) {
      Copied copy{e, "", 0};
      memcpy(&copy.word, d, sizeof copy.word);
      if (e == static_cast<OMX_EVENTTYPE>(0x7f000023)) copy.text = static_cast<const char*>(d);
      std::lock_guard<std::mutex> lock(self->m_);
      self->copied_.push_back(copy);
    }
    return self->forward_.EventHandler(c, &self->client_, e, d1, d2, d);
  }
  static OMX_ERRORTYPE OnEmptyDone(OMX_HANDLETYPE c, OMX_PTR app, OMX_BUFFERHEADERTYPE* b) {
    CameraSinkDriver* self = static_cast<CameraSinkDriver*>(app);
    return self->forward_.EmptyBufferDone(c, &self->client_, b);
  }

  std::mutex m_;
  std::vector<Copied> copied_;
  OMX_CALLBACKTYPE callbacks_{};
  OMX_CALLBACKTYPE forward_{};  // the client's own
  omxtest::Client client_;      // outlives the component, which may still call it
  omxtest::Handle handle_;
  OMX_U32 ports_ = 0;
  std::vector<std::vector<OMX_BUFFERHEADERTYPE*>> buffers_;
  bool started_ = false;
};

}  // namespace zeltest
