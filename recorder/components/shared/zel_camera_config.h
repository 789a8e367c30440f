// The recorder's settings record: the picture format and motion parameters
// of each camera and the scalar settings. One process-wide record behind one
// mutex; setters take it, getters read single words without it (each word is
// accessed atomically, so a reader on another thread sees the old or the new
// value, never a torn one). Its stored form is a 4-byte CRC-32 and the record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "omx/omx_vendor.h"

constexpr int kZelCameraMax = 4;

struct Camera_Info {
  int32_t m_iColorFormat;  // OpenMAX IL colour format number of the ports
  int32_t m_iWidth;
  int32_t m_iHeight;
  int32_t m_iFrameRate;
  int32_t m_iIframeInterval;
  int32_t m_iBitrate;
};
static_assert(sizeof(Camera_Info) == 24);

// ZEL_Camera_Motion_Param, the nine words of a camera's motion record, is
// also the payload of the motion component's parameter configuration.
static_assert(sizeof(ZEL_Camera_Motion_Param) == 36);

struct ZEL_Camera_Config_t {
  Camera_Info camera[kZelCameraMax];              // 0
  ZEL_Camera_Motion_Param motion[kZelCameraMax];  // 96
  int32_t reserved_240;                           // 240
  int32_t camera_count;                           // 244
  int32_t channel_count;                          // 248: recording channels
  int32_t reserved_252;                           // 252
  double gsensor_threshold;                       // 256: impact threshold in G
  int32_t playback_volume;                        // 264
  int32_t capture_volume;                         // 268
  int32_t setting_272, setting_276, setting_280;
  int32_t display_mode;  // 284
  int32_t setting_288, setting_292, setting_296;
  int32_t gsensor_level;                           // 300: 0..2
  int32_t motion_level;                            // 304: 0..2
  int32_t year, month, day, hour, minute, second;  // 308..328
  int32_t setting_332;
  int32_t reserved_336;
  int32_t setting_340, setting_344, setting_348;
  int32_t output_type;  // 352
  int32_t setting_356;
  int32_t display_channel;  // 360
  int32_t setting_364, setting_368;
  int32_t file_length;  // 372: seconds
  int32_t group[7];     // 376
};
static_assert(sizeof(ZEL_Camera_Config_t) == 408, "the record is stored with its CRC");
static_assert(offsetof(ZEL_Camera_Config_t, motion) == 96);
static_assert(offsetof(ZEL_Camera_Config_t, gsensor_threshold) == 256);
static_assert(offsetof(ZEL_Camera_Config_t, display_mode) == 284);
static_assert(offsetof(ZEL_Camera_Config_t, year) == 308);
static_assert(offsetof(ZEL_Camera_Config_t, output_type) == 352);
static_assert(offsetof(ZEL_Camera_Config_t, file_length) == 372);

// The record itself. Read it through the getters below, which read each word
// atomically; only this module writes it.
extern ZEL_Camera_Config_t ZEL_Camera_Config;

// ---- Motion-setup values: seven per side, FRONT for camera 0, REAR for the
// others; they seed the motion records of the defaults and of "mreconf". ----
struct ZEL_Motion_Setup_Side {
  int32_t pxl_thres;
  int32_t block_thres;
  int32_t motion_thres;
  int32_t alg_interval;
  int32_t sampling_rate;
  int32_t block_size_width;
  int32_t block_size_height;
};
struct ZEL_Motion_Setup {
  ZEL_Motion_Setup_Side front;
  ZEL_Motion_Setup_Side rear;
};
// 10, 32, 5, 2, 8, 8, 8 and 15, 35, 5, 2, 8, 8, 8 until changed.
ZEL_Motion_Setup ZEL_Motion_Setup_Get();
void ZEL_Motion_Setup_Set(const ZEL_Motion_Setup& values);
void ZEL_Motion_Setup_Reset();

// ---- Defaults and motion ----
void ZEL_Camera_Config_Set_Default();
// Writes the four motion records from the motion-setup values and prints
// "motion parameter reconfigured".
void ZEL_Camera_Config_Apply_Motion();
// Copy of camera's motion record; 0 for a camera outside 0..3.
int ZEL_Camera_Config_Get_Motion_Param(int camera, ZEL_Camera_Motion_Param* out);
int ZEL_Camera_Config_Set_Motion_Param(int camera, const ZEL_Camera_Motion_Param* param);

