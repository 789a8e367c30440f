/*
 * Builds the messages that pass between the recorder's threads and puts them on their queues. A
 * sender fills a zeroed payload and hands it to request, blocking_request or owned, which end in
 * post. A request carries a callback that returns the same payload block to the UI queue as a done
 * message, while an owned message gets no such answer. Blocking requests also wait on a semaphore
 * raised by their callback, and share a lock with the quit request. Once handed over, a payload
 * belongs to the message path, so a sender must not touch it again.
 */
#include "recorder/app/zel_message_sender.h"

#include "platform/zel_error_codes.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "platform/zel_message.h"
#include "recorder/app/zel_recorder_seams.h"

namespace {

// The family chooses both the constructor in build and the queue in queue_of, so a new family
// needs a case in each. The constructor names do not follow the family names: Camera messages are
// made by the request constructor and UI messages by the reply constructor.
enum class Family { Camera, UI, GSensor, GPS, ETC, Audio };

// A payload block of the record's size, zero-filled. The design has no way
// to go on without it, so running out of memory ends the program here.
template <typename T>
T* new_payload() {
  // The block comes from calloc and no constructor runs on it. The check keeps out types with
  // virtual functions, for which zeroed memory would not be a usable object.
  static_assert(std::is_standard_layout_v<T>);
  void* p = calloc(1, sizeof(T));
  if (p == nullptr) {
    fputs("recorder: out of memory for a message payload\n", stderr);
    abort();
  }
  return static_cast<T*>(p);
}

ZEL_Message* build(Family family, int32_t type, int32_t msg_class, int32_t owned, int32_t size, void* payload,
                   ZEL_Message_Reply_Callback callback) {
  switch (family) {
    case Family::Camera: return ZEL_Message_New_Request(type, msg_class, owned, size, payload, callback);
    case Family::UI: return ZEL_Message_New_Reply(type, msg_class, owned, size, payload, callback);
    case Family::GSensor: return ZEL_Message_New_GSensor(type, msg_class, owned, size, payload, callback);
    case Family::GPS: return ZEL_Message_New_GPS(type, msg_class, owned, size, payload, callback);
    case Family::ETC: return ZEL_Message_New_ETC(type, msg_class, owned, size, payload, callback);
    case Family::Audio: return ZEL_Message_New_Audio(type, msg_class, owned, size, payload, callback);
  }
  // Reached only by a value outside the enum; post then frees the payload and returns -1.
  return nullptr;
}

ZEL_Message_Queue* queue_of(Family family) {
  switch (family) {
    case Family::Camera: return ZEL_Message_Queue_Get_Camera();
    case Family::UI: return ZEL_Message_Queue_Get_UI();
    case Family::GSensor: return ZEL_Message_Queue_Get_GSensor();
    case Family::GPS: return ZEL_Message_Queue_Get_GPS();
    case Family::ETC: return ZEL_Message_Queue_Get_ETC();
    case Family::Audio: return ZEL_Message_Queue_Get_Audio();
  }
  return nullptr;
}

// Builds and pushes; a message that cannot be built or queued is freed with
// its payload (the push does that itself for a refused message).
int32_t post(Family family, int32_t type, int32_t msg_class, bool owned, int32_t size, void* payload,
             ZEL_Message_Reply_Callback callback) {
  // The callers pass one of two pairs: not owned with a callback, which passes the payload on
  // later, or owned without a callback, where the payload goes with the message. Mixing them would
  // leave the block with two owners or with none.
  ZEL_Message* m = build(family, type, msg_class, owned ? 1 : 0, size, payload, callback);
  if (m == nullptr) {
    free(payload);
    return -1;
  }
  // Without a queue (before start-up or after teardown) the push refuses the
  // message and frees it.
  ZEL_Message_Queue* q = queue_of(family);
  return family == Family::Audio ? ZEL_Message_Queue_Push_Back(q, m) : ZEL_Message_Queue_Push(q, m);
}

// The reply callback of a request type: the handled payload goes back to the
// UI thread as the done message of the same type; blocking requests then
// release their sender.
template <int32_t Type, typename T, bool Blocking>
int reply_to_ui(void* payload) {
  // A null payload sends no done message, but the code below still releases a blocked sender,
  // which would otherwise wait for good.
  if (payload != nullptr) {
    // The block is reused, not copied. It now travels as owned and without a callback, which ends
    // the round trip.
    post(Family::UI, Type, ZEL_MESSAGE_CLASS_DONE, true, static_cast<int32_t>(sizeof(T)), payload, nullptr);
  }
  if (Blocking) {
    // Raised after the done message has been posted, so by the time the sender goes on, that
    // message has already been offered to the UI queue. It is raised even when that post was
    // refused.
    if (zel_sem_t* sem = ZEL_Message_Get_Sync_Sem(0)) zel_sem_up(sem);
  }
  return 0;
}

// The message type and payload type are template parameters because the callback receives nothing
// but the payload pointer: each combination gets its own callback with the type number and size
// built in. T must be the struct that the type's handler expects.
template <int32_t Type, typename T>
int32_t request(Family family, T* payload) {
  return post(family, Type, ZEL_MESSAGE_CLASS_REQUEST, false, sizeof(T), payload, reply_to_ui<Type, T, false>);
}

// The quit and the blocking requests are queued under one lock, so that no
// blocking request lands behind the quit, where nothing would answer it.
std::mutex g_quit_mutex;
// Guarded by g_quit_mutex; stays set until ZEL_Camera_Requests_Reopen.
bool g_quit_asked = false;

// Waits for the done message only when the request was queued: a refused
// request has no handler that could release the wait.
template <int32_t Type, typename T>
int32_t blocking_request(T* payload) {
  // Stays -1 when the quit has already been asked for. The calling thread must not be the one that
  // handles the camera queue, because it would then wait for an answer that only it could give.
  int32_t r = -1;
  {
    // The lock covers the check and the queueing, not the wait below. Holding it through the wait
    // would keep a quit from being queued until the handler had answered.
    std::lock_guard<std::mutex> lock(g_quit_mutex);
    if (g_quit_asked) {
      // post has not seen this payload, so it must be freed here.
      free(payload);
    } else {
      r = post(Family::Camera, Type, ZEL_MESSAGE_CLASS_REQUEST, false, sizeof(T), payload, reply_to_ui<Type, T, true>);
    }
  }
  if (r >= 0) {
    // Without a semaphore the call returns at once and does not wait for the handler.
    if (zel_sem_t* sem = ZEL_Message_Get_Sync_Sem(0)) zel_sem_down(sem);
  }
  return r;
}

// For messages that need no answer: notices, samples, stop orders, and done messages that no
// request callback produces. The result tells whether the message was queued, not whether it was
// handled.
template <typename T>
int32_t owned(Family family, int32_t type, int32_t msg_class, T* payload) {
  return post(family, type, msg_class, true, sizeof(T), payload, nullptr);
}

// Relies on the field being zero-filled, since no terminator is written. At most size - 1 bytes
// are copied: in a field of 8, "recording" becomes "recordi" and the last byte stays zero. A null
// text leaves the field empty, and size must be at least 1, because size - 1 would wrap at 0.
void copy_text(char* field, size_t size, const char* text) {
  if (text == nullptr) return;
  size_t n = strnlen(text, size - 1);
  memcpy(field, text, n);
}

// For the requests whose whole argument is one number; the other fields of the payload stay zero.
template <int32_t Type>
int32_t value_request(int32_t value) {
  auto* p = new_payload<ZEL_Camera_Value_Payload>();
  p->value = value;
  return request<Type>(Family::Camera, p);
}

}  // namespace

