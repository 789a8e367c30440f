// The 288-byte status block that the recorder shares (System V shared memory,
// key 1233) with the controller process and the player program.
//
// Every field is an aligned word or a text with one writer; the others read
// it while it may change. Word fields are therefore read and written through
// zel_status_load / zel_status_store, which access them atomically: the other
// process never takes a lock, and the recorder's own threads must not either.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <atomic>

struct ZelCameraStatusBlock {
  int32_t gps_fix;                // 0: 65 ('A') valid fix, 86 ('V') none
  int32_t gps_enabled;            // 4
  int32_t rec_channel_count;      // 8
  int32_t impact_event_level;     // 12: signed
  int32_t recording_type;         // 16: 1 normal or user, 2 event, 3 parking
  int32_t controller_field_20;    // 20
  int32_t folder_share;           // 24
  int32_t parking_mode;           // 28
  char rec_path[128];             // 32: channel 0's open recording file
  int32_t preview_selector;       // 160
  int32_t motion_enable;          // 164
  int32_t player_channel;         // 168
  int32_t rtc_offset;             // 172: RTC minus system time, seconds
  int32_t mic_on;                 // 176
  int32_t pictures_lost;          // 180: sensor pictures the cameras lost, all channels
  double voltage;                 // 184: "V: %.2f"
  double temperature;             // 192: "T: %.2f"
  int32_t millivolts;             // 200: 0 shown as off
  int32_t hours;                  // 204: shown as "%02dH"
  int32_t event_file_count;       // 208
  char version1[20];              // 212
  char version2[20];              // 232
  char version3[16];              // 252
  int32_t controller_field_268;   // 268
  int32_t camera_count_override;  // 272
  int32_t reserved_276;           // 276
  int32_t last_signal;            // 280
  int32_t osd_frame_count;        // 284
};
static_assert(sizeof(ZelCameraStatusBlock) == 288, "the status block is shared with other processes");
static_assert(offsetof(ZelCameraStatusBlock, rec_path) == 32);
static_assert(offsetof(ZelCameraStatusBlock, preview_selector) == 160);
static_assert(offsetof(ZelCameraStatusBlock, voltage) == 184);
static_assert(offsetof(ZelCameraStatusBlock, millivolts) == 200);
static_assert(offsetof(ZelCameraStatusBlock, version1) == 212);
static_assert(offsetof(ZelCameraStatusBlock, version3) == 252);
static_assert(offsetof(ZelCameraStatusBlock, osd_frame_count) == 284);

constexpr int kZelStatusKey = 1233;
constexpr size_t kZelStatusSize = sizeof(ZelCameraStatusBlock);
constexpr int32_t kZelGpsFixValid = 65;    // 'A'
constexpr int32_t kZelGpsFixInvalid = 86;  // 'V'

// The attached block, or null while it is not attached: every user skips its
// access then. Set by the program that attaches the block (or a test).
extern std::atomic<ZelCameraStatusBlock*> ZEL_Camera_Status_Block;

// Fills the block with zeros and the recorder's start-up defaults.
void zel_status_block_set_defaults(ZelCameraStatusBlock* block);

// Word access to the attached block. A load without a block answers the
// given fallback; a store without a block does nothing.
template <typename T>
T zel_status_load(T ZelCameraStatusBlock::*field, T fallback = T{}) {
  ZelCameraStatusBlock* block = ZEL_Camera_Status_Block.load(std::memory_order_acquire);
  if (block == nullptr) return fallback;
  return std::atomic_ref<T>(block->*field).load(std::memory_order_relaxed);
}
template <typename T>
void zel_status_store(T ZelCameraStatusBlock::*field, T value) {
  ZelCameraStatusBlock* block = ZEL_Camera_Status_Block.load(std::memory_order_acquire);
  if (block == nullptr) return;
  std::atomic_ref<T>(block->*field).store(value, std::memory_order_relaxed);
}
// The graph records one or two channels; the controller may write any value
// into the block's channel count, so every module that indexes by a channel
// or camera count takes it through this bound (below 1: 1, above 2: 2).
constexpr int32_t kZelMaxChannels = 2;
inline int32_t zel_bound_channel_count(int32_t count) {
  return count < 1 ? 1 : (count > kZelMaxChannels ? kZelMaxChannels : count);
}
// The block's recording channel count, bounded; fallback without a block.
inline int32_t zel_status_rec_channel_count(int32_t fallback = 2) {
  if (ZEL_Camera_Status_Block.load(std::memory_order_acquire) == nullptr) return fallback;
  return zel_bound_channel_count(zel_status_load(&ZelCameraStatusBlock::rec_channel_count));
}

// Adds to a counter word and returns the new count; 0 without a block.
int32_t zel_status_increment(int32_t ZelCameraStatusBlock::*field, int32_t by = 1);

// Text fields: a copy of at most out_size - 1 characters, ending at the
// field's first NUL or its end, always terminated; and a write cut to the
// field (N - 1 characters and the terminator). The caller holds the block.
void zel_status_copy_text(const char* field, size_t field_size, char* out, size_t out_size);
void zel_status_set_text(char* field, size_t field_size, const char* text);
template <size_t N>
void zel_status_copy_text(const char (&field)[N], char* out, size_t out_size) {
  zel_status_copy_text(field, N, out, out_size);
}
template <size_t N>
void zel_status_set_text(char (&field)[N], const char* text) {
  zel_status_set_text(field, N, text);
}
