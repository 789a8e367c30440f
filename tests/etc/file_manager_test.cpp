// The recorded-file manager over the emulated card's folders.
#include <sys/stat.h>
#include <sys/time.h>

#include <string>

#include <gtest/gtest.h>

#include "board/emu/device.h"
#include "board/emu/storage.h"
#include "recorder/app/zel_file_manager.h"
#include "recorder/components/shared/zel_sd_status.h"
#include "tests/support/board_root.h"

namespace {

// Drives the recorded-file manager against real files in the board's test root, where card paths
// such as /mnt/SD0 map to host paths through root.path. The manager's calls take no handle, so its
// lists are state shared by the whole process, and the fixture clears them around each test. A
// test lays out files, fills the lists by a search or by registering single paths, then reads back
// counts, names and sizes.
class FileManagerTest : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    ZEL_CAMERA_File_Clear();
    ZEL_CAMERA_File_Init();
  }
  void TearDown() override { ZEL_CAMERA_File_Clear(); }
  // A recording of the given size, modified at the given second.
  void recording(const std::string& path, size_t size, time_t mtime) {
    root.write_file(path, std::string(size, 'r'));
    // Set after the write, since writing the file would stamp it with the current time. The first
    // entry is the access time, the second the modification time.
    struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimes(root.path(path).c_str(), times), 0);
  }
  std::string name(int list, int position) {
    char text[128] = {};
    // A failed lookup gives an empty string, so a wrong position shows up as a plain name
    // mismatch.
    return ZEL_CAMERA_File_Get_Name(list, position, text, sizeof text) ? text : "";
  }
};

TEST_F(FileManagerTest, SearchListsRecordingsNewestFirst) {
  // Creation order a, c, b differs from the expected c, b, a, so only the times 3000, 2000, 1000
  // explain the result. The file in sub must be found too.
  recording("/mnt/SD0/INFINITE/a.mp4", 100, 1000);
  recording("/mnt/SD0/INFINITE/c.mp4", 300, 3000);
  recording("/mnt/SD0/INFINITE/sub/b.mp4", 200, 2000);
  // This file and the hidden one are the newest. If either were let in, it would take position 0,
  // and both would raise the count to 5 and the size from 600 to 610.
  recording("/mnt/SD0/INFINITE/note.txt", 5, 4000);
  recording("/mnt/SD0/INFINITE/.hidden.mp4", 5, 4000);
  recording("/mnt/SD0/EVENT/EVT_1.mp4", 50, 500);
  testing::internal::CaptureStdout();
  ZEL_CAMERA_File_Search();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("not matched with prefix and extention : note.txt"), std::string::npos);

  ASSERT_EQ(ZEL_CAMERA_File_Count(ZEL_FILE_LIST_INFINITE), 3);
  EXPECT_EQ(name(ZEL_FILE_LIST_INFINITE, 0), "c.mp4");
  EXPECT_EQ(name(ZEL_FILE_LIST_INFINITE, 1), "b.mp4");
  EXPECT_EQ(name(ZEL_FILE_LIST_INFINITE, 2), "a.mp4");
  EXPECT_EQ(ZEL_CAMERA_File_Folder_Size(ZEL_FILE_LIST_INFINITE), 600u);
  EXPECT_EQ(ZEL_CAMERA_File_Count(ZEL_FILE_LIST_EVENT), 1);
  EXPECT_EQ(ZEL_CAMERA_File_Count(ZEL_FILE_LIST_PARKING), 0);

  ZEL_CAMERA_File_Clear();
  EXPECT_EQ(ZEL_CAMERA_File_Count(ZEL_FILE_LIST_INFINITE), 0);
  EXPECT_EQ(ZEL_CAMERA_File_Count(ZEL_FILE_LIST_EVENT), 0);
  ZEL_CAMERA_File_Clear();  // twice is harmless
}

TEST_F(FileManagerTest, RegistrationByRecordingType) {
  recording("/mnt/SD0/INFINITE/n.mp4", 10, 100);
  recording("/mnt/SD0/EVENT/EVT_x.mp4", 10, 100);
  recording("/mnt/SD0/PARKING/p.mp4", 10, 100);
  EXPECT_EQ(ZEL_CAMERA_File_Register("/mnt/SD0/INFINITE/n.mp4", 2), 1);
  // The same type 2 as the line above, yet the file lands in the event list, so the type alone
  // doesn't pick the list.
  EXPECT_EQ(ZEL_CAMERA_File_Register("/mnt/SD0/EVENT/EVT_x.mp4", 2), 1);
  EXPECT_EQ(ZEL_CAMERA_File_Register("/mnt/SD0/PARKING/p.mp4", 9), 1);
  EXPECT_EQ(ZEL_CAMERA_File_Register("/mnt/SD0/PARKING/p.mp4", 7), 0);
  EXPECT_EQ(ZEL_CAMERA_File_Register("/mnt/SD0/INFINITE/missing.mp4", 2), 0);
  // Counts of one show that the two refused calls added nothing.
  EXPECT_EQ(ZEL_CAMERA_File_Count(ZEL_FILE_LIST_INFINITE), 1);
  EXPECT_EQ(ZEL_CAMERA_File_Count(ZEL_FILE_LIST_EVENT), 1);
  EXPECT_EQ(ZEL_CAMERA_File_Count(ZEL_FILE_LIST_PARKING), 1);
}

