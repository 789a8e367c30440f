// Muxed files read by an outside parser (ffprobe) and decoded by ffmpeg.

#include <cmath>
#include <map>
#include <sstream>

#include "tests/mp4mux/mux_fixture.h"
#include "tests/support/run_tool.h"

using namespace muxtest;

namespace {

// A judge's standard output and its complaints, kept apart: a clean file
// gives no complaint at all.
zeltest::ToolResult run(const std::vector<std::string>& args) {
  return zeltest::run_tool(args, {.err = zeltest::ToolErr::capture});
}

using Stream = std::map<std::string, std::string>;

// Each helper runs one tool on a file the muxer has closed, checks the exit status and turns the
// text into values a test can compare. The checks are EXPECTs, which do not stop a helper, so it
// goes on to parse whatever output there is.
class Oracle : public MuxTest {
 protected:
  // ffprobe's view of every stream, counting the frames by reading them.
  std::vector<Stream> probe(const std::string& file) {
    // nb_frames comes from the file's tables, while nb_read_packets is counted as ffprobe reads,
    // so a test can hold one against the other. The flat writer puts each field on a line of its
    // own with its full path.
    const zeltest::ToolResult r = run({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                       // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one argument in two parts
                                       "stream=index,codec_type,codec_name,width,height,sample_rate,channels,nb_frames,"
                                       "nb_read_packets,duration,time_base,duration_ts",
                                       "-of", "flat=s=_", file});
    EXPECT_EQ(r.status, 0) << r.err;
    // A complaint fails the test even when ffprobe exits with 0.
    EXPECT_EQ(r.err, "");
    std::vector<Stream> streams;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      // streams_stream_<i>_<key>=<value>
      const size_t a = line.find("streams_stream_");
      // A prefix found further along the line is passed over just like a missing one, so a stream
      // listed again inside another section is not taken twice.
      if (a != 0) continue;
      // The prefix is 15 characters long, so the first underscore from there ends the index and
      // later ones belong to the key. streams_stream_1_codec_name="h264" gives us = 16 and eq =
      // 27, hence stream 1 and key codec_name.
      const size_t us = line.find('_', 15);
      const size_t eq = line.find('=');
      const size_t i = std::stoul(line.substr(15, us - 15));
      if (streams.size() <= i) streams.resize(i + 1);
      std::string v = line.substr(eq + 1);
      // The flat writer quotes text but not whole numbers. With the quotes gone, both compare as
      // plain strings.
      if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
      streams[i][line.substr(us + 1, eq - us - 1)] = v;
    }
    return streams;
  }

