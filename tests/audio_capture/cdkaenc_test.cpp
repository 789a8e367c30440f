// The audio encoder component alone: the test owns its input and output
// buffers and feeds PCM of chosen lengths.
#include <string.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "media/record/audioenc/aenc_lib.h"
#include "media/record/audioenc/cdk_aenc.h"
#include "omx/omx_vendor.h"
#include "recorder/components/omx_cdkaenc_component.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "tests/audio_capture/capture_graph.h"
#include "tests/audio_capture/wav_file.h"
#include "tests/cdk/cdk_test_hooks.h"

namespace {

// The configuration record's camera count (the encoder's outputs) and
// recording channel count.
void zeltest_set_counts(OMX_U32 cameras, OMX_U32 channels) {
  // The defaults come first, since resetting the record afterwards would undo the two counts.
  ZEL_Camera_Config_Set_Default();
  ZEL_Camera_Config_Set_Camera_Count(static_cast<int32_t>(cameras));
  ZEL_Camera_Config_Set_Channel_Count(static_cast<int32_t>(channels));
}

using audiotest::CaptureClient;
using audiotest::ClientBuffers;
using audiotest::Done;
using audiotest::Recorded;
using omxtest::Handle;

// These vendor settings take the number in the pointer argument itself, not the address of a
// variable. A value of 0 therefore arrives as a null pointer, which is how a rate index of 0 is
// passed.
OMX_PTR value(OMX_U32 v) { return reinterpret_cast<OMX_PTR>(static_cast<uintptr_t>(v)); }

// One PCM frame of the WAVE encoders: 2048 mono 16-bit samples.
constexpr size_t kFrame = 4096;

std::string Pcm(size_t bytes, int seed) {
  std::string s(bytes, '\0');
  // Neighbouring bytes differ by 7 modulo 256 and the seed shifts the whole pattern: seed 1 begins
  // 13, 20, 27 and seed 2 begins 26, 33, 40. Joined inputs can thus be told apart at their seam.
  for (size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 7 + seed * 13) & 0xFF);
  return s;
}

// Holds one encoder with the buffers of its input port 0 and of one output port per camera. Make
// replaces SetUp because the counts and the rate differ between tests. Afterwards Feed pushes PCM
// through one input at a time, and Outputs gathers what the encoder returned. Both drain the same
// client list, so outputs seen while waiting for an input are kept in outputs_done.
class AudioEncoder : public ::testing::Test {
 protected:
  void Make(OMX_U32 cameras, OMX_U32 recording_channels, OMX_U32 rate_index = 1, bool give_outputs = true) {
    hooks_ = cdktest::libc_hooks();
    cdktest::open_core(&hooks_);
    // Set before construction, because the constructor creates one output port for each configured
    // camera.
    zeltest_set_counts(cameras, recording_channels);
    ASSERT_EQ(omx_cdkaenc_component_Constructor(enc.h, const_cast<char*>(OMX_CDKAENC_COMPONENT_NAME)), OMX_ErrorNone);
    client.Attach(enc.h);
    ASSERT_EQ(enc.h->SetConfig(enc.h, OMX_IndexVendorConfigAudioCodecType, value(CDK_AENC_TYPE_WAVE)), OMX_ErrorNone);
    ASSERT_EQ(enc.h->SetConfig(enc.h, OMX_IndexVendorConfigWaveFormatTag, value(AENC_TAG_PCM)), OMX_ErrorNone);
    ASSERT_EQ(enc.h->SetConfig(enc.h, OMX_IndexVendorConfigAudioChannelHint, value(1)), OMX_ErrorNone);
    ASSERT_EQ(enc.h->SetConfig(enc.h, OMX_IndexVendorConfigAudioRateIndex, value(rate_index)), OMX_ErrorNone);
    // Sized before the first Go, which allocates buffers for the entries found here. An output
    // port left without buffers would keep the component from reaching Idle.
    outputs.resize(cameras);
    Go(OMX_StateIdle);
    Go(OMX_StateExecuting);
    // The outputs are allocated but stay with the test, so the encoder has nowhere to write and
    // its inputs wait.
    if (!give_outputs) return;
    client.SetRefill(true);
    for (ClientBuffers& o : outputs)
      for (OMX_BUFFERHEADERTYPE* h : o.headers) ASSERT_EQ(enc.h->FillThisBuffer(enc.h, h), OMX_ErrorNone);
  }
  void TearDown() override {
    // Restored ahead of the early return, so that the counts are put back even when no component
    // was constructed.
    zeltest_set_counts(2, 2);
    if (!enc.h->pComponentPrivate) return;
    OMX_STATETYPE s;
    enc.h->GetState(enc.h, &s);
    if (s == OMX_StateExecuting) Go(OMX_StateIdle);
    enc.h->GetState(enc.h, &s);
    if (s == OMX_StateIdle) Go(OMX_StateLoaded);
  }

