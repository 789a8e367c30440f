// A test client around one video decoder component: it feeds the samples
// of a stream as the player's demuxer does and keeps every picture that the
// decoder's frame descriptors name, read from physical memory while the
// decoder still holds the frame buffer for the display.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "board/board.h"
#include "board/emu/vpu_dec.h"
#include "media/core/cdk_core.h"
#include "omx/omx_base_port.h"
#include "player/components/omx_cdkvdec_component.h"
#include "tests/vdec/vdec_test_support.h"

namespace vdectest {

// Drives one decoder component from the test thread while the component's callbacks record what
// comes back. The order is Begin, Load, Start, then Feed or Play, the checks, and End. Input
// buffers circulate between Feed and OnEmptyDone through free_inputs_; output buffers circulate
// because OnFillDone copies the picture out and hands the buffer back while refill_ is set. The
// callbacks update the shared records under m_ and wake waiters through cv_. Events, pictures and
// the end-of-stream mark are never reset, so one harness serves one run.
constexpr auto kWait = std::chrono::seconds(20);
constexpr int kInputs = 4;  // the ports' default counts
constexpr int kOutputs = 4;

// yuv is packed planar 4:2:0, so 160 x 120 gives 19200 + 2 * 4800 = 28800 bytes; time is in
// microseconds.
struct Frame {
  std::string yuv;
  OMX_TICKS time;
};

// Stands in for the client and the demuxer around one video decoder.
class Harness {
 public:
  void Begin() {
    // The last argument 0 keeps a TZ that the environment already sets.
    setenv("TZ", "UTC", 0);
    hooks_ = cdktest::libc_hooks();
    cdktest::open_core(&hooks_);
    vdec_register_decoders();
    vdec_set_poll_timeout_ms(VDEC_POLL_TIMEOUT_MS);
    callbacks_.EventHandler = OnEvent;
    callbacks_.EmptyBufferDone = OnEmptyDone;
    callbacks_.FillBufferDone = OnFillDone;
  }
  // Stop comes first so that the buffers are freed before the component is torn down.
  // pComponentPrivate is null when no component was created on h_. h_ is freed here, so the
  // harness cannot be used afterwards.
  void End() {
    Stop();
    if (h_->pComponentPrivate) h_->ComponentDeInit(h_);
    free(h_);
    // The poll limit outlives the harness, and a test may have lowered it.
    vdec_set_poll_timeout_ms(VDEC_POLL_TIMEOUT_MS);
  }

  omx_cdkvdec_component_PrivateType* priv() {
    return static_cast<omx_cdkvdec_component_PrivateType*>(h_->pComponentPrivate);
  }
  std::shared_ptr<board::emu::VpuDecoder> dev() { return board::emu::device<board::emu::VpuDecoder>("/dev/vpu_dec"); }

  void Load(const std::string& dir, Codec c, int frames) {
    ASSERT_TRUE(vdectest::make_movie(c, dir, frames, &stream_));
    ASSERT_TRUE(vdectest::read_samples(&stream_, &hooks_));
    reference_ = vdectest::reference_frames(stream_.reference);
    // One reference per requested picture, since ExpectFrames indexes reference_ by picture
    // number.
    ASSERT_EQ(reference_.size(), static_cast<size_t>(frames));
  }

