// Arbitrary SBR payloads into the SBR parse, element after element on one
// state, as the AAC decoder hands them over from its fill elements.
//
// Input: per element one byte (bit 0: channel pair, bit 1: with CRC, bits
// 2-4: first channel, bits 5-7: core rate choice), one length byte, then
// that many payload bytes.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "media/audio/aac/sbr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int32_t rates[8] = {8000, 11025, 12000, 16000, 22050, 24000, 7350, 32000};
  static sbr_state s;
  if (size < 1) return 0;
  sbr_start(&s, rates[data[0] >> 5]);
  size_t p = 0;
  while (p + 2 <= size) {
    uint8_t ctl = data[p];
    size_t len = data[p + 1];
    p += 2;
    if (p + len > size) len = size - p;
    std::vector<uint8_t> payload(data + p, data + p + len);
    p += len;
    int32_t type = (ctl & 2) ? 14 : 13;
    if (!payload.empty()) payload[0] = (uint8_t)((payload[0] & 0x0F) | (type << 4));
    sbr_ext_record rec{6, ctl & 1, type, (int32_t)payload.size(), payload.data()};
    sbr_parse_element(&s, &rec, (ctl >> 2) & 7);
  }
  return 0;
}
