/*
 * Runs callbacks at their due times, on one background thread for the system clock and on the
 * advancing thread for the fake one. Both keep pending callbacks in a TimerQueue guarded by the
 * clock's own mutex, and both pop a callback under that mutex but run it after releasing it, so a
 * callback may schedule or cancel on the same clock. Sleeping is built on ScheduleAt, so it
 * follows whichever clock it is called on.
 */
#include "sylvane/common/runtime/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "sylvane/common/runtime/thread.h"

namespace sylvane::runtime {

namespace clockdetail {

// Pending callbacks ordered by due time, then by id (so equal times run in
// scheduling order). Named (not anonymous) because FakeClock::State holds one.
class TimerQueue {
 public:
  // Records the callback in both maps, which must stay in step. Two callbacks due at 5s with ids 1
  // and 2 get keys (5s, 1) and (5s, 2), so the first one scheduled pops first.
  TimerId Add(SteadyTime when, std::function<void()> fn) {
    TimerId id = next_id_++;
    by_time_.emplace(std::make_pair(when, id), std::move(fn));
    due_.emplace(id, when);
    return id;
  }
  // The id alone cannot find the ordered entry, so due_ supplies the time half of its key. A
  // popped callback is in neither map, hence false once it has started.
  bool Remove(TimerId id) {
    auto it = due_.find(id);
    if (it == due_.end()) return false;
    by_time_.erase(std::make_pair(it->second, id));
    due_.erase(it);
    return true;
  }
  bool Empty() const { return by_time_.empty(); }
  std::size_t Size() const { return by_time_.size(); }
  // Like PopEarliest, needs a non-empty queue.
  SteadyTime Earliest() const { return by_time_.begin()->first.first; }
  std::function<void()> PopEarliest() {
    auto it = by_time_.begin();
    std::function<void()> fn = std::move(it->second);
    due_.erase(it->first.second);
    by_time_.erase(it);
    return fn;
  }

 private:
  TimerId next_id_ = 1;
  std::map<std::pair<SteadyTime, TimerId>, std::function<void()>> by_time_;
  std::unordered_map<TimerId, SteadyTime> due_;
};

}  // namespace clockdetail

namespace {

using clockdetail::TimerQueue;

class RealClock final : public Clock {
 public:
  SysTime Now() const override { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }
  SteadyTime SteadyNow() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }

