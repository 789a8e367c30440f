// Settings changes and camera modes, driven as the controller does: a
// recording configuration in every camera state, every picture size with
// one and two cameras, the controller's answers and refusals. The judges
// are the reply queue and the store read back and decoded by ffprobe.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "media/record/qrx/qrx.h"
#include "platform/zel_error_codes.h"
#include "tests/recorder_app/recording_journey.h"

namespace {

using namespace std::chrono_literals;
using rectest::StoredRecord;

constexpr int32_t kCode(uint32_t c) { return static_cast<int32_t>(c); }

// Continuous recording for a few seconds, then stopped, the graph switched
// off and closed.
class Settings : public rectest::RecordingJourney {
 protected:
  void record_briefly() {
    ASSERT_TRUE(record_continuously()) << rec->err();
    std::this_thread::sleep_for(3s);
    tell("stop");  // "off" waits for the files it closes
    ASSERT_EQ(ask("off", 2), 1);
    ASSERT_EQ(ask("close", 3), 1);
  }
  // The sizes the store's list entry gives a record (0 when not found).
  static std::pair<int, int> listed_size(const StoredRecord& r, int ch) {
    qrx::QrxListEntry entry{};
    QRX_SetReadOnly(1);
    const bool found = QRX_AllocBuffers() == 1 && j_FindFileEntry(r.zone, r.name.c_str(), &entry) == 1;
    QRX_FreeBuffer();
    return found ? std::pair<int, int>{entry.width[ch], entry.height[ch]} : std::pair<int, int>{0, 0};
  }
};

// A recording configuration with the restart flag runs the graph from any
// state; the UI then takes the graph as running, so that "off" and "close"
// are accepted and the recording has the new settings.
TEST_F(Settings, RecordingConfigurationInEveryStateLeavesTheGraphRunningAsTheUiKnows) {
  start();
  struct Case {
    const char* state;
    std::vector<const char*> before;
  } cases[] = {{"ready", {}}, {"open", {"open"}}, {"running", {"open", "on"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    for (const char* line : c.before) ASSERT_EQ(ask(line, std::string(line) == "open" ? 4 : 1), 1);
    tell("rconfig -i1 -n4");  // rear camera: 1280 x 720, 20 fps, then on
    EXPECT_EQ(ask("on", 1), kCode(ZEL_CMD_ERROR_SAME_STATE)) << "the graph runs";
    ASSERT_NO_FATAL_FAILURE(record_briefly());
  }
  finish();
  std::vector<StoredRecord> records = stored();
  ASSERT_EQ(records.size(), 3u) << rec->out();
  for (const StoredRecord& r : records) {
    SCOPED_TRACE(r.name);
    EXPECT_GT(r.channel[0].pictures, 0);
    EXPECT_GT(r.channel[1].pictures, 0);
    EXPECT_EQ(r.channel[1].width, 1280);
    EXPECT_EQ(r.channel[1].height, 720);
  }
}

// A single camera: the status block says one camera and one recording
// channel before the graph is opened; "on" is answered and SIGTERM ends the
// recorder in order.
TEST_F(Settings, OneCameraRunsAndSigtermEndsIt) {
  start();
  ASSERT_TRUE(set_block_word(offsetof(ZelCameraStatusBlock, rec_channel_count), 1));
  ASSERT_TRUE(set_block_word(offsetof(ZelCameraStatusBlock, camera_count_override), 1));
  ASSERT_EQ(ask("open", 4), 1);
  ASSERT_EQ(ask("on", 1), 1) << rec->err();
  rec->ask_to_stop(SIGTERM);
  const int status = rec->wait_exit(rectest::kAnswerMs);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << rec->err();
}

// The controller is told only what happened: an event that did not start
// sends no event code, a camera that never failed no recovery, and a
// malformed option is refused.
TEST_F(Settings, AnswersTellOnlyWhatHappened) {
  start();
  for (const char* line : {"event", "user"}) {
    SCOPED_TRACE(line);
    tell(line);  // no graph: refused
    EXPECT_TRUE(replies_within(1500).empty());
  }
  ASSERT_EQ(ask("open", 4), 1);
  ASSERT_EQ(ask("on", 1), 1);
  // Camera 1 has long delivered its first thirty pictures by now.
  for (const rectest::Reply& r : replies_within(3000)) reports.push_back(r);
  EXPECT_TRUE(reports.empty()) << "code " << reports.front().code << " value " << reports.front().value;

  EXPECT_EQ(ask("motion -m-1", 8), kCode(ZEL_CMD_ERROR_INVALID_PARAMETER));
  const std::filesystem::path captures = root.path("/mnt/SD0/CAPTURE");
  std::filesystem::create_directories(captures);  // the card's folder for snapshots
  auto pictures = [&] {
    std::error_code ec;
    int n = 0;
    for (const auto& f : std::filesystem::directory_iterator(captures, ec)) n += f.path().extension() == ".jpg";
    return n;
  };
  for (const char* line : {"acap -i0 -n2147483647", "acap -i0 -n-1", "acap -i0 -n0", "acap -i3 -n2"}) tell(line);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(pictures(), 0) << "a refused burst took pictures";
  tell("acap -i0 -n2");
  for (int i = 0; i < 100 && pictures() < 2; ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pictures(), 2) << rec->err();
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(captures, ec))
    EXPECT_EQ(zeltest::run_tool({"djpeg", "-outfile", "/dev/null", f.path().string()},
                                {true, zeltest::ToolErr::discard})
                  .status,
              0)
        << f.path();

  EXPECT_EQ(ask("user", 10), 1) << "a started event";
  tell("event");  // an event runs: refused
  for (const rectest::Reply& r : replies_within(1500)) EXPECT_NE(r.code, 10) << "value " << r.value;
  EXPECT_EQ(ask("off", 2), 1);
  EXPECT_EQ(ask("close", 3), 1);
  finish();
}

// The preview carries the status line the recording carries. The line is
// what stays lit while the scene moves: pixels bright in pictures ten frames
// apart. ffmpeg finds it in the lower half of the recorded front picture; the
// front camera's picture fills the portrait panel turned a quarter (its
// left edge at the panel's bottom), so the same place on the panel must
// stay lit too. The scene there never does.
TEST_F(Settings, PreviewShowsTheStatusLineTheRecordingCarries) {
  start({"ZEL_DISPLAY_DUMP=1", "ZEL_FONT_DIR=" ZEL_TEST_FONT_DIR});
  ASSERT_EQ(ask("open", 4), 1);
  ASSERT_EQ(ask("on", 1), 1) << rec->err();
  ASSERT_NO_FATAL_FAILURE(record_briefly());
  finish();
  std::vector<StoredRecord> records = stored();
  ASSERT_FALSE(records.empty()) << rec->err();
  const int w = records[0].channel[0].width, h = records[0].channel[0].height;
  ASSERT_GT(w * h, 0);

  constexpr int kPictures = 4;
  auto lit = [](const std::vector<const uint8_t*>& planes, size_t at) {
    for (const uint8_t* p : planes)
      if (p[at] < 200) return false;
    return true;
  };

  const std::string file = root.dir() + "/front.h264";
  ASSERT_EQ(zeltest::run_tool(card_tool({"export", std::to_string(records[0].zone), records[0].name, "0", file}),
                              {true, zeltest::ToolErr::discard})
                .status,
            0);
  zeltest::ToolResult decoded =
      zeltest::run_tool({"ffmpeg", "-v", "error", "-i", file, "-vf", "select=not(mod(n\\,10)),format=gray", "-vsync",
                         "0", "-frames:v", std::to_string(kPictures), "-f", "rawvideo", "-"},
                        {true, zeltest::ToolErr::discard});
  const size_t plane = static_cast<size_t>(w) * h;
  ASSERT_EQ(decoded.status, 0);
  ASSERT_EQ(decoded.out.size(), kPictures * plane);
  std::vector<const uint8_t*> recorded;
  for (int i = 0; i < kPictures; ++i)
    recorded.push_back(reinterpret_cast<const uint8_t*>(decoded.out.data()) + i * plane);
  int x0 = w, x1 = -1, y0 = h, y1 = -1, in_recording = 0;
  for (int y = h / 2; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (lit(recorded, static_cast<size_t>(y) * w + x)) {
        ++in_recording;
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
  ASSERT_GT(in_recording, 200) << "the recording carries a status line";

  std::ifstream f(root.path("/.board/display/overlay.y4m"), std::ios::binary);
  std::string y4m((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(y4m.cbegin(), y4m.cbegin() + std::min<size_t>(y4m.size(), 64), m,
                                std::regex(R"(^YUV4MPEG2 W(\d+) H(\d+) [^\n]*C444\n)")));
  const int sw = std::stoi(m[1]), sh = std::stoi(m[2]);
  const size_t header = m[0].length(), frame_bytes = 6 + 3u * sw * sh;
  const size_t shown = (y4m.size() - header) / frame_bytes;
  ASSERT_GT(shown, 10u * kPictures);
  std::vector<const uint8_t*> preview;
  for (int i = 1; i <= kPictures; ++i)
    preview.push_back(reinterpret_cast<const uint8_t*>(y4m.data()) + header + (shown - 10 * i) * frame_bytes + 6);
  // Picture point (x, y) lands at (y * sw / h, sh - 1 - x * sh / w).
  const double sx = static_cast<double>(sh) / w, sy = static_cast<double>(sw) / h;
  int in_preview = 0;
  for (int py = static_cast<int>(sh - 1 - x1 * sx) - 3; py <= sh - 1 - x0 * sx + 3; ++py)
    for (int px = static_cast<int>(y0 * sy) - 3; px <= y1 * sy + 3; ++px)
      if (px >= 0 && px < sw && py >= 0 && py < sh) in_preview += lit(preview, static_cast<size_t>(py) * sw + px);
  // Scaled down and smoothed, a stroke keeps part of its lit area.
  EXPECT_GT(in_preview, in_recording * sx * sy / 8) << "the recording's line lies at x " << x0 << ".." << x1 << " y "
                                                    << y0 << ".." << y1 << " with " << in_recording << " pixels lit";
}

// Every size "res" takes records on every configured channel at that size,
// and the store's list entry names it.
class EverySize : public Settings, public ::testing::WithParamInterface<int> {};

TEST_P(EverySize, RecordsOnEveryConfiguredChannelAtTheSizeAsked) {
  const int cameras = GetParam();
  start();
  if (cameras == 1) {
    ASSERT_TRUE(set_block_word(offsetof(ZelCameraStatusBlock, rec_channel_count), 1));
    ASSERT_TRUE(set_block_word(offsetof(ZelCameraStatusBlock, camera_count_override), 1));
  }
  const struct {
    int number, width, height;
  } sizes[] = {{1, 1920, 1080}, {2, 1280, 720}, {3, 720, 480}, {4, 640, 480}, {5, 320, 240}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    for (int cam = 0; cam < cameras; ++cam) tell("res -i" + std::to_string(cam) + " -n" + std::to_string(s.number));
    ASSERT_EQ(ask("on", 1), 1) << rec->err();
    ASSERT_NO_FATAL_FAILURE(record_briefly());
  }
  finish();

  std::vector<StoredRecord> records = stored();
  std::sort(records.begin(), records.end(),
            [](const StoredRecord& a, const StoredRecord& b) { return a.time() < b.time(); });
  ASSERT_EQ(records.size(), std::size(sizes)) << rec->out();
  for (size_t i = 0; i < records.size(); ++i) {
    const StoredRecord& r = records[i];
    for (int ch = 0; ch < 2; ++ch) {
      SCOPED_TRACE(r.name + " channel " + std::to_string(ch));
      if (ch >= cameras) {
        EXPECT_LE(r.channel[ch].pictures, 0) << "a channel that was not configured";
        continue;
      }
      EXPECT_GT(r.channel[ch].pictures, 0);
      EXPECT_EQ(r.channel[ch].width, sizes[i].width);
      EXPECT_EQ(r.channel[ch].height, sizes[i].height);
      EXPECT_EQ(listed_size(r, ch), std::make_pair(sizes[i].width, sizes[i].height)) << "the store's list entry";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cameras, EverySize, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "Camera"; });

}  // namespace
