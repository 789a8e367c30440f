// The sink at the end of the real chain: the camera source on an emulated
// camera, the video encoder, the mux sink; the audio comes either from the
// ALSA source and the audio encoder on the board's microphone, or from the
// test, which feeds PCM frames into the sink's audio port. Continuous recording in files of one
// second; the store's records are read back and judged by outside decoders,
// and so is every MP4 head file.
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "board/board.h"
#include "board/emu/camera.h"
#include "board/sound.h"
#include "media/record/audioenc/aenc_lib.h"
#include "media/record/audioenc/cdk_aenc.h"
#include "mux_sink_fixture.h"
#include "recorder/components/omx_alsasrc_component.h"
#include "recorder/components/omx_camera_source_component.h"
#include "recorder/components/omx_cdkaenc_component.h"
#include "tests/audio_capture/wav_file.h"
#include "tests/cdk/cdk_test_hooks.h"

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

// Every video buffer that reaches the sink passes here; the first starts
// the recording at its own time stamp, as the camera client would just
// before it.
struct Tap {
  std::mutex m;
  std::condition_variable cv;
  int delivered = 0;
  int taken_in = 0;  // pictures the sink's buffer thread has put in its queue
  OMX_TICKS last = 0;
  Sink* sink = nullptr;
  OMX_ERRORTYPE (*empty_this_buffer)(OMX_HANDLETYPE, OMX_BUFFERHEADERTYPE*) = nullptr;
  void (*buffer_callback)(OMX_COMPONENTTYPE*, OMX_BUFFERHEADERTYPE*) = nullptr;
};
Tap* g_tap = nullptr;

bool IsPicture(const OMX_BUFFERHEADERTYPE* b) {
  return b->nInputPortIndex == 0 && b->nFilledLen > 0 && !(b->nFlags & OMX_BUFFERFLAG_CODECCONFIG);
}

OMX_ERRORTYPE TapEmptyThisBuffer(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* b) {
  Tap& t = *g_tap;
  if (IsPicture(b)) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(t.m);
      first = t.delivered == 0;
    }
    if (first) t.sink->Record(0x7f00004a, 0, 1, static_cast<uint64_t>(b->nTimeStamp));
    std::lock_guard<std::mutex> lock(t.m);
    ++t.delivered;
    t.last = b->nTimeStamp;
    t.cv.notify_all();
  }
  return t.empty_this_buffer(h, b);
}

// The sink's buffer thread takes a delivered picture in some time after its
// delivery; this counts it once it is in the sink's queue.
void TapBufferCallback(OMX_COMPONENTTYPE* h, OMX_BUFFERHEADERTYPE* b) {
  Tap& t = *g_tap;
  const bool picture = IsPicture(b);
  t.buffer_callback(h, b);
  if (!picture) return;
  std::lock_guard<std::mutex> lock(t.m);
  ++t.taken_in;
  t.cv.notify_all();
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
    for (OMX_COMPONENTTYPE* h : {cam, enc, asrc, aenc}) {
      if (h->pComponentPrivate) h->ComponentDeInit(h);
      free(h);
    }
    g_tap = nullptr;
    MuxSinkTest::TearDown();
  }
  static OMX_COMPONENTTYPE* NewHandle() { return static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE))); }
  OMX_COMPONENTTYPE* cam = NewHandle();
  OMX_COMPONENTTYPE* enc = NewHandle();
  OMX_COMPONENTTYPE* asrc = NewHandle();
  OMX_COMPONENTTYPE* aenc = NewHandle();
  Client cam_client, enc_client, asrc_client, aenc_client;
  cdk_callback_t hooks_{};
};

