// The playback end of the player's graph on the emulated board: the clock
// source tunnelled to the video sink and the ALSA sink, whose data ports the
// test feeds itself, as the decoders would: video frames in physical memory
// (planar 4:2:0 as the video decoder leaves them, each carrying its number in eight bars of luma) behind frame
// descriptors, and 16-bit stereo PCM whose every frame carries its own media
// sample number. What the board then shows and plays (the overlay's Y4M dump,
// the PCM device's WAV file, and the times beside both) tells when each
// media time was seen and heard.
#pragma once

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board/emu/display.h"
#include "board/emu/physmem.h"
#include "board/sound.h"
#include "player/components/omx_alsasink_component.h"
#include "player/components/omx_clocksrc_component.h"
#include "player/components/omx_fbdev_sink_component.h"
#include "tests/omx/omx_test_support.h"
#include "tests/support/board_root.h"

namespace playtest {

constexpr int kWidth = 320, kHeight = 240;
constexpr unsigned kRate = 16000;
constexpr unsigned kBlockFrames = 1024;  // PCM frames a buffer
constexpr int kFrameBars = 8;

inline OMX_TICKS video_time(int k, int fps) { return static_cast<OMX_TICKS>(k) * 1000000 / fps; }
inline OMX_TICKS audio_time(uint64_t sample) { return static_cast<OMX_TICKS>(sample * 1000000 / kRate); }

// One buffer a feeder sends: its media time, speed and flags; an optional
// gate that must open before it goes out (the demuxer's own pace).
struct Item {
  OMX_TICKS ts = 0;
  float speed = 1.0f;
  OMX_U32 flags = 0;
  int frame = 0;                   // video: the frame number drawn
  uint64_t first_sample = 0;       // audio: media sample number of its first frame
  unsigned frames = kBlockFrames;  // audio: PCM frames in it
  std::function<bool()> gate;
};

// Buffers the sinks hand back, per component.
class Returns {
 public:
  void push(OMX_BUFFERHEADERTYPE* b) {
    std::lock_guard<std::mutex> l(m_);
    q_.push_back(b);
    cv_.notify_all();
  }
  OMX_BUFFERHEADERTYPE* pop() {
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, omxtest::kWait, [&] { return !q_.empty(); })) return nullptr;
    OMX_BUFFERHEADERTYPE* b = q_.front();
    q_.pop_front();
    return b;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<OMX_BUFFERHEADERTYPE*> q_;
};

// A 4:2:0 picture of w x h (luma then chroma) that shows the number n: bit b
// of it is bar b from the left, bright for 1, dark for 0; grey chroma.
inline void DrawNumber(uint8_t* y, int w, int h, int n, int bars) {
  for (int row = 0; row < h; ++row)
    for (int b = 0; b < bars; ++b) memset(y + row * w + b * (w / bars), (n >> b) & 1 ? 200 : 60, w / bars);
  memset(y + w * h, 128, static_cast<size_t>(w) * h / 2);
}

class Graph {
 public:
  explicit Graph(int fps) : fps_(fps) {
    callbacks_.EventHandler = &Graph::OnEvent;
    callbacks_.EmptyBufferDone = &Graph::OnEmptyDone;
    callbacks_.FillBufferDone = &Graph::OnEmptyDone;
  }

