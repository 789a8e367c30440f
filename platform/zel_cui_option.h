// Option parsers of the text command lines of both programs, and the
// console display of the general result codes.
//
// A command line is a command word and options of the form dash, letter(s),
// value, separated by blanks, tabs or line ends, in any order. The parsers
// work on a private copy of at most kZelCuiLineMax - 1 characters; the
// caller's line is never changed.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t kZelCuiLineMax = 1024;
constexpr size_t kZelCuiStringMax = 1024;      // output of the -f, -d, -a, -p readers
constexpr size_t kZelCuiShortStringMax = 512;  // output of ZEL_CUI_Get_String_f_Short

// Numeric options: 1 when found, 0 when not. The value is the decimal
// integer right after the option text in the first token containing it
// (sign accepted, no digits give 0); a missing option sets it to 0.
int ZEL_CUI_Get_Value_i(const char* line, int* value);
int ZEL_CUI_Get_Value_i_Alt(const char* line, int* value);
int ZEL_CUI_Get_Value_n(const char* line, int* value);
int ZEL_CUI_Get_Value_c(const char* line, int* value);
int ZEL_CUI_Get_Value_m(const char* line, int* value);
int ZEL_CUI_Get_Value_t(const char* line, int* value);
int ZEL_CUI_Get_Value_l(const char* line, int* value);
int ZEL_CUI_Get_Value_l_Alt(const char* line, int* value);
int ZEL_CUI_Get_Value_p(const char* line, int* value);
int ZEL_CUI_Get_Value_p_Alt(const char* line, int* value);
int ZEL_CUI_Get_Value_b(const char* line, int* value);
int ZEL_CUI_Get_Value_d_Alt(const char* line, int* value);
// These two leave the value unchanged when the option is missing.
int ZEL_CUI_Get_Value_d(const char* line, int* value);
int ZEL_CUI_Get_Option_Value(const char* line, const char* option, int* value);
// "-t" as a floating-point number; 0.0 when missing.
int ZEL_CUI_Get_Double_t(const char* line, double* value);

// Words: a token containing "off" gives 0, else one containing "on" gives 1
// (result 1); neither: result 0, value unchanged.
int ZEL_CUI_Get_OnOff(const char* line, int* value);
int ZEL_CUI_Get_Auto(const char* line, int* value);
// 1 for a line beginning (after blanks) with "mute on", 0 with "mute off", else -1.
int ZEL_CUI_Get_Mute(const char* line);

// Searched in the whole line: 1 only when all were found, else -1 (the
// values found are still stored, the others are not written).
int ZEL_CUI_Get_Date_Time(const char* line, int* year, int* month, int* day, int* hour, int* minute, int* second);
int ZEL_CUI_Get_Rect(const char* line, int* x, int* y, int* w, int* h);

// The rest of the first token containing "-f"; the output (of the size
// named above) is cleared first and always ends with a NUL. 1 found, 0 not.
int ZEL_CUI_Get_String_f(const char* line, char* out);
int ZEL_CUI_Get_String_f_Short(const char* line, char* out);
// Everything after the first "-d" ("-a", "-p") to the end of the line, less
// the line end. 1 found, 0 not.
int ZEL_CUI_Get_String_d(const char* line, char* out);
int ZEL_CUI_Get_String_a(const char* line, char* out);
int ZEL_CUI_Get_String_p(const char* line, char* out);

// The console text of a general code, or null when it has none.
const char* ZEL_CUI_Error_Text(uint32_t code);
// Prints "\nZEL Error Message : <text>\n" on standard error; the printing
// result, or the code when it has no text.
int ZEL_CUI_Display_Error_Message(uint32_t code);
