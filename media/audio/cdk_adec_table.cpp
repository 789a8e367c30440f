// The audio-codec table: one slot per codec type. A decoder joins the player
// by filling its slot here (and the AAC stream parser by its record).
//
// The glue sits below the decoders and so cannot name them itself: this
// library fills the glue's table as the program starts, before main() and
// before any thread could read the table. The library is linked whole
// (media/audio/CMakeLists.txt), so every program that links the decoders has
// them in the table; there is no registration call to forget.
#include "media/audio/aac/aac_dec.h"
#include "media/audio/aac/aac_parser.h"
#include "media/audio/mp3/mp3_dec.h"
#include "media/audio/pcm_dec.h"
#include "media/demux/cdk_adec.h"

namespace {

// The AAC stream parser (LOAS/LATM and ADTS).
const cdk_aac_parser_ops aac_parser_ops = {aac_parser_create, aac_parser_parse, aac_parser_get_type, aac_parser_free};

// The table and the parser record are constant-initialised (empty) in the
// glue, so they are there to fill whatever order the program's initialisers
// run in.
[[maybe_unused]] const bool kFilled = [] {
  // 0 AAC / HE-AAC
  cdk_adec_set_codec(CDK_ADEC_AAC, aac_dec_entry);
  // 1 MPEG audio Layer III
  cdk_adec_set_codec(CDK_ADEC_MP3, mp3_dec_entry);
  // 16 WAVE-format PCM, ADPCM and G.711; every other slot has no decoder.
  cdk_adec_set_codec(CDK_ADEC_PCM, pcm_dec_entry);
  cdk_aac_parser = &aac_parser_ops;
  return true;
}();

}  // namespace
