// Recordings made by the real recording chain (emulated camera, video
// encoder, mux sink, audio fed by the test) in a fresh board root and store:
// the fixture the recorded-file demuxer's tests and the player component
// tests play them back with.
#pragma once

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include "board/board.h"
#include "board/emu/camera.h"
#include "board/sound.h"
#include "media/demux/cdmx.h"
#include "media/demux/mp4/mp4dmx.h"
#include "media/record/audioenc/aenc_lib.h"
#include "media/record/audioenc/cdk_aenc.h"
#include "recorder/components/omx_alsasrc_component.h"
#include "recorder/components/omx_camera_source_component.h"
#include "recorder/components/omx_cdkaenc_component.h"
#include "tests/audio_capture/wav_file.h"
#include "tests/cdk/cdk_test_hooks.h"
#include "tests/mux_sink/recording_chain.h"

namespace rectest {

using namespace muxtest;

constexpr int kFrameRate = 10;
constexpr OMX_U32 kKeyInterval = 5;
constexpr int kFrames = 36;

inline zeltest::ToolResult Quiet(const std::vector<std::string>& argv) {
  zeltest::ToolOptions quiet;
  quiet.capture_out = true;
  quiet.err = zeltest::ToolErr::capture;
  return zeltest::run_tool(argv, quiet);
}

class RecDemux : public MuxSinkTest {
 protected:
  void SetUp() override {
    MuxSinkTest::SetUp();
    hooks_ = cdktest::libc_hooks();
    cdktest::open_core(&hooks_);
    ZEL_Camera_Config_Set_Camera_Count(1);
  }
  // Records kFrames pictures in continuous files of three seconds (or one
  // event of the kind mode_ names); gives the opened files' events.
  std::vector<Event> Record() {
    std::vector<Event> none;
    RecordInto(&none);
    return none;
  }
  void RecordInto(std::vector<Event>* result) {
    ZEL_Camera_Config_Set_File_Length(3);
    RecordingChain chain({.encoder = {.frame_rate = kFrameRate, .key_interval = kKeyInterval}, .mode = mode_});
    Sink& sink = chain.sink;
    ASSERT_NO_FATAL_FAILURE(chain.Build());
    if (mode_ != MUX_REC_CONTINUOUS) {
      sink.Param(0x7f000056, 1);   // pre-event seconds
      sink.Config(0x7f000058, 2);  // post-event seconds
      if (motion_) sink.Config(0x7f00003d, 1);
    }
    ASSERT_NO_FATAL_FAILURE(chain.Tunnel());
    ASSERT_NO_FATAL_FAILURE(chain.Start());
    // Audio beside the pictures: 100 ms of 8 kHz mono PCM at a time, stamped
    // on the pictures' clock.
    SoundFeed sound({&chain.tap}, PcmPattern(), 100, 50, true);
    ASSERT_NO_FATAL_FAILURE(chain.StartStreaming());
    ASSERT_TRUE(chain.tap.WaitDelivered(kFrames));
    // An event ends by itself after its post-event seconds of pictures.
    if (mode_ != MUX_REC_CONTINUOUS) {
      ASSERT_TRUE(sink.client.WaitCount(0x7f000018, 1));
    }
    ASSERT_NO_FATAL_FAILURE(chain.StopStreaming());
    // The encoder finishes what it has; the sink writes every picture (the
    // audio that keeps coming moves the last one out of the queue).
    usleep(500000);
    // (An event has ended already: nothing reads that queue then.)
    if (mode_ == MUX_REC_CONTINUOUS) {
      EXPECT_TRUE(chain.DrainPictures());
    }
    sound.Stop();
    if (mode_ == MUX_REC_CONTINUOUS) {
      sink.Record(0x7f00004a, 0, 0, 0);
      ASSERT_TRUE(sink.client.WaitEvent(0x7f000018, MUX_REC_CONTINUOUS, 1));
    } else {
      ASSERT_TRUE(sink.client.WaitCount(0x7f000018, 1));
    }
    ASSERT_NO_FATAL_FAILURE(chain.Stop());
    *result = sink.client.Events(0x7f00001a);
  }
  cdk_callback_t hooks_{};
  OMX_U32 mode_ = MUX_REC_CONTINUOUS;
  bool motion_ = false;
};

}  // namespace rectest
