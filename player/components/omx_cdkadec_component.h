// The audio decoder "OMX.zel.audio_decoder.cdk" (also "OMX.zel.audio_decoder"):
// an OpenMAX IL filter that turns the demuxer's compressed audio (input port
// 0) into 16-bit little-endian interleaved PCM (output port 1) through the
// audio decoding glue, which picks the AAC, Layer III or PCM-family decoder.
//
// Undecoded bytes wait in a staging buffer for the next input; mono comes out
// as two equal channels; one channel of a two-language stream can be put on
// both sides; the level meter and the spectrum run on request. A restart
// input (STARTTIME, SYNCFRAME) empties the staging buffer; a SYNCFRAME input
// also flushes the decoder, whose output then fades in. After six failing
// decodes in a row (with failure tolerance on), or when the decoder cannot be
// opened, the audio ends with EOS and an error word.
#pragma once

#include <pthread.h>

#include "media/demux/cdk_adec.h"
#include "media/demux/cdmx.h"
#include "omx/omx_base_filter.h"

constexpr const char* OMX_CDKADEC_COMPONENT_NAME = "OMX.zel.audio_decoder.cdk";
constexpr const char* OMX_CDKADEC_COMPONENT_PLAIN_NAME = "OMX.zel.audio_decoder";
constexpr const char* OMX_CDKADEC_ROLE = "audio_decoder.pcm_dec";

constexpr OMX_U32 CDKADEC_BUFFER_SIZE = 0x40000;
constexpr int32_t CDKADEC_STAGING_BYTES = 0x80000;
constexpr int32_t CDKADEC_PCM_BYTES = 204800;
constexpr int32_t CDKADEC_CHANNEL_BYTES = 102400;
constexpr int CDKADEC_MAX_FAILURES = 6;

// Error words (extension word 5 of the buffer header).
constexpr OMX_U32 CDKADEC_ERROR_OPEN = 0x9000001D;
constexpr OMX_U32 CDKADEC_ERROR_DECODE = 0x9000001E;

// Vendor indices and events of the audio decoder.
enum : OMX_U32 {
  CDKADEC_INDEX_INPUT_FILENAME = 0x7f000001,
  CDKADEC_INDEX_MEDIAINFO = 0x7f000002,
  CDKADEC_INDEX_POWER_SPECTRUM = 0x7f000003,
  CDKADEC_INDEX_ENERGY_VOLUME = 0x7f000004,
  CDKADEC_INDEX_OUTPUT_SET = 0x7f000005,
  CDKADEC_INDEX_DYNAMIC_RANGE = 0x7f000008,
  CDKADEC_INDEX_SPDIF = 0x7f00000a,
  CDKADEC_INDEX_EXTRA_MODE = 0x7f00000c,
  CDKADEC_INDEX_MULTI_LANGUAGE = 0x7f00000d,
  CDKADEC_INDEX_FAIL_TOLERANCE = 0x7f00000e,
  CDKADEC_INDEX_STOP = 0x7f00000f,
  CDKADEC_INDEX_SYNC_STOP = 0x7f000010,
  CDKADEC_INDEX_STREAM_INFO = 0x7f00007f,
  CDKADEC_INDEX_CONTAINER = 0x7f000080,
  CDKADEC_INDEX_AUDIO_DISABLED = 0x7f000094,
  CDKADEC_INDEX_WAIT_SYNC = 0x7f000096,
  CDKADEC_INDEX_CLEAR_STAGING = 0x7f00009e,
  CDKADEC_INDEX_INTERPOLATE = 0x7f0000b3,
  CDKADEC_INDEX_VIDEO_RESUME = 0x7f0000c1,
};
enum : OMX_U32 {
  CDKADEC_EVENT_RESTART = 0x7f000004,
  CDKADEC_EVENT_TOLERATED = 0x7f00000d,
};

struct omx_cdkadec_component_PrivateType : omx_base_filter_PrivateType {
  OMX_U32 role;                         // 2 for "OMX.zel.audio_decoder.cdk"
  OMX_AUDIO_PARAM_PCMMODETYPE pcm_in;   // what GetParameter / SetParameter OMX_IndexParamAudioPcm use
  OMX_AUDIO_PARAM_PCMMODETYPE pcm_out;  // the announced output rate and channels
  cdmx_info_t info;
  int32_t codec_type;
  int32_t vdec_id;
  int32_t container_type;
  cdk_context_t* ctx;

  // The buffer thread's own (under the decode mutex).
  OMX_U32 decoder_open;
  OMX_U32 decoder_failed;
  int fail_count;
  OMX_U32 format_announced;
  uint8_t* staging;      // CDKADEC_STAGING_BYTES, from Loaded -> Idle to Idle -> Loaded
  adec_stream_t stream;  // the staged bytes (inside staging)
  OMX_U32 fetch_new;
  // The input held back by a filled length of 1 while its staged bytes
  // decode, and its offset then: all its bytes are staged, none is left in it.
  OMX_BUFFERHEADERTYPE* kept_input;
  OMX_U32 kept_offset;
  int16_t* pcm;   // CDKADEC_PCM_BYTES
  int16_t* left;  // CDKADEC_CHANNEL_BYTES
  int16_t* right;
  uint32_t spectrum[32];
  uint32_t level[2];
  OMX_S64 current_time;
  OMX_S64 first_time;
  OMX_U32 first_time_captured;
  OMX_U32 first_output_done;
  OMX_U32 hold_for_video;

  // Settings the client's thread writes (omx_store / omx_load).
  OMX_U32 fail_tolerance;
  OMX_U32 spdif_mode;
  OMX_U32 dynamic_range;
  OMX_U32 output_set;
  OMX_U32 extra_mode;      // bit 0 level meter, bit 1 spectrum
  OMX_S32 multi_language;  // 0 both, 1 first channel, 2 or more second channel
  OMX_U32 audio_disabled;
  OMX_U32 stop;
  OMX_U32 wait_sync;
  OMX_U32 clear_staging;
  OMX_U32 interpolate;
  OMX_S64 video_resume_time;  // -1 when unknown
  OMX_S64 cut_until;          // decoded sound before it is cut off (us), -1 none
  int32_t sync_on_preroll;    // the sync point is not a flush (a preroll frame, a play's first)
  OMX_U32 time_fetch_new;     // a time set by the client: fetch a new input next

  pthread_mutex_t decode_mutex;
  tsem_t* stop_ack_sem;
};

// Takes a one-shot request word: its value, leaving 0.
inline OMX_U32 cdkadec_take_flag(OMX_U32& word) { return __atomic_exchange_n(&word, 0u, __ATOMIC_ACQ_REL); }

OMX_ERRORTYPE omx_cdkadec_component_Create(OMX_COMPONENTTYPE* handle, OMX_STRING name);
OMX_ERRORTYPE omx_cdkadec_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
OMX_ERRORTYPE omx_cdkadec_component_Destructor(OMX_COMPONENTTYPE* handle);
OMX_ERRORTYPE omx_cdkadec_component_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* message);
OMX_ERRORTYPE omx_cdkadec_component_LibInit(omx_cdkadec_component_PrivateType* priv);
void omx_cdkadec_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* input,
                                              OMX_BUFFERHEADERTYPE* output);
OMX_ERRORTYPE omx_cdkadec_component_GetExtensionIndex(OMX_HANDLETYPE handle, OMX_STRING name, OMX_INDEXTYPE* index);
OMX_ERRORTYPE omx_cdkadec_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_cdkadec_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_cdkadec_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_cdkadec_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
