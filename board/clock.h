// Clock devices of the board: the baseband clock (/dev/zel-bb-clk) and the
// clock-control device (/dev/clockctrl) that gates the JPEG unit's clock.
#pragma once

namespace board::clock {

// /dev/zel-bb-clk: the mode ioctls take the value 0 as argument, the level
// ioctl takes the level itself (0..kBbLevels-1) as argument value.
constexpr unsigned long kBbClkMode0 = 0xD300;
constexpr unsigned long kBbClkMode1 = 0xD301;
constexpr unsigned long kBbClkSetLevel = 18;
constexpr int kBbLevels = 8;

// /dev/clockctrl: argument is a pointer to a zeroed int32 word.
constexpr unsigned long kClockJpuOff = 112;
constexpr unsigned long kClockJpuOn = 113;

}  // namespace board::clock
