// The encoder in its graph: the camera source on an emulated camera feeds the
// video encoder through a tunnel, the encoder feeds a sink of the test's own
// that reads what the pictures' addresses point at, and the client gives
// each reported capture buffer back to the camera. 300 frames per run, with
// a VPU fault in the middle; outside decoders judge the stream.
#include <string.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "board/emu/camera.h"
#include "board/emu/vpu_enc.h"
#include "board/emu/vpu_mgr.h"
#include "omx/omx_base_port.h"
#include "omx/omx_base_sink.h"
#include "omx/omx_base_source.h"
#include "omx/omx_base_video_port.h"
#include "omx/omx_core.h"
#include "recorder/components/omx_camera_source_component.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "tests/support/board_root.h"
#include "tests/support/run_tool.h"
#include "videoenc_fixture.h"

namespace {

using board::emu::VpuEncoder;
using board::emu::VpuManager;

constexpr int kFrameRate = 30;

// The client's view of the capture buffers: a frame is out from the moment
// the camera hands it to the encoder until the encoder reports it done.
struct Frames {
  std::mutex m;
  std::condition_variable cv;
  bool out[CAMERA_MAX_BUFFERS] = {};
  int delivered = 0;
  int reported = 0;
  int twice = 0;          // reported while not out: it would be queued in use
  int delivered_out = 0;  // delivered while still out: an earlier report was lost
  int fault_at = -1;
  OMX_ERRORTYPE (*empty_this_buffer)(OMX_HANDLETYPE, OMX_BUFFERHEADERTYPE*) = nullptr;

  void Reported(OMX_U32 index) {
    std::lock_guard<std::mutex> lock(m);
    if (index >= CAMERA_MAX_BUFFERS || !out[index]) {
      ++twice;
    } else {
      out[index] = false;
      ++reported;
    }
    cv.notify_all();
  }
  template <typename Pred>
  bool Wait(Pred pred) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, vetest::kWait, pred);
  }
};

// Stands in the encoder's EmptyThisBuffer slot: every frame the camera
// source delivers passes here.
OMX_ERRORTYPE CountingEmptyThisBuffer(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* b) {
  Frames* f = static_cast<Frames*>(static_cast<OMX_COMPONENTTYPE*>(h)->pApplicationPrivate);
  if (b->nFilledLen > 0) {
    std::lock_guard<std::mutex> lock(f->m);
    const uint8_t index = b->pBuffer[CAMERA_FRAME_INDEX_OFFSET];
    if (index < CAMERA_MAX_BUFFERS) {
      if (f->out[index]) ++f->delivered_out;
      f->out[index] = true;
    }
    // A VPU fault, set on the board in the middle of the run.
    if (++f->delivered == f->fault_at) board::emu::device<VpuEncoder>("/dev/vpu_enc")->fail_next(VPU_ENC_PICTURE, -1);
    f->cv.notify_all();
  }
  return f->empty_this_buffer(h, b);
}

struct Sink {
  std::mutex m;
  std::condition_variable cv;
  std::vector<vetest::Output> outputs;
};

void SinkConsume(OMX_COMPONENTTYPE* h, OMX_BUFFERHEADERTYPE* b) {
  Sink* s = static_cast<Sink*>(h->pApplicationPrivate);
  vetest::Output o = vetest::take_output(b);  // read in place, before the ring moves on
  b->nFilledLen = 0;
  std::lock_guard<std::mutex> lock(s->m);
  s->outputs.push_back(std::move(o));
  s->cv.notify_all();
}

void OnePort(OMX_COMPONENTTYPE* h, bool input, OMX_U32 size) {
  omx_base_component_PrivateType* priv = omx_base_private(h);
  priv->sPortTypesParam[OMX_PortDomainIndexVideo].nPorts = 1;
  priv->ports = static_cast<omx_base_PortType**>(calloc(1, sizeof(omx_base_PortType*)));
  ASSERT_EQ(base_video_port_Constructor(h, &priv->ports[0], 0, input ? OMX_TRUE : OMX_FALSE), OMX_ErrorNone);
  priv->ports[0]->sPortParam.nBufferSize = size;
  priv->destructor = [](OMX_COMPONENTTYPE* x) {
    omx_base_component_PrivateType* p = omx_base_private(x);
    OMX_ERRORTYPE err = omx_base_component_Destructor(x);
    p->ports[0]->destructor(p->ports[0]);
    free(p->ports);
    p->ports = nullptr;
    return err;
  };
}

