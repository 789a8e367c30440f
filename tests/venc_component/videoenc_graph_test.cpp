// The encoder in its graph: a camera of the test's own (16 capture buffers
// in the camera's physical memory, each handed out again only after the
// client gave it back) feeds the video encoder through a tunnel, and the
// encoder feeds a sink that writes out what the pictures' addresses point
// at. 300 frames per run, with a VPU fault in the middle; outside decoders
// judge the stream.
#include <string.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "board/emu/vpu_enc.h"
#include "board/emu/vpu_mgr.h"
#include "omx/omx_base_port.h"
#include "omx/omx_base_sink.h"
#include "omx/omx_base_source.h"
#include "omx/omx_base_video_port.h"
#include "omx/omx_core.h"
#include "tests/support/board_root.h"
#include "tests/support/run_tool.h"
#include "videoenc_fixture.h"

namespace {

using board::emu::VpuEncoder;
using board::emu::VpuManager;

constexpr int kCaptureBuffers = 16;
constexpr int kFrameRate = 30;

// The camera's side: which capture buffers are out, and what came back.
struct Camera {
  Camera(uint32_t w, uint32_t h, int frames) : caps(w, h, kCaptureBuffers), total(frames) {
    for (int i = 0; i < kCaptureBuffers; ++i) free_buffers.push_back(i);
  }
  vetest::CaptureBuffers caps;
  std::mutex m;
  std::condition_variable cv;
  std::deque<int> free_buffers;
  bool out[kCaptureBuffers] = {};
  int total;
  int sent = 0;
  int handed_back = 0;
  int twice = 0;    // a buffer handed back that was not out
  int fault_at = -1;
  std::function<void()> fault;
};

Camera* camera_of(OMX_COMPONENTTYPE* h) { return static_cast<Camera*>(h->pApplicationPrivate); }

void CameraFill(OMX_COMPONENTTYPE* h, OMX_BUFFERHEADERTYPE* b) {
  Camera* c = camera_of(h);
  int index, t;
  {
    std::unique_lock<std::mutex> lock(c->m);
    if (c->sent >= c->total || c->free_buffers.empty()) {
      c->cv.wait_for(lock, std::chrono::milliseconds(5));
      return;
    }
    index = c->free_buffers.front();
    c->free_buffers.pop_front();
    c->out[index] = true;
    t = c->sent++;
  }
  if (t == c->fault_at) c->fault();
  c->caps.draw(index, t);
  vetest::write_frame_info(b->pBuffer, c->caps.phys(index), static_cast<uint8_t>(index), t);
  b->nFilledLen = c->caps.size();
  b->nOffset = 0;
  b->nTimeStamp = t * 1000 / kFrameRate;
}

// SetConfig 0x7f000061: the capture buffer goes back to the driver.
OMX_ERRORTYPE CameraSetConfig(OMX_HANDLETYPE h, OMX_INDEXTYPE index, OMX_PTR data) {
  if (static_cast<OMX_U32>(index) != 0x7f000061) return OMX_ErrorNone;
  Camera* c = camera_of(static_cast<OMX_COMPONENTTYPE*>(h));
  const OMX_U32 i = *static_cast<const OMX_U32*>(data);
  std::lock_guard<std::mutex> lock(c->m);
  if (i >= kCaptureBuffers || !c->out[i]) {
    ++c->twice;
    return OMX_ErrorNone;
  }
  c->out[i] = false;
  c->free_buffers.push_back(static_cast<int>(i));
  ++c->handed_back;
  c->cv.notify_all();
  return OMX_ErrorNone;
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
  OMX_U32 codec_word;   // 0x7f000036: 2 MPEG-4, else H.264
  const char* format;   // ffmpeg's name of the raw stream
  uint32_t width, height;
  OMX_U32 bit_rate;     // bit/s
};
void PrintTo(const GraphCase& c, std::ostream* os) { *os << c.name; }

class VideoEncGraph : public zeltest::BoardRootTest, public ::testing::WithParamInterface<GraphCase> {
 protected:
  // The components go first: their threads use the camera and the sink.
  void TearDown() override {
    for (OMX_COMPONENTTYPE* h : {cam, enc, snk}) {
      if (h->pComponentPrivate) h->ComponentDeInit(h);
      free(h);
    }
    camera_.reset();
  }
  static OMX_COMPONENTTYPE* NewHandle() { return static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE))); }

  void Go(OMX_STATETYPE target, std::initializer_list<std::pair<OMX_COMPONENTTYPE*, vetest::Client*>> order,
          size_t nth) {
    for (auto [h, c] : order) ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, target, nullptr), OMX_ErrorNone);
    for (auto [h, c] : order) ASSERT_TRUE(c->WaitEvent(OMX_EventCmdComplete, OMX_CommandStateSet, target, nth)) << target;
  }

  OMX_COMPONENTTYPE* cam = NewHandle();
  OMX_COMPONENTTYPE* enc = NewHandle();
  OMX_COMPONENTTYPE* snk = NewHandle();
  vetest::Client cam_client, enc_client, snk_client;
  std::unique_ptr<Camera> camera_;
  Sink sink;
};

