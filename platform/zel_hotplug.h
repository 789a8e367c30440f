// The table of hot-plugged and optional devices kept by the uevent listener.
// Indexes: 1-6 SATA partitions, 7-12 and 13-18 partitions on the two USB OTG
// ports, 19-21 mmcblk0 (the SD card) to mmcblk2, 22 "bdi/0:", 23 cifs,
// 25 USB gadget, 26 rear camera, 27 GPS module.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr int kZelHotplugDevices = 28;
constexpr int kZelHotplugPatterns = 5;
constexpr size_t kZelHotplugText = 1024;

struct ZEL_Hotplug_Device {
  char name[kZelHotplugText];
  char path[kZelHotplugText];
  int32_t state;
  int32_t status;  // 0 absent, 1 present
};

using ZEL_Hotplug_Callback = void (*)(int index, int status);

// Clears the table; the callback is stored only when one is given.
void ZEL_Hotplug_Table_Init(ZEL_Hotplug_Callback callback);

// Indexes outside 0-27 are ignored: setters do nothing, getters answer 0 or "".
void ZEL_Hotplug_Dev_Set_Status(int index, int status);
int ZEL_Hotplug_Dev_Get_Status(int index);
void ZEL_Hotplug_Dev_Set_State(int index, int state);
int ZEL_Hotplug_Dev_Get_State(int index);
// The length copied; -1 (field left empty) for a text of 1024 characters or
// more, which the field cannot hold.
int ZEL_Hotplug_Dev_Set_Name(int index, const char* text);
int ZEL_Hotplug_Dev_Set_Path(int index, const char* text);
void ZEL_Hotplug_Dev_Clear_Name(int index);
void ZEL_Hotplug_Dev_Clear_Path(int index);
const char* ZEL_Hotplug_Dev_Get_Name(int index);
const char* ZEL_Hotplug_Dev_Get_Path(int index);

void ZEL_Hotplug_Set_Event(int code);
int ZEL_Hotplug_Get_Event(void);

// Pattern entries 0-4 (1-4 classify); others are ignored.
void ZEL_Hotplug_Set_Pattern_Used(int entry, int flag);
int ZEL_Hotplug_Set_Pattern(int entry, const char* text);
const char* ZEL_Hotplug_Get_Pattern(int entry);
int ZEL_Hotplug_Count_Patterns(void);
// 1-4: the first of pattern entries 1-4 occurring in text; else 5.
int ZEL_Hotplug_Classify_Path(const char* text);