struct GraphCase {
  const char* name;
  OMX_U32 codec_word;  // 0x7f000036: 2 MPEG-4, else H.264
  const char* format;  // ffmpeg's name of the raw stream
  uint32_t width, height;
  OMX_U32 bit_rate;  // bit/s
  int frames;        // at least this many go through the graph
};
void PrintTo(const GraphCase& c, std::ostream* os) { *os << c.name; }

class VideoEncGraph : public zeltest::BoardRootTest, public ::testing::WithParamInterface<GraphCase> {
 protected:
  void SetUp() override { ZEL_Camera_Config_Set_Default(); }
  void TearDown() override {
    // A run that stopped half-way leaves threads that call into the other
    // components: all of them end before any component goes.
    for (auto [h, c] : {std::pair{cam, &cam_client}, {enc, &enc_client}, {snk, &snk_client}}) {
      OMX_STATETYPE s = OMX_StateLoaded;
      if (h->pComponentPrivate) h->GetState(h, &s);
      if (s == OMX_StateLoaded || s == OMX_StateInvalid) continue;
      h->SendCommand(h, OMX_CommandStateSet, OMX_StateInvalid, nullptr);
      EXPECT_TRUE(c->WaitEvent(OMX_EventError, static_cast<OMX_U32>(OMX_ErrorInvalidState), 0));
    }
    for (OMX_COMPONENTTYPE* h : {cam, enc, snk}) {
      if (h->pComponentPrivate) h->ComponentDeInit(h);
      free(h);
    }
  }
  static OMX_COMPONENTTYPE* NewHandle() {
    return static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE)));
  }

  void Go(OMX_STATETYPE target, std::initializer_list<std::pair<OMX_COMPONENTTYPE*, vetest::Client*>> order,
          size_t nth) {
    for (auto [h, c] : order) ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, target, nullptr), OMX_ErrorNone);
    for (auto [h, c] : order)
      ASSERT_TRUE(c->WaitEvent(OMX_EventCmdComplete, OMX_CommandStateSet, target, nth)) << target;
  }

  OMX_COMPONENTTYPE* cam = NewHandle();
  OMX_COMPONENTTYPE* enc = NewHandle();
  OMX_COMPONENTTYPE* snk = NewHandle();
  vetest::Client cam_client, enc_client, snk_client;
  Frames frames;
  Sink sink;
};

