// The audio-codec table: one slot per codec type. A decoder joins the player
// by filling its slot here (and the AAC stream parser by its record).
#include "media/audio/aac/aac_dec.h"
#include "media/audio/aac/aac_parser.h"
#include "media/audio/mp3/mp3_dec.h"
#include "media/audio/pcm_dec.h"
#include "media/demux/cdk_adec.h"

cdk_entry_fn cdk_adec_table[CDK_ADEC_TABLE_SIZE] = {
    // 0 AAC / HE-AAC
    aac_dec_entry,

    // 1 MPEG audio Layer III
    mp3_dec_entry,

    // 2 .. 15: no decoder
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,

    // 16 WAVE-format PCM, ADPCM and G.711
    pcm_dec_entry,

    // 17 .. 31: no decoder
};

// The AAC stream parser (LOAS/LATM and ADTS).
static const cdk_aac_parser_ops aac_parser_ops = {aac_parser_create, aac_parser_parse, aac_parser_get_type,
                                                  aac_parser_free};
const cdk_aac_parser_ops* cdk_aac_parser = &aac_parser_ops;
