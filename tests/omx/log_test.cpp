// Log levels and categories: which lines of a component print under which
// settings, and that what prints keeps its text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "omx/omx_log.h"

namespace {

// Prints five fixed lines through the logging macros and checks, from the captured stderr, which
// of them came out and in what form. The level and the category list hold for the whole process,
// so each table row sets both before print_one_of_each runs, and Restore resets them when the test
// ends, even after a failed assertion. The second test pins down how a category is derived from a
// path, which is what lets the "log_test" rows select the lines printed here.
std::string print_one_of_each() {
  testing::internal::CaptureStderr();
  OMX_ERROR("error line %d\n", 1);
  OMX_LOG("console line %s\n", "text");
  OMX_DEBUG("chatter line\n");
  ZEL_LOGF(ZEL_LOG_ERROR, stderr, "plain error %d\n", 2);
  ZEL_LOGF(ZEL_LOG_DEBUG, stderr, "plain chatter\n");
  return testing::internal::GetCapturedStderr();
}

struct Restore {
  int level = zel_log_get_level();
  ~Restore() {
    zel_log_set_level(level);
    zel_log_set_debug_categories("");
  }
};

TEST(LogLevels, EachSettingPrintsItsLinesWithTheirTexts) {
  Restore restore;
  struct {
    int level;
    const char* debug;
    bool error, console, chatter;
  } cases[] = {
      {ZEL_LOG_INFO, "", true, true, false},        {ZEL_LOG_ERROR, "", true, false, false},
      {ZEL_LOG_WARN, "", true, false, false},       {ZEL_LOG_DEBUG, "", true, true, true},
      {ZEL_LOG_INFO, "log_test", true, true, true}, {ZEL_LOG_INFO, "omx_base_port,log_test.cpp", true, true, true},
      {ZEL_LOG_INFO, "all", true, true, true},      {ZEL_LOG_INFO, "omx_base_port", true, true, false},
      {ZEL_LOG_INFO, ",", true, true, false},       {ZEL_LOG_ERROR, "log_test", true, false, true},
  };
  // A category listed by name brings out debug lines whatever the level: the last row,
  // ZEL_LOG_ERROR with "log_test", expects chatter but no console line.
  for (const auto& c : cases) {
    zel_log_set_level(c.level);
    zel_log_set_debug_categories(c.debug);
    const std::string out = print_one_of_each();
    const std::string where = "level " + std::to_string(c.level) + " debug \"" + c.debug + "\": " + out;
    EXPECT_EQ(out.find("] error line 1\n") != std::string::npos, c.error) << where;
    // The newline in front proves that ZEL_LOGF adds no prefix, and it needs an earlier line,
    // which the error line supplies in every row.
    EXPECT_EQ(out.find("\nplain error 2\n") != std::string::npos, c.error) << where;
    EXPECT_EQ(out.find("] console line text\n") != std::string::npos, c.console) << where;
    EXPECT_EQ(out.find("] chatter line\n") != std::string::npos, c.chatter) << where;
    EXPECT_EQ(out.find("\nplain chatter\n") != std::string::npos, c.chatter) << where;
  }
  zel_log_set_level(ZEL_LOG_INFO);
  zel_log_set_debug_categories("");
  // The prefix is the function and the line, as before levels existed.
  EXPECT_EQ(print_one_of_each().rfind("[print_one_of_each] [", 0), 0u);
}

TEST(LogLevels, TheCategoryIsTheSourceFilesBaseName) {
  static_assert(std::string_view(zel_log_category_of("a/b/omx_cdkdmx_splitter.cpp")) == "omx_cdkdmx_splitter.cpp");
  static_assert(std::string_view(zel_log_category_of("plain.cpp")) == "plain.cpp");
  EXPECT_STREQ(ZEL_LOG_CATEGORY, "log_test.cpp");
}

}  // namespace
