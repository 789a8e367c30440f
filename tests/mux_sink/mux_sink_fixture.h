// What the mux sink tests share: a store on a small emulated card, the
// status block and configuration record, a client that keeps the sink's
// events, a sink whose ports the test feeds (or whose video port an encoder
// feeds), and the store's read path for what a record holds.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/record/qrx/qrx.h"
#include "omx/omx_core.h"
#include "omx/omx_vendor.h"
#include "platform/zel_status_block.h"
#include "recorder/components/omx_mux_sink_component.h"
#include "recorder/components/omx_videoenc_component.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "recorder/components/shared/zel_sd_status.h"
#include "tests/qrx/card_image.h"
#include "tests/qrx/store_reader.h"
#include "tests/support/board_root.h"
#include "tests/support/run_tool.h"

namespace muxtest {

constexpr auto kWait = std::chrono::seconds(30);

struct Event {
  OMX_U32 event;
  OMX_U32 data1;
  OMX_U32 data2;
  std::string path;
};

class Client {
 public:
  Client() {
    cb_.EventHandler = &Client::OnEvent;
    cb_.EmptyBufferDone = &Client::OnEmptyDone;
    cb_.FillBufferDone = &Client::OnFillDone;
  }
  OMX_CALLBACKTYPE* callbacks() { return &cb_; }
  // Called on the component's thread for every event, before it is kept.
  std::function<void(OMX_U32 event, OMX_U32 data1, OMX_U32 data2)> on_event;

  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWait) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, pred);
  }
  size_t CountLocked(OMX_U32 e, OMX_U32 d1, OMX_U32 d2) const {
    size_t n = 0;
    for (const Event& x : events_) n += x.event == e && x.data1 == d1 && x.data2 == d2;
    return n;
  }
  bool WaitEvent(OMX_U32 e, OMX_U32 d1, OMX_U32 d2, size_t n = 1) {
    return WaitFor([&] { return CountLocked(e, d1, d2) >= n; });
  }
  bool WaitCmd(OMX_STATETYPE s, size_t n = 1) { return WaitEvent(OMX_EventCmdComplete, OMX_CommandStateSet, s, n); }
  std::vector<Event> Events(OMX_U32 e) {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<Event> v;
    for (const Event& x : events_)
      if (x.event == e) v.push_back(x);
    return v;
  }
  bool WaitCount(OMX_U32 e, size_t n) {
    return WaitFor([&] {
      size_t k = 0;
      for (const Event& x : events_) k += x.event == e;
      return k >= n;
    });
  }
  OMX_BUFFERHEADERTYPE* TakeEmptied(OMX_U32 port) {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, kWait, [&] { return !emptied_[port].empty(); })) return nullptr;
    OMX_BUFFERHEADERTYPE* b = emptied_[port].back();
    emptied_[port].pop_back();
    return b;
  }
  // Waits until n buffers of the port are back with the client.
  bool WaitEmptied(OMX_U32 port, size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kWait, [&] { return emptied_[port].size() >= n; });
  }
  void GiveEmptied(OMX_U32 port, OMX_BUFFERHEADERTYPE* b) {
    std::lock_guard<std::mutex> lock(m_);
    emptied_[port].push_back(b);
  }

 private:
  static OMX_ERRORTYPE OnEvent(OMX_HANDLETYPE, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2, OMX_PTR data) {
    Client* self = static_cast<Client*>(app);
    const OMX_U32 ev = static_cast<OMX_U32>(e);
    if (self->on_event) self->on_event(ev, d1, d2);
    std::string path;
    if (data && (ev == 0x7f00001a || ev == 0x7f000018 || ev == 0x7f000019)) path = static_cast<const char*>(data);
    std::lock_guard<std::mutex> lock(self->m_);
    self->events_.push_back({ev, d1, d2, path});
    self->cv_.notify_all();
    return OMX_ErrorNone;
  }
  static OMX_ERRORTYPE OnEmptyDone(OMX_HANDLETYPE, OMX_PTR app, OMX_BUFFERHEADERTYPE* b) {
    Client* self = static_cast<Client*>(app);
    std::lock_guard<std::mutex> lock(self->m_);
    self->emptied_[b->nInputPortIndex == 1 ? 1 : 0].push_back(b);
    self->cv_.notify_all();
    return OMX_ErrorNone;
  }
  static OMX_ERRORTYPE OnFillDone(OMX_HANDLETYPE, OMX_PTR, OMX_BUFFERHEADERTYPE*) { return OMX_ErrorNone; }

  OMX_CALLBACKTYPE cb_{};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<OMX_BUFFERHEADERTYPE*> emptied_[2];
};

