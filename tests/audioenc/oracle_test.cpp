// The encoded WAVE files decoded by outside decoders (ffmpeg, sox).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/record/audioenc/aenc_lib.h"
#include "media/record/audioenc/cdk_aenc.h"
#include "tests/audioenc/g711_ref.h"
#include "tests/cdk/cdk_test_hooks.h"
#include "tests/support/run_tool.h"

using namespace aenctest;

namespace {

// Runs a judge for its exit status; what it prints is dropped, since it
// writes what it decodes to a file named in its arguments.
int run(const std::vector<std::string>& args) { return zeltest::run_tool(args, {.capture_out = false}).status; }

// A file that cannot be opened gives an empty string, because the stream iterator is at its end
// from the start. A decoder that wrote nothing therefore shows up later as a wrong sample count.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Samples are copied in the host's byte order, which equals the decoders' little-endian output on
// a little-endian host. An odd last byte is dropped by the division.
std::vector<int16_t> read_s16(const std::string& path) {
  std::string raw = read_file(path);
  std::vector<int16_t> v(raw.size() / 2);
  memcpy(v.data(), raw.data(), v.size() * 2);
  return v;
}

// Both vectors must hold at least n samples, so the callers assert the sizes first. The ratio is
// one of powers: an error power of 1/10000 of the signal's gives 40 dB. Identical signals would
// divide by zero, so they get 1e9, which passes any threshold used here.
double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, size_t n) {
  double sig = 0, err = 0;
  for (size_t i = 0; i < n; ++i) {
    sig += static_cast<double>(ref[i]) * ref[i];
    err += std::pow(static_cast<double>(got[i]) - ref[i], 2);
  }
  return err == 0 ? 1e9 : 10 * std::log10(sig / err);
}

// A speech-like test signal: two tones, a slow sweep and a little noise.
std::vector<int16_t> test_signal(size_t frames, int channels, int rate) {
  std::vector<int16_t> v(frames * channels);
  // The fixed seed makes the signal the same on every run, so the SNR limits judge the same input
  // each time.
  uint32_t seed = 12345;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (int c = 0; c < channels; ++c) {
      seed = seed * 1103515245u + 12345u;
      // Bits 16 to 30 of the seed give 0 to 32767, which maps to -1.0 up to just under 1.0.
      const double noise = (static_cast<int32_t>(seed >> 16 & 0x7FFF) - 16384) / 16384.0;
      // Each channel has its own tone, 300 Hz for the first and 500 Hz for the second, so swapped
      // channels cannot pass as equal.
      const double f = 300.0 + 200.0 * c;
      const double x =
          0.35 * std::sin(2 * M_PI * f * t) + 0.2 * std::sin(2 * M_PI * (700 + 900 * t) * t) + 0.02 * noise;
      // The amplitudes add up to at most 0.57, a peak near 18677, so the cast to 16 bits never
      // overflows.
      v[i * channels + c] = static_cast<int16_t>(std::lround(x * 32767));
    }
  }
  return v;
}

