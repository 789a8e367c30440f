/*
 * Runs a V4L2 camera as an OpenMAX source whose buffers carry descriptions of frames, not pixels.
 * The buffer thread dequeues a capture buffer, joins it with GPS and G-sensor data and sends the
 * description out of port 0; the capture buffer returns to the driver once its index is handed
 * back, usually through SetConfig. SetParameter opens and closes the device, and SetConfig starts
 * the stream, holds it and feeds sensor data. Client threads and the buffer thread share the
 * private record through atomic words and four locks; where a thread nests them, the order is
 * dequeue, delivery, device.
 */
#include "recorder/components/omx_camera_source_component.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "board/board.h"
#include "board/storage.h"
#include "omx/omx_base_port.h"
#include "omx/omx_base_video_port.h"
#include "omx/omx_log.h"
#include "omx/omx_vendor.h"
#include "platform/zel_hooks.h"
#include "platform/zel_status_block.h"
#include "platform/zel_time.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "recorder/components/zel_mux_queue.h"

namespace {

constexpr OMX_U32 kPortCount = 2;
// Answers a device that cannot be opened or set up, a failed probe, and camera 1 when the status
// block allows fewer than two channels.
constexpr OMX_ERRORTYPE kCameraOpenFailed = static_cast<OMX_ERRORTYPE>(0x90001017);
constexpr uint32_t kGSensorQueueBytes = 22400;
constexpr uint32_t kGpsQueueBytes = 1920;
constexpr int kGpsQueueMax = 13;  // more queued records: the oldest goes first
constexpr uint32_t kGoodFramesToRecover = 30;
constexpr uint32_t kThinningBelow = 16;
constexpr uint32_t kThinningCycle = 30;
// Bounds the close's wait at 200 x 10 ms, about 2 s.
constexpr int kCloseWaitSteps = 200;  // 10 ms each

// Indexed by camera_index, so camera n is tied to the n-th video node.
const char* const kDevicePaths[] = {"/dev/video0", "/dev/video1", "/dev/video2", "/dev/video3"};

// One driver buffer mapped into this process. The table index equals the V4L2 index, so an index
// from the driver or a consumer selects its entry directly.
struct CaptureBuffer {
  uint32_t index;
  uint32_t length;
  uint32_t phys;  // the V4L2 offset
  uint8_t* map;
  v4l2_buffer record;  // handed back to the driver as it was queried
  // 1 from the frame's delivery to its consumers' hand-back: the consumers
  // read the buffer meanwhile, so the driver must not capture into it.
  OMX_U32 with_consumers;
};

// A port record of this component: the video port and one spare word.
struct omx_camera_source_PortType : omx_base_video_PortType {
  // Gives the port record a size of its own; the constructor allocates this type, not the base
  // type.
  OMX_U32 nSpare;
};

// Allocated zeroed by the constructor, which the code relies on: queues start as null, flags as 0
// and the sensor records as zeros.
struct omx_camera_source_component_PrivateType : omx_base_source_PrivateType {
  OMX_U32 camera_index;
  OMX_PARAM_SENSORMODETYPE sensor_mode;  // nFrameRate is written by SetConfig, read by the buffer thread
  // Used at open when port 0 is disabled; an enabled port 0 overrides it, and the open stores the
  // format it used back here.
  OMX_U32 color_format;

  // Capture device.
  int fd;
  CaptureBuffer buffers[CAMERA_MAX_BUFFERS];
  // Number of mapped entries. Any index from outside must be below it before buffers is used.
  uint32_t buffer_count;
  v4l2_format format;
  // The last dequeued buffer's record. After a camera error it holds the stored record of the
  // buffer delivered last, so its index stays within the table.
  v4l2_buffer current;
  // 1 from the end of a complete open until the close. It is the gate for fd and buffers, so it is
  // set after them and cleared under the write lock.
  OMX_U32 configured;

  // Sensor data, under sensor_lock: the queues, the latest GPS record and the
  // last G-sensor sample (written by the client's thread, read by the buffer
  // thread).
  pthread_mutex_t sensor_lock;
  // Both queues are created on the way from Idle to Executing and destroyed on the way back to
  // Loaded, so users must test them for null.
  MuxQueue* gsensor_queue;
  MuxQueue* gps_queue;
  MuxQueueOps queue_ops;
  GpsRecord gps;
  // 0 until the first record, which goes straight into gps; later records go through the queue.
  OMX_U32 have_gps;
  // The newest sample taken from the queue. It is also repeated in a frame for which no new sample
  // has arrived, so that a frame has at least one.
  GSensorSample last_sample;
  OMX_U32 have_sample;
  uint64_t samples_dropped;

  OMX_U32 drop;  // camera error: frames are not delivered
  // Tested twice per frame, before the dequeue and again under delivery_lock. A new stream start
  // clears it.
  OMX_U32 hold;  // stop notice
  // Held while a frame description is written. Taking it therefore waits for a delivery in
  // progress, which both the stop notice and the close use.
  pthread_mutex_t delivery_lock;
  // Held across the dequeue call, so that the close cannot unmap buffers or close the descriptor
  // in the middle of it.
  pthread_mutex_t dequeue_lock;
  // Read by the buffer thread's and the client's buffer hand-backs, written
  // by the device close: a buffer is never handed to a closed descriptor.
  pthread_rwlock_t device_lock;

  // Stays 1 from the failure that crossed the limit until the next successful dequeue, whose frame
  // is given back undelivered.
  OMX_U32 error;
  uint32_t failures;
  // Counts successful dequeues of camera 1 since the stream start or the end of the last error;
  // single failures in between do not reset it.
  uint32_t good_frames;
  OMX_U32 capture_started;
  // 0 makes the buffer thread queue the capture buffers before its next dequeue. Stream start
  // clears it.
  OMX_U32 first_pass_done;
  // The sensor numbers every picture it makes; a number skipped is a picture
  // made while no capture buffer was free, lost before anyone saw it.
  OMX_U32 sequence_known;
  uint32_t next_sequence;
  uint64_t pictures_lost;
  uint32_t last_index;
  uint32_t frame_size;
  // Capture time in microseconds, from the driver's time stamp. GPS records and samples are
  // matched against it, so they must use the same clock.
  uint64_t capture_us;
  RtcTime scratch;

