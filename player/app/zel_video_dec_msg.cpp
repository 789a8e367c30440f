/*
 * Builds the messages that pass between the player's two threads and carries a blocking stop from
 * its poster to its answer. A poster fills a zeroed record and gives it to post_request, which
 * wraps it in a message for the request list; the reply callback named there later sends the same
 * record through post_reply to the reply list. Notices go to post_reply directly.
 * ZEL_Video_Dec_Msg_List_Init has to run before ZEL_Video_Dec_Msg_Init, which publishes the list
 * pointers; until then, and after ZEL_Video_Dec_Msg_Deinit, a post ends in -1.
 */
#include "player/app/zel_video_dec_msg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

// The list objects exist for the whole run; posters reach them only through the atomic pointers
// below, so clearing a pointer closes its list to new posts.
ZEL_Message_Queue g_request_list;
ZEL_Message_Queue g_reply_list;

// Written at start-up and shut-down only, read by every poster.
std::atomic<ZEL_Message_Queue*> g_request{nullptr};
std::atomic<ZEL_Message_Queue*> g_reply{nullptr};
// One semaphore serves every blocking stop. Payloads carry a copy of this pointer, not a reference
// count, so it must outlive any stop still queued.
std::atomic<zel_sem_t*> g_stop_sem{nullptr};
// Blocking stops posted and not yet answered.
std::atomic<int32_t> g_stops_waiting{0};

// A zero-filled payload of the record's own size.
template <typename T>
T* new_payload() {
  // No constructor runs, so T has to be a plain record that is valid when all zero. Fields a
  // poster leaves alone reach the handler as 0 or null, and the memory is released with free.
  return static_cast<T*>(calloc(1, sizeof(T)));
}

// Takes over the message whatever happens: it is queued or dropped, and the caller must not touch
// it afterwards. A null message is accepted, so callers can pass on a failed allocation unchecked.
int32_t push(ZEL_Message_Queue* list, ZEL_Message* message) {
  if (message == nullptr) return -1;
  if (list == nullptr) {
    ZEL_Message_Drop(message);
    return -1;
  }
  return ZEL_Message_Queue_Push(list, message);
}

// A request (class 1). With a callback the payload travels back through it;
// without one the message owns it.
template <typename T>
int32_t post_request(int32_t type, T* payload, ZEL_Message_Reply_Callback callback) {
  if (payload == nullptr) return -1;
  ZEL_Message* message = ZEL_Message_New_ETC(type, ZEL_MESSAGE_CLASS_REQUEST, callback == nullptr ? 1 : 0,
                                             static_cast<int32_t>(sizeof(T)), payload, callback);
  // No message exists yet to own the payload, so it is freed here. This is why the public posters
  // return the result directly and never free their record after a failure.
  if (message == nullptr) {
    free(payload);
    return -1;
  }
  return push(g_request.load(std::memory_order_acquire), message);
}

int32_t post_bare_request(int32_t type) {
  ZEL_Message* message = ZEL_Message_New_ETC(type, ZEL_MESSAGE_CLASS_REQUEST, 1, 0, nullptr, nullptr);
  return push(g_request.load(std::memory_order_acquire), message);
}

// A done message or notice that owns the payload, to the reply list.
int32_t post_reply(int32_t type, int32_t msg_class, void* payload, int32_t size) {
  // A missing payload forces the size to 0, so size and pointer cannot disagree in the message.
  ZEL_Message* message = ZEL_Message_New_ETC(type, msg_class, 1, payload == nullptr ? 0 : size, payload, nullptr);
  if (message == nullptr) {
    free(payload);
    return -1;
  }
  return push(g_reply.load(std::memory_order_acquire), message);
}

// Reply callbacks: the handled payload goes back as a done message of the
// same type. A request without a payload gets none back.
template <int32_t Type, typename T, int32_t Class = ZEL_MESSAGE_CLASS_DONE>
int reply_with(void* payload) {
  // The callback is handed nothing but the payload, so message type, record and class are fixed as
  // template arguments. T has to be the record that was posted, since its size goes into the
  // reply.
  if (payload == nullptr) return -1;
  return post_reply(Type, Class, payload, static_cast<int32_t>(sizeof(T)));
}

