// The GPS receiver: its serial port (/dev/ttyZEL1, 9600 8N1, raw), the
// current GpsRecord built from the NMEA sentences (zel_gps_nmea.h), and the
// worker thread that owns message queue 4. Each finished GGA+GSV+RMC set
// with a valid fix goes to the camera side (type 200) so that it rides with
// the frames; the fix state goes to the UI (notice 208) and to the
// controller (the status block's GPS letter); the first valid fix of a run
// sets the RTC from GPS time.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <termios.h>

#include "media/record/qrx/sensor_records.h"
#include "recorder/app/zel_gps_nmea.h"

struct ZEL_Message;

constexpr size_t ZEL_GPS_UART_BUFFER_SIZE = 1024;

struct ZEL_GPS_Uart {
  int fd;
  struct pollfd poll_fd;
  int32_t poll_timeout_ms;
  uint8_t buffer[ZEL_GPS_UART_BUFFER_SIZE];
  int32_t length;        // of the last read
  struct termios saved;  // found at open, restored at close
  struct termios applied;
  int32_t saved_valid;
};

// ---- Serial port ----
// 1 when the port was opened and set up, 0 when it could not be opened.
int ZEL_GPS_Uart_Open(ZEL_GPS_Uart* uart);
// Bytes read into the buffer; 0 on a time-out, a failed poll or a failed read.
int32_t ZEL_GPS_Uart_Read(ZEL_GPS_Uart* uart);
void ZEL_GPS_Uart_Close(ZEL_GPS_Uart* uart);

// ---- The record and the parser ----
// Feeds one chunk to the parser; the status byte of a finished set, else 0.
uint8_t ZEL_GPS_Nmea_Parse(const uint8_t* data, size_t length);
// Moves an accepted sentence into the record, updates the status letter and
// sets the clock on the first valid fix; returns the record's status byte.
uint8_t ZEL_GPS_Set_GPSPSendData(const ZEL_GPS_Nmea_Sentence* sentence);
void ZEL_GPS_Get_Record(GpsRecord* destination);
void ZEL_GPS_Clear_Record();
// Clears the parser's state and the clock-set flag (the thread's start).
void ZEL_GPS_Reset_Parser();
// Whether the clock was set from GPS in this run.
int32_t ZEL_GPS_Clock_Set();

// ---- Thread ----
int ZEL_Camera_GPS_Create(pthread_t* thread, char** argv);
void ZEL_Camera_GPS_Dispatch(ZEL_Message* message);
// Stores a new fix status (0 none, 1 or 2 fix) and tells the UI; nothing
// when it is unchanged.
void ZEL_GPS_Set_Status(int32_t status);
int32_t ZEL_GPS_Get_Status();
void ZEL_GPS_Lost_Timer_Callback();

// Timing of the thread; tests shorten it. Set before the thread starts.
struct ZEL_GPS_Timing {
  int32_t idle_sleep_ms;      // queue empty (500)
  int32_t disabled_sleep_ms;  // GPS off (100)
  int32_t poll_ms;            // wait for the port (500)
  int32_t loss_ms;            // no finished set this long: the fix is lost (5000)
};
void ZEL_GPS_Set_Timing(const ZEL_GPS_Timing& timing);
ZEL_GPS_Timing ZEL_GPS_Get_Timing();

// Hours added to GPS time (UTC) for the RTC, which keeps the local time.
constexpr int ZEL_GPS_RTC_HOURS = 9;
