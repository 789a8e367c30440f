/*
 * Holds the process-wide settings record and converts it to and from a stored image, a CRC word
 * followed by the record. Setters write under g_mutex, except the one for motion parameters, while
 * most getters load single words atomically without it. Motion tuning values live apart under
 * their own mutex and reach the record when defaults are set or ZEL_Camera_Config_Apply_Motion
 * runs. Loading takes over a file's record only after its CRC and camera values pass; otherwise
 * the file is rewritten from the record in use or from defaults.
 */
#include "recorder/components/shared/zel_camera_config.h"
#include "platform/zel_status_block.h"

#include <stdio.h>
#include <string.h>
#include <atomic>
#include <mutex>
#include <string>

#include "board/board.h"
#include "platform/zel_crc.h"

ZEL_Camera_Config_t ZEL_Camera_Config;

namespace {

// Not recursive: a function that holds it must not call one that locks it.
std::mutex g_mutex;

constexpr ZEL_Motion_Setup kMotionSetupInitial = {
    {10, 32, 5, 2, 8, 8, 8},
    {15, 35, 5, 2, 8, 8, 8},
};
ZEL_Motion_Setup g_motion_setup = kMotionSetupInitial;
// May be taken while g_mutex is held, as the defaults do. The motion-setup functions do not take
// g_mutex, so the opposite order does not arise here.
std::mutex g_motion_mutex;

// Single words of the record are read without the mutex while a setter may
// write them under it: both sides go through atomic_ref.
template <typename T>
T load(T& word) {
  // Relaxed order keeps one word whole but promises nothing between words: a reader of several
  // words may see some old and some new.
  return std::atomic_ref<T>(word).load(std::memory_order_relaxed);
}
template <typename T>
void store(T& word, T value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}

bool valid_camera(int camera) { return camera >= 0 && camera < kZelCameraMax; }

// Maps a byte offset in the record to its live word, or null when it is not a setting. Offset 244
// is accepted; 242 is not aligned and 372 lies past the range.
int32_t* setting_word(size_t offset) {
  if (offset < 240 || offset > 368 || offset % 4 != 0) return nullptr;
  // The double at 256 spans two words that are not int32 settings.
  if (offset == 256 || offset == 260) return nullptr;
  return reinterpret_cast<int32_t*>(reinterpret_cast<char*>(&ZEL_Camera_Config) + offset);
}

void motion_record(int camera, const ZEL_Motion_Setup& setup, ZEL_Camera_Motion_Param* out) {
  // Camera 0 takes the front values and the others the rear ones. The initialiser below is
  // positional, so it must follow the field order of ZEL_Camera_Motion_Param.
  const ZEL_Motion_Setup_Side& side = camera == 0 ? setup.front : setup.rear;
  *out = {camera,
          1,
          side.pxl_thres,
          side.block_thres,
          side.motion_thres,
          side.alg_interval,
          side.sampling_rate,
          side.block_size_width,
          side.block_size_height};
}

// Whole-record writes happen under the mutex; readers of single words use
// atomic loads, so the record is written word by word here as well.
void store_record(const ZEL_Camera_Config_t& record) {
  // Copies whole 32-bit words, which relies on the record's size being a multiple of 4. The caller
  // holds g_mutex.
  const int32_t* src = reinterpret_cast<const int32_t*>(&record);
  int32_t* dst = reinterpret_cast<int32_t*>(&ZEL_Camera_Config);
  for (size_t i = 0; i < sizeof(record) / 4; i++) store(dst[i], src[i]);
}

// The caller holds g_mutex. The record is built in a local first, so unlocked readers see old or
// default values but not a cleared word in between.
void set_defaults_locked() {
  ZEL_Motion_Setup setup = ZEL_Motion_Setup_Get();
  // Value-initialised, so settings not named below, such as minute and second, are zero.
  ZEL_Camera_Config_t r{};
  for (int c = 0; c < kZelCameraMax; c++) {
    r.camera[c] = {20, 1280, 720, 30, 30, 8388608};
    motion_record(c, setup, &r.motion[c]);
  }
  r.reserved_240 = 1;
  r.camera_count = 2;
  r.channel_count = 2;
  r.gsensor_threshold = 0.8;
  r.playback_volume = 90;
  r.capture_volume = 90;
  r.setting_272 = 1;
  r.setting_280 = 1;
  r.setting_292 = 1;
  r.setting_296 = -1;
  r.gsensor_level = 1;
  r.motion_level = 1;
  r.year = 2013;
  r.month = 1;
  r.day = 7;
  r.hour = 9;
  r.setting_340 = 30;
  r.output_type = 1;
  r.display_channel = -1;
  r.file_length = 60;
  store_record(r);
}

void put_le32(uint8_t* p, uint32_t v) {
  // Low byte first whatever the processor: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The top byte is widened to unsigned before its shift, because as an int a value of 0x80 or more
// would run into the sign bit.
uint32_t get_le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

}  // namespace

// ---- Motion-setup values ----
ZEL_Motion_Setup ZEL_Motion_Setup_Get() {
  std::lock_guard<std::mutex> lock(g_motion_mutex);
  // Hands out a copy made under the lock, so the caller holds one consistent set of values.
  return g_motion_setup;
}
void ZEL_Motion_Setup_Set(const ZEL_Motion_Setup& values) {
  std::lock_guard<std::mutex> lock(g_motion_mutex);
  // Changes only the values kept here; the record follows at the next
  // ZEL_Camera_Config_Apply_Motion or reset to defaults.
  g_motion_setup = values;
}
void ZEL_Motion_Setup_Reset() { ZEL_Motion_Setup_Set(kMotionSetupInitial); }

// ---- Defaults and motion ----
void ZEL_Camera_Config_Set_Default() {
  std::lock_guard<std::mutex> lock(g_mutex);
  set_defaults_locked();
}

void ZEL_Camera_Config_Apply_Motion() {
  // One copy serves all cameras, so a change made meanwhile cannot give them values from different
  // setups.
  ZEL_Motion_Setup setup = ZEL_Motion_Setup_Get();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int c = 0; c < kZelCameraMax; c++) {
      ZEL_Camera_Motion_Param p;
      motion_record(c, setup, &p);
      // Works under the held mutex only because this setter takes no lock itself; adding one there
      // would deadlock here.
      ZEL_Camera_Config_Set_Motion_Param(c, &p);
    }
  }
  printf("motion parameter reconfigured\n");
}

