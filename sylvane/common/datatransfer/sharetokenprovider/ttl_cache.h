#pragma once

// A bounded map of keys to values that each expire at their own time, read
// against an injected clock. When full, expired entries go first, then the
// entry that would expire soonest. Thread-safe.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"

namespace sylvane::datatransfer::sharetokenprovider {

SYLVANE_ERROR_CODE(ErrCacheTtlNotPositive);

template <class V>
class TtlCache {
 public:
  TtlCache(std::size_t capacity, std::shared_ptr<runtime::Clock> clock)
      : capacity_(capacity), clock_(std::move(clock)) {}

  // An entry whose lifetime is not above zero would be dead on arrival.
  clienterror::Error Set(const std::string& key, V value, runtime::Duration ttl) {
    if (ttl <= runtime::Duration::zero()) return ErrCacheTtlNotPositive;
    const auto now = clock_->Now();
    std::lock_guard lock(mu_);
    entries_.erase(key);
    if (capacity_ == 0) return {};
    if (entries_.size() >= capacity_) DropExpired(now);
    while (entries_.size() >= capacity_) {
      auto soonest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second.expiry < soonest->second.expiry) soonest = it;
      entries_.erase(soonest);
    }
    entries_.emplace(key, Entry{std::move(value), runtime::AddSaturating(now, ttl)});
    return {};
  }

  std::optional<V> Get(const std::string& key) {
    const auto now = clock_->Now();
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (it->second.expiry <= now) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.value;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    runtime::SysTime expiry;
  };
  void DropExpired(runtime::SysTime now) {
    for (auto it = entries_.begin(); it != entries_.end();) it = it->second.expiry <= now ? entries_.erase(it) : ++it;
  }

  const std::size_t capacity_;
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace sylvane::datatransfer::sharetokenprovider
