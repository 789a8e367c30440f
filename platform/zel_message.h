// Messages between threads and the mutex-guarded FIFO queues that carry them.
//
// Ownership: a message lives from its constructor to ZEL_Message_Free in the
// thread that popped it. A push that refuses a message (queue full, no memory
// for its node, a duplicate for push-unique, no queue) frees the message and
// its payload at once, whatever the owned flag says: a refused request never
// reaches its reply callback, so nobody else could free the payload. Every
// push entry follows this one rule, push-front included, so a caller never
// has to know which entry refused.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "platform/zel_sem.h"

// Called by the consumer after the handler, with the payload (or null); the
// callback takes the payload over. Its result is ignored.
typedef int (*ZEL_Message_Reply_Callback)(void* payload);

enum {
  ZEL_MESSAGE_CLASS_REQUEST = 1,
  ZEL_MESSAGE_CLASS_DONE = 2,
  ZEL_MESSAGE_CLASS_NOTICE = 3,
};

struct ZEL_Message {
  int32_t sender_id;
  int32_t type;
  int32_t msg_class;      // ZEL_MESSAGE_CLASS_*
  int32_t payload_owned;  // 1: freed with the message; 0: passes to the reply callback
  int32_t payload_size;   // bytes; 0 or less means no payload
  void* payload;
  ZEL_Message_Reply_Callback reply_callback;
};

struct ZEL_Message_Node {
  ZEL_Message* message;
  ZEL_Message_Node* next;
};

constexpr int32_t ZEL_MESSAGE_QUEUE_LIMIT = 1000;

struct ZEL_Message_Queue {
  pthread_mutex_t mutex;       // guards count, head and tail
  std::atomic<int32_t> count;  // written under the mutex, read without it as a hint
  int32_t queue_id;
  ZEL_Message_Node* head;  // oldest
  ZEL_Message_Node* tail;  // newest
};

// The recorder's queue ids.
enum {
  ZEL_MESSAGE_QUEUE_CAMERA = 1,
  ZEL_MESSAGE_QUEUE_UI = 2,
  ZEL_MESSAGE_QUEUE_GSENSOR = 3,
  ZEL_MESSAGE_QUEUE_GPS = 4,
  ZEL_MESSAGE_QUEUE_ETC = 5,
  ZEL_MESSAGE_QUEUE_AUDIO = 6,
};

// The program's sender ids.
constexpr int32_t ZEL_SENDER_ID_RECORDER = 12;
constexpr int32_t ZEL_SENDER_ID_PLAYER = 3;

// ---- Message record ---------------------------------------------------------

ZEL_Message* ZEL_Message_Alloc();
// All six fill a message alike, stamped with the current sender id; the
// caller allocates the payload (malloc). Each sender family has its own.
ZEL_Message* ZEL_Message_New_Request(int32_t type, int32_t msg_class, int32_t payload_owned, int32_t payload_size,
                                     void* payload, ZEL_Message_Reply_Callback reply_callback);
ZEL_Message* ZEL_Message_New_Reply(int32_t type, int32_t msg_class, int32_t payload_owned, int32_t payload_size,
                                   void* payload, ZEL_Message_Reply_Callback reply_callback);
ZEL_Message* ZEL_Message_New_Audio(int32_t type, int32_t msg_class, int32_t payload_owned, int32_t payload_size,
                                   void* payload, ZEL_Message_Reply_Callback reply_callback);
ZEL_Message* ZEL_Message_New_ETC(int32_t type, int32_t msg_class, int32_t payload_owned, int32_t payload_size,
                                 void* payload, ZEL_Message_Reply_Callback reply_callback);
ZEL_Message* ZEL_Message_New_GPS(int32_t type, int32_t msg_class, int32_t payload_owned, int32_t payload_size,
                                 void* payload, ZEL_Message_Reply_Callback reply_callback);
ZEL_Message* ZEL_Message_New_GSensor(int32_t type, int32_t msg_class, int32_t payload_owned, int32_t payload_size,
                                     void* payload, ZEL_Message_Reply_Callback reply_callback);
// Frees the payload when the message owns one, then the record; null is ignored.
void ZEL_Message_Free(ZEL_Message* message);
// Step 3 of every consumer, after its handler: calls the reply callback, when
// set, with the payload if the message does not own it and has one, else with
// null. ZEL_Message_Free follows.
void ZEL_Message_Call_Reply(ZEL_Message* message);
// Frees a message that is dropped without being served, payload included
// even when it was meant for a reply callback (which will never run now).
void ZEL_Message_Drop(ZEL_Message* message);