// The stop's callback queues the done message first, so that the woken
// poster finds it in its next drain, and then releases the poster.
int stop_reply(void* payload) {
  if (payload == nullptr) return -1;
  // Read before the payload is posted: from then on the reply message owns it, and the UI thread
  // may already have freed it.
  zel_sem_t* sem = static_cast<ZEL_Video_Dec_Stop_Info*>(payload)->stop_sem;
  int result = post_reply(ZEL_VIDEO_DEC_MSG_STOP, ZEL_MESSAGE_CLASS_DONE, payload,
                          static_cast<int32_t>(sizeof(ZEL_Video_Dec_Stop_Info)));
  // Raised even when the reply could not be queued, or the poster would wait forever for a stop
  // that has been handled.
  if (sem != nullptr) zel_sem_up(sem);
  return result;
}

// Taking the array by reference keeps its real size, so sizeof gives 512 and not the size of a
// pointer. A longer path is cut to 511 characters and a terminator; a null path leaves the zeroed
// field an empty string.
void copy_path(char (&out)[ZEL_VIDEO_DEC_PATH_MAX], const char* path) {
  if (path != nullptr) snprintf(out, sizeof out, "%s", path);
}

}  // namespace

int ZEL_Video_Dec_Msg_List_Init() {
  ZEL_Message_Queue_Setup(&g_request_list, ZEL_VIDEO_DEC_REQUEST_LIST_ID);
  return ZEL_Message_Queue_Setup(&g_reply_list, ZEL_VIDEO_DEC_REPLY_LIST_ID);
}

void ZEL_Video_Dec_Msg_List_Destroy() {
  ZEL_Message_Queue_Teardown(&g_request_list);
  ZEL_Message_Queue_Teardown(&g_reply_list);
}

int ZEL_Video_Dec_Msg_Init() {
  ZEL_Message_Clear_Sender_Id();
  // The release stores pair with the acquire loads in push's callers: a thread that sees a pointer
  // also sees the list that was set up before it.
  g_reply.store(&g_reply_list, std::memory_order_release);
  g_request.store(&g_request_list, std::memory_order_release);
  auto* sem = static_cast<zel_sem_t*>(calloc(1, sizeof(zel_sem_t)));
  if (sem == nullptr) return -1;
  int result = zel_sem_init(sem, 0);
  if (result != 0) {
    // g_stop_sem stays null on this path, so a blocking stop is refused at once instead of waiting
    // on a semaphore that was never initialised.
    free(sem);
    return result;
  }
  g_stop_sem.store(sem, std::memory_order_release);
  return 0;
}

// Call it once no stop is queued or waiting, because both the waiter and the stop's payload hold
// the raw semaphore pointer.
void ZEL_Video_Dec_Msg_Deinit() {
  g_reply.store(nullptr, std::memory_order_release);
  g_request.store(nullptr, std::memory_order_release);
  ZEL_Message_Clear_Sender_Id();
  // The exchange takes the pointer out in one step, so a second call finds null and does not free
  // it twice.
  zel_sem_t* sem = g_stop_sem.exchange(nullptr);
  if (sem != nullptr) {
    zel_sem_deinit(sem);
    free(sem);
  }
}

// These two return the list objects themselves, so draining does not depend on whether posting is
// open.
ZEL_Message_Queue* ZEL_Video_Dec_Get_Request_List() { return &g_request_list; }
ZEL_Message_Queue* ZEL_Video_Dec_Get_Reply_List() { return &g_reply_list; }
zel_sem_t* ZEL_Video_Dec_Get_Stop_Sem() { return g_stop_sem.load(std::memory_order_acquire); }

// ---- Requests ---------------------------------------------------------------------

