/*
 * Checks the message queue functions: what each push, pop and drain does to the order, the count
 * and the memory of messages and their payloads. One fixture works on a bare queue, the other on
 * the six program-wide queues with their semaphores and sender id. Tests about ownership give
 * their pointers to FreeWatch before the call that may free them and ask afterwards how often each
 * was freed. The reply callbacks report through globals, which a test resets before it reads them.
 */
#include "platform/zel_message.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/free_watch.h"

namespace {

using zeltest::FreeWatch;

// Comes from calloc so that free releases it, whether the message code does so or the test itself.
void* payload(size_t n) { return calloc(1, n); }

// A queue object of its own per test; whatever is left is dropped.
class MessageQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ZEL_Message_Queue_Setup(&q, 7), 0); }
  // Drains first, while the queue is still set up, so messages left by a test are freed together
  // with the payloads they own.
  void TearDown() override {
    ZEL_Message_Queue_Drain(&q);
    ZEL_Message_Queue_Teardown(&q);
  }
  // Makes a message whose owned flag is 1: whoever frees the message frees the payload too, so
  // tests using it need not track the payload. It has no reply callback.
  ZEL_Message* owned(int type, size_t size = 4) {
    return ZEL_Message_New_ETC(type, ZEL_MESSAGE_CLASS_NOTICE, 1, static_cast<int32_t>(size), payload(size), nullptr);
  }
  // Reads the linked list from head to tail directly, without taking a lock, so call it only while
  // no other thread uses the queue.
  std::vector<int> types() {
    std::vector<int> t;
    for (ZEL_Message_Node* n = q.head; n; n = n->next) t.push_back(n->message->type);
    return t;
  }
  ZEL_Message_Queue q;
};

// Shared by the tests below; set it to 0 before the calls to be counted.
std::atomic<int> g_reply_calls{0};
int count_reply(void*) {
  g_reply_calls++;
  return 0;
}

TEST_F(MessageQueueTest, EveryPushEntryRefusesAtTheLimitAndFreesMessageAndPayload) {
  ZEL_REQUIRE_FREE_WATCH();
  // Starting at 1 lets the loop variable equal the count that each push returns. It stops one
  // short of the limit, at 999 messages.
  for (int i = 1; i < ZEL_MESSAGE_QUEUE_LIMIT; i++) ASSERT_EQ(ZEL_Message_Queue_Push(&q, owned(i)), i);
  // The last message that fits. The literal 1000 also pins the value of the limit.
  EXPECT_EQ(ZEL_Message_Queue_Push(&q, owned(1000)), 1000);

  using PushFn = int32_t (*)(ZEL_Message_Queue*, ZEL_Message*);
  // The four entries share one signature, so the same checks run on each. The queue stays full
  // throughout, because a refused push adds nothing.
  const struct {
    const char* name;
    PushFn push;
  } entries[] = {
      {"push", ZEL_Message_Queue_Push},
      {"push_back", ZEL_Message_Queue_Push_Back},
      {"push_front", ZEL_Message_Queue_Push_Front},
      {"push_unique", ZEL_Message_Queue_Push_Unique},
  };
  g_reply_calls = 0;
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    // A request whose payload was meant for its reply callback: refused, it
    // will never get there, so the push must free the payload too.
    void* p = payload(8);
    // Type 2000 is not among the queued types 1 to 1000, so push_unique can refuse it only because
    // the queue is full, not as a duplicate.
    ZEL_Message* m = ZEL_Message_New_Request(2000, ZEL_MESSAGE_CLASS_REQUEST, 0, 8, p, count_reply);
    // Must come before the push: a refused message is gone afterwards, and its pointer then serves
    // only as a key for the lookup.
    FreeWatch::watch({m, p});
    EXPECT_EQ(e.push(&q, m), -1);
    EXPECT_EQ(FreeWatch::freed(m), 1);
    EXPECT_EQ(FreeWatch::freed(p), 1);
    EXPECT_EQ(ZEL_Message_Queue_Count(&q), 1000);
  }
  // Refusing a request frees its payload without running the reply callback.
  EXPECT_EQ(g_reply_calls, 0);
  // Nothing half-linked: the tail is still the 1000th message.
  EXPECT_EQ(q.tail->message->type, 1000);
  EXPECT_EQ(q.tail->next, nullptr);
  EXPECT_EQ(q.head->message->type, 1);

  // Popping takes the count from 1000 to 999, so the next push is accepted and returns 1000 once
  // more.
  ZEL_Message* first = ZEL_Message_Queue_Pop(&q);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->type, 1);
  ZEL_Message_Free(first);
  EXPECT_EQ(ZEL_Message_Queue_Push(&q, owned(1001)), 1000);  // room again
}

