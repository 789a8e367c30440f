// The recorder's message vocabulary: one payload record and one sender per
// message type, and the reply callbacks that turn a handled request into a
// done message for the UI thread.
//
// Every sender allocates its payload zero-filled, fills the input fields,
// builds the message (sender id of the program) and pushes it onto the queue
// of the thread that owns the action. It returns the push result: the new
// count of that queue, or -1 when the queue refused it (message and payload
// are freed then, and no done message will come).
//
// Requests with a reply leave the payload to the handler; after it ran the
// consumer calls the reply callback, which posts the same payload as a done
// message (class 2, same type, payload owned) to the UI queue. The four
// blocking requests (open, close, off, on) return only after that done
// message is queued. Requests without a reply, done messages posted
// directly and notices own their payload: the consumer frees it.
#pragma once

#include <stdint.h>

#include <type_traits>

#include "media/record/qrx/sensor_records.h"
#include "platform/zel_rtc.h"
#include "recorder/components/shared/zel_camera_config.h"

enum ZEL_Message_Type : int32_t {
  ZEL_MSG_CAMERA_INFO = 1,
  ZEL_MSG_CAMERA_OPEN = 2,
  ZEL_MSG_CAMERA_CLOSE = 3,
  ZEL_MSG_AUDIO_INFO = 4,
  ZEL_MSG_VIDEO_INFO = 5,
  ZEL_MSG_MUX_TYPE = 6,
  ZEL_MSG_FILTER = 7,
  ZEL_MSG_CAMERA_OFF = 8,
  ZEL_MSG_CAMERA_ON = 9,
  ZEL_MSG_EVENT = 10,
  ZEL_MSG_PREVIEW = 15,
  ZEL_MSG_RECORD = 16,
  ZEL_MSG_CAPTURE = 18,
  ZEL_MSG_STOP = 19,
  ZEL_MSG_FILE_NAME = 21,
  ZEL_MSG_RECORDING_CONFIG = 22,
  ZEL_MSG_FRAME_RESOLUTION = 23,
  ZEL_MSG_FRAME_RATE = 24,
  ZEL_MSG_VIDEO_BITRATE = 25,
  ZEL_MSG_AUDIO_BITRATE = 26,
  ZEL_MSG_AUDIO_ONOFF = 27,
  ZEL_MSG_AUDIO_MUTE = 28,
  ZEL_MSG_AUDIO_CODEC = 29,
  ZEL_MSG_VIDEO_CODEC = 30,
  ZEL_MSG_AUDIO_INPUT_TYPE = 31,
  ZEL_MSG_KEYFRAME_INTERVAL = 32,
  ZEL_MSG_MOTION_ONOFF = 33,
  ZEL_MSG_MOTION_PARAM = 34,
  ZEL_MSG_CAPTURE_JPEG = 35,
  ZEL_MSG_AUTO_CAPTURE_JPEG = 36,
  ZEL_MSG_AUTO_START = 37,
  ZEL_MSG_FILE_CLOSED = 38,
  ZEL_MSG_OPEN_FILE_NAMES = 40,
  ZEL_MSG_EVENT_START_TIME = 41,
  ZEL_MSG_EVENT_END_TIME = 42,
  ZEL_MSG_AUTO_RECORDING_TIME = 43,
  ZEL_MSG_EXTEND_DISPLAY = 44,
  ZEL_MSG_DISPLAY_MODE = 46,
  ZEL_MSG_CHANGE_NUM = 47,
  ZEL_MSG_NOTICE = 48,
  ZEL_MSG_CAMERA_ERROR_NOTICE = 49,
  ZEL_MSG_REAR_ATTACH = 50,
  ZEL_MSG_AUTO_CAPTURE_DONE = 52,
  ZEL_MSG_CAMERA_ERROR = 53,
  ZEL_MSG_GSENSOR_SAMPLE = 100,
  ZEL_MSG_GSENSOR_THRESHOLD = 103,
  ZEL_MSG_GSENSOR_STOP = 104,
  ZEL_MSG_GSENSOR_COPY = 105,
  ZEL_MSG_GPS_RECORD = 200,
  ZEL_MSG_GPS_ONOFF = 202,
  ZEL_MSG_RTC_SET = 203,
  ZEL_MSG_RTC_SET_CAMERA = 204,
  ZEL_MSG_RTC_READ = 205,
  ZEL_MSG_GPS_STOP = 206,
  ZEL_MSG_GPS_COPY = 207,
  ZEL_MSG_GPS_STATUS = 208,
  ZEL_MSG_FILE_NOTICE = 300,
  ZEL_MSG_FILE_NOTICE_CHANNEL = 302,
  ZEL_MSG_FORMAT = 304,
  ZEL_MSG_ETC_REQUEST = 305,
  ZEL_MSG_ETC_STOP = 306,
  ZEL_MSG_STORAGE_CHANGE = 307,
  ZEL_MSG_FIRMWARE_UPGRADE = 310,
  ZEL_MSG_OPEN_FILE_NAME = 311,
  ZEL_MSG_RECORDING_TIME = 313,
  ZEL_MSG_EVENT_TIME = 314,
  ZEL_MSG_VOLUME = 315,
  ZEL_MSG_DATA_ACK = 316,
  ZEL_MSG_PLAY_PROMPT = 400,
  ZEL_MSG_AUDIO_STOP = 401,
  ZEL_MSG_QUIT = 500,
};

