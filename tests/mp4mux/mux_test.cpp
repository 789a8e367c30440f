// The muxer's entry, its file layout, the cached file layer with its
// private temporary folder, the error trails and the user boxes.
#include <sys/stat.h>

#include <cstring>

#include "media/record/mp4mux/mp4mux_internal.h"
#include "media/record/qrx/sensor_records.h"
#include "tests/mp4mux/mux_fixture.h"

using namespace muxtest;

namespace {

struct Content {
  std::vector<AccessUnit> video;
  std::vector<Bytes> audio;
  std::vector<uint32_t> video_ms;
  std::vector<uint32_t> audio_ms;
};

// Ten H.264 access units at 0, 33, ..., 297 ms and 100 PCM frames of 1024
// samples (2048 bytes) at 128, 256, ..., 12800 ms.
Content standard_content() {
  Content c;
  c.video = split_h264(fixture("small.h264"));
  for (size_t i = 0; i < c.video.size(); ++i) c.video_ms.push_back(static_cast<uint32_t>(33 * i));
  for (uint32_t i = 0; i < 100; ++i) {
    Bytes f(2048);
    for (size_t k = 0; k < f.size(); ++k) f[k] = static_cast<uint8_t>(i * 7 + k);
    c.audio.push_back(f);
    c.audio_ms.push_back(128 * (i + 1));
  }
  return c;
}

// Puts the content interleaved (one video frame, then ten audio frames).
void put_content(Mp4Mux* m, const Content& c) {
  size_t a = 0;
  for (size_t v = 0; v < c.video.size() || a < c.audio.size(); ++v) {
    if (v < c.video.size()) {
      ASSERT_EQ(put(m, MP4MUX_STREAM_VIDEO, c.video[v].data, c.video_ms[v], c.video[v].key), 0);
    }
    for (int k = 0; k < 10 && a < c.audio.size(); ++k, ++a)
      ASSERT_EQ(put(m, MP4MUX_STREAM_AUDIO, c.audio[a], c.audio_ms[a]), 0) << error_text(m);
  }
}

class MuxFile : public MuxTest {
 protected:
  Mp4MuxInitParam params(const std::string& out) {
    Mp4MuxInitParam p = services();
    out_ = out;
    p.output_name = out_.c_str();
    p.track_mask = MP4MUX_TRACK_VIDEO | MP4MUX_TRACK_AUDIO;
    p.temp_folder = dir_.c_str();
    return p;
  }
  // Muxes the standard content and returns the file.
  Bytes mux(Mp4MuxInitParam p, Mp4MuxStreamInfo si = stream_info(), const Mp4MuxMoovBuffer* moov = nullptr) {
    Mp4Mux* m = nullptr;
    EXPECT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0) << (m ? error_text(m) : "");
    if (!m) return {};
    put_content(m, standard_content());
    EXPECT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, const_cast<Mp4MuxMoovBuffer*>(moov), nullptr), 0);
    return read_file(p.output_name);
  }
  std::string out_;
};

TEST(MuxApi, OperationsWithoutStateOrUnknown) {
  Mp4Mux* m = nullptr;
  for (int32_t op : {MP4MUX_OP_CLOSE, MP4MUX_OP_PUT, MP4MUX_OP_GET_ERROR, MP4MUX_OP_VERSION, MP4MUX_OP_PUT_USERDATA})
    EXPECT_EQ(mp4_mux_api(op, &m, nullptr, nullptr), MP4MUX_ERR_HANDLE) << op;
  EXPECT_EQ(mp4_mux_api(MP4MUX_OP_PUT, nullptr, nullptr, nullptr), MP4MUX_ERR_HANDLE);
  EXPECT_EQ(mp4_mux_api(77, &m, nullptr, nullptr), MP4MUX_ERR_INVALID);
}

TEST_F(MuxFile, VersionTextsAndUnknownOperation) {
  Mp4MuxInitParam p = params(path("v.mp4"));
  Mp4MuxStreamInfo si = stream_info();
  Mp4Mux* m = nullptr;
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
  char version[32] = {}, date[32] = {};
  EXPECT_EQ(mp4_mux_api(MP4MUX_OP_VERSION, &m, version, date), 0);
  EXPECT_STREQ(version, "V1.8.0.0_Build01");
  EXPECT_STREQ(date, "20120614");
  EXPECT_EQ(mp4_mux_api(MP4MUX_OP_VERSION, &m, nullptr, nullptr), 0);
  EXPECT_EQ(static_cast<int32_t>(mp4_mux_api(4, &m, nullptr, nullptr)), MP4MUX_ERR_INVALID);
  EXPECT_EQ(error_text(m), "invalid operation code");
  EXPECT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);
}

// Failed opens leave the state in the slot for the error report; the close
// releases it (the leak checker sees anything left behind) and the private
// temporary folder.
TEST_F(MuxFile, OpenRefusals) {
  struct Case {
    const char* name;
    void (*tweak)(Mp4MuxInitParam&, std::string&);
    int32_t code;
    const char* message;
  };
  static uint8_t cache[64];
  const Case cases[] = {
      {"no track", [](Mp4MuxInitParam& p, std::string&) { p.track_mask = 0; }, MP4MUX_ERR_NO_STREAM,
       "stream does not exist<mux_open"},
      {"zero cache",
       [](Mp4MuxInitParam& p, std::string&) {
         p.cache = cache;
         p.cache_size = 0;
       },
       MP4MUX_ERR_CACHE_SIZE, "input cache size is zero<mux_open"},
      {"output folder missing",
       [](Mp4MuxInitParam& p, std::string& out) {
         out += "/missing/x.mp4";
         p.output_name = out.c_str();
       },
       MP4MUX_ERR_OPEN, "can't open file<mux_open"},
      {"no temporary folder service", [](Mp4MuxInitParam& p, std::string&) { p.make_temp_dir = nullptr; },
       MP4MUX_ERR_INVALID, "invalid data: no temporary folder service<init<mux_open"},
      {"no memory for a track",
       [](Mp4MuxInitParam& p, std::string&) {
         p.allocate = [](size_t n) { return n == sizeof(Mp4Track) ? nullptr : malloc(n); };
       },
       MP4MUX_ERR_MEMORY, "Insufficient memory of add_track<init<mux_open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mp4MuxInitParam p = params(path("o.mp4"));
    std::string out = dir_;
    c.tweak(p, out);
    Mp4MuxStreamInfo si = stream_info();
    Mp4Mux* m = nullptr;
    EXPECT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), c.code);
    ASSERT_NE(m, nullptr);
    Mp4MuxError e = {};
    EXPECT_EQ(mp4_mux_api(MP4MUX_OP_GET_ERROR, &m, nullptr, &e), 0);
    EXPECT_EQ(e.code, c.code);
    EXPECT_STREQ(e.message, c.message);
    mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr);
    for (const std::string& n : list_dir(dir_)) EXPECT_EQ(n.rfind("mp4mux.", 0), std::string::npos) << n;
    unlink(path("o.mp4").c_str());
  }
}

