// Sequences a controller sends that end one recording and begin the next at
// the moment the recorder is changing files: a stop while the continuous
// file's roll is due, an event the moment the previous event's file closed.
// Both cameras record small pictures at ten a second, so a second's pictures
// are ten frame numbers. The judges are the card read back: the pictures of
// each record decoded by ffmpeg and identified by the frame numbers the
// emulated cameras draw into them, the store's list entries and the GOPs on
// the card.
#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "tests/recorder_app/stored_pictures.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using rectest::StoredRecord;

constexpr int kFps = 10;
// The sensors run at thirty frames a second and the camera source keeps
// every third: consecutive pictures are three frame numbers apart.
constexpr int kStep = 3;
constexpr int kFileSeconds = 60;  // the shortest file length the recorder takes
constexpr int kPreEvent = 10, kPostEvent = 10;
// The player's GOP buffer: a GOP larger than it does not play.
constexpr uint32_t kReaderGop = 0x400000;

struct Channel {
  std::vector<int> numbers;  // frame numbers in stored order
  int entry_frames = -1;     // what the list entry says
  int first() const { return numbers.empty() ? -1 : numbers.front(); }
  int last() const { return numbers.empty() ? -1 : numbers.back(); }
};
struct Record {
  StoredRecord stored;
  double listed_seconds = -1;  // the store list's duration
  double listed_bytes = -1;
  Channel channel[2];
  std::vector<rectest::StoredGop> gops;
};

class Sequences : public rectest::RecordingJourney {
 protected:
  // The recorder with both cameras at 320 x 240 and ten pictures a second,
  // the graph running.
  void start_small() {
    ASSERT_NO_FATAL_FAILURE(start());
    for (const char* line : {"res -i0 -n5", "res -i1 -n5"}) tell(line);  // not answered
    for (const char* line : {"fps -i0 -n10", "fps -i1 -n10"}) ASSERT_EQ(ask(line, 13), 1);
    ASSERT_EQ(ask("open", 4), 1);
    ASSERT_EQ(ask("on", 1), 1);
  }
  // "autorec" sent early in a second, so that the second the recorder takes
  // as the recording's start is the one it was sent in; that second. The
  // recording has begun once the status block names a continuous file other
  // than the one before.
  Clock::time_point record_at_second_start(const std::string& before = "") {
    for (;;) {
      const auto now = Clock::now();
      const auto into = now - std::chrono::floor<std::chrono::seconds>(now);
      if (into >= 50ms && into < 250ms) break;
      std::this_thread::sleep_for(10ms);
    }
    const auto second = std::chrono::floor<std::chrono::seconds>(Clock::now());
    if (before.empty()) {
      EXPECT_TRUE(record_continuously()) << rec->err();
    } else {
      tell("autorec");
      EXPECT_TRUE(wait_path([&](const std::string& p) { return continuous(p) && p != before; }, rectest::kAnswerMs))
          << rec->err();
    }
    return second;
  }
  void end_recorder() {
    tell("stop");  // "off" waits for the files the stop closes
    ASSERT_EQ(ask("off", 2), 1);
    ASSERT_EQ(ask("close", 3), 1);
    ASSERT_NO_FATAL_FAILURE(finish());
  }