  TimerId ScheduleAt(SteadyTime when, std::function<void()> fn) override {
    std::lock_guard l(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    // Only a new earliest deadline moves the sleeping timer thread; waking it
    // for every later one costs an idle engine a wake-up per scheduled timer.
    const bool earlier = q_.Empty() || when < q_.Earliest();
    // The comparison with the earliest time has to come before this insertion, which may change
    // it. With 10s pending, a new 5s wakes the thread while a new 20s does not.
    TimerId id = q_.Add(when, std::move(fn));
    if (earlier) cv_.notify_one();
    return id;
  }

  bool Cancel(TimerId id) override {
    std::lock_guard l(mu_);
    return q_.Remove(id);
  }

 private:
  void Loop() {
    SetCurrentThreadName("timer");
    std::unique_lock l(mu_);
    for (;;) {
      if (q_.Empty()) {
        cv_.wait(l);
        continue;
      }
      SteadyTime when = q_.Earliest();
      if (SteadyNow() < when) {
        // The wait releases the mutex, so the queue may change meanwhile. Looping back re-reads
        // the earliest entry, which covers an earlier arrival, a cancelled timer and a spurious
        // wake-up.
        cv_.wait_until(l, std::chrono::steady_clock::time_point(when.time_since_epoch()));
        continue;
      }
      std::function<void()> fn = q_.PopEarliest();
      l.unlock();
      RunGuarded("timer", fn);
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TimerQueue q_;
  bool started_ = false;
};

struct SleepState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

void Clock::SleepFor(Duration d) { SleepUntil(AddSaturating(SteadyNow(), d)); }

// Must not be called from a timer callback of the system clock: the wake-up would need the very
// thread that is blocked here.
void Clock::SleepUntil(SteadyTime when) {
  auto st = std::make_shared<SleepState>();
  ScheduleAt(when, [st] {
    {
      std::lock_guard l(st->mu);
      st->done = true;
    }
    // The callback holds its own share of the state, so this notify stays valid even if the
    // sleeper has already seen done and returned.
    st->cv.notify_all();
  });
  std::unique_lock l(st->mu);
  st->cv.wait(l, [&] { return st->done; });
}

std::shared_ptr<Clock> SystemClock() {
  // Never destroyed: its thread may still run while statics go away.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *clock;
}

struct FakeClock::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  SysTime sys;
  SteadyTime steady;
  clockdetail::TimerQueue q;
};

namespace {
constexpr SysTime kDefaultFakeStart{std::chrono::seconds(1704164645)};  // 2024-01-02 03:04:05 UTC
constexpr SteadyTime kFakeSteadyOrigin{std::chrono::hours(1000)};
}  // namespace

FakeClock::FakeClock() : FakeClock(kDefaultFakeStart) {}

FakeClock::FakeClock(SysTime start) : s_(std::make_unique<State>()) {
  s_->sys = start;
  s_->steady = kFakeSteadyOrigin;
}

FakeClock::~FakeClock() = default;

SysTime FakeClock::Now() const {
  std::lock_guard l(s_->mu);
  return s_->sys;
}

SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard l(s_->mu);
  return s_->steady;
}

TimerId FakeClock::ScheduleAt(SteadyTime when, std::function<void()> fn) {
  TimerId id;
  {
    std::lock_guard l(s_->mu);
    id = s_->q.Add(when, std::move(fn));
  }
  s_->changed.notify_all();
  return id;
}

bool FakeClock::Cancel(TimerId id) {
  bool removed;
  {
    std::lock_guard l(s_->mu);
    removed = s_->q.Remove(id);
  }
  s_->changed.notify_all();
  return removed;
}

// Moves time in steps. With timers at +10s and +20s, Advance(30s) stops at 10, at 20 and then at
// 30; one that a callback adds at +25s runs too. A negative d counts as zero and still runs what
// is already due.
void FakeClock::Advance(Duration d) {
  SteadyTime target;
  {
    std::lock_guard l(s_->mu);
    target = s_->steady + (d.count() > 0 ? d : Duration::zero());
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard l(s_->mu);
      if (s_->q.Empty() || s_->q.Earliest() > target) {
        s_->sys += target - s_->steady;
        s_->steady = target;
        break;
      }
      // Stop at each due time so a callback sees the time it was due at.
      SteadyTime when = s_->q.Earliest();
      // A callback scheduled for a past time runs without moving the clock back.
      if (when > s_->steady) {
        s_->sys += when - s_->steady;
        s_->steady = when;
      }
      fn = s_->q.PopEarliest();
    }
    s_->changed.notify_all();
    RunGuarded("fake-clock-timer", fn);
  }
  s_->changed.notify_all();
}

void FakeClock::AdvanceTo(SysTime t) {
  Duration d;
  {
    std::lock_guard l(s_->mu);
    // A time in the past gives a negative d, which Advance treats as zero. The lock ends with this
    // block because Advance takes the same mutex.
    d = t - s_->sys;
  }
  Advance(d);
}

void FakeClock::SetWallTime(SysTime t) {
  std::lock_guard l(s_->mu);
  s_->sys = t;
}

std::size_t FakeClock::PendingTimers() const {
  std::lock_guard l(s_->mu);
  return s_->q.Size();
}

bool FakeClock::WaitForPending(std::size_t n, Duration guard) const {
  std::unique_lock l(s_->mu);
  // The guard runs in real time, since fake time may be standing still. The count is checked
  // before waiting, so enough pending callbacks return true at once.
  return s_->changed.wait_for(l, guard, [&] { return s_->q.Size() >= n; });
}

}  // namespace sylvane::runtime
