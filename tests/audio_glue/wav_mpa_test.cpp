// The audio-file demuxer front end, the WAVE parser and the MPEG audio
// parser: stream descriptions against ffprobe, packets, seeks and refusals.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "media/demux/admx.h"
#include "media/demux/cdmx.h"
#include "tests/audio_glue/audio_support.h"

namespace {

using audiotest::fixture;
using audiotest::opened;

// What ffprobe reports against what the demuxer reports, within the rules
// the parsers follow (see each tolerance).
struct probe_case {
  const char* file;
  int32_t tag;
  int32_t duration_tolerance_ms;
  double bitrate_tolerance;  // relative
};

class DescribedLikeFfprobe : public ::testing::TestWithParam<probe_case> {};

TEST_P(DescribedLikeFfprobe, RateChannelsDurationBitRate) {
  const probe_case& c = GetParam();
  std::string path = fixture(c.file);
  opened f(path);
  ASSERT_EQ(f.result, 0);
  auto p = audiotest::probe(path);
  const cdmx_audio_info_t& a = f.info.m_sAudioInfo;
  EXPECT_EQ(f.info.m_sVideoInfo.m_iFourCC, 0);
  EXPECT_EQ(a.m_iFormatId, c.tag);
  EXPECT_EQ(a.m_iSamplePerSec, audiotest::probe_number(p, "sample_rate"));
  EXPECT_EQ(a.m_iChannels, audiotest::probe_number(p, "channels"));
  EXPECT_EQ(f.info.file_size, static_cast<int64_t>(audiotest::probe_number(p, "size")));
  double duration = audiotest::probe_number(p, "format_duration") * 1000;
  if (c.duration_tolerance_ms < 0) {
    // ADPCM: the data bytes at the byte rate of the header, which ffmpeg's
    // encoders do not fill with the true rate (ffprobe counts samples).
    std::vector<uint8_t> b = audiotest::read_file(path);
    uint32_t avg, data = 0;
    memcpy(&avg, b.data() + 28, 4);
    for (size_t i = 12; i + 8 <= b.size();) {
      uint32_t n;
      memcpy(&n, b.data() + i + 4, 4);
      if (!memcmp(b.data() + i, "data", 4)) {
        data = n;
        break;
      }
      i += 8 + n + (n & 1);
    }
    EXPECT_EQ(f.info.m_iDuration, static_cast<int32_t>(static_cast<uint64_t>(data) * 1000 / avg));
  } else {
    EXPECT_NEAR(f.info.m_iDuration, duration, c.duration_tolerance_ms);
  }
  double br = audiotest::probe_number(p, "bit_rate");
  if (br <= 0) br = audiotest::probe_number(p, "format_bit_rate");
  EXPECT_NEAR(a.bit_rate, br, br * c.bitrate_tolerance + 1);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DescribedLikeFfprobe,
                         ::testing::Values(
                             // WAVE: duration = data bytes at the header's byte rate, exact for PCM.
                             probe_case{"pcm16_stereo.wav", 1, 1, 0}, probe_case{"pcm8_mono.wav", 1, 1, 0},
                             probe_case{"pcm24_stereo.wav", 0xFFFE, 1, 0}, probe_case{"alaw_mono.wav", 6, 1, 0},
                             probe_case{"mulaw_stereo.wav", 7, 1, 0},
                             // ADPCM: the header's byte rate against ffprobe's count of samples.
                             probe_case{"ima_stereo.wav", 17, -1, 0}, probe_case{"ms_stereo.wav", 2, -1, 0},
                             // MPEG audio: file bytes at the bit rate (the encoder's tag frame included).
                             probe_case{"cbr128.mp3", 85, 30, 0}, probe_case{"mpeg2_22k.mp3", 85, 60, 0},
                             probe_case{"id3.mp3", 85, 60, 0.01}, probe_case{"layer2.mp2", 80, 30, 0.01},
                             // VBR: the rate derived from the Xing frame count.
                             probe_case{"vbr_xing.mp3", 85, 30, 0.03}),
                         [](const auto& i) {
                           std::string n = i.param.file;
                           return n.substr(0, n.find('.'));
                         });

// A WAVE file built in the test.
struct wave_builder {
  std::vector<uint8_t> b;
  void u16(uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void id(const char* s) { b.insert(b.end(), s, s + 4); }
  void fmt(uint32_t size, uint32_t tag, uint32_t ch, uint32_t rate, uint32_t avg, uint32_t align, uint32_t bits,
           const std::vector<uint8_t>& extra = {}, int32_t extra_size = -1) {
    id("fmt ");
    u32(size);
    size_t start = b.size();
    u16(tag);
    u16(ch);
    u32(rate);
    u32(avg);
    u16(align);
    if (size > 14) u16(bits);
    if (size > 16) u16(extra_size >= 0 ? static_cast<uint32_t>(extra_size) : static_cast<uint32_t>(extra.size()));
    b.insert(b.end(), extra.begin(), extra.end());
    while (b.size() < start + size) b.push_back(0);
  }
  void chunk(const char* name, uint32_t size) {
    id(name);
    u32(size);
    b.insert(b.end(), size + (size & 1), 0x11);
  }
  void data(uint32_t size) {
    id("data");
    u32(size);
    for (uint32_t i = 0; i < size; ++i) b.push_back(static_cast<uint8_t>(i));
  }
  std::vector<uint8_t> done() {
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    uint32_t n = static_cast<uint32_t>(b.size() + 4);
    memcpy(out.data() + 4, &n, 4);
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

TEST(WaveParser, PcmBlocksAndTheirTimesBehindOddChunksAndAForeignList) {
  wave_builder w;
  w.chunk("junk", 3);  // odd size: a pad byte follows
  w.id("LIST");
  w.u32(4 + 8 + 2);
  w.id("adtl");
  w.chunk("note", 2);                    // a chunk inside a list of another type
  w.fmt(14, 1, 2, 44100, 176400, 4, 0);  // the 14-byte form plays as 16-bit
  w.data(10000);
  std::string path = audiotest::write_temp("odd.wav", w.done());
  opened f(path);
  ASSERT_EQ(f.result, 0);
  EXPECT_EQ(f.info.m_sAudioInfo.m_iBitsPerSample, 16);
  EXPECT_EQ(f.info.m_iDuration, 56);  // 10000 bytes at 176400 bytes/s
  cdmx_output_t out{};
  ASSERT_EQ(f.read(&out), 0);
  EXPECT_EQ(out.length, 4096);
  EXPECT_EQ(out.time, 23);  // 1024 samples at 44100 Hz
  EXPECT_EQ(out.data[0], 0);
  EXPECT_EQ(out.data[1], 1);
  ASSERT_EQ(f.read(&out), 0);
  EXPECT_EQ(out.time, 46);
  ASSERT_EQ(f.read(&out), 0);
  EXPECT_EQ(out.length, 10000 - 8192);
  EXPECT_EQ(out.last_packet, 0);
  EXPECT_EQ(f.read(&out), CDMX_ERR_END);
  // Seeks: to 30 ms lands on block 1; beyond the end is refused and the
  // position stays.
  ASSERT_EQ(f.seek(30, 1, &out), 0);
  EXPECT_EQ(out.time, 23);
  EXPECT_EQ(f.seek(5000, 1, &out), CDMX_ERR_END);
  ASSERT_EQ(f.read(&out), 0);
  EXPECT_EQ(out.length, 4096);
  EXPECT_EQ(out.data[0], static_cast<uint8_t>(4096));
}

TEST(WaveParser, ImaBlocksFromTheExtraWord) {
  wave_builder w;
  w.fmt(20, 17, 2, 44100, 44359, 1024, 4, {0xF9, 0x07});  // 2041 samples per block
  w.data(3000);
  std::string path = audiotest::write_temp("ima.wav", w.done());
  opened f(path);
  ASSERT_EQ(f.result, 0);
  ASSERT_EQ(f.info.m_sAudioInfo.m_iExtraDataLen, 2);
  EXPECT_EQ(f.info.m_sAudioInfo.m_iBlockAlign, 1024);
  cdmx_output_t out{};
  ASSERT_EQ(f.read(&out), 0);
  EXPECT_EQ(out.length, 1024);
  EXPECT_EQ(out.time, 46);  // 2041 samples at 44100 Hz
}

TEST(WaveParser, HeadersThatSizeOrDivideAreChecked) {
  struct bad {
    const char* what;
    int32_t result;
    wave_builder w;
  };
  std::vector<bad> cases;
  auto add = [&](const char* what, int32_t result, auto build) {
    bad c{what, result, {}};
    build(c.w);
    cases.push_back(c);
  };
  add("no channels", -4, [](wave_builder& w) {
    w.fmt(16, 1, 0, 8000, 16000, 2, 16);
    w.data(100);
  });
  add("no rate", -4, [](wave_builder& w) {
    w.fmt(16, 1, 1, 0, 16000, 2, 16);
    w.data(100);
  });
  add("no byte rate", -4, [](wave_builder& w) {
    w.fmt(16, 1, 1, 8000, 0, 2, 16);
    w.data(100);
  });
  add("ADPCM without a block size", -3, [](wave_builder& w) {
    w.fmt(16, 17, 1, 8000, 4000, 0, 4);
    w.data(100);
  });
  add("fmt shorter than 14", -3, [](wave_builder& w) {
    w.chunk("fmt ", 12);
    w.data(100);
  });
  add("fmt larger than the buffer", -3, [](wave_builder& w) {
    w.chunk("fmt ", 5000);
    w.data(100);
  });
  add("extra size beyond the chunk", -3, [](wave_builder& w) {
    w.fmt(20, 2, 1, 8000, 4000, 256, 4, {1, 2}, 30);
    w.data(100);
  });
  add("MPEG format without its extension", -3, [](wave_builder& w) {
    w.fmt(22, 85, 2, 44100, 16000, 1, 0, {1, 2, 3, 4});
    w.data(100);
  });
  add("MPEG frames of zero bytes", -3, [](wave_builder& w) {
    w.fmt(30, 85, 2, 44100, 16000, 1, 0, {1, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0});
    w.data(100);
  });
  add("no data chunk", -3, [](wave_builder& w) { w.fmt(16, 1, 1, 8000, 16000, 2, 16); });
  for (bad& c : cases) {
    std::string path = audiotest::write_temp("bad.wav", c.w.done());
    opened f(path);
    EXPECT_EQ(f.result, c.result) << c.what;
  }
}

TEST(WaveParser, ADataSizeBeyondTheFileCoversWhatItHolds) {
  wave_builder w;
  w.fmt(16, 1, 1, 8000, 16000, 2, 16);
  w.data(1000);
  std::vector<uint8_t> bytes = w.done();
  uint32_t huge = 0xFFFFFFF0;
  memcpy(bytes.data() + 12 + 24 + 4, &huge, 4);
  std::string path = audiotest::write_temp("long.wav", bytes);
  opened f(path);
  ASSERT_EQ(f.result, 0);
  EXPECT_EQ(f.info.m_iDuration, 62);  // 1000 bytes at 16000 bytes/s
}

TEST(MpegParser, CbrFramesAndTimes) {
  opened f(fixture("cbr128.mp3"));
  ASSERT_EQ(f.result, 0);
  cdmx_output_t out{};
  ASSERT_EQ(f.read(&out), 0);
  EXPECT_EQ(out.time, 26);  // 1152 samples at 44100 Hz
  int frames = 1;
  while (f.read(&out) == 0) {
    EXPECT_EQ(out.data[0], 0xFF);
    EXPECT_TRUE(out.length == 417 || out.length == 418) << out.length;
    ++frames;
  }
  EXPECT_GE(frames, 20);
  // Back to the start: the first frame again.
  ASSERT_EQ(f.seek(0, 1, &out), 0);
  EXPECT_EQ(out.time, 0);
  ASSERT_EQ(f.read(&out), 0);
  EXPECT_EQ(out.time, 26);
  EXPECT_EQ(f.seek(100000, 1, &out), CDMX_ERR_END);
}

TEST(MpegParser, XingFrameCountGivesTheRate) {
  std::string path = fixture("vbr_xing.mp3");
  std::vector<uint8_t> file = audiotest::read_file(path);
  // The first frame (MPEG-1 stereo) carries "Xing" at 36 with the frame count at 44.
  size_t first = 0;
  if (!memcmp(file.data(), "ID3", 3)) first = 10 + ((file[6] << 21) | (file[7] << 14) | (file[8] << 7) | file[9]);
  ASSERT_EQ(memcmp(file.data() + first + 36, "Xing", 4), 0);
  const uint8_t* n = file.data() + first + 44;
  uint32_t frames = (n[0] << 24) | (n[1] << 16) | (n[2] << 8) | n[3];
  opened f(path);
  ASSERT_EQ(f.result, 0);
  int32_t rate = static_cast<int32_t>((file.size() / frames) * 44100 / 144);
  EXPECT_EQ(f.info.m_sAudioInfo.bit_rate, rate);
  EXPECT_EQ(f.info.m_iDuration, static_cast<int32_t>((file.size() - first) * 8 * 1000 / rate));
}

TEST(MpegParser, Mpeg2UsesHalfFrames) {
  opened f(fixture("mpeg2_22k.mp3"));
  ASSERT_EQ(f.result, 0);
  cdmx_output_t out{};
  ASSERT_EQ(f.read(&out), 0);
  EXPECT_EQ(out.time, 26);  // 576 samples at 22050 Hz
  ASSERT_EQ(f.read(&out), 0);
  EXPECT_EQ(out.time, 52);
}

TEST(MpegParser, AnId3TagWithAFalseSyncIsSkipped) {
  // A 2048-byte tag (size bytes 00 00 10 00) full of 0xFF 0xE0 pairs.
  std::vector<uint8_t> file = {'I', 'D', '3', 3, 0, 0, 0, 0, 0x10, 0};
  for (int i = 0; i < 1024; ++i) {
    file.push_back(0xFF);
    file.push_back(0xE0);
  }
  std::vector<uint8_t> mp3 = audiotest::read_file(fixture("cbr128.mp3"));
  file.insert(file.end(), mp3.begin(), mp3.end());
  std::string path = audiotest::write_temp("tagged.mp3", file);
  opened f(path);
  ASSERT_EQ(f.result, 0);
  EXPECT_EQ(f.info.m_sAudioInfo.m_iFormatId, 85);
  EXPECT_EQ(f.info.m_sAudioInfo.bit_rate, 128000);
  EXPECT_EQ(f.info.m_iDuration, static_cast<int32_t>(mp3.size() * 8 / 128));
  cdmx_output_t out{};
  ASSERT_EQ(f.read(&out), 0);
  EXPECT_EQ(memcmp(out.data, mp3.data(), 4), 0);
}

TEST(FrontEnd, UnknownAndRefusedFiles) {
  std::vector<uint8_t> noise(20000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  {
    opened f(audiotest::write_temp("noise.bin", noise));
    EXPECT_EQ(f.result, -1);
  }
  {
    opened f("/nonexistent/file.wav");
    EXPECT_EQ(f.result, -1);
  }
  // Layer I frames are no MPEG audio this demuxer knows.
  std::vector<uint8_t> l1;
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> frame((12 * 128000 / 44100) * 4, 0);  // 128 kbit/s at 44100 Hz
    frame[0] = 0xFF;
    frame[1] = 0xFF;  // MPEG-1, Layer I, no CRC
    frame[2] = 0x40;  // 128 kbit/s, 44100 Hz
    l1.insert(l1.end(), frame.begin(), frame.end());
  }
  {
    opened f(audiotest::write_temp("layer1.mp1", l1));
    EXPECT_EQ(f.result, -1);
  }
  // A WAVE file its parser refuses: its code, and a close that does nothing.
  wave_builder w;
  w.fmt(16, 1, 0, 8000, 16000, 2, 16);
  w.data(100);
  opened f(audiotest::write_temp("refused.wav", w.done()));
  EXPECT_EQ(f.result, -4);
  EXPECT_EQ(cdmx_audio_entry(CDMX_CLOSE, nullptr, nullptr, nullptr), 0);
  cdmx_output_t out{};
  EXPECT_EQ(f.read(&out), CDMX_ERR_END);
  EXPECT_EQ(cdmx_audio_entry(42, nullptr, nullptr, nullptr), 0);
}

}  // namespace