  uint32_t retry_sleep_us;
  // Failures tolerated in a row: with 10, the 11th raises the camera error.
  uint32_t failures_before_error;
};

using Private = omx_camera_source_component_PrivateType;

std::atomic<int> g_instances{0};
// Defaults for components built from now on; each constructor copies them, so a running component
// keeps its own values.
std::atomic<uint32_t> g_retry_sleep_us{10000};
std::atomic<uint32_t> g_failures_before_error{10};
// Frame-rate thinning, per camera channel; only that channel's buffer thread
// touches its pair.
uint32_t g_frame_counter[4];
// The value of g_frame_counter at which the next frame is kept.
uint32_t g_next_accepted[4];

Private* camera_private(OMX_HANDLETYPE handle) { return static_cast<Private*>(omx_base_private(handle)); }

OMX_ERRORTYPE check_header(OMX_PTR structure, OMX_U32 size) {
  OMX_ERRORTYPE err = checkHeader(structure, size);
  if (err != OMX_ErrorNone) OMX_ERROR("%s (line %d): Check header failed!\n", __func__, __LINE__);
  return err;
}

void* copy_hook(void* d, const void* s, size_t n) { return memcpy(d, s, n); }
void* fill_hook(void* d, int c, size_t n) { return memset(d, c, n); }

// Microseconds since the clock's start: 5 s and 250000 us give 5250000. The widening comes before
// the multiplication, which would overflow 32 bits after about 35 minutes.
uint64_t sample_us(const GSensorSample& s) {
  return static_cast<uint64_t>(static_cast<int64_t>(s.tv_sec) * 1000000 + s.tv_usec);
}
uint64_t gps_us(const GpsRecord& g) {
  return static_cast<uint64_t>(static_cast<int64_t>(g.sys_sec) * 1000000 + g.sys_usec);
}

// ---- Capture device -----------------------------------------------------------------

int open_device(Private* priv, const char* function, int line) {
  // The mask keeps the index inside the four paths.
  const char* path = kDevicePaths[priv->camera_index & 3];
  struct stat st;
  int fd = -1;
  // A node that is missing or is not a character device is refused without being opened, so a
  // plain file left at the path is not taken for a camera.
  if (board_stat(path, &st) == 0 && S_ISCHR(st.st_mode)) fd = board_open(path, O_RDWR);
  if (fd < 0)
    fprintf(stderr, "[%s] [%d] Out of %s for camera component, return code: 0x%x\n", function, line, function,
            static_cast<unsigned>(kCameraOpenFailed));
  return fd;
}

// Undoes a complete or a partial mapping, since buffer_count grows with each successful map. The
// caller must keep other threads away from the table.
void unmap_buffers(Private* priv) {
  for (uint32_t i = 0; i < priv->buffer_count; ++i)
    if (priv->buffers[i].map) board_munmap(priv->buffers[i].map, priv->buffers[i].length);
  // This also clears the with_consumers marks, so a hand-back that arrives after a new open finds
  // its buffer not out and is not queued.
  memset(priv->buffers, 0, sizeof priv->buffers);
  priv->buffer_count = 0;
}

// Gives a capture buffer back to the driver with its stored record.
int queue_capture_buffer(Private* priv, uint32_t index) {
  // The read lock keeps the descriptor open from the test to the end of the ioctl; several
  // hand-backs may hold it at once.
  pthread_rwlock_rdlock(&priv->device_lock);
  int r = -1;
  if (omx_load(priv->configured) && index < priv->buffer_count && priv->fd >= 0) {
    // The ioctl may write into its argument, so it gets a copy and the stored record stays as it
    // was queried.
    v4l2_buffer b = priv->buffers[index].record;
    r = board_ioctl(priv->fd, VIDIOC_QBUF, &b);
  }
  pthread_rwlock_unlock(&priv->device_lock);
  return r;
}

// Gives atomic access to a plain word, so that CaptureBuffer can still be cleared with memset. The
// caller checks the index.
std::atomic_ref<OMX_U32> with_consumers(Private* priv, uint32_t index) {
  return std::atomic_ref<OMX_U32>(priv->buffers[index].with_consumers);
}

// A consumer's hand-back: the buffer goes back to the driver once, and only
// while its frame is out. A hand-back of a buffer that is not out (given
// twice, or from before the device was opened again) would let the camera
// capture into a buffer that a consumer may be reading again.
int hand_back_capture_buffer(Private* priv, uint32_t index) {
  pthread_rwlock_rdlock(&priv->device_lock);
  int r = -1;
  if (omx_load(priv->configured) && index < priv->buffer_count && priv->fd >= 0) {
    // Test and clear are one step: when two threads hand the same buffer back together, one sees 1
    // and queues it and the other sees 0.
    if (with_consumers(priv, index).exchange(0) == 1) {
      v4l2_buffer b = priv->buffers[index].record;
      r = board_ioctl(priv->fd, VIDIOC_QBUF, &b);
    } else {
      OMX_LOG("capture buffer %u handed back while not out: not queued\n", static_cast<unsigned>(index));
    }
  }
  pthread_rwlock_unlock(&priv->device_lock);
  return r;
}

// The sensor runs at the rate asked from kThinningBelow frames a second up;
// below that it runs kThinningCycle and the buffer thread keeps every n-th
// picture. A driver that runs another rate is named on the console: the
// recording then has the sensor's pace, not the setting's.
void set_sensor_rate(Private* priv, int fd) {
  const uint32_t asked = omx_load(priv->sensor_mode.nFrameRate);
  // With no rate set, the driver keeps its own.
  if (asked == 0) return;
  // 25 asks the sensor for 25; 10 asks it for 30, and accept_at_rate then keeps every third
  // picture.
  const uint32_t sensor = asked >= kThinningBelow ? asked : kThinningCycle;
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // V4L2 takes the time per frame, not the rate: 25 frames a second are 1/25 s.
  parm.parm.capture.timeperframe = {1, sensor};
  const bool taken = board_ioctl(fd, VIDIOC_S_PARM, &parm) == 0;
  // The driver writes the interval it really chose into the same structure, so success of the
  // ioctl alone does not prove the rate.
  const v4l2_fract got = parm.parm.capture.timeperframe;
  // Compared by multiplication so that an unreduced fraction matches as well: 2/50 is accepted for
  // 25, because 50 equals 25 x 2.
  if (taken && got.numerator != 0 && got.denominator == sensor * got.numerator) return;
  fprintf(stderr, "[%s][%d] cam %u, framerate:%u not taken by the sensor (%u/%u)\n", __func__, __LINE__,
          static_cast<unsigned>(priv->camera_index), static_cast<unsigned>(sensor),
          taken ? static_cast<unsigned>(got.denominator) : 0u, taken ? static_cast<unsigned>(got.numerator) : 0u);
}

// Takes the device from closed to ready but not yet streaming: open, format, rate, buffer request,
// mapping, and last the configured flag. A failure on the way unmaps and closes what was gained.
// It queues no buffer; capture_one does that on its first pass after the stream start.
OMX_ERRORTYPE camera_InitCameraDevice(Private* priv) {
  const bool marked = priv->camera_index < 2;
  char marker[64];
  if (marked) {
    snprintf(marker, sizeof marker, "@@@@ [CAM_%u OPEN START]\n", static_cast<unsigned>(priv->camera_index));
    board_marker(marker);
    fprintf(stderr, "[%s][%d] cam %u, framerate:%u\n", __func__, __LINE__, static_cast<unsigned>(priv->camera_index),
            static_cast<unsigned>(omx_load(priv->sensor_mode.nFrameRate)));
  }
  // Camera 1 is refused when the status block reports 0 or 1 recording channels. The default of -1
  // stands for no block and lets the open go on.
  if (priv->camera_index == 1) {
    // Without a status block nothing limits the channels.
    int32_t channels = zel_status_load(&ZelCameraStatusBlock::rec_channel_count, -1);
    if (channels >= 0 && channels < 2) {
      fprintf(stderr, "[%s] [%d] Out of %s for camera component, return code: 0x%x\n", __func__, __LINE__,
              "camera_InitCameraDevice", static_cast<unsigned>(kCameraOpenFailed));
      omx_store(priv->configured, 0);
      return kCameraOpenFailed;
    }
  }
  if (omx_load(priv->configured)) return OMX_ErrorNone;  // already open
  int fd = open_device(priv, "camera_InitCameraDevice", __LINE__);
  if (fd < 0) {
    omx_store(priv->configured, 0);
    return kCameraOpenFailed;
  }
  if (marked) {
    snprintf(marker, sizeof marker, "@@@@ [CAM_%u OPEN FINISH]\n", static_cast<unsigned>(priv->camera_index));
    board_marker(marker);
    snprintf(marker, sizeof marker, "@@@@ [CAM_%u CONFIG START]\n", static_cast<unsigned>(priv->camera_index));
    board_marker(marker);
  }

  v4l2_capability cap{};
  board_ioctl(fd, VIDIOC_QUERYCAP, &cap);
  memset(&priv->format, 0, sizeof priv->format);
  priv->format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Reads the device's present format first, so that the port size below is filled from real
  // values even when the colour format is not one of the three handled here.
  board_ioctl(fd, VIDIOC_G_FMT, &priv->format);

  omx_base_PortType* port0 = priv->ports[0];
  // An enabled port 0 decides the colour format; otherwise the configured one is used.
  OMX_U32 color = PORT_IS_ENABLED(port0) ? port0->sPortParam.format.video.eColorFormat : priv->color_format;
  const OMX_U32 w = priv->sensor_mode.sFrameSize.nWidth, h = priv->sensor_mode.sFrameSize.nHeight;
  uint32_t fourcc = 0, size = 0;
  switch (color) {
    case OMX_COLOR_FormatYUV420PackedPlanar:
      fourcc = V4L2_PIX_FMT_YVU420;
      // 4:2:0 formats take 12 bits a pixel: 1280 x 720 gives 1382400 bytes.
      size = w * h * 3 / 2;
      break;
    case OMX_COLOR_FormatYCbYCr:
      fourcc = V4L2_PIX_FMT_YUYV;
      // Packed 4:2:2 takes 16 bits a pixel: 1280 x 720 gives 1843200 bytes.
      size = w * h * 2;
      break;
    case OMX_COLOR_FormatYUV420SemiPlanar:
      fourcc = V4L2_PIX_FMT_NV12;
      size = w * h * 3 / 2;
      break;
    default: break;  // the device keeps the format it has
  }
  if (fourcc) {
    priv->format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    priv->format.fmt.pix.width = w;
    priv->format.fmt.pix.height = h;
    priv->format.fmt.pix.pixelformat = fourcc;
    priv->format.fmt.pix.field = V4L2_FIELD_INTERLACED;
    priv->format.fmt.pix.sizeimage = size;
    // The driver may change the size it is asked for and writes the result back; the port's width
    // and height are taken from that result further down.
    board_ioctl(fd, VIDIOC_S_FMT, &priv->format);
  }
  priv->color_format = color;
  set_sensor_rate(priv, fd);

  // The cameras share one capture memory, which holds 16 buffers of the
  // largest picture for one camera only: each asks for its part, so that the
  // first camera does not leave the others without any.
  const int32_t cameras = std::clamp<int32_t>(ZEL_Camera_Config_Get_Camera_Count(), 1, 4);
  v4l2_requestbuffers req{};
  // With two cameras each asks for half of CAMERA_MAX_BUFFERS. The driver may grant another number
  // and writes it into count, which is why the count is checked again afterwards.
  req.count = CAMERA_MAX_BUFFERS / static_cast<uint32_t>(cameras);
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (board_ioctl(fd, VIDIOC_REQBUFS, &req) < 0) req.count = 0;
  // One buffer cannot be captured into while a consumer holds it: no camera.
  bool ok = req.count > 1 && req.count <= CAMERA_MAX_BUFFERS;
  priv->buffer_count = 0;
  for (uint32_t i = 0; ok && i < req.count; ++i) {
    v4l2_buffer b{};
    b.index = i;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    // The query supplies the length and the offset that the mapping needs, and the record that is
    // later used to queue the buffer.
    if (board_ioctl(fd, VIDIOC_QUERYBUF, &b) < 0) {
      ok = false;
      break;
    }
    void* map = board_mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
    if (map == MAP_FAILED) {
      ok = false;
      break;
    }
    // Counted only after a successful map, so the clean-up below unmaps exactly the entries that
    // exist.
    CaptureBuffer& cb = priv->buffers[priv->buffer_count++];
    cb.index = i;
    cb.length = b.length;
    cb.phys = b.m.offset;
    cb.map = static_cast<uint8_t*>(map);
    cb.record = b;
    // The frame description keeps the address in a 32-bit word.
    if (reinterpret_cast<uintptr_t>(map) > UINT32_MAX) ok = false;
  }
  // The buffer whose address was too high is in the table already, so this path unmaps it with the
  // others.
  if (!ok) {
    unmap_buffers(priv);
    board_close(fd);
    fprintf(stderr, "[%s] [%d] Out of %s for camera component, return code: 0x%x\n", __func__, __LINE__,
            "camera_InitCameraDevice", static_cast<unsigned>(kCameraOpenFailed));
    omx_store(priv->configured, 0);
    return kCameraOpenFailed;
  }
  priv->fd = fd;
  // Port 0 reports the size the driver settled on, which may differ from the one in sensor_mode.
  port0->sPortParam.format.video.nFrameWidth = priv->format.fmt.pix.width;
  port0->sPortParam.format.video.nFrameHeight = priv->format.fmt.pix.height;
  priv->error = 0;
  priv->failures = 0;
  priv->drop = 0;
  board_marker(priv->camera_index == 0 ? "@@@@ [CAM_0 CONFIG FINISH]\n" : "@@@@ [CAM_1 CONFIG FINISH]\n");
  // Set last: the other threads test this word before they use the descriptor or the table, and
  // both must be complete by then.
  omx_store(priv->configured, 1);
  return OMX_ErrorNone;
}

// Stops capture, waits for the consumers, then takes the three device locks and tears the device
// down. Calling it on a closed device does nothing more than clear capture_started.
void camera_CloseCameraDevice(Private* priv) {
  // Cleared before the wait, so that the buffer thread stops taking frames and port 0's queue can
  // fill up. The wait ends with three headers in the queue, after about 2 s, or when the component
  // leaves Executing.
  omx_store(priv->capture_started, 0);
  // Let the consumers hand their frames back first (bounded: a consumer that
  // never does must not hang the close).
  for (int i = 0; i < kCloseWaitSteps && omx_load(priv->state) == OMX_StateExecuting &&
                  getquenelem(priv->ports[0]->pBufferQueue) < 3;
       ++i)
    ZEL_Sleep_Usec(10000);
  if (!omx_load(priv->configured)) return;
  // The buffer thread may take device_lock while it holds delivery_lock, so taking the device lock
  // before the delivery lock here could deadlock.
  pthread_mutex_lock(&priv->dequeue_lock);
  pthread_mutex_lock(&priv->delivery_lock);
  // The write lock waits for hand-backs that are inside their ioctl and keeps new ones out until
  // configured reads 0.
  pthread_rwlock_wrlock(&priv->device_lock);
  omx_store(priv->configured, 0);
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Streaming ends before the mappings go, so the driver no longer captures into buffers that are
  // being released.
  board_ioctl(priv->fd, VIDIOC_STREAMOFF, &type);
  unmap_buffers(priv);
  const char* cam = priv->camera_index == 0 ? "CAM_0" : "CAM_1";
  char marker[64];
  snprintf(marker, sizeof marker, "@@@@ [%s CLOSE START]\n", cam);
  board_marker(marker);
  board_close(priv->fd);
  priv->fd = -1;
  snprintf(marker, sizeof marker, "@@@@ [%s CLOSE FINISH]\n", cam);
  board_marker(marker);
  pthread_rwlock_unlock(&priv->device_lock);
  pthread_mutex_unlock(&priv->delivery_lock);
  pthread_mutex_unlock(&priv->dequeue_lock);
}

// ---- Sensor data ----------------------------------------------------------------------

// The latest GPS record for a frame captured at f (us), under sensor_lock.
void update_gps(Private* priv, uint64_t f) {
  // Until a first record has come there is nothing to compare with, and the frame keeps the zeroed
  // record.
  if (!priv->have_gps || !priv->gps_queue) return;
  GpsRecord r;
  MuxQueueItem item{};
  for (;;) {
    item.payload = reinterpret_cast<uint8_t*>(&r);
    if (MuxGPSQueuePop(priv->gps_queue, &item) != 0) return;
    // An entry of another length is skipped, as it cannot be a whole record.
    if (item.length != sizeof r) continue;
    const uint64_t t = gps_us(r);
    // Records before the frame replace one another, so the latest of them stays and is compared
    // with the first one at or after f.
    if (t < f) {
      priv->gps = r;
      continue;
    }
    const uint64_t latest = gps_us(priv->gps);
    // With the frame at 10.0 s, a latest record of 9.2 s and a queued one of 10.5 s, the queued
    // one wins, 0.5 s against 0.8 s. One of 10.8 s would lose the tie.
    if (latest < f) {
      // The nearer of the two; the earlier on equal distance.
      if (t - f < f - latest) priv->gps = r;
      return;
    }
  }
}

// Writes the G-sensor samples of a frame captured at f (us) behind the fixed
// part of the description, at most `room` of them (at least 1); returns
// their count. Under sensor_lock.
uint32_t attach_samples(Private* priv, uint8_t* out, uint64_t f, uint32_t room) {
  // Before the first sample, or without a queue, the frame gets last_sample as it stands, which is
  // all zeros if none has come.
  if (!priv->have_sample || !priv->gsensor_queue) {
    memcpy(out, &priv->last_sample, sizeof priv->last_sample);
    return 1;
  }
  uint32_t count = 0;
  uint64_t dropped = 0;
  GSensorSample s;
  MuxQueueItem item{};
  for (;;) {
    // Must be read before the pop, because last_sample is overwritten with the new sample further
    // down.
    const bool last_at_or_before = sample_us(priv->last_sample) <= f;
    item.payload = reinterpret_cast<uint8_t*>(&s);
    if (MuxGSensorQueuePop(priv->gsensor_queue, &item) != 0) break;
    if (item.length != sizeof s) continue;
    // The buffer holds `room` samples: the newest are kept.
    if (count == room) {
      // With room for three and s1, s2, s3 written, s4 shifts them to s2, s3, s4. Here count
      // equals room, which is at least 1, so count - 1 cannot wrap.
      memmove(out, out + sizeof s, (count - 1) * sizeof s);
      --count;
      ++dropped;
    }
    memcpy(out + count * sizeof s, &s, sizeof s);
    ++count;
    priv->last_sample = s;
    // Stops at the first sample that reaches the frame's time. For a frame at 1000 with
    // last_sample at 980 and 990, 1000 and 1010 queued, it takes 990 and 1000; 1010 stays for the
    // next frame.
    if (sample_us(s) >= f && last_at_or_before) break;
  }
  // Reported once per frame with its sum, not once per lost sample.
  if (dropped) {
    priv->samples_dropped += dropped;
    OMX_ERROR("camera %u: %llu G-sensor samples dropped (frame full), %llu in all\n",
              static_cast<unsigned>(priv->camera_index), static_cast<unsigned long long>(dropped),
              static_cast<unsigned long long>(priv->samples_dropped));
  }
  // No new sample since the last frame: the newest known one is repeated, so the count in the
  // description is never 0.
  if (count == 0) {
    memcpy(out, &priv->last_sample, sizeof priv->last_sample);
    count = 1;
  }
  return count;
}

// ---- Buffer thread work -----------------------------------------------------------------

bool try_take(tsem_t* sem) {
  // Takes a count if there is one and never blocks. Testing and then calling tsem_down could block
  // if another thread took the count in between.
  zel_sem_lock(sem);
  bool took = sem->counter > 0;
  if (took) --sem->counter;
  zel_sem_unlock(sem);
  return took;
}

// Writes the description of the dequeued frame into a port 0 header and, if port 1 has a header
// waiting, the two addresses into that. Call it with delivery_lock held: the close takes the same
// lock, so the buffer stays mapped meanwhile. A length above 0 on return tells the buffer thread
// to send the header.
void deliver(Private* priv, OMX_BUFFERHEADERTYPE* out) {
  // Closed since the dequeue: the frame's buffer is gone.
  if (!omx_load(priv->configured) || out->nAllocLen < CAMERA_FRAME_INFO_FIXED_SIZE + sizeof(GSensorSample)) {
    out->nFilledLen = 0;
    return;
  }
  // The length check above leaves space for at least one sample, which attach_samples needs. The
  // upper limit also bounds the count, which is stored in one byte.
  const uint32_t room = std::min<uint32_t>(CAMERA_FRAME_MAX_SAMPLES,
                                           (out->nAllocLen - CAMERA_FRAME_INFO_FIXED_SIZE) / sizeof(GSensorSample));
  const uint32_t index = priv->current.index;
  CaptureBuffer& cb = priv->buffers[index];
  // Nothing is cut off: the open refuses a mapping above the 32-bit range.
  const uint32_t user = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cb.map));

  omx_base_PortType* port1 = priv->ports[1];
  // Port 1 is served only when it has a header ready; a missing one must not delay the frame on
  // port 0.
  if (try_take(port1->pBufferSem)) {
    OMX_BUFFERHEADERTYPE* b = static_cast<OMX_BUFFERHEADERTYPE*>(dequeue(port1->pBufferQueue));
    if (!b) {
      fprintf(stderr, "[%s] [%d] %s: <ERROR> --Had NULL buffer from port [%ld]!!\n", __func__, __LINE__, __func__, 1L);
    } else {
      // Port 1's buffer carries 8 bytes, the device offset and then the mapped address, while its
      // filled length states the size of the picture.
      memcpy(b->pBuffer, &cb.phys, 4);
      memcpy(b->pBuffer + 4, &user, 4);
      b->nFilledLen = priv->frame_size;
      port1->ReturnBufferFunction(port1, b);
    }
  }

  uint8_t* info = out->pBuffer;
  // Fields are copied bytewise at their offsets, so the header's buffer needs no alignment.
  memcpy(info + offsetof(CameraFrameInfo, phys_addr), &cb.phys, 4);
  memcpy(info + offsetof(CameraFrameInfo, user_addr), &user, 4);
  // The consumer sends this index back with OMX_IndexVendorConfigQueueCaptureBuffer when it is
  // done with the frame.
  info[offsetof(CameraFrameInfo, buffer_index)] = static_cast<uint8_t>(index);
  // Clock time at delivery, a little later than the capture time that goes into the time stamp.
  ZEL_RTC_Get_Time(&priv->scratch);
  memcpy(info + offsetof(CameraFrameInfo, rtc_time), &priv->scratch, sizeof priv->scratch);
  // Client threads write the sensor records and queues, so both copies are made under one hold of
  // the lock.
  pthread_mutex_lock(&priv->sensor_lock);
  memcpy(info + offsetof(CameraFrameInfo, gps), &priv->gps, sizeof priv->gps);
  uint32_t count = attach_samples(priv, info + CAMERA_FRAME_INFO_FIXED_SIZE, priv->capture_us, room);
  pthread_mutex_unlock(&priv->sensor_lock);
  info[offsetof(CameraFrameInfo, sample_count)] = static_cast<uint8_t>(count);
  priv->last_index = index;
  // Marked before the frame can reach a consumer, whose hand-back clears it.
  std::atomic_ref<OMX_U32>(cb.with_consumers).store(1);
  out->nFilledLen = priv->frame_size;
  // Microseconds become milliseconds here: 5250000 gives 5250. In one-shot mode the header keeps
  // the time stamp it came with.
  if (!priv->sensor_mode.bOneShot) out->nTimeStamp = static_cast<OMX_TICKS>(priv->capture_us / 1000);
}

