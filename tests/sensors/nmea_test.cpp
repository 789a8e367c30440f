// The NMEA parser on its own: sentence assembly across chunks, checksums,
// fields, the sets of GGA, GSV and RMC, and the sentences it must drop whole.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "board/emu/gps_receiver.h"
#include "recorder/app/zel_gps_nmea.h"

namespace {

using board::emu::GpsReceiver;

// Drives the NMEA parser with built sentences and checks what lands in a GpsRecord. Bytes go in
// through feed; the parser calls sink for a sentence it accepts, and sink counts it and applies it
// to the record the test then reads. Parser state and record last across feeds, so a test can
// split a sentence or a set over calls, while a fresh Feeder starts from nothing.
// GpsReceiver::sentence adds the framing and checksum, so a test can break the frame or a field
// separately.
struct Feeder {
  ZEL_GPS_Nmea_Parser parser;
  GpsRecord record;
  int accepted = 0;

  Feeder() {
    zel_gps_nmea_reset(&parser);
    // The tests of dropped sentences compare fields with 0 to show that nothing was written;
    // without this they would read indeterminate values.
    memset(&record, 0, sizeof record);
  }
  static uint8_t sink(const ZEL_GPS_Nmea_Sentence* s, void* self) {
    auto* f = static_cast<Feeder*>(self);
    // Counted before applying, so a sentence that fills nothing still adds one; that tells it
    // apart from a sentence the parser dropped.
    ++f->accepted;
    return zel_gps_nmea_apply(s, &f->record);
  }
  // Returns 0 while no set is finished, else the status letter of the finished set. The parser
  // hands this back to sink as self, which is how a static callback finds its Feeder.
  uint8_t feed(const std::string& bytes) {
    return zel_gps_nmea_feed(&parser, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), sink, this);
  }
};

// Degrees and minutes run together: 3733.9900 is 37 degrees 33.99 minutes, and the record keeps
// the number 3733.99. The date is day, month, year, so 070113 is 7 January 2013.
const std::string kRmc = "GPRMC,203000.50,A,3733.9900,N,12658.6800,E,12.5,45.0,070113,,,A";
const std::string kGga = "GPGGA,203000.50,3733.9900,N,12658.6800,E,1,08,0.9,38.5,M,19.6,M,,";
const std::string kGsv = "GPGSV,1,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45";

TEST(NmeaTest, ARmcSplitOverTwoChunksAtAnyByteIsParsedOnce) {
  const std::string text = GpsReceiver::sentence(kRmc);
  // The cuts at 0 and at text.size() leave one chunk empty, so a feed of no bytes must neither
  // lose nor repeat the sentence.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Feeder f;
    f.feed(text.substr(0, cut));
    f.feed(text.substr(cut));
    EXPECT_EQ(f.accepted, 1) << "cut at " << cut;
    EXPECT_EQ(f.record.status, 'A');
    EXPECT_DOUBLE_EQ(f.record.latitude, 3733.99);
  }
}

TEST(NmeaTest, RmcFieldsFillTheRecordAndASetReturnsItsStatus) {
  Feeder f;
  EXPECT_EQ(f.feed(GpsReceiver::sentence(kGga) + GpsReceiver::sentence(kGsv)), 0);  // set not finished
  // The GGA and GSV came in the feed before, so the parser must remember them between calls for
  // this RMC to finish the set.
  EXPECT_EQ(f.feed(GpsReceiver::sentence(kRmc)), 'A');
  EXPECT_DOUBLE_EQ(f.record.latitude, 3733.99);
  EXPECT_DOUBLE_EQ(f.record.longitude, 12658.68);
  EXPECT_EQ(f.record.ns, 'N');
  EXPECT_EQ(f.record.ew, 'E');
  EXPECT_DOUBLE_EQ(f.record.speed, 12.5);
  // Altitude comes from the earlier GGA; an RMC has none, so applying it must leave this value
  // alone.
  EXPECT_DOUBLE_EQ(f.record.altitude, 38.5);
  EXPECT_EQ(f.record.satellites, 8);
  EXPECT_EQ(f.record.hour, 20);
  EXPECT_EQ(f.record.minute, 30);
  EXPECT_EQ(f.record.second, 0);
  EXPECT_EQ(f.record.fraction, 50);
  EXPECT_EQ(f.record.day, 7);
  EXPECT_EQ(f.record.month, 1);
  EXPECT_EQ(f.record.year, 2013);
  EXPECT_EQ(f.record.speed2, 0.0);
  EXPECT_EQ(f.record.unused, 0u);

  // Status V: the position stays, the status and the time change, and the
  // finished set reports V.
  EXPECT_EQ(f.feed(GpsReceiver::sentence(kGga) + GpsReceiver::sentence(kGsv) +
                   GpsReceiver::sentence("GPRMC,203001,V,,,,,,,070113,,,N")),
            'V');
  EXPECT_EQ(f.record.status, 'V');
  EXPECT_EQ(f.record.second, 1);
  EXPECT_EQ(f.record.fraction, 0);  // no fraction written
  EXPECT_DOUBLE_EQ(f.record.latitude, 3733.99);
  EXPECT_EQ(f.record.ns, 'N');
}

