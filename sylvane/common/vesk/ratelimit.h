#pragma once

// Request-rate limits of one facade: a token bucket per API action, filled
// from the table of the service environment that the domain id names.
// `Wait` takes one token, sleeping on the limiter's clock until it is due,
// but never longer than 60 s: a token due later is not taken and the caller
// goes at once. Thread-safe; waiters on one bucket are served in the order
// of their reservations.
//
//   auto limiter = VeskRateLimiter::ForDomain("stg-dom", clock);
//   limiter->Wait(VESKAction::kGetFile);

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/vesk/action.h"

namespace sylvane::vesk {

// A token bucket: holds at most `burst` tokens, refills at `rate` per second
// and starts full. Reservations may drive the level below zero: each one
// pushes the next free token further into the future.
class TokenBucket {
 public:
  TokenBucket(double rate, int burst, std::shared_ptr<runtime::Clock> clock);

  // Takes one token now or reserves the next one due within `max_wait`:
  // gives the time to wait before using it. Nullopt (nothing taken) when the
  // token would come later than that.
  std::optional<runtime::Duration> Reserve(runtime::Duration max_wait);
  // Changes the rate from now on; the tokens gathered so far stay.
  void SetRate(double rate);
  double Rate() const;
  int Burst() const;

 private:
  void AdvanceLocked(runtime::SteadyTime now);

  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mu_;
  double rate_;
  int burst_;
  double tokens_;
  runtime::SteadyTime last_;
};

enum class RateEnvironment { kProduction, kStaging, kDaily };

// The environment of a domain id by its prefix: "daily", "client" and
// "rgclient" are daily, "stg" staging, everything else production.
RateEnvironment EnvironmentOf(std::string_view domain_id);

class VeskRateLimiter {
 public:
  static constexpr runtime::Duration kMaxWait = std::chrono::seconds(60);

  explicit VeskRateLimiter(std::shared_ptr<runtime::Clock> clock = runtime::SystemClock());
  // A limiter filled with the table of the domain's environment.
  static std::shared_ptr<VeskRateLimiter> ForDomain(std::string_view domain_id,
                                                    std::shared_ptr<runtime::Clock> clock = runtime::SystemClock());

  // An existing bucket takes the new rate and keeps its burst; otherwise a
  // bucket of that rate and burst is added.
  void SetActionLimiter(VESKAction action, int per_second);
  void Wait(VESKAction action);
  // The action's bucket, or null when it is not limited.
  std::shared_ptr<TokenBucket> Bucket(VESKAction action) const;

 private:
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::shared_mutex mu_;
  std::map<VESKAction, std::shared_ptr<TokenBucket>> buckets_;
};

}  // namespace sylvane::vesk
