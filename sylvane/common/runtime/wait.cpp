#include "sylvane/common/runtime/wait.h"

#include <algorithm>

namespace sylvane::runtime {

void Waiter::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return notified_; });
  notified_ = false;
}

void Waiter::Notify() {
  {
    std::lock_guard l(mu_);
    notified_ = true;
  }
  cv_.notify_one();
}

void WaitSource::Attach(Waiter* w) {
  std::lock_guard l(wmu_);
  waiters_.push_back(w);
}

void WaitSource::Detach(Waiter* w) {
  std::lock_guard l(wmu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaitSource::NotifyWaiters() {
  // Holding wmu_ while notifying keeps a waiter from detaching (and being
  // destroyed) under our feet.
  std::lock_guard l(wmu_);
  for (Waiter* w : waiters_) w->Notify();
}

}  // namespace sylvane::runtime