// Frame bytes at 32-bit addresses, as the VPU's output ring has them.
class LowMemory {
 public:
  explicit LowMemory(size_t size) : size_(size) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;  // a 64-bit host; on a 32-bit one every address fits
#endif
    mem_ = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0));
    EXPECT_NE(mem_, MAP_FAILED);
  }
  ~LowMemory() { munmap(mem_, size_); }
  uint8_t* at(size_t offset) { return mem_ + offset; }
  uint32_t addr(size_t offset) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mem_ + offset)); }

 private:
  size_t size_;
  uint8_t* mem_;
};

// A codec header and pictures that only look like H.264 (enough for the
// store and the MP4 head file's sample tables).
inline std::vector<uint8_t> fake_header() {
  return {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0x95, 0xa0, 0x50, 0x7c, 0x80, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80};
}
inline std::vector<uint8_t> fake_picture(bool key, size_t size, uint32_t seed) {
  std::vector<uint8_t> v(size);
  v[0] = 0, v[1] = 0, v[2] = 0, v[3] = 1, v[4] = key ? 0x65 : 0x41;
  for (size_t i = 5; i < size; ++i) v[i] = static_cast<uint8_t>(0x10 + (i * 7 + seed) % 200);
  return v;
}

inline GpsRecord gps_of(uint32_t t, bool valid) {
  GpsRecord g{};
  g.latitude = 3730.0 + t;
  g.longitude = 12700.0;
  g.status = valid ? 'A' : 'V';
  g.sys_sec = static_cast<int32_t>(t);
  return g;
}

