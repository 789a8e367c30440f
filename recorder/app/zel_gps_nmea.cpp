/*
 * Cuts a byte stream into NMEA sentences, checks and parses them, and moves accepted values into a
 * GPS record. zel_gps_nmea_feed drives the work: it collects the bytes between '$' and the line
 * feed, tests the checksum, has the fields parsed and hands the result to the caller's sink, from
 * which zel_gps_nmea_apply can update a record. All state lives in the caller's parser, which must
 * be reset before the first chunk. The field parsers share one rule: an empty field reads 0, and
 * false refuses the whole sentence.
 */
#include "recorder/app/zel_gps_nmea.h"

#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string_view>

namespace {

constexpr size_t kMaxFields = 32;  // more than any sentence read here has

// The fields of a sentence after its kind, up to the '*'.
struct Fields {
  // Views into the sentence text, not copies: they hold only as long as that buffer is unchanged.
  std::string_view field[kMaxFields];
  size_t count = 0;
  bool too_long = false;

  // An index past the last field gives an empty view, which the field parsers read as 0. Optional
  // trailing fields need no separate test.
  std::string_view operator[](size_t i) const { return i < count ? field[i] : std::string_view(); }
};

bool split_fields(const char* sentence, size_t length, Fields* out) {
  std::string_view s(sentence, length);
  size_t star = s.find('*');
  // A '*' before position 6 would make the length in the next line wrap below zero.
  if (star == std::string_view::npos || star < 6) return false;
  // For "GPGSV,1,1,00*79" the star is at 12, so the body is the six characters "1,1,00" and splits
  // into three fields. An empty body still counts as one empty field.
  std::string_view body = s.substr(6, star - 6);  // after "GPxxx,"
  size_t pos = 0;
  for (;;) {
    size_t comma = body.find(',', pos);
    std::string_view f = body.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (f.size() >= ZEL_GPS_NMEA_FIELD_SIZE) out->too_long = true;
    if (out->count < kMaxFields) out->field[out->count] = f;
    // Counts on past the array while storing stops at kMaxFields; the count is cut back after the
    // loop, so indexing stays inside.
    ++out->count;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (out->count > kMaxFields) out->count = kMaxFields;  // trailing extras are not read
  return !out->too_long;
}

bool all_digits(std::string_view f) {
  if (f.empty()) return false;
  for (char c : f)
    if (c < '0' || c > '9') return false;
  return true;
}

// The caller has checked that there are only digits and at most nine of them: 999999999 still fits
// an int32_t.
int32_t digits_value(std::string_view f) {
  int32_t v = 0;
  for (char c : f) v = v * 10 + (c - '0');
  return v;
}

// An integer field: empty reads 0; otherwise an optional '-' and at most
// nine digits, inside [lo, hi].
bool parse_int(std::string_view f, int32_t lo, int32_t hi, int32_t* out) {
  *out = 0;
  if (f.empty()) return true;
  bool negative = f.front() == '-';
  if (negative) f.remove_prefix(1);
  // A lone '-' is refused here too, because all_digits is false for the empty rest.
  if (!all_digits(f) || f.size() > 9) return false;
  int32_t v = digits_value(f);
  if (negative) v = -v;
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A real field: empty reads 0; otherwise a plain decimal number (optional
// sign, digits, at most one point, at least one digit) inside [lo, hi].
// Exponents, hexadecimal forms, "inf" and "nan" are not NMEA and refused.
bool parse_real(std::string_view f, double lo, double hi, double* out) {
  *out = 0;
  if (f.empty()) return true;
  size_t i = (f.front() == '-' || f.front() == '+') ? 1 : 0;
  bool digit = false, point = false;
  for (; i < f.size(); ++i) {
    if (f[i] >= '0' && f[i] <= '9') {
      digit = true;
    } else if (f[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // Refuses a lone sign or point; "5." and ".5" both pass.
  if (!digit) return false;
  char buf[ZEL_GPS_NMEA_FIELD_SIZE];
  // The view has no terminator of its own, and strtod needs one to stop at the end of the field.
  memcpy(buf, f.data(), f.size());  // the field is shorter than the buffer
  buf[f.size()] = '\0';
  double v = strtod(buf, nullptr);
  if (!std::isfinite(v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A one-character field: empty reads 0; otherwise one of the allowed bytes.
bool parse_char(std::string_view f, const char* allowed, uint8_t* out) {
  *out = 0;
  if (f.empty()) return true;
  // strchr also finds the terminator of the allowed list, so a zero byte has to be refused before
  // it is called.
  if (f.size() != 1 || f.front() == '\0' || strchr(allowed, f.front()) == nullptr) return false;
  *out = static_cast<uint8_t>(f.front());
  return true;
}

// hhmmss with an optional fraction of one to nine digits.
bool parse_time(std::string_view f, ZEL_GPS_Nmea_Time* out) {
  *out = {};
  if (f.empty()) return true;
  if (f.size() < 6 || !all_digits(f.substr(0, 6))) return false;
  int32_t fraction = 0;
  if (f.size() > 6) {
    // With exactly seven characters, as in "123519.", the rest is empty and the fraction stays 0.
    std::string_view rest = f.substr(7);
    if (f[6] != '.' || rest.size() > 9 || (!rest.empty() && !all_digits(rest))) return false;
    // The digits are kept as a whole number without their scale: ".5" and ".05" both give 5, ".50"
    // gives 50.
    if (!rest.empty()) fraction = digits_value(rest);
  }
  ZEL_GPS_Nmea_Time t{digits_value(f.substr(0, 2)), digits_value(f.substr(2, 2)), digits_value(f.substr(4, 2)),
                      fraction};
  if (t.hour > 23 || t.minute > 59 || t.second > 60) return false;  // 60: a leap second
  *out = t;
  return true;
}

bool leap_year(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// ddmmyy naming a real day.
bool parse_date(std::string_view f, int32_t* day, int32_t* month, int32_t* year) {
  *day = *month = *year = 0;
  if (f.empty()) return true;
  if (f.size() != 6 || !all_digits(f)) return false;
  static const int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int32_t d = digits_value(f.substr(0, 2)), m = digits_value(f.substr(2, 2)), y = 2000 + digits_value(f.substr(4, 2));
  // Checked before the month is used as an index into kDays.
  if (m < 1 || m > 12) return false;
  // 290224 is day 29 of month 2 in 2024, where the limit is 28 + 1, and passes; 290223 meets a
  // limit of 28 and is refused.
  int32_t dim = kDays[m - 1] + (m == 2 && leap_year(y) ? 1 : 0);
  if (d < 1 || d > dim) return false;
  *day = d;
  *month = m;
  *year = y;
  return true;
}

// ddmm.mmmm (degree_limit 90) or dddmm.mmmm (180) read as a number, with
// minutes below 60.
bool parse_angle(std::string_view f, double degree_limit, double* out) {
  // The result stays in the degrees-and-minutes form and is not converted to degrees. A latitude
  // may reach 9000, which is 90 degrees and no minutes.
  if (!parse_real(f, 0.0, degree_limit * 100.0, out)) return false;
  // For 4807.038 the floor gives 48, leaving 7.038 minutes; 4860.0 leaves 60 and is refused.
  double minutes = *out - 100.0 * std::floor(*out / 100.0);
  if (minutes >= 60.0) return false;
  return true;
}

bool parse_gga(const Fields& f, ZEL_GPS_Nmea_GGA* g) {
  if (f.count < 14) return false;
  // The chain stops at the first refused field with the earlier ones already written, so the
  // output means nothing when this returns false.
  return parse_time(f[0], &g->time) && parse_angle(f[1], 90, &g->latitude) && parse_char(f[2], "NS", &g->ns) &&
         parse_angle(f[3], 180, &g->longitude) && parse_char(f[4], "EW", &g->ew) &&
         parse_int(f[5], 0, 9, &g->quality) && parse_int(f[6], 0, 99, &g->satellites_used) &&
         parse_real(f[7], 0, 100, &g->hdop) && parse_real(f[8], -10000, 1000000, &g->altitude) &&
         parse_char(f[9], "M", &g->altitude_unit) && parse_real(f[10], -10000, 10000, &g->geoid_separation) &&
         parse_char(f[11], "M", &g->geoid_unit) && parse_real(f[12], 0, 100000, &g->differential_age) &&
         parse_int(f[13], 0, 9999, &g->differential_station);
}

bool parse_gsv(const Fields& f, ZEL_GPS_Nmea_GSV* g) {
  if (f.count < 3) return false;
  if (!parse_int(f[0], 0, 99, &g->messages) || !parse_int(f[1], 0, 99, &g->message_number) ||
      !parse_int(f[2], 0, 255, &g->in_view))
    return false;
  for (size_t i = 0; i < 4; ++i) {
    auto& s = g->satellite[i];
    // Four fields per satellite follow the three leading ones: the slots start at 3, 7, 11 and 15.
    // A sentence with fewer satellites passes, its unused slots reading 0.
    size_t b = 3 + 4 * i;
    if (!parse_int(f[b], 0, 999, &s.number) || !parse_int(f[b + 1], -90, 90, &s.elevation) ||
        !parse_int(f[b + 2], 0, 359, &s.azimuth) || !parse_int(f[b + 3], 0, 99, &s.snr))
      return false;
  }
  return true;
}

bool parse_rmc(const Fields& f, ZEL_GPS_Nmea_RMC* r) {
  if (f.count < 11) return false;  // the mode field came later to NMEA
  if (!(parse_time(f[0], &r->time) && parse_char(f[1], "AV", &r->status) && parse_angle(f[2], 90, &r->latitude) &&
        parse_char(f[3], "NS", &r->ns) && parse_angle(f[4], 180, &r->longitude) && parse_char(f[5], "EW", &r->ew) &&
        parse_real(f[6], 0, 10000, &r->speed) && parse_real(f[7], 0, 360, &r->course) &&
        parse_date(f[8], &r->day, &r->month, &r->year) && parse_real(f[9], 0, 180, &r->variation) &&
        parse_char(f[10], "EW", &r->variation_direction) && parse_char(f[11], "ABCDEFGHIJKLMNOPQRSTUVWXYZ", &r->mode)))
    return false;
  // A valid fix without its position, time or date is incomplete.
  if (r->status == 'A' &&
      (f[0].empty() || f[2].empty() || f[3].empty() || f[4].empty() || f[5].empty() || f[8].empty()))
    return false;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// All zero is the starting state: no '$' seen, nothing collected and no kind counted towards a
// set.
void zel_gps_nmea_reset(ZEL_GPS_Nmea_Parser* parser) { memset(parser, 0, sizeof *parser); }

bool zel_gps_nmea_checksum_ok(const char* sentence, size_t length) {
  const void* found = memchr(sentence, '*', length);
  if (found == nullptr) return false;
  size_t star = static_cast<size_t>(static_cast<const char*>(found) - sentence);
  // Exactly two characters must follow the star. The feed has already removed a carriage return,
  // which would otherwise count as a third.
  if (length - star - 1 != 2) return false;
  int hi = hex_value(sentence[star + 1]), lo = hex_value(sentence[star + 2]);
  if (hi < 0 || lo < 0) return false;
  uint8_t sum = 0;
  for (size_t i = 0; i < star; ++i) sum ^= static_cast<uint8_t>(sentence[i]);
  // For "GPGSV,1,1,00*79" the bytes before the star XOR to hexadecimal 79, and the digits give 7
  // << 4 | 9, the same value.
  return sum == (hi << 4 | lo);
}

ZEL_GPS_Nmea_Kind zel_gps_nmea_kind(const char* sentence, size_t length) {
  // The length test comes first, so the comma test and the five-byte compares stay inside the
  // sentence. Only the GP prefix is known: "GNRMC," counts as other.
  if (length <= 5 || sentence[5] != ',') return ZEL_GPS_NMEA_OTHER;
  if (memcmp(sentence, "GPGGA", 5) == 0) return ZEL_GPS_NMEA_GGA;
  if (memcmp(sentence, "GPGSV", 5) == 0) return ZEL_GPS_NMEA_GSV;
  if (memcmp(sentence, "GPRMC", 5) == 0) return ZEL_GPS_NMEA_RMC;
  return ZEL_GPS_NMEA_OTHER;
}

bool zel_gps_nmea_parse_fields(const char* sentence, size_t length, ZEL_GPS_Nmea_Sentence* out) {
  memset(out, 0, sizeof *out);
  out->kind = zel_gps_nmea_kind(sentence, length);
  // Other kinds are accepted with nothing but the kind set, so they still reach the sink.
  if (out->kind == ZEL_GPS_NMEA_OTHER) return true;
  Fields f;
  if (!split_fields(sentence, length, &f)) return false;
  switch (out->kind) {
    case ZEL_GPS_NMEA_GGA: return parse_gga(f, &out->gga);
    case ZEL_GPS_NMEA_GSV: return parse_gsv(f, &out->gsv);
    default: return parse_rmc(f, &out->rmc);
  }
}

uint8_t zel_gps_nmea_apply(const ZEL_GPS_Nmea_Sentence* s, GpsRecord* record) {
  switch (s->kind) {
    case ZEL_GPS_NMEA_GGA: record->altitude = s->gga.altitude; break;
    case ZEL_GPS_NMEA_GSV: record->satellites = s->gsv.in_view; break;
    case ZEL_GPS_NMEA_RMC: {
      const ZEL_GPS_Nmea_RMC& r = s->rmc;
      record->status = r.status;
      record->speed = r.speed;
      record->hour = r.time.hour;
      record->minute = r.time.minute;
      record->second = r.time.second;
      record->fraction = r.time.fraction;
      record->year = r.year;
      record->month = r.month;
      record->day = r.day;
      // Without a valid fix the last position stays in the record, while status, speed, time and
      // date are overwritten, with 0 where the fields were empty.
      if (r.status == 'A') {
        record->latitude = r.latitude;
        record->longitude = r.longitude;
        record->ns = r.ns;
        record->ew = r.ew;
      }
      break;
    }
    default: break;
  }
  return record->status;
}

uint8_t zel_gps_nmea_feed(ZEL_GPS_Nmea_Parser* p, const uint8_t* data, size_t length, ZEL_GPS_Nmea_Sink sink,
                          void* context) {
  uint8_t result = 0;
  ZEL_GPS_Nmea_Assembler& a = p->assembler;
  for (size_t i = 0; i < length; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '$') {
      // A new sentence starts here, whatever came before it: line noise
      // before a '$' costs only the broken sentence, not the next good one.
      a.started = 1;
      a.overflow = 0;
      a.collected = 0;
      continue;
    }
    if (c == '\r') continue;
    if (c != '\n') {
      if (!a.started) continue;  // bytes outside a sentence
      // One byte is kept for the terminator, so a sentence holds at most 1023 characters. Further
      // bytes only mark the overflow until a line feed or a new '$'.
      if (a.collected < ZEL_GPS_NMEA_SENTENCE_SIZE - 1) {
        a.sentence[a.collected++] = c;
      } else {
        a.overflow = 1;
      }
      continue;
    }
    if (!a.started) continue;
    a.started = 0;
    // Saved before the flag is cleared, so the state is ready for the next sentence whichever
    // check drops this one.
    const bool overflow = a.overflow != 0;
    a.overflow = 0;
    a.length = a.collected;
    a.collected = 0;
    a.sentence[a.length] = '\0';
    if (overflow || !zel_gps_nmea_checksum_ok(a.sentence, a.length)) continue;
    if (!zel_gps_nmea_parse_fields(a.sentence, a.length, &p->sentence)) continue;
    // The kind is the index into seen; ZEL_GPS_NMEA_OTHER is 3 and would fall outside its three
    // entries.
    if (p->sentence.kind != ZEL_GPS_NMEA_OTHER) p->seen[p->sentence.kind] = 1;
    uint8_t status = sink != nullptr ? sink(&p->sentence, context) : 0;
    // The order of the kinds does not matter and repeats are harmless. After GGA and RMC the first
    // GSV of several finishes the set, and the remaining ones already count towards the next.
    if (p->seen[0] && p->seen[1] && p->seen[2]) {
      p->seen[0] = p->seen[1] = p->seen[2] = 0;
      // A later set in the same chunk replaces this value, so the caller gets the status of the
      // last one finished.
      result = status;
    }
  }
  return result;
}
