/*
 * Holds one process-wide record of the recorder's state and gives other threads access to it
 * without a lock. Two macros stamp out the getters and setters for plain words and for per-camera
 * words; these go through load() and store(), which treat one int32_t as an atomic with relaxed
 * order. A word is therefore read whole, but several words read in a row are no snapshot of one
 * moment. Indices out of range and null pointers are absorbed here, so callers need no test of
 * their own.
 */
#include "recorder/app/zel_recorder_state.h"

#include <string.h>

#include <atomic>

ZEL_UI_Camera_State_t ZEL_UI_Camera_State{};

namespace {

// Every word of the record is read and written atomically: the threads that
// share it take no lock.
int32_t load(const int32_t& word) {
  // The const is cast away because the atomic reference is made on a plain int32_t; the load
  // itself writes nothing. With relaxed order, seeing a new value in one word does not promise
  // that a word written before it is visible too.
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(word)).load(std::memory_order_relaxed);
}
void store(int32_t& word, int32_t value) { std::atomic_ref<int32_t>(word).store(value, std::memory_order_relaxed); }

// Null for an index other than 0 or 1, which the per-camera accessors turn into a read of 0 or a
// skipped write.
ZEL_UI_Camera_Video* camera_block(int camera) {
  return camera == 0 || camera == 1 ? &ZEL_UI_Camera_State.camera[camera] : nullptr;
}

}  // namespace

// Word by word, atomically: the other threads may be reading their words
// while the UI thread starts or ends.
void ZEL_Camera_State_Clear() {
  // The loop steps in whole words, so a size that was no multiple of 4 would leave the last bytes
  // uncleared. The two one-byte timer ids have no word of their own and are cleared together with
  // the padding after them.
  static_assert(sizeof ZEL_UI_Camera_State % sizeof(int32_t) == 0);
  // An atomic reference needs an aligned object; with the record aligned, every 4-byte step from
  // its start is aligned as well.
  static_assert(alignof(ZEL_UI_Camera_State_t) >= alignof(int32_t));
  auto* words = reinterpret_cast<int32_t*>(&ZEL_UI_Camera_State);
  for (size_t i = 0; i < sizeof ZEL_UI_Camera_State / sizeof(int32_t); ++i) store(words[i], 0);
}

// The first argument is the accessor's suffix, the second the member it touches. They need not
// match: GPS_Status_Word reaches gps_status. The header declares the same list with a one-argument
// macro, so a new word needs a line in both places.
#define ZEL_CAMERA_STATE_WORD(Name, field)                                          \
  int32_t ZEL_Camera_State_Get_##Name() { return load(ZEL_UI_Camera_State.field); } \
  void ZEL_Camera_State_Set_##Name(int32_t value) { store(ZEL_UI_Camera_State.field, value); }
ZEL_CAMERA_STATE_WORD(Camera_State, camera_state)
ZEL_CAMERA_STATE_WORD(Audio_Channels, audio_channels)
ZEL_CAMERA_STATE_WORD(Bits_Per_Sample, bits_per_sample)
ZEL_CAMERA_STATE_WORD(Audio_Bitrate, audio_bitrate)
ZEL_CAMERA_STATE_WORD(Sampling_Rate, sampling_rate)
ZEL_CAMERA_STATE_WORD(Audio_Input_Type, audio_input_type)
ZEL_CAMERA_STATE_WORD(Audio_Off, audio_off)
ZEL_CAMERA_STATE_WORD(Audio_Mute, audio_mute)
ZEL_CAMERA_STATE_WORD(Capture_Volume, capture_volume)
ZEL_CAMERA_STATE_WORD(Playback_Volume, playback_volume)
ZEL_CAMERA_STATE_WORD(Mux_Type, mux_type)
ZEL_CAMERA_STATE_WORD(Audio_Codec, audio_codec)
ZEL_CAMERA_STATE_WORD(Video_Codec, video_codec)
ZEL_CAMERA_STATE_WORD(Auto_Start_Done, auto_start_done)
ZEL_CAMERA_STATE_WORD(Recording_Kind, recording_kind)
ZEL_CAMERA_STATE_WORD(Event_Kind, event_kind)
ZEL_CAMERA_STATE_WORD(Preview_On, preview_on)
ZEL_CAMERA_STATE_WORD(SD_Status, sd_status)
ZEL_CAMERA_STATE_WORD(Display_Device, display_device)
ZEL_CAMERA_STATE_WORD(Display_Mode, display_mode)
ZEL_CAMERA_STATE_WORD(Format_State, format_state)
ZEL_CAMERA_STATE_WORD(GPS_Status_Word, gps_status)
ZEL_CAMERA_STATE_WORD(Camera_Count, camera_count)
ZEL_CAMERA_STATE_WORD(GPS_Attach, gps_attach)
ZEL_CAMERA_STATE_WORD(Silent, silent)
#undef ZEL_CAMERA_STATE_WORD

#define ZEL_CAMERA_STATE_CAMERA_WORD(Name, field)                              \
  int32_t ZEL_Camera_State_Get_##Name(int camera) {                            \
    const ZEL_UI_Camera_Video* b = camera_block(camera);                       \
    return b == nullptr ? 0 : load(b->field);                                  \
  }                                                                            \
  void ZEL_Camera_State_Set_##Name(int camera, int32_t value) {                \
    if (ZEL_UI_Camera_Video* b = camera_block(camera)) store(b->field, value); \
  }
