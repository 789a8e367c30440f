/*
 * Passes messages between threads through linked lists, each guarded by its own mutex. A message
 * is stamped with the current sender id when it is built, linked in by link_message, and unlinked
 * by ZEL_Message_Queue_Pop. The popping thread then runs ZEL_Message_Call_Reply and finally
 * ZEL_Message_Free. The six static queues need ZEL_Message_Queue_Create_All before their first
 * use, while the semaphores exist only between ZEL_Message_Queue_Init and
 * ZEL_Message_Queue_Deinit. Init resets the sender id to 0, so ZEL_Message_Set_Sender_Id has to
 * follow it.
 */
#include "platform/zel_message.h"

#include <stdlib.h>

namespace {

// Written at start-up before the worker threads exist, read by every sender.
std::atomic<int32_t> g_sender_id{0};
// Kept apart from the current id, so that clearing the current id to 0 does not lose the program's
// choice.
std::atomic<int32_t> g_program_sender_id{ZEL_SENDER_ID_RECORDER};

// The recorder's six queues, in id order (index = id - 1).
ZEL_Message_Queue g_queues[6];
ZEL_Message_Queue* g_ui_queue = nullptr;
ZEL_Message_Queue* g_camera_queue = nullptr;
ZEL_Message_Queue* g_gsensor_queue = nullptr;
ZEL_Message_Queue* g_gps_queue = nullptr;
ZEL_Message_Queue* g_etc_queue = nullptr;
ZEL_Message_Queue* g_audio_queue = nullptr;
// Owns its heap semaphores; a slot is null outside the span from init to deinit.
zel_sem_t* g_sync_sems[ZEL_MESSAGE_SYNC_SEMS] = {};

// When no record can be allocated the result is null and the payload is untouched, so it still
// belongs to the caller.
ZEL_Message* new_message(int32_t type, int32_t msg_class, int32_t payload_owned, int32_t payload_size, void* payload,
                         ZEL_Message_Reply_Callback reply_callback) {
  ZEL_Message* m = ZEL_Message_Alloc();
  if (!m) return nullptr;
  // The id is fixed here, not at the push, so a later change of the sender id does not alter
  // messages already built. Push-unique compares this stamp.
  m->sender_id = g_sender_id.load(std::memory_order_relaxed);
  m->type = type;
  m->msg_class = msg_class;
  m->payload_owned = payload_owned;
  m->payload_size = payload_size;
  m->payload = payload;
  m->reply_callback = reply_callback;
  return m;
}

// After this the caller's message pointer is dead, so a sender that gets -1 must not touch or free
// the message again.
int32_t refuse(ZEL_Message* message) {
  ZEL_Message_Drop(message);
  return -1;
}

enum class Place { back, front };

// One hold of the mutex decides and links, so a refused message is never
// half-linked and a duplicate cannot slip in between the search and the append.
int32_t link_message(ZEL_Message_Queue* queue, ZEL_Message* message, Place place, bool unique) {
  if (!message) return -1;
  if (!queue) return refuse(message);
  // Allocated before the lock is taken, so that other threads do not wait on the allocator.
  auto* node = static_cast<ZEL_Message_Node*>(malloc(sizeof(ZEL_Message_Node)));
  if (!node) return refuse(message);
  node->message = message;
  node->next = nullptr;

  pthread_mutex_lock(&queue->mutex);
  int32_t count = queue->count.load(std::memory_order_relaxed);
  // With 999 messages queued one more is accepted and the push returns 1000; the next one is
  // refused.
  bool refused = count >= ZEL_MESSAGE_QUEUE_LIMIT;
  if (!refused && unique) {
    // Only type and sender id count as identity. A message with a different payload is still a
    // duplicate, and the one already queued is kept.
    for (ZEL_Message_Node* n = queue->head; n; n = n->next) {
      if (n->message->type == message->type && n->message->sender_id == message->sender_id) {
        refused = true;
        break;
      }
    }
  }
  // The node was never linked, so it can be freed after the unlock without another thread seeing
  // it.
  if (refused) {
    pthread_mutex_unlock(&queue->mutex);
    free(node);
    return refuse(message);
  }
  // In an empty queue the node is both ends, whichever place was asked for. The branches below can
  // therefore rely on head and tail being non-null.
  if (count == 0) {
    queue->head = node;
    queue->tail = node;
  } else if (place == Place::back) {
    queue->tail->next = node;
    queue->tail = node;
  } else {
    node->next = queue->head;
    queue->head = node;
  }
  // Relaxed order is enough because the mutex orders the list itself; the atomic only makes the
  // unlocked read in ZEL_Message_Queue_Count well defined.
  queue->count.store(count + 1, std::memory_order_relaxed);
  pthread_mutex_unlock(&queue->mutex);
  // Computed from the local count, since a consumer may have popped and freed the message as soon
  // as the mutex was released.
  return count + 1;
}

}  // namespace

