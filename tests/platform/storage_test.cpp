/*
 * Runs the card helpers against an emulated board, whose storage object supplies the mount table
 * and card state and whose command log records the tools that were started. A test first sets up
 * mounts, card or tool files, then calls a helper and compares its result, the emulated storage
 * and often the exact argument lists. Since the log keeps growing, tests clear it before a step
 * whose commands they want to see alone. The working folder, the chosen driver and the unmount
 * retries outlive a single call, so the fixture puts them back after each test.
 */
#include "platform/zel_mkfs.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board/emu/mmc_card.h"
#include "board/emu/storage.h"
#include "board/emu/sysfs.h"
#include "tests/support/board_root.h"

namespace {

using board::emu::Storage;
using Argv = std::vector<std::string>;

// The card tools live in ./bin of the program's folder; the test runs in
// its root folder so that they can be put there.
class StorageHelpers : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    // The old folder must be saved before the change, because TearDown returns to it and the board
    // root is only this test's place to work.
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(root.dir().c_str()), 0);
    storage = board::emu::storage();
    ASSERT_TRUE(storage);
  }
  void TearDown() override {
    // Driver and retry settings are held by the helpers, not by the fixture; without this reset
    // the UFSD choice or the 5 ms pause would carry over into the next test.
    zel_mkfs_set_driver(ZEL_MKFS_DRIVER_VFAT);
    zel_mkfs_set_umount_retries(kZelUmountTries, kZelUmountPauseMs);
    EXPECT_EQ(chdir(cwd_), 0);
  }
  // The name is given relative to the root folder, so "bin/fsck.zel" is what the helpers find as
  // ./bin/fsck.zel while the working folder is the root.
  void install(const char* tool) { root.write_file(std::string("/") + tool, "#!/bin/sh\n"); }
  std::vector<Argv> commands() { return board::emu::command_log(); }
  // Joins the type with the first two letters of the options, so a vfat mount with "rw,noatime"
  // reads "vfat rw". An empty result means that nothing is mounted at the point.
  std::string mount_type(const char* point) {
    for (const auto& m : storage->mounts())
      if (m.point == point) return m.type + " " + m.options.substr(0, 2);
    return "";
  }

  std::shared_ptr<Storage> storage;

 private:
  char cwd_[PATH_MAX];
};

TEST_F(StorageHelpers, MountTableAnswers) {
  char device[kZelDeviceNameMax] = {};
  int kind = -1, access = -1;
  ASSERT_EQ(zel_mkfs_get_mounted_device_info("/mnt/SD0", device, &kind, &access), 1);
  EXPECT_STREQ(device, "/dev/mmcblk0p1");
  EXPECT_EQ(kind, ZEL_FS_VFAT);
  EXPECT_EQ(access, ZEL_FS_ACCESS_RW);
  EXPECT_EQ(zel_mkfs_is_mounted("/"), 1);  // the root file system has no block device
  EXPECT_EQ(zel_mkfs_is_mounted("/mnt/USB0"), 0);
  EXPECT_EQ(zel_mkfs_is_mounted("/dev/shm"), 0);  // tmpfs

  char name[kZelMountNameMax], dev[kZelMountNameMax];
  // Mount points are numbered from 0, and an index past the last one returns 0. The same index 1
  // stands for /nand2 in the file system check of another test.
  EXPECT_EQ(zel_mkfs_get_mount_point(1, name, dev, &kind, &access), 1);
  EXPECT_STREQ(name, "/nand2");
  EXPECT_STREQ(dev, "/dev/mtdblock3");
  EXPECT_EQ(zel_mkfs_get_mount_point(2, name, dev, &kind, &access), 0);

  // Access comes from the start of the options: "ro,relatime" is read-only, while "sync,rw" gives
  // ZEL_FS_ACCESS_NONE although rw appears later. The zeros in the rows that are not found are the
  // values set before the call, so they also show that a miss leaves the outputs alone.
  struct Case {
    Storage::Mount line;
    int found, kind, access;
  } cases[] = {
      {{"/dev/mmcblk0p1", "/mnt/SD0", "vfat", "ro,relatime"}, 1, ZEL_FS_VFAT, ZEL_FS_ACCESS_RO},
      {{"/dev/mmcblk0p1", "/mnt/SD0", "ufsd", "rw,sync"}, 1, ZEL_FS_UFSD, ZEL_FS_ACCESS_RW},
      {{"/dev/mmcblk0p1", "/mnt/SD0", "ntfs", "rw"}, 1, ZEL_FS_OTHER, ZEL_FS_ACCESS_RW},
      {{"/dev/mmcblk0", "/mnt/SD0", "ext3", "sync,rw"}, 1, ZEL_FS_OTHER, ZEL_FS_ACCESS_NONE},
      {{"tmpfs", "/mnt/SD0", "tmpfs", "rw"}, 0, 0, 0},     // no block device: not the card
      {{"/dev/sda1", "/mnt/SD0", "vfat", "rw"}, 0, 0, 0},  // no such device node
  };
  for (const Case& c : cases) {
    // The previous line for the point has to go first, or the lookup could answer from it instead
    // of from the case's own line.
    storage->remove_mount("/mnt/SD0");
    storage->add_mount(c.line);
    kind = access = 0;
    EXPECT_EQ(zel_mkfs_get_mount_type("/mnt/SD0", &kind, &access), c.found) << c.line.type;
    EXPECT_EQ(kind, c.kind) << c.line.type;
    EXPECT_EQ(access, c.access) << c.line.type;
  }
}

