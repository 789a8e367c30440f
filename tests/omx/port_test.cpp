// The base port: client buffers, tunnel buffers and their retries, the send
// and return slots, tunnel negotiation, and the audio and video port kinds.
#include <string.h>

#include <vector>

#include "omx/omx_base_audio_port.h"
#include "omx/omx_base_video_port.h"
#include "omx/omx_core.h"
#include "omx/omx_settings.h"
#include "omx_test_support.h"

namespace {

using omxtest::Client;
using omxtest::Handle;

// A two-port component (0 input, 1 output) without buffer thread, its ports
// ready to take client buffers as in a move from Loaded to Idle.
class OmxPort : public ::testing::Test {
 protected:
  // The timing settings are global, so TearDown puts the defaults back; otherwise the short times
  // would leak into later tests of the same process.
  void SetUp() override {
    // The retry count as shipped; the pauses and the flush wait short.
    omx_timing_settings quick = kOmxDefaultTimingSettings;
    quick.flush_return_timeout_ms = 100;
    // A peer that never gets ready costs 20 retries, so 2 ms a pause keeps that case near 40 ms.
    quick.tunnel_retry_pause_ms = 2;
    omx_set_timing_settings(quick);
    ASSERT_EQ(omx_base_component_Constructor(comp.h, const_cast<char*>("OMX.zel.test.port")), OMX_ErrorNone);
    omxtest::AddVideoPorts(comp.h, 2, 64);
    client.Attach(comp.h);
    h = comp.h;
  }
  void TearDown() override { omx_set_timing_settings(kOmxDefaultTimingSettings); }
  // Only sends the command. The move to Idle completes once both ports have their four buffers, so
  // a test calls Populate for ports 0 and 1 before it waits for the event; waiting first would run
  // into the time-out.
  void StartIdle() { ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone); }
  // Needs room for four pointers in out. The size must match the 64 bytes given to AddVideoPorts,
  // since a smaller one is refused.
  void Populate(OMX_U32 port, OMX_BUFFERHEADERTYPE** out) {
    for (int i = 0; i < 4; ++i) ASSERT_EQ(h->AllocateBuffer(h, &out[i], port, nullptr, 64), OMX_ErrorNone);
  }
  // Idle -> Loaded: the transition completes once every buffer is freed.
  void BackToLoaded(OMX_BUFFERHEADERTYPE** in, OMX_BUFFERHEADERTYPE** out) {
    // The command has to come before the frees: a buffer freed in Idle with no move to Loaded
    // under way raises OMX_ErrorPortUnpopulated, as FreeOutsideLoadedIsReportedButDone shows.
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(h->FreeBuffer(h, 0, in[i]), OMX_ErrorNone);
      ASSERT_EQ(h->FreeBuffer(h, 1, out[i]), OMX_ErrorNone);
    }
    ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateLoaded));
  }
  omx_base_PortType* Port(OMX_U32 i) { return comp.priv()->ports[i]; }
  Handle comp;
  Client client;
  OMX_COMPONENTTYPE* h = nullptr;
};

TEST_F(OmxPort, AllocateBufferRefusals) {
  OMX_BUFFERHEADERTYPE* b = nullptr;
  EXPECT_EQ(h->AllocateBuffer(h, &b, 0, nullptr, 64), OMX_ErrorIncorrectStateTransition);  // not receiving yet
  StartIdle();
  // One byte less than the port's nBufferSize of 64 is refused, with the same code as a call in
  // the wrong state.
  EXPECT_EQ(h->AllocateBuffer(h, &b, 0, nullptr, 63), OMX_ErrorIncorrectStateTransition);
  // Called on the port itself with the other port's index; through the component, index 1 would
  // simply reach port 1.
  EXPECT_EQ(Port(0)->AllocateBuffer(Port(0), &b, 1, nullptr, 64), OMX_ErrorBadPortIndex);
  OMX_BUFFERHEADERTYPE* in[4];
  OMX_BUFFERHEADERTYPE* out[4];
  Populate(0, in);
  Populate(1, out);
  // All four slots are taken, so a fifth buffer finds none.
  EXPECT_EQ(h->AllocateBuffer(h, &b, 0, nullptr, 64), OMX_ErrorInsufficientResources);
  EXPECT_EQ(in[0]->nInputPortIndex, 0u);
  EXPECT_EQ(out[0]->nOutputPortIndex, 1u);
  EXPECT_EQ(out[0]->pPlatformPrivate, Port(1));
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateIdle));
  BackToLoaded(in, out);
}

