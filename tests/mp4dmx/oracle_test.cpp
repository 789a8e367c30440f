// Files made by ffmpeg and by our own muxer, read sample by sample and held
// against ffprobe: offset, size, decode time and sync flag of every packet,
// and the track descriptions.
#include <cmath>

#include "tests/mp4dmx/dmx_fixture.h"

namespace dmxtest {
namespace {

// Makes media files with ffmpeg or the project's own muxer, opens them with the demuxer and
// compares what it reports with ffprobe or with the bytes that were muxed. Each table row carries
// its encoder arguments and the expected codes, and becomes one parameterized test that builds the
// command line, makes the file and opens it. Both tracks then go through one packet comparison.
// The other tests rewrite a finished file or drive the muxer by hand, and read back through the
// same fixture handle. A handle has to be closed before the fixture opens a second file.
struct Case {
  const char* name;               // output file; its extension picks the container
  std::vector<std::string> args;  // between the inputs and the output
  bool video;
  bool audio;
  uint32_t fourcc;      // expected, first character in the low byte
  uint32_t format_tag;  // expected
  bool audio_config;    // ffprobe's extradata is the audio configuration
};

// The array reference takes a literal of exactly four characters plus its terminator, so a tag of
// another length does not compile. The swap puts the first character into the low byte, which is
// how the demuxer reports the code.
constexpr uint32_t fcc(const char (&t)[5]) { return mp4dmx_swap(mp4dmx_tag(t)); }

// Two seconds at 10 frames a second give 20 small frames, enough for several sync samples at the
// -g distances used below.
const std::vector<std::string> kPicture = {"-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=2"};
const std::vector<std::string> kTone = {"-f", "lavfi", "-i", "sine=f=440:d=2:r=8000"};

// The extension alone decides between mp4, mov and 3gp, so the same codec pair can appear under
// more than one container. Rows without video give 0 as the fourcc, which is never compared. Only
// the AAC rows set the last flag, because only there is ffprobe's extradata compared with the
// audio configuration.
const Case kCases[] = {
    {"h264_bframes_aac.mp4",
     {"-c:v", "libx264", "-bf", "2", "-g", "5", "-c:a", "aac", "-b:a", "24k"},
     true,
     true,
     fcc("avc1"),
     0xAAC0,
     true},
    {"h264_aac_faststart.mp4",
     {"-c:v", "libx264", "-bf", "0", "-g", "7", "-c:a", "aac", "-b:a", "24k", "-movflags", "+faststart"},
     true,
     true,
     fcc("avc1"),
     0xAAC0,
     true},
    {"mpeg4_aac.mp4",
     {"-c:v", "mpeg4", "-bf", "0", "-g", "6", "-c:a", "aac", "-b:a", "24k"},
     true,
     true,
     fcc("mp4v"),
     0xAAC0,
     true},
    {"mpeg4_bframes_pcm.mov",
     {"-c:v", "mpeg4", "-bf", "1", "-g", "6", "-c:a", "pcm_s16le", "-ac", "2"},
     true,
     true,
     fcc("mp4v"),
     1,
     false},
    {"h264_alaw.mov",
     {"-c:v", "libx264", "-bf", "0", "-g", "4", "-c:a", "pcm_alaw"},
     true,
     true,
     fcc("avc1"),
     6,
     false},
    {"mulaw.mov", {"-vn", "-c:a", "pcm_mulaw"}, false, true, 0, 7, false},
    {"mpeg4_adpcm_ms.mov", {"-c:v", "mpeg4", "-g", "5", "-c:a", "adpcm_ms"}, true, true, fcc("mp4v"), 2, false},
    {"h264_aac.mov",
     {"-c:v", "libx264", "-bf", "2", "-g", "5", "-c:a", "aac", "-b:a", "24k"},
     true,
     true,
     fcc("avc1"),
     0xAAC0,
     true},
    {"ima4.mov", {"-vn", "-c:a", "adpcm_ima_qt"}, false, true, 0, 0x10011, false},
    {"h264_s16be.mov",
     {"-c:v", "libx264", "-g", "5", "-c:a", "pcm_s16be", "-ac", "2"},
     true,
     true,
     fcc("avc1"),
     8,
     false},
    {"h264_aac.3gp",
     {"-c:v", "libx264", "-bf", "1", "-g", "5", "-c:a", "aac", "-b:a", "24k"},
     true,
     true,
     fcc("avc1"),
     0xAAC0,
     true},
    {"mpeg4_aac.3gp",
     {"-c:v", "mpeg4", "-g", "5", "-c:a", "aac", "-b:a", "24k"},
     true,
     true,
     fcc("mp4v"),
     0xAAC0,
     true},
};

// Multiplies before dividing and drops the fraction: at scale 44100 a dts of 1024 gives 1024000 /
// 44100 = 23 ms. Dividing first would lose everything below a second. The scale must not be zero.
int64_t ms_of(int64_t dts, int64_t first, int64_t scale) { return (dts - first) * 1000 / scale; }

// Takes the number after the slash, so "1/12800" gives 12800. The numerator is ignored, which fits
// time bases of the form 1/n.
int64_t scale_of(const std::string& file, const std::string& stream) {
  const std::string tb = probe_field(file, stream, "time_base");
  return std::stoll(tb.substr(tb.find('/') + 1));
}

// GoogleTest finds this by argument-dependent lookup and prints the file name for a failing row
// instead of the raw bytes of the struct. It has to stay in the same namespace as Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Joins the demuxer fixture, which holds the handle and the stream description, with the table row
// as parameter.
class Oracle : public DmxTest, public ::testing::WithParamInterface<Case> {
 protected:
  // Every sample of one track against ffprobe's packets of that stream.
  // A sound track starts where its edit list says (ffprobe's time 0): the
  // packets before it (AAC's priming) are handed over too, timed 0 and
  // telling how long before the start they begin, and the times count from
  // that start.
  void expect_packets(const std::string& file, const std::string& stream, const std::vector<Sample>& got,
                      const Mp4DmxTrack* t) {
    const std::vector<Packet> want = probe_packets(file, stream);
    // The first packet is read just below, so an empty list has to stop here. A fatal assertion in
    // this helper leaves only the helper; the calling test goes on.
    ASSERT_FALSE(want.empty());
    const bool sound = stream.starts_with("a:");
    // Video times count from the first packet's decode time, which need not be 0 when there are
    // B-frames. Sound keeps ffprobe's 0, so that priming packets stay below it.
    const int64_t first = sound ? 0 : want[0].dts;
    const int64_t scale = scale_of(file, stream);
    // Packets at or before the start are all expected at 0 ms, never at a negative time.
    auto ms = [&](int64_t dts) { return dts <= first ? 0 : ms_of(dts, first, scale); };
    // Microseconds before the start, rounded to the nearest by adding half the scale. A dts of
    // -1024 at scale 44100 gives (1024000000 + 22050) / 44100 = 23220, where plain division would
    // give 23219. Video and sound from 0 on expect 0.
    auto lead = [&](int64_t dts) { return sound && dts < 0 ? (-dts * 1000000 + scale / 2) / scale : 0; };
    // The expected times are worked out in ffprobe's scale, so a differing track scale would make
    // every later comparison meaningless.
    ASSERT_EQ(int64_t(t->media_time_scale), scale);
    // Outside chunk mode one read gives one sample, and sample i must be packet i. The sizes are
    // asserted first because the loop indexes both lists.
    if (!t->chunk_mode) {
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(stream + " sample " + std::to_string(i));
        EXPECT_EQ(got[i].offset, want[i].pos);
        EXPECT_EQ(got[i].size, want[i].size);
        EXPECT_EQ(int64_t(got[i].time_ms), ms(want[i].dts));
        EXPECT_EQ(int64_t(got[i].lead_us), lead(want[i].dts));
        // The loop index doubles as the table entry number, so the samples must have been read
        // from the first entry on without gaps.
        EXPECT_EQ(mp4_dmx_entry_is_sync(t, static_cast<uint32_t>(i)) != 0, want[i].key);
      }
      return;
    }
    // Per-chunk audio: ffprobe splits a chunk into several packets, which
    // must tile it exactly.
    size_t k = 0;
    // k runs on through the packets over all chunks and is not reset. Only the packet that opens a
    // chunk is compared for time; lead and sync flags are not checked in this mode.
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(stream + " chunk " + std::to_string(i));
      ASSERT_LT(k, want.size());
      EXPECT_EQ(got[i].offset, want[k].pos);
      EXPECT_EQ(int64_t(got[i].time_ms), ms(want[k].dts));
      // Grows over packets that begin exactly where the last one stopped. For a chunk at 1000 of
      // 4096 bytes, packets of 2048 at 1000 and 3048 bring it to 5096. A gap ends the loop early
      // and a packet that runs too far overshoots, so either one fails the comparison below.
      int64_t end = got[i].offset;
      while (k < want.size() && want[k].pos == end && end < got[i].offset + got[i].size) end += want[k++].size;
      EXPECT_EQ(end, got[i].offset + got[i].size);
    }
    // Packets left over after the last chunk would otherwise go unnoticed.
    EXPECT_EQ(k, want.size());
  }
};