  void Go(OMX_STATETYPE target) {
    size_t before = client.CmdCount(enc.h, OMX_CommandStateSet, target);
    if (target != OMX_StateExecuting) client.SetRefill(false);
    OMX_STATETYPE s;
    // Read before the command so that the allocation below is tied to the starting state: coming
    // from Executing, the buffers exist already and must not be allocated twice.
    enc.h->GetState(enc.h, &s);
    ASSERT_EQ(enc.h->SendCommand(enc.h, OMX_CommandStateSet, target, nullptr), OMX_ErrorNone);
    if (target == OMX_StateIdle && s == OMX_StateLoaded) {
      input.Allocate(enc.h, 0);
      // Port 0 is the input, so outputs[0] belongs to port 1. As in OpenMAX generally, the
      // transition completes once the enabled ports have their buffers, hence allocation before
      // the wait at the end.
      for (size_t i = 0; i < outputs.size(); ++i) outputs[i].Allocate(enc.h, static_cast<OMX_U32>(i + 1));
      free_inputs = input.headers;
    }
    if (target == OMX_StateLoaded) {
      input.Free();
      for (ClientBuffers& o : outputs) o.Free();
    }
    ASSERT_TRUE(client.WaitCmd(enc.h, OMX_CommandStateSet, target, before + 1));
  }

  // Sends one input buffer and waits until the encoder gives it back.
  void Feed(const std::string& pcm, OMX_U32 flags = 0, bool wait = true) {
    // A header fed without waiting is not put back in the free list, so the number of such calls
    // in a row is limited by the port's buffer count.
    ASSERT_FALSE(free_inputs.empty());
    OMX_BUFFERHEADERTYPE* h = free_inputs.back();
    free_inputs.pop_back();
    memcpy(h->pBuffer, pcm.data(), pcm.size());
    h->nOffset = 0;
    h->nFilledLen = static_cast<OMX_U32>(pcm.size());
    h->nFlags = flags;
    // Incremented before use: setting stamp to 999 gives the next buffer 1000.
    h->nTimeStamp = ++stamp;
    ASSERT_EQ(enc.h->EmptyThisBuffer(enc.h, h), OMX_ErrorNone);
    if (wait) WaitInputBack(h);
  }

  // Takes a return on port 0 as this header without comparing the two, so it is valid with a
  // single input in flight.
  void WaitInputBack(OMX_BUFFERHEADERTYPE* h) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // Waits for something newer than what is already recorded, but for 20 ms at most, so a
      // buffer that came back before the count was read is still picked up promptly by TakeDone.
      client.WaitDone(client.DoneCount() + 1, std::chrono::milliseconds(20));
      std::vector<Done> all = client.TakeDone();
      bool back = false;
      for (Done& d : all) {
        if (d.port == 0)
          back = true;
        else
          outputs_done.push_back(std::move(d));
      }
      if (back) {
        free_inputs.push_back(h);
        return;
      }
    }
    ADD_FAILURE() << "the input did not come back";
  }

  std::vector<Done> Returned(OMX_U32 port) {
    std::vector<Done> out;
    // Copies and removes nothing, so counts are cumulative over the test. It does not poll the
    // client either: what has not been drained by Feed or Outputs is not seen.
    for (Done& d : outputs_done)
      if (d.port == port) out.push_back(d);
    return out;
  }

  // Waits until n outputs of a port have come back.
  std::vector<Done> Outputs(OMX_U32 port, size_t n, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    // n counts from the start of the test, not from this call, and is met at once if enough
    // outputs were gathered earlier. On a time-out the shorter list is returned, so callers check
    // its size. Inputs that come back meanwhile are discarded here.
    while (Returned(port).size() < n && std::chrono::steady_clock::now() < deadline) {
      client.WaitDone(client.DoneCount() + 1, std::chrono::milliseconds(20));
      for (Done& d : client.TakeDone())
        if (d.port != 0) outputs_done.push_back(std::move(d));
    }
    return Returned(port);
  }

  omx_cdkaenc_component_PrivateType* priv() { return static_cast<omx_cdkaenc_component_PrivateType*>(enc.priv()); }

  cdk_callback_t hooks_;
  Handle enc;
  CaptureClient client;
  ClientBuffers input;
  std::vector<ClientBuffers> outputs;
  std::vector<OMX_BUFFERHEADERTYPE*> free_inputs;
  std::vector<Done> outputs_done;
  OMX_TICKS stamp = 0;
};

