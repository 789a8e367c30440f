// Timestamp reorder of a video decoder and the frame-timing records of
// program and transport streams.
//
// A decoder takes samples in stream order and gives pictures back in display
// order; the table keeps the information of each sample in flight, keyed by
// the decoder's buffer key, and hands it back with the picture. No lock: the
// table and the process-wide records belong to the one video decoder thread.
#pragma once

#include <stdint.h>

constexpr int CDK_PTS_SLOTS = 32;

// The sample information the caller fills (7 words).
struct cdk_pts_sample_t {
  int32_t frame_kind;
  int32_t timestamp;  // ms
  int32_t secondary;  // secondary time
  int32_t carry3;
  int32_t carry4;
  int32_t repeat;  // repeat count in half frame periods
  int32_t carry6;
};
static_assert(sizeof(cdk_pts_sample_t) == 28);

struct cdk_pts_table_t {
  int32_t mode;  // 1: output timestamps come from the input-order ring
  int32_t codec_id;
  int32_t container;  // 4 and 5 smooth the timestamps
  int32_t held;
  int32_t keys[CDK_PTS_SLOTS];               // -1 for an empty slot
  cdk_pts_sample_t* records[CDK_PTS_SLOTS];  // a permutation of the caller's records
  int32_t ring_write;
  int32_t ring_read;
  int32_t ring[CDK_PTS_SLOTS];
  cdk_pts_sample_t* storage;  // the caller's 32 records (operation 0)
};

// Request record.
struct cdk_pts_request_t {
  int32_t key;
  int32_t codec_id;
  int32_t mode;
  int32_t container;
  // Thousandths of frames per second; in an insert for the codecs that carry
  // it, a numerator in the low 16 bits and the denominator minus 1 above.
  int32_t frame_rate;
};

enum : int32_t {
  CDK_PTS_INIT = 0,
  CDK_PTS_INSERT = 1,
  CDK_PTS_POP = 2,
  CDK_PTS_RESET = 3,
};

// arg: operation 0: the caller's array of CDK_PTS_SLOTS records; operation 1:
// the sample (cdk_pts_sample_t*); operation 2: the output slot
// (cdk_pts_sample_t**, receives the record or null); operation 3: unused.
// Insert gives the held count, -1 when the table overflowed (it is emptied),
// or in mode 1 with a key of 0 or more the ring index written.
int32_t cdk_pts_reorder(int32_t op, cdk_pts_table_t* table, void* arg, cdk_pts_request_t* req);
// Moves the held slots to the front in order; the held count.
int32_t cdk_pts_reorder_front(cdk_pts_table_t* table);

// Frame timing of program streams (container type 4).
void cdk_vtime_init(int32_t frame_rate);
int32_t cdk_vtime_get();
void cdk_vtime_set(int32_t time);
int32_t cdk_vtime_get_period();
int32_t cdk_vtime_get_count();
void cdk_vtime_set_count(int32_t count);
// Frame timing of transport streams (container type 5).
void cdk_atime_init(int32_t frame_rate);

// Frame period in ms for a rate in thousandths of frames per second; 0 for a
// rate that is not above 0.
int32_t cdk_frame_period_ms(int32_t frame_rate);
