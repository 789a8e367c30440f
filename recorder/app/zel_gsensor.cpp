/*
 * Reads the acceleration sensor through one device record and runs the worker thread around it.
 * The thread opens the sensor, then in each turn handles at most one queued message, polls for an
 * impact and reads a batch of samples, until a stop request clears the run flag. The device record
 * has no lock, so threshold changes reach it as messages; the run flag and the latch are atomic,
 * and the timing sits behind a mutex.
 */
#include "recorder/app/zel_gsensor.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "board/board.h"
#include "platform/zel_error_codes.h"
#include "platform/zel_log.h"
#include "platform/zel_message.h"
#include "platform/zel_status_block.h"
#include "platform/zel_time.h"
#include "platform/zel_timer.h"
#include "recorder/app/zel_message_sender.h"
#include "recorder/app/zel_recorder_seams.h"
#include "recorder/components/shared/zel_camera_config.h"

// ---- Device layer -------------------------------------------------------------------

double ZEL_GSensor_Scale_Of(int32_t kind, int32_t* stored_kind) {
  double scale = 0.047;
  int32_t known = kind;
  switch (kind) {
    case kGSensorKindBma150: scale = 0.0039; break;
    case kGSensorKindMma7660: scale = 0.047; break;
    case kGSensorKindMma8452: scale = 0.000976; break;
    case kGSensorKindDmard07: scale = 0.015625; break;
    case kGSensorKindUnnamed: scale = 0.0078; break;
    default: known = 0; break;
  }
  // The factor is non-zero on every path, which ZEL_GSensor_Set_Threshold needs because it divides
  // by it. A caller that wants just the factor, as ZEL_GSensor_Init does, passes null.
  if (stored_kind != nullptr) *stored_kind = known;
  return scale;
}

int ZEL_GSensor_Init(ZEL_GSensor_Device* dev) {
  if (dev == nullptr) return 0;
  memset(dev, 0, sizeof *dev);
  dev->poll_fd.events = POLLIN;
  dev->poll_timeout_ms = 1;
  dev->read_size = static_cast<int32_t>(sizeof dev->raw);
  dev->scale = ZEL_GSensor_Scale_Of(0, nullptr);
  return 1;
}

int ZEL_GSensor_Open(const char* path, ZEL_GSensor_Device* dev) {
  dev->fd = board_open(path, O_RDWR);
  dev->poll_fd.fd = dev->fd >= 0 ? dev->fd : -1;  // poll ignores a negative descriptor
  return dev->fd;
}

void ZEL_GSensor_Get_Type(ZEL_GSensor_Device* dev) {
  // A record fresh from ZEL_GSensor_Init has descriptor 0 and keeps its default scale. After a
  // failed open the descriptor is negative: no ioctl is made, the kind stays 0 and the scale is
  // 0.047.
  if (dev->fd == 0) return;
  int32_t kind = 0;
  if (dev->fd > 0) board_ioctl(dev->fd, kGSensorIoctlGetType, &kind);
  dev->scale = ZEL_GSensor_Scale_Of(kind, &dev->kind);
}

int ZEL_GSensor_Set_Threshold(ZEL_GSensor_Device* dev, double threshold) {
  dev->threshold = threshold;
  // Works with the scale of the moment, so the sensor type must be fetched first. 1.0 G gives 256
  // counts at 0.0039 G per count (256.4 truncated) but 21 at 0.047. Both values are kept in the
  // record even when no device is open.
  dev->threshold_counts = static_cast<int32_t>(threshold / dev->scale);
  if (dev->fd < 0) return -1;
  return board_ioctl(dev->fd, kGSensorIoctlSetThreshold, &dev->threshold_counts);
}

int ZEL_GSensor_Set_Timer(ZEL_GSensor_Device* dev, int32_t ms) {
  dev->timer_ms = ms;
  if (dev->fd < 0) return -1;
  return board_ioctl(dev->fd, kGSensorIoctlSetTimer, &dev->timer_ms);
}

int ZEL_GSensor_Calibrate(ZEL_GSensor_Device* dev, const int32_t offsets[3]) {
  if (dev->fd < 0) return -1;
  int32_t copy[3] = {offsets[0], offsets[1], offsets[2]};
  return board_ioctl(dev->fd, kGSensorIoctlCalibrate, copy);
}

