/*
 * Exercises the stdio wrappers that stamp recording files with the RTC's time, the table of open
 * files behind them, and the mappings of physical memory. The RecordingFiles fixture sets the
 * emulated clock to 09:00 before opening it, opens files through ZEL_camera_fopen, and compares
 * file times with the clock less nine hours. Table entries are read back by index, where an empty
 * path means a free entry. The StdioHooks tests need no clock and set up a board root of their
 * own.
 */
#include "platform/zel_hooks.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/emu/physmem.h"
#include "board/emu/rtc.h"
#include "platform/zel_rtc.h"
#include "tests/platform/rtc_times.h"
#include "tests/support/board_root.h"

namespace {

using rtctest::kernel_time;

// The date fields come from kernel_time, so expected times and clock settings share one convention
// for year and month. timegm reads the result as UTC.
time_t utc(int year, int mon, int mday, int hour, int min, int sec) {
  struct rtc_time k = kernel_time(year, mon, mday, hour, min, sec);
  struct tm tm {};
  tm.tm_year = k.tm_year;
  tm.tm_mon = k.tm_mon;
  tm.tm_mday = k.tm_mday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return timegm(&tm);
}

class RecordingFiles : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    // With the zone fixed to UTC, local-time conversions in the process do not depend on the
    // host's setting. tzset makes the change take effect.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(board_mkdirs("/mnt/SD0/EVENT"), 0);
    rtc = board::emu::device<board::emu::Rtc>("/dev/rtc0");
    ASSERT_TRUE(rtc);
    // At 09:00 a stamp nine hours earlier lands on 00:00 of the same day.
    rtc->set(kernel_time(2013, 1, 7, 9, 0, 0));
    ASSERT_EQ(ZEL_RTC_Open(), 1);
  }
  void TearDown() override {
    // Closing the leftover files also frees their table entries, which the next test relies on
    // when it expects its first file in entry 0.
    for (FILE* f : open) ZEL_ffclose(f);
    ZEL_RTC_Close();
  }
  FILE* open_file(const std::string& name) {
    FILE* f = ZEL_camera_fopen(("/mnt/SD0/EVENT/" + name).c_str(), "wb");
    if (f) open.push_back(f);
    return f;
  }
  // The file leaves the list before it is closed, so TearDown does not close it a second time.
  void close_file(FILE* f) {
    std::erase(open, f);
    ZEL_ffclose(f);
  }
  // If stat fails, st stays zeroed and the result is 0, which matches none of the expected stamps.
  time_t mtime(const std::string& name) {
    struct stat st {};
    stat(root.path("/mnt/SD0/EVENT/" + name).c_str(), &st);
    return st.st_mtime;
  }
  std::string entry(int i) { return ZEL_camera_open_file(i).path; }

  std::shared_ptr<board::emu::Rtc> rtc;
  std::vector<FILE*> open;
};