TEST(AudioEncoderNames, NameGivesTheRole) {
  struct Case {
    const char* name;
    OMX_ERRORTYPE result;
    const char* role;
  } cases[] = {{"OMX.zel.audio_encoder.cdk", OMX_ErrorNone, "zel_encoder.cdk.enc"},
               {"OMX.zel.audio_encoder", OMX_ErrorNone, ""},
               {"OMX.zel.audio_encoder.other", OMX_ErrorInvalidComponentName, nullptr}};
  for (const Case& c : cases) {
    Handle h;
    ASSERT_EQ(omx_cdkaenc_component_Constructor(h.h, const_cast<char*>(c.name)), c.result) << c.name;
    // A null role marks the name that must be refused, which leaves no component to question.
    if (!c.role) continue;
    OMX_PARAM_COMPONENTROLETYPE role{};
    setHeader(&role, sizeof role);
    ASSERT_EQ(h.h->GetParameter(h.h, OMX_IndexParamStandardComponentRole, &role), OMX_ErrorNone);
    EXPECT_STREQ(reinterpret_cast<char*>(role.cRole), c.role);
    strcpy(reinterpret_cast<char*>(role.cRole), "other.role");
    // A refused role has to leave the component usable: the right one is accepted next, even by
    // the component whose short name gave it an empty role.
    EXPECT_EQ(h.h->SetParameter(h.h, OMX_IndexParamStandardComponentRole, &role), OMX_ErrorBadParameter);
    strcpy(reinterpret_cast<char*>(role.cRole), "zel_encoder.cdk.enc");
    ASSERT_EQ(h.h->SetParameter(h.h, OMX_IndexParamStandardComponentRole, &role), OMX_ErrorNone);
    // Cleared so that the name compared below must have been written by the component.
    memset(role.cRole, 0, sizeof role.cRole);
    ASSERT_EQ(h.h->GetParameter(h.h, OMX_IndexParamStandardComponentRole, &role), OMX_ErrorNone);
    EXPECT_STREQ(reinterpret_cast<char*>(role.cRole), "zel_encoder.cdk.enc");
  }
}

