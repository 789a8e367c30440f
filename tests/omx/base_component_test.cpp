// The base component: state table, command validation, the life cycle with
// buffers, standard parameters and the destructor.
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "omx/omx_settings.h"
#include "omx/omx_vendor.h"
#include "omx_test_support.h"

namespace {

using omxtest::Client;
using omxtest::Handle;

// One row of the state table. The target is a raw OMX_U32 so that values that are no
// OMX_STATETYPE, such as 6, can be passed too. The rows fill these fields by position, so their
// order must stay.
struct TransitionCase {
  OMX_STATETYPE from;
  OMX_U32 target;
  OMX_ERRORTYPE result;
  OMX_STATETYPE after;
};

// Every row of the state table, on a component without ports or buffer
// thread, so each transition runs synchronously.
TEST(OmxDoStateSet, TableOfTransitions) {
  // The rows are grouped by target. A refused move leaves the state as it was, with one exception:
  // a move to Invalid returns OMX_ErrorInvalidState and still takes effect. From Invalid nothing
  // leads out, and even Invalid -> Invalid gives OMX_ErrorInvalidState rather than
  // OMX_ErrorSameState.
  const TransitionCase cases[] = {
      {OMX_StateInvalid, OMX_StateInvalid, OMX_ErrorInvalidState, OMX_StateInvalid},
      {OMX_StateLoaded, OMX_StateInvalid, OMX_ErrorInvalidState, OMX_StateInvalid},
      {OMX_StateExecuting, OMX_StateInvalid, OMX_ErrorInvalidState, OMX_StateInvalid},
      {OMX_StateInvalid, OMX_StateLoaded, OMX_ErrorInvalidState, OMX_StateInvalid},
      {OMX_StateLoaded, OMX_StateLoaded, OMX_ErrorSameState, OMX_StateLoaded},
      {OMX_StateIdle, OMX_StateLoaded, OMX_ErrorNone, OMX_StateLoaded},
      {OMX_StateWaitForResources, OMX_StateLoaded, OMX_ErrorNone, OMX_StateLoaded},
      {OMX_StateExecuting, OMX_StateLoaded, OMX_ErrorIncorrectStateTransition, OMX_StateExecuting},
      {OMX_StatePause, OMX_StateLoaded, OMX_ErrorIncorrectStateTransition, OMX_StatePause},
      {OMX_StateInvalid, OMX_StateIdle, OMX_ErrorInvalidState, OMX_StateInvalid},
      {OMX_StateLoaded, OMX_StateIdle, OMX_ErrorNone, OMX_StateIdle},
      {OMX_StateIdle, OMX_StateIdle, OMX_ErrorSameState, OMX_StateIdle},
      {OMX_StateExecuting, OMX_StateIdle, OMX_ErrorNone, OMX_StateIdle},
      {OMX_StatePause, OMX_StateIdle, OMX_ErrorNone, OMX_StateIdle},
      {OMX_StateWaitForResources, OMX_StateIdle, OMX_ErrorNone, OMX_StateIdle},
      {OMX_StateInvalid, OMX_StateExecuting, OMX_ErrorInvalidState, OMX_StateInvalid},
      {OMX_StateIdle, OMX_StateExecuting, OMX_ErrorNone, OMX_StateExecuting},
      {OMX_StateExecuting, OMX_StateExecuting, OMX_ErrorSameState, OMX_StateExecuting},
      {OMX_StatePause, OMX_StateExecuting, OMX_ErrorNone, OMX_StateExecuting},
      {OMX_StateLoaded, OMX_StateExecuting, OMX_ErrorIncorrectStateTransition, OMX_StateLoaded},
      {OMX_StateWaitForResources, OMX_StateExecuting, OMX_ErrorIncorrectStateTransition, OMX_StateWaitForResources},
      {OMX_StateInvalid, OMX_StatePause, OMX_ErrorInvalidState, OMX_StateInvalid},
      {OMX_StateIdle, OMX_StatePause, OMX_ErrorNone, OMX_StatePause},
      {OMX_StateExecuting, OMX_StatePause, OMX_ErrorNone, OMX_StatePause},
      {OMX_StatePause, OMX_StatePause, OMX_ErrorSameState, OMX_StatePause},
      {OMX_StateLoaded, OMX_StatePause, OMX_ErrorIncorrectStateTransition, OMX_StateLoaded},
      {OMX_StateWaitForResources, OMX_StatePause, OMX_ErrorIncorrectStateTransition, OMX_StateWaitForResources},
      {OMX_StateInvalid, OMX_StateWaitForResources, OMX_ErrorInvalidState, OMX_StateInvalid},
      {OMX_StateLoaded, OMX_StateWaitForResources, OMX_ErrorNone, OMX_StateWaitForResources},
      {OMX_StateWaitForResources, OMX_StateWaitForResources, OMX_ErrorSameState, OMX_StateWaitForResources},
      {OMX_StateIdle, OMX_StateWaitForResources, OMX_ErrorIncorrectStateTransition, OMX_StateIdle},
      {OMX_StateExecuting, OMX_StateWaitForResources, OMX_ErrorIncorrectStateTransition, OMX_StateExecuting},
      {OMX_StatePause, OMX_StateWaitForResources, OMX_ErrorIncorrectStateTransition, OMX_StatePause},
      // A target that is no state is refused, never "completed".
      {OMX_StateIdle, 6, OMX_ErrorIncorrectStateTransition, OMX_StateIdle},
      {OMX_StateLoaded, 0x7FFFFFFF, OMX_ErrorIncorrectStateTransition, OMX_StateLoaded},
  };
  for (const TransitionCase& c : cases) {
    Handle comp;
    ASSERT_EQ(omx_base_component_Constructor(comp.h, const_cast<char*>("OMX.zel.test.table")), OMX_ErrorNone);
    // The start state is written directly instead of being reached by commands, so each row is
    // independent of whether the other transitions work. DoStateSet is then called on the test's
    // own thread and its return value is the result; no event has to be awaited.
    omx_store(comp.priv()->state, c.from);
    EXPECT_EQ(comp.priv()->DoStateSet(comp.h, c.target), c.result) << c.from << " -> " << c.target;
    EXPECT_EQ(omx_load(comp.priv()->state), c.after) << c.from << " -> " << c.target;
  }
}

// These errors come back from SendCommand itself, unlike those of a refused transition, which
// arrive later as events. No client is attached, so the return value is the sole report.
TEST(OmxSendCommand, ValidatesBeforeQueueing) {
  Handle comp;
  ASSERT_EQ(omx_base_component_Constructor(comp.h, const_cast<char*>("OMX.zel.test.cmd")), OMX_ErrorNone);
  omxtest::AddVideoPorts(comp.h, 2);
  // With ports 0 and 1 present, 2 is the first index out of range. A state value of 6 gives
  // OMX_ErrorBadParameter here, while DoStateSet called directly answers it with
  // OMX_ErrorIncorrectStateTransition.
  struct {
    OMX_U32 cmd;
    OMX_U32 param;
    OMX_ERRORTYPE result;
  } cases[] = {
      {OMX_CommandFlush, 7, OMX_ErrorBadPortIndex},       {OMX_CommandFlush, 2, OMX_ErrorBadPortIndex},
      {OMX_CommandPortDisable, 2, OMX_ErrorBadPortIndex}, {OMX_CommandPortEnable, 5, OMX_ErrorBadPortIndex},
      {OMX_CommandMarkBuffer, 3, OMX_ErrorBadPortIndex},  {9, 0, OMX_ErrorUnsupportedIndex},
      {OMX_CommandStateSet, 6, OMX_ErrorBadParameter},    {OMX_CommandStateSet, 0x7FFFFFFF, OMX_ErrorBadParameter},
  };
  for (const auto& c : cases)
    EXPECT_EQ(comp.h->SendCommand(comp.h, static_cast<OMX_COMMANDTYPE>(c.cmd), c.param, nullptr), c.result)
        << c.cmd << "," << c.param;
  // A refused command must leave no trace: no message for the message thread to act on later, and
  // no port marked as being on its way to disabled.
  EXPECT_EQ(getquenelem(comp.priv()->messageQueue), 0);
  EXPECT_EQ(comp.priv()->ports[0]->bIsTransientToDisabled, 0u);
}

// The life cycle a client drives, with the events and the buffers of two
// 4-buffer ports; the Idle completion waits for the last buffer.
TEST(OmxBaseComponent, WalksAllStatesWithEventsAndBuffers) {
  Handle comp;
  Client client;
  ASSERT_EQ(omx_base_component_Constructor(comp.h, const_cast<char*>("OMX.zel.test.walk")), OMX_ErrorNone);
  omxtest::AddVideoPorts(comp.h, 2, 128);
  client.Attach(comp.h);
  OMX_COMPONENTTYPE* h = comp.h;

  // SendCommand returns while the move is still pending. The slot arrays and the transient state
  // are checked right after it without a wait, so they have to be in place when it returns; the
  // AllocateBuffer calls that follow depend on them.
  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  for (int p = 0; p < 2; ++p) {
    ASSERT_NE(comp.priv()->ports[p]->pInternalBufferStorage, nullptr);
    ASSERT_NE(comp.priv()->ports[p]->bBufferStateAllocated, nullptr);
  }
  EXPECT_EQ(comp.priv()->transientState, OMX_TransStateLoadedToIdle);
  OMX_BUFFERHEADERTYPE* headers[2][4];
  OMX_BUFFERHEADERTYPE* extra = nullptr;
  // 127 is one byte less than the 128 the ports were added with. The refused call must not use up
  // a slot either, as four buffers of the right size still have to fit on port 0 below.
  EXPECT_EQ(h->AllocateBuffer(h, &extra, 0, nullptr, 127), OMX_ErrorIncorrectStateTransition);
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < 4; ++i) {
      // Checked before each of the eight allocations: with p = 1 and i = 3, seven buffers exist
      // and still no completion may have been sent.
      EXPECT_EQ(client.Count([](const omxtest::Event& e) { return e.event == OMX_EventCmdComplete; }), 0u);
      ASSERT_EQ(h->AllocateBuffer(h, &headers[p][i], p, nullptr, 128), OMX_ErrorNone);
      // nSize is the size of the header structure, not of the 128-byte payload.
      EXPECT_EQ(headers[p][i]->nSize, sizeof(OMX_BUFFERHEADERTYPE));
    }
  // Port 0 has its four buffers, so a fifth finds no free slot even though its size is right.
  EXPECT_EQ(h->AllocateBuffer(h, &extra, 0, nullptr, 128), OMX_ErrorInsufficientResources);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateIdle));
  EXPECT_EQ(comp.priv()->ports[0]->sPortParam.bPopulated, OMX_TRUE);

  // Each step is a legal move from the state before it, starting at Idle.
  const OMX_STATETYPE walk[] = {OMX_StateExecuting, OMX_StatePause, OMX_StateIdle};
  for (OMX_STATETYPE s : walk) {
    // Without this, the last step could be satisfied by the Idle completion that the allocations
    // above produced, before the component has left Pause.
    client.Clear();
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, s, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, s)) << s;
    OMX_STATETYPE now;
    ASSERT_EQ(h->GetState(h, &now), OMX_ErrorNone);
    EXPECT_EQ(now, s);
  }
  // Errors of a refused transition arrive as events.
  client.Clear();
  // The component is already Idle. SendCommand accepts the command because Idle is a valid state
  // value; the comparison with the current state is made later, so the refusal comes as an event.
  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitError(h, OMX_ErrorSameState));

  client.Clear();
  // The move to Loaded mirrors the one to Idle: it completes once both ports have had their four
  // buffers freed.
  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
  // Slots are freed from the last to the first, so the port must find a buffer by its header and
  // not rely on the order of allocation.
  for (int p = 0; p < 2; ++p)
    for (int i = 3; i >= 0; --i) ASSERT_EQ(h->FreeBuffer(h, p, headers[p][i]), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateLoaded));
  // The slot arrays exist only from the move to Idle until Loaded is reached again; the next move
  // to Idle has to create new ones.
  EXPECT_EQ(comp.priv()->ports[1]->pInternalBufferStorage, nullptr);
  EXPECT_EQ(comp.priv()->ports[1]->sPortParam.bPopulated, OMX_FALSE);
  // Freeing while the move to Loaded is pending raises no unpopulated error.
  EXPECT_EQ(client.Count([](const omxtest::Event& e) {
    return e.event == OMX_EventError && e.data1 == OMX_ErrorPortUnpopulated;
  }),
            0u);

  // Loaded -> Executing would skip Idle, where the buffers are supplied, so it is refused by an
  // event as well.
  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitError(h, OMX_ErrorIncorrectStateTransition));
}

