// The audio decoding glue: decoder selection and creation, the hand-back of
// unused input, failures, and the mute and fade after a flush (on a stand-in
// decoder in an otherwise empty slot).
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "media/audio/aac/aac_dec.h"
#include "media/audio/mp3/mp3_dec.h"
#include "media/audio/pcm_dec.h"
#include "media/demux/cdk_adec.h"
#include "tests/audio_glue/audio_support.h"

namespace {

// A stand-in decoder: 1024 stereo frames of value 1000 at 48000 Hz per call,
// using 100 input bytes; fewer than 100 bytes is "need more data".
struct fake {
  static int32_t calls, closes, flushes, result;
  static int32_t entry(int32_t op, void** handle, void* in, void* out) {
    static int instance;
    switch (op) {
      case ADEC_INIT: {
        auto* init = static_cast<adec_init_t*>(in);
        init->output->sample_rate = 48000;
        init->output->channels = 2;
        init->output->samples = 1024;
        init->output->bits_per_sample = 16;
        *handle = &instance;
        return result;
      }
      case ADEC_DECODE: {
        ++calls;
        auto* i = static_cast<adec_input_t*>(in);
        auto* o = static_cast<adec_output_t*>(out);
        if (i->bytes_left < 100) return ADEC_ERR_NEED_MORE;
        if (o->pcm_capacity < 4096) return ADEC_ERR_NO_ROOM;
        for (int k = 0; k < 2048; ++k) o->pcm[0][k] = 1000;
        i->data += 100;
        i->bytes_left -= 100;
        o->samples = 1024;
        o->channels = 2;
        return 0;
      }
      case ADEC_CLOSE:
        ++closes;
        *handle = nullptr;
        return 0;
      case ADEC_FLUSH: ++flushes; return 0;
      default: return -3;
    }
  }
};
int32_t fake::calls, fake::closes, fake::flushes, fake::result;

class Glue : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = audiotest::core(1);
    real_aac = cdk_adec_get_codec(CDK_ADEC_AAC);
    real_mp3 = cdk_adec_get_codec(CDK_ADEC_MP3);
    real_parser = cdk_aac_parser;
    cdk_adec_set_codec(CDK_ADEC_MP3, fake::entry);
    fake::calls = fake::closes = fake::flushes = fake::result = 0;
    info.m_sAudioInfo.m_iSamplePerSec = 48000;
    info.m_sAudioInfo.m_iChannels = 2;
  }
  // The real decoders go back into the slots the fakes took, for the cases
  // that run after these in the same process.
  void TearDown() override {
    cdk_adec_close(ctx);
    cdk_adec_set_codec(CDK_ADEC_AAC, real_aac);
    cdk_adec_set_codec(CDK_ADEC_MP3, real_mp3);
    cdk_aac_parser = real_parser;
  }
  cdk_entry_fn real_aac = nullptr, real_mp3 = nullptr;
  const cdk_aac_parser_ops* real_parser = nullptr;
  // One frame through the glue: its first sample, or -1 when nothing came.
  int32_t frame(bool flush) {
    std::vector<uint8_t> in(100);
    adec_stream_t s{};
    s.data = in.data();
    s.bytes = 100;
    int32_t produced = 0;
    int32_t r = cdk_adec_decode(ctx, &s, CDK_ADEC_MP3, flush ? 1 : 0, pcm.data(), 8192, &produced);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(produced, 4096);
    for (int k = 1; k < 2048; ++k) EXPECT_EQ(pcm[k], pcm[0]) << "the whole frame carries one gain";
    return produced ? pcm[0] : -1;
  }
  cdk_context_t* ctx = nullptr;
  cdmx_info_t info{};
  std::vector<int16_t> pcm = std::vector<int16_t>(4096);
};

TEST_F(Glue, EmptySlotCreatesNothing) {
  EXPECT_EQ(cdk_adec_init(ctx, &info, 2, CDK_CONTAINER_WAV), -1);
  EXPECT_EQ(cdk_adec_init(ctx, &info, 40, CDK_CONTAINER_WAV), -1);
  EXPECT_EQ(ctx->lib_handle, nullptr);
}

