// Sequences a controller sends around a running recording: off and on again,
// a recording configuration while recording, a format of the card; each at
// the moments that matter (commands back to back, just after a file's roll,
// just after an event's end). Judged by what leaves the recorder: the store
// read back and decoded by ffmpeg, the pictures identified by the numbers
// the emulated camera draws, the snapshot through djpeg, the display dump,
// the replies and the status block.
#include <time.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "tests/recorder_app/recording_journey.h"

namespace {

using namespace std::chrono_literals;
using rectest::StoredRecord;

constexpr int kFps = 30;
// Neighbouring numbers a loaded machine may miss (the sensor keeps its pace
// and loses a frame no buffer waits for); a recorder that drops a stretch
// misses many more.
constexpr int kGapTolerance = 4;

int64_t wall_us() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

enum class Moment { kAtOnce, kAfterRoll, kAfterEventEnd };
struct Spacing {
  const char* name;
  Moment moment;
};
void PrintTo(const Spacing& s, std::ostream* os) { *os << s.name; }

// One channel of a record by the camera's numbers.
struct Numbers {
  int first = -1, last = -1, pictures = 0, unread = 0;
  int widest_gap = 0;   // of numbers the sensor did not tell it lost
  int sensor_lost = 0;  // numbers missing that the sensor told it lost
};
// The numbers of a record; a number missing that the emulated sensor told
// it lost (no buffer was queued for it: the host kept the recorder from
// handing its buffers back in time) is counted apart from the gaps.
Numbers summarise(const std::vector<int>& numbers, const std::set<int>& lost) {
  Numbers n;
  int before = -1;
  for (int x : numbers) {
    ++n.pictures;
    if (x < 0) {
      ++n.unread;
      continue;
    }
    if (n.first < 0) n.first = x;
    int run = 0;
    for (int m = before < 0 ? x : before + 1; m < x; ++m) {
      if (lost.count(m)) {
        ++n.sensor_lost;
        run = 0;
      } else {
        n.widest_gap = std::max(n.widest_gap, ++run);
      }
    }
    before = n.last = x;
  }
  return n;
}

// The frame numbers the emulated sensor of a camera told it lost.
std::set<int> sensor_lost(const std::string& root, int camera) {
  std::set<int> out;
  std::ifstream in(root + "/.board/camera/video" + std::to_string(camera) + ".lost");
  for (int x; in >> x;) out.insert(x);
  return out;
}

class Sequences : public rectest::RecordingJourney, public ::testing::WithParamInterface<Spacing> {
 protected:
  // Continuous recording, then waits for the moment of the spacing; the
  // path that is open then and when it was first seen.
  void reach(Moment moment) {
    ASSERT_EQ(ask("open", 4), 1);
    // A low bit rate keeps the card image small.
    for (const char* line : {"vbitrate -i0 -n2", "vbitrate -i1 -n2"}) ASSERT_EQ(ask(line, 5), 1);
    ASSERT_EQ(ask("on", 1), 1);
    ASSERT_TRUE(record_continuously()) << rec->err();
    watch();
    switch (moment) {
      case Moment::kAtOnce: break;
      case Moment::kAfterRoll: {
        const std::string first = open_path;
        // The 60-second file rolls once its length has passed.
        ASSERT_TRUE(watch_until([&](const std::string& p) { return continuous(p) && p != first; }, 180000))
            << "no roll\n"
            << rec->err();
        break;
      }
      case Moment::kAfterEventEnd:
        std::this_thread::sleep_for(3s);
        ASSERT_EQ(ask("event", 10), 1);
        ASSERT_TRUE(watch_until(in_event, rectest::kAnswerMs));
        ASSERT_TRUE(watch_until([](const std::string& p) { return !in_event(p); }, 45000)) << "the event never ended";
        break;
    }
  }
  // Follows the status block's path until pred holds, noting each file that
  // opens and when.
  template <typename Pred>
  bool watch_until(Pred pred, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      watch();
      if (pred(open_path)) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  void watch() {
    const std::string p = rec_path();
    if (p == open_path) return;
    open_path = p;
    if (!p.empty()) opened[time_of(p)] = wall_us();
  }
  // "/mnt/SD0/INFINITE/REC_20261225_164001_0.mp4": "20261225_164001".
  static std::string time_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || path.size() < slash + 20 ? "" : path.substr(slash + 5, 15);
  }

