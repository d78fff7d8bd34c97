/*
 * Passes the gate on through a flag guarded by a mutex, so the mutex itself is not kept locked
 * while a Hold lives.
 */
#include "sylvane/domain/snapshot/store_gate.h"

namespace sylvane::snapshot {

StoreGate::Hold StoreGate::Enter() {
  std::unique_lock l(mu_);
  if (held_ && onWait_) onWait_();
  cv_.wait(l, [this] { return !held_; });
  held_ = true;
  return Hold(this);
}

void StoreGate::leave() {
  {
    std::lock_guard l(mu_);
    held_ = false;
  }
  // Only one waiter can take the gate, so waking one is enough.
  cv_.notify_one();
}

StoreGate::Hold EnterStoreGate(const std::shared_ptr<StoreGate>& gate) {
  return gate ? gate->Enter() : StoreGate::Hold();
}

}  // namespace sylvane::snapshot
