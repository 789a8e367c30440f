// The buffer threads of the filter, sink and source bases, and their
// constructors. Every loop follows one pattern: run while the component can
// hold buffers, answer a flush, wait for work, take buffers, work on them,
// wait while paused.
#include <stdlib.h>

#include <vector>

#include "omx/omx_base_filter.h"
#include "omx/omx_base_port.h"
#include "omx/omx_base_sink.h"
#include "omx/omx_base_source.h"
#include "omx/omx_log.h"
#include "omx/omx_vendor.h"

namespace {

struct Served {
  omx_base_PortType* port = nullptr;
  OMX_BUFFERHEADERTYPE* held = nullptr;
  bool needs = true;
};

bool loop_runs(omx_base_component_PrivateType* priv, bool executing_to_idle_too) {
  OMX_STATETYPE s = omx_load(priv->state);
  OMX_U32 t = omx_load(priv->transientState);
  return s == OMX_StateIdle || s == OMX_StateExecuting || s == OMX_StatePause || t == OMX_TransStateLoadedToIdle ||
         (executing_to_idle_too && t == OMX_TransStateExecutingToIdle);
}

bool stopped(omx_base_component_PrivateType* priv) {
  OMX_STATETYPE s = omx_load(priv->state);
  return s == OMX_StateInvalid || s == OMX_StateLoaded;
}

bool any_flushed(const Served* s, int n) {
  for (int i = 0; i < n; ++i)
    if (PORT_IS_BEING_FLUSHED(s[i].port)) return true;
  return false;
}

// Hands the buffers held on flushed ports back, then lets the flushing thread
// drain the queues; repeats while another served port is being flushed.
void flush_handshake(omx_base_component_PrivateType* priv, Served* s, int n) {
  pthread_mutex_lock(&priv->flush_mutex);
  while (any_flushed(s, n)) {
    pthread_mutex_unlock(&priv->flush_mutex);
    for (int i = 0; i < n; ++i) {
      if (PORT_IS_BEING_FLUSHED(s[i].port) && s[i].held) {
        // Whatever it held is discarded: it must not come round again.
        base_port_EmptyFlushedBuffer(s[i].held);
        s[i].port->ReturnBufferFunction(s[i].port, s[i].held);
        s[i].held = nullptr;
        s[i].needs = true;
      }
    }
    tsem_up(priv->flush_all_condition);
    tsem_down(priv->flush_condition);
    pthread_mutex_lock(&priv->flush_mutex);
  }
  pthread_mutex_unlock(&priv->flush_mutex);
}

// Blocks while the component is paused. The state and the flush flags are
// tested under the state semaphore's mutex, which every signaller takes after
// changing them, so no wake-up is lost.
void pause_wait(omx_base_component_PrivateType* priv, const Served* s, int n) {
  zel_sem_lock(priv->bStateSem);
  if (omx_load(priv->state) == OMX_StatePause && !any_flushed(s, n))
    pthread_cond_wait(&priv->bStateSem->condition, &priv->bStateSem->mutex);
  zel_sem_unlock(priv->bStateSem);
}

bool paused(omx_base_component_PrivateType* priv, const Served* s, int n) {
  return omx_load(priv->state) == OMX_StatePause && !any_flushed(s, n);
}

// Step C of the pattern; false when the thread must end.
bool wait_for_work(omx_base_component_PrivateType* priv, Served* s, int n) {
  if (s[0].needs && tsem_count(s[0].port->pBufferSem) == 0) {
    if (stopped(priv)) return false;
    tsem_down(priv->bMgmtSem);
  }
  if (stopped(priv)) return false;
  if (n > 1 && s[1].needs && tsem_count(s[1].port->pBufferSem) == 0 && !any_flushed(s, n)) {
    tsem_down(priv->bMgmtSem);
    if (stopped(priv)) return false;
  }
  return true;
}

// Step C of the two-port loops. Their ports carry independent streams (video
// and audio of a mux sink, of a demuxer): a buffer on one port must not wait
// for the other port to get one, so the loop waits only when no served port
// has a buffer to take and none holds one to work on (a sink's held buffer
// outside Executing waits too: it is not worked on until then).
bool wait_for_any_work(omx_base_component_PrivateType* priv, Served* s, int n, bool held_waits_outside_executing) {
  if (stopped(priv)) return false;
  bool work = false;
  bool held = false;
  for (int i = 0; i < n; ++i) {
    if (s[i].needs && tsem_count(s[i].port->pBufferSem) > 0) work = true;
    if (s[i].held) held = true;
  }
  if (held && held_waits_outside_executing && omx_load(priv->state) != OMX_StateExecuting) held = false;
  if (!work && !held && !any_flushed(s, n)) tsem_down(priv->bMgmtSem);
  return !stopped(priv);
}

// Step D for one port. A unit without a header (a count that ran ahead of
// the queue, e.g. around a port disable) is logged and skipped: the loop
// keeps serving the port instead of ending the component's buffer thread.
void take(Served& s, const char* function, const char* null_line, int line, bool with_counts = false) {
  if (!s.needs || tsem_count(s.port->pBufferSem) == 0) return;
  tsem_down(s.port->pBufferSem);
  OMX_BUFFERHEADERTYPE* h = static_cast<OMX_BUFFERHEADERTYPE*>(dequeue(s.port->pBufferQueue));
  if (!h) {
    if (with_counts)
      fprintf(stderr, "[%s] [%d] %s op is=%d,iq=%d\n", function, line, null_line, tsem_count(s.port->pBufferSem),
              getquenelem(s.port->pBufferQueue));
    else
      fprintf(stderr, "[%s] [%d] %s\n", function, line, null_line);
    return;
  }
  s.held = h;
  s.needs = false;
}

void give_back(Served& s) {
  s.port->ReturnBufferFunction(s.port, s.held);
  s.held = nullptr;
  s.needs = true;
}

// Moves a mark stored in the component onto a header; true when one moved.
bool move_stored_mark(omx_base_component_PrivateType* priv, OMX_BUFFERHEADERTYPE* h) {
  pthread_mutex_lock(&priv->flush_mutex);
  bool moved = priv->markTarget != nullptr;
  if (moved) {
    h->hMarkTargetComponent = priv->markTarget;
    h->pMarkData = priv->markData;
    priv->markTarget = nullptr;
    priv->markData = nullptr;
  }
  pthread_mutex_unlock(&priv->flush_mutex);
  return moved;
}

void clear_stored_mark(omx_base_component_PrivateType* priv) {
  pthread_mutex_lock(&priv->flush_mutex);
  priv->markTarget = nullptr;
  priv->markData = nullptr;
  pthread_mutex_unlock(&priv->flush_mutex);
}

// A mark that has reached its target is raised once; the header then stops
// carrying it, or every later trip of the same header would raise it again.
void raise_mark_if_target(omx_base_component_PrivateType* priv, OMX_BUFFERHEADERTYPE* h, OMX_U32 data1, OMX_U32 data2) {
  if (h->hMarkTargetComponent != priv->handle) return;
  omx_base_component_event(priv, OMX_EventMark, data1, data2, h->pMarkData);
  h->hMarkTargetComponent = nullptr;
  h->pMarkData = nullptr;
}

}  // namespace

