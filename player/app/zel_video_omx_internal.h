// What the parts of the playback client share among themselves.
#pragma once

#include <stdint.h>

#include <initializer_list>

#include "omx/omx_il.h"
#include "platform/zel_log.h"
#include "player/app/zel_video_omx_client.h"
#include "player/app/zel_video_omx_indices.h"

// The client's log lines: standard output, as the player's console, flushed
// at once, each with a level and the category of the source file that prints
// it (platform/zel_log.h). zel_log is the default level (the console texts and
// the state reports), zel_log_error a failure.
void zel_log_at(int level, const char* category, const char* format, ...) __attribute__((format(printf, 3, 4)));
#define zel_log(...) zel_log_at(ZEL_LOG_INFO, ZEL_LOG_CATEGORY, __VA_ARGS__)
#define zel_log_error(...) zel_log_at(ZEL_LOG_ERROR, ZEL_LOG_CATEGORY, __VA_ARGS__)

// The built-in registry of the player's components.
const zel_video_omx_component_entry* zel_video_omx_builtin_registry();

// Senders that skip a slot without a handle (the graph is not built, or the
// component could not be made): OMX_ErrorInvalidComponent then.
OMX_ERRORTYPE zel_video_omx_set_config(zel_video_omx_zeldec_context* c, int slot, OMX_INDEXTYPE index, void* data);
OMX_ERRORTYPE zel_video_omx_get_config(zel_video_omx_zeldec_context* c, int slot, OMX_INDEXTYPE index, void* data);
OMX_ERRORTYPE zel_video_omx_set_param(zel_video_omx_zeldec_context* c, int slot, OMX_INDEXTYPE index, void* data);
OMX_ERRORTYPE zel_video_omx_get_param(zel_video_omx_zeldec_context* c, int slot, OMX_INDEXTYPE index, void* data);
OMX_ERRORTYPE zel_video_omx_set_config_word(zel_video_omx_zeldec_context* c, int slot, OMX_INDEXTYPE index,
                                            int32_t value);
OMX_ERRORTYPE zel_video_omx_set_param_word(zel_video_omx_zeldec_context* c, int slot, OMX_INDEXTYPE index,
                                           int32_t value);
OMX_ERRORTYPE zel_video_omx_send_command(zel_video_omx_zeldec_context* c, int slot, OMX_COMMANDTYPE cmd, OMX_U32 param);

// Close of whatever the context holds (graph, demuxer, core); 1 when nothing.
int zel_video_omx_zeldec_close_context(zel_video_omx_zeldec_context* c);
void zel_video_omx_free_components_of(zel_video_omx_zeldec_context* c);
void zel_video_omx_close_demux_and_core(zel_video_omx_zeldec_context* c);
bool zel_video_omx_demux_is_open(zel_video_omx_zeldec_context* c);
// Forgets the sinks' ends and the demuxer's counts of a previous file.
void zel_video_omx_clear_seek_eos(zel_video_omx_zeldec_context* c);
int zel_video_omx_apply_pending_destination(zel_video_omx_zeldec_context* c);
OMX_ERRORTYPE zel_video_omx_send_rotation(zel_video_omx_zeldec_context* c, int32_t redraw);
// True when the speed is a real scan (beyond the limit, or 2x backwards or more).
bool zel_video_omx_is_real_scan(zel_video_omx_zeldec_context* c, float speed);

// A vendor record whose first words are the values (the rest zero).
inline zel_video_vendor_record zel_video_omx_record(std::initializer_list<int32_t> words) {
  zel_video_vendor_record rec{};
  int i = 0;
  for (int32_t w : words) rec.word[i++] = w;
  return rec;
}
