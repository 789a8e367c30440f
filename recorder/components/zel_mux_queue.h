// Mux queues: items (encoded frames, sensor records) kept in one contiguous
// byte ring per queue, with one small descriptor per item.
//
// MuxQueue is a single-reader FIFO (the camera source's G-sensor and GPS
// queues). MuxDoubleQueue is the mux sink's pre-event buffer with two
// independent read heads over the same items, "Rec" (continuous recording)
// and "Emgc" (event recording).
//
// Every allocation, release, copy and fill goes through the MuxQueueOps table
// given at creation. Each queue has one mutex; the room check and the
// insertion of a push take it separately, so each queue has one producer.
//
// Operations return 0 (or 1 where stated) on success and -1 on failure.
// Diagnostics go to standard output, "ERROR in [function][line] ...".
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/zel_rtc.h"

struct MuxQueueOps {
  void* (*malloc)(size_t size);
  void (*free)(void* block);
  void* (*memcpy)(void* dest, const void* src, size_t n);
  void* (*memset)(void* dest, int c, size_t n);
};

constexpr uint32_t MUX_MEDIA_VIDEO = 0;
constexpr uint32_t MUX_MEDIA_AUDIO = 1;
constexpr uint32_t MUX_COUNT_ALL = 2;     // count type: every item
constexpr uint32_t MUX_FLAG_KEY = 0x1;    // a sync video frame; every sensor item
constexpr uint32_t MUX_VIDEO_PREFIX = 6;  // access-unit delimiter before each video frame

// The caller fills one to push and receives one from a pop; the queues keep
// one per queued item.
struct MuxQueueItem {
  uint32_t type;     // MUX_MEDIA_VIDEO or MUX_MEDIA_AUDIO (sensor items: video)
  uint64_t time;     // ms
  uint32_t flags;    // MUX_FLAG_KEY
  uint32_t length;   // payload bytes as stored in the ring
  uint8_t* payload;  // push: the caller's data; double-queue pop: its place in the
                     // ring; single-queue pop: the caller's buffer for the copy
  RtcTime capture_time;
  uint32_t sequence;
  uint32_t tag;         // carried along, not read
  uint32_t gps_length;  // sizeof(GpsRecord) when one rides along, else 0
  void* gps;            // in the queue: a copy the queue owns
  uint32_t sample_count;
  uint32_t sample_size;         // sizeof(GSensorSample) for video frames, else 0
  void* samples;                // in the queue: a copy the queue owns
  const uint8_t* codec_header;  // push input only: placed before a key frame
  uint32_t codec_header_length;
  MuxQueueItem* next;  // towards the newer items
};
#if UINTPTR_MAX == 0xFFFFFFFFu
// The 32-bit target's descriptor.
static_assert(sizeof(MuxQueueItem) == 104 && offsetof(MuxQueueItem, time) == 8);
static_assert(offsetof(MuxQueueItem, capture_time) == 28 && offsetof(MuxQueueItem, next) == 100);
#endif

struct MuxQueue {
  uint8_t* ring;
  uint8_t* write_pos;
  uint32_t size;
  int32_t count[3];  // video, audio, all
  pthread_mutex_t mutex;
  MuxQueueItem* oldest;
  MuxQueueItem* newest;
  MuxQueueOps ops;
};

struct MuxDoubleQueue {
  uint8_t* ring;
  uint8_t* write_pos;
  uint32_t size;
  int32_t count[3];       // every queued item: video, audio, all
  int32_t rec_count[3];   // items at or after the Rec head
  int32_t emgc_count[3];  // items at or after the Emgc head
  pthread_mutex_t mutex;
  MuxQueueItem* oldest;
  MuxQueueItem* emgc;  // Emgc head; null: at the end
  MuxQueueItem* rec;   // Rec head; null: at the end
  MuxQueueItem* newest;
  MuxQueueOps ops;
  // The items last handed out by each head's pop: they stay valid (a push
  // does not delete them) until that head's next pop or move.
  MuxQueueItem* rec_out;
  MuxQueueItem* emgc_out;
  uint32_t dropped;  // pushes refused because only handed-out items were left to delete
};

