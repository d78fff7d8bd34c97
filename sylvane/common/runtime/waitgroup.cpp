#include "sylvane/common/runtime/waitgroup.h"

#include <cstdint>
#include <mutex>

#include "sylvane/common/runtime/panic.h"
#include "sylvane/common/runtime/wait.h"

namespace sylvane::runtime {

struct WaitGroup::State : WaitSource {
  void Notify() { NotifyWaiters(); }
  mutable std::mutex mu;
  std::int64_t count = 0;
};

WaitGroup::WaitGroup() : s_(std::make_unique<State>()) {}
WaitGroup::~WaitGroup() = default;

void WaitGroup::Add(std::int64_t delta) {
  // The waiters are woken while the count's lock is held: Wait sees zero only
  // after that lock is released, which is the last touch of the group by the
  // final Done, so the owner may destroy the group as soon as Wait returns.
  State& s = *s_;
  std::lock_guard l(s.mu);
  // count >= 0, so count + delta cannot overflow for a negative delta.
  if (delta < 0 ? s.count + delta < 0 : s.count > INT64_MAX - delta) {
    RaisePanic(delta < 0 ? "sync: negative WaitGroup counter" : "sync: WaitGroup counter overflow");
  }
  s.count += delta;
  if (s.count == 0) s.Notify();
}

std::int64_t WaitGroup::Count() const {
  std::lock_guard l(s_->mu);
  return s_->count;
}

void WaitGroup::Wait() { Wait(Context::Background()); }

bool WaitGroup::Wait(const Context& ctx) {
  Waiter w;
  ScopedAttach a(s_.get(), &w);
  ScopedAttach b(ctx.Done().Source(), &w);
  for (;;) {
    if (Count() == 0) return true;
    if (ctx.IsDone()) return false;
    w.Wait();
  }
}

}  // namespace sylvane::runtime