// Builds the command as inputs, then encoder options, then output, the order ffmpeg needs: options
// apply to the next file named. The sections for the two kinds run only for the streams the row
// asked for.
TEST_P(Oracle, SamplesAndDescriptionsEqualFfprobe) {
  const Case& c = GetParam();
  const std::string file = path(c.name);
  std::vector<std::string> args;
  if (c.video) args.insert(args.end(), kPicture.begin(), kPicture.end());
  if (c.audio) args.insert(args.end(), kTone.begin(), kTone.end());
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back(file);
  // A fatal failure inside make() returns only from make(); the wrapper stops this test too,
  // before it opens a file that may not be there.
  ASSERT_NO_FATAL_FAILURE(make(args));

  ASSERT_EQ(open(file), 0);
  EXPECT_STREQ(info_.name, c.name);
  EXPECT_EQ(info_.file_size, int64_t(read_file(file).size()));
  if (c.video) {
    ASSERT_NE(h_->video, nullptr);
    EXPECT_EQ(info_.video_track_count, 1);
    EXPECT_EQ(info_.video.fourcc, c.fourcc);
    EXPECT_EQ(std::to_string(info_.video.width), probe_field(file, "v:0", "width"));
    EXPECT_EQ(std::to_string(info_.video.height), probe_field(file, "v:0", "height"));
    // ffprobe gives the rate as a fraction, "10/1" for instance, while the demuxer counts
    // thousandths of a frame per second, here 10000. The tolerance of 1 takes up the rounding.
    const std::string rate = probe_field(file, "v:0", "avg_frame_rate");
    const double fps = std::stod(rate.substr(0, rate.find('/'))) / std::stod(rate.substr(rate.find('/') + 1));
    EXPECT_NEAR(info_.video.frame_rate, fps * 1000, 1.0);
    EXPECT_EQ(Bytes(info_.video.config, info_.video.config + info_.video.config_length), probe_extradata(file, "v:0"));
    EXPECT_EQ(info_.video.config_form, c.fourcc == fcc("avc1") ? 1 : 0);
    expect_packets(file, "v:0", read_all(&h_, MP4DMX_KIND_VIDEO), h_->video);
  } else {
    // A file with sound alone has no selected video track, yet still counts as seekable.
    EXPECT_EQ(info_.video_track, -1);
    EXPECT_EQ(info_.seekable, 1);
  }
  if (c.audio) {
    ASSERT_NE(h_->audio, nullptr);
    EXPECT_EQ(info_.audio.format_tag, c.format_tag);
    EXPECT_EQ(std::to_string(info_.audio.sample_rate), probe_field(file, "a:0", "sample_rate"));
    EXPECT_EQ(std::to_string(info_.audio.channels), probe_field(file, "a:0", "channels"));
    if (c.audio_config) {
      EXPECT_EQ(Bytes(info_.audio.config, info_.audio.config + info_.audio.config_length),
                probe_extradata(file, "a:0"));
    }
    expect_packets(file, "a:0", read_all(&h_, MP4DMX_KIND_AUDIO), h_->audio);
  }
}

