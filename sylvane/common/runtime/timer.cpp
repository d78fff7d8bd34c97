/*
 * Builds one-shot and repeating timers, channel ticks and a context-aware sleep on the scheduling
 * calls of a Clock. A Timer owns a shared State; the clock's queue holds only a weak reference to
 * it, so a dropped timer is not kept alive by its pending run. The State's lock covers id, due,
 * period and gen, and id is 0 exactly when no run is pending.
 */
#include "sylvane/common/runtime/timer.h"

#include <mutex>

namespace sylvane::runtime {

struct Timer::State : std::enable_shared_from_this<Timer::State> {
  State(std::shared_ptr<Clock> c, Duration p, bool rep, std::function<void()> f)
      : clock(std::move(c)), fn(std::make_shared<std::function<void()>>(std::move(f))), period(p), repeating(rep) {}

  // Caller holds mu. The generation tells a run that was stopped or re-armed
  // after the clock had already picked it up.
  void Arm(SteadyTime when) {
    due = when;
    const std::uint64_t g = ++gen;
    std::weak_ptr<State> weak = weak_from_this();
    id = clock->ScheduleAt(when, [weak, g] {
      if (auto s = weak.lock()) s->Fire(g);
    });
  }

  void Fire(std::uint64_t g) {
    std::shared_ptr<std::function<void()>> run;
    {
      std::lock_guard l(mu);
      // A Stop or Reset that won the lock has changed gen, so the run that the clock had already
      // picked up ends here.
      if (g != gen || id == 0) return;
      id = 0;
      // The next run counts from the due time, not from now, so lateness does not add up. It is
      // armed before the callback, which can therefore stop or reset its own timer.
      if (repeating) Arm(AddSaturating(due, period));
      run = fn;
    }
    // Called after the lock is released, because the callback may call Stop or Reset, which take
    // the same lock.
    if (*run) (*run)();
  }

  std::mutex mu;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<std::function<void()>> fn;
  Duration period;
  bool repeating;
  TimerId id = 0;
  SteadyTime due{};
  std::uint64_t gen = 0;
};

Timer Timer::Once(std::shared_ptr<Clock> clock, Duration d, std::function<void()> fn) {
  auto s = std::make_shared<State>(std::move(clock), d, false, std::move(fn));
  std::lock_guard l(s->mu);
  // Armed under the lock: if the clock fires at once, Fire waits until id has been stored and does
  // not mistake the timer for a stopped one.
  s->Arm(AddSaturating(s->clock->SteadyNow(), d));
  return Timer(s);
}

Timer Timer::Every(std::shared_ptr<Clock> clock, Duration period, std::function<void()> fn) {
  // A period of zero or less would never move the due time forward, so it becomes one tick of
  // Duration.
  if (period <= Duration::zero()) period = Duration(1);
  auto s = std::make_shared<State>(std::move(clock), period, true, std::move(fn));
  std::lock_guard l(s->mu);
  s->Arm(AddSaturating(s->clock->SteadyNow(), period));
  return Timer(s);
}

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    Stop();
    s_ = std::move(o.s_);
  }
  return *this;
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  if (!s_) return false;
  std::lock_guard l(s_->mu);
  if (s_->id == 0) return false;
  s_->clock->Cancel(s_->id);
  s_->id = 0;
  ++s_->gen;
  return true;
}

bool Timer::Reset(Duration d) {
  if (!s_) return false;
  std::lock_guard l(s_->mu);
  const bool was = s_->id != 0;
  if (was) s_->clock->Cancel(s_->id);
  if (s_->repeating) s_->period = d <= Duration::zero() ? Duration(1) : d;
  s_->Arm(AddSaturating(s_->clock->SteadyNow(), s_->repeating ? s_->period : d));
  return was;
}

bool Timer::Active() const {
  if (!s_) return false;
  std::lock_guard l(s_->mu);
  return s_->id != 0;
}

// Room for one item lets the send succeed even when nobody is receiving at that moment.
Channel<SysTime> After(std::shared_ptr<Clock> clock, Duration d) {
  Channel<SysTime> ch(1);
  // Weak: the callback lives in the clock's own queue.
  std::weak_ptr<Clock> weak = clock;
  clock->ScheduleAfter(d, [ch, weak]() mutable {
    if (auto c = weak.lock()) (void)ch.TrySend(c->Now());
  });
  return ch;
}

Ticker::Ticker(std::shared_ptr<Clock> clock, Duration period) : ch_(1) {
  std::weak_ptr<Clock> weak = clock;
  timer_ = Timer::Every(std::move(clock), period, [ch = ch_, weak]() mutable {
    if (auto c = weak.lock()) (void)ch.TrySend(c->Now());
  });
}

// The derived context ends on the time-out or together with ctx, so one wait covers both. The
// answer must come from ctx, as the derived one is done either way; if both have ended, the result
// is false.
bool SleepFor(const Context& ctx, Duration d) {
  auto [c, cancel] = WithTimeout(ctx, d);
  c.Done().Wait();
  cancel();
  return !ctx.IsDone();
}

}  // namespace sylvane::runtime
