#pragma once

// The one wake-up mechanism shared by channels, contexts and Select: a
// waiting thread attaches a Waiter to every source it cares about, checks
// their state, and sleeps until any of them notifies. Attaching before the
// check means no wake-up is missed. A Waiter belongs to the thread that waits
// on it; sources may be notified from any thread.

#include <condition_variable>
#include <mutex>
#include <vector>

namespace sylvane::runtime {

class Waiter {
 public:
  // Sleeps until notified since the last Wait, then clears the mark.
  void Wait();
  void Notify();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

class WaitSource {
 public:
  WaitSource() = default;
  WaitSource(const WaitSource&) = delete;
  WaitSource& operator=(const WaitSource&) = delete;
  virtual ~WaitSource() = default;

  void Attach(Waiter* w);
  void Detach(Waiter* w);

 protected:
  // Wakes every attached waiter. Call after the state change is visible.
  void NotifyWaiters();

 private:
  std::mutex wmu_;
  std::vector<Waiter*> waiters_;
};

// Attaches for the lifetime of the scope. A null source is ignored.
class ScopedAttach {
 public:
  ScopedAttach(WaitSource* src, Waiter* w) : src_(src), w_(w) {
    if (src_ != nullptr) src_->Attach(w_);
  }
  ~ScopedAttach() {
    if (src_ != nullptr) src_->Detach(w_);
  }
  ScopedAttach(const ScopedAttach&) = delete;
  ScopedAttach& operator=(const ScopedAttach&) = delete;

 private:
  WaitSource* src_;
  Waiter* w_;
};

}  // namespace sylvane::runtime
