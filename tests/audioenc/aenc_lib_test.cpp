/*
 * Drives the encoder library through its one entry point, aenc_lib_api, and compares the results
 * with worked values and with the reference decoders in g711_ref.h. A Lib object owns the records
 * and the output buffer, opens an instance, encodes frames and closes the instance when its scope
 * ends. The library is handed counting memory hooks, so a test can make a chosen allocation fail
 * and compare allocations with frees. Those counters are shared by all tests, so a test that reads
 * them must reset them first. The G.711 functions are also called directly, without an instance.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <vector>

#include "media/record/audioenc/aenc_lib.h"
#include "tests/audioenc/g711_ref.h"

using namespace aenctest;

namespace {

int g_allocs = 0;
int g_frees = 0;
// Counted from zero, so 1 fails the second request; g_allocs is never negative, so -1 fails none.
int g_fail_at = -1;  // allocation number that fails

// An attempt counts even when it is refused, and only the one at g_fail_at is refused: requests
// after it get memory again.
void* test_alloc(size_t n) {
  if (g_allocs++ == g_fail_at) return nullptr;
  return malloc(n);
}
// Null is not counted, so g_frees can be compared with the number of blocks handed out.
void test_free(void* p) {
  if (p != nullptr) ++g_frees;
  free(p);
}
const aenc_mem_t kMem = {test_alloc, test_free, memcpy, memset, realloc, memmove};

// Once opened, init holds the addresses of in and out, and out that of buf's storage, so an object
// must not be copied or moved while its instance lives.
struct Lib {
  aenc_input_t in{};
  aenc_output_t out{};
  aenc_init_t init{};
  std::vector<uint8_t> buf = std::vector<uint8_t>(AENC_OUTPUT_SIZE);
  void* handle = nullptr;

  // Passes no configuration, so the frame layout follows from tag, rate and channel count. The
  // library writes the chosen frame size back into both in and out.
  int32_t open(int32_t tag, int32_t rate, int32_t channels, int32_t interleaved = 1) {
    in.sample_rate = rate;
    in.channels = channels;
    in.interleaved = interleaved;
    in.bits_per_sample = 16;
    out.buffer = buf.data();
    init = aenc_init_t{&in, &out, nullptr, 0, 0, &kMem, tag};
    return aenc_lib_api(AENC_OP_OPEN, &handle, &init, nullptr);
  }
  // Sends the same input record that open() used, so a test can change in.channels between the two
  // calls and the encoder sees the new value. Interleaved input needs only ch0.
  int32_t encode(const int16_t* ch0, const int16_t* ch1 = nullptr) {
    in.ch[0] = ch0;
    in.ch[1] = ch1;
    return aenc_lib_api(AENC_OP_ENCODE, &handle, &in, &out);
  }
  // A refused open leaves handle null, and a close without an instance is an error, so there is
  // nothing to close then.
  ~Lib() {
    if (handle != nullptr) aenc_lib_api(AENC_OP_CLOSE, &handle, nullptr, nullptr);
  }
};

}  // namespace

TEST(AencLib, OperationsAndRefusals) {
  void* none = nullptr;
  // An unknown operation has to be reported as such even though the handle is null too.
  EXPECT_EQ(aenc_lib_api(1, &none, nullptr, nullptr), AENC_ERR_UNSUPPORTED);
  EXPECT_EQ(aenc_lib_api(AENC_OP_ENCODE, &none, nullptr, nullptr), AENC_ERR_NO_INSTANCE);
  EXPECT_EQ(aenc_lib_api(AENC_OP_CLOSE, &none, nullptr, nullptr), AENC_ERR_NO_INSTANCE);

  Lib ima;
  EXPECT_EQ(ima.open(AENC_TAG_IMA_ADPCM, 8000, 1), AENC_ERR_UNSUPPORTED);
  EXPECT_EQ(ima.handle, nullptr);

  Lib three;  // a coded format takes at most two channels
  EXPECT_EQ(three.open(AENC_TAG_MSADPCM, 8000, 3), AENC_ERR_UNSUPPORTED);
  Lib zero;
  EXPECT_EQ(zero.open(AENC_TAG_PCM, 8000, 0), AENC_ERR_UNSUPPORTED);

  Lib other;  // opens, but has no encoder
  ASSERT_EQ(other.open(4, 8000, 1), AENC_OK);
  int16_t pcm[8] = {};
  EXPECT_EQ(other.encode(pcm), AENC_ERR_UNSUPPORTED);

  // An encode whose record no longer has the layout it was opened with:
  // no split buffers for a second channel, more channels than addresses,
  // a planar second channel without an address.
  std::vector<int16_t> frame(3 * 2048);
  Lib mono;
  ASSERT_EQ(mono.open(AENC_TAG_MSADPCM, 8000, 1), AENC_OK);
  mono.in.channels = 2;
  EXPECT_EQ(mono.encode(frame.data()), AENC_ERR_UNSUPPORTED);
  Lib stereo;
  ASSERT_EQ(stereo.open(AENC_TAG_ALAW, 8000, 2), AENC_OK);
  stereo.in.channels = 3;
  EXPECT_EQ(stereo.encode(frame.data()), AENC_ERR_UNSUPPORTED);
  Lib planar;
  ASSERT_EQ(planar.open(AENC_TAG_MULAW, 8000, 2, 0), AENC_OK);
  EXPECT_EQ(planar.encode(frame.data(), nullptr), AENC_ERR_UNSUPPORTED);
  // The same instance takes the next frame, so a refusal must leave it usable. The second plane
  // starts right after the 2048 samples of the first.
  EXPECT_EQ(planar.encode(frame.data(), frame.data() + 2048), AENC_OK);
}

TEST(AencLib, AllocationFailuresLeaveNothingBehind) {
  for (int fail : {0, 1, 2}) {  // instance, split buffer 0, split buffer 1
    g_allocs = g_frees = 0;
    g_fail_at = fail;
    Lib lib;
    EXPECT_EQ(lib.open(AENC_TAG_MSADPCM, 8000, 2), AENC_ERR_NO_INSTANCE) << fail;
    EXPECT_EQ(lib.handle, nullptr);
    // Read while lib is still alive, so these frees come from the failed open itself. If request 2
    // fails, requests 0 and 1 got memory and both blocks must have been returned.
    EXPECT_EQ(g_frees, fail) << fail;
  }
  // Without this reset, the forced failure would carry over into the open below and into later
  // tests.
  g_fail_at = -1;
  g_allocs = g_frees = 0;
  {
    Lib lib;
    ASSERT_EQ(lib.open(AENC_TAG_ALAW, 8000, 2), AENC_OK);
  }
  // The inner scope has ended, so the destructor has already closed the instance. The three blocks
  // are the instance and one split buffer per channel.
  EXPECT_EQ(g_allocs, 3);
  EXPECT_EQ(g_frees, 3);
}

TEST(AencLib, FrameLayoutByFormat) {
  struct Row {
    int32_t tag, rate, channels;
    int32_t samples_per_frame, bytes;
  };
  // An MS-ADPCM block has 7 header bytes per channel, which already carry two samples, then one
  // nibble per sample. Mono in 256 bytes gives (256 - 7) * 2 + 2 = 500 samples; stereo gives 256 -
  // 14 + 2 = 244 per channel. PCM and G.711 use 2048 samples per channel, at two bytes and one
  // byte each.
  for (Row r : {Row{AENC_TAG_MSADPCM, 8000, 1, 500, 256}, Row{AENC_TAG_MSADPCM, 11025, 2, 244, 256},
                Row{AENC_TAG_MSADPCM, 22050, 2, 500, 512}, Row{AENC_TAG_MSADPCM, 44100, 2, 1012, 1024},
                Row{AENC_TAG_MSADPCM, 32000, 1, 2036, 1024}, Row{AENC_TAG_PCM, 8000, 2, 2048, 8192},
                Row{AENC_TAG_ALAW, 8000, 1, 2048, 2048}, Row{AENC_TAG_MULAW, 16000, 2, 2048, 4096}}) {
    Lib lib;
    ASSERT_EQ(lib.open(r.tag, r.rate, r.channels), AENC_OK);
    EXPECT_EQ(lib.out.samples_per_frame, r.samples_per_frame) << r.tag << "/" << r.rate;
    EXPECT_EQ(lib.in.samples_per_frame, r.samples_per_frame);
    EXPECT_EQ(lib.out.channels, r.channels);
    EXPECT_EQ(lib.out.sample_rate, r.rate);
    EXPECT_EQ(lib.init.output_size, AENC_OUTPUT_SIZE);
    std::vector<int16_t> pcm(static_cast<size_t>(r.samples_per_frame) * r.channels, 100);
    ASSERT_EQ(lib.encode(pcm.data()), AENC_OK);
    EXPECT_EQ(lib.out.length, r.bytes) << r.tag << "/" << r.rate;
  }
}

TEST(AencLib, ConfiguredBlocksMustFit) {
  Lib lib;
  aenc_config_t cfg{100, 64, 5000};
  lib.in = aenc_input_t{{}, 8000, 1, 1, 0, 16, 0};
  lib.out.buffer = lib.buf.data();
  // Filled in by hand because Lib::open() passes a null configuration.
  lib.init = aenc_init_t{&lib.in, &lib.out, &cfg, sizeof cfg, 0, &kMem, AENC_TAG_MSADPCM};
  ASSERT_EQ(aenc_lib_api(AENC_OP_OPEN, &lib.handle, &lib.init, nullptr), AENC_OK);
  EXPECT_EQ(lib.out.samples_per_frame, 100);

  Lib big;
  aenc_config_t huge{20000, 16384, 8000};
  big.in = lib.in;
  big.out.buffer = big.buf.data();
  big.init = aenc_init_t{&big.in, &big.out, &huge, sizeof huge, 0, &kMem, AENC_TAG_MSADPCM};
  EXPECT_EQ(aenc_lib_api(AENC_OP_OPEN, &big.handle, &big.init, nullptr), AENC_ERR_UNSUPPORTED);
  EXPECT_EQ(big.handle, nullptr);
}

TEST(AencLib, PcmCopiesOrInterleaves) {
  std::vector<int16_t> inter(4096), left(2048), right(2048);
  for (int i = 0; i < 4096; ++i) inter[i] = static_cast<int16_t>(i * 7 - 9000);
  for (int i = 0; i < 2048; ++i) {
    left[i] = static_cast<int16_t>(i);
    right[i] = static_cast<int16_t>(-i);
  }
  Lib a;
  ASSERT_EQ(a.open(AENC_TAG_PCM, 8000, 2), AENC_OK);
  ASSERT_EQ(a.encode(inter.data()), AENC_OK);
  ASSERT_EQ(a.out.length, 8192);
  EXPECT_EQ(memcmp(a.buf.data(), inter.data(), 8192), 0);

  Lib b;
  ASSERT_EQ(b.open(AENC_TAG_PCM, 8000, 2, 0), AENC_OK);
  ASSERT_EQ(b.encode(left.data(), right.data()), AENC_OK);
  const auto* o = reinterpret_cast<const int16_t*>(b.buf.data());
  EXPECT_EQ(o[0], 0);
  // Sample 1000 of each channel belongs at 2000 and 2001; the opposite signs would expose swapped
  // channels.
  EXPECT_EQ(o[2 * 1000], 1000);
  EXPECT_EQ(o[2 * 1000 + 1], -1000);
}

TEST(AencLib, G711EdgeCodes) {
  struct Row {
    int16_t sample;
    uint8_t mulaw, alaw;
  };
  // 0 and -1 differ only in the sign bit of their codes. -32768 has no positive counterpart in 16
  // bits, so an encoder can't simply negate it in that type.
  for (Row r : {Row{0, 0xFF, 0xD5}, Row{-1, 0x7F, 0x55}, Row{32767, 0x80, 0xAA}, Row{-32768, 0x00, 0x2A}}) {
    EXPECT_EQ(aenc_linear_to_mulaw(r.sample), r.mulaw) << r.sample;
    EXPECT_EQ(aenc_linear_to_alaw(r.sample), r.alaw) << r.sample;
  }
}

// Every 16-bit sample falls in the decision interval of its code, and each
// code decodes to the middle of its interval, as G.711 lays them out.
TEST(AencLib, G711DecisionIntervals) {
  struct Law {
    const char* name;
    uint8_t (*encode)(int16_t);
    int32_t (*decode)(uint8_t);
    G711Interval (*interval)(uint8_t);
  };
  for (Law law : {Law{"mu-law", aenc_linear_to_mulaw, mulaw_decode, mulaw_interval},
                  Law{"A-law", aenc_linear_to_alaw, alaw_decode, alaw_interval}}) {
    for (int c = 0; c < 256; ++c) {
      G711Interval iv = law.interval(static_cast<uint8_t>(c));
      // The mu-law interval around zero runs from -4 to 4 and must decode to 0. The next one, [4,
      // 12), must decode to 8.
      const int32_t mid = (std::max(iv.lo, 0) + iv.hi) / 2;
      ASSERT_EQ(std::abs(law.decode(static_cast<uint8_t>(c))), iv.lo < 0 ? 0 : mid) << law.name << " code " << c;
    }
    // The counter is wider than a sample so that it can pass 32767 and end the loop, and so that
    // -32768 can be negated.
    for (int32_t x = -32768; x <= 32767; ++x) {
      const uint8_t code = law.encode(static_cast<int16_t>(x));
      const G711Interval iv = law.interval(code);
      // A-law takes a negative sample's one's complement as its magnitude.
      const int32_t m = x >= 0 ? x : (law.interval == alaw_interval ? -x - 1 : -x);
      ASSERT_EQ(iv.negative, x < 0) << law.name << " " << x;
      // The top mu-law interval ends at 32 * 1024 - 132 = 32636, so samples from there to 32767
      // are clipped into it.
      ASSERT_TRUE((iv.lo <= m && m < iv.hi) || (iv.top && m >= iv.hi)) << law.name << " " << x;
    }
  }
}

TEST(AencLib, MsAdpcmSilenceBlock) {
  Lib lib;
  ASSERT_EQ(lib.open(AENC_TAG_MSADPCM, 8000, 1), AENC_OK);
  std::vector<int16_t> silence(500, 0);
  ASSERT_EQ(lib.encode(silence.data()), AENC_OK);
  ASSERT_EQ(lib.out.length, 256);
  // Predictor index 0, then the delta at its minimum of 16 in little-endian order, then two zero
  // samples.
  const uint8_t head[7] = {0, 16, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(lib.buf.data(), head, 7), 0);
  for (int i = 7; i < 256; ++i) ASSERT_EQ(lib.buf[i], 0) << i;
}

TEST(AencLib, MsAdpcmPicksThePredictorAndCodesTheHeader) {
  // A straight ramp is predicted exactly by 2 s1 - s2 (pair 1); a constant
  // by s1 (pair 0 ties pair 4 and others: the lower index wins).
  std::vector<int16_t> ramp(500), flat(500, 1234);
  for (int i = 0; i < 500; ++i) ramp[i] = static_cast<int16_t>(-20000 + 80 * i);
  Lib lib;
  ASSERT_EQ(lib.open(AENC_TAG_MSADPCM, 8000, 1), AENC_OK);
  ASSERT_EQ(lib.encode(ramp.data()), AENC_OK);
  EXPECT_EQ(lib.buf[0], 1);
  // In a mono block the predictor takes byte 0 and the delta bytes 1 and 2, so the two stored
  // samples sit at 3 and 5.
  auto s16 = [&](int at) { return static_cast<int16_t>(lib.buf[at] | (lib.buf[at + 1] << 8)); };
  EXPECT_EQ(s16(3), ramp[1]);  // second sample first
  EXPECT_EQ(s16(5), ramp[0]);
  std::vector<int16_t> back = msadpcm_decode_block(lib.buf.data(), 1, 500);
  // The tolerance equals the smallest delta, the size of one quantizer step on a signal that is
  // predicted exactly.
  for (int i = 0; i < 500; ++i) ASSERT_NEAR(back[i], ramp[i], 16) << i;

  // Encoded on the same instance, so the predictor must be chosen anew for each block and not kept
  // from the ramp.
  ASSERT_EQ(lib.encode(flat.data()), AENC_OK);
  EXPECT_EQ(lib.buf[0], 0);
}

TEST(AencLib, MsAdpcmStereoSplitsTheChannels) {
  std::vector<int16_t> inter(2 * 244);
  for (int i = 0; i < 244; ++i) {
    inter[2 * i] = static_cast<int16_t>(8000 * std::sin(i * 0.05));
    inter[2 * i + 1] = static_cast<int16_t>(-3000 + 25 * i);
  }
  Lib lib;
  ASSERT_EQ(lib.open(AENC_TAG_MSADPCM, 8000, 2), AENC_OK);
  ASSERT_EQ(lib.encode(inter.data()), AENC_OK);
  ASSERT_EQ(lib.out.length, 256);
  // Stereo headers start with both predictor indices, left at byte 0 and right at byte 1.
  EXPECT_EQ(lib.buf[1], 1);  // the right channel is a ramp
  std::vector<int16_t> back = msadpcm_decode_block(lib.buf.data(), 2, 244);
  double err = 0, sig = 0;
  for (size_t i = 0; i < inter.size(); ++i) {
    err += std::pow(back[i] - inter[i], 2);
    sig += std::pow(inter[i], 2);
  }
  // Error and signal are summed over both channels; 25 dB means the signal has over 316 times the
  // energy of the error, which mixed-up channels would not reach.
  EXPECT_GT(10 * std::log10(sig / err), 25.0);
}
