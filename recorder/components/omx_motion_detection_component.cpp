/*
 * Runs motion detection on camera frames delivered to an OpenMAX sink and reports the first
 * detection to the client. Frames arrive at the buffer callback, which finds the channel, reads
 * the luma address from the buffer and passes every n-th frame to that channel's detector.
 * Configuration calls create, tune, pause and drop those detectors. Both sides share the channel
 * table under one mutex, so a detector cannot be freed while a frame is in it. A channel must be
 * enabled before its parameters can be changed, and after an event it must be re-armed before it
 * can raise another.
 */
#include "recorder/components/omx_motion_detection_component.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "omx/omx_log.h"
#include "omx/omx_vendor.h"
#include "platform/zel_status_block.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "recorder/components/zel_camera_sink.h"
#include "recorder/components/zel_motion_detect.h"

namespace {

// The interval counts frames: with 5, the frames numbered 0, 5, 10 and so on are analysed. Field
// order matters, because these structs are filled by position from ZEL_Camera_Motion_Param.
struct MotionParams {
  OMX_S32 pixel_threshold;
  OMX_S32 block_threshold;
  OMX_S32 motion_threshold;
  OMX_S32 interval;
  OMX_S32 step;
  OMX_S32 block_width;
  OMX_S32 block_height;
};

struct MotionChannel {
  // Stays set during a pause, which is how a resume knows which channels get a detector again.
  int enabled;
  motion_detector* detector;  // while enabled and not paused
  MotionParams params;
  int raised;       // a motion event was raised and not re-armed
  uint32_t frames;  // frames offered while the status block lets detection run
};

struct omx_motion_detection_PrivateType : omx_base_sink_PrivateType {
  // Sized for the maximum number of ports. Entries past the component's real port count exist but
  // have no port behind them.
  MotionChannel channel[ZEL_CAMERA_SINK_MAX_PORTS];
  int paused;
  // Guards the channel table and the pause flag between the buffer callback and SetConfig.
  pthread_mutex_t mutex;
  int moving_blocks;  // of the detection that fired; valid during the event
};

omx_motion_detection_PrivateType* motion_private(OMX_HANDLETYPE handle) {
  return static_cast<omx_motion_detection_PrivateType*>(omx_base_private(handle));
}

// A frame interval, block size or threshold of zero or below would be
// divided by or looped on (or never be reached); a negative step would turn
// the grid inside out. Step 0 keeps the grid.
bool params_valid(const MotionParams& m) {
  return m.interval > 0 && m.block_width > 0 && m.block_height > 0 && m.pixel_threshold > 0 && m.block_threshold > 0 &&
         m.motion_threshold > 0 && m.step >= 0;
}

void apply_params(MotionChannel& ch) {
  const MotionParams& m = ch.params;
  // Without a detector, as during a pause, the values simply stay stored, and rebuild_detector
  // applies them later.
  if (ch.detector)
    motion_detect_set_param(ch.detector, m.pixel_threshold, m.block_threshold, m.motion_threshold, m.step,
                            m.block_width, m.block_height);
}

// A fresh detector for the port's frame size, with the stored parameters.
void rebuild_detector(omx_motion_detection_PrivateType* p, int c) {
  // Call with the mutex held. The frame counter and the raised flag survive the rebuild; only the
  // detector starts over. The frame size is read here, so a later change of the port's size takes
  // effect at the next rebuild.
  MotionChannel& ch = p->channel[c];
  motion_detect_destroy(ch.detector);
  const OMX_PARAM_PORTDEFINITIONTYPE& def = p->ports[c]->sPortParam;
  ch.detector = motion_detect_create(static_cast<int>(def.format.video.nFrameWidth),
                                     static_cast<int>(def.format.video.nFrameHeight));
  apply_params(ch);
}

void drop_detector(MotionChannel& ch) {
  motion_detect_destroy(ch.detector);
  // The callback tests this pointer before using the detector, so it must not keep the freed
  // address.
  ch.detector = nullptr;
}

void omx_motion_detection_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* input) {
  omx_motion_detection_PrivateType* p = motion_private(handle);
  const int c = zel_camera_sink_channel(handle, input);
  // The status block's switch turns detection off without counting frames.
  if (c < 0 || zel_status_load(&ZelCameraStatusBlock::motion_enable, -1) == 0) {
    // Each path through this callback ends with a filled length of 0, which marks the buffer as
    // consumed.
    input->nFilledLen = 0;
    return;
  }
  // The address is the 32-bit word 4 bytes past the offset, so 8 bytes must fit: an offset of 16
  // needs at least 24 allocated bytes. If they do not fit, the address stays 0 and the frame is
  // counted but not analysed.
  uint32_t luma_addr = 0;
  if (input->pBuffer && input->nAllocLen >= input->nOffset + 8)
    memcpy(&luma_addr, input->pBuffer + input->nOffset + 4, sizeof luma_addr);
  const uint8_t* luma = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(luma_addr));

  bool fire = false;
  pthread_mutex_lock(&p->mutex);
  MotionChannel& ch = p->channel[c];
  // Counted even while the channel is disabled or paused, so the rhythm does not restart. With an
  // interval of 5, a channel enabled at frame 7 is first analysed at frame 10.
  const uint32_t k = ch.frames++;
  // The constructor stores configured parameters without params_valid, so the interval is tested
  // here before the modulo to rule out a division by zero.
  if (!p->paused && ch.detector && ch.enabled && input->nFilledLen > 0 && luma && ch.params.interval > 0 &&
      k % static_cast<uint32_t>(ch.params.interval) == 0) {
    int result = 0, count = 0;
    // The detector runs before the raised flag is looked at, so it keeps receiving frames while
    // events are held back. Its result is used only when the call returns 0.
    if (motion_detect_process(ch.detector, luma, &result, &count) == 0 && result == 1 && !ch.raised) {
      p->moving_blocks = count;
      // One detection latches every channel, so motion seen by several cameras gives one event. A
      // re-arm then clears only the channel it names.
      for (MotionChannel& other : p->channel) other.raised = 1;
      fire = true;
    }
  }
  pthread_mutex_unlock(&p->mutex);
  // Raised outside the mutex: the client's handler may answer with a request
  // to this component on this thread.
  if (fire)
    omx_base_component_event(p, OMX_EventVendorMotionDetected, 0, omx_base_component_port_count(p), &p->moving_blocks);
  input->nFilledLen = 0;
}