TEST_F(MuxFile, CacheSplit) {
  {
    Mp4MuxInitParam p = params(path("a.mp4"));
    Mp4MuxStreamInfo si = stream_info();
    Mp4Mux* m = nullptr;
    ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
    EXPECT_EQ(m->out_cache_size, 0xC000u);
    EXPECT_EQ(m->audio_table_size, 0x24000u);
    EXPECT_EQ(m->video_table_size, 0x24000u);
    EXPECT_EQ(m->audio_area, m->cache + 0xC000);
    EXPECT_EQ(m->video_area, m->cache + 0xC000 + 0x24000);
    mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr);
  }
  {
    // A caller's buffer at 4k + 2 is used from 4k + 4, 4 bytes shorter.
    alignas(4) static uint8_t buf[1008];
    Mp4MuxInitParam p = params(path("b.mp4"));
    p.cache = buf + 2;
    p.cache_size = 1000;
    p.track_mask = MP4MUX_TRACK_VIDEO;
    Mp4MuxStreamInfo si = stream_info();
    Mp4Mux* m = nullptr;
    ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
    EXPECT_EQ(m->cache, buf + 4);
    EXPECT_EQ(m->cache_size, 996u);
    EXPECT_FALSE(m->own_cache);
    // One track: its area takes both table shares.
    EXPECT_EQ(m->audio_table_size, 0u);
    EXPECT_EQ(m->video_table_size, 848u);
    mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr);
  }
  {
    // One table size given, the other 0: cache and given size are pooled,
    // and the muxer's own buffer holds all of it. The sync samples lie at
    // its very end and a key frame writes there at once.
    Mp4MuxInitParam p = params(path("c.mp4"));
    p.audio_table_size = 0x10000;
    Mp4MuxStreamInfo si = stream_info();
    Mp4Mux* m = nullptr;
    ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
    EXPECT_EQ(m->audio_table_size, m->video_table_size);
    EXPECT_EQ(m->out_cache_size + m->audio_table_size + m->video_table_size, 0x64000u);
    const auto aus = split_h264(fixture("small.h264"));
    EXPECT_EQ(put(m, MP4MUX_STREAM_VIDEO, aus[0].data, 0, true), 0);
    EXPECT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);
  }
}

// The whole layout of a file with both tracks.
// The size handed out after each frame predicts the file as closed now.
TEST_F(MuxFile, PredictedFileSize) {
  Mp4MuxInitParam p = params(path("p.mp4"));
  Mp4MuxStreamInfo si = stream_info();
  Mp4Mux* m = nullptr;
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
  const Content c = standard_content();
  uint64_t predicted = 0, last = 0;
  for (size_t i = 0; i < c.video.size(); ++i) {
    ASSERT_EQ(put(m, MP4MUX_STREAM_VIDEO, c.video[i].data, c.video_ms[i], c.video[i].key, &predicted), 0);
    EXPECT_GT(predicted, last);
    last = predicted;
  }
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);
  const double actual = double(read_file(p.output_name).size());
  EXPECT_NEAR(double(predicted), actual, actual * 0.02);
}

