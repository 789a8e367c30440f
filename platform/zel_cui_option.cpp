/*
 * Reads option values, words and strings out of text command lines, and maps result codes to
 * console messages. The parsers start from copy_line, which bounds the text, and then follow one
 * of two paths. One splits the copy into tokens and looks inside each, so a value must be attached
 * to its option; the other searches the whole copy, so a value may follow after blanks or contain
 * them. No state is kept between calls, and the public functions mostly bind an option's letter to
 * a shared helper.
 */
#include "platform/zel_cui_option.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/zel_error_codes.h"

namespace {

constexpr const char* kSeparators = " \n\r\n\t";

// The line as the parsers see it: at most kZelCuiLineMax - 1 characters.
std::string copy_line(const char* line) {
  // A null line becomes an empty string, so the parsers treat it as a line in which nothing is
  // found.
  if (line == nullptr) return {};
  return std::string(line, strnlen(line, kZelCuiLineMax - 1));
}

std::vector<std::string> tokens(const char* line) {
  std::string copy = copy_line(line);
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = copy.find_first_not_of(kSeparators, pos)) != std::string::npos) {
    size_t end = copy.find_first_of(kSeparators, pos);
    out.push_back(copy.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    // At the last token end is npos; the next search from npos finds nothing and ends the loop.
    pos = end;
  }
  return out;
}

