// The clock source: the time base of the playback graph. Three clock output
// ports feed the video sink (0), the ALSA sink (1) and the demuxer (2). The
// sinks report their first times and each buffer's time through SetConfig;
// a sink that asks for a media time is put to sleep inside that call, in its
// own buffer thread, until shortly before the time is due, and then gets a
// time update on its port. Audio is the reference in normal play.
//
// Every change the clients must hear of goes out as a time update from the
// clock's buffer thread; the SetConfig that made it returns after that
// delivery pass. A call made while the thread does not run (Loaded, or being
// torn down) leaves its update pending and returns at once.
#pragma once

#include <pthread.h>

#include "omx/omx_base_source.h"
#include "player/components/omx_base_clock_port.h"

constexpr const char* CLOCKSRC_COMP_NAME = "OMX.zel.clocksrc";
constexpr const char* CLOCKSRC_BASE_NAME = "OMX.st.clocksrc";
constexpr OMX_U32 CLOCKSRC_PORT_COUNT = 3;
constexpr OMX_U32 CLOCKSRC_PORT_VIDEO = 0;
constexpr OMX_U32 CLOCKSRC_PORT_AUDIO = 1;
constexpr OMX_U32 CLOCKSRC_PORT_DEMUX = 2;
// A sink is woken this much before its time; the ALSA sink lets the sound
// run on as long at a pause, so the picture shown early has been heard.
constexpr OMX_TICKS CLOCKSRC_EARLY_WAKE_US = 10000;

// The clock's vendor configuration indices (values 32-bit unless said).
#define ZEL_CLOCK_INDEX(name, value) constexpr OMX_INDEXTYPE name = static_cast<OMX_INDEXTYPE>(value)
ZEL_CLOCK_INDEX(OMX_IndexVendorClockVideoRequest, 0x7f000002);  // ZEL_ClockMediaTimeRequest; sleeps
ZEL_CLOCK_INDEX(OMX_IndexVendorClockAudioRequest, 0x7f000003);  // ZEL_ClockMediaTimeRequest; sleeps
ZEL_CLOCK_INDEX(OMX_IndexVendorClockStarted, 0x7f00006a);       // get
ZEL_CLOCK_INDEX(OMX_IndexVendorClockClearStarted, 0x7f00006b);
ZEL_CLOCK_INDEX(OMX_IndexVendorClockResyncLevel, 0x7f000078);
ZEL_CLOCK_INDEX(OMX_IndexVendorClockWake, 0x7f00007a);  // no data
ZEL_CLOCK_INDEX(OMX_IndexVendorClockResetStartTime, 0x7f00007d);
ZEL_CLOCK_INDEX(OMX_IndexVendorClockVideoReference, 0x7f00007e);
ZEL_CLOCK_INDEX(OMX_IndexVendorClockFrameSleep, 0x7f000089);  // ms
ZEL_CLOCK_INDEX(OMX_IndexVendorClockWallBase, 0x7f000090);    // get, OMX_TICKS
ZEL_CLOCK_INDEX(OMX_IndexVendorClockSeekWaitMask, 0x7f000097);
ZEL_CLOCK_INDEX(OMX_IndexVendorClockPause, 0x7f000098);
ZEL_CLOCK_INDEX(OMX_IndexVendorClockAudioSynced, 0x7f000099);
ZEL_CLOCK_INDEX(OMX_IndexVendorClockLateRebase, 0x7f00009a);
ZEL_CLOCK_INDEX(OMX_IndexVendorClockMediaBase, 0x7f00009b);  // get, OMX_TICKS
ZEL_CLOCK_INDEX(OMX_IndexVendorClockScanPacing, 0x7f0000a4);
ZEL_CLOCK_INDEX(OMX_IndexVendorClockRealScanLimit, 0x7f0000a6);  // float
ZEL_CLOCK_INDEX(OMX_IndexVendorClockPosition, 0x7f0000a9);       // set: ZEL_ClockMediaTimeRequest; get: ms
ZEL_CLOCK_INDEX(OMX_IndexVendorClockAudioResumed, 0x7f0000ad);
// The pause point (get, ZEL_ClockPausePoint; OMX_ErrorNotReady while there
// is none) and where the ALSA sink stopped the sound (set, OMX_TICKS).
ZEL_CLOCK_INDEX(OMX_IndexVendorClockPausePoint, 0x7f00009c);
ZEL_CLOCK_INDEX(OMX_IndexVendorClockSoundStopped, 0x7f0000a2);
// get: int, a descriptor that turns readable at every change of the pause
// (-1 when there is none); the audio sink waits on it beside its device.
ZEL_CLOCK_INDEX(OMX_IndexVendorClockPauseWake, 0x7f0000a3);
#undef ZEL_CLOCK_INDEX

