// The ALSA sink: plays decoded PCM (16-bit, or 24-bit in 3 bytes,
// interleaved) on ALSA's "default" PCM device. Input port 0 takes the audio
// decoder's buffers; clock input port 1 is tunnelled to the clock source's
// port 1. Audio is the graph's reference: the sink reports its start time,
// keeps the clock's audio reference in step after pauses, seeks and
// underruns, asks for the media time every fifteenth buffer and reports the
// position of every buffer it writes.
//
// The device is opened lazily in the buffer thread, once the client asked
// for it (0x7f000009); a PCM mode (0x7f000006) is applied at the next buffer.
// A buffer the device cannot take (not open, not configured, less than one
// frame) is dropped with a line on standard error; the next buffer tries the
// open or the configuration again.
#pragma once

#include <alsa/asoundlib.h>
#include <pthread.h>

#include "omx/omx_base_sink.h"
#include "player/components/omx_base_clock_port.h"

constexpr const char* ALSASINK_COMP_NAME = "OMX.zel.alsa.alsasink";
constexpr const char* ALSASINK_DEVICE = "default";
constexpr OMX_U32 ALSASINK_PORT_AUDIO = 0;
constexpr OMX_U32 ALSASINK_PORT_CLOCK = 1;

#define ZEL_ALSASINK_INDEX(name, value) constexpr OMX_INDEXTYPE name = static_cast<OMX_INDEXTYPE>(value)
ZEL_ALSASINK_INDEX(OMX_IndexVendorAlsaSinkPcmMode, 0x7f000006);     // OMX_AUDIO_PARAM_PCMMODETYPE
ZEL_ALSASINK_INDEX(OMX_IndexVendorAlsaSinkOpen, 0x7f000009);        // vendor record, word 31 kept
ZEL_ALSASINK_INDEX(OMX_IndexVendorAlsaSinkConfigured, 0x7f00000b);  // get: vendor record, word 34
ZEL_ALSASINK_INDEX(OMX_IndexVendorAlsaSinkStop, 0x7f00000f);        // vendor record, word 39
ZEL_ALSASINK_INDEX(OMX_IndexVendorAlsaSinkSyncStop, 0x7f000010);
ZEL_ALSASINK_INDEX(OMX_IndexVendorAlsaSinkTimestampMultiplier, 0x7f000078);
ZEL_ALSASINK_INDEX(OMX_IndexVendorAlsaSinkWaitForSync, 0x7f00009e);
ZEL_ALSASINK_INDEX(OMX_IndexVendorAlsaSinkDebug, 0x7f0000ae);
ZEL_ALSASINK_INDEX(OMX_IndexVendorAlsaSinkResumeDelay, 0x7f0000b7);  // get: vendor record, word 40
ZEL_ALSASINK_INDEX(OMX_IndexVendorAlsaSinkClockOff, 0x7f000121);
#undef ZEL_ALSASINK_INDEX

// Sent to the client when playback resumes after a pause (data 0, 0, null).
constexpr OMX_EVENTTYPE OMX_EventVendorAlsaSinkResumed = static_cast<OMX_EVENTTYPE>(0x7f000004);

// Words of the client's 42-word vendor record that the sink reads or writes.
constexpr OMX_U32 ZEL_VENDOR_RECORD_WORDS = 42;
constexpr OMX_U32 ZEL_VENDOR_WORD_OPEN_MODE = 31;
constexpr OMX_U32 ZEL_VENDOR_WORD_CONFIGURED = 34;
constexpr OMX_U32 ZEL_VENDOR_WORD_STOP = 39;
constexpr OMX_U32 ZEL_VENDOR_WORD_RESUME_DELAY = 40;

struct omx_alsasink_component_PrivateType : omx_base_sink_PrivateType {
  OMX_AUDIO_PARAM_PCMMODETYPE sPCMModeParam;
  snd_pcm_t* playback_handle;  // null while closed
  snd_pcm_hw_params_t* hw_params;
  OMX_S32 xScale;
  OMX_TIME_CLOCKSTATE eState;
  OMX_U32 reconfigure_needed;
  OMX_U32 reopen_needed;
  OMX_U32 open_word;
  OMX_U32 configured;
  OMX_U32 stop;
  OMX_U32 wait_for_sync;
  OMX_U32 clock_off;
  OMX_S32 timestamp_multiplier;
  OMX_U32 underrun_count;
  OMX_TICKS underrun_timestamp;
  OMX_TICKS last_timestamp;
  OMX_U32 bytes_at_timestamp;
  OMX_U32 resumed;
  pthread_mutex_t write_mutex;
  tsem_t* stopSem;
  OMX_U32 debug;
  // Buffer-thread state of a pause: seen, and the delay computed for it.
  OMX_U32 pause_seen;
  OMX_U32 resume_delay_ms;
  OMX_U32 device_paused;  // the device was paused with the clock
  // An end of stream has arrived: a stop that follows lets the device play
  // out what it holds.
  OMX_U32 eos_seen;
  OMX_U32 mutex_ready;
  // Wakes the buffer thread from its wait for room in the device: a time
  // update on the clock port (a pause comes with the clock's change of
  // speed), a stop, a flush or a change of state. -1 when none could be made.
  int wake_fd;
};

OMX_ERRORTYPE omx_alsasink_component_Create(OMX_COMPONENTTYPE* handle);
OMX_ERRORTYPE omx_alsasink_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
OMX_ERRORTYPE omx_alsasink_component_Destructor(OMX_COMPONENTTYPE* handle);
OMX_ERRORTYPE omx_alsasink_component_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* message);
OMX_ERRORTYPE omx_alsasink_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_alsasink_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_alsasink_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_alsasink_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
void omx_alsasink_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* input);
OMX_ERRORTYPE omx_alsasink_component_port_FlushProcessingBuffers(omx_base_PortType* port);
// Opens and configures the device as the flags ask (buffer thread).
void omx_alsasink_dynamix_setting(omx_alsasink_component_PrivateType* priv);
// 1 show, 0 drop.
int omx_alsasink_component_ClockPortHandleFunction(omx_alsasink_component_PrivateType* priv,
                                                   OMX_BUFFERHEADERTYPE* input);