// ---- Camera_Info. A camera outside 0..3 reads 0 and is not written. ----
int ZEL_Camera_Config_Get_Camera_Size(int camera, int32_t* width, int32_t* height);
int ZEL_Camera_Config_Set_Camera_Size(int camera, int32_t width, int32_t height);
int ZEL_Camera_Config_Set_Camera_Size_2(int32_t width, int32_t height, int camera);
int32_t ZEL_Camera_Config_Get_Color_Format(int camera);
int32_t ZEL_Camera_Config_Get_Width(int camera);
int32_t ZEL_Camera_Config_Get_Height(int camera);
int32_t ZEL_Camera_Config_Get_Frame_Rate(int camera);
int32_t ZEL_Camera_Config_Get_Iframe_Interval(int camera);
int32_t ZEL_Camera_Config_Get_Bitrate(int camera);
int ZEL_Camera_Config_Set_Frame_Rate(int camera, int32_t value);
int ZEL_Camera_Config_Set_Iframe_Interval(int camera, int32_t value);
int ZEL_Camera_Config_Set_Bitrate(int camera, int32_t value);

// ---- Scalars ----
int32_t ZEL_Camera_Config_Get_Camera_Count();
// The rear-camera attach check stores the attached camera count here.
void ZEL_Camera_Config_Set_Camera_Count(int32_t count);
int32_t ZEL_Camera_Config_Get_Channel_Count();
// Bounded to the one or two channels the graph records.
void ZEL_Camera_Config_Set_Channel_Count(int32_t count);
int32_t ZEL_Camera_Config_Get_File_Length();
void ZEL_Camera_Config_Set_File_Length(int32_t seconds);
double ZEL_Camera_Config_Get_Gsensor_Threshold();
void ZEL_Camera_Config_Set_Gsensor_Threshold(double g);
// Any int32 setting from offset 240 to 368 by its record offset (the camera
// count at 244 only reads); 0 and false for another offset.
int32_t ZEL_Camera_Config_Get_Setting(size_t offset);
bool ZEL_Camera_Config_Set_Setting(size_t offset, int32_t value);

void ZEL_Camera_Config_Get_Date(int32_t* year, int32_t* month, int32_t* day);
void ZEL_Camera_Config_Get_Time(int32_t* hour, int32_t* minute, int32_t* second);
void ZEL_Camera_Config_Get_Date_Time(int32_t* year, int32_t* month, int32_t* day, int32_t* hour, int32_t* minute,
                                     int32_t* second);
void ZEL_Camera_Config_Set_Date(int32_t year, int32_t month, int32_t day);
void ZEL_Camera_Config_Set_Time(int32_t hour, int32_t minute, int32_t second);
void ZEL_Camera_Config_Set_Date_Time(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                                     int32_t second);

void ZEL_Camera_Config_Set_Group(const int32_t values[7]);
void ZEL_Camera_Config_Get_Group(int32_t values[7]);
void ZEL_Camera_Config_Clear_Group();

// ---- Stored form: CRC-32 (little-endian) of the 408 record bytes, then the
// record; 412 bytes. ----
constexpr size_t kZelConfigImageSize = 4 + sizeof(ZEL_Camera_Config_t);
constexpr const char* kZelConfigFile = "/nand1/config/camera_config_file.con";
void ZEL_Camera_Config_Make_Image(uint8_t image[kZelConfigImageSize]);
// 1 when image holds a record of the right CRC whose four cameras have widths
// 1..1920, heights 1..1080 and positive frame rates and key-frame intervals.
int ZEL_Camera_Config_Check_Image(const uint8_t* image, size_t size);
// Writes the current record to the file (folders made as needed), then runs
// "sync". 1 or 0.
int ZEL_Camera_Config_Save_File(const char* path = kZelConfigFile);
// Takes the file's record when it passes the check; otherwise prints
// "[%s] [%d] Wrong Config Value\n" for each camera, sets the defaults and
// writes them back. 1 when the file's record was taken, 0 otherwise.
int ZEL_Camera_Config_Load_File(const char* path = kZelConfigFile);