  // Builds and starts the graph; the dumps go to /out under the root. The
  // wait mask names the sinks whose first times start the clock (3 both,
  // 1 the video sink alone, as for a file without sound).
  void Start(const zeltest::ScopedBoardRoot& root, OMX_U32 wait_mask = 3) {
    board::emu::device<board::emu::OverlayDevice>("/dev/overlay")->dump_to("/out/overlay.y4m");
    ASSERT_EQ(board_sound_setup(), 0);
    ASSERT_EQ(omx_clocksrc_component_Create(clock.h), OMX_ErrorNone);
    ASSERT_EQ(omx_fbdev_sink_component_Create(video.h), OMX_ErrorNone);
    ASSERT_EQ(omx_alsasink_component_Create(audio.h), OMX_ErrorNone);
    for (OMX_COMPONENTTYPE* c : {clock.h, video.h, audio.h})
      ASSERT_EQ(c->SetCallbacks(c, &callbacks_, this), OMX_ErrorNone);
    // No demuxer: the clock's third port is left out.
    ASSERT_EQ(clock.h->SendCommand(clock.h, OMX_CommandPortDisable, CLOCKSRC_PORT_DEMUX, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(WaitCmd(clock.h, OMX_CommandPortDisable, CLOCKSRC_PORT_DEMUX));
    ASSERT_EQ(OMX_SetupTunnel(clock.h, CLOCKSRC_PORT_VIDEO, video.h, FBDEV_SINK_PORT_CLOCK), OMX_ErrorNone);
    ASSERT_EQ(OMX_SetupTunnel(clock.h, CLOCKSRC_PORT_AUDIO, audio.h, ALSASINK_PORT_CLOCK), OMX_ErrorNone);

    float limit = 4.0f;
    ASSERT_EQ(clock.h->SetConfig(clock.h, OMX_IndexVendorClockRealScanLimit, &limit), OMX_ErrorNone);
    ASSERT_EQ(video.h->SetConfig(video.h, OMX_IndexVendorFbSinkRealScanLimit, &limit), OMX_ErrorNone);
    OMX_PARAM_PORTDEFINITIONTYPE def{};
    setHeader(&def, sizeof def);
    def.nPortIndex = FBDEV_SINK_PORT_VIDEO;
    ASSERT_EQ(video.h->GetParameter(video.h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    def.format.video.nFrameWidth = kWidth;
    def.format.video.nFrameHeight = kHeight;
    ASSERT_EQ(video.h->SetParameter(video.h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    OMX_AUDIO_PARAM_PCMMODETYPE pcm{};
    setHeader(&pcm, sizeof pcm);
    ASSERT_EQ(audio.h->GetParameter(audio.h, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorNone);
    pcm.nChannels = 2;
    pcm.nSamplingRate = kRate;
    ASSERT_EQ(audio.h->SetConfig(audio.h, OMX_IndexVendorAlsaSinkPcmMode, &pcm), OMX_ErrorNone);
    OMX_U32 record[ZEL_VENDOR_RECORD_WORDS] = {};
    ASSERT_EQ(audio.h->SetConfig(audio.h, OMX_IndexVendorAlsaSinkOpen, record), OMX_ErrorNone);
    OMX_TIME_CONFIG_CLOCKSTATETYPE cs{};
    setHeader(&cs, sizeof cs);
    cs.eState = OMX_TIME_ClockStateWaitingForStartTime;
    cs.nWaitMask = wait_mask;
    ASSERT_EQ(clock.h->SetConfig(clock.h, OMX_IndexConfigTimeClockState, &cs), OMX_ErrorNone);

    for (OMX_COMPONENTTYPE* c : {clock.h, video.h, audio.h})
      ASSERT_EQ(c->SendCommand(c, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    Allocate(video.h, FBDEV_SINK_PORT_VIDEO, &video_buffers_);
    Allocate(audio.h, ALSASINK_PORT_AUDIO, &audio_buffers_);
    for (OMX_COMPONENTTYPE* c : {clock.h, video.h, audio.h})
      ASSERT_TRUE(WaitCmd(c, OMX_CommandStateSet, OMX_StateIdle));
    ClearEvents();
    for (OMX_COMPONENTTYPE* c : {clock.h, video.h, audio.h})
      ASSERT_EQ(c->SendCommand(c, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
    for (OMX_COMPONENTTYPE* c : {clock.h, video.h, audio.h})
      ASSERT_TRUE(WaitCmd(c, OMX_CommandStateSet, OMX_StateExecuting));
    (void)root;
  }

  // Feeds both plans to the end (an EOS buffer after each) and waits for
  // both sinks to report the end.
  void Play(const std::vector<Item>& vplan, const std::vector<Item>& aplan) {
    std::thread vt([&] { Feed(video.h, video_buffers_, video_returns_, vplan, true); });
    std::thread at([&] { Feed(audio.h, audio_buffers_, audio_returns_, aplan, false); });
    vt.join();
    at.join();
    for (OMX_COMPONENTTYPE* c : {video.h, audio.h}) {
      EXPECT_TRUE(WaitEvent([&](const omxtest::Event& e) {
        return e.component == c && e.event == OMX_EventBufferFlag && (e.data2 & OMX_BUFFERFLAG_EOS);
      }));
    }
  }

  void Stop() {
    ClearEvents();
    for (OMX_COMPONENTTYPE* c : {clock.h, video.h, audio.h})
      ASSERT_EQ(c->SendCommand(c, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    for (OMX_COMPONENTTYPE* c : {clock.h, video.h, audio.h})
      ASSERT_TRUE(WaitCmd(c, OMX_CommandStateSet, OMX_StateIdle));
    ClearEvents();
    for (OMX_COMPONENTTYPE* c : {clock.h, video.h, audio.h})
      ASSERT_EQ(c->SendCommand(c, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
    for (OMX_BUFFERHEADERTYPE* b : video_buffers_) video.h->FreeBuffer(video.h, FBDEV_SINK_PORT_VIDEO, b);
    for (OMX_BUFFERHEADERTYPE* b : audio_buffers_) audio.h->FreeBuffer(audio.h, ALSASINK_PORT_AUDIO, b);
    for (OMX_COMPONENTTYPE* c : {clock.h, video.h, audio.h})
      ASSERT_TRUE(WaitCmd(c, OMX_CommandStateSet, OMX_StateLoaded));
  }

  void SetClockPause(OMX_U32 v) {
    ASSERT_EQ(clock.h->SetConfig(clock.h, OMX_IndexVendorClockPause, &v), OMX_ErrorNone);
  }
  // The media time (ms) of the frame the video sink showed last.
  OMX_U32 LastShownMs() {
    OMX_U32 ms = 0;
    video.h->GetConfig(video.h, OMX_IndexConfigTimeCurrentMediaTime, &ms);
    return ms;
  }

  // Only the events from now on count (a command's completion is waited for
  // once per command).
  void ClearEvents() {
    std::lock_guard<std::mutex> l(m_);
    events_.clear();
  }
  bool WaitEvent(const std::function<bool(const omxtest::Event&)>& pred) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, omxtest::kWait, [&] { return std::any_of(events_.begin(), events_.end(), pred); });
  }
  size_t CountEvents(const std::function<bool(const omxtest::Event&)>& pred) {
    std::lock_guard<std::mutex> l(m_);
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), pred));
  }

  // Pauses that a feeder makes before an item, keyed by item index.
  std::map<size_t, std::function<void()>> before_video, before_audio;

  omxtest::Handle clock, video, audio;

 private:
  bool WaitCmd(OMX_COMPONENTTYPE* c, OMX_U32 cmd, OMX_U32 param) {
    return WaitEvent([=](const omxtest::Event& e) {
      return e.component == c && e.event == OMX_EventCmdComplete && e.data1 == cmd && e.data2 == param;
    });
  }

  void Allocate(OMX_COMPONENTTYPE* c, OMX_U32 port, std::vector<OMX_BUFFERHEADERTYPE*>* out) {
    OMX_PARAM_PORTDEFINITIONTYPE def{};
    setHeader(&def, sizeof def);
    def.nPortIndex = port;
    ASSERT_EQ(c->GetParameter(c, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    for (OMX_U32 i = 0; i < def.nBufferCountActual; ++i) {
      OMX_BUFFERHEADERTYPE* b = nullptr;
      ASSERT_EQ(c->AllocateBuffer(c, &b, port, reinterpret_cast<OMX_PTR>(static_cast<uintptr_t>(i)), def.nBufferSize),
                OMX_ErrorNone);
      out->push_back(b);
    }
  }

  // Draws frame number n into the buffer's own frame of the test region.
  static void DrawFrame(uint32_t y_phys, int n) {
    uint8_t* y = board::emu::phys_ptr(y_phys, kWidth * kHeight * 3 / 2);
    ASSERT_NE(y, nullptr);
    DrawNumber(y, kWidth, kHeight, n, kFrameBars);
  }

  void Feed(OMX_COMPONENTTYPE* c, const std::vector<OMX_BUFFERHEADERTYPE*>& buffers, Returns& returns,
            const std::vector<Item>& plan, bool is_video) {
    std::deque<OMX_BUFFERHEADERTYPE*> free(buffers.begin(), buffers.end());
    const uint32_t region = board::emu::phys_region("jpeg_raw")->base;
    auto& before = is_video ? before_video : before_audio;
    for (size_t i = 0; i <= plan.size(); ++i) {
      if (free.empty()) {
        OMX_BUFFERHEADERTYPE* b = returns.pop();
        ASSERT_NE(b, nullptr) << "a sink kept its buffers";
        free.push_back(b);
      }
      OMX_BUFFERHEADERTYPE* b = free.front();
      free.pop_front();
      if (i == plan.size()) {  // the end of the stream
        b->nFilledLen = 0;
        b->nFlags = OMX_BUFFERFLAG_EOS;
        b->nStreamError = 0;
        ASSERT_EQ(c->EmptyThisBuffer(c, b), OMX_ErrorNone);
        break;
      }
      if (before.count(i)) before[i]();
      const Item& it = plan[i];
      while (it.gate && !it.gate()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      b->nTimeStamp = it.ts;
      b->nFlags = it.flags;
      b->fPlaySpeed = it.speed;
      b->nOffset = 0;
      if (is_video) {
        const uint32_t slot = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b->pAppPrivate));
        const uint32_t y = region + slot * kWidth * kHeight * 2;
        DrawFrame(y, it.frame);
        ZEL_FrameDescriptor d{y, y + kWidth * kHeight, y + kWidth * kHeight * 5 / 4};
        memcpy(b->pBuffer, &d, sizeof d);
        b->nFilledLen = 32;
        b->nTimeMs = static_cast<OMX_U32>(it.ts / 1000);
      } else {
        int16_t* s = reinterpret_cast<int16_t*>(b->pBuffer);
        for (unsigned f = 0; f < it.frames; ++f) {
          const uint64_t n = it.first_sample + f;
          s[2 * f] = static_cast<int16_t>(n & 0xFFFF);
          s[2 * f + 1] = static_cast<int16_t>(n >> 16);
        }
        b->nFilledLen = it.frames * 4;
      }
      ASSERT_EQ(c->EmptyThisBuffer(c, b), OMX_ErrorNone);
    }
  }

  static OMX_ERRORTYPE OnEvent(OMX_HANDLETYPE c, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2, OMX_PTR d) {
    Graph* g = static_cast<Graph*>(app);
    std::lock_guard<std::mutex> l(g->m_);
    g->events_.push_back({c, e, d1, d2, d});
    g->cv_.notify_all();
    return OMX_ErrorNone;
  }
  static OMX_ERRORTYPE OnEmptyDone(OMX_HANDLETYPE c, OMX_PTR app, OMX_BUFFERHEADERTYPE* b) {
    Graph* g = static_cast<Graph*>(app);
    (c == g->video.h ? g->video_returns_ : g->audio_returns_).push(b);
    return OMX_ErrorNone;
  }

  int fps_;
  OMX_CALLBACKTYPE callbacks_{};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<omxtest::Event> events_;
  std::vector<OMX_BUFFERHEADERTYPE*> video_buffers_, audio_buffers_;
  Returns video_returns_, audio_returns_;
};

// ---- Plans ----------------------------------------------------------------------

// Video frames 0..n-1 at fps with one speed; the first carries STARTTIME.
inline std::vector<Item> VideoPlan(int n, int fps, float speed = 1.0f) {
  std::vector<Item> plan;
  for (int k = 0; k < n; ++k) {
    Item it;
    it.ts = video_time(k, fps);
    it.frame = k;
    it.speed = speed;
    it.flags = k == 0 ? OMX_BUFFERFLAG_STARTTIME : 0;
    plan.push_back(it);
  }
  return plan;
}

// Audio blocks covering media samples [from, to); the first carries flags.
inline std::vector<Item> AudioBlocks(uint64_t from, uint64_t to, OMX_U32 first_flags,
                                     unsigned block_frames = kBlockFrames) {
  std::vector<Item> plan;
  for (uint64_t s = from; s < to; s += block_frames) {
    Item it;
    it.ts = audio_time(s);
    it.first_sample = s;
    it.frames = static_cast<unsigned>(std::min<uint64_t>(block_frames, to - s));
    it.flags = s == from ? first_flags : 0;
    plan.push_back(it);
  }
  return plan;
}

// ---- What the board showed and played ---------------------------------------------

struct Shown {
  int frame;       // number drawn into it
  long long wall;  // µs
};

inline std::vector<std::pair<unsigned long long, long long>> ReadTimes(const std::string& path) {
  std::vector<std::pair<unsigned long long, long long>> out;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return out;
  unsigned long long n;
  long long at;
  while (fscanf(f, "%llu %lld", &n, &at) == 2) out.emplace_back(n, at);
  fclose(f);
  return out;
}

// Every frame of a display dump (its times file beside it) with the number
// drawn into it in `bars` bars and when it was shown. The picture fills the
// panel's width in the middle of its height; turned a quarter (a landscape
// picture on the portrait panel), its bars run up the panel from the bottom
// of the picture, in the middle of the left half (the luma is read).
inline std::vector<Shown> ReadShownNumbers(const std::string& y4m, const std::string& times_path, int bars,
                                           bool turned = false) {
  std::vector<Shown> out;
  board::emu::Y4mDump::flush();  // a dump of this process: every frame shown is written
  auto times = ReadTimes(times_path);
  FILE* f = fopen(y4m.c_str(), "rb");
  if (!f) return out;
  char header[128];
  int w = 0, h = 0;
  if (!fgets(header, sizeof header, f) || sscanf(header, "YUV4MPEG2 W%d H%d", &w, &h) != 2) {
    fclose(f);
    return out;
  }
  std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0;; ++i) {
    char tag[6];
    if (fread(tag, 1, 6, f) != 6 || memcmp(tag, "FRAME\n", 6) != 0) break;
    if (fread(frame.data(), 1, frame.size(), f) != frame.size()) break;
    int n = 0;
    if (!turned) {
      const int y = h / 2;
      for (int b = 0; b < bars; ++b) {
        const int x = (2 * b + 1) * w / (2 * bars);
        if (frame[static_cast<size_t>(y) * w + x] > 130) n |= 1 << b;
      }
    } else {
      // The picture's rows on the column: where the black around it ends.
      const int x = w / 4;
      auto lit = [&](int y) { return frame[static_cast<size_t>(y) * w + x] > 40; };
      int top = 0, bottom = h - 1;
      while (top < h && !lit(top)) ++top;
      while (bottom > top && !lit(bottom)) --bottom;
      const int height = bottom - top + 1;
      for (int b = 0; b < bars; ++b) {
        const int y = bottom - (2 * b + 1) * height / (2 * bars);
        if (frame[static_cast<size_t>(y) * w + x] > 130) n |= 1 << b;
      }
    }
    if (i < times.size()) out.push_back({n, times[i].second});
  }
  fclose(f);
  return out;
}

// The overlay's dump of the graph above.
inline std::vector<Shown> ReadShown(const zeltest::ScopedBoardRoot& root) {
  return ReadShownNumbers(root.path("/out/overlay.y4m"), root.path("/out/overlay.times"), kFrameBars);
}

// When frame f of the PCM device's WAV file was heard (wall-clock µs), from
// the times of its periods at the rate; -1 for a frame of no period or of
// one that never played (the first period's length tells a period's).
inline long long WallOfWavFrame(const std::vector<std::pair<unsigned long long, long long>>& periods, uint64_t f,
                                unsigned rate) {
  auto p = std::upper_bound(periods.begin(), periods.end(),
                            std::make_pair(static_cast<unsigned long long>(f), (long long)1LL << 62));
  if (p == periods.begin()) return -1;
  --p;
  const uint64_t period_frames = periods.size() > 1 ? periods[1].first - periods[0].first : 0;
  if (period_frames && f - p->first >= period_frames) return -1;
  return p->second + static_cast<long long>((f - p->first) * 1000000 / rate);
}

// The played sound: for each media sample number, when it was heard.
class Heard {
 public:
  explicit Heard(const zeltest::ScopedBoardRoot& root) {
    FILE* f = fopen(board_sound_playback_path().c_str(), "rb");
    if (f) {
      uint8_t head[44];
      if (fread(head, 1, 44, f) == 44) {
        int16_t s[2];
        while (fread(s, 2, 2, f) == 2)
          samples.push_back(static_cast<uint64_t>(static_cast<uint16_t>(s[0])) |
                            static_cast<uint64_t>(static_cast<uint16_t>(s[1])) << 16);
      }
      fclose(f);
    }
    std::string times = board_sound_playback_path();
    times = times.substr(0, times.size() - 4) + ".times";
    periods = ReadTimes(times);
    for (size_t i = 0; i < samples.size(); ++i) first_at.emplace(samples[i], i);
    (void)root;
  }
  // The wall time (µs) the media sample was heard, or -1.
  long long WallOf(uint64_t sample) const {
    auto it = first_at.find(sample);
    if (it == first_at.end()) return -1;
    return WallOfWavFrame(periods, it->second, kRate);
  }
  std::vector<uint64_t> samples;  // media sample number of every WAV frame
  std::vector<std::pair<unsigned long long, long long>> periods;

 private:
  std::map<uint64_t, size_t> first_at;
};

struct Spread {
  size_t n = 0;
  double min = 0, max = 0, mean = 0, p50 = 0, p95 = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.n = v.size();
  s.min = v.front();
  s.max = v.back();
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / v.size();
  s.p50 = v[v.size() / 2];
  s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
  return s;
}

inline void Report(const char* what, const Spread& s) {
  printf("[ A/V ] %s: %zu frames, offset ms min %.1f p50 %.1f mean %.1f p95 %.1f max %.1f\n", what, s.n, s.min, s.p50,
         s.mean, s.p95, s.max);
  fflush(stdout);
}

}  // namespace playtest
