/*
 * Runs the GPS receiver on one worker thread: serial bytes go through the NMEA parser into a
 * record that other threads can copy out under a mutex. A pass of the loop takes at most one
 * queued message, then reads the port if GPS is switched on. Accepted sentences come back through
 * a callback that updates the record and the status letter and sets the clock once a run. A
 * finished set stops the loss timer, a silent read or a chunk without a finished set starts it,
 * and its expiry takes the fix away.
 */
#include "recorder/app/zel_gps.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "board/board.h"
#include "platform/zel_log.h"
#include "platform/zel_message.h"
#include "platform/zel_rtc.h"
#include "platform/zel_status_block.h"
#include "platform/zel_time.h"
#include "platform/zel_timer.h"
#include "recorder/app/zel_message_sender.h"
#include "recorder/app/zel_recorder_seams.h"
#include "recorder/app/zel_recorder_state.h"

// ---- Serial port ----------------------------------------------------------------------

int ZEL_GPS_Uart_Open(ZEL_GPS_Uart* uart) {
  memset(uart, 0, sizeof *uart);
  // poll ignores a negative descriptor, while the zero left by the memset would name a real one.
  // After a failed open the thread's reads therefore just time out.
  uart->poll_fd.fd = -1;
  uart->fd = board_open("/dev/ttyZEL1", O_RDWR | O_NOCTTY | O_SYNC);
  if (uart->fd < 0) return 0;
  uart->saved_valid = board_tcgetattr(uart->fd, &uart->saved) == 0;
  struct termios& t = uart->applied;
  memset(&t, 0, sizeof t);
  t.c_iflag = IGNPAR;
  t.c_oflag = OPOST;
  t.c_cflag = B9600 | CS8 | CREAD | CLOCAL;  // 8N1, no flow control
  t.c_lflag = 0;                             // raw, no echo
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  // A read would block until one byte arrives, so ZEL_GPS_Uart_Read polls first and reads only
  // when bytes are reported.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  board_tcflush(uart->fd, TCIFLUSH);
  board_tcsetattr(uart->fd, TCSANOW, &t);
  uart->poll_fd.fd = uart->fd;
  uart->poll_fd.events = POLLIN | POLLPRI;
  uart->poll_timeout_ms = 500;
  return 1;
}

int32_t ZEL_GPS_Uart_Read(ZEL_GPS_Uart* uart) {
  uart->poll_fd.revents = 0;
  // A failed poll is a time-out here: the bytes of the previous read were
  // parsed already and must not be parsed again.
  if (board_poll(&uart->poll_fd, 1, uart->poll_timeout_ms) <= 0) return 0;
  if ((uart->poll_fd.revents & (POLLIN | POLLPRI)) == 0) return 0;
  // A chunk can end in the middle of a sentence; the parser keeps the part until the next read.
  ssize_t n = board_read(uart->fd, uart->buffer, sizeof uart->buffer);
  uart->length = n > 0 ? static_cast<int32_t>(n) : 0;
  return uart->length;
}

void ZEL_GPS_Uart_Close(ZEL_GPS_Uart* uart) {
  if (uart->fd >= 0) {
    // The found settings go back while the descriptor is still open, and only if they could be
    // read at open.
    if (uart->saved_valid) board_tcsetattr(uart->fd, TCSANOW, &uart->saved);
    board_close(uart->fd);
  }
  memset(uart, 0, sizeof *uart);
  uart->fd = -1;
}

// ---- Record and parser ----------------------------------------------------------------