int32_t ZEL_Camera_Info_Request() {
  return request<ZEL_MSG_CAMERA_INFO>(Family::Camera, new_payload<ZEL_Camera_Info_Payload>());
}
int32_t ZEL_Camera_Open_Request() {
  return blocking_request<ZEL_MSG_CAMERA_OPEN>(new_payload<ZEL_Camera_Open_Payload>());
}
int32_t ZEL_Camera_Close_Request() {
  return blocking_request<ZEL_MSG_CAMERA_CLOSE>(new_payload<ZEL_Camera_Close_Payload>());
}
int32_t ZEL_Camera_Audio_Info_Request() {
  return request<ZEL_MSG_AUDIO_INFO>(Family::Camera, new_payload<ZEL_Camera_Audio_Info_Payload>());
}
int32_t ZEL_Camera_Video_Info_Request() {
  return request<ZEL_MSG_VIDEO_INFO>(Family::Camera, new_payload<ZEL_Camera_Video_Info_Payload>());
}
int32_t ZEL_Camera_Mux_Type_Request(int32_t mux_type) { return value_request<ZEL_MSG_MUX_TYPE>(mux_type); }
int32_t ZEL_Camera_Filter_Request() {
  return request<ZEL_MSG_FILTER>(Family::Camera, new_payload<ZEL_Camera_Filter_Payload>());
}
int32_t ZEL_Camera_Off_Request() { return blocking_request<ZEL_MSG_CAMERA_OFF>(new_payload<ZEL_Camera_Off_Payload>()); }
// Shares the payload struct of the open request, so a change to that struct affects both.
int32_t ZEL_Camera_On_Request() { return blocking_request<ZEL_MSG_CAMERA_ON>(new_payload<ZEL_Camera_Open_Payload>()); }

