// The base of every OpenMAX IL component of the system: the handle's method
// table, the state machine, the command thread and the standard parameters.
//
// A concrete component allocates a zeroed private record (calloc) whose first
// part is omx_base_component_PrivateType (derive from it), stores it in the
// handle's pComponentPrivate, runs the constructor, creates its ports and then
// overrides method slots. ComponentDeInit frees the record with free().
#pragma once

#include <pthread.h>

#include "omx/omx_il.h"
#include "omx/omx_queue.h"
#include "omx/tsemaphore.h"

struct omx_base_PortType;

constexpr OMX_U32 OMX_TransStateNone = 0x7FFFFFFF;
constexpr OMX_U32 OMX_TransStateLoadedToIdle = 1;
constexpr OMX_U32 OMX_TransStateExecutingToIdle = 5;
constexpr OMX_U32 OMX_TransStatePauseToIdle = 7;
constexpr OMX_U32 OMX_TransStateIdleToLoaded = 8;

// Indices into omx_base_component_PrivateType::sPortTypesParam.
enum { OMX_PortDomainIndexAudio = 0, OMX_PortDomainIndexVideo, OMX_PortDomainIndexImage, OMX_PortDomainIndexOther };

struct omx_component_message {
  OMX_COMMANDTYPE messageType;
  OMX_U32 messageParam;
  OMX_PTR pCmdData;
};

struct omx_base_component_PrivateType {
  OMX_COMPONENTTYPE* handle;
  omx_base_PortType** ports;
  OMX_PORT_PARAM_TYPE sPortTypesParam[4];  // audio, video, image, other
  char* name;                              // 128-byte heap copy
  OMX_STATETYPE state;
  OMX_U32 transientState;
  OMX_CALLBACKTYPE* callbacks;
  OMX_PTR callbackData;
  queue_t* messageQueue;
  tsem_t* messageSem;
  OMX_U32 nGroupPriority;
  OMX_U32 nGroupID;
  OMX_U32 bEosReported;
  OMX_HANDLETYPE markTarget;  // pending mark, applied to the next output buffer
  OMX_PTR markData;
  pthread_mutex_t flush_mutex;  // guards the ports' being-flushed flags and the pending mark
  tsem_t* flush_all_condition;  // buffer thread: "I have given back my buffers"
  tsem_t* flush_condition;      // flushing thread: "the flush is done"
  tsem_t* bMgmtSem;             // wakes the buffer thread
  tsem_t* bStateSem;            // a paused buffer thread waits on it
  int messageHandlerThreadResult;
  pthread_t messageHandlerThread;
  int bufferMgmtThreadResult;  // -1: no buffer thread runs
  pthread_t bufferMgmtThread;
  void* (*BufferMgmtFunction)(void* handle);
  OMX_ERRORTYPE (*messageHandler)(OMX_COMPONENTTYPE* handle, omx_component_message* message);
  OMX_ERRORTYPE (*DoStateSet)(OMX_COMPONENTTYPE* handle, OMX_U32 target);
  OMX_ERRORTYPE (*destructor)(OMX_COMPONENTTYPE* handle);
  // Set first by the destructor: the message thread ends at its next wake-up
  // and every wait of a command that a client could leave unanswered (the
  // ports' buffers) ends with OMX_ErrorInvalidState.
  OMX_U32 bDestroying;
};

// Thread priority table row; the table ends with a row whose name is null.
struct omx_thread_priority_row {
  const char* name;
  int policy;
  int priority;
};
extern const omx_thread_priority_row omx_thread_priority_table[];
// The row used for a component's threads: its own, else row 0 ("default").
const omx_thread_priority_row* omx_thread_priority_lookup(const char* component_name);

OMX_ERRORTYPE omx_base_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
OMX_ERRORTYPE omx_base_component_Destructor(OMX_COMPONENTTYPE* handle);

void setHeader(OMX_PTR header, OMX_U32 size);
OMX_ERRORTYPE checkHeader(OMX_PTR header, OMX_U32 size);
OMX_ERRORTYPE omx_base_component_ParameterSanityCheck(OMX_HANDLETYPE handle, OMX_U32 port_index, OMX_PTR structure,
                                                      size_t size);

// The method slots the constructor installs.
OMX_ERRORTYPE omx_base_component_GetComponentVersion(OMX_HANDLETYPE handle, OMX_STRING name, OMX_VERSIONTYPE* component,
                                                     OMX_VERSIONTYPE* spec, OMX_UUIDTYPE* uuid);
