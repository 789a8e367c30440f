// Behaviour of the decoder entry and the stream parser: creation results,
// fold-down and mono-to-stereo output, recovery after a corrupt frame, the
// limits on counts read from the stream, and the parser's framing.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>

#include "media/audio/aac/aac_tables.h"
#include "tests/aac/aac_test_util.h"

using namespace aactest;

namespace {

// ---------------------------------------------------------------- creation

TEST(AacCreate, RefusesWhatItCannotDecode) {
  struct row {
    int32_t format, rate, object_type, expect;
  } rows[] = {
      {0, 7350, 0, -2},                       // raw without a rate of the table
      {0, 12345, 0, -2}, {1, 44100, 22, -3},  // object type 22
      {0, 44100, 0, 0},  {1, 0, 0, 0},        // ADTS learns the rate from its headers
  };
  for (const row& r : rows) {
    decoder_setup s;
    s.format = r.format;
    s.rate = r.rate;
    s.object_type = r.object_type;
    decoder d(s);
    EXPECT_EQ(d.create_result, r.expect) << r.rate;
    EXPECT_EQ(d.handle != nullptr, r.expect == 0);
    if (r.expect == 0) {
      EXPECT_EQ(d.out.channels, 2);  // no channel count given
      EXPECT_EQ(d.out.samples, 1024);
      EXPECT_EQ(d.out.bits_per_sample, 16);
      EXPECT_EQ(aac_dec_entry(ADEC_CLOSE, &d.handle, nullptr, nullptr), 0);
      EXPECT_EQ(d.handle, nullptr);
    }
  }
  void* none = nullptr;
  EXPECT_EQ(aac_dec_entry(ADEC_DECODE, &none, nullptr, nullptr), -1);
  EXPECT_EQ(aac_dec_entry(ADEC_FLUSH, &none, nullptr, nullptr), -1);
  EXPECT_EQ(aac_dec_entry(ADEC_CLOSE, &none, nullptr, nullptr), -1);
  EXPECT_EQ(aac_dec_entry(2, &none, nullptr, nullptr), -3);
}

TEST(AacCreate, AudioSpecificConfig) {
  // LC, 24 kHz (index 6), stereo, 960-sample frames.
  const uint8_t lc960[] = {0x13, 0x14};
  aac_asc a;
  ASSERT_EQ(aac_dec_parse_asc(lc960, 2, &a), 0);
  EXPECT_EQ(a.object_type, 2);
  EXPECT_EQ(a.core_rate, 24000);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.frame_length, 960);
  // Explicit SBR: object 5, core 24 kHz, extension 48 kHz (index 3), then LC.
  const uint8_t sbr[] = {0x2B, 0x11, 0x88, 0x00};
  ASSERT_EQ(aac_dec_parse_asc(sbr, 4, &a), 0);
  EXPECT_EQ(a.core_rate, 24000);
  EXPECT_EQ(a.ext_rate, 48000);
  EXPECT_EQ(a.object_type, 2);
  // A one-byte configuration is ignored: the input record's rate holds.
  const uint8_t one[] = {0x12};
  decoder_setup s;
  s.format = 0;
  s.rate = 32000;
  s.channels = 1;
  s.config = one;
  s.config_len = 1;
  decoder d(s);
  EXPECT_EQ(d.create_result, 0);
  EXPECT_EQ(d.out.sample_rate, 32000);
  EXPECT_EQ(d.out.channels, 1);
}

// ------------------------------------------------------------------ output

TEST(AacOutput, FoldsFiveOneToStereoWithSaturation) {
  for (const char* name : {"s48k_51.adts", "s48k_51_loud.adts"}) {
    std::vector<uint8_t> file = read_file(fixture(name));
    decoder_setup s;
    s.stereo_output = 1;
    decoded got = decode_adts(file, s);
    std::vector<int16_t> ref6 = reference(fixture(name));
    ASSERT_EQ(got.channels, 2);
    ASSERT_EQ(got.pcm.size(), ref6.size() / 3);
    // Reference order L R C LFE SL SR; the LFE is not heard.
    std::vector<int16_t> ref(ref6.size() / 3);
    bool clipped = false;
    for (size_t i = 0; i < ref.size() / 2; i++) {
      const int16_t* f = &ref6[i * 6];
      double l = f[0] + (f[2] + f[4]) * 23170.0 / 32768.0;
      double r = f[1] + (f[2] + f[5]) * 23170.0 / 32768.0;
      clipped = clipped || l > 32767 || r > 32767 || l < -32768 || r < -32768;
      ref[2 * i] = (int16_t)std::clamp(std::lround(l), -32768L, 32767L);
      ref[2 * i + 1] = (int16_t)std::clamp(std::lround(r), -32768L, 32767L);
    }
    if (std::string(name).find("loud") != std::string::npos) {
      EXPECT_TRUE(clipped);
    }
    for (int ch = 0; ch < 2; ch++) EXPECT_GE(snr_db(ref, got.pcm, 2, ch), 55.0) << name << " " << ch;
  }
}