int ZEL_GSensor_Poll_Event(ZEL_GSensor_Device* dev) {
  dev->poll_fd.revents = 0;
  // A timeout and a poll error both count as no event.
  if (board_poll(&dev->poll_fd, 1, dev->poll_timeout_ms) <= 0) return 0;
  return (dev->poll_fd.revents & POLLIN) ? 1 : 0;
}

int32_t ZEL_GSensor_Read(ZEL_GSensor_Device* dev) {
  dev->record_count = 0;
  if (dev->fd < 0) return -1;
  // The size is asked in bytes: a negative read_size becomes 0 and a large one is cut to the size
  // of raw.
  const size_t size = std::min<size_t>(static_cast<size_t>(std::max<int32_t>(dev->read_size, 0)), sizeof dev->raw);
  ssize_t n = board_read(dev->fd, dev->raw, size);
  // The driver answers with a count of records; never trust it past the buffer.
  if (n > ZEL_GSENSOR_BUFFER_RECORDS) n = ZEL_GSENSOR_BUFFER_RECORDS;
  dev->record_count = static_cast<int32_t>(n);
  // A negative count from a failed read skips this loop and goes back to the caller as it is.
  for (int32_t i = 0; i < dev->record_count; ++i) {
    const GSensorRawSample& r = dev->raw[i];
    GSensorSample& s = dev->converted[i];
    s.x = r.x * dev->scale;
    s.y = r.y * dev->scale;
    s.z = r.z * dev->scale;
    s.spare[0] = r.spare[0];
    s.spare[1] = r.spare[1];
    s.tv_sec = r.tv_sec;
    s.tv_usec = r.tv_usec;
  }
  return dev->record_count;
}

int ZEL_GSensor_Close(int fd) {
  if (fd < 0) return 0;
  board_close(fd);
  return 1;
}

int ZEL_GSensor_Deinit(ZEL_GSensor_Device* dev) {
  if (dev == nullptr) return 0;
  // Forgets the descriptor without closing it, so ZEL_GSensor_Close has to come first.
  memset(dev, 0, sizeof *dev);
  return 1;
}

// ---- Thread -------------------------------------------------------------------------

namespace {

constexpr int32_t kEventCauseGSensor = 1;

std::mutex g_timing_mutex;
ZEL_GSensor_Timing g_timing{20, 3000, 50};

// The one device record; only the G-sensor thread touches it.
ZEL_GSensor_Device g_device;

struct State {
  std::atomic<int32_t> run{0};
  std::atomic<int32_t> latch{0};  // cleared by the timer thread
  int timer_id = -1;
};
State g_state;

// The controller lets impacts raise events while its level word is above 0
// or the parking flag is set; without the status block nothing is raised.
bool impact_events_allowed() {
  // Pairs with the release store that publishes the block, so its defaults are visible before its
  // fields are read.
  if (ZEL_Camera_Status_Block.load(std::memory_order_acquire) == nullptr) return false;
  return zel_status_load(&ZelCameraStatusBlock::impact_event_level) > 0 ||
         zel_status_load(&ZelCameraStatusBlock::parking_mode) != 0;
}

void impact_step(const ZEL_GSensor_Timing& timing) {
  if (!ZEL_GSensor_Poll_Event(&g_device)) return;
  if (!impact_events_allowed() || g_state.latch.load() != 0) return;
  ZEL_UI_Camera_Event(kEventCauseGSensor);
  // Latched before the timer starts: in the reverse order a quick callback could clear the latch
  // first, and the store after it would block further impacts with no timer left to lift it. With
  // 3000 ms, an impact 1 s after a request is ignored.
  g_state.latch.store(1);
  zel_timer_start(0, static_cast<uint32_t>(timing.rearm_ms), g_state.timer_id, ZEL_Camera_GSensor_Rearm_Timer_Callback);
}

void sample_step() {
  // A failed read (negative) hands nothing on: the buffer holds no new sample.
  if (ZEL_GSensor_Read(&g_device) <= 0) return;
  ZEL_Camera_GSensor_Sample_Send(g_device.converted[0]);
}

void* ZEL_Camera_GSensor_Thread(void*) {
  // One copy serves the thread's whole life; a later ZEL_GSensor_Set_Timing counts from the next
  // start.
  const ZEL_GSensor_Timing timing = ZEL_GSensor_Get_Timing();
  g_state.run.store(1);
  g_state.latch.store(0);
  g_state.timer_id = zel_timer_alloc();

  ZEL_GSensor_Init(&g_device);
  ZEL_GSensor_Open("/dev/sensor", &g_device);
  ZEL_GSensor_Get_Type(&g_device);
  ZEL_GSensor_Set_Threshold(&g_device, ZEL_Camera_Config_Get_Gsensor_Threshold());
  ZEL_GSensor_Set_Timer(&g_device, timing.sample_ms);

  while (g_state.run.load() != 0) {
    // One message per turn, so a long queue cannot keep the sensor from being polled and read. The
    // sleep is taken just when the queue is empty.
    ZEL_Message* m = ZEL_Message_Queue_GSensor_Pop();
    if (m == nullptr) {
      ZEL_Sleep_Usec(static_cast<useconds_t>(timing.idle_sleep_ms) * 1000);
    } else if (m->sender_id != ZEL_SENDER_ID_RECORDER) {
      ZEL_Message_Drop(m);
    } else {
      ZEL_Camera_GSensor_Dispatch(m);
    }
    impact_step(timing);
    sample_step();
  }

  while (ZEL_Message* m = ZEL_Message_Queue_GSensor_Pop()) ZEL_Message_Drop(m);
  ZEL_GSensor_Close(g_device.fd);
  ZEL_GSensor_Deinit(&g_device);
  ZEL_Camera_Ready_Post_GSensor();
  return nullptr;
}

}  // namespace