int ZEL_Camera_Config_Get_Motion_Param(int camera, ZEL_Camera_Motion_Param* out) {
  if (!valid_camera(camera) || out == nullptr) return 0;
  int32_t* src = reinterpret_cast<int32_t*>(&ZEL_Camera_Config.motion[camera]);
  int32_t* dst = reinterpret_cast<int32_t*>(out);
  // Read word by word without the mutex, so a result taken during an update may mix old and new
  // parameters.
  for (size_t i = 0; i < sizeof(*out) / 4; i++) dst[i] = load(src[i]);
  return 1;
}

int ZEL_Camera_Config_Set_Motion_Param(int camera, const ZEL_Camera_Motion_Param* param) {
  if (!valid_camera(camera) || param == nullptr) return 0;
  // Called with or without the mutex (Apply_Motion holds it): the words are
  // stored atomically either way.
  const int32_t* src = reinterpret_cast<const int32_t*>(param);
  int32_t* dst = reinterpret_cast<int32_t*>(&ZEL_Camera_Config.motion[camera]);
  for (size_t i = 0; i < sizeof(*param) / 4; i++) store(dst[i], src[i]);
  return 1;
}

// ---- Camera_Info ----
int ZEL_Camera_Config_Get_Camera_Size(int camera, int32_t* width, int32_t* height) {
  if (!valid_camera(camera)) return 0;
  // The lock makes width and height a matching pair, which the separate width and height getters
  // cannot promise.
  std::lock_guard<std::mutex> lock(g_mutex);
  if (width) *width = load(ZEL_Camera_Config.camera[camera].m_iWidth);
  if (height) *height = load(ZEL_Camera_Config.camera[camera].m_iHeight);
  return 1;
}

