#include "sylvane/common/runtime/waitgroup.h"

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
  bool zero;
  {
    std::lock_guard l(s_->mu);
    if (s_->count + delta < 0) RaisePanic("sync: negative WaitGroup counter");
    s_->count += delta;
    zero = s_->count == 0;
  }
  if (zero) s_->Notify();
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
