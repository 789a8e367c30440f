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
  uint32_t kind;         // +0 2
  uint32_t width_sum;    // +4 sum of the widths of all open instances
  uint32_t height_sum;   // +8 sum of their heights
  uint32_t reserved[3];  // +12 0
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
  int32_t result;           // +0
  uint32_t reserved4;       // +4 0
  uint32_t work_phys;       // +8
  uint32_t work_second;     // +12
  uint32_t reserved16;      // +16 0
  uint32_t codec_standard;  // +20 VPU_STD_*
  uint32_t width;           // +24
  uint32_t height;          // +28
  uint32_t frame_rate;      // +32
  uint32_t bit_rate;        // +36 kbit/s (1024 bit/s); 0 = constant quantiser
  uint32_t key_interval;    // +40
  uint32_t reserved44;      // +44 0
  uint32_t word48;          // +48 1
  uint32_t reserved52[6];   // +52 .. +72 0
  int32_t word76;           // +76 -1
  uint32_t reserved80;      // +80 0
  uint32_t word84;          // +84 2
  uint32_t reserved88[2];   // +88, +92 0
  uint32_t word96;          // +96 1
  uint32_t reserved100[5];  // +100 .. +116 0
  uint32_t caller_word_b;   // +120
  uint32_t reserved124;     // +124 0
  uint32_t caller_word_a;   // +128
  uint32_t ring_phys;       // +132
  uint32_t ring_second;     // +136
  uint32_t ring_size;       // +140
  uint32_t word144;         // +144 0x60
  // +148, +152: on the 32-bit board these held the caller's memcpy and memset
  // addresses. A 64-bit host address does not fit a word and the driver must
  // never call into user space anyway, so they are sent as 0 and ignored.
  uint32_t copy_routine;  // +148 0
  uint32_t fill_routine;  // +152 0
  uint32_t reserved156;   // +156 0
  uint32_t factor_a_out;  // +160 (in the driver's copy) frame-buffer factor A
  uint32_t factor_b_out;  // +164 (in the driver's copy) frame-buffer factor B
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
  int32_t result;   // +0
  uint32_t phys;    // +4
  uint32_t second;  // +8
};
static_assert(sizeof(VpuEncFrameBufferRecord) == 12);

// Header record (command 12).
struct VpuEncHeaderRecord {
  int32_t result;   // +0
  uint32_t type;    // +4 VPU_HEADER_*
  uint32_t size;    // +8 room at the place
  uint32_t phys;    // +12 where the header goes
  uint32_t second;  // +16 the driver's address of that place
};
static_assert(sizeof(VpuEncHeaderRecord) == 20);