  // Every record of the card, each channel's pictures identified, in the
  // order they were recorded (by channel 0's first frame number).
  std::vector<Record> records() {
    std::map<std::string, std::pair<double, double>> listed;
    const zeltest::ToolResult list = zeltest::run_tool(card_tool({"list"}), {true, zeltest::ToolErr::discard});
    const std::regex line(R"(zone [0-3] (\S+\.qrx) (\d+) s (\d+) bytes)");
    for (auto it = std::sregex_iterator(list.out.begin(), list.out.end(), line); it != std::sregex_iterator(); ++it)
      listed[(*it)[1]] = {std::stod((*it)[2]), std::stod((*it)[3])};
    std::vector<Record> out;
    for (const StoredRecord& s : stored()) {
      Record r;
      r.stored = s;
      if (listed.count(s.name)) std::tie(r.listed_seconds, r.listed_bytes) = listed[s.name];
      qrx::QrxListEntry entry{};
      QRX_SetReadOnly(1);
      const bool found = QRX_AllocBuffers() == 1 && j_FindFileEntry(s.zone, s.name.c_str(), &entry) == 1;
      QRX_FreeBuffer();
      for (int ch = 0; ch < 2; ++ch) {
        const std::string file = root.dir() + "/" + s.name + "_" + std::to_string(ch) + ".numbers.h264";
        if (zeltest::run_tool(card_tool({"export", std::to_string(s.zone), s.name, std::to_string(ch), file}),
                              {true, zeltest::ToolErr::discard})
                .status == 0)
          r.channel[ch].numbers = rectest::StampedNumbers(file);
        std::remove(file.c_str());
        if (found) r.channel[ch].entry_frames = entry.frames[ch];
      }
      r.gops = rectest::Gops(s);
      out.push_back(r);
    }
    std::sort(out.begin(), out.end(),
              [](const Record& a, const Record& b) { return a.channel[0].first() < b.channel[0].first(); });
    return out;
  }

  static std::string describe(const std::vector<Record>& rs) {
    std::string text;
    for (const Record& r : rs) {
      text += r.stored.name + " listed " + std::to_string(r.listed_seconds) + " s " + std::to_string(r.listed_bytes) +
              " bytes";
      for (int ch = 0; ch < 2; ++ch)
        text += "  ch" + std::to_string(ch) + " " + std::to_string(r.channel[ch].first()) + ".." +
                std::to_string(r.channel[ch].last()) + " (" + std::to_string(r.channel[ch].numbers.size()) +
                " pictures, entry " + std::to_string(r.channel[ch].entry_frames) + ")";
      text += "\n";
    }
    return text;
  }

  // What every record must be: both channels play whole, picture for picture
  // as the list entry counts them, in the order the cameras took them; its
  // listed length is the length of its pictures; and each GOP fits the
  // reader's buffer and holds no more than a GOP's time of either channel
  // (plus the lag of channel 1 behind channel 0 at a file change).
  // At 1 Mbit/s and 1280 x 720 the drawn digits blur past reading: only the
  // first numbered channels are judged by their numbers.
  static void expect_sound(const Record& r, int fps = kFps, int numbered = 2) {
    SCOPED_TRACE(r.stored.name);
    for (int ch = 0; ch < 2; ++ch) {
      SCOPED_TRACE("channel " + std::to_string(ch));
      const Channel& c = r.channel[ch];
      ASSERT_FALSE(c.numbers.empty());
      EXPECT_EQ(static_cast<int>(c.numbers.size()), c.entry_frames) << "the chain holds other pictures than the entry";
      EXPECT_EQ(r.stored.channel[ch].pictures, static_cast<int>(c.numbers.size()));
      for (size_t i = 1; ch < numbered && i < c.numbers.size(); ++i) {
        ASSERT_GE(c.numbers[i - 1], 0) << "picture " << i - 1 << " unreadable";
        ASSERT_GT(c.numbers[i], c.numbers[i - 1]) << "at picture " << i;
      }
    }
    // The frame numbers count the sensor's thirty frames a second.
    EXPECT_NEAR(r.listed_seconds, (r.channel[0].last() - r.channel[0].first()) / 30.0, 2.0);
    std::string gops;
    for (const rectest::StoredGop& g : r.gops)
      gops += std::to_string(g.pictures[0]) + "/" + std::to_string(g.pictures[1]) + " ";
    SCOPED_TRACE("pictures of the GOPs by channel: " + gops);
    for (size_t g = 0; g < r.gops.size(); ++g) {
      EXPECT_LE(r.gops[g].bytes + 48, kReaderGop) << "GOP " << g;
      for (int ch = 0; ch < 2; ++ch)
        EXPECT_LE(r.gops[g].pictures[ch], 2 * fps + fps / 2) << "GOP " << g << " channel " << ch;
    }
  }
};

