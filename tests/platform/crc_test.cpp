/*
 * Checks the table-driven CRC-32 routines against a bit-by-bit reference, then the file functions
 * that put a CRC in front of a payload and later verify it and strip it off. Expected values come
 * from bitwise_crc over seeded random bytes, so both sides see the same input. The file tests
 * reach their /dev/shm paths through the board root of the fixture. The last one writes its copy
 * to an emulated device that can run out of room or alter a stored byte, which shows when the
 * source file may be deleted.
 */
#include "platform/zel_crc.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/emu/device.h"
#include "tests/support/board_root.h"

namespace {

// The CRC computed bit by bit, independently of the module's table.
uint32_t bitwise_crc(const uint8_t* p, size_t n, uint32_t crc) {
  // Bytes enter and bits leave at the low end of the register, and nothing is inverted before or
  // after. With n of 0 the passed crc comes back unchanged, so a result can serve as the start
  // value of the next run.
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // A register of 1 first becomes 0xD8018001; its low bit is set again, so the next step gives
    // 0x6C00C000 ^ 0xD8018001 = 0xB4014001.
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xD8018001u : crc >> 1;
  }
  return crc;
}

uint32_t bitwise_crc(const std::vector<uint8_t>& v, uint32_t crc) { return bitwise_crc(v.data(), v.size(), crc); }

// A fixed seed gives the same bytes on every run, so a failure can be repeated.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

TEST(Crc32, MatchesTheBitwiseDefinition) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(zel_crc32(abc, 3), bitwise_crc(abc, 3, 1));
  EXPECT_EQ(zel_crc32(abc, 3), 0x91861563u);
  EXPECT_EQ(zel_crc32(abc, 0), 1u);

  // 3145745 bytes, an odd length, so the end falls on no word boundary.
  auto data = random_bytes(3 * 1048576 + 17, 7);
  EXPECT_EQ(zel_crc32(data.data(), data.size()), bitwise_crc(data, 1));
  // Continuing from a value is the same as one pass over the whole.
  uint32_t part = zel_crc32(data.data(), 1000);
  EXPECT_EQ(zel_crc32_update(data.data() + 1000, data.size() - 1000, part), bitwise_crc(data, 1));
  // This variant takes its start value from the caller, so it is compared for a start other than
  // 1.
  EXPECT_EQ(zel_crc32_update_tab2(data.data(), data.size(), 0x1234u), bitwise_crc(data, 0x1234u));
  EXPECT_EQ(zel_crc32_update(data.data(), 0, 0xABCDu), 0xABCDu);
}

// A rom-style image: 32-byte header whose words 4 and 5 are not covered and
// whose word 6 holds the stored CRC, then a body; 3 trailing bytes that are
// no whole word.
TEST(Crc32, ImageKindsLeaveOutHeaderWords) {
  auto image = random_bytes(35, 11);
  auto range = [&](size_t from, size_t to) { return std::vector<uint8_t>(image.begin() + from, image.begin() + to); };
  auto concat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const uint32_t init = 0;
  // Bytes 32 to 34 enter none of the expected values, because only whole 4-byte words count.
  uint32_t all = bitwise_crc(range(0, 32), init);
  // Kind 0 drops bytes 16 to 23 and closes the gap, so 24 bytes are summed, word 6 among them.
  uint32_t kind0 = bitwise_crc(concat(range(0, 16), range(24, 32)), init);
  // Kind 1 also drops words 4 and 5 but counts word 6 as four zero bytes: 16 + 4 + 4 = 24 bytes.
  uint32_t kind1 = bitwise_crc(concat(concat(range(0, 16), std::vector<uint8_t>(4, 0)), range(28, 32)), init);

  EXPECT_EQ(zel_crc32_image(image.data(), 35, init, 2), all);
  EXPECT_EQ(zel_crc32_image(image.data(), 35, init, 3), all);
  EXPECT_EQ(zel_crc32_image(image.data(), 35, init, 0), kind0);
  EXPECT_EQ(zel_crc32_image(image.data(), 35, init, 1), kind1);

  // Storing the CRC in bytes 24-27 does not change the kind-1 value.
  auto stamped = image;
  // Bytes 16 and 23 are the two ends of the span that neither kind covers.
  stamped[16] ^= 0xFF;
  stamped[23] ^= 0x01;
  EXPECT_EQ(zel_crc32_image(stamped.data(), 35, init, 0), kind0);
  EXPECT_EQ(zel_crc32_image(stamped.data(), 35, init, 1), kind1);
  // Byte 24 belongs to word 6. Kind 1 reads it as zero whatever it holds, while kind 0 sums the
  // real byte and has to change.
  stamped[24] ^= 0x80;
  EXPECT_EQ(zel_crc32_image(stamped.data(), 35, init, 1), kind1);
  EXPECT_NE(zel_crc32_image(stamped.data(), 35, init, 0), kind0);

  // Three bytes make no whole word, so the start value comes back.
  EXPECT_EQ(zel_crc32_image(image.data(), 3, 0x77u, 2), 0x77u);
}

