// Firmware update: rom writers on the emulated NAND, serial NOR and SD/MMC
// boot areas, and the package update that checks everything before it
// writes anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/emu/device.h"
#include "board/emu/mmc_card.h"
#include "board/emu/nand_flash.h"
#include "board/emu/snor_flash.h"
#include "board/flash.h"
#include "platform/zel_crc.h"
#include "recorder/app/fwupdate/zel_fw_package.h"
#include "recorder/app/fwupdate/zel_fw_rom.h"
#include "recorder/app/fwupdate/zel_fw_tar.h"
#include "tests/support/board_root.h"
#include "tests/support/run_tool.h"

namespace {

namespace fs = std::filesystem;
using board::emu::device;
using board::emu::MmcCard;
using board::emu::NandFlash;
using board::emu::SnorFlash;

// Writes v at offset at with the lowest byte first: 5000 (0x1388) becomes 88 13 00 00. The string
// must already hold at + 4 bytes, as nothing here makes it longer.
void put_le32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}

// Gives the same bytes for the same size and seed, so a test can rebuild what it expects instead
// of keeping it. Since 131 * 256 is a multiple of 256, the first term alone would repeat every 256
// bytes; adding i >> 8 shifts each block of 256, so a page written twice or in the wrong place
// shows. The whole sequence repeats after 65536 bytes.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

// A rom image: 32-byte header with its size and CRC (kind 1 over the first
// 4 MB, kind 2 after).
std::string make_rom(size_t n, unsigned seed) {
  // The body is the pattern and the two header words are laid over it, so n must be at least 32.
  // The other header bytes keep their pattern values and count in the CRC.
  std::string s = pattern(n, seed);
  put_le32(&s, 28, static_cast<uint32_t>(n));
  // The CRC is taken with its own word at zero, and with the size word already in place. Setting
  // the size after the CRC would make every image a bad one.
  put_le32(&s, 24, 0);
  constexpr size_t kChunk = 4u << 20;
  uint32_t crc = 0;
  // Each chunk carries on from the CRC of the one before, and min cuts the last chunk to what is
  // left. An image of 5000 bytes is one chunk of kind 1; one of 5 MB is 4 MB of kind 1, then 1 MB
  // of kind 2.
  for (size_t at = 0; at < n; at += kChunk)
    crc = zel_crc32_image(s.data() + at, std::min(kChunk, n - at), crc, at == 0 ? 1 : 2);
  put_le32(&s, 24, crc);
  return s;
}

// An mtd image: 64-byte header with the payload size and the CRC over the
// header (CRC word zero) and the payload.
std::string make_mtd(size_t payload, unsigned seed) {
  // The size word counts the payload alone: 40000 payload bytes make a file of 40064. A payload of
  // 0 is allowed and gives a bare header with a valid CRC, which the tests of empty images use.
  std::string s = pattern(64 + payload, seed);
  put_le32(&s, 56, static_cast<uint32_t>(payload));
  // The CRC word has to be zero while the CRC runs over the whole string, header included; the
  // result then takes its place.
  put_le32(&s, 12, 0);
  put_le32(&s, 12, zel_crc32_update(s.data(), s.size(), 0));
  return s;
}

// The CRC covers the data and not its own four bytes, so byte k of the data sits at k + 4 in the
// result.
std::string crc_prefixed(const std::string& data) {
  std::string s(4, '\0');
  put_le32(&s, 0, zel_crc32(data.data(), data.size()));
  return s + data;
}

// One entry for make_tar. The type is the ustar type flag: '0' for a regular file, '5' for a
// folder, '2' for a symbolic link.
struct Member {
  std::string name;
  std::string data;
  char type = '0';
};

// A ustar archive written the way tar writes one.
std::string make_tar(const std::vector<Member>& members) {
  // Each member becomes a header block of 512 bytes, then its data filled up to a whole block. The
  // checksum goes in last, because it depends on every other header field.
  std::string out;
  for (const Member& m : members) {
    std::string h(512, '\0');
    std::string name = m.name, prefix;
    // A ustar name field holds 100 bytes, so a longer name is split at its last slash at or before
    // index 155, and the slash itself is not stored. With 155 letters, a slash and 100 letters,
    // the cut is 155 and both fields are exactly full.
    if (name.size() > 100) {
      size_t cut = name.rfind('/', 155);
      prefix = name.substr(0, cut);
      name = name.substr(cut + 1);
    }
    memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
    snprintf(&h[100], 8, "%07o", m.type == '5' ? 0755 : 0644);
    snprintf(&h[108], 8, "%07o", 0);
    snprintf(&h[116], 8, "%07o", 0);
    // Numbers are octal text that ends in a zero byte: 9000 bytes are written as 00000021450,
    // eleven digits in a field of twelve.
    snprintf(&h[124], 12, "%011o", static_cast<unsigned>(m.data.size()));
    snprintf(&h[136], 12, "%011o", 0);
    h[156] = m.type;
    // Six bytes take the closing zero of the magic along; the version after it is two digits with
    // no zero.
    memcpy(&h[257], "ustar", 6);
    memcpy(&h[263], "00", 2);
    memcpy(&h[345], prefix.data(), prefix.size());
    // The format counts the checksum field as eight spaces, so they are put in before the sum. The
    // print below leaves six digits, a zero byte and the last of these spaces.
    memset(&h[148], ' ', 8);
    unsigned sum = 0;
    // The bytes are added as unsigned; with a signed char, a name byte above 127 would lower the
    // sum.
    for (unsigned char c : h) sum += c;
    snprintf(&h[148], 8, "%06o", sum);
    // The outer modulo gives no padding for empty data or for whole blocks. For 9000 bytes, 9000 %
    // 512 is 296, so 216 zeros follow.
    out += h + m.data + std::string((512 - m.data.size() % 512) % 512, '\0');
  }
  // Two blocks of zeros mark the end of the archive. With no members they are the whole archive,
  // which is not the same as a file of zero length.
  return out + std::string(1024, '\0');
}

// Every byte of every flash area, the card's boot areas and the application
// folder.
std::map<std::string, std::string> snapshot(const zeltest::ScopedBoardRoot& root) {
  // Two snapshots compare equal when the same names hold the same bytes. The package on the card
  // and the unpacking folder are not in here, so tests check those separately.
  std::map<std::string, std::string> all;
  auto nand = device<NandFlash>("/dev/ndda");
  auto snor = device<SnorFlash>("/dev/snor0");
  auto card = device<MmcCard>("/dev/mmcblk0");
  all["nand.boot"] = nand->boot().contents();
  all["nand.hidden"] = nand->hidden().contents();
  all["nand.mtd"] = nand->mtd().contents();
  all["snor.boot"] = snor->boot().contents();
  all["snor.kernel"] = snor->kernel().contents();
  all["mmc.boot0"] = card->boot_area(0).contents();
  all["mmc.boot1"] = card->boot_area(1).contents();
  // With an error code the iterator starts at its end when the folder is missing, so a missing
  // folder adds no entries instead of throwing.
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(root.path("/nand1"), ec)) {
    std::string rel = fs::relative(e.path(), root.path("/nand1")).string();
    // Folders get an entry too, so an empty staging folder left behind makes the snapshots differ.
    all["nand1/" + rel] = e.is_regular_file() ? root.read_file("/nand1/" + rel) : "<dir>";
  }
  return all;
}