TEST(NmeaTest, WithoutGsvNoSetIsEverFinished) {
  Feeder f;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.feed(GpsReceiver::sentence(kGga) + GpsReceiver::sentence(kRmc)), 0);
  // Two sentences in each of five rounds were accepted, so the zeros above come from the
  // unfinished set, not from dropped sentences.
  EXPECT_EQ(f.accepted, 10);
}

TEST(NmeaTest, ChecksumDigitsMayBeLowerCase) {
  // Find a sentence whose checksum has a letter digit, then write it in lower case.
  for (int speed = 0; speed < 100; ++speed) {
    std::string text = GpsReceiver::sentence("GPRMC,203000,A,3733.9900,N,12658.6800,E," + std::to_string(speed) +
                                             ".0,45.0,070113,,,A");
    size_t star = text.find('*');
    if (!isalpha(static_cast<unsigned char>(text[star + 1])) && !isalpha(static_cast<unsigned char>(text[star + 2])))
      continue;
    // Starts at the asterisk because the checksum covers the characters before it: lowering the
    // body as well would change the sum.
    for (size_t i = star; i < text.size(); ++i) text[i] = static_cast<char>(tolower(text[i]));
    Feeder f;
    f.feed(text);
    EXPECT_EQ(f.accepted, 1) << text;
    return;
  }
  FAIL() << "no sentence with a letter in its checksum";
}