// A line longer than the reader's buffer is skipped whole: its tail must not
// be read as a line of its own, here one that would fake a mount of the card.
TEST_F(StorageHelpers, OverlongMountLineIsSkippedWhole) {
  storage->remove_mount("/mnt/SD0");
  const std::string head = "/dev/mtdblock3 /mnt/USB0 vfat ";
  // The head is 30 characters, so "rw," and 2014 x's bring the line to 2047. A reader that takes
  // 2047 characters at a time would start its next read exactly at the forged /dev/mmcblk0p1
  // entry.
  std::string options = "rw," + std::string(2047 - head.size() - 3, 'x');
  options += "/dev/mmcblk0p1 /mnt/SD0 vfat rw,relatime";
  storage->add_mount({"/dev/mtdblock3", "/mnt/USB0", "vfat", options});
  storage->add_mount({"/dev/mmcblk0p1", "/mnt/SD1", "vfat", "ro"});
  int kind = -1, access = -1;
  EXPECT_EQ(zel_mkfs_get_mount_type("/mnt/SD0", &kind, &access), 0);
  // The long line is dropped as well as its tail, so even its own well-formed beginning does not
  // count as a mount.
  EXPECT_EQ(zel_mkfs_is_mounted("/mnt/USB0"), 0);
  // The lines after the long one are read as before.
  EXPECT_EQ(zel_mkfs_get_mount_type("/mnt/SD1", &kind, &access), 1);
  EXPECT_EQ(access, ZEL_FS_ACCESS_RO);
}

TEST_F(StorageHelpers, CardAttachAndHealth) {
  // The answer is 3 while the card is in and mounted, 1 when it is in but not mounted, and 0 when
  // it is out. A missing attribute gives -1, as the next test shows.
  EXPECT_EQ(zel_mkfs_get_sd_attach(), 3);
  EXPECT_EQ(zel_mkfs_check_mmc_ok(), 1);
  storage->set_card_errors(12);
  EXPECT_EQ(zel_mkfs_check_mmc_ok(), 0);
  // The error count is cleared so that the later health results depend on the card's presence
  // alone.
  storage->set_card_errors(0);

  ASSERT_EQ(zel_mkfs_umount("/mnt/SD0"), 1);
  EXPECT_EQ(zel_mkfs_get_sd_attach(), 1);
  storage->eject_card();
  EXPECT_EQ(zel_mkfs_get_sd_attach(), 0);
  EXPECT_EQ(zel_mkfs_check_mmc_ok(), 0);  // no card, no block device link
  storage->insert_card(false);
  EXPECT_EQ(zel_mkfs_get_sd_attach(), 1);
  EXPECT_EQ(zel_mkfs_check_mmc_ok(), 1);
  // One slot: the raw card taken out is the card the helpers miss.
  auto card = board::emu::device<board::emu::MmcCard>("/dev/mmcblk0");
  ASSERT_TRUE(card);
  card->set_present(false);
  EXPECT_EQ(zel_mkfs_get_sd_attach(), 0);
  char device[kZelDeviceNameMax];
  // Captured only to keep the output of the failing lookup out of the test log; the text is not
  // compared.
  testing::internal::CaptureStderr();
  EXPECT_EQ(zel_mkfs_get_sd_dev_file(device), 0);
  testing::internal::GetCapturedStderr();
}