  // Key-frame flags of the video packets in file order.
  std::string key_flags(const std::string& file) {
    const zeltest::ToolResult r = run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                       "packet=flags", "-of", "csv=p=0", file});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string keys;
    std::istringstream in(r.out);
    // One line is one packet, so the result has a character per packet and compares directly with
    // keys_of.
    for (std::string line; std::getline(in, line);) keys += line.find('K') != std::string::npos ? 'K' : '_';
    return keys;
  }

  // Decode time and duration of every packet of one stream ("a" or "v"),
  // in the stream's time base.
  struct Packet {
    long long dts = 0, duration = 0;
  };
  std::vector<Packet> packets(const std::string& file, const char* stream) {
    const zeltest::ToolResult r = run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_packets",
                                       "-show_entries", "packet=dts,duration", "-of", "csv=p=0", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<Packet> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      const size_t comma = line.find(',');
      // A line without a comma holds no pair and is dropped, so callers check the number of
      // packets before they index the result.
      if (comma == std::string::npos) continue;
      // stoll stops at the first character that is not a digit, so anything after the second
      // number is ignored. A field that is no number at all throws, which fails the test.
      out.push_back({std::stoll(line.substr(0, comma)), std::stoll(line.substr(comma + 1))});
    }
    return out;
  }

  std::string format_duration(const std::string& file) {
    const zeltest::ToolResult r =
        run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file});
    EXPECT_EQ(r.status, 0) << r.err;
    // The text is kept as ffprobe prints it, six decimals included, so that callers can ask for an
    // exact match such as 30.000000.
    return r.out.substr(0, r.out.find('\n'));
  }

  void decodes_cleanly(const std::string& file) {
    // -xerror makes ffmpeg stop with a failing status on an error it would otherwise pass over,
    // and the null output decodes everything without writing a file.
    const zeltest::ToolResult r = run({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }

  // The stream information is taken by value, so the muxer works on a copy and the caller's stays
  // as it was. The parameter block holds pointers into file, dir_ and cache_; the tests keep the
  // file name alive until after the close.
  Mp4Mux* open(const std::string& file, uint32_t mask, Mp4MuxStreamInfo si) {
    Mp4MuxInitParam p = services();
    p.output_name = file.c_str();
    p.track_mask = mask;
    p.temp_folder = dir_.c_str();
    // Small caches, so the tables go through their temporary files.
    p.cache = cache_;
    p.cache_size = sizeof(cache_);
    Mp4Mux* m = nullptr;
    // An ASSERT cannot be used in a function that returns a value. A failed open is recorded here,
    // and the callers stop on a null handle.
    EXPECT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
    return m;
  }
  // There is one cache per fixture, so a test closes one muxer before it opens the next.
  uint8_t cache_[3000];
};

// Uses the same two letters as key_flags, so the flags put in and the flags read back compare as
// strings.
std::string keys_of(const std::vector<AccessUnit>& aus) {
  std::string k;
  for (const AccessUnit& a : aus) k += a.key ? 'K' : '_';
  return k;
}

// Holds for 10 fps video alone: a frame lasts 100 ms, or 9000 ticks of the 90 kHz time base, so 10
// frames make 90000. A field that ffprobe left out makes at() throw.
void expect_video(const Stream& s, size_t frames) {
  EXPECT_EQ(s.at("codec_type"), "video");
  EXPECT_EQ(s.at("codec_name"), "h264");
  EXPECT_EQ(s.at("width"), "160");
  EXPECT_EQ(s.at("height"), "120");
  EXPECT_EQ(s.at("nb_frames"), std::to_string(frames));
  EXPECT_EQ(s.at("nb_read_packets"), std::to_string(frames));
  EXPECT_EQ(s.at("time_base"), "1/90000");
  EXPECT_EQ(s.at("duration_ts"), std::to_string(100 * frames * 90));
}

TEST_F(Oracle, H264WithPcm) {
  const auto aus = split_h264(fixture("small.h264"));
  ASSERT_EQ(aus.size(), 10u);
  const std::string file = path("pcm.mp4");
  Mp4MuxStreamInfo si = stream_info();
  // At 8000 Hz, 16 bits and one channel, 100 ms of sound are 800 samples or 1600 bytes, the size
  // of the frames below.
  si.audio.sample_rate = 8000, si.audio.bits = 16, si.audio.channels = 1, si.audio.format_tag = 1;
  Mp4Mux* m = open(file, MP4MUX_TRACK_VIDEO | MP4MUX_TRACK_AUDIO, si);
  ASSERT_NE(m, nullptr);
  // 10 fps video; sound in frames of 800 samples (100 ms) of a 440 Hz tone.
  for (uint32_t i = 0; i < 10; ++i) {
    ASSERT_EQ(put(m, MP4MUX_STREAM_VIDEO, aus[i].data, 100 * i, aus[i].key), 0) << error_text(m);
    Bytes pcm(1600);
    for (uint32_t k = 0; k < 800; ++k) {
      // The sample index runs on across frames (i * 800 + k), so the tone has no jump in phase
      // where one frame meets the next.
      const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (i * 800 + k) / 8000.0));
      // Low byte first, which is what pcm_s16le below stands for. The high byte is taken from the
      // unsigned value so that a negative sample is not shifted with its sign.
      pcm[2 * k] = uint8_t(v & 0xFF), pcm[2 * k + 1] = uint8_t(uint16_t(v) >> 8);
    }
    // Sound is stamped here with the end of its frame: the first 100 ms go in at 100, after the
    // picture at 0.
    ASSERT_EQ(put(m, MP4MUX_STREAM_AUDIO, pcm, 100 * (i + 1)), 0) << error_text(m);
  }
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);

  const auto streams = probe(file);
  ASSERT_EQ(streams.size(), 2u);
  // The sound track is the first stream of the file, although the first picture was put before any
  // sound.
  const Stream& a = streams[0];
  EXPECT_EQ(a.at("codec_type"), "audio");
  EXPECT_EQ(a.at("codec_name"), "pcm_s16le");
  EXPECT_EQ(a.at("sample_rate"), "8000");
  EXPECT_EQ(a.at("channels"), "1");
  EXPECT_EQ(a.at("nb_frames"), "10");
  EXPECT_EQ(a.at("time_base"), "1/8000");
  // 10 frames of 800 samples. The late first stamp of 100 ms adds nothing to the track's length.
  EXPECT_EQ(a.at("duration_ts"), "8000");
  expect_video(streams[1], 10);
  EXPECT_EQ(key_flags(file), keys_of(aus));
  decodes_cleanly(file);
}