void ZEL_GSensor_Set_Timing(const ZEL_GSensor_Timing& timing) {
  std::lock_guard<std::mutex> lock(g_timing_mutex);
  g_timing = timing;
}

ZEL_GSensor_Timing ZEL_GSensor_Get_Timing() {
  std::lock_guard<std::mutex> lock(g_timing_mutex);
  return g_timing;
}

int32_t ZEL_Camera_GSensor_Latched() { return g_state.latch.load(); }

void ZEL_Camera_GSensor_Rearm_Timer_Callback() { g_state.latch.store(0); }

// A threshold result is written into the request's own payload, so it has to be there before the
// reply, and the message is freed after that. Messages of another class or type, or with a missing
// or short payload, change nothing here but are still replied to and freed.
void ZEL_Camera_GSensor_Dispatch(ZEL_Message* m) {
  if (m->msg_class == ZEL_MESSAGE_CLASS_REQUEST) {
    switch (m->type) {
      case ZEL_MSG_GSENSOR_THRESHOLD:
        if (m->payload != nullptr &&
            m->payload_size >= static_cast<int32_t>(sizeof(ZEL_Camera_GSensor_Threshold_Payload))) {
          auto* p = static_cast<ZEL_Camera_GSensor_Threshold_Payload*>(m->payload);
          // Written so that a NaN is refused too.
          if (p->threshold >= ZEL_GSENSOR_THRESHOLD_MIN && p->threshold <= ZEL_GSENSOR_THRESHOLD_MAX) {
            ZEL_GSensor_Set_Threshold(&g_device, p->threshold);
            p->result = 1;
          } else {
            // A value such as 0.05 or 5.0 ends here and leaves the threshold in force unchanged.
            p->result = static_cast<int32_t>(ZEL_CMD_ERROR_GSENSOR_OUTOF_BOUND);
          }
        }
        break;
      case ZEL_MSG_GSENSOR_STOP:
        g_state.run.store(0);
        zel_timer_free(g_state.timer_id);
        g_state.timer_id = -1;
        break;
      default: break;
    }
  }
  ZEL_Message_Call_Reply(m);
  ZEL_Message_Free(m);
}

int ZEL_Camera_GSensor_Create(pthread_t* thread, char** argv) {
  int r = board_thread_create(thread, SCHED_OTHER, 0, ZEL_Camera_GSensor_Thread, argv);
  if (r != 0)
    ZEL_LOGF(ZEL_LOG_ERROR, stderr, "[%s] [%d] thread create error \n", "ZEL_Camera_GSensor_Create", __LINE__);
  return r;
}
