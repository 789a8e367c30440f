/*
 * Builds a playback graph for the tests: the demuxer and the audio decoder, tunnelled to two test
 * sinks, with taps recording the buffers that enter the decoder and the sinks. The PCM to compare
 * with is made apart from the graph, by calling the demuxer entry and the decoder directly. Build
 * comes first, then Play, then Stop, with Seek in between. The sinks record on arrival but consume
 * only while their tap's gate is open, which lets a test stall playback in mid-file.
 */
#include "tests/player_components/player_graph.h"

#include <stdlib.h>

#include <algorithm>

#include "media/demux/cdk_adec.h"
#include "media/demux/codecmap/cdk_codec_map.h"
#include "omx/omx_base_port.h"
#include "tests/audio_glue/audio_support.h"
#include "tests/support/run_tool.h"

namespace playertest {

namespace {

Tap* TapOf(OMX_HANDLETYPE h) { return static_cast<Tap*>(static_cast<OMX_COMPONENTTYPE*>(h)->pApplicationPrivate); }

struct Tapped {
  OMX_HANDLETYPE h;
  Tap* tap;
  OMX_ERRORTYPE (*empty)(OMX_HANDLETYPE, OMX_BUFFERHEADERTYPE*);
};
std::mutex g_tapped_mutex;
std::vector<Tapped> g_tapped;

OMX_ERRORTYPE TappedEmptyThisBuffer(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* b) {
  Tapped t{};
  {
    std::lock_guard<std::mutex> lock(g_tapped_mutex);
    // The loop runs on after a match so that the newest entry wins: entries stay in the table, and
    // a later graph's handle can have the address of an earlier one.
    for (const Tapped& x : g_tapped)
      if (x.h == h) t = x;
  }
  t.tap->Add(b);
  return t.empty(h, b);
}

void SinkConsume(OMX_COMPONENTTYPE* h, OMX_BUFFERHEADERTYPE* b) {
  Tap* tap = TapOf(h);
  std::unique_lock<std::mutex> lock(tap->m);
  // A closed gate holds the buffer here, so the components upstream run out of free buffers.
  // Nothing but opening the gate ends the wait, so a test that closed it has to open it before
  // Stop.
  tap->cv.wait(lock, [&] { return tap->gate_open; });
  b->nFilledLen = 0;
}

// Records ahead of the gate, so a test can wait for the second buffer while the sink consumes
// nothing.
OMX_ERRORTYPE SinkEmptyThisBuffer(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* b) {
  TapOf(h)->Add(b);
  return omx_base_component_EmptyThisBuffer(h, b);
}

}  // namespace

OMX_ERRORTYPE MakeTestSink(OMX_COMPONENTTYPE* h, bool audio, Tap* tap) {
  OMX_ERRORTYPE err =
      omx_base_sink_Constructor(h, const_cast<char*>(audio ? "OMX.zel.test.asink" : "OMX.zel.test.vsink"));
  if (err != OMX_ErrorNone) return err;
  omx_base_component_PrivateType* priv = omx_base_private(h);
  const int domain = audio ? OMX_PortDomainIndexAudio : OMX_PortDomainIndexVideo;
  priv->sPortTypesParam[domain].nPorts = 1;
  priv->sPortTypesParam[domain].nStartPortNumber = 0;
  priv->ports = static_cast<omx_base_PortType**>(calloc(1, sizeof(omx_base_PortType*)));
  priv->destructor = omxtest::DestroyPortsThenBase;
  err = audio ? base_audio_port_Constructor(h, &priv->ports[0], 0, OMX_TRUE)
              : base_video_port_Constructor(h, &priv->ports[0], 0, OMX_TRUE);
  if (err != OMX_ErrorNone) return err;
  static_cast<omx_base_sink_PrivateType*>(priv)->BufferMgmtCallback = SinkConsume;
  h->pApplicationPrivate = tap;
  h->EmptyThisBuffer = SinkEmptyThisBuffer;
  return OMX_ErrorNone;
}

// Tap a handle once only: a second call would store TappedEmptyThisBuffer as the entry point to
// forward to, and it would call itself without end.
void TapInput(OMX_COMPONENTTYPE* h, Tap* tap) {
  std::lock_guard<std::mutex> lock(g_tapped_mutex);
  g_tapped.push_back({h, tap, h->EmptyThisBuffer});
  h->EmptyThisBuffer = TappedEmptyThisBuffer;
}

OpenDemux::OpenDemux(const std::string& file, int32_t container) : path(file) {
  audiotest::core(1);
  cdmx_register_demuxers();
  entry = cdk_dmx_get_demuxer(container);
  if (!entry) return;
  result = entry(CDMX_INIT, nullptr, const_cast<char*>(path.c_str()), audiotest::services());
  if (result == 0) result = entry(CDMX_GET_INFO, nullptr, nullptr, &info);
}

OpenDemux::~OpenDemux() {
  if (entry) entry(CDMX_CLOSE, nullptr, nullptr, nullptr);
}

// Reads until the first non-zero return, so an error partway also ends the list and leaves it
// short.
std::vector<Sample> ReadAllSamples(const std::string& file, int32_t container) {
  std::vector<Sample> out;
  OpenDemux d(file, container);
  EXPECT_EQ(d.result, 0);
  if (d.result != 0) return out;
  std::vector<uint8_t> buf(CDKDMX_WORK_BUFFER_SIZE);
  for (;;) {
    const int32_t kind = container == CDK_CONTAINER_WAV ? CDMX_PACKET_AUDIO : CDMX_PACKET_VIDEO;
    cdmx_input_t in{buf.data(), static_cast<int32_t>(buf.size()), kind, {0, 0}, 0};
    cdmx_output_t o{};
    if (d.entry(CDMX_GET_STREAM, nullptr, &in, &o) != 0) break;
    // The bytes are copied because the next read reuses buf. The kind kept is the one the demuxer
    // answered with, not the one asked for.
    out.push_back({o.packet_type, o.time, std::vector<uint8_t>(o.data, o.data + o.length), o.lead_us});
  }
  return out;
}

std::vector<int16_t> ReferencePcm(const std::string& file, int32_t container, int32_t* channels, int32_t* rate) {
  std::vector<int16_t> pcm;
  std::vector<Sample> samples = ReadAllSamples(file, container);
  OpenDemux d(file, container);
  cdk_context_t* ctx = audiotest::core(1);
  const int32_t codec = cdk_adec_type_from_tag(static_cast<uint32_t>(d.info.m_sAudioInfo.m_iFormatId));
  EXPECT_EQ(cdk_adec_init(ctx, &d.info, codec, container), 0);
  *channels = cdk_adec_get_channels();
  if (rate) *rate = cdk_adec_get_samplerate();
  std::vector<uint8_t> pending;
  std::vector<int16_t> out(0x40000 / 2);
  for (const Sample& s : samples) {
    if (s.kind != CDMX_PACKET_AUDIO) continue;
    pending.insert(pending.end(), s.bytes.begin(), s.bytes.end());
    adec_stream_t st{};
    st.data = pending.data();
    st.bytes = static_cast<int32_t>(pending.size());
    // A packet of the priming before the track's start is decoded, and the
    // sound it makes before the start is not part of the file's.
    const int64_t rate_now = cdk_adec_get_samplerate(), values_per_frame = cdk_adec_get_channels();
    // Adding 500000 rounds to the nearest frame: 21333 us at 48000 Hz is 1023.98 frames, taken as
    // 1024, or 2048 values in stereo. The product is formed in 64 bits because longer leads would
    // overflow 32.
    int64_t skip = s.lead_us > 0 ? (int64_t{s.lead_us} * rate_now + 500000) / 1000000 * values_per_frame : 0;
    for (;;) {
      int32_t produced = 0;
      const int32_t r = cdk_adec_decode(ctx, &st, codec, 0, out.data(), 204800, &produced);
      const int64_t values = produced / 2, dropped = std::min(skip, values);
      // The skip is used up across calls: with 1500 values to skip and 1024 per call, the first
      // call's output goes whole and 476 values go from the second.
      skip -= dropped;
      pcm.insert(pcm.end(), out.begin() + dropped, out.begin() + values);
      if (r != 0 || st.bytes == 0) break;
    }
    // Bytes the decoder left unread go in front of the next sample's. They are copied out first
    // because st.data points into pending.
    std::vector<uint8_t> rest(st.data, st.data + st.bytes);
    pending.swap(rest);
  }
  // The samples the decoder's own delay puts before the track's start are
  // not the file's either (an upsampled core's filter banks).
  const size_t late = static_cast<size_t>(cdk_adec_get_delay()) * static_cast<size_t>(cdk_adec_get_channels());
  pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(std::min(late, pcm.size())));
  cdk_adec_close(ctx);
  return pcm;
}

