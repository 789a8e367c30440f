// rtctest and wdttest: the RTC's interrupts and the watchdog's reset.
#include <fcntl.h>
#include <linux/rtc.h>
#include <linux/watchdog.h>

#include <cerrno>
#include <cstdio>

#include "board/board.h"
#include "tools/zelbox/zelbox.h"

namespace {

// The watchdog is given this many of its time-outs, plus a margin, to
// reset the board once feeding stops; a board still running after that
// has a broken watchdog.
constexpr int kResetMarginSeconds = 2;

// The message is printed before the close because board_close may change errno. An fd of -1 means
// nothing was opened, so there is nothing to close. The fixed -1 lets rtctest return this call
// directly.
int rtc_fail(const char* step, int fd) {
  perror(step);
  if (fd >= 0) board_close(fd);
  return -1;
}

// ENOTTY and EINVAL are the usual answers to an ioctl a driver does not implement, so those two
// get an extra line. The caller must not use fd afterwards, since it is closed here.
int wdt_fail(int fd) {
  if (errno == ENOTTY || errno == EINVAL) fprintf(stderr, "\n Not Supported IOCTL value\n");
  perror("watchdog ioctl");
  board_close(fd);
  return -1;
}

}  // namespace

int rtctest(int, char**) {
  int fd = board_open("/dev/rtc0", O_RDONLY);
  if (fd < 0) return rtc_fail("/dev/rtc0", -1);
  fprintf(stderr, "\nRTC Driver Test Example.\n");
  bool uie = true;
  // An RTC without update interrupts does not fail the test: uie skips the counting and the alarm
  // part still runs. Other errors end the test.
  if (board_ioctl(fd, RTC_UIE_ON, 0UL) < 0) {
    if (errno != ENOTTY && errno != EINVAL) return rtc_fail("RTC_UIE_ON ioctl", fd);
    fprintf(stderr, "\n...Update IRQs not supported.\n");
    uie = false;
  }
  struct rtc_time tm {};
  if (board_ioctl(fd, RTC_RD_TIME, &tm) < 0) return rtc_fail("RTC_RD_TIME ioctl", fd);
  fprintf(stderr, "\n\nCurrent RTC date/time is %d-%d-%d, %02d:%02d:%02d.\n", tm.tm_mday, tm.tm_mon + 1,
          tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The alarm is set five seconds ahead, carrying by hand: 23:59:58 gives second 63, then 3,
  // minute 60, then 0, and hour 24, then 0. The date is left as read, because RTC_ALM_SET uses
  // only the time of day.
  tm.tm_sec += 5;
  if (tm.tm_sec >= 60) {
    tm.tm_sec %= 60;
    tm.tm_min++;
  }
  if (tm.tm_min == 60) {
    tm.tm_min = 0;
    tm.tm_hour++;
  }
  if (tm.tm_hour == 24) tm.tm_hour = 0;
  bool aie = true;
  if (board_ioctl(fd, RTC_ALM_SET, &tm) < 0) {
    if (errno != ENOTTY && errno != EINVAL) return rtc_fail("RTC_ALM_SET ioctl", fd);
    fprintf(stderr, "\n...Alarm IRQs not supported.\n");
    aie = false;
  }
  if (aie) {
    // The time is read back so that the line shows what the driver stored. Setting an alarm does
    // not enable its interrupt; RTC_AIE_ON does.
    if (board_ioctl(fd, RTC_ALM_READ, &tm) < 0) return rtc_fail("RTC_ALM_READ ioctl", fd);
    fprintf(stderr, "Alarm time now set to %02d:%02d:%02d.\n", tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (board_ioctl(fd, RTC_AIE_ON, 0UL) < 0) return rtc_fail("RTC_AIE_ON ioctl", fd);
  }
  unsigned long data = 0;
  if (uie) {
    fprintf(stderr, "Counting 5 update (1/sec) interrupts from reading\n");
    // With the alarm armed, an alarm interrupt may come among the updates:
    // only update interrupts are counted.
    for (int i = 1; i <= 5;) {
      data = 0;
      // The read blocks until an interrupt comes. The word it returns has the interrupt flags in
      // its low byte and a count of interrupts above them, hence the test by mask.
      if (board_read(fd, &data, sizeof data) < 0) return rtc_fail("read", fd);
      if (!(data & RTC_UF)) continue;
      fprintf(stderr, "%d\n", i++);
    }
    zelbox_sleep_seconds(1);
    if (board_ioctl(fd, RTC_UIE_OFF, 0UL) < 0) return rtc_fail("RTC_UIE_OFF ioctl", fd);
  }
  if (aie) {
    fprintf(stderr, "\nWaiting 5 seconds for alarm...");
    // data still holds the last word read while counting, or 0 if updates are unsupported. If
    // RTC_AF is already in it, the alarm came together with that update and no further read is
    // made.
    if (!(data & RTC_AF) && board_read(fd, &data, sizeof data) < 0) return rtc_fail("read", fd);
    fprintf(stderr, "\n okay. Alarm rang.\n");
    if (board_ioctl(fd, RTC_AIE_OFF, 0UL) < 0) return rtc_fail("RTC_AIE_OFF ioctl", fd);
  }
  fprintf(stderr, "\n\n\n*** Test complete ***\n\n\n");
  board_close(fd);
  return 0;
}

// Opening the device normally starts the watchdog. A working one resets the board before this
// function can finish, so each return, the last one included, is -1.
int wdttest(int, char**) {
  int fd = board_open("/dev/watchdog", O_RDONLY);
  if (fd < 0) {
    perror("/dev/watchdog");
    return -1;
  }
  fprintf(stderr, "\nWatchdog Driver Test Example.\n");
  int timeout = 0;
  if (board_ioctl(fd, WDIOC_GETTIMEOUT, &timeout) < 0) return wdt_fail(fd);
  printf("Timeout value : %d sec\n", timeout);
  timeout = 3;
  if (board_ioctl(fd, WDIOC_SETTIMEOUT, &timeout) < 0) return wdt_fail(fd);
  // The driver may adjust the requested 3 seconds, so the value in force is read back and used
  // from here on.
  if (board_ioctl(fd, WDIOC_GETTIMEOUT, &timeout) < 0) return wdt_fail(fd);
  printf("Timeout value : %d sec\n", timeout);
  for (int i = 0; i < 10; i++) {
    printf("Keep Alive : %d\n", i);
    // Output is flushed before the wait, since buffered text would be lost in a reset.
    fflush(stdout);
    if (board_ioctl(fd, WDIOC_KEEPALIVE, 0UL) < 0) return wdt_fail(fd);
    zelbox_sleep_seconds(1);
  }
  printf("Keep Alive stopped and Reset after %d second(s)...\n", timeout);
  fflush(stdout);
  if (board_ioctl(fd, WDIOC_GETTIMEOUT, &timeout) < 0) return wdt_fail(fd);
  // The board resets here; waiting is bounded so a dead watchdog is reported.
  for (int waited = 0; waited < timeout + kResetMarginSeconds; ++waited) zelbox_sleep_seconds(1);
  printf("Watchdog did not reset the board after %d second(s)\n", timeout + kResetMarginSeconds);
  board_close(fd);
  return -1;
}
