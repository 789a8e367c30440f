// The decoders of this folder in the audio-codec table of the decoding glue.
#pragma once

// Fills the slots of the audio-codec table (0 AAC / HE-AAC, 1 MPEG audio
// Layer III, 16 WAVE-format PCM, ADPCM and G.711) and the AAC stream parser
// record. The glue sits below the decoders and so cannot name them itself;
// whoever plays audio calls this once before the glue's first
// initialisation. Only the first call fills the table.
void cdk_adec_register_decoders();