// Each of these reaches the parser as a whole sentence and must change nothing.
TEST(NmeaTest, ASentenceWithAnyFaultIsDroppedWhole) {
  // Ends in two checksum digits, CR and LF, so cutting four characters and adding 00 and a line
  // end replaces only the digits.
  const std::string good = GpsReceiver::sentence(kRmc);
  // Gives a faulty body a checksum that matches it, so the drop has to come from the field or
  // length checks.
  auto with_sum = [](const std::string& body) { return GpsReceiver::sentence(body); };
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"bad checksum", good.substr(0, good.size() - 4) + "00\r\n"},
      {"no asterisk", "$" + kRmc + "\r\n"},
      {"one checksum digit", "$" + kRmc + "*5\r\n"},
      {"checksum digits not hexadecimal", "$" + kRmc + "*G1\r\n"},
      {"a field of 100 characters",
       with_sum("GPRMC,203000.50,A,3733.9900,N,12658.6800,E,12.5," + std::string(100, '4') + ",070113,,,A")},
      {"missing fields", with_sum("GPRMC,203000.50,A,3733.9900,N,12658.6800,E,12.5")},
      {"valid fix without position", with_sum("GPRMC,203000.50,A,,,,,12.5,45.0,070113,,,A")},
      {"valid fix without date", with_sum("GPRMC,203000.50,A,3733.9900,N,12658.6800,E,12.5,45.0,,,,A")},
      {"hour 24", with_sum("GPRMC,243000.50,A,3733.9900,N,12658.6800,E,12.5,45.0,070113,,,A")},
      {"minute 60", with_sum("GPRMC,206000,A,3733.9900,N,12658.6800,E,12.5,45.0,070113,,,A")},
      {"time of five digits", with_sum("GPRMC,20300,A,3733.9900,N,12658.6800,E,12.5,45.0,070113,,,A")},
      {"month 13", with_sum("GPRMC,203000,A,3733.9900,N,12658.6800,E,12.5,45.0,071313,,,A")},
      {"29 February of a common year", with_sum("GPRMC,203000,A,3733.9900,N,12658.6800,E,12.5,45.0,290213,,,A")},
      {"latitude past 90 degrees", with_sum("GPRMC,203000,A,9100.0000,N,12658.6800,E,12.5,45.0,070113,,,A")},
      {"latitude minutes 60", with_sum("GPRMC,203000,A,3760.0000,N,12658.6800,E,12.5,45.0,070113,,,A")},
      {"longitude past 180 degrees", with_sum("GPRMC,203000,A,3733.9900,N,18100.0000,E,12.5,45.0,070113,,,A")},
      {"hemisphere X", with_sum("GPRMC,203000,A,3733.9900,X,12658.6800,E,12.5,45.0,070113,,,A")},
      {"status X", with_sum("GPRMC,203000,X,3733.9900,N,12658.6800,E,12.5,45.0,070113,,,A")},
      {"speed with an exponent", with_sum("GPRMC,203000,A,3733.9900,N,12658.6800,E,1e3,45.0,070113,,,A")},
      {"speed nan", with_sum("GPRMC,203000,A,3733.9900,N,12658.6800,E,nan,45.0,070113,,,A")},
      {"negative speed", with_sum("GPRMC,203000,A,3733.9900,N,12658.6800,E,-1.0,45.0,070113,,,A")},
      {"latitude with trailing text", with_sum("GPRMC,203000,A,3733.99x,N,12658.6800,E,12.5,45.0,070113,,,A")},
      {"sentence longer than its buffer",
       with_sum("GPRMC,203000.50,A,3733.9900,N,12658.6800,E,12.5,45.0,070113,,,A," + std::string(1100, '1'))},
  };
  for (const Case& c : cases) {
    // A new Feeder for each case keeps the good sentence of one case from filling the record of
    // the next.
    Feeder f;
    f.feed(c.text);
    EXPECT_EQ(f.accepted, 0) << c.what;
    EXPECT_EQ(f.record.status, 0) << c.what;
    EXPECT_EQ(f.record.latitude, 0.0) << c.what;
    // The parser is ready for the next good sentence at once.
    f.feed(good);
    EXPECT_EQ(f.accepted, 1) << c.what;
  }
}

TEST(NmeaTest, GgaAndGsvWithAFaultChangeNothingEither) {
  // The checksums match here too; the faults are an altitude of abc, a GGA ending at its altitude,
  // a GSV without its satellite count, and a count of x8.
  const std::string cases[] = {
      GpsReceiver::sentence("GPGGA,203000.50,3733.9900,N,12658.6800,E,1,08,0.9,abc,M,19.6,M,,"),
      GpsReceiver::sentence("GPGGA,203000.50,3733.9900,N,12658.6800,E,1,08,0.9,38.5"),
      GpsReceiver::sentence("GPGSV,1,1"),
      GpsReceiver::sentence("GPGSV,1,1,x8"),
  };
  for (const std::string& text : cases) {
    Feeder f;
    f.feed(text);
    EXPECT_EQ(f.accepted, 0) << text;
    EXPECT_EQ(f.record.altitude, 0.0);
    EXPECT_EQ(f.record.satellites, 0);
  }
}

TEST(NmeaTest, NoiseBeforeADollarCostsOnlyTheBrokenSentence) {
  Feeder f;
  // A sentence cut off by line noise, then a good one without a newline between.
  f.feed("$GPRMC,2030##\x01\xff garbage $" + kRmc + "*" + GpsReceiver::sentence(kRmc).substr(kRmc.size() + 2));
  EXPECT_EQ(f.accepted, 1);
  // Bytes outside any sentence are not kept for the next one.
  f.feed("junk between sentences" + GpsReceiver::sentence(kGga));
  EXPECT_EQ(f.accepted, 2);
}

TEST(NmeaTest, OtherKindsAreAcceptedButFillNothing) {
  Feeder f;
  // GPGG is one letter short of GPGGA and must not be taken for it; the satellite numbers listed
  // in the GSA must not reach the satellite count.
  f.feed(GpsReceiver::sentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1") + GpsReceiver::sentence("GPGG"));
  EXPECT_EQ(f.accepted, 2);
  EXPECT_EQ(f.record.status, 0);
  EXPECT_EQ(f.record.satellites, 0);
}

}  // namespace
