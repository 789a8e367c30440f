// AAC stream parser: turns a byte stream of AAC in ADTS or LOAS/LATM
// transport into raw access units (the bare raw_data_block payloads), so the
// decoder can be created for raw access units with the rate and channel
// configuration the parser found. Memory comes only from the services the
// creator hands in; one instance serves one stream, without locks.
#pragma once

#include <stdint.h>

#include "media/core/cdk_core.h"

// Transport kinds as aac_parser_get_type reports them.
enum : int32_t {
  AAC_PARSER_TYPE_UNKNOWN = 0,
  AAC_PARSER_TYPE_LATM = 1,
  AAC_PARSER_TYPE_ADTS = 2,
};

constexpr int32_t AAC_PARSER_AU_AREA = 6144;

// Without data (null or zero length) the empty parser. With data, the data
// must hold a valid transport header: its rate (Hz) and channel
// configuration go to *rate and *channel_config (when both are given) and
// the bytes are not delivered later. Null when memory or a header is missing.
void* aac_parser_create(const uint8_t* data, int32_t length, int32_t* rate, int32_t* channel_config,
                        const cdk_callback_t* services);

// Appends data and delivers the payloads of every complete frame, back to
// back, in the parser's access-unit area (*au, *au_length). The number of
// bytes delivered, -1 for a null parser, -2 when the input cannot be held.
int32_t aac_parser_parse(void* parser, const uint8_t* data, int32_t length, uint8_t** au, int32_t* au_length,
                         int32_t probe);

int32_t aac_parser_get_type(void* parser);  // AAC_PARSER_TYPE_*
int32_t aac_parser_free(void* parser);      // 0, -1 for a null parser
