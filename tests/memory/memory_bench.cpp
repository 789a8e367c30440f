// A long drive, for its memory: the recorder records both cameras at
// 1280 x 720, 30 pictures a second, for the seconds asked (default 30 min),
// with an event every 5 min, and then the player plays short recordings of the recorder one after
// another (default 100 plays), each on a fresh emulated board, both driven
// through their controller queues as the controller drives them. It prints
// the recorder's resident memory every 10 s and the player's after every
// play, then what a person judges: the recorder's at the end against its
// figures at 2 and 10 min, the player's after the last play against its figure after
// 5 plays, and the peak of each.
//
//   memory_bench [record-seconds] [plays]     (0 leaves that part out)
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "tests/memory/memory_run.h"
#include "tests/player_client/player_program.h"
#include "tests/support/board_root.h"

namespace {

double mb(long kb) { return kb / 1024.0; }

// The kernel brings its peak figure up to date only now and then (at an
// unmap, at the exit): the larger of it and the highest figure sampled.
long peak_kb(pid_t pid, long sampled) { return std::max(memtest::peak_rss_kb(pid), sampled); }

__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
  fflush(stdout);
}

bool record(int seconds) {
  zeltest::ScopedBoardRoot root;
  memtest::Recorder rec(root.dir());
  if (!rec.ok() || !rec.start_recording()) {
    fprintf(stderr, "recorder: %s\n", rec.failure().c_str());
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  long at_2min = -1, at_10min = -1, last = -1, highest = -1;
  say("recorder: RSS every 10 s of recording (2 x 1280x720 at 30 pictures/s, an event every 5 min)\n");
  for (int s = 10; s <= seconds; s += 10) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    last = memtest::rss_kb(rec.pid());
    if (last < 0) {
      fprintf(stderr, "recorder: ended after %d s\n", s);
      return false;
    }
    if (s % 300 == 150 && !rec.event()) fprintf(stderr, "recorder: the event at %d s was not answered\n", s);
    if (s == 120) at_2min = last;
    if (s == 600) at_10min = last;
    highest = std::max(highest, last);
    say("recorder %5d s  RSS %7.1f MB\n", s, mb(last));
  }
  const long peak = peak_kb(rec.pid(), highest);
  const bool ended = rec.stop_recording() && rec.end();
  if (at_2min > 0)
    say("recorder: RSS %.1f MB at 2 min, %.1f MB at %d s (%+.1f %%); peak %.1f MB\n", mb(at_2min), mb(last), seconds,
        100.0 * (last - at_2min) / at_2min, mb(peak));
  else
    say("recorder: RSS %.1f MB at %d s; peak %.1f MB\n", mb(last), seconds, mb(peak));
  if (at_10min > 0)
    say("recorder: RSS %.1f MB at 10 min, %.1f MB at %d s (%+.1f %%)\n", mb(at_10min), mb(last), seconds,
        100.0 * (last - at_10min) / at_10min);
  if (!ended) fprintf(stderr, "recorder: %s\n", rec.failure().c_str());
  return ended;
}

bool play(int plays) {
  zeltest::ScopedBoardRoot root;
  {
    // Three recordings of 6 s, both channels: six head files to play.
    memtest::Recorder rec(root.dir());
    bool ok = rec.ok();
    for (int i = 0; ok && i < 3; ++i) {
      ok = rec.start_recording();
      std::this_thread::sleep_for(std::chrono::seconds(6));
      ok = ok && rec.stop_recording();
    }
    if (!ok || !rec.end()) {
      fprintf(stderr, "recorder: %s\n", rec.failure().c_str());
      return false;
    }
  }
  const std::vector<std::string> heads = memtest::head_files(root.dir());
  if (heads.empty()) {
    fprintf(stderr, "player: the recorder wrote no head file\n");
    return false;
  }
  playertest::Player p(root.dir());
  if (!p.ready()) {
    fprintf(stderr, "player: not ready\n%s\n", p.log().c_str());
    return false;
  }
  say("player: RSS after each play (%zu recordings of 6 s in turn)\n", heads.size());
  long after_5 = -1, last = -1, highest = -1;
  for (int i = 1; i <= plays; ++i) {
    const std::string& head = heads[(i - 1) % heads.size()];
    if (!p.set_player_channel(head.ends_with("_1.mp4") ? 1 : 0) || !p.send("play -f" + head) || !p.wait_eos(60000)) {
      fprintf(stderr, "player: play %d of %s did not reach its end\n%s\n", i, head.c_str(), p.log().c_str());
      return false;
    }
    last = memtest::rss_kb(p.pid());
    if (i == 5) after_5 = last;
    highest = std::max(highest, last);
    say("player %4d plays  RSS %7.1f MB\n", i, mb(last));
  }
  const long peak = peak_kb(p.pid(), highest);
  if (after_5 > 0)
    say("player: RSS %.1f MB after 5 plays, %.1f MB after %d (%+.1f %%); peak %.1f MB\n", mb(after_5), mb(last), plays,
        100.0 * (last - after_5) / after_5, mb(peak));
  else
    say("player: RSS %.1f MB after %d plays; peak %.1f MB\n", mb(last), plays, mb(peak));
  return p.exit_cleanly() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 1800;
  const int plays = argc > 2 ? atoi(argv[2]) : 100;
  bool ok = true;
  if (seconds > 0) ok = record(seconds) && ok;
  if (plays > 0) ok = play(plays) && ok;
  return ok ? 0 : 1;
}
