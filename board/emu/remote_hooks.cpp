// Test hooks for a program run as a process of its own: with the setting
// ZEL_BOARD_HOOKS on, a thread of the program follows the root's
// .board/hooks, one hook a line, and applies each new line to the devices of
// this process as a test in the same process would through the registry.
// After each line it appends the line's number to .board/hooks.done, so
// the test knows when the board has done it.
//
//   impact          the G-sensor's next sample is a shock above any threshold
//   gps-lose        the GPS receiver loses its fix (its sentences say so)
//   gps-regain      and finds it again
//   gps-plug        the GPS module is attached (its attribute and uevent)
//   gps-unplug      and taken away: the receiver falls silent
//   card-eject      the card leaves the slot (unmounted, with its uevent)
//   card-insert     a card goes in (mounted, with its uevent)
//   card-hold       writes to the card stay pending until a sync, as in the
//                   page cache and the card's controller
//   power-cut SEED  the power goes: the pending sectors are written, torn or
//                   lost as the seed draws, and every transfer fails after
//
// The lines present when the program first opens a device are applied before
// that open goes on, so a hold asked for at the start covers every write.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "board/board.h"
#include "board/emu/attach.h"
#include "board/emu/device.h"
#include "board/emu/gps_receiver.h"
#include "board/emu/gsensor.h"
#include "board/emu/mmc_card.h"
#include "board/emu/storage.h"

namespace board::emu {

namespace {

constexpr auto kFollowPeriod = std::chrono::milliseconds(10);

void apply(const std::string& line) {
  char word[32] = {0};
  unsigned long long arg = 0;
  int fields = sscanf(line.c_str(), "%31s %llu", word, &arg);
  if (fields < 1) return;
  const std::string hook = word;
  if (hook == "impact") {
    if (auto g = device<GSensor>("/dev/sensor")) g->set_impact(std::chrono::milliseconds(0));
  } else if (hook == "gps-lose" || hook == "gps-regain") {
    if (auto gps = device<GpsReceiver>("/dev/ttyZEL1")) {
      if (hook == "gps-lose")
        gps->lose_fix();
      else
        gps->regain_fix();
    }
  } else if (hook == "gps-plug" || hook == "gps-unplug") {
    const bool on = hook == "gps-plug";
    if (auto gps = device<GpsReceiver>("/dev/ttyZEL1")) gps->set_present(on);
    set_gps_attached(on);
  } else if (hook == "card-eject" || hook == "card-insert") {
    if (auto s = device<Storage>("/proc/mounts")) {
      if (hook == "card-eject")
        s->eject_card();
      else
        s->insert_card();
    }
  } else if (hook == "card-hold") {
    if (auto card = device<MmcCard>("/dev/mmcblk0")) card->hold_unsynced(true);
  } else if (hook == "power-cut") {
    if (auto card = device<MmcCard>("/dev/mmcblk0")) {
      CutPattern p;
      p.seed = arg;
      card->cut_power(p);
    }
  } else {
    fprintf(stderr, "board: unknown hook \"%s\"\n", line.c_str());
  }
}

// Applies the lines after the first done ones; the count done so far. The
// files are reached by their real paths, found once: an open through the
// board would come back here, and the board's root is gone while the
// process exits around the thread.
size_t follow(const std::string& hooks, const std::string& acks, size_t done) {
  FILE* f = ::fopen(hooks.c_str(), "r");
  if (!f) return done;
  char buf[256];
  size_t n = 0;
  while (fgets(buf, sizeof buf, f)) {
    size_t len = strlen(buf);
    if (len == 0 || buf[len - 1] != '\n') break;  // a line still being written
    if (++n <= done) continue;
    buf[len - 1] = '\0';
    apply(buf);
    if (FILE* out = ::fopen(acks.c_str(), "a")) {
      fprintf(out, "%zu\n", n);
      fclose(out);
    }
    done = n;
  }
  fclose(f);
  return done;
}

}  // namespace

void start_remote_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* env = getenv("ZEL_BOARD_HOOKS");
    if (!env || !*env || strcmp(env, "0") == 0) return;
    std::string hooks = board_path("/.board/hooks"), acks = board_path("/.board/hooks.done");
    size_t done = follow(hooks, acks, 0);
    // Detached: the devices live as long as the process, and so may it.
    std::thread([hooks, acks, done]() mutable {
      for (;;) {
        std::this_thread::sleep_for(kFollowPeriod);
        done = follow(hooks, acks, done);
      }
    }).detach();
  });
}

}  // namespace board::emu
