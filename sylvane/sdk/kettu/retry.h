#pragma once

// Policy between attempts of one call: whether another attempt may start,
// how long to pause first, and which failures are worth another attempt;
// Merge joins header and query maps. Pure functions, any thread. The random
// source and the sleep are injectable so tests need no real waiting.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/kettu/transport.h"

namespace sylvane::sdk::kettu {

// retry_number counts the attempts already made (0 before the first). With
// retryable true and maxAttempts M, attempts 0..M run.
bool AllowRetry(const std::optional<RetrySettings>& retry, std::optional<std::int64_t> retry_number);

// A uniform integer in [0, bound) for bound >= 1. Must be thread-safe.
using RandomBelow = std::function<std::int64_t(std::int64_t bound)>;
// The process's default source (thread-safe).
std::int64_t DefaultRandomBelow(std::int64_t bound);

// Pause before attempt n, in the unit of the period (seconds): 0 for policy
// "no", no policy or a period of 0; otherwise period * r with r uniform in
// [0, 2^n - 1). Retry numbers below 1 give 0; above 62 count as 62.
std::int64_t GetBackoffTime(const std::optional<BackoffSettings>& backoff, std::optional<std::int64_t> retry_number,
                            const RandomBelow& random = DefaultRandomBelow);

// Whether a failed attempt may be repeated: an SDKError with status >= 500
// yes, any other SDKError no, any other error yes; no error: no.
bool Retryable(const clienterror::Error& err);

// Sleeps the calling thread; replaceable for tests.
using SleepFunction = std::function<void(std::int64_t seconds)>;
void Sleep(std::int64_t seconds);
void SetSleepHook(SleepFunction hook);  // empty: real sleeping

// Later maps win for keys they hold with a present value; absent values are
// skipped. Null map pointers add nothing.
StringMap Merge(std::initializer_list<const StringMap*> maps);

}  // namespace sylvane::sdk::kettu