// ---- Message record ---------------------------------------------------------

ZEL_Message* ZEL_Message_Alloc() { return static_cast<ZEL_Message*>(calloc(1, sizeof(ZEL_Message))); }

ZEL_Message* ZEL_Message_New_Request(int32_t type, int32_t msg_class, int32_t payload_owned, int32_t payload_size,
                                     void* payload, ZEL_Message_Reply_Callback reply_callback) {
  return new_message(type, msg_class, payload_owned, payload_size, payload, reply_callback);
}
ZEL_Message* ZEL_Message_New_Reply(int32_t type, int32_t msg_class, int32_t payload_owned, int32_t payload_size,
                                   void* payload, ZEL_Message_Reply_Callback reply_callback) {
  return new_message(type, msg_class, payload_owned, payload_size, payload, reply_callback);
}
ZEL_Message* ZEL_Message_New_Audio(int32_t type, int32_t msg_class, int32_t payload_owned, int32_t payload_size,
                                   void* payload, ZEL_Message_Reply_Callback reply_callback) {
  return new_message(type, msg_class, payload_owned, payload_size, payload, reply_callback);
}
ZEL_Message* ZEL_Message_New_ETC(int32_t type, int32_t msg_class, int32_t payload_owned, int32_t payload_size,
                                 void* payload, ZEL_Message_Reply_Callback reply_callback) {
  return new_message(type, msg_class, payload_owned, payload_size, payload, reply_callback);
}
ZEL_Message* ZEL_Message_New_GPS(int32_t type, int32_t msg_class, int32_t payload_owned, int32_t payload_size,
                                 void* payload, ZEL_Message_Reply_Callback reply_callback) {
  return new_message(type, msg_class, payload_owned, payload_size, payload, reply_callback);
}
ZEL_Message* ZEL_Message_New_GSensor(int32_t type, int32_t msg_class, int32_t payload_owned, int32_t payload_size,
                                     void* payload, ZEL_Message_Reply_Callback reply_callback) {
  return new_message(type, msg_class, payload_owned, payload_size, payload, reply_callback);
}

// The payload goes only if the flag is exactly 1, the size is positive and the pointer is set; it
// must come from malloc. With flag 0 the payload survives this call, which is why the reply
// callback has to run first.
void ZEL_Message_Free(ZEL_Message* message) {
  if (!message) return;
  if (message->payload_owned == 1 && message->payload_size > 0 && message->payload) free(message->payload);
  free(message);
}

void ZEL_Message_Call_Reply(ZEL_Message* message) {
  if (!message || !message->reply_callback) return;
  // An owned payload is withheld and the callback gets null, because ZEL_Message_Free is about to
  // free it and the callback would be left with a dead pointer.
  bool hand_over = message->payload_owned == 0 && message->payload_size >= 1;
  message->reply_callback(hand_over ? message->payload : nullptr);
}

void ZEL_Message_Drop(ZEL_Message* message) {
  if (!message) return;
  // Turns a payload meant for the callback into an owned one. A message with flag 0 and size 16
  // becomes flag 1 here, so ZEL_Message_Free releases those 16 bytes too.
  if (message->payload_size > 0 && message->payload) message->payload_owned = 1;
  ZEL_Message_Free(message);
}

void ZEL_Message_Set_Program_Sender_Id(int32_t id) { g_program_sender_id.store(id, std::memory_order_relaxed); }

