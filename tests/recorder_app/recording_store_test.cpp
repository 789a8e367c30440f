// A card whose recording store cannot be read, driven as the controller
// does: a recording made on a good card, then the store's layout header
// damaged (or naming zones the card cannot hold) and the recorder started
// again on it. A recording or an event asked for is refused with its code,
// the status block names no file, and the head files of the records still
// in the store stay; with the header put back the store holds the records
// as before. The judges are the card's folders, the console's answers, the
// status block and the store read back by the bench tool and ffprobe.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "media/record/qrx/qrx_format.h"
#include "tests/recorder_app/recording_journey.h"

namespace {

using namespace std::chrono_literals;
using rectest::StoredRecord;

struct LayoutDamage {
  const char* name;
  void (*damage)(qrx::QrxLayoutHeader&);
};
void PrintTo(const LayoutDamage& d, std::ostream* os) { *os << d.name; }

class UnreadableStore : public rectest::RecordingJourney, public ::testing::WithParamInterface<LayoutDamage> {
 protected:
  // The layout header on the card's image, read or written in place.
  bool layout(qrx::QrxLayoutHeader* h, bool write) {
    const int fd = ::open(root.path("/.board/mmcblk0.img").c_str(), write ? O_WRONLY : O_RDONLY);
    if (fd < 0) return false;
    const off_t at = off_t{qrx::kLayoutSector} * qrx::kSector;
    const ssize_t n = write ? ::pwrite(fd, h, sizeof *h, at) : ::pread(fd, h, sizeof *h, at);
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof *h);
  }
  // The head files in the card's recording folders.
  std::vector<std::string> heads() {
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path("/mnt/SD0"), ec))
      if (e.is_regular_file() && e.path().extension() == ".mp4") v.push_back(e.path().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  // Lines of the console since `from` that give the store's refusal code.
  size_t refusals(size_t from) {
    const std::string said = rec->err().substr(std::min(from, rec->err().size()));
    size_t n = 0;
    for (size_t at = said.find("ZEL_CMD_ERROR_FORMAT_ERROR"); at != std::string::npos;
         at = said.find("ZEL_CMD_ERROR_FORMAT_ERROR", at + 1))
      ++n;
    return n;
  }
  // Waits until the console has given `count` refusals or a file is named.
  bool refused(size_t from, size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(rectest::kAnswerMs);
    while (refusals(from) < count && rec_path().empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    return refusals(from) >= count && rec_path().empty();
  }
};

TEST_P(UnreadableStore, RecordingIsRefusedWithItsCodeAndNoHeadFileIsDeleted) {
  start();
  ASSERT_EQ(ask("open", 4), 1);
  ASSERT_EQ(ask("on", 1), 1);
  ASSERT_TRUE(record_continuously()) << rec->err();
  std::this_thread::sleep_for(3s);
  tell("stop");  // "off" waits for the files it closes
  ASSERT_EQ(ask("off", 2), 1);
  ASSERT_EQ(ask("close", 3), 1);
  finish();
  const std::vector<StoredRecord> before = stored();
  ASSERT_EQ(before.size(), 1u);
  const std::vector<std::string> kept = heads();
  ASSERT_EQ(kept.size(), 2u) << "a head file per channel";

  qrx::QrxLayoutHeader good{};
  ASSERT_TRUE(layout(&good, false));
  ASSERT_EQ(good.magic, qrx::kLayoutMagic);
  qrx::QrxLayoutHeader bad = good;
  GetParam().damage(bad);
  ASSERT_TRUE(layout(&bad, true));

  start();
  ASSERT_EQ(ask("open", 4), 1);
  ASSERT_EQ(ask("on", 1), 1);
  const size_t from = rec->err().size();
  tell("autorec");
  EXPECT_TRUE(refused(from, 1)) << "\"autorec\" was not refused; the status block names " << rec_path() << "\n"
                                << rec->err().substr(from);
  tell("event");
  EXPECT_TRUE(refused(from, 2)) << "\"event\" was not refused; the status block names " << rec_path();
  ZelCameraStatusBlock* status = block();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->recording_type, 0) << "nothing records";
  EXPECT_EQ(heads(), kept);
  ASSERT_EQ(ask("off", 2), 1);
  ASSERT_EQ(ask("close", 3), 1);
  finish();
  EXPECT_EQ(heads(), kept);

  // With its header back the store holds the record as before, and no other.
  ASSERT_TRUE(layout(&good, true));
  const std::vector<StoredRecord> after = stored();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].name, before[0].name);
  for (int ch = 0; ch < 2; ++ch) {
    EXPECT_GT(after[0].channel[ch].pictures, 0);
    EXPECT_EQ(after[0].channel[ch].pictures, before[0].channel[ch].pictures) << "channel " << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, UnreadableStore,
                         ::testing::Values(LayoutDamage{"LayoutHeaderDamaged",
                                                        [](qrx::QrxLayoutHeader& h) {
                                                          h.magic = 0x5A5A1234u;
                                                          h.zone[2] ^= 0x00FF00FFu;
                                                        }},
                                           // Zone 3 ends far past the card's last sector.
                                           LayoutDamage{"ZonesOutsideTheCard",
                                                        [](qrx::QrxLayoutHeader& h) { h.zone[7] = 0xF0000000u; }}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
