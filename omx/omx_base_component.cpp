/*
 * Implements the parts of an OpenMAX component that do not depend on what it processes: the method
 * table, parameter handling, the state machine and teardown. A command from the client is checked
 * and queued on the client's thread, then carried out by a message thread, which reports the
 * result through the event callback. Buffer calls skip that queue and go straight to the function
 * pointers of the addressed port. A second thread, started on the way to Idle, runs the
 * component's own buffer loop. The threads share the state, the transient marks, the flush flags
 * and the semaphores, so new values are stored before a sleeper is woken.
 */
#include "omx/omx_base_component.h"

#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "board/board.h"
#include "omx/omx_base_port.h"
#include "omx/omx_log.h"
#include "omx/omx_settings.h"
#include "omx/omx_vendor.h"

// ---- Thread priorities --------------------------------------------------------

// The rows after the seven named ones keep their slots for components that are
// not part of this system; their names match no component.
const omx_thread_priority_row omx_thread_priority_table[] = {
    {"default", SCHED_RR, 5},
    {"OMX.zel.fbdev.fbdev_sink", SCHED_RR, 8},
    {"OMX.zel.video_decoder.cdk", SCHED_RR, 8},
    {"OMX.zel.demuxer.cdk", SCHED_RR, 5},
    {"OMX.zel.audio_decoder.cdk", SCHED_RR, 5},
    {"OMX.zel.alsa.alsasink", SCHED_RR, 5},
    {"OMX.zel.clocksrc", SCHED_RR, 8},
    {"OMX.zel.unused.rr.1", SCHED_RR, 5},
    {"OMX.zel.unused.rr.2", SCHED_RR, 5},
    {"OMX.zel.unused.rr.3", SCHED_RR, 5},
    {"OMX.zel.unused.rr.4", SCHED_RR, 5},
    {"OMX.zel.unused.rr.5", SCHED_RR, 5},
    {"OMX.zel.unused.rr.6", SCHED_RR, 5},
    {"OMX.zel.unused.rr.7", SCHED_RR, 5},
    {"OMX.zel.unused.other.1", 0, 0},
    {"OMX.zel.unused.other.2", 0, 0},
    {"OMX.zel.unused.other.3", 0, 0},
    {"OMX.zel.unused.other.4", 0, 0},
    {"OMX.zel.unused.other.5", 0, 0},
    {"OMX.zel.unused.other.6", 0, 0},
    {"OMX.zel.unused.other.7", 0, 0},
    {"OMX.zel.unused.other.8", 0, 0},
    {"OMX.zel.unused.other.9", 0, 0},
    {nullptr, 0, 0},
};

// The search starts at row 1 because row 0 is the fallback, and it ends at the row whose name is
// null. A null or unlisted name therefore gets row 0, which is round-robin at priority 5. The
// result is never null, so callers use it unchecked.
const omx_thread_priority_row* omx_thread_priority_lookup(const char* name) {
  if (name)
    for (const omx_thread_priority_row* row = &omx_thread_priority_table[1]; row->name; ++row)
      if (strcmp(row->name, name) == 0) return row;
  return &omx_thread_priority_table[0];
}

// Starts a thread with the component handle as its argument, scheduled by the component's name.
// priv->name must be set before the first call, or the thread gets the default row. The result is
// kept in the ThreadResult fields, where 0 means that a thread exists and has to be joined.
static int start_component_thread(omx_base_component_PrivateType* priv, pthread_t* thread, void* (*fn)(void*)) {
  const omx_thread_priority_row* row = omx_thread_priority_lookup(priv->name);
  // A policy of 0 in the table stands for normal scheduling, where the row's priority does not
  // count and 0 is passed.
  if (row->policy == 0) return board_thread_create(thread, SCHED_OTHER, 0, fn, priv->handle);
  return board_thread_create(thread, row->policy, row->priority, fn, priv->handle);
}

// ---- Small helpers ------------------------------------------------------------

OMX_U32 omx_base_component_port_count(const omx_base_component_PrivateType* priv) {
  // Ports are numbered through all domains together, so the sum bounds a port index. One audio and
  // two video ports give 3, and the valid indexes are 0 to 2. Straight after the base constructor
  // the sum is 0.
  OMX_U32 n = 0;
  for (const OMX_PORT_PARAM_TYPE& domain : priv->sPortTypesParam) n += domain.nPorts;
  return n;
}

// Sends one event to the client, on the thread that calls it. Without a callback table or an event
// handler the event is dropped.
void omx_base_component_event(omx_base_component_PrivateType* priv, OMX_EVENTTYPE event, OMX_U32 data1, OMX_U32 data2,
                              OMX_PTR event_data) {
  // The pointer is loaded once into a local, so the destructor or SetCallbacks may replace it
  // between the test and the call without turning the call into one through null.
  OMX_CALLBACKTYPE* callbacks = omx_load(priv->callbacks);
  if (callbacks && callbacks->EventHandler)
    callbacks->EventHandler(priv->handle, priv->callbackData, event, data1, data2, event_data);
}

// Ends the buffer loop and waits for its thread. The callers in this file store the new state
// first, because the loop can only find out from shared data that it has to leave. Both semaphores
// must exist, which is why the teardown code tests them beforehand.
void omx_base_component_stop_buffer_thread(omx_base_component_PrivateType* priv) {
  // Only 0 marks a thread that can be joined. The result goes back to -1 after the join, so a
  // second call, such as the destructor's after take_apart, returns here.
  if (priv->bufferMgmtThreadResult != 0) return;
  // A paused loop waits for a state signal, any other for a buffer wake-up.
  tsem_signal(priv->bStateSem);
  tsem_up(priv->bMgmtSem);
  pthread_join(priv->bufferMgmtThread, nullptr);
  priv->bufferMgmtThreadResult = -1;
}

// Relies on the layout OpenMAX gives its structures, with the size in the first word and the
// version in the second. One function can thus stamp any of them; the fields after these two words
// are left alone.
void setHeader(OMX_PTR header, OMX_U32 size) {
  OMX_U32* words = static_cast<OMX_U32*>(header);
  words[0] = size;
  OMX_VERSIONTYPE version;
  version.s.nVersionMajor = OMX_VERSION_MAJOR;
  version.s.nVersionMinor = OMX_VERSION_MINOR;
  version.s.nRevision = OMX_VERSION_REVISION;
  version.s.nStep = OMX_VERSION_STEP;
  words[1] = version.nVersion;
}

// The counterpart of setHeader, run on structures that come from a client. The size must match
// exactly, since the callers go on to read or write the structure as that type.
OMX_ERRORTYPE checkHeader(OMX_PTR header, OMX_U32 size) {
  if (!header) {
    OMX_ERROR("In %s the header is null\n", __func__);
    return OMX_ErrorBadParameter;
  }
  const OMX_U32* words = static_cast<const OMX_U32*>(header);
  if (words[0] != size) {
    OMX_ERROR("In %s the header has a wrong size %i should be %i\n", __func__, static_cast<int>(words[0]),
              static_cast<int>(size));
    return OMX_ErrorBadParameter;
  }
  OMX_VERSIONTYPE version;
  version.nVersion = words[1];
  // Major and minor are compared separately and only a higher number is refused, so a client built
  // for an equal or lower pair passes. Revision and step play no part.
  if (version.s.nVersionMajor > OMX_VERSION_MAJOR || version.s.nVersionMinor > OMX_VERSION_MINOR) {
    OMX_ERROR("The version does not match\n");
    return OMX_ErrorVersionMismatch;
  }
  return OMX_ErrorNone;
}

// Common check before a port setting is changed. The index is tested first because the next test
// already reads ports[port_index], and the structure itself is checked last.
OMX_ERRORTYPE omx_base_component_ParameterSanityCheck(OMX_HANDLETYPE handle, OMX_U32 port_index, OMX_PTR structure,
                                                      size_t size) {
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  OMX_U32 count = omx_base_component_port_count(priv);
  if (port_index >= count) {
    OMX_ERROR("Bad Port index %i when the component has %i ports\n", static_cast<int>(port_index),
              static_cast<int>(count));
    return OMX_ErrorBadPortIndex;
  }
  OMX_STATETYPE state = omx_load(priv->state);
  // An enabled port can be changed only in Loaded or WaitForResources. A disabled port passes in
  // other states too, which lets a client reconfigure it while the rest of the component runs.
  if (state != OMX_StateLoaded && state != OMX_StateWaitForResources && PORT_IS_ENABLED(priv->ports[port_index])) {
    OMX_ERROR("In %s Incorrect State=%x lineno=%d\n", __func__, static_cast<unsigned>(state), __LINE__);
    return OMX_ErrorIncorrectStateOperation;
  }
  return checkHeader(structure, static_cast<OMX_U32>(size));
}