TEST(AacOutput, MonoToStereoWritesBothChannels) {
  std::vector<uint8_t> file = read_file(fixture("s8k_mono.adts"));
  decoded mono = decode_adts(file);
  decoder_setup s;
  s.mono_to_stereo = 1;
  decoded both = decode_adts(file, s);
  ASSERT_EQ(both.channels, 2);
  ASSERT_EQ(both.pcm.size(), 2 * mono.pcm.size());
  for (size_t i = 0; i < mono.pcm.size(); i++) {
    ASSERT_EQ(both.pcm[2 * i], mono.pcm[i]);
    ASSERT_EQ(both.pcm[2 * i + 1], mono.pcm[i]);
  }
}

TEST(AacOutput, RefusesABufferTooSmallForTheFrame) {
  std::vector<uint8_t> file = read_file(fixture("s44k_stereo.adts"));
  decoder d(decoder_setup{});
  d.in.data = file.data();
  d.in.bytes_left = (int32_t)file.size();
  d.out.pcm[0] = d.pcm.data();
  d.out.pcm_capacity = 1024 * 2 * 2 - 2;
  EXPECT_EQ(aac_dec_entry(ADEC_DECODE, &d.handle, &d.in, &d.out), ADEC_ERR_NO_ROOM);
}

// ---------------------------------------------------------------- recovery

// Every frame after a damaged one decodes, and the output is the
// reference again once the overlap of the damaged frame has passed.
TEST(AacRecovery, CorruptFramesFailAloneAndDecodingGoesOn) {
  std::vector<uint8_t> file = read_file(fixture("s44k_stereo.adts"));
  std::vector<int16_t> ref = reference(fixture("s44k_stereo.adts"));
  // Damage the payload of frames 10 and 30.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 7 <= file.size();) {
    starts.push_back(i);
    i += ((file[i + 3] & 3) << 11) | (file[i + 4] << 3) | (file[i + 5] >> 5);
  }
  ASSERT_GT(starts.size(), 40u);
  for (size_t f : {10, 30})
    for (size_t k = 9; k < 60; k++) file[starts[f] + k] ^= (uint8_t)(0x5A + k * 7);
  decoder d(decoder_setup{});
  const uint8_t* p = file.data();
  int32_t left = (int32_t)file.size();
  std::vector<int16_t> good;  // decoded frames 33 and after
  int frame = 0, failures = 0;
  while (left > 0) {
    std::vector<int16_t> pcm;
    int32_t r = d.decode(&p, &left, &pcm);
    if (r != 0) failures++;
    if (frame >= 33) good.insert(good.end(), pcm.begin(), pcm.end());
    frame++;
  }
  EXPECT_EQ(frame, (int)starts.size());  // one call per frame, whatever happened
  EXPECT_LE(failures, 2);
  std::vector<int16_t> tail(ref.begin() + 33 * 2048, ref.end());
  ASSERT_EQ(good.size(), tail.size());
  EXPECT_GE(snr_db(tail, good, 2, 0), 60.0);
  EXPECT_GE(snr_db(tail, good, 2, 1), 60.0);
}

TEST(AacRecovery, TruncatedAndGarbageInputFailsWithoutOutput) {
  std::vector<uint8_t> file = read_file(fixture("s44k_stereo.adts"));
  decoder d(decoder_setup{});
  // A frame cut short: the block runs out of bits.
  std::vector<uint8_t> cut(file.begin(), file.begin() + 120);
  const uint8_t* p = cut.data();
  int32_t left = (int32_t)cut.size();
  int32_t r = 0;
  while (left > 0 && r == 0) r = d.decode(&p, &left, nullptr);
  EXPECT_EQ(r, -5);
  // Bytes without a syncword are consumed whole.
  std::vector<uint8_t> noise(3000, 0x3C);
  p = noise.data();
  left = (int32_t)noise.size();
  EXPECT_EQ(d.decode(&p, &left, nullptr), -5);
  EXPECT_EQ(left, 0);
}

// ---------------------------------------------------- limits of the stream

// Writes raw data blocks bit by bit.
struct bit_writer {
  std::vector<uint8_t> bytes;
  int bit = 0;
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) {
      if (bit == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= (uint8_t)(0x80 >> bit);
      bit = (bit + 1) & 7;
    }
  }
  // The codeword of a spectral symbol of codebook cb, found in its
  // canonical order.
  void code(int cb, uint16_t symbol) {
    const aac_huff_info& info = ZL_huffTabSpecInfo[cb - 1];
    uint32_t c = 0;
    int idx = 0;
    for (int len = 1; len <= info.max_len; len++) {
      for (int k = 0; k < info.count[len - 1]; k++, idx++, c++) {
        if (ZL_huffTabSpec[info.offset + idx] == symbol) {
          put(c, len);
          return;
        }
      }
      c <<= 1;
    }
    ADD_FAILURE() << "no codeword";
  }
  // The scale-factor codeword of `delta`, found in its canonical order.
  void sf_code(int delta) {
    const aac_huff_info& info = ZL_huffTabScaleFactInfo;
    uint32_t c = 0;
    int idx = 0;
    for (int len = 1; len <= info.max_len; len++) {
      for (int k = 0; k < info.count[len - 1]; k++, idx++, c++) {
        if (ZL_huffTabScaleFact[idx] == delta) {
          put(c, len);
          return;
        }
      }
      c <<= 1;
    }
    ADD_FAILURE() << "no codeword";
  }
};