// Pushes 1 and 2 at the back, 0 at the front and 3 at the back, which must read 0, 1, 2, 3 from
// the head. Each push returns the new count.
TEST_F(MessageQueueTest, FifoOrderAndEmptyingResetsHeadAndTail) {
  EXPECT_EQ(ZEL_Message_Queue_Pop(&q), nullptr);
  EXPECT_EQ(ZEL_Message_Queue_Push(&q, owned(1)), 1);
  EXPECT_EQ(ZEL_Message_Queue_Push_Back(&q, owned(2)), 2);
  EXPECT_EQ(ZEL_Message_Queue_Push_Front(&q, owned(0)), 3);
  EXPECT_EQ(ZEL_Message_Queue_Push(&q, owned(3)), 4);
  EXPECT_EQ(types(), (std::vector<int>{0, 1, 2, 3}));

  for (int expected = 0; expected < 4; expected++) {
    ZEL_Message* m = ZEL_Message_Queue_Pop(&q);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, expected);
    ZEL_Message_Free(m);
  }
  EXPECT_EQ(ZEL_Message_Queue_Count(&q), 0);
  // Both ends must be cleared. With a stale tail, the next append would link behind a node that
  // has already left the queue.
  EXPECT_EQ(q.head, nullptr);
  EXPECT_EQ(q.tail, nullptr);
  EXPECT_EQ(ZEL_Message_Queue_Pop(&q), nullptr);

  // After emptying, and for push-front into an empty queue, the one message
  // is head and tail, and a later append goes behind it.
  EXPECT_EQ(ZEL_Message_Queue_Push_Front(&q, owned(5)), 1);
  EXPECT_EQ(q.head, q.tail);
  EXPECT_EQ(ZEL_Message_Queue_Push(&q, owned(6)), 2);
  EXPECT_EQ(types(), (std::vector<int>{5, 6}));
}

TEST_F(MessageQueueTest, PushUniqueRefusesSameTypeAndSenderAnywhereInTheQueue) {
  ZEL_REQUIRE_FREE_WATCH();
  // The program's id takes effect only through Set_Sender_Id, so both calls are needed, in this
  // order. Messages made from here on carry that id.
  ZEL_Message_Set_Program_Sender_Id(ZEL_SENDER_ID_RECORDER);
  ZEL_Message_Set_Sender_Id(0);
  ASSERT_EQ(ZEL_Message_Queue_Push(&q, owned(10)), 1);
  ASSERT_EQ(ZEL_Message_Queue_Push(&q, owned(11)), 2);
  ASSERT_EQ(ZEL_Message_Queue_Push(&q, owned(12)), 3);

  ZEL_Message* dup = owned(11);  // matches the middle message, not the head
  // Taken before the push, because dup is freed by the refusal and can no longer be read.
  void* p = dup->payload;
  FreeWatch::watch({dup, p});
  EXPECT_EQ(ZEL_Message_Queue_Push_Unique(&q, dup), -1);
  EXPECT_EQ(FreeWatch::freed(dup), 1);
  EXPECT_EQ(FreeWatch::freed(p), 1);

  ZEL_Message* other_sender = owned(11);
  // Changes the sender after creation. Type 11 is already queued, but from another sender, so this
  // is no duplicate and becomes the fourth message.
  other_sender->sender_id = ZEL_SENDER_ID_PLAYER;
  EXPECT_EQ(ZEL_Message_Queue_Push_Unique(&q, other_sender), 4);
  EXPECT_EQ(ZEL_Message_Queue_Push_Unique(&q, owned(13)), 5);
  EXPECT_EQ(types(), (std::vector<int>{10, 11, 12, 11, 13}));
}

// ---- Ownership of payloads through reply callbacks ----------------------------

std::atomic<void*> g_reply_arg{nullptr};
// Only notes the pointer and does not free it, so a test that lets the payload pass to this
// callback has to free it.
int record_reply(void* p) {
  g_reply_arg = p;
  g_reply_calls++;
  return 0;
}