// ---- Construction -------------------------------------------------------------

static bool create_sem(tsem_t** slot) {
  // A semaphore that is already there is kept, so a private record that arrives with some members
  // filled in does not lose them.
  if (!*slot) *slot = tsem_new();
  return *slot != nullptr;
}

// Builds the base part of a component and starts its message thread as the last step. After a
// failure the partly built record stays attached to the handle, and the caller disposes of it
// through the destructor.
OMX_ERRORTYPE omx_base_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  if (!handle) return OMX_ErrorBadParameter;
  // A component with a larger private record attaches it before calling this; only a handle
  // without one gets a zeroed record of the base size. The tests for null members below depend on
  // that zeroing.
  if (!handle->pComponentPrivate) {
    handle->pComponentPrivate = calloc(1, sizeof(omx_base_component_PrivateType));
    if (!handle->pComponentPrivate) return OMX_ErrorInsufficientResources;
  }
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  priv->handle = handle;
  // Marks both threads absent, so a destructor after a failure below is safe.
  priv->messageHandlerThreadResult = -1;
  priv->bufferMgmtThreadResult = -1;

  if (!priv->messageQueue) priv->messageQueue = queue_new();
  if (!priv->messageQueue || !create_sem(&priv->messageSem) || !create_sem(&priv->bMgmtSem) ||
      !create_sem(&priv->bStateSem) || !create_sem(&priv->flush_all_condition) || !create_sem(&priv->flush_condition))
    return OMX_ErrorInsufficientResources;

  handle->nSize = sizeof(OMX_COMPONENTTYPE);
  // The version stamped here is also the one that GetComponentVersion later returns as the
  // specification version.
  setHeader(handle, sizeof(OMX_COMPONENTTYPE));
  handle->pApplicationPrivate = nullptr;
  handle->GetComponentVersion = omx_base_component_GetComponentVersion;
  handle->SendCommand = omx_base_component_SendCommand;
  handle->GetParameter = omx_base_component_GetParameter;
  handle->SetParameter = omx_base_component_SetParameter;
  handle->GetConfig = omx_base_component_GetConfig;
  handle->SetConfig = omx_base_component_SetConfig;
  handle->GetExtensionIndex = omx_base_component_GetExtensionIndex;
  handle->GetState = omx_base_component_GetState;
  handle->ComponentTunnelRequest = omx_base_component_ComponentTunnelRequest;
  handle->UseBuffer = omx_base_component_UseBuffer;
  handle->AllocateBuffer = omx_base_component_AllocateBuffer;
  handle->FreeBuffer = omx_base_component_FreeBuffer;
  handle->EmptyThisBuffer = omx_base_component_EmptyThisBuffer;
  handle->FillThisBuffer = omx_base_component_FillThisBuffer;
  handle->SetCallbacks = omx_base_component_SetCallbacks;
  handle->ComponentDeInit = omx_base_component_ComponentDeInit;
  handle->UseEGLImage = omx_base_component_UseEGLImage;
  handle->ComponentRoleEnum = omx_base_component_ComponentRoleEnum;

  if (!priv->name) {
    priv->name = static_cast<char*>(calloc(1, OMX_MAX_STRINGNAME_SIZE));
    if (!priv->name) return OMX_ErrorInsufficientResources;
  }
  // Copies at most one byte less than the buffer holds. The buffer came zeroed from calloc, so a
  // longer name is cut off but still terminated. The name has to be in place before the thread
  // starts below, since the priority lookup uses it.
  if (name) strncpy(priv->name, name, OMX_MAX_STRINGNAME_SIZE - 1);

  priv->transientState = OMX_TransStateNone;
  priv->callbacks = nullptr;
  priv->callbackData = nullptr;
  priv->nGroupPriority = 0;
  priv->nGroupID = 0;
  priv->markTarget = nullptr;
  priv->markData = nullptr;
  priv->bEosReported = 0;
  // These three are called through the private record, so a derived component can put its own
  // versions here after this constructor and still call the base functions from them.
  priv->DoStateSet = omx_base_component_DoStateSet;
  priv->messageHandler = omx_base_component_MessageHandler;
  priv->destructor = omx_base_component_Destructor;
  // Plain stores are enough for the state and the fields around it, because the message thread
  // that shares them does not exist yet.
  priv->state = OMX_StateLoaded;
  priv->bDestroying = 0;
  // A record from calloc holds a mutex equal to PTHREAD_MUTEX_INITIALIZER, so
  // the destructor may destroy it even when this initialisation failed.
  if (pthread_mutex_init(&priv->flush_mutex, nullptr) != 0) return OMX_ErrorInsufficientResources;
  // The component starts with no ports in any domain. While the counts are 0 the port loops have
  // nothing to visit and an index check refuses every index.
  for (OMX_PORT_PARAM_TYPE& domain : priv->sPortTypesParam) {
    setHeader(&domain, sizeof(OMX_PORT_PARAM_TYPE));
    domain.nPorts = 0;
    domain.nStartPortNumber = 0;
  }

  priv->messageHandlerThreadResult =
      start_component_thread(priv, &priv->messageHandlerThread, compMessageHandlerFunction);
  if (priv->messageHandlerThreadResult != 0) {
    // Without its message thread the component would accept commands and
    // never execute them; the caller must know.
    OMX_ERROR("[%s]Starting message handler thread failed (%d)\n", priv->name, priv->messageHandlerThreadResult);
    return OMX_ErrorInsufficientResources;
  }
  return OMX_ErrorNone;
}

// Takes a component that is destroyed outside Loaded apart the way a client
// would: buffers out at tunnel peers are gathered back by a flush, the buffer
// thread ends, tunnel buffers are freed with the peer (while it lives), the
// peers forget this component, and every buffer and header left is freed.
static void take_apart(omx_base_component_PrivateType* priv) {
  // Without a ports array there are no buffers or tunnels to undo. The destructor then ends a
  // buffer thread itself.
  if (!priv->ports) return;
  OMX_STATETYPE state = omx_load(priv->state);
  // Calls the base transition directly. It flushes the enabled ports and, coming from Pause, also
  // wakes the paused loop. Callbacks are already cleared and the message thread is joined, so
  // nothing else changes the state meanwhile.
  if (state == OMX_StateExecuting || state == OMX_StatePause) {
    omx_store(priv->transientState, OMX_TransStateExecutingToIdle);
    omx_base_component_DoStateSet(priv->handle, OMX_StateIdle);
  } else if (state == OMX_StateIdle && priv->bufferMgmtThreadResult == 0) {
    omx_base_component_for_each_port(priv, [&](OMX_U32 i) {
      omx_base_PortType* port = priv->ports[i];
      if (PORT_IS_ENABLED(port)) port->FlushProcessingBuffers(port);
    });
  }
  // Freeing here is no client error: no unpopulated-port events.
  omx_store(priv->transientState, OMX_TransStateIdleToLoaded);
  // Stored before the buffer thread is woken, so the loop finds Invalid when it looks at the
  // state. The thread has to be gone before the buffers it might touch are released below.
  omx_store(priv->state, OMX_StateInvalid);
  if (priv->bStateSem && priv->bMgmtSem) omx_base_component_stop_buffer_thread(priv);
  // Suppliers first, so that a living peer frees the headers it made; then
  // the tunnels are cut, then what is left on the other ports goes.
  omx_base_component_for_each_port(priv, [&](OMX_U32 i) {
    if (priv->ports[i] && PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(priv->ports[i])) base_port_ReleaseBuffers(priv->ports[i]);
  });
  omx_base_component_for_each_port(priv, [&](OMX_U32 i) {
    if (priv->ports[i]) base_port_CutTunnel(priv->ports[i]);
  });
  omx_base_component_for_each_port(priv, [&](OMX_U32 i) {
    if (priv->ports[i]) base_port_ReleaseBuffers(priv->ports[i]);
  });
}

