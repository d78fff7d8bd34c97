#pragma once

// Timers on a Clock: with a FakeClock they fire when the test advances it.
// Callbacks run on the clock's timer thread: keep them short (send on a
// channel, cancel a context) and hand real work to a worker. Stop and Reset
// may be called from any thread.

#include <functional>
#include <memory>

#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::runtime {

class Timer {
 public:
  Timer() = default;  // inactive
  // Runs fn once, `d` from now.
  static Timer Once(std::shared_ptr<Clock> clock, Duration d, std::function<void()> fn);
  // Runs fn every `period`, the first time one period from now. Runs that
  // fell behind (a fake clock advanced by several periods) all happen.
  static Timer Every(std::shared_ptr<Clock> clock, Duration period, std::function<void()> fn);

  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& o) noexcept;
  ~Timer();

  // True when a pending run was stopped (a one-shot timer that already ran
  // gives false). A run already under way completes.
  bool Stop();
  // Arms again: the next run is `d` from now (and, for a repeating timer,
  // `d` becomes the period). True when it was still pending.
  bool Reset(Duration d);
  bool Active() const;

 private:
  struct State;
  explicit Timer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A channel that receives the clock's wall time once, `d` from now.
Channel<SysTime> After(std::shared_ptr<Clock> clock, Duration d);

// Delivers the wall time on C() every period; a tick is dropped when the
// previous one was not yet taken, so a slow reader never piles them up.
class Ticker {
 public:
  Ticker(std::shared_ptr<Clock> clock, Duration period);
  Channel<SysTime> C() const { return ch_; }
  void Stop() { timer_.Stop(); }
  void Reset(Duration period) { timer_.Reset(period); }

 private:
  Channel<SysTime> ch_;
  Timer timer_;
};

// Sleeps `d` on the context's clock. False when the context ended first.
bool SleepFor(const Context& ctx, Duration d);

}  // namespace sylvane::runtime