struct sce_options {
  int escape_ones = 0;   // > 0: the first value is an escape with this many 1-bits
  int pulse_start = -1;  // >= 0: one pulse from this band
  int pulse_offset = 0;
  int pulses = 1;
  int tns_order = 0;  // > 0: one TNS filter of this order
  int section_len = 1;
  int sf_rise = 0;  // > 0: this many bands, each scale factor 60 above the one before
};

// One single channel element at 44.1 kHz: max_sfb 1, codebook 11, the four
// values of band 0 as two pairs.
std::vector<uint8_t> make_sce(const sce_options& o) {
  bit_writer w;
  w.put(0, 3);    // SCE
  w.put(0, 4);    // tag
  w.put(120, 8);  // global gain
  w.put(0, 1);    // reserved
  w.put(0, 2);    // ONLY_LONG
  w.put(0, 1);    // sine
  if (o.sf_rise > 0) {
    // Only the scale factors matter: reading stops at the one out of range.
    w.put((uint32_t)o.sf_rise, 6);
    w.put(0, 1);
    w.put(11, 4);
    w.put((uint32_t)o.sf_rise, 5);
    for (int i = 0; i < o.sf_rise; i++) w.sf_code(60);
    w.put(0, 32);
    return w.bytes;
  }
  w.put(1, 6);   // max_sfb
  w.put(0, 1);   // no prediction
  w.put(11, 4);  // section codebook
  w.put((uint32_t)o.section_len, 5);
  w.put(0, 1);  // scale factor delta 0
  w.put(o.pulse_start >= 0, 1);
  if (o.pulse_start >= 0) {
    w.put((uint32_t)o.pulses - 1, 2);
    w.put((uint32_t)o.pulse_start, 6);
    for (int i = 0; i < o.pulses; i++) {
      w.put((uint32_t)o.pulse_offset, 5);
      w.put(3, 4);
    }
  }
  w.put(o.tns_order > 0, 1);
  if (o.tns_order > 0) {
    w.put(1, 2);  // one filter
    w.put(0, 1);  // coef_res
    w.put(1, 6);  // length
    w.put((uint32_t)o.tns_order, 5);
    w.put(0, 1);  // direction
    w.put(0, 1);  // compress
    for (int i = 0; i < o.tns_order; i++) w.put(1, 3);
  }
  w.put(0, 1);  // gain control
  if (o.escape_ones > 0) {
    w.code(11, (uint16_t)((16 << 6) | 0 | (1 << 12)));
    w.put(0, 1);  // sign
    for (int i = 0; i < o.escape_ones; i++) w.put(1, 1);
    w.put(0, 1);
    w.put(0, o.escape_ones + 4 > 31 ? 31 : o.escape_ones + 4);
  } else {
    w.code(11, (uint16_t)((1 << 6) | 0 | (1 << 12)));
    w.put(0, 1);
  }
  w.code(11, 0);
  w.put(7, 3);  // END
  return w.bytes;
}

TEST(AacLimits, CountsFromTheStreamAreBounded) {
  struct row {
    const char* what;
    sce_options o;
    int32_t expect;
  } rows[] = {
      {"plain block", {}, 0},
      {"largest escape (8191)", {.escape_ones = 8}, 0},
      {"escape past 13 bits", {.escape_ones = 9}, -57025},
      {"pulse inside the frame", {.pulse_start = 0, .pulse_offset = 2}, 0},
      {"pulse band past the bands", {.pulse_start = 63}, -57025},
      {"pulses past the frame", {.pulse_start = 48, .pulse_offset = 31, .pulses = 4}, -57025},
      {"TNS order 12", {.tns_order = 12}, 0},
      {"TNS order above 12", {.tns_order = 13}, -57008},
      {"section past max_sfb", {.section_len = 2}, -57024},
      {"scale factor past 1000 (120 + 15 x 60)", {.sf_rise = 15}, -57024},
  };
  decoder_setup s;
  s.format = 0;
  s.rate = 44100;
  s.channels = 1;
  decoder d(s);
  ASSERT_EQ(d.create_result, 0);
  std::vector<uint8_t> good = make_sce({});
  for (const row& r : rows) {
    std::vector<uint8_t> au = make_sce(r.o);
    const uint8_t* p = au.data();
    int32_t left = (int32_t)au.size();
    EXPECT_EQ(d.decode(&p, &left, nullptr), r.expect) << r.what;
    EXPECT_EQ(left, 0) << r.what;
    // The next block decodes.
    p = good.data();
    left = (int32_t)good.size();
    EXPECT_EQ(d.decode(&p, &left, nullptr), 0) << "after " << r.what;
  }
}

