// The sink at the end of the real chain: the camera source on an emulated
// camera, the video encoder, the mux sink; the audio comes either from the
// ALSA source and the audio encoder on the board's microphone, or from the
// test, which feeds PCM frames into the sink's audio port. Continuous recording in files of one
// second; the store's records are read back and judged by outside decoders,
// and so is every MP4 head file.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "board/board.h"
#include "board/emu/camera.h"
#include "board/sound.h"
#include "media/record/audioenc/aenc_lib.h"
#include "media/record/audioenc/cdk_aenc.h"
#include "recorder/components/omx_alsasrc_component.h"
#include "recorder/components/omx_camera_source_component.h"
#include "recorder/components/omx_cdkaenc_component.h"
#include "tests/audio_capture/wav_file.h"
#include "tests/cdk/cdk_test_hooks.h"
#include "tests/mux_sink/recording_chain.h"

namespace {

using namespace muxtest;

constexpr int kFrameRate = 10;
constexpr OMX_U32 kKeyInterval = 5;
constexpr int kFrames = 36;

zeltest::ToolResult Quiet(const std::vector<std::string>& argv) {
  zeltest::ToolOptions quiet;
  quiet.capture_out = true;
  quiet.err = zeltest::ToolErr::capture;
  return zeltest::run_tool(argv, quiet);
}

OMX_PTR value(OMX_U32 v) { return reinterpret_cast<OMX_PTR>(static_cast<uintptr_t>(v)); }

// true: the audio of the ALSA source and the audio encoder.
class MuxSinkGraph : public MuxSinkTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    MuxSinkTest::SetUp();
    hooks_ = cdktest::libc_hooks();
    cdktest::open_core(&hooks_);
    ZEL_Camera_Config_Set_Camera_Count(1);
  }
  void TearDown() override {
    for (OMX_COMPONENTTYPE* h : {asrc, aenc}) {
      if (h->pComponentPrivate) h->ComponentDeInit(h);
      free(h);
    }
    MuxSinkTest::TearDown();
  }
  OMX_COMPONENTTYPE* asrc = RecordingChain::NewHandle();
  OMX_COMPONENTTYPE* aenc = RecordingChain::NewHandle();
  Client asrc_client, aenc_client;
  cdk_callback_t hooks_{};
};

