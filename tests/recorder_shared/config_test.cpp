/*
 * Checks the recorder's camera configuration: its default values, the stored image with its
 * checksum, the file's round trip with the fallbacks for a bad file, the refusal of bad indexes
 * and offsets, and reads during writes. The configuration is global state behind free functions,
 * so the fixture puts it back to defaults before each test. Motion values come from a separate
 * setup record and reach the camera records only when they are applied. The offsets in these tests
 * count bytes within the record; the stored image puts four checksum bytes in front of it.
 */
#include "recorder/components/shared/zel_camera_config.h"

#include <gtest/gtest.h>

#include <string.h>
#include <thread>

#include "tests/support/board_root.h"

namespace {

class CameraConfigTest : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    // The motion setup outlives a test, so values changed by one test would otherwise show up in
    // the motion records of the next.
    ZEL_Motion_Setup_Reset();
    ZEL_Camera_Config_Set_Default();
  }
};

// Returns a camera's motion record as nine plain words, so that one comparison covers them all.
// The first word is the camera's own index, and the order of the fields is part of what is
// checked.
std::vector<int32_t> motion_words(int camera) {
  ZEL_Camera_Motion_Param p{};
  EXPECT_EQ(ZEL_Camera_Config_Get_Motion_Param(camera, &p), 1);
  const int32_t* w = reinterpret_cast<const int32_t*>(&p);
  return std::vector<int32_t>(w, w + 9);
}

