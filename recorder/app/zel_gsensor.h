// The G-sensor: the acceleration sensor's device layer (/dev/sensor) and the
// worker thread that owns message queue 3. The thread hands the first sample
// of each batch it reads to the camera side (a type-100 request on the
// camera queue, whose handler gives it to every camera source) and turns the
// driver's acceleration event into an event-recording request, at most one
// per re-arm period.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <stdint.h>

#include "board/gsensor.h"
#include "media/record/qrx/sensor_records.h"

struct ZEL_Message;

constexpr int ZEL_GSENSOR_BUFFER_RECORDS = 100;

struct ZEL_GSensor_Device {
  int32_t fd;
  double threshold;          // G, as last set
  int32_t threshold_counts;  // threshold / scale, truncated toward zero
  int32_t timer_ms;
  struct pollfd poll_fd;
  int32_t poll_timeout_ms;
  GSensorRawSample raw[ZEL_GSENSOR_BUFFER_RECORDS];
  GSensorSample converted[ZEL_GSENSOR_BUFFER_RECORDS];  // converted[i] from raw[i]
  int32_t read_size;                                    // bytes a read asks for: never more than raw holds
  int32_t record_count;                                 // records delivered by the last read
  int32_t kind;
  double scale;  // G per count
};

struct ZEL_Camera_GSensor_State {
  int32_t run;
  int32_t latch;  // 1 while an impact request is recent (written by the timer thread too)
  uint8_t timer_id;
  pthread_t thread;
};

// ---- Device layer (all on one record) ----
int ZEL_GSensor_Init(ZEL_GSensor_Device* dev);
int ZEL_GSensor_Open(const char* path, ZEL_GSensor_Device* dev);
void ZEL_GSensor_Get_Type(ZEL_GSensor_Device* dev);
int ZEL_GSensor_Set_Threshold(ZEL_GSensor_Device* dev, double threshold);
int ZEL_GSensor_Set_Timer(ZEL_GSensor_Device* dev, int32_t ms);
int ZEL_GSensor_Calibrate(ZEL_GSensor_Device* dev, const int32_t offsets[3]);
// 1 when the driver reports an acceleration event, else 0.
int ZEL_GSensor_Poll_Event(ZEL_GSensor_Device* dev);
// The number of records read (0 none, negative on failure); converts them.
int32_t ZEL_GSensor_Read(ZEL_GSensor_Device* dev);
int ZEL_GSensor_Close(int fd);
int ZEL_GSensor_Deinit(ZEL_GSensor_Device* dev);
// The scale of a sensor kind; an unknown kind gets 0.047 and reads as kind 0.
double ZEL_GSensor_Scale_Of(int32_t kind, int32_t* stored_kind);

// ---- Thread ----
// The seam's signature: 0 and *thread filled, or the creation error.
int ZEL_Camera_GSensor_Create(pthread_t* thread, char** argv);
void ZEL_Camera_GSensor_Dispatch(ZEL_Message* message);
void ZEL_Camera_GSensor_Rearm_Timer_Callback();
// Thresholds the thread accepts, in G (inclusive).
constexpr double ZEL_GSENSOR_THRESHOLD_MIN = 0.1;
constexpr double ZEL_GSENSOR_THRESHOLD_MAX = 4.0;

// Timing of the thread; tests shorten it. Set before the thread starts.
struct ZEL_GSensor_Timing {
  int32_t idle_sleep_ms;  // queue empty (20)
  int32_t rearm_ms;       // an impact request blocks the next ones this long (3000)
  int32_t sample_ms;      // the driver's sampling period (50)
};
void ZEL_GSensor_Set_Timing(const ZEL_GSensor_Timing& timing);
ZEL_GSensor_Timing ZEL_GSensor_Get_Timing();
// Whether an impact request is recent (the latch).
int32_t ZEL_Camera_GSensor_Latched();
