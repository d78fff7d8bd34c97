/*
 * Draws each wait around the current interval, then grows that interval for the next call, unless
 * the time budget would be passed.
 */
#include "sylvane/common/vesk/backoff.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace sylvane::vesk {

ExponentialBackOff::ExponentialBackOff(std::shared_ptr<runtime::Clock> clock,
                                       std::shared_ptr<runtime::RandomSource> random)
    : clock_(std::move(clock)), random_(std::move(random)), start_(clock_->SteadyNow()) {}

double ExponentialBackOff::Uniform() {
  std::array<std::uint8_t, 8> bytes{};
  random_->Fill(bytes);
  std::uint64_t x = 0;
  std::memcpy(&x, bytes.data(), sizeof(x));
  // The top 53 bits fit a double exactly, so the result lies in [0, 1) and never reaches 1.
  return static_cast<double>(x >> 11) * 0x1.0p-53;
}

runtime::Duration ExponentialBackOff::Next() {
  const double interval = std::chrono::duration<double>(current_).count();
  const double delta = kRandomization * interval;
  // For 500 ms delta is 250 ms, so the first wait falls between 250 and 750 ms.
  const double drawn = interval - delta + Uniform() * 2 * delta;
  const auto wait = std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(drawn));
  const auto elapsed = clock_->SteadyNow() - start_;
  if (elapsed + wait > kMaxElapsed) return runtime::Duration::zero();
  const auto next = std::chrono::duration_cast<runtime::Duration>(current_ * kMultiplier);
  current_ = std::min(next, kMaxInterval);
  return wait;
}

}  // namespace sylvane::vesk