int32_t ZEL_Camera_Event_Request(int32_t cause) {
  auto* p = new_payload<ZEL_Camera_Event_Info>();
  p->cause = cause;
  return request<ZEL_MSG_EVENT>(Family::Camera, p);
}
int32_t ZEL_Camera_Event_Channel_Request(int32_t channel) {
  auto* p = new_payload<ZEL_Camera_Event_Info>();
  // The channel form fixes the cause at 2. ZEL_Camera_Event_Request takes its cause from the
  // caller and leaves the channel at 0.
  p->cause = 2;
  p->channel = channel;
  return request<ZEL_MSG_EVENT>(Family::Camera, p);
}
int32_t ZEL_Camera_Preview_Request(int32_t on, int32_t display_mode, int32_t display_device, int32_t extra) {
  auto* p = new_payload<ZEL_Camera_Preview_Payload>();
  p->on = on;
  p->display_mode = display_mode;
  p->display_device = display_device;
  p->extra = extra;
  return request<ZEL_MSG_PREVIEW>(Family::Camera, p);
}
int32_t ZEL_Camera_Record_Request(int32_t kind) {
  auto* p = new_payload<ZEL_Camera_Record_Payload>();
  p->kind = kind;
  return request<ZEL_MSG_RECORD>(Family::Camera, p);
}
int32_t ZEL_Camera_Capture_Request() {
  return request<ZEL_MSG_CAPTURE>(Family::Camera, new_payload<ZEL_Camera_Capture_Payload>());
}
int32_t ZEL_Camera_Stop_Request(int32_t state, int32_t sync) {
  auto* p = new_payload<ZEL_Camera_Stop_Payload>();
  p->state = state;
  p->sync = sync;
  return request<ZEL_MSG_STOP>(Family::Camera, p);
}
int32_t ZEL_Camera_File_Name_Request(const char* name) {
  auto* p = new_payload<ZEL_Camera_File_Name_Payload>();
  copy_text(p->name, sizeof p->name, name);
  return request<ZEL_MSG_FILE_NAME>(Family::Camera, p);
}
int32_t ZEL_Camera_Recording_Config_Request(int32_t camera, int32_t width, int32_t height, int32_t frame_rate,
                                            int32_t iframe_interval, int32_t bitrate, int32_t restart) {
  // The values below are matched to the fields by position, with a 0 for the first field. The
  // arguments share one type, so reordering the struct would swap values without an error; the
  // other brace-filled payloads here depend on field order in the same way.
  auto* p = new_payload<ZEL_Camera_Recording_Config_Payload>();
  *p = {0, camera, width, height, frame_rate, iframe_interval, bitrate, restart};
  return request<ZEL_MSG_RECORDING_CONFIG>(Family::Camera, p);
}
int32_t ZEL_Camera_Frame_Resolution_Request(int32_t camera, int32_t width, int32_t height) {
  auto* p = new_payload<ZEL_Camera_Resolution_Payload>();
  *p = {0, camera, width, height};
  return request<ZEL_MSG_FRAME_RESOLUTION>(Family::Camera, p);
}
int32_t ZEL_Camera_Frame_Rate_Request(int32_t camera, int32_t frame_rate) {
  // The rate is put into two consecutive fields, so both start out equal.
  auto* p = new_payload<ZEL_Camera_Frame_Rate_Payload>();
  *p = {0, camera, frame_rate, frame_rate};
  return request<ZEL_MSG_FRAME_RATE>(Family::Camera, p);
}
int32_t ZEL_Camera_Video_Bitrate_Request(int32_t camera, int32_t bitrate) {
  // The bitrate comes before the camera here, the reverse of the order in the frame rate and
  // keyframe payloads.
  auto* p = new_payload<ZEL_Camera_Video_Bitrate_Payload>();
  *p = {0, bitrate, camera};
  return request<ZEL_MSG_VIDEO_BITRATE>(Family::Camera, p);
}
int32_t ZEL_Camera_Audio_Bitrate_Request(int32_t rate_index) {
  auto* p = new_payload<ZEL_Camera_Audio_Bitrate_Payload>();
  p->rate_index = rate_index;
  return request<ZEL_MSG_AUDIO_BITRATE>(Family::Camera, p);
}
int32_t ZEL_Camera_Audio_OnOff_Request(int32_t no_audio) { return value_request<ZEL_MSG_AUDIO_ONOFF>(no_audio); }
int32_t ZEL_Camera_Audio_Mute_Request(int32_t mute) { return value_request<ZEL_MSG_AUDIO_MUTE>(mute); }
int32_t ZEL_Camera_Audio_Codec_Request(int32_t codec) { return value_request<ZEL_MSG_AUDIO_CODEC>(codec); }
int32_t ZEL_Camera_Video_Codec_Request(int32_t codec) { return value_request<ZEL_MSG_VIDEO_CODEC>(codec); }
int32_t ZEL_Camera_Audio_Input_Type_Request(int32_t input_type) {
  return value_request<ZEL_MSG_AUDIO_INPUT_TYPE>(input_type);
}
int32_t ZEL_Camera_Keyframe_Interval_Request(int32_t camera, int32_t interval) {
  auto* p = new_payload<ZEL_Camera_Keyframe_Payload>();
  *p = {0, camera, interval};
  return request<ZEL_MSG_KEYFRAME_INTERVAL>(Family::Camera, p);
}
int32_t ZEL_Camera_Motion_OnOff_Request(int32_t channel, int32_t on) {
  auto* p = new_payload<ZEL_Camera_Motion_OnOff_Payload>();
  p->channel = channel;
  p->on = on;
  return request<ZEL_MSG_MOTION_ONOFF>(Family::Camera, p);
}
int32_t ZEL_Camera_Motion_Param_Request(const ZEL_Camera_Motion_Param& param) {
  auto* p = new_payload<ZEL_Camera_Motion_Param_Payload>();
  // Copied into the payload, so the caller's object need not outlive the call.
  p->param = param;
  return request<ZEL_MSG_MOTION_PARAM>(Family::Camera, p);
}
int32_t ZEL_Camera_Capture_JPEG_Request(int32_t selector) {
  auto* p = new_payload<ZEL_Camera_Capture_JPEG_Payload>();
  p->selector = selector;
  return request<ZEL_MSG_CAPTURE_JPEG>(Family::Camera, p);
}
int32_t ZEL_Camera_Auto_Capture_JPEG_Request(int32_t selector, int32_t count) {
  auto* p = new_payload<ZEL_Camera_Auto_Capture_Payload>();
  *p = {0, selector, count};
  // Sent as owned, so no done message of this type comes back. The outcome has a message type of
  // its own, sent by ZEL_UI_Auto_Capture_Done_Send.
  return owned(Family::Camera, ZEL_MSG_AUTO_CAPTURE_JPEG, ZEL_MESSAGE_CLASS_REQUEST, p);
}
int32_t ZEL_Camera_Auto_Start_Request(int32_t recording, int32_t preview_on, int32_t display_mode,
                                      int32_t display_device, int32_t display_channel) {
  auto* p = new_payload<ZEL_Camera_Auto_Start_Payload>();
  // Five words are set by index and the rest stay zero. The handler has to read the same indexes,
  // so a change here must be made there too.
  p->words[1] = recording;
  p->words[24] = preview_on;
  p->words[25] = display_mode;
  p->words[26] = display_device;
  p->words[29] = display_channel;
  return request<ZEL_MSG_AUTO_START>(Family::Camera, p);
}
int32_t ZEL_Camera_File_Closed_Request(int32_t channel, int32_t type, const char* path, int32_t close_status) {
  auto* p = new_payload<ZEL_Camera_File_Closed_Payload>();
  p->channel = channel;
  p->type = type;
  // The payload takes its own copy, cut to the field, so the caller may reuse its path buffer at
  // once.
  copy_text(p->path, sizeof p->path, path);
  p->close_status = close_status;
  return request<ZEL_MSG_FILE_CLOSED>(Family::Camera, p);
}
int32_t ZEL_Camera_Open_File_Names_Request() {
  return request<ZEL_MSG_OPEN_FILE_NAMES>(Family::Camera, new_payload<ZEL_Camera_Result_Payload>());
}
int32_t ZEL_Camera_Event_Start_Time_Request(int32_t seconds) {
  return value_request<ZEL_MSG_EVENT_START_TIME>(seconds);
}
int32_t ZEL_Camera_Event_End_Time_Request(int32_t seconds) { return value_request<ZEL_MSG_EVENT_END_TIME>(seconds); }
int32_t ZEL_Camera_Auto_Recording_Time_Request(int32_t seconds) {
  return value_request<ZEL_MSG_AUTO_RECORDING_TIME>(seconds);
}
int32_t ZEL_Camera_Extend_Display_Request(int32_t device) { return value_request<ZEL_MSG_EXTEND_DISPLAY>(device); }
int32_t ZEL_Camera_Display_Mode_Request(int32_t mode, int32_t parameter) {
  auto* p = new_payload<ZEL_Camera_Display_Mode_Payload>();
  *p = {0, mode, parameter};
  return request<ZEL_MSG_DISPLAY_MODE>(Family::Camera, p);
}
int32_t ZEL_Camera_Change_Num_Request(int32_t num, int32_t on_off, int32_t reboot) {
  auto* p = new_payload<ZEL_Camera_Change_Num_Payload>();
  p->num = num;
  p->on_off = on_off;
  p->reboot = reboot;
  return request<ZEL_MSG_CHANGE_NUM>(Family::Camera, p);
}