TEST_F(StorageHelpers, ToolChecksAndUnreadableAttributes) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(zel_mkfs_check_exe_file("./bin/fsck.zel"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("] stat failed["), std::string::npos) << err;
  EXPECT_NE(err.find("[[zel_mkfs_check_exe_file:"), std::string::npos) << err;
  EXPECT_NE(err.find("] PATH=./bin/fsck.zel\n"), std::string::npos) << err;
  install("bin/fsck.zel");
  EXPECT_EQ(zel_mkfs_check_exe_file("./bin/fsck.zel"), 1);
  EXPECT_EQ(zel_mkfs_check_exe_file("./bin"), 0);  // a folder is no tool
  // The firmware's own tools are there whatever the working folder holds.
  ASSERT_EQ(chdir("/"), 0);
  // The test installed none of these three, and the working folder is no longer the board root, so
  // the check cannot be finding files put there by the test.
  for (const char* tool : {"./bin/mkdosfs", "./bin/mkntfs", "./bin/chkntfs"})
    EXPECT_EQ(zel_mkfs_check_exe_file(tool), 1) << tool;

  board::emu::sysfs()->remove("/sys/devices/platform/zel-sdhc0.0/sd_attach");
  testing::internal::CaptureStderr();
  EXPECT_EQ(zel_mkfs_get_sd_attach(), -1);
  err = testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the start, so this requires the message
  // to begin with the function's name.
  EXPECT_EQ(err.rfind("[zel_mkfs_get_sd_attach] [", 0), 0u) << err;
  EXPECT_NE(err.find("] /sys/devices/platform/zel-sdhc0.0/sd_attach is not opened :  Error\n"), std::string::npos)
      << err;
}

TEST_F(StorageHelpers, UnmountRetriesABusyCard) {
  zel_mkfs_set_umount_retries(kZelUmountTries, 5);  // the tries as shipped, short pauses
  storage->fail_unmounts(3);
  EXPECT_EQ(zel_mkfs_umount("/mnt/SD0"), 1);
  // Three failures and the success make four identical commands; the helper stops at the first try
  // that works.
  EXPECT_EQ(commands(), std::vector<Argv>(4, Argv{"umount", "/mnt/SD0", "-l"}));
  EXPECT_EQ(zel_mkfs_is_mounted("/mnt/SD0"), 0);

  board::emu::clear_command_log();
  EXPECT_EQ(zel_mkfs_umount("/mnt/SD0"), 0);  // nothing mounted: seven tries fail
  EXPECT_EQ(commands().size(), 7u);
}

TEST_F(StorageHelpers, RecorderFormatsWithMkdosfs) {
  // A tool that fails leaves the file system as it was.
  root.write_file("/.board/command-status", "mkdosfs 1\n");
  // The status file makes mkdosfs end with 1. The log then shows the unmount and the tool but no
  // mount: a failed format leaves the card unmounted, which is why the test mounts it again before
  // the second round.
  EXPECT_EQ(zel_mkfs_format(0, "ZEL"), 0);
  EXPECT_EQ(commands(),
            (std::vector<Argv>{{"umount", "/mnt/SD0", "-l"}, {"./bin/mkdosfs", "-L", "ZEL", "/dev/mmcblk0p1"}}));
  EXPECT_EQ(storage->card_label(), "");
  ASSERT_EQ(zel_mkfs_mount("/dev/mmcblk0p1", "/mnt/SD0"), 1);
  root.write_file("/.board/command-status", "");
  board::emu::clear_command_log();

  ASSERT_EQ(chdir("/"), 0);  // the firmware's tool, wherever the program runs
  ASSERT_EQ(zel_mkfs_format(0, "ZEL"), 1);
  // The order matters: the card is unmounted before the tool writes to its partition, and mounted
  // again only after the tool has succeeded.
  EXPECT_EQ(commands(), (std::vector<Argv>{{"umount", "/mnt/SD0", "-l"},
                                           {"./bin/mkdosfs", "-L", "ZEL", "/dev/mmcblk0p1"},
                                           {"mount", "-o", "noatime,utf8", "/dev/mmcblk0p1", "/mnt/SD0"}}));
  EXPECT_EQ(storage->card_label(), "ZEL");
  EXPECT_EQ(mount_type("/mnt/SD0"), "vfat rw");
}