// Accepts 0 up to the port count minus one; with 4 ports, 3 passes and 4 is refused. The caller
// passes its own line so that the log shows which request failed.
bool channel_valid(omx_motion_detection_PrivateType* p, OMX_S32 c, int line) {
  if (c >= 0 && static_cast<OMX_U32>(c) < omx_base_component_port_count(p)) return true;
  fprintf(stderr, "[%s] [%d] [%s][%d] Invalid Camera Index:%d\n", "omx_motion_detection_component_SetConfig", line,
          "omx_motion_detection_component_SetConfig", line, static_cast<int>(c));
  return false;
}

OMX_ERRORTYPE omx_motion_detection_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR config) {
  omx_motion_detection_PrivateType* p = motion_private(handle);
  if (!config) return OMX_ErrorBadParameter;
  // The simple requests carry plain words: the first is the channel for a re-arm, and the flag for
  // hold, release and pause.
  const OMX_S32* words = static_cast<const OMX_S32*>(config);
  OMX_ERRORTYPE err = OMX_ErrorNone;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexVendorConfigMotionParam: {
      const auto* m = static_cast<const ZEL_Camera_Motion_Param*>(config);
      if (!channel_valid(p, m->nCamera, __LINE__)) return OMX_ErrorBadParameter;
      const MotionParams params{m->nPixelThreshold, m->nBlockThreshold, m->nMotionThreshold, m->nInterval,
                                m->nSamplingRate,   m->nBlockWidth,     m->nBlockHeight};
      // The set is checked as a whole before anything is stored, so a refused request leaves the
      // old parameters in force.
      if (!params_valid(params)) {
        OMX_ERROR(
            "Invalid motion parameters for camera %d: pixel %d block %d motion %d interval %d "
            "step %d size %dx%d\n",
            static_cast<int>(m->nCamera), static_cast<int>(params.pixel_threshold),
            static_cast<int>(params.block_threshold), static_cast<int>(params.motion_threshold),
            static_cast<int>(params.interval), static_cast<int>(params.step), static_cast<int>(params.block_width),
            static_cast<int>(params.block_height));
        return OMX_ErrorBadParameter;
      }
      pthread_mutex_lock(&p->mutex);
      MotionChannel& ch = p->channel[m->nCamera];
      // A paused channel still counts as enabled: its new values are stored now and reach the
      // detector at the resume.
      if (ch.enabled) {
        ch.params = params;
        apply_params(ch);
      } else {
        OMX_ERROR("[%s][%d] Index:%d is not enabled\n", __func__, __LINE__, static_cast<int>(m->nCamera));
        err = OMX_ErrorBadParameter;
      }
      pthread_mutex_unlock(&p->mutex);
      return err;
    }
    case OMX_IndexVendorConfigMotionEnable: {
      const auto* e = static_cast<const ZEL_ChannelEnable*>(config);
      if (!channel_valid(p, e->nChannel, __LINE__)) return OMX_ErrorBadParameter;
      pthread_mutex_lock(&p->mutex);
      MotionChannel& ch = p->channel[e->nChannel];
      // Enabling a channel that is already enabled also replaces its detector with a fresh one.
      ch.enabled = e->nEnable;
      if (e->nEnable)
        rebuild_detector(p, e->nChannel);
      else
        drop_detector(ch);
      p->paused = 0;
      pthread_mutex_unlock(&p->mutex);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorConfigMotionRearm:
      if (!channel_valid(p, words[0], __LINE__)) return OMX_ErrorBadParameter;
      pthread_mutex_lock(&p->mutex);
      p->channel[words[0]].raised = 0;
      pthread_mutex_unlock(&p->mutex);
      return OMX_ErrorNone;
    case OMX_IndexVendorConfigMotionHold:
    // Hold and release share one action: the first word of the request, not the index, decides
    // whether events are blocked (nonzero) or allowed (0) on all channels.
    case OMX_IndexVendorConfigMotionRelease:
      pthread_mutex_lock(&p->mutex);
      for (MotionChannel& ch : p->channel) ch.raised = words[0];
      pthread_mutex_unlock(&p->mutex);
      return OMX_ErrorNone;
    case OMX_IndexVendorConfigMotionPause: {
      pthread_mutex_lock(&p->mutex);
      // Bounded by the port count rather than the array size, because a rebuild reads the port's
      // frame size.
      const OMX_U32 count = omx_base_component_port_count(p);
      for (OMX_U32 c = 0; c < count; ++c) {
        if (!p->channel[c].enabled) continue;
        // Pausing frees the detectors and resuming creates new ones, so nothing a detector had
        // gathered carries over. Raised flags are left as they were.
        if (words[0])
          drop_detector(p->channel[c]);
        else
          rebuild_detector(p, static_cast<int>(c));
      }
      p->paused = words[0];
      pthread_mutex_unlock(&p->mutex);
      return OMX_ErrorNone;
    }
    default: return omx_base_component_SetParameter(handle, index, config);
  }
}