TEST_P(VideoEncGraph, FramesSurviveAVpuFaultEachCaptureBufferBackOnce) {
  const GraphCase& gc = GetParam();
  const int kFrames = gc.frames;
  constexpr OMX_U32 kKeyInterval = 30;
  omx_videoenc_set_timing(2000, 0, 1000);
  // The sensor runs faster than the encoder keeps up with; frames that find
  // no free capture buffer are lost in the camera and never reach the graph.
  board::emu::device<board::emu::Camera>("/dev/video0")->set_frame_rate(120);
  frames.fault_at = kFrames / 2;

  ASSERT_EQ(omx_camera_source_component_Constructor(cam, const_cast<char*>(CAMERA_SOURCE_NAME_0)), OMX_ErrorNone);
  ZEL_FrameSize size{gc.width, gc.height};
  ASSERT_EQ(cam->SetParameter(cam, static_cast<OMX_INDEXTYPE>(0x7f000037), &size), OMX_ErrorNone);
  ASSERT_EQ(omx_base_sink_Constructor(snk, const_cast<char*>("OMX.zel.test.sink")), OMX_ErrorNone);
  OnePort(snk, true, VIDEO_ENCODER_INPUT_BUFFER_SIZE);
  static_cast<omx_base_sink_PrivateType*>(omx_base_private(snk))->BufferMgmtCallback = SinkConsume;
  snk->pApplicationPrivate = &sink;
  ASSERT_EQ(omx_videoenc_component_Constructor(enc, const_cast<char*>(VIDEO_ENCODER_NAME_0)), OMX_ErrorNone);
  enc->pApplicationPrivate = &frames;
  frames.empty_this_buffer = enc->EmptyThisBuffer;
  enc->EmptyThisBuffer = CountingEmptyThisBuffer;
  // The camera client's answer to a finished frame.
  enc_client.on_frame_done = [&](OMX_U32 index) {
    frames.Reported(index);
    cam->SetConfig(cam, static_cast<OMX_INDEXTYPE>(0x7f000061), &index);
  };
  ASSERT_EQ(cam->SetCallbacks(cam, cam_client.callbacks(), &cam_client), OMX_ErrorNone);
  ASSERT_EQ(enc->SetCallbacks(enc, enc_client.callbacks(), &enc_client), OMX_ErrorNone);
  ASSERT_EQ(snk->SetCallbacks(snk, snk_client.callbacks(), &snk_client), OMX_ErrorNone);
  // Motion detection is not part of this graph.
  ASSERT_EQ(cam->SendCommand(cam, OMX_CommandPortDisable, 1, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(cam_client.WaitEvent(OMX_EventCmdComplete, OMX_CommandPortDisable, 1));

  // Parameters as the camera client sets them.
  OMX_PARAM_PORTDEFINITIONTYPE def{};
  ASSERT_NO_FATAL_FAILURE(vetest::SetUpEncoder(enc,
                                               {.width = gc.width,
                                                .height = gc.height,
                                                .frame_rate = kFrameRate,
                                                .key_interval = kKeyInterval,
                                                .bit_rate = gc.bit_rate,
                                                .codec = gc.codec_word},
                                               &def));

  ASSERT_EQ(OMX_SetupTunnel(cam, 0, enc, 0), OMX_ErrorNone);
  ASSERT_EQ(OMX_SetupTunnel(enc, 1, snk, 0), OMX_ErrorNone);
  OMX_U32 camera_index = 0;
  // The camera client's order: device open after Idle, streaming after
  // Executing, a hold before the stop, the device closed after Loaded.
  Go(OMX_StateIdle, {{snk, &snk_client}, {enc, &enc_client}, {cam, &cam_client}}, 1);
  ASSERT_EQ(cam->SetParameter(cam, static_cast<OMX_INDEXTYPE>(0x7f00005e), &camera_index), OMX_ErrorNone);
  Go(OMX_StateExecuting, {{snk, &snk_client}, {enc, &enc_client}, {cam, &cam_client}}, 1);
  ASSERT_EQ(cam->SetConfig(cam, static_cast<OMX_INDEXTYPE>(0x7f000062), &camera_index), OMX_ErrorNone);
  ASSERT_TRUE(frames.Wait([&] { return frames.delivered >= kFrames; }));
  uint8_t stop[160] = {};
  const OMX_U32 hold = 1;
  memcpy(stop + ZEL_STOP_RECORD_HOLD_OFFSET, &hold, sizeof hold);
  ASSERT_EQ(cam->SetConfig(cam, static_cast<OMX_INDEXTYPE>(0x7f00000f), stop), OMX_ErrorNone);
  // The hold waits for a frame being filled, not for its hand-over: one
  // filled just before it may still be on its way to the encoder. The count
  // is taken once every delivered frame is reported and no new one came for
  // a while.
  int n = -1;
  for (;;) {
    ASSERT_TRUE(frames.Wait([&] { return frames.reported + frames.twice >= frames.delivered; }));
    int now;
    {
      std::lock_guard<std::mutex> lock(frames.m);
      now = frames.delivered;
    }
    if (now == n) break;
    n = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  {
    std::unique_lock<std::mutex> lock(sink.m);
    ASSERT_TRUE(sink.cv.wait_for(lock, vetest::kWait, [&] { return sink.outputs.size() >= static_cast<size_t>(n); }));
  }
  Go(OMX_StateIdle, {{cam, &cam_client}, {enc, &enc_client}, {snk, &snk_client}}, 2);
  Go(OMX_StateLoaded, {{snk, &snk_client}, {enc, &enc_client}, {cam, &cam_client}}, 1);
  ASSERT_EQ(cam->SetParameter(cam, static_cast<OMX_INDEXTYPE>(0x7f00005f), &camera_index), OMX_ErrorNone);

  // Every capture buffer came back exactly once.
  EXPECT_GE(n, kFrames);
  EXPECT_EQ(frames.reported, n);
  EXPECT_EQ(frames.twice, 0);
  EXPECT_EQ(frames.delivered_out, 0);
  EXPECT_EQ(enc_client.Done().size(), static_cast<size_t>(n));
  // The fault was survived by a new encoder instance: open, close, open, close.
  EXPECT_EQ(board::emu::device<VpuManager>("/dev/vpu_mgr")->totals().size(), 4u);
  EXPECT_EQ(enc_client.Count(OMX_EventVendorVpuFailed), 0u);

  // The header buffer, then one picture per further frame, in order.
  ASSERT_EQ(sink.outputs.size(), static_cast<size_t>(n));
  EXPECT_EQ(sink.outputs[0].flags, 0x90u);
  std::string stream = sink.outputs[0].data;
  const uint32_t slice = venc_slice_size(venc_ring_size(gc.bit_rate / 1024));
  std::vector<int> keys;
  uint64_t picture_bytes = 0;
  for (int k = 1; k < n; ++k) {
    const vetest::Output& o = sink.outputs[k];
    ASSERT_EQ(o.flags & ~OMX_BUFFERFLAG_SYNCFRAME, OMX_BUFFERFLAG_ENDOFFRAME) << k;
    ASSERT_GT(o.stamp, sink.outputs[k - 1].stamp) << k;  // capture times, in order
    // A picture stays readable only while it keeps to its slice of the ring.
    EXPECT_LE(o.data.size(), slice) << k;
    if (o.flags & OMX_BUFFERFLAG_SYNCFRAME) keys.push_back(k - 1);
    stream += o.data;
    picture_bytes += o.data.size();
  }

  // Key frames every 30 pictures; the new instance starts its count over.
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys[0], 0);
  int short_gaps = 0;
  for (size_t i = 1; i < keys.size(); ++i) {
    const int gap = keys[i] - keys[i - 1];
    if (gap != static_cast<int>(kKeyInterval)) {
      ++short_gaps;
      EXPECT_LT(gap, static_cast<int>(kKeyInterval)) << i;
    }
  }
  EXPECT_LE(short_gaps, 1);
  EXPECT_GE(keys.size(), static_cast<size_t>((n - 1) / kKeyInterval));

  // The stream's bit rate is the one set, within 20 %.
  // The VPU counts time in pictures at its frame rate.
  const double seconds = static_cast<double>(n - 1) / kFrameRate;
  const double rate = static_cast<double>(picture_bytes) * 8 / seconds;
  if (kFrames >= 300) {
    EXPECT_GT(rate, gc.bit_rate * 0.8) << rate;
    EXPECT_LT(rate, gc.bit_rate * 1.2) << rate;
  }

  // An outside decoder reads it without a word, picture for picture, and
  // finds the key frames where the flags say.
  const std::string file = root.dir() + "/stream." + gc.format;
  std::ofstream(file, std::ios::binary) << stream;
  zeltest::ToolOptions quiet;
  quiet.capture_out = false;
  quiet.err = zeltest::ToolErr::capture;
  const zeltest::ToolResult decode =
      zeltest::run_tool({"ffmpeg", "-v", "error", "-f", gc.format, "-i", file, "-f", "null", "-"}, quiet);
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.err, "");
  const zeltest::ToolResult probe = zeltest::run_tool({"ffprobe", "-v", "error", "-f", gc.format, "-i", file,
                                                       "-show_entries", "frame=key_frame", "-of", "csv=p=0"});
  ASSERT_EQ(probe.status, 0);
  std::istringstream lines(probe.out);
  std::string line;
  std::vector<int> decoded_keys;
  int decoded = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line[0] == '1') decoded_keys.push_back(decoded);
    ++decoded;
  }
  EXPECT_EQ(decoded, n - 1);
  EXPECT_EQ(decoded_keys, keys);
}

#ifdef VIDEOENC_GRAPH_SHORT
// A short run of the same graph for the thread checker.
INSTANTIATE_TEST_SUITE_P(Short, VideoEncGraph,
                         ::testing::Values(GraphCase{"H264_176x144", 0, "h264", 176, 144, 256 * 1024, 40}),
                         [](const auto& i) { return std::string(i.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(Streams, VideoEncGraph,
                         ::testing::Values(GraphCase{"H264_1280x720", 0, "h264", 1280, 720, 4 * 1048576, 300},
                                           GraphCase{"H264_640x480", 0, "h264", 640, 480, 2 * 1048576, 300},
                                           GraphCase{"MPEG4_1280x720", 2, "m4v", 1280, 720, 4 * 1048576, 300},
                                           GraphCase{"MPEG4_640x480", 2, "m4v", 640, 480, 2 * 1048576, 300}),
                         [](const auto& i) { return std::string(i.param.name); });
#endif

}  // namespace