// Leftovers of the unpacking, which every update removes.
size_t shm_entries(const zeltest::ScopedBoardRoot& root) {
  // Counts the entries directly in the folder, without going down into them. A folder that does
  // not exist counts as 0, the same as an empty one.
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(root.path("/dev/shm"), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// A board with old firmware on it, and the parts of a good package. The parts are built with the
// fixture, before SetUp runs, and each test gets its own copy that it may spoil.
class FwTest : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    zel_fw_set_snor_page_pause_ms(0);
    // The device's current firmware, which a refused update must leave alone.
    auto nand = device<NandFlash>("/dev/ndda");
    std::string old = "old boot loader";
    // The old contents are short, known texts, so a refused update that wrote or erased either
    // area shows when the snapshots are compared.
    nand->boot().replace(reinterpret_cast<const uint8_t*>(old.data()), old.size());
    old = "old mtd";
    nand->mtd().replace(reinterpret_cast<const uint8_t*>(old.data()), old.size());
    root.write_file("/nand1/app/old_binary", "old application");
    root.write_file("/nand1/settings.cfg", "old settings");
  }
  std::string lk = make_rom(5000, 1);
  // 40000 payload bytes take three NAND pages of 16384, the last one holding 7232, so the tests
  // cover a part-filled page.
  std::string mtd = make_mtd(40000, 2);
  // The archive mixes a folder entry, a file inside it and a name that starts with "./", which has
  // to unpack to etc/app.cfg.
  std::string app_tar = make_tar({{"bin", "", '5'}, {"bin/recorder", pattern(9000, 3)}, {"./etc/app.cfg", "x=1\n"}});

  void put_package(const std::string& name, const std::vector<Member>& members) {
    root.write_file("/mnt/SD0/" + name, make_tar(members));
  }
  // The default name carries version 1.1, which passes the version check; 1.0 is reported as the
  // same version. The three members are the boot loader, the mtd image and the application with
  // its CRC in front.
  void put_good_package(const std::string& name = "zel_fw_1.1.tar") {
    put_package(name, {{"lk.rom", lk}, {"zelchip_mtd.rom", mtd}, {"zel_app_rom.crc", crc_prefixed(app_tar)}});
  }
};

TEST_F(FwTest, ValidPackageFlashesEveryImageAndReplacesTheApplication) {
  put_good_package();
  // Checking must leave the package where it is, since the update right after it has to find the
  // same file.
  ASSERT_EQ(zel_fw_check_file(), 1);
  ASSERT_EQ(zel_fw_update(), 1);
  auto nand = device<NandFlash>("/dev/ndda");
  EXPECT_EQ(nand->boot().contents(), lk);
  // The 64-byte header is for the check and is not written; the area holds the payload from its
  // first byte.
  EXPECT_EQ(nand->mtd().contents(), mtd.substr(64));
  // The last of the three pages starts at 32768, so the last write must be there.
  EXPECT_EQ(nand->mtd().write_offsets().back(), 2u * 16384);
  EXPECT_EQ(root.read_file("/nand1/bin/recorder"), pattern(9000, 3));
  EXPECT_EQ(root.read_file("/nand1/etc/app.cfg"), "x=1\n");
  EXPECT_FALSE(fs::exists(root.path("/nand1/app/old_binary")));
  EXPECT_FALSE(fs::exists(root.path("/nand1/settings.cfg")));
  // Only the new application is left in the folder (no staging folder).
  size_t entries = 0;
  for (auto it = fs::directory_iterator(root.path("/nand1")); it != fs::directory_iterator(); ++it) ++entries;
  // The two entries are bin and etc. A count is used so that a leftover under a name the test does
  // not know also fails.
  EXPECT_EQ(entries, 2u);
  // A package that was installed is removed from the card; the refused ones in the tests below
  // have to stay.
  EXPECT_FALSE(fs::exists(root.path("/mnt/SD0/zel_fw_1.1.tar")));
  EXPECT_EQ(shm_entries(root), 0u);
}