TEST_P(MuxSinkGraph, ContinuousFilesRollOnKeyFramesAndDecodeFrameForFrame) {
  const bool real_audio = GetParam();
  ZEL_Camera_Config_Set_File_Length(1);
  RecordingChain chain({.encoder = {.frame_rate = kFrameRate, .key_interval = kKeyInterval}, .count_taken_in = true});
  Sink& sink = chain.sink;
  Tap& tap = chain.tap;
  ASSERT_NO_FATAL_FAILURE(chain.Build());
  ASSERT_NO_FATAL_FAILURE(chain.Tunnel());
  Components audio_chain;
  if (real_audio) {
    // 8 kHz mono PCM from the microphone, as the camera client sets it up.
    ASSERT_EQ(board_mkdirs("/mnt/SD0"), 0);
    ASSERT_TRUE(audiotest::MakeInputWav(board_path("/mnt/SD0/mic.wav"), 8000, 1, 12));
    ASSERT_EQ(board_sound_set_pcm({"/mnt/SD0/mic.wav", board::sound::PcmFault::None, {}}), 0);
    ASSERT_EQ(omx_alsasrc_component_Constructor(asrc, const_cast<char*>(OMX_ALSASRC_COMPONENT_NAME)), OMX_ErrorNone);
    ASSERT_EQ(omx_cdkaenc_component_Constructor(aenc, const_cast<char*>(OMX_CDKAENC_COMPONENT_NAME)), OMX_ErrorNone);
    ASSERT_EQ(asrc->SetCallbacks(asrc, asrc_client.callbacks(), &asrc_client), OMX_ErrorNone);
    ASSERT_EQ(aenc->SetCallbacks(aenc, aenc_client.callbacks(), &aenc_client), OMX_ErrorNone);
    ASSERT_EQ(OMX_SetupTunnel(asrc, 0, aenc, 0), OMX_ErrorNone);
    ASSERT_EQ(OMX_SetupTunnel(aenc, 1, sink.h, 1), OMX_ErrorNone);
    ASSERT_EQ(aenc->SetConfig(aenc, OMX_IndexVendorConfigAudioCodecType, value(CDK_AENC_TYPE_WAVE)), OMX_ErrorNone);
    ASSERT_EQ(aenc->SetConfig(aenc, OMX_IndexVendorConfigWaveFormatTag, value(AENC_TAG_PCM)), OMX_ErrorNone);
    ASSERT_EQ(aenc->SetConfig(aenc, OMX_IndexVendorConfigAudioChannelHint, value(1)), OMX_ErrorNone);
    ASSERT_EQ(aenc->SetConfig(aenc, OMX_IndexVendorConfigAudioRateIndex, value(1)), OMX_ErrorNone);
    OMX_AUDIO_PARAM_PCMMODETYPE pcm{};
    setHeader(&pcm, sizeof pcm);
    ASSERT_EQ(asrc->GetParameter(asrc, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorNone);
    pcm.nChannels = 1;
    pcm.nSamplingRate = 8000;
    ASSERT_EQ(asrc->SetConfig(asrc, OMX_IndexVendorConfigPcmFormat, &pcm), OMX_ErrorNone);
    audio_chain = {{aenc, &aenc_client}, {asrc, &asrc_client}};
  }
  ASSERT_NO_FATAL_FAILURE(chain.Start(audio_chain));
  if (real_audio) {
    OMX_U32 start = 0;
    ASSERT_EQ(asrc->SetConfig(asrc, OMX_IndexVendorConfigSetAlsaStart, &start), OMX_ErrorNone);
  }

  // Audio beside the pictures: 100 ms of 8 kHz mono PCM at a time, stamped
  // on the pictures' clock.
  std::optional<SoundFeed> sound;
  if (!real_audio) sound.emplace(std::vector<Tap*>{&tap}, PcmPattern(), 100, 50, false);
  ASSERT_NO_FATAL_FAILURE(chain.StartStreaming());
  ASSERT_TRUE(tap.WaitDelivered(kFrames));
  ASSERT_NO_FATAL_FAILURE(chain.StopStreaming());
  // The encoder finishes what it has: it has reported every frame it took
  // when all capture buffers are back in the driver. Then the sink's buffer
  // thread takes in every picture delivered; the stop that follows must
  // write each of them, the newest one too (nothing pushes it out of the
  // queue once the pictures end).
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (chain.camera->buffers_in_driver() < chain.camera->buffer_count()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the encoder keeps capture buffers";
    usleep(2000);
  }
  int delivered;
  {
    std::unique_lock<std::mutex> lock(tap.m);
    ASSERT_TRUE(tap.cv.wait_for(lock, kWait, [&] { return tap.taken_in == tap.delivered; }))
        << tap.taken_in << " of " << tap.delivered << " pictures taken in";
    delivered = tap.delivered;
  }
  if (sound) sound->Stop();
  sink.Record(0x7f00004a, 0, 0, 0);
  ASSERT_TRUE(sink.client.WaitEvent(0x7f000018, MUX_REC_CONTINUOUS, 1));
  if (real_audio) {
    OMX_U32 end = 1;
    ASSERT_EQ(asrc->SetParameter(asrc, OMX_IndexVendorParamEncEnd, &end), OMX_ErrorNone);
    ASSERT_EQ(aenc->SetParameter(aenc, OMX_IndexVendorParamEncEnd, &end), OMX_ErrorNone);
  }
  ASSERT_NO_FATAL_FAILURE(chain.Stop(audio_chain));

  // Files: opened, rolled on key frames, the last one closed by the stop.
  const std::vector<Event> opened = sink.client.Events(0x7f00001a);
  const std::vector<Event> rolled = sink.client.Events(0x7f000019);
  ASSERT_GE(opened.size(), 3u);
  EXPECT_EQ(rolled.size() + 1, opened.size());

  BecomeReader();
  std::vector<std::string> records = Records(1);
  ASSERT_EQ(records.size(), opened.size());
  std::sort(records.begin(), records.end());  // by time: the last one is the stop's
  int stored = 0, audio_packets = 0;
  std::map<std::string, int> frames_by_time;  // of each record's name
  for (size_t r = 0; r < records.size(); ++r) {
    SCOPED_TRACE(records[r]);
    std::string stream;
    int frames = 0;
    bool first = true;
    for (const Packet& p : Play(1, records[r])) {
      audio_packets += p.media == qrx::kMediaAudio;
      if (p.stream != 0 || p.media != qrx::kMediaVideo) continue;
      if (first) {
        EXPECT_EQ(p.kind, 1) << "a record starts at a key frame";
      }
      first = false;
      stream.append(p.data.begin(), p.data.end());
      ++frames;
    }
    stored += frames;
    frames_by_time[records[r].substr(4, 15)] = frames;
    // One second of pictures, give or take the key frame that rolls it.
    if (r + 1 < records.size()) {
      EXPECT_GE(frames, kFrameRate - static_cast<int>(kKeyInterval));
      EXPECT_LE(frames, kFrameRate + static_cast<int>(kKeyInterval));
    }
    const std::string file = root.dir() + "/record" + std::to_string(r) + ".h264";
    std::ofstream(file, std::ios::binary) << stream;
    const zeltest::ToolResult decode = Quiet({"ffmpeg", "-v", "error", "-f", "h264", "-i", file, "-f", "null", "-"});
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.err, "");
    const zeltest::ToolResult count = Quiet({"ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-select_streams",
                                             "v:0", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file});
    EXPECT_EQ(count.status, 0);
    EXPECT_EQ(atoi(count.out.c_str()), frames);
  }
  EXPECT_EQ(stored, delivered) << "every picture the camera delivered is in the store";
  EXPECT_GT(audio_packets, 0) << "audio reached the store";

  // Each head file: a complete MP4 that outside tools read without a word,
  // with two sync samples.
  for (const Event& e : opened) {
    SCOPED_TRACE(e.path);
    const std::string file = Real(e.path);
    ASSERT_EQ(access(file.c_str(), F_OK), 0);
    const zeltest::ToolResult probe = Quiet({"ffprobe", "-v", "error", file});
    EXPECT_EQ(probe.status, 0);
    EXPECT_EQ(probe.err, "");
    const zeltest::ToolResult decode = Quiet({"ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"});
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.err, "");
    const zeltest::ToolResult flags = Quiet({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                             "packet=flags", "-of", "csv=p=0", file});
    std::istringstream lines(flags.out);
    std::string line;
    int sync = 0, samples = 0;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      ++samples;
      sync += line[0] == 'K';
    }
    // A recording shorter than the head holds what it has.
    const size_t at = e.path.find("REC_");
    ASSERT_NE(at, std::string::npos);
    const int frames = frames_by_time[e.path.substr(at + 4, 15)];
    if (frames > static_cast<int>(kKeyInterval)) {
      EXPECT_EQ(sync, 2);
      EXPECT_EQ(samples, static_cast<int>(kKeyInterval) + 1);
    } else {
      EXPECT_EQ(sync, 1);
      EXPECT_EQ(samples, frames);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Audio, MuxSinkGraph, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "FromTheAudioEncoder" : "FedByTheTest"); });

}  // namespace
