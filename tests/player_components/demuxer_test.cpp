// The demuxer in the playback graph: audio files in direct mode (video port
// disabled), MP4 files in splitter mode, seeks, and the component's own
// parameter and construction rules.
#include <unistd.h>

#include <algorithm>

#include "media/demux/cdk_adec.h"
#include "media/demux/codecmap/cdk_codec_map.h"
#include "tests/audio_glue/audio_support.h"
#include "tests/player_components/player_graph.h"
#include "tests/support/board_root.h"

namespace {

using playertest::Graph;
using playertest::Sample;
using playertest::Seen;
using playertest::Tap;

bool Eos(const Seen& s) { return (s.flags & OMX_BUFFERFLAG_EOS) != 0; }

// The non-empty buffers a tap saw, in order.
std::vector<Seen> Filled(const std::vector<Seen>& all) {
  std::vector<Seen> v;
  for (const Seen& s : all)
    if (!s.bytes.empty()) v.push_back(s);
  return v;
}

std::vector<Sample> OfKind(const std::vector<Sample>& all, int32_t kind, int32_t from_ms = -1) {
  std::vector<Sample> v;
  for (const Sample& s : all)
    if (s.kind == kind && s.time >= from_ms) v.push_back(s);
  return v;
}

// Every sample reached the port once, in order, with its time.
void ExpectSameSamples(const std::vector<Seen>& got, const std::vector<Sample>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // A packet of the priming before the track's start is timed before 0.
    ASSERT_EQ(got[i].time, OMX_TICKS{want[i].time} * 1000 - want[i].lead_us) << i;
    ASSERT_EQ(got[i].bytes, want[i].bytes) << i;
    EXPECT_EQ(got[i].speed, 1.0f) << i;
  }
}

std::vector<int16_t> PcmOf(const std::vector<Seen>& seen) {
  std::vector<int16_t> pcm;
  for (const Seen& s : seen) {
    const size_t n = s.bytes.size() / 2;
    const size_t at = pcm.size();
    pcm.resize(at + n);
    if (n) memcpy(pcm.data() + at, s.bytes.data(), n * 2);
  }
  return pcm;
}

// The reference with mono doubled into two equal channels.
std::vector<int16_t> AsDelivered(const std::vector<int16_t>& ref, int32_t channels) {
  if (channels != 1) return ref;
  std::vector<int16_t> v;
  v.reserve(ref.size() * 2);
  for (int16_t s : ref) {
    v.push_back(s);
    v.push_back(s);
  }
  return v;
}

