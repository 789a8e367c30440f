// NMEA 0183 sentences of the GPS receiver: the assembler that cuts the serial
// byte stream into sentences, the checksum, the field parser of the GGA, GSV
// and RMC sentences, and the move of a parsed sentence into the GpsRecord.
//
// Nothing here touches a device, a clock or shared state: the GPS thread
// hands in the bytes it read and gets each accepted sentence back through a
// callback, so the parser can be fed any bytes at all (and is fuzzed).
//
// A sentence is accepted whole or not at all. It is dropped when it is longer
// than its buffer, fails its checksum, lacks a field of its kind, has a field
// longer than the field buffer, or holds a value that is not a number where
// one belongs or lies out of its range (an hour of 24, a month of 13, a
// latitude past 90 degrees, a hemisphere other than N/S or E/W, a status
// other than A/V, ...). Empty fields are allowed where NMEA allows them
// (a receiver without a fix sends RMC with status V and no position): they
// read as 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "media/record/qrx/sensor_records.h"

constexpr size_t ZEL_GPS_NMEA_SENTENCE_SIZE = 1024;  // the sentence buffer
constexpr size_t ZEL_GPS_NMEA_FIELD_SIZE = 100;      // the field buffer (99 characters)

enum ZEL_GPS_Nmea_Kind : int32_t {
  ZEL_GPS_NMEA_GGA = 0,
  ZEL_GPS_NMEA_GSV = 1,
  ZEL_GPS_NMEA_RMC = 2,
  ZEL_GPS_NMEA_OTHER = 3,
};

// hhmmss[.f...] of a time field.
struct ZEL_GPS_Nmea_Time {
  int32_t hour, minute, second, fraction;
};

struct ZEL_GPS_Nmea_GGA {
  ZEL_GPS_Nmea_Time time;
  double latitude;
  uint8_t ns;
  double longitude;
  uint8_t ew;
  int32_t quality;
  int32_t satellites_used;
  double hdop;
  double altitude;
  uint8_t altitude_unit;
  double geoid_separation;
  uint8_t geoid_unit;
  double differential_age;
  int32_t differential_station;
};

struct ZEL_GPS_Nmea_GSV {
  int32_t messages;
  int32_t message_number;
  int32_t in_view;
  struct {
    int32_t number, elevation, azimuth, snr;
  } satellite[4];
};

struct ZEL_GPS_Nmea_RMC {
  ZEL_GPS_Nmea_Time time;
  uint8_t status;  // 'A', 'V', or 0 when the field was empty
  double latitude;
  uint8_t ns;
  double longitude;
  uint8_t ew;
  double speed;  // knots
  double course;
  int32_t day, month, year;  // year 2000 + yy
  double variation;
  uint8_t variation_direction;
  uint8_t mode;
};

// One parsed sentence, cleared before each.
struct ZEL_GPS_Nmea_Sentence {
  int32_t kind;  // ZEL_GPS_Nmea_Kind
  ZEL_GPS_Nmea_GGA gga;
  ZEL_GPS_Nmea_GSV gsv;
  ZEL_GPS_Nmea_RMC rmc;
};

// The assembler's state, kept across chunks: a partial sentence waits for
// the rest of it in the next chunk.
struct ZEL_GPS_Nmea_Assembler {
  int32_t started;   // a '$' was seen
  int32_t overflow;  // the current sentence outgrew the buffer: dropped at its end
  size_t collected;
  size_t length;  // of the completed sentence
  char sentence[ZEL_GPS_NMEA_SENTENCE_SIZE];
};

struct ZEL_GPS_Nmea_Parser {
  ZEL_GPS_Nmea_Assembler assembler;
  ZEL_GPS_Nmea_Sentence sentence;
  uint8_t seen[3];  // GGA, GSV, RMC since the last finished set
};

// Called for each accepted sentence (any kind, other included); returns the
// record's RMC status byte after the sentence was applied.
typedef uint8_t (*ZEL_GPS_Nmea_Sink)(const ZEL_GPS_Nmea_Sentence* sentence, void* context);

void zel_gps_nmea_reset(ZEL_GPS_Nmea_Parser* parser);
// Feeds one chunk. Returns the status byte the sink gave for the sentence
// that finished a set of GGA, GSV and RMC during this chunk ('A', 'V', or 0
// for an empty status field); 0 when no set was finished.
uint8_t zel_gps_nmea_feed(ZEL_GPS_Nmea_Parser* parser, const uint8_t* data, size_t length, ZEL_GPS_Nmea_Sink sink,
                          void* context);

// The checksum of a sentence without its '$': the XOR of the bytes before
// the '*' equals the two hexadecimal digits (either case) that end it.
bool zel_gps_nmea_checksum_ok(const char* sentence, size_t length);
ZEL_GPS_Nmea_Kind zel_gps_nmea_kind(const char* sentence, size_t length);
// Parses the fields of a sentence of a known kind; false drops it.
bool zel_gps_nmea_parse_fields(const char* sentence, size_t length, ZEL_GPS_Nmea_Sentence* out);

// Moves an accepted sentence into the record: GGA the altitude, GSV the
// satellites in view, RMC the status, speed, time and date, and with status
// 'A' the position. Returns the record's status byte.
uint8_t zel_gps_nmea_apply(const ZEL_GPS_Nmea_Sentence* sentence, GpsRecord* record);
