/*
 * Reads the wall and monotonic clocks, sleeps and waits through the board layer, and adds a lap
 * table for profiling, a lookup of reserved memory regions and text conversions. The wall-clock
 * getters go through one reading function, and the profile takes its times from them, so setting
 * the system clock shifts its differences too. Timed waits first turn a length into an absolute
 * deadline and then wait against that. A profile table must be started before it accepts laps, and
 * ending it prints it and closes it until the next start.
 */
#include "platform/zel_time.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>

#include "board/board.h"

// ---- Time stamps ----------------------------------------------------------------

int64_t ZEL_Timeval_To_Usec(const struct timeval& tv) {
  // The cast comes before the multiplication: with a 32-bit time_t, 2200 s times 1000000 would
  // already overflow.
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + static_cast<int64_t>(tv.tv_usec);
}

int64_t ZEL_Timeval_To_Msec(const struct timeval& tv) {
  // Truncates instead of rounding: 5 s and 1999 us give 5001.
  return static_cast<int64_t>(tv.tv_sec) * 1000 + static_cast<int64_t>(tv.tv_usec) / 1000;
}

namespace {

struct timeval wall_now() {
  const struct timespec ts = board_clock_now(CLOCK_REALTIME);
  struct timeval tv;
  tv.tv_sec = ts.tv_sec;
  // Cuts to whole microseconds, so 1999 ns become 1 and the result never runs ahead of the clock.
  tv.tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  return tv;
}

}  // namespace

int64_t ZEL_Get_Time_Usec() { return ZEL_Timeval_To_Usec(wall_now()); }

int64_t ZEL_Get_Time_Msec() { return ZEL_Timeval_To_Msec(wall_now()); }

int64_t ZEL_Get_Time_Sec() { return static_cast<int64_t>(wall_now().tv_sec); }

int ZEL_Get_Time_Of_Day(struct timeval* tv) {
  if (!tv) return 0;  // nothing to fill, as the system call answers
  *tv = wall_now();
  return 0;
}

// ---- Clocks, sleeps and timed waits -------------------------------------------

int64_t ZEL_Get_Monotonic_Usec() {
  const struct timespec ts = board_clock_now(CLOCK_MONOTONIC);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void ZEL_Sleep_Usec(int64_t us) { board_sleep_us(us); }

void ZEL_Sleep_Msec(int64_t ms) { board_sleep_us(ms * 1000); }

struct timespec ZEL_Deadline_After_Usec(int64_t us) {
  struct timespec ts = board_clock_now(CLOCK_REALTIME);
  // Only the part of us below one second is turned into nanoseconds; whole seconds are added
  // apart. For us = 2500000 at 700000000 ns, ns is 1200000000, so three seconds are added in all
  // and 200000000 ns remain.
  const int64_t ns = ts.tv_nsec + (us % 1000000) * 1000;
  ts.tv_sec += static_cast<time_t>(us / 1000000 + ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  // Division truncates towards zero, so a negative us can leave a negative remainder. For us = -1
  // at 0 ns the remainder is -1000, which becomes 999999000 in the second before.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000L;
    ts.tv_sec -= 1;
  }
  return ts;
}

int ZEL_Cond_Timed_Wait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline) {
  return board_cond_timedwait(cond, mutex, deadline);
}

int ZEL_Poll(struct pollfd* fds, nfds_t nfds, int timeout_ms) { return board_poll(fds, nfds, timeout_ms); }

bool ZEL_Cond_Wait_Usec(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, int64_t us) {
  const struct timespec deadline = ZEL_Deadline_After_Usec(us);
  // Any non-zero result gives false, errors as well as the time-out. True may also be a spurious
  // wake, so the caller must check its condition again or use the overload with a predicate.
  return ZEL_Cond_Timed_Wait(cond.native_handle(), lock.mutex()->native_handle(), &deadline) == 0;
}

// ---- Profiling ----------------------------------------------------------------

namespace {

// One mutex for every table; it lives for the whole run, so a lap racing
// with the end of a table never meets a destroyed mutex.
pthread_mutex_t g_profile_mutex = PTHREAD_MUTEX_INITIALIZER;

void set_entry_name(ZEL_Profile_Entry* e, const char* name) {
  // Clearing the whole array supplies the terminator, because strncpy adds none when the name
  // fills its limit. A null name leaves an empty one.
  memset(e->name, 0, sizeof e->name);
  if (name) strncpy(e->name, name, sizeof e->name - 1);
}

// Caller holds the mutex; 0 when the table has no room left.
int64_t add_entry(ZEL_Profile_Table* table, const char* name) {
  // A count below 1 means the table was never started; going on would read the entry before index
  // 0 for the previous difference.
  if (table->count < 1 || table->count >= ZEL_PROFILE_MAX_ENTRIES) return 0;
  // Read with the mutex held, so time spent waiting for the mutex counts towards this lap.
  int64_t now = ZEL_Get_Time_Usec();
  ZEL_Profile_Entry* e = &table->entries[table->count];
  set_entry_name(e, name);
  e->time_usec = now;
  // With the start at 1000 and laps at 1500 and 1800, the last lap gets a start difference of 800
  // and a previous difference of 300.
  e->start_diff_usec = now - table->entries[0].time_usec;
  e->prev_diff_usec = now - table->entries[table->count - 1].time_usec;
  table->count++;
  return now;
}

}  // namespace

