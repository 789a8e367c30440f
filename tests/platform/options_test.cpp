/*
 * Checks the parsers that pick options and words out of a command line, and the function that
 * prints error texts. Most tests run tables of a line, the expected return value and the expected
 * output. Outputs start at a value that the parser would not write, which tells "left alone" from
 * "written". Text buffers are filled with a marker letter to show writes past their end.
 */
#include "platform/zel_cui_option.h"

#include <string.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/zel_error_codes.h"

namespace {

using IntParser = int (*)(const char*, int*);

// One call of a parser. The result says whether the option was found; value is what the variable
// must hold afterwards, found or not.
struct NumericCase {
  const char* name;
  IntParser parse;
  const char* line;
  int start;  // value before the call
  int result;
  int value;
};

// Fits the parser that takes the option's name from its caller into the table's signature.
int option_x(const char* line, int* v) { return ZEL_CUI_Get_Option_Value(line, "-x", v); }

// Every row starts at 9, so 0 means written and 9 means kept. When the option is missing, -i
// writes 0, while -d and the caller's option keep the 9. A number ends at the first character that
// does not belong to it: "-t0:12" gives 0.
const NumericCase kNumeric[] = {
    {"index", ZEL_CUI_Get_Value_i, "fps -i1 -n25\n", 9, 1, 1},
    {"number", ZEL_CUI_Get_Value_n, "fps -i1 -n25\n", 9, 1, 25},
    {"missing option reads 0", ZEL_CUI_Get_Value_i, "fps -n25", 9, 0, 0},
    {"sign accepted", ZEL_CUI_Get_Value_i, "motion -i-3 on", 9, 1, -3},
    {"no digits give 0", ZEL_CUI_Get_Value_i, "motion -iabc", 9, 1, 0},
    {"digits stop the number", ZEL_CUI_Get_Value_t, "set_md -t0:12 -t1:4", 9, 1, 0},
    {"first token wins", ZEL_CUI_Get_Value_n, "res -n3 -n5", 9, 1, 3},
    {"tab and CR separate", ZEL_CUI_Get_Value_l, "vol\t-l70\r\n", 9, 1, 70},
    {"anywhere in the token", ZEL_CUI_Get_Value_m, "edisplay x-m2", 9, 1, 2},
    {"too large is clamped", ZEL_CUI_Get_Value_c, "x -c99999999999", 9, 1, 2147483647},
    {"alt twins", ZEL_CUI_Get_Value_p_Alt, "extout -p2", 9, 1, 2},
    {"bitrate", ZEL_CUI_Get_Value_b, "abitrate -b16", 9, 1, 16},
    {"-d alt sets 0", ZEL_CUI_Get_Value_d_Alt, "view on", 9, 0, 0},
    {"-d keeps the value", ZEL_CUI_Get_Value_d, "view on", 9, 0, 9},
    {"-d found", ZEL_CUI_Get_Value_d, "view on -d2", 9, 1, 2},
    {"caller's option keeps the value", option_x, "rect -y3", 9, 0, 9},
    {"caller's option", option_x, "rect -x-40", 9, 1, -40},
    {"empty line", ZEL_CUI_Get_Value_i, "", 9, 0, 0},
    {"null line", ZEL_CUI_Get_Value_i, nullptr, 9, 0, 0},
};

TEST(OptionParsers, NumericOptions) {
  for (const NumericCase& c : kNumeric) {
    int v = c.start;
    EXPECT_EQ(c.parse(c.line, &v), c.result) << c.name;
    EXPECT_EQ(v, c.value) << c.name;
  }
  // Goes from 5.0 to 1.5 and then to 0.0, as a missing option overwrites the earlier value here
  // too.
  double d = 5.0;
  EXPECT_EQ(ZEL_CUI_Get_Double_t("gsensor -t1.5", &d), 1);
  EXPECT_DOUBLE_EQ(d, 1.5);
  EXPECT_EQ(ZEL_CUI_Get_Double_t("gsensor", &d), 0);
  EXPECT_DOUBLE_EQ(d, 0.0);
}

TEST(OptionParsers, OnlyTheFirst1023CharactersCount) {
  // The option starts after more than 1100 characters, so it counts as missing.
  std::string line = "x " + std::string(1100, 'a') + " -i7";
  int v = 3;
  EXPECT_EQ(ZEL_CUI_Get_Value_i(line.c_str(), &v), 0);
  // 1018 blanks and the four characters of the option make 1022, which still fits.
  std::string edge = std::string(1018, ' ') + "-i42";  // the option ends at character 1022
  EXPECT_EQ(ZEL_CUI_Get_Value_i(edge.c_str(), &v), 1);
  EXPECT_EQ(v, 42);
}

TEST(OptionParsers, Words) {
  struct Case {
    const char* line;
    int result, value;
  } onoff[] = {
      {"view on -i0", 1, 1}, {"view off", 1, 0}, {"noa on off", 1, 0},  // off wins
      {"motion -i0", 1, 1},                                             // "motion" holds the letters "on"
      {"cap -i1", 0, 7},                                                // neither: unchanged
  };
  for (const Case& c : onoff) {
    // 7 is neither on nor off, so the last row shows that a line with neither word leaves the
    // variable alone.
    int v = 7;
    EXPECT_EQ(ZEL_CUI_Get_OnOff(c.line, &v), c.result) << c.line;
    EXPECT_EQ(v, c.value) << c.line;
  }
  int v = 7;
  EXPECT_EQ(ZEL_CUI_Get_Auto("start auto", &v), 1);
  EXPECT_EQ(v, 1);
  v = 7;
  EXPECT_EQ(ZEL_CUI_Get_Auto("start on", &v), 0);
  EXPECT_EQ(v, 7);

  // Returns the state itself: 1 for on, 0 for off. It gives -1 when "mute" is not the first word
  // or no state follows; leading blanks do not matter.
  EXPECT_EQ(ZEL_CUI_Get_Mute("  mute on\n"), 1);
  EXPECT_EQ(ZEL_CUI_Get_Mute("mute off"), 0);
  EXPECT_EQ(ZEL_CUI_Get_Mute("vol mute on"), -1);
  EXPECT_EQ(ZEL_CUI_Get_Mute("mute"), -1);
}

TEST(OptionParsers, DateTimeAndRectNeedEveryOption) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The options may follow each other without blanks, since the next hyphen ends a number. Case
  // matters: -M is the month and -m the minute.
  EXPECT_EQ(ZEL_CUI_Get_Date_Time("rtc -Y2012-M01-D02-h13-m04-s05", &y, &mo, &d, &h, &mi, &s), 1);
  EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s}), std::vector<int>({2012, 1, 2, 13, 4, 5}));

  // Only -s is missing below. The call fails with -1, yet the five options found are stored and s
  // keeps its 99.
  y = mo = d = h = mi = -1;
  s = 99;
  EXPECT_EQ(ZEL_CUI_Get_Date_Time("rtc -Y2013 -M02 -D03 -h04 -m05", &y, &mo, &d, &h, &mi, &s), -1);
  EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s}), std::vector<int>({2013, 2, 3, 4, 5, 99}));

  int x = 0, yy = 0, w = 0, hh = -1;
  // As with the date, the values found are stored although the call fails; hh stays -1 without -h.
  EXPECT_EQ(ZEL_CUI_Get_Rect("zoom -x10 -y20 -w300", &x, &yy, &w, &hh), -1);
  EXPECT_EQ(std::vector<int>({x, yy, w, hh}), std::vector<int>({10, 20, 300, -1}));
  EXPECT_EQ(ZEL_CUI_Get_Rect("zoom -x10 -y20 -w300 -h200", &x, &yy, &w, &hh), 1);
  EXPECT_EQ(hh, 200);
}