// ---- Filter -----------------------------------------------------------------------

void* omx_base_filter_BufferMgmtFunction(void* arg) {
  OMX_COMPONENTTYPE* handle = static_cast<OMX_COMPONENTTYPE*>(arg);
  auto* priv = static_cast<omx_base_filter_PrivateType*>(omx_base_private(handle));
  Served s[2];
  s[0].port = priv->ports[0];
  s[1].port = priv->ports[1];
  Served& in = s[0];
  Served& out = s[1];
  while (loop_runs(priv, true)) {
    flush_handshake(priv, s, 2);
    if (!wait_for_work(priv, s, 2)) break;
    take(in, __func__, "Had NULL input buffer!!", __LINE__);
    take(out, __func__, "Had NULL output buffer!!", __LINE__, true);
    // A header that fails the check is still the client's or the peer's: it
    // goes back (and the client hears why) instead of vanishing. A supplier's
    // own header is dropped instead: the peer refuses it and the port would
    // take it straight back, round and round.
    for (int i = 0; i < 2; ++i) {
      if (!s[i].held || checkHeader(s[i].held, sizeof(OMX_BUFFERHEADERTYPE)) == OMX_ErrorNone) continue;
      if (i == 0)
        OMX_ERROR("In %s, crashed input buffer!!\n", __func__);
      else
        OMX_ERROR("crashed output buffer!!\n");
      omx_base_component_event(priv, OMX_EventError, OMX_ErrorBadParameter, s[i].port->sPortParam.nPortIndex, nullptr);
      if (PORT_IS_TUNNELED_N_BUFFER_SUPPLIER(s[i].port)) {
        s[i].held = nullptr;
        s[i].needs = true;
      } else {
        give_back(s[i]);
      }
    }
    // Nothing is worked on in Pause: a buffer taken now would otherwise be
    // consumed without output and its data lost.
    if (paused(priv, s, 2)) {
      pause_wait(priv, s, 2);
      continue;
    }

    if (in.held && in.held->hMarkTargetComponent) {
      if (in.held->hMarkTargetComponent == handle) {
        omx_base_component_event(priv, OMX_EventMark, 1, 0, in.held->pMarkData);
      } else {
        pthread_mutex_lock(&priv->flush_mutex);
        priv->markTarget = in.held->hMarkTargetComponent;
        priv->markData = in.held->pMarkData;
        pthread_mutex_unlock(&priv->flush_mutex);
      }
      in.held->hMarkTargetComponent = nullptr;
    }

    if (in.held && out.held) {
      OMX_BUFFERHEADERTYPE* ib = in.held;
      OMX_BUFFERHEADERTYPE* ob = out.held;
      move_stored_mark(priv, ob);
      ob->nTimeStamp = ib->nTimeStamp;
      OMX_U32 produced_before = ob->nFilledLen;
      if (priv->BufferMgmtCallback && ib->nFilledLen > 0 && omx_load(priv->state) == OMX_StateExecuting)
        priv->BufferMgmtCallback(handle, ib, ob);
      else
        ib->nFilledLen = 0;
      if (ib->nFlags != 0) {
        ob->nFlags |= ib->nFlags;
        ib->nFlags = 0;
      }
      if ((ob->nFlags & OMX_BUFFERFLAG_EOS) && ib->nFilledLen == 0 && !omx_load(priv->bEosReported)) {
        ob->nStreamError = ib->nStreamError;
        ib->nStreamError = 0;
        // What the callback made of the last input travels with the end of
        // stream; only a stale length is cleared.
        if (ob->nFilledLen == produced_before) ob->nFilledLen = 0;
        omx_base_component_event(priv, OMX_EventBufferFlag, 1, ob->nFlags, nullptr);
        omx_store(priv->bEosReported, 1);
      }
      pause_wait(priv, s, 2);
      if (ob->nFilledLen > 0 || (ob->nFlags & OMX_BUFFERFLAG_EOS) || omx_load(priv->bEosReported)) give_back(out);
    }
    pause_wait(priv, s, 2);
    // An empty input whose flags (an end of stream) have not yet met an
    // output waits for one; handing it back now would lose them.
    if (in.held && in.held->nFilledLen == 0 && in.held->nFlags == 0) give_back(in);
  }
  return nullptr;
}