// Freeing out of order releases exactly the buffer given: the lowest entry
// must not go instead (its header would be freed while the client still
// holds it, and the given one leak).
TEST_F(OmxPort, FreeBufferReleasesTheHeaderGiven) {
  StartIdle();
  OMX_BUFFERHEADERTYPE* in[4];
  OMX_BUFFERHEADERTYPE* out[4];
  Populate(0, in);
  Populate(1, out);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateIdle));
  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
  ASSERT_EQ(h->FreeBuffer(h, 0, in[2]), OMX_ErrorNone);
  // Slots are filled in order, so in[2] sits in slot 2. Checking slot 0 as well tells a lookup by
  // header from one that takes the first occupied slot.
  EXPECT_EQ(Port(0)->bBufferStateAllocated[2], BUFFER_FREE);
  EXPECT_NE(Port(0)->bBufferStateAllocated[0], BUFFER_FREE);
  in[0]->nFilledLen = 7;  // still the client's: ASan would report a use after free
  EXPECT_EQ(h->FreeBuffer(h, 0, in[2]), OMX_ErrorBadParameter);  // already gone
  // With in[2] already gone, these three empty the input port; the output port follows in another
  // order, and only then can the Loaded event arrive.
  for (int i : {0, 3, 1}) ASSERT_EQ(h->FreeBuffer(h, 0, in[i]), OMX_ErrorNone);
  for (int i : {3, 1, 2, 0}) ASSERT_EQ(h->FreeBuffer(h, 1, out[i]), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateLoaded));
}

// With UseBuffer the client brings the memory and the port keeps two headers per slot: its own in
// pInternalBufferStorage and the copy handed out. FreeBuffer gets the copy and has to find the
// slot from it, again in any order.
TEST_F(OmxPort, UseBufferHandsOutACopyThatFreeingReleases) {
  StartIdle();
  // One block per buffer, indexed p * 4 + i, so buffer 2 of port 1 uses block 6. The vectors own
  // this memory, so the port may free its headers but must leave pBuffer alone.
  std::vector<std::vector<OMX_U8>> memory(8, std::vector<OMX_U8>(64));
  OMX_BUFFERHEADERTYPE* hdr[2][4];
  int cookie = 0;
  for (OMX_U32 p = 0; p < 2; ++p)
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(h->UseBuffer(h, &hdr[p][i], p, &cookie, 64, memory[p * 4 + i].data()), OMX_ErrorNone);
      EXPECT_NE(hdr[p][i], Port(p)->pInternalBufferStorage[i]);
      EXPECT_EQ(hdr[p][i]->pBuffer, memory[p * 4 + i].data());
      EXPECT_EQ(hdr[p][i]->pAppPrivate, &cookie);
    }
  OMX_BUFFERHEADERTYPE* extra;
  EXPECT_EQ(h->UseBuffer(h, &extra, 0, nullptr, 64, memory[0].data()), OMX_ErrorInsufficientResources);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateIdle));
  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
  for (OMX_U32 p = 0; p < 2; ++p)
    for (int i : {1, 3, 0, 2}) ASSERT_EQ(h->FreeBuffer(h, p, hdr[p][i]), OMX_ErrorNone);  // LSan checks both headers
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateLoaded));
  EXPECT_EQ(memory[5].size(), 64u);
}

TEST_F(OmxPort, FreeOutsideLoadedIsReportedButDone) {
  StartIdle();
  OMX_BUFFERHEADERTYPE* in[4];
  OMX_BUFFERHEADERTYPE* out[4];
  Populate(0, in);
  Populate(1, out);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateIdle));
  // The component rests in Idle with no transition pending. The call still succeeds and the count
  // drops from 4 to 3; the complaint comes only as an event, whose data2 is the port index.
  ASSERT_EQ(h->FreeBuffer(h, 1, out[0]), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitFor([](const omxtest::Event& e) {
    return e.event == OMX_EventError && e.data1 == OMX_ErrorPortUnpopulated && e.data2 == 1;
  }));
  EXPECT_EQ(Port(1)->nNumAssignedBuffers, 3u);
  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(h->FreeBuffer(h, 0, in[i]), OMX_ErrorNone);
  // Starts at 1 because out[0] is already freed and a second free would be refused.
  for (int i = 1; i < 4; ++i) ASSERT_EQ(h->FreeBuffer(h, 1, out[i]), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateLoaded));
}

