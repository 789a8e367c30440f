/*
 * Picks a hardware test by the first command-line argument and runs it, and holds the helpers the
 * tests share. zelbox_main looks the name up in the command table, restarts getopt and passes the
 * handler the remaining arguments; without a match it prints the table's names. The pause length,
 * loop limit and frame count are process-wide atomics behind setters that clamp their input.
 */
#include <getopt.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/zel_time.h"
#include "recorder/app/fwupdate/zel_fw_rom.h"
#include "tools/zelbox/zelbox.h"

// zelbox_main and zelbox_print_param_list both stop at the null name, so it must stay last.
const zelbox_command zelbox_commands[] = {
    {"spitest", spitest},
    {"uarttest", uarttest},
    {"eventtest", eventtest},
    {"rtctest", rtctest},
    {"wdttest", wdttest},
    {"getidtest", getidtest},
    {"tsiftest", tsiftest},
    {"satareg", satareg},
    {"firmware_update", intr_parse_args},
    {"ciphertest", ciphertest},
    {"sensortest", sensortest},
    {"thermistor", thermistor},
    {"switchtest", switchtest},
    {"fmt", fmt},
    {"smartcard", smartcard},
    {"fqtss", fqtss},
    {nullptr, nullptr},
};

namespace {
std::atomic<int> second_ms{1000};
std::atomic<int> loop_limit{0};
std::atomic<long> fqtss_frames{0};
}  // namespace

// Zero and negative lengths become 1 ms, so the stored value stays positive.
void zelbox_set_second_ms(int ms) { second_ms = ms > 0 ? ms : 1; }
int zelbox_second_ms() { return second_ms; }
void zelbox_set_loop_limit(int rounds) { loop_limit = rounds > 0 ? rounds : 0; }
int zelbox_loop_limit() { return loop_limit; }
void zelbox_set_fqtss_frames(long frames) { fqtss_frames = frames > 0 ? frames : 0; }
long zelbox_fqtss_frames() { return fqtss_frames; }

// strtoll would skip leading blanks, so they are refused first. errno is cleared because strtoll
// sets it on overflow but does not reset it. With base 0, "0x10" gives 16 and "12a" is refused; on
// false, *out is left untouched.
bool zelbox_number(const char* text, long long min, long long max, int base, long long* out) {
  if (text == nullptr || *text == '\0' || isspace(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(text, &end, base);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool zelbox_real(const char* text, double* out) {
  if (text == nullptr || *text == '\0' || isspace(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  errno = 0;
  const double v = strtod(text, &end);
  // isfinite is needed because strtod accepts "inf" and "nan" without setting errno.
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool zelbox_device_path(char option, const char* path) {
  if (path == nullptr || path[0] == '/') return true;
  printf("-%c %s: not a device path (give the board's path from \"/\")\n", option, path);
  return false;
}

void zelbox_usage_line() { printf("------------------------------------------------------------\n"); }

void zelbox_sleep_seconds(int seconds) {
  // Widened before multiplying: 3000000 seconds at 1000 ms is 3000000000, which is more than a
  // 32-bit int holds.
  long long ms = static_cast<long long>(seconds) * second_ms;
  ZEL_Sleep_Msec(ms);
}

void zelbox_reset_getopt() {
  optind = 0;  // glibc: a full restart of the scanner
  // Silences getopt's own messages; the handlers print theirs.
  opterr = 0;
}

uint64_t zelbox_get_time_us() { return static_cast<uint64_t>(ZEL_Get_Time_Usec()); }

void zelbox_print_param_list() {
  printf("\n==== [main param list] ====\n");
  for (int i = 0; zelbox_commands[i].name; ++i) printf("  %d. \"%s\"\n", i + 1, zelbox_commands[i].name);
  printf("===========================\n\n");
}

int zelbox_main(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) {
    zelbox_print_param_list();
    return -1;
  }
  for (int i = 0; zelbox_commands[i].name; ++i) {
    if (strcmp(argv[1], zelbox_commands[i].name) != 0) continue;
    zelbox_reset_getopt();
    // Shifted by one, so the subcommand's name becomes argument 0 and getopt starts at the first
    // option after it.
    return zelbox_commands[i].handler(argc - 1, argv + 1);
  }
  zelbox_print_param_list();
  return -1;
}