// Tears the component down in a fixed order: announce the end, silence the client, end the message
// thread, take the ports apart, end the buffer thread, then free what the threads were using. The
// private record itself survives, because ComponentDeInit still has to free it.
OMX_ERRORTYPE omx_base_component_Destructor(OMX_COMPONENTTYPE* handle) {
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  // Set before any semaphore is raised, so a thread woken further down already sees it and gives
  // up instead of going back to wait. SendCommand refuses new commands from here on.
  omx_store(priv->bDestroying, 1);
  // Events raised during the teardown find no callback table and are dropped, so they do not reach
  // a client that is just letting go of the component.
  omx_store(priv->callbacks, static_cast<OMX_CALLBACKTYPE*>(nullptr));
  // A command of the message thread may wait for buffers that the client
  // will never supply or free now: wake it, it sees bDestroying and gives up.
  if (priv->ports)
    omx_base_component_for_each_port(priv, [&](OMX_U32 i) {
      if (priv->ports[i] && priv->ports[i]->pAllocSem) tsem_up(priv->ports[i]->pAllocSem);
    });
  // The message thread goes first: a command it is still running may stop
  // the buffer thread itself (Idle to Loaded) or start one (Loaded to Idle),
  // and one thread must never be joined twice or outlive this destructor.
  if (priv->messageHandlerThreadResult == 0) {
    // The thread sleeps on this semaphore between commands. It tests bDestroying after waking and
    // before dequeuing, so commands that are still queued are not run; their messages are freed
    // below.
    tsem_up(priv->messageSem);
    pthread_join(priv->messageHandlerThread, nullptr);
    priv->messageHandlerThreadResult = -1;
  }
  take_apart(priv);
  omx_store(priv->state, OMX_StateInvalid);
  // A buffer thread still running (a component without ports) uses the
  // semaphores freed below: end it before they go.
  if (priv->bStateSem && priv->bMgmtSem) omx_base_component_stop_buffer_thread(priv);
  if (priv->messageQueue) {
    while (void* message = dequeue(priv->messageQueue)) free(message);
    // The queue is emptied first because each message is its own heap block. The data pointer
    // inside a message belongs to the client and is not freed.
    queue_delete(priv->messageQueue);
    priv->messageQueue = nullptr;
  }
  tsem_delete(priv->bMgmtSem);
  tsem_delete(priv->messageSem);
  tsem_delete(priv->bStateSem);
  priv->bMgmtSem = priv->messageSem = priv->bStateSem = nullptr;
  // Freed only after both threads are joined, since their error messages print the name.
  free(priv->name);
  priv->name = nullptr;
  pthread_mutex_destroy(&priv->flush_mutex);
  tsem_delete(priv->flush_all_condition);
  tsem_delete(priv->flush_condition);
  priv->flush_all_condition = priv->flush_condition = nullptr;
  return OMX_ErrorNone;
}

// ---- Method slots -------------------------------------------------------------

OMX_ERRORTYPE omx_base_component_GetComponentVersion(OMX_HANDLETYPE handle, OMX_STRING name, OMX_VERSIONTYPE* component,
                                                     OMX_VERSIONTYPE* spec, OMX_UUIDTYPE* uuid) {
  OMX_COMPONENTTYPE* comp = static_cast<OMX_COMPONENTTYPE*>(handle);
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  if (name) {
    // The client's buffer must have room for OMX_MAX_STRINGNAME_SIZE bytes however short the name
    // is: strncpy fills the unused part with zeros, and the last byte is written separately. Each
    // output pointer may be null and is then skipped.
    strncpy(name, priv->name, OMX_MAX_STRINGNAME_SIZE - 1);
    name[OMX_MAX_STRINGNAME_SIZE - 1] = '\0';
  }
  if (component) {
    component->s.nVersionMajor = OMX_VERSION_MAJOR;
    component->s.nVersionMinor = OMX_VERSION_MINOR;
    component->s.nRevision = OMX_VERSION_REVISION;
    component->s.nStep = OMX_VERSION_STEP;
  }
  if (spec) *spec = comp->nVersion;
  if (uuid) {
    // Identifies the instance by the low 32 bits of its handle, the process and the user. Only
    // these three words are written; the rest of the caller's array keeps its contents.
    OMX_U32 identity[3] = {static_cast<OMX_U32>(reinterpret_cast<uintptr_t>(handle)), static_cast<OMX_U32>(getpid()),
                           static_cast<OMX_U32>(getuid())};
    memcpy(*uuid, identity, sizeof(identity));
  }
  return OMX_ErrorNone;
}

// Runs on the client's thread and only checks, announces and queues the command. A return of
// OMX_ErrorNone means that it was accepted; the outcome arrives later as an event. The data
// pointer is stored as it is, so what it points to must stay valid until the message thread has
// handled the command.
OMX_ERRORTYPE omx_base_component_SendCommand(OMX_HANDLETYPE handle, OMX_COMMANDTYPE cmd, OMX_U32 param, OMX_PTR data) {
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  if (!priv) return OMX_ErrorBadParameter;
  OMX_STATETYPE state = omx_load(priv->state);
  if (state == OMX_StateInvalid || omx_load(priv->bDestroying)) return OMX_ErrorInvalidState;
  OMX_U32 count = omx_base_component_port_count(priv);
  // Remembered so that a command that cannot be queued leaves the transient state as it was.
  OMX_U32 previous_transient = omx_load(priv->transientState);

  switch (cmd) {
    case OMX_CommandStateSet:
      // A target outside the states would otherwise be "completed" without
      // any state change; the client must learn that it asked for nothing.
      if (param > OMX_StateWaitForResources) return OMX_ErrorBadParameter;
      // WaitForResources -> Idle builds the same Idle as Loaded -> Idle.
      if (param == OMX_StateIdle && (state == OMX_StateLoaded || state == OMX_StateWaitForResources)) {
        bool ok = true;
        // The per-buffer arrays are made here, before the command is queued, so they exist by the
        // time the message thread waits for the ports to be populated.
        omx_base_component_for_each_port(priv, [&](OMX_U32 i) {
          omx_base_PortType* port = priv->ports[i];
          OMX_U32 n = port->sPortParam.nBufferCountActual;
          // A port with no buffers still gets one slot, because calloc of zero elements may return
          // null and that would look like lack of memory. A count of 0 gives 1 slot, a count of 4
          // gives 4.
          size_t slots = n ? n : 1;
          // Arrays left from an earlier attempt are kept, but their slots are set back to free
          // below. That is why the Loaded transition sets both pointers to null after freeing
          // them.
          if (!port->pInternalBufferStorage)
            port->pInternalBufferStorage =
                static_cast<OMX_BUFFERHEADERTYPE**>(calloc(slots, sizeof(OMX_BUFFERHEADERTYPE*)));
          if (!port->bBufferStateAllocated)
            port->bBufferStateAllocated = static_cast<OMX_U32*>(calloc(slots, sizeof(OMX_U32)));
          if (!port->pInternalBufferStorage || !port->bBufferStateAllocated) {
            // The return below leaves only the lambda for this port, so the flag carries the
            // failure out of the loop.
            ok = false;
            return;
          }
          for (OMX_U32 j = 0; j < n; ++j) port->bBufferStateAllocated[j] = BUFFER_FREE;
        });
        if (!ok) return OMX_ErrorInsufficientResources;
        // The transition is announced before the message thread begins it, so port code running in
        // between can tell a wanted change from a stray call.
        omx_store(priv->transientState, OMX_TransStateLoadedToIdle);
      } else if (param == OMX_StateIdle && state == OMX_StateExecuting) {
        omx_store(priv->transientState, OMX_TransStateExecutingToIdle);
      } else if (param == OMX_StateLoaded && state == OMX_StateIdle) {
        omx_store(priv->transientState, OMX_TransStateIdleToLoaded);
      }
      break;
    case OMX_CommandFlush:
    case OMX_CommandPortDisable:
    case OMX_CommandPortEnable:
    case OMX_CommandMarkBuffer:
      // For these commands the parameter is a port index or OMX_ALL. The check has to come before
      // the marking below, which uses it to index the ports array.
      if (param != OMX_ALL && param >= count) return OMX_ErrorBadPortIndex;
      if (cmd == OMX_CommandPortDisable || cmd == OMX_CommandPortEnable) {
        // Marks a port as about to be disabled or enabled while the command is still waiting in
        // the queue.
        auto mark = [&](OMX_U32 i) {
          if (cmd == OMX_CommandPortDisable)
            omx_store(priv->ports[i]->bIsTransientToDisabled, OMX_TRUE);
          else
            omx_store(priv->ports[i]->bIsTransientToEnabled, OMX_TRUE);
        };
        if (param == OMX_ALL)
          omx_base_component_for_each_port(priv, mark);
        else
          mark(param);
      }
      break;
    default: return OMX_ErrorUnsupportedIndex;
  }

  // The message belongs to this function until it is queued. After that the message thread frees
  // it once it is handled, or the destructor does if it never ran.
  omx_component_message* message = static_cast<omx_component_message*>(calloc(1, sizeof(omx_component_message)));
  if (message) {
    message->messageType = cmd;
    message->messageParam = param;
    message->pCmdData = data;
  }
  if (!message || queue(priv->messageQueue, message) != 0) {
    // Not queued: undo what announced the command, so no port waits for it.
    free(message);
    omx_store(priv->transientState, previous_transient);
    if (cmd == OMX_CommandPortDisable || cmd == OMX_CommandPortEnable) {
      auto unmark = [&](OMX_U32 i) {
        if (cmd == OMX_CommandPortDisable)
          omx_store(priv->ports[i]->bIsTransientToDisabled, OMX_FALSE);
        else
          omx_store(priv->ports[i]->bIsTransientToEnabled, OMX_FALSE);
      };
      if (param == OMX_ALL)
        omx_base_component_for_each_port(priv, unmark);
      else
        unmark(param);
    }
    return OMX_ErrorInsufficientResources;
  }
  // One count per message, raised only after the message is in the queue, so the message thread
  // finds something to take whenever a command wakes it.
  tsem_up(priv->messageSem);
  return OMX_ErrorNone;
}