int64_t ZEL_Start_Profile_Time(ZEL_Profile_Table* table, const char* name) {
  if (!table) return 0;
  pthread_mutex_lock(&g_profile_mutex);
  int64_t now = ZEL_Get_Time_Usec();
  ZEL_Profile_Entry* e = &table->entries[0];
  set_entry_name(e, name);
  e->time_usec = now;
  e->start_diff_usec = 0;
  e->prev_diff_usec = 0;
  // Old entries stay in memory but lie beyond count, so a used table can be started again without
  // clearing it.
  table->count = 1;
  table->ended = 0;
  pthread_mutex_unlock(&g_profile_mutex);
  return now;
}

int64_t ZEL_Lap_Profile_Time(ZEL_Profile_Table* table, const char* name) {
  if (!table) return 0;
  pthread_mutex_lock(&g_profile_mutex);
  int64_t t = table->ended ? 0 : add_entry(table, name);
  pthread_mutex_unlock(&g_profile_mutex);
  return t;
}

int64_t ZEL_End_Profile_Time(ZEL_Profile_Table* table, const char* name) {
  if (!table) return 0;
  pthread_mutex_lock(&g_profile_mutex);
  if (table->ended || table->count < 1) {
    pthread_mutex_unlock(&g_profile_mutex);
    return 0;
  }
  // On a full table this adds nothing and returns 0, yet the table is still printed and ended; the
  // closing line then shows the last lap that found room.
  int64_t t = add_entry(table, name);
  fprintf(stderr, "[%s] [%d] -----------------Profile Data -----------------------\n", __func__, __LINE__);
  for (int i = 0; i < table->count; i++) {
    const ZEL_Profile_Entry& e = table->entries[i];
    fprintf(stderr, "[%s] [%d] [%s:%d],%s : prev_diff =%lld[msec]\n", __func__, __LINE__, __func__, __LINE__, e.name,
            static_cast<long long>(e.prev_diff_usec / 1000));
  }
  const ZEL_Profile_Entry& last = table->entries[table->count - 1];
  fprintf(stderr, "[%s] [%d] [%s:%d],%s start_diff =%lld[msec]\n", __func__, __LINE__, __func__, __LINE__, last.name,
          static_cast<long long>(last.start_diff_usec / 1000));
  table->ended = 1;
  pthread_mutex_unlock(&g_profile_mutex);
  return t;
}

// ---- Reserved physical-memory regions -----------------------------------------

int zel_pmap_find(const char* text, size_t len, const char* name, uint32_t* base, uint32_t* size) {
  if (!text || !name) return 0;
  std::string_view all(text, len);
  std::string_view wanted(name);
  while (!all.empty()) {
    size_t eol = all.find('\n');
    // The copy gives sscanf the terminator that the text need not have. A last line without a line
    // end is taken whole.
    std::string line(all.substr(0, eol));
    // Advances before the checks below, so a skipped line is not scanned twice and the loop always
    // ends.
    all = eol == std::string_view::npos ? std::string_view() : all.substr(eol + 1);

    unsigned int b = 0, s = 0;
    int name_at = -1;
    // %n does not count in the result, so its start value of -1 shows whether it was reached.
    // "0x1000 0x200 ump" returns 2 with name_at 13, the offset of "ump".
    if (sscanf(line.c_str(), "0x%x 0x%x %n", &b, &s, &name_at) < 2 || name_at < 0) continue;
    // The name is the third field as a whole: a longer name never matches a
    // shorter request by its first characters.
    std::string_view rest = std::string_view(line).substr(static_cast<size_t>(name_at));
    std::string_view field = rest.substr(0, rest.find_first_of(" \t\r"));
    // Empty fields are skipped, so an empty request finds nothing. Of two lines with the same name
    // the first wins.
    if (field.empty() || field != wanted) continue;
    if (base) *base = b;
    if (size) *size = s;
    return 1;
  }
  return 0;
}