void Graph::Build(const std::string& file, int32_t container, bool has_video) {
  with_video = has_video;
  demux = std::make_unique<OpenDemux>(file, container);
  ASSERT_EQ(demux->result, 0) << file;
  ASSERT_EQ(omx_cdkdmx_component_Create(dmx.h, const_cast<char*>(OMX_CDKDMX_COMPONENT_NAME)), OMX_ErrorNone);
  ASSERT_EQ(omx_cdkadec_component_Create(adec.h, const_cast<char*>(OMX_CDKADEC_COMPONENT_NAME)), OMX_ErrorNone);
  ASSERT_EQ(MakeTestSink(asink.h, true, &pcm), OMX_ErrorNone);
  ASSERT_EQ(MakeTestSink(vsink.h, false, &this->video), OMX_ErrorNone);
  for (OMX_COMPONENTTYPE* h : All()) client.Attach(h);
  TapInput(adec.h, &audio_in);

  ASSERT_EQ(dmx.h->SetParameter(dmx.h, static_cast<OMX_INDEXTYPE>(CDKDMX_INDEX_STREAM_INFO), &demux->info),
            OMX_ErrorNone);
  OMX_U32 type = static_cast<OMX_U32>(container);
  ASSERT_EQ(dmx.h->SetParameter(dmx.h, static_cast<OMX_INDEXTYPE>(CDKDMX_INDEX_CONTAINER), &type), OMX_ErrorNone);
  ASSERT_EQ(adec.h->SetParameter(adec.h, static_cast<OMX_INDEXTYPE>(CDKADEC_INDEX_STREAM_INFO), &demux->info),
            OMX_ErrorNone);
  OMX_U32 config[40] = {};
  config[33] = type;
  ASSERT_EQ(adec.h->SetParameter(adec.h, static_cast<OMX_INDEXTYPE>(CDKADEC_INDEX_CONTAINER), config), OMX_ErrorNone);

  ASSERT_EQ(OMX_SetupTunnel(dmx.h, 1, adec.h, 0), OMX_ErrorNone);
  ASSERT_EQ(OMX_SetupTunnel(adec.h, 1, asink.h, 0), OMX_ErrorNone);
  if (has_video) {
    ASSERT_EQ(OMX_SetupTunnel(dmx.h, 0, vsink.h, 0), OMX_ErrorNone);
  }
  // Port 2 has no tunnel, and neither has port 0 without video. An enabled port without buffers
  // would keep its component from reaching Idle, which is also why the unused video sink's port is
  // disabled below.
  std::vector<OMX_U32> disable = {2};
  if (!has_video) disable.push_back(0);
  for (OMX_U32 port : disable) {
    ASSERT_EQ(dmx.h->SendCommand(dmx.h, OMX_CommandPortDisable, port, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(dmx.h, OMX_CommandPortDisable, port));
  }
  if (!has_video) {
    ASSERT_EQ(vsink.h->SendCommand(vsink.h, OMX_CommandPortDisable, 0, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(vsink.h, OMX_CommandPortDisable, 0));
  }
}

std::vector<OMX_COMPONENTTYPE*> Graph::All() { return {dmx.h, adec.h, vsink.h, asink.h}; }

void Graph::Go(OMX_STATETYPE target, const std::vector<OMX_COMPONENTTYPE*>& order) {
  client.Clear();
  // All commands go out before the first wait, because a tunnelled component may complete its
  // change only once its neighbour has been told to change too.
  for (OMX_COMPONENTTYPE* h : order) ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, target, nullptr), OMX_ErrorNone);
  for (OMX_COMPONENTTYPE* h : order) ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, target)) << target;
}

