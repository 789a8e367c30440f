// The bench tool: one program whose first argument names a hardware test.
// Each handler takes its own argument count and vector (argument 0 is the
// subcommand's name) and returns 0 for a passed test, -1 (getidtest and
// eventtest: 1) for bad options or a failed test.
#pragma once

#include <stdint.h>

struct zelbox_command {
  const char* name;
  int (*handler)(int argc, char** argv);
};

// The subcommands in their printed order, ended by {nullptr, nullptr}.
extern const zelbox_command zelbox_commands[];

int zelbox_main(int argc, char** argv);
void zelbox_print_param_list();
// The time of day in microseconds.
uint64_t zelbox_get_time_us();

int spitest(int argc, char** argv);
int uarttest(int argc, char** argv);
int eventtest(int argc, char** argv);
int rtctest(int argc, char** argv);
int wdttest(int argc, char** argv);
int getidtest(int argc, char** argv);
int tsiftest(int argc, char** argv);
int satareg(int argc, char** argv);
int ciphertest(int argc, char** argv);
int sensortest(int argc, char** argv);
int thermistor(int argc, char** argv);
int switchtest(int argc, char** argv);
int fmt(int argc, char** argv);
int smartcard(int argc, char** argv);
int fqtss(int argc, char** argv);

// ---- Settings (tests shorten them) ----
// The length of the tool's own one-second pauses, in ms (1000).
void zelbox_set_second_ms(int ms);
int zelbox_second_ms();
// Rounds of the tests that run until interrupted (sensor read and poll,
// thermistor): 0 runs them forever.
void zelbox_set_loop_limit(int rounds);
int zelbox_loop_limit();
// Frames each traffic-class sender sends: 0 sends forever. The program reads
// ZELBOX_FQTSS_FRAMES at start.
void zelbox_set_fqtss_frames(long frames);
long zelbox_fqtss_frames();

// An option's value: the whole text one number in [min, max] (base 0 takes
// the 0x and 0 prefixes as strtol does). False for an empty text, anything
// after the number, or a number out of range (a value is never wrapped).
// zelbox_real takes a finite decimal number.
bool zelbox_number(const char* text, long long min, long long max, int base, long long* out);
bool zelbox_real(const char* text, double* out);

// A file option names a file of the board by its device path (from "/");
// any other path is refused with one line naming the option. Null passes
// (a missing option is the subcommand's own check).
bool zelbox_device_path(char option, const char* path);

// Shared by the subcommands: the usage frame's lines of dashes, a pause of
// a number of the tool's seconds, and getopt's restart.
void zelbox_usage_line();
void zelbox_sleep_seconds(int seconds);
void zelbox_reset_getopt();