int32_t ZEL_Video_Dec_Post_Open(const char* path) {
  auto* p = new_payload<ZEL_Video_Dec_Open_Info>();
  if (p == nullptr) return -1;
  copy_path(p->path, path);
  p->stop_sem = ZEL_Video_Dec_Get_Stop_Sem();
  return post_request(ZEL_VIDEO_DEC_MSG_OPEN, p, reply_with<ZEL_VIDEO_DEC_MSG_OPEN, ZEL_Video_Dec_Open_Info>);
}

int32_t ZEL_Video_Dec_Post_Close() {
  auto* p = new_payload<ZEL_Video_Dec_Close_Info>();
  if (p == nullptr) return -1;
  p->stop_sem = ZEL_Video_Dec_Get_Stop_Sem();
  // Without a callback the record is freed with the message and no done message follows.
  return post_request(ZEL_VIDEO_DEC_MSG_CLOSE, p, nullptr);
}

int32_t ZEL_Video_Dec_Post_Play(const char* path, int32_t index, int32_t an_flag, int32_t start_time, int32_t d_value,
                                const char* name, int32_t track_count) {
  if (path == nullptr) return -1;
  auto* p = new_payload<ZEL_Video_Dec_Play_Info>();
  if (p == nullptr) return -1;
  copy_path(p->path, path);
  copy_path(p->file_name, name);
  p->start_time = start_time;
  p->an_flag = an_flag;
  // An index of 0 or -3 becomes 1, while 4 stays 4.
  p->playlist_index = index < 1 ? 1 : index;
  p->track_count = track_count == 0 ? 1 : track_count;
  p->d_value = d_value;
  p->stop_sem = ZEL_Video_Dec_Get_Stop_Sem();
  return post_request(ZEL_VIDEO_DEC_MSG_PLAY, p, reply_with<ZEL_VIDEO_DEC_MSG_PLAY, ZEL_Video_Dec_Play_Info>);
}

int32_t ZEL_Video_Dec_Post_Pause() {
  auto* p = new_payload<ZEL_Video_Dec_Pause_Info>();
  if (p == nullptr) return -1;
  p->stop_sem = ZEL_Video_Dec_Get_Stop_Sem();
  return post_request(ZEL_VIDEO_DEC_MSG_PAUSE, p, reply_with<ZEL_VIDEO_DEC_MSG_PAUSE, ZEL_Video_Dec_Pause_Info>);
}

int32_t ZEL_Video_Dec_Post_Resume() {
  // Resume shares the pause record; only the message type tells the two apart.
  auto* p = new_payload<ZEL_Video_Dec_Pause_Info>();
  if (p == nullptr) return -1;
  p->stop_sem = ZEL_Video_Dec_Get_Stop_Sem();
  return post_request(ZEL_VIDEO_DEC_MSG_RESUME, p, reply_with<ZEL_VIDEO_DEC_MSG_RESUME, ZEL_Video_Dec_Pause_Info>);
}

int32_t ZEL_Video_Dec_Post_Stop_Wait() {
  // Not for the thread that drains the request list: it would block here waiting for an answer
  // that only it can produce.
  zel_sem_t* sem = ZEL_Video_Dec_Get_Stop_Sem();
  if (sem == nullptr) return -1;
  auto* p = new_payload<ZEL_Video_Dec_Stop_Info>();
  if (p == nullptr) return -1;
  p->stop_sem = sem;
  // A refused request never reaches the callback that would raise the
  // semaphore: waiting then would never end.
  g_stops_waiting.fetch_add(1);
  if (post_request(ZEL_VIDEO_DEC_MSG_STOP, p, stop_reply) < 0) {
    g_stops_waiting.fetch_sub(1);
    return -1;
  }
  // Sleeps until stop_reply raises the semaphore. The count drops only after that, so
  // ZEL_Video_Dec_Stop_Waiting stays true during the whole wait.
  zel_sem_down(sem);
  g_stops_waiting.fetch_sub(1);
  return 0;
}

bool ZEL_Video_Dec_Stop_Waiting() { return g_stops_waiting.load() > 0; }