OMX_ERRORTYPE omx_motion_detection_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR param) {
  if (!param) return OMX_ErrorBadParameter;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamPortDefinition:
    case OMX_IndexParamVideoPortFormat: return zel_camera_sink_set_port_parameter(handle, index, param, __func__);
    case OMX_IndexParamStandardComponentRole: {
      const OMX_STATETYPE state = omx_load(omx_base_private(handle)->state);
      // A role may be set only before the component has left the Loaded or WaitForResources state.
      if (state != OMX_StateLoaded && state != OMX_StateWaitForResources) {
        OMX_ERROR("In %s Incorrect State=%x lineno=%d\n", __func__, static_cast<unsigned>(state), __LINE__);
        return OMX_ErrorIncorrectStateOperation;
      }
      OMX_ERRORTYPE err = checkHeader(param, sizeof(OMX_PARAM_COMPONENTROLETYPE));
      if (err != OMX_ErrorNone) return err;
      const auto* role = static_cast<const OMX_PARAM_COMPONENTROLETYPE*>(param);
      // The role is only compared, not stored, since the component has just this one.
      if (strncmp(reinterpret_cast<const char*>(role->cRole), MOTION_DETECTION_ROLE, OMX_MAX_STRINGNAME_SIZE) != 0)
        return OMX_ErrorBadParameter;
      return OMX_ErrorNone;
    }
    default: return omx_base_component_SetParameter(handle, index, param);
  }
}

