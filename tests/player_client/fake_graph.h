// A graph of stand-in components for the playback client: each records what
// the client sends it and completes every command at once, so the client's
// sequences, its state changes and its end-of-stream rules can be checked
// without decoders or devices. The open itself is real (the audio-file
// demuxer reads a WAVE file the test writes).
#pragma once

#include <string.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "omx/omx_il.h"
#include "player/app/zel_video_omx_client.h"

namespace fakegraph {

struct Call {
  std::string component;
  char kind;  // 'C' command, 'S' SetConfig, 'G' GetConfig, 'P' SetParameter, 'Q' GetParameter, 'T' tunnel,
              // 'E' a deferred move to Executing completed
  uint32_t index;
  int32_t value;  // first word of the record, the command's parameter
};

struct Fake {
  std::string name;
  OMX_COMPONENTTYPE* handle = nullptr;
  OMX_CALLBACKTYPE callbacks{};
  OMX_PTR app = nullptr;
  int ports = 2;
  bool deinit = false;
};

class Graph {
 public:
  static Graph& get();
  void reset();
  // Calls recorded since the last reset, in order.
  std::vector<Call> calls();
  std::vector<Call> calls_of(const std::string& component, char kind);
  // The clock's playback position and port-in-use value.
  void set_time(int32_t ms);
  void set_port_in_use(int32_t v);
  // A constructor that fails with this error (0: none) for the named component.
  void fail_constructor(const std::string& name, OMX_ERRORTYPE e);
  // The named component completes its move to Executing only after ms, from
  // a thread of its own (as a busy component would), recording an 'E' call.
  void defer_executing(const std::string& name, int ms);
  // Runs the action (once) inside the named component's SetConfig of the index.
  void on_set_config(const std::string& name, uint32_t index, std::function<void()> action);
  void take_set_config_action(const std::string& name, uint32_t index);
  // Sends an event from the named component to the client.
  void event(const std::string& name, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2, OMX_PTR data = nullptr);
  int constructed(const std::string& name);
  int deinit_count();

  // Registry of the stand-ins under the player's names.
  const zel_video_omx_component_entry* registry();

  // Internals used by the stand-ins.
  OMX_ERRORTYPE construct(OMX_COMPONENTTYPE* h, const char* name);
  void record(const Call& c);
  Fake* find(OMX_HANDLETYPE h);
  int32_t time();
  int32_t port_in_use();
  // The delay of a deferred move to Executing of the named component, or -1.
  int executing_delay(const std::string& name);
  void run_later(std::thread t);

 private:
  std::mutex m_;
  std::vector<Call> calls_;
  std::vector<Fake*> fakes_;
  int32_t time_ = 0;
  int32_t port_in_use_ = 1;
  std::string failing_;
  OMX_ERRORTYPE failure_ = OMX_ErrorNone;
  int deinit_ = 0;
  std::string deferred_;
  int deferred_ms_ = -1;
  std::vector<std::thread> later_;
  std::string hook_name_;
  uint32_t hook_index_ = 0;
  std::function<void()> hook_;
};

}  // namespace fakegraph
