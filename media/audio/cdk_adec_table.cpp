// The audio-codec table: one slot per codec type. A decoder joins the player
// by filling its slot here (and the AAC stream parser by its record).
#include "media/audio/cdk_adec_table.h"

#include "media/audio/aac/aac_dec.h"
#include "media/audio/aac/aac_parser.h"
#include "media/audio/mp3/mp3_dec.h"
#include "media/audio/pcm_dec.h"
#include "media/demux/cdk_adec.h"

#include <mutex>

namespace {

// The AAC stream parser (LOAS/LATM and ADTS).
const cdk_aac_parser_ops aac_parser_ops = {aac_parser_create, aac_parser_parse, aac_parser_get_type,
                                           aac_parser_free};

}  // namespace

void cdk_adec_register_decoders() {
  // Once only: later callers (each audio decoder component, the playback
  // client) may run while another thread's glue reads the table.
  static std::once_flag once;
  std::call_once(once, [] {
    // 0 AAC / HE-AAC
    cdk_adec_set_codec(CDK_ADEC_AAC, aac_dec_entry);
    // 1 MPEG audio Layer III
    cdk_adec_set_codec(CDK_ADEC_MP3, mp3_dec_entry);
    // 16 WAVE-format PCM, ADPCM and G.711; every other slot has no decoder.
    cdk_adec_set_codec(CDK_ADEC_PCM, pcm_dec_entry);
    cdk_aac_parser = &aac_parser_ops;
  });
}