int32_t ZEL_Video_Dec_Post_EOF() {
  // Borrows the play record, but the answer keeps the end-of-file type. The path and the semaphore
  // pointer stay empty.
  auto* p = new_payload<ZEL_Video_Dec_Play_Info>();
  if (p == nullptr) return -1;
  p->kind = 2;
  p->result = 1;
  p->start_time = 0;
  return post_request(ZEL_VIDEO_DEC_MSG_EOF, p, reply_with<ZEL_VIDEO_DEC_MSG_EOF, ZEL_Video_Dec_Play_Info>);
}

int32_t ZEL_Video_Dec_Post_Seek(int32_t time_ms, int32_t an_flag) {
  if (time_ms < 0) return -1;
  auto* p = new_payload<ZEL_Video_Dec_Seek_Info>();
  if (p == nullptr) return -1;
  p->kind = 2;
  p->time = time_ms;
  p->an_flag = an_flag;
  p->stop_sem = ZEL_Video_Dec_Get_Stop_Sem();
  return post_request(ZEL_VIDEO_DEC_MSG_SEEK, p, reply_with<ZEL_VIDEO_DEC_MSG_SEEK, ZEL_Video_Dec_Seek_Info>);
}

int32_t ZEL_Video_Dec_Post_Scan(float speed, int32_t kind) {
  auto* p = new_payload<ZEL_Video_Dec_Scan_Info>();
  if (p == nullptr) return -1;
  p->kind = kind;
  p->speed = speed;
  p->stop_sem = ZEL_Video_Dec_Get_Stop_Sem();
  return post_request(ZEL_VIDEO_DEC_MSG_SCAN, p, reply_with<ZEL_VIDEO_DEC_MSG_SCAN, ZEL_Video_Dec_Scan_Info>);
}

int32_t ZEL_Video_Dec_Post_Volume(int32_t level) {
  auto* p = new_payload<ZEL_Video_Dec_Volume_Info>();
  if (p == nullptr) return -1;
  // Clamps to 0..100: -5 gives 0, 1 stays 1, 250 gives 100.
  p->level = level < 1 ? 0 : (level > 100 ? 100 : level);
  return post_request(ZEL_VIDEO_DEC_MSG_VOLUME, p, nullptr);
}

int32_t ZEL_Video_Dec_Post_Content_Info(const char* path, int32_t index) {
  auto* p = new_payload<ZEL_Video_Dec_Content_Info>();
  if (p == nullptr) return -1;
  copy_path(p->path, path);
  // Passed on unchanged, unlike the play request's index, because 0 is a valid value here.
  p->playlist_index = index;
  return post_request(ZEL_VIDEO_DEC_MSG_CONTENT_INFO, p,
                      reply_with<ZEL_VIDEO_DEC_MSG_CONTENT_INFO, ZEL_Video_Dec_Content_Info>);
}

int32_t ZEL_Video_Dec_Post_Current_Time() {
  auto* p = new_payload<ZEL_Video_Dec_Time_Info>();
  if (p == nullptr) return -1;
  return post_request(ZEL_VIDEO_DEC_MSG_CURRENT_TIME, p,
                      reply_with<ZEL_VIDEO_DEC_MSG_CURRENT_TIME, ZEL_Video_Dec_Time_Info>);
}

int32_t ZEL_Video_Dec_Post_AB_Repeat(int32_t mode) {
  auto* p = new_payload<ZEL_Video_Dec_AB_Info>();
  if (p == nullptr) return -1;
  p->mode = mode;
  // The answer goes out as a notice, so it has the same type, class and record as the message from
  // ZEL_Video_Dec_Post_AB_Loop, and the UI thread can take both the same way.
  return post_request(ZEL_VIDEO_DEC_MSG_AB_REPEAT, p,
                      reply_with<ZEL_VIDEO_DEC_MSG_AB_REPEAT, ZEL_Video_Dec_AB_Info, ZEL_MESSAGE_CLASS_NOTICE>);
}

