/*
 * Keeps a ring in one heap array: push writes at write_index, pop reads at read_index, and both
 * wrap to 0 at max_size. The indices are equal both when the ring is empty and when it is full, so
 * count alone tells these apart. A handle comes from index_queue_init and is dead once
 * index_queue_deinit has freed it.
 */
#include "player/components/index_queue.h"

#include <stdio.h>
#include <stdlib.h>

#define IQ_LOG(...)                                    \
  do {                                                 \
    fprintf(stderr, "[%s] [%d] ", __func__, __LINE__); \
    fprintf(stderr, __VA_ARGS__);                      \
  } while (0)

index_queue* index_queue_init(int32_t max_size) {
  index_queue* q = static_cast<index_queue*>(calloc(1, sizeof(index_queue)));
  if (!q) {
    IQ_LOG("Handle Allocation Failed!\n");
    return nullptr;
  }
  // The sign is tested before the cast, since a negative capacity would turn into a huge size_t.
  q->data = max_size > 0 ? static_cast<int32_t*>(calloc(static_cast<size_t>(max_size), sizeof(int32_t))) : nullptr;
  if (!q->data) {
    IQ_LOG("Data Allocation Failed!, max_size:%d\n", max_size);
    free(q);
    return nullptr;
  }
  q->max_size = max_size;
  return q;
}

int32_t index_queue_deinit(index_queue* q) {
  if (!q) {
    IQ_LOG("Handle is invalied\n");
    return -1;
  }
  free(q->data);
  free(q);
  return 0;
}

int32_t index_queue_reset(index_queue* q) {
  if (!q) {
    IQ_LOG("Handle is invalied\n");
    return -1;
  }
  q->count = q->read_index = q->write_index = 0;
  return 0;
}

int32_t index_queue_push(index_queue* q, int32_t value) {
  if (!q) {
    IQ_LOG("Handle is invalied\n");
    return -1;
  }
  // Overwriting would lose the oldest value and make the count lie.
  if (q->count >= q->max_size) {
    IQ_LOG("queue full, max_size:%d\n", q->max_size);
    return -1;
  }
  q->data[q->write_index] = value;
  // With max_size 3, a write at index 2 moves on to (2 + 1) % 3 = 0.
  q->write_index = (q->write_index + 1) % q->max_size;
  ++q->count;
  return 0;
}

int32_t index_queue_pop(index_queue* q, int32_t* out) {
  if (!q) {
    IQ_LOG("Handle is invalied\n");
    return -1;
  }
  if (q->count <= 0) return -1;
  // A null out drops the oldest value unread.
  if (out) *out = q->data[q->read_index];
  q->read_index = (q->read_index + 1) % q->max_size;
  --q->count;
  return 0;
}

int32_t index_queue_num_of_data(index_queue* q) {
  if (!q) {
    IQ_LOG("Handle is invalied\n");
    return -1;
  }
  return q->count;
}