TEST(AudioEncoderPorts, OneOutputPerCameraAndTheIndices) {
  zeltest_set_counts(2, 2);
  Handle h;
  ASSERT_EQ(omx_cdkaenc_component_Constructor(h.h, const_cast<char*>(OMX_CDKAENC_COMPONENT_NAME)), OMX_ErrorNone);
  OMX_PORT_PARAM_TYPE ports{};
  setHeader(&ports, sizeof ports);
  ASSERT_EQ(h.h->GetParameter(h.h, OMX_IndexParamAudioInit, &ports), OMX_ErrorNone);
  // One input plus one output for each of the two cameras.
  EXPECT_EQ(ports.nPorts, 3u);
  OMX_PARAM_PORTDEFINITIONTYPE def{};
  setHeader(&def, sizeof def);
  for (OMX_U32 i = 0; i < 3; ++i) {
    def.nPortIndex = i;
    ASSERT_EQ(h.h->GetParameter(h.h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    EXPECT_EQ(def.eDir, i == 0 ? OMX_DirInput : OMX_DirOutput);
    EXPECT_EQ(def.nBufferSize, 0x40000u);
    EXPECT_EQ(def.format.audio.eEncoding, OMX_AUDIO_CodingPCM);
  }
  // Port 2 exists, yet the format records answer for ports 0 and 1 only.
  OMX_AUDIO_PARAM_PCMMODETYPE pcm{};
  setHeader(&pcm, sizeof pcm);
  pcm.nPortIndex = 2;
  EXPECT_EQ(h.h->GetParameter(h.h, OMX_IndexParamAudioPcm, &pcm), OMX_ErrorBadPortIndex);
  OMX_AUDIO_PARAM_PORTFORMATTYPE format{};
  setHeader(&format, sizeof format);
  format.nPortIndex = 2;
  EXPECT_EQ(h.h->GetParameter(h.h, OMX_IndexParamAudioPortFormat, &format), OMX_ErrorBadPortIndex);
  EXPECT_EQ(h.h->GetParameter(h.h, OMX_IndexParamAudioPcm, nullptr), OMX_ErrorBadParameter);

  struct Name {
    const char* name;
    OMX_U32 index;
  } names[] = {{"OMX.zel.index.param.dec.inputfilename", 0x7f000001},
               {"OMX.zel.index.config.dec.mediainfo", 0x7f000002},
               {"OMX.zel.index.param.dec.output_set", 0x7f000005},
               {"OMX.ZEL.index.param.enc.end", 0x7f000029}};
  for (const Name& n : names) {
    OMX_INDEXTYPE index{};
    ASSERT_EQ(h.h->GetExtensionIndex(h.h, const_cast<char*>(n.name), &index), OMX_ErrorNone) << n.name;
    // Compared with literal numbers, so a renumbered constant shows up here instead of moving both
    // sides.
    EXPECT_EQ(static_cast<OMX_U32>(index), n.index);
  }
  OMX_INDEXTYPE index{};
  EXPECT_EQ(h.h->GetExtensionIndex(h.h, const_cast<char*>("OMX.zel.unknown"), &index), OMX_ErrorBadParameter);
}

// Half frames join: 1.5 frames give one frame (after the header's room),
// the next 1.5 give two; the end brings the header with the data size.
TEST_F(AudioEncoder, FramesAccumulateAndTheEndBringsTheHeader) {
  Make(1, 1);
  const std::string a = Pcm(kFrame * 3 / 2, 1), b = Pcm(kFrame * 3 / 2, 2);
  stamp = 999;  // a is captured from 1000 ms, b from 1384 ms (a lasts 384 ms)
  Feed(a);
  std::vector<Done> out = Outputs(1, 1);
  ASSERT_EQ(out.size(), 1u);
  // Of a's 6144 bytes, 4096 make the first frame and 2048 wait for more input. The 44 extra bytes
  // appear in the first output alone.
  ASSERT_EQ(out[0].data.size(), 44 + kFrame);
  EXPECT_EQ(out[0].data.substr(0, 44), std::string(44, '\0'));  // zeroed room for the header
  EXPECT_EQ(out[0].data.substr(44), a.substr(0, kFrame));
  EXPECT_EQ(out[0].stamp, 1000);
  stamp = 1383;
  Feed(b);
  out = Outputs(1, 2);
  ASSERT_EQ(out.size(), 2u);
  // The 2048 bytes left over and b's 6144 make 8192, exactly two frames, which come back joined in
  // a single output with nothing remaining.
  EXPECT_EQ(out[1].data, (a + b).substr(kFrame, 2 * kFrame));
  // Each output carries the capture time of its first sample: the second
  // begins with a's last half frame, 256 ms into a.
  EXPECT_EQ(out[1].stamp, 1256);

  OMX_TIME_CONFIG_TIMESTAMPTYPE t{};
  setHeader(&t, sizeof t);
  ASSERT_EQ(enc.h->GetConfig(enc.h, OMX_IndexConfigTimeCurrentMediaTime, &t), OMX_ErrorNone);
  EXPECT_EQ(t.nTimestamp, 768);  // 3 x 2048 samples at 8000 Hz
  ZEL_AudioInfo info{};
  ASSERT_EQ(enc.h->GetConfig(enc.h, OMX_IndexVendorConfigAudioInfo, &info), OMX_ErrorNone);
  EXPECT_EQ(info.nChannels, 1u);
  EXPECT_EQ(info.nBitsPerSample, 16u);
  EXPECT_EQ(info.nSampleRate, 8000u);

  OMX_U32 end = 1;
  ASSERT_EQ(enc.h->SetParameter(enc.h, OMX_IndexVendorParamEncEnd, &end), OMX_ErrorNone);
  // The end request is already set, so this input makes the encoder finish. Its 100 bytes fill no
  // frame and do not count in the header's data size.
  Feed(Pcm(100, 3), OMX_BUFFERFLAG_EOS);
  out = Outputs(1, 3);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].flags & OMX_BUFFERFLAG_EOS, OMX_BUFFERFLAG_EOS);
  EXPECT_EQ(out[2].data.size(), 0u);
  // A snapshot in order of arrival, which lets the loop check that the wave end question came
  // before the first header.
  std::vector<Recorded> events = client.Events();
  std::vector<std::string> sevens;
  size_t wave_end = 0, buffer_flags = 0;
  for (const Recorded& e : events) {
    if (e.event == OMX_EventDynamicResourcesAvailable) sevens.push_back(e.payload);
    if (e.event == OMX_EventVendorWaveEnd) {
      ++wave_end;
      EXPECT_TRUE(sevens.empty());  // asked before the header is built
    }
    if (e.event == OMX_EventBufferFlag) {
      ++buffer_flags;
      EXPECT_EQ(e.data1, 1u);
    }
  }
  EXPECT_EQ(wave_end, 1u);
  EXPECT_EQ(buffer_flags, 1u);
  // The header arrives in one event and a second one with an empty payload follows it.
  ASSERT_EQ(sevens.size(), 2u);
  ASSERT_EQ(sevens[0].size(), 44u);
  EXPECT_EQ(sevens[1], "");
  // Puts the header in place of the 44 zero bytes, as a file writer would, and parses the result.
  // The size field must be the three encoded frames, 12288 bytes.
  audiotest::Wav w = audiotest::ParseWav(sevens[0] + out[0].data.substr(44) + out[1].data);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.rate, 8000u);
  EXPECT_EQ(w.data_size_field, 3 * kFrame);

  // After the end every output is an empty end of stream.
  Feed(Pcm(kFrame, 4));
  // An input after the end still uses up an output, but the end event is not raised again, as the
  // count below shows.
  out = Outputs(1, 4);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3].data.size(), 0u);
  EXPECT_EQ(out[3].flags & OMX_BUFFERFLAG_EOS, OMX_BUFFERFLAG_EOS);
  EXPECT_EQ(client.Count([](const Recorded& e) { return e.event == OMX_EventBufferFlag; }), 1u);
}