TEST_F(MuxFile, LayoutOfVideoAndPcm) {
  const Content c = standard_content();
  const Bytes f = mux(params(path("a.mp4")));
  ASSERT_GT(f.size(), 1000u);
  const uint8_t ftyp[20] = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm'};
  EXPECT_EQ(memcmp(f.data(), ftyp, 20), 0);
  const Box mdat = find_box(f, "mdat");
  uint64_t total = 0;
  for (auto& v : c.video) total += v.data.size();
  for (auto& a : c.audio) total += a.size();
  EXPECT_EQ(mdat.at, 20u);
  EXPECT_EQ(mdat.size, total + 8);

  const Box mvhd = find_box(f, "moov/mvhd");
  ASSERT_EQ(mvhd.size, 108u);
  const uint32_t created = static_cast<uint32_t>(1252170318ull + 2082844800ull);  // 2009-09-05 17:05:18
  EXPECT_EQ(be32(f, mvhd.body() + 4), created);
  EXPECT_EQ(be32(f, mvhd.body() + 12), 90000u);
  EXPECT_EQ(be32(f, mvhd.body() + 16), 12800u * 90);  // the longer (sound) track, in movie units
  EXPECT_EQ(be32(f, mvhd.body() + 96), 3u);           // next track ID

  // Sound first, then video; numbered 1, 2.
  const Box a_hdlr = find_box(f, "moov/trak/mdia/hdlr", 0, 0);
  const Box v_hdlr = find_box(f, "moov/trak/mdia/hdlr", 0, 1);
  ASSERT_EQ(a_hdlr.size, 33u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[a_hdlr.body() + 8]), 4), "soun");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[v_hdlr.body() + 8]), 4), "vide");
  const Box a_tkhd = find_box(f, "moov/trak/tkhd", 0, 0);
  const Box v_tkhd = find_box(f, "moov/trak/tkhd", 0, 1);
  ASSERT_EQ(v_tkhd.size, 92u);
  EXPECT_EQ(be32(f, a_tkhd.body()), 15u);
  EXPECT_EQ(be32(f, a_tkhd.body() + 12), 1u);
  EXPECT_EQ(be32(f, v_tkhd.body() + 12), 2u);
  EXPECT_EQ(be32(f, v_tkhd.body() + 20), (297u + 33) * 90);  // to the end of the last frame
  EXPECT_EQ(be16(f, a_tkhd.body() + 36), 0x0100);
  EXPECT_EQ(be32(f, v_tkhd.body() + 76), 160u << 16);
  EXPECT_EQ(be32(f, v_tkhd.body() + 80), 120u << 16);
  const Box a_mdhd = find_box(f, "moov/trak/mdia/mdhd", 0, 0);
  EXPECT_EQ(be32(f, a_mdhd.body() + 12), 8000u);
  EXPECT_EQ(be32(f, a_mdhd.body() + 16), 12800u * 8);
  EXPECT_EQ(be16(f, a_mdhd.body() + 20), 0x15C7);                               // "eng"
  EXPECT_EQ(be16(f, find_box(f, "moov/trak/mdia/mdhd", 0, 1).body() + 20), 0);  // the sound track's only

  // Time to sample: video one run {10, 2970}, the last frame as long as the
  // one before; sound one entry {100, 1024}.
  const Box v_stts = find_box(f, "moov/trak/mdia/minf/stbl/stts", 0, 1);
  ASSERT_EQ(v_stts.size, 24u);
  EXPECT_EQ(be32(f, v_stts.body() + 4), 1u);
  EXPECT_EQ(be64(f, v_stts.body() + 8), (10ull << 32) | 2970);
  EXPECT_EQ(be32(f, find_box(f, "moov/trak/mdia/mdhd", 0, 1).body() + 16), 330u * 90);
  const Box a_stts = find_box(f, "moov/trak/mdia/minf/stbl/stts", 0, 0);
  ASSERT_EQ(a_stts.size, 24u);
  EXPECT_EQ(be32(f, a_stts.body() + 8), 100u);
  EXPECT_EQ(be32(f, a_stts.body() + 12), 1024u);

  // Sync samples: the key frames, 1-based.
  const Box stss = find_box(f, "moov/trak/mdia/minf/stbl/stss", 0, 1);
  std::vector<uint32_t> want_sync;
  for (size_t i = 0; i < c.video.size(); ++i)
    if (c.video[i].key) want_sync.push_back(static_cast<uint32_t>(i + 1));
  ASSERT_EQ(stss.size, 16 + 4 * want_sync.size());
  for (size_t i = 0; i < want_sync.size(); ++i) EXPECT_EQ(be32(f, stss.body() + 8 + 4 * i), want_sync[i]);
  EXPECT_FALSE(find_box(f, "moov/trak/mdia/minf/stbl/stss", 0, 0).size);

  // Every sample its own chunk; 64-bit offsets that point at the frames.
  for (size_t trak = 0; trak < 2; ++trak) {
    const Box stsc = find_box(f, "moov/trak/mdia/minf/stbl/stsc", 0, trak);
    ASSERT_EQ(stsc.size, 28u);
    EXPECT_EQ(be32(f, stsc.body() + 8), 1u);
    EXPECT_EQ(be32(f, stsc.body() + 12), 1u);
    const Box co64 = find_box(f, "moov/trak/mdia/minf/stbl/co64", 0, trak);
    const Box stsz = find_box(f, "moov/trak/mdia/minf/stbl/stsz", 0, trak);
    const size_t n = trak == 0 ? c.audio.size() : c.video.size();
    ASSERT_EQ(co64.size, 16 + 8 * n);
    ASSERT_EQ(stsz.size, 20 + 4 * n);
    EXPECT_EQ(be32(f, stsz.body() + 4), 0u);
    for (size_t i = 0; i < n; ++i) {
      const Bytes& want = trak == 0 ? c.audio[i] : c.video[i].data;
      const uint64_t off = be64(f, co64.body() + 8 + 8 * i);
      ASSERT_EQ(be32(f, stsz.body() + 12 + 4 * i), want.size());
      ASSERT_LE(off + want.size(), f.size());
      EXPECT_EQ(memcmp(&f[off], want.data(), want.size()), 0) << "trak " << trak << " sample " << i;
    }
  }

  // avcC built from the first frame's SPS and PPS.
  const Box avcc = find_box(f, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC", 0, 1);
  ASSERT_GT(avcc.size, 19u);
  const Bytes& first = c.video[0].data;
  const uint32_t sps_len = be32(first, 0);
  ASSERT_EQ(first[4] & 0x1F, 7);
  EXPECT_EQ(f[avcc.body()], 1);
  EXPECT_EQ(memcmp(&f[avcc.body() + 1], &first[5], 3), 0);
  EXPECT_EQ(f[avcc.body() + 4], 0xFF);
  EXPECT_EQ(f[avcc.body() + 5], 0xE1);
  EXPECT_EQ(be16(f, avcc.body() + 6), sps_len);
  EXPECT_EQ(memcmp(&f[avcc.body() + 8], &first[4], sps_len), 0);
  const uint32_t pps_len = be32(first, 4 + sps_len);
  EXPECT_EQ(avcc.size, 8 + 11 + sps_len + pps_len);

  // udta: the 80-byte cprt and the 52-byte maker box.
  const Box cprt = find_box(f, "moov/udta/cprt");
  ASSERT_EQ(cprt.size, 80u);
  EXPECT_EQ(be16(f, cprt.body() + 4), 0x15C7);
  EXPECT_EQ(f[cprt.end() - 1], 0);
  const Box name = find_box(f, "moov/udta/name");
  ASSERT_EQ(name.size, 52u);
  const char want_name[] = "ARM_LNX - V1.8.0.0_Build01\0 - 20120614";
  EXPECT_EQ(memcmp(&f[name.body() + 5], want_name, sizeof(want_name) - 1), 0);
  EXPECT_EQ(f[name.end() - 1], 0);
  const Box moov = find_box(f, "moov");
  EXPECT_EQ(moov.end(), f.size());
}

TEST_F(MuxFile, ChunkOffsetWidthAndRuns) {
  struct Case {
    uint32_t options;
    bool no_seek64;
    const char* box;
    size_t entry;
  };
  for (const Case& c :
       {Case{MP4MUXOPT_32BIT_OFFSETS, false, "stco", 4}, Case{0, false, "co64", 8}, Case{0, true, "stco", 4}}) {
    SCOPED_TRACE(c.box);
    Mp4MuxInitParam p = params(path(std::string("r") + c.box + ".mp4"));
    p.options = c.options;
    if (c.no_seek64) p.seek64 = nullptr;
    p.track_mask = MP4MUX_TRACK_VIDEO;
    Mp4MuxStreamInfo si = stream_info();
    Mp4Mux* m = nullptr;
    ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
    const auto aus = split_h264(fixture("small.h264"));
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(put(m, MP4MUX_STREAM_VIDEO, aus[i].data, 40 * (i + 1), i == 0), 0);
    ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);
    const Bytes f = read_file(p.output_name);
    const Box co = find_box(f, std::string("moov/trak/mdia/minf/stbl/") + c.box);
    ASSERT_EQ(co.size, 16 + 3 * c.entry);
    const uint64_t first = c.entry == 4 ? be32(f, co.body() + 8) : be64(f, co.body() + 8);
    EXPECT_EQ(first, 28u);  // just after the mdat head
    const Box stts = find_box(f, "moov/trak/mdia/minf/stbl/stts");
    ASSERT_EQ(stts.size, 24u);
    EXPECT_EQ(be32(f, stts.body() + 4), 1u);
    EXPECT_EQ(be32(f, stts.body() + 8), 3u);
    EXPECT_EQ(be32(f, stts.body() + 12), 3600u);
  }
}