int ZEL_Camera_Config_Set_Camera_Size(int camera, int32_t width, int32_t height) {
  if (!valid_camera(camera)) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  store(ZEL_Camera_Config.camera[camera].m_iWidth, width);
  store(ZEL_Camera_Config.camera[camera].m_iHeight, height);
  return 1;
}

// The same setter with the camera index last.
int ZEL_Camera_Config_Set_Camera_Size_2(int32_t width, int32_t height, int camera) {
  return ZEL_Camera_Config_Set_Camera_Size(camera, width, height);
}

// These getters return 0 for an invalid camera, which a caller cannot tell from a stored 0.
#define ZEL_CAMERA_INFO_ACCESSORS(Name, field)                                      \
  int32_t ZEL_Camera_Config_Get_##Name(int camera) {                                \
    return valid_camera(camera) ? load(ZEL_Camera_Config.camera[camera].field) : 0; \
  }
ZEL_CAMERA_INFO_ACCESSORS(Color_Format, m_iColorFormat)
ZEL_CAMERA_INFO_ACCESSORS(Width, m_iWidth)
ZEL_CAMERA_INFO_ACCESSORS(Height, m_iHeight)
ZEL_CAMERA_INFO_ACCESSORS(Frame_Rate, m_iFrameRate)
ZEL_CAMERA_INFO_ACCESSORS(Iframe_Interval, m_iIframeInterval)
ZEL_CAMERA_INFO_ACCESSORS(Bitrate, m_iBitrate)
#undef ZEL_CAMERA_INFO_ACCESSORS

#define ZEL_CAMERA_INFO_SETTER(Name, field)                     \
  int ZEL_Camera_Config_Set_##Name(int camera, int32_t value) { \
    if (!valid_camera(camera)) return 0;                        \
    std::lock_guard<std::mutex> lock(g_mutex);                  \
    store(ZEL_Camera_Config.camera[camera].field, value);       \
    return 1;                                                   \
  }
ZEL_CAMERA_INFO_SETTER(Frame_Rate, m_iFrameRate)
ZEL_CAMERA_INFO_SETTER(Iframe_Interval, m_iIframeInterval)
ZEL_CAMERA_INFO_SETTER(Bitrate, m_iBitrate)
#undef ZEL_CAMERA_INFO_SETTER

// ---- Scalars ----
int32_t ZEL_Camera_Config_Get_Camera_Count() { return load(ZEL_Camera_Config.camera_count); }
void ZEL_Camera_Config_Set_Camera_Count(int32_t count) {
  std::lock_guard<std::mutex> lock(g_mutex);
  store(ZEL_Camera_Config.camera_count, count);
}
int32_t ZEL_Camera_Config_Get_Channel_Count() { return load(ZEL_Camera_Config.channel_count); }
void ZEL_Camera_Config_Set_Channel_Count(int32_t count) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The count passes through zel_bound_channel_count before it is stored, unlike the camera count
  // and file length, which are stored as given.
  store(ZEL_Camera_Config.channel_count, zel_bound_channel_count(count));
}
int32_t ZEL_Camera_Config_Get_File_Length() { return load(ZEL_Camera_Config.file_length); }
void ZEL_Camera_Config_Set_File_Length(int32_t seconds) {
  std::lock_guard<std::mutex> lock(g_mutex);
  store(ZEL_Camera_Config.file_length, seconds);
}
double ZEL_Camera_Config_Get_Gsensor_Threshold() { return load(ZEL_Camera_Config.gsensor_threshold); }
void ZEL_Camera_Config_Set_Gsensor_Threshold(double g) {
  std::lock_guard<std::mutex> lock(g_mutex);
  store(ZEL_Camera_Config.gsensor_threshold, g);
}

int32_t ZEL_Camera_Config_Get_Setting(size_t offset) {
  int32_t* word = setting_word(offset);
  // An offset that is not a setting reads as 0, the same as a setting that holds 0.
  return word ? load(*word) : 0;
}