// -------------------------------------------------------------------- PNS

// Power in 24 bands of 2048-point Hann-windowed spectra over a whole
// channel, in dB.
std::vector<double> band_energy_db(const std::vector<int16_t>& pcm, int channels, int ch) {
  const int N = 2048;
  std::vector<double> bands(24, 1e-9);
  std::vector<std::complex<double>> x(N);
  for (size_t start = 0; (start + N) * channels <= pcm.size(); start += N / 2) {
    for (int i = 0; i < N; i++) x[i] = pcm[(start + i) * channels + ch] * (0.5 - 0.5 * std::cos(2 * M_PI * i / N));
    // Iterative radix-2 FFT.
    for (int i = 1, j = 0; i < N; i++) {
      int bit = N >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(x[i], x[j]);
    }
    for (int len = 2; len <= N; len <<= 1) {
      std::complex<double> wl = std::polar(1.0, -2 * M_PI / len);
      for (int i = 0; i < N; i += len) {
        std::complex<double> w = 1;
        for (int k = 0; k < len / 2; k++, w *= wl) {
          std::complex<double> a = x[i + k], b = x[i + k + len / 2] * w;
          x[i + k] = a + b;
          x[i + k + len / 2] = a - b;
        }
      }
    }
    for (int k = 8; k < N / 2; k++) bands[(int)(24 * std::log2((double)k / 8) / 7.0)] += std::norm(x[k]);
  }
  for (double& b : bands) b = 10 * std::log10(b);
  return bands;
}

TEST(AacPns, NoiseBandsCarryTheReferenceEnergy) {
  std::vector<uint8_t> file = read_file(fixture("s44k_pns.adts"));
  decoded got = decode_adts(file);
  std::vector<int16_t> ref = reference(fixture("s44k_pns.adts"));
  ASSERT_EQ(got.pcm.size(), ref.size());
  for (int ch = 0; ch < 2; ch++) {
    std::vector<double> a = band_energy_db(ref, 2, ch), b = band_energy_db(got.pcm, 2, ch);
    for (size_t i = 0; i < a.size(); i++) {
      if (a[i] < 60) continue;  // bands with next to nothing in them
      EXPECT_NEAR(b[i], a[i], 1.0) << "channel " << ch << " band " << i;
    }
  }
}

// ------------------------------------------------------------------ parser

TEST(AacParser, FramesAdtsInAnyChunking) {
  cdk_callback_t svc = services();
  std::vector<uint8_t> file = read_file(fixture("s12k_mono.adts"));
  int32_t rate = 0, chcfg = 0;
  void* probe = aac_parser_create(file.data(), (int32_t)file.size(), &rate, &chcfg, &svc);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(rate, 12000);
  EXPECT_EQ(chcfg, 1);
  EXPECT_EQ(aac_parser_get_type(probe), AAC_PARSER_TYPE_ADTS);
  EXPECT_EQ(aac_parser_free(probe), 0);

  // Payload bytes of the whole file, frame by frame.
  std::vector<uint8_t> expect;
  for (size_t i = 0; i + 7 <= file.size();) {
    int len = ((file[i + 3] & 3) << 11) | (file[i + 4] << 3) | (file[i + 5] >> 5);
    int hl = (file[i + 1] & 1) ? 7 : 9;
    expect.insert(expect.end(), file.begin() + i + hl, file.begin() + i + len);
    i += len;
  }
  // Garbage in front is skipped.
  std::vector<uint8_t> stream = {0x00, 0xFF, 0x12, 0x56, 0x00, 0xFF};
  stream.insert(stream.end(), file.begin(), file.end());
  for (size_t chunk : {7, 100, 4096}) {
    void* parser = aac_parser_create(nullptr, 0, nullptr, nullptr, &svc);
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(aac_parser_get_type(parser), AAC_PARSER_TYPE_UNKNOWN);
    std::vector<uint8_t> got;
    uint8_t* au;
    int32_t au_len;
    EXPECT_EQ(aac_parser_parse(parser, stream.data(), 7, &au, &au_len, 0), 0);  // 7 bytes: kept
    for (size_t off = 7;; off += chunk) {
      size_t n = off >= stream.size() ? 0 : std::min(chunk, stream.size() - off);
      int32_t r = aac_parser_parse(parser, stream.data() + (n ? off : 0), (int32_t)n, &au, &au_len, 0);
      ASSERT_GE(r, 0);
      EXPECT_EQ(r, au_len);
      got.insert(got.end(), au, au + au_len);
      if (n == 0 && r == 0) break;
    }
    EXPECT_EQ(aac_parser_get_type(parser), AAC_PARSER_TYPE_ADTS);
    EXPECT_EQ(got, expect) << "chunk " << chunk;
    aac_parser_free(parser);
  }
  EXPECT_EQ(aac_parser_parse(nullptr, nullptr, 0, nullptr, nullptr, 0), -1);
  EXPECT_EQ(aac_parser_free(nullptr), -1);
}