TEST_P(VideoEncGraph, ThreeHundredFramesSurviveAVpuFault) {
  const GraphCase& gc = GetParam();
  constexpr int kFrames = 300;
  constexpr OMX_U32 kKeyInterval = 30;
  omx_videoenc_set_timing(2000, 0, 1000);
  camera_ = std::make_unique<Camera>(gc.width, gc.height, kFrames);
  Camera& camera = *camera_;
  camera.fault_at = 150;
  camera.fault = [] { board::emu::device<VpuEncoder>("/dev/vpu_enc")->fail_next(VPU_ENC_PICTURE, -1); };

  ASSERT_EQ(omx_base_source_Constructor(cam, const_cast<char*>("OMX.zel.test.camera")), OMX_ErrorNone);
  OnePort(cam, false, VIDEO_ENCODER_INPUT_BUFFER_SIZE);
  static_cast<omx_base_source_PrivateType*>(omx_base_private(cam))->BufferMgmtCallback = CameraFill;
  cam->SetConfig = CameraSetConfig;
  cam->pApplicationPrivate = &camera;
  ASSERT_EQ(omx_base_sink_Constructor(snk, const_cast<char*>("OMX.zel.test.sink")), OMX_ErrorNone);
  OnePort(snk, true, VIDEO_ENCODER_INPUT_BUFFER_SIZE);
  static_cast<omx_base_sink_PrivateType*>(omx_base_private(snk))->BufferMgmtCallback = SinkConsume;
  snk->pApplicationPrivate = &sink;
  ASSERT_EQ(omx_videoenc_component_Constructor(enc, const_cast<char*>(VIDEO_ENCODER_NAME_0)), OMX_ErrorNone);
  // The camera client's answer to a finished frame.
  enc_client.on_frame_done = [&](OMX_U32 index) {
    cam->SetConfig(cam, static_cast<OMX_INDEXTYPE>(0x7f000061), &index);
  };
  ASSERT_EQ(cam->SetCallbacks(cam, cam_client.callbacks(), &cam_client), OMX_ErrorNone);
  ASSERT_EQ(enc->SetCallbacks(enc, enc_client.callbacks(), &enc_client), OMX_ErrorNone);
  ASSERT_EQ(snk->SetCallbacks(snk, snk_client.callbacks(), &snk_client), OMX_ErrorNone);

  // Parameters as the camera client sets them.
  OMX_PARAM_PORTDEFINITIONTYPE def{};
  setHeader(&def, sizeof def);
  def.nPortIndex = 0;
  ASSERT_EQ(enc->GetParameter(enc, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  def.format.video.nFrameWidth = gc.width;
  def.format.video.nFrameHeight = gc.height;
  def.format.video.nBitrate = gc.bit_rate;
  def.format.video.xFramerate = kFrameRate;
  ASSERT_EQ(enc->SetParameter(enc, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  OMX_U32 word = kKeyInterval;
  ASSERT_EQ(enc->SetParameter(enc, static_cast<OMX_INDEXTYPE>(0x7f00003b), &word), OMX_ErrorNone);
  word = gc.codec_word;
  ASSERT_EQ(enc->SetParameter(enc, static_cast<OMX_INDEXTYPE>(0x7f000036), &word), OMX_ErrorNone);
  word = gc.bit_rate;
  ASSERT_EQ(enc->SetParameter(enc, static_cast<OMX_INDEXTYPE>(0x7f000055), &word), OMX_ErrorNone);

  ASSERT_EQ(OMX_SetupTunnel(cam, 0, enc, 0), OMX_ErrorNone);
  ASSERT_EQ(OMX_SetupTunnel(enc, 1, snk, 0), OMX_ErrorNone);
  Go(OMX_StateIdle, {{snk, &snk_client}, {enc, &enc_client}, {cam, &cam_client}}, 1);
  Go(OMX_StateExecuting, {{snk, &snk_client}, {enc, &enc_client}, {cam, &cam_client}}, 1);

  ASSERT_TRUE(enc_client.WaitDone(kFrames));
  {
    std::unique_lock<std::mutex> lock(sink.m);
    ASSERT_TRUE(sink.cv.wait_for(lock, vetest::kWait, [&] { return sink.outputs.size() >= kFrames; }));
  }
  Go(OMX_StateIdle, {{cam, &cam_client}, {enc, &enc_client}, {snk, &snk_client}}, 2);
  Go(OMX_StateLoaded, {{snk, &snk_client}, {enc, &enc_client}, {cam, &cam_client}}, 1);

  // Every capture buffer came back exactly once.
  EXPECT_EQ(camera.sent, kFrames);
  EXPECT_EQ(camera.handed_back, kFrames);
  EXPECT_EQ(camera.twice, 0);
  EXPECT_EQ(static_cast<int>(camera.free_buffers.size()), kCaptureBuffers);
  EXPECT_EQ(enc_client.Done().size(), static_cast<size_t>(kFrames));
  // The fault was survived by a new encoder instance: open, close, open, close.
  EXPECT_EQ(board::emu::device<VpuManager>("/dev/vpu_mgr")->totals().size(), 4u);
  EXPECT_EQ(enc_client.Count(OMX_EventVendorVpuFailed), 0u);

  // The header buffer, then one picture per further frame, in order.
  ASSERT_EQ(sink.outputs.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(sink.outputs[0].flags, 0x90u);
  std::string stream = sink.outputs[0].data;
  const uint32_t slice = venc_slice_size(venc_ring_size(gc.bit_rate / 1024));
  std::vector<int> keys;
  uint64_t picture_bytes = 0;
  for (int k = 1; k < kFrames; ++k) {
    const vetest::Output& o = sink.outputs[k];
    ASSERT_EQ(o.flags & ~OMX_BUFFERFLAG_SYNCFRAME, OMX_BUFFERFLAG_ENDOFFRAME) << k;
    ASSERT_EQ(o.stamp, k * 1000 / kFrameRate) << k;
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
  EXPECT_GE(keys.size(), static_cast<size_t>((kFrames - 1) / kKeyInterval));

  // The stream's bit rate is the one set, within 20 %.
  const double seconds = static_cast<double>(kFrames - 1) / kFrameRate;
  const double rate = static_cast<double>(picture_bytes) * 8 / seconds;
  EXPECT_GT(rate, gc.bit_rate * 0.8) << rate;
  EXPECT_LT(rate, gc.bit_rate * 1.2) << rate;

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
  const zeltest::ToolResult probe = zeltest::run_tool(
      {"ffprobe", "-v", "error", "-f", gc.format, "-i", file, "-show_entries", "frame=key_frame", "-of", "csv=p=0"});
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
  EXPECT_EQ(decoded, kFrames - 1);
  EXPECT_EQ(decoded_keys, keys);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, VideoEncGraph,
    ::testing::Values(GraphCase{"H264_1280x720", 0, "h264", 1280, 720, 4 * 1048576},
                      GraphCase{"H264_640x480", 0, "h264", 640, 480, 2 * 1048576},
                      GraphCase{"MPEG4_1280x720", 2, "m4v", 1280, 720, 4 * 1048576},
                      GraphCase{"MPEG4_640x480", 2, "m4v", 640, 480, 2 * 1048576}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