// ---- Payload records (32-bit signed words unless noted) ----

struct ZEL_Camera_Video_Block {
  int32_t frame_rate, bitrate, width, height, spare, camera_word, iframe_interval;
};
static_assert(sizeof(ZEL_Camera_Video_Block) == 28);

struct ZEL_Camera_Info_Payload {  // 1
  int32_t camera_state, result, audio_channels, bits_per_sample, audio_bitrate, spare, sampling_rate, audio_input_type;
  ZEL_Camera_Video_Block camera[2];
  int32_t spare2[3];
  int32_t preview_on, display_mode, display_device;
};
static_assert(sizeof(ZEL_Camera_Info_Payload) == 112);

struct ZEL_Camera_Open_Payload {  // 2 and 9
  int32_t result, camera_state, camera_count;
  ZEL_Camera_Video_Block camera[2];
  int32_t audio_channels, bits_per_sample, audio_bitrate, spare, sampling_rate, audio_input_type;
};
static_assert(sizeof(ZEL_Camera_Open_Payload) == 92);

struct ZEL_Camera_Close_Payload {  // 3
  int32_t result, camera_state;
};
struct ZEL_Camera_Off_Payload {  // 8
  int32_t camera_state, result;
};
struct ZEL_Camera_Audio_Info_Payload {  // 4
  int32_t words[4], result;
};
struct ZEL_Camera_Video_Info_Payload {  // 5
  int32_t words[3], result;
};
// The two-word requests whose first word is the result: 6, 27-31, 41-44, 500.
struct ZEL_Camera_Value_Payload {
  int32_t result, value;
};
struct ZEL_Camera_Filter_Payload {  // 7
  int32_t spare, result;
};
struct ZEL_Camera_Event_Info {  // 10
  int32_t result;
  int32_t cause;    // 1 G-sensor, controller or console; 2 motion; 3 key
  int32_t channel;  // for cause 2
  int32_t spare;
};
struct ZEL_Camera_Preview_Payload {  // 15
  int32_t result, on, display_mode, display_device, extra;
};
struct ZEL_Camera_Record_Payload {  // 16
  int32_t result, kind, audio_on;
};
struct ZEL_Camera_Capture_Payload {  // 18
  uint8_t data[1028];
  int32_t result;
};
struct ZEL_Camera_Stop_Payload {  // 19
  int32_t spare[2];
  char first_name[256];
  char second_name[128];
  int32_t result, state, sync;
};
static_assert(sizeof(ZEL_Camera_Stop_Payload) == 404);
struct ZEL_Camera_File_Name_Payload {  // 21
  uint8_t data[1024];
  char name[512];
  int32_t result;
};
static_assert(sizeof(ZEL_Camera_File_Name_Payload) == 1540);
struct ZEL_Camera_Recording_Config_Payload {  // 22
  int32_t result, camera, width, height, frame_rate, iframe_interval, bitrate, restart;
};
struct ZEL_Camera_Resolution_Payload {  // 23
  int32_t result, camera, width, height;
};
struct ZEL_Camera_Frame_Rate_Payload {  // 24
  int32_t result, camera, frame_rate, frame_rate2;
};
struct ZEL_Camera_Video_Bitrate_Payload {  // 25
  int32_t result, bitrate, camera;
};
struct ZEL_Camera_Audio_Bitrate_Payload {  // 26
  int32_t result, rate_index, bits_per_sample, sampling_rate, channels, bitrate;
};
struct ZEL_Camera_Keyframe_Payload {  // 32
  int32_t result, camera, interval;
};
struct ZEL_Camera_Motion_OnOff_Payload {  // 33
  int32_t channel, on, result, spare;
};
struct ZEL_Camera_Motion_Param_Payload {  // 34
  ZEL_Camera_Motion_Param param;
  int32_t result;
};
static_assert(sizeof(ZEL_Camera_Motion_Param_Payload) == 40);
struct ZEL_Camera_Capture_JPEG_Payload {  // 35
  int32_t selector, result;
};
struct ZEL_Camera_Auto_Capture_Payload {  // 36
  int32_t result, selector, count;
};
// 37: w0 state out, w1 recording request in, w3 result, w4..w22 the On
// reply's values, w24 preview on, w25 display mode, w26 display device,
// w28 recording channel count out, w29 display channel.
struct ZEL_Camera_Auto_Start_Payload {
  int32_t words[30];
};
static_assert(sizeof(ZEL_Camera_Auto_Start_Payload) == 120);
struct ZEL_Camera_File_Closed_Payload {  // 38
  int32_t channel, type, zero;
  char path[512];
  int32_t result, close_status;
};
static_assert(sizeof(ZEL_Camera_File_Closed_Payload) == 532);
struct ZEL_Camera_Result_Payload {  // 40, 310, 316
  int32_t result;
};
struct ZEL_Camera_Display_Mode_Payload {  // 46
  int32_t result, mode, parameter;
};
struct ZEL_Camera_Change_Num_Payload {  // 47
  int32_t num, camera_state, preview_on, on_off, reboot, result;
};
struct ZEL_Camera_Notice_Payload {  // 48
  uint8_t data[404];
};
struct ZEL_Camera_Word_Payload {  // 49, 52, 208, 400
  int32_t value;
};
struct ZEL_Camera_Rear_Attach_Payload {  // 50
  int32_t state, camera, spare;          // state 1 attached, 2 detached
};
struct ZEL_Camera_Error_Payload {  // 53
  int32_t camera, status, spare;   // status 1 error detected, 2 recovered
};
struct ZEL_Camera_GSensor_Payload {  // 100, 105
  int32_t result, spare;
  GSensorSample sample;
};
static_assert(sizeof(ZEL_Camera_GSensor_Payload) == 48);
struct ZEL_Camera_GSensor_Threshold_Payload {  // 103
  double threshold;
  int32_t result, spare;
};
static_assert(sizeof(ZEL_Camera_GSensor_Threshold_Payload) == 16);
struct ZEL_Camera_Stop_Thread_Payload {  // 104, 206, 306, 401
  int32_t words[2];
};
struct ZEL_Camera_GPS_Payload {  // 200, 207
  int32_t result, spare;
  GpsRecord record;
};
static_assert(sizeof(ZEL_Camera_GPS_Payload) == 96);
struct ZEL_Camera_GPS_OnOff_Payload {  // 202
  int32_t on, result;
};
struct ZEL_Camera_RTC_Payload {  // 203, 204, 205
  RtcTime time;
  int32_t result;
};
static_assert(sizeof(ZEL_Camera_RTC_Payload) == 40);
struct ZEL_Camera_File_Notice_Payload {  // 300
  int32_t value;
  char text[512];
};
struct ZEL_Camera_File_Notice_Channel_Payload {  // 302
  int32_t channel, value;
  char text[512];
};
struct ZEL_Camera_Format_Payload {  // 304
  int32_t device;                   // 0 SD card, 1 NAND
  char label[128];
  int32_t result;
};
static_assert(sizeof(ZEL_Camera_Format_Payload) == 136);
struct ZEL_Camera_ETC_Request_Payload {  // 305
  int32_t value, zero;
};
struct ZEL_Camera_Storage_Payload {  // 307
  int32_t result, sd_status, quiet;
};
struct ZEL_Camera_Open_File_Name_Payload {  // 311
  int32_t channel;
  char text[512];
  int32_t spare;
};
static_assert(sizeof(ZEL_Camera_Open_File_Name_Payload) == 520);
struct ZEL_Camera_Time_Payload {  // 313, 314
  int32_t result, channel, seconds;
};
struct ZEL_Camera_Volume_Payload {  // 315
  int32_t which, level, result;     // which 0 playback, 1 capture
};