  // Loaded -> Idle -> Executing with the stream's description, as the client does.
  void Start() {
    ASSERT_EQ(omx_cdkvdec_component_Create(h_, const_cast<char*>(OMX_CDKVDEC_NAME)), OMX_ErrorNone);
    ASSERT_EQ(h_->SetCallbacks(h_, &callbacks_, this), OMX_ErrorNone);
    ASSERT_EQ(h_->SetParameter(h_, static_cast<OMX_INDEXTYPE>(OMX_CDKVDEC_IndexStreamInfo), &stream_.info),
              OMX_ErrorNone);
    OMX_U32 container = CDK_CONTAINER_MP4;
    ASSERT_EQ(h_->SetParameter(h_, static_cast<OMX_INDEXTYPE>(OMX_CDKVDEC_IndexContainer), &container), OMX_ErrorNone);
    ASSERT_EQ(h_->SendCommand(h_, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    // The buffers are allocated before waiting for Idle: an OpenMAX component completes that
    // transition only once its ports are populated, so waiting first would time out.
    for (int i = 0; i < kInputs; ++i) {
      OMX_BUFFERHEADERTYPE* b = nullptr;
      ASSERT_EQ(h_->AllocateBuffer(h_, &b, 0, nullptr, OMX_CDKVDEC_INPUT_BUFFER_SIZE), OMX_ErrorNone);
      inputs_.push_back(b);
      free_inputs_.push_back(b);
    }
    for (int i = 0; i < kOutputs; ++i) {
      OMX_BUFFERHEADERTYPE* b = nullptr;
      ASSERT_EQ(h_->AllocateBuffer(h_, &b, 1, nullptr, OMX_CDKVDEC_OUTPUT_BUFFER_SIZE), OMX_ErrorNone);
      outputs_.push_back(b);
    }
    ASSERT_TRUE(WaitEvent(OMX_EventCmdComplete, OMX_StateIdle));
    ASSERT_EQ(h_->SendCommand(h_, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(WaitEvent(OMX_EventCmdComplete, OMX_StateExecuting));
    // Set before the first output buffer is handed over; an early OnFillDone would otherwise keep
    // its buffer out of circulation.
    refill_ = true;
    for (OMX_BUFFERHEADERTYPE* b : outputs_) ASSERT_EQ(h_->FillThisBuffer(h_, b), OMX_ErrorNone);
  }

  void Stop() {
    // Nothing was allocated, or Stop has already run, so End may follow an explicit Stop.
    if (inputs_.empty()) return;
    {
      std::lock_guard<std::mutex> lock(m_);
      // Buffers returned on the way to Idle must stay here to be freed, not go back to the
      // component.
      refill_ = false;
    }
    h_->SendCommand(h_, OMX_CommandStateSet, OMX_StateIdle, nullptr);
    // Start already recorded one Idle completion and events_ keeps it, so this transition is the
    // second.
    EXPECT_TRUE(WaitEvent(OMX_EventCmdComplete, OMX_StateIdle, 2));
    h_->SendCommand(h_, OMX_CommandStateSet, OMX_StateLoaded, nullptr);
    // Loaded is reached only after the ports have lost their buffers, so its completion is awaited
    // after the frees.
    for (OMX_BUFFERHEADERTYPE* b : inputs_) h_->FreeBuffer(h_, 0, b);
    for (OMX_BUFFERHEADERTYPE* b : outputs_) h_->FreeBuffer(h_, 1, b);
    inputs_.clear();
    outputs_.clear();
    EXPECT_TRUE(WaitEvent(OMX_EventCmdComplete, OMX_StateLoaded));
  }

  // One sample into the input port; in turn: it has been consumed on return.
  void Feed(const vdectest::Sample& s, OMX_U32 flags, bool in_turn, float speed = 1.0f) {
    OMX_BUFFERHEADERTYPE* b = nullptr;
    {
      std::unique_lock<std::mutex> lock(m_);
      ASSERT_TRUE(cv_.wait_for(lock, kWait, [&] { return !free_inputs_.empty(); }));
      b = free_inputs_.front();
      free_inputs_.pop_front();
    }
    // The end-of-stream sample is empty and has nothing to copy. Other samples have to fit the
    // size allocated in Start.
    if (!s.data.empty()) memcpy(b->pBuffer, s.data.data(), s.data.size());
    b->nFilledLen = static_cast<OMX_U32>(s.data.size());
    b->nOffset = 0;
    b->nFlags = flags;
    // Milliseconds to microseconds: 500 ms becomes 500000.
    b->nTimeStamp = static_cast<OMX_TICKS>(s.time_ms) * 1000;
    b->fPlaySpeed = speed;
    // m_ is not held here, because OnEmptyDone takes it and could run before this call returns.
    ASSERT_EQ(h_->EmptyThisBuffer(h_, b), OMX_ErrorNone);
    if (in_turn) {
      std::unique_lock<std::mutex> lock(m_);
      // All inputs back means that no earlier sample is still queued either.
      ASSERT_TRUE(cv_.wait_for(lock, kWait, [&] { return free_inputs_.size() == kInputs; }));
    }
  }
  // Every sample, then the end of stream; returns once the output carried it.
  void Play(const std::function<void(size_t)>& before = nullptr, bool in_turn = false) {
    for (size_t i = 0; i < stream_.samples.size(); ++i) {
      if (before) before(i);
      Feed(stream_.samples[i], i == 0 ? OMX_BUFFERFLAG_STARTTIME : 0, in_turn);
    }
    vdectest::Sample end;
    Feed(end, OMX_BUFFERFLAG_EOS, false);
    std::unique_lock<std::mutex> lock(m_);
    ASSERT_TRUE(cv_.wait_for(lock, kWait, [&] { return eos_; }));
  }

  // Searches the whole history, so an event that arrived before the call counts too. Returns false
  // if count matches are not there within kWait.
  bool WaitEvent(OMX_U32 event, OMX_U32 data2, int count = 1) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kWait, [&] {
      int n = 0;
      for (auto& e : events_) n += e.first == event && e.second == data2;
      return n >= count;
    });
  }
  // A snapshot without waiting; call it once playback has ended.
  int CountEvents(OMX_U32 event) {
    std::lock_guard<std::mutex> lock(m_);
    int n = 0;
    for (auto& e : events_) n += e.first == event;
    return n;
  }

  // which lists the expected picture numbers in output order: with {0, 8, 16}, the third output
  // must match reference picture 16 and carry the time of sample 16.
  void ExpectFrames(const std::vector<size_t>& which) {
    std::lock_guard<std::mutex> lock(m_);
    // Ends the check on a count mismatch, which keeps the indexing of frames_ in range.
    ASSERT_EQ(frames_.size(), which.size());
    for (size_t i = 0; i < which.size(); ++i) {
      EXPECT_TRUE(frames_[i].yuv == reference_[which[i]]) << "output " << i << " is not picture " << which[i];
      EXPECT_EQ(frames_[i].time, static_cast<OMX_TICKS>(stream_.samples[which[i]].time_ms) * 1000) << i;
    }
    EXPECT_LE(max_shown_, 5u) << "the display holds at most five pictures";
    EXPECT_EQ(dev()->bad_flag_clears(), 0u);
  }

  // app is the harness pointer given to SetCallbacks. Data 1 is dropped; waits match on the event
  // and data 2.
  static OMX_ERRORTYPE OnEvent(OMX_HANDLETYPE, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32, OMX_U32 d2, OMX_PTR) {
    auto* self = static_cast<Harness*>(app);
    std::lock_guard<std::mutex> lock(self->m_);
    self->events_.push_back({static_cast<OMX_U32>(e), d2});
    self->cv_.notify_all();
    return OMX_ErrorNone;
  }
  static OMX_ERRORTYPE OnEmptyDone(OMX_HANDLETYPE, OMX_PTR app, OMX_BUFFERHEADERTYPE* b) {
    auto* self = static_cast<Harness*>(app);
    std::lock_guard<std::mutex> lock(self->m_);
    self->free_inputs_.push_back(b);
    self->cv_.notify_all();
    return OMX_ErrorNone;
  }
  // Runs on the component's buffer thread: the picture is read while the
  // decoder still holds its frame buffer for the display.
  static OMX_ERRORTYPE OnFillDone(OMX_HANDLETYPE h, OMX_PTR app, OMX_BUFFERHEADERTYPE* b) {
    auto* self = static_cast<Harness*>(app);
    std::unique_lock<std::mutex> lock(self->m_);
    // A buffer too short for a descriptor, such as a bare end of stream, adds no picture.
    if (b->nFilledLen >= sizeof(omx_cdkvdec_frame)) {
      omx_cdkvdec_frame f{};
      memcpy(&f, b->pBuffer, sizeof f);
      const uint32_t stride = static_cast<uint32_t>(self->priv()->seq.m_iFrameBufferStride);
      self->frames_.push_back(
          {vdectest::read_planes(f.phys[0], f.phys[1], f.phys[2], stride, self->width_, self->height_), b->nTimeStamp});
      const uint8_t* mapped = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(f.virt[0]));
      // Compares the first luma line only.
      EXPECT_EQ(memcmp(mapped, self->frames_.back().yuv.data(), self->width_), 0) << "mapped luma";
      EXPECT_EQ(f.frame_flag, 1);
      EXPECT_EQ(f.interlace, 0);
      self->max_shown_ = std::max(self->max_shown_, self->dev()->buffers_shown());
    }
    // Set after the picture is stored, so whoever wakes on eos_ finds the last frame in frames_.
    if (b->nFlags & OMX_BUFFERFLAG_EOS) self->eos_ = true;
    self->cv_.notify_all();
    const bool refill = self->refill_;
    // Unlocked before FillThisBuffer, which could lead to another callback that needs m_. The
    // header is cleared first because the component owns it after the call.
    lock.unlock();
    b->nFilledLen = 0;
    b->nFlags = 0;
    if (refill) static_cast<OMX_COMPONENTTYPE*>(h)->FillThisBuffer(h, b);
    return OMX_ErrorNone;
  }

  // Zeroed, so pComponentPrivate stays null until a component is created; End frees it.
  OMX_COMPONENTTYPE* h_ = static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE)));
  OMX_CALLBACKTYPE callbacks_{};
  cdk_callback_t hooks_{};
  vdectest::Stream stream_;
  std::vector<std::string> reference_;
  std::vector<OMX_BUFFERHEADERTYPE*> inputs_, outputs_;

  // Guards the records below that the callbacks change.
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<OMX_BUFFERHEADERTYPE*> free_inputs_;
  std::vector<std::pair<OMX_U32, OMX_U32>> events_;  // event, data 2
  std::vector<Frame> frames_;
  bool refill_ = false;
  bool eos_ = false;
  uint32_t width_ = vdectest::kW, height_ = vdectest::kH;
  // Highest number of buffers held for display, sampled at each picture.
  uint32_t max_shown_ = 0;
};

// Half open: range(0, 3) gives 0, 1, 2, and from >= to gives an empty list.
inline std::vector<size_t> range(size_t from, size_t to) {
  std::vector<size_t> v;
  for (size_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

}  // namespace vdectest
