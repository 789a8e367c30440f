// The console command table and its option parsing.
//
// A line is split into blank-separated tokens; the first token is the
// command word and must equal a row's name. An option is a token of its
// own that begins with the option text ("-n5", or "-n" followed by the
// value as the next token); its value must be a whole decimal number within
// the 32-bit range, else the command is refused with an invalid parameter.
// "on" and "off" are tokens of their own.
#include "recorder/app/zel_cui_camera.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "platform/zel_cui_option.h"
#include "platform/zel_log.h"
#include "platform/zel_time.h"
#include "platform/zel_timer.h"
#include "recorder/app/zel_ipc_recorder.h"
#include "recorder/app/zel_recorder_state.h"
#include "recorder/app/zel_ui_camera.h"
#include "recorder/components/shared/zel_camera_config.h"

namespace {

// ---- Tokens and options ----

struct Line {
  // Token 0 is the command word, so the option scans start at index 1. The vector is empty for a
  // blank line.
  std::vector<std::string> tokens;
};

// Works on a bounded copy: text past kZelCuiLineMax - 1 characters is dropped, and strnlen keeps
// the scan from running on past that limit. Newlines count as blanks, so the line end of console
// input never becomes part of a token.
Line split(const char* text) {
  Line line;
  std::string copy(text, strnlen(text, kZelCuiLineMax - 1));
  size_t pos = 0;
  constexpr const char* kBlanks = " \t\r\n";
  while ((pos = copy.find_first_not_of(kBlanks, pos)) != std::string::npos) {
    size_t end = copy.find_first_of(kBlanks, pos);
    line.tokens.push_back(copy.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    // For the last token end is npos. Searching from npos finds nothing, which ends the loop
    // without a separate test.
    pos = end;
  }
  return line;
}

// Three results are needed because an absent option may fall back to a default, while a malformed
// one must be told apart from it and must not.
enum class Opt { kAbsent, kFound, kBad };

// The text of the option's value: the rest of its token, or the next token
// when the option stands alone. Null when the option is not there.
const std::string* option_text(const Line& line, const char* option, std::string* rest) {
  // Matching is by prefix and case-sensitive, and the first matching token wins. With option "-n",
  // the token "-n5" yields "5" through rest. The returned pointer refers either to rest or to a
  // token of line, so both must outlive its use.
  size_t n = strlen(option);
  for (size_t i = 1; i < line.tokens.size(); ++i) {
    const std::string& t = line.tokens[i];
    if (t.compare(0, n, option) != 0) continue;
    if (t.size() > n) {
      *rest = t.substr(n);
      return rest;
    }
    // The next token is taken whatever it looks like: "-n -5" gives "-5", while "-n -i" gives
    // "-i", which the number parsers then reject.
    if (i + 1 < line.tokens.size()) return &line.tokens[i + 1];
    // The option is the last token and has no value. An empty string, unlike null, lets the
    // callers report a malformed option instead of an absent one.
    rest->clear();
    return rest;
  }
  return nullptr;
}

// Writes *value only on kFound. Callers that pass an uninitialised variable must therefore check
// the result before reading it.
Opt int_option(const Line& line, const char* option, int32_t* value) {
  std::string rest;
  const std::string* text = option_text(line, option, &rest);
  if (text == nullptr) return Opt::kAbsent;
  if (text->empty()) return Opt::kBad;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would look like a failure here.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text->c_str(), &end, 10);
  // Parsing in long long lets the 32-bit range be tested before the cast: "3000000000" parses
  // cleanly but exceeds INT32_MAX and is refused. The test on *end refuses trailing text such as
  // "12x".
  if (errno != 0 || *end != '\0' || end == text->c_str() || v < INT32_MIN || v > INT32_MAX) return Opt::kBad;
  *value = static_cast<int32_t>(v);
  return Opt::kFound;
}

// The floating-point twin of int_option, with the same three results and the same rule that *value
// is written only on kFound.
Opt double_option(const Line& line, const char* option, double* value) {
  std::string rest;
  const std::string* text = option_text(line, option, &rest);
  if (text == nullptr) return Opt::kAbsent;
  if (text->empty()) return Opt::kBad;
  errno = 0;
  char* end = nullptr;
  double v = strtod(text->c_str(), &end);
  // strtod also accepts words such as "inf" and "nan" without setting errno, so the isfinite test
  // is what keeps them out.
  if (errno != 0 || *end != '\0' || end == text->c_str() || !std::isfinite(v)) return Opt::kBad;
  *value = v;
  return Opt::kFound;
}

// Compares whole tokens and skips the command word, so the commands named "on" and "off" do not
// count as their own argument.
bool has_word(const Line& line, const char* word) {
  for (size_t i = 1; i < line.tokens.size(); ++i)
    if (line.tokens[i] == word) return true;
  return false;
}

// 1 on, 0 off, -1 neither ("off" wins when both are given).
int on_off(const Line& line) {
  if (has_word(line, "off")) return 0;
  if (has_word(line, "on")) return 1;
  return -1;
}

// An optional number: absent gives the default; a malformed one refuses.
bool optional(const Line& line, const char* option, int32_t* value, int32_t absent) {
  Opt r = int_option(line, option, value);
  // After a malformed option *value is left as it was, so callers must return on false before
  // using it. The default is passed by value, which lets a caller hand in the same variable as
  // both target and default.
  if (r == Opt::kAbsent) *value = absent;
  return r != Opt::kBad;
}

// Reports the error under the caller's function and line, and returns the code for the caller to
// pass on. A nonzero reply_code also sends an IPC response, so that a requester waiting on that
// code hears of the refusal; zero sends none.
int32_t refuse_parameter(const char* function, int line, uint32_t reply_code = 0) {
  ZEL_UI_Camera_Error_Message_Debug(ZEL_CMD_ERROR_INVALID_PARAMETER, function, line);
  if (reply_code != 0) ipc_send_response(reply_code, static_cast<int32_t>(ZEL_CMD_ERROR_INVALID_PARAMETER));
  return static_cast<int32_t>(ZEL_CMD_ERROR_INVALID_PARAMETER);
}
// Has to be a macro so that __func__ and __LINE__ are those of the refusing parser. __VA_OPT__
// drops the comma when no reply code is given.
#define ZEL_CUI_REFUSE(...) refuse_parameter(__func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// ---- Console state ----

constexpr int kMotionCopies = 3;
constexpr size_t kConsoleLineSize = 1024;

// Shared console state, read and written under g_console_mutex. An fd of -1 means the console is
// closed, and a getdata_timer of -1 means there is no timer to free.
struct Console {
  int32_t view_mode = 0;
  int32_t view_device = 0;
  // The last settings per camera, indexed by camera 0 to 2. A "set_md" line starts from these, so
  // options it leaves out keep their earlier values.
  ZEL_Camera_Motion_Param motion[kMotionCopies]{};
  bool getdata_on = false;
  int getdata_timer = -1;
  int fd = -1;
  int poll_timeout_ms = 10;
  short poll_events = 0;
  int last_command = 0;
};
// Not recursive, and several command parsers take it themselves. It must not be held while a line
// is being dispatched.
std::mutex g_console_mutex;
Console g_console;
// Kept outside the mutex as an atomic, so the last command can be read without waiting for the
// console lock.
std::atomic<int> g_last_command{0};

struct Size {
  int32_t width, height;
};
// Entry 0 is a filler, so that the sizes 1 to 5 typed by the user index the table directly. The
// quality tables refer to the same indexes.
constexpr Size kSizes[6] = {{0, 0}, {1920, 1080}, {1280, 720}, {720, 480}, {640, 480}, {320, 240}};

struct Quality {
  int32_t unused, size, frame_rate, iframe_interval;
  double mbps;
};
// Row 0 is unused because quality numbers start at 1. Row 1, for example, means size 1
// (1920x1080), 30 frames per second, a key frame interval of 30 and 8.0 Mbit/s.
constexpr Quality kFrontQuality[6] = {
    {}, {0, 1, 30, 30, 8.0}, {0, 1, 25, 25, 8.0}, {0, 1, 23, 23, 8.0}, {0, 1, 25, 25, 6.0}, {0, 1, 23, 23, 6.0}};
constexpr Quality kRearQuality[6] = {
    {}, {0, 2, 30, 30, 8.0}, {0, 2, 25, 25, 8.0}, {0, 2, 23, 23, 8.0}, {0, 2, 20, 20, 8.0}, {0, 2, 25, 25, 6.0}};
constexpr int32_t kMbit = 1048576;

// Turns a table row into explicit settings. The rate is scaled by 1048576, so 6.0 becomes 6291456
// bit/s. The caller must pass a row from 1 to 5, since row 0 would send zero sizes and rates.
void apply_quality(int32_t camera, const Quality& q, int32_t restart) {
  const Size& s = kSizes[q.size];
  ZEL_UI_Camera_Set_Recording_Config(camera, restart, s.width, s.height, q.frame_rate, q.iframe_interval,
                                     static_cast<int32_t>(q.mbps * kMbit));
}

// ---- Per-command parsers ----

using Handler = int32_t (*)(const Line&);

// For table rows that are recognised but make no request. Such a command still counts as known and
// is stored as the last command.
int32_t cmd_none(const Line&) { return 0; }
int32_t ZEL_CUI_Camera_Info(const Line&) { return ZEL_UI_Camera_Info(); }
int32_t ZEL_CUI_Camera_Open(const Line&) { return ZEL_UI_Camera_Open(); }
int32_t ZEL_CUI_Camera_Close(const Line&) { return ZEL_UI_Camera_Close(); }
int32_t ZEL_CUI_Camera_Off(const Line&) { return ZEL_UI_Camera_Off(); }
int32_t ZEL_CUI_Camera_On(const Line&) { return ZEL_UI_Camera_On(); }
int32_t ZEL_CUI_Camera_Rec(const Line&) { return ZEL_UI_Camera_Recorde(1); }
int32_t ZEL_CUI_Camera_Autorec(const Line&) { return ZEL_UI_Camera_Recorde(2); }
int32_t ZEL_CUI_Camera_Stop(const Line&) { return ZEL_UI_Camera_Stop(1); }
int32_t ZEL_CUI_Camera_Exit(const Line&) {
  ZEL_UI_Camera_Exit();
  return 0;
}
int32_t ZEL_CUI_Camera_Help(const Line&) {
  ZEL_CUI_Camera_Display_Memu();
  return 0;
}
int32_t ZEL_CUI_Camera_User(const Line&) { return ZEL_UI_Camera_Event(1); }

// Without "-c" the request goes out with codec 0, so the bare command changes the setting rather
// than showing it. The video codec and mux parsers treat a missing option the same way.
int32_t ZEL_CUI_Camera_Audio_Codec(const Line& line) {
  int32_t codec;
  if (!optional(line, "-c", &codec, 0)) return ZEL_CUI_REFUSE();
  return ZEL_UI_Camera_Set_Param_Audio_Codec(codec);
}
int32_t ZEL_CUI_Camera_Video_Codec(const Line& line) {
  int32_t codec;
  if (!optional(line, "-c", &codec, 0)) return ZEL_CUI_REFUSE();
  return ZEL_UI_Camera_Set_Param_Video_Codec(codec);
}
int32_t ZEL_CUI_Camera_Mux(const Line& line) {
  int32_t type;
  if (!optional(line, "-n", &type, 0)) return ZEL_CUI_REFUSE();
  return ZEL_UI_Camera_Mux(type);
}

int32_t ZEL_CUI_Camera_View(const Line& line) {
  int on = on_off(line);
  if (on < 0) return ZEL_CUI_REFUSE();
  int32_t index;
  if (!optional(line, "-i", &index, 0)) return ZEL_CUI_REFUSE();
  // The upper bound comes from the configured camera count, so the accepted indexes vary with the
  // configuration.
  if (index < 0 || index >= ZEL_Camera_Config_Get_Camera_Count()) return ZEL_CUI_REFUSE();
  int32_t device;
  {
    std::lock_guard<std::mutex> lock(g_console_mutex);
    device = g_console.view_device;
  }
  // The remembered device serves as the default: after "view on -d2", a later "view off" goes to
  // device 2 again. int_option leaves the variable alone when "-d" is absent.
  if (!optional(line, "-d", &device, device)) return ZEL_CUI_REFUSE();
  if (device < 0 || device > 4) return ZEL_CUI_REFUSE();
  {
    std::lock_guard<std::mutex> lock(g_console_mutex);
    // Stored only after every check has passed, so a refused line does not change the remembered
    // device. The lock is released before the preview request.
    g_console.view_mode = index;
    g_console.view_device = device;
  }
  return ZEL_UI_Camera_Preview(on, index, device, -1);
}

int32_t ZEL_CUI_Camera_File_Name(const Line& line) {
  // The rest of the "-f" token, at most 511 characters.
  char name[kZelCuiShortStringMax] = {};
  for (size_t i = 1; i < line.tokens.size(); ++i) {
    const std::string& t = line.tokens[i];
    if (t.compare(0, 2, "-f") == 0) {
      // snprintf cuts a long name and always terminates it. With a missing or bare "-f" the empty
      // name is passed on instead of being refused.
      snprintf(name, sizeof name, "%s", t.c_str() + 2);
      break;
    }
  }
  return ZEL_UI_Camera_File_Name(name);
}

int32_t ZEL_CUI_Camera_Motion(const Line& line) {
  int32_t channel;
  if (!optional(line, "-i", &channel, 0)) return ZEL_CUI_REFUSE(ZEL_IPC_RESULT_MOTION);
  // A negative channel is raised to 0, whereas one above 2 is refused.
  if (channel < 0) channel = 0;
  if (channel > 2) return ZEL_CUI_REFUSE(ZEL_IPC_RESULT_MOTION);
  // Besides the channel only "on" or "off" may follow: any other word or
  // option ("-m-1") is a mistake, not a request to switch detection on.
  for (size_t i = 1; i < line.tokens.size(); ++i) {
    const std::string& t = line.tokens[i];
    if (t != "on" && t != "off" && t.rfind("-i", 0) != 0) return ZEL_CUI_REFUSE(ZEL_IPC_RESULT_MOTION);
  }
  // on_off gives -1 when neither word is present, and that counts as on here: "motion -i1"
  // switches detection on for channel 1, "motion -i1 off" switches it off.
  int on = on_off(line);
  return ZEL_UI_Camera_Motion_Detection_On_Off(channel, on == 0 ? 0 : 1);
}

int32_t ZEL_CUI_Camera_Framerate(const Line& line) {
  int32_t camera, rate;
  // Both options are mandatory, with no defaults. The order of the tests matters: camera and rate
  // are uninitialised until int_option has returned kFound, and the short circuit keeps them from
  // being compared before that.
  if (int_option(line, "-i", &camera) != Opt::kFound || int_option(line, "-n", &rate) != Opt::kFound || camera < 0 ||
      rate < 1 || rate > 30)
    return ZEL_CUI_REFUSE(ZEL_IPC_RESULT_CAM_FPS);
  return ZEL_UI_Camera_Set_Param_Framerate(camera, rate);
}

int32_t ZEL_CUI_Camera_FrameResolution(const Line& line) {
  int32_t camera, size;
  if (int_option(line, "-i", &camera) != Opt::kFound || int_option(line, "-n", &size) != Opt::kFound || camera < 0 ||
      size < 1 || size > 5)
    return ZEL_CUI_REFUSE();
  // size indexes kSizes directly, which is why the check above admits only 1 to 5. "res -i0 -n2"
  // asks for 1280x720 on camera 0.
  return ZEL_UI_Camera_Set_Param_FrameResolution(camera, kSizes[size].width, kSizes[size].height);
}

int32_t ZEL_CUI_Camera_Video_Bitrate(const Line& line) {
  int32_t camera, mbit;
  if (!optional(line, "-i", &camera, 0) || !optional(line, "-n", &mbit, 0))
    return ZEL_CUI_REFUSE(ZEL_IPC_RESULT_CAM_BITRATE);
  // The bit rate travels as bit/s in 32 bits: at most 2047 Mbit/s.
  if (camera < 0 || mbit < 0 || mbit > INT32_MAX / kMbit) return ZEL_CUI_REFUSE(ZEL_IPC_RESULT_CAM_BITRATE);
  // The bound checked above keeps this product inside int32_t: 2047 gives 2146435072, while 2048
  // would reach 2^31 and overflow.
  return ZEL_UI_Camera_Set_Param_Video_Bitrate(camera, mbit * kMbit);
}

int32_t ZEL_CUI_Camera_Keyframe_Interval(const Line& line) {
  int32_t camera, interval;
  if (!optional(line, "-i", &camera, 0) || !optional(line, "-n", &interval, 0)) return ZEL_CUI_REFUSE();
  return ZEL_UI_Camera_Set_Param_Video_Keyframe_Interval(camera, interval);
}

int32_t ZEL_CUI_Camera_Audio_Bitrate(const Line& line) {
  int32_t index;
  if (int_option(line, "-n", &index) != Opt::kFound) return ZEL_CUI_REFUSE();
  return ZEL_UI_Camera_Set_Param_Audio_Bitrate(index);
}

int32_t ZEL_CUI_Camera_Audio_OnOff(const Line& line) {
  int on = on_off(line);
  if (on < 0) return ZEL_CUI_REFUSE();
  return ZEL_UI_Camera_Set_Param_Audio_OnOff(on);
}

int32_t ZEL_CUI_Camera_Audio_Mute(const Line& line) {
  int on = on_off(line);
  if (on < 0) return ZEL_CUI_REFUSE();
  return ZEL_UI_Camera_Set_Param_Audio_Mute(on);
}

int32_t ZEL_CUI_Camera_Audio_Input(const Line& line) {
  int32_t input;
  if (!optional(line, "-n", &input, 0)) return ZEL_CUI_REFUSE();
  return ZEL_UI_Camera_Set_Param_Audio_InputType(input);
}

int32_t ZEL_CUI_Camera_Extend_Display(const Line& line) {
  int32_t device;
  if (!optional(line, "-m", &device, 0)) return ZEL_CUI_REFUSE();
  return ZEL_UI_Camera_Extend_Display_Device(device);
}

int32_t ZEL_CUI_Camera_Display_Mode(const Line& line) {
  int32_t mode, parameter = -1;
  if (!optional(line, "-m", &mode, 0)) return ZEL_CUI_REFUSE();
  // "-i" is read only for mode 7, where leaving it out gives 0. In other modes it is ignored and
  // the parameter stays -1.
  if (mode == 7 && !optional(line, "-i", &parameter, 0)) return ZEL_CUI_REFUSE();
  return ZEL_UI_Camera_Display_Mode(mode, parameter);
}

int32_t ZEL_CUI_Camera_Event_Start_Time(const Line& line) {
  int32_t seconds;
  if (!optional(line, "-t", &seconds, 0)) return ZEL_CUI_REFUSE();
  return ZEL_UI_Camera_Set_Event_Start_Time(seconds);
}
int32_t ZEL_CUI_Camera_Event_End_Time(const Line& line) {
  int32_t seconds;
  if (!optional(line, "-t", &seconds, 0)) return ZEL_CUI_REFUSE();
  return ZEL_UI_Camera_Set_Event_End_Time(seconds);
}
int32_t ZEL_CUI_Camera_Auto_Time(const Line& line) {
  int32_t seconds;
  if (!optional(line, "-t", &seconds, 0)) return ZEL_CUI_REFUSE();
  return ZEL_UI_Camera_Set_Auto_Recording_Time(seconds);
}

int32_t ZEL_CUI_Camera_Format(const Line& line) {
  int32_t device;
  // A malformed or out-of-range device makes this return 0 without a request and without the usual
  // refusal. A missing "-n" is different: it means device 0, so a bare "format" does send the
  // format request.
  if (!optional(line, "-n", &device, 0)) return 0;
  if (device != 0 && device != 1) return 0;
  return ZEL_UI_Camera_Format(device);
}

int32_t ZEL_CUI_Camera_Set_Motion_Detection(const Line& line) {
  int32_t camera;
  if (!optional(line, "-i", &camera, 0)) return ZEL_CUI_REFUSE();
  // This check also guards the index into g_console.motion, which holds kMotionCopies entries. The
  // two must change together.
  if (camera < 0 || camera > 2) {
    ZEL_LOGF(ZEL_LOG_ERROR, stderr, "[%s] [%d] [%s][%d] Camera Index Error!!, index:%d\n", __func__, __LINE__, __func__,
             __LINE__, camera);
    return 0;
  }
  // Pairs an option with the member it sets, so one loop can handle them all. The colon is part of
  // the option text: "-t1:25" stores 25 in nBlockThreshold.
  struct Field {
    const char* option;
    OMX_S32 ZEL_Camera_Motion_Param::*field;
  };
  static constexpr Field kFields[] = {
      {"-t0:", &ZEL_Camera_Motion_Param::nPixelThreshold},  {"-t1:", &ZEL_Camera_Motion_Param::nBlockThreshold},
      {"-t2:", &ZEL_Camera_Motion_Param::nMotionThreshold}, {"-ai:", &ZEL_Camera_Motion_Param::nInterval},
      {"-sr:", &ZEL_Camera_Motion_Param::nSamplingRate},    {"-bsw:", &ZEL_Camera_Motion_Param::nBlockWidth},
      {"-bsh:", &ZEL_Camera_Motion_Param::nBlockHeight},
  };
  // Every value is read before any is stored: a malformed one changes nothing.
  ZEL_Camera_Motion_Param param;
  {
    std::lock_guard<std::mutex> lock(g_console_mutex);
    // Works on a private copy, so the lock is not held while options are parsed, and returning
    // early on a bad value leaves the stored settings untouched.
    param = g_console.motion[camera];
  }
  for (const Field& f : kFields) {
    int32_t v;
    Opt r = int_option(line, f.option, &v);
    if (r == Opt::kBad) return ZEL_CUI_REFUSE();
    if (r == Opt::kFound) param.*f.field = v;
  }
  param.nCamera = camera;
  {
    std::lock_guard<std::mutex> lock(g_console_mutex);
    g_console.motion[camera] = param;
  }
  return ZEL_UI_Camera_Set_Motion_Detection(param);
}

int32_t ZEL_CUI_Camera_Capture(const Line& line) {
  int32_t selector;
  if (!optional(line, "-i", &selector, 0)) return ZEL_CUI_REFUSE();
  return ZEL_UI_Camera_Set_Capture_JPEG(selector);
}

constexpr int32_t kAutoCaptureMaxCount = 100;

int32_t ZEL_CUI_Camera_Set_Auto_Capture_JPEG(const Line& line) {
  int32_t selector, count;
  if (!optional(line, "-i", &selector, 0) || !optional(line, "-n", &count, 0)) return ZEL_CUI_REFUSE();
  // A burst takes consecutive pictures of the selected cameras (front, rear
  // or both); a count past the bound would capture on every picture for
  // ever.
  if (selector < 0 || selector > 2 || count < 1 || count > kAutoCaptureMaxCount) return ZEL_CUI_REFUSE();
  ZEL_LOGF(ZEL_LOG_INFO, stderr, "[%s] [%d] capture_device %d capture_cnt %d\n", __func__, __LINE__, selector, count);
  return ZEL_UI_Camera_Set_Auto_Capture_JPEG(selector, count);
}

int32_t ZEL_CUI_Camera_Get_Recording_Time(const Line& line) {
  int32_t channel;
  if (!optional(line, "-i", &channel, 0)) return ZEL_CUI_REFUSE();
  return ZEL_UI_Camera_Get_Recording_Current_Time(channel);
}
int32_t ZEL_CUI_Camera_Get_Event_Time(const Line& line) {
  int32_t channel;
  if (!optional(line, "-i", &channel, 0)) return ZEL_CUI_REFUSE();
  return ZEL_UI_Camera_Get_Event_Current_Time(channel);
}

// Shared by both volume commands, which differ only in the request they pass in. A missing "-l"
// means level 0, not an error.
int32_t volume(const Line& line, int32_t (*request)(int32_t)) {
  int32_t level;
  if (!optional(line, "-l", &level, 0) || level < 0 || level > 100) {
    ZEL_LOGF(ZEL_LOG_INFO, stderr, "[%s] [%d] ############ Set Volume Level 0 ~ 100 #############\n", __func__,
             __LINE__);
    return static_cast<int32_t>(ZEL_CMD_ERROR_INVALID_PARAMETER);
  }
  int32_t r = request(level);
  // Runs after the request whatever its result, and the request's own result is what gets
  // returned.
  ZEL_CUI_Display_Camera_Volume_Info();
  return r;
}
int32_t ZEL_CUI_Camera_Volume(const Line& line) { return volume(line, ZEL_UI_Camera_Set_Volume); }
int32_t ZEL_CUI_Camera_Capture_Volume(const Line& line) { return volume(line, ZEL_UI_Camera_Set_Capture_Volume); }

int32_t ZEL_CUI_Camera_GPS_On_Off(const Line& line) {
  int on = on_off(line);
  if (on < 0) return ZEL_CUI_REFUSE();
  return ZEL_UI_Camera_GPS_On_Off(on);
}

int32_t ZEL_CUI_Camera_RTC(const Line& line) {
  // Case matters here: "-M" and "-m" are separate options. The array order is also the argument
  // order of ZEL_UI_Camera_RTC_Set.
  static constexpr const char* kOptions[6] = {"-Y", "-M", "-D", "-h", "-m", "-s"};
  int32_t v[6];
  // All six values must be present and well formed. The first one missing or malformed ends the
  // command with 0, so a partly filled array is never sent.
  for (int i = 0; i < 6; ++i)
    if (int_option(line, kOptions[i], &v[i]) != Opt::kFound) return 0;
  return ZEL_UI_Camera_RTC_Set(v[0], v[1], v[2], v[3], v[4], v[5]);
}

int32_t ZEL_CUI_Camera_GSensor(const Line& line) {
  double threshold;
  if (double_option(line, "-t", &threshold) != Opt::kFound) return 0;
  return ZEL_UI_Camera_GSensor_Set_Threshold(threshold);
}

int32_t ZEL_CUI_Camera_Change_Num(const Line& line) {
  int32_t num;
  if (int_option(line, "-n", &num) != Opt::kFound) return 0;
  return ZEL_UI_Camera_Change_Num(num, 1);
}

int32_t ZEL_CUI_Camera_Auto_Start(const Line& line) {
  bool automatic = false;
  for (size_t i = 1; i < line.tokens.size(); ++i)
    if (line.tokens[i].compare(0, 4, "auto") == 0) automatic = true;
  // "start auto on" sends (2, 1) and a bare "start" sends (0, 0). Any token beginning with "auto"
  // counts, while "on" has to match exactly and loses to "off".
  return ZEL_UI_Camera_Auto_Start(automatic ? 2 : 0, on_off(line) == 1 ? 1 : 0);
}

int32_t ZEL_CUI_Camera_Data(const Line&) {
  ZEL_CUI_Camera_Get_Data();
  return 0;
}

int32_t ZEL_CUI_Camera_Recording_Config(const Line& line) {
  int32_t camera, quality;
  if (int_option(line, "-i", &camera) != Opt::kFound || int_option(line, "-n", &quality) != Opt::kFound || camera < 0 ||
      quality < 1 || quality > 5)
    return ZEL_CUI_REFUSE();
  if (camera == 0) apply_quality(0, kFrontQuality[quality], 1);
  if (camera == 1) apply_quality(1, kRearQuality[quality], 1);
  // Camera 2 stands for both. The first call passes restart 0 and the second 1, so the restart is
  // requested once, after both configurations have been handed over. "rconfig -i2 -n1" sends
  // 1920x1080 to camera 0, then 1280x720 to camera 1.
  if (camera == 2) {
    apply_quality(0, kFrontQuality[quality], 0);
    apply_quality(1, kRearQuality[quality], 1);
  }
  return 0;
}

// The command table: each row's name, compared length and code (its
// position) with the parser that turns the line into its request.
struct Command {
  ZEL_CUI_Camera_Command_Row row;
  Handler handler;
};
// A row's code must equal its position plus one, because the dispatcher indexes this table with
// code - 1. Inserting a row in the middle means renumbering those after it, and any added row also
// needs a larger kZelCuiCommandCount.
constexpr Command kCommands[] = {
    {{"info", 4, 1}, ZEL_CUI_Camera_Info},
    {{"open", 4, 2}, ZEL_CUI_Camera_Open},
    {{"close", 5, 3}, ZEL_CUI_Camera_Close},
    {{"audio", 5, 4}, ZEL_CUI_Camera_Audio_Codec},
    {{"video", 5, 5}, ZEL_CUI_Camera_Video_Codec},
    {{"mux", 3, 6}, ZEL_CUI_Camera_Mux},
    {{"off", 3, 7}, ZEL_CUI_Camera_Off},
    {{"view", 4, 8}, ZEL_CUI_Camera_View},
    {{"on", 2, 9}, ZEL_CUI_Camera_On},
    {{"rec", 3, 10}, ZEL_CUI_Camera_Rec},
    {{"autorec", 7, 11}, ZEL_CUI_Camera_Autorec},
    {{"stop", 4, 12}, ZEL_CUI_Camera_Stop},
    {{"time", 4, 13}, cmd_none},
    {{"name", 4, 14}, ZEL_CUI_Camera_File_Name},
    {{"exit", 4, 15}, ZEL_CUI_Camera_Exit},
    {{"help", 4, 16}, ZEL_CUI_Camera_Help},
    {{"user", 4, 17}, ZEL_CUI_Camera_User},
    {{"motion", 6, 18}, ZEL_CUI_Camera_Motion},
    {{"fps", 3, 19}, ZEL_CUI_Camera_Framerate},
    {{"res", 3, 20}, ZEL_CUI_Camera_FrameResolution},
    {{"vbitrate", 8, 21}, ZEL_CUI_Camera_Video_Bitrate},
    {{"ifiv", 4, 22}, ZEL_CUI_Camera_Keyframe_Interval},
    {{"abitrate", 8, 23}, ZEL_CUI_Camera_Audio_Bitrate},
    {{"noa", 3, 24}, ZEL_CUI_Camera_Audio_OnOff},
    {{"mute", 4, 25}, ZEL_CUI_Camera_Audio_Mute},
    {{"ain", 3, 26}, ZEL_CUI_Camera_Audio_Input},
    {{"edisplay", 8, 27}, ZEL_CUI_Camera_Extend_Display},
    {{"mdisplay", 8, 28}, ZEL_CUI_Camera_Display_Mode},
    {{"event_stime", 11, 29}, ZEL_CUI_Camera_Event_Start_Time},
    {{"event_etime", 11, 30}, ZEL_CUI_Camera_Event_End_Time},
    {{"auto_time", 9, 31}, ZEL_CUI_Camera_Auto_Time},
    {{"format", 6, 32}, ZEL_CUI_Camera_Format},
    {{"set_md", 6, 33}, ZEL_CUI_Camera_Set_Motion_Detection},
    {{"cap", 3, 34}, ZEL_CUI_Camera_Capture},
    {{"acap", 4, 35}, ZEL_CUI_Camera_Set_Auto_Capture_JPEG},
    {{"getrect", 7, 36}, ZEL_CUI_Camera_Get_Recording_Time},
    {{"getevet", 7, 37}, ZEL_CUI_Camera_Get_Event_Time},
    {{"vol", 3, 38}, ZEL_CUI_Camera_Volume},
    {{"cvol", 4, 39}, ZEL_CUI_Camera_Capture_Volume},
    {{"gps", 3, 40}, ZEL_CUI_Camera_GPS_On_Off},
    {{"rtc", 3, 41}, ZEL_CUI_Camera_RTC},
    {{"gsensor", 7, 42}, ZEL_CUI_Camera_GSensor},
    {{"ccn", 3, 43}, ZEL_CUI_Camera_Change_Num},
    {{"sched", 5, 44}, cmd_none},
    {{"start", 5, 45}, ZEL_CUI_Camera_Auto_Start},
    {{"getdata", 7, 46}, ZEL_CUI_Camera_Data},
    {{"rconfig", 7, 47}, ZEL_CUI_Camera_Recording_Config},
};
static_assert(std::size(kCommands) == kZelCuiCommandCount, "the command table has one row per code");

// Evaluated at compile time, so a misnumbered row, a wrong length or a null parser stops the
// build. The lookup relies on exact lengths, and the dispatcher calls the handler without testing
// it.
constexpr bool rows_are_whole() {
  for (size_t i = 0; i < std::size(kCommands); ++i) {
    const ZEL_CUI_Camera_Command_Row& row = kCommands[i].row;
    if (row.code != static_cast<int>(i) + 1) return false;
    if (std::char_traits<char>::length(row.name) != static_cast<size_t>(row.length)) return false;
    if (kCommands[i].handler == nullptr) return false;
  }
  return true;
}
static_assert(rows_are_whole(), "a row's code is its position, its length its name's, and it has a parser");

// Copies just the row part of each command into an array, so the public table shows names and
// codes without the private handlers and cannot drift from kCommands.
template <size_t... I>
constexpr std::array<ZEL_CUI_Camera_Command_Row, sizeof...(I)> rows_of(std::index_sequence<I...>) {
  return {kCommands[I].row...};
}

}  // namespace

