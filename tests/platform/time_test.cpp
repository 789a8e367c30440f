/*
 * Checks the platform's time conversions, memory-region lookup, folder listing, text conversion
 * and profiling, largely by running tables of inputs against expected results. Parsers and
 * converters are given crafted text or bytes, while the lookup by region name and the folder check
 * work on the emulated board. Text inputs are copied to heap blocks of their exact size, so that a
 * memory checker can see a read past the end. The profiling tests carry one zeroed table through
 * start, laps and end, because each entry is measured against earlier ones.
 */
#include "platform/zel_time.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/emu/physmem.h"
#include "tests/support/board_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(TimeStamps, ConversionsInSixtyFourBits) {
  // Milliseconds are cut, not rounded: 10999999 us gives 10999 ms. The last two rows need more
  // than 32 bits even for their seconds as a signed value.
  const struct {
    time_t sec;
    suseconds_t usec;
    int64_t usec_total;
    int64_t msec_total;
  } cases[] = {
      {0, 0, 0, 0},
      {10, 999999, 10999999, 10999},
      {2147483648, 1, 2147483648000001, 2147483648000},  // past 2038
      {4102444800, 500000, 4102444800500000, 4102444800500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sec);
    struct timeval tv {
      c.sec, c.usec
    };
    EXPECT_EQ(ZEL_Timeval_To_Usec(tv), c.usec_total);
    EXPECT_EQ(ZEL_Timeval_To_Msec(tv), c.msec_total);
  }
  // The clock runs on between these readings, so the comparisons go one way: an earlier reading,
  // cut to the coarser unit, may not exceed a later one.
  int64_t sec = ZEL_Get_Time_Sec();
  int64_t usec = ZEL_Get_Time_Usec();
  int64_t msec = ZEL_Get_Time_Msec();
  EXPECT_LE(sec, usec / 1000000);
  EXPECT_LE(usec / 1000, msec);
  EXPECT_LT(msec - usec / 1000, 1000);
}

// ---- Reserved regions ----------------------------------------------------------

using PmapTest = zeltest::BoardRootTest;

TEST_F(PmapTest, EveryEmulatedRegionIsFoundByItsExactName) {
  for (const auto& r : board::emu::kPhysRegions) {
    SCOPED_TRACE(r.name);
    uint32_t base = 0, size = 0;
    ASSERT_EQ(zel_pmap_get_info(r.name, &base, &size), 1);
    EXPECT_EQ(base, r.base);
    EXPECT_EQ(size, r.size);
  }
  // Near misses on purpose: beginnings of real names, a name with one more digit, the empty name
  // and one in capitals. None may match.
  for (const char* missing : {"cam", "overlay2", "overla", "", "CAMERA"}) {
    SCOPED_TRACE(missing);
    // Starting from 7 rather than 0 shows that a failed lookup leaves the caller's base as it was.
    uint32_t base = 7, size = 7;
    EXPECT_EQ(zel_pmap_get_info(missing, &base, &size), 0);
    EXPECT_EQ(base, 7u);
  }
}