bool ZEL_Camera_Config_Set_Setting(size_t offset, int32_t value) {
  int32_t* word = setting_word(offset);
  // camera_count can be read by offset but not written that way; it has its own setter.
  if (word == nullptr || offset == offsetof(ZEL_Camera_Config_t, camera_count)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  store(*word, value);
  return true;
}

void ZEL_Camera_Config_Get_Date(int32_t* year, int32_t* month, int32_t* day) {
  // Null pointers are skipped, so a caller may ask for only part of the date. The loads are
  // separate and take no lock.
  if (year) *year = load(ZEL_Camera_Config.year);
  if (month) *month = load(ZEL_Camera_Config.month);
  if (day) *day = load(ZEL_Camera_Config.day);
}
void ZEL_Camera_Config_Get_Time(int32_t* hour, int32_t* minute, int32_t* second) {
  if (hour) *hour = load(ZEL_Camera_Config.hour);
  if (minute) *minute = load(ZEL_Camera_Config.minute);
  if (second) *second = load(ZEL_Camera_Config.second);
}
void ZEL_Camera_Config_Get_Date_Time(int32_t* year, int32_t* month, int32_t* day, int32_t* hour, int32_t* minute,
                                     int32_t* second) {
  ZEL_Camera_Config_Get_Date(year, month, day);
  ZEL_Camera_Config_Get_Time(hour, minute, second);
}
void ZEL_Camera_Config_Set_Date(int32_t year, int32_t month, int32_t day) {
  std::lock_guard<std::mutex> lock(g_mutex);
  store(ZEL_Camera_Config.year, year);
  store(ZEL_Camera_Config.month, month);
  store(ZEL_Camera_Config.day, day);
}
void ZEL_Camera_Config_Set_Time(int32_t hour, int32_t minute, int32_t second) {
  std::lock_guard<std::mutex> lock(g_mutex);
  store(ZEL_Camera_Config.hour, hour);
  store(ZEL_Camera_Config.minute, minute);
  store(ZEL_Camera_Config.second, second);
}
void ZEL_Camera_Config_Set_Date_Time(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                                     int32_t second) {
  // Date and time are two locked steps, since each setter takes the mutex itself. Another thread
  // may read or write between them.
  ZEL_Camera_Config_Set_Date(year, month, day);
  ZEL_Camera_Config_Set_Time(hour, minute, second);
}

// The array bound in the signature is not enforced by the language: the caller must supply seven
// values.
void ZEL_Camera_Config_Set_Group(const int32_t values[7]) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int i = 0; i < 7; i++) store(ZEL_Camera_Config.group[i], values[i]);
}
void ZEL_Camera_Config_Get_Group(int32_t values[7]) {
  for (int i = 0; i < 7; i++) values[i] = load(ZEL_Camera_Config.group[i]);
}
void ZEL_Camera_Config_Clear_Group() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int i = 0; i < 7; i++) store(ZEL_Camera_Config.group[i], 0);
}

// ---- Stored form ----
void ZEL_Camera_Config_Make_Image(uint8_t image[kZelConfigImageSize]) {
  // Held over the whole copy so that no setter using the mutex changes the record halfway through
  // the image.
  std::lock_guard<std::mutex> lock(g_mutex);
  int32_t* words = reinterpret_cast<int32_t*>(&ZEL_Camera_Config);
  for (size_t i = 0; i < sizeof(ZEL_Camera_Config_t) / 4; i++) {
    // Word i goes to byte 4 + 4 * i, behind the CRC: the word at record offset 240 lands at image
    // offset 244.
    put_le32(image + 4 + 4 * i, static_cast<uint32_t>(load(words[i])));
  }
  // Comes last because it covers the bytes just written; the CRC word itself is not included.
  put_le32(image, zel_crc32(image + 4, sizeof(ZEL_Camera_Config_t)));
}

