// The JPEG unit's register window, shared by the system's JPU library and the
// emulated JPU of the host board, so the two sides can never disagree.
//
// The window is 8192 bytes of 32-bit registers at physical address
// JPU_REG_PHYS, mapped from /dev/mem. Offsets are in bytes from its start.
#pragma once

#include <stdint.h>

constexpr uint32_t JPU_REG_PHYS = 0x75300000u;
constexpr uint32_t JPU_REG_SIZE = 8192;

// ---- Picture control --------------------------------------------------------

constexpr uint32_t JPU_REG_PIC_START = 0x000;   // write 1: code one picture
constexpr uint32_t JPU_REG_PIC_STATUS = 0x004;  // see JPU_STATUS_*; write-one-to-clear
constexpr uint32_t JPU_REG_PIC_CTRL = 0x010;
constexpr uint32_t JPU_REG_PIC_SIZE = 0x014;  // aligned width << 16 | aligned height
constexpr uint32_t JPU_REG_MCU_INFO = 0x018;  // see jpu_mcu_info()
constexpr uint32_t JPU_REG_ROT_MIR = 0x01c;   // JPU_ROT_* | JPU_MIR_*
constexpr uint32_t JPU_REG_SCALE = 0x020;
constexpr uint32_t JPU_REG_MCU_MODE = 0x02c;
constexpr uint32_t JPU_REG_FB_CONFIG = 0x030;  // bit 0: Cb and Cr share one interleaved plane
constexpr uint32_t JPU_REG_SRC_Y = 0x034;      // physical plane addresses
constexpr uint32_t JPU_REG_SRC_CB = 0x038;
constexpr uint32_t JPU_REG_SRC_CR = 0x03c;
constexpr uint32_t JPU_REG_STRIDE_Y = 0x064;  // bytes per line
constexpr uint32_t JPU_REG_STRIDE_C = 0x068;

// ---- Tables -----------------------------------------------------------------
// A data port takes one word per write into the table selected by its control
// register; writing the control register with its load bits starts the table
// from its first entry again.

constexpr uint32_t JPU_REG_HUFF_CTRL = 0x080;  // JPU_TABLE_LOAD while loading, then 0
constexpr uint32_t JPU_REG_HUFF_DATA = 0x088;  // ((length - 1) << 16) | code, 0 = no code
constexpr uint32_t JPU_REG_QMAT_CTRL = 0x090;  // component << 6 | JPU_TABLE_LOAD while loading
constexpr uint32_t JPU_REG_QMAT_DATA = 0x098;  // floor(2^19 / q) per coefficient, zig-zag order
constexpr uint32_t JPU_TABLE_LOAD = 3;

// Order of the Huffman words in one load: AC luminance (256 symbols), AC
// chrominance (256), DC luminance (16 categories), DC chrominance (16).
constexpr uint32_t JPU_HUFF_AC_LUMA = 0;
constexpr uint32_t JPU_HUFF_AC_CHROMA = 256;
constexpr uint32_t JPU_HUFF_DC_LUMA = 512;
constexpr uint32_t JPU_HUFF_DC_CHROMA = 528;
constexpr uint32_t JPU_HUFF_WORDS = 544;

constexpr uint32_t JPU_REG_RST_INTERVAL = 0x0b0;  // MCUs between restart markers, 0 = none

// ---- Bit packer and bitstream -------------------------------------------------

constexpr uint32_t JPU_REG_BBC_BAS_ADDR = 0x110;
constexpr uint32_t JPU_REG_BBC_END_ADDR = 0x114;
constexpr uint32_t JPU_REG_BBC_WINDOW0 = 0x140;
constexpr uint32_t JPU_REG_BBC_WINDOW1 = 0x144;
constexpr uint32_t JPU_REG_BBC_WINDOW2 = 0x148;
constexpr uint32_t JPU_REG_BBC_WINDOW3 = 0x14c;

constexpr uint32_t JPU_REG_BS_END = 0x208;  // first address after the buffer
// Runs on from the value written by every byte the unit writes at the base
// address: after a picture, the programmed value plus the picture's bytes.
constexpr uint32_t JPU_REG_BS_WR_PTR = 0x20c;
constexpr uint32_t JPU_REG_BS_RD_PTR = 0x210;
constexpr uint32_t JPU_REG_BS_EXT_ADDR = 0x214;
constexpr uint32_t JPU_REG_BS_INT_ADDR = 0x218;
constexpr uint32_t JPU_REG_BS_DATA_CNT = 0x21c;
constexpr uint32_t JPU_REG_BS_CTRL = 0x228;
constexpr uint32_t JPU_REG_BS_CUR_POS = 0x22c;
constexpr uint32_t JPU_REG_BS_BASE = 0x230;   // where the unit writes the scan (SOS .. EOI)
constexpr uint32_t JPU_REG_BS_FLUSH = 0x238;  // written after a picture; ends a stalled one

// ---- Status bits ------------------------------------------------------------

constexpr uint32_t JPU_STATUS_FINISHED = 0x3;  // either bit: the picture is finished
constexpr uint32_t JPU_STATUS_DONE = 0x1;      // the bit the unit sets
// The bitstream buffer ran full (alone: the unit waits with the bytes that fit
// written; acknowledging it lets the unit look at the end address again).
// Together with a finished bit: the unit could not read the source or write
// the bitstream at the addresses it was given.
constexpr uint32_t JPU_STATUS_BUFFER = 0x4;

// ---- Rotation and mirroring word ----------------------------------------------

constexpr uint32_t JPU_ROT_MIR_ENABLE = 0x10;
constexpr uint32_t JPU_ROT_90 = 1, JPU_ROT_180 = 2, JPU_ROT_270 = 3;  // bits 0-1
constexpr uint32_t JPU_MIR_V = 4, JPU_MIR_H = 8, JPU_MIR_HV = 12;     // bits 2-3

// ---- MCU information ----------------------------------------------------------

// A sampling code is H * 4 + V.
constexpr uint32_t jpu_mcu_info(uint32_t blocks, uint32_t components, uint32_t luma, uint32_t cb, uint32_t cr) {
  return blocks << 16 | components << 12 | luma << 8 | cb << 4 | cr;
}