namespace {

// The record, the parser and the clock-set flag belong to the GPS thread; the
// mutex lets another thread copy the record out whole.
std::mutex g_record_mutex;
GpsRecord g_record;
ZEL_GPS_Nmea_Parser g_parser;
bool g_clock_set = false;

uint8_t sink(const ZEL_GPS_Nmea_Sentence* sentence, void*) { return ZEL_GPS_Set_GPSPSendData(sentence); }

// GPS time as local time on the RTC, once per run and only from a valid
// fix: its time and date came with that fix's RMC, which the parser
// accepted whole with a real calendar date.
void set_clock_locked() {
  if (g_clock_set || g_record.status != 'A' || g_record.year == 0) return;
  RtcTime gps{};
  gps.tm_sec = g_record.second;
  gps.tm_min = g_record.minute;
  gps.tm_hour = g_record.hour;
  gps.tm_mday = g_record.day;
  gps.tm_mon = g_record.month;
  gps.tm_year = g_record.year;
  RtcTime local{};
  // The month goes in as 1 to 12 and the year in full, unlike struct tm. With nine hours added,
  // 20:10:05 UTC is 05:10:05 of the next day, so the date must go through this call with the time.
  if (!ZEL_Time_Add_Hours(&gps, &local, ZEL_GPS_RTC_HOURS)) return;
  if (!ZEL_RTC_Set_Time(&local)) return;  // a later valid RMC tries again
  ZEL_LOGF(ZEL_LOG_INFO, stderr, "[%s] [%d] GPS RTC Setting!! (gps+gmt : %04d-%02d-%02d-%02d-%02d-%02d)\n",
           "ZEL_GPS_Set_GPSPSendData", __LINE__, local.tm_year, local.tm_mon, local.tm_mday, local.tm_hour,
           local.tm_min, local.tm_sec);
  g_clock_set = true;
}

}  // namespace

uint8_t ZEL_GPS_Set_GPSPSendData(const ZEL_GPS_Nmea_Sentence* sentence) {
  // Held through set_clock_locked, which relies on it. The mutex is not recursive, so nothing
  // called from here may use ZEL_GPS_Get_Record.
  std::lock_guard<std::mutex> lock(g_record_mutex);
  zel_gps_nmea_apply(sentence, &g_record);
  if (sentence->kind == ZEL_GPS_NMEA_RMC) {
    // The letter needs the attach state as well as status 'A'; the record keeps the receiver's own
    // status either way.
    const bool valid = g_record.status == 'A' && ZEL_Camera_State_Get_GPS_Attach() == 1;
    zel_status_store(&ZelCameraStatusBlock::gps_fix, valid ? kZelGpsFixValid : kZelGpsFixInvalid);
    set_clock_locked();
  }
  // The system time is stamped for every accepted sentence, including kinds that change nothing
  // else in the record.
  struct timeval now;
  ZEL_Get_Time_Of_Day(&now);
  g_record.sys_sec = static_cast<int32_t>(now.tv_sec);
  g_record.sys_usec = static_cast<int32_t>(now.tv_usec);
  return g_record.status;
}

uint8_t ZEL_GPS_Nmea_Parse(const uint8_t* data, size_t length) {
  // The record mutex must not be held here: sink takes it again for each accepted sentence.
  return zel_gps_nmea_feed(&g_parser, data, length, sink, nullptr);
}

void ZEL_GPS_Get_Record(GpsRecord* destination) {
  std::lock_guard<std::mutex> lock(g_record_mutex);
  *destination = g_record;
}

void ZEL_GPS_Clear_Record() {
  std::lock_guard<std::mutex> lock(g_record_mutex);
  memset(&g_record, 0, sizeof g_record);
}

void ZEL_GPS_Reset_Parser() {
  std::lock_guard<std::mutex> lock(g_record_mutex);
  zel_gps_nmea_reset(&g_parser);
  g_clock_set = false;
}

int32_t ZEL_GPS_Clock_Set() {
  std::lock_guard<std::mutex> lock(g_record_mutex);
  return g_clock_set ? 1 : 0;
}

// ---- Thread -----------------------------------------------------------------------------