int32_t ZEL_UI_Notice_Send(const void* data, uint32_t size) {
  auto* p = new_payload<ZEL_Camera_Notice_Payload>();
  // Longer data is cut to the field without an error, and shorter data leaves zeros after it. Null
  // data sends a notice of zeros, whatever the size says.
  if (data != nullptr) memcpy(p->data, data, size < sizeof p->data ? size : sizeof p->data);
  return owned(Family::UI, ZEL_MSG_NOTICE, ZEL_MESSAGE_CLASS_NOTICE, p);
}
int32_t ZEL_UI_Camera_Error_Notice_Send(int32_t value) {
  auto* p = new_payload<ZEL_Camera_Word_Payload>();
  p->value = value;
  return owned(Family::UI, ZEL_MSG_CAMERA_ERROR_NOTICE, ZEL_MESSAGE_CLASS_NOTICE, p);
}
int32_t ZEL_UI_Rear_Attach_Done_Send(int32_t state, int32_t camera) {
  auto* p = new_payload<ZEL_Camera_Rear_Attach_Payload>();
  p->state = state;
  p->camera = camera;
  return owned(Family::UI, ZEL_MSG_REAR_ATTACH, ZEL_MESSAGE_CLASS_DONE, p);
}
int32_t ZEL_UI_Auto_Capture_Done_Send(int32_t failed) {
  auto* p = new_payload<ZEL_Camera_Word_Payload>();
  p->value = failed;
  return owned(Family::UI, ZEL_MSG_AUTO_CAPTURE_DONE, ZEL_MESSAGE_CLASS_DONE, p);
}
int32_t ZEL_UI_Capture_Failed_Send(int32_t channel) {
  auto* p = new_payload<ZEL_Camera_Capture_JPEG_Payload>();
  p->selector = channel;
  // This imitates the done message of a capture request: same type, class and payload, but with
  // the error already in the result. The UI can thus handle a failure reported this way like any
  // other capture answer.
  p->result = static_cast<int32_t>(ZEL_CMD_ERROR_INVALID_OPERATION);
  return owned(Family::UI, ZEL_MSG_CAPTURE_JPEG, ZEL_MESSAGE_CLASS_DONE, p);
}
int32_t ZEL_UI_Camera_Error_Done_Send(int32_t camera, int32_t status) {
  auto* p = new_payload<ZEL_Camera_Error_Payload>();
  p->camera = camera;
  p->status = status;
  return owned(Family::UI, ZEL_MSG_CAMERA_ERROR, ZEL_MESSAGE_CLASS_DONE, p);
}