TEST_F(StorageHelpers, PlayerBuildUsesTheUfsdDriver) {
  zel_mkfs_set_driver(ZEL_MKFS_DRIVER_UFSD);
  ASSERT_EQ(zel_mkfs_format(0, "ZEL"), 1);
  EXPECT_EQ(commands(), (std::vector<Argv>{{"umount", "/mnt/SD0", "-l"},
                                           {"./bin/mkntfs", "/dev/mmcblk0p1", "-v:ZEL", "-f"},
                                           {"mount", "-t", "ufsd", "-o", "sync,force,noatime,nls=utf8",
                                            "/dev/mmcblk0p1", "/mnt/SD0"}}));
  // The volume is ntfs, but the kind is taken from the mount line, which names the ufsd driver. A
  // line that says ntfs would be ZEL_FS_OTHER.
  EXPECT_EQ(storage->card_fs(), "ntfs");
  int kind = 0, access = 0;
  ASSERT_EQ(zel_mkfs_get_mount_type("/mnt/SD0", &kind, &access), 1);
  EXPECT_EQ(kind, ZEL_FS_UFSD);

  board::emu::clear_command_log();
  // The format has just mounted the card, yet chkntfs is run on it and the result is 1. With the
  // vfat driver a mounted card is not checked at all.
  EXPECT_EQ(zel_mkfs_check_fs(0, 0), 1);
  EXPECT_EQ(commands(), (std::vector<Argv>{{"./bin/chkntfs", "/dev/mmcblk0p1", "-f"}}));
}

