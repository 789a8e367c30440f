// Sample descriptions: sound entry versions and types by format tag, the
// codec boxes, the QuickTime brand's video entry and the avcC record.
#include <cstring>

#include "media/record/mp4mux/mp4mux_internal.h"
#include "tests/mp4mux/mux_fixture.h"

using namespace muxtest;

namespace {

// The close frees the state, so the trailer's trails are only seen by the
// free service, as the state goes.
const void* g_closing_state = nullptr;
// Holds a copy of the text, since the state it comes from is freed right after.
std::string g_closing_message;
// Takes the place of the free service. Other blocks are simply freed; the state's message is read
// before its memory goes.
void free_watching_state(void* block) {
  if (block && block == g_closing_state) g_closing_message = static_cast<const Mp4Mux*>(block)->err.message;
  free(block);
}

// Each test muxes a few frames into one track, gets the whole file back as bytes and walks its
// boxes at fixed offsets.
class Stsd : public MuxTest {
 protected:
  // Muxes `frames` into one track and returns the file.
  Bytes mux_one(uint32_t mask, const Mp4MuxStreamInfo& si, const std::vector<Bytes>& frames,
                int32_t* close_code = nullptr) {
    Mp4MuxInitParam p = services();
    p.free = free_watching_state;
    // The counter gives each call its own file, so a test can mux several times and compare the
    // results.
    const std::string out = path("s" + std::to_string(n_++) + ".mp4");
    p.output_name = out.c_str();
    p.track_mask = mask;
    p.temp_folder = dir_.c_str();
    Mp4Mux* m = nullptr;
    EXPECT_EQ(mp4_mux_api(MP4MUX_OP_OPEN, &m, &p, const_cast<Mp4MuxStreamInfo*>(&si)), 0);
    const int stream = mask == MP4MUX_TRACK_VIDEO ? MP4MUX_STREAM_VIDEO : MP4MUX_STREAM_AUDIO;
    // Frames are stamped 100, 200, 300 ms and so on, and the first alone is marked as a key frame.
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(put(m, stream, frames[i], 100 * uint32_t(i + 1), i == 0), 0);
    // Set after the last put, so that the message is the one left by the close.
    g_closing_state = m;
    const int32_t r = static_cast<int32_t>(mp4_mux_api(MP4MUX_OP_CLOSE, &m, nullptr, nullptr));
    // A caller that passes close_code expects a failure and judges the result itself; without it
    // the close has to succeed.
    if (close_code)
      *close_code = r;
    else
      EXPECT_EQ(r, 0);
    return read_file(out);
  }
  int n_ = 0;
};

// The stsd body starts with 4 bytes of version and flags and a 4-byte entry count, so the first
// entry lies 8 bytes in. Exactly one entry is expected.
Box sample_entry(const Bytes& f) {
  const Box stsd = find_box(f, "moov/trak/mdia/minf/stbl/stsd");
  EXPECT_GT(stsd.size, 16u);
  EXPECT_EQ(be32(f, stsd.body() + 4), 1u);
  return boxes_in(f, stsd.body() + 8, stsd.end()).at(0);
}

TEST_F(Stsd, SoundEntries) {
  // An AC-3 header: sync word, two checksum bytes, then the fields the dac3 box is built from.
  // 0x1C holds sample rate code 0 and frame size code 28, whose half is bit rate code 14.
  const Bytes ac3 = {0x0B, 0x77, 0x12, 0x34, 0x1C, 0x40, 0xED, 0x00, 0x00, 0x00};
  struct Case {
    const char* name;
    uint32_t tag, rate, bits, channels;
    std::string type;
    uint16_t version;
    size_t entry_head;      // bytes before the codec box
    std::string codec_box;  // "" none
  };
  // The head is 36 bytes in version 0, 52 in version 1 and 72 in version 2. More than two channels
  // lead to version 2 even where the type stays, as with A-law. The ADPCM type has a zero byte
  // inside, so its length is given.
  const Case cases[] = {
      {"16-bit mono PCM", 1, 8000, 16, 1, "sowt", 1, 52, ""},
      {"MS ADPCM keeps its type", 2, 8000, 4, 1, std::string("ms\0\2", 4), 2, 72, ""},
      {"six-channel PCM", 1, 48000, 16, 6, "lpcm", 2, 72, ""},
      {"A-law", 6, 8000, 16, 1, "alaw", 0, 36, ""},
      {"mu-law", 7, 8000, 16, 2, "ulaw", 0, 36, ""},
      {"six-channel A-law keeps its type", 6, 8000, 16, 6, "alaw", 2, 72, ""},
      {"AAC", 0xAAC0, 44100, 16, 2, "mp4a", 0, 36, "esds"},
      {"AMR", 87, 8000, 16, 1, "samr", 0, 36, "damr"},
      {"AC-3", 0x2000, 48000, 16, 2, "ac-3", 0, 36, "dac3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mp4MuxStreamInfo si = stream_info();
    si.audio.format_tag = c.tag, si.audio.sample_rate = c.rate, si.audio.bits = c.bits, si.audio.channels = c.channels;
    const std::vector<Bytes> frames(3, c.tag == 0x2000 ? ac3 : Bytes(64, 0x11));
    const Bytes f = mux_one(MP4MUX_TRACK_AUDIO, si, frames);
    const Box e = sample_entry(f);
    EXPECT_EQ(e.type, c.type);
    // The offsets below count from the start of the entry, its 8-byte box header included.
    const size_t b = e.at;
    EXPECT_EQ(be16(f, b + 14), 1);  // data reference index
    EXPECT_EQ(be16(f, b + 16), c.version);
    const auto children = boxes_in(f, b + c.entry_head, e.end());
    if (c.codec_box.empty()) {
      // With no codec box, the entry ends right where its head does.
      EXPECT_EQ(e.size, c.entry_head);
    } else {
      ASSERT_EQ(children.size(), 1u);
      EXPECT_EQ(children[0].type, c.codec_box);
    }
    if (c.version < 2) {
      // The channel count is the one handed in at open: the AC-3 entry says 2, although its frame
      // header describes more.
      EXPECT_EQ(be16(f, b + 24), c.channels);
      EXPECT_EQ(be16(f, b + 26), c.bits < 16 ? c.bits : 16);
      // The rate is 16.16 fixed point: 8000 is stored as 0x1F400000.
      EXPECT_EQ(be32(f, b + 32), c.rate << 16);
    } else {
      EXPECT_EQ(be32(f, b + 24), 0x00030010u);
      // Version 2 stores the rate as a 64-bit float. be64 puts the bytes in order, and memcpy
      // reinterprets the bits without converting the value.
      double rate;
      const uint64_t bits = be64(f, b + 40);
      memcpy(&rate, &bits, 8);
      EXPECT_EQ(rate, double(c.rate));
      EXPECT_EQ(be32(f, b + 48), c.channels);
      EXPECT_EQ(be32(f, b + 52), 0x7F000000u);
    }
    if (c.type == "sowt") {
      EXPECT_EQ(be32(f, b + 36), 1u);  // samples per packet
      EXPECT_EQ(be32(f, b + 40), 2u);  // bytes per packet
      EXPECT_EQ(be32(f, b + 44), 2u);  // bytes per frame
      EXPECT_EQ(be32(f, b + 48), 2u);  // bytes per sample
    }
    if (c.type == "lpcm") {
      EXPECT_EQ(be32(f, b + 56), 16u);   // bits per channel
      EXPECT_EQ(be32(f, b + 60), 0xCu);  // signed, packed, little-endian
      EXPECT_EQ(be32(f, b + 64), 12u);   // bytes per packet
      EXPECT_EQ(be32(f, b + 68), 1u);    // frames per packet
    }
    if (c.codec_box == "esds") {
      // ES (tag 3, ES_ID 1), DecoderConfig (tag 4, AAC 0x40, audio 0x15),
      // DecoderSpecificInfo with the AudioSpecificConfig of 44100 Hz stereo
      // built from the first frame, SLConfig predefined 2.
      const Box esds = children[0];
      // The lengths nest: 17 is 13 fixed bytes plus the 4 of the tag 5 part, and 25 is 3 bytes of
      // ES fields, 19 for the tag 4 part and 3 for the tag 6 part. Buffer size and bit rates are
      // 0.
      const Bytes want = {0, 0, 0, 0, 3, 25, 0, 1, 0, 4, 17,   0x40, 0x15, 0, 0, 0,
                          0, 0, 0, 0, 0, 0,  0, 0, 5, 2, 0x12, 0x10, 6,    1, 2};
      ASSERT_EQ(esds.size, 8 + want.size());
      EXPECT_EQ(Bytes(f.begin() + long(esds.body()), f.begin() + long(esds.end())), want);
    }
    if (c.codec_box == "dac3") {
      ASSERT_EQ(children[0].size, 11u);
      // fscod 0, bsid 8, bsmod 0, acmod 7, lfeon 1, bit rate code 14.
      const Bytes want = {0x10, 0x3D, 0xC0};
      EXPECT_EQ(Bytes(f.begin() + long(children[0].body()), f.begin() + long(children[0].end())), want);
    }
    if (c.codec_box == "damr") {
      ASSERT_EQ(children[0].size, 17u);
      // The AMR mode set, which follows a 4-byte vendor and a 1-byte decoder version.
      EXPECT_EQ(be16(f, children[0].body() + 5), 0x81FF);
    }
  }
}

TEST_F(Stsd, QuickTimeBrand) {
  const uint32_t compat[] = {mp4mux_fourcc("qt  ")};
  const Mp4MuxBrand brand = {mp4mux_fourcc("qt  "), 0x200, compat, 1};
  Mp4MuxStreamInfo si = stream_info();
  si.brand = &brand;
  const auto aus = split_h264(fixture("small.h264"));
  const Bytes f = mux_one(MP4MUX_TRACK_VIDEO, si, {aus[0].data, aus[1].data});
  // Size, type, major brand, minor version 0x200 and the single compatible brand, 20 bytes in all.
  const uint8_t ftyp[20] = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'q', 't', ' ', ' ', 0, 0, 2, 0, 'q', 't', ' ', ' '};
  EXPECT_EQ(memcmp(f.data(), ftyp, 20), 0);
  const Box e = sample_entry(f);
  ASSERT_EQ(e.type, "avc1");
  // Vendor, two quality values and, at 84, a colour table id of -1 are QuickTime fields of the
  // video entry; width and height lie between them.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[e.at + 20]), 4), "ukwn");
  EXPECT_EQ(be32(f, e.at + 24), 0x200u);
  EXPECT_EQ(be32(f, e.at + 28), 0x200u);
  EXPECT_EQ(be16(f, e.at + 32), 160);
  EXPECT_EQ(be16(f, e.at + 34), 120);
  EXPECT_EQ(be16(f, e.at + 84), 0xFFFF);
  const Box hdlr = find_box(f, "moov/trak/mdia/hdlr");
  // The QuickTime handler box names its component type here, after version and flags.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[hdlr.body() + 4]), 4), "mhlr");
}

// An Annex B sequence header handed in at open gives the same avcC as the
// record built from the first frame; one without a PPS fails the close.
TEST_F(Stsd, AvcConfigFromAnnexB) {
  const auto aus = split_h264(fixture("small.h264"));
  const std::vector<Bytes> frames = {aus[0].data, aus[1].data, aus[2].data};
  const Bytes built = mux_one(MP4MUX_TRACK_VIDEO, stream_info(), frames);
  const Box want = find_box(built, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
  ASSERT_GT(want.size, 8u);

  const Bytes& first = aus[0].data;
  Bytes annexb;
  // The access unit is a run of NAL units, each behind a 4-byte big-endian length. The parameter
  // sets (type 7 is the SPS, type 8 the PPS) are copied out with a start code in place of the
  // length.
  for (size_t at = 0; at < first.size();) {
    const uint32_t len = be32(first, at);
    const int type = first[at + 4] & 0x1F;
    if (type == 7 || type == 8) {
      annexb.insert(annexb.end(), {0, 0, 0, 1});
      annexb.insert(annexb.end(), first.begin() + long(at + 4), first.begin() + long(at + 4 + len));
    }
    at += 4 + len;
  }
  Mp4MuxStreamInfo si = stream_info();
  // The header is passed by pointer, so annexb has to outlive the muxing.
  si.video.config = annexb.data();
  si.video.config_len = static_cast<uint32_t>(annexb.size());
  const Bytes given = mux_one(MP4MUX_TRACK_VIDEO, si, frames);
  const Box got = find_box(given, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
  ASSERT_EQ(got.size, want.size);
  EXPECT_EQ(memcmp(&given[got.at], &built[want.at], want.size), 0);

  // Keeps the 4-byte start code and the first unit. This relies on the access unit beginning with
  // its SPS, whose length is the first word.
  const Bytes sps_only(annexb.begin(), annexb.begin() + 4 + long(be32(first, 0)));
  si.video.config = sps_only.data();
  si.video.config_len = static_cast<uint32_t>(sps_only.size());
  int32_t code = 0;
  mux_one(MP4MUX_TRACK_VIDEO, si, frames, &code);
  EXPECT_EQ(code, MP4MUX_ERR_NO_SEQ_HEADER);
  // The message names the fault first, then each function it passed on its way out, innermost
  // first.
  EXPECT_EQ(g_closing_message,
            "can not find sequence header<write_video_box<write_stsd_box<write_stbl_box<write_minf_box"
            "<write_mdia_box<write_trak_box<write_moov_box<write_trailer<mp4_mux_close");
  EXPECT_EQ(list_dir(dir_).size(), 3u);  // the outputs; no temporary folder left
}

}  // namespace