TEST(MessageOwnership, ReplyCallbackGetsThePayloadOnlyWhenTheMessageDoesNotOwnIt) {
  ZEL_REQUIRE_FREE_WATCH();
  const struct {
    // With 1 the message keeps its payload and frees it; with 0 the payload is handed to the reply
    // callback.
    int owned;
    int size;
    bool with_payload;
    bool callback_gets_payload;
    bool free_frees_payload;
  } cases[] = {
      {0, 8, true, true, false},    // request: the payload passes to the callback
      {1, 8, true, false, true},    // owned: callback gets null, Free frees it
      {0, 0, false, false, false},  // no payload: callback gets null
      {0, -1, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "owned " << c.owned << " size " << c.size);
    void* p = c.with_payload ? payload(8) : nullptr;
    ZEL_Message* m = ZEL_Message_New_Request(1, ZEL_MESSAGE_CLASS_REQUEST, c.owned, c.size, p, record_reply);
    g_reply_calls = 0;
    // A value that is neither null nor p, so an expected null proves that the callback ran and
    // stored it.
    g_reply_arg = reinterpret_cast<void*>(1);
    ZEL_Message_Call_Reply(m);
    EXPECT_EQ(g_reply_calls, 1);
    EXPECT_EQ(g_reply_arg.load(), c.callback_gets_payload ? p : nullptr);
    // Watching starts after the reply, so the counts below show what ZEL_Message_Free does by
    // itself.
    FreeWatch::watch({m, p});
    ZEL_Message_Free(m);
    EXPECT_EQ(FreeWatch::freed(m), 1);
    if (p) {
      EXPECT_EQ(FreeWatch::freed(p), c.free_frees_payload ? 1 : 0);
    }
    if (p && !c.free_frees_payload) free(p);  // the callback's now
  }
}

// The recorder's round trip: a request on the camera queue whose reply
// callback re-posts the same payload as an owning done message on the UI
// queue and ups the synchronous-request semaphore.
int post_done(void* p) {
  // Passes 1 as the owned flag: the payload that the request gave away now belongs to the done
  // message and is freed with it.
  ZEL_Message* done = ZEL_Message_New_Reply(77, ZEL_MESSAGE_CLASS_DONE, 1, 8, p, nullptr);
  // The done message has to be queued before the semaphore goes up, since the waiting thread looks
  // at the UI queue as soon as it wakes.
  ZEL_Message_Queue_Push(ZEL_Message_Queue_Get_UI(), done);
  zel_sem_up(ZEL_Message_Get_Sync_Sem(0));
  return 0;
}

class RecorderQueues : public ::testing::Test {
 protected:
  // The program's id is set before Set_Sender_Id picks it up. Deinit resets the sender id to 0, so
  // every test has to set it again.
  void SetUp() override {
    ZEL_Message_Set_Program_Sender_Id(ZEL_SENDER_ID_RECORDER);
    ASSERT_EQ(ZEL_Message_Queue_Create_All(), 0);
    ASSERT_EQ(ZEL_Message_Queue_Init(), 0);
    ZEL_Message_Set_Sender_Id(0);
  }
  // Undoes the setup in reverse: empty the queues while they exist, then deinitialise, then
  // destroy them.
  void TearDown() override {
    for (ZEL_Message_Queue* queue :
         {ZEL_Message_Queue_Get_Camera(), ZEL_Message_Queue_Get_UI(), ZEL_Message_Queue_Get_GSensor(),
          ZEL_Message_Queue_Get_GPS(), ZEL_Message_Queue_Get_ETC(), ZEL_Message_Queue_Get_Audio()})
      ZEL_Message_Queue_Drain(queue);
    ZEL_Message_Queue_Deinit();
    ZEL_Message_Queue_Destroy_All();
  }
};

