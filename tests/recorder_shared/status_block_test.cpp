/*
 * Checks the status block shared with the controller: defaults at fixed byte offsets, bounded text
 * copies, and typed access to single fields. The access helpers work through a global pointer to
 * the block, which the fixture sets and clears; one test runs without a block.
 */
#include "platform/zel_status_block.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

struct AttachedBlock : ::testing::Test {
  ZelCameraStatusBlock block;
  void SetUp() override {
    // Filled with a nonzero pattern first, so that a zero found later was written by the defaults
    // and not left over.
    memset(&block, 0x5a, sizeof(block));
    zel_status_block_set_defaults(&block);
    ZEL_Camera_Status_Block = &block;
  }
  void TearDown() override { ZEL_Camera_Status_Block = nullptr; }
};

TEST_F(AttachedBlock, DefaultsAtTheirOffsets) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&block);
  struct {
    size_t offset;
    int32_t value;
  } words[] = {{0, 86}, {8, 2}, {12, 3}, {20, 8}, {164, 1}, {176, 1}, {268, 1}, {4, 0}, {284, 0}};
  for (auto w : words) {
    int32_t v;
    memcpy(&v, b + w.offset, 4);
    EXPECT_EQ(v, w.value) << w.offset;
  }
  for (size_t i = 32; i < 160; i++) EXPECT_EQ(b[i], 0) << i;
}

TEST_F(AttachedBlock, TextsAreCutToTheirFieldAndTheCaller) {
  std::string long_path(300, 'p');
  zel_status_set_text(block.rec_path, long_path.c_str());
  // 300 characters are cut to 127, which leaves room for the terminator.
  EXPECT_EQ(strlen(block.rec_path), 127u);
  EXPECT_EQ(block.preview_selector, 0);  // nothing past the field

  memset(block.version3, 'v', sizeof(block.version3));  // no terminator in the field
  char out[64];
  zel_status_copy_text(block.version3, out, sizeof(out));
  // The copy stops at the field's 16 bytes and adds its own terminator.
  EXPECT_EQ(std::string(out), std::string(16, 'v'));
  char small[4];
  zel_status_copy_text(block.version3, small, sizeof(small));
  // Four bytes hold three characters and the terminator.
  EXPECT_EQ(std::string(small), "vvv");
}

TEST(StatusBlock, WithoutABlockAccessIsSkipped) {
  ZEL_Camera_Status_Block = nullptr;
  // With no block a load returns the caller's fallback, a store is dropped and an increment
  // answers 0.
  EXPECT_EQ(zel_status_load(&ZelCameraStatusBlock::rec_channel_count, -7), -7);
  zel_status_store(&ZelCameraStatusBlock::rec_channel_count, 1);
  EXPECT_EQ(zel_status_increment(&ZelCameraStatusBlock::osd_frame_count), 0);
}

TEST_F(AttachedBlock, WordAccess) {
  zel_status_store(&ZelCameraStatusBlock::voltage, 12.5);
  EXPECT_DOUBLE_EQ(zel_status_load(&ZelCameraStatusBlock::voltage), 12.5);
  // The increment returns the new value, so the first one on a zeroed counter gives 1.
  EXPECT_EQ(zel_status_increment(&ZelCameraStatusBlock::osd_frame_count), 1);
  EXPECT_EQ(zel_status_increment(&ZelCameraStatusBlock::osd_frame_count), 2);
}

}  // namespace
