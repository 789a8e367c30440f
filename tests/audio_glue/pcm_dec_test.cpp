// The WAVE-format decoder: bit-exact against ffmpeg on files made by sox and
// ffmpeg (through the demuxer and the glue, as the player decodes them), and
// its creation checks, unit limits and output capacity.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "media/audio/pcm_dec.h"
#include "media/demux/cdk_adec.h"
#include "tests/audio_glue/audio_support.h"

namespace {

using audiotest::services;

// Checks the decoder along two paths. Fixture files go through demuxer and glue and are compared
// with ffmpeg's samples; hand-made bytes go straight to the decoder entry through a small wrapper
// that creates, decodes and closes. The direct cases pin down how much input each format consumes,
// how many frames come out, what waits for the next call and which error comes back. Creation must
// succeed before a decode, and each decode call replaces the input and output pointers.
struct bitexact_case {
  const char* file;
  int32_t channels;
};

class PcmBitExact : public ::testing::TestWithParam<bitexact_case> {};

TEST_P(PcmBitExact, MatchesFfmpegSampleForSample) {
  const bitexact_case& c = GetParam();
  std::string path = audiotest::fixture(c.file);
  audiotest::decoded d;
  std::string why;
  ASSERT_TRUE(audiotest::decode_file(path, CDK_ADEC_PCM, &d, &why)) << why;
  std::vector<int16_t> ref = audiotest::ffmpeg_s16(path);
  ASSERT_FALSE(ref.empty());
  EXPECT_EQ(d.channels, c.channels);
  // Units of 4 frames: up to 3 frames at the very end stay undecoded.
  ASSERT_LE(d.pcm.size(), ref.size());
  EXPECT_LE(ref.size() - d.pcm.size(), static_cast<size_t>(3 * c.channels));
  size_t first_diff = d.pcm.size();
  for (size_t i = 0; i < d.pcm.size(); ++i)
    if (d.pcm[i] != ref[i]) {
      first_diff = i;
      break;
    }
  // The message indexes both vectors at first_diff, which is past the end of the decoded samples
  // when all match; gtest evaluates it only on failure, when the index is valid.
  EXPECT_EQ(first_diff, d.pcm.size()) << "first difference at sample " << first_diff << ": " << d.pcm[first_diff]
                                      << " against " << ref[first_diff];
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PcmBitExact,
                         ::testing::Values(bitexact_case{"pcm16_stereo.wav", 2}, bitexact_case{"pcm8_mono.wav", 1},
                                           bitexact_case{"pcm24_stereo.wav", 2}, bitexact_case{"alaw_mono.wav", 1},
                                           bitexact_case{"mulaw_stereo.wav", 2}, bitexact_case{"ima_stereo.wav", 2},
                                           bitexact_case{"ima_mono.wav", 1}, bitexact_case{"ms_stereo.wav", 2},
                                           bitexact_case{"ms_mono.wav", 1}),
                         [](const auto& i) {
                           // gtest allows only letters, digits and underscores in these names, so
                           // the extension goes: "ima_mono.wav" becomes "ima_mono".
                           std::string n = i.param.file;
                           return n.substr(0, n.find('.'));
                         });

// A decoder created directly through the entry.
struct decoder {
  void* handle = nullptr;
  adec_init_t init{};
  adec_input_t in{};
  adec_output_t out{};
  std::vector<int16_t> pcm = std::vector<int16_t>(65536);