// ---- Sinks ------------------------------------------------------------------------

void* omx_base_sink_BufferMgmtFunction(void* arg) {
  OMX_COMPONENTTYPE* handle = static_cast<OMX_COMPONENTTYPE*>(arg);
  auto* priv = static_cast<omx_base_sink_PrivateType*>(omx_base_private(handle));
  Served s[1];
  s[0].port = priv->ports[0];
  Served& in = s[0];
  while (loop_runs(priv, false)) {
    flush_handshake(priv, s, 1);
    if (!wait_for_work(priv, s, 1)) break;
    take(in, __func__, "Had NULL input buffer!!", __LINE__);
    if (!in.held) continue;
    if (paused(priv, s, 1)) {
      pause_wait(priv, s, 1);
      continue;
    }
    OMX_BUFFERHEADERTYPE* ib = in.held;
    if (ib->nFlags & OMX_BUFFERFLAG_EOS) {
      omx_base_component_event(priv, OMX_EventBufferFlag, ib->nStreamError, ib->nFlags, nullptr);
      ib->nFlags = 0;
    }
    raise_mark_if_target(priv, ib, 1, 0);
    if (priv->BufferMgmtCallback && ib->nFilledLen > 0 && omx_load(priv->state) == OMX_StateExecuting)
      priv->BufferMgmtCallback(handle, ib);
    else
      ib->nFilledLen = 0;
    pause_wait(priv, s, 1);
    if (ib->nFilledLen == 0) give_back(in);
  }
  return nullptr;
}

