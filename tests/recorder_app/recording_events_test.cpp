// Events close together, driven as the controller does: continuous
// recording, then events each started a few seconds after the one before
// ended. Every event ends after its post-event seconds, its record holds its
// pre-event and post-event seconds, and continuous recording follows the
// last one. The judge is the store read back and decoded by ffprobe.
#include <chrono>
#include <thread>

#include "tests/recorder_app/recording_journey.h"

namespace {

using namespace std::chrono_literals;
using rectest::StoredRecord;

constexpr int kFps = 30;           // the cameras' default rate
constexpr int kEventSeconds = 20;  // pre-event 10 s + post-event 10 s
constexpr auto kAfterLast = 6s;    // continuous recording after the last event

struct Spacing {
  const char* name;
  // Seconds from the end of one event to the start of the next.
  std::vector<double> gaps;
};
void PrintTo(const Spacing& s, std::ostream* os) { *os << s.name; }

class EventsCloseTogether : public rectest::RecordingJourney, public ::testing::WithParamInterface<Spacing> {};

TEST_P(EventsCloseTogether, EachEndsAtItsTimeAndContinuousRecordingFollows) {
  const std::vector<double>& gaps = GetParam().gaps;
  start();
  ASSERT_EQ(ask("open", 4), 1);
  // A low bit rate keeps the card image small; the pre-event queue is sized
  // from it, so it fills in the same seconds.
  for (const char* line : {"vbitrate -i0 -n2", "vbitrate -i1 -n2"}) ASSERT_EQ(ask(line, 5), 1);
  ASSERT_EQ(ask("on", 1), 1);
  ASSERT_TRUE(record_continuously()) << rec->err();
  std::this_thread::sleep_for(11s);  // a full pre-event buffer for the first event

  for (size_t e = 0; e <= gaps.size(); ++e) {
    SCOPED_TRACE("event " + std::to_string(e + 1));
    if (e > 0) std::this_thread::sleep_for(std::chrono::duration<double>(gaps[e - 1]));
    ASSERT_EQ(ask("event", 10), 1);
    ASSERT_TRUE(wait_path(in_event, rectest::kAnswerMs)) << rec->err();
    // Post-event seconds plus at most the pre-event seconds of extension;
    // the rest is a loaded machine's slack.
    ASSERT_TRUE(wait_path([](const std::string& p) { return !in_event(p); }, 45000)) << "the event never ended\n"
                                                                                     << rec->err();
    ASSERT_TRUE(wait_path(continuous, rectest::kAnswerMs)) << "no continuous recording after the event";
  }
  std::this_thread::sleep_for(kAfterLast);
  // "off" waits for the files that the stop closes.
  tell("stop");
  ASSERT_EQ(ask("off", 2), 1);
  ASSERT_EQ(ask("close", 3), 1);
  finish();

  std::vector<StoredRecord> records = stored();
  std::vector<StoredRecord> events;
  for (const StoredRecord& r : records)
    if (r.event()) events.push_back(r);
  std::string listed;
  for (const StoredRecord& r : records)
    listed += r.name + " " + std::to_string(r.channel[0].pictures) + "/" + std::to_string(r.channel[1].pictures) + "\n";
  SCOPED_TRACE("the store:\n" + listed);
  ASSERT_EQ(events.size(), gaps.size() + 1);
  for (const StoredRecord& r : events) {
    for (int ch = 0; ch < 2; ++ch) {
      SCOPED_TRACE(r.name + " channel " + std::to_string(ch));
      // The whole pre-event and post-event span (an event close to the one
      // before is extended to it), ended at a key frame; a loaded machine
      // may lose many pictures (the cameras keep wall-clock pace), never
      // add any.
      EXPECT_LE(r.channel[ch].pictures, (kEventSeconds + 1) * kFps + kFps / 2);
      EXPECT_GE(r.channel[ch].pictures, kEventSeconds * kFps / 4);
    }
  }
  // The newest continuous record follows the last event (it begins where
  // the event stopped continuous recording) and holds pictures up to the
  // stop on both channels.
  const StoredRecord* last = nullptr;
  for (const StoredRecord& r : records)
    if (!r.event() && (!last || r.time() > last->time())) last = &r;
  ASSERT_NE(last, nullptr);
  for (const StoredRecord& r : events) EXPECT_GE(last->time(), r.time()) << last->name << " before " << r.name;
  for (int ch = 0; ch < 2; ++ch)
    EXPECT_GE(last->channel[ch].pictures, static_cast<int>(kAfterLast / 1s) * kFps / 2) << last->name << " " << ch;
}

// An event stopped right after its answer, while its pre-event seconds are
// still on their way to the card: they were captured before the stop and
// are kept, in order, nothing twice.
class EventStoppedAtOnce : public rectest::RecordingJourney {};

TEST_F(EventStoppedAtOnce, KeepsThePreEventSecondsItHad) {
  start();
  ASSERT_EQ(ask("open", 4), 1);
  for (const char* line : {"vbitrate -i0 -n2", "vbitrate -i1 -n2"}) ASSERT_EQ(ask(line, 5), 1);
  ASSERT_EQ(ask("on", 1), 1);
  ASSERT_TRUE(record_continuously()) << rec->err();
  std::this_thread::sleep_for(12s);  // a full pre-event buffer
  ASSERT_EQ(ask("event", 10), 1);
  tell("stop");
  ASSERT_EQ(ask("off", 2), 1);
  ASSERT_EQ(ask("close", 3), 1);
  finish();

  const StoredRecord* event = nullptr;
  std::vector<StoredRecord> records = stored();
  for (const StoredRecord& r : records)
    if (r.event()) event = &r;
  ASSERT_NE(event, nullptr);
  for (int ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE(event->name + " channel " + std::to_string(ch));
    std::vector<int> numbers = frame_numbers(*event, ch);
    // The pre-event seconds from their first key frame on; a loaded machine
    // may lose some pictures at the cameras, never most of them.
    EXPECT_GE(static_cast<int>(numbers.size()), 7 * kFps);
    // In order, nothing twice; at this low bit rate the drawn number of a
    // busy picture may blur past reading now and then, as in the other
    // journeys.
    int unread = 0, before = -1;
    for (size_t i = 0; i < numbers.size(); ++i) {
      if (numbers[i] < 0) {
        ++unread;
        continue;
      }
      ASSERT_GT(numbers[i], before) << i;
      before = numbers[i];
    }
    EXPECT_LE(unread, static_cast<int>(numbers.size()) / 50) << "pictures without a readable number";
  }
}

INSTANTIATE_TEST_SUITE_P(Spacings, EventsCloseTogether,
                         ::testing::Values(Spacing{"Two_3s", {3.4}}, Spacing{"Three_0s_8s", {0, 8}},
                                           Spacing{"Four_15s_1s_5s", {15, 1, 5}}),
                         [](const ::testing::TestParamInfo<Spacing>& i) { return i.param.name; });

}  // namespace