TEST_F(RecorderQueues, SynchronousRequestComesBackAsOwningDoneMessage) {
  ZEL_REQUIRE_FREE_WATCH();
  void* p = payload(8);
  // Seven letters and the terminating null fill the 8 bytes exactly, as the answer "handled" does
  // later.
  memcpy(p, "request", 8);
  std::thread camera([] {
    ZEL_Message* m = nullptr;
    while (!(m = ZEL_Message_Queue_Camera_Pop())) std::this_thread::yield();
    ASSERT_EQ(m->sender_id, ZEL_SENDER_ID_RECORDER);
    memcpy(m->payload, "handled", 8);  // the handler answers in the payload
    // The reply comes before the free, as the message holds the callback and the payload pointer.
    // The free then releases only the message, because its owned flag is 0.
    ZEL_Message_Call_Reply(m);
    ZEL_Message_Free(m);
  });
  ZEL_Message* req = ZEL_Message_New_Request(77, ZEL_MESSAGE_CLASS_REQUEST, 0, 8, p, post_done);
  // Watch before pushing: the camera thread may pop and free the request at once.
  FreeWatch::watch({req, p});
  EXPECT_EQ(ZEL_Message_Queue_Push(ZEL_Message_Queue_Get_Camera(), req), 1);
  zel_sem_down(ZEL_Message_Get_Sync_Sem(0));
  // The semaphore goes up inside the reply callback, before the camera thread frees the request.
  // Only the join makes sure that this free has happened before it is checked.
  camera.join();
  EXPECT_EQ(FreeWatch::freed(req), 1);
  EXPECT_EQ(FreeWatch::freed(p), 0);

  ASSERT_EQ(ZEL_Message_Queue_UI_Count(), 1);
  ZEL_Message* done = ZEL_Message_Queue_UI_Pop();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->msg_class, ZEL_MESSAGE_CLASS_DONE);
  EXPECT_EQ(done->payload, p);
  EXPECT_STREQ(static_cast<char*>(done->payload), "handled");
  ZEL_Message_Free(done);
  EXPECT_EQ(FreeWatch::freed(p), 1);
}

TEST_F(RecorderQueues, DrainFreesPayloadsMeantForReplyCallbacks) {
  ZEL_REQUIRE_FREE_WATCH();
  void* p = payload(16);
  // The owned flag is 0, so ZEL_Message_Free would leave this payload to the callback. Drain never
  // calls the callback and must free the payload as well; it returns the number of messages
  // dropped.
  ZEL_Message* req = ZEL_Message_New_Request(5, ZEL_MESSAGE_CLASS_REQUEST, 0, 16, p, count_reply);
  FreeWatch::watch({req, p});
  g_reply_calls = 0;
  ASSERT_EQ(ZEL_Message_Queue_Push(ZEL_Message_Queue_Get_Camera(), req), 1);
  EXPECT_EQ(ZEL_Message_Queue_Drain(ZEL_Message_Queue_Get_Camera()), 1);
  EXPECT_EQ(FreeWatch::freed(req), 1);
  EXPECT_EQ(FreeWatch::freed(p), 1);
  EXPECT_EQ(g_reply_calls, 0);
}

TEST_F(RecorderQueues, SixQueuesSenderIdsAndSemaphoreLifecycle) {
  ZEL_Message_Queue* queues[] = {ZEL_Message_Queue_Get_Camera(),  ZEL_Message_Queue_Get_UI(),
                                 ZEL_Message_Queue_Get_GSensor(), ZEL_Message_Queue_Get_GPS(),
                                 ZEL_Message_Queue_Get_ETC(),     ZEL_Message_Queue_Get_Audio()};
  using CountFn = int32_t (*)();
  using PopFn = ZEL_Message* (*)();
  // The shorthands stand in the same order as the queues above. With 1, 2 and so on up to 6
  // messages pushed, a shorthand tied to the wrong queue returns the wrong count.
  CountFn counts[] = {ZEL_Message_Queue_Camera_Count, ZEL_Message_Queue_UI_Count,  ZEL_Message_Queue_GSensor_Count,
                      ZEL_Message_Queue_GPS_Count,    ZEL_Message_Queue_ETC_Count, ZEL_Message_Queue_Audio_Count};
  PopFn pops[] = {ZEL_Message_Queue_Camera_Pop, ZEL_Message_Queue_UI_Pop,  ZEL_Message_Queue_GSensor_Pop,
                  ZEL_Message_Queue_GPS_Pop,    ZEL_Message_Queue_ETC_Pop, ZEL_Message_Queue_Audio_Pop};
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(queues[i]->queue_id, i + 1);
    // Each shorthand works on its own queue: push i + 1 messages to queue i.
    for (int k = 0; k <= i; k++)
      ZEL_Message_Queue_Push(queues[i], ZEL_Message_New_GPS(100 + i, ZEL_MESSAGE_CLASS_NOTICE, 1, 0, nullptr, nullptr));
  }
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(counts[i](), i + 1);
    ZEL_Message* m = pops[i]();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, 100 + i);
    EXPECT_EQ(m->sender_id, ZEL_SENDER_ID_RECORDER);
    ZEL_Message_Free(m);
  }

  for (int i = 0; i < ZEL_MESSAGE_SYNC_SEMS; i++) {
    ASSERT_NE(ZEL_Message_Get_Sync_Sem(i), nullptr);
    EXPECT_EQ(ZEL_Message_Get_Sync_Sem(i)->counter, 0);
  }
  // The indexes just outside the valid range, on either side, give null.
  EXPECT_EQ(ZEL_Message_Get_Sync_Sem(-1), nullptr);
  EXPECT_EQ(ZEL_Message_Get_Sync_Sem(ZEL_MESSAGE_SYNC_SEMS), nullptr);

  // Queues 2 to 6 still hold messages here; TearDown drains them.
  ZEL_Message_Queue_Deinit();
  EXPECT_EQ(ZEL_Message_Get_Sender_Id(), 0);
  EXPECT_EQ(ZEL_Message_Get_Sync_Sem(0), nullptr);
  ASSERT_EQ(ZEL_Message_Queue_Init(), 0);  // TearDown deinitialises again
}

