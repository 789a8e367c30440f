// The recorder's capture pipeline: the ALSA source tunnelled to the audio
// encoder on the board's PCM device, which hears a WAV file made by sox.
// Each case captures kCaptureSeconds of sound, ends the stream as the client
// does (end parameter to both), puts the header of event 7 over the room the
// first output kept, and judges the file with sox and ffmpeg.
#include <math.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board/sound.h"
#include "media/record/audioenc/aenc_lib.h"
#include "media/record/audioenc/cdk_aenc.h"
#include "omx/omx_vendor.h"
#include "recorder/components/omx_alsasrc_component.h"
#include "recorder/components/omx_cdkaenc_component.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "tests/audio_capture/capture_graph.h"
#include "tests/audio_capture/wav_file.h"
#include "tests/cdk/cdk_test_hooks.h"
#include "tests/support/board_root.h"
#include "tests/support/run_tool.h"

namespace {

// The configuration record's camera count (the encoder's outputs) and
// recording channel count.
void zeltest_set_counts(OMX_U32 cameras, OMX_U32 channels) {
  ZEL_Camera_Config_Set_Default();
  ZEL_Camera_Config_Set_Camera_Count(static_cast<int32_t>(cameras));
  ZEL_Camera_Config_Set_Channel_Count(static_cast<int32_t>(channels));
}

using audiotest::CaptureClient;
using audiotest::ClientBuffers;
using audiotest::Done;
using audiotest::Recorded;
using omxtest::Handle;
using Clock = std::chrono::steady_clock;

// The length of every capture: the frame count must hold to 1 % over it.
constexpr double kCaptureSeconds = 10.0;

OMX_PTR value(OMX_U32 v) { return reinterpret_cast<OMX_PTR>(static_cast<uintptr_t>(v)); }

struct Codec {
  const char* name;
  OMX_U32 format_tag;
  OMX_U32 rate_index;  // the WAVE rate table's row
  unsigned rate, channels;
};

struct Result {
  std::string wav;     // the finished file
  double seconds = 0;  // from AlsaStart to the end parameter
  double stamped = 0;  // from the first output's time stamp to the last's (with data)
  std::vector<Recorded> events;
};

class CapturePipeline : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    hooks_ = cdktest::libc_hooks();
    cdktest::open_core(&hooks_);
    zeltest_set_counts(1, 1);
    ASSERT_EQ(board_mkdirs("/mnt/SD0"), 0);
  }

  // Captures through source and encoder; the input file is made first.
  Result Capture(const Codec& c, double seconds) {
    Result r;
    input_ = board_path("/mnt/SD0/mic.wav");
    EXPECT_TRUE(audiotest::MakeInputWav(input_, c.rate, c.channels, seconds + 3));
    // sox encodes a law from the law's own linear resolution, rounding to it
    // first; on that resolution its codes are those of a 16-bit coder.
    if (c.format_tag == AENC_TAG_ALAW || c.format_tag == AENC_TAG_MULAW) {
      EXPECT_TRUE(audiotest::QuantizeWav(input_));
    }
    EXPECT_EQ(board_sound_set_pcm({"/mnt/SD0/mic.wav", board::sound::PcmFault::None, {}}), 0);

    Handle src, enc;
    EXPECT_EQ(omx_alsasrc_component_Constructor(src.h, const_cast<char*>(OMX_ALSASRC_COMPONENT_NAME)), OMX_ErrorNone);
    EXPECT_EQ(omx_cdkaenc_component_Constructor(enc.h, const_cast<char*>(OMX_CDKAENC_COMPONENT_NAME)), OMX_ErrorNone);
    client_.Attach(src.h);
    client_.Attach(enc.h);
    EXPECT_EQ(OMX_SetupTunnel(src.h, 0, enc.h, 0), OMX_ErrorNone);

    EXPECT_EQ(enc.h->SetConfig(enc.h, OMX_IndexVendorConfigAudioCodecType, value(CDK_AENC_TYPE_WAVE)), OMX_ErrorNone);
    EXPECT_EQ(enc.h->SetConfig(enc.h, OMX_IndexVendorConfigWaveFormatTag, value(c.format_tag)), OMX_ErrorNone);
    EXPECT_EQ(enc.h->SetConfig(enc.h, OMX_IndexVendorConfigAudioChannelHint, value(c.channels)), OMX_ErrorNone);
    EXPECT_EQ(enc.h->SetConfig(enc.h, OMX_IndexVendorConfigAudioRateIndex, value(c.rate_index)), OMX_ErrorNone);
    OMX_AUDIO_PARAM_PCMMODETYPE pcm{};
    setHeader(&pcm, sizeof pcm);
    EXPECT_EQ(src.h->GetParameter(src.h, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorNone);
    pcm.nChannels = c.channels;
    pcm.nSamplingRate = c.rate;
    EXPECT_EQ(src.h->SetConfig(src.h, OMX_IndexVendorConfigPcmFormat, &pcm), OMX_ErrorNone);

    ClientBuffers out;
    Go({src.h, enc.h}, OMX_StateIdle, [&] { out.Allocate(enc.h, 1); });
    client_.SetRefill(true);
    Go({src.h, enc.h}, OMX_StateExecuting, [] {});
    for (OMX_BUFFERHEADERTYPE* h : out.headers) EXPECT_EQ(enc.h->FillThisBuffer(enc.h, h), OMX_ErrorNone);

    OMX_U32 start = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(src.h->SetConfig(src.h, OMX_IndexVendorConfigSetAlsaStart, &start), OMX_ErrorNone);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    OMX_U32 end = 1;
    EXPECT_EQ(src.h->SetParameter(src.h, OMX_IndexVendorParamEncEnd, &end), OMX_ErrorNone);
    EXPECT_EQ(enc.h->SetParameter(enc.h, OMX_IndexVendorParamEncEnd, &end), OMX_ErrorNone);
    EXPECT_TRUE(client_.WaitFor([&](const Recorded& e) {
      return e.component == enc.h && e.event == OMX_EventDynamicResourcesAvailable && !e.payload.empty();
    }));
    EXPECT_TRUE(client_.WaitFor([&](const Recorded& e) {
      return e.component == enc.h && e.event == OMX_EventBufferFlag;
    }));

    client_.SetRefill(false);
    Go({src.h, enc.h}, OMX_StateIdle, [] {});
    Go({src.h, enc.h}, OMX_StateLoaded, [&] { out.Free(); });

    r.events = client_.Events();
    std::string header;
    for (const Recorded& e : r.events)
      if (e.component == enc.h && e.event == OMX_EventDynamicResourcesAvailable && !e.payload.empty())
        header = e.payload;
    OMX_TICKS first = -1, last = -1;
    for (const Done& d : client_.TakeDone()) {
      if (d.component != enc.h || d.data.empty()) continue;
      r.wav += d.data;
      if (first < 0) first = d.stamp;
      last = d.stamp;
    }
    r.stamped = static_cast<double>(last - first) / 1000.0;
    EXPECT_FALSE(header.empty());
    // The first output kept zeros where the header goes.
    EXPECT_GE(r.wav.size(), header.size());
    EXPECT_EQ(r.wav.substr(0, header.size()), std::string(header.size(), '\0'));
    r.wav.replace(0, header.size(), header);
    return r;
  }

  // Sends a state command to every component, runs between() (buffer
  // allocation or release), waits for every completion.
  void Go(const std::vector<OMX_COMPONENTTYPE*>& order, OMX_STATETYPE target, const std::function<void()>& between) {
    std::vector<size_t> before;
    for (OMX_COMPONENTTYPE* h : order) before.push_back(client_.CmdCount(h, OMX_CommandStateSet, target));
    for (OMX_COMPONENTTYPE* h : order)
      ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, target, nullptr), OMX_ErrorNone);
    between();
    for (size_t i = 0; i < order.size(); ++i)
      ASSERT_TRUE(client_.WaitCmd(order[i], OMX_CommandStateSet, target, before[i] + 1)) << target;
  }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::string path = root.dir() + "/" + name;
    root.write_file("/" + name, bytes);
    return path;
  }

  // The stream as sox decodes it (16-bit samples); ffmpeg must accept it
  // without a complaint too and, for the exact codecs, agree.
  std::vector<int16_t> Decode(const std::string& path, std::vector<int16_t>* by_ffmpeg_out = nullptr) {
    std::string raw = root.dir() + "/decoded.raw";
    zeltest::ToolOptions o;
    o.err = zeltest::ToolErr::capture;
    zeltest::ToolResult s =
        zeltest::run_tool({"sox", "-V1", path, "-t", "raw", "-e", "signed-integer", "-b", "16", raw}, o);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.err, "");
    std::vector<int16_t> by_sox = audiotest::Samples(audiotest::ReadAll(raw));
    zeltest::ToolResult f =
        zeltest::run_tool({"ffmpeg", "-v", "error", "-y", "-i", path, "-f", "s16le", "-acodec", "pcm_s16le", raw}, o);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.err, "");
    std::vector<int16_t> by_ffmpeg = audiotest::Samples(audiotest::ReadAll(raw));
    if (by_ffmpeg_out)
      *by_ffmpeg_out = by_ffmpeg;
    else
      EXPECT_TRUE(by_sox == by_ffmpeg) << by_sox.size() << " vs " << by_ffmpeg.size();
    return by_sox;
  }

  // sox's own encoding of the input in a G.711 law, decoded again.
  std::vector<int16_t> SoxLaw(const char* encoding) {
    std::string law = root.dir() + "/law.wav";
    zeltest::ToolResult r = zeltest::run_tool({"sox", "-D", input_, "-e", encoding, law});  // -D: no dither
    EXPECT_EQ(r.status, 0);
    return Decode(law);
  }

  std::vector<int16_t> Input() { return audiotest::Samples(audiotest::ReadWav(input_).data); }

  // The stream's frames against the clock. The outputs carry the time
  // stamps of their PCM buffers, taken before each read: from the first to
  // the last, the stream holds rate x that time, plus the last read, less
  // the partial frame the encoder still held. That must hold to 1 %. (What
  // the end of a stream drops by design, the read in flight and the buffers
  // queued at the encoder, is outside the stamped span.) The capture's own
  // length (AlsaStart to the end) bounds it from above.
  void ExpectFrames(size_t frames, const Codec& c, const Result& r, size_t encoder_frame) {
    const double read = static_cast<double>(OMX_ALSASRC_READ_BYTES) / (2 * c.channels);
    const double expected = c.rate * r.stamped + read;
    EXPECT_GE(static_cast<double>(frames), (expected - encoder_frame) * 0.99) << c.name << " " << r.stamped;
    EXPECT_LE(static_cast<double>(frames), expected * 1.01) << c.name << " " << r.stamped;
    EXPECT_LE(static_cast<double>(frames), c.rate * r.seconds * 1.01 + read) << c.name;
    EXPECT_GE(r.stamped, r.seconds * 0.8) << c.name;  // the stream spans the capture
  }

  void ExpectSampleExact(const Codec& c, const std::vector<int16_t>& got, const std::vector<int16_t>& reference,
                         const Result& r) {
    ASSERT_EQ(got.size() % c.channels, 0u);
    ASSERT_LE(got.size(), reference.size());
    ExpectFrames(got.size() / c.channels, c, r, 2048);
    size_t mismatches = 0;
    std::vector<int16_t> in = Input();
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != reference[i] && mismatches < 10)
        ADD_FAILURE() << c.name << " sample " << i << ": " << got[i] << " vs " << reference[i] << " (input " << in[i]
                      << ")";
      mismatches += got[i] != reference[i];
    }
    EXPECT_EQ(mismatches, 0u) << c.name;
  }

  cdk_callback_t hooks_;
  CaptureClient client_;
  std::string input_;
};