const std::array<ZEL_CUI_Camera_Command_Row, kZelCuiCommandCount> ZEL_CUI_Camera_Command =
    rows_of(std::make_index_sequence<kZelCuiCommandCount>{});

// Returns a code from 1 up, or 0 for null, blank or unknown text. The length test makes the match
// exact: "cap" does not match "acap", and "capture" does not match "cap".
int ZEL_CUI_Camera_Find_Command(const char* text) {
  if (text == nullptr) return 0;
  Line line = split(text);
  if (line.tokens.empty()) return 0;
  const std::string& word = line.tokens[0];
  for (const ZEL_CUI_Camera_Command_Row& row : ZEL_CUI_Camera_Command)
    if (word.size() == static_cast<size_t>(row.length) && word.compare(0, row.length, row.name) == 0) return row.code;
  return 0;
}

// Returns 1 when the command word is known, even if its parser refuses the options; the handler's
// result is dropped here. An unknown word returns 0 and leaves the last command as it was.
int ZEL_CUI_Camera_Message_Parser(const char* text) {
  int code = ZEL_CUI_Camera_Find_Command(text);
  if (code == 0) {
    ZEL_LOGF(ZEL_LOG_INFO, stderr, "[%s] [%d] \n############# Edit help ####################\n", __func__, __LINE__);
    return 0;
  }
  g_last_command.store(code);
  // The handler runs on the calling thread, and some handlers lock g_console_mutex, so the caller
  // must not hold it.
  kCommands[code - 1].handler(split(text));
  return 1;
}

