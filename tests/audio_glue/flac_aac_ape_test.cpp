// The FLAC, AAC (ADTS and ADIF) and APE parsers: descriptions within their
// rules against ffprobe, packets, seeks, resynchronisation and refusals.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "media/demux/admx.h"
#include "media/demux/cdmx.h"
#include "tests/audio_glue/audio_support.h"

namespace {

using audiotest::fixture;
using audiotest::opened;

uint32_t be24(const uint8_t* p) { return (p[0] << 16) | (p[1] << 8) | p[2]; }

// ---- FLAC ----

TEST(FlacParser, StreamInfoThresholdAndWholeSecondBitRate) {
  std::string path = fixture("tone.flac");
  std::vector<uint8_t> file = audiotest::read_file(path);
  opened f(path);
  ASSERT_EQ(f.result, 0);
  auto p = audiotest::probe(path);
  const cdmx_audio_info_t& a = f.info.m_sAudioInfo;
  EXPECT_EQ(a.m_iFormatId, ADMX_TAG_FLAC);
  EXPECT_EQ(a.m_iSamplePerSec, audiotest::probe_number(p, "sample_rate"));
  EXPECT_EQ(a.m_iChannels, audiotest::probe_number(p, "channels"));
  EXPECT_EQ(a.m_iBitsPerSample, 16);
  EXPECT_EQ(f.info.m_iDuration, lround(audiotest::probe_number(p, "format_duration") * 1000));
  // The STREAMINFO block follows "fLaC" and its 4-byte block header.
  uint32_t max_frame = be24(file.data() + 8 + 7);
  EXPECT_EQ(a.input_threshold, static_cast<int32_t>(max_frame + max_frame / 2));
  ASSERT_EQ(a.m_iExtraDataLen, 42);
  EXPECT_EQ(memcmp(a.m_pExtraData, "fLaC\0\0\0\x22", 8), 0);
  EXPECT_EQ(memcmp(a.m_pExtraData + 8, file.data() + 8, 34), 0);
  // 1.2 s: the bit rate over whole seconds (1), lowest bit cleared.
  EXPECT_EQ(a.bit_rate, static_cast<int32_t>(file.size() * 8 / 1) & ~1);
  EXPECT_NEAR(a.bit_rate, audiotest::probe_number(p, "format_bit_rate") * 1.2, 16);
}

TEST(FlacParser, UnderASecondThePaddedFileGetsARealBitRate) {
  std::string path = fixture("short.flac");  // 0.25 s with an 8 KB padding block
  opened f(path);
  ASSERT_EQ(f.result, 0);
  auto p = audiotest::probe(path);
  EXPECT_EQ(f.info.m_iDuration, 250);
  EXPECT_NEAR(f.info.m_sAudioInfo.bit_rate, audiotest::probe_number(p, "format_bit_rate"), 2);
  cdmx_output_t out{};
  ASSERT_EQ(f.read(&out), 0);
  EXPECT_EQ(out.data[0], 0xFF);
  EXPECT_EQ(out.data[1], 0xF8);
}

// Frame starts in file order: the packets the parser delivers.
std::vector<std::vector<uint8_t>> flac_frames(const std::string& path) {
  opened f(path);
  EXPECT_EQ(f.result, 0);
  std::vector<std::vector<uint8_t>> frames;
  cdmx_output_t out{};
  while (f.read(&out) == 0) frames.emplace_back(out.data, out.data + out.length);
  return frames;
}

TEST(FlacParser, FramesRunHeaderToHeaderAndAFalseSyncIsStepped) {
  std::string path = fixture("tone.flac");
  std::vector<uint8_t> file = audiotest::read_file(path);
  auto frames = flac_frames(path);
  // 1.2 s at 22050 Hz in blocks of 4096: 7 frames, together the audio bytes.
  ASSERT_EQ(frames.size(), 7u);
  size_t total = 0;
  for (auto& fr : frames) total += fr.size();
  EXPECT_EQ(file.size() - total,
            static_cast<size_t>(std::search(file.begin(), file.end(), frames[0].begin(), frames[0].begin() + 16) -
                                file.begin()));
  // A sync with a wrong CRC-8 inside frame 2's data: still 7 frames, frame 2 holds it.
  size_t at = (file.size() - total) + frames[0].size() + frames[1].size() / 2;
  const uint8_t fake[] = {0xFF, 0xF8, 0x69, 0x08, 0x01, 0x00};
  memcpy(file.data() + at, fake, sizeof fake);
  auto patched = flac_frames(audiotest::write_temp("falsesync.flac", file));
  ASSERT_EQ(patched.size(), 7u);
  EXPECT_EQ(patched[1].size(), frames[1].size());
}

TEST(FlacParser, SeeksLandOnTheFrameHoldingTheTarget) {
  opened f(fixture("tone.flac"));
  ASSERT_EQ(f.result, 0);
  cdmx_output_t out{};
  ASSERT_EQ(f.read(&out), 0);
  EXPECT_EQ(out.time, 185);  // 4096 samples at 22050 Hz
  ASSERT_EQ(f.seek(600, 1, &out), 0);
  EXPECT_EQ(out.time, 557);  // frame 3 starts at sample 12288
  ASSERT_EQ(f.read(&out), 0);
  EXPECT_EQ(out.time, 743);
  EXPECT_EQ(f.seek(5000, 1, &out), CDMX_ERR_END);
}

TEST(FlacParser, LargeBlocksOnlyAboveFortyEightKilohertz) {
  EXPECT_EQ(flac_frames(fixture("blocks8192_96k.flac")).size(), 2u);  // 9600 samples
  // At 8000 Hz a block of 8192 samples breaks the stream's limit: only the
  // last frame (608 samples) is found.
  auto frames = flac_frames(fixture("blocks8192_8k.flac"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_LT(frames[0].size(), 2000u);
}

TEST(FlacParser, RefusedFiles) {
  std::vector<uint8_t> file = audiotest::read_file(fixture("tone.flac"));
  std::vector<uint8_t> no_info = file;
  no_info[4] = 0x81;  // the STREAMINFO block becomes a padding block (last)
  opened a(audiotest::write_temp("noinfo.flac", no_info));
  EXPECT_EQ(a.result, -7);
  std::vector<uint8_t> short_info = file;
  short_info[7] = 10;  // STREAMINFO of 10 bytes
  opened b(audiotest::write_temp("shortinfo.flac", short_info));
  EXPECT_EQ(b.result, -4);
}

// ---- AAC ----

struct adts_frame {
  size_t offset;
  size_t length;
};

std::vector<adts_frame> adts_frames(const std::vector<uint8_t>& f) {
  std::vector<adts_frame> out;
  size_t i = 0;
  while (i + 7 <= f.size() && f[i] == 0xFF && (f[i + 1] & 0xF0) == 0xF0) {
    size_t len = ((f[i + 3] & 3) << 11) | (f[i + 4] << 3) | (f[i + 5] >> 5);
    out.push_back({i, len});
    i += len;
  }
  return out;
}

TEST(AdtsParser, UnderASecondRateAndDurationFollowTheFrames) {
  std::string path = fixture("tone.aac");
  std::vector<uint8_t> file = audiotest::read_file(path);
  auto frames = adts_frames(file);
  ASSERT_GT(frames.size(), 10u);
  opened f(path);
  ASSERT_EQ(f.result, 0);
  const cdmx_audio_info_t& a = f.info.m_sAudioInfo;
  EXPECT_EQ(a.m_iFormatId, ADMX_TAG_AAC);
  EXPECT_EQ(a.m_iSamplePerSec, 44100);
  EXPECT_EQ(a.m_iChannels, 2);
  int64_t samples = static_cast<int64_t>(frames.size()) * 1024;
  EXPECT_EQ(f.info.m_iDuration, samples * 1000 / 44100);
  EXPECT_EQ(a.bit_rate, static_cast<int32_t>(file.size() * 8 * 44100 / samples));
  auto p = audiotest::probe(path);
  EXPECT_NEAR(f.info.m_iDuration, audiotest::probe_number(p, "format_duration") * 1000, 30);
  EXPECT_NEAR(a.bit_rate, audiotest::probe_number(p, "bit_rate"), audiotest::probe_number(p, "bit_rate") * 0.05);
  // Every frame whole, in order; the last one says it is the last.
  cdmx_output_t out{};
  for (size_t k = 0; k < frames.size(); ++k) {
    ASSERT_EQ(f.read(&out), 0) << k;
    ASSERT_EQ(static_cast<size_t>(out.length), frames[k].length);
    EXPECT_EQ(memcmp(out.data, file.data() + frames[k].offset, out.length), 0);
    EXPECT_EQ(out.last_packet, k + 1 == frames.size() ? 1 : 0);
    EXPECT_EQ(out.time, static_cast<int32_t>((k + 1) * 1024 * 1000 / 44100));
  }
  EXPECT_EQ(f.read(&out), CDMX_ERR_END);
}

TEST(AdtsParser, OverASecondTheRulesCountWholeSeconds) {
  std::string path = fixture("long22k.aac");
  std::vector<uint8_t> file = audiotest::read_file(path);
  auto frames = adts_frames(file);
  opened f(path);
  ASSERT_EQ(f.result, 0);
  int64_t seconds = static_cast<int64_t>(frames.size()) * 1024 / 22050;
  ASSERT_EQ(seconds, 1);
  int32_t rate = static_cast<int32_t>(file.size() * 8 / seconds);
  EXPECT_EQ(f.info.m_sAudioInfo.bit_rate, rate);
  EXPECT_EQ(f.info.m_iDuration, 1000);
  auto p = audiotest::probe(path);
  EXPECT_NEAR(f.info.m_iDuration, audiotest::probe_number(p, "format_duration") * 1000, 500);
  cdmx_output_t out{};
  ASSERT_EQ(f.seek(500, 1, &out), 0);
  // Frame index 22050 / 1024000 x 500 = 10; the frames delivered count one less.
  EXPECT_EQ(out.time, (9 * 1024) * 1000 / 22050);
}

TEST(AdtsParser, ACorruptFrameIsSkippedAndMainProfileRefused) {
  std::vector<uint8_t> file = audiotest::read_file(fixture("tone.aac"));
  auto frames = adts_frames(file);
  std::vector<uint8_t> broken = file;
  broken[frames[5].offset] = 0x00;  // frame 5 loses its sync
  opened f(audiotest::write_temp("broken.aac", broken));
  ASSERT_EQ(f.result, 0);
  cdmx_output_t out{};
  size_t n = 0;
  while (f.read(&out) == 0) {
    EXPECT_EQ(out.data[0], 0xFF);
    ++n;
  }
  EXPECT_EQ(n, frames.size() - 1);
}

// ADTS frames of silence-free padding (no byte 0xFF outside the headers).
std::vector<uint8_t> adts_file(int profile, int frames) {
  std::vector<uint8_t> f;
  for (int k = 0; k < frames; ++k) {
    int len = 7 + 200;
    uint8_t h[7] = {0xFF,
                    0xF1,
                    static_cast<uint8_t>((profile << 6) | (4 << 2)),
                    static_cast<uint8_t>((2 << 6) | (len >> 11)),
                    static_cast<uint8_t>(len >> 3),
                    static_cast<uint8_t>(((len & 7) << 5) | 0x1F),
                    0xFC};
    f.insert(f.end(), h, h + 7);
    f.insert(f.end(), 200, 0x21);
  }
  return f;
}

TEST(AdtsParser, OnlyLowComplexityAndLtpProfilesAreTaken) {
  opened lc(audiotest::write_temp("lc.aac", adts_file(1, 50)));
  ASSERT_EQ(lc.result, 0);
  EXPECT_EQ(lc.info.m_sAudioInfo.m_iSamplePerSec, 44100);
  EXPECT_EQ(lc.info.m_iDuration, 1000);  // 1.16 s: whole seconds, rounded
  opened main(audiotest::write_temp("main.aac", adts_file(0, 50)));
  EXPECT_EQ(main.result, -1);
  opened ssr(audiotest::write_temp("ssr.aac", adts_file(2, 50)));
  EXPECT_EQ(ssr.result, -1);
}

// An ADIF file: header with one program_config_element, then raw bytes.
struct bit_writer {
  std::vector<uint8_t> b;
  int bits = 0;
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits % 8 == 0) b.push_back(0);
      if ((v >> i) & 1) b.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
      ++bits;
    }
  }
  void align() {
    while (bits % 8) put(0, 1);
  }
};