class LinearAndG711 : public CapturePipeline, public ::testing::WithParamInterface<Codec> {};

TEST_P(LinearAndG711, CapturedStreamDecodesToTheInput) {
  const Codec c = GetParam();
  Result r = Capture(c, kCaptureSeconds);
  audiotest::Wav w = audiotest::ParseWav(r.wav);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.format_tag, c.format_tag);
  EXPECT_EQ(w.channels, c.channels);
  EXPECT_EQ(w.rate, cdk_aenc_wave_rate(static_cast<int32_t>(c.rate_index)));
  EXPECT_EQ(w.data_size_field, w.data.size());
  std::vector<int16_t> got = Decode(WriteFile("capture.wav", r.wav));
  if (c.format_tag == AENC_TAG_PCM)
    ExpectSampleExact(c, got, Input(), r);
  else
    ExpectSampleExact(c, got, SoxLaw(c.format_tag == AENC_TAG_ALAW ? "a-law" : "u-law"), r);
}

// The WAVE rate table has no 48000 Hz row: the stereo case takes the row
// the table gives for any other index, so its header states 44100 Hz while
// the samples are those captured at 48000 Hz.
INSTANTIATE_TEST_SUITE_P(Codecs, LinearAndG711,
                         ::testing::Values(Codec{"pcm_8k_mono", AENC_TAG_PCM, 1, 8000, 1},
                                           Codec{"alaw_8k_mono", AENC_TAG_ALAW, 1, 8000, 1},
                                           Codec{"mulaw_8k_mono", AENC_TAG_MULAW, 1, 8000, 1},
                                           Codec{"pcm_48k_stereo", AENC_TAG_PCM, 5, 48000, 2}),
                         [](const ::testing::TestParamInfo<Codec>& i) { return std::string(i.param.name); });