// Until this runs, and again after an init, deinit or clear, new messages are stamped with 0.
int32_t ZEL_Message_Set_Sender_Id(int32_t ignored) {
  g_sender_id.store(g_program_sender_id.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return ignored;
}

int32_t ZEL_Message_Get_Sender_Id() { return g_sender_id.load(std::memory_order_relaxed); }

void ZEL_Message_Clear_Sender_Id() { g_sender_id.store(0, std::memory_order_relaxed); }

// ---- Queue objects ------------------------------------------------------------

int ZEL_Message_Queue_Setup(ZEL_Message_Queue* queue, int32_t queue_id) {
  if (!queue) return -1;
  int r = pthread_mutex_init(&queue->mutex, nullptr);
  // The fields are set even when the mutex initialisation failed; only the return value tells. Old
  // nodes are forgotten, not freed, so a queue in use must be drained before it is set up again.
  queue->count.store(0, std::memory_order_relaxed);
  queue->queue_id = queue_id;
  queue->head = nullptr;
  queue->tail = nullptr;
  return r;
}

// Each pop locks for itself, so other threads may push in between; the loop ends the first time it
// finds the queue empty. Reply callbacks are not run. A null queue gives 0.
int32_t ZEL_Message_Queue_Drain(ZEL_Message_Queue* queue) {
  int32_t dropped = 0;
  while (ZEL_Message* m = ZEL_Message_Queue_Pop(queue)) {
    ZEL_Message_Drop(m);
    dropped++;
  }
  return dropped;
}

int ZEL_Message_Queue_Teardown(ZEL_Message_Queue* queue) {
  if (!queue) return -1;
  return pthread_mutex_destroy(&queue->mutex);
}

// ---- Queue operations ---------------------------------------------------------

int32_t ZEL_Message_Queue_Push(ZEL_Message_Queue* queue, ZEL_Message* message) {
  return link_message(queue, message, Place::back, false);
}

int32_t ZEL_Message_Queue_Push_Back(ZEL_Message_Queue* queue, ZEL_Message* message) {
  return link_message(queue, message, Place::back, false);
}

int32_t ZEL_Message_Queue_Push_Unique(ZEL_Message_Queue* queue, ZEL_Message* message) {
  return link_message(queue, message, Place::back, true);
}

// Messages pushed to the front come out in reverse: push A, then B, and B is popped first.
int32_t ZEL_Message_Queue_Push_Front(ZEL_Message_Queue* queue, ZEL_Message* message) {
  return link_message(queue, message, Place::front, false);
}

ZEL_Message* ZEL_Message_Queue_Pop(ZEL_Message_Queue* queue) {
  if (!queue) return nullptr;
  pthread_mutex_lock(&queue->mutex);
  int32_t count = queue->count.load(std::memory_order_relaxed);
  if (count <= 0 || !queue->head) {
    pthread_mutex_unlock(&queue->mutex);
    return nullptr;
  }
  ZEL_Message_Node* node = queue->head;
  queue->head = node->next;
  // The last node is leaving, so tail must be cleared with it, or it would point at the node freed
  // below.
  if (!queue->head) {
    queue->tail = nullptr;
    count = 0;
  } else {
    count--;
  }
  queue->count.store(count, std::memory_order_relaxed);
  pthread_mutex_unlock(&queue->mutex);
  // Once unlinked the node is visible to this thread alone, so it is read and freed outside the
  // lock.
  ZEL_Message* message = node->message;
  free(node);
  return message;
}

// The value may be out of date by the time it is used; only the result of a pop tells for sure
// whether there was a message.
int32_t ZEL_Message_Queue_Count(ZEL_Message_Queue* queue) {
  return queue ? queue->count.load(std::memory_order_relaxed) : 0;
}

// The mutex is not recursive on Linux: a thread that holds it must not push to, pop from or drain
// the same queue, or it waits for itself. Reading the count is fine.
int ZEL_Message_Queue_Lock(ZEL_Message_Queue* queue) { return queue ? pthread_mutex_lock(&queue->mutex) : -1; }
int ZEL_Message_Queue_Unlock(ZEL_Message_Queue* queue) { return queue ? pthread_mutex_unlock(&queue->mutex) : -1; }

// ---- The recorder's six queues ------------------------------------------------

int ZEL_Message_Queue_Create_All() {
  int r = 0;
  for (int i = 0; i < 6; i++) r = ZEL_Message_Queue_Setup(&g_queues[i], i + 1);
  return r;
}

int ZEL_Message_Queue_Init() {
  g_sender_id.store(0, std::memory_order_relaxed);
  g_ui_queue = ZEL_Message_Queue_Get_UI();
  g_camera_queue = ZEL_Message_Queue_Get_Camera();
  g_gsensor_queue = ZEL_Message_Queue_Get_GSensor();
  g_gps_queue = ZEL_Message_Queue_Get_GPS();
  g_etc_queue = ZEL_Message_Queue_Get_ETC();
  g_audio_queue = ZEL_Message_Queue_Get_Audio();
  int r = 0;
  // Taken by reference, so that assigning sem changes the slot in the array.
  for (zel_sem_t*& sem : g_sync_sems) {
    if (sem) {  // a second init without deinit: start afresh, leak nothing
      zel_sem_deinit(sem);
      free(sem);
    }
    sem = static_cast<zel_sem_t*>(calloc(1, sizeof(zel_sem_t)));
    // The semaphores made so far stay in their slots, and ZEL_Message_Queue_Deinit can still
    // release them because it skips null slots.
    if (!sem) return -1;
    r = zel_sem_init(sem, 0);
  }
  return r;
}

void ZEL_Message_Queue_Deinit() {
  g_sender_id.store(0, std::memory_order_relaxed);
  g_ui_queue = nullptr;
  g_camera_queue = nullptr;
  for (zel_sem_t*& sem : g_sync_sems) {
    if (!sem) continue;
    zel_sem_deinit(sem);
    free(sem);
    // Makes a second deinit harmless and lets ZEL_Message_Get_Sync_Sem answer null.
    sem = nullptr;
  }
}

// Touches only the mutexes: messages still queued are not freed, so drain the queues first and
// stop every thread that uses them.
void ZEL_Message_Queue_Destroy_All() {
  for (ZEL_Message_Queue& q : g_queues) ZEL_Message_Queue_Teardown(&q);
}

// The getters return fixed addresses in g_queues, for example index 1 for the UI queue with id 2.
// They are never null, even before the mutexes are set up.
ZEL_Message_Queue* ZEL_Message_Queue_Get_Camera() { return &g_queues[ZEL_MESSAGE_QUEUE_CAMERA - 1]; }
ZEL_Message_Queue* ZEL_Message_Queue_Get_UI() { return &g_queues[ZEL_MESSAGE_QUEUE_UI - 1]; }
ZEL_Message_Queue* ZEL_Message_Queue_Get_GSensor() { return &g_queues[ZEL_MESSAGE_QUEUE_GSENSOR - 1]; }
ZEL_Message_Queue* ZEL_Message_Queue_Get_GPS() { return &g_queues[ZEL_MESSAGE_QUEUE_GPS - 1]; }
ZEL_Message_Queue* ZEL_Message_Queue_Get_ETC() { return &g_queues[ZEL_MESSAGE_QUEUE_ETC - 1]; }
ZEL_Message_Queue* ZEL_Message_Queue_Get_Audio() { return &g_queues[ZEL_MESSAGE_QUEUE_AUDIO - 1]; }

int32_t ZEL_Message_Queue_Camera_Count() { return ZEL_Message_Queue_Count(ZEL_Message_Queue_Get_Camera()); }
ZEL_Message* ZEL_Message_Queue_Camera_Pop() { return ZEL_Message_Queue_Pop(ZEL_Message_Queue_Get_Camera()); }
int32_t ZEL_Message_Queue_UI_Count() { return ZEL_Message_Queue_Count(ZEL_Message_Queue_Get_UI()); }
ZEL_Message* ZEL_Message_Queue_UI_Pop() { return ZEL_Message_Queue_Pop(ZEL_Message_Queue_Get_UI()); }
int32_t ZEL_Message_Queue_GSensor_Count() { return ZEL_Message_Queue_Count(ZEL_Message_Queue_Get_GSensor()); }
ZEL_Message* ZEL_Message_Queue_GSensor_Pop() { return ZEL_Message_Queue_Pop(ZEL_Message_Queue_Get_GSensor()); }
int32_t ZEL_Message_Queue_GPS_Count() { return ZEL_Message_Queue_Count(ZEL_Message_Queue_Get_GPS()); }
ZEL_Message* ZEL_Message_Queue_GPS_Pop() { return ZEL_Message_Queue_Pop(ZEL_Message_Queue_Get_GPS()); }
int32_t ZEL_Message_Queue_ETC_Count() { return ZEL_Message_Queue_Count(ZEL_Message_Queue_Get_ETC()); }
ZEL_Message* ZEL_Message_Queue_ETC_Pop() { return ZEL_Message_Queue_Pop(ZEL_Message_Queue_Get_ETC()); }
int32_t ZEL_Message_Queue_Audio_Count() { return ZEL_Message_Queue_Count(ZEL_Message_Queue_Get_Audio()); }
ZEL_Message* ZEL_Message_Queue_Audio_Pop() { return ZEL_Message_Queue_Pop(ZEL_Message_Queue_Get_Audio()); }

// The pointer stays owned by the array and dies with the next init or deinit.
zel_sem_t* ZEL_Message_Get_Sync_Sem(int index) {
  if (index < 0 || index >= ZEL_MESSAGE_SYNC_SEMS) return nullptr;
  return g_sync_sems[index];
}