// Answers the queries common to all components. The header check comes before any write, since it
// shows that the caller's structure is as large as the type used here. Nothing depends on the
// state, so a client may ask at any time.
OMX_ERRORTYPE omx_base_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  OMX_U32 count = omx_base_component_port_count(priv);
  OMX_ERRORTYPE err;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamPriorityMgmt: {
      if ((err = checkHeader(structure, sizeof(OMX_PRIORITYMGMTTYPE))) != OMX_ErrorNone) return err;
      OMX_PRIORITYMGMTTYPE* p = static_cast<OMX_PRIORITYMGMTTYPE*>(structure);
      p->nGroupPriority = priv->nGroupPriority;
      p->nGroupID = priv->nGroupID;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamAudioInit:
    case OMX_IndexParamImageInit:
    case OMX_IndexParamVideoInit:
    case OMX_IndexParamOtherInit: {
      if ((err = checkHeader(structure, sizeof(OMX_PORT_PARAM_TYPE))) != OMX_ErrorNone) return err;
      OMX_PORT_PARAM_TYPE* p = static_cast<OMX_PORT_PARAM_TYPE*>(structure);
      // The base reports no ports for any of the four domains, whatever sPortTypesParam holds. A
      // component with ports has to answer for its own domain before it passes the index on to
      // this function.
      p->nPorts = 0;
      p->nStartPortNumber = 0;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamPortDefinition: {
      if ((err = checkHeader(structure, sizeof(OMX_PARAM_PORTDEFINITIONTYPE))) != OMX_ErrorNone) return err;
      OMX_PARAM_PORTDEFINITIONTYPE* p = static_cast<OMX_PARAM_PORTDEFINITIONTYPE*>(structure);
      // The port index is an input inside the structure, so the caller must fill it in as well as
      // the header.
      if (p->nPortIndex >= count) return OMX_ErrorBadPortIndex;
      // The whole record is copied, pointers included. For an audio port the MIME string in the
      // copy is still the port's own heap buffer, so the client may read it but must not free it.
      memcpy(p, &priv->ports[p->nPortIndex]->sPortParam, sizeof(OMX_PARAM_PORTDEFINITIONTYPE));
      return OMX_ErrorNone;
    }
    case OMX_IndexParamCompBufferSupplier: {
      if ((err = checkHeader(structure, sizeof(OMX_PARAM_BUFFERSUPPLIERTYPE))) != OMX_ErrorNone) return err;
      OMX_PARAM_BUFFERSUPPLIERTYPE* p = static_cast<OMX_PARAM_BUFFERSUPPLIERTYPE*>(structure);
      if (p->nPortIndex >= count) return OMX_ErrorBadPortIndex;
      omx_base_PortType* port = priv->ports[p->nPortIndex];
      // The answer names a side of the tunnel, not this port or its peer, so it depends on the
      // direction. An input port that is tunneled but does not supply answers
      // OMX_BufferSupplyOutput, because the output port at the other end does.
      bool input = port->sPortParam.eDir == OMX_DirInput;
      if (PORT_IS_BUFFER_SUPPLIER(port))
        p->eBufferSupplier = input ? OMX_BufferSupplyInput : OMX_BufferSupplyOutput;
      else if (PORT_IS_TUNNELED(port))
        p->eBufferSupplier = input ? OMX_BufferSupplyOutput : OMX_BufferSupplyInput;
      else
        p->eBufferSupplier = OMX_BufferSupplyUnspecified;
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorCompPropTunnelFlags: {
      OMX_VENDOR_PROP_TUNNELSETUPTYPE* p = static_cast<OMX_VENDOR_PROP_TUNNELSETUPTYPE*>(structure);
      if (p->nPortIndex >= count) {
        OMX_DEBUG("In %s OMX_IndexVendorCompPropTunnelFlags nPortIndex=%d Line=%d\n", __func__,
                  static_cast<int>(p->nPortIndex), __LINE__);
        return OMX_ErrorBadPortIndex;
      }
      omx_base_PortType* port = priv->ports[p->nPortIndex];
      // Hands out the stored flags and supplier setting as they are, where the standard query
      // above derives a side of the tunnel from the port.
      p->nTunnelFlags = port->nTunnelFlags;
      p->eBufferSupplier = port->eBufferSupplier;
      return OMX_ErrorNone;
    }
    default: OMX_ERROR("OMX_ErrorUnsupportedIndex\n"); return OMX_ErrorUnsupportedIndex;
  }
}

// Takes over only what a client may choose: the buffer count and some format fields of the port's
// domain. Everything else in the client's structure is ignored; a different nBufferSize, for
// example, changes nothing.
static OMX_ERRORTYPE set_port_definition(omx_base_component_PrivateType* priv, OMX_PARAM_PORTDEFINITIONTYPE* p) {
  // Also proves the port index, so the ports array may be read afterwards.
  OMX_ERRORTYPE err =
      omx_base_component_ParameterSanityCheck(priv->handle, p->nPortIndex, p, sizeof(OMX_PARAM_PORTDEFINITIONTYPE));
  if (err != OMX_ErrorNone) {
    OMX_ERROR("In %s Parameter Check Error=%x\n", __func__, static_cast<unsigned>(err));
    return err;
  }
  omx_base_PortType* port = priv->ports[p->nPortIndex];
  OMX_PARAM_PORTDEFINITIONTYPE& def = port->sPortParam;
  if (p->nBufferCountActual < def.nBufferCountMin) {
    OMX_ERROR("In %s nBufferCountActual of param (%i) is < of nBufferCountMin of port(%i)\n", __func__,
              static_cast<int>(p->nBufferCountActual), static_cast<int>(def.nBufferCountMin));
    return OMX_ErrorBadParameter;
  }
  if (p->nBufferCountActual > static_cast<OMX_U32>(QUEUE_NODE_COUNT)) {
    // Every header of a port must fit in its queue, or the graph cannot be
    // taken down again.
    OMX_ERROR("In %s nBufferCountActual of param (%i) is > the %i a port queue holds\n", __func__,
              static_cast<int>(p->nBufferCountActual), QUEUE_NODE_COUNT);
    return OMX_ErrorBadParameter;
  }
  // Kept to tell further down whether the count grew, since the stored value is overwritten next.
  OMX_U32 old_count = def.nBufferCountActual;
  def.nBufferCountActual = p->nBufferCountActual;
  // The port's own domain picks the branch, not the one in the client's structure, so the matching
  // member of the format union is written.
  switch (def.eDomain) {
    case OMX_PortDomainAudio:
      // The port's MIME string is its own heap buffer (freed by its
      // destructor); a caller's pointer must never replace it.
      def.format.audio.pNativeRender = p->format.audio.pNativeRender;
      def.format.audio.bFlagErrorConcealment = p->format.audio.bFlagErrorConcealment;
      def.format.audio.eEncoding = p->format.audio.eEncoding;
      break;
    case OMX_PortDomainVideo:
      def.format.video.pNativeRender = p->format.video.pNativeRender;
      def.format.video.nFrameWidth = p->format.video.nFrameWidth;
      def.format.video.nFrameHeight = p->format.video.nFrameHeight;
      def.format.video.nStride = p->format.video.nStride;
      def.format.video.xFramerate = p->format.video.xFramerate;
      def.format.video.bFlagErrorConcealment = p->format.video.bFlagErrorConcealment;
      def.format.video.eCompressionFormat = p->format.video.eCompressionFormat;
      def.format.video.eColorFormat = p->format.video.eColorFormat;
      def.format.video.pNativeWindow = p->format.video.pNativeWindow;
      break;
    case OMX_PortDomainImage:
      def.format.image.nFrameWidth = p->format.image.nFrameWidth;
      def.format.image.nFrameHeight = p->format.image.nFrameHeight;
      def.format.image.nStride = p->format.image.nStride;
      def.format.image.bFlagErrorConcealment = p->format.image.bFlagErrorConcealment;
      def.format.image.eCompressionFormat = p->format.image.eCompressionFormat;
      def.format.image.eColorFormat = p->format.image.eColorFormat;
      def.format.image.pNativeWindow = p->format.image.pNativeWindow;
      break;
    case OMX_PortDomainOther: def.format.other.eFormat = p->format.other.eFormat; break;
    default:
      OMX_ERROR("In %s wrong port domain. Out of OpenMAX scope\n", __func__);
      err = OMX_ErrorBadParameter;
      break;
  }
  OMX_STATETYPE state = omx_load(priv->state);
  // Outside Loaded only a disabled port gets this far, because the sanity check turns an enabled
  // one away. Its arrays were sized for the old count: going from 4 to 6 buffers enlarges both to
  // 6 slots and marks all 6 empty. A smaller count keeps the larger arrays. In Loaded nothing is
  // needed, as SendCommand allocates by the current count.
  if ((state == OMX_StateIdle || state == OMX_StateExecuting || state == OMX_StatePause) &&
      def.nBufferCountActual > old_count) {
    OMX_U32 n = def.nBufferCountActual;
    auto* headers = static_cast<OMX_BUFFERHEADERTYPE**>(realloc(port->pInternalBufferStorage, n * sizeof(void*)));
    if (!headers) return OMX_ErrorInsufficientResources;
    // Stored at once, because realloc may have moved the block and freed the old one. If the
    // second realloc fails, the port still holds a valid pointer.
    port->pInternalBufferStorage = headers;
    auto* states = static_cast<OMX_U32*>(realloc(port->bBufferStateAllocated, n * sizeof(OMX_U32)));
    if (!states) return OMX_ErrorInsufficientResources;
    port->bBufferStateAllocated = states;
    for (OMX_U32 j = 0; j < n; ++j) {
      headers[j] = nullptr;
      states[j] = BUFFER_FREE;
    }
  }
  return err;
}

// Changes which end of a tunnel supplies the buffers. The input port leads: it updates its own
// flag and passes the request to the output port, which updates only itself. On passing it on,
// nPortIndex in the caller's structure is overwritten with the peer's port number.
static OMX_ERRORTYPE set_buffer_supplier(omx_base_component_PrivateType* priv, OMX_PARAM_BUFFERSUPPLIERTYPE* p) {
  if (p->nPortIndex >= omx_base_component_port_count(priv)) return OMX_ErrorBadPortIndex;
  OMX_ERRORTYPE err =
      omx_base_component_ParameterSanityCheck(priv->handle, p->nPortIndex, p, sizeof(OMX_PARAM_BUFFERSUPPLIERTYPE));
  if (err == OMX_ErrorIncorrectStateOperation)
    OMX_ERROR("In %s Incorrect State=%x\n", __func__, static_cast<unsigned>(err));
  if (err != OMX_ErrorNone) return err;
  omx_base_PortType* port = priv->ports[p->nPortIndex];
  // Without a preference or without a tunnel there is nothing to settle, and that counts as
  // success.
  if (p->eBufferSupplier == OMX_BufferSupplyUnspecified || !PORT_IS_TUNNELED(port)) return OMX_ErrorNone;
  OMX_U32 own_index = p->nPortIndex;
  bool input = port->sPortParam.eDir == OMX_DirInput;
  OMX_COMPONENTTYPE* peer = static_cast<OMX_COMPONENTTYPE*>(port->hTunneledComponent);
  if (!peer) return OMX_ErrorNone;  // the peer was destroyed: no tunnel to change
  err = OMX_ErrorNone;
  if (p->eBufferSupplier == OMX_BufferSupplyInput && input) {
    port->nTunnelFlags |= TUNNEL_IS_SUPPLIER;
    // The peer looks the port up in its own numbering, so the index is replaced before the call.
    // Being an output port that hears OMX_BufferSupplyInput, the peer ends in the last branch and
    // clears its flag.
    p->nPortIndex = port->nTunneledPort;
    err = peer->SetParameter(peer, OMX_IndexParamCompBufferSupplier, p);
  } else if (p->eBufferSupplier == OMX_BufferSupplyOutput && input) {
    // Only an input port that supplies now has something to give up. If it does not supply,
    // neither end is touched.
    if (PORT_IS_BUFFER_SUPPLIER(port)) {
      port->nTunnelFlags &= ~TUNNEL_IS_SUPPLIER;
      p->nPortIndex = port->nTunneledPort;
      peer->SetParameter(peer, OMX_IndexParamCompBufferSupplier, p);
    }
  } else if (p->eBufferSupplier == OMX_BufferSupplyOutput && !input) {
    // An output port does not pass the request on, so the exchange between the two components ends
    // after one step.
    port->nTunnelFlags |= TUNNEL_IS_SUPPLIER;
  } else {
    // Reached when an output port is told that the input side supplies.
    port->nTunnelFlags &= ~TUNNEL_IS_SUPPLIER;
  }
  OMX_DEBUG("In %s port %d Tunnel flag=%x\n", __func__, static_cast<int>(own_index),
            static_cast<unsigned>(port->nTunnelFlags));
  return err;
}

OMX_ERRORTYPE omx_base_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  if (!structure) {
    OMX_ERROR("In %s parameter provided is null! err = %x\n", __func__, static_cast<unsigned>(OMX_ErrorBadParameter));
    return OMX_ErrorBadParameter;
  }
  OMX_STATETYPE state = omx_load(priv->state);
  // Group priority and the domain records can be set only in these two states. The port definition
  // and the supplier setting make their own state check, since they also accept a disabled port in
  // other states.
  bool configurable = state == OMX_StateLoaded || state == OMX_StateWaitForResources;
  OMX_ERRORTYPE err;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamPriorityMgmt: {
      if (!configurable) return OMX_ErrorIncorrectStateOperation;
      if ((err = checkHeader(structure, sizeof(OMX_PRIORITYMGMTTYPE))) != OMX_ErrorNone) return err;
      OMX_PRIORITYMGMTTYPE* p = static_cast<OMX_PRIORITYMGMTTYPE*>(structure);
      priv->nGroupPriority = p->nGroupPriority;
      priv->nGroupID = p->nGroupID;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamAudioInit:
    case OMX_IndexParamImageInit:
    case OMX_IndexParamVideoInit:
    case OMX_IndexParamOtherInit:
      if (!configurable) return OMX_ErrorIncorrectStateOperation;
      if ((err = checkHeader(structure, sizeof(OMX_PORT_PARAM_TYPE))) != OMX_ErrorNone) return err;
      return OMX_ErrorUndefined;  // the base keeps its port layout
    case OMX_IndexParamPortDefinition:
      return set_port_definition(priv, static_cast<OMX_PARAM_PORTDEFINITIONTYPE*>(structure));
    case OMX_IndexParamCompBufferSupplier:
      return set_buffer_supplier(priv, static_cast<OMX_PARAM_BUFFERSUPPLIERTYPE*>(structure));
    default: return OMX_ErrorUnsupportedIndex;
  }
}

