// The VPU drivers' ioctl numbers and records, shared by the system's VPU
// interfaces and the emulated VPU of the host board, so the two sides can
// never disagree. Every field is a 32-bit little-endian word in the layout the
// driver of the 32-bit board expects; the records are copied byte for byte.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- Manager (/dev/vpu_mgr) ---------------------------------------------------

constexpr unsigned long VPU_MGR_SET_TOTALS = 10;

// The picture area of all open instances, which the manager uses to scale the
// VPU clock.
struct VpuMgrTotals {
  uint32_t kind;          // +0 2
  uint32_t width_sum;     // +4 sum of the widths of all open instances
  uint32_t height_sum;    // +8 sum of their heights
  uint32_t reserved[3];   // +12 0
};
static_assert(sizeof(VpuMgrTotals) == 24);
static_assert(offsetof(VpuMgrTotals, height_sum) == 8);

// ---- Encoders (/dev/vpu_enc, /dev/vpu_enc2) ------------------------------------

constexpr unsigned long VPU_ENC_INIT = 10;
constexpr unsigned long VPU_ENC_SET_FRAME_BUFFERS = 11;
constexpr unsigned long VPU_ENC_HEADER = 12;
constexpr unsigned long VPU_ENC_PICTURE = 13;
constexpr unsigned long VPU_ENC_CLOSE = 14;
constexpr unsigned long VPU_ENC_ALLOC_BUFFER = 16;
constexpr unsigned long VPU_ENC_GET_RESULT = 20;

// Codec standards of the init record.
constexpr uint32_t VPU_STD_H264 = 0;
constexpr uint32_t VPU_STD_MPEG4 = 3;
constexpr uint32_t VPU_STD_H263 = 4;

// Header types of the header record.
constexpr uint32_t VPU_HEADER_MPEG4_VOL = 0;
constexpr uint32_t VPU_HEADER_H264_SPS = 16;
constexpr uint32_t VPU_HEADER_H264_PPS = 17;

// Buffer request kinds.
constexpr uint32_t VPU_BUFFER_STREAM = 0;  // output ring, frame buffers
constexpr uint32_t VPU_BUFFER_WORK = 1;    // the engine's work memory

// Picture types of the result.
constexpr uint32_t VPU_PIC_INTRA = 0;
constexpr uint32_t VPU_PIC_PREDICTED = 1;

// Result word of a picture the engine holds back instead of producing it now.
constexpr int32_t VPU_RESULT_DELAY_FRAME = -99;

// Buffer request (ioctl 16). A physical address of 0 means the driver has no
// memory left. Buffers map through the encoder device with the physical
// address as offset, and the driver frees them when the device is closed.
struct VpuBufferRequest {
  uint32_t size;    // +0 in
  uint32_t phys;    // +4 out
  uint32_t second;  // +8 out: the driver's own address of the buffer
  uint32_t kind;    // +12 in: VPU_BUFFER_*
};
static_assert(sizeof(VpuBufferRequest) == 16);

// Init record (command 10). The driver answers with its own copy in the
// result area (+4), which the caller keeps in place of what it sent.
struct VpuEncInitRecord {
  int32_t result;              // +0
  uint32_t reserved4;          // +4 0
  uint32_t work_phys;          // +8
  uint32_t work_second;        // +12
  uint32_t reserved16;         // +16 0
  uint32_t codec_standard;     // +20 VPU_STD_*
  uint32_t width;              // +24
  uint32_t height;             // +28
  uint32_t frame_rate;         // +32
  uint32_t bit_rate;           // +36 kbit/s (1024 bit/s); 0 = constant quantiser
  uint32_t key_interval;       // +40
  uint32_t reserved44;         // +44 0
  uint32_t word48;             // +48 1
  uint32_t reserved52[6];      // +52 .. +72 0
  int32_t word76;              // +76 -1
  uint32_t reserved80;         // +80 0
  uint32_t word84;             // +84 2
  uint32_t reserved88[2];      // +88, +92 0
  uint32_t word96;             // +96 1
  uint32_t reserved100[5];     // +100 .. +116 0
  uint32_t caller_word_b;      // +120
  uint32_t reserved124;        // +124 0
  uint32_t caller_word_a;      // +128
  uint32_t ring_phys;          // +132
  uint32_t ring_second;        // +136
  uint32_t ring_size;          // +140
  uint32_t word144;            // +144 0x60
  // +148, +152: on the 32-bit board these held the caller's memcpy and memset
  // addresses. A 64-bit host address does not fit a word and the driver must
  // never call into user space anyway, so they are sent as 0 and ignored.
  uint32_t copy_routine;       // +148 0
  uint32_t fill_routine;       // +152 0
  uint32_t reserved156;        // +156 0
  uint32_t factor_a_out;       // +160 (in the driver's copy) frame-buffer factor A
  uint32_t factor_b_out;       // +164 (in the driver's copy) frame-buffer factor B
};
static_assert(sizeof(VpuEncInitRecord) == 168);
static_assert(offsetof(VpuEncInitRecord, codec_standard) == 20);
static_assert(offsetof(VpuEncInitRecord, word76) == 76);
static_assert(offsetof(VpuEncInitRecord, caller_word_b) == 120);
static_assert(offsetof(VpuEncInitRecord, ring_phys) == 132);
static_assert(offsetof(VpuEncInitRecord, copy_routine) == 148);