TEST(AacParser, LatmWithMoreThanTwoChannelsIsRefused) {
  // The transport's configuration reader takes mono and stereo only.
  cdk_callback_t svc = services();
  std::vector<uint8_t> file = read_file(fixture("s44k_51.latm"));
  int32_t rate = 0, chcfg = 0;
  EXPECT_EQ(aac_parser_create(file.data(), 4096, &rate, &chcfg, &svc), nullptr);
  void* parser = aac_parser_create(nullptr, 0, nullptr, nullptr, &svc);
  uint8_t* au;
  int32_t au_len;
  int32_t total = 0;
  for (size_t off = 0; off < file.size(); off += 1536)
    total += aac_parser_parse(parser, file.data() + off, (int32_t)std::min<size_t>(1536, file.size() - off), &au,
                              &au_len, 0);
  EXPECT_EQ(total, 0);
  aac_parser_free(parser);
}

}  // namespace

// ------------------------------------------------------------- filterbank

#include "media/audio/aac/aac_dec_internal.h"

namespace {

// Peak of one frame's output for a single coefficient (after two frames,
// so the overlap is in place), for a frame length.
double tone_peak(int32_t n, int32_t bin, int32_t seq0, int32_t seq1) {
  std::vector<uint8_t> mem(aac_filterbank_size());
  aac_filterbank* fb = (aac_filterbank*)mem.data();
  aac_filterbank_setup(fb, n);
  std::vector<int32_t> buf(2048), ov(1024);
  aac_channel c{};
  c.buf = buf.data();
  c.overlap = ov.data();
  double peak = 0;
  for (int32_t seq : {seq0, seq1}) {
    std::fill(buf.begin(), buf.end(), 0);
    c.ics.window_sequence = seq;
    buf[bin] = 1 << 22;
    aac_filterbank_run(fb, &c);
    peak = 0;
    for (int32_t i = 0; i < n; i++) peak = std::max(peak, std::fabs((double)buf[i]));
  }
  return peak;
}

TEST(AacFilterbank, FrameLengthsKeepTheStandardsLevel) {
  // The same relative frequency in a 960- and a 1024-sample frame: the
  // standard's transform scales by 2/N, so the shorter frame is 1024/960
  // louder for the same coefficient.
  double a = tone_peak(1024, 64, AAC_ONLY_LONG, AAC_ONLY_LONG);
  double b = tone_peak(960, 60, AAC_ONLY_LONG, AAC_ONLY_LONG);
  EXPECT_GT(a, 1 << 20);
  EXPECT_NEAR(b / a, 1024.0 / 960.0, 0.005);
  // Short blocks between start and stop windows keep a long tone's level
  // (eight short coefficients carry one long one's energy at 1/8 the bin).
  double s = tone_peak(1024, 64, AAC_LONG_START, AAC_LONG_STOP);
  EXPECT_NEAR(s / a, 1.0, 0.05);
}

}  // namespace

namespace {

// The forward transform of long-term prediction, inverted by the
// filterbank: windowed frames of a signal come back as the signal, one
// frame late (time-domain aliasing cancels in the overlap-add).
TEST(AacFilterbank, ForwardTransformIsInvertedByTheFilterbank) {
  const int32_t N = 1024;
  std::vector<uint8_t> mem(aac_filterbank_size());
  aac_filterbank* fb = (aac_filterbank*)mem.data();
  aac_filterbank_setup(fb, N);
  std::vector<int16_t> x(5 * N);
  for (size_t i = 0; i < x.size(); i++)
    x[i] = (int16_t)(9000 * std::sin(0.031 * i) + 5000 * std::sin(0.4 * i + 1) + (int)(i * 7919 % 2001) - 1000);
  std::vector<int32_t> buf(2048), ov(1024), z(2048);
  aac_channel c{};
  c.buf = buf.data();
  c.overlap = ov.data();
  c.ics.window_sequence = AAC_ONLY_LONG;
  c.ics.window_shape = 1;
  c.prev_shape = 1;
  double sig = 0, err = 0;
  for (int f = 0; f < 4; f++) {
    for (int32_t i = 0; i < 2 * N; i++) {
      int32_t w = i < N ? ZL_winKbd_1024[i] : ZL_winKbd_1024[2 * N - 1 - i];
      z[i] = (int32_t)(((int64_t)x[f * N + i] * 16384 * w) >> 31);
    }
    aac_mdct_forward(fb, z.data(), buf.data());
    aac_filterbank_run(fb, &c);
    if (f == 0) continue;  // the first half had no overlap yet
    for (int32_t i = 0; i < N; i++) {
      double want = x[f * N + i], got = buf[i] / 16384.0;
      sig += want * want;
      err += (want - got) * (want - got);
    }
  }
  EXPECT_GT(10 * std::log10(sig / err), 60.0);
}

}  // namespace