// Each test gets an open core and a scratch folder of its own. Helpers enter each file they name
// in files_, which TearDown needs to empty the folder.
class Oracle : public ::testing::Test {
 protected:
  void SetUp() override {
    cb_ = cdktest::libc_hooks();
    cdktest::open_core(&cb_);
    ctx_ = cdk_get_callbacks();
    char tmpl[] = "/tmp/aencoracle.XXXXXX";
    // mkdtemp writes the final name into tmpl, which is why that is a writable array. On failure
    // the test body is skipped but TearDown still runs, with dir_ empty.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    cdk_aenc_close(ctx_);
    // rmdir removes only an empty folder, so the files go first. Names whose file was never made
    // are listed too; their failed unlink is ignored.
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string path(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }
  // Runs the stream through the core as the encoder component does: whole
  // frames only, the header reserved ahead of the data.
  std::string encode(const std::vector<int16_t>& pcm, int32_t hint, int32_t rate_index, int32_t tag,
                     size_t* consumed_samples) {
    EXPECT_EQ(cdk_aenc_init(ctx_, nullptr, CDK_AENC_TYPE_WAVE, hint, rate_index, tag), 0);
    // The frame size is asked for after init, which sets the format. Halving the bytes gives
    // 16-bit samples counted over all channels.
    const size_t frame = static_cast<size_t>(cdk_aenc_get_frame_bytes()) / 2;
    std::string data;
    // The encode call is not told this size, so a coded frame must fit in 16384 bytes.
    std::vector<uint8_t> out(16384);
    size_t pos = 0;
    // A tail shorter than a frame is left out. With frames of 512 samples, 9000 samples would give
    // 17 frames and a consumed count of 8704.
    for (; pos + frame <= pcm.size(); pos += frame) {
      int32_t n = cdk_aenc_encode_buffer(ctx_, pcm.data() + pos, out.data());
      EXPECT_GT(n, 0);
      data.append(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
    }
    *consumed_samples = pos;
    return data;
  }
  std::vector<int16_t> ffmpeg_decode(const std::string& wav) {
    std::string raw = wav + ".raw";
    files_.push_back(raw);
    EXPECT_EQ(run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", wav, "-f", "s16le", "-acodec", "pcm_s16le", raw}),
              0);
    return read_s16(raw);
  }
  // ffprobe prints the fields in its own order, codec, rate, channels, whatever order they are
  // asked for, as in "pcm_s16le,8000,2".
  std::string ffprobe(const std::string& wav) {
    zeltest::ToolResult probe = zeltest::run_tool({"ffprobe", "-v", "error", "-show_entries",
                                                   "stream=codec_name,channels,sample_rate", "-of", "csv=p=0", wav});
    EXPECT_EQ(probe.status, 0);
    std::string s = probe.out;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = path(name);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a decoder opens it.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  cdk_callback_t cb_;
  cdk_context_t* ctx_;
  std::string dir_;
  std::vector<std::string> files_;
};

// A WAVE header for G.711, which the core does not write.
std::string g711_header(int tag, int channels, int rate, uint32_t data_size) {
  cdk_pcm_wav_header_t h{};
  memcpy(h.riff, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 on top of the data.
  h.riff_size = data_size + 36;
  memcpy(h.wave, "WAVE", 4);
  memcpy(h.fmt, "fmt ", 4);
  h.fmt_size = 16;
  h.format_tag = static_cast<uint16_t>(tag);
  h.channels = static_cast<uint16_t>(channels);
  h.sample_rate = static_cast<uint32_t>(rate);
  // G.711 has one byte per sample, so 8000 Hz mono gives 8000 bytes per second and a block of 1.
  h.bytes_per_second = static_cast<uint32_t>(rate * channels);
  h.block_align = static_cast<uint16_t>(channels);
  h.bits_per_sample = 8;
  memcpy(h.data, "data", 4);
  h.data_size = data_size;
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

}  // namespace

TEST_F(Oracle, PcmDecodesToTheInput) {
  struct Row {
    int32_t hint, rate_index, channels, rate;
    const char* probe;
  };
  for (Row r : {Row{0, 1, 2, 8000, "pcm_s16le,8000,2"}, Row{1, 1, 1, 8000, "pcm_s16le,8000,1"},
                Row{1, 3, 1, 22050, "pcm_s16le,22050,1"}}) {
    std::vector<int16_t> pcm = test_signal(9000, r.channels, r.rate);
    size_t used = 0;
    std::string data = encode(pcm, r.hint, r.rate_index, AENC_TAG_PCM, &used);
    uint8_t h[44];
    // Only the data size is passed; channels and rate come from the state that encode's init set
    // up, so encode must run first.
    cdk_aenc_write_pcm_wav_header(h, static_cast<uint32_t>(data.size()));
    std::string wav = write("pcm" + std::to_string(r.rate) + "_" + std::to_string(r.channels) + ".wav",
                            std::string(reinterpret_cast<char*>(h), 44) + data);
    EXPECT_EQ(ffprobe(wav), r.probe);
    std::vector<int16_t> got = ffmpeg_decode(wav);
    // The sizes must agree before std::equal, which reads as many samples from pcm as got holds.
    ASSERT_EQ(got.size(), used);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), pcm.begin()));
    cdk_aenc_finish(ctx_, nullptr, 0);
  }
}

TEST_F(Oracle, G711DecodesToTheStandardLevels) {
  // Every 16-bit value once, mono.
  std::vector<int16_t> ramp(65536);
  for (int i = 0; i < 65536; ++i) ramp[i] = static_cast<int16_t>(i - 32768);
  struct Row {
    int32_t tag;
    const char* codec;
    int32_t (*decode)(uint8_t);
  };
  for (Row r : {Row{AENC_TAG_ALAW, "pcm_alaw", alaw_decode}, Row{AENC_TAG_MULAW, "pcm_mulaw", mulaw_decode}}) {
    size_t used = 0;
    std::string data = encode(ramp, 1, 1, r.tag, &used);
    // The ramp must divide into whole frames, or its highest values would go untested.
    ASSERT_EQ(used, ramp.size());
    ASSERT_EQ(data.size(), used);
    std::string wav =
        write(std::string(r.codec) + ".wav", g711_header(r.tag, 1, 8000, static_cast<uint32_t>(data.size())) + data);
    EXPECT_EQ(ffprobe(wav), std::string(r.codec) + ",8000,1");
    std::vector<int16_t> got = ffmpeg_decode(wav);
    ASSERT_EQ(got.size(), used);
    // At the low end A-law misses by 32768 - 32256 = 512 and mu-law by 32768 - 32124 = 644.
    int32_t worst = 0;
    for (size_t i = 0; i < used; ++i) {
      const uint8_t code = static_cast<uint8_t>(data[i]);
      // This checks the outside decoder against the reference table, code by code; worst then
      // judges the codes the core chose.
      ASSERT_EQ(got[i], r.decode(code)) << r.codec << " code " << int(code);
      worst = std::max(worst, std::abs(got[i] - ramp[i]));
    }
    // Half the widest step (1024 in the top segment), or the clipping at
    // the ends (-32768 against the lowest level, -32256 or -32124).
    EXPECT_LE(worst, r.tag == AENC_TAG_ALAW ? 512 : 644) << r.codec;
    cdk_aenc_finish(ctx_, nullptr, 0);
  }
}

TEST_F(Oracle, MsAdpcmDecodesWithinTheCodecsPrecision) {
  // ffmpeg and sox both decode the file. Their output must stay within
  // 40 dB of the blocks' decode by the published algorithm (the decoders
  // round the prediction their own way, so they drift by a few units), and
  // the signal must stand above the coding noise by the stated SNR: the test
  // signal sweeps to 1.6 kHz, which 4-bit ADPCM codes at about 18 dB at
  // 8 kHz, 29 dB at 22.05 kHz and 34 dB at 44.1 kHz.
  struct Row {
    // samples_per_block counts per channel. A block has 7 header bytes per channel, which carry
    // two samples, then 4-bit codes: 256 bytes give (256 - 7) * 2 + 2 = 500 in mono and (256 - 14)
    // + 2 = 244 in stereo.
    int32_t hint, rate_index, channels, rate, block, samples_per_block;
    double min_snr_db;
  };
  for (Row r : {Row{0, 1, 2, 8000, 256, 244, 16.0}, Row{1, 1, 1, 8000, 256, 500, 16.0},
                Row{0, 5, 2, 44100, 1024, 1012, 30.0}, Row{1, 3, 1, 22050, 512, 1012, 26.0}}) {
    SCOPED_TRACE(std::to_string(r.rate) + " Hz, " + std::to_string(r.channels) + " channels");
    std::vector<int16_t> pcm = test_signal(static_cast<size_t>(r.rate), r.channels, r.rate);
    size_t used = 0;
    std::string data = encode(pcm, r.hint, r.rate_index, AENC_TAG_MSADPCM, &used);
    ASSERT_EQ(used % (static_cast<size_t>(r.samples_per_block) * r.channels), 0u);
    ASSERT_EQ(data.size() % static_cast<size_t>(r.block), 0u);
    uint8_t h[90];
    cdk_aenc_write_msadpcm_wav_header(h, static_cast<uint32_t>(data.size()));
    std::string wav = write("adpcm" + std::to_string(r.rate) + "_" + std::to_string(r.channels) + ".wav",
                            std::string(reinterpret_cast<char*>(h), 90) + data);
    EXPECT_EQ(ffprobe(wav), "adpcm_ms," + std::to_string(r.rate) + "," + std::to_string(r.channels));

    std::vector<int16_t> own;
    // Each block carries its own starting predictor and samples, so it can be decoded without the
    // one before.
    for (size_t b = 0; b < data.size(); b += static_cast<size_t>(r.block)) {
      std::vector<int16_t> block =
          msadpcm_decode_block(reinterpret_cast<const uint8_t*>(data.data()) + b, r.channels, r.samples_per_block);
      own.insert(own.end(), block.begin(), block.end());
    }
    ASSERT_EQ(own.size(), used);

    std::vector<int16_t> got = ffmpeg_decode(wav);
    ASSERT_EQ(got.size(), used);
    // Comparing with pcm judges the encoder's quality, while comparing with own judges whether the
    // decoder reads the blocks the same way.
    EXPECT_GT(snr_db(pcm, got, used), r.min_snr_db);
    EXPECT_GT(snr_db(own, got, used), 40.0);

    // Both 8000 Hz rows use the same name; the second run overwrites the first, whose samples are
    // already checked.
    std::string sox_raw = path("sox" + std::to_string(r.rate) + ".raw");
    ASSERT_EQ(run({"sox", "-q", wav, "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", sox_raw}), 0);
    std::vector<int16_t> sox = read_s16(sox_raw);
    ASSERT_EQ(sox.size(), used);
    EXPECT_GT(snr_db(pcm, sox, used), r.min_snr_db);
    EXPECT_GT(snr_db(own, sox, used), 40.0);
    cdk_aenc_finish(ctx_, nullptr, 0);
  }
}