  // Fills the init block and runs ADEC_INIT, returning its code. The stream's rate and channels
  // travel in the input struct and the sample width in the output struct, so both must be set
  // before the call.
  int32_t create(int32_t tag, int32_t channels, int32_t bits, int32_t rate = 44100, int32_t block_align = 0,
                 const std::vector<uint8_t>& config = {}, int32_t stereo = 1) {
    const cdk_callback_t* cb = services();
    init.alloc = cb->alloc;
    init.free = cb->free;
    init.copy = cb->copy;
    init.fill = cb->fill;
    init.resize = cb->resize;
    init.move = cb->move;
    init.input = &in;
    init.output = &out;
    init.stereo_output = stereo;
    // Static, so init.config still points at live bytes after the return. All decoders share it:
    // the next create replaces its contents.
    static std::vector<uint8_t> cfg;
    cfg = config;
    init.config = cfg.empty() ? nullptr : cfg.data();
    init.config_len = static_cast<int32_t>(cfg.size());
    init.codec_word[ADEC_PCM_WORD_FORMAT_TAG] = tag;
    init.codec_word[ADEC_PCM_WORD_BLOCK_ALIGN] = block_align;
    in.sample_rate = rate;
    in.channels = channels;
    out.bits_per_sample = bits;
    out.interleave = 1;
    return pcm_dec_entry(ADEC_INIT, &handle, &init, nullptr);
  }
  // Offers the whole vector from its start, whatever an earlier call left over. Capacity is in
  // bytes, and a negative one means the full buffer: 65536 samples, 131072 bytes. Temporaries are
  // fine as input because the next call sets a new pointer.
  int32_t decode(const std::vector<uint8_t>& bytes, int32_t capacity = -1) {
    in.data = bytes.data();
    in.bytes_left = static_cast<int32_t>(bytes.size());
    out.pcm[0] = pcm.data();
    out.pcm_capacity = capacity < 0 ? static_cast<int32_t>(pcm.size() * 2) : capacity;
    return pcm_dec_entry(ADEC_DECODE, &handle, &in, &out);
  }
  // Runs after a refused creation too, so the close has to accept a null handle.
  ~decoder() { pcm_dec_entry(ADEC_CLOSE, &handle, nullptr, nullptr); }
};

TEST(PcmDecoder, G711ExpansionOfKnownCodes) {
  decoder a;
  ASSERT_EQ(a.create(6, 1, 8), 0);
  ASSERT_EQ(a.decode({0xD5, 0x55, 0x2A}), 0);
  EXPECT_EQ(a.out.samples, 3);
  // A-law has no zero code: the smallest magnitudes are 8 and -8. Mu-law below has two codes for
  // zero, 0xFF and 0x7F.
  EXPECT_EQ(a.pcm[0], 8);
  EXPECT_EQ(a.pcm[1], -8);
  EXPECT_EQ(a.pcm[2], -32256);
  decoder u;
  ASSERT_EQ(u.create(7, 1, 8), 0);
  ASSERT_EQ(u.decode({0xFF, 0x7F, 0x00, 0x80}), 0);
  EXPECT_EQ(u.pcm[0], 0);
  EXPECT_EQ(u.pcm[1], 0);
  EXPECT_EQ(u.pcm[2], -32124);
  EXPECT_EQ(u.pcm[3], 32124);
}

TEST(PcmDecoder, G711StopsAtTheOutputCapacityAndKeepsTheRest) {
  decoder a;
  ASSERT_EQ(a.create(7, 2, 8), 0);
  std::vector<uint8_t> bytes(1000, 0x80);
  // 0x80 expands to 32124, so a leftover 0x5555 can only be an untouched sample.
  a.pcm.assign(a.pcm.size(), 0x5555);
  // Room for 100 frames of two 16-bit samples.
  ASSERT_EQ(a.decode(bytes, 400), 0);
  EXPECT_EQ(a.out.samples, 100);
  // 100 frames use 200 of the 1000 bytes, one per channel.
  EXPECT_EQ(a.in.bytes_left, 800);
  EXPECT_EQ(a.pcm[200], 0x5555) << "nothing written past the capacity";
  // Two bytes cannot hold even one stereo frame of 4 bytes.
  EXPECT_EQ(a.decode(bytes, 2), ADEC_ERR_NO_ROOM);
}

TEST(PcmDecoder, LinearPcmDecodesWholeUnitsOfFourFrames) {
  decoder d;
  ASSERT_EQ(d.create(1, 2, 16), 0);
  std::vector<uint8_t> bytes(4002);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(d.decode(bytes), 0);
  // A unit is 16 bytes here: 4002 bytes hold 250 units, or 1000 frames, and 2 bytes stay.
  EXPECT_EQ(d.out.samples, 1000);
  EXPECT_EQ(d.in.bytes_left, 2);
  // Sample 1 is the right channel of the first frame, low byte first: 14 + 21 * 256 = 5390.
  EXPECT_EQ(d.pcm[1], static_cast<int16_t>(bytes[2] | (bytes[3] << 8)));
  EXPECT_EQ(d.decode(std::vector<uint8_t>(12)), ADEC_ERR_NEED_MORE) << "three frames are not a unit";
  // Output room for 10 frames gives 8 (a multiple of 4).
  ASSERT_EQ(d.decode(bytes, 40), 0);
  EXPECT_EQ(d.out.samples, 8);
}

TEST(PcmDecoder, SixChannelsFoldDownToTwoWithTableE) {
  decoder d;
  ASSERT_EQ(d.create(1, 6, 16), 0);
  EXPECT_EQ(d.out.channels, 2);
  const int16_t frame[6] = {1000, -2000, 3000, 400, -500, 600};
  std::vector<uint8_t> bytes(4 * 12);
  for (int f = 0; f < 4; ++f) memcpy(bytes.data() + f * 12, frame, 12);
  ASSERT_EQ(d.decode(bytes), 0);
  // Weights are fixed point with 24 fraction bits. The left sum is 30994206400, which needs 64
  // bits, and shifts down to 1847.
  const int64_t left[6] = {9896788, 0, 6997940, 3050400, 8438304, 5170984};
  const int64_t right[6] = {0, 9896788, 6997940, 3050400, 5170984, 8438304};
  int64_t l = 0, r = 0;
  for (int c = 0; c < 6; ++c) {
    l += frame[c] * left[c];
    r += frame[c] * right[c];
  }
  EXPECT_EQ(d.pcm[0], static_cast<int16_t>(l >> 24));
  // The shift rounds down: 4897894400 / 2^24 is about 291.9 and gives 291, so a decoder that
  // rounds to nearest would fail here.
  EXPECT_EQ(d.pcm[1], static_cast<int16_t>(r >> 24));
  EXPECT_EQ(d.out.channels, 2);
}

TEST(PcmDecoder, FoldDownSaturatesInsteadOfWrapping) {
  decoder d;
  ASSERT_EQ(d.create(1, 3, 16), 0);
  std::vector<uint8_t> bytes(4 * 6);
  for (int i = 0; i < 12; ++i) {
    bytes[2 * i] = 0xFF;
    bytes[2 * i + 1] = 0x7F;  // 32767 on every channel
  }
  ASSERT_EQ(d.decode(bytes), 0);
  EXPECT_EQ(d.pcm[0], 32767);
  EXPECT_EQ(d.pcm[1], 32767);
}

TEST(PcmDecoder, CreationRefusesBadParameters) {
  struct bad {
    int32_t tag, channels, bits, rate, block_align;
    std::vector<uint8_t> config;
    int32_t result;
    int32_t stereo = 1;
  };
  std::vector<uint8_t> ms(32);
  // Seven pairs of 4 bytes follow the two 16-bit words and fill the 32 bytes exactly. The third
  // pair, (1, 0), is the wrong one.
  const int16_t pairs[7][2] = {{256, 0}, {512, -256}, {1, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};
  ms[0] = 0xF4;  // 500 samples per block
  ms[1] = 0x01;
  ms[2] = 7;
  memcpy(ms.data() + 4, pairs, sizeof pairs);
  const bad cases[] = {
      {0x11, 1, 5, 8000, 256, {}, -5},    // IMA with 5 bits per sample
      {0x11, 3, 4, 8000, 256, {}, -5},    // IMA with three channels
      {0x11, 1, 4, 8000, 0, {}, -5},      // IMA without a block size
      {0x02, 2, 4, 8000, 512, ms, -5},    // MS ADPCM with a third pair that is not (0, 0)
      {0x02, 1, 4, 192000, 512, {}, -5},  // MS ADPCM without configuration above 96100 Hz
      {0x02, 2, 16, 8000, 4, {}, -5},     // MS ADPCM blocks too short for their header (PCM's fields)
      {0x01, 0, 16, 8000, 0, {}, -5},     // no channels
      {0x01, 9, 16, 8000, 0, {}, -3},     // more than eight channels to fold down
      {0x01, 9, 16, 8000, 0, {}, -3, 0},  // or to deliver, one buffer per channel
  };
  for (const bad& b : cases) {
    // A new decoder for each case, so no field set by one case reaches the next.
    decoder d;
    EXPECT_EQ(d.create(b.tag, b.channels, b.bits, b.rate, b.block_align, b.config, b.stereo), b.result)
        << "tag " << b.tag << " channels " << b.channels;
    // A refusal must leave no handle behind, or the caller would hold a decoder that was never
    // created.
    EXPECT_EQ(d.handle, nullptr);
  }
}

TEST(PcmDecoder, FlushAndUnknownOperationsAreRefused) {
  decoder d;
  ASSERT_EQ(d.create(1, 2, 16), 0);
  EXPECT_EQ(pcm_dec_entry(ADEC_FLUSH, &d.handle, nullptr, nullptr), -1);
  EXPECT_EQ(pcm_dec_entry(9, &d.handle, nullptr, nullptr), -1);
  void* none = nullptr;
  adec_input_t in{};
  adec_output_t out{};
  // Decoding without a created decoder returns an error instead of using the null handle.
  EXPECT_EQ(pcm_dec_entry(ADEC_DECODE, &none, &in, &out), -1);
}

TEST(PcmDecoder, ImaCarriesFramesBeyondAMultipleOfFour) {
  // A mono block of 4 header bytes and 3 code bytes holds 1 + 6 = 7 samples:
  // 4 come out, 3 wait for the next block.
  decoder d;
  ASSERT_EQ(d.create(0x11, 1, 4, 8000, 7), 0);
  // The header holds the first sample, 0x0010 = 16, low byte first, then a step index of 0. Each
  // code byte gives two samples.
  std::vector<uint8_t> block = {0x10, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33};
  ASSERT_EQ(d.decode(block), 0);
  EXPECT_EQ(d.out.samples, 4);
  EXPECT_EQ(d.pcm[0], 16);
  ASSERT_EQ(d.decode(block), 0);
  EXPECT_EQ(d.out.samples, 8) << "3 carried and 7 new make 10; 8 come out";
  // Carried samples take positions 0 to 2, so this also proves they come out before the new
  // block's.
  EXPECT_EQ(d.pcm[3], 16) << "the second block's first sample follows the three carried ones";
  // Two bytes do not even fill the 4-byte header.
  EXPECT_EQ(d.decode({0x10, 0x00}), ADEC_ERR_NEED_MORE);
}

TEST(PcmDecoder, QuickTimeImaPacketsAndAShortGroup) {
  decoder d;
  ASSERT_EQ(d.create(PCM_DEC_TAG_IMA_PACKET, 2, 4), 0);
  // Per channel: header (predictor 0x1280 with index 5 in its low bits), 32 code bytes.
  std::vector<uint8_t> group;
  for (int c = 0; c < 2; ++c) {
    group.push_back(0x12);
    group.push_back(0x85);
    // Code 0 on the left and 7 on the right: the smallest and largest upward steps, so swapped
    // channels would show.
    group.insert(group.end(), 32, c ? 0x77 : 0x00);
  }
  ASSERT_EQ(d.decode(group), 0);
  // 32 code bytes per channel at two samples each; the 2-byte header gives none of its own.
  EXPECT_EQ(d.out.samples, 64);
  EXPECT_EQ(d.in.bytes_left, 0);
  // Code 0 adds step / 8 (step 12 at index 5 gives 1).
  EXPECT_EQ(d.pcm[0], 0x1280 + 1);
  EXPECT_GT(d.pcm[1], 0x1280 + 1);
  // 40 bytes: 20 per channel, 36 samples each, nothing read past them.
  std::vector<uint8_t> cut(group.begin(), group.begin() + 40);
  ASSERT_EQ(d.decode(cut), 0);
  // 20 bytes less the 2-byte header leave 18 code bytes, or 36 samples.
  EXPECT_EQ(d.out.samples, 36);
  EXPECT_EQ(d.in.bytes_left, 0);
  EXPECT_EQ(d.decode({0x12, 0x85, 0x00}), ADEC_ERR_NEED_MORE);
}

TEST(PcmDecoder, MsAdpcmRefusesABadPredictorIndex) {
  decoder d;
  ASSERT_EQ(d.create(0x02, 1, 4, 8000, 16), 0);
  std::vector<uint8_t> block(16, 0);
  // The standard coefficient pairs are numbered 0 to 6, so 7 is the first index outside them.
  block[0] = 7;
  EXPECT_EQ(d.decode(block), -5);
  block[0] = 0;
  // The same decoder must still work after the refused block.
  EXPECT_EQ(d.decode(block), 0);
  // The mono header takes 7 bytes and carries 2 samples; the other 9 bytes give 18 more. Six
  // bytes, as below, are one short of a header.
  EXPECT_EQ(d.out.samples, 20);
  EXPECT_EQ(d.decode(std::vector<uint8_t>(6)), ADEC_ERR_NEED_MORE);
}

}  // namespace