TEST_F(AudioEncoder, AnswerToTheWaveEndSetsTheHeadersDataSize) {
  Make(1, 1);
  // Runs inside the component's event call, so the answer is in place before the encoder goes on
  // to build the header.
  client.on_event = [&](OMX_HANDLETYPE c, OMX_EVENTTYPE e) {
    if (e != OMX_EventVendorWaveEnd) return;
    // The fourth word is the one that reaches the header.
    OMX_U32 words[4] = {0, 0, 0, 1234};
    auto* comp = static_cast<OMX_COMPONENTTYPE*>(c);
    comp->SetConfig(comp, OMX_IndexVendorConfigWaveDataSize, words);
  };
  Feed(Pcm(kFrame, 1));
  OMX_U32 end = 1;
  ASSERT_EQ(enc.h->SetParameter(enc.h, OMX_IndexVendorParamEncEnd, &end), OMX_ErrorNone);
  // Carries no end-of-stream flag: after the end request an ordinary input finishes the stream
  // too.
  Feed(Pcm(10, 2));
  ASSERT_TRUE(client.WaitFor([](const Recorded& e) { return e.event == OMX_EventBufferFlag; }));
  std::string header;
  for (const Recorded& e : client.Events())
    if (e.event == OMX_EventDynamicResourcesAvailable && !e.payload.empty()) header = e.payload;
  ASSERT_EQ(header.size(), 44u);
  EXPECT_EQ(audiotest::Le32(header, 40), 1234u);
  // The RIFF size leaves out its own first 8 bytes, so with a 44-byte header it is the data size
  // plus 36, here 1270. Without the answer both fields would follow the 4096 bytes encoded.
  EXPECT_EQ(audiotest::Le32(header, 4), 1234u + 36);
}

