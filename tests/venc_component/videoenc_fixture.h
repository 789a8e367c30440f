// What the video encoder tests share: capture buffers with moving pictures
// in the camera's physical memory, frame descriptions as the camera writes
// them, and a client that keeps what the encoder hands back (events, the
// headers and pictures read from the VPU ring at the moment they arrive).
#pragma once

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "board/emu/physmem.h"
#include "omx/omx_vendor.h"
#include "recorder/components/omx_videoenc_component.h"

namespace vetest {

// An emulated CPU (a cross build's tests) encodes a 300-picture 720p run in
// about 30 s on its own: it gets more time before a wait counts as lost.
#ifdef ZEL_TEST_EMULATOR
constexpr auto kWait = std::chrono::seconds(120);
#else
constexpr auto kWait = std::chrono::seconds(30);
#endif

// Capture buffers of I420 pictures (the three planes back to back), each at
// its physical address in the camera region. draw(i, t) paints buffer i with
// the scene at time t: a textured background that drifts and a bright block
// that crosses it, so the encoder has motion and detail to spend bits on.
class CaptureBuffers {
 public:
  CaptureBuffers(uint32_t w, uint32_t h, int count) : w_(w), h_(h) {
    for (int i = 0; i < count; ++i) {
      uint32_t phys = board::emu::phys_alloc("camera", size());
      EXPECT_NE(phys, 0u);
      phys_.push_back(phys);
    }
    // The texture is made once; a frame is a window into it.
    tw_ = w + 256;
    texture_.resize(static_cast<size_t>(tw_) * (h + 256));
    uint32_t seed = 12345;
    for (uint32_t j = 0; j < h + 256; ++j)
      for (uint32_t i = 0; i < tw_; ++i) {
        seed = seed * 1103515245u + 12345u;
        texture_[static_cast<size_t>(j) * tw_ + i] =
            static_cast<uint8_t>(40 + ((i / 8 + j / 8) % 2) * 60 + (i + 2 * j) % 64 + (seed >> 27));
      }
    for (int i = 0; i < count; ++i) draw(i, 0);
  }
  ~CaptureBuffers() {
    for (uint32_t p : phys_) board::emu::phys_free(p);
  }
  uint32_t size() const { return w_ * h_ * 3 / 2; }
  uint32_t phys(int i) const { return phys_[i]; }
  int count() const { return static_cast<int>(phys_.size()); }

  void draw(int i, int t) {
    uint8_t* y = board::emu::phys_ptr(phys_[i], size());
    const uint32_t dx = (3 * t) % 256, dy = (2 * t) % 256;
    for (uint32_t j = 0; j < h_; ++j) memcpy(y + j * w_, &texture_[(j + dy) * tw_ + dx], w_);
    const uint32_t bx = (6 * t) % (w_ - 32), by = (4 * t) % (h_ - 32);
    for (uint32_t j = by; j < by + 32; ++j) memset(y + j * w_ + bx, 235, 32);
    uint8_t* cb = y + w_ * h_;
    uint8_t* cr = cb + w_ * h_ / 4;
    for (uint32_t j = 0; j < h_ / 2; ++j) {
      memset(cb + j * (w_ / 2), 96 + (j + t) % 64, w_ / 2);
      memset(cr + j * (w_ / 2), 160 - (j / 2) % 64, w_ / 2);
    }
  }