TEST_F(Glue, CreationReportsTheFormatAndAllocatesTheWorkBuffer) {
  ASSERT_EQ(cdk_adec_init(ctx, &info, CDK_ADEC_MP3, CDK_CONTAINER_WAV), 0);
  EXPECT_NE(ctx->lib_handle, nullptr);
  EXPECT_NE(ctx->audio_work_buffer, nullptr);
  EXPECT_EQ(cdk_adec_get_samplerate(), 48000);
  EXPECT_EQ(cdk_adec_get_channels(), 2);
  EXPECT_EQ(cdk_adec_get_input_threshold(), 32);
  EXPECT_EQ(cdk_adec_close(ctx), 0);
  EXPECT_EQ(fake::closes, 1);
  EXPECT_EQ(ctx->lib_handle, nullptr);
  EXPECT_EQ(cdk_adec_close(ctx), 0) << "a second close finds no decoder";
  EXPECT_EQ(fake::closes, 1);
}

TEST_F(Glue, FailedCreationClosesAndClearsTheSlot) {
  fake::result = -7;
  EXPECT_EQ(cdk_adec_init(ctx, &info, CDK_ADEC_MP3, CDK_CONTAINER_WAV), -7);
  EXPECT_EQ(fake::closes, 1);
  EXPECT_EQ(ctx->lib_handle, nullptr);
}

TEST_F(Glue, AZeroFormatWordLeavesTheDecoderOpenForTheClose) {
  // The PCM decoder reports the stream's rate: a rate of 0 is a zero format word.
  info.m_sAudioInfo.m_iSamplePerSec = 0;
  info.m_sAudioInfo.m_iFormatId = 1;
  EXPECT_EQ(cdk_adec_init(ctx, &info, CDK_ADEC_PCM, CDK_CONTAINER_WAV), ADEC_ERR_BAD_FORMAT);
  EXPECT_NE(ctx->lib_handle, nullptr);
  EXPECT_EQ(cdk_adec_close(ctx), 0);
  EXPECT_EQ(ctx->lib_handle, nullptr);
}

TEST_F(Glue, LatmWithoutConfigurationOrRateFails) {
  info.m_sAudioInfo.aac_transport = 1;
  info.m_sAudioInfo.m_iSamplePerSec = 0;
  cdk_adec_set_codec(CDK_ADEC_AAC, fake::entry);
  EXPECT_EQ(cdk_adec_init(ctx, &info, CDK_ADEC_AAC, CDK_CONTAINER_TS), -1);
}

TEST_F(Glue, MuteThenFadeAfterAFlush) {
  ASSERT_EQ(cdk_adec_init(ctx, &info, CDK_ADEC_MP3, CDK_CONTAINER_WAV), 0);
  EXPECT_EQ(frame(false), 1000) << "no muting before a flush";
  // L = 16000 frames x 2 channels x 2 bytes = 64000 bytes: 15 whole frames
  // and 2560 bytes of the 16th, whose rest is silenced too.
  EXPECT_EQ(frame(true), 0);
  EXPECT_EQ(fake::flushes, 1);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(frame(false), 0) << "frame " << i;
  // 80 % for the next 64000 bytes, to the end of the frame they end in.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(frame(false), 800) << "frame " << i;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(frame(false), 900) << "frame " << i;
  EXPECT_EQ(frame(false), 1000);
}

TEST_F(Glue, PcmIsNeverMutedAfterAFlush) {
  cdk_adec_close(ctx);
  info.m_sAudioInfo.m_iFormatId = 1;
  info.m_sAudioInfo.m_iBitsPerSample = 16;
  ASSERT_EQ(cdk_adec_init(ctx, &info, CDK_ADEC_PCM, CDK_CONTAINER_WAV), 0);
  EXPECT_EQ(cdk_adec_get_input_threshold(), 16);
  std::vector<int16_t> in(2048, 1234);
  adec_stream_t s{};
  s.data = reinterpret_cast<const uint8_t*>(in.data());
  s.bytes = 4096;
  int32_t produced = 0;
  ASSERT_EQ(cdk_adec_decode(ctx, &s, CDK_ADEC_PCM, 1, pcm.data(), 8192, &produced), 0);
  EXPECT_EQ(produced, 4096);
  EXPECT_EQ(pcm[0], 1234);
  EXPECT_EQ(pcm[2047], 1234);
}