// One sink. Ports the test feeds get client buffers; a tunnelled video port
// is left to its peer.
class Sink {
 public:
  explicit Sink(int channel) : channel_(channel), mem_(8 * MUX_SINK_VIDEO_BUFFER_SIZE) {
    h = static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE)));
    const char* names[] = {MUX_SINK_NAME_0, MUX_SINK_NAME_1, MUX_SINK_NAME_2, MUX_SINK_NAME_3};
    EXPECT_EQ(omx_cdkmux_component_Constructor(h, const_cast<char*>(names[channel])), OMX_ErrorNone);
    EXPECT_EQ(h->SetCallbacks(h, client.callbacks(), &client), OMX_ErrorNone);
  }
  ~Sink() {
    OMX_STATETYPE s = OMX_StateLoaded;
    if (h->pComponentPrivate) h->GetState(h, &s);
    if (s == OMX_StateExecuting) ToIdle();
    h->GetState(h, &s);
    if (s == OMX_StateIdle) ToLoaded();
    if (h->pComponentPrivate) h->ComponentDeInit(h);
    free(h);
  }
  omx_cdkmux_component_PrivateType* priv() {
    return static_cast<omx_cdkmux_component_PrivateType*>(h->pComponentPrivate);
  }

  void Param(OMX_U32 index, OMX_U32 value) {
    ASSERT_EQ(h->SetParameter(h, static_cast<OMX_INDEXTYPE>(index), &value), OMX_ErrorNone);
  }
  void Config(OMX_U32 index, OMX_U32 value) {
    ASSERT_EQ(h->SetConfig(h, static_cast<OMX_INDEXTYPE>(index), &value), OMX_ErrorNone);
  }
  // An MP4 recording at ten pictures a second keeping the pre- and
  // post-event seconds given.
  void EventSeconds(OMX_U32 pre, OMX_U32 post) {
    Param(0x7f000056, pre);
    Param(0x7f00003a, 10);
    Param(0x7f000031, 1);
    Config(0x7f000058, post);
  }
  void Record(OMX_U32 index, OMX_U32 kind, OMX_U32 start, uint64_t time_ms) {
    ZEL_RecordControl rc{kind, start, 0, 0, time_ms};
    ASSERT_EQ(h->SetConfig(h, static_cast<OMX_INDEXTYPE>(index), &rc), OMX_ErrorNone);
  }

  // Sends Idle and allocates the buffers of the ports the test feeds.
  void SendIdle(bool feed_video = true, bool feed_audio = true) {
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    for (OMX_U32 port = feed_video ? 0 : 1; port < (feed_audio ? 2u : 1u); ++port)
      for (int i = 0; i < 4; ++i) {
        OMX_BUFFERHEADERTYPE* b = nullptr;
        ASSERT_EQ(h->AllocateBuffer(h, &b, port, nullptr,
                                    port ? MUX_SINK_AUDIO_BUFFER_SIZE : MUX_SINK_VIDEO_BUFFER_SIZE),
                  OMX_ErrorNone);
        buffers_[port].push_back(b);
        client.GiveEmptied(port, b);
      }
  }
  void Start() {
    SendIdle();
    ASSERT_TRUE(client.WaitCmd(OMX_StateIdle));
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(OMX_StateExecuting));
  }
  void ToIdle() {
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(OMX_StateIdle, 2));
  }
  void ToLoaded() {
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
    for (OMX_U32 port = 0; port < 2; ++port)
      for (OMX_BUFFERHEADERTYPE* b : buffers_[port]) h->FreeBuffer(h, port, b);
    buffers_[0].clear();
    buffers_[1].clear();
    ASSERT_TRUE(client.WaitCmd(OMX_StateLoaded));
  }

  void FeedHeader(const std::vector<uint8_t>& header) {
    OMX_BUFFERHEADERTYPE* b = client.TakeEmptied(0);
    ASSERT_NE(b, nullptr);
    const size_t slot = slot_of(b);
    memcpy(mem_.at(slot), header.data(), header.size());
    const uint32_t addr = mem_.addr(slot);
    memcpy(b->pBuffer, &addr, 4);
    b->nFilledLen = static_cast<OMX_U32>(header.size());
    b->nFlags = OMX_BUFFERFLAG_ENDOFFRAME | OMX_BUFFERFLAG_CODECCONFIG;
    b->nTimeStamp = 0;
    ASSERT_EQ(h->EmptyThisBuffer(h, b), OMX_ErrorNone);
  }
  void FeedVideo(const std::vector<uint8_t>& picture, bool key, uint64_t time_ms, const GpsRecord& gps,
                 int samples = 2) {
    OMX_BUFFERHEADERTYPE* b = client.TakeEmptied(0);
    ASSERT_NE(b, nullptr);
    const size_t slot = slot_of(b);
    memcpy(mem_.at(slot), picture.data(), picture.size());
    EncodedFrameInfo info{};
    info.addr = mem_.addr(slot);
    RtcTime rtc{static_cast<int32_t>(time_ms / 1000 % 60), 0, 9, 7, 1, 2013, 1, 0, 0};
    memcpy(b->pBuffer, &info.addr, 4);
    memcpy(b->pBuffer + offsetof(EncodedFrameInfo, rtc_time), &rtc, sizeof rtc);
    memcpy(b->pBuffer + offsetof(EncodedFrameInfo, gps), &gps, sizeof gps);
    b->pBuffer[offsetof(EncodedFrameInfo, sample_count)] = static_cast<uint8_t>(samples);
    for (int k = 0; k < samples; ++k) {
      GSensorSample s{0.01 * k, 0.5, 1.0, {0, 0}, static_cast<int32_t>(time_ms / 1000), k};
      memcpy(b->pBuffer + ENCODED_FRAME_INFO_FIXED_SIZE + k * sizeof s, &s, sizeof s);
    }
    b->nFilledLen = static_cast<OMX_U32>(picture.size());
    b->nFlags = OMX_BUFFERFLAG_ENDOFFRAME | (key ? OMX_BUFFERFLAG_SYNCFRAME : 0);
    b->nTimeStamp = static_cast<OMX_TICKS>(time_ms);
    ASSERT_EQ(h->EmptyThisBuffer(h, b), OMX_ErrorNone);
  }
  void FeedAudio(const std::vector<uint8_t>& pcm, uint64_t time_ms) {
    OMX_BUFFERHEADERTYPE* b = client.TakeEmptied(1);
    ASSERT_NE(b, nullptr);
    memcpy(b->pBuffer, pcm.data(), pcm.size());
    b->nOffset = 0;
    b->nFilledLen = static_cast<OMX_U32>(pcm.size());
    b->nFlags = OMX_BUFFERFLAG_ENDOFFRAME;
    b->nTimeStamp = static_cast<OMX_TICKS>(time_ms);
    ASSERT_EQ(h->EmptyThisBuffer(h, b), OMX_ErrorNone);
  }

  // Items the recording thread has still to take at the head it reads.
  int Pending(bool emgc) {
    MuxDoubleQueue* q = priv()->hEventQueue;
    return emgc ? MuxDoubleQueueGetEmgcCount(q, MUX_COUNT_ALL) : MuxDoubleQueueGetRecCount(q, MUX_COUNT_ALL);
  }

  OMX_COMPONENTTYPE* h = nullptr;
  Client client;

 private:
  size_t slot_of(OMX_BUFFERHEADERTYPE* b) {
    for (size_t i = 0; i < buffers_[0].size(); ++i)
      if (buffers_[0][i] == b) return i * MUX_SINK_VIDEO_BUFFER_SIZE;
    return 4 * MUX_SINK_VIDEO_BUFFER_SIZE;
  }
  int channel_;
  LowMemory mem_;
  std::vector<OMX_BUFFERHEADERTYPE*> buffers_[2];
};

