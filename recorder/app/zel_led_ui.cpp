/*
 * Drives the two status LEDs, turns raw input events into short and long key presses, and runs the
 * thread that empties the audio prompt queue. The LED functions set the first LED themselves and
 * leave atomic flags from which the blink thread works the second. The key reader keeps its state
 * in one heap object between open and close, guarded by a mutex, and learns through an atomic set
 * by a timer callback that a press has become long. The audio thread runs until a stop message
 * reaches it.
 */
#include "recorder/app/zel_led_ui.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "board/board.h"
#include "board/storage.h"
#include "platform/zel_led.h"
#include "platform/zel_log.h"
#include "platform/zel_message.h"
#include "platform/zel_status_block.h"
#include "platform/zel_time.h"
#include "platform/zel_timer.h"
#include "recorder/app/zel_message_sender.h"
#include "recorder/app/zel_recorder_seams.h"

namespace {

// ---- LEDs ----
// Single words, written by the UI thread and the mux sink's event path and
// read by the blink thread; a late read only delays a pattern by one turn.
std::atomic<int32_t> g_steady{1};
// One-shot: the next ZEL_Camera_LED_Open takes it and clears it.
std::atomic<int32_t> g_skip_open{0};
std::atomic<int32_t> g_fast_blink{0};
std::atomic<uint32_t> g_steady_us{333333};
std::atomic<uint32_t> g_fast_us{200000};
std::atomic<uint32_t> g_slow_us{1000000};

constexpr int kFirstLed = 1;
constexpr int kSecondLed = 2;
constexpr int32_t kParkingRecording = 3;

// The trigger must be written first, because the Linux LED class offers the two delay files only
// while the timer trigger is active. Delays are in milliseconds, so this is one second on and one
// second off; the last argument is the text's length without its NUL.
void start_timer_trigger(const ZEL_LED_Path& led) {
  zel_led_write_data(led.trigger, "timer", 5);
  zel_led_write_data(led.delay_on, "1000", 4);
  zel_led_write_data(led.delay_off, "1000", 4);
}

// The blink thread: one at a time, joined by its stop. Its exit flag and
// its sleeps are under one mutex, so a stop wakes it at once and a stop
// that comes before the thread has run is never lost.
std::mutex g_led_thread_mutex;  // held by create and stop
std::mutex g_led_mutex;         // the exit flag and the thread's sleeps
std::condition_variable g_led_wake;
bool g_led_exit = false;
// Guarded by g_led_thread_mutex. The handle below names a thread to join only while this is true.
bool g_led_running = false;
pthread_t g_led_thread;

void* led_thread(void*) {
  int phase = 0;
  std::unique_lock<std::mutex> lock(g_led_mutex);
  for (;;) {
    uint32_t sleep_us;
    // A steady pattern leaves the LED untouched, but the thread still wakes once per period to see
    // whether blinking has been asked for.
    if (g_steady.load()) {
      sleep_us = g_steady_us.load();
    } else {
      phase ^= 1;
      // The lock is dropped for the LED write so that a stop need not wait for it. A stop raised
      // in this gap is seen by the exit check after the wait.
      lock.unlock();
      zel_led_set(0, phase ? ZEL_LED_ON : ZEL_LED_OFF, kSecondLed);
      lock.lock();
      sleep_us = g_fast_blink.load() ? g_fast_us.load() : g_slow_us.load();
    }
    ZEL_Cond_Wait_Usec(g_led_wake, lock, sleep_us, [] { return g_led_exit; });
    if (g_led_exit) break;
  }
  return nullptr;
}

// ---- Keys ----
struct KeyState {
  int fd;
  struct pollfd pfd;
  int timeout_ms;
  // Copied from g_long_press_ms at open, so a changed time takes effect at the next open.
  int long_press_ms;
  int timer;
  // code and value describe the key that is down, both -1 when none is; the last_ pair keeps what
  // went before.
  int last_code, last_value, code, value;
};
std::mutex g_key_mutex;
KeyState* g_keys = nullptr;
std::atomic<int> g_long_press_ms{kZelKeyLongPressMs};
std::atomic<int> g_key_held{0};  // set by the long-press timer

constexpr size_t kKeyReadMax = 1024;

// Takes no lock and touches no KeyState, so it may run while a read holds g_key_mutex.
void key_long_press_callback() { g_key_held.store(1); }

// ---- Audio prompts ----
constexpr useconds_t kAudioIdleUs = 250000;
char g_prompt_path[128];
std::atomic<int32_t> g_playing{0};
std::atomic<int32_t> g_audio_run{0};

void* audio_thread(void*) {
  memset(g_prompt_path, 0, sizeof g_prompt_path);
  g_audio_run.store(1);
  g_playing.store(0);
  while (g_audio_run.load()) {
    ZEL_Message* m = ZEL_Message_Queue_Audio_Pop();
    if (m == nullptr) {
      // An empty queue is looked at again after 250 ms, so a prompt or stop request can wait about
      // that long.
      ZEL_Sleep_Usec(kAudioIdleUs);
      continue;
    }
    if (m->sender_id == ZEL_SENDER_ID_RECORDER && m->msg_class == ZEL_MESSAGE_CLASS_REQUEST) {
      // The recorder carries no prompt files: a request only ends "playing".
      if (m->type == ZEL_MSG_PLAY_PROMPT) g_playing.store(0);
      if (m->type == ZEL_MSG_AUDIO_STOP) g_audio_run.store(0);
    }
    ZEL_Message_Free(m);
  }
  while (ZEL_Message* m = ZEL_Message_Queue_Audio_Pop()) ZEL_Message_Free(m);
  // Cleared again here, after whatever was queued behind the stop has been freed, so nothing is
  // left in the queue by the time the end is posted.
  g_audio_run.store(0);
  ZEL_Camera_Ready_Post_Audio();
  return nullptr;
}

}  // namespace

