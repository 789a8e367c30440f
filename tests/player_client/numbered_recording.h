// A continuous recording of numbered pictures (coded by the VPU encoder) fed
// straight into the mux sink far faster than real time, so the store's
// wall-clock start and stop times cover only a small part of it; sound
// beside each picture when the test gives it.
#pragma once

#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/player_client/numbered_pictures.h"
#include "tests/rec_demux/recording_fixture.h"

namespace playertest {

struct NumberedRecordingSettings {
  int width = 320, height = 240;
  int fps = 10;
  int key_interval = 10;             // pictures from one key picture to the next
  int bars = 10;                     // bits of the number drawn
  OMX_U32 file_seconds = 60;         // what a continuous file holds
  uint64_t start_ms = 0;             // the first picture's time on the recording's clock
  bool expect_key_interval = false;  // each picture's key flag is judged against the interval
  // Pictures by which a sound block comes after the one it is stamped
  // beside: a microphone hands a block over once it is full, so the store
  // holds it after the pictures of its time.
  int sound_lag = 0;
};

class NumberedRecording : public rectest::RecDemux {
 protected:
  // sound(t): the PCM beside picture t (stamped half a picture later; an
  // empty block for a picture that has none beside it); none without it.
  // Gives the head file's device path, or "" when nothing was recorded.
  std::string RecordNumbered(const NumberedRecordingSettings& s, int seconds,
                             const std::function<std::vector<uint8_t>(int)>& sound = {}) {
    muxtest::Sink sink(0);
    OMX_PARAM_PORTDEFINITIONTYPE def{};
    setHeader(&def, sizeof def);
    def.nPortIndex = 0;
    EXPECT_EQ(sink.h->GetParameter(sink.h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    def.format.video.nFrameWidth = s.width;
    def.format.video.nFrameHeight = s.height;
    def.format.video.xFramerate = s.fps;
    def.format.video.nBitrate = 512 * 1024;
    EXPECT_EQ(sink.h->SetParameter(sink.h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    sink.Param(0x7f00003a, s.fps);
    sink.Param(0x7f000031, 1);
    sink.Config(0x7f000048, s.file_seconds);
    sink.Start();
    NumberedPictures pictures(s.width, s.height, s.fps, s.key_interval, s.bars);
    if (!pictures.ok()) return "";
    sink.FeedHeader(pictures.header);
    sink.Record(0x7f00004a, 0, 1, s.start_ms);
    const uint64_t step_ms = 1000 / static_cast<uint64_t>(s.fps);
    const time_t began = time(nullptr);
    for (int t = 0; t < seconds * s.fps && !HasFailure(); ++t) {
      bool key = false;
      const std::vector<uint8_t> picture = pictures.Encode(t, &key);
      if (s.expect_key_interval) {
        EXPECT_EQ(key, t % s.key_interval == 0) << t;
      }
      const uint64_t at = s.start_ms + static_cast<uint64_t>(t) * step_ms;
      sink.FeedVideo(picture, key, at, muxtest::gps_of(t, true));
      if (sound && t >= s.sound_lag) {
        const std::vector<uint8_t> pcm = sound(t - s.sound_lag);
        if (!pcm.empty()) sink.FeedAudio(pcm, at - static_cast<uint64_t>(s.sound_lag) * step_ms + step_ms / 2);
      }
      // The recording thread takes what was fed (one item waits for the next).
      for (int i = 0; i < 3000 && sink.Pending(false) > 1; ++i) usleep(1000);
    }
    // The store times a record by the wall clock in whole seconds: one made
    // within a second would have no length, and the player neither scans nor
    // seeks in a file without one.
    while (time(nullptr) == began) usleep(20000);
    sink.Record(0x7f00004a, 0, 0, 0);
    EXPECT_TRUE(sink.client.WaitEvent(0x7f000018, MUX_REC_CONTINUOUS, 1));
    const std::vector<muxtest::Event> opened = sink.client.Events(0x7f00001a);
    sink.ToIdle();
    sink.ToLoaded();
    BecomeReader();
    return opened.empty() ? "" : opened.front().path;
  }
};

}  // namespace playertest