// A frame alone lasts one frame of the nominal rate (frames per 1000 s);
// without a rate it cannot be known and lasts 0.
TEST_F(MuxFile, OneFrameLastsOneFrameOfTheRate) {
  struct Case {
    uint32_t rate;
    uint32_t delta;  // 90 kHz
  };
  const auto aus = split_h264(fixture("small.h264"));
  for (const Case& c : {Case{30000, 3000}, Case{29970, 3003}, Case{25000, 3600}, Case{0, 0}}) {
    SCOPED_TRACE(c.rate);
    Mp4MuxInitParam p = params(path("one" + std::to_string(c.rate) + ".mp4"));
    p.track_mask = MP4MUX_TRACK_VIDEO;
    Mp4MuxStreamInfo si = stream_info();
    si.video.rate = c.rate;
    Mp4Mux* m = nullptr;
    ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
    ASSERT_EQ(put(m, MP4MUX_STREAM_VIDEO, aus[0].data, 5000, true), 0);
    ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);
    const Bytes f = read_file(p.output_name);
    const Box stts = find_box(f, "moov/trak/mdia/minf/stbl/stts");
    ASSERT_EQ(stts.size, 24u);
    EXPECT_EQ(be64(f, stts.body() + 8), (1ull << 32) | c.delta);
    EXPECT_EQ(be32(f, find_box(f, "moov/trak/mdia/mdhd").body() + 16), c.delta);
    EXPECT_EQ(be32(f, find_box(f, "moov/trak/tkhd").body() + 20), c.delta);
    EXPECT_EQ(be32(f, find_box(f, "moov/mvhd").body() + 16), c.delta);
  }
}

// With 32-bit chunk offsets, the first frame that would start past 4 GiB
// is refused (and every one after it); the frames before stay described.
// The output is the caller's file, already 4 GiB less a little long and
// sparse, so nothing near that size is written.
TEST_F(MuxFile, ThirtyTwoBitOffsetsStopAt4GiB) {
  const auto aus = split_h264(fixture("small.h264"));
  for (const uint32_t options : {uint32_t{MP4MUXOPT_32BIT_OFFSETS}, 0u}) {
    SCOPED_TRACE(options ? "stco" : "co64");
    const std::string out = path(options ? "far32.mp4" : "far64.mp4");
    const uint64_t start = 0xFFFFFFFFull - 20000;
    Mp4MuxInitParam p = params(out);
    p.output_name = nullptr;
    p.options = options | MP4MUXOPT_OUTPUT_HANDLE;
    p.track_mask = MP4MUX_TRACK_VIDEO;
    p.output_file = fopen(out.c_str(), "wb+");
    ASSERT_NE(p.output_file, nullptr);
    ASSERT_EQ(fseeko(p.output_file, static_cast<off_t>(start), SEEK_SET), 0);
    Mp4MuxStreamInfo si = stream_info();
    Mp4Mux* m = nullptr;
    ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
    std::vector<uint64_t> offsets;
    uint64_t at = start + 28;  // behind ftyp and the mdat head
    int64_t r = 0;
    for (uint32_t i = 0; i < 100; ++i) {
      const Bytes& frame = aus[i % aus.size()].data;
      r = put(m, MP4MUX_STREAM_VIDEO, frame, 40 * i, aus[i % aus.size()].key);
      if (at > 0xFFFFFFFFull && options) {
        EXPECT_EQ(r, MP4MUX_ERR_INVALID) << i;
        EXPECT_EQ(error_text(m), "invalid data: chunk offset would pass 4 GiB<mp4_mux_putframe");
        if (r == 0) offsets.push_back(at), at += frame.size();
      } else {
        ASSERT_EQ(r, 0) << i << " " << error_text(m);
        offsets.push_back(at);
        at += frame.size();
      }
    }
    ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);
    // The file from where the muxer began.
    ASSERT_EQ(fseeko(p.output_file, static_cast<off_t>(start), SEEK_SET), 0);
    Bytes f;
    for (int ch; (ch = fgetc(p.output_file)) != EOF;) f.push_back(static_cast<uint8_t>(ch));
    EXPECT_EQ(fclose(p.output_file), 0);
    unlink(out.c_str());
    const Box stsz = find_box(f, "moov/trak/mdia/minf/stbl/stsz");
    ASSERT_EQ(be32(f, stsz.body() + 8), offsets.size());
    if (options) {
      ASSERT_LT(offsets.size(), 100u);
      ASSERT_GT(offsets.size(), 10u);
      EXPECT_LE(offsets.back(), 0xFFFFFFFFull);
    } else {
      EXPECT_EQ(offsets.size(), 100u);
    }
    const Box co = find_box(f, std::string("moov/trak/mdia/minf/stbl/") + (options ? "stco" : "co64"));
    ASSERT_EQ(be32(f, co.body() + 4), offsets.size());
    for (size_t k = 0; k < offsets.size(); ++k) {
      const uint64_t got = options ? be32(f, co.body() + 8 + 4 * k) : be64(f, co.body() + 8 + 8 * k);
      ASSERT_EQ(got, offsets[k]) << k;
      const Bytes& want = aus[k % aus.size()].data;
      ASSERT_EQ(memcmp(&f[got - start], want.data(), want.size()), 0) << k;
    }
  }
}

