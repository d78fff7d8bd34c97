#pragma once

// A process-wide replaceable provider (the meter's and the tracer's): a
// shared pointer behind its own lock, never destroyed, so a worker thread
// that reads it while statics are torn down still finds it. Get and Set are
// callable from any thread; Set(nullptr) puts a fresh default back.
//
//   std::shared_ptr<MeterProvider> GetMeterProvider() { return Slot().Get(); }

#include <memory>
#include <mutex>

namespace sylvane::runtime {

template <class T>
class GlobalSlot {
 public:
  GlobalSlot() : value_(std::make_shared<T>()) {}

  std::shared_ptr<T> Get() const {
    std::lock_guard l(mu_);
    return value_;
  }
  void Set(std::shared_ptr<T> value) {
    if (!value) value = std::make_shared<T>();
    {
      std::lock_guard l(mu_);
      value_.swap(value);
    }
    // `value` now holds the old provider, released outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace sylvane::runtime