namespace {

// The transform's vector forms (AVX2 on x86-64 hosts) against the portable ones
// every other target runs: the same bits for loud, wild spectra (adds that
// wrap, products at the extremes) through every window sequence of both
// frame lengths, and through the forward transform of prediction. Where the
// CPU has no such forms both sides are the portable form.
TEST(AacFilterbank, VectorFormsGiveThePortableBits) {
  struct Case {
    int32_t n;
    std::vector<int32_t> seqs;
  };
  const Case cases[] = {
      {1024, {AAC_ONLY_LONG, AAC_LONG_START, AAC_EIGHT_SHORT, AAC_LONG_STOP, AAC_ONLY_LONG}},
      {960, {AAC_ONLY_LONG, AAC_LONG_START, AAC_EIGHT_SHORT, AAC_LONG_STOP}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.n);
    std::vector<uint8_t> mem_v(aac_filterbank_size()), mem_p(aac_filterbank_size());
    aac_filterbank* fb_v = (aac_filterbank*)mem_v.data();
    aac_filterbank* fb_p = (aac_filterbank*)mem_p.data();
    aac_filterbank_setup(fb_v, tc.n);
    aac_filterbank_setup(fb_p, tc.n);
    aac_filterbank_use_vector(fb_p, false);
    std::vector<int32_t> buf_v(2048), ov_v(1024), buf_p(2048), ov_p(1024);
    aac_channel cv{}, cp{};
    cv.buf = buf_v.data();
    cv.overlap = ov_v.data();
    cp.buf = buf_p.data();
    cp.overlap = ov_p.data();
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    int frame = 0;
    for (int32_t seq : tc.seqs) {
      SCOPED_TRACE(frame);
      // Alternate full-scale frames (the FFT's adds wrap) with moderate ones.
      const int shift = frame % 2 ? 0 : 8;
      for (int32_t i = 0; i < tc.n; i++) buf_v[i] = buf_p[i] = (int32_t)next() >> shift;
      buf_v[3] = buf_p[3] = INT32_MIN;
      buf_v[5] = buf_p[5] = INT32_MAX;
      cv.ics.window_sequence = cp.ics.window_sequence = seq;
      cv.ics.window_shape = cp.ics.window_shape = frame & 1;
      aac_filterbank_run(fb_v, &cv);
      aac_filterbank_run(fb_p, &cp);
      EXPECT_EQ(buf_v, buf_p);
      EXPECT_EQ(ov_v, ov_p);
      frame++;
    }
  }
  std::vector<uint8_t> mem_v(aac_filterbank_size()), mem_p(aac_filterbank_size());
  aac_filterbank* fb_v = (aac_filterbank*)mem_v.data();
  aac_filterbank* fb_p = (aac_filterbank*)mem_p.data();
  aac_filterbank_setup(fb_v, 1024);
  aac_filterbank_setup(fb_p, 1024);
  aac_filterbank_use_vector(fb_p, false);
  std::vector<int32_t> z(2048), out_v(1024), out_p(1024);
  for (size_t i = 0; i < z.size(); i++) z[i] = (int32_t)((i * 2654435761u) ^ (i << 20));
  aac_mdct_forward(fb_v, z.data(), out_v.data());
  aac_mdct_forward(fb_p, z.data(), out_p.data());
  EXPECT_EQ(out_v, out_p);
}

}  // namespace

namespace {

// One ADTS header with another sampling rate does not change the rate the
// decoder reports.
TEST(AacOutput, ASingleOddHeaderRateIsNotReported) {
  std::vector<uint8_t> file = read_file(fixture("s44k_stereo.adts"));
  std::vector<size_t> starts;
  for (size_t i = 0; i + 7 <= file.size();) {
    starts.push_back(i);
    i += ((file[i + 3] & 3) << 11) | (file[i + 4] << 3) | (file[i + 5] >> 5);
  }
  uint8_t& b2 = file[starts[20] + 2];
  b2 = (uint8_t)((b2 & ~0x3C) | (3 << 2));  // 48 kHz in frame 20 only
  decoder d(decoder_setup{});
  const uint8_t* p = file.data();
  int32_t left = (int32_t)file.size();
  int frame = 0;
  while (left > 0) {
    d.decode(&p, &left, nullptr);
    if (frame >= 20) {
      EXPECT_EQ(d.out.sample_rate, 44100) << "frame " << frame;
    }
    frame++;
  }
}

}  // namespace