void ExpectAnnouncedFormat(Graph& g, OMX_U32 rate) {
  OMX_AUDIO_PARAM_PCMMODETYPE pcm{};
  setHeader(&pcm, sizeof pcm);
  pcm.nPortIndex = 1;
  ASSERT_EQ(g.adec.h->GetParameter(g.adec.h, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorNone);
  EXPECT_EQ(pcm.nChannels, 2u);
  EXPECT_EQ(pcm.nSamplingRate, rate);
  EXPECT_EQ(pcm.nBitPerSample, 16u);
  EXPECT_EQ(pcm.eEndian, OMX_EndianLittle);
  EXPECT_EQ(g.client.Count([&](const omxtest::Event& e) {
    return e.component == g.adec.h && e.event == OMX_EventPortSettingsChanged && e.data1 == 0 && e.data2 == 1;
  }),
            1u);
}

// ---- Audio files (direct mode, the video port disabled) ----------------------------

struct AudioCase {
  const char* name;
  const char* file;
};

class AudioFile : public ::testing::TestWithParam<AudioCase> {};

TEST_P(AudioFile, EverySampleReachesTheDecoderOnceAndItsPcmIsTheGluesOutput) {
  const std::string file = audiotest::fixture(GetParam().file);
  const std::vector<Sample> samples = playertest::ReadAllSamples(file, CDK_CONTAINER_WAV);
  int32_t channels = 0, rate = 0;
  const std::vector<int16_t> ref = playertest::ReferencePcm(file, CDK_CONTAINER_WAV, &channels, &rate);
  ASSERT_FALSE(ref.empty());

  Graph g;
  g.Build(file, CDK_CONTAINER_WAV, false);
  g.Play();
  ASSERT_TRUE(g.pcm.WaitEos());
  ASSERT_TRUE(g.audio_in.WaitEos());
  const std::vector<Seen> in = g.audio_in.Copy();
  ExpectSameSamples(Filled(in), OfKind(samples, CDMX_PACKET_AUDIO));
  EXPECT_TRUE(in.front().flags & OMX_BUFFERFLAG_STARTTIME);
  EXPECT_EQ(PcmOf(g.pcm.Copy()), AsDelivered(ref, channels));
  ExpectAnnouncedFormat(g, static_cast<OMX_U32>(rate));
  // The end of the stream told the client once; the end state says so.
  OMX_U32 end = 0;
  ASSERT_EQ(g.dmx.h->GetConfig(g.dmx.h, static_cast<OMX_INDEXTYPE>(CDKDMX_INDEX_EOF_STATE), &end), OMX_ErrorNone);
  EXPECT_EQ(end, CDKDMX_END_ALL);
  g.Stop();
}

INSTANTIATE_TEST_SUITE_P(Files, AudioFile,
                         ::testing::Values(AudioCase{"Wav16Stereo", "pcm16_stereo.wav"},
                                           AudioCase{"Wav8Mono", "pcm8_mono.wav"},
                                           AudioCase{"ImaAdpcmMono", "ima_mono.wav"}, AudioCase{"Mp3", "cbr128.mp3"},
                                           AudioCase{"Aac", "tone.aac"}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- MP4 files (splitter mode) ---------------------------------------------------------

class Mp4 : public zeltest::BoardRootTest {
 protected:
  std::string Make(int seconds, bool video, bool audio) {
    std::string path = root.dir() + "/movie.mp4";
    EXPECT_TRUE(playertest::MakeMp4(path, seconds, video, audio));
    return path;
  }
};

TEST_F(Mp4, VideoAndAudioReachTheirPortsOnceInOrderWithTheirTimes) {
  const std::string file = Make(3, true, true);
  const std::vector<Sample> samples = playertest::ReadAllSamples(file, CDK_CONTAINER_MP4);
  int32_t channels = 0, rate = 0;
  const std::vector<int16_t> ref = playertest::ReferencePcm(file, CDK_CONTAINER_MP4, &channels, &rate);
  ASSERT_EQ(OfKind(samples, CDMX_PACKET_VIDEO).size(), 30u);

  Graph g;
  g.Build(file, CDK_CONTAINER_MP4, true);
  g.Play();
  ASSERT_TRUE(g.video.WaitEos());
  ASSERT_TRUE(g.pcm.WaitEos());
  const std::vector<Seen> v = g.video.Copy();
  ExpectSameSamples(Filled(v), OfKind(samples, CDMX_PACKET_VIDEO));
  EXPECT_TRUE(v.front().flags & OMX_BUFFERFLAG_STARTTIME);
  EXPECT_EQ(std::count_if(v.begin(), v.end(), Eos), 1);
  ExpectSameSamples(Filled(g.audio_in.Copy()), OfKind(samples, CDMX_PACKET_AUDIO));
  EXPECT_EQ(PcmOf(g.pcm.Copy()), AsDelivered(ref, channels));
  ExpectAnnouncedFormat(g, static_cast<OMX_U32>(rate));
  g.Stop();
}

// A movie without pictures plays with the video port disabled.
TEST_F(Mp4, AnAudioOnlyMoviePlaysWithTheVideoPortDisabled) {
  const std::string file = Make(2, false, true);
  int32_t channels = 0;
  const std::vector<int16_t> ref = playertest::ReferencePcm(file, CDK_CONTAINER_MP4, &channels);
  ASSERT_FALSE(ref.empty());
  Graph g;
  g.Build(file, CDK_CONTAINER_MP4, false);
  g.Play();
  ASSERT_TRUE(g.pcm.WaitEos());
  EXPECT_EQ(PcmOf(g.pcm.Copy()), AsDelivered(ref, channels));
  EXPECT_EQ(g.video.Size(), 0u);
  g.Stop();
}

bool IsKeyFrame(const std::vector<uint8_t>& b) {
  for (size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1f) == 5) return true;
  return false;
}

TEST_F(Mp4, AfterASeekVideoStartsAtTheKeyFrameAtOrBeforeTheTargetAndAudioAtTheSameTime) {
  const std::string file = Make(4, true, true);
  const std::vector<Sample> samples = playertest::ReadAllSamples(file, CDK_CONTAINER_MP4);
  Graph g;
  g.Build(file, CDK_CONTAINER_MP4, true);
  // The sinks hold what they get, so the seek comes in the middle of the file.
  g.video.SetGate(false);
  g.pcm.SetGate(false);
  g.Play();
  ASSERT_TRUE(g.video.WaitFor([](const std::vector<Seen>& v) { return v.size() >= 2; }));
  const size_t video_before = g.video.Size();
  const size_t audio_before = g.audio_in.Size();
  constexpr OMX_TICKS kTarget = 2100000;
  g.Seek(kTarget);
  g.video.SetGate(true);
  g.pcm.SetGate(true);
  ASSERT_TRUE(g.video.WaitEos());
  ASSERT_TRUE(g.pcm.WaitEos());

  const std::vector<Seen> v = g.video.Copy();
  size_t first = v.size();
  for (size_t i = video_before; i < v.size(); ++i)
    if (v[i].flags & OMX_BUFFERFLAG_SYNCFRAME) {
      first = i;
      break;
    }
  ASSERT_LT(first, v.size()) << "no frame carries the restart";
  // The seek goes forward from a read position before the target, and
  // still lands on the key frame at or before it, not on the next one.
  int32_t key_ms = -1;
  for (const Sample& s : OfKind(samples, CDMX_PACKET_VIDEO))
    if (IsKeyFrame(s.bytes) && OMX_TICKS{s.time} * 1000 <= kTarget) key_ms = s.time;
  ASSERT_GT(key_ms, 0) << "the file has a key frame between its start and the target";
  EXPECT_EQ(v[first].time, OMX_TICKS{key_ms} * 1000);
  EXPECT_TRUE(IsKeyFrame(v[first].bytes));
  // From there on: every frame of the file from that time, once, in order.
  const std::vector<Seen> after(v.begin() + static_cast<long>(first), v.end());
  ExpectSameSamples(Filled(after), OfKind(samples, CDMX_PACKET_VIDEO, static_cast<int32_t>(v[first].time / 1000)));
  // Frames still on their way at the seek are all from before it.
  for (size_t i = video_before; i < first; ++i) EXPECT_LT(v[i].time, kTarget) << i;

  const std::vector<Seen> a = g.audio_in.Copy();
  size_t afirst = a.size();
  for (size_t i = audio_before; i < a.size(); ++i)
    if (a[i].flags & OMX_BUFFERFLAG_SYNCFRAME) {
      afirst = i;
      break;
    }
  ASSERT_LT(afirst, a.size()) << "no audio restart";
  EXPECT_NEAR(static_cast<double>(a[afirst].time), static_cast<double>(v[first].time), 100000.0);
  for (size_t i = afirst + 1; i < a.size(); ++i) {
    if (!a[i].bytes.empty()) {
      EXPECT_GT(a[i].time, a[i - 1].time) << i;
    }
  }
  g.Stop();
}

// A seek reports how many ends of stream each port had sent before it (they
// may still be on their way to the sinks), counted over the whole play.
bool SeekReported(Graph& g, OMX_U32 video_ends, OMX_U32 audio_ends) {
  return g.client.WaitFor([&](const omxtest::Event& e) {
    return e.component == g.dmx.h && e.event == static_cast<OMX_EVENTTYPE>(CDKDMX_EVENT_SEEK_TAKEN) &&
           e.data1 == video_ends && e.data2 == audio_ends;
  });
}

bool EndsSeen(Tap& t, long n) {
  return t.WaitFor([n](const std::vector<Seen>& v) { return std::count_if(v.begin(), v.end(), Eos) >= n; });
}

TEST_F(Mp4, ASeekReportsTheEndsOfStreamSentBeforeIt) {
  const std::string file = Make(2, true, true);
  Graph g;
  g.Build(file, CDK_CONTAINER_MP4, true);
  g.video.SetGate(false);
  g.pcm.SetGate(false);
  g.Play();
  ASSERT_TRUE(g.video.WaitFor([](const std::vector<Seen>& v) { return !v.empty(); }));
  g.Seek(1000000);
  EXPECT_TRUE(SeekReported(g, 0, 0));
  g.video.SetGate(true);
  g.pcm.SetGate(true);
  ASSERT_TRUE(EndsSeen(g.video, 1));
  ASSERT_TRUE(EndsSeen(g.audio_in, 1));
  g.Seek(1000000);
  EXPECT_TRUE(SeekReported(g, 1, 1));
  ASSERT_TRUE(EndsSeen(g.video, 2));
  ASSERT_TRUE(EndsSeen(g.audio_in, 2));
  g.Seek(500000);
  EXPECT_TRUE(SeekReported(g, 2, 2));
  g.Stop();
}

// The player ends a slow or fast play with a seek and only then sets the
// normal speed; the splitter takes the seek at once. Here the speed comes
// only after the splitter has read the whole rest of the file: still every
// sample from the restart on, sound included, goes out at normal speed.
TEST_F(Mp4, ASeekThatEndsAFastPlayReadsOnAtNormalSpeed) {
  const std::string file = Make(4, true, true);
  const std::vector<Sample> samples = playertest::ReadAllSamples(file, CDK_CONTAINER_MP4);
  Graph g;
  g.Build(file, CDK_CONTAINER_MP4, true);
  auto set_float = [&](OMX_U32 index, float v) {
    return g.dmx.h->SetConfig(g.dmx.h, static_cast<OMX_INDEXTYPE>(index), &v);
  };
  ASSERT_EQ(set_float(CDKDMX_INDEX_SPEED_LIMIT, 4.0f), OMX_ErrorNone);
  g.video.SetGate(false);
  g.pcm.SetGate(false);
  g.Play();
  ASSERT_TRUE(g.video.WaitFor([](const std::vector<Seen>& v) { return v.size() >= 2; }));
  ASSERT_EQ(set_float(CDKDMX_INDEX_SPEED, 2.0f), OMX_ErrorNone);
  const size_t video_before = g.video.Size(), audio_before = g.audio_in.Size();
  g.Seek(2100000);
  ASSERT_TRUE(g.client.WaitFor([&](const omxtest::Event& e) {
    return e.component == g.dmx.h && e.event == static_cast<OMX_EVENTTYPE>(CDKDMX_EVENT_SEEK_TAKEN);
  }));
  // The seek taken clears the end state; the read reaching the file's end sets it again.
  OMX_U32 end = 0;
  for (int i = 0; i < 500 && end == 0; ++i) {
    usleep(10000);
    ASSERT_EQ(g.dmx.h->GetConfig(g.dmx.h, static_cast<OMX_INDEXTYPE>(CDKDMX_INDEX_EOF_STATE), &end), OMX_ErrorNone);
  }
  ASSERT_NE(end, 0u) << "the rest of the file was not read";
  ASSERT_EQ(set_float(CDKDMX_INDEX_SPEED, 1.0f), OMX_ErrorNone);
  g.video.SetGate(true);
  g.pcm.SetGate(true);
  ASSERT_TRUE(g.video.WaitEos());
  ASSERT_TRUE(g.pcm.WaitEos());

  auto from_restart = [](const std::vector<Seen>& all, size_t before) {
    for (size_t i = before; i < all.size(); ++i)
      if (all[i].flags & OMX_BUFFERFLAG_SYNCFRAME)
        return std::vector<Seen>(all.begin() + static_cast<long>(i), all.end());
    return std::vector<Seen>{};
  };
  const std::vector<Seen> v = from_restart(g.video.Copy(), video_before);
  const std::vector<Seen> a = from_restart(g.audio_in.Copy(), audio_before);
  ASSERT_FALSE(v.empty()) << "no frame carries the restart";
  ASSERT_FALSE(a.empty()) << "no sound after the seek";
  ExpectSameSamples(Filled(v), OfKind(samples, CDMX_PACKET_VIDEO, static_cast<int32_t>(v.front().time / 1000)));
  ExpectSameSamples(Filled(a), OfKind(samples, CDMX_PACKET_AUDIO, static_cast<int32_t>(a.front().time / 1000)));
  EXPECT_NEAR(static_cast<double>(a.front().time), static_cast<double>(v.front().time), 100000.0);
  g.Stop();
}

// ---- The component's own rules ------------------------------------------------------

TEST(Demuxer, OneInstanceAtATimeAndARefusalLeavesTheCountAlone) {
  omxtest::Handle first;
  ASSERT_EQ(omx_cdkdmx_component_Create(first.h, const_cast<char*>(OMX_CDKDMX_COMPONENT_NAME)), OMX_ErrorNone);
  for (int i = 0; i < 2; ++i) {
    omxtest::Handle second;
    EXPECT_EQ(omx_cdkdmx_component_Create(second.h, const_cast<char*>(OMX_CDKDMX_COMPONENT_NAME)),
              OMX_ErrorInsufficientResources);
  }
  first.h->ComponentDeInit(first.h);
  first.h->pComponentPrivate = nullptr;
  omxtest::Handle third;
  EXPECT_EQ(omx_cdkdmx_component_Create(third.h, const_cast<char*>(OMX_CDKDMX_COMPONENT_NAME)), OMX_ErrorNone);
}

TEST(Demuxer, ParametersNamesAndSeekPort) {
  omxtest::Handle d;
  ASSERT_EQ(omx_cdkdmx_component_Create(d.h, const_cast<char*>(OMX_CDKDMX_COMPONENT_NAME)), OMX_ErrorNone);
  OMX_INDEXTYPE index;
  EXPECT_EQ(d.h->GetExtensionIndex(d.h, const_cast<char*>("OMX.zel.index.param.parser.inputfilename"), &index),
            OMX_ErrorNone);
  EXPECT_EQ(static_cast<OMX_U32>(index), 0xff000002u);
  EXPECT_EQ(d.h->GetExtensionIndex(d.h, const_cast<char*>("OMX.zel.index.param.parser.mediainfo"), &index),
            OMX_ErrorNone);
  EXPECT_EQ(static_cast<OMX_U32>(index), 0x7f000002u);
  EXPECT_EQ(d.h->GetExtensionIndex(d.h, const_cast<char*>("OMX.zel.nothing"), &index), OMX_ErrorBadParameter);

  const std::string name(2000, 'n');
  ASSERT_EQ(d.h->SetParameter(d.h, static_cast<OMX_INDEXTYPE>(0xff000002), const_cast<char*>(name.c_str())),
            OMX_ErrorNone);
  auto* p = static_cast<omx_cdkdmx_component_PrivateType*>(d.h->pComponentPrivate);
  EXPECT_EQ(std::string(p->file_name), name);
  char answer[32] = {};
  ASSERT_EQ(d.h->GetParameter(d.h, static_cast<OMX_INDEXTYPE>(0xff000002), answer), OMX_ErrorNone);
  EXPECT_STREQ(answer, "still no filename");

  OMX_TIME_CONFIG_TIMESTAMPTYPE t{};
  setHeader(&t, sizeof t);
  t.nPortIndex = 1;
  EXPECT_EQ(d.h->SetConfig(d.h, OMX_IndexConfigTimePosition, &t), OMX_ErrorBadPortIndex);
  t.nPortIndex = 7;
  EXPECT_EQ(d.h->SetConfig(d.h, OMX_IndexConfigTimePosition, &t), OMX_ErrorBadPortIndex);

  OMX_U32 type = CDK_CONTAINER_MP4;
  ASSERT_EQ(d.h->SetParameter(d.h, static_cast<OMX_INDEXTYPE>(CDKDMX_INDEX_CONTAINER), &type), OMX_ErrorNone);
  EXPECT_EQ(p->splitter, 1u);
  type = CDK_CONTAINER_WAV;
  ASSERT_EQ(d.h->SetParameter(d.h, static_cast<OMX_INDEXTYPE>(CDKDMX_INDEX_CONTAINER), &type), OMX_ErrorNone);
  EXPECT_EQ(p->splitter, 0u);
}

// A file without a decodable video cannot start while the video port is on.
TEST(Demuxer, NoVideoCodecWithTheVideoPortEnabledFailsTheStart) {
  omxtest::Client client;
  playertest::OpenDemux demux(audiotest::fixture("pcm16_stereo.wav"), CDK_CONTAINER_WAV);
  ASSERT_EQ(demux.result, 0);
  omxtest::Handle d;
  ASSERT_EQ(omx_cdkdmx_component_Create(d.h, const_cast<char*>(OMX_CDKDMX_COMPONENT_NAME)), OMX_ErrorNone);
  client.Attach(d.h);
  ASSERT_EQ(d.h->SetParameter(d.h, static_cast<OMX_INDEXTYPE>(CDKDMX_INDEX_STREAM_INFO), &demux.info), OMX_ErrorNone);
  OMX_U32 type = CDK_CONTAINER_WAV;
  ASSERT_EQ(d.h->SetParameter(d.h, static_cast<OMX_INDEXTYPE>(CDKDMX_INDEX_CONTAINER), &type), OMX_ErrorNone);
  for (OMX_U32 port : {1u, 2u}) {
    ASSERT_EQ(d.h->SendCommand(d.h, OMX_CommandPortDisable, port, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(d.h, OMX_CommandPortDisable, port));
  }
  ASSERT_EQ(d.h->SendCommand(d.h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  OMX_PARAM_PORTDEFINITIONTYPE def{};
  setHeader(&def, sizeof def);
  def.nPortIndex = 0;
  ASSERT_EQ(d.h->GetParameter(d.h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  std::vector<OMX_BUFFERHEADERTYPE*> own;
  for (OMX_U32 i = 0; i < def.nBufferCountActual; ++i) {
    OMX_BUFFERHEADERTYPE* b = nullptr;
    ASSERT_EQ(d.h->AllocateBuffer(d.h, &b, 0, nullptr, def.nBufferSize), OMX_ErrorNone);
    own.push_back(b);
  }
  ASSERT_TRUE(client.WaitCmd(d.h, OMX_CommandStateSet, OMX_StateIdle));
  ASSERT_EQ(d.h->SendCommand(d.h, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
  EXPECT_TRUE(client.WaitError(d.h, OMX_ErrorFormatNotDetected));
  usleep(20000);
  OMX_STATETYPE st;
  d.h->GetState(d.h, &st);
  EXPECT_EQ(st, OMX_StateIdle);
  ASSERT_EQ(d.h->SendCommand(d.h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
  for (OMX_BUFFERHEADERTYPE* b : own) d.h->FreeBuffer(d.h, 0, b);
  EXPECT_TRUE(client.WaitCmd(d.h, OMX_CommandStateSet, OMX_StateLoaded));
}

}  // namespace

namespace {

// Direct mode: the audio buffer performs the seek of an audio file, and the
// first sample from the new place restarts the decoder.
TEST(Demuxer, AnAudioFileSeeksAndTheDecoderRestartsThere) {
  Graph g;
  g.Build(audiotest::fixture("cbr128.mp3"), CDK_CONTAINER_WAV, false);
  const OMX_TICKS target = OMX_TICKS{g.demux->info.m_iDuration} * 1000 / 2;
  ASSERT_GT(target, 0);
  g.pcm.SetGate(false);
  g.Play();
  ASSERT_TRUE(g.audio_in.WaitFor([](const std::vector<Seen>& v) { return v.size() >= 2; }));
  const size_t before = g.audio_in.Size();
  g.Seek(target);
  g.pcm.SetGate(true);
  ASSERT_TRUE(g.pcm.WaitEos());
  const std::vector<Seen> a = g.audio_in.Copy();
  size_t first = a.size();
  for (size_t i = before; i < a.size(); ++i)
    if (a[i].flags & OMX_BUFFERFLAG_SYNCFRAME) {
      first = i;
      break;
    }
  ASSERT_LT(first, a.size()) << "no restart after the seek";
  EXPECT_NEAR(static_cast<double>(a[first].time), static_cast<double>(target), 100000.0);
  for (size_t i = before; i < first; ++i) EXPECT_LT(a[i].time, target) << i;
  EXPECT_TRUE(SeekReported(g, 0, 0));
  // After the end the audio port's ends of stream are counted (the end state
  // is cleared first, as the client does; the demuxer may send its end again
  // before it takes the seek).
  OMX_U32 no_end = 0;
  ASSERT_EQ(g.dmx.h->SetConfig(g.dmx.h, static_cast<OMX_INDEXTYPE>(CDKDMX_INDEX_EOF_STATE), &no_end), OMX_ErrorNone);
  g.Seek(target);
  EXPECT_TRUE(g.client.WaitFor([&](const omxtest::Event& e) {
    return e.component == g.dmx.h && e.event == static_cast<OMX_EVENTTYPE>(CDKDMX_EVENT_SEEK_TAKEN) && e.data1 == 0 &&
           e.data2 >= 1;
  }));
  g.Stop();
}

}  // namespace
