// Crafted files: the box walk's outcomes, bounded tables, seeking rules,
// stream selection and the avcC split.
#include "tests/mp4dmx/crafted.h"

namespace dmxtest {
namespace {

// Builds small MP4 files from a layout description, opens them and checks what the demuxer reads
// or refuses. A test changes a field or two of a default layout, or patches the written bytes,
// then opens the file through the fixture and inspects the handle, the description and the
// samples. The default track has six samples 100 ms apart, of 10 to 60 bytes, each filled with its
// own number, so size, content and time show which one was read. Handle and read position carry
// over between calls in a test, so the order of seeks and reads matters.
class Crafted : public DmxTest {
 protected:
  // Always writes to the same file name, so a second layout in one test replaces the first, which
  // must be closed by then.
  int32_t open_layout(const FileLayout& f, std::initializer_list<int> words = {}, int32_t op = MP4DMX_OPEN) {
    file_ = path("crafted.mp4");
    write_file(file_, write_layout(f));
    return open(file_, words, op);
  }
  int32_t seek(uint32_t ms, uint32_t options = 0) {
    mp4_dmx_seek_t in = {ms, options};
    // Cleared before each call, so no value from an earlier seek can satisfy a check on this one.
    out_ = {};
    return mp4_dmx_entry(MP4DMX_SEEK, &h_, &in, &out_);
  }
  // Reads one sample at the track's current position and moves on. On failure it returns an empty
  // sample, and only rc tells why. The bytes are copied while the local buffer still exists.
  Sample next(int32_t kind = MP4DMX_KIND_VIDEO, int32_t* rc = nullptr) {
    Bytes buf(4096);
    mp4_dmx_getstream_t in = {buf.data(), 4096, kind};
    mp4_dmx_outstream_t o = {};
    const int32_t r = mp4_dmx_entry(MP4DMX_GET_STREAM, &h_, &in, &o);
    if (rc) *rc = r;
    if (r < 0) return {};
    return {o.offset, o.length, o.time_ms, o.kind, Bytes(o.data, o.data + o.length)};
  }
  std::string file_;
  mp4_dmx_outstream_t out_ = {};
};

// The order of the two boxes shifts every chunk offset, but the samples must come out the same.
// Six samples of 100 ms make the 600 ms, and the rate of 10 frames a second is reported in
// thousandths.
TEST_F(Crafted, MoovBeforeOrAfterMdatReadsEverySample) {
  for (bool first : {false, true}) {
    SCOPED_TRACE(first ? "moov first" : "moov last");
    FileLayout f;
    f.moov_first = first;
    ASSERT_EQ(open_layout(f), 0);
    const auto s = read_all(&h_, MP4DMX_KIND_VIDEO);
    ASSERT_EQ(s.size(), 6u);
    for (size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(s[i].size, 10 * (i + 1));
      EXPECT_EQ(s[i].time_ms, 100 * i);
      EXPECT_EQ(s[i].data, Bytes(s[i].size, static_cast<uint8_t>(i)));
    }
    EXPECT_EQ(info_.duration_ms, 600u);
    EXPECT_EQ(info_.video.sync_count, 2u);
    EXPECT_EQ(info_.seekable, 1);
    EXPECT_EQ(info_.video.frame_rate, 10000u);
    // The handle is reused on the next round, so it is closed inside the loop.
    mp4_dmx_entry(MP4DMX_CLOSE, &h_, nullptr, nullptr);
  }
}

// Each row alters one thing in a fresh layout, so a result can be put down to that change alone. A
// claim of 7 sizes against the 6 stored tests the exact edge of the bound.
TEST_F(Crafted, WalkOutcomes) {
  struct Row {
    const char* name;
    std::function<void(FileLayout&)> change;
    int32_t result;
  };
  const Row rows[] = {
      {"no moov", [](FileLayout& f) { f.moov = false; }, MP4DMX_ERROR_EOF},
      {"no mdat", [](FileLayout& f) { f.mdat = false; }, MP4DMX_ERROR_EOF},
      {"cmov", [](FileLayout& f) { f.cmov = true; }, MP4DMX_ERROR_UNSUPPORTED},
      {"two sample entry types", [](FileLayout& f) { f.tracks[0].second_entry_type = true; }, MP4DMX_ERROR_UNSUPPORTED},
      {"no sample-to-chunk table", [](FileLayout& f) { f.tracks[0].stsc = false; }, MP4DMX_ERROR_UNSUPPORTED},
      {"no chunk offsets", [](FileLayout& f) { f.tracks[0].stco = false; }, MP4DMX_ERROR_UNSUPPORTED},
      // A table that claims more entries than its box holds.
      {"sizes past their box", [](FileLayout& f) { f.tracks[0].claim_sizes = 1000000; }, MP4DMX_ERROR_EOF},
      {"sizes past their box by one", [](FileLayout& f) { f.tracks[0].claim_sizes = 7; }, MP4DMX_ERROR_EOF},
      // Containers nested without end are refused before the stack is.
      {"nesting", [](FileLayout& f) { f.udta_nesting = 5000; }, MP4DMX_ERROR_UNSUPPORTED},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FileLayout f;
    r.change(f);
    EXPECT_EQ(open_layout(f), r.result);
    // A refused open must leave no handle behind, and the global variable must hold the same code
    // that was returned.
    EXPECT_EQ(h_ == nullptr, r.result != 0);
    if (r.result) {
      EXPECT_EQ(gMp4DmxLastErrorCode, r.result);
    }
    mp4_dmx_entry(MP4DMX_CLOSE, &h_, nullptr, nullptr);
  }
}

// A constant-size table of four billion samples in a file of a few hundred
// bytes is refused before anything is allocated for it.
TEST_F(Crafted, ConstantSizeTableLargerThanTheFileIsRefused) {
  FileLayout f;
  Bytes b = write_layout(f);
  // Rewrite the stsz box: constant size 1, count 0xFFFFFFFF, no entries.
  const std::string text(b.begin(), b.end());
  // The search finds the type, and the box begins 4 bytes earlier with its size.
  const size_t at = text.find("stsz") - 4;
  const uint32_t size = muxtest::be32(b, at);
  Writer s;
  const size_t box = s.full("stsz");
  s.u32(1);
  s.u32(0xFFFFFFFF);
  // The new box must be as long as the old one, or all later boxes would move. Header, version,
  // constant size and count take 20 bytes, so a 44-byte box with six sizes is filled up with 24
  // zeros.
  s.zeros(size - 20);
  s.close(box);
  std::copy(s.b.begin(), s.b.end(), b.begin() + static_cast<long>(at));
  // One chunk run of four billion samples.
  const size_t stsc = text.find("stsc") - 4;
  // Bytes 20 to 23 of the box are the samples per chunk in its first run. All ones make it
  // 4294967295, the same count that the size table now claims.
  b[stsc + 20] = b[stsc + 21] = b[stsc + 22] = b[stsc + 23] = 0xFF;
  file_ = path("huge.mp4");
  write_file(file_, b);
  EXPECT_EQ(open(file_), MP4DMX_ERROR_EOF);
}

// The time-code track is left out of the track count altogether, not kept as an unknown one, and
// no audio track is selected in its place.
TEST_F(Crafted, QuickTimeTrackOfAnotherMediaIsDropped) {
  FileLayout f;
  f.tracks[0].handler_type = "mhlr";
  TrackLayout timecode;
  timecode.handler_type = "mhlr";
  timecode.handler = "tmcd";
  f.tracks.push_back(timecode);
  ASSERT_EQ(open_layout(f), 0);
  EXPECT_EQ(h_->track_count, 1);
  EXPECT_EQ(info_.video_track_count, 1);
  EXPECT_EQ(info_.audio_track, -1);
}

TEST_F(Crafted, TrackBoxInsideATrackBoxIsNoTrack) {
  // The outer track is dropped (a time-code track); the one inside it must
  // neither count nor outlive it.
  FileLayout f;
  TrackLayout timecode;
  timecode.handler_type = "mhlr";
  timecode.handler = "tmcd";
  timecode.nest_next = true;
  f.tracks = {timecode, TrackLayout()};
  // Either outcome is accepted: the file may be refused, but if it opens, it must have no tracks
  // at all.
  if (open_layout(f) == 0) {
    EXPECT_EQ(h_->track_count, 0);
    EXPECT_EQ(info_.video_track_count, 0);
  }
}

// The outer track is a normal one and stays; only the nested box goes uncounted.
TEST_F(Crafted, TrackBoxInsideAKeptTrackIsNoTrack) {
  FileLayout f;
  f.tracks = {TrackLayout(), TrackLayout()};
  f.tracks[0].nest_next = true;
  ASSERT_EQ(open_layout(f), 0);
  EXPECT_EQ(h_->track_count, 1);
}

// The file opens with the first 14 tracks instead of failing. The set has one bit for each track
// index, so indexes 0 to 13 give 0x3FFF.
TEST_F(Crafted, FifteenthTrackIsSkipped) {
  FileLayout f;
  f.tracks.assign(15, TrackLayout());
  ASSERT_EQ(open_layout(f), 0);
  EXPECT_EQ(h_->track_count, 14);
  EXPECT_EQ(info_.video_track_count, 14);
  EXPECT_EQ(info_.video_track_set, 0x3FFFu);
}

// A plain open refuses a file without either of these tables, as the walk outcomes show. The
// information-only open reads just the descriptions and so can do without them.
TEST_F(Crafted, InformationOnlyOpenNeedsNoSampleTables) {
  FileLayout f;
  f.tracks[0].stsc = false;
  f.tracks[0].stco = false;
  ASSERT_EQ(open_layout(f, {}, MP4DMX_OPEN_INFO), 0);
  EXPECT_EQ(h_->options & MP4DMX_OPT_INFO_ONLY, MP4DMX_OPT_INFO_ONLY);
  EXPECT_EQ(info_.video.width, 64u);
  EXPECT_EQ(info_.video.height, 48u);
  EXPECT_STREQ(info_.video.codec_name, "H.264");
}

TEST_F(Crafted, MakerBoxTradesSizeAndOffsetTables) {
  FileLayout f;
  f.zlud = true;
  ASSERT_EQ(open_layout(f), 0);
  EXPECT_EQ(h_->zlud, 1);
  const auto s = read_all(&h_, MP4DMX_KIND_VIDEO);
  ASSERT_EQ(s.size(), 6u);
  // The last sample comes out as 60 bytes of 5 only if both tables were read under their traded
  // types.
  EXPECT_EQ(s[5].data, Bytes(60, 5));
}

TEST_F(Crafted, ChunkPastTheFileEnd) {
  FileLayout f;
  // With the moov box in front, cutting the end of the file takes away media bytes and leaves the
  // tables whole.
  f.moov_first = true;
  // The last chunk's samples lie past the end of the file.
  f.tracks[0].per_chunk = {2, 2, 2};
  Bytes b = write_layout(f);
  b.resize(b.size() - 60);  // cut the sixth sample off
  file_ = path("cut.mp4");
  write_file(file_, b);
  ASSERT_EQ(open(file_), 0);
  EXPECT_EQ(h_->video->entries, 6u);
  int32_t rc = 0;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(next(MP4DMX_KIND_VIDEO, &rc).data, Bytes(10 * (i + 1), uint8_t(i)));
  // The five whole samples read normally; the table still lists the sixth, so the missing data
  // shows only when it is read.
  next(MP4DMX_KIND_VIDEO, &rc);
  EXPECT_EQ(rc, MP4DMX_ERROR_EOF);
  mp4_dmx_entry(MP4DMX_CLOSE, &h_, nullptr, nullptr);

  // Cut so that the last chunk starts beyond the end: with both clipping
  // options its samples are dropped and the sync samples counted again.
  b.resize(b.size() - 50 - 1);
  write_file(file_, b);
  ASSERT_EQ(open(file_, {1, 2}), 0);
  // The last chunk's two samples are gone from the count. The sync samples at 0 and 300 ms lie in
  // the first two chunks, so both are still there.
  EXPECT_EQ(h_->video->entries, 4u);
  EXPECT_EQ(info_.video.sync_count, 2u);
  EXPECT_EQ(info_.video.last_sync_ms, 300);
  mp4_dmx_entry(MP4DMX_CLOSE, &h_, nullptr, nullptr);
  // With the first option alone the table keeps all six entries, and no last sync time is given.
  ASSERT_EQ(open(file_, {1}), 0);
  EXPECT_EQ(h_->video->entries, 6u);
  EXPECT_EQ(info_.video.last_sync_ms, -1);
}

TEST_F(Crafted, SampleLargerThanTheBufferIsRefused) {
  FileLayout f;
  ASSERT_EQ(open_layout(f), 0);
  Bytes buf(5);
  mp4_dmx_getstream_t in = {buf.data(), 5, MP4DMX_KIND_VIDEO};
  mp4_dmx_outstream_t o = {};
  // The first sample has 10 bytes and the buffer holds 5.
  EXPECT_EQ(mp4_dmx_entry(MP4DMX_GET_STREAM, &h_, &in, &o), MP4DMX_ERROR_MEMORY);
  // The library's own buffer takes it.
  in = {nullptr, 0, MP4DMX_KIND_VIDEO};
  ASSERT_EQ(mp4_dmx_entry(MP4DMX_GET_STREAM, &h_, &in, &o), 0);
  // The refused read has still moved the track on: this is the second sample, 20 bytes of 1, and
  // not the first again. A caller cannot simply retry with a larger buffer.
  EXPECT_EQ(Bytes(o.data, o.data + o.length), Bytes(20, 1));
  in.kind = 3;
  EXPECT_EQ(mp4_dmx_entry(MP4DMX_GET_STREAM, &h_, &in, &o), MP4DMX_ERROR_STREAM_KIND);
  // A file without sound answers as if its sound had ended, not with the code for a wrong kind.
  in.kind = MP4DMX_KIND_AUDIO;
  EXPECT_EQ(mp4_dmx_entry(MP4DMX_GET_STREAM, &h_, &in, &o), MP4DMX_ERROR_END_OF_AUDIO);
}

TEST_F(Crafted, EntryCodes) {
  // A marker value that shows the two unknown operation codes leave the last error as it was.
  gMp4DmxLastErrorCode = 77;
  EXPECT_EQ(mp4_dmx_entry(5, &h_, nullptr, nullptr), MP4DMX_ERROR_INVALID);
  EXPECT_EQ(mp4_dmx_entry(6, &h_, nullptr, nullptr), MP4DMX_ERROR_INVALID);
  EXPECT_EQ(gMp4DmxLastErrorCode, 77);
  // Nothing has been opened yet, and closing still returns 0.
  EXPECT_EQ(mp4_dmx_entry(MP4DMX_CLOSE, &h_, nullptr, nullptr), 0);
  EXPECT_EQ(open(path("missing.mp4")), MP4DMX_ERROR_FILE_OPEN);
  EXPECT_EQ(h_, nullptr);
}

TEST_F(Crafted, SyncSampleSeeks) {
  FileLayout f;  // samples every 100 ms, sync samples at 0 and 300 ms
  // Opening with the word 6 makes seeks land on sync samples only; the direction is judged from
  // the current position.
  ASSERT_EQ(open_layout(f, {6}), 0);
  EXPECT_EQ(seek(150), 0);  // forward: the next sync sample
  EXPECT_EQ(out_.time_ms, 300u);
  // 40 bytes is the fourth sample, the one at 300 ms.
  EXPECT_EQ(out_.length, 40u);
  EXPECT_EQ(next().time_ms, 300u);
  EXPECT_EQ(seek(250), 0);  // backward: the sync sample before
  EXPECT_EQ(out_.time_ms, 0u);
  // Forward from 0 there is no sync sample at or after 301 ms, so the seek fails, while 300 itself
  // still counts as reached.
  EXPECT_EQ(seek(301), MP4DMX_ERROR_POSITION);
  EXPECT_EQ(seek(300), 0);
  EXPECT_EQ(out_.time_ms, 300u);
  EXPECT_EQ(seek(0), 0);
  EXPECT_EQ(next().time_ms, 0u);
  // The sample just read was at 0 ms, so the target is 100 ms, and the next sync sample after it
  // is at 300.
  EXPECT_EQ(seek(100, MP4DMX_SEEK_RELATIVE), 0);  // 0 + 100: forward
  EXPECT_EQ(out_.time_ms, 300u);
}

TEST_F(Crafted, SampleSeeks) {
  FileLayout f;
  TrackLayout sound;
  sound.handler = "soun";
  sound.entry = "mp4a";
  // Twelve samples of 50 ms last 600 ms, as long as the video, so each video time has a matching
  // sound sample.
  sound.sizes = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  sound.per_chunk = {4};
  sound.delta = 50;
  sound.sync = {};
  f.tracks.push_back(sound);
  ASSERT_EQ(open_layout(f), 0);
  ASSERT_NE(h_->audio, nullptr);
  EXPECT_EQ(seek(150), 0);  // forward: the sample at or after
  EXPECT_EQ(out_.time_ms, 200u);
  // The AAC sound follows to 200 ms, from the sample before the one it
  // falls in (that frame gives the next its overlap).
  EXPECT_EQ(h_->audio->next, 3u);
  EXPECT_EQ(next(MP4DMX_KIND_AUDIO).time_ms, 150u);
  // The position is now 200 ms, so 120 lies behind it, and the sample at or before 120 is the one
  // at 100.
  EXPECT_EQ(seek(120), 0);  // backward: the sample before
  EXPECT_EQ(out_.time_ms, 100u);
  // The code is an error, yet the seek has taken place: the output is filled in and the next read
  // gives the last sample.
  EXPECT_EQ(seek(401), MP4DMX_ERROR_END_OF_VIDEO);  // past the second-to-last: on the last
  EXPECT_EQ(out_.time_ms, 500u);
  EXPECT_EQ(next().data, Bytes(60, 5));
  EXPECT_EQ(seek(0), 0);
  EXPECT_EQ(h_->video->next, 0u);
  // At the very start there is no earlier sound sample to begin from, so the position stays at 0.
  EXPECT_EQ(h_->audio->next, 0u);
}

// A file whose only track is dropped still opens and calls itself seekable; it is the seek that
// reports the lack of a track.
TEST_F(Crafted, SeekWithoutTracks) {
  FileLayout f;
  f.tracks[0].handler_type = "mhlr";
  f.tracks[0].handler = "tmcd";
  ASSERT_EQ(open_layout(f), 0);
  EXPECT_EQ(info_.seekable, 1);
  EXPECT_EQ(seek(100), MP4DMX_ERROR_NO_TRACK);
}

TEST_F(Crafted, SelectStream) {
  FileLayout f;
  TrackLayout second;
  second.entry = "mp4v";
  TrackLayout sound;
  sound.handler = "soun";
  sound.entry = "alaw";
  sound.sync = {};
  f.tracks = {TrackLayout(), sound, second};
  ASSERT_EQ(open_layout(f), 0);
  EXPECT_EQ(info_.video_track, 0);
  EXPECT_EQ(info_.audio_track, 1);
  EXPECT_EQ(info_.audio.format_tag, 6u);
  EXPECT_STREQ(info_.audio.codec_name, "ALAW Audio");
  // The first number says which selections to make, 1 for video, 2 for audio and 3 for both. Track
  // 1 is sound, so it is refused as video, and in the next call track 2 is refused as audio.
  mp4_dmx_select_t sel = {1, 1, 0};
  EXPECT_EQ(mp4_dmx_entry(MP4DMX_SELECT_STREAM, &h_, &sel, &info_), MP4DMX_ERROR_INVALID_VIDEOID);
  sel = {2, 0, 2};
  EXPECT_EQ(mp4_dmx_entry(MP4DMX_SELECT_STREAM, &h_, &sel, &info_), MP4DMX_ERROR_INVALID_AUDIOID);
  sel = {3, 2, 1};
  ASSERT_EQ(mp4_dmx_entry(MP4DMX_SELECT_STREAM, &h_, &sel, &info_), 0);
  EXPECT_EQ(info_.video_track, 2);
  EXPECT_EQ(info_.video.fourcc, mp4dmx_swap(mp4dmx_tag("mp4v")));
  EXPECT_STREQ(info_.video.codec_name, "MPEG-4");
  // The fill value counts on across tracks with six samples each, so the third track starts at 12
  // and its data cannot be mistaken for the first track's.
  EXPECT_EQ(next().data, Bytes(10, 12));  // the third track's first sample
}

TEST_F(Crafted, AmrModeSetOfOneModeGivesItsFrameSize) {
  struct Row {
    uint16_t modes;
    uint8_t frames;
    uint32_t frame_size;
  };
  // A set with a single mode bit fixes the frame size: bit 7 gives 32 bytes and bit 2 gives 16,
  // whatever the frames per sample. 0x81 has two bits set, so no one size holds and 0 is expected.
  for (const Row& r : {Row{1u << 7, 1, 32}, Row{1u << 2, 5, 16}, Row{0x81, 5, 0}}) {
    FileLayout f;
    TrackLayout& t = f.tracks[0];
    t.handler = "soun";
    t.entry = "samr";
    t.sync = {};
    t.entry_children = [r](Writer& w) {
      const size_t b = w.open("damr");
      w.tag("test");
      w.u8(0);
      w.u16(r.modes);
      w.u8(0);
      w.u8(r.frames);
      w.close(b);
    };
    ASSERT_EQ(open_layout(f), 0);
    EXPECT_EQ(h_->audio->speech_frame_size, r.frame_size) << r.modes;
    EXPECT_EQ(info_.audio.format_tag, 87u);
    EXPECT_EQ(info_.audio.sample_rate, 8000u);
    EXPECT_EQ(h_->is_3gpp, 1);
    mp4_dmx_entry(MP4DMX_CLOSE, &h_, nullptr, nullptr);
  }
}

// iTunes-style metadata items in moov/udta/meta/ilst; items without a
// "data" child or whose data runs past them are skipped.
TEST_F(Crafted, MetadataItems) {
  FileLayout f;
  f.moov_extra = [](Writer& w) {
    const size_t udta = w.open("udta");
    const size_t meta = w.full("meta");
    const size_t hdlr = w.full("hdlr");
    w.u32(0);
    w.tag("mdir");
    w.zeros(13);
    w.close(hdlr);
    const size_t ilst = w.open("ilst");
    // Writes one item around one data child. The enlarged size is patched in after the child is
    // closed and touches only its lowest byte, so the sum must stay below 256. The item keeps its
    // true length, which is what the child then overruns.
    auto item = [&w](const char* type, uint32_t data_type, const Bytes& payload, uint32_t extra = 0) {
      const size_t i = w.open(type);
      const size_t d = w.open("data");
      w.u32(data_type);
      w.u32(0);
      w.bytes(payload);
      w.close(d);
      if (extra) w.b[d + 3] = static_cast<uint8_t>(w.b[d + 3] + extra);  // the data box claims more
      w.close(i);
    };
    item("\xA9nam", 1, {'T', 'i', 't', 'l', 'e'});
    // The literal is split because a hex escape takes every hex digit after it, and the A of ART
    // would become part of it. This child has 17 bytes but claims 57, far more than its item
    // holds, so no artist is expected.
    item(
        "\xA9"
        "ART",
        1, {'A'}, 40);
    // Number and total are the second and third 16-bit values, here 3 and 12, and come out as
    // "3/12".
    item("trkn", 0, {0, 0, 0, 3, 0, 12, 0, 0});
    item("disk", 0, {0, 0, 0, 1, 0, 2});
    item("cpil", 21, {1});
    // The stored genre number is one higher than the one reported, so 18 becomes "17".
    item("gnre", 0, {0, 18});
    // The zero byte in the middle shows that the cover is carried by its length and not cut like a
    // string.
    item("covr", 13, {0xFF, 0xD8, 0, 0xFF, 0xD9});
    // The only child is an empty "free" box, so the item has no data and the album stays null.
    const size_t bare = w.open(
        "\xA9"
        "alb");
    w.u32(8);
    w.tag("free");
    w.close(bare);
    w.close(ilst);
    w.close(meta);
    const size_t xyz = w.open("\xA9xyz");
    w.u16(18);
    w.u16(0x15C7);
    const char* where = "+37.5090+127.0620/";
    // The text goes in with its 18 characters and no terminator, so its end is known only from the
    // length written before it.
    w.b.insert(w.b.end(), where, where + 18);
    w.close(xyz);
    w.close(udta);
  };
  ASSERT_EQ(open_layout(f), 0);
  EXPECT_STREQ(info_.title, "Title");
  EXPECT_EQ(info_.artist, nullptr);
  EXPECT_EQ(info_.album, nullptr);
  EXPECT_STREQ(info_.track_number, "3/12");
  EXPECT_STREQ(info_.disc_number, "1/2");
  EXPECT_STREQ(info_.compilation, "1");
  EXPECT_STREQ(info_.genre, "17");
  ASSERT_EQ(info_.cover_size, 5u);
  EXPECT_EQ(Bytes(info_.cover, info_.cover + 5), Bytes({0xFF, 0xD8, 0, 0xFF, 0xD9}));
  EXPECT_STREQ(info_.location, "+37.5090+127.0620/");
  // The additional boxes in moov must not disturb the reading of the track.
  EXPECT_EQ(read_all(&h_, MP4DMX_KIND_VIDEO).size(), 6u);
}

TEST_F(Crafted, AvcRecordSplit) {
  FileLayout f;
  ASSERT_EQ(open_layout(f), 0);
  // The low two bits of 0xFF plus one give the length size 4, and the low five of 0xE1 give one
  // sequence set. Its length 3 is at byte 6 and its data at 8; the picture set count is at 11, its
  // length 2 at 12 and its data at 14.
  const uint8_t good[] = {1, 0x64, 0, 0x0A, 0xFF, 0xE1, 0, 3, 0x67, 1, 2, 1, 0, 2, 0x68, 9};
  mp4_dmx_avcc_t* r = nullptr;
  mp4_dmx_avcc_input_t in = {good, sizeof(good), &r};
  ASSERT_EQ(mp4_dmx_entry(MP4DMX_PARSE_AVCC, &h_, &in, nullptr), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->nal_length_size, 4u);
  ASSERT_EQ(r->sps_count, 1u);
  // The sets point into the caller's record and are not copies, so the record must outlive the
  // result.
  EXPECT_EQ(r->sps[0].data, good + 8);
  EXPECT_EQ(r->sps[0].length, 3u);
  ASSERT_EQ(r->pps_count, 1u);
  EXPECT_EQ(r->pps[0].data, good + 14);
  EXPECT_EQ(r->pps[0].length, 2u);
  // The full record has 16 bytes, so 15 cuts just the last byte of the picture set.
  for (uint32_t n : {6u, 15u}) {  // too short; the last set runs past the record
    in.length = n;
    EXPECT_EQ(mp4_dmx_entry(MP4DMX_PARSE_AVCC, &h_, &in, nullptr), MP4DMX_ERROR_INVALID_AVCC) << n;
  }
  const uint8_t bad[] = {2, 0x64, 0, 0x0A, 0xFF, 0xE0, 0};
  in = {bad, sizeof(bad), &r};
  EXPECT_EQ(mp4_dmx_entry(MP4DMX_PARSE_AVCC, &h_, &in, nullptr), MP4DMX_ERROR_INVALID_AVCC);
}

}  // namespace
}  // namespace dmxtest