TEST_F(AudioEncoder, WithoutARateIndexTheCoreStaysClosedAndInputIsDropped) {
  Make(1, 1, 0);
  // Feed returns normally although nothing is encoded: dropped inputs are still handed back.
  Feed(Pcm(kFrame * 2, 1));
  Feed(Pcm(kFrame, 2));
  EXPECT_TRUE(Outputs(1, 1, std::chrono::milliseconds(300)).empty());
  EXPECT_EQ(priv()->opened, 0u);
  // 8192 and 4096 bytes, both inputs in full, 12288 together. Read before the end request, so the
  // last ten bytes are not part of it.
  EXPECT_EQ(priv()->dropped_bytes, 3 * kFrame);
  OMX_U32 end = 1;
  ASSERT_EQ(enc.h->SetParameter(enc.h, OMX_IndexVendorParamEncEnd, &end), OMX_ErrorNone);
  Feed(Pcm(10, 3));
  // The end still reaches the output port without an open core, so a client waiting for it is not
  // left hanging.
  std::vector<Done> out = Outputs(1, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags & OMX_BUFFERFLAG_EOS, OMX_BUFFERFLAG_EOS);
  // Nothing was encoded: no header is handed out.
  EXPECT_EQ(client.Count([](const Recorded& e) { return e.event == OMX_EventDynamicResourcesAvailable; }), 0u);
}

TEST_F(AudioEncoder, TwoRecordingChannelsGetTheSameBytes) {
  Make(2, 2);
  Feed(Pcm(kFrame, 1));
  Feed(Pcm(kFrame * 2, 2));
  // Two inputs give two outputs on either port, the second holding two joined frames. Waiting for
  // port 1 also stores what port 2 returned, so the second call may find its outputs already
  // there.
  std::vector<Done> one = Outputs(1, 2), two = Outputs(2, 2);
  ASSERT_EQ(one.size(), 2u);
  ASSERT_EQ(two.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(two[i].data, one[i].data) << i;
    EXPECT_EQ(two[i].stamp, one[i].stamp) << i;
  }
}

TEST_F(AudioEncoder, OneRecordingChannelLeavesTheSecondOutputUntilTheEnd) {
  Make(2, 1);
  Feed(Pcm(kFrame, 1));
  Feed(Pcm(kFrame, 2));
  ASSERT_EQ(Outputs(1, 2).size(), 2u);
  // Port 2 has buffers queued throughout; with one recording channel they are simply not used
  // while sound is encoded.
  EXPECT_TRUE(Returned(2).empty());
  OMX_U32 end = 1;
  ASSERT_EQ(enc.h->SetParameter(enc.h, OMX_IndexVendorParamEncEnd, &end), OMX_ErrorNone);
  Feed(Pcm(10, 3), OMX_BUFFERFLAG_EOS);
  // The end is delivered on both ports, so the unused one gets an empty buffer with the
  // end-of-stream flag and no sound before it.
  std::vector<Done> two = Outputs(2, 1);
  ASSERT_FALSE(two.empty());
  EXPECT_EQ(two[0].data.size(), 0u);
  EXPECT_EQ(two[0].flags & OMX_BUFFERFLAG_EOS, OMX_BUFFERFLAG_EOS);
}

