// The microphone input "OMX.st.alsa.alsasrc": an OpenMAX IL source with one
// audio output port (0) that captures interleaved PCM from the ALSA PCM
// device "default" and hands it out one buffer (at most 4096 bytes) at a
// time, stamped with the wall clock in milliseconds.
//
// The device is opened late: the client hands over the capture format with
// SetConfig OMX_IndexVendorConfigPcmFormat and starts capture with
// OMX_IndexVendorConfigSetAlsaStart; until then the buffer thread waits (in
// short slices, so the component can always leave Executing). At most one
// ALSA source exists at a time.
#pragma once

#include <alsa/asoundlib.h>
#include <pthread.h>

#include "omx/omx_base_source.h"

constexpr const char* OMX_ALSASRC_COMPONENT_NAME = "OMX.st.alsa.alsasrc";
// Bytes read from the device for one output buffer, at most.
constexpr OMX_U32 OMX_ALSASRC_READ_BYTES = 4096;
// How long one wait of the buffer thread for AlsaStart lasts before the
// thread looks at the component's state again.
constexpr int32_t OMX_ALSASRC_START_WAIT_MS = 100;

struct omx_alsasrc_component_PrivateType : omx_base_source_PrivateType {
  OMX_AUDIO_PARAM_PCMMODETYPE sPCMModeParam;  // the capture format
  snd_pcm_t* capture_handle;                  // null until the device is opened
  snd_pcm_hw_params_t* hw_params;             // allocated with the handle
  // The sample width the device delivers: 2 for the 16-bit samples of a
  // linear format, 1 for A-law and µ-law. Frames are counted with it.
  OMX_U32 device_bytes_per_sample;
  // Words the client's thread writes and the buffer thread reads (through
  // omx_load / omx_store).
  OMX_U32 first_buffer;
  OMX_U32 end_flag;
  OMX_U32 stopped_flag;
  OMX_U32 mute_flag;
  OMX_U32 hold_flag;
  OMX_U32 reopen_flag;
  OMX_U32 reconfigure_flag;
  OMX_U32 started_flag;
  OMX_U32 status;
  tsem_t* avCodecSyncSem;  // posted by AlsaStart
  // Held while the device handle is used: by the buffer thread around a
  // read, by AlsaStart and SetParameter around opening and configuring.
  pthread_mutex_t device_mutex;
  OMX_U32 device_mutex_ready;
};

OMX_ERRORTYPE omx_alsasrc_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
OMX_ERRORTYPE omx_alsasrc_component_Destructor(OMX_COMPONENTTYPE* handle);
OMX_ERRORTYPE omx_alsasrc_component_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* message);
void omx_alsasrc_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* output);
OMX_ERRORTYPE omx_alsasrc_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_alsasrc_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_alsasrc_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_alsasrc_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_alsasrc_component_GetExtensionIndex(OMX_HANDLETYPE handle, OMX_STRING name, OMX_INDEXTYPE* index);
// Opens and configures the device as the flags ask (run by AlsaStart).
void omx_alsasrc_dynamix_setting(omx_alsasrc_component_PrivateType* priv);
