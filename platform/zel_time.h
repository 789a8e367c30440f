// Wall-clock time stamps, a small profiling table and text helpers (UCS-2 and
// UTF-8, directory listing check, reserved physical-memory regions).
#pragma once

#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <condition_variable>
#include <mutex>

// ---- Time stamps (the wall clock: setting the clock moves them) ---------------

int64_t ZEL_Get_Time_Usec();
int64_t ZEL_Get_Time_Msec();
int64_t ZEL_Get_Time_Sec();
int ZEL_Get_Time_Of_Day(struct timeval* tv);

// The conversions behind the getters, in 64 bits whatever the width of time_t.
int64_t ZEL_Timeval_To_Usec(const struct timeval& tv);
int64_t ZEL_Timeval_To_Msec(const struct timeval& tv);

// ---- Clocks, sleeps and timed waits -------------------------------------------
//
// The programs read time, sleep and make timed waits only through these. On
// the board they are the kernel's calls; on the emulated board a test may run
// its own clock (board/test_clock.h), on which every sleep keeps its length.

// Microseconds on the monotonic clock (never set, never goes back).
int64_t ZEL_Get_Monotonic_Usec();
void ZEL_Sleep_Usec(int64_t us);
void ZEL_Sleep_Msec(int64_t ms);
// The wall-clock deadline us from now, for ZEL_Cond_Timed_Wait.
struct timespec ZEL_Deadline_After_Usec(int64_t us);
// pthread_cond_timedwait against a wall-clock deadline (the condition's
// default clock): 0 when woken, ETIMEDOUT once the deadline has passed.
int ZEL_Cond_Timed_Wait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline);
// board_poll (emulated devices answer for their descriptors) whose time-out
// runs on the same clock.
int ZEL_Poll(struct pollfd* fds, nfds_t nfds, int timeout_ms);

// A standard condition variable's timed waits on the same clock (the lock
// is held, as for wait_for). False when the time ran out.
bool ZEL_Cond_Wait_Usec(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, int64_t us);
// Waits until pred holds or us have passed; pred's value at the end.
template <class Pred>
bool ZEL_Cond_Wait_Usec(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, int64_t us, Pred pred) {
  const struct timespec deadline = ZEL_Deadline_After_Usec(us);
  while (!pred()) {
    if (ZEL_Cond_Timed_Wait(cond.native_handle(), lock.mutex()->native_handle(), &deadline) != 0) return pred();
  }
  return true;
}

// ---- Profiling ----------------------------------------------------------------

constexpr int ZEL_PROFILE_MAX_ENTRIES = 100;
constexpr int ZEL_PROFILE_NAME_LEN = 128;

struct ZEL_Profile_Entry {
  char name[ZEL_PROFILE_NAME_LEN];
  int64_t time_usec;
  int64_t start_diff_usec;  // to entry 0
  int64_t prev_diff_usec;   // to the entry before
};

// Handed in cleared by the caller.
struct ZEL_Profile_Table {
  ZEL_Profile_Entry entries[ZEL_PROFILE_MAX_ENTRIES];
  int32_t count;
  int32_t ended;
};

// Each returns the time of the entry it added; lap and end add nothing (and
// return 0) on a full or ended table. End prints the table once.
int64_t ZEL_Start_Profile_Time(ZEL_Profile_Table* table, const char* name);
int64_t ZEL_Lap_Profile_Time(ZEL_Profile_Table* table, const char* name);
int64_t ZEL_End_Profile_Time(ZEL_Profile_Table* table, const char* name);

// ---- Reserved physical-memory regions -----------------------------------------

// 1 with base and size of the region of exactly that name in /proc/pmap, else 0.
int zel_pmap_get_info(const char* name, uint32_t* base, uint32_t* size);
// The line scan of that lookup over a text in the /proc/pmap form
// ("0x%x 0x%x %s" per line); len bytes of text, no terminator needed.
int zel_pmap_find(const char* text, size_t len, const char* name, uint32_t* base, uint32_t* size);

// ---- Files --------------------------------------------------------------------

// 0 when the final name of path is listed in its directory, else non-zero.
int ZEL_Check_File_In_Dir(const char* path);

// ---- Text ---------------------------------------------------------------------

// UCS-2 big-endian (ends at a zero unit) to UTF-8 in out, which holds out_size
// bytes and is always terminated. The whole text is converted as far as it
// fits; a character whose bytes do not all fit ends the output before it, so
// the output never holds a broken sequence. Null for a null text or output.
char* ZEL_UnicodeString2Utf8(const uint8_t* ucs2, char* out, size_t out_size);
// Prints the text converted to UTF-8 (at most 1023 bytes of it).
void ZEL_UnicodePrintf(const uint8_t* ucs2);
// UTF-8 (one- to three-byte sequences) to UCS-2 big-endian in out, which holds
// out_size bytes and always ends with a zero unit; conversion stops before a
// unit that would not leave room for it, and at a sequence cut by the end of
// the text. Null for a null text or an output of fewer than 2 bytes.
uint8_t* ZEL_Utf8_To_UnicodeString(const char* utf8, uint8_t* out, size_t out_size);
// Bytes before the zero unit.
size_t ZEL_Unicode_Strlen(const uint8_t* ucs2);
size_t ZEL_strlen(const char* text);