// ---- A stop while the roll is due ------------------------------------------------

class StopAtTheRoll : public Sequences, public ::testing::WithParamInterface<int> {};

// The stop lands after the roll time at the given milliseconds, that is
// before, at or after the key picture that rolls the file (where the stop
// lands within the recording's second is the machine's; each case stands
// wherever it lands). The recording ends at the stop on both channels and
// leaves no roll behind: the next recording rolls at its own time into files
// named after its start.
TEST_P(StopAtTheRoll, EndsTheRecordingWholeAndTheNextRollsAtItsOwnTime) {
  const auto after_roll = std::chrono::milliseconds(GetParam());
  ASSERT_NO_FATAL_FAILURE(start_small());
  const auto first = record_at_second_start();
  std::this_thread::sleep_until(first + std::chrono::seconds(kFileSeconds) + after_roll);
  const std::string rolling = rec_path();
  tell("stop");
  // The recorder takes the commands in turn: the next recording starts
  // once the stop has closed the files.
  const auto second = record_at_second_start(rolling);
  std::this_thread::sleep_until(second + std::chrono::seconds(kFileSeconds) + 3s);
  ASSERT_NO_FATAL_FAILURE(end_recorder());

  const std::vector<Record> rs = records();
  SCOPED_TRACE("the store:\n" + describe(rs));
  for (const Record& r : rs) ASSERT_NO_FATAL_FAILURE(expect_sound(r));
  // Each recording: its first file, maybe the few pictures after its roll;
  // the second one rolled.
  ASSERT_GE(rs.size(), 3u);
  ASSERT_LE(rs.size(), 4u);
  // Files named in the order recorded.
  for (size_t i = 1; i < rs.size(); ++i) EXPECT_LE(rs[i - 1].stored.time(), rs[i].stored.time());
  // Records of one recording follow picture for picture on both channels;
  // the stopped recording holds its pictures up to the stop.
  const auto picture_after = [](const Record& a, const Record& b, int ch) {
    return b.channel[ch].first() == a.channel[ch].last() + kStep;
  };
  const size_t second_first = rs.size() - 2;
  for (int ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    for (size_t i = 1; i < rs.size(); ++i)
      if (i != second_first) {
        EXPECT_TRUE(picture_after(rs[i - 1], rs[i], ch)) << "pictures lost between " << i - 1 << " and " << i;
      }
    EXPECT_GT(rs[second_first].channel[ch].first(), rs[second_first - 1].channel[ch].last());
  }
  // The stopped recording's two channels end together (neither left behind
  // in a record of its own or behind the other's end).
  for (size_t i = 0; i < second_first; ++i)
    EXPECT_NEAR(rs[i].channel[0].numbers.size(), rs[i].channel[1].numbers.size(), 1.5 * kFps) << rs[i].stored.name;
}

INSTANTIATE_TEST_SUITE_P(AfterTheRollTime, StopAtTheRoll, ::testing::Values(0, 250, 500, 750),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "ms"; });

// ---- An event the moment the previous one ended --------------------------------

class EventAfterAnEvent : public Sequences, public ::testing::WithParamInterface<int> {};

