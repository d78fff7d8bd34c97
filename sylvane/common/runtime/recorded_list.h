#pragma once

// A list that any thread appends to and readers copy out, under one lock:
// the store behind the recording metric reader and span exporter that tests
// read back. Every operation is thread-safe.

#include <mutex>
#include <vector>

namespace sylvane::runtime {

template <class T>
class RecordedList {
 public:
  void Add(const T& item) {
    std::lock_guard l(mu_);
    items_.push_back(item);
  }
  std::vector<T> All() const {
    std::lock_guard l(mu_);
    return items_;
  }
  // The items `keep` holds for, in the order added.
  template <class Pred>
  std::vector<T> Where(Pred keep) const {
    std::lock_guard l(mu_);
    std::vector<T> out;
    for (const auto& item : items_)
      if (keep(item)) out.push_back(item);
    return out;
  }
  void Clear() {
    std::lock_guard l(mu_);
    items_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<T> items_;
};

}  // namespace sylvane::runtime