int zel_pmap_get_info(const char* name, uint32_t* base, uint32_t* size) {
  FILE* f = board_fopen("/proc/pmap", "r");
  if (!f) return 0;
  char buf[2048];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  // The table is read once into a fixed buffer; when it did not fit, a line
  // cut at the end of the buffer would give a wrong size, so it is not used.
  if (n == sizeof buf) {
    size_t last_eol = std::string_view(buf, n).rfind('\n');
    // Keeps everything up to and including the last line end; a full buffer without one yields no
    // text and so no match.
    n = last_eol == std::string_view::npos ? 0 : last_eol + 1;
  }
  return zel_pmap_find(buf, n, name, base, size);
}

// ---- Files --------------------------------------------------------------------

int ZEL_Check_File_In_Dir(const char* path) {
  if (!path) return -1;
  std::string full(path);
  size_t slash = full.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : full.substr(0, slash);
  DIR* d = opendir(board_path(dir).c_str());
  if (!d) {
    perror("opendir Failed");
    // A directory that cannot be opened gives -1, apart from the 1 for a name that is not listed.
    return -1;
  }
  int result = 1;
  while (struct dirent* entry = readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    // Compares with the path as the caller wrote it; board_path only decides which directory is
    // opened.
    if (dir + "/" + entry->d_name == full) {
      result = 0;
      break;
    }
  }
  closedir(d);
  return result;
}

// ---- Text ---------------------------------------------------------------------

char* ZEL_UnicodeString2Utf8(const uint8_t* ucs2, char* out, size_t out_size) {
  if (!ucs2) {
    fprintf(stderr, "[%s] [%d] __%d__ %s :::: NULL return\n", __func__, __LINE__, __LINE__, __func__);
    return nullptr;
  }
  if (!out || out_size == 0) return nullptr;
  size_t o = 0;
  for (size_t i = 0;; i += 2) {
    // The high byte comes first: 00 E9 gives 0xE9, which is written as C3 A9. No input length is
    // taken, so the text must end with a zero unit.
    unsigned u = (static_cast<unsigned>(ucs2[i]) << 8) | ucs2[i + 1];
    if (u == 0) break;
    uint8_t bytes[3];
    size_t n;
    if (u < 0x80) {
      bytes[0] = static_cast<uint8_t>(u);
      n = 1;
    } else if (u < 0x800) {
      bytes[0] = static_cast<uint8_t>(0xC0 | (u >> 6));
      bytes[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
      n = 2;
    } else {
      bytes[0] = static_cast<uint8_t>(0xE0 | (u >> 12));
      bytes[1] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
      bytes[2] = static_cast<uint8_t>(0x80 | (u & 0x3F));
      n = 3;
    }
    if (o + n + 1 > out_size) break;  // keep room for the terminator
    memcpy(out + o, bytes, n);
    o += n;
  }
  out[o] = '\0';
  return out;
}

void ZEL_UnicodePrintf(const uint8_t* ucs2) {
  // Zeroed because the conversion writes nothing for a null text, which then prints as empty.
  char buf[1024] = {};
  ZEL_UnicodeString2Utf8(ucs2, buf, sizeof buf);
  fprintf(stderr, "[%s] [%d] unicode printf:%s:\n", __func__, __LINE__, buf);
}

uint8_t* ZEL_Utf8_To_UnicodeString(const char* utf8, uint8_t* out, size_t out_size) {
  if (!utf8 || !out || out_size < 2) return nullptr;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8);
  size_t o = 0;
  size_t i = 0;
  // With out_size 6 units are written at 0 and 2; at 4 the test needs 8 bytes and stops, leaving
  // the last two for the zero unit.
  while (s[i] != 0 && o + 4 <= out_size) {  // this unit and the zero unit
    unsigned c = s[i];
    unsigned u;
    if (c < 0x80) {
      u = c;
      i += 1;
    } else if (c < 0xE0) {
      if (s[i + 1] == 0) break;  // cut by the end of the text: never read past it
      u = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      i += 2;
    } else {
      if (s[i + 1] == 0 || s[i + 2] == 0) break;
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
      u = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      i += 3;
    }
    out[o] = static_cast<uint8_t>(u >> 8);
    out[o + 1] = static_cast<uint8_t>(u & 0xFF);
    o += 2;
  }
  out[o] = 0;
  out[o + 1] = 0;
  return out;
}

size_t ZEL_Unicode_Strlen(const uint8_t* ucs2) {
  if (!ucs2) return 0;
  size_t n = 0;
  while (ucs2[n] != 0 || ucs2[n + 1] != 0) n += 2;
  // Counts bytes, not characters: "ab" gives 4. Both bytes of a unit must be zero to end the text,
  // since plain letters have a zero high byte.
  return n;
}

size_t ZEL_strlen(const char* text) { return text ? strlen(text) : 0; }
