// The G-sensor sample and the GPS record as they travel with the camera
// frames and are written, byte for byte, into the store's sensor packets.
// The player reads them back, so their layout is fixed (little-endian).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

static_assert(std::endian::native == std::endian::little, "recordings are little-endian");

struct GSensorSample {
  double x;  // acceleration in G (raw count times the sensor's scale)
  double y;
  double z;
  uint32_t spare[2];  // the driver record's spare words, copied unchanged
  int32_t tv_sec;     // time of the sample (driver), seconds since 1970
  int32_t tv_usec;    // microseconds within that second
};
static_assert(sizeof(GSensorSample) == 40 && std::is_standard_layout_v<GSensorSample>);
static_assert(offsetof(GSensorSample, tv_sec) == 32);

struct GpsRecord {
  double latitude;   // ddmm.mmmm as a number
  double longitude;  // dddmm.mmmm as a number
  double altitude;
  double speed;   // knots
  double speed2;  // not filled by the parser
  int32_t satellites;
  uint8_t ns;      // 'N' or 'S'
  uint8_t ew;      // 'E' or 'W'
  uint8_t status;  // 'A' valid, 'V' void, 0 before the first RMC
  uint8_t pad;
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t fraction;  // digits after the decimal point of the time
  int32_t year;
  int32_t month;
  int32_t day;
  int32_t sys_sec;  // system time at the last accepted sentence
  int32_t sys_usec;
  uint32_t unused;
};
static_assert(sizeof(GpsRecord) == 88 && std::is_standard_layout_v<GpsRecord>);
static_assert(offsetof(GpsRecord, ns) == 44 && offsetof(GpsRecord, hour) == 48 && offsetof(GpsRecord, unused) == 84);
