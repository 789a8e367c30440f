// The acceleration sensor's driver interface (/dev/sensor): its ioctl
// requests and the 28-byte record a read delivers. Shared by the G-sensor
// module and the emulated sensor.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The driver's requests are plain numbers, not _IOR/_IOW codes.
constexpr unsigned long kGSensorIoctlGetType = 60025;       // i32 out: sensor kind
constexpr unsigned long kGSensorIoctlSetThreshold = 60024;  // i32 in: event threshold in counts
constexpr unsigned long kGSensorIoctlSetTimer = 60004;      // i32 in: sampling period in ms
constexpr unsigned long kGSensorIoctlCalibrate = 60008;     // three i32 in: X, Y, Z offsets
constexpr unsigned long kGSensorIoctlReadData = 60005;      // three i32 out: X, Y, Z now

// Sensor kinds the driver reports.
constexpr int32_t kGSensorKindBma150 = 1;
constexpr int32_t kGSensorKindMma7660 = 2;
constexpr int32_t kGSensorKindMma8452 = 3;
constexpr int32_t kGSensorKindDmard07 = 4;
constexpr int32_t kGSensorKindUnnamed = 8;

// One sample as the driver hands it out. A read returns the number of these
// records delivered (a count, not bytes).
struct GSensorRawSample {
  int32_t x;  // counts
  int32_t y;
  int32_t z;
  uint32_t spare[2];
  int32_t tv_sec;  // time of the sample, seconds since 1970
  int32_t tv_usec;
};
static_assert(sizeof(GSensorRawSample) == 28, "the driver's read record is 28 bytes");
static_assert(offsetof(GSensorRawSample, tv_sec) == 20);
