// The recorder's resident memory stays flat while it records: both cameras
// at 1280 x 720 and 30 pictures a second, continuously, driven through its
// controller queues. Whatever it allocates per picture must be reused, not
// left to the allocator: freed memory it cannot hand back to the system is
// lost to a board of a few hundred megabytes just as a leak is.
#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/memory/memory_run.h"
#include "tests/support/board_root.h"

namespace {

class RecorderMemory : public zeltest::BoardRootTest {};

TEST_F(RecorderMemory, ResidentMemoryStaysFlatFromTheThirtiethToTheHundredAndFiftiethSecond) {
  memtest::Recorder rec(root.dir());
  ASSERT_TRUE(rec.ok()) << rec.failure();
  ASSERT_TRUE(rec.start_recording()) << rec.failure();
  const auto start = std::chrono::steady_clock::now();
  std::ostringstream samples;  // every 10 s, for the failure message
  long at_30 = -1, at_150 = -1;
  for (int s = 10; s <= 150; s += 10) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    const long kb = memtest::rss_kb(rec.pid());
    ASSERT_GE(kb, 0) << "the recorder ended while recording\n" << samples.str();
    samples << s << " s: " << kb / 1024 << " MB\n";
    if (s == 30) at_30 = kb;
    if (s == 150) at_150 = kb;
  }
  EXPECT_LE(at_150 - at_30, 20 * 1024) << samples.str();
  ASSERT_TRUE(rec.stop_recording()) << rec.failure();
  EXPECT_TRUE(rec.end()) << rec.failure();
  // It recorded all the while: records of both channels are on the card.
  EXPECT_GE(memtest::head_files(root.dir()).size(), 2u);
}

}  // namespace