// GoogleTest allows only letters, digits and underscores in test names, and the dot is the one
// other character in the table. Keeping the extension as a suffix holds h264_aac.mov and
// h264_aac.3gp apart.
INSTANTIATE_TEST_SUITE_P(Ffmpeg, Oracle, ::testing::ValuesIn(kCases), [](const auto& i) {
  std::string n = i.param.name;
  for (char& ch : n)
    if (ch == '.') ch = '_';
  return n;
});

// Chunk offsets rewritten from "stco" to "co64" (the moov box follows the
// media data, so no sample moves) read the same samples.
Bytes with_co64(const Bytes& in, size_t begin, size_t end) {
  // Walks the boxes between begin and end and returns their bytes rebuilt. Each box must carry its
  // whole length in the 32-bit size field, since that field alone moves the walk on.
  Bytes out;
  for (size_t at = begin; at + 8 <= end;) {
    const uint32_t size = muxtest::be32(in, at);
    const std::string type(reinterpret_cast<const char*>(&in[at + 4]), 4);
    // These are the containers on the way down to the offset table. They are written anew because
    // their own lengths grow with the wider table inside; every other box is copied unchanged.
    if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
      Bytes inner = with_co64(in, at + 8, at + size);
      Writer w;
      const size_t box = w.open(type.c_str());
      w.bytes(inner);
      w.close(box);
      out.insert(out.end(), w.b.begin(), w.b.end());
    } else if (type == "stco") {
      // The count follows 8 bytes of header and 4 of version and flags, and the entries start at
      // 16. Each entry grows from 4 to 8 bytes, so a table of three goes from 28 bytes to 40.
      const uint32_t count = muxtest::be32(in, at + 12);
      Writer w;
      const size_t box = w.full("co64");
      w.u32(count);
      for (uint32_t i = 0; i < count; ++i) w.u64(muxtest::be32(in, at + 16 + 4 * i));
      w.close(box);
      out.insert(out.end(), w.b.begin(), w.b.end());
    } else {
      out.insert(out.end(), in.begin() + at, in.begin() + at + size);
    }
    at += size;
  }
  return out;
}

