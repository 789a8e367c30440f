/*
 * Tests the recording encoder layer that sits between the core and the encoder library: setup,
 * frame encoding, running totals, WAV headers and release. Each test starts from a newly opened
 * core whose hooks count allocations, then follows the order init, encode, header or totals, and
 * close or finish. The frame size, elapsed time and sample total are read through calls that take
 * no context, so they describe one current stream. Many tests end by comparing allocations with
 * frees.
 */
#include <gtest/gtest.h>

#include <vector>

#include "media/record/audioenc/aenc_lib.h"
#include "media/record/audioenc/cdk_aenc.h"
#include "tests/cdk/cdk_test_hooks.h"

using namespace cdktest;

namespace {

// The top byte is widened to unsigned first, because shifting a value of 128 or more by 24 would
// not fit a signed int.
uint32_t u32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Keeps the hook table as a member because the core is opened with its address; one test replaces
// a hook there after opening.
class AencCore : public ::testing::Test {
 protected:
  void SetUp() override {
    cb_ = libc_hooks();
    handle_ = open_core(&cb_);
    ctx_ = cdk_get_callbacks();
    // Cleared after the core is opened, so the counts cover only what the encoder does.
    g_allocs = g_frees = 0;
  }
  // Encodes n frames of a ramp; gives the total encoded bytes.
  int32_t encode_frames(int n) {
    // Valid only after a successful init. The size is in bytes and covers all channels, hence the
    // halving to get 16-bit samples.
    const int32_t bytes = cdk_aenc_get_frame_bytes();
    std::vector<int16_t> pcm(static_cast<size_t>(bytes) / 2);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 13);
    std::vector<uint8_t> out(16384);
    int32_t total = 0;
    for (int i = 0; i < n; ++i) {
      int32_t r = cdk_aenc_encode_buffer(ctx_, pcm.data(), out.data());
      // A fatal assertion can't be used in a function that returns a value, so a failed frame is
      // reported and the loop goes on.
      EXPECT_GT(r, 0);
      total += r;
    }
    return total;
  }

  cdk_callback_t cb_;
  void* handle_;
  cdk_context_t* ctx_;
};

}  // namespace

TEST_F(AencCore, TypesWithoutAnEncoderAllocateNothing) {
  for (int32_t type : {0, 1, 9, 15, 17, -1}) {
    EXPECT_EQ(cdk_aenc_init(ctx_, nullptr, type, 0, 1, 1), -1) << type;
  }
  EXPECT_EQ(g_allocs, 0);
  EXPECT_EQ(cdk_aenc_get_frame_bytes(), 0);
  // Starts at a nonzero value to show that the call really writes 0.
  uint32_t ms = 7;
  cdk_aenc_get_elapsed_ms(&ms);
  EXPECT_EQ(ms, 0u);
}

TEST_F(AencCore, RateTable) {
  struct Row {
    int32_t index, rate;
  };
  // Indices 1 to 4 select the listed rates; 0 and 5 show that an index outside them falls back to
  // 44100.
  for (Row r : {Row{1, 8000}, Row{2, 11025}, Row{3, 22050}, Row{4, 32000}, Row{0, 44100}, Row{5, 44100}}) {
    ASSERT_EQ(cdk_aenc_init(ctx_, nullptr, CDK_AENC_TYPE_WAVE, 0, r.index, AENC_TAG_PCM), 0);
    EXPECT_EQ(ctx_->sample_rate, r.rate);
    EXPECT_EQ(ctx_->channels, 2);
    EXPECT_EQ(ctx_->bit_rate, 16000);
    EXPECT_EQ(ctx_->mode, 2);
    EXPECT_EQ(ctx_->audio_codec, 16);
    cdk_aenc_close(ctx_);
  }
  EXPECT_EQ(g_allocs, g_frees);
}