// ---- Senders ----
int32_t ZEL_Camera_Info_Request();
int32_t ZEL_Camera_Open_Request();   // blocking
int32_t ZEL_Camera_Close_Request();  // blocking
int32_t ZEL_Camera_Audio_Info_Request();
int32_t ZEL_Camera_Video_Info_Request();
int32_t ZEL_Camera_Mux_Type_Request(int32_t mux_type);
int32_t ZEL_Camera_Filter_Request();
int32_t ZEL_Camera_Off_Request();  // blocking
int32_t ZEL_Camera_On_Request();   // blocking
int32_t ZEL_Camera_Event_Request(int32_t cause);
int32_t ZEL_Camera_Event_Channel_Request(int32_t channel);  // motion event of one channel
int32_t ZEL_Camera_Preview_Request(int32_t on, int32_t display_mode, int32_t display_device, int32_t extra);
int32_t ZEL_Camera_Record_Request(int32_t kind);
int32_t ZEL_Camera_Capture_Request();
int32_t ZEL_Camera_Stop_Request(int32_t state, int32_t sync);
int32_t ZEL_Camera_File_Name_Request(const char* name);
int32_t ZEL_Camera_Recording_Config_Request(int32_t camera, int32_t width, int32_t height, int32_t frame_rate,
                                            int32_t iframe_interval, int32_t bitrate, int32_t restart);