// The base has no configuration values. Both calls accept any index, report success and leave the
// structure untouched.
OMX_ERRORTYPE omx_base_component_GetConfig(OMX_HANDLETYPE, OMX_INDEXTYPE, OMX_PTR) { return OMX_ErrorNone; }
OMX_ERRORTYPE omx_base_component_SetConfig(OMX_HANDLETYPE, OMX_INDEXTYPE, OMX_PTR) { return OMX_ErrorNone; }

// The base knows no extension names, so any name is refused and the index output is not written.
OMX_ERRORTYPE omx_base_component_GetExtensionIndex(OMX_HANDLETYPE, OMX_STRING, OMX_INDEXTYPE*) {
  return OMX_ErrorBadParameter;
}

// Gives the state reached so far. While a transition is still queued or running this is the old
// state; the client learns of the end from the completion event.
OMX_ERRORTYPE omx_base_component_GetState(OMX_HANDLETYPE handle, OMX_STATETYPE* state) {
  if (!state) return OMX_ErrorBadParameter;
  *state = omx_load(omx_base_private(handle)->state);
  return OMX_ErrorNone;
}

// Like the buffer calls below, this only checks the index and then calls through the port's own
// function pointer, so a port type can replace the behaviour without touching the component's
// method table.
OMX_ERRORTYPE omx_base_component_ComponentTunnelRequest(OMX_HANDLETYPE handle, OMX_U32 port, OMX_HANDLETYPE peer,
                                                        OMX_U32 peer_port, OMX_TUNNELSETUPTYPE* setup) {
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  if (port >= omx_base_component_port_count(priv)) return OMX_ErrorBadPortIndex;
  omx_base_PortType* p = priv->ports[port];
  return p->ComponentTunnelRequest(p, peer, peer_port, setup);
}

