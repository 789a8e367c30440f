// Arbitrary command lines through every option parser. The controller's
// lines arrive as they were sent: with or without a line end, with any
// bytes, of any length; the 1023-character limit is the parsers' own.
//
// Input: one control byte {bits 0-1 length of a caller-given option text,
// bits 2-3 the line end: none, "\n", "\r\n", "\n" past the parsers' limit},
// the option text, the line.
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/zel_cui_option.h"

namespace {

using IntParser = int (*)(const char*, int*);

const IntParser kZeroing[] = {
    ZEL_CUI_Get_Value_i, ZEL_CUI_Get_Value_i_Alt, ZEL_CUI_Get_Value_n, ZEL_CUI_Get_Value_c,
    ZEL_CUI_Get_Value_m, ZEL_CUI_Get_Value_t,     ZEL_CUI_Get_Value_l, ZEL_CUI_Get_Value_l_Alt,
    ZEL_CUI_Get_Value_p, ZEL_CUI_Get_Value_p_Alt, ZEL_CUI_Get_Value_b, ZEL_CUI_Get_Value_d_Alt,
};

constexpr int kUntouched = 0x5a5a5a5a;

void check(bool ok) {
  if (!ok) abort();
}

// A text output must end inside its buffer.
void check_string(const std::vector<char>& out) { check(memchr(out.data(), '\0', out.size()) != nullptr); }

void parse_all(const char* line, const char* option) {
  for (IntParser p : kZeroing) {
    int v = kUntouched;
    const int r = p(line, &v);
    check(r == 0 || r == 1);
    if (r == 0) check(v == 0);
  }
  int v = kUntouched;
  int r = ZEL_CUI_Get_Value_d(line, &v);
  check(r == 1 || (r == 0 && v == kUntouched));
  v = kUntouched;
  r = ZEL_CUI_Get_Option_Value(line, option, &v);
  check(r == 1 || (r == 0 && v == kUntouched));
  ZEL_CUI_Get_Option_Value(line, option, nullptr);

  double d = 1.0;
  r = ZEL_CUI_Get_Double_t(line, &d);
  check(r == 1 || (r == 0 && d == 0.0));

  v = kUntouched;
  r = ZEL_CUI_Get_OnOff(line, &v);
  check(r == 1 ? (v == 0 || v == 1) : (r == 0 && v == kUntouched));
  v = kUntouched;
  r = ZEL_CUI_Get_Auto(line, &v);
  check(r == 1 ? v == 1 : (r == 0 && v == kUntouched));
  r = ZEL_CUI_Get_Mute(line);
  check(r >= -1 && r <= 1);

  int t[6];
  r = ZEL_CUI_Get_Date_Time(line, &t[0], &t[1], &t[2], &t[3], &t[4], &t[5]);
  check(r == 1 || r == -1);
  r = ZEL_CUI_Get_Rect(line, &t[0], &t[1], &t[2], &t[3]);
  check(r == 1 || r == -1);

  // Outputs of exactly the documented sizes, so that one byte too many is
  // caught by the address checker.
  std::vector<char> out(kZelCuiStringMax, 'x');
  r = ZEL_CUI_Get_String_f(line, out.data());
  check((r == 0 || r == 1) && (r == 1 || out[0] == '\0'));
  check_string(out);
  std::vector<char> short_out(kZelCuiShortStringMax, 'x');
  r = ZEL_CUI_Get_String_f_Short(line, short_out.data());
  check((r == 0 || r == 1) && (r == 1 || short_out[0] == '\0'));
  check_string(short_out);
  for (auto fn : {ZEL_CUI_Get_String_d, ZEL_CUI_Get_String_a, ZEL_CUI_Get_String_p}) {
    std::fill(out.begin(), out.end(), 'x');
    r = fn(line, out.data());
    check((r == 0 || r == 1) && (r == 1 || out[0] == '\0'));
    check_string(out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  size_t opt_len = control & 3;
  if (opt_len > size - 1) opt_len = size - 1;
  const std::string option(reinterpret_cast<const char*>(data + 1), opt_len);
  std::string line(reinterpret_cast<const char*>(data + 1 + opt_len), size - 1 - opt_len);
  switch (control >> 2 & 3) {
    case 1: line += '\n'; break;
    case 2: line += "\r\n"; break;
    case 3: line.resize(kZelCuiLineMax + 8, ' '), line += '\n'; break;
    default: break;
  }

  // The caller's line is never changed: the parsers get a heap copy that is
  // compared afterwards.
  std::vector<char> copy(line.begin(), line.end());
  copy.push_back('\0');
  parse_all(copy.data(), option.c_str());
  check(memcmp(copy.data(), line.c_str(), line.size() + 1) == 0);

  // A receive buffer filled to the brim without a terminator: nothing past
  // the parsers' limit may be read.
  if (line.size() >= kZelCuiLineMax - 1) {
    std::vector<char> raw(line.begin(), line.begin() + static_cast<long>(kZelCuiLineMax - 1));
    parse_all(raw.data(), option.c_str());
  }
  return 0;
}
