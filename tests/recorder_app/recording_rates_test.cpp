// The frame rate a camera is asked for is the rate it records at: the
// pictures in the store, the head file's stream rate and the store's list
// entry agree with the setting. The judges are the store read back and
// decoded by ffprobe, and ffprobe on the head files.
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "media/record/qrx/qrx.h"
#include "platform/zel_error_codes.h"
#include "tests/recorder_app/recording_journey.h"

namespace {

using namespace std::chrono_literals;
using rectest::StoredRecord;

class Rates : public rectest::RecordingJourney {
 protected:
  // The stream rate ffprobe reads from a head file ("30/1").
  static std::string head_rate(const std::filesystem::path& file) {
    zeltest::ToolResult probe =
        zeltest::run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=r_frame_rate",
                           "-of", "default=noprint_wrappers=1:nokey=1", file.string()},
                          {true, zeltest::ToolErr::discard});
    std::string rate = probe.out;
    while (!rate.empty() && (rate.back() == '\n' || rate.back() == '\r')) rate.pop_back();
    return rate;
  }
  static int listed_rate(const StoredRecord& r, int ch) {
    qrx::QrxListEntry entry{};
    QRX_SetReadOnly(1);
    const bool found = QRX_AllocBuffers() == 1 && j_FindFileEntry(r.zone, r.name.c_str(), &entry) == 1;
    QRX_FreeBuffer();
    return found ? entry.frame_rate[ch] : -1;
  }
};

// The rear camera's quality row 4 asks for 20 pictures a second while the
// front camera keeps 30: over the same seconds the rear channel holds two
// pictures for every three of the front's.
TEST_F(Rates, ACameraAskedForTwentyPicturesASecondRecordsTwenty) {
  start();
  ASSERT_EQ(ask("open", 4), 1);
  tell("rconfig -i1 -n4");  // rear camera: 1280 x 720, 20 fps, then on
  ASSERT_EQ(ask("on", 1), static_cast<int32_t>(ZEL_CMD_ERROR_SAME_STATE)) << "the graph runs";
  ASSERT_TRUE(record_continuously()) << rec->err();
  const std::string path = rec_path();
  std::this_thread::sleep_for(6s);
  tell("stop");
  ASSERT_EQ(ask("off", 2), 1);
  ASSERT_EQ(ask("close", 3), 1);
  finish();

  std::vector<StoredRecord> records = stored();
  ASSERT_EQ(records.size(), 1u) << rec->out();
  const StoredRecord& r = records.front();
  ASSERT_GT(r.channel[0].pictures, 90) << rec->err();
  const double ratio = static_cast<double>(r.channel[1].pictures) / r.channel[0].pictures;
  EXPECT_NEAR(ratio, 20.0 / 30.0, 0.06) << r.channel[0].pictures << " front, " << r.channel[1].pictures << " rear";
  EXPECT_EQ(listed_rate(r, 0), 30);
  EXPECT_EQ(listed_rate(r, 1), 20);

  // The head files beside the recording path: "..._0.mp4" and "..._1.mp4".
  ASSERT_GE(path.size(), 6u);
  const std::string stem = path.substr(0, path.size() - 6);
  EXPECT_EQ(head_rate(root.path(stem + "_0.mp4")), "30/1");
  EXPECT_EQ(head_rate(root.path(stem + "_1.mp4")), "20/1");
}

}  // namespace
