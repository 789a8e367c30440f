// The uevent hot-plug listener: takes the kernel's hot-plug messages, drops
// those that do not concern the recorder, turns the rest into an event code
// (1-27 a device left, 28-54 one arrived) and records the result in the
// hot-plug device table. It has no thread: the ETC thread opens it, polls it
// once per turn and closes it.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t kZelUeventBuffer = 1024;  // offered to the kernel per message
constexpr uint32_t kZelUeventGroups = 0x11;
constexpr int kZelUeventPollMs = 10;

// Clears the listener and opens the socket; the descriptor, or 0 when it
// cannot be opened.
int ZEL_Camera_Hotplug_Open();
void ZEL_Camera_Hotplug_Close();
// Waits up to 10 ms for one message: 0 nothing (or dropped), 1 arrival, 2 removal.
int ZEL_Camera_Hotplug_Poll();
// The last reported event code and the device index it stands for.
int ZEL_Camera_Hotplug_Get_Event_Code();
int ZEL_Camera_Hotplug_Device_Of(int code);

// The steps of a poll, on one header text ("action@devpath"); exposed so that
// the rules can be checked without a socket.
int ZEL_Camera_Hotplug_Filter(const char* header);  // 1 accept, 0 reject
void ZEL_Camera_Hotplug_Parse_Block(const char* header);
void ZEL_Camera_Hotplug_Apply(int code);
int ZEL_Camera_Hotplug_Get_Current_Code();
void ZEL_Camera_Hotplug_Set_Current_Code(int code);

// Messages dropped unread: sent by a process other than the kernel, or
// malformed (empty, no "action@path" header).
int ZEL_Camera_Hotplug_Get_Forged_Count();
int ZEL_Camera_Hotplug_Get_Malformed_Count();