// A maker's "zlud" header box goes after ftyp and makes the 32-bit
// chunk-offset and the sample-size boxes trade types (the maker's player
// trades them back); 64-bit offsets stay "co64".
TEST_F(MuxFile, ZludHeaderBoxTradesTableTypes) {
  struct Case {
    uint32_t options;
    const char* offsets;  // type of the chunk-offset box
    size_t entry;
  };
  for (const Case& k : {Case{MP4MUXOPT_32BIT_OFFSETS, "stsz", 4}, Case{0, "co64", 8}}) {
    SCOPED_TRACE(k.offsets);
    Mp4MuxInitParam p = params(path(std::string("z") + k.offsets + ".mp4"));
    p.options = k.options;
    const char payload[] = "maker-data";
    Mp4MuxUserData ud = {mp4mux_fourcc("zlud"), payload, 10, 0};
    Mp4MuxStreamInfo si = stream_info();
    si.user_data = &ud;
    si.user_count = 1;
    const Content c = standard_content();
    const Bytes f = mux(p, si);
    const Box z = find_box(f, "zlud");
    ASSERT_EQ(z.at, 20u);
    ASSERT_EQ(z.size, 18u);
    EXPECT_EQ(memcmp(&f[z.body()], payload, 10), 0);
    EXPECT_EQ(find_box(f, "mdat").at, 38u);
    for (size_t trak = 0; trak < 2; ++trak) {
      const size_t n = trak == 0 ? c.audio.size() : c.video.size();
      const std::string stbl = "moov/trak/mdia/minf/stbl/";
      // The chunk offsets come first in stbl, the sample sizes second.
      const Box offsets = find_box(f, stbl + k.offsets, 0, trak);
      const Box sizes = find_box(f, stbl + "stco", 0, trak);
      ASSERT_EQ(offsets.size, 16 + k.entry * n);
      ASSERT_EQ(sizes.size, 20 + 4 * n);
      ASSERT_LT(offsets.at, sizes.at);
      EXPECT_FALSE(find_box(f, stbl + "stsz", k.entry == 4 ? 1 : 0, trak).size);  // no other
      const uint64_t first = k.entry == 4 ? be32(f, offsets.body() + 8) : be64(f, offsets.body() + 8);
      EXPECT_EQ(first, trak == 0 ? 38u + 8 + c.video[0].data.size() : 46u);
      EXPECT_EQ(be32(f, sizes.body() + 12), trak == 0 ? c.audio[0].size() : c.video[0].data.size());
    }
  }
}

TEST_F(MuxFile, CloseWithoutFramesKeepsHeadOnly) {
  Mp4MuxInitParam p = params(path("e.mp4"));
  Mp4MuxStreamInfo si = stream_info();
  Mp4Mux* m = nullptr;
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);
  const Bytes f = read_file(p.output_name);
  ASSERT_EQ(f.size(), 28u);
  EXPECT_EQ(be32(f, 20), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[24]), 4), "mdat");
}

// Tiny caches make every table spill to its temporary file; the file must
// come out byte for byte as with caches that hold everything, also when the
// tables are appended by the caller's callback or the moov is written
// through a caller's buffer.
TEST_F(MuxFile, SpilledTablesGiveTheSameFile) {
  const Bytes reference = mux(params(path("ref.mp4")));
  ASSERT_FALSE(reference.empty());
  static uint8_t small_cache[2000];
  static uint8_t tiny_cache[300];  // even the video offsets and sizes spill
  static uint8_t moov_buf[0x10000];
  struct Case {
    const char* name;
    bool small;
    bool append;
    bool moov;
    bool tiny = false;
  };
  {
    // The caller's own output handle, at the start of its file.
    const std::string out = path("handle.mp4");
    Mp4MuxInitParam p = params(out);
    p.output_name = nullptr;
    p.options = MP4MUXOPT_OUTPUT_HANDLE;
    p.output_file = fopen(out.c_str(), "wb+");
    ASSERT_NE(p.output_file, nullptr);
    Mp4MuxStreamInfo si = stream_info();
    Mp4Mux* m = nullptr;
    ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
    put_content(m, standard_content());
    ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);
    EXPECT_EQ(fclose(p.output_file), 0);  // still the caller's
    EXPECT_EQ(read_file(out), reference);
    unlink(out.c_str());
  }
  for (const Case& c :
       {Case{"tiny caches", false, false, false, true}, Case{"tiny caches, append", false, true, false, true},
        Case{"small caches", true, false, false}, Case{"small caches, append", true, true, false},
        Case{"default caches, append", false, true, false}, Case{"moov buffer", false, false, true},
        Case{"small caches, moov buffer", true, false, true}}) {
    SCOPED_TRACE(c.name);
    Mp4MuxInitParam p = params(path(std::string(c.name) + ".mp4"));
    if (c.small) p.cache = small_cache, p.cache_size = sizeof(small_cache);
    if (c.tiny) p.cache = tiny_cache, p.cache_size = sizeof(tiny_cache);
    if (c.append) p.append = t_append;
    Mp4MuxMoovBuffer mb = {moov_buf, sizeof(moov_buf)};
    EXPECT_EQ(mux(p, stream_info(), c.moov ? &mb : nullptr), reference);
    EXPECT_EQ(list_dir(dir_).size(), 2u);  // the outputs only: no temporary folder is left
    unlink(p.output_name);
  }
}

// Spilled tables live in a private folder (mode 0700) of each muxer under
// the caller's folder, so two muxers in the same folder keep apart; the
// folders go when the muxers close.
TEST_F(MuxFile, TwoMuxersShareATemporaryFolder) {
  const Bytes reference = mux(params(path("ref.mp4")));
  static uint8_t cache1[1500], cache2[1500];
  Mp4MuxInitParam p1 = params(path("one.mp4"));
  p1.cache = cache1, p1.cache_size = sizeof(cache1);
  const std::string out2 = path("two.mp4");
  Mp4MuxInitParam p2 = p1;
  p2.output_name = out2.c_str();
  p2.cache = cache2;
  Mp4MuxStreamInfo si = stream_info();
  Mp4Mux *m1 = nullptr, *m2 = nullptr;
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m1, &p1, &si), 0);
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m2, &p2, &si), 0);
  ASSERT_STRNE(m1->temp_dir, m2->temp_dir);
  const Content c = standard_content();
  size_t a = 0;
  for (size_t v = 0; v < c.video.size(); ++v) {
    for (Mp4Mux* m : {m1, m2}) {
      ASSERT_EQ(put(m, MP4MUX_STREAM_VIDEO, c.video[v].data, c.video_ms[v], c.video[v].key), 0);
      for (size_t k = a; k < a + 10; ++k) ASSERT_EQ(put(m, MP4MUX_STREAM_AUDIO, c.audio[k], c.audio_ms[k]), 0);
    }
    a += 10;
  }
  for (Mp4Mux* m : {m1, m2}) {
    struct stat st;
    ASSERT_EQ(stat(m->temp_dir, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string parent(m->temp_dir, strrchr(m->temp_dir, '/'));
    EXPECT_EQ(parent, dir_);
    const auto files = list_dir(m->temp_dir);
    EXPECT_NE(std::find(files.begin(), files.end(), "a_stsz.tmp"), files.end());
    EXPECT_NE(std::find(files.begin(), files.end(), "a_stco.tmp"), files.end());
  }
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m1, nullptr, nullptr), 0);
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m2, nullptr, nullptr), 0);
  EXPECT_EQ(read_file(p1.output_name), reference);
  EXPECT_EQ(read_file(out2), reference);
  EXPECT_EQ(list_dir(dir_).size(), 3u);
}

