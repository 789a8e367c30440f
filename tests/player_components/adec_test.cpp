// The audio decoder driven by the test as a client: it queues compressed
// inputs and empty outputs itself and looks at every output that comes back.
#include <unistd.h>

#include <cmath>
#include <map>

#include "media/audio/adec_meter.h"
#include "media/demux/cdk_adec.h"
#include "tests/audio_glue/audio_support.h"
#include "tests/player_components/player_graph.h"

namespace {

// The decoder with client-allocated buffers on both ports.
class Adec : public ::testing::Test {
 protected:
  static OMX_ERRORTYPE OnEvent(OMX_HANDLETYPE, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2, OMX_PTR) {
    auto* self = static_cast<Adec*>(app);
    std::lock_guard<std::mutex> lock(self->m_);
    self->events_.push_back({e, d1, d2});
    self->cv_.notify_all();
    return OMX_ErrorNone;
  }
  static OMX_ERRORTYPE OnEmptyDone(OMX_HANDLETYPE, OMX_PTR app, OMX_BUFFERHEADERTYPE* b) {
    auto* self = static_cast<Adec*>(app);
    std::lock_guard<std::mutex> lock(self->m_);
    self->free_inputs_.push_back(b);
    ++self->inputs_done_;
    self->cv_.notify_all();
    return OMX_ErrorNone;
  }
  static OMX_ERRORTYPE OnFillDone(OMX_HANDLETYPE h, OMX_PTR app, OMX_BUFFERHEADERTYPE* b) {
    auto* self = static_cast<Adec*>(app);
    {
      std::lock_guard<std::mutex> lock(self->m_);
      self->outputs_.push_back({b->nFlags, b->nTimeStamp, b->nStreamError, b->fPlaySpeed,
                                std::vector<uint8_t>(b->pBuffer, b->pBuffer + b->nFilledLen)});
      self->cv_.notify_all();
    }
    b->nFilledLen = 0;
    b->nFlags = 0;
    auto* c = static_cast<OMX_COMPONENTTYPE*>(h);
    c->FillThisBuffer(c, b);
    return OMX_ErrorNone;
  }

  struct Ev {
    OMX_EVENTTYPE e;
    OMX_U32 d1, d2;
  };

  bool Wait(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, omxtest::kWait, pred);
  }
  bool WaitCmd(OMX_STATETYPE s) {
    return Wait([&] {
      for (const Ev& e : events_)
        if (e.e == OMX_EventCmdComplete && e.d1 == OMX_CommandStateSet && e.d2 == static_cast<OMX_U32>(s)) return true;
      return false;
    });
  }

  // Stream information of a WAVE-format PCM stream.
  static cdmx_info_t PcmInfo(int32_t rate, int32_t channels) {
    cdmx_info_t info{};
    info.m_sAudioInfo.m_iFormatId = 1;
    info.m_sAudioInfo.m_iSamplePerSec = rate;
    info.m_sAudioInfo.m_iChannels = channels;
    info.m_sAudioInfo.m_iBitsPerSample = 16;
    info.m_sAudioInfo.m_iBlockAlign = 2 * channels;
    return info;
  }