int32_t ZEL_Camera_GSensor_Sample_Send(const GSensorSample& sample) {
  auto* p = new_payload<ZEL_Camera_GSensor_Payload>();
  // The sample is copied into the message, so the sending thread may overwrite its own at once.
  p->sample = sample;
  return owned(Family::Camera, ZEL_MSG_GSENSOR_SAMPLE, ZEL_MESSAGE_CLASS_REQUEST, p);
}
int32_t ZEL_GSensor_Threshold_Request(double threshold) {
  auto* p = new_payload<ZEL_Camera_GSensor_Threshold_Payload>();
  // The threshold is passed on as given; no range is checked here.
  p->threshold = threshold;
  return request<ZEL_MSG_GSENSOR_THRESHOLD>(Family::GSensor, p);
}
int32_t ZEL_GSensor_Stop_Request() {
  return owned(Family::GSensor, ZEL_MSG_GSENSOR_STOP, ZEL_MESSAGE_CLASS_REQUEST,
               new_payload<ZEL_Camera_Stop_Thread_Payload>());
}
int32_t ZEL_Camera_GSensor_Copy_Request() {
  // Goes out with an empty payload of the sample type; the same block returns to the UI thread in
  // the done message, carrying whatever the handler wrote into it.
  return request<ZEL_MSG_GSENSOR_COPY>(Family::Camera, new_payload<ZEL_Camera_GSensor_Payload>());
}

