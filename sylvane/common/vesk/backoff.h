#pragma once

// The one exponential back-off of the facade, the token refresh and the
// downloader's rename: first wait 500 ms, each next one 1.5 times longer,
// each drawn within plus or minus half of it, capped at 60 s; once the time
// since it was made plus the next wait would pass 15 minutes it gives zero
// (no wait: the caller stops). One instance per call, used by one thread.

#include <chrono>
#include <memory>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/uuid.h"

namespace sylvane::vesk {

class ExponentialBackOff {
 public:
  static constexpr runtime::Duration kInitial = std::chrono::milliseconds(500);
  static constexpr double kMultiplier = 1.5;
  static constexpr double kRandomization = 0.5;
  static constexpr runtime::Duration kMaxInterval = std::chrono::seconds(60);
  static constexpr runtime::Duration kMaxElapsed = std::chrono::minutes(15);

  explicit ExponentialBackOff(std::shared_ptr<runtime::Clock> clock = runtime::SystemClock(),
                              std::shared_ptr<runtime::RandomSource> random = runtime::SystemRandom());

  // The next wait; zero once the budget is spent.
  runtime::Duration Next();
  // The interval the next draw is made around (before randomisation).
  runtime::Duration CurrentInterval() const { return current_; }

 private:
  double Uniform();

  std::shared_ptr<runtime::Clock> clock_;
  std::shared_ptr<runtime::RandomSource> random_;
  runtime::SteadyTime start_;
  runtime::Duration current_ = kInitial;
};

}  // namespace sylvane::vesk