std::vector<uint8_t> adif_file(int32_t rate_index, size_t payload) {
  bit_writer w;
  for (char c : std::string("ADIF")) w.put(static_cast<uint8_t>(c), 8);
  w.put(0, 1);       // no copyright id
  w.put(0, 2);       // original_copy, home
  w.put(1, 1);       // variable bitstream
  w.put(64000, 23);  // bitrate
  w.put(0, 4);       // one program_config_element
  w.put(0, 4);       // element_instance_tag
  w.put(1, 2);       // LC
  w.put(static_cast<uint32_t>(rate_index), 4);
  w.put(1, 4);  // one front element
  w.put(0, 4);  // side
  w.put(0, 4);  // back
  w.put(0, 2);  // lfe
  w.put(0, 3);  // assoc data
  w.put(0, 4);  // cc
  w.put(0, 3);  // no mixdowns
  w.put(1, 1);  // the front element is a channel pair
  w.put(0, 4);
  w.align();
  w.put(0, 8);  // no comment
  std::vector<uint8_t> f = w.b;
  for (size_t i = 0; i < payload; ++i) f.push_back(static_cast<uint8_t>(i * 3));
  return f;
}

TEST(AdifParser, HeaderChunksAndNoSeek) {
  std::vector<uint8_t> file = adif_file(7, 30000);  // 22050 Hz
  size_t header = file.size() - 30000;
  opened f(audiotest::write_temp("tone.adif", file));
  ASSERT_EQ(f.result, 0);
  const cdmx_audio_info_t& a = f.info.m_sAudioInfo;
  EXPECT_EQ(a.m_iSamplePerSec, 22050);
  EXPECT_EQ(a.m_iChannels, 2);
  EXPECT_EQ(a.bit_rate, 64000);
  EXPECT_EQ(a.input_threshold, 2 * 1536);
  cdmx_output_t out{};
  ASSERT_EQ(f.read(&out), 0);
  ASSERT_EQ(out.length, 12288);
  EXPECT_EQ(memcmp(out.data, file.data() + header, 12288), 0);
  // The consumer used 1024 samples and still holds 288 bytes.
  out.parser_input = 1024;
  out.length = 288;
  ASSERT_EQ(f.read(&out), 0);
  EXPECT_EQ(out.length, 12000);
  EXPECT_EQ(memcmp(out.data, file.data() + header + 12288, 12000), 0);
  EXPECT_EQ(out.time, 23);  // 1024 samples at the doubled 44100 Hz time scale
  EXPECT_EQ(f.seek(0, 1, &out), CDMX_ERR_END);
  // A header cut off by the end of the file is refused.
  std::vector<uint8_t> cut(file.begin(), file.begin() + 12);
  opened c(audiotest::write_temp("cut.adif", cut));
  EXPECT_EQ(c.result, -1);
}