namespace {

// Elements of a raw data block with empty channel streams (max_sfb 0).
void empty_ics(bit_writer& w) {
  w.put(100, 8);  // global gain
  w.put(0, 1);    // reserved
  w.put(0, 2);    // ONLY_LONG
  w.put(0, 1);    // shape
  w.put(0, 6);    // max_sfb
  w.put(0, 1);    // no prediction
  w.put(0, 3);    // no pulse, TNS or gain control
}
void sce(bit_writer& w, int id = 0) {
  w.put((uint32_t)id, 3);
  w.put(0, 4);
  empty_ics(w);
}
void cpe(bit_writer& w) {
  w.put(1, 3);
  w.put(0, 4);
  w.put(0, 1);  // no common window
  empty_ics(w);
  empty_ics(w);
}

TEST(AacElements, FrameLayoutsAndTheirResults) {
  struct row {
    const char* what;
    std::vector<uint8_t> au;
    int32_t expect;
    int32_t channels;
  };
  auto block = [](auto build) {
    bit_writer w;
    build(w);
    w.put(7, 3);  // END
    return w.bytes;
  };
  std::vector<row> rows = {
      {"pair", block([](bit_writer& w) { cpe(w); }), 0, 2},
      {"5.1: single, pair, pair, LFE", block([](bit_writer& w) {
         sce(w);
         cpe(w);
         cpe(w);
         sce(w, 3);
       }),
       0, 6},
      {"two pairs and a single element fit no arrangement", block([](bit_writer& w) {
         cpe(w);
         cpe(w);
         sce(w);
       }),
       -3, 0},
      {"more than eight channels", block([](bit_writer& w) {
         for (int i = 0; i < 4; i++) cpe(w);
         sce(w);
       }),
       -57015, 0},
      {"coupling channel element", block([](bit_writer& w) { w.put(2, 3); }), -57008, 0},
      {"PCE behind a channel element", block([](bit_writer& w) {
         sce(w);
         w.put(5, 3);
       }),
       -57008, 0},
      {"SBR data behind an LFE", block([](bit_writer& w) {
         sce(w, 3);
         w.put(6, 3);  // FIL
         w.put(2, 4);  // two bytes
         w.put(0xD0, 8);
         w.put(0, 8);
       }),
       -7, 0},
      {"fill data of another kind is passed over", block([](bit_writer& w) {
         sce(w);
         w.put(6, 3);
         w.put(2, 4);
         w.put(0x10, 8);
         w.put(0xAA, 8);
       }),
       0, 1},
  };
  for (const row& r : rows) {
    decoder_setup s;
    s.format = 0;
    s.rate = 48000;
    s.channels = 2;
    decoder d(s);
    const uint8_t* p = r.au.data();
    int32_t left = (int32_t)r.au.size();
    EXPECT_EQ(d.decode(&p, &left, nullptr), r.expect) << r.what;
    if (r.expect == 0) {
      EXPECT_EQ(d.out.channels, r.channels) << r.what;
    }
  }
}

// A flush forgets the overlap: frames decoded after it come out as from a
// fresh decoder.
TEST(AacRecovery, FlushStartsFromSilence) {
  std::vector<uint8_t> file = read_file(fixture("s44k_stereo.adts"));
  std::vector<size_t> starts;
  for (size_t i = 0; i + 7 <= file.size();) {
    starts.push_back(i);
    i += ((file[i + 3] & 3) << 11) | (file[i + 4] << 3) | (file[i + 5] >> 5);
  }
  const size_t k = 25;
  decoder used(decoder_setup{});
  const uint8_t* p = file.data();
  int32_t left = (int32_t)starts[k];
  while (left > 0) used.decode(&p, &left, nullptr);
  EXPECT_EQ(aac_dec_entry(ADEC_FLUSH, &used.handle, nullptr, nullptr), 0);
  decoder fresh(decoder_setup{});
  std::vector<int16_t> a, b;
  const uint8_t* pa = file.data() + starts[k];
  const uint8_t* pb = pa;
  int32_t la = (int32_t)(file.size() - starts[k]), lb = la;
  while (la > 0) used.decode(&pa, &la, &a);
  while (lb > 0) fresh.decode(&pb, &lb, &b);
  EXPECT_EQ(a, b);
}

}  // namespace