  void Start(const cdmx_info_t& info) {
    audiotest::core(1);
    ASSERT_EQ(omx_cdkadec_component_Create(h_.h, const_cast<char*>(OMX_CDKADEC_COMPONENT_NAME)), OMX_ErrorNone);
    callbacks_.EventHandler = OnEvent;
    callbacks_.EmptyBufferDone = OnEmptyDone;
    callbacks_.FillBufferDone = OnFillDone;
    ASSERT_EQ(h_.h->SetCallbacks(h_.h, &callbacks_, this), OMX_ErrorNone);
    ASSERT_EQ(h_.h->SetParameter(h_.h, static_cast<OMX_INDEXTYPE>(CDKADEC_INDEX_STREAM_INFO),
                                 const_cast<cdmx_info_t*>(&info)),
              OMX_ErrorNone);
    OMX_U32 config[40] = {};
    config[33] = CDK_CONTAINER_WAV;
    config[38] = 1;  // failure tolerance
    ASSERT_EQ(h_.h->SetParameter(h_.h, static_cast<OMX_INDEXTYPE>(CDKADEC_INDEX_CONTAINER), config), OMX_ErrorNone);
    ASSERT_EQ(h_.h->SetParameter(h_.h, static_cast<OMX_INDEXTYPE>(CDKADEC_INDEX_FAIL_TOLERANCE), config),
              OMX_ErrorNone);
    ASSERT_EQ(h_.h->SendCommand(h_.h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    for (OMX_U32 port : {0u, 1u})
      for (int i = 0; i < 4; ++i) {
        OMX_BUFFERHEADERTYPE* b = nullptr;
        ASSERT_EQ(h_.h->AllocateBuffer(h_.h, &b, port, nullptr, CDKADEC_BUFFER_SIZE), OMX_ErrorNone);
        (port == 0 ? free_inputs_ : outputs_buffers_).push_back(b);
      }
    ASSERT_TRUE(WaitCmd(OMX_StateIdle));
    ASSERT_EQ(h_.h->SendCommand(h_.h, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(WaitCmd(OMX_StateExecuting));
    for (OMX_BUFFERHEADERTYPE* b : outputs_buffers_) ASSERT_EQ(h_.h->FillThisBuffer(h_.h, b), OMX_ErrorNone);
  }

  // A stream beside H.264 video, started with the wait for the video on.
  void StartWaitingForTheVideo(int32_t channels) {
    cdmx_info_t info = PcmInfo(8000, channels);
    info.m_sVideoInfo.m_iFourCC = 0x34363248;  // "H264"
    info.m_sVideoInfo.m_iFrameRate = 30000;
    Start(info);
    OMX_U32 on = 1;
    ASSERT_EQ(h_.h->SetConfig(h_.h, static_cast<OMX_INDEXTYPE>(CDKADEC_INDEX_WAIT_SYNC), &on), OMX_ErrorNone);
  }
  // The time at which the pictures resume after the hold.
  void SetVideoResume(OMX_S64 resume) {
    ASSERT_EQ(h_.h->SetConfig(h_.h, static_cast<OMX_INDEXTYPE>(CDKADEC_INDEX_VIDEO_RESUME), &resume), OMX_ErrorNone);
  }

  // Queues one input; waits for a free input header first.
  void Feed(const std::vector<uint8_t>& bytes, OMX_U32 flags, OMX_TICKS time) {
    OMX_BUFFERHEADERTYPE* b = nullptr;
    ASSERT_TRUE(Wait([&] { return !free_inputs_.empty(); }));
    {
      std::lock_guard<std::mutex> lock(m_);
      b = free_inputs_.back();
      free_inputs_.pop_back();
    }
    ASSERT_LE(bytes.size(), b->nAllocLen);
    memcpy(b->pBuffer, bytes.data(), bytes.size());
    b->nFilledLen = static_cast<OMX_U32>(bytes.size());
    b->nOffset = 0;
    b->nFlags = flags;
    b->nTimeStamp = time;
    b->fPlaySpeed = 1.0f;
    b->nStreamError = 0;
    ASSERT_EQ(h_.h->EmptyThisBuffer(h_.h, b), OMX_ErrorNone);
  }
  bool WaitInputsDone(int n) {
    return Wait([&] { return inputs_done_ >= n; });
  }
  std::vector<playertest::Seen> Outputs() {
    std::lock_guard<std::mutex> lock(m_);
    return outputs_;
  }
  bool WaitOutputBytes(size_t n) {
    return Wait([&] {
      size_t total = 0;
      for (const auto& o : outputs_) total += o.bytes.size();
      return total >= n;
    });
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Ev> events_;
  std::vector<OMX_BUFFERHEADERTYPE*> free_inputs_;
  std::vector<OMX_BUFFERHEADERTYPE*> outputs_buffers_;
  std::vector<playertest::Seen> outputs_;
  int inputs_done_ = 0;
  OMX_CALLBACKTYPE callbacks_{};
  omxtest::Handle h_;
};

std::vector<uint8_t> Samples16(const std::vector<int16_t>& s) {
  std::vector<uint8_t> b(s.size() * 2);
  memcpy(b.data(), s.data(), b.size());
  return b;
}

std::vector<int16_t> Values(const std::vector<playertest::Seen>& outs) {
  std::vector<int16_t> v;
  for (const auto& o : outs) {
    const size_t at = v.size();
    v.resize(at + o.bytes.size() / 2);
    memcpy(v.data() + at, o.bytes.data(), o.bytes.size() / 2 * 2);
  }
  return v;
}

TEST_F(Adec, MonoComesOutAsTwoEqualChannelsAndTheAnnouncedFormatIsTheDeliveredOne) {
  Start(PcmInfo(8000, 1));
  std::vector<int16_t> mono(800);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<int16_t>(i * 37 - 9000);
  Feed(Samples16(mono), OMX_BUFFERFLAG_STARTTIME, 5000);
  ASSERT_TRUE(WaitOutputBytes(mono.size() * 4));
  const std::vector<int16_t> got = Values(Outputs());
  ASSERT_EQ(got.size(), mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i) {
    ASSERT_EQ(got[2 * i], mono[i]) << i;
    ASSERT_EQ(got[2 * i + 1], mono[i]) << i;
  }
  EXPECT_EQ(Outputs().front().time, 5000);
  OMX_AUDIO_PARAM_PCMMODETYPE pcm{};
  setHeader(&pcm, sizeof pcm);
  ASSERT_EQ(h_.h->GetParameter(h_.h, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorNone);
  EXPECT_EQ(pcm.nChannels, 2u);
  EXPECT_EQ(pcm.nSamplingRate, 8000u);
  EXPECT_EQ(pcm.nBitPerSample, 16u);
  EXPECT_EQ(pcm.eEndian, OMX_EndianLittle);
}

// Recordings hold mono PCM in packets of 8192 bytes, more than one decode
// takes: each input stays while its staged bytes decode, and nothing of the
// buffer past its bytes (here a filler) may join the stream.
TEST_F(Adec, PacketsLargerThanADecodeComeOutWholeAndInOrder) {
  Start(PcmInfo(8000, 1));
  {
    std::lock_guard<std::mutex> lock(m_);
    for (OMX_BUFFERHEADERTYPE* b : free_inputs_) memset(b->pBuffer, 0x5a, b->nAllocLen);
  }
  std::vector<int16_t> mono(4096 * 5);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<int16_t>(i * 7919 + 13);
  for (int k = 0; k < 5; ++k) {
    const std::vector<int16_t> packet(mono.begin() + k * 4096, mono.begin() + (k + 1) * 4096);
    Feed(Samples16(packet), k == 0 ? OMX_BUFFERFLAG_STARTTIME : 0, k * 512000);
  }
  ASSERT_TRUE(WaitOutputBytes(mono.size() * 4));
  const std::vector<int16_t> got = Values(Outputs());
  ASSERT_EQ(got.size(), mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i) ASSERT_EQ(got[2 * i], mono[i]) << "sample " << i;
}

TEST_F(Adec, TheSecondLanguageOfADualMonoStreamGoesToBothSides) {
  Start(PcmInfo(8000, 2));
  OMX_U32 mode[40] = {};
  mode[36] = 2;
  ASSERT_EQ(h_.h->SetConfig(h_.h, static_cast<OMX_INDEXTYPE>(CDKADEC_INDEX_MULTI_LANGUAGE), mode), OMX_ErrorNone);
  std::vector<int16_t> stereo(1000);
  for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = static_cast<int16_t>(i % 2 ? 3000 + i : -100 - i);
  Feed(Samples16(stereo), OMX_BUFFERFLAG_STARTTIME, 0);
  ASSERT_TRUE(WaitOutputBytes(stereo.size() * 2));
  const std::vector<int16_t> got = Values(Outputs());
  ASSERT_EQ(got.size(), stereo.size());
  for (size_t j = 0; j < stereo.size() / 2; ++j) {
    ASSERT_EQ(got[2 * j], stereo[2 * j + 1]) << j;
    ASSERT_EQ(got[2 * j + 1], stereo[2 * j + 1]) << j;
  }
}

TEST_F(Adec, DecodeOnlyInputsAreConsumedWithoutPcm) {
  Start(PcmInfo(8000, 2));
  std::vector<int16_t> stereo(400, 1234);
  Feed(Samples16(stereo), OMX_BUFFERFLAG_STARTTIME | OMX_BUFFERFLAG_DECODEONLY, 0);
  Feed(Samples16(stereo), OMX_BUFFERFLAG_DECODEONLY, 25000);
  ASSERT_TRUE(WaitInputsDone(2));
  std::vector<int16_t> tail(200, -5);
  Feed(Samples16(tail), 0, 50000);
  ASSERT_TRUE(WaitOutputBytes(tail.size() * 2));
  EXPECT_EQ(Values(Outputs()), tail);
}

// One input larger than an output: the outputs that decode its rest carry
// times advanced by the duration of each.
TEST_F(Adec, InterpolatedTimesAdvanceByEachOutputsDuration) {
  Start(PcmInfo(8000, 2));
  OMX_U32 on = 1;
  ASSERT_EQ(h_.h->SetConfig(h_.h, static_cast<OMX_INDEXTYPE>(CDKADEC_INDEX_INTERPOLATE), &on), OMX_ErrorNone);
  std::vector<int16_t> big(CDKADEC_BUFFER_SIZE / 2 - 1000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<int16_t>(i);
  constexpr OMX_TICKS kT = 1000000;
  Feed(Samples16(big), OMX_BUFFERFLAG_STARTTIME, kT);
  ASSERT_TRUE(WaitOutputBytes(big.size() * 2));
  const auto outs = Outputs();
  ASSERT_GE(outs.size(), 2u);
  EXPECT_EQ(Values(outs), big);
  OMX_TICKS want = kT;
  for (size_t k = 0; k < outs.size(); ++k) {
    if (k > 0) want += static_cast<OMX_TICKS>(outs[k].bytes.size() / 4) * 1000 / 8000 * 1000;
    EXPECT_EQ(outs[k].time, want) << k;
  }
}

// A stream no decoder takes ends at its first input, with the error word.
TEST_F(Adec, ADecoderThatCannotOpenEndsTheAudioWithTheErrorWord) {
  cdmx_info_t info = PcmInfo(8000, 2);
  info.m_sAudioInfo.m_iFormatId = 0x1234;
  Start(info);
  Feed(std::vector<uint8_t>(64, 1), OMX_BUFFERFLAG_STARTTIME, 0);
  ASSERT_TRUE(Wait([&] {
    for (const auto& o : outputs_)
      if (o.flags & OMX_BUFFERFLAG_EOS) return true;
    return false;
  }));
  const auto outs = Outputs();
  EXPECT_EQ(outs.back().error, CDKADEC_ERROR_DECODE);
  EXPECT_TRUE(outs.back().bytes.empty());
  // Later inputs are dropped.
  Feed(std::vector<uint8_t>(64, 1), 0, 1000);
  ASSERT_TRUE(WaitInputsDone(2));
  for (const auto& o : Outputs()) EXPECT_TRUE(o.bytes.empty());
}

// A stop while a step waits for the video's resume time ends the wait.
TEST_F(Adec, AStopEndsAWaitForTheVideo) {
  StartWaitingForTheVideo(2);
  std::vector<int16_t> s(200, 7);
  Feed(Samples16(s), OMX_BUFFERFLAG_SYNCFRAME, 0);  // starts the hold
  Feed(Samples16(s), 0, 10000);                     // waits for the resume time
  usleep(20000);
  OMX_U32 stop[40] = {};
  stop[39] = 1;
  omxtest::ExpectFinishes([&] { h_.h->SetConfig(h_.h, static_cast<OMX_INDEXTYPE>(CDKADEC_INDEX_STOP), stop); }, "stop");
  omxtest::ExpectFinishes([&] { h_.h->SetConfig(h_.h, static_cast<OMX_INDEXTYPE>(CDKADEC_INDEX_SYNC_STOP), stop); },
                          "sync stop");
  ASSERT_TRUE(WaitInputsDone(2));
  EXPECT_TRUE(Values(Outputs()).empty());
}

// After a restart with H.264 video the sound waits for the video: the
// sync input that starts the hold is dropped, so is the sound wholly before
// the pictures' resume time, and the first sound after it is the one sync
// point: no later output carries the dropped input's flag.
TEST_F(Adec, TheSoundAfterTheHoldForTheVideoHasOneSyncPoint) {
  StartWaitingForTheVideo(2);
  // The pictures resume with the key frame at 3 s: the sound resumes there.
  SetVideoResume(3000000);
  const std::vector<int16_t> before(200, 7), after(200, 9);
  // An end of stream already went by (the demuxer's read-ahead reached the
  // end before the seek back): empty outputs then go out too.
  Feed(Samples16(before), OMX_BUFFERFLAG_EOS, 1800000);
  Feed(Samples16(before), 0, 1900000);                         // no sync point yet: dropped
  Feed(Samples16(before), OMX_BUFFERFLAG_SYNCFRAME, 2000000);  // starts the hold
  Feed(Samples16(before), 0, 2500000);                         // before the pictures: dropped
  for (int i = 0; i < 4; ++i) Feed(Samples16(after), 0, 3000000 + i * 100000);
  ASSERT_TRUE(WaitOutputBytes(4 * after.size() * 2));
  const std::vector<playertest::Seen> outs = Outputs();
  std::vector<OMX_TICKS> synced;
  for (const auto& o : outs) {
    if (o.flags & OMX_BUFFERFLAG_SYNCFRAME) synced.push_back(o.time);
    if (!o.bytes.empty()) {
      EXPECT_GE(o.time, 3000000) << "sound from before the pictures";
    }
  }
  EXPECT_EQ(synced, std::vector<OMX_TICKS>{3000000});
}

// A jump asks for the staged bytes to go and waits for its sync point. When
// nothing of the old place was still on its way (the read-ahead had reached
// the end before a seek back), the first input after the request is that
// sync point: it is kept, and the sound comes back at the pictures.
TEST_F(Adec, TheJumpsSyncPointSurvivesTheClearThatComesBeforeIt) {
  StartWaitingForTheVideo(2);
  SetVideoResume(3000000);
  OMX_U32 on = 1;
  ASSERT_EQ(h_.h->SetConfig(h_.h, static_cast<OMX_INDEXTYPE>(CDKADEC_INDEX_CLEAR_STAGING), &on), OMX_ErrorNone);
  const std::vector<int16_t> s(200, 9);
  Feed(Samples16(s), OMX_BUFFERFLAG_SYNCFRAME, 2900000);
  for (int i = 0; i < 4; ++i) Feed(Samples16(s), 0, 3000000 + i * 12500);
  ASSERT_TRUE(WaitOutputBytes(4 * s.size() * 2)) << "no sound after the jump";
  std::vector<OMX_TICKS> synced;
  for (const auto& o : Outputs())
    if (o.flags & OMX_BUFFERFLAG_SYNCFRAME) synced.push_back(o.time);
  EXPECT_EQ(synced, std::vector<OMX_TICKS>{3000000});
}

}  // namespace

namespace {

// The level meter and the spectrum run on the decoded block when the extra
// mode asks for them, with the results of the analysers themselves.
TEST_F(Adec, LevelMeterAndSpectrumOnRequest) {
  Start(PcmInfo(8000, 2));
  OMX_U32 mode[40] = {};
  mode[35] = 3;
  ASSERT_EQ(h_.h->SetConfig(h_.h, static_cast<OMX_INDEXTYPE>(CDKADEC_INDEX_EXTRA_MODE), mode), OMX_ErrorNone);
  std::vector<int16_t> stereo(2 * 1024);
  std::vector<int16_t> left(1024), right(1024);
  for (size_t j = 0; j < 1024; ++j) {
    left[j] = static_cast<int16_t>(8000.0 * std::sin(j * 0.3));
    right[j] = static_cast<int16_t>(2000.0 * std::sin(j * 1.1));
    stereo[2 * j] = left[j];
    stereo[2 * j + 1] = right[j];
  }
  Feed(Samples16(stereo), OMX_BUFFERFLAG_STARTTIME, 0);
  ASSERT_TRUE(WaitOutputBytes(stereo.size() * 2));
  EXPECT_EQ(Values(Outputs()), stereo);
  uint32_t want_level[2] = {};
  adec_energy_volume(left.data(), right.data(), 1024, 2, &want_level[0], &want_level[1]);
  uint32_t want_bands[32] = {};
  adec_power_spectrum_left(left.data(), 1024, want_bands);
  adec_power_spectrum_right(right.data(), 1024, want_bands + 16);
  OMX_U32 levels[5] = {};
  ASSERT_EQ(h_.h->GetConfig(h_.h, static_cast<OMX_INDEXTYPE>(CDKADEC_INDEX_ENERGY_VOLUME), levels), OMX_ErrorNone);
  EXPECT_EQ(levels[3], want_level[0]);
  EXPECT_EQ(levels[4], want_level[1]);
  EXPECT_GT(levels[3], levels[4]);
  OMX_U32 spectrum[35] = {};
  ASSERT_EQ(h_.h->GetConfig(h_.h, static_cast<OMX_INDEXTYPE>(CDKADEC_INDEX_POWER_SPECTRUM), spectrum), OMX_ErrorNone);
  for (int b = 0; b < 32; ++b) EXPECT_EQ(spectrum[3 + b], want_bands[b]) << b;
}

// The sound after the hold starts at the sample of the pictures' resume
// time: a block across it is cut there, a first block that begins later
// gets silence in front of it, so the sync point (the clock's reference)
// is that time either way, and no sample after it is lost.
struct ResumeCase {
  const char* name;
  OMX_TICKS first;  // the first block's time after the hold
};
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }
class AdecResume : public Adec, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(AdecResume, TheSoundAfterTheHoldStartsAtTheResumeSample) {
  StartWaitingForTheVideo(1);
  const OMX_S64 resume = 3000000;
  SetVideoResume(resume);
  // 800 numbered samples (100 ms) a block.
  std::vector<int16_t> block(800);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i + 1);
  const OMX_TICKS first = GetParam().first;
  Feed(Samples16(block), OMX_BUFFERFLAG_SYNCFRAME, 2000000);  // starts the hold
  Feed(Samples16(block), 0, first);
  Feed(Samples16(block), 0, first + 100000);
  const long long gap = (first - resume) * 8000 / 1000000;  // samples of silence; below 0: cut
  const size_t frames = static_cast<size_t>(2 * 800 + gap);
  ASSERT_TRUE(WaitOutputBytes(frames * 4));
  std::vector<int16_t> left;
  std::vector<OMX_TICKS> synced;
  for (const auto& o : Outputs()) {
    if (o.flags & OMX_BUFFERFLAG_SYNCFRAME) synced.push_back(o.time);
    for (size_t i = 0; i + 3 < o.bytes.size(); i += 4) {
      int16_t v;
      memcpy(&v, o.bytes.data() + i, 2);
      left.push_back(v);
    }
  }
  EXPECT_EQ(synced, std::vector<OMX_TICKS>{resume});
  ASSERT_EQ(left.size(), frames);
  for (size_t i = 0; i < left.size(); ++i) {
    const long long n = static_cast<long long>(i) - gap;
    ASSERT_EQ(left[i], n < 0 ? 0 : static_cast<int16_t>(n % 800 + 1)) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Adec, AdecResume,
                         ::testing::Values(ResumeCase{"BlockAcrossTheResume", 2950000},
                                           ResumeCase{"LaterBlock", 3025000}),
                         [](const ::testing::TestParamInfo<ResumeCase>& i) { return std::string(i.param.name); });

}  // namespace