TEST(PmapScan, CraftedTables) {
  // Rows that are not found expect 0 for base and size, the values set before the call. A match
  // needs the entire name, two 0x numbers before it, and the first fitting line wins.
  const struct {
    const char* what;
    std::string text;
    const char* name;
    int found;
    uint32_t base, size;
  } cases[] = {
      {"kernel line", "0x40000000 0x00800000 camera\n", "camera", 1, 0x40000000, 0x800000},
      {"prefix of the name", "0x40000000 0x00800000 camera\n", "cam", 0, 0, 0},
      {"longer name in the table", "0x40000000 0x00800000 camera_rear\n", "camera", 0, 0, 0},
      {"later line, junk before", "garbage\n\n0x1 0x2\n0x50000000 0x1000 jpeg_raw\n", "jpeg_raw", 1, 0x50000000,
       0x1000},
      {"last line without newline", "0x1 0x2 a\n0x43000000 0x800000 overlay", "overlay", 1, 0x43000000, 0x800000},
      {"CRLF lines", "0x43800000 0x800000 overlay1\r\n", "overlay1", 1, 0x43800000, 0x800000},
      {"first of two equal names", "0x10 0x20 video\n0x30 0x40 video\n", "video", 1, 0x10, 0x20},
      {"not hex-prefixed", "40000000 800000 camera\n", "camera", 0, 0, 0},
      {"line without a name", "0x40000000 0x800000\n", "camera", 0, 0, 0},
      {"empty table", "", "camera", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t base = 0, size = 0;
    EXPECT_EQ(zel_pmap_find(c.text.data(), c.text.size(), c.name, &base, &size), c.found);
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(size, c.size);
  }
  // The scan keeps to the length it is given (no terminator needed).
  std::string text = "0x1 0x2 camera\n0x3 0x4 overlay\n";
  uint32_t base = 0, size = 0;
  // The length is 15, just the first line with its newline. The overlay line follows directly in
  // memory, so a scan that ignored the length would find it.
  EXPECT_EQ(zel_pmap_find(text.data(), text.find('\n') + 1, "overlay", &base, &size), 0);
}

// ---- Directory listing check -----------------------------------------------------

using FileInDirTest = zeltest::BoardRootTest;

TEST_F(FileInDirTest, FinalNameMustBeListedInItsFolder) {
  root.write_file("/mnt/SD0/EVENT/EVT_1.mp4", "x");
  root.write_file("/mnt/SD0/EVENT/.hidden", "x");
  EXPECT_EQ(ZEL_Check_File_In_Dir("/mnt/SD0/EVENT/EVT_1.mp4"), 0);
  EXPECT_NE(ZEL_Check_File_In_Dir("/mnt/SD0/EVENT/EVT_2.mp4"), 0);
  // The file exists, but a name with a leading dot counts as not listed. Note that 0 means found
  // here, whereas the region lookup returns 1 for that.
  EXPECT_NE(ZEL_Check_File_In_Dir("/mnt/SD0/EVENT/.hidden"), 0);
  EXPECT_NE(ZEL_Check_File_In_Dir("/mnt/SD0/NONE/EVT_1.mp4"), 0);
  EXPECT_NE(ZEL_Check_File_In_Dir("EVT_1.mp4"), 0);  // no folder part
}

// ---- UCS-2 and UTF-8 -------------------------------------------------------------

// A heap copy of exactly the given bytes, so a read past them is caught.
std::unique_ptr<uint8_t[]> exact(const Bytes& b) {
  auto p = std::make_unique<uint8_t[]>(b.size());
  memcpy(p.get(), b.data(), b.size());
  return p;
}

// Builds text with the high byte of each unit first and a two-byte zero at the end: three units of
// 0x20AC give 20 AC 20 AC 20 AC 00 00.
Bytes ucs2_of(size_t units, uint16_t unit) {
  Bytes b;
  for (size_t i = 0; i < units; i++) {
    b.push_back(static_cast<uint8_t>(unit >> 8));
    b.push_back(static_cast<uint8_t>(unit & 0xFF));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

TEST(Unicode, Ucs2ToUtf8) {
  // 0x20AC splits into 4, 6 and 6 bits and becomes E2 82 AC. 0x07FF is the highest unit that still
  // fits two bytes, DF BF.
  const struct {
    const char* what;
    Bytes in;
    std::string out;
  } cases[] = {
      {"one, three bytes", {0x00, 0x41, 0x20, 0xAC, 0x00, 0x00}, "A\xE2\x82\xAC"},
      {"two bytes", {0x00, 0xE9, 0x07, 0xFF, 0x00, 0x00}, "\xC3\xA9\xDF\xBF"},
      {"empty", {0x00, 0x00}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto in = exact(c.in);
    char out[16];
    // The filler makes a missing terminator visible: the string read back would go on with x's.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(ZEL_UnicodeString2Utf8(in.get(), out, sizeof out), out);
    EXPECT_EQ(std::string(out), c.out);
  }
  char out[4];
  EXPECT_EQ(ZEL_UnicodeString2Utf8(nullptr, out, sizeof out), nullptr);
}

TEST(Unicode, LongTextsAreConvertedWholeWithinTheOutputSize) {
  // 300 units: far past the 128 units and the length counted modulo 256.
  auto in = exact(ucs2_of(300, 0x0041));
  std::vector<char> out(400);
  ASSERT_NE(ZEL_UnicodeString2Utf8(in.get(), out.data(), out.size()), nullptr);
  EXPECT_EQ(std::string(out.data()), std::string(300, 'A'));
  // The length is in bytes without the terminator, so 300 units count as 600.
  EXPECT_EQ(ZEL_Unicode_Strlen(in.get()), 600u);

  // A small output ends before the first character that does not fit whole.
  auto euros = exact(ucs2_of(3, 0x20AC));
  for (size_t size : {1u, 3u, 4u, 6u, 7u, 10u}) {
    SCOPED_TRACE(size);
    auto small = std::make_unique<char[]>(size);
    ASSERT_NE(ZEL_UnicodeString2Utf8(euros.get(), small.get(), size), nullptr);
    // One byte is kept for the terminator and each character needs three: size 6 leaves room for 5
    // / 3 = 1 character, 7 for two and 10 for all three. Sizes 1 and 3 give an empty string.
    size_t whole = std::min<size_t>((size - 1) / 3, 3);
    std::string expected;
    for (size_t i = 0; i < whole; i++) expected += "\xE2\x82\xAC";
    EXPECT_EQ(std::string(small.get()), expected);
  }
}

TEST(Unicode, Utf8ToUcs2) {
  const struct {
    const char* what;
    std::string in;
    Bytes out;
  } cases[] = {
      {"one, two, three bytes", "A\xC3\xA9\xE2\x82\xAC", {0x00, 0x41, 0x00, 0xE9, 0x20, 0xAC, 0x00, 0x00}},
      {"empty", "", {0x00, 0x00}},
      {"two-byte sequence cut by the end", "A\xC3", {0x00, 0x41, 0x00, 0x00}},
      {"three-byte sequence cut by the end", "A\xE2\x82", {0x00, 0x41, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes in_bytes(c.in.begin(), c.in.end());
    // The terminator is the last byte of the block. For "A\xE2\x82" a decoder that trusted the
    // lead byte and skipped three bytes would step over it and read outside; the cut sequence is
    // dropped instead and only A comes out.
    in_bytes.push_back(0);
    auto in = exact(in_bytes);
    uint8_t out[32];
    EXPECT_EQ(ZEL_Utf8_To_UnicodeString(reinterpret_cast<char*>(in.get()), out, sizeof out), out);
    EXPECT_EQ(Bytes(out, out + c.out.size()), c.out);
  }

  // A long text converts whole, and a small output stays terminated.
  std::string long_text(300, 'z');
  // An exact fit: 300 units of two bytes and a two-byte terminator.
  std::vector<uint8_t> out(602);
  ASSERT_NE(ZEL_Utf8_To_UnicodeString(long_text.c_str(), out.data(), out.size()), nullptr);
  EXPECT_EQ(ZEL_Unicode_Strlen(out.data()), 600u);
  auto small = std::make_unique<uint8_t[]>(7);
  ASSERT_NE(ZEL_Utf8_To_UnicodeString(long_text.c_str(), small.get(), 7), nullptr);
  // Two units and the terminator take 6 of the 7 bytes, and the odd one cannot hold half a unit.
  // With a size of 1 even the terminator does not fit, so that call returns null.
  EXPECT_EQ(Bytes(small.get(), small.get() + 6), (Bytes{0x00, 'z', 0x00, 'z', 0x00, 0x00}));
  EXPECT_EQ(ZEL_Utf8_To_UnicodeString(long_text.c_str(), small.get(), 1), nullptr);

  // Round trip.
  std::vector<char> back(700);
  ZEL_UnicodeString2Utf8(out.data(), back.data(), back.size());
  EXPECT_EQ(std::string(back.data()), long_text);
}

TEST(Unicode, PrintfShowsTheConvertedText) {
  auto in = exact({0x00, 0x41, 0x20, 0xAC, 0x00, 0x00});
  testing::internal::CaptureStderr();
  ZEL_UnicodePrintf(in.get());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unicode printf:A\xE2\x82\xAC:\n"), std::string::npos) << err;

  // A null text says so and prints an empty line.
  testing::internal::CaptureStderr();
  // The conversion's null result must not reach the output as a pointer; the line is printed with
  // nothing between its colons.
  ZEL_UnicodePrintf(nullptr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ZEL_UnicodeString2Utf8 :::: NULL return\n"), std::string::npos) << err;
  EXPECT_NE(err.find("unicode printf::\n"), std::string::npos) << err;
}

// ---- Profiling ---------------------------------------------------------------------

TEST(Profile, LapsMeasureFromStartAndPreviousAndEndPrintsOnce) {
  auto table = std::make_unique<ZEL_Profile_Table>();
  // The table has to be zeroed before the start call, since make_unique's result is also reused as
  // plain memory by count and ended.
  memset(table.get(), 0, sizeof *table);
  int64_t t0 = ZEL_Start_Profile_Time(table.get(), "start");
  int64_t t1 = ZEL_Lap_Profile_Time(table.get(), "open");
  int64_t t2 = ZEL_Lap_Profile_Time(table.get(), "read");
  testing::internal::CaptureStderr();
  int64_t t3 = ZEL_End_Profile_Time(table.get(), "done");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(table->count, 4);
  EXPECT_EQ(table->ended, 1);
  const int64_t times[] = {t0, t1, t2, t3};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(table->entries[i].time_usec, times[i]);
    EXPECT_EQ(table->entries[i].start_diff_usec, times[i] - t0);
    // The first entry has no predecessor, so its difference is 0; later ones are measured from the
    // entry just before them, not from the start.
    EXPECT_EQ(table->entries[i].prev_diff_usec, i ? times[i] - times[i - 1] : 0);
  }
  EXPECT_STREQ(table->entries[2].name, "read");
  EXPECT_NE(err.find("-----------------Profile Data -----------------------\n"), std::string::npos) << err;
  EXPECT_NE(err.find(",open : prev_diff ="), std::string::npos) << err;
  EXPECT_NE(err.find(",done start_diff ="), std::string::npos) << err;

  // Once ended, the table is closed: a second end and a late lap both return 0 and add no entry.
  EXPECT_EQ(ZEL_End_Profile_Time(table.get(), "again"), 0);
  EXPECT_EQ(ZEL_Lap_Profile_Time(table.get(), "late"), 0);
  EXPECT_EQ(table->count, 4);
}

TEST(Profile, AFullTableTakesNoMoreEntries) {
  auto table = std::make_unique<ZEL_Profile_Table>();
  memset(table.get(), 0, sizeof *table);
  ZEL_Start_Profile_Time(table.get(), std::string(200, 'n').c_str());  // name cut, still terminated
  EXPECT_EQ(strlen(table->entries[0].name), ZEL_PROFILE_NAME_LEN - 1u);
  // The start call took entry 0, so laps from index 1 fill the rest exactly. A return of 0 means
  // that nothing was recorded, which the next lap must report without raising the count.
  for (int i = 1; i < ZEL_PROFILE_MAX_ENTRIES; i++) ASSERT_NE(ZEL_Lap_Profile_Time(table.get(), "lap"), 0);
  EXPECT_EQ(ZEL_Lap_Profile_Time(table.get(), "one too many"), 0);
  EXPECT_EQ(table->count, ZEL_PROFILE_MAX_ENTRIES);
}

}  // namespace
