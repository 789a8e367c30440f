// The standard tables of the AAC decoder (generated into aac_tables.cpp by
// make_aac_tables.py).
#pragma once

#include <stdint.h>

// A canonical Huffman codebook: the longest codeword, the number of
// codewords of each length 1 to 20, and where its symbols start.
struct aac_huff_info {
  int32_t max_len;
  uint8_t count[20];
  int32_t offset;
};

extern const int32_t ZL_sampRateTab[16];
extern const int16_t ZL_sfBandTabLong[];
extern const int16_t ZL_sfBandTabLongOffset[13];
extern const int16_t ZL_sfBandTabShort[];
extern const int16_t ZL_sfBandTabShortOffset[13];
extern const int16_t ZL_sfBandTabLong960[];
extern const int16_t ZL_sfBandTabLong960Offset[13];
extern const int16_t ZL_sfBandTabShort960[];
extern const int16_t ZL_sfBandTabShort960Offset[13];
extern const uint8_t ZL_sfBandTotalLong[13];
extern const uint8_t ZL_sfBandTotalShort[13];
extern const uint8_t sfBandTotalLong960[13];
extern const uint8_t sfBandTotalShort960[13];
extern const uint8_t ZL_tnsMaxBandsLong[13];
extern const uint8_t ZL_tnsMaxBandsShort[13];
extern const uint8_t ZL_predSFBMax[13];
extern const int16_t ZL_ltpCoef[8];
// [coef_res 3/4 bits][coef_compress 0/1][raw field], Q31.
extern const int32_t ZL_tnsCoef[64];
extern const int32_t ZL_winSine_1024[1024];
extern const int32_t ZL_winSine_128[128];
extern const int32_t ZL_winSine_960[960];
extern const int32_t ZL_winSine_120[120];
extern const int32_t ZL_winKbd_1024[1024];
extern const int32_t ZL_winKbd_128[128];
extern const int32_t ZL_winKbd_960[960];
extern const int32_t ZL_winKbd_120[120];
extern const int32_t ZL_invQuantTab[1025];
extern const int32_t ZL_pow2FracQ30[4];
extern const int16_t ZL_huffTabScaleFact[121];
extern const aac_huff_info ZL_huffTabScaleFactInfo;
extern const uint16_t ZL_huffTabSpec[];
extern const aac_huff_info ZL_huffTabSpecInfo[11];
// First-level lookup, 512 entries per codebook (0 scale factors, 1 to 11
// spectral): length x 4096 + sign-bit count x 512 + symbol index, or 0 for
// a codeword longer than 9 bits; first code and symbol base of each length 0 to 20 per codebook.
constexpr int AAC_HUFF_LUT_BITS = 9;
extern const uint16_t ZL_huffLut[12 * 512];
extern const uint32_t ZL_huffFirst[12 * 21];
extern const uint16_t ZL_huffBase[12 * 21];
// Value lookup, 512 entries per spectral codebook (1 to 11): where the
// codeword and its sign bits fit in the next 9 bits, those bits' count (low
// 4 bits) and the signed values, four 3-bit fields (codebooks 1 to 4) or
// two 6-bit ones, the first at the top; 0 otherwise (and for escapes).
extern const uint16_t ZL_huffSpecLut[11 * 512];
extern const int16_t eaac_MdctTab_2048[1024];
extern const int16_t eaac_MdctTab_256[128];
extern const int16_t eaac_MdctTab_1920[960];
extern const int16_t eaac_MdctTab_240[120];
extern const int16_t eaac_CfftTab_512[1024];
extern const int16_t eaac_CfftTab_64[128];
extern const int16_t eaac_CfftTab_480[960];
extern const int16_t eaac_CfftTab_60[120];