// Frame-buffer record (command 11): reference and reconstruction memory of
// factor A x factor B bytes (rounded up to a page).
struct VpuEncFrameBufferRecord {
  int32_t result;    // +0
  uint32_t phys;     // +4
  uint32_t second;   // +8
};
static_assert(sizeof(VpuEncFrameBufferRecord) == 12);

// Header record (command 12).
struct VpuEncHeaderRecord {
  int32_t result;    // +0
  uint32_t type;     // +4 VPU_HEADER_*
  uint32_t size;     // +8 room at the place
  uint32_t phys;     // +12 where the header goes
  uint32_t second;   // +16 the driver's address of that place
};
static_assert(sizeof(VpuEncHeaderRecord) == 20);

// Picture record (commands 13 and 14).
struct VpuEncPictureRecord {
  int32_t result;          // +0
  uint32_t y_phys;         // +4
  uint32_t cb_phys;        // +8
  uint32_t cr_phys;        // +12
  uint32_t force_intra;    // +16 1 = intra picture
  uint32_t reserved20;     // +20 0
  uint32_t quantiser;      // +24 10 with a bit rate, 23 without
  uint32_t out_phys;       // +28 where the picture goes
  uint32_t out_space;      // +32 bytes from there to the ring end
  uint32_t change_flags;   // +36 parameter-change flags
  uint32_t reserved40;     // +40 0
  uint32_t new_frame_rate; // +44
  uint32_t new_frame_rate2;// +48
};
static_assert(sizeof(VpuEncPictureRecord) == 52);

// Result area (ioctl 20), read after every completion. What the words mean
// depends on the completed command: after command 10 the 168 bytes from +4
// are the driver's copy of the init record (so +24 is its codec standard and
// +164/+168 its factor words); after command 13, +24 tells how the picture's
// place is found (0: at picture_phys).
struct VpuEncResult {
  uint32_t command;          // +0 the command that completed
  uint32_t init_head[5];     // +4 .. +23
  uint32_t picture_place;    // +24
  uint32_t init_body[34];    // +28 .. +163
  uint32_t factor_a;         // +164
  uint32_t factor_b;         // +168
  uint32_t reserved172[2];   // +172, +176
  uint32_t header_length;    // +180
  uint32_t reserved184[24];  // +184 .. +279
  uint32_t picture_phys;     // +280
  uint32_t reserved284;      // +284
  uint32_t picture_size;     // +288
  uint32_t picture_type;     // +292 VPU_PIC_*
  uint32_t reserved296[6];   // +296 .. +319
};
static_assert(sizeof(VpuEncResult) == 320);
constexpr size_t kVpuEncResultInitOffset = 4;
static_assert(offsetof(VpuEncResult, picture_place) == 24);
static_assert(offsetof(VpuEncResult, factor_a) == kVpuEncResultInitOffset + offsetof(VpuEncInitRecord, factor_a_out));
static_assert(offsetof(VpuEncResult, factor_b) == kVpuEncResultInitOffset + offsetof(VpuEncInitRecord, factor_b_out));
static_assert(offsetof(VpuEncResult, header_length) == 180);
static_assert(offsetof(VpuEncResult, picture_phys) == 280);
static_assert(offsetof(VpuEncResult, picture_size) == 288);
static_assert(offsetof(VpuEncResult, picture_type) == 292);