TEST_F(Glue, NeedMoreDataHandsTheBytesBack) {
  ASSERT_EQ(cdk_adec_init(ctx, &info, CDK_ADEC_MP3, CDK_CONTAINER_WAV), 0);
  std::vector<uint8_t> in(150);
  adec_stream_t s{};
  s.data = in.data();
  s.bytes = 150;
  int32_t produced = 0;
  ASSERT_EQ(cdk_adec_decode(ctx, &s, CDK_ADEC_MP3, 0, pcm.data(), 8192, &produced), 0);
  EXPECT_EQ(produced, 4096);
  EXPECT_EQ(s.bytes, 50);
  EXPECT_EQ(s.data, in.data() + 100);
  ASSERT_EQ(cdk_adec_decode(ctx, &s, CDK_ADEC_MP3, 0, pcm.data(), 8192, &produced), 1);
  EXPECT_EQ(produced, 0);
  EXPECT_EQ(s.bytes, 50);
  // Decode-all keeps going only while the decoder uses input: it stops here.
  s.decode_all = 1;
  produced = 0;
  EXPECT_EQ(cdk_adec_decode(ctx, &s, CDK_ADEC_MP3, 0, pcm.data(), 8192, &produced), 2);
  EXPECT_EQ(s.bytes, 50);
}

TEST_F(Glue, AFailureDropsThePendingInput) {
  ASSERT_EQ(cdk_adec_init(ctx, &info, CDK_ADEC_MP3, CDK_CONTAINER_WAV), 0);
  std::vector<uint8_t> in(400);
  adec_stream_t s{};
  s.data = in.data();
  s.bytes = 400;
  int32_t produced = 123;
  // Too little room for a frame: the decoder's failure comes back.
  EXPECT_EQ(cdk_adec_decode(ctx, &s, CDK_ADEC_MP3, 0, pcm.data(), 1000, &produced), ADEC_ERR_NO_ROOM);
  EXPECT_EQ(s.bytes, 0);
  EXPECT_EQ(produced, 0);
}

// A stand-in stream parser: every byte offered is one access unit's byte.
struct fake_parser {
  static inline uint8_t area[8192];
  static void* create(const uint8_t*, int32_t, int32_t* rate, int32_t* channels, const cdk_callback_t*) {
    *rate = 48000;
    *channels = 2;
    return area;
  }
  static int32_t parse(void*, const uint8_t* data, int32_t length, uint8_t** au, int32_t* au_length, int32_t) {
    memcpy(area, data, static_cast<size_t>(length));
    *au = area;
    *au_length = length;
    return length;
  }
  static int32_t type(void*) { return 2; }
  static int32_t release(void*) { return 0; }
};

TEST_F(Glue, ParsedAccessUnitsWaitForTheRestOfAFrame) {
  static const cdk_aac_parser_ops ops = {fake_parser::create, fake_parser::parse, fake_parser::type,
                                         fake_parser::release};
  cdk_aac_parser = &ops;
  cdk_adec_set_codec(CDK_ADEC_AAC, fake::entry);
  info.m_sAudioInfo.aac_transport = 2;
  ASSERT_EQ(cdk_adec_init(ctx, &info, CDK_ADEC_AAC, CDK_CONTAINER_TS), 0);
  std::vector<uint8_t> in(150, 7);
  adec_stream_t s{};
  s.data = in.data();
  s.bytes = 150;
  int32_t produced = 0;
  // One frame from the first 100 bytes; the other 50 stay with the glue.
  EXPECT_EQ(cdk_adec_decode(ctx, &s, CDK_ADEC_AAC, 0, pcm.data(), 8192, &produced), 1);
  EXPECT_EQ(produced, 4096);
  EXPECT_EQ(s.bytes, 0);
  s.data = in.data();
  s.bytes = 50;
  produced = 0;
  EXPECT_EQ(cdk_adec_decode(ctx, &s, CDK_ADEC_AAC, 0, pcm.data(), 8192, &produced), 0);
  EXPECT_EQ(produced, 4096) << "the pending 50 bytes and the new 50 make the next frame";
  EXPECT_EQ(fake::calls, 3);
}

// A program that links the decoders finds them in the table before anything
// of its own runs: no call can be forgotten.
TEST(DecoderTable, TheDecodersAreThereOnceLinked) {
  for (int32_t type = 0; type < CDK_ADEC_TABLE_SIZE; ++type) {
    cdk_entry_fn want = type == CDK_ADEC_AAC   ? aac_dec_entry
                        : type == CDK_ADEC_MP3 ? mp3_dec_entry
                        : type == CDK_ADEC_PCM ? pcm_dec_entry
                                               : nullptr;
    EXPECT_EQ(cdk_adec_get_codec(type), want) << "codec type " << type;
  }
  ASSERT_NE(cdk_aac_parser, nullptr);
  EXPECT_NE(cdk_aac_parser->parse, nullptr);
}

}  // namespace