int ZEL_CUI_Camera_Last_Command() { return g_last_command.load(); }

void ZEL_CUI_Camera_Open_Console() {
  std::lock_guard<std::mutex> lock(g_console_mutex);
  // The old descriptor has to be closed before the next line resets the state, since its number
  // would be lost with the reset.
  if (g_console.fd >= 0) close(g_console.fd);
  g_console = Console{};
  g_last_command.store(0);
  g_console.fd = board_open("/dev/console", O_RDWR | O_NONBLOCK);
  // Loads the configured motion settings, so that the first "set_md" changes only the options it
  // names and keeps the configuration for the rest.
  for (int camera = 0; camera < kMotionCopies; ++camera)
    ZEL_Camera_Config_Get_Motion_Param(camera, &g_console.motion[camera]);
  g_console.poll_timeout_ms = 10;
  g_console.poll_events = POLLIN | POLLPRI;
  g_console.getdata_timer = -1;
}

void ZEL_CUI_Camera_Close_Console() {
  int timer = -1;
  {
    // The timer id is taken out under the lock but freed after its release. A second call finds -1
    // in both fields and does nothing.
    std::lock_guard<std::mutex> lock(g_console_mutex);
    if (g_console.fd >= 0) close(g_console.fd);
    g_console.fd = -1;
    timer = g_console.getdata_timer;
    g_console.getdata_timer = -1;
    g_console.getdata_on = false;
  }
  if (timer >= 0) zel_timer_free(timer);
}