TEST(OmxBaseComponent, InvalidEndsCommandsAndMessageThread) {
  Handle comp;
  Client client;
  ASSERT_EQ(omx_base_component_Constructor(comp.h, const_cast<char*>("OMX.zel.test.invalid")), OMX_ErrorNone);
  client.Attach(comp.h);
  ASSERT_EQ(comp.h->SendCommand(comp.h, OMX_CommandStateSet, OMX_StateInvalid, nullptr), OMX_ErrorNone);
  // Reaching Invalid is reported as an error event and not as a completed command. The wait also
  // settles the order: the next command is sent after the move was handled, so its direct refusal
  // does not depend on thread timing.
  ASSERT_TRUE(client.WaitError(comp.h, OMX_ErrorInvalidState));
  EXPECT_EQ(comp.h->SendCommand(comp.h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorInvalidState);
}

// A backlog beyond the ring's 39 messages is refused to the caller instead of
// being dropped while SendCommand reports success.
TEST(OmxSendCommand, FullMessageQueueIsReported) {
  Handle comp;
  ASSERT_EQ(omx_base_component_Constructor(comp.h, const_cast<char*>("OMX.zel.test.backlog")), OMX_ErrorNone);
  omxtest::AddVideoPorts(comp.h, 1);
  // Holding the ports' flush mutex keeps the message thread inside the first
  // MarkBuffer, so the others pile up.
  OMX_MARKTYPE mark{comp.h, nullptr};
  // The mutex has to be taken before the first command is sent; otherwise the message thread could
  // work off the marks as fast as they are queued and the ring would not fill.
  pthread_mutex_lock(&comp.priv()->flush_mutex);
  int accepted = 0;
  OMX_ERRORTYPE last = OMX_ErrorNone;
  // 60 is well above what the ring holds, so the loop should end by a refusal. If none comes, last
  // stays OMX_ErrorNone and the check below fails instead of the loop running on.
  for (int i = 0; i < 60 && last == OMX_ErrorNone; ++i) {
    last = comp.h->SendCommand(comp.h, OMX_CommandMarkBuffer, 0, &mark);
    accepted += last == OMX_ErrorNone;
  }
  // Released before the component is destroyed, as the message thread is blocked on it and could
  // not end.
  pthread_mutex_unlock(&comp.priv()->flush_mutex);
  EXPECT_EQ(last, OMX_ErrorInsufficientResources);
  // The count depends on timing. If the message thread has taken the first mark out of the ring
  // before it is full, 39 queued and one in hand make 40; if it has not yet run, the ring's 39 are
  // the limit.
  EXPECT_GE(accepted, 39);
  EXPECT_LE(accepted, 40);
}

TEST(OmxBaseComponent, SlotsAndVersion) {
  Handle comp;
  ASSERT_EQ(omx_base_component_Constructor(comp.h, const_cast<char*>("OMX.zel.camera.src_0")), OMX_ErrorNone);
  OMX_COMPONENTTYPE* h = comp.h;
  EXPECT_EQ(h->nSize, sizeof(OMX_COMPONENTTYPE));
  EXPECT_EQ(h->pApplicationPrivate, nullptr);
  char name[OMX_MAX_STRINGNAME_SIZE];
  OMX_VERSIONTYPE version{}, spec{};
  OMX_UUIDTYPE uuid;
  // A known fill shows which bytes GetComponentVersion writes: those it leaves alone still read
  // 0xAB afterwards.
  memset(uuid, 0xAB, sizeof(uuid));
  ASSERT_EQ(h->GetComponentVersion(h, name, &version, &spec, &uuid), OMX_ErrorNone);
  EXPECT_STREQ(name, "OMX.zel.camera.src_0");
  for (const OMX_VERSIONTYPE& v : {version, spec}) {
    EXPECT_EQ(v.s.nVersionMajor, 1);
    EXPECT_EQ(v.s.nVersionMinor, 1);
    EXPECT_EQ(v.s.nRevision, 0);
    EXPECT_EQ(v.s.nStep, 0);
  }
  OMX_U32 pid;
  // The process id is stored in bytes 4 to 7 of the UUID. It is copied out because a byte array
  // need not be aligned for an OMX_U32.
  memcpy(&pid, uuid + 4, 4);
  EXPECT_EQ(pid, static_cast<OMX_U32>(getpid()));
  EXPECT_EQ(uuid[12], 0xAB);  // the rest stays untouched
  OMX_INDEXTYPE index;
  EXPECT_EQ(h->GetExtensionIndex(h, const_cast<char*>("OMX.zel.index.x"), &index), OMX_ErrorBadParameter);
  EXPECT_EQ(h->UseEGLImage(h, nullptr, 0, nullptr, nullptr), OMX_ErrorNotImplemented);
  EXPECT_EQ(h->ComponentRoleEnum(h, nullptr, 0), OMX_ErrorNoMore);
  // The base accepts this index without using the record: a null pointer is no error, and the
  // value passed to SetConfig below comes back unchanged.
  EXPECT_EQ(h->GetConfig(h, OMX_IndexVendorConfigRunningCameras, nullptr), OMX_ErrorNone);
  OMX_U32 cameras = 2;
  EXPECT_EQ(h->SetConfig(h, OMX_IndexVendorConfigRunningCameras, &cameras), OMX_ErrorNone);
  EXPECT_EQ(cameras, 2u);
  OMX_BUFFERHEADERTYPE* b = nullptr;
  // No ports were added to this component, so even port 0 is out of range.
  EXPECT_EQ(h->AllocateBuffer(h, &b, 0, nullptr, 1), OMX_ErrorBadPortIndex);
  EXPECT_EQ(h->ComponentTunnelRequest(h, 0, nullptr, 0, nullptr), OMX_ErrorBadPortIndex);
}

TEST(OmxThreadPriority, RowsByComponentName) {
  // A name with a row of its own gets that row and others get the default. The match covers the
  // whole prefix: OMX.zel.clocksrc has priority 8, but OMX.st.clocksrc falls back to 5.
  struct {
    const char* name;
    int policy;
    int priority;
  } cases[] = {
      {"OMX.zel.alsa.alsasink", SCHED_RR, 5}, {"OMX.zel.fbdev.fbdev_sink", SCHED_RR, 8},
      {"OMX.zel.clocksrc", SCHED_RR, 8},      {"OMX.zel.camera.src_0", SCHED_RR, 5},
      {"OMX.st.clocksrc", SCHED_RR, 5},       {"default", SCHED_RR, 5},
  };
  for (const auto& c : cases) {
    const omx_thread_priority_row* row = omx_thread_priority_lookup(c.name);
    EXPECT_EQ(row->policy, c.policy) << c.name;
    EXPECT_EQ(row->priority, c.priority) << c.name;
  }
  // Priority 5 alone does not prove the fallback, since the alsasink row has the same value; the
  // name of the returned row does.
  EXPECT_STREQ(omx_thread_priority_lookup("OMX.zel.camera.src_0")->name, "default");
  // The table ends with a row whose name is null. Counting up to it checks that the end mark is
  // there, and the expected number has to be changed along with the table.
  int rows = 0;
  while (omx_thread_priority_table[rows].name) ++rows;
  EXPECT_EQ(rows, 23);
}

TEST(OmxCheckHeader, SizesAndVersions) {
  // The size must match exactly. Of the versions tried, 1.0 and 1.1 pass while 1.2 and 2.0 do not.
  // No row has both a wrong size and a wrong version, so which of the two is reported first is not
  // fixed here.
  struct {
    OMX_U32 size;
    OMX_U8 major, minor;
    OMX_ERRORTYPE result;
  } cases[] = {
      {16, 1, 0, OMX_ErrorNone},
      {16, 1, 1, OMX_ErrorNone},
      {16, 2, 0, OMX_ErrorVersionMismatch},
      {16, 1, 2, OMX_ErrorVersionMismatch},
      {20, 1, 1, OMX_ErrorBadParameter},
  };
  for (const auto& c : cases) {
    OMX_PORT_PARAM_TYPE p{};
    p.nSize = c.size;
    p.nVersion.s.nVersionMajor = c.major;
    p.nVersion.s.nVersionMinor = c.minor;
    EXPECT_EQ(checkHeader(&p, 16), c.result) << c.size << " " << int(c.major) << "." << int(c.minor);
  }
  EXPECT_EQ(checkHeader(nullptr, 16), OMX_ErrorBadParameter);
  OMX_PORT_PARAM_TYPE p{};
  // setHeader writes version 1.1, one that checkHeader accepts; the parameter tests below use it
  // to prepare their records.
  setHeader(&p, 16);
  EXPECT_EQ(p.nSize, 16u);
  EXPECT_EQ(p.nVersion.s.nVersionMajor, 1);
  EXPECT_EQ(p.nVersion.s.nVersionMinor, 1);
}

// ---- Standard parameters --------------------------------------------------------

class OmxParameters : public ::testing::Test {
 protected:
  // Each test gets a fresh component in Loaded with two ports. A failed ASSERT here makes the test
  // framework skip the test's body, so h is not used while null.
  void SetUp() override {
    ASSERT_EQ(omx_base_component_Constructor(comp.h, const_cast<char*>("OMX.zel.test.param")), OMX_ErrorNone);
    omxtest::AddVideoPorts(comp.h, 2);
    h = comp.h;
  }
  // Returns a copy of the port's current definition; changes to it reach the port only through
  // SetParameter. The header is filled in first because GetParameter checks it. EXPECT is used
  // since ASSERT cannot return from a function with a value.
  OMX_PARAM_PORTDEFINITIONTYPE Definition(OMX_U32 port) {
    OMX_PARAM_PORTDEFINITIONTYPE def{};
    setHeader(&def, sizeof(def));
    def.nPortIndex = port;
    EXPECT_EQ(h->GetParameter(h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
    return def;
  }
  Handle comp;
  OMX_COMPONENTTYPE* h = nullptr;
};

TEST_F(OmxParameters, GetAndSetResults) {
  OMX_PRIORITYMGMTTYPE prio{};
  setHeader(&prio, sizeof(prio));
  OMX_PORT_PARAM_TYPE init{};
  setHeader(&init, sizeof(init));
  // A value the component would not report by itself: the check for 0 after the loop shows that
  // GetParameter really wrote the field. The 77 in flags below serves the same purpose.
  init.nPorts = 9;
  // Copied before the size is spoiled, so the wrong size is the only difference from the accepted
  // record.
  OMX_PORT_PARAM_TYPE bad_init = init;
  bad_init.nSize = 20;
  OMX_PARAM_PORTDEFINITIONTYPE bad_port{};
  setHeader(&bad_port, sizeof(bad_port));
  bad_port.nPortIndex = 2;
  OMX_PARAM_BUFFERSUPPLIERTYPE supplier{};
  setHeader(&supplier, sizeof(supplier));
  OMX_PARAM_BUFFERSUPPLIERTYPE bad_supplier = supplier;
  bad_supplier.nPortIndex = 5;
  OMX_VENDOR_PROP_TUNNELSETUPTYPE flags{1, 77, OMX_BufferSupplyInput};
  OMX_VENDOR_PROP_TUNNELSETUPTYPE bad_flags{2, 0, OMX_BufferSupplyUnspecified};
  OMX_U32 word = 0;
  // The rows run in order on shared records, so a later row sees what an earlier one wrote:
  // setting prio, for example, writes back the values just read. New rows must not disturb the
  // values checked after the loop.
  struct {
    bool get;
    OMX_U32 index;
    void* record;
    OMX_ERRORTYPE result;
  } cases[] = {
      {true, OMX_IndexParamPriorityMgmt, &prio, OMX_ErrorNone},
      {true, OMX_IndexParamVideoInit, &init, OMX_ErrorNone},
      {true, OMX_IndexParamAudioInit, &bad_init, OMX_ErrorBadParameter},
      {true, OMX_IndexParamPortDefinition, &bad_port, OMX_ErrorBadPortIndex},
      {true, OMX_IndexParamCompBufferSupplier, &supplier, OMX_ErrorNone},
      {true, OMX_IndexParamCompBufferSupplier, &bad_supplier, OMX_ErrorBadPortIndex},
      {true, OMX_IndexVendorCompPropTunnelFlags, &flags, OMX_ErrorNone},
      {true, OMX_IndexVendorCompPropTunnelFlags, &bad_flags, OMX_ErrorBadPortIndex},
      {true, OMX_IndexParamAudioPcm, &word, OMX_ErrorUnsupportedIndex},
      {true, OMX_IndexParamPriorityMgmt, nullptr, OMX_ErrorBadParameter},
      {false, OMX_IndexParamPriorityMgmt, &prio, OMX_ErrorNone},
      {false, OMX_IndexParamOtherInit, &init, OMX_ErrorUndefined},
      {false, OMX_IndexParamImageInit, &bad_init, OMX_ErrorBadParameter},
      {false, OMX_IndexParamPortDefinition, &bad_port, OMX_ErrorBadPortIndex},
      {false, OMX_IndexParamCompBufferSupplier, &bad_supplier, OMX_ErrorBadPortIndex},
      {false, OMX_IndexParamCompBufferSupplier, &supplier, OMX_ErrorNone},
      {false, OMX_IndexParamAudioPcm, &word, OMX_ErrorUnsupportedIndex},
      {false, OMX_IndexParamPortDefinition, nullptr, OMX_ErrorBadParameter},
  };
  for (const auto& c : cases) {
    OMX_INDEXTYPE index = static_cast<OMX_INDEXTYPE>(c.index);
    OMX_ERRORTYPE r = c.get ? h->GetParameter(h, index, c.record) : h->SetParameter(h, index, c.record);
    EXPECT_EQ(r, c.result) << (c.get ? "get " : "set ") << std::hex << c.index;
  }
  EXPECT_EQ(init.nPorts, 0u);  // the base reports no ports of its own
  EXPECT_EQ(supplier.eBufferSupplier, OMX_BufferSupplyUnspecified);
  EXPECT_EQ(flags.nTunnelFlags, 0u);
}

TEST_F(OmxParameters, PriorityRoundTripAndStateRule) {
  OMX_PRIORITYMGMTTYPE prio{};
  setHeader(&prio, sizeof(prio));
  prio.nGroupPriority = 3;
  prio.nGroupID = 9;
  ASSERT_EQ(h->SetParameter(h, OMX_IndexParamPriorityMgmt, &prio), OMX_ErrorNone);
  OMX_PRIORITYMGMTTYPE out{};
  setHeader(&out, sizeof(out));
  ASSERT_EQ(h->GetParameter(h, OMX_IndexParamPriorityMgmt, &out), OMX_ErrorNone);
  EXPECT_EQ(out.nGroupPriority, 3u);
  EXPECT_EQ(out.nGroupID, 9u);
  // The state is forced, as only the rule matters: the same call with the same record succeeded in
  // Loaded.
  omx_store(comp.priv()->state, OMX_StateIdle);
  EXPECT_EQ(h->SetParameter(h, OMX_IndexParamPriorityMgmt, &prio), OMX_ErrorIncorrectStateOperation);
  OMX_PORT_PARAM_TYPE init{};
  setHeader(&init, sizeof(init));
  // In Loaded an init record with a valid header is answered with OMX_ErrorUndefined, as the table
  // above shows for OMX_IndexParamOtherInit; in Idle the state error is returned instead.
  EXPECT_EQ(h->SetParameter(h, OMX_IndexParamVideoInit, &init), OMX_ErrorIncorrectStateOperation);
  // Put back before destruction, as this component never went through a real move to Idle and has
  // no buffers to take down.
  omx_store(comp.priv()->state, OMX_StateLoaded);
}

TEST_F(OmxParameters, PortDefinitionTakesOnlyWhatTheCallerMaySet) {
  OMX_PARAM_PORTDEFINITIONTYPE def = Definition(1);
  EXPECT_EQ(def.eDir, OMX_DirOutput);
  EXPECT_EQ(def.nBufferCountActual, 4u);
  char mime[] = "caller/owned";
  // Fields the caller may set are mixed with fields the port keeps to itself. The call succeeds as
  // a whole: the count, picture size and frame rate are taken, the rest is silently ignored.
  def.nBufferCountActual = 6;
  def.nBufferSize = 1;
  def.eDir = OMX_DirInput;
  def.bEnabled = OMX_FALSE;
  def.format.video.nFrameWidth = 1280;
  def.format.video.nFrameHeight = 720;
  def.format.video.nSliceHeight = 33;
  def.format.video.nBitrate = 44;
  def.format.video.xFramerate = 30;
  def.format.video.cMIMEType = mime;
  ASSERT_EQ(h->SetParameter(h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  OMX_PARAM_PORTDEFINITIONTYPE now = Definition(1);
  EXPECT_EQ(now.nBufferCountActual, 6u);
  EXPECT_EQ(now.format.video.nFrameWidth, 1280u);
  EXPECT_EQ(now.format.video.nFrameHeight, 720u);
  EXPECT_EQ(now.format.video.xFramerate, 30u);
  // From here on the port's own values must have survived, for example 64 and not the 1 that was
  // passed.
  EXPECT_EQ(now.nBufferSize, 64u);
  EXPECT_EQ(now.eDir, OMX_DirOutput);
  EXPECT_EQ(now.bEnabled, OMX_TRUE);
  EXPECT_EQ(now.format.video.nSliceHeight, 0u);
  EXPECT_EQ(now.format.video.nBitrate, 0u);
  // The text is a local array of this test; a port that kept the pointer would refer to dead
  // memory once the test returns.
  EXPECT_NE(now.format.video.cMIMEType, mime);

  def.nBufferCountActual = 2;
  EXPECT_EQ(h->SetParameter(h, OMX_IndexParamPortDefinition, &def), OMX_ErrorBadParameter);
  // The count goes back to one the port accepts, so that the wrong structure size is the only
  // reason left for the refusal.
  def.nBufferCountActual = 4;
  def.nSize = 96;
  EXPECT_EQ(h->SetParameter(h, OMX_IndexParamPortDefinition, &def), OMX_ErrorBadParameter);
}

TEST_F(OmxParameters, PortDefinitionStateRules) {
  OMX_PARAM_PORTDEFINITIONTYPE def = Definition(0);
  omx_store(comp.priv()->state, OMX_StateIdle);
  EXPECT_EQ(h->SetParameter(h, OMX_IndexParamPortDefinition, &def), OMX_ErrorIncorrectStateOperation);
  // A disabled port may be reconfigured; a larger count grows its arrays.
  omx_base_PortType* port = comp.priv()->ports[0];
  // The refusal above was for an enabled port; disabling it is what lifts the state rule.
  port->sPortParam.bEnabled = OMX_FALSE;
  // The arrays a real move to Idle would have created are built by hand for the port's four
  // buffers. They come from calloc because the port takes them over and has to resize them.
  port->pInternalBufferStorage = static_cast<OMX_BUFFERHEADERTYPE**>(calloc(4, sizeof(void*)));
  port->bBufferStateAllocated = static_cast<OMX_U32*>(calloc(4, sizeof(OMX_U32)));
  def.nBufferCountActual = 8;
  EXPECT_EQ(h->SetParameter(h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  // Entries 4 to 7 are the added ones; they must read as free, or later allocations would skip
  // them.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(port->bBufferStateAllocated[i], BUFFER_FREE);  // ASan checks the size
  omx_store(comp.priv()->state, OMX_StateLoaded);
}

// A port queue holds 39 headers; a larger count could never all be queued,
// and the graph could then not be taken down.
TEST_F(OmxParameters, BufferCountAboveTheQueueIsRefused) {
  OMX_PARAM_PORTDEFINITIONTYPE def = Definition(0);
  def.nBufferCountActual = QUEUE_NODE_COUNT + 1;
  EXPECT_EQ(h->SetParameter(h, OMX_IndexParamPortDefinition, &def), OMX_ErrorBadParameter);
  // A refused definition must leave the old count in place, not just return an error.
  EXPECT_EQ(Definition(0).nBufferCountActual, 4u);
  // The limit itself is still allowed, so together with the refused value one above it both sides
  // of the boundary are covered.
  def.nBufferCountActual = QUEUE_NODE_COUNT;
  EXPECT_EQ(h->SetParameter(h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  EXPECT_EQ(Definition(0).nBufferCountActual, static_cast<OMX_U32>(QUEUE_NODE_COUNT));
}

// An audio port's MIME text is its own heap buffer; a caller's pointer in the
// definition must not replace it (the port frees its own at destruction).
TEST_F(OmxParameters, AudioDefinitionKeepsPortMimeBuffer) {
  omx_base_PortType* port = comp.priv()->ports[1];
  // The port was added as a video port; with the domain changed, the audio member of its format is
  // the one in use.
  port->sPortParam.eDomain = OMX_PortDomainAudio;
  char* own = static_cast<char*>(calloc(1, 128));
  strcpy(own, "raw/audio");
  port->sPortParam.format.audio.cMIMEType = own;
  OMX_PARAM_PORTDEFINITIONTYPE def = Definition(1);
  char mime[] = "caller/text";
  def.format.audio.cMIMEType = mime;
  def.format.audio.eEncoding = OMX_AUDIO_CodingPCM;
  ASSERT_EQ(h->SetParameter(h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  // Comparing the pointer catches a replaced buffer, and comparing the text catches the caller's
  // string being copied into it. The encoding check then shows that the call was not simply
  // ignored.
  EXPECT_EQ(port->sPortParam.format.audio.cMIMEType, own);
  EXPECT_STREQ(port->sPortParam.format.audio.cMIMEType, "raw/audio");
  EXPECT_EQ(port->sPortParam.format.audio.eEncoding, OMX_AUDIO_CodingPCM);
  // The test allocated this buffer and frees it itself; the pointer is cleared so that the port's
  // destruction does not free it a second time.
  free(own);
  port->sPortParam.format.audio.cMIMEType = nullptr;
}

// ---- Destruction ------------------------------------------------------------------

std::atomic<int> g_loop_alive{0};

// A minimal buffer thread that handles no buffers. It looks at the state, then sleeps on bMgmtSem,
// so whoever ends it must store Loaded or Invalid first and raise the semaphore afterwards.
// Clearing g_loop_alive is its last act, which lets the tests tell that it has ended.
void* IdleLoop(void* arg) {
  omx_base_component_PrivateType* priv = omx_base_private(arg);
  g_loop_alive = 1;
  for (;;) {
    OMX_STATETYPE s = omx_load(priv->state);
    if (s == OMX_StateLoaded || s == OMX_StateInvalid) break;
    tsem_down(priv->bMgmtSem);
  }
  g_loop_alive = 0;
  return nullptr;
}

// A component destroyed while its buffer thread runs must end that thread
// before the semaphores it waits on are freed (ASan reports a use after free
// otherwise).
TEST(OmxBaseComponent, DestructorJoinsRunningBufferThread) {
  Client client;
  // The handle is allocated by hand because the test calls ComponentDeInit itself and looks at the
  // handle afterwards. The structure belongs to the caller: destruction clears pComponentPrivate
  // but leaves the memory to be freed here.
  auto* h = static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE)));
  ASSERT_EQ(omx_base_component_Constructor(h, const_cast<char*>("OMX.zel.test.dtor")), OMX_ErrorNone);
  // Must be set before the move to Idle, which starts the buffer thread with this function. There
  // are no ports, so Idle completes without buffers.
  omx_base_private(h)->BufferMgmtFunction = IdleLoop;
  client.Attach(h);
  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateIdle));
  // 0 means the thread was started; after it has been joined the field reads -1.
  EXPECT_EQ(omx_base_private(h)->bufferMgmtThreadResult, 0);
  ASSERT_EQ(h->ComponentDeInit(h), OMX_ErrorNone);
  EXPECT_EQ(h->pComponentPrivate, nullptr);
  EXPECT_EQ(g_loop_alive.load(), 0);
  free(h);
}

// ComponentDeInit while Loaded -> Idle waits for buffers the client never
// supplies, or supplies only in part: destruction ends the wait, no buffer
// thread is left behind and the buffers that exist are freed (LeakSanitizer
// checks).
TEST(OmxBaseComponent, DeInitEndsALoadedToIdleThatWaitsForBuffers) {
  // None and then two of the port's four buffers, so in both rounds the move to Idle is still
  // pending when the component is destroyed.
  for (int supplied : {0, 2}) {
    auto* h = static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE)));
    ASSERT_EQ(omx_base_component_Constructor(h, const_cast<char*>("OMX.zel.test.dtor.wait")), OMX_ErrorNone);
    omxtest::AddVideoPorts(h, 1, 16);
    omx_base_private(h)->BufferMgmtFunction = IdleLoop;
    ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    OMX_BUFFERHEADERTYPE* b[4];
    for (int i = 0; i < supplied; ++i) ASSERT_EQ(h->AllocateBuffer(h, &b[i], 0, nullptr, 16), OMX_ErrorNone);
    // The failure looked for is a wait that never ends, so the call goes through ExpectFinishes
    // instead of being made directly.
    omxtest::ExpectFinishes([h] { h->ComponentDeInit(h); }, "ComponentDeInit");
    EXPECT_EQ(h->pComponentPrivate, nullptr);
    EXPECT_EQ(g_loop_alive.load(), 0);
    free(h);
  }
}

// The same for Idle -> Loaded while the client never frees its buffers. This
// buffer thread answers no flush either: destruction waits for it only as
// long as the flush wait allows.
TEST(OmxBaseComponent, DeInitEndsAnIdleToLoadedThatWaitsForFrees) {
  // The settings apply to the whole process, not to one component. Only the flush wait is
  // shortened, to 50 ms, and the defaults are put back at the end so that later tests are not
  // affected.
  omx_timing_settings quick = kOmxDefaultTimingSettings;
  quick.flush_return_timeout_ms = 50;
  omx_set_timing_settings(quick);
  Client client;
  auto* h = static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE)));
  ASSERT_EQ(omx_base_component_Constructor(h, const_cast<char*>("OMX.zel.test.dtor.free")), OMX_ErrorNone);
  omxtest::AddVideoPorts(h, 1, 16);
  omx_base_private(h)->BufferMgmtFunction = IdleLoop;
  client.Attach(h);
  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  OMX_BUFFERHEADERTYPE* b[4];
  for (auto*& x : b) ASSERT_EQ(h->AllocateBuffer(h, &x, 0, nullptr, 16), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateIdle));
  // Three of the four buffers stay unfreed, so this move cannot complete by itself and destruction
  // has to end it.
  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
  ASSERT_EQ(h->FreeBuffer(h, 0, b[0]), OMX_ErrorNone);  // one of four, and no more
  omxtest::ExpectFinishes([h] { h->ComponentDeInit(h); }, "ComponentDeInit");
  EXPECT_EQ(g_loop_alive.load(), 0);
  free(h);
  omx_set_timing_settings(kOmxDefaultTimingSettings);
}

