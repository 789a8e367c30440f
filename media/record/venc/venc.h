// The VPU video-encoder interface: opens one of the two encoder devices,
// sets up the driver's buffers, produces the stream headers and encodes
// pictures that already lie in physical memory into a ring in the mapped
// output buffer. The video encoder component is its only user.
//
// Open and close of all instances are serialised; the other calls of one
// instance are made by one thread.
#pragma once

#include <stdint.h>

#include "board/vpu.h"

// Return codes of venc_open.
constexpr int VENC_ERR_NO_DEVICE = -10000;  // no free device, a device will not open, no memory
constexpr int VENC_ERR_INIT = -10001;       // the driver refused the init command
constexpr int VENC_ERR = -1;
constexpr int VENC_ERR_NULL = -2;

constexpr uint32_t VENC_WORK_SIZE = 0x135000;
// A picture is never placed where less than this would remain up to the ring end.
constexpr uint32_t VENC_RING_TAIL = 0x100000;
constexpr int VENC_POLL_TIMEOUT_MS = 3000;

struct VencParams {
  uint32_t codec_standard;  // VPU_STD_H264, VPU_STD_MPEG4, VPU_STD_H263
  uint32_t width;
  uint32_t height;
  uint32_t frame_rate;
  uint32_t bit_rate;  // kbit/s (1024 bit/s); 0 = constant quantiser
  uint32_t key_interval;
  uint32_t caller_word_a;
  uint32_t caller_word_b;
  int32_t instance_number;
};

// One driver buffer in its three address forms.
struct VencBuffer {
  uint32_t phys;
  uint32_t second;  // the driver's own address
  uint8_t* virt;    // this process's mapping
  uint32_t size;
};

// A place in the output ring, in the three address forms.
struct VencRingPos {
  uint32_t phys;
  uint32_t second;
  uint8_t* virt;
};

struct VencInstance {
  int enc_fd;
  int mgr_fd;
  int device_index;  // entry of the device table
  uint32_t codec_standard;
  uint32_t width;
  uint32_t height;
  uint32_t frame_rate;
  uint32_t bit_rate;
  uint32_t key_interval;
  VencBuffer ring;
  VencBuffer work;
  VencBuffer frames;
  VpuEncInitRecord init;
  VpuEncFrameBufferRecord frame_buffers;
  VpuEncHeaderRecord header;
  VpuEncPictureRecord picture;
  VpuEncResult result;
  VencRingPos ring_base;
  VencRingPos ring_end;
  VencRingPos ring_cur;
  uint32_t slice_size;
  int headers;                // headers produced so far
  uint32_t header_length[2];  // SPS (or sequence header), PPS
  int32_t instance_number;
};

// Where a header goes: a physical address of 0 selects the output ring.
struct VencHeaderRequest {
  uint32_t phys;
  uint32_t second;
  uint32_t size;
  uint8_t* addr;    // out: the header in this process
  uint32_t length;  // out
};

struct VencPictureRequest {
  uint32_t y_phys;
  uint32_t cb_phys;
  uint32_t cr_phys;
  uint32_t change_flags;
  uint32_t new_frame_rate[2];
  uint32_t force_intra;
};

struct VencPictureResult {
  uint8_t* addr;  // the encoded picture in the ring, in this process
  uint32_t size;
  uint32_t reserved[2];
  uint32_t picture_type;  // VPU_PIC_INTRA (0) or VPU_PIC_PREDICTED
};

// The output ring's size for a bit rate, and the slice each picture gets.
uint32_t venc_ring_size(uint32_t bit_rate_kbps);
uint32_t venc_slice_size(uint32_t ring_size);

// 0 with *instance set, or a VENC_ERR_* code (*instance untouched).
int venc_open(const VencParams& params, VencInstance** instance);
int venc_encode_header(VencInstance* instance, VencHeaderRequest* header);
// Starts one picture and returns without waiting for it.
int venc_encode_picture(VencInstance* instance, const VencPictureRequest* request);
// Waits for the picture started last; the motion flag is always written 0.
int venc_get_encoded_picture(VencInstance* instance, VencPictureResult* result, int* motion);
int venc_close(VencInstance* instance);
// Runs one driver command to completion: 0 or -1.
int venc_command(VencInstance* instance, unsigned long command);
// The ring's user-space base (kind 1) or physical base (other kinds).
uintptr_t venc_get_bitstream_addr(const VencInstance* instance, int kind);
// The physical address of a ring address given in this process (kind other
// than 2) or as the driver's address (kind 2).
uint32_t venc_bitstream_phys_addr(const VencInstance* instance, uintptr_t address, int kind);
