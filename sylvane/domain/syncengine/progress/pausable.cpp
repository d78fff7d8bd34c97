/*
 * Resume and Close change the flags under the mutex and notify after releasing it, so a woken
 * waiter need not block on a lock its waker still holds.
 */
#include "sylvane/domain/syncengine/progress/pausable.h"

namespace sylvane::progress {

bool Pausable::Pause() {
  std::lock_guard l(mu_);
  if (paused_ || closed_) return false;
  paused_ = true;
  return true;
}

bool Pausable::Resume() {
  {
    std::lock_guard l(mu_);
    if (!paused_) return false;
    paused_ = false;
  }
  cv_.notify_all();
  return true;
}

bool Pausable::IsPaused() const {
  std::lock_guard l(mu_);
  return paused_;
}

bool Pausable::WaitResume() {
  std::unique_lock l(mu_);
  if (!paused_ || closed_) return false;
  cv_.wait(l, [this] { return !paused_ || closed_; });
  return true;
}

void Pausable::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
    // Makes IsPaused and a later Resume report an open gate.
    paused_ = false;
  }
  cv_.notify_all();
}

}  // namespace sylvane::progress
