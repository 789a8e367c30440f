// The main job that the README's first command runs: a fresh emulated board,
// the card prepared, the recorder driven through its controller queues from
// open to exit, and what it recorded shown; then the player plays the first
// continuous recording to its end through its own queues. Run here on this
// build's programs with short recording times; what it reports must be on
// the card, and what the player shows must be that recording.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/alsa/test_signal.h"
#include "tests/audio_capture/wav_file.h"
#include "tests/support/board_root.h"
#include "tests/support/heard_sound.h"
#include "tests/support/run_tool.h"

namespace {

struct Record {
  int zone;
  std::string name;
};

std::vector<Record> records_in(const std::string& out) {
  std::vector<Record> found;
  const std::regex line(R"(\n  zone ([0-3]) ((EVT|REC)_\d{8}_\d{6}_2\.qrx) \d+ s \d+ bytes)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    found.push_back({std::stoi((*it)[1]), (*it)[2]});
  return found;
}

// The paths the job lists, one per line indented by two spaces.
std::vector<std::string> paths_in(const std::string& out, const std::string& suffix) {
  std::vector<std::string> found;
  size_t at = 0;
  while ((at = out.find("\n  /", at)) != std::string::npos) {
    const size_t end = out.find('\n', at + 1);
    const std::string path = out.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
    if (path.ends_with(suffix)) found.push_back(path);
    at = end;
  }
  return found;
}

// Pictures of a stream as ffprobe decodes them; -1 when it cannot read it.
int pictures(const std::string& file) {
  zeltest::ToolResult r =
      zeltest::run_tool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                         "stream=codec_name,nb_read_frames", "-of", "default=noprint_wrappers=1", file},
                        {true, zeltest::ToolErr::discard});
  std::smatch m;
  if (r.status != 0 || !std::regex_search(r.out, m, std::regex(R"(codec_name=h264\nnb_read_frames=(\d+))"))) return -1;
  return std::stoi(m[1]);
}

// A field of a stream as ffprobe reads it ("" when it cannot).
std::string probe(const std::string& file, const std::string& stream, const std::string& entry) {
  zeltest::ToolResult r = zeltest::run_tool({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                             "stream=" + entry, "-of", "default=noprint_wrappers=1:nokey=1", file},
                                            {true, zeltest::ToolErr::discard});
  if (r.status != 0) return "";
  return r.out.substr(0, r.out.find('\n'));
}

