/*
 * Checks how the recorder decides whether a rear camera is attached, where 2 means attached and 1
 * means not. The answer comes from the sensor's sysfs attribute unless the status block's override
 * is set, in which case the block's channel count decides.
 */
#include "recorder/components/shared/zel_rear_attach.h"

#include <gtest/gtest.h>

#include "board/emu/sysfs.h"
#include "platform/zel_status_block.h"
#include "tests/support/board_root.h"

namespace {

class RearAttachTest : public zeltest::BoardRootTest {
 protected:
  // The block is a local of the test body, so the global pointer must not outlive it.
  void TearDown() override { ZEL_Camera_Status_Block = nullptr; }
};

TEST_F(RearAttachTest, FollowsTheSensorAttribute) {
  board::emu::sysfs()->remove(kZelRearSensorAttach);
  EXPECT_EQ(ZEL_ETC_Get_Rear_Camera_Attach(), 2);  // no attribute: taken as attached
  board::emu::sysfs()->set(kZelRearSensorAttach, "0\n");
  EXPECT_EQ(ZEL_ETC_Get_Rear_Camera_Attach(), 1);
  board::emu::sysfs()->set(kZelRearSensorAttach, "1\n");
  EXPECT_EQ(ZEL_ETC_Get_Rear_Camera_Attach(), 2);
}

TEST_F(RearAttachTest, TheControllersOverrideAnswersTheChannelCount) {
  // The sensor says "not attached" throughout, so an answer of 2 below can only come from the
  // block.
  board::emu::sysfs()->set(kZelRearSensorAttach, "0\n");
  ZelCameraStatusBlock block;
  zel_status_block_set_defaults(&block);
  ZEL_Camera_Status_Block = &block;
  EXPECT_EQ(ZEL_ETC_Get_Rear_Camera_Attach(), 1);  // override 0: the sensor decides
  block.camera_count_override = 1;
  block.rec_channel_count = 1;
  EXPECT_EQ(ZEL_ETC_Get_Rear_Camera_Attach(), 1);
  // The controller's word is bounded to what the graph records.
  for (int32_t written : {3, 100, 0, -1}) {
    // 3 and 100 are cut to 2; 0 and -1 are raised to 1.
    block.rec_channel_count = written;
    EXPECT_EQ(ZEL_ETC_Get_Rear_Camera_Attach(), written > 2 ? 2 : 1) << written;
  }
}

}  // namespace
