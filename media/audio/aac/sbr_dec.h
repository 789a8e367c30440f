// The SBR stage of the AAC decoder: after the core has decoded a frame it
// parses the frame's SBR payloads and resynthesises every channel at twice
// the core rate.
#pragma once

#include <cstddef>
#include <cstdint>

struct aac_decoder;
struct sbr_decoder;

constexpr int32_t SBR_FRAME_REFUSED = -15;

size_t sbr_get_size();
void sbr_init(sbr_decoder* s);

// Runs after a successful core decode. Returns 1 when the channels' buffers
// now hold 2 x frame_length samples at twice the core rate, 2 when besides
// that parametric stereo made the mono stream's second channel (buffer 1),
// 0 when SBR does not run for this stream (core above 24 kHz, or no SBR
// signalled), SBR_FRAME_REFUSED when a parametric-stereo stream brought a
// frame of two core channels (the frame has no output; PS ends).
// `*sbr_result` receives the frame's SBR parse result (0 or a negative
// code); a failed payload never stops the output: the last good SBR state
// is kept and the channels are still resynthesised.
int32_t sbr_process_frame(aac_decoder* d, sbr_decoder* s, int32_t core_rate, int32_t* sbr_result);