int32_t ZEL_Camera_Frame_Resolution_Request(int32_t camera, int32_t width, int32_t height);
int32_t ZEL_Camera_Frame_Rate_Request(int32_t camera, int32_t frame_rate);
int32_t ZEL_Camera_Video_Bitrate_Request(int32_t camera, int32_t bitrate);
int32_t ZEL_Camera_Audio_Bitrate_Request(int32_t rate_index);
int32_t ZEL_Camera_Audio_OnOff_Request(int32_t no_audio);
int32_t ZEL_Camera_Audio_Mute_Request(int32_t mute);
int32_t ZEL_Camera_Audio_Codec_Request(int32_t codec);
int32_t ZEL_Camera_Video_Codec_Request(int32_t codec);
int32_t ZEL_Camera_Audio_Input_Type_Request(int32_t input_type);
int32_t ZEL_Camera_Keyframe_Interval_Request(int32_t camera, int32_t interval);
int32_t ZEL_Camera_Motion_OnOff_Request(int32_t channel, int32_t on);
int32_t ZEL_Camera_Motion_Param_Request(const ZEL_Camera_Motion_Param& param);
int32_t ZEL_Camera_Capture_JPEG_Request(int32_t selector);
int32_t ZEL_Camera_Auto_Capture_JPEG_Request(int32_t selector, int32_t count);
int32_t ZEL_Camera_Auto_Start_Request(int32_t recording, int32_t preview_on, int32_t display_mode,
                                      int32_t display_device, int32_t display_channel);