OMX_ERRORTYPE omx_base_component_UseBuffer(OMX_HANDLETYPE handle, OMX_BUFFERHEADERTYPE** header, OMX_U32 port,
                                           OMX_PTR app_private, OMX_U32 size, OMX_U8* buffer) {
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  if (port >= omx_base_component_port_count(priv)) {
    OMX_ERROR("In %s: wrong port index\n", __func__);
    return OMX_ErrorBadPortIndex;
  }
  omx_base_PortType* p = priv->ports[port];
  return p->UseBuffer(p, header, port, app_private, size, buffer);
}

OMX_ERRORTYPE omx_base_component_AllocateBuffer(OMX_HANDLETYPE handle, OMX_BUFFERHEADERTYPE** header, OMX_U32 port,
                                                OMX_PTR app_private, OMX_U32 size) {
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  if (port >= omx_base_component_port_count(priv)) {
    OMX_ERROR("In %s: wrong port index\n", __func__);
    return OMX_ErrorBadPortIndex;
  }
  omx_base_PortType* p = priv->ports[port];
  return p->AllocateBuffer(p, header, port, app_private, size);
}

OMX_ERRORTYPE omx_base_component_FreeBuffer(OMX_HANDLETYPE handle, OMX_U32 port, OMX_BUFFERHEADERTYPE* header) {
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  if (port >= omx_base_component_port_count(priv)) {
    OMX_ERROR("In %s: wrong port index\n", __func__);
    return OMX_ErrorBadPortIndex;
  }
  omx_base_PortType* p = priv->ports[port];
  return p->FreeBuffer(p, port, header);
}

// Shared body of EmptyThisBuffer and FillThisBuffer. It finds the port from the header and hands
// the buffer to the port on the calling thread. The function argument is there so that messages
// name the public call.
static OMX_ERRORTYPE deliver_buffer(OMX_HANDLETYPE handle, OMX_BUFFERHEADERTYPE* header, bool to_input,
                                    const char* function) {
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  if (!header) return OMX_ErrorBadParameter;
  // A header carries an index for both directions, since in a tunnel it belongs to an input port
  // of one component and an output port of another. The call that was made decides which one
  // applies here.
  OMX_U32 index = to_input ? header->nInputPortIndex : header->nOutputPortIndex;
  if (index >= omx_base_component_port_count(priv)) {
    fprintf(stderr, "[%s] [%d] In %s: wrong port index\n", function, __LINE__, function);
    return OMX_ErrorBadPortIndex;
  }
  omx_base_PortType* port = priv->ports[index];
  // Catches an index that exists but points to the wrong kind of port. EmptyThisBuffer with the
  // number of an output port ends here with OMX_ErrorBadPortIndex.
  if ((port->sPortParam.eDir == OMX_DirInput) != to_input) {
    fprintf(stderr, "[%s] [%d] In %s: wrong port direction in Component %s\n", function, __LINE__, function,
            priv->name);
    return OMX_ErrorBadPortIndex;
  }
  return port->SendBufferFunction(port, header);
}

OMX_ERRORTYPE omx_base_component_EmptyThisBuffer(OMX_HANDLETYPE handle, OMX_BUFFERHEADERTYPE* header) {
  return deliver_buffer(handle, header, true, __func__);
}

OMX_ERRORTYPE omx_base_component_FillThisBuffer(OMX_HANDLETYPE handle, OMX_BUFFERHEADERTYPE* header) {
  return deliver_buffer(handle, header, false, __func__);
}

// Connects the client. The callback table is not copied, so it must stay valid as long as the
// component may use it. A null table cuts the client off from events and returned buffers.
OMX_ERRORTYPE omx_base_component_SetCallbacks(OMX_HANDLETYPE handle, OMX_CALLBACKTYPE* callbacks, OMX_PTR app_data) {
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  // Stored before the table pointer, because the event function looks at the table first and then
  // passes this value along.
  priv->callbackData = app_data;
  omx_store(priv->callbacks, callbacks);
  // Each port gets the one function that suits its direction, so port code can return a buffer
  // without asking which kind of port it is.
  omx_base_component_for_each_port(priv, [&](OMX_U32 i) {
    omx_base_PortType* port = priv->ports[i];
    if (!callbacks)
      port->BufferProcessedCallback = nullptr;
    else if (port->sPortParam.eDir == OMX_DirInput)
      port->BufferProcessedCallback = callbacks->EmptyBufferDone;
    else
      port->BufferProcessedCallback = callbacks->FillBufferDone;
  });
  return OMX_ErrorNone;
}

OMX_ERRORTYPE omx_base_component_ComponentDeInit(OMX_HANDLETYPE handle) {
  OMX_COMPONENTTYPE* comp = static_cast<OMX_COMPONENTTYPE*>(handle);
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  // After a first call the private pointer is null, so calling again does nothing.
  if (!priv) return OMX_ErrorNone;
  // Called through the record, so a derived component's destructor runs if it installed one. The
  // record is freed only afterwards, as the destructor works on it.
  if (priv->destructor) priv->destructor(comp);
  free(priv);
  comp->pComponentPrivate = nullptr;
  return OMX_ErrorNone;
}

OMX_ERRORTYPE omx_base_component_UseEGLImage(OMX_HANDLETYPE, OMX_BUFFERHEADERTYPE**, OMX_U32, OMX_PTR, void*) {
  return OMX_ErrorNotImplemented;
}

// The base lists no roles, so an enumeration ends at its first index.
OMX_ERRORTYPE omx_base_component_ComponentRoleEnum(OMX_HANDLETYPE, OMX_U8*, OMX_U32) { return OMX_ErrorNoMore; }

// ---- Message thread -----------------------------------------------------------

void* compMessageHandlerFunction(void* arg) {
  OMX_COMPONENTTYPE* handle = static_cast<OMX_COMPONENTTYPE*>(arg);
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  for (;;) {
    // Sleeps until SendCommand has queued a message or the destructor wants the thread to end.
    tsem_down(priv->messageSem);
    // Tested after each wake-up and before a message is taken. Once the component is Invalid or
    // being destroyed, no further command runs and what is queued is left for the destructor to
    // free.
    if (omx_load(priv->state) == OMX_StateInvalid || omx_load(priv->bDestroying)) break;
    omx_component_message* message = static_cast<omx_component_message*>(dequeue(priv->messageQueue));
    if (!message) {
      OMX_ERROR("In %s: ouch!! had null message!\n", __func__);
      break;
    }
    // The return value is not used, because the handler reports success and failure to the client
    // through events.
    priv->messageHandler(handle, message);
    free(message);
  }
  return nullptr;
}

// Runs fn on one port or, for OMX_ALL, on every port; the last error counts.
template <typename Fn>
static OMX_ERRORTYPE on_ports(omx_base_component_PrivateType* priv, OMX_U32 param, Fn fn) {
  OMX_ERRORTYPE err = OMX_ErrorNone;
  if (param == OMX_ALL)
    omx_base_component_for_each_port(priv, [&](OMX_U32 i) { err = fn(priv->ports[i]); });
  else
    err = fn(priv->ports[param]);
  return err;
}

// Adds n buffers to what the loop may work on. One unit is a count on the port and a wake-up for
// the buffer thread, so n = 3 raises both semaphores three times. The port's count goes up first,
// so that the woken thread finds it.
static void post_units(omx_base_component_PrivateType* priv, omx_base_PortType* port, OMX_U32 n) {
  for (OMX_U32 k = 0; k < n; ++k) {
    tsem_up(port->pBufferSem);
    tsem_up(priv->bMgmtSem);
  }
}