void* omx_base_sink_twoport_BufferMgmtFunction(void* arg) {
  OMX_COMPONENTTYPE* handle = static_cast<OMX_COMPONENTTYPE*>(arg);
  auto* priv = static_cast<omx_base_sink_PrivateType*>(omx_base_private(handle));
  Served s[2];
  s[0].port = priv->ports[0];
  s[1].port = priv->ports[1];
  while (loop_runs(priv, false)) {
    flush_handshake(priv, s, 2);
    if (!wait_for_any_work(priv, s, 2, true)) break;
    take(s[0], __func__, "Had NULL Input buffer!!", __LINE__);
    take(s[1], __func__, "Had NULL Input buffer!!", __LINE__, true);
    for (OMX_U32 i = 0; i < 2; ++i) {
      Served& p = s[i];
      if (!p.held || p.port->sPortParam.eDomain == OMX_PortDomainOther) continue;
      OMX_BUFFERHEADERTYPE* h = p.held;
      move_stored_mark(priv, h);
      raise_mark_if_target(priv, h, 1, i);
      OMX_STATETYPE state = omx_load(priv->state);
      if (state == OMX_StateExecuting) {
        if (priv->BufferMgmtCallback && h->nFilledLen > 0)
          priv->BufferMgmtCallback(handle, h);
        else
          h->nFilledLen = 0;
      } else {
        OMX_LOG("In %s Received Buffer in non-Executing State(%x)\n", __func__, static_cast<unsigned>(state));
        OMX_U32 t = omx_load(priv->transientState);
        if (t == OMX_TransStateExecutingToIdle || t == OMX_TransStatePauseToIdle) h->nFilledLen = 0;
      }
      if ((h->nFlags & OMX_BUFFERFLAG_EOS) && h->nFilledLen == 0)
        omx_base_component_event(priv, OMX_EventBufferFlag, i, h->nFlags, nullptr);
      pause_wait(priv, s, 2);
      if (h->nFilledLen == 0 || (h->nFlags & OMX_BUFFERFLAG_EOS)) give_back(p);
    }
    clear_stored_mark(priv);
  }
  return nullptr;
}

// ---- Sources ----------------------------------------------------------------------

void* omx_base_source_BufferMgmtFunction(void* arg) {
  OMX_COMPONENTTYPE* handle = static_cast<OMX_COMPONENTTYPE*>(arg);
  auto* priv = static_cast<omx_base_source_PrivateType*>(omx_base_private(handle));
  // Port 0 is filled. The component's other ports (a second output that the
  // component feeds itself) are flushed through this thread as well: the
  // flushing thread waits for it whichever port it flushes.
  OMX_U32 count = omx_base_component_port_count(priv);
  std::vector<Served> s(count > 0 ? count : 1);
  for (size_t i = 0; i < s.size(); ++i) s[i].port = priv->ports[i];
  const int n = static_cast<int>(s.size());
  Served& out = s[0];
  while (loop_runs(priv, false)) {
    flush_handshake(priv, s.data(), n);
    if (!wait_for_work(priv, s.data(), 1)) break;
    bool fresh = out.needs;
    take(out, __func__, "In omx_base_source_BufferMgmtFunction Had NULL output buffer!!", __LINE__);
    if (!out.held) continue;
    OMX_BUFFERHEADERTYPE* h = out.held;
    if (fresh && h->nFlags == OMX_BUFFERFLAG_EOS) h->nFlags = 0;
    if (paused(priv, s.data(), n)) {
      pause_wait(priv, s.data(), n);
      continue;
    }
    // Outside Executing and after the end of stream there is nothing to
    // fill: the empty buffer is held and the loop sleeps until a command or
    // a buffer wakes it (Executing, or the next Idle -> Executing for a new
    // stream), instead of going round it or sending empty buffers on.
    bool fills = omx_load(priv->state) == OMX_StateExecuting && !omx_load(priv->bEosReported);
    if (!fills && h->nFilledLen == 0 && h->nFlags != OMX_BUFFERFLAG_EOS) {
      tsem_down(priv->bMgmtSem);
      continue;
    }
    move_stored_mark(priv, h);
    raise_mark_if_target(priv, h, 1, 0);
    if (priv->BufferMgmtCallback && h->nFilledLen == 0) {
      if (omx_load(priv->state) == OMX_StateExecuting)
        priv->BufferMgmtCallback(handle, h);
      else
        h->nFilledLen = 0;
    }
    pause_wait(priv, s.data(), n);
    if (h->nFlags == OMX_BUFFERFLAG_EOS) {
      omx_base_component_event(priv, OMX_EventBufferFlag, 0, 1, nullptr);
      omx_store(priv->bEosReported, 1);
    }
    if (h->nFilledLen > 0 || h->nFlags == OMX_BUFFERFLAG_EOS) give_back(out);
  }
  return nullptr;
}