int32_t ZEL_Camera_GPS_Record_Send(const GpsRecord& record) {
  auto* p = new_payload<ZEL_Camera_GPS_Payload>();
  p->record = record;
  return owned(Family::Camera, ZEL_MSG_GPS_RECORD, ZEL_MESSAGE_CLASS_REQUEST, p);
}
int32_t ZEL_GPS_OnOff_Request(int32_t on) {
  // Set before the request is posted, so the flag changes even when the queue refuses the message.
  ZEL_UI_Camera_Set_GPS_Flag(on);
  auto* p = new_payload<ZEL_Camera_GPS_OnOff_Payload>();
  p->on = on;
  return request<ZEL_MSG_GPS_ONOFF>(Family::GPS, p);
}
int32_t ZEL_GPS_RTC_Set_Request(const RtcTime& time) {
  auto* p = new_payload<ZEL_Camera_RTC_Payload>();
  p->time = time;
  // Goes to the GPS queue, while ZEL_Camera_RTC_Set_Request sends the same payload to the camera
  // queue under another type. The two types keep their done messages apart on the UI queue.
  return request<ZEL_MSG_RTC_SET>(Family::GPS, p);
}
int32_t ZEL_Camera_RTC_Set_Request(const RtcTime& time) {
  auto* p = new_payload<ZEL_Camera_RTC_Payload>();
  p->time = time;
  return request<ZEL_MSG_RTC_SET_CAMERA>(Family::Camera, p);
}
int32_t ZEL_Camera_RTC_Read_Request() {
  return request<ZEL_MSG_RTC_READ>(Family::Camera, new_payload<ZEL_Camera_RTC_Payload>());
}
int32_t ZEL_GPS_Stop_Request() {
  // An owned message, so no done message tells the caller that the thread has ended; the same
  // holds for the G-sensor, ETC and audio stops.
  return owned(Family::GPS, ZEL_MSG_GPS_STOP, ZEL_MESSAGE_CLASS_REQUEST, new_payload<ZEL_Camera_Stop_Thread_Payload>());
}
int32_t ZEL_Camera_GPS_Copy_Request() {
  return request<ZEL_MSG_GPS_COPY>(Family::Camera, new_payload<ZEL_Camera_GPS_Payload>());
}
int32_t ZEL_UI_GPS_Status_Notice_Send(int32_t status) {
  auto* p = new_payload<ZEL_Camera_Word_Payload>();
  p->value = status;
  return owned(Family::UI, ZEL_MSG_GPS_STATUS, ZEL_MESSAGE_CLASS_NOTICE, p);
}

