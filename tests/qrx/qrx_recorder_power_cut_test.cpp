// Power cuts in a recording of the recorder program itself: the recorder
// records continuously (two cameras) with its card keeping a write log; a
// cut is then replayed at every write and sync of that log, in three
// patterns of landed, torn and lost sectors. After the start-up recovery
// every picture of a GOP synced before the cut plays back byte-exact,
// nothing plays that was not written whole, and a new record can be made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/record/qrx/qrx.h"
#include "tests/qrx/card_image.h"
#include "tests/qrx/power_cut_replay.h"
#include "tests/qrx/store_reader.h"
#include "tests/rec_demux/recorder_recording.h"
#include "tests/support/board_root.h"

namespace {

using namespace qrx;
using namespace qrxtest;

// Zone 1 (continuous records) of an 8 GB card.
constexpr uint32_t kZone1Start = 3100000, kZone1Stop = 10840000;

// Copies a sparse image: only its data, holes stay holes.
bool copy_sparse(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY), out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  struct stat st {};
  bool ok = in >= 0 && out >= 0 && ::fstat(in, &st) == 0 && ::ftruncate(out, st.st_size) == 0;
  std::vector<uint8_t> buf(1 << 20);
  for (off_t at = 0; ok;) {
    const off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(in, data, SEEK_HOLE);
    for (off_t p = data; p < hole && ok;) {
      const ssize_t n = ::pread(in, buf.data(), static_cast<size_t>(std::min<off_t>(hole - p, buf.size())), p);
      ok = n > 0 && ::pwrite(out, buf.data(), static_cast<size_t>(n), p) == n;
      p += n;
    }
    at = hole;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

class QrxRecorderPowerCutTest : public zeltest::BoardRootTest, public StoreReading {
 protected:
  void TearDown() override { QRX_Deinit(); }
};

TEST_F(QrxRecorderPowerCutTest, EveryCutOfARecordingKeepsItsSyncedPictures) {
  const std::string image = card()->image_path(), base = root.path("/base.img");
  const auto rec = rectest::RecordWithRecorder(root.dir(), 12, {"ZEL_CARD_WRITE_LOG=/card_writes.log"},
                                               [&] { ASSERT_TRUE(copy_sparse(image, base)); });
  ASSERT_TRUE(rec.ok) << rec.failure;
  const auto log = board::emu::read_card_log(root.path("/card_writes.log"));
  ASSERT_FALSE(log.empty());

  // The records the recorder made, and their record counters.
  ASSERT_EQ(QRX_AllocBuffers(), 1);
  const auto names = Records(1);
  ASSERT_FALSE(names.empty());
  std::vector<std::pair<std::string, uint32_t>> records;
  for (uint32_t i = 0; i < 64; ++i) {
    QrxListEntry e{};
    if (QRX_GetListEntry(1, i, &e) != 1 || e.start_sector == 0) continue;
    const std::string name(e.name, strnlen(e.name, kNameLen));
    if (std::find(names.begin(), names.end(), name) != names.end()) records.emplace_back(name, i + 1);
  }
  ASSERT_EQ(records.size(), names.size());
  QRX_Deinit();
  QRX_SetReadOnly(0);

  ASSERT_TRUE(copy_sparse(base, image));
  const LogModel model(log, image, kZone1Start, kZone1Stop);
  ASSERT_GE(model.gops().size(), 10u);

  const board::emu::CutPattern patterns[] = {{0, 1.0, 0.0}, {0, 0.4, 0.3}, {0, 0.05, 0.1}};
  std::mt19937 rng(5657);
  CutReplayer replay(log);
  size_t cuts = 0;
  for (size_t at = 0; at < log.size(); ++at) {
    const size_t part = log[at].sync ? 0 : rng() % (log[at].data.size() + 1);
    for (const auto& base_pattern : patterns) {
      SCOPED_TRACE(testing::Message() << "cut at event " << at << " of " << log.size() << " (" << part
                                      << " bytes of it), pattern " << (&base_pattern - patterns));
      auto pattern = base_pattern;
      pattern.seed = rng();
      replay.cut(at, part, pattern);
      ++cuts;
      card()->capture_writes(true);
      // The recorder's own start-up: its four zones, recovery on.
      const int init = QRX_Init(4, 1, 0x400000);
      card()->capture_writes(false);
      const auto recovery = card()->take_captured();
      if (model.gops().front().header >= at) {
        // Cut before the store had written anything of a record: the card
        // may not even hold the store's format yet.
        QRX_Deinit();
        continue;
      }
      ASSERT_EQ(init, 1);
      ASSERT_EQ(QRX_AllocBuffers(), 1);
      const auto listed = Records(1);
      for (const auto& [name, count] : records) {
        JudgeRecord(model, 1, name, count, {at, part}, listed, recovery, true);
        if (HasFatalFailure()) return;
      }
      // A new record after the recovery is whole.
      const char* name = "REC_20300101_000000_0.qrx";
      ASSERT_EQ(QRX_Start(1, name), 1);
      std::vector<uint8_t> pic = video_payload(5000, static_cast<uint8_t>(at));
      for (int f = 0; f < 10; ++f) {
        QRX_Lock();
        ASSERT_EQ(QRX_PutFrame(1, 0, kMediaVideo, f % 5 == 0, static_cast<uint32_t>(pic.size()), pic.data(), 0,
                               static_cast<uint32_t>(f * 100), 0),
                  1);
        QRX_Unlock();
      }
      ASSERT_EQ(QRX_Stop(1, name), 1);
      auto played = Play(1, name);
      size_t pictures = 0;
      for (const auto& p : played)
        if (p.media == kMediaVideo) {
          ++pictures;
          EXPECT_EQ(p.data, pic);
        }
      EXPECT_EQ(pictures, 10u);
      QRX_Deinit();
    }
  }
  printf("%zu cuts replayed over %zu events and %zu GOPs of %zu records\n", cuts, log.size(), model.gops().size(),
         records.size());
}

}  // namespace