TEST_F(OmxPort, SendBufferRefusals) {
  StartIdle();
  OMX_BUFFERHEADERTYPE* in[4];
  OMX_BUFFERHEADERTYPE* out[4];
  Populate(0, in);
  Populate(1, out);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateIdle));
  // WaitCmd also matches events recorded earlier. Without this, the wait for Idle near the end of
  // the test would be met by the Idle event from the start, and the frees could begin too early.
  client.Clear();
  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateExecuting));

  OMX_BUFFERHEADERTYPE wrong_input = *out[0];  // claims input port 0 with output header fields
  // The altered headers are copies, so the real ones stay intact for the later calls and for
  // FreeBuffer. EmptyThisBuffer picks its port by nInputPortIndex, which now names the output
  // port.
  wrong_input.nInputPortIndex = 1;
  OMX_BUFFERHEADERTYPE short_header = *in[0];
  short_header.nSize = 80;
  EXPECT_EQ(h->EmptyThisBuffer(h, &wrong_input), OMX_ErrorBadPortIndex);  // port 1 is an output
  EXPECT_EQ(h->FillThisBuffer(h, in[0]), OMX_ErrorBadPortIndex);          // port 0 is an input
  EXPECT_EQ(h->EmptyThisBuffer(h, &short_header), OMX_ErrorBadParameter);
  EXPECT_EQ(h->EmptyThisBuffer(h, nullptr), OMX_ErrorBadParameter);
  // Flips the flag directly instead of sending a port disable command, so the port keeps its
  // buffers and works again as soon as the flag is back.
  omx_store(Port(0)->sPortParam.bEnabled, OMX_FALSE);
  EXPECT_EQ(h->EmptyThisBuffer(h, in[0]), OMX_ErrorIncorrectStateOperation);
  omx_store(Port(0)->sPortParam.bEnabled, OMX_TRUE);
  // Accepted buffers wait in the port's queue (no buffer thread here).
  EXPECT_EQ(h->EmptyThisBuffer(h, in[0]), OMX_ErrorNone);
  // Exactly one entry also proves that none of the refused calls above left its header in the
  // queue.
  EXPECT_EQ(getquenelem(Port(0)->pBufferQueue), 1);

  // A flush hands queued buffers of an untunnelled port back to the client.
  ASSERT_EQ(h->SendCommand(h, OMX_CommandFlush, 0, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandFlush, 0));
  ASSERT_TRUE(client.WaitBuffers(1));
  EXPECT_EQ(client.TakeDone(), std::vector<OMX_BUFFERHEADERTYPE*>{in[0]});

  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateIdle));
  BackToLoaded(in, out);
}

// ---- Tunnel negotiation ---------------------------------------------------------

TEST(OmxTunnel, AudioToVideoIsRefusedAndTheOutputSideUndone) {
  Handle a, v;
  ASSERT_EQ(omx_base_component_Constructor(a.h, const_cast<char*>("OMX.zel.test.audio")), OMX_ErrorNone);
  ASSERT_EQ(omx_base_component_Constructor(v.h, const_cast<char*>("OMX.zel.test.video")), OMX_ErrorNone);
  // The ports are built by hand because AddVideoPorts makes plain base ports, while this test
  // needs the audio and video kinds with their own tunnel checks. The zeroed array lets
  // DestroyPortsThenBase skip a port that was never constructed.
  for (auto* c : {&a, &v}) {
    c->priv()->ports = static_cast<omx_base_PortType**>(calloc(2, sizeof(void*)));
    c->priv()->destructor = omxtest::DestroyPortsThenBase;
  }
  a.priv()->sPortTypesParam[OMX_PortDomainIndexAudio].nPorts = 2;
  v.priv()->sPortTypesParam[OMX_PortDomainIndexVideo].nPorts = 2;
  for (OMX_U32 i = 0; i < 2; ++i) {
    ASSERT_EQ(base_audio_port_Constructor(a.h, &a.priv()->ports[i], i, i == 0 ? OMX_TRUE : OMX_FALSE), OMX_ErrorNone);
    ASSERT_EQ(base_video_port_Constructor(v.h, &v.priv()->ports[i], i, i == 0 ? OMX_TRUE : OMX_FALSE), OMX_ErrorNone);
  }
  // The output side reads the peer's definition too, so it refuses first.
  EXPECT_EQ(OMX_SetupTunnel(a.h, 1, v.h, 0), OMX_ErrorPortsNotCompatible);
  EXPECT_EQ(a.priv()->ports[1]->nTunnelFlags, 0u);
  // Only the input side refuses (it finds no usable encoding on the output):
  // the output side's acceptance is undone.
  v.priv()->ports[0]->sPortParam.eDomain = OMX_PortDomainAudio;
  v.priv()->ports[0]->sPortParam.format.audio.eEncoding = OMX_AUDIO_CodingPCM;
  // The video port now poses as PCM audio, so the output side accepts it; OMX_AUDIO_CodingMax on
  // the output is what makes the input side refuse.
  a.priv()->ports[1]->sPortParam.format.audio.eEncoding = OMX_AUDIO_CodingMax;
  EXPECT_EQ(OMX_SetupTunnel(a.h, 1, v.h, 0), OMX_ErrorPortsNotCompatible);
  EXPECT_EQ(a.priv()->ports[1]->nTunnelFlags, 0u);
  EXPECT_EQ(a.priv()->ports[1]->hTunneledComponent, nullptr);
  v.priv()->ports[0]->sPortParam.eDomain = OMX_PortDomainVideo;
  v.priv()->ports[0]->sPortParam.format.video.eCompressionFormat = OMX_VIDEO_CodingUnused;
  // Puts a matching encoding back on the audio output, so that the tunnel within component a can
  // succeed.
  a.priv()->ports[1]->sPortParam.format.audio.eEncoding = OMX_AUDIO_CodingUnused;
  // Audio to audio works.
  EXPECT_EQ(OMX_SetupTunnel(a.h, 1, a.h, 0), OMX_ErrorNone);
  // The output side becomes the supplier of the buffers; the input side is only marked as
  // connected.
  EXPECT_EQ(a.priv()->ports[1]->nTunnelFlags, TUNNEL_ESTABLISHED | TUNNEL_IS_SUPPLIER);
  EXPECT_EQ(a.priv()->ports[0]->nTunnelFlags, TUNNEL_ESTABLISHED);
}

