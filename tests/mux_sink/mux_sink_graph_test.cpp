// The sink at the end of the real chain: the camera source on an emulated
// camera, the video encoder, the mux sink, with audio frames fed into the
// sink's audio port beside them. Continuous recording in files of one
// second; the store's records are read back and judged by outside decoders,
// and so is every MP4 head file.
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "board/emu/camera.h"
#include "mux_sink_fixture.h"
#include "recorder/components/omx_camera_source_component.h"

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
  OMX_TICKS last = 0;
  Sink* sink = nullptr;
  OMX_ERRORTYPE (*empty_this_buffer)(OMX_HANDLETYPE, OMX_BUFFERHEADERTYPE*) = nullptr;
};
Tap* g_tap = nullptr;

OMX_ERRORTYPE TapEmptyThisBuffer(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* b) {
  Tap& t = *g_tap;
  if (b->nInputPortIndex == 0 && b->nFilledLen > 0 && !(b->nFlags & OMX_BUFFERFLAG_CODECCONFIG)) {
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

class MuxSinkGraph : public MuxSinkTest {
 protected:
  void TearDown() override {
    for (OMX_COMPONENTTYPE* h : {cam, enc}) {
      if (h->pComponentPrivate) h->ComponentDeInit(h);
      free(h);
    }
    g_tap = nullptr;
    MuxSinkTest::TearDown();
  }
  static OMX_COMPONENTTYPE* NewHandle() { return static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE))); }
  OMX_COMPONENTTYPE* cam = NewHandle();
  OMX_COMPONENTTYPE* enc = NewHandle();
  Client cam_client, enc_client;
};

TEST_F(MuxSinkGraph, ContinuousFilesRollOnKeyFramesAndDecodeFrameForFrame) {
  ZEL_Camera_Config_Set_File_Length(1);
  board::emu::device<board::emu::Camera>("/dev/video0")->set_frame_rate(kFrameRate);
  Sink sink(0);
  Tap tap;
  tap.sink = &sink;
  g_tap = &tap;
  tap.empty_this_buffer = sink.h->EmptyThisBuffer;
  sink.h->EmptyThisBuffer = TapEmptyThisBuffer;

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
  sink.SendIdle(false);
  for (OMX_COMPONENTTYPE* h : {enc, cam}) ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(sink.client.WaitCmd(OMX_StateIdle));
  ASSERT_TRUE(enc_client.WaitCmd(OMX_StateIdle));
  ASSERT_TRUE(cam_client.WaitCmd(OMX_StateIdle));
  OMX_U32 camera_index = 0;
  ASSERT_EQ(cam->SetParameter(cam, static_cast<OMX_INDEXTYPE>(0x7f00005e), &camera_index), OMX_ErrorNone);
  for (OMX_COMPONENTTYPE* h : {sink.h, enc, cam})
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(sink.client.WaitCmd(OMX_StateExecuting));
  ASSERT_TRUE(enc_client.WaitCmd(OMX_StateExecuting));
  ASSERT_TRUE(cam_client.WaitCmd(OMX_StateExecuting));

  // Audio beside the pictures: 100 ms of 8 kHz mono PCM at a time, stamped
  // on the pictures' clock.
  std::atomic<bool> audio_on{true};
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
  // The encoder finishes what it has; the sink writes every picture (the
  // audio that keeps coming moves the last one out of the queue).
  usleep(500000);
  for (int i = 0; i < 5000 && MuxDoubleQueueGetRecCount(sink.priv()->hEventQueue, MUX_MEDIA_VIDEO) > 0; ++i) usleep(2000);
  EXPECT_EQ(MuxDoubleQueueGetRecCount(sink.priv()->hEventQueue, MUX_MEDIA_VIDEO), 0);
  audio_on.store(false);
  audio.join();
  int delivered;
  {
    std::lock_guard<std::mutex> lock(tap.m);
    delivered = tap.delivered;
  }
  sink.Record(0x7f00004a, 0, 0, 0);
  ASSERT_TRUE(sink.client.WaitEvent(0x7f000018, MUX_REC_CONTINUOUS, 1));
  for (OMX_COMPONENTTYPE* h : {cam, enc, sink.h})
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(cam_client.WaitCmd(OMX_StateIdle, 2));
  ASSERT_TRUE(enc_client.WaitCmd(OMX_StateIdle, 2));
  ASSERT_TRUE(sink.client.WaitCmd(OMX_StateIdle, 2));
  for (OMX_COMPONENTTYPE* h : {enc, cam})
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
  sink.ToLoaded();
  ASSERT_TRUE(enc_client.WaitCmd(OMX_StateLoaded));
  ASSERT_TRUE(cam_client.WaitCmd(OMX_StateLoaded));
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
  int stored = 0;
  std::map<std::string, int> frames_by_time;  // of each record's name
  for (size_t r = 0; r < records.size(); ++r) {
    SCOPED_TRACE(records[r]);
    std::string stream;
    int frames = 0;
    bool first = true;
    for (const Packet& p : Play(1, records[r])) {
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

}  // namespace
