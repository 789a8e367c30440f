/*
 * Tests the process-wide hotplug table: status, name and path for each device, the numbered
 * patterns that classify a device path, the current event and an optional status callback. The
 * table outlives each test, so a test calls ZEL_Hotplug_Table_Init before it relies on the
 * contents. Changes seen by the callback are collected in g_changes.
 */
#include "platform/zel_hotplug.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Nothing clears this between tests. That works because a single test installs on_change, and it
// checks that the list is empty beforehand.
std::vector<std::pair<int, int>> g_changes;
void on_change(int index, int status) { g_changes.emplace_back(index, status); }

TEST(HotplugTable, InitClearsEverything) {
  // Each kind of field gets a value first, so one that init skipped would show up below.
  ZEL_Hotplug_Dev_Set_Status(19, 1);
  ZEL_Hotplug_Dev_Set_Name(19, "mmcblk0");
  ZEL_Hotplug_Set_Pattern(2, "usb");
  ZEL_Hotplug_Set_Event(52);
  ZEL_Hotplug_Table_Init(nullptr);
  for (int i = 0; i < kZelHotplugDevices; ++i) {
    EXPECT_EQ(ZEL_Hotplug_Dev_Get_Status(i), 0);
    EXPECT_STREQ(ZEL_Hotplug_Dev_Get_Name(i), "");
    EXPECT_STREQ(ZEL_Hotplug_Dev_Get_Path(i), "");
  }
  for (int e = 0; e < kZelHotplugPatterns; ++e) EXPECT_STREQ(ZEL_Hotplug_Get_Pattern(e), "");
  EXPECT_EQ(ZEL_Hotplug_Get_Event(), 0);
}

TEST(HotplugTable, StatusChangesReachTheCallbackWhenOneIsGiven) {
  ZEL_Hotplug_Table_Init(nullptr);
  ZEL_Hotplug_Dev_Set_Status(27, 1);
  EXPECT_EQ(ZEL_Hotplug_Dev_Get_Status(27), 1);
  EXPECT_TRUE(g_changes.empty());

  ZEL_Hotplug_Table_Init(on_change);
  ZEL_Hotplug_Dev_Set_Status(26, 1);
  ZEL_Hotplug_Dev_Set_Status(26, 0);
  EXPECT_EQ(g_changes, (std::vector<std::pair<int, int>>{{26, 1}, {26, 0}}));
  ZEL_Hotplug_Table_Init(nullptr);  // a cleared table forgets the callback
  ZEL_Hotplug_Dev_Set_Status(26, 1);
  EXPECT_EQ(g_changes.size(), 2u);
}

TEST(HotplugTable, TextsAndIndexesStayInBounds) {
  ZEL_Hotplug_Table_Init(nullptr);
  std::string longest(kZelHotplugText - 1, 'n');
  EXPECT_EQ(ZEL_Hotplug_Dev_Set_Name(19, longest.c_str()), static_cast<int>(longest.size()));
  EXPECT_EQ(ZEL_Hotplug_Dev_Get_Name(19), longest);
  // One character more leaves no room for the terminator. The call returns -1 and the old name is
  // cleared, neither kept nor replaced by a cut one.
  EXPECT_EQ(ZEL_Hotplug_Dev_Set_Name(19, std::string(kZelHotplugText, 'm').c_str()), -1);
  EXPECT_STREQ(ZEL_Hotplug_Dev_Get_Name(19), "");
  EXPECT_EQ(ZEL_Hotplug_Dev_Set_Path(20, "/devices/platform/zel-sdhc1"), 27);
  ZEL_Hotplug_Dev_Clear_Path(20);
  EXPECT_STREQ(ZEL_Hotplug_Dev_Get_Path(20), "");

  // Index 27 is the last valid one, so 28 tests the exact upper edge.
  for (int bad : {-1, 28, 1000}) {
    ZEL_Hotplug_Dev_Set_Status(bad, 1);
    EXPECT_EQ(ZEL_Hotplug_Dev_Get_Status(bad), 0);
    EXPECT_EQ(ZEL_Hotplug_Dev_Set_Name(bad, "x"), -1);
    EXPECT_STREQ(ZEL_Hotplug_Dev_Get_Name(bad), "");
  }
  EXPECT_EQ(ZEL_Hotplug_Set_Pattern(5, "x"), -1);
  ZEL_Hotplug_Set_Pattern_Used(-1, 1);
}

TEST(HotplugTable, Classification) {
  ZEL_Hotplug_Table_Init(nullptr);
  EXPECT_EQ(ZEL_Hotplug_Classify_Path("/devices/platform/dwc_otg.0/usb1"), 1);  // empty patterns match all
  ZEL_Hotplug_Set_Pattern(2, "dwc_otg.0");
  // Pattern 1 is still empty and is tried before pattern 2, so the answer stays 1.
  EXPECT_EQ(ZEL_Hotplug_Classify_Path("/devices/platform/dwc_otg.0/usb1"), 1);
  ZEL_Hotplug_Set_Pattern(1, "ahci");
  ZEL_Hotplug_Set_Pattern(3, "dwc_otg.1");
  ZEL_Hotplug_Set_Pattern(4, "mmc");
  EXPECT_EQ(ZEL_Hotplug_Classify_Path("/devices/platform/dwc_otg.0/usb1"), 2);
  EXPECT_EQ(ZEL_Hotplug_Classify_Path("/devices/platform/zel-sdhc0/mmc_host/mmc0"), 4);
  // No pattern occurs in this path, which gives 5, one past the last pattern.
  EXPECT_EQ(ZEL_Hotplug_Classify_Path("/devices/virtual/bdi/0:16"), 5);

  EXPECT_EQ(ZEL_Hotplug_Count_Patterns(), 1);
  ZEL_Hotplug_Set_Pattern_Used(1, 1);
  ZEL_Hotplug_Set_Pattern_Used(2, 1);
  ZEL_Hotplug_Set_Pattern_Used(4, 1);
  // The result is one more than the run of used entries starting at 1: none gave 1, entries 1 and
  // 2 give 3. Entry 4 lies behind the gap and does not count.
  EXPECT_EQ(ZEL_Hotplug_Count_Patterns(), 3);  // entry 3 ends the run
}

}  // namespace