// Pictures from the first key frame to the next one: the stream's GOP
// (all of it when it holds one key frame only).
int gop_of(const std::string& file) {
  zeltest::ToolResult r =
      zeltest::run_tool({"ffprobe", "-v", "error", "-show_entries", "frame=key_frame", "-of", "csv=p=0", file},
                        {true, zeltest::ToolErr::discard});
  std::vector<int> keys;
  int n = 0;
  for (size_t at = 0; at < r.out.size(); ++n) {
    if (r.out[at] == '1') keys.push_back(n);
    at = r.out.find('\n', at);
    if (at == std::string::npos) break;
    ++at;
  }
  return keys.size() >= 2 ? keys[1] - keys[0] : n;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The first number the pattern's group catches in text; -1 when none.
double number_in(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? std::stod(m[1]) : -1;
}

// The luma range (max - min) of the first picture of a Y4M stream; -1 when
// it holds none.
int first_picture_luma_range(const std::string& y4m) {
  std::smatch m;
  const size_t header_end = y4m.find('\n');
  const std::string header = y4m.substr(0, header_end);
  if (header_end == std::string::npos || !std::regex_search(header, m, std::regex(R"( W(\d+) H(\d+))"))) return -1;
  const size_t luma = std::stoul(m[1]) * std::stoul(m[2]);
  const size_t frame = y4m.find("FRAME", header_end);
  const size_t data = frame == std::string::npos ? frame : y4m.find('\n', frame);
  if (data == std::string::npos || data + 1 + luma > y4m.size()) return -1;
  const auto* y = reinterpret_cast<const unsigned char*>(y4m.data() + data + 1);
  auto [lo, hi] = std::minmax_element(y, y + luma);
  return *hi - *lo;
}

// The text after "label" on its line of the job's output.
std::string line_after(const std::string& out, const std::string& label) {
  const size_t at = out.find(label);
  if (at == std::string::npos) return "";
  const size_t from = at + label.size();
  return out.substr(from, out.find('\n', from) - from);
}

class MainJob : public zeltest::BoardRootTest {};

TEST_F(MainJob, RecordsContinuouslyWithAnEventAndShowsWhatItRecorded) {
  const std::string job_root = root.dir() + "/job/zel-root";
  ASSERT_EQ(setenv("ZEL_JOB_DIR", (root.dir() + "/job").c_str(), 1), 0);
  ASSERT_EQ(setenv("ZEL_JOB_BEFORE_EVENT_S", "2", 1), 0);  // the store hands the first 0.5 s of sound over silent
  ASSERT_EQ(setenv("ZEL_JOB_EVENT_S", "1", 1), 0);         // the stop ends the running event
  ASSERT_EQ(setenv("ZEL_JOB_AFTER_EVENT_S", "0", 1), 0);
  ASSERT_EQ(setenv("ZEL_JOB_PARTITION_UNITS", "0", 1), 0);  // its 4 s of waits are the partition test's
#ifdef ZEL_TEST_EMULATOR
  ASSERT_EQ(setenv("ZEL_JOB_EMULATOR", ZEL_TEST_EMULATOR, 1), 0);  // the programs are for another CPU
#endif

  zeltest::ToolResult job =
      zeltest::run_tool({"bash", ZEL_SOURCE_DIR "/scripts/demo", ZEL_BUILD_DIR}, {true, zeltest::ToolErr::capture});
  ASSERT_EQ(job.status, 0) << job.out << job.err;
  for (const char* step :
       {"open: done", "on: done", "event: done", "off: done", "close: done", "recorder ended in order"})
    EXPECT_NE(job.out.find(step), std::string::npos) << step << "\n" << job.out;

  // One continuous record before the event and the event record, both
  // channels in each.
  std::vector<Record> records = records_in(job.out);
  bool event = false, continuous = false;
  for (const Record& r : records) {
    event |= r.zone == 0 && r.name.starts_with("EVT_");
    continuous |= r.zone == 1 && r.name.starts_with("REC_");
  }
  EXPECT_TRUE(event && continuous) << job.out;

  // Every head file named is there and holds H.264 pictures; every record's
  // video taken from the store decodes, both channels.
  std::vector<std::string> heads = paths_in(job.out, ".mp4");
  EXPECT_GE(heads.size(), 4u) << job.out;
  for (const std::string& h : heads) {
    EXPECT_EQ(h.rfind(job_root + "/mnt/SD0/", 0), 0u) << h;
    EXPECT_GT(pictures(h), 0) << h;
  }
  std::vector<std::string> videos = paths_in(job.out, ".h264");
  EXPECT_EQ(videos.size(), 2 * records.size()) << job.out;
  for (const std::string& v : videos) EXPECT_GT(pictures(v), 0) << v;

  // The player lists every head file and plays the first continuous
  // recording's channel 0 to its end.
  for (const char* step : {"player ready", "player eos", "player ended in order"})
    EXPECT_NE(job.out.find(step), std::string::npos) << step << "\n" << job.out;
  EXPECT_NE(job.out.find("the player's playlist: " + std::to_string(heads.size()) + " recordings"), std::string::npos)
      << job.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(job.out, m,
                                std::regex(R"(FILE Name \t: (/mnt/SD0/INFINITE/REC_(\d{8}_\d{6})_0\.mp4))")))
      << job.out;
  const std::string played = m[1], time = m[2];
  const std::string head = job_root + played;
  const std::string video = root.dir() + "/job/videos/REC_" + time + "_2_ch0.h264";
  ASSERT_NE(std::find(videos.begin(), videos.end(), video), videos.end()) << video << "\n" << job.out;

  // What it printed of the file is the recording: its size, its frame rate,
  // and its length to within one GOP, in the file information and the play
  // information alike.
  const int recorded = pictures(video);
  const int gop = gop_of(video);
  ASSERT_GT(recorded, 0);
  ASSERT_GT(gop, 0);
  EXPECT_EQ(line_after(job.out, "Size    \t: "),
            "W:" + probe(video, "v:0", "width") + " H:" + probe(video, "v:0", "height"))
      << job.out;
  auto rate_of = [&](const char* entry) {
    const std::string rate = probe(head, "v:0", entry);
    return std::stod(rate) / std::max(1.0, std::stod(rate.substr(rate.find('/') + 1)));
  };
  const double fps = rate_of("r_frame_rate");
  // The rate printed is the file's pictures over its length: the nominal
  // rate only where the recorder kept real time.
  EXPECT_NEAR(number_in(job.out, R"(FPS     \t: (\d+))") / 1000.0, rate_of("avg_frame_rate"), 0.5) << job.out;
  const double duration_ms = number_in(job.out, R"(Duration \t: [0-9:]+ +\(([0-9.]+) Sec\))") * 1000;
  const double recorded_ms = recorded * 1000.0 / fps;
#ifndef ZEL_TEST_EMULATOR
  // (An emulated CPU drops pictures: there the count says less than the
  // seconds recorded.)
  EXPECT_NEAR(duration_ms, recorded_ms, gop * 1000.0 / fps) << job.out;
#endif
  EXPECT_NEAR(number_in(job.out, R"(#Track Total Time\[h:m:s\] \(ms\) = \[[0-9:]+\]\((\d+)ms\))"), duration_ms, 1)
      << job.out;
  EXPECT_NE(job.out.find("#Track Name = REC_" + time + "_0.mp4"), std::string::npos) << job.out;

  // The display's dump holds the recording's pictures (a few may be late
  // and dropped on a busy machine, none added) and a picture with content;
  // the speaker's file holds sound, no longer than the recording.
  const std::string picture = line_after(job.out, "  picture: "), sound = line_after(job.out, "  sound:   ");
  EXPECT_EQ(picture, job_root + "/.board/display/overlay.y4m") << job.out;
  EXPECT_EQ(sound, job_root + "/.board/alsa/playback.wav") << job.out;
  zeltest::ToolResult counted = zeltest::run_tool({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                                   "stream=nb_read_frames", "-of", "csv=p=0", picture},
                                                  {true, zeltest::ToolErr::discard});
  ASSERT_EQ(counted.status, 0);
  const int dumped = std::stoi(counted.out);
  EXPECT_LE(dumped, recorded);
#ifndef ZEL_TEST_EMULATOR
  EXPECT_GE(dumped * 2, recorded);  // shown in real time
#else
  EXPECT_GT(dumped, 0);
#endif
  EXPECT_GT(first_picture_luma_range(slurp(picture)), 16) << "the first picture shown is flat";
  const audiotest::Wav wav = audiotest::ParseWav(slurp(sound));
  ASSERT_TRUE(wav.ok && wav.bits == 16 && wav.rate > 0) << sound;
  std::vector<int16_t> samples(wav.data.size() / 2);
  memcpy(samples.data(), wav.data.data(), samples.size() * 2);
  const double sound_ms = samples.size() * 1000.0 / wav.channels / wav.rate;
  EXPECT_GT(samples.size(), 0u);
  // Against the file's own length: an emulated CPU records fewer pictures
  // than the seconds it recorded sound for. The sound is stored in packets
  // of 512 ms (8192 bytes at 8 kHz), so the last may reach one packet past
  // the last picture.
  constexpr double kSoundPacketMs = 512.0;
  EXPECT_LE(sound_ms, std::max(recorded_ms, duration_ms) + std::max(gop * 1000.0 / fps, kSoundPacketMs));
  EXPECT_TRUE(std::any_of(samples.begin(), samples.end(), [](int16_t v) { return v != 0; })) << "silence";
  // The sound is the recorded one: the microphone's test signal (8 kHz
  // mono, its frames counted from the capture's start), from the first
  // half second on.
  ASSERT_EQ(wav.rate, 8000u);
  std::vector<int16_t> heard(8000 * 180);
  for (size_t n = 0; n < heard.size(); ++n) heard[n] = board::sound::test_signal(n, 8000, 0);
  const zeltest::HeardShare share = zeltest::share_as_heard(samples, wav.channels, heard, 4000);
  printf("[ sound ] %zu of %zu played samples from 0.5 s on are the recorded ones\n", share.equal, share.judged);
  EXPECT_GT(share.judged, 0u);
  EXPECT_GE(share.share(), 0.999) << share.equal << " of " << share.judged
                                  << " played samples are the recorded ones; the first wrong at " << share.first_wrong;
}

}  // namespace