  // Every record's channels hold consecutive pictures; the record open at
  // the burst holds the pictures up to it.
  void judge_records(const std::vector<StoredRecord>& records, const std::string& open_at_burst, int64_t burst_us) {
    numbers.assign(records.size(), {});
    for (size_t i = 0; i < records.size(); ++i)
      for (int ch = 0; ch < 2; ++ch) {
        const StoredRecord& r = records[i];
        SCOPED_TRACE(r.name + " channel " + std::to_string(ch));
        const Numbers n = summarise(frame_numbers(r, ch), sensor_lost(root.dir(), ch));
        numbers[i][ch] = n;
        const bool at_burst = r.time() == open_at_burst && opened.count(r.time());
        const double open_s = at_burst ? static_cast<double>(burst_us - opened[r.time()]) / 1e6 : 0;
        // A file stopped in its first second may end before the other
        // channel's first key picture.
        if (n.pictures == 0 && at_burst && open_s < 1.5) continue;
        ASSERT_GT(n.pictures, 0);
        EXPECT_LE(n.unread, n.pictures / 50) << "pictures without a readable number";
        EXPECT_LE(n.widest_gap, kGapTolerance)
            << "pictures " << n.first << ".." << n.last << "; besides, the sensor told of " << n.sensor_lost
            << " lost in this record";
        // From the file's first picture to the stop; a second of slack for
        // the path's polling and the stop's way to the sinks.
        if (at_burst) {
          EXPECT_GE(static_cast<double>(n.last - n.first + 1) / kFps, open_s - 1.0)
              << "the pictures before the stop are lost: open " << open_s << " s";
        }
      }
  }

