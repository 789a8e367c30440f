// The ALSA capture source alone, its output buffers owned by the test, on
// the board's PCM device.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board/sound.h"
#include "omx/omx_vendor.h"
#include "platform/zel_time.h"
#include "recorder/components/omx_alsasrc_component.h"
#include "tests/audio_capture/capture_graph.h"
#include "tests/audio_capture/wav_file.h"
#include "tests/support/board_root.h"

namespace {

using audiotest::CaptureClient;
using audiotest::ClientBuffers;
using audiotest::Done;
using audiotest::Recorded;
using omxtest::Handle;

// Drives the ALSA capture source through its states and checks what leaves its single output port.
// SetUp constructs the component, and Go moves it between Loaded, Idle and Executing while
// allocating, lending and freeing the test's buffers at the moment each transition needs it. Start
// sets the format, climbs to Executing and normally sends AlsaStart, without which no buffer comes
// back. Returned buffers and events arrive on the component's side and are recorded in the
// CaptureClient, so the tests wait on those records. TearDown steps back down from wherever a test
// stopped.
class AlsaSource : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(omx_alsasrc_component_Constructor(src.h, const_cast<char*>(OMX_ALSASRC_COMPONENT_NAME)), OMX_ErrorNone);
    client.Attach(src.h);
  }
  void TearDown() override {
    OMX_STATETYPE s;
    src.h->GetState(src.h, &s);
    if (s == OMX_StateExecuting) Go(OMX_StateIdle);
    // Read again because the Go above may just have left the component in Idle; a test that ended
    // in Executing needs both steps down before its buffers are freed.
    src.h->GetState(src.h, &s);
    if (s == OMX_StateIdle) Go(OMX_StateLoaded);
  }

  void Go(OMX_STATETYPE target) {
    // Completions stay in the client's event list for the whole test, so a repeated target has to
    // be told from its earlier arrival. On a second Go to Idle, before is 1 and the wait below
    // asks for the second completion.
    size_t before = client.CmdCount(src.h, OMX_CommandStateSet, target);
    // Has to precede the command: buffers returned by the stop would otherwise be queued again
    // from the client's callback.
    if (target == OMX_StateIdle || target == OMX_StateLoaded) client.SetRefill(false);
    ASSERT_EQ(src.h->SendCommand(src.h, OMX_CommandStateSet, target, nullptr), OMX_ErrorNone);
    OMX_STATETYPE s;
    src.h->GetState(src.h, &s);
    // Allocation sits between the command and the wait because OpenMAX completes Loaded to Idle
    // once the port has its buffers, and Idle to Loaded once they are freed. Waiting first would
    // time out. Coming from Executing, the state is not Loaded and the existing buffers are kept.
    if (target == OMX_StateIdle && s == OMX_StateLoaded) out.Allocate(src.h, 0);
    if (target == OMX_StateLoaded) out.Free();
    ASSERT_TRUE(client.WaitCmd(src.h, OMX_CommandStateSet, target, before + 1));
    if (target == OMX_StateExecuting) {
      // Switched on before the first buffer is lent, or one filled quickly would stay with the
      // client and shrink the circulating set.
      client.SetRefill(true);
      for (OMX_BUFFERHEADERTYPE* h : out.headers) ASSERT_EQ(src.h->FillThisBuffer(src.h, h), OMX_ErrorNone);
    }
  }

  // Capture format, then Idle and Executing; AlsaStart when asked.
  void Start(unsigned rate, unsigned channels, bool alsa_start = true) {
    OMX_AUDIO_PARAM_PCMMODETYPE pcm{};
    setHeader(&pcm, sizeof pcm);
    ASSERT_EQ(src.h->GetParameter(src.h, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorNone);
    pcm.nChannels = channels;
    pcm.nSamplingRate = rate;
    // The record read above keeps its other fields, such as sample width and byte order. The
    // vendor index is used since SetParameter on the PCM index is refused until a first AlsaStart.
    ASSERT_EQ(src.h->SetConfig(src.h, OMX_IndexVendorConfigPcmFormat, &pcm), OMX_ErrorNone);
    Go(OMX_StateIdle);
    Go(OMX_StateExecuting);
    if (alsa_start) AlsaStart();
  }
  void AlsaStart() {
    // Zero starts capture as well; what the call needs is a non-null pointer. It does not return
    // while the device refuses to open.
    OMX_U32 any = 0;
    ASSERT_EQ(src.h->SetConfig(src.h, OMX_IndexVendorConfigSetAlsaStart, &any), OMX_ErrorNone);
  }

  Handle src;
  CaptureClient client;
  ClientBuffers out;
};