TEST_F(RecordingFiles, WriteStampsTheRtcTimeLessNineHours) {
  FILE* f = open_file("EVT_0.mp4");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ZEL_fwrite("abcd", 1, 4, f), 4u);
  struct stat st {};
  ASSERT_EQ(stat(root.path("/mnt/SD0/EVENT/EVT_0.mp4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, utc(2013, 1, 7, 0, 0, 0));
  EXPECT_EQ(st.st_atime, utc(2013, 1, 7, 0, 0, 0));

  // The player's build does not serialise writes but stamps the same way.
  ZEL_fwrite_set_serialised(0);
  // The clock moves on an hour so that the second stamp, 01:00, can be told from the first.
  rtc->set(kernel_time(2013, 1, 7, 10, 0, 0));
  EXPECT_EQ(ZEL_fwrite("e", 1, 1, f), 1u);
  // The setting is not tied to a file, so it is put back for the tests that follow.
  ZEL_fwrite_set_serialised(1);
  close_file(f);
  // Read after the close, because data flushed by closing would otherwise leave the host's time on
  // the file.
  EXPECT_EQ(mtime("EVT_0.mp4"), utc(2013, 1, 7, 1, 0, 0));
  EXPECT_EQ(root.read_file("/mnt/SD0/EVENT/EVT_0.mp4"), "abcde");
}

TEST_F(RecordingFiles, TableHoldsFourFilesAndReusesFreedEntries) {
  FILE* f[5];
  // All five opens succeed; a full table costs a file its stamp, not its opening.
  for (int i = 0; i < 5; ++i) ASSERT_NE(f[i] = open_file("f" + std::to_string(i)), nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(entry(i), "/mnt/SD0/EVENT/f" + std::to_string(i));

  // The fifth is written but not re-stamped.
  time_t before = mtime("f4");
  ZEL_fwrite("x", 1, 1, f[4]);
  EXPECT_EQ(mtime("f4"), before);
  // A file without an entry carries the host's time, not the RTC's.
  EXPECT_NE(before, utc(2013, 1, 7, 0, 0, 0));

  close_file(f[1]);
  // Freeing entry 1 leaves a hole and the other entries keep their places. The next open fills
  // that hole.
  EXPECT_EQ(entry(1), "");
  ASSERT_NE(open_file("g"), nullptr);
  EXPECT_EQ(entry(1), "/mnt/SD0/EVENT/g");
}

TEST_F(RecordingFiles, PlainCloseFreesTheEntryToo) {
  // Opened without open_file, since the test closes the file itself and TearDown must not do so
  // again.
  FILE* f = ZEL_camera_fopen("/mnt/SD0/EVENT/snap.jpg", "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(entry(0), "/mnt/SD0/EVENT/snap.jpg");
  EXPECT_EQ(ZEL_fclose(f), 0);
  EXPECT_EQ(entry(0), "");
}

TEST_F(RecordingFiles, PathsTheTableCannotHold) {
  // Too long for an entry: opened and written, never stamped under a cut name.
  std::string longname(140, 'a');
  // The path has 155 characters, 15 for the folder and 140 for the name. The open works, but no
  // entry is taken.
  FILE* f = open_file(longname);
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(entry(i), "");
  EXPECT_EQ(ZEL_fwrite("x", 1, 1, f), 1u);

  // Too long for the open hooks at all.
  std::string huge = "/mnt/SD0/" + std::string(1100, 'b');
  testing::internal::CaptureStderr();
  // At 1109 characters the path is refused with a null result, and the error line still shows its
  // beginning.
  EXPECT_EQ(ZEL_camera_fopen(huge.c_str(), "wb"), nullptr);
  EXPECT_EQ(ZEL_fopen(huge.c_str(), "rb"), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("In ZEL_camera_fopen : /mnt/SD0/bbb"), std::string::npos);
}

TEST_F(RecordingFiles, OpenErrorsLeaveTheTableAlone) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(ZEL_camera_fopen("/mnt/SD0/NOFOLDER/x.mp4", "wb"), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("In ZEL_camera_fopen : /mnt/SD0/NOFOLDER/x.mp4 open error\n"), std::string::npos) << err;
  EXPECT_EQ(entry(0), "");
}

TEST_F(RecordingFiles, NoStampWithoutAClock) {
  FILE* f = open_file("a");
  ASSERT_NE(f, nullptr);
  time_t before = mtime("a");
  // The write goes through without the clock and only the stamp is skipped. TearDown will close
  // the RTC once more.
  ZEL_RTC_Close();
  EXPECT_EQ(ZEL_fwrite("x", 1, 1, f), 1u);
  EXPECT_EQ(mtime("a"), before);
  EXPECT_EQ(ZEL_camera_set_file_time("/mnt/SD0/EVENT/a"), 0);
}

// Mux sinks come and go, the JPEG writer keeps writing: the mutex outlives
// every init/destroy pair.
TEST_F(RecordingFiles, WritersOnManyThreadsShareTheTable) {
  // One init is followed by two destroys, and the writers below must still be able to lock.
  ZEL_fwrite_mutex_init();
  ZEL_fwrite_mutex_destroy();
  ZEL_fwrite_mutex_destroy();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int round = 0; round < 20; ++round) {
        std::string path = "/mnt/SD0/EVENT/t" + std::to_string(t) + "_" + std::to_string(round);
        // Four threads with one open file each never need more than the table's four entries. Each
        // file therefore gets an entry, which the stamp check on t2_7 depends on.
        FILE* f = ZEL_camera_fopen(path.c_str(), "wb");
        if (!f) continue;
        for (int i = 0; i < 5; ++i) ZEL_fwrite("0123456789", 1, 10, f);
        ZEL_ffclose(f);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(entry(i), "");
  // Five writes of ten bytes; a lost write would make the file shorter.
  EXPECT_EQ(root.read_file("/mnt/SD0/EVENT/t3_19").size(), 50u);
  EXPECT_EQ(mtime("t2_7"), utc(2013, 1, 7, 0, 0, 0));
}

TEST(StdioHooks, ErrorLinesAndPassThroughs) {
  zeltest::ScopedBoardRoot root;
  root.write_file("/nand1/data.bin", "0123456789");
  FILE* f = ZEL_fopen("/nand1/data.bin", "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ZEL_fseeko(f, 4, SEEK_SET), 0);
  EXPECT_EQ(ZEL_ftello(f), 4);
  char buf[4] = {};
  EXPECT_EQ(ZEL_fread_for_demuxer(buf, 1, 3, f), 3u);
  EXPECT_EQ(std::string(buf, 3), "456");
  testing::internal::CaptureStderr();
  // A negative absolute offset makes the seek fail, and the printed line carries the -1 it
  // returned.
  EXPECT_LT(ZEL_fseeko(f, -100, SEEK_SET), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("In ZEL_fseeko : fseeko  error :-1\n"), std::string::npos);
  EXPECT_EQ(ZEL_fclose(f), 0);

  testing::internal::CaptureStderr();
  EXPECT_EQ(ZEL_fopen("/nand1/missing.bin", "rb"), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("In ZEL_fopen : /nand1/missing.bin open error\n"),
            std::string::npos);
  ZEL_free(nullptr);
}

// Both mappings see the same physical bytes as the devices do, and stay
// valid after their descriptors are gone.
TEST(StdioHooks, PhysicalAndDeviceMappings) {
  zeltest::ScopedBoardRoot root;
  const board::emu::PhysRegion* raw = board::emu::phys_region("jpeg_raw");
  ASSERT_NE(raw, nullptr);
  auto* p = static_cast<uint8_t*>(ZEL_Mem_Map_Phys(raw->base, 4096));
  ASSERT_NE(p, nullptr);
  p[7] = 0x5A;
  // The byte written through the first mapping is read through the emulator's own pointer, and
  // further down through the device mapping as well.
  EXPECT_EQ(board::emu::phys_ptr(raw->base + 7, 1)[0], 0x5A);
  // This is the first address past the emulated physical memory.
  EXPECT_EQ(ZEL_Mem_Map_Phys(board::emu::kPhysBase + board::emu::kPhysSize, 4096), nullptr);

  ZEL_Dev_Handle dev;
  ASSERT_EQ(ZEL_Dev_Open(&dev, "/dev/mem"), 1);
  EXPECT_STREQ(dev.name, "/dev/mem");
  auto* q = static_cast<uint8_t*>(ZEL_Dev_Map(&dev, raw->base, 4096));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(ZEL_Dev_Close(&dev), 1);
  // The descriptor of -1 marks the handle as closed, so the later map and the second close are
  // refused.
  EXPECT_EQ(dev.fd, -1);
  EXPECT_EQ(q[7], 0x5A);
  EXPECT_EQ(ZEL_Dev_Map(&dev, raw->base, 4096), nullptr);  // closed
  EXPECT_EQ(ZEL_Dev_Close(&dev), 0);
  EXPECT_EQ(ZEL_Dev_Unmap(q, 4096), 1);
  EXPECT_EQ(ZEL_Dev_Unmap(p, 4096), 1);

  EXPECT_EQ(ZEL_Dev_Open(&dev, "/dev/nodevice"), 0);
  // A device name of 205 characters is refused as well, and the failed open leaves no descriptor
  // in the handle.
  EXPECT_EQ(ZEL_Dev_Open(&dev, ("/dev/" + std::string(200, 'x')).c_str()), 0);
  EXPECT_EQ(dev.fd, -1);
}

}  // namespace
