#pragma once

// The engine's pause gate: a flag with a wake-up. The turn loop waits at a
// closed gate after each turn; Resume opens it and wakes the loop. The flag
// is read and changed under one mutex, so a Resume that races the loop's
// check-then-wait is never lost. Close ends every wait for good (the engine
// uses it when its loop must end while paused). Thread-safe.

#include <condition_variable>
#include <mutex>

namespace sylvane::progress {

class Pausable {
 public:
  // Closes the gate; true when it was open.
  bool Pause();
  // Opens the gate and wakes a waiter; true when it was closed.
  bool Resume();
  bool IsPaused() const;
  // False at once when the gate is open (or closed for good); otherwise
  // waits until it is opened or closed for good and returns true.
  bool WaitResume();
  // Opens the gate for good: waiters return and later waits do not block.
  void Close();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  bool closed_ = false;
};

}  // namespace sylvane::progress