OMX_ERRORTYPE omx_base_component_SendCommand(OMX_HANDLETYPE handle, OMX_COMMANDTYPE cmd, OMX_U32 param, OMX_PTR data);
OMX_ERRORTYPE omx_base_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_base_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_base_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_base_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_base_component_GetExtensionIndex(OMX_HANDLETYPE handle, OMX_STRING name, OMX_INDEXTYPE* index);
OMX_ERRORTYPE omx_base_component_GetState(OMX_HANDLETYPE handle, OMX_STATETYPE* state);
OMX_ERRORTYPE omx_base_component_ComponentTunnelRequest(OMX_HANDLETYPE handle, OMX_U32 port, OMX_HANDLETYPE peer,
                                                        OMX_U32 peer_port, OMX_TUNNELSETUPTYPE* setup);
OMX_ERRORTYPE omx_base_component_UseBuffer(OMX_HANDLETYPE handle, OMX_BUFFERHEADERTYPE** header, OMX_U32 port,
                                           OMX_PTR app_private, OMX_U32 size, OMX_U8* buffer);
OMX_ERRORTYPE omx_base_component_AllocateBuffer(OMX_HANDLETYPE handle, OMX_BUFFERHEADERTYPE** header, OMX_U32 port,
                                                OMX_PTR app_private, OMX_U32 size);
OMX_ERRORTYPE omx_base_component_FreeBuffer(OMX_HANDLETYPE handle, OMX_U32 port, OMX_BUFFERHEADERTYPE* header);
OMX_ERRORTYPE omx_base_component_EmptyThisBuffer(OMX_HANDLETYPE handle, OMX_BUFFERHEADERTYPE* header);
OMX_ERRORTYPE omx_base_component_FillThisBuffer(OMX_HANDLETYPE handle, OMX_BUFFERHEADERTYPE* header);
OMX_ERRORTYPE omx_base_component_SetCallbacks(OMX_HANDLETYPE handle, OMX_CALLBACKTYPE* callbacks, OMX_PTR app_data);
OMX_ERRORTYPE omx_base_component_ComponentDeInit(OMX_HANDLETYPE handle);
OMX_ERRORTYPE omx_base_component_UseEGLImage(OMX_HANDLETYPE handle, OMX_BUFFERHEADERTYPE** header, OMX_U32 port,
                                             OMX_PTR app_private, void* image);
OMX_ERRORTYPE omx_base_component_ComponentRoleEnum(OMX_HANDLETYPE handle, OMX_U8* role, OMX_U32 index);

OMX_ERRORTYPE omx_base_component_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* message);
OMX_ERRORTYPE omx_base_component_DoStateSet(OMX_COMPONENTTYPE* handle, OMX_U32 target);
// The message thread's body (handle as argument).
void* compMessageHandlerFunction(void* handle);

// ---- Helpers shared by the framework's modules --------------------------------

inline omx_base_component_PrivateType* omx_base_private(OMX_HANDLETYPE handle) {
  return static_cast<omx_base_component_PrivateType*>(static_cast<OMX_COMPONENTTYPE*>(handle)->pComponentPrivate);
}

// Words that one thread writes and others read without a lock (state,
// transient state, port flags) go through these, so readers see whole,
// ordered values.
template <typename T>
inline T omx_load(const T& word) {
  return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}
template <typename T, typename V>
inline void omx_store(T& word, V value) {
  __atomic_store_n(&word, static_cast<T>(value), __ATOMIC_RELEASE);
}

// The sum of the four domains' port counts.
OMX_U32 omx_base_component_port_count(const omx_base_component_PrivateType* priv);
// Calls fn(port index) for every port, domain by domain in order.
template <typename Fn>
inline void omx_base_component_for_each_port(omx_base_component_PrivateType* priv, Fn fn) {
  for (const OMX_PORT_PARAM_TYPE& domain : priv->sPortTypesParam)
    for (OMX_U32 i = domain.nStartPortNumber; i < domain.nStartPortNumber + domain.nPorts; ++i) fn(i);
}
// Calls the client's EventHandler when callbacks are set.
void omx_base_component_event(omx_base_component_PrivateType* priv, OMX_EVENTTYPE event, OMX_U32 data1, OMX_U32 data2,
                              OMX_PTR event_data);
// Stops and joins the buffer thread when one runs.
void omx_base_component_stop_buffer_thread(omx_base_component_PrivateType* priv);