// True when this frame is to be delivered at the channel's frame rate.
bool accept_at_rate(Private* priv) {
  const uint32_t rate = omx_load(priv->sensor_mode.nFrameRate);
  // From 16 up the sensor itself runs at the wanted rate, and 0 means no limit, so every frame
  // passes.
  if (rate >= kThinningBelow || rate == 0) return true;
  const uint32_t c = priv->camera_index & 3;
  // The counter runs from 1 to 30 and the restart always accepts frame 1, which keeps rounding
  // from adding up over the cycles.
  if (++g_frame_counter[c] == kThinningCycle + 1) {
    g_frame_counter[c] = 1;
    g_next_accepted[c] = 1;
  }
  if (g_frame_counter[c] != g_next_accepted[c]) return false;
  // At rate 10 the step is 3: frames 1, 4, 7 and so on to 28 are kept, 10 of 30. The division
  // rounds down, so rate 7 has step 4 and keeps 8 of 30.
  g_next_accepted[c] = g_frame_counter[c] + kThinningCycle / rate;
  return true;
}

// A loss is said on the console and counted in the status block, where the
// controller reads it: a recording with a hole in it is never silent.
void count_lost_pictures(Private* priv, uint32_t sequence) {
  const bool known = omx_load(priv->sequence_known) != 0;
  const uint32_t expected = priv->next_sequence;
  // Updated before the early returns, so that a first picture or a restarted numbering becomes the
  // new reference.
  priv->next_sequence = sequence + 1;
  omx_store(priv->sequence_known, 1);
  if (!known || sequence == expected) return;
  // Expecting 41 and getting 44 means 41 to 43 are lost, 3 pictures. Unsigned subtraction also
  // holds across the wrap: expecting 4294967294 and getting 1 gives 3.
  const uint32_t lost = sequence - expected;  // a number from before the expected one is a new stream
  // A number behind the expected one gives a huge difference: expecting 100 and getting 3 is
  // beyond half the range and is not counted.
  if (lost > UINT32_MAX / 2) return;
  priv->pictures_lost += lost;
  fprintf(stderr, "[%s][%d] cam %u lost %u pictures (sensor pictures %u to %u), %llu in all\n", __func__, __LINE__,
          static_cast<unsigned>(priv->camera_index), static_cast<unsigned>(lost), static_cast<unsigned>(expected),
          static_cast<unsigned>(sequence - 1), static_cast<unsigned long long>(priv->pictures_lost));
  zel_status_increment(&ZelCameraStatusBlock::pictures_lost, static_cast<int32_t>(std::min<uint32_t>(lost, INT32_MAX)));
}

