// The graphic engine /dev/graphic: turns (mirrors, rotations) a source crop
// and scales it into a destination frame, both in physical memory. The turn
// is done on a 4:4:4 copy, so that chroma planes of any sub-sampling turn
// with their picture.
#include <errno.h>
#include <string.h>

#include <mutex>

#include "board/emu/engine.h"
#include "board/scaler.h"

namespace board::emu {

namespace {

namespace bs = board::scaler;

bool valid_operation(int32_t op) { return op == 0 || (op >= 2 && op <= 7); }

}  // namespace

class GraphicDevice : public EngineDevice {
 public:
  explicit GraphicDevice(const std::string& path) : EngineDevice(path) {}

  int run(unsigned long request, void* arg, size_t* len) override {
    if (request != bs::kGraphicRun && request != bs::kGraphicConvert) {
      errno = ENOTTY;
      return -1;
    }
    bs::GraphicJob job;
    memcpy(&job, arg, sizeof job);
    *len = sizeof job;
    const int32_t op = request == bs::kGraphicConvert ? bs::kOpNone : job.operation;
    if (!valid_operation(op) || !engine_format(job.src_format) || !engine_format(job.dst_format) ||
        !engine_frame_size(job.src_width, job.src_height) || !engine_frame_size(job.dst_width, job.dst_height) ||
        job.crop_x < 0 || job.crop_y < 0 || job.crop_width <= 0 || job.crop_height <= 0 ||
        int64_t{job.crop_x} + job.crop_width > job.src_width ||
        int64_t{job.crop_y} + job.crop_height > job.src_height || job.dst_x < 0 || job.dst_y_pos < 0 ||
        job.dst_x >= job.dst_width || job.dst_y_pos >= job.dst_height) {
      errno = EINVAL;
      return -1;
    }
    Picture src, dst;
    if (!engine_picture(job.src_format, job.src_width, job.src_height, job.src_y, job.src_u, job.src_v, &src) ||
        !engine_picture(job.dst_format, job.dst_width, job.dst_height, job.dst_y, job.dst_u, job.dst_v, &dst)) {
      errno = EFAULT;
      return -1;
    }
    Picture from = crop(src, job.crop_x, job.crop_y, job.crop_width, job.crop_height);
    Picture to = crop(dst, job.dst_x, job.dst_y_pos, job.dst_width - job.dst_x, job.dst_height - job.dst_y_pos);
    bool ok;
    if (op == bs::kOpNone || op == bs::kOpNone6) {
      ok = scale(from, to);
    } else {
      // One job at a time through the engine's own two 4:4:4 frames, kept
      // from job to job: a turn on every picture shown must not cost two
      // picture-sized allocations each.
      std::lock_guard<std::mutex> lock(turn_mutex_);
      full_.reshape(Layout::Yuv444p, from.width, from.height);
      ok = scale(from, full_.pic);
      if (ok) {
        turn(full_.pic, op, &turned_);
        ok = scale(turned_.pic, to);
      }
    }
    if (!ok) {
      errno = EIO;
      return -1;
    }
    return 0;
  }

 private:
  std::mutex turn_mutex_;
  OwnedPicture full_, turned_;
};

ZEL_BOARD_DEVICE(GraphicDevice, "/dev/graphic");

}  // namespace board::emu