TEST_F(AencCore, PcmStream) {
  ASSERT_EQ(cdk_aenc_init(ctx_, nullptr, CDK_AENC_TYPE_WAVE, 0, 1, AENC_TAG_PCM), 0);
  EXPECT_EQ(cdk_aenc_get_frame_bytes(), 8192);
  std::vector<int16_t> pcm(4096);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 31 - 20000);
  std::vector<uint8_t> out(16384);
  ASSERT_EQ(cdk_aenc_encode_buffer(ctx_, pcm.data(), out.data()), 8192);
  EXPECT_EQ(memcmp(out.data(), pcm.data(), 8192), 0);
  uint32_t ms = 0;
  cdk_aenc_get_elapsed_ms(&ms);
  // 8192 bytes are 2048 samples per channel, and 2048 * 1000 / 8000 = 256.
  EXPECT_EQ(ms, 256u);

  uint8_t h[44];
  cdk_aenc_write_pcm_wav_header(h, 1000);
  // For 1000 data bytes the RIFF size is 1000 + 36 = 1036, or 0x040C. The byte rate is 8000 * 4 =
  // 32000, or 0x7D00.
  const uint8_t want[44] = {'R', 'I', 'F', 'F', 0x0C, 0x04, 0,   0,   'W', 'A',  'V',  'E',  'f', 'm',  't',
                            ' ', 16,  0,   0,   0,    1,    0,   2,   0,   0x40, 0x1F, 0,    0,   0x00, 0x7D,
                            0,   0,   4,   0,   16,   0,    'd', 'a', 't', 'a',  0xE8, 0x03, 0,   0};
  EXPECT_EQ(memcmp(h, want, 44), 0);

  EXPECT_EQ(cdk_aenc_finish(ctx_, nullptr, 0), 0);
  EXPECT_EQ(ctx_->lib_handle, nullptr);
  EXPECT_EQ(g_allocs, g_frees);
  EXPECT_EQ(cdk_aenc_close(ctx_), 0);  // harmless after finish
  EXPECT_EQ(cdk_aenc_encode_buffer(ctx_, pcm.data(), out.data()), -1);
}

TEST_F(AencCore, HeaderSaysTheChannelCountGiven) {
  ASSERT_EQ(cdk_aenc_init(ctx_, nullptr, CDK_AENC_TYPE_WAVE, 1, 1, AENC_TAG_PCM), 0);
  EXPECT_EQ(cdk_aenc_get_frame_bytes(), 4096);
  uint8_t h[44];
  cdk_aenc_write_pcm_wav_header(h, 4096);
  EXPECT_EQ(u16(h + 22), 1);
  EXPECT_EQ(u32(h + 28), 16000u);
  EXPECT_EQ(u16(h + 32), 2);
  encode_frames(1);
  uint32_t ms = 0;
  cdk_aenc_get_elapsed_ms(&ms);
  EXPECT_EQ(ms, 256u);  // 2048 mono samples at 8000 Hz
  cdk_aenc_close(ctx_);

  // The fourth argument selects mono when it is 1 and stereo when it is 0. This second init must
  // also clear the time of the PCM stream, or the 1500 ms below would come out higher.
  ASSERT_EQ(cdk_aenc_init(ctx_, nullptr, CDK_AENC_TYPE_WAVE, 1, 1, AENC_TAG_MSADPCM), 0);
  EXPECT_EQ(cdk_aenc_get_frame_bytes(), 1000);  // 500 mono samples per block
  encode_frames(24);
  cdk_aenc_get_elapsed_ms(&ms);
  EXPECT_EQ(ms, 1500u);  // 12000 samples at 8000 Hz
  uint8_t m[90];
  cdk_aenc_write_msadpcm_wav_header(m, 24 * 256);
  EXPECT_EQ(u16(m + 22), 1);
  EXPECT_EQ(u16(m + 32), 256);
  EXPECT_EQ(u16(m + 38), 500);
  EXPECT_EQ(u32(m + 28), 4096u);  // 8000 x 256 / 500
  EXPECT_EQ(u32(m + 78), 12000u);
  cdk_aenc_close(ctx_);
  EXPECT_EQ(g_allocs, g_frees);
}