namespace {

std::mutex g_timing_mutex;
ZEL_GPS_Timing g_timing{500, 100, 500, 5000};

struct State {
  std::atomic<int32_t> run{0};
  std::atomic<int32_t> enabled{0};
  ZEL_GPS_Uart uart{};
  std::mutex status_mutex;  // the thread and the loss timer both set the status
  int32_t status = 0;
  int timer_id = -1;
  int32_t loss_ms = 5000;
};
State g_state;

void start_loss_timer() {
  // A running timer is left alone, so the loss time counts from the first silent pass. Restarting
  // it at every 500 ms poll would keep a 5000 ms timer from ever expiring.
  if (zel_timer_is_running(g_state.timer_id)) return;
  zel_timer_start(0, static_cast<uint32_t>(g_state.loss_ms), g_state.timer_id, ZEL_GPS_Lost_Timer_Callback);
}

// A valid fix: standing or slow (below 6 knots over ground) reads 1, moving 2.
int32_t fix_status_of(const GpsRecord& record) { return record.speed < 6.0 ? 1 : 2; }

void process_data(const uint8_t* data, size_t length) {
  // 0 means that no set was finished in this chunk, or that the finished one had an empty status
  // field; both let the loss timer run.
  uint8_t result = ZEL_GPS_Nmea_Parse(data, length);
  if (result == 0) {
    start_loss_timer();
    return;
  }
  zel_timer_stop(g_state.timer_id);
  if (result == 'A') {
    // The send works on a copy, so the record mutex is free again by then. A chunk that finishes
    // two sets sends one record, the latest.
    GpsRecord copy;
    ZEL_GPS_Get_Record(&copy);
    ZEL_Camera_GPS_Record_Send(copy);
    ZEL_GPS_Set_Status(fix_status_of(copy));
  } else {
    // The receiver itself reports no fix, so the status drops at once without waiting for the
    // timer.
    ZEL_GPS_Set_Status(0);
  }
}

void* ZEL_Camera_GPS_Thread(void*) {
  const ZEL_GPS_Timing timing = ZEL_GPS_Get_Timing();
  ZEL_GPS_Clear_Record();
  ZEL_GPS_Reset_Parser();
  ZEL_GPS_Uart_Open(&g_state.uart);
  // Set after the open, which writes its own default of 500 into the same field.
  g_state.uart.poll_timeout_ms = timing.poll_ms;
  g_state.loss_ms = timing.loss_ms;
  // The port stays unread until a ZEL_MSG_GPS_ONOFF request switches it on.
  g_state.enabled.store(0);
  g_state.run.store(1);
  g_state.timer_id = zel_timer_alloc();
  {
    std::lock_guard<std::mutex> lock(g_state.status_mutex);
    g_state.status = 0;
  }

  while (g_state.run.load() != 0) {
    ZEL_Message* m = ZEL_Message_Queue_GPS_Pop();
    if (m == nullptr) {
      // This sleep also delays the port read below. At 9600 baud with ten bits a byte, 500 ms
      // bring at most 480 bytes, which fit the 1024-byte read buffer.
      ZEL_Sleep_Usec(static_cast<useconds_t>(timing.idle_sleep_ms) * 1000);
    } else if (m->sender_id != ZEL_SENDER_ID_RECORDER) {
      ZEL_Message_Drop(m);
    } else {
      ZEL_Camera_GPS_Dispatch(m);
    }
    // A stop request just handled ends the loop here, without another sleep or poll.
    if (g_state.run.load() == 0) break;
    if (g_state.enabled.load() == 0) {
      ZEL_Sleep_Usec(static_cast<useconds_t>(timing.disabled_sleep_ms) * 1000);
      continue;
    }
    int32_t n = ZEL_GPS_Uart_Read(&g_state.uart);
    if (n <= 0) {
      start_loss_timer();
      continue;
    }
    process_data(g_state.uart.buffer, static_cast<size_t>(n));
  }

  while (ZEL_Message* m = ZEL_Message_Queue_GPS_Pop()) ZEL_Message_Drop(m);
  zel_timer_free(g_state.timer_id);
  g_state.timer_id = -1;
  ZEL_GPS_Uart_Close(&g_state.uart);
  // Posted last, when the queue is drained, the timer freed and the port closed, so a waiter finds
  // all of that done.
  ZEL_Camera_Ready_Post_GPS();
  return nullptr;
}

}  // namespace