int32_t ZEL_ETC_File_Notice_Send(int32_t value, const char* text) {
  auto* p = new_payload<ZEL_Camera_File_Notice_Payload>();
  p->value = value;
  copy_text(p->text, sizeof p->text, text);
  return owned(Family::ETC, ZEL_MSG_FILE_NOTICE, ZEL_MESSAGE_CLASS_NOTICE, p);
}
int32_t ZEL_ETC_File_Notice_Channel_Send(int32_t channel, int32_t value, const char* text) {
  auto* p = new_payload<ZEL_Camera_File_Notice_Channel_Payload>();
  p->channel = channel;
  p->value = value;
  // Text that does not fit is cut silently, and a null text is sent as an empty one.
  copy_text(p->text, sizeof p->text, text);
  return owned(Family::ETC, ZEL_MSG_FILE_NOTICE_CHANNEL, ZEL_MESSAGE_CLASS_NOTICE, p);
}
int32_t ZEL_ETC_Format_Request(int32_t device, const char* label) {
  auto* p = new_payload<ZEL_Camera_Format_Payload>();
  p->device = device;
  copy_text(p->label, sizeof p->label, label);
  return request<ZEL_MSG_FORMAT>(Family::ETC, p);
}
int32_t ZEL_ETC_Request(int32_t value) {
  auto* p = new_payload<ZEL_Camera_ETC_Request_Payload>();
  p->value = value;
  return request<ZEL_MSG_ETC_REQUEST>(Family::ETC, p);
}
int32_t ZEL_ETC_Stop_Request() {
  return owned(Family::ETC, ZEL_MSG_ETC_STOP, ZEL_MESSAGE_CLASS_REQUEST, new_payload<ZEL_Camera_Stop_Thread_Payload>());
}
int32_t ZEL_Camera_Storage_Change_Request(int32_t sd_status, int32_t quiet) {
  auto* p = new_payload<ZEL_Camera_Storage_Payload>();
  *p = {0, sd_status, quiet};
  return request<ZEL_MSG_STORAGE_CHANGE>(Family::Camera, p);
}
int32_t ZEL_ETC_Firmware_Upgrade_Request() {
  return request<ZEL_MSG_FIRMWARE_UPGRADE>(Family::ETC, new_payload<ZEL_Camera_Result_Payload>());
}
int32_t ZEL_ETC_Open_File_Name_Notice_Send(int32_t channel, const char* text) {
  auto* p = new_payload<ZEL_Camera_Open_File_Name_Payload>();
  p->channel = channel;
  copy_text(p->text, sizeof p->text, text);
  return owned(Family::ETC, ZEL_MSG_OPEN_FILE_NAME, ZEL_MESSAGE_CLASS_NOTICE, p);
}
int32_t ZEL_Camera_Recording_Time_Request(int32_t channel) {
  auto* p = new_payload<ZEL_Camera_Time_Payload>();
  p->channel = channel;
  return request<ZEL_MSG_RECORDING_TIME>(Family::Camera, p);
}
int32_t ZEL_Camera_Event_Time_Request(int32_t channel) {
  auto* p = new_payload<ZEL_Camera_Time_Payload>();
  p->channel = channel;
  return request<ZEL_MSG_EVENT_TIME>(Family::Camera, p);
}
int32_t ZEL_Camera_Volume_Request(int32_t which, int32_t level) {
  auto* p = new_payload<ZEL_Camera_Volume_Payload>();
  p->which = which;
  // A negative level becomes 0, so -5 is sent as 0. There is no upper limit here: 150 would go out
  // unchanged.
  p->level = level < 0 ? 0 : level;
  return owned(Family::Camera, ZEL_MSG_VOLUME, ZEL_MESSAGE_CLASS_REQUEST, p);
}
int32_t ZEL_Camera_Data_Ack_Request() {
  return request<ZEL_MSG_DATA_ACK>(Family::Camera, new_payload<ZEL_Camera_Result_Payload>());
}
int32_t ZEL_Audio_Play_Prompt_Request(int32_t prompt) {
  auto* p = new_payload<ZEL_Camera_Word_Payload>();
  p->value = prompt;
  return owned(Family::Audio, ZEL_MSG_PLAY_PROMPT, ZEL_MESSAGE_CLASS_REQUEST, p);
}
int32_t ZEL_Audio_Stop_Request() {
  return owned(Family::Audio, ZEL_MSG_AUDIO_STOP, ZEL_MESSAGE_CLASS_REQUEST,
               new_payload<ZEL_Camera_Stop_Thread_Payload>());
}
int32_t ZEL_Camera_Quit_Request() {
  std::lock_guard<std::mutex> lock(g_quit_mutex);
  // Set under the same lock as the push below, so a blocking request either got in ahead of the
  // quit or is refused with -1. It stays set even when the push fails. Requests that do not block
  // skip this check and may still be queued behind the quit. Nothing under value_request takes
  // g_quit_mutex in this code, which matters because the mutex is not recursive.
  g_quit_asked = true;
  return value_request<ZEL_MSG_QUIT>(0);
}