TEST_F(DmxTest, Co64OffsetsReadTheSameSamples) {
  const std::string file = path("stco.mp4"), wide = path("co64.mp4");
  std::vector<std::string> args = kPicture;
  args.insert(args.end(), kTone.begin(), kTone.end());
  args.insert(args.end(), {"-c:v", "libx264", "-bf", "2", "-g", "5", "-c:a", "aac", file});
  ASSERT_NO_FATAL_FAILURE(make(args));
  const Bytes src = read_file(file);
  const Bytes dst = with_co64(src, 0, src.size());
  // Nothing but a replaced table makes the copy longer, so this proves that at least one was
  // found.
  ASSERT_GT(dst.size(), src.size());
  write_file(wide, dst);

  ASSERT_EQ(open(file), 0);
  const auto video = read_all(&h_, MP4DMX_KIND_VIDEO), audio = read_all(&h_, MP4DMX_KIND_AUDIO);
  // The fixture has one handle, so the first file is closed before the second is opened. The
  // samples already read stay in the vectors for comparison.
  ASSERT_EQ(mp4_dmx_entry(MP4DMX_CLOSE, &h_, nullptr, nullptr), 0);
  ASSERT_EQ(open(wide), 0);
  // Shows that the 64-bit table was really the one read, without which equal samples would prove
  // little.
  EXPECT_TRUE(h_->video->co64);
  const auto video64 = read_all(&h_, MP4DMX_KIND_VIDEO), audio64 = read_all(&h_, MP4DMX_KIND_AUDIO);
  ASSERT_EQ(video64.size(), video.size());
  ASSERT_EQ(audio64.size(), audio.size());
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video64[i].offset, video[i].offset);
    EXPECT_EQ(video64[i].time_ms, video[i].time_ms);
    EXPECT_EQ(video64[i].data, video[i].data);
  }
  for (size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(audio64[i].data, audio[i].data);
}

