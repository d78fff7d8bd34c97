#pragma once

// Time source of the engine. Everything that waits or stamps goes through a
// Clock so tests can drive time by hand (FakeClock) instead of sleeping.
// Implementations must be thread-safe; timer callbacks run on the clock's
// timer thread (or the thread advancing a FakeClock) and must not block.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace sylvane::runtime {

using Duration = std::chrono::nanoseconds;
using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using SteadyTime = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

// t + d held at the ends of the range: a huge time-out means "never", not a
// time in the past.
template <class ClockT>
std::chrono::time_point<ClockT, Duration> AddSaturating(std::chrono::time_point<ClockT, Duration> t, Duration d) {
  using TP = std::chrono::time_point<ClockT, Duration>;
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) return TP(Duration(sum));
  return d > Duration::zero() ? TP::max() : TP::min();
}

// Handle of a scheduled callback; 0 is never a valid id.
using TimerId = std::uint64_t;

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock now (what gets stored and logged).
  virtual SysTime Now() const = 0;
  // Monotonic now (what intervals and time-outs are measured with).
  virtual SteadyTime SteadyNow() const = 0;

  // Runs fn once at or after the steady time `when`. Callbacks run on the
  // clock's own timer thread (system clock) or on the thread that advances a
  // fake clock; they must be short and must not block.
  virtual TimerId ScheduleAt(SteadyTime when, std::function<void()> fn) = 0;
  // Removes a pending callback. True when it was still pending (it will not
  // run); false when it already ran, is running, or was never scheduled.
  virtual bool Cancel(TimerId id) = 0;

  TimerId ScheduleAfter(Duration d, std::function<void()> fn) {
    return ScheduleAt(AddSaturating(SteadyNow(), d), std::move(fn));
  }

  // Blocks the calling thread until `d` has passed on this clock.
  void SleepFor(Duration d);
  void SleepUntil(SteadyTime when);
};

// The process clock: real time, one lazily started timer thread.
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told. Advancing it runs every callback due up
// to the new time, in time order, on the advancing thread (callbacks that a
// callback schedules within the window run too).
class FakeClock final : public Clock {
 public:
  // Starts at the given wall time (default 2024-01-02 03:04:05 UTC) and an
  // arbitrary steady origin.
  FakeClock();
  explicit FakeClock(SysTime start);
  ~FakeClock() override;

  SysTime Now() const override;
  SteadyTime SteadyNow() const override;
  TimerId ScheduleAt(SteadyTime when, std::function<void()> fn) override;
  bool Cancel(TimerId id) override;

  void Advance(Duration d);
  // Moves both clocks to the given wall time (never backwards).
  void AdvanceTo(SysTime t);
  // Jumps the wall clock alone (steady time and timers are untouched), like
  // a user changing the system time.
  void SetWallTime(SysTime t);

  // Number of callbacks waiting to run.
  std::size_t PendingTimers() const;
  // Blocks until at least n callbacks are pending, so a test can advance
  // only once a worker has started waiting. False on the real-time guard
  // (`guard`, default 10 s) running out.
  bool WaitForPending(std::size_t n, Duration guard = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace sylvane::runtime
