/*
 * Keeps a log of ioctl requests and lets one coming request be made to fail, both under
 * log_mutex_. fail_next arms the failure and injected_failure uses it up.
 */
#include <errno.h>

#include "board/emu/display.h"

namespace board::emu {

std::vector<IoctlRecord> IoctlLog::records() {
  std::lock_guard<std::mutex> lock(log_mutex_);
  return records_.items();
}

uint64_t IoctlLog::record_count() {
  std::lock_guard<std::mutex> lock(log_mutex_);
  return records_.count();
}

void IoctlLog::clear_records() {
  std::lock_guard<std::mutex> lock(log_mutex_);
  records_.clear();
}

void IoctlLog::fail_next(unsigned long request, int err) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  // Only one failure is held: a second call before the first was used replaces it.
  fail_ = std::make_pair(request, err);
}

void IoctlLog::log(unsigned long request, const void* rec, size_t len) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  const auto* p = static_cast<const uint8_t*>(rec);
  // The bytes are copied, so the caller may reuse its record; a null one is logged as empty.
  records_.add({request, p ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>{}});
}

bool IoctlLog::injected_failure(unsigned long request) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  // An armed request of 0 matches any request; a mismatch leaves the failure armed.
  if (!fail_ || (fail_->first != 0 && fail_->first != request)) return false;
  errno = fail_->second;
  fail_.reset();
  return true;
}

}  // namespace board::emu