void* omx_base_source_twoport_BufferMgmtFunction(void* arg) {
  OMX_COMPONENTTYPE* handle = static_cast<OMX_COMPONENTTYPE*>(arg);
  auto* priv = static_cast<omx_base_source_PrivateType*>(omx_base_private(handle));
  // Every port but the last is served, at most two.
  OMX_U32 count = omx_base_component_port_count(priv);
  int n = count > 2 ? 2 : (count > 1 ? static_cast<int>(count) - 1 : 1);
  Served s[2];
  for (int i = 0; i < n; ++i) s[i].port = priv->ports[i];
  while (loop_runs(priv, false) && omx_load(priv->bStop) == 0) {
    flush_handshake(priv, s, n);
    if (!wait_for_any_work(priv, s, n, false)) break;
    for (int i = 0; i < n; ++i) take(s[i], __func__, "Had NULL output buffer!!", __LINE__, i == 1);
    for (int i = 0; i < n; ++i) {
      Served& p = s[i];
      if (!p.held || p.port->sPortParam.eDomain == OMX_PortDomainOther) continue;
      OMX_BUFFERHEADERTYPE* h = p.held;
      move_stored_mark(priv, h);
      raise_mark_if_target(priv, h, 1, i);
      if (priv->BufferMgmtCallback && h->nFilledLen == 0) {
        if (omx_load(priv->state) == OMX_StateExecuting)
          priv->BufferMgmtCallback(handle, h);
        else
          h->nFilledLen = 0;
      }
      // End of stream is the EOS bit, whatever else is set; the vendor flag
      // makes an empty buffer travel on like it.
      if ((h->nFlags & OMX_BUFFERFLAG_EOS) && h->nFilledLen == 0)
        omx_base_component_event(priv, OMX_EventBufferFlag, i, 1, nullptr);
      pause_wait(priv, s, n);
      if (h->nFilledLen > 0 || (h->nFlags & (OMX_BUFFERFLAG_EOS | OMX_BUFFERFLAG_VENDOR_PASS))) give_back(p);
    }
    clear_stored_mark(priv);
  }
  return nullptr;
}

// ---- Constructors -----------------------------------------------------------------

template <typename Private>
static OMX_ERRORTYPE construct(OMX_COMPONENTTYPE* handle, OMX_STRING name, void* (*loop)(void*)) {
  if (!handle) return OMX_ErrorBadParameter;
  if (!handle->pComponentPrivate) {
    handle->pComponentPrivate = calloc(1, sizeof(Private));
    if (!handle->pComponentPrivate) return OMX_ErrorInsufficientResources;
  }
  OMX_ERRORTYPE err = omx_base_component_Constructor(handle, name);
  omx_base_private(handle)->BufferMgmtFunction = loop;
  return err;
}

OMX_ERRORTYPE omx_base_filter_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  return construct<omx_base_filter_PrivateType>(handle, name, omx_base_filter_BufferMgmtFunction);
}
OMX_ERRORTYPE omx_base_filter_Destructor(OMX_COMPONENTTYPE* handle) { return omx_base_component_Destructor(handle); }

OMX_ERRORTYPE omx_base_sink_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  return construct<omx_base_sink_PrivateType>(handle, name, omx_base_sink_BufferMgmtFunction);
}
OMX_ERRORTYPE omx_base_sink_Destructor(OMX_COMPONENTTYPE* handle) { return omx_base_component_Destructor(handle); }

OMX_ERRORTYPE omx_base_source_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  return construct<omx_base_source_PrivateType>(handle, name, omx_base_source_BufferMgmtFunction);
}
OMX_ERRORTYPE omx_base_source_Destructor(OMX_COMPONENTTYPE* handle) { return omx_base_component_Destructor(handle); }