 private:
  uint32_t w_, h_, tw_ = 0;
  std::vector<uint32_t> phys_;
  std::vector<uint8_t> texture_;
};

// The sensor data a test frame carries: distinct per frame, so a copy of
// the wrong frame's data shows.
inline RtcTime frame_time(int t) { return RtcTime{t % 60, t / 60, 12, 19, 12, 2026, 6, 352, 0}; }
inline GpsRecord frame_gps(int t) {
  GpsRecord g{};
  g.latitude = 3730.0 + t;
  g.longitude = 12700.0 - t;
  g.satellites = t % 12;
  g.ns = 'N';
  g.ew = 'E';
  g.status = 'A';
  g.sys_sec = 1000 + t;
  return g;
}
inline GSensorSample frame_sample(int t, int k) {
  GSensorSample s{};
  s.x = t * 0.01;
  s.y = k * 0.5;
  s.z = 1.0;
  s.tv_sec = 1000 + t;
  s.tv_usec = k * 20000;
  return s;
}
inline int frame_samples(int t) { return 1 + t % 3; }

// Writes the camera's description of frame t (capture buffer index) into a
// port buffer, as the camera source does.
inline void write_frame_info(uint8_t* b, uint32_t phys, uint8_t index, int t) {
  memcpy(b + CAMERA_FRAME_PHYS_OFFSET, &phys, 4);
  const uint32_t user = 0;
  memcpy(b + 4, &user, 4);
  b[CAMERA_FRAME_INDEX_OFFSET] = index;
  RtcTime rtc = frame_time(t);
  memcpy(b + CAMERA_FRAME_RTC_OFFSET, &rtc, sizeof rtc);
  GpsRecord gps = frame_gps(t);
  memcpy(b + CAMERA_FRAME_GPS_OFFSET, &gps, sizeof gps);
  const int n = frame_samples(t);
  b[CAMERA_FRAME_COUNT_OFFSET] = static_cast<uint8_t>(n);
  for (int k = 0; k < n; ++k) {
    GSensorSample s = frame_sample(t, k);
    memcpy(b + CAMERA_FRAME_SAMPLES_OFFSET + k * sizeof s, &s, sizeof s);
  }
}

// One output buffer as it reached the client or sink, with the bytes it
// points at in the VPU ring copied at once (the ring is reused later).
struct Output {
  OMX_U32 flags;
  OMX_TICKS stamp;
  std::string info;  // the EncodedFrameInfo bytes (header buffers: the address word)
  std::string data;
};

inline Output take_output(const OMX_BUFFERHEADERTYPE* b) {
  Output o{b->nFlags, b->nTimeStamp, {}, {}};
  uint32_t addr = 0;
  memcpy(&addr, b->pBuffer, 4);
  const size_t info = (b->nFlags & OMX_BUFFERFLAG_CODECCONFIG)
                          ? 4
                          : ENCODED_FRAME_INFO_FIXED_SIZE + b->pBuffer[128] * sizeof(GSensorSample);
  o.info.assign(reinterpret_cast<const char*>(b->pBuffer), info);
  o.data.assign(reinterpret_cast<const char*>(static_cast<uintptr_t>(addr)), b->nFilledLen);
  return o;
}

struct Event {
  OMX_EVENTTYPE event;
  OMX_U32 data1;
  OMX_U32 data2;
};

// Records events and outputs; each finished frame's capture buffer is
// passed to on_frame_done (the camera client's hand-back).
class Client {
 public:
  Client() {
    cb_.EventHandler = &Client::OnEvent;
    cb_.EmptyBufferDone = &Client::OnEmptyDone;
    cb_.FillBufferDone = &Client::OnFillDone;
  }
  OMX_CALLBACKTYPE* callbacks() { return &cb_; }