TEST(OptionParsers, TextOptionsStayInsideTheirBuffers) {
  // The 16 extra bytes lie beyond the size the parser may use, and the fill leaves no terminator,
  // so the parser has to write its own.
  char out[kZelCuiStringMax + 16];
  memset(out, 'z', sizeof out);
  EXPECT_EQ(ZEL_CUI_Get_String_f("play -f/mnt/SD0/EVENT/a.mp4 -t0\n", out), 1);
  EXPECT_STREQ(out, "/mnt/SD0/EVENT/a.mp4");
  // A missing option empties the text left by the call before.
  EXPECT_EQ(ZEL_CUI_Get_String_f("play -t0", out), 0);
  EXPECT_STREQ(out, "");

  // A token longer than the short buffer is cut at 511 characters.
  char small[kZelCuiShortStringMax + 16];
  memset(small, 'z', sizeof small);
  std::string line = "play -f/" + std::string(700, 'p');
  EXPECT_EQ(ZEL_CUI_Get_String_f_Short(line.c_str(), small), 1);
  EXPECT_EQ(strlen(small), kZelCuiShortStringMax - 1);
  // The first byte after the short buffer must still hold the marker.
  EXPECT_EQ(small[kZelCuiShortStringMax], 'z');

  // The list options take the rest of the line without its line end.
  struct Case {
    int (*parse)(const char*, char*);
    const char* line;
    int result;
    const char* text;
  } rest[] = {
      {ZEL_CUI_Get_String_p, "list -p/mnt/SD0/EVENT\n", 1, "/mnt/SD0/EVENT"},
      {ZEL_CUI_Get_String_a, "list -a/mnt/SD0/My Files/a.mp4\r\n", 1, "/mnt/SD0/My Files/a.mp4"},
      {ZEL_CUI_Get_String_d, "list -d/mnt/SD0/a.mp4", 1, "/mnt/SD0/a.mp4"},
      {ZEL_CUI_Get_String_d, "list -d\n", 1, ""},
      {ZEL_CUI_Get_String_p, "list -a/x\n", 0, ""},
  };
  // The blank in "My Files" stays and the line end goes. An option with nothing behind it counts
  // as found with an empty text; a missing one returns 0 and also empties the buffer.
  for (const Case& c : rest) {
    // Refilled for each row so that text from the previous one cannot satisfy the check.
    memset(out, 'z', sizeof out);
    EXPECT_EQ(c.parse(c.line, out), c.result) << c.line;
    EXPECT_STREQ(out, c.text) << c.line;
  }
}

