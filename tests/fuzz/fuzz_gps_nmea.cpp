// Arbitrary serial bytes through the NMEA parser, in chunks as the port
// hands them over. Whatever the bytes, every accepted sentence leaves the
// record with values a receiver can send (hemisphere letters, a status of A
// or V, a real time of day and date, finite numbers in their ranges), and
// the result does not depend on where the stream was cut into chunks.
//
// Input: one byte of chunk size (1 + byte), then the stream. Seeds in
// corpus/fuzz_gps_nmea/ are hand-written receiver output.
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <cstdint>

#include "recorder/app/zel_gps_nmea.h"

namespace {

struct Run {
  ZEL_GPS_Nmea_Parser parser;
  GpsRecord record;
  unsigned accepted = 0;
  unsigned finished = 0;
};

void check(bool ok) {
  if (!ok) abort();
}

uint8_t sink(const ZEL_GPS_Nmea_Sentence* s, void* context) {
  auto* run = static_cast<Run*>(context);
  ++run->accepted;
  uint8_t status = zel_gps_nmea_apply(s, &run->record);
  const GpsRecord& r = run->record;
  check(r.status == 0 || r.status == 'A' || r.status == 'V');
  check(r.ns == 0 || r.ns == 'N' || r.ns == 'S');
  check(r.ew == 0 || r.ew == 'E' || r.ew == 'W');
  check(std::isfinite(r.latitude) && r.latitude >= 0 && r.latitude <= 9000);
  check(std::isfinite(r.longitude) && r.longitude >= 0 && r.longitude <= 18000);
  check(std::isfinite(r.altitude) && std::isfinite(r.speed) && r.speed >= 0);
  check(r.hour >= 0 && r.hour < 24 && r.minute >= 0 && r.minute < 60 && r.second >= 0 && r.second <= 60);
  check(r.fraction >= 0);
  check(r.year == 0 ||
        (r.year >= 2000 && r.year <= 2099 && r.month >= 1 && r.month <= 12 && r.day >= 1 && r.day <= 31));
  check(r.satellites >= 0 && r.satellites <= 255);
  if (r.status == 'A' && s->kind == ZEL_GPS_NMEA_RMC) check(r.year != 0 && r.ns != 0 && r.ew != 0);
  return status;
}

void feed(Run* run, const uint8_t* data, size_t size, size_t chunk) {
  zel_gps_nmea_reset(&run->parser);
  memset(&run->record, 0, sizeof run->record);
  for (size_t at = 0; at < size; at += chunk) {
    size_t n = size - at < chunk ? size - at : chunk;
    if (zel_gps_nmea_feed(&run->parser, data + at, n, sink, run) != 0) ++run->finished;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0];
  static Run whole, split;
  feed(&whole, data + 1, size - 1, size);
  feed(&split, data + 1, size - 1, chunk);
  check(whole.accepted == split.accepted);
  check(memcmp(&whole.record, &split.record, sizeof whole.record) == 0);
  return 0;
}