TEST_F(StorageHelpers, RecorderCheckNeverRunsDosfsckOnTheMountedCard) {
  ASSERT_EQ(zel_mkfs_is_mounted("/mnt/SD0"), 1);  // the board is up
  ASSERT_EQ(unlink(root.path("/sbin/dosfsck").c_str()), 0);
  // A missing checker is a failure even though the card is mounted, so the tool is looked for
  // before the mounted state can turn the call into a skip.
  EXPECT_EQ(zel_mkfs_check_fs(0, 0), 0);  // a board without the checker
  install("sbin/dosfsck");
  testing::internal::CaptureStdout();
  // Skipping the mounted card counts as success. The empty log at the end proves that the
  // installed checker was not started by these calls.
  EXPECT_EQ(zel_mkfs_check_fs(0, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "We should not execute dosfsck, while it's mounted\n");
  EXPECT_EQ(zel_mkfs_check_fs(1, 0), 0);  // /nand2 is no vfat
  EXPECT_TRUE(commands().empty());
}

TEST_F(StorageHelpers, ToolArgumentsNeverMeetAShell) {
  ASSERT_EQ(zel_mkfs_umount("/mnt/SD0"), 1);
  board::emu::clear_command_log();
  // The whole point, semicolon and blank included, must arrive as one argument, as the first
  // logged command shows. A shell would have split it and run the second half.
  EXPECT_EQ(zel_mkfs_mount("/dev/mmcblk0p1", "/mnt/SD0; reboot"), 0);  // no such folder
  EXPECT_EQ(zel_mkfs_mount("/dev/mmcblk0p1", "/mnt/SD0"), 1);
  EXPECT_EQ(zel_mkfs_remount("/mnt/SD0", 2), 1);
  EXPECT_EQ(mount_type("/mnt/SD0"), "vfat ro");
  // Mode 2 becomes "remount,ro", but 3 is refused before a command is started, so five calls leave
  // only four log entries.
  EXPECT_EQ(zel_mkfs_remount("/mnt/SD0", 3), 0);
  EXPECT_EQ(zel_mkfs_mkdosfs("/dev/mmcblk0p1", "$(rm -rf /)"), 0);  // refused: the card is mounted
  EXPECT_EQ(commands(), (std::vector<Argv>{{"mount", "-o", "noatime,utf8", "/dev/mmcblk0p1", "/mnt/SD0; reboot"},
                                           {"mount", "-o", "noatime,utf8", "/dev/mmcblk0p1", "/mnt/SD0"},
                                           {"mount", "-o", "remount,ro", "/mnt/SD0"},
                                           {"./bin/mkdosfs", "-L", "$(rm -rf /)", "/dev/mmcblk0p1"}}));
}

TEST_F(StorageHelpers, FolderSizesLeaveRecycleBinsOut) {
  // Counted are 10 + 20 + 5 = 35 bytes in three files, and EVENT as the one folder. RECYCLER adds
  // neither its 1000 bytes nor itself to the folder count.
  root.write_file("/mnt/SD0/EVENT/EVT_1.mp4", std::string(10, 'a'));
  root.write_file("/mnt/SD0/EVENT/EVT_2.mp4", std::string(20, 'b'));
  root.write_file("/mnt/SD0/RECYCLER/old.mp4", std::string(1000, 'c'));
  root.write_file("/mnt/SD0/Recycled", std::string(5, 'd'));  // a file of that name counts
  // A folder's own size differs between host file systems, so it is read here and added to the 35
  // bytes instead of being written as a constant.
  struct stat ev {};
  ASSERT_EQ(stat(root.path("/mnt/SD0/EVENT").c_str(), &ev), 0);

  ZEL_STAT_Dir_Info dir;
  ASSERT_EQ(ZEL_STAT_Get_Dir_Info("/mnt/SD0", &dir), 1);
  EXPECT_STREQ(dir.path, "/mnt/SD0");
  EXPECT_EQ(dir.files, 3u);
  EXPECT_EQ(dir.folders, 1u);
  EXPECT_EQ(dir.depth, 0u);
  EXPECT_EQ(dir.size, static_cast<uint64_t>(ev.st_size) + 35u);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), root.dir());  // the walk leaves the working folder alone

  ZEL_STAT_File_Info file;
  ASSERT_EQ(ZEL_STAT_Get_File_Info("/mnt/SD0/EVENT/EVT_2.mp4", &file), 1);
  EXPECT_EQ(file.size, 20u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ZEL_STAT_Get_File_Info("/mnt/SD0/EVENT", &file), 0);
  EXPECT_EQ(ZEL_STAT_Get_Dir_Info("/mnt/SD0/EVENT/EVT_1.mp4", &dir), 0);
  // 300 characters is more than the 255 bytes Linux allows for one name; the call has to report
  // failure for it like the others.
  EXPECT_EQ(ZEL_STAT_Get_Dir_Info(("/mnt/" + std::string(300, 'x')).c_str(), &dir), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("/mnt/SD0/EVENT is not file"), std::string::npos) << err;
  EXPECT_NE(err.find("EVT_1.mp4 is not directory"), std::string::npos) << err;

  ZEL_STAT_Device_Info card;
  ASSERT_EQ(ZEL_STAT_Get_Device_Info("/mnt/SD0", &card), 1);
  EXPECT_GT(card.block_size, 0);
  EXPECT_GT(card.total, 0u);
  EXPECT_EQ(card.used + card.available, card.total);
  // The same totals as the folder walk gave, so the device query leaves recycle bins out too.
  EXPECT_EQ(card.files, 3u);
  EXPECT_EQ(card.folders, 1u);
  ASSERT_EQ(zel_mkfs_umount("/mnt/SD0"), 1);
  testing::internal::CaptureStderr();
  // The folder still has a path, but without a line in the mount table there is no device to
  // report on, and the call fails.
  EXPECT_EQ(ZEL_STAT_Get_Device_Info("/mnt/SD0", &card), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("/proc/mounts is not device name"), std::string::npos);
}

}  // namespace