// The sender id of this program: chosen once at start, before any worker
// thread exists, with ZEL_Message_Set_Program_Sender_Id (the recorder's 12
// unless the program chooses another; the player chooses 3), and made current
// by ZEL_Message_Set_Sender_Id, whose argument is not used (it is returned).
void ZEL_Message_Set_Program_Sender_Id(int32_t id);
int32_t ZEL_Message_Set_Sender_Id(int32_t ignored);
int32_t ZEL_Message_Get_Sender_Id();
// Sender id := 0, as the message layers do at their init and deinit.
void ZEL_Message_Clear_Sender_Id();

// ---- Queue objects ------------------------------------------------------------

// Any queue object (the recorder's six below, the player's two lists): mutex
// with default attributes, count 0, no nodes, the given id. The mutex
// initialisation's result.
int ZEL_Message_Queue_Setup(ZEL_Message_Queue* queue, int32_t queue_id);
// Frees what is still queued (ZEL_Message_Drop) and returns how many.
int32_t ZEL_Message_Queue_Drain(ZEL_Message_Queue* queue);
// Destroys the queue's mutex; the queue must be empty and unused.
int ZEL_Message_Queue_Teardown(ZEL_Message_Queue* queue);

// ---- Queue operations ---------------------------------------------------------

// Append; the new count, or -1 when refused (see the ownership rule above).
int32_t ZEL_Message_Queue_Push(ZEL_Message_Queue* queue, ZEL_Message* message);
int32_t ZEL_Message_Queue_Push_Back(ZEL_Message_Queue* queue, ZEL_Message* message);
// Append unless a queued message has the same type and sender id; -1 then.
int32_t ZEL_Message_Queue_Push_Unique(ZEL_Message_Queue* queue, ZEL_Message* message);
// Insert at the head; the new count, or -1 when refused.
int32_t ZEL_Message_Queue_Push_Front(ZEL_Message_Queue* queue, ZEL_Message* message);
// The oldest message (now the caller's), or null when the queue is empty.
ZEL_Message* ZEL_Message_Queue_Pop(ZEL_Message_Queue* queue);
// The count, read without the mutex.
int32_t ZEL_Message_Queue_Count(ZEL_Message_Queue* queue);
int ZEL_Message_Queue_Lock(ZEL_Message_Queue* queue);
int ZEL_Message_Queue_Unlock(ZEL_Message_Queue* queue);

// ---- The recorder's six queues ------------------------------------------------

// Sets up the six queue objects (ids 1..6); the last mutex initialisation's result.
int ZEL_Message_Queue_Create_All();
// Sender id := 0; takes the six queue references and creates the five
// synchronous-request semaphores (value 0); the last initialisation's result.
int ZEL_Message_Queue_Init();
// Clears the sender id and the UI and camera references; destroys the semaphores.
void ZEL_Message_Queue_Deinit();
// Destroys the six queue mutexes.
void ZEL_Message_Queue_Destroy_All();

ZEL_Message_Queue* ZEL_Message_Queue_Get_Camera();
ZEL_Message_Queue* ZEL_Message_Queue_Get_UI();
ZEL_Message_Queue* ZEL_Message_Queue_Get_GSensor();
ZEL_Message_Queue* ZEL_Message_Queue_Get_GPS();
ZEL_Message_Queue* ZEL_Message_Queue_Get_ETC();
ZEL_Message_Queue* ZEL_Message_Queue_Get_Audio();

int32_t ZEL_Message_Queue_Camera_Count();
ZEL_Message* ZEL_Message_Queue_Camera_Pop();
int32_t ZEL_Message_Queue_UI_Count();
ZEL_Message* ZEL_Message_Queue_UI_Pop();
int32_t ZEL_Message_Queue_GSensor_Count();
ZEL_Message* ZEL_Message_Queue_GSensor_Pop();
int32_t ZEL_Message_Queue_GPS_Count();
ZEL_Message* ZEL_Message_Queue_GPS_Pop();
int32_t ZEL_Message_Queue_ETC_Count();
ZEL_Message* ZEL_Message_Queue_ETC_Pop();
int32_t ZEL_Message_Queue_Audio_Count();
ZEL_Message* ZEL_Message_Queue_Audio_Pop();

// The synchronous-request semaphores, index 0..4 (null outside, or before
// ZEL_Message_Queue_Init). Index 0 serves the blocking requests: the sender
// pushes and downs it, the request's reply callback pushes the done message
// and ups it.
constexpr int ZEL_MESSAGE_SYNC_SEMS = 5;
zel_sem_t* ZEL_Message_Get_Sync_Sem(int index);