TEST_F(Oracle, H264WithAac) {
  const auto aus = split_h264(fixture("small.h264"));
  const auto aac = split_adts(fixture("small.aac"));
  ASSERT_GE(aac.size(), 20u);
  const std::string file = path("aac.mp4");
  Mp4MuxStreamInfo si = stream_info();
  si.audio.sample_rate = 44100, si.audio.bits = 16, si.audio.channels = 2, si.audio.format_tag = 0xAAC0;
  Mp4Mux* m = open(file, MP4MUX_TRACK_VIDEO | MP4MUX_TRACK_AUDIO, si);
  ASSERT_NE(m, nullptr);
  // The configuration comes from the first frame (44100 Hz stereo AAC LC).
  size_t a = 0;
  for (uint32_t i = 0; i < 10; ++i) {
    ASSERT_EQ(put(m, MP4MUX_STREAM_VIDEO, aus[i].data, 100 * i, aus[i].key), 0) << error_text(m);
    // Frame a ends at (a + 1) * 1024 samples. It goes in while that end lies within the current
    // picture's 100 ms: the first round takes the ends 23, 46, 69 and 92 ms and leaves 116 for the
    // next. The index carries over between rounds.
    for (; a < aac.size() && (a + 1) * 1024 * 1000 / 44100 <= 100 * (i + 1); ++a)
      ASSERT_EQ(put(m, MP4MUX_STREAM_AUDIO, aac[a], static_cast<uint32_t>((a + 1) * 1024 * 1000 / 44100)), 0);
  }
  // The loop may stop before the clip's last frame, so the checks count what was really put.
  const size_t audio_frames = a;
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);

  const auto streams = probe(file);
  ASSERT_EQ(streams.size(), 2u);
  const Stream& s = streams[0];
  EXPECT_EQ(s.at("codec_type"), "audio");
  EXPECT_EQ(s.at("codec_name"), "aac");
  EXPECT_EQ(s.at("sample_rate"), "44100");
  EXPECT_EQ(s.at("channels"), "2");
  EXPECT_EQ(s.at("nb_frames"), std::to_string(audio_frames));
  EXPECT_EQ(s.at("nb_read_packets"), std::to_string(audio_frames));
  EXPECT_EQ(s.at("time_base"), "1/44100");
  const double dur = std::stod(s.at("duration"));
  // The tolerance of 30 ms is a little more than one AAC frame, which lasts 1024 / 44100 s or
  // about 23 ms.
  EXPECT_NEAR(dur, audio_frames * 1024 / 44100.0, 0.03);
  expect_video(streams[1], 10);
  EXPECT_EQ(key_flags(file), keys_of(aus));
  decodes_cleanly(file);
}