void ZEL_CUI_Camera_Read_Console() {
  int fd;
  pollfd p{};
  {
    std::lock_guard<std::mutex> lock(g_console_mutex);
    fd = g_console.fd;
    p.events = g_console.poll_events;
  }
  // Before opening, after closing or after a failed open there is no descriptor, and the call
  // returns at once.
  if (fd < 0) return;
  p.fd = fd;
  if (ZEL_Poll(&p, 1, 10) <= 0) return;
  // Zeroed and larger than the read size, so the text stays terminated even when read fills all
  // 1024 bytes.
  char buffer[kConsoleLineSize + 4] = {};
  if (read(fd, buffer, kConsoleLineSize) > 0) ZEL_CUI_Camera_Message_Parser(buffer);
}

void ZEL_CUI_Camera_Get_Data_Timer_Callback() {
  ZEL_UI_Camera_Get_RTC();
  ZEL_UI_Camera_Get_GPS();
  ZEL_UI_Camera_Get_GSensor();
}

// A toggle: one call starts the periodic reports, the next stops them. The decision is made under
// the lock, while the timer calls and the reports run outside it.
void ZEL_CUI_Camera_Get_Data() {
  int to_free = -1;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(g_console_mutex);
    if (g_console.getdata_on) {
      to_free = g_console.getdata_timer;
      g_console.getdata_timer = -1;
      g_console.getdata_on = false;
    } else {
      g_console.getdata_on = true;
      start = true;
    }
  }
  if (to_free >= 0) zel_timer_free(to_free);
  if (!start) return;
  // Reports once immediately, so the user does not have to wait for the timer's first run.
  ZEL_CUI_Camera_Get_Data_Timer_Callback();
  int id = zel_timer_alloc();
  zel_timer_start(1, 1000, id, ZEL_CUI_Camera_Get_Data_Timer_Callback);
  std::lock_guard<std::mutex> lock(g_console_mutex);
  g_console.getdata_timer = id;
}

bool ZEL_CUI_Camera_Get_Data_On() {
  std::lock_guard<std::mutex> lock(g_console_mutex);
  return g_console.getdata_on;
}
