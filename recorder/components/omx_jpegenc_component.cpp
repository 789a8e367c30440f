/*
 * Turns camera frame references into JPEG files on the SD card when a client has asked for
 * pictures. Requests arrive through SetConfig, which only marks channels in the private struct;
 * the work happens later in the buffer callback, when the next frame of a marked channel comes in.
 * For that frame the code checks the card, builds a name, maps the reserved memory, runs the JPU
 * and writes the file. One mutex covers the request state and the folder name, and is held during
 * the whole encode, so a request made meanwhile waits. Events are collected under the mutex and
 * raised after it is released.
 */
#include "recorder/components/omx_jpegenc_component.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <utility>

#include "board/board.h"
#include "omx/omx_base_video_port.h"
#include "omx/omx_log.h"
#include "omx/omx_vendor.h"
#include "platform/zel_hooks.h"
#include "platform/zel_mkfs.h"
#include "platform/zel_rtc.h"
#include "platform/zel_time.h"
#include "recorder/components/jpu_glue/zel_jpu_glue.h"
#include "recorder/components/shared/zel_sd_status.h"
#include "recorder/components/zel_camera_sink.h"

namespace {

constexpr int kSdFailureLimit = 10;  // failures in a row before the card is reported
constexpr int kNameTries = 100;      // names tried when files of the first ones exist
constexpr size_t kFolderMax = 64;
// Room for the longest name: two folder strings of 63 characters, the slash, "zel_", a one-digit
// channel, "_", a time of 99 characters and ".jpg" make 236, below 256.
constexpr size_t kPathMax = 256;
constexpr useconds_t kClockSettleUs = 30000;

// Request state of one camera channel, written by SetConfig and by the buffer callback, both under
// the mutex. A frame is coded only while pending is set.
struct Channel {
  int pending;
  int burst_count;  // frames to take; 0: a single snapshot
  int done_count;
  int failed;  // pictures of the burst that wrote no file
};

struct omx_jpegenc_component_PrivateType : omx_base_sink_PrivateType {
  Channel channel[ZEL_CAMERA_SINK_MAX_PORTS];
  int burst_channel;  // the channel argument of the last burst request (2: all)
  // Remembers that the card was found mounted and writable, so later pictures skip the mount
  // query.
  int sd_ready;
  int sd_failures;
  int clock_fd;
  char folder_root[kFolderMax];
  char folder[kFolderMax];
  char time_string[100];
  // Holds the name of the current picture and is also the data of the snapshot-written event. The
  // event carries this pointer, not a copy, and the next picture overwrites the text.
  char path[kPathMax];
  pthread_mutex_t mutex;
  // The reserved region "jpeg_raw" and /dev/mem while a picture is coded.
  uint32_t raw_phys;
  // Length of the mapping, needed again for the munmap and as the limit for the coded picture.
  uint32_t raw_size;
  uint8_t* raw_virt;
  int mem_fd;
  OMX_S32 blank;
  JpegEncPicture picture;
};

// The cast holds because the constructor passes the size of this struct to the camera sink
// constructor.
omx_jpegenc_component_PrivateType* jpeg_private(OMX_HANDLETYPE handle) {
  return static_cast<omx_jpegenc_component_PrivateType*>(omx_base_private(handle));
}

// Events of one buffer, raised after the request mutex is released, so that
// a client may answer them with a request to this component.
struct PendingEvents {
  struct Event {
    OMX_EVENTTYPE event;
    OMX_U32 data1, data2;
    OMX_PTR data;
  } list[6];
  int n = 0;
  // An entry beyond the sixth is dropped. The callback adds at most three for one buffer, for
  // example a written picture, the end of the burst and the release of the live frame.
  void add(OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2, OMX_PTR d = nullptr) {
    if (n < 6) list[n++] = {e, d1, d2, d};
  }
  void raise(omx_base_component_PrivateType* priv) {
    for (int i = 0; i < n; ++i)
      omx_base_component_event(priv, list[i].event, list[i].data1, list[i].data2, list[i].data);
  }
};

// 1 when pictures can be written; otherwise the failing status (-2 the card
// is not mounted, -4 it is not writable, or the ETC thread's status).
int sd_check(omx_jpegenc_component_PrivateType* p, PendingEvents& events) {
  const int status = ZEL_ETC_Get_SD_Status();
  int result;
  if (status == 1) {
    // Once the card is known to be good, a status of 1 is enough, and it also ends a run of
    // failures.
    if (p->sd_ready) {
      p->sd_failures = 0;
      return 1;
    }
    int kind = 0, access = 0;
    if (zel_mkfs_get_mount_type("/mnt/SD0", &kind, &access) == 1) {
      if (access == ZEL_FS_ACCESS_RW) {
        p->sd_ready = 1;
        p->sd_failures = 0;
        return 1;
      }
      result = -4;
    } else {
      result = -2;
    }
    p->sd_ready = 0;
  } else {
    // A bad status after the card was ready goes back at once and does not count towards the
    // limit.
    if (p->sd_ready) return status;
    result = status;
  }
  // The counter is raised before the comparison, so with a limit of 10 the eleventh counted
  // failure in a row adds the event. The count then restarts, and a card that stays bad is
  // reported again after eleven more.
  if (++p->sd_failures > kSdFailureLimit) {
    events.add(OMX_EventVendorSdCheckFailed, 4, static_cast<OMX_U32>(result));
    p->sd_failures = 0;
  }
  return result;
}

// The next name of channel c in the path buffer; false when the RTC cannot
// be read or the name does not fit.
bool next_path(omx_jpegenc_component_PrivateType* p, int c) {
  if (ZEL_RTC_Get_Time_String_Seq(p->time_string, sizeof p->time_string, c) != 1) {
    OMX_ERROR("can't read the clock for a picture name\n");
    return false;
  }
  // With the default folder, channel 0 gives "/mnt/SD0/" + "/CAPTURE" + "/zel_0_" + time + ".jpg";
  // the double slash is harmless in a POSIX path.
  const int n = snprintf(p->path, sizeof p->path, "%s%s%s/%s%d_%s%s", p->folder_root, p->folder, "", "zel_", c,
                         p->time_string, ".jpg");
  // snprintf returns the length the full text needs, so a value equal to the buffer size already
  // means a cut name.
  if (n < 0 || static_cast<size_t>(n) >= sizeof p->path) {
    OMX_ERROR("picture name too long (%d bytes)\n", n);
    p->path[0] = '\0';
    return false;
  }
  return true;
}

// Takes the path for this picture alone: a file that already has the name
// (a clock set back) is never overwritten; the next names are tried instead.
bool claim_path(omx_jpegenc_component_PrivateType* p, int c) {
  // The first round uses the name the caller has already built; later rounds ask for a new one.
  for (int t = 0; t < kNameTries; ++t) {
    if (t > 0 && !next_path(p, c)) return false;
    // O_EXCL makes the existence test and the creation one step. The empty file left behind
    // reserves the name, and the caller's "wb" open then truncates only that file.
    int fd = board_open(p->path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      board_close(fd);
      return true;
    }
    if (errno != EEXIST) return true;  // the open below reports it
  }
  OMX_DEBUG("Can't open %s: files of the next %d names exist\n", p->path, kNameTries);
  return false;
}

// Ends the use of the region for one picture. Both members are reset, so it also works when only
// /dev/mem was opened and when it is called twice.
void unmap_region(omx_jpegenc_component_PrivateType* p) {
  if (p->raw_virt) board_munmap(p->raw_virt, p->raw_size);
  p->raw_virt = nullptr;
  if (p->mem_fd >= 0) board_close(p->mem_fd);
  p->mem_fd = -1;
}

// Codes one frame and writes it under a fresh name. Returns 1 only when the file is completely
// written and closed; otherwise the card status or -1, so callers must compare with 1 and not test
// for nonzero. The caller holds the mutex. After /dev/mem is open, every way out goes through
// unmap_region.
int encode_and_write(OMX_COMPONENTTYPE* handle, int c, const JpegEncFrameRef& ref, PendingEvents& events) {
  omx_jpegenc_component_PrivateType* p = jpeg_private(handle);
  const int sd = sd_check(p, events);
  if (sd != 1) return sd;
  if (!next_path(p, c)) return -1;

  p->mem_fd = board_open("/dev/mem", O_RDWR | O_NONBLOCK);
  if (p->mem_fd < 0) {
    OMX_ERROR("can't open %s %d", "dev/mem", p->mem_fd);
    return -1;
  }
  uint32_t base = 0, size = 0;
  // Starts as MAP_FAILED so that an unknown region and a failed mmap take the same error path.
  void* m = MAP_FAILED;
  if (zel_pmap_get_info("jpeg_raw", &base, &size) == 1)
    m = board_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, p->mem_fd, base);
  if (m == MAP_FAILED) {
    OMX_ERROR("file read mmap failed. fd(%d), addr(0x%x), size(%d)\n", p->mem_fd, base, static_cast<int>(size));
    unmap_region(p);
    return -1;
  }
  p->raw_phys = base;
  p->raw_size = size;
  p->raw_virt = static_cast<uint8_t*>(m);

