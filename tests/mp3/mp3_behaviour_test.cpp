// The decoder entry's behaviour: framing, resynchronisation, the rate lock,
// the reservoir, damaged side information and the output records.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "media/audio/mp3/mp3_dec.h"
#include "tests/mp3/mp3_test_util.h"
#include "tests/mp3/mp3_writer.h"

namespace {

using namespace mp3test;

// A frame of writer content: a few loud low lines, the same each time.
mp3w_frame tone_frame(int32_t version, int32_t rate_index, int32_t mode) {
  mp3w_frame f;
  f.version = version;
  f.rate_index = rate_index;
  f.mode = mode;
  for (auto& gr : f.gr)
    for (auto& g : gr)
      for (int32_t i = 0; i < 40; i++) g.q[i] = (i % 5) - 2;
  return f;
}

std::vector<uint8_t> stream(int32_t frames, int32_t version = 1, int32_t rate_index = 0, int32_t mode = 1) {
  std::vector<uint8_t> s;
  for (int32_t i = 0; i < frames; i++) EXPECT_TRUE(mp3w_write_frame(tone_frame(version, rate_index, mode), &s));
  return s;
}

// Sets n bits at bit position `pos` of a byte string (most significant first).
void put_bits(std::vector<uint8_t>& b, size_t pos, int32_t n, uint32_t v) {
  for (int32_t i = 0; i < n; i++, pos++) {
    uint8_t m = static_cast<uint8_t>(0x80 >> (pos & 7));
    if ((v >> (n - 1 - i)) & 1)
      b[pos >> 3] |= m;
    else
      b[pos >> 3] &= static_cast<uint8_t>(~m);
  }
}

uint32_t read_bits(const std::vector<uint8_t>& b, size_t pos, int32_t n) {
  uint32_t v = 0;
  for (int32_t i = 0; i < n; i++, pos++) v = (v << 1) | ((b[pos >> 3] >> (7 - (pos & 7))) & 1);
  return v;
}

bool all_zero(const int16_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

TEST(Mp3Entry, CreatesReportsAndRefusesWhatItCannot) {
  Records r(44100, 2);
  ASSERT_EQ(r.create(), 0);
  ASSERT_NE(r.handle, nullptr);
  EXPECT_EQ(r.out.bits_per_sample, 16);
  EXPECT_EQ(r.out.offset[0], 0);
  EXPECT_EQ(r.out.offset[1], 2);
  EXPECT_EQ(r.out.samples, 1152);
  EXPECT_EQ(r.out.sample_rate, 44100);
  EXPECT_EQ(mp3_dec_entry(2, &r.handle, nullptr, nullptr), -3);
  EXPECT_EQ(mp3_dec_entry(ADEC_FLUSH, &r.handle, nullptr, nullptr), 0);

  void* none = nullptr;
  EXPECT_EQ(mp3_dec_entry(ADEC_DECODE, &none, &r.in, &r.out), -1);
  EXPECT_EQ(mp3_dec_entry(ADEC_CLOSE, &none, nullptr, nullptr), -1);
  EXPECT_EQ(mp3_dec_entry(ADEC_FLUSH, &none, nullptr, nullptr), -1);

  Records bare;
  bare.init.fill = nullptr;
  EXPECT_EQ(bare.create(), -1);
  EXPECT_EQ(bare.handle, nullptr);
}

TEST(Mp3Entry, DecodesOneFramePerCallAndHandsBackTheRest) {
  std::vector<uint8_t> s = stream(3);
  Records r;
  ASSERT_EQ(r.create(), 0);
  ASSERT_EQ(r.decode(s.data(), static_cast<int32_t>(s.size())), 0);
  EXPECT_EQ(r.in.data, s.data() + s.size() / 3);
  EXPECT_EQ(r.in.bytes_left, static_cast<int32_t>(2 * s.size() / 3));
  EXPECT_EQ(r.out.samples, 1152);
  EXPECT_EQ(r.out.channels, 2);
  EXPECT_FALSE(all_zero(r.buffer.data(), 2304));
}

TEST(Mp3Entry, SkipsALayer2FrameByteByByte) {
  std::vector<uint8_t> s = stream(2);
  Decoded plain = decode_all(s);
  // A Layer II header (MPEG-1, 128 kbit/s, 44.1 kHz) and its frame of noise.
  std::vector<uint8_t> with = {0xFF, 0xFD, 0x90, 0x00};
  for (int32_t i = 0; i < 413; i++) with.push_back(static_cast<uint8_t>(i * 7));
  with.insert(with.end(), s.begin(), s.end());
  Decoded d = decode_all(with);
  EXPECT_EQ(d.frames, 2);
  EXPECT_EQ(d.pcm, plain.pcm);
}

TEST(Mp3Entry, ACutFrameWaitsForTheRestWithoutASecondSearch) {
  std::vector<uint8_t> s = stream(1);
  std::vector<uint8_t> junk = {0x00, 0x11, 0x22};
  std::vector<uint8_t> in = junk;
  in.insert(in.end(), s.begin(), s.end());
  Records r;
  ASSERT_EQ(r.create(), 0);
  const int32_t first = 100;
  EXPECT_EQ(r.decode(in.data(), first), ADEC_ERR_NEED_MORE);
  EXPECT_EQ(r.in.bytes_left, first - 3 - 4) << "junk and header consumed";
  // The rest: what was handed back plus the remaining bytes.
  EXPECT_EQ(r.decode(r.in.data, static_cast<int32_t>(in.size()) - 7), 0);
  EXPECT_EQ(r.in.bytes_left, 0);
  Decoded whole = decode_all(s);
  EXPECT_EQ(std::vector<int16_t>(r.buffer.begin(), r.buffer.begin() + 2304), whole.pcm);
}

TEST(Mp3Entry, AnotherRateIsALockViolationOnlyAfterThreeFrames) {
  struct Row {
    int32_t before;  // frames at 44.1 kHz before the 48 kHz one
    int32_t frames;  // frames decoded
    int32_t last_rate;
  };
  for (Row row : {Row{3, 4, 44100}, Row{2, 4, 44100}}) {
    std::vector<uint8_t> s = stream(row.before);
    std::vector<uint8_t> f48 = stream(1, 1, 1);
    s.insert(s.end(), f48.begin(), f48.end());
    std::vector<uint8_t> tail = stream(1);
    s.insert(s.end(), tail.begin(), tail.end());
    Records r;
    ASSERT_EQ(r.create(), 0);
    const uint8_t* p = s.data();
    int32_t left = static_cast<int32_t>(s.size());
    std::vector<int32_t> rates;
    while (left > 4) {
      int32_t res = r.decode(p, left);
      if (r.in.data == p) break;
      p = r.in.data;
      left = r.in.bytes_left;
      if (res == 0) rates.push_back(r.out.sample_rate);
    }
    if (row.before == 3) {
      EXPECT_EQ(rates, (std::vector<int32_t>{44100, 44100, 44100, 44100})) << "the 48 kHz header is skipped";
    } else {
      EXPECT_EQ(rates, (std::vector<int32_t>{44100, 44100, 48000, 44100})) << "not yet settled: it relocks";
    }
  }
}

TEST(Mp3Entry, AFrameReachingBeforeTheReservoirIsDroppedAndDecodingGoesOn) {
  std::vector<uint8_t> s = stream(2);
  put_bits(s, 32, 9, 100);  // main-data offset of the first frame
  Records r;
  ASSERT_EQ(r.create(), 0);
  const int32_t one = static_cast<int32_t>(s.size() / 2);
  EXPECT_EQ(r.decode(s.data(), one), ADEC_ERR_DROPPED);
  EXPECT_EQ(r.decode(s.data() + one, one), 0);
  // After a flush the same holds for a frame that reaches back.
  std::vector<uint8_t> t = stream(1);
  put_bits(t, 32, 9, 10);
  EXPECT_EQ(mp3_dec_entry(ADEC_FLUSH, &r.handle, nullptr, nullptr), 0);
  EXPECT_EQ(r.decode(t.data(), one), ADEC_ERR_DROPPED);
  // The entry goes on to the next frame within one call.
  std::vector<uint8_t> u = t;
  std::vector<uint8_t> good = stream(1);
  u.insert(u.end(), good.begin(), good.end());
  EXPECT_EQ(mp3_dec_entry(ADEC_FLUSH, &r.handle, nullptr, nullptr), 0);
  EXPECT_EQ(r.decode(u.data(), static_cast<int32_t>(u.size())), 0);
  EXPECT_EQ(r.in.bytes_left, 0);
}

TEST(Mp3Entry, DamagedSideInformationSilencesOnlyItsGranule) {
  // Bit positions in MPEG-1 joint-stereo side information: granule g,
  // channel c starts at 32 + 20 + 59 * (2g + c).
  auto field = [](int32_t g, int32_t c) { return 32 + 20 + 59 * static_cast<size_t>(2 * g + c); };
  struct Row {
    const char* what;
    size_t pos;
    int32_t bits;
    uint32_t value;
  };
  const Row rows[] = {
      {"regions past the last band", field(0, 0) + 12 + 9 + 8 + 4 + 1 + 15, 7, 0x7F},  // region counts 15 and 7
      {"part 2 and 3 beyond the main data", field(1, 1), 12, 4095},
      {"big values above 288", field(0, 0) + 12, 9, 511},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> s = stream(3);
    put_bits(s, row.pos, row.bits, row.value);
    Decoded d = decode_all(s);
    EXPECT_EQ(d.frames, 3) << row.what;
    EXPECT_EQ(d.failures + d.dropped, 0) << row.what;
    Decoded clean = decode_all(stream(3));
    ASSERT_EQ(d.pcm.size(), clean.pcm.size());
    if (row.value == 0x7F) {
      // Granule 0 of channel 0 is silent (left samples of the first 576 slots).
      bool silent = true, clean_silent = true;
      for (size_t i = 0; i < 576; i++) {
        silent = silent && d.pcm[2 * i] == 0;
        clean_silent = clean_silent && clean.pcm[2 * i] == 0;
      }
      EXPECT_TRUE(silent) << row.what;
      EXPECT_FALSE(clean_silent);
    }
    // The last frame decodes as it would have without the damage.
    const size_t last = 2 * 2304;
    EXPECT_TRUE(std::equal(d.pcm.begin() + last + 1152, d.pcm.end(), clean.pcm.begin() + last + 1152)) << row.what;
  }
}

TEST(Mp3Entry, AGranuleWhoseCodesRunPastItsEndLeavesTheNextWhereTheSideInformationPutsIt) {
  // Frame 0: granule 0 of channel 0 declared 64 bits shorter than its codes
  // (its decoding runs past its end), channel 1's 64 bits longer, so granule
  // 1 starts where it really is. From the last slots of frame 1's first
  // granule on (the IMDCT overlap and the synthesis ring then hold only
  // granules decoded from their own bits) the output is the clean one.
  std::vector<uint8_t> s = stream(2);
  const size_t ch0 = 32 + 20, ch1 = ch0 + 59;  // part 2 and 3 lengths of granule 0
  put_bits(s, ch0, 12, read_bits(s, ch0, 12) - 64);
  put_bits(s, ch1, 12, read_bits(s, ch1, 12) + 64);
  Decoded d = decode_all(s);
  Decoded clean = decode_all(stream(2));
  EXPECT_EQ(d.frames, 2);
  ASSERT_EQ(d.pcm.size(), clean.pcm.size());
  const size_t from = 2 * (1152 + 15 * 32);
  EXPECT_TRUE(std::equal(d.pcm.begin() + from, d.pcm.end(), clean.pcm.begin() + from));
}

TEST(Mp3Entry, ACrcWordIsSkippedNotChecked) {
  std::vector<uint8_t> s = stream(2);
  const size_t n = s.size() / 2;
  std::vector<uint8_t> crc;
  for (size_t f = 0; f < 2; f++) {
    std::vector<uint8_t> frame(s.begin() + static_cast<long>(f * n), s.begin() + static_cast<long>((f + 1) * n));
    ASSERT_TRUE(all_zero(reinterpret_cast<const int16_t*>(&frame[n - 2]), 1)) << "the writer leaves room";
    frame[1] &= 0xFE;                               // protected
    frame.insert(frame.begin() + 4, {0xDE, 0xAD});  // a wrong CRC
    frame.resize(n);
    crc.insert(crc.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(decode_all(crc).pcm, decode_all(s).pcm);
}

TEST(Mp3Entry, AMonoFrameWritesOnlyTheLeftPosition) {
  std::vector<uint8_t> s = stream(1, 1, 0, 3);
  Records r(44100, 2);
  r.out.interleave = 0;
  ASSERT_EQ(r.create(), 0);
  std::vector<int16_t> left(1152, 0x5555), right(1152, 0x5555);
  r.out.pcm[0] = left.data();
  r.out.pcm[1] = right.data();
  r.out.pcm_capacity = 1152 * 2;
  r.in.data = s.data();
  r.in.bytes_left = static_cast<int32_t>(s.size());
  ASSERT_EQ(mp3_dec_entry(ADEC_DECODE, &r.handle, &r.in, &r.out), 0);
  EXPECT_EQ(r.out.channels, 1);
  EXPECT_EQ(r.out.samples, 1152);
  EXPECT_NE(left, std::vector<int16_t>(1152, 0x5555));
  EXPECT_EQ(right, std::vector<int16_t>(1152, 0x5555));
}

TEST(Mp3Entry, RefusesWhatTheOutputCannotTake) {
  std::vector<uint8_t> s = stream(1);
  {
    Records r(44100, 1);  // a mono output for a stereo stream
    ASSERT_EQ(r.create(), 0);
    EXPECT_EQ(r.decode(s.data(), static_cast<int32_t>(s.size())), -3);
  }
  {
    Records r;
    ASSERT_EQ(r.create(), 0);
    r.buffer.resize(1000);
    EXPECT_EQ(r.decode(s.data(), static_cast<int32_t>(s.size())), ADEC_ERR_NO_ROOM);
    EXPECT_EQ(r.in.bytes_left, static_cast<int32_t>(s.size()) - 4) << "the frame stays";
    r.buffer.resize(2304);
    EXPECT_EQ(r.decode(r.in.data, r.in.bytes_left), 0);
  }
}

TEST(Mp3Entry, AFreeFormatStreamDecodesLikeItsFixedRateTwin) {
  std::vector<uint8_t> s = stream(4);
  std::vector<uint8_t> free_format = s;
  const size_t n = s.size() / 4;
  for (size_t f = 0; f < 4; f++) free_format[f * n + 2] &= 0x0F;  // bit-rate index 0
  Decoded fixed = decode_all(s);
  Decoded d = decode_all(free_format);
  EXPECT_EQ(d.failures + d.dropped, 0);
  // The last frame has no next header to measure by, but its length is known by then.
  EXPECT_EQ(d.frames, 4);
  EXPECT_EQ(d.pcm, fixed.pcm);
}

TEST(Mp3Entry, LowerRatesGive576SamplesPerFrame) {
  for (int32_t version : {0, 2}) {
    Decoded d = decode_all(stream(2, version, 0, 1));
    EXPECT_EQ(d.frames, 2);
    EXPECT_EQ(d.pcm.size(), 2u * 576 * 2);
    EXPECT_EQ(d.rate, version == 0 ? 22050 : 11025);
  }
}

}  // namespace
