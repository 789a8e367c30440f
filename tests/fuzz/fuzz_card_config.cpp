// The recorder's card configuration files, setup2.cfg ("KEY : value"
// lines of motion settings) and the one-shot clock file time.cfg: the first
// byte chooses the file, the rest is its content. Whatever the file holds,
// every motion value stays in 1..99 and the clock file is consumed.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "board/board.h"
#include "recorder/app/zel_recorder_app.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "tests/fuzz/fuzz_board_root.h"

namespace {

bool set_up() {
  fuzzroot::make("card-config");
  board_mkdirs("/mnt/SD0");
  return true;
}

void check_side(const ZEL_Motion_Setup_Side& s) {
  for (int32_t v : {s.pxl_thres, s.block_thres, s.motion_thres, s.alg_interval, s.sampling_rate, s.block_size_width,
                    s.block_size_height})
    if (v < 1 || v > 99) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = set_up();
  (void)ready;
  if (size == 0) return 0;
  const bool clock_file = data[0] & 1;
  const char* device_path = clock_file ? kZelTimeFile : kZelMotionSetupFile;
  FILE* f = fopen(board_path(device_path).c_str(), "wb");
  if (!f) abort();
  fwrite(data + 1, 1, size - 1, f);
  fclose(f);
  if (clock_file) {
    const int set = ZEL_Camera_App_Read_Time_File(device_path);
    if (set != 0 && set != 1) abort();
    if (access(board_path(device_path).c_str(), F_OK) == 0) abort();  // read once, then gone
  } else {
    ZEL_Motion_Setup_Reset();
    ZEL_Camera_App_Load_Motion_Setup(device_path);
    const ZEL_Motion_Setup m = ZEL_Motion_Setup_Get();
    check_side(m.front);
    check_side(m.rear);
  }
  return 0;
}