namespace {

bool image_crc_ok(const uint8_t* image, size_t size) {
  // The size is compared before the CRC is computed, so a short buffer is not read past its end.
  return image != nullptr && size == kZelConfigImageSize &&
         get_le32(image) == zel_crc32(image + 4, sizeof(ZEL_Camera_Config_t));
}

// Checks the camera values of a record; prints each camera's values when one
// is out of range.
bool image_values_ok(const ZEL_Camera_Config_t& r, bool report) {
  bool ok = true;
  for (const Camera_Info& c : r.camera) {
    // Every camera slot must pass, whatever camera_count says. A width of 1920 is accepted and
    // 1921 is not; colour format and bit rate are not checked.
    if (c.m_iWidth < 1 || c.m_iWidth > 1920 || c.m_iHeight < 1 || c.m_iHeight > 1080 || c.m_iFrameRate <= 0 ||
        c.m_iIframeInterval <= 0) {
      ok = false;
    }
  }
  if (!ok && report) {
    for (const Camera_Info& c : r.camera) {
      fprintf(stderr, "[%s] [%d] Wrong Config Value\n", __func__, __LINE__);
      fprintf(stderr, "width %d height %d iframe %d fps %d\n", c.m_iWidth, c.m_iHeight, c.m_iIframeInterval,
              c.m_iFrameRate);
    }
  }
  return ok;
}

ZEL_Camera_Config_t record_of(const uint8_t* image) {
  ZEL_Camera_Config_t r;
  // Copying also avoids reading words through a byte pointer that may be unaligned. The caller has
  // checked the image's size first.
  memcpy(&r, image + 4, sizeof(r));  // the target is little-endian as the image
  return r;
}

}  // namespace

int ZEL_Camera_Config_Check_Image(const uint8_t* image, size_t size) {
  // The order matters: the record is extracted only once the size and CRC have passed. Bad values
  // are not printed here.
  return image_crc_ok(image, size) && image_values_ok(record_of(image), false) ? 1 : 0;
}

int ZEL_Camera_Config_Save_File(const char* path) {
  if (path == nullptr) return 0;
  uint8_t image[kZelConfigImageSize];
  // The image is complete and the mutex released before file work starts, so slow storage does not
  // hold up the setters.
  ZEL_Camera_Config_Make_Image(image);
  std::string dir(path);
  size_t slash = dir.rfind('/');
  // Creates the folder part of the path: /data/cfg/a.bin needs /data/cfg. A bare name or a file
  // directly under the root has none to create.
  if (slash != std::string::npos && slash > 0) board_mkdirs(dir.substr(0, slash));
  FILE* f = board_fopen(path, "wb");
  if (f == nullptr) return 0;
  bool ok = fwrite(image, 1, sizeof(image), f) == sizeof(image);
  // fclose stands first so that it runs even after a short write. Buffered data may fail only at
  // this point, so its result counts too.
  ok = fclose(f) == 0 && ok;
  const char* sync_argv[] = {"sync", nullptr};
  // Asks the system to write its cached data out before returning. The outcome does not affect the
  // result.
  board_run(sync_argv);
  return ok ? 1 : 0;
}

// Returns 1 only when the record now comes from the file; a 0 means that a save to path was
// attempted instead.
int ZEL_Camera_Config_Load_File(const char* path) {
  if (path == nullptr) return 0;
  // The spare byte exposes a file that is too long: it reads as kZelConfigImageSize + 1 bytes and
  // fails the size check, instead of passing on its first part.
  uint8_t image[kZelConfigImageSize + 1];
  size_t size = 0;
  if (FILE* f = board_fopen(path, "rb")) {
    size = fread(image, 1, sizeof(image), f);
    fclose(f);
  }
  // A file that did not open leaves size at 0, which fails here before the unfilled buffer is
  // read.
  if (!image_crc_ok(image, size)) {
    // A damaged or missing image is replaced by the record in use.
    ZEL_Camera_Config_Save_File(path);
    return 0;
  }
  ZEL_Camera_Config_t r = record_of(image);
  if (!image_values_ok(r, true)) {
    // An intact image with unusable camera values resets the record in use as well, unlike a
    // damaged one, which leaves it alone.
    ZEL_Camera_Config_Set_Default();
    ZEL_Camera_Config_Save_File(path);
    return 0;
  }
  // Locked only now, because the default and save calls above take the same mutex.
  std::lock_guard<std::mutex> lock(g_mutex);
  store_record(r);
  return 1;
}
