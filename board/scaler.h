// Memory-to-memory picture engines of the board: the scalers (/dev/scaler,
// /dev/scaler1) and the graphic engine (/dev/graphic).
//
// A job is one ioctl with a record that names physical plane addresses; the
// engine works on the physical memory and signals completion through poll
// (POLLIN when done, POLLERR when the job failed). Both sides include this
// header, so the records and codes below are the one definition.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board::scaler {

constexpr unsigned long kScalerRun = 1;        // ScalerJob on /dev/scaler, /dev/scaler1
constexpr unsigned long kGraphicRun = 1;       // GraphicJob on /dev/graphic
constexpr unsigned long kGraphicConvert = 32;  // GraphicJob: conversion only (operation ignored)

// A job record whose first word is kCompletionPoll completes through poll.
constexpr int32_t kCompletionPoll = 1;

// Picture formats, shared by the scaler and the graphic engine.
//
//  code | layout
//  -----+--------------------------------------------------------------------
//   0   | YUV 4:2:2 planar: Y (w x h), Cb and Cr (w/2 x h each) at the
//       | record's three plane addresses.            (display buffers)
//   3   | YUV 4:2:0 planar: Y (w x h), Cb and Cr (w/2 x h/2 each) at the
//       | record's three plane addresses.            (camera frames)
//   5   | YUV 4:2:0 planar as the video decoder leaves its pictures: Y
//       | (w x h), Cb and Cr (w/2 x h/2 each) at the record's three plane
//       | addresses.                                 (decoded frames)
//   9   | YUV 4:2:2 planar, contiguous: the planes follow each other from the
//       | Y address (Cb at Y + w*h, Cr at Cb + w*h/2); the U and V addresses
//       | are not read. This is the layout the overlay shows as "422P".
//  18   | RGB565 packed, one plane at the Y address (2 bytes a pixel).
//
// Widths and heights are the frame sizes of the record (lines are w bytes of
// luma, w/2 of each chroma plane). Any other code fails the ioctl (EINVAL).
constexpr int32_t kFormatYuv422 = 0;
constexpr int32_t kFormatYuv420 = 3;
constexpr int32_t kFormatDecodedYuv420 = 5;
constexpr int32_t kFormatYuv422Contiguous = 9;
constexpr int32_t kFormatRgb565 = 18;

// Graphic-engine operations: how the source crop is turned before it is
// scaled into the destination. Codes 5 and 7 turn by a quarter, so the
// destination width and height of the record are those of the turned picture.
//
//  code | operation
//  -----+---------------------------------------------
//   0   | none (scale and convert only)
//   2   | mirror left-right
//   3   | mirror top-bottom
//   4   | rotate 180 degrees
//   5   | rotate 90 degrees clockwise
//   6   | none (as 0)
//   7   | rotate 270 degrees clockwise (90 counter-clockwise)
//
// Code 1 and codes above 7 fail the ioctl (EINVAL).
constexpr int32_t kOpNone = 0;
constexpr int32_t kOpMirrorH = 2;
constexpr int32_t kOpMirrorV = 3;
constexpr int32_t kOpRotate180 = 4;
constexpr int32_t kOpRotate90 = 5;
constexpr int32_t kOpNone6 = 6;
constexpr int32_t kOpRotate270 = 7;

// Scaler job: the source crop [left, right) x [top, bottom) of the source
// frame is scaled to the destination crop of the destination frame.
struct ScalerJob {
  int32_t completion;             // 0: kCompletionPoll
  int32_t src_y, src_u, src_v;    // 4, 8, 12
  int32_t src_format;             // 16
  int32_t src_width, src_height;  // 20, 24
  int32_t src_left, src_top;      // 28, 32
  int32_t src_right, src_bottom;  // 36, 40
  int32_t dst_y, dst_u, dst_v;    // 44, 48, 52
  int32_t dst_format;             // 56
  int32_t dst_width, dst_height;  // 60, 64
  int32_t dst_left, dst_top;      // 68, 72
  int32_t dst_right, dst_bottom;  // 76, 80
  int32_t reserved[3];            // 84, 88, 92
};
static_assert(sizeof(ScalerJob) == 96);
static_assert(offsetof(ScalerJob, dst_y) == 44);
static_assert(offsetof(ScalerJob, dst_bottom) == 80);

// Graphic-engine job: the source crop (x, y, width, height) of the source
// frame is turned by the operation and scaled to fill the destination frame
// from (dst_x, dst_y) to its right and bottom edges.
struct GraphicJob {
  int32_t completion;           // 0: kCompletionPoll
  int32_t src_y, src_u, src_v;  // 4, 8, 12
  int32_t src_format;           // 16
  int32_t reserved20, reserved24;
  int32_t src_width, src_height;  // 28, 32
  uint8_t src_flags;              // 36: 0
  uint8_t reserved37[3];
  int32_t crop_x, crop_y, crop_width, crop_height;  // 40 .. 52
  int32_t dst_y, dst_u, dst_v;                      // 56, 60, 64
  int32_t dst_format;                               // 68
  int32_t reserved72, reserved76;
  int32_t dst_width, dst_height;  // 80, 84
  int32_t dst_x, dst_y_pos;       // 88, 92
  int32_t operation;              // 96
  int32_t reserved100;
};
static_assert(sizeof(GraphicJob) == 104);
static_assert(offsetof(GraphicJob, crop_x) == 40);
static_assert(offsetof(GraphicJob, dst_y) == 56);
static_assert(offsetof(GraphicJob, dst_width) == 80);
static_assert(offsetof(GraphicJob, operation) == 96);

// The time a helper waits for a job's completion.
constexpr int kJobTimeoutMs = 400;

}  // namespace board::scaler