// Needed before the camera thread is started again in the same process; without it the open,
// close, on and off requests would go on returning -1.
void ZEL_Camera_Requests_Reopen() {
  std::lock_guard<std::mutex> lock(g_quit_mutex);
  g_quit_asked = false;
}

// Gives the payload size in bytes for a message type number, and 0 for a number that is not
// listed. Type 7 gives 8, for example, and type 302 gives 520. A new message type needs an entry
// here, or it is reported as having no payload.
int32_t ZEL_Message_Payload_Size(int32_t type) {
  switch (type) {
    case 1: return sizeof(ZEL_Camera_Info_Payload);
    case 2:
    case 9: return sizeof(ZEL_Camera_Open_Payload);
    case 3:
    case 6:
    case 7:
    case 8:
    case 27:
    case 28:
    case 29:
    case 30:
    case 31:
    case 35:
    case 41:
    case 42:
    case 43:
    case 44:
    case 104:
    case 202:
    case 206:
    case 305:
    case 306:
    case 401:
    // The entries with a plain number do not follow their structs: when such a payload grows or
    // shrinks, the number has to be changed by hand. The sizeof entries adjust by themselves.
    case 500: return 8;
    case 4: return sizeof(ZEL_Camera_Audio_Info_Payload);
    case 5:
    case 10:
    case 23:
    case 24:
    case 33:
    case 103: return 16;
    case 15: return sizeof(ZEL_Camera_Preview_Payload);
    case 16:
    case 25:
    case 32:
    case 36:
    case 46:
    case 50:
    case 53:
    case 307:
    case 313:
    case 314:
    case 315: return 12;
    case 18: return sizeof(ZEL_Camera_Capture_Payload);
    case 19: return sizeof(ZEL_Camera_Stop_Payload);
    case 21: return sizeof(ZEL_Camera_File_Name_Payload);
    case 22: return sizeof(ZEL_Camera_Recording_Config_Payload);
    case 26:
    case 47: return 24;
    case 34:
    case 203:
    case 204:
    case 205: return 40;
    case 37: return sizeof(ZEL_Camera_Auto_Start_Payload);
    case 38: return sizeof(ZEL_Camera_File_Closed_Payload);
    case 40:
    case 49:
    case 52:
    case 208:
    case 310:
    case 316:
    case 400: return 4;
    case 48: return sizeof(ZEL_Camera_Notice_Payload);
    case 100:
    case 105: return sizeof(ZEL_Camera_GSensor_Payload);
    case 200:
    case 207: return sizeof(ZEL_Camera_GPS_Payload);
    case 300: return sizeof(ZEL_Camera_File_Notice_Payload);
    case 302:
    case 311: return 520;
    case 304: return sizeof(ZEL_Camera_Format_Payload);
    // A caller cannot tell an unknown type from one without a payload, as both would give 0.
    default: return 0;
  }
}