TEST(AlsaSourceInstances, OnlyOneExistsAtATime) {
  zeltest::ScopedBoardRoot root;
  auto first = std::make_unique<Handle>();
  ASSERT_EQ(omx_alsasrc_component_Constructor(first->h, const_cast<char*>(OMX_ALSASRC_COMPONENT_NAME)), OMX_ErrorNone);
  {
    // Scoped so that the refused handle is gone before the first is released; the third
    // construction then shows that the slot was freed.
    Handle second;
    EXPECT_EQ(omx_alsasrc_component_Constructor(second.h, const_cast<char*>(OMX_ALSASRC_COMPONENT_NAME)),
              OMX_ErrorInsufficientResources);
  }
  first.reset();
  Handle third;
  EXPECT_EQ(omx_alsasrc_component_Constructor(third.h, const_cast<char*>(OMX_ALSASRC_COMPONENT_NAME)), OMX_ErrorNone);
}

TEST_F(AlsaSource, ParametersAndIndices) {
  OMX_PORT_PARAM_TYPE ports{};
  setHeader(&ports, sizeof ports);
  ASSERT_EQ(src.h->GetParameter(src.h, OMX_IndexParamAudioInit, &ports), OMX_ErrorNone);
  EXPECT_EQ(ports.nPorts, 1u);
  EXPECT_EQ(ports.nStartPortNumber, 0u);
  OMX_AUDIO_PARAM_PORTFORMATTYPE format{};
  setHeader(&format, sizeof format);
  ASSERT_EQ(src.h->GetParameter(src.h, OMX_IndexParamAudioPortFormat, &format), OMX_ErrorNone);
  EXPECT_EQ(format.eEncoding, OMX_AUDIO_CodingPCM);
  format.nPortIndex = 1;
  EXPECT_EQ(src.h->GetParameter(src.h, OMX_IndexParamAudioPortFormat, &format), OMX_ErrorBadPortIndex);

  OMX_AUDIO_PARAM_PCMMODETYPE pcm{};
  setHeader(&pcm, sizeof pcm);
  ASSERT_EQ(src.h->GetParameter(src.h, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorNone);
  EXPECT_EQ(pcm.nChannels, 1u);
  EXPECT_EQ(pcm.nBitPerSample, 16u);
  EXPECT_EQ(pcm.nSamplingRate, 8000u);
  EXPECT_EQ(pcm.bInterleaved, OMX_TRUE);
  EXPECT_EQ(pcm.eEndian, OMX_EndianLittle);
  // The PCM index reports a wrong port as a bad parameter, unlike the port format index above, and
  // gives the same error for a wrong structure size.
  OMX_AUDIO_PARAM_PCMMODETYPE wrong = pcm;
  wrong.nPortIndex = 1;
  EXPECT_EQ(src.h->GetParameter(src.h, OMX_IndexParamAudioPcm, &wrong), OMX_ErrorBadParameter);
  wrong = pcm;
  wrong.nSize = 8;
  EXPECT_EQ(src.h->GetParameter(src.h, OMX_IndexParamAudioPcm, &wrong), OMX_ErrorBadParameter);
  // Before the first AlsaStart there is no device to re-program.
  EXPECT_EQ(src.h->SetParameter(src.h, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorIncorrectStateOperation);

  // The spare words start as 77 and 78 and must survive, while channels, bits and rate start at
  // zero so that the values checked below come from the call.
  ZEL_AlsaSourceInfo info{0, 0, 77, 78, 0};
  ASSERT_EQ(src.h->GetParameter(src.h, OMX_IndexVendorParamSourceInfo, &info), OMX_ErrorNone);
  EXPECT_EQ(info.nChannels, 1u);
  EXPECT_EQ(info.nBitsPerSample, 16u);
  EXPECT_EQ(info.nSpare2, 77u);
  EXPECT_EQ(info.nSpare3, 78u);
  EXPECT_EQ(info.nSampleRate, 8000u);
  // Starts at 5 so that the expected 0 proves the call wrote it.
  OMX_U32 status = 5;
  ASSERT_EQ(src.h->GetConfig(src.h, OMX_IndexVendorConfigAlsaStatus, &status), OMX_ErrorNone);
  EXPECT_EQ(status, 0u);

  for (OMX_INDEXTYPE i : {OMX_IndexParamAudioPcm, OMX_IndexVendorParamEncEnd})
    EXPECT_EQ(src.h->SetParameter(src.h, i, nullptr), OMX_ErrorBadParameter);
  EXPECT_EQ(src.h->GetParameter(src.h, OMX_IndexParamAudioPcm, nullptr), OMX_ErrorBadParameter);
  EXPECT_EQ(src.h->SetConfig(src.h, OMX_IndexVendorConfigSetAlsaStart, nullptr), OMX_ErrorBadParameter);
  OMX_INDEXTYPE index{};
  ASSERT_EQ(src.h->GetExtensionIndex(src.h, const_cast<char*>("OMX.ZEL.index.param.enc.end"), &index), OMX_ErrorNone);
  EXPECT_EQ(index, OMX_IndexVendorParamEncEnd);
  EXPECT_EQ(src.h->GetExtensionIndex(src.h, const_cast<char*>("OMX.zel.index.other"), &index), OMX_ErrorBadParameter);
}

TEST_F(AlsaSource, WithoutAlsaStartNoBufferLeavesAndIdleIsReached) {
  Start(8000, 1, false);
  // A 4096-byte buffer is 2048 mono samples, 256 ms at 8000 Hz, so 400 ms is longer than one
  // buffer would need.
  EXPECT_FALSE(client.WaitDone(1, std::chrono::milliseconds(400)));
  Go(OMX_StateIdle);  // the buffer thread waits in slices, so the flush is answered
}

// Buffers hold at most 4096 bytes of what the microphone hears, stamped with
// the wall clock in milliseconds.
TEST_F(AlsaSource, BuffersCarryTheCapturedFrames) {
  ASSERT_EQ(board_mkdirs("/mnt/SD0"), 0);
  const std::string mic = board_path("/mnt/SD0/mic.wav");
  for (unsigned channels : {1u, 2u}) {
    ASSERT_TRUE(audiotest::MakeInputWav(mic, 8000, channels, 2));
    ASSERT_EQ(board_sound_set_pcm({"/mnt/SD0/mic.wav", board::sound::PcmFault::None, {}}), 0);
    // Drops what the previous pass left behind, including buffers returned by its stop, so that
    // the comparison begins with this pass's first sample.
    client.TakeDone();
    int64_t before = ZEL_Get_Time_Msec();
    Start(8000, channels);
    ASSERT_TRUE(client.WaitDone(3));
    client.SetRefill(false);
    std::vector<Done> done = client.TakeDone();
    std::string heard;
    for (const Done& d : done) {
      EXPECT_EQ(d.data.size(), 4096u) << channels;  // 2048 mono or 1024 stereo frames
      EXPECT_GE(d.stamp, before);
      EXPECT_LE(d.stamp, ZEL_Get_Time_Msec());
      heard += d.data;
    }
    std::string file = audiotest::ReadWav(mic).data;
    // More than three buffers may have come back, so the file is cut to the length heard. A lost,
    // repeated or reordered buffer breaks the match with the file's beginning.
    EXPECT_EQ(heard, file.substr(0, heard.size())) << channels;
    // Events are not cleared between passes, so a count of 1 after the stereo pass too means that
    // the second start raised no further port settings event.
    EXPECT_EQ(client.Count([&](const Recorded& e) {
      return e.event == OMX_EventPortSettingsChanged && e.data1 == 0 && e.data2 == 1;
    }),
              1u);
    Go(OMX_StateIdle);
    // Down to Loaded, since Go allocates buffers again only from there and the next pass calls
    // Start afresh.
    Go(OMX_StateLoaded);
  }
}

TEST_F(AlsaSource, MuteHoldAndTheEndOfStream) {
  Start(16000, 1);
  ASSERT_TRUE(client.WaitDone(1));
  OMX_U32 on[3] = {1, 0, 1};
  ASSERT_EQ(src.h->SetConfig(src.h, OMX_IndexVendorConfigMute, on), OMX_ErrorNone);
  client.WaitDone(client.DoneCount() + 2);  // a buffer in flight may still carry sound
  client.TakeDone();
  ASSERT_TRUE(client.WaitDone(2));
  // Muting keeps full-length buffers coming and replaces their content with zeros.
  for (const Done& d : client.TakeDone()) EXPECT_EQ(d.data, std::string(4096, '\0'));

  // Hold: captured buffers stay with the source (no length to deliver).
  ASSERT_EQ(src.h->SetConfig(src.h, OMX_IndexVendorConfigAutoCapture, on), OMX_ErrorNone);
  client.WaitDone(client.DoneCount() + 1, std::chrono::milliseconds(300));
  client.TakeDone();
  // At 16000 Hz mono a buffer lasts 128 ms, so 500 ms would have brought at least three without
  // the hold.
  EXPECT_FALSE(client.WaitDone(1, std::chrono::milliseconds(500)));
  // Executing from Idle lets them go again.
  Go(OMX_StateIdle);
  // Buffers returned by the stop would otherwise satisfy the wait below. No new AlsaStart is sent:
  // Executing alone resumes the capture.
  client.TakeDone();
  Go(OMX_StateExecuting);
  ASSERT_TRUE(client.WaitDone(1));

  OMX_U32 end = 1;
  ASSERT_EQ(src.h->SetParameter(src.h, OMX_IndexVendorParamEncEnd, &end), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitFor([&](const Recorded& e) { return e.event == OMX_EventBufferFlag; }));
  // The source sends its end-of-stream buffer and may send more after it:
  // wait for the first (however late), then look at what follows shortly.
  std::vector<Done> done;
  const auto has_eos = [&] {
    return std::any_of(done.begin(), done.end(), [](const Done& d) { return d.flags & OMX_BUFFERFLAG_EOS; });
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !has_eos() && std::chrono::steady_clock::now() < until;) {
    client.WaitDone(1, std::chrono::milliseconds(50));
    for (Done& d : client.TakeDone()) done.push_back(std::move(d));
  }
  // The result is ignored because further end-of-stream buffers are optional; up to five are
  // gathered within 300 ms.
  client.WaitDone(5, std::chrono::milliseconds(300));
  for (Done& d : client.TakeDone()) done.push_back(std::move(d));
  // The size stands for not found, which the assertion after the loop catches.
  size_t first_eos = done.size();
  for (size_t i = 0; i < done.size(); ++i)
    if (done[i].flags & OMX_BUFFERFLAG_EOS) {
      first_eos = i;
      break;
    }
  ASSERT_LT(first_eos, done.size());
  for (size_t i = first_eos; i < done.size(); ++i) {
    // Compares the whole flag word, and the size below must be one byte: no captured sound may
    // follow the first end marker.
    EXPECT_EQ(done[i].flags, OMX_BUFFERFLAG_EOS) << i;
    EXPECT_EQ(done[i].data.size(), 1u) << i;
  }
}

TEST_F(AlsaSource, TheGrantedRateIsWrittenBack) {
  ASSERT_EQ(board_sound_set_pcm({"", board::sound::PcmFault::None, {48000}}), 0);
  Start(44100, 1);
  OMX_AUDIO_PARAM_PCMMODETYPE pcm{};
  setHeader(&pcm, sizeof pcm);
  ASSERT_EQ(src.h->GetParameter(src.h, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorNone);
  // 44100 was requested, but the port's record must show the 48000 that the device granted.
  EXPECT_EQ(pcm.nSamplingRate, 48000u);
  ASSERT_TRUE(client.WaitDone(1));
  // Back in Loaded the device stays open and can be re-programmed, though
  // not to a format the codec lacks.
  Go(OMX_StateIdle);
  Go(OMX_StateLoaded);
  OMX_AUDIO_PARAM_PCMMODETYPE stereo = pcm;
  stereo.nChannels = 2;
  stereo.nSamplingRate = 16000;
  EXPECT_EQ(src.h->SetParameter(src.h, OMX_IndexParamAudioPcm, &stereo), OMX_ErrorNone);
  ASSERT_EQ(src.h->GetParameter(src.h, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorNone);
  EXPECT_EQ(pcm.nChannels, 2u);
  EXPECT_EQ(pcm.nSamplingRate, 16000u);
  OMX_AUDIO_PARAM_PCMMODETYPE alaw = pcm;
  alaw.ePCMMode = OMX_AUDIO_PCMModeALaw;
  EXPECT_EQ(src.h->SetParameter(src.h, OMX_IndexParamAudioPcm, &alaw), OMX_ErrorHardware);
  // Read back to show that the refused format did not overwrite the stored one.
  ASSERT_EQ(src.h->GetParameter(src.h, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorNone);
  EXPECT_EQ(pcm.ePCMMode, OMX_AUDIO_PCMModeLinear);
}

TEST_F(AlsaSource, ARefusedOpenIsRetriedUntilTheDeviceAnswers) {
  ASSERT_EQ(board_sound_set_pcm({"", board::sound::PcmFault::Open, {}}), 0);
  Start(8000, 1, false);
  std::atomic<bool> started{false};
  // AlsaStart blocks while the open is refused, so it runs on its own thread and leaves this one
  // free to clear the fault.
  std::thread starter([&] {
    AlsaStart();
    started = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(started);
  EXPECT_EQ(client.DoneCount(), 0u);
  ASSERT_EQ(board_sound_set_pcm({}), 0);
  // Joining is possible only after the fault is cleared; before that the starter would still be
  // retrying.
  starter.join();
  EXPECT_TRUE(started);
  EXPECT_TRUE(client.WaitDone(1));
}

TEST_F(AlsaSource, ReadErrorsDeliverNothingAndIdleIsReached) {
  ASSERT_EQ(board_sound_set_pcm({"", board::sound::PcmFault::Read, {}}), 0);
  // The open succeeds here and only the reads fail, so AlsaStart returns on this thread.
  Start(8000, 1);
  EXPECT_FALSE(client.WaitDone(1, std::chrono::milliseconds(400)));
  Go(OMX_StateIdle);
}

}  // namespace