void ZEL_GPS_Set_Timing(const ZEL_GPS_Timing& timing) {
  std::lock_guard<std::mutex> lock(g_timing_mutex);
  g_timing = timing;
}

ZEL_GPS_Timing ZEL_GPS_Get_Timing() {
  std::lock_guard<std::mutex> lock(g_timing_mutex);
  return g_timing;
}

void ZEL_GPS_Set_Status(int32_t status) {
  // The thread and the timer callback can arrive together. Comparing, storing and sending under
  // one lock keeps a change from being announced twice and the notices in the order of the
  // changes.
  std::lock_guard<std::mutex> lock(g_state.status_mutex);
  if (status == g_state.status) return;
  g_state.status = status;
  ZEL_UI_GPS_Status_Notice_Send(status);
}

int32_t ZEL_GPS_Get_Status() {
  std::lock_guard<std::mutex> lock(g_state.status_mutex);
  return g_state.status;
}

// A receiver silent for the loss time has no fix to show: the block's letter
// goes too, or a module taken away while the camera is off (its detach then
// unseen) would show its last fix to the controller for good.
void ZEL_GPS_Lost_Timer_Callback() {
  ZEL_GPS_Set_Status(0);
  zel_status_store(&ZelCameraStatusBlock::gps_fix, kZelGpsFixInvalid);
}

// Takes over the message: whatever its class or type, it is replied to and then freed here. A
// payload that is absent or too short is left untouched, so its result field is not set.
void ZEL_Camera_GPS_Dispatch(ZEL_Message* m) {
  if (m->msg_class == ZEL_MESSAGE_CLASS_REQUEST) {
    switch (m->type) {
      case ZEL_MSG_GPS_ONOFF:
        if (m->payload != nullptr && m->payload_size >= static_cast<int32_t>(sizeof(ZEL_Camera_GPS_OnOff_Payload))) {
          auto* p = static_cast<ZEL_Camera_GPS_OnOff_Payload*>(m->payload);
          g_state.enabled.store(p->on);
          if (p->on == 0) {
            // With the port no longer read, no sentence would update the status or the letter, so
            // both are cleared here and the pending timer is stopped.
            zel_timer_stop(g_state.timer_id);
            ZEL_GPS_Set_Status(0);
            zel_status_store(&ZelCameraStatusBlock::gps_fix, kZelGpsFixInvalid);
          }
          p->result = 1;
        }
        break;
      case ZEL_MSG_RTC_SET:
        if (m->payload != nullptr && m->payload_size >= static_cast<int32_t>(sizeof(ZEL_Camera_RTC_Payload))) {
          auto* p = static_cast<ZEL_Camera_RTC_Payload*>(m->payload);
          ZEL_RTC_Set_Time(&p->time);
          p->result = 1;
        }
        break;
      // Only the flag changes; the thread leaves its loop after this message has been answered.
      case ZEL_MSG_GPS_STOP: g_state.run.store(0); break;
      default: break;
    }
  }
  ZEL_Message_Call_Reply(m);
  ZEL_Message_Free(m);
}

int ZEL_Camera_GPS_Create(pthread_t* thread, char** argv) {
  int r = board_thread_create(thread, SCHED_OTHER, 0, ZEL_Camera_GPS_Thread, argv);
  if (r != 0) ZEL_LOGF(ZEL_LOG_ERROR, stderr, "[%s] [%d] gps thread create error\n", "ZEL_Camera_GPS_Create", __LINE__);
  return r;
}