  std::string open_path;
  std::map<std::string, int64_t> opened;  // a file's time string: when it was first seen open
  // By the records' order (a graph started again within the second names
  // its record as the one before: the head file gets a suffix, the store
  // name is the same).
  std::vector<std::array<Numbers, 2>> numbers;
};

// Off and on again: the graph delivers again. The recording started after
// the second on is stored whole, an event then gets its pre-event seconds
// from the buffer, a snapshot is written, the panel shows pictures again,
// and the status block names no file once the recording is stopped.
TEST_P(Sequences, OffAndOnAgainRecordsEventsCapturesAndShows) {
  start({"ZEL_DISPLAY_DUMP=1", "ZEL_FONT_DIR=" ZEL_TEST_FONT_DIR});
  ASSERT_NO_FATAL_FAILURE(reach(GetParam().moment));
  const std::string open_at_burst = time_of(open_path), path_at_burst = open_path;
  const int64_t burst_us = wall_us();
  // Each line as soon as the one before may be taken: the UI refuses "on"
  // until it has heard that the graph is off.
  tell("stop");
  ASSERT_EQ(ask("off", 2), 1);
  EXPECT_EQ(rec_path(), "") << "the status block names the file the stop closed";
  ASSERT_EQ(ask("on", 1), 1);
  tell("autorec");
  const int64_t on_again_us = wall_us();
  ASSERT_TRUE(watch_until(continuous, rectest::kAnswerMs)) << rec->err();
  watch();
  const std::string after_on = time_of(open_path);
  EXPECT_NE(open_path, path_at_burst);
  EXPECT_EQ(recording_type(), 1);
  std::this_thread::sleep_for(3s);

  const std::filesystem::path captures = root.path("/mnt/SD0/CAPTURE");
  ASSERT_EQ(ask("event", 10), 1);
  tell("cap -i0");
  ASSERT_TRUE(watch_until(in_event, rectest::kAnswerMs)) << rec->err();
  EXPECT_EQ(recording_type(), 2);
  const std::string event = time_of(open_path);
  std::string snapshot;
  for (int i = 0; i < 100 && snapshot.empty(); ++i) {
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(captures, ec))
      if (f.path().extension() == ".jpg") snapshot = f.path().string();
    if (snapshot.empty()) std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(3s);
  tell("stop");
  EXPECT_EQ(ask("off", 2), 1);
  EXPECT_EQ(rec_path(), "") << "the status block names a closed file";
  EXPECT_EQ(recording_type(), 0);
  EXPECT_EQ(ask("close", 3), 1);
  finish();

  // The snapshot is a picture of the camera taken after the second on.
  ASSERT_FALSE(snapshot.empty()) << "no snapshot\n" << rec->err();
  const int shot = snapshot_number(snapshot);
  EXPECT_GE(shot, 0) << snapshot;
  EXPECT_LE(shot, static_cast<int>((wall_us() - on_again_us) / 1000000 + 2) * kFps) << "a picture of the first run";

  // The panel shows pictures again after the second on.
  std::ifstream times(root.path("/.board/display/overlay.times"));
  int shown_after = 0;
  for (long long frame, at; times >> frame >> at;) shown_after += at > on_again_us;
  EXPECT_GT(shown_after, 3 * kFps) << "the panel got no picture after the second on";

  std::vector<StoredRecord> records = stored();
  std::string listed;
  for (const StoredRecord& r : records) listed += r.name + "\n";
  SCOPED_TRACE("the store:\n" + listed);
  ASSERT_NO_FATAL_FAILURE(judge_records(records, open_at_burst, burst_us));
  // Newest first: the first continuous record of that time is the one
  // after the second on.
  size_t rec_after = records.size(), evt = records.size();
  for (size_t i = records.size(); i-- > 0;) {
    if (records[i].time() == after_on && !records[i].event()) rec_after = i;
    if (records[i].time() == event && records[i].event()) evt = i;
  }
  ASSERT_LT(rec_after, records.size()) << "nothing recorded after the second on";
  ASSERT_LT(evt, records.size()) << "no event record after the second on";
  for (int ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    const Numbers& before = numbers[rec_after][ch];
    const Numbers& during = numbers[evt][ch];
    // The event begins with pictures the continuous file already has (its
    // pre-event seconds) and goes on past them: nothing between is lost.
    EXPECT_LE(during.first, before.last + 1 + kGapTolerance);
    EXPECT_GT(during.last, before.last + 2 * kFps);
  }
}

// A recording configuration while recording ends the recording (the graph
// is made again with the new settings); the status block says so as soon as
// the change is through, the record holds its pictures up to the change, and
// the next recording runs.
TEST_P(Sequences, RecordingConfigurationWhileRecordingEndsTheRecordingAsTheStatusSays) {
  start();
  ASSERT_NO_FATAL_FAILURE(reach(GetParam().moment));
  const std::string open_at_burst = time_of(open_path), path_at_burst = open_path;
  const int64_t burst_us = wall_us();
  const size_t console_before = rec->err().size();
  tell("rconfig -i1 -n1");  // rear camera: 1280 x 720, 30 fps, 8 Mbit/s, then on
  // The change has no answer. It is through once the graph is built again
  // with it (the cameras opened anew), long before any further command: the
  // recording it ended has left the status block by then. (Just after an
  // event's end the path is empty already, and a recording resumed after
  // the event may be opening while the change is on its way.)
  const auto rebuilt_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(rectest::kAnswerMs);
  while (rec->err().find("cam 1, framerate:", console_before) == std::string::npos &&
         std::chrono::steady_clock::now() < rebuilt_by)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(rec->err().find("cam 1, framerate:", console_before), std::string::npos)
      << "the graph was not built again\n"
      << rec->err().substr(console_before);
  EXPECT_EQ(rec_path(), "") << "the status block names the closed file";
  EXPECT_EQ(recording_type(), 0) << "the status block says a recording runs";
  ASSERT_TRUE(record_continuously()) << rec->err();
  watch();
  const std::string after = time_of(open_path);
  EXPECT_NE(open_path, path_at_burst);
  EXPECT_EQ(recording_type(), 1);
  std::this_thread::sleep_for(3s);
  tell("stop");
  ASSERT_EQ(ask("off", 2), 1);
  ASSERT_EQ(ask("close", 3), 1);
  finish();

  std::vector<StoredRecord> records = stored();
  std::string listed;
  for (const StoredRecord& r : records) listed += r.name + "\n";
  SCOPED_TRACE("the store:\n" + listed);
  ASSERT_NO_FATAL_FAILURE(judge_records(records, open_at_burst, burst_us));
  bool before = false, later = false;
  for (const StoredRecord& r : records) {
    before |= r.time() == open_at_burst;
    later |= r.time() == after;
  }
  // Just after an event's end continuous recording may not have begun again.
  EXPECT_TRUE(before || open_at_burst.empty()) << "the record open at the change";
  EXPECT_TRUE(later) << "the recording after the change";
}

// The format of the card, with the recorder started as its README says
// (from its build folder, the fonts in ./font there). A format whose tool
// fails is reported with its code and leaves the card as it was: mounted,
// its records kept, recording. One that succeeds makes the file system with
// the firmware's tool, empties the store and the folders, and the card
// records again.
class CardFormat : public rectest::RecordingJourney {
 protected:
  void record_briefly() {
    ASSERT_EQ(ask("open", 4), 1);
    ASSERT_EQ(ask("on", 1), 1);
    ASSERT_TRUE(record_continuously()) << rec->err();
    std::this_thread::sleep_for(2s);
    tell("stop");
    ASSERT_EQ(ask("off", 2), 1);
    ASSERT_EQ(ask("close", 3), 1);
  }
  // "format -n0" twice: the first opens the confirmation window.
  void format() {
    tell("format -n0");
    tell("format -n0");
  }
  size_t heads() {
    size_t n = 0;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(root.path("/mnt/SD0/INFINITE"), ec))
      n += f.path().extension() == ".mp4";
    return n;
  }
  std::string commands() { return root.read_file("/.board/commands.log"); }
};