// One packet of a store record.
using Packet = qrxtest::PlayedPacket;

// The fixture: a fresh board, a formatted small card with the store open,
// the status block attached, the configuration record at its defaults.
class MuxSinkTest : public zeltest::BoardRootTest, protected qrxtest::StoreReading {
 protected:
  void SetUp() override {
    // Without TZ the C library re-reads its zone at every local-time
    // conversion (each closed file's times take one), which the thread
    // checker cannot see is locked inside the library.
    setenv("TZ", "UTC", 0);
    qrxtest::card()->set_size_kb(qrxtest::kCardSmall);
    ASSERT_EQ(QRX_Format(20, 50, 20, 10), 1);
    ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
    zel_status_block_set_defaults(&block_);
    block_.rec_channel_count = 1;
    ZEL_Camera_Status_Block.store(&block_);
    ZEL_Camera_Config_Set_Default();
    ZEL_Camera_Config_Set_Channel_Count(1);
    omx_cdkmux_set_pair_wait_ms(5000);
    ZEL_ETC_Store_SD_Status(kZelSdReady);
    ZEL_RTC_Open();
  }
  void TearDown() override {
    ZEL_RTC_Close();
    QRX_Deinit();
    ZEL_ETC_Store_SD_Status(kZelSdNoCard);
    ZEL_Camera_Status_Block.store(nullptr);
  }

  // The real path of a card path.
  std::string Real(const std::string& device_path) { return root.path(device_path); }

  ZelCameraStatusBlock block_{};
};

}  // namespace muxtest