TEST_F(FileManagerTest, ProtectedFilesAndNoDeletionWithoutAMeasuredReadyCard) {
  recording("/mnt/SD0/EVENT/EVT_old.mp4", 10, 100);
  recording("/mnt/SD0/EVENT/EVT_new.mp4", 10, 200);
  ZEL_CAMERA_File_Set_Protect(0, "/mnt/SD0/EVENT/EVT_old.mp4");
  testing::internal::CaptureStdout();
  ZEL_CAMERA_File_Search();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Protected]/mnt/SD0/EVENT/EVT_old.mp4"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(root.path("/mnt/SD0/EVENT/EVT_old.mp4").c_str(), &st), 0);
  // The mask drops the file-type bits; 0555 has no write bit for anyone.
  EXPECT_EQ(st.st_mode & 0777, 0555u);

  // Not ready: nothing is deleted.
  ZEL_ETC_Store_SD_Status(kZelSdNoCard);
  ZEL_CAMERA_File_Delete_Oldest();
  EXPECT_EQ(ZEL_CAMERA_File_Count(ZEL_FILE_LIST_EVENT), 2);

  // Ready, but the lists were cleared with the card: no measurement, no limit.
  ZEL_ETC_Store_SD_Status(kZelSdReady);
  ZEL_CAMERA_File_Clear();
  ZEL_CAMERA_File_Init();
  // Only this file is listed: EVT_old.mp4 is still on the card, but no search has run since the
  // clear.
  ZEL_CAMERA_File_Register("/mnt/SD0/EVENT/EVT_new.mp4", 3);
  ZEL_CAMERA_File_Delete_Oldest();
  EXPECT_EQ(ZEL_CAMERA_File_Count(ZEL_FILE_LIST_EVENT), 1);
  // The count covers only the list, so the file itself is checked as well.
  EXPECT_EQ(stat(root.path("/mnt/SD0/EVENT/EVT_new.mp4").c_str(), &st), 0);
}

TEST_F(FileManagerTest, FoldersAreCreatedOnlyOnAMountedCard) {
  root.write_file("/mnt/SD0/EVENT/EVT_1.mp4", "e");  // one folder is there already
  // Emptied first, so the last command seen below comes from the folder creation.
  board::emu::clear_command_log();
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZEL_CAMERA_File_Create_Dirs(), 1);
  std::string out = testing::internal::GetCapturedStdout();
  for (const char* dir : {"/mnt/SD0", "/mnt/SD0/INFINITE", "/mnt/SD0/EVENT", "/mnt/SD0/PARKING", "/mnt/SD0/CAPTURE"})
    EXPECT_EQ(ZEL_CAMERA_File_Check_Dir(dir), 1) << dir;
  EXPECT_NE(out.find("There is not /mnt/SD0/PARKING file"), std::string::npos) << out;
  EXPECT_EQ(out.find("There is not /mnt/SD0/EVENT file"), std::string::npos);
  EXPECT_EQ(root.read_file("/mnt/SD0/EVENT/EVT_1.mp4"), "e");
  EXPECT_EQ(board::emu::command_log().back(), (std::vector<std::string>{"sync"}));

  // Without the card's file system mounted nothing is made.
  board::emu::storage()->remove_mount("/mnt/SD0");
  // Removed because the first half created it; otherwise the check below couldn't tell a refused
  // creation from a leftover folder.
  rmdir(root.path("/mnt/SD0/PARKING").c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZEL_CAMERA_File_Create_Dirs(), 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("This \"/mnt/SD0\" device isn't mounted : Error"), std::string::npos) << out;
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZEL_CAMERA_File_Check_Dir("/mnt/SD0/PARKING"), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ZEL_CAMERA_File_Check_Dir("/mnt/SD0/EVENT/EVT_1.mp4"), 0) << "a file is no folder";
}

}  // namespace