namespace {

// One AudioMuxElement with its StreamMuxConfig (LC, 48 kHz, stereo), the
// payload and 16 bits of other data behind it.
std::vector<uint8_t> latm_element(const std::vector<uint8_t>& payload) {
  bit_writer body;
  body.put(0, 1);  // useSameStreamMux
  body.put(0, 1);  // audioMuxVersion
  body.put(1, 1);  // allStreamsSameTimeFraming
  body.put(0, 6);  // numSubFrames
  body.put(0, 4);  // numProgram
  body.put(0, 3);  // numLayer
  body.put(2, 5);  // AudioSpecificConfig: LC
  body.put(3, 4);  // 48 kHz
  body.put(2, 4);  // stereo
  body.put(0, 3);  // GASpecificConfig flags
  body.put(0, 3);  // frameLengthType
  body.put(0xFF, 8);
  body.put(1, 1);  // otherDataPresent
  body.put(0, 1);  // no further length byte
  body.put(16, 8);
  body.put(0, 1);  // crcCheckPresent
  body.put((uint32_t)payload.size(), 8);
  for (uint8_t v : payload) body.put(v, 8);
  body.put(0xEEEE, 16);
  bit_writer e;
  e.put(0x2B7, 11);
  e.put((uint32_t)body.bytes.size(), 13);
  for (uint8_t v : body.bytes) e.put(v, 8);
  return e.bytes;
}

TEST(AacParser, LatmOtherDataStaysOutOfTheAccessUnits) {
  cdk_callback_t svc = services();
  std::vector<uint8_t> a = {0x21, 0x10, 0x05, 0x00, 0xA0, 0x19, 0x33}, b = {0x42, 0x43, 0x44};
  std::vector<uint8_t> stream = latm_element(a), second = latm_element(b);
  stream.insert(stream.end(), second.begin(), second.end());
  int32_t rate = 0, chcfg = 0;
  void* probe = aac_parser_create(stream.data(), (int32_t)stream.size(), &rate, &chcfg, &svc);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(chcfg, 2);
  EXPECT_EQ(aac_parser_get_type(probe), AAC_PARSER_TYPE_LATM);
  aac_parser_free(probe);
  void* parser = aac_parser_create(nullptr, 0, nullptr, nullptr, &svc);
  uint8_t* au;
  int32_t au_len;
  std::vector<uint8_t> got;
  // Detection settles once enough bytes have been seen.
  std::vector<uint8_t> lots;
  for (int i = 0; i < 100; i++) lots.insert(lots.end(), stream.begin(), stream.end());
  int32_t r = aac_parser_parse(parser, lots.data(), (int32_t)lots.size(), &au, &au_len, 0);
  ASSERT_GT(r, 0);
  got.assign(au, au + au_len);
  std::vector<uint8_t> expect;
  for (int i = 0; i < 100; i++) {
    expect.insert(expect.end(), a.begin(), a.end());
    expect.insert(expect.end(), b.begin(), b.end());
  }
  EXPECT_EQ(got, expect);
  aac_parser_free(parser);
}

}  // namespace

namespace {

// Separate channel buffers carry the same samples as the interleaved
// output, one channel each, in the order of the position list.
TEST(AacOutput, SeparateBuffersPerChannel) {
  std::vector<uint8_t> file = read_file(fixture("s48k_51.adts"));
  decoded inter = decode_adts(file);
  ASSERT_EQ(inter.channels, 6);
  decoder d(decoder_setup{});
  d.out.interleave = 0;
  std::vector<std::vector<int16_t>> bufs(6, std::vector<int16_t>(1024));
  const uint8_t* p = file.data();
  int32_t left = (int32_t)file.size();
  size_t frame = 0;
  while (left > 0) {
    d.in.data = p;
    d.in.bytes_left = left;
    for (int c = 0; c < 6; c++) d.out.pcm[c] = bufs[c].data();
    d.out.pcm_capacity = 2048;
    ASSERT_EQ(aac_dec_entry(ADEC_DECODE, &d.handle, &d.in, &d.out), 0);
    p = d.in.data;
    left = d.in.bytes_left;
    for (int c = 0; c < 6; c++)
      for (int i = 0; i < 1024; i++) ASSERT_EQ(bufs[c][i], inter.pcm[(frame * 1024 + i) * 6 + c]) << c;
    frame++;
  }
  EXPECT_EQ(frame * 1024 * 6, inter.pcm.size());
}

}  // namespace

namespace {

// The raw blocks of an ADTS file behind an ADIF header decode to the same
// samples as the ADTS file.
TEST(AacTransport, AdifCarriesTheSameBlocks) {
  std::vector<uint8_t> file = read_file(fixture("s44k_stereo.adts"));
  decoded adts = decode_adts(file);
  bit_writer h;
  for (char c : std::string("ADIF")) h.put((uint8_t)c, 8);
  h.put(0, 1);       // no copyright id
  h.put(0, 2);       // original, home
  h.put(1, 1);       // variable bit rate: no buffer fullness
  h.put(96000, 23);  // bit rate
  h.put(0, 4);       // one program_config_element
  h.put(0, 4);       // tag
  h.put(1, 2);       // LC
  h.put(4, 4);       // 44.1 kHz
  h.put(1, 4);       // one front element
  h.put(0, 4 + 4 + 2 + 3 + 4);
  h.put(0, 3);  // no mixdowns
  h.put(1, 1);  // a pair
  h.put(0, 4);
  while (h.bit) h.put(0, 1);
  h.put(0, 8);  // no comment
  std::vector<uint8_t> adif = h.bytes;
  for (size_t i = 0; i + 7 <= file.size();) {
    int len = ((file[i + 3] & 3) << 11) | (file[i + 4] << 3) | (file[i + 5] >> 5);
    int hl = (file[i + 1] & 1) ? 7 : 9;
    adif.insert(adif.end(), file.begin() + i + hl, file.begin() + i + len);
    i += len;
  }
  decoder_setup s;
  s.format = 3;  // detect
  decoded got = decode_adts(adif, s);
  EXPECT_EQ(got.errors, 0);
  EXPECT_EQ(got.channels, 2);
  EXPECT_EQ(got.pcm, adts.pcm);
}

}  // namespace