TEST_F(AencCore, MsAdpcmStereoStream) {
  ASSERT_EQ(cdk_aenc_init(ctx_, nullptr, CDK_AENC_TYPE_WAVE, 0, 1, AENC_TAG_MSADPCM), 0);
  // 244 samples in two channels of two bytes each. Ten such frames give ten 256-byte blocks, and
  // the fact total counts 2440 samples per channel, not 4880.
  EXPECT_EQ(cdk_aenc_get_frame_bytes(), 976);
  EXPECT_EQ(encode_frames(10), 2560);
  EXPECT_EQ(cdk_aenc_get_fact_total(), 2440u);

  uint8_t h[90];
  cdk_aenc_write_msadpcm_wav_header(h, 2560);
  EXPECT_EQ(memcmp(h, "RIFF", 4), 0);
  // The RIFF size leaves out its own first 8 bytes: the 90-byte header adds 82 to the data.
  EXPECT_EQ(u32(h + 4), 2560u + 82);
  EXPECT_EQ(memcmp(h + 8, "WAVEfmt ", 8), 0);
  // 16 basic bytes, a 2-byte extension size and 32 bytes of extension: samples per block, pair
  // count and seven coefficient pairs of 4 bytes.
  EXPECT_EQ(u32(h + 16), 50u);
  EXPECT_EQ(u16(h + 20), 2);
  EXPECT_EQ(u16(h + 22), 2);
  EXPECT_EQ(u32(h + 24), 8000u);
  // 8000 * 256 / 244 is 8393.4, rounded down.
  EXPECT_EQ(u32(h + 28), 8393u);
  EXPECT_EQ(u16(h + 32), 256);
  EXPECT_EQ(u16(h + 34), 4);
  EXPECT_EQ(u16(h + 36), 32);
  EXPECT_EQ(u16(h + 38), 244);
  EXPECT_EQ(u16(h + 40), 7);
  const int16_t coef[14] = {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(static_cast<int16_t>(u16(h + 42 + 2 * i)), coef[i]) << i;
  EXPECT_EQ(memcmp(h + 70, "fact", 4), 0);
  EXPECT_EQ(u32(h + 74), 4u);
  EXPECT_EQ(u32(h + 78), 2440u);
  EXPECT_EQ(memcmp(h + 82, "data", 4), 0);
  EXPECT_EQ(u32(h + 86), 2560u);
  cdk_aenc_finish(ctx_, nullptr, 0);
}

TEST_F(AencCore, RefusedEncodeChangesNoTotal) {
  ASSERT_EQ(cdk_aenc_init(ctx_, nullptr, CDK_AENC_TYPE_WAVE, 0, 1, AENC_TAG_MSADPCM), 0);
  encode_frames(2);
  // The filler byte shows whether a refused frame still wrote to the output.
  std::vector<uint8_t> out(16384, 0xEE);
  EXPECT_EQ(cdk_aenc_encode_buffer(ctx_, nullptr, out.data()), -1);  // the encoder refuses a frame without samples
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(cdk_aenc_get_fact_total(), 2u * 244);
  uint32_t ms = 0;
  cdk_aenc_get_elapsed_ms(&ms);
  EXPECT_EQ(ms, 2u * 244 * 1000 / 8000);
  cdk_aenc_close(ctx_);
}

TEST_F(AencCore, FailedAllocationIsReleasedByClose) {
  for (int fail = 0; fail < 5; ++fail) {
    // Static because a lambda that becomes a plain function pointer can't capture a local
    // variable.
    static int budget;
    budget = fail;
    // Grants the first `fail` requests and refuses all later ones. Refused requests never reach
    // count_alloc, so g_allocs stays comparable with the frees.
    cb_.alloc = [](size_t n) -> void* { return budget-- > 0 ? count_alloc(n) : nullptr; };
    g_allocs = g_frees = 0;
    EXPECT_LT(cdk_aenc_init(ctx_, nullptr, CDK_AENC_TYPE_WAVE, 0, 1, AENC_TAG_MSADPCM), 0) << fail;
    // Close has to cope with a partly finished init, since it is what returns the blocks that were
    // granted.
    cdk_aenc_close(ctx_);
    EXPECT_EQ(g_allocs, g_frees) << fail;
    EXPECT_EQ(ctx_->lib_handle, nullptr);
  }
}

TEST_F(AencCore, TheCoreCloseRunsTheRegisteredEncoderClose) {
  cdk_core_set_audio_close(32, cdk_aenc_close);
  ASSERT_EQ(cdk_aenc_init(ctx_, nullptr, CDK_AENC_TYPE_WAVE, 0, 3, AENC_TAG_ALAW), 0);
  encode_frames(2);
  ctx_->class_word = 16;  // another program's class: not this close
  // The handle must survive this command, because the same one is used again below.
  cdk_core_command(4, &handle_, nullptr, nullptr);
  EXPECT_NE(ctx_->lib_handle, nullptr);
  ctx_->class_word = 32;
  EXPECT_EQ(cdk_core_command(4, &handle_, nullptr, nullptr), 0);
  EXPECT_EQ(ctx_->lib_handle, nullptr);
  EXPECT_EQ(g_allocs, g_frees);
}

// One close follows two inits, so the counts balance only if the second init releases what the
// first one held.
TEST_F(AencCore, ReinitWithoutCloseLeaksNothing) {
  ASSERT_EQ(cdk_aenc_init(ctx_, nullptr, CDK_AENC_TYPE_WAVE, 0, 1, AENC_TAG_MSADPCM), 0);
  ASSERT_EQ(cdk_aenc_init(ctx_, nullptr, CDK_AENC_TYPE_WAVE, 0, 2, AENC_TAG_PCM), 0);
  cdk_aenc_close(ctx_);
  EXPECT_EQ(g_allocs, g_frees);
}