int32_t ZEL_Camera_File_Closed_Request(int32_t channel, int32_t type, const char* path, int32_t close_status);
int32_t ZEL_Camera_Open_File_Names_Request();
int32_t ZEL_Camera_Event_Start_Time_Request(int32_t seconds);
int32_t ZEL_Camera_Event_End_Time_Request(int32_t seconds);
int32_t ZEL_Camera_Auto_Recording_Time_Request(int32_t seconds);
int32_t ZEL_Camera_Extend_Display_Request(int32_t device);
int32_t ZEL_Camera_Display_Mode_Request(int32_t mode, int32_t parameter);
int32_t ZEL_Camera_Change_Num_Request(int32_t num, int32_t on_off, int32_t reboot);
int32_t ZEL_UI_Notice_Send(const void* data, uint32_t size);  // 48, at most 404 bytes
int32_t ZEL_UI_Camera_Error_Notice_Send(int32_t value);       // 49
int32_t ZEL_UI_Rear_Attach_Done_Send(int32_t state, int32_t camera);
// The end of a burst; failed counts its pictures that wrote no file.
int32_t ZEL_UI_Auto_Capture_Done_Send(int32_t failed = 0);
// A snapshot of the channel wrote no file: a capture done (35) that failed.
int32_t ZEL_UI_Capture_Failed_Send(int32_t channel);
int32_t ZEL_UI_Camera_Error_Done_Send(int32_t camera, int32_t status);
int32_t ZEL_Camera_GSensor_Sample_Send(const GSensorSample& sample);
int32_t ZEL_GSensor_Threshold_Request(double threshold);
int32_t ZEL_GSensor_Stop_Request();
int32_t ZEL_Camera_GSensor_Copy_Request();
int32_t ZEL_Camera_GPS_Record_Send(const GpsRecord& record);
// Sets the UI's GPS flag first, so that it shows the requested state at once.
int32_t ZEL_GPS_OnOff_Request(int32_t on);
int32_t ZEL_GPS_RTC_Set_Request(const RtcTime& time);
int32_t ZEL_Camera_RTC_Set_Request(const RtcTime& time);
int32_t ZEL_Camera_RTC_Read_Request();
int32_t ZEL_GPS_Stop_Request();
int32_t ZEL_Camera_GPS_Copy_Request();
int32_t ZEL_UI_GPS_Status_Notice_Send(int32_t status);
int32_t ZEL_ETC_File_Notice_Send(int32_t value, const char* text);
int32_t ZEL_ETC_File_Notice_Channel_Send(int32_t channel, int32_t value, const char* text);
int32_t ZEL_ETC_Format_Request(int32_t device, const char* label);
int32_t ZEL_ETC_Request(int32_t value);
int32_t ZEL_ETC_Stop_Request();
int32_t ZEL_Camera_Storage_Change_Request(int32_t sd_status, int32_t quiet);
int32_t ZEL_ETC_Firmware_Upgrade_Request();
int32_t ZEL_ETC_Open_File_Name_Notice_Send(int32_t channel, const char* text);
int32_t ZEL_Camera_Recording_Time_Request(int32_t channel);
int32_t ZEL_Camera_Event_Time_Request(int32_t channel);
int32_t ZEL_Camera_Volume_Request(int32_t which, int32_t level);
int32_t ZEL_Camera_Data_Ack_Request();
int32_t ZEL_Audio_Play_Prompt_Request(int32_t prompt);
int32_t ZEL_Audio_Stop_Request();
// After the quit request the camera thread serves nothing more: a blocking
// request asked from then on is refused (-1) instead of waiting for ever, so
// an "exit" or SIGTERM followed by "on" still lets the program end. Those
// queued before the quit are served first, as the queue keeps its order.
int32_t ZEL_Camera_Quit_Request();
// Opens the blocking requests again for a new start of the camera thread.
void ZEL_Camera_Requests_Reopen();

// The payload size of a type, 0 for a type without one.
int32_t ZEL_Message_Payload_Size(int32_t type);