TEST_F(MuxFile, TemporaryFolderDefaultsToTheSystemOne) {
  ASSERT_EQ(setenv("TMPDIR", dir_.c_str(), 1), 0);
  Mp4MuxInitParam p = params(path("d.mp4"));
  p.temp_folder = nullptr;
  Mp4MuxStreamInfo si = stream_info();
  Mp4Mux* m = nullptr;
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
  EXPECT_EQ(std::string(m->temp_dir).rfind(dir_ + "/mp4mux.", 0), 0u) << m->temp_dir;
  EXPECT_EQ(list_dir(dir_).size(), 2u);
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"d.mp4"});
  unsetenv("TMPDIR");
}

TEST_F(MuxFile, FailingCloseOfATemporaryFile) {
  static uint8_t cache[600];
  Mp4MuxInitParam p = params(path("c.mp4"));
  p.cache = cache, p.cache_size = sizeof(cache);
  Mp4MuxStreamInfo si = stream_info();
  Mp4Mux* m = nullptr;
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
  put_content(m, standard_content());
  g_faults.fail_close = true;
  EXPECT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), MP4MUX_ERR_CLOSE);
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"c.mp4"});
}

TEST_F(MuxFile, FailuresCarryTheirTrails) {
  const Content c = standard_content();
  struct Case {
    const char* name;
    std::string fail_write, fail_open;
    const char* message;
    bool short_write = false;
  };
  // The output cache spills within the first sound frames; the tables of a
  // 600-byte cache after a few dozen entries.
  const Case cases[] = {
      {"output write", "out.mp4", "", "can't write file(bs_write_bytes)<mp4_mux_putframe"},
      {"table write", "v_stsz.tmp", "", "can't write file(bs_write_1byte)<mp4_mux_putframe"},
      {"table open", "", "a_stsz.tmp", "can't open file(bs_write_1byte)"},
      {"output write cut short", "out.mp4", "", "can't write file(bs_write_bytes)<mp4_mux_putframe", true},
  };
  static uint8_t cache[600];
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    g_faults = Faults();
    g_faults.write_fail_at = k.fail_write.empty() ? 0 : 1;
    g_faults.write_fail_name = k.fail_write;
    g_faults.open_fail_name = k.fail_open;
    g_faults.write_short = k.short_write;
    Mp4MuxInitParam p = params(path("out.mp4"));
    if (k.fail_write != "out.mp4") p.cache = cache, p.cache_size = sizeof(cache);
    Mp4MuxStreamInfo si = stream_info();
    Mp4Mux* m = nullptr;
    ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
    int64_t r = 0;
    for (size_t i = 0; i < 100 && r == 0; ++i) {
      r = put(m, MP4MUX_STREAM_AUDIO, c.audio[i], c.audio_ms[i]);
      if (r == 0) r = put(m, MP4MUX_STREAM_VIDEO, c.video[i % c.video.size()].data, 33 * uint32_t(i), true);
    }
    ASSERT_LT(r, 0);
    const std::string msg = error_text(m);
    EXPECT_EQ(msg.rfind(k.message, 0), 0u) << msg;
    if (!k.fail_open.empty()) {
      EXPECT_EQ(r, MP4MUX_ERR_OPEN);
      EXPECT_NE(msg.find(std::string(m->temp_dir) + "/a_stsz.tmp<mp4_mux_putframe"), std::string::npos) << msg;
    } else {
      EXPECT_EQ(r, MP4MUX_ERR_WRITE);
    }
    // A lost output write leaves only unreferenced bytes in mdat and the
    // recording goes on; a lost table entry refuses the later frames, so
    // the trailer still describes the frames before it exactly.
    g_faults = Faults();
    const bool output_case = k.fail_write == "out.mp4";
    const int64_t again = put(m, MP4MUX_STREAM_VIDEO, c.video[0].data, 5000, true);
    EXPECT_EQ(again, output_case ? 0 : MP4MUX_ERR_WRITE);
    if (!output_case) {
      EXPECT_EQ(error_text(m), "can't write file(sample tables incomplete)<mp4_mux_putframe");
    }
    uint32_t counted = 0;
    for (uint32_t i = 0; i < m->track_count; ++i) counted += m->tracks[i]->samples;
    EXPECT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);
    EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"out.mp4"});
    const Bytes f = read_file(p.output_name);
    const Box mdat = find_box(f, "mdat");
    const Box moov = find_box(f, "moov");
    EXPECT_EQ(mdat.end(), moov.at);
    EXPECT_EQ(moov.end(), f.size());
    uint32_t described = 0;
    for (size_t trak = 0; trak < 2; ++trak) {
      const Box stsz = find_box(f, "moov/trak/mdia/minf/stbl/stsz", 0, trak);
      const Box co64 = find_box(f, "moov/trak/mdia/minf/stbl/co64", 0, trak);
      const uint32_t n = be32(f, stsz.body() + 8);
      described += n;
      // Every sample is where its offset says, also those that were still
      // in the cache when its write failed.
      for (uint32_t j = 0; j < n; ++j) {
        const uint64_t off = be64(f, co64.body() + 8 + 8 * j);
        const uint32_t size = be32(f, stsz.body() + 12 + 4 * j);
        const bool again_frame = output_case && trak == 1 && j == n - 1;
        const Bytes& want = trak == 0 ? c.audio[j] : c.video[again_frame ? 0 : j % c.video.size()].data;
        ASSERT_EQ(size, want.size()) << "trak " << trak << " sample " << j;
        ASSERT_LE(off + size, f.size());
        EXPECT_EQ(memcmp(&f[off], want.data(), size), 0) << "trak " << trak << " sample " << j;
      }
    }
    EXPECT_EQ(described, counted);
    unlink(p.output_name);
  }
}

