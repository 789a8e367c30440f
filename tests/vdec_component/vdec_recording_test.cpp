// A recording made by the real chain (emulated camera, VPU encoder, mux
// sink) plays through the recorded-file demuxer into the video decoder: its
// head file, then the store; every picture the decoder hands out equals
// ffmpeg's decoding of the same H.264 samples.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "board/emu/camera.h"
#include "recorder/components/omx_camera_source_component.h"
#include "tests/mux_sink/recording_chain.h"
#include "tests/vdec_component/vdec_harness.h"

namespace {

using namespace muxtest;

constexpr int kFrameRate = 10;
constexpr OMX_U32 kKeyInterval = 5;
constexpr int kFrames = 16;
constexpr uint32_t kW = 320, kH = 240;

class VdecRecording : public MuxSinkTest, public vdectest::Harness {
 protected:
  void SetUp() override {
    MuxSinkTest::SetUp();
    ZEL_Camera_Config_Set_Camera_Count(1);
    Begin();
    width_ = kW;
    height_ = kH;
  }
  void TearDown() override {
    End();
    MuxSinkTest::TearDown();
  }

  // kFrames pictures into a continuous recording; the path of its head file.
  std::string Record() {
    std::string path;
    RecordInto(&path);
    return path;
  }
  void RecordInto(std::string* path) {
    ZEL_Camera_Config_Set_File_Length(3);
    RecordingChain chain({.encoder = {
                              .width = kW, .height = kH, .frame_rate = kFrameRate, .key_interval = kKeyInterval}});
    Sink& sink = chain.sink;
    ASSERT_NO_FATAL_FAILURE(chain.Build());
    ASSERT_NO_FATAL_FAILURE(chain.Tunnel());
    ASSERT_NO_FATAL_FAILURE(chain.Start());
    // Audio beside the pictures moves the last picture out of the mux queue.
    SoundFeed sound({&chain.tap}, std::vector<uint8_t>(1600), 100, 50, true);
    ASSERT_NO_FATAL_FAILURE(chain.StartStreaming());
    EXPECT_TRUE(chain.tap.WaitDelivered(kFrames));
    ASSERT_NO_FATAL_FAILURE(chain.StopStreaming());
    usleep(300000);
    chain.DrainPictures();
    sound.Stop();
    sink.Record(0x7f00004a, 0, 0, 0);
    EXPECT_TRUE(sink.client.WaitEvent(0x7f000018, MUX_REC_CONTINUOUS, 1));
    ASSERT_NO_FATAL_FAILURE(chain.Stop());
    const std::vector<Event> opened = sink.client.Events(0x7f00001a);
    if (!opened.empty()) *path = opened[0].path;
  }
};

TEST_F(VdecRecording, EveryPictureOfARecordingAsFfmpegDecodesIt) {
  const std::string path = Record();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(path.empty());
  BecomeReader();
  stream_.file = Real(path);
  ASSERT_TRUE(vdectest::read_samples(&stream_, &hooks_));
  ASSERT_GE(stream_.samples.size(), static_cast<size_t>(kFrames - 2));
  // The same samples as one H.264 stream are ffmpeg's to decode.
  std::string es;
  for (const vdectest::Sample& s : stream_.samples)
    es.append(reinterpret_cast<const char*>(s.data.data()), s.data.size());
  const std::string h264 = root.dir() + "/recording.h264";
  std::ofstream(h264, std::ios::binary) << es;
  reference_ = vdectest::reference_frames(h264, kW, kH, "h264");
  ASSERT_EQ(reference_.size(), stream_.samples.size());
  Start();
  Harness::Play();
  ExpectFrames(vdectest::range(0, stream_.samples.size()));
}

}  // namespace