// Picture record (commands 13 and 14).
struct VpuEncPictureRecord {
  int32_t result;            // +0
  uint32_t y_phys;           // +4
  uint32_t cb_phys;          // +8
  uint32_t cr_phys;          // +12
  uint32_t force_intra;      // +16 1 = intra picture
  uint32_t reserved20;       // +20 0
  uint32_t quantiser;        // +24 10 with a bit rate, 23 without
  uint32_t out_phys;         // +28 where the picture goes
  uint32_t out_space;        // +32 bytes from there to the ring end
  uint32_t change_flags;     // +36 parameter-change flags
  uint32_t reserved40;       // +40 0
  uint32_t new_frame_rate;   // +44
  uint32_t new_frame_rate2;  // +48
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

// ---- Decoder (/dev/vpu_dec) and the decoder side of the manager ------------------
//
// The decoder works like the encoders: a command is started by its ioctl and
// completes on the device; a completion makes the device readable until its
// result area is read (VPU_DEC_GET_RESULT). The area holds the number of the
// command that completed and one block per kind of command, each behind its
// own result word (0 = success, otherwise the driver's error code). Buffers
// are requested from the device and mapped through it with their physical
// address as offset; the device frees them when it is closed.

// On the manager: the bytes of frame-buffer memory still free (uint32_t out).
constexpr unsigned long VPU_MGR_FREE_MEMORY = 40;

constexpr unsigned long VPU_DEC_INIT = 11;
constexpr unsigned long VPU_DEC_SEQ_HEADER = 12;
constexpr unsigned long VPU_DEC_REG_FRAME_BUFFER = 14;
constexpr unsigned long VPU_DEC_DECODE = 16;
constexpr unsigned long VPU_DEC_BUF_FLAG_CLEAR = 17;
constexpr unsigned long VPU_DEC_FLUSH_OUTPUT = 18;
constexpr unsigned long VPU_DEC_GET_PARAM = 19;
constexpr unsigned long VPU_DEC_SET_PARAM = 20;
constexpr unsigned long VPU_DEC_CLOSE = 22;
constexpr unsigned long VPU_DEC_ALLOC_BUFFER = 23;
constexpr unsigned long VPU_DEC_GET_RESULT = 24;

// Codec numbers of the init record: the player's video codec ids.
constexpr uint32_t VPU_DEC_H264 = 0;
constexpr uint32_t VPU_DEC_MPEG2 = 2;
constexpr uint32_t VPU_DEC_MPEG4 = 3;
constexpr uint32_t VPU_DEC_H263 = 4;
constexpr uint32_t VPU_DEC_DIV3 = 5;
constexpr uint32_t VPU_DEC_AVS = 7;
constexpr uint32_t VPU_DEC_MJPEG = 10;

// Driver error codes (result words).
constexpr int32_t VPU_DEC_ERR_FAILURE = 1;    // the command could not be done
constexpr int32_t VPU_DEC_ERR_PARAM = 2;      // a bad parameter (address, size, codec)
constexpr int32_t VPU_DEC_ERR_STATE = 3;      // not possible in this state (no init, no header)
constexpr int32_t VPU_DEC_ERR_NO_HEADER = 4;  // the bitstream holds no usable sequence header
constexpr int32_t VPU_DEC_ERR_FATAL = 16;     // the engine is lost; only a close helps

// Decoding status of a decode result.
constexpr int32_t VPU_DEC_STATUS_FAILED = 0;      // the picture could not be decoded
constexpr int32_t VPU_DEC_STATUS_SUCCESS = 1;     // a picture was decoded into the decoded index
constexpr int32_t VPU_DEC_STATUS_SKIPPED = 2;     // the frame-skip settings skipped it
constexpr int32_t VPU_DEC_STATUS_NO_PICTURE = 3;  // the data held no picture (headers only, or nothing)
constexpr int32_t VPU_DEC_STATUS_BUF_FULL = 4;    // no free frame buffer: offer the same data again
constexpr int32_t VPU_DEC_STATUS_FIELD = 5;       // one field of a picture

// Frame-skip words of a decode: word 0 VPU_DEC_SKIP_TO_INTRA skips every
// picture up to the next intra picture; word 1 VPU_DEC_SKIP_NON_INTRA decodes
// intra pictures only, VPU_DEC_SKIP_B skips pictures no other refers to.
constexpr uint32_t VPU_DEC_SKIP_TO_INTRA = 0x201;
constexpr uint32_t VPU_DEC_SKIP_NON_INTRA = 1;
constexpr uint32_t VPU_DEC_SKIP_B = 2;

// Picture types of a decode result.
constexpr int32_t VPU_DEC_PIC_I = 0;
constexpr int32_t VPU_DEC_PIC_P = 1;
constexpr int32_t VPU_DEC_PIC_B = 2;

// Buffer request (ioctl 23). Flag 1 asks for the engine's work memory.
struct VpuDecBufferRequest {
  uint32_t size;    // +0 in
  uint32_t flag;    // +4 in
  uint32_t phys;    // +8 out, 0 when the driver has no memory left
  uint32_t second;  // +12 out: the driver's own address of the buffer
};
static_assert(sizeof(VpuDecBufferRequest) == 16);

// Init parameters (command 11).
struct VpuDecInitParams {
  uint32_t codec;             // +0 VPU_DEC_*
  uint32_t bitstream_phys;    // +4
  uint32_t bitstream_second;  // +8
  uint32_t bitstream_size;    // +12
  uint32_t work_phys;         // +16
  uint32_t work_second;       // +20
  uint32_t width;             // +24 the container's picture size (streams without one: MS MPEG-4 v3)
  uint32_t height;            // +28
  uint32_t options;           // +32 bit 0 MPEG-4 deblocking, bit 1 ..., bits 16-27 the caller's
  uint32_t option_words[2];   // +36 the caller's driver option words
  uint32_t extra_option;      // +44
  uint32_t mode_word;         // +48 1 or 2, else 0
  uint32_t user_data_phys;    // +52 0 without user data
  uint32_t avc_phys;          // +56 H.264 slice memory (0x80000 bytes)
  uint32_t reserved[1];       // +60
};
static_assert(sizeof(VpuDecInitParams) == 64);

// Init result block.
struct VpuDecInitResult {
  uint32_t version;         // +0 the engine's version word
  uint32_t codec;           // +4
  uint32_t bitstream_size;  // +8
  uint32_t reserved[19];    // +12
};
static_assert(sizeof(VpuDecInitResult) == 88);

// Sequence header (command 12): the bitstream bytes that hold it.
struct VpuDecSeqHeaderParams {
  uint32_t bitstream_phys;    // +0
  uint32_t bitstream_second;  // +4
  uint32_t length;            // +8
  uint32_t avc_phys;          // +12 H.264 picture memory (0x100000 bytes), may come later as 0
};
static_assert(sizeof(VpuDecSeqHeaderParams) == 16);

// Sequence information. A frame buffer holds the three planes of one picture
// back to back: Y of m_iFrameBufferStride x m_iFrameBufferHeight bytes, then
// Cb and Cr at half the stride and half the height.
struct VpuDecSeqInfo {
  int32_t m_iPicWidth;             // +0 coded size (H.264: in whole macroblocks)
  int32_t m_iPicHeight;            // +4
  int32_t m_iFrameRateRes;         // +8
  int32_t m_iFrameRateDiv;         // +12
  int32_t m_iMinFrameBufferCount;  // +16
  int32_t m_iFrameBufferSize;      // +20 bytes of one frame buffer
  int32_t m_iFrameBufferStride;    // +24 luma line length
  int32_t m_iFrameBufferHeight;    // +28 luma lines
  int32_t m_iFrameBufDelay;        // +32 pictures held for reordering
  int32_t m_iPicCropLeft;          // +36
  int32_t m_iPicCropTop;           // +40
  int32_t m_iPicCropRight;         // +44
  int32_t m_iPicCropBottom;        // +48
  int32_t m_iProfile;              // +52
  int32_t m_iLevel;                // +56
  int32_t m_iInterlace;            // +60
  int32_t m_iAspectRatio;          // +64
  int32_t reserved[11];            // +68
};
static_assert(sizeof(VpuDecSeqInfo) == 112);
static_assert(offsetof(VpuDecSeqInfo, m_iPicCropBottom) == 48);

// Frame-buffer registration (command 14): count buffers of
// m_iFrameBufferSize bytes each, back to back from phys.
struct VpuDecFrameBufferParams {
  uint32_t count;   // +0
  uint32_t phys;    // +4
  uint32_t second;  // +8
  uint32_t size;    // +12 bytes of one buffer
};
static_assert(sizeof(VpuDecFrameBufferParams) == 16);

// Decode (command 16) and flush (command 18, length 0).
struct VpuDecDecodeParams {
  uint32_t bitstream_phys;    // +0
  uint32_t bitstream_second;  // +4
  uint32_t length;            // +8
  uint32_t user_data_phys;    // +12
  uint32_t user_data_second;  // +16
  uint32_t user_data_size;    // +20
  uint32_t skip_mode[2];      // +24 VPU_DEC_SKIP_* words
  uint32_t skip_param;        // +32
};
static_assert(sizeof(VpuDecDecodeParams) == 36);

// Decode result. Indexes are frame-buffer numbers, -1 for none.
struct VpuDecOutputInfo {
  int32_t m_iPicType;           // +0 VPU_DEC_PIC_*
  int32_t m_iDispOutIdx;        // +4 the picture to show now
  int32_t m_iDecodedIdx;        // +8 the picture this data decoded into
  int32_t m_iOutputStatus;      // +12 1: a picture to show
  int32_t m_iDecodingStatus;    // +16 VPU_DEC_STATUS_*
  int32_t m_iInterlacedFrame;   // +20
  int32_t m_iNumOfErrMBs;       // +24
  uint32_t m_DispPhys[3];       // +28 Y, Cb, Cr of the picture to show
  uint32_t m_CurPhys[3];        // +40 Y, Cb, Cr of the decoded picture
  int32_t m_iDispWidth;         // +52
  int32_t m_iDispHeight;        // +56
  int32_t m_iFieldPicture;      // +60 0 for a frame picture
  int32_t m_iTopFieldFirst;     // +64
  int32_t m_iRepeatFirstField;  // +68
  int32_t m_iPictureStructure;  // +72 MPEG-2: 3 frame, 1 and 2 fields
  int32_t m_iFrameRepeat;       // +76
  int32_t m_iConsumedBytes;     // +80
  int32_t reserved[68];         // +84
};
static_assert(sizeof(VpuDecOutputInfo) == 356);
static_assert(offsetof(VpuDecOutputInfo, m_iFieldPicture) == 15 * 4);

// Display-buffer flag clear (command 17).
struct VpuDecIndexParams {
  int32_t index;
};
static_assert(sizeof(VpuDecIndexParams) == 4);

// Get (command 19) and set (command 20) parameters.
struct VpuDecParamWords {
  uint32_t word[3];
};
static_assert(sizeof(VpuDecParamWords) == 12);

// Result area (ioctl 24).
struct VpuDecResultArea {
  uint32_t command;         // +0 the command that completed
  int32_t init_result;      // +4
  VpuDecInitResult init;    // +8
  int32_t seq_result;       // +96
  VpuDecSeqInfo seq;        // +100
  int32_t decode_result;    // +212 decode and flush
  VpuDecOutputInfo decode;  // +216
  int32_t param_result;     // +572 get and set parameters
  VpuDecParamWords param;   // +576
  int32_t other_result;     // +588 frame buffers, flag clear, close
};
static_assert(sizeof(VpuDecResultArea) == 592);
static_assert(offsetof(VpuDecResultArea, decode) == 216);