// Carries out one command on the message thread. The state change, flush, disable and enable
// commands answer with an error event or with completion events; marking a buffer is answered by
// no event here.
OMX_ERRORTYPE omx_base_component_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* message) {
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  OMX_U32 param = message->messageParam;
  OMX_ERRORTYPE err = OMX_ErrorNone;
  // Sends one completion event per port, so OMX_ALL on a component with ports 0 and 1 gives two
  // events whose second value is 0 and then 1. The extra step runs for a port only after its event
  // has been sent.
  auto complete_each = [&](OMX_COMMANDTYPE cmd, auto&& after) {
    on_ports(priv, param, [&](omx_base_PortType* port) {
      omx_base_component_event(priv, OMX_EventCmdComplete, cmd, port->sPortParam.nPortIndex, nullptr);
      after(port);
      return OMX_ErrorNone;
    });
  };
  switch (message->messageType) {
    case OMX_CommandStateSet:
      err = priv->DoStateSet(handle, param);
      // Anything but OMX_ErrorNone goes out as an error event. This includes asking for the state
      // the component is already in, and a change to Invalid, which DoStateSet answers with
      // OMX_ErrorInvalidState.
      if (err != OMX_ErrorNone)
        omx_base_component_event(priv, OMX_EventError, err, 0, nullptr);
      else
        omx_base_component_event(priv, OMX_EventCmdComplete, OMX_CommandStateSet, param, nullptr);
      break;
    case OMX_CommandFlush:
      // With OMX_ALL the flush flags of the ports are raised together under the mutex, not one by
      // one as the loop below reaches each port.
      if (param == OMX_ALL) {
        pthread_mutex_lock(&priv->flush_mutex);
        omx_base_component_for_each_port(priv, [&](OMX_U32 i) { omx_store(priv->ports[i]->bIsPortFlushed, OMX_TRUE); });
        pthread_mutex_unlock(&priv->flush_mutex);
      }
      err = on_ports(priv, param, [](omx_base_PortType* port) { return port->FlushProcessingBuffers(port); });
      if (err != OMX_ErrorNone) {
        omx_base_component_event(priv, OMX_EventError, err, 0, nullptr);
        break;
      }
      complete_each(OMX_CommandFlush, [&](omx_base_PortType* port) {
        // Restarts the exchange of the supplier's buffers.
        if (PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(port) && port->nNumTunnelBuffer > 0)
          post_units(priv, port, port->nNumTunnelBuffer);
      });
      break;
    case OMX_CommandPortDisable:
      // The buffers are called in before the port is disabled. In Loaded this step is left out,
      // since the transition to Loaded has already ended their circulation.
      if (omx_load(priv->state) != OMX_StateLoaded)
        on_ports(priv, param, [](omx_base_PortType* port) { return port->FlushProcessingBuffers(port); });
      err = on_ports(priv, param, [](omx_base_PortType* port) { return port->DisablePort(port); });
      if (err != OMX_ErrorNone) {
        omx_base_component_event(priv, OMX_EventError, err, 0, nullptr);
        break;
      }
      complete_each(OMX_CommandPortDisable, [](omx_base_PortType*) {});
      break;
    case OMX_CommandPortEnable:
      // An enabled supplier in Executing gets its buffers' units from
      // EnablePort itself; posting them here as well would count every
      // buffer twice.
      err = on_ports(priv, param, [](omx_base_PortType* port) { return port->EnablePort(port); });
      if (err != OMX_ErrorNone) {
        omx_base_component_event(priv, OMX_EventError, err, 0, nullptr);
        break;
      }
      complete_each(OMX_CommandPortEnable, [](omx_base_PortType*) {});
      break;
    case OMX_CommandMarkBuffer:
      if (message->pCmdData) {
        const OMX_MARKTYPE* mark = static_cast<const OMX_MARKTYPE*>(message->pCmdData);
        // Target and data belong together, so both are written under one lock. The client's mark
        // structure is read only now, on the message thread, and so must still exist at this
        // point.
        pthread_mutex_lock(&priv->flush_mutex);
        priv->markTarget = mark->hMarkTargetComponent;
        priv->markData = mark->pMarkData;
        pthread_mutex_unlock(&priv->flush_mutex);
      }
      break;
    default: OMX_ERROR("In %s: Unrecognized command %i\n", __func__, static_cast<int>(message->messageType)); break;
  }
  return OMX_ErrorNone;
}

// ---- State machine ------------------------------------------------------------

static OMX_ERRORTYPE not_allowed(omx_base_component_PrivateType* priv) {
  // The function name is written out because __func__ would name this helper and not the state
  // function that refused.
  OMX_ERROR("[%s]In %s: state transition not allowed\n", priv->name, "omx_base_component_DoStateSet");
  return OMX_ErrorIncorrectStateTransition;
}

// Frees a supplier's tunnel buffers at Idle -> Loaded. The buffer thread may
// hold one of them or be handing one to the peer: it is held in the flush
// hand-shake (it hands back what it holds and waits) until they are gone, so
// it neither touches a freed header nor races the frees.
static OMX_ERRORTYPE free_supplier_buffers(omx_base_component_PrivateType* priv, omx_base_PortType* port, OMX_U32 i) {
  // The hand-shake needs a running buffer thread to answer it, and ports of the domain "other" do
  // not take part. Without it the buffers are freed directly.
  bool handshake = port->sPortParam.eDomain != OMX_PortDomainOther && priv->bufferMgmtThreadResult == 0;
  if (handshake) {
    pthread_mutex_lock(&priv->flush_mutex);
    omx_store(port->bIsPortFlushed, OMX_TRUE);
    // The thread may be asleep with nothing to do and needs a wake-up to notice the flag. If the
    // count is above 0 it will wake anyway, and another unit would only be a surplus.
    if (tsem_count(priv->bMgmtSem) == 0) tsem_up(priv->bMgmtSem);
    pthread_mutex_unlock(&priv->flush_mutex);
    // In normal operation this waits as long as the buffer thread takes to hand back what it
    // holds. During destruction the wait has a time limit, so a loop that never answers cannot
    // hold up the destructor for good.
    if (!omx_load(priv->bDestroying))
      tsem_down(priv->flush_all_condition);
    else if (!tsem_down_timewait_ms(priv->flush_all_condition, omx_get_timing_settings().flush_return_timeout_ms))
      OMX_ERROR("In %s: the buffer thread of %s did not answer\n", __func__, priv->name);
  }
  // Takes the remaining headers off the queue without freeing them, as FreeTunnelBuffer does that.
  // The semaphore is reset along with it, because a count without a queued header would send the
  // loop to an empty queue.
  auto drop_queue = [port] {
    while (dequeue(port->pBufferQueue)) {
    }
    tsem_reset(port->pBufferSem);
  };
  drop_queue();
  OMX_ERRORTYPE err = port->FreeTunnelBuffer(port, i);
  // A buffer the peer returned while they were freed was queued: its header
  // is gone now.
  drop_queue();
  // The flag comes down before the thread is released, so the thread does not resume with the port
  // still marked as being flushed.
  pthread_mutex_lock(&priv->flush_mutex);
  omx_store(port->bIsPortFlushed, OMX_FALSE);
  pthread_mutex_unlock(&priv->flush_mutex);
  if (handshake) tsem_up(priv->flush_condition);
  return err;
}

// Leaves Idle. A supplying port frees its tunnel buffers itself, another enabled port waits until
// its buffers have been freed from outside, and a disabled port has nothing to wait for.
static OMX_ERRORTYPE to_loaded_from_idle(omx_base_component_PrivateType* priv) {
  OMX_ERRORTYPE result = OMX_ErrorNone;
  omx_base_component_for_each_port(priv, [&](OMX_U32 i) {
    // The port loop cannot be left early from inside the lambda, so after a failure the remaining
    // ports are skipped here.
    if (result != OMX_ErrorNone) return;
    omx_base_PortType* port = priv->ports[i];
    if (PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(port)) {
      OMX_ERRORTYPE err = free_supplier_buffers(priv, port, i);
      if (err != OMX_ErrorNone) {
        OMX_ERROR("[%s]In %s Freeing Tunnel Buffer Error=%x\n", priv->name, "omx_base_component_DoStateSet",
                  static_cast<unsigned>(err));
        result = err;
        return;
      }
    } else if (PORT_IS_ENABLED(port)) {
      // Blocks the message thread until the port signals that its buffers are gone. The destructor
      // raises the same semaphore, hence the test of bDestroying right after it.
      tsem_down(port->pAllocSem);
      if (omx_load(priv->bDestroying)) {  // the destructor frees what is left
        result = OMX_ErrorInvalidState;
        return;
      }
    }
    omx_store(port->sPortParam.bPopulated, OMX_FALSE);
    free(port->pInternalBufferStorage);
    port->pInternalBufferStorage = nullptr;
    free(port->bBufferStateAllocated);
    port->bBufferStateAllocated = nullptr;
  });
  // After a failure the component stays in Idle with its buffer thread running.
  if (result != OMX_ErrorNone) return result;
  // The order matters: stop_buffer_thread wakes the loop and joins it, and the loop must find the
  // new state when it wakes.
  omx_store(priv->state, OMX_StateLoaded);
  omx_base_component_stop_buffer_thread(priv);
  return OMX_ErrorNone;
}