TEST(MessageSenderId, OneSettingChosenByTheProgram) {
  // Another test may have left an id behind, so start from none. A message then carries 0.
  ZEL_Message_Clear_Sender_Id();
  ZEL_Message* before = ZEL_Message_New_Audio(1, ZEL_MESSAGE_CLASS_NOTICE, 1, 0, nullptr, nullptr);
  EXPECT_EQ(before->sender_id, 0);
  ZEL_Message_Free(before);
  // The recorder's build (the default), then the player's.
  ZEL_Message_Set_Program_Sender_Id(ZEL_SENDER_ID_RECORDER);
  EXPECT_EQ(ZEL_Message_Set_Sender_Id(99), 99);  // the argument is not the id
  EXPECT_EQ(ZEL_Message_Get_Sender_Id(), 12);
  ZEL_Message_Set_Program_Sender_Id(ZEL_SENDER_ID_PLAYER);
  EXPECT_EQ(ZEL_Message_Get_Sender_Id(), 12) << "takes effect only through Set_Sender_Id";
  ZEL_Message_Set_Sender_Id(0);
  ZEL_Message* m = ZEL_Message_New_ETC(7, ZEL_MESSAGE_CLASS_REQUEST, 1, 0, nullptr, nullptr);
  EXPECT_EQ(m->sender_id, 3);
  ZEL_Message_Free(m);
  // Puts the default back, since the setting outlives this test.
  ZEL_Message_Set_Program_Sender_Id(ZEL_SENDER_ID_RECORDER);
}

// Several threads push to one queue while its owner pops: nothing is lost or
// duplicated and each sender's messages keep their order.
TEST_F(MessageQueueTest, ConcurrentSendersAndOneConsumer) {
  // Together 1200 messages, more than the limit of 1000, so senders can find the queue full and
  // have to retry.
  constexpr int kSenders = 4, kEach = 300;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++) {
    senders.emplace_back([this, s] {
      for (int i = 0; i < kEach; i++) {
        int* p = static_cast<int*>(malloc(sizeof(int)));
        *p = i;
        // The type carries the sender's number and the payload its sequence number. Each try
        // builds a new message, because a refused push has freed the previous one.
        while (ZEL_Message_Queue_Push(&q, ZEL_Message_New_GSensor(s, 3, 1, sizeof(int), p, nullptr)) < 0) {
          p = static_cast<int*>(malloc(sizeof(int)));  // refused: freed, try a fresh one
          *p = i;
        }
      }
    });
  }
  int next[kSenders] = {};
  int received = 0;
  while (received < kSenders * kEach) {
    // This thread alone pops, so once the count is above zero the pop below cannot come back
    // empty.
    if (ZEL_Message_Queue_Count(&q) == 0) {
      std::this_thread::yield();
      continue;
    }
    ZEL_Message* m = ZEL_Message_Queue_Pop(&q);
    ASSERT_NE(m, nullptr);
    // next holds the number expected from each sender. The third message of sender 2 must carry 2,
    // and next[2] then becomes 3; a lost, repeated or swapped message breaks the match.
    EXPECT_EQ(*static_cast<int*>(m->payload), next[m->type]++);
    ZEL_Message_Free(m);
    received++;
  }
  // Join only after everything is received, as a sender facing a full queue goes on trying until
  // this thread makes room.
  for (auto& t : senders) t.join();
  EXPECT_EQ(ZEL_Message_Queue_Count(&q), 0);
}

}  // namespace
