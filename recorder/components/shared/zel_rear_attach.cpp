/*
 * Counts the attached cameras afresh on each call, trying the status block's override first and
 * the sensor attribute second.
 */
#include "recorder/components/shared/zel_rear_attach.h"

#include <fcntl.h>
#include <string.h>

#include "board/board.h"
#include "platform/zel_status_block.h"

int ZEL_ETC_Get_Rear_Camera_Attach() {
  if (ZEL_Camera_Status_Block.load() != nullptr && zel_status_load(&ZelCameraStatusBlock::camera_count_override) != 0) {
    return zel_status_rec_channel_count();
  }
  int fd = board_open(kZelRearSensorAttach, O_RDONLY);
  if (fd < 0) return 2;
  char text[64];
  ssize_t n = board_read(fd, text, sizeof(text) - 1);
  board_close(fd);
  if (n <= 0) return 2;
  // The search covers n bytes, so text needs no terminator; "10" also gives 1.
  return memchr(text, '0', static_cast<size_t>(n)) != nullptr ? 1 : 2;
}
