/*
 * Passes elements through a ring of nodes allocated once, storing at last and taking from first,
 * so the oldest leaves first. A node's data pointer doubles as its occupancy mark, which tells
 * full from empty when first and last meet; a null element would therefore stall the reader.
 * Initialise before sharing the queue, and deinitialise only after its last user is done.
 */
#include "omx/omx_queue.h"

#include <stdlib.h>

#include "omx/omx_log.h"

int queue_init(queue_t* q) {
  qelem_t* nodes[QUEUE_NODE_COUNT];
  for (int i = 0; i < QUEUE_NODE_COUNT; ++i) {
    nodes[i] = static_cast<qelem_t*>(calloc(1, sizeof(qelem_t)));
    if (!nodes[i]) {
      while (i-- > 0) free(nodes[i]);
      return -1;
    }
  }
  if (pthread_mutex_init(&q->mutex, nullptr) != 0) {
    for (qelem_t* node : nodes) free(node);
    return -1;
  }
  // Node 38 links to (38 + 1) % 39 = 0, which closes the ring.
  for (int i = 0; i < QUEUE_NODE_COUNT; ++i) nodes[i]->q_forw = nodes[(i + 1) % QUEUE_NODE_COUNT];
  q->first = q->last = nodes[0];
  q->nelem = 0;
  q->nnodes = 0;
  return 0;
}

void queue_deinit(queue_t* q) {
  pthread_mutex_lock(&q->mutex);
  qelem_t* node = q->first;
  // The count ends the walk, because a closed ring has no null link.
  for (int i = 0; i < QUEUE_NODE_COUNT && node; ++i) {
    qelem_t* next = node->q_forw;
    free(node);
    node = next;
  }
  q->first = q->last = nullptr;
  q->nelem = 0;
  pthread_mutex_unlock(&q->mutex);
  pthread_mutex_destroy(&q->mutex);
}

int queue(queue_t* q, void* data) {
  pthread_mutex_lock(&q->mutex);
  if (q->last->data != nullptr) {
    pthread_mutex_unlock(&q->mutex);
    fprintf(stderr, "[%s] [%d] queue error!!\n", "queue", __LINE__);
    return -1;
  }
  // With 38 elements held this prints, yet the 39th is still stored; only the check above refuses.
  if (q->nelem > QUEUE_NODE_COUNT - 2)
    fprintf(stderr, "[%s] [%d] \n---------- queue full!!! ----------\n", "queue", __LINE__);
  q->last->data = data;
  q->last = q->last->q_forw;
  q->nelem++;
  pthread_mutex_unlock(&q->mutex);
  return 0;
}

void* dequeue(queue_t* q) {
  pthread_mutex_lock(&q->mutex);
  void* data = q->first->data;
  if (data) {
    q->first->data = nullptr;
    q->first = q->first->q_forw;
    q->nelem--;
  }
  pthread_mutex_unlock(&q->mutex);
  return data;
}

int32_t getquenelem(queue_t* q) {
  pthread_mutex_lock(&q->mutex);
  int32_t n = q->nelem;
  pthread_mutex_unlock(&q->mutex);
  return n;
}

queue_t* queue_new() {
  queue_t* q = static_cast<queue_t*>(calloc(1, sizeof(queue_t)));
  if (q && queue_init(q) != 0) {
    free(q);
    q = nullptr;
  }
  return q;
}

void queue_delete(queue_t* q) {
  if (!q) return;
  queue_deinit(q);
  free(q);
}
