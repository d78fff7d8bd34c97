/*
 * Decides whether a failed call may be tried again and how long to back off, performs the wait,
 * and merges text maps. The caller passes the retry number each time, so no count is kept here.
 * The only state shared between threads is the sleep hook, read and replaced under one mutex.
 */
#include "sylvane/sdk/kettu/retry.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "sylvane/sdk/kettu/sdk_error.h"

namespace sylvane::sdk::kettu {
namespace {

std::mutex& RetryHookMutex() {
  static std::mutex mu;
  return mu;
}
SleepFunction& RetrySleepHook() {
  static SleepFunction hook;
  return hook;
}

}  // namespace

bool AllowRetry(const std::optional<RetrySettings>& retry, std::optional<std::int64_t> retry_number) {
  if (!retry_number || *retry_number == 0) return true;
  if (!retry) return false;
  if (!retry->retryable || !*retry->retryable) return false;
  // The limit is inclusive: with maxAttempts 3, retry 3 is allowed and retry 4 refused.
  if (!retry->maxAttempts || *retry->maxAttempts < *retry_number) return false;
  return true;
}

std::int64_t DefaultRandomBelow(std::int64_t bound) {
  if (bound <= 1) return 0;
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(0, bound - 1)(engine);
}

std::int64_t GetBackoffTime(const std::optional<BackoffSettings>& backoff, std::optional<std::int64_t> retry_number,
                            const RandomBelow& random) {
  if (!backoff || !backoff->policy || *backoff->policy == "no") return 0;
  if (!backoff->period || *backoff->period == 0) return 0;
  // For n = 3 the bound is 7, so r is 0 to 6 and a period of 5 gives 0 to 30. The cap at 62 keeps
  // the shift within int64.
  const std::int64_t n = std::min<std::int64_t>(retry_number.value_or(0), 62);
  if (n < 1) return 0;
  // [0, 2^n - 1): the first retry (n = 1) follows at once.
  const std::int64_t bound = (std::int64_t{1} << n) - 1;
  if (bound <= 1) return 0;
  const std::int64_t r = random ? random(bound) : DefaultRandomBelow(bound);
  const std::int64_t period = *backoff->period;
  // Saturate instead of overflowing for huge periods.
  if (r != 0 && std::abs(period) > INT64_MAX / r) return period > 0 ? INT64_MAX : INT64_MIN;
  return period * r;
}

bool Retryable(const clienterror::Error& err) {
  if (!err) return false;
  if (const SDKError* e = AsSDKError(err)) return e->StatusCode && *e->StatusCode >= 500;
  return true;
}

void Sleep(std::int64_t seconds) {
  SleepFunction hook;
  {
    // The hook is copied and then called unlocked; otherwise a hook that calls SetSleepHook would
    // deadlock.
    std::lock_guard lock(RetryHookMutex());
    hook = RetrySleepHook();
  }
  if (hook) {
    hook(seconds);
    return;
  }
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void SetSleepHook(SleepFunction hook) {
  std::lock_guard lock(RetryHookMutex());
  RetrySleepHook() = std::move(hook);
}

StringMap Merge(std::initializer_list<const StringMap*> maps) {
  StringMap out;
  for (const StringMap* m : maps) {
    if (m == nullptr) continue;
    for (const auto& [k, v] : *m) {
      // Later maps win, but an entry without a value does not erase an earlier one.
      if (v) out[k] = v;
    }
  }
  return out;
}

}  // namespace sylvane::sdk::kettu
