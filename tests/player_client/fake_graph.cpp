/*
 * Plays the components' side of the OMX interface and logs what reaches it. The function table
 * that construct installs leads to the free functions below, which find their Fake by handle and
 * append a Call to the one Graph; a test later reads that log, sets the values GetConfig gives
 * back, or sends events the other way. The Graph's fields are guarded by one mutex that is not
 * recursive, so callbacks, hooks and thread joins run with it released, since they may come back
 * into the Graph. A test must call reset between graphs to join late threads and free the Fakes.
 */
#include "tests/player_client/fake_graph.h"

#include <stdlib.h>

#include <chrono>

namespace fakegraph {

namespace {

Fake* me(OMX_HANDLETYPE h) { return Graph::get().find(h); }

// Copies the bytes because the pointer's real type is unknown here; a null record counts as 0.
int32_t first_word(OMX_PTR p) {
  if (p == nullptr) return 0;
  int32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The command is logged before it completes, and an undeferred completion runs on the caller's
// thread before SendCommand returns.
OMX_ERRORTYPE send_command(OMX_HANDLETYPE h, OMX_COMMANDTYPE cmd, OMX_U32 param, OMX_PTR) {
  Fake* f = me(h);
  Graph::get().record({f->name, 'C', static_cast<uint32_t>(cmd), static_cast<int32_t>(param)});
  const int delay = Graph::get().executing_delay(f->name);
  if (cmd == OMX_CommandStateSet && param == OMX_StateExecuting && delay >= 0) {
    // The thread gets copies, so it reads no Fake field that the client's thread could change in
    // the meantime.
    const OMX_CALLBACKTYPE cb = f->callbacks;
    OMX_PTR app = f->app;
    const std::string name = f->name;
    Graph::get().run_later(std::thread([h, cb, app, name, delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      // Logged before the callback, so whatever the client sends in answer comes after the 'E'.
      Graph::get().record({name, 'E', OMX_CommandStateSet, OMX_StateExecuting});
      if (cb.EventHandler != nullptr)
        cb.EventHandler(h, app, OMX_EventCmdComplete, OMX_CommandStateSet, OMX_StateExecuting, nullptr);
    }));
    return OMX_ErrorNone;
  }
  // Completes at once, one completion per port for a port command on all ports.
  int n = (cmd != OMX_CommandStateSet && param == OMX_ALL) ? f->ports : 1;
  // For OMX_ALL the completion carries the port number: disabling all ports of the clock reports
  // 0, 1 and 2.
  for (int i = 0; i < n; ++i)
    if (f->callbacks.EventHandler != nullptr)
      f->callbacks.EventHandler(h, f->app, OMX_EventCmdComplete, cmd, param == OMX_ALL ? i : param, nullptr);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE set_config(OMX_HANDLETYPE h, OMX_INDEXTYPE i, OMX_PTR p) {
  Graph::get().record({me(h)->name, 'S', static_cast<uint32_t>(i), first_word(p)});
  // Runs after the call is logged and without the mutex, so the action may send events or read the
  // log.
  Graph::get().take_set_config_action(me(h)->name, static_cast<uint32_t>(i));
  return OMX_ErrorNone;
}

// An index other than the three below succeeds and leaves the caller's record as it was.
OMX_ERRORTYPE get_config(OMX_HANDLETYPE h, OMX_INDEXTYPE i, OMX_PTR p) {
  Fake* f = me(h);
  Graph::get().record({f->name, 'G', static_cast<uint32_t>(i), 0});
  if (p == nullptr) return OMX_ErrorBadParameter;
  int32_t v = 0;
  if (i == static_cast<OMX_INDEXTYPE>(0x7f0000a9))
    v = Graph::get().time();
  else if (i == static_cast<OMX_INDEXTYPE>(0x7f00006a))
    v = Graph::get().port_in_use();
  else if (i == static_cast<OMX_INDEXTYPE>(0x7f00008a))
    v = Graph::get().time();
  else
    return OMX_ErrorNone;
  // Overwrites just the first four bytes; the rest of the record keeps what the caller put there.
  memcpy(p, &v, sizeof v);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE set_param(OMX_HANDLETYPE h, OMX_INDEXTYPE i, OMX_PTR p) {
  Graph::get().record({me(h)->name, 'P', static_cast<uint32_t>(i), first_word(p)});
  return OMX_ErrorNone;
}

OMX_ERRORTYPE get_param(OMX_HANDLETYPE h, OMX_INDEXTYPE i, OMX_PTR) {
  Graph::get().record({me(h)->name, 'Q', static_cast<uint32_t>(i), 0});
  return OMX_ErrorNone;
}

OMX_ERRORTYPE get_extension(OMX_HANDLETYPE, OMX_STRING, OMX_INDEXTYPE* i) {
  *i = static_cast<OMX_INDEXTYPE>(0xff000003);
  return OMX_ErrorNone;
}

OMX_ERRORTYPE tunnel_request(OMX_HANDLETYPE h, OMX_U32 port, OMX_HANDLETYPE, OMX_U32, OMX_TUNNELSETUPTYPE*) {
  Graph::get().record({me(h)->name, 'T', port, 0});
  return OMX_ErrorNone;
}

OMX_ERRORTYPE set_callbacks(OMX_HANDLETYPE h, OMX_CALLBACKTYPE* cb, OMX_PTR app) {
  Fake* f = me(h);
  f->callbacks = *cb;
  f->app = app;
  return OMX_ErrorNone;
}

// The Fake stays in the list, marked, so that it can still be counted; reset deletes it. The
// handle's memory is left to whoever allocated it.
OMX_ERRORTYPE deinit(OMX_HANDLETYPE h) {
  Fake* f = me(h);
  f->deinit = true;
  Graph::get().record({f->name, 'D', 0, 0});
  return OMX_ErrorNone;
}

OMX_ERRORTYPE get_state(OMX_HANDLETYPE, OMX_STATETYPE* s) {
  *s = OMX_StateIdle;
  return OMX_ErrorNone;
}

template <int N>
OMX_ERRORTYPE make(OMX_COMPONENTTYPE* h);

// The position is the template argument of make, so this order must match the rows in registry.
const char* const kNames[] = {"OMX.zel.demuxer.cdk",      "OMX.zel.video_decoder.cdk", "OMX.zel.audio_decoder.cdk",
                              "OMX.zel.volume.component", "OMX.zel.fbdev.fbdev_sink",  "OMX.zel.alsa.alsasink",
                              "OMX.zel.clocksrc"};
// A registry constructor receives nothing but the handle, so the name comes in through the
// template argument.
template <int N>
OMX_ERRORTYPE make(OMX_COMPONENTTYPE* h) {
  return Graph::get().construct(h, kNames[N]);
}

}  // namespace

Graph& Graph::get() {
  static Graph g;
  return g;
}

// Threads are joined with the mutex released because they call record, which takes it; joining
// under the lock would deadlock. The Fakes go after that, and a Fake pointer kept across a reset
// dangles.
void Graph::reset() {
  std::vector<std::thread> later;
  {
    std::lock_guard<std::mutex> l(m_);
    later.swap(later_);
  }
  for (std::thread& t : later) t.join();
  std::lock_guard<std::mutex> l(m_);
  deferred_.clear();
  deferred_ms_ = -1;
  hook_name_.clear();
  hook_ = nullptr;
  calls_.clear();
  for (Fake* f : fakes_) delete f;
  fakes_.clear();
  time_ = 0;
  port_in_use_ = 1;
  failing_.clear();
  failure_ = OMX_ErrorNone;
  deinit_ = 0;
}

// Holds one component at a time; a second call replaces the first.
void Graph::defer_executing(const std::string& name, int ms) {
  std::lock_guard<std::mutex> l(m_);
  deferred_ = name;
  deferred_ms_ = ms;
}

void Graph::on_set_config(const std::string& name, uint32_t index, std::function<void()> action) {
  std::lock_guard<std::mutex> l(m_);
  hook_name_ = name;
  hook_index_ = index;
  hook_ = std::move(action);
}

// The action is swapped out under the lock and run outside it: it runs once, even if it causes the
// same SetConfig again.
void Graph::take_set_config_action(const std::string& name, uint32_t index) {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> l(m_);
    if (!hook_ || name != hook_name_ || index != hook_index_) return;
    action.swap(hook_);
  }
  action();
}

int Graph::executing_delay(const std::string& name) {
  std::lock_guard<std::mutex> l(m_);
  return name == deferred_ ? deferred_ms_ : -1;
}

// Keeps the thread until reset joins it, as destroying a joinable std::thread ends the program.
void Graph::run_later(std::thread t) {
  std::lock_guard<std::mutex> l(m_);
  later_.push_back(std::move(t));
}

std::vector<Call> Graph::calls() {
  std::lock_guard<std::mutex> l(m_);
  return calls_;
}

std::vector<Call> Graph::calls_of(const std::string& component, char kind) {
  std::vector<Call> out;
  for (const Call& c : calls())
    if (c.component == component && c.kind == kind) out.push_back(c);
  return out;
}

void Graph::set_time(int32_t ms) {
  std::lock_guard<std::mutex> l(m_);
  time_ = ms;
}
void Graph::set_port_in_use(int32_t v) {
  std::lock_guard<std::mutex> l(m_);
  port_in_use_ = v;
}
int32_t Graph::time() {
  std::lock_guard<std::mutex> l(m_);
  return time_;
}
int32_t Graph::port_in_use() {
  std::lock_guard<std::mutex> l(m_);
  return port_in_use_;
}

void Graph::fail_constructor(const std::string& name, OMX_ERRORTYPE e) {
  std::lock_guard<std::mutex> l(m_);
  failing_ = name;
  failure_ = e;
}

void Graph::record(const Call& c) {
  std::lock_guard<std::mutex> l(m_);
  calls_.push_back(c);
}

// A freed handle's address can be handed out again, so a live Fake wins over a deinitialized one
// with the same address.
Fake* Graph::find(OMX_HANDLETYPE h) {
  std::lock_guard<std::mutex> l(m_);
  for (Fake* f : fakes_)
    if (f->handle == h && !f->deinit) return f;
  for (Fake* f : fakes_)
    if (f->handle == h) return f;
  return nullptr;
}

int Graph::constructed(const std::string& name) {
  std::lock_guard<std::mutex> l(m_);
  int n = 0;
  for (Fake* f : fakes_) n += f->name == name;
  return n;
}

int Graph::deinit_count() {
  std::lock_guard<std::mutex> l(m_);
  int n = 0;
  for (Fake* f : fakes_) n += f->deinit;
  return n;
}

// With several live components of one name the latest built is the target. The handler runs
// unlocked because the client may send commands from it.
void Graph::event(const std::string& name, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2, OMX_PTR data) {
  Fake* target = nullptr;
  {
    std::lock_guard<std::mutex> l(m_);
    for (Fake* f : fakes_)
      if (f->name == name && !f->deinit) target = f;
  }
  if (target != nullptr && target->callbacks.EventHandler != nullptr)
    target->callbacks.EventHandler(target->handle, target->app, e, d1, d2, data);
}

// The Fake is listed even when the constructor is told to fail, so a later ComponentDeInit on the
// handle still finds it.
OMX_ERRORTYPE Graph::construct(OMX_COMPONENTTYPE* h, const char* name) {
  auto* f = new Fake;
  f->name = name;
  f->handle = h;
  // The count decides how many completions a port command on all ports gets.
  f->ports = strcmp(name, "OMX.zel.clocksrc") == 0 || strcmp(name, "OMX.zel.demuxer.cdk") == 0 ? 3 : 2;
  h->SendCommand = send_command;
  h->SetConfig = set_config;
  h->GetConfig = get_config;
  h->SetParameter = set_param;
  h->GetParameter = get_param;
  h->GetExtensionIndex = get_extension;
  h->ComponentTunnelRequest = tunnel_request;
  h->SetCallbacks = set_callbacks;
  h->ComponentDeInit = deinit;
  h->GetState = get_state;
  OMX_ERRORTYPE e;
  {
    std::lock_guard<std::mutex> l(m_);
    fakes_.push_back(f);
    e = failing_ == name ? failure_ : OMX_ErrorNone;
  }
  return e;
}

// The table is static because the client keeps using the pointer; the row with -1 and a null
// constructor ends it.
const zel_video_omx_component_entry* Graph::registry() {
  static const zel_video_omx_component_entry table[] = {
      {0, "OMX.zel.demuxer.cdk", make<0>},       {1, "OMX.zel.video_decoder.cdk", make<1>},
      {2, "OMX.zel.audio_decoder.cdk", make<2>}, {3, "OMX.zel.volume.component", make<3>},
      {4, "OMX.zel.fbdev.fbdev_sink", make<4>},  {5, "OMX.zel.alsa.alsasink", make<5>},
      {6, "OMX.zel.clocksrc", make<6>},          {-1, "", nullptr},
  };
  return table;
}

}  // namespace fakegraph
