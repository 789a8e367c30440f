// The board's four status LEDs through the kernel's LED class attributes,
// addressed as two bi-colour LEDs of two LEDs each.
#pragma once

#include <stddef.h>

struct ZEL_LED_Path {
  const char* brightness;
  const char* trigger;
  const char* delay_on;
  const char* delay_off;
};

// zel-status-led0 .. zel-status-led3.
extern const ZEL_LED_Path zel_status_led[4];

// Modes of zel_led_set_mode and zel_led_set.
enum { ZEL_LED_OFF = 0, ZEL_LED_ON = 1, ZEL_LED_TIMER = 2, ZEL_LED_HEARTBEAT = 3 };

// Results 1 success, 0 failure (an attribute that cannot be opened).
int zel_led_write_data(const char* path, const char* data, size_t length);
int zel_led_set_off(const ZEL_LED_Path* led);
int zel_led_set_on(const ZEL_LED_Path* led);
// Blinks 1000 ms on, 1000 ms off.
int zel_led_set_timer(const ZEL_LED_Path* led);
int zel_led_set_heartbeat(const ZEL_LED_Path* led);
int zel_led_set_mode(const ZEL_LED_Path* led, int mode);
// LED index 0 (led0/led1) or 1 (led2/led3); colour 1 the first LED, 2 the
// second, 0 or 3 both (first, then second).
int zel_led_set(int index, int mode, int colour);
