// The audio encoder "OMX.zel.audio_encoder.cdk": an OpenMAX IL filter that
// turns the ALSA source's PCM buffers into encoded frames through the CDK
// audio-encoder core and hands the same output to one output port per
// camera (ports 1..N, tunnelled to the mux sinks' audio inputs; port 0 is
// the PCM input).
//
// The client sets codec type, channel hint, format tag and rate index by
// vendor configurations; the first input buffer after that opens the core.
// PCM is collected until at least one encoder frame is complete; at most one
// partial frame waits for the next input. For the WAVE-format codec (type
// 16) the first output starts with zeroed room for the RIFF/WAVE header,
// which the client gets in event 7 at the end of the stream, with the final
// data size, to write over that room.
#pragma once

#include "media/core/cdk_core.h"
#include "omx/omx_base_filter.h"

constexpr const char* OMX_CDKAENC_COMPONENT_NAME = "OMX.zel.audio_encoder.cdk";
constexpr const char* OMX_CDKAENC_COMPONENT_PLAIN_NAME = "OMX.zel.audio_encoder";
constexpr const char* OMX_CDKAENC_ROLE = "zel_encoder.cdk.enc";
constexpr OMX_U32 OMX_CDKAENC_ACCUMULATION_BYTES = 0x80000;
// Event 7 carries the finished stream's header (or nothing) as event data.
constexpr OMX_EVENTTYPE OMX_EventCdkAencHeader = OMX_EventDynamicResourcesAvailable;

struct omx_cdkaenc_component_PrivateType : omx_base_filter_PrivateType {
  OMX_AUDIO_PARAM_PCMMODETYPE pcm_mode;  // set and read by the parameter calls only
  // Words the client's thread writes and the buffer thread reads (through
  // omx_load / omx_store).
  OMX_U32 opened;      // 1 once the core has been opened (also when that failed)
  OMX_U32 codec_type;  // 16: the WAVE-format encoders
  OMX_U32 rate_index;  // 0: not set, the core stays closed
  OMX_U32 channel_hint;
  OMX_U32 role_flag;  // 2: "zel_encoder.cdk.enc"
  OMX_U32 end_flag;
  OMX_U32 format_tag;  // 1 PCM, 2 MS ADPCM, 6 A-law, 7 µ-law
  OMX_U32 valid_data_size;
  // The buffer thread's own.
  OMX_U32 core_ready;      // the core opened successfully: frames can be encoded
  OMX_S32 pending_bytes;   // PCM at the start of the accumulation buffer
  OMX_TICKS pending_time;  // capture time (ms) of the first pending byte
  OMX_U32 finished;
  OMX_U32 header_reserved;
  OMX_U32 header_bytes;  // room reserved at the start of the first output
  OMX_U32 output_total;  // filled lengths of all outputs, header room included
  OMX_U8* header;        // the finished stream's header
  OMX_U8* accumulation;  // OMX_CDKAENC_ACCUMULATION_BYTES
  cdk_context_t* core;
  OMX_U32 output_count;  // N, the camera count at construction
  // Counted losses: input bytes dropped (no open core, or no room) and
  // frames the core refused.
  OMX_U32 dropped_bytes;
  OMX_U32 failed_frames;
};

OMX_ERRORTYPE omx_cdkaenc_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
OMX_ERRORTYPE omx_cdkaenc_component_Destructor(OMX_COMPONENTTYPE* handle);
OMX_ERRORTYPE omx_cdkaenc_component_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* message);
void omx_cdkaenc_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* input,
                                              OMX_BUFFERHEADERTYPE* output);
void* omx_cdkaenc_component_multiport_BufferMgmtFunction(void* handle);
OMX_ERRORTYPE omx_cdkaenc_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_cdkaenc_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_cdkaenc_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_cdkaenc_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_cdkaenc_component_GetExtensionIndex(OMX_HANDLETYPE handle, OMX_STRING name, OMX_INDEXTYPE* index);