// A frame refused after the closed run's count went into the run table but
// its delta did not: the trailer's runs follow the counted ones, so every
// run keeps its delta.
TEST_F(MuxFile, RefusedFrameLeavesTheRunsWhole) {
  // An 84-byte run table: ten runs and the count of the eleventh.
  static uint8_t cache[4096 + 280];
  Mp4MuxInitParam p = params(path("runs.mp4"));
  p.track_mask = MP4MUX_TRACK_VIDEO;
  p.cache = cache, p.cache_size = 4096, p.video_table_size = 276, p.audio_table_size = 4;
  Mp4MuxStreamInfo si = stream_info();
  Mp4Mux* m = nullptr;
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
  ASSERT_EQ(m->video_table_size, 280u);
  g_faults.write_fail_at = 1;
  g_faults.write_fail_name = "v_stts_dts.tmp";
  // Gaps of 10, 20, 10, 20, ... ms: every frame starts a run.
  const auto aus = split_h264(fixture("small.h264"));
  std::vector<uint32_t> taken_ms;
  uint32_t ms = 0;
  int64_t r = 0;
  for (size_t i = 0; i < 30 && r == 0; ++i) {
    ms += i == 0 ? 0 : i % 2 ? 10 : 20;
    r = put(m, MP4MUX_STREAM_VIDEO, aus[i % aus.size()].data, ms, i == 0);
    if (r == 0) taken_ms.push_back(ms);
  }
  // The eleventh run is closed by the thirteenth frame.
  ASSERT_EQ(r, MP4MUX_ERR_WRITE);
  ASSERT_EQ(taken_ms.size(), 12u);
  g_faults = Faults();
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);
  const Bytes f = read_file(p.output_name);
  const Box stts = find_box(f, "moov/trak/mdia/minf/stbl/stts");
  // Every frame but the last lasts until the next; the last as long as the
  // one before, so it joins that run.
  const size_t runs = taken_ms.size() - 1;
  ASSERT_EQ(be32(f, stts.body() + 4), runs);
  ASSERT_EQ(stts.size, 16 + 8 * runs);
  for (size_t k = 0; k < runs; ++k) {
    EXPECT_EQ(be32(f, stts.body() + 8 + 8 * k), k + 1 < runs ? 1u : 2u) << k;
    EXPECT_EQ(be32(f, stts.body() + 12 + 8 * k), (taken_ms[k + 1] - taken_ms[k]) * 90) << k;
  }
}

// A message that would grow past 1024 characters is cut there and stays
// terminated: here a temporary file under a folder of a long name.
TEST_F(MuxFile, MessageStopsAt1024Characters) {
  std::string deep = dir_;
  while (deep.size() < 1000) {
    deep += "/" + std::string(60, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  static uint8_t cache[600];
  Mp4MuxInitParam p = params(path("long.mp4"));
  p.temp_folder = deep.c_str();
  p.cache = cache, p.cache_size = sizeof(cache);
  g_faults.open_fail_name = "v_stco.tmp";
  Mp4MuxStreamInfo si = stream_info();
  Mp4Mux* m = nullptr;
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
  const auto aus = split_h264(fixture("small.h264"));
  int64_t r = 0;
  for (size_t i = 0; i < aus.size() && r == 0; ++i)
    r = put(m, MP4MUX_STREAM_VIDEO, aus[i].data, 100 * uint32_t(i), true);
  EXPECT_EQ(r, MP4MUX_ERR_OPEN);
  Mp4MuxError e = {};
  mp4_mux_api(MP4MUX_OP_GET_ERROR, &m, nullptr, &e);
  const std::string msg = e.message;
  EXPECT_EQ(msg.size(), 1024u);
  EXPECT_EQ(msg, (std::string("can't open file(bs_write_1byte)") + m->temp_dir + "/v_stco.tmp<mp4_mux_putframe")
                     .substr(0, 1024));
  mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr);
  EXPECT_TRUE(list_dir(deep).empty());
}

TEST_F(MuxFile, FrameRefusals) {
  Mp4MuxInitParam p = params(path("f.mp4"));
  p.track_mask = MP4MUX_TRACK_VIDEO;
  Mp4MuxStreamInfo si = stream_info();
  Mp4Mux* m = nullptr;
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
  EXPECT_EQ(mp4_mux_api(MP4MUX_OP_PUT, &m, nullptr, nullptr), MP4MUX_ERR_INVALID);
  EXPECT_EQ(error_text(m), "mp4_mux_putstream_t's value is NULL");
  EXPECT_EQ(put(m, MP4MUX_STREAM_AUDIO, Bytes(10), 0), MP4MUX_ERR_NO_STREAM);
  EXPECT_EQ(error_text(m), "stream does not exist<mp4_mux_putframe");
  // First AVC frame with an SPS but no PPS.
  const Bytes sps_only = {0, 0, 0, 6, 0x67, 0x42, 0xC0, 0x1E, 0xAB, 0xCD, 0, 0, 0, 2, 0x65, 0x88};
  EXPECT_EQ(put(m, MP4MUX_STREAM_VIDEO, sps_only, 0, true), MP4MUX_ERR_NO_SEQ_HEADER);
  EXPECT_EQ(error_text(m), "can not find sequence header<mp4_mux_putframe");
  EXPECT_EQ(put(m, MP4MUX_STREAM_VIDEO, Bytes(), 0, true), MP4MUX_ERR_NO_SEQ_HEADER);
  // The mdat size is 32 bits: a frame that would pass it is refused.
  const auto aus = split_h264(fixture("small.h264"));
  ASSERT_EQ(put(m, MP4MUX_STREAM_VIDEO, aus[0].data, 0, true), 0);
  m->sample_bytes = 0xFFFFFFFFull - 8 - 100;
  EXPECT_EQ(put(m, MP4MUX_STREAM_VIDEO, Bytes(101, 1), 40), MP4MUX_ERR_INVALID);
  EXPECT_EQ(put(m, MP4MUX_STREAM_VIDEO, Bytes(100, 1), 40), 0);
  m->sample_bytes = aus[0].data.size() + 100;
  mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr);
  EXPECT_EQ(find_box(read_file(p.output_name), "moov/trak/mdia/minf/stbl/stsz").size, 20u + 8);
}