  const OMX_PARAM_PORTDEFINITIONTYPE& def = p->ports[c]->sPortParam;
  zel_jpu_request req{};
  req.width = def.format.video.nFrameWidth;
  req.height = def.format.video.nFrameHeight;
  req.quality = ZEL_JPU_DEFAULT_QUALITY;
  req.restart_interval = 0;
  req.source_format = 0;
  req.quant_level = ZEL_JPU_DEFAULT_QUANT_LEVEL;
  req.chroma_interleave = 0;
  req.plane_width = req.width;
  req.plane_height = req.height;
  int ret = -1;
  // The output bound for this quality must fit the region before the JPU starts; if it does not,
  // ret stays -1 and nothing is coded.
  if (zel_jpu_output_size(req.quality) <= p->raw_size)
    ret = zel_jpu_encode_frame(&req, ref.phys_addr, 0, 0, p->raw_phys, p->raw_virt);
  if (ret != 0) {
    OMX_ERROR("JPU Encoded failed ret:%d\n", ret);
    unmap_region(p);
    return -1;
  }

  // The name is claimed only after the encode succeeded, so a failed encode leaves no empty file
  // on the card.
  FILE* f = claim_path(p, c) ? ZEL_camera_fopen(p->path, "wb") : nullptr;
  if (!f) {
    OMX_LOG("Can't open %s\n", p->path);
    unmap_region(p);
    return -1;
  }
  const size_t written = ZEL_fwrite(p->raw_virt, 1, req.encoded_size, f);
  // Buffered data may reach the card only at the close, so its result counts as much as the write
  // count. The region is unmapped after the write because the write reads from it.
  const int closed = ZEL_ffclose(f);
  unmap_region(p);
  if (written != req.encoded_size || closed != 0) {
    OMX_ERROR("write error on %s\n", p->path);
    return -1;
  }
  // Raised once the file is complete, so the client may read it at once.
  events.add(OMX_EventVendorSnapshotWritten, p->channel[c].burst_count > 0 ? 7 : 6, static_cast<OMX_U32>(c), p->path);
  return 1;
}