TEST(ErrorMessageDisplay, PrintsTheGeneralTexts) {
  struct Case {
    uint32_t code;
    const char* text;  // null: prints nothing
  } cases[] = {
      {ZEL_CMD_ERROR_INVALID_STATE, "ZEL_CMD_ERROR_INVALID_STATE"},
      {ZEL_ERROR_NO_REPEAT, "No repeat"},
      {ZEL_CMD_ERROR_UNSUPPORTED_SEEK, "ZEL_CMD_ERROR_UNSUPPORTED_SCAN_ERROR"},
      {ZEL_CMD_ERROR_UNSUPPORTED_SCAN_ERROR, "ZEL_CMD_ERROR_UNSUPPORTED_SCAN_ERROR"},
      {ZEL_ERROR_LAST_FILE_NO_REPEAT, "Play Mode isn't repeat and  this is last file "},
      {ZEL_CMD_ERROR_SAME_STATE, nullptr},  // the recorder's own text
      {ZEL_CMD_ERROR_INVALID_APP_STATE, nullptr},
      {0x10000009, nullptr},
      {0, nullptr},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    int r = ZEL_CUI_Display_Error_Message(c.code);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.text == nullptr) {
      EXPECT_EQ(err, "") << std::hex << c.code;
      // For a code without a text, the code itself comes back.
      EXPECT_EQ(static_cast<uint32_t>(r), c.code);
      continue;
    }
    // Only the start and the end of the output are compared; what stands between the brackets is
    // left open.
    std::string tail = std::string(" \nZEL Error Message : ") + c.text + "\n";
    EXPECT_EQ(err.rfind("[ZEL_CUI_Display_Error_Message] [", 0), 0u) << err;
    // Stops here if the output is too short, because the unsigned subtraction below would wrap
    // around.
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
    // After printing, the return value is the number of characters written.
    EXPECT_EQ(r, static_cast<int>(err.size()));
  }
}

}  // namespace