// A peer stand-in whose UseBuffer answers "not yet" a scripted number of
// times, and whose FreeBuffer can refuse.
struct FakePeer {
  OMX_COMPONENTTYPE handle{};
  int not_yet = 0;
  int use_calls = 0;
  // Headers handed out and not yet freed. An empty list at the end of a test means the port gave
  // every one back.
  std::vector<OMX_BUFFERHEADERTYPE*> headers;
  // The answer to both FillThisBuffer and EmptyThisBuffer, so one field covers a peer on either
  // side of the tunnel.
  OMX_ERRORTYPE refuse_fill = OMX_ErrorNone;
  static FakePeer* Of(OMX_HANDLETYPE h) {
    return static_cast<FakePeer*>(static_cast<OMX_COMPONENTTYPE*>(h)->pComponentPrivate);
  }
  static OMX_ERRORTYPE Use(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE** out, OMX_U32, OMX_PTR, OMX_U32 size, OMX_U8* buf) {
    FakePeer* self = Of(h);
    // Counted before the refusal, so use_calls includes the attempts answered "not yet".
    self->use_calls++;
    if (self->not_yet > 0) {
      self->not_yet--;
      return OMX_ErrorIncorrectStateTransition;
    }
    auto* hdr = static_cast<OMX_BUFFERHEADERTYPE*>(calloc(1, sizeof(OMX_BUFFERHEADERTYPE)));
    setHeader(hdr, sizeof(OMX_BUFFERHEADERTYPE));
    // The memory stays the supplier's: the peer only wraps a header around it, and Free releases
    // the header without touching pBuffer.
    hdr->pBuffer = buf;
    hdr->nAllocLen = size;
    self->headers.push_back(hdr);
    *out = hdr;
    return OMX_ErrorNone;
  }
  static OMX_ERRORTYPE Free(OMX_HANDLETYPE h, OMX_U32, OMX_BUFFERHEADERTYPE* hdr) {
    FakePeer* self = Of(h);
    std::erase(self->headers, hdr);
    free(hdr);
    return OMX_ErrorNone;
  }
  static OMX_ERRORTYPE Fill(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE*) { return Of(h)->refuse_fill; }
  FakePeer() {
    handle.pComponentPrivate = this;
    handle.UseBuffer = Use;
    handle.FreeBuffer = Free;
    handle.FillThisBuffer = Fill;
    handle.EmptyThisBuffer = Fill;
  }
};

