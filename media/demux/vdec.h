// The VPU video-decoder interface: one entry function, placed in
// cdk_vdec_table for every video codec that has a decoder, which opens the
// decoder device, takes the physically contiguous buffers the VPU works in and
// runs each driver command with the ioctl-then-poll protocol.
//
// Init and close of all instances are serialised by one process-wide mutex;
// the other operations of an instance are made by one thread. The records
// hold pointers and never leave the process, so they keep the host layout;
// the driver's own records are in board/vpu.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/vpu.h"

// Operations of vdec_entry. An operation the decoder does not know returns 0.
enum : int32_t {
  VDEC_INIT = 0,            // in: vdec_init_t; out: vdec_bitstream_request_t (may be null)
  VDEC_DEC_SEQ_HEADER = 1,  // in: vdec_input_t; out: vdec_seq_info_t
  VDEC_DECODE = 2,          // in: vdec_input_t; out: vdec_output_t
  VDEC_BUF_FLAG_CLEAR = 3,  // in: int32_t display buffer index
  VDEC_CLOSE = 4,
  VDEC_FLUSH_OUTPUT = 6,  // in: vdec_input_t (addresses only); out: vdec_output_t or null
  VDEC_GET_PARAM = 7,     // out: three uint32_t words
  VDEC_SET_PARAM = 8,     // in: two uint32_t words
};

// Results beyond the driver's negated codes.
constexpr int32_t VDEC_ERR = -1;       // a failed call, a time-out or an error event of the device
constexpr int32_t VDEC_ERR_NULL = -2;  // a missing handle or record

constexpr uint32_t VDEC_BITSTREAM_SIZE = 0x200000;
constexpr uint32_t VDEC_USER_DATA_SIZE = 0xD000;
constexpr uint32_t VDEC_WORK_SIZE = 0x135000;
constexpr uint32_t VDEC_AVC_INIT_SIZE = 0x80000;
constexpr uint32_t VDEC_AVC_SEQ_SIZE = 0x100000;
constexpr int32_t VDEC_MAX_FRAME_BUFFERS = 31;
constexpr int32_t VDEC_EXTRA_FRAME_BUFFERS = 4;
constexpr int VDEC_POLL_TIMEOUT_MS = 3000;

using vdec_seq_info_t = VpuDecSeqInfo;

struct vdec_init_t {
  int32_t m_iBitstreamFormat;  // video codec id
  int32_t m_bHasConfig;        // set by the client, not read here
  int32_t reserved[6];
  int32_t m_iPicWidth;
  int32_t m_iPicHeight;
  int32_t m_bEnableUserData;  // non-zero takes the user-data buffer
  uint32_t m_uiDriverOption[2];
  int32_t m_bMpeg4Deblock;  // with codec id 3, non-zero sets driver option bit 0
  uint32_t m_uiOption;      // bit 1 sets driver option bit 1; bits 16-27 go to the driver as they are
  uint32_t m_uiOptionPass;  // passed on
  int32_t m_iModeWord;      // kept only when it is 1 or 2
  void* (*copy)(void* dst, const void* src, size_t n);  // set by the client, not used here
  void* (*fill)(void* dst, int value, size_t n);
};

// The output argument of VDEC_INIT.
struct vdec_bitstream_request_t {
  int32_t word[2];
  int32_t custom_size;  // non-zero: size names the bitstream buffer's size
  uint32_t size;        // taken when above VDEC_BITSTREAM_SIZE, rounded up to 64 KB
  int32_t word4;
};

struct vdec_input_t {
  uint32_t m_pInp_phys;  // bitstream
  uint8_t* m_pInp_virt;
  int32_t m_iInpLen;
  uint32_t m_pUserData_phys;
  uint8_t* m_pUserData_virt;
  int32_t m_iUserDataSize;
  int32_t m_iSkipMode[2];  // VPU_DEC_SKIP_* words
  int32_t m_iSkipParam;    // used only when a skip word is above 0
};

struct vdec_output_t {
  VpuDecOutputInfo m_DecOutInfo;      // the driver's 356-byte decode result
  const vdec_seq_info_t* m_pSeqInfo;  // the instance's sequence information
};

int32_t vdec_entry(int32_t op, void** handle, void* in, void* out);

// The bitstream buffer's mapped address (which == 1) or physical address;
// (uintptr_t)-1 without instance.
uintptr_t vdec_get_bitstream_addr(void* instance, int which);
// The mapped address of a frame-buffer address given as physical address, or
// as the driver's address (which == 2); (uintptr_t)-1 without instance or
// for an address outside the frame buffers.
uintptr_t vdec_frame_addr_to_virt(void* instance, uint32_t address, int which);
// m_iInterlace of the sequence information; -1 without instance.
int32_t vdec_is_interlaced(void* instance);
// 1 when the last decode result's 16th word (m_iFieldPicture) is 0, else 0;
// -1 without instance.
int32_t vdec_get_frame_flag(void* instance);

// The poll limit of every driver command (tests shorten it).
void vdec_set_poll_timeout_ms(int ms);

// A VPU instance count in System V shared memory (key 7565).
void store_vpu_instance_count(int32_t count);
int32_t load_vpu_instance_count();

// Fills cdk_vdec_table with vdec_entry for every codec id that has a decoder.
void vdec_register_decoders();