// Per-frame user boxes (the recorder's "finf", "gxyz" and "fram"): filled
// by operation 3001, spilled through their own caches, written into udta.
TEST_F(MuxFile, PerFrameUserBoxes) {
  const char names[] = "finfgxyzfram";
  const uint32_t udta = mp4mux_fourcc("udta");
  Mp4MuxUserData desc[3] = {{udta, names, 4, 128}, {udta, names + 4, 4, 100}, {udta, names + 8, 4, 100}};
  Mp4MuxStreamInfo si = stream_info();
  si.user_data = desc;
  si.user_count = 3;
  Mp4MuxInitParam p = params(path("u.mp4"));
  p.options = MP4MUXOPT_WRITE_USERDATA_PER_FRAME;
  Mp4Mux* m = nullptr;
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);

  Bytes finf(80, 0);
  finf[0] = 'z', finf[1] = 'e', finf[2] = 'l', finf[36] = 1;
  std::vector<GSensorSample> g(7);
  std::vector<GpsRecord> gps(5);
  for (size_t i = 0; i < g.size(); ++i) g[i].x = 0.25 * double(i), g[i].tv_sec = int32_t(1000 + i);
  for (size_t i = 0; i < gps.size(); ++i) gps[i].latitude = 3730.5 + double(i), gps[i].status = 'A';
  uint64_t predicted = 0, before = 0;
  const auto aus = split_h264(fixture("small.h264"));
  ASSERT_EQ(put(m, MP4MUX_STREAM_VIDEO, aus[0].data, 0, true, &before), 0);
  Mp4MuxUserData in = {mp4mux_fourcc("finf"), finf.data(), 80, 0};
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_PUT_USERDATA, &m, &in, &predicted), 0);
  EXPECT_EQ(predicted, before + 80);
  for (auto& s : g) {
    in = {mp4mux_fourcc("gxyz"), &s, sizeof(s), 0};
    ASSERT_EQ(mp4_mux_api(MP4MUX_OP_PUT_USERDATA, &m, &in, nullptr), 0) << error_text(m);
  }
  for (auto& r : gps) {
    in = {mp4mux_fourcc("fram"), &r, sizeof(r), 0};
    ASSERT_EQ(mp4_mux_api(MP4MUX_OP_PUT_USERDATA, &m, &in, nullptr), 0);
  }
  // The 100-byte caches spilled into the private folder, under names that
  // do not collide although all three boxes carry the same number.
  EXPECT_EQ(list_dir(m->temp_dir).size(), 2u);
  in = {mp4mux_fourcc("xxxx"), finf.data(), 4, 0};
  EXPECT_EQ(mp4_mux_api(MP4MUX_OP_PUT_USERDATA, &m, &in, nullptr), 0);
  EXPECT_EQ(error_text(m), "Box ID is not found <put_userdata");
  EXPECT_EQ(mp4_mux_api(MP4MUX_OP_PUT_USERDATA, &m, nullptr, nullptr), MP4MUX_ERR_INVALID);
  EXPECT_EQ(error_text(m), "userdata is NULL");
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"u.mp4"});

  const Bytes f = read_file(p.output_name);
  EXPECT_FALSE(find_box(f, "moov/udta/cprt").size);
  const Box bf = find_box(f, "moov/udta/finf");
  ASSERT_EQ(bf.size, 88u);
  EXPECT_EQ(Bytes(f.begin() + long(bf.body()), f.begin() + long(bf.end())), finf);
  const Box bg = find_box(f, "moov/udta/gxyz");
  ASSERT_EQ(bg.size, 8 + 40 * g.size());
  EXPECT_EQ(memcmp(&f[bg.body()], g.data(), 40 * g.size()), 0);
  const Box bp = find_box(f, "moov/udta/fram");
  ASSERT_EQ(bp.size, 8 + 88 * gps.size());
  EXPECT_EQ(memcmp(&f[bp.body()], gps.data(), 88 * gps.size()), 0);
}

// A record whose write failed is taken back whole: the box holds the
// records before and after it, none cut.
TEST_F(MuxFile, FailedUserRecordIsTakenBack) {
  const char type[] = "gxyz";
  Mp4MuxUserData desc = {7, type, 4, 100};
  Mp4MuxStreamInfo si = stream_info();
  si.user_data = &desc;
  si.user_count = 1;
  Mp4MuxInitParam p = params(path("g.mp4"));
  p.track_mask = MP4MUX_TRACK_VIDEO;
  p.options = MP4MUXOPT_WRITE_USERDATA_PER_FRAME;
  Mp4Mux* m = nullptr;
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
  ASSERT_EQ(put(m, MP4MUX_STREAM_VIDEO, split_h264(fixture("small.h264"))[0].data, 0, true), 0);
  std::vector<GSensorSample> g(5);
  for (size_t i = 0; i < g.size(); ++i) g[i].tv_sec = int32_t(1000 + i), g[i].y = double(i);
  // The third record fills the 100-byte cache half-way through and its
  // spill to "7.tmp" fails.
  g_faults.write_fail_at = 1;
  g_faults.write_fail_name = "/7.tmp";
  std::vector<GSensorSample> kept;
  for (size_t i = 0; i < g.size(); ++i) {
    Mp4MuxUserData in = {mp4mux_fourcc("gxyz"), &g[i], sizeof(g[i]), 0};
    const int64_t r = mp4_mux_api(MP4MUX_OP_PUT_USERDATA, &m, &in, nullptr);
    if (i == 2) {
      EXPECT_EQ(r, MP4MUX_ERR_WRITE);
      EXPECT_EQ(error_text(m), "can't write file(bs_write_bytes)<put_userdata");
    } else {
      EXPECT_EQ(r, 0) << i;
      kept.push_back(g[i]);
    }
  }
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr), 0);
  const Bytes f = read_file(p.output_name);
  const Box bg = find_box(f, "moov/udta/gxyz");
  ASSERT_EQ(bg.size, 8 + sizeof(GSensorSample) * kept.size());
  EXPECT_EQ(memcmp(&f[bg.body()], kept.data(), sizeof(GSensorSample) * kept.size()), 0);
}

TEST_F(MuxFile, UserDataNeedsThePerFrameOption) {
  Mp4MuxInitParam p = params(path("n.mp4"));
  Mp4MuxStreamInfo si = stream_info();
  Mp4Mux* m = nullptr;
  ASSERT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, &si), 0);
  Mp4MuxUserData in = {mp4mux_fourcc("gxyz"), "abcd", 4, 0};
  EXPECT_EQ(mp4_mux_api(MP4MUX_OP_PUT_USERDATA, &m, &in, nullptr), MP4MUX_ERR_INVALID);
  EXPECT_EQ(error_text(m), "invalid data(MP4MUXOPT_WRITE_USERDATA_PER_FRAME)");
  mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr);
}

}  // namespace
