// Recordings made by the real chain (emulated camera, video encoder, mux
// sink, audio fed by the test) read back through the recorded-file
// demuxer: head file first, then the store; judged against the store and
// by outside decoders. Plain MP4 files from ffmpeg play wholly from the file.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "board/board.h"
#include "board/emu/camera.h"
#include "board/sound.h"
#include "media/demux/cdmx.h"
#include "media/demux/mp4/mp4dmx.h"
#include "media/record/audioenc/aenc_lib.h"
#include "media/record/audioenc/cdk_aenc.h"
#include "recorder/components/omx_alsasrc_component.h"
#include "recorder/components/omx_camera_source_component.h"
#include "recorder/components/omx_cdkaenc_component.h"
#include "tests/audio_capture/wav_file.h"
#include "tests/cdk/cdk_test_hooks.h"
#include "tests/mux_sink/mux_sink_fixture.h"
#include "tests/rec_demux/recorder_recording.h"
#include "tests/rec_demux/recording_fixture.h"

namespace {

// How far a stored sound may be stamped ahead of the picture stored before
// it: a picture's encoding lag, which a loaded machine stretches (600 ms
// still tells the second's offset of a recorder that stamps sound ahead).
// An emulated CPU under the parallel test run lags further: the offset is
// judged on the host's own builds.
#ifdef ZEL_TEST_EMULATOR
constexpr int64_t kSoundAheadMs = 1500;
#else
constexpr int64_t kSoundAheadMs = 600;
#endif

using namespace muxtest;
using namespace rectest;

struct Read {
  int32_t end = 0;
  std::string video;
  int video_packets = 0;
  std::vector<std::vector<uint8_t>> store_audio;  // after the head phase
  std::vector<int32_t> store_audio_times;
  std::vector<int32_t> key_times;
};

Read ReadAll(const std::string& path, cdk_callback_t* hooks, int head = 6) {
  Read r;
  EXPECT_EQ(cdmx_rec_entry(CDMX_INIT, nullptr, const_cast<char*>(path.c_str()), hooks), 0) << path;
  cdmx_info_t info{};
  EXPECT_EQ(cdmx_rec_entry(CDMX_GET_INFO, nullptr, nullptr, &info), 0);
  EXPECT_NE(info.m_sVideoInfo.m_iFourCC, 0);
  EXPECT_EQ(info.m_sVideoInfo.config_form, 1);
  EXPECT_GT(info.m_sVideoInfo.m_iExtraDataLen, 8);
  if (info.m_sVideoInfo.m_iExtraDataLen > 8) {
    EXPECT_EQ(memcmp(info.m_sVideoInfo.m_pExtraData, "\0\0\0\1\x67", 5), 0);
  }
  EXPECT_GT(info.m_iDuration, 0);
  std::vector<uint8_t> buf(0x100000);
  int32_t last_picture = -1;
  for (int i = 0; i < 100000; ++i) {
    cdmx_input_t in{buf.data(), static_cast<int32_t>(buf.size()), CDMX_PACKET_VIDEO, {0, 0}, 0};
    cdmx_output_t out{};
    const int32_t rc = cdmx_rec_entry(CDMX_GET_STREAM, nullptr, &in, &out);
    if (rc < 0) {
      r.end = rc;
      break;
    }
    EXPECT_EQ(out.scan_time, out.time);
    if (i < head) {
      EXPECT_EQ(out.time, 0) << i;
      EXPECT_EQ(out.key_frame, 0) << i;
      if (out.packet_type == CDMX_PACKET_AUDIO) {
        EXPECT_TRUE(std::all_of(out.data, out.data + out.length, [](uint8_t b) { return b == 0; })) << i;
      }
    }
    if (out.packet_type == CDMX_PACKET_VIDEO && r.video_packets == 0) {
      // The configuration in start-code form, then the key frame.
      EXPECT_GE(out.length, 5);
      if (out.length >= 5) {
        EXPECT_EQ(memcmp(out.data, "\0\0\0\1", 4), 0);
        EXPECT_EQ(out.data[4] & 0x1f, 7) << "a sequence parameter set first";
      }
    }
    if (out.packet_type == CDMX_PACKET_VIDEO) {
      r.video.append(reinterpret_cast<const char*>(out.data), static_cast<size_t>(out.length));
      ++r.video_packets;
      if (out.key_frame) r.key_times.push_back(out.time);
      if (i >= head) last_picture = out.time;
    } else if (i >= head) {
      r.store_audio.emplace_back(out.data, out.data + out.length);
      r.store_audio_times.push_back(out.time);
      // Sound and pictures were recorded on one time axis. A sound packet is
      // stored once its capture has ended: never ahead of the picture read
      // before it (beyond a picture's encoding lag), and behind it by at
      // most its own length and the way to the store.
      if (last_picture >= 0) {
        EXPECT_LE(out.time, last_picture + kSoundAheadMs) << i;
        EXPECT_GE(out.time + 2000, last_picture) << i;
      }
    }
  }
  EXPECT_EQ(cdmx_rec_entry(CDMX_CLOSE, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(cdmx_rec_entry(CDMX_CLOSE, nullptr, nullptr, nullptr), 0) << "a second close is harmless";
  return r;
}

int DecodedFrames(const std::string& file, const char* format) {
  std::vector<std::string> decode = {"ffmpeg", "-v", "error"};
  if (format) decode.insert(decode.end(), {"-f", format});
  decode.insert(decode.end(), {"-i", file, "-f", "null", "-"});
  const zeltest::ToolResult d = Quiet(decode);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.err, "");
  std::vector<std::string> count = {"ffprobe", "-v", "error"};
  if (format) count.insert(count.end(), {"-f", format});
  count.insert(count.end(), {"-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames", "-of",
                             "csv=p=0", file});
  const zeltest::ToolResult c = Quiet(count);
  EXPECT_EQ(c.status, 0);
  return atoi(c.out.c_str());
}

struct Kind {
  const char* name;
  OMX_U32 mode;
  bool motion;
  const char* file_prefix;  // of the head files
  int zone;                 // of the store records
  const char* store_prefix;
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class RecDemuxKinds : public RecDemux, public ::testing::WithParamInterface<Kind> {};

TEST_P(RecDemuxKinds, RecordingPlaysFromHeadFileThenStore) {
  const Kind& kind = GetParam();
  mode_ = kind.mode;
  motion_ = kind.motion;
  std::vector<Event> opened;
  RecordInto(&opened);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GE(opened.size(), kind.mode == MUX_REC_CONTINUOUS ? 2u : 1u);
  for (const Event& e : opened)
    EXPECT_NE(e.path.find(std::string("/") + kind.file_prefix), std::string::npos) << e.path;
  BecomeReader();
  int played = 0, seeked = 0, sounds_after_seeks = 0;
  for (size_t r = 0; r < opened.size(); ++r) {
    const Event& e = opened[r];
    SCOPED_TRACE(e.path);
    const std::string base = e.path.substr(e.path.rfind('/') + 1);
    const std::string store_name = kind.store_prefix + base.substr(4, 16);
    int stored_frames = 0;
    std::vector<std::vector<uint8_t>> stored_audio;
    std::vector<int32_t> stored_audio_times;
    std::vector<uint32_t> stored_keys;
    for (const Packet& p : Play(kind.zone, store_name)) {
      if (p.media == qrx::kMediaVideo && p.stream == 0) {
        ++stored_frames;
        if (p.kind == 1) stored_keys.push_back(p.time);
      }
      if (p.media == qrx::kMediaAudio && !p.data.empty()) {
        stored_audio.push_back(p.data);
        stored_audio_times.push_back(static_cast<int32_t>(p.time));
      }
    }
    const std::string file = Real(e.path);
    if (access(file.c_str(), F_OK) != 0) continue;  // a recording too short for its head file
    const Read got = ReadAll(file, &hooks_);
    ++played;
    EXPECT_EQ(got.end, CDMX_ERR_STORE_END);
    EXPECT_FALSE(got.store_audio.empty()) << stored_audio.size() << " stored, video " << stored_frames;
    const std::string out = root.dir() + "/play" + std::to_string(r) + ".h264";
    std::ofstream(out, std::ios::binary) << got.video;
    EXPECT_EQ(got.video_packets, stored_frames);
    EXPECT_EQ(DecodedFrames(out, "h264"), stored_frames);
    // Audio from the store phase is the store's, after what the head gave,
    // each packet with the time it was recorded with.
    ASSERT_LE(got.store_audio.size(), stored_audio.size());
    const size_t skip = stored_audio.size() - got.store_audio.size();
    for (size_t i = 0; i < got.store_audio.size(); ++i) {
      EXPECT_EQ(got.store_audio[i], stored_audio[skip + i]) << i;
      EXPECT_EQ(got.store_audio_times[i], stored_audio_times[skip + i]) << i;
    }

    // Seeks land on the last key frame at or before the target.
    if (stored_keys.size() < 2) continue;
    ++seeked;
    ASSERT_EQ(cdmx_rec_entry(CDMX_INIT, nullptr, const_cast<char*>(file.c_str()), &hooks_), 0);
    cdmx_info_t info{};
    ASSERT_EQ(cdmx_rec_entry(CDMX_GET_INFO, nullptr, nullptr, &info), 0);
    EXPECT_GT(info.m_sVideoInfo.m_iExtraDataLen, 0);
    for (uint32_t target : {stored_keys[1] - 1, stored_keys[1], stored_keys[1] + 1, 0u}) {
      uint32_t want = stored_keys[0];
      for (uint32_t k : stored_keys)
        if (k <= target) want = k;
      cdmx_seek_t seek{static_cast<int32_t>(target), 1};
      cdmx_output_t sout{};
      ASSERT_EQ(cdmx_rec_entry(CDMX_SEEK, nullptr, &seek, &sout), 0);
      EXPECT_EQ(sout.time, static_cast<int32_t>(want));
      std::vector<uint8_t> buf(0x100000);
      cdmx_input_t in{buf.data(), static_cast<int32_t>(buf.size()), CDMX_PACKET_VIDEO, {0, 0}, 0};
      cdmx_output_t out2{};
      ASSERT_EQ(cdmx_rec_entry(CDMX_GET_STREAM, nullptr, &in, &out2), 0);
      EXPECT_EQ(out2.packet_type, CDMX_PACKET_VIDEO);
      EXPECT_EQ(out2.key_frame, 1);
      EXPECT_EQ(out2.time, static_cast<int32_t>(want));
      // The sound after the seek carries the time of the pictures it was
      // recorded with, not the start of the recording.
      int32_t picture = out2.time;
      for (int i = 0; i < 12 && cdmx_rec_entry(CDMX_GET_STREAM, nullptr, &in, &out2) == 0; ++i) {
        if (out2.packet_type == CDMX_PACKET_VIDEO) {
          picture = out2.time;
          continue;
        }
        EXPECT_NEAR(out2.time, picture, 300) << "sound " << i << " after the seek to " << target;
        ++sounds_after_seeks;
        break;
      }
    }
    // Scans step from key frame to key frame; backward at the start ends.
    {
      std::vector<uint8_t> buf(0x100000);
      cdmx_input_t in{buf.data(), static_cast<int32_t>(buf.size()), CDMX_PACKET_VIDEO, {0, 0}, 1};
      cdmx_output_t o{};
      int32_t want = -1;
      const int32_t rc = cdmx_rec_entry(CDMX_GET_STREAM, nullptr, &in, &o);
      const int32_t from = o.time;
      for (uint32_t k : stored_keys)
        if (static_cast<int32_t>(k) >= from + 100) {
          want = static_cast<int32_t>(k);
          break;
        }
      if (want < 0) {
        EXPECT_EQ(rc, -2) << "no key frame 100 ms on from " << from;
      } else {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(o.scan_time, from);
        in.scan = 0;  // the packet the step landed on, without a further step
        ASSERT_EQ(cdmx_rec_entry(CDMX_GET_STREAM, nullptr, &in, &o), 0);
        EXPECT_EQ(o.key_frame, 1);
        EXPECT_EQ(o.time, want) << "the first key frame 100 ms on from " << from;
      }
      cdmx_seek_t start{0, 1};
      ASSERT_EQ(cdmx_rec_entry(CDMX_SEEK, nullptr, &start, nullptr), 0);
      in.scan = 0x10000002;
      EXPECT_EQ(cdmx_rec_entry(CDMX_GET_STREAM, nullptr, &in, &o), -1) << "backward from the first packet";
    }
    cdmx_seek_t beyond{static_cast<int32_t>(stored_keys.back() + 5000), 1};
    EXPECT_LT(cdmx_rec_entry(CDMX_SEEK, nullptr, &beyond, nullptr), 0);
    EXPECT_EQ(cdmx_rec_entry(CDMX_CLOSE, nullptr, nullptr, nullptr), 0);
  }
  EXPECT_GE(played, kind.mode == MUX_REC_CONTINUOUS ? 2 : 1);

  // The controller chose camera 1, which this recording does not have: the
  // store gives no video of it, so the packets end before a key frame.
  block_.player_channel = 1;
  const std::string file = Real(opened[0].path);
  ASSERT_EQ(cdmx_rec_entry(CDMX_INIT, nullptr, const_cast<char*>(file.c_str()), &hooks_), 0);
  cdmx_info_t info{};
  ASSERT_EQ(cdmx_rec_entry(CDMX_GET_INFO, nullptr, nullptr, &info), 0);
  std::vector<uint8_t> buf(0x100000);
  int32_t rc = 0;
  int store_video = 0;
  for (int i = 0; i < 10000 && rc >= 0; ++i) {
    cdmx_input_t in{buf.data(), static_cast<int32_t>(buf.size()), CDMX_PACKET_VIDEO, {0, 0}, 0};
    cdmx_output_t out{};
    rc = cdmx_rec_entry(CDMX_GET_STREAM, nullptr, &in, &out);
    if (rc >= 0 && i >= 6) store_video += out.packet_type == CDMX_PACKET_VIDEO;
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(store_video, 0);
  EXPECT_EQ(cdmx_rec_entry(CDMX_CLOSE, nullptr, nullptr, nullptr), 0);
  EXPECT_GE(seeked, 1);
  EXPECT_GT(sounds_after_seeks, 0);
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecDemuxKinds,
                         ::testing::Values(Kind{"Continuous", MUX_REC_CONTINUOUS, false, "REC_", 1, "REC_"},
                                           Kind{"Impact", MUX_REC_IMPACT, false, "EVT_", 0, "EVT_"},
                                           Kind{"User", MUX_REC_USER, false, "USR_", 0, "EVT_"},
                                           Kind{"UserWhileMotion", MUX_REC_USER, true, "PRK_", 0, "EVT_"},
                                           Kind{"Motion", MUX_REC_MOTION, true, "PRK_", 2, "MDI_"}),
                         [](const auto& i) { return std::string(i.param.name); });

// A plain MP4 of 2 s at ten pictures a second, a key picture every five.
bool MakePlainMp4(const std::string& path) {
  return Quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "2", "-c:v",
                "libx264", "-g", "5", "-pix_fmt", "yuv420p", "-y", path})
             .status == 0;
}

TEST_F(RecDemux, PlainMp4PlaysWhollyFromTheFileAndGoneRecordsAreReported) {
  const std::string demo = root.dir() + "/demo.mp4";
  ASSERT_TRUE(MakePlainMp4(demo));
  BecomeReader();
  const Read got = ReadAll(demo, &hooks_, 0);
  EXPECT_EQ(got.end, MP4DMX_ERROR_END_OF_FILE_ORDER);
  const std::string out = root.dir() + "/demo.h264";
  std::ofstream(out, std::ios::binary) << got.video;
  EXPECT_EQ(got.video_packets, 20);
  EXPECT_EQ(DecodedFrames(out, "h264"), 20);

  // A recorder name whose store record is gone, in every folder's prefix.
  for (const char* name : {"REC_20130107_090000_0.mp4", "USR_20130107_090000_0.mp4", "PRK_20130107_090000_1.mp4",
                           "EVT_20130107_090000_0.MP4"}) {
    SCOPED_TRACE(name);
    const std::string gone = root.dir() + "/" + name;
    ASSERT_EQ(Quiet({"cp", demo, gone}).status, 0);
    EXPECT_EQ(cdmx_rec_entry(CDMX_INIT, nullptr, const_cast<char*>(gone.c_str()), &hooks_), -1);
    EXPECT_EQ(cdmx_rec_entry(CDMX_CLOSE, nullptr, nullptr, nullptr), 0);
  }
  // Unknown codes do nothing.
  EXPECT_EQ(cdmx_rec_entry(2, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(cdmx_rec_entry(CDMX_SELECT_STREAM, nullptr, nullptr, nullptr), 0);
}

// The MP4 library refuses a target after the last key picture; a jump there
// from before it (a play from a time in the last key interval, a seek from
// earlier) lands on that picture instead of failing back to the start, and
// from at or past it the refusal stands (a forward scan ends there).
TEST_F(RecDemux, PlainMp4JumpPastTheLastKeyPictureLandsOnIt) {
  const std::string demo = root.dir() + "/keys.mp4";
  ASSERT_TRUE(MakePlainMp4(demo));
  BecomeReader();
  ASSERT_EQ(cdmx_rec_entry(CDMX_INIT, nullptr, const_cast<char*>(demo.c_str()), &hooks_), 0);
  cdmx_info_t info{};
  ASSERT_EQ(cdmx_rec_entry(CDMX_GET_INFO, nullptr, nullptr, &info), 0);
  std::vector<uint8_t> buf(0x100000);
  const auto next_picture = [&] {
    for (;;) {
      cdmx_input_t in{buf.data(), static_cast<int32_t>(buf.size()), CDMX_PACKET_VIDEO, {0, 0}, 0};
      cdmx_output_t out{};
      if (cdmx_rec_entry(CDMX_GET_STREAM, nullptr, &in, &out) < 0) return -1;
      if (out.packet_type == CDMX_PACKET_VIDEO) return out.time;
    }
  };
  const auto seek = [&](int32_t ms) {
    cdmx_seek_t s{ms, 1};
    cdmx_output_t out{};
    const int32_t rc = cdmx_rec_entry(CDMX_SEEK, nullptr, &s, &out);
    return rc < 0 ? rc : out.time;
  };
  // Key pictures every half second: the last at 1500 ms.
  EXPECT_EQ(seek(1700), 1500) << "from the start";
  EXPECT_EQ(next_picture(), 1500);
  EXPECT_EQ(seek(700), 500);
  EXPECT_EQ(next_picture(), 500);
  EXPECT_EQ(seek(1999), 1500) << "from before the last key picture";
  EXPECT_EQ(next_picture(), 1500);
  EXPECT_LT(seek(1800), 0) << "from the last key picture on";
  EXPECT_EQ(cdmx_rec_entry(CDMX_CLOSE, nullptr, nullptr, nullptr), 0);
}

// An MS MPEG-4 v3 movie (ffmpeg writes it as "3IVD"; the entry type is
// patched to "DIV3"): each frame gets the VPU's 12-byte frame header, the
// first also the 32-byte sequence header.
TEST_F(RecDemux, Div3FramesGetTheirHeaders) {
  const std::string movie = root.dir() + "/div3.mov";
  ASSERT_EQ(Quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "1", "-c:v",
                   "msmpeg4", "-tag:v", "3IVD", "-y", movie})
                .status,
            0);
  std::string bytes;
  {
    std::ifstream f(movie, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  const size_t at = bytes.find("3IVD");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 4, "DIV3");
  std::ofstream(movie, std::ios::binary | std::ios::trunc) << bytes;
  const zeltest::ToolResult sizes = Quiet({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                           "packet=size", "-of", "csv=p=0", movie});
  std::istringstream lines(sizes.out);
  std::vector<int32_t> want;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) want.push_back(atoi(line.c_str()));
  ASSERT_EQ(want.size(), 10u);

  BecomeReader();
  ASSERT_EQ(cdmx_rec_entry(CDMX_INIT, nullptr, const_cast<char*>(movie.c_str()), &hooks_), 0);
  cdmx_info_t info{};
  ASSERT_EQ(cdmx_rec_entry(CDMX_GET_INFO, nullptr, nullptr, &info), 0);
  EXPECT_EQ(info.m_sVideoInfo.m_iFourCC, 0x33564944);  // "DIV3"
  std::vector<uint8_t> buf(0x100000);
  for (size_t i = 0; i < want.size(); ++i) {
    if (i == 5) cdmx_rec_resend_seq_header();
    cdmx_input_t in{buf.data(), static_cast<int32_t>(buf.size()), CDMX_PACKET_VIDEO, {0, 0}, 0};
    cdmx_output_t out{};
    ASSERT_EQ(cdmx_rec_entry(CDMX_GET_STREAM, nullptr, &in, &out), 0) << i;
    const bool sequence = i == 0 || i == 5;
    EXPECT_EQ(out.length, want[i] + (sequence ? 44 : 12)) << i;
    const uint8_t* frame = out.data + (sequence ? 32 : 0);
    if (sequence) {
      EXPECT_EQ(memcmp(out.data, "CNMV", 4), 0);
      EXPECT_EQ(memcmp(out.data + 8, "DIV3", 4), 0);
      EXPECT_EQ(out.data[12] | (out.data[13] << 8), 160);
      EXPECT_EQ(out.data[14] | (out.data[15] << 8), 120);
    }
    EXPECT_EQ(frame[0] | (frame[1] << 8) | (frame[2] << 16) | (frame[3] << 24), want[i]) << i;
  }
  EXPECT_EQ(cdmx_rec_entry(CDMX_CLOSE, nullptr, nullptr, nullptr), 0);
}

// Broken inside: a parameter-set length past the end of the configuration
// record, or a NAL length past the end of its sample.
TEST_F(RecDemux, BadLengthsAreRefusedNotFollowed) {
  const std::string demo = root.dir() + "/demo.mp4";
  ASSERT_EQ(Quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "1", "-c:v",
                   "libx264", "-g", "5", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-y", demo})
                .status,
            0);
  std::string bytes;
  {
    std::ifstream f(demo, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  BecomeReader();
  std::vector<uint8_t> buf(0x100000);
  {
    SCOPED_TRACE("parameter set length");
    std::string bad = bytes;
    const size_t at = bad.find("avcC");
    ASSERT_NE(at, std::string::npos);
    bad[at + 4 + 6] = '\x7f';  // the first SPS length's high byte
    const std::string file = root.dir() + "/bad_config.mp4";
    std::ofstream(file, std::ios::binary) << bad;
    ASSERT_EQ(cdmx_rec_entry(CDMX_INIT, nullptr, const_cast<char*>(file.c_str()), &hooks_), 0);
    {
      cdmx_info_t info{};
      EXPECT_EQ(cdmx_rec_entry(CDMX_GET_INFO, nullptr, nullptr, &info), 0);
      EXPECT_EQ(info.m_sVideoInfo.m_iExtraDataLen, 0) << "nothing of a broken record is handed on";
      cdmx_input_t in{buf.data(), static_cast<int32_t>(buf.size()), CDMX_PACKET_VIDEO, {0, 0}, 0};
      cdmx_output_t out{};
      EXPECT_EQ(cdmx_rec_entry(CDMX_GET_STREAM, nullptr, &in, &out), 0);
    }
    EXPECT_EQ(cdmx_rec_entry(CDMX_CLOSE, nullptr, nullptr, nullptr), 0);
  }
  {
    SCOPED_TRACE("NAL length");
    std::string bad = bytes;
    const size_t at = bad.find("mdat");
    ASSERT_NE(at, std::string::npos);
    bad[at + 4] = '\x00';
    bad[at + 5] = '\x7f';  // the first sample's first NAL length
    const std::string file = root.dir() + "/bad_sample.mp4";
    std::ofstream(file, std::ios::binary) << bad;
    ASSERT_EQ(cdmx_rec_entry(CDMX_INIT, nullptr, const_cast<char*>(file.c_str()), &hooks_), 0);
    cdmx_info_t info{};
    ASSERT_EQ(cdmx_rec_entry(CDMX_GET_INFO, nullptr, nullptr, &info), 0);
    cdmx_input_t in{buf.data(), static_cast<int32_t>(buf.size()), CDMX_PACKET_VIDEO, {0, 0}, 0};
    cdmx_output_t out{};
    EXPECT_EQ(cdmx_rec_entry(CDMX_GET_STREAM, nullptr, &in, &out), CDMX_ERR_BAD_NAL);
    EXPECT_EQ(cdmx_rec_entry(CDMX_CLOSE, nullptr, nullptr, nullptr), 0);
  }
}

TEST(CdmxTable, RegistersTheTwoDemuxers) {
  cdmx_register_demuxers();
  EXPECT_EQ(cdk_dmx_get_demuxer(CDK_CONTAINER_MP4), &cdmx_rec_entry);
  EXPECT_EQ(cdk_dmx_get_demuxer(CDK_CONTAINER_WAV), &cdmx_audio_entry);
  EXPECT_EQ(cdk_dmx_get_demuxer(CDK_CONTAINER_AVI), nullptr);
  EXPECT_EQ(cdk_dmx_get_demuxer(-1), nullptr);
}

}  // namespace

// ---- A two-channel recording of the recorder program ------------------------------------

// Both cameras recorded by the recorder itself: each channel's head file,
// read with the status block's player channel set to that channel, gives
// that channel's video only, every picture the store holds for it once.
class RecorderTwoChannels : public zeltest::BoardRootTest, protected qrxtest::StoreReading {
 protected:
  void SetUp() override {
    hooks_ = cdktest::libc_hooks();
    cdktest::open_core(&hooks_);
    zel_status_block_set_defaults(&block_);
    ZEL_Camera_Status_Block.store(&block_);
  }
  void TearDown() override {
    QRX_Deinit();
    ZEL_Camera_Status_Block.store(nullptr);
  }
  cdk_callback_t hooks_{};
  ZelCameraStatusBlock block_{};
};

// The blue-difference plane's mean of the first picture of a raw H.264
// stream, as ffmpeg decodes it (-1 when it cannot).
int FirstPictureMeanU(const std::string& h264, const std::string& scratch) {
  const zeltest::ToolResult d = Quiet({"ffmpeg", "-v", "error", "-f", "h264", "-i", h264, "-frames:v", "1", "-f",
                                       "rawvideo", "-pix_fmt", "yuv420p", "-y", scratch});
  std::ifstream f(scratch, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  constexpr size_t kY = 320 * 240, kU = kY / 4;
  if (d.status != 0 || raw.size() != kY + 2 * kU) return -1;
  long sum = 0;
  for (size_t i = kY; i < kY + kU; ++i) sum += static_cast<uint8_t>(raw[i]);
  return static_cast<int>(sum / static_cast<long>(kU));
}

TEST_F(RecorderTwoChannels, EachChannelPlaysItsOwnVideoFromHeadFileAndStore) {
  const ProgramRecording rec = RecordWithRecorder(root.dir(), 3);
  ASSERT_TRUE(rec.ok) << rec.failure;
  ASSERT_EQ(QRX_AllocBuffers(), 1);
  std::vector<std::string> heads[2];
  for (const std::string& h : rec.heads) {
    const std::string stem = h.substr(0, h.size() - 4);
    if (stem.ends_with("_0") || stem.ends_with("_1")) heads[stem.back() - '0'].push_back(h);
  }
  ASSERT_FALSE(heads[0].empty()) << "heads: " << testing::PrintToString(rec.heads);
  ASSERT_EQ(heads[0].size(), heads[1].size()) << testing::PrintToString(rec.heads);
  for (size_t r = 0; r < heads[0].size(); ++r) {
    const std::string base = heads[0][r].substr(heads[0][r].rfind('/') + 1);
    const std::vector<std::string> names = Records(1);
    std::string store_name;
    for (const std::string& n : names)
      if (n.rfind(base.substr(0, 20), 0) == 0) store_name = n;
    ASSERT_FALSE(store_name.empty()) << base << " in " << testing::PrintToString(names);
    int stored[2] = {0, 0}, sounds = 0;
    std::vector<uint32_t> rear_keys;
    int64_t last_picture = -1;
    for (const Packet& p : Play(1, store_name)) {
      if (p.media == qrx::kMediaVideo && p.stream == 0) last_picture = p.time;
      // A sound packet reaches the store only once its capture has ended, so
      // it is never stamped ahead of the pictures stored before it (more
      // than a picture's encoding may lag on a loaded machine): sound and
      // pictures share the file's time axis.
      if (p.media == qrx::kMediaAudio && last_picture >= 0) {
        ++sounds;
        EXPECT_LE(p.time, last_picture + kSoundAheadMs) << "sound " << sounds;
      }
      if (p.media == qrx::kMediaVideo && p.stream < 2) ++stored[p.stream];
      if (p.media == qrx::kMediaVideo && p.stream == 1 && p.kind == 1) rear_keys.push_back(p.time);
    }
    EXPECT_GT(sounds, 0);
    int mean_u[2] = {-1, -1};
    std::string own[2];
    for (int channel : {0, 1}) {
      SCOPED_TRACE(heads[channel][r]);
      EXPECT_GT(stored[channel], 0);
      block_.player_channel = channel;
      const Read got = ReadAll(root.path(heads[channel][r]), &hooks_);
      EXPECT_EQ(got.end, CDMX_ERR_STORE_END);
      const std::string out = root.dir() + "/ch" + std::to_string(channel) + "_" + std::to_string(r) + ".h264";
      std::ofstream(out, std::ios::binary) << got.video;
      EXPECT_EQ(got.video_packets, stored[channel]);
      EXPECT_EQ(DecodedFrames(out, "h264"), stored[channel]);
      EXPECT_EQ(cdmx_rec_played_channel(), -1) << "closed";
      mean_u[channel] = FirstPictureMeanU(out, root.dir() + "/first.yuv");
      own[channel] = got.video;
    }
    // The word chooses the camera whichever head file is given: the other
    // camera's head file plays the chosen camera's description and first
    // packets too, so the stream is one camera's from its first picture.
    for (int channel : {0, 1}) {
      SCOPED_TRACE("word " + std::to_string(channel) + ", " + heads[1 - channel][r]);
      block_.player_channel = channel;
      const std::string given = root.path(heads[1 - channel][r]);
      ASSERT_EQ(cdmx_rec_entry(CDMX_INIT, nullptr, const_cast<char*>(given.c_str()), &hooks_), 0);
      cdmx_info_t info{};
      ASSERT_EQ(cdmx_rec_entry(CDMX_GET_INFO, nullptr, nullptr, &info), 0);
      EXPECT_EQ(cdmx_rec_played_channel(), channel);
      EXPECT_EQ(std::string(info.name), root.path(heads[channel][r]));
      EXPECT_EQ(cdmx_rec_entry(CDMX_CLOSE, nullptr, nullptr, nullptr), 0);
      const Read got = ReadAll(given, &hooks_);
      EXPECT_EQ(got.end, CDMX_ERR_STORE_END);
      EXPECT_TRUE(got.video == own[channel]) << "not the same pictures as camera " << channel << "'s own head file";
    }
    // After the end, seeks back (one after the other, as an A-B repeat
    // makes them) play the channel again from a key frame.
    block_.player_channel = 1;
    const std::string file = root.path(heads[1][r]);
    ASSERT_EQ(cdmx_rec_entry(CDMX_INIT, nullptr, const_cast<char*>(file.c_str()), &hooks_), 0);
    cdmx_info_t info{};
    ASSERT_EQ(cdmx_rec_entry(CDMX_GET_INFO, nullptr, nullptr, &info), 0);
    std::vector<uint8_t> buf(0x100000);
    cdmx_input_t in{buf.data(), static_cast<int32_t>(buf.size()), CDMX_PACKET_VIDEO, {0, 0}, 0};
    cdmx_output_t o{};
    int32_t rc = 0;
    for (int i = 0; i < 100000 && rc == 0; ++i) rc = cdmx_rec_entry(CDMX_GET_STREAM, nullptr, &in, &o);
    EXPECT_EQ(rc, CDMX_ERR_STORE_END);
    ASSERT_FALSE(rear_keys.empty());
    const int32_t last_key = static_cast<int32_t>(rear_keys.back());
    for (int32_t target : {last_key, last_key > 500 ? last_key - 500 : 0}) {
      cdmx_seek_t seek{target, 1};
      EXPECT_EQ(cdmx_rec_entry(CDMX_SEEK, nullptr, &seek, &o), 0) << target;
    }
    int after = 0;
    for (rc = 0; rc == 0;) {
      rc = cdmx_rec_entry(CDMX_GET_STREAM, nullptr, &in, &o);
      if (rc == 0 && o.packet_type == CDMX_PACKET_VIDEO) {
        if (after == 0) {
          EXPECT_EQ(o.key_frame, 1);
        }
        ++after;
      }
    }
    EXPECT_EQ(rc, CDMX_ERR_STORE_END);
    // The key frame and what follows it (an emulated CPU records fewer).
    EXPECT_GT(after, 1);
    EXPECT_EQ(cdmx_rec_entry(CDMX_CLOSE, nullptr, nullptr, nullptr), 0);
    // The front camera's pictures are about neutral in blue, the rear's
    // clearly lower: each channel's pictures are its own camera's.
    EXPECT_GT(mean_u[0], 110);
    EXPECT_GE(mean_u[1], 0);
    EXPECT_LT(mean_u[1], 90);
  }
}