// Unpacks an archive from the real tar program, so the reader is not tested against make_tar
// alone. The package holds just the application: an update need not bring a boot loader or an mtd
// image.
TEST_F(FwTest, ApplicationArchiveMadeByTarUnpacks) {
  const std::string src = root.path("/src");
  root.write_file("/src/lib/libzel.so", pattern(3000, 9));
  root.write_file("/src/run.sh", "#!/bin/sh\n");
  // Without its leading slash this name is 161 bytes (6 + 90 + 1 + 64), well over the 100 bytes of
  // a header's name field.
  const std::string deep = "/share/" + std::string(90, 'n') + "/" + std::string(60, 'm') + ".dat";
  root.write_file("/src" + deep, "deep");
  // tar's own format: a name over 100 bytes becomes a GNU long-name member.
  const std::string tar_path = root.path("/app.tar");
  auto r = zeltest::run_tool({"tar", "-cf", tar_path, "-C", src, "lib", "run.sh", "share"});
  ASSERT_EQ(r.status, 0);
  put_package("zel_fw_2.0.tar", {{"zel_app_rom.crc", crc_prefixed(root.read_file("/app.tar"))}});
  ASSERT_EQ(zel_fw_update(), 1);
  EXPECT_EQ(root.read_file("/nand1/lib/libzel.so"), pattern(3000, 9));
  EXPECT_EQ(root.read_file("/nand1/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(root.read_file("/nand1" + deep), "deep");
}

// One way to spoil a package. The first text both selects the change in the test body and, with
// its other characters replaced, names the test.
struct Corruption {
  const char* what;
  const char* reported;  // a piece of the line that reports it
};

class FwCorruptionTest : public FwTest, public ::testing::WithParamInterface<Corruption> {};

// Builds good parts, spoils one thing, and then demands that the update reports that very fault
// and leaves flash, application, card and unpacking folder as they were.
TEST_P(FwCorruptionTest, ChangesNothingAndIsReported) {
  const std::string what = GetParam().what;
  std::string bad_lk = lk, bad_mtd = mtd, bad_app = crc_prefixed(app_tar);
  std::string name = "zel_fw_1.1.tar";
  std::vector<Member> extra;
  // Byte 100 lies behind the 32-byte header, so the stored CRC stays as it was and no longer
  // matches the body.
  if (what == "lk crc") bad_lk[100] ^= 1;
  // The size word says 4999 for an image of 5000 bytes. The fault is reported as a CRC error, like
  // a flipped bit.
  if (what == "lk size") put_le32(&bad_lk, 28, 4999);
  if (what == "mtd crc") bad_mtd[64 + 30000] ^= 0x40;
  if (what == "mtd size") put_le32(&bad_mtd, 56, 39999);
  // Offset 5000 is byte 4996 of the archive, past the four CRC bytes and inside the data of
  // bin/recorder. The tar headers stay valid, so the CRC has to catch it.
  if (what == "app crc") bad_app[5000] ^= 0x10;
  // The CRC is made after the cut and therefore matches; the tar reader has to notice. The cut
  // falls at byte 4608, after 3584 of the 9000 bytes of bin/recorder.
  if (what == "app truncated") bad_app = crc_prefixed(app_tar.substr(0, 512 + 4096));
  // The first member is a valid one, so an unpacking straight into the application folder would
  // leave "ok" behind before it met the bad name. The snapshot would show it.
  if (what == "app escaping") bad_app = crc_prefixed(make_tar({{"ok", "1"}, {"../../mnt/SD0/evil", "x"}}));
  if (what == "app absolute") bad_app = crc_prefixed(make_tar({{"/etc/evil", "x"}}));
  if (what == "app link") bad_app = crc_prefixed(make_tar({{"lnk", "", '2'}}));
  // Here the outer archive carries the bad name, while its three images are good. The first
  // unpacking must refuse it before any image is used.
  if (what == "package escaping") extra.push_back({"../nand1/settings.cfg", "evil"});
  if (what == "mtd empty") bad_mtd = make_mtd(0, 2);
  // The version cases change the file name alone; the contents stay good, so the name has to bring
  // the refusal.
  if (what == "wrong vendor") name = "acme_fw_1.3.tar";
  if (what == "older version") name = "zel_fw_0.5.tar";
  if (what == "version 0.0") name = "zel_fw_0.0.tar";
  if (what == "same version") name = "zel_fw_1.0.tar";
  std::vector<Member> members = {{"lk.rom", bad_lk}, {"zelchip_mtd.rom", bad_mtd}, {"zel_app_rom.crc", bad_app}};
  members.insert(members.end(), extra.begin(), extra.end());
  // The application is left out here, so that the package holds a good boot loader beside the
  // empty mtd image. The boot loader must not be written either.
  if (what == "mtd empty") members = {{"lk.rom", lk}, {"zelchip_mtd.rom", bad_mtd}};
  if (what == "readme only") members = {{"README", "firmware 1.1\n"}};
  if (what == "empty archive") members.clear();
  std::string package = make_tar(members);
  // 2560 bytes are the first header and 2048 of the 5000 bytes of lk.rom, so the archive breaks
  // off inside its first member.
  if (what == "package truncated") package.resize(512 + 2048);
  if (what == "zero bytes") package.clear();
  root.write_file("/mnt/SD0/" + name, package);

  // Taken after the package is written and before the update runs, so any difference comes from
  // the update.
  auto before = snapshot(root);
  testing::internal::CaptureStderr();
  EXPECT_EQ(zel_fw_update(), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(GetParam().reported), std::string::npos) << log;
  EXPECT_EQ(snapshot(root), before);
  // The refused package stays on the card byte for byte.
  EXPECT_EQ(root.read_file("/mnt/SD0/" + name), package);
  EXPECT_EQ(shm_entries(root), 0u);
  EXPECT_FALSE(fs::exists(root.path("/mnt/SD0/evil")));
}

// Each first text must equal one compared in the test body. One that matched nothing there would
// leave a good package, and the case would fail because the update succeeds.
INSTANTIATE_TEST_SUITE_P(
    Each, FwCorruptionTest,
    ::testing::Values(Corruption{"lk crc", "lk.rom file CRC error"}, Corruption{"lk size", "lk.rom file CRC error"},
                      Corruption{"mtd crc", "zelchip_mtd.rom file CRC error"},
                      Corruption{"mtd size", "zelchip_mtd.rom file CRC error"}, Corruption{"app crc", "invalid crc."},
                      Corruption{"app truncated", "archive cut off"}, Corruption{"app escaping", "leaves the folder"},
                      Corruption{"app absolute", "leaves the folder"}, Corruption{"app link", "unsupported member"},
                      Corruption{"package escaping", "leaves the folder"},
                      Corruption{"package truncated", "invalid package"},
                      Corruption{"mtd empty", "zelchip_mtd.rom holds nothing to write"},
                      Corruption{"readme only", "nothing to install"},
                      Corruption{"empty archive", "nothing to install"}, Corruption{"zero bytes", "invalid package"},
                      Corruption{"wrong vendor", "invalid vendor."}, Corruption{"older version", "low version."},
                      Corruption{"version 0.0", "low version."}, Corruption{"same version", "same version"}),
    [](const auto& i) {
      // Test names may hold letters, digits and underscores, so "version 0.0" becomes version_0_0.
      // Two texts that differ just in other characters would clash.
      std::string n = i.param.what;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// The package is good and the flash fails, so this fault comes after all checks. The old
// application must survive it, which means it may not be replaced before the mtd write has
// succeeded. The boot area is not compared here.
TEST_F(FwTest, AFailingFlashWriteIsReportedAndKeepsThePackageAndApplication) {
  put_good_package();
  device<NandFlash>("/dev/ndda")->mtd().fail_writes(true);
  testing::internal::CaptureStderr();
  EXPECT_EQ(zel_fw_update(), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("MTD Area Init Frail"), std::string::npos) << log;
  EXPECT_EQ(root.read_file("/nand1/settings.cfg"), "old settings");
  EXPECT_TRUE(fs::exists(root.path("/mnt/SD0/zel_fw_1.1.tar")));
  EXPECT_EQ(shm_entries(root), 0u);
}

// The answer is 1 for vendor zel with a version above 1.0, and 0 for the rest. In 2.0 the major
// number decides although the minor is 0; a minor of -1 is not newer; "zelx" shows that the vendor
// must match whole, not by its start.
TEST(FwVersion, CompareTable) {
  struct {
    const char* vendor;
    int major, minor, want;
  } cases[] = {{"zel", 1, 0, 0},  {"zel", 1, 1, 1},   {"zel", 2, 0, 1},  {"zel", 0, 5, 0}, {"zel", 0, 0, 0},
               {"acme", 0, 0, 0}, {"other", 1, 3, 0}, {"zel", 1, -1, 0}, {"zelx", 2, 0, 0}};
  for (auto& c : cases)
    EXPECT_EQ(zel_fw_compare_version(c.vendor, c.major, c.minor), c.want) << c.vendor << c.major << "." << c.minor;
}

// Each file breaks one rule of the name: the middle word, the major number, a missing minor
// number, a leading dot, and a length of 151 characters. The search must report or pass over each
// and still find a good one later.
TEST_F(FwTest, FindFileSkipsBadNamesAndBoundsLongOnes) {
  root.write_file("/mnt/SD0/zel_firmware_1.3.tar", "");
  root.write_file("/mnt/SD0/zel_fw_x.2.tar", "");
  root.write_file("/mnt/SD0/zel_fw_1.tar", "");
  root.write_file("/mnt/SD0/.zel_fw_9.9.tar", "");
  root.write_file("/mnt/SD0/" + std::string(140, 'z') + "_fw_3.0.tar", "");
  char vendor[ZEL_FW_NAME_SIZE], name[ZEL_FW_NAME_SIZE];
  int major = -7, minor = -7;
  testing::internal::CaptureStderr();
  EXPECT_EQ(zel_fw_find_file(vendor, &major, &minor, name), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("wrong file name - fw firmware"), std::string::npos) << log;
  EXPECT_NE(log.find("wrong file name - major version"), std::string::npos) << log;
  EXPECT_NE(log.find("wrong file name - minor version"), std::string::npos) << log;
  EXPECT_NE(log.find("wrong file name - too long"), std::string::npos) << log;

  // The bad files are still in the folder, so the good name has to be found among them, in
  // whatever order the folder lists them.
  root.write_file("/mnt/SD0/zel_fw_1.2.tar", "");
  EXPECT_EQ(zel_fw_find_file(vendor, &major, &minor, name), 1);
  EXPECT_STREQ(vendor, "zel");
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 2);
  EXPECT_STREQ(name, "zel_fw_1.2.tar");
}

// Without a card folder both calls answer 0, the same as for a card with no package on it.
TEST_F(FwTest, NoCardFolderFindsNothing) {
  fs::remove_all(root.path("/mnt/SD0"));
  EXPECT_EQ(zel_fw_check_file(), 0);
  EXPECT_EQ(zel_fw_update(), 0);
}

// A FIFO (or a folder) with a package's name is no package: the search
// passes it over, and the unpacking refuses it at once instead of waiting
// for a writer that never comes.
TEST_F(FwTest, APackageThatIsNotARegularFileIsRefusedWithoutWaiting) {
  const std::string fifo = root.path("/mnt/SD0/zel_fw_1.1.tar");
  ASSERT_EQ(board_mkdirs("/mnt/SD0"), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_TRUE(fs::create_directory(root.path("/mnt/SD0/zel_fw_1.2.tar")));
  auto before = snapshot(root);
  testing::internal::CaptureStderr();
  EXPECT_EQ(zel_fw_check_file(), 0);
  // Both calls run on threads of their own, so that the test can stop waiting when one of them
  // hangs in opening the FIFO.
  auto update = std::async(std::launch::async, [] { return zel_fw_update(); });
  auto untar = std::async(std::launch::async, [] {
    std::string error;
    board_mkdirs("/t/out");
    const int r = zel_fw_untar("/mnt/SD0/zel_fw_1.1.tar", "/t/out", &error);
    return std::make_pair(r, error);
  });
  const bool update_ended = update.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const bool untar_ended = untar.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // This has to come before the assertions. A future from std::async waits for its task when it is
  // destroyed, so leaving the test with a reader still blocked would hang it.
  if (!update_ended || !untar_ended) {
    // Lets a reader held in its open go, so the test ends with its failure.
    for (int i = 0; i < 2; ++i) {
      // Opening a FIFO for writing releases a reader that is blocked in its own open. With
      // O_NONBLOCK the open fails at once when nobody reads, so this loop cannot hang. It runs
      // twice because both threads may be waiting.
      int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) close(w);
    }
  }
  // The capture ends before the first assertion that can leave the test, so it does not stay on
  // for the next one.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(update_ended) << "the update waits on the FIFO";
  ASSERT_TRUE(untar_ended) << "the unpacking waits on the FIFO";
  EXPECT_EQ(update.get(), 0);
  const auto [r, error] = untar.get();
  EXPECT_EQ(r, -1);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  // Both entries must be named in the log: 1.1 is the FIFO and 1.2 the folder.
  EXPECT_NE(log.find("not a regular file - zel_fw_1.1.tar"), std::string::npos) << log;
  EXPECT_NE(log.find("not a regular file - zel_fw_1.2.tar"), std::string::npos) << log;
  fs::remove_all(root.path("/t"));
  EXPECT_EQ(snapshot(root), before);
  EXPECT_EQ(shm_entries(root), 0u);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// The fuzz target's seeds are whole packages that reach the install: each
// is the package's name, a newline and the package, as the target reads it.
TEST_F(FwTest, FuzzSeedsOfWholePackagesInstall) {
  for (const char* seed : {"good", "app_only"}) {
    SCOPED_TRACE(seed);
    std::ifstream in(std::string(ZEL_FW_PACKAGE_SEEDS) + "/" + seed, std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first newline is the divider; the package after it may hold more of them.
    const size_t nl = input.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const std::string name = input.substr(0, nl);
    // The second seed finds what the first one installed. Putting an old file in place each time
    // makes sure that the bytes checked below come from this round.
    root.write_file("/nand1/bin/recorder", "old recorder");
    root.write_file("/mnt/SD0/" + name, input.substr(nl + 1));
    testing::internal::CaptureStderr();
    const int done = zel_fw_update();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(done, 1) << log;
    // The seed writer's application: bin/recorder of 300 bytes, etc/app.cfg.
    EXPECT_EQ(root.read_file("/nand1/bin/recorder"), pattern(300, 3));
    EXPECT_EQ(root.read_file("/nand1/etc/app.cfg"), "x=1\n");
    EXPECT_FALSE(fs::exists(root.path("/mnt/SD0/" + name)));
  }
}

// ---- Rom writers ----

FirmwareUpdateRequest request(const char* file, const char* type, int image, int kind, const char* target,
                              int kernel_mb = 0) {
  // Fields not set here stay zero. The kernel size is in MB and matters for a ramdisk, which is
  // placed behind that much room; the other images leave it at 0.
  FirmwareUpdateRequest r{};
  r.rom_file = file;
  r.type = type;
  r.image_type = image;
  r.target_kind = kind;
  r.target = target;
  r.kernel_size = kernel_mb;
  return r;
}

// The expected contents after writing in whole pages: 10000 bytes in pages of 4096 become 12288.
// The target size must not be below the string's, as resize would cut it.
std::string padded(std::string s, size_t to) {
  s.resize(to, '\0');
  return s;
}

// The kernel starts 8 sectors of 512 bytes into the hidden area, at 4096. Its 10000 bytes take
// three pages, at 4096, 8192 and 12288. The area was empty before, so the gap ahead of the kernel
// reads as zeros.
TEST_F(FwTest, NandKernelIsWrittenInZeroPaddedPagesWithTheSizeWarning) {
  const std::string kernel = make_rom(10000, 4);
  root.write_file("/mnt/SD0/linux.rom", kernel);
  auto r = request("/mnt/SD0/linux.rom", "kernel", ZEL_FW_IMAGE_KERNEL, ZEL_FW_TARGET_NAND, "/dev/ndda");
  testing::internal::CaptureStderr();
  EXPECT_GE(firmware_update(&r), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("WARNING: Ckeck Kernel size !!!"), std::string::npos);
  auto& hidden = device<NandFlash>("/dev/ndda")->hidden();
  EXPECT_EQ(hidden.write_offsets(), (std::vector<uint64_t>{8 * 512, 16 * 512, 24 * 512}));
  EXPECT_EQ(hidden.contents(), std::string(4096, '\0') + padded(kernel, 3 * 4096));
}

TEST_F(FwTest, NandRamdiskStartsBehindTheKernelSize) {
  const std::string ramdisk = pattern(4096 + 10, 5);  // ramdisks are not CRC-checked
  root.write_file("/mnt/SD0/ramdisk.rom", ramdisk);
  auto r = request("/mnt/SD0/ramdisk.rom", "ramdisk", ZEL_FW_IMAGE_RAMDISK, ZEL_FW_TARGET_NAND, "/dev/ndda", 4);
  EXPECT_GE(firmware_update(&r), 0);
  auto& hidden = device<NandFlash>("/dev/ndda")->hidden();
  // The ramdisk goes to 4096 + 4 * 1048576 = 4198400, which is sector 8200. Its 4106 bytes need a
  // second page, 8 sectors further on.
  EXPECT_EQ(hidden.write_offsets(), (std::vector<uint64_t>{8200u * 512, 8208u * 512}));
  EXPECT_EQ(hidden.contents().substr(8200u * 512), padded(ramdisk, 2 * 4096));
}

TEST_F(FwTest, BadKernelCrcWritesNothing) {
  std::string kernel = make_rom(10000, 4);
  // Byte 24 belongs to the stored CRC itself: the body is intact and the header is wrong, the
  // reverse of the flipped bit in the package test.
  kernel[24] ^= 1;
  root.write_file("/mnt/SD0/linux.rom", kernel);
  for (int kind : {ZEL_FW_TARGET_NAND, ZEL_FW_TARGET_SDMMC, ZEL_FW_TARGET_SNOR}) {
    auto r = request("/mnt/SD0/linux.rom", "kernel", ZEL_FW_IMAGE_KERNEL, kind,
                     kind == ZEL_FW_TARGET_SDMMC  ? "/dev/mmcblk0"
                     : kind == ZEL_FW_TARGET_SNOR ? "/dev/snor0"
                                                  : "/dev/ndda");
    EXPECT_LT(firmware_update(&r), 0) << kind;
  }
  // This fixture puts nothing in the three kernel areas, so empty means that no writer got as far
  // as its first page.
  EXPECT_TRUE(device<NandFlash>("/dev/ndda")->hidden().contents().empty());
  EXPECT_TRUE(device<MmcCard>("/dev/mmcblk0")->boot_area(1).contents().empty());
  EXPECT_TRUE(device<SnorFlash>("/dev/snor0")->kernel().contents().empty());
}

TEST_F(FwTest, MtdPayloadGoesInSixteenKilobytePages) {
  root.write_file("/mnt/SD0/mtd.rom", mtd);
  auto r = request("/mnt/SD0/mtd.rom", "mtd", ZEL_FW_IMAGE_MTD, ZEL_FW_TARGET_NAND, "/dev/ndda");
  testing::internal::CaptureStderr();
  EXPECT_EQ(firmware_update(&r), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("WARNING: Check MTD Image size !!!"), std::string::npos);
  auto& area = device<NandFlash>("/dev/ndda")->mtd();
  // The mtd area ends with the last payload byte: its third page holds 7232 bytes and is not
  // filled up with zeros, unlike the boot loader and kernel pages.
  EXPECT_EQ(area.contents(), mtd.substr(64));
  const auto offs = area.write_offsets();
  // The last three log entries are compared, so writes logged before them do not matter.
  EXPECT_EQ(std::vector<uint64_t>(offs.end() - 3, offs.end()), (std::vector<uint64_t>{0, 16384, 32768}));
}

// The card's first boot area takes the boot loader from its start: 6000 bytes become two pages of
// 4096. The second takes the kernel behind a gap of 4096 bytes; at exactly 4096 bytes it needs no
// padding.
TEST_F(FwTest, SdmmcBootLoaderAndKernelGoToTheirAreas) {
  const std::string boot = make_rom(6000, 6), kernel = make_rom(4096, 7);
  root.write_file("/mnt/SD0/zlboot.rom", boot);
  root.write_file("/mnt/SD0/linux.rom", kernel);
  auto b = request("/mnt/SD0/zlboot.rom", "bootloader", ZEL_FW_IMAGE_BOOTLOADER, ZEL_FW_TARGET_SDMMC, "/dev/mmcblk0");
  auto k = request("/mnt/SD0/linux.rom", "kernel", ZEL_FW_IMAGE_KERNEL, ZEL_FW_TARGET_SDMMC, "/dev/mmcblk0");
  EXPECT_GE(firmware_update(&b), 0);
  EXPECT_GE(firmware_update(&k), 0);
  auto card = device<MmcCard>("/dev/mmcblk0");
  EXPECT_EQ(card->boot_area(0).contents(), padded(boot, 8192));
  EXPECT_EQ(card->boot_area(1).contents(), std::string(4096, '\0') + kernel);

  // A ramdisk through the command line on the second slot: behind a 2 MB kernel.
  const std::string ramdisk = pattern(5000, 8);
  root.write_file("/mnt/SD0/ramdisk.rom", ramdisk);
  std::vector<std::string> args = {"firmware_update", "-f", "/mnt/SD0/ramdisk.rom", "-t", "ramdisk", "-k", "2", "-s",
                                   "/dev/mmcblk1"};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not change while argv is in use. A null
  // pointer closes the list, as it does for main.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  EXPECT_EQ(intr_parse_args(static_cast<int>(args.size()), argv.data()), 0);
  auto second = device<MmcCard>("/dev/mmcblk1");
  // With -k 2 the ramdisk starts at 4096 + 2 * 1048576 = 2101248, which is sector 4104; its 5000
  // bytes take the page at 4112 as well.
  EXPECT_EQ(second->boot_area(1).write_offsets(), (std::vector<uint64_t>{4104u * 512, 4112u * 512}));
  EXPECT_EQ(second->boot_area(1).contents().substr(4104u * 512), padded(ramdisk, 8192));
  // The first card must still hold just its kernel, which shows that -s chose the other one.
  EXPECT_EQ(card->boot_area(1).contents(), std::string(4096, '\0') + kernel);
}

// Serial NOR pages are 65536 bytes. The boot loader's 70000 bytes take two of them. The kernel
// would fill exactly one, but the 4096 bytes ahead of it make 69632, so it takes two as well.
TEST_F(FwTest, SnorBootLoaderAndKernelPages) {
  const std::string boot = make_rom(70000, 8), kernel = make_rom(65536, 9);
  root.write_file("/mnt/SD0/zlboot.rom", boot);
  root.write_file("/mnt/SD0/linux.rom", kernel);
  auto b = request("/mnt/SD0/zlboot.rom", "bootloader", ZEL_FW_IMAGE_BOOTLOADER, ZEL_FW_TARGET_SNOR, "/dev/snor0");
  auto k = request("/mnt/SD0/linux.rom", "kernel", ZEL_FW_IMAGE_KERNEL, ZEL_FW_TARGET_SNOR, "/dev/snor0");
  testing::internal::CaptureStderr();
  EXPECT_GE(firmware_update(&b), 0);
  EXPECT_GE(firmware_update(&k), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[2 / 2]"), std::string::npos) << log;
  auto snor = device<SnorFlash>("/dev/snor0");
  EXPECT_EQ(snor->boot().contents(), padded(boot, 2 * 65536));
  // The kernel sits 4096 bytes into its first page, behind zeros.
  EXPECT_EQ(snor->kernel().contents(), padded(std::string(4096, '\0') + kernel, 2 * 65536));
  // The first write starts at 0 and not at 4096: the zeros ahead of the kernel are part of its
  // first page.
  EXPECT_EQ(snor->kernel().write_offsets(), (std::vector<uint64_t>{0, 65536}));
}

// Each wrong line must answer -1, print its own complaint and then the whole usage text. A ramdisk
// without -k counts as a kernel size of 0.
TEST_F(FwTest, CommandLineChecks) {
  struct {
    std::vector<std::string> args;
    const char* reported;
  } cases[] = {
      {{"firmware_update", "-f", "/mnt/SD0/r.rom", "-t", "ramdisk"}, "invalid kernel size (0)"},
      {{"firmware_update", "-f", "/mnt/SD0/r.rom", "-t", "boot"}, "invalid type(-t) argument"},
      {{"firmware_update", "-f", "/mnt/SD0/r.rom", "-t", "kernel", "-s", "/dev/sda"},
       "invalid target SD/MMC device name"},
      {{"firmware_update", "-x"}, "invalid argument"},
      {{"firmware_update", "-t", "kernel"}, "Usage:"},
  };
  for (auto& c : cases) {
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(intr_parse_args(static_cast<int>(c.args.size()), argv.data()), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.reported), std::string::npos) << log;
    EXPECT_NE(log.find("Usage:"), std::string::npos) << log;
    EXPECT_NE(log.find("bootloader -n 0\n"), std::string::npos) << log;  // the whole text, to the last example
  }
  // A valid line writes the rom: NOR boot loader, tool output without prefix.
  root.write_file("/mnt/SD0/zlboot.rom", make_rom(100, 1));
  std::vector<std::string> args = {"firmware_update", "--rom_file", "/mnt/SD0/zlboot.rom", "-t",
                                   "bootloader",      "--snor"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Tool output drops the function name in front of each message. The setting outlasts the call,
  // so it is switched back below before another test runs.
  zel_fw_set_tool_output(true);
  testing::internal::CaptureStderr();
  EXPECT_EQ(intr_parse_args(static_cast<int>(args.size()), argv.data()), 0);
  std::string log = testing::internal::GetCapturedStderr();
  zel_fw_set_tool_output(false);
  EXPECT_NE(log.find("\nSuccess\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[intr_parse_args]"), std::string::npos) << log;
  EXPECT_EQ(device<SnorFlash>("/dev/snor0")->boot().contents(), padded(make_rom(100, 1), 65536));
}

// ---- What each target's area takes ----

namespace fl = board::flash;
// Kept in 64 bits so that products with it do not wrap: 4096 of these are already 2^32.
constexpr uint64_t kMB = uint64_t{1} << 20;

// The bench tool's firmware_update line in this process: its status (the
// program's exit status) and what it printed.
int run_line(std::vector<std::string> args, std::string* printed) {
  // The arguments are taken by value because the program name is put in front and the parser gets
  // pointers to writable text. In the result, stdout comes first and stderr after it, so the order
  // between the two streams is lost.
  args.insert(args.begin(), "firmware_update");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  zel_fw_set_tool_output(true);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = intr_parse_args(static_cast<int>(args.size()), argv.data());
  fflush(stdout);
  fflush(stderr);
  *printed = testing::internal::GetCapturedStdout();
  *printed += testing::internal::GetCapturedStderr();
  zel_fw_set_tool_output(false);
  return status;
}

// What the writers print once they write: success, or (serial-NOR kernel)
// the first page's count.
bool says_done(const std::string& printed) {
  return printed.find("SUCCESS") != std::string::npos || printed.find("Success") != std::string::npos ||
         printed.find("[1 / ") != std::string::npos;
}

// Every area holds an image of its own before a case, so that any write
// (or an erase) shows in the byte-for-byte comparison.
class FwAreaTest : public FwTest {
 protected:
  // The base fixture fills the NAND boot and mtd areas; this one adds the other five that a
  // snapshot reads.
  void SetUp() override {
    FwTest::SetUp();
    auto fill = [](board::emu::FlashArea& a, unsigned seed) {
      // 12388 bytes end 100 bytes into a page, and each area has its own seed, so an image that
      // lands in the wrong area or is cut to whole pages shows.
      const std::string old = pattern(3 * 4096 + 100, seed);
      a.replace(reinterpret_cast<const uint8_t*>(old.data()), old.size());
    };
    fill(device<NandFlash>("/dev/ndda")->hidden(), 11);
    fill(device<SnorFlash>("/dev/snor0")->boot(), 12);
    fill(device<SnorFlash>("/dev/snor0")->kernel(), 13);
    fill(device<MmcCard>("/dev/mmcblk0")->boot_area(0), 14);
    fill(device<MmcCard>("/dev/mmcblk0")->boot_area(1), 15);
  }
  // Runs a line that must be refused: a failing status, the refusal
  // printed, no success printed, and every area as it was.
  void expect_refused(const std::vector<std::string>& args, const std::string& reported) {
    std::string line;
    // The quotes keep an empty argument visible in the trace of a failure.
    for (const auto& a : args) line += " '" + a + "'";
    SCOPED_TRACE(line);
    const auto before = snapshot(root);
    std::string printed;
    EXPECT_EQ(run_line(args, &printed), -1) << printed;
    EXPECT_NE(printed.find(reported), std::string::npos) << printed;
    EXPECT_FALSE(says_done(printed)) << printed;
    // Compared as a plain bool on purpose: EXPECT_EQ would print both snapshots, which may hold
    // megabytes.
    EXPECT_TRUE(snapshot(root) == before) << "an area changed\n" << printed;
  }
};

// -k places the ramdisk behind the kernel: a whole number of MB that leaves
// room for a ramdisk page in the target's area, never wrapped (2097152 MB
// put the ramdisk over the kernel in 32 bits).
TEST_F(FwAreaTest, KernelSizeOutsideTheAreaIsRefusedBeforeAnythingIsWritten) {
  const std::string ramdisk = pattern(5000, 21);
  root.write_file("/mnt/SD0/ramdisk.rom", ramdisk);
  // Of the 8192 bytes taken off, the first page lies ahead of the kernel and the second is the
  // least a ramdisk needs. An area of N whole MB therefore gives N - 1.
  const long long limit = static_cast<long long>((fl::kNandHiddenBytes - 2 * 4096) / kMB);
  // One limit serves the NAND and the card below, so the two areas must agree on it.
  ASSERT_EQ(limit, static_cast<long long>((fl::kMmcKernelBytes - 2 * 4096) / kMB));
  // The large values are chosen around 32 bits. 2097152 MB are 2^32 sectors, which wrap to 0;
  // 2147483648 is one past the largest signed value; 4294967297 is 1 once cut to 32 bits. "4MB"
  // starts with a valid number and must still be refused.
  const std::vector<std::string> refused = {
      "0", std::to_string(limit + 1), "2097152", "2147483648", "4294967297", "-1", "4MB", ""};
  // A null area marks a target that takes no ramdisk at all.
  struct Target {
    std::vector<std::string> args;
    board::emu::FlashArea* area;
  } targets[] = {
      {{}, &device<NandFlash>("/dev/ndda")->hidden()},
      {{"-s", "/dev/mmcblk0"}, &device<MmcCard>("/dev/mmcblk0")->boot_area(1)},
      {{"-n", "0"}, nullptr},
  };
  for (const Target& t : targets) {
    auto line = [&](const std::string& k) {
      std::vector<std::string> args = {"-f", "/mnt/SD0/ramdisk.rom", "-t", "ramdisk", "-k", k};
      args.insert(args.end(), t.args.begin(), t.args.end());
      return args;
    };
    // The refused sizes come first, while the area still holds its old image. The serial NOR
    // target reports a bad size too, before it is refused as a target.
    for (const std::string& k : refused)
      expect_refused(line(k), k == "0" ? "invalid kernel size (0)" : "invalid kernel size (" + k + ")");
    if (!t.area) {
      // The serial NOR flash holds no ramdisk, whatever the size.
      expect_refused(line(std::to_string(limit)), "[ramdisk] cannot be written to /dev/snor0");
      continue;
    }
    // Saved before the write that is allowed, to show afterwards that the 12388 bytes in the
    // kernel's place were left alone.
    const std::string old = t.area->contents();
    std::string printed;
    ASSERT_EQ(run_line(line(std::to_string(limit)), &printed), 0) << printed;
    EXPECT_TRUE(says_done(printed)) << printed;
    const uint64_t at = 4096 + static_cast<uint64_t>(limit) * kMB;
    const std::string now = t.area->contents();
    // The 5000 bytes are filled up to two pages of 4096, and nothing may follow them.
    ASSERT_EQ(now.size(), at + 8192);
    EXPECT_TRUE(now.substr(0, old.size()) == old) << "the kernel was touched";
    EXPECT_TRUE(now.substr(at) == padded(ramdisk, 8192));
  }
}

// -n names the board's one serial NOR flash, 0; any other value is refused
// before the flash is touched.
TEST_F(FwAreaTest, SerialNorNumberOtherThanZeroIsRefused) {
  const std::string boot = make_rom(3000, 22);
  root.write_file("/mnt/SD0/zlboot.rom", boot);
  // 4294967296 is the telling value: cut to 32 bits it is 0, the one number that is valid.
  // 4294967297 becomes 1 in the same way.
  for (const char* n : {"1", "2147483648", "4294967296", "4294967297", "-1", "4MB", ""})
    expect_refused({"-f", "/mnt/SD0/zlboot.rom", "-t", "bootloader", "-n", n}, "invalid serial NOR flash(-n) argument");
  std::string printed;
  ASSERT_EQ(run_line({"-f", "/mnt/SD0/zlboot.rom", "-t", "bootloader", "-n", "0"}, &printed), 0) << printed;
  EXPECT_TRUE(device<SnorFlash>("/dev/snor0")->boot().contents() == padded(boot, 65536));
}

// One target and image type, with where its image goes in its area and the
// largest image the area takes from there.
struct AreaTarget {
  const char* label;
  std::vector<std::string> args;  // after -f <file>
  // A function and not a reference, because the table is built before any test has its board; the
  // area is looked up when the test asks for it.
  std::function<board::emu::FlashArea&()> area;
  uint64_t start;  // where the image's first byte goes
  // For a rom image the header counts in this limit, as it is written too; for mtd it does not.
  uint64_t limit;  // image bytes (mtd: payload bytes) the area takes
  bool mtd = false;
};

// Lets the test framework print the label of a failing case instead of the raw bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const AreaTarget& t) { return os << t.label; }

class FwAreaSizeTest : public FwAreaTest, public ::testing::WithParamInterface<AreaTarget> {};

// Images of no bytes, of the area's limit, one past it, 2^31 and 2^32 + 1
// bytes (sparse files): only the one at the limit is written, whole; the
// others are refused before the first request, the CRC check included.
TEST_P(FwAreaSizeTest, OnlyWhatTheAreaHoldsIsWritten) {
  // The refused images come first and the one that fits comes last, since it replaces the contents
  // that the refusals are compared with.
  const AreaTarget& t = GetParam();
  const std::string file = "/mnt/SD0/image.rom";
  auto line = [&] {
    std::vector<std::string> args = {"-f", file};
    args.insert(args.end(), t.args.begin(), t.args.end());
    return args;
  };
  // A whole image of n bytes: header, size and CRC right.
  auto whole = [&](uint64_t n) { return t.mtd ? make_mtd(n, 23) : make_rom(n, 23); };
  // An image of n bytes that only its size can refuse in time: the header
  // of a small image, the rest a hole.
  auto sparse = [&](uint64_t n) {
    // The 64 bytes are enough for either kind of header, and they describe a small image. The
    // length of the file then has to bring the refusal, and the hole spares the disk gigabytes.
    const std::string head = whole(64).substr(0, 64);
    root.write_file(file, head);
    fs::resize_file(root.path(file), (t.mtd ? 64 : 0) + n);
  };
  {
    SCOPED_TRACE("no bytes");
    // An empty mtd image still has its valid header of 64 bytes, while a rom image of no bytes is
    // an empty file, as its size includes the header.
    if (t.mtd) {
      root.write_file(file, make_mtd(0, 23));
    } else {
      root.write_file(file, "");
    }
    expect_refused(line(), "holds nothing to write");
  }
  {
    SCOPED_TRACE("one past the limit");
    // Size and CRC are right for this length, so the one byte too many is the sole reason to
    // refuse it.
    root.write_file(file, whole(t.limit + 1));
    expect_refused(line(), "does not fit its area");
  }
  // In 32 bits the first size turns negative when signed and the second becomes 1, so a check on a
  // narrowed value would let them through.
  for (uint64_t n : {uint64_t{1} << 31, (uint64_t{1} << 32) + 1}) {
    SCOPED_TRACE(n);
    sparse(n);
    expect_refused(line(), "does not fit its area");
  }
  {
    SCOPED_TRACE("the limit");
    const std::string image = whole(t.limit);
    root.write_file(file, image);
    std::string printed;
    ASSERT_EQ(run_line(line(), &printed), 0) << printed;
    EXPECT_TRUE(says_done(printed)) << printed;
    const std::string now = t.area().contents();
    // In each row of the table start and limit add up to the area's size, so the image ends
    // exactly at the end of its area, with no padding behind it.
    ASSERT_EQ(now.size(), t.start + t.limit);
    EXPECT_TRUE(now.substr(t.start) == (t.mtd ? image.substr(64) : image));
  }
}

// Rows without -s or -n go to the NAND flash. With -k 1 a ramdisk starts at 4096 + 1048576 =
// 1052672, and its limit shrinks by the same amount. Serial NOR has no ramdisk row because it
// refuses that type.
INSTANTIATE_TEST_SUITE_P(
    EveryTarget, FwAreaSizeTest,
    ::testing::Values(
        AreaTarget{"nand_bootloader",
                   {"-t", "bootloader"},
                   []() -> board::emu::FlashArea& { return device<NandFlash>("/dev/ndda")->boot(); },
                   0,
                   fl::kNandBootBytes},
        AreaTarget{"nand_kernel",
                   {"-t", "kernel"},
                   []() -> board::emu::FlashArea& { return device<NandFlash>("/dev/ndda")->hidden(); },
                   4096,
                   fl::kNandHiddenBytes - 4096},
        AreaTarget{"nand_ramdisk",
                   {"-t", "ramdisk", "-k", "1"},
                   []() -> board::emu::FlashArea& { return device<NandFlash>("/dev/ndda")->hidden(); },
                   4096 + kMB,
                   fl::kNandHiddenBytes - 4096 - kMB},
        AreaTarget{"nand_mtd",
                   {"-t", "mtd"},
                   []() -> board::emu::FlashArea& { return device<NandFlash>("/dev/ndda")->mtd(); },
                   0,
                   fl::kNandMtdBytes,
                   true},
        AreaTarget{"snor_bootloader",
                   {"-t", "bootloader", "-n", "0"},
                   []() -> board::emu::FlashArea& { return device<SnorFlash>("/dev/snor0")->boot(); },
                   0,
                   fl::kSnorBootBytes},
        AreaTarget{"snor_kernel",
                   {"-t", "kernel", "-n", "0"},
                   []() -> board::emu::FlashArea& { return device<SnorFlash>("/dev/snor0")->kernel(); },
                   4096,
                   fl::kSnorKernelBytes - 4096},
        AreaTarget{"mmc_bootloader",
                   {"-t", "bootloader", "-s", "/dev/mmcblk0"},
                   []() -> board::emu::FlashArea& { return device<MmcCard>("/dev/mmcblk0")->boot_area(0); },
                   0,
                   fl::kMmcBootBytes},
        AreaTarget{"mmc_kernel",
                   {"-t", "kernel", "-s", "/dev/mmcblk0"},
                   []() -> board::emu::FlashArea& { return device<MmcCard>("/dev/mmcblk0")->boot_area(1); },
                   4096,
                   fl::kMmcKernelBytes - 4096},
        AreaTarget{"mmc_ramdisk",
                   {"-t", "ramdisk", "-k", "1", "-s", "/dev/mmcblk0"},
                   []() -> board::emu::FlashArea& { return device<MmcCard>("/dev/mmcblk0")->boot_area(1); },
                   4096 + kMB,
                   fl::kMmcKernelBytes - 4096 - kMB}),
    [](const auto& i) { return std::string(i.param.label); });

TEST_F(FwTest, TarReaderRefusesBadHeadersAndLongNames) {
  std::string tar = make_tar({{"a", "1"}});
  // Changing the name from a to b raises the header's sum by one, while the stored checksum stays.
  tar[0] = 'b';  // checksum no longer matches
  root.write_file("/t/bad.tar", tar);
  // The name is 256 bytes long and fills both name fields of a valid header, so the refusal is for
  // its length and not for a broken archive.
  root.write_file("/t/long.tar", make_tar({{std::string(155, 'd') + "/" + std::string(100, 'f'), "1"}}));
  // 1024 bytes are the header and the one data block. The member is complete, and just the closing
  // zero blocks are gone.
  root.write_file("/t/noend.tar", make_tar({{"a", "1"}}).substr(0, 1024));
  board_mkdirs("/t/out");
  std::string error;
  // The three calls share one error string, so the exact comparisons also show that each call
  // replaces the text of the one before.
  EXPECT_EQ(zel_fw_untar("/t/bad.tar", "/t/out", &error), -1);
  EXPECT_EQ(error, "bad header checksum");
  EXPECT_EQ(zel_fw_untar("/t/long.tar", "/t/out", &error), -1);
  EXPECT_EQ(error, "member name too long");
  EXPECT_EQ(zel_fw_untar("/t/noend.tar", "/t/out", &error), -1);
  EXPECT_EQ(error, "archive ends before its end block");
}

}  // namespace