// Multichannel PCM takes the version-2 sound description.
TEST_F(Oracle, SixChannelPcm) {
  const std::string file = path("six.mp4");
  Mp4MuxStreamInfo si = stream_info();
  si.audio.sample_rate = 48000, si.audio.bits = 16, si.audio.channels = 6, si.audio.format_tag = 1;
  Mp4Mux* m = open(file, MP4MUX_TRACK_AUDIO, si);
  ASSERT_NE(m, nullptr);
  // A sample across six channels takes 12 bytes, and 4800 of them are 100 ms at 48000 Hz. Five
  // frames give the 24000 samples checked below.
  for (uint32_t i = 0; i < 5; ++i)
    ASSERT_EQ(put(m, MP4MUX_STREAM_AUDIO, Bytes(4800 * 12, uint8_t(i)), 100 * (i + 1)), 0);
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);
  const auto streams = probe(file);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "pcm_s16le");
  EXPECT_EQ(streams[0].at("sample_rate"), "48000");
  EXPECT_EQ(streams[0].at("channels"), "6");
  EXPECT_EQ(streams[0].at("duration_ts"), "24000");
  decodes_cleanly(file);
}

// Thirty seconds of content at common frame rates, with 16-bit PCM in
// frames of 800 samples: the video decodes from 0 one frame after the
// other, each sound packet lasts its samples, and the tracks and the movie
// last exactly the thirty seconds.
TEST_F(Oracle, ThirtySecondsDecodeInStepsAndLastThirtySeconds) {
  const auto aus = split_h264(fixture("small.h264"));
  ASSERT_EQ(aus.size(), 10u);
  for (const uint32_t fps : {30u, 25u}) {
    SCOPED_TRACE(std::to_string(fps) + " fps");
    const std::string file = path(std::to_string(fps) + "fps.mp4");
    Mp4MuxStreamInfo si = stream_info();
    // The rate is given in thousandths of a frame per second: 30 fps is 30000.
    si.video.rate = fps * 1000;
    Mp4Mux* m = open(file, MP4MUX_TRACK_VIDEO | MP4MUX_TRACK_AUDIO, si);
    ASSERT_NE(m, nullptr);
    // Frame times to the next whole millisecond, as a camera clock gives them.
    const uint32_t frames = 30 * fps;
    std::vector<uint32_t> video_ms;
    // Rounds up. At 30 fps the times run 0, 34, 67, 100, so the steps are 34, 33 and 33 ms; at 25
    // fps each step is exactly 40 ms.
    for (uint32_t i = 0; i < frames; ++i) video_ms.push_back((i * 1000 + fps - 1) / fps);
    uint32_t a = 0;
    for (uint32_t v = 0; v < frames; ++v) {
      // The ten pictures are played over and over, each with its own key flag.
      ASSERT_EQ(put(m, MP4MUX_STREAM_VIDEO, aus[v % 10].data, video_ms[v], aus[v % 10].key), 0) << error_text(m);
      // A sound frame goes in once the video has reached its start, which keeps the two tracks
      // interleaved. Here the stamp is the start of the frame, not its end.
      for (; a < 300 && 100 * a <= video_ms[v]; ++a) {
        Bytes pcm(1600, static_cast<uint8_t>(a));
        ASSERT_EQ(put(m, MP4MUX_STREAM_AUDIO, pcm, 100 * a), 0) << error_text(m);
      }
    }
    for (; a < 300; ++a) ASSERT_EQ(put(m, MP4MUX_STREAM_AUDIO, Bytes(1600, 1), 100 * a), 0);
    ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);

    const auto video = packets(file, "v");
    ASSERT_EQ(video.size(), frames);
    for (uint32_t i = 0; i < frames; ++i) {
      ASSERT_EQ(video[i].dts, 90LL * video_ms[i]) << i;
      // The last frame has no successor, so it is expected to last as long as the one before it.
      // At 30 fps it starts at 29967 ms and lasts 33 ms, which ends the track at exactly 30000.
      const long long step = i + 1 < frames ? 90LL * (video_ms[i + 1] - video_ms[i]) : video[i - 1].duration;
      ASSERT_EQ(video[i].duration, step) << i;
      // Rounding to whole milliseconds moves a step by less than 1 ms, or 90 ticks: 34 ms are 3060
      // ticks against an even 3000.
      ASSERT_NEAR(double(video[i].duration), 90000.0 / fps, 90.0) << i;
    }
    const auto sound = packets(file, "a");
    ASSERT_EQ(sound.size(), 300u);
    for (uint32_t i = 0; i < 300; ++i) {
      ASSERT_EQ(sound[i].dts, 800LL * i) << i;
      ASSERT_EQ(sound[i].duration, 800) << i;
    }
    const auto streams = probe(file);
    ASSERT_EQ(streams.size(), 2u);
    // 300 frames of 800 samples. The video's 2700000 below is 30 s at 90000 ticks a second.
    EXPECT_EQ(streams[0].at("duration_ts"), "240000");
    EXPECT_EQ(streams[0].at("duration"), "30.000000");
    EXPECT_EQ(streams[1].at("duration_ts"), "2700000");
    EXPECT_EQ(streams[1].at("duration"), "30.000000");
    EXPECT_EQ(format_duration(file), "30.000000");
    if (fps == 30) decodes_cleanly(file);
  }
}

