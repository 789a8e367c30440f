/*
 * Drives the status LEDs by writing short texts to their sysfs attribute files. Calls run from the
 * index and colour choice, through the mode switch, to one helper that opens, writes and closes a
 * file. Only a failed open counts as failure, and it prints a line in the helper and another in
 * the mode function that called it.
 */
#include "platform/zel_led.h"

#include <fcntl.h>
#include <stdio.h>

#include "board/board.h"

#define ZEL_LED_DIR(n) "/sys/class/leds/zel-status-led" #n "/"
// The order must match the fields of ZEL_LED_Path, since the record is filled by position.
#define ZEL_LED_RECORD(n) \
  { ZEL_LED_DIR(n) "brightness", ZEL_LED_DIR(n) "trigger", ZEL_LED_DIR(n) "delay_on", ZEL_LED_DIR(n) "delay_off" }

const ZEL_LED_Path zel_status_led[4] = {ZEL_LED_RECORD(0), ZEL_LED_RECORD(1), ZEL_LED_RECORD(2), ZEL_LED_RECORD(3)};

// The length is the number of characters without the terminator and must be kept in step with the
// text, such as 5 for "timer".
int zel_led_write_data(const char* path, const char* data, size_t length) {
  int fd = path ? board_open(path, O_RDWR) : -1;
  if (fd < 0) {
    printf("[led_error(%s:%d)] can't open led driver(%s)\n", __func__, __LINE__, path ? path : "(null)");
    return 0;
  }
  ssize_t ignored = board_write(fd, data, length);  // the driver's answer does not count
  (void)ignored;
  board_close(fd);
  return 1;
}

// In the kernel's LED class a brightness of 0 also removes the active trigger, so this ends
// blinking as well.
int zel_led_set_off(const ZEL_LED_Path* led) {
  if (zel_led_write_data(led->brightness, "0", 1)) return 1;
  printf("[led_error(%s:%d)] led off error (%s)\n", __func__, __LINE__, led->brightness);
  return 0;
}

int zel_led_set_on(const ZEL_LED_Path* led) {
  if (zel_led_write_data(led->brightness, "1", 1)) return 1;
  printf("[led_error(%s:%d)] led on error (%s)\n", __func__, __LINE__, led->brightness);
  return 0;
}

int zel_led_set_timer(const ZEL_LED_Path* led) {
  // The trigger must come first: the kernel offers the two delay files only while the timer
  // trigger is active. The results of the delay writes are not passed on.
  if (!zel_led_write_data(led->trigger, "timer", 5)) {
    printf("[led_error(%s:%d)] led timer  error (%s)\n", __func__, __LINE__, led->trigger);
    return 0;
  }
  zel_led_write_data(led->delay_on, "1000", 4);
  zel_led_write_data(led->delay_off, "1000", 4);
  return 1;
}

int zel_led_set_heartbeat(const ZEL_LED_Path* led) {
  if (zel_led_write_data(led->trigger, "heartbeat", 9)) return 1;
  printf("[led_error(%s:%d)] led heartbeat  error (%s)\n", __func__, __LINE__, led->trigger);
  return 0;
}

int zel_led_set_mode(const ZEL_LED_Path* led, int mode) {
  // The mode functions below use the pointer unchecked, so a direct caller of them must pass a
  // valid record.
  if (led == nullptr) return 0;
  switch (mode) {
    case ZEL_LED_OFF: return zel_led_set_off(led);
    case ZEL_LED_ON: return zel_led_set_on(led);
    case ZEL_LED_TIMER: return zel_led_set_timer(led);
    case ZEL_LED_HEARTBEAT: return zel_led_set_heartbeat(led);
    default: return 0;
  }
}

int zel_led_set(int index, int mode, int colour) {
  if (colour < 0 || colour > 3) {
    printf("[led_error(%s:%d)] no color (%d)\n", __func__, __LINE__, colour);
    return 0;
  }
  if (index != 0 && index != 1) {
    printf("[led_error(%s:%d)] no led index (%d)\n", __func__, __LINE__, index);
    return 0;
  }
  // Each index covers two neighbouring records: index 1 gives records 2 and 3, so index 1 with
  // colour 2 drives zel-status-led3.
  const ZEL_LED_Path* first = &zel_status_led[index * 2];
  const ZEL_LED_Path* second = &zel_status_led[index * 2 + 1];
  if (colour == 1) return zel_led_set_mode(first, mode);
  if (colour == 2) return zel_led_set_mode(second, mode);
  // With both LEDs chosen, the second is set even if this one fails, and the result is that of the
  // second alone.
  zel_led_set_mode(first, mode);
  return zel_led_set_mode(second, mode);
}
