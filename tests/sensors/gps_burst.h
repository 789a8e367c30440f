// What the GPS tests check of a record against the receiver's bursts: the
// burst that carried it (found by its time) and the values as written.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "board/emu/gps_receiver.h"
#include "media/record/qrx/sensor_records.h"

namespace zeltest {

inline const board::emu::GpsReceiver::Burst* burst_of(const std::vector<board::emu::GpsReceiver::Burst>& sent,
                                                      const GpsRecord& r) {
  for (const auto& b : sent) {
    if (b.hour == r.hour && b.minute == r.minute && b.second == r.second && b.day == r.day && b.month == r.month &&
        b.year == r.year)
      return &b;
  }
  return nullptr;
}

// A record of a burst with a fix holds its values as the receiver wrote them.
inline void expect_record_as_sent(const GpsRecord& r, const board::emu::GpsReceiver::Burst& b) {
  EXPECT_TRUE(b.fix);
  EXPECT_EQ(r.status, 'A');
  EXPECT_DOUBLE_EQ(r.latitude, b.latitude_nmea);
  EXPECT_DOUBLE_EQ(r.longitude, b.longitude_nmea);
  EXPECT_EQ(r.ns, b.ns);
  EXPECT_EQ(r.ew, b.ew);
  EXPECT_DOUBLE_EQ(r.speed, b.speed);
  EXPECT_DOUBLE_EQ(r.altitude, b.altitude);
  EXPECT_EQ(r.satellites, b.satellites);
}

}  // namespace zeltest
