/*
 * Stores queued items as descriptors in a linked list, oldest to newest, with their payload bytes
 * packed in push order into a byte ring. A push checks its input, takes the mutex, deletes from
 * the oldest end until the payload fits, copies it in at the write position, then links the
 * descriptor and raises the counts. In the single queue a pop copies the oldest payload out and
 * deletes the item. In the double queue a pop only moves one head and lends out pointers into the
 * ring, so items go later, when a push needs room or a chunk is deleted on request. Lists, heads,
 * counts and write position change together under the queue's mutex, and the internal helpers
 * expect the caller to hold it.
 */
#include "recorder/components/zel_mux_queue.h"

#include <stdio.h>

// Reports the function it stands in. Helpers shared by several entry points take function and line
// as arguments instead, so that their messages name the entry point that was called.
#define MUXQ_ERROR(fmt, ...) printf("ERROR in [%s][%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)

namespace {

constexpr uint32_t kGSensorDropCount = 52;
// Both prefixes have the same length, so the offset of what follows does not depend on the kind of
// frame.
constexpr uint8_t kKeyPrefix[MUX_VIDEO_PREFIX] = {0x00, 0x00, 0x00, 0x01, 0x09, 0x10};
constexpr uint8_t kNonKeyPrefix[MUX_VIDEO_PREFIX] = {0x00, 0x00, 0x00, 0x01, 0x09, 0x30};

// Keeps the low 32 bits of a pointer to match the %x in the messages; it is for printing only and
// must not be turned back into a pointer.
unsigned addr(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

bool is_video_key(const MuxQueueItem* it) { return it->type == MUX_MEDIA_VIDEO && (it->flags & MUX_FLAG_KEY); }

// An item of a type above audio changes only the total. The type of a queued item must therefore
// stay as it was at the push, or the decrement would hit another counter than the increment did.
void count_add(int32_t* counts, const MuxQueueItem* it, int32_t delta) {
  if (it->type <= MUX_MEDIA_AUDIO) counts[it->type] += delta;
  counts[MUX_COUNT_ALL] += delta;
}

// The type is unsigned, so a negative argument arrives as a large number and also gives -1.
int count_of(const int32_t* counts, uint32_t type) { return type <= MUX_COUNT_ALL ? counts[type] : -1; }

// The free gap must be strictly larger than the item. The payloads lie in the
// ring in push order, so the gap is found from the oldest and newest alone.
bool room_for(const uint8_t* ring, uint32_t size, const MuxQueueItem* oldest, const MuxQueueItem* newest,
              uint32_t need) {
  // With nothing queued the write position does not matter: place() goes back to the ring's start
  // if the tail is too short.
  if (!oldest) return need < size;
  const uint8_t* oldest_start = oldest->payload;
  const uint8_t* newest_end = newest->payload + newest->length;
  // The data has wrapped, so the only gap lies between the newest end and the oldest start. With
  // the oldest at 60 and the newest at 10 to 30, the gap is 30: an item of 29 fits, one of 30 does
  // not.
  if (oldest_start > newest->payload) return static_cast<size_t>(oldest_start - newest_end) > need;
  // Not wrapped: the tail is tried first, then the space before the oldest item. In a ring of 100
  // with the oldest at 20 and the newest ending at 90, an item of 15 fails the tail (10) but
  // passes at the front (20), and place() then puts it at the start, as 90 + 15 is past 100.
  if (static_cast<size_t>(ring + size - newest_end) > need) return true;
  return static_cast<size_t>(oldest_start - ring) > need;
}

// Payloads never wrap: one that would pass the ring's end starts over at the
// ring's start.
uint8_t* place(uint8_t* ring, uint32_t size, uint8_t** write_pos, uint32_t length) {
  // Does no check against queued data: call it only after room_for() has accepted the same length
  // under the same lock.
  uint8_t* at = *write_pos;
  // An item ending exactly at the ring's end stays in the tail; the write position then equals the
  // end, and the next item starts over.
  if (at + length > ring + size) at = ring;
  *write_pos = at + length;
  return at;
}

// Serves both queue types, which share the member names used here. Each failure returns null with
// nothing left allocated.
template <typename Q>
Q* create(uint32_t size, const MuxQueueOps* ops, const char* function, int line) {
  if (size == 0) {
    printf("ERROR in [%s][%d] error!! input buffer size : %d\n", function, line, static_cast<int>(size));
    return nullptr;
  }
  if (!ops || !ops->malloc || !ops->free || !ops->memcpy || !ops->memset) {
    printf("ERROR in [%s][%d] Null Point Access!! queue_ctx:0x%x\n", function, line, addr(ops));
    return nullptr;
  }
  Q* q = static_cast<Q*>(ops->malloc(sizeof(Q)));
  if (!q) {
    printf("ERROR in [%s][%d] Q_MALLOC failed!\n", function, line);
    return nullptr;
  }
  // The zero fill stands in for a constructor: it gives the empty list, null heads and zero counts
  // that the push code relies on.
  ops->memset(q, 0, sizeof(Q));
  // The table is copied, so the caller's own may go away after creation.
  q->ops = *ops;
  q->ring = static_cast<uint8_t*>(ops->malloc(size));
  if (!q->ring) {
    printf("ERROR in [%s][%d] Q_MALLOC failed!\n", function, line);
    ops->free(q);
    return nullptr;
  }
  q->write_pos = q->ring;
  q->size = size;
  pthread_mutex_init(&q->mutex, nullptr);
  return q;
}

// True means the length is refused. Demanding a length below the ring size also guarantees that
// the room-making loops end: once the queue is empty, room_for() accepts any such length.
bool bad_item_size(uint32_t length, uint32_t ring_size, const char* function, int line) {
  if (length != 0 && length < ring_size) return false;
  printf("ERROR in [%s][%d] error item size :0x%x \n", function, line, length);
  return true;
}

// ---- Single queue internals (mutex held) ---------------------------------------

void single_delete_oldest(MuxQueue* q) {
  // Needs a non-empty queue. The payload needs no release of its own, as the free gap is worked
  // out from the oldest item and grows when that moves on.
  MuxQueueItem* it = q->oldest;
  q->oldest = it->next;
  // A stale newest pointer would make the next push link its item behind a freed descriptor.
  if (q->newest == it) q->newest = nullptr;
  count_add(q->count, it, -1);
  q->ops.free(it);
}

// The first item goes whatever it is, so a key item at the front does not stop the deletion. For
// key, other, other, key it deletes three; where every item is a video key item it deletes one.
void single_drop_chunk(MuxQueue* q) {
  if (!q->oldest) return;
  do {
    single_delete_oldest(q);
  } while (q->oldest && !is_video_key(q->oldest));
}

// Stops early when the queue runs empty, so a short queue is simply cleared.
void single_drop_oldest(MuxQueue* q) {
  for (uint32_t n = 0; n < kGSensorDropCount && q->oldest; ++n) single_delete_oldest(q);
}

// Common push of both sensor queues; make_room is the policy for what to lose. It runs with the
// mutex held, so it must not lock, and it must delete at least one item per call or the loop would
// not end.
int single_push(MuxQueue* q, const MuxQueueItem* item, void (*make_room)(MuxQueue*), const char* function, int line) {
  if (!q || !item) {
    printf("ERROR in [%s][%d] Null Point Access!! queue_ctx:0x%x, item:0x%x \n", function, line, addr(q), addr(item));
    return -1;
  }
  if (bad_item_size(item->length, q->size, function, line)) return -1;
  if (!item->payload) {
    printf("ERROR in [%s][%d] Null Point Access!! queue_ctx:0x%x, item:0x%x \n", function, line, addr(q),
           addr(item->payload));
    return -1;
  }
  pthread_mutex_lock(&q->mutex);
  while (!room_for(q->ring, q->size, q->oldest, q->newest, item->length)) make_room(q);
  // Allocated before place() moves the write position, so a failure leaves the ring layout intact.
  // Items already deleted to make room are not brought back.
  MuxQueueItem* it = static_cast<MuxQueueItem*>(q->ops.malloc(sizeof(MuxQueueItem)));
  if (!it) {
    pthread_mutex_unlock(&q->mutex);
    printf("ERROR in [%s][%d] Q_MALLOC failed \n", function, line);
    return -1;
  }
  q->ops.memset(it, 0, sizeof *it);
  it->type = item->type;
  it->time = item->time;
  it->flags = item->flags;
  it->length = item->length;
  it->sequence = item->sequence;
  it->payload = place(q->ring, q->size, &q->write_pos, item->length);
  q->ops.memcpy(it->payload, item->payload, item->length);
  // An empty queue has no newest item, and the new one then becomes the oldest as well.
  if (q->newest)
    q->newest->next = it;
  else
    q->oldest = it;
  q->newest = it;
  count_add(q->count, it, +1);
  pthread_mutex_unlock(&q->mutex);
  return 0;
}

int single_pop(MuxQueue* q, MuxQueueItem* item, const char* function, int line) {
  if (!q || !item) {
    printf("ERROR in [%s][%d] Null Point Access!! queue_ctx:0x%x, item:0x%x \n", function, line, addr(q), addr(item));
    if (item) item->length = 0;
    return -1;
  }
  pthread_mutex_lock(&q->mutex);
  MuxQueueItem* it = q->oldest;
  // An empty queue and a missing buffer fail alike, with length 0; in the second case the item
  // stays queued.
  if (!it || !item->payload) {
    pthread_mutex_unlock(&q->mutex);
    item->length = 0;
    return -1;
  }
  item->type = it->type;
  item->time = it->time;
  item->flags = it->flags;
  item->length = it->length;
  item->sequence = it->sequence;
  // The copy must come before the deletion, which frees the descriptor and gives the bytes up to
  // the next push.
  q->ops.memcpy(item->payload, it->payload, it->length);
  single_delete_oldest(q);
  pthread_mutex_unlock(&q->mutex);
  return 0;
}

// ---- Double queue internals (mutex held) ---------------------------------------

bool handed_out(const MuxDoubleQueue* q, const MuxQueueItem* it) { return it == q->rec_out || it == q->emgc_out; }

// The GPS record and samples are blocks of their own, unlike the payload in the ring. Push also
// uses this for an item that is only half built.
void double_free_item(MuxDoubleQueue* q, MuxQueueItem* it) {
  q->ops.free(it->gps);
  q->ops.free(it->samples);
  q->ops.free(it);
}

// Deletes the oldest item, moving a head that stands on it to its successor.
void double_delete_oldest(MuxDoubleQueue* q) {
  MuxQueueItem* it = q->oldest;
  if (q->newest == it) q->newest = nullptr;
  // A head still standing here loses an item it never read. Its own count drops too, so that it
  // keeps matching the items from the head to the newest; a head already past this item has
  // counted it off at its pop.
  if (q->emgc == it) {
    q->emgc = it->next;
    count_add(q->emgc_count, it, -1);
  }
  if (q->rec == it) {
    q->rec = it->next;
    count_add(q->rec_count, it, -1);
  }
  count_add(q->count, it, -1);
  q->oldest = it->next;
  double_free_item(q, it);
}

// Deletes whole chunks, each ending before a video key frame; an item that a
// head has handed out (and everything newer) stays. Items deleted: their count.
int double_delete_chunk(MuxDoubleQueue* q) {
  int deleted = 0;
  // A handed-out item can end the deletion in the middle of a chunk. The call after that then
  // deletes nothing and returns 0, which is how push learns that no more room can be made.
  while (q->oldest && !handed_out(q, q->oldest)) {
    double_delete_oldest(q);
    ++deleted;
    // Tested after a deletion, so a key frame at the front goes together with the frames up to the
    // next key frame.
    if (q->oldest && is_video_key(q->oldest)) break;
  }
  return deleted;
}

// Common pop of both heads: head, counts and out must belong to the same reader. The item stays in
// the list and in the queue's total count; only the reader's count goes down. With a null queue
// the three may be null, as the first check returns before using them.
int double_pop(MuxDoubleQueue* q, MuxQueueItem* item, MuxQueueItem** head, int32_t* counts, MuxQueueItem** out,
               const char* function, int line, int32_t least = 2) {
  if (!q || !item) {
    printf("ERROR in [%s][%d] Null Point Access!! queue_ctx:0x%x, item:0x%x \n", function, line, addr(q), addr(item));
    if (item) item->length = 0;
    return -1;
  }
  pthread_mutex_lock(&q->mutex);
  // The reader is done with what it was handed before.
  *out = nullptr;
  MuxQueueItem* it = *head;
  // The count includes the item at the head, so a least of 2 holds the newest item back and 1 lets
  // it go. Even a pop that fails here has already given up the item handed out before.
  if (!it || counts[MUX_COUNT_ALL] < least) {
    pthread_mutex_unlock(&q->mutex);
    item->length = 0;
    return -1;
  }
  item->type = it->type;
  item->time = it->time;
  item->flags = it->flags;
  item->length = it->length;
  item->capture_time = it->capture_time;
  item->sequence = it->sequence;
  item->tag = it->tag;
  item->gps_length = it->gps_length;
  item->gps = it->gps;
  item->sample_count = it->sample_count;
  item->sample_size = it->sample_size;
  item->samples = it->samples;
  // Payload, GPS and samples are lent, not copied: the reader must not free them.
  item->payload = it->payload;
  // The codec header already lies in the ring between the prefix and the frame, and the length
  // covers it.
  item->codec_header = nullptr;
  item->codec_header_length = 0;
  // Cleared so that the reader cannot follow the list outside the mutex.
  item->next = nullptr;
  *head = it->next;
  count_add(counts, it, -1);
  *out = it;
  pthread_mutex_unlock(&q->mutex);
  return 0;
}

// Moves a head on to the next video key item; true when it stands on one,
// false when it passed the newest item.
bool double_next(MuxQueueItem** head, int32_t* counts) {
  do {
    // Each item stepped over is counted off, so a head that reaches the end is null with a count
    // of zero. At least one step is taken, even from a key item; the head must not be null on
    // entry.
    count_add(counts, *head, -1);
    *head = (*head)->next;
  } while (*head && !is_video_key(*head));
  return *head != nullptr;
}

}  // namespace

// ---- Single queue ------------------------------------------------------------------

MuxQueue* MuxQueueCreate(uint32_t size, const MuxQueueOps* ops) {
  return create<MuxQueue>(size, ops, __func__, __LINE__);
}

// Takes the list apart without locking, so no other thread may still be using the queue.
int MuxQueueDestroy(MuxQueue* queue) {
  if (!queue) {
    MUXQ_ERROR("Null Point Access!! queue_ctx:0x%x \n", addr(queue));
    return -1;
  }
  while (queue->oldest) single_delete_oldest(queue);
  pthread_mutex_destroy(&queue->mutex);
  // The table lives inside the queue, so it is copied out before the block that holds it is freed.
  MuxQueueOps ops = queue->ops;
  ops.free(queue->ring);
  ops.free(queue);
  return 0;
}

int MuxGSensorQueuePush(MuxQueue* queue, const MuxQueueItem* item) {
  return single_push(queue, item, single_drop_oldest, __func__, __LINE__);
}

int MuxGPSQueuePush(MuxQueue* queue, const MuxQueueItem* item) {
  return single_push(queue, item, single_drop_chunk, __func__, __LINE__);
}

int MuxGSensorQueuePop(MuxQueue* queue, MuxQueueItem* item) { return single_pop(queue, item, __func__, __LINE__); }

int MuxGPSQueuePop(MuxQueue* queue, MuxQueueItem* item) { return single_pop(queue, item, __func__, __LINE__); }

int MuxQueueGetCount(MuxQueue* queue, uint32_t type) {
  if (!queue) {
    MUXQ_ERROR("Null Point Access!! queue_ctx:0x%x\n", addr(queue));
    return -1;
  }
  pthread_mutex_lock(&queue->mutex);
  int n = count_of(queue->count, type);
  pthread_mutex_unlock(&queue->mutex);
  return n;
}

// A 0 does not mean that a push would fail, since push deletes old items to make room. It tells
// whether one would go in without losing any.
int MuxQueueIsPushable(MuxQueue* queue, uint32_t size) {
  if (!queue) {
    MUXQ_ERROR("Null Point Access!! queue_ctx:0x%x\n", addr(queue));
    return -1;
  }
  pthread_mutex_lock(&queue->mutex);
  bool fits = room_for(queue->ring, queue->size, queue->oldest, queue->newest, size);
  pthread_mutex_unlock(&queue->mutex);
  return fits ? 1 : 0;
}

// Locking wrapper: push calls the inner function directly because it already holds the mutex,
// which is not created as a recursive one.
int MuxGSensorQueueDropOldest(MuxQueue* queue) {
  if (!queue) {
    MUXQ_ERROR("Null Point Access!! queue_ctx:0x%x\n", addr(queue));
    return -1;
  }
  pthread_mutex_lock(&queue->mutex);
  single_drop_oldest(queue);
  pthread_mutex_unlock(&queue->mutex);
  return 0;
}

int MuxQueueDropChunk(MuxQueue* queue) {
  if (!queue) {
    MUXQ_ERROR("Null Point Access!! queue_ctx:0x%x\n", addr(queue));
    return -1;
  }
  pthread_mutex_lock(&queue->mutex);
  single_drop_chunk(queue);
  pthread_mutex_unlock(&queue->mutex);
  return 0;
}

// ---- Double queue ------------------------------------------------------------------

MuxDoubleQueue* MuxDoubleQueueCreate(uint32_t size, const MuxQueueOps* ops) {
  return create<MuxDoubleQueue>(size, ops, __func__, __LINE__);
}

int MuxDoubleQueueDestroy(MuxDoubleQueue* queue) {
  if (!queue) {
    MUXQ_ERROR("Null Point Access!! queue_ctx:0x%x \n", addr(queue));
    return -1;
  }
  // Heads and counts are not kept up, as the whole queue goes. Items still handed out are freed as
  // well, so readers must be finished with them.
  while (MuxQueueItem* it = queue->oldest) {
    queue->oldest = it->next;
    double_free_item(queue, it);
  }
  pthread_mutex_destroy(&queue->mutex);
  MuxQueueOps ops = queue->ops;
  ops.free(queue->ring);
  ops.free(queue);
  return 0;
}

int MuxDoubleQueuePush(MuxDoubleQueue* queue, const MuxQueueItem* item) {
  if (!queue || !item) {
    MUXQ_ERROR("Null Point Access!! queue_ctx:0x%x, item:0x%x \n", addr(queue), addr(item));
    return -1;
  }
  if (bad_item_size(item->length, queue->size, __func__, __LINE__)) return -1;
  const bool video = item->type == MUX_MEDIA_VIDEO;
  const bool key = video && (item->flags & MUX_FLAG_KEY);
  // A codec header given with any other item than a video key frame is ignored, and its pointer is
  // not checked.
  const uint32_t header = key ? item->codec_header_length : 0;
  // A video length counts the delimiter (and a key frame's header) in front
  // of the frame: a shorter one would make the frame's length negative.
  if (video && item->length < MUX_VIDEO_PREFIX + static_cast<uint64_t>(header)) {
    MUXQ_ERROR("error item size :0x%x \n", item->length);
    return -1;
  }
  if (!item->payload || (header && !item->codec_header) || (item->gps_length && !item->gps) ||
      (item->sample_size && item->sample_count && !item->samples)) {
    MUXQ_ERROR("Null Point Access!! queue_ctx:0x%x, item:0x%x \n", addr(queue), addr(item->payload));
    return -1;
  }

  // Held from the room check until the item is linked, so no reader can be handed an item while
  // push is choosing what to delete.
  pthread_mutex_lock(&queue->mutex);
  while (!room_for(queue->ring, queue->size, queue->oldest, queue->newest, item->length)) {
    if (double_delete_chunk(queue) == 0) {
      // Only items a reader is still writing out are left: they stay, and
      // this item is the one that is lost.
      ++queue->dropped;
      // Read under the mutex so that the message, printed after unlocking, shows the count of this
      // refusal.
      uint32_t dropped = queue->dropped;
      pthread_mutex_unlock(&queue->mutex);
      MUXQ_ERROR("queue full, item dropped (seq %u, %u dropped)\n", item->sequence, dropped);
      return -1;
    }
  }
  MuxQueueOps& ops = queue->ops;
  MuxQueueItem* it = static_cast<MuxQueueItem*>(ops.malloc(sizeof(MuxQueueItem)));
  if (!it) {
    pthread_mutex_unlock(&queue->mutex);
    MUXQ_ERROR("Q_MALLOC failed \n");
    return -1;
  }
  ops.memset(it, 0, sizeof *it);
  it->type = item->type;
  it->time = item->time;
  it->flags = item->flags;
  it->length = item->length;
  it->sequence = item->sequence;
  it->tag = item->tag;
  it->capture_time = item->capture_time;
  if (item->gps_length) {
    // All allocations come before place(), so that running out of memory leaves the write position
    // and the list untouched.
    it->gps = ops.malloc(item->gps_length);
    if (!it->gps) {
      ops.free(it);
      pthread_mutex_unlock(&queue->mutex);
      MUXQ_ERROR("Q_MALLOC failed \n");
      return -1;
    }
    ops.memcpy(it->gps, item->gps, item->gps_length);
    it->gps_length = item->gps_length;
  }
  if (item->sample_size && item->sample_count) {
    size_t bytes = static_cast<size_t>(item->sample_count) * item->sample_size;
    it->samples = ops.malloc(bytes);
    if (!it->samples) {
      double_free_item(queue, it);
      pthread_mutex_unlock(&queue->mutex);
      MUXQ_ERROR("Q_MALLOC failed \n");
      return -1;
    }
    ops.memcpy(it->samples, item->samples, bytes);
  }
  // Kept as given even when one of the two is zero and no copy was made, so readers must test the
  // samples pointer before using the count.
  it->sample_count = item->sample_count;
  it->sample_size = item->sample_size;

  uint8_t* at = place(queue->ring, queue->size, &queue->write_pos, item->length);
  it->payload = at;
  if (!video) {
    ops.memcpy(at, item->payload, item->length);
  } else {
    ops.memcpy(at, key ? kKeyPrefix : kNonKeyPrefix, MUX_VIDEO_PREFIX);
    if (header) ops.memcpy(at + MUX_VIDEO_PREFIX, item->codec_header, header);
    // The item's length is that of the stored whole, not of the frame alone. For a key frame with
    // a header of 30 and a frame of 1000 the caller passes 1036, and 1036 - 6 - 30 = 1000 bytes
    // are copied here.
    ops.memcpy(at + MUX_VIDEO_PREFIX + header, item->payload, item->length - MUX_VIDEO_PREFIX - header);
  }

  if (queue->newest) {
    queue->newest->next = it;
  } else {
    queue->oldest = it;
  }
  queue->newest = it;
  // A null head had read everything, so the new item is its next one. A head that is not null
  // reaches it through the list.
  if (!queue->emgc) queue->emgc = it;
  if (!queue->rec) queue->rec = it;
  // The new item lies at or after both heads, so all three sets of counts go up.
  count_add(queue->count, it, +1);
  count_add(queue->rec_count, it, +1);
  count_add(queue->emgc_count, it, +1);
  pthread_mutex_unlock(&queue->mutex);
  return 0;
}

int MuxDoubleQueueIsPushable(MuxDoubleQueue* queue, uint32_t size) {
  if (!queue) {
    MUXQ_ERROR("Null Point Access!! queue_ctx:0x%x\n", addr(queue));
    return -1;
  }
  pthread_mutex_lock(&queue->mutex);
  bool fits = room_for(queue->ring, queue->size, queue->oldest, queue->newest, size);
  pthread_mutex_unlock(&queue->mutex);
  return fits ? 1 : 0;
}

// Returns 0 even when a handed-out item at the front, or an empty queue, left nothing to delete.
int MuxQueueDeleteKeyFrameChunk(MuxDoubleQueue* queue) {
  if (!queue) {
    MUXQ_ERROR("Null Point Access!! queue_ctx:0x%x\n", addr(queue));
    return -1;
  }
  pthread_mutex_lock(&queue->mutex);
  double_delete_chunk(queue);
  pthread_mutex_unlock(&queue->mutex);
  return 0;
}

int MuxDoubleQueueRecPop(MuxDoubleQueue* queue, MuxQueueItem* item) {
  // No member address can be taken from a null queue; double_pop() reports the error and fails
  // before it touches the null arguments.
  if (!queue) return double_pop(queue, item, nullptr, nullptr, nullptr, __func__, __LINE__);
  return double_pop(queue, item, &queue->rec, queue->rec_count, &queue->rec_out, __func__, __LINE__);
}

int MuxDoubleQueueRecPopLast(MuxDoubleQueue* queue, MuxQueueItem* item) {
  if (!queue) return double_pop(queue, item, nullptr, nullptr, nullptr, __func__, __LINE__);
  // The final 1 lets the newest item out. The head is then null until the next push gives it an
  // item.
  return double_pop(queue, item, &queue->rec, queue->rec_count, &queue->rec_out, __func__, __LINE__, 1);
}

int MuxDoubleQueueEmgcPopLast(MuxDoubleQueue* queue, MuxQueueItem* item) {
  if (!queue) return double_pop(queue, item, nullptr, nullptr, nullptr, __func__, __LINE__);
  return double_pop(queue, item, &queue->emgc, queue->emgc_count, &queue->emgc_out, __func__, __LINE__, 1);
}

int MuxDoubleQueueEmgcPop(MuxDoubleQueue* queue, MuxQueueItem* item) {
  if (!queue) return double_pop(queue, item, nullptr, nullptr, nullptr, __func__, __LINE__);
  return double_pop(queue, item, &queue->emgc, queue->emgc_count, &queue->emgc_out, __func__, __LINE__);
}

int MuxDoubleQueueRecNext(MuxDoubleQueue* queue) {
  if (!queue) {
    MUXQ_ERROR("Null Point Access!! queue_ctx:0x%x\n", addr(queue));
    return -1;
  }
  pthread_mutex_lock(&queue->mutex);
  int result = -1;
  // With a single item left there is nothing to move to, so the head stays and what it handed out
  // remains protected.
  if (queue->rec && queue->rec_count[MUX_COUNT_ALL] >= 2) {
    queue->rec_out = nullptr;
    // If no later key item is queued, the head ends up null and the next pushed item becomes its
    // position, key frame or not.
    result = double_next(&queue->rec, queue->rec_count) ? 1 : -1;
  }
  pthread_mutex_unlock(&queue->mutex);
  return result;
}

int MuxDoubleQueueEmgcNext(MuxDoubleQueue* queue) {
  if (!queue) {
    MUXQ_ERROR("Null Point Access!! queue_ctx:0x%x\n", addr(queue));
    return -1;
  }
  pthread_mutex_lock(&queue->mutex);
  int result = -1;
  if (queue->emgc && queue->emgc_count[MUX_COUNT_ALL] >= 2) {
    // Only this reader's item is given up; the Rec head and what it handed out are not touched.
    queue->emgc_out = nullptr;
    double_next(&queue->emgc, queue->emgc_count);
    result = 1;
  }
  pthread_mutex_unlock(&queue->mutex);
  return result;
}

// Heads and counts stay where they are. Pointers from earlier pops must not be used after this, as
// the next push may reuse their memory.
int MuxDoubleQueueRelease(MuxDoubleQueue* queue) {
  if (!queue) {
    MUXQ_ERROR("Null Point Access!! queue_ctx:0x%x\n", addr(queue));
    return -1;
  }
  pthread_mutex_lock(&queue->mutex);
  queue->rec_out = nullptr;
  queue->emgc_out = nullptr;
  pthread_mutex_unlock(&queue->mutex);
  return 0;
}

int MuxDoubleQueueEmgcHeader(MuxDoubleQueue* queue) {
  if (!queue) {
    MUXQ_ERROR("Null Point Access!! queue_ctx:0x%x\n", addr(queue));
    return -1;
  }
  pthread_mutex_lock(&queue->mutex);
  if (!queue->oldest) {
    pthread_mutex_unlock(&queue->mutex);
    return -1;
  }
  // Adds back the items between the oldest and the head. With five queued and the head on the
  // fourth, its count is 2 and the walk adds 3, giving 5. A null head walks the whole list from a
  // count of zero.
  for (MuxQueueItem* it = queue->oldest; it && it != queue->emgc; it = it->next) count_add(queue->emgc_count, it, +1);
  queue->emgc = queue->oldest;
  // The reader starts over, so its last item loses its protection; the Rec reader's keeps it.
  queue->emgc_out = nullptr;
  pthread_mutex_unlock(&queue->mutex);
  return 1;
}

// The counts must be an array of the same queue, since that queue's mutex is the one taken to read
// them.
static int locked_count(MuxDoubleQueue* queue, const int32_t* counts, uint32_t type, const char* function, int line) {
  if (!queue) {
    printf("ERROR in [%s][%d] Null Point Access!! queue_ctx:0x%x\n", function, line, addr(queue));
    return -1;
  }
  pthread_mutex_lock(&queue->mutex);
  int n = count_of(counts, type);
  pthread_mutex_unlock(&queue->mutex);
  return n;
}

int MuxDoubleQueueGetCount(MuxDoubleQueue* queue, uint32_t type) {
  // The conditional avoids reaching into a null queue; locked_count() then reports it.
  return locked_count(queue, queue ? queue->count : nullptr, type, __func__, __LINE__);
}

int MuxDoubleQueueGetRecCount(MuxDoubleQueue* queue, uint32_t type) {
  return locked_count(queue, queue ? queue->rec_count : nullptr, type, __func__, __LINE__);
}

int MuxDoubleQueueGetEmgcCount(MuxDoubleQueue* queue, uint32_t type) {
  return locked_count(queue, queue ? queue->emgc_count : nullptr, type, __func__, __LINE__);
}

int MuxDoubleQueueGetRecSeq(MuxDoubleQueue* queue) {
  if (!queue) {
    MUXQ_ERROR("Null Point Access!! queue_ctx:0x%x\n", addr(queue));
    return -1;
  }
  pthread_mutex_lock(&queue->mutex);
  // Only looks at the item the next Rec pop would consider: the head does not move and the item
  // handed out before stays protected.
  int seq = queue->rec ? static_cast<int>(queue->rec->sequence) : -1;
  pthread_mutex_unlock(&queue->mutex);
  return seq;
}