// ---- Single queue ------------------------------------------------------------------

MuxQueue* MuxQueueCreate(uint32_t size, const MuxQueueOps* ops);
int MuxQueueDestroy(MuxQueue* queue);
// Push a copy; room is made by dropping the oldest samples (52 at a time).
int MuxGSensorQueuePush(MuxQueue* queue, const MuxQueueItem* item);
// Push a copy; room is made with MuxQueueDropChunk.
int MuxGPSQueuePush(MuxQueue* queue, const MuxQueueItem* item);
// Pop the oldest item; its payload is copied into item->payload, which must
// have room for the item (a sensor record).
int MuxGSensorQueuePop(MuxQueue* queue, MuxQueueItem* item);
int MuxGPSQueuePop(MuxQueue* queue, MuxQueueItem* item);
// Items of type 0 or 1, or all for MUX_COUNT_ALL; -1 for other types.
int MuxQueueGetCount(MuxQueue* queue, uint32_t type);
// 1 when an item of that size fits, else 0.
int MuxQueueIsPushable(MuxQueue* queue, uint32_t size);
// Deletes the oldest items, at most 52.
int MuxGSensorQueueDropOldest(MuxQueue* queue);
// Deletes from the oldest item until the next one is a video key item.
int MuxQueueDropChunk(MuxQueue* queue);

// ---- Double queue ------------------------------------------------------------------

MuxDoubleQueue* MuxDoubleQueueCreate(uint32_t size, const MuxQueueOps* ops);
int MuxDoubleQueueDestroy(MuxDoubleQueue* queue);
// Copies the payload into the ring (video frames behind their access-unit
// delimiter, key frames also behind the codec header) and the GPS record and
// samples into copies of their own. Room is made by deleting key-frame
// chunks from the oldest end; an item that a head has handed out is never
// deleted, and when nothing else can go the push is refused (-1) and counted
// in `dropped`.
int MuxDoubleQueuePush(MuxDoubleQueue* queue, const MuxQueueItem* item);
int MuxDoubleQueueIsPushable(MuxDoubleQueue* queue, uint32_t size);
// Deletes from the oldest item until the oldest is a video key item; 0.
int MuxQueueDeleteKeyFrameChunk(MuxDoubleQueue* queue);
// Hand out the item at the head (references into the queue) and move the
// head on; -1 with length 0 while fewer than two items lie at or after it.
int MuxDoubleQueueRecPop(MuxDoubleQueue* queue, MuxQueueItem* item);
int MuxDoubleQueueEmgcPop(MuxDoubleQueue* queue, MuxQueueItem* item);
// As MuxDoubleQueueRecPop and MuxDoubleQueueEmgcPop, but hand out the newest
// item too: a recording that stops writes what it was given before the stop.
int MuxDoubleQueueRecPopLast(MuxDoubleQueue* queue, MuxQueueItem* item);
int MuxDoubleQueueEmgcPopLast(MuxDoubleQueue* queue, MuxQueueItem* item);
// Move the head on to the next video key item: 1 when it stands on one.
int MuxDoubleQueueRecNext(MuxDoubleQueue* queue);
int MuxDoubleQueueEmgcNext(MuxDoubleQueue* queue);
// The reader is done with what both heads handed out: those items may go
// again when room is needed. A head that is no longer read (the continuous
// head while an event reads the other) would otherwise keep its last item,
// and every newer one, until the ring is full and every push is refused.
int MuxDoubleQueueRelease(MuxDoubleQueue* queue);
// Move the Emgc head back to the oldest item; 1, or -1 for an empty queue.
int MuxDoubleQueueEmgcHeader(MuxDoubleQueue* queue);
int MuxDoubleQueueGetCount(MuxDoubleQueue* queue, uint32_t type);
int MuxDoubleQueueGetRecCount(MuxDoubleQueue* queue, uint32_t type);
int MuxDoubleQueueGetEmgcCount(MuxDoubleQueue* queue, uint32_t type);
// Sequence number of the item at the Rec head (-1 when it is at the end).
int MuxDoubleQueueGetRecSeq(MuxDoubleQueue* queue);
