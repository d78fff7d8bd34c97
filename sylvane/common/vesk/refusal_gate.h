#pragma once

// What one facade keeps of the cloud's last "not before": an answer that
// refused a call and named a Retry-After holds every later call of the same
// user until that time, whichever thread makes it, so that the service is
// called no sooner than it asked. A wait up to `kMaxHold` is waited out on
// the gate's clock (a context that ends stops it); a longer one is not:
// the call is refused unsent with the refusal that set the gate, carrying
// the time still left, and the caller's own retry schedule takes it from
// there. Thread-safe.
//
//   if (auto refused = gate.Await(ctx)) return *refused;   // else: call
//   if (auto wait = veskerror::RetryAfterOf(err)) gate.Hold(*wait, err);

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::vesk {

class RefusalGate {
 public:
  static constexpr runtime::Duration kMaxHold = std::chrono::seconds(60);

  explicit RefusalGate(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}

  // No call before now + `wait` (a later time already held stays); `why`
  // is the refusal that asked.
  void Hold(runtime::Duration wait, const clienterror::Error& why);
  // Waits until the gate is open. None: go ahead. An error: do not call;
  // the gate stays shut for longer than kMaxHold (the refusal, with the
  // time left as its Retry-After), or the context ended while waiting (the
  // refusal as it came).
  std::optional<clienterror::Error> Await(const runtime::Context& ctx);
  // The time until the gate opens; zero when open.
  runtime::Duration Remaining() const;

 private:
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mu_;
  runtime::SteadyTime until_{};  // under mu_; no call before it
  clienterror::Error why_;       // under mu_; the refusal that set until_
};

}  // namespace sylvane::vesk
