// Card layout, configuration block, format and partition of the store.
#include <unistd.h>

#include <sys/ioctl.h>

#include "board/board.h"
#include "board/mmc.h"
#include "tests/qrx/card_image.h"
#include "tests/support/board_root.h"

namespace {

using namespace qrx;
using namespace qrxtest;

class QrxLayoutTest : public zeltest::BoardRootTest {
 protected:
  void TearDown() override { QRX_Deinit(); }
};

struct LayoutCase {
  uint64_t card_kb;
  int percent[4];
  uint32_t zone[8];
  uint8_t stored[4];
};

TEST_F(QrxLayoutTest, FormatWritesLayoutHeaderAndStartGops) {
  const LayoutCase cases[] = {
      {kCard8G,
       {20, 50, 20, 10},
       {550000, 3090000, 3100000, 10840000, 10850000, 13940000, 13950000, 15490000},
       {20, 50, 20, 10}},
      // A sum above 100 falls back to 20/50/20/10.
      {kCard8G,
       {30, 50, 20, 10},
       {550000, 3090000, 3100000, 10840000, 10850000, 13940000, 13950000, 15490000},
       {20, 50, 20, 10}},
      // A 64 GB card is used only up to sector 69990000, one percent = 700000.
      {62333952,
       {20, 50, 20, 10},
       {550000, 13990000, 14000000, 48990000, 49000000, 62990000, 63000000, 69990000},
       {20, 50, 20, 10}},
      {kCardSmall,
       {20, 50, 20, 10},
       {550000, 570000, 580000, 2020000, 2030000, 2600000, 2610000, 2890000},
       {20, 50, 20, 10}},
      // A 2.5 TB card: its block count does not fit 32 bits signed once doubled.
      {2684354560ull,
       {20, 50, 20, 10},
       {550000, 13990000, 14000000, 48990000, 49000000, 62990000, 63000000, 69990000},
       {20, 50, 20, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card_kb);
    card()->set_size_kb(c.card_kb);
    ASSERT_EQ(QRX_Format(c.percent[0], c.percent[1], c.percent[2], c.percent[3]), 1);
    auto h = read_record<QrxLayoutHeader>(kLayoutSector);
    EXPECT_EQ(h.magic, 0xABCDABCDu);
    EXPECT_EQ(h.magic2, 0xABCDABCDu);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(h.zone[i], c.zone[i]) << "boundary " << i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(h.percent[i], c.stored[i]);
    uint8_t e = 0, n = 0, p = 0, r = 0;
    EXPECT_EQ(QRX_GetLayout(&e, &n, &p, &r), 1);
    EXPECT_EQ(e + n * 256 + p * 65536 + r * 16777216, 20 + 50 * 256 + 20 * 65536 + 10 * 16777216);
    for (int z = 0; z < 4; ++z) {
      auto g = read_record<QrxGopHeader>(c.zone[2 * z]);
      EXPECT_EQ(g.start_code, 0xA5A5A500u);
      EXPECT_EQ(g.prev, c.zone[2 * z]);
      EXPECT_EQ(g.cur, c.zone[2 * z]);
      EXPECT_EQ(g.next, c.zone[2 * z]);
      EXPECT_EQ(g.wrap + g.gop_count + g.record_count + g.size, 0u);
    }
  }
}

TEST_F(QrxLayoutTest, FormatClearsXmgAndListAreas) {
  // Leave stale bytes where the areas lie; the format must clear them all.
  const uint8_t junk[20] = {0xCC, 0xCC, 0xCC, 0xCC, 1, 2, 3};
  for (int z = 0; z < 4; ++z) {
    write_bytes(xmg_area(z), junk, sizeof junk);
    write_bytes(xmg_area(z) + 2999, junk, sizeof junk);
    write_bytes(list_area(z), junk, sizeof junk);
    write_bytes(list_area(z) + 9999, junk, sizeof junk);
  }
  ASSERT_EQ(QRX_Format(20, 50, 20, 10), 1);
  for (int z = 0; z < 4; ++z) {
    EXPECT_TRUE(all_zero(read_bytes(xmg_area(z), 3000 * 512))) << "XMG area " << z;
    EXPECT_TRUE(all_zero(read_bytes(list_area(z), 10000 * 512))) << "list area " << z;
  }

  // The header goes on the card after the cleared areas: a format cut off
  // while clearing leaves the old header, not one naming uncleared areas.
  card()->set_write_budget(1 << 20);
  EXPECT_EQ(QRX_Format(10, 60, 20, 10), 0);
  card()->set_write_budget(-1);
  EXPECT_EQ(read_record<QrxLayoutHeader>(kLayoutSector).percent[0], 20);
}

TEST_F(QrxLayoutTest, CardTooSmallForTheZonesIsRefusedUntouched) {
  struct Case {
    uint64_t kb;
    int percent[4];
  } cases[] = {
      {1400000, {20, 50, 20, 10}},  // zone 0 would stop at its start
      {1000000, {20, 50, 20, 10}},  // zones would start inside the management area
      {7750000, {20, 50, 30, 0}},   // zone 3 would lie past the card's end
      {kCard8G, {20, 50, 0, 10}},   // zone 2 would stop below its start
      {kCard8G, {1, 50, 20, 10}},   // zone 0 would stop below sector 550000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kb);
    card()->set_size_kb(c.kb);
    uint64_t before = card()->bytes_written();
    EXPECT_EQ(QRX_Format(c.percent[0], c.percent[1], c.percent[2], c.percent[3]), 0);
    EXPECT_EQ(card()->bytes_written(), before) << "nothing may be written";
  }
}

TEST_F(QrxLayoutTest, CardWithoutLayoutCannotRecordAndDoesNotHang) {
  // A blank card: no layout header, so no zone has a write position.
  EXPECT_EQ(QRX_Init(4, 1, 0x400000), 0);
  EXPECT_EQ(QRX_Start(1, "REC_20130107_090000_0.qrx"), 0);
  EXPECT_EQ(QRX_Start(0, "EVT_20130107_090000_0.qrx"), 0);
  EXPECT_EQ(card()->bytes_written(), 0u);

  // A header whose boundaries reach below the store's area is foreign.
  QrxLayoutHeader h{
      kLayoutMagic, {100000, 200000, 210000, 300000, 310000, 400000, 410000, 470000}, {}, 0, kLayoutMagic};
  write_bytes(kLayoutSector, &h, sizeof h);
  QRX_Deinit();
  EXPECT_EQ(QRX_Init(4, 1, 0x400000), 0);
  EXPECT_EQ(QRX_Start(1, "REC_20130107_090000_0.qrx"), 0);
  EXPECT_TRUE(all_zero(read_bytes(100000, 512)));
}

// The recorder closes the store at shut-down and at a rescan, and the player
// opens it for its reads; the next open must not see the last card or caller.
TEST_F(QrxLayoutTest, ClosedStoreOpensAgainWithNothingOfThePreviousCard) {
  card()->set_size_kb(kCard8G);
  ASSERT_EQ(QRX_Format(20, 50, 20, 10), 1);
  ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
  QRX_SetFileInfo(recorder_info());
  QRX_SetInfoByte(7);
  QRX_SetPlayFile("REC_20130107_090000_0.qrx");
  card()->fail_reads(true);
  uint8_t percent[4];
  EXPECT_EQ(QRX_GetLayout(&percent[0], &percent[1], &percent[2], &percent[3]), 0);
  card()->fail_reads(false);
  ASSERT_EQ(QRX_GetError(), 1);
  QRX_Deinit();
  ASSERT_EQ(QRX_AllocBuffers(), 1);  // the player's reads: read-only
  QRX_Deinit();

  // Another card, without a layout header.
  const uint8_t blank[512] = {};
  write_bytes(kLayoutSector, blank, sizeof blank);
  EXPECT_EQ(QRX_GetError(), 0);
  EXPECT_EQ(QRX_GetInfoByte(), 0);
  char play_file[128] = {};
  QRX_GetPlayFile(play_file);
  EXPECT_STREQ(play_file, "");
  uint32_t size = 1, used = 1;
  QRX_GetZoneSize(1, &size, &used);
  EXPECT_EQ(size, 0u) << "the previous card's zone boundaries were kept";
  const uint64_t written = card()->bytes_written();
  EXPECT_EQ(QRX_Init(4, 1, 0x100000), 0);
  EXPECT_EQ(QRX_Start(1, "REC_20130107_090100_0.qrx"), 0);
  EXPECT_EQ(card()->bytes_written(), written);
  QRX_Deinit();

  // Formatted, it records again: writable, with the default GOP buffer and
  // no file information until the recorder gives it.
  ASSERT_EQ(QRX_Format(20, 50, 20, 10), 1) << "the player's read-only use was kept";
  ASSERT_EQ(QRX_Init(4, 1, 0x100000), 1);
  ASSERT_EQ(QRX_Start(1, "REC_20130107_090200_0.qrx"), 1);
  auto e = read_record<QrxListEntry>(list_area(1));
  EXPECT_EQ(e.frame_rate[0], 0);
  EXPECT_EQ(e.sample_rate, 0);
  std::vector<uint8_t> data = video_payload(0x300000 - 68 + 1, 0);
  QRX_Lock();
  EXPECT_EQ(QRX_PutFrame(1, 0, 1, 1, static_cast<uint32_t>(data.size()), data.data(), 0, 0, 0), 0)
      << "the GOP buffer kept the previous start's size";
  QRX_Unlock();
}

TEST_F(QrxLayoutTest, ZoneSizeFollowsTheWritePosition) {
  ASSERT_EQ(QRX_Format(20, 50, 20, 10), 1);
  EXPECT_EQ(QRX_Start(1, "REC_20130107_085900_0.qrx"), 0) << "a formatted card records after QRX_Init only";
  ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
  uint32_t size = 0, used = 1;
  EXPECT_EQ(QRX_GetZoneSize(1, &size, &used), 0u);
  EXPECT_EQ(size, (10840000u - 3100000u) / 2);
  EXPECT_EQ(used, 0u);
  // One GOP of 100000 bytes of packets takes 196 sectors.
  std::vector<uint8_t> frame(100000 - 20);
  ASSERT_EQ(QRX_Start(1, "REC_20130107_090000_0.qrx"), 1);
  for (uint32_t t : {0u, 33u})
    ASSERT_EQ(QRX_PutFrame(1, 0, kMediaVideo, kKindKey, 100000 - 20, frame.data(), 0, t, 0), 1);
  EXPECT_EQ(QRX_GetZoneSize(1, &size, &used), 196u);
  EXPECT_EQ(used, 98u);
  EXPECT_EQ(QRX_GetZoneSize(7, &size, &used), 7u);
}

TEST_F(QrxLayoutTest, ConfigurationBlockKeepsPrimaryAndBackup) {
  ASSERT_EQ(QRX_PutConfig(reinterpret_cast<const uint8_t*>("x"), 1), 0) << "no primary copy yet";
  ASSERT_EQ(QRX_CheckConfig(), 1);
  for (uint32_t sector : {kConfigPrimary, kConfigBackup}) {
    auto b = read_record<QrxConfigBlock>(sector);
    EXPECT_EQ(b.magic, 0x0ABCDEF0u);
    EXPECT_EQ(b.length, 0u);
  }

  std::vector<uint8_t> first(100, 0x11), big(2041, 0x22), full(2040, 0x33);
  ASSERT_EQ(QRX_PutConfig(first.data(), 100), 1);
  auto before = read_bytes(kConfigPrimary, 2048);
  EXPECT_EQ(QRX_PutConfig(big.data(), 2041), 0);
  EXPECT_EQ(read_bytes(kConfigPrimary, 2048), before);

  ASSERT_EQ(QRX_PutConfig(full.data(), 2040), 1);
  EXPECT_EQ(read_bytes(kConfigBackup, 2048), before) << "the old primary became the backup";
  std::vector<uint8_t> out(2048);
  uint32_t cap = 2048;
  ASSERT_EQ(QRX_GetConfig(out.data(), &cap), 1);
  EXPECT_EQ(cap, 2040u);
  EXPECT_TRUE(std::equal(full.begin(), full.end(), out.begin()));
  cap = 2040;  // the length must be smaller than the capacity
  EXPECT_EQ(QRX_GetConfig(out.data(), &cap), 0);

  // A lost primary comes back from the backup; a length past the block is not a valid copy.
  QrxConfigBlock corrupt{kConfigMagic, 5000, {}};
  write_bytes(kConfigPrimary, &corrupt, sizeof corrupt);
  cap = 4096;
  EXPECT_EQ(QRX_GetConfig(out.data(), &cap), 0);
  ASSERT_EQ(QRX_CheckConfig(), 1);
  EXPECT_EQ(read_bytes(kConfigPrimary, 2048), before);
}

TEST_F(QrxLayoutTest, PartitionWritesOneLinuxPartitionAndRereadsTheTable) {
  const uint8_t junk[512] = {1, 2, 3};
  write_bytes(5120, junk, sizeof junk);
  ASSERT_EQ(QRX_Partition(500), 1);
  auto mbr = read_bytes(0, 512);
  const uint8_t* p = mbr.data() + 446;
  uint32_t start, length;
  memcpy(&start, p + 8, 4);
  memcpy(&length, p + 12, 4);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[4], 0x83);
  EXPECT_EQ(start, 63u);
  EXPECT_EQ(length, 200u * 2048);
  // 4 heads of 16 sectors: LBA 63 is cylinder 0, head 3, sector 16;
  // LBA 409662 is cylinder 6400 (bits 8-9 = 1 in the sector byte), head 3, sector 15.
  EXPECT_EQ(p[1], 3);
  EXPECT_EQ(p[2], 16);
  EXPECT_EQ(p[3], 0);
  EXPECT_EQ(p[5], 3);
  EXPECT_EQ(p[6], 15 | (((6400 >> 8) & 3) << 6));
  EXPECT_EQ(p[7], 6400 & 0xFF);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  EXPECT_TRUE(all_zero(read_bytes(5120, 512)));
  EXPECT_GE(card()->rescans(), 1);
  EXPECT_NE(read_text("/proc/partitions").find("204800 mmcblk0p1"), std::string::npos);
}

// A card whose size cannot be read gets no partition table, and what it holds
// stays as it was.
TEST_F(QrxLayoutTest, PartitionOfACardOfUnknownSizeWritesNothing) {
  const uint8_t old_table[512] = {0xEB, 0x3C, 0x90};
  write_bytes(0, old_table, sizeof old_table);
  card()->fail_size_requests(true);
  uint64_t before = card()->bytes_written();
  EXPECT_EQ(QRX_Partition(500), 0);
  EXPECT_EQ(card()->bytes_written(), before);
  EXPECT_EQ(read_bytes(0, 3), std::vector<uint8_t>(old_table, old_table + 3));
  card()->fail_size_requests(false);
}

TEST_F(QrxLayoutTest, EmulatedCardAnswersBlockRequestsAndEndsAtItsSize) {
  card()->set_size_kb(1024);
  int fd = board_open("/dev/mmcblk0", O_RDWR);
  ASSERT_GE(fd, 0);
  int ssz = 0;
  unsigned long sectors = 0;
  uint64_t bytes = 0;
  struct hd_geometry geo {};
  EXPECT_EQ(board_ioctl(fd, BLKSSZGET, &ssz), 0);
  EXPECT_EQ(board_ioctl(fd, BLKGETSIZE, &sectors), 0);
  EXPECT_EQ(board_ioctl(fd, BLKGETSIZE64, &bytes), 0);
  EXPECT_EQ(board_ioctl(fd, HDIO_GETGEO, &geo), 0);
  EXPECT_EQ(ssz, 512);
  EXPECT_EQ(sectors, 2048u);
  EXPECT_EQ(bytes, 1024u * 1024);
  EXPECT_EQ(geo.heads * geo.sectors * geo.cylinders, 2048);
  char buf[1024] = {};
  EXPECT_EQ(board_pwrite(fd, buf, sizeof buf, 1024 * 1024 - 512), 512) << "a write stops at the card's end";
  EXPECT_EQ(board_pwrite(fd, buf, sizeof buf, 1024 * 1024), -1);
  EXPECT_EQ(board_lseek(fd, 0, SEEK_END), 1024 * 1024);
  EXPECT_EQ(board_lseek(fd, 1024 * 1024 + 512, SEEK_SET), -1) << "no seek past the end of a block device";
  card()->fail_reads(true);
  EXPECT_EQ(board_pread(fd, buf, 512, 0), -1);
  card()->fail_reads(false);
  EXPECT_EQ(board_ioctl(fd, BLKGETSIZE64, nullptr), -1);
  // Pulled while open: the descriptor stays, its transfers fail.
  card()->set_present(false);
  EXPECT_EQ(board_pread(fd, buf, 512, 0), -1);
  EXPECT_EQ(board_pwrite(fd, buf, 512, 0), -1);
  card()->set_present(true);
  board_close(fd);
  EXPECT_NE(read_text("/proc/partitions").find("1024 mmcblk0\n"), std::string::npos);
  card()->set_present(false);
  EXPECT_LT(board_open("/dev/mmcblk0", O_RDWR), 0);
  EXPECT_EQ(read_text("/proc/partitions").find("mmcblk0"), std::string::npos);
}

}  // namespace