// With these flags the moov box describes no samples, as they are all listed in the fragments. The
// open must fail, leave no handle and record its code in the global error variable.
TEST_F(DmxTest, FragmentedFileIsRefused) {
  const std::string file = path("frag.mp4");
  std::vector<std::string> args = kPicture;
  args.insert(args.end(), {"-c:v", "libx264", "-g", "5", "-movflags", "frag_keyframe+empty_moov", file});
  ASSERT_NO_FATAL_FAILURE(make(args));
  EXPECT_EQ(open(file), MP4DMX_ERROR_UNSUPPORTED);
  EXPECT_EQ(h_, nullptr);
  EXPECT_EQ(gMp4DmxLastErrorCode, MP4DMX_ERROR_UNSUPPORTED);
}

// Files of our own muxer, both tracks, to the test's folder.
class OwnMuxer : public DmxTest {
 protected:
  // Uses EXPECT because a function that returns a value cannot use the fatal assertions, so each
  // caller checks the handle itself. Both track bits are set, so both streams must be described in
  // si.
  Mp4Mux* mux_open(const std::string& file, Mp4MuxStreamInfo si) {
    Mp4MuxInitParam p = muxtest::services();
    p.output_name = file.c_str();
    p.track_mask = MP4MUX_TRACK_VIDEO | MP4MUX_TRACK_AUDIO;
    p.temp_folder = dir_.c_str();
    Mp4Mux* m = nullptr;
    EXPECT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
    return m;
  }
};

// A file of our own muxer: H.264 and AAC with the maker's "zlud" box, so
// the sample-size and chunk-offset boxes trade their types.
TEST_F(OwnMuxer, FileWithMakerBoxReadsWhatWasPut) {
  using namespace muxtest;
  const auto aus = split_h264(fixture("small.h264"));
  const auto aac = split_adts(fixture("small.aac"));
  const std::string file = path("own.mp4");
  Mp4MuxStreamInfo si = stream_info();
  // The shared stream description is for PCM, as the next test uses it, so the sound fields are
  // set over to AAC here.
  si.audio.sample_rate = 44100, si.audio.bits = 16, si.audio.channels = 2, si.audio.format_tag = 0xAAC0;
  static const uint8_t maker[8] = {'d', 'a', 's', 'h', 'c', 'a', 'm', 0};
  Mp4MuxUserData user = {mp4mux_fourcc("zlud"), maker, sizeof(maker), 0};
  si.user_data = &user;
  si.user_count = 1;
  Mp4Mux* m = mux_open(file, si);
  ASSERT_NE(m, nullptr);
  size_t a = 0;
  // Ten frames 100 ms apart; the fixture must hold at least ten access units.
  for (uint32_t i = 0; i < 10; ++i) {
    ASSERT_EQ(put(m, MP4MUX_STREAM_VIDEO, aus[i].data, 100 * i, aus[i].key), 0) << error_text(m);
    // Sound is stamped with the end of its frame, 1024 samples at 44100 Hz each, and is put until
    // it catches up with the end of the video frame. In the first round the ends 23, 46, 69 and 92
    // ms pass and 116 ms waits for the next.
    for (; a < aac.size() && (a + 1) * 1024 * 1000 / 44100 <= 100 * (i + 1); ++a)
      ASSERT_EQ(put(m, MP4MUX_STREAM_AUDIO, aac[a], static_cast<uint32_t>((a + 1) * 1024 * 1000 / 44100)), 0);
  }
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);

  ASSERT_EQ(open(file), 0);
  EXPECT_EQ(h_->zlud, 1);
  EXPECT_EQ(info_.video.width, 160u);
  EXPECT_EQ(info_.video.height, 120u);
  EXPECT_EQ(info_.audio.sample_rate, 44100u);
  EXPECT_EQ(info_.audio.channels, 2u);
  EXPECT_EQ(Bytes(info_.video.config, info_.video.config + info_.video.config_length), probe_extradata(file, "v:0"));
  EXPECT_EQ(Bytes(info_.audio.config, info_.audio.config + info_.audio.config_length), probe_extradata(file, "a:0"));
  // ffprobe knows nothing of the maker's box; it reads the trade as the
  // boxes say, so the packets are compared against the samples that were put.
  const auto video = read_all(&h_, MP4DMX_KIND_VIDEO);
  ASSERT_EQ(video.size(), 10u);
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].data, aus[i].data) << i;
    EXPECT_EQ(video[i].time_ms, 100 * i);
    EXPECT_EQ(mp4_dmx_entry_is_sync(h_->video, static_cast<uint32_t>(i)) != 0, aus[i].key) << i;
  }
  const auto audio = read_all(&h_, MP4DMX_KIND_AUDIO);
  // a stopped at the number of AAC frames put, which may be fewer than the fixture holds.
  ASSERT_EQ(audio.size(), a);
  for (size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(audio[i].data, aac[i]) << i;
}