TEST_F(CapturePipeline, MsAdpcmDecodesWithinTheCodecsAccuracy) {
  const Codec c{"msadpcm_8k_mono", AENC_TAG_MSADPCM, 1, 8000, 1};
  Result r = Capture(c, kCaptureSeconds);
  audiotest::Wav w = audiotest::ParseWav(r.wav);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.format_tag, AENC_TAG_MSADPCM);
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.rate, 8000u);
  EXPECT_EQ(w.data.size() % 256, 0u);  // whole 256-byte blocks
  std::vector<int16_t> by_ffmpeg;
  std::vector<int16_t> got = Decode(WriteFile("capture.wav", r.wav), &by_ffmpeg);
  std::vector<int16_t> in = Input();
  ASSERT_EQ(got.size(), w.data.size() / 256 * 500);  // 500 samples a block
  ASSERT_EQ(by_ffmpeg.size(), got.size());
  ASSERT_LE(got.size(), in.size());
  ExpectFrames(got.size(), c, r, 500);
  auto snr = [&](const std::vector<int16_t>& d) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < d.size(); ++i) {
      signal += static_cast<double>(in[i]) * in[i];
      noise += static_cast<double>(d[i] - in[i]) * (d[i] - in[i]);
    }
    return 10 * log10(signal / (noise > 0 ? noise : 1));
  };
  // 4-bit ADPCM of a sweep under noise keeps about 25 dB; the two decoders
  // round the prediction differently and land a little apart.
  EXPECT_GT(snr(got), 20.0);
  EXPECT_GT(snr(by_ffmpeg), 20.0);
}

}  // namespace