// Puts a port into the state of a negotiated supplier without OMX_SetupTunnel, which the fake peer
// could not answer. Both arrays have four zeroed slots, one for each of the port's four buffers.
// The peer must outlive the port's use of the tunnel.
void MakeSupplier(omx_base_PortType* port, FakePeer& peer) {
  port->hTunneledComponent = &peer.handle;
  port->nTunneledPort = 0;
  port->nTunnelFlags = TUNNEL_ESTABLISHED | TUNNEL_IS_SUPPLIER;
  port->pInternalBufferStorage = static_cast<OMX_BUFFERHEADERTYPE**>(calloc(4, sizeof(void*)));
  port->bBufferStateAllocated = static_cast<OMX_U32*>(calloc(4, sizeof(OMX_U32)));
}

TEST_F(OmxPort, TunnelBuffersRetryAPeerThatIsNotReady) {
  FakePeer peer;
  peer.not_yet = 3;
  omx_base_PortType* port = Port(1);
  MakeSupplier(port, peer);
  // Written directly, so AllocateTunnelBuffer sees a move to Idle without the component's own
  // state handling taking part.
  omx_store(comp.priv()->transientState, OMX_TransStateLoadedToIdle);
  ASSERT_EQ(port->AllocateTunnelBuffer(port, 1, 64), OMX_ErrorNone);
  // The three refusals all fall on the first buffer, which takes four calls; the other three take
  // one each, which makes seven.
  EXPECT_EQ(peer.use_calls, 3 + 4);
  EXPECT_EQ(port->nNumAssignedBuffers, 4u);
  EXPECT_EQ(port->sPortParam.bPopulated, OMX_TRUE);
  // A supplier starts out holding its buffers, so all four wait in its own queue and none is at
  // the peer.
  EXPECT_EQ(getquenelem(port->pBufferQueue), 4);
  // The queue still points at the headers that FreeTunnelBuffer is about to release, so it is
  // emptied first; the second round then starts with no stale entries.
  while (dequeue(port->pBufferQueue)) {
  }
  omx_store(comp.priv()->transientState, OMX_TransStateIdleToLoaded);
  ASSERT_EQ(port->FreeTunnelBuffer(port, 1), OMX_ErrorNone);
  EXPECT_TRUE(peer.headers.empty());
  EXPECT_EQ(port->nNumAssignedBuffers, 0u);

  // A peer that never gets ready costs the 20 retries, then the error.
  peer.not_yet = 1000;
  peer.use_calls = 0;
  omx_store(comp.priv()->transientState, OMX_TransStateLoadedToIdle);
  EXPECT_EQ(port->AllocateTunnelBuffer(port, 1, 64), OMX_ErrorIncorrectStateTransition);
  // One first call and 20 retries, all for the first buffer. After that failure the remaining
  // three are not tried, so 1000 refusals are more than enough.
  EXPECT_EQ(peer.use_calls, 21);
  EXPECT_EQ(port->nNumAssignedBuffers, 0u);
  omx_store(comp.priv()->transientState, OMX_TransStateNone);
}

// A buffer the peer refuses to take back is reported to the client, and a
// supplier's flush that waits for a buffer that never returns still ends.
TEST_F(OmxPort, BufferThePeerRefusesIsReportedAndFlushEnds) {
  FakePeer peer;
  peer.refuse_fill = OMX_ErrorIncorrectStateOperation;
  omx_base_PortType* input = Port(0);
  input->hTunneledComponent = &peer.handle;
  // Without the supplier flag the buffer belongs to the peer, so returning it means a call to the
  // peer's FillThisBuffer, which refuses here.
  input->nTunnelFlags = TUNNEL_ESTABLISHED;
  OMX_BUFFERHEADERTYPE header{};
  setHeader(&header, sizeof(header));
  // The refusal does not show in the return value; the client learns of it only from the error
  // event, with data2 naming port 0.
  EXPECT_EQ(input->ReturnBufferFunction(input, &header), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitFor([](const omxtest::Event& e) {
    return e.event == OMX_EventError && e.data1 == OMX_ErrorIncorrectStateOperation && e.data2 == 0;
  }));
  // The peer is local to this test and is gone before the fixture's component is torn down, so the
  // port must not keep pointing at it.
  input->nTunnelFlags = 0;
  input->hTunneledComponent = nullptr;

  omx_base_PortType* output = Port(1);
  MakeSupplier(output, peer);
  omx_store(comp.priv()->transientState, OMX_TransStateLoadedToIdle);
  ASSERT_EQ(output->AllocateTunnelBuffer(output, 1, 64), OMX_ErrorNone);
  omx_store(comp.priv()->transientState, OMX_TransStateNone);
  // Three of four buffers are back in the queue; one stays out at the peer.
  dequeue(output->pBufferQueue);
  // The flush returns OMX_ErrorNone even when it gives up, so the log line is the only sign of the
  // missing buffer. The wait is the 100 ms set in SetUp.
  testing::internal::CaptureStderr();
  EXPECT_EQ(output->FlushProcessingBuffers(output), OMX_ErrorNone);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("1 buffers did not come back"), std::string::npos) << log;
  // A flag left set would make the port look as if it were still flushing after the call had
  // ended.
  EXPECT_FALSE(PORT_IS_BEING_FLUSHED(output));
  omx_store(comp.priv()->transientState, OMX_TransStateIdleToLoaded);
  while (dequeue(output->pBufferQueue)) {
  }
  // Frees by slot and not by queue, so the header taken out above is released along with the other
  // three.
  ASSERT_EQ(output->FreeTunnelBuffer(output, 1), OMX_ErrorNone);
  EXPECT_TRUE(peer.headers.empty());
  output->nTunnelFlags = 0;
}