TEST_F(OwnMuxer, FileEqualsFfprobe) {
  using namespace muxtest;
  const auto aus = split_h264(fixture("small.h264"));
  const std::string file = path("own_pcm.mp4");
  Mp4Mux* m = mux_open(file, stream_info());
  ASSERT_NE(m, nullptr);
  for (uint32_t i = 0; i < 10; ++i) {
    ASSERT_EQ(put(m, MP4MUX_STREAM_VIDEO, aus[i].data, 100 * i, aus[i].key), 0) << error_text(m);
    // 1600 bytes each 100 ms is 16000 bytes a second, two for each tick at 8000 Hz. The time is
    // again the end of the data, while video is stamped with its start.
    ASSERT_EQ(put(m, MP4MUX_STREAM_AUDIO, Bytes(1600, uint8_t(i)), 100 * (i + 1)), 0) << error_text(m);
  }
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);

  ASSERT_EQ(open(file), 0);
  const auto video = read_all(&h_, MP4DMX_KIND_VIDEO);
  const std::vector<Packet> want = probe_packets(file, "v:0");
  ASSERT_EQ(video.size(), want.size());
  const int64_t scale = scale_of(file, "v:0");
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].offset, want[i].pos) << i;
    EXPECT_EQ(video[i].size, want[i].size) << i;
    EXPECT_EQ(int64_t(video[i].time_ms), ms_of(want[i].dts, want[0].dts, scale)) << i;
    EXPECT_EQ(mp4_dmx_entry_is_sync(h_->video, static_cast<uint32_t>(i)) != 0, want[i].key) << i;
  }
  const auto audio = read_all(&h_, MP4DMX_KIND_AUDIO);
  const std::vector<Packet> sound = probe_packets(file, "a:0");
  // Demuxer and ffprobe may cut PCM into pieces of different length, so only the sums and the
  // first offset are compared. Ten puts of 1600 bytes make the 16000.
  int64_t total = 0, probed = 0;
  for (const Sample& s : audio) total += s.size;
  for (const Packet& s : sound) probed += s.size;
  EXPECT_EQ(total, probed);
  EXPECT_EQ(total, 16000);
  EXPECT_EQ(audio.front().offset, sound.front().pos);
  EXPECT_EQ(info_.audio.format_tag, 1u);
  EXPECT_EQ(info_.audio.sample_rate, 8000u);
}

}  // namespace
}  // namespace dmxtest
