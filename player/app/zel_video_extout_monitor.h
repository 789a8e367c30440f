// The external-output monitor's calls beside its start and stop.
#pragma once

#include <stdint.h>

// Acts on a plug change: in the framebuffer output mode, posts the output
// mode and size (the LCD's 800 x 480 when unplugged, or for a reported 0 x 0).
void ZEL_Video_Dec_ExtOut_Hotplug(int32_t plugged);
// The plug state last acted upon.
int32_t ZEL_Video_Dec_ExtOut_Get_Plugged();
// Tests shorten the 100 ms poll period.
void ZEL_Video_Dec_ExtOut_Set_Poll_Ms(int32_t ms);