// Handles one input buffer on the buffer thread: copies out the reference, serves a pending
// request of its channel, then raises the collected events.
void omx_jpegenc_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* input) {
  omx_jpegenc_component_PrivateType* p = jpeg_private(handle);
  const int c = zel_camera_sink_channel(handle, input);
  JpegEncFrameRef ref{};
  // The reference is taken only if the allocation holds all of it at the offset. memcpy is used
  // since that offset need not be aligned.
  const bool has_ref = input->pBuffer && input->nFilledLen > 0 && input->nAllocLen >= input->nOffset + sizeof ref;
  if (has_ref) memcpy(&ref, input->pBuffer + input->nOffset, sizeof ref);
  PendingEvents events;
  if (c >= 0) {
    pthread_mutex_lock(&p->mutex);
    Channel& ch = p->channel[c];
    if (has_ref && ch.pending) {
      const bool written = encode_and_write(handle, c, ref, events) == 1;
      if (ch.burst_count < 1) {
        ch.pending = 0;
        // A snapshot that wrote no file is a failure the client reports.
        if (!written) events.add(OMX_EventError, static_cast<OMX_U32>(OMX_ErrorContentPipeOpenFailed), c);
      } else {
        if (!written) ++ch.failed;
        // A failed picture counts as done too, so a burst of 3 ends after three frames even if
        // none was written: done_count goes 1, 2, 3 and the request is cleared.
        if (++ch.done_count >= ch.burst_count) {
          ch.burst_count = ch.done_count = ch.pending = 0;
          bool others_done = true;
          // In a burst on all channels, one that is partway through has a nonzero done_count and
          // holds the event back; the channel that finishes later raises it.
          for (const Channel& other : p->channel) others_done = others_done && other.done_count == 0;
          if (p->burst_channel != 2 || others_done) {
            // The pictures of the burst that wrote no file.
            OMX_U32 failed = 0;
            // Reads and clears the counts together, so the next burst starts from zero.
            for (Channel& other : p->channel) failed += static_cast<OMX_U32>(std::exchange(other.failed, 0));
            events.add(OMX_EventVendorBurstDone, failed, 0);
          }
        }
      }
    }
    pthread_mutex_unlock(&p->mutex);
  }
  // A live frame is announced as done whether or not a picture was wanted or succeeded, because
  // its V4L2 buffer has to go back to the sender.
  if (has_ref && ref.mark == JPEGENC_MARK_LIVE)
    events.add(OMX_EventVendorFrameDone, static_cast<OMX_U32>(c), ref.buffer_index);
  events.raise(p);
  input->nFilledLen = 0;
}