TEST_P(MuxSinkGraph, ContinuousFilesRollOnKeyFramesAndDecodeFrameForFrame) {
  const bool real_audio = GetParam();
  ZEL_Camera_Config_Set_File_Length(1);
  board::emu::device<board::emu::Camera>("/dev/video0")->set_frame_rate(kFrameRate);
  Sink sink(0);
  Tap tap;
  tap.sink = &sink;
  g_tap = &tap;
  tap.empty_this_buffer = sink.h->EmptyThisBuffer;
  sink.h->EmptyThisBuffer = TapEmptyThisBuffer;
  tap.buffer_callback = sink.priv()->BufferMgmtCallback;
  sink.priv()->BufferMgmtCallback = TapBufferCallback;

  ASSERT_EQ(omx_camera_source_component_Constructor(cam, const_cast<char*>(CAMERA_SOURCE_NAME_0)), OMX_ErrorNone);
  ZEL_FrameSize size{320, 240};
  ASSERT_EQ(cam->SetParameter(cam, static_cast<OMX_INDEXTYPE>(0x7f000037), &size), OMX_ErrorNone);
  ASSERT_EQ(omx_videoenc_component_Constructor(enc, const_cast<char*>(VIDEO_ENCODER_NAME_0)), OMX_ErrorNone);
  enc_client.on_event = [&](OMX_U32 e, OMX_U32, OMX_U32 index) {
    if (e == static_cast<OMX_U32>(OMX_EventVendorFrameDone))
      cam->SetConfig(cam, static_cast<OMX_INDEXTYPE>(0x7f000061), &index);
  };
  ASSERT_EQ(cam->SetCallbacks(cam, cam_client.callbacks(), &cam_client), OMX_ErrorNone);
  ASSERT_EQ(enc->SetCallbacks(enc, enc_client.callbacks(), &enc_client), OMX_ErrorNone);
  ASSERT_EQ(cam->SendCommand(cam, OMX_CommandPortDisable, 1, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(cam_client.WaitEvent(OMX_EventCmdComplete, OMX_CommandPortDisable, 1));

  OMX_PARAM_PORTDEFINITIONTYPE def{};
  setHeader(&def, sizeof def);
  def.nPortIndex = 0;
  ASSERT_EQ(enc->GetParameter(enc, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  def.format.video.nFrameWidth = 320;
  def.format.video.nFrameHeight = 240;
  def.format.video.nBitrate = 256 * 1024;
  def.format.video.xFramerate = kFrameRate;
  ASSERT_EQ(enc->SetParameter(enc, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  for (auto [index, value] : {std::pair<OMX_U32, OMX_U32>{0x7f00003b, kKeyInterval}, {0x7f000036, 0},
                              {0x7f000055, 256 * 1024}})
    ASSERT_EQ(enc->SetParameter(enc, static_cast<OMX_INDEXTYPE>(index), &value), OMX_ErrorNone);
  // The sink as the camera client sets it up.
  def.nPortIndex = 0;
  ASSERT_EQ(sink.h->SetParameter(sink.h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  sink.Param(0x7f00003a, kFrameRate);
  sink.Param(0x7f000031, 1);
  sink.Config(0x7f000048, static_cast<OMX_U32>(ZEL_Camera_Config_Get_File_Length()));

  ASSERT_EQ(OMX_SetupTunnel(cam, 0, enc, 0), OMX_ErrorNone);
  ASSERT_EQ(OMX_SetupTunnel(enc, 1, sink.h, 0), OMX_ErrorNone);
  std::vector<std::pair<OMX_COMPONENTTYPE*, Client*>> audio_chain;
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
  sink.SendIdle(false, !real_audio);
  for (OMX_COMPONENTTYPE* h : {enc, cam}) ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  for (auto [h, c] : audio_chain) ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(sink.client.WaitCmd(OMX_StateIdle));
  ASSERT_TRUE(enc_client.WaitCmd(OMX_StateIdle));
  ASSERT_TRUE(cam_client.WaitCmd(OMX_StateIdle));
  for (auto [h, c] : audio_chain) ASSERT_TRUE(c->WaitCmd(OMX_StateIdle));
  OMX_U32 camera_index = 0;
  ASSERT_EQ(cam->SetParameter(cam, static_cast<OMX_INDEXTYPE>(0x7f00005e), &camera_index), OMX_ErrorNone);
  for (OMX_COMPONENTTYPE* h : {sink.h, enc, cam})
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
  for (auto [h, c] : audio_chain) ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(sink.client.WaitCmd(OMX_StateExecuting));
  ASSERT_TRUE(enc_client.WaitCmd(OMX_StateExecuting));
  ASSERT_TRUE(cam_client.WaitCmd(OMX_StateExecuting));
  for (auto [h, c] : audio_chain) ASSERT_TRUE(c->WaitCmd(OMX_StateExecuting));
  if (real_audio) {
    OMX_U32 start = 0;
    ASSERT_EQ(asrc->SetConfig(asrc, OMX_IndexVendorConfigSetAlsaStart, &start), OMX_ErrorNone);
  }

  // Audio beside the pictures: 100 ms of 8 kHz mono PCM at a time, stamped
  // on the pictures' clock.
  std::atomic<bool> audio_on{!real_audio};
  std::thread audio([&] {
    std::vector<uint8_t> pcm(1600);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>((i * 37) & 0xff);
    while (audio_on.load()) {
      OMX_TICKS last;
      {
        std::lock_guard<std::mutex> lock(tap.m);
        last = tap.last;
      }
      if (last > 0) sink.FeedAudio(pcm, static_cast<uint64_t>(last) + 50);
      usleep(100000);
    }
  });
  ASSERT_EQ(cam->SetConfig(cam, static_cast<OMX_INDEXTYPE>(0x7f000062), &camera_index), OMX_ErrorNone);
  {
    std::unique_lock<std::mutex> lock(tap.m);
    ASSERT_TRUE(tap.cv.wait_for(lock, kWait, [&] { return tap.delivered >= kFrames; }));
  }
  uint8_t stop[160] = {};
  const OMX_U32 hold = 1;
  memcpy(stop + ZEL_STOP_RECORD_HOLD_OFFSET, &hold, sizeof hold);
  ASSERT_EQ(cam->SetConfig(cam, static_cast<OMX_INDEXTYPE>(0x7f00000f), stop), OMX_ErrorNone);
  // The encoder finishes what it has: it has reported every frame it took
  // when all capture buffers are back in the driver. Then the sink's buffer
  // thread takes in every picture delivered; the stop that follows must
  // write each of them, the newest one too (nothing pushes it out of the
  // queue once the pictures end).
  const auto camera = board::emu::device<board::emu::Camera>("/dev/video0");
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (camera->buffers_in_driver() < camera->buffer_count()) {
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
  audio_on.store(false);
  audio.join();
  sink.Record(0x7f00004a, 0, 0, 0);
  ASSERT_TRUE(sink.client.WaitEvent(0x7f000018, MUX_REC_CONTINUOUS, 1));
  if (real_audio) {
    OMX_U32 end = 1;
    ASSERT_EQ(asrc->SetParameter(asrc, OMX_IndexVendorParamEncEnd, &end), OMX_ErrorNone);
    ASSERT_EQ(aenc->SetParameter(aenc, OMX_IndexVendorParamEncEnd, &end), OMX_ErrorNone);
  }
  for (auto [h, c] : audio_chain) ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  for (OMX_COMPONENTTYPE* h : {cam, enc, sink.h})
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(cam_client.WaitCmd(OMX_StateIdle, 2));
  ASSERT_TRUE(enc_client.WaitCmd(OMX_StateIdle, 2));
  ASSERT_TRUE(sink.client.WaitCmd(OMX_StateIdle, 2));
  for (auto [h, c] : audio_chain) ASSERT_TRUE(c->WaitCmd(OMX_StateIdle, 2));
  for (OMX_COMPONENTTYPE* h : {enc, cam})
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
  for (auto [h, c] : audio_chain) ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
  sink.ToLoaded();
  ASSERT_TRUE(enc_client.WaitCmd(OMX_StateLoaded));
  ASSERT_TRUE(cam_client.WaitCmd(OMX_StateLoaded));
  for (auto [h, c] : audio_chain) ASSERT_TRUE(c->WaitCmd(OMX_StateLoaded));
  ASSERT_EQ(cam->SetParameter(cam, static_cast<OMX_INDEXTYPE>(0x7f00005f), &camera_index), OMX_ErrorNone);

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
    const zeltest::ToolResult flags = Quiet(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags", "-of", "csv=p=0", file});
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
                         [](const auto& info) { return std::string(info.param ? "FromTheAudioEncoder" : "FedByTheTest"); });

}  // namespace
