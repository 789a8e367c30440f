// The packet times of one recording file while the system clock jumps.
#include <gtest/gtest.h>

#include <vector>

#include "recorder/components/zel_file_clock.h"

namespace {

std::vector<uint32_t> times_of(const std::vector<uint64_t>& captures, uint64_t base) {
  ZelFileClock c;
  zel_file_clock_reset(&c);
  std::vector<uint32_t> out;
  for (uint64_t t : captures) out.push_back(zel_file_clock_time(&c, t, base));
  return out;
}

TEST(FileClock, TimesNeverGoBackWhenTheClockIsSetBack) {
  const uint64_t base = 1'700'000'000'000;  // ms
  struct Case {
    const char* what;
    std::vector<uint64_t> captures;
    std::vector<uint32_t> times;
  } cases[] = {
      {"a steady clock", {base, base + 33, base + 66}, {0, 33, 66}},
      {"set forward: a gap", {base, base + 33, base + 3'600'033, base + 3'600'066}, {0, 33, 3'600'033, 3'600'066}},
      {"set back within the file", {base, base + 33, base + 66, base + 10, base + 43}, {0, 33, 66, 66, 99}},
      // Nine hours back, below the file's base: the raw difference would wrap.
      {"set back past the base", {base, base + 33, base - 32'400'000, base - 32'399'967}, {0, 33, 33, 66}},
      {"set back twice", {base, base + 100, base + 50, base + 80, base + 20, base + 60}, {0, 100, 100, 130, 130, 170}},
  };
  for (const Case& c : cases) EXPECT_EQ(times_of(c.captures, base), c.times) << c.what;
}

TEST(FileClock, EachFileStartsAfresh) {
  ZelFileClock c;
  zel_file_clock_reset(&c);
  zel_file_clock_time(&c, 1000, 0);
  zel_file_clock_time(&c, 500, 0);  // set back: an offset of 500
  zel_file_clock_reset(&c);         // the next file
  EXPECT_EQ(zel_file_clock_time(&c, 2000, 2000), 0u);
  EXPECT_EQ(zel_file_clock_time(&c, 2040, 2000), 40u);
}

}  // namespace