// Each sound packet lasts the samples its frame holds, whatever the frame
// stamps say: a track lasts its samples.
TEST_F(Oracle, SoundPacketsLastTheirSamples) {
  const auto aac = split_adts(fixture("small.aac"));
  struct Case {
    const char* name;
    uint32_t tag, rate, bits, channels;
    const char* codec;
    uint32_t samples;  // per frame
    std::vector<Bytes> frames;
  };
  std::vector<Bytes> pcm(12, Bytes(2048 * 4, 0x10));  // 2048 stereo samples of 16 bits
  // A mono block opens with 7 bytes that already hold two samples. The other 249 bytes carry two
  // samples each, so 2 + 498 = 500.
  std::vector<Bytes> adpcm(12, Bytes(256, 0));        // blocks of 500 mono samples
  for (Bytes& b : adpcm) b[1] = 16;                   // predictor 0, delta 16
  const Case cases[] = {
      {"PCM", 1, 44100, 16, 2, "pcm_s16le", 2048, pcm},
      {"MS ADPCM", 2, 8000, 4, 1, "adpcm_ms", 500, adpcm},
      {"AAC", 0xAAC0, 44100, 16, 2, "aac", 1024, aac},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path(std::string(c.name) + ".mp4");
    Mp4MuxStreamInfo si = stream_info();
    si.audio.format_tag = c.tag, si.audio.sample_rate = c.rate, si.audio.bits = c.bits, si.audio.channels = c.channels;
    Mp4Mux* m = open(file, MP4MUX_TRACK_AUDIO, si);
    ASSERT_NE(m, nullptr);
    for (size_t i = 0; i < c.frames.size(); ++i) {
      // The stamps are cut to whole milliseconds, so they cannot give the true length: the second
      // AAC frame is stamped 23 ms, which is about 1014 samples, yet the packet must last 1024.
      const auto start_ms = static_cast<uint32_t>(i * c.samples * 1000 / c.rate);
      ASSERT_EQ(put(m, MP4MUX_STREAM_AUDIO, c.frames[i], start_ms), 0) << error_text(m);
    }
    ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);
    const auto streams = probe(file);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_name"), c.codec);
    // Twelve frames of each kind: 24576 samples of PCM, 6000 of ADPCM and 12288 of AAC.
    EXPECT_EQ(streams[0].at("duration_ts"), std::to_string(c.samples * c.frames.size()));
    const auto sound = packets(file, "a");
    ASSERT_EQ(sound.size(), c.frames.size());
    for (size_t i = 0; i < sound.size(); ++i) {
      EXPECT_EQ(sound[i].dts, static_cast<long long>(c.samples * i)) << i;
      EXPECT_EQ(sound[i].duration, c.samples) << i;
    }
  }
}