  std::function<void(OMX_U32 index)> on_frame_done;
  // Output buffers go back to the encoder at once when set.
  std::atomic<OMX_COMPONENTTYPE*> refill{nullptr};

  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kWait, pred);
  }
  // Waits until the event has been seen n times.
  bool WaitEvent(OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2, size_t n = 1) {
    return WaitFor([&] {
      size_t k = 0;
      for (const Event& x : events_) k += x.event == e && x.data1 == d1 && x.data2 == d2;
      return k >= n;
    });
  }
  bool WaitCmd(OMX_STATETYPE s) { return WaitEvent(OMX_EventCmdComplete, OMX_CommandStateSet, s); }
  size_t Count(OMX_EVENTTYPE e) {
    std::lock_guard<std::mutex> lock(m_);
    size_t n = 0;
    for (const Event& x : events_) n += x.event == e;
    return n;
  }
  // Capture-buffer indices reported with OMX_EventVendorFrameDone, in order.
  std::vector<OMX_U32> Done() {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<OMX_U32> v;
    for (const Event& x : events_)
      if (x.event == OMX_EventVendorFrameDone) v.push_back(x.data2);
    return v;
  }
  bool WaitDone(size_t n) {
    return WaitFor([&] {
      size_t k = 0;
      for (const Event& x : events_) k += x.event == OMX_EventVendorFrameDone;
      return k >= n;
    });
  }
  std::vector<Output> Outputs() {
    std::lock_guard<std::mutex> lock(m_);
    return outputs_;
  }
  bool WaitOutputs(size_t n) {
    return WaitFor([&] { return outputs_.size() >= n; });
  }
  // Input buffers back from the encoder (non-tunnelled use).
  OMX_BUFFERHEADERTYPE* TakeEmptied() {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, kWait, [&] { return !emptied_.empty(); })) return nullptr;
    OMX_BUFFERHEADERTYPE* b = emptied_.back();
    emptied_.pop_back();
    return b;
  }
  void GiveEmptied(OMX_BUFFERHEADERTYPE* b) {
    std::lock_guard<std::mutex> lock(m_);
    emptied_.push_back(b);
  }
  size_t EmptiedCount() {
    std::lock_guard<std::mutex> lock(m_);
    return emptied_.size();
  }
  std::vector<OMX_BUFFERHEADERTYPE*> TakeFilled() {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<OMX_BUFFERHEADERTYPE*> v;
    v.swap(filled_);
    return v;
  }

 private:
  static OMX_ERRORTYPE OnEvent(OMX_HANDLETYPE, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2, OMX_PTR) {
    Client* self = static_cast<Client*>(app);
    if (e == OMX_EventVendorFrameDone && self->on_frame_done) self->on_frame_done(d2);
    std::lock_guard<std::mutex> lock(self->m_);
    self->events_.push_back({e, d1, d2});
    self->cv_.notify_all();
    return OMX_ErrorNone;
  }
  static OMX_ERRORTYPE OnEmptyDone(OMX_HANDLETYPE, OMX_PTR app, OMX_BUFFERHEADERTYPE* b) {
    Client* self = static_cast<Client*>(app);
    std::lock_guard<std::mutex> lock(self->m_);
    self->emptied_.push_back(b);
    self->cv_.notify_all();
    return OMX_ErrorNone;
  }
  static OMX_ERRORTYPE OnFillDone(OMX_HANDLETYPE, OMX_PTR app, OMX_BUFFERHEADERTYPE* b) {
    Client* self = static_cast<Client*>(app);
    OMX_COMPONENTTYPE* refill = self->refill.load();
    {
      std::lock_guard<std::mutex> lock(self->m_);
      if (b->nFilledLen > 0) self->outputs_.push_back(take_output(b));
      if (!refill) self->filled_.push_back(b);
      self->cv_.notify_all();
    }
    if (refill) {
      b->nFilledLen = 0;
      b->nFlags = 0;
      refill->FillThisBuffer(refill, b);
    }
    return OMX_ErrorNone;
  }

  OMX_CALLBACKTYPE cb_{};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<Output> outputs_;
  std::vector<OMX_BUFFERHEADERTYPE*> emptied_;
  std::vector<OMX_BUFFERHEADERTYPE*> filled_;
};

// The encoder's input port and words as the camera client sets them behind
// a camera source; def comes back as the port definition it took (the mux
// sink is given the same).
struct EncoderSetup {
  uint32_t width = 320, height = 240;
  OMX_U32 frame_rate = 10;
  OMX_U32 key_interval = 5;
  OMX_U32 bit_rate = 256 * 1024;
  bool name_codec = true;  // tells the encoder its codec rather than leaving its own
  OMX_U32 codec = 0;       // 2 MPEG-4, other H.264
};
inline void SetUpEncoder(OMX_COMPONENTTYPE* enc, const EncoderSetup& e, OMX_PARAM_PORTDEFINITIONTYPE* def) {
  *def = OMX_PARAM_PORTDEFINITIONTYPE{};
  setHeader(def, sizeof *def);
  def->nPortIndex = 0;
  ASSERT_EQ(enc->GetParameter(enc, OMX_IndexParamPortDefinition, def), OMX_ErrorNone);
  def->format.video.nFrameWidth = e.width;
  def->format.video.nFrameHeight = e.height;
  def->format.video.nBitrate = e.bit_rate;
  def->format.video.xFramerate = e.frame_rate;
  ASSERT_EQ(enc->SetParameter(enc, OMX_IndexParamPortDefinition, def), OMX_ErrorNone);
  std::vector<std::pair<OMX_U32, OMX_U32>> words{{0x7f00003b, e.key_interval}};
  if (e.name_codec) words.push_back({0x7f000036, e.codec});
  words.push_back({0x7f000055, e.bit_rate});
  for (auto [index, value] : words)
    ASSERT_EQ(enc->SetParameter(enc, static_cast<OMX_INDEXTYPE>(index), &value), OMX_ErrorNone);
}

}  // namespace vetest