// One attempt of the buffer thread to fill a header. A filled length of 0 on return makes the
// thread keep the header and try again; above 0 it is sent. A dequeued buffer that is held back or
// thinned out goes straight back to the driver, so that it does not run out of buffers.
void capture_one(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* out) {
  Private* priv = camera_private(handle);
  if (!omx_load(priv->capture_started) || omx_load(priv->hold)) {
    out->nFlags = 0;
    out->nFilledLen = 0;
    // The buffer thread calls again at once, so without this sleep it would spin while capture is
    // stopped.
    ZEL_Sleep_Usec(priv->retry_sleep_us);
    return;
  }
  if (!priv->first_pass_done) {
    priv->good_frames = 0;
    priv->failures = 0;
    // A buffer still out with the consumers (streaming started again while
    // they hold it) goes back with its hand-back, not here.
    for (uint32_t i = 0; i < CAMERA_MAX_BUFFERS; ++i) {
      if (i < priv->buffer_count && with_consumers(priv, i).load() == 1) continue;
      // Also ends the loop at the first index beyond the mapped buffers, since
      // queue_capture_buffer answers -1 there.
      if (queue_capture_buffer(priv, i) < 0) break;
    }
    priv->first_pass_done = 1;
  }

  pthread_mutex_lock(&priv->dequeue_lock);
  int r = -1;
  // Tested again under the lock, because the device may have been closed since the last round. A
  // closed device counts as a failed dequeue.
  if (omx_load(priv->configured)) {
    memset(&priv->current, 0, sizeof priv->current);
    priv->current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    priv->current.memory = V4L2_MEMORY_MMAP;
    r = board_ioctl(priv->fd, VIDIOC_DQBUF, &priv->current);
    // The index is used as a subscript from here on, so one outside the table is treated as a
    // failure.
    if (r == 0 && priv->current.index >= priv->buffer_count) r = -1;
  }
  pthread_mutex_unlock(&priv->dequeue_lock);

  if (r == 0) {
    // Tested for equality, so the recovery event goes out once, at the 30th good frame of camera
    // 1, and not with each later one.
    if (priv->camera_index == 1 && ++priv->good_frames == kGoodFramesToRecover)
      omx_base_component_event(priv, OMX_EventVendorCameraRecovered, priv->camera_index, 0, nullptr);
    priv->drop = 0;
    priv->failures = 0;
    // The first frame after an error is returned to the driver. Its number is not recorded, so the
    // next picture's gap includes it, and camera 1 starts its 30 good frames anew.
    if (priv->error) {
      queue_capture_buffer(priv, priv->current.index);
      priv->error = 0;
      priv->good_frames = 0;
      out->nFilledLen = 0;
      return;
    }
    // Counted before the rate thinning, so pictures that are thinned out on purpose do not appear
    // as lost.
    count_lost_pictures(priv, priv->current.sequence);
    priv->frame_size = priv->current.bytesused;
    priv->capture_us = static_cast<uint64_t>(priv->current.timestamp.tv_sec) * 1000000 +
                       static_cast<uint64_t>(priv->current.timestamp.tv_usec);
  } else {
    ++priv->failures;
    // With a limit of 10, failures 1 to 10 only retry; the 11th raises the error. While error
    // stays set, each further failure sends the event again.
    if (priv->error || priv->failures == priv->failures_before_error + 1) {
      pthread_mutex_lock(&priv->dequeue_lock);
      if (priv->last_index < priv->buffer_count) priv->current = priv->buffers[priv->last_index].record;
      pthread_mutex_unlock(&priv->dequeue_lock);
      priv->frame_size = priv->sensor_mode.sFrameSize.nWidth * priv->sensor_mode.sFrameSize.nHeight * 3 / 2;
      timeval now;
      ZEL_Get_Time_Of_Day(&now);
      // There is no driver time stamp in this case, so the time of day lets the GPS queue move on
      // during the error.
      priv->capture_us = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_usec);
      priv->drop = 1;
      omx_base_component_event(priv, OMX_EventVendorCameraError, priv->camera_index, 0, nullptr);
      priv->error = 1;
      pthread_mutex_lock(&priv->sensor_lock);
      update_gps(priv, priv->capture_us);
      pthread_mutex_unlock(&priv->sensor_lock);
    }
    out->nFilledLen = 0;
    ZEL_Sleep_Usec(priv->retry_sleep_us);
    return;
  }

  pthread_mutex_lock(&priv->sensor_lock);
  // Done for thinned frames too, so the GPS record keeps pace. Samples are not taken here; they
  // wait in the queue for the next delivered frame.
  update_gps(priv, priv->capture_us);
  pthread_mutex_unlock(&priv->sensor_lock);

  if (!accept_at_rate(priv)) {
    // This frame was never marked as out, so hand_back_capture_buffer would refuse it; it must be
    // queued directly.
    queue_capture_buffer(priv, priv->current.index);
    out->nFilledLen = 0;
    return;
  }

  pthread_mutex_lock(&priv->delivery_lock);
  // The hold may have been set during the dequeue. Testing it inside the lock ensures that no
  // frame is delivered once the stop notice has been answered.
  if (omx_load(priv->hold)) {
    queue_capture_buffer(priv, priv->current.index);
    out->nFilledLen = 0;
    out->nFlags = 0;
    pthread_mutex_unlock(&priv->delivery_lock);
    // Sleeps after the unlock, so that a client waiting on delivery_lock is not kept for the
    // length of the sleep.
    ZEL_Sleep_Usec(priv->retry_sleep_us);
    return;
  }
  deliver(priv, out);
  pthread_mutex_unlock(&priv->delivery_lock);
}