// strtol's reading, limited to the int range instead of overflowing.
int to_int(const char* text) {
  errno = 0;
  long v = strtol(text, nullptr, 10);
  // strtol itself stops at the limits of long, which may be wider than int, so 99999999999 ends as
  // INT_MAX. Text without leading digits gives 0, and reading stops at the first non-digit: 12ab
  // gives 12.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The text after the option in the first token that contains it.
bool option_text(const char* line, const char* option, std::string* after) {
  if (option == nullptr || *option == '\0') return false;
  for (const std::string& t : tokens(line)) {
    // The option matches anywhere inside a token, and the first match ends the search. For "play
    // -i5" the text is "5"; for "play -i 5" the token is "-i" alone, so the text is empty and a
    // numeric reader reports the option as found with value 0.
    size_t at = t.find(option);
    if (at == std::string::npos) continue;
    *after = t.substr(at + strlen(option));
    return true;
  }
  return false;
}

// Writes the value in both cases, so a caller's default does not survive a missing option. A null
// value pointer turns the call into a mere test for presence.
int value_or_zero(const char* line, const char* option, int* value) {
  std::string after;
  bool found = option_text(line, option, &after);
  if (value) *value = found ? to_int(after.c_str()) : 0;
  return found ? 1 : 0;
}

// Returns before touching the value when the option is missing, so a caller can preset a default.
int value_or_keep(const char* line, const char* option, int* value) {
  std::string after;
  if (!option_text(line, option, &after)) return 0;
  if (value) *value = to_int(after.c_str());
  return 1;
}

// Matches part of a token too: "on" is found in "config". The comparison is case-sensitive.
bool any_token_contains(const char* line, const char* word) {
  for (const std::string& t : tokens(line))
    if (t.find(word) != std::string::npos) return true;
  return false;
}

// The value after the first occurrence of the option anywhere in the line.
bool line_value(const std::string& copy, const char* option, int* value) {
  size_t at = copy.find(option);
  if (at == std::string::npos) return false;
  // strtol skips leading blanks, so "-x 10" gives 10 here, unlike in the token readers. It also
  // stops at the next dash, so in "-x10-y20" both values can be read.
  if (value) *value = to_int(copy.c_str() + at + strlen(option));
  return true;
}

// The size must be at least 1, because size - 1 is unsigned. The buffer is cleared in full and at
// most size - 1 bytes are copied, which leaves the closing NUL in place: a 600-character name is
// cut to 511 in a 512-byte buffer.
int string_f(const char* line, char* out, size_t size) {
  if (out == nullptr) return 0;
  memset(out, 0, size);
  std::string after;
  if (!option_text(line, "-f", &after)) return 0;
  size_t n = after.size() < size - 1 ? after.size() : size - 1;
  memcpy(out, after.data(), n);
  return 1;
}

// A line end is what the controller puts after a command; the text ends
// before it. A line that arrives without one keeps its last character.
int string_to_end(const char* line, const char* option, char* out) {
  if (out == nullptr) return 0;
  // The caller's buffer must hold kZelCuiStringMax bytes, since all of them are cleared even when
  // the option is then not found.
  memset(out, 0, kZelCuiStringMax);
  std::string copy = copy_line(line);
  size_t at = copy.find(option);
  if (at == std::string::npos) return 0;
  // Blanks after the option are kept: "-d my file" gives " my file", with the leading blank.
  std::string rest = copy.substr(at + strlen(option));
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
  size_t n = rest.size() < kZelCuiStringMax - 1 ? rest.size() : kZelCuiStringMax - 1;
  memcpy(out, rest.data(), n);
  return 1;
}

// Pairs a result code with its console text; the texts are literals, so the pointers stay valid
// for the whole run.
struct CodeText {
  uint32_t code;
  const char* text;
};

// Searched from the top, with the first matching code winning. A code without an entry here has no
// text and is not printed.
const CodeText kTexts[] = {
    {ZEL_ERROR_INVALID_STATE_COMMAND, "This State don't execute your command"},
    {ZEL_ERROR_WRONG_FILE_NAME, "This is wrong file name"},
    {ZEL_ERROR_WRONG_FOLDER_NAME, "This is wrong folder name"},
    {ZEL_ERROR_LAST_FILE_NO_REPEAT, "Play Mode isn't repeat and  this is last file "},
    {ZEL_ERROR_UNSUPPORTED_FILE_FORMAT, "We don't support this file format "},
    {ZEL_ERROR_UNSUPPORTED_AUDIO_FORMAT, "We don't support this audio  format "},
    {ZEL_ERROR_UNSUPPORTED_VIDEO_FORMAT, "We don't support this video  format "},
    {ZEL_ERROR_NO_CONTENT_FILES, "There are not content files "},
    {ZEL_ERROR_NO_REPEAT, "No repeat"},
    {ZEL_ERROR_START_TIME_SETTING, "Start Time Setting Error "},
    {ZEL_ERROR_NO_START_TIME, "There are not Start Time "},
    {ZEL_ERROR_WRONG_COMMAND_OPTION, "There is wrong cmd option"},
    {ZEL_ERROR_PROCESS_OPERATION, "Fail Process operation"},
    {ZEL_ERROR_SEEK_OUT_OF_TRACK, "The Seek Time is out of Track total Time"},
    {ZEL_ERROR_ZOOM_LIMIT, "Image Player -ERROR_ZOOM_LIMIT!"},
    {ZEL_ERROR_PAN_LIMIT, "Image Player -ERROR_PAN_LIMIT!"},
    {ZEL_ERROR_DRM_FILE, "DRM file can't play!"},
    {ZEL_CMD_ERROR_AUDIO_CODEC_OPEN, "Audio Codec Open Failed!!"},
    {ZEL_CMD_ERROR_AUDIO_DECODING, "Audio Decoding Failed!!"},
    {ZEL_CMD_ERROR_PORT_SIZE, "Port Size is less than Data Size "},
    {ZEL_CMD_ERROR_UNSUPPORTED_FORMAT, "ZEL_CMD_ERROR_UNSUPPORTED_FORMAT"},
    {ZEL_CMD_ERROR_UNSUPPORTED_COMBINATION, "ZEL_CMD_ERROR_UNSUPPORTED_COMBINATION"},
    {ZEL_CMD_ERROR_UNSUPPORTED_VIDEO, "ZEL_CMD_ERROR_UNSUPPORTED_VIDEO"},
    {ZEL_CMD_ERROR_UNSUPPORTED_VIDEO_SIZE, "ZEL_CMD_ERROR_UNSUPPORTED_VIDEO_SIZE"},
    {ZEL_CMD_ERROR_UNSUPPORTED_VIDEO_FRAME_RATE, "ZEL_CMD_ERROR_UNSUPPORTED_VIDEO_FRAME_RATE"},
    {ZEL_CMD_ERROR_UNSUPPORTED_AUDIO, "ZEL_CMD_ERROR_UNSUPPORTED_AUDIO"},
    {ZEL_CMD_ERROR_NO_VIDEO_STREAM, "ZEL_CMD_ERROR_NO_VIDEO_STREAM"},
    {ZEL_CMD_ERROR_NO_AUDIO_STREAM, "ZEL_CMD_ERROR_NO_AUDIO_STREAM"},
    {ZEL_CMD_ERROR_DEMUXER_INIT_ERROR, "ZEL_CMD_ERROR_DEMUXER_INIT_ERROR"},
    {ZEL_CMD_ERROR_DEMUXER_GETINFO_ERROR, "ZEL_CMD_ERROR_DEMUXER_GETINFO_ERROR"},
    {ZEL_CMD_ERROR_DEMUXER_DEINIT_ERROR, "ZEL_CMD_ERROR_DEMUXER_DEINIT_ERROR"},
    {ZEL_CMD_ERROR_VPU_INIT_ERROR, "ZEL_CMD_ERROR_VPU_INIT_ERROR"},
    {ZEL_CMD_ERROR_VPU_MEMORY_ERROR, "ZEL_CMD_ERROR_VPU_MEMORY_ERROR"},
    {ZEL_CMD_ERROR_VPU_SEQ_ERROR, "ZEL_CMD_ERROR_VPU_SEQ_ERROR"},
    {ZEL_CMD_ERROR_M2M_SCALER_ERROR, "ZEL_CMD_ERROR_M2M_SCALER_ERROR"},
    {ZEL_CMD_ERROR_G2D_ERROR, "ZEL_CMD_ERROR_G2D_ERROR"},
    {ZEL_CMD_ERROR_UNSUPPORTED_SEEK, "ZEL_CMD_ERROR_UNSUPPORTED_SCAN_ERROR"},
    {ZEL_CMD_ERROR_UNSUPPORTED_SCAN_ERROR, "ZEL_CMD_ERROR_UNSUPPORTED_SCAN_ERROR"},
    {ZEL_CMD_ERROR_BROKEN_FILE_ERROR, "ZEL_CMD_ERROR_BROKEN_FILE_ERROR"},
    {ZEL_CMD_ERROR_NOTSUPPORT_SUBTITLE, "ZEL_CMD_ERROR_NOTSUPPORT_SUBTITLE"},
    {ZEL_CMD_ERROR_INVALID_OPERATION, "ZEL_CMD_ERROR_INVALID_OPERATION"},
    {ZEL_CMD_ERROR_INVALID_PARAMETER, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
    {ZEL_CMD_ERROR_INVALID_STATE, "ZEL_CMD_ERROR_INVALID_STATE"},
    {ZEL_CMD_ERROR_DONOT_RECORDING, "ZEL_CMD_ERROR_DONOT_RECORDING"},
};

}  // namespace

// For i, l and p the Alt form reads exactly like its namesake.
int ZEL_CUI_Get_Value_i(const char* line, int* value) { return value_or_zero(line, "-i", value); }
int ZEL_CUI_Get_Value_i_Alt(const char* line, int* value) { return value_or_zero(line, "-i", value); }
int ZEL_CUI_Get_Value_n(const char* line, int* value) { return value_or_zero(line, "-n", value); }
int ZEL_CUI_Get_Value_c(const char* line, int* value) { return value_or_zero(line, "-c", value); }
int ZEL_CUI_Get_Value_m(const char* line, int* value) { return value_or_zero(line, "-m", value); }
int ZEL_CUI_Get_Value_t(const char* line, int* value) { return value_or_zero(line, "-t", value); }
int ZEL_CUI_Get_Value_l(const char* line, int* value) { return value_or_zero(line, "-l", value); }
int ZEL_CUI_Get_Value_l_Alt(const char* line, int* value) { return value_or_zero(line, "-l", value); }
int ZEL_CUI_Get_Value_p(const char* line, int* value) { return value_or_zero(line, "-p", value); }
int ZEL_CUI_Get_Value_p_Alt(const char* line, int* value) { return value_or_zero(line, "-p", value); }
int ZEL_CUI_Get_Value_b(const char* line, int* value) { return value_or_zero(line, "-b", value); }
// Differs from ZEL_CUI_Get_Value_d when the option is missing: this one stores 0, the other keeps
// the caller's value.
int ZEL_CUI_Get_Value_d_Alt(const char* line, int* value) { return value_or_zero(line, "-d", value); }
int ZEL_CUI_Get_Value_d(const char* line, int* value) { return value_or_keep(line, "-d", value); }
int ZEL_CUI_Get_Option_Value(const char* line, const char* option, int* value) {
  return value_or_keep(line, option, value);
}

int ZEL_CUI_Get_Double_t(const char* line, double* value) {
  std::string after;
  bool found = option_text(line, "-t", &after);
  // strtod accepts fractions and exponents, so "-t1.5" gives 1.5 and "-t1e3" gives 1000. Text that
  // is no number gives 0.0 but still counts as found.
  if (value) *value = found ? strtod(after.c_str(), nullptr) : 0.0;
  return found ? 1 : 0;
}

int ZEL_CUI_Get_OnOff(const char* line, int* value) {
  int v;
  // The order matters: in "config off" the first token contains "on", yet the line must give 0. A
  // line with both words therefore gives 0 whatever their order.
  if (any_token_contains(line, "off")) {
    v = 0;
  } else if (any_token_contains(line, "on")) {
    v = 1;
  } else {
    return 0;
  }
  if (value) *value = v;
  return 1;
}

int ZEL_CUI_Get_Auto(const char* line, int* value) {
  // Without the word the value stays as it was; 0 is not stored.
  if (!any_token_contains(line, "auto")) return 0;
  if (value) *value = 1;
  return 1;
}

int ZEL_CUI_Get_Mute(const char* line) {
  std::string copy = copy_line(line);
  size_t start = copy.find_first_not_of(' ');
  if (start == std::string::npos) return -1;
  // Compares a prefix, so a line end or more text may follow, but exactly one blank must separate
  // the two words. "mute off" fails this test at its seventh character and reaches the next one.
  if (copy.compare(start, 7, "mute on") == 0) return 1;
  if (copy.compare(start, 8, "mute off") == 0) return 0;
  return -1;
}

int ZEL_CUI_Get_Date_Time(const char* line, int* year, int* month, int* day, int* hour, int* minute, int* second) {
  // The letters are case-sensitive, which keeps month (-M) apart from minute (-m).
  std::string copy = copy_line(line);
  // Every option is looked up, so the found values are stored even when one is missing.
  bool all = line_value(copy, "-Y", year);
  all = line_value(copy, "-M", month) && all;
  all = line_value(copy, "-D", day) && all;
  all = line_value(copy, "-h", hour) && all;
  all = line_value(copy, "-m", minute) && all;
  all = line_value(copy, "-s", second) && all;
  return all ? 1 : -1;
}

int ZEL_CUI_Get_Rect(const char* line, int* x, int* y, int* w, int* h) {
  std::string copy = copy_line(line);
  // As with the date, each search stands left of && and runs even after an earlier miss. Here -h
  // is the height, while in the date reader it is the hour.
  bool all = line_value(copy, "-x", x);
  all = line_value(copy, "-y", y) && all;
  all = line_value(copy, "-w", w) && all;
  all = line_value(copy, "-h", h) && all;
  return all ? 1 : -1;
}

int ZEL_CUI_Get_String_f(const char* line, char* out) { return string_f(line, out, kZelCuiStringMax); }
int ZEL_CUI_Get_String_f_Short(const char* line, char* out) { return string_f(line, out, kZelCuiShortStringMax); }
int ZEL_CUI_Get_String_d(const char* line, char* out) { return string_to_end(line, "-d", out); }
int ZEL_CUI_Get_String_a(const char* line, char* out) { return string_to_end(line, "-a", out); }
int ZEL_CUI_Get_String_p(const char* line, char* out) { return string_to_end(line, "-p", out); }

const char* ZEL_CUI_Error_Text(uint32_t code) {
  for (const CodeText& e : kTexts)
    if (e.code == code) return e.text;
  return nullptr;
}

int ZEL_CUI_Display_Error_Message(uint32_t code) {
  const char* text = ZEL_CUI_Error_Text(code);
  // The result has two meanings: an unlisted code comes back as it is with nothing printed, while
  // a listed one gives fprintf's character count, or a negative number if the output fails.
  if (text == nullptr) return static_cast<int>(code);
  // The prefix carries the function name and source line, so the printed number changes when lines
  // above are added or removed.
  return fprintf(stderr, "[%s] [%d] \nZEL Error Message : %s\n", __func__, __LINE__, text);
}