// Records client requests for the buffer callback and does no encoding itself. Indexes it does not
// know go to the base component.
OMX_ERRORTYPE omx_jpegenc_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR config) {
  omx_jpegenc_component_PrivateType* p = jpeg_private(handle);
  const OMX_U32 count = omx_base_component_port_count(p);
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexVendorConfigSnapshot: {
      if (!config) return OMX_ErrorBadParameter;
      const OMX_S32 c = *static_cast<const OMX_S32*>(config);
      pthread_mutex_lock(&p->mutex);
      for (Channel& ch : p->channel) ch.done_count = ch.burst_count = ch.failed = 0;
      // The value 2 selects every port; another value selects the port with that number, and one
      // that matches no port marks nothing.
      for (OMX_U32 i = 0; i < count; ++i)
        if (c == 2 || c == static_cast<OMX_S32>(i)) p->channel[i].pending = 1;
      pthread_mutex_unlock(&p->mutex);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorConfigAutoCapture: {
      if (!config) return OMX_ErrorBadParameter;
      const OMX_S32* w = static_cast<const OMX_S32*>(config);
      const OMX_S32 c = w[0], frames = w[1];
      pthread_mutex_lock(&p->mutex);
      p->burst_channel = c;
      for (OMX_U32 i = 0; i < count; ++i)
        if (c == 2 || c == static_cast<OMX_S32>(i)) p->channel[i] = {1, frames, 0, 0};
      pthread_mutex_unlock(&p->mutex);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorConfigPicture: {
      if (!config) return OMX_ErrorBadParameter;
      const JpegEncPicture* pic = static_cast<const JpegEncPicture*>(config);
      pthread_mutex_lock(&p->mutex);
      p->picture = *pic;
      OMX_PARAM_PORTDEFINITIONTYPE& def = p->ports[0]->sPortParam;
      // Rounds the width up to a multiple of 16 and the height to an even number: 1080 becomes
      // 1088, and 1079 becomes 1080. The encode takes its picture size from the port definition.
      def.format.video.nFrameWidth = (pic->nWidth + 15) & ~15u;
      def.format.video.nFrameHeight = (pic->nHeight + 1) & ~1u;
      pthread_mutex_unlock(&p->mutex);
      return OMX_ErrorNone;
    }
    case OMX_IndexVendorConfigBlank:
      if (!config) return OMX_ErrorBadParameter;
      p->blank = *static_cast<const OMX_S32*>(config);
      return OMX_ErrorNone;
    default: return omx_base_component_SetConfig(handle, index, config);
  }
}

OMX_ERRORTYPE omx_jpegenc_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR param) {
  if (!param) return OMX_ErrorBadParameter;
  omx_jpegenc_component_PrivateType* p = jpeg_private(handle);
  switch (static_cast<OMX_U32>(index)) {
    case OMX_IndexParamPortDefinition:
    case OMX_IndexParamVideoPortFormat: return zel_camera_sink_set_port_parameter(handle, index, param, __func__);
    case OMX_IndexVendorParamInputFileName: {
      // The base name of the path, between its last '/' and its last '.'.
      const char* path = static_cast<const char*>(param);
      const char* slash = strrchr(path, '/');
      const char* start = slash ? slash + 1 : path;
      const char* dot = strrchr(start, '.');
      // For "/a/b/trip.mp4" this leaves "trip", and pictures go to "/mnt/SD0/trip/". The dot is
      // searched only after the last slash, so a dot in a directory name does not cut the path.
      const size_t len = dot ? static_cast<size_t>(dot - start) : strlen(start);
      // At most 63 characters fit with the terminator; a longer name is refused and the old folder
      // stays.
      if (len >= sizeof p->folder) return OMX_ErrorBadParameter;
      // The buffer thread reads the folder under this mutex while it builds a name.
      pthread_mutex_lock(&p->mutex);
      memcpy(p->folder, start, len);
      p->folder[len] = '\0';
      pthread_mutex_unlock(&p->mutex);
      return OMX_ErrorNone;
    }
    default: return omx_base_component_SetParameter(handle, index, param);
  }
}