// ---- Parameters and configurations ---------------------------------------------------------

OMX_ERRORTYPE get_parameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Private* priv = camera_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  OMX_ERRORTYPE err;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamVideoInit:
      if ((err = check_header(structure, sizeof(OMX_PORT_PARAM_TYPE))) != OMX_ErrorNone) return err;
      memcpy(structure, &priv->sPortTypesParam[OMX_PortDomainIndexVideo], sizeof(OMX_PORT_PARAM_TYPE));
      return OMX_ErrorNone;
    case OMX_IndexParamStandardComponentRole: {
      if ((err = check_header(structure, sizeof(OMX_PARAM_COMPONENTROLETYPE))) != OMX_ErrorNone) return err;
      auto* role = static_cast<OMX_PARAM_COMPONENTROLETYPE*>(structure);
      strncpy(reinterpret_cast<char*>(role->cRole), CAMERA_SOURCE_ROLE, OMX_MAX_STRINGNAME_SIZE - 1);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamVideoPortFormat: {
      if ((err = check_header(structure, sizeof(OMX_VIDEO_PARAM_PORTFORMATTYPE))) != OMX_ErrorNone) return err;
      auto* f = static_cast<OMX_VIDEO_PARAM_PORTFORMATTYPE*>(structure);
      if (f->nPortIndex >= kPortCount) return OMX_ErrorBadPortIndex;
      const OMX_PARAM_PORTDEFINITIONTYPE& def = priv->ports[f->nPortIndex]->sPortParam;
      f->eCompressionFormat = def.format.video.eCompressionFormat;
      f->eColorFormat = def.format.video.eColorFormat;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamCommonSensorMode: {
      if ((err = check_header(structure, sizeof(OMX_PARAM_SENSORMODETYPE))) != OMX_ErrorNone) return err;
      OMX_PARAM_SENSORMODETYPE mode = priv->sensor_mode;
      // The rate is read again atomically, since SetConfig may change it from another thread.
      mode.nFrameRate = omx_load(priv->sensor_mode.nFrameRate);
      memcpy(structure, &mode, sizeof mode);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorParamSourceInfo: {
      // No header check is made here, so the caller must pass a complete ZEL_CameraSourceInfo.
      auto* info = static_cast<ZEL_CameraSourceInfo*>(structure);
      info->nFrameRate = omx_load(priv->sensor_mode.nFrameRate);
      info->nWidth = priv->sensor_mode.sFrameSize.nWidth;
      info->nHeight = priv->sensor_mode.sFrameSize.nHeight;
      info->nColorFormat = priv->color_format;
      return OMX_ErrorNone;
    }
    default: return omx_base_component_GetParameter(handle, index, structure);
  }
}

// Changes the sensor mode and both port definitions but not an open device, which takes the size
// at its next open. The port buffer size stays constant because buffers hold a description, not a
// picture.
void set_frame_size(Private* priv, OMX_U32 w, OMX_U32 h) {
  priv->sensor_mode.sFrameSize.nWidth = w;
  priv->sensor_mode.sFrameSize.nHeight = h;
  for (OMX_U32 i = 0; i < kPortCount; ++i) {
    OMX_PARAM_PORTDEFINITIONTYPE& def = priv->ports[i]->sPortParam;
    def.nBufferSize = CAMERA_PORT_BUFFER_SIZE;
    def.format.video.nFrameWidth = def.format.video.nStride = w;
    def.format.video.nFrameHeight = def.format.video.nSliceHeight = h;
  }
}

OMX_ERRORTYPE set_parameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Private* priv = camera_private(handle);
  OMX_ERRORTYPE err;
  const OMX_U32 idx = static_cast<OMX_U32>(index);
  // Open, close and probe are commands without data, so a null structure is accepted for these
  // three alone.
  const bool needs_structure = idx != static_cast<OMX_U32>(OMX_IndexVendorParamCameraOpen) &&
                               idx != static_cast<OMX_U32>(OMX_IndexVendorParamCameraClose) &&
                               idx != static_cast<OMX_U32>(OMX_IndexVendorParamCameraProbe);
  if (needs_structure && !structure) return OMX_ErrorBadParameter;
  switch (idx) {
    case OMX_IndexParamVideoInit: {
      if ((err = checkHeader(structure, sizeof(OMX_PORT_PARAM_TYPE))) != OMX_ErrorNone) {
        OMX_ERROR("Check header failed!\n");
        return err;
      }
      // The sum below is made in 64 bits: a start of 4294967295 with one port would wrap to 0 in
      // 32 bits and pass.
      auto* range = static_cast<OMX_PORT_PARAM_TYPE*>(structure);
      // The component has its two port records: a range beyond them would
      // make every port walk read past the table.
      if (static_cast<uint64_t>(range->nStartPortNumber) + range->nPorts > kPortCount) return OMX_ErrorBadParameter;
      memcpy(&priv->sPortTypesParam[OMX_PortDomainIndexVideo], range, sizeof *range);
      return OMX_ErrorNone;
    }
    case OMX_IndexParamStandardComponentRole: {
      // A role may be set only before resources are taken. It is compared with the one supported
      // role and not stored.
      OMX_STATETYPE state = omx_load(priv->state);
      if (state != OMX_StateLoaded && state != OMX_StateWaitForResources) {
        OMX_ERROR("In %s Incorrect State=%x lineno=%d\n", __func__, static_cast<unsigned>(state), __LINE__);
        return OMX_ErrorIncorrectStateOperation;
      }
      if ((err = checkHeader(structure, sizeof(OMX_PARAM_COMPONENTROLETYPE))) != OMX_ErrorNone) return err;
      auto* role = static_cast<OMX_PARAM_COMPONENTROLETYPE*>(structure);
      if (strncmp(reinterpret_cast<const char*>(role->cRole), CAMERA_SOURCE_ROLE, OMX_MAX_STRINGNAME_SIZE) != 0) {
        OMX_DEBUG("In %s role=%.*s\n", __func__, static_cast<int>(OMX_MAX_STRINGNAME_SIZE),
                  reinterpret_cast<const char*>(role->cRole));
        return OMX_ErrorBadParameter;
      }
      return OMX_ErrorNone;
    }
    case OMX_IndexParamPortDefinition: {
      // The base call comes first: nPortIndex serves as a subscript below only after the base has
      // accepted the structure.
      if ((err = omx_base_component_SetParameter(handle, index, structure)) != OMX_ErrorNone) {
        OMX_ERROR("Call base SetParameter failed!\n");
        return err;
      }
      auto* p = static_cast<OMX_PARAM_PORTDEFINITIONTYPE*>(structure);
      OMX_PARAM_PORTDEFINITIONTYPE& def = priv->ports[p->nPortIndex]->sPortParam;
      // The whole definition, except what belongs to the port itself: its
      // MIME string (its own heap buffer), index, direction, domain and
      // enable and population state.
      OMX_PARAM_PORTDEFINITIONTYPE keep = def;
      def = *p;
      def.nPortIndex = keep.nPortIndex;
      def.eDir = keep.eDir;
      def.eDomain = keep.eDomain;
      def.bEnabled = keep.bEnabled;
      def.bPopulated = keep.bPopulated;
      def.format.video.cMIMEType = keep.format.video.cMIMEType;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamVideoPortFormat: {
      auto* f = static_cast<OMX_VIDEO_PARAM_PORTFORMATTYPE*>(structure);
      // Must precede the use of nPortIndex as a subscript.
      if ((err = omx_base_component_ParameterSanityCheck(handle, f->nPortIndex, f, sizeof *f)) != OMX_ErrorNone) {
        OMX_ERROR("Parameter Sanity Check failed!\n");
        return err;
      }
      OMX_PARAM_PORTDEFINITIONTYPE& def = priv->ports[f->nPortIndex]->sPortParam;
      def.format.video.eCompressionFormat = f->eCompressionFormat;
      def.format.video.eColorFormat = f->eColorFormat;
      return OMX_ErrorNone;
    }
    case OMX_IndexParamCommonSensorMode: {
      auto* m = static_cast<OMX_PARAM_SENSORMODETYPE*>(structure);
      if ((err = omx_base_component_ParameterSanityCheck(handle, m->nPortIndex, m, sizeof *m)) != OMX_ErrorNone) {
        OMX_ERROR("Parameter Sanity Check failed!\n");
        return err;
      }
      OMX_U32 rate = m->nFrameRate;
      priv->sensor_mode = *m;
      omx_store(priv->sensor_mode.nFrameRate, rate);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorParamFrameSize: {
      auto* size = static_cast<const ZEL_FrameSize*>(structure);
      set_frame_size(priv, size->nWidth, size->nHeight);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorParamCameraOpen: return camera_InitCameraDevice(priv);
    case OMX_IndexVendorParamCameraClose: camera_CloseCameraDevice(priv); return OMX_ErrorNone;
    case OMX_IndexVendorParamCameraProbe: {
      // Tries whether the device can be opened and closes it again, leaving the component's own
      // descriptor and state untouched.
      int fd = open_device(priv, "camera_PreCameraDevice", __LINE__);
      if (fd < 0) return kCameraOpenFailed;
      board_close(fd);
      return OMX_ErrorNone;
    }
    default: return omx_base_component_SetParameter(handle, index, structure);
  }
}

OMX_ERRORTYPE get_config(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Private* priv = camera_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  if (index == OMX_IndexVendorConfigCameraInfo) {
    auto* info = static_cast<ZEL_CameraInfo*>(structure);
    info->nFrameRate = omx_load(priv->sensor_mode.nFrameRate);
    info->nWidth = priv->sensor_mode.sFrameSize.nWidth;
    info->nHeight = priv->sensor_mode.sFrameSize.nHeight;
    info->nColorFormat = priv->color_format;
    return OMX_ErrorNone;
  }
  return omx_base_component_GetConfig(handle, index, structure);
}

// Outside Executing or during a hold, sensor data is dropped and the client is still answered with
// success.
bool accepting_sensor_data(Private* priv) {
  return omx_load(priv->state) == OMX_StateExecuting && !omx_load(priv->hold);
}

void take_gsensor_sample(Private* priv, const GSensorSample& s) {
  pthread_mutex_lock(&priv->sensor_lock);
  // The first sample bypasses the queue and becomes last_sample, which gives attach_samples a
  // starting point for its comparison.
  if (!priv->have_sample) {
    priv->last_sample = s;
    priv->have_sample = 1;
  } else if (priv->gsensor_queue) {
    MuxQueueItem item{};
    item.type = MUX_MEDIA_VIDEO;
    // The queue's time is in milliseconds: 5 s and 250000 us give 5250. The record in the payload
    // keeps its microseconds.
    item.time = static_cast<uint64_t>(static_cast<int64_t>(s.tv_sec) * 1000 + s.tv_usec / 1000);
    item.flags = MUX_FLAG_KEY;
    item.length = sizeof s;
    item.payload = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(&s));
    MuxGSensorQueuePush(priv->gsensor_queue, &item);
  }
  pthread_mutex_unlock(&priv->sensor_lock);
}

void take_gps_record(Private* priv, const GpsRecord& g) {
  pthread_mutex_lock(&priv->sensor_lock);
  if (!priv->have_gps) {
    priv->gps = g;
    priv->have_gps = 1;
  } else if (priv->gps_queue) {
    // The count is tested before the push, so one chunk is dropped once 14 records are waiting.
    if (MuxQueueGetCount(priv->gps_queue, MUX_MEDIA_VIDEO) > kGpsQueueMax) MuxQueueDropChunk(priv->gps_queue);
    MuxQueueItem item{};
    item.type = MUX_MEDIA_VIDEO;
    item.time = static_cast<uint64_t>(static_cast<int64_t>(g.sys_sec) * 1000 + g.sys_usec / 1000);
    item.flags = MUX_FLAG_KEY;
    item.length = sizeof g;
    item.payload = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(&g));
    MuxGPSQueuePush(priv->gps_queue, &item);
  }
  pthread_mutex_unlock(&priv->sensor_lock);
}

OMX_ERRORTYPE set_config(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure) {
  Private* priv = camera_private(handle);
  if (!structure) return OMX_ErrorBadParameter;
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexVendorConfigStop: {
      OMX_U32 hold;
      // The hold word lies at a fixed offset inside the stop notice, not at its start.
      memcpy(&hold, static_cast<const uint8_t*>(structure) + ZEL_STOP_RECORD_HOLD_OFFSET, sizeof hold);
      // Stored before the lock is taken. A delivery already past its test is waited for, and a
      // later one sees the hold under the same lock.
      omx_store(priv->hold, hold);
      // A frame being delivered finishes before the hold is answered.
      pthread_mutex_lock(&priv->delivery_lock);
      pthread_mutex_unlock(&priv->delivery_lock);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorConfigFrameRate: {
      OMX_U32 rate;
      memcpy(&rate, structure, sizeof rate);
      // The thinning uses the new rate from the next frame on, while the sensor's own rate is set
      // only when the device is opened.
      omx_store(priv->sensor_mode.nFrameRate, rate);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorConfigSnapshot:
    case OMX_IndexVendorConfigFrameSize:
    case OMX_IndexVendorConfigPerformanceCheck: return OMX_ErrorNone;
    case OMX_IndexVendorConfigGSensorSample: {
      if (!accepting_sensor_data(priv)) return OMX_ErrorNone;
      GSensorSample s;
      memcpy(&s, structure, sizeof s);
      take_gsensor_sample(priv, s);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorConfigGpsRecord: {
      if (!accepting_sensor_data(priv)) return OMX_ErrorNone;
      GpsRecord g;
      memcpy(&g, structure, sizeof g);
      take_gps_record(priv, g);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorConfigQueueCaptureBuffer: {
      OMX_U32 buffer;
      memcpy(&buffer, structure, sizeof buffer);
      // Rejects indexes beyond the table. One within it that is not out, or not mapped, is ignored
      // and still answered with success.
      if (buffer >= CAMERA_MAX_BUFFERS) return OMX_ErrorBadParameter;
      hand_back_capture_buffer(priv, buffer);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorConfigStartStreaming: {
      pthread_rwlock_rdlock(&priv->device_lock);
      // On a closed device the start is still accepted; the dequeues then fail and end in the
      // camera error event.
      if (omx_load(priv->configured)) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        board_ioctl(priv->fd, VIDIOC_STREAMON, &type);
      }
      pthread_rwlock_unlock(&priv->device_lock);
      priv->last_index = 0;
      // Set before capture_started, as are the other resets: the buffer thread tests
      // capture_started first and must then find the new stream's values.
      priv->first_pass_done = 0;
      omx_store(priv->sequence_known, 0);  // a new stream numbers from 0 again
      // The hold of the last stop notice ends with the new start: a graph
      // taken back to Loaded and started again delivers again.
      omx_store(priv->hold, 0);
      omx_store(priv->capture_started, 1);
      return OMX_ErrorNone;
    }
    default: return omx_base_component_SetConfig(handle, index, structure);
  }
}

// The pointers are cleared under the lock, so the buffer thread finds null instead of a destroyed
// queue, and a second call does nothing.
void destroy_queues(Private* priv) {
  pthread_mutex_lock(&priv->sensor_lock);
  if (priv->gsensor_queue) MuxQueueDestroy(priv->gsensor_queue);
  if (priv->gps_queue) MuxQueueDestroy(priv->gps_queue);
  priv->gsensor_queue = nullptr;
  priv->gps_queue = nullptr;
  pthread_mutex_unlock(&priv->sensor_lock);
}

// Prepares or removes the sensor queues before the base handler makes the state change, so they
// exist before frames or sensor data are accepted in Executing.
OMX_ERRORTYPE message_handler(OMX_COMPONENTTYPE* handle, omx_component_message* message) {
  Private* priv = camera_private(handle);
  if (message->messageType == OMX_CommandStateSet) {
    OMX_STATETYPE state = omx_load(priv->state);
    if (message->messageParam == OMX_StateExecuting && state == OMX_StateIdle) {
      pthread_mutex_lock(&priv->sensor_lock);
      // A queue left from an earlier run, or from an attempt in which the second queue failed, is
      // used again.
      if (!priv->gsensor_queue) priv->gsensor_queue = MuxQueueCreate(kGSensorQueueBytes, &priv->queue_ops);
      bool gsensor_ok = priv->gsensor_queue != nullptr;
      if (gsensor_ok && !priv->gps_queue) priv->gps_queue = MuxQueueCreate(kGpsQueueBytes, &priv->queue_ops);
      bool gps_ok = priv->gps_queue != nullptr;
      pthread_mutex_unlock(&priv->sensor_lock);
      if (!gsensor_ok) {
        OMX_ERROR("Camera source [%s] gsensor queue create failed\n", priv->name);
        // Returns without calling the base handler, so the change to Executing is not carried out.
        return OMX_ErrorInsufficientResources;
      }
      if (!gps_ok) {
        OMX_ERROR("Camera source [%s] gps queue create failed\n", priv->name);
        return OMX_ErrorInsufficientResources;
      }
    } else if (message->messageParam == OMX_StateLoaded && state == OMX_StateIdle) {
      destroy_queues(priv);
    }
  }
  return omx_base_component_MessageHandler(handle, message);
}

OMX_ERRORTYPE destructor(OMX_COMPONENTTYPE* handle) {
  Private* priv = camera_private(handle);
  // The base goes first: it ends the threads that use the ports and locks.
  OMX_ERRORTYPE err = omx_base_source_Destructor(handle);
  camera_CloseCameraDevice(priv);
  destroy_queues(priv);
  if (priv->ports) {
    // The constructor may have failed half-way, so an entry can be null, or be plain memory
    // without a destructor, which free handles in both cases.
    for (OMX_U32 i = 0; i < kPortCount; ++i)
      if (priv->ports[i] && priv->ports[i]->destructor)
        priv->ports[i]->destructor(priv->ports[i]);
      else
        free(priv->ports[i]);
    free(priv->ports);
    priv->ports = nullptr;
  }
  // The locks go last, because the device close and destroy_queues above still take them.
  pthread_mutex_destroy(&priv->sensor_lock);
  pthread_mutex_destroy(&priv->delivery_lock);
  pthread_mutex_destroy(&priv->dequeue_lock);
  pthread_rwlock_destroy(&priv->device_lock);
  --g_instances;
  return err;
}

}  // namespace

// The source loop on port 0. Port 1 gets its buffers from the frame delivery
// itself, but its flushes are answered here too: the flushing thread waits
// for this thread whichever port it flushes.
void* omx_camera_source_component_BufferMgmtFunction(void* arg) {
  OMX_COMPONENTTYPE* handle = static_cast<OMX_COMPONENTTYPE*>(arg);
  Private* priv = camera_private(handle);
  omx_base_PortType* port0 = priv->ports[0];
  omx_base_PortType* port1 = priv->ports[1];
  auto flushed = [&] { return PORT_IS_BEING_FLUSHED(port0) || PORT_IS_BEING_FLUSHED(port1); };
  // Tested both before and after the wait on bMgmtSem, so the thread neither goes to sleep after a
  // stop nor works on when a stop woke it.
  auto stopped = [&] {
    OMX_STATETYPE s = omx_load(priv->state);
    return s == OMX_StateInvalid || s == OMX_StateLoaded;
  };
  // The transition from Loaded to Idle counts as running, because the thread may start before the
  // state word reads Idle.
  auto runs = [&] {
    OMX_STATETYPE s = omx_load(priv->state);
    return s == OMX_StateIdle || s == OMX_StateExecuting || s == OMX_StatePause ||
           omx_load(priv->transientState) == OMX_TransStateLoadedToIdle;
  };
  auto pause_wait = [&] {
    zel_sem_lock(priv->bStateSem);
    // State and flush are tested under the semaphore's mutex. A flush must get through during a
    // pause, so it prevents the wait.
    if (omx_load(priv->state) == OMX_StatePause && !flushed())
      pthread_cond_wait(&priv->bStateSem->condition, &priv->bStateSem->mutex);
    zel_sem_unlock(priv->bStateSem);
  };
  // The header being filled. It is kept over as many rounds as it takes to get a frame into it.
  OMX_BUFFERHEADERTYPE* held = nullptr;
  while (runs()) {
    pthread_mutex_lock(&priv->flush_mutex);
    while (flushed()) {
      // The mutex is released during the handshake. This thread first returns its header, then
      // reports with flush_all_condition and waits on flush_condition until it may go on.
      pthread_mutex_unlock(&priv->flush_mutex);
      // A flush of port 1 alone leaves the port 0 header here.
      if (PORT_IS_BEING_FLUSHED(port0) && held) {
        port0->ReturnBufferFunction(port0, held);
        held = nullptr;
      }
      tsem_up(priv->flush_all_condition);
      tsem_down(priv->flush_condition);
      pthread_mutex_lock(&priv->flush_mutex);
    }
    pthread_mutex_unlock(&priv->flush_mutex);

    if (!held && tsem_count(port0->pBufferSem) == 0) {
      if (stopped()) break;
      tsem_down(priv->bMgmtSem);
    }
    if (stopped()) break;
    if (!held) {
      // bMgmtSem may be raised for something other than a port 0 header, so the port's own
      // semaphore decides whether there is one.
      if (tsem_count(port0->pBufferSem) == 0) continue;
      tsem_down(port0->pBufferSem);
      held = static_cast<OMX_BUFFERHEADERTYPE*>(dequeue(port0->pBufferQueue));
      if (!held) {
        OMX_ERROR("In %s Had NULL output buffer!!\n", __func__);
        continue;
      }
      // An end-of-stream flag left from the header's last use would make the test at the end of
      // the loop send it without a frame.
      if (held->nFlags == OMX_BUFFERFLAG_EOS) held->nFlags = 0;
    }
    if (omx_load(priv->state) == OMX_StatePause && !flushed()) {
      pause_wait();
      continue;
    }
    if (held->nFilledLen == 0) {
      if (omx_load(priv->state) == OMX_StateExecuting) {
        capture_one(handle, held);
      } else {
        // Nothing to capture outside Executing: the buffer waits.
        ZEL_Sleep_Usec(priv->retry_sleep_us);
      }
    } else if (omx_load(priv->state) != OMX_StateExecuting) {
      // The frame reaches no consumer: its buffer goes back to the driver.
      hand_back_capture_buffer(priv, held->pBuffer[offsetof(CameraFrameInfo, buffer_index)]);
      held->nFilledLen = 0;
    }
    // A frame captured just before a pause is held here and sent after the pause ends.
    pause_wait();
    // A header with neither a frame nor the end-of-stream flag stays in held for the next round.
    if (held->nFilledLen > 0 || held->nFlags == OMX_BUFFERFLAG_EOS) {
      port0->ReturnBufferFunction(port0, held);
      held = nullptr;
    }
  }
  return nullptr;
}

OMX_ERRORTYPE omx_camera_source_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  if (!handle) return OMX_ErrorBadParameter;
  // Memory that is already attached is used as it is and must then be zeroed and large enough for
  // Private.
  if (!handle->pComponentPrivate) {
    handle->pComponentPrivate = calloc(1, sizeof(Private));
    if (!handle->pComponentPrivate) return OMX_ErrorInsufficientResources;
  }
  Private* priv = static_cast<Private*>(handle->pComponentPrivate);
  priv->camera_index = 0;
  const char* const names[] = {CAMERA_SOURCE_NAME_0, CAMERA_SOURCE_NAME_1, CAMERA_SOURCE_NAME_2, CAMERA_SOURCE_NAME_3};
  // A null or unknown name leaves camera 0 selected.
  for (OMX_U32 i = 0; name && i < 4; ++i)
    if (strcmp(name, names[i]) == 0) priv->camera_index = i;

  OMX_ERRORTYPE err = omx_base_source_Constructor(handle, name);
  if (err != OMX_ErrorNone) return err;
  // Set after the base constructor, so that the base cannot overwrite it.
  priv->BufferMgmtFunction = omx_camera_source_component_BufferMgmtFunction;
  priv->sPortTypesParam[OMX_PortDomainIndexVideo].nPorts = kPortCount;
  priv->sPortTypesParam[OMX_PortDomainIndexVideo].nStartPortNumber = 0;

  // The camera's entry of the configuration record.
  const int cam = static_cast<int>(priv->camera_index);
  const OMX_U32 frame_rate = static_cast<OMX_U32>(ZEL_Camera_Config_Get_Frame_Rate(cam));
  const OMX_U32 width = static_cast<OMX_U32>(ZEL_Camera_Config_Get_Width(cam));
  const OMX_U32 height = static_cast<OMX_U32>(ZEL_Camera_Config_Get_Height(cam));
  const OMX_U32 color = static_cast<OMX_U32>(ZEL_Camera_Config_Get_Color_Format(cam));
  setHeader(&priv->sensor_mode, sizeof(OMX_PARAM_SENSORMODETYPE));
  priv->sensor_mode.nPortIndex = 0;
  priv->sensor_mode.nFrameRate = frame_rate;
  priv->sensor_mode.bOneShot = OMX_FALSE;
  setHeader(&priv->sensor_mode.sFrameSize, sizeof(OMX_FRAMESIZETYPE));
  priv->sensor_mode.sFrameSize.nPortIndex = 0;
  priv->sensor_mode.sFrameSize.nWidth = width;
  priv->sensor_mode.sFrameSize.nHeight = height;
  priv->color_format = color;
  // The zeroed memory would otherwise read as descriptor 0, which is a valid one.
  priv->fd = -1;
  priv->queue_ops = MuxQueueOps{ZEL_malloc, ZEL_free, copy_hook, fill_hook};
  priv->retry_sleep_us = g_retry_sleep_us.load();
  priv->failures_before_error = g_failures_before_error.load();

  // The locks are set up before the destructor is installed, because it takes and destroys them
  // even when a later step here fails.
  pthread_mutex_init(&priv->sensor_lock, nullptr);
  pthread_mutex_init(&priv->delivery_lock, nullptr);
  pthread_mutex_init(&priv->dequeue_lock, nullptr);
  pthread_rwlock_init(&priv->device_lock, nullptr);
  ++g_instances;
  // From here on the destructor can undo everything.
  priv->destructor = destructor;

  priv->ports = static_cast<omx_base_PortType**>(calloc(kPortCount, sizeof(omx_base_PortType*)));
  if (!priv->ports) return OMX_ErrorInsufficientResources;
  for (OMX_U32 i = 0; i < kPortCount; ++i) {
    priv->ports[i] = static_cast<omx_base_PortType*>(calloc(1, sizeof(omx_camera_source_PortType)));
    if (!priv->ports[i]) return OMX_ErrorInsufficientResources;
    if ((err = base_video_port_Constructor(handle, &priv->ports[i], i, OMX_FALSE)) != OMX_ErrorNone) return err;
    OMX_PARAM_PORTDEFINITIONTYPE& def = priv->ports[i]->sPortParam;
    def.format.video.xFramerate = frame_rate;
    def.format.video.eColorFormat = static_cast<OMX_COLOR_FORMATTYPE>(color);
  }
  // Needs both port records, since it writes the size into each of them.
  set_frame_size(priv, width, height);

  // Installed over the base's entries; an index these functions do not handle is passed on to the
  // base.
  handle->GetParameter = get_parameter;
  handle->SetParameter = set_parameter;
  handle->GetConfig = get_config;
  handle->SetConfig = set_config;
  priv->messageHandler = message_handler;
  return OMX_ErrorNone;
}

// Changes the two values for components constructed afterwards, which shortens or lengthens the
// retries and the way to the error event.
void omx_camera_source_set_timing(uint32_t retry_sleep_us, uint32_t failures_before_error) {
  g_retry_sleep_us.store(retry_sleep_us);
  g_failures_before_error.store(failures_before_error);
}