void ZEL_Camera_LED_Open() {
  ZEL_LOGF(ZEL_LOG_INFO, stdout, "%s, %d) LED TEST\n", "ZEL_Camera_LED_Open", __LINE__);
  // The exchange tests and clears in one step, so one skip suppresses one open; two skips set
  // before an open count as one.
  if (g_skip_open.exchange(0)) return;
  g_steady.store(1);
  g_fast_blink.store(0);
  zel_led_set(0, ZEL_LED_OFF, kFirstLed);
  zel_led_set(0, ZEL_LED_ON, kFirstLed);
}

void ZEL_Camera_LED_Run() {
  ZEL_LOGF(ZEL_LOG_INFO, stdout, "%s, %d) LED TEST\n", "ZEL_Camera_LED_Run", __LINE__);
  zel_led_set(0, ZEL_LED_OFF, kFirstLed);
  g_steady.store(0);
  g_fast_blink.store(0);
  // In parking mode the first LED stays lit instead of blinking, and the call also changes the
  // shared status block by setting its recording type to 3.
  if (zel_status_load(&ZelCameraStatusBlock::parking_mode) != 0) {
    zel_status_store(&ZelCameraStatusBlock::recording_type, kParkingRecording);
    zel_led_set(0, ZEL_LED_ON, kFirstLed);
    return;
  }
  start_timer_trigger(zel_status_led[0]);
}

void ZEL_Camera_LED_Event(int on) {
  g_steady.store(0);
  if (on) {
    g_fast_blink.store(1);
    // Writing 0 to brightness drops an active trigger in the Linux LED class, so the timer pattern
    // starts afresh.
    zel_led_write_data(zel_status_led[0].brightness, "0", 1);
    start_timer_trigger(zel_status_led[0]);
  } else {
    g_fast_blink.store(0);
    // Going back through the run pattern also restores the parking display when that mode is on.
    ZEL_Camera_LED_Run();
  }
}

void ZEL_Camera_LED_Close() { ZEL_LOGF(ZEL_LOG_INFO, stdout, "%s, %d) LED TEST\n", "ZEL_Camera_LED_Close", __LINE__); }

int ZEL_Camera_LED_Thread_Create() {
  std::lock_guard<std::mutex> guard(g_led_thread_mutex);
  if (g_led_running) return 0;
  {
    std::lock_guard<std::mutex> lock(g_led_mutex);
    // A flag left over from an earlier stop would end the new thread after its first wait.
    g_led_exit = false;
  }
  g_steady.store(1);
  int r = pthread_create(&g_led_thread, nullptr, led_thread, nullptr);
  // Set on success only, so a failed creation can be tried again and a stop does not join a thread
  // that was not made.
  if (r == 0) g_led_running = true;
  return r;
}

void ZEL_Camera_LED_Thread_Stop() {
  std::lock_guard<std::mutex> guard(g_led_thread_mutex);
  if (!g_led_running) return;
  {
    std::lock_guard<std::mutex> lock(g_led_mutex);
    g_led_exit = true;
  }
  g_led_wake.notify_all();
  // g_led_mutex must be free by now, since the thread needs it to wake and leave. Holding
  // g_led_thread_mutex here is no deadlock, because the thread does not take it, and it keeps a
  // create from starting a second thread meanwhile.
  pthread_join(g_led_thread, nullptr);
  g_led_running = false;
}

// A sleep that has begun keeps its old length; the new periods count from the next turn.
void ZEL_Camera_LED_Set_Periods(uint32_t steady_us, uint32_t fast_us, uint32_t slow_us) {
  g_steady_us.store(steady_us);
  g_fast_us.store(fast_us);
  g_slow_us.store(slow_us);
}

void ZEL_Camera_LED_Skip_Next_Open() { g_skip_open.store(1); }

