// A fixed-capacity FIFO of 32-bit integers without a lock: each queue has one
// user thread (the demuxer's splitter for its frame times, the video decoder
// for the display buffers it still holds).
#pragma once

#include <stdint.h>

struct index_queue {
  int32_t* data;
  int32_t read_index;
  int32_t write_index;
  int32_t count;
  int32_t max_size;
};

// A zeroed queue of max_size values, or null (logged) when out of memory or
// for a capacity below 1.
index_queue* index_queue_init(int32_t max_size);
int32_t index_queue_deinit(index_queue* q);
int32_t index_queue_reset(index_queue* q);
// 0, or -1 for a full queue (the value is refused: nothing queued is lost).
int32_t index_queue_push(index_queue* q, int32_t value);
// 0 with the oldest value in *out, or -1 when empty (*out untouched).
int32_t index_queue_pop(index_queue* q, int32_t* out);
int32_t index_queue_num_of_data(index_queue* q);
