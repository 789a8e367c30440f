// What a device keeps of its traffic for the test hooks: the latest records
// and the count of all of them. A device that runs for a day keeps no more
// than the latest few hundred.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace board::emu {

template <typename T, size_t Kept = 256>
class Recent {
 public:
  void add(T record) {
    if (items_.size() == Kept) items_.pop_front();
    items_.push_back(std::move(record));
    ++count_;
  }
  // The latest records, oldest first.
  std::vector<T> items() const { return std::vector<T>(items_.begin(), items_.end()); }
  // Every record added since the last clear, also those no longer kept.
  uint64_t count() const { return count_; }
  void clear() {
    items_.clear();
    count_ = 0;
  }

 private:
  std::deque<T> items_;
  uint64_t count_ = 0;
};

}  // namespace board::emu