int32_t ZEL_Video_Dec_Post_Capture(int32_t count) {
  auto* p = new_payload<ZEL_Video_Dec_Capture_Info>();
  if (p == nullptr) return -1;
  p->count = count;
  // No callback answers this request; the end of a capture is reported separately by
  // ZEL_Video_Dec_Post_Capture_Done.
  return post_request(ZEL_VIDEO_DEC_MSG_CAPTURE, p, nullptr);
}

int32_t ZEL_Video_Dec_Post_Rotate() { return post_bare_request(ZEL_VIDEO_DEC_MSG_ROTATE); }

namespace {
// Shared by zoom and destination. The rectangle is passed on unchecked, so any limits are up to
// the handler.
int32_t post_rect(int32_t type, int32_t x, int32_t y, int32_t w, int32_t h, ZEL_Message_Reply_Callback cb) {
  auto* p = new_payload<ZEL_Video_Dec_Rect>();
  if (p == nullptr) return -1;
  *p = {x, y, w, h};
  return post_request(type, p, cb);
}

int32_t post_stream_ids(int32_t type, int32_t video, int32_t audio, int32_t subtitle, int32_t pgs,
                        ZEL_Message_Reply_Callback cb) {
  auto* p = new_payload<ZEL_Video_Dec_Stream_Ids>();
  if (p == nullptr) return -1;
  // Set by name because the record begins with an unused field: a brace list as in post_rect would
  // put each id one field too early.
  p->video = video;
  p->audio = audio;
  p->subtitle = subtitle;
  p->pgs = pgs;
  return post_request(type, p, cb);
}

// For requests that carry one number and get no answer.
int32_t post_value(int32_t type, int32_t value) {
  auto* p = new_payload<ZEL_Video_Dec_Value_Info>();
  if (p == nullptr) return -1;
  p->value = value;
  return post_request(type, p, nullptr);
}
}  // namespace

int32_t ZEL_Video_Dec_Post_Zoom(int32_t x, int32_t y, int32_t w, int32_t h) {
  return post_rect(ZEL_VIDEO_DEC_MSG_ZOOM, x, y, w, h, reply_with<ZEL_VIDEO_DEC_MSG_ZOOM, ZEL_Video_Dec_Rect>);
}

int32_t ZEL_Video_Dec_Post_Exit() {
  auto* p = new_payload<ZEL_Video_Dec_Exit_Info>();
  if (p == nullptr) return -1;
  return post_request(ZEL_VIDEO_DEC_MSG_EXIT, p, reply_with<ZEL_VIDEO_DEC_MSG_EXIT, ZEL_Video_Dec_Exit_Info>);
}

int32_t ZEL_Video_Dec_Post_Decoding_Info() { return post_bare_request(ZEL_VIDEO_DEC_MSG_DECODING_INFO); }
int32_t ZEL_Video_Dec_Post_Measure() { return post_bare_request(ZEL_VIDEO_DEC_MSG_MEASURE); }
int32_t ZEL_Video_Dec_Post_Screen_Mode() { return post_bare_request(ZEL_VIDEO_DEC_MSG_SCREEN_MODE); }

int32_t ZEL_Video_Dec_Post_Destination(int32_t x, int32_t y, int32_t w, int32_t h) {
  return post_rect(ZEL_VIDEO_DEC_MSG_DESTINATION, x, y, w, h,
                   reply_with<ZEL_VIDEO_DEC_MSG_DESTINATION, ZEL_Video_Dec_Rect>);
}

int32_t ZEL_Video_Dec_Post_Stream_Info(const char* path) {
  auto* p = new_payload<ZEL_Video_Dec_Stream_Info>();
  if (p == nullptr) return -1;
  copy_path(p->path, path);
  return post_request(ZEL_VIDEO_DEC_MSG_STREAM_INFO, p,
                      reply_with<ZEL_VIDEO_DEC_MSG_STREAM_INFO, ZEL_Video_Dec_Stream_Info>);
}

int32_t ZEL_Video_Dec_Post_Stream_List() { return post_bare_request(ZEL_VIDEO_DEC_MSG_STREAM_LIST); }

