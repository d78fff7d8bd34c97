#pragma once

// A process-wide replaceable provider (the meter's and the tracer's): a
// shared pointer behind its own lock, never destroyed, so a worker thread
// that reads it while statics are torn down still finds it. Get and Set are
// callable from any thread; Set(nullptr) puts a fresh default back.
//
//   std::shared_ptr<MeterProvider> GetMeterProvider() { return Slot().Get(); }

#include <atomic>
#include <cstdint>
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
      version_.fetch_add(1, std::memory_order_release);
    }
    // `value` now holds the old provider, released outside the lock.
  }

  // Changes on every Set: lets a caller keep what it made from the value
  // without taking the lock on each use.
  std::uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> version_{0};
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace sylvane::runtime
