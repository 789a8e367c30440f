/*
 * Holds the card status in one relaxed atomic, which orders no other data with it.
 */
#include "recorder/components/shared/zel_sd_status.h"

#include <atomic>

namespace {
std::atomic<int> g_sd_status{kZelSdNoCard};
}

int ZEL_ETC_Get_SD_Status() { return g_sd_status.load(std::memory_order_relaxed); }
void ZEL_ETC_Store_SD_Status(int status) { g_sd_status.store(status, std::memory_order_relaxed); }