OMX_ERRORTYPE omx_motion_detection_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR param) {
  if (!param) return OMX_ErrorBadParameter;
  if (index == OMX_IndexParamStandardComponentRole) {
    OMX_ERRORTYPE err = checkHeader(param, sizeof(OMX_PARAM_COMPONENTROLETYPE));
    if (err != OMX_ErrorNone) return err;
    auto* role = static_cast<OMX_PARAM_COMPONENTROLETYPE*>(param);
    snprintf(reinterpret_cast<char*>(role->cRole), OMX_MAX_STRINGNAME_SIZE, "%s", MOTION_DETECTION_ROLE);
    return OMX_ErrorNone;
  }
  OMX_ERRORTYPE err = zel_camera_sink_get_port_parameter(handle, index, param);
  // Only an unsupported index falls through to the base component; any other error from the camera
  // sink goes back to the caller unchanged.
  return err == OMX_ErrorUnsupportedIndex ? omx_base_component_GetParameter(handle, index, param) : err;
}

OMX_ERRORTYPE omx_motion_detection_component_Destructor(OMX_COMPONENTTYPE* handle) {
  omx_motion_detection_PrivateType* p = motion_private(handle);
  // The base result is kept and returned at the end, so the detectors, ports and mutex are
  // released even if this step reports an error.
  OMX_ERRORTYPE err = omx_base_sink_Destructor(handle);
  for (MotionChannel& ch : p->channel) drop_detector(ch);
  zel_camera_sink_destroy_ports(handle);
  pthread_mutex_destroy(&p->mutex);
  return err;
}

}  // namespace

OMX_ERRORTYPE omx_motion_detection_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  // The size passed is that of the derived struct, so the private data has room for the channel
  // table and the mutex.
  OMX_ERRORTYPE err = zel_camera_sink_Constructor(handle, name, sizeof(omx_motion_detection_PrivateType));
  if (err != OMX_ErrorNone) return err;
  omx_motion_detection_PrivateType* p = motion_private(handle);
  for (OMX_U32 c = 0; c < ZEL_CAMERA_SINK_MAX_PORTS; ++c) {
    ZEL_Camera_Motion_Param m{};
    ZEL_Camera_Config_Get_Motion_Param(static_cast<int>(c), &m);
    // Channels start disabled and without a detector: frames are only counted until the client
    // enables one.
    p->channel[c] = MotionChannel{};
    p->channel[c].params = {m.nPixelThreshold, m.nBlockThreshold, m.nMotionThreshold, m.nInterval,
                            m.nSamplingRate,   m.nBlockWidth,     m.nBlockHeight};
  }
  p->paused = 0;
  pthread_mutex_init(&p->mutex, nullptr);
  // Set after the base constructor has succeeded, so these handlers are the ones left in place.
  p->BufferMgmtCallback = omx_motion_detection_component_BufferMgmtCallback;
  p->destructor = omx_motion_detection_component_Destructor;
  handle->SetConfig = omx_motion_detection_component_SetConfig;
  handle->SetParameter = omx_motion_detection_component_SetParameter;
  handle->GetParameter = omx_motion_detection_component_GetParameter;
  return OMX_ErrorNone;
}