// WaitForResources -> Idle builds the same Idle as Loaded -> Idle: the ports
// take their buffers, the buffer thread runs, and the way back to Loaded and
// destruction complete.
TEST(OmxBaseComponent, WaitForResourcesToIdleBuildsAUsableIdle) {
  Handle comp;
  Client client;
  ASSERT_EQ(omx_base_component_Constructor(comp.h, const_cast<char*>("OMX.zel.test.wfr")), OMX_ErrorNone);
  omxtest::AddVideoPorts(comp.h, 1, 16);
  comp.priv()->BufferMgmtFunction = IdleLoop;
  client.Attach(comp.h);
  OMX_COMPONENTTYPE* h = comp.h;
  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateWaitForResources, nullptr), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateWaitForResources));
  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
  OMX_BUFFERHEADERTYPE* b[4];
  for (auto*& x : b) ASSERT_EQ(h->AllocateBuffer(h, &x, 0, nullptr, 16), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateIdle));
  // The thread has to be running after this route too; without it a component could report Idle
  // and yet never process a buffer.
  EXPECT_EQ(comp.priv()->bufferMgmtThreadResult, 0);
  EXPECT_EQ(comp.priv()->ports[0]->sPortParam.bPopulated, OMX_TRUE);
  ASSERT_EQ(h->SendCommand(h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
  for (auto* x : b) ASSERT_EQ(h->FreeBuffer(h, 0, x), OMX_ErrorNone);
  ASSERT_TRUE(client.WaitCmd(h, OMX_CommandStateSet, OMX_StateLoaded));
  // The completion of Loaded is sent after the buffer thread was joined, so the result can be read
  // without a further wait.
  EXPECT_EQ(comp.priv()->bufferMgmtThreadResult, -1);
  omxtest::ExpectFinishes([&] { h->ComponentDeInit(h); }, "ComponentDeInit");
}

// Loaded -> Idle -> Loaded starts and joins the buffer thread each time.
TEST(OmxBaseComponent, BufferThreadLivesBetweenIdleAndLoaded) {
  Handle comp;
  Client client;
  ASSERT_EQ(omx_base_component_Constructor(comp.h, const_cast<char*>("OMX.zel.test.thread")), OMX_ErrorNone);
  comp.priv()->BufferMgmtFunction = IdleLoop;
  client.Attach(comp.h);
  for (int round = 0; round < 3; ++round) {
    // Every round produces the same two events, so those of the round before must be gone or the
    // waits would return at once.
    client.Clear();
    ASSERT_EQ(comp.h->SendCommand(comp.h, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(comp.h, OMX_CommandStateSet, OMX_StateIdle));
    EXPECT_EQ(comp.priv()->bufferMgmtThreadResult, 0);
    ASSERT_EQ(comp.h->SendCommand(comp.h, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client.WaitCmd(comp.h, OMX_CommandStateSet, OMX_StateLoaded));
    EXPECT_EQ(comp.priv()->bufferMgmtThreadResult, -1);
    // Together with the -1 above this shows that the thread's function has returned before Loaded
    // is reported, so the next round starts a new thread and never runs two at once.
    EXPECT_EQ(g_loop_alive.load(), 0);
  }
}

}  // namespace