ZEL_CAMERA_STATE_CAMERA_WORD(Frame_Rate, frame_rate)
ZEL_CAMERA_STATE_CAMERA_WORD(Bitrate, bitrate)
ZEL_CAMERA_STATE_CAMERA_WORD(Width, width)
ZEL_CAMERA_STATE_CAMERA_WORD(Height, height)
ZEL_CAMERA_STATE_CAMERA_WORD(Iframe_Interval, iframe_interval)
ZEL_CAMERA_STATE_CAMERA_WORD(Spare, spare1)
#undef ZEL_CAMERA_STATE_CAMERA_WORD

void ZEL_Camera_State_Set_Framerate(int camera, int32_t value) { ZEL_Camera_State_Set_Frame_Rate(camera, value); }
// Read access only: the Spare pair above works on spare1, and spare2 has no setter here.
int32_t ZEL_Camera_State_Get_Spare2(int camera) {
  const ZEL_UI_Camera_Video* b = camera_block(camera);
  return b == nullptr ? 0 : load(b->spare2);
}

int32_t ZEL_Camera_State_Get_Motion(int channel) {
  return channel == 0 || channel == 1 ? load(ZEL_UI_Camera_State.motion_on[channel]) : 0;
}
void ZEL_Camera_State_Set_Motion(int channel, int32_t on) {
  if (channel == 0 || channel == 1) store(ZEL_UI_Camera_State.motion_on[channel], on);
}
// There are four on/off slots but only two video blocks, so camera 2 has a switch here while its
// width or bit rate reads 0.
int32_t ZEL_Camera_State_Get_Camera_On(int camera) {
  return camera >= 0 && camera < 4 ? load(ZEL_UI_Camera_State.camera_on[camera]) : 0;
}
void ZEL_Camera_State_Set_Camera_On(int camera, int32_t on) {
  if (camera >= 0 && camera < 4) store(ZEL_UI_Camera_State.camera_on[camera], on);
}

// The matching setter is ZEL_UI_Camera_Set_GPS_Flag in the UI code, because a change must also
// reach the status block and the LED.
int32_t ZEL_Camera_State_Get_GPS_Flag() { return load(ZEL_UI_Camera_State.gps_enabled); }
int32_t ZEL_Camera_State_Get_Firmware_Pending() { return load(ZEL_UI_Camera_State.firmware_pending); }
void ZEL_Camera_State_Set_Firmware_Pending(int32_t value) { store(ZEL_UI_Camera_State.firmware_pending, value); }
void ZEL_Camera_State_Clear_Data_Requests() { store(ZEL_UI_Camera_State.data_requests, 0); }
// Writes the same word as the GPS_Status_Word setter; on null the previous status stays.
void ZEL_Camera_State_Set_GPS_Status(const int32_t* status) {
  if (status != nullptr) store(ZEL_UI_Camera_State.gps_status, *status);
}

void ZEL_Camera_State_Get_GPS_Record(GpsRecord* out) {
  if (out != nullptr) memcpy(out, &ZEL_UI_Camera_State.gps, sizeof *out);
}
void ZEL_Camera_State_Get_GSensor_Sample(GSensorSample* out) {
  if (out != nullptr) memcpy(out, &ZEL_UI_Camera_State.gsensor, sizeof *out);
}
// Each pointer may be null on its own, so a caller can ask for the year alone.
void ZEL_Camera_State_Get_RTC_Date(int32_t* year, int32_t* month, int32_t* day) {
  if (year) *year = load(ZEL_UI_Camera_State.rtc_year);
  if (month) *month = load(ZEL_UI_Camera_State.rtc_month);
  if (day) *day = load(ZEL_UI_Camera_State.rtc_day);
}
void ZEL_Camera_State_Get_RTC_Time(int32_t* hour, int32_t* minute, int32_t* second) {
  if (hour) *hour = load(ZEL_UI_Camera_State.rtc_hour);
  if (minute) *minute = load(ZEL_UI_Camera_State.rtc_minute);
  if (second) *second = load(ZEL_UI_Camera_State.rtc_second);
}
// Stores the values as given, without a range check.
void ZEL_Camera_State_Set_RTC_Date(int32_t year, int32_t month, int32_t day) {
  store(ZEL_UI_Camera_State.rtc_year, year);
  store(ZEL_UI_Camera_State.rtc_month, month);
  store(ZEL_UI_Camera_State.rtc_day, day);
}
void ZEL_Camera_State_Set_RTC_Time(int32_t hour, int32_t minute, int32_t second) {
  store(ZEL_UI_Camera_State.rtc_hour, hour);
  store(ZEL_UI_Camera_State.rtc_minute, minute);
  store(ZEL_UI_Camera_State.rtc_second, second);
}

// Back to idle, so the next format request asks for confirmation again instead of counting as the
// answer.
void ZEL_UI_Camera_Format_Ask_Timer_Callback() { ZEL_Camera_State_Set_Format_State(0); }
