/*
 * Defines the pointer to the shared block, its start-up contents, and the counting and text
 * operations. Only zel_status_increment goes through the pointer; the other functions work on
 * memory the caller passes in.
 */
#include "platform/zel_status_block.h"

#include <string.h>

std::atomic<ZelCameraStatusBlock*> ZEL_Camera_Status_Block{nullptr};

void zel_status_block_set_defaults(ZelCameraStatusBlock* block) {
  memset(block, 0, sizeof(*block));
  block->gps_fix = kZelGpsFixInvalid;
  block->rec_channel_count = 2;
  block->impact_event_level = 3;
  block->controller_field_20 = 8;
  block->motion_enable = 1;
  block->mic_on = 1;
  block->controller_field_268 = 1;
}

int32_t zel_status_increment(int32_t ZelCameraStatusBlock::*field, int32_t by) {
  ZelCameraStatusBlock* block = ZEL_Camera_Status_Block.load(std::memory_order_acquire);
  if (block == nullptr) return 0;
  // fetch_add returns the old value, so adding by gives this caller's own result: 4 becomes 5.
  return std::atomic_ref<int32_t>(block->*field).fetch_add(by, std::memory_order_relaxed) + by;
}

void zel_status_copy_text(const char* field, size_t field_size, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return;
  size_t n = 0;
  if (field != nullptr) {
    while (n < field_size && n + 1 < out_size && field[n] != '\0') n++;
    memcpy(out, field, n);
  }
  out[n] = '\0';
}

void zel_status_set_text(char* field, size_t field_size, const char* text) {
  if (field == nullptr || field_size == 0) return;
  size_t n = text == nullptr ? 0 : strnlen(text, field_size - 1);
  if (n > 0) memcpy(field, text, n);
  // Clears the whole tail, at least one byte, so nothing of a longer earlier text remains.
  memset(field + n, 0, field_size - n);
}
