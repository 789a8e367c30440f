// The emulated card's power cuts: writes since the last sync are pending
// (reads see them), a sync lands them, and a cut lands, tears or drops each
// pending sector as its pattern says, after which the card answers nothing
// until it has power again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board/emu/mmc_card.h"
#include "tests/support/board_root.h"

namespace {

using board::emu::CutPattern;
using board::emu::MmcCard;

class MmcPowerCutTest : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    card = board::emu::device<MmcCard>("/dev/mmcblk0");
    card->set_size_kb(1024);
    fd = board_open("/dev/mmcblk0", O_RDWR);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override { board_close(fd); }
  // What the image itself holds, beside the card.
  std::vector<uint8_t> on_image(off_t offset, size_t len) {
    std::vector<uint8_t> b(len);
    int f = ::open(card->image_path().c_str(), O_RDONLY);
    EXPECT_EQ(::pread(f, b.data(), len, offset), static_cast<ssize_t>(len));
    ::close(f);
    return b;
  }
  std::shared_ptr<MmcCard> card;
  int fd = -1;
};

TEST_F(MmcPowerCutTest, WritesArePendingUntilTheSync) {
  card->hold_unsynced(true);
  std::vector<uint8_t> data(700, 0xAB);
  ASSERT_EQ(board_pwrite(fd, data.data(), data.size(), 100), 700);
  std::vector<uint8_t> back(1024);
  ASSERT_EQ(board_pread(fd, back.data(), back.size(), 0), 1024);
  EXPECT_EQ(back[99], 0);
  EXPECT_EQ(back[100], 0xAB);
  EXPECT_EQ(back[799], 0xAB);
  EXPECT_EQ(back[800], 0);
  EXPECT_EQ(on_image(100, 1), std::vector<uint8_t>{0}) << "not on the card before the sync";
  ASSERT_EQ(board_fsync(fd), 0);
  EXPECT_EQ(on_image(100, 700), data);
}

// Two sectors written twice between syncs (four sector versions): each fate
// of the pattern leaves what the card can keep of them.
TEST_F(MmcPowerCutTest, ACutLandsTearsOrDropsEachPendingSector) {
  struct Case {
    const char* what;
    CutPattern pattern;
    size_t written, torn, dropped;
  } cases[] = {
      {"all land", {1, 1.0, 0.0}, 4, 0, 0},
      {"all tear", {2, 0.0, 1.0}, 0, 4, 0},
      {"all lost", {3, 0.0, 0.0}, 0, 0, 4},
  };
  std::vector<uint8_t> old(1024, 0x11), first(1024, 0x22), second(1024, 0x33);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    card->hold_unsynced(false);
    card->power_on();
    ASSERT_EQ(board_pwrite(fd, old.data(), old.size(), 4096), 1024);
    card->hold_unsynced(true);
    ASSERT_EQ(board_pwrite(fd, first.data(), first.size(), 4096), 1024);
    ASSERT_EQ(board_pwrite(fd, second.data(), second.size(), 4096), 1024);
    auto r = card->cut_power(c.pattern);
    EXPECT_EQ(r.written, c.written);
    EXPECT_EQ(r.torn, c.torn);
    EXPECT_EQ(r.dropped, c.dropped);
    const auto kept = on_image(4096, 1024);
    for (int s = 0; s < 2; ++s) {
      const uint8_t* p = kept.data() + s * 512;
      if (c.dropped) {
        EXPECT_EQ(memcmp(p, old.data(), 512), 0);
      } else if (c.written) {
        EXPECT_TRUE(p[0] == 0x22 || p[0] == 0x33) << "one of the versions, in either order";
        EXPECT_TRUE(std::all_of(p, p + 512, [&](uint8_t b) { return b == p[0]; }));
      } else {
        // Torn: a head of a newer version, the tail as the card held it.
        EXPECT_TRUE(p[0] == 0x22 || p[0] == 0x33);
        EXPECT_EQ(p[511], 0x11);
      }
    }
    uint8_t b;
    EXPECT_EQ(board_pread(fd, &b, 1, 0), -1) << "no power: no transfer";
    EXPECT_EQ(board_pwrite(fd, &b, 1, 0), -1);
  }
}

TEST_F(MmcPowerCutTest, ACutAfterABudgetTakesThatManyBytes) {
  card->hold_unsynced(true);
  card->cut_power_after(-1, 1000, {7, 1.0, 0.0});
  std::vector<uint8_t> data(1536, 0x5A);
  EXPECT_EQ(board_pwrite(fd, data.data(), data.size(), 0), 1000) << "the write crossing the budget in part";
  EXPECT_FALSE(card->powered());
  EXPECT_EQ(board_pwrite(fd, data.data(), 1, 0), -1);
  card->power_on();
  const auto kept = on_image(0, 1536);
  EXPECT_TRUE(std::all_of(kept.begin(), kept.begin() + 1000, [](uint8_t b) { return b == 0x5A; }));
  EXPECT_TRUE(std::all_of(kept.begin() + 1000, kept.end(), [](uint8_t b) { return b == 0; }));

  card->cut_power_after(2, -1, {8, 1.0, 0.0});
  EXPECT_EQ(board_pwrite(fd, data.data(), 10, 0), 10);
  EXPECT_TRUE(card->powered());
  EXPECT_EQ(board_pwrite(fd, data.data(), 10, 0), 10);
  EXPECT_FALSE(card->powered()) << "after the second write";
}

}  // namespace