// The second event comes the given milliseconds after the first event's
// file closed. It begins its pre-event seconds back, from the buffer, like
// any other: the two records overlap, no picture between them is lost, and
// continuous recording takes up where the second one ended.
TEST_P(EventAfterAnEvent, GetsItsPreEventSecondsAndNoPictureIsLost) {
  const auto gap = std::chrono::milliseconds(GetParam());
  ASSERT_NO_FATAL_FAILURE(start_small());
  record_at_second_start();
  std::this_thread::sleep_for(std::chrono::seconds(kPreEvent + 1));  // a full pre-event buffer
  for (int e = 0; e < 2; ++e) {
    SCOPED_TRACE("event " + std::to_string(e + 1));
    ASSERT_EQ(ask("event", 10), 1);
    ASSERT_TRUE(wait_path(in_event, rectest::kAnswerMs)) << rec->err();
    ASSERT_TRUE(wait_path([](const std::string& p) { return !in_event(p); }, 45000)) << "the event never ended";
    if (e == 0) std::this_thread::sleep_for(gap);
  }
  ASSERT_TRUE(wait_path(continuous, rectest::kAnswerMs)) << "no continuous recording after the events";
  std::this_thread::sleep_for(3s);
  ASSERT_NO_FATAL_FAILURE(end_recorder());

  const std::vector<Record> rs = records();
  SCOPED_TRACE("the store:\n" + describe(rs));
  for (const Record& r : rs) ASSERT_NO_FATAL_FAILURE(expect_sound(r));
  std::vector<const Record*> events;
  const Record* after = nullptr;
  for (const Record& r : rs) {
    if (r.stored.event())
      events.push_back(&r);
    else if (events.size() == 2 && !after)
      after = &r;
  }
  ASSERT_EQ(events.size(), 2u);
  ASSERT_NE(after, nullptr);
  for (int ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    const Channel &one = events[0]->channel[ch], &two = events[1]->channel[ch];
    // Both hold their pre-event and post-event seconds.
    for (const Channel* c : {&one, &two})
      EXPECT_GE(static_cast<int>(c->numbers.size()), (kPreEvent + kPostEvent - 1) * kFps);
    // The second's pre-event seconds reach back into the first: the buffer
    // outlived the first's close. How far back depends on how long the card
    // took to close the first (a busy card takes seconds); that the second
    // holds all its pre-event seconds is the count above.
    EXPECT_LE(two.first(), one.last());
    // Continuous recording after the second event loses none of its pictures.
    EXPECT_LE(after->channel[ch].first(), two.last() + kStep);
  }
}

INSTANTIATE_TEST_SUITE_P(AfterTheClose, EventAfterAnEvent, ::testing::Values(0, 200, 500),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "ms"; });

}  // namespace

namespace {

// ---- An event on a card whose event zone is small --------------------------------

class EventInASmallZone : public Sequences {};

// The test card's event zone holds about 10 MB: an event of both cameras
// at 1280 x 720, at 2 and 1 Mbit/s, fills about four fifths of it. The event stays one record
// holding its pre-event and post-event seconds on both channels, not
// pieces that the store ended early and the next one overwrote.
TEST_F(EventInASmallZone, StaysOneRecordWhenTheZoneHoldsIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(ask("open", 4), 1);
  for (const char* line : {"vbitrate -i0 -n2", "vbitrate -i1 -n1"}) ASSERT_EQ(ask(line, 5), 1);
  ASSERT_EQ(ask("on", 1), 1);
  ASSERT_TRUE(record_continuously()) << rec->err();
  std::this_thread::sleep_for(std::chrono::seconds(kPreEvent + 1));
  ASSERT_EQ(ask("event", 10), 1);
  ASSERT_TRUE(wait_path(in_event, rectest::kAnswerMs)) << rec->err();
  ASSERT_TRUE(wait_path([](const std::string& p) { return !in_event(p); }, 45000)) << "the event never ended";
  ASSERT_TRUE(wait_path(continuous, rectest::kAnswerMs));
  ASSERT_NO_FATAL_FAILURE(end_recorder());

  const std::vector<Record> rs = records();
  SCOPED_TRACE("the store:\n" + describe(rs));
  std::vector<const Record*> events;
  for (const Record& r : rs) {
    if (r.stored.event()) events.push_back(&r);
  }
  ASSERT_EQ(events.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(expect_sound(*events[0], 30, 1));
  // Its pre-event and post-event seconds by the cameras' frame numbers (thirty a second).
  const Channel& front = events[0]->channel[0];
  EXPECT_GE(front.last() - front.first(), (kPreEvent + kPostEvent - 1) * 30);
  // Channel 1 as many seconds: its pictures as many as channel 0's, give or
  // take a GOP at each end.
  EXPECT_NEAR(events[0]->channel[1].numbers.size(), front.numbers.size(), 2 * 30);
}

}  // namespace