TEST_F(CameraConfigTest, DefaultsAreTheRecordersStartValues) {
  EXPECT_EQ(motion_words(0), (std::vector<int32_t>{0, 1, 10, 32, 5, 2, 8, 8, 8}));
  EXPECT_EQ(motion_words(2), (std::vector<int32_t>{2, 1, 15, 35, 5, 2, 8, 8, 8}));
  for (int c = 0; c < kZelCameraMax; c++) {
    int32_t w = 0, h = 0;
    ZEL_Camera_Config_Get_Camera_Size(c, &w, &h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    EXPECT_EQ(ZEL_Camera_Config_Get_Color_Format(c), 20);
    EXPECT_EQ(ZEL_Camera_Config_Get_Frame_Rate(c), 30);
    EXPECT_EQ(ZEL_Camera_Config_Get_Iframe_Interval(c), 30);
    EXPECT_EQ(ZEL_Camera_Config_Get_Bitrate(c), 8388608);
  }
  EXPECT_EQ(ZEL_Camera_Config_Get_Camera_Count(), 2);
  EXPECT_EQ(ZEL_Camera_Config_Get_Channel_Count(), 2);
  EXPECT_EQ(ZEL_Camera_Config_Get_File_Length(), 60);
  EXPECT_DOUBLE_EQ(ZEL_Camera_Config_Get_Gsensor_Threshold(), 0.8);
  // Settings read by byte offset; a failure prints the offset.
  struct {
    size_t offset;
    int32_t value;
  } scalars[] = {{240, 1}, {264, 90}, {268, 90}, {272, 1},  {276, 0},    {280, 1}, {284, 0},
                 {292, 1}, {296, -1}, {300, 1},  {304, 1},  {308, 2013}, {312, 1}, {316, 7},
                 {320, 9}, {340, 30}, {352, 1},  {360, -1}, {368, 0}};
  for (auto s : scalars) EXPECT_EQ(ZEL_Camera_Config_Get_Setting(s.offset), s.value) << s.offset;
}

TEST_F(CameraConfigTest, StoredImageIsCrcThenLittleEndianRecord) {
  uint8_t image[kZelConfigImageSize];
  ZEL_Camera_Config_Make_Image(image);
  // The double 0.8 with its lowest byte first.
  const uint8_t threshold[8] = {0x9a, 0x99, 0x99, 0x99, 0x99, 0x99, 0xe9, 0x3f};
  EXPECT_EQ(memcmp(image + 4 + 256, threshold, 8), 0);
  EXPECT_EQ(image[4 + 372], 60);
  EXPECT_EQ(ZEL_Camera_Config_Check_Image(image, sizeof(image)), 1);
  // One flipped bit inside the record is enough for the checksum to refuse the image.
  image[4 + 100] ^= 1;
  EXPECT_EQ(ZEL_Camera_Config_Check_Image(image, sizeof(image)), 0);
  EXPECT_EQ(ZEL_Camera_Config_Check_Image(image, sizeof(image) - 1), 0);
}

TEST_F(CameraConfigTest, FileRoundTripAndFallbacks) {
  ZEL_Camera_Config_Set_File_Length(180);
  ASSERT_EQ(ZEL_Camera_Config_Save_File(), 1);
  ZEL_Camera_Config_Set_Default();
  EXPECT_EQ(ZEL_Camera_Config_Load_File(), 1);
  EXPECT_EQ(ZEL_Camera_Config_Get_File_Length(), 180);

  // A camera value out of range: defaults, written back.
  ZEL_Camera_Config_Set_Camera_Size(3, 4096, 720);
  // The bad width is saved without complaint; the range is checked on loading. The load then
  // answers 0 and the file length falls from 180 to the default 60. The second load answers 1
  // because the file now holds the defaults.
  ASSERT_EQ(ZEL_Camera_Config_Save_File(), 1);
  EXPECT_EQ(ZEL_Camera_Config_Load_File(), 0);
  EXPECT_EQ(ZEL_Camera_Config_Get_Width(3), 1280);
  EXPECT_EQ(ZEL_Camera_Config_Get_File_Length(), 60);
  EXPECT_EQ(ZEL_Camera_Config_Load_File(), 1);

  // A damaged image is replaced by the record in use.
  std::string damaged = root.read_file(kZelConfigFile);
  damaged[10] ^= 0x40;
  root.write_file(kZelConfigFile, damaged);
  // Set after the file was damaged, so 90 exists only in memory. Reading 90 after the failed load
  // shows that the record in use was kept, not the default 60.
  ZEL_Camera_Config_Set_File_Length(90);
  EXPECT_EQ(ZEL_Camera_Config_Load_File(), 0);
  EXPECT_EQ(ZEL_Camera_Config_Get_File_Length(), 90);
  EXPECT_EQ(ZEL_Camera_Config_Load_File(), 1);
}

TEST_F(CameraConfigTest, MotionRecordsFollowTheSetupValues) {
  ZEL_Motion_Setup s = ZEL_Motion_Setup_Get();
  s.front.pxl_thres = 20;
  s.rear.block_size_height = 16;
  ZEL_Motion_Setup_Set(s);
  EXPECT_EQ(motion_words(0)[2], 10);  // unchanged until applied
  ZEL_Camera_Config_Apply_Motion();
  EXPECT_EQ(motion_words(0), (std::vector<int32_t>{0, 1, 20, 32, 5, 2, 8, 8, 8}));
  // Camera 3 takes the rear values: its last word is now 16, while the front threshold of 20
  // leaves its 15 alone.
  EXPECT_EQ(motion_words(3), (std::vector<int32_t>{3, 1, 15, 35, 5, 2, 8, 8, 16}));
}

TEST_F(CameraConfigTest, OutOfRangeCamerasAndSettingsAreRefused) {
  EXPECT_EQ(ZEL_Camera_Config_Set_Frame_Rate(4, 10), 0);
  EXPECT_EQ(ZEL_Camera_Config_Get_Frame_Rate(-1), 0);
  EXPECT_FALSE(ZEL_Camera_Config_Set_Setting(244, 4));  // camera count only reads
  EXPECT_FALSE(ZEL_Camera_Config_Set_Setting(256, 4));  // the threshold is a double
  EXPECT_FALSE(ZEL_Camera_Config_Set_Setting(372, 4));
  EXPECT_EQ(ZEL_Camera_Config_Get_Camera_Count(), 2);
  EXPECT_TRUE(ZEL_Camera_Config_Set_Setting(284, 7));
  EXPECT_EQ(ZEL_Camera_Config_Get_Setting(284), 7);
}

TEST_F(CameraConfigTest, GettersReadWhileASetterWrites) {
  std::thread writer([] {
    for (int i = 0; i < 2000; i++) ZEL_Camera_Config_Set_Bitrate(0, i);
  });
  int32_t last = -1;
  for (int i = 0; i < 2000; i++) {
    int32_t v = ZEL_Camera_Config_Get_Bitrate(0);
    // Until the writer's first store the reader sees the default, which is larger than anything
    // written. After that the values only climb from 0 to 1999, so a smaller one than the last
    // would be a stale or torn read.
    if (v != 8388608) {
      EXPECT_GE(v, last);
      last = v;
    }
  }
  writer.join();
  EXPECT_EQ(ZEL_Camera_Config_Get_Bitrate(0), 1999);
}

}  // namespace