// Builds Idle from Loaded or WaitForResources. A supplier allocates its tunnel buffers, while any
// other enabled port waits until the client or the peer has provided them. The buffer thread
// starts only when the ports are done.
static OMX_ERRORTYPE to_idle_from_loaded(omx_base_component_PrivateType* priv) {
  OMX_ERRORTYPE result = OMX_ErrorNone;
  omx_base_component_for_each_port(priv, [&](OMX_U32 i) {
    if (result != OMX_ErrorNone) return;
    omx_base_PortType* port = priv->ports[i];
    if (PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(port)) {
      if (!PORT_IS_ENABLED(port)) return;
      OMX_ERRORTYPE err = port->AllocateTunnelBuffer(port, i, port->sPortParam.nBufferSize);
      if (err != OMX_ErrorNone) {
        OMX_ERROR("[%s]In %s Allocating Tunnel Buffer Error=%x\n", priv->name, "omx_base_component_DoStateSet",
                  static_cast<unsigned>(err));
        result = err;
      }
    } else if (PORT_IS_ENABLED(port)) {
      // Returns when the port has its buffers, or when the destructor raises the semaphore to
      // break off the wait.
      tsem_down(port->pAllocSem);
      if (omx_load(priv->bDestroying)) {  // the destructor frees what is left
        result = OMX_ErrorInvalidState;
        return;
      }
      omx_store(port->sPortParam.bPopulated, OMX_TRUE);
    } else {
      OMX_DEBUG("[%s]In %s: Port %i Disabled So no wait\n", priv->name, "omx_base_component_DoStateSet",
                static_cast<int>(i));
    }
  });
  if (result != OMX_ErrorNone) return result;
  // Stored before the thread is started, so the new loop does not find Loaded, the state under
  // which to_loaded_from_idle ends it.
  omx_store(priv->state, OMX_StateIdle);
  priv->bufferMgmtThreadResult = -1;
  // A component without a buffer function reaches Idle without a second thread, and the -1 set
  // above keeps stop_buffer_thread from joining one.
  if (priv->BufferMgmtFunction) {
    priv->bufferMgmtThreadResult = start_component_thread(priv, &priv->bufferMgmtThread, priv->BufferMgmtFunction);
    if (priv->bufferMgmtThreadResult != 0) {
      OMX_ERROR("[%s]Starting buffer management thread failed\n", priv->name);
      priv->bufferMgmtThreadResult = -1;
      return OMX_ErrorUndefined;
    }
  }
  return OMX_ErrorNone;
}

// A loop that holds a buffer it could not work on outside Executing sleeps
// until woken; the state it wakes to must already be Executing.
static void wake_for_executing(omx_base_component_PrivateType* priv) { tsem_up(priv->bMgmtSem); }

// Calls buffers back on the way to Idle. Both callers run it before they store Idle, so the ports
// still see the old state while they flush.
static void flush_enabled_ports(omx_base_component_PrivateType* priv) {
  omx_base_component_for_each_port(priv, [&](OMX_U32 i) {
    omx_base_PortType* port = priv->ports[i];
    if (PORT_IS_ENABLED(port)) port->FlushProcessingBuffers(port);
  });
}

// Performs one transition and returns when it is finished, which may mean waiting for buffers. It
// runs on the message thread, or on the destroying thread once the message thread is gone. The
// result becomes the client's event.
OMX_ERRORTYPE omx_base_component_DoStateSet(OMX_COMPONENTTYPE* handle, OMX_U32 target) {
  omx_base_component_PrivateType* priv = omx_base_private(handle);
  OMX_STATETYPE state = omx_load(priv->state);
  if (target > OMX_StateWaitForResources) return not_allowed(priv);
  // Invalid can be reached from any state and cannot be left. Success is never returned for it, so
  // the client gets an error event, and the message thread ends at its next wake-up.
  if (target == OMX_StateInvalid) {
    if (state != OMX_StateInvalid) {
      omx_store(priv->state, OMX_StateInvalid);
      omx_base_component_stop_buffer_thread(priv);
    }
    return OMX_ErrorInvalidState;
  }
  if (state == OMX_StateInvalid) return OMX_ErrorInvalidState;
  if (state == target) return OMX_ErrorSameState;

  switch (target) {
    case OMX_StateLoaded:
      if (state == OMX_StateIdle) return to_loaded_from_idle(priv);
      if (state == OMX_StateWaitForResources) {
        // Waiting for resources holds no buffers and no buffer thread, so going back is only a
        // change of the state.
        omx_store(priv->state, OMX_StateLoaded);
        return OMX_ErrorNone;
      }
      return not_allowed(priv);
    case OMX_StateIdle:
      switch (state) {
        case OMX_StateLoaded: return to_idle_from_loaded(priv);
        case OMX_StateExecuting:
          flush_enabled_ports(priv);
          omx_store(priv->state, OMX_StateIdle);
          return OMX_ErrorNone;
        case OMX_StatePause:
          flush_enabled_ports(priv);
          omx_store(priv->state, OMX_StateIdle);
          // A paused loop sleeps on this semaphore. It is signalled after Idle is stored, so the
          // loop reads the new state when it wakes.
          tsem_signal(priv->bStateSem);
          return OMX_ErrorNone;
        case OMX_StateWaitForResources: return to_idle_from_loaded(priv);
        default: return not_allowed(priv);
      }
    case OMX_StateExecuting:
      if (state == OMX_StateIdle) {
        // Stored before any unit is posted, because a thread woken by a unit must already find
        // Executing.
        omx_store(priv->state, OMX_StateExecuting);
        // A new run may report the end of its stream again.
        omx_store(priv->bEosReported, 0);
        omx_base_component_for_each_port(priv, [&](OMX_U32 i) {
          omx_base_PortType* port = priv->ports[i];
          // A supplier starts with its buffers at hand but not yet counted. One unit for each, for
          // example 4 units for 4 tunnel buffers, sets the exchange going.
          if (PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(port) && PORT_IS_ENABLED(port) && port->nNumTunnelBuffer > 0)
            post_units(priv, port, port->nNumTunnelBuffer);
        });
        omx_store(priv->transientState, OMX_TransStateNone);
        wake_for_executing(priv);
        return OMX_ErrorNone;
      }
      if (state == OMX_StatePause) {
        omx_store(priv->state, OMX_StateExecuting);
        omx_base_component_for_each_port(priv, [&](OMX_U32 i) {
          omx_base_PortType* port = priv->ports[i];
          int32_t queued = getquenelem(port->pBufferQueue);
          int32_t counter = tsem_count(port->pBufferSem);
          OMX_U32 actual = port->sPortParam.nBufferCountActual;
          OMX_DEBUG("[%s]In %s: state transition Paused 2 Executing, nelem=%d,semval=%d,Buf Count Actual=%d\n",
                    priv->name, "omx_base_component_DoStateSet", queued, counter, static_cast<int>(actual));
          // Finds a supplier whose headers are queued but were never counted, as after Idle to
          // Pause. With 4 buffers, 4 queued and a count of 0, 4 equals 0 + 4 and 4 units are
          // posted. With 4 queued and a count of 4 the test fails, so buffers that are already
          // counted are not counted twice.
          if (PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(port) && actual > 0 &&
              queued == counter + static_cast<int32_t>(actual))
            post_units(priv, port, actual);
        });
        tsem_signal(priv->bStateSem);
        wake_for_executing(priv);
        return OMX_ErrorNone;
      }
      return not_allowed(priv);
    case OMX_StatePause:
      // No units are posted on this path; a supplier gets them from the check above when Pause is
      // left for Executing.
      if (state == OMX_StateIdle) {
        omx_store(priv->bEosReported, 0);
        omx_store(priv->state, OMX_StatePause);
        return OMX_ErrorNone;
      }
      if (state == OMX_StateExecuting) {
        omx_store(priv->state, OMX_StatePause);
        return OMX_ErrorNone;
      }
      return not_allowed(priv);
    case OMX_StateWaitForResources:
      // Can be entered only from Loaded. Nothing is requested or allocated here; the client itself
      // moves on to Idle or back to Loaded.
      if (state == OMX_StateLoaded) {
        omx_store(priv->state, OMX_StateWaitForResources);
        return OMX_ErrorNone;
      }
      return not_allowed(priv);
    default: return not_allowed(priv);
  }
}
