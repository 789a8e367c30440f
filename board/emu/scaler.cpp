// The memory-to-memory scalers /dev/scaler and /dev/scaler1: one job scales
// and converts the source crop of one picture into the destination crop of
// another, both in physical memory.
#include <errno.h>
#include <string.h>

#include "board/emu/engine.h"
#include "board/scaler.h"

namespace board::emu {

namespace {

namespace bs = board::scaler;

// The span is half open: in a picture 720 wide, 0 to 720 is the full width, while 720 to 720 is
// empty and refused.
bool valid_span(int32_t lo, int32_t hi, int32_t size) { return lo >= 0 && lo < hi && hi <= size; }

}  // namespace

class ScalerDevice : public EngineDevice {
 public:
  explicit ScalerDevice(const std::string& path) : EngineDevice(path) {}

  int run(unsigned long request, void* arg, size_t* len) override {
    if (request != bs::kScalerRun) {
      errno = ENOTTY;
      return -1;
    }
    // Worked on as a copy, so the values checked below are the ones the job then uses.
    bs::ScalerJob job;
    memcpy(&job, arg, sizeof job);
    *len = sizeof job;
    // Formats, sizes and crops are checked before any address is looked up, so a job wrong in both
    // ways gives EINVAL, not EFAULT.
    if (!engine_format(job.src_format) || !engine_format(job.dst_format) ||
        !engine_frame_size(job.src_width, job.src_height) || !engine_frame_size(job.dst_width, job.dst_height) ||
        !valid_span(job.src_left, job.src_right, job.src_width) ||
        !valid_span(job.src_top, job.src_bottom, job.src_height) ||
        !valid_span(job.dst_left, job.dst_right, job.dst_width) ||
        !valid_span(job.dst_top, job.dst_bottom, job.dst_height)) {
      errno = EINVAL;
      return -1;
    }
    Picture src, dst;
    if (!engine_picture(job.src_format, job.src_width, job.src_height, job.src_y, job.src_u, job.src_v, &src) ||
        !engine_picture(job.dst_format, job.dst_width, job.dst_height, job.dst_y, job.dst_u, job.dst_v, &dst)) {
      errno = EFAULT;
      return -1;
    }
    // Right and bottom are exclusive, so left 8 and right 648 give a crop 640 wide. The span
    // checks above keep both crop sizes positive and inside their pictures.
    Picture from = crop(src, job.src_left, job.src_top, job.src_right - job.src_left, job.src_bottom - job.src_top);
    Picture to = crop(dst, job.dst_left, job.dst_top, job.dst_right - job.dst_left, job.dst_bottom - job.dst_top);
    if (!scale(from, to)) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
};

ZEL_BOARD_DEVICE(ScalerDevice, "/dev/scaler");
ZEL_BOARD_DEVICE(ScalerDevice, "/dev/scaler1");

}  // namespace board::emu
