#include "platform/zel_mixer.h"

#include <gtest/gtest.h>

#include "board/sound.h"
#include "tests/support/board_root.h"

namespace {

using MixerTest = zeltest::BoardRootTest;

TEST_F(MixerTest, Smoke) {
  EXPECT_EQ(ZEL_Audio_Mixer_Set_Default(), 0);
}

}  // namespace