OMX_ERRORTYPE omx_jpegenc_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR param) {
  if (!param) return OMX_ErrorBadParameter;
  OMX_ERRORTYPE err = zel_camera_sink_get_port_parameter(handle, index, param);
  // Only an index the camera sink does not support is passed on; its other errors go back to the
  // client unchanged.
  return err == OMX_ErrorUnsupportedIndex ? omx_base_component_GetParameter(handle, index, param) : err;
}

OMX_ERRORTYPE omx_jpegenc_component_Destructor(OMX_COMPONENTTYPE* handle) {
  omx_jpegenc_component_PrivateType* p = jpeg_private(handle);
  // The threads go first: the buffer thread uses the ports and the mutex.
  OMX_ERRORTYPE err = omx_base_sink_Destructor(handle);
  zel_camera_sink_destroy_ports(handle);
  pthread_mutex_destroy(&p->mutex);
  // Follows the end of the buffer thread, so the clock is not switched off during an encode.
  zel_jpu_clock_disable(p->clock_fd);
  p->clock_fd = -1;
  return err;
}

}  // namespace

OMX_ERRORTYPE omx_jpegenc_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name) {
  // Passes the size of the derived struct so that the private data has room for the fields added
  // here. The handlers set below replace those from this call, so they must come after it.
  OMX_ERRORTYPE err = zel_camera_sink_Constructor(handle, name, sizeof(omx_jpegenc_component_PrivateType));
  if (err != OMX_ErrorNone) return err;
  omx_jpegenc_component_PrivateType* p = jpeg_private(handle);
  // Marks both descriptors as not open, since 0 would be a valid one and unmap_region closes
  // anything from 0 up.
  p->clock_fd = -1;
  p->mem_fd = -1;
  p->BufferMgmtCallback = omx_jpegenc_component_BufferMgmtCallback;
  p->destructor = omx_jpegenc_component_Destructor;
  handle->SetConfig = omx_jpegenc_component_SetConfig;
  handle->SetParameter = omx_jpegenc_component_SetParameter;
  handle->GetParameter = omx_jpegenc_component_GetParameter;
  pthread_mutex_init(&p->mutex, nullptr);
  memset(p->channel, 0, sizeof p->channel);
  p->burst_channel = 0;
  p->clock_fd = zel_jpu_clock_enable();
  // Gives the JPU clock 30 ms after it is enabled, before the component can be used.
  ZEL_Sleep_Usec(kClockSettleUs);
  snprintf(p->folder_root, sizeof p->folder_root, "%s", "/mnt/SD0/");
  snprintf(p->folder, sizeof p->folder, "%s", "/CAPTURE");
  return OMX_ErrorNone;
}