// Sent to the client when the seek wait mask has emptied (data 0, 0, null).
constexpr OMX_EVENTTYPE OMX_EventVendorClockSeekDone = static_cast<OMX_EVENTTYPE>(0x7f000005);

// A pause in normal play: the media time it came at, and the media time up
// to which it leaves pictures and sound before it. That is first the pause's
// time plus the early wake (the picture woken for that time may be on the
// screen), then, once the ALSA sink has stopped the sound, where the sound
// stopped: a sink that saw the pause late has played past the first, and
// the pictures heard with it must be shown before the pause too.
struct ZEL_ClockPausePoint {
  OMX_TICKS nPausedAt;
  OMX_TICKS nPlaysTo;
};

struct omx_clocksrc_MinStartTime {
  OMX_U32 nPortIndex;
  OMX_TICKS nTimestamp;
};

struct omx_clocksrc_component_PrivateType : omx_base_source_PrivateType {
  OMX_TIME_CONFIG_CLOCKSTATETYPE sClockState;
  OMX_TIME_CONFIG_ACTIVEREFCLOCKTYPE sRefClock;
  tsem_t* clockEventSem;          // a change needs updates delivered
  tsem_t* clockEventCompleteSem;  // posted after every delivery pass
  OMX_TICKS walltime_base;
  OMX_TICKS mediatime_base;
  omx_clocksrc_MinStartTime sMinStartTime;
  OMX_TIME_CONFIG_SCALETYPE sConfigScale;
  pthread_mutex_t state_lock;
  pthread_mutex_t video_lock;
  pthread_mutex_t position_lock;
  OMX_U32 started;
  OMX_U32 video_wake;
  OMX_U32 audio_wake;
  OMX_S32 audio_resync_level;
  OMX_U32 seek_wait_mask;
  OMX_U32 pause;
  OMX_U32 audio_synced;
  OMX_U32 video_frame_sleep_ms;
  OMX_U32 scan_sleep_ms;
  OMX_U32 video_reference;
  float last_video_speed;
  float real_scan_limit;
  OMX_U32 late_rebase;
  OMX_U32 video_rebased;
  OMX_U32 position_ms;
  OMX_U32 audio_resumed;
  OMX_U32 scan_pacing_mode;
  // The pause point, under base_lock (none outside a pause in normal play).
  bool pause_point_known;
  ZEL_ClockPausePoint pause_point;
  // The time bases and the ports' pending updates are written from the
  // sinks' threads and the client's while the buffer thread reads them.
  pthread_mutex_t base_lock;
  // Delivery passes: a caller waits until a pass that began after its
  // change has ended.
  pthread_mutex_t pass_lock;
  pthread_cond_t pass_done;
  unsigned long long passes_asked;
  unsigned long long passes_ended;
  OMX_U32 locks_ready;
  int pause_wake_fd;  // an eventfd counted up at every change of the pause
};

OMX_ERRORTYPE omx_clocksrc_component_Create(OMX_COMPONENTTYPE* handle);
OMX_ERRORTYPE omx_clocksrc_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
OMX_ERRORTYPE omx_clocksrc_component_Destructor(OMX_COMPONENTTYPE* handle);
OMX_ERRORTYPE omx_clocksrc_component_SendCommand(OMX_HANDLETYPE handle, OMX_COMMANDTYPE cmd, OMX_U32 param,
                                                 OMX_PTR data);
OMX_ERRORTYPE omx_clocksrc_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_clocksrc_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_clocksrc_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_clocksrc_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
void* omx_clocksrc_BufferMgmtFunction(void* handle);
void omx_clocksrc_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* output);
OMX_ERRORTYPE omx_clocksrc_component_port_FlushProcessingBuffers(omx_base_PortType* port);
// The Q16 scale as a play speed.
float omx_clocksrc_scale_to_float(OMX_S32 scale);