// Consumers are told before their producers, so the sinks are asked to run before data comes; Stop
// goes the other way, from the source down.
void Graph::Play() {
  Go(OMX_StateIdle, {asink.h, vsink.h, adec.h, dmx.h});
  Go(OMX_StateExecuting, {asink.h, vsink.h, adec.h, dmx.h});
}

void Graph::Stop() {
  Go(OMX_StateIdle, {dmx.h, adec.h, vsink.h, asink.h});
  Go(OMX_StateLoaded, {dmx.h, adec.h, vsink.h, asink.h});
}

// Returns once the demuxer accepts the request; the seek itself is reported later by
// CDKDMX_EVENT_SEEK_TAKEN. Port 0 is named even when video is disabled, as the demuxer refuses a
// position set on port 1.
void Graph::Seek(OMX_TICKS us) {
  OMX_TIME_CONFIG_TIMESTAMPTYPE t{};
  setHeader(&t, sizeof t);
  t.nPortIndex = 0;
  t.nTimestamp = us;
  ASSERT_EQ(dmx.h->SetConfig(dmx.h, OMX_IndexConfigTimePosition, &t), OMX_ErrorNone);
}

bool MakeMp4(const std::string& path, int seconds, bool with_video, bool with_audio) {
  std::vector<std::string> args = {"ffmpeg", "-v", "error"};
  const std::string t = std::to_string(seconds);
  if (with_video) args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", t});
  if (with_audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", t});
  // At 10 frames a second, -g 5 puts key frames at most 0.5 s apart, so a seek into the file has
  // one shortly before its target. Without B-frames the packets are stored in display order, so
  // their times rise steadily.
  if (with_video) args.insert(args.end(), {"-c:v", "libx264", "-g", "5", "-bf", "0", "-pix_fmt", "yuv420p"});
  if (with_audio) args.insert(args.end(), {"-c:a", "aac", "-b:a", "48k", "-ac", "1"});
  args.insert(args.end(), {"-y", path});
  zeltest::ToolOptions quiet;
  quiet.err = zeltest::ToolErr::capture;
  return zeltest::run_tool(args, quiet).status == 0;
}

}  // namespace playertest