// The source's end-of-stream buffers (one byte) reach the encoder before its
// own end parameter: they add nothing to the stream.
TEST_F(AudioEncoder, TheSourcesEndMarkersAreNotSound) {
  Make(1, 1);
  Feed(Pcm(kFrame, 1));
  // Despite their flag these do not finish the stream, because the end request has not been made
  // yet. Their three bytes are dropped.
  for (int i = 0; i < 3; ++i) Feed(std::string(1, '\0'), OMX_BUFFERFLAG_EOS);
  OMX_U32 end = 1;
  ASSERT_EQ(enc.h->SetParameter(enc.h, OMX_IndexVendorParamEncEnd, &end), OMX_ErrorNone);
  Feed(std::string(1, '\0'), OMX_BUFFERFLAG_EOS);
  ASSERT_TRUE(client.WaitFor([](const Recorded& e) { return e.event == OMX_EventDynamicResourcesAvailable; }));
  std::string header, stream;
  for (const Recorded& e : client.Events())
    if (e.event == OMX_EventDynamicResourcesAvailable && !e.payload.empty()) header = e.payload;
  // Moves outputs that the last Feed did not catch into outputs_done, from which the whole stream
  // is then joined.
  Outputs(1, 1);
  for (const Done& d : Returned(1)) stream += d.data;
  ASSERT_EQ(header.size(), 44u);
  EXPECT_EQ(audiotest::Le32(header, 40), kFrame);
  // The header's room and one frame, 4140 bytes; a marker taken for sound would make it longer.
  EXPECT_EQ(stream.size(), 44 + kFrame);
  // Three and not four: the marker fed after the end request finishes the stream and is not
  // counted as dropped.
  EXPECT_EQ(priv()->dropped_bytes, 3u);
}

// The source sends its end of stream once and then nothing more; it may reach
// the encoder before the encoder's own end request. The request alone then
// finishes the stream: no later input comes to carry it.
TEST_F(AudioEncoder, AnEndRequestAfterTheLastInputFinishesTheStream) {
  Make(1, 1);
  Feed(Pcm(kFrame, 1));
  Feed(std::string(1, '\0'), OMX_BUFFERFLAG_EOS);
  OMX_U32 end = 1;
  ASSERT_EQ(enc.h->SetParameter(enc.h, OMX_IndexVendorParamEncEnd, &end), OMX_ErrorNone);
  // Nothing is fed after the request, so the header can come from the request alone. The empty
  // event that follows a header is not accepted in its place.
  ASSERT_TRUE(client.WaitFor(
      [](const Recorded& e) { return e.event == OMX_EventDynamicResourcesAvailable && !e.payload.empty(); },
      std::chrono::seconds(5)));
  std::string header;
  for (const Recorded& e : client.Events())
    if (e.event == OMX_EventDynamicResourcesAvailable && !e.payload.empty()) header = e.payload;
  ASSERT_EQ(header.size(), 44u);
  EXPECT_EQ(audiotest::Le32(header, 40), kFrame);
  // The end-of-stream output follows the header, and the stream is
  // reported ended once.
  std::vector<Done> out = Outputs(1, 2);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.back().flags & OMX_BUFFERFLAG_EOS, OMX_BUFFERFLAG_EOS);
  EXPECT_EQ(client.Count([](const Recorded& e) { return e.event == OMX_EventBufferFlag; }), 1u);
}

// Without an output to encode into, inputs wait; 0x7f000010 gives the
// queued ones back untouched.
TEST_F(AudioEncoder, QueuedInputGoesBackUnencoded) {
  Make(1, 1, 1, false);
  // Sent without waiting, as Feed would otherwise run into its 20-second limit. The seeds 0, 1 and
  // 2 identify the inputs later.
  for (int i = 0; i < 3; ++i) Feed(Pcm(kFrame, i), 0, false);
  EXPECT_FALSE(client.WaitDone(1, std::chrono::milliseconds(200)));  // nothing is consumed
  ASSERT_EQ(enc.h->SetConfig(enc.h, OMX_IndexVendorConfigReturnInput, value(1)), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitDone(2));
  std::vector<Done> back = client.TakeDone();
  // The first input is held by the buffer thread; the other two come back.
  ASSERT_EQ(back.size(), 2u);
  for (const Done& d : back) {
    EXPECT_EQ(d.port, 0u);
    // The full length shows that the encoder did not consume part of the buffer before giving it
    // back.
    EXPECT_EQ(d.data.size(), kFrame);
  }
  // The queue is returned in the order it was fed. Seed 0 is missing since the buffer thread
  // already took it; TearDown's step to Idle has to release that one before the inputs are freed.
  EXPECT_EQ(back[0].data, Pcm(kFrame, 1));
  EXPECT_EQ(back[1].data, Pcm(kFrame, 2));
}

}  // namespace