int32_t ZEL_Video_Dec_Post_Select_Stream(int32_t video, int32_t audio, int32_t subtitle, int32_t pgs) {
  return post_stream_ids(ZEL_VIDEO_DEC_MSG_SELECT_STREAM, video, audio, subtitle, pgs,
                         reply_with<ZEL_VIDEO_DEC_MSG_SELECT_STREAM, ZEL_Video_Dec_Stream_Ids>);
}

int32_t ZEL_Video_Dec_Post_Change_Stream(int32_t video, int32_t audio, int32_t subtitle, int32_t pgs) {
  // Same record as the select request, so the message type alone decides what the handler does
  // with the ids.
  return post_stream_ids(ZEL_VIDEO_DEC_MSG_CHANGE_STREAM, video, audio, subtitle, pgs,
                         reply_with<ZEL_VIDEO_DEC_MSG_CHANGE_STREAM, ZEL_Video_Dec_Stream_Ids>);
}

int32_t ZEL_Video_Dec_Post_Next_Stream(int32_t stream_type) {
  auto* p = new_payload<ZEL_Video_Dec_Next_Stream_Info>();
  if (p == nullptr) return -1;
  p->stream_type = stream_type;
  return post_request(ZEL_VIDEO_DEC_MSG_NEXT_STREAM, p,
                      reply_with<ZEL_VIDEO_DEC_MSG_NEXT_STREAM, ZEL_Video_Dec_Next_Stream_Info>);
}

int32_t ZEL_Video_Dec_Post_ExtOut(int32_t mode, int32_t width, int32_t height) {
  auto* p = new_payload<ZEL_Video_Dec_ExtOut_Info>();
  if (p == nullptr) return -1;
  p->mode = mode;
  p->width = width;
  p->height = height;
  // Nothing travels back, so a result the handler writes is freed with the message.
  return post_request(ZEL_VIDEO_DEC_MSG_EXTOUT, p, nullptr);
}

int32_t ZEL_Video_Dec_Post_VDTime(int32_t value) { return post_value(ZEL_VIDEO_DEC_MSG_DECODE_TIME, value); }
int32_t ZEL_Video_Dec_Post_PTS(int32_t value) { return post_value(ZEL_VIDEO_DEC_MSG_PTS, value); }

// ---- Notices and done messages -------------------------------------------------------

int32_t ZEL_Video_Dec_Post_AB_Loop(int32_t a_time, int32_t b_time, int32_t ab_state) {
  // Starts on the reply list with no request behind it. The mode field stays 0 here and does not
  // mean "set A"; the times and ab_state carry the news.
  auto* p = new_payload<ZEL_Video_Dec_AB_Info>();
  if (p == nullptr) return -1;
  p->a_time = a_time;
  p->b_time = b_time;
  p->result = 1;
  p->ab_state = ab_state;
  return post_reply(ZEL_VIDEO_DEC_MSG_AB_REPEAT, ZEL_MESSAGE_CLASS_NOTICE, p,
                    static_cast<int32_t>(sizeof(ZEL_Video_Dec_AB_Info)));
}

int32_t ZEL_Video_Dec_Post_Capture_Done() {
  // Carries no payload, so whoever drains the reply list must go by the type and not read a
  // record.
  return post_reply(ZEL_VIDEO_DEC_MSG_CAPTURE, ZEL_MESSAGE_CLASS_DONE, nullptr, 0);
}

int32_t ZEL_Video_Dec_Post_Error(int32_t code) {
  auto* p = new_payload<ZEL_Video_Dec_Error_Info>();
  if (p == nullptr) return -1;
  p->code = code;
  return post_reply(ZEL_VIDEO_DEC_MSG_ERROR, ZEL_MESSAGE_CLASS_NOTICE, p,
                    static_cast<int32_t>(sizeof(ZEL_Video_Dec_Error_Info)));
}

int32_t ZEL_Video_Dec_Post_Stop_Notice() {
  return post_reply(ZEL_VIDEO_DEC_MSG_STOP_NOTICE, ZEL_MESSAGE_CLASS_NOTICE, nullptr, 0);
}
