// The playback graph as the client will build it, for the component tests:
// demuxer -> audio decoder -> test sink for the audio, demuxer -> test sink
// for the compressed video (the video decoder is not part of these tests).
// Every buffer that reaches a sink or the audio decoder's input is recorded
// at arrival, with its flags, time, speed word, error word and bytes.
#pragma once

#include <string.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/demux/cdmx.h"
#include "omx/omx_base_audio_port.h"
#include "omx/omx_base_sink.h"
#include "omx/omx_base_video_port.h"
#include "omx/omx_core.h"
#include "player/components/omx_cdkadec_component.h"
#include "player/components/omx_cdkdmx_component.h"
#include "tests/omx/omx_test_support.h"

namespace playertest {

struct Seen {
  OMX_U32 flags;
  OMX_TICKS time;
  OMX_U32 error;
  float speed;
  std::vector<uint8_t> bytes;
};

// What one tap saw, in arrival order.
struct Tap {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Seen> seen;
  // While closed, the sink's buffer thread holds each buffer it is given.
  bool gate_open = true;

  void Add(const OMX_BUFFERHEADERTYPE* b) {
    Seen s{b->nFlags, b->nTimeStamp, b->nStreamError, b->fPlaySpeed,
           std::vector<uint8_t>(b->pBuffer + b->nOffset, b->pBuffer + b->nOffset + b->nFilledLen)};
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(std::move(s));
    cv.notify_all();
  }
  bool WaitFor(const std::function<bool(const std::vector<Seen>&)>& pred) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, omxtest::kWait, [&] { return pred(seen); });
  }
  bool WaitEos() {
    return WaitFor([](const std::vector<Seen>& v) {
      for (const Seen& s : v)
        if (s.flags & OMX_BUFFERFLAG_EOS) return true;
      return false;
    });
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(m);
    return seen.size();
  }
  std::vector<Seen> Copy() {
    std::lock_guard<std::mutex> lock(m);
    return seen;
  }
  void SetGate(bool open) {
    std::lock_guard<std::mutex> lock(m);
    gate_open = open;
    cv.notify_all();
  }
};

// A small sink: one input port of the given domain; every buffer is
// recorded by the tap at EmptyThisBuffer and consumed.
OMX_ERRORTYPE MakeTestSink(OMX_COMPONENTTYPE* h, bool audio, Tap* tap);
// Wraps a component's EmptyThisBuffer so that the tap sees every input.
void TapInput(OMX_COMPONENTTYPE* h, Tap* tap);

// The demux entry of a container type, opened on a file; closed at the end.
struct OpenDemux {
  cdk_entry_fn entry = nullptr;
  cdmx_info_t info{};
  int32_t result = -1;
  std::string path;
  OpenDemux(const std::string& file, int32_t container);
  ~OpenDemux();
};

// A sample read straight from the demuxer.
struct Sample {
  int32_t kind;
  int32_t time;
  std::vector<uint8_t> bytes;
  int32_t lead_us = 0;  // how long the sound packet begins before its time (above 0: a priming the edit list skips)
};
// Every sample of the file in the demuxer's order, read through its entry
// (opened and closed here).
std::vector<Sample> ReadAllSamples(const std::string& file, int32_t container);
// The glue's PCM of the file's audio samples, fed like the audio tests feed
// it (bytes the decoder leaves go in front of the next sample).
std::vector<int16_t> ReferencePcm(const std::string& file, int32_t container, int32_t* channels,
                                  int32_t* rate = nullptr);

struct Graph {
  // Declared so that the components go first, then the open demuxer, then
  // the taps and the client they report to.
  omxtest::Client client;
  Tap video, audio_in, pcm;
  std::unique_ptr<OpenDemux> demux;
  omxtest::Handle dmx, adec, vsink, asink;
  bool with_video = true;

  // Builds and tunnels the graph over the file; the clock port (and the
  // video port of an audio file) is disabled.
  void Build(const std::string& file, int32_t container, bool has_video);
  void Go(OMX_STATETYPE target, const std::vector<OMX_COMPONENTTYPE*>& order);
  void Play();  // Loaded -> Idle -> Executing
  void Stop();  // Executing -> Idle -> Loaded
  std::vector<OMX_COMPONENTTYPE*> All();
  void Seek(OMX_TICKS us);
};

// ffmpeg makes a file; false when it failed.
bool MakeMp4(const std::string& path, int seconds, bool with_video, bool with_audio);

}  // namespace playertest