int ZEL_Camera_Key_Open() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  if (g_keys != nullptr) return 0;
  g_keys = new KeyState{};
  // Non-blocking: a poll that reports input must never leave the reader waiting.
  int fd = board_open(kZelKeyDevice, O_RDONLY | O_NONBLOCK);
  // A failed open keeps the state with a negative descriptor: reads then report nothing, and
  // another open returns 0 until ZEL_Camera_Key_Close has been called.
  g_keys->fd = fd;
  g_keys->pfd = {fd, POLLIN | POLLPRI, 0};
  g_keys->timeout_ms = 1;
  g_keys->long_press_ms = g_long_press_ms.load();
  g_keys->timer = zel_timer_alloc();
  g_keys->last_code = g_keys->last_value = g_keys->code = g_keys->value = -1;
  return fd;
}

void ZEL_Camera_Key_Close() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  if (g_keys == nullptr) return;
  if (g_keys->fd >= 0) board_close(g_keys->fd);
  if (g_keys->timer >= 0) zel_timer_free(g_keys->timer);
  delete g_keys;
  g_keys = nullptr;
}

void ZEL_Camera_Key_Set_Long_Press_Ms(int ms) { g_long_press_ms.store(ms); }

// A press is reported on its release. With the default of 2000 ms, a key let go after 500 ms gives
// 1; after 2500 ms the timer has set the held flag and the result is 2. The lock is held through
// the poll, so a close waits for a read to finish.
int ZEL_Camera_Key_Read(int* code) {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  if (g_keys == nullptr || g_keys->fd < 0) return 0;
  g_keys->pfd.revents = 0;
  if (board_poll(&g_keys->pfd, 1, g_keys->timeout_ms) <= 0 || (g_keys->pfd.revents & (POLLIN | POLLPRI)) == 0) return 0;
  // Sized in whole records: 24-byte events give 42 entries and 16-byte events give 64.
  struct input_event events[kKeyReadMax / sizeof(struct input_event)];
  ssize_t n = board_read(g_keys->fd, events, sizeof events);
  if (n <= 0) return 0;
  size_t count = static_cast<size_t>(n) / sizeof(struct input_event);  // whole records only
  for (size_t i = 0; i < count; ++i) {
    // Auto-repeats (value 2) tell nothing new about the key that is down.
    if (events[i].type != EV_KEY || events[i].value < 0 || events[i].value > 1) continue;
    if (events[i].value == 1) {
      g_keys->last_code = g_keys->code;
      g_keys->last_value = g_keys->value;
      g_keys->code = events[i].code;
      g_keys->value = 1;
      // Clears what an earlier press may have left, which would otherwise make this one count as
      // long.
      g_key_held.store(0);
      if (g_keys->timer >= 0)
        zel_timer_start(0, static_cast<uint32_t>(g_keys->long_press_ms), g_keys->timer, key_long_press_callback);
      continue;  // its release may be in the same read
    }
    // Only the release of the key that is down finishes a press: a key held
    // before the device was opened, or another key's release, is no press.
    if (g_keys->code != events[i].code || g_keys->value != 1) continue;
    g_keys->last_code = g_keys->code;
    g_keys->last_value = 0;
    g_keys->code = g_keys->value = -1;
    if (g_keys->timer >= 0) zel_timer_stop(g_keys->timer);
    *code = events[i].code;
    // The flag is taken and cleared together, after the timer has been stopped.
    return g_key_held.exchange(0) ? 2 : 1;
  }
  return 0;
}

int ZEL_Camera_Audio_UI_Creat(pthread_t* thread, char**) {
  int r = board_thread_create(thread, SCHED_OTHER, 0, audio_thread, nullptr);
  if (r != 0)
    ZEL_LOGF(ZEL_LOG_ERROR, stderr, "[%s] [%d] thread create error \n", "ZEL_Camera_Audio_UI_Creat", __LINE__);
  return r;
}

int32_t ZEL_Audio_UI_Get_Playing() { return g_playing.load(); }

int ZEL_Audio_UI_Check_File(const char* path) {
  struct stat st;
  if (board_stat(path, &st) != 0) {
    ZEL_LOGF(ZEL_LOG_ERROR, stdout, "[%s] [%d] stat failed", "ZEL_Audio_UI_Check_File", __LINE__);
    ZEL_LOGF(ZEL_LOG_INFO, stdout, "[%s] [%d] [[%s:%d] PATH=%s\n", "ZEL_Audio_UI_Check_File", __LINE__, __FILE__,
             __LINE__, path);
    return 0;
  }
  return S_ISREG(st.st_mode) ? 1 : 0;
}

int ZEL_Audio_UI_Check_Directory() {
  struct stat st;
  if (board_stat(kZelPromptDirectory, &st) != 0) {
    ZEL_LOGF(ZEL_LOG_ERROR, stdout, "[%s] [%d] stat failed", "ZEL_Audio_UI_Check_Directory", __LINE__);
    ZEL_LOGF(ZEL_LOG_INFO, stdout, "[%s] [%d] [[%s:%d] PATH=%s\n", "ZEL_Audio_UI_Check_Directory", __LINE__, __FILE__,
             __LINE__, kZelPromptDirectory);
    return 0;
  }
  return S_ISDIR(st.st_mode) ? 1 : 0;
}
