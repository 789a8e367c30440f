// The framework's ring queue: a fixed ring of 39 nodes holding non-null
// element pointers, safe for any number of threads.
#pragma once

#include <pthread.h>
#include <stdint.h>

constexpr int QUEUE_NODE_COUNT = 39;

struct qelem_t {
  qelem_t* q_forw;
  void* data;  // null: the node is free
};

struct queue_t {
  qelem_t* first;  // node holding the oldest element
  qelem_t* last;   // node receiving the next element
  int32_t nelem;
  int32_t nnodes;  // unused by the operations (0)
  pthread_mutex_t mutex;
};

// 0, or -1 when the nodes cannot be allocated or the mutex initialised.
int queue_init(queue_t* queue);
// Frees the nodes; elements still held stay their owners'.
void queue_deinit(queue_t* queue);
// Appends an element: 0 when stored, -1 when the ring is full and the element
// was not stored (the caller still owns it and must act on it).
int queue(queue_t* queue, void* data);
// The oldest element, or null when the queue is empty.
void* dequeue(queue_t* queue);
// Elements held, read under the queue's mutex.
int32_t getquenelem(queue_t* queue);

// A zeroed, initialised heap queue, or null; queue_delete deinitialises and
// frees it (null is ignored).
queue_t* queue_new();
void queue_delete(queue_t* queue);