// ---- Port kinds -------------------------------------------------------------------

TEST(OmxPortKinds, AudioAndVideoDefaults) {
  Handle comp;
  ASSERT_EQ(omx_base_component_Constructor(comp.h, const_cast<char*>("OMX.zel.test.kinds")), OMX_ErrorNone);
  comp.priv()->ports = static_cast<omx_base_PortType**>(calloc(3, sizeof(void*)));
  // Port 0 is an audio port, yet all three are counted under video: DestroyPortsThenBase needs
  // only the right total to free them.
  comp.priv()->sPortTypesParam[OMX_PortDomainIndexVideo].nPorts = 3;
  comp.priv()->destructor = omxtest::DestroyPortsThenBase;
  omx_base_PortType** ports = comp.priv()->ports;
  ASSERT_EQ(base_audio_port_Constructor(comp.h, &ports[0], 0, OMX_TRUE), OMX_ErrorNone);
  ASSERT_EQ(base_video_port_Constructor(comp.h, &ports[1], 1, OMX_TRUE), OMX_ErrorNone);
  ASSERT_EQ(base_video_port_Constructor(comp.h, &ports[2], 2, OMX_FALSE), OMX_ErrorNone);
  struct {
    OMX_U32 index;
    OMX_PORTDOMAINTYPE domain;
    const char* mime;
    OMX_U32 size;
    OMX_DIRTYPE dir;
  } cases[] = {
      {0, OMX_PortDomainAudio, "raw/audio", 0x40000, OMX_DirInput},
      {1, OMX_PortDomainVideo, "raw/video", 0x8000, OMX_DirInput},
      {2, OMX_PortDomainVideo, "raw/video", 460800, OMX_DirOutput},
  };
  for (const auto& c : cases) {
    const OMX_PARAM_PORTDEFINITIONTYPE& d = ports[c.index]->sPortParam;
    EXPECT_EQ(d.nSize, sizeof(OMX_PARAM_PORTDEFINITIONTYPE));
    EXPECT_EQ(d.nPortIndex, c.index);
    EXPECT_EQ(d.eDomain, c.domain);
    EXPECT_EQ(d.eDir, c.dir);
    EXPECT_EQ(d.nBufferSize, c.size);
    EXPECT_EQ(d.nBufferCountActual, 4u);
    EXPECT_EQ(d.nBufferCountMin, 4u);
    EXPECT_EQ(d.bEnabled, OMX_TRUE);
    // The format field is a union, so the domain decides which member may be read.
    EXPECT_STREQ(c.domain == OMX_PortDomainAudio ? d.format.audio.cMIMEType : d.format.video.cMIMEType, c.mime);
  }
  // The array holds base pointers; the cast is valid because base_audio_port_Constructor built
  // this entry, and likewise for the video port below.
  auto* audio = static_cast<omx_base_audio_PortType*>(ports[0]);
  // A literal instead of sizeof, so a change in the structure's layout fails here instead of
  // passing unnoticed.
  EXPECT_EQ(audio->sAudioParam.nSize, 20u);
  EXPECT_EQ(audio->sAudioParam.nPortIndex, 0u);
  auto* video = static_cast<omx_base_video_PortType*>(ports[2]);
  EXPECT_EQ(video->sVideoParam.nSize, 28u);
  EXPECT_EQ(video->sVideoParam.xFramerate, 15u);
  // The rate is kept twice, in the video parameter and in the port definition, and the two must
  // agree.
  EXPECT_EQ(ports[2]->sPortParam.format.video.xFramerate, 15u);
}

}  // namespace