// ---- APE ----

std::vector<uint8_t> ape_file(uint32_t version, uint32_t compression, uint32_t frames, size_t data) {
  std::vector<uint8_t> f(52 + 24 + 4 * frames, 0);
  auto u16 = [&](size_t at, uint32_t v) {
    f[at] = static_cast<uint8_t>(v);
    f[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto u32 = [&](size_t at, uint32_t v) {
    u16(at, v & 0xFFFF);
    u16(at + 2, v >> 16);
  };
  memcpy(f.data(), "MAC ", 4);
  u16(4, version);
  u32(8, 52);
  u32(12, 24);
  u32(16, 4 * frames);
  u32(20, 0);
  u32(24, static_cast<uint32_t>(data));
  u16(52, compression);
  u32(56, 73728);  // blocks per frame
  u32(60, 1000);   // final frame blocks
  u32(64, frames);
  u16(68, 16);
  u16(70, 2);
  u32(72, 44100);
  size_t first = f.size();
  for (uint32_t k = 0; k < frames; ++k) u32(76 + 4 * k, static_cast<uint32_t>(first + k * (data / frames) + k % 4));
  for (size_t i = 0; i < data; ++i) f.push_back(static_cast<uint8_t>(i * 5 + 1));
  return f;
}

TEST(ApeParser, DescriptorHeaderChunksAndTheMarkerAfterASeek) {
  std::vector<uint8_t> file = ape_file(3990, 2000, 4, 100000);
  size_t first = 52 + 24 + 16;
  opened f(audiotest::write_temp("tone.ape", file));
  ASSERT_EQ(f.result, 0);
  const cdmx_audio_info_t& a = f.info.m_sAudioInfo;
  EXPECT_EQ(a.m_iFormatId, ADMX_TAG_APE);
  EXPECT_EQ(a.m_iSamplePerSec, 44100);
  EXPECT_EQ(a.m_iChannels, 2);
  EXPECT_EQ(a.m_iBitsPerSample, 16);
  EXPECT_EQ(a.m_iExtraDataLen, 24);
  EXPECT_EQ(a.input_threshold, 14335);
  int64_t blocks = 3 * 73728 + 1000;
  EXPECT_EQ(a.bit_rate, static_cast<int32_t>(100000LL * 44100 * 8 / blocks));
  EXPECT_EQ(f.info.m_iDuration, static_cast<int32_t>(file.size() / (a.bit_rate / 8) * 1000));
  cdmx_output_t out{};
  ASSERT_EQ(f.read(&out), 0);
  ASSERT_EQ(out.length, 14336);
  EXPECT_EQ(memcmp(out.data, file.data() + first, 14336), 0);
  // Frame 1 starts 25000 + 1 bytes into the data: the seek lands on the
  // word before it and the marker says to skip 3 - 1 = 2 bytes.
  ASSERT_EQ(f.seek(2000, 1, &out), 0);
  EXPECT_EQ(out.time, 1671);  // 73728 samples at 44100 Hz
  ASSERT_EQ(f.read(&out), 0);
  ASSERT_EQ(out.length, 14336);
  EXPECT_EQ(memcmp(out.data, "KEES", 4), 0);
  int32_t index, skip;
  memcpy(&index, out.data + 4, 4);
  memcpy(&skip, out.data + 8, 4);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(skip, 2);
  EXPECT_EQ(memcmp(out.data + 12, file.data() + first + 25000, 14324), 0);
  EXPECT_EQ(f.seek(100000, 1, &out), CDMX_ERR_END);
}

// The header's 64-bit data size is taken as written: the bit-rate product
// (size x rate x 8) may pass 64 bits and still give an exact rate below the
// limit, or saturate there.
TEST(ApeParser, AWildDataSizeGivesAnExactOrSaturatedBitRate) {
  struct wild {
    uint32_t size_high, blocks_per_frame;
    int32_t bit_rate;
  } cases[] = {
      {1u << 14, 0xFFFFFFFF, 1926758253},  // (2^46 + 100000) x 352800 / (3 x 0xFFFFFFFF + 1000)
      {1u << 8, 73728, 0x7FFFFFFF},
  };
  for (const wild& w : cases) {
    std::vector<uint8_t> file = ape_file(3990, 2000, 4, 100000);
    for (int i = 0; i < 4; ++i) {
      file[28 + i] = static_cast<uint8_t>(w.size_high >> (8 * i));
      file[56 + i] = static_cast<uint8_t>(w.blocks_per_frame >> (8 * i));
    }
    opened f(audiotest::write_temp("wild.ape", file));
    ASSERT_EQ(f.result, 0) << w.size_high;
    EXPECT_EQ(f.info.m_sAudioInfo.bit_rate, w.bit_rate) << w.size_high;
  }
}

TEST(ApeParser, RefusedHeaders) {
  struct bad {
    uint32_t version, compression, frames;
  } cases[] = {{3990, 5000, 4}, {3960, 2000, 4}, {3995, 2000, 4}, {3990, 2000, 0}};
  for (const bad& b : cases) {
    opened f(audiotest::write_temp("bad.ape", ape_file(b.version, b.compression, b.frames, 1000)));
    EXPECT_EQ(f.result, -1) << b.version << " " << b.compression << " " << b.frames;
  }
}

}  // namespace