TEST_F(CardFormat, AFailedFormatKeepsTheCardAndAFormatEmptiesIt) {
  start({}, std::filesystem::path(ZEL_RECORDER_PROGRAM).parent_path().string());
  ASSERT_NO_FATAL_FAILURE(record_briefly());
  ASSERT_EQ(stored().size(), 1u);
  ASSERT_EQ(heads(), 2u);

  root.write_file("/.board/command-status", "mkdosfs 1\n");
  format();
  ASSERT_TRUE(rec->wait_error("ZEL Error Message : ZEL_CMD_ERROR_FORMAT_ERROR", rectest::kAnswerMs)) << rec->err();
  EXPECT_EQ(rec->err().find("Camera Format End"), std::string::npos);
  EXPECT_NE(commands().find("./bin/mkdosfs -L ZEL /dev/mmcblk0p1\n"), std::string::npos) << commands();
  EXPECT_EQ(heads(), 2u) << "the folders' files are kept";
  ASSERT_NO_FATAL_FAILURE(record_briefly());
  EXPECT_EQ(stored().size(), 2u) << "the card records on";

  root.write_file("/.board/command-status", "");
  format();
  ASSERT_TRUE(rec->wait_error("Camera Format End", rectest::kAnswerMs)) << rec->err();
  EXPECT_EQ(heads(), 0u);
  EXPECT_TRUE(stored().empty());
  ASSERT_NO_FATAL_FAILURE(record_briefly());
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(heads(), 2u);
  finish();
}

INSTANTIATE_TEST_SUITE_P(Spacings, Sequences,
                         ::testing::Values(Spacing{"AtOnce", Moment::kAtOnce}, Spacing{"AfterRoll", Moment::kAfterRoll},
                                           Spacing{"AfterEventEnd", Moment::kAfterEventEnd}),
                         [](const ::testing::TestParamInfo<Spacing>& i) { return i.param.name; });

}  // namespace