// A card folder whose writes can be cut short or altered on their way to the
// medium, and whose contents read back as stored.
class FlakyMedium : public board::emu::Device {
 public:
  explicit FlakyMedium(const std::string&) {}
  class FlakyFile : public board::emu::File {
   public:
    FlakyFile(FlakyMedium* dev, std::string path) : dev_(dev), path_(std::move(path)) {}
    // Takes what the budget allows and reports the short count. With a budget of 1000, a write of
    // 3000 bytes returns 1000 and the next one fails with ENOSPC.
    ssize_t write(const void* buf, size_t len) override {
      std::lock_guard<std::mutex> lock(dev_->mutex);
      size_t n = std::min(len, dev_->budget);
      if (n == 0) {
        errno = ENOSPC;
        return -1;
      }
      dev_->budget -= n;
      auto& data = dev_->files[path_];
      const uint8_t* p = static_cast<const uint8_t*>(buf);
      data.insert(data.end(), p, p + n);
      // The caller still gets the full count, so only reading the file back can reveal the changed
      // byte. A negative flip_at turns this off.
      if (dev_->flip_at >= 0 && static_cast<size_t>(dev_->flip_at) < data.size()) data[dev_->flip_at] ^= 0x01;
      return static_cast<ssize_t>(n);
    }
    // The position belongs to the handle, so a newly opened file reads from the start. At the end
    // n is 0, which the caller sees as end of file.
    ssize_t read(void* buf, size_t len) override {
      std::lock_guard<std::mutex> lock(dev_->mutex);
      auto& data = dev_->files[path_];
      size_t n = pos_ < data.size() ? std::min(len, data.size() - pos_) : 0;
      memcpy(buf, data.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }

   private:
    FlakyMedium* dev_;
    std::string path_;
    size_t pos_ = 0;
  };
  // Opening does not fail for an unknown path, and only O_TRUNC empties what is already stored.
  // Contents live in the device and outlast the handles.
  std::unique_ptr<board::emu::File> open(const std::string& path, int flags, mode_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (flags & O_TRUNC) files[path].clear();
    return std::make_unique<FlakyFile>(this, path);
  }
  std::mutex mutex;
  std::map<std::string, std::vector<uint8_t>> files;
  size_t budget = SIZE_MAX;
  long flip_at = -1;
};
ZEL_BOARD_DEVICE(FlakyMedium, "/mnt/flaky/");

class CrcFile : public zeltest::BoardRootTest {
 protected:
  bool exists(const char* device_path) {
    struct stat st;
    return stat(root.path(device_path).c_str(), &st) == 0;
  }
  std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
  // The CRC-prefixed form of data, built by hand.
  std::string prefixed(const std::vector<uint8_t>& data, uint32_t crc) {
    std::string s(4, '\0');
    // Lowest byte first: 0x91861563 is stored as 63 15 86 91.
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(crc >> (8 * i));
    return s + bytes(data);
  }
};

TEST_F(CrcFile, MadeFileChecksAndUnpacks) {
  auto data = random_bytes(1048576 + 100, 3);  // crosses a copy block
  root.write_file("/dev/shm/app.tar", bytes(data));
  // Success is 0 when making a file but 1 when checking one.
  ASSERT_EQ(zel_crc_make_file("/dev/shm/app.tar", "/dev/shm/app.crc"), 0);
  EXPECT_EQ(root.read_file("/dev/shm/app.crc"), prefixed(data, bitwise_crc(data, 1)));

  ASSERT_EQ(zel_crc_check_file("/dev/shm/app.crc", "/dev/shm/out.tar"), 1);
  EXPECT_EQ(root.read_file("/dev/shm/out.tar"), bytes(data));
  EXPECT_FALSE(exists("/dev/shm/app.crc"));
}

TEST_F(CrcFile, WrongCrcKeepsTheSourceAndDropsTheCopy) {
  auto data = random_bytes(5000, 4);
  // The payload is intact and one bit of the stored CRC is wrong.
  root.write_file("/dev/shm/app.crc", prefixed(data, bitwise_crc(data, 1) ^ 1));
  EXPECT_EQ(zel_crc_check_file("/dev/shm/app.crc", "/dev/shm/out.tar"), -1);
  EXPECT_TRUE(exists("/dev/shm/app.crc"));
  EXPECT_FALSE(exists("/dev/shm/out.tar"));
}

TEST_F(CrcFile, EdgeSources) {
  // Only the stored CRC: an empty copy whose CRC is the initial 1.
  root.write_file("/dev/shm/empty.crc", prefixed({}, 1));
  EXPECT_EQ(zel_crc_check_file("/dev/shm/empty.crc", "/dev/shm/empty.out"), 1);
  EXPECT_EQ(root.read_file("/dev/shm/empty.out"), "");

  // Two bytes cannot hold the 4-byte CRC, so the file is refused and kept.
  root.write_file("/dev/shm/short.crc", "ab");
  EXPECT_EQ(zel_crc_check_file("/dev/shm/short.crc", "/dev/shm/short.out"), -1);
  EXPECT_TRUE(exists("/dev/shm/short.crc"));

  EXPECT_EQ(zel_crc_check_file("/dev/shm/missing.crc", "/dev/shm/x.out"), -1);
  EXPECT_EQ(zel_crc_make_file("/dev/shm/missing", "/dev/shm/x.crc"), -1);
}

// The source is the only good copy until the written bytes are known good.
TEST_F(CrcFile, SourceStaysUnlessTheWrittenCopyVerifies) {
  auto data = random_bytes(3000, 5);
  auto medium = board::emu::device<FlakyMedium>("/mnt/flaky/");
  ASSERT_TRUE(medium);

  root.write_file("/dev/shm/a.crc", prefixed(data, bitwise_crc(data, 1)));
  medium->budget = 1000;  // the medium fills up part-way
  EXPECT_EQ(zel_crc_check_file("/dev/shm/a.crc", "/mnt/flaky/a.tar"), -1);
  EXPECT_TRUE(exists("/dev/shm/a.crc"));

  medium->budget = SIZE_MAX;
  medium->flip_at = 2000;  // the medium stores a different byte
  EXPECT_EQ(zel_crc_check_file("/dev/shm/a.crc", "/mnt/flaky/a.tar"), -1);
  EXPECT_TRUE(exists("/dev/shm/a.crc"));

  medium->flip_at = -1;
  EXPECT_EQ(zel_crc_check_file("/dev/shm/a.crc", "/mnt/flaky/a.tar"), 1);
  // Writes to this medium append, so equality also shows that nothing from the two failed attempts
  // is left in front of the data.
  EXPECT_EQ(bytes(medium->files["/mnt/flaky/a.tar"]), bytes(data));
  EXPECT_FALSE(exists("/dev/shm/a.crc"));
}

}  // namespace