// The expansions of ITU-T G.711 (as in its reference C code).
int16_t alaw_to_linear(uint8_t a) {
  // A-law codes are stored with every other bit inverted. After this, bit 7 is the sign, bits 4 to
  // 6 the segment and bits 0 to 3 the step.
  a ^= 0x55;
  int t = (a & 0x0F) << 4;
  const int seg = (a & 0x70) >> 4;
  // The 8 puts the value in the middle of its step, and segments above 0 also get the leading bit
  // 0x100. Code 0xAA becomes 0xFF: 240 + 264 = 504, shifted by 6 to 32256. Code 0xD5 becomes 0x80
  // and gives 8.
  t += seg == 0 ? 8 : 0x108;
  if (seg > 1) t <<= seg - 1;
  return static_cast<int16_t>(a & 0x80 ? t : -t);
}
int16_t ulaw_to_linear(uint8_t u) {
  // Mu-law codes are stored inverted. 0x84 is a bias added before the shift and taken off at the
  // end: code 0xFF becomes 0 and gives 132 - 132 = 0, while code 0x00 gives 132 - (252 << 7) =
  // -32124.
  u = static_cast<uint8_t>(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return static_cast<int16_t>(u & 0x80 ? 0x84 - t : t - 0x84);
}

// G.711 tracks decode, without a word from the decoder, to exactly the
// samples their codes stand for, every code of the law included.
TEST_F(Oracle, G711DecodesSampleExactly) {
  struct Case {
    const char* name;
    uint32_t tag;
    const char* codec;
    int16_t (*expand)(uint8_t);
  };
  for (const Case& c : {Case{"A-law", 6, "pcm_alaw", alaw_to_linear}, Case{"mu-law", 7, "pcm_mulaw", ulaw_to_linear}}) {
    SCOPED_TRACE(c.name);
    const std::string file = path(std::string(c.name) + ".mp4");
    Mp4MuxStreamInfo si = stream_info();
    si.audio.format_tag = c.tag, si.audio.sample_rate = 8000, si.audio.bits = 16, si.audio.channels = 1;
    Mp4Mux* m = open(file, MP4MUX_TRACK_AUDIO, si);
    ASSERT_NE(m, nullptr);
    // Frames of 2048 samples, as the encoders make them, running through
    // every code.
    Bytes codes;
    for (uint32_t i = 0; i < 4; ++i) {
      Bytes frame(2048);
      // 7 is odd, so 256 steps in a row meet each byte value once, and a frame of 2048 meets each
      // one eight times. Adding i makes every frame start at another code.
      for (size_t k = 0; k < frame.size(); ++k) frame[k] = static_cast<uint8_t>(k * 7 + i);
      // 2048 samples at 8000 Hz last 256 ms.
      ASSERT_EQ(put(m, MP4MUX_STREAM_AUDIO, frame, 256 * i), 0) << error_text(m);
      codes.insert(codes.end(), frame.begin(), frame.end());
    }
    ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);

    const auto streams = probe(file);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_name"), c.codec);
    EXPECT_EQ(streams[0].at("sample_rate"), "8000");
    EXPECT_EQ(streams[0].at("channels"), "1");
    EXPECT_EQ(streams[0].at("duration_ts"), "8192");
    for (const Packet& p : packets(file, "a")) EXPECT_EQ(p.duration, 2048);
    const zeltest::ToolResult r =
        run({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "s16le", "-acodec", "pcm_s16le", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Two bytes come out for each code. The loop below indexes by the number of codes, so a wrong
    // size has to stop the test here.
    ASSERT_EQ(r.out.size(), 2 * codes.size());
    size_t wrong = 0;
    for (size_t k = 0; k < codes.size(); ++k) {
      // Without the casts to uint8_t a byte above 0x7F would be widened with its sign and spoil
      // the other half.
      const auto got = static_cast<int16_t>(uint8_t(r.out[2 * k]) | uint8_t(r.out[2 * k + 1]) << 8);
      // Counts every mismatch but prints the first five, so a wholly wrong track does not flood
      // the log.
      if (got != c.expand(codes[k]) && wrong++ < 5) ADD_FAILURE() << "sample " << k << ": " << got;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
